// CMainFrame: the console's one top-level window. It hosts the device list view as its
// client, the menu bar, the tool bar, the details pane and the modeless find dialog. Every
// command of the menus, the tool bar, the shortcuts and the list's keys arrives here as a
// command number; the frame finds the selected row, asks the data model what that row is,
// and calls a model operation or the API library. Each command's enabled state follows the
// selection (IsCommandEnabled), re-checked on every idle update.
#pragma once

#include <QMainWindow>
#include <functional>
#include <map>
#include <memory>

#include "gui/app/shell_data_model.h"
#include "gui/windows/dialogs.h"

class QAction;
class CListViewDevices;
class CMFCToolBarExt;
class CStatusBarExt;

// The private messages the model posts.
constexpr uint32_t WM_API_EVENT7 = kMsgApiEvent7;
constexpr uint32_t WM_TCP_PORT_IN_USE = kMsgTcpPortInUse;

// The window placement as it is stored ("LastWindowPosition", 44 bytes, little-endian).
#pragma pack(push, 1)
struct StoredWindowPlacement {
  uint32_t length;
  uint32_t flags;
  uint32_t showCmd;
  int32_t ptMinX, ptMinY;
  int32_t ptMaxX, ptMaxY;
  int32_t left, top, right, bottom;
};
#pragma pack(pop)
static_assert(sizeof(StoredWindowPlacement) == 44);
static_assert(offsetof(StoredWindowPlacement, left) == 28);

constexpr uint32_t WPF_RESTORETOMAXIMIZED = 2;
constexpr uint32_t SW_SHOWNORMAL_CMD = 1;
constexpr uint32_t SW_SHOWMINIMIZED_CMD = 2;
constexpr uint32_t SW_SHOWMAXIMIZED_CMD = 3;
constexpr uint32_t SW_SHOWMINNOACTIVE_CMD = 7;

// A stored placement made fit to show: a minimised one becomes maximised (when it was
// maximised before) or normal, so the frame never starts minimised.
StoredWindowPlacement FixStoredPlacement(StoredWindowPlacement p);
// A restored normal rectangle made to fit the available screen area: no larger than it
// (a placement saved at another scale can be), and moved inside it.
QRect ClampPlacementToScreen(const QRect& rect, const QRect& available);

class CMainFrame : public QMainWindow {
  Q_OBJECT

 public:
  // The model outlives the frame.
  explicit CMainFrame(CShellDataModel* model, QWidget* parent = nullptr);
  ~CMainFrame() override;

  // Builds the menus, bars, pane, list and find dialog (the frame's creation).
  bool Create();

  // Commands carried out by the application object (check for new version, About, Exit,
  // help, web pages): return true when handled.
  void SetAppCommandHandler(std::function<bool(int)> handler) { m_appCommands = std::move(handler); }
  // The file chooser of export (save = true) and import; empty: cancelled. Tests replace it.
  void SetFileChooser(std::function<QString(bool save)> chooser) { m_fileChooser = std::move(chooser); }

  bool IsCommandEnabled(int id);
  // Runs a command as if chosen from a menu (disabled commands included: handlers check).
  void OnCommand(int id);
  // The private messages (0xBD2 has no handler).
  void OnPrivateMessage(uint32_t message);
  // Re-checks every command's enabled state (the idle update).
  void UpdateCommandUI();

  CListViewDevices* View() const { return m_pView; }
  CStatusBarExt* StatusPane() const { return m_pStatus; }
  CMFCToolBarExt* ToolBar() const { return m_pToolBar; }
  QAction* Action(int id) const;
  IFindItemDialog* FindDialog() const { return m_pFind.get(); }

  // "The device may be in use by another user. %s anyway?": 1 for Yes, 2 otherwise.
  int ConfirmForcedAction(int kind);
  // Restores "LastWindowPosition" once; saves it on close.
  void RestorePlacement();
  void SavePlacement();

 signals:
  // The frame has closed: the message loop ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  struct Selection {
    int group = -1;
    int64_t listId = -1;
  };
  bool Selected(Selection* sel);
  bool KnownDevice(const Selection& sel, ApiDeviceRecord* device);
  void BuildMenus();
  QAction* AddCommand(QMenu* menu, int id, const QString& text);
  void Warn(uint32_t stringId);

  // Runs one API call on the worker while the window stays responsive.
  uint32_t CallApi(const std::function<uint32_t()>& call);
  bool Confirm(const QString& text);
  void WarnText(const QString& text);

  void OnShare();
  void OnRemoveClient();
  void OnStopDeviceSharing();
  void OnStopPortSharing();
  void OnDeviceProperties();
  void OnDisconnectDevice();
  void OnConnectToClient();
  void OnTransferConfiguration(bool exportSettings);
  // An import that was done, with what of the file the service did not take as it stands
  // (one line each) and where its log is (empty when unknown).
  void ShowImportWarnings(const std::u16string& lines, const std::u16string& logPath);
  void OnSort(int type);
  void OnFindDevice();
  void OnTcpPortInUse();

  CShellDataModel* m_pModel;
  CListViewDevices* m_pView = nullptr;
  CStatusBarExt* m_pStatus = nullptr;
  CMFCToolBarExt* m_pToolBar = nullptr;
  std::unique_ptr<IFindItemDialog> m_pFind;
  std::map<int, QAction*> m_actions;
  std::function<bool(int)> m_appCommands;
  std::function<QString(bool)> m_fileChooser;
  bool m_bRestorePlacement = true;
  int m_nLastSelection = -1;  // the list's selection at the last idle update
};
