// Isochronous optimizers against a recording host: timing limits, caching and feeding of an
// OUT stream, the IN stream's template and sender, abort and reset, and the holder's routing.
#include <gtest/gtest.h>

#include <cstring>

#include "usb/isoch_optimizer.h"
#include "usb/tests/optimizer_test_support.h"
#include "usb/tests/usb_test_support.h"

namespace {

using opttest::AsContainer;
using opttest::Bytes;
using opttest::Get;
using opttest::Put;
using opttest::TestHost;

constexpr ULONGLONG kOutPipe = 0xFFFFA00000010001ull;
constexpr ULONGLONG kInPipe = 0xFFFFA00000010082ull;
constexpr DWORD kOutKey = 0x101;  // isochronous, EP 0x01
constexpr DWORD kInKey = 0x182;   // isochronous, EP 0x82

std::vector<ULONG> Packets(size_t n, ULONG length = 192) { return std::vector<ULONG>(n, length); }

Bytes OutUrb(DWORD irp, size_t packets) {
  Bytes data(packets * 192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(irp + i);
  return opttest::IsochUrb(irp, kOutPipe, false, Packets(packets), data);
}

// A completion of an OUT request as the driver gives it back.
Bytes Completed(Bytes c, ULONG urbStatus = 0, ULONG errorCount = 0) {
  Put<ULONG>(&c, 24 + 4, urbStatus);
  Put<ULONG>(&c, 24 + 136, errorCount);
  Put<DWORD>(&c, offsetof(urb_container_header_t, status), urbStatus ? ZQ_STATUS_UNSUCCESSFUL : 0);
  return c;
}

DWORD Add(IIsochOptimizerByDir& o, Bytes& c, DWORD key) {
  return o.AddUrbToCaching(AsContainer(c), static_cast<DWORD>(c.size()), key);
}
DWORD Done(IIsochOptimizerByDir& o, Bytes c, DWORD key) {
  return o.UrbCompleted(AsContainer(c), static_cast<DWORD>(c.size()), key);
}

TEST(IsochDataBuffer, AppendsReadsAndGrowsWithoutLosingUnreadBytes) {
  CDataBuffer b(8);
  const uint8_t abc[] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(b.Append(abc, 6));
  uint8_t out[16] = {};
  EXPECT_EQ(b.Read(out, 4), 4u);
  EXPECT_EQ(out[3], 4);
  // Room after a partial read: the unread bytes move to the block start first.
  ASSERT_TRUE(b.Append(abc, 6));
  EXPECT_EQ(b.Capacity(), 8u);
  EXPECT_EQ(b.Size(), 8u);
  // No room: the block grows by what is appended.
  ASSERT_TRUE(b.Append(abc, 3));
  EXPECT_EQ(b.Capacity(), 11u);
  EXPECT_EQ(b.Read(out, 16), 11u);
  const uint8_t expected[] = {5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3};
  EXPECT_EQ(0, std::memcmp(out, expected, sizeof expected));
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Read(out, 4), 0u);
  ASSERT_TRUE(b.Append(abc, 2));
  b.Clear();
  EXPECT_EQ(b.Size(), 0u);
}

TEST(IsochOptimizerTiming, MicrosecondsPerPacketBySpeedAndInterval) {
  struct Case {
    uint8_t speed, interval;
    DWORD us;
  } cases[] = {
      {1, 1, 1000}, {2, 1, 1000},  {2, 4, 1000},   {3, 1, 125},     {3, 4, 1000},
      {4, 3, 500},  {3, 16, 4096000}, {3, 0, 125}, {3, 200, 4096000},  // outside 1..16: clamped
  };
  for (const Case& c : cases) {
    TestHost host(1, c.speed);
    CIsochronousOptimizerOut o(&host, 40, 40, c.interval);
    EXPECT_EQ(o.GetUsInPacket(), c.us) << int(c.speed) << "/" << int(c.interval);
  }
}

TEST(IsochOptimizerTiming, InDriverLimitIsLoweredToTheCachingTimeAndClientTimesAreCapped) {
  TestHost host;
  CIsochronousOptimizerOut lowered(&host, 20, 40, 1);
  EXPECT_EQ(lowered.GetCachingTimeMaxUs(), 20000u);
  EXPECT_EQ(lowered.GetInDriverMaxUs(), 20000u);
  CIsochronousOptimizerOut kept(&host, 150, 40, 1);
  EXPECT_EQ(kept.GetInDriverMaxUs(), 40000u);
  // Times near 2^32 / 1000 ms would wrap; they are capped instead.
  CIsochronousOptimizerOut huge(&host, 0xFFFFFFFF, 0xFFFFFFFF, 1);
  EXPECT_EQ(huge.GetCachingTimeMaxUs(), kMaxCachingMs * 1000);
  EXPECT_EQ(huge.GetInDriverMaxUs(), kMaxInStackMs * 1000);
  CIsochronousOptimizerIn in(&host, 2, 1, kInKey, 0xFFFFFFFF, 1);
  EXPECT_EQ(in.GetInDriverMaxUs(), kMaxInStackMs * 1000);
}

// Caching time 40 ms at full speed, URBs of 10 packets (10 ms each).
class IsochOutTest : public ::testing::Test {
 protected:
  opttest::SteppedClock clock_;
  usbtest::LogCapture log_{10};
  TestHost host_{77, 2};
  CIsochronousOptimizerOut out_{&host_, 40, 30, 1};
  DWORD irp_ = 100;

  DWORD Feed() {
    Bytes c = OutUrb(irp_++, 10);
    return Add(out_, c, kOutKey);
  }
  // Starts the stream: five URBs cached, the driver fed up to the in-driver limit.
  void Start() {
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Feed(), 0u);
    ASSERT_TRUE(out_.IsStarted());
  }
};

TEST_F(IsochOutTest, FeedsTheDriverOnlyOnceMoreThanTheCachingTimeIsCached) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Feed(), 0u);
    EXPECT_FALSE(out_.IsStarted());
  }
  EXPECT_EQ(out_.GetCachedUs(), 40000u);  // 40 ms is not more than 40 ms
  EXPECT_EQ(host_.SubmittedCount(), 0u);
  EXPECT_EQ(Feed(), 0u);
  EXPECT_TRUE(out_.IsStarted());
  // In-driver limit 30 ms: three URBs go down, two stay cached, oldest first.
  auto submitted = host_.Submitted();
  ASSERT_EQ(submitted.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(AsContainer(submitted[i])->irp_id, 100 + i);
  EXPECT_EQ(out_.GetTotalInDriverUs(), 30000u);
  EXPECT_EQ(out_.GetCachedUs(), 20000u);
  // The data went down unchanged.
  Bytes expected = OutUrb(100, 10);
  EXPECT_EQ(submitted[0], expected);
  EXPECT_TRUE(log_.Contains(u"CIsochronousOptimizerOut::AddUrbToCaching: First URB"));
}

TEST_F(IsochOutTest, AnswersAreSwallowedAndRefillFromTheCacheByWallClock) {
  Start();
  auto first = host_.Submitted();
  // 10 ms later the first URB completes: 10 ms have drained, one cached URB goes down.
  clock_.AdvanceMs(10);
  EXPECT_EQ(Done(out_, Completed(first[0]), kOutKey), 1u);
  EXPECT_EQ(host_.SubmittedCount(), 4u);
  EXPECT_EQ(out_.GetTotalInDriverUs(), 30000u);
  EXPECT_EQ(out_.GetCachedUs(), 10000u);
  // A long pause drains the estimate to what is still uncompleted.
  clock_.AdvanceMs(500);
  EXPECT_EQ(Done(out_, Completed(first[1]), kOutKey), 1u);
  EXPECT_EQ(out_.GetCachedUs(), 0u);
  EXPECT_EQ(out_.GetTotalUncompletedUs(), 30000u);
  EXPECT_LE(out_.GetTotalInDriverUs(), out_.GetTotalUncompletedUs());
  EXPECT_TRUE(out_.IsLate());
}

TEST_F(IsochOutTest, LatenessPassesUrbsStraightThroughUntilTheDriverIsFull) {
  Start();
  auto first = host_.Submitted();
  clock_.AdvanceMs(100);
  for (size_t i = 0; i < 3; ++i) Done(out_, Completed(first[i]), kOutKey);
  // Drain what was cached.
  clock_.AdvanceMs(100);
  auto all = host_.Submitted();
  for (size_t i = 3; i < all.size(); ++i) Done(out_, Completed(all[i]), kOutKey);
  ASSERT_EQ(out_.GetCachedUs(), 0u);
  ASSERT_EQ(out_.GetTotalInDriverUs(), 0u);
  // With nothing cached and the driver short, URBs are submitted by the caller (1).
  EXPECT_EQ(Feed(), 1u);
  EXPECT_EQ(Feed(), 1u);
  EXPECT_EQ(Feed(), 1u);  // 30 ms now in the driver: the lateness is resolved
  EXPECT_TRUE(log_.Contains(u"Flow lateness condition resolved"));
  EXPECT_FALSE(out_.IsLate());
  EXPECT_EQ(Feed(), 0u);  // and caching resumes
}

TEST_F(IsochOutTest, AFailedUrbIsAnsweredAndTheStreamRecachesFromScratch) {
  Start();
  auto first = host_.Submitted();
  EXPECT_EQ(Done(out_, Completed(first[0], USBD_STATUS_DEVICE_GONE), kOutKey), 0u);
  EXPECT_TRUE(out_.IsFlowStopped());
  EXPECT_FALSE(out_.IsStarted());
  EXPECT_EQ(out_.GetCachedUs(), 0u);
  // Answers of the rest of the old flow are swallowed, nothing more is submitted.
  size_t before = host_.SubmittedCount();
  EXPECT_EQ(Done(out_, Completed(first[1]), kOutKey), 1u);
  EXPECT_EQ(host_.SubmittedCount(), before);
  // Caching again until the caching time is exceeded, then the flow restarts.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Feed(), 0u);
  EXPECT_EQ(host_.SubmittedCount(), before);
  EXPECT_EQ(Feed(), 0u);
  EXPECT_FALSE(out_.IsFlowStopped());
  EXPECT_GT(host_.SubmittedCount(), before);
}

TEST_F(IsochOutTest, AnswersFromBeforeAnAbortAreSwallowedAndItsAnswerClearsTheStop) {
  Start();
  auto first = host_.Submitted();
  EXPECT_EQ(Done(out_, Completed(first[0], USBD_STATUS_DEVICE_GONE), kOutKey), 0u);
  ASSERT_TRUE(out_.IsFlowStopped());
  out_.AbortPipe(kOutKey, 500, 0);
  EXPECT_EQ(out_.GetCachedUs(), 0u);
  EXPECT_FALSE(out_.IsStarted());
  size_t before = host_.SubmittedCount();
  EXPECT_EQ(Done(out_, Completed(first[2]), kOutKey), 1u);
  EXPECT_TRUE(log_.Contains(u"abort pipe in progress"));
  EXPECT_EQ(host_.SubmittedCount(), before);
  // A failure of an old URB is swallowed too: the abort, not the failure, ended the flow.
  EXPECT_EQ(Done(out_, Completed(first[1], USBD_STATUS_CANCELED), kOutKey), 1u);
  out_.AbortPipe(kOutKey, 500, 1);
  EXPECT_FALSE(out_.IsFlowStopped());
}

TEST_F(IsochOutTest, FailedPacketsWithAnEmptyDriverSendOneResetPipeOfItsOwn) {
  Start();
  auto first = host_.Submitted();
  clock_.AdvanceMs(1000);  // the estimate drains to what is uncompleted
  Done(out_, Completed(first[0]), kOutKey);
  Done(out_, Completed(first[1]), kOutKey);
  auto all = host_.Submitted();
  for (size_t i = 2; i < all.size(); ++i) {
    clock_.AdvanceMs(1000);
    Done(out_, Completed(all[i], 0, i + 1 == all.size() ? 2 : 0), kOutKey);
  }
  ASSERT_TRUE(out_.IsResetInProgress());
  Bytes reset = host_.Submitted().back();
  ASSERT_EQ(reset.size(), 64u);
  EXPECT_EQ(AsContainer(reset)->flags, 0u);
  EXPECT_EQ(AsContainer(reset)->iocode, IOCTL_INTERNAL_USB_SUBMIT_URB);
  EXPECT_EQ(AsContainer(reset)->datasize, 40u);
  EXPECT_EQ(Get<USHORT>(reset, 24), 40);
  EXPECT_EQ(Get<USHORT>(reset, 26), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
  EXPECT_EQ(Get<ULONGLONG>(reset, 48), kOutPipe);
  // The client's own reset requests go on as usual; the answer of ours is consumed.
  EXPECT_EQ(out_.ResetPipe(AsContainer(reset), 64, 0), 0u);
  EXPECT_EQ(out_.ResetPipe(AsContainer(reset), 64, 1), 1u);
  EXPECT_FALSE(out_.IsResetInProgress());
  EXPECT_EQ(out_.ResetPipe(AsContainer(reset), 64, 1), 0u);
}

TEST_F(IsochOutTest, AGapInTheClientsIrpIdsIsOnlyLogged) {
  Feed();
  irp_ += 5;
  EXPECT_EQ(Feed(), 0u);
  EXPECT_TRUE(log_.Contains(u"CIsochronousOptimizerOut::AddUrbToCaching: Data loss on virt. side"));
  EXPECT_EQ(out_.GetCachedUs(), 20000u);
}

TEST_F(IsochOutTest, ACacheThatIsNeverDrainedStaysBounded) {
  Start();
  // The driver never completes: every further URB is cached, but never more than the
  // caching time plus the slack.
  for (int i = 0; i < 1000; ++i) Feed();
  EXPECT_LE(out_.GetCachedUs(), out_.GetCachingTimeMaxUs() + kMaxCacheSlackUs);
  EXPECT_GE(out_.GetCachedUs(), out_.GetCachingTimeMaxUs());
  EXPECT_TRUE(log_.Contains(u"oldest urbs dropped"));
}

TEST_F(IsochOutTest, APacketCountBeyondTheUrbCountsOnlyThePacketsItHolds) {
  Bytes c = OutUrb(irp_++, 10);
  Put<ULONG>(&c, 24 + 132, 0x40000000);  // claims a billion packets
  EXPECT_EQ(Add(out_, c, kOutKey), 0u);
  EXPECT_EQ(out_.GetCachedUs(), 10000u);
}

// ---------------------------------------------------------------------------------------------
// IN optimizer.

class IsochInTest : public ::testing::Test {
 protected:
  usbtest::LogCapture log_{10};
  TestHost host_{77, 2};
  std::unique_ptr<CIsochronousOptimizerIn> in_ =
      std::make_unique<CIsochronousOptimizerIn>(&host_, 2, 1, kInKey, 4, 1);

  Bytes Request(DWORD irp, size_t packets = 2) {
    return opttest::IsochUrb(irp, kInPipe, true, Packets(packets));
  }
};

TEST_F(IsochInTest, NeverActivatedTakesTheUrbsWithoutSubmitting) {
  Bytes c = Request(1);
  EXPECT_EQ(Add(*in_, c, kInKey), 0u);
  EXPECT_EQ(Add(*in_, c, kInKey), 0u);
  EXPECT_EQ(host_.SubmittedCount(), 0u);
  EXPECT_TRUE(in_->HasSender());
}

TEST_F(IsochInTest, TheFirstUrbIsTheTemplateKeptInTheDriverUpToTheInStackTime) {
  in_->Activate();
  Bytes c = Request(41);
  EXPECT_EQ(Add(*in_, c, kInKey), 0u);
  // 4 ms in stack, 2 ms per URB: two copies of the template.
  auto submitted = host_.Submitted();
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_EQ(submitted[0], c);
  EXPECT_EQ(submitted[1], c);
  EXPECT_TRUE(in_->IsFlowing());
  EXPECT_EQ(in_->GetInDriverUs(), 4000u);
  // Later client URBs are taken and dropped: the stream runs on the template.
  Bytes later = Request(42);
  EXPECT_EQ(Add(*in_, later, kInKey), 0u);
  EXPECT_EQ(host_.SubmittedCount(), 2u);
}

TEST_F(IsochInTest, CompletionsAreResubmittedAndTheirGoodPacketsSentInBatches) {
  in_->Activate();
  Bytes c = Request(41, 4);
  Add(*in_, c, kInKey);
  size_t before = host_.SubmittedCount();
  // Packets: good 192, empty, failed, good 100.
  Bytes done = opttest::CompletedIsochIn(41, kInPipe,
                                         {{192, 0}, {0, 0}, {192, USBD_STATUS_DATA_OVERRUN}, {100, 0}},
                                         0x10);
  EXPECT_EQ(Done(*in_, done, kInKey), 1u);
  EXPECT_EQ(host_.SubmittedCount(), before + 1);
  ASSERT_TRUE(host_.WaitSent(1));
  Bytes m = host_.Sent()[0];
  ASSERT_EQ(m.size(), 28u + 12 + 192 + 12 + 100);
  EXPECT_EQ(Get<DWORD>(m, 0), eCtrlIsochIn);
  EXPECT_EQ(Get<DWORD>(m, 4), m.size());
  EXPECT_EQ(Get<DWORD>(m, 8), 77u);
  EXPECT_EQ(Get<DWORD>(m, 12), 41u);
  EXPECT_EQ(Get<DWORD>(m, 16), kInKey);
  EXPECT_EQ(Get<DWORD>(m, 20), 2u);
  EXPECT_EQ(Get<DWORD>(m, 24), 0u);
  // First record: descriptor {offset 0, 192, 0} then bytes 0x10...
  EXPECT_EQ(Get<DWORD>(m, 28), 0u);
  EXPECT_EQ(Get<DWORD>(m, 32), 192u);
  EXPECT_EQ(Get<DWORD>(m, 36), 0u);
  EXPECT_EQ(m[40], 0x10);
  EXPECT_EQ(m[40 + 191], static_cast<uint8_t>(0x10 + 191));
  // Second record: the fourth packet, whose data followed the failed third packet's bytes
  // (the walk moves over those too), not the first packet's.
  size_t r = 40 + 192;
  EXPECT_EQ(Get<DWORD>(m, r), 384u);
  EXPECT_EQ(Get<DWORD>(m, r + 4), 100u);
  EXPECT_EQ(m[r + 12], static_cast<uint8_t>(0x10 + 192));
  for (size_t k = 0; k < 100; ++k) EXPECT_EQ(m[r + 12 + k], static_cast<uint8_t>(0x10 + 192 + k)) << k;
}

TEST_F(IsochInTest, APacketThatClaimsMoreThanTheContainerHoldsEndsTheWalk) {
  in_->Activate();
  Bytes c = Request(41, 2);
  Add(*in_, c, kInKey);
  Bytes done = opttest::CompletedIsochIn(41, kInPipe, {{192, 0}, {192, 0}}, 0);
  // The second packet says 192 but only 50 bytes of it are in the container.
  done.resize(done.size() - 142);
  Put<DWORD>(&done, offsetof(urb_container_header_t, datasize), static_cast<DWORD>(done.size() - 24));
  EXPECT_EQ(Done(*in_, done, kInKey), 1u);
  ASSERT_TRUE(host_.WaitSent(1));
  EXPECT_EQ(Get<DWORD>(host_.Sent()[0], 20), 1u);
  EXPECT_TRUE(log_.Contains(u"runs past the data"));
}

TEST_F(IsochInTest, AbortAndResetHoldTheFlowUntilTheirAnswersThenRefill) {
  in_->Activate();
  Bytes c = Request(41);
  Add(*in_, c, kInKey);
  ASSERT_EQ(in_->GetInDriverUs(), 4000u);
  in_->AbortPipe(kInKey, 50, 0);
  size_t before = host_.SubmittedCount();
  Bytes done = opttest::CompletedIsochIn(41, kInPipe, {{192, 0}, {192, 0}}, 0);
  EXPECT_EQ(Done(*in_, done, kInKey), 1u);
  EXPECT_EQ(Done(*in_, done, kInKey), 1u);
  EXPECT_EQ(host_.SubmittedCount(), before);  // drained, not resubmitted
  EXPECT_EQ(in_->GetInDriverUs(), 0u);
  in_->AbortPipe(kInKey, 50, 1);
  EXPECT_EQ(host_.SubmittedCount(), before + 2);
  EXPECT_EQ(in_->GetInDriverUs(), 4000u);
  // A reset request is submitted as usual (0) and holds the flow the same way.
  EXPECT_EQ(in_->ResetPipe(AsContainer(done), static_cast<DWORD>(done.size()), 0), 0u);
  Done(*in_, done, kInKey);
  EXPECT_EQ(host_.SubmittedCount(), before + 2);
  EXPECT_EQ(in_->ResetPipe(AsContainer(done), static_cast<DWORD>(done.size()), 1), 0u);
  EXPECT_EQ(host_.SubmittedCount(), before + 3);
  EXPECT_TRUE(log_.Contains(u"CIsochronousOptimizerIn::ResetPipe: TryToRestoreFlow"));
}

TEST_F(IsochInTest, ATemplateWithoutPacketsIsNotSubmittedWithoutEnd) {
  in_->Activate();
  Bytes c = opttest::IsochUrb(41, kInPipe, true, {});
  EXPECT_EQ(Add(*in_, c, kInKey), 0u);
  EXPECT_EQ(host_.SubmittedCount(), 0u);
}

TEST_F(IsochInTest, FailedSubmissionsEndTheRefillAndAreNotCounted) {
  in_->Activate();
  host_.SetSubmitResult(FALSE);
  Bytes c = Request(41);
  Add(*in_, c, kInKey);
  EXPECT_EQ(host_.SubmittedCount(), 1u);
  EXPECT_EQ(in_->GetInDriverUs(), 0u);
  EXPECT_TRUE(log_.Contains(u"CIsochronousOptimizerOut::TryToRestoreFlow: Can`t send urb"));
}

TEST_F(IsochInTest, DataWaitingLongerThanFiveSecondsIsDropped) {
  in_->Activate();
  Bytes c = Request(41, 8);
  Add(*in_, c, kInKey);
  host_.HoldSends(true);
  Bytes done = opttest::CompletedIsochIn(41, kInPipe, std::vector<std::pair<ULONG, ULONG>>(8, {16, 0}), 0);
  Done(*in_, done, kInKey);
  ASSERT_TRUE(host_.WaitSendStarted());
  // While the client does not read, more than 5 s of packets (1 ms each) pile up.
  for (int i = 0; i < 700; ++i) Done(*in_, done, kInKey);
  host_.HoldSends(false);
  // Each further completion wakes the sender; once the backlog is skipped, fresh data goes out.
  for (int i = 0; i < 200 && host_.Sent().size() < 2; ++i) {
    Done(*in_, done, kInKey);
    host_.WaitSent(2, 100);
  }
  ASSERT_GE(host_.Sent().size(), 2u);
  EXPECT_TRUE(log_.Contains(u"CIsochronousOptimizerIn::NetSendThread: data skipped ="));
  DWORD sentPackets = 0;
  for (const Bytes& m : host_.Sent()) sentPackets += Get<DWORD>(m, 20);
  EXPECT_LT(sentPackets, 701u * 8);
}

TEST_F(IsochInTest, ZeroBandwidthStopsTheSenderAndFreesTheTemplate) {
  CIsochOptimizer holder(&host_, 40, 4);
  Bytes ep = opttest::Endpoint(0x82, 0x05, 192, 1);
  holder.AddEndpoint(2, 1, 2, 0, ep.data(), ep.size());
  Bytes active = opttest::InterfaceInfo(2, 1, 1, 2, 0, {{0x82, UsbdPipeTypeIsochronous, kInPipe}});
  Bytes idle = opttest::InterfaceInfo(2, 0, 1, 2, 0, {});
  auto* in = static_cast<CIsochronousOptimizerIn*>(holder.ByInterface(2));
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(holder.OnInterfaceSelected(opttest::AsInfo(active), active.size()), 1u);
  Bytes c = Request(41);
  EXPECT_EQ(holder.AddUrbToCaching(AsContainer(c), static_cast<DWORD>(c.size()), kInKey), 0u);
  EXPECT_TRUE(in->HasSender());
  size_t before = host_.SubmittedCount();
  EXPECT_EQ(holder.OnInterfaceSelected(opttest::AsInfo(idle), idle.size()), 1u);
  EXPECT_FALSE(in->HasSender());
  // Answers still in the driver drain without resubmission.
  Bytes done = opttest::CompletedIsochIn(41, kInPipe, {{192, 0}, {192, 0}}, 0);
  EXPECT_EQ(holder.UrbCompleted(AsContainer(done), static_cast<DWORD>(done.size()), kInKey), 1u);
  EXPECT_EQ(host_.SubmittedCount(), before);
  // A later activation with a new first URB starts a new template and sender.
  holder.OnInterfaceSelected(opttest::AsInfo(active), active.size());
  Bytes again = Request(90);
  holder.AddUrbToCaching(AsContainer(again), static_cast<DWORD>(again.size()), kInKey);
  EXPECT_TRUE(in->HasSender());
  EXPECT_EQ(AsContainer(host_.Submitted().back())->irp_id, 90u);
}

// A client that does not read holds the sender in its send: ZeroBandwidth goes on after its
// deadline with a log line, no second sender starts beside the stuck one, and the destructor
// joins it once the send ends.
TEST_F(IsochInTest, ZeroBandwidthWaitsForAStuckSenderOnlyUntilItsDeadline) {
  in_->Activate();
  Bytes c = Request(41);
  Add(*in_, c, kInKey);
  host_.HoldSends(true);
  Bytes done = opttest::CompletedIsochIn(41, kInPipe, {{192, 0}, {192, 0}}, 0);
  EXPECT_EQ(Done(*in_, done, kInKey), 1u);
  ASSERT_TRUE(host_.WaitSendStarted());
  // The sender stays in its send whatever the join time: a short one shows the same.
  CIsochronousOptimizerIn::SetSenderJoinMsForTesting(200);
  in_->ZeroBandwidth();  // returns after the deadline
  CIsochronousOptimizerIn::SetSenderJoinMsForTesting(0);
  EXPECT_FALSE(in_->HasSender());
  EXPECT_TRUE(log_.Contains(u"CIsochronousOptimizerIn::ZeroBandwidth: the sender thread did not end"));
  // A new stream while the old sender still hangs: no second sender on the shared events.
  in_->Activate();
  Bytes again = Request(42);
  Add(*in_, again, kInKey);
  EXPECT_FALSE(in_->HasSender());
  host_.HoldSends(false);
  in_.reset();  // joins the stuck sender
}

// ---------------------------------------------------------------------------------------------
// Holder.

TEST(IsochOptimizerHolder, TheFirstDataEndpointDecidesTheDirectionAndKeysRouteToTheirStream) {
  TestHost host;
  CIsochOptimizer holder(&host, 40, 20);
  Bytes out = opttest::Endpoint(0x01, 0x09, 192, 1);
  Bytes feedback = opttest::Endpoint(0x81, 0x11, 3, 1);  // isochronous feedback, same interface
  // The older audio form of a feedback endpoint: 9 bytes, a refresh rate in byte 7.
  Bytes olderFeedback = {9, 5, 0x84, 0x01, 3, 0, 1, 5, 0};
  Bytes interrupt = opttest::Endpoint(0x85, 0x03, 8, 10);
  Bytes bulk = opttest::Endpoint(0x03, 0x02, 64, 0);
  Bytes in = opttest::Endpoint(0x82, 0x05, 192, 1);
  // The feedback endpoint comes first: it must not make interface 1 an IN stream.
  holder.AddEndpoint(1, 1, 2, 0, feedback.data(), feedback.size());
  holder.AddEndpoint(1, 1, 2, 0, olderFeedback.data(), olderFeedback.size());
  holder.AddEndpoint(1, 1, 2, 0, interrupt.data(), interrupt.size());
  holder.AddEndpoint(1, 1, 2, 0, out.data(), out.size());
  holder.AddEndpoint(1, 1, 2, 0, bulk.data(), bulk.size());
  holder.AddEndpoint(2, 1, 2, 0, in.data(), in.size());
  holder.AddEndpoint(2, 1, 2, 0, in.data(), in.size());  // another alternate setting
  holder.AddEndpoint(3, 1, 2, 0, in.data(), 5);            // truncated: ignored
  ASSERT_NE(holder.ByInterface(1), nullptr);
  EXPECT_NE(dynamic_cast<CIsochronousOptimizerOut*>(holder.ByInterface(1)), nullptr);
  EXPECT_NE(dynamic_cast<CIsochronousOptimizerIn*>(holder.ByInterface(2)), nullptr);
  EXPECT_EQ(holder.ByInterface(3), nullptr);
  EXPECT_EQ(holder.ByPipe(0x101), holder.ByInterface(1));
  // Feedback and interrupt endpoints pass through as plain URBs.
  EXPECT_EQ(holder.ByPipe(0x181), nullptr);
  EXPECT_EQ(holder.ByPipe(0x184), nullptr);
  EXPECT_EQ(holder.ByPipe(0x385), nullptr);
  Bytes fb = OutUrb(3, 1);
  EXPECT_EQ(holder.AddUrbToCaching(AsContainer(fb), static_cast<DWORD>(fb.size()), 0x181), 1u);
  EXPECT_EQ(holder.UrbCompleted(AsContainer(fb), static_cast<DWORD>(fb.size()), 0x181), 0u);
  EXPECT_EQ(holder.ByPipe(0x203), nullptr);
  EXPECT_EQ(holder.ByPipe(0x182), holder.ByInterface(2));
  EXPECT_EQ(holder.ByInterface(1)->GetInterfaceNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(holder.ByInterface(2)->GetInterfaceNumber(), 2u);

  // Unknown keys: submit the request, send the answer, nothing taken over.
  Bytes c = OutUrb(1, 2);
  EXPECT_EQ(holder.AddUrbToCaching(AsContainer(c), static_cast<DWORD>(c.size()), 0x105), 1u);
  EXPECT_EQ(holder.UrbCompleted(AsContainer(c), static_cast<DWORD>(c.size()), 0x105), 0u);
  EXPECT_EQ(holder.ResetPipe(AsContainer(c), static_cast<DWORD>(c.size()), 0x105, 1), 0u);
  Bytes unknown = opttest::InterfaceInfo(7, 1, 1, 2, 0, {});
  EXPECT_EQ(holder.OnInterfaceSelected(opttest::AsInfo(unknown), unknown.size()), 0u);
  EXPECT_EQ(holder.OnInterfaceSelected(opttest::AsInfo(unknown), 10), 0u);
  // A control transfer whose URB is too short for its setup packet is ignored.
  Bytes shortControl(24 + 40, 0);
  AsContainer(shortControl)->datasize = 40;
  holder.ControlTransfer(AsContainer(shortControl), static_cast<DWORD>(shortControl.size()));
  // The OUT stream takes its URBs.
  EXPECT_EQ(holder.AddUrbToCaching(AsContainer(c), static_cast<DWORD>(c.size()), 0x101), 0u);
}

}  // namespace
