/*
 * Keeps a list of the USB devices and interfaces present on the machine by scanning the device
 * tree about once a second on a worker thread, and tells the engine what arrives and leaves. A
 * cycle scans, refreshes the hub list, gives each record a uniqId, creates an instance for a node
 * not yet listed, runs the two driver-switching steps on it and at the end drops instances the
 * scan no longer shows. The instance list belongs to the worker thread and has no lock; action
 * entries, hubs, removal notices and the controller map each have their own. Reports to the engine
 * go out with none of these locks held. Run needs an open loader, and Stop has to finish before
 * the object goes away.
 */
#include "usb/plug_unplug_manager.h"
#include "foundation/yorbkit/locks.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "foundation/yorbkit/exception.h"
#include "pal/byte_order.h"
#include "pal/cycleclock.h"
#include "pal/file.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_support.h"

using usbsupport::Log;

namespace {

constexpr char16_t kEnumerator[] = u"USB";
// The limits count the terminator, so the tests use >=: an id of 199 units is accepted and one of
// 200 makes the scan skip the node.
constexpr size_t kInstanceIdUnits = 200;
constexpr size_t kTextUnits = 260;
// The delay in a marked request is counted in these cycles, so changing the period also changes
// how long a delayed switch waits: five cycles are about five seconds now.
constexpr DWORD kCyclePeriodMs = 1000;

using CsLock = yorbkit::CCritSecLock;

const char16_t* Bool(bool b) { return b ? u"TRUE" : u"FALSE"; }

// A string shorter than the prefix does not match, which also keeps the substr within bounds.
bool StartsWithNoCase(const std::u16string& s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && PalEqualNoCase(std::u16string_view(s).substr(0, prefix.size()), prefix);
}

// Turns a USB string descriptor into text. Byte 0 is the descriptor's length and the text starts
// at byte 2, low byte first: 06 03 41 00 42 00 gives "AB". The smaller of the stated and the
// received length bounds the loop, an odd last byte is dropped, and an empty vector gives an empty
// string.
std::u16string StringText(const std::vector<uint8_t>& d) {
  std::u16string s;
  size_t n = std::min<size_t>(d.size(), d.empty() ? 0 : d[0]);
  for (size_t p = 2; p + 2 <= n; p += 2) {
    char16_t c = char16_t(d[p] | (d[p + 1] << 8));
    // Some devices pad their strings with zero units; the text ends at the first one.
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------------

CPlugUnplugManager::CPlugUnplugManager(IUsbPlugEvents* events, IPlugSettings* settings)
    : m_pEvents(events), m_pSettings(settings), m_setup(pal::GetDeviceSetup()) {
  // Set up before anything that can fail, because the destructor deletes the three sections
  // whatever happened in the try block below.
  InitializeCriticalSection(&m_csMap);
  InitializeCriticalSection(&m_csHubs);
  InitializeCriticalSection(&m_csRemoved);
  // A settings object passed in stays the caller's and has to outlive the manager, as does the
  // events object; the manager owns the settings only when it creates them here.
  if (!m_pSettings) {
    m_pOwnSettings = std::make_unique<CRegistryPlugSettings>();
    m_pSettings = m_pOwnSettings.get();
  }
  // Every step is allowed to fail: the object is built all the same, and Run reports a
  // missing loader.
  try {
    m_dwObtainAddress = m_pSettings->GetObtainAddress();
    // Built before the loader is opened, so that devices can still be given port locations if the
    // loader's constructor throws and m_pLoader stays null.
    BuildHostControllerMap();
    m_pLoader = std::make_unique<CZqUsbLoadApi>();
    std::vector<uint8_t> removeSerial;
    if (m_pSettings->GetRemoveSerial(&removeSerial)) {
      // Handed over exactly as stored, also when it is empty.
      m_pLoader->SetNonUniqDevices(removeSerial.empty() ? nullptr : removeSerial.data(),
                                   DWORD(removeSerial.size()));
    }
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    Log(kLogError, u"CPlugUnplugManager::CPlugUnplugManager(): %s(%d) error %u", own->m_sSource,
        own->m_nLine, own->m_dwError);
  } catch (const std::exception& e) {
    Log(kLogError, u"CPlugUnplugManager::CPlugUnplugManager(): %hs", e.what());
  }
}

// The worker uses the loader, the events and the locks, so it has to be finished before any of
// them is released.
CPlugUnplugManager::~CPlugUnplugManager() {
  if (m_bRunning) {
    Log(kLogError, u"CPlugUnplugManager::~CPlugUnplugManager(): Stop() method was not called before delete object.");
    // The ten seconds only decide when Stop logs an error; it then goes on waiting until the
    // thread has ended.
    Stop(10000);
  }
  m_pLoader.reset();
  if (m_hThread) CloseHandle(m_hThread);
  if (m_hevStop) CloseHandle(m_hevStop);
  DeleteCriticalSection(&m_csRemoved);
  DeleteCriticalSection(&m_csHubs);
  DeleteCriticalSection(&m_csMap);
}

// Runs at construction and again when a device sits below a root hub the map does not know
// (a controller added since): controllers already mapped keep their numbers, so the port
// locations of their devices and of stored port rules stay the same.
void CPlugUnplugManager::BuildHostControllerMap() {
  // First pass: a controller that answers as HCD0 to HCD9 is numbered by that name. Root hubs are
  // told apart by name, and a controller that cannot be opened or gives no root hub name is passed
  // over.
  HostControllerMap numbered;
  for (uint32_t n = 0; n <= 9; ++n) {
    std::u16string path = pal::FormatString(u"\\\\.\\HCD%d", n);
    HANDLE hc = OpenHubPath(path);
    if (hc == INVALID_HANDLE_VALUE) continue;
    std::u16string root;
    if (GetRootHubName(hc, &root) == ERROR_SUCCESS) numbered[n] = root;
    CloseHandle(hc);
  }
  // Second pass: the same controllers by device interface, which also finds those without an HCD
  // name from 0 to 9.
  std::vector<std::u16string> roots;
  std::vector<std::u16string> paths;
  if (m_setup->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER, u"", true, &paths) ==
      ERROR_SUCCESS) {
    for (const auto& path : paths) {
      HANDLE hc = OpenHubPath(path);
      if (hc == INVALID_HANDLE_VALUE) continue;
      std::u16string root;
      DWORD error = GetRootHubName(hc, &root);
      CloseHandle(hc);
      if (!error) roots.push_back(root);
    }
  }
  // Taken only now, since opening controllers and asking for their root hubs are driver calls; the
  // merge below is pure memory work.
  pal::MutexLock lock(&m_hcLock);
  // Compares root hub names, so a controller found by both passes is entered once.
  auto known = [&](const std::u16string& root) REQUIRES(m_hcLock) {
    for (const auto& [n, p] : m_hcMap)
      if (p == root) return true;
    return false;
  };
  // A number already in the map is not given to another root hub. If HCD1 now leads to a different
  // root than the stored one, the stored entry stays, and the new root gets a number of 10 or more
  // below if the second pass found it.
  for (const auto& [n, root] : numbered)
    if (!m_hcMap.count(n) && !known(root)) m_hcMap[n] = root;
  // Numbers below 10 are kept for the HCD names. With 0, 1 and 12 in the map the next new
  // controller becomes 13; with just 0 and 1 it becomes 10.
  uint32_t next = 10;
  for (const auto& [n, p] : m_hcMap) next = std::max(next, n + 1);
  for (const auto& root : roots)
    if (!known(root)) m_hcMap[next++] = root;
}

// Hands out a copy, so callers can walk it and make driver calls without holding the lock, but
// they must ask again after BuildHostControllerMap to see new entries.
HostControllerMap CPlugUnplugManager::GetHostControllerMap() const {
  pal::MutexLock lock(&m_hcLock);
  return m_hcMap;
}

// ---- start and stop ------------------------------------------------------------------------------------

DWORD CPlugUnplugManager::WINAPI_ThreadProc(void* param) {
  return static_cast<CPlugUnplugManager*>(param)->ManageThread();
}

// Starts the worker; throws if the loader is not open or if the event or the thread cannot be
// created. Calling it while the worker runs does nothing.
void CPlugUnplugManager::Run() {
  if (!m_pLoader || !m_pLoader->IsOpen()) {
    Log(kLogError, u"CPlugUnplugManager::Run(): Loader driver was not opened!");
    usbsupport::ThrowLastError(u"PlugUnplugManager", 113);
  }
  if (m_bRunning) return;
  // An event can be left from an earlier start whose thread could not be created; Stop closes and
  // clears its own.
  if (m_hevStop) CloseHandle(m_hevStop);
  // Manual reset: once set, the event stays set, so the worker sees the stop even if it is in the
  // middle of a cycle when Stop is called.
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevStop) usbsupport::ThrowLastError(u"PlugUnplugManager", 119);
  if (m_hThread) {
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  m_hThread = CreateThread(nullptr, 0, &CPlugUnplugManager::WINAPI_ThreadProc, this, 0, nullptr);
  if (!m_hThread) usbsupport::ThrowLastError(u"PlugUnplugManager", 137);
  // Set only once the thread exists, so that Stop does not wait on a null handle after a failed
  // start.
  m_bRunning = true;
  m_bStopCalled = false;
}

// Returns only when the worker has ended, even past ms. It must not be called from an engine
// callback made on the worker, which would wait for itself, nor while holding a lock that such a
// callback needs.
void CPlugUnplugManager::Stop(DWORD ms) {
  if (!m_bRunning) return;
  SetEvent(m_hevStop);
  if (WaitForSingleObject(m_hThread, ms) != WAIT_OBJECT_0) {
    Log(kLogError, u"CPlugUnplugManager::Stop(): Error while stopping manage thread.");
    // There is no terminating a thread here; it uses this object, so wait it out. Every
    // wait inside the cycle is bounded, and the stop event ends the next one.
    WaitForSingleObject(m_hThread, INFINITE);
  }
  CloseHandle(m_hThread);
  m_hThread = nullptr;
  CloseHandle(m_hevStop);
  m_hevStop = nullptr;
  m_bRunning = false;
  m_bStopCalled = true;
}

// Waits before it scans, so the first devices are reported one period after Run, not during it.
DWORD CPlugUnplugManager::ManageThread() {
  std::shared_ptr<pal::ICycleClock> clock = pal::GetCycleClock();
  for (;;) {
    DWORD wait = clock->WaitForNextCycle(m_hevStop, kCyclePeriodMs);
    // Anything but a timeout ends the loop: the stop event, and also a failed wait, which would
    // otherwise spin without a pause.
    if (wait != WAIT_TIMEOUT) break;
    ManageCycle();
  }
  // The engine was told about each of them; with the manager stopping they go too.
  m_instances.clear();
  return 0;
}

// ---- the cycle ------------------------------------------------------------------------------------------

UsbDevInstance* CPlugUnplugManager::FindLive(const std::u16string& instanceId) {
  for (auto& inst : m_instances) {
    if (instanceId == inst->szInstanceId) return inst.get();
  }
  return nullptr;
}

// Relies on the scan's order: whole devices come before interfaces, so when an interface is
// reached its device already has a uniqId and, if it could be created, an instance.
void CPlugUnplugManager::ManageCycle() {
  std::deque<UsbDevScanRecord> list;
  if (!GetActualUsbDevInst(&list)) {
    // A failed scan says nothing about the devices: keep them all until a scan succeeds
    // rather than report every one gone (which would drop every client).
    return;
  }
  // Runs before this cycle's steps, so that a hub that vanished is compared with the switches
  // still open from earlier cycles, before CompletionStep can clear them.
  RefreshHubList();
  // Zero means not read yet: WaitActionTimeout asks the settings again when next needed, so a
  // changed value takes effect in the next cycle.
  m_dwWaitActionTimeout = 0;

  for (auto it = list.begin(); it != list.end();) {
    UsbDevScanRecord& rec = *it;
    {
      CsLock lock(&m_csMap);
      bool found = false;
      // Entries outlive their devices: RemovalStep resets them but does not erase them. A device
      // that is unplugged and comes back with the same instance id therefore gets its old uniqId.
      for (const auto& [id, action] : m_actions) {
        if (action.instanceId == rec.instanceId) {
          rec.uniqId = id;
          found = true;
          break;
        }
      }
      // A node whose creation fails before its entry is stored takes a fresh number in each cycle,
      // so gaps in the numbering are normal.
      if (!found) rec.uniqId = m_nNextUniqId++;
    }
    UsbDevInstance* live = FindLive(rec.instanceId);
    bool created = false;
    if (!live) {
      std::vector<DevClassTriple> classes;
      // A whole device takes its classes from the interface nodes below it in this same scan. Its
      // parent id is left empty, which makes SwitchDriver cycle or reset the device's own port
      // instead of a parent's.
      if (!rec.IsInterface()) {
        rec.parentInstanceId.clear();
        for (const auto& other : list) {
          DevClassTriple t;
          if (other.IsInterface() && other.parentNode == rec.node &&
              usbsupport::ClassTripleFromIds(other.compatibleIds, &t))
            classes.push_back(t);
        }
      } else {
        // An interface has no port reading of its own and borrows its device's. The parent id
        // copied here later tells SwitchDriver to cycle the device's port rather than the
        // interface's. If the device is not in the list, the fields keep their defaults.
        for (const auto& whole : list) {
          if (!whole.IsInterface() && whole.node == rec.parentNode) {
            rec.portFromAddress = whole.portFromAddress;
            rec.portFromLocation = whole.portFromLocation;
            rec.parentInstanceId = whole.instanceId;
            rec.parentUniqId = whole.uniqId;
            break;
          }
        }
      }
      // A hub, or a node whose hub cannot be found, gets no instance. Both steps below need one,
      // so the node is skipped and tried again in the next cycle.
      if (!CreateNewUsbDevInstance(rec, classes) || !(live = FindLive(rec.instanceId))) {
        ++it;
        continue;
      }
      created = true;
    } else if (!rec.IsInterface() && IsDeviceChanged(rec, live)) {
      // Reported gone now and found anew in the next cycle, with the same uniqId; the rest
      // of the list waits for that cycle.
      list.erase(it);
      break;
    }
    // Both steps judge by this same record, so a switch started in AttemptStep is not taken for
    // complete at once: sharing starts only on a device scanned as not shared, and its completion
    // needs one scanned as shared. The outcome shows in a later cycle.
    AttemptStep(rec);
    CompletionStep(live, rec, created);
    ++it;
  }
  RemovalStep(list);
}

// Treats every instance whose id is not in the list as unplugged. That covers nodes the scan
// filtered out and a moved device that ManageCycle took off the list on purpose.
void CPlugUnplugManager::RemovalStep(const std::deque<UsbDevScanRecord>& list) {
  std::set<std::u16string> seen;
  for (const auto& rec : list) seen.insert(rec.instanceId);
  std::vector<uint32_t> gone;
  for (const auto& inst : m_instances) {
    if (seen.count(inst->szInstanceId)) continue;
    Log(kLogInfo, inst->IsInterface() ? u"CPlugUnplugManager::ManageThread: Interface unplugged (nUniqId=%d)"
                               : u"CPlugUnplugManager::ManageThread: Device unplugged (nUniqId=%d)",
        inst->nUniqId);
    {
      // The entry is reset, not erased, to keep the uniqId. A device that drops off the bus during
      // a switch loses its request here; if it returns under the sharing driver, CompletionStep
      // still opens it because its instance is newly created. The givenBack mark is left as it is.
      CsLock lock(&m_csMap);
      auto a = m_actions.find(inst->nUniqId);
      if (a != m_actions.end()) {
        a->second.requestedAction = 0;
        a->second.attemptPending = 0;
        a->second.lastAttemptTick = 0;
        a->second.attempts = 0;
      }
    }
    // Reported while the instance still exists, so the pointer the engine got from OnDevicePlugged
    // is valid during this call but not after the erase below.
    if (m_pEvents) m_pEvents->OnDeviceUnplugged(inst->nUniqId);
    gone.push_back(inst->nUniqId);
  }
  m_instances.erase(std::remove_if(m_instances.begin(), m_instances.end(),
                                   [&](const std::unique_ptr<UsbDevInstance>& i) {
                                     return std::find(gone.begin(), gone.end(), i->nUniqId) != gone.end();
                                   }),
                    m_instances.end());
}

// ---- the scan -------------------------------------------------------------------------------------------

void CPlugUnplugManager::Remember(pal::DEVINST node, const pal::DeviceNodeProperties& p,
                                  AncestorCache* cache) {
  // The first entry for a node stands for the rest of the scan, also one that Ancestor stored as
  // unreadable. Each scan has a cache of its own, so nothing stale carries over to the next.
  auto [it, added] = cache->try_emplace(node);
  if (!added) return;
  AncestorFacts& f = it->second;
  f.read = true;
  f.virtualController = p.service.find(u"zqusbhc3") != std::u16string::npos;
  f.parent = p.parent;
  if (!p.hardwareIds.empty()) f.firstHardwareId = p.hardwareIds[0];
}

// Reads a node's facts at most once per scan. Many devices share the same hubs and controller, so
// without the cache each device would query the whole chain again.
CPlugUnplugManager::AncestorFacts& CPlugUnplugManager::Ancestor(pal::DEVINST node,
                                                                AncestorCache* cache) {
  auto it = cache->find(node);
  if (it != cache->end()) return it->second;
  pal::DeviceNodeProperties p;
  if (m_setup->GetNodeProperties(node, &p) == ERROR_SUCCESS) Remember(node, p, cache);
  return (*cache)[node];  // not readable: read stays false
}

// Returns 0 for "port not known": when the setting is off, when the hub above reports addresses
// that are not ports, or when the node has no address. Callers then depend on the port from the
// location text.
uint8_t CPlugUnplugManager::PortFromAddress(const pal::DeviceNodeProperties& props,
                                            AncestorCache* cache) {
  if (!m_dwObtainAddress) return 0;
  if (props.parent) {
    AncestorFacts& parent = Ancestor(props.parent, cache);
    // Below zero means not decided yet. The hardware id is checked once per hub and then dropped.
    // A parent that could not be read stays undecided, and the device's address is used.
    if (parent.read && parent.addressesArePorts < 0) {
      // Hubs of two chipsets report addresses that are not port numbers.
      parent.addressesArePorts = !usbsupport::HubAddressesAreNotPorts(parent.firstHardwareId);
      parent.firstHardwareId.clear();
    }
    if (parent.addressesArePorts == 0) return 0;
  }
  return props.hasAddress ? uint8_t(props.address) : 0;
}

// True if the node itself reports the virtual bus type or if any controller above it runs the
// virtual controller service. An ancestor that cannot be read ends the search with false.
bool CPlugUnplugManager::IsVirtualDevice(const pal::DeviceNodeProperties& props,
                                         AncestorCache* cache) {
  if (props.hasBusType && props.busType == pal::GUID_BUS_TYPE_ZQVIRTUAL) return true;
  pal::DEVINST node = props.parent;
  // The limit keeps a looping or broken parent chain from hanging the worker.
  for (int depth = 0; node && depth < 64; ++depth) {
    const AncestorFacts& a = Ancestor(node, cache);
    if (!a.read) break;
    if (a.virtualController) return true;
    node = a.parent;
  }
  return false;
}

uint32_t CPlugUnplugManager::StableInterfaceNumber(const std::u16string& instanceId,
                                                   pal::DEVINST node) {
  auto known = m_ifaceNumbers.find(instanceId);
  if (known != m_ifaceNumbers.end()) return known->second;
  // The lowest number no other interface node of the same parent has, kept for as long as
  // the manager lives, so an interface keeps its number whatever order scans list it in.
  std::u16string parentId;
  pal::DEVINST parent = 0;
  if (m_setup->GetParent(node, &parent) == ERROR_SUCCESS) m_setup->GetInstanceId(parent, &parentId);
  // Numbers are counted per parent: if its other nodes hold 0 and 2, this one gets 1. If the
  // parent cannot be read, its id stays empty and the node is numbered among others in the same
  // situation.
  std::set<uint32_t> used;
  for (const auto& [id, number] : m_ifaceNumbers) {
    if (m_ifaceParents[id] == parentId) used.insert(number);
  }
  uint32_t n = 0;
  while (used.count(n)) ++n;
  m_ifaceNumbers[instanceId] = n;
  m_ifaceParents[instanceId] = parentId;
  return n;
}

// Fails only when the enumeration itself fails. A single node that cannot be read is skipped, and
// if it was listed before, RemovalStep reports it as unplugged.
BOOL CPlugUnplugManager::GetActualUsbDevInst(std::deque<UsbDevScanRecord>* list) {
  list->clear();
  std::vector<pal::DEVINST> nodes;
  DWORD error = m_setup->EnumerateNodes(kEnumerator, &nodes);
  if (error != ERROR_SUCCESS) {
    Log(kLogError, u"CPlugManager::GetActualUsbDevInst(): Can`t get HDEVINFO, gle: %d", error);
    return FALSE;
  }
  std::vector<std::u16string> removed;
  {
    CsLock lock(&m_csRemoved);
    removed = m_removed;
  }
  AncestorCache ancestors;
  for (pal::DEVINST node : nodes) {
    pal::DeviceNodeProperties props;
    if (m_setup->GetNodeProperties(node, &props) != ERROR_SUCCESS) continue;
    // A hub or a composite device listed before its children is their ancestor as well.
    Remember(node, props, &ancestors);
    // 1. Nodes that are not present have no physical device object.
    if (props.pdoName.empty() || props.instanceId.empty() ||
        props.instanceId.size() >= kInstanceIdUnits)
      continue;
    UsbDevScanRecord rec;
    rec.node = node;
    rec.instanceId = props.instanceId;

    // 2. Under the sharing driver? A removal reported for its interface hides it this scan.
    std::vector<std::u16string> shared;
    if (m_setup->GetInterfaces(pal::GUID_DEVINTERFACE_ZQUSB_SHARED, rec.instanceId, true,
                               &shared) == ERROR_SUCCESS &&
        !shared.empty()) {
      rec.isShared = 1;
      const std::u16string& path = shared[0];
      if (path.size() < kTextUnits) {
        bool hidden = false;
        for (const auto& r : removed) {
          if (r.size() < 4 || path.size() < 4) continue;
          size_t n = r.size() - 4;
          std::u16string_view a = std::u16string_view(path).substr(4, n);
          std::u16string_view b = std::u16string_view(r).substr(4, n);
          if (a.size() == n && PalEqualNoCase(a, b)) hidden = true;
        }
        // Left out of the list, the device is reported as unplugged in this cycle. If it is still
        // there in a later scan, it arrives as new.
        if (hidden) continue;
      }
    }
    // 3. Hubs are not devices to share.
    std::vector<std::u16string> hubIfaces;
    // A failed query skips the node as well: without an answer it might be a hub, and switching a
    // hub's driver would cut off everything behind it.
    if (m_setup->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HUB, rec.instanceId, true, &hubIfaces) !=
            ERROR_SUCCESS ||
        !hubIfaces.empty())
      continue;
    // 4. The loader's mark.
    DWORD subst = 0;
    // A missing or unreadable value counts as not marked. AttemptStep unshares only devices with
    // the mark, and CompletionStep takes its absence as a finished unshare.
    rec.sharedBySystem =
        m_setup->GetDeviceRegistryDword(rec.instanceId, u"ZqSubst", &subst) == ERROR_SUCCESS &&
        subst == 1;
    // 5. Interface nodes.
    uint32_t number = 0;
    switch (usbsupport::InterfaceFormOf(rec.instanceId, &number)) {
      case usbsupport::InterfaceForm::kMi:
        rec.interfaceNumber = number;
        rec.parentNode = 0;  // read below
        break;
      case usbsupport::InterfaceForm::kUnnumbered:
        // Asked before the filters below, so a node that is filtered out later still holds its
        // number.
        rec.interfaceNumber = StableInterfaceNumber(rec.instanceId, node);
        rec.parentNode = 0;
        break;
      case usbsupport::InterfaceForm::kNone:
        break;
    }
    // 6. and 7.
    if (!StartsWithNoCase(rec.instanceId, u"USB\\VID")) {
      Log(kLogDebug, u"CPlugManager::GetActualUsbDevInst(): Device filtered by IsValidDevId. devInst: %s",
          rec.instanceId);
      continue;
    }
    if (StartsWithNoCase(props.service, u"Ctxusbr")) {
      Log(kLogDebug, u"CPlugManager::GetActualUsbDevInst(): Device filtered by service name. Device "
             u"shared by citrix. devInst: %s",
          rec.instanceId);
      continue;
    }
    // 8.
    if (!rec.IsInterface()) rec.portFromAddress = PortFromAddress(props, &ancestors);
    // 9. Names and ids; a text that does not fit its field is left empty.
    rec.name = props.friendlyName.size() < kTextUnits ? props.friendlyName : u"";
    // The description wins over the friendly name if it is present and fits; the friendly name
    // serves when it does not.
    if (!props.description.empty() && props.description.size() < kTextUnits) rec.name = props.description;
    rec.compatibleIds = usbsupport::FitMultiString(props.compatibleIds);
    rec.hardwareIds = usbsupport::FitMultiString(props.hardwareIds);
    // 10. This system's own virtual devices are never listed.
    if (IsVirtualDevice(props, &ancestors)) {
      if (rec.isShared) {
        Log(kLogDebug, u"CPlugUnplugManager::GetActualUsbDevInst(): Found shared virtual device, unsharing");
        // Only the driver assignment is restored. Unlike SwitchDriver this cycles no port, and the
        // call is repeated in each scan that still finds the device shared.
        if (m_pLoader) m_pLoader->RestoreDriver(rec.instanceId.c_str());
      }
      continue;
    }
    // 11.
    if (!rec.IsInterface()) {
      rec.portFromLocation = usbsupport::PortFromLocation(props.locationInfo);
      rec.parentNode = 0xFFFFFFFFu;
      rec.interfaceNumber = 0xFFFFFFFFu;
      // Whole devices go to the front and interfaces to the back; ManageCycle depends on this
      // order to find an interface's device ready.
      list->push_front(std::move(rec));
    } else {
      pal::DEVINST parent = 0;
      // An interface without a readable parent could not be tied to its device, so it is left out
      // of this scan.
      if (m_setup->GetParent(node, &parent) != ERROR_SUCCESS) continue;
      rec.parentNode = parent;
      list->push_back(std::move(rec));
    }
  }
  {
    CsLock lock(&m_csRemoved);
    m_removed.clear();
  }
  return TRUE;
}

// ---- instances ------------------------------------------------------------------------------------------

void CPlugUnplugManager::FillIds(const UsbDevScanRecord& rec, UsbDevInstance* inst) {
  usbsupport::FillDeviceIds(rec.instanceId, rec.hardwareIds, rec.compatibleIds, inst);
}

// Builds the instance and its action entry, then tells the engine. FALSE means a hub or a node
// whose hub was not found: no instance is listed, the engine hears nothing, and ManageCycle tries
// again in the next cycle.
BOOL CPlugUnplugManager::CreateNewUsbDevInstance(UsbDevScanRecord& rec,
                                                 const std::vector<DevClassTriple>& classes) {
  const bool iface = rec.IsInterface();
  if (iface) {
    Log(kLogInfo, u"CPlugUnplugManager::CreateNewUsbDevInstance: New interface arrived. UniqId=%d, "
           u"InstId=%s, IsShared=%s, bShareConsciously=%s, parentdId=%d",
        rec.uniqId, rec.instanceId, Bool(rec.isShared), Bool(rec.sharedBySystem), rec.parentUniqId);
  } else {
    Log(kLogInfo, u"CPlugUnplugManager::CreateNewUsbDevInstance: New device arrived. UniqId=%d, InstId=%s, "
           u"IsShared=%s, bShareConsciously=%s",
        rec.uniqId, rec.instanceId, Bool(rec.isShared), Bool(rec.sharedBySystem));
  }
  std::u16string hubPath;
  pal::DEVINST hubNode = 0;
  // GetHubName looks at the parent of the node it is given. An interface's own parent is its
  // device, so the search starts at the device to reach the hub.
  if (!GetHubName(iface ? rec.parentNode : rec.node, &hubPath, &hubNode)) {
    Log(kLogError, u"CPlugUnplugManager::CreateNewUsbDevInstance: GetHubName failed for device with id:%d",
        rec.uniqId);
    return FALSE;
  }
  auto inst = std::make_unique<UsbDevInstance>();
  FillIds(rec, inst.get());
  for (const auto& t : classes) inst->AddClass(t);
  Log(kLogDebug, u"CPlugUnplugManager::CreateNewUsbDevInstance: Count of devices classes =%d  (id=%d) ",
      inst->classes.size(), rec.uniqId);

  uint32_t port = rec.portFromAddress;
  // The location text has priority when it gives a port: address 3 and location 5 use 5, while
  // location 0 means none was found and keeps 3. IsDeviceChanged must follow the same rule.
  if (rec.portFromLocation != 0 && rec.portFromLocation != rec.portFromAddress) {
    Log(10, u"CPlugManager::CreateNewUsbDevInstance(): WARNING: port number from address (%d) and "
            u"from location (%d) are different! Using port number from location field.",
        rec.portFromAddress, rec.portFromLocation);
    port = rec.portFromLocation;
  }
  std::u16string serial = inst->szSerial;
  pal::DEVINST hcNode = 0;
  bool isHub = false;
  // The name and serial go in with their registry values and are replaced only by what can be read
  // from the device; the port path becomes kNoPortPath if the port cannot be read.
  GetFullPortAndDeviceName(hubPath, rec.node, port, &rec.portPath, &rec.name, &serial, iface,
                           &hcNode, &isHub);
  PalStrCopyW(inst->szSerial, kTextUnits, serial.substr(0, kTextUnits - 1));
  // A whole device under the sharing driver has no interface nodes, so its classes would be
  // only the device's own "see the interfaces" triple: read them from its configuration, as
  // the interface nodes give them while it is not shared.
  const bool perInterface = inst->devDescr.bDeviceClass == 0 || inst->devDescr.bDeviceClass == 0xEF;
  if (!iface && !isHub && rec.isShared && classes.empty() && perInterface) {
    std::vector<DevClassTriple> own;
    // No interface number, which is one byte, equals 0xFFFFFFFF, so this call collects classes and
    // looks up no name.
    if (ReadFirstConfiguration(hubPath, port, 0xFFFFFFFFu, &own, nullptr))
      for (const auto& t : own) inst->AddClass(t);
  }
  // An interface node under the sharing driver carries the driver's name, the same for every
  // interface: it is named by its own string descriptor, else by its device.
  if (iface) {
    std::vector<DevClassTriple> unused;
    std::u16string own;
    if (m_pSettings->GetDoNotObtainDeviceName() &&
        ReadFirstConfiguration(hubPath, port, rec.interfaceNumber, &unused, &own) && !own.empty()) {
      rec.name = own.substr(0, kTextUnits - 1);
    } else if (rec.isShared) {
      for (const auto& parent : m_instances)
        if (parent->nUniqId == rec.parentUniqId && parent->szName[0]) rec.name = parent->szName;
    }
  }

  // Holds what later steps need without the instance: the ids and paths for SwitchDriver's port
  // cycle or power reset, and the hub and controller nodes that RecoverHostControllers matches
  // against vanished hubs.
  UsbDevAction action;
  action.uniqId = rec.uniqId;
  action.instanceId = rec.instanceId;
  action.parentInstanceId = rec.parentInstanceId;
  action.hubPath = hubPath;
  action.hubNode = hubNode;
  action.hcNode = hcNode;
  action.portPath = rec.portPath;
  // A hub keeps an entry but gets no instance. The entry gives it the same uniqId in later cycles
  // instead of using up a new one each time.
  if (isHub) {
    Log(kLogDebug, u"CPlugUnplugManager::CreateNewUsbDevInstance: Device is hub (id=%d) ", rec.uniqId);
    CsLock lock(&m_csMap);
    m_actions[rec.uniqId] = action;
    return FALSE;
  }
  inst->nUniqId = rec.uniqId;
  PalStrCopyW(inst->szInstanceId, kInstanceIdUnits, rec.instanceId);
  PalStrCopyW(inst->szHubPath, kTextUnits, hubPath.substr(0, kTextUnits - 1));
  PalStrCopyW(inst->szName, kTextUnits, rec.name.substr(0, kTextUnits - 1));
  inst->nPort = port;
  inst->portPath = rec.portPath;
  Log(kLogInfo, u"CPlugUnplugManager::CreateNewUsbDevInstance: Device parameters parsed. (nUniqId=%d "
         u"Name=%s VID=%x, PID=%x, bcd=%x Serial=%s Port=%I64x IsShared=%s, bShareConsciously=%s) ",
      rec.uniqId, inst->szName, inst->devDescr.idVendor, inst->devDescr.idProduct,
      inst->devDescr.bcdDevice, inst->szSerial, inst->portPath, Bool(rec.isShared),
      Bool(rec.sharedBySystem));
  if (iface) {
    Log(kLogInfo, u"CPlugUnplugManager::CreateNewUsbDevInstance: Device is interface of %d ", rec.parentUniqId);
    inst->nParentUniqId = rec.parentUniqId;
    inst->nInterface = rec.interfaceNumber;
  } else {
    inst->nParentUniqId = 0xFFFFFFFFu;
    inst->nInterface = 0xFFFFFFFFu;
  }
  {
    CsLock lock(&m_csMap);
    // A share given up on this device holds through its return on its own driver.
    auto old = m_actions.find(rec.uniqId);
    // Apart from this mark the entry starts afresh, so any request, attempt counts and waits left
    // in the old one are gone.
    if (old != m_actions.end()) action.givenBack = old->second.givenBack;
    m_actions[rec.uniqId] = action;
  }
  // The instance lives on the heap, so this pointer stays good when the vector grows.
  UsbDevInstance* raw = inst.get();
  m_instances.push_back(std::move(inst));
  // Last, and without the lock: the engine may ask for sharing from inside this call, and
  // MarkDeviceToChangeState finds the device only because its entry is already stored.
  OnDevicePlugged(raw, rec.isShared);
  return TRUE;
}

void CPlugUnplugManager::OnDevicePlugged(UsbDevInstance* inst, BOOL isShared) {
  Log(kLogDebug, u"CPlugUnplugManager::OnDevicePlugged(): nUniqId=%i", inst->nUniqId);
  if (m_pEvents) m_pEvents->OnDevicePlugged(inst, isShared);
}

// Detects a device that kept its instance id but now sits at another port, as devices with a
// serial number do when replugged between two scans. The name and serial read along the way are
// discarded; the new path is left in rec.
BOOL CPlugUnplugManager::IsDeviceChanged(UsbDevScanRecord& rec, UsbDevInstance* live) {
  std::u16string hubPath;
  pal::DEVINST hubNode = 0;
  // An unknown hub is no evidence of a move. Answering TRUE would report a working device as
  // unplugged.
  if (!GetHubName(rec.node, &hubPath, &hubNode)) return FALSE;
  UsbDevInstance scratch;
  FillIds(rec, &scratch);
  uint32_t port = rec.portFromAddress;
  if (rec.portFromLocation != 0 && rec.portFromLocation != rec.portFromAddress) port = rec.portFromLocation;
  std::u16string name = rec.name, serial = scratch.szSerial;
  pal::DEVINST hcNode = 0;
  bool isHub = false;
  uint64_t path = kNoPortPath;
  GetFullPortAndDeviceName(hubPath, rec.node, port, &path, &name, &serial, false, &hcNode, &isHub);
  rec.portPath = path;
  // A port that could not be read this time says nothing about a move.
  if (path == kNoPortPath || path == live->portPath) return FALSE;
  Log(kLogDebug, u"CPlugManager::IsDeviceChanged(): Port changed OLD=%I64x, NEW=%I64x", live->portPath, path);
  return TRUE;
}

// ---- hubs and ports -------------------------------------------------------------------------------------

BOOL CPlugUnplugManager::GetFullPortAndDeviceName(const std::u16string& hubPath, pal::DEVINST node,
                                                  uint32_t port, uint64_t* portPath,
                                                  std::u16string* name, std::u16string* serial,
                                                  bool isInterface, pal::DEVINST* hcNode,
                                                  bool* isHub) {
  // Without a readable port there is no port path (a bare port number would read as a
  // host-controller byte).
  *portPath = kNoPortPath;
  // Every path returns 1, so callers have to recognise a failure by kNoPortPath and by the outputs
  // that were not changed.
  HANDLE hub = OpenHubPath(hubPath);
  if (hub == INVALID_HANDLE_VALUE) {
    Log(kLogInfo, u"CPlugUnplugManager::GetFullPortAndDeviceName: Can`t open hub to get device name");
    return 1;
  }
  UsbPortConnection c;
  // Port 0 stands for "not known", and port numbers are one byte, so a value outside 1 to 255
  // cannot be asked of the hub.
  if (port == 0 || port > 255 || GetPortConnection(hub, port, &c) != ERROR_SUCCESS) {
    CloseHandle(hub);
    return 1;
  }
  *isHub = c.isHub;
  std::u16string hcPath;
  if (GetHostControllerAbove(node, &hcPath, hcNode)) {
    uint64_t path = 0;
    bool found = FindPortPath(hcPath, c.address, GetHostControllerMap(), &path);
    if (found && (path & 0xFF) == 0) {
      // Below a controller added after the start: map it now, so the device has its
      // location from its first enumeration on.
      BuildHostControllerMap();
      // Needs a new copy of the map; the one used above was taken before the rebuild and lacks the
      // new controller.
      found = FindPortPath(hcPath, c.address, GetHostControllerMap(), &path);
    }
    // Without its controller's number a location would read as blank (its first byte 0).
    if (found && (path & 0xFF) != 0) *portPath = path;
  }
  if (!isInterface) {
    auto text = [&](uint8_t index, std::u16string* out) {
      std::vector<uint8_t> d;
      // Index 0 means the device has no such string. 0x0409 is the language id for US English.
      if (!index || GetStringDescriptorFromHub(hub, port, index, 0x0409, &d) != ERROR_SUCCESS)
        return false;
      *out = StringText(d);
      return true;
    };
    // If the device names a serial but it cannot be read, the one from the registry stays. If it
    // names none, the registry's value is cleared, because the system makes up that part of the
    // instance id for such devices.
    if (c.descriptor.iSerialNumber) {
      std::u16string s;
      if (text(c.descriptor.iSerialNumber, &s)) *serial = s.substr(0, kTextUnits - 1);
    } else {
      serial->clear();
    }
    if (m_pSettings->GetDoNotObtainDeviceName()) {
      std::u16string manufacturer, product;
      bool hasM = text(c.descriptor.iManufacturer, &manufacturer);
      bool hasP = text(c.descriptor.iProduct, &product);
      // Without a product string the name is left alone, even if a manufacturer was read; with
      // both, the two are joined by a space.
      if (hasP) *name = (hasM ? manufacturer + u" " + product : product).substr(0, kTextUnits - 1);
    }
  }
  CloseHandle(hub);
  return 1;
}

// Adds one class triple per interface of the first configuration to classes and, if interfaceName
// is given, looks up the name of the interface asked for. True means the configuration was read;
// the name can still be missing, in which case *interfaceName is not touched.
bool CPlugUnplugManager::ReadFirstConfiguration(const std::u16string& hubPath, uint32_t port,
                                                uint32_t interfaceNumber,
                                                std::vector<DevClassTriple>* classes,
                                                std::u16string* interfaceName) {
  if (port == 0 || port > 255) return false;
  HANDLE hub = OpenHubPath(hubPath);
  if (hub == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> c;
  // Nine bytes are the configuration descriptor's own size; anything shorter cannot hold the total
  // length read from bytes 2 and 3.
  if (GetConfigDescriptorFromHub(hub, port, 0, &c) != ERROR_SUCCESS || c.size() < 9) {
    CloseHandle(hub);
    return false;
  }
  uint8_t nameIndex = 0;
  // Uses the smaller of the received and the stated length, so the walk stays inside the buffer
  // and ignores bytes past the configuration's end.
  const size_t total = std::min<size_t>(c.size(), pal::GetLe16(&c[2]));
  for (size_t pos = 0; pos + 2 <= total;) {
    const uint8_t length = c[pos];
    // A length of 0 would keep the walk on the same descriptor for ever, and one that reaches past
    // the end would read outside the data. What was collected so far is kept.
    if (length < 2 || pos + length > total) break;
    // Alternate setting 0 only, so an interface with several settings counts once. Bytes 5 to 7
    // are class, subclass and protocol, and byte 8 is the index of the interface's name.
    if (c[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9 && c[pos + 3] == 0) {
      classes->push_back({c[pos + 5], c[pos + 6], c[pos + 7]});
      if (uint32_t{c[pos + 2]} == interfaceNumber) nameIndex = c[pos + 8];
    }
    pos += length;
  }
  if (interfaceName && nameIndex) {
    std::vector<uint8_t> d;
    if (GetStringDescriptorFromHub(hub, port, nameIndex, 0x0409, &d) == ERROR_SUCCESS)
      *interfaceName = StringText(d);
  }
  CloseHandle(hub);
  return true;
}

// Finds the direct parent's hub path. TRUE does not promise a path: a parent without a hub
// interface leaves *path unchanged.
BOOL CPlugUnplugManager::GetHubName(pal::DEVINST node, std::u16string* path, pal::DEVINST* hubNode) {
  pal::DEVINST parent = 0;
  DWORD error = m_setup->GetParent(node, &parent);
  if (error) {
    Log(kLogError, u"CPlugUnplugManager::GetHubName(): CM_Get_Parent_Ex failed, gle: %d. ", error);
    return FALSE;
  }
  std::u16string parentId;
  error = m_setup->GetInstanceId(parent, &parentId);
  if (error || parentId.size() >= kInstanceIdUnits) {
    Log(kLogError, u"CPlugUnplugManager::GetHubName(): CM_Get_Device_ID failed, gle: %d. ", error);
    return FALSE;
  }
  // Stored before the path lookup, so it can be set even when the function returns FALSE.
  if (hubNode) *hubNode = parent;
  return GetHubNameForInstance(parentId, path);
}

BOOL CPlugUnplugManager::GetHubNameForInstance(const std::u16string& instanceId, std::u16string* path) {
  std::vector<std::u16string> paths;
  DWORD error = m_setup->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HUB, instanceId, true, &paths);
  if (error) {
    Log(kLogError, u"CPlugUnplugManager::GetHubName(): Can`t get HDEVINFO, gle: %d", error);
    return FALSE;
  }
  if (paths.empty()) return TRUE;  // no hub interface: the path stays as it was
  if (paths[0].size() >= kTextUnits) {
    Log(kLogError, u"CPlugUnplugManager::GetHubName(): Get the length of a string. Small buffer. Error = %i",
        ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  try {
    if (usbsupport::ArmedAllocationFailure(usbsupport::Allocation::kHubName)) throw std::bad_alloc();
    *path = paths[0];
  } catch (const std::bad_alloc&) {
    Log(kLogError,
        u"CPlugUnplugManager::GetHubName(): Error of allocate buffer to string for Hub name. Error = %i",
        ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// Climbs from the node to the nearest ancestor with a usable host controller interface, through
// any number of hubs up to the limit of 64 levels. On FALSE neither output is set.
BOOL CPlugUnplugManager::GetHostControllerAbove(pal::DEVINST node, std::u16string* path,
                                                pal::DEVINST* hcNode) {
  pal::DEVINST current = node;
  for (int depth = 0; depth < 64; ++depth) {
    pal::DEVINST parent = 0;
    if (m_setup->GetParent(current, &parent) != ERROR_SUCCESS) return FALSE;
    std::u16string id;
    DWORD error = m_setup->GetInstanceId(parent, &id);
    if (error) {
      Log(kLogError, u"CPlugUnplugManager::GetHubName(): CM_Get_Device_ID failed, gle: %d. ", error);
      return FALSE;
    }
    std::vector<std::u16string> paths;
    if (m_setup->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER, id, true, &paths) ==
            ERROR_SUCCESS &&
        !paths.empty() && paths[0].size() < kTextUnits) {
      *path = paths[0];
      if (hcNode) *hcNode = parent;
      return TRUE;
    }
    current = parent;
  }
  return FALSE;
}

// Works in three phases: collect the hubs present now, read the new ones without the lock, then
// update m_hubs under it. If the enumeration fails, the list stays as it was, since an empty
// result would look like every hub vanishing and could start a controller recovery.
void CPlugUnplugManager::RefreshHubList() {
  struct Present {
    pal::DEVINST node;
    std::u16string instanceId;
    uint8_t port;
    pal::DEVINST parent;
  };
  std::vector<Present> present;
  std::vector<pal::DEVINST> nodes;
  if (m_setup->EnumerateNodes(u"", &nodes) != ERROR_SUCCESS) return;
  AncestorCache ancestors;
  for (pal::DEVINST node : nodes) {
    // Only hubs are of interest: whether a node is one is asked by its id, and the rest of its
    // properties are read only when it is.
    std::u16string instanceId;
    if (m_setup->GetInstanceId(node, &instanceId) != ERROR_SUCCESS ||
        instanceId.size() >= kInstanceIdUnits)
      continue;
    std::vector<std::u16string> hubIfaces;
    if (m_setup->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HUB, instanceId, true, &hubIfaces) !=
            ERROR_SUCCESS ||
        hubIfaces.empty())
      continue;
    pal::DeviceNodeProperties props;
    if (m_setup->GetNodeProperties(node, &props) != ERROR_SUCCESS) continue;
    Remember(node, props, &ancestors);
    if (!props.present || props.instanceId.size() >= kInstanceIdUnits) continue;
    pal::DEVINST parent = 0xFFFFFFFFu;
    // A hub whose parent cannot be read is still listed, with 0xFFFFFFFF as its parent.
    if (m_setup->GetParent(node, &parent) != ERROR_SUCCESS) parent = 0xFFFFFFFFu;
    present.push_back({node, props.instanceId, PortFromAddress(props, &ancestors), parent});
  }

  // Hub paths and port counts are read before the lock is taken: they are driver calls.
  struct NewHub {
    UsbHubRecord record;
  };
  std::vector<pal::DEVINST> listed;
  {
    CsLock lock(&m_csHubs);
    for (const auto& h : m_hubs) listed.push_back(h.node);
  }
  std::vector<UsbHubRecord> added;
  for (const auto& p : present) {
    // Hubs already listed are not opened again, so a cycle without changes costs no hub calls
    // here.
    if (std::find(listed.begin(), listed.end(), p.node) != listed.end()) continue;
    std::u16string hubPath;
    if (!GetHubNameForInstance(p.instanceId, &hubPath) || hubPath.empty()) continue;
    UsbHubRecord r;
    r.node = p.node;
    r.parent = p.parent;
    r.port = p.port;
    PalStrCopyW(r.instanceId, kInstanceIdUnits, p.instanceId);
    // 255 stays for a hub that matches no mapped root hub, as one plugged in below another hub
    // does.
    r.hcNumber = 255;
    for (const auto& [n, rootPath] : GetHostControllerMap()) {
      // The first five units are not compared, so two spellings of a path that differ only there
      // still match; the length tests keep substr in range.
      if (rootPath.size() > 5 && hubPath.size() > 5 &&
          PalEqualNoCase(std::u16string_view(rootPath).substr(5), std::u16string_view(hubPath).substr(5))) {
        r.hcNumber = uint8_t(n);
        break;
      }
    }
    HANDLE hub = OpenHubPath(hubPath);
    if (hub == INVALID_HANDLE_VALUE) continue;  // tried again next cycle
    r.portCount = GetHubPortCount(hub);
    CloseHandle(hub);
    added.push_back(r);
  }
  bool changed = !added.empty();
  std::vector<pal::DEVINST> gone;
  {
    CsLock lock(&m_csHubs);
    for (auto& r : added) m_hubs.push_back(r);
    // Hubs added just above come from present too, so this loop keeps them and removes only those
    // no longer found.
    for (auto it = m_hubs.begin(); it != m_hubs.end();) {
      bool still = std::any_of(present.begin(), present.end(),
                               [&](const Present& p) { return p.node == it->node; });
      if (still) {
        ++it;
        continue;
      }
      // Most lost hubs were simply unplugged; RecoverHostControllers acts only on one recorded
      // with a switch still in progress.
      gone.push_back(it->node);
      it = m_hubs.erase(it);
      changed = true;
    }
  }
  // Configuration-manager calls wait for the controller: made after the hub lock is released.
  RecoverHostControllers(gone);
  // A hub that came or went changes which ports exist, so the engine applies its rules again.
  // Called without the hub lock, as the engine may call back into GetEmptyPorts or GetHubList.
  if (changed && m_pEvents) m_pEvents->ApplyRuleToDevices();
}

// Appends to *ports and keeps what the caller already had in it.
void CPlugUnplugManager::GetEmptyPorts(std::vector<uint64_t>* ports) {
  CsLock lock(&m_csHubs);
  std::vector<uint64_t> found = CollectEmptyPorts(m_hubs);
  ports->insert(ports->end(), found.begin(), found.end());
}

std::vector<UsbHubRecord> CPlugUnplugManager::GetHubList() {
  CsLock lock(&m_csHubs);
  return m_hubs;
}

// Copies the entry out, so the caller sees one consistent moment but none of the later changes. If
// the id is unknown, *action is not written.
bool CPlugUnplugManager::GetAction(uint32_t uniqId, UsbDevAction* action) {
  CsLock lock(&m_csMap);
  auto it = m_actions.find(uniqId);
  if (it == m_actions.end()) return false;
  *action = it->second;
  return true;
}

// Only notes the name; the next scan then leaves out the shared device that matches it, even if
// the system still lists its interface. Other event types and a null name are ignored.
void CPlugUnplugManager::DeviceRemoved(const WCHAR* interfaceName, DWORD eventType) {
  if (eventType != pal::DBT_DEVICEREMOVECOMPLETE || !interfaceName) return;
  std::u16string name = interfaceName;
  Log(kLogInfo, u"CPlugUnplugManager::DeviceRemoved: Remove device event. InstId=%s", name);
  CsLock lock(&m_csRemoved);
  m_removed.push_back(name);
}
