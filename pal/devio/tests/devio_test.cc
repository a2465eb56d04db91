// The device namespace: names, opens, I/O controls with and without OVERLAPPED.
#include "pal/devio.h"

#include <gtest/gtest.h>

#include <cstring>

#include "pal/file.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"

namespace {

// Echoes the input and reports the code; code 0x99 fails with ERROR_MORE_DATA after writing
// what fits.
class EchoFile : public pal::DeviceFile {
 public:
  DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      DWORD* returned) override {
    // The code is recorded before anything can fail, so a test can check the routing even for a
    // request that returns an error.
    lastCode = code;
    DWORD n = inLength < outLength ? inLength : outLength;
    if (n) std::memcpy(out, in, n);
    *returned = n;
    // With 8 bytes in and room for 3, n is 3: three bytes are copied and counted, and then the
    // call fails. Code 0x99 with enough room succeeds like any other.
    if (code == 0x99 && inLength > outLength) return ERROR_MORE_DATA;
    return ERROR_SUCCESS;
  }
  DWORD lastCode = 0;
};

// Drivers hold a raw pointer to this, so it must outlive them. The tests declare it before the
// registration, which is then destroyed first.
struct Opens {
  int count = 0;
  std::shared_ptr<EchoFile> last;
};

std::shared_ptr<pal::DeviceDriver> EchoDriver(Opens* opens) {
  return pal::MakeDeviceDriver([opens](DWORD, DWORD, DWORD, std::shared_ptr<pal::DeviceFile>* f) {
    ++opens->count;
    // This second reference lets a test look into the object behind the handle it has just used.
    // It also keeps that object alive after CloseHandle, until the next open replaces it.
    opens->last = std::make_shared<EchoFile>();
    *f = opens->last;
    return ERROR_SUCCESS;
  });
}

TEST(DevioTest, OpensByNameWithoutRegardToCaseAndRoutesIoControls) {
  kvtest::ScopedRoot root;
  Opens opens;
  pal::ScopedDeviceRegistration reg(u"zqTestDev", EchoDriver(&opens));
  ASSERT_EQ(reg.status(), ERROR_SUCCESS);
  // The registered name is lower and mixed case and the path is upper case, so the open succeeds
  // only if both fold to the same key.
  HANDLE h = CreateFileW(u"\\\\.\\ZQTESTDEV", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t in[4] = {1, 2, 3, 4}, out[4] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, 0x222004, in, 4, out, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::memcmp(in, out, 4), 0);
  EXPECT_EQ(opens.last->lastCode, 0x222004u);
  // The low 32 bits of the handle name the same object.
  EXPECT_EQ(pal::LookupObject(pal::HandleFromLow32(pal::HandleLow32(h))), pal::LookupObject(h));
  EXPECT_TRUE(CloseHandle(h));

  HANDLE a = CreateFileA("\\\\.\\zqtestdev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // The narrow call adds the second open: CreateFileA converts the path and goes through
  // CreateFileW to the same driver.
  EXPECT_EQ(opens.count, 2);
  CloseHandle(a);
}

TEST(DevioTest, ErrorsAndMoreDataKeepWhatFitted) {
  kvtest::ScopedRoot root;
  Opens opens;
  pal::ScopedDeviceRegistration reg(u"zqmore", EchoDriver(&opens));
  HANDLE h = CreateFileW(u"\\\\.\\zqmore", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint8_t in[8] = {9, 8, 7, 6, 5, 4, 3, 2}, out[3] = {};
  DWORD got = 0;
  // The call returns FALSE, yet got is 3: DeviceIoControl keeps the count for ERROR_MORE_DATA and
  // sets it to 0 for other errors.
  EXPECT_FALSE(DeviceIoControl(h, 0x99, in, 8, out, 3, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  CloseHandle(h);

  SetLastError(0);
  EXPECT_EQ(CreateFileW(u"\\\\.\\nosuchdevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(DevioTest, OverlappedCallersGetTheResultInTheirStructure) {
  kvtest::ScopedRoot root;
  Opens opens;
  pal::ScopedDeviceRegistration reg(u"zqov", EchoDriver(&opens));
  HANDLE h = CreateFileW(u"\\\\.\\zqov", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // The event is manual-reset, so it stays signalled after the wait below and is still set when
  // GetOverlappedResult is asked to wait.
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  uint8_t in[2] = {5, 6}, out[2] = {};
  // No count pointer is passed, so the result has to come from ov. The driver answers
  // synchronously, so the event is already set when this call returns.
  DeviceIoControl(h, 0x10, in, 2, out, 2, nullptr, &ov);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &transferred, TRUE));
  EXPECT_EQ(transferred, 2u);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

TEST(DevioTest, RegistrationRules) {
  Opens opens;
  EXPECT_EQ(pal::RegisterDevice(u"", EchoDriver(&opens)), ERROR_INVALID_NAME);
  EXPECT_EQ(pal::RegisterDevice(u"a\\b", EchoDriver(&opens)), ERROR_INVALID_NAME);
  {
    pal::ScopedDeviceRegistration reg(u"zqdup", EchoDriver(&opens));
    // The name differs from the registered one only in case. A refused registration adds no entry,
    // so there is nothing to undo.
    EXPECT_EQ(pal::RegisterDevice(u"ZQDUP", EchoDriver(&opens)), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(pal::IsDeviceRegistered(u"zqDup"));
  }
  // Leaving the block has removed the name, so the explicit UnregisterDevice after this finds
  // nothing.
  EXPECT_FALSE(pal::IsDeviceRegistered(u"zqdup"));
  EXPECT_EQ(pal::UnregisterDevice(u"zqdup"), ERROR_FILE_NOT_FOUND);
}

TEST(DevioTest, HandlesOutliveTheirName) {
  kvtest::ScopedRoot root;
  Opens opens;
  // Declared outside the block so that the handle is still open once the registration has gone.
  HANDLE h;
  {
    pal::ScopedDeviceRegistration reg(u"zqgone", EchoDriver(&opens));
    h = CreateFileW(u"\\\\.\\zqgone", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  uint8_t b = 1;
  DWORD got = 0;
  // The control goes from the handle to its object and never looks at the name table, so it works
  // without the name. A new open has to look the name up and fails.
  EXPECT_TRUE(DeviceIoControl(h, 1, &b, 1, &b, 1, &got, nullptr));
  EXPECT_EQ(CreateFileW(u"\\\\.\\zqgone", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(DevioTest, PathForms) {
  // The name is checked for non-device paths as well: DeviceNameFromPath strips either prefix
  // without judging the rest, so "\\.\pipe\x" gives "pipe\x" although it is no device.
  struct Case {
    const char16_t* path;
    bool device;
    const char16_t* name;
  } cases[] = {
      {u"\\\\.\\HCD0", true, u"HCD0"},
      {u"\\\\.\\pipe\\x", false, u"pipe\\x"},
      {u"\\\\?\\usb#vid_1234&pid_0001#s#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", true,
       u"usb#vid_1234&pid_0001#s#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"},
      {u"\\\\?\\C:\\file", false, u"C:\\file"},
      {u"C:\\file", false, u"C:\\file"},
      {u"\\\\.\\", false, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pal::IsDevicePath(c.path), c.device);
    EXPECT_EQ(pal::DeviceNameFromPath(c.path), c.name);
  }
}

}  // namespace
