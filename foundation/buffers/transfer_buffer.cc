#include "foundation/buffers/transfer_buffer.h"
#include "foundation/yorbkit/locks.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/buffers/buffers_error.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {
constexpr const char16_t* kSource = u"TransferBuffer";
// Most bytes and messages the drain thread takes out of the queue at once (a larger message
// is taken alone).
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kBatchRecords = 1024;
// The join buffer keeps up to this much between messages.
constexpr size_t kKeepJoinBuffer = 256 * 1024;

using CsLock = yorbkit::CCritSecLock;
}  // namespace

CTransferBuffer::CTransferBuffer()
    : m_pQueue(std::make_unique<CBuffersList>(32767, 1, 3, 100)) {
  Create();
}

CTransferBuffer::CTransferBuffer(ULONGLONG blockSize, DWORD useThread, DWORD refillCount,
                                 DWORD maxFreeBlocks, bool drainThread)
    : m_pQueue(std::make_unique<CBuffersList>(blockSize, useThread, refillCount, maxFreeBlocks)) {
  Create(drainThread);
}

void CTransferBuffer::Create(bool drainThread) {
  InitializeCriticalSection(&m_cs);
  m_hevData = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_hevDiscard = m_hevData ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  m_hevIdle = m_hevDiscard ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
  m_hevStop = m_hevIdle ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (m_hevStop && !drainThread) return;
  if (m_hevStop)
    m_hThread = CreateThread(nullptr, 0, DrainThreadProc, this, CREATE_SUSPENDED, &m_dwThreadId);
  if (!m_hThread) {
    DWORD e = GetLastError();
    for (HANDLE h : {m_hevData, m_hevDiscard, m_hevIdle, m_hevStop})
      if (h) CloseHandle(h);
    DeleteCriticalSection(&m_cs);
    ThrowBuffersError(e, kSource, __LINE__, u"");
  }
  ResumeThread(m_hThread);
}

CTransferBuffer::~CTransferBuffer() {
  Stop(true);
  if (m_hThread) CloseHandle(m_hThread);
  CloseHandle(m_hevStop);
  CloseHandle(m_hevDiscard);
  CloseHandle(m_hevIdle);
  CloseHandle(m_hevData);
  m_pQueue.reset();
  DeleteCriticalSection(&m_cs);
}

DWORD CTransferBuffer::Write(const void*, DWORD, bool) { return 0; }

DWORD CTransferBuffer::WritePieces(const CBuffersList::Piece* pieces, size_t count, DWORD size,
                                   bool isLast) {
  try {
    m_join.resize(size);
  } catch (const std::bad_alloc&) {
    return 0;  // lost, as a message the drain thread cannot hold
  }
  BYTE* p = m_join.data();
  for (size_t i = 0; i < count; ++i) {
    memcpy(p, pieces[i].data, pieces[i].size);
    p += pieces[i].size;
  }
  const DWORD r = Write(m_join.data(), size, isLast);
  // One very large message does not keep its size here for the life of the buffer.
  if (m_join.capacity() > kKeepJoinBuffer) std::vector<BYTE>().swap(m_join);
  return r;
}

bool CTransferBuffer::Push(const void* data, DWORD size) { return PushParts(nullptr, 0, data, size); }

bool CTransferBuffer::PushParts(const void* head, DWORD headSize, const void* body, DWORD bodySize) {
  if (m_bDiscard.load(std::memory_order_acquire)) return false;
  bool wasEmpty;
  {
    CsLock lock(&m_cs);
    if (m_bDiscard.load(std::memory_order_relaxed)) return false;
    wasEmpty = m_pQueue->IsEmpty();
    if (!m_pQueue->Push(head, headSize, bodySize, body)) return false;
    if (wasEmpty) ResetEvent(m_hevIdle);
  }
  // The event follows the queue: set by the push that ends its emptiness, reset by the drain
  // thread when it empties it. Set after the lock is released, so the drain thread it wakes
  // does not go back to sleep on the lock; a set that comes after the drain thread already
  // emptied the queue again only gives it one look at an empty queue.
  if (wasEmpty) SetEvent(m_hevData);
  return true;
}

void CTransferBuffer::Stop(bool discard) {
  if (discard) {
    m_bDiscard.store(true, std::memory_order_release);
    SetEvent(m_hevDiscard);
    Clear();
  }
  // Without discard the drain thread writes everything queued before it ends: the data
  // event comes first in its wait, so it sees the stop request only with the queue empty.
  SetEvent(m_hevStop);
  if (!m_hThread) return;                            // drained on the caller
  if (GetCurrentThreadId() == m_dwThreadId) return;  // called from Write: cannot join itself
  WaitForSingleObject(m_hThread, INFINITE);
}

void CTransferBuffer::Clear() {
  CsLock lock(&m_cs);
  m_pQueue->Clear(true);
  ResetEvent(m_hevData);
  if (!m_bWriting) SetEvent(m_hevIdle);
}

bool CTransferBuffer::WaitIdle(DWORD milliseconds) {
  return WaitForSingleObject(m_hevIdle, milliseconds) == WAIT_OBJECT_0;
}

ULONGLONG CTransferBuffer::FrontSize() {
  CsLock lock(&m_cs);
  return m_pQueue->FrontSize();
}

void CTransferBuffer::SetMaxQueuedBytes(ULONGLONG maxQueuedBytes) {
  m_pQueue->SetMaxQueuedBytes(maxQueuedBytes);
}

ULONGLONG CTransferBuffer::QueuedBytes() { return m_pQueue->QueuedBytes(); }

bool CTransferBuffer::IsEmpty() {
  CsLock lock(&m_cs);
  return m_pQueue->IsEmpty();
}

DWORD CTransferBuffer::DrainThreadProc(void* param) {
  return static_cast<CTransferBuffer*>(param)->DrainThread();
}

DWORD CTransferBuffer::DrainThread() {
  // The messages waiting are taken out together, up to a bound, under one hold of the lock,
  // and written from the queue's own blocks: a burst of small messages costs one round
  // through the lock, and no message is copied on its way to Write.
  CBuffersList::Batch batch;
  HANDLE events[2] = {m_hevData, m_hevStop};
  bool more = false;
  for (;;) {
    // While the queue is not empty the data event is set and wins the wait anyway.
    if (!more) {
      DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0) break;
    }
    more = DrainBatch(&batch);
  }
  CsLock lock(&m_cs);
  m_bWriting = false;
  if (m_pQueue->IsEmpty()) SetEvent(m_hevIdle);
  return 0;
}

void CTransferBuffer::DrainOnCaller() {
  if (m_hThread) return;
  CBuffersList::Batch batch;
  while (DrainBatch(&batch)) {
  }
}

bool CTransferBuffer::DrainBatch(CBuffersList::Batch* batch) {
  bool got;
  bool isLast;
  {
    CsLock lock(&m_cs);
    got = m_pQueue->TakeRecords(batch, kBatchBytes, kBatchRecords);
    if (!got && !m_pQueue->IsEmpty()) {
      // Not even the first record's pieces could be noted (out of memory): it is lost,
      // the rest still goes out.
      m_pQueue->DropFront();
    }
    isLast = m_pQueue->IsEmpty();
    if (isLast) ResetEvent(m_hevData);
    m_bWriting = got;
  }
  if (got) {
    for (size_t i = 0; i < batch->Records(); ++i) {
      const DWORD size = static_cast<DWORD>(batch->Length(i));
      // Only the batch's last message found the queue empty behind it.
      const bool last = isLast && i + 1 == batch->Records();
      if (!size || m_bDiscard.load(std::memory_order_acquire)) continue;
      size_t count = 0;
      const CBuffersList::Piece* pieces = batch->Pieces(i, &count);
      if (count == 1) {
        Write(pieces[0].data, size, last);
      } else {
        WritePieces(pieces, count, size, last);
      }
    }
    m_pQueue->GiveBack(batch);
  }
  if (isLast) {
    // (Between messages m_bWriting stays set; the next pop updates it.)
    CsLock lock(&m_cs);
    m_bWriting = false;
    // Idle only if nothing was pushed while Write ran.
    if (m_pQueue->IsEmpty()) SetEvent(m_hevIdle);
  }
  return !isLast;
}
