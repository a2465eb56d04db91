/*
 * Turns a failure code into a thrown exception.
 */
#include "foundation/buffers/buffers_error.h"

#include "foundation/yorbkit/exception.h"

void ThrowBuffersError(DWORD code, const char16_t* source, int line, const char16_t* text) {
  // Handlers must catch a pointer; null text becomes empty.
  throw new yorbkit::CYorbException(code, source, line, text ? text : u"");
}
