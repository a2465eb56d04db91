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
  static const bool once = [] {
    Q_INIT_RESOURCE(img_icons);
    return true;
  }();
  (void)once;
}

namespace {

std::atomic<double> g_scaleOverride{0.0};
std::atomic<bool> g_scalingEnabled{true};

constexpr int kArtworkSizes[] = {16, 32, 48, 256};

QString ArtworkPath(int iconId, int size) {
  return QStringLiteral(":/kelvard/icons/%1_%2.png").arg(iconId).arg(size);
}

QString VectorPath(int iconId) { return QStringLiteral(":/kelvard/icons/%1.svg").arg(iconId); }

// A drawing rendered at exactly the wanted size, so small icons stay sharp at every scale.
QImage RenderVector(int iconId, int width, int height) {
  QSvgRenderer renderer(VectorPath(iconId));
  if (!renderer.isValid()) return {};
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  renderer.render(&p, QRectF(0, 0, width, height));
  p.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

double GetGlobalImageScale() {
  if (!g_scalingEnabled.load()) return 1.0;
  const double forced = g_scaleOverride.load();
  if (forced > 0) return forced;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      const double dpi = screen->logicalDotsPerInchX();
      if (dpi > 0) return dpi / 96.0;
    }
  }
  return 1.0;
}

void SetGlobalImageScale(double scale) { g_scaleOverride.store(scale > 0 ? scale : 0.0); }
void SetImageScalingEnabled(bool enabled) { g_scalingEnabled.store(enabled); }

int ScaleLength(int length, double scale) {
  return static_cast<int>(std::floor(static_cast<double>(length) * scale + 0.5));
}

std::vector<int> IconArtworkSizes(int iconId) {
  EnsureIconResources();
  std::vector<int> sizes;
  for (int size : kArtworkSizes) {
    if (QFile::exists(ArtworkPath(iconId, size))) sizes.push_back(size);
  }
  return sizes;
}

bool HasVectorArtwork(int iconId) {
  EnsureIconResources();
  return QFile::exists(VectorPath(iconId));
}

bool HasIconArtwork(int iconId) { return HasVectorArtwork(iconId) || !IconArtworkSizes(iconId).empty(); }

QIcon ScaledIcon(int iconId, int size) {
  const QImage base = LoadIconScaled(size, size, iconId, false);
  if (base.isNull()) return {};
  QIcon icon(QPixmap::fromImage(base));
  // Sharp copies for screens that draw more than one device pixel per logical one.
  if (HasVectorArtwork(iconId)) {
    for (double ratio : {1.5, 2.0}) {
      const int px = static_cast<int>(std::lround(size * ratio));
      QPixmap more = QPixmap::fromImage(RenderVector(iconId, px, px));
      more.setDevicePixelRatio(ratio);
      icon.addPixmap(more);
    }
  }
  return icon;
}

QImage LoadIconScaled(int width, int height, int iconId, bool scaled) {
  if (scaled) {
    const double s = GetGlobalImageScale();
    width = ScaleLength(width, s);
    height = ScaleLength(height, s);
  }
  if (width <= 0 || height <= 0) return {};
  if (HasVectorArtwork(iconId)) return RenderVector(iconId, width, height);
  const std::vector<int> sizes = IconArtworkSizes(iconId);
  if (sizes.empty()) return {};
  int pick = sizes.back();
  for (int size : sizes) {
    if (size >= width && size >= height) {
      pick = size;
      break;
    }
  }
  QImage art(ArtworkPath(iconId, pick));
  if (art.isNull()) return {};
  art = art.convertToFormat(QImage::Format_ARGB32);
  if (art.width() == width && art.height() == height) return art;
  return art.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}
