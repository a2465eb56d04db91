// Win32 base types, as the code above the platform layer expects them.
// Sizes follow the 64-bit Windows data model (LONG and DWORD are 32 bits).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "pal/thread_annotations.h"

using BYTE = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using DWORD64 = uint64_t;
using ULONG64 = uint64_t;
using UINT64 = uint64_t;
using INT64 = int64_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using DWORD_PTR = uintptr_t;
using UINT_PTR = uintptr_t;
using INT_PTR = intptr_t;
using SIZE_T = size_t;
using WCHAR = char16_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using PLONG = LONG*;
using LPLONG = LONG*;
using PULONG = ULONG*;
using LPWSTR = WCHAR*;
using PWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;

using HANDLE = void*;
using PHANDLE = HANDLE*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
// Declared but not defined here, which makes HKEY a pointer type of its own: a HANDLE does not
// convert to it without a cast.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, so it is not null, and a test for null alone does not catch it. LONG_PTR widens -1
// to pointer size first.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
constexpr DWORD INFINITE = 0xFFFFFFFFu;
// As in Win32, the terminating null is counted, which leaves 259 characters for the path itself.
constexpr DWORD MAX_PATH = 260;

// On a little-endian machine the halves overlay QuadPart: 0x100000002 reads as HighPart 1 and
// LowPart 2. HighPart is signed and carries the sign of the whole.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_DESCRIPTOR = void*;

// Overlapped I/O: Internal holds the status (ERROR_IO_PENDING while the operation runs),
// InternalHigh the bytes transferred, hEvent is set when the operation ends.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // Offset and OffsetHigh share their storage with Pointer, so writing one form overwrites the
  // other.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// 4 + 2 + 2 + 8 bytes: there is no padding, and a GUID can be copied as 16 raw bytes.
static_assert(sizeof(GUID) == 16);
inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
// Eight WORDs without padding.
static_assert(sizeof(SYSTEMTIME) == 16);

// Two DWORDs are aligned to 4 bytes, not 8, so the 64-bit value is put together by shifting, (high
// << 32) | low, and not by casting the pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// A re-entrant lock owned by a thread (Win32 critical section semantics).
struct CAPABILITY("mutex") CRITICAL_SECTION {
  pthread_mutex_t Mutex;
  DWORD OwningThread;
  LONG RecursionCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;
