// The named-pipe server: one channel per connected client.
//
// CServerConnection is the accept and hand-over machinery, independent of the kind of
// connection: its accept thread calls AcceptConnection again and again and queues what it
// returns; its hand-over thread turns each queued handle into a connection (CreateConnection)
// and registers it (RegisterConnection).
//
// CPipeServer joins it with a CChannelDispatcher: it serves "\\.\pipe\<name>" (per terminal
// session: "\\.\pipe\<name>:<session id>") with the given security attributes, makes a
// CPipeConnection and a CDispChannel for every client and reports each received message to
// the derived server's OnData (connection, size) on that channel's dispatch thread.
//
// The start is two-phase. The constructor makes the first pipe instance, so a name that cannot
// be served (held by another live process, say) fails the construction, but starts no thread:
// the threads call the derived server's virtuals, which must not run on a half-built object.
// The owner calls Start once the most derived object is complete; from then on clients are
// accepted. A client that connects between the two waits in the instance's backlog.
//
// A derived server calls Stop at the start of its own destructor, before the state its
// OnData, AddConnection and RemoveConnection use goes away. After Stop no OnData runs.
// Stop without Start (a constructor that failed later, say) ends the threads that never ran.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ipc/connection.h"
#include "foundation/ipc/dispatcher.h"
#include "foundation/yorbkit/attributes.h"
#include "foundation/yorbkit/holders.h"
#include "pal/types.h"

class CServerConnection : public CConnectionOwner {
 public:
  // Creates the events and both threads, suspended; Start runs them.
  CServerConnection();
  ~CServerConnection() override;

  // Runs the accept and hand-over threads. Call it once the most derived object is fully
  // constructed (the threads call its virtuals); a second call, or one after Stop, does nothing.
  void Start();

  void Close(CConnection* connection) override = 0;
  virtual void RegisterConnection(CConnection* connection) = 0;
  virtual CConnection* CreateConnection(HANDLE handle) = 0;
  // One accepted handle, or null; the base sleeps 500 ms and gives none.
  virtual HANDLE AcceptConnection();
  // No new clients: ends both threads (the handles already queued are registered first).
  void Stop();

 protected:
  // The hand-over thread's tick, about once a second while nothing arrives.
  virtual void OnIdle() {}

  yorbkit::handle_holder m_hevStop;  // manual-reset: ends both threads

 private:
  static DWORD AcceptThreadProc(void* param);
  static DWORD HandOverThreadProc(void* param);
  DWORD AcceptThread();
  DWORD HandOverThread();

  yorbkit::handle_holder m_hQueueMutex;
  yorbkit::handle_holder m_hevNewConnection;  // manual-reset: accepted handles wait
  std::list<HANDLE> m_queue;
  yorbkit::handle_holder m_hAcceptThread;
  yorbkit::handle_holder m_hHandOverThread;
  std::once_flag m_started;  // Start and Stop resume the threads once between them
};

class CPipeServer : public CServerConnection, public CChannelDispatcher {
 public:
  // Ownership of secAttr (may be null: the default attributes) passes to the server.
  // maxFrameSize: the largest message a client may send.
  CPipeServer(LPCWSTR name, BOOL perSession, DWORD maxInstances, yorbkit::CYorbSecattr* secAttr,
              DWORD inBufferSize, DWORD outBufferSize,
              DWORD maxFrameSize = CChannel::kDefaultMaxFrameSize);
  ~CPipeServer() override;

  void Close(CConnection* connection) override;
  void RegisterConnection(CConnection* connection) override;
  CConnection* CreateConnection(HANDLE handle) override;
  HANDLE AcceptConnection() override;
  void Stop();

  const std::u16string& GetPipeName() const { return m_sPipeName; }
  // What one local user may hold of this pipe (PalPipeSetClientLimits): at most perUser
  // instances per uid other than 0, and reservedForRoot instances left to uid 0 (0: no cap).
  // Set it before Start.
  void SetClientLimits(DWORD perUser, DWORD reservedForRoot);

 protected:
  void OnIdle() override;

 private:
  HANDLE CreateInstance();

  std::u16string m_sPipeName;
  std::unique_ptr<yorbkit::CYorbSecattr> m_pSecAttr;
  DWORD m_nMaxInstances;
  OVERLAPPED m_ovConnect{};
  yorbkit::handle_holder m_hevConnect;  // auto-reset
  DWORD m_nInBufferSize;
  DWORD m_nOutBufferSize;
  HANDLE m_hFirstInstance = nullptr;  // made by the constructor, used first by the accept thread
  std::atomic<DWORD> m_nPerUser{0};
  std::atomic<DWORD> m_nReservedForRoot{0};
};
