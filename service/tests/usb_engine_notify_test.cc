// Every change of a device is told to both audiences: the API clients get the device's record,
// the network clients its information message (or the unavailable message when it stops being
// offered).
#include <gtest/gtest.h>

#include <functional>

#include "service/tests/usb_engine_fakes.h"

using namespace enginetest;

namespace {

class UsbEngineNotifyTest : public EngineTest {};

}  // namespace

TEST_F(UsbEngineNotifyTest, EachChangeReachesBothAudiences) {
  struct Step {
    const char* what;
    std::function<void()> act;
    bool api;       // a record of device 1 to the API clients
    bool netInfo;   // its information message to the network clients
    bool netGone;   // the unavailable message for it
  };
  FakeSession s;
  const std::vector<Step> steps = {
      {"arrival", [&] { Plug({.id = 1}); }, true, true, false},
      {"share command", [&] { engine_->ShareDevice(1); }, true, false, false},
      {"sharing completed", [&] { Shared(1); }, true, true, false},
      {"nickname", [&] { engine_->EditNickName(1, u"N"); }, true, true, false},
      {"rule edited (new name)",
       [&] {
         DeviceRule a = Action(1);
         a.NewName[0] = u'X';
         const UsbDevRule r = engine_->GetRules()[0];
         engine_->EditRule(r.RuleId, r.Info, a, {}, nullptr);
       },
       true, true, false},
      {"sharing failed", [&] { engine_->OnSharingFailed(1, FALSE); }, true, false, false},
      {"unshare command", [&] { engine_->UnshareDevice(1); }, true, false, true},
      {"unsharing completed", [&] { engine_->OnDeviceUnshared(1); }, true, false, false},
      {"removal", [&] { Unplug(1); }, false, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    api_.Clear();
    net_.Clear();
    step.act();
    EXPECT_EQ(api_.CountDevice(1) > 0, step.api);
    EXPECT_EQ(net_.CountInfo(1) > 0, step.netInfo);
    EXPECT_EQ(net_.CountUnavail(1) > 0, step.netGone);
  }
  // The removal goes to the API as the gone record.
  ASSERT_EQ(api_.gone.size(), 1u);
  EXPECT_EQ(api_.gone[0].first, 1u);
}
