// The client side of the named-pipe framework.
//
// CPipeClient opens a pipe and wraps the handle in a CPipeConnection.
//
// CSinglePipeClient keeps one channel to one pipe alive: after StartWorker, a worker thread
// opens the pipe again once a second while it is unreachable, and every received message is
// announced through OnMessage on the channel's dispatch thread.
//
// CSinglePipeClientEx puts requests and replies on top. Every message starts with
//   u32 size of the whole message (these 8 bytes included), u32 request id, body
// (little-endian, at least 12 bytes). Request sends a message with the next request id and
// waits for the reply carrying that id; messages with id 0 are unsolicited and reach
// OnNotification one at a time, in arrival order, on a thread of their own. A received
// message whose size field is below 12 or above the frame that carried it closes the channel.
// A derived class overrides OnNotification (and may override OnPipeConnected, OnConnectFailed
// and Close, calling the base), frees every reply with free(), and calls Stop before it is
// destroyed.
//
// Lock order: the client lock, then the channel's locks; the pending-request lock is never
// held together with the client lock.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffers/transfer_buffer.h"
#include "foundation/ipc/channel.h"
#include "foundation/ipc/connection.h"
#include "foundation/yorbkit/holders.h"
#include "pal/types.h"

class CPipeClient : public CConnectionOwner {
 public:
  // Opens "\\.\pipe\<name>" (per session: followed by ":" and the process's session id),
  // waiting up to timeoutMs for a busy or missing pipe (0: a missing pipe fails at once, a
  // busy one is waited for with the server's default time-out). Throws a CYorbException
  // (source "PipeClient") with the last error on failure.
  CPipeConnection* Connect(LPCWSTR name, BOOL perSession, LPSECURITY_ATTRIBUTES sa, DWORD timeoutMs);
  // The full pipe path for a name.
  static std::u16string PipePath(LPCWSTR name, BOOL perSession);
};

class CSinglePipeClient : public CPipeClient, public CTransferBuffer {
 public:
  // Ownership of sa (allocated with malloc, its descriptor with LocalAlloc) passes to the
  // client. The worker does not run before StartWorker.
  CSinglePipeClient(LPCWSTR name, BOOL perSession, LPSECURITY_ATTRIBUTES sa,
                    DWORD maxFrameSize = CChannel::kDefaultMaxFrameSize);
  ~CSinglePipeClient() override;

  // The current channel's connection was released: the channel is dropped (the worker
  // connects again). A connection that is not the current channel's changes nothing.
  void Close(CConnection* connection) override;
  virtual bool ReceivePart(BYTE* buffer, DWORD* size);
  virtual bool Receive(BYTE** data, DWORD* size);
  virtual bool ReceiveInto(BYTE* buffer, DWORD capacity, DWORD* size);
  // Queue on the current channel: 0, ERROR_NOT_CONNECTED without a channel, or the code of a
  // failed post (ERROR_CONNECTION_ABORTED for a closed channel).
  virtual DWORD Enqueue(const void* data, DWORD size);
  virtual DWORD Post(const void* data, DWORD size);
  virtual void CloseChannel();
  // A message of `size` bytes waits; take it with a receive operation.
  virtual void OnMessage(DWORD size) = 0;
  // After each new connection, on the connecting thread; false drops the connection.
  virtual bool OnPipeConnected() { return true; }
  // A new channel is about to be installed (the pipe is open), before its threads start and
  // before OnPipeConnected; under the client lock, so it must not block.
  virtual void OnChannelInstalling() {}
  // The pipe broke; every message of the channel was announced.
  virtual void OnChannelClosed() {}
  // Ends the worker, deletes the channels, stops the transfer buffer with discard.
  virtual void Stop();
  // A pipe open failed; failures = failed opens in a row.
  virtual void OnConnectFailed(DWORD failures) {}
  // Opens the pipe when there is no channel: 0, ERROR_NOT_CONNECTED or ERROR_ACCESS_DENIED.
  virtual DWORD Connect();
  virtual DWORD GetConnectResult() { return m_dwConnectResult.load(); }

  // Creates the worker, connects once on the calling thread, starts the worker. 0, or the
  // last error when the worker cannot be made. Does nothing once the worker exists.
  DWORD StartWorker();
  bool IsConnected() const { return m_bConnected.load() != 0; }

  // Test seam (fuzzing): installs a channel over `connection` (whose owner is this client)
  // without threads and serves it on the calling thread until it ends, as the channel's
  // threads would (CChannel::RunOnCallerForTesting); the channel is then deleted. False, the
  // connection still the caller's, when the client has a channel or one cannot be made.
  bool ServeOnCallerForTesting(CConnection* connection);

 protected:
  // Connect, telling whether this call made a new channel.
  DWORD ConnectChannel(bool* made);

 private:
  static DWORD WorkerThreadProc(void* param);
  DWORD WorkerThread();
  void DeleteEndedParked();

  yorbkit::handle_holder m_hevWorkerStop;  // manual-reset
  std::atomic<DWORD> m_bConnected{0};
  std::u16string m_szPipeName;
  BOOL m_bPerSession;
  DWORD m_nConnectFailures = 0;  // only the connecting threads, one at a time
  std::atomic<DWORD> m_dwConnectResult{ERROR_NOT_CONNECTED};
  LPSECURITY_ATTRIBUTES m_pSecurityAttributes;
  yorbkit::handle_holder m_hClientMutex;  // guards m_pChannel and m_parked
  CSinglePipeChannel* m_pChannel = nullptr;
  std::list<CSinglePipeChannel*> m_parked;
  yorbkit::handle_holder m_hWorkerThread;
  std::recursive_mutex m_startLock;  // one StartWorker at a time
  std::recursive_mutex m_connectLock;  // one Connect at a time (worker and a starting caller)
  const DWORD m_nMaxFrameSize;
};

class CSinglePipeClientEx : public CSinglePipeClient {
 public:
  static constexpr DWORD kHeaderSize = 8;
  static constexpr DWORD kMinMessageSize = 12;

  CSinglePipeClientEx(LPCWSTR name, BOOL perSession, int32_t failThreshold,
                      LPSECURITY_ATTRIBUTES sa, DWORD maxFrameSize = CChannel::kDefaultMaxFrameSize);
  ~CSinglePipeClientEx() override;

  // Only Send and SendRequest queue messages here.
  DWORD Enqueue(const void*, DWORD) override { return 0; }
  DWORD Post(const void*, DWORD) override { return 0; }
  void OnMessage(DWORD size) override;
  void OnChannelClosed() override;
  // Clears the disconnected state for the new channel, so that a Request made from
  // OnPipeConnected (a greeting) waits for its reply.
  void OnChannelInstalling() override;
  void Stop() override;
  DWORD Connect() override;
  // Creates the request objects and starts the worker on the first call; 0 or the last error.
  virtual DWORD Start();
  // An unsolicited message (request id 0), on the notification thread.
  virtual void OnNotification(const BYTE* message, DWORD size, bool isLast) {}
  // The transfer buffer's drain thread: delivers one unsolicited message.
  DWORD Write(const void* data, DWORD size, bool isLast) override;

  // Queues the message (size from its size field). 0, ERROR_NOT_CONNECTED, or the code of a
  // failed post.
  DWORD Send(const void* message, DWORD flag);
  // Writes the next request id into the message, registers it and sends it; *event is set
  // when the reply has come (take it with TakeReply, which also closes the event).
  DWORD SendRequest(void* message, HANDLE* event, DWORD flag);
  // Sends and waits up to timeoutMs (INFINITE allowed) for the reply, a new block the caller
  // frees with free(). ERROR_NOT_FOUND when no reply came in time, ERROR_TIMEOUT when the
  // pipe broke meanwhile; a missing pipe is retried every 200 ms for up to 3 seconds.
  DWORD Request(void* message, BYTE** reply, DWORD timeoutMs, DWORD flag);
  // Takes the request's reply (null when it has not come) and forgets the request.
  DWORD TakeReply(HANDLE event, BYTE** reply);
  // Sorts one received message (frameLength bytes): id 0 to OnNotification, others to their
  // request. ERROR_INVALID_DATA when its size field is below 12 or above frameLength.
  DWORD Route(const BYTE* message, DWORD frameLength);

  // The process-wide count of failed connects of request/reply clients (-1 once any has
  // connected or the not-connected notification was posted).
  static int32_t ProcessConnectFailures();

 private:
  struct PendingRequest {
    DWORD nId;
    HANDLE hEvent;
    BYTE* pReply;
  };
  // SendRequest with the event to use (a spare one, or none to create one).
  DWORD SendRequestWith(void* message, HANDLE spare, HANDLE* event, DWORD flag);
  // Request's events are reused: creating and closing one per request costs two system
  // calls. Only an event whose reply was seen set goes back (no late set can reach it).
  HANDLE TakeSpareEvent();
  void KeepSpareEvent(HANDLE event);
  // TakeReply without closing the event: false when no request has it.
  bool TakeReplyKeepEvent(HANDLE event, BYTE** reply);

  yorbkit::handle_holder m_hPendingMutex;
  std::list<PendingRequest> m_pending;
  const int32_t m_nFailThreshold;
  std::atomic<DWORD> m_nLastRequestId{0};
  yorbkit::handle_holder m_hevDisconnected;  // manual-reset
  std::vector<BYTE> m_replyBuf;  // the dispatch thread's receive buffer
  std::mutex m_spareLock;
  std::vector<HANDLE> m_spareEvents;  // under m_spareLock; reset, owned by the client
  std::recursive_mutex m_startLock;  // a greeting sent from OnPipeConnected calls Start again
  bool m_bStarted = false;
  // Start has returned once: later calls (the worker's greetings after a reconnect among them)
  // take no lock, so the worker never nests the start lock inside its connect lock.
  std::atomic<bool> m_bStartDone{false};
};
