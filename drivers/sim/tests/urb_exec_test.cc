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

// The size limits of a transfer: a request may ask a model for at most 64 MiB of IN data, and
// the loopback device holds at most 64 MiB of written data. Both are reached without a buffer
// of the asked length, and with one 64 MiB buffer at most per test.
constexpr DWORD kMaxTransfer = 64u << 20;
constexpr size_t kFifoLimit = 64u << 20;

// An IN source that records what each transfer asks of it and gives back a few bytes, so that
// a request of any length costs no more than those.
class LengthRecorder : public usbsim::UsbDeviceModel {
 public:
  static constexpr size_t kGiven = 16;
  LengthRecorder() {
    SetDevice(0x1D5C, 0x0602, 0x0100, 0, 0, 0, 64, 0x0200);
    Bytes c = usbsim::ConfigHeader(1, 1, 0, 0x80, 50);
    usbsim::Append(&c, usbsim::InterfaceDescriptor(0, 0, 2, 0xFF, 0, 0));
    usbsim::Append(&c, usbsim::EndpointDescriptor(0x81, 2, 512, 0));
    usbsim::Append(&c, usbsim::EndpointDescriptor(0x83, 1, 1024, 1));
    AddConfiguration(c);
  }
  std::string Kind() const override { return "lengths"; }
  usbsim::Xfer IsochronousPackets(BYTE, std::vector<usbsim::IsochPacket>* packets) override {
    for (usbsim::IsochPacket& p : *packets) {
      rooms.push_back(p.room);
      p.data.assign(std::min<size_t>(p.room, 4), 0xA5);
    }
    return usbsim::Xfer::kDone;
  }
  std::vector<DWORD> asked;        // each bulk transfer's length
  std::vector<size_t> capacities;  // the room its buffer had on the way in
  std::vector<ULONG> rooms;        // each isochronous packet's room

 protected:
  usbsim::Xfer DoTransfer(BYTE, Bytes* data, DWORD length) override {
    asked.push_back(length);
    capacities.push_back(data->capacity());
    data->assign(kGiven, 0xA5);
    return usbsim::Xfer::kDone;
  }
};

// An IN request over the limit runs as one of the limit: the model is asked for 64 MiB, the
// request completes with what it gave, and no buffer on the way has room for the asked length.
TEST(UrbExecTest, InTransfersAskTheModelForAtMostTheLimit) {
  struct Case {
    const char* name;
    ULONG length;
    DWORD asked;  // of the model
  };
  const Case cases[] = {
      {"below the limit", 1000, 1000},
      {"at the limit", kMaxTransfer, kMaxTransfer},
      {"one over", kMaxTransfer + 1, kMaxTransfer},
      {"far over", 0xFFFFFFFF, kMaxTransfer},
  };
  for (const Case& c : cases) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? ", two pieces" : ", whole container"));
      LengthRecorder model;
      Bytes none;
      ASSERT_EQ(model.Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none), usbsim::Xfer::kDone);
      drivers::UsbDataBufferPool pool;
      usbsim::UrbContext ctx;
      ctx.model = &model;
      ctx.deviceTag = 3;
      ctx.buffers = &pool;
      Bytes request = BulkUrb(1, usbsim::MakePipeHandle(3, 0x81), c.length);
      Bytes data;
      if (split) {
        data.assign(request.begin() + 24 + 128, request.end());
        request.resize(24 + 128);
        ASSERT_EQ(usbsim::ExecuteSplitTransfer(ctx, &request, &data),
                  usbsim::UrbOutcome::kComplete);
      } else {
        ASSERT_EQ(usbsim::ExecuteUrb(ctx, &request), usbsim::UrbOutcome::kComplete);
        data = DataOf(request);
      }
      EXPECT_EQ(model.asked, std::vector<DWORD>{c.asked});
      EXPECT_EQ(UrbStatusOf(request), USBD_STATUS_SUCCESS);
      EXPECT_EQ(HeaderOf(request).status, 0u);
      EXPECT_EQ(TransferLengthOf(request), LengthRecorder::kGiven);
      EXPECT_EQ(HeaderOf(request).datasize, 128u + LengthRecorder::kGiven);
      EXPECT_EQ(data, Bytes(LengthRecorder::kGiven, 0xA5));
      ASSERT_EQ(model.capacities.size(), 1u);
      EXPECT_LT(model.capacities[0], size_t{4096});
      EXPECT_LT(request.capacity() + data.capacity(), size_t{4096});
    }
  }
}

// An isochronous IN request over the limit lays its packets over the first 64 MiB only: the
// last packet's room ends at the limit, not at the asked length.
TEST(UrbExecTest, IsochronousPacketsEndAtTheLimit) {
  struct Case {
    const char* name;
    ULONG length;
  };
  const Case cases[] = {
      {"at the limit", kMaxTransfer},
      {"one over", kMaxTransfer + 1},
      {"far over", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LengthRecorder model;
    usbsim::UrbContext ctx;
    ctx.model = &model;
    ctx.deviceTag = 3;
    Bytes request = IsoUrb(usbsim::MakePipeHandle(3, 0x83), {0, kMaxTransfer - 8}, c.length);
    ASSERT_EQ(usbsim::ExecuteUrb(ctx, &request), usbsim::UrbOutcome::kComplete);
    EXPECT_EQ(model.rooms, (std::vector<ULONG>{kMaxTransfer - 8, 8}));
    EXPECT_EQ(UrbStatusOf(request), USBD_STATUS_SUCCESS);
    EXPECT_EQ(TransferLengthOf(request), 8u);
    EXPECT_EQ(Get<ULONG>(request, 24 + 140 + 4), 4u);
    EXPECT_EQ(Get<ULONG>(request, 24 + 140 + 12 + 4), 4u);
    EXPECT_EQ(DataOf(request), Bytes(8, 0xA5));
  }
}

// The loopback FIFO holds up to 64 MiB: a write that would take it past that stalls and leaves
// what it holds as it was, a write that fills it exactly is taken, and once read out the
// FIFO takes writes again. One 64 MiB block goes in and comes out by move, never copied.
TEST(UrbExecTest, TheLoopbackFifoStallsWritesPastItsLimit) {
  auto loop = usbsim::MakeLoopbackDevice(usbsim::ModelOptions{});
  Bytes none;
  ASSERT_EQ(loop->Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none), usbsim::Xfer::kDone);
  usbsim::UrbContext ctx;
  ctx.model = loop.get();
  ctx.deviceTag = 3;
  DWORD irp = 1;
  // Runs one two-piece request: the head of a bulk URB of `length` and the data stage.
  auto run = [&](BYTE ep, ULONG length, Bytes* data) {
    Bytes head = BulkUrb(irp++, usbsim::MakePipeHandle(3, ep), length);
    Set<DWORD>(&head, offsetof(urb_container_header_t, datasize),
               static_cast<DWORD>(128 + data->size()));
    usbsim::UrbOutcome outcome = usbsim::ExecuteSplitTransfer(ctx, &head, data);
    return std::make_pair(outcome, head);
  };

  Bytes big(kFifoLimit - 1, 0x5A);
  big.front() = 1;
  big.back() = 2;
  {
    auto [outcome, head] = run(0x01, kFifoLimit - 1, &big);
    ASSERT_EQ(outcome, usbsim::UrbOutcome::kComplete);
    ASSERT_EQ(UrbStatusOf(head), USBD_STATUS_SUCCESS);
    ASSERT_EQ(TransferLengthOf(head), kFifoLimit - 1);
  }
  // One byte short of the limit now.
  struct Write {
    const char* name;
    size_t size;
    bool taken;
  };
  const Write writes[] = {
      {"one over", 2, false},
      {"far over", 1u << 20, false},
      {"exactly to the limit", 1, true},
      {"one over a full FIFO", 1, false},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    Bytes data(w.size, 0x7E);
    auto [outcome, head] = run(0x01, static_cast<ULONG>(w.size), &data);
    ASSERT_EQ(outcome, usbsim::UrbOutcome::kComplete);
    EXPECT_EQ(UrbStatusOf(head), w.taken ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID);
    EXPECT_EQ(HeaderOf(head).status == 0, w.taken);
    EXPECT_EQ(TransferLengthOf(head), w.taken ? w.size : 0u);
    EXPECT_FALSE(loop->IsHalted(0x01));  // a full FIFO refuses the write, the pipe stays usable
  }
  // What the FIFO holds comes back whole and in order: the large block, then the byte that
  // filled it; nothing of the refused writes.
  {
    Bytes got;
    auto [outcome, head] = run(0x81, kFifoLimit - 1, &got);
    ASSERT_EQ(outcome, usbsim::UrbOutcome::kComplete);
    EXPECT_EQ(TransferLengthOf(head), kFifoLimit - 1);
    ASSERT_EQ(got.size(), kFifoLimit - 1);
    EXPECT_EQ(got.front(), 1);
    EXPECT_EQ(got.back(), 2);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0x5A),
              static_cast<std::ptrdiff_t>(got.size() - 2));
  }
  {
    Bytes got;
    auto [outcome, head] = run(0x81, 0xFFFFFFFF, &got);
    ASSERT_EQ(outcome, usbsim::UrbOutcome::kComplete);
    EXPECT_EQ(got, Bytes{0x7E});
  }
  Bytes nothing;
  EXPECT_EQ(run(0x81, 64, &nothing).first, usbsim::UrbOutcome::kPending);
  // Room again: the limit counts what the FIFO holds, not what went through it.
  Bytes more(1u << 20, 0x33);
  auto [outcome, head] = run(0x01, 1u << 20, &more);
  ASSERT_EQ(outcome, usbsim::UrbOutcome::kComplete);
  EXPECT_EQ(UrbStatusOf(head), USBD_STATUS_SUCCESS);
}

}  // namespace
}  // namespace simtest
