#include "foundation/buffers/buffers_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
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
  try {
    m_scratch.reserve(m_nBlockSize);
    m_part.reserve(m_nBlockSize);
  } catch (const std::bad_alloc&) {
    DeleteCriticalSection(&m_cs);
    ThrowBuffersError(ERROR_NOT_ENOUGH_MEMORY, kSource, __LINE__, u"");
  }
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
  if (m_free.size() < m_nMaxFreeBlocks) {
    m_free.push_back(b);
  } else {
    free(b);
  }
  m_pos.nReadOff = 0;
}

void CBuffersList::ReleaseAllFilled(bool freeBlocks) {
  for (BYTE* b : m_filled) {
    if (freeBlocks) {
      free(b);
    } else {
      m_free.push_back(b);
    }
  }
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

const BYTE* CBuffersList::Pop(ULONGLONG* size, bool remove) {
  if (size) *size = 0;
  Lock lock(&m_cs);
  if (!m_nRecords) return nullptr;
  Cursor c = FrontCursor();
  ULONGLONG length = ReadLength(c);
  try {
    if (m_scratch.size() < length) m_scratch.resize(length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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

bool CBuffersList::PopRecords(std::vector<BYTE>* out, std::vector<ULONGLONG>* lengths,
                              ULONGLONG maxBytes, size_t maxRecords) {
  out->clear();
  lengths->clear();
  Lock lock(&m_cs);
  while (m_nRecords && lengths->size() < std::max<size_t>(maxRecords, 1)) {
    Cursor c = FrontCursor();
    const ULONGLONG length = ReadLength(c);
    const size_t used = out->size();
    if (!lengths->empty() && used + length > maxBytes) break;
    try {
      if (length > out->max_size() - used) throw std::bad_alloc();
      out->resize(used + length);
      lengths->push_back(length);
    } catch (const std::exception&) {
      out->resize(used);
      break;  // what was taken goes out; the rest waits for the next call
    }
    c.off += kLengthField;
    CopyOut(&c, out->data() + used, length);
    RemoveFront(length);
  }
  return !lengths->empty();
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
  try {
    if (m_part.size() < n) m_part.resize(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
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
