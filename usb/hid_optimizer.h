// CHIDOptimizer: interrupt caching for one shared device. The interrupt-IN pipes that the
// client polls are kept polled on the server: every completed interrupt-IN URB is submitted
// again at once (under the completed request's IRP id) and its answer packet (kind 7) goes to
// the pipe's ring buffer; a sender thread writes the buffered answers to the client at the
// period of the device's caching level (at once at level 10).
//
// Locks: the optimizer's lock nests outside the device's locks: it is held while the saved
// URB is submitted again (device lock, through the host) and while buffered packets are sent
// (connection lock, through the host). The device calls in without holding either.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "pal/types.h"
#include "usb/usb_optimizer.h"

// A ring of whole answer packets (each starts with the 8-byte message header whose u32 at
// offset 4 is its total length); a packet never wraps: the unused tail before a wrap is the
// end gap.
class CHidRing {
 public:
  // Allocates the ring; false when it cannot.
  bool Allocate(DWORD size);
  // Adds one packet; 0 when it is larger than the ring. Drops the oldest packets to make room.
  DWORD AddData(const BYTE* p, DWORD n);
  void SkipData(DWORD n);
  // The size of the oldest packet (0 when empty or when the ring's bytes do not hold a sane
  // packet, which empties it).
  DWORD FirstPacketSize();
  // Bytes from the start that are contiguous.
  DWORD ContiguousSize() const;
  const BYTE* Start() const { return m_buffer.data() + m_start; }
  bool HasBuffer() const { return !m_buffer.empty(); }

  DWORD BufferSize() const { return static_cast<DWORD>(m_buffer.size()); }
  DWORD StartOffset() const { return m_start; }
  DWORD DataSize() const { return m_dataSize; }
  DWORD EndGap() const { return m_endGap; }
  DWORD LastOffset() const { return m_lastOffset; }

 private:
  bool Wraps() const { return BufferSize() < uint64_t(m_start) + m_dataSize + m_endGap; }
  std::vector<BYTE> m_buffer;
  DWORD m_start = 0;
  DWORD m_dataSize = 0;
  DWORD m_endGap = 0;
  DWORD m_lastOffset = 0;  // where the last packet went (observation)
};

class CHIDOptimizer : public IHidOptimizer {
 public:
  // Throws CYorbException* ("HIDOptimizer", 155) when its event cannot be made.
  explicit CHIDOptimizer(IUsbOptimizerHost* host);
  ~CHIDOptimizer() override;
  CHIDOptimizer(const CHIDOptimizer&) = delete;
  CHIDOptimizer& operator=(const CHIDOptimizer&) = delete;

  void ChangeCachingLevel(DWORD level) override;
  void CachedUrbToDevice(urb_container_header_t* container, DWORD size, DWORD pipeKey) override;
  DWORD CachedUrbFromDevice(const BYTE* packet, DWORD size, DWORD pipeKey) override;

  DWORD GetCachingLevel() const { return m_dwLevel.load(); }
  // Observation for tests: the pending ids and ring of a pipe; false when it has no record.
  bool GetPipeForTesting(DWORD pipeKey, std::vector<DWORD>* pending, CHidRing* ring);

  // Ring multiplier and sender period (ms, 0 = none: sent at once) per caching level; row 0 is
  // never selected.
  static constexpr DWORD kMultiplier[11] = {4, 3, 5, 5, 5, 6, 6, 7, 10, 15, 100};
  static constexpr DWORD kPeriodMs[11] = {60, 100, 90, 80, 70, 60, 50, 40, 30, 30, 0};
  // The largest ring one pipe may hold.
  static constexpr uint64_t kMaxRing = 16u << 20;
  // Client URBs one pipe remembers as pending; a client that keeps more pending on one
  // interrupt pipe loses the oldest ids (their cancels then go to the device unchanged).
  static constexpr size_t kMaxPending = 256;

 private:
  struct CachedUrbPipe {
    std::deque<DWORD> pending;
    std::vector<BYTE> saved;
    CHidRing ring;
    DWORD unitSize = 0;
  };
  // Moves the newest packets of a pipe's ring that fit into a new ring of `size` bytes;
  // false (the old ring kept) when it cannot be made.
  static bool ResizeRing(CachedUrbPipe& pipe, uint64_t size);

  static DWORD SendThreadProc(void* p);
  void CachedURBSendThread();
  bool StartSender();
  void ClearAll();
  static bool IsCachedKey(DWORD key) { return PipeKeyIsIn(key) && PipeKeyType(key) == 3; }

  IUsbOptimizerHost* m_pHost;
  std::atomic<DWORD> m_dwLevel{10};
  HANDLE m_hThread = nullptr;
  CRITICAL_SECTION m_cs;
  std::map<DWORD, CachedUrbPipe> m_pipes;  // guarded by m_cs
  HANDLE m_hevCachedUrb = nullptr;
  HANDLE m_hevStop;  // the device's, not owned
  std::atomic<bool> m_bQuit{false};
};
