// The data model's operations on devices, ports and rules, the rule packet, the storing of
// incoming rule packets and the icon refresh.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "foundation/apiwire/api_rule_clash.h"
#include "foundation/yorbkit/locks.h"
#include "gui/app/api_binding.h"
#include "gui/app/shell_data_model.h"
#include "gui/app/shell_model_util.h"
#include "gui/app/shell_strings.h"
#include "pal/byte_order.h"
#include "pal/format.h"
#include "pal/text.h"

using namespace shellmodel;
using yorbkit::__auto_locker;

namespace {

// Carries out the user's commands on devices, ports and rules, and keeps the local copies of rules
// that arrive from the service. A command gets a list id, which stands for a device id or, from
// kRuleListIdBase up, for a rule id plus that base. It looks the record up, lets the view run a
// sheet or dialog where one is needed, and ends in a service call. Rules go out through SendRule,
// which packs record and text; the commands leave m_rules alone, since StoreRule writes incoming
// rules there. m_csData guards the maps and is released before a sheet runs or a call is made.
constexpr size_t kRuleSize = sizeof(ApiRuleRecord);

// The decimal text of a page as the number the service takes (0 for anything else).
DWORD ParseDecimal(const std::u16string& text) {
  const std::u16string t = Trim(text);
  unsigned long long v = 0;
  size_t i = 0;
  // Parsing ends at the first character that is no digit, so "40 ms" gives 40, while "ms" and an
  // empty text give 0.
  for (; i < t.size() && t[i] >= u'0' && t[i] <= u'9'; ++i) {
    v = v * 10 + static_cast<unsigned>(t[i] - u'0');
    // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
    // cannot overflow its 64 bits. Larger numbers saturate: "4294967296" gives 4294967295.
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<DWORD>(v);
}

// Counts char16_t units, not bytes; shorter text passes unchanged.
std::u16string Cut255(const std::u16string& s) { return s.size() > 255 ? s.substr(0, 255) : s; }

}  // namespace

// ---- The rule packet -------------------------------------------------------------------

RulePacket MakeRuleRecordWithText(const ApiRuleRecord& record, const std::u16string& tagText) {
  // Layout: the record, a 4-byte tail length and, if there is text, a 4-byte tag type, a 4-byte
  // count of text bytes and the text without a terminator. For "ab" the text takes 4 bytes, the
  // tail 12 and the packet kRuleSize + 17. Empty text gives a tail length of 0. A packet whose
  // pData is null means failure.
  RulePacket packet;
  const size_t textBytes = tagText.size() * sizeof(char16_t);
  const size_t tail = tagText.empty() ? 0 : 8 + textBytes;
  // The tail length travels in 32 bits, so a longer tail is refused rather than cut.
  if (tail > 0xFFFFFFFFu) return packet;
  const size_t size = kRuleSize + 4 + tail + 1;  // one spare zero after the tail
  // With nothrow a failed allocation comes back as null instead of an exception, and the empty
  // parentheses zero the buffer, which is what makes the spare last byte a zero.
  packet.pData.reset(new (std::nothrow) BYTE[size]());
  if (!packet.pData) return packet;
  packet.cbSize = size;
  BYTE* p = packet.pData.get();
  std::memcpy(p, &record, kRuleSize);
  const DWORD L = static_cast<DWORD>(tail);
  // Copied bytewise because the offset behind the record need not be aligned for a DWORD.
  std::memcpy(p + kRuleSize, &L, 4);
  if (tail) {
    const DWORD type = kApiTagItemText;
    const DWORD n = static_cast<DWORD>(textBytes);
    std::memcpy(p + kRuleSize + 4, &type, 4);
    std::memcpy(p + kRuleSize + 8, &n, 4);
    std::memcpy(p + kRuleSize + 12, tagText.data(), textBytes);
  }
  return packet;
}

// Entry for callers that do not hold m_csData. A null packet is dropped here, because
// StoreRuleLocked reads the packet without testing it.
void CShellDataModel::StoreRule(DWORD ruleId, const BYTE* packet) {
  if (!packet) return;
  __auto_locker data(&m_csData);
  data.Lock();
  StoreRuleLocked(ruleId, packet);
}

// The caller holds m_csData. No packet size is passed, so the packet must contain a whole record,
// the four length bytes and as many tail bytes as that length says. The record is replaced in any
// case; the text changes only if the tail is readable as one.
void CShellDataModel::StoreRuleLocked(DWORD ruleId, const BYTE* packet) {
  ApiRuleRecord rule;
  std::memcpy(&rule, packet, kRuleSize);
  m_rules[ruleId] = rule;
  const ULONGLONG L = pal::GetLe32(packet + kRuleSize);
  // Fewer than 4 bytes cannot hold a tag type, so the rule has no text. This is how a packet built
  // from empty text, with length 0, wipes a text stored earlier.
  if (L < 4) {
    m_ruleTexts[ruleId].clear();
    return;
  }
  const BYTE* tail = packet + kRuleSize + 4;
  if (pal::GetLe32(tail) != kApiTagItemText || L < 8) return;  // any other tail: text unchanged
  const ULONGLONG n = pal::GetLe32(tail + 4);
  // L is at least 8 here, so the subtraction cannot wrap. With L = 12 a count of 4 passes, while a
  // count of 5 would reach past the tail and leaves the old text in place.
  if (n > L - 8) return;
  // The count is in bytes; halving it drops an odd last byte, so 5 bytes give 2 characters.
  std::u16string text(static_cast<size_t>(n / 2), u'\0');
  if (!text.empty()) std::memcpy(text.data(), tail + 8, text.size() * sizeof(char16_t));
  m_ruleTexts[ruleId] = std::move(text);
}

// ---- Helpers ---------------------------------------------------------------------------

std::u16string RuleResultText(uint32_t result, uint32_t otherwiseId) {
  // Results 7 and 8 have texts of their own and ignore otherwiseId; any other result starts from
  // the caller's text.
  if (result == 7) return ShellLoadString(IDS_RULE_EXISTS);
  if (result == 8) return ShellLoadString(IDS_NO_RIGHTS);
  // Why it failed, when the result tells: a stopped service is no refusal of the rule.
  return WithApiFailureCause(ShellLoadString(otherwiseId), result);
}

// Extends the text for result 7 with the id and name of the rule that is in the way. The rules
// come from the caller, so no lock is taken here, and the map must stay unchanged during the call
// because the search returns a pointer into it. If the local copies contain no such rule, the
// general text stands alone.
std::u16string AddRuleResultText(uint32_t result, uint32_t otherwiseId,
                                 const std::map<DWORD, ApiRuleRecord>& rules,
                                 const ApiRuleRecord& wanted) {
  std::u16string text = RuleResultText(result, otherwiseId);
  if (result != 7) return text;
  const ApiRuleRecord* held = ApiFindClashingRule(
      rules.begin(), rules.end(),
      [](const std::pair<const DWORD, ApiRuleRecord>& p) -> const ApiRuleRecord& {
        // The parameter type needs its const key: it matches the map's element type exactly. With
        // a plain DWORD key the pair would be converted to a temporary, and the returned reference
        // would point into an object already gone.
        return p.second;
      },
      wanted);
  if (held)
    text += pal::FormatString(u"\nRule %u \"%s\" already covers the same devices.", held->nRuleId,
                              Wide(held->szRuleName));
  return text;
}

// Subtracts kRuleListIdBase and has FindRule fill the caller's record. The upper bound keeps the
// difference within 32 bits, so the cast cannot turn a large id into another rule's, and it also
// turns down rule id 0xFFFFFFFF.
bool CShellDataModel::RuleForListId(int64_t listId, ApiRuleRecord* out) {
  // List ids -1 to 9999 name no rule.
  if (listId < kRuleListIdBase || listId - kRuleListIdBase > 0xFFFFFFFELL) return false;
  return FindRule(static_cast<DWORD>(listId - kRuleListIdBase), out);
}

void CShellDataModel::Warn(uint32_t stringId) {
  if (m_pView) m_pView->ShowWarning(ShellLoadString(stringId));
}

// Takes the text from RuleResultText, so a duplicate rule or missing rights is named as such and
// stringId-like fallback text serves the rest.
void CShellDataModel::WarnResult(uint32_t result, uint32_t otherwiseId) {
  if (m_pView) m_pView->ShowWarning(RuleResultText(result, otherwiseId));
}

// Service calls pass through m_apiRunner if one is set. The callers hand over lambdas that capture
// their locals by reference and use the result at once, so a runner has to finish the call before
// it returns.
uint32_t CShellDataModel::RunApiCall(const std::function<uint32_t()>& call) {
  return m_apiRunner ? m_apiRunner(call) : call();
}

// Packs the rule and adds it or, with edit set, changes the rule ruleId; for an addition ruleId is
// not used and callers pass 0. Returns 0 on success, the service's result otherwise, or
// ERROR_OUTOFMEMORY if no packet could be built.
uint32_t CShellDataModel::SendRule(DWORD ruleId, bool edit, const ApiRuleRecord& record,
                                   const std::u16string& tags) {
  RulePacket packet = MakeRuleRecordWithText(record, tags);
  if (!packet.pData) return ERROR_OUTOFMEMORY;
  const uint32_t r = RunApiCall([&] {
    return edit ? g_ZqVenApi.ZqVenEditRule(ruleId, packet.Data())
                : g_ZqVenApi.ZqVenAddRule(packet.Data());
  });
  // A device password travels in the packet: it does not stay behind in freed memory.
  volatile BYTE* p = packet.pData.get();
  // Writing through a volatile pointer keeps the loop: plain writes to a buffer that is about to
  // be freed could be removed as having no effect.
  for (size_t i = 0; i < packet.cbSize; ++i) p[i] = 0;
  return r;
}

// ---- Predicates over rows --------------------------------------------------------------

bool CShellDataModel::IsDeviceRule(int64_t listId) {
  ApiRuleRecord rule;
  return RuleForListId(listId, &rule) && IsDeviceRuleRecord(&rule);
}

// Narrower than IsDeviceRule: of the device rules it takes those that share (bShare 1) or prevent
// sharing (bShare 2).
bool CShellDataModel::IsEditableDeviceRule(int64_t listId) {
  ApiRuleRecord rule;
  return RuleForListId(listId, &rule) && IsDeviceRuleRecord(&rule) &&
         (rule.bShare == 1 || rule.bShare == 2);
}

bool CShellDataModel::IsPortRule(int64_t listId) {
  ApiRuleRecord rule;
  return RuleForListId(listId, &rule) && IsPortRuleRecord(&rule);
}

// Looks for a port rule on the device's location that already shares; one with another bShare
// value does not stand in the way. Device and rules are read under one lock, so both come from the
// same state.
bool CShellDataModel::CanSharePort(int64_t listId) {
  if (!IsStarted() || listId > 9999 || listId < 0) return false;
  __auto_locker data(&m_csData);
  data.Lock();
  auto dev = m_devices.find(static_cast<DWORD>(listId));
  if (dev == m_devices.end()) return false;
  for (const auto& [id, rule] : m_rules) {
    if (IsPortRuleRecord(&rule) && rule.u64PortLocation == dev->second.u64PortLocation &&
        rule.bShare == 1)
      return false;
  }
  return true;
}

// Goes from the rule to its port and from there to the devices plugged into it. The port is in use
// if one of them is in a shared state, 5 or 9, and has a client address.
bool CShellDataModel::IsPortInUse(int64_t listId) {
  if (!IsStarted() || listId < kRuleListIdBase) return false;
  __auto_locker data(&m_csData);
  data.Lock();
  auto rule = m_rules.find(static_cast<DWORD>(listId - kRuleListIdBase));
  if (rule == m_rules.end() || !IsPortRuleRecord(&rule->second)) return false;
  for (const auto& [id, dev] : m_devices) {
    if (dev.u64PortLocation == rule->second.u64PortLocation &&
        (dev.dwState == 5 || dev.dwState == 9) && dev.dwClientAddress != kNone)
      return true;
  }
  return false;
}

// ---- Sharing a port, unsharing, removing rules -------------------------------------------

int CShellDataModel::SharePort(int64_t listId) {
  // Returns 1 as soon as the row names a device with a known port, even if the service then
  // refuses the rule; the refusal reaches the user as a warning. 0 means that nothing was tried.
  if (!IsStarted() || listId > 9999 || listId < 0) return 0;
  ApiDeviceRecord dev;
  if (!FindDevice(static_cast<DWORD>(listId), &dev) || dev.u64PortLocation == kNoLocation)
    return 0;
  ApiRuleRecord rule;
  // Clears padding as well as fields, since the record is copied bytewise into the packet.
  std::memset(&rule, 0, sizeof(rule));
  rule.nRuleId = 0;
  // The six kAny values together with a real location are what IsPortRuleRecord looks for. If one
  // of them were set to something else, the rule would no longer count as a port rule.
  rule.wVid = rule.wPid = rule.wRevision = kAny;
  rule.wClass = rule.wSubClass = rule.wProtocol = kAny;
  rule.u64PortLocation = dev.u64PortLocation;
  rule.bShare = 1;
  rule.bEnable = 1;
  // kNone ends the interface list, so in the first place it means an empty list.
  rule.Interfaces[0] = kNone;
  const std::u16string portText = FormatPortLocation(dev.u64PortLocation);
  // Three characters fit a port such as "1-4", while "1-4-2" has five and gives no warning. The
  // user is told, but the sharing goes on.
  if (portText.size() == 3) Warn(IDS_HIGHSPEED_WARNING);
  const std::u16string format = ShellLoadString(IDS_SHARED_PORT_NAME);
  SetWide(rule.szRuleName, Cut255(pal::FormatString(format.c_str(), portText)));
  if (const uint32_t r = SendRule(0, false, rule, {})) WarnResult(r, IDS_CANNOT_ADD_RULE);
  return 1;
}

// As in SharePort, 1 means that the row was dealt with and not that the service agreed; 0 means a
// stopped model or a row that names no device.
int CShellDataModel::UnshareDevice(int64_t listId) {
  if (!IsStarted() || listId > 9999 || listId < 0) return 0;
  ApiDeviceRecord dev;
  if (!FindDevice(static_cast<DWORD>(listId), &dev)) return 0;
  // For any state not listed no call is made, and the row still counts as dealt with.
  switch (dev.dwState) {
    case 3: case 5: case 6: case 9: case 11: break;
    default: return 1;
  }
  if (const uint32_t r = RunApiCall([&] { return g_ZqVenApi.ZqVenUnshareDevice(dev.nDeviceId); }))
    WarnResult(r, IDS_CANNOT_UNSHARE);
  return 1;
}

// Removes nothing if the row stands for another kind of rule. The local copy in m_rules stays as
// it is, whatever the service answers.
int CShellDataModel::RemoveDeviceRule(int64_t listId) {
  ApiRuleRecord rule;
  if (!IsStarted() || !RuleForListId(listId, &rule) || !IsDeviceRuleRecord(&rule)) return 0;
  if (const uint32_t r = RunApiCall([&] { return g_ZqVenApi.ZqVenRemoveRule(rule.nRuleId); }))
    WarnResult(r, IDS_CANNOT_REMOVE_RULE);
  return 1;
}

// Counterpart of RemoveDeviceRule; the predicate is the sole difference and keeps a port command
// from deleting a device's rule.
int CShellDataModel::RemovePortRule(int64_t listId) {
  ApiRuleRecord rule;
  if (!IsStarted() || !RuleForListId(listId, &rule) || !IsPortRuleRecord(&rule)) return 0;
  if (const uint32_t r = RunApiCall([&] { return g_ZqVenApi.ZqVenRemoveRule(rule.nRuleId); }))
    WarnResult(r, IDS_CANNOT_REMOVE_RULE);
  return 1;
}

// ---- Advanced sharing ------------------------------------------------------------------

int CShellDataModel::AdvancedShare(int64_t listId, int mode) {
  // Works in three steps: the sheet is filled under m_csData, run without it, and, if confirmed
  // with mode 1, turned into a rule under a second lock and sent after that. In any other mode the
  // pages are read-only and at most a changed description is sent. Each path returns 0, so the
  // result says nothing about success.
  if (!IsStarted() || listId < 0 || listId > 0xFFFFFFFELL || !m_pView) return 0;
  const bool sharing = mode == 1;
  const DWORD deviceId = static_cast<DWORD>(listId);
  DevicePropertiesSheet sheet;
  // Runs parallel to the sheet's entries by index, so the checks can be compared once the user is
  // done.
  std::vector<bool> initialChecks;
  {
    __auto_locker data(&m_csData);
    data.Lock();
    auto devIt = m_devices.find(deviceId);
    if (devIt == m_devices.end()) return 0;
    const ApiDeviceRecord& dev = devIt->second;
    // Points into m_rules and is valid only while this lock is held, which is why the second block
    // looks the rule up anew.
    const ApiRuleRecord* own = nullptr;
    if (dev.nRuleId != kNone) {
      auto r = m_rules.find(dev.nRuleId);
      if (r != m_rules.end()) own = &r->second;
    }
    // Pages are editable when sharing, unless their rule has bEnable 2; a page without a rule is
    // editable too.
    auto readOnly = [&](const ApiRuleRecord* rule) {
      return !sharing || (rule && rule->bEnable == 2);
    };
    // The rule behind the General page starts as the device's own and can be replaced by an
    // interface's rule in the loop.
    const ApiRuleRecord* shown = own;
    if (dev.nParentId == kNone) {
      for (const auto& [id, iface] : m_devices) {
        if (iface.nParentId != dev.nDeviceId) continue;
        InterfaceEntry entry;
        entry.nInterface = iface.nInterfaceCount;  // an interface's own number
        entry.strName = Wide(iface.szName);
        const ApiRuleRecord* ifaceRule = nullptr;
        if (iface.nRuleId != kNone) {
          auto r = m_rules.find(iface.nRuleId);
          if (r != m_rules.end()) ifaceRule = &r->second;
        }
        if (ifaceRule) {
          entry.bChecked = ifaceRule->bShare == 1;
          // The last interface visited that has a rule decides what the General page shows, even
          // over the device's own rule.
          shown = ifaceRule;
        } else {
          entry.bChecked = dev.dwState != 9;
        }
        sheet.Interfaces.Entries.push_back(entry);
        initialChecks.push_back(entry.bChecked);
      }
      sheet.Interfaces.bReadOnly = readOnly(own);
    }
    sheet.strCaption = ShellLoadString(IDS_DEVICE_PROPERTIES);
    GeneralPageData& g = sheet.General;
    if (dev.bNickNameSet != 0) g.strDescription = Wide(dev.szNickName);
    g.strName = Wide(dev.szName);
    g.Ident = IdentOf(dev);
    g.dwDeviceType = dev.dwDeviceType;
    g.strPortText = FormatPortLocation(dev.u64PortLocation);
    if (shown) {
      g.bShare = shown->bShare;
      g.bForceDisconnect = shown->bForceDisconnect;
      g.bRuleTTL = shown->bRuleTTL;
      g.dwPostponeShare = shown->dwPostponeShare;
      auto t = m_ruleTexts.find(shown->nRuleId);
      if (t != m_ruleTexts.end()) g.strTagText = t->second;
    } else if (sharing) {
      // Without a rule the page opens with sharing turned on, as the user asked to share.
      g.bShare = 1;
    }
    g.bReadOnly = readOnly(shown);
    sheet.bHasInterfaces = !sheet.Interfaces.Entries.empty();
    if (sharing) {
      sheet.bHasTroubleshooting = true;
      sheet.bHasAuthentication = true;
      // These two pages follow the device's own rule, not the one shown on the General page.
      // Without one they start from fixed values; the caching time is a text here and becomes a
      // number again in ParseDecimal.
      if (own) {
        sheet.Troubleshooting.dwTSmask = own->dwTSmask;
        sheet.Troubleshooting.dwApproximation = own->dwCachingLevel;
        sheet.Troubleshooting.strCachingTime =
            pal::FormatString(u"%u", static_cast<unsigned>(own->dwIsochCachingTime));
        sheet.Authentication.dwProtected = own->dwPasswordProtected;
      } else {
        sheet.Troubleshooting.dwTSmask = 0;
        sheet.Troubleshooting.dwApproximation = 10;
        sheet.Troubleshooting.strCachingTime = u"40";
        sheet.Authentication.dwProtected = 0;
      }
      sheet.Troubleshooting.bReadOnly = readOnly(own);
      sheet.Authentication.bReadOnly = readOnly(own);
    }
  }
  // Remembered so that the nickname is sent only after a real change.
  const std::u16string shownDescription = sheet.General.strDescription;

  // The sheet runs without any lock held.
  const bool ok = m_pView->RunDeviceSheet(sheet);
  if (ok && sharing) {
    const GeneralPageData& g = sheet.General;
    bool interfacesChanged = false;
    std::vector<DWORD> checked;
    for (size_t i = 0; i < sheet.Interfaces.Entries.size(); ++i) {
      const InterfaceEntry& e = sheet.Interfaces.Entries[i];
      // The index test protects initialChecks in case the sheet hands back more entries than it
      // was given.
      if (i < initialChecks.size() && initialChecks[i] != e.bChecked) interfacesChanged = true;
      if (e.bChecked) checked.push_back(e.nInterface);
    }
    // Sorted first because std::unique drops just neighbouring duplicates: 2, 0, 2 becomes 0, 2.
    // The list is then cut to one less than the array holds, which leaves a place for the closing
    // kNone.
    std::sort(checked.begin(), checked.end());
    checked.erase(std::unique(checked.begin(), checked.end()), checked.end());
    if (checked.size() > kApiRuleInterfaces - 1) checked.resize(kApiRuleInterfaces - 1);

    // kAdd and kAddFromRule both add a rule; they are kept apart because a failure of the second
    // is reported as a failed edit, which is what the user attempted.
    enum class Send { kNone, kAdd, kEdit, kAddFromRule };
    Send send = Send::kNone;
    ApiRuleRecord out;
    std::memset(&out, 0, sizeof(out));
    DWORD editId = 0;
    std::u16string tags = g.strTagText;
    {
      __auto_locker data(&m_csData);
      data.Lock();
      auto devIt = m_devices.find(deviceId);
      // The device may have gone while the sheet was open; then send stays kNone and no rule goes
      // out.
      if (devIt != m_devices.end()) {
        const ApiDeviceRecord& dev = devIt->second;
        ApiIdentBlock ident = g.Ident;
        // Ends the serial number whatever the sheet returned, so the test below and later reads
        // stop inside the array.
        ident.szSerial[sizeof(ident.szSerial) - 1] = 0;
        // With a serial number the rule follows the device to other ports. Without one the
        // location stays, as it is then what tells the device apart.
        if (ident.szSerial[0] != 0) ident.u64PortLocation = kNoLocation;  // any port
        const ApiRuleRecord* existing = nullptr;
        if (dev.nRuleId != kNone) {
          auto r = m_rules.find(dev.nRuleId);
          if (r != m_rules.end()) existing = &r->second;
        }
        // A device without a rule of its own may be governed through an interface; the first such
        // rule found is taken as the one to change.
        if (!existing) {
          for (const auto& [id, iface] : m_devices) {
            if (iface.nParentId != dev.nDeviceId || iface.nRuleId == kNone) continue;
            auto r = m_rules.find(iface.nRuleId);
            if (r != m_rules.end()) {
              existing = &r->second;
              break;
            }
          }
        }
        auto applyPages = [&](ApiRuleRecord* r) {
          r->bShare = g.bShare;
          r->bForceDisconnect = g.bForceDisconnect;
          r->bRuleTTL = g.bRuleTTL;
          r->dwPostponeShare = g.dwPostponeShare;
          // Saving the pages enables the rule, so a stored rule with another bEnable value differs
          // in the comparison below and is sent even if nothing else changed.
          r->bEnable = 1;
          r->dwTSmask = sheet.Troubleshooting.dwTSmask;
          r->dwCachingLevel = sheet.Troubleshooting.dwApproximation;
          r->dwIsochCachingTime = ParseDecimal(sheet.Troubleshooting.strCachingTime);
          r->dwPasswordProtected = sheet.Authentication.dwProtected;
        };
        auto applyInterfaces = [&](ApiRuleRecord* r) {
          size_t i = 0;
          // The list was cut beforehand, so i is still a valid index for kNone after the loop.
          for (; i < checked.size(); ++i) r->Interfaces[i] = checked[i];
          r->Interfaces[i] = kNone;
          // A choice of interfaces ties the rule to the port the device is on now: the serial
          // number is cleared, and the class fields match anything.
          std::memset(r->szSerial, 0, sizeof(r->szSerial));
          r->u64PortLocation = dev.u64PortLocation;
          r->wClass = r->wSubClass = r->wProtocol = kAny;
        };
        if (!existing) {
          SetIdent(&out, ident);
          SetWide(out.szRuleName, Wide(dev.szName));
          applyPages(&out);
          if (out.dwPasswordProtected != 0)
            SetWide(out.szDevicePass, Cut255(sheet.Authentication.strPassword));
          if (sheet.bHasInterfaces) {
            applyInterfaces(&out);
          } else {
            for (DWORD& n : out.Interfaces) n = 0;
            out.Interfaces[0] = kNone;
          }
          send = Send::kAdd;
        } else {
          out = *existing;
          applyPages(&out);
          // The stored password is never sent back: the field is emptied and refilled only if the
          // rule is protected and the user typed a new one.
          std::memset(out.szDevicePass, 0, sizeof(out.szDevicePass));
          if (out.dwPasswordProtected != 0 && sheet.Authentication.bPasswordChanged)
            SetWide(out.szDevicePass, Cut255(sheet.Authentication.strPassword));
          std::u16string storedTags;
          auto t = m_ruleTexts.find(existing->nRuleId);
          if (t != m_ruleTexts.end()) storedTags = t->second;
          // An untouched sheet sends nothing. The interfaces are compared by their checks, because
          // applyInterfaces has not run on the copy yet and would alter more than the list.
          const bool same = std::memcmp(&out, existing, sizeof(out)) == 0 &&
                            !interfacesChanged && tags == storedTags;
          if (!same) {
            if (interfacesChanged) applyInterfaces(&out);
            // A rule made for this device is edited in place. Another kind of rule may govern more
            // devices, so it stays as it is and a separate rule is added.
            if (IsDeviceRuleRecord(existing)) {
              editId = existing->nRuleId;
              send = Send::kEdit;
            } else {
              // Governed by a port or class rule: a rule of the device's own.
              SetIdent(&out, IdentOf(dev));
              send = Send::kAddFromRule;
            }
          }
        }
      }
    }
    // The rule goes to the service after the lock is released.
    if (send == Send::kAdd) {
      if (const uint32_t r = SendRule(0, false, out, tags)) WarnResult(r, IDS_CANNOT_ADD_RULE);
    } else if (send == Send::kEdit) {
      if (const uint32_t r = SendRule(editId, true, out, tags)) WarnResult(r, IDS_CANT_EDIT_RULE);
    } else if (send == Send::kAddFromRule) {
      if (const uint32_t r = SendRule(0, false, out, tags)) WarnResult(r, IDS_CANT_EDIT_RULE);
    }
    std::memset(out.szDevicePass, 0, sizeof(out.szDevicePass));
  }
  // The nickname is no part of the rule and has its own call, made even if no rule was sent or
  // sending failed.
  if (ok && sheet.General.strDescription != shownDescription) {
    if (RunApiCall([&] {
          return g_ZqVenApi.ZqVenEditNickName(deviceId, sheet.General.strDescription.c_str());
        }) != 0)
      Warn(IDS_CANNOT_CHANGE_NICKNAME);
  }
  m_pView->FocusList();
  return 0;
}

// ---- Port and rule properties ----------------------------------------------------------

bool CShellDataModel::EditPortProperties(int64_t listId) {
  // Returns true once the sheet has been shown, whether it was confirmed or not, and also if the
  // service refused the change.
  if (!IsStarted() || !m_pView) return false;
  ApiRuleRecord rule;
  std::u16string tags;
  {
    __auto_locker data(&m_csData);
    data.Lock();
    // The rule and its text are copied under one lock, so they belong together and can be used
    // after its release.
    if (!RuleForListId(listId, &rule)) return false;
    auto t = m_ruleTexts.find(rule.nRuleId);
    if (t != m_ruleTexts.end()) tags = t->second;
  }
  PortPropertiesSheet sheet;
  sheet.strCaption = ShellLoadString(IDS_PORT_PROPERTIES);
  bool ok = false;
  sheet.strPortName = GetPortName(rule.u64PortLocation, &ok);
  sheet.strPortText = FormatPortLocation(rule.u64PortLocation);
  if (!ok) sheet.strPortName = sheet.strPortText;
  // What the name box shows before the user touches it: a port without a name shows its
  // location there, which is no name of its own.
  const std::u16string shownName = sheet.strPortName;
  sheet.bShare = rule.bShare;
  sheet.bForceDisconnect = rule.bForceDisconnect;
  sheet.bRuleTTL = rule.bRuleTTL;
  sheet.dwPostponeShare = rule.dwPostponeShare;
  sheet.bEnable = rule.bEnable;
  sheet.strTagText = tags;
  if (m_pView->RunPortSheet(sheet)) {
    // Starts from the record copied before the sheet ran, so fields that the sheet does not offer
    // go back with the values they had then.
    ApiRuleRecord copy = rule;
    copy.bShare = sheet.bShare;
    copy.bForceDisconnect = sheet.bForceDisconnect;
    copy.bRuleTTL = sheet.bRuleTTL;
    copy.dwPostponeShare = sheet.dwPostponeShare;
    if (const uint32_t r = SendRule(copy.nRuleId, true, copy, sheet.strTagText))
      WarnResult(r, IDS_CANT_EDIT_RULE);
    // A name is stored only when the user changed the text; an unnamed port keeps showing
    // "USB Port <location>" rather than its bare location as a name.
    const bool typed = sheet.strPortName != shownName && (ok || !sheet.strPortName.empty());
    // Emptying the box of a port that has a name sends the empty name. Emptying it for a port
    // without one sends nothing, as there was no name to remove.
    if (typed) {
      RunApiCall([&] {
        return g_ZqVenApi.ZqVenSetPortName(rule.u64PortLocation, sheet.strPortName.c_str());
      });
    }
  }
  return true;
}

bool CShellDataModel::EditRuleProperties(int64_t listId) {
  // Edits a device rule from its own row, without needing the device. Returns false if no sheet
  // could be shown, and true after it was, whatever the user chose.
  if (!IsStarted() || !m_pView) return false;
  DevicePropertiesSheet sheet;
  ApiRuleRecord rule;
  {
    __auto_locker data(&m_csData);
    data.Lock();
    if (!RuleForListId(listId, &rule) || !IsDeviceRuleRecord(&rule)) return false;
    sheet.strCaption = ShellLoadString(IDS_DEVICE_PROPERTIES);
    GeneralPageData& g = sheet.General;
    g.bReadOnly = true;
    g.bHideDescription = true;
    g.strName = Wide(rule.szRuleName);
    g.Ident = IdentOf(rule);
    g.dwDeviceType = kApiDeviceTypeOther;
    g.strPortText = FormatPortLocation(rule.u64PortLocation);
    g.bShare = rule.bShare;
    g.bForceDisconnect = rule.bForceDisconnect;
    g.bRuleTTL = rule.bRuleTTL;
    g.dwPostponeShare = rule.dwPostponeShare;
    auto t = m_ruleTexts.find(rule.nRuleId);
    if (t != m_ruleTexts.end()) g.strTagText = t->second;
    sheet.bHasTroubleshooting = true;
    sheet.Troubleshooting.dwTSmask = rule.dwTSmask;
    sheet.Troubleshooting.dwApproximation = rule.dwCachingLevel;
    sheet.Troubleshooting.strCachingTime =
        pal::FormatString(u"%u", static_cast<unsigned>(rule.dwIsochCachingTime));
  }
  if (m_pView->RunDeviceSheet(sheet)) {
    // Carries the finished record out of the locked block, so that SendRule runs without m_csData;
    // it stays empty if there is nothing to send.
    std::optional<ApiRuleRecord> send;
    {
      __auto_locker data(&m_csData);
      data.Lock();
      // Looked up again because the rule may have been changed or removed while the sheet was
      // open. The sheet's values are laid over the present record, so other fields keep their
      // latest state, and a removed rule is not brought back.
      auto stored = m_rules.find(rule.nRuleId);
      if (stored != m_rules.end() && IsDeviceRuleRecord(&stored->second)) {
        ApiRuleRecord copy = stored->second;
        copy.bShare = sheet.General.bShare;
        copy.bForceDisconnect = sheet.General.bForceDisconnect;
        copy.bRuleTTL = sheet.General.bRuleTTL;
        copy.dwPostponeShare = sheet.General.dwPostponeShare;
        copy.dwTSmask = sheet.Troubleshooting.dwTSmask;
        copy.dwCachingLevel = sheet.Troubleshooting.dwApproximation;
        copy.dwIsochCachingTime = ParseDecimal(sheet.Troubleshooting.strCachingTime);
        if (std::memcmp(&copy, &stored->second, sizeof(copy)) != 0) {
          std::memcpy(copy.Interfaces, stored->second.Interfaces, sizeof(copy.Interfaces));
          send = copy;
        }
      }
    }
    if (send) {
      if (const uint32_t r = SendRule(send->nRuleId, true, *send, sheet.General.strTagText))
        WarnResult(r, IDS_CANT_EDIT_RULE);
    }
  }
  m_pView->FocusList();
  return true;
}

// ---- Rules dialog and port label -------------------------------------------------------

void CShellDataModel::ShowRulesDialog() {
  if (!IsStarted() || !m_pView) return;
  RulesDialogData data;
  {
    __auto_locker lock(&m_csData);
    lock.Lock();
    // The dialog works on copies of the three maps, taken in one go, so that it needs no lock
    // while it is open and the model can go on storing rules.
    data.Rules = m_rules;
    data.Devices = m_devices;
    data.RuleTexts = m_ruleTexts;
    // Set and cleared under m_csData, and true for as long as the dialog runs.
    m_bRulesDialogOpen = true;
  }
  // Without a link the dialog still opens, with the reason to show in place of a working service.
  if (m_nLinkUp.load() == 0) data.strUnavailable = ApiFailureCause(20);
  m_pView->RunRulesDialog(data);
  {
    __auto_locker lock(&m_csData);
    lock.Lock();
    m_bRulesDialogOpen = false;
  }
  m_pView->FocusList();
}

int CShellDataModel::LabelPort(int64_t listId) {
  // Returns 1 after a stored name and also after a cancelled dialog; 0 means an unsuitable row or
  // a call that failed.
  if (!IsStarted() || !m_pView || listId < 0) return 0;
  ULONGLONG location;
  // Ids up to 9999 are devices and the rest are rules. Both lead to a location, which is what a
  // port name belongs to.
  if (listId <= 9999) {
    ApiDeviceRecord dev;
    if (!FindDevice(static_cast<DWORD>(listId), &dev)) return 0;
    location = dev.u64PortLocation;
  } else {
    ApiRuleRecord rule;
    if (!RuleForListId(listId, &rule)) return 0;
    if (!IsDeviceRuleRecord(&rule) && !IsPortRuleRecord(&rule)) return 0;
    location = rule.u64PortLocation;
  }
  bool ok = false;
  // The label goes into the dialog as the present name, empty if there is none, and is sent as the
  // dialog leaves it.
  std::u16string label = GetPortName(location, &ok);
  if (!m_pView->RunPortLabelDialog(FormatPortLocation(location), label)) return 1;
  return RunApiCall([&] { return g_ZqVenApi.ZqVenSetPortName(location, label.c_str()); }) == 0 ? 1
                                                                                              : 0;
}

// ---- Icon refresh ----------------------------------------------------------------------

bool CShellDataModel::RefreshDeviceByIds(WORD vid, WORD pid, WORD revision) {
  // The event lock is taken before the data lock and held until the row is done. Code that needs
  // both must keep this order, or two threads could wait for each other.
  __auto_locker events(&m_csEvents);
  events.Lock();
  std::optional<ApiDeviceRecord> found;
  {
    __auto_locker data(&m_csData);
    data.Lock();
    if (!IsStarted()) return false;
    for (const auto& [id, dev] : m_devices) {
      // Interfaces are passed over since they have no row. The search ends at the first device
      // with these ids.
      if (dev.nParentId == kNone && dev.wVid == vid && dev.wPid == pid &&
          dev.wRevision == revision) {
        found = dev;
        break;
      }
    }
  }
  if (!found) return false;
  // Runs on a copy after m_csData is released, because building the row may ask the service or
  // look up a host name. The device's own id is passed as the previous one, as the row keeps its
  // id.
  UpdateDeviceRow(&*found, found->nDeviceId);
  return true;
}
