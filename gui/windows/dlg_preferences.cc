/*
 * Builds the Preferences sheet from values read from the service and sends the user's changes back
 * at OK. The five page builders share one PreferencesPages by reference: the General and Logging
 * tabs store choices in it as they are clicked, while the other three add a check to m_checks that
 * tests their controls and copies them in. RunPreferencesSheet reads the service, builds the sheet
 * and appends a last check that writes the collected pages through AcceptPreferences, so it relies
 * on the checks running in the order they were added. Service calls go to the API worker through
 * RunStep or RunApiCallFor.
 */
#include "gui/windows/dlg_preferences.h"

#include <QButtonGroup>
#include <cstring>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "foundation/yorbkit/exception.h"
#include "gui/app/api_binding.h"
#include "gui/app/shell_strings.h"
#include "gui/windows/api_call.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/log_view_copy.h"
#include "gui/windows/message_box.h"
#include "gui/windows/dlg_common.h"
#include "gui/windows/gui_settings.h"
#include "pal/format.h"

using namespace dlg;

namespace {

// An edit just wide enough for its digits, with the frame and text margins around them.
void FitDigits(QLineEdit* edit, int digits) {
  const QFontMetrics fm(edit->font());
  const QMargins m = edit->textMargins();
  // The width is that of a run of zeros, "0000" for the ping fields, in the font and style the
  // edit has at this moment; a later font or style change does not resize it.
  edit->setFixedWidth(fm.horizontalAdvance(QString(digits, QLatin1Char('0'))) + m.left() + m.right() +
                      fm.averageCharWidth() + 2 * edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) + 8);
}

QString Caption() { return Q(kCaption); }

// A group the service did not answer for: disabled, with a note instead of made-up values,
// and a line that says why when the answer told (the service down, or rights).
void MarkUnread(QWidget* group, QVBoxLayout* layout, const PreferencesRead& read) {
  // A null group means the caller has disabled its controls itself and wants only the note. The
  // note goes to the current end of the layout, so the point at which a page makes this call
  // decides where the note appears.
  if (group) group->setEnabled(false);
  QString text = GuiText(kIdsGroupNotRead);
  const std::u16string cause = ApiFailureCause(read.dwReadResult);
  if (!cause.empty()) text += QStringLiteral("\n") + Q(cause);
  auto* note = new QLabel(text);
  note->setObjectName("notRead");
  note->setWordWrap(true);
  layout->addWidget(note);
}

// Adds no check to the sheet. The sleep choice goes into p on each click; the update option is not
// part of p at all and is saved through its hook at once, so cancelling the sheet does not undo
// it.
QWidget* GeneralPage(CDlgSheet* d, const PreferencesRead& read, PreferencesPages& p,
                     const PreferencesHooks& hooks) {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  auto* group = new QGroupBox(QStringLiteral("Prevent computer from sleeping"));
  auto* gv = new QVBoxLayout(group);
  auto* r2 = new QRadioButton(QStringLiteral("When there are devices connected to Client"));
  auto* r1 = new QRadioButton(QStringLiteral("When there are shared or connected devices"));
  auto* r0 = new QRadioButton(QStringLiteral("Never"));
  r2->setObjectName("sleep2");
  r1->setObjectName("sleep1");
  r0->setObjectName("sleep0");
  auto* bg = new QButtonGroup(page);
  // The button ids are the dwPreventSleep values themselves, so the click handler can store the id
  // directly and the display order (2, 1, 0) is free to differ.
  bg->addButton(r0, 0);
  bg->addButton(r1, 1);
  bg->addButton(r2, 2);
  for (QRadioButton* r : {r2, r1, r0}) gv->addWidget(r);
  // A value above 2 has no button, and button() returns null for an unknown id. In that case
  // nothing is ticked and p keeps the value until the user picks a choice.
  if (p.dwPreventSleep <= 2) bg->button(static_cast<int>(p.dwPreventSleep))->setChecked(true);
  QObject::connect(bg, &QButtonGroup::idClicked, page,
                   [&p](int id) { p.dwPreventSleep = static_cast<uint32_t>(id); });
  v->addWidget(group);
  if (!read.bOptionsRead) MarkUnread(group, v, read);
  auto* update = new QCheckBox(QStringLiteral("Check for new program version every 15 days"));
  update->setObjectName("checkUpdates");
  // Held by shared pointer because the click handler outlives this call. The handler flips the
  // flag instead of reading the box; the two stay in step because the box starts from the same
  // flag. Any nonzero value becomes 0, and 0 becomes 1.
  auto flag = std::make_shared<DWORD>(hooks.readCheckForNewVersion ? hooks.readCheckForNewVersion() : 0);
  update->setChecked(*flag != 0);
  QObject::connect(update, &QCheckBox::clicked, page, [flag, hooks](bool) {
    *flag = *flag ? 0 : 1;
    if (hooks.writeCheckForNewVersion) hooks.writeCheckForNewVersion(*flag);
  });
  v->addWidget(update);
  v->addStretch();
  return page;
}

// A control whose group was not read is disabled, and the check below takes a disabled port or
// interval field as the sign to skip its test. Disabling one of these for another reason would
// switch off its validation too.
QWidget* NetworkPage(CDlgSheet* d, const PreferencesRead& read, PreferencesPages& p) {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  auto* text = new QLabel(QStringLiteral(
      "Specify TCP-port for accessing USB devices shared on this computer.\n\nATTENTION! Use the "
      "same TCP-port on client computers when add USB devices."));
  text->setWordWrap(true);
  v->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(QStringLiteral("TCP-port:")));
  auto* port = new QLineEdit(QString::number(p.dwTcpPort));
  port->setObjectName("tcpPort");
  // Limits typing to digits but not to the port range: an empty text or 9999999999 gets through,
  // and CheckNetworkPage has to judge it at OK. Ten digits can exceed 32 bits, which is why the
  // arrows read the text with toLongLong.
  port->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,10}"), port));
  row->addWidget(port);
  auto* up = new QToolButton;
  up->setArrowType(Qt::UpArrow);
  auto* down = new QToolButton;
  down->setArrowType(Qt::DownArrow);
  down->setObjectName("portDown");
  row->addWidget(up);
  row->addWidget(down);
  // The up arrow adds one; anything outside the port range becomes 65535.
  auto step = [port](int delta) {
    port->setText(QString::number(SpinPort(port->text().toLongLong(), delta)));
  };
  // SpinPort subtracts its delta, so up passes -1 and down passes 1: from 33000 up gives 33001 and
  // down gives 32999. Down from 0 leaves the range and so lands on 65535.
  QObject::connect(up, &QToolButton::clicked, page, [step] { step(-1); });
  QObject::connect(down, &QToolButton::clicked, page, [step] { step(1); });
  v->addLayout(row);
  auto* upnp = new QCheckBox(QStringLiteral("Enable UPnP port mapping"));
  upnp->setObjectName("upnp");
  upnp->setChecked(p.dwUPnP != 0);
  v->addWidget(upnp);
  auto* aliasGroup = new QGroupBox(QStringLiteral("Alias Name"));
  auto* av = new QVBoxLayout(aliasGroup);
  auto* alias = new QLineEdit(Q(p.strAlias.substr(0, 32)));
  alias->setObjectName("alias");
  alias->setMaxLength(32);
  auto* show = new QCheckBox(QStringLiteral("Show Alias Names of other computers, if specified"));
  show->setObjectName("showAliases");
  show->setChecked(p.dwShowOthers != 0);
  av->addWidget(alias);
  av->addWidget(show);
  v->addWidget(aliasGroup);
  auto* ping = new QHBoxLayout;
  ping->addWidget(new QLabel(QStringLiteral("Send ping packets every")));
  auto* interval = new QLineEdit(Q(p.strPingInterval));
  interval->setObjectName("pingInterval");
  interval->setMaxLength(4);
  FitDigits(interval, 4);
  ping->addWidget(interval);
  ping->addWidget(new QLabel(QStringLiteral("seconds of inactivity")));
  ping->addStretch();
  v->addLayout(ping);
  auto* brk = new QHBoxLayout;
  brk->addWidget(new QLabel(QStringLiteral("Break connection if nothing received for")));
  auto* timeout = new QLineEdit(Q(p.strPingTimeout));
  timeout->setObjectName("pingTimeout");
  timeout->setMaxLength(4);
  FitDigits(timeout, 4);
  brk->addWidget(timeout);
  brk->addWidget(new QLabel(QStringLiteral("seconds")));
  brk->addStretch();
  v->addLayout(brk);
  bool unread = false;
  // Each entry ties one read flag to the controls it covers. The alias entry names just the group
  // box, since a disabled parent disables the edit and check box inside it. However many groups
  // are missing, the page gets a single note.
  for (auto [ok, widgets] :
       {std::pair<bool, std::vector<QWidget*>>{read.bPortRead, {port, up, down}},
        {read.bUPnPRead, {upnp}},
        {read.bAliasRead, {aliasGroup}},
        {read.bOptionsRead, {interval, timeout}}}) {
    if (ok) continue;
    unread = true;
    for (QWidget* w : widgets) w->setEnabled(false);
  }
  if (unread) MarkUnread(nullptr, v, read);
  v->addStretch();
  d->m_checks.push_back([d, page, &p, port, upnp, alias, show, interval, timeout] {
    p.dwUPnP = upnp->isChecked() ? 1 : 0;
    p.strAlias = U(alias->text());
    p.dwShowOthers = show->isChecked() ? 1 : 0;
    // Starting from the current port means that a disabled port field leaves p.dwTcpPort as it was
    // when value is stored at the end.
    uint32_t value = p.dwTcpPort;
    std::u16string err =
        port->isEnabled() ? CheckNetworkPage(U(port->text()), &value) : std::u16string();
    // The ping times are tested only once the port has passed, so the user sees one message at a
    // time. The port and ping texts reach p only after both tests; the UPnP and alias values
    // stored earlier are simply overwritten by the next OK.
    if (err.empty() && interval->isEnabled())
      err = CheckPingTimes(U(interval->text()), U(timeout->text()));
    if (!err.empty()) {
      d->Tabs()->setCurrentWidget(page);
      ShowMessage(page, Caption(), Q(err), QMessageBox::Critical);
      return false;
    }
    p.strPingInterval = U(interval->text());
    p.strPingTimeout = U(timeout->text());
    p.dwTcpPort = value;
    return true;
  });
  return page;
}

QWidget* AuthenticationPage(CDlgSheet* d, const PreferencesRead& read, PreferencesPages& p) {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  auto* text = new QLabel(QStringLiteral(
      "Enable password protection to prevent unauthorized access to the Quillory Server. To "
      "change the password, enter a new one in the Password field."));
  text->setWordWrap(true);
  v->addWidget(text);
  auto* required = new QCheckBox(QStringLiteral("Require authentication"));
  required->setObjectName("required");
  required->setChecked(p.dwUsePassword != 0);
  v->addWidget(required);
  auto* group = new QGroupBox(QStringLiteral("Password"));
  auto* gv = new QVBoxLayout(group);
  auto* edit = new QLineEdit;
  edit->setObjectName("password");
  edit->setMaxLength(255);
  edit->setEchoMode(QLineEdit::Password);
  auto* show = new QCheckBox(QStringLiteral("Show Password"));
  gv->addWidget(edit);
  gv->addWidget(show);
  v->addWidget(group);
  if (!read.bPasswordRead) {
    required->setEnabled(false);
    group->setEnabled(false);
    MarkUnread(nullptr, v, read);
  }
  v->addStretch();
  // The service never sends the password back, only whether one is used; it refuses
  // protection without a password, so protection on means one is stored. The box shows a
  // placeholder for it; left untouched, nothing new is sent and the stored one stays.
  if (p.dwUsePassword != 0) edit->setText(Q(kPasswordPlaceholder));
  // Tells whether the box holds the user's own text or still the placeholder. The focus filter
  // sets it, and the Show Password handler and the check read it, so all three share one flag that
  // lives as long as they do.
  auto edited = std::make_shared<bool>(false);
  edit->setEnabled(p.dwUsePassword != 0);
  show->setEnabled(p.dwUsePassword != 0);
  QObject::connect(required, &QCheckBox::clicked, page, [edit, show](bool on) {
    edit->setEnabled(on);
    show->setEnabled(on);
  });
  QObject::connect(show, &QCheckBox::clicked, page, [edit, edited](bool on) {
    // Until the user has entered the box, its text is only the placeholder, so it stays masked;
    // showing it in clear would pass it off as the stored password.
    edit->setEchoMode(on && *edited ? QLineEdit::Normal : QLineEdit::Password);
  });
  // Empties the box the first time it gets the focus, so that typing never mixes with the
  // placeholder. The filter is a child of the edit and is destroyed with it.
  struct FocusClear : QObject {
    QLineEdit* e;
    std::shared_ptr<bool> edited;
    FocusClear(QLineEdit* e_, std::shared_ptr<bool> ed) : QObject(e_), e(e_), edited(std::move(ed)) {}
    bool eventFilter(QObject* o, QEvent* ev) override {
      // Runs once: after the flag is set, later focus changes keep what the user typed. Returning
      // false lets the edit handle the focus event as usual.
      if (o == e && ev->type() == QEvent::FocusIn && !*edited) {
        e->clear();
        *edited = true;
      }
      return false;
    }
  };
  edit->installEventFilter(new FocusClear(edit, edited));
  d->m_checks.push_back([d, page, &p, required, edit, edited] {
    if (!required->isEnabled()) return true;  // not read: nothing to check or send
    // Turning protection on where none was in use starts with an empty box, so a password has to
    // be typed. A box that was entered, and thereby emptied, is refused here as well if nothing
    // was typed.
    if (required->isChecked() && edit->text().isEmpty()) {
      d->Tabs()->setCurrentWidget(page);
      edit->setFocus();
      ShowMessage(page, Caption(), Q(kPasswordEmpty), QMessageBox::Critical);
      return false;
    }
    p.dwUsePassword = required->isChecked() ? 1 : 0;
    // Copied only when edited, so the placeholder text does not end up in p.strPassword as if it
    // were a new password.
    if (*edited) p.strPassword = U(edit->text());
    p.bPasswordEdited = *edited;
    return true;
  });
  return page;
}

QWidget* SecurityPage(CDlgSheet* d, const PreferencesRead& read, PreferencesPages& p) {
  auto* page = new QWidget;
  auto* f = new QVBoxLayout(page);
  auto* use = new QCheckBox(QStringLiteral("Use server certificates"));
  use->setObjectName("useCertificates");
  f->addWidget(use);
  struct PathRow {
    QLabel* label;
    QCheckBox* check;
    QLineEdit* edit;
    QPushButton* browse;
  };
  // Adds one file row to the page: a label, or the given check box in its place, above a path edit
  // and a Browse button. With a check box, labelText is unused and the returned label is null, so
  // callers must not touch it. Rows appear in the order of the calls.
  auto row = [&](const char* labelText, QCheckBox* check, const std::u16string& path,
                 const char* name) {
    PathRow r{nullptr, check, new QLineEdit(Q(path)), new QPushButton(QStringLiteral("Browse..."))};
    r.edit->setObjectName(name);
    if (check == nullptr) {
      r.label = new QLabel(QString::fromUtf8(labelText));
      f->addWidget(r.label);
    } else {
      f->addWidget(check);
    }
    auto* h = new QHBoxLayout;
    h->addWidget(r.edit);
    h->addWidget(r.browse);
    f->addLayout(h);
    QLineEdit* e = r.edit;
    QObject::connect(r.browse, &QPushButton::clicked, page, [page, e] {
      const QString file = QFileDialog::getOpenFileName(page, QString(), e->text(),
                                                        QStringLiteral("All files(*.*) (*)"));
      // A cancelled file dialog returns an empty name, which must not wipe the path already
      // entered.
      if (!file.isEmpty()) e->setText(file);
    });
    return r;
  };
  const PathRow cert = row("Certificate file", nullptr, p.strCert, "certificate");
  const PathRow key = row("Private key file", nullptr, p.strKey, "privateKey");
  auto* caCheck = new QCheckBox(QStringLiteral("Certification Authorities chain file"));
  caCheck->setObjectName("caChain");
  const PathRow ca = row("", caCheck, p.strCaChain, "caChainPath");
  auto* clientCheck = new QCheckBox(QStringLiteral("Use client authentication"));
  clientCheck->setObjectName("clientAuth");
  f->addWidget(clientCheck);
  const PathRow list = row("Client authentication certificate list file", nullptr, p.strClientList,
                           "clientList");
  auto* revCheck = new QCheckBox(QStringLiteral("Certificate revocation list"));
  revCheck->setObjectName("revocation");
  const PathRow rev = row("", revCheck, p.strRevocation, "revocationPath");
  auto* cn = new QCheckBox(QStringLiteral("Check common name"));
  cn->setObjectName("commonName");
  f->addWidget(cn);
  f->addStretch();
  use->setChecked(p.bTlsEnabled);
  caCheck->setChecked(p.bCaChain);
  clientCheck->setChecked(p.bClientList);
  revCheck->setChecked(p.bRevocation);
  cn->setChecked(p.bCommonName);

  // Enables controls in three levels: the main box opens the certificate, key, chain and client
  // options; client authentication opens its list, the revocation box and the common name box; the
  // chain and revocation paths also need their own box ticked. Pointers are captured by value
  // because the handler runs long after this function returns.
  auto update = [=] {
    const bool on = use->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{cert.label, cert.edit, cert.browse, key.label,
                                                      key.edit, key.browse, caCheck, clientCheck})
      w->setEnabled(on);
    ca.edit->setEnabled(on && caCheck->isChecked());
    ca.browse->setEnabled(on && caCheck->isChecked());
    const bool client = on && clientCheck->isChecked();
    for (QWidget* w :
         std::initializer_list<QWidget*>{list.label, list.edit, list.browse, revCheck, cn})
      w->setEnabled(client);
    rev.edit->setEnabled(client && revCheck->isChecked());
    rev.browse->setEnabled(client && revCheck->isChecked());
  };
  // The clicked signal comes only from user action, not from setChecked, so the starting state has
  // to be applied by hand, after the boxes have their values.
  update();
  for (QCheckBox* c : {use, caCheck, clientCheck, revCheck})
    QObject::connect(c, &QCheckBox::clicked, page, update);
  // Must follow update(), which would enable controls again. The main box is disabled too, so no
  // click can rerun update(). The note is created after the loop and therefore stays enabled.
  if (!read.bCertRead) {
    // Unknown settings are not offered for change (an OK would replace them with blanks).
    for (QWidget* w : page->findChildren<QWidget*>()) w->setEnabled(false);
    MarkUnread(nullptr, f, read);
  }
  // Copies every control into p before testing, since CheckSecurityPage works on the whole of p.
  // After a refusal p holds the rejected values until the next OK overwrites them. Paths are kept
  // even when their check box is off; the flags say whether the option is in use.
  d->m_checks.push_back([=, &p] {
    p.bTlsEnabled = use->isChecked();
    p.strCert = U(cert.edit->text());
    p.strKey = U(key.edit->text());
    p.bCaChain = caCheck->isChecked();
    p.strCaChain = U(ca.edit->text());
    p.bClientList = clientCheck->isChecked();
    p.strClientList = U(list.edit->text());
    p.bRevocation = revCheck->isChecked();
    p.strRevocation = U(rev.edit->text());
    p.bCommonName = cn->isChecked();
    const std::u16string err = CheckSecurityPage(p);
    if (!err.empty()) {
      d->Tabs()->setCurrentWidget(page);
      ShowMessage(page, Caption(), Q(err), QMessageBox::Critical);
      return false;
    }
    return true;
  });
  return page;
}

QWidget* LoggingPage(CDlgSheet* d, const PreferencesRead& read, PreferencesPages& p,
                     const std::u16string& logPath, const PreferencesHooks& hooks) {
  auto* page = new QWidget;
  auto* v = new QVBoxLayout(page);
  auto* group = new QGroupBox(QStringLiteral("Log level"));
  auto* gv = new QHBoxLayout(group);
  auto* level = new QComboBox;
  level->setObjectName("logLevel");
  for (const char16_t* name : kLogLevelNames) level->addItem(Q(name));
  // A level above 3 is displayed as debug, but p.dwLogLevel keeps the real number, so merely
  // opening the page changes nothing.
  level->setCurrentIndex(LogLevelIndex(p.dwLogLevel));
  level->setEnabled(read.bLogLevelRead);
  gv->addWidget(level);
  v->addWidget(group);
  auto* h = new QHBoxLayout;
  auto* clear = new QPushButton(QStringLiteral("Clear Log"));
  clear->setObjectName("clearLog");
  auto* view = new QPushButton(QStringLiteral("View Log"));
  h->addWidget(clear);
  h->addWidget(view);
  h->addStretch();
  v->addLayout(h);
  v->addStretch();
  // The activated signal also fires when the user picks the item already shown, hence the
  // comparison. Once set, bLogLevelChanged stays set even if the user goes back to the first
  // level.
  QObject::connect(level, &QComboBox::activated, page, [&p](int index) {
    const uint32_t l = LogLevelOfIndex(index);
    if (l != p.dwLogLevel) {
      p.dwLogLevel = l;
      p.bLogLevelChanged = true;
    }
  });
  // Clears the log right after the confirmation, independently of OK or Cancel. The hook returns 0
  // on success; 8 selects the text about rights, and any other code the general failure text.
  QObject::connect(clear, &QPushButton::clicked, page, [page, hooks] {
    if (!hooks.clearLog) return;
    GuiMessageBoxRequest ask;
    ask.owner = page;
    ask.text = GuiText(kIdsConfirmClearLog);
    ask.caption = Caption();
    ask.icon = QMessageBox::Question;
    ask.buttons = QMessageBox::Yes | QMessageBox::No;
    if (GuiMessageBox(ask) != QMessageBox::Yes) return;
    if (const uint32_t r = hooks.clearLog())
      ShowMessage(page, Caption(), r == 8 ? GuiText(39) : GuiText(kIdsCannotClearLog),
                  QMessageBox::Critical);
  });
  view->setObjectName("viewLog");
  // Does nothing when the service gave no log path. Failing to make the copy and failing to open
  // it are reported separately: the first with the reason from MakeLogViewCopy, the second with
  // the path of the copy, so the user can still open it by hand.
  QObject::connect(view, &QPushButton::clicked, page, [page, logPath, hooks] {
    if (logPath.empty()) return;
    // The viewer gets a readable UTF-8 copy; the path is the service's own answer.
    QString copy, why;
    if (!MakeLogViewCopy(Q(logPath), &copy, &why)) {
      ShowMessage(page, Caption(), GuiText(kIdsCannotShowLog) + QLatin1Char('\n') + why,
                  QMessageBox::Critical);
      return;
    }
    // A hook, when set, replaces the desktop's default handler for the file; either way the result
    // says whether a viewer was started.
    const bool shown = hooks.openTextFile ? hooks.openTextFile(copy)
                                          : QDesktopServices::openUrl(QUrl::fromLocalFile(copy));
    if (!shown)
      ShowMessage(page, Caption(),
                  GuiText(kIdsCannotShowLog) + QLatin1Char('\n') + GuiText(kIdsNoLogViewer).arg(copy),
                  QMessageBox::Critical);
  });
  return page;
}

}  // namespace

// The sheet's handlers keep a reference to pages, which must therefore outlive the returned sheet.
// In contrast, read is used only while the pages are built, and the hooks are copied into the
// handlers that need them.
std::unique_ptr<CDlgSheet> MakePreferencesSheet(QWidget* owner, const PreferencesRead& read,
                                                PreferencesPages& pages,
                                                const PreferencesHooks& hooks) {
  auto d = std::make_unique<CDlgSheet>(owner, QStringLiteral("Preferences"));
  // The tab order must match the PreferencesPage enum, because AcceptPreferences uses the page
  // number of a refused group directly as a tab index.
  d->Tabs()->addTab(GeneralPage(d.get(), read, pages, hooks), QStringLiteral("General"));
  d->Tabs()->addTab(NetworkPage(d.get(), read, pages), QStringLiteral("Network"));
  d->Tabs()->addTab(AuthenticationPage(d.get(), read, pages), QStringLiteral("Authentication"));
  d->Tabs()->addTab(SecurityPage(d.get(), read, pages), QStringLiteral("SSL Security"));
  d->Tabs()->addTab(LoggingPage(d.get(), read, pages, read.strLogPath, hooks),
                    QStringLiteral("Logging"));
  return d;
}

namespace {

// Runs one step with the service on the API worker; a CYorbException the step throws comes
// back to the calling thread instead of ending the worker.
uint32_t RunStep(QWidget* owner, const std::function<uint32_t()>& step) {
  yorbkit::CYorbExceptionPtr thrown;
  // The step and the locals are captured by reference, so this depends on the call returning only
  // after the step has finished. The 1 returned after a caught exception is never seen by the
  // caller, because the exception is thrown again below.
  const uint32_t result = RunApiCallFor(owner, [&]() -> uint32_t {
    try {
      return step();
    } catch (yorbkit::CYorbException* e) {
      thrown.reset(e);
      return 1;
    }
  });
  // Ownership passes to whoever catches the pointer, so it is released from the holder first;
  // otherwise the holder would delete the object while it is in flight.
  if (thrown) throw thrown.release();
  return result;
}

}  // namespace

// Returns true only when everything changed was written. On a refusal it brings the tab of the
// refused group to the front, shows the message and returns false, which as a check result keeps
// the sheet open.
bool AcceptPreferences(CDlgSheet* sheet, PreferencesRead* read, const PreferencesPages& pages) {
  PreferencesWriteResult result;
  // RunStep passes back just a code, so the full result, with its page and message, comes out
  // through the captured variable.
  RunStep(sheet, [&] {
    result = WritePreferences(read, pages);
    return result.dwResult;
  });
  if (result.dwResult == 0) return true;
  // The page number is -1 when no particular page is to blame; the current tab then stays in
  // front.
  if (result.nPage >= 0 && result.nPage < sheet->Tabs()->count())
    sheet->Tabs()->setCurrentIndex(result.nPage);
  ShowMessage(sheet, Caption(), Q(result.strMessage), QMessageBox::Critical);
  return false;
}

static QString CannotGetPreferencesText(const yorbkit::CYorbException& e) {
  const std::u16string detail =
      pal::FormatString(GuiText(62259).toStdU16String().c_str(), static_cast<int>(e.m_dwError),
                        e.m_sSource, static_cast<int>(e.m_nLine), e.m_sText);
  return GuiText(61287) + QStringLiteral("\r\n") + Q(detail);
}

void RunPreferencesSheet(QWidget* owner) {
  auto read = std::make_unique<PreferencesRead>();
  // Declared outside the try block, like read, because the sheet's checks refer to both while it
  // runs and the wipe at the end needs them on the normal and the exception path alike.
  PreferencesPages pages;
  try {
    bool certRead = false;
    RunStep(owner, [&] {
      certRead = ReadPreferences(read.get());
      return 0u;
    });
    // Missing TLS settings do not stop the sheet: after this message it still opens, with the
    // controls of the security page disabled and the other groups usable.
    if (!certRead)
      ShowMessage(owner, Caption(),
                  Q(WithApiFailureCause(u"Error while loading SSL security settings",
                                        read->dwReadResult)),
                  QMessageBox::Critical);
    pages = PagesFromRead(*read);
    PreferencesHooks hooks;
    hooks.clearLog = [owner] {
      // An API library without this function counts as failure code 1, so the user gets the
      // message that the log cannot be cleared instead of a call through a null pointer.
      return RunApiCallFor(owner, [] { return g_ZqVenApi.ZqVenLogClear ? g_ZqVenApi.ZqVenLogClear() : 1u; });
    };
    hooks.readCheckForNewVersion = [] {
      CProgramSettings settings;
      DWORD value = 0;
      if (!settings.GetCheckForNewVersion(&value)) value = 0;
      return value;
    };
    hooks.writeCheckForNewVersion = [](DWORD value) {
      CProgramSettings settings;
      settings.WriteDword(false, u"CheckForNewVersion", value);
    };
    auto sheet = MakePreferencesSheet(owner, *read, pages, hooks);
    // A refused group keeps the sheet open on its page with the user's entries. An exception
    // cannot pass through the sheet's own loop: it closes the sheet and is reported below.
    CDlgSheet* raw = sheet.get();
    PreferencesRead* baseline = read.get();
    yorbkit::CYorbExceptionPtr failed;
    // Appended after the pages' own checks, so that pages already holds the tested values when
    // they are sent. Added any earlier, it would write values from before the user's last edits.
    sheet->m_checks.push_back([raw, baseline, &pages, &failed] {
      try {
        return AcceptPreferences(raw, baseline, pages);
      } catch (yorbkit::CYorbException* e) {
        failed.reset(e);
        raw->reject();
        return false;
      }
    });
    sheet->exec();
    // Thrown again only after exec() has returned, which lets the handler below report failures
    // from reading and from writing in the same way.
    if (failed) throw failed.release();
  } catch (yorbkit::CYorbException* e) {
    // Takes ownership of the thrown pointer at once, so the exception object is freed after the
    // message has been shown.
    const yorbkit::CYorbExceptionPtr own = yorbkit::Own(e);
    ShowMessage(owner, Caption(), CannotGetPreferencesText(*own), QMessageBox::Critical);
  }
  // The stored password leaves memory with the sheet.
  std::fill(pages.strPassword.begin(), pages.strPassword.end(), u'\0');
  std::memset(&read->Password, 0, sizeof(read->Password));
}
