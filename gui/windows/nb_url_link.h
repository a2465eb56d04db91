// A static text that behaves as a hyperlink: blue text, the owner's cursor, underlined while
// the mouse is over it, and a click that opens its URL in the browser (or, without a URL,
// calls the owner's target).
#pragma once

#include <QCursor>
#include <QLabel>

#include <functional>
#include <optional>
#include <string>

class CStaticUrlLink : public QLabel {
  Q_OBJECT

 public:
  explicit CStaticUrlLink(const QString& text = QString(), QWidget* parent = nullptr);

  // An empty text is refused (false, nothing changes); otherwise the URL is taken and the
  // target is cleared.
  bool SetURL(const std::u16string& url);
  const std::u16string& URL() const { return m_strURL; }
  // Called on a click while the link has no URL (the message to the target window).
  void SetTarget(std::function<void()> target) { m_target = std::move(target); }
  void SetLinkCursor(const QCursor& cursor);
  bool IsHovering() const { return m_bHover; }

  static QColor LinkColour() { return QColor(0, 0, 238); }

 protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void OnClicked();

  std::u16string m_strURL;
  std::function<void()> m_target;
  bool m_bHover = false;
  bool m_bPressed = false;
  QFont m_normalFont;
  QFont m_underlineFont;
};
