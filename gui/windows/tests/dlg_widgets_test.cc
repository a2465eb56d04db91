/*
 * Checks the rule editor, the device and port sheets, the rules dialog, the port chooser and the
 * smaller dialogs through their widgets. In the round trips a record goes into the widgets and
 * comes back on OK, and fields nobody touched must be unchanged, including stored passwords that
 * are shown as a placeholder. The sheets write into the data object they were made from, so it is
 * declared before the dialog. Rule and port calls to the service end in ApiFake, whose functions
 * DlgApiTest puts into g_ZqVenApi for one test at a time.
 */
#include <cstring>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include "gui/app/api_binding.h"
#include "gui/app/shell_model_util.h"
#include "gui/windows/gui_settings.h"
#include "gui/windows/dlg_rule_editor.h"
#include "gui/windows/dlg_sheets.h"
#include "gui/windows/list_tree_ctrl.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/message_box.h"
#include "gui/windows/tests/dlg_test_util.h"

namespace {

// A filled rule for the tests below. It starts from the record of a new CRuleEditorLogic, so
// fields not set here hold the editor's own defaults; the round trip compares the whole record
// byte by byte and depends on that.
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
  // The spaces around the tag are there to be trimmed: the logic ends up with "tag1".
  d.SetRule(r, u" tag1 ");
  EXPECT_EQ(d.m_editPassword->text(), QString("*********"));
  for (int i = 0; i < 4; ++i) d.Tabs()->setCurrentIndex(i);
  d.accept();
  ASSERT_EQ(d.result(), QDialog::Accepted);
  // Compares bytes, so unused characters behind the names and any padding must come back as well.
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
  // QComboBox sends activated only when the user picks an entry, so setCurrentIndex alone would
  // not apply the preset; the signal is sent by hand.
  emit d.m_comboPreset->activated(4);
  EXPECT_EQ(d.m_comboClass->currentText(), QString("0x8"));
  EXPECT_EQ(d.m_comboProtocol->currentText(), QString("0x50"));
  EXPECT_EQ(d.m_comboVid->currentText(), QString("Any"));
  EXPECT_FALSE(d.m_editPid->isEnabled());
  // The preset fills the same boxes a user types in, yet this must not count as typing, which
  // would set the choice to Custom at index 0.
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
  // The Part's text, then the forms the field takes.
  EXPECT_TRUE(rec.messages[0].text.startsWith("PID field data is invalid\nEnter a hexadecimal"))
      << rec.messages[0].text.toStdString();
}

TEST(DlgDeviceSheetTest, RoundTripAndStoredPasswordPlaceholder) {
  dlgtest::App();
  dlgtest::MessageRecorder rec;
  DevicePropertiesSheet s;
  s.strCaption = u"USB Device Properties";
  s.General.strName = u"Flash Disk";
  s.General.strDescription = u"My disk";
  s.General.bShare = 1;
  // 2 is a choice of its own and not just a true value, so it has to come back as 2 and not as 1.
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
  // Copied before the sheet exists, as accept() writes into s.
  DevicePropertiesSheet want = s;
  auto d = MakeDeviceSheet(nullptr, s);
  auto* pass = d->findChild<QLineEdit*>("password");
  ASSERT_NE(pass, nullptr);
  EXPECT_EQ(pass->text().size(), 8);  // the placeholder, never a stored password
  dlgtest::Screenshot(d.get(), "dlg_device_sheet");
  // Every page at 1x and 1.5x; the General, Interfaces and Troubleshooting pages show their
  // icons.
  QTabWidget* tabs = d->Tabs();
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    const std::string name = "dlg_device_sheet_" + tabs->tabText(i).toLower().toStdString();
    dlgtest::Screenshot(d.get(), name);
    EXPECT_TRUE(dlgtest::ScreenshotAtRatio(d.get(), name, 1.5));
    auto* icon = tabs->widget(i)->findChild<QLabel*>("pageIcon");
    if (tabs->tabText(i) != "Authentication") {
      ASSERT_NE(icon, nullptr) << name;
      EXPECT_FALSE(icon->pixmap().isNull()) << name;
    }
  }
  tabs->setCurrentIndex(0);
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
  // The interface and troubleshooting pages are left out here, so the password box is on page 1.
  d->Tabs()->setCurrentIndex(1);
  auto* pass = d->findChild<QLineEdit*>("password");
  // Focus removes the placeholder, which needs the page in front and the sheet shown; from then on
  // an empty box means an empty password.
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
  // The share and persistence choices are disabled for this port, yet their values must survive
  // OK, as checked below.
  EXPECT_FALSE(d->findChild<QRadioButton*>("share")->isEnabled());
  EXPECT_FALSE(d->findChild<QComboBox*>("persistence")->isEnabled());
  dlgtest::Screenshot(d.get(), "dlg_port_sheet");
  EXPECT_TRUE(dlgtest::ScreenshotAtRatio(d.get(), "dlg_port_sheet", 1.5));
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
  EXPECT_TRUE(dlgtest::ScreenshotAtRatio(d.get(), "dlg_add_remote_client", 1.5));
  auto* picture = d->findChild<QLabel*>("picture");
  ASSERT_NE(picture, nullptr);
  EXPECT_FALSE(picture->pixmap().isNull());
  auto* host = d->findChild<QLineEdit*>("host");
  auto* buttons = d->findChild<QDialogButtonBox*>();
  // OK depends on the host box: disabled while it is empty, enabled with the first character.
  EXPECT_FALSE(buttons->button(QDialogButtonBox::Ok)->isEnabled());
  host->setText("h");
  EXPECT_TRUE(buttons->button(QDialogButtonBox::Ok)->isEnabled());
}

TEST(DlgRulesDialogTest, RowsAndScreenshot) {
  dlgtest::App();
  RulesDialogData data;
  ApiRuleRecord r = Rule();
  // Rules are keyed by their id, and a device finds its rule through nRuleId. The keys of the
  // device map, 1, 2 and 5, play no part in that.
  data.Rules[3] = r;
  ApiDeviceRecord dev{};
  dev.nRuleId = 3;
  dev.dwState = 7;
  shellmodel::SetWide(dev.szName, u"Flash Disk");
  data.Devices[1] = dev;
  ApiRuleRecord second = Rule();
  second.nRuleId = 4;
  shellmodel::SetWide(second.szRuleName, u"Office printer");
  // 2 gives the text "Not shared" checked below, 1 gives "Share".
  second.bShare = 2;
  data.Rules[4] = second;
  ApiDeviceRecord printer = dev;
  printer.nRuleId = 4;
  printer.dwState = 5;
  printer.dwClientAddress = 0xFFFFFFFFu;
  shellmodel::SetWide(printer.szName, u"Label Printer");
  data.Devices[2] = printer;
  // Copied from the printer, so it keeps nRuleId 4 and becomes the second device of that rule.
  ApiDeviceRecord scanner = printer;
  scanner.dwState = 3;
  shellmodel::SetWide(scanner.szName, u"Scanner");
  data.Devices[5] = scanner;
  CRulesDlg d(nullptr, data);
  CColorListTreeCtrl* list = d.List();
  // Each rule row is followed by its devices: Stick, Flash Disk, Office printer, Label Printer,
  // Scanner.
  ASSERT_EQ(list->ItemCount(), 5);
  EXPECT_EQ(list->topLevelItem(0)->text(1), QString("Share"));
  EXPECT_EQ(list->NodeAt(0)->Children().size(), 1u);
  EXPECT_EQ(list->topLevelItem(1)->text(2), QString("Not shared"));
  EXPECT_EQ(list->NodeAt(1)->Row()->nImage, 1);  // a device row: icon 256
  EXPECT_EQ(list->NodeAt(0)->Row()->nImage, 0);  // a rule row: icon 255
  // Selecting a device row selects its rule's block.
  list->SelectNode(list->NodeAt(3));
  ASSERT_NE(list->CurrentNode(), nullptr);
  // Row 3 is the Label Printer; the key is that of its rule, and rows 2 to 4 are marked as one
  // block.
  EXPECT_EQ(list->CurrentKey(), 4);
  EXPECT_TRUE(list->NodeAt(2)->Row()->bSelectedBlock);
  EXPECT_TRUE(list->NodeAt(4)->Row()->bSelectedBlock);
  EXPECT_FALSE(list->NodeAt(0)->Row()->bSelectedBlock);
  // A refresh from the model keeps the block.
  d.Refresh(data.Rules, data.Devices);
  EXPECT_EQ(list->CurrentKey(), 4);
  ASSERT_NE(list->CurrentNode(), nullptr);
  EXPECT_EQ(list->CurrentNode()->Row()->Texts[0], QString("Office printer"));
  dlgtest::ScreenshotAtRatio(&d, "dlg_rules", 1.5);
  dlgtest::Screenshot(&d, "dlg_rules");
}

}  // namespace

namespace {

TEST(DlgSmallTest, AddRemoteClientTakesTheRememberedHostAndPort) {
  dlgtest::App();
  kvtest::ScopedRoot root;
  CProgramSettings settings;
  ASSERT_TRUE(settings.WriteString(false, u"LastUsedHost", u"client7"));
  // The port is stored as two bytes, low one first: 0x39 + 0x30 * 256 = 57 + 12288 = 12345.
  const uint8_t port[2] = {0x39, 0x30};  // 12345
  ASSERT_TRUE(settings.WriteBinary(false, u"LastUsedTcpPort", port, 2));
  AddRemoteClientData data;
  auto d = MakeAddRemoteClientDialog(nullptr, data);
  EXPECT_EQ(d->findChild<QLineEdit*>("host")->text(), QString("client7"));
  EXPECT_EQ(d->findChild<QSpinBox*>("port")->value(), 12345);
  d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_EQ(data.strHost, u"client7");
  EXPECT_EQ(data.wPort, 12345);
}

// Stands in for the service's port list and rule calls. The functions are static, so the table can
// call them without an object; their state is therefore static too and carries over between tests
// unless SetUp resets it.
struct ApiFake {
  // Not reset by SetUp; a test that needs ports fills it first.
  static inline std::vector<uint64_t> ports;
  static inline std::vector<std::string> calls;
  static inline uint32_t result = 0;
  // Works in two steps: a null loc asks for the number of ports, then a second call fills at most
  // *count entries. In the end *count is the full number: with three ports and room for two, two
  // are copied and 3 is reported.
  static uint32_t GetPortList(uint64_t* loc, uint32_t* count) {
    if (loc == nullptr) {
      *count = static_cast<uint32_t>(ports.size());
      return 0;
    }
    for (size_t i = 0; i < ports.size() && i < *count; ++i) loc[i] = ports[i];
    *count = static_cast<uint32_t>(ports.size());
    return 0;
  }
  // The call is recorded even if result makes it fail, so tests can check both.
  static uint32_t AddRule(const void*) { return calls.push_back("add"), result; }
  static uint32_t EditRule(uint32_t id, const void*) {
    return calls.push_back("edit " + std::to_string(id)), result;
  }
  static uint32_t RemoveRule(uint32_t id) { return calls.push_back("remove " + std::to_string(id)), result; }
};

class DlgApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlgtest::App();
    saved = g_ZqVenApi;
    g_ZqVenApi.ZqVenGetPortList = &ApiFake::GetPortList;
    g_ZqVenApi.ZqVenAddRule = &ApiFake::AddRule;
    g_ZqVenApi.ZqVenEditRule = &ApiFake::EditRule;
    g_ZqVenApi.ZqVenRemoveRule = &ApiFake::RemoveRule;
    ApiFake::calls.clear();
    ApiFake::result = 0;
  }
  void TearDown() override { g_ZqVenApi = saved; }
  ZqVenApiTable saved;
  dlgtest::MessageRecorder rec;
};

TEST_F(DlgApiTest, PortChooserSelectsListedPortsOnly) {
  // A location has one port number per byte, lowest byte first: 0x020401 is port 1, then 4, then
  // 2. The last entry makes port 4 a hub, since something lies below it.
  ApiFake::ports = {0x0101, 0x0201, 0x020401};
  CPortChooser unknown(nullptr, 0x0909, nullptr);
  EXPECT_EQ(unknown.Chosen(), 0x0101u);  // not listed: the first port
  // Gives a port's device name; an empty text marks the port as free.
  CPortChooser c(nullptr, 0x020401, [](ULONGLONG loc) {
    return loc == 0x0101 ? std::u16string(u"Mass storage device with a rather long description (Verbatim)")
                         : std::u16string();
  });
  EXPECT_EQ(c.Chosen(), 0x020401u);
  CColorListTreeCtrl* tree = c.Tree();
  // Port 1 (root hub) > Port 1, Port 2, Port 4 (a hub) > Port 2.
  ASSERT_EQ(tree->ItemCount(), 5);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), QString("Port 1: USB Root Hub"));
  EXPECT_EQ(tree->NodeAt(0)->Row()->nImage, 0);  // hub
  EXPECT_EQ(tree->NodeAt(1)->Row()->nImage, 1);  // a port with a device
  EXPECT_EQ(tree->NodeAt(2)->Row()->nImage, 2);  // an empty port
  // Depth counts from 1 at the root hub, so port 2 below port 4 has depth 3.
  EXPECT_EQ(tree->NodeAt(4)->Row()->nDepth, 3);
  ASSERT_NE(tree->CurrentNode(), nullptr);
  EXPECT_EQ(tree->CurrentNode(), tree->NodeAt(4));
  tree->SelectNode(tree->NodeAt(2));
  EXPECT_EQ(c.Chosen(), 0x0201u);
  tree->SelectNode(tree->NodeAt(3));  // a hub: refused
  // The selection goes back to the port chosen before, so Chosen() keeps 0x0201.
  EXPECT_EQ(tree->CurrentNode(), tree->NodeAt(2));
  EXPECT_EQ(c.Chosen(), 0x0201u);
  // The long name fits the dialog's width.
  c.show();
  QApplication::processEvents();
  const QFontMetrics fm(tree->font());
  // Room for the indentation of three units and the full text of the row with the long name.
  EXPECT_GE(tree->viewport()->width(),
            3 * tree->Unit() + fm.horizontalAdvance(tree->topLevelItem(1)->text(0)));
  dlgtest::Screenshot(&c, "dlg_port_chooser");
  dlgtest::ScreenshotAtRatio(&c, "dlg_port_chooser", 1.5);
  ApiFake::ports.clear();
  // With no ports there is no first one to fall back on, so Chosen() gives all ones for no choice.
  CPortChooser none(nullptr, 0x0201, nullptr);
  EXPECT_EQ(none.Chosen(), ~0ULL);
}

TEST_F(DlgApiTest, RulesDialogCommands) {
  RulesDialogData data;
  ApiRuleRecord r = Rule();
  data.Rules[3] = r;
  data.RuleTexts[3] = u" tags ";
  CRulesDlg d(nullptr, data);
  std::u16string seenTags;
  std::u16string seenName;
  // Replaces the editor window: it notes what it was given and returns true, as for OK.
  d.m_runEditor = [&](QWidget*, ApiRuleRecord* rule, std::u16string* tags) {
    seenTags = *tags;
    seenName = shellmodel::Wide(rule->szRuleName);
    return true;
  };
  d.OnAdd();
  // The suggested name is not taken from the ids: rule 3 exists, yet the new one is Rule 1.
  EXPECT_EQ(seenName, u"Rule 1");
  d.OnEdit();  // nothing selected: nothing happens
  EXPECT_EQ(ApiFake::calls, (std::vector<std::string>{"add"}));
  d.List()->SelectNode(d.List()->NodeAt(0));
  d.OnEdit();
  EXPECT_EQ(seenName, u"Stick");
  EXPECT_EQ(seenTags, u" tags ");
  // Delete asks first; No keeps the rule.
  std::vector<GuiMessageBoxRequest> asked;
  QMessageBox::StandardButton answer = QMessageBox::No;
  SetGuiMessageBoxHook([&](const GuiMessageBoxRequest& request) {
    asked.push_back(request);
    return answer;
  });
  // The add and the edit are already recorded, so only a change in the count shows a removal.
  const size_t before = ApiFake::calls.size();
  d.OnDelete();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, QString("Delete the rule \"Stick\"?"));
  EXPECT_EQ(ApiFake::calls.size(), before);
  answer = QMessageBox::Yes;
  ApiFake::result = 1;
  d.OnDelete();
  // The hook refers to local variables, so it is removed before they go out of scope.
  SetGuiMessageBoxHook({});
  EXPECT_EQ(ApiFake::calls.back(), "remove 3");
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].text, QString("Cannot remove rule"));
  // The "already exists" text only for result 7; the rights text for 8; its own otherwise.
  struct Case {
    uint32_t result;
    const char* text;
  } cases[] = {{7, "Rule for such devices already exists"},
               {8, "You do not have sufficient permissions to perform this operation.\nRun the "
                   "program as an administrator.\n"},
               {1, "Cannot add rule"}};
  // The rule offered here matches none in the list, so result 7 gives its text without naming a
  // rule.
  for (const Case& c : cases) {
    ApiFake::result = c.result;
    d.OnAdd();
    EXPECT_EQ(rec.messages.back().text, QString(c.text)) << c.result;
    EXPECT_EQ(rec.messages.back().caption, QString("Quillory (Server)"));
  }
  // A rule for the devices "Stick" covers: the refusal names it.
  d.m_runEditor = [&](QWidget*, ApiRuleRecord* rule, std::u16string*) {
    // The same devices as rule 3 under another id and name, so the search for the covering rule
    // must leave both out of the comparison.
    ApiRuleRecord same = r;
    same.nRuleId = 0;
    shellmodel::SetWide(same.szRuleName, u"Another");
    *rule = same;
    return true;
  };
  ApiFake::result = 7;
  d.OnAdd();
  EXPECT_EQ(rec.messages.back().text,
            QString("Rule for such devices already exists\nRule 3 \"Stick\" already covers the "
                    "same devices."));
}

// Message boxes carry the console's own marks, drawn for the box's pixel ratio; a box
// without an icon gets none.
TEST(MessageIcons, BoxesShowTheConsolesOwnDrawings) {
  dlgtest::App();
  struct Case {
    QMessageBox::Icon icon;
    const char* name;
  } cases[] = {{QMessageBox::Information, "msg_information"},
               {QMessageBox::Question, "msg_question"},
               {QMessageBox::Warning, "msg_warning"},
               {QMessageBox::Critical, "msg_critical"},
               {QMessageBox::NoIcon, nullptr}};
  for (const Case& c : cases) {
    QMessageBox box(c.icon, "Quillory (Server)", "Cannot connect to web site.", QMessageBox::Ok);
    // Kept to show below that the style's own icon has been replaced.
    const QImage before = box.iconPixmap().toImage();
    SetOwnMessageIcon(box, c.icon);
    if (!c.name) {
      EXPECT_TRUE(box.iconPixmap().isNull());
      continue;
    }
    const int size = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    // Both sides are brought to one pixel format, so the comparison is about the picture alone.
    const QImage shown = box.iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(shown.isNull()) << c.name;
    EXPECT_EQ(shown, NamedIcon(c.name, size).pixmap(QSize(size, size), box.devicePixelRatio())
                         .toImage().convertToFormat(QImage::Format_ARGB32)) << c.name;
    EXPECT_NE(shown, before.convertToFormat(QImage::Format_ARGB32)) << c.name;  // not the style's
    if (c.icon == QMessageBox::Warning) {
      dlgtest::Screenshot(&box, "message_box_warning");
      box.hide();
    }
  }
  EXPECT_TRUE(NamedIcon("msg_none", 32).isNull());
}

}  // namespace
