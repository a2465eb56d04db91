// Files and device I/O with Win32 names. CreateFileW routes by path:
//   "\\.\pipe\<name>"  -> named pipes (pal/pipe.h), a client end
//   "\\.\<name>"       -> the device namespace (pal/devio.h), a stand-in driver's device
//   anything else      -> a regular file; backslashes become slashes (PalPathToNative)
// ReadFile/WriteFile/DeviceIoControl/GetOverlappedResult/CancelIo dispatch on the object.
#pragma once

#include <string>

#include "pal/errors.h"
#include "pal/handle.h"
#include "pal/types.h"

// Declares Win32-style file calls over the pal handle layer. A caller opens a HANDLE with
// CreateFileW, passes it to the read, write, size, position and cancel calls, while the path-based
// calls (delete, move, copy, folder creation) need no handle. Failure shows as FALSE or one of the
// INVALID_ values, with the reason in the last error. A folder search uses a handle of its own:
// FindFirstFileW returns the first entry with it, FindNextFileW the later ones, and FindClose ends
// it. The providers in namespace pal do the opening behind CreateFileW; only the regular-file one
// receives share mode, security attributes and disposition.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
// The five dispositions must stay consecutive: OpenAt in pal/file_regular.cc accepts exactly the
// range from CREATE_NEW to TRUNCATE_EXISTING, so 0 and 6 are invalid parameters.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// Also a possible low half of a real size, so a caller of GetFileSize must check the last error
// when it sees this value.
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
// The high flag bits share values with access rights (0x80000000 is GENERIC_READ too, 0x40000000
// GENERIC_WRITE), so swapped access and flags arguments still compile and mean something else.
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  // The size is split in two: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES sa, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES sa, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov);
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED ov);
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL bWait);
BOOL CancelIo(HANDLE h);
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov);
BOOL FlushFileBuffers(HANDLE h);

// Regular files and folders (pal/file_regular.cc).
BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size);
DWORD GetFileSize(HANDLE h, LPDWORD high);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* newPointer, DWORD method);
// distanceHigh is both input and output: it supplies the upper 32 bits of the distance and
// receives those of the new position. When null, distance is signed.
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetEndOfFile(HANDLE h);
BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryW(LPCWSTR path);
DWORD GetFileAttributesW(LPCWSTR path);
// Wildcards "*" and "?" in the last component; entries come sorted by name.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE hFind, WIN32_FIND_DATAW* data);
// Search handles are closed here; any other kind of handle fails with ERROR_INVALID_HANDLE.
BOOL FindClose(HANDLE hFind);

namespace pal {
// Providers behind CreateFileW, one per namespace (see the table above).
HANDLE PipeCreateFile(const std::u16string& name, DWORD access, DWORD flags);
HANDLE DeviceCreateFile(const std::u16string& name, DWORD access, DWORD flags);
HANDLE RegularCreateFile(const std::u16string& path, DWORD access, DWORD share,
                         LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags);
}  // namespace pal
