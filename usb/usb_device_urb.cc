// CUsbDevice's side of the URB path: reading a client's URB message into a container around
// the converter (usb/net_urb.cc), the split reads of large bulk and interrupt IN requests, and
// the answers built from completion records, which its optimizers see first and whose select
// results become the device's configuration and pipe map.
#include "usb/usb_device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pal/byte_order.h"
#include "pal/sync.h"
#include "usb/net_urb.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device_internal.h"
#include "usb/usb_support.h"

using usbdevice_internal::CsLock;
using usbdevice_internal::kUrbOff;
using usbsupport::Log;
using usbsupport::LogFrom;

// ---------------------------------------------------------------------------------------------
// Client message -> container: the device reads the payload (the part the conversion needs,
// then the data stage straight into the container) and keeps its own state; the parsing is
// the converter's.
// ---------------------------------------------------------------------------------------------

uint64_t CUsbDevice::GetRequiredContainerSize(const BYTE* header) {
  // The size follows from the fixed header alone, so it can be asked for before any payload has
  // been read. The caller must supply at least kNetUrbHeaderBytes readable bytes, since the span
  // takes that length on trust.
  return NetUrbContainerSize(std::span<const BYTE>(header, kNetUrbHeaderBytes));
}

// TRUE leaves a finished container in c for the caller to carry on with. FALSE has several
// meanings: the message was refused through Refuse, reading the payload failed, or the request was
// taken over here by a split read or the isochronous optimizer and must not be submitted again.
BOOL CUsbDevice::ConvertNetworkToUrb(const BYTE* header, BYTE* c, size_t capacity,
                                     DWORD dwLength, BOOL /*bFlagged: converted like kind 6*/) {
  m_dwRefusal = 0;
  if (dwLength < kNetUrbHeaderBytes) return FALSE;
  // The length check above must come first: with a shorter message this unsigned subtraction would
  // wrap to a huge count.
  m_dwUnread = dwLength - kNetUrbHeaderBytes;
  const DWORD payload = m_dwUnread;  // P: what follows the NetUrbHeader in the connection
  const std::span<const BYTE> head(header, kNetUrbHeaderBytes);
  const NetUrbHeader h = ReadNetUrbHeader(header);
  const NetUrbFunctionRow* row = FindNetUrbFunction(h.wFunction);

  DWORD prefix = 0;
  ULONG refusal = 0;
  // The header and payload length alone decide how many bytes the conversion needs. Just those go
  // into m_Payload; the data stage stays in the connection until the URB's length, and so its
  // place in the container, is known.
  if (NetUrbPrefixLength(head, payload, &prefix, &refusal) != NetUrbConvert::kOk)
    return Refuse(refusal);
  m_Payload.resize(prefix);
  if (prefix > 0 && !ReadPayload(m_Payload.data(), prefix)) return FALSE;

  NetUrbRequestContext context;
  context.lookupPipe = [this](DWORD key, ULONGLONG* handle) { return LookupPipe(key, handle); };
  context.fullPipeEntries = m_bFullPipeEntries != 0;
  context.pszLogSource = SubmitterSource();
  UsbConfigRecord config;
  if (row && (row->form == NetUrbForm::kSelectConfiguration ||
              row->form == NetUrbForm::kSelectInterface)) {
    // The record is copied under the lock and context points at the local copy, so the conversion
    // below can run unlocked. A select-interface request is looked up under the current
    // configuration; a select-configuration request brings its own value. If neither is known,
    // context.configuration is left unset.
    CsLock lock(&m_csDevice);
    const uint8_t value =
        row->form == NetUrbForm::kSelectConfiguration ? h.Request[0] : m_bCurrentConfig;
    auto it = m_pInstance->configsByValue.find(value);
    if (it != m_pInstance->configsByValue.end()) {
      config = it->second;
      context.configuration = &config;
    }
    context.configurationHandle = m_hConfiguration;
  }
  const NetUrbRequest r = ::ConvertNetworkToUrb(head, std::span<const BYTE>(m_Payload.data(), prefix),
                                                payload, std::span<BYTE>(c, capacity), context);
  if (r.result != NetUrbConvert::kOk) return Refuse(r.refusal);
  if (row->form == NetUrbForm::kCancel) return TRUE;
  if (row->form == NetUrbForm::kResetPort) {
    if (m_pMassStorageOptimizer) m_pMassStorageOptimizer->ResetPort();
    return TRUE;
  }
  BYTE* urb = c + kUrbOff;
  // Each position is an offset from the start of the URB. With answer set to false only the
  // isochronous optimizer can react; mass storage is told once the driver has answered.
  for (size_t pos : r.interfaces)
    NotifyOptimizersOfInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(urb + pos),
                                NetGet<USHORT>(urb + pos, offsetof(USBD_INTERFACE_INFORMATION, Length)),
                                false);
  // The value changes at request time, so requests converted before the select's answer arrives
  // already look in the new configuration. The answer may set it again in ConvertUrbToNetwork.
  if (r.selectsConfiguration) {
    CsLock lock(&m_csDevice);
    m_bCurrentConfig = r.configurationValue;
  }
  // This has to run before the data stage is read. An OUT transfer above the threshold comes back
  // TRUE and still gets its data below, while a split IN read is finished with here.
  if (row->form == NetUrbForm::kBulkOrInterrupt &&
      h.dwTransferBufferLength > kSplitReadThreshold &&
      !StartSplitRead(h, c, capacity))
    return FALSE;
  // The data stage goes straight from the connection into the container after the URB.
  if (r.dataLength > 0 && !ReadPayload(urb + r.urbLength, r.dataLength)) return FALSE;

  // Optimizer hooks: an isochronous stream may take its pipe's requests over.
  if (m_pIsochOptimizer) {
    // The optimizer sees the container only now, with its data stage in place. The last argument 0
    // marks the request side; ConvertUrbToNetwork makes the matching abort and reset calls with 1
    // on completion.
    auto* container = reinterpret_cast<urb_container_header_t*>(c);
    const DWORD size = kUrbOff + container->datasize;
    const USHORT urbFunction = NetGet<USHORT>(urb, offsetof(_URB_HEADER, Function));
    // An abort is only reported and still goes on to the driver. The other two calls can keep the
    // request, with opposite conventions: ResetPipe does so by returning nonzero, AddUrbToCaching
    // by returning 0.
    if (urbFunction == URB_FUNCTION_ABORT_PIPE) {
      m_pIsochOptimizer->AbortPipe(h.dwPipeKey, h.dwIrpId, 0);
    } else if (urbFunction == URB_FUNCTION_SYNC_RESET_PIPE ||
               urbFunction == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL ||
               urbFunction == URB_FUNCTION_SYNC_CLEAR_STALL) {
      if (m_pIsochOptimizer->ResetPipe(container, size, h.dwPipeKey, 0)) return FALSE;
    } else if (urbFunction == URB_FUNCTION_ISOCH_TRANSFER) {
      if (m_pIsochOptimizer->AddUrbToCaching(container, size, h.dwPipeKey) == 0) return FALSE;
    }
  }
  return TRUE;
}

// Only the first part is sent here; SplitAnswer requests each further part when the one before
// completes, so one part at a time is under way. TRUE means the read was not split and the caller
// submits it whole. FALSE means it has been dealt with, either started or refused.
BOOL CUsbDevice::StartSplitRead(const NetUrbHeader& h, BYTE* c, size_t /*capacity*/) {
  BYTE* urb = c + kUrbOff;
  const DWORD length = h.dwTransferBufferLength;
  DWORD maxPacket = 0;
  bool configFound = false, outPipe = false, endpointFound = false;
  EnterCriticalSection(&m_csDevice);
  auto it = m_pInstance->configsByValue.find(m_bCurrentConfig);
  if (it != m_pInstance->configsByValue.end()) {
    configFound = true;
    for (const UsbInterfaceGroup& group : it->second.groups) {
      for (const UsbInterfaceRecord& rec : group) {
        for (const auto& ep : rec.endpoints) {
          // The first endpoint with this key decides, even if the key occurs again in another
          // interface record. The results are copied to locals so that the lock can go before any
          // logging or refusing.
          if (MakePipeKey(ep[2], ep[3]) == h.dwPipeKey && !endpointFound) {
            endpointFound = true;
            // Bytes 4 and 5 are the little-endian wMaxPacketSize, whose low 11 bits are the packet
            // size; the bits above hold extra transactions for high-speed endpoints. Bytes 00 14
            // give 0x1400, masked to 0x400, or 1024. Bit 7 of the address in ep[2] is set for IN.
            maxPacket = (ep[4] | (ep[5] << 8)) & 0x7FF;
            outPipe = (ep[2] & 0x80) == 0;
          }
        }
      }
    }
  }
  LeaveCriticalSection(&m_csDevice);
  if (!configFound) {
    LogFrom(SubmitterSource(), kLogDebug,
            u"CUsbDevice::SubmitUrb: Configuration descriptor not found");
    return TRUE;
  }
  if (!endpointFound || outPipe) return TRUE;  // submitted whole
  if (maxPacket == 0) {
    // No chunk size can be made from it; a whole read of this size is not submitted either.
    LogFrom(SubmitterSource(), kLogError,
            u"CUsbDevice::SubmitUrb: pipe %x has packet size 0, read of %d bytes refused",
            DWORD(h.dwPipeKey), length);
    return Refuse(USBD_STATUS_INVALID_PARAMETER);
  }
  // A chunk is a whole number of packets, so a full packet never straddles the end of a part. For
  // illustration, a limit of 10000 with 512-byte packets gives 19 packets, 9728 bytes. The mask
  // allows packet sizes up to 2047, so kSplitChunkMax must not be set below that, or chunk becomes
  // 0 and the division below fails.
  const DWORD chunk = maxPacket * (kSplitChunkMax / maxPacket);
  LogFrom(SubmitterSource(), kLogDebug,
          u"CUsbDevice::SubmitUrb: Big URB detected on pipe %x (READ), id=%d, size=%d, splitting",
          DWORD(h.dwPipeKey), DWORD(h.dwIrpId), length);
  // Added in 64 bits, because a length near 4 GB plus the header would wrap in a DWORD.
  const uint64_t need = uint64_t(length) + kNetUrbMessageHeader;
  // Rounded up: 2500 bytes in chunks of 1024 make (2500 + 1023) / 1024 = 3 parts, the last one
  // holding 452 bytes.
  const DWORD parts = static_cast<DWORD>((uint64_t(length) + chunk - 1) / chunk);
  EnterCriticalSection(&m_csDevice);
  if (m_SplitReads.count(h.dwIrpId)) {
    // The running read keeps its record: its parts still complete under this id.
    LeaveCriticalSection(&m_csDevice);
    LogFrom(SubmitterSource(), kLogError,
            u"CUsbDevice::SubmitUrb: split read id=%d is already running, refused",
            DWORD(h.dwIrpId));
    return Refuse(USBD_STATUS_INVALID_PARAMETER);
  }
  std::unique_ptr<SplitRead> split;
  // Pooled buffers differ in size, because SplitAnswer swaps a finished record's buffer with
  // m_Answer's previous block. Hence the size test here; the first one large enough is taken.
  for (auto p = m_SplitPool.begin(); p != m_SplitPool.end(); ++p) {
    if ((*p)->buffer.size() >= need) {
      split = std::move(*p);
      m_SplitPool.erase(p);
      break;
    }
  }
  // Failing to allocate the record or its buffer both end with split empty, and the read then goes
  // to the driver whole instead of being refused.
  if (!split) {
    split.reset(new (std::nothrow) SplitRead);
    if (split) {
      try {
        split->buffer.resize(need);
      } catch (const std::bad_alloc&) {
        split.reset();
      }
    }
  }
  if (!split) {
    LeaveCriticalSection(&m_csDevice);
    LogFrom(SubmitterSource(), kLogDebug,
            u"CUsbDevice::SubmitUrb Can`t allocate memory for URB (size=%d, err=%d)!",
            static_cast<DWORD>(need), 8);
    return TRUE;
  }
  split->dwTotal = length;
  split->dwChunk = chunk;
  // Counts the parts still to be requested, so the one sent below is already taken off. Writing
  // starts behind room for the message header, which SplitAnswer fills in once the data is
  // complete.
  split->dwPartsLeft = parts - 1;
  split->dwWriteOffset = kNetUrbMessageHeader;
  split->dwReceived = 0;
  // The record must be in the map before DoSubmit: the completion can arrive on another thread
  // before that call returns, and SplitAnswer finds the read by this id.
  m_SplitReads[h.dwIrpId] = std::move(split);
  NetSet<ULONG>(urb, 36, chunk);
  // Without this flag a short packet counts as an error, so a part that ends early cannot pass for
  // a full one. Offset 32 holds the transfer flags and 36 the buffer length.
  NetSet<ULONG>(urb, 32, NetGet<ULONG>(urb, 32) & ~USBD_SHORT_TRANSFER_OK);
  NetSet<DWORD>(c, offsetof(urb_container_header_t, datasize), NetGet<USHORT>(urb, 0));
  NetSet<DWORD>(c, offsetof(urb_container_header_t, irp_id), h.dwIrpId);
  SplitRead* const started = m_SplitReads[h.dwIrpId].get();
  LeaveCriticalSection(&m_csDevice);
  // The driver call without the device lock; a part that fails to go leaves no completion
  // behind, so nothing else can have taken the record meanwhile.
  const BOOL ok = DoSubmit(c, kUrbOff + NetGet<USHORT>(urb, 0));
  if (!ok) {
    EnterCriticalSection(&m_csDevice);
    auto s = m_SplitReads.find(h.dwIrpId);
    // Comparing with the pointer kept from before the call makes sure that only the record started
    // here is withdrawn, not another one under the same id.
    if (s != m_SplitReads.end() && s->second.get() == started) {
      m_SplitPool.push_back(std::move(s->second));
      m_SplitReads.erase(s);
    }
    LeaveCriticalSection(&m_csDevice);
    return Refuse(USBD_STATUS_REQUEST_FAILED);
  }
  LogFrom(SubmitterSource(), kLogDebug,
          u"CUsbDevice::SubmitUrb: splitted URB sent (1 of total %d), id=%d, size=%d", parts,
          DWORD(h.dwIrpId), chunk);
  // FALSE although the part went out: the container has been submitted already, and the client's
  // answer will come from SplitAnswer.
  return FALSE;
}

// ---------------------------------------------------------------------------------------------
// Completion record -> answer
// ---------------------------------------------------------------------------------------------

// The device's side of an answer: its optimizers see the record first, split reads are put
// together here, and what a select answer reports goes into the configuration and pipe map.
BOOL CUsbDevice::ConvertUrbToNetwork(BYTE* record, size_t size, DWORD* outLength, BYTE** message,
                                     DWORD* kind) {
  // TRUE hands back a message that lies either inside the record or in m_Answer, so it lasts only
  // until that memory is reused. FALSE means there is nothing to send: the record could not be
  // converted, an optimizer kept it, or a split read goes on.
  const std::span<BYTE> whole(record, size);
  NetUrbCompletion done = ReadNetUrbCompletion(
      whole, [this](ULONGLONG handle, DWORD* key) { return FindPipeKey(handle, key) != FALSE; });
  if (done.result != NetUrbConvert::kOk) return FALSE;
  NetUrbAnswerContext context;
  context.fullPipeEntries = m_bFullPipeEntries != 0;
  context.interruptAnswers = m_pHidOptimizer != nullptr;
  context.answer = &m_Answer;
  // A port reset is answered straight from the record with an empty saved copy; none of the steps
  // below that depend on the URB function apply to it.
  if (done.resetPort) {
    const NetUrbAnswer a = ::ConvertUrbToNetwork(whole, done, {}, context);
    if (a.result != NetUrbConvert::kOk) return FALSE;
    *kind = a.kind;
    *outLength = a.length;
    *message = a.message;
    return TRUE;
  }
  const USHORT f = done.function;
  const DWORD pipeKey = done.pipeKey;
  BYTE* container = record + kCompletionGap;
  BYTE* urb = container + kUrbOff;
  const DWORD datasize = done.header.datasize;

  if (f == URB_FUNCTION_ISOCH_TRANSFER && m_pIsochOptimizer) {
    if (m_pIsochOptimizer->UrbCompleted(reinterpret_cast<urb_container_header_t*>(container),
                                        kUrbOff + datasize, pipeKey))
      return FALSE;
  }
  if ((f == URB_FUNCTION_CONTROL_TRANSFER || f == URB_FUNCTION_CONTROL_TRANSFER_EX) &&
      done.urbLength >= sizeof(_URB_CONTROL_TRANSFER)) {
    // A configuration descriptor read by the client: learned, so that a later select of it
    // finds it.
    const BYTE* setup = urb + offsetof(_URB_CONTROL_TRANSFER, SetupPacket);
    // The setup bytes are those of a standard GET_DESCRIPTOR: 0x80 is device to host, 6 the
    // request, and setup[3], the high byte of wValue, the descriptor type, 2 for a configuration.
    if (f == URB_FUNCTION_CONTROL_TRANSFER && NetGet<ULONG>(urb, offsetof(_URB_HEADER, Status)) == 0 &&
        setup[0] == 0x80 && setup[1] == 6 && setup[3] == 2) {
      // Learned only if the descriptor's wTotalLength equals the transfer length. A first read of
      // 9 bytes, which hosts use to find out the size, reports for instance a total of 34 and is
      // passed over; the following read of 34 bytes is taken.
      if (done.dataLength >= 9 &&
          NetGet<USHORT>(urb + done.urbLength, 2) ==
              NetGet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength)))
        LearnConfigurationLocked(urb + done.urbLength, done.dataLength);
    }
    if (m_pIsochOptimizer)
      m_pIsochOptimizer->ControlTransfer(reinterpret_cast<urb_container_header_t*>(container),
                                         kUrbOff + datasize);
  }
  // The copy must be made before the answer is built, which may happen in place over the record.
  // The optimizer calls further down and the next part of a split read work from this copy.
  if (!SaveNetUrbCompletion(whole, &done, &m_SavedCopy)) return FALSE;
  const BYTE* S = m_SavedCopy.data();
  if (f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    // If handled stays false, the record takes the normal conversion below. If it is true, r tells
    // a fully assembled answer (TRUE) from a part whose successor has just been requested (FALSE).
    bool handled = false;
    const BOOL r = SplitAnswer(record, S, done.saved, outLength, message, &handled);
    if (handled) {
      if (r) *kind = kMsgUrb;
      return r;
    }
  }

  const NetUrbAnswer a = ::ConvertUrbToNetwork(whole, done, m_SavedCopy, context);
  if (a.selectsConfiguration) {
    // Even when its answer cannot be built: the driver has selected it.
    CsLock lock(&m_csDevice);
    if (a.configurationSelected) m_bCurrentConfig = a.configurationValue;
    m_hConfiguration = a.configurationHandle;
  }
  if (a.result != NetUrbConvert::kOk) return FALSE;
  // The pipe map is filled before the optimizers hear of the interface, and the lock is released
  // in between so that they are not called with it held. Without valid pipes they are still
  // notified.
  for (const NetUrbSelectedInterface& l : a.interfaces) {
    if (a.pipesValid) {
      CsLock lock(&m_csDevice);
      for (const auto& [key, handle] : l.pipes) SetPipeLocked(key, handle);
    }
    NotifyOptimizersOfInterface(reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(l.info),
                                l.length, true);
  }
  const NetUrbFunctionRow* row = FindNetUrbFunction(f);
  if (row && row->form == NetUrbForm::kPipeRequest && f < kNetUrbSelectConfiguration) {
    // Mass storage is asked first, and if it keeps the completion the isochronous optimizer does
    // not hear of it. ResetPipe can also withhold the answer, whereas a completed abort is only
    // reported.
    if (m_pMassStorageOptimizer && m_pMassStorageOptimizer->ResetPipeCompletePhys(a.header))
      return FALSE;
    if (m_pIsochOptimizer) {
      if (f == URB_FUNCTION_ABORT_PIPE) {
        m_pIsochOptimizer->AbortPipe(pipeKey, done.header.irp_id, 1);
      } else if (m_pIsochOptimizer->ResetPipe(
                     reinterpret_cast<urb_container_header_t*>(m_SavedCopy.data()),
                     static_cast<DWORD>(done.saved), pipeKey, 1)) {
        return FALSE;
      }
    }
  }
  // The last chance to hold the answer back. The output parameters are set only after it, so a
  // kept completion leaves them untouched.
  if (a.kind == kMsgUrb && f == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
      m_pMassStorageOptimizer &&
      m_pMassStorageOptimizer->OutBulkPhys(a.header, a.dataLength,
                                           reinterpret_cast<const urb_container_header_t*>(S)))
    return FALSE;
  *kind = a.kind;
  *outLength = a.length;
  *message = a.message;
  return TRUE;
}

// Appends this part's data to the read's buffer, then either turns the saved copy into the request
// for the next part or completes the message. An id without a running split read leaves handled
// false, which is the usual case for ordinary transfers.
BOOL CUsbDevice::SplitAnswer(BYTE* record, const BYTE* S, size_t /*savedSize*/,
                             DWORD* outLength, BYTE** message, bool* handled) {
  *handled = false;
  const urb_container_header_t* rh =
      reinterpret_cast<const urb_container_header_t*>(record + kCompletionGap);
  const DWORD irp = rh->irp_id;
  const DWORD datasize = rh->datasize;
  const BYTE* su = S + kUrbOff;
  const USHORT urbLength = NetGet<USHORT>(su, 0);
  EnterCriticalSection(&m_csDevice);
  auto it = m_SplitReads.find(irp);
  if (it == m_SplitReads.end()) {
    LeaveCriticalSection(&m_csDevice);
    return FALSE;
  }
  SplitRead* split = it->second.get();
  DWORD key = 0;
  const ULONGLONG handle = NetGet<ULONGLONG>(su, 24);
  const bool found = handle != 0 && FindPipeKeyLocked(handle, &key);
  // Without a key for the pipe no split answer can be addressed, so the split read ends here: its
  // record returns to the pool and this part's completion goes out as an ordinary one.
  if (!found || !PipeKeyIsIn(key)) {
    if (!found) Log(kLogDebug, u"ConvertUrbToNetwork: splitted URB can`t find virt pipe handle ");
    m_SplitPool.push_back(std::move(it->second));
    m_SplitReads.erase(it);
    LeaveCriticalSection(&m_csDevice);
    return FALSE;  // answered normally
  }
  *handled = true;
  // datasize covers the URB and the data after it. The test keeps a record with no data from
  // wrapping below zero, and take is capped by the room left, so a longer part cannot overrun the
  // buffer.
  const DWORD partLength = datasize > urbLength ? datasize - urbLength : 0;
  const uint64_t room = split->buffer.size() - split->dwWriteOffset;
  const DWORD take = static_cast<DWORD>(std::min<uint64_t>(partLength, room));
  std::memcpy(split->buffer.data() + split->dwWriteOffset,
              record + kCompletionGap + kUrbOff + std::min<DWORD>(urbLength, datasize), take);
  split->dwWriteOffset += take;
  split->dwReceived += take;
  Log(kLogDebug, u"ConvertUrbToNetwork: splitted URB (READ) completed (%d left), current data size=%d ",
      split->dwPartsLeft, split->dwReceived);
  // Both statuses are kept in locals because S is m_SavedCopy's data, and its status fields are
  // zeroed below when it is reused. If the next part then cannot be sent, the answer still needs
  // them.
  const ULONG urbStatus = NetGet<ULONG>(su, 4);
  const DWORD status = NetGet<DWORD>(S, offsetof(urb_container_header_t, status));
  // Another part is requested only after a clean, completely full one. An error or a short part
  // ends the read early, and the client gets what has arrived.
  if (urbStatus == 0 && status == 0 && split->dwPartsLeft > 0 && take == split->dwChunk &&
      partLength == split->dwChunk) {
    DWORD size;
    ULONG flags = NetGet<ULONG>(m_SavedCopy.data() + kUrbOff, 32);
    const DWORD left = split->dwPartsLeft - 1;
    if (split->dwPartsLeft == 1) {
      // The last part takes the remainder: 2500 bytes in chunks of 1024 leave 452. An exact
      // multiple such as 2048 gives 0, which stands for a full chunk. Only this part may end short
      // without an error.
      size = split->dwTotal % split->dwChunk;
      if (size == 0) size = split->dwChunk;
      flags |= USBD_SHORT_TRANSFER_OK;
      Log(kLogDebug, u"CUsbDevice::SubmitUrb: last splitted URB sent (left %d), id=%d, size=%d", left, irp,
          size);
    } else {
      size = split->dwChunk;
      flags &= ~USBD_SHORT_TRANSFER_OK;
      Log(kLogDebug, u"CUsbDevice::SubmitUrb: splitted URB sent (left %d), id=%d, size=%d", left, irp, size);
    }
    BYTE* next = m_SavedCopy.data();
    NetSet<ULONG>(next + kUrbOff, 32, flags);
    NetSet<ULONG>(next + kUrbOff, 36, size);
    NetSet<ULONG>(next + kUrbOff, 4, 0);
    // A read request carries no data, so the container shrinks back to the URB alone; the statuses
    // are cleared and the container is marked as a request again.
    NetSet<DWORD>(next, offsetof(urb_container_header_t, datasize), urbLength);
    NetSet<DWORD>(next, offsetof(urb_container_header_t, status), 0);
    NetSet<DWORD>(next, offsetof(urb_container_header_t, flags), ZQ_CONTAINER_FLAGS_REQUEST);
    // Counted before the driver call, which runs without the device lock: the record stays,
    // since only this thread ends a running split read.
    --split->dwPartsLeft;
    LeaveCriticalSection(&m_csDevice);
    if (DoSubmit(next, kUrbOff + urbLength)) return FALSE;
    EnterCriticalSection(&m_csDevice);
    // Takes back the count made before the failed call. The map may have changed while the lock
    // was released, so the iterator used for the clean-up below is looked up again.
    ++split->dwPartsLeft;
    it = m_SplitReads.find(irp);
    // The next part cannot be requested: answer with what came so far.
  }
  Log(kLogDebug, u"ConvertUrbToNetwork: Last of splitted URB (READ) completed");
  BYTE* msg = split->buffer.data();
  // The kind and length in the first 8 bytes are written below. The field at 8 stays zero here,
  // since ProcessCompletions puts the device's id there before sending.
  std::memset(msg + 8, 0, kNetUrbMessageHeader - 8);
  NetSet<DWORD>(msg, 12, irp);
  NetSet<USHORT>(msg, 16, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  NetSet<DWORD>(msg, 18, urbStatus);
  NetSet<DWORD>(msg, 22, status);
  NetSet<DWORD>(msg, 26, NetGet<ULONG>(su, 32));
  NetSet<DWORD>(msg, 30, key);
  NetSet<DWORD>(msg, 34, split->dwReceived);
  const DWORD length = kNetUrbMessageHeader + split->dwReceived;
  pal::PutLe32(msg, kMsgUrb);
  pal::PutLe32(msg + 4, length);
  // The answer leaves in m_Answer's block, so the pooled record never shares its buffer with
  // a message still being sent.
  m_Answer.swap(split->buffer);
  // Must follow the swap: the record goes back to the pool with m_Answer's former block, and the
  // assembled data stays with m_Answer.
  m_SplitPool.push_back(std::move(it->second));
  m_SplitReads.erase(it);
  LeaveCriticalSection(&m_csDevice);
  *outLength = length;
  *message = m_Answer.data();
  return TRUE;
}

void CUsbDevice::NotifyOptimizersOfInterface(const USBD_INTERFACE_INFORMATION* info,
                                             size_t length, bool answer) {
  const BYTE* p = reinterpret_cast<const BYTE*>(info);
  // The fixed part before the pipe entries takes 24 bytes; anything shorter is ignored.
  if (length < 24) return;
  const uint8_t cls = p[4], sub = p[5], proto = p[6];
  // Class 8, subclass 6, protocol 0x50 is SCSI mass storage over bulk-only transport, reported
  // from the answer only.
  if (answer && cls == 8 && sub == 6 && proto == 0x50 && m_pMassStorageOptimizer)
    m_pMassStorageOptimizer->ProcessInterface(info, length);
  // Audio streaming (1/2) is reported from the request only, video streaming (14/2) from both
  // request and answer.
  if (m_pIsochOptimizer && ((!answer && cls == 1 && sub == 2) || (cls == 14 && sub == 2)))
    m_pIsochOptimizer->OnInterfaceSelected(info, length);
}

// Despite its name this takes m_csDevice itself. A configuration value that is already known keeps
// its record, so reading the descriptor again changes nothing.
void CUsbDevice::LearnConfigurationLocked(const BYTE* descriptor, size_t length) {
  if (length < 9) return;
  const size_t total = NetGet<USHORT>(descriptor, 2);
  // A descriptor cut short of its own wTotalLength is not parsed. Byte 1 is the descriptor type,
  // and byte 5, used as the key below, the configuration value.
  if (total > length || descriptor[1] != 2) return;
  EnterCriticalSection(&m_csDevice);
  if (m_pInstance->configsByValue.find(descriptor[5]) == m_pInstance->configsByValue.end()) {
    std::vector<uint8_t> copy(descriptor, descriptor + total);
    std::vector<uint8_t> strings;
    ParseConfDescr(copy.data(), copy.size(), m_pInstance, &strings, nullptr);
  }
  LeaveCriticalSection(&m_csDevice);
}
