// A world with one full-speed audio device on port 1, shared and configured: the device's
// handle, its completion event and the model behind it. The bus runs on the virtual frame clock
// unless a test clears virtualClock_ in its constructor.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "drivers/sim/model_audio.h"
#include "drivers/sim/tests/sim_fixture.h"

namespace simtest {

class AudioSimTest : public SimTest {
 protected:
  std::string WorldText() override {
    return "hcd 0 ports=4\n"
           "device audio1 model=audio at=0:1 speed=full serial=AU000001\n";
  }
  void SetUp() override {
    SimTest::SetUp();
    if (HasFatalFailure()) return;
    std::map<BYTE, ULONGLONG> pipes;
    device_ = ShareAndConfigure("audio1", &pipes, &event_);
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    model_ = std::dynamic_pointer_cast<usbsim::AudioDeviceModel>(world_->Model("audio1"));
    ASSERT_NE(model_, nullptr);
    if (virtualClock_) world_->UseVirtualFrameClock();
  }

  bool virtualClock_ = true;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  std::shared_ptr<usbsim::AudioDeviceModel> model_;
};

}  // namespace simtest
