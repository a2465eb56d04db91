// CListViewDevices: the main window's one view, a list in three groups (the local devices
// with the not-plugged devices that have a rule, the shared USB ports, the callback
// connections). The data model owns the data and pushes rows here through IShellModelView;
// the view owns the layout, the sort order, the selection rules, the search, the context
// menus and the hint shown over an empty list.
//
// The list is a tile view: each group shows a header and its rows as tiles (the row's large
// icon, its title and up to three lines beside it) that flow into as many columns as the
// width allows. Rows are addressed by a flat index in display order (group 0's rows, then
// group 1's, then group 2's, each group line by line); each row carries its group and list
// id.
//
// Threads. The row builders and the deletion are called by the model on the API library's
// callback thread; they carry the change out on the user-interface thread and wait for it.
// The wait ends early (the builder reports -1) once Shutdown has been called, so a model
// that is being destroyed on the user-interface thread can join its callback thread.
#pragma once

#include <QAbstractScrollArea>
#include <QIcon>
#include <QPixmap>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "gui/app/shell_data_model.h"
#include "gui/app/shell_model_view.h"
#include "gui/windows/dialogs.h"

class QLabel;
class QMenu;

// Command ids the view posts or shows in its menus.
enum : int {
  ID_SHARE = 32778,
  ID_STOP_SHARING = 32779,
  ID_STOP_PORT_SHARING = 32780,
  ID_PREFERENCES = 32781,
  ID_HELP_CONTENTS = 32784,
  ID_HELP_WEB = 32786,
  ID_HELP_FORUM = 32787,
  ID_DEVICE_PROPERTIES = 32795,
  ID_SHARE_PORT = 32807,
  ID_RULE_MANAGER = 32810,
  ID_EXPORT = 32813,
  ID_IMPORT = 32814,
  ID_ADVANCED_SHARING = 32815,
  ID_SHARE_DEVICE_MENU = 32824,
  ID_CONNECT_TO_CLIENT = 32825,
  ID_STOP_SHARING_MENU = 32826,
  ID_PORT_PROPERTIES = 32827,
  ID_PROPERTIES = 32828,
  ID_REMOVE_CLIENT = 32829,
  ID_LABEL_PORT = 32830,
  ID_SORT_DEFAULT = 32832,
  ID_SORT_NAME = 32833,
  ID_SORT_PORT = 32835,
  ID_FIND_DEVICE = 32836,
  ID_DISCONNECT_DEVICE = 32842,
  ID_CHECK_NEW_VERSION = 42006,
  ID_APP_ABOUT = 57664,
  ID_APP_EXIT = 57665,
  ID_HELP = 57670,
};

class CTileView;

// One row of the list.
struct DeviceTile {
  int64_t nListId = -1;
  QString strTitle;   // as the model gave it ("" shows as one blank)
  QString strText;    // the item text: the title fitted to the tile, which name sorting compares
  QStringList Lines;  // the lines under the title
  int nImage = -1;
  int nOverlay = 0;
  QIcon Picture;      // the image with its overlay, at the list's icon size
  bool bSelected = false;
};

class CListViewDevices : public QWidget, public IShellModelView, public IFindTarget {
  Q_OBJECT

 public:
  // Reads "LastDeviceSortType" (0, 1 or 2; anything else is replaced by 0 and written back).
  explicit CListViewDevices(QWidget* parent = nullptr);
  ~CListViewDevices() override;

  void SetModel(CShellDataModel* model) { m_pModel = model; }
  // Called after a change that may alter what the selected row shows (the details pane reads
  // it again); the view knows nothing of who shows it.
  void SetDetailsRefresh(std::function<void()> refresh) { m_detailsRefresh = std::move(refresh); }
  // Where the view posts commands (to the main frame, queued) and private messages.
  void SetCommandSink(std::function<void(int)> sink) { m_commandSink = std::move(sink); }
  // Whether a command is enabled now (the frame's rule); the context menus follow it.
  void SetCommandEnabled(std::function<bool(int)> enabled) { m_commandEnabled = std::move(enabled); }
  // The context menu while it is open (tests look at it).
  QMenu* OpenContextMenu() const { return m_pLastContextMenu; }
  void SetMessageSink(std::function<void(uint32_t)> sink) { m_messageSink = std::move(sink); }
  // Called after a re-sort and on a selection, so the find dialog restarts at the selection.
  void SetFindReset(std::function<void()> reset) { m_findReset = std::move(reset); }
  // Builds the list and its groups; false when a part cannot be made.
  bool CreateInFrame();
  // Ends every wait of a builder on another thread; later builders there report -1.
  void Shutdown();

  int SortType() const { return m_nSortType; }
  void SetSortType(int type) { m_nSortType = type; }
  bool SaveSortType();
  // Re-sorts the device rows with CompareItems; true when sorted.
  bool SortItems();
  // The sort callback: -1, 0 or 1 for two rows (flat indexes).
  int CompareItems(int a, int b);

  // Queries.
  int RowCount() const;
  int GetSelectedIndex() override;
  int FindItem(int group, int64_t listId) const;
  bool GetRow(int index, int* group, int64_t* listId) const;
  QString RowTitle(int index) const;
  QStringList RowLines(int index) const;
  void SelectRow(int index) override;
  int FindNext(const FindCriteria& criteria, int startIndex) override;
  // Row kind of the selected row for the menus: 1 group 0, 2 group 1, 3 group 2, 0 none.
  int SelectedRowKind();
  void ShowContextMenu(int rowKind, const QPoint& globalPos);
  bool IsHintVisible() const;
  QString HintText() const;
  QAbstractScrollArea* List() const;
  // Layout of the tiles (for the frame and tests): columns at the current width, a row's
  // rectangle in the list's viewport, its image and overlay, the icon size.
  int TileColumns() const;
  QRect RowRect(int index) const;
  int RowImage(int index) const;
  int RowOverlay(int index) const;
  QSize IconSize() const;
  void ClearSelection();
  // The headers of the groups that show (a group without rows has none).
  QStringList ShownGroups() const;
  // Collapsible groups: a collapsed group shows its header only, and its rows are passed
  // over by the arrow keys. A click on the header toggles the group. The state is the
  // group's and holds through a refill. Collapsing the selected row's group moves the
  // selection to a row in sight (none when no row is in sight); expanding a group with
  // nothing selected selects its first row; SelectRow opens the row's group.
  bool IsGroupCollapsed(int group) const;
  void SetGroupCollapsed(int group, bool collapsed);
  // Whether the row's group is expanded (false for a bad index).
  bool IsRowShown(int index) const;
  // A shown group header's rectangle in the list's viewport (empty when the group has no
  // rows).
  QRect GroupHeaderRect(int group) const;
  // A title padded with blanks until it fills the tile's label width (left alone when it is
  // at least that wide already), as the list keeps it for sorting by name.
  QString FitTileTitle(const QString& title) const;
  // The icon of an image-list index with its overlay.
  static QIcon ImageIcon(int image, int overlay, int size);

  // IShellModelView.
  bool HasWindow() override { return m_bCreated.load(); }
  void SetConnected(int connected) override;
  int UpdateDeviceItem(const ListRowData& row, int64_t previousListId) override;
  int UpdatePortItem(const ListRowDataShort& row, int64_t previousListId) override;
  int UpdateClientItem(const ListRowDataShort& row) override;
  int DeleteItem(int group, int64_t listId) override;
  void ClearList() override;
  int64_t SelectedListId(int group) override;
  void SelectItem(int group, int64_t listId) override;
  void FocusList() override;
  void AddDeviceImage(WORD vid, WORD pid, WORD revision, bool force) override;
  int FindDeviceImage(WORD vid, WORD pid, WORD revision, bool faded) override;
  int GetDefaultImage(DWORD deviceType, bool faded) override;
  int GetIconImage(int icon) override;
  int GetOverlayImage(int icon, bool faded) override;
  bool PostMainWindowMessage(uint32_t message) override;
  void ShowWarning(const std::u16string& text) override;
  void RunTroubleDialog(const std::u16string& text) override;
  bool RunDeviceSheet(DevicePropertiesSheet& sheet) override;
  bool RunPortSheet(PortPropertiesSheet& sheet) override;
  bool RunPortLabelDialog(const std::u16string& portText, std::u16string& label) override;
  void RunRulesDialog(const RulesDialogData& data) override;
  void RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>& rules,
                          const std::map<DWORD, ApiDeviceRecord>& devices) override;

 signals:
  void SelectionChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class CTileView;
  // Runs f on the user-interface thread and returns its result; -1 after Shutdown.
  int RunOnUi(const std::function<int()>& f);
  int UpdateRowUi(int group, const QString& title, const QStringList& lines, int64_t listId,
                  int image, int overlay, int64_t previousListId, bool deviceRow);
  int DeleteItemUi(int group, int64_t listId);
  DeviceTile* ItemAt(int index, int* group = nullptr) const;
  int IndexOf(const DeviceTile* tile) const;
  void UpdateEmptyHint();
  void AfterRowChange(DeviceTile* tile);
  void ApplyGroupVisibility();
  // The row to select after the selected row at index is deleted: its right neighbour, the
  // first of the line below, its left neighbour, the last of the line above (all within its
  // group), else the list's first other row in sight; -1 when there is none.
  int ReselectAfterDelete(int index) const;
  QString RowSearchText(int group, int64_t listId, bool* ok);
  void PostCommand(int id);

  CTileView* m_pList = nullptr;
  QLabel* m_pHint = nullptr;
  CShellDataModel* m_pModel = nullptr;
  std::function<void()> m_detailsRefresh;
  std::function<void(int)> m_commandSink;
  std::function<bool(int)> m_commandEnabled;
  QMenu* m_pLastContextMenu = nullptr;
  std::function<void(uint32_t)> m_messageSink;
  std::function<void()> m_findReset;
  QString m_strPortLabel;
  QString m_strHintConnected;
  QString m_strHintNotConnected;
  std::atomic<int> m_bConnected{0};
  std::atomic<bool> m_bCreated{false};
  int m_nSortType = 0;

  std::mutex m_waitLock;
  std::condition_variable m_waitChanged;
  bool m_bShutdown = false;  // m_waitLock
};
