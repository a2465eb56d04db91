// Bit-55 handles reach the per-session manager of their terminal session through the proxy
// seam: session open and close, proxied connects with their attempts, and the routing of
// reads, writes and closes. A fake per-session manager stands in for the session pipe.
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/corvex/connection_manager.h"
#include "net/corvex/proxy.h"
#include "net/corvex/tests/test_support.h"
#include "pal/errors.h"

namespace corvex_test {
namespace {

// Drives the exported functions against a fake per-session manager and checks which calls reach
// it. The fixture installs MakeFake as the process-wide factory, a test reports this session as
// opened on the connection manager, and connects naming the same GUID text then yield handles from
// the fake. The fakes count their calls in the fixture's FakeStats through g_stats, so the counts
// can still be read after a fake has deleted itself. The factory must therefore be in place before
// a session is reported, and g_stats must outlast every fake.
const char16_t kSession[] = u"01234567-89ab-cdef-0123-456789abcdef";

// Belongs to the fixture, not to a fake, so it adds up over all managers made in one test. A
// non-zero openError makes every Open fail with that code.
struct FakeStats {
  std::atomic<int> made{0}, deleted{0}, opens{0}, closeAll{0}, stops{0}, closes{0};
  std::atomic<DWORD> openError{0};
};
// The factory receives only the session text, so the fakes reach the counters through this global.
// Constructor and destructor both write to it, so it must be set for a fake's whole life.
FakeStats* g_stats = nullptr;

class FakeTSConnMgr : public corvex::ITSConnMgr {
 public:
  explicit FakeTSConnMgr(const std::u16string& text) : m_text(text) { ++g_stats->made; }
  void Retain() override { ++m_refs; }
  // The object starts with one reference, its creator's, and deletes itself when the last one is
  // dropped.
  void Release() override {
    if (--m_refs == 0) delete this;
  }
  LONG GetRefCount() override { return m_refs.load(); }
  const std::u16string& GetSessionText() override { return m_text; }
  bool Start() override { return true; }
  void Stop() override { ++g_stats->stops; }
  // True only for handles opened here and not yet closed; after Close or CloseAll the handle has
  // no owner.
  bool OwnsHandle(ULONGLONG h) override {
    std::lock_guard<std::mutex> lock(m_lock);
    for (ULONGLONG x : m_handles) {
      if (x == h) return true;
    }
    return false;
  }
  std::vector<ULONGLONG> CollectHandles() override {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_handles;
  }
  DWORD Open(DWORD, ULONGLONG* handle, bool) override {
    // Counted before the error check, so failed attempts show up too and a test can read the
    // number of retries.
    ++g_stats->opens;
    if (DWORD e = g_stats->openError.load()) return e;
    std::lock_guard<std::mutex> lock(m_lock);
    *handle = QV_HANDLE_PROXY | (++s_next);
    m_handles.push_back(*handle);
    return 0;
  }
  // Listen and Accept go through Open, so they also raise the opens count and obey openError.
  DWORD Listen(DWORD, ULONGLONG* handle) override { return Open(0, handle, false); }
  DWORD Accept(ULONGLONG, DWORD, ULONGLONG* handle) override { return Open(0, handle, false); }
  DWORD Close(ULONGLONG h) override {
    // Counts every close that arrives, including one for an unknown handle.
    ++g_stats->closes;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_handles.begin(); it != m_handles.end(); ++it) {
      if (*it == h) {
        m_handles.erase(it);
        return 0;
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }
  void CloseAll() override {
    // Has its own counter and leaves closes alone, so a test can tell a session's end from the
    // close of a single handle.
    ++g_stats->closeAll;
    std::lock_guard<std::mutex> lock(m_lock);
    m_handles.clear();
  }
  DWORD Read(ULONGLONG, void* buffer, DWORD* length, DWORD) override {
    // Delivers at most the five bytes of the word: a length of 8 comes back as 5, a length of 3
    // gives "pro".
    DWORD n = *length < 5 ? *length : 5;
    std::memcpy(buffer, "proxy", n);
    *length = n;
    return 0;
  }
  DWORD Write(ULONGLONG, const void*, DWORD*) override { return 0; }
  DWORD GetConnectionState(ULONGLONG, DWORD* state) override {
    *state = CONNECTED;
    return 0;
  }
  DWORD RegisterEventsCallback(ULONGLONG, DWORD, ConnectionEventsCallback, ULONGLONG) override {
    return 0;
  }
  DWORD SetBandwidthLimit(DWORD, DWORD) override { return 0; }
  DWORD SetBandwidthLimitForHandle(ULONGLONG, DWORD) override { return 0; }

 private:
  // Private, so that only Release can destroy a fake; the count proves that the last reference was
  // really dropped.
  ~FakeTSConnMgr() override { ++g_stats->deleted; }
  std::atomic<LONG> m_refs{1};
  std::u16string m_text;
  std::mutex m_lock;
  std::vector<ULONGLONG> m_handles;
  // Shared by all fakes, so a manager made later continues the numbering and does not hand out an
  // earlier manager's handle again.
  static inline ULONGLONG s_next = 0;
};

// The new fake carries one reference, which passes to the caller.
corvex::ITSConnMgr* MakeFake(const std::u16string& text) { return new FakeTSConnMgr(text); }

class ProxyRoutingTest : public LibraryTest {
 protected:
  void SetUp() override {
    g_stats = &m_stats;
    // The factory is the process's: the real one goes back for the tests that follow.
    m_previousFactory = corvex::GetTSConnMgrFactory();
    corvex::SetTSConnMgrFactory(&MakeFake);
    // Keeps the case with three attempts short; TearDown puts 1000 back because the setting
    // outlives the fixture.
    corvex::CConnectionManager::SetProxyRetryPauseForTesting(1);
    LibraryTest::SetUp();
  }
  void TearDown() override {
    // The base tear-down goes first and g_stats is cleared last, since a fake released on the way
    // still writes its counters.
    LibraryTest::TearDown();
    corvex::SetTSConnMgrFactory(m_previousFactory);
    corvex::CConnectionManager::SetProxyRetryPauseForTesting(1000);
    g_stats = nullptr;
  }
  corvex::CConnectionManager* Mgr() { return corvex::g_pConnMgr.load(); }
  FakeStats m_stats;
  corvex::TSConnMgrFactory m_previousFactory = nullptr;
};

TEST_F(ProxyRoutingTest, OpenedSessionRoutesItsHandles) {
  Mgr()->OnSessionOpened(kSession);
  Mgr()->OnSessionOpened(kSession);  // a second report makes no second manager
  EXPECT_EQ(m_stats.made.load(), 1);

  ProtocolParameter p = TcpParam("01234567-89ab-cdef-0123-456789abcdef", 7, QV_ADDRESS_SESSION);
  ULONGLONG h = QvConnectTo(&p, 1, 5);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(m_stats.opens.load(), 1);
  EXPECT_TRUE(h & QV_HANDLE_PROXY);
  EXPECT_FALSE(h & QV_HANDLE_TCP);

  char buf[8] = {};
  DWORD n = 8;
  // The buffer offers 8 bytes and the fake supplies 5, so n must come back as 5 for the comparison
  // to hold.
  ASSERT_TRUE(QvReadData(h, buf, &n, 10));
  EXPECT_EQ(std::string(buf, n), "proxy");
  DWORD state = 0;
  ASSERT_TRUE(QvGetConnectionState(h, &state));
  EXPECT_EQ(state, CONNECTED);
  // TCP-only queries refuse proxied handles.
  DWORD a, b, c, d;
  EXPECT_FALSE(QvGetTcpConnectionInfo(h, &a, &b, &c, &d));
  EXPECT_EQ(GetLastError(), 1627u);
  EXPECT_TRUE(QvSetBandwidthLimitPerSession(h, 1000));

  QvCloseConnection(h);
  // A close returns nothing, so success shows only as a last error of 0, replacing the 1627
  // checked above.
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(m_stats.closes.load(), 1);
  // The first close removed the handle from the fake's list, so now no manager owns it.
  QvCloseConnection(h);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Mgr()->OnSessionClosed(kSession);
  EXPECT_EQ(m_stats.closeAll.load(), 1);
  EXPECT_EQ(m_stats.stops.load(), 1);
  // Deletion at this point shows that none of the earlier calls kept a reference to the manager.
  EXPECT_EQ(m_stats.deleted.load(), 1);
  EXPECT_EQ(QvConnectTo(&p, 1, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
}

TEST_F(ProxyRoutingTest, ConnectAttemptsAndFailureEndTheSessionManager) {
  struct Case {
    DWORD flag, attempts, error;
    int opens;
  };
  // Attempts are retried only with the flag at 0, a count above 1 and an error other than
  // ERROR_NOT_CONNECTED; the third row therefore opens three times and the others once.
  const Case cases[] = {
      {1, 3, ERROR_ACCESS_DENIED, 1},       // the flag: one attempt
      {0, 0, ERROR_ACCESS_DENIED, 1},       // no count: one attempt
      {0, 3, ERROR_ACCESS_DENIED, 3},
      {0, 3, ERROR_NOT_CONNECTED, 1},       // the proxy is not connected: no retry
  };
  for (const Case& c : cases) {
    m_stats.opens = 0;
    m_stats.openError = c.error;
    // The deleted count runs on across the cases, so each one compares against its own starting
    // value.
    int deletedBefore = m_stats.deleted.load();
    // Needed in every round, because the failed connect of the previous case took the manager
    // away.
    Mgr()->OnSessionOpened(kSession);
    ProtocolParameter p = TcpParam("01234567-89ab-cdef-0123-456789abcdef", 7, QV_ADDRESS_SESSION);
    EXPECT_EQ(QvConnectTo(&p, c.flag, c.attempts), 0u);
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(m_stats.opens.load(), c.opens) << c.flag << "/" << c.attempts;
    // A failed proxied connect ends the session's manager.
    EXPECT_EQ(m_stats.deleted.load(), deletedBefore + 1);
    // With the fake willing to open again, the second connect can fail only because the session
    // has no manager.
    m_stats.openError = 0;
    EXPECT_EQ(QvConnectTo(&p, 1, 1), 0u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  }
}

TEST_F(ProxyRoutingTest, StopClosesSessionsAndIgnoresCloses) {
  Mgr()->OnSessionOpened(kSession);
  ProtocolParameter p = TcpParam("01234567-89ab-cdef-0123-456789abcdef", 7, QV_ADDRESS_SESSION);
  ULONGLONG h = QvConnectTo(&p, 1, 1);
  ASSERT_NE(h, 0u);
  // Stops the manager directly and not through QvCleanUp, so the exports can still be called
  // afterwards.
  Mgr()->Stop();
  EXPECT_EQ(m_stats.closeAll.load(), 1);
  EXPECT_EQ(m_stats.deleted.load(), 1);
  QvCloseConnection(h);
  EXPECT_EQ(GetLastError(), 0u);  // after Stop a close does nothing and answers 0
  // The close never reached the fake; its handles went through CloseAll during Stop.
  EXPECT_EQ(m_stats.closes.load(), 0);
}

}  // namespace
}  // namespace corvex_test
