#include <cstring>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "gui/app/shell_model_util.h"
#include "gui/windows/dlg_rule_editor.h"
#include "gui/windows/dlg_sheets.h"
#include "gui/windows/tests/dlg_test_util.h"

namespace {

ApiRuleRecord Rule() {
  dlg::CRuleEditorLogic l;
  ApiRuleRecord r = l.m_Rule;
  r.nRuleId = 3;
  r.wVid = 0x1234;
  r.wPid = 0x5678;
  std::strcpy(r.szSerial, "SN1");
  r.u64PortLocation = 0x0201;
  shellmodel::SetWide(r.szRuleName, u"Stick");
  r.bShare = 1;
  r.bRuleTTL = 1;
  r.dwPasswordProtected = 1;
  r.dwCachingLevel = 3;
  r.dwIsochCachingTime = 150;
  return r;
}

TEST(DlgRuleEditorWidgetTest, RoundTripThroughEveryPage) {
  dlgtest::App();
  dlgtest::MessageRecorder rec;
  CEditRuleDlg d;
  const ApiRuleRecord r = Rule();
  d.SetRule(r, u" tag1 ");
  EXPECT_EQ(d.m_editPassword->text(), QString("*********"));
  for (int i = 0; i < 4; ++i) d.Tabs()->setCurrentIndex(i);
  d.accept();
  ASSERT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(std::memcmp(&d.Logic().m_Rule, &r, sizeof(r)), 0);
  EXPECT_EQ(d.Logic().m_strTags, u"tag1");
  EXPECT_TRUE(rec.messages.empty());
  d.Tabs()->setCurrentIndex(0);
  dlgtest::Screenshot(&d, "dlg_rule_editor");
}

TEST(DlgRuleEditorWidgetTest, PresetAndDependencies) {
  dlgtest::App();
  CEditRuleDlg d;
  d.SetRule(Rule(), u"");
  d.m_comboPreset->setCurrentIndex(4);
  emit d.m_comboPreset->activated(4);
  EXPECT_EQ(d.m_comboClass->currentText(), QString("0x8"));
  EXPECT_EQ(d.m_comboProtocol->currentText(), QString("0x50"));
  EXPECT_EQ(d.m_comboVid->currentText(), QString("Any"));
  EXPECT_FALSE(d.m_editPid->isEnabled());
  EXPECT_EQ(d.m_comboPreset->currentIndex(), 4);
  d.m_comboVid->setEditText("0x1");  // typing switches to Custom and brings the PID back
  EXPECT_EQ(d.m_comboPreset->currentIndex(), 0);
  EXPECT_TRUE(d.m_editPid->isEnabled());
}

TEST(DlgRuleEditorWidgetTest, BadFieldKeepsTheEditorOpen) {
  dlgtest::App();
  dlgtest::MessageRecorder rec;
  CEditRuleDlg d;
  d.SetRule(Rule(), u"");
  d.m_editPid->setText("zz");
  d.accept();
  EXPECT_NE(d.result(), QDialog::Accepted);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].caption, QString("Error"));
  EXPECT_EQ(rec.messages[0].text, QString("PID field data is invalid"));
}

TEST(DlgDeviceSheetTest, RoundTripAndStoredPasswordPlaceholder) {
  dlgtest::App();
  dlgtest::MessageRecorder rec;
  DevicePropertiesSheet s;
  s.strCaption = u"USB Device Properties";
  s.General.strName = u"Flash Disk";
  s.General.strDescription = u"My disk";
  s.General.bShare = 1;
  s.General.bForceDisconnect = 2;
  s.General.bRuleTTL = 2;
  s.General.strTagText = u"a,b";
  s.bHasInterfaces = true;
  s.Interfaces.Entries = {{1, u"Storage", true}, {0, u"HID", false}};
  s.bHasTroubleshooting = true;
  s.Troubleshooting.dwTSmask = 5;
  s.Troubleshooting.dwApproximation = 7;
  s.Troubleshooting.strCachingTime = u"40";
  s.bHasAuthentication = true;
  s.Authentication.dwProtected = 1;
  DevicePropertiesSheet want = s;
  auto d = MakeDeviceSheet(nullptr, s);
  auto* pass = d->findChild<QLineEdit*>("password");
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->text().size(), 8);  // the placeholder, never a stored password
  dlgtest::Screenshot(d.get(), "dlg_device_sheet");
  d->accept();
  ASSERT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(s.General.strDescription, want.General.strDescription);
  EXPECT_EQ(s.General.bShare, 1);
  EXPECT_EQ(s.General.bForceDisconnect, 2);
  EXPECT_EQ(s.General.bRuleTTL, 2);
  EXPECT_EQ(s.General.strTagText, u"a,b");
  EXPECT_EQ(s.Troubleshooting.dwTSmask, 5u);
  EXPECT_EQ(s.Troubleshooting.dwApproximation, 7u);
  EXPECT_FALSE(s.Interfaces.Entries[1].bChecked);
  EXPECT_TRUE(s.Interfaces.Entries[0].bChecked);
  EXPECT_EQ(s.Authentication.dwProtected, 1u);
  EXPECT_FALSE(s.Authentication.bPasswordChanged);  // untouched: the stored one stays
  EXPECT_TRUE(s.Authentication.strPassword.empty());
  EXPECT_TRUE(rec.messages.empty());
}

TEST(DlgDeviceSheetTest, EmptiedPasswordRefusesOkAndTypedOneIsHandedBack) {
  dlgtest::App();
  dlgtest::MessageRecorder rec;
  DevicePropertiesSheet s;
  s.bHasAuthentication = true;
  s.Authentication.dwProtected = 1;
  auto d = MakeDeviceSheet(nullptr, s);
  d->show();
  d->Tabs()->setCurrentIndex(1);
  auto* pass = d->findChild<QLineEdit*>("password");
  pass->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(pass->text().isEmpty());
  d->accept();
  EXPECT_NE(d->result(), QDialog::Accepted);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].text, QString("Password can not be empty!"));
  pass->setText("fresh");
  d->accept();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_TRUE(s.Authentication.bPasswordChanged);
  EXPECT_EQ(s.Authentication.strPassword, u"fresh");
}

TEST(DlgPortSheetTest, RoundTripAndFixedRule) {
  dlgtest::App();
  PortPropertiesSheet s;
  s.strCaption = u"USB Port Properties";
  s.strPortName = u"Front";
  s.strPortText = u"1-2";
  s.bShare = 1;
  s.bForceDisconnect = 1;
  s.bRuleTTL = 2;
  s.bEnable = 2;
  s.strTagText = u"x";
  auto d = MakePortSheet(nullptr, s);
  EXPECT_FALSE(d->findChild<QRadioButton*>("share")->isEnabled());
  EXPECT_FALSE(d->findChild<QComboBox*>("persistence")->isEnabled());
  dlgtest::Screenshot(d.get(), "dlg_port_sheet");
  d->accept();
  EXPECT_EQ(s.strPortName, u"Front");
  EXPECT_EQ(s.bShare, 1);
  EXPECT_EQ(s.bForceDisconnect, 1);
  EXPECT_EQ(s.bRuleTTL, 2);
  EXPECT_EQ(s.strTagText, u"x");
}

TEST(DlgSmallTest, PortLabelOkAndCancel) {
  dlgtest::App();
  std::u16string label = u"old";
  auto d = MakePortLabelDialog(nullptr, u"1-2", label);
  d->findChild<QLineEdit*>("label")->setText("new");
  d->reject();
  EXPECT_EQ(label, u"old");
  dlgtest::Screenshot(d.get(), "dlg_port_label");
}

TEST(DlgSmallTest, AddRemoteClientOkFollowsHost) {
  dlgtest::App();
  AddRemoteClientData data;
  auto d = MakeAddRemoteClientDialog(nullptr, data);
  dlgtest::Screenshot(d.get(), "dlg_add_remote_client");
  auto* host = d->findChild<QLineEdit*>("host");
  auto* buttons = d->findChild<QDialogButtonBox*>();
  EXPECT_FALSE(buttons->button(QDialogButtonBox::Ok)->isEnabled());
  host->setText("h");
  EXPECT_TRUE(buttons->button(QDialogButtonBox::Ok)->isEnabled());
}

TEST(DlgRulesDialogTest, RowsAndScreenshot) {
  dlgtest::App();
  RulesDialogData data;
  ApiRuleRecord r = Rule();
  data.Rules[3] = r;
  ApiDeviceRecord dev{};
  dev.nRuleId = 3;
  dev.dwState = 7;
  shellmodel::SetWide(dev.szName, u"Flash Disk");
  data.Devices[1] = dev;
  CRulesDlg d(nullptr, data);
  ASSERT_EQ(d.List()->topLevelItemCount(), 1);
  EXPECT_EQ(d.List()->topLevelItem(0)->text(1), QString("Share"));
  ASSERT_EQ(d.List()->topLevelItem(0)->childCount(), 1);
  EXPECT_EQ(d.List()->topLevelItem(0)->child(0)->text(2), QString("Not shared"));
  dlgtest::Screenshot(&d, "dlg_rules");
}

}  // namespace
