// The network browse dialog over a scripted neighbourhood: the tree it fills, what selecting a
// workgroup or a computer does, OK returning the computer's name, and Cancel while the walk is
// still running; and the hyperlink static.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

#include "gui/app/tests/netnb_fake_source.h"
#include "gui/app/upd_launch.h"
#include "gui/windows/nb_browse_dialog.h"
#include "gui/windows/nb_url_link.h"
#include "gui/windows/tests/dlg_test_util.h"
#include "pal/handle.h"
#include "pal/testing/testing.h"

namespace {

bool Pump(const std::function<bool()>& condition) {
  return kvtest::WaitUntil([&] {
    QApplication::processEvents();
    return condition();
  }, std::chrono::seconds(60));
}

QTreeWidgetItem* Find(QTreeWidget* tree, const QString& text) {
  const auto items = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return items.isEmpty() ? nullptr : items.front();
}

TEST(NbBrowse, ListsTheNeighbourhoodAndReturnsTheChosenComputer) {
  dlgtest::App();
  auto source = std::make_shared<netnbtest::FakeSource>();
  netnbtest::FillNeighbourhood(*source);
  CNetworkBrowseDlg::ClearBusy();
  CNetworkBrowseDlg dialog(nullptr, source);
  dialog.m_nNetType = kWnncNetLanman;
  dialog.show();
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
  ASSERT_TRUE(Pump([&] { return Find(dialog.Tree(), "\\\\BETA") != nullptr; }));
  EXPECT_FALSE(CNetworkBrowseDlg::IsBusy());

  // Only the Windows network, with its two domains and their computers.
  QTreeWidget* tree = dialog.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Microsoft Windows Network");
  EXPECT_EQ(Find(tree, "Network browsing ..."), nullptr);  // the placeholder is gone
  EXPECT_EQ(Find(tree, "\\\\OTHERBOX"), nullptr);
  EXPECT_EQ(Find(tree, "\\\\PRN"), nullptr);
  ASSERT_NE(Find(tree, "\\\\GAMMA"), nullptr);

  tree->setCurrentItem(Find(tree, "WORKGROUP"));
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
  EXPECT_TRUE(dialog.NameEdit()->text().isEmpty());
  tree->setCurrentItem(Find(tree, "\\\\ALPHA"));
  EXPECT_TRUE(dialog.OkButton()->isEnabled());
  EXPECT_EQ(dialog.NameEdit()->text(), "\\\\ALPHA");
  tree->setCurrentItem(tree->topLevelItem(0));
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
  tree->setCurrentItem(Find(tree, "\\\\GAMMA"));
  dlgtest::Screenshot(&dialog, "nb_browse_dialog");

  dialog.OkButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.Name(), u"\\\\GAMMA");
}

// A source whose walk waits at its first entry until the test lets it go.
class GatedSource : public netnbtest::FakeSource {
 public:
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> waiting{false};
  ~GatedSource() override { CloseHandle(gate); }
  std::unique_ptr<IEnum> Open(const NetResourceEntry* container) override {
    waiting = true;
    WaitForSingleObject(gate, INFINITE);
    return FakeSource::Open(container);
  }
};

TEST(NbBrowse, CancelWhileWalking) {
  dlgtest::App();
  auto source = std::make_shared<GatedSource>();
  netnbtest::FillNeighbourhood(*source);
  CNetworkBrowseDlg::ClearBusy();
  {
    CNetworkBrowseDlg dialog(nullptr, source);
    dialog.m_nNetType = kWnncNetLanman;
    dialog.show();
    ASSERT_TRUE(Pump([&] { return source->waiting.load(); }));
    EXPECT_TRUE(CNetworkBrowseDlg::IsBusy());
    dialog.reject();  // closes at once, the walk still waiting
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    SetEvent(source->gate);
    ASSERT_TRUE(Pump([] { return !CNetworkBrowseDlg::IsBusy(); }));
    QApplication::processEvents();
    // The walk stopped at its first entry and the tree was never filled.
    EXPECT_EQ(source->served.load(), 0);
    ASSERT_EQ(dialog.Tree()->topLevelItemCount(), 1);
    EXPECT_EQ(dialog.Tree()->topLevelItem(0)->text(0), "Network browsing ...");
  }
  EXPECT_EQ(source->open.load(), 0);
}

TEST(NbBrowse, EmptyNeighbourhoodLeavesAnEmptyTree) {
  dlgtest::App();
  auto source = std::make_shared<netnbtest::FakeSource>();
  CNetworkBrowseDlg dialog(nullptr, source);
  dialog.show();
  ASSERT_TRUE(Pump([&] { return dialog.Tree()->topLevelItemCount() == 0; }));
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
}

class FontChangeCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::FontChange) ++count;
    return false;
  }
};

void Click(QWidget* w) {
  const QPointF p(2, 2);
  QMouseEvent press(QEvent::MouseButtonPress, p, w->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, p, w->mapToGlobal(p), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

TEST(NbUrlLink, HoverClickAndUrl) {
  dlgtest::App();
  std::vector<std::u16string> opened;
  SetUrlOpener([&](const std::u16string& u) {
    opened.push_back(u);
    return true;
  });
  CStaticUrlLink link("www.example.invalid");
  link.resize(200, 20);
  link.show();
  EXPECT_EQ(link.palette().color(QPalette::WindowText), QColor(0, 0, 238));

  // Without a URL a click goes to the target.
  int targetCalls = 0;
  link.SetTarget([&] { ++targetCalls; });
  Click(&link);
  EXPECT_EQ(targetCalls, 1);
  EXPECT_TRUE(opened.empty());

  // An empty URL is refused and changes nothing; a URL replaces the target.
  EXPECT_FALSE(link.SetURL(u""));
  Click(&link);
  EXPECT_EQ(targetCalls, 2);
  EXPECT_TRUE(link.SetURL(u"https://www.example.invalid/?rf=brolvaneserver"));
  EXPECT_FALSE(link.SetURL(u""));
  Click(&link);
  EXPECT_EQ(targetCalls, 2);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], u"https://www.example.invalid/?rf=brolvaneserver");

  // Underlined once on entering, however often the mouse moves; plain again on leaving.
  FontChangeCounter counter;
  link.installEventFilter(&counter);
  for (int x = 1; x < 5; ++x) {
    QMouseEvent move(QEvent::MouseMove, QPointF(x, 2), link.mapToGlobal(QPointF(x, 2)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&link, &move);
  }
  EXPECT_TRUE(link.IsHovering());
  EXPECT_TRUE(link.font().underline());
  EXPECT_EQ(counter.count, 1);
  dlgtest::Screenshot(&link, "nb_url_link_hover");
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&link, &leave);
  EXPECT_FALSE(link.IsHovering());
  EXPECT_FALSE(link.font().underline());
  EXPECT_EQ(counter.count, 2);
  link.removeEventFilter(&counter);
  SetUrlOpener(nullptr);
}

}  // namespace
