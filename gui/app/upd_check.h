// One update check: `CNewVersion` decides whether to check, fetches and reads the version
// document on a thread of its own and hands the outcome to a sink. The windows (new-version
// dialog, message boxes) run on the user-interface thread: the sink posts the outcome there,
// so the check thread never waits on a window and destruction always joins it promptly (the
// transfer stops at the stop event).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "gui/app/upd_fetch.h"
#include "gui/app/upd_version_info.h"
#include "pal/types.h"

// What the check reads and writes of the console's per-user settings.
class IUpdateCheckSettings {
 public:
  virtual ~IUpdateCheckSettings() = default;
  // "CheckForNewVersion" along its key chain; notFromPolicy 0 when a policy key holds it.
  virtual bool GetCheckForNewVersion(DWORD* value, DWORD* notFromPolicy) const = 0;
  // "LastCheckNewVer" under the user's product key: 8 bytes, seconds since 1970, LE.
  virtual bool ReadLastCheck(uint64_t* seconds) const = 0;
  virtual void WriteLastCheck(uint64_t seconds) = 0;
  // "CheckForNewVersion" = 0 under the user's product key.
  virtual void DisableCheckForNewVersion() = 0;
};

struct NewVersionConfig {
  UINT nMainIcon = 0;
  std::u16string strUpdatePageUrl;
  std::u16string strCaption;
  std::u16string strVersion;         // this program's, such as "6.3.2.0"
  std::u16string strUpdaterArgs;
  std::u16string strDocUrlTemplate;  // holds one "%u"
  std::u16string strPackageKind;     // empty: this machine's installer package
};

struct UpdateCheckOutcome {
  enum Kind { kFailed, kUpToDate, kNewer };
  Kind kind = kFailed;
  bool bRequested = false;  // a check the user asked for (with the check dialog)
  DWORD dwPolicyFree = 1;
  VersionInfoResult info;
};

// What the user-interface side shows for an outcome.
enum class UpdateNotice { kNothing, kCannotConnect, kUpToDate, kNewVersionDialog };
UpdateNotice NoticeFor(const UpdateCheckOutcome& outcome);
extern const char16_t kTextCannotConnect[];  // "Cannot connect to web site."
extern const char16_t kTextUpToDate[];       // "Your version is up-to-date.\nCheck ..."

class IUpdateCheckSink {
 public:
  virtual ~IUpdateCheckSink() = default;
  // Called once on the check thread, not after the stop; must not wait for the UI thread.
  virtual void OnUpdateCheckDone(const UpdateCheckOutcome& outcome) = 0;
};

inline constexpr uint64_t kUpdateCheckInterval = 1296000;  // 15 days in seconds

class CNewVersion {
 public:
  // requested: a check the user asked for (ignores the setting and the interval). Throws
  // CYorbException when settings are missing (87) or the check cannot start.
  CNewVersion(const NewVersionConfig& config, IUpdateCheckSettings* settings, bool requested,
              IUpdateCheckSink* sink,
              std::shared_ptr<IVersionDocumentFetcher> fetcher = nullptr,
              std::function<uint64_t()> clock = nullptr);
  // Stops the check and joins its thread.
  virtual ~CNewVersion();
  CNewVersion(const CNewVersion&) = delete;
  CNewVersion& operator=(const CNewVersion&) = delete;

  bool IsChecking() const { return m_thread.joinable(); }
  DWORD PolicyFree() const { return m_dwPolicyFree; }
  const NewVersionConfig& Config() const { return m_config; }

  // The template with its "%u" replaced by the number.
  static std::string BuildDocumentUrl(const std::u16string& urlTemplate, uint32_t number);

 private:
  void CheckThread();

  HANDLE m_hevStop = nullptr;
  std::thread m_thread;
  NewVersionConfig m_config;
  bool m_bRequested;
  IUpdateCheckSettings* m_pSettings;
  IUpdateCheckSink* m_pSink;
  std::shared_ptr<IVersionDocumentFetcher> m_fetcher;
  std::function<uint64_t()> m_clock;
  DWORD m_dwPolicyFree = 1;
};

// The "Download New Version" button of the new-version dialog.
struct DownloadPlan {
  bool bWarnMismatch = false;  // show the possible-mismatch warning first
  std::u16string strWarning;   // its text
  bool bUseUpdater = false;    // start the updater; otherwise open the update page
};
DownloadPlan PlanDownload(const NewVersionConfig& config, const VersionInfoResult& info);
extern const char16_t kTextMismatchCaption[];  // "Possible version mismatch"
// Carries out the plan's action: the verified updater, or the update page when the plan
// says so. (When the updater is wanted but not found or not trusted, nothing starts.)
bool RunDownload(const NewVersionConfig& config, const DownloadPlan& plan);
