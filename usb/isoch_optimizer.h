// Isochronous stream optimizers of audio streaming interfaces (class 1, subclass 2).
//
// An isochronous stream needs URBs queued in the driver without gaps, which URBs that travel
// one by one between client and device cannot guarantee. When the client announces
// isochronous caching, the device makes one CIsochOptimizer, which owns one optimizer per
// streaming interface and routes URBs and their answers to it:
//   - CIsochronousOptimizerOut (to the device) caches the client's URBs until the caching time
//     worth of audio is buffered, then keeps about the in-stack time worth submitted, refilling
//     from the cache as the device completes them; the client's URBs are never answered one by
//     one (only a failed one is);
//   - CIsochronousOptimizerIn (from the device) takes the client's first URB as a template,
//     keeps the in-stack time worth of copies submitted, resubmits each as it completes and
//     sends the received packets to the client in eCtrlIsochIn messages from its own thread.
//
// Threads: the client session's read thread (AddUrbToCaching, requests of AbortPipe and
// ResetPipe, OnInterfaceSelected), the device's URB thread (UrbCompleted, answers,
// ControlTransfer), the IN optimizer's sender thread, and whoever deletes the holder. Locks:
// holder lock -> optimizer lock -> (host) device lock; the IN optimizer's data lock is a leaf.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "pal/byte_order.h"
#include "pal/types.h"
#include "usb/usb_defs.h"
#include "usb/usb_optimizer.h"

// Message kind of the IN optimizer's batches.
constexpr DWORD eCtrlIsochIn = 21;

// eCtrlIsochIn header (little-endian); packet records follow: the 12-byte packet descriptor
// as the device completed it, then its data.
#pragma pack(push, 1)
struct IsochInMessageHeader {
  uint32_t kind;          // 21
  uint32_t totalLength;   // 28 + payload bytes
  uint32_t uniqId;
  uint32_t irpId;         // of the template URB
  uint32_t pipeKey;
  uint32_t packetCount;
  uint32_t compressed;    // 0: the payload is not compressed
};
#pragma pack(pop)
static_assert(sizeof(IsochInMessageHeader) == 28);
static_assert(offsetof(IsochInMessageHeader, uniqId) == 8);
static_assert(offsetof(IsochInMessageHeader, irpId) == 12);
static_assert(offsetof(IsochInMessageHeader, pipeKey) == 16);
static_assert(offsetof(IsochInMessageHeader, packetCount) == 20);
static_assert(offsetof(IsochInMessageHeader, compressed) == 24);

// Client times are capped: a stream never caches more than this, and never keeps more than
// kMaxInStackMs of URBs queued in the driver.
constexpr DWORD kMaxCachingMs = 10000;
constexpr DWORD kMaxInStackMs = 1000;
// The OUT cache never holds more than the caching time plus this much audio, nor more than
// kMaxCachedBytes; the oldest URBs give way.
constexpr DWORD kMaxCacheSlackUs = 5000000;
constexpr size_t kMaxCachedBytes = 64u << 20;
// IN data that waits longer than this for the sender is dropped.
constexpr DWORD kMaxPendingInUs = 5000000;

// Microseconds of a monotonic clock (the performance counter); tests install their own.
using IsochClockFn = uint64_t (*)();
uint64_t IsochNowUs();
void SetIsochClockForTesting(IsochClockFn clock);  // null restores the real clock

// A view of an isochronous transfer inside a container, with every field checked against the
// container's size: the URB, its packet count (only as many as its Length holds) and the
// transfer data after it. Completion records sit at any alignment in the driver's buffer, so
// fields are read by copy, never through a struct pointer.
struct IsochUrbView {
  const BYTE* urb = nullptr;
  ULONG packets = 0;
  const BYTE* data = nullptr;
  size_t dataLength = 0;
  template <class T>
  T Field(size_t offset) const {
    return pal::LoadUnaligned<T>(urb + offset);
  }
  ULONG Status() const { return Field<ULONG>(offsetof(_URB_HEADER, Status)); }
  ULONGLONG PipeHandle() const { return Field<ULONGLONG>(offsetof(_URB_ISOCH_TRANSFER, PipeHandle)); }
  ULONG TransferBufferLength() const {
    return Field<ULONG>(offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength));
  }
  ULONG ErrorCount() const { return Field<ULONG>(offsetof(_URB_ISOCH_TRANSFER, ErrorCount)); }
  USBD_ISO_PACKET_DESCRIPTOR Packet(ULONG i) const {
    return Field<USBD_ISO_PACKET_DESCRIPTOR>(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                                             sizeof(USBD_ISO_PACKET_DESCRIPTOR) * i);
  }
  const BYTE* PacketBytes(ULONG i) const {
    return urb + offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * i;
  }
};
// The container header's fields, read by copy.
DWORD ContainerDataSize(const urb_container_header_t* container);
DWORD ContainerIrpId(const urb_container_header_t* container);
bool ViewIsochUrb(urb_container_header_t* container, DWORD size, IsochUrbView* view);

// A growable byte queue.
class CDataBuffer {
 public:
  explicit CDataBuffer(size_t capacity);
  virtual ~CDataBuffer() = default;
  CDataBuffer(const CDataBuffer&) = delete;
  CDataBuffer& operator=(const CDataBuffer&) = delete;

  // False (nothing appended) when the block cannot grow.
  bool Append(const void* bytes, size_t n);
  size_t Read(void* destination, size_t n);
  void Clear() { m_nRead = m_nWrite = 0; }
  size_t Size() const { return m_nWrite - m_nRead; }
  size_t Capacity() const { return m_Block.size(); }
  const BYTE* Data() const { return m_Block.data() + m_nRead; }
  void Swap(CDataBuffer& other) noexcept;

 private:
  std::vector<BYTE> m_Block;
  size_t m_nRead = 0;
  size_t m_nWrite = 0;
};

// One stream (one interface) of an isochronous device.
class IIsochOptimizerByDir {
 public:
  IIsochOptimizerByDir(IUsbOptimizerHost* pDevice, uint32_t nInterface, DWORD dwPipeKey,
                       DWORD dwInStackMs, uint8_t bInterval);
  virtual ~IIsochOptimizerByDir();
  IIsochOptimizerByDir(const IIsochOptimizerByDir&) = delete;
  IIsochOptimizerByDir& operator=(const IIsochOptimizerByDir&) = delete;

  // 0: the optimizer took the URB (not submitted); 1: submit it.
  virtual DWORD AddUrbToCaching(urb_container_header_t* container, DWORD size, DWORD pipeKey) = 0;
  // Non-zero: no answer goes to the client.
  virtual DWORD UrbCompleted(urb_container_header_t* container, DWORD size, DWORD pipeKey) = 0;
  virtual void AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) = 0;
  virtual void Clear() = 0;
  virtual DWORD ResetPipe(urb_container_header_t* container, DWORD size, DWORD complete) = 0;
  virtual void ControlTransfer(urb_container_header_t* container, DWORD size) {}
  virtual void ZeroBandwidth() {}
  virtual void Activate() {}

  uint32_t GetInterfaceNumber() const { return m_nInterface; }
  DWORD GetUsInPacket() const { return m_dwUsInPacket; }
  DWORD GetInDriverMaxUs() const { return m_dwSimultaneouslyInDriverMaxUs; }

 protected:
  // µs that the URB covers (m_dwUsInPacket x its packets), 0 for a malformed container.
  DWORD UrbUs(urb_container_header_t* container, DWORD size) const;

  uint32_t m_nInterface;
  DWORD m_dwPipeKey;
  IUsbOptimizerHost* m_pDevice;
  DWORD m_dwSpeed;
  DWORD m_dwUsInPacket;
  DWORD m_dwSimultaneouslyInDriverMaxUs;
  std::atomic<DWORD> m_bActive{0};
  CRITICAL_SECTION m_cs;
};

class CIsochronousOptimizerIn : public IIsochOptimizerByDir {
 public:
  CIsochronousOptimizerIn(IUsbOptimizerHost* pDevice, uint32_t nInterface, uint8_t bClass,
                          DWORD dwPipeKey, DWORD dwInStackMs, uint8_t bInterval);
  ~CIsochronousOptimizerIn() override;

  DWORD AddUrbToCaching(urb_container_header_t* container, DWORD size, DWORD pipeKey) override;
  DWORD UrbCompleted(urb_container_header_t* container, DWORD size, DWORD pipeKey) override;
  void AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) override;
  void Clear() override;
  DWORD ResetPipe(urb_container_header_t* container, DWORD size, DWORD complete) override;
  void ControlTransfer(urb_container_header_t* container, DWORD size) override;
  void ZeroBandwidth() override;
  void Activate() override;

  // Observation for tests.
  DWORD GetInDriverUs() const { return m_dwInDriverUs.load(); }
  bool IsFlowing() const { return m_bFlowing.load() != 0; }
  bool HasSender();

 private:
  static DWORD NetSendThreadProc(LPVOID self);
  void NetSendThread();
  void TryToRestoreFlow();  // under m_cs
  void SubtractInDriver(DWORD us);
  void AppendPackets(const IsochUrbView& view);

  [[maybe_unused]] uint8_t m_bInterfaceClass;
  DWORD m_nUniqId;
  std::vector<BYTE> m_Template;  // guarded by m_cs; empty: none
  std::atomic<DWORD> m_dwTemplateIrpId{0};
  std::atomic<DWORD> m_bFlowing{0};
  std::atomic<DWORD> m_dwInDriverUs{0};
  std::atomic<DWORD> m_dwAbortStage{0};
  std::atomic<DWORD> m_dwResetStage{0};
  uint64_t m_llLastCompletionUs = 0;
  CRITICAL_SECTION m_csData;
  HANDLE m_hevStop = nullptr;
  HANDLE m_hevData = nullptr;
  // Guarded by m_csData.
  CDataBuffer m_Current{2048};
  CDataBuffer m_Spare{2048};
  DWORD m_nCurrentPackets = 0;
  DWORD m_nSparePackets = 0;
  DWORD m_bCurrentHasData = 0;
  DWORD m_bSpareHasData = 0;
  HANDLE m_hSender = nullptr;  // guarded by m_cs
  // A sender that did not end within the join time of a ZeroBandwidth (stuck in a send to a
  // client that does not read): no new sender starts while it lives, and the destructor
  // waits for it. Guarded by m_cs.
  HANDLE m_hStuckSender = nullptr;

 public:
  // How long ZeroBandwidth waits for the sender before it goes on without it.
  static constexpr DWORD kSenderJoinMs = 10000;
  // Test seam: another join time (0: kSenderJoinMs again), so that a test of a stuck sender
  // does not wait the whole of it.
  static void SetSenderJoinMsForTesting(DWORD ms) { s_nSenderJoinMs.store(ms ? ms : kSenderJoinMs); }

 private:
  static inline std::atomic<DWORD> s_nSenderJoinMs{kSenderJoinMs};
};

class CIsochronousOptimizerOut : public IIsochOptimizerByDir {
 public:
  CIsochronousOptimizerOut(IUsbOptimizerHost* pDevice, DWORD dwCachingMs, DWORD dwInStackMs,
                           uint8_t bInterval);
  ~CIsochronousOptimizerOut() override;

  DWORD AddUrbToCaching(urb_container_header_t* container, DWORD size, DWORD pipeKey) override;
  DWORD UrbCompleted(urb_container_header_t* container, DWORD size, DWORD pipeKey) override;
  void AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) override;
  void Clear() override;
  DWORD ResetPipe(urb_container_header_t* container, DWORD size, DWORD complete) override;
  void ZeroBandwidth() override { Clear(); }

  // Observation for tests.
  DWORD GetCachedUs() const { return m_dwISOTimeCachedUs.load(); }
  DWORD GetTotalInDriverUs() const { return m_dwTotalInDriverUs.load(); }
  DWORD GetTotalUncompletedUs() const { return m_dwTotalUncompletedUs.load(); }
  DWORD GetCachingTimeMaxUs() const { return m_dwCachingTimeMaxUs; }
  bool IsStarted() const { return m_bStarted.load() != 0; }
  bool IsLate() const { return m_bLateness.load() != 0; }
  bool IsFlowStopped() const { return m_bFlowStopped.load() != 0; }
  bool IsResetInProgress() const { return m_bResetInProgress.load() != 0; }
  size_t CachedCount();

 private:
  struct CachedUrb {
    std::vector<BYTE> buffer;  // the container (24 + datasize bytes)
    DWORD us = 0;
  };
  DWORD TryToRestoreFlow();
  BOOL MakeAndSendResetPipe(ULONGLONG pipeHandle, DWORD irpId);
  // Drops the oldest cached URBs while the cache is over its limits (under m_cs).
  void TrimCache();

  std::atomic<DWORD> m_bResetInProgress{0};
  std::atomic<DWORD> m_bStarted{0};
  std::atomic<DWORD> m_dwISOTimeCachedUs{0};
  std::atomic<DWORD> m_dwTotalInDriverUs{0};
  std::atomic<DWORD> m_bLateness{0};
  std::atomic<DWORD> m_bFlowStopped{0};
  std::atomic<uint64_t> m_llLastCompletionUs{0};
  uint64_t m_llLastReceiveUs = 0;
  std::atomic<DWORD> m_dwLastIrpId{0};
  std::atomic<DWORD> m_dwAbortIrpId{0};
  std::atomic<DWORD> m_dwTotalUncompletedUs{0};
  DWORD m_dwCachingTimeMaxUs;
  // Guarded by m_cs.
  std::deque<CachedUrb> m_Cache;  // oldest first
  std::vector<std::vector<BYTE>> m_FreeBuffers;
  size_t m_nCachedBytes = 0;
};

// The per-device holder: one optimizer per streaming interface, reached by PipeKey.
class CIsochOptimizer : public IIsochOptimizer {
 public:
  CIsochOptimizer(IUsbOptimizerHost* pDevice, DWORD dwCachingMs, DWORD dwInStackMs);
  ~CIsochOptimizer() override;

  void AddEndpoint(uint32_t interfaceNumber, uint8_t bClass, uint8_t bSubClass, uint8_t bProtocol,
                   const uint8_t* endpoint, size_t length) override;
  DWORD AddUrbToCaching(urb_container_header_t* container, DWORD size, DWORD pipeKey) override;
  DWORD UrbCompleted(urb_container_header_t* container, DWORD size, DWORD pipeKey) override;
  void AbortPipe(DWORD pipeKey, DWORD irpId, DWORD complete) override;
  DWORD ResetPipe(urb_container_header_t* container, DWORD size, DWORD pipeKey,
                  DWORD complete) override;
  void ControlTransfer(urb_container_header_t* container, DWORD size) override;
  DWORD OnInterfaceSelected(const USBD_INTERFACE_INFORMATION* info, size_t length) override;

  // Observation for tests: the optimizer of a PipeKey or an interface, or null.
  IIsochOptimizerByDir* ByPipe(DWORD pipeKey);
  IIsochOptimizerByDir* ByInterface(uint32_t interfaceNumber);
  DWORD GetCachingMs() const { return m_dwCachingMs; }
  DWORD GetInStackMs() const { return m_dwInStackMs; }

 private:
  IIsochOptimizerByDir* Find(DWORD pipeKey);

  IUsbOptimizerHost* m_pDevice;
  DWORD m_dwCachingMs;
  DWORD m_dwInStackMs;
  std::map<DWORD, IIsochOptimizerByDir*> m_ByPipe;
  std::map<uint32_t, std::unique_ptr<IIsochOptimizerByDir>> m_ByInterface;
  CRITICAL_SECTION m_cs;
};

// What the device's optimizer factory calls.
std::unique_ptr<IIsochOptimizer> MakeIsochOptimizer(IUsbOptimizerHost* host, DWORD cachingMs,
                                                    DWORD inStackMs);
