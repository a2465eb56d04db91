// Mass-storage optimizer: Bulk-Only Transport sequences run on the server.
#include "usb/mass_storage_optimizer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/locks.h"
#include "usb/net_urb.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using yorbkit::__auto_locker;

namespace {

constexpr DWORD kStage = 9;
constexpr size_t kHdr = sizeof(urb_container_header_t);
// The NetUrbHeader and the fields of it the optimizer reads or writes.
constexpr size_t kNetUrbHeader = kNetUrbHeaderBytes;
constexpr size_t kNetIrpId = offsetof(NetUrbHeader, dwIrpId);
constexpr size_t kNetFunction = offsetof(NetUrbHeader, wFunction);
constexpr size_t kNetUrbStatus = offsetof(NetUrbHeader, dwUrbStatus);
constexpr size_t kNetContainerStatus = offsetof(NetUrbHeader, dwContainerStatus);
constexpr size_t kNetTransferFlags = offsetof(NetUrbHeader, dwTransferFlags);
constexpr size_t kNetPipeKey = offsetof(NetUrbHeader, dwPipeKey);
constexpr size_t kNetTransferLength = offsetof(NetUrbHeader, dwTransferBufferLength);
// The answer's head: kind, total length, uniqId.
constexpr size_t kAnswerHead = 12;
// The optimizer's bulk URBs are 0x80 bytes, its reset-pipe URB 0x28.
constexpr USHORT kBulkUrbLength = 0x80;
constexpr USHORT kPipeUrbLength = 0x28;
constexpr DWORD kCswReadLength = 512;
constexpr USHORT kFunctionCancel = kNetUrbCancel;
constexpr DWORD kFlagsClient = 4;
constexpr DWORD kFlagsDataIn = 2;
constexpr DWORD kFlagsOwn = 6;
// What a failed sequence reports in its answer when the server could not carry it out.
constexpr ULONG kUsbdInsufficientResources = 0xC0001000;
// A command block wrapper: 31 bytes, "USBC".
constexpr DWORD kCbwLength = 31;
constexpr DWORD kCbwSignature = 0x43425355;

static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == kBulkUrbLength);
static_assert(sizeof(_URB_PIPE_REQUEST) == kPipeUrbLength);

}  // namespace

CMassStorageOptimizer::CMassStorageOptimizer(IUsbOptimizerHost* pDevice)
    : m_pDevice(pDevice), m_nUniqId(pDevice ? pDevice->GetUniqId() : 0) {
  yorbkit::InitCritSec(&m_cs);
}

CMassStorageOptimizer::~CMassStorageOptimizer() { yorbkit::DeleteCritSec(&m_cs); }

CMassStorageOptimizer::Record CMassStorageOptimizer::FindRecord(DWORD pipeKey) {
  auto it = m_Interfaces.find(pipeKey);
  return it == m_Interfaces.end() ? nullptr : it->second;
}

DWORD CMassStorageOptimizer::GetStage(DWORD pipeKey) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  Record r = FindRecord(pipeKey);
  return r ? r->dwStage : 0xFFFFFFFFu;
}

bool CMassStorageOptimizer::IsResetInProgress() {
  __auto_locker lock(&m_cs);
  lock.Lock();
  return m_bResetInProgress != 0;
}

bool CMassStorageOptimizer::ReallocBuffer(std::vector<BYTE>* buffer, uint64_t needed) {
  if (buffer->size() >= needed) return true;
  if (needed > kMaxMassStorageTransfer + uint64_t(kHdr) + 0x1000) {
    Log(kStage, u"CMassStorageOptimizer::ReallocBuffer: memory allocation error (needed=%d)",
        static_cast<DWORD>(std::min<uint64_t>(needed, 0xFFFFFFFFu)));
    return false;
  }
  try {
    buffer->resize(static_cast<size_t>(needed));
  } catch (const std::bad_alloc&) {
    Log(kStage, u"CMassStorageOptimizer::ReallocBuffer: memory allocation error (needed=%d)",
        static_cast<DWORD>(needed));
    return false;
  }
  return true;
}

void CMassStorageOptimizer::ProcessInterface(const USBD_INTERFACE_INFORMATION* info, size_t length) {
  __auto_locker lock(&m_cs);
  lock.Lock();
  Log(kStage, u"CMassStorageOptimizer::ProcessInterface: called (id=%d)", m_nUniqId);
  if (!info || length < USBD_INTERFACE_INFORMATION_HEADER) return;
  const BYTE* raw = reinterpret_cast<const BYTE*>(info);
  size_t room =
      std::min<size_t>(length, NetGet<USHORT>(raw, offsetof(USBD_INTERFACE_INFORMATION, Length)));
  uint64_t pipes =
      room < USBD_INTERFACE_INFORMATION_HEADER
          ? 0
          : std::min<uint64_t>(
                NetGet<ULONG>(raw, offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes)),
                (room - USBD_INTERFACE_INFORMATION_HEADER) / sizeof(USBD_PIPE_INFORMATION));
  auto record = std::make_shared<InterfaceRecord>();
  const BYTE* base = reinterpret_cast<const BYTE*>(info) + USBD_INTERFACE_INFORMATION_HEADER;
  for (uint64_t i = 0; i < pipes; ++i) {
    USBD_PIPE_INFORMATION pipe;
    std::memcpy(&pipe, base + i * sizeof pipe, sizeof pipe);
    if (pipe.PipeType != UsbdPipeTypeBulk) continue;
    DWORD key = pipe.EndpointAddress | (UsbdPipeTypeBulk << 8);
    const void* real = reinterpret_cast<const void*>(static_cast<uintptr_t>(pipe.PipeHandle));
    if (pipe.EndpointAddress & 0x80) {
      record->dwInKey = key;
      record->hInPipe = pipe.PipeHandle;
      Log(kStage, u"CMassStorageOptimizer::ProcessInterface: IN pipe added, fake=%d, real=%p (id=%d)",
          key, real, m_nUniqId);
    } else {
      record->dwOutKey = key;
      record->hOutPipe = pipe.PipeHandle;
      Log(kStage, u"CMassStorageOptimizer::ProcessInterface: OUT pipe added, fake=%d, real=%p (id=%d)",
          key, real, m_nUniqId);
    }
  }
  if (record->dwInKey == 0 || record->dwOutKey == 0) {
    Log(kLogError, u"CMassStorageOptimizer::ProcessInterface: incorrect pipe`s in interface (id=%d)",
        m_nUniqId);
    return;
  }
  record->dwStage = ezqReady;
  m_Interfaces[record->dwInKey] = record;
  m_Interfaces[record->dwOutKey] = record;
}

bool CMassStorageOptimizer::DrainClient(uint64_t count) {
  BYTE scratch[4096];
  while (count) {
    DWORD n = static_cast<DWORD>(std::min<uint64_t>(count, sizeof scratch));
    if (!m_pDevice->ReceiveFromClient(scratch, n)) return false;
    count -= n;
  }
  return true;
}

BOOL CMassStorageOptimizer::Submit(BYTE* container) {
  DWORD datasize = NetGet<DWORD>(container, offsetof(urb_container_header_t, datasize));
  return m_pDevice->SubmitContainer(container, static_cast<DWORD>(kHdr + datasize));
}

BYTE* CMassStorageOptimizer::BuildBulkRead(DWORD flags, ULONGLONG pipe, DWORD length) {
  uint64_t datasize = uint64_t(kBulkUrbLength) + length;
  if (!ReallocBuffer(&m_UrbBuffer, kHdr + datasize)) return nullptr;
  BYTE* c = m_UrbBuffer.data();
  std::memset(c, 0, kHdr + kBulkUrbLength);
  urb_container_header_t h{};
  h.unit = m_dwUnit;
  h.flags = flags;
  h.status = 0;
  h.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  h.irp_id = m_dwLastIrpId;
  h.datasize = static_cast<DWORD>(datasize);
  std::memcpy(c, &h, sizeof h);
  _URB_BULK_OR_INTERRUPT_TRANSFER urb{};
  urb.Hdr.Length = kBulkUrbLength;
  urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb.PipeHandle = pipe;
  urb.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  urb.TransferBufferLength = length;
  urb.TransferBuffer = URB_PLACEHOLDER_TRANSFER_BUFFER;
  std::memcpy(c + kHdr, &urb, sizeof urb);
  return c;
}

BOOL CMassStorageOptimizer::SubmitCswRead(InterfaceRecord& record) {
  record.dwStage = ezqWaitingCSWCompliting;
  BYTE* c = BuildBulkRead(kFlagsOwn, record.hInPipe, kCswReadLength);
  return c && Submit(c);
}

void CMassStorageOptimizer::ResetRecord(InterfaceRecord& record) {
  record.dwStage = ezqReady;
  record.heldOut.clear();
  record.qwOutTaken = 0;
  record.qwOutDone = 0;
  record.dwCswRetries = 0;
}

BOOL CMassStorageOptimizer::TakeDataOut(InterfaceRecord& record, const BYTE* container,
                                        size_t size) {
  const DWORD length = NetGet<DWORD>(
      container, kHdr + offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength));
  if (record.qwOutTaken >= record.dwExpected) {
    // The command's data is complete: more would be read by the device as the next CBW.
    Log(kStage, u"CMassStorageOptimizer::InBulkPhys: to Phys, data beyond the expected size dropped (id=%d)",
        m_nUniqId);
    return TRUE;
  }
  record.qwOutTaken += length;
  if (record.dwStage == ezqWaitingDataOUTRequest) {
    // Nothing in flight: this one goes at once, from the URB buffer it was built in.
    record.dwStage = ezqWaitingDataOUTComplition;
    return Submit(const_cast<BYTE*>(container));
  }
  // Held in a buffer of its own: the URB buffer is reused by the next container.
  try {
    record.heldOut.emplace_back(container, container + size);
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  return TRUE;
}

BOOL CMassStorageOptimizer::NextDataOutStage(InterfaceRecord& record) {
  if (record.qwOutDone >= record.dwExpected) return SubmitCswRead(record);
  if (record.heldOut.empty()) {
    record.dwStage = ezqWaitingDataOUTRequest;
    return TRUE;
  }
  // Moved into the URB buffer, so the queue entry can go now.
  std::vector<BYTE> next = std::move(record.heldOut.front());
  record.heldOut.pop_front();
  record.dwStage = ezqWaitingDataOUTComplition;
  return Submit(next.data());
}

void CMassStorageOptimizer::PassThrough(const BYTE* header, BYTE* container,
                                        std::vector<BYTE>* out) {
  Log(kStage, u"CMassStorageOptimizer::InBulkPhys: not a command block, passed through (id=%d)",
      m_nUniqId);
  if (Submit(container)) return;
  // Refused by the driver: answered here, in the ordinary answer's form.
  out->assign(kAnswerHead + kNetUrbHeader, 0);
  BYTE* p = out->data();
  NetSet<DWORD>(p, 0, kMsgUrb);
  NetSet<DWORD>(p, 4, static_cast<DWORD>(out->size()));
  NetSet<DWORD>(p, 8, m_nUniqId);
  std::memcpy(p + kAnswerHead, header, kNetUrbHeader);
  NetSet<ULONG>(p + kAnswerHead, kNetUrbStatus, USBD_STATUS_REQUEST_FAILED);
  NetSet<DWORD>(p + kAnswerHead, kNetContainerStatus, ZQ_STATUS_UNSUCCESSFUL);
  NetSet<DWORD>(p + kAnswerHead, kNetTransferLength, 0);
}

bool CMassStorageOptimizer::SetAnswer(const BYTE* answer, DWORD dataLength) {
  m_nAnswerLength = kAnswerHead;
  return AppendAnswer(answer, dataLength);
}

bool CMassStorageOptimizer::AppendAnswer(const BYTE* answer, DWORD dataLength) {
  if (m_nAnswerLength < kAnswerHead) m_nAnswerLength = kAnswerHead;
  // The record carries as many data bytes as its header says; a header that claims more than
  // the completion holds is cut to what is there, so the client's parse stays in step.
  DWORD claimed = NetGet<DWORD>(answer, kNetTransferLength);
  DWORD copied = std::min(claimed, dataLength);
  uint64_t needed = uint64_t(m_nAnswerLength) + kNetUrbHeader + copied;
  if (!ReallocBuffer(&m_Answer, needed)) return false;
  BYTE* p = m_Answer.data() + m_nAnswerLength;
  std::memcpy(p, answer, kNetUrbHeader);
  NetSet<DWORD>(p, kNetTransferLength, copied);
  if (copied) std::memcpy(p + kNetUrbHeader, answer + kNetUrbHeader, copied);
  m_nAnswerLength = static_cast<size_t>(needed);
  return true;
}

void CMassStorageOptimizer::TakeAnswer(std::vector<BYTE>* out) {
  if (m_nAnswerLength < kAnswerHead) m_nAnswerLength = kAnswerHead;
  if (!ReallocBuffer(&m_Answer, m_nAnswerLength)) {
    m_nAnswerLength = 0;
    return;
  }
  BYTE* p = m_Answer.data();
  NetSet<DWORD>(p, 0, kMsgUrbMassStorage);
  NetSet<DWORD>(p, 4, static_cast<DWORD>(m_nAnswerLength));
  NetSet<DWORD>(p, 8, m_nUniqId);
  // The block leaves the optimizer for the send and comes back afterwards (SendAnswer).
  out->swap(m_Answer);
  out->resize(m_nAnswerLength);
  m_nAnswerLength = 0;
}

void CMassStorageOptimizer::SendAnswer(std::vector<BYTE>* message) {
  if (message->empty()) return;
  m_pDevice->SendToClient(message->data(), static_cast<DWORD>(message->size()));
  __auto_locker lock(&m_cs);
  lock.Lock();
  // The larger block is kept for the next answer, unless one is being collected meanwhile.
  if (m_nAnswerLength == 0 && m_Answer.capacity() < message->capacity()) {
    message->resize(message->capacity());
    m_Answer.swap(*message);
  }
}

void CMassStorageOptimizer::FailSequence(InterfaceRecord& record, const BYTE* header,
                                         std::vector<BYTE>* out) {
  BYTE failed[kNetUrbHeader];
  std::memcpy(failed, header, kNetUrbHeader);
  if (NetGet<ULONG>(failed, kNetUrbStatus) == 0)
    NetSet<ULONG>(failed, kNetUrbStatus, kUsbdInsufficientResources);
  if (NetGet<DWORD>(failed, kNetContainerStatus) == 0) {
    NetSet<DWORD>(failed, kNetContainerStatus, ZQ_STATUS_UNSUCCESSFUL);
  }
  NetSet<DWORD>(failed, kNetTransferLength, 0);
  if (m_nAnswerLength < kAnswerHead) m_nAnswerLength = kAnswerHead;
  AppendAnswer(failed, 0);
  TakeAnswer(out);
  ResetRecord(record);
  // A reset of our own that is still on its way would start a CSW read after the client's
  // recovery, which the device would take as the next command's data.
  m_bResetInProgress = 0;
}

DWORD CMassStorageOptimizer::InBulkPhys(const BYTE* header, DWORD recordSize) {
  std::vector<BYTE> answer;
  {
    __auto_locker lock(&m_cs);
    lock.Lock();
    Record found = FindRecord(NetGet<DWORD>(header, kNetPipeKey));
    if (!found) return 0;
    InterfaceRecord& record = *found;
    DWORD pipeKey = NetGet<DWORD>(header, kNetPipeKey);
    uint64_t dataLength = recordSize > kNetUrbHeader ? recordSize - kNetUrbHeader : 0;
    USHORT function = NetGet<USHORT>(header, kNetFunction);
    if (function == kFunctionCancel) {
      Log(kStage, u"CMassStorageOptimizer::CancelIRPPhys");
      DrainClient(dataLength);
      return 1;
    }
    bool isIn = pipeKey == record.dwInKey;
    uint64_t datasize = kBulkUrbLength + dataLength;
    if (dataLength > kMaxMassStorageTransfer || !ReallocBuffer(&m_UrbBuffer, kHdr + datasize)) {
      // The URB cannot be held: its data still leaves the connection, and the command is
      // answered as failed so that the client does not wait for it.
      usbsupport::LogFrom(m_pDevice->GetClientLogSource(), kLogError,
                          u"CMassStorageOptimizer::InBulkPhys: urb of %d bytes dropped (id=%d)",
                          static_cast<DWORD>(std::min<uint64_t>(dataLength, 0xFFFFFFFFu)),
                          m_nUniqId);
      bool drained = DrainClient(dataLength);
      if (drained) FailSequence(record, header, &answer);
      lock.Unlock();
      SendAnswer(&answer);
      return 1;
    }
    BYTE* c = m_UrbBuffer.data();
    std::memset(c, 0, kHdr + kBulkUrbLength);
    urb_container_header_t h{};
    h.flags = kFlagsClient;
    h.status = 0;
    h.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    h.irp_id = NetGet<DWORD>(header, kNetIrpId);
    h.datasize = static_cast<DWORD>(datasize);
    std::memcpy(c, &h, sizeof h);
    _URB_BULK_OR_INTERRUPT_TRANSFER urb{};
    urb.Hdr.Length = kBulkUrbLength;
    urb.Hdr.Function = function;
    urb.Hdr.Status = NetGet<ULONG>(header, kNetUrbStatus);
    urb.PipeHandle = isIn ? record.hInPipe : record.hOutPipe;
    urb.TransferFlags = NetGet<ULONG>(header, kNetTransferFlags);
    urb.TransferBufferLength = NetGet<ULONG>(header, kNetTransferLength);
    urb.TransferBuffer = URB_PLACEHOLDER_TRANSFER_BUFFER;
    std::memcpy(c + kHdr, &urb, sizeof urb);
    if (dataLength && !m_pDevice->ReceiveFromClient(c + kHdr + kBulkUrbLength,
                                                    static_cast<DWORD>(dataLength))) {
      // The connection broke; the session ends, nothing is submitted.
      return 1;
    }
    const BYTE* data = c + kHdr + kBulkUrbLength;

    switch (record.dwStage) {
      case ezqReady: {
        if (isIn) {
          // A client's CSW or data-IN URB that arrives after its sequence completed is not a
          // command: only the OUT pipe starts a sequence.
          Log(kStage, u"CMassStorageOptimizer::InBulkPhys: to Phys, incorrect stage %d (id=%d)",
              record.dwStage, m_nUniqId);
          break;
        }
        // Only a well-formed CBW starts a sequence; anything else on the OUT pipe is the
        // client's own business and goes through as a plain URB.
        if (dataLength != kCbwLength || NetGet<DWORD>(data, 0) != kCbwSignature ||
            NetGet<DWORD>(data, 8) > kMaxMassStorageTransfer) {
          PassThrough(header, c, &answer);
          break;
        }
        Log(kStage,
            u"CMassStorageOptimizer::InBulkPhys: to Phys, ezqReady stage --- Sequence started--- (id=%d)",
            m_nUniqId);
        m_dwUnit = h.unit;
        ResetRecord(record);
        record.dwExpected = NetGet<DWORD>(data, 8);
        BYTE flags = data[12];
        CZqLogger::LogHexDump(10, data, static_cast<SIZE_T>(std::min<uint64_t>(dataLength, 31)),
                              u"CBW: ");
        if (record.dwExpected == 0) {
          Log(kStage, u"CMassStorageOptimizer::InBulkPhys: to Phys, ezqReady stage, no data sequence");
          record.dwStage = ezqWaitingCBWCompliting;
        } else if (flags & 0x80) {
          Log(kStage,
              u"CMassStorageOptimizer::InBulkPhys: to Phys, ezqReady stage, data IN sequence, expected size: %d",
              record.dwExpected);
          record.dwStage = ezqWaitingDataIN;
        } else {
          Log(kStage,
              u"CMassStorageOptimizer::InBulkPhys: to Phys, ezqReady stage, data OUT sequence, expected size: %d",
              record.dwExpected);
          record.dwStage = ezqWaitingDataOUT;
        }
        if (!Submit(c)) FailSequence(record, header, &answer);
        break;
      }
      case ezqWaitingDataOUT:
        Log(kStage, u"CMassStorageOptimizer::InBulkPhys: to Phys, ezqWaitingDataOUT stage (id=%d)",
            m_nUniqId);
        if (isIn) {
          // The client's CSW URB must not take the data-OUT URB's place.
          Log(kStage, u"CMassStorageOptimizer::InBulkPhys: to Phys, incorrect stage %d (id=%d)",
              record.dwStage, m_nUniqId);
          break;
        }
        // Held until the CBW completes; every data-OUT URB keeps its place in the queue.
        if (!TakeDataOut(record, c, kHdr + datasize)) FailSequence(record, header, &answer);
        break;
      case ezqWaitingDataOUTRequest:
      case ezqWaitingDataOUTComplition:
        Log(kStage,
            u"CMassStorageOptimizer::InBulkPhys: to Phys, ezqWaitingDataOUTRequest stage (id=%d)",
            m_nUniqId);
        if (isIn) {
          Log(kStage, u"CMassStorageOptimizer::InBulkPhys: to Phys, incorrect stage %d (id=%d)",
              record.dwStage, m_nUniqId);
          break;
        }
        // Submitted at once when nothing is in flight, else queued behind the one that is.
        if (!TakeDataOut(record, c, kHdr + datasize)) FailSequence(record, header, &answer);
        break;
      default:
        Log(kStage, u"CMassStorageOptimizer::InBulkPhys: to Phys, incorrect stage %d (id=%d)",
            record.dwStage, m_nUniqId);
        break;
    }
  }
  SendAnswer(&answer);
  return 1;
}

DWORD CMassStorageOptimizer::OutBulkPhys(const BYTE* answer, DWORD dataLength,
                                         const urb_container_header_t* container) {
  std::vector<BYTE> message;
  {
    __auto_locker lock(&m_cs);
    lock.Lock();
    Record found = FindRecord(NetGet<DWORD>(answer, kNetPipeKey));
    if (!found) return 0;
    InterfaceRecord& record = *found;
    if (record.dwStage == ezqReady) {
      // No sequence runs: a URB that passed through, answered as an ordinary one.
      Log(kStage, u"CMassStorageOptimizer::OutBulkPhys: from Phys, incorrect stage %d (id=%d)",
          record.dwStage, m_nUniqId);
      return 0;
    }
    if (NetGet<ULONG>(answer, kNetUrbStatus) != 0) {
      ResetPipePhys(answer, dataLength, record, &message);
    } else {
      m_dwLastIrpId = container ? NetGet<DWORD>(reinterpret_cast<const BYTE*>(container),
                                                offsetof(urb_container_header_t, irp_id))
                                : NetGet<DWORD>(answer, kNetIrpId);
      switch (record.dwStage) {
        case ezqWaitingDataOUT:
          Log(kStage, u"CMassStorageOptimizer::OutBulkPhys: from Phys, ezqWaitingDataOUT stage (id=%d)",
              m_nUniqId);
          if (!NextDataOutStage(record)) FailSequence(record, answer, &message);
          break;
        case ezqWaitingDataOUTComplition:
        case ezqWaitingCBWCompliting:
          Log(kStage,
              u"CMassStorageOptimizer::OutBulkPhys: from Phys, ezqWaitingDataOUTComplition or ezqWaitingCBWCompliting stage (id=%d)",
              m_nUniqId);
          if (record.dwStage == ezqWaitingDataOUTComplition) {
            // The CSW stage starts only when the command's whole data has gone out.
            record.qwOutDone += NetGet<DWORD>(answer, kNetTransferLength);
            if (!NextDataOutStage(record)) FailSequence(record, answer, &message);
          } else if (!SubmitCswRead(record)) {
            FailSequence(record, answer, &message);
          }
          break;
        case ezqWaitingDataIN: {
          Log(kStage, u"CMassStorageOptimizer::OutBulkPhys: from Phys, ezqWaitingDataIN stage (id=%d)",
              m_nUniqId);
          BYTE* c = record.dwExpected <= kMaxMassStorageTransfer
                        ? BuildBulkRead(kFlagsDataIn, record.hInPipe, record.dwExpected)
                        : nullptr;
          if (!c) {
            // No room for the data phase: the command is answered as failed.
            FailSequence(record, answer, &message);
            break;
          }
          record.dwStage = ezqWaitingDataINCompliting;
          if (!Submit(c)) FailSequence(record, answer, &message);
          break;
        }
        case ezqWaitingDataINCompliting:
          Log(kStage,
              u"CMassStorageOptimizer::OutBulkPhys: from Phys, ezqWaitingDataINCompliting stage (id=%d)",
              m_nUniqId);
          if (!SetAnswer(answer, dataLength)) m_nAnswerLength = 0;
          if (!SubmitCswRead(record)) FailSequence(record, answer, &message);
          break;
        case ezqWaitingCSWCompliting:
          Log(kStage,
              u"CMassStorageOptimizer::OutBulkPhys: from Phys, ezqWaitingCSWCompliting stage --- Sequence completed--- (id=%d)",
              m_nUniqId);
          if (m_nAnswerLength == 0) m_nAnswerLength = kAnswerHead;
          if (!AppendAnswer(answer, dataLength)) {
            FailSequence(record, answer, &message);
            break;
          }
          TakeAnswer(&message);
          record.dwStage = ezqReady;
          break;
        default:
          Log(kStage, u"CMassStorageOptimizer::OutBulkPhys: from Phys, incorrect stage %d (id=%d)",
              record.dwStage, m_nUniqId);
          return 0;
      }
    }
  }
  SendAnswer(&message);
  return 1;
}

void CMassStorageOptimizer::ResetPipePhys(const BYTE* answer, DWORD dataLength,
                                          InterfaceRecord& record, std::vector<BYTE>* out) {
  Log(kStage, u"CMassStorageOptimizer::ResetPipePhys: URB not succeed, pipe stalled, try to reset");
  ULONGLONG pipe = 0;
  switch (record.dwStage) {
    case ezqWaitingDataOUTComplition:
      // The device refused the data: what is still queued of it is not sent.
      record.heldOut.clear();
      pipe = record.hOutPipe;
      break;
    case ezqWaitingDataINCompliting:
      if (!SetAnswer(answer, dataLength)) m_nAnswerLength = 0;
      pipe = record.hInPipe;
      break;
    case ezqWaitingCSWCompliting:
      if (record.dwCswRetries >= 1) {
        // The CSW failed again after the recovery: the client gets what there is and recovers
        // the device itself (a third read would loop for as long as the device stalls).
        FailSequence(record, answer, out);
        return;
      }
      ++record.dwCswRetries;
      pipe = record.hInPipe;
      break;
    case ezqWaitingDataOUT:
    case ezqWaitingDataIN:
    case ezqWaitingCBWCompliting:
      Log(kStage, u"CMassStorageOptimizer::ResetPipePhys: it`s CBW. Reset port needed. Stall!");
      // No pipe to reset, no CSW to wait for: the client learns of the failed CBW and
      // resets the port.
      FailSequence(record, answer, out);
      return;
    default:
      Log(kStage, u"CMassStorageOptimizer::ResetPipePhys: incorrect stage %d (id=%d)",
          record.dwStage, m_nUniqId);
      return;
  }
  if (pipe == 0) return;
  uint64_t size = kHdr + kPipeUrbLength;
  if (!ReallocBuffer(&m_UrbBuffer, size)) return;
  BYTE* c = m_UrbBuffer.data();
  std::memset(c, 0, static_cast<size_t>(size));
  urb_container_header_t h{};
  h.unit = m_dwUnit;
  h.flags = kFlagsOwn;
  h.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  h.irp_id = m_dwLastIrpId;
  h.datasize = kPipeUrbLength;
  std::memcpy(c, &h, sizeof h);
  _URB_PIPE_REQUEST urb{};
  urb.Hdr.Length = kPipeUrbLength;
  urb.Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  urb.PipeHandle = pipe;
  std::memcpy(c + kHdr, &urb, sizeof urb);
  if (Submit(c)) {
    m_bResetInProgress = 1;
  } else {
    // No recovery of our own: the client hears of the failure and runs its own.
    FailSequence(record, answer, out);
  }
}

DWORD CMassStorageOptimizer::ResetPipeCompletePhys(const BYTE* answer) {
  Log(kStage, u"CMassStorageOptimizer::ResetPipeCompletePhys: pipe reset complete");
  __auto_locker lock(&m_cs);
  lock.Lock();
  if (!m_bResetInProgress) return 0;
  Record found = FindRecord(NetGet<DWORD>(answer, kNetPipeKey));
  if (!found) return 0;
  m_bResetInProgress = 0;
  std::vector<BYTE> message;
  if (!SubmitCswRead(*found)) FailSequence(*found, answer, &message);
  lock.Unlock();
  SendAnswer(&message);
  return 1;
}

void CMassStorageOptimizer::ResetPort() {
  __auto_locker lock(&m_cs);
  lock.Lock();
  m_nAnswerLength = 0;
  // A reset of our own still on its way would otherwise start a CSW read after the port
  // reset, which the device takes as the next command's data phase.
  m_bResetInProgress = 0;
  for (auto& [key, record] : m_Interfaces) {
    if (record->dwStage != ezqReady) {
      Log(kLogError, u"CMassStorageOptimizer::ResetPort: reset port in a middle of the sequence %d ",
          m_nUniqId);
    }
    ResetRecord(*record);
  }
}

std::unique_ptr<IMassStorageOptimizer> MakeMassStorageOptimizer(IUsbOptimizerHost* host) {
  return std::make_unique<CMassStorageOptimizer>(host);
}
