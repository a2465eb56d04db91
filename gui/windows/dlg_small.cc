/*
 * Builds the error box and the modeless search dialog, and runs the search itself. The search
 * dialog holds no rows: accept() turns the controls into criteria, and FindNext() asks the target
 * for a match relative to m_nLastHit and has it select the row. Showing the dialog takes that
 * position from the current selection again. The criteria outlive hiding, so FindNext() can repeat
 * the last search while the dialog is closed.
 */
#include "gui/windows/dlg_small.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/windows/dlg_common.h"
#include "gui/windows/dlg_logic.h"

using dlg::Q;
using dlg::U;

// Widgets made without a parent get this dialog as parent through the layouts, so Qt deletes them
// with it.
CDisplayTroubleDlg::CDisplayTroubleDlg(QWidget* parent, const std::u16string& text)
    : QDialog(parent) {
  setWindowTitle(QStringLiteral("Error"));
  auto* v = new QVBoxLayout(this);
  auto* label = new QLabel(Q(text));
  label->setObjectName("text");
  label->setWordWrap(true);
  v->addWidget(label);
  const QString url = Q(TroubleshootingUrl());
  auto* link = new CStaticUrlLink(url);
  link->SetURL(TroubleshootingUrl());
  QPalette colours = link->palette();
  colours.setColor(QPalette::WindowText, QColor(0, 120, 215));
  link->setPalette(colours);
  m_link = link;
  v->addWidget(m_link);
  auto* ok = new QPushButton(QStringLiteral("OK"));
  ok->setDefault(true);
  auto* h = new QHBoxLayout;
  h->addStretch();
  h->addWidget(ok);
  v->addLayout(h);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

CFindItemDlg::CFindItemDlg(QWidget* parent, IFindTarget* target) : QDialog(parent), m_target(target) {
  setWindowTitle(QStringLiteral("Find device"));
  auto* v = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("Find what:")));
  m_comboText = new QComboBox;
  m_comboText->setEditable(true);
  // Keeps Qt from storing typed text itself; accept() adds it after a check for duplicates.
  m_comboText->setInsertPolicy(QComboBox::NoInsert);
  m_comboText->setMinimumWidth(220);
  row->addWidget(m_comboText, 1);
  v->addLayout(row);
  auto* toggleRow = new QHBoxLayout;
  m_toggle = new QPushButton(QStringLiteral("-"));
  m_toggle->setFixedWidth(24);
  m_label = new QLabel(QStringLiteral("  Find Options"));
  m_label->hide();
  toggleRow->addWidget(m_toggle);
  toggleRow->addWidget(m_label);
  toggleRow->addStretch();
  v->addLayout(toggleRow);
  m_group = new QGroupBox;
  auto* gv = new QVBoxLayout(m_group);
  m_checkCase = new QCheckBox(QStringLiteral("Match case"));
  m_checkExact = new QCheckBox(QStringLiteral("Match exact word or phrase"));
  m_checkUp = new QCheckBox(QStringLiteral("Search up"));
  for (QCheckBox* c : {m_checkCase, m_checkExact, m_checkUp}) gv->addWidget(c);
  v->addWidget(m_group);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* next = new QPushButton(QStringLiteral("Find Next"));
  next->setObjectName("findNext");
  next->setDefault(true);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  buttons->addWidget(next);
  buttons->addWidget(cancel);
  v->addLayout(buttons);
  // The window follows its size hint, so hiding or showing the option group shrinks or grows it
  // with no resize call.
  v->setSizeConstraint(QLayout::SetFixedSize);
  connect(next, &QPushButton::clicked, this, &CFindItemDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CFindItemDlg::reject);
  connect(m_toggle, &QPushButton::clicked, this, &CFindItemDlg::ToggleOptions);
  setModal(false);
}

// The check boxes keep their state while hidden, and accept() still reads them.
void CFindItemDlg::CollapseOptions() {
  m_bExpanded = false;
  m_group->hide();
  m_toggle->setText(QStringLiteral("+"));
  m_label->show();
}

void CFindItemDlg::ToggleOptions() {
  if (m_bExpanded) {
    CollapseOptions();
    return;
  }
  m_bExpanded = true;
  m_group->show();
  m_toggle->setText(QStringLiteral("-"));
  m_label->hide();
}

// Changes the criteria but not the check box, so the direction holds for a direct FindNext(); the
// next accept() sets it from the box again.
void CFindItemDlg::SetSearchUp(bool up) {
  if (up)
    m_criteria.dwFlags |= FindCriteria::kSearchUp;
  else
    m_criteria.dwFlags &= ~static_cast<uint32_t>(FindCriteria::kSearchUp);
}

void CFindItemDlg::ResetSearchStart() {
  m_nSearchStart = m_nLastHit = m_target ? m_target->GetSelectedIndex() : -1;
}

void CFindItemDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ResetSearchStart();
  m_comboText->setFocus();
  m_comboText->lineEdit()->selectAll();
}

// Does not call the base accept(), which would hide the dialog and set a result.
void CFindItemDlg::accept() {
  const QString text = m_comboText->currentText();
  m_comboText->lineEdit()->selectAll();
  if (!text.isEmpty() && m_comboText->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0) {
    m_comboText->addItem(text);
    // Adding and sorting entries can disturb the edit field, so the typed text is put back
    // afterwards.
    m_comboText->model()->sort(0);
    m_comboText->setEditText(text);
  }
  m_criteria.strText = U(text);
  // Clearing the three bits first lets an unticked box switch its option off; other bits stay as
  // they were.
  m_criteria.dwFlags &= ~static_cast<uint32_t>(FindCriteria::kMatchCase | FindCriteria::kWholeText |
                                               FindCriteria::kSearchUp);
  if (m_checkCase->isChecked()) m_criteria.dwFlags |= FindCriteria::kMatchCase;
  if (m_checkExact->isChecked()) m_criteria.dwFlags |= FindCriteria::kWholeText;
  if (m_checkUp->isChecked()) m_criteria.dwFlags |= FindCriteria::kSearchUp;
  FindNext();  // the dialog stays open
}

// Escape and the window's close button arrive here too. The search history, criteria and last hit
// are kept.
void CFindItemDlg::reject() {
  m_bShown = false;
  hide();
}

void CFindItemDlg::FindNext() {
  if (m_target == nullptr) return;
  // Two passes at most. With matches at rows 2 and 7 and the last hit at 7, a downward search
  // misses once, restarts from -1 and finds 2. The message appears after both passes miss.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int hit = m_target->FindNext(m_criteria, m_nLastHit);
    // This result ends the search without a message and forgets the position, unlike other
    // negative results, which lead to the wrap.
    if (hit == -2) {
      m_nSearchStart = m_nLastHit = -1;
      return;
    }
    if (hit >= 0) {
      m_nLastHit = hit;
      m_target->SelectRow(hit);
      return;
    }
    m_nLastHit = -1;  // wrap once to the beginning
  }
  dlg::ShowMessage(this, Q(dlg::kCaption), QStringLiteral("No results found for the specified criteria."),
                   QMessageBox::Information);
}
