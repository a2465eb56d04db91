// What the USB layer needs of the logger and the exception type, in one place: level checks
// that cost one call when a level is off, formatted lines through the one formatting engine,
// error texts, and throwing CYorbException the way every class of the service does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/logger/logger.h"
#include "pal/errors.h"
#include "pal/format.h"
#include "pal/types.h"
#include "usb/usb_instance.h"

namespace usbsupport {

// True when a line at this level would be written.
bool LogEnabled(DWORD level);
// Writes one already formatted line at a level (the level was checked by the caller).
void LogText(DWORD level, std::u16string_view text);

template <class... A>
void Log(DWORD level, const char16_t* format, const A&... args) {
  if (!LogEnabled(level)) return;
  char16_t buffer[4096];
  pal::Format(buffer, 4096, format, args...);
  LogText(level, buffer);
}

// Whether a test's sink takes the lines (SetLogSinkForTesting).
bool LogSinkSet();

// A line that a client's message causes (a refused request and the like): such lines of one
// source and format are limited as CZqLogger::LogLimited limits them, so a client that
// repeats the message cannot fill the log. source names the client (IUsbDeviceClient::
// GetLogSource); null or empty: an ordinary line. A test's sink takes every line.
template <class... A>
void LogFrom(const char16_t* source, DWORD level, const char16_t* format, const A&... args) {
  if (!source || !*source || LogSinkSet()) {
    Log(level, format, args...);
    return;
  }
  const DWORD saved = GetLastError();
  CZqLogger::LogLimited(source, level, format, args...);
  SetLastError(saved);
}

// "Error %u: <system text>" for a Win32 code, as log lines describe failed calls.
std::u16string ErrorText(DWORD code);
inline std::u16string LastErrorText() { return ErrorText(GetLastError()); }

// Throws a new CYorbException (pointer) with an explicit error code and an empty text.
[[noreturn]] void Throw(DWORD code, const char16_t* source, int line);
// The same with the thread's last error.
[[noreturn]] void ThrowLastError(const char16_t* source, int line);

// Test seam: while set, every level check and line goes to the sink instead of the logger.
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  virtual bool Enabled(DWORD level) = 0;
  virtual void Line(DWORD level, const std::u16string& text) = 0;
};
void SetLogSinkForTesting(ILogSink* sink);

// Allocations whose failure the USB layer reports with a line of its own. A failed allocation
// cannot be brought about at will, so tests arm one to fail (once) instead.
enum class Allocation { kUrbOutBuffer, kHubName, kStringDescriptor, kLanguageIds };
// True (once) when a test armed a failure of this allocation; false otherwise.
bool ArmedAllocationFailure(Allocation what);
void FailAllocationForTesting(Allocation what);

// ---- device ids -------------------------------------------------------------------------------
// The texts the device setup gives a USB node (instance id, hardware and compatible ids,
// location), read as the plug manager reads them. Each expression is searched for in the text
// without regard to ASCII case, leftmost first; a group (".+") holds one character or more
// but no line end (CR, LF) and is greedy: where a separator occurs more than once, a group runs
// to the last one that still lets the rest match.
enum class IdPattern {
  kInterfaceMi,  // USB\VID_(.+)&PID_(.+)&MI_(.+)\      an interface node with its number
  kInterface,    // USB\VID_(.+)&PID_(.+)&(.+)\         an interface node without "MI_"
  kSerial,       // USB\VID_(.+)&PID_(.+)\(.+)          vendor, product, serial (or instance)
  kRevision,     // USB\VID_(.+)&PID_(.+)&REV_(.+)       vendor, product, revision
  kClass,        // USB\Class_(.+)&SubClass_(.+)&Prot_(.+)
  kDevClass,     // USB\DevClass_(.+)&SubClass_(.+)&Prot_(.+)
};
// The three groups of the first match (UTF-8); false when the text has none.
bool SearchId(IdPattern which, const std::u16string& text, std::string groups[3]);
// The value of a group's leading hexadecimal digits (0 without any).
uint32_t HexGroup(const std::string& group);
// The class triple of the first compatible id that names one.
bool ClassTripleFromIds(const std::vector<std::u16string>& compatibleIds, DevClassTriple* triple);
// A multi-string property holds at most 1024 units with its terminators; a list that does
// not fit is read as empty, as a failed property read would be.
std::vector<std::u16string> FitMultiString(const std::vector<std::u16string>& ids);
// How an instance id names an interface node: kMi with "&MI_<n>\" (its number in *number),
// kUnnumbered with another "&<x>\" after the product, kNone for a whole device.
enum class InterfaceForm { kNone, kMi, kUnnumbered };
InterfaceForm InterfaceFormOf(const std::u16string& instanceId, uint32_t* number);
// The port of a location text "Port_#<n>.Hub_#<m>"; 0 when the text is not one.
uint8_t PortFromLocation(const std::u16string& location);
// True when a hub's first hardware id names one of the two chipsets whose bus addresses are
// not port numbers.
bool HubAddressesAreNotPorts(const std::u16string& firstHardwareId);
// Vendor, product and serial from the instance id, vendor, product and revision from the
// first hardware id (which wins), and the class triple from the compatible ids (also added to
// the instance's classes). The serial is cleared first.
void FillDeviceIds(const std::u16string& instanceId, const std::vector<std::u16string>& hardwareIds,
                   const std::vector<std::u16string>& compatibleIds, UsbDevInstance* instance);

}  // namespace usbsupport
