// The main frame: its menus and tool bar, each command's enabled state for each kind of
// selected row, what the commands send to the API library and the messages they show, the
// private messages, and the stored window placement.
#include <gmock/gmock.h>

#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <cstring>
#include <functional>
#include <map>
#include <QToolButton>

#include "gui/windows/gui_settings.h"
#include "gui/windows/tests/frame_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives a real main frame over a scripted API library and judges each command by two traces: the
// API calls it sent and the message boxes it raised. A typical test scripts the devices, selects a
// row by group and list id, sets the answer for questions, runs OnCommand and compares. Reading
// Calls() also empties the log, so each check sees what was sent since the last one, whereas
// boxes_ keeps growing until a test clears it. The last tests cover the stored window placement,
// first as plain functions and then through a frame that is closed and restored.
std::vector<std::string> MenuTexts(QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* a : menu->actions())
    out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return out;
}

// The index is the position in the menu bar, from 0 for Program to 3 for Help; there is no range
// check.
QMenu* TopMenu(QMainWindow* w, int i) { return w->menuBar()->actions()[i]->menu(); }

TEST_F(FrameTest, MenusAndToolBarAreBuiltInOrder) {
  std::vector<std::string> titles;
  for (QAction* a : frame_->menuBar()->actions()) titles.push_back(a->text().toStdString());
  EXPECT_THAT(titles, ElementsAre("&Program", "&USB Device", "&Settings", "&Help"));
  EXPECT_THAT(MenuTexts(TopMenu(frame_.get(), 0)),
              ElementsAre("Check for New &Version", "&Export Configuration...",
                          "&Import Configuration...", "Connect to Client", "E&xit"));
  EXPECT_THAT(MenuTexts(TopMenu(frame_.get(), 1)),
              ElementsAre("&Share", "Share P&ort", "&Advanced Sharing...", "S&top Sharing",
                          "Find Device...", "&Disconnect Device from Client", "-",
                          "&Properties..."));
  EXPECT_THAT(MenuTexts(TopMenu(frame_.get(), 2)),
              ElementsAre("Sharing &Rule Manager...", "-", "&Preferences...", "-",
                          "&Sort Devices by"));
  EXPECT_THAT(MenuTexts(TopMenu(frame_.get(), 3)),
              ElementsAre("&Contents...", "Online &Forum", "&On the Web", "-", "&About..."));
  EXPECT_EQ(frame_->Action(ID_SHARE)->shortcut(), QKeySequence(Qt::Key_F5));
  EXPECT_EQ(frame_->Action(ID_FIND_DEVICE)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
  EXPECT_EQ(frame_->windowTitle().toStdString(), "Quillory (Server) - www.verdanto.example");
  EXPECT_EQ(frame_->minimumSize(), QSize(500, 320));

  CMFCToolBarExt* bar = frame_->ToolBar();
  EXPECT_EQ(bar->ButtonText(ID_SHARE).toStdString(), "Share Device");
  EXPECT_EQ(bar->ButtonText(ID_STOP_SHARING).toStdString(), "Stop Sharing");
  EXPECT_EQ(bar->ButtonText(ID_SHARE_PORT).toStdString(), "Share Port");
  EXPECT_EQ(bar->ButtonText(ID_STOP_PORT_SHARING).toStdString(), "Stop Port Sharing");
  EXPECT_EQ(bar->ButtonText(ID_DEVICE_PROPERTIES).toStdString(), "Device Properties");
  EXPECT_EQ(bar->ButtonText(ID_PORT_PROPERTIES).toStdString(), "Port Properties");
  EXPECT_EQ(bar->ButtonText(ID_REMOVE_CLIENT).toStdString(), "Remove Client");
  // Tool buttons are looked up by object name. MenuButtonPopup splits the button, so a click on
  // its face runs the command and the arrow opens the menu checked below.
  auto* share = bar->findChild<QToolButton*>("button32778");
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(share->popupMode(), QToolButton::MenuButtonPopup);
  EXPECT_THAT(MenuTexts(share->menu()),
              ElementsAre("&Share Device", "&Advanced Device Sharing..."));
  // With no row, the action part is empty; Preferences and Help stay.
  for (int id : CMFCToolBarExt::DynamicCommands()) EXPECT_FALSE(bar->IsButtonVisible(id)) << id;
  EXPECT_NE(bar->findChild<QToolButton*>("button32781"), nullptr);
  EXPECT_NE(bar->findChild<QToolButton*>("button32784"), nullptr);
  EXPECT_FALSE(frame_->IsCommandEnabled(ID_FIND_DEVICE));  // empty list
  EXPECT_TRUE(frame_->IsCommandEnabled(ID_RULE_MANAGER));
}

// Within one menu no two entries share a mnemonic letter: Alt+letter reaches one command.
TEST_F(FrameTest, MenuMnemonicsAreUniqueInEachMenu) {
  for (QAction* top : frame_->menuBar()->actions()) {
    // A new map for each menu: the same letter may recur in different menus, since a mnemonic is
    // resolved within the open one.
    std::map<QChar, std::string> seen;
    for (QAction* a : top->menu()->actions()) {
      const QString t = a->text();
      const int amp = t.indexOf(QLatin1Char('&'));
      // Skips separators and entries without a mnemonic, and a trailing ampersand, where reading
      // the next character would run past the end.
      if (amp < 0 || amp + 1 >= t.size()) continue;
      // Mnemonics ignore case, so letters are compared in lower case: "E&xit" has its ampersand at
      // 1 and gives x.
      const QChar key = t.at(amp + 1).toLower();
      EXPECT_EQ(seen.count(key), 0u) << top->text().toStdString() << ": "
                                     << t.toStdString() << " and " << seen[key];
      seen[key] = t.toStdString();
    }
  }
}

// The help describes the USB Device menu as it is: every entry it lists is in the menu.
TEST_F(FrameTest, HelpListsOnlyTheEntriesOfTheDeviceMenu) {
  QFile file(QStringLiteral(KELVARDGUI_HELP_FILE));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString help = QString::fromUtf8(file.readAll());
  const int start = help.indexOf(QStringLiteral("<h2 id=\"device\">"));
  // Searched from the heading onwards, so the section ends at its own list and entries of later
  // lists are not counted.
  const int end = help.indexOf(QStringLiteral("</dl>"), start);
  ASSERT_GE(start, 0);
  QStringList menu;
  // The help writes the names without mnemonic marks, so the ampersands are removed before
  // comparing.
  for (QAction* a : TopMenu(frame_.get(), 1)->actions()) menu << a->text().remove(QLatin1Char('&'));
  const QString section = help.mid(start, end - start);
  int at = 0;
  int items = 0;
  while ((at = section.indexOf(QStringLiteral("<dt>"), at)) >= 0) {
    const int close = section.indexOf(QStringLiteral("</dt>"), at);
    // The 4 is the length of the opening tag. For "<dt>Share</dt>" at 0 the closing tag is at 9,
    // so 5 characters from position 4 are taken.
    const QString item = section.mid(at + 4, close - at - 4);
    EXPECT_TRUE(menu.contains(item)) << item.toStdString();
    at = close;
    ++items;
  }
  // The menu has seven commands besides its separator. The count also fails the test if an entry
  // is missing from the help, or if the loop found nothing to compare.
  EXPECT_EQ(items, 7);
}

// Each kind of row against the commands that depend on the selection.
TEST_F(FrameTest, CommandsFollowTheSelectedRow) {
  ScriptWorld();
  // The order matters: enabled commands are gathered in this order and ElementsAreArray compares
  // by position, so the lists in the table below must follow it.
  const std::vector<int> ids = {ID_SHARE,           ID_ADVANCED_SHARING, ID_STOP_SHARING,
                                ID_STOP_PORT_SHARING, ID_STOP_SHARING_MENU, ID_DEVICE_PROPERTIES,
                                ID_PROPERTIES,      ID_PORT_PROPERTIES,  ID_REMOVE_CLIENT,
                                ID_DISCONNECT_DEVICE};
  struct Case {
    const char* what;
    // Group 0 holds the devices, including the rule left by an unplugged one, group 1 the shared
    // ports and group 2 the callback connections.
    int group;
    int64_t listId;
    std::vector<int> enabled;
  } cases[] = {
      {"ready device", 0, 1,
       {ID_SHARE, ID_ADVANCED_SHARING, ID_DEVICE_PROPERTIES, ID_PROPERTIES}},
      {"shared device in use", 0, 2,
       {ID_ADVANCED_SHARING, ID_STOP_SHARING, ID_STOP_SHARING_MENU, ID_DEVICE_PROPERTIES,
        ID_PROPERTIES, ID_DISCONNECT_DEVICE}},
      {"shared device without client", 0, 4,
       {ID_ADVANCED_SHARING, ID_STOP_SHARING, ID_STOP_SHARING_MENU, ID_DEVICE_PROPERTIES,
        ID_PROPERTIES}},
      {"unplugged device's rule", 0, 10005,
       {ID_STOP_SHARING, ID_STOP_SHARING_MENU, ID_DEVICE_PROPERTIES, ID_PROPERTIES}},
      {"shared port", 1, 10006,
       {ID_STOP_PORT_SHARING, ID_STOP_SHARING_MENU, ID_PROPERTIES, ID_PORT_PROPERTIES}},
      {"callback connection", 2, 3, {ID_REMOVE_CLIENT}},
  };
  for (const Case& c : cases) {
    // Selecting the row is what updates the command state, so a row that cannot be found ends the
    // test instead of checking the previous row again.
    ASSERT_TRUE(Select(c.group, c.listId)) << c.what;
    std::vector<int> enabled;
    for (int id : ids)
      if (frame_->IsCommandEnabled(id)) enabled.push_back(id);
    EXPECT_THAT(enabled, ElementsAreArray(c.enabled)) << c.what;
    // The tool bar shows exactly the enabled actions; the menu entries follow too.
    for (int id : CMFCToolBarExt::DynamicCommands()) {
      // Compared with the frame's own answer rather than the table, which ties button visibility
      // to the same state for every dynamic command.
      EXPECT_EQ(frame_->ToolBar()->IsButtonVisible(id), frame_->IsCommandEnabled(id))
          << c.what << " " << id;
    }
    EXPECT_EQ(frame_->Action(ID_SHARE)->isEnabled(), frame_->IsCommandEnabled(ID_SHARE)) << c.what;
    EXPECT_TRUE(frame_->IsCommandEnabled(ID_FIND_DEVICE));
  }
  // Share Port is the model's call: a ready device on a port without a rule can have it.
  ASSERT_TRUE(Select(0, 1));
  // The expected value comes from the model, so this checks that the frame agrees with it, not
  // what the answer is for this device.
  EXPECT_EQ(frame_->IsCommandEnabled(ID_SHARE_PORT), model_->CanSharePort(1));
  ASSERT_TRUE(Select(2, 3));
  EXPECT_FALSE(frame_->IsCommandEnabled(ID_SHARE_PORT));
}

// Removing a client depends on the model still knowing its id, not on the row being visible. The
// second half follows the command through refusal by the user, success and refusal by the API.
TEST_F(FrameTest, RemoveIsDisabledOnceTheClientLeftTheModel) {
  ScriptWorld();
  ASSERT_TRUE(Select(2, 3));
  // The client map forgets the id while the row is still shown.
  ApiCallbackRecord gone = Client(3, 1, "client-host", 33001);
  // Id 77 goes straight into the view and not through the model, which gives a row that can be
  // selected but has no client behind it.
  ListRowDataShort row;
  row.nListId = 77;
  row.strTitle = u"stale";
  view_->UpdateClientItem(row);
  ASSERT_TRUE(Select(2, 77));
  EXPECT_FALSE(frame_->IsCommandEnabled(ID_REMOVE_CLIENT));
  (void)gone;
  // Back to client 3, which the model still holds, so the command goes through again.
  ASSERT_TRUE(Select(2, 3));
  // Asked first: No sends nothing, Yes sends the id; a refusal is reported.
  answer_ = QMessageBox::No;
  frame_->OnCommand(ID_REMOVE_CLIENT);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(boxes_[0].owner, frame_.get());
  EXPECT_EQ(Calls(), "");
  answer_ = QMessageBox::Yes;
  frame_->OnCommand(ID_REMOVE_CLIENT);
  EXPECT_EQ(Calls(), "ZqVenRemoveClient(3)\n");
  // Success adds no box of its own: the two so far are the question answered No and the question
  // answered Yes.
  EXPECT_EQ(boxes_.size(), 2u);
  // The scripted result stays in force for later calls of that function until it is set again.
  fake_.SetResult("ZqVenRemoveClient", 8);
  frame_->OnCommand(ID_REMOVE_CLIENT);
  EXPECT_EQ(Calls(), "ZqVenRemoveClient(3)\n");
  // The refused attempt adds two boxes, the question at index 2 and the permission text at index
  // 3.
  ASSERT_EQ(boxes_.size(), 4u);
  EXPECT_EQ(boxes_[3].text.toStdString(),
            "You do not have sufficient permissions to perform this operation.\nRun the program as "
            "an administrator.\n");
}

// The list's context menu offers the commands with the menu bar's enabling, and marks the
// sort order in use.
TEST_F(FrameTest, ContextMenusFollowTheCommandState) {
  ScriptWorld();
  ASSERT_TRUE(Select(0, 4));  // shared, no client: no Share, no Disconnect
  // Sort type 2 is the one that must show up as the checked "Port Number" entry below.
  view_->SetSortType(2);
  std::map<QString, bool> enabled;
  std::map<QString, bool> checked;
  // Queued before the menu opens, because the entries can be read only while it is open. The
  // lambda runs from the event loop inside ShowContextMenu, and closing the menu lets that call
  // return.
  QTimer::singleShot(0, [&] {
    QMenu* menu = view_->OpenContextMenu();
    // Inside a lambda ASSERT leaves just the lambda. The maps would then stay empty and the checks
    // after ShowContextMenu would fail.
    ASSERT_NE(menu, nullptr);
    // A std::function, because the walk calls itself for submenus and a plain lambda cannot name
    // itself.
    std::function<void(QMenu*)> walk = [&](QMenu* m) {
      for (QAction* a : m->actions()) {
        if (a->menu()) walk(a->menu());
        // Submenu titles and separators are not commands; a submenu's entries were already
        // collected by the recursive call above.
        if (a->isSeparator() || a->menu()) continue;
        enabled[a->text()] = a->isEnabled();
        if (a->isCheckable()) checked[a->text()] = a->isChecked();
      }
    };
    walk(menu);
    menu->close();
  });
  view_->ShowContextMenu(1, QPoint(10, 10));
  EXPECT_FALSE(enabled["&Share Device"]);
  EXPECT_FALSE(enabled["&Disconnect Device from Client"]);
  EXPECT_TRUE(enabled["S&top Sharing"]);
  EXPECT_TRUE(enabled["&Properties..."]);
  // The whole map is compared, so besides the mark on the right entry this proves that no other
  // entry is checkable.
  EXPECT_EQ(checked, (std::map<QString, bool>{
                         {"Default Order", false}, {"Name", false}, {"Port Number", true}}));
}

TEST_F(FrameTest, ShareSendsTheDeviceAndReportsARefusal) {
  ScriptWorld();
  ASSERT_TRUE(Select(0, 1));
  frame_->OnCommand(ID_SHARE);
  EXPECT_EQ(Calls(), "ZqVenShareDevice(1)\n");
  EXPECT_TRUE(boxes_.empty());
  // With the API refusing, the drop-down's own command id must send the same call as the plain
  // Share command and then report the failure.
  fake_.SetResult("ZqVenShareDevice", 1);
  frame_->OnCommand(ID_SHARE_DEVICE_MENU);
  EXPECT_EQ(Calls(), "ZqVenShareDevice(1)\n");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.toStdString(), "Cannot share USB device.");
  EXPECT_EQ(boxes_[0].caption.toStdString(), "Quillory (Server)");
  EXPECT_EQ(boxes_[0].icon, QMessageBox::Warning);
  // This warning has no owner window, unlike the boxes that other commands raise with the frame as
  // owner.
  EXPECT_EQ(boxes_[0].owner, nullptr);
  // A rule row and a shared device: nothing is sent.
  ASSERT_TRUE(Select(0, 10005));
  frame_->OnCommand(ID_SHARE);
  ASSERT_TRUE(Select(0, 4));
  frame_->OnCommand(ID_SHARE);
  // One check for both rows. OnCommand is called directly, without passing a greyed menu entry, so
  // the handler itself has to hold back the call.
  EXPECT_EQ(Calls(), "");
}

TEST_F(FrameTest, DisconnectAsksFirstAndShowsTheResultsText) {
  ScriptWorld();
  // A device no client uses: no question, nothing sent.
  for (int64_t id : {4, 1}) {
    ASSERT_TRUE(Select(0, id));
    // Yes is set on purpose: if a question were asked by mistake, the call would go out and the
    // check on Calls() would catch it too.
    answer_ = QMessageBox::Yes;
    frame_->OnCommand(ID_DISCONNECT_DEVICE);
    EXPECT_TRUE(boxes_.empty()) << id;
    EXPECT_EQ(Calls(), "") << id;
  }

  ASSERT_TRUE(Select(0, 2));
  // The same selected row serves the refusal here and the table below; device 2 is the one in use
  // by a client.
  answer_ = QMessageBox::No;
  frame_->OnCommand(ID_DISCONNECT_DEVICE);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.toStdString(),
            "The device may be in use by another user. Disconnect anyway?");
  EXPECT_EQ(boxes_[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(boxes_[0].owner, frame_.get());
  EXPECT_EQ(Calls(), "");

  // "occured": the console's own text, misspelt in the original and kept on purpose.
  struct Case {
    // Result 0 raises nothing further. Each other value picks its own text, shown after the
    // question.
    uint32_t result;
    const char* text;
  } cases[] = {{0, nullptr},
               {5, "Cannot disconnect USB device because device not found."},
               {20, "This USB device not connected."},
               {31, "Error occured while disconnect device."}};
  for (const Case& c : cases) {
    // Cleared for each case so that index 0 is the question and index 1, if present, the result's
    // text.
    boxes_.clear();
    answer_ = QMessageBox::Yes;
    fake_.SetResult("ZqVenDisconnectDevice", c.result);
    frame_->OnCommand(ID_DISCONNECT_DEVICE);
    EXPECT_EQ(Calls(), "ZqVenDisconnectDevice(2)\n");
    // One box for the question alone on success, two when the result has a text to show.
    ASSERT_EQ(boxes_.size(), c.text ? 2u : 1u) << c.result;
    if (c.text) {
      EXPECT_EQ(boxes_[1].text.toStdString(), c.text);
    }
  }
}

TEST_F(FrameTest, StopSharingOfADeviceInUseAsksToUnshare) {
  ScriptWorld();
  ASSERT_TRUE(Select(0, 2));
  answer_ = QMessageBox::No;
  frame_->OnCommand(ID_STOP_SHARING);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.toStdString(),
            "The device may be in use by another user. Unshare anyway?");
  EXPECT_EQ(Calls(), "");
  // Same row, other command id: the menu's Stop Sharing must take the same path as the tool bar's.
  answer_ = QMessageBox::Yes;
  frame_->OnCommand(ID_STOP_SHARING_MENU);
  EXPECT_NE(Calls(), "");  // the model's unshare went out
}

TEST_F(FrameTest, SettingsTransferFailuresNameTheArea) {
  StartModel();
  // "occured": the console's own texts, misspelt in the original and kept on purpose.
  struct Case {
    int command;
    const char* fn;
    uint32_t result;
    const char* text;
    // Defaults to empty, so a case without a reason expects the bare text; the malformed file
    // expects the reason on a new line after it.
    const char16_t* why = u"";  // the reason the service gave for a refused import
  } cases[] = {
      {ID_EXPORT, "ZqVenExportSettingsW", 0, nullptr},
      {ID_EXPORT, "ZqVenExportSettingsW", 5,
       "Error occured while exporting settings. Be sure to specify file on a local disk in the "
       "writable area."},
      {ID_IMPORT, "ZqVenImportSettingsW", 5,
       "Error occured while importing settings. Be sure to specify file on a local disk in the "
       "readable area."},
      {ID_IMPORT, "ZqVenImportSettingsW", 8,
       "You do not have sufficient permissions to perform this operation.\nRun the program as an "
       "administrator.\n"},
      {ID_EXPORT, "ZqVenExportSettingsW", 8,
       "You do not have sufficient permissions to perform this operation.\nRun the program as an "
       "administrator.\n"},
      {ID_EXPORT, "ZqVenExportSettingsW", 3, "Error occured while exporting settings."},
      {ID_IMPORT, "ZqVenImportSettingsW", 3, "Error occured while importing settings."},
      // A malformed file: the text, then the parser's message with its line.
      {ID_IMPORT, "ZqVenImportSettingsW", 1,
       "Error occured while importing settings.\nThe file is not well-formed XML: not "
       "well-formed (invalid token) at line 1.",
       u"The file is not well-formed XML: not well-formed (invalid token) at line 1."},
  };
  // Replaces the file dialog. The flag it is given is ignored, so exports and imports both get
  // this path.
  frame_->SetFileChooser([](bool) { return QStringLiteral("/tmp/settings.xml"); });
  for (const Case& c : cases) {
    boxes_.clear();
    fake_.SetResult(c.fn, c.result);
    // Set in every round, even when empty, so that a reason from one case cannot leak into the
    // next.
    fake_.SetImportError(c.why);
    frame_->OnCommand(c.command);
    EXPECT_EQ(Calls(), std::string(c.fn) + "(/tmp/settings.xml)\n");
    // Transfers ask no question first, so a failure gives exactly one box and success none.
    ASSERT_EQ(boxes_.size(), c.text ? 1u : 0u);
    if (!c.text) continue;
    EXPECT_EQ(boxes_[0].text.toStdString(), c.text);
    EXPECT_EQ(boxes_[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes_[0].owner, frame_.get());
  }
  // Cancel sends nothing.
  frame_->SetFileChooser([](bool) { return QString(); });
  frame_->OnCommand(ID_EXPORT);
  EXPECT_EQ(Calls(), "");
}

// An import the service took, but not as the file stands, is shown as done with what was not
// taken (the service's lines) and a pointer to the service's log, as a warning, not an error.
TEST_F(FrameTest, AnImportThatChangedThingsShowsWhat) {
  StartModel();
  frame_->SetFileChooser([](bool) { return QStringLiteral("/tmp/settings.xml"); });
  // Result 0 together with a non-empty import text is the combination that means "done, but with
  // changes".
  fake_.SetResult("ZqVenImportSettingsW", 0);
  fake_.SetImportError(
      u"The TCP port \"70000\" is not a port (1 to 65535); the port is not imported.\n"
      u"The file is of format version 4, newer than this service's 3: what version 3 does not "
      u"know of it is not imported.");
  frame_->OnCommand(ID_IMPORT);
  // The log's path is asked for after the import, and just when there is something to report: the
  // unchanged import further down sends the import call alone.
  EXPECT_EQ(Calls(), "ZqVenImportSettingsW(/tmp/settings.xml)\nZqVenLogGetPath()\n");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.toStdString(),
            "Settings imported. Not everything was taken as the file holds it:\n"
            "The TCP port \"70000\" is not a port (1 to 65535); the port is not imported.\n"
            "The file is of format version 4, newer than this service's 3: what version 3 does "
            "not know of it is not imported.");
  EXPECT_EQ(boxes_[0].icon, QMessageBox::Warning);
  EXPECT_EQ(boxes_[0].owner, frame_.get());
  // Taken as it stands: nothing to show.
  boxes_.clear();
  // With the text emptied and the result still 0, the import counts as taken whole and stays
  // silent.
  fake_.SetImportError(u"");
  frame_->OnCommand(ID_IMPORT);
  EXPECT_EQ(Calls(), "ZqVenImportSettingsW(/tmp/settings.xml)\n");
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(FrameTest, TcpPortInUseMessageReachesTheFrame) {
  // Posted first to show that this message raises no box: one box is expected after both have been
  // handled.
  EXPECT_TRUE(view_->PostMainWindowMessage(WM_API_EVENT7));
  EXPECT_TRUE(view_->PostMainWindowMessage(WM_TCP_PORT_IN_USE));
  // Posted messages arrive through the event loop, so it is pumped until the box appears. The
  // extra processEvents after it gives a surplus box the chance to show up before the count.
  ASSERT_TRUE(PumpUntil([&] { return !boxes_.empty(); }));
  QApplication::processEvents();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text.toStdString(),
            "Specified TCP port is in use already.\nTry to use another TCP port.\nThe service is "
            "not listening: no client can connect until its port is changed (Preferences, "
            "Network).");
  EXPECT_EQ(boxes_[0].icon, QMessageBox::Critical);
  EXPECT_EQ(boxes_[0].owner, frame_.get());
}

// A dialog factory that answers the "Add Remote USB Client" dialog.
class ConnectDialogs : public IShellDialogs {
 public:
  // What the dialog appears to have been filled in with; the test changes it between runs.
  AddRemoteClientData answer;
  bool ok = true;
  // This and the other dialogs below do nothing and report as if they had been cancelled.
  bool RunDeviceSheet(QWidget*, DevicePropertiesSheet&) override { return false; }
  bool RunPortSheet(QWidget*, PortPropertiesSheet&) override { return false; }
  bool RunPortLabelDialog(QWidget*, const std::u16string&, std::u16string&) override { return false; }
  void RunRulesDialog(QWidget*, const RulesDialogData&) override {}
  void RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>&,
                          const std::map<DWORD, ApiDeviceRecord>&) override {}
  void RunTroubleDialog(QWidget*, const std::u16string&) override {}
  bool RunAddRemoteClientDialog(QWidget*, AddRemoteClientData& data) override {
    // The values offered by the frame are saved first, because the next assignment overwrites the
    // whole record with the answer.
    seenPort = data.wPort;
    seenMessage = data.strMessage;
    data = answer;
    return ok;
  }
  void RunPreferences(QWidget*) override {}
  int RunAboutBox(QWidget*, const AboutBoxData&) override { return 0; }
  std::unique_ptr<IFindItemDialog> CreateFindDialog(QWidget*, IFindTarget*) override {
    return nullptr;
  }
  uint16_t seenPort = 0;
  std::u16string seenMessage;
};

TEST_F(FrameTest, ConnectToClientRemembersTheHostAndSendsThePlainName) {
  StartModel();
  ConnectDialogs dialogs;
  // The dialog factory is global and this one lives on the test's stack, so the previous pointer
  // is put back right after each command.
  IShellDialogs* before = GetShellDialogs();
  SetShellDialogs(&dialogs);
  // Blanks at both ends, two leading backslashes and a trailing one: everything around the plain
  // name has to go.
  dialogs.answer.strHost = u"  \\\\OFFICE-PC\\ ";
  // 0x1234 is 4660 in the API call, and its two bytes differ, so the stored byte order can be
  // checked.
  dialogs.answer.wPort = 0x1234;
  dialogs.answer.strMessage = u"hello";
  dialogs.answer.bRequireAuthentication = false;
  // Given although authentication is off, to prove that it is then left out of the call.
  dialogs.answer.strPassword = u"secret";
  frame_->OnCommand(ID_CONNECT_TO_CLIENT);
  SetShellDialogs(before);
  EXPECT_EQ(dialogs.seenPort, 33001);
  EXPECT_EQ(PalUtf16ToUtf8(dialogs.seenMessage),
            "Please, authorize this callback connection request in order to access my USB "
            "devices.");
  const std::string calls = Calls();
  // rfind with position 0 is a prefix test: the call must start with this host and port, and the
  // arguments after them are left open.
  EXPECT_EQ(calls.rfind("ZqVenConnectToClient(OFFICE-PC,4660", 0), 0u) << calls;
  EXPECT_EQ(calls.find("secret"), std::string::npos) << "no password without authentication";
  std::vector<uint8_t> port;
  ASSERT_TRUE(CProgramSettings().ReadBinary(false, u"LastUsedTcpPort", &port, 16));
  // Stored as two bytes with the low one first: 0x1234 becomes 34 12.
  EXPECT_THAT(port, ElementsAre(0x34, 0x12));
  std::vector<uint8_t> host;
  ASSERT_TRUE(CProgramSettings().ReadBinary(false, u"LastUsedHost", &host, 256));
  // The plain name is remembered, with its zero: no blanks, no backslashes.
  std::u16string remembered(host.size() / 2, u'\0');
  std::memcpy(remembered.data(), host.data(), remembered.size() * 2);
  // The literal has 9 characters, so a length of 10 takes in its terminating zero, which the
  // stored value must hold as well.
  EXPECT_EQ(remembered, std::u16string(u"OFFICE-PC", 10));

  // Port 0 is never sent (nor remembered).
  dialogs.answer.wPort = 0;
  SetShellDialogs(&dialogs);
  frame_->OnCommand(ID_CONNECT_TO_CLIENT);
  SetShellDialogs(before);
  EXPECT_EQ(Calls(), "");
  // Read again to show that the refused port 0 did not replace the 4660 stored by the first run.
  ASSERT_TRUE(CProgramSettings().ReadBinary(false, u"LastUsedTcpPort", &port, 16));
  EXPECT_THAT(port, ElementsAre(0x34, 0x12));
}

// A placement saved at another scale is brought onto the available screen.
TEST(WindowPlacementTest, RestoredPlacementIsClampedToTheScreen) {
  // A window that is too large shrinks to the screen, and one that sticks out is moved with its
  // size kept. For the third row, 1280 - 600 = 680 and 800 - 400 = 400 give the new corner.
  const QRect screen(0, 0, 1280, 800);
  struct Case {
    QRect stored, shown;
  } cases[] = {
      {{100, 100, 600, 400}, {100, 100, 600, 400}},     // fits: unchanged
      {{100, 100, 2400, 1500}, {0, 0, 1280, 800}},      // saved at scale 2
      {{1000, 700, 600, 400}, {680, 400, 600, 400}},    // hangs off the bottom right
      {{-300, -50, 600, 400}, {0, 0, 600, 400}},        // off the top left
  };
  for (const Case& c : cases) EXPECT_EQ(ClampPlacementToScreen(c.stored, screen), c.shown) << c.stored.x();
  // The screen's own origin counts, as on a second monitor: 1280 + 1920 - 100 = 3100 across and
  // 1080 - 100 = 980 down.
  EXPECT_EQ(ClampPlacementToScreen(QRect(5000, 5000, 100, 100), QRect(1280, 0, 1920, 1080)),
            QRect(3100, 980, 100, 100));
}

TEST(WindowPlacementTest, AMinimisedPlacementNeverStartsMinimised) {
  struct Case {
    // Show values 2 and 7 are replaced, by 3 when flags is 2 and by 1 when it is 0. Values 1 and 3
    // come through unchanged.
    uint32_t flags, show, expected;
  } cases[] = {{0, 2, 1}, {0, 7, 1}, {2, 2, 3}, {2, 7, 3}, {0, 1, 1}, {2, 3, 3}, {0, 3, 3}};
  for (const Case& c : cases) {
    StoredWindowPlacement p{};
    p.flags = c.flags;
    p.showCmd = c.show;
    EXPECT_EQ(FixStoredPlacement(p).showCmd, c.expected) << c.flags << " " << c.show;
  }
}

TEST_F(FrameTest, PlacementIsSavedOnCloseAndRestoredOnce) {
  frame_->setGeometry(40, 50, 700, 500);
  frame_->show();
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  // Read after the window is visible, because showing it may still adjust the geometry that was
  // asked for.
  const QRect before = frame_->geometry();
  // Closing is what writes the placement, so it has to come before the settings are read.
  frame_->close();
  std::vector<uint8_t> data;
  ASSERT_TRUE(CProgramSettings().ReadBinary(false, u"LastWindowPosition", &data, 64));
  // The record is 44 bytes and its length field repeats that size; the assertion also keeps the
  // memcpy below within the data.
  ASSERT_EQ(data.size(), 44u);
  StoredWindowPlacement p;
  std::memcpy(&p, data.data(), 44);
  EXPECT_EQ(p.length, 44u);
  EXPECT_EQ(p.showCmd, 1u);
  EXPECT_EQ(p.right - p.left, before.width());

  // A second frame on the same model takes the place of a program restart: it has nothing but the
  // stored settings to get its size from.
  CMainFrame second(model_.get());
  ASSERT_TRUE(second.Create());
  second.RestorePlacement();
  EXPECT_EQ(second.geometry().size(), before.size());
  // Differs from the stored 700 by 500, so a second restore that took effect would be noticed.
  second.resize(600, 400);
  second.RestorePlacement();  // once per frame only
  EXPECT_EQ(second.size(), QSize(600, 400));
}

}  // namespace
