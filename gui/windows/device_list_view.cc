#include "gui/windows/device_list_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>

#include "gui/windows/gui_settings.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_device_images.h"
#include "gui/windows/message_box.h"
#include "gui/windows/status_pane.h"

namespace {

constexpr int kRoleListId = Qt::UserRole;
constexpr int kRoleTitle = Qt::UserRole + 1;
constexpr int kRoleLines = Qt::UserRole + 2;
constexpr int kRoleImage = Qt::UserRole + 3;
constexpr int kRoleOverlay = Qt::UserRole + 4;

const char16_t* const kGroupHeaders[3] = {nullptr, nullptr, nullptr};
constexpr uint32_t kGroupStrings[3] = {32785, 1, 25};

uint64_t PortKey(ULONGLONG location) {
  // The first byte of the location (the root port) is the most significant.
  uint8_t b[8];
  std::memcpy(b, &location, 8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

// The list widget: its mouse and key handling keeps a selection and posts the frame's
// commands.
class CDeviceTree : public QTreeWidget {
 public:
  explicit CDeviceTree(CListViewDevices* owner) : QTreeWidget(owner), m_owner(owner) {}

 protected:
  QTreeWidgetItem* RowAt(const QPoint& pos) {
    QTreeWidgetItem* item = itemAt(pos);
    return item && item->parent() ? item : nullptr;  // group headers are not rows
  }
  // A click on empty space never clears the selection: the row selected before (or the
  // first row when there was none) is selected again.
  void RestoreSelection(int remembered) {
    if (m_owner->GetSelectedIndex() >= 0 || m_owner->RowCount() == 0) return;
    m_owner->SelectRow(remembered >= 0 ? remembered : 0);
  }
  void mousePressEvent(QMouseEvent* e) override {
    const int remembered = m_owner->GetSelectedIndex();
    QTreeWidgetItem* hit = RowAt(e->pos());
    if (e->button() == Qt::RightButton) {
      if (hit) {
        m_owner->SelectRow(m_owner->IndexOf(hit));
        m_owner->ShowContextMenu(m_owner->SelectedRowKind(), e->globalPosition().toPoint());
      } else {
        RestoreSelection(remembered);
        m_owner->ShowContextMenu(0, e->globalPosition().toPoint());
      }
      return;
    }
    if (hit) {
      QTreeWidget::mousePressEvent(e);
      m_owner->SelectRow(m_owner->IndexOf(hit));
      return;
    }
    RestoreSelection(remembered);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    const int remembered = m_owner->GetSelectedIndex();
    QTreeWidgetItem* hit = RowAt(e->pos());
    if (e->button() == Qt::RightButton) {
      RestoreSelection(remembered);
      return;
    }
    if (hit) {
      m_owner->SelectRow(m_owner->IndexOf(hit));
      m_owner->PostCommand(ID_PROPERTIES);
      return;
    }
    RestoreSelection(remembered);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // D, S and U are commands on the selected row: they must not first move the selection
    // by the list's type-ahead search.
    const int key = e->key();
    if (key != Qt::Key_D && key != Qt::Key_S && key != Qt::Key_U) QTreeWidget::keyPressEvent(e);
    switch (key) {
      case Qt::Key_D: m_owner->PostCommand(ID_REMOVE_CLIENT); break;
      case Qt::Key_S: m_owner->PostCommand(ID_SHARE); break;
      case Qt::Key_U: m_owner->PostCommand(ID_STOP_SHARING); break;
      case Qt::Key_Menu: {
        const int index = m_owner->GetSelectedIndex();
        if (index < 0) break;
        const QRect r = visualItemRect(m_owner->ItemAt(index));
        m_owner->ShowContextMenu(m_owner->SelectedRowKind(), viewport()->mapToGlobal(r.center()));
        break;
      }
      default: break;
    }
  }

 private:
  CListViewDevices* m_owner;
};

CListViewDevices::CListViewDevices(QWidget* parent) : QWidget(parent) {
  CProgramSettings settings;
  DWORD sort = 0;
  if (settings.ReadDword(false, u"LastDeviceSortType", &sort) && sort <= 2) {
    m_nSortType = static_cast<int>(sort);
  } else {
    m_nSortType = 0;
    settings.SaveLastDeviceSortType(0);
  }
}

CListViewDevices::~CListViewDevices() { Shutdown(); }

void CListViewDevices::Shutdown() {
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    m_bShutdown = true;
  }
  m_waitChanged.notify_all();
  m_bCreated.store(false);
  // The metadata worker rebuilds rows through the model: it stops before the model goes, and
  // only once builders waiting on this thread have been released (it may be one of them).
  GetBigImages().ReleaseMetadataClient();
}

bool CListViewDevices::CreateInFrame() {
  m_strPortLabel = GuiText(4);
  m_strHintConnected = GuiText(21);
  m_strHintNotConnected = GuiText(40);
  m_bConnected.store(0);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_pList = new CDeviceTree(this);
  m_pList->setObjectName("deviceList");
  m_pList->setHeaderHidden(true);
  m_pList->setRootIsDecorated(false);
  m_pList->setItemsExpandable(false);
  m_pList->setIndentation(10);
  m_pList->setSelectionMode(QAbstractItemView::SingleSelection);
  m_pList->setIconSize(QSize(GetBigImages().ImageSize(), GetBigImages().ImageSize()));
  m_pList->setUniformRowHeights(false);
  m_pList->setFocusPolicy(Qt::StrongFocus);
  layout->addWidget(m_pList);

  for (int g = 0; g < 3; ++g) {
    auto* header = new QTreeWidgetItem(m_pList);
    header->setText(0, GuiText(kGroupStrings[g]));
    QFont f = header->font(0);
    f.setBold(true);
    header->setFont(0, f);
    header->setFlags(Qt::ItemIsEnabled);
    header->setData(0, kRoleListId, QVariant::fromValue<qint64>(-1));
    header->setExpanded(true);
    m_groups[g] = header;
  }
  (void)kGroupHeaders;

  connect(m_pList, &QTreeWidget::itemSelectionChanged, this, [this] {
    if (GetSelectedIndex() >= 0 && m_findReset) m_findReset();
    emit SelectionChanged();
  });

  // The hint over an empty list: a label that takes no input, at the top, centred.
  m_pHint = new QLabel(m_pList->viewport());
  m_pHint->setObjectName("emptyHint");
  m_pHint->setAlignment(Qt::AlignCenter);
  m_pHint->setEnabled(false);
  m_pHint->setAttribute(Qt::WA_TransparentForMouseEvents);
  m_pHint->resize(400, 150);
  m_pHint->hide();

  m_bCreated.store(true);
  ApplyGroupVisibility();
  UpdateEmptyHint();
  return true;
}

QTreeWidget* CListViewDevices::List() const { return m_pList; }

bool CListViewDevices::SaveSortType() {
  return CProgramSettings().SaveLastDeviceSortType(static_cast<DWORD>(m_nSortType));
}

// ---- Rows ------------------------------------------------------------------------------

int CListViewDevices::RowCount() const {
  if (!m_pList) return 0;
  int n = 0;
  for (QTreeWidgetItem* g : m_groups) n += g->childCount();
  return n;
}

QTreeWidgetItem* CListViewDevices::ItemAt(int index) const {
  if (!m_pList || index < 0) return nullptr;
  for (QTreeWidgetItem* g : m_groups) {
    if (index < g->childCount()) return g->child(index);
    index -= g->childCount();
  }
  return nullptr;
}

int CListViewDevices::IndexOf(const QTreeWidgetItem* item) const {
  if (!item || !item->parent()) return -1;
  int base = 0;
  for (QTreeWidgetItem* g : m_groups) {
    if (item->parent() == g) return base + g->indexOfChild(const_cast<QTreeWidgetItem*>(item));
    base += g->childCount();
  }
  return -1;
}

bool CListViewDevices::GetRow(int index, int* group, int64_t* listId) const {
  QTreeWidgetItem* item = ItemAt(index);
  if (!item) return false;
  for (int g = 0; g < 3; ++g) {
    if (item->parent() == m_groups[g]) {
      if (group) *group = g;
      if (listId) *listId = item->data(0, kRoleListId).toLongLong();
      return true;
    }
  }
  return false;
}

QString CListViewDevices::RowTitle(int index) const {
  QTreeWidgetItem* item = ItemAt(index);
  return item ? item->data(0, kRoleTitle).toString() : QString();
}

QStringList CListViewDevices::RowLines(int index) const {
  QTreeWidgetItem* item = ItemAt(index);
  return item ? item->data(0, kRoleLines).toStringList() : QStringList();
}

int CListViewDevices::GetSelectedIndex() {
  if (!m_pList) return -1;
  const QList<QTreeWidgetItem*> sel = m_pList->selectedItems();
  return sel.isEmpty() ? -1 : IndexOf(sel.front());
}

void CListViewDevices::SelectRow(int index) {
  QTreeWidgetItem* item = ItemAt(index);
  if (!item) return;
  m_pList->setCurrentItem(item);
  item->setSelected(true);
  m_pList->scrollToItem(item);
}

int CListViewDevices::FindItem(int group, int64_t listId) const {
  if (!m_pList || group < 0 || group > 2) return -1;
  QTreeWidgetItem* g = m_groups[group];
  for (int i = 0; i < g->childCount(); ++i) {
    if (g->child(i)->data(0, kRoleListId).toLongLong() == listId) return IndexOf(g->child(i));
  }
  return -1;
}

int CListViewDevices::SelectedRowKind() {
  int group = -1;
  if (!GetRow(GetSelectedIndex(), &group, nullptr)) return 0;
  return group + 1;
}

bool CListViewDevices::IsHintVisible() const { return m_pHint && !m_pHint->isHidden(); }
QString CListViewDevices::HintText() const { return m_pHint ? m_pHint->text() : QString(); }

void CListViewDevices::ApplyGroupVisibility() {
  // As in a grouped list, a group without rows shows no header.
  for (QTreeWidgetItem* g : m_groups) g->setHidden(g->childCount() == 0);
}

void CListViewDevices::UpdateEmptyHint() {
  if (!m_pHint) return;
  if (RowCount() == 0) {
    m_pHint->setText(m_bConnected.load() ? m_strHintConnected : m_strHintNotConnected);
    m_pHint->setEnabled(false);
    m_pHint->move((m_pList->viewport()->width() - m_pHint->width()) / 2, 0);
    m_pHint->show();
  } else {
    m_pHint->hide();
  }
}

void CListViewDevices::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (m_pHint) m_pHint->move((m_pList->viewport()->width() - m_pHint->width()) / 2, 0);
}

int CListViewDevices::RunOnUi(const std::function<int()>& f) {
  if (QThread::currentThread() == thread()) return f();
  struct State {
    bool done = false;
    int result = -1;
  };
  auto state = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    if (m_bShutdown) return -1;
  }
  QMetaObject::invokeMethod(
      this,
      [this, state, f] {
        {
          // After Shutdown the caller has stopped waiting and its data may be gone.
          std::lock_guard<std::mutex> g(m_waitLock);
          if (m_bShutdown) return;
        }
        const int r = f();
        {
          std::lock_guard<std::mutex> g(m_waitLock);
          state->result = r;
          state->done = true;
        }
        m_waitChanged.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> g(m_waitLock);
  m_waitChanged.wait(g, [&] { return state->done || m_bShutdown; });
  return state->done ? state->result : -1;
}

void CListViewDevices::AfterRowChange(QTreeWidgetItem* item) {
  if (GetSelectedIndex() < 0) {
    SelectRow(IndexOf(item));
  } else if (m_pStatus) {
    m_pStatus->UpdateDetails();
  }
}

int CListViewDevices::UpdateRowUi(int group, const QString& title, const QStringList& lines,
                                  int64_t listId, int image, int overlay,
                                  int64_t previousListId, bool deviceRow) {
  if (!m_bCreated.load() || !m_pList) return -1;
  if (deviceRow && listId >= kRuleListIdBase && FindItem(0, listId) >= 0) return -1;
  const int existing = FindItem(group, previousListId != -1 ? previousListId : listId);
  QTreeWidgetItem* item = existing >= 0 ? ItemAt(existing) : new QTreeWidgetItem(m_groups[group]);
  const QString shown = title.isEmpty() ? QStringLiteral(" ") : title;
  item->setData(0, kRoleListId, QVariant::fromValue<qint64>(listId));
  item->setData(0, kRoleTitle, shown);
  item->setData(0, kRoleLines, lines);
  item->setData(0, kRoleImage, image);
  item->setData(0, kRoleOverlay, overlay);
  item->setText(0, shown + QLatin1Char('\n') + lines.join(QLatin1Char('\n')));
  item->setIcon(0, ImageIcon(image, overlay, GetBigImages().ImageSize()));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  ApplyGroupVisibility();
  AfterRowChange(item);
  if (deviceRow && SortItems() && m_findReset) m_findReset();
  UpdateEmptyHint();
  return IndexOf(item);
}

int CListViewDevices::UpdateDeviceItem(const ListRowData& row, int64_t previousListId) {
  return RunOnUi([&] {
    return UpdateRowUi(0, Q16(row.strTitle),
                       {m_strPortLabel + QStringLiteral("   ") + Q16(row.strPort),
                        Q16(row.strStatus)},
                       row.nListId, row.nImage, row.nOverlay, previousListId, true);
  });
}

int CListViewDevices::UpdatePortItem(const ListRowDataShort& row, int64_t previousListId) {
  return RunOnUi([&] {
    return UpdateRowUi(1, Q16(row.strTitle), {Q16(row.strDetail)}, row.nListId, row.nImage,
                       row.nOverlay, previousListId, false);
  });
}

int CListViewDevices::UpdateClientItem(const ListRowDataShort& row) {
  return RunOnUi([&] {
    return UpdateRowUi(2, Q16(row.strTitle), {Q16(row.strDetail)}, row.nListId, row.nImage,
                       row.nOverlay, -1, false);
  });
}

int CListViewDevices::DeleteItem(int group, int64_t listId) {
  return RunOnUi([&] { return DeleteItemUi(group, listId); });
}

int CListViewDevices::DeleteItemUi(int group, int64_t listId) {
  const int index = FindItem(group, listId);
  if (index < 0) return -1;
  QTreeWidgetItem* item = ItemAt(index);
  // The selected row gives its selection to the row after it, else to the one before.
  QTreeWidgetItem* next = nullptr;
  if (GetSelectedIndex() == index) {
    next = ItemAt(index + 1);
    if (!next) next = ItemAt(index - 1);
  }
  delete item;
  ApplyGroupVisibility();
  if (next) SelectRow(IndexOf(next));
  if (SortItems() && m_findReset) m_findReset();
  if (m_pStatus) m_pStatus->UpdateDetails();
  UpdateEmptyHint();
  return index;
}

void CListViewDevices::ClearList() {
  RunOnUi([&] {
    if (!m_pList) return -1;
    for (QTreeWidgetItem* g : m_groups) qDeleteAll(g->takeChildren());
    ApplyGroupVisibility();
    if (m_pStatus) m_pStatus->UpdateDetails();
    UpdateEmptyHint();
    return 0;
  });
}

void CListViewDevices::SetConnected(int connected) {
  m_bConnected.store(connected ? 1 : 0);
  RunOnUi([&] {
    UpdateEmptyHint();
    return 0;
  });
}

void CListViewDevices::FocusList() {
  RunOnUi([&] {
    if (m_pList) m_pList->setFocus();
    return 0;
  });
}

// ---- Sort ------------------------------------------------------------------------------

int CListViewDevices::CompareItems(int a, int b) {
  int ga = -1, gb = -1;
  int64_t ia = 0, ib = 0;
  if (!GetRow(a, &ga, &ia) || !GetRow(b, &gb, &ib) || ga != 0 || gb != 0) return 0;
  switch (m_nSortType) {
    case 0: {
      const int32_t d = static_cast<int32_t>(ia) - static_cast<int32_t>(ib);
      return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    case 1: {
      const QString ta = RowTitle(a), tb = RowTitle(b);
      const int c = QString::compare(ta, tb, Qt::CaseSensitive);  // code-unit order
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 2: {
      if (!m_pModel) return 0;
      ApiDeviceRecord da{}, db{};
      if (ia < 0 || ib < 0 || ia > 0xFFFFFFFFll || ib > 0xFFFFFFFFll) return 0;
      if (!m_pModel->FindDevice(static_cast<DWORD>(ia), &da) ||
          !m_pModel->FindDevice(static_cast<DWORD>(ib), &db))
        return 0;
      if (da.u64PortLocation == ~0ull || db.u64PortLocation == ~0ull) return 0;
      return PortKey(da.u64PortLocation) > PortKey(db.u64PortLocation) ? 1 : -1;
    }
    default:
      return 0;
  }
}

bool CListViewDevices::SortItems() {
  if (!m_pList) return false;
  QTreeWidgetItem* g = m_groups[0];
  const int n = g->childCount();
  if (n < 2) return true;
  QTreeWidgetItem* selected = ItemAt(GetSelectedIndex());
  // Insertion sort: stable, and sound for a comparison that calls unrelated rows equal.
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  for (size_t i = 1; i < order.size(); ++i) {
    size_t j = i;
    while (j > 0 && CompareItems(order[j], order[j - 1]) < 0 &&
           CompareItems(order[j - 1], order[j]) > 0) {
      std::swap(order[j], order[j - 1]);
      --j;
    }
  }
  QList<QTreeWidgetItem*> items = g->takeChildren();
  QList<QTreeWidgetItem*> sorted;
  for (int i : order) sorted.push_back(items[i]);
  g->addChildren(sorted);
  if (selected) {
    m_pList->setCurrentItem(selected);
    selected->setSelected(true);
  }
  return true;
}

// ---- Search ----------------------------------------------------------------------------

QString CListViewDevices::RowSearchText(int group, int64_t listId, bool* ok) {
  *ok = false;
  if (!m_pModel) return {};
  if (group == 0) {
    DeviceTextSet set;
    if (!m_pModel->GetDeviceDisplayText(listId, &set)) return {};
    *ok = true;
    return Q16(set.strName);
  }
  ItemTextPair pair;
  const bool known = group == 1 ? m_pModel->GetPortDisplayText(listId, &pair)
                                : m_pModel->GetClientDisplayText(listId, &pair);
  if (!known) return {};
  *ok = true;
  return Q16(pair.strTitle);
}

int CListViewDevices::FindNext(const FindCriteria& criteria, int startIndex) {
  if (criteria.strText.empty()) return -2;
  if (criteria.nRowKind < 1 || criteria.nRowKind > 3) return -2;
  const int count = RowCount();
  if (count == 0) return -2;
  const bool up = (criteria.dwFlags & FindCriteria::kSearchUp) != 0;
  int index;
  if (startIndex == -1) {
    index = up ? count - 1 : 0;
  } else {
    if (!GetRow(startIndex, nullptr, nullptr)) return -2;
    index = up ? startIndex - 1 : startIndex + 1;
  }
  QString needle = Q16(criteria.strText);
  const bool matchCase = (criteria.dwFlags & FindCriteria::kMatchCase) != 0;
  if (!matchCase) needle = needle.toLower();
  for (; index >= 0 && index < count; index += up ? -1 : 1) {
    int group = -1;
    int64_t listId = -1;
    if (!GetRow(index, &group, &listId)) return -2;
    if ((criteria.dwFlags & FindCriteria::kRestrictGroup) && group != criteria.nGroupId) continue;
    if (group != criteria.nRowKind - 1) continue;
    bool ok = false;
    QString text = RowSearchText(group, listId, &ok);
    if (!ok) return -2;
    if (!matchCase) text = text.toLower();
    const bool match = (criteria.dwFlags & FindCriteria::kWholeText) ? text == needle
                                                                     : text.contains(needle);
    if (match) return index;
  }
  return -1;
}

// ---- Menus and commands ----------------------------------------------------------------

void CListViewDevices::PostCommand(int id) {
  if (!m_commandSink) return;
  auto sink = m_commandSink;
  QMetaObject::invokeMethod(this, [sink, id] { sink(id); }, Qt::QueuedConnection);
}

void CListViewDevices::ShowContextMenu(int rowKind, const QPoint& globalPos) {
  QMenu menu(this);
  auto add = [&](QMenu* m, const QString& text, int id) {
    QAction* a = m->addAction(text);
    connect(a, &QAction::triggered, this, [this, id] { PostCommand(id); });
  };
  auto addSort = [&](QMenu* m) {
    QMenu* sort = m->addMenu(QStringLiteral("&Sort Devices by"));
    add(sort, QStringLiteral("Default Order"), ID_SORT_DEFAULT);
    add(sort, QStringLiteral("Name"), ID_SORT_NAME);
    add(sort, QStringLiteral("Port Number"), ID_SORT_PORT);
  };
  if (rowKind == 1 || rowKind == 2) {
    add(&menu, QStringLiteral("&Share Device"), ID_SHARE);
    add(&menu, QStringLiteral("Share &Port"), ID_SHARE_PORT);
    add(&menu, QStringLiteral("&Advanced Device Sharing..."), ID_ADVANCED_SHARING);
    add(&menu, QStringLiteral("S&top Sharing"), ID_STOP_SHARING_MENU);
    add(&menu, QStringLiteral("&Label Port..."), ID_LABEL_PORT);
    add(&menu, QStringLiteral("&Disconnect Device from Client"), ID_DISCONNECT_DEVICE);
    add(&menu, QStringLiteral("&Properties..."), ID_PROPERTIES);
    menu.addSeparator();
    add(&menu, QStringLiteral("Find Device...\tCtrl+F"), ID_FIND_DEVICE);
    addSort(&menu);
  } else if (rowKind == 3) {
    add(&menu, QStringLiteral("&Remove"), ID_REMOVE_CLIENT);
  } else {
    add(&menu, QStringLiteral("Find Device...\tCtrl+F"), ID_FIND_DEVICE);
    addSort(&menu);
  }
  menu.exec(globalPos);
}

// ---- Images ----------------------------------------------------------------------------

void CListViewDevices::AddDeviceImage(WORD vid, WORD pid, WORD revision, bool force) {
  GetBigImages().AddDeviceImage(DeviceKey{vid, pid, revision}, force);
}
int CListViewDevices::FindDeviceImage(WORD vid, WORD pid, WORD revision, bool faded) {
  DeviceKey k{vid, pid, revision};
  return GetBigImages().FindDeviceImage(&k, faded);
}
int CListViewDevices::GetDefaultImage(DWORD deviceType, bool faded) {
  return GetBigImages().GetDefaultImage(deviceType, faded);
}
int CListViewDevices::GetIconImage(int icon) { return GetBigImages().GetIconImage(icon); }
int CListViewDevices::GetOverlayImage(int icon, bool faded) {
  return GetBigImages().GetOverlayNumber(icon, faded);
}

QIcon CListViewDevices::ImageIcon(int image, int overlay, int size) {
  if (image < 0) return {};
  QPixmap pm = GetBigImages().Pixmap(image, overlay);
  if (pm.isNull()) return {};
  if (size > 0 && pm.width() != size)
    pm = pm.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return QIcon(pm);
}

// ---- Messages and dialogs --------------------------------------------------------------

bool CListViewDevices::PostMainWindowMessage(uint32_t message) {
  if (!m_messageSink) return false;
  auto sink = m_messageSink;
  QMetaObject::invokeMethod(this, [sink, message] { sink(message); }, Qt::QueuedConnection);
  return true;
}

void CListViewDevices::ShowWarning(const std::u16string& text) {
  RunOnUi([&] {
    GuiMessageBoxRequest r;
    r.text = Q16(text);
    r.caption = Q16(kProductCaption);
    r.icon = QMessageBox::Warning;
    GuiMessageBox(r);
    return 0;
  });
}

void CListViewDevices::RunTroubleDialog(const std::u16string& text) {
  RunOnUi([&] {
    if (IShellDialogs* d = GetShellDialogs()) d->RunTroubleDialog(window(), text);
    return 0;
  });
}

bool CListViewDevices::RunDeviceSheet(DevicePropertiesSheet& sheet) {
  return RunOnUi([&] {
    IShellDialogs* d = GetShellDialogs();
    return d && d->RunDeviceSheet(window(), sheet) ? 1 : 0;
  }) == 1;
}

bool CListViewDevices::RunPortSheet(PortPropertiesSheet& sheet) {
  return RunOnUi([&] {
    IShellDialogs* d = GetShellDialogs();
    return d && d->RunPortSheet(window(), sheet) ? 1 : 0;
  }) == 1;
}

bool CListViewDevices::RunPortLabelDialog(const std::u16string& portText, std::u16string& label) {
  return RunOnUi([&] {
    IShellDialogs* d = GetShellDialogs();
    return d && d->RunPortLabelDialog(window(), portText, label) ? 1 : 0;
  }) == 1;
}

void CListViewDevices::RunRulesDialog(const RulesDialogData& data) {
  RunOnUi([&] {
    if (IShellDialogs* d = GetShellDialogs()) d->RunRulesDialog(window(), data);
    return 0;
  });
}

void CListViewDevices::RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>& rules,
                                          const std::map<DWORD, ApiDeviceRecord>& devices) {
  // Copies travel to the user-interface thread; the callback thread does not wait for them.
  auto r = std::make_shared<std::map<DWORD, ApiRuleRecord>>(rules);
  auto dv = std::make_shared<std::map<DWORD, ApiDeviceRecord>>(devices);
  QMetaObject::invokeMethod(
      this,
      [r, dv] {
        if (IShellDialogs* d = GetShellDialogs()) d->RefreshRulesDialog(*r, *dv);
      },
      Qt::QueuedConnection);
}
