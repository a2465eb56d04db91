#include "usb/usb_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/exception.h"
#include "pal/text.h"

namespace usbsupport {
namespace {
std::atomic<ILogSink*> g_sink{nullptr};
}

void SetLogSinkForTesting(ILogSink* sink) { g_sink.store(sink); }

bool LogSinkSet() { return g_sink.load() != nullptr; }

namespace {
std::atomic<unsigned> g_armedAllocations{0};  // one bit per Allocation
unsigned Bit(Allocation what) { return 1u << static_cast<unsigned>(what); }
}  // namespace

bool ArmedAllocationFailure(Allocation what) {
  return (g_armedAllocations.fetch_and(~Bit(what)) & Bit(what)) != 0;
}

void FailAllocationForTesting(Allocation what) { g_armedAllocations.fetch_or(Bit(what)); }

bool LogEnabled(DWORD level) {
  if (ILogSink* s = g_sink.load()) return s->Enabled(level);
  return CZqLogger::IsEnabled(level);
}

void LogText(DWORD level, std::u16string_view text) {
  DWORD saved = GetLastError();
  if (ILogSink* s = g_sink.load()) {
    s->Line(level, std::u16string(text));
  } else {
    CZqLogger::Log(level, u"%s", text);
  }
  SetLastError(saved);
}

std::u16string ErrorText(DWORD code) {
  DWORD saved = GetLastError();
  char16_t buffer[1024];
  buffer[0] = 0;
  CZqLogger::FormatError(code, buffer, 1024);
  SetLastError(saved);
  return buffer;
}

void Throw(DWORD code, const char16_t* source, int line) {
  throw new yorbkit::CYorbException(code, source, line, u"");
}

void ThrowLastError(const char16_t* source, int line) { Throw(GetLastError(), source, line); }

// ---- device ids -------------------------------------------------------------------------------

namespace {

constexpr size_t kTextUnits = 260;
constexpr size_t kMultiStringUnits = 1024;

// Each expression is a lead, then three greedy groups of any characters but line ends
// (".+"), each followed by a fixed text (none after the last group of some): matched here as a
// search with such an expression matches, leftmost start first, each group as long as lets
// the rest match, without building a matcher's state for every search.
struct Expression {
  std::u16string_view lead;
  std::u16string_view after[3];
};
const Expression& ExpressionOf(IdPattern which) {
  // In IdPattern's order (the expressions are written out there).
  static const Expression kExpressions[] = {
      {u"USB\\VID_", {u"&PID_", u"&MI_", u"\\"}},
      {u"USB\\VID_", {u"&PID_", u"&", u"\\"}},
      {u"USB\\VID_", {u"&PID_", u"\\", u""}},
      {u"USB\\VID_", {u"&PID_", u"&REV_", u""}},
      {u"USB\\Class_", {u"&SubClass_", u"&Prot_", u""}},
      {u"USB\\DevClass_", {u"&SubClass_", u"&Prot_", u""}},
  };
  return kExpressions[static_cast<int>(which)];
}

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

// Whether `fixed` (ASCII) stands at `at` in `text`, without regard to case.
bool FixedAt(std::u16string_view text, size_t at, std::u16string_view fixed) {
  if (at > text.size() || text.size() - at < fixed.size()) return false;
  for (size_t k = 0; k < fixed.size(); ++k) {
    if (LowerAscii(text[at + k]) != LowerAscii(fixed[k])) return false;
  }
  return true;
}

// The first place at or after `from` where `fixed` stands; npos when nowhere.
size_t FindFixed(std::u16string_view text, std::u16string_view fixed, size_t from) {
  for (size_t i = from; i + fixed.size() <= text.size(); ++i) {
    if (FixedAt(text, i, fixed)) return i;
  }
  return std::u16string_view::npos;
}

// Groups `k` and on, group k beginning at `pos`: each as long as lets the rest match. Fills
// bounds[k] (begin, end) on success.
bool MatchGroups(std::u16string_view text, const Expression& e, int k, size_t pos,
                 std::pair<size_t, size_t> bounds[3]) {
  size_t lineEnd = pos;
  while (lineEnd < text.size() && text[lineEnd] != u'\n' && text[lineEnd] != u'\r') ++lineEnd;
  if (lineEnd == pos) return false;  // a group holds one character at least
  const std::u16string_view after = e.after[k];
  if (after.empty()) {  // the last group, with nothing after it: the rest of its line
    bounds[k] = {pos, lineEnd};
    return true;
  }
  for (size_t end = lineEnd; end > pos; --end) {
    if (!FixedAt(text, end, after)) continue;
    if (k == 2 || MatchGroups(text, e, k + 1, end + after.size(), bounds)) {
      bounds[k] = {pos, end};
      return true;
    }
  }
  return false;
}

}  // namespace

bool SearchId(IdPattern which, const std::u16string& text, std::string groups[3]) {
  const Expression& e = ExpressionOf(which);
  std::pair<size_t, size_t> bounds[3];
  for (size_t start = FindFixed(text, e.lead, 0); start != std::u16string_view::npos;
       start = FindFixed(text, e.lead, start + 1)) {
    if (!MatchGroups(text, e, 0, start + e.lead.size(), bounds)) continue;
    // Whole characters: every group is bounded by fixed ASCII texts, line ends or the end.
    for (int i = 0; i < 3; ++i) {
      groups[i] = PalUtf16ToUtf8(
          std::u16string_view(text).substr(bounds[i].first, bounds[i].second - bounds[i].first));
    }
    return true;
  }
  return false;
}

uint32_t HexGroup(const std::string& group) {
  return uint32_t(std::strtoul(group.c_str(), nullptr, 16));
}

bool ClassTripleFromIds(const std::vector<std::u16string>& compatibleIds, DevClassTriple* t) {
  for (const auto& id : compatibleIds) {
    std::string g[3];
    if (SearchId(IdPattern::kClass, id, g) || SearchId(IdPattern::kDevClass, id, g)) {
      t->Class = uint8_t(HexGroup(g[0]));
      t->SubClass = uint8_t(HexGroup(g[1]));
      t->Protocol = uint8_t(HexGroup(g[2]));
      return true;
    }
  }
  return false;
}

std::vector<std::u16string> FitMultiString(const std::vector<std::u16string>& ids) {
  size_t units = 1;
  for (const auto& s : ids) units += s.size() + 1;
  return units <= kMultiStringUnits ? ids : std::vector<std::u16string>();
}

InterfaceForm InterfaceFormOf(const std::u16string& instanceId, uint32_t* number) {
  std::string g[3];
  if (SearchId(IdPattern::kInterfaceMi, instanceId, g)) {
    *number = HexGroup(g[2]);
    return InterfaceForm::kMi;
  }
  if (SearchId(IdPattern::kInterface, instanceId, g)) return InterfaceForm::kUnnumbered;
  return InterfaceForm::kNone;
}

uint8_t PortFromLocation(const std::u16string& location) {
  int port = 0, hub = 0;
  std::string text = PalUtf16ToUtf8(location);
  if (std::sscanf(text.c_str(), "Port_#%d.Hub_#%d", &port, &hub) == 2) return uint8_t(port);
  return 0;
}

bool HubAddressesAreNotPorts(const std::u16string& firstHardwareId) {
  std::string g[3];
  if (!SearchId(IdPattern::kRevision, firstHardwareId, g)) return false;
  uint32_t vid = HexGroup(g[0]), pid = HexGroup(g[1]), rev = HexGroup(g[2]);
  return (vid == 0x0438 && pid == 0x7900 && rev == 0x0018) ||
         (vid == 0x1022 && pid == 0x7914 && rev == 0x0020);
}

void FillDeviceIds(const std::u16string& instanceId, const std::vector<std::u16string>& hardwareIds,
                   const std::vector<std::u16string>& compatibleIds, UsbDevInstance* inst) {
  inst->szSerial[0] = 0;
  std::string g[3];
  if (SearchId(IdPattern::kSerial, instanceId, g)) {
    inst->devDescr.idVendor = uint16_t(HexGroup(g[0]));
    inst->devDescr.idProduct = uint16_t(HexGroup(g[1]));
    if (g[2].find('&') == std::string::npos) {
      std::u16string serial = PalUtf8ToUtf16(g[2]);
      PalStrCopyW(inst->szSerial, kTextUnits, serial.substr(0, kTextUnits - 1));
    }
  }
  if (!hardwareIds.empty() && SearchId(IdPattern::kRevision, hardwareIds[0], g)) {
    inst->devDescr.idVendor = uint16_t(HexGroup(g[0]));
    inst->devDescr.idProduct = uint16_t(HexGroup(g[1]));
    inst->devDescr.bcdDevice = uint16_t(HexGroup(g[2]));
  }
  DevClassTriple t;
  if (ClassTripleFromIds(compatibleIds, &t)) {
    inst->AddClass(t);
    inst->devDescr.bDeviceClass = uint8_t(t.Class);
    inst->devDescr.bDeviceSubClass = uint8_t(t.SubClass);
    inst->devDescr.bDeviceProtocol = uint8_t(t.Protocol);
  }
}

}  // namespace usbsupport
