// __CZqVisualManagerWindows: the program's look for frames, bars and menus. It is the plain
// style of the console, except that separators of popup menus are drawn as a themed menu
// separator band, indented past the menu's image gutter. The application makes it the
// process style at start-up and again on every theme change of the main window.
#pragma once

#include <QProxyStyle>
#include <QRect>

class __CZqVisualManagerWindows : public QProxyStyle {
 public:
  // base: the style to draw everything else (null: the application's current style).
  explicit __CZqVisualManagerWindows(QStyle* base = nullptr);

  // The band a popup-menu separator is drawn in: left = client left + gutter + 2, right =
  // client right, top = (separator top + separator bottom) / 2 - 3, bottom = (that top +
  // separator bottom) / 2 + 3 (integer division).
  static QRect SeparatorBand(const QRect& client, int gutter, const QRect& separator);

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
};

// Makes the visual manager over Fusion the application's style (at start and whenever the
// platform theme changes, so the themed drawing follows the new palette).
void InstallVisualManager();
