// A stand-in of the local session proxy service for the connection library's tests.
//
// It serves the proxy's event pipe and one pipe per terminal session with the pipe framework
// (pal named pipes under the test's KELVARD_ROOT), answers the library's requests as the
// proxy does, and lets a test play the proxy's part: report sessions arriving and leaving,
// accept connections on the library's listeners, send data, close connections, send raw
// bytes and drop a pipe's client. Everything it receives is recorded for assertions.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/ipc/pipe_server.h"
#include "net/corvex/proxy_wire.h"

namespace corvex_test {

// A user session as the stand-in reports it.
struct FakeSession {
  GUID guid{};
  std::u16string user;
  std::u16string computer;
  DWORD sessionId = 0;
  DWORD sessEvent = 1;  // the SessionInformation state reported with it
  DWORD firstConnection = 1;

  corvex::SessionRecord Record() const;
  corvex::SessionInformation Information() const;
  std::u16string GuidText() const;
};

// A GUID with a given first field, for sessions in tests.
GUID TestGuid(uint32_t n);

class FakeSessionProxy {
 public:
  // One message the stand-in received on a pipe.
  struct Received {
    std::u16string pipe;
    std::vector<BYTE> bytes;
    DWORD Type() const;
    DWORD Field(size_t offset) const;
  };

  FakeSessionProxy();
  ~FakeSessionProxy();

  // ---- event pipe ----
  // Known to the stand-in (reported in the session list and the enumeration); with report,
  // also sent to the connected client as USER_CONNECT and SESSION_INFORMATION.
  void AddSession(const FakeSession& s, bool report = true);
  // Forgotten; with report, USER_DISCONNECT with the same record.
  void RemoveSession(const FakeSession& s, bool report = true);
  // Bytes sent as one frame on the event pipe.
  bool SendEventRaw(const std::vector<BYTE>& message);
  bool SendEventMessage(DWORD type, const std::vector<BYTE>& payload);
  bool HasEventClient();
  void DropEventClient();
  // The status of token replies.
  void SetTokenStatus(DWORD status) { m_tokenStatus = status; }
  // Token requests go unanswered while off.
  void SetAnswerTokens(bool answer) { m_answerTokens = answer; }

  // ---- session pipes (served for every session added) ----
  bool HasSessionClient(const std::u16string& guidText);
  void DropSessionClient(const std::u16string& guidText);
  bool SendSessionRaw(const std::u16string& guidText, const std::vector<BYTE>& message);
  // Reports a connection to a listener's port; returns the proxy's connection id.
  DWORD AcceptOn(const std::u16string& guidText, DWORD port, DWORD status = 0);
  bool SendData(const std::u16string& guidText, DWORD connId, const std::vector<BYTE>& data);
  bool CloseConn(const std::u16string& guidText, DWORD connId, DWORD port = 0);
  // Asynchronous opens are answered at once unless held; Release answers the held ones.
  void HoldOpenAnswers(bool hold) { m_holdOpens = hold; }
  void ReleaseOpenAnswers(DWORD status);
  // Status given to open requests and listens.
  void SetOpenStatus(DWORD status) { m_openStatus = status; }
  // The data received for a connection id, in order.
  std::vector<BYTE> DataOf(DWORD connId);
  std::set<DWORD> ClosedIds();
  std::set<DWORD> ListenPorts();

  // Session-list requests answered so far (the list end sent): events sent afterwards come
  // after that list on the pipe.
  int ListsAnswered();
  // Everything received, in order.
  std::vector<Received> Messages();
  size_t CountOf(const std::u16string& pipe, DWORD type);
  // Waits (generous deadline) until pred holds; pred runs under the stand-in's lock.
  bool WaitFor(const std::function<bool()>& pred, int ms = 20000);

 private:
  class Server;
  friend class Server;
  void OnMessage(Server* server, CConnection* c, const std::vector<BYTE>& m);
  void OnEventMessage(Server* server, CConnection* c, const std::vector<BYTE>& m);
  void OnSessionMessage(Server* server, CConnection* c, const std::vector<BYTE>& m);
  Server* SessionServer(const std::u16string& guidText);
  void Notify();

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::unique_ptr<Server> m_event;
  std::map<std::u16string, std::unique_ptr<Server>> m_sessionPipes;
  std::vector<FakeSession> m_sessions;
  std::vector<Received> m_received;
  int m_listsAnswered = 0;
  std::map<DWORD, std::vector<BYTE>> m_data;
  std::set<DWORD> m_closed;
  std::set<DWORD> m_listenPorts;
  struct HeldOpen {
    std::u16string pipe;
    DWORD localId;
    DWORD connId;
  };
  std::vector<HeldOpen> m_heldOpens;
  DWORD m_nextConnId = 100;
  std::atomic<DWORD> m_tokenStatus{0};
  std::atomic<bool> m_answerTokens{true};
  std::atomic<bool> m_holdOpens{false};
  std::atomic<DWORD> m_openStatus{0};
};

}  // namespace corvex_test
