// CMFCToolBarExt: the main window's tool bar. On the left the actions for the selected row
// (Share with its drop-down, Stop Sharing, Share Port, Stop Port Sharing, Device Properties,
// Port Properties, Remove Client); a button shows only while its command is enabled, so the
// bar always shows exactly what applies to the row. On the right edge two image-only buttons
// that always apply: Preferences and Help.
#pragma once

#include <QToolBar>
#include <functional>
#include <map>

class QAction;
class QToolButton;

class CMFCToolBarExt : public QToolBar {
  Q_OBJECT

 public:
  explicit CMFCToolBarExt(QWidget* parent = nullptr);

  // Builds the buttons; every button sends its command number to sink.
  bool CreateToolBar(std::function<void(int)> sink);
  // Enables or disables a command of the bar: an action button is shown only while enabled.
  void SetCommandEnabled(int id, bool enabled);
  // The dynamic commands in bar order.
  static const std::vector<int>& DynamicCommands();
  bool IsButtonVisible(int id) const;
  QString ButtonText(int id) const;

 private:
  std::function<void(int)> m_sink;
  std::map<int, QAction*> m_buttons;  // the bar's action for each dynamic command
  QToolButton* m_pShareButton = nullptr;
};
