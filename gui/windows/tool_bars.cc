#include "gui/windows/tool_bars.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSizePolicy>
#include <QStyle>
#include <QToolButton>

#include "gui/windows/device_list_view.h"
#include "gui/windows/gui_strings.h"

namespace {

struct ButtonDef {
  int id;
  uint32_t textId;  // string-table text of the button
  QStyle::StandardPixmap icon;
  bool hasIcon;
};

// Tool tips: the string table's entries for the command numbers (none for 32780, 32827 and
// 32829); an entry "tip\nlabel" shows its first part.
QString ToolTip(int id) {
  const QString t = GuiText(static_cast<uint32_t>(id));
  return t.section(QLatin1Char('\n'), 0, 0);
}

}  // namespace

CMFCToolBarExt::CMFCToolBarExt(QWidget* parent) : QToolBar(parent) {
  setObjectName("mainToolBar");
  setMovable(false);
  setFloatable(false);
  setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setIconSize(QSize(16, 16));
}

const std::vector<int>& CMFCToolBarExt::DynamicCommands() {
  static const std::vector<int> ids = {ID_SHARE,          ID_STOP_SHARING,      ID_SHARE_PORT,
                                       ID_STOP_PORT_SHARING, ID_DEVICE_PROPERTIES,
                                       ID_PORT_PROPERTIES, ID_REMOVE_CLIENT};
  return ids;
}

bool CMFCToolBarExt::CreateToolBar(std::function<void(int)> sink) {
  m_sink = std::move(sink);
  QStyle* style = QApplication::style();
  auto send = [this](int id) {
    return [this, id] {
      if (m_sink) m_sink(id);
    };
  };

  // Share: a split button; its main part sends 32778, its arrow opens menu 242.
  auto* shareMenu = new QMenu(QStringLiteral("Share Device"), this);
  QAction* shareDevice = shareMenu->addAction(style->standardIcon(QStyle::SP_ArrowUp),
                                              QStringLiteral("&Share Device"));
  connect(shareDevice, &QAction::triggered, this, send(ID_SHARE_DEVICE_MENU));
  QAction* advanced = shareMenu->addAction(QStringLiteral("&Advanced Device Sharing..."));
  connect(advanced, &QAction::triggered, this, send(ID_ADVANCED_SHARING));
  auto* shareAction = new QAction(style->standardIcon(QStyle::SP_ArrowUp), shareMenu->title(), this);
  shareAction->setToolTip(ToolTip(ID_SHARE));
  connect(shareAction, &QAction::triggered, this, send(ID_SHARE));
  m_pShareButton = new QToolButton(this);
  m_pShareButton->setDefaultAction(shareAction);
  m_pShareButton->setMenu(shareMenu);
  m_pShareButton->setPopupMode(QToolButton::MenuButtonPopup);
  m_pShareButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_pShareButton->setObjectName("button32778");
  m_buttons[ID_SHARE] = addWidget(m_pShareButton);

  const ButtonDef defs[] = {
      {ID_STOP_SHARING, 61315, QStyle::SP_DialogCancelButton, true},
      {ID_SHARE_PORT, 61314, QStyle::SP_DriveHDIcon, true},
      {ID_STOP_PORT_SHARING, 61316, QStyle::SP_DialogCancelButton, true},
      {ID_DEVICE_PROPERTIES, 61317, QStyle::SP_CustomBase, false},
      {ID_PORT_PROPERTIES, 61318, QStyle::SP_CustomBase, false},
      {ID_REMOVE_CLIENT, 61319, QStyle::SP_DialogCancelButton, true},
  };
  for (const ButtonDef& d : defs) {
    auto* a = new QAction(GuiText(d.textId), this);
    if (d.hasIcon) a->setIcon(style->standardIcon(d.icon));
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
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  addWidget(spacer);
  auto* prefs = new QAction(style->standardIcon(QStyle::SP_FileDialogDetailedView), QString(), this);
  prefs->setToolTip(ToolTip(ID_PREFERENCES));
  connect(prefs, &QAction::triggered, this, send(ID_PREFERENCES));
  addAction(prefs);
  auto* help = new QAction(style->standardIcon(QStyle::SP_MessageBoxQuestion), QString(), this);
  help->setToolTip(ToolTip(ID_HELP_CONTENTS));
  connect(help, &QAction::triggered, this, send(ID_HELP_CONTENTS));
  addAction(help);
  if (QWidget* w = widgetForAction(prefs)) {
    w->setObjectName("button32781");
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
  if (a->isEnabled() == enabled && a->isVisible() == enabled) return;  // layout unchanged
  a->setEnabled(enabled);
  a->setVisible(enabled);
  if (id == ID_SHARE && m_pShareButton) m_pShareButton->defaultAction()->setEnabled(enabled);
}

bool CMFCToolBarExt::IsButtonVisible(int id) const {
  auto it = m_buttons.find(id);
  return it != m_buttons.end() && it->second->isVisible();
}

QString CMFCToolBarExt::ButtonText(int id) const {
  if (id == ID_SHARE && m_pShareButton) return m_pShareButton->defaultAction()->text();
  auto it = m_buttons.find(id);
  return it == m_buttons.end() ? QString() : it->second->text();
}
