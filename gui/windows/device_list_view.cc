/*
 * Keeps three groups of rows (devices, ports, clients) and shows them as a scrolling list of tiles
 * with collapsible groups, selection, sorting, search and context menus. CListViewDevices takes
 * row changes from other threads through RunOnUi, which carries them to the widget's thread, and
 * there edits the tile vectors held by CTileView. CTileView computes positions afresh from those
 * vectors, paints them, and turns mouse and keys into calls on its owner. Rows are addressed by a
 * flat index that runs through the groups in order, or by group and list id where an index could
 * shift. CreateInFrame must run before rows are added; Shutdown releases threads that still wait.
 */
#include "gui/windows/device_list_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "gui/windows/gui_settings.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_device_images.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/message_box.h"

namespace {

// String-table numbers of the group headers, indexed by group: 0 devices, 1 ports, 2 clients. The
// same numbering runs through m_groups, m_headers and m_collapsed, and a row kind is the group
// plus one.
constexpr uint32_t kGroupStrings[3] = {32785, 1, 25};

// Builds a number that orders locations byte by byte as they lie in memory. Bytes 1, 2, 0... give
// 0x0102000000000000 and bytes 2, 0, 0... give 0x0200000000000000, so the first sorts lower;
// comparing the raw values on a little-endian machine would order them the other way round.
uint64_t PortKey(ULONGLONG location) {
  // The first byte of the location (the root port) is the most significant.
  uint8_t b[8];
  std::memcpy(b, &location, 8);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

// The list window: groups of tiles. It lays the tiles out line by line in as many columns as
// the width allows, paints them, and turns mouse and keys into the view's selection rules
// and the frame's commands.
class CTileView : public QAbstractScrollArea {
 public:
  // Lengths before the display scale: label margins 10 left and right, group borders 10.
  static constexpr int kLabelMargin = 10;
  static constexpr int kGroupBorder = 10;
  static constexpr int kLabelWidth = 190;
  static constexpr int kTilePadding = 4;
  static constexpr int kTileGap = 2;
  // A tile reserves room for this many lines even when its row has fewer (device rows have two,
  // ports and clients one). The equal heights let the layout find a tile by plain arithmetic.
  static constexpr int kTextLines = 3;  // lines under the title

  explicit CTileView(CListViewDevices* owner) : QAbstractScrollArea(owner), m_owner(owner) {
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events arrive only while a button is held, and the hover shade would
    // not follow the mouse.
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(true);
    viewport()->setBackgroundRole(QPalette::Base);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }

  // The rows in display order, indexed by group. A pointer to a tile stays good only until its
  // vector grows, loses a row or is sorted.
  std::vector<DeviceTile> m_groups[3];
  QString m_headers[3];
  // A collapsed group shows its header only. The state belongs to the group, not to its
  // rows: it holds while the group is empty and through a refill of the list.
  bool m_collapsed[3] = {false, false, false};

  int S(int length) const { return ScaleLength(length, GetGlobalImageScale()); }
  int ImageSize() const { return GetBigImages().ImageSize(); }
  int LineHeight() const { return fontMetrics().lineSpacing(); }
  int TileWidth() const {
    return S(kTilePadding) + ImageSize() + S(kLabelMargin) + S(kLabelWidth) + S(kLabelMargin);
  }
  int TileHeight() const {
    return std::max(ImageSize(), (1 + kTextLines) * LineHeight()) + 2 * S(kTilePadding);
  }
  // Width left for the title: the tile less the icon and the label margins.
  int LabelWidth() const { return TileWidth() - ImageSize() - 2 * S(kLabelMargin); }
  int HeaderHeight() const { return QFontMetrics(HeaderFont()).height() + S(6); }
  QFont HeaderFont() const {
    QFont f = font();
    // pointSizeF is negative for a font that was sized in pixels; the header then takes 10 points.
    f.setPointSizeF(f.pointSizeF() > 0 ? f.pointSizeF() * 1.15 : 10);
    return f;
  }

  int Columns() const {
    // N tiles need only N - 1 gaps, so one gap is added to the room before dividing by tile plus
    // gap. A viewport of 520 gives 520 - 20 + 2 = 502, and 502 / 248 = 2 columns. A viewport too
    // narrow for one tile still gets one column, which also keeps later divisions away from zero.
    const int avail = viewport()->width() - 2 * S(kGroupBorder) + S(kTileGap);
    return std::max(1, avail / (TileWidth() + S(kTileGap)));
  }

  int Count() const {
    return static_cast<int>(m_groups[0].size() + m_groups[1].size() + m_groups[2].size());
  }
  // Group and position of a flat index; false when out of range.
  bool Locate(int index, int* group, int* pos) const {
    if (index < 0) return false;
    // Takes each group's size off the index until it falls inside one. With 3, 0 and 2 rows, index
    // 4 becomes 1 after the first group, passes the empty one and ends as group 2, position 1;
    // Flat(2, 1) = 3 + 0 + 1 turns it back into 4. On failure the outputs are left unset.
    for (int g = 0; g < 3; ++g) {
      const int n = static_cast<int>(m_groups[g].size());
      if (index < n) {
        *group = g;
        *pos = index;
        return true;
      }
      index -= n;
    }
    return false;
  }
  int Flat(int group, int pos) const {
    int base = 0;
    for (int g = 0; g < group; ++g) base += static_cast<int>(m_groups[g].size());
    return base + pos;
  }
  // Whether a row can be seen (its group is expanded); false for a bad index.
  bool Shown(int index) const {
    int g, p;
    return Locate(index, &g, &p) && !m_collapsed[g];
  }
  // The next row that can be seen from index in direction d (+1 or -1), -1 when none.
  int StepShown(int index, int d) const {
    // The start itself is not tested, so it may lie just outside the list: FirstShown starts from
    // -1 and LastShown from Count().
    for (int i = index + d; i >= 0 && i < Count(); i += d)
      if (Shown(i)) return i;
    return -1;
  }
  int FirstShown() const { return StepShown(-1, 1); }
  int LastShown() const { return StepShown(Count(), -1); }

  // Content coordinates of every group header and tile, recomputed at each paint and query.
  struct Layout {
    int columns = 1;
    int height = 0;
    QRect headers[3];
    // Filled in for groups that have rows; for an empty group it stays 0 and the header rectangle
    // stays empty.
    int tilesTop[3] = {0, 0, 0};
  };
  // Stacks the groups from the top in content coordinates, before scrolling. With a header 20 high
  // and 3 tiles in 2 columns, the header starts at 10 and the tiles at 10 + 20 + 5 = 35; two lines
  // end the group at 35 + 2 * 70 - 2 + 10 = 183, and the next header starts at 193.
  Layout Compute() const {
    Layout l;
    l.columns = Columns();
    int y = 0;
    for (int g = 0; g < 3; ++g) {
      const int n = static_cast<int>(m_groups[g].size());
      if (n == 0) continue;
      y += S(kGroupBorder);
      l.headers[g] = QRect(S(kGroupBorder), y, viewport()->width() - 2 * S(kGroupBorder), HeaderHeight());
      y += HeaderHeight() + S(kGroupBorder) / 2;
      l.tilesTop[g] = y;
      // A collapsed group takes up its header and the small space below it; no tile rectangle is
      // asked for in it.
      if (m_collapsed[g]) continue;
      // Rounds up, so a last line that is only partly filled counts in full.
      const int lines = (n + l.columns - 1) / l.columns;
      y += lines * (TileHeight() + S(kTileGap)) - S(kTileGap) + S(kGroupBorder);
    }
    l.height = y;
    return l;
  }
  QRect TileRectIn(const Layout& l, int group, int pos) const {
    const int line = pos / l.columns, col = pos % l.columns;
    return QRect(S(kGroupBorder) + col * (TileWidth() + S(kTileGap)),
                 l.tilesTop[group] + line * (TileHeight() + S(kTileGap)), TileWidth(), TileHeight());
  }
  // A tile's rectangle in viewport coordinates; empty for a bad index or a collapsed group.
  QRect TileRect(int index) const {
    int g, p;
    if (!Locate(index, &g, &p) || m_collapsed[g]) return {};
    return TileRectIn(Compute(), g, p).translated(0, -verticalScrollBar()->value());
  }
  int TileAt(const QPoint& viewportPos) const {
    // The scroll offset is added to the point once rather than taken off every rectangle. A point
    // in the gap between tiles, on a header or below the last row matches no tile and gives -1.
    const Layout l = Compute();
    const QPoint at = viewportPos + QPoint(0, verticalScrollBar()->value());
    for (int g = 0; g < 3; ++g) {
      if (m_collapsed[g]) continue;
      for (int p = 0; p < static_cast<int>(m_groups[g].size()); ++p)
        if (TileRectIn(l, g, p).contains(at)) return Flat(g, p);
    }
    return -1;
  }
  // A shown group header's rectangle in viewport coordinates (empty when it has no rows).
  QRect HeaderRect(int group) const {
    if (group < 0 || group > 2 || m_groups[group].empty()) return {};
    return Compute().headers[group].translated(0, -verticalScrollBar()->value());
  }
  int HeaderAt(const QPoint& viewportPos) const {
    for (int g = 0; g < 3; ++g)
      if (HeaderRect(g).contains(viewportPos)) return g;
    return -1;
  }

  // Neighbours within a group, by line and column; -1 when there is none.
  int Neighbour(int index, int dx, int dy) const {
    int g, p;
    if (!Locate(index, &g, &p)) return -1;
    const int cols = Columns(), n = static_cast<int>(m_groups[g].size());
    const int line = p / cols, col = p % cols;
    if (dy == 0) {
      const int c = col + dx;
      if (c < 0 || c >= cols || line * cols + c >= n) return -1;
      return Flat(g, line * cols + c);
    }
    const int l2 = line + dy;
    if (l2 < 0 || l2 * cols >= n) return -1;
    // A shorter last line is entered at its last tile: from position 2 of 5 in 3 columns, one line
    // down would be position 5 and becomes 4.
    return Flat(g, std::min(l2 * cols + col, n - 1));
  }
  // The first (or last) tile of the line above or below, within the group.
  int LineEnd(int index, int dy, bool last) const {
    int g, p;
    if (!Locate(index, &g, &p)) return -1;
    const int cols = Columns(), n = static_cast<int>(m_groups[g].size());
    const int l2 = p / cols + dy;
    if (l2 < 0 || l2 * cols >= n) return -1;
    return Flat(g, last ? std::min(l2 * cols + cols, n) - 1 : l2 * cols);
  }
  // Up and down across groups: the tile in the same column of the next line, in the next
  // group that has rows when this group has no further line.
  int Vertical(int index, int dy) const {
    const int inGroup = Neighbour(index, 0, dy);
    if (inGroup >= 0) return inGroup;
    int g, p;
    if (!Locate(index, &g, &p)) return -1;
    if (m_collapsed[g]) return -1;
    // The column is carried over into the other group, so moving across a group border keeps the
    // tile's place in the line as far as that group's line reaches.
    const int col = p % Columns();
    for (int h = g + dy; h >= 0 && h < 3; h += dy) {
      const int n = static_cast<int>(m_groups[h].size());
      if (n == 0 || m_collapsed[h]) continue;
      // Moving down enters the next group at its first line, moving up enters the previous one at
      // its last. With 5 rows in 3 columns the last line starts at (4 / 3) * 3 = 3, so column 2
      // leads to min(5, 4) = 4.
      const int lineStart = dy > 0 ? 0 : ((n - 1) / Columns()) * Columns();
      return Flat(h, std::min(lineStart + col, n - 1));
    }
    return -1;
  }

  void UpdateScroll() {
    // Must run after any change to rows, collapsed groups or viewport size. Narrowing the range
    // also pulls the scroll position back when the content has become shorter than where it stood.
    const int h = Compute().height;
    verticalScrollBar()->setRange(0, std::max(0, h - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    verticalScrollBar()->setSingleStep(std::max(1, TileHeight() / 3));
  }
  void Changed() {
    UpdateScroll();
    viewport()->update();
  }
  void EnsureVisible(int index) {
    int g, p;
    if (!Locate(index, &g, &p) || m_collapsed[g]) return;
    // Compares the tile with the visible span in content coordinates and scrolls just far enough
    // to show it with a border's margin. In a viewport 100 high at scroll 0, a tile with top 105
    // has its bottom at 172, so the new scroll value is 172 + 10 - 100 = 82.
    const QRect r = TileRectIn(Compute(), g, p);
    QScrollBar* v = verticalScrollBar();
    if (r.top() - S(kGroupBorder) < v->value()) v->setValue(r.top() - S(kGroupBorder));
    else if (r.bottom() + S(kGroupBorder) > v->value() + viewport()->height())
      v->setValue(r.bottom() + S(kGroupBorder) - viewport()->height());
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QAbstractScrollArea::resizeEvent(e);
    UpdateScroll();
  }
  // Painting takes the scroll value off each position, so a repaint is enough and no pixels are
  // moved.
  void scrollContentsBy(int, int) override { viewport()->update(); }
  // Repaints because the selection's shade depends on hasFocus(); focusOutEvent does so for the
  // same reason.
  void focusInEvent(QFocusEvent* e) override {
    QAbstractScrollArea::focusInEvent(e);
    viewport()->update();
  }
  void focusOutEvent(QFocusEvent* e) override {
    QAbstractScrollArea::focusOutEvent(e);
    viewport()->update();
  }
  void leaveEvent(QEvent* e) override {
    QAbstractScrollArea::leaveEvent(e);
    // No further move event comes once the mouse has left, so the hover would otherwise stay on
    // the last tile.
    SetHover(-1);
  }

  void paintEvent(QPaintEvent*) override {
    QPainter p(viewport());
    p.setRenderHint(QPainter::Antialiasing);
    // One layout serves the whole paint. Its content coordinates become viewport coordinates by
    // adding dy, the negated scroll value.
    const Layout l = Compute();
    const int dy = -verticalScrollBar()->value();
    const QPalette& pal = palette();
    const QColor accent = pal.color(QPalette::Active, QPalette::Highlight);
    QColor headerText = accent.darker(160);
    for (int g = 0; g < 3; ++g) {
      if (m_groups[g].empty()) continue;
      // Header: the group's name, a thin rule to the right of it and the chevron that
      // collapses or expands the group at the right end.
      const QRect hr = l.headers[g].translated(0, dy);
      if (g == m_hoverHeader) {
        QColor fill = accent;
        fill.setAlpha(24);
        QPainterPath path;
        path.addRoundedRect(QRectF(hr).adjusted(-S(4), 0.5, 0, -0.5), S(3), S(3));
        p.fillPath(path, fill);
      }
      p.setFont(HeaderFont());
      p.setPen(headerText);
      const QFontMetrics hfm(HeaderFont());
      const int chevron = ChevronSize();
      const QRect textRect = hr.adjusted(0, 0, -(chevron + S(12)), 0);
      p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                 hfm.elidedText(m_headers[g], Qt::ElideRight, textRect.width()));
      const int tx = hr.left() + hfm.horizontalAdvance(m_headers[g]) + S(8);
      const int rx = hr.right() - chevron - S(8);
      QColor rule = pal.color(QPalette::Mid);
      rule.setAlpha(110);
      p.setPen(QPen(rule, 1));
      // tx comes from the full header text, not the shortened one, so a header too long for its
      // room pushes tx past rx and no rule is drawn through it.
      if (rx > tx)
        p.drawLine(QPointF(tx, hr.center().y() + 0.5), QPointF(rx, hr.center().y() + 0.5));
      PaintChevron(p, QRectF(hr.right() - chevron - S(2), hr.center().y() - chevron / 2.0 + 0.5,
                             chevron, chevron),
                   m_collapsed[g], g == m_hoverHeader ? accent : headerText);
      // Back to the list's own font: PaintTile measures its text with that font and would
      // otherwise draw with the header's larger one.
      p.setFont(font());
      if (m_collapsed[g]) continue;
      for (int i = 0; i < static_cast<int>(m_groups[g].size()); ++i) {
        const QRect tr = TileRectIn(l, g, i).translated(0, dy);
        // Tiles scrolled out of sight are skipped, so their text is not measured and their picture
        // not fetched.
        if (!tr.intersects(viewport()->rect())) continue;
        PaintTile(p, tr, m_groups[g][static_cast<size_t>(i)], Flat(g, i) == m_hover);
      }
    }
  }

  int ChevronSize() const { return S(10); }
  // A chevron that points down on a collapsed group (it opens) and up on an expanded one.
  void PaintChevron(QPainter& p, const QRectF& r, bool collapsed, const QColor& colour) {
    const qreal w = r.width(), h = r.height() * 0.5;
    const qreal top = r.center().y() - h / 2, bottom = r.center().y() + h / 2;
    QPainterPath path;
    if (collapsed) {
      path.moveTo(r.left(), top);
      path.lineTo(r.left() + w / 2, bottom);
      path.lineTo(r.right(), top);
    } else {
      path.moveTo(r.left(), bottom);
      path.lineTo(r.left() + w / 2, top);
      path.lineTo(r.right(), bottom);
    }
    p.save();
    // S(15) / 10.0 scales a stroke of 1.5 pixels without losing the half to whole-number lengths:
    // 15 gives 1.5 and 30 gives 3. The stroke does not get thinner than one pixel.
    p.setPen(QPen(colour, std::max<qreal>(1.0, S(15) / 10.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.restore();
  }

  void PaintTile(QPainter& p, const QRect& r, const DeviceTile& t, bool hover) {
    const QPalette& pal = palette();
    const QColor accent = pal.color(QPalette::Active, QPalette::Highlight);
    if (t.bSelected || hover) {
      // Selection stays shown without the focus, a shade quieter.
      QColor fill = accent, edge = accent;
      // Three strengths of the same colour: 64 for a selected tile with focus, 40 without, 24 for
      // mere hovering. Selection wins when a tile is both, and hovering alone gets no edge.
      fill.setAlpha(t.bSelected ? (hasFocus() ? 64 : 40) : 24);
      edge.setAlpha(t.bSelected ? (hasFocus() ? 170 : 90) : 0);
      QPainterPath path;
      path.addRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), S(3), S(3));
      p.fillPath(path, fill);
      if (edge.alpha() > 0) {
        p.setPen(QPen(edge, 1));
        p.drawPath(path);
      }
    }
    const int pad = S(kTilePadding);
    const int img = ImageSize();
    // The copy for the device painted on (a screen or a grab with more pixels per pixel).
    if (!t.Picture.isNull())
      p.drawPixmap(QRect(r.left() + pad, r.top() + (r.height() - img) / 2, img, img),
                   t.Picture.pixmap(QSize(img, img), p.device()->devicePixelRatio()));
    // The title and its lines, centred as one block beside the icon.
    const int left = r.left() + pad + img + S(kLabelMargin);
    const int width = r.right() - S(kLabelMargin) - left;
    const int lh = LineHeight();
    // The lines the row really has are centred, not the reserved ones. A device row has a title
    // and two lines, so in a tile 68 high the block starts (68 - 45) / 2 = 11 pixels below the
    // tile's top.
    const int lines = 1 + static_cast<int>(t.Lines.size());
    int y = r.top() + (r.height() - lines * lh) / 2;
    const QFontMetrics fm = fontMetrics();
    p.setPen(pal.color(QPalette::Active, QPalette::Text));
    p.drawText(QRect(left, y, width, lh), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(t.strTitle.isEmpty() ? QStringLiteral(" ") : t.strTitle, Qt::ElideRight, width));
    QColor sub = pal.color(QPalette::Active, QPalette::Text);
    sub.setAlpha(150);
    p.setPen(sub);
    for (const QString& line : t.Lines) {
      y += lh;
      p.drawText(QRect(left, y, width, lh), Qt::AlignLeft | Qt::AlignVCenter,
                 fm.elidedText(line, Qt::ElideRight, width));
    }
  }

  void SetHover(int index, int header = -1) {
    // Mouse moves come in large numbers; repainting only when the tile or header under the mouse
    // changes keeps them cheap.
    if (index == m_hover && header == m_hoverHeader) return;
    m_hover = index;
    m_hoverHeader = header;
    viewport()->update();
  }

  // A click on empty space never clears the selection: the row selected before (or the
  // first row that can be seen when there was none) is selected again.
  void RestoreSelection(int remembered) {
    // Does nothing while a row is selected or the list is empty. When every group with rows is
    // collapsed, FirstShown gives -1 and the list stays without a selection.
    if (m_owner->GetSelectedIndex() >= 0 || m_owner->RowCount() == 0) return;
    const int row = remembered >= 0 && Shown(remembered) ? remembered : FirstShown();
    if (row >= 0) m_owner->SelectRow(row);
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    const QPoint at = e->position().toPoint();
    const int tile = TileAt(at);
    SetHover(tile, tile < 0 ? HeaderAt(at) : -1);
  }
  void mousePressEvent(QMouseEvent* e) override {
    setFocus(Qt::MouseFocusReason);
    // Read before anything below can change the selection, so that RestoreSelection knows the row
    // to go back to.
    const int remembered = m_owner->GetSelectedIndex();
    const int hit = TileAt(e->position().toPoint());
    // A left click on a group's header collapses or expands the group.
    const int header = hit < 0 ? HeaderAt(e->position().toPoint()) : -1;
    if (header >= 0 && e->button() == Qt::LeftButton) {
      m_owner->SetGroupCollapsed(header, !m_collapsed[header]);
      return;
    }
    if (e->button() == Qt::RightButton) {
      if (hit >= 0) {
        // The row is selected before the menu opens, because the menu's kind comes from the
        // selection and its entries are enabled and run without being told a row.
        m_owner->SelectRow(hit);
        m_owner->ShowContextMenu(m_owner->SelectedRowKind(), e->globalPosition().toPoint());
      } else {
        RestoreSelection(remembered);
        m_owner->ShowContextMenu(0, e->globalPosition().toPoint());
      }
      return;
    }
    if (hit >= 0) {
      m_owner->SelectRow(hit);
      return;
    }
    RestoreSelection(remembered);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    // Qt sends the second press of a double-click as this event instead of a press event, so the
    // header toggle and the selection are handled here again.
    const int remembered = m_owner->GetSelectedIndex();
    const int hit = TileAt(e->position().toPoint());
    // The second click of a double-click on a header toggles the group again, as two
    // single clicks would.
    const int header = hit < 0 ? HeaderAt(e->position().toPoint()) : -1;
    if (header >= 0 && e->button() == Qt::LeftButton) {
      m_owner->SetGroupCollapsed(header, !m_collapsed[header]);
      return;
    }
    if (e->button() == Qt::RightButton) {
      RestoreSelection(remembered);
      return;
    }
    if (hit >= 0) {
      m_owner->SelectRow(hit);
      // Posted, not called, so the mouse event is finished before the command starts.
      m_owner->PostCommand(ID_PROPERTIES);
      return;
    }
    RestoreSelection(remembered);
  }
  void keyPressEvent(QKeyEvent* e) override {
    int sel = m_owner->GetSelectedIndex();
    // A selected row hidden in a collapsed group counts as no selection, so the arrow keys start
    // from the first row in sight and the menu key does nothing.
    if (!Shown(sel)) sel = -1;
    int next = -1;
    switch (e->key()) {
      // Right and left follow the lines (the end of one line leads to the next); up and
      // down keep the column. The rows of a collapsed group are passed over.
      case Qt::Key_Right: next = sel < 0 ? FirstShown() : StepShown(sel, 1); break;
      case Qt::Key_Left: next = sel < 0 ? FirstShown() : StepShown(sel, -1); break;
      case Qt::Key_Down: next = sel < 0 ? FirstShown() : Vertical(sel, 1); break;
      case Qt::Key_Up: next = sel < 0 ? FirstShown() : Vertical(sel, -1); break;
      case Qt::Key_Home: next = FirstShown(); break;
      case Qt::Key_End: next = LastShown(); break;
      case Qt::Key_D: m_owner->PostCommand(ID_REMOVE_CLIENT); return;
      case Qt::Key_S: m_owner->PostCommand(ID_SHARE); return;
      case Qt::Key_U: m_owner->PostCommand(ID_STOP_SHARING); return;
      case Qt::Key_Menu: {
        if (sel < 0) return;
        m_owner->ShowContextMenu(m_owner->SelectedRowKind(),
                                 viewport()->mapToGlobal(TileRect(sel).center()));
        return;
      }
      default:
        // Other keys, such as page up and page down, keep the scroll area's own handling.
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    // next is -1 when there is no row in that direction; the selection then stays where it is.
    if (next >= 0 && next < Count() && next != sel) m_owner->SelectRow(next);
  }

 private:
  CListViewDevices* m_owner;
  int m_hover = -1;
  int m_hoverHeader = -1;
};

CListViewDevices::CListViewDevices(QWidget* parent) : QWidget(parent) {
  CProgramSettings settings;
  DWORD sort = 0;
  // Accepts the stored value only in the range CompareItems knows: 0 list id, 1 name, 2 port. A
  // missing or larger value becomes 0 and is written back, so the next start reads a valid one.
  if (settings.ReadDword(false, u"LastDeviceSortType", &sort) && sort <= 2) {
    m_nSortType = static_cast<int>(sort);
  } else {
    m_nSortType = 0;
    settings.SaveLastDeviceSortType(0);
  }
}

CListViewDevices::~CListViewDevices() { Shutdown(); }

// Ends the exchange with other threads. The destructor also calls this, so it can run a second
// time after an explicit call.
void CListViewDevices::Shutdown() {
  {
    // The flag is set under the lock that waiters hold while testing it; otherwise a thread could
    // test it, miss the notification and then sleep on.
    std::lock_guard<std::mutex> g(m_waitLock);
    m_bShutdown = true;
  }
  m_waitChanged.notify_all();
  m_bCreated.store(false);
  // The metadata worker rebuilds rows through the model: it stops before the model goes, and
  // only once builders waiting on this thread have been released (it may be one of them).
  GetBigImages().ReleaseMetadataClient();
}

// Builds the list and the hint. Until it has run m_pList is null, and the row methods answer as
// for an empty list.
bool CListViewDevices::CreateInFrame() {
  m_strPortLabel = GuiText(4);
  m_strHintConnected = GuiText(21);
  m_strHintNotConnected = GuiText(40);
  m_bConnected.store(0);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  m_pList = new CTileView(this);
  m_pList->setObjectName("deviceList");
  for (int g = 0; g < 3; ++g) m_pList->m_headers[g] = GuiText(kGroupStrings[g]);
  layout->addWidget(m_pList);

  // The hint over an empty list: a label that takes no input, at the top, centred.
  m_pHint = new QLabel(m_pList->viewport());
  m_pHint->setObjectName("emptyHint");
  m_pHint->setAlignment(Qt::AlignCenter);
  // Drawn in the list's own text colour: a disabled label's grey is too faint to read on the
  // list's background, and this text is the one thing the list has to say.
  {
    QPalette pal = m_pHint->palette();
    pal.setColor(QPalette::WindowText, m_pList->palette().color(QPalette::Active, QPalette::Text));
    m_pHint->setPalette(pal);
  }
  m_pHint->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The hint's size is taken from the scale once, here; afterwards only its position follows the
  // width of the list.
  const double s = GetGlobalImageScale();
  m_pHint->resize(ScaleLength(400, s), ScaleLength(150, s));
  m_pHint->hide();

  // Set last, since UpdateRowUi refuses rows until this is true and the widgets it changes must
  // exist by then.
  m_bCreated.store(true);
  ApplyGroupVisibility();
  UpdateEmptyHint();
  return true;
}

QAbstractScrollArea* CListViewDevices::List() const { return m_pList; }

bool CListViewDevices::SaveSortType() {
  return CProgramSettings().SaveLastDeviceSortType(static_cast<DWORD>(m_nSortType));
}

// ---- Rows ------------------------------------------------------------------------------

int CListViewDevices::RowCount() const { return m_pList ? m_pList->Count() : 0; }

// Returns a pointer into the group's vector. Use it before the next insertion, deletion or sort,
// or fetch it again.
DeviceTile* CListViewDevices::ItemAt(int index, int* group) const {
  int g, p;
  if (!m_pList || !m_pList->Locate(index, &g, &p)) return nullptr;
  if (group) *group = g;
  return &m_pList->m_groups[g][static_cast<size_t>(p)];
}

// Looks for the tile by its address, so it finds that very object and not another with the same
// contents.
int CListViewDevices::IndexOf(const DeviceTile* tile) const {
  if (!m_pList || !tile) return -1;
  for (int g = 0; g < 3; ++g) {
    const auto& v = m_pList->m_groups[g];
    for (size_t i = 0; i < v.size(); ++i)
      if (&v[i] == tile) return m_pList->Flat(g, static_cast<int>(i));
  }
  return -1;
}

// Either output may be null. On failure both keep the caller's values, which is why callers preset
// them to -1.
bool CListViewDevices::GetRow(int index, int* group, int64_t* listId) const {
  int g = -1;
  DeviceTile* t = ItemAt(index, &g);
  if (!t) return false;
  if (group) *group = g;
  if (listId) *listId = t->nListId;
  return true;
}

QString CListViewDevices::RowTitle(int index) const {
  DeviceTile* t = ItemAt(index);
  // An existing row with an empty title gives a single space, while a bad index gives a null
  // string, so the two can be told apart.
  return t ? (t->strTitle.isEmpty() ? QStringLiteral(" ") : t->strTitle) : QString();
}

QStringList CListViewDevices::RowLines(int index) const {
  DeviceTile* t = ItemAt(index);
  return t ? t->Lines : QStringList();
}

int CListViewDevices::RowImage(int index) const {
  DeviceTile* t = ItemAt(index);
  return t ? t->nImage : -1;
}

int CListViewDevices::RowOverlay(int index) const {
  DeviceTile* t = ItemAt(index);
  return t ? t->nOverlay : 0;
}

QRect CListViewDevices::RowRect(int index) const { return m_pList ? m_pList->TileRect(index) : QRect(); }
// Lists groups that have rows, collapsed ones included, because their headers are still on screen.
QStringList CListViewDevices::ShownGroups() const {
  QStringList out;
  if (!m_pList) return out;
  for (int g = 0; g < 3; ++g)
    if (!m_pList->m_groups[g].empty()) out << m_pList->m_headers[g];
  return out;
}

int CListViewDevices::TileColumns() const { return m_pList ? m_pList->Columns() : 0; }
QSize CListViewDevices::IconSize() const {
  const int s = GetBigImages().ImageSize();
  return QSize(s, s);
}

QString CListViewDevices::FitTileTitle(const QString& title) const {
  if (!m_pList) return title;
  const QFontMetrics fm = m_pList->fontMetrics();
  const int avail = m_pList->LabelWidth();
  QString t = title;
  // A title as wide as the label or wider is returned as it is; a shorter one is padded with
  // spaces until four more would reach the label's width. With 194 pixels of room, a title of 100
  // and spaces of 4, it gains 20 spaces: 180 + 16 = 196 is the first width not below 194.
  if (fm.horizontalAdvance(t) >= avail) return t;
  while (fm.horizontalAdvance(t + QStringLiteral("    ")) < avail) t += QLatin1Char(' ');
  return t;
}

// Searches the tiles for the mark; the selection has no index of its own to keep in step with
// insertions, deletions and sorting. SelectRow leaves exactly one tile marked.
int CListViewDevices::GetSelectedIndex() {
  if (!m_pList) return -1;
  for (int i = 0; i < RowCount(); ++i)
    if (ItemAt(i)->bSelected) return i;
  return -1;
}

void CListViewDevices::ClearSelection() {
  if (!m_pList) return;
  bool changed = false;
  for (auto& g : m_pList->m_groups)
    for (DeviceTile& t : g) {
      // The signal is sent only if some tile was marked, so clearing an empty selection stays
      // silent.
      changed = changed || t.bSelected;
      t.bSelected = false;
    }
  m_pList->viewport()->update();
  if (changed) emit SelectionChanged();
}

void CListViewDevices::SelectRow(int index) {
  int group = -1;
  DeviceTile* tile = ItemAt(index, &group);
  if (!tile) return;
  // A row chosen by the user or the find dialog is shown: its group opens.
  if (m_pList->m_collapsed[group]) {
    // The flag is set directly. SetGroupCollapsed would first select the group's first row when
    // nothing is selected yet, sending a signal for a row nobody chose.
    m_pList->m_collapsed[group] = false;
    m_pList->Changed();
  }
  // Choosing the selected row again still scrolls to it but sends no signal and does not reset the
  // search.
  const bool changed = !tile->bSelected;
  for (auto& g : m_pList->m_groups)
    for (DeviceTile& t : g) t.bSelected = &t == tile;
  m_pList->EnsureVisible(index);
  m_pList->viewport()->update();
  if (changed) {
    if (m_findReset) m_findReset();
    emit SelectionChanged();
  }
}

bool CListViewDevices::IsGroupCollapsed(int group) const {
  return m_pList && group >= 0 && group <= 2 && m_pList->m_collapsed[group];
}

bool CListViewDevices::IsRowShown(int index) const { return m_pList && m_pList->Shown(index); }

QRect CListViewDevices::GroupHeaderRect(int group) const {
  return m_pList ? m_pList->HeaderRect(group) : QRect();
}

void CListViewDevices::SetGroupCollapsed(int group, bool collapsed) {
  if (!m_pList || group < 0 || group > 2 || m_pList->m_collapsed[group] == collapsed) return;
  // Read before the flag changes, along with its group, to decide below whether the selection is
  // about to go out of sight.
  const int selected = GetSelectedIndex();
  int selectedGroup = -1;
  GetRow(selected, &selectedGroup, nullptr);
  m_pList->m_collapsed[group] = collapsed;
  m_pList->Changed();
  const int rows = static_cast<int>(m_pList->m_groups[group].size());
  // An empty group just remembers its state for the rows to come; there is no selection to move.
  if (rows == 0) return;
  // Example with 3, 2 and 4 rows and row 3 selected: collapsing group 1 gives first = 3 and
  // searches on from row 4, finding row 5. If group 2 is collapsed too, the search goes back from
  // row 3 and finds row 2. The flag is already set, so the rows of this group are passed over.
  const int first = m_pList->Flat(group, 0);
  if (collapsed && selectedGroup == group) {
    // The selection does not stay on a row out of sight: it goes to the first row of the
    // next group that shows rows, else to the last row of the one before; with no row in
    // sight nothing is selected.
    int next = m_pList->StepShown(first + rows - 1, 1);
    if (next < 0) next = m_pList->StepShown(first, -1);
    if (next >= 0) SelectRow(next);
    else ClearSelection();
  } else if (!collapsed && selected < 0) {
    // Opening a group while nothing is selected selects its first row, the counterpart of the
    // selection being cleared when the last rows in sight are hidden.
    SelectRow(first);
  }
  if (m_detailsRefresh) m_detailsRefresh();
}

// List ids are compared within one group only, so callers pass the group along with the id.
int CListViewDevices::FindItem(int group, int64_t listId) const {
  if (!m_pList || group < 0 || group > 2) return -1;
  const auto& v = m_pList->m_groups[group];
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].nListId == listId) return m_pList->Flat(group, static_cast<int>(i));
  return -1;
}

int CListViewDevices::SelectedRowKind() {
  int group = -1;
  // Kind 0 means no selection; 1, 2 and 3 stand for devices, ports and clients, the numbering
  // ShowContextMenu and FindCriteria::nRowKind use.
  if (!GetRow(GetSelectedIndex(), &group, nullptr)) return 0;
  return group + 1;
}

// Asks isHidden, not isVisible, so the answer tells whether the hint was put up even while the
// window itself is not on screen.
bool CListViewDevices::IsHintVisible() const { return m_pHint && !m_pHint->isHidden(); }
QString CListViewDevices::HintText() const { return m_pHint ? m_pHint->text() : QString(); }

void CListViewDevices::ApplyGroupVisibility() {
  // A group without rows shows no header; the layout follows every change.
  if (m_pList) m_pList->Changed();
}

void CListViewDevices::UpdateEmptyHint() {
  if (!m_pHint) return;
  // Must follow every change in the number of rows or in the connection, as the hint depends on
  // both.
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

// Runs f on the widget's thread and gives its result. Another thread waits for it, and gets -1 if
// Shutdown comes before f is done. Waiting is what allows the callers' lambdas to capture their
// locals by reference.
int CListViewDevices::RunOnUi(const std::function<int()>& f) {
  // On the widget's own thread f runs in place; queueing it and then waiting would block the very
  // thread that has to run it.
  if (QThread::currentThread() == thread()) return f();
  struct State {
    bool done = false;
    int result = -1;
  };
  // Shared between the waiter and the queued call, because the call can still be in the queue
  // after Shutdown has let the waiter go.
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
        // Runs without the lock, since f may take long or open a dialog, and Shutdown and other
        // callers need the lock meanwhile.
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
  // The condition is tested before sleeping and after every wake-up. All waiters share one
  // condition variable, so a notification may belong to another thread's call.
  m_waitChanged.wait(g, [&] { return state->done || m_bShutdown; });
  // A finished call keeps its result even when Shutdown has begun by now.
  return state->done ? state->result : -1;
}

void CListViewDevices::AfterRowChange(DeviceTile* tile) {
  // The first row in sight takes the selection of a list that has none; otherwise the selection
  // stays and only the details are refreshed, as the changed row may be the selected one.
  if (GetSelectedIndex() < 0) {
    // A row of a collapsed group does not take the selection (nor open its group).
    const int index = IndexOf(tile);
    if (m_pList->Shown(index)) SelectRow(index);
  } else if (m_detailsRefresh) {
    m_detailsRefresh();
  }
}

int CListViewDevices::UpdateRowUi(int group, const QString& title, const QStringList& lines,
                                  int64_t listId, int image, int overlay,
                                  int64_t previousListId, bool deviceRow) {
  if (!m_bCreated.load() || !m_pList) return -1;
  // A device row whose id lies in the range from kRuleListIdBase up is added once. If group 0
  // already has it, the row is left as it is and the caller gets -1.
  if (deviceRow && listId >= kRuleListIdBase && FindItem(0, listId) >= 0) return -1;
  // previousListId lets a row change its id in place: a row listed as 10005 and updated with id 7
  // and previous id 10005 becomes row 7 and keeps its tile, and with it the selection. A value of
  // -1 means the id is unchanged.
  const int existing = FindItem(group, previousListId != -1 ? previousListId : listId);
  std::vector<DeviceTile>& rows = m_pList->m_groups[group];
  DeviceTile* tile;
  if (existing >= 0) {
    tile = ItemAt(existing);
  } else {
    // Growing the vector can move its tiles, so the pointer is taken afterwards and older ones
    // into this group are void.
    rows.emplace_back();
    tile = &rows.back();
  }
  tile->nListId = listId;
  tile->strTitle = title;
  // strTitle is what gets painted; this padded copy is what sorting by name compares.
  tile->strText = FitTileTitle(title.isEmpty() ? QStringLiteral(" ") : title);
  tile->Lines = lines;
  tile->nImage = image;
  tile->nOverlay = overlay;
  // Composed once per update and kept in the tile, so that painting only has to pick a pixmap.
  tile->Picture = ImageIcon(image, overlay, GetBigImages().ImageSize());
  ApplyGroupVisibility();
  // The tile's address is stable until the next insertion or sort: keep its list id.
  AfterRowChange(tile);
  // Only group 0 is sorted. SortItems returns true whenever the list exists, even if no row moved,
  // so the search is reset after every device update.
  if (deviceRow && SortItems() && m_findReset) m_findReset();
  UpdateEmptyHint();
  // Sorting may have moved the row and voided the tile pointer, so the index returned is looked up
  // again by id.
  return FindItem(group, listId);
}

int CListViewDevices::UpdateDeviceItem(const ListRowData& row, int64_t previousListId) {
  return RunOnUi([&] {
    // A device shows two lines, the labelled port and the status; ports and clients show a single
    // detail line and are not sorted.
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

// Chooses the row to select when the one at index is deleted, and must be called while that row is
// still there. It prefers the right neighbour, then the start of the next line, the left neighbour
// and the end of the line above. With 5 rows in 3 columns, deleting position 2 leads to 3 and
// deleting position 4 leads to 3 as well.
int CListViewDevices::ReselectAfterDelete(int index) const {
  if (!m_pList) return -1;
  if (m_pList->Shown(index)) {
    for (int candidate : {m_pList->Neighbour(index, 1, 0), m_pList->LineEnd(index, 1, false),
                          m_pList->Neighbour(index, -1, 0), m_pList->LineEnd(index, -1, true)}) {
      if (candidate >= 0) return candidate;
    }
  }
  // Else the list's first row in sight (the rows of collapsed groups are not).
  for (int i = m_pList->FirstShown(); i >= 0; i = m_pList->StepShown(i, 1))
    if (i != index) return i;
  return -1;
}

int CListViewDevices::DeleteItemUi(int group, int64_t listId) {
  // Also gives -1 when there is no list yet, so m_pList can be used freely after the check.
  const int index = FindItem(group, listId);
  if (index < 0) return -1;
  int g = -1, pos = -1;
  m_pList->Locate(index, &g, &pos);
  // The row that takes over the selection, by its identity (indexes shift with the delete).
  int nextGroup = -1;
  int64_t nextId = -1;
  const bool wasSelected = GetSelectedIndex() == index;
  // If another row is selected it keeps its mark, since the mark travels with the tile when the
  // vector closes up.
  if (wasSelected) {
    const int next = ReselectAfterDelete(index);
    if (next >= 0) GetRow(next, &nextGroup, &nextId);
  }
  auto& rows = m_pList->m_groups[g];
  rows.erase(rows.begin() + pos);
  ApplyGroupVisibility();
  // Runs after the erase, so the id is turned into the row's new index. SelectRow reports the
  // change itself; the signal is sent directly only when no row is left to take over.
  if (nextGroup >= 0) SelectRow(FindItem(nextGroup, nextId));
  else if (wasSelected) emit SelectionChanged();
  if (SortItems() && m_findReset) m_findReset();
  if (m_detailsRefresh) m_detailsRefresh();
  UpdateEmptyHint();
  // This is the index the row had before it was deleted; it may now belong to another row or to
  // none.
  return index;
}

void CListViewDevices::ClearList() {
  RunOnUi([&] {
    if (!m_pList) return -1;
    const bool hadSelection = GetSelectedIndex() >= 0;
    // Only the rows go. The collapsed flags, headers and sort order stay for the next filling of
    // the list.
    for (auto& rows : m_pList->m_groups) rows.clear();
    ApplyGroupVisibility();
    if (hadSelection) emit SelectionChanged();
    if (m_detailsRefresh) m_detailsRefresh();
    UpdateEmptyHint();
    return 0;
  });
}

int64_t CListViewDevices::SelectedListId(int group) {
  // List ids of the device group are device ids and rule ids + 10000: they fit an int.
  return RunOnUi([&] {
    int g = -1;
    int64_t id = -1;
    // A selection in another group counts as none, so -1 means that nothing is selected in the
    // group asked for.
    if (!GetRow(GetSelectedIndex(), &g, &id) || g != group) return -1;
    return static_cast<int>(id);
  });
}

void CListViewDevices::SelectItem(int group, int64_t listId) {
  RunOnUi([&] {
    const int index = FindItem(group, listId);
    // Does nothing for an unknown id or a row in a collapsed group; calling SelectRow directly
    // would open that group.
    if (index >= 0 && m_pList->Shown(index)) SelectRow(index);
    return 0;
  });
}

void CListViewDevices::SetConnected(int connected) {
  // Stored before the update is handed over, so UpdateEmptyHint on the widget's thread picks the
  // text for the new value.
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
  // Only device rows have an order. Anything else compares as equal, which leaves it in place when
  // sorting.
  if (!GetRow(a, &ga, &ia) || !GetRow(b, &gb, &ib) || ga != 0 || gb != 0) return 0;
  switch (m_nSortType) {
    case 0: {
      // In the default order device 7 comes before rule row 10005, so plain devices with ids below
      // 10000 stand ahead of the rules.
      const int32_t d = static_cast<int32_t>(ia) - static_cast<int32_t>(ib);
      return d < 0 ? -1 : d > 0 ? 1 : 0;
    }
    case 1: {
      const QString ta = ItemAt(a)->strText, tb = ItemAt(b)->strText;
      // Code-unit order puts upper-case letters before lower-case ones, so "Zip" sorts before
      // "apple".
      const int c = QString::compare(ta, tb, Qt::CaseSensitive);  // code-unit order
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 2: {
      if (!m_pModel) return 0;
      ApiDeviceRecord da{}, db{};
      // An id that does not fit a DWORD cannot be looked up as a device; the cast would cut it
      // down to some other id.
      if (ia < 0 || ib < 0 || ia > 0xFFFFFFFFll || ib > 0xFFFFFFFFll) return 0;
      if (!m_pModel->FindDevice(static_cast<DWORD>(ia), &da) ||
          !m_pModel->FindDevice(static_cast<DWORD>(ib), &db))
        return 0;
      // A location with all bits set gives no order, so the pair counts as equal.
      if (da.u64PortLocation == ~0ull || db.u64PortLocation == ~0ull) return 0;
      // Equal keys give -1 whichever way round they are compared. SortItems copes by asking in
      // both directions before it swaps.
      return PortKey(da.u64PortLocation) > PortKey(db.u64PortLocation) ? 1 : -1;
    }
    default:
      return 0;
  }
}

// Sorts the device group by the current order. Indexes and tile pointers into it are void
// afterwards. The result is false only when there is no list; fewer than two rows count as sorted.
bool CListViewDevices::SortItems() {
  if (!m_pList) return false;
  std::vector<DeviceTile>& rows = m_pList->m_groups[0];
  const int n = static_cast<int>(rows.size());
  if (n < 2) return true;
  // Insertion sort over flat indexes (group 0 comes first): stable, and sound for a
  // comparison that calls unrelated rows equal.
  std::vector<int> order(static_cast<size_t>(n));
  // The sort works on indexes while the tiles stay where they are, because CompareItems reads its
  // rows from the list by flat index.
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  for (size_t i = 1; i < order.size(); ++i) {
    size_t j = i;
    // Swaps only if both directions agree that the later row belongs first. Two devices with the
    // same port key answer -1 both ways, fail the second test and keep their order.
    while (j > 0 && CompareItems(order[j], order[j - 1]) < 0 &&
           CompareItems(order[j - 1], order[j]) > 0) {
      std::swap(order[j], order[j - 1]);
      --j;
    }
  }
  std::vector<DeviceTile> sorted;
  sorted.reserve(rows.size());
  // The tiles are moved whole, so the selection mark goes along with its row.
  for (int i : order) sorted.push_back(std::move(rows[static_cast<size_t>(i)]));
  rows = std::move(sorted);
  m_pList->viewport()->update();
  return true;
}

// ---- Search ----------------------------------------------------------------------------

QString CListViewDevices::RowSearchText(int group, int64_t listId, bool* ok) {
  *ok = false;
  // ok tells a row the model does not know from one whose text is merely empty. The text comes
  // from the model, not from the padded text in the tile.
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

// Gives the index of the next match, -1 when the end is reached without one, and -2 when the
// search cannot run: no text, a row kind outside 1 to 3, an empty list or a bad start. It does not
// wrap round. Rows in collapsed groups are searched too, and SelectRow opens the group of a row
// found there.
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
    // The start row is left out, so repeating a search from the last match moves on. Starting at
    // row 4, the search goes on with 5, or with 3 when searching up.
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
    // Row kinds count from 1 and groups from 0, so kind 1 matches group 0.
    if (group != criteria.nRowKind - 1) continue;
    bool ok = false;
    QString text = RowSearchText(group, listId, &ok);
    // A row the model no longer knows ends the whole search with -2 instead of being passed over.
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
  // The sink is copied into the queued call, so replacing the member later does not affect
  // commands already posted. With this widget as context, Qt drops the call if the widget is
  // destroyed first.
  QMetaObject::invokeMethod(this, [sink, id] { sink(id); }, Qt::QueuedConnection);
}

void CListViewDevices::ShowContextMenu(int rowKind, const QPoint& globalPos) {
  QMenu menu(this);
  // The same enabling as the menu bar's; the sort order in use is marked.
  auto add = [&](QMenu* m, const QString& text, int id) {
    QAction* a = m->addAction(text);
    // Without an enabling callback every entry can be chosen.
    a->setEnabled(!m_commandEnabled || m_commandEnabled(id));
    connect(a, &QAction::triggered, this, [this, id] { PostCommand(id); });
    return a;
  };
  auto addSort = [&](QMenu* m) {
    QMenu* sort = m->addMenu(QStringLiteral("&Sort Devices by"));
    int type = 0;
    // The order of these ids must match the sort type numbers 0, 1 and 2, as the check mark below
    // is set by counting along.
    for (int id : {ID_SORT_DEFAULT, ID_SORT_NAME, ID_SORT_PORT}) {
      QAction* a = add(sort, QStringLiteral(""), id);
      a->setText(id == ID_SORT_DEFAULT ? QStringLiteral("Default Order")
                 : id == ID_SORT_NAME  ? QStringLiteral("Name")
                                       : QStringLiteral("Port Number"));
      a->setCheckable(true);
      a->setChecked(SortType() == type++);
    }
  };
  // Devices and ports share one menu; kind 3 is a client, and the remaining case is a click on
  // empty space.
  if (rowKind == 1 || rowKind == 2) {
    add(&menu, QStringLiteral("&Share Device"), ID_SHARE);
    add(&menu, QStringLiteral("Share P&ort"), ID_SHARE_PORT);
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
  // The menu lives on this stack frame, so the pointer is good only while exec runs and is cleared
  // right after it.
  m_pLastContextMenu = &menu;
  menu.exec(globalPos);
  m_pLastContextMenu = nullptr;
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

// Builds an icon with one pixmap per entry of kIconPixelRatios. A negative image number, or an
// image that cannot be composed, gives an empty icon; a size of 0 or less means the list's image
// size.
QIcon CListViewDevices::ImageIcon(int image, int overlay, int size) {
  if (image < 0) return {};
  CBigImages& images = GetBigImages();
  if (size <= 0) size = images.ImageSize();
  QIcon icon;
  // A copy for each pixel ratio, so the picture is sharp wherever it is painted.
  for (double ratio : kIconPixelRatios) {
    // With size 48, list images of 32 and ratio 1.5, the pixmap needs 72 pixels, and Compose is
    // asked for a ratio of 72 / 32 = 2.25.
    const int px = static_cast<int>(std::lround(size * ratio));
    // The list's images drawn at the nearest ratio, then brought to the exact size.
    const double drawn = static_cast<double>(px) / std::max(1, images.ImageSize());
    QImage composed = images.Compose(image, overlay, drawn);
    if (composed.isNull()) return {};
    if (composed.width() != px)
      composed = composed.scaled(px, px, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap pm = QPixmap::fromImage(composed);
    // The ratio makes the 72 pixels count as 48 logical ones, so Qt can pick the copy that fits
    // the screen.
    pm.setDevicePixelRatio(ratio);
    icon.addPixmap(pm);
  }
  return icon;
}

// ---- Messages and dialogs --------------------------------------------------------------

bool CListViewDevices::PostMainWindowMessage(uint32_t message) {
  // False means that there is no sink. True says only that the message is queued, not that it has
  // been handled.
  if (!m_messageSink) return false;
  auto sink = m_messageSink;
  QMetaObject::invokeMethod(this, [sink, message] { sink(message); }, Qt::QueuedConnection);
  return true;
}

void CListViewDevices::ShowWarning(const std::u16string& text) {
  // The calling thread waits until GuiMessageBox returns, so the text can be used by reference.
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
  // Not waited for: the library's thread must go on delivering the list's events.
  if (IShellDialogs* d = GetShellDialogs()) d->RunTroubleDialog(window(), text);
}

bool CListViewDevices::RunDeviceSheet(DevicePropertiesSheet& sheet) {
  // The sheet is used on the widget's thread while the caller waits, so changes made to it are
  // there on return. Comparing with 1 turns a missing dialog provider, a refusal and the -1 of a
  // shutdown alike into false. RunPortSheet and RunPortLabelDialog work the same way.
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

void CListViewDevices::RunRulesDialog(const RulesDialogData& rules) {
  RunOnUi([&] {
    if (IShellDialogs* d = GetShellDialogs()) d->RunRulesDialog(window(), rules);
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
        // The provider is asked for when the call runs, not when it is queued; if there is none by
        // then, the copies are simply released.
        if (IShellDialogs* d = GetShellDialogs()) d->RefreshRulesDialog(*r, *dv);
      },
      Qt::QueuedConnection);
}
