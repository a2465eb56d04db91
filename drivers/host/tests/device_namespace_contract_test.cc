// The device namespace contract (pal/testing/device_namespace_contract.h) against the drivers
// of both USB backends: the simulated world and the system backend over umockdev, each with the
// tree of drivers/host/tests/backends.h. The drivers: a host controller, the root hub, a hub on
// a port, the loader and the sharing driver's device object.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "pal/testing/device_namespace_contract.h"
#include "drivers/urb.h"
#include "drivers/host/tests/backends.h"
#include "drivers/usbioctl.h"

namespace {

using usbtest::Backend;
using usbtest::HostBackendUnderTest;
using usbtest::SimBackend;

// A backend with its tree, and what the subjects ask of it through the platform interfaces.
template <class B>
class BackendSubject : public kvtest::DeviceNamespaceSubject {
 public:
  ~BackendSubject() override {
    // This body runs before the members are destroyed, so the handles are closed while the backend
    // still exists.
    for (HANDLE h : handles_) CloseHandle(h);
  }
  // The steps depend on each other: the backend must be installed before the platform hands out
  // its setup object, the scan makes the nodes known, and Find picks name_ from them. The name may
  // be registered a little later, hence the wait at the end.
  bool Start(std::string* why) override {
    if (!backend_.Start(why)) return false;
    setup_ = pal::GetDeviceSetup();
    Scan();
    if (!Find(why)) return false;
    // When the wait fails, the comma expression stores the message and yields false. The Find
    // methods use the same form.
    return kvtest::WaitUntil([&] { return pal::IsDeviceRegistered(Name()); }) ||
           (*why = "the device never got its name", false);
  }
  std::u16string Name() override { return name_; }

 protected:
  // Picks the subject's device; false with the reason when it is not there.
  virtual bool Find(std::string* why) = 0;

  // Called for its effect on the backend; the node list is thrown away.
  void Scan() {
    std::vector<pal::DEVINST> nodes;
    setup_->EnumerateNodes(u"USB", &nodes);
  }
  // The first present interface of a class, under a node or anywhere.
  std::u16string Interface(const GUID& cls, const std::u16string& id = u"") {
    std::vector<std::u16string> paths;
    // An empty id means any node. A failed query and an empty list both give an empty path, which
    // callers treat as not found.
    if (setup_->GetInterfaces(cls, id, true, &paths) != ERROR_SUCCESS || paths.empty()) return u"";
    return paths[0];
  }
  // The hub on a port of the root hub, by its place in the tree.
  std::u16string HubOnARootPort() {
    // Works by elimination: root hubs are skipped by their id, and of the remaining nodes the
    // first with a hub interface is taken. In the starting tree only hub1 fits.
    std::vector<pal::DEVINST> nodes;
    if (setup_->EnumerateNodes(u"USB", &nodes) != ERROR_SUCCESS) return u"";
    for (pal::DEVINST n : nodes) {
      pal::DeviceNodeProperties p;
      if (setup_->GetNodeProperties(n, &p) != ERROR_SUCCESS || !p.present) continue;
      if (p.instanceId.find(u"ROOT_HUB") != std::u16string::npos) continue;
      std::u16string path = Interface(pal::GUID_DEVINTERFACE_USB_HUB, p.instanceId);
      if (!path.empty()) return path;
    }
    return u"";
  }
  std::u16string IdOf(const std::string& name) {
    // The vendor and product numbers come from the model, so the id follows whatever the model
    // reports in either backend.
    const USB_DEVICE_DESCRIPTOR& dd = backend_.Model(name)->DeviceDescriptor();
    char id[64];
    std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X\\", dd.idVendor, dd.idProduct);
    return PalUtf8ToUtf16(id + backend_.Model(name)->serial());
  }
  DWORD Load(HANDLE loader, DWORD code, const std::u16string& id) {
    std::vector<uint8_t> in = IdBytes(id);
    DWORD got = 0;
    return DeviceIoControl(loader, code, in.data(), DWORD(in.size()), nullptr, 0, &got, nullptr)
               ? DWORD(ERROR_SUCCESS)
               : GetLastError();
  }
  static std::vector<uint8_t> IdBytes(const std::u16string& id) {
    // One extra zeroed unit serves as the terminator the loader expects: an id of 20 characters
    // becomes 42 bytes.
    std::vector<uint8_t> b(2 * (id.size() + 1), 0);
    std::memcpy(b.data(), id.data(), 2 * id.size());
    return b;
  }
  HANDLE OpenLoader() {
    HANDLE h = CreateFileW(u"\\\\.\\zqusbload2", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }

  // Declared before setup_, so the setup pointer is dropped first when the subject goes away.
  B backend_;
  std::shared_ptr<pal::IDeviceSetup> setup_;
  std::u16string name_;
  std::vector<HANDLE> handles_;
};

// The simplest subject: its request needs no input, and the name comes from the first controller
// interface found under any node. The this-> prefix is required because the base class depends on
// B.
template <class B>
class HostControllerSubject : public BackendSubject<B> {
 public:
  DWORD Code() override { return IOCTL_USB_GET_ROOT_HUB_NAME; }
  DWORD OutputSize() override { return 256; }

 protected:
  bool Find(std::string* why) override {
    this->name_ = pal::DeviceNameFromPath(this->Interface(pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER));
    return !this->name_.empty() || (*why = "no host controller", false);
  }
};

template <class B>
class RootHubSubject : public BackendSubject<B> {
 public:
  DWORD Code() override { return IOCTL_USB_GET_NODE_INFORMATION; }
  // The request uses one structure for both directions, so a zeroed one of full size goes in and
  // the same size is expected back. PortHubSubject inherits these three answers and changes only
  // which hub is found.
  std::vector<uint8_t> Input() override { return std::vector<uint8_t>(sizeof(USB_NODE_INFORMATION)); }
  DWORD OutputSize() override { return sizeof(USB_NODE_INFORMATION); }

 protected:
  bool Find(std::string* why) override {
    std::vector<pal::DEVINST> nodes;
    this->setup_->EnumerateNodes(u"USB", &nodes);
    for (pal::DEVINST n : nodes) {
      pal::DeviceNodeProperties p;
      if (this->setup_->GetNodeProperties(n, &p) != ERROR_SUCCESS) continue;
      // The reverse of the test in HubOnARootPort: only nodes with ROOT_HUB in their id count. The
      // loop does not stop at a match, which makes no difference with the tree's single root hub.
      if (p.instanceId.find(u"ROOT_HUB") == std::u16string::npos) continue;
      this->name_ = pal::DeviceNameFromPath(this->Interface(pal::GUID_DEVINTERFACE_USB_HUB, p.instanceId));
    }
    return !this->name_.empty() || (*why = "no root hub", false);
  }
};

// hub1, with disk1 and combo1 on it.
template <class B>
class PortHubSubject : public RootHubSubject<B> {
 public:
  // False tells the contract that this subject cannot be taken away, so a result here depends on
  // the backend chosen at compile time.
  bool Remove() override {
    // The simulated world's language unplugs devices, not hubs.
    if constexpr (std::is_same_v<B, SimBackend>) {
      return false;
    } else {
      // The devices on the hub go before the hub itself, so none is left on the bus without its
      // parent.
      for (const char* name : {"disk1", "combo1", "hub1"}) this->backend_.Unplug(name);
      return true;
    }
  }

 protected:
  bool Find(std::string* why) override {
    this->name_ = pal::DeviceNameFromPath(this->HubOnARootPort());
    return !this->name_.empty() || (*why = "no hub on a port", false);
  }
};

// The loader is not part of the USB tree, so its name is fixed and Find has nothing to search for.
// The tree is still needed, because the request carries the id of loop1.
template <class B>
class LoaderSubject : public BackendSubject<B> {
 public:
  DWORD Code() override { return IOCTL_ZQLOAD_SET_NON_UNIQ; }
  std::vector<uint8_t> Input() override { return this->IdBytes(this->IdOf("loop1")); }
  DWORD OutputSize() override { return 0; }

 protected:
  bool Find(std::string*) override {
    this->name_ = u"zqusbload2";
    return true;
  }
};

// loop1 under the sharing driver: its device object answers the owner's process id.
template <class B>
class SharedDeviceSubject : public BackendSubject<B> {
 public:
  DWORD Code() override { return IOCTL_ZQUSB_GET_OWNER_PID; }
  DWORD OutputSize() override { return 4; }
  bool Remove() override {
    // The device object exists for loop1 alone, so unplugging loop1 is what takes the subject
    // away.
    this->backend_.Unplug("loop1");
    return true;
  }

 protected:
  // This device has to be made before it can be found: the driver is substituted, the port is
  // cycled, and scans repeat until the shared interface shows up under the same id. The id is
  // computed once up front, since the node keeps it across the cycle.
  bool Find(std::string* why) override {
    const std::u16string id = this->IdOf("loop1");
    HANDLE loader = this->OpenLoader();
    // The conditions run left to right and stop at the first failure, so the port is not cycled
    // unless the substitution was accepted.
    if (loader == INVALID_HANDLE_VALUE || this->Load(loader, IOCTL_ZQLOAD_SUBST_DRIVER, id) != ERROR_SUCCESS ||
        this->Load(loader, IOCTL_ZQLOAD_CYCLE_PORT, id) != ERROR_SUCCESS) {
      *why = "the loader refused to share loop1";
      return false;
    }
    std::u16string path;
    // The result of the wait is not checked, because a timeout leaves the path empty and the name
    // test below reports it.
    kvtest::WaitUntil([&] {
      this->Scan();
      path = this->Interface(pal::GUID_DEVINTERFACE_ZQUSB_SHARED, id);
      return !path.empty();
    });
    this->name_ = pal::DeviceNameFromPath(path);
    return !this->name_.empty() || (*why = "loop1 never came back shared", false);
  }
};

}  // namespace

namespace kvtest {
// Five subjects are each paired with both backends. The separate prefixes make a failing test name
// both the device and the backend. The instantiations stand in kvtest because GoogleTest requires
// the namespace in which the suite was defined.
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedHostController, DeviceNamespaceContract,
                               HostControllerSubject<SimBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(SystemHostController, DeviceNamespaceContract,
                               HostControllerSubject<HostBackendUnderTest>);
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedRootHub, DeviceNamespaceContract, RootHubSubject<SimBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(SystemRootHub, DeviceNamespaceContract,
                               RootHubSubject<HostBackendUnderTest>);
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedPortHub, DeviceNamespaceContract, PortHubSubject<SimBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(SystemPortHub, DeviceNamespaceContract,
                               PortHubSubject<HostBackendUnderTest>);
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedLoader, DeviceNamespaceContract, LoaderSubject<SimBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(SystemLoader, DeviceNamespaceContract,
                               LoaderSubject<HostBackendUnderTest>);
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedSharedDevice, DeviceNamespaceContract,
                               SharedDeviceSubject<SimBackend>);
INSTANTIATE_TYPED_TEST_SUITE_P(SystemSharedDevice, DeviceNamespaceContract,
                               SharedDeviceSubject<HostBackendUnderTest>);
}  // namespace kvtest
