#include "usb/zq_usbdev_id.h"

#include <cstring>

#include "usb/usb_support.h"

DeviceInfo::DeviceInfo() {
  Vid = 0xFFFF;
  Pid = 0xFFFF;
  bcdDevice = 0xFFFF;
  std::memset(Serial, 0, sizeof(Serial));
  SetPortPath(kNoPortPath);
  IfaceCnt = kWholeDevice;
}

DeviceInfo::DeviceInfo(const DeviceInfo& other) : DeviceInfo() { Assign(other); }

DeviceInfo& DeviceInfo::operator=(const DeviceInfo& other) {
  if (this != &other) Assign(other);
  return *this;
}

void DeviceInfo::Assign(const DeviceInfo& other) {
  if (this == &other) return;
  Vid = other.Vid;
  Pid = other.Pid;
  bcdDevice = other.bcdDevice;
  Port_low = other.Port_low;
  Port_high = other.Port_high;
  IfaceCnt = other.IfaceCnt;
  const void* end = std::memchr(other.Serial, 0, sizeof(other.Serial));
  if (!end) {
    // The text and its terminator do not fit the field.
    usbsupport::ThrowLastError(u"zq_usbdev_id", 139);
  }
  std::memset(Serial, 0, sizeof(Serial));
  std::memcpy(Serial, other.Serial, static_cast<const char*>(end) - other.Serial);
  devclass.assign(other.devclass.begin(), other.devclass.end());
  devinterface.assign(other.devinterface.begin(), other.devinterface.end());
}

DeviceRule::DeviceRule() {
  // Every byte, the padding bytes included: the whole block is stored and exported as it
  // stands, so nothing of the stack may reach the store.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  CachingLevel = 10;
  IsochCachingTime = 150;
}

UsbDevRule::UsbDevRule() : RuleId(kNoRuleId) { Reset(); }

void UsbDevRule::Reset() {
  // IfaceCnt, RuleName, RuleTTL, NewSerial, NewName, PostponeShare and IsochCachingTime keep
  // their values: callers reset a rule in place and rely on those surviving.
  RuleId = kNoRuleId;
  Info.Vid = 0xFFFF;
  Info.Pid = 0xFFFF;
  Info.bcdDevice = 0xFFFF;
  Info.SetPortPath(kNoPortPath);
  Info.devclass.clear();
  Info.devinterface.clear();
  std::memset(Info.Serial, 0, sizeof(Info.Serial));
  std::memset(Rule.DevicePass, 0, sizeof(Rule.DevicePass));
  Rule.TSmask = 0;
  Rule.Share = 0;
  Rule.Enable = 0;
  Rule.ForceDisconnect = 0;
  Rule.CachingLevel = 10;
  Tags.clear();
}

void UsbDevRule::Assign(const UsbDevRule& other) {
  if (this == &other) return;
  RuleId = other.RuleId;
  Info.Assign(other.Info);
  std::memcpy(&Rule, &other.Rule, sizeof(DeviceRule));
  Tags = other.Tags;
}
