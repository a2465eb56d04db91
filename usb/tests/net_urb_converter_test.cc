// The request converter on its own: a client's URB header and payload become a driver container
// with no device, client or lock; each case gives the result, the refusal and the shape.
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

constexpr ULONGLONG kBulkIn = 0x7000081;

Req Make(USHORT function, DWORD pipeKey = 0, DWORD length = 0) {
  Req r;
  r.irp = 42;
  r.function = function;
  r.pipeKey = pipeKey;
  r.length = length;
  return r;
}

struct Case {
  const char* name;
  Req req;
  DWORD payload;          // bytes that follow the header in the message
  Bytes prefix;           // the leading payload bytes the converter is given
  size_t container;       // container bytes
  NetUrbConvert result;
  ULONG refusal;
  size_t urbLength;       // on success
  DWORD dataLength;       // on success
  std::function<void(const Bytes& c)> check;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

DWORD Datasize(const Bytes& c) { return NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, datasize)); }
const BYTE* Urb(const Bytes& c) { return c.data() + URB_CONTAINER_URB_OFFSET; }

Req Isoch(DWORD packets, DWORD length) {
  Req r = Make(URB_FUNCTION_ISOCH_TRANSFER, 0x181, length);
  NetSet<DWORD>(r.request, 4, packets);
  return r;
}

Bytes Descriptors(const std::vector<DWORD>& lengths) {
  Bytes b(8 * lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); ++i) NetSet<DWORD>(b.data(), 8 * i, lengths[i]);
  return b;
}

Req Select(BYTE value, BYTE interfaces) {
  Req r = Make(kNetUrbSelectConfiguration);
  r.request[0] = value;
  r.request[1] = interfaces;
  return r;
}

Req PipeRequest(USHORT fn) {
  Req r = Make(kNetUrbPipeRequest, 0x281);
  NetSet<USHORT>(r.request, 0, fn);
  return r;
}

const Case kCases[] = {
    {"BulkOutTakesItsDataAfterTheUrb", Make(9, 0x201, 100), 100, {}, 4096, NetUrbConvert::kOk, 0,
     128, 100,
     [](const Bytes& c) {
       EXPECT_EQ(Datasize(c), 228u);
       EXPECT_EQ(NetGet<ULONGLONG>(Urb(c), offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, PipeHandle)),
                 0x7000001u);
       EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength)),
                 100u);
       EXPECT_EQ(NetGet<ULONGLONG>(Urb(c), offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer)),
                 URB_PLACEHOLDER_TRANSFER_BUFFER);
     }},
    {"BulkOnAnUnknownPipe", Make(9, 0x202, 64), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_PIPE_HANDLE, 0, 0, nullptr},
    {"BulkOnTheDefaultPipe", Make(9, 0, 64), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_PIPE_HANDLE, 0, 0, nullptr},
    {"ControlOnTheDefaultPipeCarriesItsSetupPacket",
     [] {
       Req r = Make(8, 0x80, 18);
       const BYTE setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
       std::memcpy(r.request, setup, 8);
       return r;
     }(),
     0, {}, 4096, NetUrbConvert::kOk, 0, 136, 0,
     [](const Bytes& c) {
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
       EXPECT_EQ(NetGet<USHORT>(Urb(c), offsetof(_URB_HEADER, Function)), URB_FUNCTION_ABORT_PIPE);
       EXPECT_EQ(NetGet<ULONGLONG>(Urb(c), offsetof(_URB_PIPE_REQUEST, PipeHandle)), kBulkIn);
     }},
    {"UnknownPipeRequest", PipeRequest(5), 0, {}, 4096, NetUrbConvert::kMalformed,
     USBD_STATUS_INVALID_URB_FUNCTION, 0, 0, nullptr},
    {"IsochronousPacketsAndTheirOffsets", Isoch(3, 600), 600, Descriptors({192, 192, 188}), 4096,
     NetUrbConvert::kOk, 0, 152 + 36, 576,
     [](const Bytes& c) {
       EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_ISOCH_TRANSFER, TransferBufferLength)), 576u);
       EXPECT_EQ(NetGet<ULONG>(Urb(c), offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets)), 3u);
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
       EXPECT_EQ(NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, flags)),
                 ZQ_CONTAINER_FLAG_CANCEL);
       EXPECT_EQ(NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, irp_id)), 42u);
       EXPECT_EQ(Datasize(c), 0u);
     }},
    {"ResetPortHasNoUrb", Make(kNetUrbResetPort), 0, {}, 4096, NetUrbConvert::kOk, 0, 0, 0,
     [](const Bytes& c) {
       EXPECT_EQ(NetGet<DWORD>(c.data(), offsetof(urb_container_header_t, iocode)),
                 IOCTL_INTERNAL_USB_RESET_PORT);
     }},
    {"UnconfigureIsTheShortForm", Select(0, 0), 0, {}, 4096, NetUrbConvert::kOk, 0, 88, 0,
     [](const Bytes& c) { EXPECT_EQ(Datasize(c), 88u); }},
    {"SelectOfEveryInterfaceCarriesTheDescriptor", Select(1, 0), 0, {}, 4096, NetUrbConvert::kOk, 0,
     40 + 72 + 48, 0,
     [](const Bytes& c) {
       EXPECT_EQ(Datasize(c), 40u + 72 + 48 + 48);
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
  UsbDevInstance instance;
  Bytes raw = kConfig, strings;
  ASSERT_TRUE(ParseConfDescr(raw.data(), raw.size(), &instance, &strings, nullptr));
  NetUrbRequestContext context;
  context.lookupPipe = [](DWORD key, ULONGLONG* handle) {
    *handle = 0;
    if (key == 0x281) *handle = kBulkIn;
    if (key == 0x201) *handle = 0x7000001;
    if (key == 0x181) *handle = 0x7000004;
    return *handle != 0 || (key & ~0x80u) == 0;
  };
  const Bytes header = t.req.Build();
  const NetUrbFunctionRow* row = FindNetUrbFunction(t.req.function);
  if (row && row->form == NetUrbForm::kSelectConfiguration) {
    auto it = instance.configsByValue.find(t.req.request[0]);
    if (it != instance.configsByValue.end()) context.configuration = &it->second;
  }
  // The device reads exactly the prefix the converter asks for.
  DWORD prefix = 0;
  ULONG refusal = 0;
  ASSERT_EQ(NetUrbPrefixLength(header, t.payload, &prefix, &refusal), NetUrbConvert::kOk);
  if (t.result == NetUrbConvert::kOk) {
    EXPECT_EQ(prefix, t.prefix.size());
  }
  Bytes c(t.container, 0xEE);
  const NetUrbRequest r = ConvertNetworkToUrb(header, t.prefix, t.payload, c, context);
  EXPECT_EQ(r.result, t.result);
  EXPECT_EQ(r.refusal, t.refusal);
  if (t.result != NetUrbConvert::kOk) return;
  EXPECT_EQ(r.urbLength, t.urbLength);
  EXPECT_EQ(r.dataLength, t.dataLength);
  if (t.urbLength) {
    EXPECT_EQ(NetGet<USHORT>(Urb(c), offsetof(_URB_HEADER, Length)), t.urbLength);
  }
  if (t.check) t.check(c);
}

INSTANTIATE_TEST_SUITE_P(Requests, NetUrbConverterTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The table sizes every request's container as the device grows its buffer for it.
TEST(NetUrbFunctionTable, ContainerSizes) {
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
    NetSet<DWORD>(r.request, 4, s.packets);
    EXPECT_EQ(NetUrbContainerSize(r.Build()), s.size) << s.function;
  }
}

}  // namespace
}  // namespace usbdevtest
