/*
 * Asks hub and host-controller drivers about the USB tree through DeviceIoControl and turns the
 * answers into 64-bit port paths. One path runs from a live search: a controller yields its root
 * hub's name, each hub is opened by name, and its ports are queried and descended until a bus
 * address matches. The other works purely on already gathered hub records, linking them by parent
 * node to list ports without a hub. Both put the controller in the lowest byte and one port per
 * byte above it.
 */
#include "usb/usb_hubs.h"

#include <cstring>
#include <functional>

#include "pal/file.h"
#include "usb/usb_support.h"

namespace {

constexpr size_t kMaxNameBytes = 4096;

// Reads a name record asked first with `headSize` bytes for its length; `nameOffset` is where
// the UTF-16 name starts inside it.
DWORD ReadNameRecord(HANDLE h, DWORD code, const void* in, DWORD inSize, size_t headSize,
                     size_t nameOffset, std::u16string* out) {
  std::vector<uint8_t> buf(headSize, 0);
  if (inSize) std::memcpy(buf.data(), in, inSize);
  DWORD returned = 0;
  if (!DeviceIoControl(h, code, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()),
                       &returned, nullptr))
    return GetLastError();
  // The length field is the four bytes just before the name, and it counts the whole record,
  // header included. A value no larger than the name's offset therefore means no name at all.
  ULONG actual;
  std::memcpy(&actual, buf.data() + nameOffset - 4, 4);
  if (actual <= nameOffset || actual > kMaxNameBytes) return ERROR_INVALID_DATA;
  buf.assign(actual, 0);
  // The buffer was zeroed and resized, so the input has to be put back before the second call.
  if (inSize) std::memcpy(buf.data(), in, inSize);
  if (!DeviceIoControl(h, code, buf.data(), DWORD(buf.size()), buf.data(), DWORD(buf.size()),
                       &returned, nullptr))
    return GetLastError();
  if (returned < nameOffset || returned > buf.size()) return ERROR_INVALID_DATA;
  std::u16string name;
  // Only bytes the driver returned are read, and an odd last byte is ignored. With an offset of 4
  // and 10 bytes returned, units at 4, 6 and 8 are examined.
  for (size_t p = nameOffset; p + 2 <= returned; p += 2) {
    char16_t c = char16_t(buf[p] | (buf[p + 1] << 8));
    if (!c) break;
    name.push_back(c);
  }
  if (name.empty()) return ERROR_INVALID_DATA;
  *out = u"\\\\.\\" + name;
  return ERROR_SUCCESS;
}

}  // namespace

// The caller owns the handle and must close it; failure gives INVALID_HANDLE_VALUE, not null.
HANDLE OpenHubPath(const std::u16string& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

DWORD GetRootHubName(HANDLE hc, std::u16string* path) {
  return ReadNameRecord(hc, IOCTL_USB_GET_ROOT_HUB_NAME, nullptr, 0, sizeof(USB_ROOT_HUB_NAME), 4,
                        path);
}

DWORD GetChildHubPath(HANDLE hub, ULONG port, std::u16string* path) {
  // The port number leads the record and the length follows it, which puts the name at byte 8.
  return ReadNameRecord(hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, &port, sizeof port,
                        sizeof(USB_NODE_CONNECTION_NAME), 8, path);
}

uint8_t GetHubPortCount(HANDLE hub) {
  USB_NODE_INFORMATION info{};
  DWORD returned = 0;
  // Seven bytes reach just through the port count: four of node type, then the descriptor's
  // length, type and port count.
  if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_INFORMATION, &info, sizeof info, &info, sizeof info,
                       &returned, nullptr) ||
      returned < 7)
    return 255;
  return info.u.HubInformation.HubDescriptor.bNumberOfPorts;
}

DWORD GetPortConnection(HANDLE hub, ULONG port, UsbPortConnection* out) {
  USB_NODE_CONNECTION_INFORMATION_EX ex{};
  ex.ConnectionIndex = port;
  DWORD returned = 0;
  bool legacy = false;
  if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, &ex, sizeof ex, &ex,
                       sizeof ex, &returned, nullptr) ||
      returned < USB_NODE_CONNECTION_INFORMATION_FIXED) {
    // The failed or short first answer may have left data behind, so the request is rebuilt from
    // zero.
    std::memset(&ex, 0, sizeof ex);
    ex.ConnectionIndex = port;
    if (!DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, &ex, sizeof ex, &ex,
                         sizeof ex, &returned, nullptr))
      return GetLastError();
    if (returned < USB_NODE_CONNECTION_INFORMATION_FIXED) return ERROR_INVALID_DATA;
    legacy = true;
  }
  out->port = ex.ConnectionIndex;
  out->descriptor = ex.DeviceDescriptor;
  out->currentConfiguration = ex.CurrentConfigurationValue;
  // The older form has a low-speed flag where the speed is: low speed 0, else full speed 1.
  out->speed = legacy ? (ex.Speed ? UsbLowSpeed : UsbFullSpeed) : ex.Speed;
  out->isHub = ex.DeviceIsHub != 0;
  out->address = ex.DeviceAddress;
  out->openPipes = ex.NumberOfOpenPipes;
  out->status = ex.ConnectionStatus;
  return ERROR_SUCCESS;
}

uint64_t MakePortPath(uint8_t hcByte, const std::vector<uint8_t>& ports) {
  uint64_t path = hcByte;
  // Controller byte 1 with ports 2 and 5 gives 0x050201. Stopping at seven tiers keeps the largest
  // shift at 56, within the 64-bit value.
  for (size_t i = 0; i < ports.size() && i < kMaxPortTiers; ++i) path |= uint64_t(ports[i]) << (8 * (i + 1));
  return path;
}

BOOL FindPortPath(const std::u16string& hcPath, uint16_t address, const HostControllerMap& map,
                  uint64_t* portPath) {
  std::u16string rootHub;
  HANDLE hc = OpenHubPath(hcPath);
  if (hc == INVALID_HANDLE_VALUE) return FALSE;
  DWORD error = GetRootHubName(hc, &rootHub);
  CloseHandle(hc);
  if (error) return FALSE;

  // Shared by all levels of the recursion: a port is pushed before it is examined and popped on a
  // miss, so after a hit it holds exactly the ports from root hub to device.
  std::vector<uint8_t> trail;
  // Depth first; each hub is opened while its ports are searched. The depth is bounded: a
  // tree deeper than USB allows is not followed further.
  std::function<bool(const std::u16string&, int)> search = [&](const std::u16string& hubPath,
                                                                int depth) -> bool {
    if (depth > 16) return false;
    HANDLE hub = OpenHubPath(hubPath);
    if (hub == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    uint8_t count = GetHubPortCount(hub);
    for (uint32_t port = 1; count != 255 && port <= count && !found; ++port) {
      UsbPortConnection c;
      // An unreadable or empty port is passed over without ending the search.
      if (GetPortConnection(hub, port, &c) != ERROR_SUCCESS || c.status == 0) continue;
      trail.push_back(uint8_t(port));
      if (c.address == address) {
        found = true;
        // Leaves the loop rather than the function, so the hub handle is still closed.
        break;
      }
      std::u16string child;
      if (c.isHub && GetChildHubPath(hub, port, &child) == ERROR_SUCCESS && search(child, depth + 1)) {
        found = true;
        break;
      }
      trail.pop_back();
    }
    CloseHandle(hub);
    return found;
  };
  if (!search(rootHub, 0)) return FALSE;
  // Stays 0 when the root hub is not in the map; the search still succeeds.
  uint8_t hcByte = 0;
  for (const auto& [number, path] : map) {
    if (path == rootHub) {
      hcByte = uint8_t(number + 1);
      break;
    }
  }
  *portPath = MakePortPath(hcByte, trail);
  return TRUE;
}

namespace {
// `tier` is the path byte this hub's ports occupy, 1 for a root hub; tier 8 would shift past the
// value. Child hubs' ports are output before the hub's own.
void CollectHubPorts(const std::vector<UsbHubRecord>& hubs, const UsbHubRecord& hub, uint64_t path,
                     int tier, std::vector<uint64_t>* out) {
  if (hub.portCount == 0 || hub.portCount == 255 || tier >= 8) return;
  std::vector<bool> taken(size_t(hub.portCount) + 1, false);
  const int shift = 8 * tier;
  for (const UsbHubRecord& child : hubs) {
    // Skipping the record itself keeps a hub listed as its own parent from recursing into itself.
    if (child.parent != hub.node || &child == &hub) continue;
    // From path 0x01 at tier 1, a child hub on port 3 gets 0x0301, and its free port 2 becomes
    // 0x020301.
    uint64_t p = (path & ~(0xFFull << shift)) | (uint64_t(child.port) << shift);
    if (child.port <= hub.portCount) taken[child.port] = true;
    CollectHubPorts(hubs, child, p, tier + 1, out);
  }
  for (uint32_t port = 1; port <= hub.portCount; ++port) {
    if (taken[port]) continue;
    out->push_back((path & ~(0xFFull << shift)) | (uint64_t(port) << shift));
  }
}
}  // namespace

std::vector<uint64_t> CollectEmptyPorts(const std::vector<UsbHubRecord>& hubs) {
  std::vector<uint64_t> out;
  for (const UsbHubRecord& hub : hubs) {
    // Other hubs are reached by recursion from their root hub, not started from here.
    if (hub.hcNumber == 255) continue;
    CollectHubPorts(hubs, hub, uint64_t(hub.hcNumber + 1), 1, &out);
  }
  return out;
}
