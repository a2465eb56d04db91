// CUsbClientConnection: one protocol session with one remote client over one connection of
// the connection library.
//
// The constructor runs the set-up (hello, optional TLS, one or two challenge-response passes)
// on the thread that took the connection and throws CYorbException* when it fails. Start then
// makes the stop event and the send mutex, starts the read thread and pushes the unasked
// first messages. From then on the read thread receives every message the client sends and
// hands it on (USB engine, API pipe server), while any thread may send to the client through
// the senders below; every write is whole under the send mutex.
//
// The network engine owns every started session in its session map; it ends one by taking it
// out of the map, calling Close and deleting it. Senders that reach all sessions post their
// message to the session's own queue, written by the session's writer thread, so that a
// client that stops reading holds up nobody but itself.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logger/logger.h"
#include "net/corvex/corvex.h"
#include "net/message_reader.h"
#include "net/net_records.h"
#include "net/net_util.h"
#include "net/protocol.h"
#include "net/service_core.h"
#include "pal/types.h"
#include "usb/usb_client.h"

class CNetworkEngine;

// The session is also what a shared device sends its answers through (IUsbDeviceClient).
class CUsbClientConnection : public IUsbDeviceClient {
 public:
  // Runs the set-up. pCallbackInfo: the caller's working copy of the callback entry on a
  // callback connection (its state and message are set when the set-up fails), else null.
  // Throws CYorbException* (source "QVConnection") on failure; nothing of the session is
  // left then and the caller closes the connection.
  CUsbClientConnection(CNetworkEngine* pEngine, ULONGLONG hConn, ULONGLONG hListen,
                       BOOL bCallback, CallbackInfo* pCallbackInfo);
  ~CUsbClientConnection() override;
  CUsbClientConnection(const CUsbClientConnection&) = delete;
  CUsbClientConnection& operator=(const CUsbClientConnection&) = delete;

  // 1 when the session runs, 0 when it cannot start (the caller closes and deletes it).
  BOOL Start();
  // The session holds one of the engine's session slots, counted for the address, and gives
  // it back when destroyed.
  void HoldSessionSlot(DWORD dwPeerAddr) {
    m_bHoldsSessionSlot = true;
    m_dwSlotAddr = dwPeerAddr;
  }
  // Ends the session; safe on the read thread. Called once, by whoever took the session out
  // of the engine's map.
  void Close();

  // ---- Senders: 1 when the write succeeded ------------------------------------------------
  // With bPost these three go through the writer thread (senders to all sessions).
  BOOL SendServerInfo(BOOL bPost = FALSE);
  // Smart-ping sessions only (0 otherwise): re-reads the ping settings and sends them.
  BOOL SendPingOptions(BOOL bPost = FALSE);
  // Asks the USB engine for the device list (INetUsbEngine::SendAllDevicesToClient).
  BOOL SendDeviceList();
  // The records of the device list, queued behind what the session was sent before; then
  // FinishDeviceList queues the list's end and tells the engine (DeviceListQueued): from
  // then on every message to all sessions reaches the session.
  BOOL PostDeviceInfo(const NetDeviceRecord& device);
  BOOL PostPortInfo(const NetPortRecord& port);
  BOOL FinishDeviceList();
  BOOL SendDeviceUnavailable(DWORD nUniqId);
  // The connect answer with status 0 and the sections the client's hello selected.
  // pDeviceDescriptor: 18 bytes; each configuration: the whole configuration descriptor;
  // each string entry: the 3-byte head kept by the device layer, then the string descriptor.
  BOOL SendAllInfoForConnectDevice(DWORD nUniqId, const BYTE* pDeviceDescriptor,
                                   const std::vector<std::vector<BYTE>>& configurations,
                                   const std::vector<std::vector<BYTE>>& stringEntries,
                                   DWORD dwSpeed) override;
  // A refusal: status from ConnectResultToStatus (protocol.h).
  BOOL SendConnectAnswer(DWORD nUniqId, DWORD dwStatus);
  BOOL SendDeviceDisconnected(DWORD nUniqId) override;
  BOOL SendConnectDevRequest(DWORD nUniqId);
  BOOL SendDisconnectDevRequest(DWORD nUniqId);
  BOOL SendDeviceOptions(const BYTE* pBlock, DWORD dwSize, DWORD nUniqId) override;
  // Only when the client's hello asked for identify texts (0 otherwise).
  BOOL SendIdentifyString(const std::u16string& text, BOOL bPost = FALSE);
  // Raw writes of a prepared message.
  BOOL Send(const void* pBuffer, DWORD dwLength);
  BOOL SendUrbPacket(const void* pBuffer, DWORD dwLength) override;
  BOOL SendUrbPackets(const UrbPacket* pPackets, DWORD dwCount) override;
  // Never waits: writes what the connection takes at once (nothing under TLS, or while
  // another write holds the connection) and queues the rest, whole or the unwritten end of a
  // message, for the writer thread. Queued answers go out before anything written later.
  BOOL SendUrbPacketsNoWait(const UrbPacket* pPackets, DWORD dwCount) override;
  bool HasRoomForQueuedAnswers() const override {
    return m_nQueuedUrbBytes.load() < kMaxQueuedUrbBytes;
  }
  // Bytes of URB answers queued for the writer thread and not yet written.
  size_t GetQueuedUrbBytesForTesting() const { return m_nQueuedUrbBytes.load(); }
  // Queues a copy of a prepared message for the writer thread (senders to all sessions).
  // FALSE when the session is closing or its queue is over its limit (the session is then
  // dropped: its client does not read).
  BOOL Post(const void* pBuffer, DWORD dwLength);

  // Message builders, shared with the network engine's senders to all sessions. flags is
  // the session's hello answer; classes come from CUsbEngine::CollectDeviceClasses and the
  // port name from the settings.
  static std::vector<BYTE> BuildDeviceInfo(const NetDeviceRecord& device, DWORD flags,
                                           const std::vector<DeviceClassTriple>& classes);
  static std::vector<BYTE> BuildDeviceUnavailable(DWORD nUniqId);
  static std::vector<BYTE> BuildPortInfo(const NetPortRecord& port, DWORD flags,
                                         const std::u16string& name);
  static std::vector<BYTE> BuildIdentifyString(const std::u16string& text);
  static std::vector<BYTE> BuildDeviceId(DWORD dwKind, DWORD nUniqId);

  // Exactly dwCount bytes into pBuffer + dwOffset, pinging and timing out as the session's
  // ping values say. Used by the read thread and by the device layer for URB bodies; served
  // from the session's read-ahead first (read thread only).
  bool ReceiveWithPingTimeout(BYTE* pBuffer, DWORD dwOffset, DWORD dwCount) override;

  // ---- Reports and accessors -------------------------------------------------------------
  void GetSessionInfo(ClientSessionInfoReport* pReport);
  DWORD NotifyApiDeviceState(DWORD nUniqId, DWORD dwType, DWORD dwValue, DWORD dwExtra,
                             DWORD dwConnected);
  BOOL IsSslEnabled() const override { return m_SslVersion.bSslOn != 0; }
  const std::u16string* GetPeerCertificateCN() const { return m_pPeerCN.get(); }
  DWORD GetPeerAddress() const override { return m_dwPeerAddr; }
  DWORD GetLocalAddress() const { return m_dwLocalAddr; }
  BOOL SupportsInterruptConfig() const override { return m_bInterruptCfg.load(); }
  BOOL GetDeviceChallenge(DWORD nUniqId, BYTE* pChallenge) const override;
  // Writes this session's own challenge for the device into a device record built by
  // BuildDeviceInfo when the device has a password (made at the first record, then kept, so
  // a connect in flight still answers the challenge its client holds).
  void StampDeviceChallenge(std::vector<BYTE>* pRecord);
  BOOL UsesFullPipeEntries() const { return m_bFullPipeEntries; }
  BOOL UsesBatchedInterrupt() const { return m_bBatchedInterrupt; }
  DWORD GetSslDescription(WCHAR* pBuffer, DWORD cchCapacity) const override;
  std::u16string GetCertificateCN() const override {
    return m_pPeerCN ? *m_pPeerCN : std::u16string();
  }
  std::u16string GetClientDefinedString() const override;
  const char16_t* GetLogSource() const override { return m_sLogSource.c_str(); }
  BOOL HasCloseNotice() const { return m_bCloseNotice.load(); }
  DWORD GetFlags() const override { return m_dwFlags; }
  ULONGLONG GetConnectionHandle() const { return m_hConn; }
  LONG GetSessionId() const;
  BOOL IsCallback() const { return m_bCallback; }
  // The read thread left its loop (the connection broke, timed out or sent garbage).
  BOOL IsReadThreadDone() const { return m_bReadThreadDone.load(); }
  // Test seam (fuzzing): when the engine runs its connection work on the calling thread
  // (CNetworkEngine::SetWorkOnCallerForTesting), Start starts neither the read thread nor the
  // writer thread, and this runs what the read thread runs, on the caller's thread: every
  // message until the connection ends, with what was posted written after each message. As
  // at the read thread's end, the engine may then have ended and deleted the session.
  void RunReadLoopOnCaller();
  // Sessions that exist in the process (set up and not yet destroyed); for tests that must
  // know a session object is gone.
  static LONG GetLiveCountForTesting() { return s_nLive.load(); }
  // Waits up to dwMs for the read thread to end by itself (the connection ended); TRUE when
  // it has (or never ran). For the owner of a session that is not in the engine's map.
  BOOL WaitForReadThread(DWORD dwMs);
  BOOL UsesSmartPing() const { return m_bSmartPing.load(); }
  DWORD GetPingTick() const { return m_dwPingTick.load(); }
  DWORD GetPingTimeout() const { return m_dwPingTimeout.load(); }
  const BYTE* GetChallenge() const { return m_Challenge; }

  // The set-up as a whole must end within this time (pre-authentication limit), unless the
  // engine gives another.
  static constexpr DWORD kSetupTimeoutMs = 30000;
  // A wrong digest is answered only after this delay, so guessing is slow.
  static constexpr DWORD kFailedLoginDelayMs = 100;
  // Bytes queued for the writer thread before the session counts as not reading.
  static constexpr size_t kMaxPostedBytes = 8u << 20;
  // URB answers queued by SendUrbPacketsNoWait beyond which a device's answers are sent by
  // its URB thread, which waits for the client: about what one device has in flight at most
  // (one largest container), so a client that reads slowly holds back its devices, not the
  // threads that complete transfers, and its queue stays bounded.
  static constexpr size_t kMaxQueuedUrbBytes = 4u << 20;

 private:
  // Set-up steps (the constructor).
  void Setup(CallbackInfo* pCallbackInfo);
  [[noreturn]] void FailSetup(CallbackInfo* pCallbackInfo, const char16_t* pszMessage,
                              DWORD dwCode, const char16_t* pszText, int nLine);
  BOOL SetupRead(void* pBuffer, DWORD dwCount, DWORD* pdwGot);
  BOOL SetupWrite(const void* pBuffer, DWORD dwCount);
  void DoServerSideAuthentication(const std::u16string& secret);
  void DoClientSideAuthentication(const std::u16string& secret, CallbackInfo* pCallbackInfo);
  void SetHandshakeString();
  BOOL ReadPeerCertificateCN();
  void ComputeDigest(const BYTE* pChallenge, const std::u16string& secret, BYTE* pDigest);
  void FillRandom(BYTE* p, DWORD n);

  // Session.
  static DWORD ReadThreadProc(LPVOID p);
  void ReadThread();
  // The read thread's loop: reads and dispatches messages until the connection ends, fails,
  // or the stop event is set. bWritePosted: writes what was posted after each message (no
  // writer thread).
  void ReadLoop(bool bWritePosted);
  // After the loop: unless the session is being closed, asks the engine to end it (the
  // engine may delete this object before the call returns).
  void EndReading();
  bool DispatchMessage(const MessageHeader& hdr, INetByteSource& source);
  // Whatever the connection has (at least one byte, at most dwMax), in slices that ping and
  // time out as the session's ping values say.
  bool ReceiveSome(BYTE* pBuffer, DWORD dwMax, DWORD* pdwGot);
  void OnSessionInfo();
  // Reports the client's session information to the API clients at most once per
  // "SessionInfoInterval": bNew marks newer texts to report; a report inside the interval is
  // held back and sent by the writer thread when the interval is over, so a client that
  // floods its session information costs one notification per interval while its last state
  // still arrives. Returns the milliseconds until a held-back report is due, else INFINITE.
  DWORD ReportSessionInfo(bool bNew);
  void SetUserDefinedString(DWORD dwLength);
  static DWORD WriterThreadProc(LPVOID p);
  void WriterThread();
  // Writes what is queued, oldest first (the writer thread's work on each wake-up).
  void WritePosted();
  void FailCallback(const char16_t* pszMessage);
  // A line this session's peer causes: limited per peer address (CZqLogger::LogLimited; all
  // of 127/8 is one source), so a peer that repeats a message cannot fill the log.
  template <class... A>
  void LogFromPeer(DWORD dwLevel, LPCWSTR pszFormat, const A&... args) const {
    CZqLogger::LogLimited(m_sLogSource.c_str(), dwLevel, pszFormat, args...);
  }
  // A failed authentication of this session's peer: the line, then " (from <address>)", limited
  // per address apart from all other limited lines (CZqLogger::LogAttributed), so whoever tries
  // passwords stays visible by address and count whatever other peers flood.
  void LogAuthFailure(LPCWSTR pszLine) const {
    const std::u16string format = std::u16string(pszLine) + u" (from %s)";
    CZqLogger::LogAttributed(m_sLogSource.c_str(), kLogError, format.c_str(),
                             NetAddressText(m_dwPeerAddr));
  }

  static std::atomic<LONG> s_nLive;

  CNetworkEngine* m_pEngine;
  NetCoreServices m_core;
  bool m_bHoldsSessionSlot = false;
  DWORD m_dwSlotAddr = 0;  // the address the slot is counted for

  ULONGLONG m_hListen = 0;
  ULONGLONG m_hConn = 0;
  std::atomic<DWORD> m_bCloseNotice{0};
  DWORD m_bBatchedInterrupt = 0;
  std::u16string m_strUserDefined;
  // Whole messages leave one at a time. A process-local lock: every URB answer takes it, and
  // a mutex object costs two handle look-ups and a wait per hold.
  std::mutex m_SendLock;
  std::vector<BYTE> m_Gathered;  // SendUrbPackets' staging, under m_SendLock
  // Takes m_SendLock for a write that may wait: first waits until no URB answer (nor the end
  // of one) waits in the writer's queue, so nothing written now overtakes it. false: the
  // queue was closed (the session is ending).
  bool LockForDirectWrite(std::unique_lock<std::mutex>* lock);
  // Writes under m_SendLock, held by the caller.
  BOOL WriteHeld(const void* pBuffer, DWORD dwLength);
  // Queues bytes of URB answers behind what is queued (m_SendLock held); false when closed.
  bool QueueUrbBytes(const BYTE* p, size_t n);
  DWORD m_dwFlags = 0;
  HANDLE m_hevStop = nullptr;
  // Set with m_hevStop: the read loop checks it before every message without a handle look-up.
  std::atomic<bool> m_bStopping{false};
  DWORD m_dwLocalAddr = 0;
  DWORD m_dwPeerAddr = 0;
  // The peer's address as text: the source of every line the peer's messages cause
  // (CZqLogger::LogLimited). Set by the set-up before any other thread reads it.
  std::u16string m_sLogSource;
  std::atomic<DWORD> m_bInterruptCfg{0};
  DWORD m_bFullPipeEntries = 0;
  DWORD m_bCallback = 0;
  CallbackInfo m_CallbackInfo;
  ClientSessionInfo m_SessionInfo;
  std::atomic<DWORD> m_dwPingTimeout{0xFFFFFFFFu};
  std::atomic<DWORD> m_dwPingTick{0xFFFFFFFFu};
  std::atomic<DWORD> m_bReadThreadDone{0};
  // A receive failed (broken connection or ping time-out), also inside a device's reading of
  // a URB message: the rest of that message is unaccounted for, so the read thread stops.
  std::atomic<DWORD> m_bReceiveFailed{0};
  std::atomic<DWORD> m_dwLastSendTick{0};
  std::atomic<DWORD> m_bSmartPing{0};
  // A refused troubleshooting message was logged; further ones of this session are not
  // (read thread only).
  bool m_bLoggedBadTroubleshooting = false;
  std::string m_szHandshake;
  BYTE m_Challenge[kChallengeSize] = {};
  // The device challenges this session was sent, by uniqId (a leaf lock).
  mutable std::mutex m_DeviceChallengeLock;
  std::map<DWORD, std::array<BYTE, kChallengeSize>> m_DeviceChallenges;
  CClientMessageReader m_Reader;  // the read buffer and the framing of client messages
  CNetReadAhead m_ReadAhead;      // what the connection had beyond the message in hand
  DWORD m_dwLastRecvTick = 0;
  SslVersionInfo m_SslVersion = {};
  std::unique_ptr<std::u16string> m_pPeerCN;
  HANDLE m_hReadThread = nullptr;
  DWORD m_dwReadThreadId = 0;
  // The engine runs its connection work on the caller's thread: no threads of the session's
  // own (fixed at construction).
  bool m_bOnCaller = false;

  // Set-up deadline (tick at the constructor's start).
  DWORD m_dwSetupStart = 0;
  DWORD m_dwSetupBudget = kSetupTimeoutMs;
  // Guards m_strUserDefined and m_SessionInfo (read by other threads).
  CRITICAL_SECTION m_csInfo;
  // Session-information reports to the API clients: held while one is sent, so they leave in
  // the order their texts were taken, the closing one last. Taken before m_csInfo and before
  // the API pipe server's lock.
  std::mutex m_InfoReportLock;
  bool m_bInfoPending = false;   // newer texts than the last report
  bool m_bInfoReported = false;  // a report went out (at m_dwInfoReportTick)
  bool m_bInfoEnded = false;     // the closing report went out: no more
  DWORD m_dwInfoReportTick = 0;

  // Writer thread and its queue (messages posted by the senders to all sessions).
  HANDLE m_hWriterThread = nullptr;
  HANDLE m_hevPosted = nullptr;
  CRITICAL_SECTION m_csQueue;
  struct CQueued {
    std::vector<BYTE> bytes;
    bool bUrb;  // URB answer bytes, counted in m_nQueuedUrbBytes until written
  };
  std::deque<CQueued> m_queue;
  size_t m_nQueuedBytes = 0;  // posted messages (not URB answers)
  bool m_bQueueClosed = false;
  // URB answer bytes queued and not yet written (changed under m_csQueue); direct writes wait
  // while there are any (m_QueueDrained, with m_csQueue).
  std::atomic<size_t> m_nQueuedUrbBytes{0};
  std::condition_variable_any m_QueueDrained;
};
