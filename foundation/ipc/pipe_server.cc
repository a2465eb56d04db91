/*
 * Turns clients that open a named pipe into registered connections, using two threads joined by a
 * locked queue of handles. The accept thread waits for one client at a time and queues its handle;
 * the hand-over thread takes the handles in arrival order, builds a connection from each and
 * passes it to the dispatcher. One stop event ends both threads. Shutdown keeps a fixed order: set
 * the event, resume threads that never ran, wait for both, close the handles left in the queue,
 * then delete the channels.
 */
#include "foundation/ipc/pipe_server.h"

#include <string>
#include <utility>

#include "foundation/ipc/ipc_error.h"
#include "foundation/logger/logger.h"
#include "foundation/yorbkit/locks.h"
#include "pal/pipe.h"
#include "pal/sync.h"
#include "pal/thread.h"

// ---------------------------------------------------------------------------------------
// CServerConnection

CServerConnection::CServerConnection() {
  // Manual-reset, so one SetEvent reaches both threads and every later wait, including the pauses
  // inside AcceptConnection.
  m_hevStop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_hevStop.IsInvalid()) ipc::Throw(GetLastError(), u"ServerConnection", __LINE__);
  m_hevNewConnection.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_hevNewConnection.IsInvalid()) ipc::Throw(GetLastError(), u"ServerConnection", __LINE__);
  m_hQueueMutex.Reset(CreateMutexW(nullptr, FALSE, nullptr));
  if (m_hQueueMutex.IsInvalid()) ipc::Throw(GetLastError(), u"ServerConnection", __LINE__);
  m_hAcceptThread.Reset(CreateThread(nullptr, 0, &AcceptThreadProc, this, CREATE_SUSPENDED, nullptr));
  if (m_hAcceptThread.IsInvalid()) ipc::Throw(GetLastError(), u"ServerConnection", __LINE__);
  m_hHandOverThread.Reset(CreateThread(nullptr, 0, &HandOverThreadProc, this, CREATE_SUSPENDED, nullptr));
  if (m_hHandOverThread.IsInvalid()) {
    // The destructor does not run when the constructor throws, so the suspended accept thread is
    // ended here, before the members it uses go away. The error is saved first because the calls
    // below may change it.
    DWORD e = GetLastError();
    SetEvent(m_hevStop);
    ResumeThread(m_hAcceptThread);
    WaitForSingleObject(m_hAcceptThread, INFINITE);
    ipc::Throw(e, u"ServerConnection", __LINE__);
  }
}

CServerConnection::~CServerConnection() { Stop(); }

HANDLE CServerConnection::AcceptConnection() {
  // Waiting on the stop event instead of sleeping lets Stop cut the pause short.
  WaitForSingleObject(m_hevStop, 500);
  return nullptr;
}

void CServerConnection::Start() {
  std::call_once(m_started, [this] {
    ResumeThread(m_hAcceptThread);
    ResumeThread(m_hHandOverThread);
  });
}

void CServerConnection::Stop() {
  // Set before the threads are resumed: one that first runs now sees it at its first check and
  // leaves without calling a virtual method.
  SetEvent(m_hevStop);
  // Threads that never ran are let run now and end at once, seeing the stop event.
  Start();
  if (m_hAcceptThread.IsValid()) WaitForSingleObject(m_hAcceptThread, INFINITE);
  if (m_hHandOverThread.IsValid()) WaitForSingleObject(m_hHandOverThread, INFINITE);
  // Clients accepted but not handed over are let go now, not at destruction.
  yorbkit::__auto_locker lock(m_hQueueMutex);
  lock.Lock();
  for (HANDLE h : m_queue) CloseHandle(h);
  m_queue.clear();
}

DWORD CServerConnection::AcceptThreadProc(void* param) {
  return static_cast<CServerConnection*>(param)->AcceptThread();
}
DWORD CServerConnection::HandOverThreadProc(void* param) {
  return static_cast<CServerConnection*>(param)->HandOverThread();
}

DWORD CServerConnection::AcceptThread() {
  // The stop event is tested only between accepts, so an AcceptConnection override must itself
  // return soon after it is set.
  while (WaitForSingleObject(m_hevStop, 0) != WAIT_OBJECT_0) {
    HANDLE h = AcceptConnection();
    if (!h) continue;
    yorbkit::__auto_locker lock(m_hQueueMutex);
    lock.Lock();
    m_queue.push_back(h);
    SetEvent(m_hevNewConnection);
  }
  return 0;
}

DWORD CServerConnection::HandOverThread() {
  const HANDLE waits[2] = {m_hevStop, m_hevNewConnection};
  for (;;) {
    // The lowest signalled index is reported, so a stop wins over waiting handles; Stop then
    // closes those.
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, 1000);
    if (w == WAIT_TIMEOUT) {
      OnIdle();
      continue;
    }
    if (w != WAIT_OBJECT_0 + 1) break;
    // One wake-up may stand for several clients, so the queue is emptied before the next wait.
    for (;;) {
      HANDLE h;
      {
        yorbkit::__auto_locker lock(m_hQueueMutex);
        lock.Lock();
        if (m_queue.empty()) {
          // Reset under the lock that AcceptThread holds while it queues and signals. Otherwise a
          // handle queued between the empty test and the reset would lose its signal and sit there
          // until another client came.
          ResetEvent(m_hevNewConnection);
          break;
        }
        h = m_queue.front();
        m_queue.pop_front();
      }
      CConnection* connection = nullptr;
      try {
        connection = CreateConnection(h);
      } catch (yorbkit::CYorbException* e) {
        auto own = yorbkit::Own(e);  // the connection closed the handle
        continue;
      }
      RegisterConnection(connection);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// CPipeServer

CPipeServer::CPipeServer(LPCWSTR name, BOOL perSession, DWORD maxInstances,
                         yorbkit::CYorbSecattr* secAttr, DWORD inBufferSize, DWORD outBufferSize,
                         DWORD maxFrameSize)
    : CServerConnection(),
      CChannelDispatcher(maxFrameSize),
      m_pSecAttr(secAttr),
      m_nMaxInstances(maxInstances),
      m_nInBufferSize(inBufferSize),
      m_nOutBufferSize(outBufferSize) {
  m_hevConnect.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (m_hevConnect.IsInvalid()) ipc::Throw(GetLastError(), u"PipeServer", __LINE__);
  m_ovConnect.hEvent = m_hevConnect;
  if (!name || !*name) ipc::Throw(ERROR_INVALID_PARAMETER, u"PipeServer", __LINE__);
  m_sPipeName = u"\\\\.\\pipe\\";
  m_sPipeName += name;
  if (perSession) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
      ipc::Throw(GetLastError(), u"PipeServer", __LINE__);
    // Decimal digits are ASCII, so each char widens directly to UTF-16: name "svc" in session 2
    // gives "\\.\pipe\svc:2".
    std::string digits = std::to_string(session);
    m_sPipeName += u':';
    m_sPipeName.append(digits.begin(), digits.end());
  }
  // A name that cannot be served is a start error, not something the accept thread would
  // retry quietly for ever.
  m_hFirstInstance = CreateInstance();
  if (!m_hFirstInstance) {
    DWORD e = GetLastError();
    CZqLogger::Log(kLogError, u"CPipeServer::CPipeServer(): cannot create the pipe %s, error %u",
                   m_sPipeName.c_str(), e);
    CServerConnection::Stop();
    ipc::Throw(e, u"PipeServer", __LINE__);
  }
}

CPipeServer::~CPipeServer() {
  Stop();
  if (m_hFirstInstance) CloseHandle(m_hFirstInstance);
}

void CPipeServer::Stop() {
  // Accepting ends first, so the hand-over thread cannot register a connection after DeleteAll.
  CServerConnection::Stop();
  DeleteAll();
}

HANDLE CPipeServer::CreateInstance() {
  HANDLE h = CreateNamedPipeW(m_sPipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0,
                              m_nMaxInstances, m_nOutBufferSize, m_nInBufferSize, 1000,
                              yorbkit::SecattrOf(m_pSecAttr.get()));
  // Failure becomes null, the value both callers test; the constructor then reads the last error.
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  if (m_nPerUser.load() || m_nReservedForRoot.load())
    PalPipeSetClientLimits(h, m_nPerUser.load(), m_nReservedForRoot.load());
  return h;
}

void CPipeServer::SetClientLimits(DWORD perUser, DWORD reservedForRoot) {
  m_nPerUser = perUser;
  m_nReservedForRoot = reservedForRoot;
  // The caps belong to the name: the instance the constructor made carries them at once.
  if (m_hFirstInstance) PalPipeSetClientLimits(m_hFirstInstance, perUser, reservedForRoot);
}

HANDLE CPipeServer::AcceptConnection() {
  // The constructor's instance is used once; taking it out of the member leaves the destructor
  // nothing to close twice.
  HANDLE h = std::exchange(m_hFirstInstance, nullptr);
  if (!h) {
    h = CreateInstance();
    if (!h) {
      // All instances in use, most likely: try again shortly.
      WaitForSingleObject(m_hevStop, 100);
      return nullptr;
    }
  }
  if (ConnectNamedPipe(h, &m_ovConnect)) return h;
  DWORD e = GetLastError();
  // The client connected between the creation of the instance and this call, as one arriving
  // before Start does. That is a success, with no event to wait for.
  if (e == ERROR_PIPE_CONNECTED) return h;
  if (e != ERROR_IO_PENDING) {
    CloseHandle(h);
    return nullptr;
  }
  const HANDLE waits[2] = {m_hevConnect, m_hevStop};
  for (;;) {
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, 500);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_TIMEOUT && WaitForSingleObject(m_hevStop, 0) != WAIT_OBJECT_0) continue;
    CloseHandle(h);  // ends the pending connect
    return nullptr;
  }
  DWORD n = 0;
  if (!GetOverlappedResult(h, &m_ovConnect, &n, FALSE)) {
    CloseHandle(h);
    // The pause keeps repeated failures from spinning the accept loop.
    WaitForSingleObject(m_hevStop, 100);
    return nullptr;
  }
  return h;
}

void CPipeServer::Close(CConnection* connection) { RemoveConnection(connection); }

void CPipeServer::RegisterConnection(CConnection* connection) {
  try {
    AddConnection(connection);
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    // The dispatcher did not take the connection, so it is still owned here.
    connection->Release();  // disconnects and closes the pipe instance
  }
}

CConnection* CPipeServer::CreateConnection(HANDLE handle) { return new CPipeConnection(this, handle); }

void CPipeServer::OnIdle() { CleanUpParked(); }
