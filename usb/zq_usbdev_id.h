// Device identification records: what names a USB device (or one interface of a composite
// device), a sharing rule's action block, and one whole rule. Plain values: each copy owns its
// own lists; texts are fixed arrays inside the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pal/types.h"

namespace usb_id_detail {
#pragma pack(push, 1)
// The first six fields of DeviceInfo, one contiguous block that stored forms copy whole.
struct DeviceInfoBlock {
  uint16_t Vid;
  uint16_t Pid;
  uint16_t bcdDevice;
  char Serial[256];
  uint32_t Port_low;
  uint32_t Port_high;
  uint32_t IfaceCnt;
};
#pragma pack(pop)
static_assert(sizeof(DeviceInfoBlock) == 274);
static_assert(offsetof(DeviceInfoBlock, Serial) == 6);
static_assert(offsetof(DeviceInfoBlock, Port_low) == 262);
static_assert(offsetof(DeviceInfoBlock, IfaceCnt) == 270);
}  // namespace usb_id_detail

// One (class, subclass, protocol) triple of the device or one of its interfaces.
struct DevClassTriple {
  uint16_t Class = 0;
  uint16_t SubClass = 0;
  uint16_t Protocol = 0;
  bool operator==(const DevClassTriple&) const = default;
};

constexpr uint64_t kNoPortPath = 0xFFFFFFFFFFFFFFFFull;
constexpr uint32_t kWholeDevice = 0xFFFFFFFFu;

struct DeviceInfo : usb_id_detail::DeviceInfoBlock {
  std::vector<DevClassTriple> devclass;
  std::vector<uint32_t> devinterface;

  DeviceInfo();
  DeviceInfo(const DeviceInfo& other);
  DeviceInfo& operator=(const DeviceInfo& other);
  ~DeviceInfo() = default;

  // Copies everything from other. Throws CYorbException* ("zq_usbdev_id", location 139) when
  // other's serial has no terminator inside its 256 bytes; the ids and the port path are
  // copied by then, the lists are not.
  void Assign(const DeviceInfo& other);

  uint64_t PortPath() const { return (uint64_t(Port_high) << 32) | Port_low; }
  void SetPortPath(uint64_t path) {
    Port_low = uint32_t(path);
    Port_high = uint32_t(path >> 32);
  }
  // The 274-byte block as stored forms copy it.
  const void* Block() const { return static_cast<const usb_id_detail::DeviceInfoBlock*>(this); }
  void* Block() { return static_cast<usb_id_detail::DeviceInfoBlock*>(this); }
  static constexpr size_t kBlockSize = sizeof(usb_id_detail::DeviceInfoBlock);

  using class_iterator = std::vector<DevClassTriple>::const_iterator;
  using iface_iterator = std::vector<uint32_t>::const_iterator;
  class_iterator ClassBegin() const { return devclass.begin(); }
  class_iterator ClassEnd() const { return devclass.end(); }
  iface_iterator IfaceBegin() const { return devinterface.begin(); }
  iface_iterator IfaceEnd() const { return devinterface.end(); }
};

#pragma pack(push, 1)
// The action block of one sharing rule, 2068 bytes as stored.
struct DeviceRule {
  WCHAR RuleName[256];
  WCHAR DevicePass[256];  // base64 text; empty = no password
  uint32_t TSmask;        // bit 0 reset port power, bit 1 select the first configuration
  uint8_t Share;
  uint8_t Enable;
  uint8_t ForceDisconnect;
  uint8_t RuleTTL;
  WCHAR NewSerial[256];
  WCHAR NewName[256];
  uint32_t CachingLevel;
  uint8_t PostponeShare;
  uint8_t Reserved[3];  // always 0
  uint32_t IsochCachingTime;

  // CachingLevel 10, IsochCachingTime 150, every other byte 0.
  DeviceRule();
};
#pragma pack(pop)
static_assert(sizeof(DeviceRule) == 2068);
static_assert(offsetof(DeviceRule, DevicePass) == 512);
static_assert(offsetof(DeviceRule, TSmask) == 1024);
static_assert(offsetof(DeviceRule, Share) == 1028);
static_assert(offsetof(DeviceRule, Enable) == 1029);
static_assert(offsetof(DeviceRule, ForceDisconnect) == 1030);
static_assert(offsetof(DeviceRule, RuleTTL) == 1031);
static_assert(offsetof(DeviceRule, NewSerial) == 1032);
static_assert(offsetof(DeviceRule, NewName) == 1544);
static_assert(offsetof(DeviceRule, CachingLevel) == 2056);
static_assert(offsetof(DeviceRule, PostponeShare) == 2060);
static_assert(offsetof(DeviceRule, IsochCachingTime) == 2064);

constexpr uint32_t kNoRuleId = 0xFFFFFFFFu;

// One sharing rule: id, what it applies to, what it does, and its tags.
struct UsbDevRule {
  uint32_t RuleId;
  DeviceInfo Info;
  DeviceRule Rule;
  std::vector<uint32_t> Tags;

  UsbDevRule();
  // Back to "no rule": see the implementation for the fields that keep their values.
  void Reset();
  // Copy of a whole rule; the identification goes through DeviceInfo::Assign (may throw).
  void Assign(const UsbDevRule& other);
};
