// CElidedLabel: a one-line label that shows as much of its text as its width holds and ends a
// cut text with "…" instead of clipping it mid-letter; the whole text is its tool tip then.
// Text() is the whole text; the shown one follows every resize.
#pragma once

#include <QLabel>
#include <QString>

class CElidedLabel : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  void SetFullText(const QString& text);
  const QString& FullText() const { return m_strFull; }
  void ClearText();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Elide();

  QString m_strFull;
};
