// CTransferBuffer turns any writer into an asynchronous one: producers Push messages into its
// CBuffersList from any thread, and its own drain thread takes them out in push order (what
// waits at once together, up to 64 KiB or 1024 messages) and hands each to the virtual Write.
// The messages are not copied out of the queue: the drain thread reads them in the queue's
// blocks (CBuffersList::TakeRecords) and gives the blocks back after writing them.
//
// Contract with derived classes:
// - Override Write. It runs on the drain thread only, once per pushed message of non-zero
//   size, in push order, never concurrently with itself. `data` is valid during the call
//   only; `isLast` is true when the queue was empty right after this message was taken out.
//   The result is not looked at.
// - A message the queue holds in several pieces (it crossed a block boundary) goes to
//   WritePieces instead, on the same terms; the base joins the pieces and calls Write. A
//   writer that can send pieces as they are (a gathered write) overrides it.
// - Push never blocks on the consumer: a slow Write only lets the queue grow (up to the
//   optional byte cap, past which Push fails).
// - The derived destructor calls Stop itself while its own Write is still in place; the
//   base destructor stops with discard, when only the base Write (which does nothing) is
//   left.
//
// Stop(false) returns after every message pushed before it has been written (the drain
// thread empties the queue before it sees the stop request). Stop(true) drops what is
// queued and refuses every later Push. Stop may be called again; it must not be called
// from Write.
//
// Creating the events or the thread fails with a CYorbException pointer (source
// "TransferBuffer"); a Push whose block cannot be allocated throws one (source
// "BuffersList") and stores nothing.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "foundation/buffers/buffers_list.h"
#include "pal/types.h"

class CTransferBuffer {
 public:
  // Queue of 32767-byte blocks, allocation thread on, refill 3, at most 100 free blocks.
  CTransferBuffer();
  // drainThread false is a test seam (fuzzing): no drain thread; the owner writes what is
  // queued on its own thread with DrainOnCaller.
  CTransferBuffer(ULONGLONG blockSize, DWORD useThread, DWORD refillCount, DWORD maxFreeBlocks,
                  bool drainThread = true);
  virtual ~CTransferBuffer();
  CTransferBuffer(const CTransferBuffer&) = delete;
  CTransferBuffer& operator=(const CTransferBuffer&) = delete;

  // Called on the drain thread for each message; the base does nothing.
  virtual DWORD Write(const void* data, DWORD size, bool isLast);
  // Called on the drain thread for a message in more than one piece; the base joins them
  // (in a buffer of the drain thread's) and calls Write.
  virtual DWORD WritePieces(const CBuffersList::Piece* pieces, size_t count, DWORD size, bool isLast);
  // Queues one message; false after a discarding Stop or over the byte cap.
  virtual bool Push(const void* data, DWORD size);

  void Stop(bool discard);
  // Drops every queued message.
  void Clear();
  ULONGLONG FrontSize();
  // Byte cap of the queue (0 = none): a Push that would take it over fails.
  void SetMaxQueuedBytes(ULONGLONG maxQueuedBytes);
  ULONGLONG QueuedBytes();
  bool IsEmpty();
  // Waits until every message pushed so far has been written (the queue is empty and no
  // Write runs); false when the time ran out.
  bool WaitIdle(DWORD milliseconds);

 protected:
  // Queues one message made of two pieces (head, then body), as Push does.
  bool PushParts(const void* head, DWORD headSize, const void* body, DWORD bodySize);
  // Without a drain thread: writes everything queued, on the caller, as the drain thread
  // would. Does nothing when the buffer has a drain thread.
  void DrainOnCaller();

 private:
  void Create(bool drainThread = true);
  static DWORD DrainThreadProc(void* param);
  DWORD DrainThread();
  // One round of the drain: takes out what waits (up to the batch bounds) and writes it.
  // True when more is left behind it.
  bool DrainBatch(CBuffersList::Batch* batch);

  CRITICAL_SECTION m_cs;  // guards the queue operations of this object
  std::unique_ptr<CBuffersList> m_pQueue;
  HANDLE m_hevData = nullptr;     // manual-reset: set while messages wait
  HANDLE m_hevDiscard = nullptr;  // manual-reset: set by a discarding Stop
  HANDLE m_hevIdle = nullptr;     // manual-reset: set while nothing is queued or being written
  std::atomic<bool> m_bDiscard{false};
  bool m_bWriting = false;  // the drain thread holds a taken-out message (under m_cs)
  HANDLE m_hThread = nullptr;
  DWORD m_dwThreadId = 0;
  HANDLE m_hevStop = nullptr;  // manual-reset: ends the drain thread
  std::vector<BYTE> m_join;    // the drain thread's: a message in pieces joined for Write
};
