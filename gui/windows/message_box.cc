#include "gui/windows/message_box.h"

namespace {
GuiMessageBoxHook& Hook() {
  static GuiMessageBoxHook hook;
  return hook;
}
}  // namespace

QMessageBox::StandardButton GuiMessageBox(const GuiMessageBoxRequest& request) {
  if (Hook()) return Hook()(request);
  QMessageBox box(request.icon, request.caption, request.text, request.buttons, request.owner);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

void SetGuiMessageBoxHook(GuiMessageBoxHook hook) { Hook() = std::move(hook); }
