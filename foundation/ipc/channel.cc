#include "foundation/ipc/channel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/ipc/dispatcher.h"
#include "foundation/ipc/ipc_error.h"
#include "foundation/ipc/pipe_client.h"
#include "foundation/ipc/queue_budget.h"
#include "foundation/logger/logger.h"
#include "foundation/yorbkit/locks.h"
#include "pal/byte_order.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {

// A frame larger than this leaves the reader's buffer at its first size again afterwards, so
// one large message does not pin its size for the life of the channel.
constexpr size_t kKeepReadBuffer = 64 * 1024;

bool IsSet(HANDLE ev) { return WaitForSingleObject(ev, 0) == WAIT_OBJECT_0; }

HANDLE MakeEvent(BOOL manual) {
  HANDLE h = CreateEventW(nullptr, manual, FALSE, nullptr);
  if (!h) ipc::Throw(GetLastError(), u"Channel", __LINE__);
  return h;
}

}  // namespace

namespace {
CChannelLimits MakeLimits(DWORD maxFrameSize, ULONGLONG maxSendQueueBytes) {
  CChannelLimits limits;
  limits.nMaxFrameSize = maxFrameSize;
  limits.nMaxSendQueueBytes = maxSendQueueBytes;
  return limits;
}
}  // namespace

CChannel::CChannel(CConnection* connection, DWORD maxFrameSize, ULONGLONG maxSendQueueBytes)
    : CChannel(connection, MakeLimits(maxFrameSize, maxSendQueueBytes)) {}

CChannel::CChannel(CConnection* connection, const CChannelLimits& limits)
    : CTransferBuffer(32767, limits.bWorkOnCallerForTesting ? 0 : 1, 3, 100,
                      !limits.bWorkOnCallerForTesting),
      m_pConnection(nullptr),
      m_nMaxFrameSize(limits.nMaxFrameSize),
      m_nMaxRecvQueueBytes(limits.nMaxRecvQueueBytes),
      m_pSendBudget(limits.pSendBudget),
      m_bWorkOnCaller(limits.bWorkOnCallerForTesting) {
  try {
    m_readBuf.resize(kInitialReadBuffer);
  } catch (const std::bad_alloc&) {
    ipc::Throw(ERROR_NOT_ENOUGH_MEMORY, u"Channel", __LINE__);
  }
  m_nReadBuf = m_readBuf.size();
  if (!connection) ipc::Throw(ERROR_INVALID_PARAMETER, u"Channel", __LINE__);
  m_hevRecvData.Reset(MakeEvent(TRUE));
  m_hevChannelStop.Reset(MakeEvent(TRUE));
  m_hevClosed.Reset(MakeEvent(TRUE));
  // The cap counts each record with its 8-byte length: a message of exactly the cap's size
  // still fits an empty queue.
  m_pRecvQueue = std::make_unique<CBuffersList>(
      32767, m_bWorkOnCaller ? 0 : 1, 3, 100, m_nMaxRecvQueueBytes ? m_nMaxRecvQueueBytes + 8 : 0);
  SetMaxQueuedBytes(limits.nMaxSendQueueBytes);
  if (m_pSendBudget) m_pSendBudget->Register(this);
  m_pConnection = connection;
}

CChannel::~CChannel() {
  // No more framed writes once the members go; then whatever a derived destructor left.
  CTransferBuffer::Stop(true);
  Shutdown();
  // What is still queued is dropped with the channel.
  if (m_pSendBudget) m_pSendBudget->Unregister(this);
}

void CChannel::StartThreads() {
  if (!m_bThreadsIdle.load() || m_bWorkOnCaller) return;
  // Both suspended until both handles are stored: the dispatch thread waits on the read
  // thread's handle when the channel closes, which may be at once.
  m_hDispatchThread.Reset(
      CreateThread(nullptr, 0, &CChannel::DispatchThreadProc, this, CREATE_SUSPENDED, nullptr));
  if (m_hDispatchThread.IsInvalid()) {
    DWORD e = GetLastError();
    SetEvent(m_hevChannelStop);
    ipc::Throw(e, u"Channel", __LINE__);
  }
  m_hReadThread.Reset(
      CreateThread(nullptr, 0, &CChannel::ReadThreadProc, this, CREATE_SUSPENDED, nullptr));
  if (m_hReadThread.IsInvalid()) {
    DWORD e = GetLastError();
    SetEvent(m_hevChannelStop);
    ResumeThread(m_hDispatchThread);
    WaitForSingleObject(m_hDispatchThread, INFINITE);
    ipc::Throw(e, u"Channel", __LINE__);
  }
  m_bThreadsIdle = 0;
  ResumeThread(m_hDispatchThread);
  ResumeThread(m_hReadThread);
}

CConnection* CChannel::DetachConnection() {
  std::lock_guard<std::recursive_mutex> send(m_sendLock);
  std::lock_guard<std::mutex> g(m_connLock);
  return std::exchange(m_pConnection, nullptr);
}

void CChannel::ReleaseConnection() {
  if (CConnection* c = DetachConnection()) c->Release();  // the owner is told here
}

void CChannel::CancelConnection() {
  std::lock_guard<std::mutex> g(m_connLock);
  if (m_pConnection) m_pConnection->Cancel();
}

void CChannel::Abort() {
  SetEvent(m_hevClosed);
  CancelConnection();
}

bool CChannel::IsClosed() const { return IsSet(m_hevClosed); }

void CChannel::CloseForLimit() {
  m_bOverBudget = true;
  SetEvent(m_hevClosed);
  CutOffConnection();
}

void CChannel::CutOffConnection() {
  std::lock_guard<std::mutex> g(m_connLock);
  if (m_pConnection) m_pConnection->CutOff();
}

std::u16string CChannel::DescribePeer() {
  std::lock_guard<std::mutex> g(m_connLock);
  return m_pConnection ? m_pConnection->Describe() : std::u16string(u"released connection");
}

void CChannel::OverReceiveLimit() {
  CZqLogger::Log(kLogError,
                 u"CChannel::ReadThread(): the received messages not yet handled are over the "
                 u"limit of %I64u bytes (%s), closing the channel",
                 m_nMaxRecvQueueBytes, DescribePeer().c_str());
  Close();
  // Dropped now, even while its last request is still being handled.
  CutOffConnection();
}

// Runs one framed write under the send lock; a failed write closes the channel.
template <class WriteFn>
DWORD CChannel::SendLocked(WriteFn&& write) {
  std::lock_guard<std::recursive_mutex> send(m_sendLock);
  if (!m_pConnection) return 0;
  try {
    write(m_pConnection);
    return 1;
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    SetEvent(m_hevClosed);
  } catch (const std::bad_alloc&) {
    SetEvent(m_hevClosed);
  }
  return 0;
}

DWORD CChannel::Write(const void* data, DWORD size, bool) {
  // The queued message is the whole frame, its length in front (Post): one write.
  const DWORD r = SendLocked([&](CConnection* connection) { connection->WriteAll(data, size); });
  if (m_pSendBudget) m_pSendBudget->Release(this, size);  // written or lost: no longer held
  return r;
}

DWORD CChannel::WritePieces(const CBuffersList::Piece* pieces, size_t count, DWORD size, bool) {
  const DWORD r = SendLocked([&](CConnection* connection) {
    constexpr size_t kChunk = 16;
    CConnection::Piece chunk[kChunk];
    for (size_t i = 0; i < count;) {
      size_t n = 0;
      for (; n < kChunk && i < count; ++n, ++i)
        chunk[n] = CConnection::Piece{pieces[i].data, static_cast<DWORD>(pieces[i].size)};
      connection->WriteAllPieces(chunk, n);
    }
  });
  if (m_pSendBudget) m_pSendBudget->Release(this, size);
  return r;
}

void CChannel::SendNow(const void* data, DWORD size) {
  std::lock_guard<std::recursive_mutex> send(m_sendLock);
  if (!m_pConnection) ipc::Throw(ERROR_CONNECTION_ABORTED, u"Channel", __LINE__);
  BYTE header[4];
  pal::PutLe32(header, size);
  m_pConnection->WriteAll(header, 4);
  if (size) m_pConnection->WriteAll(data, size);
}

bool CChannel::Push(const void* data, DWORD size) {
  // Queued as the frame itself, so the drain thread sends length and payload in one write.
  // An empty message is queued empty and never sent (the drain thread skips it); a message
  // whose frame would not fit the queue's record size is refused.
  if (size == 0) return CTransferBuffer::Push(data, 0);
  if (size > 0xFFFFFFFFu - 4) return false;
  BYTE header[4];
  pal::PutLe32(header, size);
  const ULONGLONG frame = 4ull + size;
  if (m_pSendBudget && !m_pSendBudget->Charge(this, frame)) return false;
  bool queued = false;
  try {
    queued = PushParts(header, 4, data, size);
  } catch (...) {
    if (m_pSendBudget) m_pSendBudget->Release(this, frame);
    throw;
  }
  if (!queued && m_pSendBudget) m_pSendBudget->Release(this, frame);
  return queued;
}

void CChannel::Post(const void* data, DWORD size) {
  if (IsClosed()) ipc::Throw(ERROR_CONNECTION_ABORTED, u"Channel", __LINE__);
  if (!Push(data, size)) {
    // The peer stopped reading (the send queue is full) or the channel is being destroyed:
    // either way this conversation is over. Closed for the shared budget: logged there.
    if (!m_bOverBudget.load())
      CZqLogger::Log(kLogError,
                     u"CChannel::Post(): send queue full (%I64u bytes queued), closing the channel",
                     QueuedBytes());
    Abort();
    ipc::Throw(ERROR_CONNECTION_ABORTED, u"Channel", __LINE__);
  }
}

void CChannel::TookMessageLocked() {
  ++m_nTaken;
  if (m_pRecvQueue->IsEmpty()) ResetEvent(m_hevRecvData);
}

bool CChannel::Receive(BYTE** data, DWORD* size) {
  if (!data || !size) return false;
  std::lock_guard<std::recursive_mutex> lock(m_recvLock);
  if (m_pRecvQueue->IsEmpty()) {
    ResetEvent(m_hevRecvData);
    return false;
  }
  ULONGLONG n = m_pRecvQueue->FrontSize();
  BYTE* block = static_cast<BYTE*>(malloc(n ? n : 1));
  if (!block) return false;
  ULONGLONG got = 0;
  // Straight into the caller's block: no stop in the list's scratch buffer.
  if (!m_pRecvQueue->PopInto(block, n, &got)) {
    free(block);
    return false;
  }
  *data = block;
  *size = static_cast<DWORD>(got);
  TookMessageLocked();
  return true;
}

bool CChannel::ReceiveInto(BYTE* buffer, DWORD capacity, DWORD* size) {
  if (!buffer || !size) return false;
  std::lock_guard<std::recursive_mutex> lock(m_recvLock);
  if (m_pRecvQueue->IsEmpty()) {
    ResetEvent(m_hevRecvData);
    return false;
  }
  ULONGLONG got = 0;
  if (!m_pRecvQueue->PopInto(buffer, capacity, &got)) return false;  // too large for it
  *size = static_cast<DWORD>(got);
  TookMessageLocked();
  return true;
}

bool CChannel::ReceivePart(BYTE* buffer, DWORD* size) {
  if (!buffer || !size || *size == 0) return false;
  std::lock_guard<std::recursive_mutex> lock(m_recvLock);
  ULONGLONG got = 0;
  const BYTE* p = m_pRecvQueue->PopPart(*size, &got);
  if (!p || got == 0) {
    if (m_pRecvQueue->IsEmpty()) ResetEvent(m_hevRecvData);
    *size = 0;
    return false;
  }
  memcpy(buffer, p, got);
  *size = static_cast<DWORD>(got);
  TookMessageLocked();
  return true;
}

bool CChannel::ReceiveRef(const BYTE** data, DWORD* size) {
  if (!data || !size) return false;
  std::lock_guard<std::recursive_mutex> lock(m_recvLock);
  if (m_pRecvQueue->IsEmpty()) {
    ResetEvent(m_hevRecvData);
    return false;
  }
  ULONGLONG got = 0;
  const BYTE* p = m_pRecvQueue->Pop(&got, true);
  if (!p && got == 0) return false;
  *data = p;
  *size = static_cast<DWORD>(got);
  TookMessageLocked();
  return true;
}

void CChannel::Close() {
  {
    std::lock_guard<std::mutex> g(m_connLock);
    if (m_pConnection) {
      m_bClosedLocally = 1;
      m_pConnection->Cancel();  // a pending read and write fail at once
    }
  }
  // What was received is dropped, not announced.
  std::lock_guard<std::recursive_mutex> lock(m_recvLock);
  m_pRecvQueue->Clear(false);
  ResetEvent(m_hevRecvData);
}

bool CChannel::Stop() {
  SetEvent(m_hevChannelStop);
  if (m_hReadThread.IsInvalid() || m_hDispatchThread.IsInvalid()) return true;
  return IsSet(m_hReadThread) && IsSet(m_hDispatchThread);
}

void CChannel::Shutdown() {
  SetEvent(m_hevChannelStop);
  CancelConnection();
  if (m_hReadThread.IsValid()) WaitForSingleObject(m_hReadThread, INFINITE);
  if (m_hDispatchThread.IsValid()) WaitForSingleObject(m_hDispatchThread, INFINITE);
  {
    std::lock_guard<std::recursive_mutex> lock(m_recvLock);
    m_pRecvQueue->Clear(true);
    ResetEvent(m_hevRecvData);
  }
  ReleaseConnection();
  m_bThreadsIdle = 1;
}

DWORD CChannel::ReadThreadProc(void* param) { return static_cast<CChannel*>(param)->ReadThread(); }
DWORD CChannel::DispatchThreadProc(void* param) {
  return static_cast<CChannel*>(param)->DispatchThread();
}

DWORD CChannel::ReadThread() {
  // The connection stays in place while this thread runs: it is released only after the
  // thread has ended.
  CConnection* connection = m_pConnection;
  ReadState state;
  try {
    while (connection && !IsClosed()) {
      if (!ReadStep(connection, &state)) break;
    }
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);  // a broken or cancelled pipe, a failed allocation
  } catch (const std::bad_alloc&) {
    // The frame is lost; the connection closes like on any other read failure.
  }
  SetEvent(m_hevClosed);
  return 0;
}

bool CChannel::ReadStep(CConnection* connection, ReadState* state) {
  // Reads take what the stream has, up to the batch's size, so that small frames that
  // arrive together come in with one read and go into the receive queue under one lock. A
  // frame that does not fit is finished in m_readBuf with reads of exactly what it lacks.
  DWORD n = static_cast<DWORD>(sizeof(state->batch) - state->have);
  connection->Read(state->batch + state->have, &n);
  if (n == 0) ipc::Throw(ERROR_BROKEN_PIPE, u"Channel", __LINE__);  // the stream ended
  state->have += std::min<size_t>(n, sizeof(state->batch) - state->have);
  // Every whole frame in the batch goes into the queue at once.
  size_t pos = 0;
  bool stop = false;
  bool queued = false;
  bool overLimit = false;
  {
    std::unique_lock<std::recursive_mutex> lock(m_recvLock, std::defer_lock);
    while (state->have - pos >= 4) {
      const BYTE* h = state->batch + pos;
      const DWORD length = pal::GetLe32(h);
      if (length > m_nMaxFrameSize || state->have - pos - 4 < length) break;
      pos += 4;
      if (length == 0) continue;  // carries nothing
      if (!lock.owns_lock()) lock.lock();
      if (m_bClosedLocally.load()) {  // closed meanwhile: dropped, like the rest
        stop = true;
        break;
      }
      if (!m_pRecvQueue->Push(length, state->batch + pos)) {
        overLimit = true;
        break;
      }
      queued = true;
      pos += length;
    }
  }
  // Set after the receive lock is released, so the dispatch thread it wakes does not go
  // back to sleep on that lock. A receive that emptied the queue meanwhile only makes
  // the dispatch thread look at an empty queue once.
  if (queued) SetEvent(m_hevRecvData);
  if (overLimit) {
    OverReceiveLimit();
    return false;
  }
  if (stop) return false;
  memmove(state->batch, state->batch + pos, state->have - pos);
  state->have -= pos;
  if (state->have < 4) return true;
  // A frame that the batch cannot hold whole: finish it in the frame buffer.
  const DWORD length = pal::GetLe32(state->batch);
  if (length > m_nMaxFrameSize) {
    CZqLogger::Log(kLogError, u"CChannel::ReadThread(): frame of %u bytes is over the limit of %u bytes, closing the channel",
                   length, m_nMaxFrameSize);
    return false;
  }
  if (length > m_readBuf.size()) {
    try {
      m_readBuf.resize(length);
    } catch (const std::bad_alloc&) {
      ipc::Throw(ERROR_NOT_ENOUGH_MEMORY, u"Channel", __LINE__);
    }
    m_nReadBuf = m_readBuf.size();
    ++m_nReadBufGrowths;
  }
  const size_t part = state->have - 4;
  memcpy(m_readBuf.data(), state->batch + 4, part);
  state->have = 0;
  if (!connection->ReadAll(m_readBuf.data() + part, static_cast<DWORD>(length - part)))
    ipc::Throw(ERROR_NOT_ENOUGH_MEMORY, u"Channel", __LINE__);
  {
    std::lock_guard<std::recursive_mutex> lock(m_recvLock);
    if (m_bClosedLocally.load()) return false;  // closed meanwhile: dropped, like the rest
    overLimit = !m_pRecvQueue->Push(length, m_readBuf.data());
  }
  if (overLimit) {
    OverReceiveLimit();
    return false;
  }
  SetEvent(m_hevRecvData);
  if (m_readBuf.size() > kKeepReadBuffer) {
    std::vector<BYTE>(kInitialReadBuffer).swap(m_readBuf);
    m_nReadBuf = m_readBuf.size();
  }
  return true;
}

DWORD CChannel::DispatchThread() {
  if (IsSet(m_hevChannelStop)) {
    CancelConnection();
    return 0;
  }
  for (;;) {
    if (IsSet(m_hevClosed)) {
      bool waiting;
      {
        std::lock_guard<std::recursive_mutex> lock(m_recvLock);
        waiting = IsSet(m_hevRecvData);
      }
      if (!waiting) {
        // Called without the receive lock: OnClosed reaches the owner, whose lock comes first.
        while (!m_bClosedLocally.load()) {
          if (OnClosed()) break;
          const HANDLE waits[2] = {m_hevChannelStop, m_hevRecvData};
          if (WaitForMultipleObjects(2, waits, FALSE, 100) == WAIT_OBJECT_0) break;
        }
        break;
      }
    } else if (IsSet(m_hevChannelStop)) {
      break;
    }
    // The end of the stream and a stop wake it too, so that a close is handled at once.
    const HANDLE wakes[3] = {m_hevRecvData, m_hevClosed, m_hevChannelStop};
    if (WaitForMultipleObjects(3, wakes, FALSE, 100) == WAIT_OBJECT_0) AnnounceFront();
    if (IsSet(m_hevChannelStop)) break;
  }
  CancelConnection();  // a reader still blocked in Read fails and ends
  if (IsSet(m_hevClosed)) {
    WaitForSingleObject(m_hReadThread, INFINITE);
    ReleaseConnection();  // the owner's Close runs on this thread
  }
  return 0;
}

bool CChannel::AnnounceFront() {
  DWORD size = 0;
  ULONGLONG taken = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_recvLock);
    if (m_pRecvQueue->IsEmpty()) {
      ResetEvent(m_hevRecvData);
      return false;
    }
    size = m_pRecvQueue->FrontRemaining();
    taken = m_nTaken;
  }
  OnData(size);
  bool left;
  {
    std::lock_guard<std::recursive_mutex> lock(m_recvLock);
    left = m_nTaken == taken && !m_pRecvQueue->IsEmpty();
  }
  if (left) {
    // Announcing it again at once would only spin: the handler cannot take it.
    CZqLogger::Log(kLogError, u"CChannel::DispatchThread(): a message of %u bytes was not taken, closing the channel",
                   size);
    Close();
  }
  return true;
}

bool CChannel::RunOnCallerForTesting() {
  if (!m_bWorkOnCaller || IsSet(m_hevClosed)) return false;
  // The order one pair of threads may take: each read's frames are handled, and the
  // answers written, before the next read.
  CConnection* connection = m_pConnection;
  ReadState state;
  for (bool more = connection != nullptr; more;) {
    try {
      more = !IsClosed() && ReadStep(connection, &state);
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      more = false;
    } catch (const std::bad_alloc&) {
      more = false;
    }
    while (AnnounceFront()) {
    }
    DrainOnCaller();
  }
  SetEvent(m_hevClosed);
  // As the dispatch thread at the end of the stream: OnClosed unless closed locally, then
  // the connection goes (the owner is told).
  if (!m_bClosedLocally.load()) OnClosed();
  DrainOnCaller();
  CancelConnection();
  ReleaseConnection();
  return true;
}

// ---------------------------------------------------------------------------------------

CDispChannel::CDispChannel(CConnection* connection, CChannelDispatcher* dispatcher,
                           bool startThreads, DWORD maxFrameSize)
    : CDispChannel(connection, dispatcher, startThreads,
                   MakeLimits(maxFrameSize, kDefaultMaxSendQueueBytes)) {}

CDispChannel::CDispChannel(CConnection* connection, CChannelDispatcher* dispatcher,
                           bool startThreads, const CChannelLimits& limits)
    : CChannel(connection, limits), m_pDispatcher(dispatcher), m_pConnectionKey(connection) {
  if (!dispatcher) {
    DetachConnection();
    ipc::Throw(ERROR_INVALID_PARAMETER, u"Channel", __LINE__);
  }
  if (startThreads) {
    try {
      StartThreads();
    } catch (yorbkit::CYorbException*) {
      DetachConnection();  // the caller still owns it
      throw;
    }
  }
}

CDispChannel::~CDispChannel() {
  // The drain thread calls Write through this object's virtual table: end it before the
  // base destructor rewrites that.
  CTransferBuffer::Stop(true);
  Shutdown();
}

void CDispChannel::OnData(DWORD size) { m_pDispatcher->OnData(m_pConnectionKey, size); }

bool CDispChannel::OnClosed() {
  m_pDispatcher->OnChannelClosed(m_pConnectionKey);
  return true;
}

CSinglePipeChannel::CSinglePipeChannel(CConnection* connection, CSinglePipeClient* client,
                                       DWORD maxFrameSize)
    : CSinglePipeChannel(connection, client, MakeLimits(maxFrameSize, kDefaultMaxSendQueueBytes)) {}

CSinglePipeChannel::CSinglePipeChannel(CConnection* connection, CSinglePipeClient* client,
                                       const CChannelLimits& limits)
    : CChannel(connection, limits), m_pClient(client), m_pConnectionKey(connection) {
  if (!client) {
    DetachConnection();
    ipc::Throw(ERROR_INVALID_PARAMETER, u"Channel", __LINE__);
  }
  try {
    StartThreads();
  } catch (yorbkit::CYorbException*) {
    DetachConnection();
    throw;
  }
}

CSinglePipeChannel::~CSinglePipeChannel() {
  CTransferBuffer::Stop(true);  // as in ~CDispChannel
  Shutdown();
}

void CSinglePipeChannel::OnData(DWORD size) { m_pClient->OnMessage(size); }

bool CSinglePipeChannel::OnClosed() {
  m_pClient->OnChannelClosed();
  return true;
}
