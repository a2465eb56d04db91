/*
 * Draws the compiled-in SVG icons at the size asked for and works out the scale that lengths
 * follow. A loader applies the scale if told to, checks size and artwork, and passes the path to
 * RenderVector; the QIcon loaders repeat the drawing for each pixel ratio. The resources must be
 * registered before the first lookup, which HasIconArtwork and NamedIcon see to. The only
 * changeable state is two atomics for the scale, so it can be read from several threads.
 */
#include "gui/windows/img_scaled_icons.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <atomic>
#include <cmath>

// The artwork lives in the guiwindows static library; nothing else references its resource
// object, so it is registered explicitly before the first use.
static void EnsureIconResources() {
  // The static makes this run once, even with several threads. Q_INIT_RESOURCE does not work
  // inside a namespace, so the function stays outside the unnamed one below.
  static const bool once = [] {
    Q_INIT_RESOURCE(img_icons);
    return true;
  }();
  (void)once;
}

namespace {

// 0 means that no scale is forced.
std::atomic<double> g_scaleOverride{0.0};
std::atomic<bool> g_scalingEnabled{true};

QString VectorPath(int iconId) { return QStringLiteral(":/kelvard/icons/%1.svg").arg(iconId); }

// A drawing rendered at exactly the wanted size, so small icons stay sharp at every scale.
QImage RenderVector(const QString& path, int width, int height) {
  QSvgRenderer renderer(path);
  if (!renderer.isValid()) return {};
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so it must be cleared before drawing.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  renderer.render(&p, QRectF(0, 0, width, height));
  p.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

// Scaling switched off wins over a forced scale, and that wins over the screen. A screen at 144
// DPI gives 1.5.
double GetGlobalImageScale() {
  if (!g_scalingEnabled.load()) return 1.0;
  const double forced = g_scaleOverride.load();
  if (forced > 0) return forced;
  // Without a GUI application there is no screen to ask, and the scale is 1.0.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const double dpi = screen->logicalDotsPerInchX();
      if (dpi > 0) return dpi / 96.0;
    }
  }
  return 1.0;
}

// A negative value also clears the override.
void SetGlobalImageScale(double scale) { g_scaleOverride.store(scale > 0 ? scale : 0.0); }
void SetImageScalingEnabled(bool enabled) { g_scalingEnabled.store(enabled); }

// For example 15 at 1.5 is 22.5 and gives 23.
int ScaleLength(int length, double scale) {
  return static_cast<int>(std::floor(static_cast<double>(length) * scale + 0.5));
}

bool HasIconArtwork(int iconId) {
  EnsureIconResources();
  return QFile::exists(VectorPath(iconId));
}

QIcon ScaledIcon(int iconId, int size) { return LoadIconScaledMulti(size, size, iconId, false); }

QImage LoadIconScaled(int width, int height, int iconId, bool scaled) {
  if (scaled) {
    const double s = GetGlobalImageScale();
    width = ScaleLength(width, s);
    height = ScaleLength(height, s);
  }
  // Checked after scaling, because a small length can round to 0.
  if (width <= 0 || height <= 0 || !HasIconArtwork(iconId)) return {};
  return RenderVector(VectorPath(iconId), width, height);
}

QIcon LoadIconScaledMulti(int width, int height, int iconId, bool scaled) {
  if (scaled) {
    const double s = GetGlobalImageScale();
    width = ScaleLength(width, s);
    height = ScaleLength(height, s);
  }
  if (width <= 0 || height <= 0 || !HasIconArtwork(iconId)) return {};
  QIcon icon;
  // A 16 pixel icon is drawn at 16, 24 and 32 pixels.
  for (double ratio : kIconPixelRatios) {
    QPixmap pm = QPixmap::fromImage(RenderVector(VectorPath(iconId),
                                                 static_cast<int>(std::lround(width * ratio)),
                                                 static_cast<int>(std::lround(height * ratio))));
    // One failed drawing gives up the whole icon, so none is returned with a ratio missing.
    if (pm.isNull()) return {};
    // Tells Qt that the 24 pixel copy still measures 16 logical pixels. It has to be set before
    // addPixmap, which stores its own copy.
    pm.setDevicePixelRatio(ratio);
    icon.addPixmap(pm);
  }
  return icon;
}

QIcon NamedIcon(const QString& name, int size) {
  // Needed here because this path does not go through HasIconArtwork.
  EnsureIconResources();
  const QString path = QStringLiteral(":/kelvard/icons/%1.svg").arg(name);
  if (size <= 0 || !QFile::exists(path)) return {};
  QIcon icon;
  for (double ratio : kIconPixelRatios) {
    const int px = static_cast<int>(std::lround(size * ratio));
    QPixmap pm = QPixmap::fromImage(RenderVector(path, px, px));
    if (pm.isNull()) return {};
    pm.setDevicePixelRatio(ratio);
    icon.addPixmap(pm);
  }
  return icon;
}
