// The console's pieces working together: device icons from the metadata source in the
// list, the About box opened through the dialog factory and its "Check for New Version",
// the "Check for New Version" command through the update controller (always against a fake
// fetcher, never the network), the automatic check at start, and "Browse..." of the remote
// client dialog filling the host from the network browse dialog.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <mutex>
#include <thread>

#include "gui/app/tests/netnb_fake_source.h"
#include "gui/windows/about_box.h"
#include "gui/windows/dlg_sheets.h"
#include "gui/windows/dlg_small.h"
#include "gui/windows/gui_app.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_device_images.h"
#include "gui/windows/img_visual_manager.h"
#include "gui/windows/nb_browse_dialog.h"
#include "gui/windows/nb_update_ui.h"
#include "gui/windows/tests/frame_fixture.h"
#include "gui/windows/tests/img_test_support.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

namespace {

// Answers every fetch with one document (or a failure) and keeps the addresses asked for.
class CountingFetcher : public IVersionDocumentFetcher {
 public:
  CountingFetcher(std::string doc, bool ok) : m_doc(std::move(doc)), m_ok(ok) {}
  bool Fetch(const std::string& url, std::string* body, const std::function<bool()>&) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_urls.push_back(url);
    *body = m_doc;
    return m_ok;
  }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_urls;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_urls;
  std::string m_doc;
  bool m_ok;
};

// Runs `act` on the first modal dialog of type T that comes up while the caller's modal loop
// runs (polled from the user-interface loop, so nested exec() calls are served).
template <typename T>
class OnModal {
 public:
  explicit OnModal(std::function<void(T*)> act) : m_act(std::move(act)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      if (m_done) return;
      if (T* d = dynamic_cast<T*>(QApplication::activeModalWidget())) {
        m_done = true;
        m_act(d);
      }
    });
    m_timer.start(10);
  }
  bool Done() const { return m_done; }

 private:
  std::function<void(T*)> m_act;
  QTimer m_timer;
  bool m_done = false;
};

}  // namespace

// ---- Device icons in the list ------------------------------------------------------------

class WiredFrameTest : public FrameTest {
 protected:
  void SetUp() override {
    imgtest::App();
    source_ = std::make_shared<imgtest::FakeSource>();
    // The scripted devices' identifiers (Dev: 1234:5678 rev 0100).
    source_->SetInstances({imgtest::Instance(u"USB\\VID_1234&PID_5678&REV_0100", u"/icons/dev.ico")});
    source_->SetIcon(u"/icons/dev.ico", QColor(Qt::red));
    GetBigImages().SetMetadataSource(source_);
    FrameTest::SetUp();
  }

  // The device row of a list id, -1 when absent.
  int Row(int64_t listId) const { return view_->FindItem(0, listId); }
  int RowImage(int row) const { return view_->RowImage(row); }
  QImage RowPicture(int row, int size) const {
    return CListViewDevices::ImageIcon(view_->RowImage(row), view_->RowOverlay(row), size)
        .pixmap(size, size)
        .toImage();
  }

  std::shared_ptr<imgtest::FakeSource> source_;
};

TEST_F(WiredFrameTest, ListShowsDeviceIconsFromTheMetadataSource) {
  StartModel();
  EmitDevice(Dev(1, 7, "Flash Drive"));
  ApiDeviceRecord other = Dev(2, 7, "Unknown Gadget", 0x0301);
  other.wVid = 0x1111;
  EmitDevice(other);
  EmitDevice(ListEnd());
  Flush();

  const DeviceKey key{0x1234, 0x5678, 0x0100};
  int known = -1, unknown = -1;
  ASSERT_TRUE(PumpUntil([&] {
    known = Row(1);
    unknown = Row(2);
    return known >= 0 && unknown >= 0 && GetBigImages().FindDeviceImage(&key, false) >= 0 &&
           RowImage(known) == GetBigImages().FindDeviceImage(&key, false);
  }));
  // The device the source knows shows its own icon; the other keeps its category image.
  EXPECT_EQ(RowImage(unknown), GetBigImages().GetDefaultImage(3, false));
  const int size = GetBigImages().ImageSize();
  EXPECT_EQ(view_->IconSize(), QSize(size, size));
  const QImage shown = RowPicture(known, size);
  ASSERT_EQ(shown.width(), size);
  EXPECT_EQ(shown.pixelColor(size * 3 / 4, size / 4), QColor(Qt::red));
  const QImage category = RowPicture(unknown, size);
  EXPECT_NE(category.pixelColor(size * 3 / 4, size / 4), QColor(Qt::red));
}

TEST_F(WiredFrameTest, MainWindowWithDevicesScreenshot) {
  ScriptWorld();
  frame_->show();
  const DeviceKey key{0x1234, 0x5678, 0x0100};
  ASSERT_TRUE(PumpUntil([&] {
    const int row = Row(1);
    return row >= 0 && RowImage(row) == GetBigImages().FindDeviceImage(&key, false);
  }));
  QApplication::processEvents();
  const QString path = QString::fromStdString(kvtest::ArtifactsDir()) + "/main_window_devices.png";
  EXPECT_TRUE(frame_->grab().save(path));
}

// The style is the visual manager over Fusion, and a platform theme change installs it anew.
TEST_F(WiredFrameTest, ThemeChangeInstallsTheVisualManager) {
  InstallVisualManager();
  QStyle* first = QApplication::style();
  ASSERT_NE(dynamic_cast<__CZqVisualManagerWindows*>(first), nullptr);
  QPointer<QStyle> old(first);
  QEvent theme(QEvent::ThemeChange);
  QApplication::sendEvent(frame_.get(), &theme);
  EXPECT_NE(dynamic_cast<__CZqVisualManagerWindows*>(QApplication::style()), nullptr);
  EXPECT_TRUE(old.isNull());  // the application replaced (and deleted) the previous one
  EXPECT_EQ(frame_->style(), QApplication::style());
}

// ---- The application's commands ----------------------------------------------------------

class WiredAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    SetGuiMessageBoxHook([this](const GuiMessageBoxRequest& r) {
      boxes_.push_back(r.text.toStdString());
      return QMessageBox::Ok;
    });
  }
  void TearDown() override { SetGuiMessageBoxHook({}); }
  std::string Folder() const { return root_.path() + "/inst"; }
  bool Saw(const std::string& text) const {
    return std::find(boxes_.begin(), boxes_.end(), text) != boxes_.end();
  }
  static void SetCheckForNewVersion(DWORD v) {
    CZqShellSettings s(kProductKeyName);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, s.ProductKeyPath().c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"CheckForNewVersion", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    RegCloseKey(key);
  }

  kvtest::ScopedRoot root_;
  CDlgFactory dialogs_;
  std::vector<std::string> boxes_;
};

TEST_F(WiredAppTest, AboutCommandOpensTheAboutBoxWhoseButtonChecksForANewVersion) {
  auto fetcher = std::make_shared<CountingFetcher>("<product></product>", true);
  CShellApp app(GuiCommandLine({u"kelvardgui"}), Folder());
  app.SetVersionDocumentFetcher(fetcher);
  ASSERT_TRUE(app.InitInstance());
  QString version;
  OnModal<CAboutDlgEx> about([&](CAboutDlgEx* d) {
    version = static_cast<QLabel*>(d->Control(CAboutDlgEx::IDC_VERSION))->text();
    static_cast<QAbstractButton*>(d->Control(CAboutDlgEx::IDC_CHECK_NEW_VERSION))->click();
  });
  app.MainFrame()->Action(ID_APP_ABOUT)->trigger();  // returns once the check is over
  EXPECT_TRUE(about.Done());
  EXPECT_TRUE(version.contains("6.3.2.0")) << version.toStdString();
  ASSERT_EQ(fetcher->Urls().size(), 1u);
  EXPECT_TRUE(Saw("Your version is up-to-date.\nCheck for new version later."));
  EXPECT_FALSE(app.UpdateCheck()->HasCheck());
  app.ExitInstance();
}

TEST_F(WiredAppTest, CheckCommandGoesThroughTheControllerToTheFetcher) {
  auto fetcher = std::make_shared<CountingFetcher>("", false);
  CShellApp app(GuiCommandLine({u"kelvardgui"}), Folder());
  app.SetVersionDocumentFetcher(fetcher);
  ASSERT_TRUE(app.InitInstance());
  EXPECT_FALSE(app.MainFrame()->windowIcon().isNull());
  app.MainFrame()->UpdateCommandUI();
  QAction* check = app.MainFrame()->Action(ID_CHECK_NEW_VERSION);
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->isEnabled());
  check->trigger();  // the check dialog runs modally until the outcome is shown
  const auto urls = fetcher->Urls();
  ASSERT_EQ(urls.size(), 1u);
  // The product's document with a fresh number before the short version.
  const std::string prefix =
      "https://" + PalUtf16ToUtf8(kProductWebHost) + "/brolvane.xml?random-value=";
  EXPECT_EQ(urls[0].rfind(prefix, 0), 0u) << urls[0];
  EXPECT_EQ(urls[0].substr(urls[0].size() - 5), "6.3.2") << urls[0];
  EXPECT_TRUE(Saw("Cannot connect to web site."));
  EXPECT_FALSE(app.UpdateCheck()->HasCheck());
  app.ExitInstance();
}

// The automatic check at start obeys "CheckForNewVersion" (a missing value is off) and does
// not run for a hidden or silent start; its outcome shows nothing when there is no news.
struct AutoCheckCase {
  const char* name;
  int setting;  // -1: no value
  std::vector<std::u16string> args;
  bool checks;
};
void PrintTo(const AutoCheckCase& c, std::ostream* os) { *os << c.name; }

class WiredAutoCheckTest : public WiredAppTest, public ::testing::WithParamInterface<AutoCheckCase> {};

TEST_P(WiredAutoCheckTest, FollowsTheSettingAndTheCommandLine) {
  const AutoCheckCase& c = GetParam();
  if (c.setting >= 0) SetCheckForNewVersion(static_cast<DWORD>(c.setting));
  auto fetcher = std::make_shared<CountingFetcher>("<product></product>", true);
  CShellApp app{GuiCommandLine(c.args), Folder()};
  app.SetVersionDocumentFetcher(fetcher);
  ASSERT_TRUE(app.InitInstance());
  if (c.checks) {
    EXPECT_TRUE(PumpUntil([&] { return fetcher->Urls().size() == 1; }));
    // A successful check is remembered, so a start within 15 days does not check again.
    EXPECT_TRUE(PumpUntil([&] {
      CZqShellSettings shell(kProductKeyName);
      uint64_t last = 0;
      return CShellUpdateSettings(shell).ReadLastCheck(&last) && last != 0;
    }));
  } else {
    EXPECT_FALSE(app.UpdateCheck()->IsChecking());
    EXPECT_TRUE(fetcher->Urls().empty());
  }
  app.ExitInstance();
  EXPECT_FALSE(Saw("Your version is up-to-date.\nCheck for new version later."));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WiredAutoCheckTest,
    ::testing::Values(AutoCheckCase{"NoValue", -1, {u"kelvardgui"}, false},
                      AutoCheckCase{"Off", 0, {u"kelvardgui"}, false},
                      AutoCheckCase{"On", 1, {u"kelvardgui"}, true},
                      AutoCheckCase{"OnHidden", 1, {u"kelvardgui", u"/hidden"}, false}),
    [](const ::testing::TestParamInfo<AutoCheckCase>& i) { return std::string(i.param.name); });

// ---- Browse in the remote client dialog ----------------------------------------------------

TEST(WiredDialogsTest, BrowseFillsTheHostFromTheChosenComputer) {
  TestApp();
  kvtest::ScopedRoot root;
  auto source = std::make_shared<netnbtest::FakeSource>();
  netnbtest::FillNeighbourhood(*source);
  SetAddRemoteClientBrowseSource(source);
  CNetworkBrowseDlg::ClearBusy();
  AddRemoteClientData data;
  auto dialog = MakeAddRemoteClientDialog(nullptr, data);
  dialog->show();
  auto* host = dialog->findChild<QLineEdit*>("host");
  auto* browse = dialog->findChild<QPushButton*>("browse");
  QPushButton* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
  ASSERT_TRUE(host && browse && ok);
  host->clear();
  EXPECT_FALSE(ok->isEnabled());

  int netType = 0;
  OnModal<CNetworkBrowseDlg> chooser([&](CNetworkBrowseDlg* d) {
    netType = d->m_nNetType;
    const auto alpha = [d] {
      const auto items = d->Tree()->findItems("\\\\ALPHA", Qt::MatchExactly | Qt::MatchRecursive);
      return items.isEmpty() ? nullptr : items.front();
    };
    if (!PumpUntil([&] { return alpha() != nullptr; })) return d->reject();
    d->Tree()->setCurrentItem(alpha());
    d->accept();
  });
  browse->click();
  EXPECT_TRUE(chooser.Done());
  EXPECT_EQ(netType, kWnncNetLanman);
  EXPECT_EQ(host->text(), "ALPHA");
  EXPECT_TRUE(ok->isEnabled());

  // Cancel leaves the host as it was.
  OnModal<CNetworkBrowseDlg> cancel([](CNetworkBrowseDlg* d) { d->reject(); });
  browse->click();
  EXPECT_TRUE(cancel.Done());
  EXPECT_EQ(host->text(), "ALPHA");
  SetAddRemoteClientBrowseSource(nullptr);
}

// ---- The incompatibility dialog ---------------------------------------------------------

// Event 15 comes on the API library's thread: the dialog opens on the window's thread and the
// library's thread goes on at once (it delivers the list's changes meanwhile).
TEST(WiredDialogsTest, TroubleDialogDoesNotHoldTheLibrarysThread) {
  TestApp();
  CDlgFactory dialogs;
  std::atomic<bool> returned{false};
  std::thread library([&] {
    dialogs.RunTroubleDialog(nullptr, u"Failed to share or unshare the device.");
    returned = true;
  });
  // Not pumping the window's loop: a caller that waited for the dialog could not return.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return returned.load(); }, std::chrono::seconds(20)));
  library.join();
  OnModal<CDisplayTroubleDlg> close([](CDisplayTroubleDlg* d) { d->reject(); });
  EXPECT_TRUE(PumpUntil([&] { return close.Done(); }));
}
