#include "gui/windows/dlg_preferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <gtest/gtest.h>

#include "gui/app/shell_model_util.h"
#include "gui/windows/tests/dlg_test_util.h"

namespace {

using namespace dlg;

class DlgPreferencesSheetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlgtest::App();
    read.bCertRead = true;
    read.Options = {0, 30, 60, 0, 1};
    read.Password.UsePassword = 1;
    shellmodel::SetWide(read.Password.Password, u"secret");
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
    hooks.clearLog = [this] { return ++clears, 0u; };
    hooks.readCheckForNewVersion = [] { return DWORD{1}; };
    hooks.writeCheckForNewVersion = [this](DWORD v) { writes.push_back(v); };
    sheet = MakePreferencesSheet(nullptr, read, pages, hooks);
  }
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
};

TEST_F(DlgPreferencesSheetTest, OkWithoutChangesGivesBackWhatWasRead) {
  EXPECT_EQ(Find<QLineEdit>("password")->text(), QString("********"));  // never the stored one
  EXPECT_EQ(Find<QComboBox>("logLevel")->currentIndex(), -1);            // level 2: no selection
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
  EXPECT_EQ(pages.strPassword, u"secret");  // handed back unchanged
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
  Find<QToolButton>("portDown")->click();
  EXPECT_EQ(Find<QLineEdit>("tcpPort")->text(), QString("65535"));
}

TEST_F(DlgPreferencesSheetTest, TypedPasswordAndEmptyPassword) {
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

TEST_F(DlgPreferencesSheetTest, ImmediateActionsAndEnabling) {
  Find<QCheckBox>("checkUpdates")->click();
  Find<QCheckBox>("checkUpdates")->click();
  sheet->reject();
  EXPECT_EQ(writes, (std::vector<DWORD>{0, 1}));  // written at each click, whatever the end
  Find<QPushButton>("clearLog")->click();
  EXPECT_EQ(clears, 1);
  Find<QCheckBox>("clientAuth")->click();  // off
  EXPECT_FALSE(Find<QCheckBox>("revocation")->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("commonName")->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>("revocationPath")->isEnabled());
  Find<QLineEdit>("certificate")->setText("");
  sheet->accept();
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].text, QString("You have to specify server authentication certificate"));
}

}  // namespace
