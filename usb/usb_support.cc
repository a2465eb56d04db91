#include "usb/usb_support.h"

#include <atomic>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/exception.h"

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

}  // namespace usbsupport
