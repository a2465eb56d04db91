// Fixture of the console's windows: a Qt application (offscreen, Fusion), the stand-in API
// library installed under the test's own root, a started data model and the main frame over
// it. Records are scripted through the stand-in's callback thread; the row builders carry
// them to this (the user-interface) thread, so the fixture pumps events while it waits.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>
#include <future>
#include <memory>

#include "gui/app/tests/gui_harness.h"
#include "gui/windows/device_list_view.h"
#include "gui/windows/main_frame.h"
#include "gui/windows/message_box.h"
#include "gui/windows/status_pane.h"
#include "gui/windows/tool_bars.h"

// One QApplication per test process (ctest runs each case in its own process).
inline QApplication* TestApp() {
  static QApplication* app = [] {
    // The dialog tests of the same program may have made the application already.
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "guiwindows_tests";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    return a;
  }();
  return app;
}

// Pumps the user-interface loop until the condition holds (generous deadline).
inline bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 20000) {
  return kvtest::WaitUntil([&] {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    return cond();
  }, std::chrono::milliseconds(timeoutMs));
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    const std::string path = InstallApiLibrary(GUIAPP_FAKE_API_COMPLETE, root_.path());
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
#define BIND(field, name) fake_.field = reinterpret_cast<decltype(fake_.field)>(dlsym(handle_, name))
    BIND(Reset, "FakeGuiReset");
    BIND(Calls, "FakeGuiCalls");
    BIND(SetResult, "FakeGuiSetResult");
    BIND(SetPortName, "FakeGuiSetPortName");
    BIND(SetAliasShow, "FakeGuiSetAliasShow");
    BIND(SetImportError, "FakeGuiSetImportError");
    BIND(SetProbe, "FakeGuiSetProbe");
    BIND(Options, "FakeGuiOptions");
    BIND(Emit, "FakeGuiEmit");
    BIND(Flush, "FakeGuiFlush");
    BIND(PacketCount, "FakeGuiPacketCount");
    BIND(Packet, "FakeGuiPacket");
#undef BIND
    fake_.Reset();
    SetGuiMessageBoxHook([this](const GuiMessageBoxRequest& r) {
      boxes_.push_back(r);
      return answer_;
    });
    model_ = std::make_unique<CShellDataModel>();
    model_->SetHostResolver([](DWORD, std::string*) { return false; });
    frame_ = std::make_unique<CMainFrame>(model_.get());
    ASSERT_TRUE(frame_->Create());
    model_->SetView(frame_->View());
    view_ = frame_->View();
  }

  void TearDown() override {
    SetGuiMessageBoxHook({});
    if (view_) view_->Shutdown();
    model_.reset();
    frame_.reset();
    if (handle_) dlclose(handle_);
  }

  void StartModel() {
    ASSERT_EQ(model_->Start(), 1);
    model_->ReloadAll();
    Flush();
    Calls();
  }

  // Waits until the callback thread has delivered everything, pumping this thread's loop.
  void Flush() {
    auto done = std::async(std::launch::async, [this] { fake_.Flush(); });
    ASSERT_TRUE(PumpUntil([&] {
      return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
    QApplication::processEvents();
  }

  std::string Calls() {
    const size_t n = fake_.Calls(nullptr, 0, false);
    std::string s(n + 1, '\0');
    fake_.Calls(s.data(), s.size(), true);
    s.resize(std::strlen(s.c_str()));
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
      const size_t end = s.find('\n', pos);
      const std::string line = s.substr(pos, end - pos);
      if (line.rfind("ZqVenGetPortName", 0) != 0 && line.rfind("ZqVenGetAliasSettings", 0) != 0)
        out += line + "\n";
      pos = end + 1;
    }
    return out;
  }

  void EmitDevice(const ApiDeviceRecord& d, uint32_t type = 1) { fake_.Emit(type, &d, sizeof(d)); }
  void EmitRule(const ApiRuleRecord& r) {
    RulePacket p = MakeRuleRecordWithText(r, u"");
    fake_.Emit(2, p.Data(), p.cbSize);
  }
  void EmitClient(const ApiCallbackRecord& c) { fake_.Emit(10, &c, sizeof(c)); }

  // A world with a device of each kind: 1 ready, 2 shared and in use by a client, 4 shared
  // without a client; an unplugged device's rule (row 10005); a shared port (row 10006);
  // a callback connection (client 3).
  void ScriptWorld() {
    StartModel();
    EmitWorld();
  }
  // The same records again (after a reload the list is built anew from them).
  void EmitWorld() {
    EmitDevice(Dev(1, 7, "Flash Drive", 0x0201));
    ApiDeviceRecord used = Dev(2, 5, "Label Printer", 0x0301);
    used.wPid = 0x1111;
    used.dwClientAddress = 0x0100007Fu;
    EmitDevice(used);
    ApiDeviceRecord shared = Dev(4, 5, "Scanner", 0x0401);
    shared.wPid = 0x2222;
    EmitDevice(shared);
    EmitDevice(ListEnd());
    ApiRuleRecord rule = DevRuleRec(5, 1, 1, "Travel Stick", "SER5", 0x0501);
    rule.wPid = 0x3333;
    EmitRule(rule);
    EmitRule(PortRule(6, 0x0601));
    EmitClient(Client(3, 1, "client-host", 33001));
    Flush();
    Calls();
  }

  bool Select(int group, int64_t listId) {
    const int index = view_->FindItem(group, listId);
    if (index < 0) return false;
    view_->SelectRow(index);
    QApplication::processEvents();
    frame_->UpdateCommandUI();
    return view_->GetSelectedIndex() == index;
  }

  kvtest::ScopedRoot root_;
  void* handle_ = nullptr;
  FakeGui fake_{};
  std::unique_ptr<CShellDataModel> model_;
  std::unique_ptr<CMainFrame> frame_;
  CListViewDevices* view_ = nullptr;
  std::vector<GuiMessageBoxRequest> boxes_;
  QMessageBox::StandardButton answer_ = QMessageBox::Ok;
};
