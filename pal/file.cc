// CreateFileW routing and the I/O calls that dispatch on the object behind a handle.
#include "pal/file.h"

#include "pal/devio.h"
#include "pal/handle_call.h"
#include "pal/text.h"

namespace {

// Device and pipe prefixes are ASCII; Windows compares them without case.
bool StartsWith(const std::u16string& s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Only A to Z are folded, by adding 32 ('P' 80 becomes 'p' 112), so "\\.\PIPE\x" still matches
    // the pipe prefix. Other letters must match exactly.
    char16_t a = s[i], b = prefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE hTemplate) {
  // A null name and an empty one fail with different codes: ERROR_INVALID_PARAMETER for null,
  // ERROR_PATH_NOT_FOUND for "".
  if (!name || !*name) {
    SetLastError(name ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string path(name);
  static constexpr std::u16string_view kPipe = u"\\\\.\\pipe\\";
  static constexpr std::u16string_view kDevice = u"\\\\.\\";
  // The pipe test has to come before the device test, because "\\.\pipe\" also starts with "\\.\".
  // In the other order a pipe path would reach the device namespace and fail there on its
  // backslash.
  if (StartsWith(path, kPipe))
    return pal::PipeCreateFile(path.substr(kPipe.size()), access, flags);
  // The share mode goes to the driver, which may refuse a second opener.
  if (StartsWith(path, kDevice))
    return pal::DeviceCreateFileShared(path.substr(kDevice.size()), access, share, flags);
  // A device-interface path in the "\\?\" form names a device as well (a long file path in
  // that form has a drive or further folders, and stays a file).
  if (pal::IsDevicePath(path)) return pal::DeviceCreateFileShared(path, access, share, flags);
  // Only paths that matched none of the forms above get here. The security attributes and the
  // disposition matter only on this route; pipes and devices are not given them.
  return pal::RegularCreateFile(path, access, share, sa, disposition, flags);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                   DWORD disposition, DWORD flags, HANDLE hTemplate) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string wide = PalUtf8ToUtf16(name);
  // The bytes are read as UTF-8, not in an ANSI code page. An empty name is left to the check in
  // CreateFileW.
  return CreateFileW(wide.c_str(), access, share, sa, disposition, flags, hTemplate);
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) {
  auto o = pal::LookupForCall(h);
  if (!o) return FALSE;
  DWORD done = 0;
  DWORD r = o->Read(buffer, toRead, &done, ov);
  // The count survives ERROR_MORE_DATA as well as success, because the part that fitted is in the
  // buffer; after any other status the caller sees 0. The local count also lets callers pass null
  // for read.
  if (read) *read = (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) ? done : 0;
  return pal::FinishCall(r);
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) {
  auto o = pal::LookupForCall(h);
  if (!o) return FALSE;
  DWORD done = 0;
  DWORD r = o->Write(buffer, toWrite, &done, ov);
  // Unlike a read, a write reports its count only on full success.
  if (written) *written = r == ERROR_SUCCESS ? done : 0;
  return pal::FinishCall(r);
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED ov) {
  auto o = pal::LookupForCall(h);
  if (!o) return FALSE;
  DWORD done = 0;
  DWORD r = o->IoControl(code, in, inSize, out, outSize, &done, ov);
  // The same rule as in ReadFile: a driver that filled 3 bytes and returned ERROR_MORE_DATA gives
  // FALSE with a count of 3.
  if (returned) *returned = (r == ERROR_SUCCESS || r == ERROR_MORE_DATA) ? done : 0;
  return pal::FinishCall(r);
}

BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  auto o = pal::LookupForCall(h);
  if (!o) return FALSE;
  DWORD done = 0;
  DWORD r = o->GetOverlappedResult(ov, &done, wait);
  // Here the count is passed on whatever the status, so it is 0 on failure only if the object left
  // it untouched.
  if (transferred) *transferred = done;
  return pal::FinishCall(r);
}

BOOL CancelIo(HANDLE h) {
  auto o = pal::LookupForCall(h);
  if (!o) return FALSE;
  // A null OVERLAPPED names no single request, so this does the same as CancelIoEx with null. What
  // is cancelled is up to the object; a device file just reports success, since its requests
  // finish before DeviceIoControl returns.
  return pal::FinishCall(o->Cancel(nullptr));
}

BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  auto o = pal::LookupForCall(h);
  if (!o) return FALSE;
  return pal::FinishCall(o->Cancel(ov));
}

BOOL FlushFileBuffers(HANDLE h) {
  auto o = pal::LookupForCall(h);
  if (!o) return FALSE;
  return pal::FinishCall(o->Flush());
}
