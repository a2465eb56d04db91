// What the plug manager needs of the layers above it, as interfaces declared here and
// implemented there: the engine that receives arrivals and removals, and the settings the
// manager reads. Tests implement both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pal/types.h"

struct UsbDevInstance;
class CZqUsbApi;

// Implemented by the USB engine. Every call is made on the manage thread with none of the
// plug manager's locks held; the engine may call back into the manager.
class IUsbPlugEvents {
 public:
  virtual ~IUsbPlugEvents() = default;
  // A new device or interface instance. The instance stays valid until OnDeviceUnplugged for
  // its uniqId has returned (or the manager stops).
  virtual void OnDevicePlugged(UsbDevInstance* instance, BOOL isShared) = 0;
  // The instance with this uniqId is gone; it is deleted after the call.
  virtual void OnDeviceUnplugged(uint32_t uniqId) = 0;
  // The hub list changed: rules are applied again and the port list rebuilt.
  virtual void ApplyRuleToDevices() = 0;

  // The device came back under the sharing driver and was opened: `symlink` is its openable
  // sharing-interface path, `hevComplete` the completion event (manual reset) bound to `api`.
  // TRUE when the engine took both (it then owns and closes them); on FALSE the manager
  // deletes the driver interface and closes the event, and the device stays under the sharing
  // driver until the next request or arrival. The engine without sharing refuses.
  virtual BOOL OnDeviceShared(uint32_t uniqId, const WCHAR* symlink, HANDLE hevComplete,
                              CZqUsbApi* api) {
    (void)uniqId, (void)symlink, (void)hevComplete, (void)api;
    return FALSE;
  }
  // An unshare request ended with the device on its own driver (or under the sharing driver
  // without this system's mark) while it stayed plugged.
  virtual void OnDeviceUnshared(uint32_t uniqId) { (void)uniqId; }
  // Three attempts of a request were made and the device is not in the requested state yet
  // (`share`: 1 for a share, 0 for an unshare). The request is dropped with this report: a
  // device that cannot be switched is not reset and re-enumerated for ever.
  virtual void OnSharingFailed(uint32_t uniqId, BOOL share) { (void)uniqId, (void)share; }
};

// The service settings the plug manager reads (the service's settings object implements it;
// CRegistryPlugSettings reads the service key directly).
class IPlugSettings {
 public:
  virtual ~IPlugSettings() = default;
  // "ObtainAddress": 1 when the key or the value is missing.
  virtual DWORD GetObtainAddress() = 0;
  // 0 when "DoNotObtainDeviceName" exists and is non-zero, else 1 (1 = read the device name
  // from the device's strings).
  virtual BOOL GetDoNotObtainDeviceName() = 0;
  // "RemoveSerial" of any type, as stored; FALSE when there is no such value.
  virtual BOOL GetRemoveSerial(std::vector<uint8_t>* data) = 0;
  // "WaitActionTimeout" in milliseconds; FALSE when it cannot be read (the caller then waits
  // 5000 ms per attempt).
  virtual BOOL GetWaitActionTimeout(DWORD* ms) {
    (void)ms;
    return FALSE;
  }

  // Owner marks: HKLM "System\CurrentControlSet\Services\zqusbglobal", below it the device's
  // instance id as a key path, value "Owner" (REG_SZ) naming the program that has the device
  // switched. These defaults work on the registry; a settings object may route them elsewhere.
  //
  // 1 when this program may switch the device (no mark, the mark is `owner`'s, or the mark
  // cannot be read), 0 when another program's mark is on it.
  virtual BOOL IsDeviceOwnedByOther(const std::u16string& instanceId, const char16_t* owner);
  // Puts `owner`'s mark on the device (unless it is there already); TRUE when it is in place.
  virtual BOOL SetDeviceOwner(const std::u16string& instanceId, const char16_t* owner);
  // Deletes the device's key with everything below it when the mark is `owner`'s; TRUE when
  // no mark of `owner` is left (also when there was no key or another program's mark).
  virtual BOOL ClearDeviceOwner(const std::u16string& instanceId, const char16_t* owner);
};

// The owner text this service writes into the marks.
inline constexpr const char16_t* kZqDeviceOwner = u"ZqBrolvane";

// The settings from HKLM "System\CurrentControlSet\Services\<service>".
class CRegistryPlugSettings : public IPlugSettings {
 public:
  explicit CRegistryPlugSettings(const char16_t* serviceName = u"kelvard");
  DWORD GetObtainAddress() override;
  BOOL GetDoNotObtainDeviceName() override;
  BOOL GetRemoveSerial(std::vector<uint8_t>* data) override;
  BOOL GetWaitActionTimeout(DWORD* ms) override;

 private:
  bool ReadValue(const char16_t* name, DWORD* type, std::vector<uint8_t>* data);
  std::u16string m_sKey;
};
