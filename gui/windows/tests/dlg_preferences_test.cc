/*
 * Drives the preferences sheet through its widgets and checks the path of a setting: PagesFromRead
 * turns the service's answers into page values, an accepted sheet puts the user's edits into those
 * pages, and the writing step compares them with what was read and sends the differences. Calls to
 * the service go through the global table g_ZqVenApi, which tests replace with fakes and put back
 * afterwards. Notices land in a recorder and questions in a hook, so no box blocks a run. The last
 * tests follow View Log, from decoding the log to the private copy handed to a viewer.
 */
#include "gui/windows/dlg_preferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <gtest/gtest.h>

#include <QLabel>
#include <QRadioButton>

#include <QTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/yorbkit/exception.h"
#include "pal/errors.h"
#include "gui/app/api_binding.h"
#include "gui/app/shell_model_util.h"
#include "gui/windows/log_view_copy.h"
#include "gui/windows/message_box.h"
#include "gui/windows/tests/dlg_test_util.h"

namespace {

using namespace dlg;

// Holds a sheet built from a full set of answers. Members are destroyed in reverse order, so the
// sheet goes before the read, pages and hooks it was made from.
class DlgPreferencesSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlgtest::App();
    // With these flags set the groups count as answered and are enabled;
    // UnreadGroupsAreDisabledWithANote clears some and builds the sheet again.
    read.bCertRead = read.bPortRead = read.bUPnPRead = read.bAliasRead = read.bOptionsRead =
        read.bPasswordRead = read.bLogLevelRead = true;
    read.Options = {0, 30, 60, 0, 1};
    // As the service answers: whether a password is used, never the password itself.
    read.Password.UsePassword = 1;
    read.Cert.UseSrvCertificates = 1;
    read.Cert.UseMask = 1 | 2 | 4;
    shellmodel::SetWide(read.Cert.PathToSrvCert, u"/c.pem");
    shellmodel::SetWide(read.Cert.PathToSrvPrivateKey, u"/k.pem");
    read.wTcpPort = 33000;
    read.strAlias = u"office";
    read.dwShowOthers = 1;
    read.dwLogLevel = 2;
    read.strLogPath = u"/var/log/kelvard.log";
    pages = PagesFromRead(read);
    // The comma counts the call, then returns 0, which the sheet takes as success.
    hooks.clearLog = [this] { return ++clears, 0u; };
    hooks.readCheckForNewVersion = [] { return DWORD{1}; };
    hooks.writeCheckForNewVersion = [this](DWORD v) { writes.push_back(v); };
    sheet = MakePreferencesSheet(nullptr, read, pages, hooks);
    // Answers the yes/no questions. It reads answer at the time of the call, so a test can change
    // the reply between two clicks.
    SetGuiMessageBoxHook([this](const GuiMessageBoxRequest& r) {
      asked.push_back(r);
      return answer;
    });
  }
  // The hook holds a pointer to this fixture, so it has to go before the fixture does, or a later
  // question would reach a dead object.
  void TearDown() override { SetGuiMessageBoxHook({}); }
  // Looks a widget up by its object name. A missing one is recorded as a failure with that name,
  // and null is still returned, since gtest's ASSERT macros work only in functions that return
  // void.
  template <typename T>
  T* Find(const char* name) {
    T* w = sheet->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  PreferencesRead read;
  PreferencesPages pages;
  PreferencesHooks hooks;
  int clears = 0;
  std::vector<DWORD> writes;
  std::unique_ptr<CDlgSheet> sheet;
  dlgtest::MessageRecorder rec;
  std::vector<GuiMessageBoxRequest> asked;
  QMessageBox::StandardButton answer = QMessageBox::Yes;
};

// Shows that OK on an untouched sheet asks for no writing: the pages equal a fresh PagesFromRead,
// and the comparison helpers find no difference.
TEST_F(DlgPreferencesSheetTest, OkWithoutChangesGivesBackWhatWasRead) {
  EXPECT_EQ(Find<QLineEdit>("password")->text(), QString("********"));  // never the stored one
  auto* level = Find<QComboBox>("logLevel");
  EXPECT_EQ(level->count(), 4);          // every level the service can have
  EXPECT_EQ(level->currentIndex(), 2);   // level 2 is shown, not an empty box
  // Showing a page must not count as editing it, so each one is visited before OK.
  for (int i = 0; i < sheet->Tabs()->count(); ++i) {
    sheet->Tabs()->setCurrentIndex(i);
    dlgtest::Screenshot(sheet.get(), "dlg_preferences_" + std::to_string(i));
  }
  sheet->accept();
  ASSERT_EQ(sheet->result(), QDialog::Accepted);
  EXPECT_TRUE(rec.messages.empty());
  const PreferencesPages want = PagesFromRead(read);
  EXPECT_EQ(pages.dwTcpPort, want.dwTcpPort);
  EXPECT_EQ(pages.strAlias, want.strAlias);
  EXPECT_EQ(pages.dwShowOthers, want.dwShowOthers);
  EXPECT_EQ(pages.strPingInterval, u"30");
  EXPECT_TRUE(pages.strPassword.empty());  // nothing new: the stored one stays
  EXPECT_FALSE(pages.bPasswordEdited);
  EXPECT_EQ(pages.dwUsePassword, 1u);
  EXPECT_EQ(pages.dwLogLevel, 2u);
  EXPECT_FALSE(pages.bLogLevelChanged);
  EXPECT_TRUE(pages.bClientList);
  EXPECT_TRUE(pages.bRevocation);
  ApiAdditionalOptions o = OptionsToWrite(read, pages);
  EXPECT_EQ(o.dwPingValid, 0u);
  EXPECT_EQ(o.dwSleepValid, 0u);
  CertificateSettings rec2;
  EXPECT_EQ(TlsChange(read, pages, &rec2), 0);
}

TEST_F(DlgPreferencesSheetTest, PortRangeRefusesOk) {
  // One value below the range, one above it and one that is no number. The same sheet serves all
  // three, because a refused OK leaves it open.
  for (const char* text : {"0", "70000", ""}) {
    rec.messages.clear();
    Find<QLineEdit>("tcpPort")->setText(text);
    sheet->accept();
    EXPECT_NE(sheet->result(), QDialog::Accepted);
    ASSERT_EQ(rec.messages.size(), 1u) << text;
    EXPECT_EQ(rec.messages[0].text, QString("TCP-port value must be between 1 and 65535"));
    EXPECT_EQ(rec.messages[0].caption, QString("Quillory (Server)"));
  }
  Find<QLineEdit>("tcpPort")->setText("0");
  // The arrow wraps: one step down from 0 gives 65535, the top of the range.
  Find<QToolButton>("portDown")->click();
  EXPECT_EQ(Find<QLineEdit>("tcpPort")->text(), QString("65535"));
}

TEST_F(DlgPreferencesSheetTest, TypedPasswordAndEmptyPassword) {
  // The placeholder is cleared when the box gets the focus, and focus needs a visible sheet with
  // the box's page in front.
  sheet->show();
  sheet->Tabs()->setCurrentIndex(2);
  auto* pass = Find<QLineEdit>("password");
  pass->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(pass->text().isEmpty());
  sheet->accept();
  EXPECT_NE(sheet->result(), QDialog::Accepted);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].text, QString("Password can not be empty!"));
  pass->setText("new one");
  sheet->accept();
  EXPECT_EQ(sheet->result(), QDialog::Accepted);
  EXPECT_EQ(pages.strPassword, u"new one");
}

// The service tells only whether a password is used. With one in use, the box stands for it
// until the user types: OK after another change keeps it (nothing is sent for it); a box the
// user emptied, or protection turned on with an empty box, is refused.
TEST_F(DlgPreferencesSheetTest, TheStoredPasswordStaysUntilTheUserReplacesIt) {
  // The fakes below capture nothing and reach this test's local list through a static pointer; it
  // is reset at the end so that it does not outlive the list.
  static std::vector<std::string>* s_sent = nullptr;
  std::vector<std::string> sent;
  s_sent = &sent;
  const ZqVenApiTable saved = g_ZqVenApi;
  g_ZqVenApi.ZqVenSetServerTCP = [](uint16_t port) -> uint32_t {
    return s_sent->push_back("port " + std::to_string(port)), 0;
  };
  g_ZqVenApi.ZqVenSetPassword = [](const PasswordSettings* p) -> uint32_t {
    std::string text;
    // Cuts each UTF-16 unit down to one byte, which is enough for the ASCII passwords used here.
    // An empty password leaves the record ending in a space, as in "password 0 ".
    for (const char16_t* c = p->Password; *c; ++c) text.push_back(static_cast<char>(*c));
    return s_sent->push_back("password " + std::to_string(p->UsePassword) + " " + text), 0;
  };
  // Types as a user would: focus first empties the placeholder, then the text goes in. With an
  // empty text nothing is inserted, which leaves the box emptied.
  auto type = [this](const char* text) {
    sheet->show();
    sheet->Tabs()->setCurrentIndex(kPageAuthentication);
    auto* box = Find<QLineEdit>("password");
    box->setFocus();
    QApplication::processEvents();
    box->insert(QString::fromUtf8(text));
  };
  auto port = [this] { Find<QLineEdit>("tcpPort")->setText("4000"); };
  auto toggle = [this] { Find<QCheckBox>("required")->click(); };
  struct Case {
    const char* name;
    uint32_t use;  // as the service answered
    std::function<void()> act;
    const char* refused;  // the message; null: accepted
    std::vector<std::string> sent;
  } cases[] = {
      {"another setting changed", 1, port, nullptr, {"port 4000"}},
      {"a new password typed", 1, [&] { type("fresh"); }, nullptr, {"password 1 fresh"}},
      {"the box emptied", 1, [&] { type(""); }, "Password can not be empty!", {}},
      {"protection turned off", 1, toggle, nullptr, {"password 0 "}},
      {"protection turned on with an empty box", 0, toggle, "Password can not be empty!", {}},
      {"protection turned on with a password",
       0,
       [&] { toggle(), type("first"); },
       nullptr,
       {"password 1 first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.messages.clear();
    sent.clear();
    // Each case starts from its own answer with new pages and a new sheet, since the case before
    // has edited the old ones.
    read.Password.UsePassword = c.use;
    pages = PagesFromRead(read);
    sheet = MakePreferencesSheet(nullptr, read, pages, hooks);
    EXPECT_EQ(Find<QLineEdit>("password")->text(), c.use ? QString("********") : QString());
    if (&c == &cases[0]) {
      sheet->Tabs()->setCurrentIndex(kPageAuthentication);
      dlgtest::Screenshot(sheet.get(), "dlg_preferences_stored_password");
    }
    c.act();
    sheet->accept();
    if (c.refused) {
      EXPECT_NE(sheet->result(), QDialog::Accepted);
      ASSERT_EQ(rec.messages.size(), 1u);
      EXPECT_EQ(rec.messages[0].text, QString(c.refused));
      // Turning protection on does not change the tab, so in that case the refusal itself has to
      // bring this page to the front.
      EXPECT_EQ(sheet->Tabs()->currentIndex(), kPageAuthentication);
      continue;
    }
    ASSERT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_TRUE(rec.messages.empty());
    // Writing moves the baseline on after a success, so it gets a copy and read stays as it is for
    // the next case.
    PreferencesRead baseline = read;
    EXPECT_EQ(WritePreferences(&baseline, pages).dwResult, 0u);
    EXPECT_EQ(sent, c.sent);
  }
  g_ZqVenApi = saved;
  s_sent = nullptr;
}

TEST_F(DlgPreferencesSheetTest, ImmediateActionsAndEnabling) {
  // The hook reads 1, so the box starts checked: the first click writes 0, the second 1.
  Find<QCheckBox>("checkUpdates")->click();
  Find<QCheckBox>("checkUpdates")->click();
  sheet->reject();
  EXPECT_EQ(writes, (std::vector<DWORD>{0, 1}));  // written at each click, whatever the end
  // Clear Log asks first and reports a refusal.
  answer = QMessageBox::No;
  Find<QPushButton>("clearLog")->click();
  EXPECT_EQ(clears, 0);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, QString("Clear the log file?"));
  answer = QMessageBox::Yes;
  Find<QPushButton>("clearLog")->click();
  EXPECT_EQ(clears, 1);
  EXPECT_TRUE(rec.messages.empty());
  // 8 is the service's answer for missing rights. The sheet is built again with the new hook, and
  // answer is still Yes, so the call is reached.
  hooks.clearLog = [] { return 8u; };
  sheet = MakePreferencesSheet(nullptr, read, pages, hooks);
  Find<QPushButton>("clearLog")->click();
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_TRUE(rec.messages[0].text.startsWith("You do not have sufficient permissions"));
  rec.messages.clear();
  Find<QCheckBox>("clientAuth")->click();  // off
  EXPECT_FALSE(Find<QCheckBox>("revocation")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("commonName")->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>("revocationPath")->isEnabled());
  // Server certificates are still in use, so OK must refuse an empty certificate path.
  Find<QLineEdit>("certificate")->setText("");
  sheet->accept();
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].text, QString("You have to specify server authentication certificate"));
}

// Groups the service did not answer for are disabled with a note, not shown with made-up
// values, and never written back.
TEST_F(DlgPreferencesSheetTest, UnreadGroupsAreDisabledWithANote) {
  // bAliasRead stays set, which is why the alias box remains enabled among the unread ones.
  read.bPortRead = read.bOptionsRead = read.bPasswordRead = read.bLogLevelRead = false;
  read.bCertRead = false;
  pages = PagesFromRead(read);
  sheet = MakePreferencesSheet(nullptr, read, pages, hooks);
  EXPECT_FALSE(Find<QLineEdit>("tcpPort")->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>("pingInterval")->isEnabled());
  EXPECT_TRUE(Find<QLineEdit>("alias")->isEnabled());  // read: stays usable
  EXPECT_FALSE(Find<QCheckBox>("required")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("useCertificates")->isEnabled());
  EXPECT_FALSE(Find<QComboBox>("logLevel")->isEnabled());
  EXPECT_FALSE(Find<QRadioButton>("sleep0")->isEnabled());
  EXPECT_GE(sheet->findChildren<QLabel*>("notRead").size(), 4);
  dlgtest::Screenshot(sheet.get(), "dlg_preferences_unread");
  sheet->accept();
  EXPECT_EQ(sheet->result(), QDialog::Accepted);
  EXPECT_TRUE(rec.messages.empty());
}

// A refused group keeps the sheet open on its page with the service's answer.
TEST_F(DlgPreferencesSheetTest, ARefusalKeepsTheSheetOnItsPage) {
  const ZqVenApiTable saved = g_ZqVenApi;
  // Static because the captureless fake has to see it. It is set again on the next line since the
  // initializer runs once per process, even when the test is repeated.
  static uint32_t s_result = 8;
  s_result = 8;
  g_ZqVenApi.ZqVenSetServerTCP = [](uint16_t) -> uint32_t { return s_result; };
  pages.dwTcpPort = 4000;
  // Starts away from the network page, so that the move to it is visible.
  sheet->Tabs()->setCurrentIndex(kPageLogging);
  EXPECT_FALSE(AcceptPreferences(sheet.get(), &read, pages));
  EXPECT_EQ(sheet->Tabs()->currentIndex(), kPageNetwork);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_TRUE(rec.messages[0].text.startsWith("You do not have sufficient permissions"));
  // A refused write leaves the baseline at the old port. The next attempt therefore still finds a
  // difference, 33000 against 4000, and sends it again.
  EXPECT_EQ(read.wTcpPort, 33000);
  // 7: the service cannot listen there, another program holds the port.
  s_result = 7;
  EXPECT_FALSE(AcceptPreferences(sheet.get(), &read, pages));
  EXPECT_EQ(sheet->Tabs()->currentIndex(), kPageNetwork);
  ASSERT_EQ(rec.messages.size(), 2u);
  EXPECT_EQ(rec.messages[1].text.toStdString(),
            "TCP port 4000 is in use by another program.\nTry to use another TCP port.");
  EXPECT_EQ(read.wTcpPort, 33000);
  dlgtest::Screenshot(sheet.get(), "dlg_preferences_port_in_use");
  s_result = 0;
  EXPECT_TRUE(AcceptPreferences(sheet.get(), &read, pages));
  EXPECT_EQ(read.wTcpPort, 4000);
  g_ZqVenApi = saved;
}

// An exception of the utility library that escapes the reading or the writing is reported as
// "Cannot get server preferences" with its code, module, location and detail; the sheet ends.
TEST(DlgPreferencesFailureTest, AnEscapedExceptionIsShownWithItsOrigin) {
  dlgtest::App();
  struct Case {
    const char* name;
    void (*install)();
    bool changePort;  // the sheet opens: change the port and press OK
    const char* text;
  } cases[] = {
      {"while reading",
       [] {
         // Thrown as a pointer, so it is caught as one. The message shows its parts in order: code
         // 109 (ERROR_BROKEN_PIPE), module ApiCall, location 42, then the detail.
         g_ZqVenApi.ZqVenGetServerTCP = [](uint16_t*) -> uint32_t {
           throw new yorbkit::CYorbException(ERROR_BROKEN_PIPE, u"ApiCall", 42, u"pipe closed");
         };
       },
       false, "Cannot get server preferences\r\nError (109). Module: ApiCall (42).\npipe closed"},
      {"while writing",
       [] {
         g_ZqVenApi.ZqVenGetServerTCP = [](uint16_t* port) -> uint32_t { return *port = 33000, 0; };
         g_ZqVenApi.ZqVenGetSslState = [](CertificateSettings*) -> uint32_t { return 0; };
         g_ZqVenApi.ZqVenSetServerTCP = [](uint16_t) -> uint32_t {
           throw new yorbkit::CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"Sender", 7, u"");
         };
       },
       true, "Cannot get server preferences\r\nError (8). Module: Sender (7).\n"},
  };
  for (const Case& c : cases) {
    const ZqVenApiTable saved = g_ZqVenApi;
    g_ZqVenApi = ZqVenApiTable{};
    c.install();
    dlgtest::MessageRecorder rec;
    bool sheetSeen = false;
    // Looks for the sheet on every tick of the loops that run (the read's wait, the sheet's).
    QTimer poll;
    // RunPreferencesSheet does not return until the sheet has closed, so the timer is what presses
    // OK from inside its event loop.
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* sheet = dynamic_cast<CDlgSheet*>(w);
        if (!sheet || !sheet->isVisible()) continue;
        // Stopped before accept(), so that an event loop run by a message cannot enter this a
        // second time.
        poll.stop();
        sheetSeen = true;
        sheet->findChild<QLineEdit*>("tcpPort")->setText("4000");
        sheet->accept();
        return;
      }
    });
    if (c.changePort) poll.start();
    RunPreferencesSheet(nullptr);
    // Put back ahead of the assertions, as a failing ASSERT leaves the test at once.
    g_ZqVenApi = saved;
    EXPECT_EQ(sheetSeen, c.changePort) << c.name;
    ASSERT_FALSE(rec.messages.empty()) << c.name;
    const auto& m = rec.messages.back();
    EXPECT_EQ(m.text.toStdString(), c.text) << c.name;
    EXPECT_EQ(m.caption.toStdString(), "Quillory (Server)") << c.name;
    EXPECT_EQ(m.icon, QMessageBox::Critical) << c.name;
    for (QWidget* w : QApplication::topLevelWidgets())
      EXPECT_FALSE(dynamic_cast<CDlgSheet*>(w) && w->isVisible()) << c.name << ": sheet left open";
  }
}

}  // namespace

namespace {

// The bytes of a text as the service writes its log: UTF-16LE with a byte order mark.
QByteArray Utf16LeWithMark(const QString& text) {
  QByteArray b("\xFF\xFE", 2);
  // Each UTF-16 unit gives two bytes, low one first: U+2014 becomes 14 20.
  for (QChar c : text) {
    b.append(static_cast<char>(c.unicode() & 0xFF));
    b.append(static_cast<char>(c.unicode() >> 8));
  }
  return b;
}

}  // namespace

// One text in five byte forms has to give the same result: UTF-8 without a mark and with LF. The
// text has characters of one, two and three UTF-8 bytes, so a wrong guess of the encoding shows.
TEST(LogViewCopyTest, EveryEncodingOfTheLogBecomesUtf8WithLfLineEnds) {
  const QString text = QStringLiteral("12/17 04:00 Größe \u2014 ok\r\nsecond line\r\n");
  const QByteArray want = QStringLiteral("12/17 04:00 Größe \u2014 ok\nsecond line\n").toUtf8();
  QByteArray be("\xFE\xFF", 2);
  for (QChar c : text) {
    be.append(static_cast<char>(c.unicode() >> 8));
    be.append(static_cast<char>(c.unicode() & 0xFF));
  }
  // The two forms without a mark can be told apart only by their content: the UTF-16 one starts 31
  // 00 32 00, the UTF-8 one 31 32.
  struct Case {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"utf-16le with mark", Utf16LeWithMark(text)},
      {"utf-16be with mark", be},
      {"utf-16le without mark", Utf16LeWithMark(text).mid(2)},
      {"utf-8 with mark", QByteArray("\xEF\xBB\xBF") + text.toUtf8()},
      {"utf-8", text.toUtf8()},
  };
  for (const Case& c : cases) EXPECT_EQ(LogTextAsUtf8(c.bytes), want) << c.name;
}

class ViewLogTest : public DlgPreferencesSheetTest {
 protected:
  void TearDown() override {
    // The copy lives on after the sheet, so it is removed here even when a test ends early.
    RemoveLogViewCopy();
    DlgPreferencesSheetTest::TearDown();
  }
  // Presses View Log for one path. The pages are left as SetUp made them, so the button takes the
  // path from read.
  void ClickViewLog(const QString& logPath) {
    read.strLogPath = logPath.toStdU16String();
    hooks.openTextFile = [this](const QString& path) {
      opened.push_back(path);
      return viewerWorks;
    };
    sheet = MakePreferencesSheet(nullptr, read, pages, hooks);
    Find<QPushButton>("viewLog")->click();
  }
  QTemporaryDir logDir;
  std::vector<QString> opened;
  bool viewerWorks = true;
};

// The viewer gets a UTF-8 copy that only this user can read, in a private folder; the next
// View Log removes the copy before.
TEST_F(ViewLogTest, TheViewerGetsAPrivateUtf8Copy) {
  ASSERT_TRUE(logDir.isValid());
  const QString log = logDir.filePath("kelvard.log");
  QFile f(log);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(Utf16LeWithMark(QStringLiteral("line one\r\nline \u00e9 two\r\n")));
  f.close();
  ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
  ClickViewLog(log);
  EXPECT_TRUE(rec.messages.empty());
  ASSERT_EQ(opened.size(), 1u);
  const QString copy = opened[0];
  EXPECT_NE(copy, log);
  QFile c(copy);
  ASSERT_TRUE(c.open(QIODevice::ReadOnly));
  EXPECT_EQ(c.readAll(), QStringLiteral("line one\nline \u00e9 two\n").toUtf8());
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const QString folder = QFileInfo(copy).absolutePath();
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(folder, QFileInfo(log).absolutePath());
  // The next View Log takes the place of the copy before.
  Find<QPushButton>("viewLog")->click();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_FALSE(QFileInfo::exists(copy));
  // The folder goes along with the copy, as each view makes a new one.
  EXPECT_FALSE(QFileInfo::exists(folder));
  EXPECT_TRUE(QFileInfo::exists(opened[1]));
  RemoveLogViewCopy();
  EXPECT_FALSE(QFileInfo::exists(opened[1]));
}

// A log that cannot be shown says so and why, in one more line; nothing reaches the viewer.
TEST_F(ViewLogTest, ALogThatCannotBeShownSaysWhy) {
  ASSERT_TRUE(logDir.isValid());
  const QString secret = logDir.filePath("root-only.log");
  QFile f(secret);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(Utf16LeWithMark(QStringLiteral("x\r\n")));
  f.close();
  ASSERT_TRUE(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
  struct Case {
    const char* name;
    QString path;
    bool asOtherUser;
    bool viewer;
    QString why;
  } cases[] = {
      {"missing", logDir.filePath("none.log"), false, true,
       logDir.filePath("none.log") + " does not exist."},
      {"rights", secret, true, true,
       "You have no right to read " + secret + "; it is readable by administrators only."},
      {"a folder", logDir.path(), false, true, logDir.path() + " is not a file."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.messages.clear();
    opened.clear();
    viewerWorks = c.viewer;
    // Another user: an unprivileged file-system identity for this thread when the test runs as
    // root, else a file without read rights.
    const bool root = ::geteuid() == 0;
    // Root passes the mode checks, so taking away read rights would not stop it. On Linux, moving
    // the thread's file-system uid from 0 to another also drops the capabilities that skip those
    // checks.
    if (c.asOtherUser && root) ::setfsuid(65534);
    if (c.asOtherUser && !root) QFile::setPermissions(secret, QFileDevice::Permissions());
    ClickViewLog(c.path);
    // Back to root before anything else touches files, or the rest of the test would run without
    // its rights.
    if (c.asOtherUser && root) ::setfsuid(0);
    EXPECT_TRUE(opened.empty());
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0].text, "Cannot show the log file.\n" + c.why);
    EXPECT_EQ(rec.messages[0].icon, QMessageBox::Critical);
  }
  // A copy that no program can show says that too.
  rec.messages.clear();
  // The rights case has taken these away when the test does not run as root.
  QFile::setPermissions(secret, QFile::ReadOwner | QFile::WriteOwner);
  viewerWorks = false;
  ClickViewLog(secret);
  // The copy was made and offered before the viewer failed, so the message names the copy, not the
  // log.
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].text,
            "Cannot show the log file.\nNo program to show text files was found for " + opened[0] +
                ".");
  // An empty path does nothing.
  rec.messages.clear();
  opened.clear();
  ClickViewLog(QString());
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(rec.messages.empty());
}
