// Device and port commands: list, share, unshare, shareport, unshareport, disconnect.
#include <cstring>
#include <type_traits>

#include "cli/cli_app.h"
#include "cli/cli_fields.h"
#include "cli/cli_output.h"

namespace {

// Carries out the device and port commands, either by calling the library for one device id or by
// adding and removing sharing rules. Whole devices and their interfaces share one fetched list,
// m_devices.items: nParentId is kNoId for a whole device and the owner's id for an interface. A
// handler that reads a list fetches it first, and FindDevice and FindMatchingRule then return
// pointers into it. Rules to add and records to match both start from InitCommandRule, so an
// unshare looks for the same defaults that a share wrote.
enum View { kTable = 0, kVerbose = 1, kBrief = 2 };

// The nickname wins over the device's own name when it is not empty. The text is returned as the
// record holds it, so it must pass through CliSafeText or CliSafeCell before it is printed.
std::u16string RawName(const ApiDeviceRecord& r) {
  std::u16string nick = CLI_WIDE(r, szNickName);
  return nick.empty() ? CLI_WIDE(r, szName) : nick;
}

// Every text of a device record is shown through CliSafeText: it comes from the device.
std::u16string DisplayedName(const ApiDeviceRecord& r) { return CliSafeText(RawName(r)); }

std::u16string SerialText(const ApiDeviceRecord& r) { return CliSafeText(CLI_NARROW(r, szSerial)); }

// The rule record of share -a, unshare -a, shareport and unshareport.
void InitCommandRule(ApiRuleRecord* r) {
  // Clearing the whole record leaves its text fields empty, so a caller may copy in fewer bytes
  // than a field holds and the text still ends where it should.
  std::memset(r, 0, sizeof(*r));
  // These wildcards also count when a rule is looked up: FindMatchingRule compares them as plain
  // values, so a field left at kAnyId matches only a rule that holds kAnyId too.
  r->wVid = r->wPid = r->wRevision = kAnyId;
  r->wClass = r->wSubClass = r->wProtocol = kAnyId;
  r->u64PortLocation = kAnyLocation;
  r->bShare = 1;
  r->bEnable = 1;
  r->dwCachingLevel = kDefaultCachingLevel;
  // No interface numbers: the rule is for whole devices.
  r->Interfaces[0] = kNoId;
}

}  // namespace

// Each byte is one tier of the port path, lowest byte first, and the first zero byte ends the
// path. For example 0x0201 gives "1-2". The two special values must be tested first: all ones
// would otherwise print as eight times 255, and 0 as an empty text.
std::u16string FormatPortLocation(ULONGLONG location) {
  if (location == kAnyLocation) return u"unknown";
  if (location == 0) return u"Any";
  std::u16string s;
  for (int tier = 0; tier < 8; ++tier) {
    const unsigned b = static_cast<unsigned>((location >> (8 * tier)) & 0xFF);
    if (b == 0) break;
    if (!s.empty()) s += u"-";
    s += pal::FormatString(u"%u", b);
  }
  return s;
}

// Short serials are padded on the left to seven characters inside the quotes, so "ABC" takes nine
// columns, quotes included. From eight characters on, only the first four are kept, followed by
// the cut mark.
std::u16string FormatSerialCell(const std::u16string& serial) {
  if (serial.empty()) return u"\"\"";
  if (serial.size() < 8) return pal::FormatString(u"\"%7.7s\"", serial);
  // Cut with the same mark as the names (see CliCutMark).
  return pal::FormatString(u"\"%4.4s%s\"", serial, std::u16string(CliCutMark()));
}

CKelvardCli::Peer CKelvardCli::ConnectedPeer(const ApiDeviceRecord& r) {
  // The alias setting is asked for at the first connected device and kept for the run. A failed
  // call counts as "do not show" and is not repeated.
  if (m_nShowAliases < 0) {
    DWORD show = 0;
    m_nShowAliases =
        (m_lib.Fn().ZqVenGetAliasSettings(nullptr, 0, &show, 0, nullptr) == 0 && show) ? 1 : 0;
  }
  Peer p;
  const std::u16string alias = CLI_WIDE(r, szClientIdentify);
  if (m_nShowAliases == 1 && !alias.empty()) {
    p.kind = Peer::kAlias;
    p.name = CliSafeText(alias);
    return p;
  }
  std::string host;
  // Without a resolver, or when the lookup fails, the peer stays kPlain and the status says only
  // that the device is connected. Host names are not cached, so each connected device or interface
  // shown costs its own lookup.
  if (m_pfnResolve && m_pfnResolve(r.dwClientAddress, &host)) {
    p.kind = Peer::kHost;
    p.name = CliSafeText(host);
  }
  return p;
}

// The status word of a device or interface in one view; the verbose and brief views carry
// their own line end for a connected device.
std::u16string CKelvardCli::StatusWord(const ApiDeviceRecord& r, int view) {
  switch (r.dwState) {
    case 3: return view == kBrief ? u"Sharing\n" : u"Sharing";
    case 4: return view == kBrief ? u"Unsharing\n" : u"Unsharing";
    case 7: return view == kBrief ? u" (unshared)\n" : u"Unshared";
    // Shared while the device stays in local use until a client connects.
    case 6: return view == kBrief ? u" (local use)\n" : u"Local use";
    // Held by another program.
    case 10: return view == kBrief ? u" (busy)\n" : u"Busy";
    case 11: return view == kBrief ? u" (share failed)\n" : u"Share failed";
    case 12: return view == kBrief ? u" (unshare failed)\n" : u"Unshare failed";
    case 5:
    case 9: {
      // In these two states the client address tells shared from connected: kNoId means that no
      // client holds the device.
      if (r.dwClientAddress == kNoId) return view == kBrief ? u" (shared)\n" : u"Shared";
      // The table returns before ConnectedPeer, so it needs neither the alias setting nor a host
      // lookup, which may be slow.
      if (view == kTable) return u"Connected";
      const Peer p = ConnectedPeer(r);
      if (view == kVerbose) {
        if (p.kind == Peer::kAlias) return pal::FormatString(u"Connected to %s(Alias)\n", p.name);
        if (p.kind == Peer::kHost) return pal::FormatString(u"Connected to %s\n", p.name);
        return u"Connected\n";
      }
      if (p.kind == Peer::kAlias) return pal::FormatString(u" (connected to %s(Alias))\n", p.name);
      if (p.kind == Peer::kHost) return pal::FormatString(u" (connected to %s)\n", p.name);
      return u" (connected)\n";
    }
    default:
      return view == kBrief ? u" (unknown status)\n" : u"Unknown";
  }
}

void CKelvardCli::PrintDeviceRow(const ApiDeviceRecord& r, bool interfaces) {
  // Status and serial cells are exactly nine columns wide, so a longer status is cut: "Share
  // failed" shows as "Share fai". The name goes in raw because CliSafeCell prepares it for its 18
  // columns.
  CliPrint(u"%-3d  %04x:%04x:%04x  %16s  %9.9s  %9.9s  %18.18S\n", static_cast<int32_t>(r.nDeviceId),
           r.wVid, r.wPid, r.wRevision, FormatPortLocation(r.u64PortLocation),
           StatusWord(r, kTable), FormatSerialCell(SerialText(r)), CliSafeCell(RawName(r), 18));
  if (!interfaces) return;
  // Interfaces are found by scanning the whole list for this device's id as their parent; they
  // need not stand next to their device.
  for (const auto& i : m_devices.items) {
    if (i.nParentId != r.nDeviceId) continue;
    CliPrint(u"\t- interfaceID:%d - %ls - %s\n", static_cast<int32_t>(i.nDeviceId),
             DisplayedName(i), StatusWord(i, kTable));
  }
}

void CKelvardCli::PrintDeviceVerbose(const ApiDeviceRecord& r, bool interfaces) {
  CliPrint(u"\n%S\n", DisplayedName(r));
  CliPrint(u"\tID: %d\n", static_cast<int32_t>(r.nDeviceId));
  CliPrint(u"\tHWID: %04x:%04x:%04x\n", r.wVid, r.wPid, r.wRevision);
  CliPrint(u"\tLocation: %s\n", FormatPortLocation(r.u64PortLocation));
  CliPrint(u"\tSerial: %s\n", SerialText(r));
  const std::u16string status = StatusWord(r, kVerbose);
  // In the verbose view only the connected texts bring their own line end. Without this test a
  // connected device would be followed by an empty line, or any other status would run into the
  // next line.
  if (!status.empty() && status.back() == u'\n') {
    CliPrint(u"\tStatus: %s", status);
  } else {
    CliPrint(u"\tStatus: %s\n", status);
  }
  if (!interfaces) return;
  for (const auto& i : m_devices.items) {
    if (i.nParentId != r.nDeviceId) continue;
    CliPrint(u"\t\t- interfaceID:%d - %ls - ", static_cast<int32_t>(i.nDeviceId), DisplayedName(i));
    const std::u16string s = StatusWord(i, kVerbose);
    if (!s.empty() && s.back() == u'\n') {
      CliPrint(u"%s", s);
    } else {
      CliPrint(u"%s\n", s);
    }
  }
}

void CKelvardCli::PrintDeviceBrief(const ApiDeviceRecord& r, bool interfaces) {
  CliPrint(u"devID:%d - %ls ", static_cast<int32_t>(r.nDeviceId), DisplayedName(r));
  // Every brief status ends with a line end, so none is added here; a new state in StatusWord must
  // keep to that.
  CliPrint(u"%s", StatusWord(r, kBrief));
  if (!interfaces) return;
  for (const auto& i : m_devices.items) {
    if (i.nParentId != r.nDeviceId) continue;
    CliPrint(u" - intrefaceID:%d - %ls ", static_cast<int32_t>(i.nDeviceId), DisplayedName(i));
    CliPrint(u"%s", StatusWord(i, kBrief));
  }
}

// With a device id given, the id is checked before anything is printed, so a failed lookup leaves
// standard output empty. Without one, an empty list is still a success and prints just the
// heading, or an empty line in the short form.
DWORD CKelvardCli::ListDevices(const CliCommand& c) {
  const DWORD r = FetchDeviceList();
  if (r != eCliOk) return r;
  if (c.bHasDeviceId && !FindDevice(c.nDeviceId)) {
    // A device between drivers is missing from the list for a moment; the service tells it
    // apart from an unknown id when asked for its interfaces (the list is closed, so what it
    // sends then is dropped).
    if (m_lib.Fn().ZqVenGetInterfacesList(c.nDeviceId) == eApiResultSwitching) {
      PrintApiResult(eApiResultSwitching);
    } else {
      CliPrintErr(u"Not found.\n");
    }
    return eCliFailed;
  }
  if (!c.bShort && !c.bVerbose && !c.bAltStyle) {
    CliPrint(u"%-3s  %-4s %-4s %-4s  %16s  %9s  %9s  %18s\n", u"ID", u"VID", u"PID", u"REV",
             u"Location", u"Status", u"Serial", u"Device name");
  }
  int shortIds = 0;
  for (const auto& d : m_devices.items) {
    // Interfaces are skipped here; the print methods show them under their device when bInterfaces
    // is set.
    if (d.nParentId != kNoId) continue;
    if (c.bHasDeviceId && d.nDeviceId != c.nDeviceId) continue;
    // If several formats are set, the short one wins over the brief one and the brief one over the
    // verbose one. The heading above is printed only when none of the three is set.
    if (c.bShort) {
      // The separator goes before each id but the first, so ids 3, 5 and 8 print as "3 5 8" with
      // no trailing space.
      CliPrint(shortIds++ ? u" %d" : u"%d", static_cast<int32_t>(d.nDeviceId));
    } else if (c.bAltStyle) {
      PrintDeviceBrief(d, c.bInterfaces);
    } else if (c.bVerbose) {
      PrintDeviceVerbose(d, c.bInterfaces);
    } else {
      PrintDeviceRow(d, c.bInterfaces);
    }
  }
  // The ids make one line, ended like every other output.
  if (c.bShort) CliPrint(u"\n");
  return eCliOk;
}

// Acts on the one device through the library and creates or removes no rule here, unlike the forms
// that take ids or a port.
DWORD CKelvardCli::ShareById(const CliCommand& c, bool share) {
  const DWORD r = share ? m_lib.Fn().ZqVenShareDevice(c.nDeviceId)
                        : m_lib.Fn().ZqVenUnshareDevice(c.nDeviceId);
  if (r != 0) {
    CliPrintErr(share ? u"Sharing device error: " : u"Unsharing device error: ");
    PrintApiResult(r);
    return eCliApiFailed;
  }
  CliPrint(share ? u"Device shared successfully.\n" : u"Device unshared successfully.\n");
  return eCliOk;
}

// Shares by rule instead of by device id: what the command line left out stays a wildcard, and no
// device list is fetched, so no matching device has to be present.
DWORD CKelvardCli::ShareByIds(const CliCommand& c) {
  CliRulePacket p;
  InitCommandRule(&p.Rule);
  // InitCommandRule fills only the rule record, so the tail length must be set apart; 0 says that
  // no tag text follows the packet.
  p.dwTailLength = 0;
  p.Rule.wVid = c.wVid;
  p.Rule.wPid = c.wPid;
  p.Rule.wRevision = c.wRevision;
  std::memcpy(p.Rule.szSerial, c.strSerial.data(), std::min<size_t>(c.strSerial.size(), 255));
  p.Rule.u64PortLocation = c.u64Location;
  CLI_SET_WIDE(p.Rule, szRuleName, u"CMD rule");
  const DWORD r = m_lib.Fn().ZqVenAddRule(&p);
  // The result is kept before the clash is explained, so the explanation follows the error text
  // and does not change the exit code.
  const DWORD result = ReportApiResult(r, u"Cannot create rule: ", u"Rule added successfully.\n");
  ExplainRuleClash(r, p.Rule);
  return result;
}

const CliRulePacket* CKelvardCli::FindMatchingRule(const ApiRuleRecord& m) {
  const CliRulePacket* found = nullptr;
  for (const auto& copy : m_rules.items) {
    const CliRulePacket& p = copy.Packet;
    const ApiRuleRecord& r = p.Rule;
    // The serial is part of what names the devices: a rule for another serial is another
    // rule, and removing it would unshare devices the user did not name.
    if (r.wVid == m.wVid && r.wPid == m.wPid && r.wRevision == m.wRevision &&
        r.wClass == m.wClass && r.wSubClass == m.wSubClass && r.wProtocol == m.wProtocol &&
        r.u64PortLocation == m.u64PortLocation && CLI_NARROW(r, szSerial) == CLI_NARROW(m, szSerial))
      found = &p;
  }
  return found;
}

// Removes the rule whose fields equal the ones given, not every rule that covers the devices: a
// rule for VID and PID is not found by VID alone. Class, subclass and protocol stay at kAnyId, so
// a rule narrowed by one of them does not match either.
DWORD CKelvardCli::UnshareByIds(const CliCommand& c) {
  ApiRuleRecord match;
  InitCommandRule(&match);
  match.wVid = c.wVid;
  match.wPid = c.wPid;
  match.wRevision = c.wRevision;
  match.u64PortLocation = c.u64Location;
  std::memcpy(match.szSerial, c.strSerial.data(), std::min<size_t>(c.strSerial.size(), 255));
  DWORD r = FetchRulesList();
  if (r != eCliOk) return r;
  const CliRulePacket* rule = FindMatchingRule(match);
  if (!rule) {
    CliPrintErr(u"Attempt to remove the rule failed: ");
    // No removal was requested at this point; code 5 prints "Not found.", the same text as when
    // the service itself answers so.
    PrintApiResult(5);
    return eCliApiFailed;
  }
  r = m_lib.Fn().ZqVenRemoveRule(rule->Rule.nRuleId);
  return ReportApiResult(r, u"Attempt to remove the rule failed: ",
                         u"Rule removed successfully.\n");
}

// Only whole devices count, so the id of an interface gives null. The pointer leads into
// m_devices.items and holds while that list is unchanged.
const ApiDeviceRecord* CKelvardCli::FindDevice(DWORD id) const {
  for (const auto& d : m_devices.items)
    if (d.nParentId == kNoId && d.nDeviceId == id) return &d;
  return nullptr;
}

// The port comes from the command line or from the named device's record. Sharing then adds a rule
// for that location; unsharing fetches the rules and removes the one that FindMatchingRule picks.
DWORD CKelvardCli::SharePort(const CliCommand& c, bool share) {
  const char16_t* failure =
      share ? u"Attempt to add the rule failed: " : u"Attempt to remove the rule failed: ";
  ULONGLONG location = 0;
  if (c.bHasLocation) {
    location = c.u64Location;
  } else {
    const DWORD r = FetchDeviceList();
    if (r != eCliOk) return r;
    // An unknown device has no port: a rule for location 0 would match any port.
    const ApiDeviceRecord* d = FindDevice(c.nDeviceId);
    if (!d) {
      CliPrintErr(u"%sDevice %d not found.\n", failure, static_cast<int32_t>(c.nDeviceId));
      return eCliFailed;
    }
    location = d->u64PortLocation;
    // Both values would make the rule too wide or meaningless: 0 reads as any port and
    // kAnyLocation as an unknown one.
    if (location == 0 || location == kAnyLocation) {
      CliPrintErr(u"%sThe port of device %d is not known.\n", failure,
               static_cast<int32_t>(c.nDeviceId));
      return eCliFailed;
    }
  }
  CliRulePacket p;
  InitCommandRule(&p.Rule);
  p.dwTailLength = 0;
  // Only the location is narrowed; the other identifying fields keep their wildcards, so the rule
  // applies to whatever device is plugged into the port.
  p.Rule.u64PortLocation = location;
  // The name carries the low 32 bits of the location as one decimal number, not the dashed form:
  // 0x0201 becomes "Share port 513", while messages show that port as "1-2". The name plays no
  // part in finding the rule again.
  CLI_SET_WIDE(p.Rule, szRuleName,
               pal::FormatString(u"Share port %d", static_cast<int32_t>(location & 0xFFFFFFFFu)));
  if (share) {
    const DWORD r = m_lib.Fn().ZqVenAddRule(&p);
    const DWORD result =
        ReportApiResult(r, u"Attempt to add the rule failed: ", u"Port shared successfully.\n");
    ExplainRuleClash(r, p.Rule);
    return result;
  }
  DWORD r = FetchRulesList();
  if (r != eCliOk) return r;
  // Only a rule for the port alone is found; one that also names a VID or a serial is left in
  // place.
  const CliRulePacket* rule = FindMatchingRule(p.Rule);
  if (!rule) {
    CliPrintErr(u"%sNo rule shares port %s.\n", failure, FormatPortLocation(location));
    return eCliFailed;
  }
  if (rule->Rule.bShare != 1) return eCliOk;  // the port's rule keeps its devices unshared
  r = m_lib.Fn().ZqVenRemoveRule(rule->Rule.nRuleId);
  return ReportApiResult(r, u"Attempt to remove the rule failed: ",
                         u"Port unshared successfully.\n");
}

// For "not connected", PrintApiResult already explains an unreachable service. The extra line is
// therefore printed only when ServiceReached says that the link is up, so the user does not get
// both explanations.
DWORD CKelvardCli::Disconnect(const CliCommand& c) {
  const DWORD r = m_lib.Fn().ZqVenDisconnectDevice(c.nDeviceId);
  const DWORD result =
      ReportApiResult(r, u"Disconnecting device error: ", u"Device disconnected successfully.\n");
  // From the service itself, "not connected" is about the device: no client holds it.
  if (r == eApiResultNotConnected && ServiceReached())
    CliPrintErr(u"No client is connected to device %d.\n", static_cast<int32_t>(c.nDeviceId));
  return result;
}
