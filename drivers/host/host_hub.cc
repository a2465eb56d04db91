// Host controllers and hubs of the system backend in the device namespace: the hub I/O
// controls answered from what sysfs knows of each port (descriptors, speed, address), and the
// one driver object through which every name the backend registers opens.
#include <algorithm>

#include "drivers/world_file.h"
#include "pal/text.h"
#include "drivers/host/host_impl.h"

namespace usbhost {

namespace {

template <class T>
void Put(Bytes* b, size_t offset, T v) {
  std::memcpy(b->data() + offset, &v, sizeof v);
}

class HostDriver : public pal::DeviceDriver {
 public:
  explicit HostDriver(std::u16string name) : name_(std::move(name)) {}
  DWORD Open(DWORD, DWORD, DWORD, std::shared_ptr<pal::DeviceFile>* file) override {
    auto w = CurrentHost();
    if (!w) return ERROR_FILE_NOT_FOUND;
    return w->OpenName(name_, file);
  }

 private:
  std::u16string name_;
};

}  // namespace

using WorldFile = drivers::WorldFile<HostBackend::Impl>;

// The hub's object: a class of its own so the loader can tell a hub handle from any other.
class HostHubFile : public WorldFile {
 public:
  HostHubFile(std::weak_ptr<HostBackend::Impl> w, std::string hub)
      : WorldFile(std::move(w),
                  [hub](HostBackend::Impl& host, DWORD code, const void* in, DWORD inLength,
                        void* out, DWORD outLength, DWORD* returned) {
                    return host.HubControl(hub, code, in, inLength, out, outLength, returned);
                  }),
        hub_(std::move(hub)) {}
  const std::string& hub() const { return hub_; }

 private:
  std::string hub_;
};

bool HubSyspathOfHandle(HANDLE h, std::string* syspath) {
  auto file = pal::LookupAs<HostHubFile>(h);
  if (!file) return false;
  *syspath = file->hub();
  return true;
}

std::shared_ptr<pal::DeviceDriver> MakeHostDriver(const std::u16string& name) {
  return std::make_shared<HostDriver>(name);
}

DWORD HostBackend::Impl::OpenName(const std::u16string& name, std::shared_ptr<pal::DeviceFile>* file) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // A host controller's object: its root hub's name.
  auto hcdFile = [this](const std::string& root) {
    return std::make_shared<WorldFile>(
        weak_from_this(), [root](HostBackend::Impl& host, DWORD code, const void*, DWORD,
                                 void* out, DWORD outLength, DWORD* returned) {
          return host.HcdControl(root, code, out, outLength, returned);
        });
  };
  if (PalEqualNoCase(name, u"zqusbload2")) {
    *file = std::make_shared<WorldFile>(
        weak_from_this(), [](HostBackend::Impl& host, DWORD code, const void* in, DWORD inLength,
                             void*, DWORD, DWORD*) { return host.Loader(code, in, inLength); });
    return ERROR_SUCCESS;
  }
  for (auto& [id, o] : shared_) {
    if (PalEqualNoCase(o->name, name)) {
      {
        std::lock_guard<std::mutex> objectLock(o->mu);
        if (o->gone || !o->handle) return ERROR_FILE_NOT_FOUND;
      }
      // Captured as a copy of its own: clang takes no structured binding into a lambda.
      *file = std::make_shared<WorldFile>(
          weak_from_this(),
          [object = o](HostBackend::Impl& host, DWORD code, const void* in, DWORD inLength,
                       void* out, DWORD outLength, DWORD* returned) {
            return host.SharedControl(object, code, in, inLength, out, outLength, returned);
          });
      return ERROR_SUCCESS;
    }
  }
  for (auto& [d, n] : nodes_) {
    if (!n.present) continue;
    if (n.kind == Kind::kHcd &&
        PalEqualNoCase(name, U16("HCD" + std::to_string(n.hcdIndex)))) {
      *file = hcdFile(n.syspath);
      return ERROR_SUCCESS;
    }
    if (n.kind != Kind::kHcd && n.kind != Kind::kRootHub && n.kind != Kind::kHub) continue;
    for (const auto& [cls, path] : n.interfaces) {
      if (!PalEqualNoCase(pal::DeviceNameFromPath(path), name)) continue;
      if (n.kind == Kind::kHcd) *file = hcdFile(n.syspath);
      else *file = std::make_shared<HostHubFile>(weak_from_this(), n.syspath);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD HostBackend::Impl::HcdControl(const std::string& root, DWORD code, void* out,
                                     DWORD outLength, DWORD* returned) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  const Node* rootHub = nullptr;
  for (auto& [d, n] : nodes_) {
    if (n.kind == Kind::kRootHub && n.syspath == root && n.present) rootHub = &n;
  }
  if (!rootHub) return ERROR_DEVICE_NOT_CONNECTED;
  if (code != IOCTL_USB_GET_ROOT_HUB_NAME) return ERROR_INVALID_FUNCTION;
  if (!out || outLength < sizeof(USB_ROOT_HUB_NAME)) return ERROR_INSUFFICIENT_BUFFER;
  std::u16string name = pal::DeviceNameFromPath(rootHub->interfaces[0].second);
  DWORD needed = static_cast<DWORD>(4 + 2 * (name.size() + 1));
  Bytes b(needed, 0);
  Put<ULONG>(&b, 0, needed);
  std::memcpy(b.data() + 4, name.data(), 2 * name.size());
  DWORD n = std::min(needed, outLength);
  std::memcpy(out, b.data(), n);
  *returned = n;
  return ERROR_SUCCESS;
}

DWORD HostBackend::Impl::HubControl(const std::string& hubPath, DWORD code, const void* in,
                                     DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto hubIt = devices_.find(hubPath);
  if (hubIt == devices_.end()) return ERROR_DEVICE_NOT_CONNECTED;
  const SysDevice& hub = hubIt->second;
  auto portOf = [&](ULONG* port) {
    if (!in || inLength < 4) return false;
    std::memcpy(port, in, 4);
    return *port >= 1 && *port <= static_cast<ULONG>(hub.maxchild);
  };
  // The device at a port, when it has a node (refused devices and cycled ports have none).
  auto at = [&](ULONG port, const Node** node) -> const SysDevice* {
    for (auto& [path, d] : devices_) {
      if (d.parent != hubPath || d.port != static_cast<int>(port)) continue;
      for (auto& [dn, n] : nodes_) {
        if (n.syspath == path && n.present && (n.kind == Kind::kDevice || n.kind == Kind::kHub)) {
          if (node) *node = &n;
          return &d;
        }
      }
    }
    return nullptr;
  };
  auto failedAt = [&](ULONG port) {
    for (auto& [path, d] : devices_) {
      if (d.parent == hubPath && d.port == static_cast<int>(port) && !d.valid) return true;
    }
    return false;
  };
  switch (code) {
    case IOCTL_USB_GET_NODE_INFORMATION: {
      if (!out || outLength < sizeof(USB_NODE_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
      USB_NODE_INFORMATION info{};
      info.NodeType = UsbHub;
      info.u.HubInformation.HubDescriptor.bDescriptorLength = 9;
      info.u.HubInformation.HubDescriptor.bDescriptorType = 0x29;
      info.u.HubInformation.HubDescriptor.bNumberOfPorts =
          static_cast<BYTE>(std::clamp(hub.maxchild, 0, 255));
      std::memcpy(out, &info, sizeof info);
      *returned = sizeof info;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < USB_NODE_CONNECTION_INFORMATION_FIXED) return ERROR_INSUFFICIENT_BUFFER;
      USB_NODE_CONNECTION_INFORMATION_EX info{};
      info.ConnectionIndex = port;
      if (const SysDevice* d = at(port, nullptr)) {
        info.DeviceDescriptor = d->dd;
        info.CurrentConfigurationValue = static_cast<BYTE>(d->configValue);
        BYTE speed = d->speedMbps >= 5000 ? UsbSuperSpeed
                     : d->speedMbps >= 480 ? UsbHighSpeed
                     : d->speedMbps >= 12  ? UsbFullSpeed
                                           : UsbLowSpeed;
        info.Speed = code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION
                         ? static_cast<BYTE>(speed == UsbLowSpeed)
                         : speed;
        info.DeviceIsHub = d->IsHub();
        info.DeviceAddress = static_cast<USHORT>(d->devnum);
        info.ConnectionStatus = DeviceConnected;
      } else if (failedAt(port)) {
        info.ConnectionStatus = DeviceFailedEnumeration;
      }
      std::memcpy(out, &info, USB_NODE_CONNECTION_INFORMATION_FIXED);
      *returned = USB_NODE_CONNECTION_INFORMATION_FIXED;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2: {
      ULONG port = 0;
      if (!portOf(&port) || inLength < sizeof(USB_NODE_CONNECTION_INFORMATION_EX_V2)) {
        return ERROR_INVALID_PARAMETER;
      }
      USB_NODE_CONNECTION_INFORMATION_EX_V2 v2;
      std::memcpy(&v2, in, sizeof v2);
      if (v2.Length != sizeof v2) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < sizeof v2) return ERROR_INSUFFICIENT_BUFFER;
      v2.SupportedUsbProtocols = USB_PROTOCOL_USB110 | USB_PROTOCOL_USB200;
      if (hub.speedMbps >= 5000) v2.SupportedUsbProtocols |= USB_PROTOCOL_USB300;
      v2.Flags = 0;
      if (const SysDevice* d = at(port, nullptr); d && d->speedMbps >= 5000) {
        v2.Flags = USB_V2_FLAG_OPERATING_AT_SUPER_SPEED | USB_V2_FLAG_SUPER_SPEED_CAPABLE;
        if (d->speedMbps >= 10000) {
          v2.Flags |= USB_V2_FLAG_OPERATING_AT_SUPER_SPEED_PLUS | USB_V2_FLAG_SUPER_SPEED_PLUS_CAPABLE;
        }
      }
      std::memcpy(out, &v2, sizeof v2);
      *returned = sizeof v2;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_NAME: {
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < sizeof(USB_NODE_CONNECTION_NAME)) return ERROR_INSUFFICIENT_BUFFER;
      const Node* node = nullptr;
      const SysDevice* d = at(port, &node);
      if (!d || !d->IsHub() || !node) return ERROR_INVALID_PARAMETER;
      std::u16string name = pal::DeviceNameFromPath(node->interfaces[0].second);
      DWORD needed = static_cast<DWORD>(8 + 2 * (name.size() + 1));
      Bytes b(needed, 0);
      Put<ULONG>(&b, 0, port);
      Put<ULONG>(&b, 4, needed);
      std::memcpy(b.data() + 8, name.data(), 2 * name.size());
      DWORD n = std::min(needed, outLength);
      std::memcpy(out, b.data(), n);
      *returned = n;
      return ERROR_SUCCESS;
    }
    case IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: {
      if (!in || inLength < USB_DESCRIPTOR_REQUEST_HEADER) return ERROR_INVALID_PARAMETER;
      if (!out || outLength < USB_DESCRIPTOR_REQUEST_HEADER) return ERROR_INSUFFICIENT_BUFFER;
      Bytes request(static_cast<const uint8_t*>(in),
                    static_cast<const uint8_t*>(in) + USB_DESCRIPTOR_REQUEST_HEADER);
      ULONG port = 0;
      if (!portOf(&port)) return ERROR_INVALID_PARAMETER;
      WORD wValue = static_cast<WORD>(request[6] | request[7] << 8);
      WORD wLength = static_cast<WORD>(request[10] | request[11] << 8);
      const SysDevice* d = at(port, nullptr);
      if (!d) return ERROR_DEVICE_NOT_CONNECTED;
      BYTE type = static_cast<BYTE>(wValue >> 8), index = static_cast<BYTE>(wValue);
      Bytes descriptor;
      // sysfs holds the device and configuration descriptors as the kernel read them, and
      // the texts of the three standard strings; anything else is read through the device.
      if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        descriptor.assign(d->descriptors.begin(), d->descriptors.begin() + sizeof(USB_DEVICE_DESCRIPTOR));
      } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        if (!d->Configuration(index, &descriptor)) return ERROR_GEN_FAILURE;
      } else if (type == USB_STRING_DESCRIPTOR_TYPE) {
        std::string text;
        if (index == 0) {
          descriptor = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
        } else if (index == d->dd.iManufacturer) {
          text = d->manufacturer;
        } else if (index == d->dd.iProduct) {
          text = d->product;
        } else if (index == d->dd.iSerialNumber) {
          text = d->serial;
        }
        if (index != 0) {
          if (text.empty()) return ERROR_GEN_FAILURE;
          std::u16string u = U16(text);
          if (u.size() > 126) u.resize(126);
          descriptor.assign(2 + 2 * u.size(), 0);
          descriptor[0] = static_cast<BYTE>(descriptor.size());
          descriptor[1] = USB_STRING_DESCRIPTOR_TYPE;
          std::memcpy(descriptor.data() + 2, u.data(), 2 * u.size());
        }
      } else {
        return ERROR_GEN_FAILURE;
      }
      size_t n = std::min<size_t>({descriptor.size(), wLength, outLength - USB_DESCRIPTOR_REQUEST_HEADER});
      std::memcpy(out, request.data(), USB_DESCRIPTOR_REQUEST_HEADER);
      std::memcpy(static_cast<uint8_t*>(out) + USB_DESCRIPTOR_REQUEST_HEADER, descriptor.data(), n);
      *returned = static_cast<DWORD>(USB_DESCRIPTOR_REQUEST_HEADER + n);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace usbhost
