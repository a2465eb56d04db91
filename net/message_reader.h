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
