/*
 * Turns command numbers from menus, tool bar, shortcuts and the device list into model operations
 * or library calls on the selected row. Create builds the window and wires the view's callbacks
 * back to the frame. From then on a timer, the menus and selection changes all lead to
 * UpdateCommandUI, which asks IsCommandEnabled what may run. OnCommand does not consult that
 * answer, so the handlers repeat the checks on a freshly read row, ask the user where a client
 * could be cut off, and make library calls through CallApi. The window's placement is read back
 * once and written on each close request.
 */
#include "gui/windows/main_frame.h"

#include <algorithm>
#include <vector>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include "gui/app/api_binding.h"
#include "gui/windows/api_call.h"
#include "gui/windows/device_list_view.h"
#include "gui/windows/gui_settings.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_device_images.h"
#include "gui/windows/img_visual_manager.h"
#include "gui/windows/message_box.h"
#include "gui/windows/status_pane.h"
#include "gui/windows/tool_bars.h"

namespace {

// A refused request's text: the rights text for result 8, the command's own otherwise.
QString ResultText(uint32_t result, uint32_t otherwiseId) {
  return GuiText(result == 8 ? 39 : otherwiseId);
}

// An empty list gives false. The state numbers passed here are repeated in IsCommandEnabled and in
// the command handlers, so a change in one place has to be made in the other.
bool StateIn(DWORD state, std::initializer_list<DWORD> states) {
  for (DWORD s : states)
    if (state == s) return true;
  return false;
}

// Menu and tool bar states can lag behind a change in the service by about this long when nothing
// else triggers an update.
constexpr int kIdleUpdateMs = 200;

}  // namespace

// For example, showCmd 2 with flags 2 becomes 3, and showCmd 2 or 7 with flags 0 becomes 1. Other
// values pass through unchanged, and the flags are left as they were.
StoredWindowPlacement FixStoredPlacement(StoredWindowPlacement p) {
  if (p.showCmd == SW_SHOWMINIMIZED_CMD || p.showCmd == SW_SHOWMINNOACTIVE_CMD)
    p.showCmd = (p.flags & WPF_RESTORETOMAXIMIZED) ? SW_SHOWMAXIMIZED_CMD : SW_SHOWNORMAL_CMD;
  return p;
}

// The size is cut first, then the position is corrected. With an available area of 1920x1040 at
// (0,0), a 650x470 rectangle at (1800,100) has its right edge at 2449; moving that edge to 1919
// puts the left edge at 1270, and the vertical position stays.
QRect ClampPlacementToScreen(const QRect& rect, const QRect& available) {
  // An invalid area has no positive size to fit into, and cutting to it would leave an empty
  // rectangle, so the input is returned as it is.
  if (!available.isValid()) return rect;
  QRect r(rect.topLeft(), QSize(std::min(rect.width(), available.width()),
                                std::min(rect.height(), available.height())));
  if (r.right() > available.right()) r.moveRight(available.right());
  if (r.bottom() > available.bottom()) r.moveBottom(available.bottom());
  // The left and top corrections can run last because the rectangle is already no larger than the
  // area: pulling these edges in cannot push the opposite ones out.
  if (r.left() < available.left()) r.moveLeft(available.left());
  if (r.top() < available.top()) r.moveTop(available.top());
  return r;
}

CMainFrame::CMainFrame(CShellDataModel* model, QWidget* parent)
    : QMainWindow(parent), m_pModel(model) {
  setObjectName("mainFrame");
  // The model's calls for the window run on the API worker while the window goes on. The
  // model may outlive the frame or go first: the runner holds only a guarded pointer.
  if (m_pModel) {
    QPointer<CMainFrame> self(this);
    m_pModel->SetApiCallRunner([self](const std::function<uint32_t()>& call) {
      return RunApiCallFor(self.data(), call);
    });
  }
}

CMainFrame::~CMainFrame() {
  // The view's callbacks reach frame members such as m_pFind, which are destroyed right after this
  // body. The view is therefore shut down here, before the base class deletes the child widgets.
  if (m_pView) m_pView->Shutdown();
}

// Callers pass lambdas that capture their locals by reference, so the call must have ended by the
// time this returns. They read a result of 0 as success.
uint32_t CMainFrame::CallApi(const std::function<uint32_t()>& call) {
  return RunApiCallFor(this, call);
}

bool CMainFrame::Confirm(const QString& text) {
  GuiMessageBoxRequest r;
  r.owner = this;
  r.text = text;
  r.caption = Q16(kProductCaption);
  r.icon = QMessageBox::Question;
  r.buttons = QMessageBox::Yes | QMessageBox::No;
  // Any answer other than Yes counts as a refusal.
  return GuiMessageBox(r) == QMessageBox::Yes;
}

void CMainFrame::WarnText(const QString& text) {
  GuiMessageBoxRequest r;
  r.owner = this;
  r.text = text;
  r.caption = Q16(kProductCaption);
  r.icon = QMessageBox::Warning;
  GuiMessageBox(r);
}

// Gives null for a command without a menu item, such as ID_REMOVE_CLIENT, which BuildMenus does
// not add.
QAction* CMainFrame::Action(int id) const {
  auto it = m_actions.find(id);
  return it == m_actions.end() ? nullptr : it->second;
}

// The menu owns the action; m_actions only refers to it so that UpdateCommandUI can set its state.
// Each id should be added once: a second action with the same id would replace the first in the
// map, and the first would no longer be updated.
QAction* CMainFrame::AddCommand(QMenu* menu, int id, const QString& text) {
  QAction* a = menu->addAction(text);
  connect(a, &QAction::triggered, this, [this, id] { OnCommand(id); });
  m_actions[id] = a;
  return a;
}

// The order matters: the status pane is given the view, the callbacks are set before the view
// creates its window, and m_pStatus exists before the details callback that uses it. False means
// that the view's window could not be created; the menus and tool bar exist by then, but there is
// no central widget or timer.
bool CMainFrame::Create() {
  setWindowTitle(Q16(kProductCaption) + QStringLiteral(" - ") + Q16(kMakerWebHost));
  setMinimumSize(500, 320);
  resize(650, 470);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  BuildMenus();
  m_pToolBar = new CMFCToolBarExt(this);
  m_pToolBar->CreateToolBar([this](int id) { OnCommand(id); });
  addToolBar(Qt::TopToolBarArea, m_pToolBar);

  m_pView = new CListViewDevices(this);
  m_pView->SetModel(m_pModel);
  m_pStatus = new CStatusBarExt(this);
  m_pStatus->CreatePane(m_pView, m_pModel);
  m_pView->SetDetailsRefresh([this] { m_pStatus->UpdateDetails(); });
  m_pView->SetCommandSink([this](int id) { OnCommand(id); });
  m_pView->SetCommandEnabled([this](int id) { return IsCommandEnabled(id); });
  m_pView->SetMessageSink([this](uint32_t m) { OnPrivateMessage(m); });
  // The image list is built before the view sizes its icons; a device's icon found later
  // rebuilds that device's rows.
  CShellDataModel* model = m_pModel;
  GetBigImages().SetDeviceRefresh([model](const DeviceKey& k) {
    if (model) model->RefreshDeviceByIds(k.wVid, k.wPid, k.wRevision);
  });
  GetBigImages().Init();
  // Nothing below runs after a failure, so the selection signal, the find dialog and the idle
  // timer are only set up for a working list.
  if (!m_pView->CreateInFrame()) return false;
  setCentralWidget(m_pView);
  addDockWidget(Qt::BottomDockWidgetArea, m_pStatus);
  connect(m_pView, &CListViewDevices::SelectionChanged, this, [this] {
    m_pStatus->UpdateDetails();
    UpdateCommandUI();
  });
  m_pView->List()->setFocus();

  // The find dialog is optional. Without a dialog factory, or when the factory returns nothing,
  // m_pFind stays null, which is why its users test it first.
  if (IShellDialogs* d = GetShellDialogs()) {
    m_pFind = d->CreateFindDialog(this, m_pView);
    if (m_pFind) m_pFind->CollapseOptions();
  }
  m_pView->SetFindReset([this] {
    if (m_pFind) m_pFind->ResetSearchStart();
  });

  // F3 runs the next search; Shift+F3 searches upwards.
  for (bool up : {false, true}) {
    // Both shortcuts share one dialog, so each press sets the direction before searching and does
    // not depend on the key used last.
    auto* f3 = new QShortcut(up ? QKeySequence(Qt::SHIFT | Qt::Key_F3) : QKeySequence(Qt::Key_F3), this);
    connect(f3, &QShortcut::activated, this, [this, up] {
      if (!m_pFind) return;
      m_pFind->SetSearchUp(up);
      m_pFind->FindNext();
    });
  }

  auto* idle = new QTimer(this);
  connect(idle, &QTimer::timeout, this, &CMainFrame::UpdateCommandUI);
  idle->start(kIdleUpdateMs);
  // Without this first pass the commands would keep their initial states until the timer first
  // fires.
  UpdateCommandUI();
  return true;
}

void CMainFrame::BuildMenus() {
  QMenuBar* bar = menuBar();
  QMenu* program = bar->addMenu(QStringLiteral("&Program"));
  AddCommand(program, ID_CHECK_NEW_VERSION, QStringLiteral("Check for New &Version"));
  AddCommand(program, ID_EXPORT, QStringLiteral("&Export Configuration..."));
  AddCommand(program, ID_IMPORT, QStringLiteral("&Import Configuration..."));
  AddCommand(program, ID_CONNECT_TO_CLIENT, QStringLiteral("Connect to Client"));
  AddCommand(program, ID_APP_EXIT, QStringLiteral("E&xit"));

  QMenu* device = bar->addMenu(QStringLiteral("&USB Device"));
  AddCommand(device, ID_SHARE, QStringLiteral("&Share"))->setShortcut(QKeySequence(Qt::Key_F5));
  // "P" belongs to Properties: one mnemonic per letter.
  AddCommand(device, ID_SHARE_PORT, QStringLiteral("Share P&ort"));
  AddCommand(device, ID_ADVANCED_SHARING, QStringLiteral("&Advanced Sharing..."));
  AddCommand(device, ID_STOP_SHARING_MENU, QStringLiteral("S&top Sharing"));
  QAction* find = AddCommand(device, ID_FIND_DEVICE, QStringLiteral("Find Device..."));
  find->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  AddCommand(device, ID_DISCONNECT_DEVICE, QStringLiteral("&Disconnect Device from Client"));
  device->addSeparator();
  AddCommand(device, ID_PROPERTIES, QStringLiteral("&Properties..."));

  QMenu* settings = bar->addMenu(QStringLiteral("&Settings"));
  AddCommand(settings, ID_RULE_MANAGER, QStringLiteral("Sharing &Rule Manager..."));
  settings->addSeparator();
  AddCommand(settings, ID_PREFERENCES, QStringLiteral("&Preferences..."));
  settings->addSeparator();
  QMenu* sort = settings->addMenu(QStringLiteral("&Sort Devices by"));
  // An action group is exclusive by default, so one sort order at most is checked. Which one is
  // decided in UpdateCommandUI from the view's sort type, not by the click itself.
  auto* group = new QActionGroup(this);
  for (auto [id, text] : {std::pair<int, const char*>{ID_SORT_DEFAULT, "Default Order"},
                          {ID_SORT_NAME, "Name"},
                          {ID_SORT_PORT, "Port Number"}}) {
    QAction* a = AddCommand(sort, id, QString::fromLatin1(text));
    a->setCheckable(true);
    group->addAction(a);
  }

  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  AddCommand(help, ID_HELP_CONTENTS, QStringLiteral("&Contents..."));
  AddCommand(help, ID_HELP_FORUM, QStringLiteral("Online &Forum"));
  AddCommand(help, ID_HELP_WEB, QStringLiteral("&On the Web"));
  help->addSeparator();
  AddCommand(help, ID_APP_ABOUT, QStringLiteral("&About..."));

  // Refreshing as a menu opens shows current states instead of those of the last timer tick. The
  // sort submenu needs no connection of its own, because it is reached through Settings.
  for (QMenu* m : {program, device, settings, help})
    connect(m, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandUI);
}

// ---- The selected row ------------------------------------------------------------------

bool CMainFrame::Selected(Selection* sel) {
  // False means that there is no row to act on; callers must not use the selection then.
  if (!m_pView || !m_pView->HasWindow()) return false;
  return m_pView->GetRow(m_pView->GetSelectedIndex(), &sel->group, &sel->listId);
}

bool CMainFrame::KnownDevice(const Selection& sel, ApiDeviceRecord* device) {
  // The range test comes before the cast because a negative id would turn into a huge unsigned
  // one: -1 would become 4294967295. False is also the normal answer for a group 0 row that stands
  // for a rule and not for a known device, and callers then try the rule operations.
  if (!m_pModel || !m_pModel->IsStarted() || sel.listId < 0 || sel.listId > 9999) return false;
  return m_pModel->FindDevice(static_cast<DWORD>(sel.listId), device);
}

// Works in two stages: commands that need no selected row are answered first, and the rest depend
// on the row's group. As the checks below show, group 0 holds devices and device rules, group 1
// port rules and group 2 clients. Unlisted commands are disabled.
bool CMainFrame::IsCommandEnabled(int id) {
  switch (id) {
    // No update handler: always enabled.
    case ID_SHARE_DEVICE_MENU: case ID_LABEL_PORT: case ID_RULE_MANAGER: case ID_PREFERENCES:
    case ID_EXPORT: case ID_IMPORT: case ID_CONNECT_TO_CLIENT: case ID_CHECK_NEW_VERSION:
    case ID_APP_ABOUT: case ID_APP_EXIT: case ID_HELP_CONTENTS: case ID_HELP_WEB:
    case ID_HELP_FORUM: case ID_HELP:
      return true;
    case ID_SORT_DEFAULT: case ID_SORT_NAME: case ID_SORT_PORT:
      return m_pView && m_pView->HasWindow();
    case ID_FIND_DEVICE:
      return m_pView && m_pView->HasWindow() && m_pView->RowCount() > 0;
    default:
      break;
  }
  Selection sel;
  if (!Selected(&sel)) return false;
  ApiDeviceRecord dev{};
  const bool started = m_pModel && m_pModel->IsStarted();
  // A known device is judged by its state alone, even if a rule exists for it too. Only a row that
  // is not a known device falls through to the rule test.
  auto stopDevice = [&] {
    // State 1 has nothing to stop: the command would do nothing there.
    if (KnownDevice(sel, &dev)) return StateIn(dev.dwState, {3, 5, 6, 9, 11});
    return started && m_pModel->IsEditableDeviceRule(sel.listId);
  };
  auto stopPort = [&] { return started && m_pModel->IsPortRule(sel.listId); };
  switch (id) {
    case ID_SHARE:
      // KnownDevice has to come before StateIn, since it fills the record whose state is tested.
      return sel.group == 0 && KnownDevice(sel, &dev) && StateIn(dev.dwState, {7, 12});
    case ID_ADVANCED_SHARING:
      return sel.group == 0 && KnownDevice(sel, &dev);
    case ID_SHARE_PORT:
      return sel.group == 0 && started && m_pModel->CanSharePort(sel.listId);
    case ID_STOP_SHARING:
      return sel.group == 0 && stopDevice();
    case ID_STOP_PORT_SHARING:
      return sel.group == 1 && stopPort();
    case ID_STOP_SHARING_MENU:
      // One menu item serves both kinds of row and picks the matching test; a client row in group
      // 2 leaves it disabled.
      return sel.group == 0 ? stopDevice() : sel.group == 1 ? stopPort() : false;
    case ID_DEVICE_PROPERTIES:
      return sel.group == 0;
    case ID_PROPERTIES:
      return sel.group == 0 || sel.group == 1;
    case ID_PORT_PROPERTIES:
      return sel.group == 1;
    case ID_REMOVE_CLIENT: {
      ItemTextPair pair;
      return sel.group == 2 && started && m_pModel->GetClientDisplayText(sel.listId, &pair);
    }
    case ID_DISCONNECT_DEVICE:
      // The state alone is not enough: a device in state 5 or 9 whose client address is 0xFFFFFFFF
      // cannot be disconnected. OnDisconnectDevice tests the same condition again before acting.
      return sel.group == 0 && KnownDevice(sel, &dev) && StateIn(dev.dwState, {5, 9}) &&
             dev.dwClientAddress != 0xFFFFFFFFu;
    default:
      return false;
  }
}

void CMainFrame::UpdateCommandUI() {
  // Each command is asked once per update: some answers cost the model a question to the
  // service.
  std::map<int, bool> enabled;
  // The map lives for one pass only, so a command found both in a menu and on the tool bar gets
  // the same answer in both, and the next pass asks afresh.
  auto isEnabled = [&](int id) {
    auto it = enabled.find(id);
    if (it == enabled.end()) it = enabled.emplace(id, IsCommandEnabled(id)).first;
    return it->second;
  };
  for (auto& [id, a] : m_actions) {
    a->setEnabled(isEnabled(id));
    // The check mark follows the view's stored sort type: type 1, for example, checks Name and
    // clears the other two.
    if (id == ID_SORT_DEFAULT || id == ID_SORT_NAME || id == ID_SORT_PORT)
      a->setChecked(m_pView && m_pView->SortType() ==
                                   (id == ID_SORT_DEFAULT ? 0 : id == ID_SORT_NAME ? 1 : 2));
  }
  if (m_pToolBar) {
    for (int id : CMFCToolBarExt::DynamicCommands())
      m_pToolBar->SetCommandEnabled(id, isEnabled(id));
  }
  if (m_pStatus && m_pView) {
    // The pane follows the selection on every idle update.
    const int index = m_pView->GetSelectedIndex();
    // Only the index is compared. Changes within the same row reach the pane through the details
    // callback set in Create.
    if (index != m_nLastSelection) {
      m_nLastSelection = index;
      m_pStatus->UpdateDetails();
    }
  }
}

// ---- Commands --------------------------------------------------------------------------

void CMainFrame::Warn(uint32_t stringId) {
  GuiMessageBoxRequest r;
  r.text = GuiText(stringId);
  r.caption = Q16(kProductCaption);
  r.icon = QMessageBox::Warning;
  GuiMessageBox(r);
}

int CMainFrame::ConfirmForcedAction(int kind) {
  // The text carries a C-style %s, which QString::arg does not fill, so the action's wording is
  // put in by replacement. Kind 0 is used for disconnecting a client, kind 1 for stopping a share.
  QString text = GuiText(44);
  text.replace(QStringLiteral("%s"), GuiText(kind == 0 ? 61312 : 61313));
  GuiMessageBoxRequest r;
  r.owner = this;
  r.text = text;
  r.caption = Q16(kProductCaption);
  r.icon = QMessageBox::Warning;
  r.buttons = QMessageBox::Yes | QMessageBox::No;
  return GuiMessageBox(r) == QMessageBox::Yes ? 1 : 2;
}

// Commands can arrive here while disabled, so each branch or handler checks the group it needs and
// ignores a row that does not fit.
void CMainFrame::OnCommand(int id) {
  // The application object is asked first. When it handles the command, the selection is never
  // read, so such commands work without a list window.
  if (m_appCommands && m_appCommands(id)) return;
  Selection sel;
  const bool hasRow = Selected(&sel);
  switch (id) {
    case ID_SHARE:
    case ID_SHARE_DEVICE_MENU:
      OnShare();
      return;
    case ID_ADVANCED_SHARING:
      // The second argument separates this command from the properties command, which passes 0 for
      // the same device.
      if (hasRow && sel.group == 0) m_pModel->AdvancedShare(sel.listId, 1);
      return;
    case ID_SHARE_PORT:
      if (hasRow && sel.group == 0) m_pModel->SharePort(sel.listId);
      return;
    case ID_STOP_SHARING:
      OnStopDeviceSharing();
      return;
    case ID_STOP_PORT_SHARING:
      OnStopPortSharing();
      return;
    case ID_STOP_SHARING_MENU:
      // The group read above only picks the handler; the handler reads the selection again for
      // itself.
      if (hasRow && sel.group == 0) OnStopDeviceSharing();
      else if (hasRow && sel.group == 1) OnStopPortSharing();
      return;
    case ID_LABEL_PORT:
      if (hasRow && (sel.group == 0 || sel.group == 1)) m_pModel->LabelPort(sel.listId);
      return;
    case ID_DEVICE_PROPERTIES:
      OnDeviceProperties();
      return;
    case ID_PROPERTIES:
      if (hasRow && sel.group == 1) m_pModel->EditPortProperties(sel.listId);
      else if (hasRow && sel.group == 0) OnDeviceProperties();
      return;
    case ID_PORT_PROPERTIES:
      if (hasRow && sel.group == 1) m_pModel->EditPortProperties(sel.listId);
      return;
    case ID_RULE_MANAGER:
      m_pModel->ShowRulesDialog();
      return;
    case ID_PREFERENCES:
      if (IShellDialogs* d = GetShellDialogs()) d->RunPreferences(this);
      return;
    case ID_EXPORT:
      OnTransferConfiguration(true);
      return;
    case ID_IMPORT:
      OnTransferConfiguration(false);
      return;
    case ID_CONNECT_TO_CLIENT:
      OnConnectToClient();
      return;
    case ID_REMOVE_CLIENT:
      OnRemoveClient();
      return;
    case ID_DISCONNECT_DEVICE:
      OnDisconnectDevice();
      return;
    case ID_SORT_DEFAULT: OnSort(0); return;
    case ID_SORT_NAME: OnSort(1); return;
    case ID_SORT_PORT: OnSort(2); return;
    case ID_FIND_DEVICE:
      OnFindDevice();
      return;
    default:
      return;
  }
}

void CMainFrame::OnShare() {
  Selection sel;
  ApiDeviceRecord dev{};
  if (!Selected(&sel) || sel.group != 0 || !KnownDevice(sel, &dev)) return;
  // Repeats the enabled test, since the state may have changed since the last update, and makes
  // sure that the library function was found.
  if (!StateIn(dev.dwState, {7, 12}) || !g_ZqVenApi.ZqVenShareDevice) return;
  if (CallApi([&] { return g_ZqVenApi.ZqVenShareDevice(dev.nDeviceId); }) != 0) Warn(61223);
}

void CMainFrame::OnRemoveClient() {
  Selection sel;
  ItemTextPair pair;
  // The display text is fetched as part of the check: it shows that the client is still listed and
  // supplies the name for the question.
  if (!Selected(&sel) || sel.group != 2 || !m_pModel->IsStarted() || sel.listId < 0 ||
      !m_pModel->GetClientDisplayText(sel.listId, &pair) || !g_ZqVenApi.ZqVenRemoveClient)
    return;
  if (!Confirm(GuiText(kIdsConfirmRemoveClient).arg(Q16(pair.strTitle)))) return;
  const uint32_t id = static_cast<uint32_t>(sel.listId);
  // The branch is taken only for a nonzero result. Result 8 shows the rights text, any other the
  // text for a client that could not be removed.
  if (const uint32_t rc = CallApi([&] { return g_ZqVenApi.ZqVenRemoveClient(id); }))
    WarnText(ResultText(rc, kIdsCannotRemoveClient));
}

void CMainFrame::OnStopDeviceSharing() {
  Selection sel;
  if (!Selected(&sel) || sel.group != 0) return;
  ApiDeviceRecord dev{};
  if (KnownDevice(sel, &dev)) {
    // The question is asked only when a client address is set in state 5 or 9; any other known
    // device is unshared at once. Answering No leaves everything as it was.
    if (StateIn(dev.dwState, {5, 9}) && dev.dwClientAddress != 0xFFFFFFFFu &&
        ConfirmForcedAction(1) != 1)
      return;
    m_pModel->UnshareDevice(sel.listId);
  } else if (m_pModel->IsDeviceRule(sel.listId)) {
    // The row has no known device behind it, so what is stopped is the rule itself.
    m_pModel->RemoveDeviceRule(sel.listId);
  }
}

void CMainFrame::OnStopPortSharing() {
  Selection sel;
  if (!Selected(&sel) || sel.group != 1) return;
  // The order of the test matters: a port that is not in use is released without a question.
  if (m_pModel->IsPortInUse(sel.listId) && ConfirmForcedAction(1) != 1) return;
  m_pModel->RemovePortRule(sel.listId);
}

void CMainFrame::OnDeviceProperties() {
  Selection sel;
  if (!Selected(&sel) || sel.group != 0) return;
  ApiDeviceRecord dev{};
  // A present device opens its own sheet, while a row that exists only as a rule opens the rule's
  // properties. A row that is neither does nothing.
  if (KnownDevice(sel, &dev)) m_pModel->AdvancedShare(sel.listId, 0);
  else if (m_pModel->IsDeviceRule(sel.listId)) m_pModel->EditRuleProperties(sel.listId);
}

void CMainFrame::OnDisconnectDevice() {
  Selection sel;
  if (!Selected(&sel) || sel.group != 0) return;
  // Used before and after the question. Each call fills the record anew, so the device id sent to
  // the service comes from the state after the user's answer.
  auto connected = [&](ApiDeviceRecord* dev) {
    return KnownDevice(sel, dev) && StateIn(dev->dwState, {5, 9}) &&
           dev->dwClientAddress != 0xFFFFFFFFu && g_ZqVenApi.ZqVenDisconnectDevice;
  };
  // Only a device a client uses is worth the question; it may be gone once answered.
  ApiDeviceRecord dev{};
  if (!connected(&dev) || ConfirmForcedAction(0) != 1 || !connected(&dev)) return;
  const uint32_t rc = CallApi([&] { return g_ZqVenApi.ZqVenDisconnectDevice(dev.nDeviceId); });
  if (rc == 0) return;
  // Results 5 and 20 have their own texts; every other failure gets text 43.
  Warn(rc == 5 ? 41 : rc == 20 ? 42 : 43);
}

void CMainFrame::OnConnectToClient() {
  IShellDialogs* d = GetShellDialogs();
  if (!d) return;
  AddRemoteClientData dlg;
  // Port and message are set before the dialog runs, so they are its starting values; what it
  // leaves in dlg is what gets used.
  dlg.wPort = 33001;
  dlg.strMessage = GuiLoadString(31);
  if (!d->RunAddRemoteClientDialog(this, dlg)) return;
  // A name from the network browser ("\\HOST") becomes the plain host name, which is also
  // the one remembered.
  QString host = Q16(dlg.strHost).trimmed();
  while (host.startsWith(QLatin1Char('\\'))) host.remove(0, 1);
  while (host.endsWith(QLatin1Char('\\'))) host.chop(1);
  // Kept in a named local because the call below passes a pointer into it. An input of backslashes
  // only is empty by now and is refused on the next line.
  const std::u16string h = U16(host);
  if (h.empty() || dlg.wPort == 0) return;  // the dialog refuses both; never sent
  CProgramSettings settings;
  // Host and port are remembered before the connection is tried, so a failed attempt keeps them
  // too. The port is stored only when the host was, which avoids a new port beside an old host.
  if (settings.WriteString(false, u"LastUsedHost", h)) {
    // Low byte first whatever the machine's byte order: 33001 is 0x80E9 and is stored as E9 80.
    const uint8_t port[2] = {static_cast<uint8_t>(dlg.wPort & 0xFF),
                             static_cast<uint8_t>(dlg.wPort >> 8)};
    settings.WriteBinary(false, u"LastUsedTcpPort", port, 2);
  }
  if (!m_pModel->IsStarted() || !g_ZqVenApi.ZqVenConnectToClient) return;
  const uint32_t rc = CallApi([&] {
    // Without authentication the password is passed as null and not as an empty string, so the
    // callee can tell the two cases apart.
    return g_ZqVenApi.ZqVenConnectToClient(
        h.c_str(), dlg.wPort, dlg.bRequireAuthentication ? dlg.strPassword.c_str() : nullptr,
        dlg.strMessage.c_str());
  });
  // The call above reads this buffer through a pointer, so it may be overwritten only after
  // CallApi has returned.
  std::fill(dlg.strPassword.begin(), dlg.strPassword.end(), u'\0');
  if (rc != 0) WarnText(ResultText(rc, kIdsCannotConnectToClient));
}

void CMainFrame::OnTransferConfiguration(bool exportSettings) {
  QString path;
  // A chooser that is set replaces the dialog completely; an empty path from either one means
  // cancelled and ends the command without a message.
  if (m_fileChooser) {
    path = m_fileChooser(exportSettings);
  } else {
    QFileDialog dlg(this);
    dlg.setAcceptMode(exportSettings ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dlg.setFileMode(exportSettings ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // Typing "office" when exporting therefore gives "office.xml".
    dlg.setDefaultSuffix(QStringLiteral("xml"));
    dlg.setNameFilters({QStringLiteral("xml files(*.xml)"), QStringLiteral("All Files (*.*)")});
    if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
      path = dlg.selectedFiles().front();
  }
  if (path.isEmpty()) return;
  const std::u16string p = U16(path);
  auto fn = exportSettings ? g_ZqVenApi.ZqVenExportSettingsW : g_ZqVenApi.ZqVenImportSettingsW;
  // Without the library the transfer cannot run, which is reported as any failure is.
  // What the service said about an import is asked for at once: a refused file's reason (the
  // parser's message with its line), or what of a taken file it did not take as it stands.
  std::u16string why;
  std::u16string logPath;
  // The transfer and the questions about it run inside one call on the worker. The lambda fills
  // why and logPath by reference, and both are read only after CallApi has returned.
  const uint32_t rc = fn ? CallApi([&] {
    const uint32_t r = fn(p.c_str());
    std::vector<char16_t> reason(4096, 0);
    // Asked after a successful import as well as a failed one: the text is a list of warnings in
    // the first case and the reason for the refusal in the second. The size is given in
    // characters, not bytes.
    if (!exportSettings && g_ZqVenApi.ZqVenGetImportError &&
        g_ZqVenApi.ZqVenGetImportError(reason.data(), static_cast<uint32_t>(reason.size())) == 0)
      why = reason.data();
    char16_t log[260] = {};
    if (r == 0 && !why.empty() && g_ZqVenApi.ZqVenLogGetPath &&
        g_ZqVenApi.ZqVenLogGetPath(log) == 0) {
      // Ends the text within the array even if all 260 characters were filled, so that the
      // assignment below stops there.
      log[259] = 0;
      logPath = log;
    }
    // Only the transfer's own result decides success; a failed question about the reason or the
    // log path just leaves that text empty.
    return r;
  })
                         : ERROR_NOT_SUPPORTED;
  if (rc == 0) {
    // An import without warnings, like a successful export, ends silently.
    if (!exportSettings && !why.empty()) ShowImportWarnings(why, logPath);
    return;
  }
  // Result 8 is the service refusing a user without the rights, whatever the file.
  QString text;
  if (rc == 8) {
    text = GuiText(39);
  } else {
    text = GuiText(exportSettings ? 61300 : kIdsImportFailed);
    // The message grows in steps: a failed import with result 5 shows the general text, a space,
    // text 61301 and then, on a new line, the service's reason if there is one.
    if (rc == 5) text += QLatin1Char(' ') + GuiText(exportSettings ? 61302 : 61301);
    if (!why.empty()) text += QLatin1Char('\n') + Q16(why);
  }
  GuiMessageBoxRequest r;
  r.owner = this;
  r.text = text;
  r.caption = Q16(kProductCaption);
  r.icon = QMessageBox::Critical;
  GuiMessageBox(r);
}

void CMainFrame::ShowImportWarnings(const std::u16string& lines, const std::u16string& logPath) {
  QString text =
      QStringLiteral("Settings imported. Not everything was taken as the file holds it:\n") +
      Q16(lines);
  // The path is filled only when the service reported it, so the sentence about the log is left
  // out otherwise.
  if (!logPath.empty())
    text += QStringLiteral("\nThe service's log has these warnings too: ") + Q16(logPath);
  GuiMessageBoxRequest r;
  r.owner = this;
  r.text = text;
  r.caption = Q16(kProductCaption);
  r.icon = QMessageBox::Warning;
  GuiMessageBox(r);
}

void CMainFrame::OnSort(int type) {
  if (!m_pView || !m_pView->HasWindow()) return;
  m_pView->SetSortType(type);
  // A search position belongs to the old row order, so it is reset when SortItems reports true.
  // The chosen type is saved in either case.
  if (m_pView->SortItems() && m_pFind) m_pFind->ResetSearchStart();
  m_pView->SaveSortType();
  // Moves the check mark at once instead of at the next timer tick.
  UpdateCommandUI();
}

void CMainFrame::OnFindDevice() {
  // A dialog that is already visible is left where the user put it.
  if (!m_pFind || !m_pFind->Widget() || m_pFind->Widget()->isVisible()) return;
  // This flag is what lets changeEvent bring the dialog back when the frame becomes active and
  // finds it hidden.
  m_pFind->SetShownFlag(true);
  QWidget* w = m_pFind->Widget();
  w->showNormal();
  // Subtracting the dialog's own centre from the frame's gives the top-left corner that centres it
  // over the frame.
  w->move(frameGeometry().center() - w->rect().center());
}

void CMainFrame::OnPrivateMessage(uint32_t message) {
  if (message == WM_TCP_PORT_IN_USE) OnTcpPortInUse();
  // WM_API_EVENT7 has no handler.
}

void CMainFrame::OnTcpPortInUse() {
  GuiMessageBoxRequest r;
  r.owner = this;
  // The service runs on without a listener until its port is changed.
  r.text =
      GuiText(61237) + QStringLiteral(
                           "\nThe service is not listening: no client can connect until its port "
                           "is changed (Preferences, Network).");
  r.caption = Q16(kProductCaption);
  r.icon = QMessageBox::Critical;
  GuiMessageBox(r);
}

// ---- Window events and placement -------------------------------------------------------

void CMainFrame::focusInEvent(QFocusEvent* event) {
  QMainWindow::focusInEvent(event);
  // The frame has no use for the keyboard itself and passes the focus on to the list. The test
  // covers events that arrive before Create has made the view.
  if (m_pView && m_pView->List()) m_pView->List()->setFocus();
}

void CMainFrame::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Installs the visual manager again after a desktop theme change, so that it does not keep
  // working from the old theme.
  if (event->type() == QEvent::ThemeChange) InstallVisualManager();
  // Coming back from another application restores a find dialog the user had open.
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && m_pFind &&
      m_pFind->IsShownFlag() && m_pFind->Widget() && m_pFind->Widget()->isHidden())
    m_pFind->Widget()->showNormal();
}

void CMainFrame::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (m_pView && m_pView->List()) m_pView->List()->setFocus();
}

void CMainFrame::RestorePlacement() {
  if (!m_bRestorePlacement) return;
  // Cleared before anything is read, so a missing or unusable entry is not tried again and the
  // window keeps the size and place Create gave it.
  m_bRestorePlacement = false;
  std::vector<uint8_t> stored;
  // The size must match exactly, because the copy below takes the full 44 bytes from the stored
  // data.
  if (!CProgramSettings().ReadBinary(false, u"LastWindowPosition", &stored, 44) ||
      stored.size() != sizeof(StoredWindowPlacement))
    return;
  StoredWindowPlacement p;
  std::memcpy(&p, stored.data(), sizeof(p));
  // The record carries its own length as a second check. Empty or inverted rectangles are refused,
  // so the width and height computed below are positive.
  if (p.length != sizeof(p) || p.right <= p.left || p.bottom <= p.top) return;
  p = FixStoredPlacement(p);
  QRect rect(p.left, p.top, p.right - p.left, p.bottom - p.top);
  // The screen the window was on, else the primary one; at another scale the stored size
  // may not fit any more.
  QScreen* screen = QGuiApplication::screenAt(rect.center());
  // No screen is found when the rectangle's centre lies outside all of them, for example after a
  // monitor was unplugged.
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) rect = ClampPlacementToScreen(rect, screen->availableGeometry());
  // The geometry is set before the state so that a window shown maximised has this rectangle to
  // return to.
  setGeometry(rect);
  setWindowState(p.showCmd == SW_SHOWMAXIMIZED_CMD ? Qt::WindowMaximized : Qt::WindowNoState);
}

void CMainFrame::SavePlacement() {
  StoredWindowPlacement p{};
  p.length = sizeof(p);
  // For a maximised window this is the rectangle it returns to, not the one that fills the screen.
  // The current geometry stands in when Qt has no normal one.
  const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
  // A window minimised from the maximised state keeps that fact in this flag. It is saved with
  // showCmd 2 and flags 2, which FixStoredPlacement turns into maximised at the next start.
  p.flags = isMaximized() || (isMinimized() && (windowState() & Qt::WindowMaximized))
                ? WPF_RESTORETOMAXIMIZED
                : 0;
  p.showCmd = isMinimized() ? SW_SHOWMINIMIZED_CMD
              : isMaximized() ? SW_SHOWMAXIMIZED_CMD
                              : SW_SHOWNORMAL_CMD;
  p.ptMinX = p.ptMinY = p.ptMaxX = p.ptMaxY = -1;
  p.left = normal.left();
  p.top = normal.top();
  // Right and bottom are stored as left plus width and top plus height, as RestorePlacement
  // expects. QRect::right() is one less: a window at 100 with width 650 is stored as 750, whereas
  // 749 would shrink it by a pixel on every run.
  p.right = normal.left() + normal.width();
  p.bottom = normal.top() + normal.height();
  CProgramSettings().WriteBinary(false, u"LastWindowPosition", &p, sizeof(p));
}

void CMainFrame::closeEvent(QCloseEvent* event) {
  // Saved while the window still has its state and geometry, and even if the close is then
  // refused.
  SavePlacement();
  QMainWindow::closeEvent(event);
  // Sent only for an accepted close. The main function connects it to quit through a queued
  // connection, so the loop ends after this handler has returned.
  if (event->isAccepted()) emit Closed();
}
