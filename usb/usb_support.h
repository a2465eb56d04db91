// What the USB layer needs of the logger and the exception type, in one place: level checks
// that cost one call when a level is off, formatted lines through the one formatting engine,
// error texts, and throwing CYorbException the way every class of the service does.
#pragma once

#include <string>
#include <string_view>

#include "foundation/logger/logger.h"
#include "pal/errors.h"
#include "pal/format.h"
#include "pal/types.h"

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

}  // namespace usbsupport
