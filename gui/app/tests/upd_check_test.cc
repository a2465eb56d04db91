// The update check end to end against a local HTTP server: no update, an update, a server that
// is down, answers that are too large, too slow or not 200, and stopping a check while the
// server holds the answer back. The decision to check (setting, 15-day interval) runs against
// a fake fetcher and an injected clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>

#include "foundation/yorbkit/exception.h"
#include "gui/app/tests/upd_test_server.h"
#include "gui/app/upd_check.h"
#include "pal/testing/testing.h"

namespace {

// An in-memory settings store. Tests fill the fields directly before they construct a check; from
// then on the check's thread may write here too, so the overrides and Last() take the lock.
class FakeSettings : public IUpdateCheckSettings {
 public:
  // Empty means the setting does not exist, which is a different case from a stored 0:
  // GetCheckForNewVersion then returns false and leaves both outputs untouched.
  std::optional<DWORD> checkValue;
  DWORD notFromPolicy = 1;
  std::optional<uint64_t> lastCheck;
  bool disabled = false;
  // Mutable because the const getters have to lock it as well.
  mutable std::mutex lock;

  bool GetCheckForNewVersion(DWORD* value, DWORD* policyFree) const override {
    std::lock_guard<std::mutex> l(lock);
    if (!checkValue) return false;
    *value = *checkValue;
    *policyFree = notFromPolicy;
    return true;
  }
  bool ReadLastCheck(uint64_t* seconds) const override {
    std::lock_guard<std::mutex> l(lock);
    if (!lastCheck) return false;
    *seconds = *lastCheck;
    return true;
  }
  void WriteLastCheck(uint64_t seconds) override {
    std::lock_guard<std::mutex> l(lock);
    lastCheck = seconds;
  }
  void DisableCheckForNewVersion() override {
    std::lock_guard<std::mutex> l(lock);
    disabled = true;
  }
  std::optional<uint64_t> Last() const {
    std::lock_guard<std::mutex> l(lock);
    return lastCheck;
  }
};

// Collects what a check reports from its thread. It keeps a list rather than one value so that
// Count() can show that nothing was delivered. The check holds a raw pointer to it, so each test
// declares the sink before the check and it is destroyed after it.
class RecordingSink : public IUpdateCheckSink {
 public:
  void OnUpdateCheckDone(const UpdateCheckOutcome& o) override {
    std::lock_guard<std::mutex> l(m_lock);
    m_outcomes.push_back(o);
    m_cv.notify_all();
  }
  // Waits (generously) for the one outcome.
  UpdateCheckOutcome Wait() {
    std::unique_lock<std::mutex> l(m_lock);
    // The predicate is tested before sleeping, so an outcome that arrived before this call is not
    // missed. A timeout records a test failure and the function goes on to return a default
    // outcome.
    EXPECT_TRUE(m_cv.wait_for(l, std::chrono::seconds(60), [&] { return !m_outcomes.empty(); }));
    return m_outcomes.empty() ? UpdateCheckOutcome{} : m_outcomes.front();
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_outcomes.size();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<UpdateCheckOutcome> m_outcomes;
};

// The clock is frozen at this value, so a recorded check time can be compared exactly and
// intervals can be built by plain subtraction.
constexpr uint64_t kNow = 1'800'000'000;

NewVersionConfig Config(const std::string& docUrlTemplate) {
  NewVersionConfig c;
  c.nMainIcon = 128;
  c.strUpdatePageUrl = u"https://example.invalid/update?rf=brolvaneserver&ver=6.3.2";
  c.strCaption = u"Quillory (Server)";
  c.strVersion = u"6.3.2.0";
  c.strUpdaterArgs = u"1 brolvane example.invalid srvarm64 \"Quillory (Server)\" srv";
  c.strPackageKind = u"srvarm64";
  c.strDocUrlTemplate = std::u16string(docUrlTemplate.begin(), docUrlTemplate.end());
  return c;
}

// The package reference sits in an element named like strPackageKind in Config, srvarm64, which is
// how the check comes to report pkg-1.
const char kNewer[] =
    "<product><update><srvarm64>pkg-1</srvarm64><version>6.4.0.0</version>"
    "<compatible>6.3.0.0</compatible><whatsnew>New.</whatsnew></update></product>";
const char kSame[] = "<product><version>6.3.2.0</version><whatsnew>x</whatsnew></product>";

struct HttpCase {
  const char* name;
  updtest::LocalHttpServer::Mode mode;
  int status;
  std::string body;
  // Becomes the fetcher's total deadline: 30000 leaves ordinary answers ample time, while 300
  // makes the stalled row end quickly.
  long totalTimeoutMs;
  UpdateCheckOutcome::Kind kind;
};

TEST(UpdCheck, AgainstLocalServer) {
  // Each failing row isolates one cause. The 404 row carries the newer document, so only the
  // status can make it fail; the oversized body is 200 * 1024 spaces plus 19 characters of tags,
  // 204819 bytes.
  const HttpCase cases[] = {
      {"no update", updtest::LocalHttpServer::kAnswer, 200, kSame, 30000, UpdateCheckOutcome::kUpToDate},
      {"update", updtest::LocalHttpServer::kAnswer, 200, kNewer, 30000, UpdateCheckOutcome::kNewer},
      {"not found", updtest::LocalHttpServer::kAnswer, 404, kNewer, 30000, UpdateCheckOutcome::kFailed},
      {"oversized", updtest::LocalHttpServer::kAnswer, 200,
       "<product>" + std::string(200 * 1024, ' ') + "</product>", 30000, UpdateCheckOutcome::kFailed},
      {"not a document", updtest::LocalHttpServer::kAnswer, 200, "<html>", 30000, UpdateCheckOutcome::kFailed},
      // The server never answers; the deadline ends the transfer.
      {"slow answer", updtest::LocalHttpServer::kStall, 200, "", 300, UpdateCheckOutcome::kFailed},
  };
  for (const HttpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Root, server, settings and sink are new for each row, so request counts and recorded times
    // cannot carry over.
    kvtest::ScopedRoot root;
    updtest::LocalHttpServer server;
    server.Set(c.mode, c.status, c.body);
    FakeSettings settings;
    RecordingSink sink;
    FetchLimits limits;
    limits.nTotalTimeoutMs = c.totalTimeoutMs;
    {
      // The inner scope ends the check, and with it its thread, before the settings and the
      // request list are examined.
      CNewVersion check(Config(server.Url("/brolvane.xml?random-value=%u6.3.2")), &settings,
                        /*requested=*/true, &sink, std::make_shared<CCurlVersionFetcher>(limits),
                        [] { return kNow; });
      // Fatal on purpose: with no check running, Wait() would sit out its full 60 seconds.
      ASSERT_TRUE(check.IsChecking());
      const UpdateCheckOutcome o = sink.Wait();
      EXPECT_EQ(o.kind, c.kind);
      EXPECT_TRUE(o.bRequested);
      if (c.kind == UpdateCheckOutcome::kNewer) {
        EXPECT_EQ(o.info.strLatestVersion, u"6.4.0.0");
        EXPECT_EQ(o.info.strPackageRef, u"pkg-1");
        EXPECT_EQ(o.info.strCompatible, u"6.3.0.0");
      }
    }
    // Only a successful download records the time of the check.
    EXPECT_EQ(settings.Last().has_value(), c.kind != UpdateCheckOutcome::kFailed);
    if (settings.Last()) { EXPECT_EQ(*settings.Last(), kNow); }
    const auto requests = server.Requests();
    // Exactly one request also shows that a failed or timed-out transfer is not retried.
    ASSERT_EQ(requests.size(), 1u);
    // The number put in place of %u is not known here, so only the text before and after it is
    // compared.
    EXPECT_EQ(requests[0].rfind("GET /brolvane.xml?random-value=", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("6.3.2 HTTP/1.1"), std::string::npos) << requests[0];
  }
}

TEST(UpdCheck, ServerDown) {
  kvtest::ScopedRoot root;
  FakeSettings settings;
  RecordingSink sink;
  const std::string url = "http://127.0.0.1:" + std::to_string(updtest::ClosedPort()) + "/b.xml?r=%u";
  CNewVersion check(Config(url), &settings, true, &sink, nullptr, [] { return kNow; });
  EXPECT_EQ(sink.Wait().kind, UpdateCheckOutcome::kFailed);
  EXPECT_FALSE(settings.Last().has_value());
}

TEST(UpdCheck, StopWhileServerHoldsTheAnswer) {
  kvtest::ScopedRoot root;
  updtest::LocalHttpServer server;
  server.Set(updtest::LocalHttpServer::kStall);
  FakeSettings settings;
  RecordingSink sink;
  {
    CNewVersion check(Config(server.Url("/b.xml?r=%u")), &settings, true, &sink);
    // Destroying the check before the server has accepted the connection would let the test pass
    // without ever interrupting a transfer.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.Accepted() == 1; }));
  }  // the destructor stops the transfer and joins the thread
  EXPECT_EQ(sink.Count(), 0u);
  EXPECT_FALSE(settings.Last().has_value());
}

// Answers at once without a network, ignoring the URL and the callback. The body is the installed
// version's document, so a check that runs ends as kUpToDate.
class CountingFetcher : public IVersionDocumentFetcher {
 public:
  std::atomic<int> calls{0};
  bool Fetch(const std::string&, std::string* body, const std::function<bool()>&) override {
    ++calls;
    *body = kSame;
    return true;
  }
};

// A requested check runs whatever the setting and the last time say. An automatic one needs a
// nonzero setting and either no recorded check or a full interval since it: one second less does
// not run, exactly the interval does. For a last check 1000 seconds ahead, a bare unsigned
// subtraction would wrap to a huge elapsed time; that row requires that no check runs.
TEST(UpdCheck, WhenTheAutomaticCheckRuns) {
  struct Case {
    const char* name;
    std::optional<DWORD> setting;
    std::optional<uint64_t> last;
    bool requested;
    bool runs;
  } cases[] = {
      {"setting missing", std::nullopt, std::nullopt, false, false},
      {"setting missing, requested", std::nullopt, std::nullopt, true, true},
      {"setting off", 0u, std::nullopt, false, false},
      {"never checked", 1u, std::nullopt, false, true},
      {"one second short of 15 days", 1u, kNow - kUpdateCheckInterval + 1, false, false},
      {"exactly 15 days", 1u, kNow - kUpdateCheckInterval, false, true},
      {"checked recently, requested", 0u, kNow - 10, true, true},
      {"last check in the future", 1u, kNow + 1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSettings settings;
    settings.checkValue = c.setting;
    settings.lastCheck = c.last;
    RecordingSink sink;
    auto fetcher = std::make_shared<CountingFetcher>();
    {
      CNewVersion check(Config("http://127.0.0.1:1/x?%u"), &settings, c.requested, &sink, fetcher,
                        [] { return kNow; });
      EXPECT_EQ(check.IsChecking(), c.runs);
      if (c.runs) { EXPECT_EQ(sink.Wait().kind, UpdateCheckOutcome::kUpToDate); }
    }
    // Read after the check is destroyed, so the count is final.
    EXPECT_EQ(fetcher->calls.load(), c.runs ? 1 : 0);
  }
}

TEST(UpdCheck, PolicyFlagAndMissingSettings) {
  FakeSettings settings;
  settings.checkValue = 1;
  settings.notFromPolicy = 0;
  RecordingSink sink;
  CNewVersion check(Config("http://127.0.0.1:1/x?%u"), &settings, true, &sink,
                    std::make_shared<CountingFetcher>(), [] { return kNow; });
  // The flag stored in the settings must come back both from the accessor and in the delivered
  // outcome.
  EXPECT_EQ(check.PolicyFree(), 0u);
  EXPECT_EQ(sink.Wait().dwPolicyFree, 0u);

  try {
    CNewVersion none(Config("x"), nullptr, true, &sink);
    ADD_FAILURE() << "no exception";
  } catch (yorbkit::CYorbException* e) {
    // The exception is thrown as a pointer, so the catcher has to delete it.
    std::unique_ptr<yorbkit::CYorbException> owned(e);
  }
}

TEST(UpdCheck, DocumentUrlAndNotices) {
  // The number replaces %u with no separator: 42 followed by 6.3.2 gives 426.3.2.
  EXPECT_EQ(CNewVersion::BuildDocumentUrl(u"https://h/brolvane.xml?random-value=%u6.3.2", 42),
            "https://h/brolvane.xml?random-value=426.3.2");
  struct Case {
    UpdateCheckOutcome::Kind kind;
    bool requested;
    UpdateNotice notice;
  } cases[] = {
      {UpdateCheckOutcome::kFailed, false, UpdateNotice::kNothing},
      {UpdateCheckOutcome::kFailed, true, UpdateNotice::kCannotConnect},
      {UpdateCheckOutcome::kUpToDate, false, UpdateNotice::kNothing},
      {UpdateCheckOutcome::kUpToDate, true, UpdateNotice::kUpToDate},
      {UpdateCheckOutcome::kNewer, false, UpdateNotice::kNewVersionDialog},
      {UpdateCheckOutcome::kNewer, true, UpdateNotice::kNewVersionDialog},
  };
  // An automatic check stays silent unless there is a newer version; a requested one always gets a
  // notice.
  for (const Case& c : cases) {
    UpdateCheckOutcome o;
    o.kind = c.kind;
    o.bRequested = c.requested;
    EXPECT_EQ(NoticeFor(o), c.notice);
  }
}

TEST(UpdCheck, DownloadPlan) {
  NewVersionConfig config = Config("x");
  VersionInfoResult info;
  info.strPackageRef = u"pkg";
  info.strCompatible = u"6.3.5.0";
  DownloadPlan plan = PlanDownload(config, info);
  EXPECT_TRUE(plan.bUseUpdater);
  EXPECT_TRUE(plan.bWarnMismatch);
  EXPECT_EQ(plan.strWarning,
            u"New Quillory (Server) version is incompatible with installed 6.3.2.0. For correct "
            u"program operation, you should update Quillory (Server) on all computers where it "
            u"is installed.");
  info.strCompatible = u"6.3.0.0";
  EXPECT_FALSE(PlanDownload(config, info).bWarnMismatch);
  info.strCompatible.clear();
  EXPECT_FALSE(PlanDownload(config, info).bWarnMismatch);
  // No package reference (dropped by a newer origin) or no argument line: the update page.
  info.strPackageRef.clear();
  EXPECT_FALSE(PlanDownload(config, info).bUseUpdater);
  // Restored so that the empty argument line is the only thing ruling out the updater.
  info.strPackageRef = u"pkg";
  config.strUpdaterArgs.clear();
  EXPECT_FALSE(PlanDownload(config, info).bUseUpdater);
}

}  // namespace
