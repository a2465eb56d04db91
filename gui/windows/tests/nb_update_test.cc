// The update check in the console: the registry adapter over the console's settings, the
// new-version dialog (texts, policy, the check box, Download), and the controller's outcomes
// for an automatic and a requested check, presented on the user-interface thread.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>

#include "gui/app/upd_launch.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/message_box.h"
#include "gui/windows/nb_update_ui.h"
#include "gui/windows/tests/dlg_test_util.h"
#include "pal/testing/testing.h"

namespace {

// Stands in for the network: each fetch gives the same document and outcome, whatever address is
// asked for. Fetch only reads the members, so it needs no lock whichever thread the controller
// calls it on.
class DocFetcher : public IVersionDocumentFetcher {
 public:
  explicit DocFetcher(std::string doc, bool ok = true) : m_doc(std::move(doc)), m_ok(ok) {}
  bool Fetch(const std::string&, std::string* body, const std::function<bool()>&) override {
    *body = m_doc;
    // The body is filled in even when the result is a failure, so the failed-download case passes
    // an empty document.
    return m_ok;
  }

 private:
  std::string m_doc;
  bool m_ok;
};

NewVersionConfig Config() {
  NewVersionConfig c;
  c.nMainIcon = 128;
  c.strCaption = u"Quillory (Server)";
  c.strVersion = u"6.3.2.0";
  c.strUpdatePageUrl = u"https://example.invalid/update?rf=brolvaneserver&ver=6.3.2";
  c.strUpdaterArgs = u"1 brolvane example.invalid srvx64 \"Quillory (Server)\" srv";
  c.strDocUrlTemplate = u"https://example.invalid/brolvane.xml?random-value=%u6.3.2";
  return c;
}

// Two entries above the running version, newest first. The date is day first, so 3/2/2027 must
// come out as 3 February 2027; the second entry has no date.
const char kNewer[] =
    "<product><update><origin>6.9.0.0</origin><version>6.4.0.0</version><date>3/2/2027</date>"
    "<whatsnew>Faster sharing.\nFewer bugs.</whatsnew><version>6.3.9.0</version>"
    "<whatsnew>Smaller fixes.</whatsnew></update></product>";

// Records message box requests and answers OK while it lives, so no real modal box can block a
// test. The hook holds this object's address, which is why the destructor must remove it.
struct Boxes {
  Boxes() {
    SetGuiMessageBoxHook([this](const GuiMessageBoxRequest& r) {
      seen.push_back(r);
      return QMessageBox::Ok;
    });
  }
  ~Boxes() { SetGuiMessageBoxHook(nullptr); }
  std::vector<GuiMessageBoxRequest> seen;
};

TEST(NbUpdate, SettingsAdapterUsesTheConsoleKeys) {
  kvtest::ScopedRoot root;
  CZqShellSettings shell;
  CShellUpdateSettings settings(shell);
  uint64_t last = 0;
  // With nothing stored the read reports failure, which callers can tell apart from a stored time.
  EXPECT_FALSE(settings.ReadLastCheck(&last));
  // All eight bytes differ, so a wrong byte order or a cut-off value would show in the raw read
  // below.
  settings.WriteLastCheck(0x0102030405060708ull);
  ASSERT_TRUE(settings.ReadLastCheck(&last));
  EXPECT_EQ(last, 0x0102030405060708ull);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(shell.ReadBinary(false, u"LastCheckNewVer", &raw, 8));
  EXPECT_EQ(raw, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));  // little-endian

  // Both start at 7, so the 1s expected later can only have come from the call.
  DWORD value = 7, policyFree = 7;
  EXPECT_FALSE(settings.GetCheckForNewVersion(&value, &policyFree));
  ASSERT_TRUE(shell.WriteDword(false, u"CheckForNewVersion", 1));
  ASSERT_TRUE(settings.GetCheckForNewVersion(&value, &policyFree));
  EXPECT_EQ(value, 1u);
  // With no policy set the user is free to change the setting; the dialog test further down passes
  // 0 and gets a disabled check box.
  EXPECT_EQ(policyFree, 1u);
  // Turning the check off stores 0, so the next read still succeeds, unlike the missing value
  // above.
  settings.DisableCheckForNewVersion();
  ASSERT_TRUE(settings.GetCheckForNewVersion(&value, &policyFree));
  EXPECT_EQ(value, 0u);
}

TEST(NbUpdate, AutomaticCheckShowsTheNewVersionDialog) {
  dlgtest::App();
  kvtest::ScopedRoot root;
  CZqShellSettings shell;
  ASSERT_TRUE(shell.WriteDword(false, u"CheckForNewVersion", 1));
  // The controller gets only a pointer to the settings, so they are declared before it and outlive
  // it.
  CShellUpdateSettings settings(shell);
  std::vector<std::u16string> opened;
  SetUrlOpener([&](const std::u16string& u) {
    opened.push_back(u);
    return true;
  });
  Boxes boxes;
  int dialogs = 0;
  // The hook plays the user: it examines the dialog, then works its controls.
  SetNewVersionDialogHook([&](CNewVersionDlg& d) {
    ++dialogs;
    EXPECT_EQ(d.Heading()->text(), "The newer version of Quillory (Server) is available.");
    EXPECT_TRUE(d.CheckBox()->isEnabled());
    EXPECT_TRUE(d.WhatsNew()->toPlainText().startsWith(
        "Version 6.4.0.0. 3 February 2027\nFaster sharing.\nFewer bugs.\n\n\nVersion 6.3.9.0. "));
    dlgtest::Screenshot(&d, "nb_new_version_dialog");
    // Tick the box before pressing Download, because Download ends the dialog and the choice must
    // be in place by then.
    d.CheckBox()->setChecked(true);
    // The newer origin dropped the package: Download opens the update page.
    d.DownloadButton()->click();
  });
  CUpdateCheckController controller(Config(), &settings, nullptr,
                                    std::make_shared<DocFetcher>(kNewer));
  ASSERT_TRUE(controller.StartUpdateCheck(nullptr));
  ASSERT_TRUE(controller.HasCheck());
  bool presented = false;
  // Connecting after the start is early enough: the outcome is presented from the event loop,
  // which first runs in the wait below.
  QObject::connect(&controller, &CUpdateCheckController::OutcomePresented, [&] { presented = true; });
  // The wait has to pump events itself, otherwise the outcome would never reach this thread.
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    QApplication::processEvents();
    return presented;
  }, std::chrono::seconds(60)));
  // Both hooks refer to locals of this test, so they are removed once the outcome is in.
  SetNewVersionDialogHook(nullptr);
  SetUrlOpener(nullptr);
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(boxes.seen.empty());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], Config().strUpdatePageUrl);
  // The ticked box turned the automatic check off; the check time was recorded.
  DWORD value = 1, policyFree = 0;
  ASSERT_TRUE(settings.GetCheckForNewVersion(&value, &policyFree));
  EXPECT_EQ(value, 0u);
  uint64_t last = 0;
  EXPECT_TRUE(settings.ReadLastCheck(&last));

  // A second automatic check within 15 days does not run.
  controller.StopUpdateCheck();
  // The ticked box left the setting at 0. It is switched on again so that only the recorded time
  // can hold the second check back.
  ASSERT_TRUE(shell.WriteDword(false, u"CheckForNewVersion", 1));
  // The start still succeeds and leaves a check object behind; IsChecking is what tells that
  // nothing is running.
  ASSERT_TRUE(controller.StartUpdateCheck(nullptr));
  EXPECT_TRUE(controller.HasCheck());
  EXPECT_FALSE(controller.IsChecking());
}

TEST(NbUpdate, RequestedCheckReportsItsOutcome) {
  dlgtest::App();
  // The second document downloads well but lacks the product element, and is reported just like a
  // failed download.
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    QString text;
    QMessageBox::Icon icon;
  } cases[] = {
      {"up to date", "<product><version>6.3.2.0</version></product>", true,
       "Your version is up-to-date.\nCheck for new version later.", QMessageBox::Information},
      {"no product element", "<list><version>6.3.2.0</version></list>", true,
       "Cannot connect to web site.", QMessageBox::Critical},
      {"download failed", "", false, "Cannot connect to web site.", QMessageBox::Critical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root and recorder for each case keep stored times and boxes from carrying over to
    // the next.
    kvtest::ScopedRoot root;
    CZqShellSettings shell;  // "CheckForNewVersion" missing: a requested check still runs
    CShellUpdateSettings settings(shell);
    Boxes boxes;
    CUpdateCheckController controller(Config(), &settings, nullptr,
                                      std::make_shared<DocFetcher>(c.doc, c.ok));
    // Returns once the outcome has ended the check dialog's modal run.
    controller.CheckForNewVersionNow();
    EXPECT_FALSE(controller.HasCheck());
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, c.text);
    EXPECT_EQ(boxes.seen[0].caption, "Quillory (Server)");
    EXPECT_EQ(boxes.seen[0].icon, c.icon);
  }
}

TEST(NbUpdate, PolicyDisablesTheCheckBoxAndMismatchWarns) {
  dlgtest::App();
  kvtest::ScopedRoot root;
  Boxes boxes;
  VersionInfoResult info;
  info.strLatestVersion = u"6.4.0.0";
  info.strWhatsNew = u"Version 6.4.0.0. x";
  // Unlike the automatic check's document, this result names a package, so Download turns to the
  // updater instead of the update page.
  info.strPackageRef = u"pkg";
  info.strCompatible = u"6.4.0.0";
  CNewVersionDlg dialog(Config(), info, /*policyFree=*/0);
  EXPECT_FALSE(dialog.CheckBox()->isEnabled());
  // The product's icon beside the heading.
  auto* icon = dialog.findChild<QLabel*>("mainIcon");
  ASSERT_NE(icon, nullptr);
  // Image comparison also compares the pixel format, hence the conversion first. 128 is the icon
  // number set in Config.
  EXPECT_EQ(icon->pixmap().toImage().convertToFormat(QImage::Format_ARGB32), LoadIconScaled(32, 32, 128, true));
  // The updater is not installed in this root: the warning shows, nothing starts.
  dialog.DownloadButton()->click();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].caption, "Possible version mismatch");
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
  // The dialog closes as accepted even though no updater was started.
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // The missing arguments file shows that the launch was not even prepared.
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/zqupdate2.args"));
}

TEST(NbUpdate, CheckDialogScreenshot) {
  dlgtest::App();
  CCheckForUpdatesDlg dialog(u"Quillory (Server)");
  EXPECT_EQ(dialog.windowTitle(), "Quillory (Server)");
  dlgtest::Screenshot(&dialog, "nb_check_for_updates_dialog");
}

}  // namespace
