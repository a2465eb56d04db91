/*
 * Turns a label into a link by tracking hover and press state in the mouse handlers. A left press
 * followed by a left release inside the label leads to OnClicked, which prefers the URL over the
 * target callback.
 */
#include "gui/windows/nb_url_link.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPalette>

#include "gui/app/upd_launch.h"

CStaticUrlLink::CStaticUrlLink(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Without tracking, Qt sends move events only while a button is held, and the hover underline
  // would not appear.
  setMouseTracking(true);
  m_normalFont = font();
  m_underlineFont = m_normalFont;
  m_underlineFont.setUnderline(true);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, LinkColour());
  p.setColor(QPalette::Window, QApplication::palette().color(QPalette::Button));
  setPalette(p);
  setAutoFillBackground(true);
}

bool CStaticUrlLink::SetURL(const std::u16string& url) {
  if (url.empty()) return false;
  m_strURL = url;
  m_target = nullptr;
  return true;
}

void CStaticUrlLink::SetLinkCursor(const QCursor& cursor) { setCursor(cursor); }

void CStaticUrlLink::mouseMoveEvent(QMouseEvent* event) {
  if (!m_bHover) {
    m_bHover = true;
    setFont(m_underlineFont);
  }
  QLabel::mouseMoveEvent(event);
}

void CStaticUrlLink::leaveEvent(QEvent* event) {
  if (m_bHover) {
    m_bHover = false;
    setFont(m_normalFont);
  }
  QLabel::leaveEvent(event);
}

void CStaticUrlLink::mousePressEvent(QMouseEvent* event) {
  m_bPressed = event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(event);
}

void CStaticUrlLink::mouseReleaseEvent(QMouseEvent* event) {
  // Dragging off the label before releasing cancels the click, since both the press and the
  // release position count.
  const bool click = m_bPressed && event->button() == Qt::LeftButton && rect().contains(event->pos());
  m_bPressed = false;
  QLabel::mouseReleaseEvent(event);
  if (click) OnClicked();
}

void CStaticUrlLink::OnClicked() {
  if (!m_strURL.empty()) {
    OpenUrl(m_strURL);
  } else if (m_target) {
    m_target();
  }
}
