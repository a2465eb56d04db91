// The device namespace contract (pal/testing/device_namespace_contract.h) against the
// simulated world's drivers: an external hub, which can be unplugged.
#include "pal/testing/device_namespace_contract.h"
#include "pal/usbioctl.h"
#include "pal/usbsim/world.h"

namespace {

// Sets up a small simulated world for the contract suite, one controller with a hub on it, and
// supplies the device name, control code and output size the suite works with. Start fills name_
// as its last step, so Name is empty until Start has succeeded.
class WorldHubSubject : public kvtest::DeviceNamespaceSubject {
 public:
  ~WorldHubSubject() override {
    // Install can refuse because another world holds the process-wide place, so a world that was
    // never installed is left alone here.
    if (installed_) world_->Uninstall();
  }
  bool Start(std::string* why) override {
    world_ = usbsim::World::Create();
    if (!world_->ApplyText("hcd 0 ports=4\nhub hub1 at=0:2 ports=4\n", why)) return false;
    if (world_->Install() != ERROR_SUCCESS) {
      *why = "another world is installed";
      return false;
    }
    // Set before the remaining steps, so the destructor takes the world out even when one of them
    // fails.
    installed_ = true;
    std::vector<std::u16string> paths;
    if (world_->DeviceSetup()->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HUB,
                                              world_->InstanceIdOf("hub1"), true,
                                              &paths) != ERROR_SUCCESS ||
        paths.size() != 1) {
      *why = "the hub has no interface";
      return false;
    }
    name_ = pal::DeviceNameFromPath(paths[0]);
    return true;
  }
  std::u16string Name() override { return name_; }
  DWORD Code() override { return IOCTL_USB_GET_NODE_INFORMATION; }
  DWORD OutputSize() override { return sizeof(USB_NODE_INFORMATION); }
  bool Remove() override {
    std::string reply;
    return world_->ApplyLine("unplug hub1", &reply);
  }

 private:
  std::shared_ptr<usbsim::World> world_;
  std::u16string name_;
  bool installed_ = false;
};

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedHub, DeviceNamespaceContract, WorldHubSubject);
}  // namespace kvtest
