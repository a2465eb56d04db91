// The logger's settings: the settings key (created when missing, "LogLevel" written back),
// the policy key that wins while it exists, and the watcher thread that follows both.
#include <cstring>
#include <string>

#include "foundation/logger/logger.h"
#include "foundation/logger/logger_system.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {

constexpr REGSAM kQuery = KEY_QUERY_VALUE | KEY_WOW64_64KEY;
constexpr REGSAM kQuerySet = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY;
constexpr REGSAM kWatch = KEY_QUERY_VALUE | KEY_NOTIFY | KEY_WOW64_64KEY;
constexpr DWORD kDefaultFileCount = 10;

// A REG_DWORD read with a 4-byte buffer.
bool ReadDword(HKEY key, LPCWSTR name, DWORD* value) {
  DWORD type = 0, size = sizeof(DWORD), v = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(DWORD))
    return false;
  *value = v;
  return true;
}

bool Notify(HKEY key, HANDLE event) {
  return RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) ==
         ERROR_SUCCESS;
}

bool PolicyKeyExists(HKEY root, const std::u16string& subkey) {
  HKEY key = nullptr;
  if (!root || subkey.empty() || RegOpenKeyExW(root, subkey.c_str(), 0, kQuery, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

void CloseKey(HKEY* key) {
  if (*key) RegCloseKey(*key);
  *key = nullptr;
}

}  // namespace

DWORD CZqLogger::GetLevel(DWORD* pLevel) const {
  DWORD level = m_nLevel.load();
  if (pLevel) *pLevel = level;
  return level;
}

void CZqLogger::SetLevel(DWORD level) {
  // Under the settings lock, so that the watcher, reading the key on a change, never stores
  // the value this call is replacing after it.
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  StoreLevel(level);
  if (!m_hSettingsRoot) return;
  HKEY key = nullptr;
  if (RegCreateKeyExW(m_hSettingsRoot, m_sSettingsKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;  // the level stays in force in memory
  RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level),
                 sizeof level);
  RegCloseKey(key);
}

void CZqLogger::SetSizeByLevel(const std::map<DWORD, DWORD>& sizeByLevel) {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_sizeByLevel = sizeByLevel;
  auto it = m_sizeByLevel.find(m_nLevel.load());
  if (it != m_sizeByLevel.end()) m_nMaxFileSize.store(it->second);
}

// The values of one key, in the order of their table: a value the key lacks leaves the
// current setting, except the rotated-file count, which falls back to 10.
void CZqLogger::ReadSettings(HKEY key, bool writeMissingLevel, bool unlessPolicy) {
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    // Checked under the lock against the policy key as it is now: a policy attached while the
    // watcher was waking has either not been read yet (and is read after this) or is seen here.
    if (unlessPolicy && PolicyKeyExists(m_hPolicyRoot, m_sPolicyKey)) return;
    BYTE data[4] = {};
    DWORD type = 0, size = sizeof data;
    LSTATUS r = RegQueryValueExW(key, u"LogLevel", nullptr, &type, data, &size);
    bool haveLevel = false;
    DWORD level = 0;
    if (r == ERROR_SUCCESS && type == REG_DWORD && size == 4) {
      memcpy(&level, data, 4);
      haveLevel = true;
    } else if (r == ERROR_SUCCESS && type == REG_SZ && size >= 2) {
      // One decimal digit (a longer text does not fit the 4-byte buffer).
      char16_t c0 = static_cast<char16_t>(data[0] | (data[1] << 8));
      char16_t c1 = size >= 4 ? static_cast<char16_t>(data[2] | (data[3] << 8)) : 0;
      if (c0 >= u'0' && c0 <= u'9' && c1 == 0) {
        level = c0 - u'0';
        haveLevel = true;
      }
    } else if (r == ERROR_FILE_NOT_FOUND && writeMissingLevel) {
      DWORD current = m_nLevel.load();
      RegSetValueExW(key, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&current),
                     sizeof current);
    }
    if (haveLevel) {
      StoreLevel(level);
      auto it = m_sizeByLevel.find(level);
      if (it != m_sizeByLevel.end()) m_nMaxFileSize.store(it->second);
    }

    DWORD count;
    if (ReadDword(key, u"RotationLogFileNumber", &count)) {
      if (count == 0) count = 1;
      if (count >= 100) count = 99;
    } else {
      count = kDefaultFileCount;
    }
    m_nFileCount.store(count);

    DWORD mb;
    if (ReadDword(key, u"RotationLogFileSizeMB", &mb)) {
      if (mb == 0 || mb > 1000) mb = 1000;
      m_nMaxFileSize.store(mb * 1048576u);
    }

    DWORD maxFiles;
    if (ReadDword(key, u"OverrideLogMaxFiles", &maxFiles)) m_nMaxFiles.store(maxFiles);
  }
  ApplyFileLimits();
}

bool CZqLogger::AttachSettingsKey(HKEY root, LPCWSTR subkey, bool watch, bool create) {
  if (!root || !subkey) return false;
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_hSettingsRoot = root;
    m_sSettingsKey = subkey;
  }
  HKEY key = nullptr;
  bool writable = true;
  LSTATUS r = create ? RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       kQuerySet, nullptr, &key, nullptr)
                     : RegOpenKeyExW(root, subkey, 0, kQuerySet, &key);
  if (r == ERROR_ACCESS_DENIED) {
    writable = false;
    r = RegOpenKeyExW(root, subkey, 0, kQuery, &key);
  }
  if (r != ERROR_SUCCESS) return false;
  ReadSettings(key, writable && create);
  if ((watch || m_hWatchThread) && StartWatcher()) SetEvent(m_hevSettingsChanged);
  RegCloseKey(key);
  return true;
}

bool CZqLogger::WatchSettingsKey(HKEY root, LPCWSTR subkey, bool watch, LPCWSTR parentSubkey) {
  if (!root || !subkey) return false;
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_hPolicyRoot = root;
    m_sPolicyKey = subkey;
    if (parentSubkey) m_sPolicyParentKey = parentSubkey;
  }
  bool result = false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, kQuery, &key) == ERROR_SUCCESS) {
    ReadSettings(key, false);
    RegCloseKey(key);
    result = true;
  }
  if ((watch || m_hWatchThread) && StartWatcher()) {
    SetEvent(m_hevPolicyChanged);
    return true;
  }
  return result;
}

bool CZqLogger::StartWatcher() {
  EnterCriticalSection(&m_cs);
  bool ok = true;
  if (!m_hevSettingsChanged) m_hevSettingsChanged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevPolicyChanged) m_hevPolicyChanged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevSettingsChanged || !m_hevPolicyChanged || !m_hevStop) {
    ok = false;
  } else if (!m_hWatchThread) {
    m_hWatchThread = CreateThread(nullptr, 0, SettingsWatchThreadProc, this, 0, nullptr);
    ok = m_hWatchThread != nullptr;
  }
  LeaveCriticalSection(&m_cs);
  return ok;
}

DWORD CZqLogger::SettingsWatchThreadProc(void* param) {
  static_cast<CZqLogger*>(param)->SettingsWatchThread();
  return 0;
}

void CZqLogger::SettingsWatchThread() {
  HKEY settings = nullptr, policy = nullptr, parent = nullptr;
  const HANDLE events[3] = {m_hevStop, m_hevSettingsChanged, m_hevPolicyChanged};
  for (;;) {
    DWORD r = WaitForMultipleObjects(3, events, FALSE, m_pSystem->IdleIntervalMs());
    if (r == WAIT_TIMEOUT) {
      FlushSuppressed();  // reports of lines left out, whose minute is over
      CloseIdleFiles();
      continue;
    }
    HKEY settingsRoot, policyRoot;
    std::u16string settingsKey, policyKey, parentKey;
    {
      std::lock_guard<std::mutex> lock(m_settingsMutex);
      settingsRoot = m_hSettingsRoot;
      settingsKey = m_sSettingsKey;
      policyRoot = m_hPolicyRoot;
      policyKey = m_sPolicyKey;
      parentKey = m_sPolicyParentKey;
    }
    if (r == WAIT_OBJECT_0 + 1) {
      ResetEvent(m_hevSettingsChanged);
      if (!settings && (!settingsRoot || RegOpenKeyExW(settingsRoot, settingsKey.c_str(), 0,
                                                       kWatch, &settings) != ERROR_SUCCESS)) {
        settings = nullptr;
        continue;  // retried at the next signal
      }
      if (Notify(settings, m_hevSettingsChanged)) {
        // A policy key that exists rules even before this thread has opened it (its own
        // event may still be pending), so the settings never override it for a moment.
        if (!policy) ReadSettings(settings, false, true);
      } else {
        CloseKey(&settings);  // deleted meanwhile: open it afresh next time
      }
      continue;
    }
    if (r == WAIT_OBJECT_0 + 2) {
      ResetEvent(m_hevPolicyChanged);
      if (policy) {
        if (Notify(policy, m_hevPolicyChanged)) {
          ReadSettings(policy, false);
          continue;
        }
        // The policy key is gone: the settings key rules again.
        SetEvent(m_hevSettingsChanged);
        CloseKey(&policy);
      }
      if (policyRoot && RegOpenKeyExW(policyRoot, policyKey.c_str(), 0, kWatch, &policy) ==
                            ERROR_SUCCESS) {
        if (Notify(policy, m_hevPolicyChanged)) {
          CloseKey(&parent);
          ReadSettings(policy, false);
          continue;
        }
      } else {
        policy = nullptr;
      }
      CloseKey(&policy);
      if (parentKey.empty()) continue;
      // Watch the parent so that the creation of the policy key wakes this thread.
      if (!parent &&
          RegOpenKeyExW(policyRoot, parentKey.c_str(), 0, kWatch, &parent) != ERROR_SUCCESS)
        parent = nullptr;
      if (parent && !Notify(parent, m_hevPolicyChanged)) CloseKey(&parent);
      continue;
    }
    break;  // stop, or the wait failed
  }
  CloseKey(&settings);
  CloseKey(&policy);
  CloseKey(&parent);
}
