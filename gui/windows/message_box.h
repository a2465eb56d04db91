// The console's message boxes in one place, so that tests can answer them: every box the
// windows show goes through GuiMessageBox, and a test installs a hook that records the box
// and returns the button the "user" pressed.
#pragma once

#include <functional>

#include <QMessageBox>
#include <QString>

class QWidget;

struct GuiMessageBoxRequest {
  QWidget* owner = nullptr;  // null: no owner window
  QString text;
  QString caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

using GuiMessageBoxHook = std::function<QMessageBox::StandardButton(const GuiMessageBoxRequest&)>;

// Shows the box modally (or asks the hook) and returns the button pressed.
QMessageBox::StandardButton GuiMessageBox(const GuiMessageBoxRequest& request);
// Installs a hook (an empty one removes it). User-interface thread only.
void SetGuiMessageBoxHook(GuiMessageBoxHook hook);
// Gives a box the console's own drawing of its icon (none from the style or the desktop's
// theme); a box without an icon is left alone.
void SetOwnMessageIcon(QMessageBox& box, QMessageBox::Icon icon);
