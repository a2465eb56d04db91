/*
 * Cuts a client's byte stream into messages and, one level lower, serves exact-length reads from a
 * source that returns whatever has arrived. CClientMessageReader validates a header before
 * trusting its length to size the buffer. CNetReadAhead keeps surplus bytes between m_dwBegin and
 * m_dwEnd for later calls.
 */
#include "net/message_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/logger/logger.h"

// Does not carry the old contents over; a caller that needs them saves them first, as Next does. A
// failed allocation also frees the old buffer.
bool CClientMessageReader::Grow(DWORD n) {
  if (m_dwSize >= n) return true;
  std::unique_ptr<BYTE[]> p(new (std::nothrow) BYTE[n]);
  if (!p) {
    CZqLogger::Log(kLogError, u"Read thread: insufficient memmory");
    Release();
    return false;
  }
  m_pBuf = std::move(p);
  m_dwSize = n;
  return true;
}

void CClientMessageReader::Release() {
  m_pBuf.reset();
  m_dwSize = 0;
}

CClientMessageReader::Result CClientMessageReader::Next(INetByteSource& source) {
  if (!Grow(kMessageHeaderSize)) return Result::kNoMemory;
  if (!source.Receive(m_pBuf.get(), 0, kMessageHeaderSize)) return Result::kReadFailed;
  std::memcpy(&m_hdr, m_pBuf.get(), sizeof(m_hdr));
  m_check = CheckClientHeader(m_hdr);
  if (m_check != HeaderCheck::kOk) return Result::kMalformed;
  const DWORD want = IsUrbKind(m_hdr.dwKind) ? kNetUrbMessageHeader : m_hdr.dwLength;
  if (want > m_dwSize) {
    // Keep the header across the growth.
    BYTE head[kMessageHeaderSize];
    std::memcpy(head, m_pBuf.get(), sizeof(head));
    if (!Grow(want)) return Result::kNoMemory;
    std::memcpy(m_pBuf.get(), head, sizeof(head));
  }
  // A message that is only a header needs no second read. With a length of 20, this reads 12 bytes
  // at offset 8.
  if (want > kMessageHeaderSize &&
      !source.Receive(m_pBuf.get(), kMessageHeaderSize, want - kMessageHeaderSize))
    return Result::kReadFailed;
  return Result::kMessage;
}

bool CClientMessageReader::Skip(INetByteSource& source, uint64_t count) {
  BYTE scratch[4096];
  while (count > 0) {
    // The minimum is taken in 64 bits before narrowing, so counts over 4 GiB are not truncated.
    // 10000 bytes go as 4096, 4096 and 1808.
    const DWORD n = static_cast<DWORD>(std::min<uint64_t>(count, sizeof(scratch)));
    if (!source.Receive(scratch, 0, n)) return false;
    count -= n;
  }
  return true;
}

bool CNetReadAhead::EnsureBuffer() {
  if (m_pBuf) return true;
  if (!m_bEnabled || m_bAllocFailed) return false;
  m_pBuf.reset(new (std::nothrow) BYTE[kCapacity]);
  // Without it the session still works, one exact read per request.
  if (!m_pBuf) m_bAllocFailed = true;
  return m_pBuf != nullptr;
}

void CNetReadAhead::Release() {
  m_pBuf.reset();
  m_dwBegin = m_dwEnd = 0;
}

bool CNetReadAhead::Receive(INetStreamSource& source, BYTE* pBuffer, DWORD dwCount) {
  DWORD pos = std::min(dwCount, Buffered());
  if (pos > 0) {
    std::memcpy(pBuffer, m_pBuf.get() + m_dwBegin, pos);
    m_dwBegin += pos;
  }
  // Reached with bytes still owed only once the buffer is drained, so refilling it from index 0
  // overwrites nothing unread.
  while (pos < dwCount) {
    const DWORD rest = dwCount - pos;
    DWORD got = 0;
    if (rest >= kCapacity || !EnsureBuffer()) {
      if (!source.ReceiveSome(pBuffer + pos, rest, &got)) return false;
      if (got == 0 || got > rest) return false;  // a source that breaks its contract
      pos += got;
      continue;
    }
    if (!source.ReceiveSome(m_pBuf.get(), kCapacity, &got)) return false;
    if (got == 0 || got > kCapacity) return false;
    const DWORD take = std::min(rest, got);
    std::memcpy(pBuffer + pos, m_pBuf.get(), take);
    // If 8 bytes are wanted and 54 arrive, begin is 8 and end 54, and the next request for 46
    // needs no read. If too few arrive, begin equals end and the loop reads again.
    m_dwBegin = take;
    m_dwEnd = got;
    pos += take;
  }
  return true;
}
