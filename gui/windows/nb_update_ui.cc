/*
 * Carries an update check from its start to its result on screen. StartUpdateCheck creates the
 * single CNewVersion object, which reports through OnUpdateCheckDone; that call queues Present on
 * the controller's own thread, where a message box or the new-version dialog appears. When the
 * user asked for the check, a progress dialog runs modally meanwhile and Present ends it. The
 * controller does not own that dialog, so StopUpdateCheck has to clear the pointer before the
 * dialog is destroyed. The time of the last check and the automatic-check switch go through the
 * settings adapter.
 */
#include "gui/windows/nb_update_ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>
#include <vector>

#include "foundation/yorbkit/exception.h"
#include "gui/windows/dlg_common.h"
#include "gui/windows/img_icon_label.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/message_box.h"

using dlg::Q;

bool CShellUpdateSettings::GetCheckForNewVersion(DWORD* value, DWORD* notFromPolicy) const {
  return m_settings.GetCheckForNewVersion(value, nullptr, notFromPolicy);
}

bool CShellUpdateSettings::ReadLastCheck(uint64_t* seconds) const {
  std::vector<uint8_t> data;
  // A missing value or one that is not exactly 8 bytes long counts as no recorded check, and
  // *seconds is left untouched.
  if (!m_settings.ReadBinary(false, u"LastCheckNewVer", &data, 8) || data.size() != 8) return false;
  uint64_t v = 0;
  // The bytes are stored least significant first, so the loop starts at the last one and shifts it
  // upwards: 10 0E followed by six zero bytes gives 0x0E10, which is 3600 seconds.
  for (int i = 7; i >= 0; --i) v = (v << 8) | data[static_cast<size_t>(i)];
  *seconds = v;
  return true;
}

void CShellUpdateSettings::WriteLastCheck(uint64_t seconds) {
  uint8_t data[8];
  // Writes the byte order ReadLastCheck expects, whatever the processor's own order is; the two
  // loops must change together.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(seconds >> (8 * i));
  m_settings.WriteBinary(false, u"LastCheckNewVer", data, sizeof(data));
}

void CShellUpdateSettings::DisableCheckForNewVersion() {
  m_settings.DisableCheckForNewVersion(false);
}

CCheckForUpdatesDlg::CCheckForUpdatesDlg(const std::u16string& caption, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(Q(caption));
  setWindowIcon(QApplication::windowIcon());
  auto* bar = new QProgressBar(this);
  bar->setRange(0, 0);  // marquee
  bar->setTextVisible(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Program is checking for new version."), this));
  layout->addWidget(bar);
  layout->addWidget(new QLabel(QStringLiteral("Please wait..."), this));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

namespace {
// A function-local static is built on first use, so the hook can be set from any start-up code
// without depending on initialization order.
NewVersionDialogHook& DialogHook() {
  static NewVersionDialogHook hook;
  return hook;
}
}  // namespace

void SetNewVersionDialogHook(NewVersionDialogHook hook) { DialogHook() = std::move(hook); }

CNewVersionDlg::CNewVersionDlg(const NewVersionConfig& config, const VersionInfoResult& info,
                               DWORD policyFree, QWidget* parent)
    : QDialog(parent), m_config(config), m_info(info) {
  setWindowTitle(QStringLiteral("New Version is Available"));
  setWindowIcon(QApplication::windowIcon());
  // The product's own icon, as on the main window: none from the style.
  auto* icon = new CIconLabel(this);
  icon->setObjectName("mainIcon");
  const int side = ScaleLength(32, GetGlobalImageScale());
  const QIcon mainIcon = LoadIconScaledMulti(32, 32, static_cast<int>(config.nMainIcon), true);
  icon->SetIcon(mainIcon, QSize(side, side));
  // A product icon that cannot be loaded leaves the application's icon, set above, on the window.
  if (!mainIcon.isNull()) setWindowIcon(mainIcon);
  QString heading = Q(kTextNewerAvailable);
  // The text is not a printf format here: "%s" is replaced as plain text, so percent signs in the
  // caption do no harm.
  heading.replace(QStringLiteral("%s"), Q(config.strCaption));
  m_pHeading = new QLabel(heading, this);
  auto* latest = new QLabel(Q(info.strLatestVersion), this);
  QFont bold = latest->font();
  bold.setBold(true);
  latest->setFont(bold);
  auto* current = new QLabel(Q(config.strVersion), this);
  m_pWhatsNew = new QPlainTextEdit(this);
  m_pWhatsNew->setReadOnly(true);
  // The document's line ends are "\r\n"; the editor wants one line feed.
  m_pWhatsNew->setPlainText(Q(info.strWhatsNew).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  m_pCheck = new QCheckBox(QStringLiteral("Don't check for a newer version automatically"), this);
  // When policyFree is zero the box is greyed out, so the user cannot tick it and DontCheckAgain
  // stays false.
  m_pCheck->setEnabled(policyFree != 0);
  auto* buttons = new QDialogButtonBox(this);
  m_pDownload = buttons->addButton(QStringLiteral("Download New Version"), QDialogButtonBox::AcceptRole);
  buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
  m_pDownload->setDefault(true);

  auto* grid = new QGridLayout;
  grid->addWidget(icon, 0, 0, 3, 1, Qt::AlignTop);
  grid->addWidget(m_pHeading, 0, 1, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("Latest version:"), this), 1, 1);
  grid->addWidget(latest, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("Your version:"), this), 2, 1);
  grid->addWidget(current, 2, 2);
  grid->setColumnStretch(2, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(m_pWhatsNew, 1);
  layout->addWidget(m_pCheck);
  layout->addWidget(buttons);
  resize(460, 340);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnDownload(); });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

bool CNewVersionDlg::DontCheckAgain() const { return m_pCheck->isChecked(); }

// The plan is made once and used for both the warning and the download. The warning's answer is
// not used, so the download follows it in every case; the way to avoid it is to cancel this dialog
// instead. The dialog closes after RunDownload has returned, whatever came of it.
void CNewVersionDlg::OnDownload() {
  const DownloadPlan plan = PlanDownload(m_config, m_info);
  if (plan.bWarnMismatch) {
    GuiMessageBoxRequest r;
    r.owner = this;
    r.text = Q(plan.strWarning);
    r.caption = Q(kTextMismatchCaption);
    r.icon = QMessageBox::Warning;
    GuiMessageBox(r);
  }
  RunDownload(m_config, plan);
  accept();
}

CUpdateCheckController::CUpdateCheckController(NewVersionConfig config,
                                               IUpdateCheckSettings* settings,
                                               QWidget* mainWindow,
                                               std::shared_ptr<IVersionDocumentFetcher> fetcher)
    : m_config(std::move(config)),
      m_pSettings(settings),
      m_pMainWindow(mainWindow),
      m_fetcher(std::move(fetcher)) {}

CUpdateCheckController::~CUpdateCheckController() { StopUpdateCheck(); }

bool CUpdateCheckController::StartUpdateCheck(CCheckForUpdatesDlg* dialog) {
  // An existing check is kept and the dialog passed in is ignored, which is why
  // CheckForNewVersionNow stops the old check first.
  if (m_check) return true;
  if (!m_pSettings) return false;
  try {
    m_check = std::make_unique<CNewVersion>(m_config, m_pSettings, dialog != nullptr, this, m_fetcher);
  } catch (yorbkit::CYorbException* e) {
    // The exception is thrown as a pointer, so the handler has to take ownership to free it.
    std::unique_ptr<yorbkit::CYorbException> owned(e);
    return false;
  }
  // Set after the check's thread may already be running. Present still finds it, because it is
  // queued and runs only once this thread is back in an event loop.
  m_pCheckDialog = dialog;
  return true;
}

void CUpdateCheckController::StopUpdateCheck() {
  // The thread is joined before the pointer is cleared, so no check is still running when the
  // caller lets its dialog go.
  m_check.reset();  // joins the check thread
  m_pCheckDialog = nullptr;
}

void CUpdateCheckController::CheckForNewVersionNow() {
  CCheckForUpdatesDlg dialog(m_config.strCaption, m_pMainWindow);
  StopUpdateCheck();
  if (StartUpdateCheck(&dialog)) {
    // Returns when the user cancels or when Present rejects the dialog. The stop that follows
    // clears m_pCheckDialog while the local dialog still exists.
    dialog.exec();
    StopUpdateCheck();
  }
}

void CUpdateCheckController::OnUpdateCheckDone(const UpdateCheckOutcome& outcome) {
  // The check thread never waits on a window: the outcome is shown by the user-interface
  // thread, and dropped when this controller is gone by then.
  QMetaObject::invokeMethod(this, [this, outcome] { Present(outcome); }, Qt::QueuedConnection);
}

void CUpdateCheckController::Present(const UpdateCheckOutcome& outcome) {
  // Kept in a local because the message box and dialog below run their own event loops, during
  // which StopUpdateCheck may clear the member. The comparison at the end then leaves alone a
  // dialog that is no longer the current one.
  CCheckForUpdatesDlg* checkDialog = m_pCheckDialog;
  if (checkDialog) checkDialog->hide();
  const UpdateNotice notice = NoticeFor(outcome);
  if (notice == UpdateNotice::kCannotConnect || notice == UpdateNotice::kUpToDate) {
    GuiMessageBoxRequest r;
    r.owner = m_pMainWindow;
    r.caption = Q(m_config.strCaption);
    r.text = Q(notice == UpdateNotice::kUpToDate ? kTextUpToDate : kTextCannotConnect);
    r.icon = notice == UpdateNotice::kUpToDate ? QMessageBox::Information : QMessageBox::Critical;
    GuiMessageBox(r);
  } else if (notice == UpdateNotice::kNewVersionDialog) {
    CNewVersionDlg dialog(m_config, outcome.info, outcome.dwPolicyFree, m_pMainWindow);
    if (DialogHook())
      DialogHook()(dialog);
    else
      dialog.exec();
    // Read after Cancel as well as after a download, so ticking the box counts however the dialog
    // was closed.
    if (dialog.DontCheckAgain()) m_pSettings->DisableCheckForNewVersion();
  }
  // Ends the check dialog's modal run, as its Cancel would.
  if (checkDialog && checkDialog == m_pCheckDialog) checkDialog->reject();
  // Emitted for notices that show no window too, so a listener hears about each outcome presented.
  emit OutcomePresented();
}
