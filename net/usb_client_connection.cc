#include "net/usb_client_connection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "foundation/logger/logger.h"
#include "net/net_util.h"
#include "net/network_engine.h"
#include "net/session_records.h"
#include "pal/byte_order.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace {

const void* P(ULONGLONG h) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(h)); }

const MessageHeader kPingMessage = {eCtrlPing, kMessageHeaderSize};

// A critical section as the lock of a condition variable (which takes and lets go of it in
// turns the analysis cannot follow).
class CCsLockable {
 public:
  explicit CCsLockable(CRITICAL_SECTION* cs) : m_cs(cs) {}
  void lock() NO_THREAD_SAFETY_ANALYSIS { EnterCriticalSection(m_cs); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(m_cs); }

 private:
  CRITICAL_SECTION* m_cs;
};

}  // namespace

// ============================================================================================
// Lifecycle
// ============================================================================================

void CUsbClientConnection::FailCallback(const char16_t* pszMessage) {
  if (!m_bCallback) return;
  m_CallbackInfo.nState = eCallbackFailed;
  PalStrCopyW(m_CallbackInfo.szMessage, 256, pszMessage);
}

BOOL CUsbClientConnection::Start() {
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hevStop) m_hevPosted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Run on the caller's thread, the session has no threads: RunReadLoopOnCaller does their work.
  if (m_hevPosted && !m_bOnCaller)
    m_hReadThread = CreateThread(nullptr, 0, ReadThreadProc, this, 0, &m_dwReadThreadId);
  if (m_hReadThread) m_hWriterThread = CreateThread(nullptr, 0, WriterThreadProc, this, 0, nullptr);
  if (m_bOnCaller ? !m_hevPosted : !m_hWriterThread) {
    FailCallback(u"Error of handshake");
    return FALSE;
  }
  // Before the first message: what is sent to all sessions from here on is not lost.
  if (m_pEngine) m_pEngine->JoinSenders(this);
  if (!SendServerInfo()) {
    FailCallback(u"Error of handshake");
    LogFromPeer(kLogError, u"CUsbClientConnection: Error while sending server info.");
    return FALSE;
  }
  SendPingOptions();
  if (m_core.pUsbEngine) m_core.pUsbEngine->SendAliasToClients(this);
  if (!SendDeviceList()) {
    FailCallback(u"Error of handshake");
    LogFromPeer(kLogError, u"CUsbClientConnection: Error while sending device list.");
    return FALSE;
  }
  return TRUE;
}

void CUsbClientConnection::Close() {
  // A session that never went into the engine's map leaves its senders before it goes.
  if (m_pEngine) m_pEngine->LeaveSenders(this);
  // The stop event first, so a read thread whose receive fails below knows the close is
  // under way and ends without asking the engine to close the session again.
  m_bStopping = true;
  if (m_hevStop) SetEvent(m_hevStop);
  // 1. Cut the connection: reads and writes in progress end at once.
  QvFlushData(m_hConn);
  QvCloseConnection(m_hConn);
  {
    CNetCsLock lock(&m_csQueue);
    m_bQueueClosed = true;
    m_queue.clear();
    m_nQueuedBytes = 0;
    m_nQueuedUrbBytes = 0;
  }
  m_QueueDrained.notify_all();
  // 2. Release the devices the client holds.
  if (m_core.pUsbEngine) m_core.pUsbEngine->DisconnectClientDevices(this);
  // 3. Tell the API clients; a report held back for its interval is superseded by this one,
  // which carries the newest texts.
  {
    std::lock_guard<std::mutex> lock(m_InfoReportLock);
    m_bInfoEnded = true;
    m_bInfoPending = false;
    if (m_core.pApiServer) {
      ClientSessionInfoReport report;
      GetSessionInfo(&report);
      m_core.pApiServer->SendClientSessionInfo(report, 1);
    }
  }
  // 4. Wait for the threads (not for the read thread when it is this one).
  if (m_hReadThread && GetCurrentThreadId() != m_dwReadThreadId)
    WaitForSingleObject(m_hReadThread, INFINITE);
  if (m_hWriterThread) WaitForSingleObject(m_hWriterThread, INFINITE);
  // 5.
  m_hConn = 0;
  m_pPeerCN.reset();
}

BOOL CUsbClientConnection::WaitForReadThread(DWORD dwMs) {
  if (!m_hReadThread || GetCurrentThreadId() == m_dwReadThreadId) return TRUE;
  return WaitForSingleObject(m_hReadThread, dwMs) == WAIT_OBJECT_0;
}

CUsbClientConnection::~CUsbClientConnection() {
  m_bStopping = true;
  if (m_hevStop) SetEvent(m_hevStop);
  if (m_hReadThread && !m_bReadThreadDone.load() && GetCurrentThreadId() != m_dwReadThreadId)
    WaitForSingleObject(m_hReadThread, INFINITE);
  if (m_hWriterThread) WaitForSingleObject(m_hWriterThread, INFINITE);
  if (m_hReadThread) CloseHandle(m_hReadThread);
  if (m_hWriterThread) CloseHandle(m_hWriterThread);
  if (m_hevPosted) CloseHandle(m_hevPosted);
  if (m_hevStop) CloseHandle(m_hevStop);
  OPENSSL_cleanse(m_CallbackInfo.szPassword, sizeof(m_CallbackInfo.szPassword));
  DeleteCriticalSection(&m_csQueue);
  DeleteCriticalSection(&m_csInfo);
  if (m_bHoldsSessionSlot && m_pEngine) m_pEngine->ReleaseSessionSlot(m_dwSlotAddr);
  --s_nLive;
}

// ============================================================================================
// Writing
// ============================================================================================

bool CUsbClientConnection::LockForDirectWrite(std::unique_lock<std::mutex>* lock) {
  for (;;) {
    *lock = std::unique_lock<std::mutex>(m_SendLock);
    if (m_nQueuedUrbBytes.load() == 0) return true;  // nothing can be queued while it is held
    lock->unlock();
    if (m_bOnCaller) {
      // No writer thread: this thread writes the queue itself.
      WritePosted();
      if (m_nQueuedUrbBytes.load() != 0) return false;  // the queue failed and was dropped
      continue;
    }
    CCsLockable cs(&m_csQueue);
    std::unique_lock<CCsLockable> queue(cs);
    // The writer thread wakes this when the last queued answer has left; the slices only
    // look at the stop again.
    while (m_nQueuedUrbBytes.load() != 0 && !m_bQueueClosed && !m_bStopping.load())
      m_QueueDrained.wait_for(queue, std::chrono::milliseconds(500));
    if (m_bQueueClosed || m_bStopping.load()) return false;
  }
}

BOOL CUsbClientConnection::WriteHeld(const void* pBuffer, DWORD dwLength) {
  DWORD len = dwLength;
  const BOOL ok = QvWriteData(m_hConn, pBuffer, &len, 0);
  if (ok) m_dwLastSendTick = GetTickCount();
  return ok;
}

BOOL CUsbClientConnection::Send(const void* pBuffer, DWORD dwLength) {
  if (!m_hevStop) return FALSE;  // not started
  std::unique_lock<std::mutex> lock;
  if (!LockForDirectWrite(&lock)) return FALSE;
  return WriteHeld(pBuffer, dwLength);
}

BOOL CUsbClientConnection::SendUrbPacket(const void* pBuffer, DWORD dwLength) {
  return Send(pBuffer, dwLength);
}

BOOL CUsbClientConnection::SendUrbPackets(const UrbPacket* pPackets, DWORD dwCount) {
  // One hold of the send mutex for the whole run. Small answers are gathered into one write
  // (a round trip's answer is a few dozen bytes to a few KiB: one system call instead of one
  // each); a large one goes out from where it lies, since copying it costs more than its
  // write.
  constexpr DWORD kGatherMax = 64 * 1024;
  constexpr DWORD kGatherEach = 16 * 1024;
  if (!m_hevStop) return FALSE;
  std::unique_lock<std::mutex> lock;
  if (!LockForDirectWrite(&lock)) return FALSE;
  auto write = [&](const void* p, DWORD n) {
    DWORD len = n;
    return QvWriteData(m_hConn, p, &len, 0);
  };
  std::vector<BYTE>& staged = m_Gathered;
  staged.clear();
  for (DWORD i = 0; i < dwCount; ++i) {
    const BYTE* p = static_cast<const BYTE*>(pPackets[i].pBuffer);
    const DWORD n = pPackets[i].dwLength;
    if (n <= kGatherEach && staged.size() + n <= kGatherMax) {
      staged.insert(staged.end(), p, p + n);
      continue;
    }
    if (!staged.empty()) {
      if (!write(staged.data(), static_cast<DWORD>(staged.size()))) return FALSE;
      staged.clear();
    }
    if (n <= kGatherEach) {
      staged.insert(staged.end(), p, p + n);
    } else if (!write(p, n)) {
      return FALSE;
    }
  }
  if (!staged.empty() && !write(staged.data(), static_cast<DWORD>(staged.size()))) return FALSE;
  m_dwLastSendTick = GetTickCount();
  return TRUE;
}

bool CUsbClientConnection::QueueUrbBytes(const BYTE* p, size_t n) {
  if (n == 0) return true;
  {
    CNetCsLock lock(&m_csQueue);
    if (m_bQueueClosed || !m_hevPosted) return false;
    try {
      m_queue.push_back({std::vector<BYTE>(p, p + n), true});
    } catch (const std::bad_alloc&) {
      return false;
    }
    m_nQueuedUrbBytes += n;
  }
  SetEvent(m_hevPosted);
  return true;
}

BOOL CUsbClientConnection::SendUrbPacketsNoWait(const UrbPacket* pPackets, DWORD dwCount) {
  // Gathered as SendUrbPackets does; whatever the connection does not take at once goes to
  // the writer thread's queue. Only TCP without TLS takes bytes this way.
  constexpr DWORD kGatherMax = 64 * 1024;
  constexpr DWORD kGatherEach = 16 * 1024;
  if (!m_hevStop) return FALSE;
  std::unique_lock<std::mutex> lock(m_SendLock, std::try_to_lock);
  // Another write holds the connection, or answers wait in the queue already: behind them.
  bool queueing = !lock.owns_lock() || m_nQueuedUrbBytes.load() != 0;
  // m_Gathered belongs to the holder of the send lock: without it, each goes as it is.
  std::vector<BYTE> unstaged;
  std::vector<BYTE>& staged = lock.owns_lock() ? m_Gathered : unstaged;
  auto put = [&](const BYTE* p, DWORD n) -> bool {
    if (!queueing) {
      DWORD len = n;
      if (!corvex::WriteNoWait(m_hConn, p, &len)) return false;
      if (len > 0) m_dwLastSendTick = GetTickCount();
      if (len == n) return true;
      queueing = true;
      p += len;
      n -= len;
    }
    return QueueUrbBytes(p, n);
  };
  auto flush = [&]() -> bool {
    if (staged.empty()) return true;
    const bool ok = put(staged.data(), static_cast<DWORD>(staged.size()));
    staged.clear();
    return ok;
  };
  staged.clear();
  for (DWORD i = 0; i < dwCount; ++i) {
    const BYTE* p = static_cast<const BYTE*>(pPackets[i].pBuffer);
    const DWORD n = pPackets[i].dwLength;
    if (lock.owns_lock() && n <= kGatherEach && staged.size() + n <= kGatherMax) {
      staged.insert(staged.end(), p, p + n);
      continue;
    }
    if (!flush()) return FALSE;
    if (lock.owns_lock() && n <= kGatherEach) {
      staged.insert(staged.end(), p, p + n);
    } else if (!put(p, n)) {
      return FALSE;
    }
  }
  return flush() ? TRUE : FALSE;
}

BOOL CUsbClientConnection::Post(const void* pBuffer, DWORD dwLength) {
  bool overflow = false;
  {
    CNetCsLock lock(&m_csQueue);
    if (m_bQueueClosed || !m_hevPosted) return FALSE;
    if (m_nQueuedBytes + dwLength > kMaxPostedBytes) {
      m_bQueueClosed = true;
      m_queue.clear();
      m_nQueuedBytes = 0;
      m_nQueuedUrbBytes = 0;
      overflow = true;
    } else {
      const BYTE* p = static_cast<const BYTE*>(pBuffer);
      m_queue.push_back({std::vector<BYTE>(p, p + dwLength), false});
      m_nQueuedBytes += dwLength;
    }
  }
  if (overflow) {
    m_QueueDrained.notify_all();
    // The client reads nothing: cut its connection; the read thread then ends the session.
    LogFromPeer(kLogError,
                u"CUsbClientConnection::Post: client does not read, closing connection %p",
                P(m_hConn));
    QvCloseConnection(m_hConn);
    return FALSE;
  }
  SetEvent(m_hevPosted);
  return TRUE;
}

DWORD CUsbClientConnection::WriterThreadProc(LPVOID p) {
  static_cast<CUsbClientConnection*>(p)->WriterThread();
  return 0;
}

void CUsbClientConnection::WriterThread() {
  HANDLE waits[2] = {m_hevStop, m_hevPosted};
  for (;;) {
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, ReportSessionInfo(false));
    if (r == WAIT_TIMEOUT) continue;  // a held-back report is due: sent by the call above
    if (r != WAIT_OBJECT_0 + 1) return;
    WritePosted();
  }
}

void CUsbClientConnection::WritePosted() {
  for (;;) {
    CQueued msg;
    {
      CNetCsLock lock(&m_csQueue);
      if (m_queue.empty() || m_bQueueClosed) break;
      msg = std::move(m_queue.front());
      m_queue.pop_front();
      if (!msg.bUrb) m_nQueuedBytes -= msg.bytes.size();
    }
    // Straight to the connection: this is the queue that direct writes wait for. A URB
    // answer stays counted until it is written, so none written directly overtakes it.
    BOOL ok;
    {
      std::lock_guard<std::mutex> lock(m_SendLock);
      ok = m_hevStop ? WriteHeld(msg.bytes.data(), static_cast<DWORD>(msg.bytes.size())) : FALSE;
    }
    bool drained = false;
    {
      CNetCsLock lock(&m_csQueue);
      if (!ok) {
        m_queue.clear();
        m_nQueuedBytes = 0;
        m_nQueuedUrbBytes = 0;
        drained = true;
      } else if (msg.bUrb) {
        m_nQueuedUrbBytes -= std::min(m_nQueuedUrbBytes.load(), msg.bytes.size());
        drained = m_nQueuedUrbBytes.load() == 0;
      }
    }
    if (drained) m_QueueDrained.notify_all();
  }
}

BOOL CUsbClientConnection::SendServerInfo(BOOL bPost) {
  ServerInfoMessage m = {{eCtrlServerInfo, sizeof(ServerInfoMessage)}, 0xFFFF, 0xFFFF};
  return bPost ? Post(&m, sizeof(m)) : Send(&m, sizeof(m));
}

BOOL CUsbClientConnection::SendPingOptions(BOOL bPost) {
  if (!m_bSmartPing.load()) return FALSE;
  DWORD tick = 15000, timeout = 45000;
  if (m_core.pSettings) m_core.pSettings->GetPingOptions(&tick, &timeout);
  m_dwPingTick = tick;
  m_dwPingTimeout = timeout;
  CZqLogger::Log(kLogDebug, u"CUsbClientConnection::SendPingOptions, ping timeout=%d, pingTick=%d", timeout,
                 tick);
  PingOptionsMessage m = {{eCtrlPingOptions, sizeof(PingOptionsMessage)}, tick / 1000,
                          timeout / 1000};
  return bPost ? Post(&m, sizeof(m)) : Send(&m, sizeof(m));
}

BOOL CUsbClientConnection::SendDeviceList() {
  return m_core.pUsbEngine ? m_core.pUsbEngine->SendAllDevicesToClient(this) : FinishDeviceList();
}

// The list goes through the writer's queue, like every change sent to all sessions after it:
// a change can then never overtake the list it follows.
BOOL CUsbClientConnection::FinishDeviceList() {
  MessageHeader end = {eCtrlDevListEnd, kMessageHeaderSize};
  if (!Post(&end, sizeof(end))) return FALSE;
  if (m_pEngine) m_pEngine->DeviceListQueued(this);
  return TRUE;
}

std::vector<BYTE> CUsbClientConnection::BuildDeviceInfo(const NetDeviceRecord& d, DWORD flags,
                                                       const std::vector<DeviceClassTriple>& classes) {
  return BuildDeviceInfoRecord(d, flags, classes);
}
std::vector<BYTE> CUsbClientConnection::BuildDeviceUnavailable(DWORD nUniqId) {
  return BuildDeviceUnavailableRecord(nUniqId);
}
std::vector<BYTE> CUsbClientConnection::BuildPortInfo(const NetPortRecord& p, DWORD flags,
                                                     const std::u16string& portName) {
  return BuildPortInfoRecord(p, flags, portName);
}
std::vector<BYTE> CUsbClientConnection::BuildIdentifyString(const std::u16string& text) {
  return BuildIdentifyStringMessage(text);
}
std::vector<BYTE> CUsbClientConnection::BuildDeviceId(DWORD dwKind, DWORD nUniqId) {
  return BuildDeviceIdMessage(dwKind, nUniqId);
}

void CUsbClientConnection::StampDeviceChallenge(std::vector<BYTE>* pRecord) {
  if (pRecord->size() < sizeof(DevInfoFixed)) return;
  DevInfoFixed f;
  std::memcpy(&f, pRecord->data(), sizeof f);
  if (!(f.dwRuleFlags & eRuleDevicePassword)) return;
  std::array<BYTE, kChallengeSize> challenge;
  {
    std::lock_guard<std::mutex> lock(m_DeviceChallengeLock);
    auto it = m_DeviceChallenges.find(f.nUniqId);
    if (it == m_DeviceChallenges.end()) {
      FillRandom(challenge.data(), kChallengeSize);
      it = m_DeviceChallenges.emplace(f.nUniqId, challenge).first;
    }
    challenge = it->second;
  }
  std::memcpy(pRecord->data() + offsetof(DevInfoFixed, Challenge), challenge.data(),
              kChallengeSize);
}

BOOL CUsbClientConnection::GetDeviceChallenge(DWORD nUniqId, BYTE* pChallenge) const {
  std::lock_guard<std::mutex> lock(m_DeviceChallengeLock);
  auto it = m_DeviceChallenges.find(nUniqId);
  if (it == m_DeviceChallenges.end()) return FALSE;
  std::memcpy(pChallenge, it->second.data(), kChallengeSize);
  return TRUE;
}

BOOL CUsbClientConnection::PostDeviceInfo(const NetDeviceRecord& device) {
  std::vector<DeviceClassTriple> classes;
  if (m_core.pUsbEngine) m_core.pUsbEngine->CollectDeviceClasses(device.nUniqId, &classes);
  std::vector<BYTE> b = BuildDeviceInfo(device, m_dwFlags, classes);
  StampDeviceChallenge(&b);
  return Post(b.data(), static_cast<DWORD>(b.size()));
}

BOOL CUsbClientConnection::SendDeviceUnavailable(DWORD nUniqId) {
  std::vector<BYTE> b = BuildDeviceUnavailable(nUniqId);
  return Send(b.data(), static_cast<DWORD>(b.size()));
}

BOOL CUsbClientConnection::PostPortInfo(const NetPortRecord& port) {
  std::u16string name;
  if (!m_core.pSettings || !m_core.pSettings->GetPortName(port.u64Location, &name)) name.clear();
  std::vector<BYTE> b = BuildPortInfo(port, m_dwFlags, name);
  return Post(b.data(), static_cast<DWORD>(b.size()));
}

BOOL CUsbClientConnection::SendAllInfoForConnectDevice(
    DWORD nUniqId, const BYTE* pDeviceDescriptor,
    const std::vector<std::vector<BYTE>>& configurations,
    const std::vector<std::vector<BYTE>>& stringEntries, DWORD dwSpeed) {
  std::vector<BYTE> b;
  switch (BuildConnectAnswerMessage(nUniqId, m_dwFlags, pDeviceDescriptor, configurations,
                                    stringEntries, dwSpeed, &b)) {
    case RecordBuild::kOk:
      return Send(b.data(), static_cast<DWORD>(b.size()));
    case RecordBuild::kNoMemory:
      CZqLogger::Log(kLogError, u"CUsbClientConnection::SendAllInfoForConnectDevice: can`t allocate buffer for "
                        u"device options, insufficient memory");
      return FALSE;
    case RecordBuild::kTooLarge:
      break;
  }
  return FALSE;
}

BOOL CUsbClientConnection::SendConnectAnswer(DWORD nUniqId, DWORD dwStatus) {
  DevConnectAnswer a = {{eCtrlDevConnect, sizeof(DevConnectAnswer)}, nUniqId, dwStatus};
  return Send(&a, sizeof(a));
}

static BOOL SendDeviceId(CUsbClientConnection* s, DWORD kind, DWORD nUniqId) {
  DeviceIdMessage m = {{kind, sizeof(DeviceIdMessage)}, nUniqId};
  return s->Send(&m, sizeof(m));
}
BOOL CUsbClientConnection::SendDeviceDisconnected(DWORD nUniqId) {
  // Posted, not written: a device tells its client this while it holds its connection lock,
  // and the engine while it holds the device-map lock (an unplug, an unshare), which no client
  // that stops reading may keep. The device's URB answers came before it, queued or written.
  DeviceIdMessage m = {{eCtrlDevDisconnect, sizeof(DeviceIdMessage)}, nUniqId};
  return Post(&m, sizeof(m));
}
BOOL CUsbClientConnection::SendConnectDevRequest(DWORD nUniqId) {
  return SendDeviceId(this, eCtrlConnectDevRequest, nUniqId);
}
BOOL CUsbClientConnection::SendDisconnectDevRequest(DWORD nUniqId) {
  return SendDeviceId(this, eCtrlDisconnectDevRequest, nUniqId);
}

BOOL CUsbClientConnection::SendDeviceOptions(const BYTE* pBlock, DWORD dwSize, DWORD nUniqId) {
  if (dwSize > kMaxControlMessageSize) return TRUE;
  std::vector<BYTE> b = BuildDeviceOptionsMessage(nUniqId, pBlock, dwSize);
  Send(b.data(), static_cast<DWORD>(b.size()));
  return TRUE;
}

BOOL CUsbClientConnection::SendIdentifyString(const std::u16string& text, BOOL bPost) {
  if (!(m_dwFlags & eHelloIdentifyString)) return FALSE;
  std::vector<BYTE> b = BuildIdentifyString(text);
  const DWORD n = static_cast<DWORD>(b.size());
  return bPost ? Post(b.data(), n) : Send(b.data(), n);
}

// ============================================================================================
// Reading
// ============================================================================================

bool CUsbClientConnection::ReceiveWithPingTimeout(BYTE* pBuffer, DWORD dwOffset, DWORD dwCount) {
  if (dwCount == 0) return true;
  // The session's own receive with ping handling, under its read-ahead.
  struct Stream : INetStreamSource {
    CUsbClientConnection* s;
    bool ReceiveSome(BYTE* p, DWORD max, DWORD* got) override { return s->ReceiveSome(p, max, got); }
  } stream;
  stream.s = this;
  return m_ReadAhead.Receive(stream, pBuffer + dwOffset, dwCount);
}

bool CUsbClientConnection::ReceiveSome(BYTE* pBuffer, DWORD dwMax, DWORD* pdwGot) {
  *pdwGot = 0;
  for (;;) {
    DWORD now = GetTickCount();
    DWORD wait = 0xFFFFFFFFu;
    const DWORD tick = m_dwPingTick.load();
    const DWORD timeout = m_dwPingTimeout.load();
    if (m_bSmartPing.load()) {
      DWORD since = now - m_dwLastSendTick.load();
      wait = since >= tick ? 0 : tick - since;
    }
    wait = std::min(wait, timeout);
    DWORD error = ERROR_TIMEOUT;
    if (wait != 0) {
      DWORD len = dwMax;
      if (corvex::ReadAvailableWithin(m_hConn, pBuffer, &len, wait)) {
        if (len > 0) {
          *pdwGot = std::min(len, dwMax);
          m_dwLastRecvTick = GetTickCount();
          return true;
        }
      } else {
        error = GetLastError();
      }
    }
    if (error != ERROR_TIMEOUT) {
      LogFromPeer(kLogWarning, u"Read thread: Read Error");
      m_bReceiveFailed = 1;
      return false;
    }
    now = GetTickCount();
    if (m_bSmartPing.load() && now - m_dwLastSendTick.load() >= m_dwPingTick.load() &&
        !Send(&kPingMessage, sizeof(kPingMessage))) {
      // The connection takes no writes: without this the next slice would wait 0 ms again
      // and the thread would spin until the ping time-out.
      LogFromPeer(kLogWarning, u"Read thread: Read Error");
      m_bReceiveFailed = 1;
      return false;
    }
    if (now - m_dwLastRecvTick >= m_dwPingTimeout.load()) {
      LogFromPeer(kLogWarning, u"Read thread: Ping timeout");
      m_bReceiveFailed = 1;
      return false;
    }
  }
}

namespace {
// The read thread's byte source: the session's own receive with ping handling.
class CSessionSource : public INetByteSource {
 public:
  explicit CSessionSource(CUsbClientConnection* s) : m_s(s) {}
  bool Receive(BYTE* p, DWORD offset, DWORD count) override {
    return m_s->ReceiveWithPingTimeout(p, offset, count);
  }

 private:
  CUsbClientConnection* m_s;
};
}  // namespace

DWORD CUsbClientConnection::ReadThreadProc(LPVOID p) {
  static_cast<CUsbClientConnection*>(p)->ReadThread();
  return 0;
}

void CUsbClientConnection::ReadThread() {
  ReadLoop(false);
  EndReading();
}

void CUsbClientConnection::RunReadLoopOnCaller() {
  if (!m_bOnCaller || m_hReadThread || !m_hevStop) return;
  // What Start posted (the device list) goes out before the first message is read.
  WritePosted();
  ReadLoop(true);
  EndReading();
}

void CUsbClientConnection::EndReading() {
  if (WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0) return;
  // The connection broke, timed out or sent something malformed: the engine ends the session
  // (and may delete this object before the call returns).
  CNetworkEngine* engine = m_pEngine;
  const ULONGLONG h = m_hConn;
  if (!engine) return;
  if (m_bCallback)
    engine->CloseCallbackConnection(h, 0);
  else
    engine->CloseConnection(h, 0);
}

void CUsbClientConnection::ReadLoop(bool bWritePosted) {
  m_bReadThreadDone = 0;
  m_dwLastRecvTick = GetTickCount();
  // Connections over the session proxy cannot hand back what has arrived early: they read
  // exactly what each message needs.
  m_ReadAhead.SetEnabled((m_hConn & QV_HANDLE_TCP) != 0);
  LogFromPeer(kLogDebug, u"Read thread: starting, hConn=%p, ping timeout=%d, pingTick=%d",
              P(m_hConn), m_dwPingTimeout.load(), m_dwPingTick.load());
  CSessionSource source(this);
  for (;;) {
    if (m_bStopping.load(std::memory_order_acquire)) break;
    const CClientMessageReader::Result r = m_Reader.Next(source);
    if (r == CClientMessageReader::Result::kMalformed) {
      const MessageHeader& h = m_Reader.Header();
      LogFromPeer(kLogError,
                  u"CUsbClientConnection::ReadThread: %s message (kind %u, length %u), closing "
                  u"connection %p",
                  m_Reader.LastCheck() == HeaderCheck::kTooShort ? u"too short" : u"oversized",
                  h.dwKind, h.dwLength, P(m_hConn));
      break;
    }
    if (r != CClientMessageReader::Result::kMessage) break;
    if (!DispatchMessage(m_Reader.Header(), source)) break;
    if (bWritePosted) {
      ReportSessionInfo(false);
      WritePosted();
    }
  }
  m_Reader.Release();
  m_ReadAhead.Release();
  m_bReadThreadDone = 1;
}

bool CUsbClientConnection::DispatchMessage(const MessageHeader& hdr, INetByteSource& source) {
  const BYTE* b = m_Reader.Buffer();
  INetUsbEngine* usb = m_core.pUsbEngine;
  switch (hdr.dwKind) {
    case eCtrlPing:
      if (!m_bSmartPing.load()) Send(b, hdr.dwLength);
      break;
    case eCtrlDevConnect: {
      const DWORD uniq = pal::GetLe32(b + 8);
      LogFromPeer(kLogInfo, u"CUsbClientConnection::ReadThread: eCtrlDevConnect nUniqId=%d", uniq);
      if (usb)
        usb->FinishConnectToDev(b + 8, this);
      else
        SendConnectAnswer(uniq, ConnectResultToStatus(kConnectNotAvailable));
      break;
    }
    case eCtrlDevDisconnect: {
      const DWORD uniq = pal::GetLe32(b + 8);
      LogFromPeer(kLogInfo, u"CUsbClientConnection::ReadThread: eCtrlDevDisconnect nUniqId=%d",
                  uniq);
      if (usb) usb->OnDeviceDisconnected(uniq, this, TRUE);
      break;
    }
    case eCtrlUrb:
    case eCtrlUrbFlagged:
    case eCtrlUrbMassStorage: {
      const DWORD uniq = pal::GetLe32(b + 8);
      BOOL taken = FALSE;
      if (usb)
        taken = usb->OnDeviceUrb(uniq, b + 12, hdr.dwLength - 12, hdr.dwKind == eCtrlUrbFlagged,
                                 hdr.dwKind == eCtrlUrbMassStorage, this);
      if (!taken &&
          !CClientMessageReader::Skip(source, uint64_t(hdr.dwLength) - kNetUrbMessageHeader))
        return false;
      // The device's read of the rest failed: whatever of the message is still in the
      // connection would be taken for the next message, so the session ends here.
      if (m_bReceiveFailed.load()) return false;
      break;
    }
    case eCtrlCloseNotice:
      m_bCloseNotice = 1;
      break;
    case eCtrlSessionInfo:
      LogFromPeer(kLogInfo, u"CUsbClientConnection::ReadThread: eCtrlSessionInfo");
      OnSessionInfo();
      break;
    case eCtrlVirtSetTroubleshooting:
      LogFromPeer(kLogInfo, u"CUsbClientConnection::ReadThread: eCtrlVirtSetTroubleshooting");
      // The level goes into a rule and from there into the store and the settings file: one
      // outside the range they take is refused here, logged once per session.
      if (b[12] < kMinCachingLevel || b[12] > kMaxCachingLevel) {
        if (!m_bLoggedBadTroubleshooting) {
          m_bLoggedBadTroubleshooting = true;
          LogFromPeer(
              kLogError,
              u"CUsbClientConnection::ReadThread: eCtrlVirtSetTroubleshooting refused: caching "
              u"level %u is not 1 to 10 (hConn=%p; further ones of this session are not logged)",
              unsigned(b[12]), P(m_hConn));
        }
        break;
      }
      if (usb) usb->SetTroubleOptByVirtSide(pal::GetLe32(b + 8), b[12], b[14], b[13]);
      break;
    case eCtrlDevConnectState:
    case eCtrlDevDisconnectState: {
      const DWORD uniq = pal::GetLe32(b + 8);
      const bool connect = hdr.dwKind == eCtrlDevConnectState;
      LogFromPeer(kLogInfo,
                  connect ? u"CUsbClientConnection::ReadThread: eCtrlDevConnectState nUniqId=%d"
                          : u"CUsbClientConnection::ReadThread: eCtrlDevDisconnectState nUniqId=%d",
                  uniq);
      NotifyApiDeviceState(uniq, 0, pal::GetLe32(b + 12), 0, connect ? 1 : 0);
      break;
    }
    case eCtrlIdentifyString:
      LogFromPeer(kLogInfo, u"CUsbClientConnection::ReadThread: eCtrlIdentifyString");
      SetUserDefinedString(hdr.dwLength);
      break;
    case eCtrlPingOptions: {
      DWORD tick = 0, timeout = 0;
      PingOptionsToMs(pal::GetLe32(b + 8), pal::GetLe32(b + 12), &tick, &timeout);
      m_bSmartPing = 1;
      m_dwPingTick = tick;
      m_dwPingTimeout = timeout;
      LogFromPeer(
          kLogDebug,
          u"CUsbClientConnection::ReadThread: new ping options, ping timeout=%d, pingTick=%d",
          m_dwPingTimeout.load(), m_dwPingTick.load());
      Send(&kPingMessage, sizeof(kPingMessage));
      break;
    }
    case eCtrlDevOptions: {
      const DWORD body = hdr.dwLength - sizeof(DevOptionsFixed);
      const DWORD valid = ValidFeatureRecordsLength(b + sizeof(DevOptionsFixed), body);
      if (valid != body)
        LogFromPeer(kLogError,
                    u"CUsbClientConnection::ReadThread: eCtrlDevOptions with a malformed feature "
                    u"record, %u of %u bytes taken",
                    valid, body);
      if (usb) usb->SetDeviceFeatures(b + 8, 4 + valid);
      break;
    }
    default:
      break;  // read whole and ignored
  }
  return true;
}

void CUsbClientConnection::OnSessionInfo() {
  ClientSessionInfo parsed;
  ParseSessionInfo(m_Reader.Buffer(), &parsed);
  {
    CNetCsLock lock(&m_csInfo);
    // The session id is never written after construction (other threads read it unlocked).
    m_SessionInfo.u64Value1 = parsed.u64Value1;
    m_SessionInfo.u64Value2 = parsed.u64Value2;
    std::memcpy(m_SessionInfo.szText1, parsed.szText1, sizeof(parsed.szText1));
    std::memcpy(m_SessionInfo.szText2, parsed.szText2, sizeof(parsed.szText2));
    std::memcpy(m_SessionInfo.szText3, parsed.szText3, sizeof(parsed.szText3));
  }
  if (ReportSessionInfo(true) != INFINITE && m_hevPosted) SetEvent(m_hevPosted);
}

DWORD CUsbClientConnection::ReportSessionInfo(bool bNew) {
  const DWORD interval = m_pEngine ? m_pEngine->GetLimits().dwSessionInfoIntervalMs : 0;
  std::lock_guard<std::mutex> lock(m_InfoReportLock);
  if (m_bInfoEnded) return INFINITE;
  if (bNew) m_bInfoPending = true;
  if (!m_bInfoPending) return INFINITE;
  const DWORD now = GetTickCount();
  const DWORD since = now - m_dwInfoReportTick;
  if (m_bInfoReported && since < interval) return interval - since;  // held back until then
  m_bInfoPending = false;
  m_bInfoReported = true;
  m_dwInfoReportTick = now;
  // Built now, under the lock: whichever report goes last carries the newest texts.
  if (m_core.pApiServer) {
    ClientSessionInfoReport report;
    GetSessionInfo(&report);
    m_core.pApiServer->SendClientSessionInfo(report, 0);
  }
  return INFINITE;
}

void CUsbClientConnection::SetUserDefinedString(DWORD dwLength) {
  std::u16string s;
  if (!ParseIdentifyText(m_Reader.Buffer(), dwLength, &s)) {
    LogFromPeer(kLogError,
                u"CUsbClientConnection::SetUserDefinedString: Incorrect string received");
    return;
  }
  {
    CNetCsLock lock(&m_csInfo);
    m_strUserDefined = s;
  }
  LogFromPeer(kLogInfo,
              u"CUsbClientConnection::SetUserDefinedString: New nickname of the server(%p) - %s",
              P(m_hConn), s);
  if (m_bCallback && m_pEngine) {
    PalStrCopyW(m_CallbackInfo.szName, 256, std::u16string_view(s).substr(0, 255));
    m_CallbackInfo.hConn = m_hConn;
    m_pEngine->UpdateCallbackInfo(&m_CallbackInfo);
  }
  if (m_core.pUsbEngine) {
    m_core.pUsbEngine->SendApiDeviceConnectedByClient(this);
    m_core.pUsbEngine->SendToAllNetClientDevicesConnectedByClient(this);
  }
}

// ============================================================================================
// Reports
// ============================================================================================

void CUsbClientConnection::GetSessionInfo(ClientSessionInfoReport* r) {
  std::memset(r, 0, sizeof(*r));
  CNetCsLock lock(&m_csInfo);
  r->nSessionId = m_SessionInfo.nSessionId;
  std::memcpy(r->szText1, m_SessionInfo.szText1, sizeof(r->szText1));
  std::memcpy(r->szText2, m_SessionInfo.szText2, sizeof(r->szText2));
  std::memcpy(r->szText3, m_SessionInfo.szText3, sizeof(r->szText3));
  r->dwEnded = 0;
}

LONG CUsbClientConnection::GetSessionId() const {
  return m_SessionInfo.nSessionId;  // never changes (-1)
}

DWORD CUsbClientConnection::NotifyApiDeviceState(DWORD nUniqId, DWORD dwType, DWORD dwValue,
                                                 DWORD dwExtra, DWORD dwConnected) {
  if (!m_core.pApiServer) return 0;
  const DWORD value = (dwType == 0 || dwType == 1) ? dwValue : 0;
  return m_core.pApiServer->SendDeviceConnectState(nUniqId, GetSessionId(), dwType, value, dwExtra,
                                                   dwConnected);
}

std::u16string CUsbClientConnection::GetClientDefinedString() const {
  CNetCsLock lock(const_cast<CRITICAL_SECTION*>(&m_csInfo));
  return m_strUserDefined;
}

DWORD CUsbClientConnection::GetSslDescription(WCHAR* pBuffer, DWORD cchCapacity) const {
  if (!m_SslVersion.bSslOn || !pBuffer || cchCapacity == 0) return 0;
  std::u16string text(m_SslVersion.szProtocolVersion);
  text += u' ';
  text += m_SslVersion.szCipherName;
  const DWORD needed = static_cast<DWORD>(PalStrLenW(m_SslVersion.szProtocolVersion) +
                                          PalStrLenW(m_SslVersion.szCipherName) + 16);
  PalStrCopyW(pBuffer, cchCapacity, text);
  return needed;
}
