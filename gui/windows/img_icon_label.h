// CIconLabel: a label that shows one icon sharp on every device. The copy for one device
// pixel per pixel is its pixmap (so size hints and pixmap() behave as a plain label's);
// painting picks the icon's copy for the pixel ratio of the device painted on, a screen
// with more pixels per pixel or a grab made for one.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QStyle>

class CIconLabel : public QLabel {
 public:
  using QLabel::QLabel;

  // size: the icon's logical size.
  void SetIcon(const QIcon& icon, const QSize& size) {
    m_icon = icon;
    m_size = size;
    setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(size, 1.0));
  }
  void ClearIcon() {
    m_icon = QIcon();
    clear();
  }
  const QIcon& Icon() const { return m_icon; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    if (m_icon.isNull()) {
      QLabel::paintEvent(e);
      return;
    }
    QPainter p(this);
    const QRect r = QStyle::alignedRect(layoutDirection(), alignment(), m_size, contentsRect());
    p.drawPixmap(r, m_icon.pixmap(m_size, p.device()->devicePixelRatio()));
  }

 private:
  QIcon m_icon;
  QSize m_size;
};
