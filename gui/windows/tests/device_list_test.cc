// The device list and the details pane against a scripted world: the three groups with their
// rows and texts, the empty-list hint, the selection rules, the sort orders, the search, and
// a screenshot of the main window for a person to look at.
#include <gmock/gmock.h>

#include <QLabel>
#include <cmath>

#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QToolButton>

#include "gui/windows/gui_settings.h"
#include "gui/windows/tool_bars.h"
#include "gui/windows/tests/dlg_test_util.h"
#include "gui/windows/tests/frame_fixture.h"

namespace {

using ::testing::ElementsAre;

std::vector<std::string> Dump(CListViewDevices* v) {
  std::vector<std::string> out;
  for (int i = 0; i < v->RowCount(); ++i) {
    int g = -1;
    int64_t id = -1;
    v->GetRow(i, &g, &id);
    out.push_back(std::to_string(g) + " " + std::to_string(id) + " [" +
                  v->RowTitle(i).toStdString() + "|" + v->RowLines(i).join("|").toStdString() +
                  "]");
  }
  return out;
}

std::vector<std::string> GroupHeaders(CListViewDevices* v) {
  std::vector<std::string> out;
  for (const QString& h : v->ShownGroups()) out.push_back(h.toStdString());
  return out;
}

TEST_F(FrameTest, ThreeGroupsShowTheModelsRowsWithTheirTexts) {
  ScriptWorld();
  EXPECT_THAT(Dump(view_),
              ElementsAre("0 1 [Flash Drive|USB Port   1-2|Ready for sharing]",
                          "0 2 [Label Printer|USB Port   1-3|Shared, Connected to 127.0.0.1]",
                          "0 4 [Scanner|USB Port   1-4|Shared, Not connected]",
                          "0 10005 [Travel Stick|USB Port   1-5|Unplugged, will be shared when "
                          "plugged]",
                          "1 10006 [USB Port   1-6|]", "2 3 [client-host:33001|Disconnected]"));
  EXPECT_THAT(GroupHeaders(view_),
              ElementsAre("Devices", "Shared USB Ports", "Callback connections"));
  // The first row that arrived took the selection.
  EXPECT_EQ(view_->GetSelectedIndex(), 0);
  // A second update of a rule row already shown changes nothing.
  ListRowData again;
  again.nListId = 10005;
  again.strTitle = u"other";
  EXPECT_EQ(view_->UpdateDeviceItem(again, -1), -1);
  EXPECT_EQ(view_->RowTitle(3).toStdString(), "Travel Stick");
}

TEST_F(FrameTest, EmptyListHintFollowsTheLinkAndTheRows) {
  EXPECT_TRUE(view_->IsHintVisible());
  EXPECT_EQ(view_->HintText().toStdString(), " Service is not running");
  EXPECT_TRUE(GroupHeaders(view_).empty());
  // Readable: the hint is drawn in the list's text colour, with the contrast text needs on
  // the list's background (4.5:1), not a disabled label's grey.
  auto* hint = view_->findChild<QLabel*>("emptyHint");
  ASSERT_NE(hint, nullptr);
  auto luminance = [](const QColor& c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  // Also while the list is disabled (the service is not running).
  const double fg = luminance(hint->palette().color(QPalette::Disabled, QPalette::WindowText));
  const double bg = luminance(view_->List()->viewport()->palette().color(QPalette::Base));
  EXPECT_GE((std::max(fg, bg) + 0.05) / (std::min(fg, bg) + 0.05), 4.5);
  view_->SetConnected(1);
  EXPECT_EQ(view_->HintText().toStdString(), "Start by inserting USB Device");
  ListRowDataShort client;
  client.strTitle = u"host";
  client.nListId = 9;
  EXPECT_EQ(view_->UpdateClientItem(client), 0);
  EXPECT_FALSE(view_->IsHintVisible());
  EXPECT_THAT(GroupHeaders(view_), ElementsAre("Callback connections"));
  EXPECT_EQ(view_->DeleteItem(2, 9), 0);
  EXPECT_EQ(view_->DeleteItem(2, 9), -1);
  EXPECT_TRUE(view_->IsHintVisible());
  EXPECT_EQ(view_->HintText().toStdString(), "Start by inserting USB Device");
}

TEST_F(FrameTest, UpdateWithPreviousListIdRewritesTheRowInPlace) {
  ListRowData row;
  row.strTitle = u"Stick";
  row.nListId = 10007;
  ASSERT_EQ(view_->UpdateDeviceItem(row, -1), 0);
  row.nListId = 2;
  row.strStatus = u"Shared";
  ASSERT_EQ(view_->UpdateDeviceItem(row, 10007), 0);
  EXPECT_THAT(Dump(view_), ElementsAre("0 2 [Stick|USB Port   |Shared]"));
}

TEST_F(FrameTest, SelectingARowShowsItsDetails) {
  ScriptWorld();
  CStatusBarExt* pane = frame_->StatusPane();
  ASSERT_TRUE(Select(0, 2));
  EXPECT_EQ(pane->Title().toStdString(), "Label Printer");
  ASSERT_EQ(pane->Lines().size(), 3);
  EXPECT_EQ(pane->Lines()[0].toStdString(), "USB Port: 1-3");
  EXPECT_EQ(pane->Lines()[1].toStdString(), "Status: Connected to 127.0.0.1");
  ASSERT_TRUE(Select(0, 10005));
  EXPECT_EQ(pane->Title().toStdString(), "Travel Stick");
  EXPECT_EQ(pane->Lines()[0].toStdString(), "USB Port: 1-5, Serial: SER5");
  ASSERT_TRUE(Select(2, 3));
  EXPECT_EQ(pane->LineCount(), 1);
  EXPECT_EQ(pane->Title().toStdString(), "Client on client-host:33001");
  // The selected record disappears: the pane is cleared.
  view_->ClearSelection();
  frame_->UpdateCommandUI();
  EXPECT_TRUE(pane->Title().isEmpty());
}

TEST_F(FrameTest, TheDetailsPaneKeepsOneHeightForEveryRow) {
  ScriptWorld();
  frame_->resize(650, 470);
  frame_->show();
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  CStatusBarExt* pane = frame_->StatusPane();
  std::vector<int> heights;
  for (auto [group, id] : std::vector<std::pair<int, int64_t>>{{0, 2}, {2, 3}, {1, 10006}, {0, 10005}}) {
    ASSERT_TRUE(Select(group, id));
    QApplication::processEvents();
    heights.push_back(pane->height());
  }
  ASSERT_TRUE(Select(0, 2));
  view_->ClearSelection();
  frame_->UpdateCommandUI();
  QApplication::processEvents();
  heights.push_back(pane->height());
  for (int h : heights) EXPECT_EQ(h, heights[0]);
}

// A title longer than the pane ends in "…" at the pane's real width, is shown whole when the
// pane grows, and its whole text is the tool tip while it is cut.
TEST_F(FrameTest, TheDetailsPaneElidesALongTitleAtItsWidth) {
  ScriptWorld();
  frame_->resize(420, 470);
  frame_->show();
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  CStatusBarExt* pane = frame_->StatusPane();
  auto* title = pane->findChild<QLabel*>("detailsTitle");
  ASSERT_NE(title, nullptr);
  const QString full = QStringLiteral("Quillory Extremely Long Product Name Of A Composite Device ") +
                       QStringLiteral("With Many Interfaces And A Serial Of Its Own");
  ItemTextPair pair;
  pair.strTitle = full.toStdU16String();
  pair.strDetail = u"detail";
  ASSERT_TRUE(pane->ShowItemDetails(&pair));
  QApplication::processEvents();
  EXPECT_EQ(pane->Title(), full);  // what the pane holds is the whole title
  const QString shown = title->text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LE(title->fontMetrics().horizontalAdvance(shown), title->contentsRect().width());
  EXPECT_EQ(title->toolTip(), full);
  // Wider than the text: shown whole, no tool tip.
  frame_->resize(title->fontMetrics().horizontalAdvance(full) + 300, 470);
  ASSERT_TRUE(PumpUntil([&] { return title->text() == full; }));
  EXPECT_TRUE(title->toolTip().isEmpty());
  // Narrower again: cut again, at the new width.
  frame_->resize(360, 470);
  ASSERT_TRUE(PumpUntil([&] { return title->text().endsWith(QChar(0x2026)); }));
  EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width());
  // A short title is never cut.
  pair.strTitle = u"Scanner";
  ASSERT_TRUE(pane->ShowItemDetails(&pair));
  EXPECT_EQ(title->text().toStdString(), "Scanner");
  EXPECT_TRUE(title->toolTip().isEmpty());
}

TEST_F(FrameTest, DeletingTheSelectedRowSelectsANeighbourElseTheFirstRow) {
  ScriptWorld();
  ASSERT_TRUE(Select(0, 2));
  EmitDevice(Dev(2, 2, ""));  // gone
  Flush();
  int g = -1;
  int64_t id = -1;
  ASSERT_TRUE(view_->GetRow(view_->GetSelectedIndex(), &g, &id));
  EXPECT_EQ(id, 4);
  // The only row of its group gives the selection to the list's first row.
  ASSERT_TRUE(Select(2, 3));
  EXPECT_EQ(view_->DeleteItem(2, 3), 4);
  ASSERT_TRUE(view_->GetRow(view_->GetSelectedIndex(), &g, &id));
  EXPECT_EQ(g, 0);
  EXPECT_EQ(id, 1);
}

TEST_F(FrameTest, SortOrdersAreSavedAndApplied) {
  StartModel();
  ApiDeviceRecord a = Dev(3, 7, "alpha", 0x0302);  // port 2-3
  ApiDeviceRecord z = Dev(1, 7, "Zulu", 0x0401);   // port 1-4
  ApiDeviceRecord n = Dev(2, 7, "zeta", 0xFFFFFFFFFFFFFFFFull);
  a.wPid = 1;
  z.wPid = 2;
  n.wPid = 3;
  EmitDevice(a);
  EmitDevice(z);
  EmitDevice(n);
  Flush();
  auto titles = [&] {
    std::vector<std::string> t;
    for (int i = 0; i < view_->RowCount(); ++i) t.push_back(view_->RowTitle(i).toStdString());
    return t;
  };
  EXPECT_THAT(titles(), ElementsAre("Zulu", "zeta", "alpha"));  // default: by id
  frame_->OnCommand(ID_SORT_NAME);
  EXPECT_THAT(titles(), ElementsAre("Zulu", "alpha", "zeta"));  // code-unit order
  DWORD saved = 9;
  EXPECT_TRUE(CProgramSettings().ReadDword(false, u"LastDeviceSortType", &saved));
  EXPECT_EQ(saved, 1u);
  EXPECT_TRUE(frame_->Action(ID_SORT_NAME)->isChecked());
  frame_->OnCommand(ID_SORT_PORT);
  // 1-4 before 2-3; a device without a port compares equal to every row and keeps its place.
  EXPECT_THAT(titles(), ElementsAre("Zulu", "alpha", "zeta"));
  EXPECT_EQ(view_->CompareItems(0, 1), -1);
  EXPECT_EQ(view_->CompareItems(1, 0), 1);
  EXPECT_EQ(view_->CompareItems(2, 0), 0);
  EXPECT_TRUE(CProgramSettings().ReadDword(false, u"LastDeviceSortType", &saved));
  EXPECT_EQ(saved, 2u);
}

TEST_F(FrameTest, AStoredSortTypeAboveTwoIsReplacedByDefault) {
  ASSERT_TRUE(CProgramSettings().WriteDword(false, u"LastDeviceSortType", 7));
  CListViewDevices view;
  EXPECT_EQ(view.SortType(), 0);
  DWORD saved = 9;
  EXPECT_TRUE(CProgramSettings().ReadDword(false, u"LastDeviceSortType", &saved));
  EXPECT_EQ(saved, 0u);
}

TEST_F(FrameTest, SearchMatchesTitlesByTheCriteria) {
  ScriptWorld();
  struct Case {
    const char16_t* text;
    uint32_t flags;
    int kind;
    int start;
    int expected;
  } cases[] = {
      {u"", 0, 1, -1, -2},                                 // nothing to find
      {u"flash", 0, 1, -1, 0},                             // case folded
      {u"flash", FindCriteria::kMatchCase, 1, -1, -1},     // not with match case
      {u"Scanner", FindCriteria::kWholeText, 1, -1, 2},
      {u"Scan", FindCriteria::kWholeText, 1, -1, -1},
      {u"e", 0, 1, 0, 1},                                  // from a start row onwards
      {u"e", FindCriteria::kSearchUp, 1, -1, 3},           // upwards from the end
      {u"Flash", 0, 1, 0, -1},                             // passes the last row
      {u"client", 0, 3, -1, 5},                            // client rows by kind 3
      {u"client", 0, 1, -1, -1},                           // not among device rows
      {u"x", 0, 4, -1, -2},                                // no such kind
  };
  for (const Case& c : cases) {
    FindCriteria f;
    f.strText = c.text;
    f.dwFlags = c.flags;
    f.nRowKind = c.kind;
    EXPECT_EQ(view_->FindNext(f, c.start), c.expected) << PalUtf16ToUtf8(c.text) << " " << c.flags;
  }
}

// Port rows (group 1, never re-sorted) with the list ids 1..count, in that order.
void PortRows(CListViewDevices* v, int count) {
  for (int id = 1; id <= count; ++id) {
    ListRowDataShort row;
    row.strTitle = u"USB Port   1-" + std::u16string(1, static_cast<char16_t>(u'0' + id));
    row.strDetail = u"Shared";
    row.nListId = id;
    ASSERT_GE(v->UpdatePortItem(row, -1), 0);
  }
}

int64_t SelectedId(CListViewDevices* v) {
  int g = -1;
  int64_t id = -1;
  return v->GetRow(v->GetSelectedIndex(), &g, &id) ? id : -1;
}

TEST_F(FrameTest, TilesFlowIntoAsManyColumnsAsTheWidthAllows) {
  ScriptWorld();
  frame_->show();
  struct Case {
    int width;
    int columns;
  } cases[] = {{650, 2}, {1100, 4}};
  for (const Case& c : cases) {
    frame_->resize(c.width, 560);
    ASSERT_TRUE(PumpUntil([&] { return frame_->width() == c.width; }));
    QApplication::processEvents();
    EXPECT_EQ(view_->TileColumns(), c.columns) << c.width;
    // Rows of one line share their top edge; the next line starts below.
    const QRect first = view_->RowRect(0), second = view_->RowRect(1);
    EXPECT_EQ(first.top(), second.top()) << c.width;
    if (c.columns < 4) {  // the second line of devices
      EXPECT_EQ(view_->RowRect(c.columns).top(), view_->RowRect(0).bottom() + 1 + 2) << c.width;
    }
    // Groups are apart: the port row sits below the last device line with its header.
    EXPECT_GT(view_->RowRect(4).top(), view_->RowRect(3).bottom() + 10) << c.width;
  }
}

TEST_F(FrameTest, ArrowKeysMoveToTheNeighbourTile) {
  ScriptWorld();  // devices 1, 2, 4, 10005 (one line of four), port 10006, client 3
  frame_->resize(650, 560);  // two columns: 1 2 / 4 10005 / port / client
  frame_->show();
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  QApplication::processEvents();
  ASSERT_EQ(view_->TileColumns(), 2);
  struct Step {
    Qt::Key key;
    int64_t from;
    int64_t to;
  } steps[] = {
      {Qt::Key_Right, 1, 2},       // right
      {Qt::Key_Right, 2, 4},       // the end of a line leads to the next line
      {Qt::Key_Left, 4, 2},        // and back
      {Qt::Key_Down, 2, 10005},    // down keeps the column
      {Qt::Key_Down, 10005, 10006},  // into the next group
      {Qt::Key_Down, 10006, 3},
      {Qt::Key_Up, 10006, 4},      // up to the last line of the group above
      {Qt::Key_Up, 1, 1},          // nothing above the first line
  };
  QWidget* list = view_->List();
  for (const Step& s : steps) {
    int group = s.from == 10006 ? 1 : s.from == 3 ? 2 : 0;
    ASSERT_TRUE(Select(group, s.from)) << s.from;
    QKeyEvent press(QEvent::KeyPress, s.key, Qt::NoModifier);
    QApplication::sendEvent(list, &press);
    EXPECT_EQ(SelectedId(view_), s.to) << s.from << " key " << s.key;
  }
}

TEST_F(FrameTest, DeletingTheSelectedTileSelectsByPosition) {
  frame_->resize(1100, 560);
  frame_->show();
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  QApplication::processEvents();
  struct Case {
    int rows;         // port rows 1..rows, four to a line
    int64_t deleted;  // the selected row that goes
    int64_t selected; // the row selected afterwards
  } cases[] = {
      {6, 2, 3},  // middle of a line: the row to its right
      {6, 4, 5},  // end of a line with a line below: the first row of that line
      {6, 6, 5},  // end of the last line: the row to its left
      {5, 5, 4},  // alone on the last line: the last row of the line above
      {1, 1, -1}, // the only row: an empty list with its hint
  };
  for (const Case& c : cases) {
    view_->ClearList();
    PortRows(view_, c.rows);
    ASSERT_EQ(view_->TileColumns(), 4);
    ASSERT_TRUE(Select(1, c.deleted));
    EXPECT_GE(view_->DeleteItem(1, c.deleted), 0);
    EXPECT_EQ(SelectedId(view_), c.selected) << c.rows << " rows, deleted " << c.deleted;
    EXPECT_EQ(view_->IsHintVisible(), c.selected == -1);
  }
  // The only row of its group gives the selection to the list's first row.
  view_->ClearList();
  PortRows(view_, 2);
  ListRowDataShort client;
  client.strTitle = u"host";
  client.nListId = 9;
  ASSERT_GE(view_->UpdateClientItem(client), 0);
  ASSERT_TRUE(Select(2, 9));
  EXPECT_EQ(view_->DeleteItem(2, 9), 2);
  EXPECT_EQ(SelectedId(view_), 1);
}

TEST_F(FrameTest, TitlesArePaddedToTheTileWidthForSorting) {
  const QString fitted = view_->FitTileTitle("Stick");
  EXPECT_TRUE(fitted.startsWith("Stick "));
  EXPECT_EQ(fitted.trimmed(), QString("Stick"));
  const QFontMetrics fm(view_->List()->font());
  const QString longTitle(200, QChar('W'));
  EXPECT_EQ(view_->FitTileTitle(longTitle), longTitle);  // already wider: left alone
  // Padded until the title with four more blanks reaches the label width.
  EXPECT_LT(fm.horizontalAdvance(fitted), fm.horizontalAdvance(fitted + "    "));
  EXPECT_GE(fm.horizontalAdvance(fitted + "    "), fm.horizontalAdvance(view_->FitTileTitle("") + "    "));
}

TEST_F(FrameTest, ToolBarButtonsShowTheProductsOwnIcons) {
  ScriptWorld();
  frame_->show();
  ASSERT_TRUE(Select(0, 1));  // a device that can be shared: Share and Share Port show
  for (int id : {ID_SHARE, ID_SHARE_PORT, ID_PREFERENCES, ID_HELP_CONTENTS}) {
    auto* button = frame_->ToolBar()->findChild<QToolButton*>(QStringLiteral("button%1").arg(id));
    ASSERT_NE(button, nullptr) << id;
    EXPECT_FALSE(button->icon().isNull()) << id;
    EXPECT_FALSE(button->icon().pixmap(16, 16).isNull()) << id;
  }
  ASSERT_TRUE(Select(0, 2));  // a shared device: Stop Sharing
  auto* stop = frame_->ToolBar()->findChild<QToolButton*>(QStringLiteral("button%1").arg(ID_STOP_SHARING));
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->icon().isNull());
}

TEST_F(FrameTest, ScreenshotOfTheMainWindowWithDevices) {
  ScriptWorld();
  frame_->resize(760, 560);
  frame_->show();
  ASSERT_TRUE(Select(0, 2));
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  QApplication::processEvents();
  const QPixmap shot = frame_->grab();
  ASSERT_FALSE(shot.isNull());
  const QString path = QString::fromStdString(kvtest::ArtifactsDir()) +
                       QStringLiteral("/kelvardgui_main_window.png");
  EXPECT_TRUE(shot.save(path)) << path.toStdString();
  ASSERT_TRUE(Select(2, 3));
  EXPECT_TRUE(frame_->grab().save(QString::fromStdString(kvtest::ArtifactsDir()) +
                                  QStringLiteral("/kelvardgui_client_selected.png")));
  // Narrow and wide, as a display at 1x and at 1.5x shows them.
  ASSERT_TRUE(Select(0, 2));
  for (int width : {650, 1100}) {
    frame_->resize(width, 520);
    ASSERT_TRUE(PumpUntil([&] { return frame_->width() == width; }));
    QApplication::processEvents();
    const std::string name = "kelvardgui_main_window_" + std::to_string(width);
    EXPECT_TRUE(frame_->grab().save(QString::fromStdString(kvtest::ArtifactsDir() + "/" + name + ".png")));
    EXPECT_TRUE(dlgtest::ScreenshotAtRatio(frame_.get(), name, 1.5));
  }
}

}  // namespace

namespace {

void SendKey(QWidget* w, Qt::Key key, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(w, &press);
}

void Click(QWidget* viewport, const QPoint& at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &release);
}

// Shows the frame with the scripted world at a width that gives two tile columns:
// devices 1 2 / 4 10005, port 10006, client 3.
#define SHOW_WORLD_IN_TWO_COLUMNS()                                 \
  ScriptWorld();                                                    \
  frame_->resize(650, 560);                                         \
  frame_->show();                                                   \
  ASSERT_TRUE(PumpUntil([&] { return frame_->width() == 650; }));   \
  QApplication::processEvents();                                    \
  ASSERT_EQ(view_->TileColumns(), 2)

void ClickHeader(CListViewDevices* v, int group) {
  const QRect header = v->GroupHeaderRect(group);
  ASSERT_FALSE(header.isEmpty()) << group;
  Click(v->List()->viewport(), header.center());
}

TEST_F(FrameTest, AClickOnAGroupHeaderCollapsesAndExpandsTheGroup) {
  SHOW_WORLD_IN_TWO_COLUMNS();
  ASSERT_TRUE(Select(2, 3));
  const int portRow = view_->FindItem(1, 10006);
  const QRect portTile = view_->RowRect(portRow);
  const int clientTop = view_->GroupHeaderRect(2).top();
  ClickHeader(view_, 0);
  EXPECT_TRUE(view_->IsGroupCollapsed(0));
  // Its rows are out of sight and take no clicks; the groups below move up; the header stays.
  for (int64_t id : {1, 2, 4, 10005}) {
    EXPECT_FALSE(view_->IsRowShown(view_->FindItem(0, id))) << id;
    EXPECT_TRUE(view_->RowRect(view_->FindItem(0, id)).isEmpty()) << id;
  }
  EXPECT_THAT(GroupHeaders(view_), ElementsAre("Devices", "Shared USB Ports", "Callback connections"));
  EXPECT_LT(view_->RowRect(portRow).top(), portTile.top());
  EXPECT_LT(view_->GroupHeaderRect(2).top(), clientTop);
  Click(view_->List()->viewport(), view_->GroupHeaderRect(0).bottomLeft() + QPoint(30, 8));
  EXPECT_EQ(SelectedId(view_), 3);  // nothing hidden was hit; the selection stays
  ClickHeader(view_, 0);
  EXPECT_FALSE(view_->IsGroupCollapsed(0));
  EXPECT_EQ(view_->RowRect(portRow), portTile);
  EXPECT_EQ(view_->GroupHeaderRect(2).top(), clientTop);
  // A double-click is two clicks: the group ends as it began.
  const QPoint at = view_->GroupHeaderRect(1).center();
  QWidget* viewport = view_->List()->viewport();
  Click(viewport, at);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, viewport->mapToGlobal(at), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(viewport, &dbl);
  EXPECT_FALSE(view_->IsGroupCollapsed(1));
  EXPECT_TRUE(frame_->grab().save(QString::fromStdString(kvtest::ArtifactsDir()) +
                                  QStringLiteral("/kelvardgui_main_window_650_expanded.png")));
  ClickHeader(view_, 1);
  EXPECT_TRUE(frame_->grab().save(QString::fromStdString(kvtest::ArtifactsDir()) +
                                  QStringLiteral("/kelvardgui_main_window_650_ports_collapsed.png")));
  EXPECT_TRUE(dlgtest::ScreenshotAtRatio(frame_.get(), "kelvardgui_main_window_650_ports_collapsed", 1.5));
}

TEST_F(FrameTest, TheSelectionLeavesAGroupThatCollapses) {
  SHOW_WORLD_IN_TWO_COLUMNS();
  CStatusBarExt* pane = frame_->StatusPane();
  struct Step {
    int group;         // collapsed (or expanded when expand is set)
    bool expand;
    int64_t selected;  // the selected row afterwards, -1 none
  } steps[] = {
      {0, false, 10006},  // to the first row of the next group in sight
      {2, false, 10006},  // another group: the selection stays
      {1, false, -1},     // no group below in sight, none above: nothing selected
      {2, true, 3},       // expanding with nothing selected selects the group's first row
      {1, true, 3},
      {2, false, 10006},  // no group below: the last row of the one above
  };
  ASSERT_TRUE(Select(0, 2));
  for (const Step& s : steps) {
    view_->SetGroupCollapsed(s.group, !s.expand);
    QApplication::processEvents();
    EXPECT_EQ(SelectedId(view_), s.selected) << s.group << (s.expand ? " expanded" : " collapsed");
    if (s.selected >= 0) {
      EXPECT_TRUE(view_->IsRowShown(view_->GetSelectedIndex()));
    } else {
      EXPECT_TRUE(pane->Title().isEmpty());  // the pane shows no hidden row
    }
  }
  // Choosing a hidden row (as the find dialog does) opens its group.
  ASSERT_TRUE(Select(0, 4));
  EXPECT_FALSE(view_->IsGroupCollapsed(0));
  EXPECT_EQ(pane->Title().toStdString(), "Scanner");
  // Deleting the selected row with only collapsed groups beside it leaves nothing selected.
  view_->SetGroupCollapsed(0, true);
  view_->SetGroupCollapsed(2, false);
  ASSERT_TRUE(Select(2, 3));
  EXPECT_GE(view_->DeleteItem(2, 3), 0);
  EXPECT_EQ(SelectedId(view_), 10006);
  view_->SetGroupCollapsed(1, true);
  ListRowDataShort client;
  client.strTitle = u"host";
  client.nListId = 9;
  ASSERT_GE(view_->UpdateClientItem(client), 0);
  EXPECT_EQ(SelectedId(view_), 9);  // a new row in sight takes the empty selection
  EXPECT_GE(view_->DeleteItem(2, 9), 0);
  EXPECT_EQ(SelectedId(view_), -1);
  EXPECT_FALSE(view_->IsHintVisible());  // rows remain, out of sight
}

TEST_F(FrameTest, ArrowKeysPassOverACollapsedGroup) {
  SHOW_WORLD_IN_TWO_COLUMNS();
  view_->SetGroupCollapsed(1, true);  // 1 2 / 4 10005, (ports), 3
  struct Step {
    Qt::Key key;
    int group;
    int64_t from;
    int64_t to;
  } steps[] = {
      {Qt::Key_Down, 0, 10005, 3},  // down into the next group in sight
      {Qt::Key_Up, 2, 3, 4},        // up to the last line of devices, same column
      {Qt::Key_Right, 0, 10005, 3}, // the end of the last device line leads to the client
      {Qt::Key_Left, 2, 3, 10005},
      {Qt::Key_End, 0, 1, 3},
      {Qt::Key_Home, 2, 3, 1},
      {Qt::Key_Right, 2, 3, 3},     // nothing after the last row in sight
  };
  QWidget* list = view_->List();
  for (const Step& s : steps) {
    ASSERT_TRUE(Select(s.group, s.from)) << s.from;
    ASSERT_TRUE(view_->IsGroupCollapsed(1));
    SendKey(list, s.key, QString());
    EXPECT_EQ(SelectedId(view_), s.to) << s.from << " key " << s.key;
  }
  // With devices collapsed as well, the keys stay among the client rows.
  ASSERT_TRUE(Select(2, 3));
  view_->SetGroupCollapsed(0, true);
  for (Qt::Key key : {Qt::Key_Up, Qt::Key_Left, Qt::Key_Home, Qt::Key_Down}) {
    SendKey(list, key, QString());
    EXPECT_EQ(SelectedId(view_), 3) << key;
  }
  EXPECT_TRUE(view_->IsGroupCollapsed(0));
  EXPECT_TRUE(view_->IsGroupCollapsed(1));
}

TEST_F(FrameTest, CollapsedGroupsStayCollapsedThroughARefill) {
  SHOW_WORLD_IN_TWO_COLUMNS();
  view_->SetGroupCollapsed(0, true);
  EXPECT_EQ(SelectedId(view_), 10006);
  // The link comes back: the model empties the list and builds it again.
  model_->ReloadAll();
  Flush();
  EXPECT_EQ(view_->RowCount(), 0);
  EXPECT_TRUE(view_->IsGroupCollapsed(0));  // an empty group keeps its state
  EmitWorld();
  EXPECT_EQ(view_->RowCount(), 6);
  EXPECT_TRUE(view_->IsGroupCollapsed(0));
  EXPECT_FALSE(view_->IsGroupCollapsed(1));
  // The device rows came first but out of sight: the first row in sight took the selection.
  EXPECT_EQ(SelectedId(view_), 10006);
  EXPECT_FALSE(view_->IsRowShown(view_->FindItem(0, 1)));
  // A click on empty space below selects nothing hidden.
  view_->ClearSelection();
  QWidget* viewport = view_->List()->viewport();
  Click(viewport, QPoint(20, viewport->height() - 5));
  EXPECT_EQ(SelectedId(view_), 10006);
}

TEST_F(FrameTest, KeysPostTheirCommandsAndClicksKeepASelection) {
  ScriptWorld();
  frame_->resize(700, 900);
  frame_->show();
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  QAbstractScrollArea* list = view_->List();
  // S on the ready device shares it; D on the client row removes it.
  ASSERT_TRUE(Select(0, 1));
  SendKey(list, Qt::Key_S, "s");
  ASSERT_TRUE(PumpUntil([&] { return Calls() == "ZqVenShareDevice(1)\n"; }));
  ASSERT_TRUE(Select(2, 3));
  answer_ = QMessageBox::Yes;  // removing a client is asked first
  SendKey(list, Qt::Key_D, "d");
  ASSERT_TRUE(PumpUntil([&] { return Calls() == "ZqVenRemoveClient(3)\n"; }));

  // A click below the last row keeps the selection.
  ASSERT_TRUE(Select(0, 4));
  QWidget* viewport = list->viewport();
  Click(viewport, QPoint(20, viewport->height() - 5));
  int g = -1;
  int64_t id = -1;
  ASSERT_TRUE(view_->GetRow(view_->GetSelectedIndex(), &g, &id));
  EXPECT_EQ(id, 4);
  // A click on a row selects it.
  const int index = view_->FindItem(0, 2);
  ASSERT_GE(index, 0);
  Click(viewport, view_->RowRect(index).center());
  EXPECT_EQ(view_->GetSelectedIndex(), index);
}

}  // namespace
