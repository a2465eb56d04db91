// CUsbDevice: URB processing: starting and stopping it, and the URB thread that collects
// completions and sends the answers.
#include "usb/usb_device.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "foundation/yorbkit/exception.h"
#include "pal/event_consumer.h"
#include "pal/sync.h"
#include "pal/thread.h"
#include "usb/usb_device_internal.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using usbdevice_internal::CsLock;
using usbdevice_internal::ToNarrow;
using usbdevice_internal::kUrbOff;

// =============================================================================================
// URB processing
// =============================================================================================

BOOL CUsbDevice::StartUrbProcessing(const std::u16string& symlink) {
  if (IsUrbProcessing()) return FALSE;
  Log(kLogDebug, u"CUsbDevice::StartUrbProcessing: begin, uniqID=%d", GetUniqId());
  {
    CsLock lock(&m_csDevice);
    if (!m_pZqUsbApi) {
      try {
        const std::string link = ToNarrow(symlink);
        m_pZqUsbApi = std::make_shared<CZqUsbApi>(link.c_str(), m_hevComplete);
      } catch (yorbkit::CYorbException* e) {
        std::unique_ptr<yorbkit::CYorbException> owned(e);
        Log(kLogError, u"CUsbDevice::StartUrbProcessing(): can`t recreate CZqUsbApi");
        return FALSE;
      }
    }
  }
  // What an earlier attachment that ended on its own URB thread left behind.
  ReleaseStoppedProcessing();
  DiscardStaleCompletions();
  m_bStopSet.store(false, std::memory_order_release);
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevStop) {
    Log(kLogError, u"CUsbDevice::StartUrbProcessing(): creating m_hevStop event failed");
    return FALSE;
  }
  m_bDriverCancelled = false;
  {
    // Whoever hands a completion over may collect it from now on (OnCompletionsWaiting).
    CsLock lock(&m_csDevice);
    HANDLE complete = m_hevComplete ? m_hevComplete
                                    : (m_pZqUsbApi ? m_pZqUsbApi->GetCompleteEvent() : nullptr);
    if (complete) pal::SetEventConsumer(complete, m_pConsumer);
  }
  m_bUrbProcessing = 1;
  DWORD id = 0;
  m_hUrbThread = CreateThread(nullptr, 0, &CUsbDevice::UrbThreadProc, this, 0, &id);
  if (!m_hUrbThread) {
    m_bUrbProcessing = 0;
    Log(kLogError, u"CUsbDevice::StartUrbProcessing(): Can`t create urb thread.");
    CloseHandle(m_hevStop);
    m_hevStop = nullptr;
    return FALSE;
  }
  return TRUE;
}

void CUsbDevice::DiscardStaleCompletions() {
  // The stop that ended the previous attachment cancelled its requests after its URB thread
  // had stopped collecting: their records (and any that completed on the way) still wait in
  // the driver. They answer the previous client's IRP ids and must not reach the next one.
  const std::shared_ptr<CZqUsbApi> api = PinDriver();
  if (!api) return;
  std::vector<BYTE> scratch;
  size_t size = 64 * 1024;
  for (;;) {
    try {
      if (scratch.size() < size) scratch.resize(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    DWORD got = 0;
    if (api->GetCompleteUrb(scratch.data(), static_cast<DWORD>(scratch.size()), 0, &got)) continue;
    if (GetLastError() != ERROR_MORE_DATA || size >= kMaxContainerSize + kCompletionGap) return;
    size = std::min<size_t>(size * 4, kMaxContainerSize + kCompletionGap);
  }
}

void CUsbDevice::StopUrbProcessing() {
  if (m_bUrbProcessing.exchange(0) == 0) return;
  {
    // Every submission that saw the flag set has left the driver call by now; none that
    // comes later reaches the driver.
    CsLock gate(&m_csDriverCall);
    m_bDriverCancelled = true;
    if (const std::shared_ptr<CZqUsbApi> api = PinDriver()) api->CancelPendingIrp();
  }
  m_bStopSet.store(true, std::memory_order_release);
  if (m_hevStop) SetEvent(m_hevStop);
  // Waiters for the connection lock watch the flag: they look at it again now.
  m_ConnectionLock.Wake();
  // A collector at work (the URB thread, a read thread, a backend's thread) finishes before
  // the client and the optimizers may go; any later one finds processing stopped. It never
  // waits for the connection lock without watching the stop event, set above.
  if (!OnCollectorThread()) {
    EnterCriticalSection(&m_csCollector);
    LeaveCriticalSection(&m_csCollector);
  }
  if (!OnUrbThread() && m_hUrbThread) {
    if (WaitForSingleObject(m_hUrbThread, kStopWaitMs) != WAIT_OBJECT_0) {
      // The thread may still run: it must never find its objects gone, so keep waiting.
      Log(kLogError, u"CUsbDevice::StopUrbProcessing: URB thread of device %d does not end",
          GetUniqId());
      WaitForSingleObject(m_hUrbThread, INFINITE);
    }
    CloseHandle(m_hUrbThread);
    m_hUrbThread = nullptr;
  }
  // On the URB thread itself (it detached its client) the optimizers stay until a thread of
  // the engine releases them: a read thread may be inside one of them right now.
  if (!OnUrbThread()) ReleaseStoppedProcessing();
}

void CUsbDevice::ReleaseStoppedProcessing() {
  if (IsUrbProcessing() || OnUrbThread()) return;
  // A submission still running on the read thread may be inside an optimizer: wait for it.
  // It does not wait for the connection lock while the stop event is set, so this ends.
  CsLock submitting(&m_csSubmit);
  // Optimizers end their own threads; the stop event has told them to.
  m_pHidOptimizer.reset();
  m_pIsochOptimizer.reset();
  m_pMassStorageOptimizer.reset();
  if (m_hUrbThread) {
    WaitForSingleObject(m_hUrbThread, INFINITE);
    CloseHandle(m_hUrbThread);
    m_hUrbThread = nullptr;
  }
  if (m_hevStop) {
    CloseHandle(m_hevStop);
    m_hevStop = nullptr;
  }
}

DWORD CUsbDevice::UrbThreadProc(void* param) {
  static_cast<CUsbDevice*>(param)->UrbThread();
  return 0;
}

// =============================================================================================
// Collecting completions
// =============================================================================================

namespace {
// The device whose client message this thread is submitting (read thread), and whether the
// driver handed completions over meanwhile: they are collected once the submission is done.
thread_local CUsbDevice* t_pSubmitting = nullptr;
thread_local bool t_bCollectDue = false;
// This thread collects for a backend that completes every device's transfers on it: it must
// never wait for a client.
thread_local bool t_bNoWait = false;

// Replaces the collection buffer with one of `size` bytes (the old one goes first, so the two
// never need memory together); false, logged, when there is none.
template <class Buffer>
bool ResizeCollectBuffer(Buffer* buffer, size_t size) {
  Log(kLogDebug, u"UrbThread: Resizing buffer, oldSize: %d, newSize: %d",
      static_cast<DWORD>(buffer->size()), static_cast<DWORD>(size));
  try {
    Buffer().swap(*buffer);
    buffer->resize(size);
  } catch (const std::bad_alloc&) {
    Log(kLogError, u"UrbThread: Can`t create URB buffer. size: %d", static_cast<DWORD>(size));
    return false;
  }
  return true;
}
}  // namespace

void CUsbDevice::BeginSubmission() {
  t_pSubmitting = this;
  t_bCollectDue = false;
}

bool CUsbDevice::EndSubmission() {
  t_pSubmitting = nullptr;
  const bool due = t_bCollectDue;
  t_bCollectDue = false;
  return due;
}

bool CUsbDevice::OnCollectorThread() const {
  return m_dwCollectorThread.load() == GetCurrentThreadId();
}

bool CUsbDevice::OnCompletionsWaiting() {
  if (!IsUrbProcessing()) return false;
  if (t_pSubmitting == this) {
    // Inside the read thread's driver call, under the gate: collected when it has left them.
    ++m_nCollectRequests;
    t_bCollectDue = true;
    return true;
  }
  if (OnCollectorThread()) {
    // The collector's own call (the next part of a split read): it looks again when done.
    ++m_nCollectRequests;
    return true;
  }
  // Another thread of the device's inside its driver call (an optimizer's submission) holds
  // the gate: the URB thread collects, as the event says.
  if (m_dwDriverCallThread.load() == GetCurrentThreadId()) return false;
  // A thread of the backend's own, holding none of the device's locks: it collects and sends
  // without waiting for the client (what the connection does not take is queued for the
  // session's writer), or leaves it to the URB thread (CollectCompletions).
  t_bNoWait = true;
  CollectCompletions(false);
  t_bNoWait = false;
  return true;
}

bool CUsbDevice::ClientTakesQueuedAnswers() {
  // Under the collector role: the client stays attached meanwhile (see SendFromUrbThread).
  IUsbDeviceClient* client = m_pAttached.load();
  return !client || client->HasRoomForQueuedAnswers();
}

void CUsbDevice::CollectCompletions(bool wait) {
  const DWORD me = GetCurrentThreadId();
  ++m_nCollectRequests;
  if (m_dwCollectorThread.load() == me) return;  // the loop below on this thread sees it
  for (;;) {
    if (wait) {
      EnterCriticalSection(&m_csCollector);
    } else if (!TryEnterCriticalSection(&m_csCollector)) {
      return;  // the collector at work looks again before it lets go
    }
    m_dwCollectorThread = me;
    // Without the buffer the URB thread has not started yet: it collects as soon as it has.
    const bool ready = IsUrbProcessing() && !m_Collect.empty();
    bool declined = false;
    if (ready) {
      while (m_nCollectRequests.exchange(0) != 0) {
        // A client whose queued answers are over its budget reads slowly: the URB thread,
        // which may wait for it, collects instead (back-pressure, not a dropped session).
        if (t_bNoWait && !ClientTakesQueuedAnswers()) {
          ++m_nCollectRequests;
          declined = true;
          break;
        }
        CollectAvailable();
      }
    }
    m_dwCollectorThread = 0;
    LeaveCriticalSection(&m_csCollector);
    if (declined) {
      CsLock lock(&m_csDevice);
      HANDLE complete =
          m_hevComplete ? m_hevComplete : (m_pZqUsbApi ? m_pZqUsbApi->GetCompleteEvent() : nullptr);
      if (complete) SetEvent(complete);
      return;
    }
    // A request made after the last look, while the role was still taken, is this thread's.
    if (!ready || m_nCollectRequests.load() == 0) return;
    wait = false;
  }
}

void CUsbDevice::CollectAvailable() {
  for (;;) {
    size_t required;
    {
      CsLock lock(&m_csDevice);
      required = m_nOutBuffer + kCompletionGap;
    }
    if (m_Collect.size() < required && !ResizeCollectBuffer(&m_Collect, required)) return;
    DWORD got = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    // Collected without any lock held: submissions go on meanwhile.
    const std::shared_ptr<CZqUsbApi> api = PinDriver();
    if (api) {
      ok = api->GetCompleteUrb(m_Collect.data(), static_cast<DWORD>(m_Collect.size()),
                               kCompletionGap, &got);
      if (!ok) error = GetLastError();
    }
    if (ok) {
      const DWORD taken = std::min<DWORD>(got, static_cast<DWORD>(m_Collect.size()));
      ProcessCompletions(m_Collect.data(), taken);
      // Room for the largest record this device makes was left over: the driver had no more
      // when it handed these over. What completes later is offered again (a request the loop
      // of CollectCompletions sees) or sets the event, so no empty look is needed to be sure.
      if (m_Collect.size() - taken >= required) return;
      continue;
    }
    // Nothing waiting: another collector took it first, or the wake was for records already
    // answered. Not a failure.
    if (api && error == ERROR_NO_DATA) return;
    if (api && error == ERROR_MORE_DATA) {
      size_t size = required;
      // The driver's record is larger than any container this device submits: grow to the
      // cap so the queue cannot stall on it.
      if (size <= m_Collect.size())
        size = std::min<size_t>(m_Collect.size() * 2, kMaxContainerSize + kCompletionGap);
      if (size <= m_Collect.size()) {
        Log(kLogError, u"UrbThread:  GetCompleteUrb failed");
        return;
      }
      if (!ResizeCollectBuffer(&m_Collect, size)) return;
      continue;
    }
    Log(kLogError, u"UrbThread:  GetCompleteUrb failed");
    // Without a driver interface nobody resets the event: do not spin on it.
    CsLock lock(&m_csDevice);
    if (!m_pZqUsbApi && m_hevComplete) ResetEvent(m_hevComplete);
    return;
  }
}

void CUsbDevice::UrbThread() {
  m_dwUrbThreadId = GetCurrentThreadId();
  HANDLE stop = m_hevStop;
  HANDLE complete = nullptr;
  {
    CsLock lock(&m_csDevice);
    complete = m_hevComplete ? m_hevComplete
                             : (m_pZqUsbApi ? m_pZqUsbApi->GetCompleteEvent() : nullptr);
  }
  bool allocated = true;
  EnterCriticalSection(&m_csCollector);
  try {
    m_Collect.resize(4194304 + kCompletionGap);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  LeaveCriticalSection(&m_csCollector);
  if (!allocated) {
    Log(kLogError, u"UrbThread: Can`t create URB buffer. size: %d", 4194304 + kCompletionGap);
    m_dwUrbThreadId = 0;
    return;
  }
  // What was handed over before the buffer was there.
  CollectCompletions(true);
  bool disconnect = false;
  for (;;) {
    HANDLE handles[2] = {stop, complete};
    const DWORD r = WaitForMultipleObjects(complete ? 2 : 1, handles, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      Log(kLogInfo, u"UrbThread: Unplug/Unshare");
      break;
    }
    if (r != WAIT_OBJECT_0 + 1) {
      Log(kLogDebug, u"UrbThread: Wait failed. %s", usbsupport::LastErrorText().c_str());
      disconnect = true;
      break;
    }
    // Completions that no thread collected as it handed them over.
    CollectCompletions(true);
  }
  EnterCriticalSection(&m_csCollector);
  m_SavedCopy.clear();
  m_SavedCopy.shrink_to_fit();
  decltype(m_Collect)().swap(m_Collect);
  LeaveCriticalSection(&m_csCollector);
  if (disconnect) DisconnectClient(TRUE);
  m_dwUrbThreadId = 0;
}

void CUsbDevice::ProcessCompletions(BYTE* buffer, DWORD got) {
  // Every answer of this collection goes out in one send. Answers built in place stay valid
  // until then (each lies inside its own record); one built in m_Answer (select, split read)
  // is sent before the next conversion may reuse that buffer.
  m_Batch.clear();
  size_t pos = 0;
  while (uint64_t(pos) + kCompletionGap + kUrbOff <= got) {
    const DWORD datasize = NetGet<DWORD>(buffer, pos + kCompletionGap + 20);
    const uint64_t recordSize = uint64_t(kCompletionGap) + kUrbOff + datasize;
    if (pos + recordSize > got) {
      Log(kLogError, u"UrbThread: completion record runs past the returned bytes");
      break;
    }
    BYTE* record = buffer + pos;
    DWORD length = 0, kind = kMsgUrb;
    BYTE* message = nullptr;
    if (ConvertUrbToNetwork(record, static_cast<size_t>(recordSize), &length, &message, &kind)) {
      NetSet<DWORD>(message, 8, GetUniqId());
      bool held = false;
      if (kind == kMsgUrbInterrupt && m_pHidOptimizer)
        held = m_pHidOptimizer->CachedUrbFromDevice(message, length, NetGet<DWORD>(message, 12)) != 0;
      if (!held) {
        m_Batch.push_back({message, length});
        if (message < buffer || message >= buffer + got) FlushBatch();
      }
    }
    pos += static_cast<size_t>(recordSize);
  }
  FlushBatch();
}

void CUsbDevice::FlushBatch() {
  if (m_Batch.empty()) return;
  if (!SendFromUrbThread(m_Batch.data(), static_cast<DWORD>(m_Batch.size())))
    Log(kLogDebug, u"UrbThread: Can`t send urb. %s", usbsupport::LastErrorText().c_str());
  m_Batch.clear();
}

BOOL CUsbDevice::SendFromUrbThread(const IUsbDeviceClient::UrbPacket* packets, DWORD count) {
  // No connection lock: the client cannot go away while this thread runs, since every detach
  // stops URB processing, which joins this thread, before it drops the client.
  IUsbDeviceClient* client = m_pAttached.load();
  // The flag, not the stop event: a stop clears it before it sets the event, and it costs no
  // handle look-up per answer.
  if (!client || !m_hevStop || !IsUrbProcessing()) return FALSE;
  if (t_bNoWait) return client->SendUrbPacketsNoWait(packets, count);
  return count == 1 ? client->SendUrbPacket(packets[0].pBuffer, packets[0].dwLength)
                    : client->SendUrbPackets(packets, count);
}
