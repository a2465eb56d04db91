/*
 * Reads and writes the console's registry values and, for an object with an owner and a hook,
 * watches the machine's product key on a second thread. Each access builds its path, opens or
 * creates the key, makes one call and closes the key again, so no key handle is kept between
 * calls. The watcher shares the stop event, the owner, the hook and the product name with the
 * object, which is why the destructor joins it before these go away.
 */
#include "gui/windows/gui_settings.h"

#include "pal/sync.h"
#include "pal/thread.h"

namespace {

// Paths are cut off at 1040 characters, as the fixed buffers of the stored forms are.
constexpr size_t kMaxPath = 1039;

std::u16string Cut(std::u16string s) {
  if (s.size() > kMaxPath) s.resize(kMaxPath);
  return s;
}

HKEY Open(HKEY root, const std::u16string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

}  // namespace

// Without an owner or a hook the object still reads and writes but has no watcher. The thread is
// created suspended so that the hook cannot run before the owner calls ResumeWatcher.
CZqShellSettings::CZqShellSettings(void* owner, ChangeHook hook, std::u16string productKeyName)
    : m_pOwner(owner), m_pfnHook(hook), m_strProductKey(std::move(productKeyName)) {
  if (!owner || !hook) return;
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevStop) return;
  m_hThread = CreateThread(nullptr, 0, &CZqShellSettings::WatcherMain, this, CREATE_SUSPENDED,
                           nullptr);
}

// The stop event is set before the thread is resumed, so a watcher that never ran finds it set at
// its first wait and leaves without calling the hook. The join has no time limit: the hook must
// not wait for the thread that destroys this object. The event is closed last because the watcher
// waits on it.
CZqShellSettings::~CZqShellSettings() {
  if (m_hThread) {
    SetEvent(m_hevStop);
    ResumeThread(m_hThread);  // it may never have been resumed
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  if (m_hevStop) CloseHandle(m_hevStop);
}

bool CZqShellSettings::ResumeWatcher() {
  // ResumeThread returns the previous suspend count, or -1 as a DWORD on failure.
  return m_hThread && ResumeThread(m_hThread) != static_cast<DWORD>(-1);
}

DWORD CZqShellSettings::WatcherMain(LPVOID self) {
  return static_cast<CZqShellSettings*>(self)->Watch();
}

// Each pass registers for one change, waits, and calls the hook; a registration reports only once,
// so the loop makes a new one every time. The result is -1 only when the event cannot be made, and
// 0 for the other ways out.
DWORD CZqShellSettings::Watch() {
  HANDLE changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!changed) return static_cast<DWORD>(-1);
  for (;;) {
    HKEY read = OpenProductKey(true);
    if (!read) break;  // no machine settings: nothing to watch until the next start
    HKEY notify = Open(HKEY_LOCAL_MACHINE, ProductKeyPath(), KEY_NOTIFY);
    RegCloseKey(read);
    // A key that exists but cannot be watched ends the watching, never the program.
    if (!notify) break;
    // The first TRUE includes the subkeys, the last makes the call return at once and signal the
    // event later. The filter covers values being set, not subkeys being added or removed.
    if (RegNotifyChangeKeyValue(notify, TRUE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE) !=
        ERROR_SUCCESS) {
      RegCloseKey(notify);
      break;
    }
    // The stop event comes first because the wait reports the lowest signalled index, so stopping
    // wins over a change that arrives together with it.
    const HANDLE waits[2] = {m_hevStop, changed};
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    RegCloseKey(notify);
    // Anything but the change event ends the loop, a failed wait included. The second look at the
    // stop event catches a stop that came just after the wait, so the hook is not called during
    // shut-down.
    if (w != WAIT_OBJECT_0 + 1 || WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0) break;
    if (m_pOwner && m_pfnHook) m_pfnHook(m_pOwner);
  }
  CloseHandle(changed);
  return 0;
}

std::u16string CZqShellSettings::MakerKeyPath() { return Cut(u"Software\\" + std::u16string(kMakerName)); }

std::u16string CZqShellSettings::ProductKeyPath(const char16_t* subKey) const {
  std::u16string p = u"Software\\" + std::u16string(kMakerName) + u"\\" + m_strProductKey;
  // A null or an empty subkey gives the product key itself, without a trailing backslash.
  if (subKey && *subKey) p += u"\\" + std::u16string(subKey);
  return Cut(std::move(p));
}

std::u16string CZqShellSettings::MakerPolicyKeyPath() {
  return Cut(u"Software\\Policies\\" + std::u16string(kMakerName));
}

std::u16string CZqShellSettings::ProductPolicyKeyPath() const {
  return Cut(u"Software\\Policies\\" + std::u16string(kMakerName) + u"\\" + m_strProductKey);
}

// The caller owns the returned key and must close it with RegCloseKey.
HKEY CZqShellSettings::OpenProductKey(bool machine, const char16_t* subKey) const {
  return Open(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, ProductKeyPath(subKey), KEY_READ);
}

// Opens the key when it exists and creates it otherwise; the caller closes it. Writing under HKLM
// normally needs administrator rights, so null is an ordinary result there.
HKEY CZqShellSettings::CreateProductKey(bool machine, const char16_t* subKey) const {
  HKEY key = nullptr;
  if (RegCreateKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                      ProductKeyPath(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// Walks the six keys in order of precedence and stops at the first usable value. When none has
// one, *value is left untouched, so the caller's default stands, while the two origin flags hold 0
// and 1.
bool CZqShellSettings::GetCheckForNewVersion(DWORD* value, DWORD* fromMachine,
                                             DWORD* notFromPolicy) const {
  if (fromMachine) *fromMachine = 0;
  if (notFromPolicy) *notFromPolicy = 1;
  struct Step {
    HKEY root;
    std::u16string path;
  };
  const Step steps[] = {
      {HKEY_LOCAL_MACHINE, MakerPolicyKeyPath()}, {HKEY_LOCAL_MACHINE, ProductPolicyKeyPath()},
      {HKEY_LOCAL_MACHINE, MakerKeyPath()},       {HKEY_LOCAL_MACHINE, ProductKeyPath()},
      {HKEY_CURRENT_USER, MakerKeyPath()},        {HKEY_CURRENT_USER, ProductKeyPath()},
  };
  for (size_t i = 0; i < 6; ++i) {
    HKEY key = Open(steps[i].root, steps[i].path, KEY_READ);
    if (!key) continue;
    DWORD data = 0, size = sizeof(data), type = 0;
    const LSTATUS rc = RegQueryValueExW(key, u"CheckForNewVersion", nullptr, &type,
                                        reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(key);
    // A missing value or one of another size passes the question on to the next key instead of
    // ending the search.
    if (rc != ERROR_SUCCESS || size != sizeof(data)) continue;
    if (value) *value = data != 0 ? 1 : 0;
    // The order of steps[] carries meaning: indexes 0 to 3 are machine keys and 0 and 1 are
    // policies. A 5 found in the machine's product key (index 3) gives value 1, fromMachine 1 and
    // notFromPolicy 1. Reordering the table means changing these limits.
    if (fromMachine) *fromMachine = i < 4 ? 1 : 0;
    if (notFromPolicy) *notFromPolicy = i < 2 ? 0 : 1;
    return true;
  }
  return false;
}

bool CZqShellSettings::DisableCheckForNewVersion(bool machine) const {
  // This writes the product key, index 3 or 5 of the chain above, so a value in an earlier key
  // still wins.
  return WriteDword(machine, u"CheckForNewVersion", 0);
}

bool CZqShellSettings::ReadDword(bool machine, const char16_t* name, DWORD* value) const {
  HKEY key = OpenProductKey(machine);
  if (!key) return false;
  DWORD data = 0, size = sizeof(data), type = 0;
  const LSTATUS rc =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  // *value is set only on success, so callers can preload it with their default.
  if (rc != ERROR_SUCCESS || size != sizeof(data)) return false;
  *value = data;
  return true;
}

bool CZqShellSettings::WriteDword(bool machine, const char16_t* name, DWORD value) const {
  HKEY key = CreateProductKey(machine);
  if (!key) return false;
  const LSTATUS rc =
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// capacity is the largest size accepted: a longer value makes the query fail and returns false. On
// success the vector shrinks to the stored length, so 10 bytes read with a capacity of 64 leave
// 10. When the query fails it holds capacity zero bytes, and when the key does not open it is
// unchanged.
bool CZqShellSettings::ReadBinary(bool machine, const char16_t* name, std::vector<uint8_t>* data,
                                  DWORD capacity) const {
  HKEY key = OpenProductKey(machine);
  if (!key) return false;
  data->assign(capacity, 0);
  DWORD size = capacity, type = 0;
  const LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, data->data(), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return false;
  data->resize(size);
  return true;
}

bool CZqShellSettings::WriteBinary(bool machine, const char16_t* name, const void* data,
                                   DWORD size) const {
  HKEY key = CreateProductKey(machine);
  if (!key) return false;
  const LSTATUS rc =
      RegSetValueExW(key, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

bool CZqShellSettings::WriteString(bool machine, const char16_t* name,
                                   const std::u16string& text) const {
  HKEY key = CreateProductKey(machine);
  if (!key) return false;
  // The size is in bytes and counts the terminating zero: "abc" is stored as (3 + 1) * 2 = 8
  // bytes.
  const LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}
