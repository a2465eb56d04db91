// Host controllers and hubs of the system backend in the device namespace: the hub I/O
// controls answered from what sysfs knows of each port (descriptors, speed, address), and the
// one driver object through which every name the backend registers opens.
#include <algorithm>

#include "drivers/hub_driver.h"
#include "drivers/world_file.h"
#include "pal/text.h"
#include "drivers/host/host_impl.h"

namespace usbhost {

using WorldFile = drivers::WorldFile<HostBackend::Impl>;

using HostHubFile = drivers::HubFile<HostBackend::Impl, std::string>;

// Only files OpenName makes for hubs have the type looked up here, so a handle to the loader, a
// controller or a shared device gives false and leaves *syspath untouched.
bool HubSyspathOfHandle(HANDLE h, std::string* syspath) {
  auto file = pal::LookupAs<HostHubFile>(h);
  if (!file) return false;
  *syspath = file->hub();
  return true;
}

// The driver gets the function CurrentHost rather than a backend pointer, so making it ties it to
// no particular backend.
std::shared_ptr<pal::DeviceDriver> MakeHostDriver(const std::u16string& name) {
  return std::make_shared<drivers::WorldDriver<HostBackend::Impl, CurrentHost>>(name);
}

// Tries the loader's name, then shared objects, then present nodes; the first match decides. *file
// is set only with ERROR_SUCCESS. Files get a weak reference to the backend, so an open handle
// does not keep it alive.
DWORD HostBackend::Impl::OpenName(const std::u16string& name, std::shared_ptr<pal::DeviceFile>* file) {
  pal::RecursiveMutexLock lock(&mu_);
  // A host controller's object: its root hub's name.
  auto hcdFile = [this](const std::string& root) {
    // The path is captured by value because the file outlives this call and the node it came from.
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
        // Lock order is mu_ first, then the object's mu, as in Uninstall. A matching name whose
        // device is gone fails here without trying the nodes.
        pal::MutexLock objectLock(&o->mu);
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
    // An hcdIndex of 0 answers to "HCD0" in any letter case.
    if (n.kind == Kind::kHcd &&
        PalEqualNoCase(name, U16("HCD" + std::to_string(n.hcdIndex)))) {
      *file = hcdFile(n.syspath);
      return ERROR_SUCCESS;
    }
    // Ordinary devices do not open by interface path here; they are reached through shared_ above.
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

// Looks the root hub up again on each call, so a controller that vanished after its handle was
// opened answers ERROR_DEVICE_NOT_CONNECTED. It relies on a controller node and its root hub node
// carrying the same syspath.
DWORD HostBackend::Impl::HcdControl(const std::string& root, DWORD code, void* out,
                                     DWORD outLength, DWORD* returned) {
  pal::RecursiveMutexLock lock(&mu_);
  *returned = 0;
  const Node* rootHub = nullptr;
  for (auto& [d, n] : nodes_) {
    if (n.kind == Kind::kRootHub && n.syspath == root && n.present) rootHub = &n;
  }
  if (!rootHub) return ERROR_DEVICE_NOT_CONNECTED;
  return drivers::HcdDeviceControl(pal::DeviceNameFromPath(rootHub->interfaces[0].second), code,
                                   out, outLength, returned);
}

// mu_ stays held for the whole request: the operations below capture locals by reference and use
// pointers into devices_ and nodes_, so they must not be kept or run after this returns.
DWORD HostBackend::Impl::HubControl(const std::string& hubPath, DWORD code, const void* in,
                                     DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
  pal::RecursiveMutexLock lock(&mu_);
  *returned = 0;
  auto hubIt = devices_.find(hubPath);
  if (hubIt == devices_.end()) return ERROR_DEVICE_NOT_CONNECTED;
  const SysDevice& hub = hubIt->second;
  // The device at a port, when it has a node (refused devices and cycled ports have none).
  auto at = [&](ULONG port, const Node** node) REQUIRES(mu_) -> const SysDevice* {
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
  // Tells a port whose device sysfs lists but could not be used from an empty one. For an empty
  // port, portStatus leaves the status as it was passed in.
  auto failedAt = [&](ULONG port) REQUIRES(mu_) {
    for (auto& [path, d] : devices_) {
      if (d.parent == hubPath && d.port == static_cast<int>(port) && !d.valid) return true;
    }
    return false;
  };
  // A negative maxchild counts as 0 ports; cast directly, it would become a huge unsigned count.
  const drivers::UsbHubOperations ops{
      .ports = static_cast<ULONG>(std::max(hub.maxchild, 0)),
      .protocols = USB_PROTOCOL_USB110 | USB_PROTOCOL_USB200 |
                   (hub.speedMbps >= 5000 ? USB_PROTOCOL_USB300 : 0),
      .portStatus =
          [&](ULONG port, drivers::UsbPortStatus* status) REQUIRES(mu_) {
            const Node* node = nullptr;
            const SysDevice* d = at(port, &node);
            if (!d) {
              if (failedAt(port)) status->connection = DeviceFailedEnumeration;
              return;
            }
            status->connection = DeviceConnected;
            status->descriptor = d->dd;
            status->configuration = static_cast<BYTE>(d->configValue);
            // Each threshold is a lower bound: 480 gives high speed, 12 full speed, anything less
            // low speed. 10000 still reports UsbSuperSpeed here and is told apart by
            // superSpeedPlus.
            status->speed = d->speedMbps >= 5000  ? UsbSuperSpeed
                            : d->speedMbps >= 480 ? UsbHighSpeed
                            : d->speedMbps >= 12  ? UsbFullSpeed
                                                  : UsbLowSpeed;
            status->isHub = d->IsHub();
            status->address = static_cast<USHORT>(d->devnum);
            status->superSpeed = d->speedMbps >= 5000;
            status->superSpeedPlus = d->speedMbps >= 10000;
            // The name has the form OpenName compares with, so a caller walking the tree can open
            // the child hub by it.
            if (d->IsHub() && node) {
              status->hubName = pal::DeviceNameFromPath(node->interfaces[0].second);
            }
          },
      .portDescriptor = [&](ULONG port, BYTE type, BYTE index, WORD, Bytes* descriptor)
                            REQUIRES(mu_) -> DWORD {
        const SysDevice* d = at(port, nullptr);
        if (!d) return ERROR_DEVICE_NOT_CONNECTED;
        // sysfs holds the device and configuration descriptors as the kernel read them, and
        // the texts of the three standard strings; anything else is read through the device.
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
          descriptor->assign(d->descriptors.begin(),
                             d->descriptors.begin() + sizeof(USB_DEVICE_DESCRIPTOR));
          return ERROR_SUCCESS;
        }
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
          return d->Configuration(index, descriptor) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
        }
        if (type != USB_STRING_DESCRIPTOR_TYPE) return ERROR_GEN_FAILURE;
        // String 0 is the list of language ids: four bytes long, holding just 0x0409 (US English),
        // low byte first. The language asked for with other strings is ignored.
        if (index == 0) {
          *descriptor = {4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
          return ERROR_SUCCESS;
        }
        std::string text;
        // A descriptor index of 0 means the device has no such string; it cannot match, as index 0
        // was answered above.
        if (index == d->dd.iManufacturer) {
          text = d->manufacturer;
        } else if (index == d->dd.iProduct) {
          text = d->product;
        } else if (index == d->dd.iSerialNumber) {
          text = d->serial;
        }
        if (text.empty()) return ERROR_GEN_FAILURE;
        std::u16string u = U16(text);
        // The length byte must hold 2 + 2 * units: 126 units give 254, while 127 would give 256
        // and wrap to 0.
        if (u.size() > 126) u.resize(126);
        descriptor->assign(2 + 2 * u.size(), 0);
        (*descriptor)[0] = static_cast<BYTE>(descriptor->size());
        (*descriptor)[1] = USB_STRING_DESCRIPTOR_TYPE;
        // For "AB" the result is 6 bytes: the length 6, the string type, then two UTF-16 units
        // with no terminator.
        std::memcpy(descriptor->data() + 2, u.data(), 2 * u.size());
        return ERROR_SUCCESS;
      },
  };
  return drivers::HubDeviceControl(ops, code, in, inLength, out, outLength, returned);
}

}  // namespace usbhost
