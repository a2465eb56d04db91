/*
 * Turns API records into the texts, flags and rows the dialogs show, and turns edited fields back
 * into records. Rule editing loads page fields from one record and collects them back into it, and
 * a bad field ends the collection with an exception. Preferences go from a read snapshot to page
 * values, and the write compares the pages with that snapshot, sends only changed groups and
 * updates the snapshot as each is accepted. The read must therefore come before the write, and the
 * same snapshot must be passed on. The remaining functions build lists and trees or check input,
 * without widgets.
 */
#include "gui/windows/dlg_logic.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "gui/app/api_binding.h"
#include "gui/app/shell_model_util.h"

namespace dlg {

using shellmodel::SetWide;
using shellmodel::Trim;
using shellmodel::Wide;

namespace {

// Widens each char on its own, so it suits plain ASCII text only; the callers here pass digits and
// fixed hex text.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Digits are put in front from the lowest nibble up. The digits argument is a minimum width, not a
// limit: Hex(0x3, 0) gives "0x3" and Hex(0x3, 4) gives "0x0003".
std::u16string Hex(DWORD v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // The test comes after the first pass so that zero still yields one digit, "0x0".
  do {
    s.insert(s.begin(), kDigits[v & 15]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(s.size()) < digits) s.insert(s.begin(), '0');
  return Ascii("0x" + s);
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// "0x" and one to `maxDigits` hex digits, nothing else.
bool ScanHex(const std::u16string& t, size_t maxDigits, uint64_t* out) {
  if (t.size() < 3 || t[0] != u'0' || (t[1] != u'x' && t[1] != u'X')) return false;
  // The digit limit is what keeps the result in the caller's type: with 4 digits the value cannot
  // exceed 0xFFFF.
  if (t.size() - 2 > maxDigits) return false;
  uint64_t v = 0;
  for (size_t i = 2; i < t.size(); ++i) {
    const int h = HexValue(t[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}

// Plain decimal digits (no sign, no blanks) of a value not above `max`.
bool ScanDecimal(const std::u16string& t, uint64_t max, uint64_t* out) {
  // An empty text is a failure, not zero. The length limit counts leading zeros too.
  if (t.empty() || t.size() > 20) return false;
  uint64_t v = 0;
  for (char16_t c : t) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<uint64_t>(c - u'0');
    // Checking after each digit keeps v at or below max before the next multiplication, so with
    // the 32-bit limits used here the 64-bit value cannot overflow.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// A port location holds one tier per byte, the first tier in the lowest byte: in 0x0302 tier 0 is
// 2 and tier 1 is 3.
BYTE LocationByte(ULONGLONG loc, int i) { return static_cast<BYTE>(loc >> (8 * i)); }

}  // namespace

std::u16string FormatField16(WORD value) {
  // 0xFFFF is the wildcard, so it never appears as a number. Other values are shown without
  // padding.
  return value == 0xFFFF ? std::u16string(kAny) : Hex(value, 0);
}

std::u16string FormatHex(DWORD value, int digits) { return Hex(value, digits); }

WORD ParseField16(const std::u16string& text, bool* ok) {
  const std::u16string t = Trim(text);
  *ok = true;
  // Blank text and the wildcard text mean the same. Typing "ffff" also ends as 0xFFFF and so as
  // the wildcard.
  if (t.empty() || t == kAny) return 0xFFFF;
  // Identifiers are hexadecimal, as the fields show them and as lsusb prints them: "0101" is
  // 0x0101, never 101 decimal, and "1d5c" is a vendor id, not a typo.
  uint64_t v = 0;
  // The text is tried as typed, then with "0x" put in front. "0x12" passes the first scan, "12"
  // the second, and both give 0x12; five digits fail both.
  if (ScanHex(t, 4, &v) || ScanHex(u"0x" + t, 4, &v)) return static_cast<WORD>(v);
  *ok = false;
  // The failure value equals the wildcard, so a caller must look at ok and not at the result
  // alone.
  return 0xFFFF;
}

WORD ParseField16OrThrow(const std::u16string& text, const std::u16string& label) {
  bool ok = false;
  const WORD v = ParseField16(text, &ok);
  // The exception is thrown as a pointer, so a handler has to catch CMyException* rather than a
  // reference. Its text starts with the label, which tells the user which field was refused.
  if (!ok)
    throw new CMyException(0, u"EditRulesDevicePage", __LINE__,
                           label + u" " + kFieldInvalid + u"\n" + kFieldForms);
  return v;
}

bool ParseDecimalField(const std::u16string& text, uint32_t max, uint32_t* value) {
  uint64_t v = 0;
  // On failure the caller's value is left as it was. Blanks around the number are accepted, blanks
  // inside it are not.
  if (!ScanDecimal(Trim(text), max, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Writes the tiers joined by "-", ending at the first zero byte: 0x0302 becomes "2-3". Only the
// all-ones location shows as the wildcard; a single tier of 255 shows as "255".
std::u16string FormatPortText(ULONGLONG location) {
  if (location == ~0ULL) return kAny;
  std::u16string out;
  for (int i = 0; i < 8; ++i) {
    const BYTE b = LocationByte(location, i);
    if (b == 0) break;
    if (!out.empty()) out += u'-';
    out += Ascii(std::to_string(b));
  }
  return out;
}

// Reverse of FormatPortText: "2-3" becomes 2 | 3 << 8 = 0x0302. A refused text and a blank one
// both return ~0, so only the error text tells them apart; it is not cleared on success, and the
// caller must pass it in empty.
ULONGLONG ParsePortText(const std::u16string& text, std::u16string* error) {
  const std::u16string t = Trim(text);
  if (t.empty() || t == kAny) return ~0ULL;
  // Port numbers 1 to 255 joined by "-", at most eight tiers; a later tier may be "*" (any
  // port, stored as 255). Anything else is refused whole: no part of it is guessed at.
  ULONGLONG loc = 0;
  size_t start = 0;
  for (int part = 0;; ++part) {
    // A trailing "-" is not overlooked: for "2-" the next part starts at the end of the text, is
    // empty, and fails the decimal scan.
    size_t end = t.find(u'-', start);
    if (end == std::u16string::npos) end = t.size();
    const std::u16string p = t.substr(start, end - start);
    uint64_t v = 0;
    bool good = false;
    // The first tier must be a number; "*" counts only from the second on. "2-*" gives 0xFF02.
    if (part < 8 && part > 0 && p == u"*") {
      v = 255;
      good = true;
    } else if (part < 8) {
      // Zero is refused because a zero byte marks the end of the tiers. A ninth part reaches
      // neither branch and leaves good false.
      good = ScanDecimal(p, 255, &v) && v != 0;
    }
    if (!good) {
      if (error) *error = kPortInvalid;
      return ~0ULL;
    }
    loc |= static_cast<ULONGLONG>(v) << (8 * part);
    if (end == t.size()) break;
    start = end + 1;
  }
  return loc;
}

// Lenient conversion that never fails: it skips leading blanks, takes one sign and stops at the
// first character that is no digit. "12ab" gives 12 and an empty text gives 0.
int32_t WideToInt(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) neg = text[i++] == u'-';
  int64_t v = 0;
  while (i < text.size() && IsDigit(text[i])) {
    v = v * 10 + (text[i] - u'0');
    // Holding v at 2^31 keeps long digit strings from overflowing. That value is still large
    // enough to give INT32_MIN when negated, and the limits below turn it into INT32_MAX when
    // positive.
    if (v > 0x80000000LL) v = 0x80000000LL;
    ++i;
  }
  if (neg) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

// Removes every backslash and percent sign and keeps the rest in order: "a%b\c" becomes "abc".
std::u16string CleanTags(const std::u16string& text) {
  std::u16string r;
  for (char16_t c : text)
    if (c != u'\\' && c != u'%') r.push_back(c);
  return r;
}

// ---- Rule editor ----------------------------------------------------------------------------

const ClassPreset kClassPresets[8] = {
    {u"Custom...", 0xFFFF, 0xFFFF, 0xFFFF},   {u"Keyboard", 0x03, 0x01, 0x01},
    {u"Mouse", 0x03, 0x01, 0x02},             {u"SmartCard Reader", 0x0B, 0x00, 0x00},
    {u"Mass Storage", 0x08, 0x06, 0x50},      {u"Audio", 0x01, 0xFFFF, 0xFFFF},
    {u"Video", 0x0E, 0xFFFF, 0xFFFF},         {u"Still Image", 0x06, 0x01, 0x01},
};

// A new rule matches anything: the identifiers, class codes and port are wildcards and the serial
// is empty. It starts enabled, with sharing and forced disconnection at 2, which the pages show as
// unticked.
CRuleEditorLogic::CRuleEditorLogic() {
  // The record is cleared first, so the texts start empty and each field not set below is zero;
  // clearing later would wipe the wildcards.
  std::memset(&m_Rule, 0, sizeof(m_Rule));
  m_Rule.Interfaces[0] = 0xFFFFFFFFu;
  m_Rule.wVid = m_Rule.wPid = m_Rule.wRevision = 0xFFFF;
  m_Rule.wClass = m_Rule.wSubClass = m_Rule.wProtocol = 0xFFFF;
  m_Rule.u64PortLocation = ~0ULL;
  m_Rule.bShare = 2;
  m_Rule.bEnable = 1;
  m_Rule.bRuleTTL = 0;
  m_Rule.bForceDisconnect = 2;
  m_Rule.dwCachingLevel = 10;
}

RuleDevicePageFields CRuleEditorLogic::DeviceFieldsOf() const {
  RuleDevicePageFields f;
  f.strVid = FormatField16(m_Rule.wVid);
  f.strPid = FormatField16(m_Rule.wPid);
  f.strRev = FormatField16(m_Rule.wRevision);
  f.strClass = FormatField16(m_Rule.wClass);
  f.strSubClass = FormatField16(m_Rule.wSubClass);
  f.strProtocol = FormatField16(m_Rule.wProtocol);
  const std::string serial = shellmodel::Narrow(m_Rule.szSerial);
  // An empty serial in the record means any serial. Collect makes the reverse change, so the
  // wildcard text is never stored as a serial.
  f.strSerial = serial.empty() ? std::u16string(kAny) : shellmodel::Widen(serial);
  f.strPort = FormatPortText(m_Rule.u64PortLocation);
  return f;
}

RuleActionPageFields CRuleEditorLogic::ActionFieldsOf() const {
  RuleActionPageFields f;
  f.strNewSerial = Wide(m_Rule.szNewSerial);
  // The record has no flag for a replaced serial or name: a text that is not empty is what ticks
  // the box. Collect keeps to this by storing an empty text for an unticked box.
  f.bNewSerial = !f.strNewSerial.empty();
  f.strNewName = Wide(m_Rule.szNewName);
  f.bNewName = !f.strNewName.empty();
  f.strTags = Trim(m_strTags);
  f.bTags = !f.strTags.empty();
  f.bEnable = m_Rule.bEnable != 0;
  // Only 1 counts as share; Collect writes 2 for an unticked box.
  f.bShare = m_Rule.bShare == 1;
  f.nTTL = m_Rule.bRuleTTL;
  return f;
}

RuleAccessPageFields CRuleEditorLogic::AccessFieldsOf() const {
  RuleAccessPageFields f;
  f.bForce = m_Rule.bForceDisconnect == 1;
  f.bPostpone = m_Rule.dwPostponeShare != 0;
  f.bProtect = m_Rule.dwPasswordProtected != 0;
  // The stored password never reaches the box.
  f.strPassword = f.bProtect ? std::u16string(kRulePasswordPlaceholder) : std::u16string();
  return f;
}

RuleTroublePageFields CRuleEditorLogic::TroubleFieldsOf() const {
  RuleTroublePageFields f;
  // Bit 1 of the mask is the power reset and bit 2 the device reset; Collect builds the mask with
  // the same bits.
  f.bResetPower = (m_Rule.dwTSmask & 1) != 0;
  f.bResetDevice = (m_Rule.dwTSmask & 2) != 0;
  // A stored 0 is shown as the default level, and a stored level above 10 is shown as 10.
  f.nApproximation = m_Rule.dwCachingLevel == 0
                         ? static_cast<int>(kDefaultCachingLevel)
                         : static_cast<int>(std::min<DWORD>(m_Rule.dwCachingLevel, 10));
  f.strCachingTime = Ascii(std::to_string(m_Rule.dwIsochCachingTime));
  return f;
}

// Takes over the pages marked as shown; for the others the record keeps its values. Fields go
// straight into m_Rule in page order, so when a later field throws, the earlier ones are already
// stored. The check of strict rules comes last because it needs the final identifiers, serial,
// port and TTL.
void CRuleEditorLogic::Collect(const std::u16string& ruleName, const RuleDevicePageFields& device,
                               const RuleActionPageFields& action,
                               const RuleAccessPageFields& access,
                               const RuleTroublePageFields& trouble, std::u16string* portError) {
  SetWide(m_Rule.szRuleName, ruleName);

  if (device.bShown) {
    std::u16string serial = Trim(device.strSerial);
    if (serial == kAny) serial.clear();
    std::string narrow;
    // The record holds the serial as single bytes: characters from 0x100 up become "?", and the
    // text is cut at 254 bytes.
    for (char16_t c : serial) {
      if (narrow.size() >= 254) break;
      narrow.push_back(static_cast<char>(c < 0x100 ? c : u'?'));
    }
    // Clearing the field first keeps the tail of a longer old serial from staying behind a shorter
    // new one.
    std::memset(m_Rule.szSerial, 0, sizeof(m_Rule.szSerial));
    std::memcpy(m_Rule.szSerial, narrow.data(), narrow.size());
    m_Rule.wVid = ParseField16OrThrow(device.strVid, u"VID");
    m_Rule.wPid = ParseField16OrThrow(device.strPid, u"PID");
    m_Rule.wRevision = ParseField16OrThrow(device.strRev, u"Rev.");
    m_Rule.wClass = ParseField16OrThrow(device.strClass, u"Class");
    m_Rule.wSubClass = ParseField16OrThrow(device.strSubClass, u"Subclass");
    m_Rule.wProtocol = ParseField16OrThrow(device.strProtocol, u"Protocol");
    std::u16string err;
    const ULONGLONG loc = ParsePortText(device.strPort, &err);
    // Filled before the throw below, so the caller has the port message even when the collection
    // is abandoned; an accepted port sets it to empty.
    if (portError) *portError = err;
    // The test is on the message because ~0 is also the valid result for any port.
    if (!err.empty()) throw new CMyException(0, u"EditRulesDevicePage", __LINE__, err);
    m_Rule.u64PortLocation = loc;
  }

  std::u16string tags = m_strTags;
  if (action.bShown) {
    // A fixed rule (Enable 2) shows its check box ticked and disabled: it stays fixed.
    if (m_Rule.bEnable != 2 || !action.bEnable) m_Rule.bEnable = action.bEnable ? 1 : 0;
    m_Rule.bShare = action.bShare ? 1 : 2;
    m_Rule.bRuleTTL = static_cast<BYTE>(action.nTTL < 0 ? 0 : action.nTTL);
    SetWide(m_Rule.szNewSerial, action.bNewSerial ? action.strNewSerial : std::u16string());
    SetWide(m_Rule.szNewName, action.bNewName ? action.strNewName : std::u16string());
    if (action.bTags) tags = action.strTags;
  }
  // The tags are cleaned on each pass, also when they come from m_strTags and not from the page.
  m_strTags = CleanTags(tags);

  if (access.bShown) {
    if (access.bProtect) {
      // An edited but empty password switches the protection off even though its box is ticked.
      if (access.bEdited) {
        if (access.strPassword.empty()) {
          m_Rule.dwPasswordProtected = 0;
          SetWide(m_Rule.szDevicePass, u"");
        } else {
          m_Rule.dwPasswordProtected = 1;
          SetWide(m_Rule.szDevicePass, access.strPassword);
        }
      } else {
        // Unchanged: whatever the record holds goes back (the service keeps its own copy
        // when the request carries none).
        m_Rule.dwPasswordProtected = 1;
      }
    } else {
      // Unticking the box also wipes the password text, so none stays in an unprotected rule.
      m_Rule.dwPasswordProtected = 0;
      SetWide(m_Rule.szDevicePass, u"");
    }
    m_Rule.bForceDisconnect = access.bForce ? 1 : 2;
    m_Rule.dwPostponeShare = access.bPostpone ? 1 : 0;
  }

  if (trouble.bShown) {
    m_Rule.dwTSmask = (trouble.bResetPower ? 1u : 0u) | (trouble.bResetDevice ? 2u : 0u);
    // 0 stands for the default level 10: left at 10, it stays 0.
    const DWORD level = static_cast<DWORD>(std::clamp(trouble.nApproximation, 1, 10));
    // Examples: stored 0 with the slider at 10 stays 0; stored 0 with the slider at 7 becomes 7;
    // stored 7 with the slider at 10 becomes 10.
    if (!(m_Rule.dwCachingLevel == 0 && level == kDefaultCachingLevel))
      m_Rule.dwCachingLevel = level;
    uint32_t time = 0;
    if (!ParseDecimalField(trouble.strCachingTime, 0xFFFFFFFFu, &time))
      throw new CMyException(0, u"EditRulesTroublePage", __LINE__,
                             std::u16string(u"Caching time ") + kFieldInvalid);
    m_Rule.dwIsochCachingTime = time;
  }

  // A rule with TTL 1 must name one device closely: vendor and product id, and also a serial or a
  // port. The record is tested, not the pages, so this holds for values from pages that were not
  // shown too.
  if (m_Rule.bRuleTTL == 1) {
    const bool ids = m_Rule.wVid != 0xFFFF && m_Rule.wPid != 0xFFFF;
    const bool where = m_Rule.szSerial[0] != 0 || m_Rule.u64PortLocation != ~0ULL;
    if (!ids || !where) throw new CMyException(0, u"CEditRule", __LINE__, kStrictRule);
  }
}

// Reads the tag text that may follow the rule record: a 4-byte length L, then a 4-byte type, a
// 4-byte text size n in bytes, and the text. L counts all that follows it: for "ab", n is 4 and L
// is 12. A packet that is too short, of another type or inconsistent gives an empty text.
std::u16string TagTextOfPacket(const BYTE* packet, size_t size) {
  const size_t base = sizeof(ApiRuleRecord);
  if (packet == nullptr || size < base + 4) return {};
  uint32_t L = 0;
  // The numbers are copied out because the tail of a byte packet need not be aligned for a 32-bit
  // read.
  std::memcpy(&L, packet + base, 4);
  if (L < 4) return {};
  // Cannot wrap below zero, since the size check above guarantees base + 4 bytes.
  const uint64_t avail = size - base - 4;
  if (static_cast<uint64_t>(L) > avail) return {};
  const BYTE* tail = packet + base + 4;
  uint32_t type = 0;
  std::memcpy(&type, tail, 4);
  // L below 8 cannot hold both type and size. This check also keeps L - 8 below from going
  // negative.
  if (type != 1 || L - 4 <= 3) return {};
  uint32_t n = 0;
  std::memcpy(&n, tail + 4, 4);
  if (static_cast<uint64_t>(L) - 8 < n) return {};
  // n counts bytes and the string counts 16-bit units, so an odd last byte is dropped: n = 5 gives
  // two characters.
  std::u16string text(n / 2, u'\0');
  std::memcpy(text.data(), tail + 8, (n / 2) * 2);
  return text;
}

// ---- Rules dialog ---------------------------------------------------------------------------

std::vector<RuleListRow> BuildRuleRows(const std::map<DWORD, ApiRuleRecord>& rules,
                                       const std::map<DWORD, ApiDeviceRecord>& devices) {
  // Each rule row is followed at once by the rows of the devices that carry its id. Both maps are
  // walked in key order, so the rows have a stable order; a device whose rule id is not in the map
  // gets no row.
  std::vector<RuleListRow> rows;
  for (const auto& [id, rule] : rules) {
    RuleListRow r;
    r.nRuleId = id;
    r.strTitle = Wide(rule.szRuleName);
    if (rule.bEnable == 0)
      r.strAction = u"Disabled";
    else if (rule.bShare == 1)
      r.strAction = u"Share";
    else
      r.strAction = u"Prevent from sharing";
    // A permanent rule has Enable 2, which is not 0, so it gets its share or prevent text first
    // and then this suffix.
    if (rule.bEnable == 2) r.strAction += u" - Permanent";
    rows.push_back(r);
    for (const auto& [devId, dev] : devices) {
      if (dev.nRuleId != id) continue;
      RuleListRow d;
      d.nRuleId = id;
      d.bDevice = true;
      const std::u16string nick = Wide(dev.szNickName);
      d.strTitle = Trim(nick.empty() ? Wide(dev.szName) : nick);
      switch (dev.dwState) {
        case 3: d.strState = u"Sharing in progress"; break;
        case 4: d.strState = u"Stopping device sharing"; break;
        case 5:
        case 9:
          // States 5 and 9 are told apart by the client address only: all ones reads as "Shared",
          // any other address as "Connected".
          d.strState = dev.dwClientAddress == 0xFFFFFFFFu ? u"Shared" : u"Connected";
          break;
        case 6: d.strState = u"Shared, available for local use"; break;
        case 7: d.strState = u"Not shared"; break;
        // Other states leave the state text empty; the device still gets its row.
        default: break;
      }
      rows.push_back(d);
    }
  }
  return rows;
}

// The count is used as given, so 3 proposes "Rule 3". Existing names are not compared, so the
// result may repeat one.
std::u16string ProposedRuleName(size_t ruleCount) {
  return u"Rule " + Ascii(std::to_string(ruleCount));
}

// ---- Port chooser ---------------------------------------------------------------------------

std::vector<PortTreeNode> BuildPortTree(
    const std::vector<ULONGLONG>& locations,
    const std::function<std::u16string(ULONGLONG)>& deviceText) {
  // Each location is walked from the root, sharing the nodes its prefix has in common with earlier
  // ones. 0x0301 and 0x0401 give one root with prefix 0x01 and two children, ports 3 and 4.
  // Location 0 has no tiers and adds nothing.
  std::vector<PortTreeNode> roots;
  for (ULONGLONG loc : locations) {
    int tiers = 0;
    while (tiers < 8 && LocationByte(loc, tiers) != 0) ++tiers;
    // Points at the child list being searched. Adding a node may move its siblings but not the
    // list object itself, which lives in the parent, so the pointer stays valid.
    std::vector<PortTreeNode>* level = &roots;
    for (int i = 0; i < tiers; ++i) {
      // Keeps the bytes up to tier i: for 0x0301, tier 0 gives 0x01 and tier 1 gives 0x0301. The
      // last tier is handled apart because a shift by 64 bits is undefined.
      const ULONGLONG prefix = i == 7 ? loc : (loc & ((1ULL << (8 * (i + 1))) - 1));
      PortTreeNode* node = nullptr;
      for (auto& n : *level)
        if (n.u64Prefix == prefix) node = &n;
      if (node == nullptr) {
        PortTreeNode n;
        n.u64Prefix = prefix;
        std::u16string name;
        // A node's name and image come from the location that first creates it: a hub when more
        // tiers follow, else the port itself. Later locations only pass through it.
        if (i + 1 < tiers) {
          n.nImage = 0;
          name = i == 0 ? u"USB Root Hub" : u"Generic USB Hub";
        } else {
          name = deviceText ? deviceText(loc) : std::u16string();
          // Image 2 marks a port without device text, which then shows as its number alone.
          n.nImage = name.empty() ? 2 : 1;
        }
        n.strText = u"Port " + Ascii(std::to_string(LocationByte(loc, i)));
        if (!name.empty()) n.strText += u": " + name;
        level->push_back(std::move(n));
        // Taken only after the insertion, since push_back may move the elements.
        node = &level->back();
      }
      level = &node->Children;
    }
  }
  return roots;
}

// Keeps the chosen location while it is still offered, else falls back to the first one, and to ~0
// when the list is empty.
ULONGLONG ChoosePortLocation(const std::vector<ULONGLONG>& locations, ULONGLONG chosen) {
  for (ULONGLONG l : locations)
    if (l == chosen) return chosen;
  return locations.empty() ? ~0ULL : locations.front();
}

// ---- Preferences ----------------------------------------------------------------------------

bool ReadPreferences(PreferencesRead* read) {
  // Each group has its own success flag, which WritePreferences needs: a group that was not read
  // is never written. The return value covers the certificate group only.
  const ZqVenApiTable& api = g_ZqVenApi;
  std::memset(&read->Cert, 0, sizeof(read->Cert));
  std::memset(&read->Password, 0, sizeof(read->Password));
  std::memset(&read->Options, 0, sizeof(read->Options));
  read->dwReadResult = 0;
  // One call: true when it succeeded. The first failure is kept as the reason; once the
  // service has been found not running, the other groups are not asked for (each would wait
  // for it in turn).
  auto call = [&](const auto& fn, auto&&... args) {
    // A missing entry point counts as a failed group but leaves no reason in dwReadResult.
    if (read->dwReadResult == 20 || !fn) return false;
    const uint32_t r = fn(args...);
    if (r != 0 && read->dwReadResult == 0) read->dwReadResult = r;
    return r == 0;
  };
  read->bCertRead = call(api.ZqVenGetSslState, &read->Cert);
  // A failed call may have filled part of the record, so it is cleared again; the options and the
  // password are treated the same way.
  if (!read->bCertRead) std::memset(&read->Cert, 0, sizeof(read->Cert));
  uint16_t port = 33000;
  read->bPortRead = call(api.ZqVenGetServerTCP, &port);
  read->wTcpPort = read->bPortRead ? port : 33000;
  uint32_t upnp = 0;
  read->bUPnPRead = call(api.ZqVenGetUPnPState, &upnp);
  read->dwUPnP = read->bUPnPRead ? upnp : 0;
  auto alias = std::make_unique<char16_t[]>(512);
  uint32_t show = 0;
  read->bAliasRead = call(api.ZqVenGetAliasSettings, alias.get(), 512u, &show, 1u,
                          static_cast<uint32_t*>(nullptr));
  // The last unit is forced to zero so that the buffer can be read as a terminated string whatever
  // the call left in it.
  alias[511] = 0;
  read->strAlias = read->bAliasRead ? alias.get() : u"";
  read->dwShowOthers = read->bAliasRead ? show : 0;
  read->bOptionsRead = call(api.ZqVenGetAdditionalOptions, &read->Options);
  if (!read->bOptionsRead) std::memset(&read->Options, 0, sizeof(read->Options));
  read->bPasswordRead = call(api.ZqVenGetPassword, &read->Password);
  if (!read->bPasswordRead) std::memset(&read->Password, 0, sizeof(read->Password));
  read->Password.Password[255] = 0;
  uint32_t level = 0;
  read->bLogLevelRead = call(api.ZqVenLogGetLevel, &level);
  read->dwLogLevel = read->bLogLevelRead ? level : 0;
  char16_t path[260] = {};
  // The log path has no flag of its own; a failure just leaves it empty.
  if (!call(api.ZqVenLogGetPath, path)) path[0] = 0;
  path[259] = 0;
  read->strLogPath = path;
  return read->bCertRead;
}

PreferencesPages PagesFromRead(const PreferencesRead& read) {
  PreferencesPages p;
  p.dwPreventSleep = read.Options.dwPreventSleep;
  p.dwUPnP = read.dwUPnP;
  p.dwTcpPort = read.wTcpPort;
  p.strAlias = read.strAlias;
  p.dwShowOthers = read.dwShowOthers;
  // The signed cast shows 0xFFFFFFFF as "-1". WideToInt and the unsigned cast in OptionsToWrite
  // turn that back into the same bits, so untouched text does not look like a change.
  p.strPingInterval = Ascii(std::to_string(static_cast<int32_t>(read.Options.dwPingInterval)));
  p.strPingTimeout = Ascii(std::to_string(static_cast<int32_t>(read.Options.dwPingTimeout)));
  p.dwUsePassword = read.Password.UsePassword;
  p.strPassword = Wide(read.Password.Password);
  // Without a certificate read the TLS fields keep the defaults of PreferencesPages.
  if (read.bCertRead) {
    const CertificateSettings& c = read.Cert;
    p.bTlsEnabled = c.UseSrvCertificates != 0;
    p.strCert = Wide(c.PathToSrvCert);
    p.strKey = Wide(c.PathToSrvPrivateKey);
    p.bCaChain = (c.UseMask & 2) != 0;
    p.strCaChain = Wide(c.PathToSrvCertAuthChain);
    p.bClientList = (c.UseMask & 1) != 0;
    p.strClientList = Wide(c.PathToTrustedAuthorityCert);
    p.strRevocation = Wide(c.PathToRevocationList);
    p.bRevocation = (c.UseMask & 4) != 0;
    p.bCommonName = (c.UseMask & 8) != 0;
  }
  p.dwLogLevel = read.dwLogLevel;
  return p;
}

// Starts from the options as read and marks with the two valid fields what has changed. Interval
// and timeout share one mark, so changing either sends both. With both marks 0, WritePreferences
// makes no call.
ApiAdditionalOptions OptionsToWrite(const PreferencesRead& read, const PreferencesPages& pages) {
  ApiAdditionalOptions o = read.Options;
  const uint32_t interval = static_cast<uint32_t>(WideToInt(pages.strPingInterval));
  const uint32_t timeout = static_cast<uint32_t>(WideToInt(pages.strPingTimeout));
  if (interval == read.Options.dwPingInterval && timeout == read.Options.dwPingTimeout) {
    o.dwPingValid = 0;
  } else {
    o.dwPingInterval = interval;
    o.dwPingTimeout = timeout;
    o.dwPingValid = 1;
  }
  if (pages.dwPreventSleep == read.Options.dwPreventSleep) {
    o.dwSleepValid = 0;
  } else {
    o.dwPreventSleep = pages.dwPreventSleep;
    o.dwSleepValid = 1;
  }
  return o;
}

// Returns 0 for nothing to do, 1 to enable TLS with the filled record and 2 to disable it.
int TlsChange(const PreferencesRead& read, const PreferencesPages& pages,
              CertificateSettings* record) {
  *record = read.Cert;
  const bool was = read.Cert.UseSrvCertificates != 0;
  record->UseSrvCertificates = pages.bTlsEnabled ? 1 : 0;
  // With TLS switched off the other edits are not compared: the record keeps its old paths and
  // mask.
  if (!pages.bTlsEnabled) return was ? 2 : 0;
  const CertificateSettings& c = read.Cert;
  bool changed = !was || pages.strCert != Wide(c.PathToSrvCert) ||
                 pages.strKey != Wide(c.PathToSrvPrivateKey) ||
                 pages.strCaChain != Wide(c.PathToSrvCertAuthChain) ||
                 pages.strClientList != Wide(c.PathToTrustedAuthorityCert) ||
                 pages.strRevocation != Wide(c.PathToRevocationList);
  SetWide(record->PathToSrvCert, pages.strCert);
  SetWide(record->PathToSrvPrivateKey, pages.strKey);
  // The mask is built anew from the boxes. The revocation list and the common name count only
  // under the client list: chain, client list and common name give 2 | 1 | 8 = 11, and without the
  // client list only 2 remains.
  DWORD flags = 0;
  if (pages.bCaChain) {
    flags |= 2;
    SetWide(record->PathToSrvCertAuthChain, pages.strCaChain);
  }
  if (pages.bClientList) {
    flags |= 1;
    SetWide(record->PathToTrustedAuthorityCert, pages.strClientList);
    if (pages.bRevocation) {
      flags |= 4;
      SetWide(record->PathToRevocationList, pages.strRevocation);
    }
    if (pages.bCommonName) flags |= 8;
  }
  record->UseMask = flags;
  return (flags != c.UseMask || changed) ? 1 : 0;
}

// Sends the groups one after another and stops at the first refusal, returning its page and
// message. Groups accepted before that stay applied and are already in the snapshot, so the next
// attempt with the same snapshot sends only the rest.
PreferencesWriteResult WritePreferences(PreferencesRead* read, const PreferencesPages& pages) {
  const ZqVenApiTable& api = g_ZqVenApi;
  PreferencesWriteResult out;
  // One group: skipped unless read and changed; a refusal ends the write on its page.
  auto write = [&](bool wanted, int page, const std::function<uint32_t()>& call,
                   const std::function<void()>& taken) {
    if (out.dwResult != 0 || !wanted) return;
    const uint32_t r = call();
    if (r == 0) {
      taken();
      return;
    }
    out.dwResult = r;
    out.nPage = page;
    out.strMessage = SettingsErrorText(r);
  };
  // An entry point that is not there counts as result 1, so a wanted change ends in an error
  // message instead of being dropped silently.
  write(read->bUPnPRead && pages.dwUPnP != read->dwUPnP, kPageNetwork,
        [&] { return api.ZqVenSetUPnPState ? api.ZqVenSetUPnPState(pages.dwUPnP) : 1u; },
        [&] { read->dwUPnP = pages.dwUPnP; });
  bool portInUse = false;
  write(
      read->bPortRead && pages.dwTcpPort != read->wTcpPort, kPageNetwork,
      [&] {
        const uint32_t r = api.ZqVenSetServerTCP
                               ? api.ZqVenSetServerTCP(static_cast<uint16_t>(pages.dwTcpPort))
                               : 1u;
        portInUse = r == eApiResultAlreadyExists;
        return r;
      },
      [&] { read->wTcpPort = static_cast<uint16_t>(pages.dwTcpPort); });
  // Has to follow the write call, which stores the general message first; this replaces it with
  // one that names the port.
  if (portInUse) out.strMessage = TcpPortInUseText(pages.dwTcpPort);
  const bool passwordChanged =
      pages.dwUsePassword != read->Password.UsePassword ||
      (pages.bPasswordEdited && pages.strPassword != Wide(read->Password.Password));
  // The text is compared only when the box was edited, but a change of the use flag alone sends
  // the page's text along.
  write(read->bPasswordRead && passwordChanged, kPageAuthentication,
        [&] {
          if (!api.ZqVenSetPassword) return 1u;
          auto password = std::make_unique<PasswordSettings>();
          std::memset(password.get(), 0, sizeof(PasswordSettings));
          password->UsePassword = pages.dwUsePassword;
          SetWide(password->Password, pages.strPassword);
          const uint32_t r = api.ZqVenSetPassword(password.get());
          std::memset(password.get(), 0, sizeof(PasswordSettings));  // no copy lingers
          return r;
        },
        [&] {
          read->Password.UsePassword = pages.dwUsePassword;
          SetWide(read->Password.Password, pages.strPassword);
        });
  // Computed before the write because both callbacks read it. When ping times and sleep have both
  // changed, one call carries both, and a refusal is shown on the network page.
  const ApiAdditionalOptions options = OptionsToWrite(*read, pages);
  write(read->bOptionsRead && (options.dwPingValid || options.dwSleepValid),
        options.dwPingValid ? kPageNetwork : kPageGeneral,
        [&] { return api.ZqVenSetAdditionalOptions ? api.ZqVenSetAdditionalOptions(&options) : 1u; },
        [&] {
          if (options.dwPingValid) {
            read->Options.dwPingInterval = options.dwPingInterval;
            read->Options.dwPingTimeout = options.dwPingTimeout;
          }
          if (options.dwSleepValid) read->Options.dwPreventSleep = options.dwPreventSleep;
        });
  write(read->bAliasRead &&
            (pages.strAlias != read->strAlias || pages.dwShowOthers != read->dwShowOthers),
        kPageNetwork,
        [&] {
          uint32_t fixed = 0;
          return api.ZqVenSetAliasSettings
                     ? api.ZqVenSetAliasSettings(pages.strAlias.c_str(), pages.dwShowOthers, 1, &fixed)
                     : 1u;
        },
        [&] {
          read->strAlias = pages.strAlias;
          read->dwShowOthers = pages.dwShowOthers;
        });
  // A difference alone does not prove an edit: LogLevelIndex shows a stored 5 as index 3, which
  // reads back as level 3. The changed flag is therefore needed too.
  write(read->bLogLevelRead && pages.bLogLevelChanged && pages.dwLogLevel != read->dwLogLevel,
        kPageLogging, [&] { return api.ZqVenLogSetLevel ? api.ZqVenLogSetLevel(pages.dwLogLevel) : 1u; },
        [&] { read->dwLogLevel = pages.dwLogLevel; });
  // TLS comes last and is tried only when no earlier group was refused.
  if (out.dwResult != 0 || !read->bCertRead) return out;
  auto record = std::make_unique<CertificateSettings>();
  const int tls = TlsChange(*read, pages, record.get());
  uint32_t r = 0;
  if (tls == 1) r = api.ZqVenSslEnable ? api.ZqVenSslEnable(record.get()) : 1u;
  if (tls == 2) r = api.ZqVenSslDisable ? api.ZqVenSslDisable() : 1u;
  if (r != 0) {
    out.dwResult = r;
    out.nPage = kPageSecurity;
    out.strMessage = TlsErrorText(r);
  } else if (tls != 0) {
    // The snapshot takes the applied record, so the next comparison starts from what is now in
    // force.
    read->Cert = *record;
  }
  return out;
}

std::u16string TlsErrorText(uint32_t result) {
  if (result == 8)
    return u"You do not have sufficient permissions to perform this operation.\nRun the program "
           u"as an administrator.\n";
  if (result == 5) return u"Wrong path to certificate or private key file";
  return u"Error while applying SSL settings";
}

std::u16string SettingsErrorText(uint32_t result) {
  if (result == 8) return TlsErrorText(8);
  return u"The service did not apply these settings (error " + Ascii(std::to_string(result)) + u").";
}

std::u16string TcpPortInUseText(uint32_t port) {
  return u"TCP port " + Ascii(std::to_string(port)) +
         u" is in use by another program.\nTry to use another TCP port.";
}

// An empty result means both fields are good. The range is 0 to 9999, and the interval is reported
// first when both are bad.
std::u16string CheckPingTimes(const std::u16string& interval, const std::u16string& timeout) {
  uint32_t v = 0;
  if (!ParseDecimalField(interval, 9999, &v)) return u"Ping interval field data is invalid";
  if (!ParseDecimalField(timeout, 9999, &v)) return u"Ping timeout field data is invalid";
  return {};
}

std::u16string CheckNetworkPage(const std::u16string& portText, uint32_t* port) {
  const std::u16string t = Trim(portText);
  // At most ten digits are let through, so stoll below can neither fail nor overflow. Zeros in
  // front are accepted: "0080" gives 80.
  bool digits = !t.empty() && t.size() <= 10;
  for (char16_t c : t) digits = digits && IsDigit(c);
  if (!digits) return kTcpPortRange;
  const int64_t v = std::stoll(std::string(t.begin(), t.end()));
  if (v < 1 || v > 65535) return kTcpPortRange;
  *port = static_cast<uint32_t>(v);
  return {};
}

// Returns the first missing item, or an empty text when the page is good. Only emptiness is
// tested, not whether the files exist.
std::u16string CheckSecurityPage(const PreferencesPages& pages) {
  if (!pages.bTlsEnabled) return {};
  if (pages.strCert.empty()) return kNeedCertificate;
  if (pages.strKey.empty()) return kNeedPrivateKey;
  return {};
}

// A positive delta lowers the port: 80 with delta 1 gives 79. Leaving the range at either end
// gives 65535, so 0 with delta 1 goes to 65535, and 65535 with delta -1 stays there.
uint32_t SpinPort(int64_t current, int delta) {
  const int64_t v = current - delta;
  return (v < 0 || v > 65535) ? 65535u : static_cast<uint32_t>(v);
}

// Levels above 3 share the last entry. In the other direction an index of -1, as for no selection,
// becomes level 0.
int LogLevelIndex(uint32_t level) { return static_cast<int>(std::min<uint32_t>(level, 3)); }
uint32_t LogLevelOfIndex(int index) { return static_cast<uint32_t>(std::clamp(index, 0, 3)); }

// Strips blanks and then the backslashes at both ends: "\\HOST" becomes "HOST". Backslashes inside
// the name stay, and a name of nothing but backslashes gives an empty text.
std::u16string HostFromBrowseName(const std::u16string& name) {
  std::u16string t = Trim(name);
  while (!t.empty() && t.back() == u'\\') t.pop_back();
  size_t b = 0;
  while (b < t.size() && t[b] == u'\\') ++b;
  return t.substr(b);
}

}  // namespace dlg
