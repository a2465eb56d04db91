// A small USB tree for tests: host controllers and hubs registered in the device namespace,
// answering the hub and host-controller I/O controls from a table of ports. Each port holds
// nothing, a device (address, descriptors, strings) or another hub.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/devio.h"
#include "usb/usb_defs.h"

namespace usbtest {

// Tests build a tree by name and then drive it through ordinary device opens and I/O controls.
// Each controller or hub is a shared node that the registered driver captures, so every open
// yields a new file object on the same state. A control copies its input and is answered from the
// node's port table while the node's mutex is held. Controllers answer just the root hub name;
// hubs answer for themselves and for their ports. Add a hub before filling its ports, and keep the
// tree alive while code under test opens names, because its destructor unregisters them.
struct FakeDevice {
  uint16_t address = 0;
  // The defaults describe a USB 2.0 device with a 64-byte endpoint 0 and one configuration. The
  // configs list starts empty, so a configuration read fails until a test fills it.
  USB_DEVICE_DESCRIPTOR descriptor{18, 1, 0x0200, 0, 0, 0, 64, 0x1234, 0x0001, 0x0100, 0, 0, 0, 1};
  uint8_t speed = UsbHighSpeed;
  bool legacyOnly = false;   // EX and V2 fail; only the older connection data answers
  bool v2 = false;           // V2 answers
  DWORD v2Flags = 0;
  // The position here is the descriptor index of the request, not bConfigurationValue: configs[0]
  // may well carry value 1.
  std::vector<std::vector<uint8_t>> configs;                 // by index
  // The language list is an ordinary entry under (0, 0). A lookup needs both index and language to
  // match; there is no fallback to another language.
  std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> strings;  // (index, lang)
  // Fails only descriptor requests; connection information for the port still answers.
  bool failDescriptors = false;
};

struct FakePort {
  std::shared_ptr<FakeDevice> device;
  std::u16string childHub;  // name of a hub plugged in here
  uint16_t hubAddress = 0;
};

class FakeHubTree {
 public:
  ~FakeHubTree() {
    for (auto& n : names_) pal::UnregisterDevice(n);
  }
  // A host controller whose root hub is `rootHub`.
  void AddHostController(const std::u16string& name, const std::u16string& rootHub) {
    auto node = std::make_shared<Node>();
    node->rootHubName = rootHub;
    Register(name, node);
  }
  // A hub with `ports` ports; fill them with Port().
  void AddHub(const std::u16string& name, int ports) {
    auto node = std::make_shared<Node>();
    // One slot more than the port count, so that 1-based USB port numbers index the vector
    // directly. Slot 0 stays unused, and the count reported later is size() - 1.
    node->ports.resize(ports + 1);
    hubs_[name] = node;
    Register(name, node);
  }
  // Returns the live entry, so a change shows in the next control. It does not take the node's
  // mutex, so make changes while no request is running. An unknown hub or a port past the end
  // throws from at().
  FakePort& Port(const std::u16string& hub, int port) { return hubs_.at(hub)->ports.at(port); }
  void FailNodeInformation(const std::u16string& hub) { hubs_.at(hub)->failNodeInfo = true; }

 private:
  struct Node {
    std::mutex m;
    std::u16string rootHubName;  // host controllers only
    std::vector<FakePort> ports;
    bool failNodeInfo = false;
  };

  static DWORD PutName(const std::u16string& name, size_t offset, uint8_t* out, DWORD outLength,
                       DWORD* returned) {
    // The full size needed, terminator included, whatever the buffer holds: HUBA at offset 8 gives
    // 8 + 5 * 2 = 18. A caller can ask with a short buffer, read this length and ask again.
    ULONG actual = ULONG(offset + (name.size() + 1) * 2);
    if (outLength < offset) return ERROR_INSUFFICIENT_BUFFER;
    // The length field lies directly before the name, at byte 0 for a root hub name (offset 4) and
    // at byte 4 for a connection name (offset 8).
    std::memcpy(out + offset - 4, &actual, 4);
    size_t room = (outLength - offset) / 2;
    // Copies whole UTF-16 units, low byte first, as far as they fit. A short buffer still ends in
    // success, with the name cut and perhaps without its terminator.
    for (size_t i = 0; i < room && i <= name.size(); ++i) {
      char16_t c = i < name.size() ? name[i] : 0;
      out[offset + 2 * i] = uint8_t(c);
      out[offset + 2 * i + 1] = uint8_t(c >> 8);
    }
    *returned = DWORD(std::min<size_t>(outLength, actual));
    return ERROR_SUCCESS;
  }

  static DWORD Answer(Node& n, DWORD code, const std::vector<uint8_t>& in, uint8_t* out,
                      DWORD outLength, DWORD* returned) {
    std::lock_guard<std::mutex> l(n.m);
    // A non-empty root hub name is what marks a node as a host controller, so a controller must be
    // added with a non-empty one.
    if (!n.rootHubName.empty()) {
      if (code != IOCTL_USB_GET_ROOT_HUB_NAME) return ERROR_INVALID_FUNCTION;
      return PutName(n.rootHubName, 4, out, outLength, returned);
    }
    // Port requests begin with the connection index. Input under four bytes leaves port 0, which
    // is refused below, after node information has been handled, since that needs no port.
    ULONG port = 0;
    if (in.size() >= 4) std::memcpy(&port, in.data(), 4);
    if (code == IOCTL_USB_GET_NODE_INFORMATION) {
      if (n.failNodeInfo || outLength < sizeof(USB_NODE_INFORMATION)) return ERROR_GEN_FAILURE;
      USB_NODE_INFORMATION info{};
      info.u.HubInformation.HubDescriptor.bNumberOfPorts = uint8_t(n.ports.size() - 1);
      std::memcpy(out, &info, sizeof info);
      *returned = sizeof info;
      return ERROR_SUCCESS;
    }
    if (port == 0 || port >= n.ports.size()) return ERROR_INVALID_PARAMETER;
    FakePort& p = n.ports[port];
    switch (code) {
      case IOCTL_USB_GET_NODE_CONNECTION_NAME:
        if (p.childHub.empty()) return ERROR_INVALID_PARAMETER;
        return PutName(p.childHub, 8, out, outLength, returned);
      case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2: {
        // The reply is four 32-bit fields, hence 16 bytes. A port that holds a hub has no device
        // and is refused here too.
        if (!p.device || !p.device->v2 || outLength < 16) return ERROR_INVALID_FUNCTION;
        USB_NODE_CONNECTION_INFORMATION_EX_V2 v2{port, 16, USB_PROTOCOL_USB300, p.device->v2Flags};
        std::memcpy(out, &v2, 16);
        *returned = 16;
        return ERROR_SUCCESS;
      }
      case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
      case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
        bool ex = code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX;
        if (ex && p.device && p.device->legacyOnly) return ERROR_INVALID_FUNCTION;
        if (outLength < USB_NODE_CONNECTION_INFORMATION_FIXED) return ERROR_INSUFFICIENT_BUFFER;
        USB_NODE_CONNECTION_INFORMATION_EX info{};
        info.ConnectionIndex = port;
        if (p.device) {
          info.DeviceDescriptor = p.device->descriptor;
          // The two structures share this byte: EX carries the speed value, the older one only a
          // low-speed flag. Full speed and high speed therefore both read as 0 in the older form.
          info.Speed = ex ? p.device->speed : (p.device->speed == UsbLowSpeed ? 1 : 0);
          info.DeviceAddress = p.device->address;
          info.ConnectionStatus = DeviceConnected;
        } else if (!p.childHub.empty()) {
          info.DeviceIsHub = 1;
          info.DeviceAddress = p.hubAddress;
          info.DeviceDescriptor.bLength = 18;
          info.DeviceDescriptor.bDescriptorType = 1;
          info.DeviceDescriptor.bDeviceClass = 9;
          info.ConnectionStatus = DeviceConnected;
        }
        // Copies only the part before the pipe list, so a buffer of exactly that size is enough.
        std::memcpy(out, &info, USB_NODE_CONNECTION_INFORMATION_FIXED);
        *returned = USB_NODE_CONNECTION_INFORMATION_FIXED;
        return ERROR_SUCCESS;
      }
      case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
        if (!p.device || p.device->failDescriptors) return ERROR_GEN_FAILURE;
        if (in.size() < 12 || outLength < 12) return ERROR_INVALID_PARAMETER;
        // The input is a 4-byte connection index and an 8-byte setup packet. wValue sits at bytes
        // 6 and 7 with the index low and the type high; wIndex at bytes 8 and 9 is the language.
        uint8_t type = in[7], index = in[6];
        uint16_t lang = uint16_t(in[8] | (in[9] << 8));
        const std::vector<uint8_t>* d = nullptr;
        if (type == 2 && index < p.device->configs.size()) d = &p.device->configs[index];
        if (type == 3) {
          auto it = p.device->strings.find({index, lang});
          if (it != p.device->strings.end()) d = &it->second;
        }
        if (!d) return ERROR_GEN_FAILURE;
        std::memcpy(out, in.data(), 12);
        // Cuts the descriptor to the room after the 12-byte request, as a device does for a short
        // wLength: a 41-byte configuration asked for with 21 bytes gives its 9-byte header.
        size_t n2 = std::min<size_t>(d->size(), outLength - 12);
        std::memcpy(out + 12, d->data(), n2);
        *returned = DWORD(12 + n2);
        return ERROR_SUCCESS;
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

  class File : public pal::DeviceFile {
   public:
    explicit File(std::shared_ptr<Node> n) : n_(std::move(n)) {}
    DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                        DWORD* returned) override {
      // With a null input the length is taken as 0, so the vector is empty and the port later
      // reads as 0.
      std::vector<uint8_t> bytes(static_cast<const uint8_t*>(in),
                                 static_cast<const uint8_t*>(in) + (in ? inLength : 0));
      *returned = 0;
      return Answer(*n_, code, bytes, static_cast<uint8_t*>(out), outLength, returned);
    }

   private:
    std::shared_ptr<Node> n_;
  };

  void Register(const std::u16string& name, std::shared_ptr<Node> node) {
    pal::RegisterDevice(name, pal::MakeDeviceDriver([node](DWORD, DWORD, DWORD,
                                                           std::shared_ptr<pal::DeviceFile>* f) {
                          *f = std::make_shared<File>(node);
                          return DWORD(ERROR_SUCCESS);
                        }));
    names_.push_back(name);
  }

  std::map<std::u16string, std::shared_ptr<Node>> hubs_;
  std::vector<std::u16string> names_;
};

}  // namespace usbtest
