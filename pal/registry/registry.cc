// The Win32 registry functions over the hives: key handles, access rights, name paths and the
// buffer conventions of the Win32 calls. Registry functions return their code and leave the
// thread's last error alone.
#include "pal/registry.h"
#include "pal/registry/checkpoint.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "pal/paths.h"
#include "pal/text.h"
#include "pal/registry/hive.h"
#include "pal/sync.h"
#include "pal/registry/notify.h"

using pal::reg::Hive;
using pal::reg::KeyId;

namespace {

constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericExecute = 0x20000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                WRITE_DAC | WRITE_OWNER;
// Rights that let a handle change the tree (delete keys) through itself.
constexpr REGSAM kDeleteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | DELETE;

struct KeyRef {
  std::shared_ptr<Hive> hive;
  KeyId id = 0;
  REGSAM access = 0;
};

struct HandleTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, KeyRef> keys;
  uintptr_t next = 0x1000;  // never reused, so a stale handle cannot reach another key
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;
  return *table;
}

struct HiveCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Hive>> hives;
};

HiveCache& Hives() {
  static HiveCache* cache = new HiveCache;
  return *cache;
}

// The hive file of a predefined root, from the environment at the time of the call, so a
// test that moves KELVARD_ROOT gets a hive of its own.
LSTATUS HivePath(HKEY root, std::string* path) {
  if (root == HKEY_LOCAL_MACHINE) {
    *path = PalServiceDataDir() + "/registry.db";
    return ERROR_SUCCESS;
  }
  if (root == HKEY_CURRENT_USER) {
    std::string dir = PalUserConfigDir();
    if (dir.empty()) return ERROR_PATH_NOT_FOUND;
    *path = dir + "/kelvard/registry.db";
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_SUPPORTED;
}

bool IsPredefined(HKEY h) {
  return h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER || h == HKEY_CLASSES_ROOT ||
         h == HKEY_USERS;
}

LSTATUS OpenHive(HKEY root, std::shared_ptr<Hive>* out) {
  std::string path;
  LSTATUS st = HivePath(root, &path);
  if (st != ERROR_SUCCESS) return st;
  HiveCache& cache = Hives();
  {
    std::lock_guard<std::mutex> lk(cache.mu);
    auto it = cache.hives.find(path);
    if (it != cache.hives.end()) {
      *out = it->second;
      return ERROR_SUCCESS;
    }
  }
  // Opened outside the cache's lock: the cache's lock is never taken before a hive's (a
  // thread inside a group holds its hive's lock and may come here for another key), and a
  // database that is busy at its first open stalls no other hive.
  std::shared_ptr<Hive> hive;
  // Every user reads the machine hive (the console's policies); only its owner writes it.
  st = Hive::Open(path, &hive, root == HKEY_LOCAL_MACHINE);
  if (st != ERROR_SUCCESS) return st;
  hive->SetChangeListener(&pal::reg::WakeWatcher);
  std::lock_guard<std::mutex> lk(cache.mu);
  // A thread that opened the same file meanwhile won: every user shares its hive.
  *out = cache.hives.try_emplace(path, std::move(hive)).first->second;
  return ERROR_SUCCESS;
}

LSTATUS Resolve(HKEY h, KeyRef* out) {
  if (!h) return ERROR_INVALID_HANDLE;
  if (IsPredefined(h)) {
    LSTATUS st = OpenHive(h, &out->hive);
    if (st != ERROR_SUCCESS) return st;
    out->id = pal::reg::kRootKeyId;
    out->access = out->hive->readOnly() ? KEY_READ : KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.keys.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.keys.end()) return ERROR_INVALID_HANDLE;
  *out = it->second;
  return ERROR_SUCCESS;
}

// The key behind a handle that holds at least one of the rights in need.
LSTATUS ResolveWith(HKEY h, REGSAM need, KeyRef* out) {
  LSTATUS st = Resolve(h, out);
  if (st != ERROR_SUCCESS) return st;
  return (out->access & need) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

HKEY NewHandle(const KeyRef& ref) {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lk(t.mu);
  uintptr_t v = t.next;
  t.next += 4;
  t.keys.emplace(v, ref);
  return reinterpret_cast<HKEY>(v);
}

// The access a new handle gets: generic rights mapped, the 32/64-bit view flags ignored
// (there is one view here).
REGSAM NormalizeAccess(REGSAM sam, bool readOnlyHive) {
  REGSAM a = sam & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (a & kGenericRead) a |= KEY_READ;
  if (a & kGenericWrite) a |= KEY_WRITE;
  if (a & kGenericExecute) a |= KEY_EXECUTE;
  if (a & kGenericAll) a |= KEY_ALL_ACCESS;
  if (a & kMaximumAllowed) a |= readOnlyHive ? KEY_READ : KEY_ALL_ACCESS;
  return a & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
}

// "A\B\C" into its components. A trailing backslash is tolerated; an empty component or one
// longer than a key name may be is refused. Every other character is part of a name.
LSTATUS SplitPath(LPCWSTR sub, std::vector<std::u16string>* out) {
  out->clear();
  if (!sub || !*sub) return ERROR_SUCCESS;
  std::u16string_view s(sub);
  if (s.back() == u'\\') s.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t end = s.find(u'\\', start);
    std::u16string_view part = s.substr(start, end == std::u16string_view::npos ? s.npos : end - start);
    if (part.empty() || part.size() > pal::reg::kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    out->emplace_back(part);
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

LSTATUS ValueName(LPCWSTR name, std::u16string* out) {
  size_t n = PalStrLenW(name);
  if (n > pal::reg::kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
  out->assign(name ? name : u"", n);
  return ERROR_SUCCESS;
}

// Runs a registry call; a failed allocation becomes an error code (exported functions never
// throw).
template <class F>
LSTATUS Guard(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_INTERNAL_ERROR;
  }
}

LSTATUS OpenOrCreate(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, bool create,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  // A path is relative to hKey: a leading backslash is refused as Win32 refuses it.
  if (lpSubKey && lpSubKey[0] == u'\\') return ERROR_BAD_PATHNAME;
  KeyRef parent;
  LSTATUS st = Resolve(hKey, &parent);
  if (st != ERROR_SUCCESS) return st;
  std::vector<std::u16string> path;
  st = SplitPath(lpSubKey, &path);
  if (st != ERROR_SUCCESS) return st;
  KeyRef child{parent.hive, 0, NormalizeAccess(samDesired, parent.hive->readOnly())};
  if (parent.hive->readOnly() && (child.access & kWriteRights)) return ERROR_ACCESS_DENIED;
  st = parent.hive->FindKey(parent.id, path, &child.id);
  bool created = false;
  if (st == ERROR_FILE_NOT_FOUND && create) {
    if (!(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    st = parent.hive->CreateKey(parent.id, path, &child.id, &created);
  }
  if (st != ERROR_SUCCESS) return st;
  *phkResult = NewHandle(child);
  if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS CopyName(const std::u16string& name, LPWSTR out, LPDWORD cch) {
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
  out[name.size()] = 0;
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Value data out the Win32 way: into a buffer too small, ERROR_MORE_DATA and the size needed;
// without a buffer, only the size.
LSTATUS CopyData(const std::vector<uint8_t>& data, LPBYTE out, LPDWORD cb) {
  const DWORD size = static_cast<DWORD>(data.size());
  if (out && size > *cb) {
    *cb = size;
    return ERROR_MORE_DATA;
  }
  if (out && size) std::memcpy(out, data.data(), size);
  *cb = size;
  return ERROR_SUCCESS;
}

void ToFileTime(uint64_t ticks, FILETIME* ft) {
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

}  // namespace

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
  // A failed call leaves no stale handle behind in the caller's variable.
  if (phkResult) *phkResult = nullptr;
  return Guard([&]() -> LSTATUS {
    // Volatile keys, backup semantics and links are not part of this registry.
    if (dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_NOT_SUPPORTED;
    return OpenOrCreate(hKey, lpSubKey, samDesired, true, phkResult, lpdwDisposition);
  });
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult) {
  if (phkResult) *phkResult = nullptr;
  return Guard([&]() -> LSTATUS {
    if (ulOptions != 0) return ERROR_NOT_SUPPORTED;
    return OpenOrCreate(hKey, lpSubKey, samDesired, false, phkResult, nullptr);
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  return Guard([&]() -> LSTATUS {
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    uintptr_t v = reinterpret_cast<uintptr_t>(hKey);
    {
      HandleTable& t = Handles();
      std::lock_guard<std::mutex> lk(t.mu);
      if (t.keys.erase(v) == 0) return ERROR_INVALID_HANDLE;
    }
    pal::reg::CloseWatches(v);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData) {
  return Guard([&]() -> LSTATUS {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, KEY_QUERY_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    std::u16string name;
    if ((st = ValueName(lpValueName, &name)) != ERROR_SUCCESS) return st;
    DWORD type;
    if (!lpData) {
      // Type and size only: the data is not read.
      uint64_t size = 0;
      st = key.hive->QueryValue(key.id, name, &type, nullptr, &size);
      if (st != ERROR_SUCCESS) return st;
      if (lpType) *lpType = type;
      if (lpcbData) *lpcbData = static_cast<DWORD>(size);
      return ERROR_SUCCESS;
    }
    std::vector<uint8_t> data;
    st = key.hive->QueryValue(key.id, name, &type, &data);
    if (st != ERROR_SUCCESS) return st;
    if (lpType) *lpType = type;
    return CopyData(data, lpData, lpcbData);
  });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
  return Guard([&]() -> LSTATUS {
    if (!lpData && cbData) return ERROR_NOACCESS;
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, KEY_SET_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    std::u16string name;
    if ((st = ValueName(lpValueName, &name)) != ERROR_SUCCESS) return st;
    return key.hive->SetValue(key.id, name, dwType, lpData, cbData);
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Guard([&]() -> LSTATUS {
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, KEY_SET_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    std::u16string name;
    if ((st = ValueName(lpValueName, &name)) != ERROR_SUCCESS) return st;
    return key.hive->DeleteValue(key.id, name);
  });
}

static LSTATUS DeleteKeyImpl(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
  return Guard([&]() -> LSTATUS {
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, kDeleteRights, &key);
    if (st != ERROR_SUCCESS) return st;
    std::vector<std::u16string> path;
    if ((st = SplitPath(lpSubKey, &path)) != ERROR_SUCCESS) return st;
    if (tree && (!lpSubKey || !*lpSubKey)) return key.hive->DeleteContents(key.id);
    return key.hive->DeleteKey(key.id, path, tree);
  });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(hKey, lpSubKey, false);
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM, DWORD) {
  if (!lpSubKey) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) { return DeleteKeyImpl(hKey, lpSubKey, true); }

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      FILETIME* lpftLastWriteTime) {
  return Guard([&]() -> LSTATUS {
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, KEY_ENUMERATE_SUB_KEYS, &key);
    if (st != ERROR_SUCCESS) return st;
    std::u16string name;
    uint64_t lastWrite = 0;
    st = key.hive->EnumKey(key.id, dwIndex, &name, &lastWrite);
    if (st != ERROR_SUCCESS) return st;
    if ((st = CopyName(name, lpName, lpcchName)) != ERROR_SUCCESS) return st;
    if (lpClass && lpcchClass && *lpcchClass) {
      lpClass[0] = 0;
      *lpcchClass = 0;
    }
    if (lpftLastWriteTime) ToFileTime(lastWrite, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
  return Guard([&]() -> LSTATUS {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) {
      return ERROR_INVALID_PARAMETER;
    }
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, KEY_QUERY_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    std::u16string name;
    DWORD type;
    std::vector<uint8_t> data;
    st = key.hive->EnumValue(key.id, dwIndex, &name, &type, lpcbData ? &data : nullptr);
    if (st != ERROR_SUCCESS) return st;
    if ((st = CopyName(name, lpValueName, lpcchValueName)) != ERROR_SUCCESS) return st;
    if (lpType) *lpType = type;
    return lpcbData ? CopyData(data, lpData, lpcbData) : ERROR_SUCCESS;
  });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
  return Guard([&]() -> LSTATUS {
    if (lpReserved) return ERROR_INVALID_PARAMETER;
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, KEY_QUERY_VALUE, &key);
    if (st != ERROR_SUCCESS) return st;
    pal::reg::KeyInfo info;
    if ((st = key.hive->QueryInfo(key.id, &info)) != ERROR_SUCCESS) return st;
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = info.subKeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubKeyChars;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameChars;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueBytes;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) ToFileTime(info.lastWrite, lpftLastWriteTime);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegFlushKey(HKEY hKey) {
  return Guard([&]() -> LSTATUS {
    // Every commit is already durable (synchronous=FULL) in the write-ahead log; flushing
    // moves it into the database file itself.
    KeyRef key;
    LSTATUS st = Resolve(hKey, &key);
    if (st != ERROR_SUCCESS) return st;
    st = key.hive->CheckKey(key.id);
    if (st != ERROR_SUCCESS) return st;
    return key.hive->Checkpoint(false);
  });
}

LSTATUS RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                                HANDLE hEvent, BOOL fAsynchronous) {
  return Guard([&]() -> LSTATUS {
    if (!fAsynchronous) return ERROR_NOT_SUPPORTED;  // nothing here blocks in the registry
    if (!hEvent || hEvent == INVALID_HANDLE_VALUE) return ERROR_INVALID_PARAMETER;
    const DWORD kFilters = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                           REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
    if ((dwNotifyFilter & kFilters) == 0 ||
        (dwNotifyFilter & ~(kFilters | REG_NOTIFY_THREAD_AGNOSTIC)) != 0) {
      return ERROR_INVALID_PARAMETER;
    }
    KeyRef key;
    LSTATUS st = ResolveWith(hKey, KEY_NOTIFY, &key);
    if (st != ERROR_SUCCESS) return st;
    // Arming resets the event, as Win32 does: a signal left from an earlier change does not
    // count for this watch.
    ResetEvent(hEvent);
    // Attributes and security of keys never change here; those filters fire only when the
    // key is deleted or closed.
    return pal::reg::AddWatch(key.hive, key.id, reinterpret_cast<uintptr_t>(hKey),
                              bWatchSubtree != FALSE, dwNotifyFilter, hEvent);
  });
}

size_t PalRegOpenKeyCount() {
  HandleTable& t = Handles();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.keys.size();
}

void PalRegCheckpointAll() {
  std::vector<std::shared_ptr<Hive>> hives;
  {
    HiveCache& cache = Hives();
    std::lock_guard<std::mutex> lk(cache.mu);
    for (auto& [path, hive] : cache.hives) hives.push_back(hive);
  }
  for (auto& hive : hives) hive->Checkpoint(true);
}

void PalRegSetDurableForTesting(bool durable) { Hive::SetDurableForTesting(durable); }

LSTATUS PalRegBeginGroup(HKEY hKey) {
  return Guard([&]() -> LSTATUS {
    KeyRef key;
    LSTATUS st = Resolve(hKey, &key);
    return st != ERROR_SUCCESS ? st : key.hive->BeginGroup();
  });
}

LSTATUS PalRegCommitGroup(HKEY hKey) {
  return Guard([&]() -> LSTATUS {
    KeyRef key;
    LSTATUS st = Resolve(hKey, &key);
    return st != ERROR_SUCCESS ? st : key.hive->CommitGroup();
  });
}

LSTATUS PalRegAbortGroup(HKEY hKey) {
  return Guard([&]() -> LSTATUS {
    KeyRef key;
    LSTATUS st = Resolve(hKey, &key);
    return st != ERROR_SUCCESS ? st : key.hive->AbortGroup();
  });
}

PalRegGroup::PalRegGroup(HKEY hKey) {
  status_ = Guard([&]() -> LSTATUS {
    KeyRef key;
    LSTATUS st = Resolve(hKey, &key);
    if (st != ERROR_SUCCESS) return st;
    hive_ = key.hive;
    return hive_->BeginGroup();
  });
  open_ = status_ == ERROR_SUCCESS;
}

PalRegGroup::~PalRegGroup() { Abort(); }

LSTATUS PalRegGroup::Commit() {
  if (!open_) return ERROR_INVALID_STATE;
  open_ = false;
  return hive_->CommitGroup();
}

void PalRegGroup::Abort() {
  if (!open_) return;
  open_ = false;
  hive_->AbortGroup();
}
