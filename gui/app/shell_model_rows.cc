// The data model's row builders, display texts, predicates and row descriptions.
#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "foundation/yorbkit/locks.h"
#include "gui/app/api_binding.h"
#include "gui/app/shell_data_model.h"
#include "gui/app/shell_model_util.h"
#include "gui/app/shell_strings.h"
#include "pal/format.h"
#include "pal/text.h"

using namespace shellmodel;
using yorbkit::__auto_locker;

namespace {

// Turns device, rule and client records into the texts, icons and rows that the view shows. The
// Update methods take a record and push a finished row to the view, while the DisplayText methods
// take a list id, copy the record and fill a description for the caller; both draw on the same
// helpers for ports, states, hosts and icons. The predicates sort rules into port rules, device
// rules and the rest, which decides the row a rule gets. Host texts are kept in m_hostTexts under
// m_csData, and the alias option in m_nAliasShown, which ReadAliasShown renews from the service.
bool IsSharedState(DWORD state) { return state == 5 || state == 9; }

}  // namespace

// ---- Predicates ------------------------------------------------------------------------

bool CShellDataModel::IdentifiesOneDevice(const ApiIdentBlock& ident) {
  // A wildcard in one of the three ids could fit several models, so it rules the record out at
  // once. Real ids are still not enough: two equal devices differ by serial number or port, so one
  // of these must be present.
  if (ident.wVid == kAny || ident.wPid == kAny || ident.wRevision == kAny) return false;
  // The bounded length stops after 255 bytes even if the serial number has no terminator.
  return strnlen(ident.szSerial, 255) != 0 || ident.u64PortLocation != kNoLocation;
}

// A port rule leaves all six id and class fields open and names a location. With one field set,
// such as wClass, it is no port rule, even if it has a location.
bool CShellDataModel::IsPortRuleRecord(const ApiRuleRecord* rule) {
  if (!rule) return false;
  return rule->wVid == kAny && rule->wPid == kAny && rule->wRevision == kAny &&
         rule->wClass == kAny && rule->wSubClass == kAny && rule->wProtocol == kAny &&
         rule->u64PortLocation != kNoLocation;
}

// Port rules and device rules never overlap, but they do not cover everything: a rule with an open
// wVid and a fixed wClass is neither. Code that tests one kind must not take the other for
// granted.
bool CShellDataModel::IsDeviceRuleRecord(const ApiRuleRecord* rule) {
  return rule && !IsPortRuleRecord(rule) && IdentifiesOneDevice(IdentOf(*rule));
}

// Needs a rule in any case. State 10 then settles it without looking at that rule; otherwise the
// rule must be found, aim at one device and have bShare 2. A broader rule with bShare 2 does not
// count here.
bool CShellDataModel::IsDevicePrevented(const ApiDeviceRecord* record) {
  if (!record || record->nRuleId == kNone) return false;
  if (record->dwState == 10) return true;
  ApiRuleRecord rule;
  return FindRule(record->nRuleId, &rule) && IdentifiesOneDevice(IdentOf(rule)) &&
         rule.bShare == 2;
}

// ---- Texts -----------------------------------------------------------------------------

std::u16string CShellDataModel::FormatPortLocation(ULONGLONG location) const {
  // Each byte of the location is one tier, the lowest byte first: 0x020401 gives "1-4-2". A byte
  // of 0xFF stands for any port and ends the text, so 0xFF0401 gives "1-4-*".
  if (location == kNoLocation) return Text(IDS_UNKNOWN_PORT);
  std::u16string text;
  for (int tier = 0; tier < 8; ++tier) {
    const unsigned byte = static_cast<unsigned>((location >> (8 * tier)) & 0xFF);
    // A zero byte ends the path; higher bytes are not looked at.
    if (byte == 0) break;
    if (byte == 0xFF) {
      text += u"*";
      break;
    }
    text += pal::FormatString(u"%i", static_cast<int>(byte));
    // Added after each number and trimmed behind the loop, so no tier needs to know whether
    // another one follows.
    text += u"-";
  }
  while (!text.empty() && text.back() == u'-') text.pop_back();
  // Reached when the lowest byte is 0, as for location 0.
  if (text.empty()) return Text(IDS_UNKNOWN_PORT);
  return text;
}

// The prevented flag matters in state 7 alone, where it tells a ready device from one that a rule
// keeps from being shared. States without a case of their own, such as 8, get the unknown text.
std::u16string CShellDataModel::GetDeviceStateText(const ApiDeviceRecord& record,
                                                   bool prevented) const {
  switch (record.dwState) {
    case 1: return Text(IDS_STATE_ERROR);
    case 2: return Text(IDS_STATE_DELETED);
    case 3: return Text(IDS_STATE_SHARING);
    case 4: return Text(IDS_STATE_STOPPING);
    case 5:
    case 9: return Text(IDS_STATE_SHARED);
    case 6: return Text(IDS_STATE_OFFERED);
    case 7: return Text(prevented ? IDS_STATE_PREVENTED : IDS_STATE_READY);
    case 10: return Text(IDS_STATE_USED_BY_OTHER);
    case 11: return Text(IDS_STATE_SHARE_FAILED);
    case 12: return Text(IDS_STATE_UNSHARE_FAILED);
    default: return Text(IDS_UNKNOWN_STATUS);
  }
}

// Shared states get a second part after a comma: not connected, or connected to an alias or host.
// May ask the service and look up a host name, so it should not be called with a lock held.
std::u16string CShellDataModel::GetDeviceStatusText(const ApiDeviceRecord& record,
                                                    bool prevented) {
  std::u16string text = GetDeviceStateText(record, prevented);
  if (text.empty() || !IsSharedState(record.dwState)) return text;
  if (record.dwClientAddress == kNone) return text + u", " + Text(IDS_NOT_CONNECTED);
  // A row is built when the service announces a change, and a change of the alias option
  // reaches the device rows before its client list: ask now, not from the last client list.
  ReadAliasShown();
  const std::u16string alias = GetShownAlias(Wide(record.szClientIdentify));
  text += u", " + Text(IDS_CONNECTED_TO) + u" ";
  // The alias takes the place of the host. One made of blanks is trimmed to nothing and so falls
  // through to the host text.
  if (!alias.empty()) return text + alias + Text(IDS_ALIAS_SUFFIX);
  return text + GetClientHostText(record.dwClientAddress);
}

// A rule row stands for a device that is not plugged in, so the first part is fixed. Any bShare
// other than 1 reads as not sharing.
std::u16string CShellDataModel::GetRuleStatusText(const ApiRuleRecord& rule) const {
  return Text(IDS_UNPLUGGED) + u", " +
         Text(rule.bShare == 1 ? IDS_RULE_SHARES : IDS_RULE_NOT_SHARES);
}

// A null record or a status without a case gives an empty text.
std::u16string CShellDataModel::GetClientStatusText(const ApiCallbackRecord* record) const {
  if (!record) return {};
  switch (record->dwStatus) {
    case 1: return ShellLoadString(IDS_CLIENT_DISCONNECTED);
    case 2: return ShellLoadString(IDS_CLIENT_CONNECTED);
    case 3: return ShellLoadString(IDS_CLIENT_DISALLOWED);
    case 4: return ShellLoadString(IDS_CLIENT_CONNECTING);
    case 5:
    case 8: return Wide(record->szStatusText);  // shown as it is, never used as a format
    default: return {};
  }
}

// Answers from m_hostTexts if it can; otherwise it looks the name up and stores the result. Two
// threads may look up the same new address at once; both then store a text, and the later one
// stays.
std::u16string CShellDataModel::GetClientHostText(DWORD address) {
  {
    __auto_locker data(&m_csData);
    data.Lock();
    auto it = m_hostTexts.find(address);
    if (it != m_hostTexts.end()) return it->second;
  }
  // The lookup runs without any lock held.
  char dotted[INET_ADDRSTRLEN] = {};
  const bool haveDotted = inet_ntop(AF_INET, &address, dotted, sizeof(dotted)) != nullptr;
  std::string host;
  // Without a resolver this counts as not found, and the dotted address serves as the text.
  const bool found = m_resolver && m_resolver(address, &host);
  std::u16string text;
  if (!found) {
    text = haveDotted ? PalUtf8ToUtf16(dotted) : std::u16string(u"Unknown");
  } else if (haveDotted) {
    text = pal::FormatString(u"%S (%S)", host.c_str(), static_cast<const char*>(dotted));
  } else {
    text = PalUtf8ToUtf16(host);
  }
  __auto_locker data(&m_csData);
  data.Lock();
  // Stored after a failed lookup too, so later rows for this address do not wait for another one.
  m_hostTexts[address] = text;
  return text;
}

// Gives the nickname, or else the name, of a device on this port, and an empty text if there is
// none. The loop runs to its end, so with several records on one location the last one visited
// counts.
std::u16string CShellDataModel::GetDeviceText(ULONGLONG location) {
  if (location == kNoLocation) return {};
  __auto_locker data(&m_csData);
  data.Lock();
  std::u16string text;
  for (const auto& [id, dev] : m_devices) {
    if (dev.u64PortLocation != location) continue;
    text = Wide(dev.szNickName);
    if (text.empty()) text = Wide(dev.szName);
  }
  return text;
}

// Renews the cached option. If the function is not available or the call fails, the last known
// value stays.
void CShellDataModel::ReadAliasShown() {
  if (!g_ZqVenApi.ZqVenGetAliasSettings) return;
  uint32_t showOthers = 0;
  if (g_ZqVenApi.ZqVenGetAliasSettings(nullptr, 0, &showOthers, 0, nullptr) == 0)
    m_nAliasShown.store(showOthers != 0 ? 1 : 0);
}

bool CShellDataModel::AliasShown() { return m_nAliasShown.load() == 1; }

// Relies on the value that ReadAliasShown last stored and asks nothing itself, so callers that
// need the present option call that first. An empty result means that no alias is to be shown.
std::u16string CShellDataModel::GetShownAlias(const std::u16string& alias) {
  if (!AliasShown() || alias.empty()) return {};
  return Trim(alias);
}

// Sets *ok to tell whether the service answered, so ok must not be null. The name can be empty
// although *ok is true, which is why the row code tests both before using it.
std::u16string CShellDataModel::GetPortName(ULONGLONG location, bool* ok) {
  WCHAR name[256] = {};
  *ok = g_ZqVenApi.ZqVenGetPortName && g_ZqVenApi.ZqVenGetPortName(location, name) == 0;
  // Ends the name inside the array even if the service filled it completely.
  name[255] = 0;
  return *ok ? Wide(name) : std::u16string();
}

// ---- Icons -----------------------------------------------------------------------------

CShellDataModel::RowIcons CShellDataModel::DeviceIcons(const ApiDeviceRecord& record,
                                                       bool prevented) {
  // Returned as it is if there is no view: no image and no overlay.
  RowIcons icons{-1, 0};
  if (!m_pView) return icons;
  // An image for exactly these ids comes first; the default for the device type is the fallback.
  icons.nImage = m_pView->FindDeviceImage(record.wVid, record.wPid, record.wRevision, false);
  if (icons.nImage == -1) icons.nImage = m_pView->GetDefaultImage(record.dwDeviceType, false);
  // The order sets the priority, as a row has one overlay: a shared state hides the prevented
  // mark, and that hides the postponed one.
  if (IsSharedState(record.dwState)) {
    icons.nOverlay = m_pView->GetOverlayImage(
        record.dwClientAddress != kNone ? kIconConnectedOverlay : kIconSharedOverlay, false);
  } else if (prevented) {
    icons.nOverlay = m_pView->GetOverlayImage(kIconPreventedOverlay, false);
  } else if (record.dwState == kApiStateOffered) {
    icons.nOverlay = m_pView->GetOverlayImage(kIconPostponedOverlay, false);
  }
  return icons;
}

CShellDataModel::RowIcons CShellDataModel::RuleIcons(const ApiRuleRecord& rule,
                                                     DWORD deviceType) {
  // Follows the steps of DeviceIcons, but passes true as the last argument to the view where that
  // passes false, so rule rows ask for the other set of images.
  RowIcons icons{-1, 0};
  if (!m_pView) return icons;
  icons.nImage = m_pView->FindDeviceImage(rule.wVid, rule.wPid, rule.wRevision, true);
  if (icons.nImage == -1) icons.nImage = m_pView->GetDefaultImage(deviceType, true);
  // Among sharing rules, one with a nonzero dwPostponeShare gets the postponed mark. A bShare
  // other than 1 or 2 leaves the overlay at 0.
  if (rule.bShare == 1) {
    icons.nOverlay = m_pView->GetOverlayImage(
        rule.dwPostponeShare != 0 ? kIconPostponedOverlay : kIconSharedOverlay, true);
  } else if (rule.bShare == 2) {
    icons.nOverlay = m_pView->GetOverlayImage(kIconPreventedOverlay, true);
  }
  return icons;
}

// ---- Row builders ----------------------------------------------------------------------

void CShellDataModel::UpdateDeviceRow(const ApiDeviceRecord* record, int64_t previousListId) {
  if (!record || record->nParentId != kNone || !m_pView) return;  // interfaces get no row
  // Worked out once and used for both status and icons, so the two cannot disagree.
  const bool prevented = IsDevicePrevented(record);
  ListRowData row;
  row.strTitle = Wide(record->szNickName);
  if (row.strTitle.empty()) row.strTitle = Wide(record->szName);
  row.strPort = FormatPortLocation(record->u64PortLocation);
  row.strStatus = GetDeviceStatusText(*record, prevented);
  row.nListId = record->nDeviceId;
  // Comes before DeviceIcons, which looks for an image with these same ids.
  m_pView->AddDeviceImage(record->wVid, record->wPid, record->wRevision, false);
  const RowIcons icons = DeviceIcons(*record, prevented);
  row.nImage = icons.nImage;
  row.nOverlay = icons.nOverlay;
  m_pView->UpdateDeviceItem(row, previousListId);
  // Follows the row's update, because a selection by list id needs the row to be in the list.
  KeepSelection(record->wVid, record->wPid, record->wRevision, Narrow(record->szSerial),
                record->u64PortLocation, row.nListId);
}

// Carries a selection over when a device's row is replaced under another id. Device 5 may give way
// to a rule row with id kRuleListIdBase + 7, so the list id is no use for matching; ids, serial
// number and port are compared instead. Does nothing if no selection is pending.
void CShellDataModel::KeepSelection(WORD vid, WORD pid, WORD revision, const std::string& serial,
                                    ULONGLONG location, int64_t listId) {
  if (!m_pView) return;
  {
    std::lock_guard<std::mutex> g(m_selectionLock);
    if (!m_pendingSelection) return;
    const SelectedIdentity& s = *m_pendingSelection;
    // The serial tells a device apart wherever it is plugged; without one, its port does.
    if (s.wVid != vid || s.wPid != pid || s.wRevision != revision || s.strSerial != serial ||
        (serial.empty() && s.u64Location != location))
      return;
    // The device's own row ends the wait; a rule row standing for it keeps it until then.
    if (listId < kRuleListIdBase) m_pendingSelection.reset();
  }
  // Called after m_selectionLock is released, so the view may call back into the model without
  // blocking on it.
  m_pView->SelectItem(kGroupDevices, listId);
}

// Returns the index that the view reports, or -1 without a rule or view. A port rule gives 0 and
// no row, as its row comes from UpdatePortRow.
int CShellDataModel::UpdateDeviceRuleRow(const ApiRuleRecord* rule, DWORD deviceType,
                                         int64_t previousListId) {
  if (!rule) return -1;
  if (IsPortRuleRecord(rule)) return 0;
  if (!m_pView) return -1;
  ListRowData row;
  row.strTitle = Wide(rule->szRuleName);
  row.strPort = FormatPortLocation(rule->u64PortLocation);
  row.strStatus = GetRuleStatusText(*rule);
  // The base keeps rule rows apart from device rows in the same list; RuleForListId subtracts it
  // again.
  row.nListId = kRuleListIdBase + rule->nRuleId;
  m_pView->AddDeviceImage(rule->wVid, rule->wPid, rule->wRevision, true);
  const RowIcons icons = RuleIcons(*rule, deviceType);
  row.nImage = icons.nImage;
  row.nOverlay = icons.nOverlay;
  const int index = m_pView->UpdateDeviceItem(row, previousListId);
  KeepSelection(rule->wVid, rule->wPid, rule->wRevision, Narrow(rule->szSerial),
                rule->u64PortLocation, row.nListId);
  return index;
}

void CShellDataModel::UpdatePortRow(const ApiRuleRecord* rule, int64_t previousListId) {
  // IsPortRuleRecord also turns down null, so rule can be used from here on.
  if (!IsPortRuleRecord(rule) || !m_pView) return;
  const ULONGLONG location = rule->u64PortLocation;
  bool ok = false;
  const std::u16string label = GetPortName(location, &ok);
  ListRowDataShort row;
  // A port without a usable name gets the general title with its location, such as "1-4", behind
  // it.
  row.strTitle = ok && !label.empty()
                     ? label
                     : Text(IDS_USB_PORT) + u"   " + FormatPortLocation(location);
  row.strDetail = GetDeviceText(location);
  row.nListId = kRuleListIdBase + rule->nRuleId;
  row.nImage = m_pView->GetIconImage(kIconPort);
  row.nOverlay = 0;
  m_pView->UpdatePortItem(row, previousListId);
}

void CShellDataModel::UpdateClientRow(const ApiCallbackRecord* record) {
  if (!record || !m_pView) return;
  const std::u16string alias = Wide(record->szClientAlias);
  ListRowDataShort row;
  ReadAliasShown();  // as for a device row: the option may have changed just before this row
  // Unlike in a device row, the client's host is left out altogether when an alias is shown;
  // otherwise the title is host and port, in the form "host:5000".
  if (!alias.empty() && AliasShown()) {
    row.strTitle = alias + Text(IDS_ALIAS_SUFFIX);
  } else {
    row.strTitle = pal::FormatString(u"%s:%hu", Wide(record->szHost), record->wPort);
  }
  row.strDetail = GetClientStatusText(record);
  row.nListId = record->nId;
  row.nImage = m_pView->GetIconImage(record->dwStatus == 2 ? kIconClientConnected
                                                           : kIconClientOther);
  row.nOverlay = 0;
  m_pView->UpdateClientItem(row);
}

// ---- Row descriptions ------------------------------------------------------------------
// The records are copied under the lock; the texts that need the service (alias option, port
// name) or a reverse lookup are composed after it is released.

bool CShellDataModel::GetDeviceDisplayText(int64_t listId, DeviceTextSet* out) {
  // The description is built in a local set and moved to *out at the end, so a result of false
  // leaves the caller's data as it was.
  if (!IsStarted() || listId == -1 || !out) return false;
  if (listId >= kRuleListIdBase) {
    ApiRuleRecord rule;
    // Only port rules are turned away; a rule that is neither port nor device rule still gets a
    // description.
    if (!RuleForListId(listId, &rule) || IsPortRuleRecord(&rule)) return false;
    DeviceTextSet set;
    set.strName = Trim(Wide(rule.szRuleName));
    set.strSerial = Widen(Narrow(rule.szSerial));
    set.strPort = FormatPortLocation(rule.u64PortLocation);
    set.strStatus = GetRuleStatusText(rule);
    set.strConnection = Text(IDS_NOT_AVAILABLE);
    const RowIcons icons = RuleIcons(rule, rule.dwDeviceType);
    set.nImage = icons.nImage;
    set.nOverlay = icons.nOverlay;
    *out = std::move(set);
    return true;
  }
  // Keeps the cast below from cutting a larger id down to that of another device.
  if (listId < 0 || listId > 0xFFFFFFFFLL) return false;
  ApiDeviceRecord dev;
  if (!FindDevice(static_cast<DWORD>(listId), &dev)) return false;
  DeviceTextSet set;
  set.strName = Wide(dev.szNickName);
  if (set.strName.empty()) set.strName = Wide(dev.szName);
  set.strName = Trim(set.strName);
  set.strSerial = Widen(Narrow(dev.szSerial));
  set.strPort = FormatPortLocation(dev.u64PortLocation);
  const bool prevented = IsDevicePrevented(&dev);
  if (IsSharedState(dev.dwState) && dev.dwClientAddress != kNone) {
    // May take long, as it can wait for a name lookup; dev is a copy, so no lock is needed
    // meanwhile.
    const std::u16string client = GetClientHostText(dev.dwClientAddress);
    const std::u16string alias = GetShownAlias(Wide(dev.szClientIdentify));
    // Here the alias does not replace the host as it does in the row: with both known, the text
    // has the form "alias on host".
    if (alias.empty()) {
      set.strStatus = Text(IDS_CONNECTED_TO) + u" " + client;
    } else {
      set.strStatus = pal::FormatString(u"%s %s on %s", Text(IDS_CONNECTED_TO), alias, client);
    }
    if (dev.bTls != 0) {
      // The description comes from the peer's session: it is an argument, never a format.
      set.strConnection = pal::FormatString(Text(IDS_SECURITY_FORMAT).c_str(),
                                            Wide(dev.szTlsDescription));
      // The certificate's name is optional and is added behind a comma if there is one.
      const std::u16string cn = Wide(dev.szCertCommonName);
      if (!cn.empty()) set.strConnection += u", " + Text(IDS_COMMON_NAME) + u": " + cn;
    } else {
      set.strConnection = Text(IDS_NOT_SECURE);
    }
  } else {
    set.strStatus = GetDeviceStateText(dev, prevented);
    // Reached without a client: a device that is shared or offered could have one and reads as not
    // connected, while for other states a connection is not available at all.
    const bool offered = IsSharedState(dev.dwState) || dev.dwState == kApiStateOffered;
    set.strConnection = Text(offered ? IDS_NOT_CONNECTED : IDS_NOT_AVAILABLE);
  }
  const RowIcons icons = DeviceIcons(dev, prevented);
  set.nImage = icons.nImage;
  set.nOverlay = icons.nOverlay;
  *out = std::move(set);
  return true;
}

bool CShellDataModel::GetPortDisplayText(int64_t listId, ItemTextPair* out) {
  if (!IsStarted() || listId == -1 || !out) return false;
  ApiRuleRecord rule;
  if (!RuleForListId(listId, &rule) || !IsPortRuleRecord(&rule)) return false;
  bool ok = false;
  const std::u16string name = GetPortName(rule.u64PortLocation, &ok);
  ItemTextPair pair;
  // Follows the same rule as UpdatePortRow, so description and row show the same title; a change
  // to one belongs in the other.
  pair.strTitle = ok && !name.empty()
                      ? name
                      : Text(IDS_USB_PORT) + u"   " + FormatPortLocation(rule.u64PortLocation);
  pair.strDetail = GetDeviceText(rule.u64PortLocation);
  // The description works without a view too, with -1 for no image.
  pair.nImage = m_pView ? m_pView->GetIconImage(kIconPort) : -1;
  pair.nOverlay = 0;
  *out = std::move(pair);
  return true;
}

bool CShellDataModel::GetClientDisplayText(int64_t listId, ItemTextPair* out) {
  // Client ids are used as they are, without a base, so the whole 32-bit range is allowed.
  if (!IsStarted() || listId == -1 || !out || listId < 0 || listId > 0xFFFFFFFFLL) return false;
  ApiCallbackRecord rec;
  {
    // Clients have a lock of their own. The record is copied under it, and the texts are composed
    // after its release.
    __auto_locker clients(&m_csClients);
    clients.Lock();
    auto it = m_clients.find(static_cast<DWORD>(listId));
    if (it == m_clients.end()) return false;
    rec = it->second;
  }
  std::u16string prefix = GetShownAlias(Wide(rec.szClientAlias));
  // The dash belongs to the alias and appears only with one: "lab" becomes "lab—", while without
  // an alias the title starts directly with the client text.
  if (!prefix.empty()) prefix += u"\u2014";
  ItemTextPair pair;
  pair.strTitle = pal::FormatString(u"%s%s %s:%hu", prefix, ShellLoadString(IDS_CLIENT_ON),
                                    Trim(Wide(rec.szHost)), rec.wPort);
  pair.strDetail = GetClientStatusText(&rec);
  pair.nImage = m_pView ? m_pView->GetIconImage(rec.dwStatus == 2 ? kIconClientConnected
                                                                  : kIconClientOther)
                        : -1;
  pair.nOverlay = 0;
  *out = std::move(pair);
  return true;
}
