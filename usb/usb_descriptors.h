// Descriptors of a plugged device: the configuration records kept per instance, the parser
// that builds them, the device descriptor and speed from the parent hub, and the reading of
// configuration and string descriptors from the hub port or, failing that, from the device
// through the sharing driver. Every length a descriptor carries is checked against the bytes
// that are really there before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "pal/types.h"
#include "usb/usb_defs.h"
#include "usb/zq_usbdev_id.h"

class CZqUsbApi;
struct UsbDevInstance;

// One interface (one alternate setting) of a configuration: its descriptor and its endpoint
// descriptors in order (each as the device gave it, at least 7 bytes).
struct UsbInterfaceRecord {
  USB_INTERFACE_DESCRIPTOR desc{};
  std::vector<std::vector<uint8_t>> endpoints;
};
// The alternate settings of one interface number, in order.
using UsbInterfaceGroup = std::vector<UsbInterfaceRecord>;

// One configuration as read (wTotalLength bytes) and as parsed.
struct UsbConfigRecord {
  std::vector<uint8_t> raw;
  USB_CONFIGURATION_DESCRIPTOR header{};
  std::vector<UsbInterfaceGroup> groups;
  std::vector<std::vector<uint8_t>> others;  // descriptors that are neither interface nor endpoint
};
using UsbConfigMap = std::map<uint8_t, UsbConfigRecord>;  // by bConfigurationValue

// One string descriptor as the device returned it (bLength bytes); index 0, language 0 holds
// the language-id list.
struct UsbStringEntry {
  uint8_t index = 0;
  uint16_t langId = 0;
  std::vector<uint8_t> desc;
};

// Device speed as the instance keeps it: 1 low, 2 full, 3 high, 4 super.
enum : uint8_t { kUsbSpeedLow = 1, kUsbSpeedFull = 2, kUsbSpeedHigh = 3, kUsbSpeedSuper = 4 };

// The speed from the EX connection data's speed field (and the V2 flags when they count).
uint8_t SpeedFromConnectionInfo(uint8_t speedField, bool v2Counts, DWORD v2Flags);
// The speed from the older connection data: low with its low-speed flag, else full, or high
// when endpoint 0 takes 64 bytes or more.
uint8_t SpeedFromLegacyConnectionInfo(uint8_t lowSpeedFlag, uint8_t maxPacketSize0);

// Parses one configuration descriptor (`length` bytes as read). With an instance, its class
// triples gain each interface's triple and the record goes into its map and list; otherwise
// into `map`. A non-zero iConfiguration is added to `stringIndices`. FALSE (nothing stored)
// for anything malformed: wrong type, a wTotalLength beyond the bytes read or below the
// header, a descriptor length of 1 or beyond what remains, an interface or endpoint shorter
// than its minimum, or an interface whose endpoints are not all there.
BOOL ParseConfDescr(const uint8_t* descriptor, size_t length, UsbDevInstance* instance,
                    std::vector<uint8_t>* stringIndices, UsbConfigMap* map);

// Device descriptor and speed of the device on `port` of an opened hub. Returns a Win32 code.
DWORD GetUsbDevDescr(HANDLE hub, ULONG port, USB_DEVICE_DESCRIPTOR* descriptor, uint8_t* speed);

// A descriptor read through the hub port: a configuration (header first, then wTotalLength)
// or a string (accepted only when whole, of type 3 and of even length). Returns a Win32 code.
DWORD GetConfigDescriptorFromHub(HANDLE hub, ULONG port, uint8_t index,
                                 std::vector<uint8_t>* out);
DWORD GetStringDescriptorFromHub(HANDLE hub, ULONG port, uint8_t index, uint16_t langId,
                                 std::vector<uint8_t>* out);

// A descriptor read from the device through the sharing driver; the number of bytes copied
// to buffer (the smaller of what was asked and what came back), 0 on failure.
size_t GetDescriptor(CZqUsbApi* api, BOOL fromDevice, uint8_t index, uint8_t type,
                     uint16_t langId, void* buffer, size_t length);
// A configuration (10 bytes first, then wTotalLength) or string (4 bytes first, then bLength)
// descriptor from the device; false when it cannot be read whole.
bool GetConfigDescriptorFromDevice(CZqUsbApi* api, uint8_t index, std::vector<uint8_t>* out);
bool GetStringDescriptorFromDevice(CZqUsbApi* api, uint8_t index, uint16_t langId,
                                   std::vector<uint8_t>* out);

// Reads the instance's device descriptor, speed, configurations and strings (hub first, the
// device through `api` as fallback). 0, 87 without instance, 2 when a configuration can be
// read from neither or does not parse, else the Win32 code of the failed hub query.
DWORD GetDeviceDescriptors(UsbDevInstance* instance, CZqUsbApi* api);

// The text of string `index` (language with bits 0 and 3 set preferred, else the first with
// that index) into buffer of `units` UTF-16 units, zeroed first; FALSE when none has it.
BOOL GetStringFromList(uint8_t index, const std::vector<UsbStringEntry>& strings, WCHAR* buffer,
                       size_t units);
