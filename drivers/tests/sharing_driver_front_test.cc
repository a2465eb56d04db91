// The sharing driver's device-object I/O controls, written once for both worlds: the checks
// each control makes before the world is asked, and what reaches the world. Both worlds run
// the same controls end to end in the contract suites (drivers/host/tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/sharing_driver.h"
#include "pal/handle.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A world that records what it is asked and answers as told.
class RecordingDevice : public drivers::ISharedDeviceBackend {
 public:
  // The device owns whatever BindEvent gave it, so the last bound handle is closed here. A test
  // must not close event_ itself.
  ~RecordingDevice() override {
    if (event_) CloseHandle(event_);
  }
  // Binding again replaces the earlier handle, which is closed first so that repeated binds do not
  // leak. Ownership of the new one passes to this object.
  void BindEvent(HANDLE event) override {
    if (event_) CloseHandle(event_);
    event_ = event;
    calls_.push_back("bind");
  }
  DWORD Cancel(DWORD irpId) override {
    calls_.push_back("cancel " + std::to_string(irpId));
    return answer_;
  }
  // The payload pointer is ignored. The recorded size is the whole container with its header, so a
  // 24-byte header with 8 bytes behind it shows as "submit <irp> 32".
  DWORD Submit(const urb_container_header_t& h, const uint8_t*, size_t size) override {
    calls_.push_back("submit " + std::to_string(h.irp_id) + " " + std::to_string(size));
    return answer_;
  }
  // The 7 is arbitrary: a test that finds it in its own counter knows that the control passed the
  // world's count through unchanged.
  DWORD HandOver(const void*, DWORD, void*, DWORD, DWORD* returned) override {
    calls_.push_back("hand over");
    *returned = 7;
    return answer_;
  }
  void CancelAll() override { calls_.push_back("cancel all"); }
  DWORD ConfigureDevice() override {
    calls_.push_back("configure");
    return answer_;
  }

  HANDLE event_ = nullptr;
  std::vector<std::string> calls_;
  // One answer serves Cancel, Submit, HandOver and ConfigureDevice alike. BindEvent and CancelAll
  // return nothing, so this value cannot reach the caller through them.
  DWORD answer_ = ERROR_SUCCESS;
};

// `bytes` is the full size of the input, header included, and is independent of `datasize`, so a
// case can state a length that its bytes do not back up.
Bytes Container(DWORD irpId, DWORD datasize, DWORD flags, size_t bytes) {
  Bytes c(bytes, 0);
  urb_container_header_t h{};
  h.irp_id = irpId;
  h.iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  h.flags = flags;
  h.datasize = datasize;
  // An input may be shorter than the header (kHdr - 1 gives 23 bytes), so the copy is cut to the
  // buffer's size. Copying all of the header would write past its end.
  std::memcpy(c.data(), &h, std::min(sizeof h, bytes));
  return c;
}

// Passes an empty input as a null pointer with length 0, and a missing output buffer likewise. The
// "no input" cases therefore test the null pointer and not just a zero length.
DWORD Control(RecordingDevice& d, DWORD code, const Bytes& in, Bytes* out, DWORD* returned) {
  return drivers::SharedDeviceControl(d, code, in.empty() ? nullptr : in.data(),
                                      static_cast<DWORD>(in.size()), out ? out->data() : nullptr,
                                      out ? static_cast<DWORD>(out->size()) : 0, returned);
}

TEST(SharingDriverFront, SubmittedContainersAreCheckedBeforeTheWorldSeesThem) {
  constexpr size_t kHdr = sizeof(urb_container_header_t);
  struct Case {
    const char* what;
    Bytes in;
    DWORD result;
    std::vector<std::string> calls;
  };
  // Each case changes one thing around the 24-byte header. With 8 bytes behind it, a datasize of 9
  // is refused and 8 is accepted; the malformed cancel claims 4 bytes with none there, so its flag
  // does not spare it the length check.
  const Case cases[] = {
      {"no input", {}, ERROR_INVALID_PARAMETER, {}},
      {"shorter than a header", Container(1, 0, 0, kHdr - 1), ERROR_INVALID_PARAMETER, {}},
      {"datasize beyond the input", Container(2, 9, 0, kHdr + 8), ERROR_INVALID_PARAMETER, {}},
      {"a whole container", Container(3, 8, 0, kHdr + 8), ERROR_SUCCESS, {"submit 3 32"}},
      // Bytes after datasize are not the request's: the world gets exactly the container.
      {"bytes after the container", Container(4, 8, 0, kHdr + 20), ERROR_SUCCESS, {"submit 4 32"}},
      {"a cancel names its request",
       Container(5, 0, ZQ_CONTAINER_FLAG_CANCEL, kHdr),
       ERROR_SUCCESS,
       {"cancel 5"}},
      {"a malformed cancel",
       Container(6, 4, ZQ_CONTAINER_FLAG_CANCEL, kHdr),
       ERROR_INVALID_PARAMETER,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh device for each case keeps the recorded calls of one from showing up in the next.
    RecordingDevice d;
    // Starting from a nonzero value makes the check for 0 below meaningful: the control has to
    // write the count itself, on refusals too.
    DWORD returned = 99;
    EXPECT_EQ(Control(d, IOCTL_ZQUSB_SUBMIT_URB, c.in, nullptr, &returned), c.result);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(d.calls_, c.calls);
  }
}

TEST(SharingDriverFront, TheWorldsRefusalIsTheAnswer) {
  RecordingDevice d;
  d.answer_ = ERROR_DEVICE_NOT_CONNECTED;
  DWORD returned = 0;
  EXPECT_EQ(Control(d, IOCTL_ZQUSB_SUBMIT_URB, Container(1, 0, 0, 24), nullptr, &returned),
            ERROR_DEVICE_NOT_CONNECTED);
  // The same header with the cancel flag goes to Cancel instead of Submit, so this covers a second
  // path by which the world's error must come back unchanged.
  EXPECT_EQ(Control(d, IOCTL_ZQUSB_SUBMIT_URB, Container(1, 0, ZQ_CONTAINER_FLAG_CANCEL, 24),
                    nullptr, &returned),
            ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(Control(d, IOCTL_ZQUSB_CONFIGURE_DEVICE, {}, nullptr, &returned),
            ERROR_DEVICE_NOT_CONNECTED);
}

TEST(SharingDriverFront, TheEventIsBoundAsADuplicateTheCallerMayClose) {
  RecordingDevice d;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The control takes the handle as exactly four bytes, so only its low 32 bits are sent. Windows
  // handles carry no more than that, even in 64-bit processes.
  const DWORD low = static_cast<DWORD>(reinterpret_cast<uintptr_t>(event));
  Bytes in(4);
  std::memcpy(in.data(), &low, 4);
  DWORD returned = 0;
  struct Bad {
    const char* what;
    Bytes in;
    DWORD result;
  };
  const Bad bad[] = {
      {"no input", {}, ERROR_INVALID_PARAMETER},
      {"three bytes", Bytes(3, 0), ERROR_INVALID_PARAMETER},
      {"five bytes", Bytes(5, 0), ERROR_INVALID_PARAMETER},
      {"no such handle", Bytes{0xFE, 0xFF, 0xFF, 0x7F}, ERROR_INVALID_HANDLE},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(Control(d, IOCTL_ZQUSB_INITDRIVER, b.in, nullptr, &returned), b.result);
  }
  // None of the refused inputs may reach BindEvent; a bad value has to be caught before the world
  // takes ownership of anything.
  EXPECT_TRUE(d.calls_.empty());
  ASSERT_EQ(Control(d, IOCTL_ZQUSB_INITDRIVER, in, nullptr, &returned), ERROR_SUCCESS);
  ASSERT_NE(d.event_, nullptr);
  // A different handle value shows that the world got a duplicate. Were it the same handle, the
  // CloseHandle below would take the event away from the device, and its destructor would close it
  // a second time.
  EXPECT_NE(d.event_, event);
  CloseHandle(event);
  // The world's duplicate still names the caller's event.
  EXPECT_TRUE(SetEvent(d.event_));
  EXPECT_EQ(WaitForSingleObject(d.event_, 0), WAIT_OBJECT_0);
}

TEST(SharingDriverFront, OwnerPidHandOverCancelAllAndUnknownCodes) {
  RecordingDevice d;
  DWORD returned = 0;
  // One byte less than the four a process id needs.
  Bytes small(3);
  EXPECT_EQ(Control(d, IOCTL_ZQUSB_GET_OWNER_PID, {}, &small, &returned),
            ERROR_INSUFFICIENT_BUFFER);
  Bytes pid(4);
  ASSERT_EQ(Control(d, IOCTL_ZQUSB_GET_OWNER_PID, {}, &pid, &returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 4u);
  DWORD value = 0;
  std::memcpy(&value, pid.data(), 4);
  EXPECT_EQ(value, GetCurrentProcessId());

  Bytes out(16);
  EXPECT_EQ(Control(d, IOCTL_ZQUSB_GET_COMPLETE_URB, Bytes(4, 0), &out, &returned), ERROR_SUCCESS);
  EXPECT_EQ(returned, 7u);
  EXPECT_EQ(Control(d, IOCTL_ZQUSB_CANCEL_PENDING, {}, nullptr, &returned), ERROR_SUCCESS);
  EXPECT_EQ(Control(d, IOCTL_ZQUSB_CONFIGURE_DEVICE, {}, nullptr, &returned), ERROR_SUCCESS);
  EXPECT_EQ(Control(d, 0x222FFC, {}, nullptr, &returned), ERROR_INVALID_FUNCTION);
  // The exact list also proves what is absent: neither the owner's process id nor the unknown code
  // was passed to the world.
  EXPECT_EQ(d.calls_, (std::vector<std::string>{"hand over", "cancel all", "configure"}));
}

}  // namespace
