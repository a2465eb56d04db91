// CUsbEngine: lifetime, the device map with the plug manager's events, the share and unshare
// commands, the notifications of both audiences and the power request. Rules are in
// usb_engine_rules.cc, client sessions in usb_engine_clients.cc, control commands in
// usb_engine_commands.cc.
#include "service/usb_engine.h"

#include <algorithm>
#include <cstring>

#include "foundation/apiwire/api_wire.h"
#include "foundation/yorbkit/exception.h"
#include "pal/lock_order.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "service/service_settings.h"
#include "service/usb_device_types.h"
#include "usb/usb_instance.h"
#include "usb/usb_support.h"
#include "usb/zq_usb_api.h"

using usbsupport::Log;

CUsbEngine* g_pUsbEngine = nullptr;

namespace {

// Stops at the first zero or after max characters, so a field filled to its end without a
// terminator is not read past. The unsigned cast keeps a byte such as 0xE9 at 0x00E9 instead of
// sign-extending it to 0xFFE9.
std::u16string Widen8(const char* s, size_t max) {
  std::u16string out;
  for (size_t i = 0; i < max && s[i]; ++i) out.push_back(static_cast<unsigned char>(s[i]));
  return out;
}

// Any Share value but 1 counts as not sharing, and so does having no rule. Enable is not looked at
// here.
bool RuleSaysShare(const UsbDevRule& r) { return r.RuleId != kNoRuleId && r.Rule.Share == 1; }

}  // namespace

// =============================================================================================
// Lifetime
// =============================================================================================

CUsbEngine::CUsbEngine(const UsbEngineServices& services)
    : CUsbEngine(services, Workers::kThreads) {}

// The locks come first because the loading below may already use them, and the two threads start
// last, when every setting they could read is in place. A failed thread start throws; the
// destructor does not run then, so that path undoes the work by hand.
CUsbEngine::CUsbEngine(const UsbEngineServices& services, Workers workers)
    : m_svc(services), m_bWorkOnCaller(workers == Workers::kOnCallerForTesting) {
  InitializeCriticalSection(&m_csDevices);
  InitializeCriticalSection(&m_csRules);
  InitializeCriticalSection(&m_csPorts);
  InitializeCriticalSection(&m_csConnRecords);
  InitializeCriticalSection(&m_csCrypto);
  // The documented nesting, checked in Debug builds.
  static const PalLockRank kDevicesRank{kLockRankEngineDevices, "engine device-map lock"};
  static const PalLockRank kRulesRank{kLockRankEngineRules, "engine rule-list lock"};
  static const PalLockRank kPortsRank{kLockRankEnginePorts, "engine port-map lock"};
  PalSetCriticalSectionRank(&m_csDevices, &kDevicesRank);
  PalSetCriticalSectionRank(&m_csRules, &kRulesRank);
  PalSetCriticalSectionRank(&m_csPorts, &kPortsRank);

  if (m_svc.pSettings) {
    DWORD ms = 0;
    if (m_svc.pSettings->GetResetTimeout(&ms)) CZqUsbLoadApi::SetResetTimeout(ms);
    DWORD mode = 2;
    if (m_svc.pSettings->GetPreventSleep(&mode)) m_dwPreventSleep = mode;
    std::vector<UsbDevRule> loaded;
    std::vector<std::u16string> unreadable;
    std::vector<DWORD> keys;
    if (m_svc.pSettings->LoadRules(&loaded, &unreadable, &keys)) {
      // Ids are not stored: the stored order numbers them anew.
      for (size_t i = 0; i < loaded.size(); ++i) {
        loaded[i].RuleId = static_cast<uint32_t>(m_nNextRuleId++);
        // keys runs parallel to loaded by index. A rule past the end of keys, or one with
        // kNoRuleKey, simply gets no entry.
        if (i < keys.size() && keys[i] != kNoRuleKey) m_RuleKeys[loaded[i].RuleId] = keys[i];
      }
      m_rules.assign(std::make_move_iterator(loaded.begin()),
                     std::make_move_iterator(loaded.end()));
      for (const std::u16string& key : unreadable) {
        Log(kLogWarning, u"CUsbEngine: the stored rule %s cannot be read; it applies to nothing and is kept "
                         u"in the store as it is",
            key.c_str());
        // Unreadable rules draw their ids from the same counter as the loaded ones, so an id names
        // either a usable rule or an unreadable one, not both.
        m_UnreadableRules.emplace_back(static_cast<DWORD>(m_nNextRuleId++), key);
      }
    } else {
      // The stored list is unknown: saving the empty list over it would lose it.
      m_bRulesLoadFailed = true;
      Log(kLogError, u"CUsbEngine: the stored rules cannot be loaded; rule changes are refused");
    }
  }
  Log(kLogDebug, u"CUsbEngine: Loaded %d rules", static_cast<int>(m_rules.size()));
  if (m_rules.size() > kMaxStoredRules)
    Log(kLogWarning,
        u"CUsbEngine: %u rules are stored, more than the %u kept: none can be added "
        u"until fewer remain, and their export cannot be imported",
        static_cast<unsigned>(m_rules.size()), static_cast<unsigned>(kMaxStoredRules));

  if (m_svc.pPlatform && m_svc.pPlatform->GetCleanBoot() != 0) {
    // From here on arriving devices get no rule, and one that arrives shared or becomes shared is
    // sent back to unshared.
    m_dwSafeMode = 1;
    Log(kLogError, u"Windows running in safe mode!");
  }

  m_dwTcpPortState = 0;
  m_strAlias.clear();
  m_dwShowOtherAliases = 1;
  std::u16string alias;
  DWORD show = 1;
  bool loadedAlias = false;
  if (m_svc.pSettings && m_svc.pSettings->GetAliasSettings(&alias, &show)) {
    AliasSettings rec = {};
    rec.dwShowOtherAliases = show;
    // The record starts zeroed and the copy is cut at 255 characters, so zeros follow the copied
    // name.
    const size_t n = std::min<size_t>(alias.size(), 255);
    std::memcpy(rec.szName, alias.data(), n * sizeof(WCHAR));
    rec.dwNormalize = 1;
    // The record is read again after the call: dwFixed in it tells whether the stored name had to
    // be changed.
    if (SetAliasSettings(&rec) == 0) {
      loadedAlias = true;
      if (rec.dwFixed) Log(kLogInfo, u"CUsbEngine::CUsbEngine: Load from registry: Alias Name was fixed");
    }
  }
  if (!loadedAlias) Log(kLogInfo, u"CUsbEngine: Load alias settings from registry failed");

  // Without threads, queued reports and power wishes wait until RunQueuedWorkForTesting carries
  // them out.
  if (m_bWorkOnCaller) return;
  m_hPowerThread = CreateThread(nullptr, 0, &CUsbEngine::WINAPI_PowerThread, this, 0, nullptr);
  // Started only if the power thread was, so a null report thread handle stands for either failure
  // in the test below.
  m_hReportThread = m_hPowerThread
                        ? CreateThread(nullptr, 0, &CUsbEngine::WINAPI_ReportThread, this, 0, nullptr)
                        : nullptr;
  if (!m_hReportThread) {
    // Read before the cleanup, whose own calls could overwrite the error code. StopPowerThread
    // returns at once if the power thread never started.
    const DWORD error = GetLastError();
    StopPowerThread();
    DeleteCriticalSection(&m_csCrypto);
    DeleteCriticalSection(&m_csConnRecords);
    DeleteCriticalSection(&m_csPorts);
    DeleteCriticalSection(&m_csRules);
    DeleteCriticalSection(&m_csDevices);
    usbsupport::Throw(error, u"UsbEngine", __LINE__);
  }
}

// The order matters. The report thread ends first because it works on the device map, then the
// devices go, then the last power wish is posted and the power thread ends once it has acted on
// it. The locks are deleted when nothing is left to use them.
CUsbEngine::~CUsbEngine() {
  {
    pal::MutexLock l(&m_mxReports);
    // From now on PostDeviceDisconnected drops what it is given, so device threads that stop
    // further down queue nothing for a thread that has ended.
    m_bReportsStop = true;
  }
  m_cvReports.notify_all();
  if (m_hReportThread) {
    WaitForSingleObject(m_hReportThread, INFINITE);
    CloseHandle(m_hReportThread);
    m_hReportThread = nullptr;
  }
  // Deleting a device stops its threads, which may report back: no lock is held meanwhile.
  std::map<DWORD, std::shared_ptr<DeviceSlot>> devices;
  {
    CritLock lock(&m_csDevices);
    // Swapping empties the map under the lock and leaves the slow deletions to run outside it.
    devices.swap(m_devices);
  }
  for (auto& [id, slot] : devices) DeleteDevice(std::move(slot));
  devices.clear();
  {
    CritLock lock(&m_csDevices);
    // Mode 0 asks for release whatever the devices do, so a power request still held is cleared
    // before the power thread is allowed to end.
    m_dwPreventSleep = 0;
    ApplyPowerSettings();
  }
  StopPowerThread();
  DeleteCriticalSection(&m_csCrypto);
  DeleteCriticalSection(&m_csConnRecords);
  DeleteCriticalSection(&m_csPorts);
  DeleteCriticalSection(&m_csRules);
  DeleteCriticalSection(&m_csDevices);
}

void CUsbEngine::SetNet(IUsbEngineNet* pNet) {
  CritLock lock(&m_csDevices);
  m_svc.pNet = pNet;
}

void CUsbEngine::SetApi(IUsbEngineApi* pApi) {
  CritLock lock(&m_csDevices);
  m_svc.pApi = pApi;
}

// Gives back only devices that are fully shared. Those in another state, such as a switch under
// way, are left alone, and every device stays in the map until the engine is destroyed.
void CUsbEngine::Stop() {
  CritLock lock(&m_csDevices);
  for (auto& [id, slot] : m_devices) {
    if (slot->pDevice->GetState() == kUsbStateShared && m_svc.pPlug)
      m_svc.pPlug->MakeDeviceUnshared(id);
  }
}

// =============================================================================================
// Device map helpers
// =============================================================================================

CUsbDevice* CUsbEngine::FindDevice(DWORD nUniqId) {
  // The caller holds m_csDevices, and the raw pointer is good only while it does: without the lock
  // an unplug can take the device out and delete it. Null means the id is not in the map.
  auto it = m_devices.find(nUniqId);
  return it == m_devices.end() ? nullptr : it->second->pDevice.get();
}

// The shared pointer keeps the slot alive but not the device in it. DeleteDevice empties pDevice
// even while others still hold the slot.
std::shared_ptr<CUsbEngine::DeviceSlot> CUsbEngine::FindSlot(DWORD nUniqId) {
  auto it = m_devices.find(nUniqId);
  return it == m_devices.end() ? nullptr : it->second;
}

// Pins have their own mutex, so neither pinning nor unpinning needs an engine lock. Pin while the
// slot is still in the map: a pin taken after DeleteDevice has finished its wait no longer holds
// the device.
void CUsbEngine::Pin(DeviceSlot* slot) {
  std::lock_guard<std::mutex> l(m_mxPins);
  ++slot->nPins;
}

void CUsbEngine::Unpin(DeviceSlot* slot) {
  {
    std::lock_guard<std::mutex> l(m_mxPins);
    --slot->nPins;
  }
  // Several deletions may be waiting at once, each for its own slot. Waking just one could pick a
  // waiter whose slot is still pinned and leave the right one asleep.
  m_cvPins.notify_all();
}

void CUsbEngine::DeleteDevice(std::shared_ptr<DeviceSlot> slot) {
  if (!slot) return;
  {
    // A thread that pinned the device is inside one of its calls; it needs no engine lock to
    // finish, so waiting here (with none held) ends.
    std::unique_lock<std::mutex> l(m_mxPins);
    m_cvPins.wait(l, [&] { return slot->nPins == 0; });
  }
  // Destroys the device here, at a known point, rather than whenever the last holder of the slot
  // lets go.
  slot->pDevice.reset();
}

bool CUsbEngine::IsInterface(CUsbDevice* device) const {
  return device->GetInstance()->IsInterface();
}

DWORD CUsbEngine::ParentOf(CUsbDevice* device) const {
  return device->GetInstance()->nParentUniqId;
}

// Null covers both an unknown device and one without a client. The lock is gone on return, so the
// answer may already be out of date when the caller uses it.
CUsbClientConnection* CUsbEngine::GetHolder(DWORD nUniqId) {
  CritLock lock(&m_csDevices);
  auto slot = FindSlot(nUniqId);
  return slot ? slot->pHolder : nullptr;
}

// A snapshot in ascending id order. A device in it can leave before the caller gets to it, so each
// id has to be looked up again.
std::vector<DWORD> CUsbEngine::GetDeviceIds() {
  CritLock lock(&m_csDevices);
  std::vector<DWORD> ids;
  for (auto& [id, slot] : m_devices) ids.push_back(id);
  return ids;
}

// =============================================================================================
// Plug manager events
// =============================================================================================

void CUsbEngine::OnDevicePlugged(UsbDevInstance* instance, BOOL isShared) {
  if (!instance) return;
  const DWORD id = instance->nUniqId;
  std::shared_ptr<DeviceSlot> replaced;
  {
    CritLock lock(&m_csDevices);
    m_switching.erase(id);  // back, under whichever driver
    auto it = m_devices.find(id);
    if (it != m_devices.end()) {
      Log(kLogError, u"CUsbEngine::OnDevicePlugged(): Plugged device(%d) already exist and will be deleted.",
          id);
      // Only moved out here. Its deletion waits for pins and for the device's threads and must not
      // happen under the lock, so it comes at the end of the function.
      replaced = std::move(it->second);
      m_devices.erase(it);
    }

    DeviceTypeEntry table[kDeviceTypeCount];
    InitDeviceTypeTable(table);
    // Starts at the catch-all type 11 and takes only smaller ids, so the result does not depend on
    // the order of the triples. It is stored in the instance before the device object is built and
    // before any notice goes out.
    int32_t type = kDeviceTypeOther;
    for (const DevClassTriple& t : instance->classes) {
      const DeviceTypeEntry& row = FindDeviceType(table, t.Class, t.SubClass, t.Protocol);
      if (row.nTypeId < type) {
        Log(kLogDebug, u"CUsbEngine::OnDevicePlugged(): set device type %d ", row.nTypeId);
        type = row.nTypeId;
      }
    }
    instance->nDeviceType = static_cast<uint32_t>(type);

    auto slot = std::make_shared<DeviceSlot>();
    try {
      slot->pDevice = std::make_unique<CUsbDevice>(instance, this);
    } catch (yorbkit::CYorbException* e) {
      // The exception is thrown as a pointer, so the handler owns it and has to free it.
      std::unique_ptr<yorbkit::CYorbException> owned(e);
      Log(kLogError, u"CUsbEngine::OnDevicePlugged(): device(%d) object can`t be created (err=%d)", id,
          owned->m_dwError);
      // The lock object is still in scope at the return, so it is released by hand before the
      // replaced device is deleted. The new device has not entered the map and nobody is told of
      // it.
      lock.Unlock();
      DeleteDevice(std::move(replaced));
      return;
    }
    CUsbDevice* dev = slot->pDevice.get();
    // Entered before the rule is applied and the notices are sent: ApplyPowerSettings counts the
    // devices in the map, and MakeNetRecord looks the slot up there to name the holder.
    m_devices[id] = slot;

    if (!m_dwSafeMode) {
      UsbDevRule rule;
      // The false leaves disabled rules out; ShareDevice and UnshareDevice pass true to find them.
      // ApplyRule below runs whether or not a rule was found.
      if (FindBestRule(dev->GetDeviceInfo(), &rule, false)) {
        Log(kLogDebug, u"CUsbEngine::OnDevicePlugged(): Rule for device(%d) found!", id);
        dev->SetRule(rule);
      }
      dev->ApplyRule();
      ApplyPowerSettings();
    }

    if (m_dwSafeMode && isShared) {
      Log(kLogError, u"CUsbEngine::OnDevicePlugged(): Windows running in safe mode, shared device will "
             u"unshared now (ID: %d)!",
          id);
      // Only the switch back is requested and no client hears of the device now. It is announced
      // when it returns under its own driver.
      if (m_svc.pPlug) m_svc.pPlug->MarkDeviceToChangeState(id, DeviceStateAction::kUnshare, 0, 0);
    } else {
      // The parent's notices go out before the interface's own. This happens only for an interface
      // that already counts as shared on arrival.
      if (IsInterface(dev) && dev->IsShareFlagSet()) SendParentPartShared(dev);
      SendDevAvailToApi(nullptr, dev);
      SendDeviceInfoToAllClients(dev);
    }
  }
  // The replaced object goes without a removal notice.
  DeleteDevice(std::move(replaced));
}

void CUsbEngine::SendParentPartShared(CUsbDevice* device) {
  CUsbDevice* parent = FindDevice(ParentOf(device));
  // DevicePartShared decides whether the parent's state is news. When it returns false, or the
  // parent is not in the map, nothing is sent.
  if (parent && parent->DevicePartShared()) {
    SendDevAvailToApi(nullptr, parent);
    SendDeviceInfoToAllClients(parent);
  }
}

// The flag changes only the order of the two notices. API clients get a fresh record of the
// parent, while network clients are told that it is no longer available.
void CUsbEngine::SendParentPartUnshared(CUsbDevice* device, bool bParentToApiFirst) {
  const DWORD parentId = ParentOf(device);
  CUsbDevice* parent = FindDevice(parentId);
  if (!parent) return;
  if (parent->DevicePartUnShared()) {
    if (bParentToApiFirst) SendDevAvailToApi(nullptr, parent);
    SendDevUnavailToAllNetClients(parentId);
    if (!bParentToApiFirst) SendDevAvailToApi(nullptr, parent);
  }
}

// Works in two stages. Under the device lock the device leaves the map and lets go of its client;
// after that, without the lock, its rule may end, the object is deleted and the notices go out.
void CUsbEngine::OnDeviceUnplugged(uint32_t uniqId) {
  std::shared_ptr<DeviceSlot> slot;
  bool wasAvailable = false;
  bool switching = false;
  std::vector<DWORD> untilUnplugRulesEnded;  // of devices that never came back from a switch
  {
    CritLock lock(&m_csDevices);
    auto it = m_devices.find(uniqId);
    if (it == m_devices.end()) {
      Log(kLogError, u"CUsbEngine::OnDeviceUnplugged(): Device with uniqId=%i not found!", uniqId);
      return;
    }
    slot = std::move(it->second);
    m_devices.erase(it);
    CUsbDevice* dev = slot->pDevice.get();
    // A device leaves its driver on the way to the other one and comes back with the same
    // uniqId; a command for it meanwhile is told so instead of "not found".
    const DWORD state = dev->GetState();
    switching = state == kUsbStateShareRequested || state == kUsbStateUnshareRequested;
    if (switching) {
      // Entries of devices that never came back go here too, so the map holds only the
      // switches of the last kSwitchingForgetMs whether or not anyone asked about them.
      const ULONGLONG now = GetTickCount64();
      // Rule ids are only gathered while the map is being filtered; the rules are removed further
      // down, once the lock is let go.
      std::erase_if(m_switching, [&](const auto& e) {
        if (now - e.second.nLeftTick < kSwitchingForgetMs) return false;
        if (e.second.nUntilUnplugRuleId != kNoRuleId)
          untilUnplugRulesEnded.push_back(e.second.nUntilUnplugRuleId);
        return true;
      });
      // Leaving for the other driver is no unplug: a rule that lasts until the device is
      // unplugged stays (the device comes back under it), unless the device never returns.
      const UsbDevRule applied = dev->GetRule();
      // Notes when the device left and, only for a rule with RuleTTL 1, which rule ends if the
      // device stays away. OnDevicePlugged erases the entry when the device returns in time.
      m_switching[uniqId] = {now, applied.RuleId != kNoRuleId && applied.Rule.RuleTTL == 1
                                      ? applied.RuleId
                                      : kNoRuleId};
    }
    // Remembered now because the notice to the network clients goes out after the device object is
    // gone.
    wasAvailable = dev->IsShareFlagSet();
    if (wasAvailable && IsInterface(dev)) {
      if (!FindDevice(ParentOf(dev))) {
        Log(kLogDebug, u"CUsbEngine::OnDeviceUnplugged(): Device interface unplugged. Parent device with "
               u"uniqId=%i not found!",
            ParentOf(dev));
      } else {
        SendParentPartUnshared(dev, false);
      }
    }
    // The client lets go of the device now, under the device-map lock, as every change of a
    // device's client is made: a session that closes from here on no longer finds the device
    // in the map to release it, and would be deleted while the device still held it and told
    // it that the device went (at the device's deletion, below). The notice is posted to the
    // session, so no client holds this lock.
    if (dev->IsConnected()) {
      dev->DisconnectClient(TRUE);
      dev->ResetConnection();
    }
  }
  // A copy, since the API notice below needs the rule's id and info after DeleteDevice has
  // destroyed the device.
  const UsbDevRule rule = slot->pDevice->GetRule();
  if (!switching && rule.RuleId != kNoRuleId && rule.Rule.RuleTTL == 1) RemoveRule(rule.RuleId);
  for (DWORD ruleId : untilUnplugRulesEnded) RemoveRule(ruleId);
  DeleteDevice(std::move(slot));
  // API clients are told of every departure, network clients only if the device had been available
  // to them.
  SendDevUnavailToApi(uniqId, rule.RuleId, rule.Info);
  if (wasAvailable) SendDevUnavailToAllNetClients(uniqId);
  // Counted last, when the device is out of the map, so a power request held for it alone can be
  // released.
  CritLock lock(&m_csDevices);
  ApplyPowerSettings();
}

void CUsbEngine::ApplyRuleToDevices() { UpdateEmptyPorts(); }

// Returns 0 for an unknown device or when the device itself refuses the switch, otherwise 1. That
// includes safe mode, where the device is unshared again at once and nobody is notified.
BOOL CUsbEngine::OnDeviceShared(uint32_t uniqId, const WCHAR* symlink, HANDLE hevComplete,
                                CZqUsbApi* api) {
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(uniqId);
  if (!dev) {
    Log(kLogError, u"CUsbEngine::OnDeviceShared(): Device plugged is not called!. uniqId=%d", uniqId);
    return 0;
  }
  // The share flag is read before and after OnShared. The network clients get the usual
  // announcement only when it turns from clear to set.
  const bool wasAvailable = dev->IsShareFlagSet();
  if (!dev->OnShared(symlink ? std::u16string(symlink) : std::u16string(), hevComplete, api))
    return 0;
  if (m_dwSafeMode) {
    Log(kLogError, u"CUsbEngine::OnDeviceShared(): Windows running in safe mode, shared device will "
           u"unshared now nUniqId=%d!",
        uniqId);
    dev->Unshare(0, 0);
    return 1;
  }
  const bool isAvailable = dev->IsShareFlagSet();
  UsbDevInstance* inst = dev->GetInstance();
  if (!IsInterface(dev) && inst->szDescSerial[0] &&
      std::u16string(inst->szDescSerial) != std::u16string(inst->szSerial)) {
    Log(kLogDebug, u"CUsbEngine::OnDeviceShared(): device serial differs. Updating device info on "
           u"clients. From reg=%s, from desc=%s",
        inst->szSerial, inst->szDescSerial);
    // Only for clients that already list the device. One that has just become available is
    // announced in full below, so it would otherwise be sent twice.
    if (wasAvailable && isAvailable) SendDeviceInfoToAllClients(dev);
  }
  const bool becameAvailable = !wasAvailable && isAvailable;
  if (becameAvailable && IsInterface(dev)) {
    if (!FindDevice(ParentOf(dev)))
      Log(kLogError, u"CUsbEngine::OnDeviceShared(): Device interface shared. Parent device with "
             u"uniqId=%i not found!",
          ParentOf(dev));
    else
      SendParentPartShared(dev);
  }
  ConnectionRecord record;
  if (GetConnectedDeviceRecord(uniqId, &record)) {
    Log(kLogInfo, u"CUsbEngine::OnDeviceShared(): device found in waiting connect list, start "
           u"connection nUniqId=%d",
        uniqId);
    // Rebuilds the 24-byte connect request the client would have sent: the device id in bytes 0 to
    // 3 and the 20-byte digest after it. This runs before the notices below, so they already show
    // the new holder.
    BYTE request[24];
    std::memcpy(request, &uniqId, 4);
    std::memcpy(request + 4, record.Digest, 20);
    FinishConnectToDev(request, record.pConnection, &record.Features);
    // Removed whatever the connect attempt gave, so the same request is not tried again at the
    // next share.
    RemoveConnectionRecord(uniqId, record.pConnection);
  }
  SendDevAvailToApi(nullptr, dev);
  if (becameAvailable) SendDeviceInfoToAllClients(dev);
  ApplyPowerSettings();
  return 1;
}

void CUsbEngine::OnDeviceUnshared(uint32_t uniqId) {
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(uniqId);
  if (!dev) {
    Log(kLogError, u"CUsbEngine::OnDeviceUnshared(): Device with uniqId=%i not found!", uniqId);
    return;
  }
  // Read before OnUnshared changes it. API clients get a record in any case; the parent and the
  // network clients are bothered only when the flag really went from set to clear.
  const bool wasAvailable = dev->IsShareFlagSet();
  dev->OnUnshared();
  SendDevAvailToApi(nullptr, dev);
  if (wasAvailable && !dev->IsShareFlagSet()) {
    if (IsInterface(dev)) {
      if (!FindDevice(ParentOf(dev)))
        Log(kLogDebug, u"CUsbEngine::OnDeviceUnshared(): Device interface unshared. Parent device with "
               u"uniqId=%i not found!",
            ParentOf(dev));
      else
        SendParentPartUnshared(dev, false);
    }
    SendDevUnavailToAllNetClients(uniqId);
  }
  ApplyPowerSettings();
}

// Chooses the state from the rule in force now, which may have changed since the switch was asked
// for. A failed share is an error only if the rule still wants sharing; if that rule is gone, the
// device is just not shared. A failed unshare leaves the device shared, and counts as an error
// only if a rule that does not share is in force.
void CUsbEngine::OnSharingFailed(uint32_t uniqId, BOOL share) {
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(uniqId);
  if (!dev) {
    Log(kLogError, u"CUsbEngine::OnSharingFailed(): Device plugged is not called!. uniqId=%d", uniqId);
    return;
  }
  const UsbDevRule rule = dev->GetRule();
  if (share)
    dev->SetState(RuleSaysShare(rule) ? kUsbStateShareFailed : kUsbStateNotShared);
  else
    dev->SetState(RuleSaysShare(rule) || rule.RuleId == kNoRuleId ? kUsbStateShared
                                                                  : kUsbStateUnshareFailed);
  Log(kLogDebug, u"CUsbEngine::OnSharingFailed(): uniqId=%d", uniqId);
  SendDevAvailToApi(nullptr, dev);
  if (!m_svc.pApi || !m_svc.pApi->SendSharingFailed(uniqId))
    Log(kLogError, u"CUsbEngine::OnSharingFailed(): Error of sending.");
}

// =============================================================================================
// Share and unshare (API commands 7 and 8)
// =============================================================================================

DeviceInfo CUsbEngine::MakeRuleInfo(CUsbDevice* device) {
  DeviceInfo info = device->GetDeviceInfo();
  // A device with a serial is known by it on any port, so the port path is dropped and the rule
  // follows the device. Without a serial the port stays part of the match.
  if (info.Serial[0]) info.SetPortPath(kNoPortPath);
  return info;
}

// With bDefaults the block starts from NewDeviceRule, otherwise from all zeros. The name tells the
// user what the rule matches: a device named Looper with serial LB000001 gives "Looper (S/N:
// LB000001)", and one without a serial shows its port instead.
DeviceRule CUsbEngine::MakeNamedRule(CUsbDevice* device, BYTE share, bool bDefaults) {
  DeviceRule action = NewDeviceRule();
  if (!bDefaults) {
    std::memset(&action, 0, sizeof action);
  }
  action.Share = share;
  action.Enable = 1;
  const DeviceInfo info = device->GetDeviceInfo();
  std::u16string name = device->GetName();
  if (info.Serial[0])
    name += u" (S/N: " + Widen8(info.Serial, sizeof info.Serial) + u")";
  else
    name += u" (USB Port: " + PortLocationText(info.PortPath()) + u")";
  // Cut to 255 characters so that the terminator written below has its place.
  const size_t n = std::min<size_t>(name.size(), 255);
  std::memcpy(action.RuleName, name.data(), n * sizeof(WCHAR));
  action.RuleName[n] = 0;
  return action;
}

// The caller holds m_csDevices. Asking can change the map: an entry older than kSwitchingForgetMs
// is dropped here if no rule is waiting on it.
bool CUsbEngine::IsSwitchingLocked(DWORD nUniqId) {
  auto it = m_switching.find(nUniqId);
  if (it == m_switching.end()) return false;
  if (GetTickCount64() - it->second.nLeftTick < kSwitchingForgetMs) return true;
  // Gone for good; one whose until-unplug rule is still to go keeps its entry until the next
  // departure removes both (no rule is removed from inside a question).
  if (it->second.nUntilUnplugRuleId == kNoRuleId) m_switching.erase(it);
  return false;
}

bool CUsbEngine::IsDeviceSwitching(DWORD nUniqId) {
  CritLock devices(&m_csDevices);
  // A device still in the map answers false even if its switch has been requested, because it has
  // not left its driver yet.
  return FindDevice(nUniqId) == nullptr && IsSwitchingLocked(nUniqId);
}

// Sharing is done through the rules: the method finds or writes a rule with Share 1, and adding
// that rule starts the switch. It returns 0 when the device already has such a rule, 5 for an
// unknown device and eApiResultSwitching for one between drivers.
DWORD CUsbEngine::ShareDevice(DWORD nUniqId) {
  Log(kLogDebug, u"CUsbEngine::ShareDevice(): uniqId=%i.", nUniqId);
  // The device lock is taken before the rule lock, and both are kept to the end. So dev stays
  // valid across the RemoveRule and AddRule calls, and a thread that needs both locks must take
  // them in this order.
  CritLock devices(&m_csDevices);
  CritLock rules(&m_csRules);
  CUsbDevice* dev = FindDevice(nUniqId);
  if (!dev) return IsSwitchingLocked(nUniqId) ? eApiResultSwitching : 5;
  const bool iface = IsInterface(dev);
  // A copy, because removing the rule changes what the device holds.
  const UsbDevRule applied = dev->GetRule();
  if (RuleSaysShare(applied)) return 0;

  DWORD result = 0;
  // A rule made for this very device (unshare or disabled) goes first.
  if (applied.RuleId != kNoRuleId && IdentifiesDevice(applied.Info) &&
      (!iface || applied.Info.devinterface.size() == 1)) {
    result = RemoveRule(applied.RuleId);
    // With its own rule gone the device may fall under a broader one that shares it, and then
    // nothing more is needed.
    if (RuleSaysShare(dev->GetRule())) return result;
  }

  bool settled = false;
  if (iface) {
    // A sibling's rule grows by this interface.
    const DWORD parentId = ParentOf(dev);
    for (auto& [id, slot] : m_devices) {
      CUsbDevice* other = slot->pDevice.get();
      if (!IsInterface(other) || ParentOf(other) != parentId) continue;
      // The rule is copied and edited, then put back by RemoveRule and AddRule. The first
      // interface under the same parent that has a rule is used, and the loop ends there.
      UsbDevRule r = other->GetRule();
      if (r.RuleId == kNoRuleId) continue;
      std::u16string tags;
      // Tags are turned into text while the old rule is at hand and passed on to its successor. If
      // they cannot be read, AddRule gets null.
      const bool hasTags = !r.Tags.empty() && GetRuleTagsText(r, &tags) == 0;
      result = RemoveRule(r.RuleId);
      const uint32_t number = dev->GetInstance()->nInterface;
      if (std::find(r.Info.devinterface.begin(), r.Info.devinterface.end(), number) ==
          r.Info.devinterface.end())
        r.Info.devinterface.push_back(number);
      // A list that names every interface is replaced by an empty one. With three interfaces and a
      // rule for {0, 1}, sharing interface 2 gives {0, 1, 2}, which has size 3 and is cleared.
      if (r.Info.devinterface.size() == CountInterfaces(parentId)) r.Info.devinterface.clear();
      r.Rule.Share = 1;
      r.Rule.Enable = 1;
      result = AddRule(r.Info, r.Rule, hasTags ? &tags : nullptr);
      settled = true;
      break;
    }
  }
  {
    // A disabled rule kept only for this device's options becomes its share rule.
    UsbDevRule best;
    // The true lets disabled rules be found as well. The result counts only if it is disabled and
    // identifies this device, so a broad disabled rule is not switched on for other devices.
    FindBestRule(dev->GetDeviceInfo(), &best, true);
    if (best.RuleId != kNoRuleId && best.Rule.Enable == 0 && IdentifiesDevice(best.Info)) {
      std::u16string tags;
      const bool hasTags = !best.Tags.empty() && GetRuleTagsText(best, &tags) == 0;
      result = RemoveRule(best.RuleId);
      best.Rule.Share = 1;
      best.Rule.Enable = 1;
      result = AddRule(best.Info, best.Rule, hasTags ? &tags : nullptr);
      settled = true;
    }
  }
  // The result is that of the last AddRule above, not of the removal before it.
  if (settled) return result;

  DeviceInfo info = MakeRuleInfo(dev);
  DeviceRule action = MakeNamedRule(dev, 1, true);
  if (iface) {
    // The device's class triples give way to a single 0xFFFF one, and the interface number tells
    // this interface from its siblings.
    info.devclass.assign(1, DevClassTriple{0xFFFF, 0xFFFF, 0xFFFF});
    info.devinterface.assign(1, dev->GetInstance()->nInterface);
  }
  return AddRule(info, action, nullptr);
}

// The reverse of ShareDevice, with the same locks and the same codes for unknown and switching
// devices. Taking the sharing rule away is enough if no other rule shares the device; otherwise a
// narrower rule with Share 2 has to hold it back.
DWORD CUsbEngine::UnshareDevice(DWORD nUniqId) {
  CritLock devices(&m_csDevices);
  CritLock rules(&m_csRules);
  CUsbDevice* dev = FindDevice(nUniqId);
  if (!dev) return IsSwitchingLocked(nUniqId) ? eApiResultSwitching : 5;
  const bool iface = IsInterface(dev);
  const UsbDevRule applied = dev->GetRule();
  const DWORD state = dev->GetState();
  // A partly shared parent passes although no share rule is applied to it: the rules that share
  // its parts are applied to its interfaces.
  if (!RuleSaysShare(applied) && state != kUsbStatePartlyShared) return 0;

  if (iface && state == kUsbStateShared && applied.RuleId != kNoRuleId) {
    UsbDevRule r = applied;
    // A rule for one interface goes completely. A longer list only loses this number, so {0, 1, 2}
    // without 1 becomes {0, 2} and the siblings stay listed.
    if (r.Info.devinterface.size() == 1) return RemoveRule(r.RuleId);
    std::u16string tags;
    const bool hasTags = !r.Tags.empty() && GetRuleTagsText(r, &tags) == 0;
    const uint32_t number = dev->GetInstance()->nInterface;
    auto& list = r.Info.devinterface;
    list.erase(std::remove(list.begin(), list.end(), number), list.end());
    RemoveRule(r.RuleId);
    return AddRule(r.Info, r.Rule, hasTags ? &tags : nullptr);
  }

  if (state == kUsbStatePartlyShared) {
    for (auto& [id, slot] : m_devices) {
      CUsbDevice* other = slot->pDevice.get();
      if (!IsInterface(other) || ParentOf(other) != nUniqId) continue;
      const UsbDevRule r = other->GetRule();
      // The first interface found with a share rule settles the command and gives its result. The
      // 5 below means that no interface under this parent had one.
      if (RuleSaysShare(r)) return RemoveRule(r.RuleId);
    }
    return 5;
  }

  DWORD result = 0;
  if (applied.RuleId != kNoRuleId && IdentifiesDevice(applied.Info)) {
    result = RemoveRule(applied.RuleId);
    // Looked up again after the removal: if the device now falls under a broader sharing rule, the
    // steps below must hold it back.
    if (!RuleSaysShare(dev->GetRule())) return result;
  }
  {
    // A broader rule shares the device: a disabled rule kept for its options now keeps it
    // unshared.
    UsbDevRule best;
    FindBestRule(dev->GetDeviceInfo(), &best, true);
    if (best.RuleId != kNoRuleId && best.Rule.Enable == 0 && IdentifiesDevice(best.Info)) {
      std::u16string tags;
      const bool hasTags = !best.Tags.empty() && GetRuleTagsText(best, &tags) == 0;
      RemoveRule(best.RuleId);
      best.Rule.Share = 2;
      best.Rule.Enable = 1;
      return AddRule(best.Info, best.Rule, hasTags ? &tags : nullptr);
    }
  }

  const DeviceInfo info = MakeRuleInfo(dev);
  const DeviceRule action = MakeNamedRule(dev, 2, false);
  for (UsbDevRule& r : m_rules) {
    // A stored rule with the same match is rewritten in place instead of adding a second one for
    // the same device.
    if (!DeviceInfoEquals(r.Info, info)) continue;
    const UsbDevRule before = r;
    r.Info.Assign(info);
    r.Rule = action;
    const UsbDevRule copy = r;
    if (!StoreRuleLocked(copy)) {
      // The store refused the change, so the list in memory goes back to what is stored, and the
      // device keeps its present state.
      r = before;
      return 1;
    }
    // Forced: a device that holds this very rule must take the rewritten action block.
    result = ApplyRule(copy, true);
    // API clients get the rewritten rule even if applying it failed, because it is already stored.
    // The caller gets the result of applying it.
    if (m_svc.pApi) m_svc.pApi->SendRule(nullptr, copy);
    return result;
  }
  return AddRule(info, action, nullptr);
}

// =============================================================================================
// Notifications
// =============================================================================================

void CUsbEngine::SendDevAvailToApi(void* target, CUsbDevice* device) {
  if (!m_svc.pApi || !m_svc.pApi->SendDeviceInfo(target, device))
    Log(kLogDebug, u"CUsbEngine::SendDevAvailToApi(): Error of sending.");  // no API client: the usual case
}

void CUsbEngine::SendDevUnavailToApi(DWORD nUniqId, DWORD nRuleId, const DeviceInfo& info) {
  if (!m_svc.pApi || !m_svc.pApi->SendDeviceUnavailable(nUniqId, nRuleId, info))
    Log(kLogError, u"CUsbEngine::SendDevUnavailToApi(): Error of sending.");
}

void CUsbEngine::SendDevUnavailToAllNetClients(DWORD nUniqId) {
  // A missing network side and a failed send are both only logged, so callers need not check
  // whether networking is up.
  if (!m_svc.pNet || !m_svc.pNet->HasNetworkEngine() ||
      !m_svc.pNet->SendDeviceUnavailableToAll(nUniqId))
    Log(kLogError, u"CUsbEngine::SendDevUnavailToAllNetClients(): Error of sending.");
}

void CUsbEngine::SendDeviceInfoToAllClients(CUsbDevice* device, DWORD dwMode) {
  // Returns before the record is built, since nobody would receive it.
  if (!m_svc.pNet || !m_svc.pNet->HasNetworkEngine()) return;
  const NetDeviceRecord rec = MakeNetRecord(device->GetUniqId(), device);
  m_svc.pNet->SendDeviceInfoToAll(rec, dwMode);
}

NetDeviceRecord CUsbEngine::MakeNetRecord(DWORD nUniqId, CUsbDevice* device) {
  // Held for the whole record, so that its state, client address and holder belong to the same
  // moment. Callers that already hold the lock just enter it again.
  CritLock lock(&m_csDevices);
  NetDeviceRecord r;
  const DeviceInfo info = device->GetDeviceInfo();
  const UsbDevRule rule = device->GetRule();
  UsbDevInstance* inst = device->GetInstance();
  r.nUniqId = nUniqId;
  r.bShared = device->IsShareFlagSet() ? TRUE : FALSE;
  r.dwSharingState = device->GetState();
  r.wVid = info.Vid;
  r.wPid = info.Pid;
  r.wBcdDevice = info.bcdDevice;
  r.u64PortPath = info.PortPath();
  r.dwClientAddress = device->GetClientAddress();
  r.bForceDisconnect = rule.RuleId != kNoRuleId && rule.Rule.ForceDisconnect == 1;
  // Clients learn only that a password is set, not the password itself.
  r.bHasDevicePassword = rule.RuleId != kNoRuleId && rule.Rule.DevicePass[0] != 0;
  device->GetChallenge(r.Challenge);
  r.bInterface = inst->IsInterface() ? TRUE : FALSE;
  r.nParentUniqId = inst->nParentUniqId;
  // 0xFF marks a whole device, since 0 is a valid interface number.
  r.bInterfaceNumber = inst->IsInterface() ? static_cast<BYTE>(inst->nInterface) : 0xFF;
  r.strSerial = device->GetSerialText();
  r.strDisplayName = device->GetDisplayName();
  r.strHolderName = device->GetClientDefinedString();
  if (rule.RuleId != kNoRuleId && !rule.Tags.empty()) {
    std::u16string text;
    if (GetRuleTagsText(rule, &text) == 0) {
      r.bHasTags = TRUE;
      r.strTags = text;
    }
  }
  auto slot = FindSlot(nUniqId);
  // The slot under this id must still hold this very object. After a replacement the same id
  // belongs to another device, whose holder must not end up in this record.
  if (slot && slot->pDevice.get() == device && device->IsConnected()) r.pHolder = slot->pHolder;
  return r;
}

// =============================================================================================
// Power
// =============================================================================================

void CUsbEngine::ApplyPowerSettings() {
  // Turns the device counts into a wish and leaves the platform calls to the power thread, so
  // callers holding the device lock do not wait for them. With mode 2, three shared devices and no
  // client give release; with mode 1 the same devices give hold. A mode above 2 gives kKeep, which
  // changes nothing.
  CritLock lock(&m_csDevices);
  DWORD available = 0, connected = 0;
  for (auto& [id, slot] : m_devices) {
    if (slot->pDevice->IsShareFlagSet()) ++available;
    if (slot->pDevice->IsConnected()) ++connected;
  }
  const DWORD mode = m_dwPreventSleep;
  PowerWish wish = PowerWish::kKeep;
  if ((mode == 2 && connected > 0) || (mode == 1 && available > 0))
    wish = PowerWish::kHold;
  else if (mode == 0 || (mode == 2 && connected == 0) || (mode == 1 && available == 0))
    wish = PowerWish::kRelease;
  {
    pal::MutexLock l(&m_mxPower);
    m_powerWish = wish;
    m_dwPowerWishMode = mode;
    // Only the latest wish is kept, but each one is counted. WaitForPowerSettings compares the
    // counters to tell whether the newest has been acted on.
    ++m_nPowerWishes;
  }
  m_cvPower.notify_all();
}

BOOL CUsbEngine::IsPowerRequestHeld() {
  pal::MutexLock l(&m_mxPower);
  // Tells what has been carried out, not what was last wished. Call WaitForPowerSettings first to
  // see the effect of a recent change.
  return m_hPowerRequest != INVALID_HANDLE_VALUE;
}

BOOL CUsbEngine::WaitForPowerSettings(DWORD dwTimeoutMs) {
  pal::MutexLock l(&m_mxPower);
  // Both counters are read afresh at each wake-up, so a wish posted during the wait has to be
  // finished too.
  return l.WaitFor(m_cvPower, std::chrono::milliseconds(dwTimeoutMs),
                   [&]() REQUIRES(m_mxPower) { return m_nPowerDone == m_nPowerWishes; });
}

DWORD CUsbEngine::WINAPI_PowerThread(void* p) {
  static_cast<CUsbEngine*>(p)->PowerThread();
  return 0;
}

void CUsbEngine::PowerThread() {
  pal::MutexLock l(&m_mxPower);
  for (;;) {
    l.Wait(m_cvPower,
           [&]() REQUIRES(m_mxPower) { return m_bPowerStop || m_nPowerDone != m_nPowerWishes; });
    if (m_nPowerDone == m_nPowerWishes) break;  // stopping, and every wish is acted on
    // The number is noted along with the wish. If wish 6 arrives while 5 is being acted on, done
    // becomes 5, still differs from 6, and the loop goes round again.
    const uint64_t wishes = m_nPowerWishes;
    const PowerWish wish = m_powerWish;
    const DWORD mode = m_dwPowerWishMode;
    HANDLE held = m_hPowerRequest;
    l.Unlock();
    // Only this thread changes the request, so it can be used without the lock meanwhile.
    held = ActOnPowerWish(held, wish, mode);
    l.Lock();
    m_hPowerRequest = held;
    m_nPowerDone = wishes;
    m_cvPower.notify_all();
  }
}

// Runs without m_mxPower, so it works on the handle it is given and returns the new one for the
// caller to store under the lock. A hold wish while a request is already held does nothing, so the
// reason text stays as it was created even if the mode changes.
HANDLE CUsbEngine::ActOnPowerWish(HANDLE held, PowerWish wish, DWORD mode) {
  IUsbEnginePlatform* p = m_svc.pPlatform;
  if (held != INVALID_HANDLE_VALUE && wish == PowerWish::kRelease) {
    if (p) {
      p->PowerClearRequest(held);
      p->CloseRequest(held);
    }
    held = INVALID_HANDLE_VALUE;
    Log(kLogDebug, u"CUsbEngine::ApplyPowerSettings:  Power request cleared");
  }
  if (held == INVALID_HANDLE_VALUE && p && wish == PowerWish::kHold) {
    // A request that cannot be made stays unheld and is tried again at the next wish.
    HANDLE h = p->PowerCreateRequest(mode == 2 ? u"USB device is connected"
                                               : u"USB device is waiting connection");
    // Both null and INVALID_HANDLE_VALUE are taken as failure, while elsewhere only
    // INVALID_HANDLE_VALUE stands for "nothing held".
    if (h && h != INVALID_HANDLE_VALUE) {
      if (p->PowerSetRequest(h)) {
        held = h;
        Log(kLogDebug, u"CUsbEngine::ApplyPowerSettings:  Sleep mode turned off");
      } else {
        Log(kLogError, u"CUsbEngine::ApplyPowerSettings:  Power request failed (%d)", GetLastError());
        // The request exists but has no effect, so it is closed here; held stays invalid and no
        // one else would close it.
        p->CloseRequest(h);
      }
    } else {
      Log(kLogError, u"CUsbEngine::ApplyPowerSettings:  Power request failed (%d)", GetLastError());
    }
  }
  return held;
}

void CUsbEngine::StopPowerThread() {
  if (m_bWorkOnCaller) RunQueuedWorkForTesting();  // the last wish is acted on here
  // Also reached from the constructor when the power thread could not be started, and in the mode
  // without threads.
  if (!m_hPowerThread) return;
  {
    pal::MutexLock l(&m_mxPower);
    // Set under the mutex, so the thread cannot test the flag and then go to sleep between this
    // change and the notification.
    m_bPowerStop = true;
  }
  m_cvPower.notify_all();
  WaitForSingleObject(m_hPowerThread, INFINITE);
  CloseHandle(m_hPowerThread);
  m_hPowerThread = nullptr;
}

// =============================================================================================
// Disconnect reports from the devices' own threads
// =============================================================================================

void CUsbEngine::PostDeviceDisconnected(DWORD uniqId, BOOL notify) {
  {
    // The device's own thread only queues the report and goes on. It does not take the device-map
    // lock here, which another thread may be holding for a long time.
    pal::MutexLock l(&m_mxReports);
    if (m_bReportsStop) return;
    m_reports.emplace_back(uniqId, notify);
  }
  // The report thread and WaitForPostedReports sleep on the same condition variable, so all of
  // them have to be woken.
  m_cvReports.notify_all();
}

DWORD CUsbEngine::WINAPI_ReportThread(void* p) {
  static_cast<CUsbEngine*>(p)->ReportThread();
  return 0;
}

void CUsbEngine::ReportThread() {
  pal::MutexLock l(&m_mxReports);
  for (;;) {
    l.Wait(m_cvReports,
           [&]() REQUIRES(m_mxReports) { return m_bReportsStop || !m_reports.empty(); });
    // Stopping wins over waiting reports, which are thrown away below. The power thread differs:
    // it finishes its last wish before it ends.
    if (m_bReportsStop) break;
    const auto report = m_reports.front();
    m_reports.pop_front();
    // Marks the report as still being worked on. Without it WaitForPostedReports would see an
    // empty queue and return before the report has taken effect.
    ++m_nReportsInFlight;
    l.Unlock();
    HandleReport(report);
    l.Lock();
    --m_nReportsInFlight;
    m_cvReports.notify_all();
  }
  m_reports.clear();
}

void CUsbEngine::HandleReport(const std::pair<DWORD, BOOL>& report) {
  // A report that comes after the device took a new client is about the old one: the new
  // attachment stays.
  CritLock lock(&m_csDevices);
  CUsbDevice* dev = FindDevice(report.first);
  // The check and the handling share one hold of the lock, so no client can attach in between. A
  // report about a device no longer in the map is passed on as well, with no session named.
  if (!dev || !dev->IsConnected()) OnDeviceDisconnected(report.first, nullptr, report.second);
}

// Does both threads' work on the calling thread, and nothing when the threads exist. Reports come
// first because handling one may post a new power wish, which is then acted on in the same call.
void CUsbEngine::RunQueuedWorkForTesting() {
  if (!m_bWorkOnCaller) return;
  for (;;) {
    std::pair<DWORD, BOOL> report;
    {
      pal::MutexLock l(&m_mxReports);
      // After the destructor has set the stop flag, reports are skipped but the power wish below
      // is still carried out.
      if (m_bReportsStop || m_reports.empty()) break;
      report = m_reports.front();
      m_reports.pop_front();
    }
    // Called with the queue unlocked, so handling a report may queue another, which the loop then
    // picks up.
    HandleReport(report);
  }
  uint64_t wishes;
  PowerWish wish;
  DWORD mode;
  HANDLE held;
  {
    pal::MutexLock l(&m_mxPower);
    if (m_nPowerDone == m_nPowerWishes) return;
    wishes = m_nPowerWishes;
    wish = m_powerWish;
    mode = m_dwPowerWishMode;
    held = m_hPowerRequest;
  }
  held = ActOnPowerWish(held, wish, mode);
  pal::MutexLock l(&m_mxPower);
  m_hPowerRequest = held;
  m_nPowerDone = wishes;
  m_cvPower.notify_all();
}

BOOL CUsbEngine::WaitForPostedReports(DWORD dwTimeoutMs) {
  pal::MutexLock l(&m_mxReports);
  return l.WaitFor(m_cvReports, std::chrono::milliseconds(dwTimeoutMs),
                   [&]() REQUIRES(m_mxReports) {
                     // Also true once the engine is stopping, since the remaining reports will not
                     // be handled and waiting for them would be pointless.
                     return m_bReportsStop || (m_reports.empty() && m_nReportsInFlight == 0);
                   });
}

// =============================================================================================
// Device host
// =============================================================================================

DWORD CUsbEngine::GetInterruptCfg() {
  // Without a settings service the answer is 1, while the nickname calls below answer FALSE.
  return m_svc.pSettings ? m_svc.pSettings->GetInterruptCfg() : 1;
}

BOOL CUsbEngine::GetNickName(const DeviceInfo& info, std::u16string* nick) {
  return m_svc.pSettings ? m_svc.pSettings->GetNickName(info, nick) : FALSE;
}

BOOL CUsbEngine::SetNickName(const DeviceInfo& info, const std::u16string& nick) {
  return m_svc.pSettings ? m_svc.pSettings->SetNickName(info, nick) : FALSE;
}

BOOL CUsbEngine::GetLegacyNickName(const WCHAR* instanceId, std::u16string* nick) {
  return m_svc.pSettings ? m_svc.pSettings->GetLegacyNickName(instanceId, nick) : FALSE;
}

BOOL CUsbEngine::MigrateLegacyNickName(const WCHAR* instanceId, const std::u16string& text) {
  return m_svc.pSettings ? m_svc.pSettings->MigrateLegacyNickName(instanceId, text) : FALSE;
}

BOOL CUsbEngine::IsDeviceOwnedByOther(const WCHAR* instanceId, const WCHAR* owner) {
  // Without a plug manager nobody can be asked, so the device counts as owned by another.
  return m_svc.pPlug ? m_svc.pPlug->IsDeviceOwnedByOther(instanceId, owner) : TRUE;
}

DeviceStateMark CUsbEngine::MarkDeviceToChangeState(DWORD uniqId, DeviceStateAction action,
                                                    BOOL resetPower, BOOL afterTimeout) {
  return m_svc.pPlug ? m_svc.pPlug->MarkDeviceToChangeState(uniqId, action, resetPower, afterTimeout)
                     : DeviceStateMark::kNoPlugManager;
}

void CUsbEngine::OnDeviceDisconnected(DWORD uniqId, BOOL notify) {
  // The null session means that the report names no client.
  OnDeviceDisconnected(uniqId, nullptr, notify);
}
