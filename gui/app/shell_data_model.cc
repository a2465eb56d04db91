// The data model's life, its event dispatch, the three record handlers, clearing and
// reloading, and the finders.
#include "gui/app/shell_data_model.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <vector>

#include "foundation/yorbkit/locks.h"
#include "gui/app/api_binding.h"
#include "gui/app/shell_model_util.h"
#include "gui/app/shell_strings.h"

using namespace shellmodel;
using yorbkit::__auto_locker;

namespace {

// The status texts Start loads.
constexpr uint32_t kStatusTextIds[] = {
    IDS_USB_PORT,        IDS_UNKNOWN_PORT,       IDS_CANT_EDIT_RULE,     IDS_STATE_ERROR,
    IDS_STATE_DELETED,   IDS_STATE_SHARING,      IDS_STATE_STOPPING,     IDS_STATE_SHARED,
    IDS_STATE_OFFERED,   IDS_STATE_READY,        IDS_STATE_PREVENTED,    IDS_CONNECTED_TO,
    IDS_NOT_CONNECTED,   IDS_UNKNOWN_STATUS,     IDS_UNPLUGGED,          IDS_STATE_USED_BY_OTHER,
    IDS_RULE_SHARES,     IDS_RULE_NOT_SHARES,    IDS_NOT_SECURE,         IDS_SECURITY_FORMAT,
    IDS_NOT_AVAILABLE,   IDS_COMMON_NAME,        IDS_ALIAS_SUFFIX,       IDS_STATE_SHARE_FAILED,
    IDS_STATE_UNSHARE_FAILED,
};
// Adding or removing an id above means changing this count too. An id missing from the table is
// not loaded by Start, and Text then gives an empty string for it.
static_assert(sizeof(kStatusTextIds) / sizeof(kStatusTextIds[0]) == 25);

bool SystemResolve(DWORD address, std::string* host) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, &address, 4);
  char name[1025];
  // A name is required: a numeric answer is no reverse name.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), name, sizeof(name),
                  nullptr, 0, NI_NOFQDN | NI_NAMEREQD) != 0)
    return false;
  *host = name;
  return true;
}

}  // namespace

// The locks exist from construction on, before Start can register the callback whose handlers take
// them.
CShellDataModel::CShellDataModel() : m_resolver(&SystemResolve) {
  InitializeCriticalSection(&m_csData);
  InitializeCriticalSection(&m_csClients);
  InitializeCriticalSection(&m_csEvents);
}

CShellDataModel::~CShellDataModel() {
  if (m_bStarted.load()) {
    // No callback runs after the clean-up returns, so the locks may go afterwards.
    if (g_ZqVenApi.ZqVenCleanUp) g_ZqVenApi.ZqVenCleanUp();
    UnbindApiLibrary();
  }
  // Reached with or without a successful Start, as the constructor made the locks in either case.
  DeleteCriticalSection(&m_csEvents);
  DeleteCriticalSection(&m_csClients);
  DeleteCriticalSection(&m_csData);
}

// An empty resolver puts the system lookup back, so m_resolver stays callable.
void CShellDataModel::SetHostResolver(HostResolver resolver) {
  m_resolver = resolver ? std::move(resolver) : HostResolver(&SystemResolve);
}

// Returns a reference, hence the static empty string for an unknown id. Start fills the map before
// it registers the callback, so events find the texts in place.
const std::u16string& CShellDataModel::Text(uint32_t id) const {
  static const std::u16string kEmpty;
  auto it = m_texts.find(id);
  return it == m_texts.end() ? kEmpty : it->second;
}

int CShellDataModel::Start() {
  for (uint32_t id : kStatusTextIds) m_texts[id] = ShellLoadString(id);
  if (!BindApiLibrary()) return 0;
  if (!g_ZqVenApi.ZqVenApiInitEx) return 0;
  m_dwOptions = kApiOptionExtendedRecords;
  // Records the library might deliver during this call are dropped (not started yet); the
  // reload that follows the start fetches every list.
  g_ZqVenApi.ZqVenApiInitEx(&CShellDataModel::OnApiEvent, this, &m_dwOptions);
  // The record handlers and ReloadAll return early until this is set, so it follows the
  // registration.
  m_bStarted.store(1);
  return 1;
}

// The context is the model that Start registered. The handlers run directly on the thread that
// delivers the event, so the next event waits until they return.
void CShellDataModel::OnApiEvent(uint32_t type, const void* record, void* context) {
  auto* self = static_cast<CShellDataModel*>(context);
  if (!self) return;
  switch (type) {
    case eApiNotifyDevice:
    case eApiNotifyInterface:
      self->OnDeviceRecord(static_cast<const ApiDeviceRecord*>(record));
      break;
    case eApiNotifyRule:
      self->OnRuleRecord(static_cast<const ApiRuleRecord*>(record));
      break;
    case eApiNotifyCallbackClient:
      self->OnClientRecord(static_cast<const ApiCallbackRecord*>(record));
      break;
    case eApiNotifyLinkLost:
      // The flag changes before the view is told and the lists are emptied, so code that reads it
      // meanwhile already sees the link as down.
      self->m_nLinkUp.store(0);
      if (self->m_pView && self->m_pView->HasWindow()) self->m_pView->SetConnected(0);
      self->ClearAll();
      break;
    case eApiNotifyConnected:
      self->m_nLinkUp.store(1);
      if (self->m_pView && self->m_pView->HasWindow()) self->m_pView->SetConnected(1);
      // Read before the reload, so that rows built from the new records use the current alias
      // setting.
      self->ReadAliasShown();
      self->ReloadAll();
      break;
    case 7:
      if (self->m_pView) self->m_pView->PostMainWindowMessage(kMsgApiEvent7);
      break;
    case eApiNotifyTcpPortState: {
      if (!record) break;
      DWORD value;
      // Copied out rather than read through a cast, since the untyped pointer promises no
      // alignment for a DWORD.
      std::memcpy(&value, record, sizeof(value));
      if (value == 1 && self->m_pView) self->m_pView->PostMainWindowMessage(kMsgTcpPortInUse);
      break;
    }
    case eApiNotifySharingFailed:
      // The view shows the dialog on its own thread; this thread goes on delivering events.
      if (self->m_pView) self->m_pView->RunTroubleDialog(ShellLoadString(IDS_INCOMPATIBILITY));
      break;
    default:
      break;
  }
}

// Tells whether a rule covers a device, in one of two ways. A rule whose first interface entry is
// kNone matches through the rule id that the device record carries, provided the rule identifies
// one device. Other rules are compared with the device by their identity fields.
bool CShellDataModel::Governs(const ApiRuleRecord& rule, const ApiDeviceRecord& device) const {
  if (rule.Interfaces[0] == kNone) {
    return IdentifiesOneDevice(IdentOf(rule)) && device.nRuleId != kNone &&
           device.nRuleId == rule.nRuleId;
  }
  if (rule.wVid != device.wVid || rule.wPid != device.wPid || rule.wRevision != device.wRevision)
    return false;
  const std::string devSerial = Narrow(device.szSerial);
  if (!devSerial.empty() && device.u64PortLocation != rule.u64PortLocation) return false;
  // Two empty serials are equal here, while a rule without a serial does not cover a device that
  // has one.
  return devSerial == Narrow(rule.szSerial);
}

// Works in two steps: under the data lock it updates the map and notes in local copies what has to
// be shown, then it releases that lock and calls the view. The event lock is held throughout, so
// the row changes of two records cannot mix. New view work belongs in the second step.
void CShellDataModel::OnDeviceRecord(const ApiDeviceRecord* record) {
  __auto_locker events(&m_csEvents);
  events.Lock();
  if (!IsStarted() || !record) return;
  const ApiDeviceRecord rec = *record;

  // A record with this id describes no device. The first one asks for the interfaces of each
  // stored device; later ones do nothing, because m_bFirstList is cleared below.
  if (rec.nDeviceId == kNone) {
    if (!m_bFirstList) return;
    std::vector<DWORD> ids;
    {
      __auto_locker data(&m_csData);
      data.Lock();
      // The ids are collected first so that the library is called without the data lock.
      for (const auto& [id, dev] : m_devices) ids.push_back(id);
    }
    for (DWORD id : ids) {
      if (id != kNone && g_ZqVenApi.ZqVenGetInterfacesList) g_ZqVenApi.ZqVenGetInterfacesList(id);
    }
    m_bFirstList = 0;
    return;
  }

  bool buildRow = false;
  int64_t previousListId = -1;
  bool gone = false;
  std::optional<ApiRuleRecord> ruleForGone;
  std::optional<ULONGLONG> portToRefresh;
  std::optional<RulesDialogData> dialog;
  std::optional<int64_t> ruleRowToDrop;
  {
    __auto_locker data(&m_csData);
    data.Lock();
    auto stored = m_devices.find(rec.nDeviceId);
    const ApiRuleRecord* governing = nullptr;
    // Rules are tried in ascending id order and the first match wins. The pointer leads into
    // m_rules and is good only while the data lock is held, so what is needed later is copied.
    for (const auto& [id, rule] : m_rules) {
      if (Governs(rule, rec)) {
        governing = &rule;
        break;
      }
    }
    if (stored == m_devices.end()) {
      // A departure of a device that was not stored leaves the map and the rows alone.
      if (rec.dwState != kApiStateGone) {
        m_devices[rec.nDeviceId] = rec;
        buildRow = true;
        // The new device takes over the row that stood for its rule while it was unplugged. Device
        // rows use the device id as list id and rule rows use kRuleListIdBase plus the rule id, so
        // rule 5 has its row at base + 5. Without a governing rule, -1 says there is no earlier
        // row.
        previousListId = governing ? kRuleListIdBase + governing->nRuleId : -1;
      }
    } else if (rec.dwState == kApiStateGone) {
      // Read before the erase, which destroys the stored record.
      portToRefresh = static_cast<ULONGLONG>(stored->second.u64PortLocation);
      m_devices.erase(stored);
      gone = true;
      if (governing) ruleForGone = *governing;
    } else {
      // A device that comes under its rule only now (its first records after a service
      // restart carry no rule yet) replaces the rule's "Unplugged" row instead of standing
      // beside it.
      if (governing && !Governs(*governing, stored->second))
        ruleRowToDrop = kRuleListIdBase + governing->nRuleId;
      // Overwritten only after the comparison above, which needs the old record to see that the
      // rule did not cover the device before.
      stored->second = rec;
      buildRow = true;
      previousListId = rec.nDeviceId;
    }
    // The snapshot is taken after the map has changed, and it is a full copy, so the dialog can be
    // refreshed without the data lock.
    if (m_bRulesDialogOpen) dialog = RulesDialogData{m_rules, m_devices, {}};
    // Interfaces have a parent and do not refresh the port row when they are added or changed.
    if (buildRow && rec.nParentId == kNone) portToRefresh = static_cast<ULONGLONG>(rec.u64PortLocation);
  }

  if (dialog && m_pView) m_pView->RefreshRulesDialog(dialog->Rules, dialog->Devices);
  if (ruleRowToDrop && m_pView) m_pView->DeleteItem(kGroupDevices, *ruleRowToDrop);
  if (buildRow) UpdateDeviceRow(&rec, previousListId);
  if (gone) {
    bool deleteRow = true;
    // An enabled rule keeps a row for its absent device: the device's id goes in as the previous
    // row, to be taken over by the rule's row. A result of -1 means that did not happen, and the
    // device's row is deleted instead.
    if (ruleForGone && ruleForGone->bEnable != 0) {
      deleteRow = UpdateDeviceRuleRow(&*ruleForGone, rec.dwDeviceType, rec.nDeviceId) == -1;
    }
    if (deleteRow && m_pView) m_pView->DeleteItem(kGroupDevices, rec.nDeviceId);
  }
  if (portToRefresh) {
    ApiRuleRecord portRule;
    // FindPortRule copies the rule out under its own lock, so the row is built with the data lock
    // free. It also finds disabled rules, hence the check of bEnable.
    if (FindPortRule(*portToRefresh, &portRule) && portRule.bEnable != 0)
      UpdatePortRow(&portRule, kRuleListIdBase + portRule.nRuleId);
  }
}

// Follows the same two steps as OnDeviceRecord: decide and store under the data lock, then call
// the view from copies.
void CShellDataModel::OnRuleRecord(const ApiRuleRecord* record) {
  __auto_locker events(&m_csEvents);
  events.Lock();
  if (!IsStarted() || !record || record->nRuleId == kNone) return;
  // A reference, not a copy: the tail with the tag text follows the record in memory, and
  // StoreRuleLocked is given the packet's address to reach it. Copying the struct would cut the
  // tail off.
  const ApiRuleRecord& rec = *record;

  std::optional<ApiRuleRecord> ruleRow;      // rule row in the device group
  std::optional<ApiRuleRecord> portRow;
  std::optional<int64_t> deletePort, deleteDevice;
  std::optional<ApiDeviceRecord> deviceRow;
  std::optional<RulesDialogData> dialog;
  {
    __auto_locker data(&m_csData);
    data.Lock();
    const ApiDeviceRecord* governed = nullptr;
    for (const auto& [id, dev] : m_devices) {
      if (Governs(rec, dev)) {
        governed = &dev;
        break;
      }
    }
    std::optional<ApiDeviceRecord> governedCopy;
    if (governed) governedCopy = *governed;
    auto stored = m_rules.find(rec.nRuleId);
    // These flags sort updates of a rule already stored. Enabled with bShare set is active: stored
    // and shown. Disabled with bShare still set is neither active nor removed: the rule stays in
    // the map but loses its row. Disabled with no action removes it from both maps.
    const bool anyAction = rec.bForceDisconnect != 0 || rec.bShare != 0 || rec.dwTSmask != 0;
    const bool active = rec.bEnable != 0 && anyAction;
    const bool removes = rec.bEnable == 0 && !anyAction;
    bool show = false;
    if (stored == m_rules.end()) {
      StoreRuleLocked(rec.nRuleId, reinterpret_cast<const BYTE*>(record));
      show = rec.bEnable != 0;
    } else if (active) {
      StoreRuleLocked(rec.nRuleId, reinterpret_cast<const BYTE*>(record));
      show = true;
    } else {
      const int64_t listId = kRuleListIdBase + rec.nRuleId;
      // The stored version decides which group holds the row, since the row was built from it.
      // This must come before the store or the erase below, which replace that version or
      // invalidate the iterator.
      if (IsPortRuleRecord(&stored->second))
        deletePort = listId;
      else
        deleteDevice = listId;
      if (!removes) {
        StoreRuleLocked(rec.nRuleId, reinterpret_cast<const BYTE*>(record));
      } else {
        m_rules.erase(stored);
        m_ruleTexts.erase(rec.nRuleId);
      }
    }
    if (show) {
      // A port rule gets a port row. A rule for one device gets a row of its own only while no
      // stored device falls under it; otherwise the device's row is rebuilt. Other rules get no
      // row.
      if (IsPortRuleRecord(&rec)) {
        portRow = rec;
      } else if (IdentifiesOneDevice(IdentOf(rec))) {
        if (!governedCopy)
          ruleRow = rec;
        else
          deviceRow = governedCopy;
      }
    }
    if (m_bRulesDialogOpen) dialog = RulesDialogData{m_rules, m_devices, {}};
  }

  if (dialog && m_pView) m_pView->RefreshRulesDialog(dialog->Rules, dialog->Devices);
  // The -1 says no earlier row is named, whereas the device row below names its own id and so is
  // rebuilt in place.
  if (ruleRow) UpdateDeviceRuleRow(&*ruleRow, ruleRow->dwDeviceType, -1);
  if (portRow) UpdatePortRow(&*portRow, -1);
  if (deletePort && m_pView) m_pView->DeleteItem(kGroupPorts, *deletePort);
  if (deleteDevice && m_pView) m_pView->DeleteItem(kGroupDevices, *deleteDevice);
  if (deviceRow) UpdateDeviceRow(&*deviceRow, deviceRow->nDeviceId);
}

// Takes the client lock alone, not the event lock, and leaves its block before calling the view.
// The removed flag carries the decision out of the block.
void CShellDataModel::OnClientRecord(const ApiCallbackRecord* record) {
  if (!IsStarted() || !record) return;
  if (record->nId == kNone) {
    // The end of a client list: the service resends it when the alias setting changes.
    ReadAliasShown();
    return;
  }
  const ApiCallbackRecord rec = *record;
  bool removed = false;
  {
    __auto_locker clients(&m_csClients);
    clients.Lock();
    auto it = m_clients.find(rec.nId);
    if (it != m_clients.end() && rec.dwStatus == 6) {
      m_clients.erase(it);
      removed = true;
    } else {
      m_clients[rec.nId] = rec;
    }
  }
  if (removed) {
    if (m_pView) m_pView->DeleteItem(kGroupClients, rec.nId);
  } else {
    UpdateClientRow(&rec);
  }
}

// The order matters: the selected row's identity is looked up while the list and the maps still
// hold it, then the list is emptied, then the maps. The data lock is released in between, so the
// view is not called under it.
void CShellDataModel::ClearAll() {
  if (m_pView && m_pView->HasWindow()) {
    // A reload rebuilds every row; the selection follows its device, not the first new row.
    const int64_t selected = m_pView->SelectedListId(kGroupDevices);
    if (selected >= 0) {
      __auto_locker data(&m_csData);
      data.Lock();
      SelectedIdentity id;
      bool known = false;
      // Splits list ids the way they are built: base + 5 stands for rule 5, while 12 stands for
      // device 12. Device ids therefore have to stay below the base.
      if (selected >= kRuleListIdBase) {
        auto r = m_rules.find(static_cast<DWORD>(selected - kRuleListIdBase));
        if (r != m_rules.end()) {
          id = {r->second.wVid, r->second.wPid, r->second.wRevision, Narrow(r->second.szSerial),
                r->second.u64PortLocation};
          known = true;
        }
      } else {
        auto d = m_devices.find(static_cast<DWORD>(selected));
        if (d != m_devices.end()) {
          id = {d->second.wVid, d->second.wPid, d->second.wRevision, Narrow(d->second.szSerial),
                d->second.u64PortLocation};
          known = true;
        }
      }
      // An unknown row leaves the earlier identity in place. When the link is lost and comes back,
      // this method runs twice; the second run finds the maps empty and keeps what the first one
      // remembered.
      if (known) {
        std::lock_guard<std::mutex> g(m_selectionLock);
        m_pendingSelection = id;
      }
    }
    m_pView->ClearList();
  }
  __auto_locker data(&m_csData);
  data.Lock();
  m_devices.clear();
  m_rules.clear();
}

void CShellDataModel::ReloadAll() {
  if (!IsStarted()) return;
  // The handlers touch only the record they are given, so a device or rule that the new lists
  // leave out would otherwise stay in the maps.
  ClearAll();
  // Results are not examined: a failed request simply brings no records.
  g_ZqVenApi.ZqVenGetDeviceList();
  g_ZqVenApi.ZqVenGetInterfacesList(kApiAllDevices);
  g_ZqVenApi.ZqVenGetRulesList();
  g_ZqVenApi.ZqVenGetClientsList();
}

// Gives a copy, so the caller can use it after the lock is released, though the map may have moved
// on by then. A null out just tests for existence. Before Start and for kNone the answer is false.
bool CShellDataModel::FindDevice(DWORD deviceId, ApiDeviceRecord* out) {
  if (!IsStarted() || deviceId == kNone) return false;
  __auto_locker data(&m_csData);
  data.Lock();
  auto it = m_devices.find(deviceId);
  if (it == m_devices.end()) return false;
  if (out) *out = it->second;
  return true;
}

bool CShellDataModel::FindRule(DWORD ruleId, ApiRuleRecord* out) {
  if (!IsStarted() || ruleId == kNone) return false;
  __auto_locker data(&m_csData);
  data.Lock();
  auto it = m_rules.find(ruleId);
  if (it == m_rules.end()) return false;
  if (out) *out = it->second;
  return true;
}

// Scans the rules in ascending id order and gives the first port rule at this location, enabled or
// not; callers check bEnable themselves. kNoLocation is refused up front, so rules without a
// location cannot match each other.
bool CShellDataModel::FindPortRule(ULONGLONG location, ApiRuleRecord* out) {
  if (!IsStarted() || location == kNoLocation) return false;
  __auto_locker data(&m_csData);
  data.Lock();
  for (const auto& [id, rule] : m_rules) {
    if (IsPortRuleRecord(&rule) && rule.u64PortLocation == location) {
      if (out) *out = rule;
      return true;
    }
  }
  return false;
}

// Returned by value because a reference into the map could be changed or erased once the lock is
// gone.
std::u16string CShellDataModel::GetRuleText(DWORD ruleId) {
  __auto_locker data(&m_csData);
  data.Lock();
  auto it = m_ruleTexts.find(ruleId);
  return it == m_ruleTexts.end() ? std::u16string() : it->second;
}
