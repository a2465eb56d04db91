// The data model against the real API library, which talks over the API pipes to a
// CApiPipeServer in this process whose commands a fake handler answers: the lists arrive
// through the library's callback thread, the first device list's end brings the interface
// requests, rule records carry their tag text, and a port shared from the model reaches the
// service as a rule.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/yorbkit/attributes.h"
#include "gui/app/tests/gui_harness.h"
#include "service/api_pipe_server.h"
#include "service/tests/api_fake_handler.h"

namespace {

ApiDeviceFacts Facts(DWORD id, DWORD parent, ULONGLONG port) {
  ApiDeviceFacts f;
  f.nUniqId = id;
  f.nParentId = parent;
  f.u64PortLocation = port;
  f.strName = u"device " + std::u16string(1, char16_t(u'0' + id));
  return f;
}

class ModelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallApiLibrary(KELVARD_API_LIBRARY_PATH, root_.path());
    handler_.devices = {Facts(1, kWholeDevice, 0x0201), Facts(2, kWholeDevice, 0x0301),
                        Facts(3, 1, 0x0201)};
    UsbDevRule rule;
    rule.RuleId = 40;
    handler_.rules.push_back(rule);
    server_ = std::make_unique<CApiPipeServer>(kApiUserPipeName, kApiAdminPipeName, FALSE, 100,
                                               new yorbkit::CYorbSecattrLocalLI(),
                                               new yorbkit::CYorbSecattrAdmin(), 1024, 1024);
    handler_.pServer = server_.get();
    server_->SetCommandHandler(&handler_);
    server_->Run();
    model_ = std::make_unique<CShellDataModel>();
    model_->SetView(&view_);
    model_->SetHostResolver([](DWORD, std::string*) { return false; });
  }
  void TearDown() override {
    model_.reset();  // ends the library's session before the server goes
    server_->Stop();
  }
  bool ViewSaw(const std::string& prefix) {
    std::lock_guard<std::mutex> g(view_.lock);
    return std::any_of(view_.log.begin(), view_.log.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  kvtest::ScopedRoot root_;
  FakeApiHandler handler_;
  std::unique_ptr<CApiPipeServer> server_;
  FakeView view_;
  std::unique_ptr<CShellDataModel> model_;
};

TEST_F(ModelEndToEndTest, ListsArriveAndAPortIsShared) {
  ASSERT_EQ(model_->Start(), 1);
  // The link's arrival reloads every list; the device list's end asks for each device's
  // interfaces.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return model_->FindDevice(3, nullptr); },
                                std::chrono::seconds(20)));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return handler_.Called("SendInterfaces 2"); },
                                std::chrono::seconds(20)));
  EXPECT_TRUE(handler_.Called("SendInterfaces 1"));
  EXPECT_TRUE(model_->FindDevice(1, nullptr));
  EXPECT_TRUE(model_->FindDevice(2, nullptr));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return model_->GetRuleText(40) == u"alpha,beta"; },
                                std::chrono::seconds(20)));
  EXPECT_EQ(view_.connected, 1);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ViewSaw("Device 2 "); }, std::chrono::seconds(20)));
  EXPECT_TRUE(ViewSaw("Device 1 prev -1 [device 1|1-2|"));
  EXPECT_FALSE(ViewSaw("Device 3 "));  // interfaces get no row

  EXPECT_EQ(model_->SharePort(2), 1);
  EXPECT_TRUE(handler_.Called("AddRule"));
  {
    std::lock_guard<std::mutex> g(handler_.lock);
    EXPECT_EQ(+handler_.lastInfo.Vid, 0xFFFF);
    EXPECT_EQ(+handler_.lastInfo.Port_low, 0x0301u);
  }
  EXPECT_TRUE(ViewSaw("Warn Attention! Only the HighSpeed devices"));
}

// A console that starts after the service came up without its port (another program held it)
// is told so, as one that was running then: the frame gets its port-in-use message.
TEST_F(ModelEndToEndTest, AConsoleThatStartsLaterLearnsThatThePortIsInUse) {
  handler_.tcpPortState = 1;
  ASSERT_EQ(model_->Start(), 1);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ViewSaw("Post " + std::to_string(kMsgTcpPortInUse)); },
                                std::chrono::seconds(20)));
}

}  // namespace
