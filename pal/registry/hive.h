// One registry hive: a SQLite database holding a tree of keys and their values.
//
// Keys and values are rows; names are kept twice, as written (UTF-16LE, case preserved) and
// case-folded (the lookup form), so lookups are case-insensitive for all of Unicode. Value
// data is stored as exactly the bytes written. Every key row carries four change counters
// (names of its subkeys, its values, and both again for its whole subtree); writers bump them
// in the same transaction as the change, so a watcher in any process sees a change by
// comparing counters.
//
// Threads: every operation takes the hive's recursive mutex. A group (BeginGroup ... Commit
// or Abort) keeps that mutex on the thread that began it, so the group's changes are one
// SQLite transaction: readers in this process wait for its end, readers in other processes
// see the snapshot before it (WAL), and a crash inside it loses only the group.
//
// Processes: one connection per hive per process. A forked child must exec before it touches
// the registry (SQLite state cannot cross fork).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pal/errors.h"
#include "pal/types.h"

namespace pal::reg {

using KeyId = int64_t;
constexpr KeyId kRootKeyId = 1;

// Limits of names, as on Windows.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// A cap on one value's data, far above anything the system stores.
constexpr uint64_t kMaxValueBytes = 64ull << 20;

struct KeyCounters {
  int64_t names = 0;      // direct subkeys created or deleted
  int64_t values = 0;     // values of the key set or deleted
  int64_t treeNames = 0;  // the same anywhere in the subtree (the key included)
  int64_t treeValues = 0;
};

struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyChars = 0;    // longest subkey name, characters without terminator
  DWORD values = 0;
  DWORD maxValueNameChars = 0;
  DWORD maxValueBytes = 0;
  uint64_t lastWrite = 0;      // FILETIME ticks
};

// A change stamp of the whole hive: differs from an earlier one whenever any connection
// (this process or another) may have committed a change in between.
struct HiveStamp {
  int64_t dataVersion = 0;
  uint64_t local = 0;
  bool operator==(const HiveStamp&) const = default;
};

class Hive {
 public:
  // Opens (creating when allowed) the database at path. A file that cannot be written is
  // opened read-only; every write through it then fails with ERROR_ACCESS_DENIED.
  // A private hive lives in a 0700 folder as a 0600 file. A readable one (the machine hive:
  // every user reads the policies, only its owner writes) is a 0644 file, with its journal
  // files following its mode, in a folder others may pass through (0711) but not list, so
  // the folder's other files stay out of reach. Its owner brings an existing hive's modes
  // to these on open.
  static LSTATUS Open(const std::string& path, std::shared_ptr<Hive>* out, bool readable = false);
  // Test-only (see PalRegSetDurableForTesting): whether hives opened from now on flush each
  // commit to the file system.
  static void SetDurableForTesting(bool durable);
  ~Hive();
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::string& path() const { return path_; }
  bool readOnly() const { return readOnly_; }

  // Name paths are lists of components, already checked for length.
  LSTATUS FindKey(KeyId from, const std::vector<std::u16string>& path, KeyId* out);
  LSTATUS CreateKey(KeyId from, const std::vector<std::u16string>& path, KeyId* out,
                    bool* created);
  LSTATUS CheckKey(KeyId key);  // ERROR_KEY_DELETED when the key is gone
  // Deletes the key at path below from; with tree its subkeys go too, without it a key that
  // has subkeys is refused with ERROR_ACCESS_DENIED (as Windows does).
  LSTATUS DeleteKey(KeyId from, const std::vector<std::u16string>& path, bool tree);
  // Deletes every subkey and value of key, keeping the key.
  LSTATUS DeleteContents(KeyId key);

  // data may be null when only the type and size (*size, when given) are wanted.
  LSTATUS QueryValue(KeyId key, const std::u16string& name, DWORD* type,
                     std::vector<uint8_t>* data, uint64_t* size = nullptr);
  LSTATUS SetValue(KeyId key, const std::u16string& name, DWORD type, const uint8_t* data,
                   size_t size);
  LSTATUS DeleteValue(KeyId key, const std::u16string& name);

  // Subkeys in case-folded name order; values in the order they were first written (data may
  // be null when only the name and type are wanted).
  LSTATUS EnumKey(KeyId key, DWORD index, std::u16string* name, uint64_t* lastWrite);
  LSTATUS EnumValue(KeyId key, DWORD index, std::u16string* name, DWORD* type,
                    std::vector<uint8_t>* data);
  LSTATUS QueryInfo(KeyId key, KeyInfo* info);

  LSTATUS ReadCounters(KeyId key, KeyCounters* counters);
  HiveStamp Stamp();

  // Groups: see the file comment. Begin may nest on the owning thread; each level commits or
  // aborts on its own (savepoints), the outermost commit makes the group durable.
  LSTATUS BeginGroup();
  LSTATUS CommitGroup();
  LSTATUS AbortGroup();

  // Copies the write-ahead log into the database file, so that the file alone holds every
  // committed change. With truncate the log is emptied too (waits for readers up to the busy
  // timeout); without it, it copies what no reader still needs and never waits.
  LSTATUS Checkpoint(bool truncate);

  // Called after every committed change made through this connection.
  void SetChangeListener(void (*listener)()) { listener_ = listener; }

 private:
  class Stmt;
  Hive(std::string path, sqlite3* db, bool readOnly);
  LSTATUS InitSchema();
  sqlite3_stmt* Prepare(const char* sql);
  LSTATUS Exec(const char* sql);
  LSTATUS MapError(int rc) const;
  template <class F>
  LSTATUS Write(F&& body);
  LSTATUS LookupChild(KeyId parent, const std::u16string& name, KeyId* out);
  LSTATUS ParentOf(KeyId key, KeyId* parent);
  // Bumps the change counters of key (direct) and every ancestor (tree); column is "names"
  // or "values".
  LSTATUS Bump(KeyId key, bool names);
  // The two halves of Bump; *exists tells whether the key was there to bump.
  LSTATUS BumpOwn(KeyId key, bool names, bool* exists);
  LSTATUS BumpAncestors(KeyId key, bool names);
  LSTATUS Touch(KeyId key);
  LSTATUS DeleteSubtree(KeyId key, bool includeSelf);
  void Committed();
  // After an undone change or group: forget what may no longer hold (kept parents, bumps).
  void ForgetUndone();
  void ForgetGroupBumps();

  // The row ids an enumeration walks, read once and kept while nothing changes, so that a
  // caller that asks for index 0, 1, 2... pays one row lookup per index, not a scan of the
  // rows before it (and, for values, no sort of every value's data).
  struct EnumList {
    KeyId key = 0;  // 0: nothing kept
    std::vector<int64_t> ids;
    uint64_t changes = 0;        // changes_ when read
    unsigned dataVersion = 0;    // the snapshot it was read from
  };
  // The ids of key's values in first-write order, or of its subkeys in name order.
  LSTATUS ReadEnumList(EnumList* list, KeyId key, bool values);
  // The row at index of key's enumeration through fetch(id), which answers ERROR_FILE_NOT_FOUND
  // when the row is gone; ERROR_NO_MORE_ITEMS past the end.
  template <class F>
  LSTATUS Enumerate(EnumList* list, KeyId key, bool values, DWORD index, F&& fetch);
  // Changes with every commit of another connection that this connection's last statement saw.
  unsigned DataVersion();

  const std::string path_;
  sqlite3* const db_;
  const bool readOnly_;
  std::recursive_mutex mu_;
  std::map<const char*, sqlite3_stmt*> stmts_;  // keyed by the literal's address
  int groupDepth_ = 0;
  // Every change through this connection (writes, undone groups) adds one: kept enumeration
  // lists from before are stale.
  uint64_t changes_ = 0;
  EnumList enumValues_;
  EnumList enumKeys_;
  // Parents BumpAncestors looked up (kNoKey: none, the walk ends there). A key never moves, so
  // its parent stays while it exists; they are dropped when ids may have gone or come back (a
  // deletion, an undone change: an undone key's id is given out again) and when another
  // connection has committed (parentsVersion_).
  std::unordered_map<KeyId, KeyId> parents_;
  unsigned parentsVersion_ = 0;
  // Keys whose tree counter the open group has bumped: the group's other changes below them
  // need not bump them again (no one else sees the counters before the commit). A key is
  // only added by a walk that went on to its ancestors, so theirs are in too.
  std::unordered_set<KeyId> groupBumpedNames_;
  std::unordered_set<KeyId> groupBumpedValues_;
  bool groupChanged_ = false;
  std::atomic<std::thread::id> groupOwner_{};
  std::atomic<uint64_t> localChanges_{0};
  void (*listener_)() = nullptr;
};

// FILETIME ticks (100 ns since 1601) of now.
uint64_t NowFileTime();

}  // namespace pal::reg
