// Draws the console's device and state artwork as PNG files (one per icon number and size)
// and writes the resource list that the console compiles in, with the SVG drawings of the
// same folder. The PNGs are kept in the repository; run
// this again only when the drawings change:
//   g++ -std=c++20 -fPIC img_make_icons.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/mk
//   QT_QPA_PLATFORM=offscreen /tmp/mk <this folder>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Draw = std::function<void(QPainter&)>;

// Every drawing works on a 256 x 256 canvas.
QPen Line(QColor c, qreal w) { return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// Leaves its outline pen and gradient brush set on the painter. Drawings that call it and change
// only the brush, such as Camera and Floppy, get the same dark outline on their next shapes; those
// that want none set Qt::NoPen themselves.
void Body(QPainter& p, QRectF r, QColor top, QColor bottom, qreal radius) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setPen(Line(bottom.darker(150), 6));
  p.setBrush(g);
  p.drawRoundedRect(r, radius, radius);
}

// Offsets and pen width are multiplied by s around c, so the symbol keeps its proportions. With c
// = (128, 160) and s = 0.8 the shaft runs from y = 208 up to 120, the arrow tip is at y = 100 and
// the bottom disc is centred at 212.8, all inside the stick's body in Device.
void Trident(QPainter& p, QPointF c, qreal s, QColor col) {
  p.setPen(Line(col, 10 * s));
  p.setBrush(Qt::NoBrush);
  p.drawLine(QPointF(c.x(), c.y() + 60 * s), QPointF(c.x(), c.y() - 50 * s));
  p.drawLine(QPointF(c.x(), c.y() + 25 * s), QPointF(c.x() - 35 * s, c.y()));
  p.drawLine(QPointF(c.x() - 35 * s, c.y()), QPointF(c.x() - 35 * s, c.y() - 15 * s));
  p.drawLine(QPointF(c.x(), c.y() + 10 * s), QPointF(c.x() + 35 * s, c.y() - 15 * s));
  p.setBrush(col);
  p.setPen(Qt::NoPen);
  QPolygonF head;
  head << QPointF(c.x(), c.y() - 75 * s) << QPointF(c.x() - 16 * s, c.y() - 45 * s)
       << QPointF(c.x() + 16 * s, c.y() - 45 * s);
  p.drawPolygon(head);
  p.drawEllipse(QPointF(c.x() - 35 * s, c.y() - 22 * s), 12 * s, 12 * s);
  p.drawRect(QRectF(c.x() + 25 * s, c.y() - 38 * s, 22 * s, 22 * s));
  p.drawEllipse(QPointF(c.x(), c.y() + 66 * s), 16 * s, 16 * s);
}

// A USB stick: the generic device.
void Device(QPainter& p) {
  // The plug reaches down to y = 80 and the body starts at 74, so drawing the body second hides
  // the plug's lower edge.
  Body(p, QRectF(58, 20, 140, 60), QColor(235, 235, 235), QColor(160, 160, 160), 6);
  p.setBrush(QColor(60, 60, 60));
  p.setPen(Qt::NoPen);
  p.drawRect(QRectF(88, 38, 22, 16));
  p.drawRect(QRectF(146, 38, 22, 16));
  Body(p, QRectF(40, 74, 176, 164), QColor(90, 140, 210), QColor(40, 80, 150), 24);
  Trident(p, QPointF(128, 160), 0.8, QColor(255, 255, 255, 230));
}

// Overlays sit in the lower left quarter; the rest stays transparent.
void Badge(QPainter& p, QColor c) {
  p.setPen(Line(Qt::white, 8));
  p.setBrush(c);
  p.drawEllipse(QRectF(8, 136, 112, 112));
}
// The marks on the badges are placed around the disc's centre, (64, 192), and must stay within its
// radius of 56. A change to the rectangle in Badge means moving the marks in all four overlays.
void Connected(QPainter& p) {
  Badge(p, QColor(40, 160, 60));
  p.setPen(Line(Qt::white, 16));
  p.drawPolyline(QPolygonF() << QPointF(36, 192) << QPointF(58, 216) << QPointF(94, 168));
}
void Shared(QPainter& p) {
  Badge(p, QColor(30, 110, 210));
  p.setPen(Line(Qt::white, 14));
  p.drawLine(QPointF(38, 192), QPointF(86, 192));
  p.drawPolyline(QPolygonF() << QPointF(70, 170) << QPointF(92, 192) << QPointF(70, 214));
}
void Prevented(QPainter& p) {
  Badge(p, QColor(200, 40, 40));
  p.setPen(Line(Qt::white, 16));
  p.drawLine(QPointF(36, 192), QPointF(92, 192));
}
// Two hands from the disc's centre make a clock face, the upright one 32 units long.
void Postponed(QPainter& p) {
  Badge(p, QColor(230, 140, 0));
  p.setPen(Line(Qt::white, 12));
  p.drawLine(QPointF(64, 192), QPointF(64, 160));
  p.drawLine(QPointF(64, 192), QPointF(88, 204));
}

void Keyboard(QPainter& p) {
  Body(p, QRectF(12, 70, 232, 120), QColor(80, 80, 90), QColor(30, 30, 40), 14);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 230, 235));
  // Nine keys at a step of 24 end at x = 26 + 8 * 24 + 18 = 236, inside the body's right edge at
  // 244. The third row ends at y = 154, which leaves room for the space bar at 162.
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 9; ++col) p.drawRoundedRect(QRectF(26 + col * 24, 84 + row * 26, 18, 18), 3, 3);
  p.drawRoundedRect(QRectF(70, 162, 116, 16), 3, 3);
}
void Mouse(QPainter& p) {
  Body(p, QRectF(68, 36, 120, 190), QColor(240, 240, 240), QColor(150, 150, 160), 60);
  p.setPen(Line(QColor(110, 110, 120), 6));
  p.drawLine(QPointF(128, 40), QPointF(128, 110));
  p.drawLine(QPointF(70, 110), QPointF(186, 110));
  p.setPen(Line(QColor(90, 90, 100), 8));
  // The cable ends at y = 36, exactly where the body's top edge lies.
  p.drawLine(QPointF(128, 4), QPointF(128, 36));
}
void Video(QPainter& p) {
  Body(p, QRectF(20, 70, 160, 120), QColor(70, 70, 80), QColor(20, 20, 30), 18);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(50, 50, 60));
  p.drawPolygon(QPolygonF() << QPointF(180, 130) << QPointF(240, 90) << QPointF(240, 170));
  p.setBrush(QColor(90, 160, 230));
  p.drawEllipse(QPointF(100, 130), 34, 34);
}
void Audio(QPainter& p) {
  p.setPen(Line(QColor(50, 50, 60), 16));
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so 180 * 16
  // draws the upper half. Its ends lie at y = 118, and the ear pieces drawn afterwards start at
  // 120 and cover the joins.
  p.drawArc(QRectF(40, 30, 176, 176), 0, 180 * 16);
  Body(p, QRectF(22, 120, 56, 100), QColor(90, 90, 100), QColor(30, 30, 40), 18);
  Body(p, QRectF(178, 120, 56, 100), QColor(90, 90, 100), QColor(30, 30, 40), 18);
}
void Camera(QPainter& p) {
  Body(p, QRectF(16, 72, 224, 150), QColor(90, 90, 100), QColor(30, 30, 40), 20);
  p.setBrush(QColor(60, 60, 70));
  p.drawRect(QRectF(80, 48, 70, 30));
  p.setBrush(QColor(200, 210, 230));
  p.drawEllipse(QPointF(128, 148), 52, 52);
  p.setBrush(QColor(40, 60, 110));
  p.drawEllipse(QPointF(128, 148), 32, 32);
}
void Floppy(QPainter& p) {
  Body(p, QRectF(28, 28, 200, 200), QColor(70, 90, 140), QColor(30, 40, 80), 10);
  p.setBrush(QColor(200, 200, 210));
  p.drawRect(QRectF(74, 28, 108, 66));
  p.setBrush(QColor(245, 245, 245));
  p.drawRect(QRectF(60, 130, 136, 98));
}
void Storage(QPainter& p) {
  Body(p, QRectF(24, 64, 208, 128), QColor(200, 200, 205), QColor(110, 110, 120), 16);
  // Turns off the outline Body left behind; at 6 units wide it would swallow most of the 8-unit
  // bars.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 200, 90));
  p.drawEllipse(QPointF(200, 166), 10, 10);
  p.setBrush(QColor(90, 90, 100));
  p.drawRect(QRectF(44, 90, 120, 8));
  p.drawRect(QRectF(44, 110, 120, 8));
}
// Painted back to front: the paper feed, then the casing over its lower end, then the printed
// sheet over the casing's lower edge.
void Printer(QPainter& p) {
  Body(p, QRectF(66, 20, 124, 90), QColor(250, 250, 250), QColor(180, 180, 180), 4);
  Body(p, QRectF(16, 96, 224, 110), QColor(130, 130, 140), QColor(60, 60, 70), 16);
  p.setBrush(QColor(250, 250, 250));
  p.drawRect(QRectF(66, 176, 124, 60));
}
void SmartCard(QPainter& p) {
  Body(p, QRectF(16, 56, 224, 144), QColor(120, 190, 240), QColor(40, 110, 190), 18);
  p.setBrush(QColor(230, 190, 70));
  p.drawRoundedRect(QRectF(44, 100, 56, 44), 6, 6);
}
void Gamepad(QPainter& p) {
  Body(p, QRectF(16, 82, 224, 110), QColor(90, 90, 110), QColor(40, 40, 60), 50);
  p.setPen(Line(Qt::white, 14));
  p.drawLine(QPointF(54, 137), QPointF(94, 137));
  p.drawLine(QPointF(74, 117), QPointF(74, 157));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 80, 80));
  p.drawEllipse(QPointF(180, 124), 11, 11);
  p.setBrush(QColor(80, 200, 110));
  p.drawEllipse(QPointF(200, 150), 11, 11);
}
// The screen colour is the only difference between the icons 252 and 253, which main draws through
// two lambdas.
void Client(QPainter& p, QColor screen) {
  Body(p, QRectF(20, 28, 216, 150), QColor(80, 80, 90), QColor(30, 30, 40), 10);
  p.setBrush(screen);
  p.drawRect(QRectF(36, 44, 184, 118));
  p.setBrush(QColor(60, 60, 70));
  p.drawRect(QRectF(108, 178, 40, 34));
  p.drawRoundedRect(QRectF(66, 208, 124, 18), 6, 6);
}
void Product(QPainter& p) {
  Body(p, QRectF(12, 12, 232, 232), QColor(60, 150, 230), QColor(20, 70, 160), 48);
  // At scale 1.2 the symbol spans about y = 50 to 238, just inside the tile's lower edge at 244.
  Trident(p, QPointF(128, 140), 1.2, Qt::white);
}
// One drawing and the pixel sizes it is saved in; id and size together form the file name, so each
// pair has to be unique.
struct Art {
  int id;
  std::vector<int> sizes;
  Draw draw;
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // The exit code is 2 without a folder argument, 1 when the list cannot be opened or a PNG cannot
  // be saved, and 0 otherwise.
  if (argc < 2) return 2;
  const QString out = QString::fromLocal8Bit(argv[1]);
  // Saving an image does not create folders, so this has to come before the loop.
  QDir().mkpath(out + "/icons");
  const std::vector<int> dev = {48, 256};
  const std::vector<Art> arts = {
      {128, {16, 32, 48, 256}, Product},
      {199, dev, Device},
      {201, dev, Connected},
      {202, dev, Shared},
      {228, dev, Keyboard},
      {229, dev, Mouse},
      {230, dev, Audio},
      {231, dev, Video},
      {232, dev, Storage},
      {233, dev, Printer},
      {234, dev, Floppy},
      {235, dev, SmartCard},
      {236, dev, Camera},
      {237, dev, Gamepad},
      {244, dev, Prevented},
      {252, dev, [](QPainter& p) { Client(p, QColor(90, 200, 120)); }},
      {253, dev, [](QPainter& p) { Client(p, QColor(150, 160, 175)); }},
      {274, dev, Postponed},
  };
  QFile qrc(out + "/img_icons.qrc");
  if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  QTextStream q(&qrc);
  q << "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n  <qresource prefix=\"/kelvard\">\n";
  for (const Art& a : arts) {
    for (int size : a.sizes) {
      QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
      // A new QImage has undefined pixels; clearing them is what keeps the area around each
      // drawing, and most of each overlay, transparent.
      img.fill(Qt::transparent);
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      // Maps the 256-unit canvas onto the image. At size 48 the factor is 0.1875, so Body's 6-unit
      // outline becomes about 1.1 pixels wide.
      p.scale(size / 256.0, size / 256.0);
      a.draw(p);
      p.end();
      // The path is relative to the list's own folder, as the resource compiler expects, for
      // example icons/128_16.png. The same name is used for saving and for listing, so the two
      // cannot drift apart.
      const QString name = QString("icons/%1_%2.png").arg(a.id).arg(size);
      // For PNG a low quality number means stronger compression; the format is lossless, so the
      // pixels do not change.
      if (!img.save(out + "/" + name, "PNG", 9)) return 1;
      q << "    <file>" << name << "</file>\n";
    }
  }
  // The icons drawn as SVG by hand (tool bar, rows, pages, glyphs) are listed too.
  const QStringList vectors = QDir(out + "/icons").entryList({"*.svg"}, QDir::Files, QDir::Name);
  // The entries come sorted by name, so repeated runs over the same folder write the same list.
  for (const QString& v : vectors) q << "    <file>icons/" << v << "</file>\n";
  q << "  </qresource>\n</RCC>\n";
  return 0;
}
