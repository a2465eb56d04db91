#include "foundation/buffers/buffers_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "foundation/buffers/buffers_error.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {
constexpr ULONGLONG kLengthField = 8;
constexpr const char16_t* kSource = u"BuffersList";
}  // namespace

// Scoped hold of the list's critical section.
class CBuffersList::Lock {
 public:
  explicit Lock(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
  ~Lock() { LeaveCriticalSection(m_cs); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION* m_cs;
};

CBuffersList::CBuffersList(ULONGLONG blockSize, DWORD useThread, DWORD refillCount,
                           DWORD maxFreeBlocks, ULONGLONG maxQueuedBytes)
    // A block must hold at least a length field and one payload byte.
    : m_nBlockSize(std::max<ULONGLONG>(blockSize, kLengthField + 1)),
      m_nRefillCount(refillCount),
      m_nMaxFreeBlocks(maxFreeBlocks),
      m_nMaxQueuedBytes(maxQueuedBytes),
      m_bUseThread(useThread) {
  InitializeCriticalSection(&m_cs);
  // The scratch and part buffers take their block-size capacity at their first use (GrowTo):
  // most lists (a channel's queues among them) never copy a record out through them.
  m_hevRefill = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevRefill) {
    DWORD e = GetLastError();
    DeleteCriticalSection(&m_cs);
    ThrowBuffersError(e, kSource, __LINE__, u"");
  }
  try {
    AllocateBlocks(m_nRefillCount, true);
  } catch (...) {
    ReleaseAllFilled(true);
    for (BYTE* b : m_free) free(b);
    m_free.clear();
    CloseHandle(m_hevRefill);
    DeleteCriticalSection(&m_cs);
    throw;
  }
  if (m_bUseThread) {
    m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hevStop) m_hThread = CreateThread(nullptr, 16384, AllocateNewBuffersThread, this, 0, nullptr);
    if (!m_hevStop || !m_hThread) {
      DWORD e = GetLastError();
      if (m_hevStop) CloseHandle(m_hevStop);
      for (BYTE* b : m_free) free(b);
      m_free.clear();
      CloseHandle(m_hevRefill);
      DeleteCriticalSection(&m_cs);
      ThrowBuffersError(e, kSource, __LINE__,
                        m_hevStop ? u"error creating of AllocateNewBuffersThread()" : u"");
    }
  }
}

CBuffersList::~CBuffersList() {
  if (m_hThread) {
    SetEvent(m_hevStop);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  {
    Lock lock(&m_cs);
    ReleaseAllFilled(true);
    // A batch still out when the list goes is the owner's error; its lent block is not
    // leaked at least (the blocks that left with it are the batch's).
    if (m_lent && m_bLentDropped) free(m_lent);
    m_lent = nullptr;
    for (BYTE* b : m_free) free(b);
    m_free.clear();
  }
  if (m_hevStop) CloseHandle(m_hevStop);
  CloseHandle(m_hevRefill);
  DeleteCriticalSection(&m_cs);
}

DWORD CBuffersList::AllocateNewBuffersThread(void* param) {
  auto* self = static_cast<CBuffersList*>(param);
  HANDLE events[2] = {self->m_hevRefill, self->m_hevStop};
  for (;;) {
    DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 || WaitForSingleObject(self->m_hevStop, 0) == WAIT_OBJECT_0) return 0;
    ResetEvent(self->m_hevRefill);
    // A failed allocation here is not fatal: the pushing thread allocates for itself.
    self->AllocateBlocks(self->m_nRefillCount, false);
  }
}

void CBuffersList::AllocateBlocks(DWORD count, bool throwOnFailure) {
  for (DWORD i = 0; i < count; ++i) {
    BYTE* b = static_cast<BYTE*>(malloc(m_nBlockSize));
    if (!b) {
      if (throwOnFailure) ThrowBuffersError(ERROR_NOT_ENOUGH_MEMORY, kSource, __LINE__, u"");
      return;
    }
    Lock lock(&m_cs);
    try {
      m_free.push_back(b);
    } catch (const std::bad_alloc&) {
      free(b);
      if (throwOnFailure) ThrowBuffersError(ERROR_NOT_ENOUGH_MEMORY, kSource, __LINE__, u"");
      return;
    }
  }
}

// Lock held. Makes sure `count` free blocks wait, so a record is stored whole or not at all.
void CBuffersList::EnsureFreeBlocks(size_t count) {
  while (m_free.size() < count) {
    size_t missing = count - m_free.size();
    AllocateBlocks(static_cast<DWORD>(std::min<size_t>(std::max<size_t>(missing, m_nRefillCount), 0xFFFFFFFFu)), true);
  }
}

// Lock held; a free block exists (EnsureFreeBlocks).
void CBuffersList::AddBlock() {
  if (m_free.empty()) AllocateBlocks(std::max<DWORD>(m_nRefillCount, 1), true);
  BYTE* b = m_free.front();
  m_filled.push_back(b);  // the deque keeps room: blocks are only ever moved between the two
  m_free.pop_front();
  if (m_bUseThread && m_free.size() < m_nRefillCount) SetEvent(m_hevRefill);
  if (m_filled.size() == 1) m_pos.nReadOff = 0;
  m_pos.nWriteOff = 0;
}

// Lock held. The first filled block goes back to the free list, or is freed when the free
// list is full.
void CBuffersList::ReleaseFrontBlock() {
  BYTE* b = m_filled.front();
  m_filled.pop_front();
  RecycleBlock(b, false, true);
  m_pos.nReadOff = 0;
}

void CBuffersList::RecycleBlock(BYTE* b, bool freeIt, bool capped) {
  if (b == m_lent) {
    m_bLentDropped = true;  // a batch still reads it
    return;
  }
  if (!freeIt && (!capped || m_free.size() < m_nMaxFreeBlocks)) {
    try {
      m_free.push_back(b);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  free(b);
}

void CBuffersList::ReleaseAllFilled(bool freeBlocks) {
  for (BYTE* b : m_filled) RecycleBlock(b, freeBlocks, false);
  m_filled.clear();
  m_pos = Position();
  m_nRecords = 0;
  m_nQueuedBytes = 0;
}

CBuffersList::Cursor CBuffersList::FrontCursor() const {
  Cursor c{0, m_pos.nReadOff};
  if (m_nBlockSize - c.off < kLengthField) c = {1, 0};
  return c;
}

ULONGLONG CBuffersList::ReadLength(Cursor c) const {
  ULONGLONG v;
  memcpy(&v, m_filled[c.block] + c.off, sizeof v);  // little-endian host
  return v;
}

void CBuffersList::CopyOut(Cursor* c, BYTE* dst, ULONGLONG n) const {
  while (n) {
    if (c->off == m_nBlockSize) *c = {c->block + 1, 0};
    ULONGLONG k = std::min(n, m_nBlockSize - c->off);
    memcpy(dst, m_filled[c->block] + c->off, k);
    dst += k;
    n -= k;
    c->off += k;
  }
}

void CBuffersList::CopyIn(Cursor* c, const BYTE* src, ULONGLONG n) {
  while (n) {
    if (c->off == m_nBlockSize) *c = {c->block + 1, 0};
    ULONGLONG k = std::min(n, m_nBlockSize - c->off);
    memcpy(m_filled[c->block] + c->off, src, k);
    src += k;
    n -= k;
    c->off += k;
  }
}

void CBuffersList::SkipBytes(Cursor* c, ULONGLONG n) const {
  while (n) {
    if (c->off == m_nBlockSize) *c = {c->block + 1, 0};
    ULONGLONG k = std::min(n, m_nBlockSize - c->off);
    n -= k;
    c->off += k;
  }
}

// Lock held, queue not empty.
void CBuffersList::RemoveFront(ULONGLONG length) {
  Cursor c = FrontCursor();
  c.off += kLengthField;
  SkipBytes(&c, length);
  m_pos.nPartOff = 0;
  m_nQueuedBytes -= kLengthField + length;
  if (--m_nRecords == 0) {
    // The queue holds no filled block once the last record is out.
    while (!m_filled.empty()) ReleaseFrontBlock();
    m_pos = Position();
    return;
  }
  // The next record starts in this block unless fewer than 8 bytes are left after it.
  if (m_nBlockSize - c.off < kLengthField) c = {c.block + 1, 0};
  for (size_t i = 0; i < c.block; ++i) ReleaseFrontBlock();
  m_pos.nReadOff = c.off;
}

bool CBuffersList::Push(ULONGLONG length, const void* payload) {
  return Push(nullptr, 0, length, payload);
}

bool CBuffersList::Push(const void* head, ULONGLONG headLength, ULONGLONG bodyLength,
                        const void* body) {
  if ((headLength && !head) || (bodyLength && !body)) return false;
  if (headLength > ~0ull - kLengthField - bodyLength) return false;
  const ULONGLONG length = headLength + bodyLength;
  Lock lock(&m_cs);
  if (length > ~0ull - kLengthField - m_nQueuedBytes) return false;
  if (m_nMaxQueuedBytes && m_nQueuedBytes + kLengthField + length > m_nMaxQueuedBytes)
    return false;

  // Count the blocks this record needs and have them ready before anything is written.
  size_t need = 0;
  ULONGLONG off = m_pos.nWriteOff;
  if (m_filled.empty() || m_nBlockSize - off < kLengthField) {
    ++need;
    off = 0;
  }
  off += kLengthField;
  ULONGLONG room = m_nBlockSize - off;
  if (room < length) need += static_cast<size_t>((length - room + m_nBlockSize - 1) / m_nBlockSize);
  EnsureFreeBlocks(need);

  if (m_filled.empty() || m_nBlockSize - m_pos.nWriteOff < kLengthField) AddBlock();
  memcpy(m_filled.back() + m_pos.nWriteOff, &length, kLengthField);
  m_pos.nWriteOff += kLengthField;
  for (auto [src, remaining] : {std::pair{static_cast<const BYTE*>(head), headLength},
                                std::pair{static_cast<const BYTE*>(body), bodyLength}}) {
    while (remaining) {
      room = m_nBlockSize - m_pos.nWriteOff;
      if (room == 0) {
        AddBlock();
        room = m_nBlockSize;
      }
      const ULONGLONG n = std::min(room, remaining);
      memcpy(m_filled.back() + m_pos.nWriteOff, src, n);
      m_pos.nWriteOff += n;
      src += n;
      remaining -= n;
    }
  }
  ++m_nRecords;
  m_nQueuedBytes += kLengthField + length;
  return true;
}

bool CBuffersList::GrowTo(std::vector<BYTE>* buffer, ULONGLONG size) const {
  try {
    // A block's size from the first use on (so records up to a block never regrow it, and
    // even an empty record is handed out at a real address).
    if (buffer->capacity() < m_nBlockSize) buffer->reserve(std::max<ULONGLONG>(size, m_nBlockSize));
    if (buffer->size() < size) buffer->resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

const BYTE* CBuffersList::Pop(ULONGLONG* size, bool remove) {
  if (size) *size = 0;
  Lock lock(&m_cs);
  if (!m_nRecords) return nullptr;
  Cursor c = FrontCursor();
  ULONGLONG length = ReadLength(c);
  if (!GrowTo(&m_scratch, length)) return nullptr;
  c.off += kLengthField;
  CopyOut(&c, m_scratch.data(), length);
  if (remove) RemoveFront(length);
  if (size) *size = length;
  return m_scratch.data();
}

bool CBuffersList::PopRecord(std::vector<BYTE>* out) {
  Lock lock(&m_cs);
  if (!m_nRecords) return false;
  Cursor c = FrontCursor();
  ULONGLONG length = ReadLength(c);
  try {
    out->resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  c.off += kLengthField;
  CopyOut(&c, out->data(), length);
  RemoveFront(length);
  return true;
}

bool CBuffersList::TakeRecords(Batch* batch, ULONGLONG maxBytes, size_t maxRecords) {
  Lock lock(&m_cs);
  if (!m_nRecords || m_bBatchOut || !batch->Empty()) return false;
  // Choose the records and note their pieces; the list changes only once they are known.
  Cursor c = FrontCursor();
  ULONGLONG taken = 0;
  ULONGLONG bytes = 0;
  try {
    batch->m_firstPiece.push_back(0);
    while (taken < m_nRecords && batch->m_lengths.size() < std::max<size_t>(maxRecords, 1)) {
      const ULONGLONG length = ReadLength(c);
      if (taken && bytes + length > maxBytes) break;
      const size_t piecesBefore = batch->m_pieces.size();
      Cursor next = c;
      try {
        next.off += kLengthField;
        for (ULONGLONG left = length; left;) {
          if (next.off == m_nBlockSize) next = {next.block + 1, 0};
          const ULONGLONG k = std::min(left, m_nBlockSize - next.off);
          batch->m_pieces.push_back(Piece{m_filled[next.block] + next.off, k});
          next.off += k;
          left -= k;
        }
        batch->m_lengths.push_back(length);
        batch->m_firstPiece.push_back(batch->m_pieces.size());
      } catch (const std::bad_alloc&) {
        batch->m_pieces.resize(piecesBefore);
        batch->m_lengths.resize(taken);
        batch->m_firstPiece.resize(taken + 1);
        break;  // what was chosen goes out; the rest waits for the next call
      }
      c = next;
      ++taken;
      bytes += length;
      // The next record starts in this block unless fewer than 8 bytes are left.
      if (m_nBlockSize - c.off < kLengthField) c = {c.block + 1, 0};
    }
  } catch (const std::bad_alloc&) {
  }
  if (!taken) {
    batch->m_pieces.clear();
    batch->m_firstPiece.clear();
    batch->m_lengths.clear();
    return false;
  }
  // Every block before the one the next record starts in leaves with the batch; that one
  // is lent when taken bytes lie in it. With the queue emptied all of them go: nothing is
  // written after the last record any more, so the next push starts a block of its own.
  const bool all = taken == m_nRecords;
  const size_t leaving = all ? m_filled.size() : std::min(c.block, m_filled.size());
  try {
    batch->m_blocks.reserve(leaving);
  } catch (const std::bad_alloc&) {
    batch->m_pieces.clear();
    batch->m_firstPiece.clear();
    batch->m_lengths.clear();
    return false;
  }
  for (size_t i = 0; i < leaving; ++i) {
    batch->m_blocks.push_back(m_filled.front());
    m_filled.pop_front();
  }
  m_nRecords -= taken;
  m_nQueuedBytes -= taken * kLengthField + bytes;
  m_pos.nPartOff = 0;
  if (all) {
    m_pos = Position();
  } else {
    m_pos.nReadOff = c.off;
    if (c.off > 0) {
      m_lent = m_filled.front();
      m_bLentDropped = false;
      batch->m_lent = m_lent;
    }
  }
  m_bBatchOut = true;
  return true;
}

void CBuffersList::GiveBack(Batch* batch) {
  {
    Lock lock(&m_cs);
    for (BYTE* b : batch->m_blocks) RecycleBlock(b, false, true);
    if (batch->m_lent && batch->m_lent == m_lent) {
      BYTE* b = m_lent;
      m_lent = nullptr;
      if (m_bLentDropped) RecycleBlock(b, false, true);
      m_bLentDropped = false;
    }
    m_bBatchOut = false;
  }
  batch->m_pieces.clear();
  batch->m_firstPiece.clear();
  batch->m_lengths.clear();
  batch->m_blocks.clear();
  batch->m_lent = nullptr;
}

bool CBuffersList::PopInto(BYTE* dst, ULONGLONG capacity, ULONGLONG* size) {
  if (size) *size = 0;
  Lock lock(&m_cs);
  if (!m_nRecords) return false;
  Cursor c = FrontCursor();
  ULONGLONG length = ReadLength(c);
  if (size) *size = length;
  if (length > capacity || (length && !dst)) return false;
  c.off += kLengthField;
  CopyOut(&c, dst, length);
  RemoveFront(length);
  return true;
}

bool CBuffersList::DropFront() {
  Lock lock(&m_cs);
  if (!m_nRecords) return false;
  RemoveFront(ReadLength(FrontCursor()));
  return true;
}

const BYTE* CBuffersList::PopPart(ULONGLONG most, ULONGLONG* size) {
  if (size) *size = 0;
  if (!most) return nullptr;
  Lock lock(&m_cs);
  // A zero-length record has no piece to give; it would otherwise block the queue.
  while (m_nRecords && ReadLength(FrontCursor()) == 0) RemoveFront(0);
  if (!m_nRecords) return nullptr;
  Cursor c = FrontCursor();
  ULONGLONG length = ReadLength(c);
  ULONGLONG n = std::min(most, length - m_pos.nPartOff);
  if (!GrowTo(&m_part, n)) return nullptr;
  c.off += kLengthField;
  SkipBytes(&c, m_pos.nPartOff);
  CopyOut(&c, m_part.data(), n);
  if (m_pos.nPartOff + n == length) {
    RemoveFront(length);
  } else {
    m_pos.nPartOff += n;
  }
  if (size) *size = n;
  return m_part.data();
}

DWORD CBuffersList::FrontRemaining() {
  Lock lock(&m_cs);
  if (!m_nRecords) return 0;
  ULONGLONG left = ReadLength(FrontCursor()) - m_pos.nPartOff;
  return static_cast<DWORD>(std::min<ULONGLONG>(left, 0xFFFFFFFFu));
}

ULONGLONG CBuffersList::FrontSize() {
  Lock lock(&m_cs);
  if (!m_nRecords) return 0;
  return ReadLength(FrontCursor());
}

bool CBuffersList::ReplaceFront(const void* payload, ULONGLONG length) {
  Lock lock(&m_cs);
  if (!m_nRecords) return false;
  Cursor c = FrontCursor();
  if (ReadLength(c) != length) return false;
  if (length && !payload) return false;
  c.off += kLengthField;
  CopyIn(&c, static_cast<const BYTE*>(payload), length);
  return true;
}

bool CBuffersList::IsEmpty() {
  Lock lock(&m_cs);
  return m_nRecords == 0;
}

void CBuffersList::Clear(bool freeBlocks) {
  Lock lock(&m_cs);
  ReleaseAllFilled(freeBlocks);
}

void CBuffersList::SetMaxQueuedBytes(ULONGLONG maxQueuedBytes) {
  Lock lock(&m_cs);
  m_nMaxQueuedBytes = maxQueuedBytes;
}

ULONGLONG CBuffersList::QueuedBytes() {
  Lock lock(&m_cs);
  return m_nQueuedBytes;
}

size_t CBuffersList::FreeBlockCount() {
  Lock lock(&m_cs);
  return m_free.size();
}

size_t CBuffersList::FilledBlockCount() {
  Lock lock(&m_cs);
  return m_filled.size();
}
