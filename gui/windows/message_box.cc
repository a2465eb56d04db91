/*
 * Shows modal message boxes, or hands the request to an installed hook that answers in place of
 * the user. GuiMessageBox asks the hook first and builds a QMessageBox only when there is none,
 * giving it the console's own icon before it runs.
 */
#include "gui/windows/message_box.h"

#include <QStyle>

#include "gui/windows/img_scaled_icons.h"

namespace {
GuiMessageBoxHook& Hook() {
  // A function-local static is built on first use, so a hook can be installed at any point of
  // start-up.
  static GuiMessageBoxHook hook;
  return hook;
}
}  // namespace

QMessageBox::StandardButton GuiMessageBox(const GuiMessageBoxRequest& request) {
  if (Hook()) return Hook()(request);
  QMessageBox box(request.icon, request.caption, request.text, request.buttons, request.owner);
  SetOwnMessageIcon(box, request.icon);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetGuiMessageBoxHook(GuiMessageBoxHook hook) { Hook() = std::move(hook); }

void SetOwnMessageIcon(QMessageBox& box, QMessageBox::Icon icon) {
  const char* name = icon == QMessageBox::Information ? "msg_information"
                     : icon == QMessageBox::Question  ? "msg_question"
                     : icon == QMessageBox::Warning   ? "msg_warning"
                     : icon == QMessageBox::Critical  ? "msg_critical"
                                                      : nullptr;
  if (!name) return;
  const int size = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
  const QIcon drawn = NamedIcon(QString::fromLatin1(name), size);
  // Without a drawing the box keeps the icon that its constructor set.
  if (drawn.isNull()) return;
  box.setIconPixmap(drawn.pixmap(QSize(size, size), box.devicePixelRatio()));
}
