// Rule commands: addrule, editrule, removerule, listrules. A rule travels as the rule record
// followed by a 32-bit tail length, always 0 here.
#include <cstring>
#include <type_traits>

#include "cli/cli_app.h"
#include "cli/cli_fields.h"
#include "cli/cli_output.h"
#include "foundation/apiwire/api_rule_clash.h"

namespace {

// Copies into `to` the fields of `from` whose change bits are set; the interface numbers stay.
void MergeRuleChanges(DWORD mask, const ApiRuleRecord& from, ApiRuleRecord* to) {
  // Each bit is tested on its own, so a mask of 0 leaves `to` as it was. A set bit copies the
  // value even when it is zero or empty, which is how an edit clears a field.
  if (mask & eRuleChangeVid) to->wVid = from.wVid;
  if (mask & eRuleChangePid) to->wPid = from.wPid;
  if (mask & eRuleChangeRevision) to->wRevision = from.wRevision;
  if (mask & eRuleChangeClass) to->wClass = from.wClass;
  if (mask & eRuleChangeSubClass) to->wSubClass = from.wSubClass;
  if (mask & eRuleChangeProtocol) to->wProtocol = from.wProtocol;
  // The whole array is copied, not just the text up to its terminator, so nothing of a longer old
  // serial stays behind the new one.
  if (mask & eRuleChangeSerial) std::memcpy(to->szSerial, from.szSerial, sizeof(to->szSerial));
  if (mask & eRuleChangeLocation) to->u64PortLocation = from.u64PortLocation;
  if (mask & eRuleChangeShare) to->bShare = from.bShare;
  if (mask & eRuleChangeNewName) std::memcpy(to->szNewName, from.szNewName, sizeof(to->szNewName));
  if (mask & eRuleChangeNewSerial)
    std::memcpy(to->szNewSerial, from.szNewSerial, sizeof(to->szNewSerial));
  if (mask & eRuleChangeName) std::memcpy(to->szRuleName, from.szRuleName, sizeof(to->szRuleName));
  // The password and its flag share one bit, so a merged rule cannot pair the new flag with the
  // old password or the reverse.
  if (mask & eRuleChangePassword) {
    std::memcpy(to->szDevicePass, from.szDevicePass, sizeof(to->szDevicePass));
    to->dwPasswordProtected = from.dwPasswordProtected;
  }
  if (mask & eRuleChangeEnable) to->bEnable = from.bEnable;
  if (mask & eRuleChangeTTL) to->bRuleTTL = from.bRuleTTL;
  // For the reset switches the mask carries the value itself, with one bit for on and one for off;
  // from.dwTSmask is not read. With neither bit set the stored switch stays, and if both were set,
  // off would win because it is applied last.
  if (mask & eRuleChangeResetPowerOn) to->dwTSmask |= kTSmaskResetPower;
  if (mask & eRuleChangeResetPowerOff) to->dwTSmask &= ~kTSmaskResetPower;
  if (mask & eRuleChangeResetDeviceOn) to->dwTSmask |= kTSmaskResetDevice;
  if (mask & eRuleChangeResetDeviceOff) to->dwTSmask &= ~kTSmaskResetDevice;
  if (mask & eRuleChangeCachingLevel) to->dwCachingLevel = from.dwCachingLevel;
  if (mask & eRuleChangeForceDisconnect) to->bForceDisconnect = from.bForceDisconnect;
  if (mask & eRuleChangePostponeShare) to->dwPostponeShare = from.dwPostponeShare;
}

// The line end is part of the text, so the formats that print it have none of their own.
const char16_t* PlusMinus(bool on) { return on ? u"+\n" : u"-\n"; }

// ListRules calls this only after setting aside the unreadable records, whose fields beyond the id
// and the key hold nothing to print.
void PrintRuleDetails(const ApiRuleRecord& r) {
  // Rule texts may come from a device (a serial taken over from it), so none reaches the
  // terminal raw.
  CliPrint(u"\n%S\n", CliSafeText(CLI_WIDE(r, szRuleName)));
  CliPrint(u"\tID: %d\n", static_cast<int32_t>(r.nRuleId));
  CliPrint(u"\tHWID: %04x:%04x:%04x\n", r.wVid, r.wPid, r.wRevision);
  CliPrint(u"\tClass: %04x, Subclass: %04x, Protocol: %04x\n", r.wClass, r.wSubClass,
           r.wProtocol);
  CliPrint(u"\tLocation: %s\n", FormatPortLocation(r.u64PortLocation));
  CliPrint(u"\tSerial: %s\n", CliSafeText(CLI_NARROW(r, szSerial)));
  CliPrint(u"\tEnabled: %s", PlusMinus(r.bEnable != 0));
  // Only the value 1 is shown as sharing; anything else reads as prevention, as in the table of
  // ListRules.
  CliPrint(u"\tAction: %s\n", r.bShare == 1 ? u"Share" : u"Prevent form sharing");
  const std::u16string newSerial = CLI_WIDE(r, szNewSerial);
  if (!newSerial.empty()) CliPrint(u"\tSerial to overwrite: %S\n", CliSafeText(newSerial));
  const std::u16string newName = CLI_WIDE(r, szNewName);
  if (!newName.empty()) CliPrint(u"\tDevice description: %S\n", CliSafeText(newName));
  CliPrint(u"\tAction persistence: ");
  if (r.bRuleTTL == 0) {
    CliPrint(u"permanent\n");
  } else if (r.bRuleTTL == 1) {
    CliPrint(u"until the device unplug\n");
  } else if (r.bRuleTTL == 2) {
    CliPrint(u"until the system restart\n");
  }
  CliPrint(u"\tAllow connecting occupied devices: %s", PlusMinus(r.bForceDisconnect == 1));
  CliPrint(u"\tAllow local use: %s", PlusMinus(r.dwPostponeShare != 0));
  CliPrint(u"\tProtect device with password: %s", PlusMinus(r.dwPasswordProtected != 0));
  CliPrint(u"\tTroubleshooting: ");
  if (r.dwTSmask & kTSmaskResetPower) CliPrint(u"Reset power, ");
  if (r.dwTSmask & kTSmaskResetDevice) CliPrint(u"Reset device on share, ");
  // Level 10 prints nothing; every other level is shown, 0 included.
  if (r.dwCachingLevel != 10) CliPrint(u"Approximation = %d", static_cast<int32_t>(r.dwCachingLevel));
  CliPrint(u"\n");
}

// The service keeps a rule that lasts until unplug only for a rule that names one device:
// say so when it refuses one that does not.
void ExplainUnplugRule(DWORD result, const ApiRuleRecord& r) {
  // `result` has to be the code the library returned, not the value ReportApiResult hands back, or
  // this test would compare against the wrong set of codes.
  if (result != eApiResultInvalidParameter || r.bRuleTTL != 1) return;
  // A location of 0 counts as no port, just like kAnyLocation. With VID 046d, PID c52b, no serial
  // and location 0x0401 the rule names one device and no hint follows; with location 0 the hint is
  // printed.
  const bool hasPlace =
      r.szSerial[0] != 0 || (r.u64PortLocation != kAnyLocation && r.u64PortLocation != 0);
  if (r.wVid != kAnyId && r.wPid != kAnyId && hasPlace) return;
  CliPrintErr(
      u"A rule that lasts until unplug (-ap unplug) needs a serial (-s) or a port (-p) "
      u"besides the VID and PID (-id), so that it names one device.\n");
}

}  // namespace

DWORD CKelvardCli::AddRule(const CliCommand& c) {
  const DWORD r = m_lib.Fn().ZqVenAddRule(&c.RulePacket);
  const DWORD result = ReportApiResult(r, u"Cannot create rule: ", u"Rule added successfully.\n");
  // Both helpers get the library's own code and do nothing for codes other than the one they
  // explain. They run after ReportApiResult so that the hint follows the error line, and they
  // leave the returned result alone.
  ExplainUnplugRule(r, c.RulePacket.Rule);
  ExplainRuleClash(r, c.RulePacket.Rule);
  return result;
}

void CKelvardCli::ExplainRuleClash(DWORD code, const ApiRuleRecord& wanted) {
  // The list is fetched only for a clash. If that fails the hint is dropped, since the outcome of
  // the add is already settled.
  if (code != eApiResultAlreadyExists || FetchRulesList() != eCliOk) return;
  // The lambda spells out its reference return type: deduced, it would return a copy, and a
  // pointer to that record would not outlive the search. `held` points into m_rules, so it must be
  // used before the next fetch.
  const ApiRuleRecord* held = ApiFindClashingRule(
      m_rules.items.begin(), m_rules.items.end(),
      [](const CliRuleCopy& copy) -> const ApiRuleRecord& { return copy.Packet.Rule; }, wanted);
  if (!held) return;
  CliPrintErr(u"Rule %u \"%S\" already covers the same devices.\n", held->nRuleId,
              CliSafeText(CLI_WIDE(*held, szRuleName)));
}

DWORD CKelvardCli::EditRule(const CliCommand& c) {
  // The edit sends a complete record, so the stored rule is read first and the changes are laid
  // over a copy of it; whatever the user did not name goes back as it was.
  DWORD r = FetchRulesList();
  if (r != eCliOk) return r;
  const CliRuleCopy* found = nullptr;
  for (const auto& p : m_rules.items)
    if (p.Packet.Rule.nRuleId == c.nRuleId) found = &p;
  if (!found) {
    CliPrintErr(u"Rule with number %u not found", c.nRuleId);
    return eCliFailed;
  }
  ApiRuleRecord merged = found->Packet.Rule;
  MergeRuleChanges(c.dwChangeMask, c.RulePacket.Rule, &merged);
  // The service stores the tag text that follows the record as the rule's tags (none means
  // no tags), so the rule's own tags go back with it.
  const DWORD tail = static_cast<DWORD>(found->Tail.size());
  // Layout: the record, the 32-bit tail length, then the tail bytes. With a 12-byte tail the
  // buffer is sizeof(CliRulePacket) + 12 and the length word holds 12. The copies below rely on
  // the length directly following the record.
  std::vector<BYTE> packet(sizeof(CliRulePacket) + tail);
  std::memcpy(packet.data(), &merged, sizeof(merged));
  std::memcpy(packet.data() + sizeof(ApiRuleRecord), &tail, sizeof(tail));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (tail) std::memcpy(packet.data() + sizeof(CliRulePacket), found->Tail.data(), tail);
  r = m_lib.Fn().ZqVenEditRule(c.nRuleId, packet.data());
  std::memset(packet.data(), 0, packet.size());
  // Only the password is cleared here, because ExplainUnplugRule still reads the other fields of
  // `merged`.
  std::memset(merged.szDevicePass, 0, sizeof(merged.szDevicePass));
  const DWORD result =
      ReportApiResult(r, u"Attempt to edit the rule failed: ", u"Rule edited successfully.\n");
  // The merged rule is judged, not the command's own: a stored rule that already has a serial
  // needs no hint when only its persistence was changed.
  ExplainUnplugRule(r, merged);
  return result;
}

DWORD CKelvardCli::RemoveRule(const CliCommand& c) {
  // Removal by id needs no list, so it sends the id even when it belongs to a rule the loop below
  // would skip.
  if (c.dwRemoveMode == eRemoveById) {
    const DWORD r = m_lib.Fn().ZqVenRemoveRule(c.nRuleId);
    return ReportApiResult(r, u"Attempt to remove the rule failed: ",
                           u"Rule removed successfully.\n");
  }
  DWORD r = FetchRulesList();
  if (r != eCliOk) return r;
  bool matched = false;
  // The loop walks the fetched copy, so removals in the service do not disturb it. Any mode other
  // than by id or by name removes every readable rule.
  for (const auto& copy : m_rules.items) {
    const ApiRuleRecord& rule = copy.Packet.Rule;
    // A stored rule the service cannot read is not in its rule list: nothing to remove.
    if (rule.dwDeviceType == kApiDeviceTypeUnreadableRule) continue;
    const std::u16string name = CLI_WIDE(rule, szRuleName);
    // The comparison is exact, case included, and the loop does not stop at a match, so all rules
    // sharing the name are removed.
    if (c.dwRemoveMode == eRemoveByName && name != c.strRuleName) continue;
    matched = true;
    r = m_lib.Fn().ZqVenRemoveRule(rule.nRuleId);
    // The first failure ends the command; rules removed before it stay removed.
    if (r != 0) {
      CliPrintErr(u"Attempt to remove the rule failed: ");
      PrintApiResult(r);
      return eCliApiFailed;
    }
    CliPrint(u"Rule %S deleted successfully\n", CliSafeText(name));
  }
  // Only the by-name mode fails on no match; removing all rules from an empty list succeeds
  // without output.
  if (c.dwRemoveMode == eRemoveByName && !matched) {
    // A mistyped name removes nothing; that is not a success.
    CliPrintErr(u"Attempt to remove the rule failed: ");
    PrintApiResult(5);
    return eCliApiFailed;
  }
  return eCliOk;
}

DWORD CKelvardCli::ListRules(const CliCommand& c) {
  const DWORD r = FetchRulesList();
  if (r != eCliOk) return r;
  // The heading is for the table only and is printed even when there are no rules; the verbose
  // form labels each value itself.
  if (!c.bVerbose) {
    CliPrint(u"%-3s  %-4s %-4s %-4s  %16s  %9s  %9s  %18s\n", u"ID", u"VID", u"PID", u"REV",
             u"Port", u"Serial", u"Action", u"Rule name");
  }
  for (const auto& copy : m_rules.items) {
    const ApiRuleRecord& rule = copy.Packet.Rule;
    if (rule.dwDeviceType == kApiDeviceTypeUnreadableRule) {
      // A stored rule the service cannot read: its record holds only the id and the key.
      const std::u16string key = CliSafeText(CLI_WIDE(rule, szRuleName));
      if (c.bVerbose)
        CliPrint(u"\nUnreadable rule\n\tID: %d\n\tStored as: %S (kept as it is; it applies to no device)\n",
                 static_cast<int32_t>(rule.nRuleId), key);
      else
        CliPrint(u"%-3d  Unreadable rule %S: its stored values are kept as they are\n",
                 static_cast<int32_t>(rule.nRuleId), key);
      continue;
    }
    if (c.bVerbose) {
      PrintRuleDetails(rule);
      continue;
    }
    // Width and precision together pad and cut a cell: "Prevent" gets two spaces in front to fill
    // 9. Texts are escaped before they are fitted, so an escape counts towards the width with its
    // full length.
    CliPrint(u"%-3d  %04x:%04x:%04x  %16s  %9.9s  %9.9s  %18.18S\n",
             static_cast<int32_t>(rule.nRuleId), rule.wVid, rule.wPid, rule.wRevision,
             FormatPortLocation(rule.u64PortLocation),
             FormatSerialCell(CliSafeText(CLI_NARROW(rule, szSerial))),
             rule.bShare == 1 ? u"Share" : u"Prevent", CliSafeCell(CLI_WIDE(rule, szRuleName), 18));
  }
  return eCliOk;
}
