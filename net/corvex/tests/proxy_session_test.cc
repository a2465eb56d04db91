// The session-proxy clients against a stand-in of the proxy: sessions found through the
// event pipe, arriving and leaving; proxied connections (bit-55 handles) carrying data both
// ways through the session pipes; the exported functions routing them and failing once the
// session is gone; malformed messages closing only their pipe; the per-session managers
// ending with their sessions.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <deque>
#include <thread>
#include <memory>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/corvex/netenv.h"
#include "net/corvex/proxy_wire.h"
#include "net/corvex/session_manager.h"
#include "net/corvex/tests/fake_session_proxy.h"
#include "net/corvex/tests/test_support.h"
#include "net/corvex/ts_connection.h"
#include "pal/errors.h"
#include "pal/paths.h"
#include "pal/thread.h"

namespace corvex_test {
namespace {

using namespace corvex::proxywire;

constexpr DWORD kAll = 0xFFFFFFFFu;

// Session notifications as the callbacks saw them.
class SessionRecorder {
 public:
  struct Entry {
    DWORD kind;
    DWORD event;
    DWORD sessionId;  // 0xFFFFFFFF without data
    DWORD sessEvent;  // kind 1 only
    std::u16string user;
  };
  static void OnEvent(DWORD event, PVOID data, PVOID user) {
    auto* self = static_cast<SessionRecorder*>(user);
    Entry e{0, event, kAll, 0, u""};
    if (data) {
      auto* r = static_cast<corvex::SessionRecord*>(data);
      e.sessionId = r->dwSessionId;
      e.user = BoundedText(r->szUserName, 257);
    }
    self->Add(e);
  }
  static void OnInfo(DWORD event, PVOID data, PVOID user) {
    auto* self = static_cast<SessionRecorder*>(user);
    auto* i = static_cast<corvex::SessionInformation*>(data);
    self->Add(Entry{1, event, i ? i->dwSessionId : kAll, i ? i->dwSessEvent : 0, u""});
  }
  void Add(const Entry& e) {
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.push_back(e);
    m_cv.notify_all();
  }
  size_t Count(DWORD kind, DWORD event, DWORD sessionId = kAll, DWORD sessEvent = kAll) {
    std::lock_guard<std::mutex> g(m_lock);
    return CountLocked(kind, event, sessionId, sessEvent);
  }
  bool WaitCount(size_t n, DWORD kind, DWORD event, DWORD sessionId = kAll,
                 DWORD sessEvent = kAll) {
    std::unique_lock<std::mutex> l(m_lock);
    return m_cv.wait_for(l, std::chrono::seconds(20), [&] {
      return CountLocked(kind, event, sessionId, sessEvent) >= n;
    });
  }

 private:
  size_t CountLocked(DWORD kind, DWORD event, DWORD sessionId, DWORD sessEvent) {
    return std::count_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
      return e.kind == kind && e.event == event &&
             (sessionId == kAll || e.sessionId == sessionId) &&
             (sessEvent == kAll || e.sessEvent == sessEvent);
    });
  }
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Entry> m_entries;
};

FakeSession MakeSession(uint32_t n, DWORD id, const std::u16string& user) {
  FakeSession s;
  s.guid = TestGuid(n);
  s.user = user;
  s.computer = u"HOST" + std::u16string(1, static_cast<char16_t>(u'0' + n % 10));
  s.sessionId = id;
  return s;
}

ProtocolParameter SessionParam(const FakeSession& s, DWORD port) {
  ProtocolParameter p{};
  p.dwType = QV_ADDRESS_SESSION;
  std::u16string text = s.GuidText();
  memcpy(p.szAddress, text.data(), text.size() * sizeof(WCHAR));
  p.dwPort = port;
  return p;
}

std::vector<BYTE> Pattern(size_t n, BYTE seed) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(seed + i * 7 + (i >> 9));
  return v;
}

class ProxySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = std::make_unique<kvtest::ScopedRoot>();
    m_proxy = std::make_unique<FakeSessionProxy>();
  }
  void TearDown() override {
    QvCleanUp();
    m_proxy.reset();
    EXPECT_EQ(corvex::CTSConnMgr::LiveCountForTesting(), 0);
    m_root.reset();
  }
  // The library up, its event pipe connected, notifications to m_sessions.
  void Init(bool notifications = true) {
    ASSERT_EQ(QvInit(), 0);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->HasEventClient(); }));
    QvRegisterEventNotification(kAll, &SessionRecorder::OnEvent, &m_sessions);
    QvRegisterSessionNotification(kAll, &SessionRecorder::OnInfo, &m_sessions);
    if (notifications) {
      const int lists = m_proxy->ListsAnswered();
      ASSERT_TRUE(QvStartNotification());
      // Sessions opened from here on come after the first list, not also inside it.
      ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->ListsAnswered() > lists; }));
    }
  }
  // A session reported and its per-session manager connected to its pipe.
  void Open(const FakeSession& s) {
    m_proxy->AddSession(s);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->HasSessionClient(s.GuidText()); }));
  }
  // A listener on a session port and a connection accepted on it: {listen, connection, id}.
  void AcceptPair(const FakeSession& s, DWORD port, ULONGLONG* listen, ULONGLONG* conn,
                  DWORD* connId) {
    ProtocolParameter p = SessionParam(s, port);
    *listen = QvListenFromW(&p);
    ASSERT_NE(*listen, 0u) << GetLastError();
    EXPECT_EQ(*listen & (QV_HANDLE_PROXY | QV_HANDLE_TCP), QV_HANDLE_PROXY);
    EventRecorder& listenEvents = NewRecorder();
    ASSERT_TRUE(QvRegisterConnectionEventsCallback(*listen, kAll, &EventRecorder::OnEvent,
                                                   listenEvents.context()));
    *connId = m_proxy->AcceptOn(s.GuidText(), port);
    ASSERT_TRUE(listenEvents.WaitFor(CONNECTED));
    *conn = QvGetConnectionHandle(*listen);
    ASSERT_NE(*conn, 0u) << GetLastError();
    QvRegisterConnectionEventsCallback(*listen, 0, nullptr, 0);
  }

  // Recorders outlive the test body: events still queued are delivered during clean-up.
  EventRecorder& NewRecorder() { return m_recorders.emplace_back(); }

  std::unique_ptr<kvtest::ScopedRoot> m_root;
  std::unique_ptr<FakeSessionProxy> m_proxy;
  SessionRecorder m_sessions;
  std::deque<EventRecorder> m_recorders;
};

TEST_F(ProxySessionTest, SessionsAreFoundThroughTheEventPipeAndLeave) {
  FakeSession alice = MakeSession(1, 3, u"alice");
  m_proxy->AddSession(alice, false);  // known before the library asks
  Init();
  // The list request brings the known session: its user session and its terminal session.
  ASSERT_TRUE(m_sessions.WaitCount(1, 0, USER_CONNECT, 3));
  ASSERT_TRUE(m_sessions.WaitCount(1, 1, 1, 3));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->HasSessionClient(alice.GuidText()); }));
  EXPECT_EQ(m_proxy->CountOf(u"AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3", kSessionListRequest), 1u);

  QvSessionInfo info{};
  ASSERT_TRUE(QvGetSessionInfoW(&alice.guid, &info));
  EXPECT_EQ(BoundedText(info.szUserName, 257), u"alice");
  EXPECT_EQ(BoundedText(info.szComputerName, 16), u"HOST1");
  EXPECT_EQ(info.dwSessionId, 3u);
  EXPECT_EQ(info.dwReserved, 0x11u);

  // Enumeration: a count of 0 learns the number; a buffer gets the records.
  DWORD count = 0;
  ASSERT_TRUE(QvEnumerateSessions(nullptr, &count));
  EXPECT_EQ(count, 1u);
  QvSessionInfo infos[2]{};
  count = 2;
  ASSERT_TRUE(QvEnumerateSessions(infos, &count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(infos[0].dwSessionId, 3u);

  // Tokens come by request id; -1 is refused without a request.
  EXPECT_EQ(QvGetSessionToken(3), reinterpret_cast<HANDLE>(0x7003));
  EXPECT_EQ(GetLastError(), 0u);
  m_proxy->SetTokenStatus(ERROR_NO_TOKEN);
  QvGetSessionToken(3);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  const size_t tokenRequests = m_proxy->CountOf(u"AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3", kTokenRequest);
  EXPECT_EQ(QvGetSessionToken(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(m_proxy->CountOf(u"AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3", kTokenRequest), tokenRequests);

  // A new terminal session counts as not yet connected, whatever the proxy said first.
  EXPECT_TRUE(QvIsFirstConnectInSession(3));
  FakeSession changed = alice;
  changed.sessEvent = 5;
  changed.firstConnection = 1;
  std::vector<BYTE> payload(4 + sizeof(corvex::SessionInformation));
  PutLe32(payload.data(), 1);
  corvex::SessionInformation ci = changed.Information();
  memcpy(payload.data() + 4, &ci, sizeof(ci));
  ASSERT_TRUE(m_proxy->SendEventMessage(kSessionInformation, payload));
  ASSERT_TRUE(m_sessions.WaitCount(1, 1, 1, 3, 5));
  EXPECT_FALSE(QvIsFirstConnectInSession(3));

  // Arrival while running: a callback and a per-session manager.
  FakeSession bob = MakeSession(2, 4, u"bob");
  Open(bob);
  ASSERT_TRUE(m_sessions.WaitCount(1, 0, USER_CONNECT, 4));

  // Departure: the callback, the look-up fails, the session's pipe client ends and a
  // proxied listen names a session without a manager.
  m_proxy->RemoveSession(alice);
  ASSERT_TRUE(m_sessions.WaitCount(1, 0, USER_DISCONNECT, 3));
  EXPECT_FALSE(QvGetSessionInfoW(&alice.guid, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !m_proxy->HasSessionClient(alice.GuidText()); }));
  ProtocolParameter p = SessionParam(alice, 9000);
  EXPECT_EQ(QvListenFromW(&p), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_TRUE(kvtest::WaitUntil([] { return corvex::CTSConnMgr::LiveCountForTesting() == 1; }));
  EXPECT_TRUE(QvGetSessionInfoW(&bob.guid, &info));
}

TEST_F(ProxySessionTest, EventPipeBreakClosesEverySessionAndTheListComesBack) {
  FakeSession a = MakeSession(1, 3, u"alice");
  FakeSession b = MakeSession(2, 4, u"bob");
  Init();
  Open(a);
  Open(b);
  ASSERT_TRUE(m_sessions.WaitCount(1, 1, 1, 4));
  ASSERT_EQ(corvex::CTSConnMgr::LiveCountForTesting(), 2);

  // The proxy forgets bob's terminal session quietly, then its end of the pipe goes.
  m_proxy->RemoveSession(b, false);
  m_proxy->DropEventClient();
  ASSERT_TRUE(m_sessions.WaitCount(1, 0, kEventPipeBroken));
  ASSERT_TRUE(m_sessions.WaitCount(1, 0, USER_DISCONNECT, 3));
  ASSERT_TRUE(m_sessions.WaitCount(1, 0, USER_DISCONNECT, 4));
  ASSERT_TRUE(kvtest::WaitUntil([] { return corvex::CTSConnMgr::LiveCountForTesting() == 0; }));

  // Reconnected once a second; the list is asked again and fills the lists again. Bob's
  // terminal session, not reported before the end of the list, ends.
  ASSERT_TRUE(m_sessions.WaitCount(2, 0, USER_CONNECT, 3));
  ASSERT_TRUE(m_sessions.WaitCount(1, 1, 1, 4, kSessEventEnded));
  EXPECT_EQ(m_sessions.Count(0, USER_CONNECT, 4), 1u);
  EXPECT_EQ(m_sessions.Count(0, kEventPipeBroken), 1u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->HasSessionClient(a.GuidText()); }));
  QvSessionInfo info{};
  EXPECT_TRUE(QvGetSessionInfoW(&a.guid, &info));
  EXPECT_FALSE(QvGetSessionInfoW(&b.guid, &info));
}

TEST_F(ProxySessionTest, ProxiedConnectionsCarryDataBothWays) {
  FakeSession s = MakeSession(1, 3, u"alice");
  Init();
  Open(s);
  const std::u16string pipe = s.GuidText();

  ULONGLONG listen = 0, conn = 0;
  DWORD connId = 0;
  AcceptPair(s, 7000, &listen, &conn, &connId);
  EXPECT_EQ(m_proxy->ListenPorts().count(7000), 1u);
  EXPECT_EQ(conn & (QV_HANDLE_PROXY | QV_HANDLE_TCP), QV_HANDLE_PROXY);
  EXPECT_NE(conn, listen);

  DWORD state = 0;
  ASSERT_TRUE(QvGetConnectionState(listen, &state));
  EXPECT_EQ(state, 2u);
  ASSERT_TRUE(QvGetConnectionState(conn, &state));
  EXPECT_EQ(state, 1u);
  // No TCP addresses behind a proxied handle.
  DWORD la = 0, lp = 0, ra = 0, rp = 0;
  EXPECT_FALSE(QvGetTcpConnectionInfo(conn, &la, &lp, &ra, &rp));
  EXPECT_EQ(GetLastError(), 1627u);

  // Library -> proxy, including a write larger than one data message.
  DWORD n = 5;
  ASSERT_TRUE(QvWriteData(conn, "hello", &n, 0));
  EXPECT_EQ(n, 5u);
  std::vector<BYTE> big = Pattern(600 * 1024 + 3, 9);
  n = static_cast<DWORD>(big.size());
  ASSERT_TRUE(QvWriteData(conn, big.data(), &n, 0));
  EXPECT_EQ(n, big.size());
  std::vector<BYTE> expected = {'h', 'e', 'l', 'l', 'o'};
  expected.insert(expected.end(), big.begin(), big.end());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->DataOf(connId).size() >= expected.size(); }));
  EXPECT_EQ(m_proxy->DataOf(connId), expected);

  // Proxy -> library: pieces of one message, then across messages.
  ASSERT_TRUE(m_proxy->SendData(pipe, connId, {'w', 'o', 'r', 'l', 'd'}));
  ASSERT_TRUE(m_proxy->SendData(pipe, connId, {'!', '?'}));
  char buf[16] = {};
  n = 3;
  ASSERT_TRUE(QvReadData(conn, buf, &n, 10000));
  EXPECT_EQ(std::string(buf, n), "wor");
  n = 4;
  ASSERT_TRUE(QvReadData(conn, buf, &n, 10000));
  EXPECT_EQ(std::string(buf, n), "ld!?");
  // Nothing more: the time-out, nothing read.
  n = 4;
  EXPECT_FALSE(QvReadData(conn, buf, &n, 50));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(n, 0u);

  // The proxy closes with data still queued: the data is read, the read that empties the
  // queue short of what it asked for ends with 2250, a later read finds nothing.
  EventRecorder& connEvents = NewRecorder();
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(conn, BROKENCONNECTION, &EventRecorder::OnEvent,
                                                 connEvents.context()));
  ASSERT_TRUE(m_proxy->SendData(pipe, connId, {'x', 'y', 'z'}));
  ASSERT_TRUE(m_proxy->CloseConn(pipe, connId, 7000));
  ASSERT_TRUE(connEvents.WaitFor(BROKENCONNECTION));
  n = 2;
  ASSERT_TRUE(QvReadData(conn, buf, &n, 10000));
  EXPECT_EQ(std::string(buf, n), "xy");
  n = 8;
  EXPECT_FALSE(QvReadData(conn, buf, &n, 10000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 'z');
  // The record is gone: the handle belongs to nobody now.
  n = 8;
  EXPECT_FALSE(QvReadData(conn, buf, &n, 10000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // Closing the listener stops it at the proxy.
  QvCloseConnection(listen);
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->ListenPorts().count(7000) == 0; }));
}

TEST_F(ProxySessionTest, OutgoingConnectionsSynchronousAndAsynchronous) {
  FakeSession s = MakeSession(1, 3, u"alice");
  Init();
  Open(s);
  const std::u16string pipe = s.GuidText();

  // Synchronous: the handle is open at once; its CONNECTED waits until a callback registers.
  ProtocolParameter p = SessionParam(s, 8000);
  ULONGLONG sync = QvConnectTo(&p, 0, 1);
  ASSERT_NE(sync, 0u) << GetLastError();
  EventRecorder& syncEvents = NewRecorder();
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(sync, kAll, &EventRecorder::OnEvent,
                                                 syncEvents.context()));
  ASSERT_TRUE(syncEvents.WaitFor(CONNECTED));
  DWORD n = 2;
  ASSERT_TRUE(QvWriteData(sync, "ok", &n, 0));

  // Asynchronous: no writes before the proxy answers; the answer raises CONNECTED.
  m_proxy->HoldOpenAnswers(true);
  ULONGLONG async = QvConnectTo(&p, 1, 1);
  ASSERT_NE(async, 0u) << GetLastError();
  EventRecorder& asyncEvents = NewRecorder();
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(async, kAll, &EventRecorder::OnEvent,
                                                 asyncEvents.context()));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->CountOf(pipe, PROXYAPI_OPEN) >= 2; }));
  n = 2;
  EXPECT_FALSE(QvWriteData(async, "no", &n, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(n, 0u);
  // A read before the answer waits instead of ending the connection.
  char buf[4];
  n = 4;
  EXPECT_FALSE(QvReadData(async, buf, &n, 20));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
  m_proxy->ReleaseOpenAnswers(0);
  ASSERT_TRUE(asyncEvents.WaitFor(CONNECTED));
  n = 3;
  ASSERT_TRUE(QvWriteData(async, "yes", &n, 0));

  // A refused asynchronous open: INVALIDADRESS, and the handle has no registrations after it.
  ULONGLONG refused = QvConnectTo(&p, 1, 1);
  ASSERT_NE(refused, 0u);
  EventRecorder& refusedEvents = NewRecorder();
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(refused, kAll, &EventRecorder::OnEvent,
                                                 refusedEvents.context()));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->CountOf(pipe, PROXYAPI_OPEN) >= 3; }));
  m_proxy->ReleaseOpenAnswers(kStatusAddressFailure);
  ASSERT_TRUE(refusedEvents.WaitFor(INVALIDADRESS));
  n = 4;
  EXPECT_FALSE(QvReadData(refused, buf, &n, 10000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
  m_proxy->HoldOpenAnswers(false);

  // A close of an open connection tells the proxy; the next close finds nothing.
  QvCloseConnection(async);
  EXPECT_EQ(GetLastError(), 0u);
  QvCloseConnection(async);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->CountOf(pipe, PROXYAPI_CLOSED) >= 1; }));

  // Answers that name nothing of ours are closed at the proxy.
  const size_t closedBefore = m_proxy->ClosedIds().size();
  DWORD stray = m_proxy->AcceptOn(pipe, 4444);  // no listener on that port
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->ClosedIds().count(stray) == 1; }));
  std::vector<BYTE> unknownOpen(kMessageHeaderSize, 0);
  PutLe32(unknownOpen.data(), kMessageHeaderSize);
  PutLe32(unknownOpen.data() + 12, PROXYAPI_OPEN);
  PutLe32(unknownOpen.data() + 20, 4321);
  PutLe32(unknownOpen.data() + 28, 99999);
  ASSERT_TRUE(m_proxy->SendSessionRaw(pipe, unknownOpen));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->ClosedIds().count(4321) == 1; }));
  EXPECT_GE(m_proxy->ClosedIds().size(), closedBefore + 2);

  // Bandwidth limits go to the proxy for the connection's port.
  EXPECT_TRUE(QvSetBandwidthLimitPerSession(sync, 1000));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->CountOf(pipe, PROXYAPI_BANDWIDTH) == 1; }));
  QvCloseConnection(sync);
  QvCloseConnection(refused);
}

TEST_F(ProxySessionTest, ExportsFailForProxiedHandlesOnceTheSessionIsGone) {
  FakeSession s = MakeSession(1, 3, u"alice");
  Init();
  Open(s);
  ULONGLONG listen = 0, conn = 0;
  DWORD connId = 0;
  AcceptPair(s, 7000, &listen, &conn, &connId);
  EventRecorder& connEvents = NewRecorder();
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(conn, kAll, &EventRecorder::OnEvent,
                                                 connEvents.context()));

  // A reader blocked on the connection wakes when the session ends.
  std::atomic<DWORD> readError{0};
  std::thread reader([&] {
    char b[8];
    DWORD n = sizeof(b);
    if (!QvReadData(conn, b, &n, INFINITE)) readError = GetLastError();
  });
  m_proxy->RemoveSession(s);
  reader.join();
  EXPECT_TRUE(readError == ERROR_NOT_CONNECTED || readError == ERROR_FILE_NOT_FOUND)
      << readError;
  ASSERT_TRUE(connEvents.WaitFor(BROKENCONNECTION));
  ASSERT_TRUE(kvtest::WaitUntil([] { return corvex::CTSConnMgr::LiveCountForTesting() == 0; }));

  char buf[4];
  DWORD n = 4, state = 0, la = 0;
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"read", [&] { n = 4; return QvReadData(conn, buf, &n, 10) != FALSE; }, ERROR_FILE_NOT_FOUND},
      {"write", [&] { n = 4; return QvWriteData(conn, "abcd", &n, 0) != FALSE; }, ERROR_FILE_NOT_FOUND},
      {"state", [&] { return QvGetConnectionState(conn, &state) != FALSE; }, ERROR_FILE_NOT_FOUND},
      {"close", [&] { QvCloseConnection(listen); return false; }, ERROR_FILE_NOT_FOUND},
      {"register", [&] { return QvRegisterConnectionEventsCallback(conn, 1, &EventRecorder::OnEvent, 0) != FALSE; }, ERROR_FILE_NOT_FOUND},
      {"info", [&] { return QvGetTcpConnectionInfo(conn, &la, nullptr, nullptr, nullptr) != FALSE; }, 1627},
      {"accept", [&] { return QvGetConnectionHandle(listen) != 0; }, ERROR_FILE_NOT_FOUND},
      {"connect", [&] { ProtocolParameter p = SessionParam(s, 1); return QvConnectTo(&p, 1, 1) != 0; }, ERROR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST_F(ProxySessionTest, MalformedMessagesCloseOnlyTheirPipe) {
  FakeSession a = MakeSession(1, 3, u"alice");
  FakeSession b = MakeSession(2, 4, u"bob");
  Init();
  Open(a);
  Open(b);
  ULONGLONG la = 0, ca = 0, lb = 0, cb = 0;
  DWORD ida = 0, idb = 0;
  AcceptPair(a, 7000, &la, &ca, &ida);
  AcceptPair(b, 7000, &lb, &cb, &idb);
  // Two sessions never hand out the same handle, even for the same port.
  EXPECT_NE(la, lb);
  EXPECT_NE(ca, cb);
  EventRecorder& aEvents = NewRecorder();
  EventRecorder& bEvents = NewRecorder();
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(ca, kAll, &EventRecorder::OnEvent, aEvents.context()));
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(cb, kAll, &EventRecorder::OnEvent, bEvents.context()));

  // Event-pipe messages of another size or an unknown type are dropped; the pipe stays.
  std::vector<BYTE> shortEvent(100, 0);
  PutLe32(shortEvent.data(), 100);
  PutLe32(shortEvent.data() + 12, kSessionEvent);
  ASSERT_TRUE(m_proxy->SendEventRaw(shortEvent));
  ASSERT_TRUE(m_proxy->SendEventMessage(77, {}));
  DWORD count = 0;
  ASSERT_TRUE(QvEnumerateSessions(nullptr, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(m_sessions.Count(0, kEventPipeBroken), 0u);

  // An object longer than the add-on may fetch closes alice's session pipe: her connection
  // breaks, bob's keeps working and the event pipe stays up.
  std::vector<BYTE> s3(kS3DataHeader + 4, 0);
  PutLe32(s3.data(), static_cast<DWORD>(s3.size()));
  PutLe32(s3.data() + 12, PROXYAPI_S3_DATA);
  PutLe32(s3.data() + 20, ida);
  PutLe32(s3.data() + 32, 0x7FFFFFFF);
  ASSERT_TRUE(m_proxy->SendSessionRaw(a.GuidText(), s3));
  ASSERT_TRUE(aEvents.WaitFor(BROKENCONNECTION));
  // A message whose size field runs past its frame breaks the frame: closed as well.
  // The pipe client reconnects once a second.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !m_proxy->HasSessionClient(a.GuidText()); }));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return m_proxy->HasSessionClient(a.GuidText()); }));
  std::vector<BYTE> lying(kMessageHeaderSize, 0);
  PutLe32(lying.data(), 5000);
  ASSERT_TRUE(m_proxy->SendSessionRaw(a.GuidText(), lying));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !m_proxy->HasSessionClient(a.GuidText()); }));

  EXPECT_EQ(bEvents.Count(BROKENCONNECTION), 0u);
  ASSERT_TRUE(m_proxy->SendData(b.GuidText(), idb, {'o', 'k'}));
  char buf[4];
  DWORD n = 2;
  ASSERT_TRUE(QvReadData(cb, buf, &n, 10000));
  EXPECT_EQ(std::string(buf, n), "ok");
  count = 0;
  ASSERT_TRUE(QvEnumerateSessions(nullptr, &count));
  EXPECT_EQ(m_sessions.Count(0, kEventPipeBroken), 0u);

  // A broken frame on the event pipe closes that pipe: event 4, the sessions close.
  std::vector<BYTE> lyingEvent(16, 0);
  PutLe32(lyingEvent.data(), 4000);
  ASSERT_TRUE(m_proxy->SendEventRaw(lyingEvent));
  ASSERT_TRUE(m_sessions.WaitCount(1, 0, kEventPipeBroken));
  ASSERT_TRUE(bEvents.WaitFor(BROKENCONNECTION));
  QvCloseConnection(la);
  QvCloseConnection(lb);
}

TEST_F(ProxySessionTest, CleanUpWithOpenSessionsEndsEveryWorker) {
  FakeSession a = MakeSession(1, 3, u"alice");
  FakeSession b = MakeSession(2, 4, u"bob");
  Init();
  Open(a);
  Open(b);
  ULONGLONG l = 0, c = 0;
  DWORD id = 0;
  AcceptPair(a, 7000, &l, &c, &id);
  ASSERT_EQ(corvex::CTSConnMgr::LiveCountForTesting(), 2);
  QvCleanUp();
  EXPECT_EQ(corvex::CTSConnMgr::LiveCountForTesting(), 0);
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    return !m_proxy->HasEventClient() && !m_proxy->HasSessionClient(a.GuidText()) &&
           !m_proxy->HasSessionClient(b.GuidText());
  }));
}

std::vector<BYTE> S3Message(DWORD connId, DWORD length, const std::u16string& key) {
  std::vector<BYTE> m(kS3DataHeader + key.size() * 2, 0);
  PutLe32(m.data(), static_cast<DWORD>(m.size()));
  PutLe32(m.data() + 12, PROXYAPI_S3_DATA);
  PutLe32(m.data() + 20, connId);
  PutLe32(m.data() + 32, length);
  if (!key.empty()) memcpy(m.data() + kS3DataHeader, key.data(), key.size() * 2);
  return m;
}

TEST_F(ProxySessionTest, CloudObjectsReachTheReaderThroughTheAddOn) {
  // The add-on stand-in where the loader takes it from.
  std::string folder = PalRootPath("usr/lib/kelvard", true);
  std::string target = folder + "/libzqqvaws.so";
  {
    std::ifstream in(CORVEX_ADDON_STANDIN, std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(target.c_str(), 0755);
  chmod(folder.c_str(), 0755);

  FakeSession s = MakeSession(1, 3, u"alice");
  Init();
  Open(s);
  ULONGLONG listen = 0, conn = 0;
  DWORD connId = 0;
  AcceptPair(s, 7000, &listen, &conn, &connId);
  const std::u16string pipe = s.GuidText();

  // Before the proxy asks for the add-on, objects are dropped (the data after it arrives).
  ASSERT_TRUE(m_proxy->SendSessionRaw(pipe, S3Message(connId, 16, u"early")));
  ASSERT_TRUE(m_proxy->SendData(pipe, connId, {'x'}));
  char buf[32] = {};
  DWORD n = 1;
  ASSERT_TRUE(QvReadData(conn, buf, &n, 10000));
  EXPECT_EQ(std::string(buf, n), "x");

  std::vector<BYTE> config(kMessageHeaderSize, 0);
  PutLe32(config.data(), kMessageHeaderSize);
  PutLe32(config.data() + 12, PROXYAPI_S3_CONFIG);
  ASSERT_TRUE(m_proxy->SendSessionRaw(pipe, config));
  ASSERT_TRUE(m_proxy->SendSessionRaw(pipe, S3Message(connId, 16, u"obj-1")));
  n = 8;
  ASSERT_TRUE(QvReadData(conn, buf, &n, 10000));
  EXPECT_EQ(std::string(buf, n), "S3:obj-1");
  QvCloseConnection(conn);
  QvCloseConnection(listen);
}

// A callback on the session's worker blocked in a read of the same session: the session's
// end wakes it, and the per-session manager still ends (whichever thread drops the last
// reference, the worker included, the object goes once the callback has returned).
// The tests end the read only once it waits: a read that starts after the handle is gone
// finds no owner and answers ERROR_FILE_NOT_FOUND, which a read that was woken never does.
struct BlockedRead {
  ULONGLONG other = 0;
  std::atomic<DWORD> error{0};
};
void ReadInCallback(ULONGLONG, DWORD, ULONGLONG context) {
  auto* b = reinterpret_cast<BlockedRead*>(context);
  char buf[4];
  DWORD n = sizeof(buf);
  if (!QvReadData(b->other, buf, &n, INFINITE)) b->error = GetLastError();
}

TEST_F(ProxySessionTest, ACallbackBlockedOnItsSessionWakesWhenTheSessionEnds) {
  FakeSession s = MakeSession(1, 3, u"alice");
  Init();
  Open(s);
  ProtocolParameter p = SessionParam(s, 8000);
  ULONGLONG first = QvConnectTo(&p, 0, 1);
  ULONGLONG second = QvConnectTo(&p, 0, 1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  BlockedRead blocked;
  blocked.other = second;
  // The pending CONNECTED of the first connection runs the callback, which blocks reading
  // the second.
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(first, CONNECTED, &ReadInCallback,
                                                 reinterpret_cast<ULONGLONG>(&blocked)));
  ASSERT_TRUE(kvtest::WaitUntil([] { return corvex::CTSConnMgr::WaitingReadsForTesting() == 1; }));
  m_proxy->RemoveSession(s);
  ASSERT_TRUE(kvtest::WaitUntil([] { return corvex::CTSConnMgr::LiveCountForTesting() == 0; }));
  EXPECT_EQ(blocked.error.load(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
  // Once the session is gone, nothing owns its handles any more.
  char buf[4];
  DWORD n = sizeof(buf);
  EXPECT_FALSE(QvReadData(second, buf, &n, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Closing the handle a callback is blocked reading wakes the read: a close never waits for
// callbacks of other handles.
TEST_F(ProxySessionTest, ClosingTheHandleACallbackReadsWakesIt) {
  FakeSession s = MakeSession(1, 3, u"alice");
  Init();
  Open(s);
  ProtocolParameter p = SessionParam(s, 8000);
  ULONGLONG first = QvConnectTo(&p, 0, 1);
  ULONGLONG second = QvConnectTo(&p, 0, 1);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  BlockedRead blocked;
  blocked.other = second;
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(first, CONNECTED, &ReadInCallback,
                                                 reinterpret_cast<ULONGLONG>(&blocked)));
  ASSERT_TRUE(kvtest::WaitUntil([] { return corvex::CTSConnMgr::WaitingReadsForTesting() == 1; }));
  QvCloseConnection(second);
  EXPECT_EQ(GetLastError(), 0u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return blocked.error.load() != 0; }));
  EXPECT_EQ(blocked.error.load(), static_cast<DWORD>(ERROR_NOT_CONNECTED));
  // A read that starts after the close finds no owner of the handle.
  char buf[4];
  DWORD n = sizeof(buf);
  EXPECT_FALSE(QvReadData(second, buf, &n, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  QvCloseConnection(first);
}

// QvCleanUp while a request waits for the proxy: the pipe client ends first, so the request
// ends with ERROR_NOT_READY; the session manager is freed only after the call has left.
TEST_F(ProxySessionTest, CleanUpEndsARequestInProgressBeforeFreeingTheManager) {
  FakeSession s = MakeSession(1, 3, u"alice");
  Init();
  Open(s);
  m_proxy->SetAnswerTokens(false);
  std::atomic<bool> done{false};
  std::atomic<DWORD> error{0};
  std::thread caller([&] {
    QvGetSessionToken(3);
    error = GetLastError();
    done = true;
  });
  ASSERT_TRUE(kvtest::WaitUntil([&] {
    return m_proxy->CountOf(u"AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3", kTokenRequest) == 1;
  }));
  QvCleanUp();
  EXPECT_TRUE(done.load());
  caller.join();
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_NOT_READY));
}

// ---- the session manager's lists, driven message by message without a pipe ----

std::vector<BYTE> EventMsg(DWORD type, DWORD first, const void* record, size_t size) {
  std::vector<BYTE> m(kEventMessageSize, 0);
  PutLe32(m.data(), kEventMessageSize);
  PutLe32(m.data() + 12, type);
  PutLe32(m.data() + 16, first);
  if (record) memcpy(m.data() + 20, record, size);
  return m;
}

int g_firstCalls = 0, g_secondCalls = 0;
void CallbackOne(DWORD, PVOID, PVOID) { ++g_firstCalls; }
void CallbackTwo(DWORD, PVOID, PVOID) { ++g_secondCalls; }

class SessionListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_manager = std::make_unique<corvex::CProxySessionManager>(u"no-proxy-here");
    m_manager->RegisterNotification(0, kAll, &SessionRecorder::OnEvent, &m_rec);
    m_manager->RegisterNotification(1, kAll, &SessionRecorder::OnInfo, &m_rec);
  }
  void TearDown() override { m_manager.reset(); }
  void Feed(const std::vector<BYTE>& m) {
    m_manager->OnNotification(m.data(), static_cast<DWORD>(m.size()), true);
  }
  void Notifications() {
    // No proxy: the send fails, but notifications are on from here.
    m_manager->StartNotification(true);
    ASSERT_TRUE(m_manager->IsSendingNotifications());
  }
  kvtest::ScopedRoot m_root;
  SessionRecorder m_rec;
  std::unique_ptr<corvex::CProxySessionManager> m_manager;
};

TEST_F(SessionListTest, UserSessionsAreMatchedByTheirWholeRecord) {
  FakeSession s = MakeSession(1, 3, u"alice");
  corvex::SessionRecord r = s.Record();
  // Silent before notifications are on, but kept.
  Feed(EventMsg(kSessionEvent, USER_CONNECT, &r, sizeof(r)));
  EXPECT_EQ(m_rec.Count(0, USER_CONNECT), 0u);
  Notifications();
  Feed(EventMsg(kSessionEvent, USER_CONNECT_RDP, &r, sizeof(r)));
  EXPECT_EQ(m_rec.Count(0, USER_CONNECT_RDP), 1u);
  // Two equal entries: one disconnect removes one.
  Feed(EventMsg(kSessionEvent, USER_DISCONNECT, &r, sizeof(r)));
  EXPECT_EQ(m_rec.Count(0, USER_DISCONNECT), 1u);
  QvSessionInfo info{};
  EXPECT_EQ(m_manager->GetSessionInfo(&s.guid, &info), 0u);
  // A record that differs in one byte matches nothing.
  corvex::SessionRecord other = r;
  other.szUserName[0] = u'A';
  Feed(EventMsg(kSessionEvent, USER_DISCONNECT_2, &other, sizeof(other)));
  EXPECT_EQ(m_rec.Count(0, USER_DISCONNECT_2), 0u);
  Feed(EventMsg(kSessionEvent, USER_DISCONNECT_2, &r, sizeof(r)));
  EXPECT_EQ(m_rec.Count(0, USER_DISCONNECT_2), 1u);
  EXPECT_EQ(m_manager->GetSessionInfo(&s.guid, &info), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Unknown events and another size change nothing.
  Feed(EventMsg(kSessionEvent, 8, &r, sizeof(r)));
  std::vector<BYTE> shorter = EventMsg(kSessionEvent, USER_CONNECT, &r, sizeof(r));
  shorter.resize(599);
  PutLe32(shorter.data(), 599);
  Feed(shorter);
  EXPECT_EQ(m_manager->GetSessionInfo(&s.guid, &info), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(m_manager->GetSessionInfo(nullptr, &info), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(m_manager->FindSessionIdByGuid(nullptr, &info), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(SessionListTest, TerminalSessionsChangeEndAndGoStale) {
  Notifications();
  FakeSession s = MakeSession(1, 3, u"alice");
  corvex::SessionInformation i = s.Information();
  i.bFirstConnection = 1;
  Feed(EventMsg(kSessionInformation, 1, &i, sizeof(i)));
  EXPECT_EQ(m_rec.Count(1, 1, 3), 1u);
  EXPECT_TRUE(m_manager->IsFirstConnectInSession(3));  // the flag starts at 0
  // Without the leading 1 the message is ignored.
  Feed(EventMsg(kSessionInformation, 2, &i, sizeof(i)));
  // Unchanged SessEvent: stored silently.
  Feed(EventMsg(kSessionInformation, 1, &i, sizeof(i)));
  EXPECT_EQ(m_rec.Count(1, 1, 3), 1u);
  EXPECT_FALSE(m_manager->IsFirstConnectInSession(3));
  // Ended for an unknown session: nothing.
  corvex::SessionInformation unknown = i;
  unknown.dwSessionId = 9;
  unknown.dwSessEvent = kSessEventEnded;
  Feed(EventMsg(kSessionInformation, 1, &unknown, sizeof(unknown)));
  EXPECT_EQ(m_rec.Count(1, 1, 9), 0u);
  // A second session; a new list reports only the first: the second ends at the marker.
  corvex::SessionInformation j = i;
  j.dwSessionId = 4;
  Feed(EventMsg(kSessionInformation, 1, &j, sizeof(j)));
  m_manager->StartNotification(true);
  Feed(EventMsg(kSessionInformation, 1, &i, sizeof(i)));
  Feed(EventMsg(kSessionListEnd, 0, nullptr, 0));
  EXPECT_EQ(m_rec.Count(1, 1, 4, kSessEventEnded), 1u);
  EXPECT_EQ(m_rec.Count(1, 1, 3, kSessEventEnded), 0u);
  EXPECT_TRUE(m_manager->IsFirstConnectInSession(4));  // forgotten
}

TEST_F(SessionListTest, OnlyTheFirstMatchingCallbackAndOneConnectFailureEvent) {
  m_manager->UnregisterNotification(&SessionRecorder::OnEvent);
  m_manager->RegisterNotification(0, kAll, &CallbackOne, nullptr);
  m_manager->RegisterNotification(0, kAll, &CallbackTwo, nullptr);
  g_firstCalls = g_secondCalls = 0;
  EXPECT_FALSE(m_manager->FireCallback(USER_CONNECT, nullptr, 0));  // notifications off
  Notifications();
  for (DWORD f : {1u, 59u, 60u, 61u, 120u}) m_manager->OnConnectFailed(f);
  const bool oneFirst = reinterpret_cast<uintptr_t>(&CallbackOne) <
                        reinterpret_cast<uintptr_t>(&CallbackTwo);
  EXPECT_EQ(g_firstCalls + g_secondCalls, 1);
  EXPECT_EQ(oneFirst ? g_firstCalls : g_secondCalls, 1);
  // A mask without the event passes to nothing.
  m_manager->RegisterNotification(0, 1, &CallbackOne, nullptr);
  m_manager->RegisterNotification(0, 1, &CallbackTwo, nullptr);
  EXPECT_FALSE(m_manager->FireCallback(kEventPipeBroken, nullptr, 0));
}

}  // namespace
}  // namespace corvex_test
