// CUsbEngine: sharing rules (matching, the rule list and its application to the devices) and
// the map of empty USB ports.
#include <algorithm>
#include <cstring>

#include "foundation/logger/logger.h"
#include "service/service_settings.h"
#include "service/usb_engine.h"
#include "usb/usb_instance.h"
#include "usb/usb_support.h"

using usbsupport::Log;

namespace {

// Wildcard for the id, revision and class fields of a rule. It has this meaning only on the rule's
// side of a match, and RuleSpecificity counts a field holding it as not set.
constexpr uint16_t kAny16 = 0xFFFF;

// A port path keeps one tier per byte, lowest byte first: in 0x0302 tier 0 is 2 and tier 1 is 3,
// and a zero byte ends the path.
uint8_t Tier(uint64_t location, int i) { return static_cast<uint8_t>(location >> (8 * i)); }

// The arguments must not be swapped: 0xFFFF is a wildcard in the rule's triple only.
bool TripleMatches(const DevClassTriple& rule, const DevClassTriple& dev) {
  return (rule.Class == kAny16 || rule.Class == dev.Class) &&
         (rule.SubClass == kAny16 || rule.SubClass == dev.SubClass) &&
         (rule.Protocol == kAny16 || rule.Protocol == dev.Protocol);
}

// The length is bounded by the array, so a serial that fills it without a terminating zero is
// still read correctly.
size_t SerialLength(const DeviceInfo& info) { return strnlen(info.Serial, sizeof info.Serial); }

// The comparison is exact, case included, and two empty serials are equal.
bool SerialEquals(const DeviceInfo& a, const DeviceInfo& b) {
  const size_t n = SerialLength(a);
  return n == SerialLength(b) && std::memcmp(a.Serial, b.Serial, n) == 0;
}

// The plug manager's answer that the device is between drivers: it still runs the last switch
// it was asked for. Such a device takes its rule when the switch ends: the end of a switch
// applies the device's rule again (OnShared, OnUnshared), and a device that comes back from it
// gets its rule afresh.
bool TakesRuleWhenSwitchEnds(DWORD result) {
  return result == static_cast<DWORD>(DeviceStateMark::kOtherActionRuns);
}

}  // namespace

// =============================================================================================
// Predicates
// =============================================================================================

bool PortLocationMatches(uint64_t location, uint64_t ruleLocation) {
  // Tiers are compared from the lowest byte up. A rule tier of 0xFF accepts whatever follows,
  // provided something does: rule 0xFF02 matches 0x0302 and 0x050302, but not 0x02, whose tier 1
  // is zero.
  for (int i = 0; i < 8; ++i) {
    const uint8_t r = Tier(ruleLocation, i), l = Tier(location, i);
    if (r == 0 && l == 0) return true;
    if (r == 0xFF) return l != 0;
    // This also rejects a path that goes on where the rule ends, so a rule for port 0x02 does not
    // cover 0x0302 behind it.
    if (r != l) return false;
  }
  return true;
}

// Tells an exact path from a pattern, and reports in *pDepth the tiers before the first zero or
// 0xFF byte. 0x0302 gives true and depth 2, 0xFF02 gives false and depth 1, and a zero path gives
// true and depth 0.
bool IsFullPortLocation(uint64_t location, int* pDepth) {
  int depth = 0;
  bool full = true;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = Tier(location, i);
    if (b == 0xFF) {
      full = false;
      break;
    }
    if (b == 0) break;
    ++depth;
  }
  // An 0xFF beyond the ending zero also makes the path a pattern: 0xFF0002 stops at depth 1 but is
  // not full.
  for (int i = depth; full && i < 8; ++i)
    if (Tier(location, i) == 0xFF) full = false;
  if (pDepth) *pDepth = depth;
  return full;
}

// Each field the rule sets must fit the device, while fields left open are skipped. With
// bIgnoreInterfaces the interface numbers play no part, which lets FindBestRule rank the rules
// before it looks at interfaces.
bool DeviceInfoMatches(const DeviceInfo& device, const DeviceInfo& rule, bool bIgnoreInterfaces) {
  if (rule.Vid != kAny16 && rule.Vid != device.Vid) return false;
  if (rule.Pid != kAny16 && rule.Pid != device.Pid) return false;
  if (rule.bcdDevice != kAny16 && rule.bcdDevice != device.bcdDevice) return false;
  if (rule.PortPath() != kNoPortPath && !PortLocationMatches(device.PortPath(), rule.PortPath()))
    return false;
  if (rule.Serial[0] && !SerialEquals(rule, device)) return false;
  // One fitting pair of triples is enough. When either side lists no classes the test is skipped,
  // so a device without class data is not rejected by a class rule.
  if (!rule.devclass.empty() && !device.devclass.empty()) {
    bool any = false;
    for (const DevClassTriple& r : rule.devclass) {
      for (const DevClassTriple& d : device.devclass) {
        if (TripleMatches(r, d)) {
          any = true;
          break;
        }
      }
      if (any) break;
    }
    if (!any) return false;
  }
  if (!bIgnoreInterfaces) {
    // Only the first interface number of the device record counts. A rule without interfaces fits
    // whole devices only, and a rule with a list fits only the interfaces in it: {1, 2} accepts
    // interface 2 and rejects both interface 3 and the whole device.
    const uint32_t number = device.devinterface.empty() ? kWholeDevice : device.devinterface.front();
    if (rule.devinterface.empty()) return number == kWholeDevice;
    if (number == kWholeDevice) return false;
    return std::find(rule.devinterface.begin(), rule.devinterface.end(), number) !=
           rule.devinterface.end();
  }
  return true;
}

// Equality of two rules' targets, used to refuse duplicates. Here 0xFFFF equals only 0xFFFF, and
// the interface lists are not compared: two rules that differ in nothing else count as the same.
bool DeviceInfoEquals(const DeviceInfo& a, const DeviceInfo& b) {
  if (a.Vid != b.Vid || a.Pid != b.Pid || a.bcdDevice != b.bcdDevice ||
      a.PortPath() != b.PortPath() || !SerialEquals(a, b))
    return false;
  // With vendor, product and revision all fixed, the class lists no longer matter.
  if (a.Vid != kAny16 && a.Pid != kAny16 && a.bcdDevice != kAny16) return true;
  if (a.devclass.empty()) return true;
  for (const DevClassTriple& t : a.devclass)
    if (std::find(b.devclass.begin(), b.devclass.end(), t) != b.devclass.end()) return true;
  return false;
}

// Demands vendor and product plus either a serial or an exact port path; a port pattern is not
// enough. AddRuleFromApi and EditRule require this for rules whose RuleTTL is 1.
bool IdentifiesDevice(const DeviceInfo& info) {
  if (info.Vid == kAny16 || info.Pid == kAny16) return false;
  if (info.Serial[0]) return true;
  return info.PortPath() != kNoPortPath && IsFullPortLocation(info.PortPath(), nullptr);
}

// Each set field has its own bit, ordered by weight, so that a plain numeric comparison ranks
// rules. A serial alone (0x80) beats all the other fields together (0x7F), and a port (0x40) beats
// vendor plus product (0x30).
DWORD RuleSpecificity(const DeviceInfo& info) {
  DWORD mask = 0;
  if (info.Serial[0]) mask |= 0x80;
  if (info.PortPath() != kNoPortPath) mask |= 0x40;
  if (info.Vid != kAny16) mask |= 0x20;
  if (info.Pid != kAny16) mask |= 0x10;
  if (info.bcdDevice != kAny16) mask |= 0x08;
  for (const DevClassTriple& t : info.devclass) {
    // Only the first triple that is not all wildcards adds bits; later ones are not merged into
    // the mask.
    if (t.Class == kAny16 && t.SubClass == kAny16 && t.Protocol == kAny16) continue;
    if (t.Class != kAny16) mask |= 4;
    if (t.SubClass != kAny16) mask |= 2;
    if (t.Protocol != kAny16) mask |= 1;
    break;
  }
  return mask;
}

// The port path may be exact or a pattern. Classes and interfaces are not looked at.
bool IsPortRule(const DeviceInfo& info) {
  return info.Vid == kAny16 && info.Pid == kAny16 && info.bcdDevice == kAny16 && !info.Serial[0] &&
         info.PortPath() != kNoPortPath;
}

// Besides new rules, this action serves as the "no rule" answer of FindPortRule and as the notice
// of a removed rule in RemoveRule.
DeviceRule NewDeviceRule() {
  DeviceRule r;
  // The record's constructor leaves these open; a rule made here says "permanent".
  r.RuleTTL = 0;
  std::memset(r.Reserved, 0, sizeof r.Reserved);
  return r;
}

// Writes the tiers in decimal, lowest byte first: 0x0302 becomes "2-3". A pattern tier shows as
// 255, and a zero path gives an empty text.
std::u16string PortLocationText(uint64_t location) {
  std::u16string out;
  for (int i = 0; i < 8; ++i) {
    const uint8_t b = Tier(location, i);
    if (b == 0) break;
    if (!out.empty()) out += u'-';
    char buf[4];
    const int n = snprintf(buf, sizeof buf, "%u", b);
    for (int k = 0; k < n; ++k) out.push_back(static_cast<char16_t>(buf[k]));
  }
  return out;
}

// =============================================================================================
// Finding rules
// =============================================================================================

BOOL CUsbEngine::FindBestRule(const DeviceInfo& info, UsbDevRule* pOut, bool bIncludeDisabled) {
  // The lock is held to the end because best points into m_rules.
  CritLock lock(&m_csRules);
  const UsbDevRule* best = nullptr;
  DWORD bestSpecificity = 0;
  for (const UsbDevRule& r : m_rules) {
    if (!bIncludeDisabled && r.Rule.Enable == 0) continue;
    // Interfaces are left out of the ranking and checked on the winner alone. If the most specific
    // rule names other interfaces the result is FALSE, even when a broader rule would have fitted.
    if (!DeviceInfoMatches(info, r.Info, true)) continue;
    const DWORD specificity = RuleSpecificity(r.Info);
    // Among equally specific rules the earlier one stays, unless a later one has Share 2, which
    // then takes its place.
    if (!best || specificity > bestSpecificity || (specificity == bestSpecificity && r.Rule.Share == 2)) {
      best = &r;
      bestSpecificity = specificity;
    }
  }
  if (!best) return FALSE;
  // The winner is handed out before the interface check, so pOut may be filled although FALSE is
  // returned. Callers must go by the return value.
  if (pOut) pOut->Assign(*best);
  return DeviceInfoMatches(info, best->Info, false) ? TRUE : FALSE;
}

// Finds the rule for a port itself, with no device involved, so only enabled port rules count and
// RuleSpecificity is not used.
void CUsbEngine::FindPortRule(UsbDevRule* pOut, uint64_t location, DWORD* pFlags) {
  CritLock lock(&m_csRules);
  const UsbDevRule* chosen = nullptr;
  int chosenDepth = 0;
  for (const UsbDevRule& r : m_rules) {
    if (r.Rule.Enable == 0 || !IsPortRule(r.Info)) continue;
    if (!PortLocationMatches(location, r.Info.PortPath())) continue;
    int depth = 0;
    // An exact path ends the search at once. Among patterns the one with more fixed tiers wins in
    // whatever order they stand: for port 0x040302, pattern 0xFF0302 (depth 2) beats 0xFF02 (depth
    // 1).
    if (IsFullPortLocation(r.Info.PortPath(), &depth)) {
      chosen = &r;
      break;
    }
    if (depth > chosenDepth) {
      chosen = &r;
      chosenDepth = depth;
    }
  }
  UsbDevRule none;
  none.Rule = NewDeviceRule();
  const UsbDevRule& result = chosen ? *chosen : none;
  if (pOut) pOut->Assign(result);
  if (pFlags) {
    // Bit 1 says that ForceDisconnect is set and bit 2 that the rule has a password; the password
    // itself is not part of the flags.
    DWORD flags = 0;
    if (chosen && chosen->Rule.ForceDisconnect == 1) flags |= 1;
    if (chosen && chosen->Rule.DevicePass[0]) flags |= 2;
    *pFlags = flags;
  }
}

// The pointer refers to the entry in m_rules itself, so the caller must hold m_csRules for as long
// as it uses it.
UsbDevRule* CUsbEngine::FindRuleLocked(DWORD nRuleId) {
  for (UsbDevRule& r : m_rules)
    if (r.RuleId == nRuleId) return &r;
  return nullptr;
}

std::vector<UsbDevRule> CUsbEngine::GetRules() {
  CritLock lock(&m_csRules);
  return std::vector<UsbDevRule>(m_rules.begin(), m_rules.end());
}

// Writes the whole list and learns every key anew. The single-rule functions below fall back on
// it, so m_rules must already be in its new state when they are called.
bool CUsbEngine::SaveRulesLocked() {
  // During an import ApplyImported has stored the new list already; saving here would write the
  // half-replaced list over it.
  if (m_bImportingRules) return true;
  // After a failed load m_rules does not stand for what is stored, and saving it would wipe the
  // stored rules.
  if (m_bRulesLoadFailed) {
    Log(kLogError, u"CUsbEngine: the stored rules were not loaded; the change is refused");
    return false;
  }
  std::vector<DWORD> keys;
  const std::vector<UsbDevRule> list(m_rules.begin(), m_rules.end());
  if (!m_svc.pSettings || !m_svc.pSettings->SaveRules(list, &keys)) {
    Log(kLogError, u"CUsbEngine: Save rules failed");
    return false;
  }
  // The keys come back in list order, so they are paired by index. A rule without a stored copy
  // gets no entry.
  m_RuleKeys.clear();
  for (size_t i = 0; i < list.size() && i < keys.size(); ++i)
    if (keys[i] != kNoRuleKey) m_RuleKeys[list[i].RuleId] = keys[i];
  return true;
}

// Writes one rule instead of the whole list. Whenever the short way is closed or fails it returns
// the result of SaveRulesLocked, which also handles the refusal after a failed load.
bool CUsbEngine::StoreRuleLocked(const UsbDevRule& rule) {
  if (m_bImportingRules) return true;
  if (m_bRulesLoadFailed || !m_svc.pSettings) return SaveRulesLocked();
  auto known = m_RuleKeys.find(rule.RuleId);
  if (rule.Rule.RuleTTL == 2) {
    // Lasts until restart: not stored (any longer).
    if (known == m_RuleKeys.end()) return true;
    // This happens when a stored rule is edited to last only until restart: its stored copy has to
    // go, or it would load again.
    if (!m_svc.pSettings->DeleteRules({known->second})) return SaveRulesLocked();
    m_RuleKeys.erase(known);
    return true;
  }
  DWORD key = kNoRuleKey;
  if (known != m_RuleKeys.end()) {
    key = known->second;
  } else {
    // A new key loads after every stored rule: right only when no stored rule follows this
    // one in the list (an add appends). Otherwise the list is numbered anew.
    for (auto it = m_rules.rbegin();; ++it) {
      if (it == m_rules.rend()) return SaveRulesLocked();
      if (it->RuleId == rule.RuleId) break;
      // With stored rules A and C around an unstored B, the walk from the end meets C before B, so
      // the whole list is saved. For a rule just appended the walk stops at its first step.
      if (m_RuleKeys.count(it->RuleId)) return SaveRulesLocked();
    }
  }
  if (!m_svc.pSettings->StoreRule(rule, &key)) return SaveRulesLocked();
  m_RuleKeys[rule.RuleId] = key;
  return true;
}

// The rules must have left m_rules before this call, because the fallback saves that list and
// would otherwise write them again.
bool CUsbEngine::DeleteStoredRulesLocked(const std::vector<DWORD>& ruleIds) {
  if (m_bImportingRules) return true;
  if (m_bRulesLoadFailed || !m_svc.pSettings) return SaveRulesLocked();
  std::vector<DWORD> keys;
  for (DWORD id : ruleIds) {
    auto known = m_RuleKeys.find(id);
    // Rules that last only until restart have no key and need no deletion; with only such rules
    // the call succeeds without touching the store.
    if (known != m_RuleKeys.end()) keys.push_back(known->second);
  }
  if (keys.empty()) return true;
  if (!m_svc.pSettings->DeleteRules(keys)) return SaveRulesLocked();
  for (DWORD id : ruleIds) m_RuleKeys.erase(id);
  return true;
}

// =============================================================================================
// Changing the rule list
// =============================================================================================

DWORD CUsbEngine::AddRule(const DeviceInfo& info, const DeviceRule& action,
                          const std::u16string* pTags) {
  // Locks are taken in the order devices, rules, ports. ApplyRule takes the device lock again, so
  // taking the rule lock alone first would turn the order round.
  CritLock devices(&m_csDevices);
  CritLock rules(&m_csRules);
  for (const UsbDevRule& r : m_rules)
    if (DeviceInfoEquals(r.Info, info)) return 7;
  // Every local user may add rules: no more are kept than a settings file may bring, so the
  // export of this list imports again.
  if (m_rules.size() >= kMaxStoredRules) {
    CZqLogger::LogLimited(
        u"rule list", kLogWarning,
        u"CUsbEngine::AddRule: %u rules are kept, the most there may be; the rule "
        u"is not added",
        static_cast<unsigned>(m_rules.size()));
    return 1;
  }
  UsbDevRule rule;
  // A runtime number, separate from the key the rule is stored under. A failed add uses its number
  // up.
  rule.RuleId = static_cast<uint32_t>(m_nNextRuleId++);
  rule.Info.Assign(info);
  rule.Rule = action;
  if (pTags) SaveRuleTags(&rule, pTags);
  m_rules.push_back(rule);
  Log(kLogDebug, u"CUsbEngine::AddRule: Adding rule (ruleID=%d)", rule.RuleId);
  // The rule is in the list before it is stored, since StoreRuleLocked searches m_rules for it; on
  // failure the append is undone.
  if (!StoreRuleLocked(rule)) {
    m_rules.pop_back();
    return 1;
  }
  // Without force, devices whose best rule is unchanged are left alone. An error from a device is
  // returned, but the rule stays listed and stored.
  const DWORD result = ApplyRule(rule, false);
  if (m_svc.pApi) m_svc.pApi->SendRule(nullptr, rule);
  return result;
}

DWORD CUsbEngine::RemoveRule(DWORD nRuleId) {
  CritLock devices(&m_csDevices);
  CritLock rules(&m_csRules);
  auto it = std::find_if(m_rules.begin(), m_rules.end(),
                         [&](const UsbDevRule& r) { return r.RuleId == nRuleId; });
  if (it == m_rules.end()) return 5;
  const UsbDevRule copy = *it;
  // The position is kept so that a failed deletion puts the rule back where it was: list order
  // decides between equally specific rules.
  const auto next = m_rules.erase(it);
  if (!DeleteStoredRulesLocked({copy.RuleId})) {
    m_rules.insert(next, copy);
    return 1;
  }
  const DWORD result = ApplyRule(copy, true);
  if (m_svc.pApi) {
    // API clients get the same id and target with a default action in place of the old one.
    UsbDevRule removed;
    removed.RuleId = copy.RuleId;
    removed.Info.Assign(copy.Info);
    removed.Rule = NewDeviceRule();
    m_svc.pApi->SendRule(nullptr, removed);
  }
  return result;
}

DWORD CUsbEngine::ApplyRule(const UsbDevRule& rule, bool bForce) {
  // In safe mode the rule list and its stored form still change, but nothing reaches the devices
  // or ports.
  if (m_dwSafeMode) return 0;
  Log(kLogDebug, u"CUsbEngine::ApplyRule(): Apply rule (VID:%x PID:%x REV:%x serial:%S port:%x)",
      rule.Info.Vid, rule.Info.Pid, rule.Info.bcdDevice, rule.Info.Serial,
      static_cast<unsigned long long>(rule.Info.PortPath()));
  CritLock devices(&m_csDevices);
  DWORD result = 0;
  // Each device looks up its best rule in the current list; the rule passed in is not assigned
  // directly. The caller must therefore have changed m_rules first.
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    // State and rule are copied before the change, so that the code below can tell what changed
    // and whom to inform.
    const bool wasAvailable = dev->IsShareFlagSet();
    const UsbDevRule old = dev->GetRule();
    UsbDevRule best;
    const BOOL found = FindBestRule(dev->GetDeviceInfo(), &best, false);
    bool ran = false, netSent = false;
    DWORD r = 0;
    // An edited rule keeps its id, so the id test alone would miss the edit; bForce covers that
    // case.
    if (found && (best.RuleId != old.RuleId || bForce)) {
      dev->SetRule(best);
      r = dev->ApplyRule();
      ApplyPowerSettings();
      // These details matter to network clients even when availability stays the same. netSent
      // keeps a device that also becomes available from being announced twice.
      const bool differs =
          std::memcmp(best.Rule.NewName, old.Rule.NewName, sizeof best.Rule.NewName) != 0 ||
          best.Rule.ForceDisconnect != old.Rule.ForceDisconnect ||
          std::memcmp(best.Rule.DevicePass, old.Rule.DevicePass, sizeof best.Rule.DevicePass) != 0 ||
          best.Tags != old.Tags ||
          std::memcmp(best.Rule.NewSerial, old.Rule.NewSerial, sizeof best.Rule.NewSerial) != 0;
      if (differs) {
        SendDeviceInfoToAllClients(dev);
        netSent = true;
      }
      SendDevAvailToApi(nullptr, dev);
      ran = true;
    } else if (!found && old.RuleId != kNoRuleId) {
      // The device loses its last matching rule. One that had no rule before and finds none now is
      // not touched.
      dev->ClearRule();
      r = dev->Unshare(rule.Rule.TSmask & 1, 0);
      SendDevAvailToApi(nullptr, dev);
      ran = true;
    }
    if (ran) {
      const bool isAvailable = dev->IsShareFlagSet();
      if (!wasAvailable && isAvailable) {
        if (IsInterface(dev)) SendParentPartShared(dev);
        if (!netSent) SendDeviceInfoToAllClients(dev);
      } else if (wasAvailable && !isAvailable) {
        if (IsInterface(dev)) SendParentPartUnshared(dev, false);
        SendDevUnavailToAllNetClients(id);
      }
    }
    if (TakesRuleWhenSwitchEnds(r)) {
      // The rule change stands: no failure of the command that made it.
      Log(kLogDebug, u"CUsbEngine::ApplyRule(): device %d takes the rule when its switch ends", id);
    } else if (r != 0) {
      // A failure does not stop the loop: the other devices still get their rules, and the last
      // error is the one returned.
      result = r;
    }
  }
  if (IsPortRule(rule.Info)) ApplyPortRules();
  return result;
}

void CUsbEngine::ApplyPortRules() {
  // FindPortRule and GetRuleTagsText take the rule lock inside, so it must be held before the port
  // lock to keep the lock order.
  CritLock rules(&m_csRules);
  CritLock ports(&m_csPorts);
  for (auto& [location, e] : m_ports) {
    UsbDevRule r;
    DWORD flags = 0;
    FindPortRule(&r, location, &flags);
    const DWORD shared = (r.RuleId != kNoRuleId && r.Rule.Share == 1) ? 1 : 0;
    // A tag change counts only if the port is shared before or after it.
    const bool tagsDiffer = (shared || e.dwShared) && r.Tags != e.Rule.Tags;
    if (shared != e.dwShared || flags != e.dwFlags || tagsDiffer) {
      e.dwShared = shared;
      e.dwFlags = flags;
      // The entry must be updated before the record is made, as MakePortRecord reads the tags from
      // it.
      e.Rule.Assign(r);
      if (m_svc.pNet && m_svc.pNet->HasNetworkEngine()) m_svc.pNet->SendPortInfoToAll(MakePortRecord(e));
    }
  }
}

NetPortRecord CUsbEngine::MakePortRecord(const PortEntry& e) {
  NetPortRecord p;
  p.u64Location = static_cast<uint64_t>(e.nLocation);
  p.dwShared = e.dwShared;
  p.dwRuleFlags = e.dwFlags;
  p.dwThird = e.dwReserved;
  if (e.Rule.RuleId != kNoRuleId && !e.Rule.Tags.empty()) {
    std::u16string text;
    // If the tag text cannot be had, the record goes out without tags rather than not at all.
    if (GetRuleTagsText(e.Rule, &text) == 0) {
      p.bHasTags = TRUE;
      p.strTags = text;
    }
  }
  return p;
}

void CUsbEngine::NormalizeInterfaces(DeviceInfo* info, const std::vector<uint32_t>& numbers,
                                     bool bWholeDeviceOnly) {
  info->devinterface.clear();
  for (size_t i = 0; i < numbers.size() && i < 256; ++i) {
    // 0xFFFFFFFF ends the list early, and at most 256 numbers are taken: {0, 1, 0xFFFFFFFF, 5}
    // gives {0, 1}.
    if (numbers[i] == 0xFFFFFFFFu) break;
    info->devinterface.push_back(numbers[i]);
  }
  if (info->devinterface.empty()) return;
  CritLock devices(&m_csDevices);
  for (auto& [id, slot] : m_devices) {
    CUsbDevice* dev = slot->pDevice.get();
    if (bWholeDeviceOnly && IsInterface(dev)) continue;
    if (!DeviceInfoMatches(dev->GetDeviceInfo(), *info, true)) continue;
    // A list as long as the device's interface count becomes empty, which means the whole device:
    // with three interfaces {0, 1, 2} is cleared and {0, 1} stays. Only the first matching device
    // decides.
    if (info->devinterface.size() == CountInterfaces(id)) info->devinterface.clear();
    break;
  }
}

DWORD CUsbEngine::AddRuleFromApi(const DeviceInfo& infoIn, const DeviceRule& action,
                                 const std::vector<uint32_t>* pInterfaces,
                                 const std::u16string* pTags) {
  CritLock devices(&m_csDevices);
  if (!pInterfaces) return 4;
  DeviceInfo info = infoIn;
  // Interfaces inside infoIn are dropped. Only pInterfaces counts, and only for Share 1; other
  // actions always target the whole device.
  info.devinterface.clear();
  if (action.RuleTTL == 1 && !IdentifiesDevice(info)) return 4;
  if (action.Share == 1) NormalizeInterfaces(&info, *pInterfaces, true);
  return AddRule(info, action, pTags);
}

DWORD CUsbEngine::EditRule(DWORD nRuleId, const DeviceInfo& infoIn, const DeviceRule& action,
                           const std::vector<uint32_t>& interfaces, const std::u16string* pTags,
                           bool bKeepPassword) {
  CritLock devices(&m_csDevices);
  CritLock rules(&m_csRules);
  DeviceInfo info = infoIn;
  NormalizeInterfaces(&info, interfaces, false);
  if (action.RuleTTL == 1 && !IdentifiesDevice(info)) return 4;
  UsbDevRule* rule = FindRuleLocked(nRuleId);
  if (!rule) return 5;
  // The entry is edited in place, tags first, so a full copy is needed to restore it when storing
  // fails.
  const UsbDevRule before = *rule;
  // A null pTags is treated as empty text, so such an edit removes the tags.
  const std::u16string empty;
  SaveRuleTags(rule, pTags ? pTags : &empty);
  DeviceRule stored = action;
  // The old password must be copied over before rule->Rule is overwritten.
  if (bKeepPassword)
    std::memcpy(stored.DevicePass, rule->Rule.DevicePass, sizeof(stored.DevicePass));
  rule->Rule = stored;
  rule->Info.Assign(info);
  const UsbDevRule copy = *rule;
  if (!StoreRuleLocked(copy)) {
    *rule = before;
    return 1;
  }
  // Force is needed because the id stays the same.
  const DWORD result = ApplyRule(copy, true);
  if (m_svc.pApi) m_svc.pApi->SendRule(nullptr, copy);
  return result;
}

DWORD CUsbEngine::CountInterfaces(DWORD nParentUniqId) {
  CritLock devices(&m_csDevices);
  DWORD n = 0;
  for (auto& [id, slot] : m_devices)
    if (IsInterface(slot->pDevice.get()) && ParentOf(slot->pDevice.get()) == nParentUniqId) ++n;
  return n;
}

DWORD CUsbEngine::ReapplyRules() {
  CritLock devices(&m_csDevices);
  // Each device runs the rule it already holds. No matching is done, and the results are not
  // passed on.
  for (auto& [id, slot] : m_devices) slot->pDevice->ApplyRule();
  ApplyPowerSettings();
  return 0;
}

// =============================================================================================
// Tags
// =============================================================================================

DWORD CUsbEngine::SaveRuleTags(UsbDevRule* pRule, const std::u16string* pText) {
  if (!pRule || !pText) return 4;
  CritLock rules(&m_csRules);
  if (!m_svc.pTags) {
    pRule->Tags.clear();
    return 0;
  }
  std::vector<uint32_t> ids;
  // The ids go into a local list first, so a failure leaves the rule's tags as they were.
  if (!m_svc.pTags->SetRuleTags(pRule->RuleId, *pText, &ids)) return 1;
  pRule->Tags = std::move(ids);
  return 0;
}

DWORD CUsbEngine::GetRuleTagsText(const UsbDevRule& rule, std::u16string* pText) {
  // A rule without tags is a success that leaves *pText untouched; code 5 means that tags exist
  // but give no text.
  if (rule.Tags.empty()) return 0;
  CritLock rules(&m_csRules);
  std::u16string text;
  if (!m_svc.pTags || !m_svc.pTags->GetTagsText(rule.Tags, &text) || text.empty()) return 5;
  if (pText) *pText = text;
  return 0;
}

// =============================================================================================
// Empty ports
// =============================================================================================

void CUsbEngine::UpdateEmptyPorts() {
  std::vector<uint64_t> list;
  // The ports are fetched before any lock is taken. Without a plug manager the list stays empty,
  // and the second loop then drops every port.
  if (m_svc.pPlug) m_svc.pPlug->GetEmptyPorts(&list);
  std::sort(list.begin(), list.end());
  // The port rules are read under the rule-list lock, which comes before the port-map lock.
  CritLock rules(&m_csRules);
  CritLock ports(&m_csPorts);
  const bool net = m_svc.pNet && m_svc.pNet->HasNetworkEngine();
  for (uint64_t location : list) {
    // Ports already in the map keep their state here; rule changes reach them through
    // ApplyPortRules.
    if (m_ports.count(location)) continue;
    PortEntry e;
    e.nLocation = static_cast<int64_t>(location);
    FindPortRule(&e.Rule, location, &e.dwFlags);
    e.dwShared = (e.Rule.RuleId != kNoRuleId && e.Rule.Rule.Share == 1) ? 1 : 0;
    e.dwReserved = 0xFFFFFFFFu;
    auto& stored = m_ports[location] = e;
    if (stored.dwShared && net) m_svc.pNet->SendPortInfoToAll(MakePortRecord(stored));
  }
  for (auto it = m_ports.begin(); it != m_ports.end();) {
    // The binary search relies on the sort above. The record of a dropped port has to be made
    // before erase destroys its entry.
    if (std::binary_search(list.begin(), list.end(), it->first)) {
      ++it;
      continue;
    }
    if (it->second.dwShared && net) m_svc.pNet->SendPortInfoToAll(MakePortRecord(it->second));
    it = m_ports.erase(it);
  }
}

std::map<uint64_t, PortEntry> CUsbEngine::GetPorts() {
  // Returns a copy, so the caller can read it without holding the port lock.
  CritLock ports(&m_csPorts);
  return m_ports;
}
