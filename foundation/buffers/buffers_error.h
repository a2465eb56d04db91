// How the buffer classes report a failure: a CYorbException pointer (source, location,
// Win32 code), as every class of the service does.
#pragma once

#include "pal/types.h"

[[noreturn]] void ThrowBuffersError(DWORD code, const char16_t* source, int line,
                                    const char16_t* text);
