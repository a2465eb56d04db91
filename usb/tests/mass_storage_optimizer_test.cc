// Mass-storage optimizer: whole Bulk-Only sequences against the simulated RAM disk (the test
// plays the client and the device's URB thread), and the failure paths against a recording
// host whose answers the test writes itself.
#include <gtest/gtest.h>

#include "drivers/sim/tests/sim_fixture.h"
#include "usb/mass_storage_optimizer.h"
#include "usb/tests/optimizer_test_support.h"
#include "usb/tests/usb_test_support.h"

namespace {

using opttest::AsContainer;
using opttest::Bytes;
using opttest::Get;
using opttest::Put;

constexpr DWORD kInKey = 0x281;   // bulk IN 0x81
constexpr DWORD kOutKey = 0x202;  // bulk OUT 0x02
constexpr DWORD kBlock = 512;

// A NetUrbHeader.
Bytes NetHeader(DWORD irp, USHORT function, DWORD pipeKey, DWORD length, ULONG urbStatus = 0,
                DWORD flags = 0) {
  Bytes h(34, 0);
  Put<DWORD>(&h, 0, irp);
  Put<USHORT>(&h, 4, function);
  Put<ULONG>(&h, 6, urbStatus);
  Put<DWORD>(&h, 10, urbStatus ? ZQ_STATUS_UNSUCCESSFUL : 0);
  Put<DWORD>(&h, 14, flags);
  Put<DWORD>(&h, 18, pipeKey);
  Put<DWORD>(&h, 22, length);
  return h;
}

Bytes Cbw(DWORD tag, DWORD length, bool in, const Bytes& cb) {
  Bytes c(31, 0);
  c[0] = 'U';
  c[1] = 'S';
  c[2] = 'B';
  c[3] = 'C';
  Put<DWORD>(&c, 4, tag);
  Put<DWORD>(&c, 8, length);
  c[12] = in ? 0x80 : 0;
  c[14] = static_cast<uint8_t>(cb.size());
  std::copy(cb.begin(), cb.end(), c.begin() + 15);
  return c;
}
Bytes Rw10(uint8_t op, DWORD lba, WORD blocks) {
  return Bytes{op, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
               static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
               static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

// One record of a kind-18 answer.
struct AnswerRecord {
  Bytes header;
  Bytes data;
};
std::vector<AnswerRecord> ParseAnswer(const Bytes& m, DWORD uniqId) {
  std::vector<AnswerRecord> out;
  EXPECT_GE(m.size(), 12u);
  EXPECT_EQ(Get<DWORD>(m, 0), kMsgUrbMassStorage);
  EXPECT_EQ(Get<DWORD>(m, 4), m.size());
  EXPECT_EQ(Get<DWORD>(m, 8), uniqId);
  for (size_t pos = 12; pos < m.size();) {
    EXPECT_LE(pos + 34, m.size());
    if (pos + 34 > m.size()) break;
    AnswerRecord r;
    r.header.assign(m.begin() + pos, m.begin() + pos + 34);
    DWORD length = Get<DWORD>(m, pos + 22);
    EXPECT_LE(pos + 34 + length, m.size());
    if (pos + 34 + length > m.size()) break;
    r.data.assign(m.begin() + pos + 34, m.begin() + pos + 34 + length);
    out.push_back(r);
    pos += 34 + length;
  }
  return out;
}

// The optimizer, its host and the client's side of the protocol.
class MsoRig {
 public:
  explicit MsoRig(HANDLE device = nullptr) {
    if (device) host.SetDevice(device);
  }
  void Configure(ULONGLONG inPipe, ULONGLONG outPipe) {
    inPipe_ = inPipe;
    outPipe_ = outPipe;
    Bytes info = opttest::InterfaceInfo(0, 0, 8, 6, 0x50,
                                        {{0x81, UsbdPipeTypeBulk, inPipe}, {0x02, UsbdPipeTypeBulk, outPipe}});
    mso.ProcessInterface(opttest::AsInfo(info), info.size());
  }
  // One record of a client's kind-18 message; its data comes through the connection.
  DWORD Record(USHORT function, DWORD pipeKey, const Bytes& data, DWORD flags = 0) {
    Bytes h = NetHeader(irp_++, function, pipeKey, static_cast<DWORD>(data.size()), 0, flags);
    host.FeedClient(data);
    DWORD r = mso.InBulkPhys(h.data(), static_cast<DWORD>(34 + data.size()));
    EXPECT_EQ(host.ClientBytesLeft(), r ? 0u : data.size()) << "the connection is out of step";
    return r;
  }
  // The device's URB thread until the driver has nothing more; answers the optimizer does not
  // take are returned (they would go to the client as ordinary answers).
  std::vector<Bytes> Pump(HANDLE device) {
    std::vector<Bytes> notTaken;
    for (int round = 0; round < 100; ++round) {
      auto completions = opttest::DrainCompletions(device);
      if (completions.empty()) break;
      for (Bytes& c : completions) {
        if (!Deliver(c)) notTaken.push_back(c);
      }
    }
    return notTaken;
  }
  // One completed container, converted into its answer the way the device converts it.
  bool Deliver(const Bytes& c) {
    USHORT function = Get<USHORT>(c, 26);
    USHORT urbLength = Get<USHORT>(c, 24);
    ULONGLONG pipe = Get<ULONGLONG>(c, 24 + 24);
    DWORD key = pipe == inPipe_ ? kInKey : pipe == outPipe_ ? kOutKey : 0;
    const urb_container_header_t* hd = reinterpret_cast<const urb_container_header_t*>(c.data());
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
      Bytes answer = NetHeader(hd->irp_id, function, key, Get<ULONG>(c, 24 + 36), Get<ULONG>(c, 28),
                               Get<ULONG>(c, 24 + 32));
      Put<DWORD>(&answer, 10, hd->status);
      DWORD dataLength = 0;
      if (key == kInKey) {
        answer.insert(answer.end(), c.begin() + 24 + urbLength, c.end());
        dataLength = static_cast<DWORD>(c.size() - 24 - urbLength);
      }
      return mso.OutBulkPhys(answer.data(), dataLength, hd) != 0;
    }
    Bytes answer = NetHeader(hd->irp_id, 258, key, 0, Get<ULONG>(c, 28));
    Put<USHORT>(&answer, 26, function);
    return mso.ResetPipeCompletePhys(answer.data()) != 0;
  }

  opttest::TestHost host{55, 3};
  CMassStorageOptimizer mso{&host};
  ULONGLONG inPipe_ = 0, outPipe_ = 0;
  DWORD irp_ = 1;
};

class MassStorageOptimizerTest : public simtest::SimTest {
 protected:
  std::string WorldText() override {
    return "hcd 0 ports=4\n"
           "device disk1 model=storage at=0:1 serial=MS000001 blocks=4096\n";
  }
  void SetUp() override {
    SimTest::SetUp();
    if (HasFatalFailure()) return;
    std::map<BYTE, ULONGLONG> pipes;
    device_ = ShareAndConfigure("disk1", &pipes, &event_);
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    rig_ = std::make_unique<MsoRig>(device_);
    rig_->Configure(pipes[0x81], pipes[0x02]);
  }

  // One command as a client sends it: CBW, its data-OUT URB or its data-IN URB, the CSW URB.
  std::vector<AnswerRecord> Command(const Bytes& cb, DWORD length, bool in, const Bytes& out = {}) {
    size_t before = rig_->host.Sent().size();
    DWORD tag = 0x1000 + tag_++;
    EXPECT_EQ(rig_->Record(9, kOutKey, Cbw(tag, length, in, cb)), 1u);
    if (length && !in) { EXPECT_EQ(rig_->Record(9, kOutKey, out), 1u); }
    if (length && in) { EXPECT_EQ(rig_->Record(9, kInKey, Bytes(length, 0), 3), 1u); }
    EXPECT_EQ(rig_->Record(9, kInKey, Bytes(13, 0), 3), 1u);
    EXPECT_TRUE(rig_->Pump(device_).empty());
    auto sent = rig_->host.Sent();
    EXPECT_EQ(sent.size(), before + 1);
    if (sent.size() != before + 1) return {};
    auto records = ParseAnswer(sent.back(), 55);
    if (!records.empty()) CheckCsw(records.back(), tag);
    return records;
  }
  // A client's reset recovery: bulk-only reset, then a clear of both endpoints' halts.
  void Recover() {
    Submit(device_, simtest::ControlUrb(900, 0x21, 0xFF, 0, 0, 0));
    Submit(device_, simtest::ControlUrb(901, 0x02, 0x01, 0, 0x81, 0));
    Submit(device_, simtest::ControlUrb(902, 0x02, 0x01, 0, 0x02, 0));
    opttest::DrainCompletions(device_);
  }
  static void CheckCsw(const AnswerRecord& r, DWORD tag) {
    ASSERT_EQ(r.data.size(), 13u);
    EXPECT_EQ(Get<DWORD>(r.data, 0), 0x53425355u);  // "USBS"
    EXPECT_EQ(Get<DWORD>(r.data, 4), tag);
  }
  static uint8_t CswStatus(const AnswerRecord& r) { return r.data.size() == 13 ? r.data[12] : 0xFF; }

  usbtest::LogCapture log_{10};
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
  std::unique_ptr<MsoRig> rig_;
  DWORD tag_ = 0;
};

TEST_F(MassStorageOptimizerTest, AnInCommandAnswersTheDataThenTheCswInOneMessage) {
  auto records = Command(Bytes{0x12, 0, 0, 0, 36, 0}, 36, true);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Get<DWORD>(records[0].header, 18), kInKey);
  EXPECT_EQ(Get<DWORD>(records[0].header, 22), 36u);
  EXPECT_EQ(std::string(records[0].data.begin() + 8, records[0].data.begin() + 16), "KELVARD ");
  EXPECT_EQ(CswStatus(records[1]), 0);
  // The client's own data-IN and CSW URBs never reached the device.
  EXPECT_TRUE(log_.Contains(u"CMassStorageOptimizer::InBulkPhys: to Phys, incorrect stage 4"));
  EXPECT_EQ(rig_->mso.GetStage(kInKey), ezqReady);
  EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqReady);
}

TEST_F(MassStorageOptimizerTest, ACommandWithoutDataAnswersOnlyTheCsw) {
  auto records = Command(Bytes(6, 0), 0, false);  // TEST UNIT READY
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(CswStatus(records[0]), 0);
  EXPECT_TRUE(log_.Contains(u"ezqReady stage, no data sequence"));
}

TEST_F(MassStorageOptimizerTest, WrittenBlocksReadBackUnchangedAcrossSizesAndAddresses) {
  struct Case {
    DWORD lba;
    WORD blocks;
  } cases[] = {{0, 1}, {7, 8}, {100, 128}, {4095, 1}, {1000, 256}, {3000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lba " << c.lba << " blocks " << c.blocks);
    Bytes data(size_t(c.blocks) * kBlock);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + c.lba);
    auto written = Command(Rw10(0x2A, c.lba, c.blocks), static_cast<DWORD>(data.size()), false, data);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(CswStatus(written[0]), 0);
    EXPECT_EQ(Get<DWORD>(written[0].data, 8), 0u);  // residue
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lba " << c.lba << " blocks " << c.blocks);
    auto read = Command(Rw10(0x28, c.lba, c.blocks), c.blocks * kBlock, true);
    ASSERT_EQ(read.size(), 2u);
    ASSERT_EQ(read[0].data.size(), size_t(c.blocks) * kBlock);
    for (size_t i = 0; i < read[0].data.size(); ++i) {
      ASSERT_EQ(read[0].data[i], static_cast<uint8_t>(i * 7 + c.lba)) << i;
    }
    EXPECT_EQ(CswStatus(read[1]), 0);
  }
}

TEST_F(MassStorageOptimizerTest, FailingCommandsRecoverThroughAPipeResetAndTheCsw) {
  // READ past the end: the data phase stalls; the answer carries the failed data-IN answer,
  // then the CSW with status 1.
  auto read = Command(Rw10(0x28, 4095, 4), 4 * kBlock, true);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_NE(Get<ULONG>(read[0].header, 6), 0u);
  EXPECT_EQ(CswStatus(read[1]), 1);
  EXPECT_TRUE(log_.Contains(u"CMassStorageOptimizer::ResetPipePhys: URB not succeed, pipe stalled, try to reset"));
  // WRITE past the end: the data-OUT phase stalls, the OUT pipe is reset.
  auto write = Command(Rw10(0x2A, 5000, 1), kBlock, false, Bytes(kBlock, 0xAB));
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(CswStatus(write[0]), 1);
  // An unknown command without data fails in its CSW only.
  auto unknown = Command(Bytes{0xC7, 0, 0, 0, 0, 0}, 0, false);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(CswStatus(unknown[0]), 1);
  // REQUEST SENSE tells why, and the device works on.
  auto sense = Command(Bytes{0x03, 0, 0, 0, 18, 0}, 18, true);
  ASSERT_EQ(sense.size(), 2u);
  EXPECT_EQ(sense[0].data[2], 0x05);
  auto ok = Command(Rw10(0x28, 0, 1), kBlock, true);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(CswStatus(ok[1]), 0);
  EXPECT_FALSE(rig_->mso.IsResetInProgress());
}

TEST_F(MassStorageOptimizerTest, ADataOutUrbAfterTheCbwCompletedIsSubmittedAtOnce) {
  Bytes data(kBlock, 0x5A);
  EXPECT_EQ(rig_->Record(9, kOutKey, Cbw(0x77, kBlock, false, Rw10(0x2A, 9, 1))), 1u);
  EXPECT_TRUE(rig_->Pump(device_).empty());
  EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqWaitingDataOUTRequest);
  EXPECT_EQ(rig_->Record(9, kOutKey, data), 1u);
  EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqWaitingDataOUTComplition);
  EXPECT_TRUE(rig_->Pump(device_).empty());
  ASSERT_EQ(rig_->host.Sent().size(), 1u);
  auto records = ParseAnswer(rig_->host.Sent()[0], 55);
  ASSERT_EQ(records.size(), 1u);
  CheckCsw(records[0], 0x77);
  EXPECT_EQ(CswStatus(records[0]), 0);
  auto read = Command(Rw10(0x28, 9, 1), kBlock, true);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].data, data);
}

TEST_F(MassStorageOptimizerTest, APortResetMidSequenceStartsOverAtReady) {
  EXPECT_EQ(rig_->Record(9, kOutKey, Cbw(0x78, kBlock, false, Rw10(0x2A, 9, 1))), 1u);
  EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqWaitingDataOUT);
  rig_->mso.ResetPort();
  EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqReady);
  bool logged = false;
  for (const auto& e : log_.lines()) {
    logged |= e.level == 0 && e.text.find(u"reset port in a middle of the sequence 55") != std::u16string::npos;
  }
  EXPECT_TRUE(logged);
  // The device itself is reset the way the client would (bulk-only reset); then it works.
  rig_->Pump(device_);
  Bytes reset = simtest::ControlUrb(900, 0x21, 0xFF, 0, 0, 0);
  Submit(device_, reset);
  opttest::DrainCompletions(device_);
  auto ok = Command(Bytes(6, 0), 0, false);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(CswStatus(ok[0]), 0);
}

TEST_F(MassStorageOptimizerTest, ADeviceUnpluggedMidTransferAnswersTheCommandAsFailed) {
  EXPECT_EQ(rig_->Record(9, kOutKey, Cbw(0x79, 8 * kBlock, true, Rw10(0x28, 0, 8))), 1u);
  Apply("unplug disk1");
  rig_->Pump(device_);
  // The own data-IN read could not be submitted: the client hears of it at once and the
  // interface is idle again, instead of waiting for a port reset that may never come.
  ASSERT_EQ(rig_->host.Sent().size(), 1u);
  auto records = ParseAnswer(rig_->host.Sent()[0], 55);
  ASSERT_FALSE(records.empty());
  EXPECT_NE(Get<ULONG>(records.back().header, 6), 0u);
  EXPECT_EQ(rig_->mso.GetStage(kInKey), ezqReady);
  // Records that still arrive are taken out of the connection and dropped.
  EXPECT_EQ(rig_->Record(9, kInKey, Bytes(13, 0), 3), 1u);
}

// A WRITE(10) whose data comes in several URBs: each is kept in order, the CSW is read only
// when the whole data phase has gone out, and the blocks read back unchanged.
TEST_F(MassStorageOptimizerTest, AWriteWhoseDataComesInSeveralUrbsReadsBackEqual) {
  for (size_t parts : {2u, 3u}) {
    SCOPED_TRACE(testing::Message() << parts << " parts");
    const WORD blocks = 6;
    const DWORD lba = static_cast<DWORD>(20 * parts);
    Bytes data(size_t(blocks) * kBlock);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + parts);
    const DWORD tag = 0x2000 + static_cast<DWORD>(parts);
    EXPECT_EQ(rig_->Record(9, kOutKey, Cbw(tag, static_cast<DWORD>(data.size()), false, Rw10(0x2A, lba, blocks))), 1u);
    const size_t step = data.size() / parts;
    for (size_t k = 0; k < parts; ++k) {
      auto from = data.begin() + k * step;
      auto to = k + 1 == parts ? data.end() : from + step;
      EXPECT_EQ(rig_->Record(9, kOutKey, Bytes(from, to)), 1u);
    }
    EXPECT_EQ(rig_->Record(9, kInKey, Bytes(13, 0), 3), 1u);
    EXPECT_TRUE(rig_->Pump(device_).empty());
    auto sent = rig_->host.Sent();
    ASSERT_FALSE(sent.empty());
    auto written = ParseAnswer(sent.back(), 55);
    ASSERT_EQ(written.size(), 1u);
    CheckCsw(written[0], tag);
    EXPECT_EQ(CswStatus(written[0]), 0);
    EXPECT_EQ(Get<DWORD>(written[0].data, 8), 0u);  // residue: every byte was taken

    auto read = Command(Rw10(0x28, lba, blocks), static_cast<DWORD>(data.size()), true);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].data, data);
    EXPECT_EQ(CswStatus(read[1]), 0);
  }
  // The same with the CBW completed before the data arrives piece by piece.
  Bytes data(2 * kBlock, 0x3C);
  EXPECT_EQ(rig_->Record(9, kOutKey, Cbw(0x2100, 2 * kBlock, false, Rw10(0x2A, 200, 2))), 1u);
  EXPECT_TRUE(rig_->Pump(device_).empty());
  EXPECT_EQ(rig_->Record(9, kOutKey, Bytes(data.begin(), data.begin() + kBlock)), 1u);
  EXPECT_TRUE(rig_->Pump(device_).empty());
  EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqWaitingDataOUTRequest);  // no CSW read yet
  EXPECT_EQ(rig_->Record(9, kOutKey, Bytes(data.begin() + kBlock, data.end())), 1u);
  EXPECT_TRUE(rig_->Pump(device_).empty());
  auto read = Command(Rw10(0x28, 200, 2), 2 * kBlock, true);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].data, data);
}

// A block on the OUT pipe that is not a well-formed CBW starts no sequence: it goes to the
// device as a plain URB and its answer to the client as an ordinary one.
TEST_F(MassStorageOptimizerTest, AForgedCbwPassesThroughAsAPlainUrb) {
  struct Case {
    const char* name;
    Bytes block;
  };
  Bytes wrongSignature = Cbw(1, 0, false, Bytes(6, 0));
  wrongSignature[3] = 'X';
  Bytes overCap = Cbw(2, kMaxMassStorageTransfer + 1, true, Rw10(0x28, 0, 1));
  Bytes longer = Cbw(3, 0, false, Bytes(6, 0));
  longer.push_back(0);
  const Case cases[] = {{"signature", wrongSignature}, {"length over the cap", overCap},
                        {"32 bytes", longer}, {"13 bytes", Bytes(longer.begin(), longer.begin() + 13)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t sentBefore = rig_->host.Sent().size();
    EXPECT_EQ(rig_->Record(9, kOutKey, c.block), 1u);
    EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqReady);
    auto plain = rig_->Pump(device_);
    ASSERT_EQ(plain.size(), 1u);  // its answer is the client's, as an ordinary answer
    EXPECT_EQ(rig_->host.Sent().size(), sentBefore);
    EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqReady);
    // The device saw a bad command block: the client's recovery, then a good command.
    Recover();
    auto ok = Command(Bytes(6, 0), 0, false);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(CswStatus(ok[0]), 0);
  }
}

// Every submission result is examined: a refused one answers the command as failed, the
// interface returns to its idle stage, and after the client's reset recovery the next
// command runs.
TEST_F(MassStorageOptimizerTest, ARefusedSubmissionAnswersTheCommandAsFailed) {
  Bytes block(kBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i ^ 0x77);
  ASSERT_EQ(Command(Rw10(0x2A, 33, 1), kBlock, false, block).size(), 1u);
  // The sequence of a READ: 0 the CBW, 1 the data-IN read, 2 the CSW read.
  for (int refused = 0; refused < 3; ++refused) {
    SCOPED_TRACE(testing::Message() << "submission " << refused << " refused");
    const size_t sentBefore = rig_->host.Sent().size();
    if (refused == 0) rig_->host.SetSubmitResult(FALSE);
    EXPECT_EQ(rig_->Record(9, kOutKey, Cbw(0x3000 + refused, kBlock, true, Rw10(0x28, 33, 1))), 1u);
    for (int step = 1; step <= 2 && rig_->host.Sent().size() == sentBefore; ++step) {
      if (step == refused) rig_->host.SetSubmitResult(FALSE);
      for (Bytes& c : opttest::DrainCompletions(device_)) rig_->Deliver(c);
    }
    rig_->host.SetSubmitResult(TRUE);
    auto sent = rig_->host.Sent();
    ASSERT_EQ(sent.size(), sentBefore + 1);
    auto records = ParseAnswer(sent.back(), 55);
    ASSERT_FALSE(records.empty());
    EXPECT_NE(Get<ULONG>(records.back().header, 6), 0u);  // failed
    EXPECT_EQ(rig_->mso.GetStage(kOutKey), ezqReady);
    // The client's reset recovery: bulk-only reset, then a clear of both halts.
    rig_->Pump(device_);
    Recover();
    auto read = Command(Rw10(0x28, 33, 1), kBlock, true);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].data, block);
    EXPECT_EQ(CswStatus(read[1]), 0);
  }
}

TEST_F(MassStorageOptimizerTest, AKeyOutsideTheInterfaceIsLeftToTheCallerAndACancelIsTaken) {
  EXPECT_EQ(rig_->Record(9, 0x283, Bytes(13, 0)), 0u);
  BYTE left[13];
  ASSERT_TRUE(rig_->host.ReceiveFromClient(left, 13));  // the caller's to take
  EXPECT_EQ(rig_->Record(260, kOutKey, {}), 1u);
  EXPECT_TRUE(log_.Contains(u"CMassStorageOptimizer::CancelIRPPhys"));
  // The answer of a pipe the optimizer does not know goes to the client as usual.
  Bytes answer = NetHeader(5, 9, 0x283, 0);
  EXPECT_EQ(rig_->mso.OutBulkPhys(answer.data(), 0, nullptr), 0u);
  EXPECT_EQ(rig_->mso.ResetPipeCompletePhys(answer.data()), 0u);
}

// ---------------------------------------------------------------------------------------------
// Without a device: the test writes the answers.

class MassStorageFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { rig_.Configure(0xA081, 0xA002); }
  DWORD Answer(DWORD key, ULONG status, const Bytes& data = {}) {
    Bytes a = NetHeader(9, 9, key, static_cast<DWORD>(data.size()), status);
    a.insert(a.end(), data.begin(), data.end());
    return rig_.mso.OutBulkPhys(a.data(), static_cast<DWORD>(data.size()), nullptr);
  }
  usbtest::LogCapture log_{10};
  MsoRig rig_;
};

TEST_F(MassStorageFailureTest, AnInterfaceWithoutAnOutPipeIsNotOptimized) {
  MsoRig other;
  Bytes info = opttest::InterfaceInfo(0, 0, 8, 6, 0x50, {{0x81, UsbdPipeTypeBulk, 1}, {0x83, UsbdPipeTypeInterrupt, 2}});
  other.mso.ProcessInterface(opttest::AsInfo(info), info.size());
  EXPECT_TRUE(log_.Contains(u"CMassStorageOptimizer::ProcessInterface: incorrect pipe`s in interface"));
  EXPECT_EQ(other.Record(9, 0x281, Bytes(31, 0)), 0u);
  // An interface information whose pipe count runs past its length is read no further.
  Bytes lying = opttest::InterfaceInfo(0, 0, 8, 6, 0x50, {{0x81, UsbdPipeTypeBulk, 1}});
  Put<ULONG>(&lying, 16, 1000);
  other.mso.ProcessInterface(opttest::AsInfo(lying), lying.size());
  EXPECT_EQ(other.mso.GetStage(0x281), 0xFFFFFFFFu);
}

TEST_F(MassStorageFailureTest, AFailedCbwIsAnsweredSoTheClientCanResetThePort) {
  rig_.Record(9, kOutKey, Cbw(1, 512, true, Rw10(0x28, 0, 1)));
  ASSERT_EQ(rig_.mso.GetStage(kOutKey), ezqWaitingDataIN);
  size_t submitted = rig_.host.SubmittedCount();
  EXPECT_EQ(Answer(kOutKey, USBD_STATUS_STALL_PID), 1u);
  EXPECT_TRUE(log_.Contains(u"CMassStorageOptimizer::ResetPipePhys: it`s CBW. Reset port needed. Stall!"));
  // No reset without a pipe to name; the client hears of the failure at once.
  EXPECT_EQ(rig_.host.SubmittedCount(), submitted);
  ASSERT_EQ(rig_.host.Sent().size(), 1u);
  auto records = ParseAnswer(rig_.host.Sent()[0], 55);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Get<ULONG>(records[0].header, 6), USBD_STATUS_STALL_PID);
  EXPECT_EQ(rig_.mso.GetStage(kOutKey), ezqReady);
}

TEST_F(MassStorageFailureTest, ACswThatFailsAgainAfterTheRecoveryEndsTheSequence) {
  rig_.Record(9, kOutKey, Cbw(2, 0, false, Bytes(6, 0)));
  EXPECT_EQ(Answer(kOutKey, 0), 1u);  // CBW done: CSW read
  ASSERT_EQ(rig_.mso.GetStage(kInKey), ezqWaitingCSWCompliting);
  EXPECT_EQ(Answer(kInKey, USBD_STATUS_STALL_PID), 1u);  // CSW stalls: reset IN
  ASSERT_TRUE(rig_.mso.IsResetInProgress());
  Bytes reset = rig_.host.Submitted().back();
  EXPECT_EQ(Get<USHORT>(reset, 24), 0x28);
  EXPECT_EQ(Get<USHORT>(reset, 26), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
  EXPECT_EQ(Get<ULONGLONG>(reset, 48), 0xA081u);
  EXPECT_EQ(AsContainer(reset)->flags, 6u);
  Bytes resetAnswer = NetHeader(9, 258, kInKey, 0);
  EXPECT_EQ(rig_.mso.ResetPipeCompletePhys(resetAnswer.data()), 1u);
  Bytes csw = rig_.host.Submitted().back();
  EXPECT_EQ(Get<ULONG>(csw, 24 + 36), 512u);
  EXPECT_EQ(AsContainer(csw)->datasize, 0x280u);
  // The second failure of the CSW is answered instead of reset again.
  EXPECT_EQ(Answer(kInKey, USBD_STATUS_STALL_PID), 1u);
  EXPECT_FALSE(rig_.mso.IsResetInProgress());
  ASSERT_EQ(rig_.host.Sent().size(), 1u);
  EXPECT_EQ(rig_.mso.GetStage(kInKey), ezqReady);
}

TEST_F(MassStorageFailureTest, ADataPhaseBeyondTheLimitIsDrainedAndAnsweredAsFailed) {
  rig_.Record(9, kOutKey, Cbw(3, 512, false, Rw10(0x2A, 0, 1)));
  Answer(kOutKey, 0);
  ASSERT_EQ(rig_.mso.GetStage(kOutKey), ezqWaitingDataOUTRequest);
  Bytes huge(size_t(kMaxMassStorageTransfer) + 1, 0x11);
  EXPECT_EQ(rig_.Record(9, kOutKey, huge), 1u);  // every byte left the connection
  ASSERT_EQ(rig_.host.Sent().size(), 1u);
  auto records = ParseAnswer(rig_.host.Sent()[0], 55);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(Get<ULONG>(records[0].header, 6), 0u);
  EXPECT_EQ(rig_.mso.GetStage(kOutKey), ezqReady);
}

TEST_F(MassStorageFailureTest, TheOwnContainersHaveTheirFixedForm) {
  rig_.Record(9, kOutKey, Cbw(4, 1024, true, Rw10(0x28, 0, 2)));
  Bytes cbw = rig_.host.Submitted().back();
  EXPECT_EQ(AsContainer(cbw)->flags, 4u);
  EXPECT_EQ(AsContainer(cbw)->irp_id, 1u);
  EXPECT_EQ(AsContainer(cbw)->datasize, 0x80u + 31);
  EXPECT_EQ(Get<USHORT>(cbw, 24), 0x80);
  EXPECT_EQ(Get<ULONGLONG>(cbw, 48), 0xA002u);
  EXPECT_EQ(Get<ULONGLONG>(cbw, 24 + 40), URB_PLACEHOLDER_TRANSFER_BUFFER);
  Bytes a = NetHeader(33, 9, kOutKey, 31);
  urb_container_header_t completed{};
  completed.irp_id = 33;
  EXPECT_EQ(rig_.mso.OutBulkPhys(a.data(), 0, &completed), 1u);
  Bytes read = rig_.host.Submitted().back();
  EXPECT_EQ(AsContainer(read)->flags, 2u);
  EXPECT_EQ(AsContainer(read)->irp_id, 33u);
  EXPECT_EQ(AsContainer(read)->datasize, 0x80u + 1024);
  EXPECT_EQ(Get<ULONG>(read, 24 + 32), 3u);
  EXPECT_EQ(Get<ULONG>(read, 24 + 36), 1024u);
  EXPECT_EQ(Get<ULONGLONG>(read, 48), 0xA081u);
  // An answer whose length claims more than the completion holds is cut to what is there.
  Bytes shortData(100, 0x42);
  Bytes in = NetHeader(34, 9, kInKey, 1024);
  in.insert(in.end(), shortData.begin(), shortData.end());
  EXPECT_EQ(rig_.mso.OutBulkPhys(in.data(), 100, nullptr), 1u);
  Bytes csw(13, 0);
  Put<DWORD>(&csw, 0, 0x53425355);
  EXPECT_EQ(Answer(kInKey, 0, csw), 1u);
  auto records = ParseAnswer(rig_.host.Sent().at(0), 55);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data, shortData);
}

}  // namespace
