// The byte streams under a channel.
//
// CConnection is one end of a byte-stream connection whose Read and Write another thread can
// break off with Cancel (every pending and later Read and Write then fails with
// ERROR_CANCELLED). CPipeConnection is its named-pipe form: overlapped reads and writes with
// separate OVERLAPPED records, so one thread can read while another writes.
//
// A connection is made by a CConnectionOwner (a pipe server or a pipe client) and released
// with Release, which tells the owner (CConnectionOwner::Close) and deletes the object.
// Failures are thrown as CYorbException pointers (sources "Connection", "PipeConnection").
#pragma once

#include <string>

#include "foundation/yorbkit/holders.h"
#include "pal/types.h"

class CConnection;

// Makes connections and is told when one of them is released.
class CConnectionOwner {
 public:
  virtual ~CConnectionOwner() = default;
  // The connection is being released; it is deleted right after this returns.
  virtual void Close(CConnection* connection) = 0;
};

class CConnection {
 public:
  // owner must not be null (ERROR_INVALID_PARAMETER).
  explicit CConnection(CConnectionOwner* owner);
  virtual ~CConnection() = default;
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // Reads up to *count bytes; *count = the bytes read. Throws on failure.
  virtual void Read(void* buffer, DWORD* count) = 0;
  // Writes up to *count bytes; *count = the bytes written. Throws on failure.
  virtual void Write(const void* buffer, DWORD* count) = 0;
  virtual void Flush() = 0;
  // Tells the owner, then deletes this object.
  virtual void Release();
  // Who is at the other end, for log lines.
  virtual std::u16string Describe() { return u"peer"; }

  // Every pending and later Read and Write fails.
  void Cancel();
  // Cancel, and the peer learns at once that the conversation is over (a peer that is
  // dropped for what it did must not find a stream that still takes its bytes). The object
  // stays until Release.
  virtual void CutOff() { Cancel(); }
  bool IsCancelled() const;
  // Writes all bytes (throws on failure).
  void WriteAll(const void* buffer, DWORD size);
  // Writes all bytes of the pieces, in order (throws on failure). The base writes them one
  // by one; a connection that can gather them into one write overrides it.
  struct Piece {
    const void* data;
    DWORD size;
  };
  virtual void WriteAllPieces(const Piece* pieces, size_t count);
  // Reads exactly size bytes: true; false when memory ran out; other failures throw.
  bool ReadAll(void* buffer, DWORD size);

 protected:
  yorbkit::handle_holder m_hevCancel;  // manual-reset
  CConnectionOwner* m_pOwner;
};

class CPipeConnection : public CConnection {
 public:
  // Takes ownership of hPipe at once (closed if construction fails).
  CPipeConnection(CConnectionOwner* owner, HANDLE hPipe);
  ~CPipeConnection() override;

  void Read(void* buffer, DWORD* count) override;
  void Write(const void* buffer, DWORD* count) override;
  // One gathered write while the pipe takes it all; what it does not take goes out with
  // Write.
  void WriteAllPieces(const Piece* pieces, size_t count) override;
  void Flush() override;
  // A server instance is disconnected now.
  void CutOff() override;
  // Disconnects (a server instance) and closes the pipe, then the base Release. Never waits
  // for the peer: what was written is already in the peer's socket.
  void Release() override;

  // The terminal session of the pipe's client, or 0xFFFFFFFF.
  DWORD GetClientSessionId();
  // "client process 1234, uid 1000" on a server instance, "server process 1234" on a client end.
  std::u16string Describe() override;
  HANDLE GetPipeHandle() const { return m_hPipe.Get(); }

 private:
  // Read that waits for data (or a cancel) first.
  void ReadWaiting(void* buffer, DWORD* count);

  yorbkit::handle_holder m_hPipe;
  yorbkit::handle_holder m_hevRead;  // auto-reset
  OVERLAPPED m_ovRead{};
  yorbkit::handle_holder m_hevWrite;  // auto-reset
  OVERLAPPED m_ovWrite{};
  int m_cancelFd = -1;  // the cancel event's descriptor (-1: reads wait on the handles)
  // The last read filled all it was asked for: more is likely there already, so the next
  // read looks before it waits (an idle pipe is waited for at once).
  bool m_bMoreLikely = false;
};
