// One contract for the drivers behind the device I/O namespace (pal/devio.h): what the header
// promises an opener, checked the same way against every driver (the stand-in function
// drivers, the simulated world's drivers, the test fakes). A driver joins by a subject class
// and one line:
//
//   class MySubject : public kvtest::DeviceNamespaceSubject { ... };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, DeviceNamespaceContract, MySubject);
//
// The share mode is enforced: CreateFileW hands the caller's FILE_SHARE_* bits to the driver,
// so a driver that allows one opener at a time can refuse the second with
// ERROR_SHARING_VIOLATION.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pal/devio.h"
#include "pal/file.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

namespace kvtest {

class DeviceNamespaceSubject {
 public:
  virtual ~DeviceNamespaceSubject() = default;
  // Registers the device; false with the reason when it cannot run here.
  virtual bool Start(std::string* why) = 0;
  // The device's name without "\\.\" (as registered; any case opens it).
  virtual std::u16string Name() = 0;
  // An I/O control the device answers with success: code, input, output size.
  virtual DWORD Code() = 0;
  virtual std::vector<uint8_t> Input() { return {}; }
  virtual DWORD OutputSize() = 0;
  // Takes the device away (its name goes); false when the subject cannot.
  virtual bool Remove() { return false; }
  // The share mode the driver received at its last open, when the subject can tell.
  virtual std::optional<DWORD> LastShare() { return std::nullopt; }
};

template <class S>
class DeviceNamespaceContract : public ::testing::Test {
 protected:
  void SetUp() override {
    subject_ = std::make_unique<S>();
    std::string why;
    if (!subject_->Start(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    subject_.reset();
  }

  HANDLE Open(const std::u16string& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h != INVALID_HANDLE_VALUE) handles_.push_back(h);
    return h;
  }
  // The subject's I/O control on a handle: the call's result, *returned the bytes.
  BOOL Ask(HANDLE h, DWORD* returned, OVERLAPPED* ov = nullptr) {
    std::vector<uint8_t> in = subject_->Input();
    out_.assign(subject_->OutputSize(), 0);
    return DeviceIoControl(h, subject_->Code(), in.empty() ? nullptr : in.data(), DWORD(in.size()),
                           out_.empty() ? nullptr : out_.data(), DWORD(out_.size()), returned, ov);
  }
  static std::u16string Cased(std::u16string s, bool upper) {
    for (char16_t& c : s) {
      if (upper && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      if (!upper && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return s;
  }

  ScopedRoot root_;
  std::unique_ptr<S> subject_;
  std::vector<HANDLE> handles_;
  std::vector<uint8_t> out_;
};

TYPED_TEST_SUITE_P(DeviceNamespaceContract);

// "\\.\<name>" and "\\?\<name>" open the device, in any case, and it answers on each handle.
TYPED_TEST_P(DeviceNamespaceContract, BothPathFormsInAnyCaseOpenTheDevice) {
  const std::u16string name = this->subject_->Name();
  for (const std::u16string& path :
       {u"\\\\.\\" + name, u"\\\\?\\" + name, u"\\\\.\\" + this->Cased(name, true),
        u"\\\\?\\" + this->Cased(name, false)}) {
    SCOPED_TRACE(PalUtf16ToUtf8(path));
    HANDLE h = this->Open(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD returned = 0;
    EXPECT_TRUE(this->Ask(h, &returned)) << GetLastError();
    EXPECT_LE(returned, this->subject_->OutputSize());
  }
}

// An I/O control answers before DeviceIoControl returns; with an OVERLAPPED the result is in
// it too (status, bytes, event signalled) and GetOverlappedResult reads it back.
TYPED_TEST_P(DeviceNamespaceContract, AnIoControlAnswersSynchronouslyAndThroughTheOverlapped) {
  HANDLE h = this->Open(u"\\\\.\\" + this->subject_->Name());
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD returned = 0;
  EXPECT_TRUE(this->Ask(h, &returned, &ov)) << GetLastError();
  EXPECT_EQ(ov.Internal, ULONG_PTR(ERROR_SUCCESS));
  EXPECT_EQ(ov.InternalHigh, ULONG_PTR(returned));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  DWORD transferred = 0xFFFFFFFF;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &transferred, FALSE));
  EXPECT_EQ(transferred, returned);
  // The low 32 bits of the handle name the same device.
  DWORD again = 0;
  EXPECT_TRUE(this->Ask(pal::HandleFromLow32(pal::HandleLow32(h)), &again));
  CloseHandle(ev);
}

// The driver receives the share mode the opener asked for, exclusive included.
TYPED_TEST_P(DeviceNamespaceContract, TheOpenersShareModeReachesTheDriver) {
  if (!this->subject_->LastShare()) GTEST_SKIP() << "the driver does not tell what it received";
  const std::u16string path = u"\\\\.\\" + this->subject_->Name();
  for (DWORD share : {DWORD(0), DWORD(FILE_SHARE_READ), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE)}) {
    HANDLE h = this->Open(path, share);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_EQ(this->subject_->LastShare(), share);
    CloseHandle(h);
    this->handles_.pop_back();
  }
}

// A device that goes away takes its name with it: new opens fail with ERROR_FILE_NOT_FOUND,
// while a handle opened before stays a handle (what it answers is the driver's business;
// a vanished device fails with ERROR_DEVICE_NOT_CONNECTED or ERROR_DEVICE_REMOVED).
TYPED_TEST_P(DeviceNamespaceContract, AGoneDeviceRefusesOpensAndKeepsOpenHandles) {
  const std::u16string path = u"\\\\.\\" + this->subject_->Name();
  HANDLE h = this->Open(path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  if (!this->subject_->Remove()) GTEST_SKIP() << "the device cannot be taken away";
  ASSERT_TRUE(WaitUntil([&] { return !pal::IsDeviceRegistered(this->subject_->Name()); }));
  SetLastError(0);
  EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  DWORD returned = 0;
  if (!this->Ask(h, &returned)) {
    const DWORD e = GetLastError();
    EXPECT_TRUE(e == ERROR_DEVICE_NOT_CONNECTED || e == ERROR_DEVICE_REMOVED) << e;
  }
  EXPECT_NE(pal::LookupObject(h), nullptr);
}

REGISTER_TYPED_TEST_SUITE_P(DeviceNamespaceContract, BothPathFormsInAnyCaseOpenTheDevice,
                            AnIoControlAnswersSynchronouslyAndThroughTheOverlapped,
                            TheOpenersShareModeReachesTheDriver,
                            AGoneDeviceRefusesOpensAndKeepsOpenHandles);

}  // namespace kvtest
