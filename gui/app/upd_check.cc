/*
 * Runs one version check on a background thread and acts on what it finds. The constructor decides
 * from the settings and the last check time whether to start the thread, which downloads the
 * version document, stores the time on success and reports to the sink. The destructor signals the
 * stop event and joins, so the settings and sink must stay valid until it returns. PlanDownload
 * then chooses between updater and web page, and RunDownload carries that out.
 */
#include "gui/app/upd_check.h"

#include <ctime>
#include <memory>

#include "foundation/yorbkit/exception.h"
#include "gui/app/upd_launch.h"
#include "pal/sync.h"
#include "pal/handle.h"
#include "pal/text.h"
#include "pal/time.h"

const char16_t kTextCannotConnect[] = u"Cannot connect to web site.";
const char16_t kTextUpToDate[] = u"Your version is up-to-date.\nCheck for new version later.";
const char16_t kTextMismatchCaption[] = u"Possible version mismatch";

// A check the user did not request stays silent unless it finds a newer version.
UpdateNotice NoticeFor(const UpdateCheckOutcome& outcome) {
  switch (outcome.kind) {
    case UpdateCheckOutcome::kNewer:
      return UpdateNotice::kNewVersionDialog;
    case UpdateCheckOutcome::kUpToDate:
      return outcome.bRequested ? UpdateNotice::kUpToDate : UpdateNotice::kNothing;
    case UpdateCheckOutcome::kFailed:
    default:
      return outcome.bRequested ? UpdateNotice::kCannotConnect : UpdateNotice::kNothing;
  }
}

// Replaces just the first "%u" and never treats the template as a format string, so "a%20b?n=%u"
// with 7 gives "a%20b?n=7".
std::string CNewVersion::BuildDocumentUrl(const std::u16string& urlTemplate, uint32_t number) {
  std::string url = PalUtf16ToUtf8(urlTemplate);
  const size_t at = url.find("%u");
  if (at != std::string::npos) url.replace(at, 2, std::to_string(number));
  return url;
}

CNewVersion::CNewVersion(const NewVersionConfig& config, IUpdateCheckSettings* settings,
                         bool requested, IUpdateCheckSink* sink,
                         std::shared_ptr<IVersionDocumentFetcher> fetcher,
                         std::function<uint64_t()> clock)
    : m_config(config),
      m_bRequested(requested),
      m_pSettings(settings),
      m_pSink(sink),
      m_fetcher(std::move(fetcher)),
      m_clock(std::move(clock)) {
  if (!m_pSettings) throw new yorbkit::CYorbException(87, u"NewVersion", 64, u"no settings object");
  if (m_config.strPackageKind.empty()) m_config.strPackageKind = MachineInstallerPackageKind();
  if (!m_fetcher) m_fetcher = std::make_shared<CCurlVersionFetcher>();
  if (!m_clock) m_clock = [] { return static_cast<uint64_t>(std::time(nullptr)); };

  DWORD value = 0;
  m_dwPolicyFree = 1;
  m_pSettings->GetCheckForNewVersion(&value, &m_dwPolicyFree);
  if (!m_bRequested) {
    // Returning early leaves no event and no thread, which the destructor allows for.
    if (value == 0) return;
    uint64_t last = 0;
    // A last-check time in the future counts as just checked, as the unsigned difference
    // of the original would not; a clock set back must not hammer the site either way.
    if (m_pSettings->ReadLastCheck(&last)) {
      // With last 1000 and now 990, the subtraction alone would wrap to a huge value and look
      // overdue, so the order is tested first.
      const uint64_t now = m_clock();
      if (now < last || now - last < kUpdateCheckInterval) return;
    }
  }
  // Manual reset: a stop seen by the download's polling must still be set for the later wait in
  // CheckThread.
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevStop) throw new yorbkit::CYorbException(GetLastError(), u"NewVersion", 147, u"no stop event");
  try {
    m_thread = std::thread([this] { CheckThread(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, so the event is closed here.
    CloseHandle(m_hevStop);
    m_hevStop = nullptr;
    throw new yorbkit::CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"NewVersion", 153, u"no check thread");
  }
}

CNewVersion::~CNewVersion() {
  if (m_hevStop) SetEvent(m_hevStop);
  if (m_thread.joinable()) m_thread.join();
  if (m_hevStop) CloseHandle(m_hevStop);
}

void CNewVersion::CheckThread() {
  const std::string url = BuildDocumentUrl(m_config.strDocUrlTemplate, GetTickCount());
  const HANDLE stop = m_hevStop;
  auto stopRequested = [stop] { return WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; };
  UpdateCheckOutcome outcome;
  outcome.bRequested = m_bRequested;
  outcome.dwPolicyFree = m_dwPolicyFree;
  const bool ok = DownloadVersionInfo(*m_fetcher, url, m_config.strVersion,
                                      m_config.strPackageKind, &outcome.info, stopRequested);
  // A stop before or within these 100 ms drops the result: no time is stored and the sink is not
  // called.
  if (WaitForSingleObject(stop, 100) == WAIT_OBJECT_0) return;
  if (ok) {
    // A failed check leaves the stored time alone, so it does not delay the next automatic one.
    m_pSettings->WriteLastCheck(m_clock());
    outcome.kind = outcome.info.strLatestVersion.empty() ? UpdateCheckOutcome::kUpToDate
                                                         : UpdateCheckOutcome::kNewer;
  }
  // Called on the check thread, so the sink must not destroy this object from here: the destructor
  // would join its own thread.
  if (m_pSink) m_pSink->OnUpdateCheckDone(outcome);
}

DownloadPlan PlanDownload(const NewVersionConfig& config, const VersionInfoResult& info) {
  DownloadPlan plan;
  if (config.strUpdaterArgs.empty() || info.strPackageRef.empty()) return plan;
  plan.bUseUpdater = true;
  const VersionNumber mine = ParseVersionNumber(config.strVersion);
  const VersionNumber compatible = ParseVersionNumber(info.strCompatible);
  if (!mine.IsZero() && !compatible.IsZero() && mine < compatible) {
    plan.bWarnMismatch = true;
    plan.strWarning = u"New " + config.strCaption + u" version is incompatible with installed " +
                      config.strVersion + u". For correct program operation, you should update " +
                      config.strCaption + u" on all computers where it is installed.";
  }
  return plan;
}

// Does not look at bWarnMismatch, so showing the warning is up to the caller.
bool RunDownload(const NewVersionConfig& config, const DownloadPlan& plan) {
  if (plan.bUseUpdater) return LaunchUpdater(config.strUpdaterArgs);
  return OpenUrl(config.strUpdatePageUrl);
}
