// The device setup contract (pal/testing/device_setup_contract.h) against the system backend
// over umockdev's fake sysfs and udev, with a loopback device on the hub to unplug and plug
// again. (The simulated world runs the same contract in usbsim_tests.)
#include "pal/testing/device_setup_contract.h"
#include "drivers/host/tests/backends.h"

namespace {

constexpr char kName[] = "phantom1";
constexpr char kSerial[] = "PH000001";

class SystemBackendSubject : public kvtest::DeviceSetupSubject {
 public:
  bool Start(std::string* why) override {
    if (!backend_.Start(why)) return false;
    setup_ = pal::GetDeviceSetup();
    backend_.PlugLoopbackOnHub(kName, kSerial);
    plugged_ = true;
    // The node appears once udev has told the backend.
    if (!kvtest::WaitUntil([&] { return !FindId().empty(); })) {
      *why = "the plugged device never appeared";
      return false;
    }
    id_ = FindId();
    return true;
  }
  pal::IDeviceSetup& Setup() override { return *setup_; }
  std::u16string DeviceId() override { return id_; }
  void Unplug() override {
    backend_.Unplug(kName);
    plugged_ = false;
  }
  void Replug() override {
    backend_.PlugLoopbackOnHub(kName, kSerial);
    plugged_ = true;
  }
  bool Notify() override {
    const bool plug = !plugged_;
    if (plug) {
      Replug();
    } else {
      Unplug();
    }
    // umockdev's uevent sender aborts the whole process when a listener's socket queue (ten
    // datagrams) is full, where the kernel would drop the event: a caller that notifies in a
    // loop waits until the backend has taken in each change before it makes the next.
    kvtest::WaitUntil([&] { return Present() == plug; });
    return true;
  }

 private:
  // Whether the backend shows the device now, as its monitor last saw it (no scan).
  bool Present() {
    pal::DEVINST node = 0;
    pal::DeviceNodeProperties p;
    return setup_->LocateNode(id_, &node) == ERROR_SUCCESS &&
           setup_->GetNodeProperties(node, &p) == ERROR_SUCCESS && p.present;
  }
  std::u16string FindId() {
    std::vector<pal::DEVINST> nodes;
    if (setup_->EnumerateNodes(u"USB", &nodes) != ERROR_SUCCESS) return u"";
    const std::u16string tail = u"\\" + PalUtf8ToUtf16(kSerial);
    for (pal::DEVINST n : nodes) {
      pal::DeviceNodeProperties p;
      if (setup_->GetNodeProperties(n, &p) != ERROR_SUCCESS || !p.present) continue;
      if (p.instanceId.size() > tail.size() &&
          p.instanceId.compare(p.instanceId.size() - tail.size(), tail.size(), tail) == 0) {
        return p.instanceId;
      }
    }
    return u"";
  }

  usbtest::HostBackendUnderTest backend_;
  std::shared_ptr<pal::IDeviceSetup> setup_;
  std::u16string id_;
  bool plugged_ = false;
};

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(SystemBackend, DeviceSetupContract, SystemBackendSubject);
}  // namespace kvtest
