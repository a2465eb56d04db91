// CUsbDevice: the service's object for one plugged USB device or one interface of a composite
// device, from its arrival until it is unplugged. It keeps the device's names and
// identification, the sharing rule that applies to it and its sharing state, and, while the
// device is shared, the sharing driver's interface (CZqUsbApi). While a remote client has the
// device attached it runs the URB path: the client's URB messages are converted into driver
// containers (usb/net_urb.h) and submitted on the session's read thread, and completions are
// collected, converted back into answers built in place in front of their records and sent to
// the client by one collector at a time, so answers leave in the order the driver completed
// them. The collector is whichever thread has the completion in hand: the read thread for
// what was complete when its submission returned, a backend thread that hands a completion
// over (it announces it through the completion event's consumer, pal/event_consumer.h), and
// the device's URB thread for whatever else sets the completion event. So an answer the
// driver completes at once costs no wake-up of another thread.
//
// Ownership: the USB engine owns the device and calls it under its device-map lock. The client
// session is not owned: the device only points to it while it is attached.
//
// Locks, in nesting order: (engine device-map lock) -> connection lock -> driver-call gate ->
// device lock. An optimizer's lock nests outside all three. The connection lock guards the
// client pointer and is held while the client is used, so that a detach waits for that use to
// end; a thread of the device's own (optimizer senders) waits for it together with the stop
// (a flag set with the stop event, which wakes such waiters), so a stop never waits for a
// thread that waits for the lock. It is a lock of this process (CConnectionLock), not a
// kernel object: a submission takes it for each payload it reads. The URB thread sends its
// answers without it: every detach joins the URB thread before it lets go of the client. The
// device lock guards the driver interface, the out buffer, the symbolic link, the completion
// event, the pipe map, the current configuration and the split reads; it is held for
// bookkeeping only: no driver call, no send to a client and no engine call is made under it
// (the driver interface is pinned, the lock released, then the driver called). The
// driver-call gate is held across a submission's driver call and a stop's cancel only, so
// that no URB reaches the driver after the stop cancelled what was pending; the URB thread
// never takes it to collect. The collector role (m_csCollector) is taken with none of these
// locks held (a read thread's submission collects once it has left the driver call and the
// gate) and may take the device lock, the gate and an optimizer's lock; a thread that would
// collect while another does only leaves it a request, so none waits for the role but the URB
// thread and a stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pal/lock_order.h"
#include "pal/thread_annotations.h"
#include "pal/types.h"
#include "usb/connection_lock.h"
#include "usb/device_state.h"
#include "usb/net_urb.h"
#include "usb/usb_client.h"
#include "usb/usb_instance.h"
#include "usb/usb_optimizer.h"
#include "usb/zq_usb_api.h"
#include "usb/zq_usbdev_id.h"

// What a device needs of the USB engine and the service's settings. The engine implements
// it; tests give a fake. Calls other than PostDeviceDisconnected are made on threads that
// already hold the engine's device-map lock (or need none).
class IUsbDeviceHost {
 public:
  virtual ~IUsbDeviceHost() = default;
  // "InterruptCfg": 1 when absent, 0 when the service key cannot be opened.
  virtual DWORD GetInterruptCfg() = 0;
  // The user's nickname of a device (VID, PID, bcdDevice, port path, serial text).
  virtual BOOL GetNickName(const DeviceInfo& info, std::u16string* nick) = 0;
  // Stores a nickname; an empty text deletes it.
  virtual BOOL SetNickName(const DeviceInfo& info, const std::u16string& nick) = 0;
  // The older nickname store, by instance id; an empty text removes the entry.
  virtual BOOL GetLegacyNickName(const WCHAR* instanceId, std::u16string* nick) = 0;
  virtual BOOL MigrateLegacyNickName(const WCHAR* instanceId, const std::u16string& text) = 0;
  // 0 when another program's owner mark is on the device, 1 otherwise.
  virtual BOOL IsDeviceOwnedByOther(const WCHAR* instanceId, const WCHAR* owner) = 0;
  virtual void RandomBytes(BYTE* buffer, DWORD count) = 0;
  // SHA-1 over the 20 challenge bytes followed by the secret.
  virtual void Sha1Digest(const BYTE* challenge, const BYTE* secret, DWORD length,
                          BYTE* digest) = 0;
  // TRUE when a client's connect request for the device is remembered.
  virtual BOOL GetConnectedDeviceRecord(DWORD uniqId) = 0;
  // Asks the plug manager to share or unshare the device: accepted, busy with another owner,
  // or another refusal (the plug manager's code).
  virtual DeviceStateMark MarkDeviceToChangeState(DWORD uniqId, DeviceStateAction action,
                                                  BOOL resetPower, BOOL afterTimeout) = 0;
  // The device ended its client's attachment (the engine's side of it), on a thread that
  // holds the engine lock or may take it.
  virtual void OnDeviceDisconnected(DWORD uniqId, BOOL notify) = 0;
  // The same from one of the device's own threads (the URB thread): the engine must not
  // wait for its device-map lock here (it may be joining this very thread under it), so it
  // queues the report.
  virtual void PostDeviceDisconnected(DWORD uniqId, BOOL notify) = 0;
  // Makes the optimizers; null: none.
  virtual IUsbOptimizerFactory* GetOptimizerFactory() = 0;
};

// Sharing states (also reported to clients and the API).
enum : DWORD {
  kUsbStateShareRequested = 3,
  kUsbStateUnshareRequested = 4,
  kUsbStateShared = 5,
  kUsbStateNotShared = 7,
  kUsbStatePartlyShared = 9,
  kUsbStateBusy = 10,
  kUsbStateShareFailed = 11,
  kUsbStateUnshareFailed = 12,
};

// Client feature ids.
enum : DWORD {
  kFeatureIsochCaching = 1,
  kFeatureMassStorage = 2,
  kFeatureInterruptCachingOff = 3,
  kFeatureScanner = 4,
};

// The connection lock's place in the documented nesting (checked in Debug builds).
inline constexpr PalLockRank kDeviceConnectionRank{kLockRankDeviceConnection,
                                                   "device connection lock"};

class CUsbDevice : public IUsbOptimizerHost {
 public:
  // instance: the plug manager's record, which outlives the device.
  CUsbDevice(UsbDevInstance* instance, IUsbDeviceHost* host);
  virtual ~CUsbDevice();
  CUsbDevice(const CUsbDevice&) = delete;
  CUsbDevice& operator=(const CUsbDevice&) = delete;

  // ---- URB path -----------------------------------------------------------------------------
  // Kinds 6 and 17, on the read thread of `caller`, the session whose message this is: header
  // is the 34-byte NetUrbHeader, dwLength the message length counted from it. The rest of the
  // message is read from the caller's connection only, and only while the caller is the
  // attached client (the engine's check may be stale by now: the caller may have been
  // detached and another client attached since). FALSE: nothing of the rest was read (URB
  // processing not running, the caller not attached, no out buffer); the caller skips it.
  // TRUE: the whole message has left the caller's connection: what a refused or cut-short
  // request leaves unread is drained from the caller, outside every lock, so its stream
  // stays in step.
  virtual BOOL SubmitUrb(IUsbDeviceClient* caller, const BYTE* header, DWORD dwLength,
                         BOOL bFlagged);
  // Kind 18: a run of NetUrbHeader + data records for the mass-storage optimizer; caller and
  // results as for SubmitUrb.
  virtual BOOL SubmitMassStorage(IUsbDeviceClient* caller, const BYTE* header, DWORD dwLength);

  // ---- Sharing (engine, under its lock) ----------------------------------------------------
  // TRUE: the device owns api and hevComplete from now on. FALSE: it took neither; the caller
  // still owns and frees them.
  virtual BOOL OnShared(const std::u16string& symlink, HANDLE hevComplete, CZqUsbApi* api);
  virtual void OnUnshared();
  DWORD Share(BOOL bResetPower);
  DWORD Unshare(BOOL bResetPower, BOOL bAfterTimeout);
  DWORD ApplyRule();
  void SetRule(const UsbDevRule& rule);
  void ClearRule();
  BOOL DevicePartShared();
  BOOL DevicePartUnShared();
  DWORD GetState() const { return m_dwState.load(); }
  void SetState(DWORD state) { m_dwState.store(state); }
  void SetCachingLevel(DWORD level);
  BOOL IsShareFlagSet() const { return m_bShare; }

  // ---- Client (session read thread, through the engine) ------------------------------------
  DWORD OnConnected(IUsbDeviceClient* client, const BYTE* digest);
  void SetFeature(const BYTE* record, DWORD size);
  void DisconnectClient(BOOL bNotify);
  void ResetConnection();
  BOOL IsConnected();
  BOOL IsConnectedTo(const IUsbDeviceClient* client);
  DWORD GetClientAddress();
  std::u16string GetClientDefinedString();
  BOOL IsClientSsl();
  std::u16string GetClientSslDescription();
  std::u16string GetClientCertificateCN();

  // ---- URB processing ---------------------------------------------------------------------
  BOOL StartUrbProcessing(const std::u16string& symlink);
  void StopUrbProcessing();
  BOOL IsUrbProcessing() const { return m_bUrbProcessing.load() != 0; }

  // ---- Conversions (usb/usb_device_urb.cc) --------------------------------------------------
  // Builds the container for one client message into `container` (capacity bytes) with the
  // request converter of usb/net_urb.h. The header is the 34-byte NetUrbHeader, dwLength the
  // message length counted from it; the payload is read here, from the submitting client
  // (SubmitUrb's caller, or the client of AttachClientForTesting) while it is attached.
  // TRUE: ready to submit.
  virtual BOOL ConvertNetworkToUrb(const BYTE* header, BYTE* container, size_t capacity,
                                   DWORD dwLength, BOOL bFlagged);
  // Answers one completion record (54-byte gap, container header, datasize bytes; `size`
  // readable bytes) with the answer converter of usb/net_urb.h, after the optimizers saw it
  // and with the split reads put together here. TRUE: the message is at
  // *message, *length bytes, kind and length written; the caller puts the uniqId at 8.
  virtual BOOL ConvertUrbToNetwork(BYTE* record, size_t size, DWORD* length, BYTE** message,
                                   DWORD* kind);
  // The container size (header included) a URB message needs; 0 when it is beyond the cap.
  static uint64_t GetRequiredContainerSize(const BYTE* header);
  // The PipeKey of a driver pipe handle (the lowest key that maps to it), from the pipe map's
  // index by handle.
  BOOL FindPipeKey(ULONGLONG handle, DWORD* key);
  // The driver's handle of a client PipeKey. The map is never grown by a lookup: an unknown
  // key is refused (false), except the default control pipe, which has no handle (0).
  bool LookupPipe(DWORD pipeKey, ULONGLONG* handle);
  // Why the last ConvertNetworkToUrb refused its request (a USBD status), 0 when it was not
  // refused (submitted, handled here, taken over, or the client went away).
  ULONG GetRefusal() const { return m_dwRefusal; }
  // The failure answer of a refused request: a 46-byte kind-6 message for its IRP id.
  static std::vector<BYTE> BuildRefusalAnswer(const BYTE* header, ULONG usbdStatus,
                                              DWORD uniqId);

  // ---- Names and identity -------------------------------------------------------------------
  std::u16string GetName() const { return m_sName; }
  std::u16string GetDisplayName() const { return m_sNickName.empty() ? m_sName : m_sNickName; }
  void SetNickName(const WCHAR* text);
  std::string GetSerialText() const;
  void GetChallenge(BYTE* out) const;
  DWORD GetUniqId() const override { return m_pInstance->nUniqId; }
  DeviceInfo GetDeviceInfo() const { return m_Info; }
  UsbDevRule GetRule() const { return m_Rule; }
  uint64_t GetPortPath() const { return m_Info.PortPath(); }
  UsbDevInstance* GetInstance() const { return m_pInstance; }

  // ---- IUsbOptimizerHost ------------------------------------------------------------------
  uint8_t GetSpeed() const override { return m_pInstance->speed; }
  DWORD GetClientFlags() override;
  HANDLE GetStopEvent() const override { return m_hevStop; }
  BOOL SubmitContainer(void* container, DWORD size) override;
  BOOL SendToClient(const void* message, DWORD length) override;
  BOOL ReceiveFromClient(BYTE* buffer, DWORD count) override;
  const char16_t* GetClientLogSource() const override { return SubmitterSource(); }
  ULONGLONG GetPipeHandle(DWORD pipeKey) override;
  DWORD GetMaxPacketSize(DWORD pipeKey) override;

  // Observation for tests.
  DWORD GetCurrentConfiguration();
  // Test seam: attaches a client without starting URB processing (conversion tests); the
  // conversions called on their own read their payload from it.
  void AttachClientForTesting(IUsbDeviceClient* client);
  // Test seam: whether a thread holds the collector role now.
  bool CollectorBusyForTesting() const { return m_dwCollectorThread.load() != 0; }
  size_t GetOutBufferSize();
  IHidOptimizer* GetHidOptimizer() const { return m_pHidOptimizer.get(); }

  // Caps on what one client message may make the device allocate.
  static constexpr uint64_t kMaxContainerSize = 64ull << 20;
  static constexpr DWORD kMaxIsochPackets = 1024;
  // The out buffer's first size; it grows at least twofold (up to kMaxContainerSize) so
  // requests that grow step by step reallocate it only a few times.
  static constexpr size_t kInitialOutBuffer = 64u << 10;
  static constexpr DWORD kStopWaitMs = 10000;

 private:
  struct SplitRead {
    DWORD dwTotal = 0;
    DWORD dwPartsLeft = 0;
    DWORD dwChunk = 0;
    std::vector<BYTE> buffer;  // capacity = buffer.size()
    DWORD dwWriteOffset = kNetUrbMessageHeader;
    DWORD dwReceived = 0;
  };

  static DWORD UrbThreadProc(void* param);
  void UrbThread();
  // The completion event's consumer: lets the thread that hands a completion over collect it.
  class CCompletionConsumer;
  // A backend thread has completions for this device (through the consumer). TRUE when they
  // are seen to: collected here, or left to the collector at work or to this thread's
  // submission once it has left the driver call; FALSE: the event is to be set.
  bool OnCompletionsWaiting();
  // Collects and answers until nothing is asked any more, as the one collector; `wait`: wait
  // for the role (URB thread) instead of leaving a request to the thread that has it.
  void CollectCompletions(bool wait);
  // The collector: takes what the driver has completed until it has nothing more.
  void CollectAvailable() REQUIRES(m_csCollector);
  // Collector: whether the attached client takes answers queued without waiting (a
  // backend's own thread collects only while it does).
  bool ClientTakesQueuedAnswers() REQUIRES(m_csCollector);
  bool OnCollectorThread() const;
  // Around a read thread's submission: completions the driver hands over while it runs are
  // collected by this thread at its end (EndSubmission: TRUE when there are some).
  void BeginSubmission();
  bool EndSubmission();
  // Converts every record of one collection and sends the answers together (collector).
  void ProcessCompletions(BYTE* buffer, DWORD got) REQUIRES(m_csCollector);
  // Sends the answers gathered so far, in order, and empties the batch (collector).
  void FlushBatch() REQUIRES(m_csCollector);
  // Collector: sends to the attached client without the connection lock (see the header's
  // lock notes); FALSE once a stop is under way.
  BOOL SendFromUrbThread(const IUsbDeviceClient::UrbPacket* packets, DWORD count);
  // Drops what an earlier attachment left in the driver (before a new URB thread starts).
  void DiscardStaleCompletions();
  // The driver interface, pinned: the caller calls it after releasing the device lock.
  std::shared_ptr<CZqUsbApi> PinDriver();
  // Under the device lock: the pipe map and its index by handle.
  void SetPipeLocked(DWORD key, ULONGLONG handle) REQUIRES(m_csDevice);
  bool FindPipeKeyLocked(ULONGLONG handle, DWORD* key) const REQUIRES(m_csDevice);
  // Under the connection lock (a connect).
  void CreateOptimizers() REQUIRES(m_ConnLock);
  // Under the device lock: the out buffer holds `required` bytes (FALSE: it could not be made).
  bool GrowOutBufferLocked(uint64_t required) REQUIRES(m_csDevice);
  // Frees what a stopped URB processing left (optimizers, thread handle, stop event); only on
  // a thread that is not the URB thread, while processing is not running.
  void ReleaseStoppedProcessing();
  BOOL CheckDevicePassword(IUsbDeviceClient* client, const BYTE* digest);
  // The sharing driver's link, interface and completion event let go (device lock held).
  void ForgetSharedDriverLocked() REQUIRES(m_csDevice);
  template <class Ask>
  auto AskClient(Ask ask);
  BOOL DoSubmit(void* container, DWORD size);
  // Reads count bytes of the message being submitted from m_pSubmitter, under the connection
  // lock and only while it is the attached client. FALSE: refused (the submitter is not
  // attached, a stop is under way, or the message has fewer bytes left; nothing read), or
  // the connection broke (nothing of the message is left to read then).
  BOOL ReadPayload(BYTE* buffer, DWORD count);
  // Discards the rest of a refused or cut-short message from the caller's own connection,
  // on its read thread and without any lock: the caller may no longer be attached.
  static void DrainFromCaller(IUsbDeviceClient* caller, DWORD count);
  // Connection lock for the device's own threads: FALSE when the stop event came first.
  bool EnterConnectionFromDeviceThread() TRY_ACQUIRE(true, m_ConnLock);
  // Connection lock for the read thread inside a submission: it watches the stop event too,
  // because a detach may hold the lock while it waits for the submission to end.
  bool EnterConnectionForSubmission() TRY_ACQUIRE(true, m_ConnLock);
  // SubmitUrb's work while it holds m_csSubmit; *deviceFailure: the driver refused the URB
  // with both interfaces, and the client is to be detached once m_csSubmit is released.
  BOOL SubmitUrbHeld(const BYTE* header, DWORD dwLength, BOOL bFlagged, bool* deviceFailure)
      REQUIRES(m_csSubmit);
  BOOL SubmitMassStorageHeld(const BYTE* header, DWORD dwLength) REQUIRES(m_csSubmit);
  // Under m_csSubmit: whether the submitter is the attached client.
  bool SubmitterAttached() REQUIRES(m_csSubmit);
  // The log source of the submitter (read thread, inside a submission; null outside one): the
  // lines its request causes are limited by it (usbsupport::LogFrom).
  const char16_t* SubmitterSource() const {
    return m_pSubmitter ? m_pSubmitter->GetLogSource() : nullptr;
  }
  void EnterConnection() ACQUIRE(m_ConnLock);
  void LeaveConnection() RELEASE(m_ConnLock);
  bool OnUrbThread() const;

  // Sends the failure answer of a refused request to the caller while it is the attached
  // client (read thread, after the rest of the message has been drained).
  void AnswerRefused(IUsbDeviceClient* caller, const BYTE* header, ULONG usbdStatus);
  // Records why the request being converted is refused; returns FALSE.
  BOOL Refuse(ULONG usbdStatus) {
    m_dwRefusal = usbdStatus;
    return FALSE;
  }

  // Conversion helpers (usb/usb_device_urb.cc).
  BOOL StartSplitRead(const NetUrbHeader& h, BYTE* container, size_t capacity);
  BOOL SplitAnswer(BYTE* record, const BYTE* saved, size_t savedSize, DWORD* length,
                   BYTE** message, bool* handled);
  void NotifyOptimizersOfInterface(const USBD_INTERFACE_INFORMATION* info, size_t length,
                                   bool answer);
  void LearnConfigurationLocked(const BYTE* descriptor, size_t length);

  IUsbDeviceHost* m_pHost;
  std::u16string m_sName;
  std::u16string m_sNickName;
  bool m_bUserNickName = false;
  DWORD m_nSharedInterfaces = 0;
  UsbDevInstance* m_pInstance;
  DeviceInfo m_Info;

  CRITICAL_SECTION m_csDevice;
  // Shared so a driver call can pin it and run without the device lock.
  std::shared_ptr<CZqUsbApi> m_pZqUsbApi GUARDED_BY(m_csDevice);
  std::atomic<DWORD> m_dwState{kUsbStateNotShared};
  std::vector<BYTE> m_SavedCopy;  // collector only
  // The URB out buffer, m_nOutBuffer bytes; not initialised (every container is built in it
  // before use), so growing it touches no page.
  std::unique_ptr<BYTE[]> m_OutBuffer GUARDED_BY(m_csDevice);
  size_t m_nOutBuffer GUARDED_BY(m_csDevice) = 0;
  // The connection lock: process-local, waited for together with m_bStopSet by the device's
  // own threads and a submission (EnterConnectionFromDeviceThread and the like).
  CConnectionLock m_ConnectionLock{&kDeviceConnectionRank};
  // Set with m_hevStop (StopUrbProcessing), cleared when a new one is made: what the waits on
  // the connection lock watch instead of the event.
  std::atomic<bool> m_bStopSet{false};
  // m_ConnectionLock as the lock annotations know it (EnterConnection and the like take it).
  [[no_unique_address]] pal::LockName m_ConnLock;
  IUsbDeviceClient* m_pClient GUARDED_BY(m_ConnLock) = nullptr;
  // m_pClient as last written (under the connection lock), for checks that do not take it.
  std::atomic<IUsbDeviceClient*> m_pAttached{nullptr};
  std::map<DWORD, std::unique_ptr<SplitRead>> m_SplitReads GUARDED_BY(m_csDevice);
  std::vector<std::unique_ptr<SplitRead>> m_SplitPool GUARDED_BY(m_csDevice);
  HANDLE m_hevStop = nullptr;
  HANDLE m_hUrbThread = nullptr;
  std::atomic<DWORD> m_dwUrbThreadId{0};
  HANDLE m_hevComplete GUARDED_BY(m_csDevice) = nullptr;
  uint8_t m_bCurrentConfig GUARDED_BY(m_csDevice) = 0;
  ULONGLONG m_hConfiguration GUARDED_BY(m_csDevice) = 0;
  std::map<DWORD, ULONGLONG> m_PipeMap GUARDED_BY(m_csDevice);
  // Handle -> the lowest PipeKey mapped to it: every answer that names a pipe looks it up.
  std::unordered_map<ULONGLONG, DWORD> m_PipeKeys GUARDED_BY(m_csDevice);
  DWORD m_bInterruptCaching = 0;
  DWORD m_bFullPipeEntries = 0;
  UsbDevRule m_Rule;
  std::unique_ptr<IIsochOptimizer> m_pIsochOptimizer;
  std::unique_ptr<IHidOptimizer> m_pHidOptimizer;
  std::unique_ptr<IMassStorageOptimizer> m_pMassStorageOptimizer;
  DWORD m_dwCachingLevel = 10;
  int32_t m_bShare = 0;
  DWORD m_bMassStorage = 0;
  std::map<DWORD, std::vector<BYTE>> m_Features;
  std::u16string m_sSharedSymlink GUARDED_BY(m_csDevice);
  BYTE m_Challenge[20] = {};
  std::atomic<DWORD> m_bUrbProcessing{0};

  // Held by the read thread for a whole submission (SubmitUrb, SubmitMassStorage), which runs
  // without the engine's lock: deleting the optimizers and closing the stop event wait for it.
  // Taken before the connection lock by the read thread (which waits for that lock together
  // with the stop event) and after it by a detach (which sets the stop event first); nothing
  // that holds it calls the engine.
  CRITICAL_SECTION m_csSubmit;
  // The message being submitted (read thread, under m_csSubmit): bytes of it not read yet,
  // and the session it comes from, the only connection its bytes are read from.
  DWORD m_dwUnread = 0;
  IUsbDeviceClient* m_pSubmitter = nullptr;
  ULONG m_dwRefusal = 0;         // why the request being converted was refused (read thread)
  std::vector<BYTE> m_Payload;   // select and isochronous payloads (read thread)
  std::vector<BYTE> m_Answer;    // select answers (collector)
  // Answers of one collection (collector).
  std::vector<IUsbDeviceClient::UrbPacket> m_Batch GUARDED_BY(m_csCollector);

  // Collecting: the role, its holder, the requests made while it was taken, and the buffer
  // the driver hands completions over into (made and freed by the URB thread).
  CRITICAL_SECTION m_csCollector;
  std::atomic<DWORD> m_dwCollectorThread{0};
  std::atomic<DWORD> m_nCollectRequests{0};
  // Grown without filling: the driver writes what is read, and a 4 MiB buffer filled with
  // zeros at every attachment touches every page of it (a thousand page faults) for nothing.
  template <class T>
  struct CUninitAllocator : std::allocator<T> {
    CUninitAllocator() = default;
    template <class U>
    CUninitAllocator(const CUninitAllocator<U>&) {}
    template <class U>
    void construct(U* p) {
      ::new (static_cast<void*>(p)) U;
    }
  };
  std::vector<BYTE, CUninitAllocator<BYTE>> m_Collect GUARDED_BY(m_csCollector);
  std::shared_ptr<CCompletionConsumer> m_pConsumer;

  // Held across a submission's driver call and a stop's cancel (see the lock notes above).
  CRITICAL_SECTION m_csDriverCall;
  // Set by a stop (under the gate), cleared by a start: what is submitted after the cancel
  // would stay pending in the driver with nobody to collect it.
  std::atomic<bool> m_bDriverCancelled{false};
  // The thread in DoSubmit's driver call (under the gate), 0 when none.
  std::atomic<DWORD> m_dwDriverCallThread{0};
};
