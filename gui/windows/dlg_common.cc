/*
 * Shows a modal message box with an OK button, or passes the same arguments to an installed sink.
 * Setting an empty sink brings the real boxes back.
 */
#include "gui/windows/dlg_common.h"

#include <QWidget>

#include "gui/windows/message_box.h"

namespace dlg {
namespace {
MessageSink& Sink() {
  static MessageSink sink;
  return sink;
}
}  // namespace

void ShowMessage(QWidget* owner, const QString& caption, const QString& text,
                 QMessageBox::Icon icon) {
  if (Sink()) {
    Sink()(owner, caption, text, icon);
    return;
  }
  QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
  SetOwnMessageIcon(box, icon);
  box.exec();
}

void SetMessageSink(MessageSink sink) { Sink() = std::move(sink); }

}  // namespace dlg
