// CChannel: one end of a message conversation over one byte-stream connection.
//
// Wire format (the only one of the named pipes at this layer): a u32 little-endian payload
// length, then the payload. A zero-length frame carries nothing and is skipped; a frame over
// the channel's maximum closes the channel (a peer must not make us allocate what it likes).
//
// What a peer can make a channel hold is capped (CChannelLimits): the receive queue (a peer
// that sends faster than its messages are handled, or never waits for the answers, is closed
// once its unhandled messages pass the cap), the send queue, and optionally the sum of the
// send queues of every channel that shares a CSendQueueBudget. Each closing for a cap is
// logged once.
//
// Sending: Post/Enqueue queue a message in the channel's send queue (the CTransferBuffer
// base); its drain thread writes each one as a frame under the send lock, so frames never
// interleave and a caller never waits for a slow peer. Over the send queue's byte cap (the
// peer stopped reading) Post fails and the channel closes. SendNow writes on the caller's
// thread.
//
// Receiving: a reader thread reads frames into the receive queue; a dispatch thread announces
// each message with OnData(size), one at a time in arrival order. The handler must take the
// message with one of the Receive operations; a message it leaves closes the channel.
//
// Closing: when the connection dies (peer gone, read or write error) the dispatch thread still
// announces every message already received, calls OnClosed once, and releases the connection
// (its owner is told). Close (local) drops what is queued, skips OnClosed and releases the
// connection the same way. Stop asks both threads to end without waiting; Shutdown waits.
// A channel is never restarted.
//
// Lock order: a dispatcher's or client's lock, then the send lock or the receive lock, then
// the queues' own locks. OnData and OnClosed run with no channel lock held.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/buffers/buffers_list.h"
#include "foundation/buffers/transfer_buffer.h"
#include "foundation/ipc/connection.h"
#include "foundation/yorbkit/holders.h"
#include "pal/types.h"

class CChannelDispatcher;
class CSinglePipeClient;
class CSendQueueBudget;

// What one channel may hold; a byte cap of 0 means none.
struct CChannelLimits {
  DWORD nMaxFrameSize = 1u << 20;                 // largest frame the peer may send
  ULONGLONG nMaxRecvQueueBytes = 0;               // received messages not yet handled
  ULONGLONG nMaxSendQueueBytes = 64ull << 20;     // queued for sending, this channel
  std::shared_ptr<CSendQueueBudget> pSendBudget;  // queued for sending, every channel sharing it
  // Test seam (fuzzing): the channel starts no thread at all (nor do its queues);
  // RunOnCallerForTesting does the reader's, the dispatcher's and the drain's work.
  bool bWorkOnCallerForTesting = false;
};

class CChannel : public CTransferBuffer {
 public:
  // Largest frame a peer may send unless the owner says otherwise, and the default cap of
  // the send queue.
  static constexpr DWORD kDefaultMaxFrameSize = 1u << 20;
  static constexpr ULONGLONG kDefaultMaxSendQueueBytes = 64ull << 20;
  static constexpr DWORD kInitialReadBuffer = 1024;

  // The channel owns the connection once constructed (a throwing constructor leaves it with
  // the caller). Threads are started by the derived constructor (StartThreads).
  CChannel(CConnection* connection, DWORD maxFrameSize = kDefaultMaxFrameSize,
           ULONGLONG maxSendQueueBytes = kDefaultMaxSendQueueBytes);
  CChannel(CConnection* connection, const CChannelLimits& limits);
  ~CChannel() override;

  // The framed send (the drain thread's Write): a queued message is a whole frame (Post puts
  // the length in front of the payload), written in one go. 1 when written, 0 without a
  // connection or on failure (the channel is then closed).
  DWORD Write(const void* data, DWORD size, bool isLast) override;
  // The same for a frame the send queue holds in pieces: one gathered write, no copy.
  DWORD WritePieces(const CBuffersList::Piece* pieces, size_t count, DWORD size,
                    bool isLast) override;

 private:
  template <class WriteFn>
  DWORD SendLocked(WriteFn&& write);

 public:
  // Queues a message as its frame (the length in front); Post is the checked form.
  bool Push(const void* data, DWORD size) override;
  // A message of `size` bytes is ready; the override takes it with a receive operation.
  virtual void OnData(DWORD size) = 0;
  // The connection died and every received message was announced. True lets the dispatch
  // thread end at once; false keeps it until Stop.
  virtual bool OnClosed() { return false; }

  // Queue a message for sending. Throws ERROR_CONNECTION_ABORTED once the channel is closed,
  // and when the send queue is over its cap (the channel is closed then).
  void Post(const void* data, DWORD size);
  void Enqueue(const void* data, DWORD size) { Post(data, size); }
  // Writes one frame on the calling thread under the send lock; throws on failure.
  void SendNow(const void* data, DWORD size);

  // Takes the first message into a new block (free with free()); false when none waits.
  bool Receive(BYTE** data, DWORD* size);
  // Copies the first message into buffer, which holds capacity bytes; false when none waits
  // or it does not fit.
  bool ReceiveInto(BYTE* buffer, DWORD capacity, DWORD* size);
  // Hands out at most *size bytes of the first message; *size = bytes given. The message
  // leaves the queue with its last piece.
  bool ReceivePart(BYTE* buffer, DWORD* size);
  // Takes the first message without copying: the pointer is valid until the next receive.
  bool ReceiveRef(const BYTE** data, DWORD* size);

  void Close();
  // Asks both threads to end; true when both have ended (or never ran).
  bool Stop();
  // Ends both threads, drops what was received, releases the connection.
  void Shutdown();
  bool IsClosed() const;
  // Closes the channel because it holds more than a cap allows (its send budget decided):
  // like a dead connection, so the owner is told and the others go on.
  void CloseForLimit();
  // Who is at the other end, for log lines ("client process 1234, uid 1000").
  std::u16string DescribePeer();

  // Test seam: with bWorkOnCallerForTesting, serves the connection on the calling thread until
  // it ends, as the threads would: each read's frames are announced (OnData) and what the
  // handlers queued is written before the next read; at the end of the stream OnClosed, then
  // the connection is released (its owner is told). False without the switch or when the
  // threads ran.
  bool RunOnCallerForTesting();

  // Inspection for tests: the reader's buffer capacity and how often it grew.
  ULONGLONG ReadBufferCapacity() const { return m_nReadBuf.load(); }
  DWORD ReadBufferGrowths() const { return m_nReadBufGrowths.load(); }

 protected:
  void StartThreads();
  // The connection leaves the channel without being released (a failed start).
  CConnection* DetachConnection();

 private:
  static DWORD ReadThreadProc(void* param);
  static DWORD DispatchThreadProc(void* param);
  DWORD ReadThread();
  DWORD DispatchThread();
  // The reader's state between reads: the bytes read but not yet queued as frames.
  struct ReadState {
    BYTE batch[kInitialReadBuffer];
    size_t have = 0;  // bytes in batch
  };
  // One read and the frames it completes into the receive queue; false when the reader ends
  // (over a limit, closed locally). Failures of the connection throw.
  bool ReadStep(CConnection* connection, ReadState* state);
  // Announces the first received message (OnData) and closes the channel when the handler
  // left it; false when none waited.
  bool AnnounceFront();
  void ReleaseConnection();
  // The connection is dead: set m_hevClosed and break off pending reads and writes.
  void Abort();
  void CancelConnection();
  void CutOffConnection();
  void TookMessageLocked();
  // The receive queue is over its cap: logged once, closed (what waits is dropped).
  void OverReceiveLimit();

  // Swapped only with both the send lock and m_connLock held; read with either. Cancel
  // needs only m_connLock, so a writer blocked on the peer never keeps Close waiting.
  CConnection* m_pConnection;
  std::mutex m_connLock;
  // The receive and send locks are process-local and, like the Win32 mutexes they stand for,
  // may be taken again by their holder; nothing waits on them together with other objects.
  std::recursive_mutex m_recvLock;
  std::unique_ptr<CBuffersList> m_pRecvQueue;  // guarded by m_recvLock
  yorbkit::handle_holder m_hevRecvData;        // manual-reset: received messages wait
  yorbkit::handle_holder m_hevChannelStop;     // manual-reset: both threads end
  yorbkit::handle_holder m_hevClosed;          // manual-reset: the connection is dead
  std::recursive_mutex m_sendLock;
  std::atomic<DWORD> m_bThreadsIdle{1};
  std::atomic<DWORD> m_bClosedLocally{0};
  yorbkit::handle_holder m_hReadThread;
  yorbkit::handle_holder m_hDispatchThread;
  std::vector<BYTE> m_readBuf;  // the reader's frame buffer
  std::atomic<ULONGLONG> m_nReadBuf{0};
  std::atomic<DWORD> m_nReadBufGrowths{0};
  const DWORD m_nMaxFrameSize;
  const ULONGLONG m_nMaxRecvQueueBytes;
  std::shared_ptr<CSendQueueBudget> m_pSendBudget;
  std::atomic<bool> m_bOverBudget{false};  // closed for the send budget (already logged)
  ULONGLONG m_nTaken = 0;      // receive operations that took something, under m_recvLock
  const bool m_bWorkOnCaller;  // test seam: no threads (RunOnCallerForTesting)
};

// A channel of a pipe server's client: reports to its CChannelDispatcher under the key of
// its connection. Created by CChannelDispatcher::AddConnection, which maps it before its
// threads start (startThreads false, then Start).
class CDispChannel : public CChannel {
 public:
  CDispChannel(CConnection* connection, CChannelDispatcher* dispatcher, bool startThreads = true,
               DWORD maxFrameSize = kDefaultMaxFrameSize);
  CDispChannel(CConnection* connection, CChannelDispatcher* dispatcher, bool startThreads,
               const CChannelLimits& limits);
  ~CDispChannel() override;
  void OnData(DWORD size) override;
  bool OnClosed() override;
  void Start() { StartThreads(); }
  CConnection* Key() const { return m_pConnectionKey; }
  using CChannel::DetachConnection;

 private:
  CChannelDispatcher* m_pDispatcher;
  CConnection* m_pConnectionKey;  // kept after the connection is released
};

// The channel of a CSinglePipeClient.
class CSinglePipeChannel : public CChannel {
 public:
  CSinglePipeChannel(CConnection* connection, CSinglePipeClient* client,
                     DWORD maxFrameSize = kDefaultMaxFrameSize);
  CSinglePipeChannel(CConnection* connection, CSinglePipeClient* client,
                     const CChannelLimits& limits);
  ~CSinglePipeChannel() override;
  void OnData(DWORD size) override;
  bool OnClosed() override;
  CConnection* Key() const { return m_pConnectionKey; }

 private:
  CSinglePipeClient* m_pClient;
  CConnection* m_pConnectionKey;  // kept after the connection is released
};
