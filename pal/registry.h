// The Win32 registry subset the system uses, stored in one SQLite database per hive
// (HKLM: <root>/var/lib/kelvard/registry.db; HKCU: the user's $XDG_CONFIG_HOME/kelvard).
// Registry functions return their error code and leave the thread's last error alone.
// Several processes may use a hive at once. A forked child must exec before it uses the
// registry: the database connection of the parent cannot be carried across fork.
#pragma once

#include <memory>

#include "pal/errors.h"
#include "pal/types.h"

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// A key path that starts with a backslash (RegOpenKeyExW, RegCreateKeyExW).
constexpr DWORD ERROR_BAD_PATHNAME = 161;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM SYNCHRONIZE = 0x00100000;
constexpr REGSAM STANDARD_RIGHTS_READ = READ_CONTROL;
constexpr REGSAM STANDARD_RIGHTS_WRITE = READ_CONTROL;
constexpr REGSAM STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr REGSAM KEY_READ = (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE;
constexpr REGSAM KEY_WRITE = (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = (STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) & ~SYNCHRONIZE;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired, LPSECURITY_ATTRIBUTES sa,
                        PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      FILETIME* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen,
                         LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);
LSTATUS RegFlushKey(HKEY hKey);
// Asynchronous only (fAsynchronous = TRUE with an event); one-shot: the event is set once,
// at the first change that matches the filter (REG_NOTIFY_CHANGE_NAME: a subkey created or
// deleted; REG_NOTIFY_CHANGE_LAST_SET: a value set or deleted; with bWatchSubtree anywhere
// below the key too), when the key itself is deleted, or when hKey is closed. A change made
// by another process is seen within a second. Re-arming on a deleted key fails with
// ERROR_KEY_DELETED. The key needs KEY_NOTIFY.
LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                HANDLE hEvent, BOOL fAsynchronous);
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// ---- Platform-layer extension: groups of changes made as one atomic change. ----
//
// A settings group that deletes and rewrites several keys must never be seen half done, and a
// crash in the middle must lose nothing of the old state. Between PalRegBeginGroup and
// PalRegCommitGroup, every change the calling thread makes in the hive of hKey (any key of
// that hive, through any handle) is one transaction:
//   - readers in other processes see the state before the group until the commit;
//   - other threads of this process that touch the same hive wait until the group ends;
//   - a crash or kill before the commit leaves the hive as it was before the group;
//   - PalRegAbortGroup (or a failed commit) undoes every change of the group; a write that
//     fails midway in the database (disk full, I/O) loses the whole group: its commit fails.
// The group belongs to the thread that began it: commit or abort it on that thread, keep it
// short, and do not wait for other threads that use the registry while it is open. Groups may
// nest; an inner abort undoes only the inner group. A group does not span hives. Notifications
// come after the commit. A reader that must see one state across calls reads in a group too.
LSTATUS PalRegBeginGroup(HKEY hKey);
LSTATUS PalRegCommitGroup(HKEY hKey);
LSTATUS PalRegAbortGroup(HKEY hKey);

// Number of open key handles of this process (predefined roots not counted); tests use it to
// find keys that code forgot to close.
size_t PalRegOpenKeyCount();

// The thread name of the registry's change watcher: one thread for the whole process, which
// comes and goes with the watches of every component, so counts of a component's threads
// leave it out.
inline constexpr char kPalRegWatcherThreadName[] = "kv-regwatch";

// Test-only, never called by the product: with false, hives opened after the call no longer
// flush each commit to the file system (a crash of the machine may then lose recent commits;
// a crash of the process loses nothing). Fuzz targets whose every input saves settings use it
// on their throw-away root; the default (true) makes every commit durable before it returns.
void PalRegSetDurableForTesting(bool durable);

namespace pal::reg {
class Hive;
}

// Scoped form: begins in the constructor (Status() tells whether it did), aborts in the
// destructor unless Commit() was called. The key handle need not stay open.
//
//   PalRegGroup group(hService);
//   if (group.Status() != ERROR_SUCCESS) return 0;
//   RegDeleteTreeW(hService, u"Rules"); ... write the new rules ...
//   return group.Commit() == ERROR_SUCCESS;
class PalRegGroup {
 public:
  explicit PalRegGroup(HKEY hKey);
  ~PalRegGroup();
  PalRegGroup(const PalRegGroup&) = delete;
  PalRegGroup& operator=(const PalRegGroup&) = delete;

  LSTATUS Status() const { return status_; }
  // Makes the group's changes durable and visible; ERROR_INVALID_STATE when not begun.
  LSTATUS Commit();
  // Undoes the group's changes (also what the destructor does when Commit was not called).
  void Abort();

 private:
  std::shared_ptr<pal::reg::Hive> hive_;
  LSTATUS status_;
  bool open_ = false;
};
