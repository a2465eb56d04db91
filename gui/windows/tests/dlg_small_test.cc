/*
 * Checks the find dialog against a fake list, the text and link of the trouble dialog, and the
 * factory that registers itself as the shell's source of dialogs. The find dialog asks its
 * IFindTarget for the next hit after the last one and selects it there, so the fake's selected and
 * starts show what the dialog did.
 */
#include "gui/windows/dlg_small.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <gtest/gtest.h>

#include "gui/windows/dlg_sheets.h"
#include "gui/windows/tests/dlg_test_util.h"

namespace {

// A list of titles searched the way the device list does: -1 past the end, -2 when empty.
class FakeTarget final : public IFindTarget {
 public:
  std::vector<QString> rows;
  int selected = -1;
  std::vector<int> starts;
  // Looks at the rows after start, so -1 begins with the first one: for "mouse" among Mouse,
  // Flash, Mouse 2, start 0 gives 2. It goes forward only and does not look at the flags.
  int FindNext(const FindCriteria& c, int start) override {
    starts.push_back(start);
    if (rows.empty() || c.strText.empty()) return -2;
    for (int i = start + 1; i < static_cast<int>(rows.size()); ++i)
      if (rows[i].contains(dlg::Q(c.strText), Qt::CaseInsensitive)) return i;
    return -1;
  }
  int GetSelectedIndex() override { return selected; }
  void SelectRow(int index) override { selected = index; }
};

TEST(DlgFindTest, HitsWrapOnceAndNoMatchIsReportedOnce) {
  dlgtest::App();
  dlgtest::MessageRecorder rec;
  FakeTarget t;
  t.rows = {"Mouse", "Flash", "Mouse 2"};
  CFindItemDlg d(nullptr, &t);
  d.m_comboText->setEditText("mouse");
  d.accept();
  EXPECT_EQ(t.selected, 0);
  d.accept();
  EXPECT_EQ(t.selected, 2);
  d.accept();  // past the end: starts again from the beginning
  EXPECT_EQ(t.selected, 0);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_EQ(d.m_comboText->count(), 1);  // the same text is listed once
  d.m_comboText->setEditText("keyboard");
  d.accept();
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].text, QString("No results found for the specified criteria."));
  EXPECT_EQ(rec.messages[0].icon, QMessageBox::Information);
  t.rows.clear();  // a list that cannot be searched: silent
  d.accept();
  // Still 1: the answer -2 adds no message, unlike a full round without a hit.
  EXPECT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(d.m_nLastHit, -1);
}

TEST(DlgFindTest, ShowRestartsAtSelectionAndCancelHides) {
  dlgtest::App();
  FakeTarget t;
  t.rows = {"a", "b", "ab"};
  t.selected = 1;
  CFindItemDlg d(nullptr, &t);
  d.CollapseOptions();
  d.SetShownFlag(true);
  dlgtest::Screenshot(&d, "dlg_find");
  EXPECT_EQ(d.m_nLastHit, 1);
  d.m_comboText->setEditText("a");
  d.m_checkUp->setChecked(true);
  d.accept();
  EXPECT_TRUE(d.m_criteria.dwFlags & FindCriteria::kSearchUp);
  // Showing the dialog took the selected row 1 as the last hit, so the first search starts there.
  EXPECT_EQ(t.starts.front(), 1);
  d.reject();
  EXPECT_FALSE(d.IsShownFlag());
  EXPECT_FALSE(d.isVisible());
}

TEST(DlgTroubleTest, TextAndLink) {
  dlgtest::App();
  CDisplayTroubleDlg d(nullptr, u"Failed to share or unshare the device due to software or hardware "
                                u"incompatibility.\nFollow the link below to get possible solutions.");
  EXPECT_TRUE(d.Link()->text().contains(dlg::Q(TroubleshootingUrl())));
  // The product's site, as every other link of the console.
  EXPECT_TRUE(dlg::Q(TroubleshootingUrl()).startsWith(QStringLiteral("https://") + Q16(kProductWebHost) + "/"));
  dlgtest::Screenshot(&d, "dlg_trouble");
}

TEST(DlgFactoryTest, RegistersWhileItLives) {
  dlgtest::App();
  {
    // The inner block ends the factory's life, and its destructor has to clear the registration.
    CDlgFactory f;
    EXPECT_EQ(GetShellDialogs(), &f);
  }
  EXPECT_EQ(GetShellDialogs(), nullptr);
}

}  // namespace
