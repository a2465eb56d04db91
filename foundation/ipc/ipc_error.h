// How the channel framework reports a failure: a CYorbException pointer with the Win32 code,
// the throwing component's source name and the line of the throw site.
#pragma once

#include "foundation/yorbkit/exception.h"
#include "pal/types.h"

namespace ipc {
[[noreturn]] inline void Throw(DWORD code, LPCWSTR source, int line) {
  throw new yorbkit::CYorbException(code, source, line, u"");
}
}  // namespace ipc
