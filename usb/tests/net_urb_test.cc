// URB messages <-> driver containers: requests per function against golden bytes, answers
// built in place in front of completion records, and malformed messages and records that must
// fail one request without touching memory they do not own (run under the sanitizers).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "pal/testing/testing.h"
#include "usb/net_urb.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/tests/usb_test_support.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"

namespace usbdevtest {
namespace {

// Configuration 1: interface 0 (vendor) with bulk IN 0x81 and bulk OUT 0x01 of 512 bytes,
// interface 1 (HID) with interrupt IN 0x83 of 8 bytes.
Bytes TestConfiguration() {
  // wTotalLength is 48 (9 + 9 + 7 + 7 + 9 + 7), so adding or removing a descriptor means changing
  // byte 2 as well. The URB sizes and pipe offsets in the select tests follow from this layout of
  // two pipes, then one.
  return {0x09, 0x02, 48, 0, 2, 1, 0, 0x80, 50,
          0x09, 0x04, 0, 0, 2, 0xFF, 0, 0, 0,
          0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0,
          0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0,
          0x09, 0x04, 1, 0, 1, 0x03, 0, 0, 0,
          0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 10};
}

// Offsets in these tests come in three frames: a container has a 24-byte header followed by the
// URB, a network message has 12 bytes plus a 34-byte request header, so its data starts at 46, and
// a completion record puts 54 bytes in front of the container.
class NetUrbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    instance_.nUniqId = 42;
    Bytes config = TestConfiguration();
    std::vector<uint8_t> strings;
    ASSERT_TRUE(ParseConfDescr(config.data(), config.size(), &instance_, &strings, nullptr));
    device_ = std::make_unique<CUsbDevice>(&instance_, &host_);
    device_->AttachClientForTesting(&client_);
    // The fill is nonzero so that a field the conversion leaves unwritten shows up as 0xCC where a
    // test expects zero.
    buffer_.assign(64 * 1024, 0xCC);
  }
  void TearDown() override {
    // The device holds a pointer to the fixture's client, so it is detached before the device is
    // destroyed.
    if (device_) device_->AttachClientForTesting(nullptr);
    device_.reset();
  }
  // Converts one message (header + payload fed to the client) into buffer_.
  BOOL Convert(const Req& r, const Bytes& payload = {}, BOOL flagged = FALSE,
               size_t capacity = 0) {
    // The payload has to be queued before the call, because the conversion reads it from the
    // client while it builds the container.
    client_.Feed(payload);
    Bytes h = r.Build();
    // The message size counts the 34-byte request header plus the payload. A capacity of 0 stands
    // for the whole buffer, so a test that wants a small container passes its size explicitly.
    return device_->ConvertNetworkToUrb(h.data(), buffer_.data(),
                                        capacity ? capacity : buffer_.size(),
                                        static_cast<DWORD>(34 + payload.size()), flagged);
  }
  urb_container_header_t Header() {
    urb_container_header_t h;
    std::memcpy(&h, buffer_.data(), sizeof h);
    return h;
  }
  // The extent comes from the converted header's own datasize, so a wrong datasize also makes a
  // whole-container comparison fail.
  Bytes Container() { return Bytes(buffer_.begin(), buffer_.begin() + 24 + Header().datasize); }
  template <class T>
  T Urb(size_t off) {
    // Offsets are relative to the URB, not the container: 0 is its Length, 2 its function, 24 the
    // pipe handle, 32 the flags and 36 the transfer length for transfer URBs.
    return NetGet<T>(buffer_.data(), 24 + off);
  }

  // A completion record (gap 54) for a container.
  static Bytes Record(const Bytes& container) {
    Bytes r(54, 0xEE);
    return Cat(r, container);
  }
  // urbTail starts at URB offset 8, just after the length, function and status written here.
  // Callers therefore index it as "URB offset - 8", for example 36 - 8 for the transfer length.
  // urbLength must be at least 8, or the subtraction that limits the copy goes negative.
  static Bytes MakeContainer(DWORD irp, DWORD status, USHORT urbLength, USHORT function,
                             DWORD urbStatus, const Bytes& urbTail, const Bytes& data,
                             DWORD iocode = IOCTL_INTERNAL_USB_SUBMIT_URB) {
    Bytes c(24 + urbLength, 0);
    // datasize covers the URB and the data behind it, but not the 24-byte header: a 128-byte URB
    // with 5 data bytes gives 133.
    urb_container_header_t h{0, 6, status, iocode, irp,
                             static_cast<DWORD>(urbLength + data.size())};
    std::memcpy(c.data(), &h, 24);
    NetSet<USHORT>(c.data(), 24, urbLength);
    NetSet<USHORT>(c.data(), 26, function);
    NetSet<ULONG>(c.data(), 28, urbStatus);
    if (!urbTail.empty())
      std::memcpy(c.data() + 24 + 8, urbTail.data(), std::min<size_t>(urbTail.size(), urbLength - 8));
    return Cat(c, data);
  }
  BOOL Answer(Bytes* record, Bytes* message, DWORD* kind) {
    DWORD length = 0;
    BYTE* msg = nullptr;
    *kind = kMsgUrb;
    BOOL ok = device_->ConvertUrbToNetwork(record->data(), record->size(), &length, &msg, kind);
    // msg points into the record, where the answer was built, so it is copied out before the
    // record is reused or rebuilt. On failure the caller's message keeps its earlier contents.
    if (ok) message->assign(msg, msg + length);
    return ok;
  }

  // Runs a select configuration and its driver answer, so that the pipe map holds the
  // given keys (at most three: the test configuration has three pipes) with these handles.
  void LearnPipes(const std::vector<std::pair<DWORD, ULONGLONG>>& pipes) {
    Req r;
    r.function = kNetUrbSelectConfiguration;
    r.request[0] = 1;
    ASSERT_TRUE(Convert(r));
    Bytes container = Container();
    // Container offsets of the three pipe entries: 24 for the container header, 40 for the fixed
    // part of the URB and 24 for each interface header, with 24 bytes per pipe. Interface 0 takes
    // 24 + 2 * 24 = 72 bytes, so the entries lie at 88, 112 and 160.
    const size_t at[3] = {24 + 40 + 24, 24 + 40 + 48, 24 + 40 + 72 + 24};
    ASSERT_LE(pipes.size(), 3u);
    for (size_t i = 0; i < pipes.size(); ++i) {
      // A PipeKey holds the endpoint address in its low byte and the transfer type in the two bits
      // above it: 0x201 is endpoint 0x01 with type 2 (bulk). Overwriting both fields lets a test
      // learn a key the descriptors do not contain, such as the isochronous 0x101.
      container[at[i] + 2] = static_cast<BYTE>(pipes[i].first);
      NetSet<ULONG>(container.data(), at[i] + 4, (pipes[i].first >> 8) & 3);
      NetSet<ULONGLONG>(container.data(), at[i] + 8, pipes[i].second);
    }
    // Offset 4 is the container's flags field, set to the value that the hand-built answer
    // containers use.
    NetSet<DWORD>(container.data(), 4, 6);
    Bytes record = Record(container);
    Bytes msg;
    DWORD kind;
    ASSERT_TRUE(Answer(&record, &msg, &kind));
  }

  kvtest::ScopedRoot root_;
  usbtest::LogCapture log_{10};
  UsbDevInstance instance_;
  FakeHost host_;
  FakeClient client_;
  // Declared after the host and client it points to, so that it would be destroyed before them
  // even without the reset in TearDown.
  std::unique_ptr<CUsbDevice> device_;
  Bytes buffer_;
};

// ---- requests --------------------------------------------------------------------------------

TEST_F(NetUrbTest, ControlTransferMatchesGoldenBytes) {
  Req r;
  r.irp = 5;
  r.function = URB_FUNCTION_CONTROL_TRANSFER;
  r.urbStatus = 0x11;
  r.containerStatus = 0x22;
  r.flags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  r.length = 18;
  const BYTE setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  std::memcpy(r.request, setup, 8);
  ASSERT_TRUE(Convert(r));

  // The expected container is zeroed and then filled field by field, so fields not set below, such
  // as the pipe handle, must come out as zero. There is no data area: for an IN transfer the 18
  // requested bytes appear as a length only.
  Bytes golden(24 + 136, 0);
  urb_container_header_t h{0, 6, 0x22, 0x220003, 5, 136};
  std::memcpy(golden.data(), &h, 24);
  NetSet<USHORT>(golden.data(), 24, 136);
  NetSet<USHORT>(golden.data(), 26, 8);
  NetSet<ULONG>(golden.data(), 28, 0x11);
  NetSet<ULONG>(golden.data(), 24 + 32, 3);
  NetSet<ULONG>(golden.data(), 24 + 36, 18);
  // The buffer pointer of the URB gets a fixed placeholder, since a pointer from the client's side
  // would mean nothing here.
  NetSet<ULONGLONG>(golden.data(), 24 + 40, 0xDEADDEADull);
  std::memcpy(golden.data() + 24 + 128, setup, 8);
  EXPECT_EQ(Container(), golden);
}

TEST_F(NetUrbTest, BulkOutCarriesItsPayloadAfterTheUrbAndFlaggedKindIsTheSame) {
  LearnPipes({{0x201, 0x2000}});
  Req r;
  r.irp = 9;
  r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.pipeKey = 0x201;
  r.length = 4;
  ASSERT_TRUE(Convert(r, {'a', 'b', 'c', 'd'}));
  // Copied now because the second conversion overwrites buffer_.
  Bytes plain = Container();
  EXPECT_EQ(Header().datasize, 128u + 4u);
  EXPECT_EQ(Urb<USHORT>(0), 128);
  EXPECT_EQ(Urb<ULONG>(36), 4u);
  EXPECT_EQ(Bytes(plain.end() - 4, plain.end()), (Bytes{'a', 'b', 'c', 'd'}));
  // Leftover bytes would be taken for the start of the next message on the connection.
  EXPECT_EQ(client_.Unread(), 0u);

  ASSERT_TRUE(Convert(r, {'a', 'b', 'c', 'd'}, TRUE));
  EXPECT_EQ(Container(), plain);
}

TEST_F(NetUrbTest, OwnFunctionsTable) {
  struct Case {
    USHORT function;
    BYTE request0;
    DWORD flags, iocode, datasize;
    USHORT urbFunction;  // 0xFFFF: no URB
  };
  // Cancel and port reset consist of a container header alone. A pipe request carries a 40-byte
  // URB whose function comes from the first request byte, with 0 mapped to abort pipe and 30 and
  // 48 passed through.
  const Case cases[] = {
      {kNetUrbCancel, 0, 1, 0x220003, 0, 0xFFFF},
      {kNetUrbResetPort, 0, 6, 0x220007, 0, 0xFFFF},
      {kNetUrbPipeRequest, 0, 6, 0x220003, 40, URB_FUNCTION_ABORT_PIPE},
      {kNetUrbPipeRequest, 30, 6, 0x220003, 40, 30},
      {kNetUrbPipeRequest, 48, 6, 0x220003, 40, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    Req r;
    r.irp = 77;
    r.function = c.function;
    r.request[0] = c.request0;
    ASSERT_TRUE(Convert(r));
    urb_container_header_t h = Header();
    EXPECT_EQ(h.flags, c.flags);
    EXPECT_EQ(h.iocode, c.iocode);
    EXPECT_EQ(h.irp_id, 77u);
    EXPECT_EQ(h.datasize, c.datasize);
    // Without a URB, the bytes behind the header are left over from the fill or an earlier case
    // and say nothing.
    if (c.urbFunction != 0xFFFF) {
      EXPECT_EQ(Urb<USHORT>(0), 40);
      EXPECT_EQ(Urb<USHORT>(2), c.urbFunction);
    }
  }
}

TEST_F(NetUrbTest, RequestFunctionsTable) {
  struct Case {
    USHORT function;
    USHORT urbLength;
    bool requestBytes;
  };
  // Functions 13 and 35 are feature requests, which place their request bytes differently, so the
  // copy at URB offset 128 is not checked for them.
  const Case cases[] = {
      {7, 32, false},  {11, 136, true}, {12, 136, true}, {19, 136, true}, {23, 136, true},
      {27, 136, true}, {33, 136, true}, {36, 136, true}, {38, 136, true}, {39, 136, true},
      {42, 136, true}, {50, 136, true}, {13, 136, false}, {35, 136, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    Req r;
    r.irp = 3;
    r.function = c.function;
    r.length = 64;
    const BYTE req[8] = {0xC0, 0x01, 0x34, 0x12, 0x78, 0x56, 0x40, 0x00};
    std::memcpy(r.request, req, 8);
    ASSERT_TRUE(Convert(r));
    EXPECT_EQ(Urb<USHORT>(0), c.urbLength);
    // The request names a length of 64 but no payload is fed, and datasize must still equal the
    // URB length alone.
    EXPECT_EQ(Header().datasize, c.urbLength);
    if (c.requestBytes) { EXPECT_EQ(std::memcmp(buffer_.data() + 24 + 128, req, 8), 0); }
  }
  // Feature requests take the selector and index where answers report them.
  Req f;
  // The request holds the selector at 0 and the index at 2. They land at URB offsets 130 and 132
  // rather than at 128, where the other control requests have their eight bytes copied.
  f.function = URB_FUNCTION_SET_FEATURE_TO_ENDPOINT;
  NetSet<USHORT>(f.request, 0, 0);
  NetSet<USHORT>(f.request, 2, 0x81);
  ASSERT_TRUE(Convert(f));
  EXPECT_EQ(Urb<USHORT>(130), 0);
  EXPECT_EQ(Urb<USHORT>(132), 0x81);
}

TEST_F(NetUrbTest, IsochronousOffsetsAndLength) {
  LearnPipes({{0x101, 0x4000}});
  Req r;
  r.function = URB_FUNCTION_ISOCH_TRANSFER;
  r.pipeKey = 0x101;
  // The network length counts descriptors and data together: 3 * 8 + 576 = 600. The URB's transfer
  // length must come out without the descriptors, as 576.
  r.length = 600;
  NetSet<DWORD>(r.request, 0, 1234);
  NetSet<DWORD>(r.request, 4, 3);
  Bytes d(24, 0);
  // Each network descriptor is a length and a status, 8 bytes in all. The URB's packet entries are
  // 12 bytes, because they also hold an offset that the conversion has to compute.
  NetSet<DWORD>(d.data(), 0, 192);
  NetSet<DWORD>(d.data(), 8, 192);
  NetSet<DWORD>(d.data(), 16, 188);
  NetSet<DWORD>(d.data(), 20, 5);
  Bytes out(576, 0x42);
  ASSERT_TRUE(Convert(r, Cat(d, out)));
  // The fixed 152 bytes already include one packet entry at 140, and 12 bytes for each of the
  // three packets are added on top, giving 188.
  EXPECT_EQ(Urb<USHORT>(0), 152 + 36);
  EXPECT_EQ(Urb<ULONG>(36), 576u);
  EXPECT_EQ(Urb<ULONG>(128), 1234u);
  EXPECT_EQ(Urb<ULONG>(132), 3u);
  EXPECT_EQ(Urb<ULONG>(136), 1u);  // one packet with a status
  // Packet offsets are the running sum of the lengths before them: 0, then 192, then 192 + 192 =
  // 384, in entries at 140, 152 and 164.
  EXPECT_EQ(Urb<ULONG>(140), 0u);
  EXPECT_EQ(Urb<ULONG>(152), 192u);
  EXPECT_EQ(Urb<ULONG>(164), 384u);
  EXPECT_EQ(Urb<ULONG>(172), 5u);
  EXPECT_EQ(Header().datasize, 188u + 576u);
}

TEST_F(NetUrbTest, SelectConfigurationForms) {
  // Unconfigure.
  Req un;
  un.function = kNetUrbSelectConfiguration;
  ASSERT_TRUE(Convert(un));
  EXPECT_EQ(Header().datasize, 88u);
  EXPECT_EQ(Urb<USHORT>(0), 88);
  EXPECT_EQ(Urb<USHORT>(2), 0);
  EXPECT_EQ(Urb<ULONGLONG>(24), 0u);
  EXPECT_EQ(Urb<ULONGLONG>(32), 0u);
  EXPECT_TRUE(log_.Contains(u"SELECT_CONFIGURATION: indConfiguration == 0"));

  // k = 0: every interface in alternate setting 0, no payload read.
  Req all;
  all.function = kNetUrbSelectConfiguration;
  all.request[0] = 1;
  ASSERT_TRUE(Convert(all));
  // Fixed part 40, interface 0 with two pipes 24 + 2 * 24 = 72, interface 1 with one pipe 24 + 24
  // = 48: 160 bytes. The 48-byte configuration descriptor follows as data.
  EXPECT_EQ(Urb<USHORT>(0), 40 + 72 + 48);
  EXPECT_EQ(Urb<ULONGLONG>(24), 0xDEADBEAFull);
  EXPECT_EQ(Urb<ULONGLONG>(32), 0xDEADDEADull);
  EXPECT_EQ(Header().datasize, 160u + 48u);
  EXPECT_EQ(std::memcmp(buffer_.data() + 24 + 160, TestConfiguration().data(), 48), 0);
  // Interface 0's second pipe: bulk OUT 0x01, its PipeKey as the handle.
  const size_t pipe1 = 40 + 24 + 24;
  EXPECT_EQ(buffer_[24 + pipe1 + 2], 0x01);
  // Until the driver answers, the handle field carries the PipeKey: endpoint 0x01 of type 2 gives
  // 0x201.
  EXPECT_EQ(Urb<ULONGLONG>(pipe1 + 8), 0x201u);
  EXPECT_EQ(Urb<ULONG>(pipe1 + 16), 0xFFFFFFFFu);
  // The current configuration is already updated by converting the request, before an answer has
  // arrived.
  EXPECT_EQ(device_->GetCurrentConfiguration(), 1u);

  // k = 1 with one pipe entry for two pipes: the second keeps its defaults.
  Req one = all;
  one.request[1] = 1;
  // One pair (interface 0, alternate setting 0), then one pipe entry: flags 0x10 and maximum
  // transfer size 0x1000, little-endian. The URB stores these two in the opposite order, size at
  // 16 and flags at 20 of the pipe.
  Bytes payload = {0, 0, 0x10, 0, 0, 0, 0x00, 0x10, 0, 0};
  ASSERT_TRUE(Convert(one, payload));
  EXPECT_EQ(Urb<ULONG>(40 + 24 + 20), 0x10u);          // PipeFlags
  EXPECT_EQ(Urb<ULONG>(40 + 24 + 16), 0x1000u);        // MaximumTransferSize
  EXPECT_EQ(Urb<ULONG>(40 + 48 + 16), 0xFFFFFFFFu);
  EXPECT_TRUE(log_.Contains(u"No more IN-buffer to set correct MaximumTransferSize"));
}

TEST_F(NetUrbTest, UnknownFunctionIsRefused) {
  Req r;
  r.function = 22;
  EXPECT_FALSE(Convert(r));
  EXPECT_TRUE(log_.Contains(u"ConvertNetworkToUrb: Unknown function 22"));
}

TEST_F(NetUrbTest, MalformedRequestsFailOneRequest) {
  struct Case {
    const char* name;
    Req r;
    Bytes payload;
    size_t capacity;
  };
  // Builds an isochronous request whose packet count and length can contradict each other; the
  // payload is chosen per case.
  auto isoch = [](DWORD n, DWORD length) {
    Req r;
    r.function = URB_FUNCTION_ISOCH_TRANSFER;
    r.length = length;
    NetSet<DWORD>(r.request, 4, n);
    return r;
  };
  Req badConfig;
  badConfig.function = kNetUrbSelectConfiguration;
  badConfig.request[0] = 7;
  Req shortPairs;
  shortPairs.function = kNetUrbSelectConfiguration;
  shortPairs.request[0] = 1;
  shortPairs.request[1] = 5;
  Req pipeFn;
  pipeFn.function = kNetUrbPipeRequest;
  pipeFn.request[0] = 9;
  Req bigOut;
  bigOut.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  bigOut.length = 1000;
  // Each case breaks one rule while the rest stays plausible. The 5000 packets come with all their
  // descriptors, and their entries would take 24 + 152 + 60000 = 60176 bytes, which fits the 64
  // KiB buffer, so it is the count itself that is refused. Five pairs need 10 bytes where the
  // payload has 2, and the last case needs 24 + 128 + 1000 bytes in a container of 224.
  const Case cases[] = {
      {"too many packets", isoch(5000, 5000 * 8), Bytes(5000 * 8, 0), 0},
      {"descriptors past the message", isoch(3, 24), Bytes(10, 0), 0},
      {"length below the descriptors", isoch(3, 8), Bytes(24, 0), 0},
      {"unknown configuration", badConfig, {}, 0},
      {"pairs past the payload", shortPairs, {0, 0}, 0},
      {"pipe request of another function", pipeFn, {}, 0},
      {"payload beyond the container", bigOut, Bytes(1000, 1), 24 + 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Convert(c.r, c.payload, FALSE, c.capacity));
  }
}

TEST_F(NetUrbTest, TruncatedPayloadFailsTheRequest) {
  Req r;
  r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.length = 8;
  client_.Feed({1, 2, 3});  // five bytes short: the connection breaks
  Bytes h = r.Build();
  // Called directly because Convert derives the message size from what it feeds, and here the
  // announced 8 payload bytes must differ from the 3 available.
  EXPECT_FALSE(device_->ConvertNetworkToUrb(h.data(), buffer_.data(), buffer_.size(), 34 + 8, FALSE));
}

TEST_F(NetUrbTest, RequiredContainerSizeHasACap) {
  Req r;
  r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.length = 100;
  // Container header 24, URB 128 and data 100.
  EXPECT_EQ(CUsbDevice::GetRequiredContainerSize(r.Build().data()), 252u);
  r.length = 0xFFFFFFFFu;
  // Adding the headers to this length would wrap around in 32 bits to a small size. Zero reports
  // that no container can be given.
  EXPECT_EQ(CUsbDevice::GetRequiredContainerSize(r.Build().data()), 0u);
  r.function = URB_FUNCTION_ISOCH_TRANSFER;
  r.length = 600;
  NetSet<DWORD>(r.request, 4, 3);
  // 24 + 152 = 176 for the headers, then the 600 message bytes, then 4 more for each of the 3
  // packets because an 8-byte descriptor grows to a 12-byte entry. The 788 bytes equal what such a
  // conversion fills: 24 + 188 + 576.
  EXPECT_EQ(CUsbDevice::GetRequiredContainerSize(r.Build().data()), 176u + 600 + 12);
  r.function = kNetUrbSelectConfiguration;
  EXPECT_EQ(CUsbDevice::GetRequiredContainerSize(r.Build().data()), 12352u);
  r.function = kNetUrbCancel;
  // The length is still 600 from above, yet a cancel needs the container header alone.
  EXPECT_EQ(CUsbDevice::GetRequiredContainerSize(r.Build().data()), 24u);
}

// ---- answers ---------------------------------------------------------------------------------

TEST_F(NetUrbTest, BulkInAnswerIsBuiltInFrontOfItsData) {
  Bytes tail(120, 0);
  NetSet<ULONG>(tail.data(), 32 - 8, USBD_TRANSFER_DIRECTION_IN);
  NetSet<ULONG>(tail.data(), 36 - 8, 5);
  Bytes record = Record(MakeContainer(9, 0, 128, 9, 0, tail, {'h', 'e', 'l', 'l', 'o'}));
  Bytes msg;
  DWORD kind;
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  // 46 header bytes and 5 data bytes. From message offset 12 on come the irp, function at 16, URB
  // status at 18, container status at 22, flags at 26, the length at 34 and the eight request
  // bytes at 38.
  ASSERT_EQ(msg.size(), 51u);
  EXPECT_EQ(kind, kMsgUrb);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 0), 6u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 4), 51u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12), 9u);
  EXPECT_EQ(NetGet<USHORT>(msg.data(), 16), 9);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 26), 1u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 34), 5u);
  EXPECT_EQ(Bytes(msg.begin() + 46, msg.end()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(NetUrbTest, ResetPortAnswer) {
  Bytes c(24, 0);
  // With no URB to name a function, the answer has to be recognised by its request code. The
  // failure status sits in the container header and is expected at message offset 22.
  urb_container_header_t h{0, 6, 0xC0000001, IOCTL_INTERNAL_USB_RESET_PORT, 31, 0};
  std::memcpy(c.data(), &h, 24);
  Bytes record = Record(c);
  Bytes msg;
  DWORD kind;
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  ASSERT_EQ(msg.size(), 46u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12), 31u);
  EXPECT_EQ(NetGet<USHORT>(msg.data(), 16), kNetUrbResetPort);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 22), 0xC0000001u);
}

TEST_F(NetUrbTest, SelectConfigurationAnswerFillsThePipeMap) {
  // The driver's answer to a select with both interfaces: real handles in the pipes.
  ASSERT_TRUE(Convert([] {
    Req r;
    r.function = kNetUrbSelectConfiguration;
    r.request[0] = 1;
    return r;
  }()));
  Bytes container = Container();
  const ULONGLONG handles[3] = {0x1000, 0x2000, 0x3000};
  const size_t pipes[3] = {24 + 40 + 24, 24 + 40 + 48, 24 + 40 + 72 + 24};
  // The driver replaces the PipeKeys that the request left in the handle fields. Endpoint
  // addresses and types stay as converted, and the keys looked up below are formed from them.
  for (int i = 0; i < 3; ++i) NetSet<ULONGLONG>(container.data(), pipes[i] + 8, handles[i]);
  NetSet<ULONGLONG>(container.data(), 24 + 32, 0xABCD);
  NetSet<DWORD>(container.data(), 4, 6);
  Bytes record = Record(container);
  Bytes msg;
  DWORD kind;
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  EXPECT_EQ(NetGet<USHORT>(msg.data(), 16), kNetUrbSelectConfiguration);
  EXPECT_EQ(msg[12 + 26], 1);
  EXPECT_EQ(msg[12 + 27], 2);
  // Two bytes per interface (number, alternate setting) and 8 bytes per pipe: 2 * 2 + 3 * 8 = 28.
  // The pairs for both interfaces come first, at 46, and the pipe entries start at 50.
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12 + 22), 4u + 3 * 8);
  EXPECT_EQ(msg.size(), 46u + 4 + 24);
  EXPECT_EQ(Bytes(msg.begin() + 46, msg.begin() + 50), (Bytes{0, 0, 1, 0}));
  EXPECT_EQ(NetGet<ULONG>(msg.data(), 50 + 4), 0xFFFFFFFFu);
  EXPECT_EQ(device_->GetPipeHandle(0x281), 0x1000u);
  EXPECT_EQ(device_->GetPipeHandle(0x201), 0x2000u);
  EXPECT_EQ(device_->GetPipeHandle(0x383), 0x3000u);
  DWORD key = 0;
  // The map also works backwards, from a driver handle to the client's key.
  EXPECT_TRUE(device_->FindPipeKey(0x3000, &key));
  EXPECT_EQ(key, 0x383u);

  // A bulk request now names the driver's handle.
  Req bulk;
  bulk.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  bulk.pipeKey = 0x281;
  bulk.length = 64;
  ASSERT_TRUE(Convert(bulk));
  // The handle learned from the answer replaces the client's key 0x281 at URB offset 24.
  EXPECT_EQ(Urb<ULONGLONG>(24), 0x1000u);
}

TEST_F(NetUrbTest, UnconfigureAndFailedSelectInterfaceAnswersCarryNothing) {
  Bytes un = MakeContainer(4, 0, 88, 0, 0, {}, {});
  Bytes record = Record(un);
  Bytes msg;
  DWORD kind;
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  EXPECT_EQ(msg.size(), 46u);
  EXPECT_EQ(msg[12 + 26], 0);
  EXPECT_EQ(msg[12 + 27], 0);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12 + 22), 0u);

  // A select interface URB with its interface block at offset 32: 48 bytes long, interface number
  // 1, one pipe. It describes a pipe although the URB status is a stall, so the answer has to drop
  // it because of that status; the container status is 0.
  Bytes tail(32 + 48 - 8, 0);
  NetSet<USHORT>(tail.data(), 32 - 8, 48);
  tail[32 - 8 + 2] = 1;
  NetSet<ULONG>(tail.data(), 32 - 8 + 16, 1);
  Bytes failed = MakeContainer(5, 0, 80, 1, USBD_STATUS_STALL_PID, tail, {});
  record = Record(failed);
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  EXPECT_EQ(msg.size(), 46u);
  EXPECT_EQ(NetGet<USHORT>(msg.data(), 16), kNetUrbSelectInterface);
  EXPECT_EQ(msg[12 + 26], 0);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12 + 22), 0u);
}

TEST_F(NetUrbTest, IsochronousAnswerDescriptors) {
  // 152 bytes hold the first packet entry, and this URB has room for two more, 176 bytes in all,
  // while its count says 2.
  Bytes tail(152 + 24 - 8, 0);
  NetSet<ULONG>(tail.data(), 32 - 8, USBD_TRANSFER_DIRECTION_IN);
  NetSet<ULONG>(tail.data(), 128 - 8, 77);
  NetSet<ULONG>(tail.data(), 132 - 8, 2);
  NetSet<ULONG>(tail.data(), 140 - 8 + 4, 3);   // packet 0: 3 bytes
  NetSet<ULONG>(tail.data(), 152 - 8 + 0, 3);   // packet 1 offset
  NetSet<ULONG>(tail.data(), 152 - 8 + 4, 2);   // packet 1: 2 bytes
  NetSet<ULONG>(tail.data(), 152 - 8 + 8, 9);   // packet 1 status
  Bytes record = Record(MakeContainer(8, 0, 176, 10, 0, tail, {1, 2, 3, 4, 5}));
  Bytes msg;
  DWORD kind;
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  // Each 12-byte packet entry shrinks to an 8-byte length and status, with the offset dropped: 46
  // + 2 * 8 + 5 = 67. The length field counts descriptors and data, 21.
  ASSERT_EQ(msg.size(), 46u + 16 + 5);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12 + 22), 5u + 16);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12 + 26), 77u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12 + 30), 2u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 46), 3u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 54), 2u);
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 58), 9u);
  EXPECT_EQ(Bytes(msg.end() - 5, msg.end()), (Bytes{1, 2, 3, 4, 5}));
}

TEST_F(NetUrbTest, MalformedRecordsAreRefusedOrTrimmed) {
  Bytes msg;
  DWORD kind;
  // No room for a URB header.
  Bytes tiny(24 + 4, 0);
  urb_container_header_t h{0, 6, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 1, 4};
  std::memcpy(tiny.data(), &h, 24);
  Bytes record = Record(tiny);
  EXPECT_FALSE(Answer(&record, &msg, &kind));
  // Another request code.
  Bytes other = MakeContainer(1, 0, 32, 7, 0, {}, {}, 0x12345);
  record = Record(other);
  EXPECT_FALSE(Answer(&record, &msg, &kind));
  // "URBCOVERT": the system's own log text, misspelt in the original and kept on purpose.
  EXPECT_TRUE(log_.Contains(u"URBCOVERT: Not urb submit, code: 74565"));
  // A URB Length beyond datasize: read only what is there, no data.
  Bytes lying = MakeContainer(2, 0, 130, 9, 0, {}, {});
  // The claimed URB Length is 60000 while datasize is 130. The answer is still given, but as a
  // bare 46-byte header, since no data can lie behind such a URB.
  NetSet<USHORT>(lying.data(), 24, 60000);
  record = Record(lying);
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  EXPECT_EQ(msg.size(), 46u);
  // A datasize beyond the bytes handed over.
  Bytes big = MakeContainer(3, 0, 128, 9, 0, {}, {1, 2});
  record = Record(big);
  // One byte is cut off, so datasize 130 now reaches past the end of the record. Unlike the false
  // URB Length above, this is refused outright.
  record.resize(record.size() - 1);
  EXPECT_FALSE(Answer(&record, &msg, &kind));
  // Isochronous packet count beyond the URB.
  Bytes iso(152 - 8, 0);
  // The count is cut down to what the URB can hold: entries start at 140, so a 152-byte URB has
  // room for (152 - 140) / 12 = 1.
  NetSet<ULONG>(iso.data(), 132 - 8, 0x10000000);
  record = Record(MakeContainer(4, 0, 152, 10, 0, iso, {}));
  ASSERT_TRUE(Answer(&record, &msg, &kind));
  EXPECT_EQ(NetGet<DWORD>(msg.data(), 12 + 30), 1u);
}

}  // namespace
}  // namespace usbdevtest
