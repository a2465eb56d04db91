// Interrupt caching: see usb/hid_optimizer.h.
#include "usb/hid_optimizer.h"
#include "foundation/yorbkit/locks.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pal/sync.h"
#include "pal/thread.h"
#include "usb/net_urb.h"
#include "usb/usb_client.h"
#include "usb/usb_support.h"

using usbsupport::Log;

namespace {
using CsLock = yorbkit::CCritSecLock;
constexpr DWORD kTraceLevel = 9;
}  // namespace

// =============================================================================================
// Ring
// =============================================================================================

bool CHidRing::Allocate(DWORD size) {
  // Starts with an empty ring of the given size. When memory runs out the ring is left without a
  // buffer and false is returned.
  try {
    m_buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    m_buffer.clear();
    return false;
  }
  m_start = m_dataSize = m_endGap = 0;
  return true;
}

// Each packet carries its own length in the DWORD at offset 4. A length counts if it covers at
// least those 8 bytes, stays within the stored data and does not run past the buffer end, as
// AddData never splits a packet. Anything else empties the ring. 0 therefore means that nothing is
// left, and callers end their loops on it.
DWORD CHidRing::FirstPacketSize() {
  if (m_dataSize == 0) return 0;
  const uint64_t size = BufferSize();
  if (uint64_t(m_start) + 8 <= size) {
    const DWORD n = NetGet<DWORD>(m_buffer.data(), m_start + 4);
    if (n >= 8 && n <= m_dataSize && uint64_t(m_start) + n <= size) return n;
  }
  // Not a packet this ring stored: start over rather than walk garbage.
  m_start = m_dataSize = m_endGap = 0;
  return 0;
}

// The bytes that can be read from the start in one piece. When the data goes on at the front, that
// is the part before the end gap: with 100 bytes, start 60 and gap 10 it is 30.
DWORD CHidRing::ContiguousSize() const {
  return Wraps() ? BufferSize() - m_start - m_endGap : m_dataSize;
}

// Removes n bytes at the front, which must be whole packets so that the new start is again a
// packet header. More than is stored is ignored.
void CHidRing::SkipData(DWORD n) {
  if (n > m_dataSize) return;
  uint64_t start = uint64_t(m_start) + n;
  // The data at the end is used up when the new start reaches the gap, and the rest lies at offset
  // 0. With 100 bytes, start 60 and gap 10, skipping 30 gives 90 + 10 = 100, so the start returns
  // to 0 and the gap is gone.
  if (start > BufferSize() || start + m_endGap >= BufferSize()) {
    start = 0;
    m_endGap = 0;
  }
  m_dataSize -= n;
  m_start = static_cast<DWORD>(start);
  if (m_dataSize == 0) m_start = m_endGap = 0;
  Log(kTraceLevel, u"CHIDOptimizer::SkipData: Skipped %d, new start: %d, new size: %d, buffer size: %d",
      n, m_start, m_dataSize, BufferSize());
}

// Stores one packet in one piece and drops the oldest packets when room is short. Returns 1, or 0
// with the ring unchanged when the packet is empty or larger than the whole buffer.
DWORD CHidRing::AddData(const BYTE* p, DWORD n) {
  const uint64_t size = BufferSize();
  if (n > size || n == 0) return 0;
  // The end gap counts as occupied because nothing can be stored in it. It is looked at again
  // after each skip, since a skip may remove it.
  while (size < uint64_t(m_dataSize) + m_endGap + n) {
    const DWORD first = FirstPacketSize();
    if (first == 0) break;
    SkipData(first);
  }
  if (m_dataSize == 0) m_start = m_endGap = 0;
  uint64_t dest;
  if (Wraps()) {
    // The new packet goes behind the data already at the front. With 100 bytes, start 60, gap 10
    // and 50 stored, 30 lie at the end, so the offset is 50 - 30 = 20.
    dest = m_dataSize - (size - m_start - m_endGap);
    Log(kTraceLevel, u"CHIDOptimizer::AddData: Data is going through end, calculate needed offset");
  } else if (size < uint64_t(m_start) + m_dataSize + n) {
    // The packet goes to the front: make room there first, so it never meets the oldest data.
    while (m_dataSize > 0 && m_start < n) {
      const DWORD first = FirstPacketSize();
      if (first == 0) break;
      SkipData(first);
    }
    if (m_dataSize == 0) {
      m_start = m_endGap = 0;
    } else {
      // Remembers the unused bytes at the end so that readers know where to turn. With 100 bytes,
      // start 50, 40 stored and a packet of 30, the end has 10 left: the gap becomes 10 and the
      // packet goes to offset 0.
      m_endGap = static_cast<DWORD>(size - m_start - m_dataSize);
      Log(kTraceLevel, u"CHIDOptimizer::AddData: New data is need going through end, unusedAtEnd=%d",
          m_endGap);
    }
    dest = 0;
  } else {
    dest = uint64_t(m_start) + m_dataSize;
    Log(kTraceLevel, u"CHIDOptimizer::AddData: Data fit to buffer");
  }
  std::memcpy(m_buffer.data() + dest, p, n);
  m_dataSize += n;
  m_lastOffset = static_cast<DWORD>(dest);
  Log(kTraceLevel, u"CHIDOptimizer::AddData: added %d, to offset %d, buffer size: %d, data size: %d",
      n, static_cast<DWORD>(dest), BufferSize(), m_dataSize);
  return 1;
}

// =============================================================================================
// Optimizer
// =============================================================================================

CHIDOptimizer::CHIDOptimizer(IUsbOptimizerHost* host)
    : m_pHost(host), m_hevStop(host->GetStopEvent()) {
  // A manual-reset event: it stays set until the sender resets it after a pass. It is created
  // before the critical section, so a throw here, after which no destructor runs, leaves nothing
  // to delete.
  m_hevCachedUrb = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevCachedUrb) {
    const DWORD error = GetLastError();
    Log(kLogError, u"CHIDOptimizer::CUsbDevice: Can`t create CachedUrb event");
    usbsupport::Throw(error, u"HIDOptimizer", 155);
  }
  InitializeCriticalSection(&m_cs);
}

CHIDOptimizer::~CHIDOptimizer() {
  // The flag is set before the event, so a sender woken by it finds the flag. The thread must have
  // ended before the pipes, the event and the critical section it uses are taken down.
  m_bQuit = true;
  SetEvent(m_hevCachedUrb);
  if (m_hThread) {
    if (WaitForSingleObject(m_hThread, 10000) != WAIT_OBJECT_0) {
      // It must not outlive the objects it uses: keep waiting (its sends are bounded).
      Log(kLogError, u"CHIDOptimizer::~CHIDOptimizer: sender thread does not end");
      WaitForSingleObject(m_hThread, INFINITE);
    }
    CloseHandle(m_hThread);
  }
  ClearAll();
  CloseHandle(m_hevCachedUrb);
  DeleteCriticalSection(&m_cs);
}

// The sender is started by the first URB that is to be cached; later calls find it there. After a
// failure the next such URB tries again.
bool CHIDOptimizer::StartSender() {
  if (m_hThread) return true;
  DWORD id = 0;
  m_hThread = CreateThread(nullptr, 0, &CHIDOptimizer::SendThreadProc, this, 0, &id);
  return m_hThread != nullptr;
}

// Takes m_cs itself. Pending ids, saved URBs and answers not yet sent are dropped together.
void CHIDOptimizer::ClearAll() {
  CsLock lock(&m_cs);
  m_pipes.clear();
}

void CHIDOptimizer::ChangeCachingLevel(DWORD level) {
  // The level indexes kMultiplier and kPeriodMs, so 0 and anything above 10 become 10, the level
  // at which each stored answer wakes the sender.
  if (level == 0 || level > 10) level = 10;
  if (level == m_dwLevel.load()) return;
  Log(kTraceLevel, u"CUsbDevice::ChangeCachingLevel: New caching level: %d", level);
  CsLock lock(&m_cs);
  for (auto& [key, pipe] : m_pipes) {
    if (!pipe.ring.HasBuffer()) continue;
    // If the resize fails, the pipe keeps its old ring and goes on with that.
    ResizeRing(pipe, uint64_t(kMultiplier[level]) * pipe.unitSize);
  }
  m_dwLevel = level;
  // Wakes the sender, which otherwise would sleep out the old level's period before it reads the
  // new one.
  SetEvent(m_hevCachedUrb);
}

// The caller holds m_cs. The new ring is allocated before the old one is touched, so false leaves
// the stored packets as they were. The size is checked in 64 bits, before the cast could cut it.
bool CHIDOptimizer::ResizeRing(CachedUrbPipe& pipe, uint64_t size) {
  CHidRing fresh;
  if (size == 0 || size > kMaxRing || !fresh.Allocate(static_cast<DWORD>(size))) return false;
  // Only the newest packets that fit the new ring move over.
  while (pipe.ring.DataSize() > size) {
    const DWORD first = pipe.ring.FirstPacketSize();
    if (first == 0) break;
    pipe.ring.SkipData(first);
  }
  // Moves the packets over one by one, oldest first. This keeps their order and removes any end
  // gap, as the new ring starts empty and has room for them all.
  for (DWORD first; (first = pipe.ring.FirstPacketSize()) > 0;) {
    fresh.AddData(pipe.ring.Start(), first);
    pipe.ring.SkipData(first);
  }
  pipe.ring = std::move(fresh);
  return true;
}

void CHIDOptimizer::CachedUrbToDevice(urb_container_header_t* container, DWORD size,
                                      DWORD pipeKey) {
  if (!container || size < sizeof(urb_container_header_t)) return;
  const BYTE* c = reinterpret_cast<const BYTE*>(container);
  // The function code lies at bytes 26 and 27, so it is read when at least 28 bytes are there;
  // 0xFFFF stands for a container without one.
  const USHORT function = size >= 28 ? NetGet<USHORT>(c, 26) : 0xFFFF;
  if (container->iocode == IOCTL_INTERNAL_USB_SUBMIT_URB && container->flags == ZQ_CONTAINER_FLAG_CANCEL) {
    CsLock lock(&m_cs);
    auto it = m_pipes.find(pipeKey);
    if (it == m_pipes.end()) return;
    if (!it->second.pending.empty()) {
      // The cancel is redirected to the oldest pending id on the pipe, by rewriting the caller's
      // container in place. Without a pending id the container keeps its own.
      container->irp_id = it->second.pending.front();
      it->second.pending.pop_front();
      Log(kTraceLevel, u"CachedUrbToDevice: Virt side canceled URB on pipe %x", pipeKey);
    } else {
      Log(kTraceLevel, u"CachedUrbToDevice: Virt side wants to cancel URB on pipe %x, but there is no "
             u"uncompleted URB`s left",
          pipeKey);
    }
    return;
  }
  if (container->iocode == IOCTL_INTERNAL_USB_SUBMIT_URB && function == URB_FUNCTION_ABORT_PIPE) {
    CsLock lock(&m_cs);
    auto it = m_pipes.find(pipeKey);
    if (it != m_pipes.end()) {
      Log(kTraceLevel, u"CachedUrbToDevice: Abort pipe, clear cached URBs on pipe %x", pipeKey);
      // This drops the answers not yet sent as well. Until a new transfer URB creates the pipe
      // again, CachedUrbFromDevice returns 0 for it.
      m_pipes.erase(it);
    }
  } else if (container->iocode == IOCTL_INTERNAL_USB_RESET_PORT) {
    Log(kTraceLevel, u"CachedUrbToDevice: Reset port, clear all cached URBs");
    ClearAll();
  }
  if (!IsCachedKey(pipeKey) || container->iocode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
      function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    return;
  if (!StartSender()) return;  // the pipe goes uncached
  // Added in 64 bits so that a large datasize cannot wrap; a container that claims more data than
  // was passed in is not cached.
  const uint64_t total = uint64_t(sizeof(urb_container_header_t)) + container->datasize;
  if (total > size) return;
  CsLock lock(&m_cs);
  auto it = m_pipes.find(pipeKey);
  if (it != m_pipes.end()) {
    // Keeps the list bounded: at kMaxPending the oldest id makes room for the new one.
    if (it->second.pending.size() >= kMaxPending) it->second.pending.pop_front();
    it->second.pending.push_back(container->irp_id);
    Log(kTraceLevel, u"CachedUrbToDevice: Additional cached urb on pipe %x", pipeKey);
    return;
  }
  CachedUrbPipe pipe;
  try {
    // The whole first container is kept as the template that CachedUrbFromDevice submits again
    // after each good answer; later URBs add just their ids.
    pipe.saved.assign(c, c + total);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"CachedUrbToDevice: Not enough memory");
    return;
  }
  pipe.pending.push_back(container->irp_id);
  m_pipes.emplace(pipeKey, std::move(pipe));
  Log(kTraceLevel, u"CachedUrbToDevice: First cached urb on pipe %x", pipeKey);
}

// Returns 1 when the answer has been dealt with here and 0 when the caller has to pass it to the
// client itself, as for a pipe that is not cached. A good answer is resubmitted first and then
// stored for the sender.
DWORD CHIDOptimizer::CachedUrbFromDevice(const BYTE* packet, DWORD size, DWORD pipeKey) {
  Log(kTraceLevel, u"CachedUrbFromDevice: Interrupt-IN pipe: %x", pipeKey);
  if (!packet || size < kNetUrbInterruptHeader) return 0;
  CsLock lock(&m_cs);
  auto it = m_pipes.find(pipeKey);
  if (it == m_pipes.end()) return 0;
  CachedUrbPipe& pipe = it->second;
  const DWORD irp = NetGet<DWORD>(packet, 16);
  const DWORD status = NetGet<DWORD>(packet, 22);
  auto forget = [&pipe, irp] {
    auto p = std::find(pipe.pending.begin(), pipe.pending.end(), irp);
    if (p != pipe.pending.end()) pipe.pending.erase(p);
  };
  // The saved URB goes out again under the id that has just completed, so that id can stay in the
  // pending list.
  NetSet<DWORD>(pipe.saved.data(), offsetof(urb_container_header_t, irp_id), irp);
  if (status == USBD_STATUS_CANCELED) {
    // A cancelled URB is neither submitted again nor stored for the client.
    forget();
    Log(kTraceLevel, u"CachedUrbFromDevice: URB cancelled on pipe %x, id=%d", pipeKey, irp);
    return 1;
  }
  if (status != 0) {
    // A failed completion (a halted endpoint) is answered once and not polled again: the
    // device would fail it again at once, for ever. The client's next URB on the pipe, after
    // its recovery, starts the polling anew.
    forget();
    Log(kTraceLevel, u"CachedUrbFromDevice: URB failed on pipe %x, id=%d, status=%x: not resubmitted",
        pipeKey, irp, status);
  } else if (!m_pHost->SubmitContainer(pipe.saved.data(), static_cast<DWORD>(pipe.saved.size()))) {
    Log(kLogError, u"CachedUrbFromDevice: Urb submitting failed");
    // The polling of this id ends here, but the answer in hand is still valid and goes into the
    // ring below.
    forget();
  }
  const DWORD level = m_dwLevel.load();
  // The ring holds the level's number of the largest packets the endpoint gives; a report
  // larger than that grows it.
  const DWORD unit = std::max<DWORD>(size, kNetUrbInterruptHeader + m_pHost->GetMaxPacketSize(pipeKey));
  // The ring is made at the first answer, when the size of a real report is known. For a unit of
  // 40 bytes and a multiplier of 5 it would be 200 bytes.
  if (!pipe.ring.HasBuffer()) {
    const uint64_t ringSize = uint64_t(unit) * kMultiplier[level];
    if (ringSize > kMaxRing || !pipe.ring.Allocate(static_cast<DWORD>(ringSize))) {
      // No ring: this answer goes to the client directly.
      return 0;
    }
    pipe.unitSize = unit;
    Log(kTraceLevel, u"CachedUrbFromDevice: First answer on cached urb on pipe %x, buffer created, size: %d",
        pipeKey, static_cast<DWORD>(ringSize));
  } else if (size > pipe.unitSize) {
    // The packets already stored survive the growth. If it fails, the old ring stays and AddData
    // decides whether the report still fits.
    if (ResizeRing(pipe, uint64_t(size) * kMultiplier[level])) {
      pipe.unitSize = size;
      Log(kTraceLevel, u"CachedUrbFromDevice: ring of pipe %x grown for a report of %d bytes",
          pipeKey, size);
    }
  }
  const DWORD before = pipe.ring.DataSize();
  if (!pipe.ring.AddData(packet, size)) {
    // Larger than any ring the pipe may have: sent directly rather than lost.
    return 0;
  }
  const DWORD after = pipe.ring.DataSize();
  // A total that did not grow means that old packets were dropped. With 90 before, 80 after and 30
  // added, 90 - 80 + 30 = 40 bytes went. A smaller loss than the addition is logged as a plain
  // add.
  if (after > before) {
    Log(kTraceLevel, u"CachedUrbFromDevice: Added %d, total: %d", size, after);
  } else {
    Log(kTraceLevel, u"CachedUrbFromDevice: Added with truncate added: %d, total: %d, truncated: %d", size,
        after, before - after + size);
  }
  // Level 10 sends without waiting for a period; at other levels the answer stays in the ring
  // until the sender next wakes.
  if (level == 10) SetEvent(m_hevCachedUrb);
  return 1;
}

// Copies the state out under the lock, so the caller may look at it while the sender runs. Either
// pointer may be null.
bool CHIDOptimizer::GetPipeForTesting(DWORD pipeKey, std::vector<DWORD>* pending, CHidRing* ring) {
  CsLock lock(&m_cs);
  auto it = m_pipes.find(pipeKey);
  if (it == m_pipes.end()) return false;
  if (pending) pending->assign(it->second.pending.begin(), it->second.pending.end());
  if (ring) *ring = it->second.ring;
  return true;
}

DWORD CHIDOptimizer::SendThreadProc(void* p) {
  static_cast<CHIDOptimizer*>(p)->CachedURBSendThread();
  return 0;
}

void CHIDOptimizer::CachedURBSendThread() {
  // Read once when the thread starts and then used for its whole life.
  const bool batched = (m_pHost->GetClientFlags() & kUsbClientBatchedInterrupt) != 0;
  auto stopping = [this] {
    return m_bQuit.load() || (m_hevStop && WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0);
  };
  for (;;) {
    // Read anew in each round, so a changed level takes effect at the next wait. A period of 0
    // means no timeout, just events.
    const DWORD level = m_dwLevel.load();
    const DWORD timeout = kPeriodMs[level] ? kPeriodMs[level] : INFINITE;
    HANDLE handles[2] = {m_hevCachedUrb, m_hevStop};
    const DWORD r = WaitForMultipleObjects(m_hevStop ? 2 : 1, handles, FALSE, timeout);
    // The stop event and a failed wait both end the thread here.
    if (r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT) break;
    // With both events set, the wait reports the first handle, so the stop has to be asked for
    // separately.
    if (stopping()) break;
    CsLock lock(&m_cs);
    for (auto& [key, pipe] : m_pipes) {
      while (pipe.ring.FirstPacketSize() > 0) {
        if (stopping()) break;
        // A batched client gets all packets up to the turn of the ring in one send, any other
        // client one packet at a time.
        const DWORD n = batched ? pipe.ring.ContiguousSize() : pipe.ring.FirstPacketSize();
        // The data is skipped after a successful send, so a failed one leaves it at the front for
        // the next round, and the loop goes on with the next pipe.
        if (!m_pHost->SendToClient(pipe.ring.Start(), n)) {
          Log(kLogError, u"CachedURBSendThread: SendDeviceUrb failed");
          break;
        }
        Log(kTraceLevel, u"CachedURBSendThread: Removed. Before. size: %d, total: %d, start: %d", n,
            pipe.ring.DataSize(), pipe.ring.StartOffset());
        pipe.ring.SkipData(n);
        Log(kTraceLevel, u"CachedURBSendThread: Removed. After. size: %d, total: %d, start: %d", n,
            pipe.ring.DataSize(), pipe.ring.StartOffset());
      }
    }
    // Still under m_cs, which CachedUrbFromDevice holds while it stores and signals: an answer
    // that comes after this pass sets the event after the reset and is not overlooked.
    ResetEvent(m_hevCachedUrb);
  }
}
