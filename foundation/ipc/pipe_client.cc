#include "foundation/ipc/pipe_client.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/ipc/ipc_error.h"
#include "foundation/logger/logger.h"
#include "foundation/yorbkit/attributes.h"
#include "foundation/yorbkit/locks.h"
#include "pal/byte_order.h"
#include "pal/file.h"
#include "pal/pipe.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {

// Failed connects of the request/reply clients in this process; -1 once one has connected
// or the not-connected notification went out.
std::atomic<int32_t> g_nConnectFailures{0};

}  // namespace

// ---------------------------------------------------------------------------------------
// CPipeClient

std::u16string CPipeClient::PipePath(LPCWSTR name, BOOL perSession) {
  std::u16string path = u"\\\\.\\pipe\\";
  path += name;
  if (perSession) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
      ipc::Throw(GetLastError(), u"PipeClient", __LINE__);
    std::string digits = std::to_string(session);
    path += u':';
    path.append(digits.begin(), digits.end());
  }
  return path;
}

CPipeConnection* CPipeClient::Connect(LPCWSTR name, BOOL perSession, LPSECURITY_ATTRIBUTES sa,
                                      DWORD timeoutMs) {
  if (!name || !*name) ipc::Throw(ERROR_INVALID_PARAMETER, u"PipeClient", __LINE__);
  const std::u16string path = PipePath(name, perSession);
  // One deadline for the whole call: an instance that another client takes between the wait
  // and the open sends this call back to waiting, never past its time-out. With 0 the
  // server's default wait is waited once; a lost race then fails the call, and the worker
  // tries again on its own schedule (it checks its stop event in between).
  const auto start = std::chrono::steady_clock::now();
  bool lastLook = false;
  for (;;) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, sa, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) return new CPipeConnection(this, h);
    DWORD e = GetLastError();
    if (e != ERROR_PIPE_BUSY && e != ERROR_FILE_NOT_FOUND) ipc::Throw(e, u"PipeClient", __LINE__);
    if (lastLook) ipc::Throw(e == ERROR_PIPE_BUSY ? ERROR_SEM_TIMEOUT : e, u"PipeClient", __LINE__);
    DWORD wait = NMPWAIT_USE_DEFAULT_WAIT;
    if (timeoutMs == 0) {
      lastLook = true;
    } else {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
      // Past the caller's time-out a last short look.
      if (spent >= static_cast<int64_t>(timeoutMs)) {
        lastLook = true;
        wait = NMPWAIT_NOWAIT;
      } else {
        wait = timeoutMs - static_cast<DWORD>(spent);
      }
    }
    if (WaitNamedPipeW(path.c_str(), wait)) continue;
    e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND || lastLook) ipc::Throw(e, u"PipeClient", __LINE__);
    Sleep(100);  // the server has not made the pipe yet
  }
}

// ---------------------------------------------------------------------------------------
// CSinglePipeClient

CSinglePipeClient::CSinglePipeClient(LPCWSTR name, BOOL perSession, LPSECURITY_ATTRIBUTES sa,
                                     DWORD maxFrameSize)
    : m_szPipeName(name ? name : u""),
      m_bPerSession(perSession),
      m_pSecurityAttributes(sa),
      m_nMaxFrameSize(maxFrameSize) {
  m_hClientMutex.Reset(CreateMutexW(nullptr, FALSE, nullptr));
  if (m_hClientMutex.IsInvalid()) {
    DWORD e = GetLastError();
    if (m_pSecurityAttributes) {
      yorbkit::FreeSecurityAttributes(m_pSecurityAttributes);
      free(m_pSecurityAttributes);
    }
    ipc::Throw(e, u"PipeClient", __LINE__);
  }
}

CSinglePipeClient::~CSinglePipeClient() {
  if (m_hWorkerThread.IsValid() && WaitForSingleObject(m_hWorkerThread, 0) != WAIT_OBJECT_0)
    CZqLogger::Log(kLogWarning, u"CSinglePipeClient::~CSinglePipeClient(): Stop() method was not called before delete object.");
  CSinglePipeClient::Stop();
  if (m_pSecurityAttributes) {
    yorbkit::FreeSecurityAttributes(m_pSecurityAttributes);
    free(m_pSecurityAttributes);
  }
}

DWORD CSinglePipeClient::StartWorker() {
  std::lock_guard<std::recursive_mutex> g(m_startLock);
  if (m_hWorkerThread.IsValid()) return 0;
  m_hevWorkerStop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_hevWorkerStop.IsInvalid()) return GetLastError();
  m_hWorkerThread.Reset(CreateThread(nullptr, 0, &WorkerThreadProc, this, CREATE_SUSPENDED, nullptr));
  if (m_hWorkerThread.IsInvalid()) return GetLastError();
  m_dwConnectResult = Connect();
  ResumeThread(m_hWorkerThread);
  return 0;
}

DWORD CSinglePipeClient::ConnectChannel(bool* made) {
  std::lock_guard<std::recursive_mutex> serial(m_connectLock);
  *made = false;
  CSinglePipeChannel* channel = nullptr;
  CPipeConnection* connection = nullptr;
  bool opened = false;
  try {
    bool have;
    {
      yorbkit::__auto_locker lock(m_hClientMutex);
      lock.Lock();
      have = m_pChannel != nullptr;
    }
    if (!have) {
      // Opening may wait for a busy pipe: not under the client lock. Only this (serialised)
      // function installs channels, so none appears meanwhile.
      connection = CPipeClient::Connect(m_szPipeName.c_str(), m_bPerSession, m_pSecurityAttributes, 0);
      opened = true;
      // Made under the client lock: its first OnMessage then finds it installed.
      yorbkit::__auto_locker lock(m_hClientMutex);
      lock.Lock();
      OnChannelInstalling();
      channel = new CSinglePipeChannel(connection, this, m_nMaxFrameSize);
      m_pChannel = channel;
    }
    if (channel) {
      if (!OnPipeConnected()) {
        CSinglePipeChannel* drop = nullptr;
        {
          yorbkit::__auto_locker lock(m_hClientMutex);
          lock.Lock();
          if (m_pChannel == channel) drop = std::exchange(m_pChannel, nullptr);
        }
        delete drop;  // joins its threads, releases its connection
        return ERROR_NOT_CONNECTED;
      }
      m_bConnected = 1;
      m_nConnectFailures = 0;
      *made = true;
    }
    return 0;
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    m_bConnected = 0;
    if (opened) {
      connection->Release();  // the channel could not be made
    } else {
      ++m_nConnectFailures;
      OnConnectFailed(m_nConnectFailures);
    }
    return own->m_dwError == ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : ERROR_NOT_CONNECTED;
  }
}

DWORD CSinglePipeClient::Connect() {
  bool made = false;
  return ConnectChannel(&made);
}

void CSinglePipeClient::Close(CConnection* connection) {
  yorbkit::__auto_locker lock(m_hClientMutex);
  lock.Lock();
  if (!m_pChannel || m_pChannel->Key() != connection) return;
  m_bConnected = 0;
  CSinglePipeChannel* channel = std::exchange(m_pChannel, nullptr);
  channel->Stop();
  m_parked.push_back(channel);
}

bool CSinglePipeClient::ReceivePart(BYTE* buffer, DWORD* size) {
  yorbkit::__auto_locker lock(m_hClientMutex);
  lock.Lock();
  return m_pChannel && m_pChannel->ReceivePart(buffer, size);
}

bool CSinglePipeClient::Receive(BYTE** data, DWORD* size) {
  yorbkit::__auto_locker lock(m_hClientMutex);
  lock.Lock();
  return m_pChannel && m_pChannel->Receive(data, size);
}

bool CSinglePipeClient::ReceiveInto(BYTE* buffer, DWORD capacity, DWORD* size) {
  yorbkit::__auto_locker lock(m_hClientMutex);
  lock.Lock();
  return m_pChannel && m_pChannel->ReceiveInto(buffer, capacity, size);
}

DWORD CSinglePipeClient::Enqueue(const void* data, DWORD size) {
  yorbkit::__auto_locker lock(m_hClientMutex);
  lock.Lock();
  if (!m_pChannel) return ERROR_NOT_CONNECTED;
  try {
    m_pChannel->Enqueue(data, size);
    return 0;
  } catch (yorbkit::CYorbException* e) {
    return yorbkit::Own(e)->m_dwError;
  }
}

DWORD CSinglePipeClient::Post(const void* data, DWORD size) {
  yorbkit::__auto_locker lock(m_hClientMutex);
  lock.Lock();
  if (!m_pChannel) return ERROR_NOT_CONNECTED;
  try {
    m_pChannel->Post(data, size);
    return 0;
  } catch (yorbkit::CYorbException* e) {
    return yorbkit::Own(e)->m_dwError;
  }
}

void CSinglePipeClient::CloseChannel() {
  yorbkit::__auto_locker lock(m_hClientMutex);
  lock.Lock();
  if (m_pChannel) m_pChannel->Close();
}

bool CSinglePipeClient::ServeOnCallerForTesting(CConnection* connection) {
  CSinglePipeChannel* channel = nullptr;
  {
    yorbkit::__auto_locker lock(m_hClientMutex);
    lock.Lock();
    if (m_pChannel) return false;
    CChannelLimits limits;
    limits.nMaxFrameSize = m_nMaxFrameSize;
    limits.bWorkOnCallerForTesting = true;
    OnChannelInstalling();
    try {
      channel = new CSinglePipeChannel(connection, this, limits);
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      return false;
    }
    m_pChannel = channel;
    m_bConnected = 1;
  }
  // Its end releases the connection, whose Close parks the channel: deleted here.
  channel->RunOnCallerForTesting();
  DeleteEndedParked();
  return true;
}

void CSinglePipeClient::DeleteEndedParked() {
  std::list<CSinglePipeChannel*> ended;
  {
    yorbkit::__auto_locker lock(m_hClientMutex);
    lock.Lock();
    for (auto it = m_parked.begin(); it != m_parked.end();) {
      if ((*it)->Stop()) {
        ended.push_back(*it);
        it = m_parked.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CSinglePipeChannel* c : ended) delete c;
}

void CSinglePipeClient::Stop() {
  if (m_hWorkerThread.IsValid()) {
    SetEvent(m_hevWorkerStop);
    ResumeThread(m_hWorkerThread);
    WaitForSingleObject(m_hWorkerThread, INFINITE);
    m_hWorkerThread.Close();
  }
  std::list<CSinglePipeChannel*> all;
  {
    yorbkit::__auto_locker lock(m_hClientMutex);
    lock.Lock();
    all.swap(m_parked);
    if (m_pChannel) all.push_back(std::exchange(m_pChannel, nullptr));
    m_bConnected = 0;
  }
  // Deleting joins each channel's threads; its connection's release comes back to Close,
  // which needs the client lock.
  for (CSinglePipeChannel* c : all) delete c;
  CTransferBuffer::Stop(true);
}

DWORD CSinglePipeClient::WorkerThreadProc(void* param) {
  return static_cast<CSinglePipeClient*>(param)->WorkerThread();
}

DWORD CSinglePipeClient::WorkerThread() {
  for (;;) {
    if (WaitForSingleObject(m_hevWorkerStop, 1000) != WAIT_TIMEOUT) break;
    DeleteEndedParked();
    m_dwConnectResult = Connect();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// CSinglePipeClientEx

CSinglePipeClientEx::CSinglePipeClientEx(LPCWSTR name, BOOL perSession, int32_t failThreshold,
                                         LPSECURITY_ATTRIBUTES sa, DWORD maxFrameSize)
    : CSinglePipeClient(name, perSession, sa, maxFrameSize), m_nFailThreshold(failThreshold) {
  try {
    m_replyBuf.resize(0xFFFF);
  } catch (const std::bad_alloc&) {
    ipc::Throw(ERROR_NOT_ENOUGH_MEMORY, u"PipeClient", __LINE__);
  }
}

CSinglePipeClientEx::~CSinglePipeClientEx() {
  CSinglePipeClientEx::Stop();
  for (auto& p : m_pending) {
    if (p.hEvent) CloseHandle(p.hEvent);
    free(p.pReply);
  }
  for (HANDLE h : m_spareEvents) CloseHandle(h);
}

HANDLE CSinglePipeClientEx::TakeSpareEvent() {
  std::lock_guard<std::mutex> g(m_spareLock);
  if (m_spareEvents.empty()) return nullptr;
  HANDLE h = m_spareEvents.back();
  m_spareEvents.pop_back();
  return h;
}

void CSinglePipeClientEx::KeepSpareEvent(HANDLE event) {
  // A few cover the requests that run at one time; more are closed.
  constexpr size_t kMaxSpareEvents = 8;
  ResetEvent(event);
  {
    std::lock_guard<std::mutex> g(m_spareLock);
    if (m_spareEvents.size() < kMaxSpareEvents) {
      try {
        m_spareEvents.push_back(event);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  CloseHandle(event);
}

int32_t CSinglePipeClientEx::ProcessConnectFailures() { return g_nConnectFailures.load(); }

DWORD CSinglePipeClientEx::Start() {
  if (m_bStartDone.load()) return 0;
  std::lock_guard<std::recursive_mutex> g(m_startLock);
  if (m_bStarted) return 0;
  m_hevDisconnected.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_hevDisconnected.IsInvalid()) return GetLastError();
  m_hPendingMutex.Reset(CreateMutexW(nullptr, FALSE, nullptr));
  if (m_hPendingMutex.IsInvalid()) return GetLastError();
  // Started from here on, so a greeting sent by OnPipeConnected during the first connect
  // finds the client ready.
  m_bStarted = true;
  const DWORD r = StartWorker();
  m_bStartDone = true;
  return r;
}

DWORD CSinglePipeClientEx::Connect() {
  bool made = false;
  DWORD r = ConnectChannel(&made);
  if (r == 0) {
    // (The disconnected event was reset when the channel was installed: resetting it here
    // could hide a break that came while OnPipeConnected ran.)
    g_nConnectFailures = -1;
    return 0;
  }
  int32_t current = g_nConnectFailures.load();
  bool notify = false;
  while (current >= 0) {
    int32_t next = current + 1;
    notify = next >= m_nFailThreshold;
    if (notify) next = -1;
    if (g_nConnectFailures.compare_exchange_weak(current, next)) break;
    notify = false;
  }
  if (notify) {
    BYTE message[12];
    pal::PutLe32(message, 12);
    pal::PutLe32(message + 4, 0);
    pal::PutLe32(message + 8, ERROR_NOT_CONNECTED);
    Route(message, sizeof(message));
  }
  return r;
}

void CSinglePipeClientEx::OnChannelInstalling() {
  if (m_hevDisconnected.IsValid()) ResetEvent(m_hevDisconnected);
}

void CSinglePipeClientEx::OnChannelClosed() {
  if (m_hevDisconnected.IsValid()) SetEvent(m_hevDisconnected);
}

void CSinglePipeClientEx::Stop() {
  if (m_hevDisconnected.IsValid()) SetEvent(m_hevDisconnected);
  CSinglePipeClient::Stop();
  std::vector<BYTE>().swap(m_replyBuf);
}

DWORD CSinglePipeClientEx::Write(const void* data, DWORD size, bool isLast) {
  if (!data || !size) return 0;
  OnNotification(static_cast<const BYTE*>(data), size, isLast);
  return 1;
}

void CSinglePipeClientEx::OnMessage(DWORD size) {
  if (size > m_replyBuf.size()) {
    try {
      m_replyBuf.resize(size);
    } catch (const std::bad_alloc&) {
      return;  // not taken: the channel closes it
    }
  }
  DWORD got = 0;
  if (!ReceiveInto(m_replyBuf.data(), static_cast<DWORD>(m_replyBuf.size()), &got)) return;
  if (got >= kMinMessageSize && Route(m_replyBuf.data(), got) == 0) return;
  CZqLogger::Log(kLogError, u"CSinglePipeClientEx::OnMessage(): malformed message of %u bytes, closing the channel", got);
  CloseChannel();
}

DWORD CSinglePipeClientEx::Route(const BYTE* message, DWORD frameLength) {
  if (!message || frameLength < kHeaderSize) return ERROR_INVALID_DATA;
  const DWORD size = pal::GetLe32(message);
  const DWORD id = pal::GetLe32(message + 4);
  // The size field decides how much is passed on: it must lie within the frame.
  if (size < kMinMessageSize || size > frameLength) return ERROR_INVALID_DATA;
  if (id == 0) {
    CTransferBuffer::Push(message, size);  // refused only once stopped
    return 0;
  }
  HANDLE wake = nullptr;
  {
    yorbkit::__auto_locker lock(m_hPendingMutex);
    lock.Lock();
    for (auto& p : m_pending) {
      if (p.nId != id) continue;
      if (p.pReply) return 0;  // a second reply to one request changes nothing
      BYTE* copy = static_cast<BYTE*>(malloc(size));
      if (!copy) return 0;  // the requester times out
      memcpy(copy, message, size);
      p.pReply = copy;
      // The requester is woken after the pending lock is released (it takes that lock
      // first thing); a handle of our own keeps its event valid should it close it first.
      if (!DuplicateHandle(GetCurrentProcess(), p.hEvent, GetCurrentProcess(), &wake, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        SetEvent(p.hEvent);
        wake = nullptr;
      }
      break;
    }
  }
  if (wake) {
    SetEvent(wake);
    CloseHandle(wake);
  }
  return 0;  // delivered, or nobody waits for it any more
}

DWORD CSinglePipeClientEx::Send(const void* message, DWORD flag) {
  if (DWORD r = Start()) return r;
  if (!message) return ERROR_INVALID_PARAMETER;
  const DWORD size = pal::GetLe32(static_cast<const BYTE*>(message));
  if (size < kHeaderSize) return ERROR_INVALID_PARAMETER;
  return flag ? CSinglePipeClient::Post(message, size) : CSinglePipeClient::Enqueue(message, size);
}

DWORD CSinglePipeClientEx::SendRequest(void* message, HANDLE* event, DWORD flag) {
  return SendRequestWith(message, nullptr, event, flag);
}

DWORD CSinglePipeClientEx::SendRequestWith(void* message, HANDLE spare, HANDLE* event, DWORD flag) {
  DWORD r = Start();
  if (r == 0 && (!message || !event)) r = ERROR_INVALID_PARAMETER;
  if (r != 0) {
    if (spare) KeepSpareEvent(spare);
    return r;
  }
  DWORD id = ++m_nLastRequestId;
  if (id == 0) id = ++m_nLastRequestId;  // 0 marks unsolicited messages
  pal::PutLe32(static_cast<BYTE*>(message) + 4, id);
  HANDLE ev = spare ? spare : CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ev) return GetLastError();
  {
    yorbkit::__auto_locker lock(m_hPendingMutex);
    lock.Lock();
    m_pending.push_back(PendingRequest{id, ev, nullptr});
  }
  r = Send(message, flag);
  if (r != 0) {
    yorbkit::__auto_locker lock(m_hPendingMutex);
    lock.Lock();
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if (it->nId == id) {
        free(it->pReply);
        m_pending.erase(it);
        break;
      }
    }
    lock.Unlock();
    if (ev == spare) {
      KeepSpareEvent(ev);  // never handed out: nothing can set it
    } else {
      CloseHandle(ev);
    }
    return r;
  }
  *event = ev;
  return 0;
}

DWORD CSinglePipeClientEx::TakeReply(HANDLE event, BYTE** reply) {
  if (DWORD r = Start()) return r;
  if (!TakeReplyKeepEvent(event, reply)) return ERROR_FILE_NOT_FOUND;
  CloseHandle(event);
  return 0;
}

bool CSinglePipeClientEx::TakeReplyKeepEvent(HANDLE event, BYTE** reply) {
  yorbkit::__auto_locker lock(m_hPendingMutex);
  lock.Lock();
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (it->hEvent != event) continue;
    if (reply) *reply = it->pReply; else free(it->pReply);
    m_pending.erase(it);
    return true;
  }
  return false;
}

DWORD CSinglePipeClientEx::Request(void* message, BYTE** reply, DWORD timeoutMs, DWORD flag) {
  if (reply) *reply = nullptr;
  DWORD budget = timeoutMs > 2999 ? 3000 : timeoutMs;
  HANDLE ev = nullptr;
  DWORD r = SendRequestWith(message, TakeSpareEvent(), &ev, flag);
  while (r == ERROR_NOT_CONNECTED && budget > 0) {
    Sleep(200);
    budget = budget > 200 ? budget - 200 : 0;
    r = SendRequestWith(message, TakeSpareEvent(), &ev, flag);
  }
  if (r != 0) return r;
  const HANDLE waits[2] = {ev, m_hevDisconnected};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
  if (w == WAIT_OBJECT_0 + 1) {
    TakeReply(ev, nullptr);  // a reply that came after all is dropped
    return ERROR_TIMEOUT;
  }
  BYTE* got = nullptr;
  // Seen set: Route has set it and will not touch it again, so it may serve the next
  // request. Otherwise a reply may still be on its way to it, and it is closed.
  if (w == WAIT_OBJECT_0) {
    TakeReplyKeepEvent(ev, &got);
    KeepSpareEvent(ev);
  } else {
    TakeReply(ev, &got);
  }
  if (!got) return ERROR_NOT_FOUND;
  if (reply) *reply = got; else free(got);
  return 0;
}
