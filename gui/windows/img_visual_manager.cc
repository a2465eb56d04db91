/*
 * Draws popup-menu separators itself and hands every other control to the wrapped base style.
 * Painting of a separator asks SeparatorBand for a rectangle, clears the whole item and centres a
 * two-tone line in that band. Installing the style again replaces the previous instance, which Qt
 * deletes.
 */
#include "gui/windows/img_visual_manager.h"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>

__CZqVisualManagerWindows::__CZqVisualManagerWindows(QStyle* base) : QProxyStyle(base) {}

QRect __CZqVisualManagerWindows::SeparatorBand(const QRect& client, int gutter,
                                               const QRect& separator) {
  // Rectangles here are inclusive-exclusive (left, top, right, bottom), as the platform's are.
  const int sepTop = separator.top();
  const int sepBottom = separator.top() + separator.height();
  // A separator with top 10 and height 8 ends at 18, so top is 14 - 3 = 11 and bottom is 14 + 3 =
  // 17.
  const int top = (sepTop + sepBottom) / 2 - 3;
  const int bottom = (top + sepBottom) / 2 + 3;
  const int left = client.left() + gutter + 2;
  const int right = client.left() + client.width();
  // QRect's corner constructor takes inclusive corners, hence the minus one on both.
  return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

void __CZqVisualManagerWindows::drawControl(ControlElement element, const QStyleOption* option,
                                            QPainter* painter, const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (element == CE_MenuItem && item && item->menuItemType == QStyleOptionMenuItem::Separator &&
      qobject_cast<const QMenu*>(widget)) {
    const QRect band = SeparatorBand(widget->rect(), item->maxIconWidth, item->rect);
    // The themed separator: an etched line through the middle of its band.
    painter->save();
    painter->fillRect(item->rect, item->palette.window());
    const int y = band.top() + band.height() / 2;
    painter->setPen(item->palette.color(QPalette::Mid));
    painter->drawLine(band.left(), y, band.right(), y);
    painter->setPen(item->palette.color(QPalette::Light));
    painter->drawLine(band.left(), y + 1, band.right(), y + 1);
    painter->restore();
    // Returning here keeps the base style from painting its own separator over this one.
    return;
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void InstallVisualManager() {
  // The application takes ownership of the proxy, and the proxy of its Fusion base.
  QApplication::setStyle(new __CZqVisualManagerWindows(QStyleFactory::create(QStringLiteral("Fusion"))));
}
