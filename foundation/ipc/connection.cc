#include "foundation/ipc/connection.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "foundation/ipc/ipc_error.h"
#include "pal/file.h"
#include "pal/format.h"
#include "pal/pipe.h"
#include "pal/sync.h"

CConnection::CConnection(CConnectionOwner* owner) : m_pOwner(owner) {
  if (!owner) ipc::Throw(ERROR_INVALID_PARAMETER, u"Connection", __LINE__);
  m_hevCancel.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_hevCancel.IsInvalid()) ipc::Throw(GetLastError(), u"Connection", __LINE__);
}

void CConnection::Release() {
  m_pOwner->Close(this);
  delete this;
}

void CConnection::Cancel() { SetEvent(m_hevCancel); }

bool CConnection::IsCancelled() const { return WaitForSingleObject(m_hevCancel, 0) == WAIT_OBJECT_0; }

void CConnection::WriteAll(const void* buffer, DWORD size) {
  const BYTE* p = static_cast<const BYTE*>(buffer);
  while (size > 0) {
    DWORD n = size;
    Write(p, &n);
    if (n > size) n = size;
    p += n;
    size -= n;
  }
}

void CConnection::WriteAllPieces(const Piece* pieces, size_t count) {
  for (size_t i = 0; i < count; ++i) WriteAll(pieces[i].data, pieces[i].size);
}

bool CConnection::ReadAll(void* buffer, DWORD size) {
  BYTE* p = static_cast<BYTE*>(buffer);
  try {
    while (size > 0) {
      DWORD n = size;
      Read(p, &n);
      // A read that brings nothing would loop for ever; the stream has ended.
      if (n == 0) ipc::Throw(ERROR_BROKEN_PIPE, u"Connection", __LINE__);
      if (n > size) n = size;
      p += n;
      size -= n;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

namespace {
// The handle is ours from the first moment: a refused owner closes it too.
CConnectionOwner* CheckPipeOwner(CConnectionOwner* owner, HANDLE hPipe) {
  if (!owner) {
    if (hPipe && hPipe != INVALID_HANDLE_VALUE) CloseHandle(hPipe);
    ipc::Throw(ERROR_INVALID_PARAMETER, u"PipeConnection", __LINE__);
  }
  return owner;
}
}  // namespace

CPipeConnection::CPipeConnection(CConnectionOwner* owner, HANDLE hPipe)
    : CConnection(CheckPipeOwner(owner, hPipe)) {
  m_hPipe.Reset(hPipe == INVALID_HANDLE_VALUE ? nullptr : hPipe);
  if (m_hPipe.IsInvalid()) ipc::Throw(ERROR_INVALID_PARAMETER, u"PipeConnection", __LINE__);
  m_hevRead.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (m_hevRead.IsInvalid()) ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
  m_hevWrite.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (m_hevWrite.IsInvalid()) ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
  m_ovRead.hEvent = m_hevRead;
  m_ovWrite.hEvent = m_hevWrite;
  // Polled beside the socket by every read (the event keeps its descriptor in step from now).
  m_cancelFd = PalGetWaitFd(m_hevCancel);
}

CPipeConnection::~CPipeConnection() = default;

void CPipeConnection::Read(void* buffer, DWORD* count) {
  const DWORD wanted = *count;
  if (m_bMoreLikely && wanted > 0) {
    if (IsCancelled()) ipc::Throw(ERROR_CANCELLED, u"PipeConnection", __LINE__);
    DWORD got = 0;
    if (!PalPipeReadNow(m_hPipe, buffer, wanted, &got))
      ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
    if (got > 0) {
      m_bMoreLikely = got == wanted;
      *count = got;
      return;
    }
  }
  ReadWaiting(buffer, count);
  m_bMoreLikely = *count == wanted;
}

void CPipeConnection::ReadWaiting(void* buffer, DWORD* count) {
  // Wait for the socket and the cancel event together; the read then completes at once
  // instead of going round the pipe I/O thread. One poll of both descriptors: a wait on the
  // handles would poll the socket alone before and after sleeping as well.
  const int pipeFd = PalGetWaitFd(m_hPipe);
  if (pipeFd >= 0 && m_cancelFd >= 0) {
    pollfd fds[2] = {{m_cancelFd, POLLIN, 0}, {pipeFd, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (IsCancelled()) ipc::Throw(ERROR_CANCELLED, u"PipeConnection", __LINE__);
  } else {
    const HANDLE ready[2] = {m_hevCancel, m_hPipe};
    if (WaitForMultipleObjects(2, ready, FALSE, INFINITE) == WAIT_OBJECT_0)
      ipc::Throw(ERROR_CANCELLED, u"PipeConnection", __LINE__);
  }
  if (!ReadFile(m_hPipe, buffer, *count, nullptr, &m_ovRead) && GetLastError() != ERROR_IO_PENDING)
    ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
  // Pending only when the data was gone again: the I/O thread completes it, a cancel ends it.
  const HANDLE waits[2] = {m_hevRead, m_hevCancel};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0 + 1) {
    CancelIo(m_hPipe);
    ipc::Throw(ERROR_CANCELLED, u"PipeConnection", __LINE__);
  }
  if (w != WAIT_OBJECT_0) {
    DWORD e = GetLastError();
    CancelIo(m_hPipe);
    ipc::Throw(e, u"PipeConnection", __LINE__);
  }
  if (!GetOverlappedResult(m_hPipe, &m_ovRead, count, FALSE))
    ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
}

void CPipeConnection::Write(const void* buffer, DWORD* count) {
  if (!WriteFile(m_hPipe, buffer, *count, nullptr, &m_ovWrite) && GetLastError() != ERROR_IO_PENDING)
    ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
  const HANDLE waits[2] = {m_hevWrite, m_hevCancel};
  for (;;) {
    if (IsCancelled()) {
      CancelIo(m_hPipe);
      ipc::Throw(ERROR_CANCELLED, u"PipeConnection", __LINE__);
    }
    // The cancel event is waited on too, so a writer stuck on a peer that never reads is
    // let go at once; the 1000 ms bound keeps the cancel check even if that wait misbehaves.
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, 1000);
    if (w == WAIT_TIMEOUT || w == WAIT_OBJECT_0 + 1) continue;
    if (w != WAIT_OBJECT_0) {
      DWORD e = GetLastError();
      CancelIo(m_hPipe);
      ipc::Throw(e, u"PipeConnection", __LINE__);
    }
    if (!GetOverlappedResult(m_hPipe, &m_ovWrite, count, FALSE))
      ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
    if (*count != 0) return;
  }
}

void CPipeConnection::WriteAllPieces(const Piece* pieces, size_t count) {
  static_assert(sizeof(Piece) == sizeof(PalPipePiece) && offsetof(Piece, size) == offsetof(PalPipePiece, size));
  size_t i = 0;
  DWORD off = 0;  // bytes of pieces[i] already sent
  while (i < count) {
    if (off == pieces[i].size) {
      ++i;
      off = 0;
      continue;
    }
    if (IsCancelled()) ipc::Throw(ERROR_CANCELLED, u"PipeConnection", __LINE__);
    // The rest, from where the last write stopped.
    PalPipePiece rest[16];
    DWORD n = 0;
    rest[n++] = PalPipePiece{static_cast<const BYTE*>(pieces[i].data) + off, pieces[i].size - off};
    for (size_t k = i + 1; k < count && n < 16; ++k) rest[n++] = PalPipePiece{pieces[k].data, pieces[k].size};
    DWORD sent = 0;
    if (!PalPipeWriteGather(m_hPipe, rest, n, &sent))
      ipc::Throw(GetLastError(), u"PipeConnection", __LINE__);
    if (sent == 0) {
      // The pipe is full: the overlapped write waits for room (and for a cancel).
      sent = pieces[i].size - off;
      Write(static_cast<const BYTE*>(pieces[i].data) + off, &sent);
    }
    while (sent > 0 && i < count) {
      const DWORD k = std::min(sent, pieces[i].size - off);
      off += k;
      sent -= k;
      if (off == pieces[i].size) {
        ++i;
        off = 0;
      }
    }
  }
}

void CPipeConnection::Flush() { FlushFileBuffers(m_hPipe); }

void CPipeConnection::Release() {
  FlushFileBuffers(m_hPipe);  // never blocks on the peer here
  DisconnectNamedPipe(m_hPipe);  // fails harmlessly on a client end
  m_hPipe.Close();
  CConnection::Release();
}

void CPipeConnection::CutOff() {
  Cancel();
  DisconnectNamedPipe(m_hPipe);  // fails harmlessly on a client end
}

DWORD CPipeConnection::GetClientSessionId() {
  ULONG id = 0;
  if (m_hPipe.IsInvalid() || !GetNamedPipeClientSessionId(m_hPipe, &id)) return 0xFFFFFFFFu;
  return id;
}

std::u16string CPipeConnection::Describe() {
  ULONG pid = 0;
  DWORD uid = 0;
  if (m_hPipe.IsValid() && PalPipeGetClientUid(m_hPipe, &uid) &&
      GetNamedPipeClientProcessId(m_hPipe, &pid))
    return pal::FormatString(u"client process %u, uid %u", static_cast<DWORD>(pid), uid);
  if (m_hPipe.IsValid() && GetNamedPipeServerProcessId(m_hPipe, &pid))
    return pal::FormatString(u"server process %u", static_cast<DWORD>(pid));
  return u"pipe";
}
