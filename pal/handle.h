// The handle table: a HANDLE is a small integer (index + 1) * 4 into a table of ref-counted
// objects, so the low 32 bits of a handle resolve to the same object. Kernel-object kinds of
// the platform layer (events, mutexes, threads, files, pipes, devices) derive from
// pal::Object and enter the table with pal::InsertObject. Code above the platform layer only
// sees HANDLE values and the Win32 functions.
#pragma once

#include <memory>

#include "pal/errors.h"
#include "pal/types.h"

BOOL CloseHandle(HANDLE hObject);
// Only same-process duplication; the new handle refers to the same object.
BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess,
                     HANDLE* lpTarget, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions);
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 2;

namespace pal {

enum class ObjectKind { kEvent, kMutex, kSemaphore, kThread, kFile, kPipe, kDevice, kOther };

// Base of every object behind a HANDLE. Operations a kind does not have fail with the
// Win32 error a handle of the wrong kind gives.
class Object {
 public:
  virtual ~Object() = default;
  virtual ObjectKind Kind() const = 0;

  // Waiting. WaitFd is a descriptor that polls readable (POLLIN) whenever the object may be
  // signalled, or -1 when the object cannot be waited on. TryAcquire checks the state and,
  // when signalled, takes it the way a satisfied wait does (auto-reset events reset, mutexes
  // become owned); it returns WAIT_OBJECT_0, WAIT_ABANDONED (mutex) or WAIT_TIMEOUT.
  virtual int WaitFd() const { return -1; }
  virtual DWORD TryAcquire() { return WAIT_FAILED_CODE; }

  // I/O. Each returns ERROR_SUCCESS, ERROR_IO_PENDING (overlapped, not finished) or an error.
  virtual DWORD Read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
    return ERROR_INVALID_HANDLE;
  }
  virtual DWORD Write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
    return ERROR_INVALID_HANDLE;
  }
  virtual DWORD IoControl(DWORD code, const void* in, DWORD inLength, void* out,
                          DWORD outLength, DWORD* returned, OVERLAPPED* ov) {
    return ERROR_INVALID_FUNCTION;
  }
  // The result of an overlapped operation started on this object; with wait, blocks until it
  // ends. Objects whose operations complete by themselves can use the default, which waits
  // on ov->hEvent and reads Internal/InternalHigh.
  virtual DWORD GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait);
  // Cancels this object's pending operations (the issuer's own, CancelIo semantics).
  virtual DWORD Cancel(OVERLAPPED* ov) { return ERROR_INVALID_HANDLE; }
  virtual DWORD Flush() { return ERROR_INVALID_HANDLE; }

  // Called when the last table entry referring to the object is closed. The object itself
  // lives on while a call still holds a reference.
  virtual void OnLastHandleClosed() {}

  static constexpr DWORD WAIT_FAILED_CODE = 0xFFFFFFFFu;

 private:
  friend struct HandleTableAccess;
  int handleCount_ = 0;  // table entries referring to this object; guarded by the table lock
};

// Enters an object into the table; null with ERROR_NO_SYSTEM_RESOURCES when full.
HANDLE InsertObject(std::shared_ptr<Object> object);
// The object behind a handle, or null (the caller sets ERROR_INVALID_HANDLE).
std::shared_ptr<Object> LookupObject(HANDLE h);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE h) {
  return std::dynamic_pointer_cast<T>(LookupObject(h));
}
// Number of live table entries (tests use it to find leaked handles).
size_t LiveHandleCount();

}  // namespace pal
