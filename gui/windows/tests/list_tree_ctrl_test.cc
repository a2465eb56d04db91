// The list-tree control: rows and texts, block selection by clicks on parents and children,
// the selected key across a refill, expanding and collapsing by the glyph column and by
// double-click with the scroll rule, and the wheel's horizontal step.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/list_tree_ctrl.h"
#include "gui/windows/tests/dlg_test_util.h"

namespace {

void Mouse(QWidget* viewport, QEvent::Type type, const QPoint& at) {
  QMouseEvent e(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &e);
}

class ListTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dlgtest::App();
    ctrl_ = std::make_unique<CColorListTreeCtrl>();
    ctrl_->SetColumnCount(3);
    ctrl_->SetColumns({"Rule", "Action", "State"});
    ctrl_->SetItemImages({ScaledIcon(255, ctrl_->Unit()), ScaledIcon(256, ctrl_->Unit())});
    ctrl_->resize(420, 260);
    ctrl_->show();
    QApplication::processEvents();
  }

  // Top-level rows with the keys given, each with children children.
  void Fill(const std::vector<int>& keys, int children) {
    ctrl_->ClearRows();
    for (int key : keys) {
      CTreeNode* top = ctrl_->InsertRowWithTexts(nullptr, 0, QString("Rule %1").arg(key), "Share",
                                                 "", key);
      for (int c = 0; c < children; ++c)
        ctrl_->InsertRowWithTexts(top, 1, QString("Device %1.%2").arg(key).arg(c), "", "Shared", key);
    }
    ctrl_->Rebuild();
    ctrl_->doItemsLayout();
    QApplication::processEvents();
  }

  int IndexOfText(const QString& text) {
    for (int i = 0; i < ctrl_->ItemCount(); ++i)
      if (ctrl_->NodeAt(i)->Row()->Texts[0] == text) return i;
    return -1;
  }

  // A click at x pixels from the row's left edge.
  void ClickRow(int index, int x, bool twice = false) {
    const QRect r = ctrl_->ItemRect(index);
    const QPoint at(r.left() + x, r.center().y());
    QWidget* vp = ctrl_->viewport();
    Mouse(vp, QEvent::MouseButtonPress, at);
    Mouse(vp, QEvent::MouseButtonRelease, at);
    if (twice) {
      Mouse(vp, QEvent::MouseButtonDblClick, at);
      Mouse(vp, QEvent::MouseButtonRelease, at);
    }
    QApplication::processEvents();
  }

  std::vector<std::string> Block() {
    std::vector<std::string> out;
    for (int i = 0; i < ctrl_->ItemCount(); ++i)
      if (ctrl_->NodeAt(i)->Row()->bSelectedBlock)
        out.push_back(ctrl_->NodeAt(i)->Row()->Texts[0].toStdString());
    return out;
  }

  std::unique_ptr<CColorListTreeCtrl> ctrl_;
};

TEST_F(ListTreeTest, RowsShowTheirTextsIndentedByDepth) {
  EXPECT_EQ(ctrl_->Unit(), ListTreeIndentUnit());
  Fill({1, 2}, 2);
  ASSERT_EQ(ctrl_->ItemCount(), 6);
  EXPECT_EQ(ctrl_->NodeAt(0)->Row()->nDepth, 1);
  EXPECT_EQ(ctrl_->NodeAt(1)->Row()->nDepth, 2);
  EXPECT_EQ(ctrl_->topLevelItem(1)->text(0), QString("Device 1.0"));
  EXPECT_EQ(ctrl_->topLevelItem(1)->text(2), QString("Shared"));
  EXPECT_EQ(ctrl_->NodeAt(3)->ItemIndex(), 3);

  // Texts beyond the column count are not kept; without a column count no row is made.
  CListTreeCtrl one;
  one.SetColumnCount(1);
  CTreeNode* n = one.InsertRowWithTexts(nullptr, 0, "a", "b", "c", 4);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Row()->Texts.size(), 1u);
  EXPECT_EQ(n->Row()->Texts[0], QString("a"));
  CListTreeCtrl none;
  EXPECT_EQ(none.InsertRow(nullptr, 0, 1), nullptr);
}

TEST_F(ListTreeTest, AClickOnAChildSelectsItsParentsBlock) {
  Fill({1, 2, 3}, 2);
  ClickRow(IndexOfText("Device 2.1"), 3 * ctrl_->Unit());
  ASSERT_NE(ctrl_->CurrentNode(), nullptr);
  EXPECT_EQ(ctrl_->CurrentKey(), 2);
  EXPECT_EQ(Block(), (std::vector<std::string>{"Rule 2", "Device 2.0", "Device 2.1"}));
  // A click on another top-level row moves the block there whole.
  ClickRow(IndexOfText("Rule 3"), 3 * ctrl_->Unit());
  EXPECT_EQ(ctrl_->CurrentKey(), 3);
  EXPECT_EQ(Block(), (std::vector<std::string>{"Rule 3", "Device 3.0", "Device 3.1"}));
  // In the glyph column of a row without children the click selects too.
  Fill({1, 5}, 0);
  ClickRow(IndexOfText("Rule 5"), 2);
  EXPECT_EQ(ctrl_->CurrentKey(), 5);
  EXPECT_EQ(ctrl_->ItemCount(), 2);
}

TEST_F(ListTreeTest, TheSelectedKeySurvivesARefill) {
  Fill({1, 2, 3}, 1);
  ClickRow(IndexOfText("Rule 2"), 3 * ctrl_->Unit());
  ASSERT_EQ(ctrl_->CurrentKey(), 2);
  // Refilled in another order with more rows: the block of key 2 is selected again.
  Fill({4, 3, 2, 1}, 2);
  ASSERT_NE(ctrl_->CurrentNode(), nullptr);
  EXPECT_EQ(ctrl_->CurrentNode()->Row()->Texts[0], QString("Rule 2"));
  EXPECT_EQ(Block(), (std::vector<std::string>{"Rule 2", "Device 2.0", "Device 2.1"}));
  // Without that key nothing is selected; the key is remembered for a later refill.
  Fill({1, 3}, 1);
  EXPECT_EQ(ctrl_->CurrentNode(), nullptr);
  EXPECT_TRUE(Block().empty());
  Fill({2}, 1);
  ASSERT_NE(ctrl_->CurrentNode(), nullptr);
  EXPECT_EQ(Block(), (std::vector<std::string>{"Rule 2", "Device 2.0"}));
}

TEST_F(ListTreeTest, GlyphColumnAndDoubleClickToggleARow) {
  Fill({1, 2}, 3);
  ASSERT_EQ(ctrl_->ItemCount(), 8);
  // A click in the glyph column collapses the first rule and selects nothing.
  ClickRow(0, ctrl_->Unit() / 2);
  EXPECT_EQ(ctrl_->ItemCount(), 5);
  EXPECT_FALSE(ctrl_->NodeAt(0)->Row()->bExpanded);
  EXPECT_EQ(ctrl_->CurrentNode(), nullptr);
  // And again expands it.
  ClickRow(0, ctrl_->Unit() / 2);
  EXPECT_EQ(ctrl_->ItemCount(), 8);
  // A double-click on the text of a row with children toggles it once.
  const int rule2 = IndexOfText("Rule 2");
  ClickRow(rule2, 4 * ctrl_->Unit(), true);
  EXPECT_EQ(ctrl_->ItemCount(), 5);
  EXPECT_EQ(ctrl_->CurrentKey(), 2);  // its first click selected the block
  // A double-click on a row without children changes nothing.
  ClickRow(1, 4 * ctrl_->Unit(), true);
  EXPECT_EQ(ctrl_->ItemCount(), 5);
  EXPECT_EQ(ctrl_->CurrentKey(), 1);
}

TEST_F(ListTreeTest, ExpandingNearTheBottomScrollsTheBranchIntoView) {
  ctrl_->resize(420, 10 * 22 + 40);
  std::vector<int> keys;
  for (int k = 1; k <= 30; ++k) keys.push_back(k);
  Fill(keys, 0);
  // Rule 8 gets four children, rule 9 twenty (longer than a page); both start collapsed.
  ctrl_->ClearRows();
  std::vector<CTreeNode*> tops;
  for (int k : keys) {
    CTreeNode* top = ctrl_->InsertRowWithTexts(nullptr, 0, QString("Rule %1").arg(k), "", "", k);
    const int children = k == 8 ? 4 : k == 9 ? 20 : 0;
    for (int c = 0; c < children; ++c)
      ctrl_->InsertRowWithTexts(top, 1, QString("Device %1.%2").arg(k).arg(c), "", "", k);
    top->Row()->bExpanded = children == 0;
    tops.push_back(top);
  }
  ctrl_->Rebuild();
  ctrl_->doItemsLayout();
  QApplication::processEvents();
  const int perPage = ctrl_->ItemsPerPage();
  ASSERT_GE(perPage, 6);
  ASSERT_LT(perPage, 20);
  ASSERT_EQ(ctrl_->TopIndex(), 0);

  // Rule 8 sits on the last line of the page (or near it): after expanding, its whole
  // branch is visible.
  ctrl_->verticalScrollBar()->setValue(7 - perPage + 1 > 0 ? 7 - perPage + 1 : 0);
  ctrl_->ToggleNode(tops[7]);
  int top = ctrl_->TopIndex();
  EXPECT_LE(top, 7);
  EXPECT_GE(top + perPage - 1, 7 + 4) << "top " << top << " per page " << perPage;

  // Rule 9's branch is longer than a page: the rule itself comes to the top.
  const int i9 = tops[8]->ItemIndex();
  ctrl_->verticalScrollBar()->setValue(i9 - perPage + 2 > 0 ? i9 - perPage + 2 : 0);
  ctrl_->ToggleNode(tops[8]);
  EXPECT_EQ(ctrl_->TopIndex(), i9);

  // Collapsing leaves the view where it was.
  ctrl_->verticalScrollBar()->setValue(3);
  ctrl_->ToggleNode(tops[7]);
  EXPECT_EQ(ctrl_->TopIndex(), 3);
}

TEST_F(ListTreeTest, TheWheelStepsTheHorizontalPosition) {
  Fill({1}, 1);
  ctrl_->header()->setStretchLastSection(false);
  ctrl_->setColumnWidth(0, 900);
  ctrl_->doItemsLayout();
  QApplication::processEvents();
  QScrollBar* h = ctrl_->horizontalScrollBar();
  ASSERT_GT(h->maximum(), 0);
  h->setValue(h->singleStep() * 3);
  const int before = h->value();
  const QPoint at(20, 20);
  QWheelEvent away(at, ctrl_->viewport()->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(ctrl_->viewport(), &away);
  EXPECT_EQ(h->value(), before - h->singleStep());
  QWheelEvent toward(at, ctrl_->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(ctrl_->viewport(), &toward);
  EXPECT_EQ(h->value(), before);
}

}  // namespace
