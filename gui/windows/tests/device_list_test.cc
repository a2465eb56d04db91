// The device list and the details pane against a scripted world: the three groups with their
// rows and texts, the empty-list hint, the selection rules, the sort orders, the search, and
// a screenshot of the main window for a person to look at.
#include <gmock/gmock.h>

#include <QDir>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTreeWidgetItemIterator>
#include <QPixmap>

#include "gui/windows/gui_settings.h"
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
  QTreeWidget* list = v->List();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* g = list->topLevelItem(i);
    if (!g->isHidden()) out.push_back(g->text(0).toStdString());
  }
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
  view_->List()->clearSelection();
  frame_->UpdateCommandUI();
  EXPECT_TRUE(pane->Title().isEmpty());
}

TEST_F(FrameTest, DeletingTheSelectedRowSelectsTheNextThenThePrevious) {
  ScriptWorld();
  ASSERT_TRUE(Select(0, 2));
  EmitDevice(Dev(2, 2, ""));  // gone
  Flush();
  int g = -1;
  int64_t id = -1;
  ASSERT_TRUE(view_->GetRow(view_->GetSelectedIndex(), &g, &id));
  EXPECT_EQ(id, 4);
  ASSERT_TRUE(Select(2, 3));
  EXPECT_EQ(view_->DeleteItem(2, 3), 4);
  ASSERT_TRUE(view_->GetRow(view_->GetSelectedIndex(), &g, &id));
  EXPECT_EQ(g, 1);
  EXPECT_EQ(id, 10006);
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

TEST_F(FrameTest, KeysPostTheirCommandsAndClicksKeepASelection) {
  ScriptWorld();
  frame_->resize(700, 900);
  frame_->show();
  ASSERT_TRUE(PumpUntil([&] { return frame_->isVisible(); }));
  QTreeWidget* list = view_->List();
  // S on the ready device shares it; D on the client row removes it.
  ASSERT_TRUE(Select(0, 1));
  SendKey(list, Qt::Key_S, "s");
  ASSERT_TRUE(PumpUntil([&] { return Calls() == "ZqVenShareDevice(1)\n"; }));
  ASSERT_TRUE(Select(2, 3));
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
  QTreeWidgetItem* item = nullptr;
  for (QTreeWidgetItemIterator it(list); *it; ++it)
    if ((*it)->parent() && (*it)->data(0, Qt::UserRole).toLongLong() == 2) item = *it;
  ASSERT_NE(item, nullptr);
  Click(viewport, list->visualItemRect(item).center());
  EXPECT_EQ(view_->GetSelectedIndex(), index);
}

}  // namespace
