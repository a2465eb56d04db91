/*
 * Starts the console, serves its application commands and takes it down again. InitInstance()
 * loads the configuration and settings, handles the switches that end the run early, claims the
 * instance channel, and then builds the model, frame and update controller. A socket notifier
 * brings wake and exit requests from other instances into the user-interface loop. ExitInstance()
 * releases the parts in an order that respects the raw pointers between them.
 */
#include "gui/windows/gui_app.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QUrl>

#include "gui/windows/about_box.h"
#include "gui/windows/device_list_view.h"
#include "gui/windows/dialogs.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/log_view_copy.h"
#include "gui/windows/main_frame.h"
#include "gui/windows/message_box.h"
#include "gui/windows/nb_update_ui.h"
#include "pal/text.h"

namespace {
// A static inside the function exists from its first use, whatever the order of static
// initialisation. While it holds an empty function, addresses go to the desktop's own opener.
CShellApp::UrlOpener& Opener() {
  static CShellApp::UrlOpener opener;
  return opener;
}
bool OpenWithDesktop(const QUrl& url) {
  return Opener() ? Opener()(url) : QDesktopServices::openUrl(url);
}
}  // namespace

void CShellApp::SetUrlOpener(UrlOpener opener) { Opener() = std::move(opener); }

// Start-up work is left to InitInstance(); here the state table just gets its route to
// ShowStateMessage().
CShellApp::CShellApp(GuiCommandLine commandLine, std::string instanceFolder)
    : m_cmd(std::move(commandLine)),
      m_channel(std::move(instanceFolder)),
      m_states([this](const yorbkit::multitype& s, const StateEntry& e) { ShowStateMessage(s, e); }) {}

CShellApp::~CShellApp() { ExitInstance(); }

// Must run before the settings object is made, which needs the product key name. The icon and
// frame resource numbers are not set here, though validation tests them.
void CShellApp::LoadProductConfiguration() {
  const std::u16string query = u"?rf=brolvaneserver&ver=6.3.2";
  m_config.strMakerName = kMakerName;
  m_config.strMakerHost = kMakerWebHost;
  m_config.strProductKeyName = kProductKeyName;
  m_config.strCaption = kProductCaption;
  m_config.strVersion = u"6.3.2.0";
  m_config.strProductHost = kProductWebHost;
  m_config.strHomePageUrl = u"https://" + std::u16string(kProductWebHost) + u"/" + query;
  m_config.strSupportPageUrl =
      u"https://" + std::u16string(kProductWebHost) + u"/support.html" + query;
  m_config.strForumPageUrl = u"https://forum." + std::u16string(kMakerWebHost).substr(4) + u"/" + query;
  m_config.strWakeEventName = u"Local\\98C2F4B3-2B29-4738-AD5D-B76679281CA5";
  m_config.strExitEventName = u"Local\\2A576C6E-F8F2-45d2-957E-13E310A90343";
  m_config.strHelpFileName = u"kelvardguihelp.html";
  const std::u16string site = u"https://" + std::u16string(kProductWebHost);
  m_config.strDocUrlTemplate = site + u"/brolvane.xml?random-value=%u6.3.2";
  m_config.strUpdatePageUrl = site + u"/download.html" + query;
  // One package identifier for the document's element and the updater's argument line.
  m_config.strPackageKind = MachineInstallerPackageKind();
  // Needs strPackageKind and strCaption filled in already. The quotes keep a caption with spaces
  // together as one argument.
  m_config.strUpdaterArgs = u"1 brolvane " + site + u" " + m_config.strPackageKind + u" \"" +
                            m_config.strCaption + u"\" srv";
}

// A missing value stops InitInstance() before settings or the instance channel are touched.
bool CShellApp::ValidateProductConfiguration() const {
  const ProductConfiguration& c = m_config;
  for (const std::u16string* s :
       {&c.strMakerName, &c.strMakerHost, &c.strCaption, &c.strVersion, &c.strProductKeyName,
        &c.strProductHost, &c.strHomePageUrl, &c.strSupportPageUrl, &c.strWakeEventName,
        &c.strExitEventName, &c.strHelpFileName, &c.strDocUrlTemplate, &c.strUpdatePageUrl,
        &c.strUpdaterArgs})
    if (s->empty()) return false;
  return c.nSmallIcon && c.nFrameResource && c.nMainIcon;
}

void CShellApp::QueryRights() {
  // The administrators' bit for the superuser; the domain groups have no counterpart here.
  m_rights = geteuid() == 0 ? 0x100 : 0;
}

// False covers finished one-shot commands as well as failures, so it does not by itself mean an
// error. m_strStartError and m_strStartNote carry a text on the paths that set one.
bool CShellApp::InitInstance() {
  QueryRights();
  LoadProductConfiguration();
  if (!ValidateProductConfiguration()) return false;
  m_pSettings = std::make_unique<CZqShellSettings>(
      this, [](void* owner) { static_cast<CShellApp*>(owner)->OnMachineSettingsChanged(); },
      m_config.strProductKeyName);
  m_pSettings->ResumeWatcher();

  // Handled before the channel is acquired, so it works while another console runs and does not
  // disturb it. It also wins over the exit switch when both are given.
  if (m_cmd.Has(GuiCommandLine::kNoUpdate)) {
    m_pSettings->DisableCheckForNewVersion(true);
    return false;
  }
  // This process sends the request without claiming the instance for itself.
  if (m_cmd.Has(GuiCommandLine::kExit)) {
    m_channel.SendToAllSessions(CInstanceChannel::Request::kExit);
    return false;
  }
  bool alreadyRunning = false;
  if (!m_channel.Acquire(&alreadyRunning)) {
    m_strStartError = u"its runtime folder " + PalUtf8ToUtf16(m_channel.Folder()) +
                      u" cannot be made or is not the user's own private folder.";
    return false;
  }
  if (alreadyRunning && !m_config.bAllowSecondInstance) {
    // A hidden or silent start leaves the running console alone: no wake request, no note.
    if (!m_cmd.HiddenOrSilent())
      m_strStartNote = m_channel.Send(CInstanceChannel::Request::kWake)
                           ? u"another console is already running in this session; it was "
                             u"brought to the front."
                           : u"another console is already running in this session, but it "
                             u"did not answer.";
    return false;
  }
  // Has to succeed before the notifier below is given the listening descriptor.
  if (!m_channel.Listen()) {
    m_strStartError = u"it cannot listen in its runtime folder " + PalUtf8ToUtf16(m_channel.Folder()) + u".";
    return false;
  }

  m_states.BuildStateTable();
  m_states.CheckStateTable();

  // The frame borrows the model, and the model is then given the frame's view. Both links must
  // stand before Start() and ReloadAll() bring in data.
  m_pModel = std::make_unique<CShellDataModel>();
  m_pFrame = std::make_unique<CMainFrame>(m_pModel.get());
  if (!m_pFrame->Create()) {
    m_pFrame.reset();
    return false;
  }
  m_pFrame->setWindowIcon(QIcon(QPixmap::fromImage(LoadIconScaled(32, 32, m_config.nMainIcon, true))));
  m_pFrame->SetAppCommandHandler([this](int id) { return OnAppCommand(id); });
  m_pModel->SetView(m_pFrame->View());

  NewVersionConfig update;
  update.nMainIcon = static_cast<UINT>(m_config.nMainIcon);
  update.strUpdatePageUrl = m_config.strUpdatePageUrl;
  update.strCaption = m_config.strCaption;
  update.strVersion = m_config.strVersion;
  update.strUpdaterArgs = m_config.strUpdaterArgs;
  update.strDocUrlTemplate = m_config.strDocUrlTemplate;
  update.strPackageKind = m_config.strPackageKind;
  // The controller gets raw pointers to this adapter and to the frame, so both must outlive it.
  m_pUpdateSettings = std::make_unique<CShellUpdateSettings>(*m_pSettings);
  m_pUpdate = std::make_unique<CUpdateCheckController>(update, m_pUpdateSettings.get(),
                                                       m_pFrame.get(), m_fetcher);

  if (!m_config.bStartHidden && !m_cmd.HiddenOrSilent()) {
    m_pFrame->RestorePlacement();
    m_pFrame->show();
  }

  // The instance socket takes the place of the event-waiter thread: the user-interface loop
  // itself watches it.
  m_pNotifier = new QSocketNotifier(m_channel.ListenFd(), QSocketNotifier::Read, this);
  connect(m_pNotifier, &QSocketNotifier::activated, this, [this] {
    m_channel.ServeOnce([this](CInstanceChannel::Request r) {
      // Whatever is not a wake request closes the console; a new kind of request needs its own
      // branch here.
      if (r == CInstanceChannel::Request::kWake) OnWakeRequested();
      else OnExitRequested();
    });
  });

  // A zero result skips the load and sets state 1, but start-up still succeeds and the window
  // stays. The state is set after the window is shown because ShowStateMessage() drops ordinary
  // messages while no window is visible.
  int started = m_pModel->Start();
  if (started) m_pModel->ReloadAll();
  m_states.SetApiState(started ? 0 : 1);
  // The automatic check (it obeys "CheckForNewVersion" and the time of the last check).
  if (!m_cmd.HiddenOrSilent()) StartUpdateCheck();
  return true;
}

// Returns false before InitInstance() has built the controller and after ExitInstance() has
// released it.
bool CShellApp::StartUpdateCheck() {
  if (!m_pSettings || !m_pUpdate) return false;
  return m_pUpdate->StartUpdateCheck(nullptr);
}

void CShellApp::StopUpdateCheck() {
  if (m_pUpdate) m_pUpdate->StopUpdateCheck();
}

void CShellApp::CheckForNewVersionNow() {
  if (m_pUpdate) m_pUpdate->CheckForNewVersionNow();
}

// The destructor calls this too, so it can run a second time or after a start that stopped
// halfway; the pointer tests and resets allow for both.
int CShellApp::ExitInstance() {
  RemoveLogViewCopy();
  StopUpdateCheck();
  // Goes before the adapter and the frame, to which it holds raw pointers.
  m_pUpdate.reset();
  m_pUpdateSettings.reset();
  // Deleted while the channel and its descriptor still exist, so no request can arrive during the
  // rest of the teardown.
  delete m_pNotifier;
  m_pNotifier = nullptr;
  // Builders waiting on the user-interface thread are released before the model joins the
  // library's callback thread.
  if (m_pFrame && m_pFrame->View()) m_pFrame->View()->Shutdown();
  // The model goes before the frame, so the view it was given still exists while it shuts down.
  m_pModel.reset();
  m_pFrame.reset();
  m_rights = 0;
  m_pSettings.reset();
  return 0;
}

void CShellApp::ShowStateMessage(const yorbkit::multitype&, const StateEntry& entry) {
  if (m_config.bStartHidden || m_cmd.HiddenOrSilent()) return;
  const QString message = GuiText(entry.nMessage);
  if (message.isEmpty()) return;
  const bool visible = m_pFrame && m_pFrame->isVisible();
  // With the window hidden or not yet made, an entry passes just when it carries kStateShowAlways.
  if (!visible && !(entry.flags & kStateShowAlways)) return;
  QString caption = GuiText(entry.nCaption);
  if (caption.isEmpty()) caption = Q16(m_config.strCaption);
  GuiMessageBoxRequest r;
  r.text = message;
  r.caption = caption;
  // The first matching flag decides: an entry with both the error and information flags gets the
  // Critical icon.
  r.icon = (entry.flags & kStateIconError)         ? QMessageBox::Critical
           : (entry.flags & kStateIconWarning)     ? QMessageBox::Warning
           : (entry.flags & kStateIconInformation) ? QMessageBox::Information
                                                   : QMessageBox::NoIcon;
  GuiMessageBox(r);
}

// The result tells the frame's handler whether the command was dealt with here.
bool CShellApp::OnAppCommand(int id) {
  switch (id) {
    case ID_APP_ABOUT: ShowAbout(); return true;
    case ID_APP_EXIT: OnExitRequested(); return true;
    case ID_HELP: OpenHelp(false); return true;
    case ID_HELP_CONTENTS: OpenHelp(true); return true;
    case ID_HELP_WEB: OpenUrl(m_config.strHomePageUrl); return true;
    case ID_HELP_FORUM: OpenUrl(m_config.strForumPageUrl); return true;
    case ID_CHECK_NEW_VERSION: CheckForNewVersionNow(); return true;
    default: return false;
  }
}

void CShellApp::ShowAbout() {
  // RunAboutBox() returns when the box closes, so this flag is what a command arriving in the
  // meantime sees.
  if (m_bAboutOpen) {
    // A second request (the menu of another window, the keyboard) brings the open box forward.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!dynamic_cast<CAboutDlgEx*>(w) || !w->isVisible()) continue;
      w->raise();
      w->activateWindow();
    }
    return;
  }
  // Read at each opening, so a changed value counts the next time. Starting at 0 means an absent
  // value leaves the box, its links and updates enabled.
  DWORD hide = 0, noLinks = 0, noUpdates = 0;
  CZqShellSettings settings(m_config.strProductKeyName);
  if (settings.ReadDword(true, u"HideAbout", &hide) && hide) return;
  settings.ReadDword(true, u"DisableAboutWebLinks", &noLinks);
  settings.ReadDword(true, u"PreventUpdates", &noUpdates);
  IShellDialogs* d = GetShellDialogs();
  if (!d) return;
  AboutBoxData data;
  data.strCaption = m_config.strCaption;
  data.nIconId = m_config.nMainIcon;
  data.strVersion = m_config.strVersion;
  data.strProductHost = m_config.strProductHost;
  data.strSupportUrl = m_config.strSupportPageUrl;
  data.strMakerName = m_config.strMakerName;
  data.strMakerHost = m_config.strMakerHost;
  data.bWebLinksDisabled = noLinks != 0;
  data.bUpdatesPrevented = noUpdates != 0;
  m_bAboutOpen = true;
  const int result = d->RunAboutBox(m_pFrame.get(), data);
  m_bAboutOpen = false;
  // Runs after the box has closed and the flag is cleared, so the check is not nested inside the
  // box.
  if (result == CAboutDlgEx::IDC_CHECK_NEW_VERSION) CheckForNewVersionNow();
}

void CShellApp::OpenHelp(bool reportFailure) {
  // Beside the program: the folder it was started from, else the one it runs from. A program
  // started by bare name through PATH has no folder on its command line; its help is then the
  // one beside the running program, never a file of that name in the current folder.
  QString path;
  // Joined without a separator, so the program folder must end with one.
  if (!m_cmd.ProgramFolder().empty()) path = Q16(m_cmd.ProgramFolder() + m_config.strHelpFileName);
  // Also taken when the first folder lacks the file; a failure message then names this second
  // path.
  if ((path.isEmpty() || !QFileInfo::exists(path)) && qApp)
    path = QCoreApplication::applicationDirPath() + QLatin1Char('/') + Q16(m_config.strHelpFileName);
  // Kept apart from the opening result so that the message can tell a missing file from a missing
  // program.
  const bool exists = QFileInfo::exists(path);
  const bool opened = exists && OpenWithDesktop(QUrl::fromLocalFile(path));
  if (opened || !reportFailure) return;
  GuiMessageBoxRequest r;
  r.owner = m_pFrame.get();
  // The line under the text names the file and what was missing: the file, or a program of
  // the desktop that opens it.
  r.text = GuiText(62273) + QLatin1Char('\n') +
           (exists ? QStringLiteral("No program of the desktop opened %1 (xdg-open is missing or "
                                    "has no browser to hand it to).")
                         .arg(path)
                   : QStringLiteral("The file %1 does not exist.").arg(path));
  r.caption = Q16(m_config.strCaption);
  r.icon = QMessageBox::Critical;
  GuiMessageBox(r);
}

void CShellApp::OpenUrl(const std::u16string& url) {
  OpenWithDesktop(QUrl(Q16(url)));  // the result is not reported
}

void CShellApp::OnWakeRequested() {
  if (!m_pFrame) return;
  m_pFrame->RestorePlacement();
  m_pFrame->show();
  // Brings back a minimised window, which show() alone would leave minimised.
  m_pFrame->showNormal();
  m_pFrame->raise();
  m_pFrame->activateWindow();
}

void CShellApp::OnExitRequested() { CloseMainWindow(); }

void CShellApp::OnMachineSettingsChanged() {
  // Each machine value takes effect where it is next read; only the count is kept.
  {
    // Counting under the lock keeps a waiter from testing the old count and then missing the
    // notification before it sleeps.
    std::lock_guard<std::mutex> lock(m_machineChangedLock);
    m_nMachineSettingsChanges.fetch_add(1);
  }
  m_machineChanged.notify_all();
}

// The count is a running total, not the changes since the call: after three changes, pass 4 to
// wait for one more. Returns at once if the total is already reached, and false if the deadline
// passes first.
bool CShellApp::WaitMachineSettingsChanges(unsigned atLeast, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(m_machineChangedLock);
  return m_machineChanged.wait_for(
      lock, deadline, [&] { return m_nMachineSettingsChanges.load() >= atLeast; });
}

// Uses close() rather than quitting the loop, so the window's own close handling runs first.
void CShellApp::CloseMainWindow() {
  if (m_pFrame) m_pFrame->close();
}
