// The sharing driver's URB dispatch, written once for both worlds: the refusals it gives
// before a backend is asked, and which operation a request reaches with what it read out of
// the URB. Both worlds run the same requests end to end in the contract suites
// (drivers/host/tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/record_bytes.h"
#include "drivers/urb_dispatch.h"
#include "drivers/usb_pipe_handle.h"

namespace {

using Bytes = std::vector<uint8_t>;
using drivers::Get;
using drivers::Set;
using drivers::UrbOutcome;
using drivers::UsbUrb;
// The URB starts right behind the container header, so `kHdr + n` in these tests is byte n of the
// URB: 0 its length, 2 its function, 4 its status, 24 the pipe handle, 36 the transfer length and
// 128 the setup packet.
constexpr size_t kHdr = sizeof(urb_container_header_t);

// A container with a URB of `urbLength` bytes and `data` behind it.
Bytes Container(USHORT function, USHORT urbLength, const Bytes& data = {}) {
  // The URB is zeroed first, so every field a test does not set, such as the pipe handle or the
  // transfer flags, reads as 0.
  Bytes c(kHdr + urbLength, 0);
  Set<DWORD>(&c, offsetof(urb_container_header_t, iocode), IOCTL_INTERNAL_USB_SUBMIT_URB);
  Set<DWORD>(&c, offsetof(urb_container_header_t, irp_id), 9);
  Set<USHORT>(&c, kHdr, urbLength);
  Set<USHORT>(&c, kHdr + 2, function);
  c.insert(c.end(), data.begin(), data.end());
  // Must come after the data is appended, since datasize counts the URB and what follows it: a
  // 128-byte URB with three bytes of data gives 131.
  Set<DWORD>(&c, offsetof(urb_container_header_t, datasize), static_cast<DWORD>(c.size() - kHdr));
  return c;
}

ULONG UrbStatus(const Bytes& c) { return Get<ULONG>(c, kHdr + 4); }
DWORD ContainerStatus(const Bytes& c) { return Get<DWORD>(c, 8); }
DWORD DataSize(const Bytes& c) { return Get<DWORD>(c, 20); }

// A backend that records which operation ran with what, and completes as told.
struct Recorder {
  std::vector<std::string> calls;
  // A copy of the request as the operation saw it. Its pointers still refer to the caller's
  // buffers, so it may be inspected only while those are alive.
  UsbUrb last;
  ULONG clearHaltAnswer = USBD_STATUS_SUCCESS;
  // Pending by default, so that a kComplete in a test can only have come from the dispatcher
  // finishing the request itself and not from an operation's answer.
  UrbOutcome outcome = UrbOutcome::kPending;

  // The returned operations capture `this`, so the Recorder has to outlive them and must not be
  // moved while they are in use.
  drivers::UsbUrbOperations Operations() {
    // Builds one callback per operation name. The name is kept as a bare pointer, which holds
    // because the callers pass string literals.
    auto record = [this](const char* name) {
      return [this, name](UsbUrb& urb) {
        calls.push_back(name);
        last = urb;
        return outcome;
      };
    };
    return drivers::UsbUrbOperations{
        .submitControl = record("control"),
        .submitBulkOrInterrupt = record("bulk"),
        .submitIsochronous = record("isochronous"),
        .abortPipe = record("abort"),
        .clearHalt =
            [this](BYTE endpoint) {
              // The endpoint address is written in decimal: 0x82 is recorded as "clear halt 130".
              calls.push_back("clear halt " + std::to_string(endpoint));
              return clearHaltAnswer;
            },
        .resetPort = record("reset port"),
        .selectConfiguration = record("select configuration"),
        .selectInterface = record("select interface"),
        .frameNumber = [this]() -> ULONG {
          calls.push_back("frame number");
          return 0x1234;
        },
    };
  }
};

TEST(UrbDispatch, MalformedRequestsAreRefusedBeforeTheBackendIsAsked) {
  // A well-formed pipe handle for the short bulk request below, so that its length is the only
  // thing left to refuse.
  const ULONGLONG bulkIn = drivers::MakeUsbPipeHandle(3, 0x81);
  struct Case {
    const char* what;
    Bytes container;
    DWORD containerStatus;
    ULONG urbStatus;  // 0: the URB is not looked at
    size_t size;      // of the completion, 0: as submitted
  };
  Bytes notUrb = Container(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128);
  Set<DWORD>(&notUrb, offsetof(urb_container_header_t, iocode), 0x220013);
  // The URB claims 200 bytes while the container holds 128 of them, so trusting its length would
  // mean reading beyond the buffer.
  Bytes longer = Container(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128);
  Set<USHORT>(&longer, kHdr, 200);
  // The three data bytes behind this URB must be gone from the completion, which ends at kHdr +
  // 128.
  Bytes badPipe = Container(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, {1, 2, 3});
  Set<ULONGLONG>(&badPipe, kHdr + 24, 0x1234567812345678ull);
  // Address 0x80 is endpoint 0 with the IN bit set. The handle is well formed, but endpoint 0 is
  // the control pipe and takes no bulk transfer.
  Bytes controlPipe = Container(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128);
  Set<ULONGLONG>(&controlPipe, kHdr + 24, drivers::MakeUsbPipeHandle(3, 0x80));
  Bytes badAbort = Container(URB_FUNCTION_ABORT_PIPE, 32);
  Set<ULONGLONG>(&badAbort, kHdr + 24, 0x1234567812345678ull);
  Bytes shortBulk = Container(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 100, {5, 6});
  Set<ULONGLONG>(&shortBulk, kHdr + 24, bulkIn);
  // Requests that cannot be parsed get ZQ_STATUS_INVALID_PARAMETER. Those that parse but name an
  // unusable pipe or an unsupported function get ZQ_STATUS_UNSUCCESSFUL, with the detail in the
  // URB's own status. The first input is 20 bytes, and its completion grows to a full header so
  // that a status can be stored in it.
  const Case cases[] = {
      {"header only", Bytes(kHdr - 4, 0), ZQ_STATUS_INVALID_PARAMETER, 0, kHdr},
      {"no URB request", notUrb, ZQ_STATUS_INVALID_PARAMETER, 0, 0},
      {"URB past the container", longer, ZQ_STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER,
       0},
      {"too short for a URB header", Container(URB_FUNCTION_ABORT_PIPE, 6),
       ZQ_STATUS_INVALID_PARAMETER, 0, 0},
      {"unknown function", Container(0x7777, 64), ZQ_STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_URB_FUNCTION, 0},
      {"shorter than the function reads", shortBulk, ZQ_STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER, kHdr + 100},
      {"pipe handle of nothing", badPipe, ZQ_STATUS_UNSUCCESSFUL, USBD_STATUS_INVALID_PIPE_HANDLE,
       kHdr + 128},
      {"bulk on the control pipe", controlPipe, ZQ_STATUS_UNSUCCESSFUL,
       USBD_STATUS_INVALID_PIPE_HANDLE, kHdr + 128},
      {"abort of no pipe", badAbort, ZQ_STATUS_UNSUCCESSFUL, USBD_STATUS_INVALID_PIPE_HANDLE,
       kHdr + 32},
      {"OS feature descriptor", Container(URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR, 136),
       ZQ_STATUS_UNSUCCESSFUL, USBD_STATUS_NOT_SUPPORTED, kHdr + 136},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Recorder backend;
    // The dispatcher writes its completion into the container and may resize it, so it works on a
    // copy. The original is still needed for the size check below.
    Bytes c = k.container;
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kComplete);
    EXPECT_TRUE(backend.calls.empty());
    // The reads that follow touch header bytes up to 24, so a shorter completion has to stop the
    // test here.
    ASSERT_GE(c.size(), kHdr);
    EXPECT_EQ(ContainerStatus(c), k.containerStatus);
    // Skipped where there is no status to read: a 6-byte URB ends before its status field, which
    // takes bytes 4 to 7, is complete.
    if (k.urbStatus != 0) {
      EXPECT_EQ(UrbStatus(c), k.urbStatus);
    }
    EXPECT_EQ(c.size(), k.size ? k.size : k.container.size());
    // When the completion was cut back to the URB, datasize must have been lowered with it;
    // otherwise the header would promise data that is no longer there.
    if (k.size > kHdr) {
      EXPECT_EQ(DataSize(c), k.size - kHdr);
    }
  }
}

TEST(UrbDispatch, EachRequestReachesTheOperationOfItsTypeWithItsFieldsRead) {
  // A control transfer: the setup packet's direction is the TransferFlags'.
  {
    Recorder backend;
    Bytes c = Container(URB_FUNCTION_CONTROL_TRANSFER, 136);
    Set<ULONG>(&c, kHdr + 32, USBD_TRANSFER_DIRECTION_IN);
    Set<ULONG>(&c, kHdr + 36, 64);
    // Byte 0 is 0x40, a vendor request to the device with the direction bit clear. The IN flag set
    // above must turn it into 0xC0. The words are little-endian, so 0x34, 0x12 reads as wValue
    // 0x1234.
    const uint8_t setup[8] = {0x40, 0x03, 0x34, 0x12, 0x78, 0x56, 0x40, 0x00};
    std::memcpy(c.data() + kHdr + 128, setup, 8);
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kPending);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"control"});
    EXPECT_EQ(backend.last.setup.bmRequestType, 0xC0);
    EXPECT_EQ(backend.last.setup.bRequest, 0x03);
    EXPECT_EQ(backend.last.setup.wValue, 0x1234);
    EXPECT_EQ(backend.last.setup.wIndex, 0x5678);
    EXPECT_EQ(backend.last.transferLength, 64u);
  }
  // A request the table turns into a control request; one without a data stage has none,
  // whatever its length says.
  {
    Recorder backend;
    Bytes c = Container(URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, 136);
    // A length of 8 that must be ignored: SET_FEATURE carries no data, and passing the 8 on would
    // announce a data stage that does not exist.
    Set<ULONG>(&c, kHdr + 36, 8);
    Set<USHORT>(&c, kHdr + 130, 0);     // ENDPOINT_HALT
    Set<USHORT>(&c, kHdr + 132, 0x82);  // the endpoint
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kPending);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"control"});
    EXPECT_EQ(backend.last.setup.bmRequestType, 0x02);
    EXPECT_EQ(backend.last.setup.bRequest, 3);
    EXPECT_EQ(backend.last.setup.wIndex, 0x82);
    EXPECT_EQ(backend.last.transferLength, 0u);
  }
  // Transfers name their endpoint by the pipe handle; the data stage follows the URB, or is
  // kept apart.
  {
    Recorder backend;
    Bytes c = Container(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, {1, 2, 3});
    Set<ULONGLONG>(&c, kHdr + 24, drivers::MakeUsbPipeHandle(3, 0x02));
    Set<ULONG>(&c, kHdr + 36, 3);
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kPending);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"bulk"});
    EXPECT_EQ(backend.last.endpoint, 0x02);
    EXPECT_EQ(backend.last.FollowingData(), 3u);
    // Only the header and URB are copied here. The header's datasize still says 131, counting the
    // three bytes that now travel in `data`, and the request is accepted that way.
    Bytes head(c.begin(), c.begin() + kHdr + 128);
    Bytes data = {1, 2, 3};
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &head, &data), UrbOutcome::kPending);
    // Comparing addresses shows that the separate buffer is handed on by pointer, without a copy
    // of the payload.
    EXPECT_EQ(backend.last.data, &data);
    EXPECT_EQ(backend.last.FollowingData(), 0u);
  }
  // An isochronous request goes on whatever its pipe handle says: the world words the refusal.
  {
    Recorder backend;
    Bytes c = Container(URB_FUNCTION_ISOCH_TRANSFER, 152);
    // The same handle makes a bulk request fail before any operation runs. Here the request still
    // goes through, and endpointValid tells the operation that the endpoint must not be used.
    Set<ULONGLONG>(&c, kHdr + 24, 0x1234567812345678ull);
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kPending);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"isochronous"});
    EXPECT_FALSE(backend.last.endpointValid);
  }
  // Configuration, interface and port reset go to their operations as they are.
  for (const auto& [function, name] :
       {std::pair<USHORT, const char*>{URB_FUNCTION_SELECT_CONFIGURATION, "select configuration"},
        {URB_FUNCTION_SELECT_INTERFACE, "select interface"}}) {
    Recorder backend;
    Bytes c = Container(function, 64);
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kPending);
    EXPECT_EQ(backend.calls, std::vector<std::string>{name});
    EXPECT_EQ(backend.last.urbLength, 64);
  }
  {
    Recorder backend;
    // A port reset is recognised by its control code alone and carries no URB, so a bare header is
    // enough. With no function to look up, the request has no table row, and an operation must
    // expect `row` to be null.
    Bytes c(kHdr, 0);
    Set<DWORD>(&c, offsetof(urb_container_header_t, iocode), IOCTL_INTERNAL_USB_RESET_PORT);
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kPending);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"reset port"});
    EXPECT_EQ(backend.last.row, nullptr);
  }
}

// Pipe requests and the frame number complete in the front end from the backend's answer.
TEST(UrbDispatch, PipeRequestsAndTheFrameNumberCompleteFromTheBackendsAnswer) {
  const ULONGLONG pipe = drivers::MakeUsbPipeHandle(3, 0x82);
  struct Case {
    USHORT function;
    ULONG answer;
    std::string call;
    DWORD containerStatus;
  };
  // The URB status keeps the backend's answer as it is, while the container status is derived from
  // it: success gives 0, a stall gives the general failure, and a device that is gone gets a code
  // of its own.
  const Case cases[] = {
      {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, USBD_STATUS_SUCCESS, "clear halt 130", 0},
      {URB_FUNCTION_SYNC_CLEAR_STALL, USBD_STATUS_STALL_PID, "clear halt 130",
       ZQ_STATUS_UNSUCCESSFUL},
      {URB_FUNCTION_SYNC_RESET_PIPE, USBD_STATUS_DEVICE_GONE, "clear halt 130",
       ZQ_STATUS_DEVICE_NOT_CONNECTED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.function);
    Recorder backend;
    backend.clearHaltAnswer = k.answer;
    // Two stray bytes follow the URB. The completion drops them, so datasize falls from 34 to 32.
    Bytes c = Container(k.function, 32, {7, 7});
    Set<ULONGLONG>(&c, kHdr + 24, pipe);
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kComplete);
    EXPECT_EQ(backend.calls, std::vector<std::string>{k.call});
    EXPECT_EQ(UrbStatus(c), k.answer);
    EXPECT_EQ(ContainerStatus(c), k.containerStatus);
    EXPECT_EQ(c.size(), kHdr + 32);
    EXPECT_EQ(DataSize(c), 32u);
  }
  // An abort reaches its backend with its success already written: the backend only says
  // when it is done.
  {
    Recorder backend;
    Bytes c = Container(URB_FUNCTION_ABORT_PIPE, 32);
    Set<ULONGLONG>(&c, kHdr + 24, pipe);
    // Filled with a value that is not success, so the check below can pass only if the dispatcher
    // overwrote it.
    Set<ULONG>(&c, kHdr + 4, 0xFFFFFFFF);
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kPending);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"abort"});
    EXPECT_EQ(backend.last.endpoint, 0x82);
    EXPECT_EQ(UrbStatus(c), USBD_STATUS_SUCCESS);
    EXPECT_EQ(ContainerStatus(c), 0u);
  }
  {
    Recorder backend;
    Bytes c = Container(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 32);
    // The answer is complete although the Recorder's outcome is pending: frameNumber returns just
    // a number, which the dispatcher stores at byte 24 of the URB before finishing the request.
    EXPECT_EQ(drivers::DispatchUrb(backend.Operations(), &c), UrbOutcome::kComplete);
    EXPECT_EQ(backend.calls, std::vector<std::string>{"frame number"});
    EXPECT_EQ(Get<ULONG>(c, kHdr + 24), 0x1234u);
    EXPECT_EQ(UrbStatus(c), USBD_STATUS_SUCCESS);
  }
}

}  // namespace
