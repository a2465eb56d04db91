// The console's own registry values (apart from the service's settings, which it reaches only
// through the API library): the key paths under the maker and product names, the
// "CheckForNewVersion" chain through the policy keys, and the small reads and writes the
// windows make. Keys are opened per access; reads fall back to the caller's default, writes
// report success as a boolean and are otherwise silent.
//
// The application's own settings object also watches the machine's product key: a thread of
// its own waits for changes of values in the key (and below it) and calls the owner's change
// hook on that thread. The watcher is made suspended by the constructor, started by the owner
// (ResumeWatcher) and stopped and joined by the destructor. It ends early, without a report,
// when the machine's product key does not exist or cannot be watched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pal/registry.h"
#include "pal/types.h"

inline constexpr char16_t kMakerName[] = u"Verdanto";
inline constexpr char16_t kProductKeyName[] = u"Quillory (Server)";

class CZqShellSettings {
 public:
  // Called on the watcher's thread with the owner when the machine's product key changed.
  using ChangeHook = void (*)(void* owner);

  explicit CZqShellSettings(std::u16string productKeyName = kProductKeyName)
      : m_strProductKey(std::move(productKeyName)) {}
  // With both an owner and a hook: makes the stop event and the watcher thread (suspended).
  CZqShellSettings(void* owner, ChangeHook hook, std::u16string productKeyName);
  // Stops and joins the watcher, when there is one.
  virtual ~CZqShellSettings();
  CZqShellSettings(const CZqShellSettings&) = delete;
  CZqShellSettings& operator=(const CZqShellSettings&) = delete;

  // Starts the watcher made by the constructor; false when there is none.
  bool ResumeWatcher();
  // Whether the constructor made a watcher (it may have ended since).
  bool HasWatcher() const { return m_hThread != nullptr; }

  // "Software\Verdanto", "Software\Verdanto\<product>[\sub]", and the policy forms.
  static std::u16string MakerKeyPath();
  std::u16string ProductKeyPath(const char16_t* subKey = nullptr) const;
  static std::u16string MakerPolicyKeyPath();
  std::u16string ProductPolicyKeyPath() const;

  // machine: HKLM when true, HKCU otherwise. Null when the key cannot be opened or made.
  HKEY OpenProductKey(bool machine, const char16_t* subKey = nullptr) const;
  HKEY CreateProductKey(bool machine, const char16_t* subKey = nullptr) const;

  // The first key of the chain (machine policy, product policy, machine maker, machine
  // product, user maker, user product) that holds "CheckForNewVersion" as 4 bytes decides.
  virtual bool GetCheckForNewVersion(DWORD* value, DWORD* fromMachine = nullptr,
                                     DWORD* notFromPolicy = nullptr) const;
  bool DisableCheckForNewVersion(bool machine) const;

  // Product-key values (HKCU unless machine).
  bool ReadDword(bool machine, const char16_t* name, DWORD* value) const;
  bool WriteDword(bool machine, const char16_t* name, DWORD value) const;
  bool ReadBinary(bool machine, const char16_t* name, std::vector<uint8_t>* data,
                  DWORD capacity) const;
  bool WriteBinary(bool machine, const char16_t* name, const void* data, DWORD size) const;
  bool WriteString(bool machine, const char16_t* name, const std::u16string& text) const;

 private:
  static DWORD WatcherMain(LPVOID self);
  DWORD Watch();

  void* m_pOwner = nullptr;
  ChangeHook m_pfnHook = nullptr;
  std::u16string m_strProductKey;
  HANDLE m_hevStop = nullptr;
  HANDLE m_hThread = nullptr;
};

// The windows' settings object: no owner, no watcher.
class CProgramSettings : public CZqShellSettings {
 public:
  CProgramSettings() : CZqShellSettings(kProductKeyName) {}
  bool SaveLastDeviceSortType(DWORD value) const {
    return WriteDword(false, u"LastDeviceSortType", value);
  }
};
