// CShellApp: the console's application object. It owns the start-up and shut-down sequence
// (command line, settings, single instance, states, main frame, data model), the instance
// channel through which a later start wakes or ends this one, and the commands the
// application carries out itself (About, Exit, Help, the web pages).
#pragma once

#include <QObject>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "gui/app/shell_data_model.h"
#include "gui/app/upd_fetch.h"
#include "gui/windows/app_states.h"
#include "gui/windows/gui_command_line.h"
#include "gui/windows/gui_settings.h"

class QSocketNotifier;
class CMainFrame;
class CShellUpdateSettings;
class CUpdateCheckController;

// The product's fixed texts.
struct ProductConfiguration {
  int bAllowSecondInstance = 0;
  int bStartHidden = 0;
  int nSmallIcon = 2020;
  int nFrameResource = 128;
  int nMainIcon = 128;
  std::u16string strMakerName;
  std::u16string strMakerHost;
  std::u16string strProductKeyName;
  std::u16string strCaption;
  std::u16string strVersion;
  std::u16string strProductHost;
  std::u16string strHomePageUrl;
  std::u16string strSupportPageUrl;
  std::u16string strForumPageUrl;
  std::u16string strWakeEventName;
  std::u16string strExitEventName;
  std::u16string strHelpFileName;
  std::u16string strDocUrlTemplate;  // the update document, with one "%u"
  std::u16string strUpdatePageUrl;
  std::u16string strUpdaterArgs;
  std::u16string strPackageKind;  // empty: the update check's default package
};

class CShellApp : public QObject {
  Q_OBJECT

 public:
  // instanceFolder: where the instance lock and socket live (empty: the user's default).
  CShellApp(GuiCommandLine commandLine, std::string instanceFolder = {});
  ~CShellApp() override;

  // The start-up sequence; false: the process ends without running the message loop.
  bool InitInstance();
  // Why InitInstance could not start the console (empty when it did, or ended on purpose).
  const std::u16string& StartError() const { return m_strStartError; }
  // What a start that ended on purpose has to tell a terminal (another console was woken);
  // empty when nothing.
  const std::u16string& StartNote() const { return m_strStartNote; }
  int ExitInstance();

  const ProductConfiguration& Config() const { return m_config; }
  const GuiCommandLine& CommandLine() const { return m_cmd; }
  CMainFrame* MainFrame() const { return m_pFrame.get(); }
  CShellDataModel* Model() const { return m_pModel.get(); }
  CAppStates& States() { return m_states; }
  uint64_t GetRightsMask() const { return m_rights; }
  bool IsAdministrator() const { return (m_rights & 0x101) != 0; }

  // Where the update check fetches its document from (tests point it at a fake); set before
  // InitInstance. Null: the real download.
  void SetVersionDocumentFetcher(std::shared_ptr<IVersionDocumentFetcher> fetcher) {
    m_fetcher = std::move(fetcher);
  }
  CUpdateCheckController* UpdateCheck() const { return m_pUpdate.get(); }
  // The update check (one at a time): without a dialog the automatic one. True when a check
  // object exists afterwards.
  bool StartUpdateCheck();
  void StopUpdateCheck();
  // The forced check with its dialog ("Check for New Version", the About box's button).
  void CheckForNewVersionNow();

  // How web pages and the help are opened (the desktop's browser); tests record instead.
  using UrlOpener = std::function<bool(const QUrl&)>;
  static void SetUrlOpener(UrlOpener opener);

  // The application's own commands; true when the command was one of them.
  bool OnAppCommand(int id);
  void ShowAbout();
  void OpenHelp(bool reportFailure);
  void OnWakeRequested();
  void OnExitRequested();
  void CloseMainWindow();
  // The settings watcher's hook (its own thread): the machine's product key changed.
  void OnMachineSettingsChanged();
  // How many changes of the machine's product key the watcher reported; tests wait for them.
  unsigned MachineSettingsChanges() const { return m_nMachineSettingsChanges.load(); }
  bool WaitMachineSettingsChanges(unsigned atLeast, std::chrono::milliseconds deadline);

 private:
  void LoadProductConfiguration();
  bool ValidateProductConfiguration() const;
  void QueryRights();
  void ShowStateMessage(const yorbkit::multitype& state, const StateEntry& entry);
  void OpenUrl(const std::u16string& url);

  GuiCommandLine m_cmd;
  ProductConfiguration m_config;
  std::unique_ptr<CZqShellSettings> m_pSettings;
  std::unique_ptr<CShellUpdateSettings> m_pUpdateSettings;
  std::shared_ptr<IVersionDocumentFetcher> m_fetcher;
  std::unique_ptr<CUpdateCheckController> m_pUpdate;
  CInstanceChannel m_channel;
  std::u16string m_strStartError;
  std::u16string m_strStartNote;
  QSocketNotifier* m_pNotifier = nullptr;
  std::unique_ptr<CShellDataModel> m_pModel;
  std::unique_ptr<CMainFrame> m_pFrame;
  CAppStates m_states;
  uint64_t m_rights = 0;
  bool m_bAboutOpen = false;
  std::atomic<unsigned> m_nMachineSettingsChanges{0};
  std::mutex m_machineChangedLock;
  std::condition_variable m_machineChanged;
};
