/*
 * Fills a dock pane with the icon, title and text lines of the row selected in the device list.
 * CreatePane must run first: it stores the view and the model and builds the labels, and until
 * then the update, show and clear methods do nothing. UpdateDetails then asks the view for the
 * selected row and the model for its texts, and passes them to one of the two Show methods or
 * calls Clear. Those three keep m_bShown, which Title and Lines consult before they read the
 * labels.
 */
#include "gui/windows/status_pane.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include "gui/app/shell_data_model.h"
#include "gui/windows/device_list_view.h"
#include "gui/windows/elided_label.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_device_images.h"
#include "gui/windows/img_icon_label.h"
#include "gui/windows/img_scaled_icons.h"

namespace {
int IconSize() { return GetBigImages().ImageSize(); }
}  // namespace

CStatusBarExt::CStatusBarExt(QWidget* parent) : QDockWidget(parent) {
  setObjectName("detailsPane");
  setFocusPolicy(Qt::NoFocus);
}

bool CStatusBarExt::CreatePane(CListViewDevices* view, CShellDataModel* model) {
  m_pView = view;
  m_pModel = model;
  m_strSerial = GuiText(3);
  m_strPort = GuiText(4);
  m_strStatus = GuiText(5);
  // No caption, no gripper; it can be neither floated nor closed.
  setTitleBarWidget(new QWidget(this));
  setFeatures(QDockWidget::NoDockWidgetFeatures);
  setAllowedAreas(Qt::BottomDockWidgetArea);
  // The cast drops the fraction: a scale of 1.5 gives 105 pixels, 1.25 gives 87 (from 87.5).
  setMinimumHeight(static_cast<int>(70 * GetGlobalImageScale()));

  m_pDetails = new QWidget(this);
  m_pDetails->setObjectName("details");
  auto* row = new QHBoxLayout(m_pDetails);
  row->setContentsMargins(10, 4, 10, 4);
  m_pIcon = new CIconLabel(m_pDetails);
  const int icon = GetBigImages().ImageSize();
  // The fixed size keeps the icon's room when it is cleared, so the text column does not shift
  // sideways.
  m_pIcon->setFixedSize(icon, icon);
  m_pIcon->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  row->addWidget(m_pIcon, 0, Qt::AlignTop);
  auto* col = new QVBoxLayout();
  col->setSpacing(1);
  m_pTitle = new CElidedLabel(m_pDetails);
  m_pTitle->setObjectName("detailsTitle");
  QFont f = m_pTitle->font();
  f.setBold(true);
  m_pTitle->setFont(f);
  col->addWidget(m_pTitle);
  // Every line keeps its place, shown or empty, and long texts end in "…" at the pane's edge
  // instead of wrapping: the pane has one height whatever row is selected.
  m_pTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  // The loop variable is a reference to the pointer, so each new label lands in m_pLines itself.
  for (CElidedLabel*& l : m_pLines) {
    l = new CElidedLabel(m_pDetails);
    // Ignored makes the layout disregard the width the text asks for, so a long line cannot force
    // the pane wider.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    col->addWidget(l);
  }
  // Spare height goes below the last line, which keeps the lines together at the top.
  col->addStretch(1);
  row->addLayout(col, 1);
  // The details take no mouse or keyboard input.
  m_pDetails->setFocusPolicy(Qt::NoFocus);
  m_pDetails->setAttribute(Qt::WA_TransparentForMouseEvents);
  setWidget(m_pDetails);
  // Has to come after all labels exist, because Clear uses each of them once m_pDetails is set.
  Clear();
  return true;
}

void CStatusBarExt::focusInEvent(QFocusEvent* event) {
  QDockWidget::focusInEvent(event);
  // Focus can still be given to the pane from code despite NoFocus; it is handed on to the list,
  // if there is one.
  if (m_pView && m_pView->List()) m_pView->List()->setFocus();
}

bool CStatusBarExt::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip && m_pDetails) {
    auto* help = static_cast<QHelpEvent*>(event);
    // The labels are children of m_pDetails and their geometry is in its coordinates, so the
    // dock's position is converted before the comparison.
    const QPoint at = m_pDetails->mapFrom(this, help->pos());
    QString tip;
    for (CElidedLabel* l : {m_pTitle, m_pLines[0], m_pLines[1], m_pLines[2]})
      if (l->geometry().contains(at)) tip = l->toolTip();
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), tip, this);
    // The event counts as handled even when no tip was found, so the base class does not see it.
    return true;
  }
  return QDockWidget::event(event);
}

void CStatusBarExt::Clear() {
  if (!m_pDetails) return;
  // m_nLineCount keeps its last value here, which is why Lines tests this flag first.
  m_bShown = false;
  m_pIcon->ClearIcon();
  m_pTitle->ClearText();
  for (CElidedLabel* l : m_pLines) l->ClearText();
}

QString CStatusBarExt::Title() const { return m_bShown ? m_pTitle->FullText() : QString(); }

QStringList CStatusBarExt::Lines() const {
  QStringList out;
  if (!m_bShown) return out;
  for (int i = 0; i < m_nLineCount; ++i) out << m_pLines[i]->FullText();
  return out;
}

void CStatusBarExt::UpdateDetails() {
  if (!m_pDetails) return;
  int group = -1;
  int64_t listId = -1;
  // The order matters: the view is tested before it is used, and GetRow fills listId before that
  // is compared with -1. No view, no window, no row or no model all empty the pane.
  if (!m_pView || !m_pView->HasWindow() ||
      !m_pView->GetRow(m_pView->GetSelectedIndex(), &group, &listId) || listId == -1 ||
      !m_pModel) {
    Clear();
    return;
  }
  bool shown = false;
  if (group == 0) {
    DeviceTextSet set;
    shown = m_pModel->GetDeviceDisplayText(listId, &set) && ShowDeviceDetails(&set);
  } else if (group == 1 || group == 2) {
    ItemTextPair pair;
    const bool known = group == 1 ? m_pModel->GetPortDisplayText(listId, &pair)
                                  : m_pModel->GetClientDisplayText(listId, &pair);
    shown = known && ShowItemDetails(&pair);
  } else {
    // A row of any other group leaves the pane's present contents as they are.
    return;
  }
  // Reached with false when the model has no texts for this id, so the previous row's details do
  // not linger.
  if (!shown) Clear();
}

bool CStatusBarExt::ShowDeviceDetails(const DeviceTextSet* record) {
  if (!record || !m_pDetails) return false;
  m_nLineCount = 3;
  m_pIcon->SetIcon(CListViewDevices::ImageIcon(record->nImage, record->nOverlay, IconSize()),
                   QSize(IconSize(), IconSize()));
  m_pTitle->SetFullText(record->strName.empty() ? QStringLiteral(" ") : Q16(record->strName));
  // With port 1-2 and serial A7 this gives the port label, ": 1-2, ", the serial label and ": A7";
  // without a serial it ends after 1-2.
  QString line1 = m_strPort + QStringLiteral(": ") + Q16(record->strPort);
  if (!record->strSerial.empty())
    line1 += QStringLiteral(", ") + m_strSerial + QStringLiteral(": ") + Q16(record->strSerial);
  m_pLines[0]->SetFullText(line1);
  m_pLines[1]->SetFullText(m_strStatus + QStringLiteral(": ") + Q16(record->strStatus));
  m_pLines[2]->SetFullText(Q16(record->strConnection));
  m_bShown = true;
  return true;
}

bool CStatusBarExt::ShowItemDetails(const ItemTextPair* record) {
  if (!record || !m_pDetails) return false;
  m_nLineCount = 1;
  m_pIcon->SetIcon(CListViewDevices::ImageIcon(record->nImage, record->nOverlay, IconSize()),
                   QSize(IconSize(), IconSize()));
  m_pTitle->SetFullText(record->strTitle.empty() ? QStringLiteral(" ") : Q16(record->strTitle));
  m_pLines[0]->SetFullText(Q16(record->strDetail));
  // A device shown before may have filled these two lines; they are emptied but keep their place
  // in the layout.
  m_pLines[1]->ClearText();
  m_pLines[2]->ClearText();
  m_bShown = true;
  return true;
}
