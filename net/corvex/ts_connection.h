// CTSConnMgr: one terminal session's connections over its session pipe.
//
// A program in another terminal session reaches the library through the local session
// proxy, which carries its connections over one named pipe per session (named by the
// session's GUID text). To the library's callers a proxied connection looks like a direct
// TCP one: a handle with bit 55 set on which they listen, accept, open, read, write, close
// and receive connection events. This class turns those operations into pipe messages,
// keeps one record per listener and per connection, queues received data per connection
// and delivers connection events, one at a time and in order, on a worker thread of its own.
//
// Made by the connection manager when the session manager reports the session open, ended
// when it reports it closed. Reference-counted: the connection manager holds one reference
// for its map and one per operation in progress; the release that reaches zero deletes it.
//
// Locks, in this order: m_hmtxCallbacks, m_hmtxMaps, m_hmtxEvents (the first two recursive:
// CloseAll closes under m_hmtxMaps, a callback may register or close on the same thread).
// A callback runs with only m_hmtxCallbacks held. Read and Accept wait with no lock held.
// Sending only queues on the pipe channel, so it never waits for the proxy.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffers/buffers_list.h"
#include "foundation/ipc/pipe_client.h"
#include "foundation/yorbkit/holders.h"
#include "net/corvex/proxy.h"
#include "net/corvex/proxy_wire.h"

namespace corvex {

// The add-on's interface object as the session pipe uses it: its table of operations first,
// its 32-bit reference count at byte offset 8. Operation 0 destroys it (argument 1);
// operation 2 fills a buffer with the object a key names (nonzero when it did).
struct AwsIF;
struct AwsIFOps {
  void (*Destroy)(AwsIF* self, int flags);
  void* Reserved1;
  BOOL (*GetBuffer)(AwsIF* self, void* buffer, DWORD* length, const void* key);
};
struct AwsIF {
  const AwsIFOps* ops;
  uint32_t refs;
};
static_assert(offsetof(AwsIF, refs) == 8);

// Bridges the interface's Start (true on success) to the pipe client's Start (a Win32 code).
class ITSConnMgrStart : public ITSConnMgr {
 public:
  bool Start() final { return StartPipeClient() == 0; }
  virtual DWORD StartPipeClient() = 0;
};

class CTSConnMgr : public ITSConnMgrStart, public CSinglePipeClientEx {
 public:
  // Data is sent in messages of at most this many payload bytes.
  static constexpr DWORD kMaxDataChunk = 256 * 1024;

  explicit CTSConnMgr(const std::u16string& sessionText);
  ~CTSConnMgr() override;

  // ITSConnMgr
  void Retain() override;
  void Release() override;
  LONG GetRefCount() override;
  const std::u16string& GetSessionText() override { return m_sessionText; }
  DWORD StartPipeClient() override { return CSinglePipeClientEx::Start(); }
  void Stop() override;
  bool OwnsHandle(ULONGLONG handle) override;
  std::vector<ULONGLONG> CollectHandles() override;
  DWORD Open(DWORD port, ULONGLONG* handle, bool asynchronous) override;
  DWORD Listen(DWORD port, ULONGLONG* handle) override;
  DWORD Accept(ULONGLONG listenHandle, DWORD timeout, ULONGLONG* handle) override;
  DWORD Close(ULONGLONG handle) override;
  void CloseAll() override;
  DWORD Read(ULONGLONG handle, void* buffer, DWORD* length, DWORD timeout) override;
  DWORD Write(ULONGLONG handle, const void* buffer, DWORD* length) override;
  DWORD GetConnectionState(ULONGLONG handle, DWORD* state) override;
  DWORD RegisterEventsCallback(ULONGLONG handle, DWORD mask, ConnectionEventsCallback callback,
                               ULONGLONG context) override;
  DWORD SetBandwidthLimit(DWORD port, DWORD limit) override;
  DWORD SetBandwidthLimitForHandle(ULONGLONG handle, DWORD limit) override;

  // The pipe client's slots.
  using CSinglePipeClientEx::Write;
  void Close(CConnection* connection) override;
  bool OnPipeConnected() override { return true; }
  void OnNotification(const BYTE* message, DWORD size, bool isLast) override;

  // The proxy closed a connection.
  void CloseConnectionId(DWORD connectionId);

  // Objects not yet destroyed in this process (tests check that sessions end).
  static LONG LiveCountForTesting();
  // Reads of this process waiting for data right now (tests close a handle under a read that
  // is known to wait, not one that has yet to start).
  static LONG WaitingReadsForTesting();

 private:
  using EventHolder = std::shared_ptr<yorbkit::handle_holder>;
  struct ProxyConnection {
    DWORD nLocalId = 0;
    DWORD nConnId = 0xFFFFFFFFu;  // the proxy's id; unknown until its answer
    DWORD nPort = 0;
    std::unique_ptr<CBuffersList> queue;  // received payloads, unread bytes only
    EventHolder hevData;                  // set when data arrives or the connection ends
    ULONGLONG handle = 0;
    DWORD bOpen = 0;
    // The proxy ended it (closed, or refused the open): a read that empties the queue
    // deletes the record.
    DWORD bEnded = 0;
  };
  struct ProxyListener {
    DWORD nPort = 0;
    EventHolder hevAccept;              // set while accepted connections wait
    std::deque<ULONGLONG> acceptQueue;  // handles of connections not yet accepted
  };
  struct Registration {
    ULONGLONG user;
    DWORD mask;
  };
  using QueuedEvent = std::pair<ULONGLONG, DWORD>;

  // Close with m_hmtxMaps taken (recursively: CloseAll holds it).
  DWORD CloseLocked(ULONGLONG handle);
  static ULONGLONG NextHandle();
  static EventHolder MakeEvent();
  std::unique_ptr<ProxyConnection> MakeConnection(DWORD localId, DWORD connId, DWORD port);
  // Removes and frees a connection record (m_hmtxMaps held); waiting readers wake.
  void DropConnectionLocked(std::map<ULONGLONG, std::unique_ptr<ProxyConnection>>::iterator it);
  ProxyConnection* FindByConnIdLocked(DWORD connectionId);
  DWORD SendHeader(DWORD type, DWORD port, DWORD connectionId, DWORD status, DWORD localId);
  void QueueEvent(ULONGLONG handle, DWORD event);
  void FireEvent(ULONGLONG handle, DWORD event);
  void OnDataMessage(const proxywire::SessionMessage& m);
  void OnS3DataMessage(const proxywire::SessionMessage& m);
  void OnS3ConfigMessage(const proxywire::SessionMessage& m);
  static DWORD WorkerThreadProc(void* param);
  DWORD WorkerThread();

  const std::u16string m_sessionText;
  std::atomic<LONG> m_nRefs{1};
  std::atomic<DWORD> m_nNextId{0};

  std::recursive_mutex m_hmtxMaps;
  std::map<ULONGLONG, std::unique_ptr<ProxyListener>> m_listeners;
  std::map<ULONGLONG, std::unique_ptr<ProxyConnection>> m_connections;

  std::mutex m_hmtxEvents;
  std::deque<QueuedEvent> m_events;
  yorbkit::handle_holder m_hevEvents;  // manual-reset
  yorbkit::handle_holder m_hevStop;    // manual-reset
  yorbkit::handle_holder m_hWorkerThread;
  DWORD m_dwWorkerThreadId = 0;
  // The last reference went on the worker thread (a callback's operation): the worker
  // deletes the object once that callback has returned.
  std::atomic<bool> m_bDeleteOnWorker{false};

  std::recursive_mutex m_hmtxCallbacks;
  std::map<ULONGLONG, std::map<uintptr_t, Registration>> m_callbacks;
  std::list<QueuedEvent> m_pendingEvents;

  std::vector<BYTE> m_recvScratch;  // the notification thread's
  std::vector<BYTE> m_sendScratch;  // under m_hmtxMaps
  AwsIF* m_pAws = nullptr;          // the notification thread's
};

// The factory the connection manager uses.
ITSConnMgr* CreateTSConnMgr(const std::u16string& sessionText);

}  // namespace corvex
