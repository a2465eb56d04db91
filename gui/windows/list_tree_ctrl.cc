/*
 * Shows a tree of nodes as a flat list of top-level items, one for each visible row, and does its
 * own indenting, painting, hit testing and selection. Nodes are inserted into the tree first;
 * Rebuild then walks it, creates the items and stores in each a raw pointer back to its node. The
 * delegate and the input handlers go from item index to node through that pointer, so items have
 * to be cleared before nodes are destroyed. Clicks and keys end in ToggleNode, which rebuilds and
 * restores a sensible scroll position, or in SelectNode, which moves the selection flags and emits
 * the change signal.
 */
#include "gui/windows/list_tree_ctrl.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "gui/windows/img_scaled_icons.h"

namespace {

// Item data role, on column 0, that holds the address of the row's CTreeNode.
constexpr int kRoleNode = Qt::UserRole + 40;
// Icon numbers of the collapsed and expanded glyphs.
constexpr int kGlyphCollapsed = 257;
constexpr int kGlyphExpanded = 258;
// Room between a row's icon and its text, and before the texts of later columns.
constexpr int kTextGap = 4;
constexpr int kColumnGap = 5;

// Walks up the parent links, so a node counts as inside its own branch, and a null node is inside
// nothing.
bool IsInside(const CTreeNode* node, const CTreeNode* branch) {
  for (const CTreeNode* n = node; n != nullptr; n = n->Parent())
    if (n == branch) return true;
  return false;
}

}  // namespace

// The lower bound of 1 keeps the glyph column from collapsing to zero width at very small scales.
int ListTreeIndentUnit() { return std::max(1, ScaleLength(16, GetGlobalImageScale())); }

// Draws the rows as the tree wants them: the glyph, the icon and the text indented by depth
// in the first column, plain texts in the others, and the selected block's background.
class CListTreeDelegate : public QStyledItemDelegate {
 public:
  explicit CListTreeDelegate(CListTreeCtrl* ctrl) : QStyledItemDelegate(ctrl), m_ctrl(ctrl) {}

  // The taller of 1.2 units and the font height plus 4 wins: a unit of 16 gives 19, but a font 17
  // high gives 21. ItemsPerPage divides by the same value, so paging and painting agree.
  int RowHeight() const {
    const QFontMetrics fm(m_ctrl->font());
    const int glyph = static_cast<int>(std::lround(1.2 * m_ctrl->Unit()));
    return std::max(glyph, fm.height() + 4);
  }

  // Where a cell's text goes (its full width is what a tool tip is shown for).
  QRect TextRect(const QRect& cell, const CListTreeRow& row, int column) const {
    // The glyph and icon columns come before the text. At depth 1 with a unit of 16 the glyph
    // takes 0 to 15, the icon 16 to 31, and the text starts at 2 * 16 + 4 = 36.
    if (column == 0) return cell.adjusted((row.nDepth + 1) * m_ctrl->Unit() + kTextGap, 0, -2, 0);
    return cell.adjusted(kColumnGap, 0, -2, 0);
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const CTreeNode* node = m_ctrl->NodeAt(index.row());
    const CListTreeRow* row = node ? node->Row() : nullptr;
    int width = QFontMetrics(option.font).horizontalAdvance(index.data().toString());
    // Mirrors the margins of TextRect, including its 2 pixels on the right, so a column sized to
    // this hint does not elide its text.
    if (row && index.column() == 0) width += (row->nDepth + 1) * m_ctrl->Unit() + kTextGap + 2;
    else width += kColumnGap + 2;
    return QSize(width, RowHeight());
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const CTreeNode* node = m_ctrl->NodeAt(index.row());
    const CListTreeRow* row = node ? node->Row() : nullptr;
    if (!row) return;
    const int u = m_ctrl->Unit();
    const QRect cell = option.rect;
    // The flag is kept by the control's selection code, as Qt's own selection is switched off;
    // PaintsBlock decides whether it becomes visible.
    const bool block = row->bSelectedBlock && m_ctrl->PaintsBlock();
    const QPalette& pal = option.palette;
    if (block) {
      if (pal.brush(QPalette::Active, QPalette::Highlight).style() != Qt::NoBrush) {
        // The option is copied because Qt has not marked the row as selected; the copy claims an
        // active selection so the style draws its highlight even when the control lacks focus.
        QStyleOptionViewItem o(option);
        o.state |= QStyle::State_Selected | QStyle::State_Active;
        o.state &= ~QStyle::State_HasFocus;
        o.showDecorationSelected = true;
        o.viewItemPosition = QStyleOptionViewItem::Middle;
        m_ctrl->style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &o, p, m_ctrl);
      } else {
        // A style without a selection colour: a light blue band.
        QLinearGradient g(cell.topLeft(), cell.bottomLeft());
        g.setColorAt(0, QColor(219, 234, 252));
        g.setColorAt(1, QColor(193, 220, 252));
        p->fillRect(cell, g);
      }
    }
    // The text colour has to follow the same test as the background, since highlighted text may be
    // unreadable on the light fallback band.
    const bool onHighlight =
        block && pal.brush(QPalette::Active, QPalette::Highlight).style() != Qt::NoBrush;
    const QColor text = onHighlight ? pal.color(QPalette::Active, QPalette::HighlightedText)
                                    : pal.color(QPalette::Active, QPalette::Text);
    if (index.column() == 0) {
      const int y = cell.top() + (cell.height() - u) / 2;
      if (!node->Children().empty()) {
        // The glyph fills the unit just before the icon: at depth 2 with a unit of 16 it covers 16
        // to 31. OnClick tests the same span, so both must change together.
        m_ctrl->Glyph(row->bExpanded).paint(p, QRect(cell.left() + (row->nDepth - 1) * u, y, u, u));
      }
      const QIcon icon = m_ctrl->ItemImage(row->nImage);
      if (!icon.isNull()) icon.paint(p, QRect(cell.left() + row->nDepth * u, y, u, u));
    }
    const QRect tr = TextRect(cell, *row, index.column());
    const QString s = option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight,
                                                    tr.width());
    p->save();
    p->setPen(text);
    p->setFont(option.font);
    p->drawText(tr, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, s);
    p->restore();
  }

  // Texts cut short by their column show whole in a tool tip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() != QEvent::ToolTip) return false;
    const CTreeNode* node = m_ctrl->NodeAt(index.row());
    if (!node || !node->Row()) return false;
    const QString s = index.data().toString();
    const QRect tr = TextRect(option.rect, *node->Row(), index.column());
    // Text that fits needs no tip, and hiding here removes one left over from a neighbouring cell.
    // Returning true marks the event as handled.
    if (option.fontMetrics.horizontalAdvance(s) <= tr.width()) {
      QToolTip::hideText();
      return true;
    }
    QToolTip::showText(event->globalPos(), s, view);
    return true;
  }

 private:
  // Not owned; the control is this delegate's parent and outlives it.
  CListTreeCtrl* m_ctrl;
};

// ---- CListTreeCtrl -------------------------------------------------------------------------

CListTreeCtrl::CListTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  // Painting, row height and hit testing all read this one value, so they stay in step.
  m_nUnit = ListTreeIndentUnit();
  // The glyphs are drawn one unit square; the row is 1.2 units high at the least.
  m_glyphCollapsed = LoadIconScaledMulti(m_nUnit, m_nUnit, kGlyphCollapsed, false);
  m_glyphExpanded = LoadIconScaledMulti(m_nUnit, m_nUnit, kGlyphExpanded, false);
  setItemDelegate(new CListTreeDelegate(this));
  setRootIsDecorated(false);
  // Every item is top-level, so Qt has no depth to indent by; the delegate does it from nDepth.
  // Qt's own expansion and decoration are off for the same reason.
  setIndentation(0);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  // Selection lives in the rows' bSelectedBlock flags. Qt's current item serves just as the
  // keyboard position.
  setSelectionMode(QAbstractItemView::NoSelection);
  // TopIndex reads the scroll bar value as an item index, which holds in per-item mode alone.
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setAllColumnsShowFocus(true);
  setMouseTracking(true);
  // The control scrolls itself: a new current row must not undo the toggle's scroll rule.
  setAutoScroll(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Columns are redrawn once a divider drag ends, not while it moves.
  header()->setSectionsMovable(false);
  header()->setStretchLastSection(true);
}

CListTreeCtrl::~CListTreeCtrl() {
  // Items carry raw node pointers, so they go before the nodes do.
  clear();
  m_pCurrent = nullptr;
  DeleteRows(m_tree.Root());
  m_tree.DeleteChildren();
}

void CListTreeCtrl::SetColumns(const QStringList& headings) {
  // Sets the widget's own column count, which is separate from m_nColumnCount, the number of texts
  // each new row gets.
  setColumnCount(std::max<int>(1, static_cast<int>(headings.size())));
  setHeaderLabels(headings);
}

// Adds to the tree alone; the row appears at the next Rebuild. The returned pointer survives later
// insertions, because the vector holds owning pointers and moving those leaves the nodes in place.
CTreeNode* CListTreeCtrl::InsertRow(CTreeNode* parent, int image, int key) {
  if (m_nColumnCount == -1) return nullptr;
  if (parent == nullptr) parent = m_tree.Root();
  auto node = std::make_unique<CTreeNode>();
  node->m_pParent = parent;
  node->m_pRow = std::make_unique<CListTreeRow>();
  node->m_pRow->nImage = image;
  node->m_pRow->nKey = key;
  node->m_pRow->Texts.resize(static_cast<size_t>(std::max(0, m_nColumnCount)));
  parent->m_children.push_back(std::move(node));
  return parent->m_children.back().get();
}

CTreeNode* CListTreeCtrl::InsertRowWithTexts(CTreeNode* parent, int image, const QString& text1,
                                             const QString& text2, const QString& text3, int key) {
  CTreeNode* node = InsertRow(parent, image, key);
  if (node == nullptr) return nullptr;
  const QString* texts[3] = {&text1, &text2, &text3};
  // Texts beyond the column count are dropped: with two columns, text3 is ignored.
  for (int i = 0; i < 3 && i < m_nColumnCount; ++i) node->m_pRow->Texts[static_cast<size_t>(i)] = *texts[i];
  return node;
}

// Works from the leaves up and leaves the record of the starting node itself alone. Nodes without
// a record are then skipped by FillRows.
void CListTreeCtrl::DeleteRows(CTreeNode* node) {
  if (node == nullptr) return;
  for (auto& child : node->m_children) {
    DeleteRows(child.get());
    child->m_pRow.reset();
  }
}

void CListTreeCtrl::ClearRows() {
  clear();
  // The pointer is dropped before its node is destroyed, while m_nCurrentKey stays so that
  // FillRows can find the matching row after a refill.
  m_pCurrent = nullptr;
  m_nFill = 0;
  DeleteRows(m_tree.Root());
  m_tree.DeleteChildren();
}

// Discards all items and makes them anew, so any QTreeWidgetItem pointer held across this call
// dangles. Updates are off meanwhile to avoid painting half-filled states.
void CListTreeCtrl::Rebuild() {
  m_nFill = 0;
  setUpdatesEnabled(false);
  clear();
  FillRows(m_tree.Root(), 1);
  // The current block after a refill: mark it again (its rows are new items), and keep the
  // keyboard's place on it.
  if (m_pCurrent) MarkBlock(m_pCurrent, true);
  if (m_pCurrent && m_pCurrent->m_nItem >= 0) {
    // Restoring the current item is not a user's choice, so the widget's signals are held back
    // while it happens.
    QSignalBlocker block(this);
    setCurrentItem(topLevelItem(m_pCurrent->m_nItem));
  }
  setUpdatesEnabled(true);
  viewport()->update();
}

// Visits parents before children, so m_nFill numbers the rows in display order. An expanded A with
// two children followed by B yields 0, 1, 2 and 3; with A collapsed, B gets 1.
void CListTreeCtrl::FillRows(CTreeNode* node, int depth) {
  for (auto& childPtr : node->m_children) {
    CTreeNode* child = childPtr.get();
    CListTreeRow* row = child->m_pRow.get();
    child->m_nItem = -1;
    // A node without a record is left out together with everything below it.
    if (row == nullptr) continue;
    // In block mode just top-level keys are compared, so a child with an equal key cannot take
    // over the selection. A key of -1 never matches, and among duplicates the last one visited
    // wins.
    const bool keyed = m_bBlockSelection ? depth == 1 : true;
    if (keyed && row->nKey != -1 && row->nKey == m_nCurrentKey) m_pCurrent = child;
    auto* item = new QTreeWidgetItem();
    for (int c = 0; c < static_cast<int>(row->Texts.size()) && c < std::max(1, columnCount()); ++c)
      item->setText(c, row->Texts[static_cast<size_t>(c)]);
    item->setData(0, kRoleNode, QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(child)));
    item->setFlags(Qt::ItemIsEnabled);
    addTopLevelItem(item);
    row->nDepth = depth;
    child->m_nItem = m_nFill++;
    // Children of a collapsed row get no items, which is what hides them.
    if (!child->m_children.empty() && row->bExpanded) FillRows(child, depth + 1);
  }
}

// Gives null for a negative index or one past the end, so callers can pass the result of a failed
// lookup straight in.
CTreeNode* CListTreeCtrl::NodeAt(int index) const {
  QTreeWidgetItem* item = index >= 0 ? topLevelItem(index) : nullptr;
  if (item == nullptr) return nullptr;
  return reinterpret_cast<CTreeNode*>(item->data(0, kRoleNode).value<quintptr>());
}

QRect CListTreeCtrl::ItemRect(int index) const {
  QTreeWidgetItem* item = index >= 0 ? topLevelItem(index) : nullptr;
  if (item == nullptr) return {};
  QRect r = visualItemRect(item);
  return r;
}

// Clamped so that the result is a valid index whenever there are rows; an empty list gives 0.
int CListTreeCtrl::TopIndex() const {
  if (ItemCount() == 0) return 0;
  return std::clamp(verticalScrollBar()->value(), 0, ItemCount() - 1);
}

int CListTreeCtrl::ItemsPerPage() const {
  // The cast relies on the delegate installed by the constructor; installing another type with
  // setItemDelegate would break it.
  const int h = static_cast<const CListTreeDelegate*>(itemDelegate())->RowHeight();
  return std::max(1, viewport()->height() / std::max(1, h));
}

QIcon CListTreeCtrl::ItemImage(int image) const {
  // An index outside the list, including the default -1, gives a null icon, which the delegate
  // skips.
  if (image < 0 || image >= static_cast<int>(m_images.size())) return {};
  return m_images[static_cast<size_t>(image)];
}

bool CListTreeCtrl::IsSelectable(const CTreeNode* node) const {
  return node && node->Row() && (!m_selectable || m_selectable(node));
}

// Changes flags without repainting; callers follow with RepaintNode or a full update. In block
// mode the flag reaches the direct children and no deeper.
void CListTreeCtrl::MarkBlock(CTreeNode* top, bool on) {
  if (top == nullptr || top->m_pRow == nullptr) return;
  top->m_pRow->bSelectedBlock = on;
  if (!m_bBlockSelection) return;
  for (auto& child : top->m_children)
    if (child->m_pRow) child->m_pRow->bSelectedBlock = on;
}

void CListTreeCtrl::RepaintNode(CTreeNode* top) {
  if (top == nullptr || top->m_nItem < 0) return;
  int last = top->m_nItem;
  if (m_bBlockSelection && top->m_pRow && top->m_pRow->bExpanded) {
    // Rows of one branch are contiguous, so the rectangle from the top row to its last direct
    // child also covers deeper rows shown between them.
    for (auto& child : top->m_children) last = std::max(last, child->m_nItem);
  }
  QRect r = ItemRect(top->m_nItem).united(ItemRect(last));
  r.setLeft(0);
  r.setRight(viewport()->width());
  viewport()->update(r);
}

void CListTreeCtrl::SelectNode(CTreeNode* node) {
  if (node == nullptr || node->m_pRow == nullptr) return;
  // A child selects its parent's block.
  if (m_bBlockSelection && node->m_pParent && node->m_pParent != m_tree.Root()) node = node->m_pParent;
  // The filter applies to single-row selection; block mode does not consult it.
  if (!m_bBlockSelection && !IsSelectable(node)) return;
  // The old block is cleared before the new one is marked. When both are the same node, the
  // reverse order would leave it unmarked.
  if (m_pCurrent) {
    MarkBlock(m_pCurrent, false);
    RepaintNode(m_pCurrent);
  }
  m_pCurrent = node;
  m_nCurrentKey = node->m_pRow->nKey;
  MarkBlock(node, true);
  RepaintNode(node);
  if (node->m_nItem >= 0) {
    // Blocking also silences this class's own signals, so the scope must close before
    // CurrentNodeChanged is emitted below. That signal is sent even if the same node is selected
    // again.
    QSignalBlocker block(this);
    setCurrentItem(topLevelItem(node->m_nItem));
  }
  emit CurrentNodeChanged();
}

void CListTreeCtrl::ToggleNode(CTreeNode* node) {
  if (node == nullptr || node->m_pRow == nullptr) return;
  node->m_pRow->bExpanded = !node->m_pRow->bExpanded;
  // Read before Rebuild, which throws away the items these positions refer to. The node's own
  // index does not change, as the rows above it stay as they were.
  const int top = TopIndex();
  const int perPage = ItemsPerPage();
  const int i = std::max(0, node->m_nItem);
  Rebuild();
  const int count = ItemCount();
  int j = i + 1;
  while (j < count && IsInside(NodeAt(j), node)) ++j;
  // Keep as much of the branch in sight as fits: the whole of it, or its top row at the top.
  const int bottom = top + perPage;
  // Target is the row that should end up last on the page. With top 0, 10 rows a page and the node
  // at 5, eight new children give j = 14 and target 13, so rows 4 to 13 show the whole branch.
  // Twenty children give j = 26, a branch longer than a page, so target is 5 + 10 - 1 = 14 and the
  // node moves to the top.
  int target;
  if (j == bottom + 1) {
    target = bottom;
  } else if (bottom + 1 < j) {
    target = j - i > perPage ? i + perPage - 1 : j - 1;
  } else {
    target = std::min(bottom, count) - 1;
  }
  // Lays out the new items now, so the scroll bar's range covers them; setValue would otherwise
  // clamp to an outdated range.
  doItemsLayout();
  // As after emptying a list: from the top, then the target scrolled just into view.
  verticalScrollBar()->setValue(std::max(0, target - perPage + 1));
  if (m_pCurrent && m_pCurrent->m_nItem >= 0) {
    QSignalBlocker block(this);
    setCurrentItem(topLevelItem(m_pCurrent->m_nItem));
    // Applied again so the scroll rule has the last word after the current item is set.
    verticalScrollBar()->setValue(std::max(0, target - perPage + 1));
  }
}

void CListTreeCtrl::OnClick(int index, int x) {
  CTreeNode* node = NodeAt(index);
  if (node == nullptr || node->m_pRow == nullptr) return;
  const int depth = node->m_pRow->nDepth;
  // The span is half open: at depth 2 with a unit of 16 it takes x from 16 to 31. On a row without
  // children the same spot selects the row instead.
  const bool inGlyph = x >= (depth - 1) * m_nUnit && x < depth * m_nUnit;
  if (!node->m_children.empty() && inGlyph) {
    ToggleNode(node);
    return;
  }
  SelectNode(node);
}

// The base class is not called, so Qt's own press handling stays out and focus is taken by hand. A
// press on empty space leaves the selection alone.
void CListTreeCtrl::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  if (event->button() != Qt::LeftButton) return;
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  if (item == nullptr) return;
  const int index = indexOfTopLevelItem(item);
  // x from the row's own left edge, so a scrolled list keeps its glyph column.
  const int x = event->position().toPoint().x() - visualItemRect(item).left();
  OnClick(index, x);
}

void CListTreeCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  if (item == nullptr) return;
  const int index = indexOfTopLevelItem(item);
  CTreeNode* node = NodeAt(index);
  if (node == nullptr || node->m_pRow == nullptr) return;
  const int x = event->position().toPoint().x() - visualItemRect(item).left();
  const int depth = node->m_pRow->nDepth;
  if (x >= (depth - 1) * m_nUnit && x < depth * m_nUnit) {
    // The second click of a double-click on the glyph is a click of its own.
    OnClick(index, x);
    return;
  }
  // The first press already selected the row; the double-click adds the toggle, and does nothing
  // more on a row without children.
  if (!node->m_children.empty()) ToggleNode(node);
}

// Releases and moves stop here, so the base view does not emit its clicked signals or start drag
// selection.
void CListTreeCtrl::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void CListTreeCtrl::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void CListTreeCtrl::keyPressEvent(QKeyEvent* event) {
  CTreeNode* focused = NodeAt(currentItem() ? indexOfTopLevelItem(currentItem()) : -1);
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Minus:
      // Collapses just an expanded parent; otherwise the key falls through to the base class. The
      // Right and Plus case mirrors this.
      if (focused && focused->m_pRow && !focused->m_children.empty() && focused->m_pRow->bExpanded) {
        ToggleNode(focused);
        return;
      }
      break;
    case Qt::Key_Right:
    case Qt::Key_Plus:
      if (focused && focused->m_pRow && !focused->m_children.empty() && !focused->m_pRow->bExpanded) {
        ToggleNode(focused);
        return;
      }
      break;
    default:
      break;
  }
  // Noted before the base class handles the key, as comparing the two is how a move is detected.
  QTreeWidgetItem* before = currentItem();
  QTreeWidget::keyPressEvent(event);
  // Moving with the keys selects as a click on the row does.
  if (currentItem() && currentItem() != before) {
    SelectNode(NodeAt(indexOfTopLevelItem(currentItem())));
    // Auto-scroll is off, so the row has to be brought into view here.
    scrollToItem(currentItem());
  }
}

// ---- CColorListTreeCtrl --------------------------------------------------------------------

void CColorListTreeCtrl::wheelEvent(QWheelEvent* event) {
  QScrollBar* h = horizontalScrollBar();
  // The sign alone counts: each event moves one step, however large the turn.
  const int delta = event->angleDelta().y();
  if (delta != 0) h->setValue(h->value() + (delta > 0 ? -h->singleStep() : h->singleStep()));
  CListTreeCtrl::wheelEvent(event);
}
