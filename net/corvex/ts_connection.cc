/*
 * Turns handle-based calls into messages on a session's pipe, and incoming pipe messages into
 * queued data, state changes and events. Callers' threads look up records in two maps under
 * m_hmtxMaps, send, and wait on a per-record event with the lock released. OnNotification goes the
 * other way: it finds the record by port, local id or connection id, changes it under the same
 * lock and sets its event. Events for callbacks go through m_events to the worker thread, so
 * FireEvent runs there and not on the thread that noticed the change. A waiter has to look its
 * handle up again after waking, because a close on another thread may have erased the record.
 */
#include "net/corvex/ts_connection.h"

#include <cstdlib>
#include <new>

#include "foundation/yorbkit/exception.h"
#include "net/corvex/corvex_log.h"
#include "net/corvex/data_log.h"
#include "pal/errors.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace corvex {

using namespace proxywire;

namespace {
// Every listener and connection of every session draws its number here, so two sessions
// never hand out the same handle.
std::atomic<ULONGLONG> g_nTsHandleCounter{0};
std::atomic<LONG> g_nLive{0};
std::atomic<LONG> g_nWaitingReads{0};

constexpr ULONGLONG kReceiveBlockSize = 32767;
constexpr DWORD kReceiveBlocksAhead = 3;
constexpr DWORD kReceiveFreeBlocks = 100;

// Owns the reply buffer that Request hands back and releases it with free on every return path. A
// pointer still null after a failed request is harmless, since free accepts null.
struct ReplyHolder {
  BYTE* p = nullptr;
  ~ReplyHolder() { free(p); }
};

// Enlarges a scratch buffer that is kept between messages; it never shrinks. Running out of memory
// comes back as false with the old contents intact, so the callers can report an error code
// instead of letting bad_alloc escape.
bool Grow(std::vector<BYTE>* buffer, ULONGLONG size) {
  if (buffer->size() >= size) return true;
  try {
    buffer->resize(static_cast<size_t>(size));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
}  // namespace

// Converts the constructor's exceptions into a null return with the reason in the last error. A
// returned object starts with a reference count of one, which belongs to the caller.
ITSConnMgr* CreateTSConnMgr(const std::u16string& sessionText) {
  try {
    return new CTSConnMgr(sessionText);
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    SetLastError(own->m_dwError);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return nullptr;
}

// The worker is started last, because it uses the events and the other members as soon as it runs.
// When a step fails the destructor does not run for the unfinished object, so each failure branch
// stops the pipe client itself, and g_nLive is raised only once nothing can fail any more.
CTSConnMgr::CTSConnMgr(const std::u16string& sessionText)
    : CSinglePipeClientEx(sessionText.c_str(), FALSE, -1, nullptr), m_sessionText(sessionText) {
  m_hevEvents.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_hevStop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_hevEvents.IsInvalid() || m_hevStop.IsInvalid()) {
    // Read before Stop, which could overwrite the thread's last error.
    DWORD e = GetLastError();
    CSinglePipeClientEx::Stop();
    throw new yorbkit::CYorbException(e, u"TSConnMgr", __LINE__, u"cannot create the events");
  }
  m_hWorkerThread.Reset(
      CreateThread(nullptr, 0, &WorkerThreadProc, this, 0, &m_dwWorkerThreadId));
  if (m_hWorkerThread.IsInvalid()) {
    DWORD e = GetLastError();
    CSinglePipeClientEx::Stop();
    throw new yorbkit::CYorbException(e, u"TSConnMgr", __LINE__, u"cannot start the worker");
  }
  ++g_nLive;
}

CTSConnMgr::~CTSConnMgr() {
  // The worker is ended before anything else is torn down, since it reads the maps and events of
  // this object. Events already queued are still delivered first: the worker's wait prefers
  // m_hevEvents while both events are set.
  SetEvent(m_hevStop);
  // On the worker itself (its last reference went in a callback) there is nothing to wait
  // for: the worker returns right after this.
  if (m_hWorkerThread.IsValid() && GetCurrentThreadId() != m_dwWorkerThreadId) {
    WaitForSingleObject(m_hWorkerThread, INFINITE);
  }
  // Comes before the release of m_pAws, because the notification handlers use that pointer without
  // a lock.
  CSinglePipeClientEx::Stop();
  if (m_pAws) {
    if (__atomic_sub_fetch(&m_pAws->refs, 1, __ATOMIC_SEQ_CST) == 0 && m_pAws->ops &&
        m_pAws->ops->Destroy) {
      m_pAws->ops->Destroy(m_pAws, 1);
    }
  }
  if (QvAwsDeinitFn deinit = GetQvAwsDeinit()) deinit(m_pAws);
  Log(kLogInfo, u"CTSConnMgr::~CTSConnMgr: CTSConnMgr removed");
  --g_nLive;
}

LONG CTSConnMgr::LiveCountForTesting() { return g_nLive.load(); }
LONG CTSConnMgr::WaitingReadsForTesting() { return g_nWaitingReads.load(); }

void CTSConnMgr::Retain() { m_nRefs.fetch_add(1); }

// fetch_sub returns the count before the decrement, so 1 means this call dropped the last
// reference. On the worker thread an immediate delete would destroy m_hmtxCallbacks and
// m_callbacks while FireEvent further up the stack still uses them.
void CTSConnMgr::Release() {
  if (m_nRefs.fetch_sub(1) != 1) return;
  if (GetCurrentThreadId() == m_dwWorkerThreadId) {
    m_bDeleteOnWorker = true;  // the worker deletes it once the callback has returned
    return;
  }
  delete this;
}

LONG CTSConnMgr::GetRefCount() { return m_nRefs.load(); }

void CTSConnMgr::Stop() { CSinglePipeClientEx::Stop(); }

// Counting starts at 1, so the first handle is 1 combined with QV_HANDLE_PROXY. A handle is
// therefore not 0, which OnNotification relies on when it uses 0 for "no record found" and
// RegisterEventsCallback when it rejects 0.
ULONGLONG CTSConnMgr::NextHandle() { return (++g_nTsHandleCounter) | QV_HANDLE_PROXY; }

// Creates a manual-reset event, initially unset, under shared ownership: a waiter copies the
// holder, so the event outlives a record that is erased during the wait. On failure it returns
// null with the last error set.
CTSConnMgr::EventHolder CTSConnMgr::MakeEvent() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) return nullptr;
  try {
    return std::make_shared<yorbkit::handle_holder>(h);
  } catch (const std::bad_alloc&) {
    // No holder took the handle over, so it has to be closed here.
    CloseHandle(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

// Builds a record that is not yet in m_connections; the caller still assigns the handle, sets
// bOpen where it applies and inserts it. Null means failure, with the reason in the last error,
// and the partly built record is freed by its unique_ptr.
std::unique_ptr<CTSConnMgr::ProxyConnection> CTSConnMgr::MakeConnection(DWORD localId,
                                                                        DWORD connId,
                                                                        DWORD port) {
  auto c = std::unique_ptr<ProxyConnection>(new (std::nothrow) ProxyConnection);
  if (!c) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  c->nLocalId = localId;
  c->nConnId = connId;
  c->nPort = port;
  c->hevData = MakeEvent();
  if (!c->hevData) return nullptr;
  try {
    c->queue = std::make_unique<CBuffersList>(kReceiveBlockSize, 1, kReceiveBlocksAhead,
                                              kReceiveFreeBlocks);
  } catch (yorbkit::CYorbException* e) {
    SetLastError(yorbkit::Own(e)->m_dwError);
    return nullptr;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return c;
}

void CTSConnMgr::DropConnectionLocked(
    std::map<ULONGLONG, std::unique_ptr<ProxyConnection>>::iterator it) {
  // The record is moved out of the map first, so that its event is still there to be set after the
  // erase. It is freed when this function returns, and pointers or references to it are dead from
  // then on.
  std::unique_ptr<ProxyConnection> c = std::move(it->second);
  m_connections.erase(it);
  // A waiting reader holds the event too: it wakes and finds the handle gone.
  SetEvent(*c->hevData);
}

bool CTSConnMgr::OwnsHandle(ULONGLONG handle) {
  std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
  return m_listeners.count(handle) != 0 || m_connections.count(handle) != 0;
}

// Returns a snapshot of the connections only; listeners are not included. A handle in it may be
// closed by another thread before the caller uses it.
std::vector<ULONGLONG> CTSConnMgr::CollectHandles() {
  std::vector<ULONGLONG> handles;
  std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
  for (auto& [h, c] : m_connections) handles.push_back(h);
  return handles;
}

DWORD CTSConnMgr::SendHeader(DWORD type, DWORD port, DWORD connectionId, DWORD status,
                             DWORD localId) {
  BYTE message[kMessageHeaderSize];
  MakeSessionMessage(message, type, port, connectionId, status, localId);
  return Send(message, 0);
}

// Waits for the proxy's reply without holding m_hmtxMaps, so other operations of the session go on
// meanwhile. The listener is recorded only when the reply carries status 0; any other status is
// returned to the caller as it is.
DWORD CTSConnMgr::Listen(DWORD port, ULONGLONG* handle) {
  if (!handle) return ERROR_INVALID_PARAMETER;
  Log(kLogInfo, u"CTSConnMgr::Listen send PROXYAPI_LISTEN. port: %u ...", port);
  BYTE message[kMessageHeaderSize];
  MakeSessionMessage(message, PROXYAPI_LISTEN, port, 0, 0, 0);
  ReplyHolder reply;
  DWORD rc = Request(message, &reply.p, INFINITE, 0);
  if (rc != 0) {
    Log(kLogInfo, u"CTSConnMgr::Listen QV: send PROXYAPI_LISTEN. port: %u...ERR status: %u", port, rc);
    return rc;
  }
  SessionMessage m;
  if (ParseSessionMessage(reply.p, GetLe32(reply.p), &m) != Parse::kOk) {
    Log(kLogError, u"CTSConnMgr::Listen: malformed reply, closing the session pipe");
    CloseChannel();
    return ERROR_INVALID_DATA;
  }
  Log(kLogInfo, u"CTSConnMgr::Listen send PROXYAPI_LISTEN. port: %u...Listen status: %u\n", m.port,
      m.status);
  if (m.status != 0) return m.status;
  std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
  auto l = std::unique_ptr<ProxyListener>(new (std::nothrow) ProxyListener);
  if (!l) return ERROR_NOT_ENOUGH_MEMORY;
  // The port from the reply is stored, not the argument, because PROXYAPI_ACCEPTED messages are
  // matched to listeners by this value.
  l->nPort = m.port;
  l->hevAccept = MakeEvent();
  if (!l->hevAccept) return GetLastError();
  ULONGLONG h = NextHandle();
  m_listeners[h] = std::move(l);
  *handle = h;
  Log(kLogInfo, u"CTSConnMgr::Listen PROXYAPI_LISTEN. new connection: 0x%p, port: %u. Wait for connection...\n",
      h, m.port);
  return 0;
}

// Works in two locked steps with an unlocked wait between them: the first copies the listener's
// event, the second looks the listener up again, since it may have been closed during the wait.
// Several threads can wake for one connection; the first takes it, and one that then finds the
// queue empty returns ERROR_NOT_CONNECTED even if its timeout has not run out.
DWORD CTSConnMgr::Accept(ULONGLONG listenHandle, DWORD timeout, ULONGLONG* handle) {
  if (!handle) return ERROR_INVALID_PARAMETER;
  DWORD rc = 0;
  EventHolder ev;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    auto it = m_listeners.find(listenHandle);
    if (it == m_listeners.end()) {
      rc = ERROR_FILE_NOT_FOUND;
    } else {
      ev = it->second->hevAccept;
    }
  }
  if (rc == 0) {
    DWORD w = WaitForSingleObject(*ev, timeout);
    if (w != WAIT_OBJECT_0) rc = w == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
    // A failed wait must not pass for success when the last error happens to be 0.
    if (w != WAIT_OBJECT_0 && rc == 0) rc = ERROR_NOT_CONNECTED;
  }
  if (rc == 0) {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    auto it = m_listeners.find(listenHandle);
    if (it == m_listeners.end()) {
      rc = ERROR_FILE_NOT_FOUND;
    } else {
      ProxyListener& l = *it->second;
      // A connection the proxy closed before it was accepted is gone already.
      while (!l.acceptQueue.empty() && !m_connections.count(l.acceptQueue.front())) {
        l.acceptQueue.pop_front();
      }
      if (l.acceptQueue.empty()) {
        ResetEvent(*l.hevAccept);
        rc = ERROR_NOT_CONNECTED;
      } else {
        ULONGLONG h = l.acceptQueue.front();
        l.acceptQueue.pop_front();
        // The event stays set while more connections are queued, so the next Accept returns
        // without waiting.
        if (l.acceptQueue.empty()) ResetEvent(*l.hevAccept);
        *handle = h;
        Log(kLogInfo, u"CTSConnMgr::Accept Accept connection h: 0x%p, ID: %u (for listen handle: 0x%p)",
            h, m_connections[h]->nConnId, listenHandle);
      }
    }
  }
  if (rc != 0) {
    Log(kLogError, u"CTSConnMgr::Accept Accept connection failed (for listen handle: 0x%p), Err stat: %u ",
        listenHandle, rc);
  }
  return rc;
}

// The asynchronous form returns a handle at once and learns the outcome from a later PROXYAPI_OPEN
// message; the synchronous form waits for the reply and creates the record only on success.
DWORD CTSConnMgr::Open(DWORD port, ULONGLONG* handle, bool asynchronous) {
  if (!handle) return ERROR_INVALID_PARAMETER;
  // Accepted connections draw from the same counter, so the answer to an asynchronous open, which
  // is matched by local id, cannot hit one of them by mistake.
  const DWORD localId = ++m_nNextId;
  BYTE message[kMessageHeaderSize];
  MakeSessionMessage(message, PROXYAPI_OPEN, port, 0, 0, localId);
  if (asynchronous) {
    // The lock is taken before sending and kept until the record is inserted. OnNotification needs
    // the same lock, so a quick answer cannot be handled before there is a record for it to find.
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    if (DWORD rc = Send(message, 0)) return rc;
    // bOpen stays 0 until the answer arrives, and until then Write refuses the handle with
    // ERROR_FILE_NOT_FOUND.
    auto c = MakeConnection(localId, 0xFFFFFFFFu, port);
    if (!c) return GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    ULONGLONG h = NextHandle();
    c->handle = h;
    m_connections[h] = std::move(c);
    *handle = h;
    return 0;
  }
  ReplyHolder reply;
  DWORD rc = Request(message, &reply.p, INFINITE, 0);
  if (rc != 0) return rc;
  SessionMessage m;
  if (ParseSessionMessage(reply.p, GetLe32(reply.p), &m) != Parse::kOk) {
    Log(kLogError, u"CTSConnMgr::Open: malformed reply, closing the session pipe");
    CloseChannel();
    return ERROR_INVALID_DATA;
  }
  if (m.status != 0) return m.status;
  ULONGLONG h;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    auto c = MakeConnection(localId, m.connectionId, port);
    if (!c) return GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    c->bOpen = 1;
    h = NextHandle();
    c->handle = h;
    m_connections[h] = std::move(c);
    *handle = h;
  }
  // The caller can hardly have registered a callback for this new handle yet. If there is none
  // when the worker fires the event, FireEvent keeps it in m_pendingEvents and a later
  // registration for CONNECTED gets it.
  QueueEvent(h, CONNECTED);
  return 0;
}

// Tries to fill the whole buffer, waiting as often as needed, and reports in *length what was
// copied even when it fails. Asked for 10 bytes with 4 queued, it copies 4 and waits; if nothing
// more comes it returns ERROR_TIMEOUT with *length set to 4. The timeout applies to each wait, not
// to the whole call.
DWORD CTSConnMgr::Read(ULONGLONG handle, void* buffer, DWORD* length, DWORD timeout) {
  if (!length) return ERROR_INVALID_PARAMETER;
  if (!buffer && *length) {
    *length = 0;
    return ERROR_INVALID_PARAMETER;
  }
  const DWORD wanted = *length;
  DWORD remaining = wanted;
  BYTE* out = static_cast<BYTE*>(buffer);
  DWORD rc = 0;
  std::unique_lock<std::recursive_mutex> lock(m_hmtxMaps);
  for (;;) {
    auto it = m_connections.find(handle);
    if (it == m_connections.end()) {
      rc = ERROR_NOT_CONNECTED;
      break;
    }
    ProxyConnection& c = *it->second;
    // One request may be put together from several queued parts, so it loops until the request is
    // met or the queue has no more to give.
    while (remaining > 0) {
      ULONGLONG got = 0;
      const BYTE* part = c.queue->PopPart(remaining, &got);
      if (!part || got == 0) break;
      memcpy(out, part, static_cast<size_t>(got));
      out += got;
      remaining -= static_cast<DWORD>(got);
    }
    if (c.queue->IsEmpty()) {
      // Reset under m_hmtxMaps, which OnDataMessage also holds while it pushes and sets the event.
      // Data arriving after this point sets the event again, so the wait below cannot miss it.
      ResetEvent(*c.hevData);
      if (c.bEnded) {
        Log(kLogInfo, u"CTSConnMgr::Read: No data and connection closed, deleting connection (dwConnId=%d)",
            c.nConnId);
        DropConnectionLocked(it);
        // A read that takes exactly the last bytes succeeds although the record is now gone; the
        // next read reports ERROR_NOT_CONNECTED. A read that wanted more gets that error at once,
        // along with the bytes it did receive.
        rc = remaining == 0 ? 0 : ERROR_NOT_CONNECTED;
        break;
      }
    }
    if (remaining == 0) {
      rc = 0;
      break;
    }
    // The copy keeps the event alive while the lock is released, when a close may erase the
    // record. The reference c must not be used after the unlock, which is why the loop looks the
    // handle up again.
    EventHolder ev = c.hevData;
    lock.unlock();
    ++g_nWaitingReads;
    DWORD w = WaitForSingleObject(*ev, timeout);
    --g_nWaitingReads;
    lock.lock();
    if (!m_connections.count(handle)) {
      rc = ERROR_NOT_CONNECTED;
      break;
    }
    if (w == WAIT_TIMEOUT) {
      rc = ERROR_TIMEOUT;
      break;
    }
    if (w != WAIT_OBJECT_0) {
      rc = ERROR_NOT_CONNECTED;
      break;
    }
  }
  *length = wanted - remaining;
  return rc;
}

// Holds m_hmtxMaps for the whole buffer, so the pieces of one write are not mixed with another
// thread's, and m_sendScratch has a single user.
DWORD CTSConnMgr::Write(ULONGLONG handle, const void* buffer, DWORD* length) {
  if (!length) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
  auto it = m_connections.find(handle);
  if (it == m_connections.end() || !it->second->bOpen) {
    *length = 0;
    return ERROR_FILE_NOT_FOUND;
  }
  if (!buffer && *length) {
    *length = 0;
    return ERROR_INVALID_PARAMETER;
  }
  const DWORD connId = it->second->nConnId;
  const BYTE* data = static_cast<const BYTE*>(buffer);
  DWORD left = *length;
  // Large buffers go out as several data messages, each well inside the pipe's frame limit.
  do {
    const DWORD chunk = left < kMaxDataChunk ? left : kMaxDataChunk;
    const ULONGLONG need = static_cast<ULONGLONG>(chunk) + kMessageHeaderSize;
    if (!Grow(&m_sendScratch, need)) {
      Log(kLogError, u"Write memory reallocation error (size: %u -> %u)",
          static_cast<DWORD>(m_sendScratch.size()), static_cast<DWORD>(need));
      *length = 0;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The scratch buffer is reused for the next piece, so this relies on Send being done with the
    // bytes when it returns. The first field holds the total size, header included; the type is at
    // offset 12 and the connection id at offset 20.
    BYTE* m = m_sendScratch.data();
    memset(m, 0, kMessageHeaderSize);
    PutLe32(m, static_cast<DWORD>(need));
    PutLe32(m + 12, PROXYAPI_DATA);
    PutLe32(m + 20, connId);
    if (chunk) memcpy(m + kMessageHeaderSize, data, chunk);
    if (DWORD rc = Send(m, 0)) {
      *length = 0;
      return rc;
    }
    data += chunk;
    left -= chunk;
  } while (left > 0);
  return 0;
}

// Takes no callback lock: a callback blocked in a read of another handle of this session
// must not keep a close (which may be what wakes that read) waiting.
DWORD CTSConnMgr::Close(ULONGLONG handle) { return CloseLocked(handle); }

DWORD CTSConnMgr::CloseLocked(ULONGLONG handle) {
  std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
  auto it = m_connections.find(handle);
  if (it != m_connections.end()) {
    const DWORD connId = it->second->nConnId;
    const bool wasOpen = it->second->bOpen != 0;
    DropConnectionLocked(it);
    Log(kLogInfo, u"CTSConnMgr::Close: : send PROXYAPI_CLOSED: connId: %u, handle: 0x%p", connId, handle);
    // The proxy is told only about a connection that was open. If an asynchronous open is closed
    // before its answer, nothing is sent here; when the answer comes, OnNotification finds no
    // record for it and sends PROXYAPI_CLOSED then.
    return wasOpen ? SendHeader(PROXYAPI_CLOSED, 0, connId, 0, 0) : 0;
  }
  auto lit = m_listeners.find(handle);
  if (lit != m_listeners.end()) {
    std::unique_ptr<ProxyListener> l = std::move(lit->second);
    m_listeners.erase(lit);
    l->acceptQueue.clear();
    SetEvent(*l->hevAccept);  // a waiting Accept wakes and finds the listener gone
    return SendHeader(PROXYAPI_STOP_LISTEN, l->nPort, 0, 0, 0);
  }
  return ERROR_FILE_NOT_FOUND;
}

// Takes the first entry again on each round, because CloseLocked erases it and would invalidate a
// running iterator. The erase happens whatever the send returns, so the loops end even when the
// pipe no longer works.
void CTSConnMgr::CloseAll() {
  std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
  while (!m_listeners.empty()) {
    ULONGLONG h = m_listeners.begin()->first;
    CloseLocked(h);
    QueueEvent(h, BROKENCONNECTION);
  }
  while (!m_connections.empty()) {
    ULONGLONG h = m_connections.begin()->first;
    const bool wasOpen = m_connections.begin()->second->bOpen != 0;
    CloseLocked(h);
    // A connection the proxy already ended has bOpen 0, and its BROKENCONNECTION was queued at
    // that time.
    if (wasOpen) QueueEvent(h, BROKENCONNECTION);
  }
}

// The returned pointer is good only while the caller keeps m_hmtxMaps, since another thread may
// otherwise drop the record.
CTSConnMgr::ProxyConnection* CTSConnMgr::FindByConnIdLocked(DWORD connectionId) {
  for (auto& [h, c] : m_connections) {
    if (c->nConnId == connectionId) return c.get();
  }
  return nullptr;
}

// With nothing left to read, the record goes at once. Otherwise it is only marked: writes are
// refused from then on, while reads go on until the queue is empty and the last one deletes the
// record. An id without a record, for instance one closed locally before, is ignored.
void CTSConnMgr::CloseConnectionId(DWORD connectionId) {
  ULONGLONG h;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    ProxyConnection* c = FindByConnIdLocked(connectionId);
    if (!c) return;
    h = c->handle;
    if (c->queue->IsEmpty()) {
      DropConnectionLocked(m_connections.find(h));
    } else {
      Log(kLogInfo, u"CTSConnMgr::CloseConnectionId: : Connection closed by other side, but data still exist, marking connection as closed, but not delete data (dwConnId=%d)",
          connectionId);
      c->bOpen = 0;
      c->bEnded = 1;
      SetEvent(*c->hevData);
    }
  }
  QueueEvent(h, BROKENCONNECTION);
}

// Reports 2 for a listener and 1 for a connection, open or not. Taking m_hmtxCallbacks makes other
// threads wait until a running callback has returned, while the callback itself can call this
// because the mutex is recursive.
DWORD CTSConnMgr::GetConnectionState(ULONGLONG handle, DWORD* state) {
  std::lock_guard<std::recursive_mutex> cblock(m_hmtxCallbacks);
  std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
  DWORD s;
  if (m_listeners.count(handle)) {
    s = 2;
  } else if (m_connections.count(handle)) {
    s = 1;
  } else {
    return ERROR_FILE_NOT_FOUND;
  }
  if (state) *state = s;
  return 0;
}

DWORD CTSConnMgr::SetBandwidthLimit(DWORD port, DWORD limit) {
  // Zeroed first, so the fields not set below go out as 0.
  BYTE message[kBandwidthSize] = {};
  PutLe32(message, kBandwidthSize);
  PutLe32(message + 12, PROXYAPI_BANDWIDTH);
  PutLe32(message + 16, port);
  PutLe32(message + 32, limit);
  return Send(message, 0);
}

DWORD CTSConnMgr::SetBandwidthLimitForHandle(ULONGLONG handle, DWORD limit) {
  DWORD port;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    auto it = m_connections.find(handle);
    if (it == m_connections.end()) return ERROR_FILE_NOT_FOUND;
    // The limit is sent for the connection's port; the message does not name the connection
    // itself.
    port = it->second->nPort;
  }
  SetBandwidthLimit(port, limit);
  return 0;
}

// Registrations are keyed by callback address, so registering the same callback again for a handle
// replaces its user value and mask. A mask of 0 unregisters: the given callback only, or all of
// the handle's callbacks when callback is null.
DWORD CTSConnMgr::RegisterEventsCallback(ULONGLONG handle, DWORD mask,
                                         ConnectionEventsCallback callback, ULONGLONG user) {
  std::lock_guard<std::recursive_mutex> cblock(m_hmtxCallbacks);
  if (handle == 0 || (mask != 0 && !callback)) return ERROR_INVALID_PARAMETER;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    if (!m_listeners.count(handle) && !m_connections.count(handle)) return ERROR_FILE_NOT_FOUND;
  }
  // Registrations and waiting events of handles that were closed since are of no use.
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    for (auto it = m_callbacks.begin(); it != m_callbacks.end();) {
      if (!m_listeners.count(it->first) && !m_connections.count(it->first)) {
        it = m_callbacks.erase(it);
      } else {
        ++it;
      }
    }
    m_pendingEvents.remove_if([&](const QueuedEvent& e) {
      return !m_listeners.count(e.first) && !m_connections.count(e.first);
    });
  }
  const uintptr_t key = reinterpret_cast<uintptr_t>(callback);
  if (mask == 0) {
    auto it = m_callbacks.find(handle);
    if (it != m_callbacks.end()) {
      if (callback) {
        it->second.erase(key);
        if (it->second.empty()) m_callbacks.erase(it);
      } else {
        m_callbacks.erase(it);
      }
    }
    // Unregistering also discards the handle's kept events, even when other callbacks remain
    // registered for it.
    m_pendingEvents.remove_if([&](const QueuedEvent& e) { return e.first == handle; });
    return 0;
  }
  m_callbacks[handle][key] = Registration{user, mask};
  // Kept events that the mask covers go back through the worker's queue instead of being called
  // here, so the callback does not run inside its own registration. Those it does not cover stay
  // for another registration.
  for (auto it = m_pendingEvents.begin(); it != m_pendingEvents.end();) {
    if (it->first == handle && (it->second & mask) != 0) {
      QueueEvent(it->first, it->second);
      it = m_pendingEvents.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

// Push and SetEvent happen under one lock, the same under which the worker empties the queue and
// resets the event, so a new event cannot be left behind with the worker asleep.
void CTSConnMgr::QueueEvent(ULONGLONG handle, DWORD event) {
  std::lock_guard<std::mutex> lock(m_hmtxEvents);
  m_events.emplace_back(handle, event);
  SetEvent(m_hevEvents);
}

void CTSConnMgr::FireEvent(ULONGLONG handle, DWORD event) {
  if (g_pDataLog) {
    if (event == CONNECTED) g_pDataLog->OnNewConnection(handle);
    if (event == BROKENCONNECTION) g_pDataLog->OnConnectionClosed(handle);
  }
  std::lock_guard<std::recursive_mutex> lock(m_hmtxCallbacks);
  auto it = m_callbacks.find(handle);
  if (it == m_callbacks.end() || it->second.empty()) {
    // Kept for a later registration, which only a handle that still exists can get.
    if (OwnsHandle(handle)) m_pendingEvents.emplace_back(handle, event);
    return;
  }
  bool first = true;
  uintptr_t last = 0;
  for (;;) {
    // Looked up afresh, because the callback may have registered, unregistered or closed handles
    // on this thread and so invalidated the iterators.
    it = m_callbacks.find(handle);
    if (it == m_callbacks.end() || it->second.empty()) break;
    auto reg = it->second.begin();
    if (!first && reg->first == last) break;
    first = false;
    last = reg->first;
    if (reg->second.mask & event) {
      auto callback = reinterpret_cast<ConnectionEventsCallback>(reg->first);
      callback(handle, event, reg->second.user);
    }
  }
  // These two events end a connection or listener, so its registrations are no longer needed.
  if (event == BROKENCONNECTION || event == INVALIDADRESS) m_callbacks.erase(handle);
}

DWORD CTSConnMgr::WorkerThreadProc(void* param) {
  return static_cast<CTSConnMgr*>(param)->WorkerThread();
}

DWORD CTSConnMgr::WorkerThread() {
  const HANDLE waits[2] = {m_hevEvents, m_hevStop};
  for (;;) {
    // When both are set, the wait reports the lowest index. Queued events are therefore delivered
    // before a stop is obeyed.
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) break;
    QueuedEvent e;
    {
      std::lock_guard<std::mutex> lock(m_hmtxEvents);
      if (m_events.empty()) {
        ResetEvent(m_hevEvents);
        continue;
      }
      e = m_events.front();
      m_events.pop_front();
      if (m_events.empty()) ResetEvent(m_hevEvents);
    }
    // Called with m_hmtxEvents released, so other threads and the callback itself can queue events
    // meanwhile.
    FireEvent(e.first, e.second);
    if (m_bDeleteOnWorker.load()) {
      // The callback dropped the last reference: nothing of this object is used after the
      // delete, and the destructor does not wait for this thread.
      delete this;
      return 0;
    }
  }
  return 0;
}

// Results of the sends made by CloseAll are ignored, so the records are cleared, waiting readers
// wake and events are queued even though the channel is closing.
void CTSConnMgr::Close(CConnection* connection) {
  CSinglePipeClientEx::Close(connection);
  Log(kLogInfo, u"CTSConnMgr::Close: ");
  CloseAll();
}

void CTSConnMgr::OnNotification(const BYTE* message, DWORD size, bool) {
  SessionMessage m;
  Parse p = ParseSessionMessage(message, size, &m);
  if (p == Parse::kIgnore) return;
  if (p == Parse::kMalformed) {
    Log(kLogError, u"CTSConnMgr::OnNotification: malformed message (type=%d, size=%d), closing the session pipe",
        m.type, size);
    CloseChannel();
    return;
  }
  Log(kLogInfo, u"TS->ProxyApi: notification received: type=%d, size=%d", m.type, size);
  switch (m.type) {
    case PROXYAPI_OPEN: {
      Log(kLogInfo, u"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_OPEN. Port: %u", m.port);
      ULONGLONG h = 0;
      DWORD event = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
        for (auto& [handle, c] : m_connections) {
          // An asynchronous open does not know its connection id yet, so the local id it sent is
          // the only way to match the answer. The id stored next is what later data and close
          // messages are matched by.
          if (c->nLocalId != m.localId) continue;
          c->nConnId = m.connectionId;
          if (m.status == 0) {
            c->bOpen = 1;
            event = CONNECTED;
          } else {
            // Refused: a read finds it ended; the record stays until it is closed.
            c->bEnded = 1;
            SetEvent(*c->hevData);
            event = m.status == kStatusAddressFailure ? INVALIDADRESS : BROKENCONNECTION;
          }
          h = handle;
          break;
        }
      }
      if (h) {
        Log(kLogInfo, u"TS->ProxyApi: PROXYAPI_OPEN. Open status: %d", event);
        QueueEvent(h, event);
      } else {
        // The handle was closed before the answer came, so the proxy is told to drop its side too.
        SendHeader(PROXYAPI_CLOSED, 0, m.connectionId, 0, 0);
      }
      break;
    }
    case PROXYAPI_ACCEPTED: {
      Log(kLogInfo, u"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_ACCEPTED. Port: %u", m.port);
      if (m.status == kStatusDoNotAccept) {
        Log(kLogInfo, u"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_ACCEPTED. Status: %u, close connection %u",
            m.status, m.connectionId);
        CloseConnectionId(m.connectionId);
        break;
      }
      ULONGLONG listenHandle = 0;
      {
        std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
        for (auto& [lh, l] : m_listeners) {
          Log(kLogInfo, u"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_ACCEPTED. check ports : %u <-> %u",
              l->nPort, m.port);
          if (l->nPort != m.port) continue;
          auto c = MakeConnection(++m_nNextId, m.connectionId, l->nPort);
          // Leaves listenHandle at 0, so the proxy is told below that the connection is closed,
          // just as when no listener has this port.
          if (!c) break;
          c->bOpen = 1;
          ULONGLONG h = NextHandle();
          c->handle = h;
          // Queue entry and record are added under one lock. Otherwise Accept could see a handle
          // without a record and discard it as already closed.
          l->acceptQueue.push_back(h);
          m_connections[h] = std::move(c);
          SetEvent(*l->hevAccept);
          listenHandle = lh;
          break;
        }
      }
      if (listenHandle) {
        // The event names the listener, not the new connection, whose handle is obtained through
        // Accept.
        QueueEvent(listenHandle, CONNECTED);
      } else {
        SendHeader(PROXYAPI_CLOSED, 0, m.connectionId, 0, 0);
      }
      break;
    }
    case PROXYAPI_CLOSED:
      Log(kLogInfo, u"CTSConnMgr::OnNotification TS->ProxyApi: PROXYAPI_CLOSED. ConnID: %u, portId: %u. Close connection...",
          m.connectionId, m.port);
      CloseConnectionId(m.connectionId);
      break;
    case PROXYAPI_DATA:
      OnDataMessage(m);
      break;
    case PROXYAPI_S3_DATA:
      OnS3DataMessage(m);
      break;
    case PROXYAPI_S3_CONFIG:
      OnS3ConfigMessage(m);
      break;
    default:
      break;
  }
}

void CTSConnMgr::OnDataMessage(const SessionMessage& m) {
  Log(kLogInfo, u"TS->ProxyApi: PROXYAPI_DATA  cnId %d", m.connectionId);
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    ProxyConnection* c = FindByConnIdLocked(m.connectionId);
    if (!c) return;
    Log(kLogTrace, u"TS->ProxyApi: PROXYAPI_DATA pushed");
    // Nothing was queued, so there is no reason to wake a reader.
    if (m.dataLength == 0) return;
    try {
      c->queue->Push(m.dataLength, m.data);
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      Log(kLogError, u"TS->ProxyApi: PROXYAPI_DATA memory reallocation error (size: %u -> %u)",
          static_cast<DWORD>(c->queue->QueuedBytes()), m.dataLength);
      return;
    }
    SetEvent(*c->hevData);
  }
  Sleep(0);  // lets a waiting reader run
}

// The message carries a key instead of the payload. The add-on fetches the bytes and they join the
// connection's queue, so Read returns them like data the proxy sent itself.
void CTSConnMgr::OnS3DataMessage(const SessionMessage& m) {
  Log(kLogInfo, u"TS->ProxyApi: PROXYAPI_S3_DATA  cnId %d", m.connectionId);
  ULONGLONG h;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    ProxyConnection* c = FindByConnIdLocked(m.connectionId);
    if (!c) return;
    // The handle is kept, not the pointer: the lock is released during the fetch and the record
    // may be freed by then.
    h = c->handle;
  }
  Log(kLogInfo, u"TS->ProxyApi: PROXYAPI_DATA pushed");
  if (!m_pAws || !m_pAws->ops || !m_pAws->ops->GetBuffer) {
    Log(kLogError, u"AwsIF not initialized");
    return;
  }
  // Widened before the addition, because a 32-bit sum would wrap for a length near 4 GiB and leave
  // the buffer far too small.
  if (!Grow(&m_recvScratch, static_cast<ULONGLONG>(m.s3Length) + kS3DataHeader)) {
    Log(kLogError, u"TS->ProxyApi: PROXYAPI_DATA memory reallocation error (size: %u -> %u)",
        static_cast<DWORD>(m_recvScratch.size()), m.s3Length + kS3DataHeader);
    return;
  }
  // The key goes to the add-on with a terminator, so it never reads past what the proxy sent.
  std::vector<BYTE> key;
  try {
    key.assign(m.data, m.data + m.dataLength);
    key.push_back(0);
    key.push_back(0);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The add-on may fetch from far away: no lock of the session is held meanwhile.
  DWORD got = m.s3Length;
  if (!m_pAws->ops->GetBuffer(m_pAws, m_recvScratch.data(), &got, key.data())) {
    Log(kLogError, u"AwsIF GetBuffer error");
    return;
  }
  if (got > m.s3Length) got = m.s3Length;  // never more than the buffer holds
  if (got == 0) return;
  {
    std::lock_guard<std::recursive_mutex> lock(m_hmtxMaps);
    auto it = m_connections.find(h);
    if (it == m_connections.end()) return;  // closed meanwhile
    try {
      it->second->queue->Push(got, m_recvScratch.data());
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      return;
    }
    SetEvent(*it->second->hevData);
  }
  Sleep(0);
}

void CTSConnMgr::OnS3ConfigMessage(const SessionMessage& m) {
  Log(kLogInfo, u"TS->ProxyApi: PROXYAPI_S3_CONFIG  cnId %d", m.connectionId);
  // The interface is created once per session. After a failed attempt m_pAws is still null, so the
  // next configuration message tries again.
  if (m_pAws) return;
  if (!LoadS3AddOn()) {
    // The add-on is optional: its absence is told once per process, not at every
    // configuration message of every session.
    static std::atomic<bool> s_bTold{false};
    // exchange returns the previous value, so only the first caller sees false and logs, even when
    // several sessions get here at once.
    if (!s_bTold.exchange(true)) Log(kLogError, u"AwsApi load error.");
    return;
  }
  void* iface = nullptr;
  QvAwsInitFn init = GetQvAwsInit();
  if (!init || init(&iface) != 0) {
    Log(kLogError, u"QvAwsInit error.");
    return;
  }
  m_pAws = static_cast<AwsIF*>(iface);
}

}  // namespace corvex
