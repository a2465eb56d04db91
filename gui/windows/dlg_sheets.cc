/*
 * Builds the property sheets, small dialogs, rules list and port chooser of the program and runs
 * them modally. The Make functions fill controls from a data struct that the caller owns and hand
 * back a dialog that has not run yet; on OK, lambdas holding references write the controls back
 * into that struct, so it has to outlive the dialog. The rules dialog sends each change through
 * the API binding and leaves its list alone until fresh records arrive from outside. The factory
 * at the end registers itself as the shell's dialog provider and ties these pieces together,
 * including the port chooser that the rule editor opens.
 */
#include "gui/windows/dlg_sheets.h"

#include <cstring>
#include <memory>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextEdit>
#include <QPointer>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "gui/app/api_binding.h"
#include "gui/app/shell_data_model.h"
#include "gui/app/shell_model_util.h"
#include "gui/app/shell_strings.h"
#include "gui/windows/api_call.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/message_box.h"
#include "gui/windows/about_box.h"
#include "gui/windows/dlg_common.h"
#include "gui/windows/dlg_preferences.h"
#include "gui/windows/dlg_rule_editor.h"
#include "gui/windows/dlg_small.h"
#include "gui/windows/gui_settings.h"
#include "gui/windows/img_device_images.h"
#include "gui/windows/img_icon_label.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/list_tree_ctrl.h"
#include "gui/windows/nb_browse_dialog.h"

using namespace dlg;

namespace {

QString Caption() { return Q(kCaption); }

// Row icons of the rules dialog and the port chooser.
constexpr int kRuleIcon = 255;
constexpr int kDeviceIcon = 256;
constexpr int kEmptyPortIcon = 271;
constexpr int kUsedPortIcon = 272;
constexpr int kHubIcon = 273;
constexpr int kClientPicture = 250;
constexpr int kTroubleshootingIcon = 1136;

// The icon at the top of a property page, 32 pixels at 100 %.
QLabel* PageIcon(int iconId) {
  auto* label = new CIconLabel;
  label->setObjectName("pageIcon");
  const int side = ScaleLength(32, GetGlobalImageScale());
  label->SetIcon(LoadIconScaledMulti(32, 32, iconId, true), QSize(side, side));
  return label;
}

// A password box that never shows a stored password: it starts with a placeholder, which the
// first focus clears; only then is the typed text the password.
class PasswordBox : public QObject {
 public:
  // The edit is the QObject parent, so this filter dies with the box it watches and callers need
  // not delete it. The show box must live as long as the edit, because both handlers use the plain
  // pointers.
  PasswordBox(QLineEdit* edit, QCheckBox* show, bool placeholder)
      : QObject(edit), m_edit(edit), m_show(show) {
    edit->setEchoMode(QLineEdit::Password);
    if (placeholder) edit->setText(Q(kPasswordPlaceholder));
    edit->installEventFilter(this);
    // Plain text needs both the tick and m_edited, so ticking the box while the placeholder is
    // still there leaves the echo masked.
    QObject::connect(show, &QCheckBox::clicked, edit, [this](bool on) {
      m_edit->setEchoMode(on && m_edited ? QLineEdit::Normal : QLineEdit::Password);
    });
  }
  bool Edited() const { return m_edited; }
  // Setting m_edited here means a later focus no longer wipes the text, and whatever the edit then
  // holds, even nothing, counts as typed.
  void Clear() {
    m_edit->clear();
    m_edited = true;
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    // This happens once: later focus changes must not erase what the user typed. Merely entering
    // the box drops the placeholder, so on a page that requires a password OK is then refused
    // until one is typed.
    if (o == m_edit && e->type() == QEvent::FocusIn && !m_edited) {
      m_edit->clear();
      m_edited = true;
      m_show->setEnabled(m_edit->isEnabled());
    }
    // False lets the edit go on to handle the focus event itself; true would swallow it, and the
    // cursor handling with it.
    return false;
  }

 private:
  QLineEdit* m_edit;
  QCheckBox* m_show;
  bool m_edited = false;
};

// The item data is the stored persistence value: 0 permanent, 1 until unplug, 2 until restart.
// With the unplug item, index and value agree; without it, value 2 sits at index 1, so such a
// caller must go by the data and not by the index.
QComboBox* PersistenceCombo(bool withUnplug) {
  auto* c = new QComboBox;
  c->addItem(Q(kPermanent), 0);
  if (withUnplug) c->addItem(Q(kUntilUnplug), 1);
  c->addItem(Q(kUntilRestart), 2);
  return c;
}

// findData gives -1 for a value that has no item, which leaves the combo blank instead of showing
// a wrong choice.
void SelectData(QComboBox* c, int value) { c->setCurrentIndex(c->findData(value)); }

}  // namespace

// ---- Sheet -----------------------------------------------------------------------------------

CDlgSheet::CDlgSheet(QWidget* parent, const QString& caption) : QDialog(parent) {
  setWindowTitle(caption);
  auto* v = new QVBoxLayout(this);
  m_tabs = new QTabWidget;
  v->addWidget(m_tabs);
  auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  v->addWidget(b);
  connect(b, &QDialogButtonBox::accepted, this, &CDlgSheet::accept);
  connect(b, &QDialogButtonBox::rejected, this, &CDlgSheet::reject);
}

// The checks run in the order the pages were added, and the first that returns false keeps the
// sheet open. They also store the values, so pages before the refusing one have already written
// theirs; the data is final only once exec returns Accepted.
void CDlgSheet::accept() {
  for (auto& check : m_checks)
    if (!check()) return;
  QDialog::accept();
}

// ---- Device property pages -------------------------------------------------------------------

std::unique_ptr<CDlgSheet> MakeDeviceSheet(QWidget* owner, DevicePropertiesSheet& sheet) {
  // The returned sheet has not run. Its OK lambdas refer to the caller's struct through g, ip, t
  // and a, so that struct must neither move nor be destroyed before the dialog is gone.
  auto dlgp = std::make_unique<CDlgSheet>(owner, Q(sheet.strCaption));
  CDlgSheet* d = dlgp.get();
  GeneralPageData& g = sheet.General;

  // General.
  auto* general = new QWidget;
  general->setObjectName("General");
  auto* gf = new QFormLayout(general);
  gf->addRow(PageIcon(CBigImages::CategoryIcon(g.dwDeviceType)));
  auto* name = new QLineEdit(Q(g.strName.substr(0, 128)));
  name->setReadOnly(true);
  gf->addRow(QStringLiteral("Name:"), name);
  // The text is cut to the same 70 characters that the edit accepts, and OK stores what the edit
  // holds, so a longer description comes back shortened.
  auto* desc = new QLineEdit(Q(g.strDescription.substr(0, 70)));
  desc->setObjectName("description");
  desc->setMaxLength(70);
  gf->addRow(QStringLiteral("Description:"), desc);
  // The form layout owns the label separately, so it has to be hidden along with the edit. The
  // hidden edit is still read at OK and gives back the text it was loaded with.
  if (g.bHideDescription) {
    desc->hide();
    gf->labelForField(desc)->hide();
  }
  const ApiIdentBlock& id = g.Ident;
  gf->addRow(QStringLiteral("VID:"), new QLabel(Q(FormatHex(id.wVid, 4))));
  gf->addRow(QStringLiteral("PID:"), new QLabel(Q(FormatHex(id.wPid, 4))));
  gf->addRow(QStringLiteral("Revision:"), new QLabel(Q(FormatHex(id.wRevision, 4))));
  gf->addRow(QStringLiteral("Class:"), new QLabel(Q(FormatHex(id.wClass, 2))));
  gf->addRow(QStringLiteral("Subclass:"), new QLabel(Q(FormatHex(id.wSubClass, 2))));
  gf->addRow(QStringLiteral("Protocol:"), new QLabel(Q(FormatHex(id.wProtocol, 2))));
  gf->addRow(QStringLiteral("Serial:"), new QLabel(Q(shellmodel::Widen(shellmodel::Narrow(id.szSerial)))));
  gf->addRow(QStringLiteral("Port:"), new QLabel(Q(g.strPortText)));
  auto* tags = new QLineEdit(Q(g.strTagText));
  tags->setObjectName("tags");
  gf->addRow(QStringLiteral("Tags (comma separated):"), tags);
  auto* group = new QGroupBox(QStringLiteral(" Sharing parameters "));
  auto* gv = new QVBoxLayout(group);
  auto* share = new QRadioButton(QStringLiteral("Share"));
  auto* prevent = new QRadioButton(QStringLiteral("Prevent from sharing"));
  QFont bold = share->font();
  bold.setWeight(QFont::Bold);
  share->setFont(bold);
  prevent->setFont(bold);
  share->setObjectName("share");
  prevent->setObjectName("prevent");
  auto* occupied =
      new QCheckBox(QStringLiteral("Allow connecting when the USB device is occupied by another user."));
  occupied->setObjectName("occupied");
  auto* local = new QCheckBox(QStringLiteral("Allow local use until Client connects."));
  local->setObjectName("local");
  auto* ttlLabel = new QLabel(QStringLiteral("Action persistence:"));
  auto* ttl = PersistenceCombo(true);
  ttl->setObjectName("persistence");
  for (QWidget* w : std::initializer_list<QWidget*>{share, prevent, occupied, local, ttlLabel, ttl})
    gv->addWidget(w);
  gf->addRow(group);
  const bool ro = g.bReadOnly;
  // Exclusive mode is off while the state is loaded, so each button can be set on its own and a
  // bShare of 0 leaves both off. Once it is on again, a click can switch between the two but
  // cannot return to neither.
  auto* excl = new QButtonGroup(general);
  excl->addButton(share);
  excl->addButton(prevent);
  excl->setExclusive(false);
  share->setChecked(g.bShare == 1);
  prevent->setChecked(g.bShare == 2);
  excl->setExclusive(true);
  occupied->setChecked(g.bForceDisconnect == 1);
  local->setChecked(g.dwPostponeShare == 1);
  // Both options belong to sharing, so they are open to the user just while Share is the chosen
  // action; the click handlers below keep to the same rule.
  occupied->setEnabled(!ro && g.bShare == 1);
  local->setEnabled(!ro && g.bShare == 1);
  // This combo has all three items, so the stored value serves directly as the index. A value of 3
  // or more shows blank, and the check at OK then keeps the stored value.
  ttl->setCurrentIndex(g.bRuleTTL < 3 ? g.bRuleTTL : -1);
  // This comes after the enabling above and overrides it. The description is not in the list and
  // can still be edited on a read-only page.
  if (ro)
    for (QWidget* w : std::initializer_list<QWidget*>{share, prevent, occupied, ttl, group, ttlLabel, local, tags})
      w->setEnabled(false);
  // The clicked signal comes from the user and not from setChecked, so loading the page does not
  // run these handlers. The lambda copies the pointers; the widgets belong to the sheet, and
  // general as context ends the connection with the page.
  QObject::connect(share, &QRadioButton::clicked, general, [=] {
    occupied->setEnabled(share->isChecked());
    local->setEnabled(share->isChecked());
  });
  QObject::connect(prevent, &QRadioButton::clicked, general, [=] {
    occupied->setEnabled(!prevent->isChecked());
    local->setEnabled(!prevent->isChecked());
  });
  d->Tabs()->addTab(general, QStringLiteral("General"));
  // Stores the page and never refuses. The action becomes 1 for Share, 2 for Prevent and 0 when
  // neither was chosen; an unticked occupied box is stored as 2, not as 0.
  d->m_checks.push_back([&g, desc, tags, share, prevent, occupied, local, ttl] {
    g.strDescription = U(desc->text());
    g.strTagText = CleanTags(U(tags->text()));
    g.bShare = share->isChecked() ? 1 : prevent->isChecked() ? 2 : 0;
    g.bForceDisconnect = occupied->isChecked() ? 1 : 2;
    g.dwPostponeShare = local->isChecked() ? 1 : 0;
    g.bRuleTTL = static_cast<BYTE>(ttl->currentIndex() < 0 ? g.bRuleTTL : ttl->currentIndex());
    return true;
  });

  // Interfaces.
  if (sheet.bHasInterfaces) {
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(PageIcon(CBigImages::CategoryIcon(g.dwDeviceType)));
    auto* text = new QLabel(QStringLiteral(
        "This is a composite device. You can uncheck the interfaces of this device, which you "
        "don't want to be shared."));
    text->setWordWrap(true);
    v->addWidget(text);
    v->addWidget(new QLabel(QStringLiteral("Interfaces to share:")));
    auto* list = new QListWidget;
    list->setObjectName("interfaces");
    // The map sorts the rows by interface number whatever the order of the entries: entries
    // numbered 2, 0, 1 appear as 0, 1, 2. If a number occurs twice, one row is shown, with the
    // name and tick of the later entry.
    std::map<DWORD, size_t> order;
    for (size_t i = 0; i < sheet.Interfaces.Entries.size(); ++i)
      order[sheet.Interfaces.Entries[i].nInterface] = i;
    for (const auto& [num, idx] : order) {
      auto* item = new QListWidgetItem(Q(sheet.Interfaces.Entries[idx].strName), list);
      // The row position says nothing about the position in Entries, so the row carries its
      // interface number for the check at OK to find the entry again.
      item->setData(Qt::UserRole, static_cast<uint>(num));
      item->setCheckState(sheet.Interfaces.Entries[idx].bChecked ? Qt::Checked : Qt::Unchecked);
    }
    list->setEnabled(!sheet.Interfaces.bReadOnly);
    v->addWidget(list);
    d->Tabs()->addTab(page, QStringLiteral("Interfaces"));
    InterfacesPageData& ip = sheet.Interfaces;
    d->m_checks.push_back([&ip, list] {
      if (ip.bReadOnly) return true;
      for (int i = 0; i < list->count(); ++i) {
        const DWORD num = list->item(i)->data(Qt::UserRole).toUInt();
        // The loop does not stop at the first match, so entries that share a number all take the
        // state of their single row.
        for (auto& e : ip.Entries)
          if (e.nInterface == num) e.bChecked = list->item(i)->checkState() == Qt::Checked;
      }
      return true;
    });
  }

  // Troubleshooting.
  if (sheet.bHasTroubleshooting) {
    TroubleshootingPageData& t = sheet.Troubleshooting;
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    v->addWidget(PageIcon(kTroubleshootingIcon));
    auto* options = new QGroupBox(QStringLiteral("Options"));
    auto* ov = new QVBoxLayout(options);
    auto* power = new QCheckBox(QStringLiteral("Reset power"));
    auto* reset = new QCheckBox(QStringLiteral("Reset device on share"));
    power->setObjectName("resetPower");
    reset->setObjectName("resetDevice");
    ov->addWidget(power);
    ov->addWidget(reset);
    auto* sh = new QHBoxLayout;
    sh->addWidget(new QLabel(QStringLiteral("Fast")));
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setObjectName("approximation");
    // The range must be set before the value. setValue clamps to it, so a stored 0 shows as 1, and
    // on a writable page OK then stores 1.
    slider->setRange(1, 10);
    slider->setTickInterval(1);
    slider->setTickPosition(QSlider::TicksBelow);
    sh->addWidget(slider);
    sh->addWidget(new QLabel(QStringLiteral("Smooth")));
    ov->addLayout(sh);
    auto* ch = new QHBoxLayout;
    auto* caching = new QLineEdit(Q(t.strCachingTime));
    caching->setObjectName("caching");
    ch->addWidget(caching);
    ch->addWidget(new QLabel(QStringLiteral("Caching time (ms)")));
    ov->addLayout(ch);
    v->addWidget(options);
    v->addStretch();
    slider->setValue(static_cast<int>(t.dwApproximation));
    // Disabling the options group also disables the caching edit inside it. The two boxes stay
    // unticked on a read-only page whatever the mask holds, so the check below must not read them
    // back.
    if (t.bReadOnly) {
      for (QWidget* w : std::initializer_list<QWidget*>{power, reset, options, slider}) w->setEnabled(false);
    } else {
      power->setChecked(t.dwTSmask & 1);
      reset->setChecked(t.dwTSmask & 2);
    }
    d->Tabs()->addTab(page, QStringLiteral("Troubleshooting"));
    d->m_checks.push_back([&t, power, reset, slider, caching] {
      // The other bits are kept; a read-only page gives back what it received.
      if (!t.bReadOnly) {
        // Bit 0 is the power reset and bit 1 the device reset. For example, a mask of 13 (binary
        // 1101) with power unticked and reset ticked becomes 12 | 2 = 14, with bits 2 and 3
        // untouched.
        t.dwTSmask = (t.dwTSmask & ~3u) | (power->isChecked() ? 1u : 0u) | (reset->isChecked() ? 2u : 0u);
        t.dwApproximation = static_cast<DWORD>(slider->value());
      }
      t.strCachingTime = U(caching->text());
      return true;
    });
  }

  // Authentication.
  if (sheet.bHasAuthentication) {
    AuthenticationPageData& a = sheet.Authentication;
    auto* page = new QWidget;
    auto* v = new QVBoxLayout(page);
    auto* required = new QCheckBox(QStringLiteral("Require authentication"));
    required->setObjectName("required");
    auto* passwordBox = new QGroupBox(QStringLiteral("Password"));
    auto* pv = new QVBoxLayout(passwordBox);
    auto* edit = new QLineEdit;
    edit->setObjectName("password");
    edit->setMaxLength(255);
    auto* show = new QCheckBox(QStringLiteral("Show Password"));
    pv->addWidget(edit);
    pv->addWidget(show);
    v->addWidget(required);
    v->addWidget(passwordBox);
    v->addStretch();
    required->setChecked(a.dwProtected != 0);
    // The placeholder is used just when a password is already set. While it is untouched it stands
    // for that password: Edited() stays false, and OK leaves strPassword alone.
    auto* box = new PasswordBox(edit, show, a.dwProtected != 0);
    // Show Password opens on the first focus of the edit or when Require is ticked, since before
    // that there is no typed text to show.
    show->setEnabled(false);
    edit->setEnabled(!a.bReadOnly && a.dwProtected != 0);
    required->setEnabled(!a.bReadOnly);
    // Clearing on every click means that switching the requirement off and on again also discards
    // the placeholder, so a new password has to be typed before OK is accepted.
    QObject::connect(required, &QCheckBox::clicked, page, [=](bool on) {
      edit->setEnabled(on);
      show->setEnabled(on);
      box->Clear();
    });
    d->Tabs()->addTab(page, QStringLiteral("Authentication"));
    // This is the one check in the sheet that can refuse. It looks at the text just when
    // authentication is required, and reports a password as changed just when the user entered the
    // box or clicked Require.
    d->m_checks.push_back([&a, d, page, required, edit, box] {
      if (required->isChecked()) {
        if (edit->text().isEmpty()) {
          // The page is brought forward before the focus is set, because OK may have been pressed
          // on another tab and the message would then refer to a field the user cannot see.
          d->Tabs()->setCurrentWidget(page);
          edit->setFocus();
          ShowMessage(d, Caption(), Q(kPasswordEmpty), QMessageBox::Critical);
          return false;
        }
        a.dwProtected = 1;
        if (box->Edited()) {
          a.strPassword = U(edit->text());
          a.bPasswordChanged = true;
        }
      } else {
        // Switching protection off leaves strPassword as it was; bPasswordChanged is false, so a
        // reader can tell that the text is not a new entry.
        a.dwProtected = 0;
        a.bPasswordChanged = false;
      }
      return true;
    });
  }
  return dlgp;
}

// ---- Port property page ------------------------------------------------------------------

std::unique_ptr<CDlgSheet> MakePortSheet(QWidget* owner, PortPropertiesSheet& sheet) {
  // As with the device sheet, the check added below holds a reference to the caller's struct,
  // which must outlive the returned dialog.
  auto dlgp = std::make_unique<CDlgSheet>(owner, Q(sheet.strCaption));
  auto* page = new QWidget;
  auto* f = new QFormLayout(page);
  auto* name = new QLineEdit(Q(sheet.strPortName));
  name->setObjectName("portName");
  f->addRow(QStringLiteral("Port:"), name);
  f->addRow(QStringLiteral("Port number:"), new QLabel(Q(sheet.strPortText)));
  auto* tags = new QLineEdit(Q(sheet.strTagText));
  tags->setObjectName("tags");
  f->addRow(QStringLiteral("Tags (comma separated):"), tags);
  auto* group = new QGroupBox(QStringLiteral("Action"));
  auto* gv = new QVBoxLayout(group);
  auto* share = new QRadioButton(QStringLiteral("Share"));
  auto* prevent = new QRadioButton(QStringLiteral("Prevent from sharing"));
  share->setObjectName("share");
  prevent->setObjectName("prevent");
  auto* occupied =
      new QCheckBox(QStringLiteral("Allow connecting when the USB device is occupied by another user."));
  auto* local = new QCheckBox(QStringLiteral("Allow local use until Client connects."));
  for (QWidget* w : std::initializer_list<QWidget*>{share, prevent, occupied, local}) gv->addWidget(w);
  f->addRow(group);
  // A port has no "until unplug" choice here, so index and stored value differ, and this page goes
  // by the item data in both directions.
  auto* ttl = PersistenceCombo(false);
  ttl->setObjectName("persistence");
  f->addRow(QStringLiteral("Action persistence:"), ttl);
  auto* excl = new QButtonGroup(page);
  excl->addButton(share);
  excl->addButton(prevent);
  // As on the device page, both buttons can start unchecked when bShare is neither 1 nor 2, and
  // exclusive mode returns once the state is loaded.
  excl->setExclusive(false);
  share->setChecked(sheet.bShare == 1);
  prevent->setChecked(sheet.bShare == 2);
  excl->setExclusive(true);
  occupied->setEnabled(sheet.bShare == 1);
  local->setEnabled(sheet.bShare == 1);
  occupied->setChecked(sheet.bForceDisconnect == 1);
  local->setChecked(sheet.dwPostponeShare == 1);
  // A stored value of 2 selects the second item; a stored 1 has no item and shows blank.
  SelectData(ttl, sheet.bRuleTTL);
  if (sheet.bEnable == 2)
    for (QWidget* w : std::initializer_list<QWidget*>{share, prevent, local, ttl}) w->setEnabled(false);
  QObject::connect(share, &QRadioButton::clicked, page, [=] {
    occupied->setEnabled(share->isChecked());
    local->setEnabled(share->isChecked());
  });
  QObject::connect(prevent, &QRadioButton::clicked, page, [=] {
    occupied->setEnabled(!prevent->isChecked());
    local->setEnabled(!prevent->isChecked());
  });
  dlgp->Tabs()->addTab(page, QStringLiteral("General"));
  // Stores the page and never refuses. Unlike on the device page, an unticked occupied box is
  // written as 0 here.
  dlgp->m_checks.push_back([&sheet, name, tags, share, prevent, occupied, local, ttl] {
    sheet.strPortName = U(name->text());
    sheet.strTagText = CleanTags(U(tags->text()));
    sheet.bShare = share->isChecked() ? 1 : prevent->isChecked() ? 2 : 0;
    sheet.bForceDisconnect = occupied->isChecked() ? 1 : 0;
    sheet.dwPostponeShare = local->isChecked() ? 1 : 0;
    // With nothing selected the stored persistence is kept, so opening and confirming the page
    // does not replace a value that the combo cannot show.
    if (ttl->currentIndex() >= 0) sheet.bRuleTTL = static_cast<BYTE>(ttl->currentData().toInt());
    return true;
  });
  return dlgp;
}

// ---- Small dialogs -----------------------------------------------------------------------

std::unique_ptr<QDialog> MakePortLabelDialog(QWidget* owner, const std::u16string& portText,
                                             std::u16string& label) {
  auto d = std::make_unique<QDialog>(owner);
  d->setWindowTitle(QStringLiteral("Port Label"));
  auto* f = new QFormLayout(d.get());
  f->addRow(QStringLiteral("Port:"), new QLabel(Q(portText)));
  auto* edit = new QLineEdit(Q(label));
  edit->setObjectName("label");
  f->addRow(QStringLiteral("Port label:"), edit);
  auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  f->addRow(b);
  // The lambda needs a plain pointer, because the unique_ptr is handed to the caller on return
  // while the dialog object itself stays where it is.
  QDialog* raw = d.get();
  // The caller's string is written on OK alone, so Cancel leaves the label as it was; the string
  // must exist as long as the dialog can be confirmed.
  QObject::connect(b, &QDialogButtonBox::accepted, raw, [raw, edit, &label] {
    label = U(edit->text());
    raw->accept();
  });
  QObject::connect(b, &QDialogButtonBox::rejected, raw, &QDialog::reject);
  return d;
}

namespace {
std::shared_ptr<INetResourceSource> g_browseSource;  // null: the hosts the system knows
}  // namespace

// The source is looked up when Browse is clicked and not when the dialog is built, so a change
// also reaches a dialog that is already open.
void SetAddRemoteClientBrowseSource(std::shared_ptr<INetResourceSource> source) {
  g_browseSource = std::move(source);
}

std::unique_ptr<QDialog> MakeAddRemoteClientDialog(QWidget* owner, AddRemoteClientData& data) {
  // The last host and port the user connected to; a missing key or value leaves an empty
  // host and port 33001.
  {
    CProgramSettings settings;
    std::vector<uint8_t> bytes;
    // Host and port passed in by the caller are replaced here, while the message text and the
    // authentication flag are taken over as given.
    data.wPort = 33001;
    data.strHost.clear();
    if (settings.ReadBinary(false, u"LastUsedHost", &bytes, 2048)) {
      // The value is read as 16-bit characters. Halving the size drops an odd trailing byte, so 7
      // bytes give 3 characters and the copy of 6 bytes stays within both buffers.
      std::u16string host(bytes.size() / 2, u'\0');
      std::memcpy(host.data(), bytes.data(), host.size() * 2);
      // The text ends at the first terminator. If there is none, find returns npos and substr
      // takes the whole string.
      const size_t nul = host.find(u'\0');
      data.strHost = host.substr(0, nul);
    }
    // The port is stored low byte first: the bytes E9 80 give 0x80E9, which is 33001. A value of
    // any other length is ignored and the default stays.
    if (settings.ReadBinary(false, u"LastUsedTcpPort", &bytes, 2) && bytes.size() == 2)
      data.wPort = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    if (data.wPort == 0) data.wPort = 33001;  // no client listens on port 0
  }
  auto d = std::make_unique<QDialog>(owner);
  QDialog* raw = d.get();
  raw->setWindowTitle(QStringLiteral("Add Remote USB Client"));
  // The picture runs down the left edge; the fields stand beside it.
  auto* outer = new QHBoxLayout(raw);
  auto* picture = new CIconLabel;
  picture->setObjectName("picture");
  const double scale = GetGlobalImageScale();
  picture->SetIcon(LoadIconScaledMulti(96, 200, kClientPicture, true),
                   QSize(ScaleLength(96, scale), ScaleLength(200, scale)));
  picture->setAlignment(Qt::AlignTop);
  outer->addWidget(picture, 0, Qt::AlignTop);
  outer->addSpacing(ScaleLength(6, scale));
  auto* v = new QVBoxLayout;
  outer->addLayout(v, 1);
  auto* title = new QLabel(QStringLiteral("Quillory Client Location"));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(16);
  font.setBold(true);
  title->setFont(font);
  v->addWidget(title);
  auto* f = new QFormLayout;
  auto* host = new QLineEdit(Q(data.strHost));
  host->setObjectName("host");
  auto* browse = new QPushButton(Q(dlg::kBrowse));
  browse->setObjectName("browse");
  auto* hostRow = new QHBoxLayout;
  hostRow->addWidget(host);
  hostRow->addWidget(browse);
  f->addRow(QStringLiteral("Client IP address or computer name:"), hostRow);
  auto* port = new QSpinBox;
  port->setObjectName("port");
  // Port 0 is no port a client can listen on.
  port->setRange(1, 65535);
  port->setValue(data.wPort);
  f->addRow(QStringLiteral("TCP-port:"), port);
  auto* message = new QTextEdit;
  message->setObjectName("message");
  message->setPlainText(Q(data.strMessage));
  f->addRow(QStringLiteral("Message:"), message);
  v->addLayout(f);
  auto* require = new QCheckBox(QStringLiteral("Require authentication"));
  require->setObjectName("require");
  require->setChecked(data.bRequireAuthentication);
  v->addWidget(require);
  auto* group = new QGroupBox(QStringLiteral("Password"));
  auto* gv = new QVBoxLayout(group);
  auto* password = new QLineEdit;
  password->setObjectName("password");
  password->setEchoMode(QLineEdit::Password);
  gv->addWidget(password);
  v->addWidget(group);
  group->setEnabled(data.bRequireAuthentication);
  auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  v->addWidget(b);
  QPushButton* ok = b->button(QDialogButtonBox::Ok);
  // The edit got its text before the signal below was connected, so the first state of OK has to
  // be set by hand.
  ok->setEnabled(!host->text().isEmpty());
  QObject::connect(host, &QLineEdit::textChanged, raw,
                   [ok](const QString& t) { ok->setEnabled(!t.isEmpty()); });
  QObject::connect(require, &QCheckBox::clicked, raw, [group](bool on) { group->setEnabled(on); });
  QObject::connect(browse, &QPushButton::clicked, raw, [raw, host] {
    CNetworkBrowseDlg chooser(raw, g_browseSource);
    chooser.m_nNetType = kWnncNetLanman;
    if (chooser.exec() != QDialog::Accepted) return;
    // Setting the text refreshes the OK button through the edit's change signal.
    host->setText(Q(dlg::HostFromBrowseName(chooser.Name())));
  });
  // The port is checked before anything is stored, so a refusal leaves the caller's data alone.
  // The password text is handed over whether or not authentication is required; the two values are
  // stored independently.
  QObject::connect(b, &QDialogButtonBox::accepted, raw, [=, &data] {
    if (port->value() < 1 || port->value() > 65535) {
      ShowMessage(raw, Caption(), Q(kTcpPortRange), QMessageBox::Critical);
      return;
    }
    data.strHost = U(host->text());
    data.wPort = static_cast<uint16_t>(port->value());
    data.strMessage = U(message->toPlainText());
    data.bRequireAuthentication = require->isChecked();
    data.strPassword = U(password->text());
    raw->accept();
  });
  QObject::connect(b, &QDialogButtonBox::rejected, raw, &QDialog::reject);
  return d;
}

// ---- Rules dialog --------------------------------------------------------------------------

CRulesDlg::CRulesDlg(QWidget* parent, const RulesDialogData& rules) : QDialog(parent), m_data(rules) {
  setWindowTitle(QStringLiteral("Sharing Rule Manager"));
  auto* v = new QVBoxLayout(this);
  m_list = new CColorListTreeCtrl;
  m_list->setObjectName("ruleList");
  // Row icons one indent unit square: 255 for a rule, 256 for a device under it.
  const int unit = m_list->Unit();
  m_list->SetItemImages({ScaledIcon(kRuleIcon, unit), ScaledIcon(kDeviceIcon, unit)});
  m_list->SetColumnCount(3);
  m_list->SetColumns({QStringLiteral("Rule"), QStringLiteral("Action"), QStringLiteral("Device state")});
  if (!rules.strUnavailable.empty()) {
    // An empty list says why: the rules live in the service.
    auto* note = new QLabel(Q(rules.strUnavailable));
    note->setObjectName("unavailableNote");
    note->setWordWrap(true);
    v->addWidget(note);
  }
  v->addWidget(m_list);
  auto* h = new QHBoxLayout;
  auto* add = new QPushButton(QStringLiteral("Add..."));
  auto* edit = new QPushButton(QStringLiteral("Edit..."));
  auto* del = new QPushButton(QStringLiteral("Delete"));
  auto* close = new QPushButton(QStringLiteral("Close"));
  close->setDefault(true);
  for (QPushButton* b : {add, edit, del}) h->addWidget(b);
  h->addStretch();
  h->addWidget(close);
  v->addLayout(h);
  connect(add, &QPushButton::clicked, this, &CRulesDlg::OnAdd);
  connect(edit, &QPushButton::clicked, this, &CRulesDlg::OnEdit);
  connect(del, &QPushButton::clicked, this, &CRulesDlg::OnDelete);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  resize(640, 420);
  // The editor step is a replaceable function. It returns true after OK and must leave both
  // arguments alone otherwise. This default gives the editor no port chooser; the factory installs
  // a version that does.
  m_runEditor = [](QWidget* owner, ApiRuleRecord* rule, std::u16string* tags) {
    CEditRuleDlg editor(owner);
    editor.SetRule(*rule, *tags);
    if (editor.exec() != QDialog::Accepted) return false;
    *rule = editor.Logic().m_Rule;
    *tags = editor.Logic().m_strTags;
    return true;
  };
  FillRuleList();
  // The rule column takes 1.9 shares of the width, the action and state columns one each.
  const int w = static_cast<int>(width() / 3.9);
  // At a width of 640, w is 164: the rule column gets 311 pixels and the action column 164. No
  // width is set here for the state column.
  m_list->setColumnWidth(0, static_cast<int>(1.9 * w));
  m_list->setColumnWidth(1, w);
}

void CRulesDlg::FillRuleList() {
  // The rows arrive as a flat list in which devices follow their rule, so the last rule row
  // inserted is the parent of the device rows after it. A device row before any rule has no parent
  // yet and goes in at the top level.
  CTreeNode* parent = nullptr;
  for (const RuleListRow& r : BuildRuleRows(m_data.Rules, m_data.Devices)) {
    // The rule number is the key of the row, and Selected turns it back into a lookup in
    // m_data.Rules.
    const int key = static_cast<int>(r.nRuleId);
    if (r.bDevice && parent) {
      m_list->InsertRowWithTexts(parent, 1, Q(r.strTitle), Q(r.strAction), Q(r.strState), key);
    } else {
      parent = m_list->InsertRowWithTexts(nullptr, 0, Q(r.strTitle), Q(r.strAction), Q(r.strState), key);
    }
  }
  m_list->Rebuild();
}

// Replaces the records and builds the list anew. It can arrive while the editor or a question box
// is open on top, so the handlers below must not keep references into m_data across those.
void CRulesDlg::Refresh(const std::map<DWORD, ApiRuleRecord>& rules,
                        const std::map<DWORD, ApiDeviceRecord>& devices) {
  m_data.Rules = rules;
  m_data.Devices = devices;  // the tag texts stay those of the opening
  m_list->ClearRows();
  FillRuleList();
}

// Succeeds just for a row whose key names a rule that is still in m_data. Callers rely on this,
// because indexing the map with an unknown number would insert an empty rule. On failure ruleId is
// not written.
bool CRulesDlg::Selected(DWORD* ruleId) {
  const CTreeNode* node = m_list->CurrentNode();
  if (node == nullptr || node->Row() == nullptr) return false;
  const DWORD id = static_cast<DWORD>(node->Row()->nKey);
  if (node->Row()->nKey == -1 || m_data.Rules.count(id) == 0) return false;
  *ruleId = id;
  return true;
}

// Starts from the editor logic's default record, lets the user edit it and sends the result. The
// list is not touched here; the new rule appears when Refresh delivers the next set of records.
void CRulesDlg::OnAdd() {
  CRuleEditorLogic defaults;
  ApiRuleRecord rule = defaults.m_Rule;
  shellmodel::SetWide(rule.szRuleName, ProposedRuleName(m_data.Rules.size()));
  std::u16string tags;
  if (!m_runEditor(this, &rule, &tags)) return;
  // The packet owns the buffer that Data() points to and must stay alive through the call below.
  // If it could not be built, or the library lacks the function, nothing is sent.
  RulePacket packet = MakeRuleRecordWithText(rule, tags);
  if (!packet.pData || !g_ZqVenApi.ZqVenAddRule) return;
  const uint32_t rc = RunApiCallFor(this, [&] { return g_ZqVenApi.ZqVenAddRule(packet.Data()); });
  if (rc != 0)
    ShowMessage(this, Caption(), Q(AddRuleResultText(rc, IDS_CANNOT_ADD_RULE, m_data.Rules, rule)),
                QMessageBox::Warning);
}

void CRulesDlg::OnEdit() {
  DWORD id = 0;
  if (!Selected(&id)) return;
  // The editor works on copies, because a Refresh during its event loop can replace the map, and
  // because a cancelled edit must leave the dialog's records as they were.
  ApiRuleRecord rule = m_data.Rules[id];
  std::u16string tags = m_data.RuleTexts.count(id) ? m_data.RuleTexts[id] : std::u16string();
  // The packet round trip keeps the tail reading of the service's form.
  RulePacket in = MakeRuleRecordWithText(rule, tags);
  // If no packet could be built, the tag text from m_data is used as it is.
  if (in.pData) tags = TagTextOfPacket(in.Data(), in.cbSize);
  if (!m_runEditor(this, &rule, &tags)) return;
  RulePacket packet = MakeRuleRecordWithText(rule, tags);
  if (!packet.pData || !g_ZqVenApi.ZqVenEditRule) return;
  // The number comes from the record the editor gave back, so m_runEditor has to preserve nRuleId
  // or the change would go to a different rule.
  const uint32_t rc =
      RunApiCallFor(this, [&] { return g_ZqVenApi.ZqVenEditRule(rule.nRuleId, packet.Data()); });
  if (rc != 0)
    ShowMessage(this, Caption(), Q(RuleResultText(rc, IDS_CANT_EDIT_RULE)), QMessageBox::NoIcon);
}

void CRulesDlg::OnDelete() {
  DWORD id = 0;
  // The selection and the API function are both checked before the user is asked, so no question
  // appears that could not be acted on.
  if (!Selected(&id) || !g_ZqVenApi.ZqVenRemoveRule) return;
  // The name is taken before the question opens. A Refresh may drop the rule meanwhile, and from
  // there on just the copied number is used, with no further lookup in the map.
  const QString name = Q(shellmodel::Wide(m_data.Rules[id].szRuleName));
  GuiMessageBoxRequest ask;
  ask.owner = this;
  ask.text = GuiText(kIdsConfirmDeleteRule).arg(name);
  ask.caption = Caption();
  ask.icon = QMessageBox::Question;
  ask.buttons = QMessageBox::Yes | QMessageBox::No;
  if (GuiMessageBox(ask) != QMessageBox::Yes) return;
  const uint32_t rc = RunApiCallFor(this, [&] { return g_ZqVenApi.ZqVenRemoveRule(id); });
  if (rc != 0)
    ShowMessage(this, Caption(), Q(RuleResultText(rc, IDS_CANNOT_REMOVE_RULE)), QMessageBox::NoIcon);
}

// ---- Port chooser --------------------------------------------------------------------------

CPortChooser::CPortChooser(QWidget* parent, ULONGLONG chosen,
                           std::function<std::u16string(ULONGLONG)> deviceText)
    : QDialog(parent), m_chosen(chosen) {
  setWindowTitle(QStringLiteral("Select a USB Port..."));
  auto* v = new QVBoxLayout(this);
  m_tree = new CColorListTreeCtrl;
  m_tree->setObjectName("portTree");
  m_tree->setHeaderHidden(true);
  // Images 0 hub, 1 port with a device, 2 empty port.
  const int unit = m_tree->Unit();
  m_tree->SetItemImages({ScaledIcon(kHubIcon, unit), ScaledIcon(kUsedPortIcon, unit),
                         ScaledIcon(kEmptyPortIcon, unit)});
  m_tree->SetColumnCount(1);
  m_tree->SetColumns({QString()});
  // Only ports can be chosen: a click on a hub leaves the selection where it was.
  m_tree->SetBlockSelection(false);
  m_tree->SetSelectableFilter([](const CTreeNode* n) { return n->Children().empty(); });
  v->addWidget(m_tree);
  auto* b = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  v->addWidget(b);
  connect(b, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(b, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // The locations are fetched in two calls: the first, with a null buffer, asks for the count, and
  // the second fills the buffer. On any failure the vector stays empty and the dialog opens with
  // whatever tree results from that; the status returned is not looked at.
  std::vector<ULONGLONG> locations;
  RunApiCallFor(parent, [&]() -> uint32_t {
    uint32_t count = 0;
    if (!g_ZqVenApi.ZqVenGetPortList || g_ZqVenApi.ZqVenGetPortList(nullptr, &count) != 0 ||
        count == 0 || count > 4096)
      return 1;
    std::vector<uint64_t> buf(count);
    // The second call gets its own counter, because the number of ports may change between the
    // calls. A smaller count uses just the filled part; a larger one would reach past the buffer,
    // so that answer is dropped.
    uint32_t got = count;
    if (g_ZqVenApi.ZqVenGetPortList(buf.data(), &got) == 0 && got <= count)
      locations.assign(buf.begin(), buf.begin() + got);
    return 0;
  });
  // The choice is settled before the tree is built, because the insertion below compares each port
  // with m_chosen to find the row to select.
  m_chosen = ChoosePortLocation(locations, m_chosen);
  const std::vector<PortTreeNode> tree = BuildPortTree(locations, deviceText);
  CTreeNode* select = nullptr;
  int widest = 0;
  const QFontMetrics fm(m_tree->font());
  // A std::function, so that the lambda can call itself for the children. It adds each node before
  // its children and collects the keys, the widest row and the row to select in one pass.
  std::function<void(const PortTreeNode&, CTreeNode*, int)> add = [&](const PortTreeNode& n,
                                                                     CTreeNode* parentNode, int depth) {
    // A location has 64 bits and the row key is an int, so the key is the position in m_prefixes
    // instead. Reading the size before push_back makes the two match: the first node gets key 0
    // and entry 0.
    const int key = static_cast<int>(m_prefixes.size());
    m_prefixes.push_back(n.u64Prefix);
    CTreeNode* node = m_tree->InsertRowWithTexts(parentNode, n.nImage, Q(n.strText), QString(),
                                                 QString(), key);
    // The indent counts one unit more than the depth, and top nodes start at depth 1. With a unit
    // of 20, a top row with 150 pixels of text needs 2 * 20 + 150 = 190.
    widest = std::max(widest, (depth + 1) * unit + fm.horizontalAdvance(Q(n.strText)));
    // Just a node without children can be preselected, the same rule as in the selection filter
    // above; a hub whose prefix equals the choice is passed over.
    if (n.Children.empty() && n.u64Prefix == m_chosen) select = node;
    for (const auto& c : n.Children) add(c, node, depth + 1);
  };
  for (const auto& n : tree) add(n, nullptr, 1);
  m_tree->Rebuild();
  if (select) m_tree->SelectNode(select);
  // Connected after the initial selection, so that selection does not run the handler. From here
  // on each valid row change updates m_chosen at once, and a caller should read it only after
  // Accepted.
  connect(m_tree, &CListTreeCtrl::CurrentNodeChanged, this, [this] {
    const CTreeNode* now = m_tree->CurrentNode();
    if (now == nullptr || now->Row() == nullptr) return;
    const int key = now->Row()->nKey;
    // The key is checked against the table before it is used as an index; a row with any other key
    // leaves the choice unchanged.
    if (key >= 0 && key < static_cast<int>(m_prefixes.size()))
      m_chosen = m_prefixes[static_cast<size_t>(key)];
  });
  // Wide enough for the longest port name (within reason; longer ones show whole in a tool
  // tip).
  const int frame = 2 * style()->pixelMetric(QStyle::PM_DefaultFrameWidth) +
                    style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 40;
  // The width is held between 360 and 720 pixels: a need of 300 gives 360 and one of 900 gives
  // 720. The height is fixed at 380.
  resize(std::clamp(widest + frame + v->contentsMargins().left() + v->contentsMargins().right(),
                    360, 720),
         380);
}

// ---- Factory -------------------------------------------------------------------------------

CDlgFactory::CDlgFactory() { SetShellDialogs(this); }
// The registration is withdrawn just if it is still this object's, so destroying an old factory
// does not disconnect one that was registered after it.
CDlgFactory::~CDlgFactory() {
  if (GetShellDialogs() == this) SetShellDialogs(nullptr);
}

bool CDlgFactory::RunDeviceSheet(QWidget* owner, DevicePropertiesSheet& sheet) {
  // The temporary sheet lives until the end of the full expression, so it is destroyed after exec
  // has returned and the checks have written to the caller's struct.
  return MakeDeviceSheet(owner, sheet)->exec() == QDialog::Accepted;
}
bool CDlgFactory::RunPortSheet(QWidget* owner, PortPropertiesSheet& sheet) {
  return MakePortSheet(owner, sheet)->exec() == QDialog::Accepted;
}
bool CDlgFactory::RunPortLabelDialog(QWidget* owner, const std::u16string& portText,
                                     std::u16string& label) {
  return MakePortLabelDialog(owner, portText, label)->exec() == QDialog::Accepted;
}
void CDlgFactory::RunRulesDialog(QWidget* owner, const RulesDialogData& data) {
  CRulesDlg d(owner, data);
  // The device text function is copied so that the nested lambdas hold their own instance; each
  // editor and each port chooser it opens uses that copy.
  auto chooser = m_deviceText;
  d.m_runEditor = [chooser](QWidget* o, ApiRuleRecord* rule, std::u16string* tags) {
    CEditRuleDlg editor(o);
    editor.SetRule(*rule, *tags);
    // The chooser starts at the location passed in and writes the new one back after OK alone, so
    // Cancel leaves the editor's port as it was.
    editor.SetPortChooser([chooser](QWidget* po, ULONGLONG* loc) {
      CPortChooser c(po, *loc, chooser);
      if (c.exec() != QDialog::Accepted) return false;
      *loc = c.Chosen();
      return true;
    });
    if (editor.exec() != QDialog::Accepted) return false;
    *rule = editor.Logic().m_Rule;
    *tags = editor.Logic().m_strTags;
    return true;
  };
  // The pointer to this local dialog is set just around exec and cleared before the dialog is
  // destroyed, so RefreshRulesDialog finds it while the dialog is open and does nothing otherwise.
  m_pRules = &d;
  d.exec();
  m_pRules = nullptr;
}
void CDlgFactory::RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>& rules,
                                     const std::map<DWORD, ApiDeviceRecord>& devices) {
  if (m_pRules) m_pRules->Refresh(rules, devices);
}
void CDlgFactory::RunTroubleDialog(QWidget* owner, const std::u16string& text) {
  // Called on the API library's thread: the dialog runs on the user-interface thread, and
  // the library's thread goes on at once, so the list keeps following the service.
  QPointer<QWidget> ownerRef(owner);
  // The text is copied into the lambda, because the caller's string may be gone when a queued call
  // runs. If the owner is destroyed in the meantime, the QPointer reads null and the dialog opens
  // without a parent.
  auto run = [ownerRef, text] {
    CDisplayTroubleDlg d(ownerRef.data(), text);
    d.exec();
  };
  // On the user-interface thread the dialog runs directly, and this method returns after it is
  // closed; from another thread it returns as soon as the call is queued.
  if (QThread::currentThread() == qApp->thread())
    run();
  else
    QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
}
bool CDlgFactory::RunAddRemoteClientDialog(QWidget* owner, AddRemoteClientData& data) {
  return MakeAddRemoteClientDialog(owner, data)->exec() == QDialog::Accepted;
}
void CDlgFactory::RunPreferences(QWidget* owner) { RunPreferencesSheet(owner); }
int CDlgFactory::RunAboutBox(QWidget* owner, const AboutBoxData& data) {
  return RunAboutBoxDialog(owner, data);
}
std::unique_ptr<IFindItemDialog> CDlgFactory::CreateFindDialog(QWidget* owner, IFindTarget* target) {
  return std::make_unique<CFindItemDlg>(owner, target);
}
