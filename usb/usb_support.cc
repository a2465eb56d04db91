#include "usb/usb_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/exception.h"
#include "pal/text.h"

namespace usbsupport {
namespace {
std::atomic<ILogSink*> g_sink{nullptr};
}

void SetLogSinkForTesting(ILogSink* sink) { g_sink.store(sink); }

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

// The expressions in lower case, matched against the text with its ASCII letters lowered: the
// same matches as matching without regard to case (which compares characters lowered the
// same way), without the cost of looking each character's case up in the locale.
const std::regex& Re(IdPattern which) {
  static const std::regex kRes[] = {
      std::regex(R"(usb\\vid_(.+)&pid_(.+)&mi_(.+)\\)"),
      std::regex(R"(usb\\vid_(.+)&pid_(.+)&(.+)\\)"),
      std::regex(R"(usb\\vid_(.+)&pid_(.+)\\(.+))"),
      std::regex(R"(usb\\vid_(.+)&pid_(.+)&rev_(.+))"),
      std::regex(R"(usb\\class_(.+)&subclass_(.+)&prot_(.+))"),
      std::regex(R"(usb\\devclass_(.+)&subclass_(.+)&prot_(.+))"),
  };
  return kRes[static_cast<int>(which)];
}

// The text each expression begins with, and the texts that must follow it in this order
// (with a group of at least one character before each).
struct Literals {
  std::u16string_view lead;
  std::u16string_view then[3];
};
const Literals& LiteralsOf(IdPattern which) {
  static const Literals kLiterals[] = {
      {u"USB\\VID_", {u"&PID_", u"&MI_", u"\\"}},
      {u"USB\\VID_", {u"&PID_", u"&", u"\\"}},
      {u"USB\\VID_", {u"&PID_", u"\\"}},
      {u"USB\\VID_", {u"&PID_", u"&REV_"}},
      {u"USB\\Class_", {u"&SubClass_", u"&Prot_"}},
      {u"USB\\DevClass_", {u"&SubClass_", u"&Prot_"}},
  };
  return kLiterals[static_cast<int>(which)];
}

// The first place at or after `from` where `lead` (ASCII) occurs in `text` without regard to
// case, as the expressions compare; npos when nowhere.
size_t FindNoCase(std::u16string_view text, std::u16string_view lead, size_t from = 0) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  for (size_t i = from; i + lead.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lead.size() && lower(text[i + k]) == lower(lead[k])) ++k;
    if (k == lead.size()) return i;
  }
  return std::u16string_view::npos;
}

}  // namespace

bool SearchId(IdPattern which, const std::u16string& text, std::string groups[3]) {
  // The expression runs only from where it can match, and only when the rest of its fixed
  // texts follow in order: a text without them cannot match, and is spared the conversion and
  // the expression's backtracking.
  const Literals& literals = LiteralsOf(which);
  const size_t from = FindNoCase(text, literals.lead);
  if (from == std::u16string_view::npos) return false;
  size_t end = from + literals.lead.size();
  for (std::u16string_view next : literals.then) {
    if (next.empty()) break;
    const size_t at = FindNoCase(text, next, end + 1);
    if (at == std::u16string_view::npos) return false;
    end = at + next.size();
  }
  const std::string s = PalUtf16ToUtf8(std::u16string_view(text).substr(from));
  std::string lowered = s;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  std::smatch m;
  if (!std::regex_search(lowered, m, Re(which))) return false;
  // The groups as the text has them: lowering kept every character in its place.
  for (int i = 0; i < 3; ++i) groups[i] = s.substr(size_t(m.position(i + 1)), size_t(m.length(i + 1)));
  return true;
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
