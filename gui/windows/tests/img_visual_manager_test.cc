// The visual manager's popup-menu separator: its band as a table, and a menu drawn with it
// (screenshot), whose separator line starts past the image gutter.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QStyleFactory>

#include "gui/windows/img_visual_manager.h"
#include "gui/windows/tests/img_test_support.h"
#include "pal/testing/testing.h"

namespace {

// Checks the separator's geometry in two ways: as rectangles computed by SeparatorBand, and as
// pixels of a real menu drawn with the style. The table needs no QApplication, while the menu test
// creates one first and finds the line by its palette colour.
TEST(VisualManagerTest, SeparatorBand) {
  struct Case {
    QRect client;
    int gutter;
    QRect separator;
    int left, top, right, bottom;  // exclusive right and bottom
  } cases[] = {
      {QRect(0, 0, 200, 100), 20, QRect(0, 40, 200, 9), 22, 41, 200, 48},
      {QRect(0, 0, 150, 60), 0, QRect(0, 10, 150, 6), 2, 10, 150, 16},
      {QRect(3, 0, 100, 60), 24, QRect(3, 21, 100, 7), 29, 21, 103, 27},
  };
  for (const Case& c : cases) {
    // The expected left edge is the client's left plus the gutter plus 2: 3 + 24 + 2 = 29 in the
    // last row. The right edge stays at the separator's own, 3 + 100 = 103.
    const QRect band = __CZqVisualManagerWindows::SeparatorBand(c.client, c.gutter, c.separator);
    EXPECT_EQ(band.left(), c.left);
    EXPECT_EQ(band.top(), c.top);
    // QRect::right() is left + width - 1, so the exclusive edge is computed from the width.
    EXPECT_EQ(band.left() + band.width(), c.right);
    EXPECT_EQ(band.top() + band.height(), c.bottom);
  }
}

TEST(VisualManagerTest, PopupMenuSeparatorIsIndentedPastTheGutter) {
  imgtest::App();
  kvtest::ScopedRoot root;
  auto* style = new __CZqVisualManagerWindows(QStyleFactory::create(QStringLiteral("Fusion")));
  QMenu menu;
  menu.setStyle(style);
  menu.addAction(QStringLiteral("Share USB device"));
  QAction* separator = menu.addSeparator();
  menu.addAction(QStringLiteral("Device Properties"));
  menu.adjustSize();
  const QImage shot = menu.grab().toImage();
  ASSERT_TRUE(shot.save(QString::fromStdString(kvtest::ArtifactsDir() + "/menu_separator.png")));

  const QRect item = menu.actionGeometry(separator);
  const QColor mid = menu.palette().color(QPalette::Mid);
  // Find the separator line's row inside the item.
  int lineY = -1;
  for (int y = item.top(); y <= item.bottom() && lineY < 0; ++y) {
    // Sampled close to the right edge, away from the indented start, so the row is found wherever
    // the line begins.
    if (shot.pixelColor(item.right() - 4, y).rgb() == mid.rgb()) lineY = y;
  }
  ASSERT_GE(lineY, 0);
  int firstX = -1;
  for (int x = 0; x < shot.width() && firstX < 0; ++x) {
    if (shot.pixelColor(x, lineY).rgb() == mid.rgb()) firstX = x;
  }
  EXPECT_GE(firstX, 2);
  // QWidget::setStyle does not take ownership, so the test deletes the style itself.
  delete style;
}

}  // namespace
