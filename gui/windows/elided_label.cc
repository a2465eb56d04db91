#include "gui/windows/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QResizeEvent>

void CElidedLabel::SetFullText(const QString& text) {
  m_strFull = text;
  Elide();
}

void CElidedLabel::ClearText() {
  m_strFull.clear();
  clear();
  setToolTip(QString());
}

void CElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void CElidedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) Elide();
}

void CElidedLabel::Elide() {
  // The room for text is the label's width less its frame and margins.
  const int room = contentsRect().width() - 2 * margin();
  const QString shown = fontMetrics().elidedText(m_strFull, Qt::ElideRight, room > 0 ? room : 0);
  // A label not laid out yet (width 0) would show nothing: it shows the whole text until its
  // first resize gives it a width.
  const bool cut = room > 0 && shown != m_strFull;
  setText(room > 0 ? shown : m_strFull);
  setToolTip(cut ? m_strFull : QString());
}
