// Hubs, host controllers and ports: the hub and host-controller I/O controls the plug
// manager asks, the port path that names a port across the whole USB tree (byte 0 = host-
// controller number + 1, bytes 1..7 = the ports from the root hub down) and the list of
// ports offered to clients.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pal/setupapi.h"
#include "pal/types.h"
#include "usb/usb_defs.h"

// Host-controller number -> root-hub path ("\\.\" + the root hub's name).
using HostControllerMap = std::map<uint32_t, std::u16string>;

// One present hub, as the plug manager lists it.
struct UsbHubRecord {
  uint8_t port = 0;       // port on the parent hub
  uint8_t portCount = 0;  // 255 when the hub could not be read
  pal::DEVINST node = 0;
  WCHAR instanceId[200] = {};
  pal::DEVINST parent = 0xFFFFFFFFu;  // 0xFFFFFFFF when unknown
  uint8_t hcNumber = 255;             // 255: not a root hub of the host-controller map
};

// The fixed part of a port's connection data.
struct UsbPortConnection {
  ULONG port = 0;
  USB_DEVICE_DESCRIPTOR descriptor{};
  uint8_t currentConfiguration = 0;
  uint8_t speed = 0;  // EX speed field (older data: 0 when low speed, else 1)
  bool isHub = false;
  uint16_t address = 0;
  ULONG openPipes = 0;
  DWORD status = 0;  // 0 = no device connected
};

constexpr int kMaxPortTiers = 7;

// "\\.\" + the root hub's name, read from an opened host controller. Win32 code.
DWORD GetRootHubName(HANDLE hostController, std::u16string* path);
// The hub descriptor's port count; 255 when it cannot be read.
uint8_t GetHubPortCount(HANDLE hub);
// EX connection data, or the older form when that fails. Win32 code.
DWORD GetPortConnection(HANDLE hub, ULONG port, UsbPortConnection* out);
// "\\.\" + the name of the hub plugged into `port`. Win32 code.
DWORD GetChildHubPath(HANDLE hub, ULONG port, std::u16string* path);

// Opens a hub or host-controller path the way these queries want it (write, share write).
HANDLE OpenHubPath(const std::u16string& path);

// A port path from a host-controller number + 1 (0 = not in the map) and the ports from the
// root hub down; tiers beyond seven are dropped.
uint64_t MakePortPath(uint8_t hcByte, const std::vector<uint8_t>& ports);

// Searches the tree under the host controller for the device with `address` (depth first)
// and gives its port path. FALSE when it is not found.
BOOL FindPortPath(const std::u16string& hostControllerPath, uint16_t address,
                  const HostControllerMap& map, uint64_t* portPath);

// Every port of every root hub's tree that has no hub plugged in, once each.
std::vector<uint64_t> CollectEmptyPorts(const std::vector<UsbHubRecord>& hubs);
