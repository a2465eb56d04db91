// What the plug manager needs of the layers above it, as interfaces declared here and
// implemented there: the engine that receives arrivals and removals, and the settings the
// manager reads. Tests implement both.
#pragma once

#include <cstdint>
#include <vector>

#include "pal/types.h"

struct UsbDevInstance;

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
};

// The settings from HKLM "System\CurrentControlSet\Services\<service>".
class CRegistryPlugSettings : public IPlugSettings {
 public:
  explicit CRegistryPlugSettings(const char16_t* serviceName = u"kelvard");
  DWORD GetObtainAddress() override;
  BOOL GetDoNotObtainDeviceName() override;
  BOOL GetRemoveSerial(std::vector<uint8_t>* data) override;

 private:
  bool ReadValue(const char16_t* name, DWORD* type, std::vector<uint8_t>* data);
  std::u16string m_sKey;
};
