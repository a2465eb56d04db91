// The application object: the command-line switches, the state table and its messages, the
// settings chain of "CheckForNewVersion", and the single instance per user, in one process
// and between real console processes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <filesystem>
#include <fstream>

#include <QTimer>
#include <condition_variable>
#include <mutex>

#include "gui/windows/about_box.h"
#include "gui/windows/app_states.h"
#include "gui/windows/dlg_sheets.h"
#include "gui/windows/gui_app.h"
#include "gui/windows/gui_command_line.h"
#include "gui/windows/gui_settings.h"
#include "gui/windows/tests/dlg_test_util.h"
#include "gui/windows/tests/frame_fixture.h"

namespace {

using ::testing::ElementsAre;
using namespace ZqStdAppStates;
using yorbkit::multitype;

// Sets an environment variable (an empty value unsets it) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value.empty()) unsetenv(name);
    else setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(GuiCommandLineTest, SwitchesAreWholeCaseSensitiveArguments) {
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
      {{u"kelvardgui", u"/HIDDEN"}, {}},                    // capitals: not the switch
      {{u"kelvardgui", u"/exiting"}, {}},                   // nor a longer word
      {{u"kelvardgui", u"x/exit"}, {}},                     // nor a word that ends in one
      {{u"/tmp/x/exit/kelvardgui"}, {}},                    // nor a part of the program path
      {{u"/tmp/exit/kelvardgui", u"/hidden"}, {GuiCommandLine::kHidden}},
      {{u"/tmp/x/exit", u"/exit"}, {GuiCommandLine::kExit}},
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

// "--help", "-h" and "/?" ask for the usage wherever they stand; any other word that is not a
// switch is unknown, and the first one is named.
TEST(GuiCommandLineTest, HelpAndUnknownArguments) {
  struct Case {
    std::vector<std::u16string> args;
    bool help;
    const char16_t* unknown;  // null: none
  } cases[] = {
      {{u"kelvardgui"}, false, nullptr},
      {{u"kelvardgui", u"/hidden", u"/notray"}, false, nullptr},
      {{u"kelvardgui", u"--help"}, true, nullptr},
      {{u"kelvardgui", u"-h"}, true, nullptr},
      {{u"kelvardgui", u"/exit", u"/?"}, true, nullptr},
      {{u"kelvardgui", u"--bogus", u"/x"}, false, u"--bogus"},
      {{u"kelvardgui", u"/hidden", u"/HIDDEN"}, false, u"/HIDDEN"},
      {{u"kelvardgui", u""}, false, u""},
      {{u"kelvardgui", u"help"}, false, u"help"},
      {{u"/tmp/--help/kelvardgui"}, false, nullptr},  // the program path is no argument
  };
  for (const Case& c : cases) {
    GuiCommandLine cmd(c.args);
    const std::string line = PalUtf16ToUtf8(cmd.CommandLine());
    EXPECT_EQ(cmd.HelpAsked(), c.help) << line;
    EXPECT_EQ(cmd.HasUnknownArgument(), c.unknown != nullptr) << line;
    EXPECT_EQ(cmd.UnknownArgument(), std::u16string(c.unknown ? c.unknown : u"")) << line;
  }
  // The usage names every switch that does something, and the help request itself.
  const std::string usage = GuiCommandLine::Usage();
  for (const char* word :
       {"Usage: kelvardgui", "/hidden", "/silent", "/exit", "/noupdate", "--help"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  EXPECT_EQ(usage.back(), '\n');
}

TEST(AppStatesTest, TableHoldsOneEntryPerValueAndShowsOnlyOnChange) {
  std::vector<std::pair<std::string, uint32_t>> shown;
  CAppStates states([&](const multitype& v, const StateEntry& e) {
    shown.push_back({v.type().name() + "=" + v.text(), e.nMessage});
  });
  states.BuildStateTable();
  EXPECT_EQ(states.EntryCount(), 7u);
  EXPECT_TRUE(states.CheckStateTable());
  auto api = states.FindStateEntry(eZqAppState_Api::NotInitialized);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->nMessage, 62397u);
  EXPECT_EQ(api->flags, 0x9031u);
  // The same number in another enumeration is another value.
  EXPECT_FALSE(states.FindStateEntry(static_cast<eZqAppState_Svc>(2)).has_value());
  EXPECT_EQ(states.FindStateEntry(eZqAppState_Svc::NotRunning)->nStatus[1], 62399u);
  StateEntry replacement = *api;
  replacement.flags = 0x1000;
  EXPECT_TRUE(states.RegisterStateEntry(replacement));
  EXPECT_EQ(states.EntryCount(), 7u);
  EXPECT_EQ(states.FindStateEntry(eZqAppState_Api::NotInitialized)->flags, 0x1000u);

  states.SetApiState(0);  // no entry: current, message none
  states.SetApiState(1);
  states.SetApiState(1);  // already current: nothing
  states.SetState(eZqAppState_Svc::NotRunning);
  using Shown = std::pair<std::string, uint32_t>;
  EXPECT_THAT(shown, ElementsAre(Shown{"ZqStdAppStates::eZqAppState_Api=0", 0u},
                                 Shown{"ZqStdAppStates::eZqAppState_Api=1", 62397u},
                                 Shown{"ZqStdAppStates::eZqAppState_Svc=1", 0u}));
  auto current = states.Current(yorbkit::multitype_type::of<eZqAppState_Api>());
  ASSERT_TRUE(current.has_value());
  eZqAppState_Api value{};
  ASSERT_TRUE(current->get(&value));
  EXPECT_EQ(value, eZqAppState_Api::NotInitialized);
  EXPECT_FALSE(states.Current(yorbkit::multitype_type::of<eZqAppState_Rdp>()).has_value());
  EXPECT_TRUE(states.RemoveStateEntry(eZqAppState_Rdp::Version4));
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

// Writes one machine value under the product key; each call is a change.
void TouchMachineKey(DWORD value) {
  ASSERT_TRUE(CZqShellSettings().WriteDword(true, u"DisableAboutWebLinks", value));
}

// The watcher reports every change of the machine product key (values anywhere below it) on
// its own thread, and the destructor stops and joins it even while it waits.
TEST(GuiSettingsTest, MachineKeyChangesReachTheHookUntilDestroyed) {
  kvtest::ScopedRoot root;
  TouchMachineKey(0);
  struct Owner {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
  } owner;
  auto hook = [](void* p) {
    auto* o = static_cast<Owner*>(p);
    std::lock_guard<std::mutex> g(o->lock);
    ++o->count;
    o->changed.notify_all();
  };
  auto waitFor = [&](int count) {
    // The watcher arms its notification on its own time: a change made before that is not
    // seen, so the key is changed again until one is reported.
    DWORD v = 0;
    return kvtest::WaitUntil(
        [&] {
          TouchMachineKey(++v);
          std::unique_lock<std::mutex> g(owner.lock);
          return owner.changed.wait_for(g, std::chrono::milliseconds(200),
                                        [&] { return owner.count >= count; });
        },
        std::chrono::seconds(60));
  };
  {
    CZqShellSettings settings(&owner, hook, kProductKeyName);
    ASSERT_TRUE(settings.HasWatcher());
    ASSERT_TRUE(settings.ResumeWatcher());
    EXPECT_TRUE(waitFor(1));
    const int seen = owner.count;
    EXPECT_TRUE(waitFor(seen + 1));  // watching goes on after a change
  }
  // Without an owner and hook there is no watcher (the windows' settings objects).
  CProgramSettings program;
  EXPECT_FALSE(program.HasWatcher());
  // Without the machine key the watcher ends at once; destruction still joins it.
  CZqShellSettings missing(&owner, hook, u"Another Product");
  EXPECT_TRUE(missing.ResumeWatcher());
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

// One instance per login session: the folder is keyed by the runtime folder and the session.
TEST(InstanceFolderTest, KeyedBySessionUnderTheRuntimeFolder) {
  kvtest::ScopedRoot root;
  ScopedEnv xdg("XDG_RUNTIME_DIR", root.path() + "/xdg");
  {
    ScopedEnv session("XDG_SESSION_ID", "c7");
    EXPECT_EQ(CInstanceChannel::DefaultFolder(), root.path() + "/xdg/kelvardgui/c7");
  }
  {
    // A session id is a name, not a path.
    ScopedEnv session("XDG_SESSION_ID", "../../etc");
    EXPECT_EQ(CInstanceChannel::SessionKey(), "etc");
  }
  ScopedEnv noXdg("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(CInstanceChannel::UserFolder(),
            root.path() + "/run/user/" + std::to_string(geteuid()) + "/kelvardgui");
}

// Two sessions of a user each keep their instance; "/exit" reaches both.
TEST_F(InstanceTest, EachSessionHasItsInstanceAndExitReachesAll) {
  const std::string base = root_.path() + "/sessions";
  CShellApp a(GuiCommandLine({u"kelvardgui", u"/hidden"}), base + "/s1");
  CShellApp b(GuiCommandLine({u"kelvardgui", u"/hidden"}), base + "/s2");
  ASSERT_TRUE(a.InitInstance());
  ASSERT_TRUE(b.InitInstance());  // another session: not a second instance
  int closed = 0;
  QObject::connect(a.MainFrame(), &CMainFrame::Closed, [&] { ++closed; });
  QObject::connect(b.MainFrame(), &CMainFrame::Closed, [&] { ++closed; });
  CShellApp exiting(GuiCommandLine({u"kelvardgui", u"/exit"}), base + "/s3");
  EXPECT_FALSE(exiting.InitInstance());
  EXPECT_TRUE(exiting.StartError().empty());
  EXPECT_TRUE(PumpUntil([&] { return closed == 2; }));
  a.ExitInstance();
  b.ExitInstance();
}

// A runtime folder that is not the user's own private one stops the start with a reason.
TEST_F(InstanceTest, AFolderThatIsNotOursStopsTheStartWithItsReason) {
  const std::string file = root_.path() + "/not-a-folder";
  std::ofstream(file) << "x";
  CShellApp app(GuiCommandLine({u"kelvardgui"}), file);
  EXPECT_FALSE(app.InitInstance());
  EXPECT_NE(PalUtf16ToUtf8(app.StartError()).find(file), std::string::npos);
  app.ExitInstance();
}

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
  EXPECT_TRUE(silent.StartNote().empty());  // it woke nothing and has nothing to say
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(first.MainFrame()->isVisible());

  CShellApp second(GuiCommandLine({u"kelvardgui"}), Folder());
  EXPECT_FALSE(second.InitInstance());
  EXPECT_TRUE(PumpUntil([&] { return first.MainFrame()->isVisible(); }));
  EXPECT_EQ(PalUtf16ToUtf8(second.StartNote()),
            "another console is already running in this session; it was brought to the front.");
  EXPECT_TRUE(second.StartError().empty());

  bool closed = false;
  QObject::connect(first.MainFrame(), &CMainFrame::Closed, [&] { closed = true; });
  CShellApp exiting(GuiCommandLine({u"kelvardgui", u"/exit"}), Folder());
  EXPECT_FALSE(exiting.InitInstance());
  EXPECT_TRUE(PumpUntil([&] { return closed; }));
  first.ExitInstance();
}

// An instance that holds the session's lock but does not answer (still starting, or hung):
// the second start ends all the same and says that it reached nothing.
TEST_F(InstanceTest, ASecondStartSaysWhenTheFirstDoesNotAnswer) {
  CInstanceChannel holder(Folder());
  bool running = false;
  ASSERT_TRUE(holder.Acquire(&running));
  ASSERT_FALSE(running);
  CShellApp second(GuiCommandLine({u"kelvardgui"}), Folder());
  EXPECT_FALSE(second.InitInstance());
  EXPECT_EQ(second.MainFrame(), nullptr);
  EXPECT_EQ(PalUtf16ToUtf8(second.StartNote()),
            "another console is already running in this session, but it did not answer.");
  second.ExitInstance();
}

// The running console learns of a change of the machine's product key.
TEST_F(InstanceTest, AChangeOfTheMachineKeyReachesTheRunningConsole) {
  TouchMachineKey(0);  // the key exists at start: the watcher stays
  CShellApp app(GuiCommandLine({u"kelvardgui", u"/hidden"}), Folder());
  ASSERT_TRUE(app.InitInstance());
  DWORD v = 0;
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        TouchMachineKey(++v);
        return app.WaitMachineSettingsChanges(1, std::chrono::milliseconds(200));
      },
      std::chrono::seconds(60)));
  app.ExitInstance();
}

// "&About..." while the box is open brings the open box to the front instead of nothing.
TEST_F(InstanceTest, ASecondAboutRequestBringsTheOpenBoxToTheFront) {
  CDlgFactory dialogs;
  CShellApp app(GuiCommandLine({u"kelvardgui"}), Folder());
  ASSERT_TRUE(app.InitInstance());
  QWidget* frame = app.MainFrame();
  QWidget* box = nullptr;
  bool frameActive = false, boxInFront = false;
  int boxes = 0;
  QTimer::singleShot(0, [&] {
    PumpUntil([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (dynamic_cast<CAboutDlgEx*>(w) && w->isVisible()) box = w;
      return box && QApplication::activeWindow() == box;
    });
    if (!box) return;
    frame->activateWindow();
    frameActive = PumpUntil([&] { return QApplication::activeWindow() == frame; });
    app.OnAppCommand(ID_APP_ABOUT);  // returns at once: the box is open
    boxInFront = PumpUntil([&] { return QApplication::activeWindow() == box; });
    for (QWidget* w : QApplication::topLevelWidgets())
      boxes += dynamic_cast<CAboutDlgEx*>(w) && w->isVisible() ? 1 : 0;
    dlgtest::Screenshot(box, "about_box_brought_to_front");
    static_cast<QDialog*>(box)->done(1);
  });
  app.OnAppCommand(ID_APP_ABOUT);
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(frameActive);
  EXPECT_TRUE(boxInFront);
  EXPECT_EQ(boxes, 1);
  app.ExitInstance();
}

#ifdef KELVARDGUI_EXE
// Help > Contents and "?" open the help shipped beside the program with the desktop's browser;
// the help describes the console's windows and commands.
TEST_F(InstanceTest, HelpOpensTheHtmlBesideTheProgram) {
  const std::string exe = KELVARDGUI_EXE;
  const std::u16string folder = PalUtf8ToUtf16(exe.substr(0, exe.rfind('/') + 1));
  std::vector<QUrl> opened;
  CShellApp::SetUrlOpener([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  CShellApp app(GuiCommandLine({folder + u"kelvardgui", u"/hidden"}), Folder());
  ASSERT_TRUE(app.InitInstance());
  EXPECT_TRUE(app.OnAppCommand(ID_HELP_CONTENTS));
  EXPECT_TRUE(app.OnAppCommand(ID_HELP));
  CShellApp::SetUrlOpener({});
  ASSERT_EQ(opened.size(), 2u);
  const QString path = opened[0].toLocalFile();
  EXPECT_TRUE(path.endsWith("/kelvardguihelp.html")) << path.toStdString();
  EXPECT_TRUE(boxes_.empty());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  for (const char* part : {"Program menu", "USB Device menu", "Sharing Rule Manager", "Rule editor",
                           "Preferences", "Add Remote USB Client", "/exit"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << part;
  app.ExitInstance();
}

// Started by bare name through PATH, the console has no folder on its command line: its help
// is the one beside the running program, never a file of that name in the current folder.
TEST_F(InstanceTest, HelpOfAConsoleStartedByNameIsNotTakenFromTheCurrentFolder) {
  const std::string decoyFolder = root_.path() + "/cwd";
  std::filesystem::create_directories(decoyFolder);
  {
    QFile decoy(QString::fromStdString(decoyFolder + "/kelvardguihelp.html"));
    ASSERT_TRUE(decoy.open(QIODevice::WriteOnly));
    decoy.write("<html>not ours</html>");
  }
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(decoyFolder);
  std::vector<QUrl> opened;
  CShellApp::SetUrlOpener([&](const QUrl& url) {
    opened.push_back(url);
    return true;
  });
  CShellApp app(GuiCommandLine({u"kelvardgui", u"/hidden"}), Folder());
  const bool started = app.InitInstance();
  if (started) app.OnAppCommand(ID_HELP_CONTENTS);
  CShellApp::SetUrlOpener({});
  std::filesystem::current_path(before);
  ASSERT_TRUE(started);
  for (const QUrl& url : opened) {
    // A relative path is opened against the current folder, the decoy's.
    const std::filesystem::path path =
        std::filesystem::path(decoyFolder) / url.toLocalFile().toStdString();
    EXPECT_NE(path.parent_path(), std::filesystem::path(decoyFolder)) << path;
  }
  app.ExitInstance();
}

// Real console processes under the test's root: one hidden instance, a second start that
// ends at once, "/exit" that ends the first, and "/noupdate" that writes the machine value.
TEST_F(InstanceTest, ConsoleProcessesKeepOneInstanceAndEndOnExit) {
  const std::string socket = root_.path() + "/xdg/kelvardgui/t1/instance.sock";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("KELVARD_ROOT", QString::fromStdString(root_.path()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root_.path() + "/xdg"));
  env.insert("XDG_SESSION_ID", "t1");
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

  // A runtime folder that cannot be the console's: it says why and ends with a failure.
  std::filesystem::create_directories(root_.path() + "/xdg/kelvardgui");
  std::ofstream(root_.path() + "/xdg/kelvardgui/t2") << "x";
  env.insert("XDG_SESSION_ID", "t2");
  QProcess failing;
  failing.setProcessEnvironment(env);
  failing.setProcessChannelMode(QProcess::SeparateChannels);
  failing.start(QStringLiteral(KELVARDGUI_EXE), {"/hidden"});
  ASSERT_TRUE(failing.waitForFinished(60000));
  EXPECT_EQ(failing.exitCode(), 1);
  EXPECT_TRUE(failing.readAllStandardError().contains("cannot start"));
}

// SIGTERM and SIGINT end the console as its Exit command does: exit code 0 and no instance
// socket left behind, so the next start is the first instance again.
TEST_F(InstanceTest, ConsoleEndsOnTermAndInterruptAsOnExit) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string session = "sig" + std::to_string(sig);
    const std::string socket = root_.path() + "/xdg/kelvardgui/" + session + "/instance.sock";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KELVARD_ROOT", QString::fromStdString(root_.path()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root_.path() + "/xdg"));
    env.insert("XDG_SESSION_ID", QString::fromStdString(session));
    QProcess console;
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::ForwardedChannels);
    console.start(QStringLiteral(KELVARDGUI_EXE), {"/hidden"});
    ASSERT_TRUE(console.waitForStarted(20000));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return std::filesystem::exists(socket); },
                                  std::chrono::seconds(60)));
    ASSERT_EQ(::kill(static_cast<pid_t>(console.processId()), sig), 0);
    ASSERT_TRUE(console.waitForFinished(60000));
    EXPECT_EQ(console.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(console.exitCode(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

// What a console process wrote and how it ended.
struct ConsoleRun {
  int status = -1;  // the exit code; -1 when it did not end in time (it is killed)
  std::string out, err;
};

// The console with these arguments and environment; standard output to stdoutFile when given.
ConsoleRun RunConsole(const QStringList& args, const QProcessEnvironment& env,
                      const QString& stdoutFile = {}) {
  QProcess p;
  p.setProcessEnvironment(env);
  if (!stdoutFile.isEmpty()) p.setStandardOutputFile(stdoutFile);
  p.start(QStringLiteral(KELVARDGUI_EXE), args);
  ConsoleRun run;
  if (!p.waitForStarted(20000)) return run;
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished(20000);
    return run;
  }
  if (p.exitStatus() == QProcess::NormalExit) run.status = p.exitCode();
  run.out = p.readAllStandardOutput().toStdString();
  run.err = p.readAllStandardError().toStdString();
  return run;
}

// The same with standard error on a terminal (a pseudo-terminal of the test) and standard
// output on /dev/null.
ConsoleRun RunConsoleOnTerminal(const QStringList& args, const QProcessEnvironment& env) {
  ConsoleRun run;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  std::vector<std::string> argText{KELVARDGUI_EXE}, envText;
  for (const QString& a : args) argText.push_back(a.toStdString());
  for (const QString& e : env.toStringList()) envText.push_back(e.toStdString());
  std::vector<char*> argv, envp;
  for (std::string& a : argText) argv.push_back(a.data());
  for (std::string& e : envText) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, slave);
  posix_spawn_file_actions_addclose(&actions, master);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, KELVARDGUI_EXE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(slave);
  if (spawned != 0) {
    close(master);
    return run;
  }
  // The terminal's output until the console has ended and its end of the terminal is closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool ended = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        run.err.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (ended) break;  // read() fails with EIO once nothing holds the terminal open
    }
    if (!ended && waitpid(pid, &status, WNOHANG) == pid)
      ended = true;
    else if (ended)
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      if (!ended) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      close(master);
      return run;
    }
  }
  close(master);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// "--help" prints the usage and ends, even where there is no display; an unknown option is
// refused with the usage on standard error; neither starts a console.
TEST_F(InstanceTest, HelpAndUnknownOptionsEndWithoutAConsole) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVARD_ROOT", QString::fromStdString(root_.path()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root_.path() + "/xdg"));
  env.insert("XDG_SESSION_ID", "help");
  QProcessEnvironment noDisplay = env;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) noDisplay.remove(name);
  QProcessEnvironment offscreen = env;
  offscreen.insert("QT_QPA_PLATFORM", "offscreen");
  const std::string usage = GuiCommandLine::Usage();
  struct Case {
    QStringList args;
    const QProcessEnvironment* env;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, &noDisplay, 0, usage, ""},
      {{"-h"}, &noDisplay, 0, usage, ""},
      {{"/hidden", "/?"}, &noDisplay, 0, usage, ""},
      {{"--bogus"}, &offscreen, 2, "", "kelvardgui: unknown option '--bogus'\n" + usage},
      {{"/hidden", "/HIDDEN"}, &offscreen, 2, "", "kelvardgui: unknown option '/HIDDEN'\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const ConsoleRun run = RunConsole(c.args, *c.env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // The toolkit may warn before the refusal (it starts first); the refusal ends the output.
    EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
    }
  }
  // A usage that cannot be written is an error.
  const ConsoleRun full = RunConsole({"--help"}, noDisplay, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "kelvardgui: cannot write the usage: No space left on device\n");
  EXPECT_FALSE(std::filesystem::exists(root_.path() + "/xdg/kelvardgui/help"));
}

// A second start from a terminal says there that it brought the running console to the front;
// without a terminal it stays silent, as a start from the desktop's menu should.
TEST_F(InstanceTest, ASecondStartFromATerminalSaysItWokeTheFirst) {
  const std::string socket = root_.path() + "/xdg/kelvardgui/t3/instance.sock";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("KELVARD_ROOT", QString::fromStdString(root_.path()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root_.path() + "/xdg"));
  env.insert("XDG_SESSION_ID", "t3");
  QProcess first;
  first.setProcessEnvironment(env);
  first.setProcessChannelMode(QProcess::ForwardedChannels);
  first.start(QStringLiteral(KELVARDGUI_EXE), {"/hidden"});
  ASSERT_TRUE(first.waitForStarted(20000));
  ASSERT_TRUE(
      kvtest::WaitUntil([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(60)));
  const ConsoleRun onTerminal = RunConsoleOnTerminal({}, env);
  EXPECT_EQ(onTerminal.status, 0);
  EXPECT_NE(onTerminal.err.find("kelvardgui: another console is already running in this session; "
                                "it was brought to the front."),
            std::string::npos)
      << onTerminal.err;
  const ConsoleRun piped = RunConsole({}, env);
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err.find("another console"), std::string::npos) << piped.err;
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_EQ(RunConsole({"/exit"}, env).status, 0);
  ASSERT_TRUE(first.waitForFinished(60000));
  EXPECT_EQ(first.exitCode(), 0);
}
#endif

}  // namespace
