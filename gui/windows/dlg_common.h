// Small pieces the console's dialogs share: text conversion and the one place through which
// they show message boxes (tests replace it, so a refused OK never blocks a headless run).
#pragma once

#include <functional>
#include <string>

#include <QMessageBox>
#include <QString>

class QWidget;

namespace dlg {

inline QString Q(const std::u16string& s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::u16string U(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()),
                        static_cast<size_t>(s.size()));
}

using MessageSink = std::function<void(QWidget* owner, const QString& caption, const QString& text,
                                       QMessageBox::Icon icon)>;
// Shows a modal message box, or hands it to the sink a test installed.
void ShowMessage(QWidget* owner, const QString& caption, const QString& text,
                 QMessageBox::Icon icon);
void SetMessageSink(MessageSink sink);

}  // namespace dlg
