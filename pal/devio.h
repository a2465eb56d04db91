// The device I/O namespace: stand-in drivers register under a device name, and CreateFileW /
// CreateFileA on "\\.\<name>" (or a device-interface path "\\?\<name>") open a handle whose
// DeviceIoControl goes to that driver. Names compare without regard to case, as Windows
// device names do. Handles are ordinary table handles (pal/handle.h), so the low 32 bits of
// one still resolve to the same object (HandleFromLow32).
//
// A driver answers synchronously: DeviceIoControl returns when DeviceControl returns. A
// caller that passes an OVERLAPPED gets the result in it as well (Internal = the Win32
// status, InternalHigh = bytes returned, hEvent signalled), so GetOverlappedResult works.
//
// CreateFileW hands the caller's share mode (FILE_SHARE_*) to the driver, so a driver may
// refuse a second opener with ERROR_SHARING_VIOLATION; none of the stand-in drivers does yet.
//
// Removing a name (UnregisterDevice) stops new opens; handles already open keep their
// DeviceFile, and what it answers from then on is the driver's business (a vanished device
// usually fails every request with ERROR_DEVICE_NOT_CONNECTED or ERROR_DEVICE_REMOVED).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pal/errors.h"
#include "pal/handle.h"
#include "pal/types.h"

namespace pal {

// The object behind one open device handle.
class DeviceFile : public Object {
 public:
  ObjectKind Kind() const override { return ObjectKind::kDevice; }

  // One I/O control. `in` and `out` may be null with their lengths 0. Returns ERROR_SUCCESS
  // or the Win32 error the call fails with; *returned is the number of bytes written to out
  // (also on ERROR_MORE_DATA, where the caller may read what fitted).
  virtual DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out,
                              DWORD outLength, DWORD* returned) = 0;

  // Dispatch from DeviceIoControl (pal/file.h); fills the OVERLAPPED when given.
  DWORD IoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                  DWORD* returned, OVERLAPPED* ov) final;
  DWORD Cancel(OVERLAPPED* ov) override { return ERROR_SUCCESS; }
};

// A registered driver: makes the object of each new handle.
class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  // access: GENERIC_READ/GENERIC_WRITE bits; share: FILE_SHARE_* bits; flags: the
  // FILE_FLAG_* bits of CreateFile. ERROR_SUCCESS with *file set, or the error CreateFile
  // reports (ERROR_FILE_NOT_FOUND for a device that is gone, ERROR_SHARING_VIOLATION,
  // ERROR_ACCESS_DENIED, ...).
  virtual DWORD Open(DWORD access, DWORD share, DWORD flags, std::shared_ptr<DeviceFile>* file) = 0;
};

// A driver from a function, for small stand-ins and tests.
std::shared_ptr<DeviceDriver> MakeDeviceDriver(
    std::function<DWORD(DWORD access, DWORD share, DWORD flags, std::shared_ptr<DeviceFile>*)> open);

// Registers `driver` under `name` (without "\\.\"). ERROR_ALREADY_EXISTS when the name is
// taken, ERROR_INVALID_NAME for an empty name or one with a backslash.
DWORD RegisterDevice(const std::u16string& name, std::shared_ptr<DeviceDriver> driver);
// Removes a name; ERROR_FILE_NOT_FOUND when it is not registered. Open handles stay.
DWORD UnregisterDevice(const std::u16string& name);
bool IsDeviceRegistered(const std::u16string& name);
// Registered names, in registration order (for tools and tests).
std::vector<std::u16string> ListDevices();

// Holds a registration for a scope (a stand-in driver's lifetime).
class ScopedDeviceRegistration {
 public:
  ScopedDeviceRegistration() = default;
  ScopedDeviceRegistration(const std::u16string& name, std::shared_ptr<DeviceDriver> driver);
  ~ScopedDeviceRegistration();
  ScopedDeviceRegistration(ScopedDeviceRegistration&& other) noexcept;
  ScopedDeviceRegistration& operator=(ScopedDeviceRegistration&& other) noexcept;
  ScopedDeviceRegistration(const ScopedDeviceRegistration&) = delete;
  ScopedDeviceRegistration& operator=(const ScopedDeviceRegistration&) = delete;
  DWORD status() const { return status_; }

 private:
  std::u16string name_;
  DWORD status_ = ERROR_NOT_FOUND;
};

// Path forms. "\\.\<name>" (not "\\.\pipe\...") and "\\?\<name>" where <name> holds no
// further backslash are device paths; DeviceNameFromPath strips the 4-character prefix (and
// returns the text unchanged when it has none).
bool IsDevicePath(const std::u16string& path);
std::u16string DeviceNameFromPath(const std::u16string& path);

// The handle that a driver received as a 32-bit number (INITDRIVER, the power record): the
// same table handle, as "the low 32 bits of a handle" name it on Windows.
inline HANDLE HandleFromLow32(DWORD value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}
inline DWORD HandleLow32(HANDLE h) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(h));
}

// Opens a device by name or path, sharing reading and writing. Null handles never come back:
// INVALID_HANDLE_VALUE and the last error on failure.
HANDLE DeviceCreateFile(const std::u16string& name, DWORD access, DWORD flags);
// The same with the opener's share mode (the provider behind CreateFileW).
HANDLE DeviceCreateFileShared(const std::u16string& name, DWORD access, DWORD share, DWORD flags);

}  // namespace pal
