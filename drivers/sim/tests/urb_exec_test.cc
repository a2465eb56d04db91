// URB execution straight against a model: the isochronous path a future audio model uses.
#include "drivers/sim/model_audio.h"
#include "drivers/sim/tests/sim_fixture.h"

namespace simtest {
namespace {

// An isochronous IN source: fills every byte with its offset.
class IsoSource : public usbsim::UsbDeviceModel {
 public:
  IsoSource() {
    SetDevice(0x1D5C, 0x0601, 0x0100, 0, 0, 0, 64, 0x0200);
    Bytes c = usbsim::ConfigHeader(1, 1, 0, 0x80, 50);
    usbsim::Append(&c, usbsim::InterfaceDescriptor(0, 0, 1, 1, 2, 0));
    usbsim::Append(&c, usbsim::EndpointDescriptor(0x84, 1, 192, 1));
    AddConfiguration(c);
  }
  std::string Kind() const override { return "iso"; }
  usbsim::Xfer Isochronous(BYTE ep, Bytes* data, DWORD length) override {
    if (ep != 0x84) return usbsim::Xfer::kStall;
    data->resize(length > 500 ? 500 : length);  // a short transfer
    for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<uint8_t>(i);
    return usbsim::Xfer::kDone;
  }
};

Bytes IsoUrb(ULONGLONG pipe, const std::vector<ULONG>& offsets, ULONG length) {
  USHORT urbLength = static_cast<USHORT>(140 + 12 * offsets.size());
  Bytes c = Container(1, URB_FUNCTION_ISOCH_TRANSFER, urbLength);
  Set<ULONGLONG>(&c, 24 + 24, pipe);
  Set<ULONG>(&c, 24 + 32, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  Set<ULONG>(&c, 24 + 36, length);
  Set<ULONG>(&c, 24 + 132, static_cast<ULONG>(offsets.size()));
  for (size_t i = 0; i < offsets.size(); ++i) Set<ULONG>(&c, 24 + 140 + 12 * i, offsets[i]);
  return c;
}

TEST(UrbExecTest, IsochronousPacketsReportWhatTheyGot) {
  IsoSource model;
  Bytes none;
  ASSERT_EQ(model.Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none), usbsim::Xfer::kDone);
  usbsim::UrbContext ctx;
  ctx.model = &model;
  ctx.deviceTag = 7;
  Bytes c = IsoUrb(usbsim::MakePipeHandle(7, 0x84), {0, 192, 384}, 576);
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &c), usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(UrbStatusOf(c), USBD_STATUS_SUCCESS);
  EXPECT_EQ(HeaderOf(c).status, 0u);
  EXPECT_EQ(TransferLengthOf(c), 500u);
  std::vector<ULONG> lengths;
  for (int i = 0; i < 3; ++i) lengths.push_back(Get<ULONG>(c, 24 + 140 + 12 * i + 4));
  EXPECT_EQ(lengths, (std::vector<ULONG>{192, 192, 116}));
  EXPECT_EQ(DataOf(c).size(), 500u);
}

TEST(UrbExecTest, ModelsWithoutIsochronousSayNotSupported) {
  auto loop = usbsim::MakeLoopbackDevice(usbsim::ModelOptions{});
  usbsim::UrbContext ctx;
  ctx.model = loop.get();
  Bytes c = IsoUrb(usbsim::MakePipeHandle(0, 0x81), {0}, 64);
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &c), usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(UrbStatusOf(c), USBD_STATUS_NOT_SUPPORTED);
  EXPECT_NE(HeaderOf(c).status, 0u);
}

// A port reset returns the model to its power-on state: halts, buffered data and a command
// half done are gone; the configuration the host had is restored, so its pipes still work.
TEST(UrbExecTest, APortResetReturnsTheModelToItsPowerOnState) {
  usbsim::ModelOptions options;
  auto loop = usbsim::MakeLoopbackDevice(options);
  Bytes none;
  ASSERT_EQ(loop->Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none), usbsim::Xfer::kDone);
  usbsim::UrbContext ctx;
  ctx.model = loop.get();
  ctx.deviceTag = 3;
  Bytes write = BulkUrb(1, usbsim::MakePipeHandle(3, 0x01), 4, {1, 2, 3, 4});
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &write), usbsim::UrbOutcome::kComplete);
  ASSERT_EQ(UrbStatusOf(write), USBD_STATUS_SUCCESS);
  loop->SetHalt(0x82, true);

  Bytes reset(24, 0);
  urb_container_header_t h{};
  h.flags = ZQ_CONTAINER_FLAGS_REQUEST;
  h.iocode = IOCTL_INTERNAL_USB_RESET_PORT;
  std::memcpy(reset.data(), &h, sizeof h);
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &reset), usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(HeaderOf(reset).status, 0u);
  EXPECT_FALSE(loop->IsHalted(0x82));
  EXPECT_EQ(loop->currentConfiguration(), 1);
  // The echo written before the reset is gone: the read waits for new data.
  Bytes read = BulkUrb(2, usbsim::MakePipeHandle(3, 0x81), 64);
  EXPECT_EQ(usbsim::ExecuteUrb(ctx, &read), usbsim::UrbOutcome::kPending);
  // The pipes still work.
  Bytes again = BulkUrb(3, usbsim::MakePipeHandle(3, 0x01), 2, {9, 8});
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &again), usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(UrbStatusOf(again), USBD_STATUS_SUCCESS);
  Bytes echo = BulkUrb(4, usbsim::MakePipeHandle(3, 0x81), 64);
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &echo), usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(DataOf(echo), (Bytes{9, 8}));
}

// The audio device: an identity of its own, an explicit feedback endpoint that gives the
// rate, and capture packets that fail on request while still delivering their bytes.
TEST(UrbExecTest, AudioFeedbackAndFailedCapturePackets) {
  usbsim::ModelOptions options;
  options.speed = usbsim::kFullSpeed;
  auto audio = std::static_pointer_cast<usbsim::AudioDeviceModel>(usbsim::MakeAudioDevice(options));
  EXPECT_EQ(audio->DeviceDescriptor().idProduct, 0x0701);  // not the keyboard's
  Bytes none;
  ASSERT_EQ(audio->Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none), usbsim::Xfer::kDone);
  ASSERT_EQ(audio->Control(usbsim::SetupPacket{0x01, 11, 1, 1, 0}, &none), usbsim::Xfer::kDone);
  ASSERT_EQ(audio->Control(usbsim::SetupPacket{0x01, 11, 1, 2, 0}, &none), usbsim::Xfer::kDone);
  usbsim::UrbContext ctx;
  ctx.model = audio.get();
  ctx.deviceTag = 5;

  Bytes feedback = IsoUrb(usbsim::MakePipeHandle(5, 0x81), {0, 3}, 6);
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &feedback), usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(UrbStatusOf(feedback), USBD_STATUS_SUCCESS);
  // 48 samples per frame in 10.14, once per packet.
  EXPECT_EQ(DataOf(feedback), (Bytes{0x00, 0x00, 0x0C, 0x00, 0x00, 0x0C}));

  audio->FailCapturePackets(2);
  Bytes capture = IsoUrb(usbsim::MakePipeHandle(5, 0x82), {0, 192, 384, 576}, 768);
  ASSERT_EQ(usbsim::ExecuteUrb(ctx, &capture), usbsim::UrbOutcome::kComplete);
  std::vector<ULONG> statuses, lengths;
  for (int i = 0; i < 4; ++i) {
    lengths.push_back(Get<ULONG>(capture, 24 + 140 + 12 * i + 4));
    statuses.push_back(Get<ULONG>(capture, 24 + 140 + 12 * i + 8));
  }
  EXPECT_EQ(lengths, (std::vector<ULONG>{192, 192, 192, 192}));
  EXPECT_EQ(statuses, (std::vector<ULONG>{0, USBD_STATUS_DATA_OVERRUN, 0, USBD_STATUS_DATA_OVERRUN}));
  EXPECT_EQ(Get<ULONG>(capture, 24 + 136), 2u);  // ErrorCount
  EXPECT_EQ(DataOf(capture).size(), 768u);
}

TEST(UrbExecTest, PipeHandles) {
  BYTE ep = 0;
  EXPECT_TRUE(usbsim::EndpointFromPipeHandle(usbsim::MakePipeHandle(0x123456, 0x82), &ep));
  EXPECT_EQ(ep, 0x82);
  EXPECT_GT(usbsim::MakePipeHandle(1, 0x82), 0xFFFFull);  // looks like a driver's handle
  EXPECT_TRUE(usbsim::EndpointFromPipeHandle(0x0281, &ep));  // a bare PipeKey
  EXPECT_EQ(ep, 0x81);
  EXPECT_FALSE(usbsim::EndpointFromPipeHandle(0x12345678ull, &ep));
}

// The sharing driver's two-piece form of bulk and interrupt transfers (URB apart from its
// data) must give exactly the completion the whole container gives: the same sequence runs
// through both forms against two models, and each completion, joined, is compared byte for byte.
TEST(UrbExecTest, TwoPieceTransfersCompleteExactlyAsWholeContainers) {
  struct Step {
    const char* name;
    Bytes container;
  };
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 5);
  Bytes cut = BulkUrb(9, usbsim::MakePipeHandle(3, 0x01), 3, {1, 2, 3, 4, 5});
  const Step steps[] = {
      {"read waits on the empty loop", BulkUrb(1, usbsim::MakePipeHandle(3, 0x81), 64)},
      {"write", BulkUrb(2, usbsim::MakePipeHandle(3, 0x01), 5, {'h', 'e', 'l', 'l', 'o'})},
      {"read takes the write", BulkUrb(3, usbsim::MakePipeHandle(3, 0x81), 64)},
      {"large write", BulkUrb(4, usbsim::MakePipeHandle(3, 0x01), 70000, big)},
      {"short read of it", BulkUrb(5, usbsim::MakePipeHandle(3, 0x81), 1000)},
      {"read of the rest", BulkUrb(6, usbsim::MakePipeHandle(3, 0x81), 100000)},
      {"data beyond the transfer length is not sent", cut},
      {"read of what was sent", BulkUrb(10, usbsim::MakePipeHandle(3, 0x81), 64)},
      {"generator read", BulkUrb(11, usbsim::MakePipeHandle(3, 0x82), 300)},
      {"unknown pipe handle", BulkUrb(12, 0x1234, 64)},
      {"default pipe is no bulk pipe", BulkUrb(13, 0, 64)},
  };
  auto whole = usbsim::MakeLoopbackDevice(usbsim::ModelOptions{});
  auto split = usbsim::MakeLoopbackDevice(usbsim::ModelOptions{});
  Bytes none;
  ASSERT_EQ(whole->Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none), usbsim::Xfer::kDone);
  ASSERT_EQ(split->Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none), usbsim::Xfer::kDone);
  usbsim::UrbContext wholeCtx, splitCtx;
  wholeCtx.model = whole.get();
  splitCtx.model = split.get();
  wholeCtx.deviceTag = splitCtx.deviceTag = 3;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Bytes& c = step.container;
    ASSERT_TRUE(usbsim::SplitsTransfer(c.data(), c.size()));
    Bytes w = c;
    Bytes head(c.begin(), c.begin() + 24 + 128), data(c.begin() + 24 + 128, c.end());
    const usbsim::UrbOutcome wo = usbsim::ExecuteUrb(wholeCtx, &w);
    const usbsim::UrbOutcome so = usbsim::ExecuteSplitTransfer(splitCtx, &head, &data);
    ASSERT_EQ(so, wo);
    if (wo == usbsim::UrbOutcome::kPending) {
      // Left as it was, to be run again.
      EXPECT_EQ(Bytes(head.begin(), head.end()), Bytes(c.begin(), c.begin() + 24 + 128));
      EXPECT_EQ(data, Bytes(c.begin() + 24 + 128, c.end()));
      continue;
    }
    Bytes joined = head;
    joined.insert(joined.end(), data.begin(), data.end());
    EXPECT_EQ(joined, w);
  }
  // The read that waited completes alike in both once data arrives.
  Bytes w = BulkUrb(1, usbsim::MakePipeHandle(3, 0x81), 64);
  Bytes head(w.begin(), w.begin() + 24 + 128), data;
  Bytes write = BulkUrb(14, usbsim::MakePipeHandle(3, 0x01), 2, {7, 7});
  Bytes writeHead(write.begin(), write.begin() + 24 + 128), writeData{7, 7};
  ASSERT_EQ(usbsim::ExecuteUrb(wholeCtx, &write), usbsim::UrbOutcome::kComplete);
  ASSERT_EQ(usbsim::ExecuteSplitTransfer(splitCtx, &writeHead, &writeData),
            usbsim::UrbOutcome::kComplete);
  ASSERT_EQ(usbsim::ExecuteUrb(wholeCtx, &w), usbsim::UrbOutcome::kComplete);
  ASSERT_EQ(usbsim::ExecuteSplitTransfer(splitCtx, &head, &data), usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(data, (Bytes{7, 7}));
  head.insert(head.end(), data.begin(), data.end());
  EXPECT_EQ(head, w);
}

// Only well-formed bulk and interrupt containers take the two-piece form.
TEST(UrbExecTest, OnlyWholeTransferContainersSplit) {
  const Bytes bulk = BulkUrb(1, usbsim::MakePipeHandle(3, 0x01), 3, {1, 2, 3});
  EXPECT_TRUE(usbsim::SplitsTransfer(bulk.data(), bulk.size()));
  EXPECT_FALSE(usbsim::SplitsTransfer(bulk.data(), bulk.size() - 1));  // datasize runs past
  Bytes shortUrb = Container(1, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 40);
  EXPECT_FALSE(usbsim::SplitsTransfer(shortUrb.data(), shortUrb.size()));
  const Bytes control = DescriptorUrb(1, 1, 0, 0, 18);
  EXPECT_FALSE(usbsim::SplitsTransfer(control.data(), control.size()));
  Bytes cancel = bulk;
  Set<DWORD>(&cancel, offsetof(urb_container_header_t, flags), ZQ_CONTAINER_FLAG_CANCEL);
  EXPECT_FALSE(usbsim::SplitsTransfer(cancel.data(), cancel.size()));
}

}  // namespace
}  // namespace simtest
