// The update check's windows and its wiring into the console: the registry adapter the check
// reads and writes through, the modal check dialog shown while a check the user asked for
// runs, the "New Version is Available" dialog, and the controller that starts and stops
// checks (one at a time) and presents each outcome on the user-interface thread.
#pragma once

#include <QDialog>
#include <QObject>

#include <functional>
#include <memory>

#include "gui/app/upd_check.h"
#include "gui/windows/gui_settings.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The check's settings in the console's registry values.
class CShellUpdateSettings : public IUpdateCheckSettings {
 public:
  explicit CShellUpdateSettings(const CZqShellSettings& settings) : m_settings(settings) {}
  bool GetCheckForNewVersion(DWORD* value, DWORD* notFromPolicy) const override;
  bool ReadLastCheck(uint64_t* seconds) const override;
  void WriteLastCheck(uint64_t seconds) override;
  void DisableCheckForNewVersion() override;

 private:
  const CZqShellSettings& m_settings;
};

inline constexpr char16_t kTextNewerAvailable[] = u"The newer version of %s is available.";

// Template 2009: marquee progress, "Program is checking for new version.", "Please wait...".
class CCheckForUpdatesDlg : public QDialog {
  Q_OBJECT
 public:
  CCheckForUpdatesDlg(const std::u16string& caption, QWidget* parent = nullptr);
};

// Template 2005, "New Version is Available".
class CNewVersionDlg : public QDialog {
  Q_OBJECT
 public:
  CNewVersionDlg(const NewVersionConfig& config, const VersionInfoResult& info, DWORD policyFree,
                 QWidget* parent = nullptr);
  // The check box 2021 "Don't check for a newer version automatically".
  bool DontCheckAgain() const;
  QCheckBox* CheckBox() const { return m_pCheck; }
  QPushButton* DownloadButton() const { return m_pDownload; }
  QLabel* Heading() const { return m_pHeading; }
  QPlainTextEdit* WhatsNew() const { return m_pWhatsNew; }

 private:
  void OnDownload();

  NewVersionConfig m_config;
  VersionInfoResult m_info;
  QCheckBox* m_pCheck = nullptr;
  QPushButton* m_pDownload = nullptr;
  QLabel* m_pHeading = nullptr;
  QPlainTextEdit* m_pWhatsNew = nullptr;
};

// Tests answer the new-version dialog through this hook instead of running it modally.
using NewVersionDialogHook = std::function<void(CNewVersionDlg& dialog)>;
void SetNewVersionDialogHook(NewVersionDialogHook hook);

class CUpdateCheckController : public QObject, public IUpdateCheckSink {
  Q_OBJECT
 public:
  CUpdateCheckController(NewVersionConfig config, IUpdateCheckSettings* settings,
                         QWidget* mainWindow,
                         std::shared_ptr<IVersionDocumentFetcher> fetcher = nullptr);
  ~CUpdateCheckController() override;

  // With a dialog: a check the user asked for; without: the automatic one. True when a
  // check object exists afterwards (also when one existed already).
  bool StartUpdateCheck(CCheckForUpdatesDlg* dialog);
  void StopUpdateCheck();
  // The About box's "Check for New Version": the check dialog runs while the check does.
  void CheckForNewVersionNow();
  bool HasCheck() const { return m_check != nullptr; }
  // A check object whose thread runs (the automatic check may decide not to).
  bool IsChecking() const { return m_check && m_check->IsChecking(); }

  void OnUpdateCheckDone(const UpdateCheckOutcome& outcome) override;

 signals:
  // After an outcome has been presented (tests wait on it).
  void OutcomePresented();

 private:
  void Present(const UpdateCheckOutcome& outcome);

  NewVersionConfig m_config;
  IUpdateCheckSettings* m_pSettings;
  QWidget* m_pMainWindow;
  std::shared_ptr<IVersionDocumentFetcher> m_fetcher;
  std::unique_ptr<CNewVersion> m_check;
  CCheckForUpdatesDlg* m_pCheckDialog = nullptr;
};
