// CClientMessageReader: the framing of what a client sends after the set-up. It reads the
// 8-byte header, checks the length against the kind before anything else is read, and then
// reads the rest of the message into a buffer that only grows (to the largest message seen,
// at most 64 KiB for anything but URBs). Of a URB message it reads only the 46-byte prefix;
// the device layer reads the body straight from the connection.
//
// "The connection failed" (the source's read failed) is kept apart from "the client sent
// something malformed" (the header check failed), so the caller can log each as such.
#pragma once

#include <cstdint>
#include <memory>

#include "net/protocol.h"
#include "pal/types.h"

// Where the bytes come from: exactly count bytes at buffer + offset, or false.
class INetByteSource {
 public:
  virtual ~INetByteSource() = default;
  virtual bool Receive(BYTE* pBuffer, DWORD dwOffset, DWORD dwCount) = 0;
};

// What lies under a read-ahead: at least one and at most dwMax bytes into pBuffer as soon as
// some have arrived (*pdwGot the count), or false when the connection failed or timed out.
class INetStreamSource {
 public:
  virtual ~INetStreamSource() = default;
  virtual bool ReceiveSome(BYTE* pBuffer, DWORD dwMax, DWORD* pdwGot) = 0;
};

// CNetReadAhead: a session's receive buffer. It takes what the connection has, up to
// kCapacity bytes at a time, and serves exact requests out of it, so that the header, the
// URB prefix and a small body of one message (and often several messages) cost one read of
// the connection instead of one each. A request the buffer cannot serve and that is at least
// kCapacity long is read straight into the caller's memory (a large URB body lands in its
// container without a copy). Without a buffer (disabled, or its allocation failed) every
// request is read exactly as asked, nothing beyond it.
//
// One reader at a time (the session's read thread and what it calls).
class CNetReadAhead {
 public:
  static constexpr DWORD kCapacity = 64 * 1024;

  // Exactly dwCount bytes into pBuffer, or false (what the source reported).
  bool Receive(INetStreamSource& source, BYTE* pBuffer, DWORD dwCount);
  // Bytes read from the connection and not yet handed out.
  DWORD Buffered() const { return m_dwEnd - m_dwBegin; }
  // Off: later requests read exactly what they ask (for connections that cannot return
  // early). Only while nothing is buffered.
  void SetEnabled(bool bEnabled) { m_bEnabled = bEnabled; }
  // Frees the buffer and drops what it holds (the read thread's end).
  void Release();

 private:
  bool EnsureBuffer();

  std::unique_ptr<BYTE[]> m_pBuf;
  DWORD m_dwBegin = 0;
  DWORD m_dwEnd = 0;
  bool m_bEnabled = true;
  bool m_bAllocFailed = false;
};

class CClientMessageReader {
 public:
  enum class Result { kMessage, kReadFailed, kMalformed, kNoMemory };

  // Reads the next message (or URB prefix). On kMessage, Header() and Buffer() describe it;
  // the buffer holds min(length, 46) bytes for URB kinds and the whole message otherwise.
  Result Next(INetByteSource& source);
  // Reads and drops count bytes (the body of a URB no device took) in small pieces.
  static bool Skip(INetByteSource& source, uint64_t count);

  const MessageHeader& Header() const { return m_hdr; }
  const BYTE* Buffer() const { return m_pBuf.get(); }
  DWORD Capacity() const { return m_dwSize; }
  HeaderCheck LastCheck() const { return m_check; }
  // Frees the buffer (the read thread's end).
  void Release();

 private:
  bool Grow(DWORD n);

  std::unique_ptr<BYTE[]> m_pBuf;
  DWORD m_dwSize = 0;
  MessageHeader m_hdr = {};
  HeaderCheck m_check = HeaderCheck::kOk;
};
