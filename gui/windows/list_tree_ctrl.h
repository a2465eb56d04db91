// CListTreeCtrl: a report-style list whose rows form a tree. Top-level rows expand and
// collapse to show their children, each row is indented by its depth, and a click selects a
// whole top-level row together with its direct children as one block. CColorListTreeCtrl
// paints that block in the style's selection colour and lets the wheel move the horizontal
// position too. The rules dialog shows each rule with the devices it governs in one; the port
// chooser shows its hub tree in one, with single rows selectable instead of blocks.
//
// The rows live in a CSimpleTree of CTreeNode objects; the list's items are made again from
// the tree by Rebuild after every structural change, so collapsed children are not items at
// all. Item indexes are flat display positions.
//
// Use: set the column count and the row icons, add the columns (SetColumns), insert rows with
// InsertRow or InsertRowWithTexts, then Rebuild. To refill, ClearRows, insert, Rebuild: the
// block whose key was selected before is selected again when a top-level row with that key
// still exists. Everything runs on the user-interface thread.
#pragma once

#include <QIcon>
#include <QStringList>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <vector>

// One row's record.
struct CListTreeRow {
  int nImage = -1;           // index into the owner's row icons
  int nDepth = 1;            // 1 for top-level rows; recomputed at every rebuild
  bool bExpanded = true;
  bool bSelectedBlock = false;
  int nKey = -1;             // the owner's id for the row, -1 none
  std::vector<QString> Texts;  // one per column
};

class CTreeNode {
 public:
  virtual ~CTreeNode() = default;
  CTreeNode* Parent() const { return m_pParent; }
  const std::vector<std::unique_ptr<CTreeNode>>& Children() const { return m_children; }
  CListTreeRow* Row() const { return m_pRow.get(); }
  // Index of the list item that shows the node after the last rebuild; -1 when not shown.
  int ItemIndex() const { return m_nItem; }

 private:
  friend class CSimpleTree;
  friend class CListTreeCtrl;
  std::vector<std::unique_ptr<CTreeNode>> m_children;
  std::unique_ptr<CListTreeRow> m_pRow;
  CTreeNode* m_pParent = nullptr;
  int m_nItem = -1;
};

class CSimpleTree {
 public:
  CSimpleTree() : m_root(std::make_unique<CTreeNode>()) {}
  virtual ~CSimpleTree() = default;
  CTreeNode* Root() const { return m_root.get(); }
  // Deletes every node below the root.
  void DeleteChildren() { m_root->m_children.clear(); }

 private:
  std::unique_ptr<CTreeNode> m_root;  // never shown; top-level rows are its children
};

// Width of one indent step, of the glyph column and of the row icons: 16 x the display
// scale, rounded.
int ListTreeIndentUnit();

class CListTreeCtrl : public QTreeWidget {
  Q_OBJECT

 public:
  explicit CListTreeCtrl(QWidget* parent = nullptr);
  ~CListTreeCtrl() override;

  // Columns: the count (rows keep one text per column) and their headings.
  void SetColumnCount(int count) { m_nColumnCount = count; }
  int ColumnCount() const { return m_nColumnCount; }
  void SetColumns(const QStringList& headings);
  // The row icons, addressed by CListTreeRow::nImage.
  void SetItemImages(std::vector<QIcon> images) { m_images = std::move(images); }
  // Block selection (the default): a click selects a top-level row with its direct children.
  // Without it a click selects the one row, when the selectable filter (if any) accepts it.
  void SetBlockSelection(bool on) { m_bBlockSelection = on; }
  void SetSelectableFilter(std::function<bool(const CTreeNode*)> filter) {
    m_selectable = std::move(filter);
  }

  // A new row appended under parent (the root when null), expanded, with one empty text per
  // column; null while the column count is unset.
  CTreeNode* InsertRow(CTreeNode* parent, int image, int key);
  CTreeNode* InsertRowWithTexts(CTreeNode* parent, int image, const QString& text1,
                                const QString& text2, const QString& text3, int key);
  // Shows the tree; call after rows were added or removed.
  void Rebuild();
  // Frees the row records of every node below node (the nodes stay).
  void DeleteRows(CTreeNode* node);
  // Empties the control: no items, no current node (the current key stays), no rows.
  void ClearRows();
  CSimpleTree& Tree() { return m_tree; }

  // The selected block's top-level node (the selected row without block selection).
  CTreeNode* CurrentNode() const { return m_pCurrent; }
  int CurrentKey() const { return m_nCurrentKey; }
  // Selects the block of the node (or the row); as a click on it outside the glyph column.
  void SelectNode(CTreeNode* node);
  // Flips the node's expanded flag and shows the result with the scroll rule.
  void ToggleNode(CTreeNode* node);

  // Display rows after the last rebuild.
  int ItemCount() const { return topLevelItemCount(); }
  CTreeNode* NodeAt(int index) const;
  QRect ItemRect(int index) const;  // viewport coordinates
  int TopIndex() const;
  int ItemsPerPage() const;
  int Unit() const { return m_nUnit; }
  QIcon ItemImage(int image) const;
  QIcon Glyph(bool expanded) const { return expanded ? m_glyphExpanded : m_glyphCollapsed; }

 signals:
  void CurrentNodeChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  // The block's look; the plain control paints nothing for it.
  virtual bool PaintsBlock() const { return false; }

 private:
  friend class CListTreeDelegate;
  void FillRows(CTreeNode* node, int depth);
  void MarkBlock(CTreeNode* top, bool on);
  void RepaintNode(CTreeNode* top);
  void OnClick(int index, int x);
  bool IsSelectable(const CTreeNode* node) const;

  CSimpleTree m_tree;
  CTreeNode* m_pCurrent = nullptr;
  int m_nCurrentKey = -1;
  int m_nColumnCount = -1;
  int m_nFill = 0;
  int m_nUnit = 16;
  bool m_bBlockSelection = true;
  std::function<bool(const CTreeNode*)> m_selectable;
  std::vector<QIcon> m_images;
  QIcon m_glyphExpanded;
  QIcon m_glyphCollapsed;
};

class CColorListTreeCtrl : public CListTreeCtrl {
  Q_OBJECT

 public:
  explicit CColorListTreeCtrl(QWidget* parent = nullptr) : CListTreeCtrl(parent) {}

 protected:
  bool PaintsBlock() const override { return true; }
  // A wheel turn away from the user moves the horizontal position one step left, towards
  // the user one step right; the usual vertical scroll follows.
  void wheelEvent(QWheelEvent* event) override;
};
