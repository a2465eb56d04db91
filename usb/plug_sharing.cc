// The plug manager's sharing and unsharing: requests marked on a uniqId's action entry, the
// attempt step that asks the loader driver to switch a device's driver, the completion step
// that notices the outcome in the next scans and opens a device that came back under the
// sharing driver, and the recovery of a host controller whose hub vanished during a switch.
//
// The map lock is held only to read and update action entries. Loader calls, owner marks,
// opening a device and every report to the engine are made without it: the engine calls in
// while holding its own device-map lock, and a port power reset sleeps for seconds.
#include <algorithm>
#include <memory>
#include <string>

#include "foundation/yorbkit/exception.h"
#include "foundation/yorbkit/locks.h"
#include "pal/cycleclock.h"
#include "pal/format.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "usb/device_state.h"
#include "usb/plug_unplug_manager.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_support.h"

using usbsupport::Log;

namespace {

constexpr size_t kPathUnits = 260;
constexpr DWORD kDefaultWaitActionTimeoutMs = 5000;
constexpr uint8_t kAttemptsBeforeFailureReport = 3;
constexpr uint32_t kDelayCycles = 5;
// The wait before the second open of a device that came back shared; each later one waits
// twice as long as the one before.
constexpr DWORD kFirstOpenWaitMs = 1000;

// The wait before an open once `failed` opens of the device have failed: it doubles each time.
uint64_t OpenWaitMs(DWORD failed) {
  return uint64_t(kFirstOpenWaitMs) << std::min<DWORD>(failed - 1, 16);
}

// What a failed open's log line says comes next: the wait before the next attempt (the
// waits double), or that none is left and the device goes back to its own driver.
std::u16string NextAttemptText(DWORD waitMs) {
  if (waitMs == 0) return u"no attempt is left, the device goes back to its own driver";
  if (waitMs == 1000) return u"make another attempt after one second";
  if (waitMs % 1000 == 0)
    return pal::FormatString(u"make another attempt after %u seconds", waitMs / 1000);
  return pal::FormatString(u"make another attempt after %u ms", waitMs);
}
// SwitchDriver's answer when the request it was started for has been replaced.
constexpr DWORD kSuperseded = ERROR_CANCELLED;

using CsLock = yorbkit::CCritSecLock;

bool StartsWith(const std::u16string& s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && std::u16string_view(s).substr(0, prefix.size()) == prefix;
}

// A sharing-interface path as CreateFile takes it: the first four units become "\\.\".
std::u16string OpenablePath(const std::u16string& path) {
  if (StartsWith(path, u"\\??\\") || StartsWith(path, u"\\\\?\\")) return u"\\\\.\\" + path.substr(4);
  if (StartsWith(path, u"\\\\.\\") || StartsWith(path, u"\\")) return path;
  if (path.size() + 4 < kPathUnits) return u"\\\\.\\" + path;
  return path;
}

}  // namespace

// ---- requests -------------------------------------------------------------------------------------------

DWORD CPlugUnplugManager::MarkDeviceToChangeState(uint32_t uniqId, uint32_t action, BOOL resetPower,
                                                  BOOL delayed) {
  if (action != static_cast<uint32_t>(DeviceStateAction::kShare) &&
      action != static_cast<uint32_t>(DeviceStateAction::kUnshare))
    return static_cast<DWORD>(DeviceStateMark::kBadAction);
  CsLock lock(&m_csMap);
  auto it = m_actions.find(uniqId);
  if (it == m_actions.end()) return ERROR_NOT_FOUND;
  UsbDevAction& a = it->second;
  const bool delayWasPending = a.delay != 0;
  a.delay = delayed ? kDelayCycles : 0;
  if (a.requestedAction == action) return 0;
  if (!delayWasPending && (a.requestedAction == 1 || a.requestedAction == 2)) {
    Log(kLogDebug, action == 1 ? u"CPlugUnplugManager::MarkDeviceToChangeState(): device must be shared, but "
                         u"another sharing action in progress"
                       : u"CPlugUnplugManager::MarkDeviceToChangeState(): device must be unshared, "
                         u"but another sharing action in progress");
    return ERROR_INVALID_STATE;
  }
  a.requestedAction = action;
  a.attemptPending = 0;
  a.resetPower = resetPower ? 1 : 0;
  a.attempts = 0;
  a.openAttempts = 0;
  ++a.generation;
  Log(kLogDebug, action == 1 ? u"CPlugUnplugManager::MarkDeviceToChangeState(): device marked for sharing %s. nUniqId=%i"
                     : u"CPlugUnplugManager::MarkDeviceToChangeState(): device marked for unsharing %s. nUniqId=%i",
      delayed ? u"(delayed)" : u"", uniqId);
  return 0;
}

DWORD CPlugUnplugManager::MakeDeviceShared(uint32_t uniqId) { return SwitchDriver(uniqId, 1, nullptr); }

DWORD CPlugUnplugManager::MakeDeviceUnshared(uint32_t uniqId) { return SwitchDriver(uniqId, 2, nullptr); }

DWORD CPlugUnplugManager::SwitchDriver(uint32_t uniqId, uint32_t action, const uint32_t* generation,
                                       bool* started) {
  const bool share = action == 1;
  if (started) *started = false;
  UsbDevAction entry;
  {
    CsLock lock(&m_csMap);
    auto it = m_actions.find(uniqId);
    if (it == m_actions.end()) {
      if (share) {
        Log(kLogError, u"CPlugUnplugManager::MakeDeviceShared(): Device not found.nUniqId=%dError=%d", uniqId,
            GetLastError());
      } else {
        Log(kLogError, u"CPlugUnplugManager::MakeDeviceUnshared(): Device %i not found.", uniqId);
      }
      return ERROR_NOT_FOUND;
    }
    if (generation && *generation != it->second.generation) return kSuperseded;
    entry = it->second;
  }

  if (!m_pSettings->IsDeviceOwnedByOther(entry.instanceId, kZqDeviceOwner)) {
    Log(kLogError, share ? u"CPlugUnplugManager::MakeDeviceShared(): Device need to be shared, but busy by another program"
                 : u"CPlugUnplugManager::MakeDeviceUnshared(): Device need to be unshared, but busy by another program");
    return ERROR_BUSY;
  }
  if (share) {
    if (!m_pSettings->SetDeviceOwner(entry.instanceId, kZqDeviceOwner))
      Log(kLogDebug, u"CPlugUnplugManager::MakeDeviceShared(): Can`t set device state owner, continue with errors");
  } else if (!m_pSettings->ClearDeviceOwner(entry.instanceId, kZqDeviceOwner)) {
    Log(kLogDebug, u"CPlugUnplugManager::MakeDeviceUnshared(): Can`t remove device state owner, continue with errors");
  }

  // Without a loader every call fails as a call on a closed handle would.
  CZqUsbLoadApi* loader = m_pLoader.get();
  // The first driver call that fails gives the result: the caller learns the switch failed.
  DWORD failure = 0;
  auto call = [&](auto&& f) -> BOOL {
    if (!loader) SetLastError(ERROR_INVALID_HANDLE);
    const BOOL ok = loader ? f() : FALSE;
    if (!ok && failure == 0) {
      failure = GetLastError();
      if (failure == 0) failure = ERROR_GEN_FAILURE;
      SetLastError(failure);
    }
    return ok;
  };
  const WCHAR* id = entry.instanceId.c_str();
  if (share) {
    if (!call([&] { return loader->SubstDriver(id); }))
      Log(kLogWarning, u"CPlugUnplugManager::MakeDeviceShared(): SubstDriver failed (for device: %d) Error %dInstId: %s",
          uniqId, GetLastError(), entry.instanceId);
  } else if (!call([&] { return loader->RestoreDriver(id); })) {
    Log(kLogWarning, u"CPlugUnplugManager::MakeDeviceUnshared(): RestoreDriver failed (for device: %#I64x)",
        uint64_t(uniqId));
  }

  // The new driver takes the device at its next enumeration.
  if (!entry.parentInstanceId.empty()) {
    const WCHAR* parent = entry.parentInstanceId.c_str();
    if (!call([&] { return loader->CyclePort(parent); })) {
      if (share) {
        Log(kLogWarning, u"CPlugUnplugManager::MakeDeviceShared(): CyclePort failed (for parent device: %d)Error %d",
            uniqId, GetLastError());
      } else {
        Log(kLogWarning, u"CPlugUnplugManager::MakeDeviceUnshared(): CyclePort failed (for parent device: 0x%I64x)",
            uint64_t(uniqId));
      }
    }
  } else if (entry.resetPower) {
    Log(kLogDebug, share ? u"CPlugUnplugManager::MakeDeviceShared(): Troubleshoting flag set: Resetting power"
                 : u"CPlugUnplugManager::MakeDeviceUnshared(): Troubleshoting flag set: Resetting power");
    if (!call([&] { return loader->ResetPower(entry.hubPath.c_str(), entry.portPath); })) {
      Log(kLogWarning, share ? u"CPlugUnplugManager::MakeDeviceShared(): Reset power error (%d)"
                   : u"CPlugUnplugManager::MakeDeviceUnshared(): Reset power error (%d)",
          GetLastError());
    }
  } else if (!call([&] { return loader->CyclePort(id); })) {
    if (share) {
      Log(kLogWarning, u"CPlugUnplugManager::MakeDeviceShared(): CyclePort failed (for device: %d)Error %dInstId: %s",
          uniqId, GetLastError(), entry.instanceId);
    } else {
      Log(kLogWarning, u"CPlugUnplugManager::MakeDeviceUnshared(): CyclePort failed (for device: 0x%I64x)",
          uint64_t(uniqId));
    }
  }

  if (started) *started = true;
  CsLock lock(&m_csMap);
  auto it = m_actions.find(uniqId);
  if (it == m_actions.end()) return failure;
  UsbDevAction& a = it->second;
  if (generation) {
    // The attempt step books the attempt; a request replaced meanwhile keeps its own action.
    if (*generation == a.generation) a.requestedAction = action;
    return failure;
  }
  // A switch started from outside counts as the attempt in progress, so that the manage
  // thread does not start the same switch again before the device had time to come back.
  if (a.requestedAction != action) ++a.generation;
  a.requestedAction = action;
  a.attemptPending = 1;
  DWORD now = pal::GetCycleClock()->Now();
  a.lastAttemptTick = now ? now : 1;
  return failure;
}

DWORD CPlugUnplugManager::WaitActionTimeout() {
  if (m_dwWaitActionTimeout == 0) {
    DWORD ms = 0;
    m_dwWaitActionTimeout = m_pSettings->GetWaitActionTimeout(&ms) ? ms : kDefaultWaitActionTimeoutMs;
  }
  return m_dwWaitActionTimeout;
}

// ---- the attempt step ----------------------------------------------------------------------------------

void CPlugUnplugManager::AttemptStep(const UsbDevScanRecord& rec) {
  const DWORD now = pal::GetCycleClock()->Now();
  uint32_t action = 0;
  uint32_t generation = 0;
  uint8_t attempts = 0;
  bool failureStands = false;
  {
    CsLock lock(&m_csMap);
    auto it = m_actions.find(rec.uniqId);
    if (it == m_actions.end() || it->second.instanceId != rec.instanceId) return;
    UsbDevAction& a = it->second;
    if (a.givenBack && !rec.isShared) {
      // Back on its own driver after its share was given up: the share its arrival asked for
      // again would end the same way, so the failure stands until a new request.
      a.givenBack = 0;
      failureStands = a.requestedAction == 1;
      if (failureStands) a.requestedAction = 0;
    }
  }
  if (failureStands) {
    if (m_pEvents) m_pEvents->OnSharingFailed(rec.uniqId, 1);
    return;
  }
  {
    CsLock lock(&m_csMap);
    auto it = m_actions.find(rec.uniqId);
    if (it == m_actions.end() || it->second.instanceId != rec.instanceId) return;
    UsbDevAction& a = it->second;
    if (a.delay != 0) {
      --a.delay;
      return;
    }
    if (a.requestedAction != 1 && a.requestedAction != 2) return;
    // In 64 bits: a long configured wait times a high attempt count must not wrap to a short one.
    const uint64_t wait = uint64_t(WaitActionTimeout()) * (uint64_t(a.attempts) + 1);
    const bool expired = a.lastAttemptTick != 0 && uint64_t(DWORD(now - a.lastAttemptTick)) > wait;
    const bool ready = a.attemptPending == 0 || expired;
    if (!ready) return;
    if (a.requestedAction == 2 && !(rec.isShared && rec.sharedBySystem)) return;
    if (a.requestedAction == 1 && rec.isShared) return;
    action = a.requestedAction;
    generation = a.generation;
    attempts = a.attempts;
  }

  const bool share = action == 1;
  if (attempts >= kAttemptsBeforeFailureReport) {
    GiveUp(rec, action, generation);
    return;
  }
  Log(kLogInfo, share ? u"CPlugUnplugManager::ManageThread: Start device sharing (try %d). nUniqId=%d"
               : u"CPlugUnplugManager::ManageThread: Start device unsharing (try %d). nUniqId=%d",
      attempts + 1, rec.uniqId);
  bool started = false;
  DWORD result = SwitchDriver(rec.uniqId, action, &generation, &started);
  if (result == kSuperseded) return;

  CsLock lock(&m_csMap);
  auto it = m_actions.find(rec.uniqId);
  if (it == m_actions.end() || it->second.generation != generation) return;
  UsbDevAction& a = it->second;
  a.lastError = result;
  // A switch that was started counts as an attempt, also when a driver call in it failed:
  // the next one waits its turn.
  if (started) {
    m_transitions[rec.instanceId] = {a.hubNode, a.hcNode};
    a.attemptPending = 1;
    a.lastAttemptTick = now ? now : 1;  // 0 means "no attempt yet"
  }
  ++a.attempts;  // a byte: wraps after 255
}

void CPlugUnplugManager::GiveUp(const UsbDevScanRecord& rec, uint32_t action, uint32_t generation,
                                bool opening) {
  const bool share = action == 1;
  DWORD lastError = 0;
  uint8_t attempts = 0;
  {
    CsLock lock(&m_csMap);
    auto it = m_actions.find(rec.uniqId);
    if (it == m_actions.end() || it->second.generation != generation) return;
    UsbDevAction& a = it->second;
    a.requestedAction = 0;
    a.attemptPending = 0;
    lastError = a.lastError;
    attempts = opening ? a.openAttempts : a.attempts;
    a.openAttempts = 0;
  }
  m_transitions.erase(rec.instanceId);
  std::u16string why =
      lastError ? usbsupport::ErrorText(lastError) : u"the device did not come back switched";
  Log(kLogError,
      share
          ? u"CPlugUnplugManager::ManageThread: Device sharing failed after %d attempts, given up. "
            u"nUniqId=%d, InstId=%s, error %d: %s"
          : u"CPlugUnplugManager::ManageThread: Device unsharing failed after %d attempts, "
            u"given up. nUniqId=%d, InstId=%s, error %d: %s",
      attempts, rec.uniqId, rec.instanceId, lastError, why);
  if (opening) {
    // Under the sharing driver but of no use there: back to its own driver, as an unshare
    // takes it (its owner mark, the restore and a re-enumeration), without a request.
    bool started = false;
    SwitchDriver(rec.uniqId, 2, &generation, &started);
    if (started) {
      CsLock lock(&m_csMap);
      auto it = m_actions.find(rec.uniqId);
      if (it != m_actions.end() && it->second.generation == generation) {
        it->second.requestedAction = 0;
        it->second.givenBack = 1;
      }
    }
  } else if (share && m_pSettings->IsDeviceOwnedByOther(rec.instanceId, kZqDeviceOwner)) {
    // A substitution that never took effect is withdrawn, so that no later enumeration puts
    // the device under the sharing driver unasked; another program's device is left alone.
    if (m_pLoader && !m_pLoader->RestoreDriver(rec.instanceId.c_str()))
      Log(kLogWarning,
          u"CPlugUnplugManager::MakeDeviceUnshared(): RestoreDriver failed (for device: %#I64x)",
          uint64_t(rec.uniqId));
    m_pSettings->ClearDeviceOwner(rec.instanceId, kZqDeviceOwner);
  }
  if (m_pEvents) m_pEvents->OnSharingFailed(rec.uniqId, share ? 1 : 0);
}

// ---- the completion step -------------------------------------------------------------------------------

void CPlugUnplugManager::CompletionStep(UsbDevInstance* inst, UsbDevScanRecord& rec, bool created) {
  uint32_t requested = 0;
  uint32_t generation = 0;
  uint8_t opens = 0;
  DWORD lastOpen = 0;
  {
    CsLock lock(&m_csMap);
    auto it = m_actions.find(rec.uniqId);
    if (it == m_actions.end() || it->second.instanceId != rec.instanceId) return;
    UsbDevAction& a = it->second;
    requested = a.requestedAction;
    if ((rec.isShared != 0) != (inst->nSharedState != 0) || created) a.attempts = 0;
    if (created) a.openAttempts = 0;
    generation = a.generation;
    opens = a.openAttempts;
    lastOpen = a.lastOpenTick;
  }

  bool outcome = false;
  if ((requested == 1 || (requested == 0 && created)) && rec.isShared) {
    // A device that came back shared but cannot be opened is tried again after a wait that
    // doubles each time, and given back to its own driver where the fourth open would be.
    const DWORD now = pal::GetCycleClock()->Now();
    if (opens > 0) {
      if (uint64_t(DWORD(now - lastOpen)) < OpenWaitMs(opens)) return;
      if (opens >= kAttemptsBeforeFailureReport) {
        GiveUp(rec, 1, generation, true);
        return;
      }
    }
    outcome = true;
    bool retry = false;
    // The wait before the next open should this one fail (0: it was the last).
    const DWORD nextWait =
        opens + 1 >= kAttemptsBeforeFailureReport ? 0 : DWORD(OpenWaitMs(opens + 1));
    std::vector<std::u16string> paths;
    DWORD error = m_setup->GetInterfaces(pal::GUID_DEVINTERFACE_ZQUSB_SHARED, rec.instanceId, true, &paths);
    if (error != ERROR_SUCCESS || paths.empty() || paths[0].size() <= 4 || paths[0].size() >= kPathUnits) {
      Log(kLogError,
          u"CPlugUnplugManager::ManageThread: device error in sharing procedure, "
          u"CM_Get_Device_Interface_ListW failed, %s, nUniqId=%d",
          NextAttemptText(nextWait), rec.uniqId);
      if (error == ERROR_SUCCESS) error = ERROR_NOT_FOUND;
      retry = true;
    } else {
      rec.sharedInterfacePath = OpenablePath(paths[0]);
      {
        CsLock lock(&m_csMap);
        auto it = m_actions.find(rec.uniqId);
        if (it != m_actions.end() && it->second.requestedAction == requested) it->second.requestedAction = 0;
      }
      OpenResult r = OnDeviceShared(rec.uniqId, rec.sharedInterfacePath, inst, &error, nextWait);
      if (r == OpenResult::kTaken) inst->nSharedState = 1;
      retry = r == OpenResult::kRetry;
    }
    // Runs again after its wait, unless a new request took the entry meanwhile.
    CsLock lock(&m_csMap);
    auto it = m_actions.find(rec.uniqId);
    if (it != m_actions.end() && it->second.generation == generation) {
      UsbDevAction& a = it->second;
      if (!retry) {
        a.openAttempts = 0;
      } else if (a.requestedAction == 0 || a.requestedAction == requested) {
        a.requestedAction = 1;
        ++a.openAttempts;
        a.lastOpenTick = now;
        a.lastError = error;
      }
    }
  } else if (requested == 2 && (!rec.isShared || !rec.sharedBySystem)) {
    outcome = true;
    {
      CsLock lock(&m_csMap);
      auto it = m_actions.find(rec.uniqId);
      if (it != m_actions.end() && it->second.requestedAction == 2) it->second.requestedAction = 0;
    }
    Log(kLogInfo, u"CPlugUnplugManager::ManageThread: CPlugUnplugManager::ManageThread: report engine about "
           u"unshared device, nUniqId=%d",
        rec.uniqId);
    OnDeviceUnshared(rec.uniqId);
    inst->nSharedState = rec.isShared ? 1 : 0;
  }
  if (outcome) m_transitions.erase(rec.instanceId);
}

CPlugUnplugManager::OpenResult CPlugUnplugManager::OnDeviceShared(uint32_t uniqId,
                                                                  const std::u16string& path,
                                                                  UsbDevInstance* inst,
                                                                  DWORD* error, DWORD nextWaitMs) {
  if (path.empty()) return OpenResult::kRefused;
  Log(kLogDebug, u"CPlugUnplugManager::OnDeviceShared(): nUniqId = %i, szSharedDevSymlink=\"%s\" ", uniqId, path);
  std::string link = PalUtf16ToUtf8(path);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event) {
    Log(kLogError, u"CUsbDevice::StartUrbProcessing(): Creating m_hevComplete event failed!");
    return OpenResult::kRefused;
  }
  std::unique_ptr<CZqUsbApi> api;
  try {
    api = std::make_unique<CZqUsbApi>(link.c_str(), event);
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    // The device object may not be there yet; the next cycle tries again.
    Log(kLogError, u"CPlugUnplugManager::OnDeviceShared: Cannot open shared device (error %u), %s",
        own->m_dwError, NextAttemptText(nextWaitMs));
    if (error) *error = own->m_dwError ? own->m_dwError : ERROR_GEN_FAILURE;
    CloseHandle(event);
    return OpenResult::kRetry;
  }

  inst->configsByValue.clear();
  inst->configs.clear();
  inst->strings.clear();
  if (DWORD failed = GetDeviceDescriptors(inst, api.get()); failed != 0) {
    if (error) *error = failed;
    Log(kLogError,
        u"CPlugUnplugManager::OnDeviceShared: Cannot get Device Descriptors, share device failed, "
        u"%s",
        NextAttemptText(nextWaitMs));
    api.reset();
    CloseHandle(event);
    return OpenResult::kRetry;
  }

  if (inst->devDescr.iSerialNumber) {
    WCHAR serial[kPathUnits];
    if (GetStringFromList(inst->devDescr.iSerialNumber, inst->strings, serial, kPathUnits)) {
      PalStrCopyW(inst->szDescSerial, kPathUnits, std::u16string(serial));
      if (std::u16string(inst->szDescSerial) != std::u16string(inst->szSerial)) {
        Log(kLogDebug, u"CPlugUnplugManager::OnDeviceShared: device (uniqId=%d) serial obtained from descriptor "
               u"differs from serial from registry: reg=%s, desc=%s",
            uniqId, inst->szSerial, inst->szDescSerial);
      } else {
        Log(kLogDebug, u"CPlugUnplugManager::OnDeviceShared: device (uniqId=%d) serial from descriptor and from "
               u"registry matched. Serial=%s",
            uniqId, inst->szSerial);
      }
    } else {
      Log(kLogWarning, u"CPlugUnplugManager::OnDeviceShared: can`t get serial from descriptor, serial for device "
             u"obtained from registry: %s",
          inst->szSerial);
    }
  }

  BOOL taken = m_pEvents ? m_pEvents->OnDeviceShared(uniqId, path.c_str(), event, api.get()) : FALSE;
  if (taken) {
    api.release();  // the engine owns the driver interface and the event now
    return OpenResult::kTaken;
  }
  api.reset();
  CloseHandle(event);
  return OpenResult::kRefused;
}

void CPlugUnplugManager::OnDeviceUnshared(uint32_t uniqId) {
  Log(kLogDebug, u"CPlugUnplugManager::OnDeviceUnshared(): nUniqId = %i", uniqId);
  if (m_pEvents) m_pEvents->OnDeviceUnshared(uniqId);
}

// ---- host-controller recovery --------------------------------------------------------------------------

void CPlugUnplugManager::RecoverHostControllers(const std::vector<pal::DEVINST>& goneHubs) {
  for (pal::DEVINST hub : goneHubs) {
    auto it = m_transitions.begin();
    while (it != m_transitions.end() && it->second.first != hub) ++it;
    if (it == m_transitions.end()) continue;
    const pal::DEVINST hc = it->second.second;
    Log(kLogDebug, u"Found missing root hub, start host controller recovery");
    DWORD error = m_setup->DisableNode(hc, pal::CM_DISABLE_UI_NOT_OK);
    if (error != ERROR_SUCCESS) {
      Log(kLogDebug, u"CM_Disable_DevNode failed (%d)", error);
    } else if ((error = m_setup->EnableNode(hc, 0)) != ERROR_SUCCESS) {
      Log(kLogDebug, u"CM_Enable_DevNode failed (%d)", error);
    } else {
      Log(kLogDebug, u"Seems to host controller successfully recovered after error");
    }
    m_transitions.erase(it);
  }
}
