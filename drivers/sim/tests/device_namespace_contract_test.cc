// The device namespace contract (pal/testing/device_namespace_contract.h) against the
// simulated world's drivers: a host controller.
#include "pal/testing/device_namespace_contract.h"
#include "drivers/usbioctl.h"
#include "drivers/sim/world.h"

namespace {

// Runs the typed namespace contract suite on a world that holds just a four-port host controller.
// Start creates the world, fills it from text and installs it, and the destructor takes it out
// again only if that install succeeded.
class WorldHcdSubject : public kvtest::DeviceNamespaceSubject {
 public:
  ~WorldHcdSubject() override {
    if (installed_) world_->Uninstall();
  }
  bool Start(std::string* why) override {
    world_ = usbsim::World::Create();
    if (!world_->ApplyText("hcd 0 ports=4\n", why)) return false;
    if (world_->Install() != ERROR_SUCCESS) {
      *why = "another world is installed";
      return false;
    }
    installed_ = true;
    // The comma expression stores the reason and still yields false, so a name that is not
    // registered fails Start with a message.
    return pal::IsDeviceRegistered(Name()) || (*why = "no HCD0", false);
  }
  std::u16string Name() override { return u"HCD0"; }
  DWORD Code() override { return IOCTL_USB_GET_ROOT_HUB_NAME; }
  DWORD OutputSize() override { return 256; }

 private:
  std::shared_ptr<usbsim::World> world_;
  bool installed_ = false;
};

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(SimulatedHostController, DeviceNamespaceContract, WorldHcdSubject);
}  // namespace kvtest
