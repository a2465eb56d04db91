// CUsbDevice: the optimizers and what they ask of the device (submission, sends, pipes).
#include "usb/usb_device.h"

#include "pal/thread.h"
#include "usb/usb_device_internal.h"
#include "usb/usb_support.h"

using usbsupport::Log;
using usbdevice_internal::CsLock;

// =============================================================================================
// Optimizers
// =============================================================================================

void CUsbDevice::CreateOptimizers() {
  IUsbOptimizerFactory* factory = m_pHost->GetOptimizerFactory();
  // Also runs without harm before a client or a driver interface exists: no optimizer is made, and
  // a later call can still make them.
  if (!factory || !m_pClient) return;
  {
    // The lock covers just this test. The factory calls below run without m_csDevice, so an
    // optimizer's constructor may call back into methods that take it.
    CsLock lock(&m_csDevice);
    if (!m_pZqUsbApi) return;
  }
  for (const UsbConfigRecord& config : m_pInstance->configs) {
    for (const UsbInterfaceGroup& group : config.groups) {
      for (const UsbInterfaceRecord& rec : group) {
        const USB_INTERFACE_DESCRIPTOR& d = rec.desc;
        // Class 8, subclass 6, protocol 0x50 is SCSI over bulk-only transport. The null test lets
        // the first matching interface win, and lets a later match try again if the factory
        // returned null.
        if (d.bInterfaceClass == 8 && d.bInterfaceSubClass == 6 && d.bInterfaceProtocol == 0x50 &&
            m_bMassStorage && !m_pMassStorageOptimizer) {
          m_pMassStorageOptimizer = factory->CreateMassStorageOptimizer(this);
          if (m_pMassStorageOptimizer)
            Log(kLogDebug, u"CUsbDevice::CreateOptimizer: Massstorage optim enabled");
        }
        for (const auto& ep : rec.endpoints) {
          // ep holds a raw endpoint descriptor: ep[2] is the address, whose top bit means IN (0x81
          // is endpoint 1 IN, 0x01 is endpoint 1 OUT), and the low two bits of ep[3] are the
          // transfer type, 0 being control.
          const bool in = (ep[2] & 0x80) != 0;
          if (in && (ep[3] & 3) != 0 && m_bInterruptCaching && !m_pHidOptimizer) {
            m_pHidOptimizer = factory->CreateHidOptimizer(this);
            if (m_pHidOptimizer) {
              // SetCachingLevel forwards a level only to an optimizer that already exists, so a
              // level set earlier has to be handed over here.
              m_pHidOptimizer->ChangeCachingLevel(m_dwCachingLevel);
              Log(kLogDebug, u"CUsbDevice::OnSelectInterface: InterruptIN optim enabled. cachingLevel=%d",
                  m_dwCachingLevel);
            }
          }
          if (d.bInterfaceClass == 1 && d.bInterfaceSubClass == 2) {
            auto feature = m_Features.find(kFeatureIsochCaching);
            // The two DWORDs are read at offsets 8 and 12, so the last one ends at byte 16; a
            // shorter feature value leaves isochronous caching off.
            if (!m_pIsochOptimizer && feature != m_Features.end() && feature->second.size() >= 16) {
              const DWORD caching = NetGet<DWORD>(feature->second.data(), 8);
              const DWORD inStack = NetGet<DWORD>(feature->second.data(), 12);
              m_pIsochOptimizer = factory->CreateIsochOptimizer(this, caching, inStack);
              if (m_pIsochOptimizer)
                Log(kLogDebug, u"CUsbDevice::CreateOptimizer: Isochromous sream optim enabled, "
                       u"cachingTime(ms)=%d, inStack(ms)=%d",
                    caching, inStack);
            }
            // Outside the creation test, so that one optimizer learns the endpoints of every audio
            // streaming interface, not just those of the interface that led to its creation.
            if (m_pIsochOptimizer)
              m_pIsochOptimizer->AddEndpoint(d.bInterfaceNumber, d.bInterfaceClass,
                                             d.bInterfaceSubClass, d.bInterfaceProtocol, ep.data(),
                                             ep.size());
          }
        }
      }
    }
  }
}

BOOL CUsbDevice::SubmitContainer(void* container, DWORD size) { return DoSubmit(container, size); }

std::shared_ptr<CZqUsbApi> CUsbDevice::PinDriver() {
  // The returned copy keeps the driver object alive for the caller even if another thread resets
  // m_pZqUsbApi right after the lock is released.
  CsLock lock(&m_csDevice);
  return m_pZqUsbApi;
}

BOOL CUsbDevice::DoSubmit(void* container, DWORD size) {
  CsLock gate(&m_csDriverCall);
  // Tested under the gate, which stays held until the driver call returns. The device lock is
  // taken inside it by PinDriver; SubmitUrbHeld nests them in the same order, and reversing it in
  // one place could deadlock.
  if (m_bDriverCancelled.load()) return FALSE;
  const std::shared_ptr<CZqUsbApi> api = PinDriver();
  if (!api) return FALSE;
  // The earlier thread id is put back after the call rather than zeroed, so a value that stood
  // here before is not lost.
  const DWORD previous = m_dwDriverCallThread.exchange(GetCurrentThreadId());
  const BOOL ok = api->SubmitUrb(container, size);
  m_dwDriverCallThread = previous;
  return ok;
}

// Not checked: the collector is known by its thread id (OnCollectorThread), and the analysis
// cannot see that this means it holds m_csCollector, which FlushBatch needs.
BOOL CUsbDevice::SendToClient(const void* message, DWORD length) NO_THREAD_SAFETY_ANALYSIS {
  if (OnCollectorThread()) {
    // An optimizer answering on the collector: after the answers gathered before it.
    FlushBatch();
    const IUsbDeviceClient::UrbPacket packet{message, length};
    return SendFromUrbThread(&packet, 1);
  }
  // Entry can be refused, and then the message is dropped with FALSE. m_pClient is read only after
  // entry, so the client tested is the one sent to.
  if (!EnterConnectionFromDeviceThread()) return FALSE;
  const BOOL ok = m_pClient ? m_pClient->SendUrbPacket(message, length) : FALSE;
  LeaveConnection();
  return ok;
}

// ReadPayload limits this to the current message: with 100 bytes unread, a request for 512 returns
// FALSE and takes nothing from the connection.
BOOL CUsbDevice::ReceiveFromClient(BYTE* buffer, DWORD count) { return ReadPayload(buffer, count); }

ULONGLONG CUsbDevice::GetPipeHandle(DWORD pipeKey) {
  ULONGLONG handle = 0;
  // 0 means either an unmapped key or the default pipe, which has no handle; use LookupPipe where
  // the two must be told apart.
  return LookupPipe(pipeKey, &handle) ? handle : 0;
}

DWORD CUsbDevice::GetMaxPacketSize(DWORD pipeKey) {
  CsLock lock(&m_csDevice);
  auto config = m_pInstance->configsByValue.find(m_bCurrentConfig);
  if (config == m_pInstance->configsByValue.end()) return 0;
  for (const UsbInterfaceGroup& group : config->second.groups) {
    for (const UsbInterfaceRecord& rec : group) {
      for (const auto& ep : rec.endpoints) {
        // A standard endpoint descriptor has 7 bytes; the size test comes first so that a shorter
        // record is never indexed.
        if (ep.size() < 7 || MakePipeKey(ep[2], ep[3]) != pipeKey) continue;
        // wMaxPacketSize is little-endian. For 0x1400 the low 11 bits give 1024 and bits 11 and 12
        // give 2, so the result is 1024 * 3 = 3072.
        const DWORD w = ep[4] | (ep[5] << 8);
        // Bits 11 and 12: more transactions per microframe.
        return (w & 0x7FF) * (1 + ((w >> 11) & 3));
      }
    }
  }
  return 0;
}

void CUsbDevice::SetPipeLocked(DWORD key, ULONGLONG handle) {
  // The caller holds m_csDevice. m_PipeMap goes from key to handle and m_PipeKeys back from handle
  // to one key, the lower one when two keys share a handle. With 0x02 and 0x81 on one handle the
  // index names 0x02; once 0x02 moves to another handle, it names 0x81.
  auto it = m_PipeMap.find(key);
  if (it != m_PipeMap.end()) {
    if (it->second == handle) return;
    const ULONGLONG old = it->second;
    // Stored before the scan below, which would otherwise find this same key still on the old
    // handle.
    it->second = handle;
    // The old handle's index entry named this key: it goes to the next key still mapped to
    // that handle, if any.
    auto r = m_PipeKeys.find(old);
    if (r != m_PipeKeys.end() && r->second == key) {
      m_PipeKeys.erase(r);
      for (const auto& [k, v] : m_PipeMap) {
        if (v == old) {
          m_PipeKeys.emplace(old, k);
          break;
        }
      }
    }
  } else {
    m_PipeMap.emplace(key, handle);
  }
  auto r = m_PipeKeys.find(handle);
  if (r == m_PipeKeys.end())
    m_PipeKeys.emplace(handle, key);
  else if (key < r->second)
    r->second = key;
}

bool CUsbDevice::FindPipeKeyLocked(ULONGLONG handle, DWORD* key) const {
  auto r = m_PipeKeys.find(handle);
  // Leaves *key untouched on failure; the public FindPipeKey sets it to 0 instead.
  if (r == m_PipeKeys.end()) return false;
  *key = r->second;
  return true;
}

bool CUsbDevice::LookupPipe(DWORD pipeKey, ULONGLONG* handle) {
  *handle = 0;
  CsLock lock(&m_csDevice);
  auto it = m_PipeMap.find(pipeKey);
  if (it != m_PipeMap.end()) {
    *handle = it->second;
    return true;
  }
  // Endpoint 0 of control type (either direction bit): the default pipe, which has no handle.
  return (pipeKey & ~0x80u) == 0;
}

BOOL CUsbDevice::FindPipeKey(ULONGLONG handle, DWORD* key) {
  CsLock lock(&m_csDevice);
  if (FindPipeKeyLocked(handle, key)) return TRUE;
  *key = 0;
  return FALSE;
}

DWORD CUsbDevice::GetCurrentConfiguration() {
  CsLock lock(&m_csDevice);
  return m_bCurrentConfig;
}

void CUsbDevice::AttachClientForTesting(IUsbDeviceClient* client) {
  // The client pointers change together under the connection lock: SubmitterAttached compares
  // m_pAttached with m_pSubmitter, and ReadPayload compares m_pClient with it, so one left behind
  // would make reads fail.
  EnterConnection();
  m_pClient = client;
  m_pAttached.store(client);
  m_pSubmitter = client;
  m_bFullPipeEntries = client && (client->GetFlags() & kUsbClientFullPipeEntries) ? 1 : 0;
  LeaveConnection();
}

size_t CUsbDevice::GetOutBufferSize() {
  // GrowOutBufferLocked replaces the buffer and its size under this lock; the size reads 0 after a
  // failed growth.
  CsLock lock(&m_csDevice);
  return m_nOutBuffer;
}
