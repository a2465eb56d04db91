// CBuffersList: a thread-safe first-in, first-out queue of variable-size records stored back
// to back in fixed-size memory blocks.
//
// Record layout inside the blocks: an 8-byte little-endian length, then that many payload
// bytes. A length never starts within the last 7 bytes of a block (the writer moves to a new
// block and the reader skips the same tail); a payload may span any number of blocks.
// Blocks that have been read go back to a free list (up to a limit) for reuse, and an
// optional allocation thread tops the free list up before it runs dry, so that a producer
// rarely allocates.
//
// Every operation takes the list's own lock for its whole duration. The pointer returned by
// Pop and PopPart is the list's scratch buffer: it stays valid until the next Pop, PopPart
// or Clear on the same list, so a caller copies it before another thread can pop.
//
// An optional byte cap bounds what may wait in the queue: Push fails (returns false) when
// the record would take the queued bytes (8 + length per record) over the cap, so an owner
// whose consumer stopped reading can give up instead of growing without bound.
//
// TakeRecords hands records out without copying them: the blocks that hold them leave the
// list with them (the first block left in the list, which may still hold the front of the
// taken records' last one, is read in place too), and the consumer gives them back to the
// free list with GiveBack once it is done. One batch is out at a time; the list keeps a
// block it lent until it is given back, whatever Clear or a pop does meanwhile.
//
// Failure to allocate a block or to create the lock, events or thread throws a
// CYorbException pointer with the source "BuffersList"; a Push that throws stores nothing.
#pragma once

#include <deque>
#include <vector>

#include "pal/types.h"

class CBuffersList {
 public:
  // A stretch of one record's payload, inside a block.
  struct Piece {
    const BYTE* data;
    ULONGLONG size;
  };
  // Records taken out by TakeRecords, read in place until GiveBack.
  class Batch {
   public:
    size_t Records() const { return m_lengths.size(); }
    ULONGLONG Length(size_t record) const { return m_lengths[record]; }
    // The pieces of one record, in order (none for a zero-length record).
    const Piece* Pieces(size_t record, size_t* count) const {
      *count = m_firstPiece[record + 1] - m_firstPiece[record];
      return m_pieces.data() + m_firstPiece[record];
    }
    bool Empty() const { return m_lengths.empty() && m_blocks.empty() && !m_lent; }

   private:
    friend class CBuffersList;
    std::vector<Piece> m_pieces;
    std::vector<size_t> m_firstPiece;  // per record, and one past the last
    std::vector<ULONGLONG> m_lengths;
    std::vector<BYTE*> m_blocks;  // left the list with the records
    const BYTE* m_lent = nullptr;  // still in the list (or dropped by it), read in place
  };

  // blockSize: bytes per block (every user passes 32767); useThread: run the allocation
  // thread; refillCount: blocks allocated at construction and by each refill; maxFreeBlocks:
  // most emptied blocks kept for reuse; maxQueuedBytes: byte cap, 0 = none.
  CBuffersList(ULONGLONG blockSize, DWORD useThread, DWORD refillCount, DWORD maxFreeBlocks,
               ULONGLONG maxQueuedBytes = 0);
  virtual ~CBuffersList();
  CBuffersList(const CBuffersList&) = delete;
  CBuffersList& operator=(const CBuffersList&) = delete;

  // Appends one record. False (nothing stored) when the byte cap would be exceeded.
  bool Push(ULONGLONG length, const void* payload);
  // Appends one record made of two pieces, head then body (a frame and its header, with no
  // copy to join them first).
  bool Push(const void* head, ULONGLONG headLength, ULONGLONG bodyLength, const void* body);
  // Copies the first record into the scratch buffer and returns it (size in *size); with
  // remove the record leaves the queue, without it the queue is unchanged (peek). Null with
  // *size 0 when the queue is empty or the scratch buffer cannot grow (queue unchanged).
  const BYTE* Pop(ULONGLONG* size, bool remove);
  // Copies the first record into *out (resized to it) and removes it; false when empty or
  // when *out cannot grow (queue unchanged).
  bool PopRecord(std::vector<BYTE>* out);
  // Takes records from the front without copying them: at least the first, then more while
  // their payloads stay within maxBytes and their number within maxRecords. False when the queue
  // is empty, when a batch is still out, or when *batch could not take the first record
  // (then the queue is unchanged). *batch must be empty (new, or given back).
  bool TakeRecords(Batch* batch, ULONGLONG maxBytes, size_t maxRecords);
  // The batch's blocks go back to the free list (beyond its limit they are freed); its
  // pieces are not to be read any more. The batch is empty afterwards.
  void GiveBack(Batch* batch);
  // Copies the first record straight into dst, which holds capacity bytes, and removes it;
  // false (queue unchanged) when empty or when the record does not fit. *size = its length.
  bool PopInto(BYTE* dst, ULONGLONG capacity, ULONGLONG* size);
  // Removes the first record without copying it; false when empty.
  bool DropFront();
  // The next piece (at most `most` bytes) of the first record; the record leaves the queue
  // with its last piece. Zero-length records are skipped. Null with *size 0 when most is 0
  // or the queue is empty.
  const BYTE* PopPart(ULONGLONG most, ULONGLONG* size);
  // Length of the first record less what PopPart has handed out; 0 when empty.
  DWORD FrontRemaining();
  // Length of the first record; 0 when empty.
  ULONGLONG FrontSize();
  // Overwrites the first record's payload in place when its length equals `length`.
  bool ReplaceFront(const void* payload, ULONGLONG length);
  bool IsEmpty();
  // Drops every record; with freeBlocks the blocks are freed, else kept for reuse.
  void Clear(bool freeBlocks);

  // The byte cap (0 = none) and what counts against it now.
  void SetMaxQueuedBytes(ULONGLONG maxQueuedBytes);
  ULONGLONG QueuedBytes();
  // Inspection for tests.
  size_t FreeBlockCount();
  size_t FilledBlockCount();

 private:
  struct Position {
    ULONGLONG nReadOff = 0;   // where the next record starts in the first filled block
    ULONGLONG nPartOff = 0;   // payload bytes of the first record handed out by PopPart
    ULONGLONG nWriteOff = 0;  // where the next record goes in the last filled block
  };
  // Where a record's bytes are: a filled-block index and an offset in it.
  struct Cursor {
    size_t block;
    ULONGLONG off;
  };

  class Lock;
  // Makes *buffer hold size bytes; false when it cannot grow (it is unchanged then).
  bool GrowTo(std::vector<BYTE>* buffer, ULONGLONG size) const;
  void AllocateBlocks(DWORD count, bool throwOnFailure);
  void EnsureFreeBlocks(size_t count);
  void AddBlock();
  void ReleaseFrontBlock();
  // A block leaves the filled list: to the free list (up to its limit, unless `capped` is
  // false), freed, or, while lent to a batch, kept for GiveBack.
  void RecycleBlock(BYTE* b, bool freeIt, bool capped);
  void ReleaseAllFilled(bool freeBlocks);
  Cursor FrontCursor() const;
  ULONGLONG ReadLength(Cursor c) const;
  // Copies n bytes from c onwards (following the record across blocks), advancing c.
  void CopyOut(Cursor* c, BYTE* dst, ULONGLONG n) const;
  void CopyIn(Cursor* c, const BYTE* src, ULONGLONG n);
  void SkipBytes(Cursor* c, ULONGLONG n) const;
  // Removes the first record (the cursor stands after its length field).
  void RemoveFront(ULONGLONG length);
  static DWORD AllocateNewBuffersThread(void* param);

  const ULONGLONG m_nBlockSize;
  const DWORD m_nRefillCount;
  const DWORD m_nMaxFreeBlocks;
  std::deque<BYTE*> m_filled;
  std::deque<BYTE*> m_free;
  CRITICAL_SECTION m_cs;
  Position m_pos;
  ULONGLONG m_nRecords = 0;
  ULONGLONG m_nQueuedBytes = 0;
  ULONGLONG m_nMaxQueuedBytes;
  DWORD m_bUseThread;
  HANDLE m_hThread = nullptr;
  HANDLE m_hevRefill = nullptr;
  HANDLE m_hevStop = nullptr;
  BYTE* m_lent = nullptr;       // the block a batch reads in place while the list keeps it
  bool m_bLentDropped = false;  // the list let go of m_lent meanwhile: GiveBack recycles it
  bool m_bBatchOut = false;     // a batch has not been given back
  std::vector<BYTE> m_scratch;
  std::vector<BYTE> m_part;
};
