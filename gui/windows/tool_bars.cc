/*
 * Builds the main tool bar and turns its clicks into command numbers for one callback.
 * CreateToolBar stores the callback and adds the buttons from left to right: Share with its menu,
 * the other action buttons, a stretching spacer, then Preferences and Help. The action buttons are
 * kept in a map by command number and start hidden; SetCommandEnabled later shows or hides them
 * through that map, so it has no effect before CreateToolBar has run. Share needs special care
 * throughout, because its text and click belong to a different action from the one that controls
 * its visibility.
 */
#include "gui/windows/tool_bars.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSizePolicy>
#include <QStyle>
#include <QToolButton>

#include "gui/windows/device_list_view.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_scaled_icons.h"

namespace {

struct ButtonDef {
  int id;
  uint32_t textId;  // string-table text of the button
  int icon;         // icon number, 0 none
};

// Icon numbers of the bar: Share, Stop, Share Port, Preferences, Help.
constexpr int kIconShare = 197;
// Shared by three buttons: stop sharing, stop port sharing and remove client.
constexpr int kIconStop = 211;
constexpr int kIconSharePort = 198;
constexpr int kIconPreferences = 196;
constexpr int kIconHelp = 166;

// The bar's icons are 16 pixels at 100 %, scaled with the display.
int IconSide() { return ScaleLength(16, GetGlobalImageScale()); }
QIcon BarIcon(int id) { return ScaledIcon(id, IconSide()); }

// Tool tips: the string table's entries for the command numbers (none for 32780, 32827 and
// 32829); an entry "tip\nlabel" shows its first part.
QString ToolTip(int id) {
  // The command number doubles as the string-table number, so a new command gets its tip by adding
  // an entry under its own number.
  const QString t = GuiText(static_cast<uint32_t>(id));
  // "Stop\nStop sharing" would give "Stop"; text without a line break comes back whole, and an
  // empty entry stays empty.
  return t.section(QLatin1Char('\n'), 0, 0);
}

}  // namespace

CMFCToolBarExt::CMFCToolBarExt(QWidget* parent) : QToolBar(parent) {
  setObjectName("mainToolBar");
  setMovable(false);
  setFloatable(false);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setIconSize(QSize(IconSide(), IconSide()));
}

// These are the same seven commands that CreateToolBar puts in m_buttons. Keep the two in step,
// since SetCommandEnabled silently ignores a number that is not in the map.
const std::vector<int>& CMFCToolBarExt::DynamicCommands() {
  static const std::vector<int> ids = {ID_SHARE,          ID_STOP_SHARING,      ID_SHARE_PORT,
                                       ID_STOP_PORT_SHARING, ID_DEVICE_PROPERTIES,
                                       ID_PORT_PROPERTIES, ID_REMOVE_CLIENT};
  return ids;
}

bool CMFCToolBarExt::CreateToolBar(std::function<void(int)> sink) {
  m_sink = std::move(sink);
  // Makes one handler per command, with the number captured by value. The sink is looked up at
  // click time, and an empty one makes the click do nothing.
  auto send = [this](int id) {
    return [this, id] {
      if (m_sink) m_sink(id);
    };
  };

  // Share: a split button; its main part sends 32778, its arrow opens menu 242.
  auto* shareMenu = new QMenu(QStringLiteral("Share Device"), this);
  QAction* shareDevice = shareMenu->addAction(BarIcon(kIconShare),
                                              QStringLiteral("&Share Device"));
  connect(shareDevice, &QAction::triggered, this, send(ID_SHARE_DEVICE_MENU));
  QAction* advanced = shareMenu->addAction(QStringLiteral("&Advanced Device Sharing..."));
  connect(advanced, &QAction::triggered, this, send(ID_ADVANCED_SHARING));
  auto* shareAction = new QAction(BarIcon(kIconShare), shareMenu->title(), this);
  shareAction->setToolTip(ToolTip(ID_SHARE));
  connect(shareAction, &QAction::triggered, this, send(ID_SHARE));
  // The button is made by hand because it needs a menu and a split arrow. Its default action
  // supplies the text, icon and click.
  m_pShareButton = new QToolButton(this);
  m_pShareButton->setDefaultAction(shareAction);
  m_pShareButton->setMenu(shareMenu);
  m_pShareButton->setPopupMode(QToolButton::MenuButtonPopup);
  m_pShareButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_pShareButton->setObjectName("button32778");
  // addWidget returns a separate action that shows or hides the whole widget. That one goes in the
  // map; hiding shareAction would not remove the button from the bar.
  m_buttons[ID_SHARE] = addWidget(m_pShareButton);

  const ButtonDef defs[] = {
      {ID_STOP_SHARING, 61315, kIconStop},
      {ID_SHARE_PORT, 61314, kIconSharePort},
      {ID_STOP_PORT_SHARING, 61316, kIconStop},
      {ID_DEVICE_PROPERTIES, 61317, 0},
      {ID_PORT_PROPERTIES, 61318, 0},
      {ID_REMOVE_CLIENT, 61319, kIconStop},
  };
  for (const ButtonDef& d : defs) {
    auto* a = new QAction(GuiText(d.textId), this);
    if (d.icon != 0) a->setIcon(BarIcon(d.icon));
    // Commands without a tip entry fall back to the button's own text.
    a->setToolTip(ToolTip(d.id).isEmpty() ? a->text() : ToolTip(d.id));
    connect(a, &QAction::triggered, this, send(d.id));
    addAction(a);
    if (QWidget* w = widgetForAction(a)) w->setObjectName(QStringLiteral("button%1").arg(d.id));
    m_buttons[d.id] = a;
  }
  // Until the first update every action button is hidden and disabled.
  for (auto& [id, a] : m_buttons) {
    a->setVisible(false);
    a->setEnabled(false);
  }

  // The static part sits at the right edge; the action part takes the rest.
  auto* spacer = new QWidget(this);
  // The expanding width pushes whatever is added after it to the right edge, so the order of these
  // calls matters.
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  addWidget(spacer);
  // Preferences and Help stay out of m_buttons, so they remain visible and SetCommandEnabled
  // cannot touch them.
  auto* prefs = new QAction(BarIcon(kIconPreferences), QString(), this);
  prefs->setToolTip(ToolTip(ID_PREFERENCES));
  connect(prefs, &QAction::triggered, this, send(ID_PREFERENCES));
  addAction(prefs);
  auto* help = new QAction(BarIcon(kIconHelp), QString(), this);
  help->setToolTip(ToolTip(ID_HELP_CONTENTS));
  connect(help, &QAction::triggered, this, send(ID_HELP_CONTENTS));
  addAction(help);
  if (QWidget* w = widgetForAction(prefs)) {
    w->setObjectName("button32781");
    // Overrides the bar's text-beside-icon style, as this action has no text to show.
    static_cast<QToolButton*>(w)->setToolButtonStyle(Qt::ToolButtonIconOnly);
  }
  if (QWidget* w = widgetForAction(help)) {
    w->setObjectName("button32784");
    static_cast<QToolButton*>(w)->setToolButtonStyle(Qt::ToolButtonIconOnly);
  }
  return true;
}

void CMFCToolBarExt::SetCommandEnabled(int id, bool enabled) {
  auto it = m_buttons.find(id);
  if (it == m_buttons.end()) return;
  QAction* a = it->second;
  // Both states must match before returning: a button that is enabled but hidden still has to be
  // shown. Skipping the rest avoids a new layout on repeated updates.
  if (a->isEnabled() == enabled && a->isVisible() == enabled) return;  // layout unchanged
  a->setEnabled(enabled);
  a->setVisible(enabled);
  // The map holds only the wrapper action for Share, so the action that receives the click has to
  // be switched as well.
  if (id == ID_SHARE && m_pShareButton) m_pShareButton->defaultAction()->setEnabled(enabled);
}

// Tells whether the action is marked visible, not whether the bar itself is on screen. Unknown
// numbers give false.
bool CMFCToolBarExt::IsButtonVisible(int id) const {
  auto it = m_buttons.find(id);
  return it != m_buttons.end() && it->second->isVisible();
}

QString CMFCToolBarExt::ButtonText(int id) const {
  // Share's map entry is the wrapper action, which was given no text, so the label comes from the
  // default action.
  if (id == ID_SHARE && m_pShareButton) return m_pShareButton->defaultAction()->text();
  auto it = m_buttons.find(id);
  return it == m_buttons.end() ? QString() : it->second->text();
}
