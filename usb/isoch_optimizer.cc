// Isochronous stream optimizers.
#include "usb/isoch_optimizer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "foundation/yorbkit/locks.h"
#include "pal/sync.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using yorbkit::__auto_locker;

namespace {

// Trace level of the optimizers' stages.
constexpr DWORD kStage = 9;

constexpr DWORD kMaxDword = std::numeric_limits<DWORD>::max();

// Microseconds from the performance counter, computed as whole seconds plus a remainder. With a
// frequency of 10,000,000 and a count of 25,000,005, c / f gives 2 s, the remainder 5,000,005
// gives 500,000 us, and the result is 2,500,000. A frequency of zero or less yields 0 instead of a
// division by zero.
uint64_t RealClockUs() {
  LARGE_INTEGER count{}, frequency{};
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  // Split so that the multiplication cannot overflow.
  uint64_t c = static_cast<uint64_t>(count.QuadPart);
  uint64_t f = static_cast<uint64_t>(frequency.QuadPart);
  return (c / f) * 1000000ull + (c % f) * 1000000ull / f;
}

// Null selects the real clock. The pointer is atomic because IsochNowUs reads it without a lock,
// from the sender thread as well as from the URB paths.
std::atomic<IsochClockFn> g_clock{nullptr};

// Converts to DWORD by clamping at the largest value, so a very long time reads as "very long"
// instead of wrapping round to a short one.
DWORD Saturate(uint64_t v) { return v > kMaxDword ? kMaxDword : static_cast<DWORD>(v); }

// Adds with saturation. The sum is formed in 64 bits, so 4,294,967,000 + 1,000 ends at
// 4,294,967,295 and not at a small number that would look like room in the driver. A failed
// exchange reloads cur, and the sum is then worked out again from the fresh value.
void AtomicAdd(std::atomic<DWORD>& a, DWORD d) {
  DWORD cur = a.load();
  while (!a.compare_exchange_weak(cur, Saturate(uint64_t(cur) + d))) {
  }
}
// Counters never wrap below zero: an answer that arrives for a URB counted before a Clear
// must not turn "nothing queued" into four thousand seconds queued.
void AtomicSub(std::atomic<DWORD>& a, DWORD d) {
  DWORD cur = a.load();
  // The clamp is part of the exchanged value, so no other thread can see a wrapped counter in
  // between: 5 minus 8 is stored directly as 0.
  while (!a.compare_exchange_weak(cur, cur > d ? cur - d : 0)) {
  }
}
// Lowers the counter to limit but does not raise it. The comparison is repeated after a lost
// exchange, because another thread may have brought the value under the limit meanwhile.
void AtomicMin(std::atomic<DWORD>& a, DWORD limit) {
  DWORD cur = a.load();
  while (cur > limit && !a.compare_exchange_weak(cur, limit)) {
  }
}

// Whole milliseconds, rounded down: 1,999 us gives 1. A start time later than nowUs, possible when
// two threads stamp the time in turn, gives 0 instead of a huge unsigned difference.
DWORD ElapsedMs(uint64_t fromUs, uint64_t nowUs) {
  return nowUs > fromUs ? Saturate((nowUs - fromUs) / 1000) : 0;
}

}  // namespace

uint64_t IsochNowUs() {
  IsochClockFn clock = g_clock.load();
  return clock ? clock() : RealClockUs();
}

void SetIsochClockForTesting(IsochClockFn clock) { g_clock.store(clock); }

// Read by copy, because a container inside a byte buffer need not be aligned for a DWORD. The
// value counts the bytes after the container header, and it is the sender's claim: callers have to
// compare it with the size they really hold.
DWORD ContainerDataSize(const urb_container_header_t* container) {
  DWORD v;
  std::memcpy(&v, reinterpret_cast<const BYTE*>(container) + offsetof(urb_container_header_t, datasize),
              sizeof v);
  return v;
}

DWORD ContainerIrpId(const urb_container_header_t* container) {
  DWORD v;
  std::memcpy(&v, reinterpret_cast<const BYTE*>(container) + offsetof(urb_container_header_t, irp_id),
              sizeof v);
  return v;
}

// Checks a container and fills the view with bounds that later reads rely on. It returns false for
// anything but an isochronous transfer whose fixed part fits, which is how the callers tell stream
// URBs from others on the same path.
bool ViewIsochUrb(urb_container_header_t* container, DWORD size, IsochUrbView* view) {
  constexpr size_t kHdr = sizeof(urb_container_header_t);
  constexpr size_t kPackets = offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
  if (!container || size < kHdr) return false;
  // The smaller of the claimed and the actual size counts. The subtraction cannot go below zero,
  // since size was compared with the header just above.
  uint64_t available = std::min<uint64_t>(ContainerDataSize(container), size - kHdr);
  if (available < kPackets) return false;
  const BYTE* urb = reinterpret_cast<const BYTE*>(container) + kHdr;
  view->urb = urb;
  uint64_t length = view->Field<USHORT>(offsetof(_URB_HEADER, Length));
  // Length has to cover the fixed part, or the subtraction for the packet count below would wrap,
  // and it must stay inside the container, or the data pointer would lie past its end.
  if (view->Field<USHORT>(offsetof(_URB_HEADER, Function)) != URB_FUNCTION_ISOCH_TRANSFER ||
      length < kPackets || length > available) {
    // The view already pointed at the URB for the field reads above; a refused container leaves it
    // null again.
    view->urb = nullptr;
    return false;
  }
  // The packet count is cut to the descriptors that really fit within Length. With 100 bytes after
  // the fixed part and 12-byte descriptors, a claimed count of 50 becomes 8, so loops up to
  // view.packets stay inside the URB.
  view->packets = static_cast<ULONG>(
      std::min<uint64_t>(view->Field<ULONG>(offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets)),
                         (length - kPackets) / sizeof(USBD_ISO_PACKET_DESCRIPTOR)));
  // The transfer data starts right behind the URB's own Length, and dataLength is what remains of
  // the container. It can be 0 for a request that carries no data.
  view->data = urb + length;
  view->dataLength = static_cast<size_t>(available - length);
  return true;
}

// ---------------------------------------------------------------------------------------------
// CDataBuffer

CDataBuffer::CDataBuffer(size_t capacity) { m_Block.resize(capacity); }

// Appends n bytes and returns false, with the content unchanged, when memory runs out. Growing by
// n is enough because the move below joins the space in front of the data with the space behind
// it.
bool CDataBuffer::Append(const void* bytes, size_t n) {
  if (n == 0) return true;
  size_t size = Size();
  if (m_Block.size() - size < n) {
    try {
      m_Block.resize(m_Block.size() + n);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // Data to the block start, so the free space is all at the end.
  if (m_nRead != 0) {
    // Needed even when nothing was grown. In a block of 10 with read offset 6 and write offset 9,
    // 7 bytes are free but just 1 of them is at the end; after the move the 3 data bytes lie at 0
    // and 5 more fit behind them. The ranges may overlap, hence memmove.
    std::memmove(m_Block.data(), m_Block.data() + m_nRead, size);
    m_nRead = 0;
    m_nWrite = size;
  }
  std::memcpy(m_Block.data() + m_nWrite, bytes, n);
  m_nWrite += n;
  return true;
}

// Takes at most n bytes and returns how many it took. Once the buffer is drained both offsets go
// back to 0, which spares the next Append its move.
size_t CDataBuffer::Read(void* destination, size_t n) {
  size_t count = std::min(n, Size());
  if (count) std::memcpy(destination, m_Block.data() + m_nRead, count);
  m_nRead += count;
  if (m_nRead == m_nWrite) m_nRead = m_nWrite = 0;
  return count;
}

void CDataBuffer::Swap(CDataBuffer& other) noexcept {
  m_Block.swap(other.m_Block);
  std::swap(m_nRead, other.m_nRead);
  std::swap(m_nWrite, other.m_nWrite);
}

// ---------------------------------------------------------------------------------------------
// IIsochOptimizerByDir

IIsochOptimizerByDir::IIsochOptimizerByDir(IUsbOptimizerHost* pDevice, uint32_t nInterface,
                                           DWORD dwPipeKey, DWORD dwInStackMs, uint8_t bInterval)
    : m_nInterface(nInterface), m_dwPipeKey(dwPipeKey), m_pDevice(pDevice) {
  yorbkit::InitCritSec(&m_cs);
  m_dwSpeed = pDevice ? pDevice->GetSpeed() : 0;
  // At these two speeds a packet stands for one 1 ms frame and bInterval is not used. In the other
  // case the unit is the 125 us microframe.
  if (m_dwSpeed == 1 || m_dwSpeed == 2) {
    m_dwUsInPacket = 1000;
  } else {
    // bInterval comes from the device's descriptor: outside 1..16 it is taken as the nearest
    // value the standard allows (a shift by -1 or by 32 and more means nothing).
    unsigned interval = std::clamp<unsigned>(bInterval, 1, 16);
    // The interval is an exponent: 1 gives 125 us, 4 gives 8 * 125 = 1,000 us, and the largest,
    // 16, gives 32,768 * 125 = 4,096,000 us, which fits in 32 bits.
    m_dwUsInPacket = (1u << (interval - 1)) * 125;
  }
  // Clamped in milliseconds before the conversion, so that a large configured value is cut before
  // it is multiplied.
  m_dwSimultaneouslyInDriverMaxUs = std::min(dwInStackMs, kMaxInStackMs) * 1000;
}

IIsochOptimizerByDir::~IIsochOptimizerByDir() { yorbkit::DeleteCritSec(&m_cs); }

// The stream time a URB covers: 8 packets of 125 us make 1,000 us. A container that is not a valid
// isochronous URB counts as 0, so adding or subtracting it leaves the counters alone.
DWORD IIsochOptimizerByDir::UrbUs(urb_container_header_t* container, DWORD size) const {
  IsochUrbView view;
  if (!ViewIsochUrb(container, size, &view)) return 0;
  return Saturate(uint64_t(m_dwUsInPacket) * view.packets);
}

// ---------------------------------------------------------------------------------------------
// CIsochronousOptimizerIn

CIsochronousOptimizerIn::CIsochronousOptimizerIn(IUsbOptimizerHost* pDevice, uint32_t nInterface,
                                                 uint8_t bClass, DWORD dwPipeKey,
                                                 DWORD dwInStackMs, uint8_t bInterval)
    : IIsochOptimizerByDir(pDevice, nInterface, dwPipeKey, dwInStackMs, bInterval),
      m_bInterfaceClass(bClass) {
  m_nUniqId = pDevice ? pDevice->GetUniqId() : 0;
  m_llLastCompletionUs = IsochNowUs();
  yorbkit::InitCritSec(&m_csData);
  // Both events reset themselves when a wait consumes them. A stop request therefore ends one
  // sender, and one wake-up of the sender uses up one data signal.
  m_hevStop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  m_hevData = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CIsochronousOptimizerIn::~CIsochronousOptimizerIn() {
  // Stops the stream and the sender first. Afterwards the thread has either been joined or is held
  // in m_hStuckSender, and the events and m_csData may go only when it no longer runs.
  ZeroBandwidth();
  if (m_hStuckSender) {
    // It uses this object: it must end before the object goes (its sends are bounded by the
    // session's own time-outs).
    Log(kLogError, u"CIsochronousOptimizerIn::~CIsochronousOptimizerIn: waiting for the sender thread");
    WaitForSingleObject(m_hStuckSender, INFINITE);
    CloseHandle(m_hStuckSender);
    m_hStuckSender = nullptr;
  }
  if (m_hevStop) CloseHandle(m_hevStop);
  if (m_hevData) CloseHandle(m_hevData);
  yorbkit::DeleteCritSec(&m_csData);
}

// Only raises the flag. The URBs are submitted by the next TryToRestoreFlow, which normally comes
// with the client's next request, because that needs a template too.
void CIsochronousOptimizerIn::Activate() {
  m_bActive = 1;
  Log(kStage, u"CIsochronousOptimizerIn::m_bActive");
}

bool CIsochronousOptimizerIn::HasSender() {
  __auto_locker lock(&m_cs);
  lock.Lock();
  return m_hSender != nullptr;
}

// The client's first valid request becomes the template that is submitted over and over; later
// requests are not queued and just give the flow a chance to start. The result is 0 on each path,
// which tells the caller not to submit the client's URB itself.
DWORD CIsochronousOptimizerIn::AddUrbToCaching(urb_container_header_t* container, DWORD size,
                                               DWORD pipeKey) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  if (m_Template.empty()) {
    IsochUrbView view;
    // Only a well-formed isochronous request can stand for the stream.
    if (!ViewIsochUrb(container, size, &view)) return 0;
    size_t length = sizeof(urb_container_header_t) + ContainerDataSize(container);
    try {
      m_Template.assign(reinterpret_cast<const BYTE*>(container),
                        reinterpret_cast<const BYTE*>(container) + length);
    } catch (const std::bad_alloc&) {
      return 0;  // no memory: the stream starts with a later URB
    }
    // Set before the thread is created, since NetSendThread reads the id once at its start and
    // puts it in the header of its messages.
    m_dwTemplateIrpId = ContainerIrpId(container);
    Log(kStage, u"CIsochronousOptimizerOut::AddUrbToCaching: first urb");
    // A wait of 0 ms only asks whether the earlier sender has ended by now; if so its handle is
    // closed and a new sender may start.
    if (m_hStuckSender && WaitForSingleObject(m_hStuckSender, 0) == WAIT_OBJECT_0) {
      CloseHandle(m_hStuckSender);
      m_hStuckSender = nullptr;
    }
    // Not while an earlier sender still lives: it shares the stop event, which a new start
    // would reset under it.
    if (m_hStuckSender) {
      Log(kLogError, u"CIsochronousOptimizerIn::AddUrbToCaching: the earlier sender thread has not ended");
    } else if (m_hevStop && m_hevData && !m_hSender) {
      // The stop event can still be set from last time: a sender that left through the device's
      // stop event or a failed wait did not consume it. Without this reset the new thread would
      // end at its first wait.
      ResetEvent(m_hevStop);
      m_hSender = CreateThread(nullptr, 0, &CIsochronousOptimizerIn::NetSendThreadProc, this, 0,
                               nullptr);
      if (!m_hSender) {
        Log(kLogError, u"CIsochronousOptimizerIn::AddUrbToCaching: can`t start the sender thread");
      }
    }
  }
  TryToRestoreFlow();
  return 0;
}

// Fills the driver up to the time limit with copies of the template; after that UrbCompleted keeps
// the level by replacing what completes. The callers hold m_cs. UrbCompleted subtracts under the
// same lock, so a completion on another thread cannot be subtracted before its URB is added here.
void CIsochronousOptimizerIn::TryToRestoreFlow() {
  if (!m_bActive || m_bFlowing || m_Template.empty()) return;
  DWORD us = UrbUs(reinterpret_cast<urb_container_header_t*>(m_Template.data()),
                   static_cast<DWORD>(m_Template.size()));
  if (us == 0) {
    // A template without packets covers no time: it would be submitted without end.
    Log(kLogError, u"CIsochronousOptimizerIn::TryToRestoreFlow: the first urb has no packets");
    return;
  }
  // The limit is tested before a submission, so the last URB may pass it. With a limit of 10,000
  // us and URBs of 4,000 us the level goes 4,000, 8,000, 12,000 and stops after three.
  while (m_dwInDriverUs.load() < m_dwSimultaneouslyInDriverMaxUs) {
    if (!m_pDevice->SubmitContainer(m_Template.data(), static_cast<DWORD>(m_Template.size()))) {
      Log(kLogError, u"CIsochronousOptimizerOut::TryToRestoreFlow: Can`t send urb");
      break;
    }
    AtomicAdd(m_dwInDriverUs, us);
  }
  Log(kStage, u"CIsochronousOptimizerOut::TryToRestoreFlow: OK, inDriver(us)=%d",
      m_dwInDriverUs.load());
  m_bFlowing = 1;
}

void CIsochronousOptimizerIn::SubtractInDriver(DWORD us) { AtomicSub(m_dwInDriverUs, us); }

// Keeps the stream running: the completed URB is replaced by a new submission of the template, and
// its data is handed to the sender thread through AppendPackets. While the level is steady
// m_dwInDriverUs is not touched, since one URB leaves and another enters; only a completion
// without a replacement is subtracted.
DWORD CIsochronousOptimizerIn::UrbCompleted(urb_container_header_t* container, DWORD size,
                                            DWORD pipeKey) {
  uint64_t now = IsochNowUs();
  DWORD sinceLast = ElapsedMs(m_llLastCompletionUs, now);
  m_llLastCompletionUs = now;
  DWORD us = UrbUs(container, size);
  __auto_locker lock(&m_cs);
  lock.Lock();
  // An inactive stream, or an abort or reset that has not completed yet, lets the driver run dry:
  // the URB is taken off the count, not replaced, and its data is dropped.
  if (!m_bActive || m_dwAbortStage || m_dwResetStage) {
    SubtractInDriver(us);
    return 1;
  }
  Log(kStage, u"CIsochronousOptimizerIn::UrbCompleted: time between completion: %d", sinceLast);
  if (m_Template.empty() ||
      !m_pDevice->SubmitContainer(m_Template.data(), static_cast<DWORD>(m_Template.size()))) {
    SubtractInDriver(us);
    Log(kLogError, u"CIsochronousOptimizerIn::UrbCompleted: Can`t send urb");
  }
  // Released before the data is copied, so that m_cs and m_csData are not held together here. The
  // resubmission is done first, which keeps the copying from delaying the driver's next URB.
  lock.Unlock();
  IsochUrbView view;
  if (ContainerDataSize(container) && ViewIsochUrb(container, size, &view) &&
      view.TransferBufferLength() != 0) {
    AppendPackets(view);
  }
  return 1;
}

// Stores each good packet in m_Current as its descriptor followed by its bytes, and counts it;
// NetSendThread sends that layout unchanged. Runs under m_csData, which keeps the bytes and
// m_nCurrentPackets in step for the sender.
void CIsochronousOptimizerIn::AppendPackets(const IsochUrbView& view) {
  __auto_locker lock(&m_csData);
  lock.Lock();
  size_t position = 0;
  bool appended = false;
  for (ULONG i = 0; i < view.packets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR packet = view.Packet(i);
    if (packet.Length == 0) continue;
    // Every packet's bytes lie back to back after the URB, each as long as its Length, good
    // or failed: the walk moves over each of them. One that claims more than the container
    // holds ends it.
    if (uint64_t(position) + packet.Length > view.dataLength) {
      Log(kLogError, u"CIsochronousOptimizerIn::UrbCompleted: packet %d runs past the data (%d bytes)",
          i, static_cast<DWORD>(view.dataLength));
      break;
    }
    // A failed packet is left out, but its bytes are still stepped over. With lengths 100, 50
    // (failed) and 80, the third packet is read at offset 150; without the step it would start at
    // 100, inside the failed one.
    if (packet.Status != 0) {
      position += packet.Length;
      continue;
    }
    if (!m_Current.Append(view.PacketBytes(i), sizeof packet) ||
        !m_Current.Append(view.data + position, packet.Length)) {
      Log(kLogError, u"CIsochronousOptimizerIn::UrbCompleted: no memory for the received data");
      break;
    }
    position += packet.Length;
    ++m_nCurrentPackets;
    appended = true;
  }
  // Packets stored before the walk broke off are announced as well. One signal covers the whole
  // URB.
  if (appended) {
    m_bCurrentHasData = 1;
    SetEvent(m_hevData);
  }
}

DWORD CIsochronousOptimizerIn::NetSendThreadProc(LPVOID self) {
  static_cast<CIsochronousOptimizerIn*>(self)->NetSendThread();
  return 0;
}

// Waits for data, moves everything gathered so far into one message under m_csData, and sends it
// with the lock released. Packets that arrive during a send pile up in m_Current and go out
// together in the next message.
void CIsochronousOptimizerIn::NetSendThread() {
  std::vector<BYTE> message(1674);
  IsochInMessageHeader header{};
  header.kind = eCtrlIsochIn;
  header.uniqId = m_nUniqId;
  header.irpId = m_dwTemplateIrpId.load();
  header.pipeKey = m_dwPipeKey;
  header.compressed = 0;
  uint64_t started = IsochNowUs();
  uint64_t totalSent = 0;
  HANDLE hostStop = m_pDevice ? m_pDevice->GetStopEvent() : nullptr;
  // When several events are set the lowest index wins, so our own stop comes before waiting data.
  // The device's event is last so that it can be left out by a count of 2 when there is none.
  HANDLE waits[3] = {m_hevStop, m_hevData, hostStop};
  DWORD waitCount = hostStop ? 3 : 2;
  for (;;) {
    DWORD w = WaitForMultipleObjects(waitCount, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) break;  // stop (ours or the device's), or a failed wait
    Log(kStage, u"CIsochronousOptimizerIn::NetSendThread: start data preparation.");
    __auto_locker lock(&m_csData);
    lock.Lock();
    uint64_t coveredUs = uint64_t(m_nCurrentPackets) * m_dwUsInPacket;
    // The backlog is measured in stream time: 80 packets of 125 us are 10,000 us. If a slow send
    // let it grow past the limit, all of it is thrown away, so the client skips ahead instead of
    // falling further behind.
    if (coveredUs >= kMaxPendingInUs + 1) {
      Log(kStage, u"CIsochronousOptimizerIn::NetSendThread: data skipped =%d bytes",
          Saturate(coveredUs));
      m_Current.Clear();
      m_nCurrentPackets = 0;
      continue;
    }
    // A wake-up can find nothing. If a second URB is appended between the first signal and this
    // lock, both go into one message while the second signal stays set and wakes the thread again.
    if (m_nCurrentPackets == 0) continue;
    size_t payload = m_Current.Size();
    uint64_t total = sizeof header + uint64_t(payload);
    // The message length is a 32-bit field, so a larger total could not be described to the
    // client.
    if (total > kMaxDword) {
      m_Current.Clear();
      m_nCurrentPackets = 0;
      continue;
    }
    // The buffer grows and is reused for later messages, so its size can exceed the current
    // message; total, not message.size(), is what gets sent.
    if (message.size() < total) {
      try {
        message.resize(static_cast<size_t>(total));
      } catch (const std::bad_alloc&) {
        Log(kLogError, u"CIsochronousOptimizerIn::NetSendThread: no memory for %d bytes", Saturate(total));
        m_Current.Clear();
        m_nCurrentPackets = 0;
        continue;
      }
    }
    header.totalLength = static_cast<uint32_t>(total);
    header.packetCount = m_nCurrentPackets;
    std::memcpy(message.data(), &header, sizeof header);
    m_Current.Read(message.data() + sizeof header, payload);
    Log(kStage,
        u"CIsochronousOptimizerIn::NetSendThread: nCurDescrNum=%d, dwCurDataSize=%d, total packetSize=%d",
        m_nCurrentPackets, static_cast<DWORD>(payload), static_cast<DWORD>(total));
    m_Current.Clear();
    m_nCurrentPackets = 0;
    if (m_bCurrentHasData) {
      m_bCurrentHasData = 0;
      // Buffer, packet count and flag change places together, or the count would no longer
      // describe the bytes in m_Current. If the buffer that comes in holds packets the event is
      // set again, because this wake-up has already consumed the earlier signal.
      m_Current.Swap(m_Spare);
      std::swap(m_nCurrentPackets, m_nSparePackets);
      std::swap(m_bCurrentHasData, m_bSpareHasData);
      if (m_nCurrentPackets) SetEvent(m_hevData);
      Log(kStage, u"CIsochronousOptimizerIn::NetSendThread: it`s last packet in frame");
    }
    // Must come before the send. UrbCompleted appends under this lock, and a client that reads
    // slowly would otherwise stall the device's completions.
    lock.Unlock();
    Log(kStage, u"CIsochronousOptimizerIn::NetSendThread: Start data send, size=%d",
        static_cast<DWORD>(total));
    uint64_t sendStart = IsochNowUs();
    // A failed send is not reported: the next message carries newer data.
    if (m_pDevice->SendToClient(message.data(), static_cast<DWORD>(total))) totalSent += total;
    uint64_t now = IsochNowUs();
    DWORD sinceStartMs = ElapsedMs(started, now);
    // Average in bytes per second since the thread started: 50,000 bytes in 250 ms give 200,000.
    // In the first millisecond the divisor is 0, so 0 is shown.
    DWORD speed = sinceStartMs ? Saturate(totalSent * 1000 / sinceStartMs) : 0;
    Log(kStage,
        u"CIsochronousOptimizerIn::NetSendThread: Data sent, %d byte sent in %dms, speed=%d B/s, TOTAL SENT=%d",
        static_cast<DWORD>(total), ElapsedMs(sendStart, now), speed, Saturate(totalSent));
  }
}

// The request raises the abort stage, which stops UrbCompleted from resubmitting. The completion
// starts the flow again from the kept template, so no new client request is needed for that.
void CIsochronousOptimizerIn::AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  Log(kStage, u"CIsochronousOptimizerIn::AbortPipe (%s): stage=%d, inDriver(us)=%d",
      complete ? u"Complition" : u"Request", m_dwResetStage.load(), m_dwInDriverUs.load());
  if (!complete) {
    m_dwAbortStage = 1;
    return;
  }
  m_dwAbortStage = 0;
  // With a reset still open the restart is left to ResetPipe's completion. Clear sets both stages
  // to 0, so calling it here would end the reset stage too early.
  if (!m_dwResetStage) {
    Log(kStage, u"CIsochronousOptimizerIn::AbortPipe: TryToRestoreFlow");
    Clear();
    TryToRestoreFlow();
  }
}

// Mirror of AbortPipe: whichever of the two completes last restarts the flow. The result is 0 for
// the request and for the completion.
DWORD CIsochronousOptimizerIn::ResetPipe(urb_container_header_t* container, DWORD size,
                                         DWORD complete) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  Log(kStage, u"CIsochronousOptimizerIn::ResetPipe (%s): stage=%d, inDriver(us)=%d",
      complete ? u"Complition" : u"Request", m_dwAbortStage.load(), m_dwInDriverUs.load());
  if (!complete) {
    m_dwResetStage = 1;
    return 0;
  }
  m_dwResetStage = 0;
  if (!m_dwAbortStage) {
    Log(kStage, u"CIsochronousOptimizerIn::ResetPipe: TryToRestoreFlow");
    Clear();
    TryToRestoreFlow();
  }
  return 0;
}

// Allows TryToRestoreFlow to run again. m_dwInDriverUs is left as it is on purpose: URBs still in
// the driver are counted there, and at zero the restart would submit a full load on top of them.
// The callers hold m_cs.
void CIsochronousOptimizerIn::Clear() {
  m_bFlowing = 0;
  m_dwAbortStage = 0;
  m_dwResetStage = 0;
}

void CIsochronousOptimizerIn::ControlTransfer(urb_container_header_t*, DWORD) {
  // Nothing changes for an audio streaming interface.
}

// Stops the stream when the interface is switched to a setting without pipes, and from the
// destructor. It also drops the template, so the next stream takes its template from a new client
// request and gets a new sender. URBs still in the driver are subtracted as they complete, because
// m_bActive is already 0.
void CIsochronousOptimizerIn::ZeroBandwidth() {
  HANDLE sender = nullptr;
  {
    __auto_locker lock(&m_cs);
    lock.Lock();
    Log(kStage, u"CIsochronousOptimizerIn::ZeroBandwidth");
    m_bActive = 0;
    Clear();
    m_Template.clear();
    m_Template.shrink_to_fit();
    if (m_hevData) ResetEvent(m_hevData);
    // The handle is taken out under the lock, so of two concurrent calls only one gets it to join
    // and close.
    sender = m_hSender;
    m_hSender = nullptr;
  }
  // Joined outside the lock: the sender may be inside a send to the client.
  if (sender) {
    SetEvent(m_hevStop);
    const DWORD joinMs = s_nSenderJoinMs.load();
    if (WaitForSingleObject(sender, joinMs) == WAIT_OBJECT_0) {
      CloseHandle(sender);
    } else {
      // A client that does not read holds the sender in its send: the interface change goes
      // on; the thread is joined later.
      Log(kLogError, u"CIsochronousOptimizerIn::ZeroBandwidth: the sender thread did not end in %d ms",
          joinMs);
      __auto_locker lock(&m_cs);
      lock.Lock();
      if (m_hStuckSender) {
        // Only one can be kept: the older one is waited for here (it had the longer time).
        WaitForSingleObject(m_hStuckSender, INFINITE);
        CloseHandle(m_hStuckSender);
      }
      m_hStuckSender = sender;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// CIsochronousOptimizerOut

CIsochronousOptimizerOut::CIsochronousOptimizerOut(IUsbOptimizerHost* pDevice, DWORD dwCachingMs,
                                                   DWORD dwInStackMs, uint8_t bInterval)
    : IIsochOptimizerByDir(pDevice, 0xFFFFFFFFu, 0, dwInStackMs, bInterval) {
  // The driver's share cannot exceed the caching time: the flow starts once the cache holds
  // slightly more than that, and a larger driver limit could not be filled from it.
  m_dwCachingTimeMaxUs = std::min(dwCachingMs, kMaxCachingMs) * 1000;
  if (m_dwSimultaneouslyInDriverMaxUs > m_dwCachingTimeMaxUs) {
    m_dwSimultaneouslyInDriverMaxUs = m_dwCachingTimeMaxUs;
  }
  m_llLastReceiveUs = IsochNowUs();
  m_llLastCompletionUs = m_llLastReceiveUs;
  Log(kLogDebug,
      u"CIsochronousOptimizerOut::CIsochronousOptimizerOut: Optimizer created, m_dwCachingTimeMaxUs=%d, m_dwSimultaneouslyInDriverMaxUs=%d, m_dwUsInPacket=%d",
      m_dwCachingTimeMaxUs, m_dwSimultaneouslyInDriverMaxUs, m_dwUsInPacket);
}

CIsochronousOptimizerOut::~CIsochronousOptimizerOut() { Clear(); }

size_t CIsochronousOptimizerOut::CachedCount() {
  __auto_locker lock(&m_cs);
  lock.Lock();
  return m_Cache.size();
}

// Returns 1 when the caller is to submit the URB itself and 0 when a copy was cached here. The
// first URBs are held back until more than the caching time is stored; after that UrbCompleted
// feeds the driver from the cache.
DWORD CIsochronousOptimizerOut::AddUrbToCaching(urb_container_header_t* container, DWORD size,
                                                DWORD pipeKey) {
  uint64_t now = IsochNowUs();
  DWORD sinceReceive = ElapsedMs(m_llLastReceiveUs, now);
  DWORD irpId = ContainerIrpId(container);
  DWORD lastIrpId = m_dwLastIrpId.load();
  // Client ids are expected to rise by one. A gap is only logged, and 0 means there is no earlier
  // id to compare with, as after Clear.
  if (lastIrpId && irpId != lastIrpId + 1) {
    Log(kStage, u"CIsochronousOptimizerOut::AddUrbToCaching: Data loss on virt. side");
  }
  m_dwLastIrpId = irpId;
  m_llLastReceiveUs = now;
  DWORD us = UrbUs(container, size);

  // The stream is late: it runs, the cache is empty and the driver is below its limit. Caching
  // would add delay, so the URB goes straight through. Its time is counted here because the
  // caller, not TryToRestoreFlow, submits it, and UrbCompleted will subtract it.
  if (!m_bResetInProgress && m_bStarted && m_dwISOTimeCachedUs.load() == 0 &&
      m_dwTotalInDriverUs.load() < m_dwSimultaneouslyInDriverMaxUs) {
    AtomicAdd(m_dwTotalInDriverUs, us);
    AtomicAdd(m_dwTotalUncompletedUs, us);
    // Checked again with the new URB included. At a limit of 20,000 us, 15,000 in the driver plus
    // a URB of 10,000 gives 25,000, and the lateness is over.
    if (m_dwTotalInDriverUs.load() < m_dwSimultaneouslyInDriverMaxUs) {
      Log(kStage,
          u"CIsochronousOptimizerOut::AddUrbToCaching(id=%d): Flow lateness condition, totalInStack(us)=%d, Time from last receive(ms) = %d",
          irpId, m_dwTotalInDriverUs.load(), sinceReceive);
    } else {
      Log(kStage,
          u"CIsochronousOptimizerOut::AddUrbToCaching: Flow lateness condition resolved. Flow restored. Time from last receive(ms) = %d",
          sinceReceive);
      m_bLateness = 0;
    }
    return 1;
  }

  size_t length = sizeof(urb_container_header_t) + uint64_t(ContainerDataSize(container));
  if (length > size) return 1;  // not what the device said it gave: let it go through as is
  bool firstOfCache = false;
  {
    __auto_locker lock(&m_cs);
    lock.Lock();
    CachedUrb entry;
    try {
      if (!m_FreeBuffers.empty()) {
        // A used buffer keeps its capacity through the move, so in a steady stream the assign
        // below usually needs no allocation.
        entry.buffer = std::move(m_FreeBuffers.back());
        m_FreeBuffers.pop_back();
      }
      entry.buffer.assign(reinterpret_cast<const BYTE*>(container),
                          reinterpret_cast<const BYTE*>(container) + length);
      entry.us = us;
      firstOfCache = m_Cache.empty();
      m_Cache.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
      return 1;  // no memory: the caller submits it directly
    }
    // Counted only after push_back has succeeded. Running out of memory before this point leaves
    // no time or bytes recorded for an entry that is not in the cache.
    m_nCachedBytes += length;
    AtomicAdd(m_dwISOTimeCachedUs, us);
    TrimCache();
  }
  if (!m_bStarted && firstOfCache) {
    Log(kStage, u"CIsochronousOptimizerOut::AddUrbToCaching: First URB");
  }
  Log(kStage,
      u"CIsochronousOptimizerOut::AddUrbToCaching: URB cached (id=%d), totalCached(us)=%d, Time from last receive(ms) = %d",
      irpId, m_dwISOTimeCachedUs.load(), sinceReceive);

  // The test is strictly greater. With 100,000 us of caching and URBs of 10,000 us, ten URBs are
  // not enough and the eleventh starts the flow; a driver limit of 30,000 then takes three of them
  // and leaves eight cached.
  if (!m_bStarted && m_dwISOTimeCachedUs.load() > m_dwCachingTimeMaxUs) {
    m_bFlowStopped = 0;
    // UrbCompleted takes the time since the last completion off the driver count. Without a fresh
    // stamp the first completion would also subtract the time spent filling the cache, and the
    // driver would look empty.
    m_llLastCompletionUs = IsochNowUs();
    // Set before the call below, because TryToRestoreFlow sends nothing until the stream counts as
    // started.
    m_bStarted = 1;
    TryToRestoreFlow();
    Log(kStage,
        u"CIsochronousOptimizerOut::AddUrbToCaching: initial send complete, cacheLeft(us)=%d, totalInStack(us)=%d, Time from last receive(ms) = %d",
        m_dwISOTimeCachedUs.load(), m_dwTotalInDriverUs.load(), sinceReceive);
  }
  return 0;
}

// Bounds the cache by stream time and by bytes, dropping from the oldest end so that what stays is
// the newest. The caller holds m_cs.
void CIsochronousOptimizerOut::TrimCache() {
  uint64_t limitUs = uint64_t(m_dwCachingTimeMaxUs) + kMaxCacheSlackUs;
  size_t dropped = 0;
  // One entry is kept whatever its size, so the URB that was just added is not dropped by its own
  // arrival.
  while (m_Cache.size() > 1 &&
         (m_dwISOTimeCachedUs.load() > limitUs || m_nCachedBytes > kMaxCachedBytes)) {
    CachedUrb& oldest = m_Cache.front();
    AtomicSub(m_dwISOTimeCachedUs, oldest.us);
    // The size has to be read before the buffer is moved away in the next step.
    m_nCachedBytes -= oldest.buffer.size();
    m_FreeBuffers.push_back(std::move(oldest.buffer));
    m_Cache.pop_front();
    ++dropped;
  }
  if (dropped) {
    Log(kLogWarning, u"CIsochronousOptimizerOut::AddUrbToCaching: cache full, %d oldest urbs dropped",
        static_cast<DWORD>(dropped));
  }
}

// Moves cached URBs to the driver, oldest first, until the limit is reached or the cache is empty.
// Returns 0 when there was nothing to send or a submission failed; 1 means the cache had data,
// even if the driver was already full and took none.
DWORD CIsochronousOptimizerOut::TryToRestoreFlow() {
  __auto_locker lock(&m_cs);
  lock.Lock();
  if (!m_bStarted || m_Cache.empty()) return 0;
  while (!m_Cache.empty() && m_dwTotalInDriverUs.load() < m_dwSimultaneouslyInDriverMaxUs) {
    CachedUrb entry = std::move(m_Cache.front());
    m_Cache.pop_front();
    m_nCachedBytes -= entry.buffer.size();
    AtomicSub(m_dwISOTimeCachedUs, entry.us);
    // A refused URB is not put back. Its time has left the cached count and is added to the driver
    // counts only after success, so the counters still add up.
    if (!m_pDevice->SubmitContainer(entry.buffer.data(), static_cast<DWORD>(entry.buffer.size()))) {
      Log(kLogError, u"CIsochronousOptimizerOut::TryToRestoreFlow: Can`t send urb");
      return 0;
    }
    AtomicAdd(m_dwTotalInDriverUs, entry.us);
    AtomicAdd(m_dwTotalUncompletedUs, entry.us);
    Log(kStage,
        u"CIsochronousOptimizerOut::TryToRestoreFlow: URB sent, m_dwTotalInDriverUs=%d, m_dwISOTimeCachedUs=%d",
        m_dwTotalInDriverUs.load(), m_dwISOTimeCachedUs.load());
    m_FreeBuffers.push_back(std::move(entry.buffer));
  }
  return 1;
}

// Updates the estimate of how much the driver still holds, then handles failure, packet errors or
// normal refilling. Returns 0 only when the whole URB failed and the stream was stopped; in the
// other cases 1.
DWORD CIsochronousOptimizerOut::UrbCompleted(urb_container_header_t* container, DWORD size,
                                             DWORD pipeKey) {
  uint64_t now = IsochNowUs();
  // The exchange gives each completion its own interval. With a separate load and store, two
  // completions at once could both subtract the same stretch of time.
  uint64_t last = m_llLastCompletionUs.exchange(now);
  uint64_t elapsedUs = now > last ? now - last : 0;
  DWORD elapsedMs = Saturate(elapsedUs / 1000);
  DWORD irpId = ContainerIrpId(container);

  DWORD abortId = m_dwAbortIrpId.load();
  // Ids below the recorded abort id belong to URBs from before the abort. The first completion at
  // or above it ends that phase, and with abortId at 0 the test further down can no longer match.
  if (abortId && irpId >= abortId) {
    m_dwAbortIrpId = 0;
    abortId = 0;
  }
  DWORD us = UrbUs(container, size);
  AtomicSub(m_dwTotalUncompletedUs, us);
  // Two measures are kept: uncompleted time falls by whole URBs, driver time by the clock, and the
  // smaller one wins. From 30,000 us in both, a 10,000 us URB completing after 12,000 us leaves
  // 20,000 and 18,000, so 18,000 is used. Completing after 4,000 us leaves 20,000 and 26,000, cut
  // to 20,000.
  AtomicSub(m_dwTotalInDriverUs, Saturate(elapsedUs));
  AtomicMin(m_dwTotalInDriverUs, m_dwTotalUncompletedUs.load());

  // During an abort or after a failure the counters above are still brought up to date, but
  // nothing is sent from the cache.
  if (m_bFlowStopped || irpId < abortId) {
    Log(kStage,
        u"CIsochronousOptimizerOut::UrbCompleted (id=%d): abort pipe in progress, Time between completion(ms)=%d, cachedLeft(us)=%d, totalInStack(us)=%d, m_dwTotalUncompletedUs=%d",
        irpId, elapsedMs, m_dwISOTimeCachedUs.load(), m_dwTotalInDriverUs.load(),
        m_dwTotalUncompletedUs.load());
    return 1;
  }
  Log(kStage,
      u"CIsochronousOptimizerOut::UrbCompleted (id=%d): Time between completion(ms)=%d, cachedLeft(us)=%d, totalInStack(us)=%d, m_dwTotalUncompletedUs=%d",
      irpId, elapsedMs, m_dwISOTimeCachedUs.load(), m_dwTotalInDriverUs.load(),
      m_dwTotalUncompletedUs.load());

  IsochUrbView view;
  bool valid = ViewIsochUrb(container, size, &view);
  // A container that does not parse is given an error status, so it takes the failure path below.
  // USBD error codes have the top bit set, which makes them negative as LONG.
  ULONG urbStatus = valid ? view.Status() : USBD_STATUS_INVALID_PARAMETER;
  if (static_cast<LONG>(urbStatus) < 0) {
    // Clear also sets m_bStarted to 0, so the stream has to fill its cache again before it goes
    // on. m_bFlowStopped keeps the remaining completions from sending until that happens or an
    // abort completes.
    Clear();
    m_bFlowStopped = 1;
    Log(kStage,
        u"CIsochronousOptimizerOut::UrbCompleted (id=%d): URB failed with status 0x%x. Flow stopped. Recaching.",
        irpId, urbStatus);
    return 0;
  }
  ULONG errors = valid ? view.ErrorCount() : 0;
  if (errors != 0) {
    // Bad packets alone do not cause a reset; it is sent once the estimate says the driver has run
    // dry. While one is open, further such completions return here, so that a second reset is not
    // sent.
    if (m_dwTotalInDriverUs.load() == 0) {
      if (m_bResetInProgress) return 1;
      if (MakeAndSendResetPipe(view.PipeHandle(), irpId)) m_bResetInProgress = 1;
    }
    Log(kStage, u"CIsochronousOptimizerOut::UrbCompleted (id=%d): ISOCH packets failed. Count=%d of %d",
        irpId, errors, view.packets);
  }
  DWORD restored = TryToRestoreFlow();
  if (errors != 0 && restored == 0) {
    Log(kStage,
        u"CIsochronousOptimizerOut::UrbCompleted (if=%d): No data to send. Flow lateness. Increase caching time value",
        irpId);
  }
  if (m_dwTotalInDriverUs.load() < m_dwSimultaneouslyInDriverMaxUs) {
    Log(kStage,
        u"CIsochronousOptimizerOut::UrbCompleted (if=%d): Flow lateness. Caching time value to low?, totalInStack(us)=%d",
        irpId, m_dwTotalInDriverUs.load());
    m_bLateness = 1;
  }
  return 1;
}

// Builds a pipe reset in a local container and submits it under the id of the URB that just
// completed. The client did not ask for it: m_bResetInProgress, set by the caller on success, lets
// ResetPipe recognise the completion.
BOOL CIsochronousOptimizerOut::MakeAndSendResetPipe(ULONGLONG pipeHandle, DWORD irpId) {
  BYTE container[64] = {};
  urb_container_header_t header{};
  header.unit = 0;
  header.flags = 0;
  header.status = 0;
  header.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  header.irp_id = irpId;
  header.datasize = sizeof(_URB_PIPE_REQUEST);
  std::memcpy(container, &header, sizeof header);
  _URB_PIPE_REQUEST urb{};
  urb.Hdr.Length = sizeof urb;
  urb.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.Hdr.Status = 0;
  urb.PipeHandle = pipeHandle;
  std::memcpy(container + sizeof header, &urb, sizeof urb);
  static_assert(sizeof header + sizeof urb == sizeof container);
  if (!m_pDevice->SubmitContainer(container, sizeof container)) {
    Log(kLogError, u"CIsochronousOptimizerOut::MakeAndSendResetPipe: Can`t send urb");
    return FALSE;
  }
  Log(kStage, u"CIsochronousOptimizerOut::MakeAndSendResetPipe: One side reset pipe in progress");
  return TRUE;
}

// Acts only on the completion of a reset this object sent itself, and returns 1 for it. Requests,
// and completions of the client's own resets, return 0 and change nothing.
DWORD CIsochronousOptimizerOut::ResetPipe(urb_container_header_t* container, DWORD size,
                                          DWORD complete) {
  Log(kStage, u"CIsochronousOptimizerOut::ResetPipe: bComplete=%s", complete ? u"TRUE" : u"FALSE");
  if (!complete || !m_bResetInProgress) return 0;
  m_bResetInProgress = 0;
  // URBs that arrived during the reset were cached and not passed through, so the flow is picked
  // up from the cache here.
  if (TryToRestoreFlow() == 0) {
    Log(kStage,
        u"CIsochronousOptimizerOut::ResetPipe: No data to send. Flow lateness. Increase caching time value");
  }
  if (m_dwTotalInDriverUs.load() < m_dwSimultaneouslyInDriverMaxUs) {
    Log(kStage,
        u"CIsochronousOptimizerOut::ResetPipe: Flow lateness. Caching time value to low?, totalInStack(us)=%d",
        m_dwTotalInDriverUs.load());
    m_bLateness = 1;
  }
  Log(kStage, u"CIsochronousOptimizerOut::MakeAndSendResetPipe: One side reset pipe completed");
  return 1;
}

// The request empties the cache and remembers its id, by which UrbCompleted tells older URBs from
// newer ones. Since Clear ends the started state, the next URBs fill the cache again before
// anything is sent from it.
void CIsochronousOptimizerOut::AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) {
  Log(kStage, u"CIsochronousOptimizerOut::AbortPipe %s", complete ? u"complete" : u"");
  if (!complete) {
    Clear();
    m_dwAbortIrpId = irpId;
  } else {
    m_bFlowStopped = 0;
  }
}

// Drops the cache and returns to the filling state. The two driver counters stay, because URBs
// already submitted still complete and are subtracted then.
void CIsochronousOptimizerOut::Clear() {
  __auto_locker lock(&m_cs);
  lock.Lock();
  m_Cache.clear();
  m_FreeBuffers.clear();
  m_nCachedBytes = 0;
  m_dwLastIrpId = 0;
  m_bStarted = 0;
  Log(kStage, u"CIsochronousOptimizerOut::Clear: Dropped cached(us)=%d ", m_dwISOTimeCachedUs.load());
  m_dwISOTimeCachedUs = 0;
}

// ---------------------------------------------------------------------------------------------
// CIsochOptimizer

CIsochOptimizer::CIsochOptimizer(IUsbOptimizerHost* pDevice, DWORD dwCachingMs, DWORD dwInStackMs)
    : m_pDevice(pDevice), m_dwCachingMs(dwCachingMs), m_dwInStackMs(dwInStackMs) {
  yorbkit::InitCritSec(&m_cs);
}

CIsochOptimizer::~CIsochOptimizer() {
  {
    __auto_locker lock(&m_cs);
    lock.Lock();
    // The pipe map holds plain pointers into the interface map, so it is emptied before the
    // objects are destroyed. The destruction itself runs outside the lock, as an IN optimizer may
    // wait there for its sender thread.
    m_ByPipe.clear();
  }
  // Each optimizer is owned once, by its interface entry.
  m_ByInterface.clear();
  yorbkit::DeleteCritSec(&m_cs);
}

// Registers one endpoint descriptor. An interface has one optimizer, created by its first accepted
// endpoint, which fixes the direction and interval; later endpoints of that interface, for example
// from other alternate settings, are mapped to the same object.
void CIsochOptimizer::AddEndpoint(uint32_t interfaceNumber, uint8_t bClass, uint8_t bSubClass,
                                  uint8_t bProtocol, const uint8_t* endpoint, size_t length) {
  // 7 bytes is the length of a standard endpoint descriptor; the interval read below is its last
  // byte.
  if (!endpoint || length < 7) return;
  uint8_t address = endpoint[2];
  uint8_t attributes = endpoint[3];
  uint8_t interval = endpoint[6];
  // Isochronous data endpoints only. A feedback endpoint (usage type 1 in bits 4 and 5, or
  // the older audio form: a 9-byte descriptor with a refresh rate) and interrupt endpoints
  // pass through as plain URBs: the stream's optimizer would take them for its data.
  const bool feedback = ((attributes >> 4) & 3) == 1 || (length >= 9 && endpoint[7] != 0);
  if ((attributes & 3) != 1 || feedback) return;
  DWORD pipeKey = MakePipeKey(address, attributes);
  __auto_locker lock(&m_cs);
  lock.Lock();
  // Creates the entry with a null pointer if the key is new. The reference stays valid, since
  // std::map does not move its elements.
  IIsochOptimizerByDir*& slot = m_ByPipe[pipeKey];
  auto it = m_ByInterface.find(interfaceNumber);
  if (it == m_ByInterface.end()) {
    std::unique_ptr<IIsochOptimizerByDir> optimizer;
    try {
      if (address & 0x80) {
        optimizer = std::make_unique<CIsochronousOptimizerIn>(m_pDevice, interfaceNumber, bClass,
                                                              pipeKey, m_dwInStackMs, interval);
      } else {
        optimizer = std::make_unique<CIsochronousOptimizerOut>(m_pDevice, m_dwCachingMs,
                                                               m_dwInStackMs, interval);
      }
    } catch (const std::bad_alloc&) {
      // The fresh null entry has to go again: ControlTransfer uses the pointers in this map
      // without a null check.
      if (!slot) m_ByPipe.erase(pipeKey);
      return;
    }
    it = m_ByInterface.emplace(interfaceNumber, std::move(optimizer)).first;
  }
  // A pipe key that is already mapped keeps its first optimizer, even if another interface lists
  // the same endpoint.
  if (!slot) slot = it->second.get();
}

// Does not lock. Callers hold m_cs or, like UrbCompleted, rely on the maps staying unchanged.
IIsochOptimizerByDir* CIsochOptimizer::Find(DWORD pipeKey) {
  auto it = m_ByPipe.find(pipeKey);
  return it == m_ByPipe.end() ? nullptr : it->second;
}

IIsochOptimizerByDir* CIsochOptimizer::ByPipe(DWORD pipeKey) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  return Find(pipeKey);
}

IIsochOptimizerByDir* CIsochOptimizer::ByInterface(uint32_t interfaceNumber) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  auto it = m_ByInterface.find(interfaceNumber);
  return it == m_ByInterface.end() ? nullptr : it->second.get();
}

// Returns 1 for a pipe without an optimizer, so its URBs are submitted as usual. The holder's lock
// is taken outside the optimizer's own lock.
DWORD CIsochOptimizer::AddUrbToCaching(urb_container_header_t* container, DWORD size,
                                       DWORD pipeKey) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  IIsochOptimizerByDir* optimizer = Find(pipeKey);
  return optimizer ? optimizer->AddUrbToCaching(container, size, pipeKey) : 1;
}

DWORD CIsochOptimizer::UrbCompleted(urb_container_header_t* container, DWORD size, DWORD pipeKey) {
  // The maps change only while the holder is built and destroyed.
  IIsochOptimizerByDir* optimizer = Find(pipeKey);
  return optimizer ? optimizer->UrbCompleted(container, size, pipeKey) : 0;
}

void CIsochOptimizer::AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  if (IIsochOptimizerByDir* optimizer = Find(pipeKey)) optimizer->AbortPipe(pipeKey, irpId, complete);
}

DWORD CIsochOptimizer::ResetPipe(urb_container_header_t* container, DWORD size, DWORD pipeKey,
                                 DWORD complete) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  IIsochOptimizerByDir* optimizer = Find(pipeKey);
  return optimizer ? optimizer->ResetPipe(container, size, complete) : 0;
}

void CIsochOptimizer::ControlTransfer(urb_container_header_t* container, DWORD size) {
  constexpr size_t kSetup = sizeof(urb_container_header_t) + offsetof(_URB_CONTROL_TRANSFER, SetupPacket);
  // kSetup includes the container header but the container's data size does not, hence the
  // subtraction. Both sizes must cover the 8 setup bytes before they are read.
  if (!container || size < kSetup + 8 ||
      ContainerDataSize(container) < kSetup + 8 - sizeof(urb_container_header_t)) {
    return;
  }
  const BYTE* setup = reinterpret_cast<const BYTE*>(container) + kSetup;
  uint32_t interfaceNumber = setup[4];  // low byte of wIndex
  __auto_locker lock(&m_cs);
  lock.Lock();
  for (auto& [key, optimizer] : m_ByPipe) {
    if (optimizer->GetInterfaceNumber() == interfaceNumber) optimizer->ControlTransfer(container, size);
  }
}

// Passes an interface selection on to its optimizer and returns 1 if there is one. The holder's
// lock is not taken, so a ZeroBandwidth that waits for a sender thread does not hold up the other
// pipes.
DWORD CIsochOptimizer::OnInterfaceSelected(const USBD_INTERFACE_INFORMATION* info, size_t length) {
  if (!info || length < USBD_INTERFACE_INFORMATION_HEADER) return 0;
  // The information lies at any alignment inside a URB: read by copy.
  BYTE number;
  ULONG pipes;
  std::memcpy(&number, reinterpret_cast<const BYTE*>(info) +
                           offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber), sizeof number);
  std::memcpy(&pipes, reinterpret_cast<const BYTE*>(info) +
                          offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes), sizeof pipes);
  // The maps change only while the holder is built and destroyed.
  auto it = m_ByInterface.find(number);
  if (it == m_ByInterface.end()) return 0;
  // A setting without pipes carries no stream, which is how a host parks a streaming interface;
  // any other setting makes the stream ready to run.
  if (pipes == 0) {
    it->second->ZeroBandwidth();
  } else {
    it->second->Activate();
  }
  return 1;
}

std::unique_ptr<IIsochOptimizer> MakeIsochOptimizer(IUsbOptimizerHost* host, DWORD cachingMs,
                                                    DWORD inStackMs) {
  return std::make_unique<CIsochOptimizer>(host, cachingMs, inStackMs);
}
