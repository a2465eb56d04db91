// The simulated world as a subject of the device setup contract
// (pal/testing/device_setup_contract.h): one loopback device on the root hub to unplug and
// plug again. A setup interface that wraps the world's (a test fake) joins by overriding Wrap.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pal/testing/device_setup_contract.h"
#include "drivers/sim/world.h"

namespace simtest {

class WorldSetupSubject : public kvtest::DeviceSetupSubject {
 public:
  ~WorldSetupSubject() override {
    if (installed_) world_->Uninstall();
  }
  bool Start(std::string* why) override {
    world_ = usbsim::World::Create();
    if (!world_->ApplyText("hcd 0 ports=4\n"
                           "device loop1 model=loopback at=0:3 serial=LB000001\n",
                           why)) {
      return false;
    }
    if (world_->Install() != ERROR_SUCCESS) {
      *why = "another world is installed";
      return false;
    }
    installed_ = true;
    setup_ = Wrap(world_->DeviceSetup());
    return true;
  }
  pal::IDeviceSetup& Setup() override { return *setup_; }
  std::u16string DeviceId() override { return world_->InstanceIdOf("loop1"); }
  void Unplug() override { Apply("unplug loop1"); }
  void Replug() override { Apply("plug loop1 at=0:3"); }
  bool Notify() override {
    if (world_->IsPresent("loop1")) {
      Unplug();
    } else {
      Replug();
    }
    return true;
  }

 protected:
  // The setup interface under test, given the world's own.
  virtual std::shared_ptr<pal::IDeviceSetup> Wrap(std::shared_ptr<pal::IDeviceSetup> world) {
    return world;
  }

 private:
  void Apply(const std::string& line) {
    std::string reply;
    EXPECT_TRUE(world_->ApplyLine(line, &reply)) << line << ": " << reply;
  }
  std::shared_ptr<usbsim::World> world_;
  std::shared_ptr<pal::IDeviceSetup> setup_;
  bool installed_ = false;
};

}  // namespace simtest
