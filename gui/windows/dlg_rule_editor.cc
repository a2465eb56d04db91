/*
 * Builds the four-page dialog that edits one device rule, moving values between the controls and
 * the rule record held in m_logic. SetRule stores a record and LoadPages spreads it over the
 * pages; OK gathers the controls into four field structs that m_logic.Collect checks and takes in.
 * In between, slots keep dependent fields in step: VID opens PID, PID opens Rev, Class opens
 * Subclass and Subclass opens Protocol. m_bUpdating marks changes made by the code, so that they
 * are not taken for the user's edits. A refused value leaves the dialog open with the field marked
 * and its page in front.
 */
#include "gui/windows/dlg_rule_editor.h"

#include <memory>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QRegularExpressionValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include "gui/app/shell_model_util.h"
#include "gui/windows/dlg_common.h"

using namespace dlg;

using dlg::Q;
using dlg::U;

namespace {

// Returns the combo without a parent; the layout it is added to gives it one, and with that its
// owner. Being editable, it takes typed values beside the listed ones.
QComboBox* EditableCombo(std::initializer_list<const char16_t*> items) {
  auto* c = new QComboBox;
  c->setEditable(true);
  for (const char16_t* i : items) c->addItem(Q(i));
  return c;
}
}  // namespace

// Creates the pages, then connects the signals, then loads the rule m_logic starts with. The tab
// order is fixed by the addTab calls: 0 Device, 1 Action, 2 Access, 3 Troubleshooting. m_shown and
// the widget(0) call in LoadPages use these numbers, so a page inserted or moved here needs both
// changed.
CEditRuleDlg::CEditRuleDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Edit rule"));
  auto* top = new QVBoxLayout(this);
  auto* nameRow = new QHBoxLayout;
  nameRow->addWidget(new QLabel(QStringLiteral("Rule Name:")));
  m_editName = new QLineEdit;
  m_editName->setMaxLength(255);
  nameRow->addWidget(m_editName);
  top->addLayout(nameRow);
  m_tabs = new QTabWidget;
  top->addWidget(m_tabs);

  // Device page.
  auto* device = new QWidget;
  auto* df = new QFormLayout(device);
  m_comboPreset = new QComboBox;
  for (const auto& p : dlg::kClassPresets) m_comboPreset->addItem(Q(p.name));
  df->addRow(QStringLiteral("Preset:"), m_comboPreset);
  m_comboVid = EditableCombo({u"Any"});
  df->addRow(QStringLiteral("VID:"), m_comboVid);
  m_editPid = new QLineEdit;
  df->addRow(QStringLiteral("PID:"), m_editPid);
  m_editRev = new QLineEdit;
  df->addRow(QStringLiteral("Rev:"), m_editRev);
  m_editSerial = new QLineEdit;
  m_editSerial->setMaxLength(254);
  df->addRow(QStringLiteral("Serial:"), m_editSerial);
  m_comboClass = EditableCombo({u"Any"});
  df->addRow(QStringLiteral("Class:"), m_comboClass);
  m_comboSubClass = EditableCombo({u"Any"});
  df->addRow(QStringLiteral("Subclass:"), m_comboSubClass);
  m_comboProtocol = EditableCombo({u"Any"});
  df->addRow(QStringLiteral("Protocol:"), m_comboProtocol);
  m_comboPort = new QComboBox;
  m_comboPort->setEditable(true);
  m_comboPort->setMaxVisibleItems(10);
  df->addRow(QStringLiteral("Port:"), m_comboPort);
  m_tabs->addTab(device, QStringLiteral("Device"));

  // Action page.
  auto* action = new QWidget;
  auto* av = new QVBoxLayout(action);
  m_checkEnable = new QCheckBox(QStringLiteral("Apply the following action to the device:"));
  av->addWidget(m_checkEnable);
  // The two radio buttons have the page as their common parent, so Qt keeps them exclusive without
  // a button group. That is why accept reads only m_radioShare.
  m_radioShare = new QRadioButton(QStringLiteral("Share"));
  m_radioPrevent = new QRadioButton(QStringLiteral("Prevent from sharing"));
  av->addWidget(m_radioShare);
  av->addWidget(m_radioPrevent);
  auto* ttlRow = new QHBoxLayout;
  ttlRow->addWidget(new QLabel(QStringLiteral("Action persistence:")));
  m_comboTTL = new QComboBox;
  m_comboTTL->addItem(Q(dlg::kPermanent));
  m_comboTTL->addItem(Q(dlg::kUntilUnplug));
  m_comboTTL->addItem(Q(dlg::kUntilRestart));
  ttlRow->addWidget(m_comboTTL);
  av->addLayout(ttlRow);
  m_checkNewSerial = new QCheckBox(QStringLiteral("Replace device serial number:"));
  m_editNewSerial = new QLineEdit;
  m_editNewSerial->setMaxLength(255);
  m_checkNewName = new QCheckBox(QStringLiteral("Replace device description:"));
  m_editNewName = new QLineEdit;
  m_editNewName->setMaxLength(255);
  m_checkTags = new QCheckBox(QStringLiteral("Replace device tags:"));
  m_editTags = new QLineEdit;
  // Each check box opens the edit field below it. The clicked signal comes only from the user, so
  // LoadPages has to set the enabled state of these fields itself.
  for (auto [c, e] : {std::pair{m_checkNewSerial, m_editNewSerial}, {m_checkNewName, m_editNewName},
                      {m_checkTags, m_editTags}}) {
    av->addWidget(c);
    av->addWidget(e);
    // A structured binding can't be captured by a lambda before C++20, hence the plain pointer
    // copy.
    QLineEdit* edit = e;
    connect(c, &QCheckBox::clicked, this, [edit](bool on) { edit->setEnabled(on); });
  }
  av->addStretch();
  m_tabs->addTab(action, QStringLiteral("Action"));

  // Access page.
  auto* access = new QWidget;
  auto* acv = new QVBoxLayout(access);
  m_checkForce = new QCheckBox(
      QStringLiteral("Allow connecting the USB device even if it is occupied by another user"));
  m_checkPostpone = new QCheckBox(QStringLiteral("Allow local use until Client connects"));
  m_checkProtect = new QCheckBox(QStringLiteral("Protect device with password:"));
  m_editPassword = new QLineEdit;
  m_editPassword->setEchoMode(QLineEdit::Password);
  m_editPassword->setMaxLength(255);
  m_checkShowPassword = new QCheckBox(QStringLiteral("Show password"));
  for (QWidget* w : {static_cast<QWidget*>(m_checkForce), static_cast<QWidget*>(m_checkPostpone),
                     static_cast<QWidget*>(m_checkProtect), static_cast<QWidget*>(m_editPassword),
                     static_cast<QWidget*>(m_checkShowPassword)})
    acv->addWidget(w);
  acv->addStretch();
  m_tabs->addTab(access, QStringLiteral("Access"));

  // Troubleshooting page.
  auto* trouble = new QWidget;
  auto* tv = new QVBoxLayout(trouble);
  m_checkResetPower = new QCheckBox(QStringLiteral("Reset power"));
  m_checkResetDevice = new QCheckBox(QStringLiteral("Reset device on share"));
  tv->addWidget(m_checkResetPower);
  tv->addWidget(m_checkResetDevice);
  auto* approx = new QGroupBox(QStringLiteral("Approximation"));
  auto* ah = new QHBoxLayout(approx);
  ah->addWidget(new QLabel(QStringLiteral("Fast")));
  m_slider = new QSlider(Qt::Horizontal);
  m_slider->setRange(1, 10);
  m_slider->setTickInterval(1);
  m_slider->setTickPosition(QSlider::TicksBelow);
  ah->addWidget(m_slider);
  ah->addWidget(new QLabel(QStringLiteral("Smooth")));
  tv->addWidget(approx);
  auto* iso = new QGroupBox(QStringLiteral("Isochronous buffer time"));
  auto* ih = new QHBoxLayout(iso);
  m_editCaching = new QLineEdit;
  m_editCaching->setMaxLength(15);
  // The pattern admits digits only, and an empty field as well. It does not bound the number: 15
  // digits fit, which is more than a 32-bit value holds. The edit field is the validator's parent
  // and deletes it.
  m_editCaching->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), m_editCaching));
  ih->addWidget(m_editCaching);
  ih->addWidget(new QLabel(QStringLiteral("Caching time (ms)")));
  tv->addWidget(iso);
  tv->addStretch();
  m_tabs->addTab(trouble, QStringLiteral("Troubleshooting"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  top->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CEditRuleDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CEditRuleDlg::reject);

  // Records which pages have been in front; accept passes the flags to Collect as bShown. A switch
  // made by code counts too, such as the one in MarkBadField.
  connect(m_tabs, &QTabWidget::currentChanged, this, [this](int i) {
    if (i >= 0 && i < 4) m_shown[i] = true;
  });
  connect(m_comboPreset, &QComboBox::activated, this, &CEditRuleDlg::OnPreset);
  // editTextChanged also fires when the code sets the text, so for these combos the m_bUpdating
  // guard in OnFieldEdited is essential. Without it, filling in a preset would at once put the
  // preset list back to row 0.
  for (QComboBox* c : {m_comboVid, m_comboClass, m_comboSubClass, m_comboProtocol})
    connect(c, &QComboBox::editTextChanged, this, &CEditRuleDlg::OnFieldEdited);
  // textEdited fires for typing only, not for setText, so these fields reach OnFieldEdited from
  // the user alone.
  for (QLineEdit* e : {m_editPid, m_editRev, m_editSerial})
    connect(e, &QLineEdit::textEdited, this, &CEditRuleDlg::OnFieldEdited);
  connect(m_comboPort, &QComboBox::activated, this, &CEditRuleDlg::OnPortActivated);
  // lineEdit() is null for a combo that is not editable, so setEditable(true) must have run on
  // m_comboPort before this.
  connect(m_comboPort->lineEdit(), &QLineEdit::textEdited, this, &CEditRuleDlg::OnFieldEdited);
  connect(m_comboPort->lineEdit(), &QLineEdit::editingFinished, this,
          &CEditRuleDlg::NormalisePortText);
  connect(m_checkEnable, &QCheckBox::clicked, this, &CEditRuleDlg::OnEnableClicked);
  connect(m_checkProtect, &QCheckBox::clicked, this, &CEditRuleDlg::OnProtectClicked);
  connect(m_checkShowPassword, &QCheckBox::clicked, this, &CEditRuleDlg::OnShowPassword);
  m_editPassword->installEventFilter(this);

  LoadPages();
}

// The tags come separately because they are kept beside the record, in m_strTags.
// m_bPasswordEdited must be cleared before LoadPages, which reads it through OnProtectClicked to
// decide whether the password may be shown.
void CEditRuleDlg::SetRule(const ApiRuleRecord& rule, const std::u16string& tags) {
  m_logic.m_Rule = rule;
  m_logic.m_strTags = shellmodel::Trim(tags);
  m_bPasswordEdited = false;
  LoadPages();
}

// Writes the name to the record as well as to the field, so a later LoadPages, which fills the
// field from szRuleName, shows the same name.
void CEditRuleDlg::SetRuleName(const std::u16string& name) {
  shellmodel::SetWide(m_logic.m_Rule.szRuleName, name);
  m_editName->setText(Q(name));
}

// Overwrites every page from m_logic, so edits not yet collected are lost. Setting a check box
// from code does not emit clicked, which is why OnEnableClicked and OnProtectClicked are called by
// hand once their boxes are set.
void CEditRuleDlg::LoadPages() {
  m_bUpdating = true;
  const ApiRuleRecord& r = m_logic.m_Rule;
  // With bEnable at 2 the match fields, the action with its persistence, and the postpone box are
  // locked. The replacement serial, description and tags, the force box, the password and the
  // troubleshooting page stay open.
  const bool fixed = r.bEnable == 2;
  m_editName->setText(Q(shellmodel::Wide(r.szRuleName)));

  const RuleDevicePageFields d = m_logic.DeviceFieldsOf();
  m_comboPreset->setCurrentIndex(0);
  // The port list is rebuilt as kAny, the rule's own port if it has one, then kBrowse. A location
  // of ~0 means no specific port: the list then has two rows and m_nSpecificPort is -1. Otherwise
  // it has three rows and the port is row 1.
  m_comboPort->clear();
  m_comboPort->addItem(Q(dlg::kAny));
  m_nSpecificPort = -1;
  if (r.u64PortLocation != ~0ULL) {
    m_comboPort->addItem(Q(d.strPort));
    m_nSpecificPort = 1;
  }
  m_comboPort->addItem(Q(dlg::kBrowse));
  m_nLastPort = m_nSpecificPort >= 0 ? m_nSpecificPort : 0;
  m_comboPort->setCurrentIndex(m_nLastPort);
  // The dependent fields are opened before they are filled, so ApplyDependencies only has to close
  // those whose parent is not specific. A field still closed from an earlier load would instead
  // have its text replaced from m_saved.
  m_editPid->setEnabled(true);
  m_editRev->setEnabled(true);
  m_comboSubClass->setEnabled(true);
  m_comboProtocol->setEnabled(true);
  m_editPid->setText(Q(d.strPid));
  m_comboVid->setEditText(Q(d.strVid));
  m_editRev->setText(Q(d.strRev));
  m_comboClass->setEditText(Q(d.strClass));
  m_comboSubClass->setEditText(Q(d.strSubClass));
  m_comboProtocol->setEditText(Q(d.strProtocol));
  m_editSerial->setText(Q(d.strSerial));
  m_saved[0] = d.strPid;
  m_saved[1] = d.strRev;
  m_saved[2] = d.strSubClass;
  m_saved[3] = d.strProtocol;
  ApplyDependencies();
  // The page is locked after ApplyDependencies because that pass tests isEnabled(), which is false
  // for every child of a disabled page.
  m_tabs->widget(0)->setEnabled(!fixed);

  const RuleActionPageFields a = m_logic.ActionFieldsOf();
  m_checkNewSerial->setChecked(a.bNewSerial);
  m_editNewSerial->setText(Q(a.strNewSerial));
  m_editNewSerial->setEnabled(a.bNewSerial);
  m_checkNewName->setChecked(a.bNewName);
  m_editNewName->setText(Q(a.strNewName));
  m_editNewName->setEnabled(a.bNewName);
  m_checkTags->setChecked(a.bTags);
  m_editTags->setText(Q(a.strTags));
  m_editTags->setEnabled(a.bTags);
  m_checkEnable->setChecked(a.bEnable);
  (a.bShare ? m_radioShare : m_radioPrevent)->setChecked(true);
  // The list has rows 0 to 2. A value outside them, say 5, gives index -1, which shows no choice,
  // and accept hands that -1 on as nTTL.
  m_comboTTL->setCurrentIndex(a.nTTL >= 0 && a.nTTL < 3 ? a.nTTL : -1);
  OnEnableClicked();
  // Must follow OnEnableClicked, which would open the radio buttons and the persistence list again
  // when the rule's box is checked. With the box itself locked, no click can run that slot later.
  if (fixed) {
    for (QWidget* w : {static_cast<QWidget*>(m_comboTTL), static_cast<QWidget*>(m_radioShare),
                       static_cast<QWidget*>(m_radioPrevent), static_cast<QWidget*>(m_checkEnable)})
      w->setEnabled(false);
  }

  const RuleAccessPageFields c = m_logic.AccessFieldsOf();
  m_checkForce->setChecked(c.bForce);
  m_checkPostpone->setChecked(c.bPostpone);
  m_checkPostpone->setEnabled(!fixed);
  m_checkProtect->setChecked(c.bProtect);
  // Cleared before OnProtectClicked, so that the echo mode it sets for the newly loaded text is
  // the masked one.
  m_checkShowPassword->setChecked(false);
  m_editPassword->setText(Q(c.strPassword));
  OnProtectClicked();

  const RuleTroublePageFields t = m_logic.TroubleFieldsOf();
  m_checkResetPower->setChecked(t.bResetPower);
  m_checkResetDevice->setChecked(t.bResetDevice);
  m_slider->setValue(t.nApproximation);
  m_editCaching->setText(Q(t.strCachingTime));
  m_bUpdating = false;
}

// Fills Class, Subclass and Protocol from the chosen preset and sets the other match fields to
// kAny. The limit of 8 has to follow the length of kClassPresets, since the constructor lists the
// whole table.
void CEditRuleDlg::OnPreset(int index) {
  if (index < 0 || index >= 8) return;
  const dlg::ClassPreset& p = dlg::kClassPresets[index];
  m_bUpdating = true;
  m_editPid->setEnabled(true);
  m_editRev->setEnabled(true);
  m_comboSubClass->setEnabled(true);
  m_comboProtocol->setEnabled(true);
  m_comboClass->setEditText(Q(dlg::FormatField16(p.wClass)));
  m_comboSubClass->setEditText(Q(dlg::FormatField16(p.wSubClass)));
  m_comboProtocol->setEditText(Q(dlg::FormatField16(p.wProtocol)));
  m_comboVid->setEditText(Q(dlg::kAny));
  m_editPid->setText(Q(dlg::kAny));
  m_editRev->setText(Q(dlg::kAny));
  m_editSerial->setText(Q(dlg::kAny));
  m_comboPort->setCurrentIndex(0);
  m_nLastPort = 0;
  m_saved[2] = U(m_comboSubClass->currentText());
  m_saved[3] = U(m_comboProtocol->currentText());
  ApplyDependencies();
  // The row is set again while m_bUpdating still holds. setCurrentIndex does not emit activated,
  // so this does not start OnPreset a second time.
  m_comboPreset->setCurrentIndex(index);
  m_bUpdating = false;
}

// A match field changed by hand no longer stands for a preset, so the list goes back to row 0. The
// guard drops the calls caused by LoadPages, OnPreset and ApplyDependencies setting texts.
void CEditRuleDlg::OnFieldEdited() {
  if (m_bUpdating) return;
  m_bUpdating = true;
  m_comboPreset->setCurrentIndex(0);
  ApplyDependencies();
  m_bUpdating = false;
}

// Opens or closes each dependent field by its parent's text. Closing keeps the field's text in
// m_saved and shows kAny; opening brings the kept text back, so a PID of 1234 survives VID being
// made unspecific and then specific again. Nothing happens when the state already fits, which
// keeps a second pass from storing kAny over the kept text.
void CEditRuleDlg::ApplyDependencies() {
  // The callers have already set the flag. Putting back the former value, rather than false, keeps
  // them guarded for the work they do after this call.
  const bool was = m_bUpdating;
  m_bUpdating = true;
  // The parent is read through a function, not stored as text, because an earlier row may change
  // it during the same pass.
  struct Pair {
    std::function<QString()> first;
    QWidget* second;
    std::function<QString()> get;
    std::function<void(const QString&)> set;
    int saved;
  };
  auto comboText = [](QComboBox* c) { return [c] { return c->currentText(); }; };
  auto comboSet = [](QComboBox* c) { return [c](const QString& t) { c->setEditText(t); }; };
  auto editText = [](QLineEdit* e) { return [e] { return e->text(); }; };
  auto editSet = [](QLineEdit* e) { return [e](const QString& t) { e->setText(t); }; };
  // Rows run from parent to child and must stay in that order. When VID stops being specific, the
  // first row sets PID to kAny, and the second row then judges Rev by that new PID instead of the
  // old one.
  const Pair pairs[] = {
      {comboText(m_comboVid), m_editPid, editText(m_editPid), editSet(m_editPid), 0},
      {editText(m_editPid), m_editRev, editText(m_editRev), editSet(m_editRev), 1},
      {comboText(m_comboClass), m_comboSubClass, comboText(m_comboSubClass),
       comboSet(m_comboSubClass), 2},
      {comboText(m_comboSubClass), m_comboProtocol, comboText(m_comboProtocol),
       comboSet(m_comboProtocol), 3},
  };
  for (const Pair& p : pairs) {
    const bool specific = dlg::DependentEnabled(U(p.first()));
    if (!specific && p.second->isEnabled()) {
      m_saved[p.saved] = U(p.get());
      p.set(Q(dlg::kAny));
      p.second->setEnabled(false);
    } else if (specific && !p.second->isEnabled()) {
      p.second->setEnabled(true);
      p.set(Q(m_saved[p.saved]));
    }
  }
  m_bUpdating = was;
}

// Handles a choice from the port list. The last row opens the port chooser; the other rows are
// parsed and stored as the rule's location. m_nLastPort remembers the row to return to when the
// chooser gives no port.
void CEditRuleDlg::OnPortActivated(int index) {
  const int browse = m_comboPort->count() - 1;
  if (index == browse) {
    std::u16string err;
    // The chooser starts from the specific port in the list, or from ~0 when there is none.
    ULONGLONG loc = m_nSpecificPort >= 0
                        ? dlg::ParsePortText(U(m_comboPort->itemText(m_nSpecificPort)), &err)
                        : ~0ULL;
    // With no chooser set, a cancelled one, or a result of 0 or ~0, the rule keeps its location
    // and the former row and text come back.
    if (m_portChooser && m_portChooser(this, &loc) && loc != ~0ULL && loc != 0) {
      const QString text = Q(dlg::FormatPortText(loc));
      // The list holds one specific port at most, so a second pick renames its row. The first pick
      // is inserted before kBrowse to keep that last: with kAny at 0 and kBrowse at 1, the port
      // becomes row 1 and kBrowse moves to 2.
      if (m_nSpecificPort >= 0) {
        m_comboPort->setItemText(m_nSpecificPort, text);
      } else {
        m_comboPort->insertItem(browse, text);
        m_nSpecificPort = browse;
      }
      m_comboPort->setCurrentIndex(m_nSpecificPort);
      m_nLastPort = m_nSpecificPort;
      m_logic.m_Rule.u64PortLocation = loc;
    } else {
      m_comboPort->setCurrentIndex(m_nLastPort);
      m_comboPort->setEditText(m_comboPort->itemText(m_nLastPort));
    }
    return;
  }
  m_nLastPort = index;
  std::u16string err;
  const ULONGLONG loc = dlg::ParsePortText(U(m_comboPort->currentText()), &err);
  if (!err.empty()) {
    // The text stays for the user to mend; OK refuses it until then.
    dlg::ShowMessage(this, Q(dlg::kCaption), Q(err), QMessageBox::NoIcon);
    return;
  }
  m_logic.m_Rule.u64PortLocation = loc;
}

// Rewrites a typed port in its standard form once editing ends. Text that yields 0 or ~0 stays as
// typed, and the error text is not shown here. Only the field changes, not the rule, and
// setEditText emits no textEdited, so the preset stays.
void CEditRuleDlg::NormalisePortText() {
  const std::u16string t = shellmodel::Trim(U(m_comboPort->currentText()));
  if (t.empty() || t == dlg::kAny || t == dlg::kBrowse) return;
  std::u16string err;
  const ULONGLONG loc = dlg::ParsePortText(t, &err);
  if (loc != 0 && loc != ~0ULL) m_comboPort->setEditText(Q(dlg::FormatPortText(loc)));
}

void CEditRuleDlg::OnEnableClicked() {
  const bool on = m_checkEnable->isChecked();
  m_radioShare->setEnabled(on);
  m_radioPrevent->setEnabled(on);
  m_comboTTL->setEnabled(on);
}

// The show box opens only when protection is on and the stored placeholder has been replaced.
// OnShowPassword runs last to bring the echo mode in line.
void CEditRuleDlg::OnProtectClicked() {
  const bool on = m_checkProtect->isChecked();
  m_editPassword->setEnabled(on);
  m_checkShowPassword->setEnabled(on && m_bPasswordEdited);
  OnShowPassword();
}

void CEditRuleDlg::OnShowPassword() {
  // Only a typed password is ever shown; the placeholder stays masked.
  const bool show = m_checkShowPassword->isChecked() && m_bPasswordEdited;
  m_editPassword->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
}

// Entering the password field for the first time after a load clears the placeholder, so new text
// is not appended to it. Focus alone counts as an edit: from then on accept reports bEdited with
// whatever the field holds, even if that is empty. The event is passed on, so the field still
// handles its focus as usual.
bool CEditRuleDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_editPassword && event->type() == QEvent::FocusIn && !m_bPasswordEdited) {
    m_editPassword->clear();
    m_bPasswordEdited = true;
    m_checkShowPassword->setEnabled(m_checkProtect->isChecked());
  }
  return QDialog::eventFilter(watched, event);
}

// Copies the controls into the four structs and lets Collect judge them. When Collect throws, the
// return skips QDialog::accept, so the dialog stays open with the user's entries.
void CEditRuleDlg::accept() {
  RuleDevicePageFields d;
  d.bShown = m_shown[0];
  d.strVid = U(m_comboVid->currentText());
  d.strPid = U(m_editPid->text());
  d.strRev = U(m_editRev->text());
  d.strSerial = U(m_editSerial->text());
  d.strClass = U(m_comboClass->currentText());
  d.strSubClass = U(m_comboSubClass->currentText());
  d.strProtocol = U(m_comboProtocol->currentText());
  d.strPort = U(m_comboPort->currentText());
  RuleActionPageFields a;
  a.bShown = m_shown[1];
  a.bEnable = m_checkEnable->isChecked();
  a.bShare = m_radioShare->isChecked();
  a.nTTL = m_comboTTL->currentIndex();
  a.bNewSerial = m_checkNewSerial->isChecked();
  a.strNewSerial = U(m_editNewSerial->text());
  a.bNewName = m_checkNewName->isChecked();
  a.strNewName = U(m_editNewName->text());
  a.bTags = m_checkTags->isChecked();
  a.strTags = U(m_editTags->text());
  RuleAccessPageFields c;
  c.bShown = m_shown[2];
  c.bForce = m_checkForce->isChecked();
  c.bPostpone = m_checkPostpone->isChecked();
  c.bProtect = m_checkProtect->isChecked();
  c.bEdited = m_bPasswordEdited;
  c.strPassword = U(m_editPassword->text());
  RuleTroublePageFields t;
  t.bShown = m_shown[3];
  t.bResetPower = m_checkResetPower->isChecked();
  t.bResetDevice = m_checkResetDevice->isChecked();
  t.nApproximation = m_slider->value();
  t.strCachingTime = U(m_editCaching->text());
  try {
    std::u16string portError;
    m_logic.Collect(U(m_editName->text()).substr(0, 255), d, a, c, t, &portError);
    if (!portError.empty())
      dlg::ShowMessage(this, Q(dlg::kCaption), Q(portError), QMessageBox::NoIcon);
  } catch (CMyException* e) {
    // The exception is thrown as a pointer, so the handler owns it; the unique_ptr frees it on
    // leaving the block. The field is marked before the message box opens, so its page is already
    // in front behind the message.
    std::unique_ptr<CMyException> own(e);
    MarkBadField(own->m_sText);
    dlg::ShowMessage(this, QStringLiteral("Error"), Q(own->m_sText), QMessageBox::Critical);
    return;
  }
  QDialog::accept();
}

// Finds the field by the start of the message, so these labels must match the wording of the
// errors Collect throws. A message that starts with none of them marks nothing, and accept still
// shows it.
void CEditRuleDlg::MarkBadField(const std::u16string& message) {
  struct Field {
    const char16_t* label;
    QWidget* widget;
  } fields[] = {
      {u"VID ", m_comboVid},         {u"PID ", m_editPid},           {u"Rev. ", m_editRev},
      {u"Class ", m_comboClass},     {u"Subclass ", m_comboSubClass}, {u"Protocol ", m_comboProtocol},
      {u"Port ", m_comboPort},       {u"Caching time ", m_editCaching},
  };
  for (QWidget* w : {static_cast<QWidget*>(m_comboVid), static_cast<QWidget*>(m_editPid),
                     static_cast<QWidget*>(m_editRev), static_cast<QWidget*>(m_comboClass),
                     static_cast<QWidget*>(m_comboSubClass), static_cast<QWidget*>(m_comboProtocol),
                     static_cast<QWidget*>(m_comboPort), static_cast<QWidget*>(m_editCaching)})
    w->setProperty("invalid", false);
  for (const Field& f : fields) {
    if (message.rfind(f.label, 0) != 0) continue;
    // Marked by a property the style sheet colours, and given the focus on its own page.
    f.widget->setProperty("invalid", true);
    // A changed property alone does not restyle a widget. Setting the sheet afterwards makes Qt
    // test the selector against the new value.
    f.widget->setStyleSheet(QStringLiteral("*[invalid=\"true\"] { border: 1px solid #c42b1c; }"));
    // The page is brought to the front before setFocus, because a widget on a hidden page can't
    // take the focus at once.
    for (int i = 0; i < m_tabs->count(); ++i)
      if (m_tabs->widget(i)->isAncestorOf(f.widget)) m_tabs->setCurrentIndex(i);
    f.widget->setFocus();
    // The cast is null for the combos, so only the plain edit fields get their text selected for
    // overtyping.
    if (auto* e = qobject_cast<QLineEdit*>(f.widget)) e->selectAll();
    return;
  }
}
