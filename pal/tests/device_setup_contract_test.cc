// The device setup contract (pal/testing/device_setup_contract.h) against the empty tree the
// process has before a backend is installed.
#include "pal/testing/device_setup_contract.h"

namespace {

class EmptyTreeSubject : public kvtest::DeviceSetupSubject {
 public:
  bool Start(std::string*) override {
    setup_ = pal::MakeEmptyDeviceSetup();
    return true;
  }
  pal::IDeviceSetup& Setup() override { return *setup_; }

 private:
  std::shared_ptr<pal::IDeviceSetup> setup_;
};

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(EmptyTree, DeviceSetupContract, EmptyTreeSubject);
}  // namespace kvtest
