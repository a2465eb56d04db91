// The session manager of the proxy's event pipe joins through its factory: QvInit makes and
// starts it, the session functions reach it, QvCleanUp deletes it first.
#include <atomic>
#include <cstring>

#include "net/corvex/proxy.h"
#include "net/corvex/tests/test_support.h"
#include "pal/errors.h"

namespace corvex_test {
namespace {

// The fake manager and the tests talk through this record: the fake counts calls and stores
// arguments, while a test presets startResult before QvInit. It belongs to the fixture rather than
// the fake, so the deleted count can still be read once the manager is gone. lastKind starts at
// 99, which no test expects, so a later 0 proves that a call arrived.
struct SessionStats {
  std::atomic<int> made{0}, deleted{0}, started{0}, startNotification{0};
  std::atomic<DWORD> lastKind{99}, lastMask{0};
  std::atomic<bool> sending{false};
  std::atomic<DWORD> startResult{0};
  std::u16string pipeName;
};
// The factory receives only the pipe name, so the fake finds its record through this pointer. It
// must stay set from before the factory runs until the manager's destructor has finished.
SessionStats* g_session = nullptr;

class FakeSessionManager : public corvex::IProxySessionManager {
 public:
  FakeSessionManager() { ++g_session->made; }
  ~FakeSessionManager() override { ++g_session->deleted; }
  DWORD Start() override {
    ++g_session->started;
    return g_session->startResult.load();
  }
  void RegisterNotification(DWORD kind, DWORD mask, SessionEventCallback, PVOID) override {
    g_session->lastKind = kind;
    g_session->lastMask = mask;
  }
  // 77 is a marker distinct from the kinds 0 and 1 that the registrations store.
  void UnregisterNotification(SessionEventCallback) override { g_session->lastKind = 77; }
  bool IsSendingNotifications() override { return g_session->sending.load(); }
  DWORD StartNotification(bool) override {
    ++g_session->startNotification;
    // From here IsSendingNotifications returns true, which lets the test see a second start being
    // skipped.
    g_session->sending = true;
    return 0;
  }
  // On entry count is the capacity, on return the number of sessions. A capacity of 0 fails,
  // reports 1 and leaves the array untouched; a capacity of 2 fills one entry and lowers count to
  // 1.
  BOOL EnumerateSessions(QvSessionInfo* sessions, DWORD* count) override {
    if (*count < 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      *count = 1;
      return FALSE;
    }
    std::memset(sessions, 0, sizeof(QvSessionInfo));
    sessions[0].dwSessionId = 3;
    *count = 1;
    SetLastError(0);
    return TRUE;
  }
  // Errors come back as the return value; the test expects the exported function to turn them into
  // FALSE plus the last error.
  DWORD GetSessionInfo(const GUID* guid, QvSessionInfo* info) override {
    if (!guid || !info) return ERROR_INVALID_PARAMETER;
    if (guid->Data1 != 0x01234567) return ERROR_FILE_NOT_FOUND;
    std::memset(info, 0, sizeof(*info));
    info->dwSessionId = 3;
    return 0;
  }
  DWORD FindSessionIdByGuid(LPCWSTR, QvSessionInfo* info) override {
    info->dwSessionId = 3;
    return 0;
  }
  DWORD GetSessionToken(DWORD id, HANDLE* token) override {
    *token = id == 3 ? reinterpret_cast<HANDLE>(0x1234) : nullptr;
    return id == 3 ? 0 : ERROR_NO_TOKEN;
  }
  BOOL IsFirstConnectInSession(DWORD id) override { return id == 3 ? FALSE : TRUE; }
};

corvex::IProxySessionManager* MakeSessionManager(LPCWSTR pipe) {
  g_session->pipeName = pipe;
  return new FakeSessionManager();
}

class SessionSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_session = &m_stats;
    corvex::SetProxySessionManagerFactory(&MakeSessionManager);
  }
  void TearDown() override {
    // Cleanup must precede clearing g_session, because the fake's destructor increments a counter
    // through it.
    QvCleanUp();
    corvex::SetProxySessionManagerFactory(nullptr);
    g_session = nullptr;
  }
  kvtest::ScopedRoot m_root;
  SessionStats m_stats;
};

TEST_F(SessionSeamTest, InitStartsItAndTheSessionFunctionsReachIt) {
  ASSERT_EQ(QvInit(), 0);
  EXPECT_EQ(m_stats.made.load(), 1);
  EXPECT_EQ(m_stats.started.load(), 1);
  EXPECT_EQ(m_stats.pipeName, u"AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3");

  // An event registration arrives as kind 0 with its first argument as the mask; a session
  // registration arrives as kind 1.
  QvRegisterEventNotification(5, nullptr, nullptr);
  EXPECT_EQ(m_stats.lastKind.load(), 0u);
  EXPECT_EQ(m_stats.lastMask.load(), 5u);
  QvRegisterSessionNotification(1, nullptr, nullptr);
  EXPECT_EQ(m_stats.lastKind.load(), 1u);
  UnregisterEventNotification(0, nullptr);
  EXPECT_EQ(m_stats.lastKind.load(), 77u);

  // Started once; while notifications flow a second start does nothing.
  EXPECT_TRUE(QvStartNotification());
  EXPECT_TRUE(StartNotification());
  EXPECT_EQ(m_stats.startNotification.load(), 1);

  QvSessionInfo infos[2];
  DWORD count = 0;
  EXPECT_FALSE(QvEnumerateSessions(infos, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  count = 2;
  ASSERT_TRUE(QvEnumerateSessions(infos, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(infos[0].dwSessionId, 3u);

  GUID g{0x01234567, 0, 0, {0}};
  ASSERT_TRUE(QvGetSessionInfoW(&g, infos));
  g.Data1 = 1;
  EXPECT_FALSE(GetSessionInfoW(&g, infos));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(QvGetSessionToken(3), reinterpret_cast<HANDLE>(0x1234));
  // The failed lookup above left ERROR_FILE_NOT_FOUND, so 0 here shows that success resets the
  // last error.
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(QvGetSessionToken(4), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_FALSE(QvIsFirstConnectInSession(3));
  EXPECT_TRUE(QvIsFirstConnectInSession(4));

  // Called here, ahead of TearDown, so that the deletion can be checked while the test still runs.
  QvCleanUp();
  EXPECT_EQ(m_stats.deleted.load(), 1);
}

TEST_F(SessionSeamTest, InitReturnsTheStartResult) {
  m_stats.startResult = ERROR_PIPE_BUSY;
  EXPECT_EQ(QvInit(), static_cast<LONG>(ERROR_PIPE_BUSY));
  // The library works all the same; the pipe client keeps trying on its own.
  EXPECT_TRUE(QvFlushData(0));
}

}  // namespace
}  // namespace corvex_test
