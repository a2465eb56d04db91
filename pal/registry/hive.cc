#include "pal/registry/hive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "pal/text.h"

static_assert(std::endian::native == std::endian::little, "names are stored as UTF-16LE");

namespace pal::reg {

namespace {

constexpr int kSchemaVersion = 1;
// A writer of another process holds the database for one group at most; wait that long.
constexpr int kBusyTimeoutMs = 10000;
// Bump's kept parents are dropped beyond this many (a bound on memory, not a tuning).
constexpr size_t kMaxKeptParents = 4096;
// Not a key id: ids start at 1.
constexpr KeyId kNoKey = 0;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name BLOB NOT NULL,"           // UTF-16LE as written
    " fold BLOB NOT NULL,"           // case-folded, UTF-16BE so that blob order is code order
    " last_write INTEGER NOT NULL DEFAULT 0,"
    " names_seq INTEGER NOT NULL DEFAULT 0,"
    " values_seq INTEGER NOT NULL DEFAULT 0,"
    " tree_names_seq INTEGER NOT NULL DEFAULT 0,"
    " tree_values_seq INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"   // first-write order, kept on rewrite
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " fold BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, fold);"
    "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, x'', x'');"
    "PRAGMA user_version = 1;";

std::string FoldBytes(const std::u16string& name) {
  std::u16string f = PalCaseFold(name);
  std::string out;
  out.resize(f.size() * 2);
  for (size_t i = 0; i < f.size(); ++i) {
    out[2 * i] = static_cast<char>(f[i] >> 8);
    out[2 * i + 1] = static_cast<char>(f[i] & 0xFF);
  }
  return out;
}

void MakeHiveDirs(const std::string& dir, mode_t mode) {
  // Parents are ordinary folders; the hive's own folder gets the hive's mode.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  mkdir(dir.c_str(), mode);
}

// Brings a path we own to the mode (umask aside); another owner's path is left alone.
void SetOwnMode(const std::string& path, mode_t mode) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid() && !S_ISLNK(st.st_mode) &&
      (st.st_mode & 0777) != mode)
    chmod(path.c_str(), mode);
}

}  // namespace

namespace {
std::atomic<bool> g_durable{true};
}  // namespace

void Hive::SetDurableForTesting(bool durable) { g_durable = durable; }

uint64_t NowFileTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 +
         116444736000000000ull;
}

// A cached statement, bound for one use and reset when it leaves scope.
class Hive::Stmt {
 public:
  Stmt(Hive* hive, const char* sql) : s_(hive->Prepare(sql)) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int i, int64_t v) {
    if (s_) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Blob(int i, const void* p, size_t n) {
    // A null pointer would bind NULL; an empty name or value is an empty blob.
    if (s_) sqlite3_bind_blob64(s_, i, n ? p : "", n, SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Name(int i, const std::u16string& name) {
    return Blob(i, name.data(), name.size() * sizeof(char16_t));
  }
  Stmt& Fold(int i, const std::u16string& name) {
    // Nearly every name is short ASCII, whose fold is A-Z alone: those are folded into this
    // statement's own buffer, which SQLite reads in place until the reset, with no allocation.
    if (s_ && !foldUsed_ && name.size() <= kShortName &&
        std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; })) {
      foldUsed_ = true;
      for (size_t k = 0; k < name.size(); ++k) {
        const char16_t c = name[k];
        fold_[2 * k] = 0;
        fold_[2 * k + 1] = static_cast<char>(c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c);
      }
      sqlite3_bind_blob64(s_, i, name.empty() ? "" : fold_, name.size() * 2, SQLITE_STATIC);
      return *this;
    }
    std::string f = FoldBytes(name);
    return Blob(i, f.data(), f.size());
  }
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  int64_t ColInt(int c) { return sqlite3_column_int64(s_, c); }
  std::u16string ColName(int c) {
    const void* p = sqlite3_column_blob(s_, c);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(s_, c)) / 2;
    std::u16string out(n, u'\0');
    if (n) std::memcpy(out.data(), p, n * 2);
    return out;
  }
  void ColBlob(int c, std::vector<uint8_t>* out) {
    const uint8_t* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
    size_t n = static_cast<size_t>(sqlite3_column_bytes(s_, c));
    if (n) out->assign(p, p + n);
    else out->clear();
  }

 private:
  static constexpr size_t kShortName = 128;
  sqlite3_stmt* s_;
  bool foldUsed_ = false;
  char fold_[2 * kShortName];
};

LSTATUS Hive::Open(const std::string& path, std::shared_ptr<Hive>* out, bool readable) {
  const mode_t dirMode = readable ? 0711 : 0700;
  const mode_t fileMode = readable ? 0644 : 0600;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    MakeHiveDirs(path.substr(0, slash), dirMode);
    SetOwnMode(path.substr(0, slash), dirMode);
  }

  bool readOnly = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fileMode);
  if (fd >= 0) {
    close(fd);
    // SQLite gives new journal files the database's mode; ones left from before follow here.
    for (const char* suffix : {"", "-wal", "-shm"}) SetOwnMode(path + suffix, fileMode);
  } else if (errno == EACCES || errno == EROFS || errno == EPERM) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    close(fd);
    readOnly = true;
  } else {
    return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_REGISTRY_IO_FAILED;
  }

  sqlite3* db = nullptr;
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return rc == SQLITE_CANTOPEN ? ERROR_ACCESS_DENIED : ERROR_REGISTRY_IO_FAILED;
  }
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::shared_ptr<Hive> hive(new Hive(path, db, readOnly));
  LSTATUS st = hive->InitSchema();
  if (st != ERROR_SUCCESS) return st;
  *out = std::move(hive);
  return ERROR_SUCCESS;
}

Hive::Hive(std::string path, sqlite3* db, bool readOnly)
    : path_(std::move(path)), db_(db), readOnly_(readOnly) {}

Hive::~Hive() {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

LSTATUS Hive::InitSchema() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (!readOnly_) {
    // WAL lets readers of other processes go on while one writer commits; FULL makes every
    // commit durable before it returns.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Bound the log: a checkpoint once it holds this many pages, and a log file that
    // outgrew the limit is cut back after the checkpoint.
    sqlite3_exec(db_, "PRAGMA wal_autocheckpoint=256", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA journal_size_limit=1048576", nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db_, g_durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr);

  auto version = [this](int* v) {
    Stmt s(this, "PRAGMA user_version");
    int rc = s.Step();
    if (rc != SQLITE_ROW) return MapError(rc);
    *v = static_cast<int>(s.ColInt(0));
    return static_cast<LSTATUS>(ERROR_SUCCESS);
  };
  int v = 0;
  LSTATUS st = version(&v);
  if (st != ERROR_SUCCESS) return st;
  if (v == kSchemaVersion) return ERROR_SUCCESS;
  if (v > kSchemaVersion) return ERROR_REGISTRY_CORRUPT;  // written by a newer build
  if (readOnly_) return ERROR_ACCESS_DENIED;
  st = Exec("BEGIN IMMEDIATE");
  if (st != ERROR_SUCCESS) return st;
  int rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Exec("ROLLBACK");
    return MapError(rc);
  }
  return Exec("COMMIT");
}

LSTATUS Hive::Checkpoint(bool truncate) {
  if (readOnly_) return ERROR_SUCCESS;
  std::lock_guard<std::recursive_mutex> lk(mu_);
  // Inside a group the log holds uncommitted pages of ours; the commit comes first.
  if (!sqlite3_get_autocommit(db_)) return ERROR_SUCCESS;
  int rc = sqlite3_wal_checkpoint_v2(
      db_, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr,
      nullptr);
  // Busy: another process reads an older snapshot; the next checkpoint copies the rest.
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return ERROR_SUCCESS;
  return MapError(rc);
}

sqlite3_stmt* Hive::Prepare(const char* sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  stmts_.emplace(sql, s);
  return s;
}

LSTATUS Hive::Exec(const char* sql) {
  Stmt s(this, sql);
  int rc = s.Step();
  return (rc == SQLITE_DONE || rc == SQLITE_ROW) ? ERROR_SUCCESS : MapError(rc);
}

LSTATUS Hive::MapError(int rc) const {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG: return ERROR_INVALID_PARAMETER;
    default: return ERROR_REGISTRY_IO_FAILED;
  }
}

template <class F>
LSTATUS Hive::Write(F&& body) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  if (readOnly_) return ERROR_ACCESS_DENIED;
  ++changes_;
  if (groupDepth_ > 0) {
    // SQLite rolls a transaction back by itself after some failures (disk full, I/O): the
    // group is lost then, and nothing more may be written into it as if it still stood.
    if (sqlite3_get_autocommit(db_)) return ERROR_REGISTRY_IO_FAILED;
    // No savepoint per write (it would copy every page the write touches once more): every
    // body makes its checks before its first change, so one that fails after a change failed
    // in SQLite. The group is lost then, as SQLite loses it itself after most such failures,
    // and never commits half a write.
    const int64_t before = sqlite3_total_changes64(db_);
    LSTATUS st = body();
    if (st == ERROR_SUCCESS) {
      groupChanged_ = true;
      return st;
    }
    if (!sqlite3_get_autocommit(db_) && sqlite3_total_changes64(db_) != before) Exec("ROLLBACK");
    ForgetUndone();
    return st;
  }
  LSTATUS st = Exec("BEGIN IMMEDIATE");
  if (st != ERROR_SUCCESS) return st;
  st = body();
  if (st == ERROR_SUCCESS) {
    st = Exec("COMMIT");
    if (st != ERROR_SUCCESS && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
  } else if (!sqlite3_get_autocommit(db_)) {
    Exec("ROLLBACK");
  }
  if (st == ERROR_SUCCESS) Committed();
  else ForgetUndone();
  return st;
}

void Hive::ForgetUndone() {
  // Ids of keys created in what was undone may be given out again, and bumps recorded as made
  // may be undone with it.
  parents_.clear();
  ForgetGroupBumps();
}

void Hive::ForgetGroupBumps() {
  groupBumpedNames_.clear();
  groupBumpedValues_.clear();
}

void Hive::Committed() {
  localChanges_.fetch_add(1);
  if (listener_) listener_();
}

LSTATUS Hive::CheckKey(KeyId key) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  Stmt s(this, "SELECT 1 FROM keys WHERE id = ?1");
  int rc = s.Int(1, key).Step();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return MapError(rc);
}

LSTATUS Hive::LookupChild(KeyId parent, const std::u16string& name, KeyId* out) {
  Stmt s(this, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  int rc = s.Int(1, parent).Fold(2, name).Step();
  if (rc == SQLITE_ROW) {
    *out = s.ColInt(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : MapError(rc);
}

LSTATUS Hive::ParentOf(KeyId key, KeyId* parent) {
  Stmt s(this, "SELECT parent FROM keys WHERE id = ?1");
  int rc = s.Int(1, key).Step();
  if (rc == SQLITE_ROW) {
    *parent = s.ColInt(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : MapError(rc);
}

LSTATUS Hive::FindKey(KeyId from, const std::vector<std::u16string>& path, KeyId* out) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  LSTATUS st = CheckKey(from);
  if (st != ERROR_SUCCESS) return st;
  KeyId cur = from;
  for (const auto& name : path) {
    st = LookupChild(cur, name, &cur);
    if (st != ERROR_SUCCESS) return st;
  }
  *out = cur;
  return ERROR_SUCCESS;
}

LSTATUS Hive::BumpOwn(KeyId key, bool names, bool* exists) {
  Stmt own(this, names ? "UPDATE keys SET names_seq = names_seq + 1,"
                         " tree_names_seq = tree_names_seq + 1, last_write = ?2 WHERE id = ?1"
                       : "UPDATE keys SET values_seq = values_seq + 1,"
                         " tree_values_seq = tree_values_seq + 1, last_write = ?2 WHERE id = ?1");
  int rc = own.Int(1, key).Int(2, static_cast<int64_t>(NowFileTime())).Step();
  if (rc != SQLITE_DONE) return MapError(rc);
  *exists = sqlite3_changes(db_) != 0;
  return ERROR_SUCCESS;
}

LSTATUS Hive::BumpAncestors(KeyId key, bool names) {
  // One key at a time: a recursive statement would make SQLite build temporary tables on
  // every write. Parents looked up before are kept (see parents_), unless another connection
  // has committed since.
  const unsigned version = DataVersion();
  if (version != parentsVersion_ || parents_.size() > kMaxKeptParents) {
    parents_.clear();
    parentsVersion_ = version;
  }
  std::unordered_set<KeyId>& bumped = names ? groupBumpedNames_ : groupBumpedValues_;
  KeyId cur = key;
  // Each key is bumped once even if a damaged hive links its parents in a loop.
  std::vector<KeyId> seen{key};
  for (;;) {
    KeyId parent;
    auto it = parents_.find(cur);
    if (it != parents_.end()) {
      parent = it->second;
    } else {
      Stmt up(this, "SELECT parent FROM keys WHERE id = ?1 AND parent IS NOT NULL");
      int rc = up.Int(1, cur).Step();
      if (rc == SQLITE_DONE) parent = kNoKey;  // the root, or a key that is gone
      else if (rc == SQLITE_ROW) parent = up.ColInt(0);
      else return MapError(rc);
      parents_.emplace(cur, parent);
    }
    if (parent == kNoKey) return ERROR_SUCCESS;
    if (std::find(seen.begin(), seen.end(), parent) != seen.end()) return ERROR_SUCCESS;
    seen.push_back(parent);
    // Bumped before in this group: so are its ancestors, and one more bump before the commit
    // would show no watcher anything the first did not.
    if (groupDepth_ > 0 && bumped.count(parent)) return ERROR_SUCCESS;
    Stmt tree(this, names ? "UPDATE keys SET tree_names_seq = tree_names_seq + 1 WHERE id = ?1"
                          : "UPDATE keys SET tree_values_seq = tree_values_seq + 1 WHERE id = ?1");
    int rc = tree.Int(1, parent).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
    if (groupDepth_ > 0) bumped.insert(parent);
    cur = parent;
  }
}

LSTATUS Hive::Bump(KeyId key, bool names) {
  bool exists = false;
  LSTATUS st = BumpOwn(key, names, &exists);
  // A key that is gone has no ancestors to bump.
  if (st != ERROR_SUCCESS || !exists) return st;
  return BumpAncestors(key, names);
}

LSTATUS Hive::CreateKey(KeyId from, const std::vector<std::u16string>& path, KeyId* out,
                        bool* created) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  // Opening an existing key needs no write transaction (and works on a read-only hive).
  *created = false;
  LSTATUS st = FindKey(from, path, out);
  if (st != ERROR_FILE_NOT_FOUND) return st;
  return Write([&]() -> LSTATUS {
    KeyId cur = from;
    for (const auto& name : path) {
      KeyId next;
      LSTATUS s1 = LookupChild(cur, name, &next);
      if (s1 == ERROR_FILE_NOT_FOUND) {
        Stmt ins(this, "INSERT INTO keys(parent, name, fold, last_write) VALUES(?1, ?2, ?3, ?4)");
        int rc = ins.Int(1, cur).Name(2, name).Fold(3, name)
                     .Int(4, static_cast<int64_t>(NowFileTime())).Step();
        if (rc != SQLITE_DONE) return MapError(rc);
        next = sqlite3_last_insert_rowid(db_);
        s1 = Bump(cur, true);
        *created = true;
      } else {
        *created = false;
      }
      if (s1 != ERROR_SUCCESS) return s1;
      cur = next;
    }
    *out = cur;
    return ERROR_SUCCESS;
  });
}

LSTATUS Hive::DeleteSubtree(KeyId key, bool includeSelf) {
  parents_.clear();
  // The keys below, gathered level by level over the parent index (a recursive statement
  // would build temporary tables); a damaged hive's loop is walked once, and a root that a
  // damaged hive gives a parent is never gathered (that would delete the whole hive).
  std::vector<KeyId> keys{key};
  std::unordered_set<KeyId> seen{key, kRootKeyId};
  for (size_t i = 0; i < keys.size(); ++i) {
    Stmt children(this, "SELECT id FROM keys WHERE parent = ?1");
    children.Int(1, keys[i]);
    int rc;
    while ((rc = children.Step()) == SQLITE_ROW) {
      KeyId child = children.ColInt(0);
      if (seen.insert(child).second) keys.push_back(child);
    }
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  for (KeyId id : keys) {
    Stmt v(this, "DELETE FROM vals WHERE key = ?1");
    int rc = v.Int(1, id).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  for (KeyId id : keys) {
    if (id == key && !includeSelf) continue;
    Stmt k(this, "DELETE FROM keys WHERE id = ?1");
    int rc = k.Int(1, id).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
  }
  return ERROR_SUCCESS;
}

LSTATUS Hive::DeleteKey(KeyId from, const std::vector<std::u16string>& path, bool tree) {
  return Write([&]() -> LSTATUS {
    KeyId target;
    LSTATUS st = FindKey(from, path, &target);
    if (st != ERROR_SUCCESS) return st;
    if (target == kRootKeyId) return ERROR_ACCESS_DENIED;
    if (!tree) {
      Stmt s(this, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
      int rc = s.Int(1, target).Step();
      if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
      if (rc != SQLITE_DONE) return MapError(rc);
    }
    KeyId parent;
    st = ParentOf(target, &parent);
    if (st != ERROR_SUCCESS) return st;
    st = DeleteSubtree(target, true);
    if (st != ERROR_SUCCESS) return st;
    return Bump(parent, true);
  });
}

LSTATUS Hive::DeleteContents(KeyId key) {
  return Write([&]() -> LSTATUS {
    LSTATUS st = CheckKey(key);
    if (st != ERROR_SUCCESS) return st;
    st = DeleteSubtree(key, false);
    if (st == ERROR_SUCCESS) st = Bump(key, true);
    if (st == ERROR_SUCCESS) st = Bump(key, false);
    return st;
  });
}

LSTATUS Hive::QueryValue(KeyId key, const std::u16string& name, DWORD* type,
                         std::vector<uint8_t>* data, uint64_t* size) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  // The size alone comes from the row's header: SQLite then reads no data (a blob's length is
  // its byte count; anything else a damaged hive may hold counts as the bytes it reads as).
  Stmt s(this, data ? "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2"
                    : "SELECT type, CASE typeof(data) WHEN 'blob' THEN length(data)"
                      " ELSE length(CAST(data AS BLOB)) END FROM vals WHERE key = ?1 AND fold = ?2");
  int rc = s.Int(1, key).Fold(2, name).Step();
  if (rc == SQLITE_ROW) {
    *type = static_cast<DWORD>(s.ColInt(0));
    if (data) s.ColBlob(1, data);
    if (size) *size = data ? data->size() : static_cast<uint64_t>(s.ColInt(1));
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_DONE) return MapError(rc);
  LSTATUS st = CheckKey(key);
  return st == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : st;
}

LSTATUS Hive::SetValue(KeyId key, const std::u16string& name, DWORD type, const uint8_t* data,
                       size_t size) {
  if (size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  return Write([&]() -> LSTATUS {
    // The key's own counters first: that update also tells whether the key still exists.
    bool exists = false;
    LSTATUS st = BumpOwn(key, false, &exists);
    if (st != ERROR_SUCCESS) return st;
    if (!exists) return ERROR_KEY_DELETED;
    // A rewrite keeps the value's place in the enumeration and the name as first written.
    Stmt s(this,
           "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
           "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    int rc = s.Int(1, key).Name(2, name).Fold(3, name).Int(4, type).Blob(5, data, size).Step();
    if (rc != SQLITE_DONE) return MapError(rc);
    return BumpAncestors(key, false);
  });
}

LSTATUS Hive::DeleteValue(KeyId key, const std::u16string& name) {
  return Write([&]() -> LSTATUS {
    {
      Stmt s(this, "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
      int rc = s.Int(1, key).Fold(2, name).Step();
      if (rc != SQLITE_DONE) return MapError(rc);
    }
    if (sqlite3_changes(db_) == 0) {
      // Nothing deleted: a missing value of a live key, or a key that is gone.
      LSTATUS st = CheckKey(key);
      return st == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : st;
    }
    return Bump(key, false);
  });
}

unsigned Hive::DataVersion() {
  unsigned version = 0;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version);
  return version;
}

LSTATUS Hive::ReadEnumList(EnumList* list, KeyId key, bool values) {
  list->key = 0;
  list->ids.clear();
  // Both read the (parent, fold) index alone. Values are put in id order here: an ORDER BY id
  // would make SQLite sort every value's row, data included, on each call.
  Stmt s(this, values ? "SELECT id FROM vals WHERE key = ?1"
                      : "SELECT id FROM keys WHERE parent = ?1 ORDER BY fold");
  s.Int(1, key);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) list->ids.push_back(s.ColInt(0));
  if (rc != SQLITE_DONE) {
    list->ids.clear();
    return MapError(rc);
  }
  if (values) std::sort(list->ids.begin(), list->ids.end());
  list->key = key;
  list->changes = changes_;
  list->dataVersion = DataVersion();
  return ERROR_SUCCESS;
}

template <class F>
LSTATUS Hive::Enumerate(EnumList* list, KeyId key, bool values, DWORD index, F&& fetch) {
  auto answer = [&]() -> LSTATUS {
    if (index < list->ids.size()) return fetch(list->ids[index]);
    LSTATUS st = CheckKey(key);
    return st == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : st;
  };
  // The answer stands when the read that gave it saw the snapshot the list was read from:
  // another process may have committed since. (This connection's own changes, undone ones
  // included, count in changes_; an id another process committed is never given out again.)
  auto stands = [&](LSTATUS st) {
    return st != ERROR_FILE_NOT_FOUND && DataVersion() == list->dataVersion;
  };
  LSTATUS st;
  if (list->key == key && list->changes == changes_) {
    st = answer();
    if (stands(st)) return st;
  }
  st = ReadEnumList(list, key, values);
  if (st != ERROR_SUCCESS) return st;
  st = answer();
  if (stands(st)) return st;
  // Another process committed between the two reads: both again, in one snapshot.
  const bool begin = sqlite3_get_autocommit(db_) != 0;
  if (begin && (st = Exec("BEGIN")) != ERROR_SUCCESS) return st;
  st = ReadEnumList(list, key, values);
  if (st == ERROR_SUCCESS) st = answer();
  if (begin) Exec("COMMIT");
  if (st == ERROR_FILE_NOT_FOUND) {  // a listed row missing from its own snapshot
    list->key = 0;
    st = ERROR_REGISTRY_CORRUPT;
  }
  return st;
}

LSTATUS Hive::EnumKey(KeyId key, DWORD index, std::u16string* name, uint64_t* lastWrite) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  return Enumerate(&enumKeys_, key, false, index, [&](int64_t id) -> LSTATUS {
    Stmt s(this, "SELECT name, last_write FROM keys WHERE id = ?1 AND parent = ?2");
    int rc = s.Int(1, id).Int(2, key).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return MapError(rc);
    *name = s.ColName(0);
    if (lastWrite) *lastWrite = static_cast<uint64_t>(s.ColInt(1));
    return ERROR_SUCCESS;
  });
}

LSTATUS Hive::EnumValue(KeyId key, DWORD index, std::u16string* name, DWORD* type,
                        std::vector<uint8_t>* data) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  return Enumerate(&enumValues_, key, true, index, [&](int64_t id) -> LSTATUS {
    // Without data wanted, SQLite never reads the data (nor its overflow pages).
    Stmt s(this, data ? "SELECT name, type, data FROM vals WHERE id = ?1 AND key = ?2"
                      : "SELECT name, type FROM vals WHERE id = ?1 AND key = ?2");
    int rc = s.Int(1, id).Int(2, key).Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return MapError(rc);
    *name = s.ColName(0);
    *type = static_cast<DWORD>(s.ColInt(1));
    if (data) s.ColBlob(2, data);
    return ERROR_SUCCESS;
  });
}

LSTATUS Hive::QueryInfo(KeyId key, KeyInfo* info) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  {
    Stmt s(this, "SELECT last_write FROM keys WHERE id = ?1");
    int rc = s.Int(1, key).Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return MapError(rc);
    info->lastWrite = static_cast<uint64_t>(s.ColInt(0));
  }
  {
    Stmt s(this, "SELECT count(*), ifnull(max(length(name)), 0) / 2 FROM keys WHERE parent = ?1");
    int rc = s.Int(1, key).Step();
    if (rc != SQLITE_ROW) return MapError(rc);
    info->subKeys = static_cast<DWORD>(s.ColInt(0));
    info->maxSubKeyChars = static_cast<DWORD>(s.ColInt(1));
  }
  Stmt s(this,
         "SELECT count(*), ifnull(max(length(name)), 0) / 2, ifnull(max(length(data)), 0) "
         "FROM vals WHERE key = ?1");
  int rc = s.Int(1, key).Step();
  if (rc != SQLITE_ROW) return MapError(rc);
  info->values = static_cast<DWORD>(s.ColInt(0));
  info->maxValueNameChars = static_cast<DWORD>(s.ColInt(1));
  info->maxValueBytes = static_cast<DWORD>(s.ColInt(2));
  return ERROR_SUCCESS;
}

LSTATUS Hive::ReadCounters(KeyId key, KeyCounters* c) {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  // The group's own thread sees its counters as they are now: a change after this must bump
  // them again.
  ForgetGroupBumps();
  Stmt s(this,
         "SELECT names_seq, values_seq, tree_names_seq, tree_values_seq FROM keys WHERE id = ?1");
  int rc = s.Int(1, key).Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return MapError(rc);
  c->names = s.ColInt(0);
  c->values = s.ColInt(1);
  c->treeNames = s.ColInt(2);
  c->treeValues = s.ColInt(3);
  return ERROR_SUCCESS;
}

HiveStamp Hive::Stamp() {
  std::lock_guard<std::recursive_mutex> lk(mu_);
  HiveStamp stamp;
  stamp.local = localChanges_.load();
  Stmt s(this, "PRAGMA data_version");
  if (s.Step() == SQLITE_ROW) stamp.dataVersion = s.ColInt(0);
  else stamp.dataVersion = -1 - static_cast<int64_t>(stamp.local);  // look changed; recheck
  return stamp;
}

LSTATUS Hive::BeginGroup() {
  if (readOnly_) return ERROR_ACCESS_DENIED;
  mu_.lock();  // held until the matching commit or abort
  LSTATUS st = Exec(groupDepth_ == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT grp");
  if (st != ERROR_SUCCESS) {
    mu_.unlock();
    return st;
  }
  if (groupDepth_++ == 0) {
    groupChanged_ = false;
    groupOwner_.store(std::this_thread::get_id());
  }
  return ERROR_SUCCESS;
}

LSTATUS Hive::CommitGroup() {
  if (groupOwner_.load() != std::this_thread::get_id()) return ERROR_INVALID_STATE;
  ++changes_;  // a failed commit undoes the group
  LSTATUS st;
  if (--groupDepth_ > 0) {
    st = sqlite3_get_autocommit(db_) ? ERROR_REGISTRY_IO_FAILED : Exec("RELEASE grp");
  } else {
    groupOwner_.store(std::thread::id());
    if (sqlite3_get_autocommit(db_)) {
      st = ERROR_REGISTRY_IO_FAILED;  // lost to an earlier failure
    } else {
      st = Exec("COMMIT");
      if (st != ERROR_SUCCESS && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    }
    if (st == ERROR_SUCCESS && groupChanged_) Committed();
    groupChanged_ = false;
  }
  if (st != ERROR_SUCCESS) ForgetUndone();
  if (groupDepth_ == 0) ForgetGroupBumps();
  mu_.unlock();
  return st;
}

LSTATUS Hive::AbortGroup() {
  if (groupOwner_.load() != std::this_thread::get_id()) return ERROR_INVALID_STATE;
  ++changes_;
  ForgetUndone();
  if (--groupDepth_ > 0) {
    if (!sqlite3_get_autocommit(db_)) {
      Exec("ROLLBACK TO grp");
      Exec("RELEASE grp");
    }
  } else {
    groupOwner_.store(std::thread::id());
    if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
    groupChanged_ = false;
  }
  mu_.unlock();
  return ERROR_SUCCESS;
}

}  // namespace pal::reg
