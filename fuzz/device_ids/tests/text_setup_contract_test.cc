// The device setup contract (pal/testing/device_setup_contract.h) against the device-id fuzz
// target's text setup, over the simulated world.
#include "fuzz/device_ids/text_setup.h"
#include "pal/usbsim/tests/world_setup_subject.h"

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

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(TextSetupOtherTexts, DeviceSetupContract, OtherTextsSubject);
}  // namespace kvtest
