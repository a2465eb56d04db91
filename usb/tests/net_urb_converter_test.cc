// The converters on their own, with no device, client or lock: a client's URB header and
// payload become a driver container (each case gives the result, the refusal and the shape),
// and a driver's completion record becomes the client's answer (a case per URB form).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "usb/net_urb.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/usb_descriptors.h"

namespace usbdevtest {
namespace {

// One configuration (value 1): interface 0 with bulk IN 0x81 and OUT 0x01, interface 1 with
// interrupt IN 0x83.
const Bytes kConfig = {0x09, 0x02, 48,   0,    2,    1,    0, 0x80, 50,   0x09, 0x04, 0,
                       0,    2,    0xFF, 0,    0,    0,    0x07, 0x05, 0x81, 0x02, 0x00, 0x02,
                       0,    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0,    0x09, 0x04, 1,    0,
                       1,    0x03, 0,    0,    0,    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 10};

// Handles here are opaque numbers: the converter should only pass them through. The lookup lambdas
// in the tests tie each one to a pipe key, so a handle, its key and the expected value in a case
// have to change together.
constexpr ULONGLONG kBulkIn = 0x7000081;

// Every request carries irp 42, which the cancel case looks for in the container. A pipe key of 0
// names the default pipe, so functions that use no pipe can leave it out.
Req Make(USHORT function, DWORD pipeKey = 0, DWORD length = 0) {
  Req r;
  r.irp = 42;
  r.function = function;
  r.pipeKey = pipeKey;
  r.length = length;
  return r;
}

struct Case {
  // Also becomes the suffix of the generated test name, so it has to be unique in the table and
  // made of letters and digits only, as gtest requires.
  const char* name;
  Req req;
  // Counts the whole payload, prefix included. The converter sees only the prefix bytes; the rest
  // is known to it by length alone, so a case can claim 40000 bytes without supplying them.
  DWORD payload;          // bytes that follow the header in the message
  Bytes prefix;           // the leading payload bytes the converter is given
  size_t container;       // container bytes
  NetUrbConvert result;
  // The USBD status given with a refused request; 0 in the cases that succeed.
  ULONG refusal;
  size_t urbLength;       // on success
  // Payload bytes left once the prefix is taken off: 600 bytes with three 8-byte packet
  // descriptors leave 576.
  DWORD dataLength;       // on success
  // Runs only after a successful conversion and may be null when the result and lengths say
  // enough.
  std::function<void(const Bytes& c)> check;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The container's own count of what follows its header: the URB plus outgoing data or an appended
// descriptor, so it can exceed urbLength.
DWORD Datasize(const Bytes& c) { return NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, datasize)); }
const BYTE* Urb(const Bytes& c) { return c.data() + URB_CONTAINER_URB_OFFSET; }

// The packet count sits at byte 4 of the request field; bytes 0 to 3 are the start frame, left at
// zero here. The length covers the packet descriptors as well as the data.
Req Isoch(DWORD packets, DWORD length) {
  Req r = Make(URB_FUNCTION_ISOCH_TRANSFER, 0x181, length);
  NetSet<DWORD>(r.request, 4, packets);
  return r;
}

// On the wire a packet descriptor is 8 bytes, the length and then a status that stays zero in a
// request. It holds no offset, so the converter has to work the offsets out from the lengths.
Bytes Descriptors(const std::vector<DWORD>& lengths) {
  Bytes b(8 * lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); ++i) NetSet<DWORD>(b.data(), 8 * i, lengths[i]);
  return b;
}

// The first request byte is the configuration value, with 0 meaning unconfigure. The second counts
// the two-byte interface entries that follow in the payload; 0 selects every interface of the
// configuration.
Req Select(BYTE value, BYTE interfaces) {
  Req r = Make(kNetUrbSelectConfiguration);
  r.request[0] = value;
  r.request[1] = interfaces;
  return r;
}

// The pipe operation travels inside the request field, not as the message's function. A value of 0
// stands for abort, as the first case using this helper shows.
Req PipeRequest(USHORT fn) {
  Req r = Make(kNetUrbPipeRequest, 0x281);
  NetSet<USHORT>(r.request, 0, fn);
  return r;
}

// Entries are filled by position, so the field order of Case matters. A refused entry pairs
// kMalformed or kTooLarge with a USBD status and leaves both lengths at 0. Requests that need
// extra request bytes are built by lambdas called on the spot.
const Case kCases[] = {
    {"BulkOutTakesItsDataAfterTheUrb", Make(9, 0x201, 100), 100, {}, 4096, NetUrbConvert::kOk, 0,
     128, 100,
     [](const Bytes& c) {
       // 128 bytes of URB plus 100 bytes of data; the container header itself is not counted.
       EXPECT_EQ(Datasize(c), 228u);
       EXPECT_EQ(NetGet<ULONGLONG>(Urb(c), offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle)),
                 0x7000001u);
       EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength)),
                 100u);
       // The data follows the URB in the container, so the buffer field gets a fixed marker and
       // never an address.
       EXPECT_EQ(NetGet<ULONGLONG>(Urb(c), offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer)),
                 URB_PLACEHOLDER_TRANSFER_BUFFER);
     }},
    {"BulkOnAnUnknownPipe", Make(9, 0x202, 64), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_PIPE_HANDLE, 0, 0, nullptr},
    {"BulkOnTheDefaultPipe", Make(9, 0, 64), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_PIPE_HANDLE, 0, 0, nullptr},
    {"ControlOnTheDefaultPipeCarriesItsSetupPacket",
     [] {
       // An IN transfer of 18 bytes: the client sends no payload, so dataLength stays 0 although
       // the URB asks for 18. Key 0x80 is the default pipe with the IN bit set.
       Req r = Make(8, 0x80, 18);
       const BYTE setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
       std::memcpy(r.request, setup, 8);
       return r;
     }(),
     0, {}, 4096, NetUrbConvert::kOk, 0, 136, 0,
     [](const Bytes& c) {
       // Byte 1 is the request code and byte 6 the low byte of the requested length. Both differ
       // from zero and from each other, so a shifted copy would be noticed.
       EXPECT_EQ(Urb(c)[offsetof(_URB_CONTROL_TRANSFER, SetupPacket) + 1], 6);
       EXPECT_EQ(Urb(c)[offsetof(_URB_CONTROL_TRANSFER, SetupPacket) + 6], 18);
     }},
    {"ReservedFunction", Make(22), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_URB_FUNCTION, 0, 0, nullptr},
    {"AnAnswerOnlyFunction", Make(URB_FUNCTION_ABORT_PIPE, 0x281), 0, {}, 4096,
     NetUrbConvert::kMalformed, USBD_STATUS_INVALID_URB_FUNCTION, 0, 0, nullptr},
    {"FrameNumber",
     [] {
       Req r = Make(7);
       NetSet<DWORD>(r.request, 0, 1234);
       return r;
     }(),
     0, {}, 4096, NetUrbConvert::kOk, 0, 32, 0,
     [](const Bytes& c) {
       EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber)), 1234u);
     }},
    {"FeatureSelectorAndIndex",
     [] {
       Req r = Make(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
       NetSet<USHORT>(r.request, 0, 0);
       NetSet<USHORT>(r.request, 2, 0x81);
       return r;
     }(),
     0, {}, 4096, NetUrbConvert::kOk, 0, 136, 0,
     [](const Bytes& c) {
       EXPECT_EQ(NetGet<USHORT>(Urb(c), offsetof(_URB_CONTROL_FEATURE_REQUEST, Index)), 0x81u);
     }},
    {"AbortIsThePipeRequestsDefault", PipeRequest(0), 0, {}, 4096, NetUrbConvert::kOk, 0, 40, 0,
     [](const Bytes& c) {
       // The request named no operation, so the abort function in the URB can only come from the
       // converter's default.
       EXPECT_EQ(NetGet<USHORT>(Urb(c), offsetof(_URB_HEADER, Function)), URB_FUNCTION_ABORT_PIPE);
       EXPECT_EQ(NetGet<ULONGLONG>(Urb(c), offsetof(_URB_PIPE_REQUEST, PipeHandle)), kBulkIn);
     }},
    {"UnknownPipeRequest", PipeRequest(5), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_URB_FUNCTION, 0, 0, nullptr},
    {"IsochronousPacketsAndTheirOffsets", Isoch(3, 600), 600, Descriptors({192, 192, 188}), 4096,
     NetUrbConvert::kOk, 0, 152 + 36, 576,
     [](const Bytes& c) {
       // The transfer length is what remains of the payload, 600 - 24 = 576, and not the sum of
       // the packet lengths, which is 192 + 192 + 188 = 572.
       EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength)), 576u);
       EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets)), 3u);
       // Each offset is the sum of the lengths before it, giving 0, 192 and 384. The URB's packet
       // entries are 12 bytes apart, against 8 on the wire, because they hold an offset too.
       for (DWORD i = 0; i < 3; ++i)
         EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + 12 * i), 192 * i);
     }},
    {"IsochronousDescriptorsBeyondTheMessage", Isoch(3, 600), 16, Descriptors({192, 192}), 4096,
     NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER, 0, 0, nullptr},
    {"IsochronousPacketCountBeyondTheCap", Isoch(5000, 40000), 40000, {}, 1 << 20,
     NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER, 0, 0, nullptr},
    {"DataThatDoesNotFitTheContainer", Make(9, 0x201, 5000), 5000, {}, 4096,
     NetUrbConvert::kTooLarge, USBD_STATUS_INVALID_PARAMETER, 0, 0, nullptr},
    {"ContainerSmallerThanAnyUrb", Make(9, 0x281, 64), 0, {}, 100, NetUrbConvert::kTooLarge,
     USBD_STATUS_INVALID_PARAMETER, 0, 0, nullptr},
    {"CancelIsAHeaderOnly", Make(kNetUrbCancel), 0, {}, 4096, NetUrbConvert::kOk, 0, 0, 0,
     [](const Bytes& c) {
       // A cancel is told apart by this flag and carries the request's irp number. It has no URB,
       // so the data size must be written as 0.
       EXPECT_EQ(NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, flags)),
                 ZQ_CONTAINER_FLAG_CANCEL);
       EXPECT_EQ(NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, irp_id)), 42u);
       EXPECT_EQ(Datasize(c), 0u);
     }},
    {"ResetPortHasNoUrb", Make(kNetUrbResetPort), 0, {}, 4096, NetUrbConvert::kOk, 0, 0, 0,
     [](const Bytes& c) {
       // The request code alone says what to do, as no URB follows to name a function.
       EXPECT_EQ(NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, iocode)),
                 IOCTL_INTERNAL_USB_RESET_PORT);
     }},
    {"UnconfigureIsTheShortForm", Select(0, 0), 0, {}, 4096, NetUrbConvert::kOk, 0, 88, 0,
     [](const Bytes& c) { EXPECT_EQ(Datasize(c), 88u); }},
    {"SelectOfEveryInterfaceCarriesTheDescriptor", Select(1, 0), 0, {}, 4096, NetUrbConvert::kOk, 0,
     40 + 72 + 48, 0,
     [](const Bytes& c) {
       // The URB is 40 bytes of fixed part, 72 for interface 0 with two pipes and 48 for interface
       // 1 with one pipe. The 48-byte configuration descriptor comes on top and counts in
       // datasize, but not in urbLength or dataLength.
       EXPECT_EQ(Datasize(c), 40u + 72 + 48 + 48);
       // The descriptor starts right behind the 160-byte URB and has to match the device's bytes
       // exactly.
       EXPECT_EQ(Bytes(Urb(c) + 160, Urb(c) + 208), kConfig);
     }},
    {"SelectOfAnUnknownConfiguration", Select(2, 0), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_PARAMETER, 0, 0, nullptr},
    {"SelectNamingAnInterfaceTwice", Select(1, 2), 4, Bytes{0, 0, 0, 0}, 4096,
     NetUrbConvert::kMalformed, USBD_STATUS_INVALID_PARAMETER, 0, 0, nullptr},
    {"SelectLargerThanTheContainer", Select(1, 0), 0, {}, 24 + 160, NetUrbConvert::kTooLarge,
     USBD_STATUS_INVALID_PARAMETER, 0, 0, nullptr},
};

class NetUrbConverterTest : public ::testing::TestWithParam<Case> {};

TEST_P(NetUrbConverterTest, Converts) {
  const Case& t = GetParam();
  // Declared before the context because context.configuration points into its map and is read
  // during the conversion.
  UsbDevInstance instance;
  // The parser works on a copy, so kConfig stays a fixed reference for the select case to compare
  // against.
  Bytes raw = kConfig, strings;
  ASSERT_TRUE(ParseConfDescr(raw.data(), raw.size(), &instance, &strings, nullptr));
  NetUrbRequestContext context;
  // Returns true with handle 0 for the default pipe, keys 0 and 0x80, and false for an unknown key
  // such as 0x202. The converter therefore has to look at the handle too: a bulk transfer on key 0
  // is refused although the lookup succeeds, while a control transfer is accepted.
  context.lookupPipe = [](DWORD key, ULONGLONG* handle) {
    *handle = 0;
    if (key == 0x281) *handle = kBulkIn;
    if (key == 0x201) *handle = 0x7000001;
    if (key == 0x181) *handle = 0x7000004;
    return *handle != 0 || (key & ~0x80u) == 0;
  };
  const Bytes header = t.req.Build();
  const NetUrbFunctionRow* row = FindNetUrbFunction(t.req.function);
  // The configuration is found by value, as the device would do it. It stays unset both for value
  // 0, which must still convert to an unconfigure, and for value 2, which must be refused.
  if (row && row->form == NetUrbForm::kSelectConfiguration) {
    auto it = instance.configsByValue.find(t.req.request[0]);
    if (it != instance.configsByValue.end()) context.configuration = &it->second;
  }
  // The device reads exactly the prefix the converter asks for.
  DWORD prefix = 0;
  ULONG refusal = 0;
  // Asking for the prefix length succeeds for every case in the table, even those refused later;
  // those refusals come from the conversion itself.
  ASSERT_EQ(NetUrbPrefixLength(header, t.payload, &prefix, &refusal), NetUrbConvert::kOk);
  // Refused cases may supply fewer bytes than their header announces, such as three packets with
  // only 16 bytes of descriptors, so the sizes are compared for successful ones only.
  if (t.result == NetUrbConvert::kOk) {
    EXPECT_EQ(prefix, t.prefix.size());
  }
  // Filled with a nonzero pattern so that a field the converter forgets to write does not pass for
  // a zero.
  Bytes c(t.container, 0xEE);
  const NetUrbRequest r = ConvertNetworkToUrb(header, t.prefix, t.payload, c, context);
  EXPECT_EQ(r.result, t.result);
  EXPECT_EQ(r.refusal, t.refusal);
  // After a refusal the container's contents are not specified, so nothing in it is read.
  if (t.result != NetUrbConvert::kOk) return;
  EXPECT_EQ(r.urbLength, t.urbLength);
  EXPECT_EQ(r.dataLength, t.dataLength);
  // Cancel and port reset write only the container header; behind it lies just the fill pattern,
  // so there is no URB length to read.
  if (t.urbLength) {
    EXPECT_EQ(NetGet<USHORT>(Urb(c), offsetof(_URB_HEADER, Length)), t.urbLength);
  }
  if (t.check) t.check(c);
}

INSTANTIATE_TEST_SUITE_P(Requests, NetUrbConverterTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The table sizes every request's container as the device grows its buffer for it.
TEST(NetUrbFunctionTable, ContainerSizes) {
  // Sizes are the 24-byte container header, the URB and, for transfers 8, 9 and 10, the data:
  // function 8 with 100 bytes gives 24 + 136 + 100 = 260. Isochronous data excludes the
  // descriptors: 100 bytes with 3 packets give 24 + 152 + 36 + 76 = 288. For functions 19, 39 and
  // 13 the length adds nothing. A length of 0xFFFFFFFF yields 0, not a wrapped sum.
  struct Size {
    USHORT function;
    DWORD length;
    DWORD packets;
    uint64_t size;
  } sizes[] = {{7, 0, 0, 56},      {8, 100, 0, 260},  {9, 100, 0, 252},    {10, 100, 3, 288},
               {19, 100, 0, 160},  {39, 100, 0, 176}, {13, 100, 0, 160},   {22, 0, 0, 176},
               {256, 0, 0, 12352}, {257, 0, 0, 6248}, {258, 0, 0, 64},     {259, 0, 0, 24},
               {260, 0, 0, 24},    {2, 0, 0, 176},    {9, 0xFFFFFFFF, 0, 0}};
  for (const Size& s : sizes) {
    Req r = Make(s.function, 0, s.length);
    // Written for every row, but nonzero only for the isochronous one, where it is the packet
    // count.
    NetSet<DWORD>(r.request, 4, s.packets);
    EXPECT_EQ(NetUrbContainerSize(r.Build()), s.size) << s.function;
  }
}

// ---- answers ---------------------------------------------------------------------------------

constexpr ULONGLONG kBulkOut = 0x7000001;
// The number is arbitrary; what makes this an interrupt IN pipe is its key, 0x383. The high byte
// is the pipe type, 3 for interrupt, and the low byte is the endpoint address.
constexpr ULONGLONG kInterruptIn = 0x7000083;
constexpr ULONGLONG kIsochIn = 0x7000004;

// A completion record: the gap, the container header, a URB of urbLength bytes (its Length,
// Function and Status filled in, then `fill`), then the data.
struct Completion {
  USHORT function = 0;
  USHORT urbLength = 0;
  Bytes data;
  // Called last on the zeroed URB, so it can also overwrite the header fields. It may be empty.
  std::function<void(BYTE* urb)> fill;
  DWORD status = 0;
  DWORD iocode = IOCTL_INTERNAL_USB_SUBMIT_URB;

  Bytes Build() const {
    Bytes r(kCompletionGap + URB_CONTAINER_URB_OFFSET + urbLength, 0xEE);
    // The 77 is the irp number the answers must repeat. The size covers URB and data but not the
    // gap or this header; its cast is needed because brace initialization does not allow narrowing
    // from size_t.
    urb_container_header_t h{0, 6, status, iocode, 77, static_cast<DWORD>(urbLength + data.size())};
    std::memcpy(r.data() + kCompletionGap, &h, sizeof h);
    BYTE* urb = r.data() + kCompletionGap + URB_CONTAINER_URB_OFFSET;
    std::memset(urb, 0, urbLength);
    // Cases with a URB of 0 or 4 bytes have no room for a full URB header; writing one for length
    // 0 would run past the end of the vector.
    if (urbLength >= 8) {
      NetSet<USHORT>(urb, offsetof(_URB_HEADER, Length), urbLength);
      NetSet<USHORT>(urb, offsetof(_URB_HEADER, Function), function);
    }
    // Has to run before the insert below, which may reallocate the vector and leave urb dangling.
    if (fill) fill(urb);
    r.insert(r.end(), data.begin(), data.end());
    return r;
  }
};

// A transfer URB on a pipe handle with flags and a transfer length.
std::function<void(BYTE*)> Transfer(ULONGLONG handle, ULONG flags, ULONG length) {
  // Captures by value because the closure outlives this call. The control transfer's offsets also
  // serve bulk, isochronous, descriptor and vendor URBs, as these keep flags and length at the
  // same places.
  return [=](BYTE* urb) {
    NetSet<ULONGLONG>(urb, offsetof(_URB_CONTROL_TRANSFER, PipeHandle), handle);
    NetSet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferFlags), flags);
    NetSet<ULONG>(urb, offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength), length);
  };
}

// The URB header follows kind, length and uniqId, 12 bytes in all. An interrupt message puts the
// pipe key in between, so its header starts at 16. The header takes 34 bytes, which gives the 46
// and 50 bytes that precede the data.
NetUrbHeader Answered(const Bytes& message, DWORD kind) {
  return ReadNetUrbHeader(message.data() + (kind == kMsgUrbInterrupt ? 16 : 12));
}

struct AnswerCase {
  const char* name;
  Completion completion;
  // Whether interrupt IN data may go out as its own message kind; the same completion is tried
  // with both values.
  bool interruptAnswers;
  NetUrbConvert result;
  DWORD kind;
  // Differs from the completion's function for pipe and select requests, where the client uses
  // codes of its own.
  USHORT wireFunction;     // the function the answer names
  DWORD length;            // the message's length
  std::function<void(const Bytes& message, const NetUrbAnswer& answer)> check;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

const BYTE kGetDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};

// Data is returned for IN transfers only: the bulk OUT case has 8 bytes in its record but answers
// with the bare 46. The direction comes from the pipe key when the handle is known, so bulk IN
// works with flags of 0, and from the transfer flags when it is not.
const AnswerCase kAnswers[] = {
    {"ControlInCarriesItsDataAndSetupPacket",
     {URB_FUNCTION_CONTROL_TRANSFER, 136, Bytes(18, 0x5A),
      [](BYTE* urb) {
        Transfer(0, USBD_TRANSFER_DIRECTION_IN, 18)(urb);
        std::memcpy(urb + offsetof(_URB_CONTROL_TRANSFER, SetupPacket), kGetDescriptor, 8);
      }},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_CONTROL_TRANSFER, 46 + 18,
     [](const Bytes& m, const NetUrbAnswer&) {
       const NetUrbHeader h = Answered(m, kMsgUrb);
       EXPECT_EQ(+h.dwIrpId, 77u);
       EXPECT_EQ(+h.dwTransferBufferLength, 18u);
       EXPECT_EQ(+h.dwTransferFlags, DWORD(USBD_TRANSFER_DIRECTION_IN));
       EXPECT_EQ(std::memcmp(h.Request, kGetDescriptor, 8), 0);
       EXPECT_EQ(m[46], 0x5A);
     }},
    {"BulkInCarriesItsDataAndPipeKey",
     {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, Bytes{1, 2, 3, 4}, Transfer(kBulkIn, 0, 4)},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 50,
     [](const Bytes& m, const NetUrbAnswer& a) {
       EXPECT_EQ(+Answered(m, kMsgUrb).dwPipeKey, 0x281u);
       EXPECT_EQ(a.dataLength, 4u);
       EXPECT_EQ(m[49], 4);
     }},
    {"BulkOutAnswersWithoutData",
     {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, Bytes(8, 0), Transfer(kBulkOut, 0, 8)},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 46,
     [](const Bytes& m, const NetUrbAnswer&) { EXPECT_EQ(+Answered(m, kMsgUrb).dwPipeKey, 0x201u); }},
    {"BulkOnAnUnknownPipeTakesItsDirectionFromTheFlags",
     {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, Bytes(2, 7),
      Transfer(0x7777, USBD_TRANSFER_DIRECTION_IN, 2)},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 48,
     [](const Bytes& m, const NetUrbAnswer&) { EXPECT_EQ(+Answered(m, kMsgUrb).dwPipeKey, 0u); }},
    {"InterruptInIsKind7WhileCached",
     {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, Bytes(8, 9), Transfer(kInterruptIn, 0, 8)},
     true, NetUrbConvert::kOk, kMsgUrbInterrupt, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 58,
     [](const Bytes& m, const NetUrbAnswer&) { EXPECT_EQ(NetGet<DWORD>(m.data(), 12), 0x383u); }},
    {"InterruptInIsKind6Uncached",
     {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 128, Bytes(8, 9), Transfer(kInterruptIn, 0, 8)},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 54, nullptr},
    {"IsochronousInReportsEachPacket",
     {URB_FUNCTION_ISOCH_TRANSFER, 152 + 12, Bytes(10, 1),
      [](BYTE* urb) {
        Transfer(kIsochIn, 0, 10)(urb);
        NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, StartFrame), 500);
        NetSet<ULONG>(urb, offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets), 2);
        // Two packets that share the 10 data bytes: 6 at offset 0, left from the zeroed URB, and 4
        // at offset 6. Only the second has a failure status, so mixed-up entries would show.
        BYTE* p = urb + offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
        NetSet<ULONG>(p, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Length), 6);
        NetSet<ULONG>(p + 12, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Offset), 6);
        NetSet<ULONG>(p + 12, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Length), 4);
        NetSet<ULONG>(p + 12, offsetof(USBD_ISO_PACKET_DESCRIPTOR, Status), 0xC0000011);
      }},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_ISOCH_TRANSFER, 46 + 16 + 10,
     [](const Bytes& m, const NetUrbAnswer&) {
       const NetUrbHeader h = Answered(m, kMsgUrb);
       // The length on the wire includes the packet descriptors, 10 bytes of data plus 2 × 8, as
       // it does in a request.
       EXPECT_EQ(+h.dwTransferBufferLength, 10u + 16);
       EXPECT_EQ(NetGet<DWORD>(h.Request, 0), 500u);
       EXPECT_EQ(NetGet<DWORD>(h.Request, 4), 2u);
       // The 8-byte descriptors start at 46, so the second packet's length is at 54 and its status
       // at 58. Offsets are dropped on the way to the client.
       EXPECT_EQ(NetGet<ULONG>(m.data(), 46), 6u);
       EXPECT_EQ(NetGet<ULONG>(m.data(), 54), 4u);
       EXPECT_EQ(NetGet<ULONG>(m.data(), 58), 0xC0000011u);
     }},
    {"FrameNumberInTheRequestField",
     {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 32, {},
      [](BYTE* urb) { NetSet<ULONG>(urb, offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber), 1234); }},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 46,
     [](const Bytes& m, const NetUrbAnswer&) {
       EXPECT_EQ(NetGet<DWORD>(Answered(m, kMsgUrb).Request, 0), 1234u);
     }},
    {"DescriptorKeepsItsLengthAndRequestBytes",
     {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 136, Bytes(18, 1),
      [](BYTE* urb) {
        Transfer(0, 0, 18)(urb);
        std::memcpy(urb + offsetof(_URB_CONTROL_TRANSFER, SetupPacket), kGetDescriptor, 8);
      }},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 46 + 18,
     [](const Bytes& m, const NetUrbAnswer&) {
       const NetUrbHeader h = Answered(m, kMsgUrb);
       EXPECT_EQ(+h.dwTransferBufferLength, 18u);
       EXPECT_EQ(+h.dwTransferFlags, 0u);
       EXPECT_EQ(std::memcmp(h.Request, kGetDescriptor, 8), 0);
     }},
    {"VendorKeepsItsFlags",
     {URB_FUNCTION_VENDOR_INTERFACE, 136, {}, Transfer(0, USBD_SHORT_TRANSFER_OK, 0)}, false,
     NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_VENDOR_INTERFACE, 46,
     [](const Bytes& m, const NetUrbAnswer&) {
       EXPECT_EQ(+Answered(m, kMsgUrb).dwTransferFlags, DWORD(USBD_SHORT_TRANSFER_OK));
     }},
    {"FeatureReportsSelectorAndIndex",
     {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, 136, {},
      [](BYTE* urb) {
        NetSet<USHORT>(urb, offsetof(_URB_CONTROL_FEATURE_REQUEST, FeatureSelector), 1);
        NetSet<USHORT>(urb, offsetof(_URB_CONTROL_FEATURE_REQUEST, Index), 0x81);
      }},
     false, NetUrbConvert::kOk, kMsgUrb, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, 46,
     [](const Bytes& m, const NetUrbAnswer&) {
       const NetUrbHeader h = Answered(m, kMsgUrb);
       EXPECT_EQ(NetGet<USHORT>(h.Request, 0), 1u);
       EXPECT_EQ(NetGet<USHORT>(h.Request, 2), 0x81u);
     }},
    {"AbortAnswersAsThePipeRequest",
     {URB_FUNCTION_ABORT_PIPE, 40, {},
      [](BYTE* urb) { NetSet<ULONGLONG>(urb, offsetof(_URB_PIPE_REQUEST, PipeHandle), kBulkIn); }},
     false, NetUrbConvert::kOk, kMsgUrb, kNetUrbPipeRequest, 46,
     [](const Bytes& m, const NetUrbAnswer&) {
       // Mirrors the request side: the message names the general pipe request and the driver's own
       // function moves into the request field.
       const NetUrbHeader h = Answered(m, kMsgUrb);
       EXPECT_EQ(+h.dwPipeKey, 0x281u);
       EXPECT_EQ(NetGet<USHORT>(h.Request, 0), URB_FUNCTION_ABORT_PIPE);
     }},
    {"ResetAndClearStallAnswerAsThePipeRequest",
     {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 40, Bytes(4, 0),
      [](BYTE* urb) { NetSet<ULONGLONG>(urb, offsetof(_URB_PIPE_REQUEST, PipeHandle), kBulkIn); }},
     false, NetUrbConvert::kOk, kMsgUrb, kNetUrbPipeRequest, 46,
     [](const Bytes& m, const NetUrbAnswer&) {
       EXPECT_EQ(NetGet<USHORT>(Answered(m, kMsgUrb).Request, 0),
                 URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
     }},
    {"AnUnknownFunctionKeepsTheHeaderOnly", {22, 40, {}, nullptr}, false, NetUrbConvert::kOk,
     kMsgUrb, 22, 46, nullptr},
    {"ResetPortHasNoUrb", {0, 0, {}, nullptr, 0xC0000001, IOCTL_INTERNAL_USB_RESET_PORT}, false,
     NetUrbConvert::kOk, kMsgUrb, kNetUrbResetPort, 46,
     [](const Bytes& m, const NetUrbAnswer&) {
       // A failed completion is still a successful conversion; the driver's status reaches the
       // client in the header.
       EXPECT_EQ(+Answered(m, kMsgUrb).dwContainerStatus, 0xC0000001u);
     }},
    {"SelectInterfaceReportsItsPipes",
     {URB_FUNCTION_SELECT_INTERFACE, 32 + 48, {},
      [](BYTE* urb) {
        // One interface entry of 48 bytes, its 24-byte header and one 24-byte pipe, behind the 32
        // bytes that start the URB.
        BYTE* info = urb + offsetof(_URB_SELECT_INTERFACE, Interface);
        NetSet<USHORT>(info, 0, 48);
        info[offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber)] = 1;
        NetSet<ULONG>(info, offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes), 1);
        BYTE* pipe = info + USBD_INTERFACE_INFORMATION_HEADER;
        pipe[offsetof(USBD_PIPE_INFORMATION, EndpointAddress)] = 0x83;
        NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeType), 3);
        NetSet<ULONGLONG>(pipe, offsetof(USBD_PIPE_INFORMATION, PipeHandle), kInterruptIn);
        NetSet<ULONG>(pipe, offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize), 4096);
      }},
     false, NetUrbConvert::kOk, kMsgUrb, kNetUrbSelectInterface, 46 + 8,
     [](const Bytes& m, const NetUrbAnswer& a) {
       EXPECT_EQ(Answered(m, kMsgUrb).Request[0], 1);
       // Each pipe adds 8 bytes from offset 46 on; the second half is its maximum transfer size.
       EXPECT_EQ(NetGet<ULONG>(m.data(), 50), 4096u);
       EXPECT_FALSE(a.selectsConfiguration);
       // Besides the message, the answer lists key and handle pairs for the caller. Key 0x383 is
       // built from the pipe type 3 and the endpoint address 0x83 in the URB.
       ASSERT_EQ(a.interfaces.size(), 1u);
       EXPECT_TRUE(a.pipesValid);
       ASSERT_EQ(a.interfaces[0].pipes.size(), 1u);
       EXPECT_EQ(a.interfaces[0].pipes[0].first, 0x383u);
       EXPECT_EQ(a.interfaces[0].pipes[0].second, kInterruptIn);
     }},
    {"UnconfigureSelectsNoConfiguration",
     {URB_FUNCTION_SELECT_CONFIGURATION, 88, {},
      [](BYTE* urb) { NetSet<ULONGLONG>(urb, offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle), 5); }},
     false, NetUrbConvert::kOk, kMsgUrb, kNetUrbSelectConfiguration, 46,
     [](const Bytes& m, const NetUrbAnswer& a) {
       // The URB holds no configuration, so the answer reports a select that leaves none selected.
       // The handle is still passed on, and the client is told of 0 interfaces.
       EXPECT_TRUE(a.selectsConfiguration);
       EXPECT_FALSE(a.configurationSelected);
       EXPECT_EQ(a.configurationHandle, 5u);
       EXPECT_EQ(Answered(m, kMsgUrb).Request[1], 0);
     }},
    {"AnotherRequestCodeIsRefused", {7, 32, {}, nullptr, 0, 0x12345}, false,
     NetUrbConvert::kMalformed, 0, 0, 0, nullptr},
    {"ACompletionWithoutAUrbIsRefused", {7, 4, {}, nullptr}, false, NetUrbConvert::kMalformed, 0,
     0, 0, nullptr},
};

class NetUrbAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(NetUrbAnswerTest, Answers) {
  const AnswerCase& t = GetParam();
  Bytes record = t.completion.Build();
  // The lookup runs opposite to the request side, from handle to key. An unknown handle returns
  // false and is not an error: the answer then carries key 0.
  NetUrbCompletion done = ReadNetUrbCompletion(record, [](ULONGLONG handle, DWORD* key) {
    for (const auto& [k, h] : {std::pair<DWORD, ULONGLONG>{0x281, kBulkIn}, {0x201, kBulkOut},
                               {0x383, kInterruptIn}, {0x181, kIsochIn}}) {
      if (h == handle) {
        *key = k;
        return true;
      }
    }
    return false;
  });
  // Both outlive the block below because the answer's message pointer may refer to the buffer
  // after the conversion is done.
  Bytes copy, answerBuffer;
  NetUrbAnswer a;
  // A completion refused while being read never reaches the conversion, so its result is copied
  // here and both kinds of refusal meet the same check.
  a.result = done.result;
  if (done.result == NetUrbConvert::kOk) {
    // The URB is saved before the conversion, which takes the copy along with the record because
    // the message may be built inside the record. A port reset has no URB to save.
    if (!done.resetPort) {
      ASSERT_TRUE(SaveNetUrbCompletion(record, &done, &copy));
    }
    NetUrbAnswerContext context;
    context.interruptAnswers = t.interruptAnswers;
    context.answer = &answerBuffer;
    a = ConvertUrbToNetwork(record, done, copy, context);
  }
  ASSERT_EQ(a.result, t.result);
  if (t.result != NetUrbConvert::kOk) return;
  EXPECT_EQ(a.kind, t.kind);
  ASSERT_EQ(a.length, t.length);
  // The message lies inside the record or the answer buffer, and says its own kind and length.
  const bool inRecord = a.message >= record.data() && a.message + a.length <= record.data() + record.size();
  const bool inBuffer = a.message >= answerBuffer.data() &&
                        a.message + a.length <= answerBuffer.data() + answerBuffer.size();
  // Stops the test here if the message lies elsewhere, since the copy below reads all of its
  // bytes.
  ASSERT_TRUE(inRecord || inBuffer);
  const Bytes message(a.message, a.message + a.length);
  EXPECT_EQ(NetGet<DWORD>(message.data(), 0), t.kind);
  EXPECT_EQ(NetGet<DWORD>(message.data(), 4), t.length);
  EXPECT_EQ(NetGet<DWORD>(message.data(), 8), 0u);  // the device's uniqId goes here
  EXPECT_EQ(+Answered(message, t.kind).wFunction, t.wireFunction);
  if (t.check) t.check(message, a);
}

INSTANTIATE_TEST_SUITE_P(Answers, NetUrbAnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const ::testing::TestParamInfo<AnswerCase>& p) { return std::string(p.param.name); });

// Every URB function the table gives a form answers with its own header, and the functions
// that name a pipe report its key.
TEST(NetUrbAnswerTable, EveryCompletedFunctionAnswers) {
  for (USHORT f = 0; f < 256; ++f) {
    const NetUrbFunctionRow* row = FindNetUrbFunction(f);
    // The two selects are left out because their URBs describe interfaces, which the transfer fill
    // used here does not provide; each has a case in the table above.
    if (!row || f == URB_FUNCTION_SELECT_CONFIGURATION || f == URB_FUNCTION_SELECT_INTERFACE) continue;
    // 152 bytes is the fixed part of an isochronous URB and holds the other forms tried here too.
    // With zero packets and no data, one record serves every function.
    Completion c{f, 152, {}, Transfer(kBulkIn, 0, 0)};
    Bytes record = c.Build();
    NetUrbCompletion done = ReadNetUrbCompletion(record, [](ULONGLONG handle, DWORD* key) {
      *key = 0x281;
      return handle == kBulkIn;
    });
    ASSERT_EQ(done.result, NetUrbConvert::kOk) << f;
    // The handle is in every record, but it may count as a pipe only for functions that name one;
    // for others the same bytes mean something else.
    EXPECT_EQ(done.pipeKnown, NetUrbAnswerNamesPipe(f)) << f;
    Bytes copy, buffer;
    ASSERT_TRUE(SaveNetUrbCompletion(record, &done, &copy));
    NetUrbAnswerContext context;
    context.answer = &buffer;
    const NetUrbAnswer a = ConvertUrbToNetwork(record, done, copy, context);
    ASSERT_EQ(a.result, NetUrbConvert::kOk) << f;
    const NetUrbHeader h = ReadNetUrbHeader(a.header);
    EXPECT_EQ(+h.dwIrpId, 77u) << f;
    // Abort, reset and similar pipe functions come back under the shared pipe request code, all
    // others under their own.
    EXPECT_EQ(+h.wFunction, row->form == NetUrbForm::kPipeRequest ? kNetUrbPipeRequest : f) << f;
    if (NetUrbAnswerNamesPipe(f)) {
      EXPECT_EQ(+h.dwPipeKey, 0x281u) << f;
    }
  }
}

}  // namespace
}  // namespace usbdevtest
