// The device setup contract (pal/testing/device_setup_contract.h) against the device-id fuzz
// target's text setup, over the simulated world.
#include "fuzz/device_ids/text_setup.h"
#include "drivers/sim/tests/world_setup_subject.h"

namespace {

template <uint8_t kFields>
class TextSetupSubject : public simtest::WorldSetupSubject {
 protected:
  std::shared_ptr<pal::IDeviceSetup> Wrap(std::shared_ptr<pal::IDeviceSetup> world) override {
    auto texts = std::make_shared<kvfuzz::TextSetup>(std::move(world));
    texts->Set(kFields, {u"USB\\VID_0001&PID_0001\\T1", u"USB\\VID_0002&PID_0002\\T2",
                         u"PCI\\VEN_0003&DEV_0003\\T3"});
    return texts;
  }
};

// Hardware ids, compatible ids and location texts replaced.
using OtherTextsSubject = TextSetupSubject<2 | 4 | 8>;

// The instance id replaced as well, by one text that the first node asked takes: the tree's
// root in a whole listing, the device when it is asked first. (The fuzz target's texts are
// any texts, so they need not keep the enumerator they are listed under; this one does.)
class InstanceIdSubject : public simtest::WorldSetupSubject {
 public:
  std::u16string DeviceId() override {
    const std::u16string real = WorldSetupSubject::DeviceId();
    pal::DEVINST node = 0;
    std::u16string shown;
    if (Setup().LocateNode(real, &node) != ERROR_SUCCESS ||
        Setup().GetInstanceId(node, &shown) != ERROR_SUCCESS) {
      return real;
    }
    return shown;
  }

 protected:
  std::shared_ptr<pal::IDeviceSetup> Wrap(std::shared_ptr<pal::IDeviceSetup> world) override {
    auto texts = std::make_shared<kvfuzz::TextSetup>(std::move(world));
    texts->Set(1 | 2 | 4 | 8, {u"HTREE\\ROOT\\Given"});
    return texts;
  }
};

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(TextSetupOtherTexts, DeviceSetupContract, OtherTextsSubject);
INSTANTIATE_TYPED_TEST_SUITE_P(TextSetupInstanceIds, DeviceSetupContract, InstanceIdSubject);
}  // namespace kvtest
