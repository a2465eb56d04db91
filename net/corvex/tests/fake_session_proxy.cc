/*
 * Plays the proxy's side of the session protocol for tests: one event pipe announces sessions, and
 * one pipe per session GUID carries the connection messages. An incoming frame goes from
 * Server::OnData to OnMessage, which records it and passes it to the event or session handler;
 * replies go back on the connection it came from. Tests push frames of their own through the Send
 * methods, which reach a pipe's current client. The sessions, pipes and recorded messages are
 * shared between the pipes' callbacks and the test under m_lock, and m_cv wakes a test waiting in
 * WaitFor.
 */
#include "net/corvex/tests/fake_session_proxy.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "net/corvex/netenv.h"

namespace corvex_test {

using namespace corvex::proxywire;

namespace {
constexpr char16_t kEventPipe[] = u"AF9E7E58-BD29-42A0-A6CB-C5875CBE14F8_3";

// Capacity counts the terminator, so it must be at least 1; with 16, text beyond 15 units is cut.
void CopyText(WCHAR* dst, size_t capacity, const std::u16string& text) {
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  memcpy(dst, text.data(), n * sizeof(WCHAR));
  dst[n] = 0;
}
}  // namespace

GUID TestGuid(uint32_t n) {
  GUID g{};
  g.Data1 = n;
  g.Data2 = 0x1234;
  g.Data3 = 0x5678;
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(0xa0 + i);
  return g;
}

corvex::SessionRecord FakeSession::Record() const {
  corvex::SessionRecord r{};
  r.dwReserved0 = 0x11;
  r.guidSession = guid;
  CopyText(r.szUserName, 257, user);
  CopyText(r.szComputerName, 16, computer);
  r.dwSessionId = sessionId;
  return r;
}

corvex::SessionInformation FakeSession::Information() const {
  corvex::SessionInformation i{};
  i.dwSessionId = sessionId;
  i.dwSessEvent = sessEvent;
  i.bFirstConnection = firstConnection;
  return i;
}

std::u16string FakeSession::GuidText() const { return corvex::GuidToString(guid); }

DWORD FakeSessionProxy::Received::Type() const { return Field(12); }
// A field that does not fit wholly inside the message reads as 0xFFFFFFFF: the type at offset 12
// needs at least 16 bytes.
DWORD FakeSessionProxy::Received::Field(size_t offset) const {
  return offset + 4 <= bytes.size() ? GetLe32(bytes.data() + offset) : 0xFFFFFFFFu;
}

// One served pipe; it knows its current client.
class FakeSessionProxy::Server final : public CPipeServer {
 public:
  Server(FakeSessionProxy* owner, const std::u16string& name)
      : CPipeServer(name.c_str(), FALSE, 4, nullptr, 4096, 4096), m_owner(owner), m_name(name) {
    Start();  // the owner and name the callbacks use are in place
  }
  // Stops here rather than leaving it to the base destructor, because the callbacks use this
  // class's overrides and members.
  ~Server() override { Stop(); }

  void OnData(CConnection* c, DWORD size) override {
    BYTE* data = nullptr;
    DWORD n = 0;
    if (!Receive(c, &data, &n)) return;
    std::vector<BYTE> m(data, data + n);
    free(data);
    m_owner->OnMessage(this, c, m);
  }
  void AddConnection(CConnection* c) override {
    CPipeServer::AddConnection(c);
    std::lock_guard<std::mutex> g(m_owner->m_lock);
    m_client = c;
    m_owner->m_cv.notify_all();
  }
  void RemoveConnection(CConnection* c) override {
    CPipeServer::RemoveConnection(c);
    std::lock_guard<std::mutex> g(m_owner->m_lock);
    // Clears the client only if it is still this one: when A connects, then B, and then A leaves,
    // B stays current.
    if (m_client == c) m_client = nullptr;
    m_owner->m_cv.notify_all();
  }
  // The caller holds the owner's lock or accepts a stale answer.
  CConnection* Client() { return m_client; }
  // Reports false without a client. The lock is released before sending, so a callback that needs
  // it is not held up by the write.
  bool SendFrame(const std::vector<BYTE>& m) {
    CConnection* c;
    {
      std::lock_guard<std::mutex> g(m_owner->m_lock);
      c = m_client;
    }
    return c && SendTo(c, m.data(), static_cast<DWORD>(m.size()), 1);
  }
  bool Reply(CConnection* c, const std::vector<BYTE>& m) {
    return SendTo(c, m.data(), static_cast<DWORD>(m.size()), 1);
  }
  void Drop() {
    CConnection* c;
    {
      std::lock_guard<std::mutex> g(m_owner->m_lock);
      c = m_client;
    }
    // Closed outside the lock, because RemoveConnection takes the same non-recursive mutex.
    if (c) CloseConnection(c);
  }
  const std::u16string& Name() const { return m_name; }

 private:
  FakeSessionProxy* m_owner;
  std::u16string m_name;
  CConnection* m_client = nullptr;
};

FakeSessionProxy::FakeSessionProxy() { m_event = std::make_unique<Server>(this, kEventPipe); }

FakeSessionProxy::~FakeSessionProxy() {
  // Stopped before the pointer is cleared: its channels' threads compare against it until
  // they end.
  m_event->Stop();
  m_event.reset();
  // Moved out under the lock but destroyed after it: each Server's destructor stops its pipe,
  // whose callbacks may still need m_lock.
  std::map<std::u16string, std::unique_ptr<Server>> pipes;
  {
    std::lock_guard<std::mutex> g(m_lock);
    pipes.swap(m_sessionPipes);
  }
  pipes.clear();
}

void FakeSessionProxy::Notify() { m_cv.notify_all(); }

// The predicate runs with m_lock held, so it must read members directly; a call to CountOf or
// another locking method would lock the mutex twice. The result is the predicate's last value,
// false on a timeout.
bool FakeSessionProxy::WaitFor(const std::function<bool()>& pred, int ms) {
  std::unique_lock<std::mutex> l(m_lock);
  return m_cv.wait_for(l, std::chrono::milliseconds(ms), pred);
}

// The size stands at 0, the type at 12 and the payload from 16 on. The message keeps its fixed
// size whatever the payload: a short one leaves zeros behind it, and bytes past 584 are cut.
static std::vector<BYTE> EventMessage(DWORD type, const std::vector<BYTE>& payload) {
  std::vector<BYTE> m(kEventMessageSize, 0);
  PutLe32(m.data(), kEventMessageSize);
  PutLe32(m.data() + 12, type);
  if (!payload.empty()) memcpy(m.data() + 16, payload.data(), payload.size() < 584 ? payload.size() : 584);
  return m;
}

static std::vector<BYTE> SessionEventPayload(DWORD event, const corvex::SessionRecord& r) {
  std::vector<BYTE> p(4 + sizeof(r));
  PutLe32(p.data(), event);
  memcpy(p.data() + 4, &r, sizeof(r));
  return p;
}

static std::vector<BYTE> InformationPayload(const corvex::SessionInformation& i) {
  std::vector<BYTE> p(4 + sizeof(i));
  PutLe32(p.data(), 1);
  memcpy(p.data() + 4, &i, sizeof(i));
  return p;
}

// The size field covers the header alone; SendData corrects it once the data is appended. A
// requestId of 0 marks a message that answers no numbered request.
static std::vector<BYTE> Header(DWORD type, DWORD port, DWORD connId, DWORD status,
                                DWORD localId, DWORD requestId = 0) {
  std::vector<BYTE> m(kMessageHeaderSize, 0);
  PutLe32(m.data(), kMessageHeaderSize);
  PutLe32(m.data() + 4, requestId);
  PutLe32(m.data() + 12, type);
  PutLe32(m.data() + 16, port);
  PutLe32(m.data() + 20, connId);
  PutLe32(m.data() + 24, status);
  PutLe32(m.data() + 28, localId);
  return m;
}

bool FakeSessionProxy::SendEventRaw(const std::vector<BYTE>& message) {
  return m_event->SendFrame(message);
}

bool FakeSessionProxy::SendEventMessage(DWORD type, const std::vector<BYTE>& payload) {
  return SendEventRaw(EventMessage(type, payload));
}

// The pointer is used after the lock is released, which works because RemoveSession leaves pipes
// in the map until the destructor takes them.
FakeSessionProxy::Server* FakeSessionProxy::SessionServer(const std::u16string& guidText) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_sessionPipes.find(guidText);
  return it == m_sessionPipes.end() ? nullptr : it->second.get();
}

void FakeSessionProxy::AddSession(const FakeSession& s, bool report) {
  const std::u16string text = s.GuidText();
  bool serve;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_sessions.push_back(s);
    serve = !m_sessionPipes.count(text);
  }
  if (serve) {
    // Built without the lock, since the pipe starts in the constructor and its callbacks take
    // m_lock.
    auto server = std::make_unique<Server>(this, text);
    std::lock_guard<std::mutex> g(m_lock);
    m_sessionPipes[text] = std::move(server);
  }
  // The pipe is already being served here, so a client can open it as soon as it hears of the
  // session. Without an event client both sends fail quietly, and the session shows up in the next
  // list answer.
  if (report) {
    SendEventMessage(kSessionEvent, SessionEventPayload(USER_CONNECT, s.Record()));
    SendEventMessage(kSessionInformation, InformationPayload(s.Information()));
  }
}

void FakeSessionProxy::RemoveSession(const FakeSession& s, bool report) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
      // Both GUID and session id must match, and only the first match goes. The pipe stays served,
      // so adding the session again reuses it. The disconnect below is reported even if nothing
      // matched.
      if (memcmp(&it->guid, &s.guid, sizeof(GUID)) == 0 && it->sessionId == s.sessionId) {
        m_sessions.erase(it);
        break;
      }
    }
  }
  if (report) SendEventMessage(kSessionEvent, SessionEventPayload(USER_DISCONNECT, s.Record()));
}

bool FakeSessionProxy::HasEventClient() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_event->Client() != nullptr;
}

void FakeSessionProxy::DropEventClient() { m_event->Drop(); }

bool FakeSessionProxy::HasSessionClient(const std::u16string& guidText) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_sessionPipes.find(guidText);
  return it != m_sessionPipes.end() && it->second->Client() != nullptr;
}

void FakeSessionProxy::DropSessionClient(const std::u16string& guidText) {
  if (Server* s = SessionServer(guidText)) s->Drop();
}

bool FakeSessionProxy::SendSessionRaw(const std::u16string& guidText,
                                      const std::vector<BYTE>& message) {
  Server* s = SessionServer(guidText);
  return s && s->SendFrame(message);
}

DWORD FakeSessionProxy::AcceptOn(const std::u16string& guidText, DWORD port, DWORD status) {
  DWORD id;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Opens draw from the same counter, so accepted and opened connections do not share an id. The
    // id is returned even if the send fails.
    id = ++m_nextConnId;
  }
  SendSessionRaw(guidText, Header(PROXYAPI_ACCEPTED, port, id, status, 0));
  return id;
}

bool FakeSessionProxy::SendData(const std::u16string& guidText, DWORD connId,
                                const std::vector<BYTE>& data) {
  std::vector<BYTE> m = Header(PROXYAPI_DATA, 0, connId, 0, 0);
  m.insert(m.end(), data.begin(), data.end());
  PutLe32(m.data(), static_cast<DWORD>(m.size()));
  return SendSessionRaw(guidText, m);
}

bool FakeSessionProxy::CloseConn(const std::u16string& guidText, DWORD connId, DWORD port) {
  return SendSessionRaw(guidText, Header(PROXYAPI_CLOSED, port, connId, 0, 0));
}

void FakeSessionProxy::ReleaseOpenAnswers(DWORD status) {
  std::vector<HeldOpen> held;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Taken out under the lock and sent without it, because SendSessionRaw locks m_lock again. The
    // holding switch is not touched, so later opens can be kept back too.
    held.swap(m_heldOpens);
  }
  for (const HeldOpen& h : held) {
    SendSessionRaw(h.pipe, Header(PROXYAPI_OPEN, 0, h.connId, status, h.localId));
  }
}

std::vector<BYTE> FakeSessionProxy::DataOf(DWORD connId) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_data.find(connId);
  return it == m_data.end() ? std::vector<BYTE>() : it->second;
}

std::set<DWORD> FakeSessionProxy::ClosedIds() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_closed;
}

int FakeSessionProxy::ListsAnswered() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_listsAnswered;
}

std::set<DWORD> FakeSessionProxy::ListenPorts() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_listenPorts;
}

std::vector<FakeSessionProxy::Received> FakeSessionProxy::Messages() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_received;
}

size_t FakeSessionProxy::CountOf(const std::u16string& pipe, DWORD type) {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  for (const Received& r : m_received) {
    if (r.pipe == pipe && r.Type() == type) ++n;
  }
  return n;
}

void FakeSessionProxy::OnMessage(Server* server, CConnection* c, const std::vector<BYTE>& m) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Recorded before handling, so the request is already in Messages when its reply arrives.
    // Frames too short to handle are kept as well.
    m_received.push_back(Received{server->Name(), m});
  }
  if (server == m_event.get()) {
    OnEventMessage(server, c, m);
  } else {
    OnSessionMessage(server, c, m);
  }
  std::lock_guard<std::mutex> g(m_lock);
  Notify();
}

void FakeSessionProxy::OnEventMessage(Server* server, CConnection* c, const std::vector<BYTE>& m) {
  if (m.size() < 16) return;
  const DWORD requestId = GetLe32(m.data() + 4);
  const DWORD type = GetLe32(m.data() + 12);
  std::vector<FakeSession> sessions;
  {
    std::lock_guard<std::mutex> g(m_lock);
    sessions = m_sessions;
  }
  if (type == kSessionListRequest && requestId == 0) {
    for (const FakeSession& s : sessions) {
      server->Reply(c, EventMessage(kSessionEvent, SessionEventPayload(USER_CONNECT, s.Record())));
      server->Reply(c, EventMessage(kSessionInformation, InformationPayload(s.Information())));
    }
    server->Reply(c, EventMessage(kSessionListEnd, {}));
    {
      std::lock_guard<std::mutex> g(m_lock);
      // Counted after the end message, so a test that waits for the count knows that the sends for
      // the whole list have been made.
      ++m_listsAnswered;
    }
    Notify();
  } else if (type == kEnumerateRequest) {
    std::vector<BYTE> r(kEnumerateHeader + sessions.size() * sizeof(QvSessionInfo), 0);
    PutLe32(r.data(), static_cast<DWORD>(r.size()));
    PutLe32(r.data() + 4, requestId);
    PutLe32(r.data() + 12, kEnumerateRequest);
    PutLe32(r.data() + 16, static_cast<DWORD>(sessions.size()));
    for (size_t i = 0; i < sessions.size(); ++i) {
      QvSessionInfo info{};
      corvex::SessionRecord rec = sessions[i].Record();
      info.dwReserved = rec.dwReserved0;
      memcpy(info.szUserName, rec.szUserName, sizeof(info.szUserName));
      memcpy(info.szComputerName, rec.szComputerName, sizeof(info.szComputerName));
      info.dwSessionId = rec.dwSessionId;
      memcpy(r.data() + kEnumerateHeader + i * sizeof(info), &info, sizeof(info));
    }
    server->Reply(c, r);
  } else if (type == kTokenRequest && m.size() >= 28 && m_answerTokens.load()) {
    std::vector<BYTE> r(kTokenReplySize, 0);
    PutLe32(r.data(), kTokenReplySize);
    PutLe32(r.data() + 4, requestId);
    PutLe32(r.data() + 12, kTokenRequest);
    // The reply value follows the request, so a test can tell replies apart: 5 at offset 24 gives
    // 0x7005. With m_answerTokens off there is no reply at all.
    PutLe64(r.data() + 32, 0x7000 + GetLe32(m.data() + 24));
    PutLe32(r.data() + 40, m_tokenStatus.load());
    server->Reply(c, r);
  }
}

void FakeSessionProxy::OnSessionMessage(Server* server, CConnection* c,
                                        const std::vector<BYTE>& m) {
  if (m.size() < kMessageHeaderSize) return;
  const DWORD requestId = GetLe32(m.data() + 4);
  const DWORD type = GetLe32(m.data() + 12);
  const DWORD port = GetLe32(m.data() + 16);
  const DWORD connId = GetLe32(m.data() + 20);
  const DWORD localId = GetLe32(m.data() + 28);
  switch (type) {
    case PROXYAPI_LISTEN: {
      // The status for opens applies to listens too; if it is not 0, it is sent back and the port
      // is not noted.
      const DWORD status = m_openStatus.load();
      if (status == 0) {
        std::lock_guard<std::mutex> g(m_lock);
        m_listenPorts.insert(port);
      }
      server->Reply(c, Header(PROXYAPI_LISTEN, port, 0, status, 0, requestId));
      break;
    }
    case PROXYAPI_OPEN: {
      DWORD id;
      {
        std::lock_guard<std::mutex> g(m_lock);
        id = ++m_nextConnId;
        // Only opens with requestId 0 can be held. The id is already assigned, and
        // ReleaseOpenAnswers sends it later; the break leaves the whole switch, so nothing is
        // answered now.
        if (requestId == 0 && m_holdOpens.load()) {
          m_heldOpens.push_back(HeldOpen{server->Name(), localId, id});
          break;
        }
      }
      if (requestId != 0) {
        server->Reply(c, Header(PROXYAPI_OPEN, port, id, m_openStatus.load(), localId, requestId));
      } else {
        server->Reply(c, Header(PROXYAPI_OPEN, port, id, m_openStatus.load(), localId));
      }
      break;
    }
    case PROXYAPI_CLOSED: {
      std::lock_guard<std::mutex> g(m_lock);
      m_closed.insert(connId);
      break;
    }
    case PROXYAPI_STOP_LISTEN: {
      std::lock_guard<std::mutex> g(m_lock);
      m_listenPorts.erase(port);
      break;
    }
    case PROXYAPI_DATA: {
      std::lock_guard<std::mutex> g(m_lock);
      auto& d = m_data[connId];
      // Appends everything after the header, without looking at the size field: frames with 3 and
      // 4 bytes of data for one id add up to 7.
      d.insert(d.end(), m.begin() + kMessageHeaderSize, m.end());
      break;
    }
    default:
      break;
  }
}

}  // namespace corvex_test
