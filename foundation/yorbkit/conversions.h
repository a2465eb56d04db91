// Conversions between UTF-16 and 8-bit texts, into caller buffers or new heap blocks.
//
// Every length is in units of the source; -1 means the whole zero-terminated text, the zero
// included (and then counted in the result). Ill-formed input converts to U+FFFD.
#pragma once

#include "pal/types.h"

namespace yorbkit {

// UTF-16 -> UTF-8 into out, whose size in bytes *size gives. Returns 1 and stores the byte
// count in *size; with a null out only the count is computed. Returns 0 with
// ERROR_INVALID_PARAMETER for a null size or source or a zero length, and 0 with the
// conversion's error otherwise (ERROR_INSUFFICIENT_BUFFER when out is too small; *size is then
// left as it was).
BOOL WideToUtf8(char* out, DWORD* size, LPCWSTR text, int length);
// UTF-8 -> UTF-16, the same way; *size counts wide characters.
BOOL Utf8ToWide(WCHAR* out, DWORD* size, const char* text, int length);

// 8-bit text of the given code page -> a new UTF-16 text of *count characters, terminated
// only when the source length included the zero. The caller frees *out with free(). A zero
// length returns 0 without touching the last error; on any failure *out is null.
BOOL MultiByteToWideAlloc(UINT codePage, WCHAR** out, DWORD* count, const char* text,
                          int length);
// UTF-16 -> a new 8-bit text of the given code page, the same way.
BOOL WideToMultiByteAlloc(UINT codePage, char** out, DWORD* count, LPCWSTR text, int length);

}  // namespace yorbkit
