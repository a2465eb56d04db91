// The application object: the command-line switches, the state table and its messages, the
// settings chain of "CheckForNewVersion", and the single instance per user, in one process
// and between real console processes.
#include <gmock/gmock.h>
#include <unistd.h>

#include <QProcess>
#include <filesystem>

#include "gui/windows/app_states.h"
#include "gui/windows/gui_app.h"
#include "gui/windows/gui_command_line.h"
#include "gui/windows/gui_settings.h"
#include "gui/windows/tests/frame_fixture.h"

namespace {

using ::testing::ElementsAre;
using ZqStdAppStates::Kind;

TEST(GuiCommandLineTest, SwitchesAreCaseSensitiveSubstrings) {
  struct Case {
    std::vector<std::u16string> args;
    std::vector<int> on;
  } cases[] = {
      {{u"/opt/k/kelvardgui"}, {}},
      {{u"kelvardgui", u"/first"}, {GuiCommandLine::kFirst}},
      {{u"kelvardgui", u"/hidden", u"/noupdate"}, {GuiCommandLine::kHidden, GuiCommandLine::kNoUpdate}},
      {{u"kelvardgui", u"/silent"}, {GuiCommandLine::kSilent}},
      {{u"kelvardgui", u"/exit"}, {GuiCommandLine::kExit}},
      {{u"kelvardgui", u"/autorun", u"/notray"}, {GuiCommandLine::kAutorun, GuiCommandLine::kNoTray}},
      {{u"kelvardgui", u"/HIDDEN"}, {}},                              // capitals: not the switch
      {{u"kelvardgui", u"/exiting"}, {GuiCommandLine::kExit}},         // a longer word is
      {{u"/tmp/x/exit/kelvardgui"}, {GuiCommandLine::kExit}},          // so is a path part
  };
  for (const Case& c : cases) {
    GuiCommandLine cmd(c.args);
    std::vector<int> on;
    for (int s = 0; s < GuiCommandLine::kSwitchCount; ++s)
      if (cmd.Has(static_cast<GuiCommandLine::Switch>(s))) on.push_back(s);
    EXPECT_EQ(on, c.on) << PalUtf16ToUtf8(cmd.CommandLine());
  }
  GuiCommandLine full({u"/opt/k/kelvardgui", u"/hidden"});
  EXPECT_EQ(PalUtf16ToUtf8(full.ProgramFolder()), "/opt/k/");
  EXPECT_EQ(PalUtf16ToUtf8(full.ProgramFileName()), "kelvardgui");
  EXPECT_TRUE(full.HiddenOrSilent());
  GuiCommandLine bare({u"kelvardgui"});
  EXPECT_TRUE(bare.ProgramFolder().empty());
  EXPECT_EQ(PalUtf16ToUtf8(bare.ProgramFileName()), "kelvardgui");
}

TEST(AppStatesTest, TableHoldsOneEntryPerValueAndShowsOnlyOnChange) {
  std::vector<std::pair<int, uint32_t>> shown;
  CAppStates states([&](const AppStateValue& v, const StateEntry& e) {
    shown.push_back({v.value, e.nMessage});
  });
  states.BuildStateTable();
  EXPECT_EQ(states.EntryCount(), 7u);
  EXPECT_TRUE(states.CheckStateTable());
  auto api = states.FindStateEntry({Kind::eZqAppState_Api, 1});
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->nMessage, 62397u);
  EXPECT_EQ(api->flags, 0x9031u);
  // The same number in another kind is another value.
  EXPECT_FALSE(states.FindStateEntry({Kind::eZqAppState_Svc, 2}).has_value());
  StateEntry replacement = *api;
  replacement.flags = 0x1000;
  EXPECT_TRUE(states.RegisterStateEntry(replacement));
  EXPECT_EQ(states.EntryCount(), 7u);
  EXPECT_EQ(states.FindStateEntry({Kind::eZqAppState_Api, 1})->flags, 0x1000u);

  states.SetApiState(0);  // no entry: current, message none
  states.SetApiState(1);
  states.SetApiState(1);  // already current: nothing
  states.SetState({Kind::eZqAppState_Svc, 1});
  EXPECT_THAT(shown, ElementsAre(std::pair<int, uint32_t>{0, 0u}, std::pair<int, uint32_t>{1, 62397u},
                                 std::pair<int, uint32_t>{1, 0u}));
  EXPECT_EQ(states.Current(Kind::eZqAppState_Api)->value, 1);
  EXPECT_TRUE(states.RemoveStateEntry({Kind::eZqAppState_Rdp, 4}));
  EXPECT_EQ(states.EntryCount(), 6u);
}

TEST(GuiSettingsTest, CheckForNewVersionFollowsThePolicyChain) {
  kvtest::ScopedRoot root;
  CZqShellSettings s;
  DWORD value = 7, machine = 9, notPolicy = 9;
  EXPECT_FALSE(s.GetCheckForNewVersion(&value, &machine, &notPolicy));
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(machine, 0u);
  EXPECT_EQ(notPolicy, 1u);

  auto put = [](HKEY rootKey, const std::u16string& path, DWORD v) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(rootKey, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"CheckForNewVersion", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    RegCloseKey(key);
  };
  put(HKEY_CURRENT_USER, s.ProductKeyPath(), 1);
  put(HKEY_CURRENT_USER, CZqShellSettings::MakerKeyPath(), 5);  // the maker key comes first
  ASSERT_TRUE(s.GetCheckForNewVersion(&value, &machine, &notPolicy));
  EXPECT_EQ(value, 1u);  // non-zero reads as 1
  EXPECT_EQ(machine, 0u);
  put(HKEY_LOCAL_MACHINE, s.ProductPolicyKeyPath(), 0);
  ASSERT_TRUE(s.GetCheckForNewVersion(&value, &machine, &notPolicy));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(machine, 1u);
  EXPECT_EQ(notPolicy, 0u);
  EXPECT_EQ(PalUtf16ToUtf8(s.ProductKeyPath()), "Software\\Verdanto\\Quillory (Server)");
}

// ---- Single instance -------------------------------------------------------------------

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    SetGuiMessageBoxHook([this](const GuiMessageBoxRequest& r) {
      boxes_.push_back(r);
      return QMessageBox::Ok;
    });
  }
  void TearDown() override { SetGuiMessageBoxHook({}); }
  std::string Folder() const { return root_.path() + "/inst"; }

  kvtest::ScopedRoot root_;
  std::vector<GuiMessageBoxRequest> boxes_;
};

TEST_F(InstanceTest, WithoutTheApiLibraryTheFrameOpensWithTheApiMessage) {
  CShellApp app(GuiCommandLine({u"kelvardgui"}), Folder());
  ASSERT_TRUE(app.InitInstance());
  EXPECT_TRUE(app.MainFrame()->isVisible());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.toStdString(), "UI to Service communication API is not initialized");
  EXPECT_EQ(boxes_[0].caption.toStdString(), "Quillory (Server)");
  EXPECT_EQ(boxes_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes_[0].owner, nullptr);
  app.ExitInstance();
}

TEST_F(InstanceTest, ASecondStartWakesTheFirstUnlessHidden) {
  CShellApp first(GuiCommandLine({u"kelvardgui", u"/hidden"}), Folder());
  ASSERT_TRUE(first.InitInstance());
  EXPECT_FALSE(first.MainFrame()->isVisible());
  EXPECT_TRUE(boxes_.empty());  // no state message while hidden

  CShellApp silent(GuiCommandLine({u"kelvardgui", u"/silent"}), Folder());
  EXPECT_FALSE(silent.InitInstance());
  EXPECT_EQ(silent.MainFrame(), nullptr);
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(first.MainFrame()->isVisible());

  CShellApp second(GuiCommandLine({u"kelvardgui"}), Folder());
  EXPECT_FALSE(second.InitInstance());
  EXPECT_TRUE(PumpUntil([&] { return first.MainFrame()->isVisible(); }));

  bool closed = false;
  QObject::connect(first.MainFrame(), &CMainFrame::Closed, [&] { closed = true; });
  CShellApp exiting(GuiCommandLine({u"kelvardgui", u"/exit"}), Folder());
  EXPECT_FALSE(exiting.InitInstance());
  EXPECT_TRUE(PumpUntil([&] { return closed; }));
  first.ExitInstance();
}

#ifdef KELVARDGUI_EXE
// Real console processes under the test's root: one hidden instance, a second start that
// ends at once, "/exit" that ends the first, and "/noupdate" that writes the machine value.
TEST_F(InstanceTest, ConsoleProcessesKeepOneInstanceAndEndOnExit) {
  const std::string socket =
      root_.path() + "/run/user/" + std::to_string(geteuid()) + "/kelvardgui/instance.sock";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("KELVARD_ROOT", QString::fromStdString(root_.path()));
  auto start = [&](QProcess& p, const QStringList& args) {
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(KELVARDGUI_EXE), args);
    return p.waitForStarted(20000);
  };
  QProcess first;
  ASSERT_TRUE(start(first, {"/hidden"}));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return std::filesystem::exists(socket); },
                                std::chrono::seconds(60)));

  QProcess second;
  ASSERT_TRUE(start(second, {"/silent"}));
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);

  QProcess noupdate;
  ASSERT_TRUE(start(noupdate, {"/noupdate"}));
  ASSERT_TRUE(noupdate.waitForFinished(60000));
  DWORD value = 1;
  EXPECT_TRUE(CZqShellSettings().ReadDword(true, u"CheckForNewVersion", &value));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(first.state(), QProcess::Running);

  QProcess exiting;
  ASSERT_TRUE(start(exiting, {"/exit"}));
  ASSERT_TRUE(exiting.waitForFinished(60000));
  ASSERT_TRUE(first.waitForFinished(60000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}
#endif

}  // namespace
