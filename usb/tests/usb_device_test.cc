// CUsbDevice end to end on the simulated world: a device shared through the stand-in sharing
// driver, a fake client session sending URB messages and collecting the answers that the
// device's URB thread builds. Covers the loopback echo, mass-storage WRITE/READ, HID interrupt
// IN, a stall and its pipe reset, cancel, an unplug in the middle of a transfer, a driver that
// refuses every submission, and the lock rules (nothing is sent while the device lock is held;
// detaching joins the URB thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "pal/testing/testing.h"
#include "pal/text.h"
#include "drivers/sim/tests/sim_fixture.h"
#include "foundation/logger/tests/process_log_file.h"
#include "usb/net_urb.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/tests/usb_test_support.h"
#include "usb/hid_optimizer.h"
#include "usb/optimizer_factory.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"

namespace usbdevtest {
namespace {

constexpr DWORD kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

class DeviceSimTest : public simtest::SimTest {
 protected:
  void TearDown() override {
    if (device_) device_->ResetConnection();
    device_.reset();
    simtest::SimTest::TearDown();
  }

  // Shares the device in the world, builds its plug record from the model, opens it under
  // the sharing driver and attaches the fake client.
  void Attach(const std::string& name, FakeClient* client = nullptr,
              const std::function<void()>& beforeConnect = nullptr) {
    Share(name);
    auto model = world_->Model(name);
    instance_.nUniqId = 7;
    instance_.devDescr = model->DeviceDescriptor();
    instance_.speed = 3;
    const std::u16string id = world_->InstanceIdOf(name);
    std::copy(id.begin(), id.end(), instance_.szInstanceId);
    std::vector<uint8_t> strings;
    for (const auto& c : model->Configurations()) {
      Bytes copy = c;
      ASSERT_TRUE(ParseConfDescr(copy.data(), copy.size(), &instance_, &strings, nullptr));
    }
    device_ = std::make_unique<CUsbDevice>(&instance_, &host_);
    UsbDevRule rule;
    rule.RuleId = 1;
    rule.Rule.Share = 1;
    device_->SetRule(rule);
    const std::u16string path = world_->SharedPathOf(name);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    complete_ = event;
    std::string narrow(path.begin(), path.end());
    CZqUsbApi* api = new CZqUsbApi(narrow.c_str(), event);
    ASSERT_TRUE(device_->OnShared(path, event, api));
    BYTE digest[20] = {};
    if (beforeConnect) beforeConnect();
    client_ = client ? client : &ownClient_;
    ASSERT_EQ(device_->OnConnected(client_, digest), kConnectOk);
    ASSERT_TRUE(device_->IsUrbProcessing());
  }

  void Send(const Req& r, const Bytes& payload = {}) {
    client_->Feed(payload);
    Bytes h = r.Build();
    ASSERT_TRUE(device_->SubmitUrb(client_, h.data(), static_cast<DWORD>(34 + payload.size()), FALSE));
    EXPECT_EQ(client_->Unread(), 0u);  // the whole message left the connection
  }
  Bytes Await(DWORD irp) {
    Bytes b;
    EXPECT_TRUE(client_->WaitForIrp(irp, &b)) << "no answer for irp " << irp;
    return b;
  }
  // Selects configuration 1 with every interface; returns the answer.
  Bytes Configure(DWORD irp = 1) {
    Req r;
    r.irp = irp;
    r.function = kNetUrbSelectConfiguration;
    r.request[0] = 1;
    Send(r);
    return Await(irp);
  }
  Bytes Bulk(DWORD irp, DWORD key, DWORD length, const Bytes& out = {}) {
    Req r;
    r.irp = irp;
    r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.pipeKey = key;
    r.flags = (key & 0x80) ? kIn : 0;
    r.length = length;
    Send(r, out);
    return Await(irp);
  }
  // A bulk request on `key` whose completion the device delays by `delayMs` from it on.
  struct TimedStep {
    DWORD key;
    DWORD length;
    int delayMs;  // the device's completion delay from this request on; -1: as it was
  };
  // Sends the steps as bulk requests numbered from *irp on (OUT ones carry their id as data);
  // their ids, in order.
  std::vector<DWORD> SendTimedSteps(const std::vector<TimedStep>& steps, DWORD* irp) {
    std::vector<DWORD> irps;
    for (const TimedStep& s : steps) {
      if (s.delayMs >= 0) Apply("fault delay loop1 " + std::to_string(s.delayMs));
      Req r;
      r.irp = (*irp)++;
      r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
      r.pipeKey = s.key;
      r.flags = (s.key & 0x80) ? kIn : 0;
      r.length = s.length;
      Send(r, (s.key & 0x80) ? Bytes() : Bytes(s.length, static_cast<BYTE>(r.irp)));
      irps.push_back(r.irp);
    }
    return irps;
  }
  // The ids among `irps` in the order the driver handed their completions over.
  std::vector<DWORD> HandedOverAmong(const std::vector<DWORD>& irps) {
    std::vector<DWORD> completed;
    for (DWORD id : world_->HandedOver("loop1")) {
      if (std::find(irps.begin(), irps.end(), id) != irps.end()) completed.push_back(id);
    }
    return completed;
  }
  static DWORD UrbStatus(const Bytes& m) { return NetGet<DWORD>(m.data(), 18); }
  static Bytes Data(const Bytes& m) { return Bytes(m.begin() + 46, m.end()); }

  usbtest::LogCapture log_{3};
  HANDLE complete_ = nullptr;  // the completion event (the device owns it)
  UsbDevInstance instance_;
  FakeHost host_;
  FakeClient ownClient_;
  FakeClient* client_ = nullptr;
  std::unique_ptr<CUsbDevice> device_;
};

TEST_F(DeviceSimTest, LoopbackEcho) {
  Attach("loop1");
  Bytes sel = Configure();
  EXPECT_EQ(NetGet<USHORT>(sel.data(), 16), kNetUrbSelectConfiguration);
  EXPECT_EQ(UrbStatus(sel), 0u);
  EXPECT_EQ(sel[12 + 26], 1);
  EXPECT_NE(device_->GetPipeHandle(0x281), 0u);

  Bytes out = Bulk(2, 0x201, 5, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(UrbStatus(out), 0u);
  EXPECT_EQ(out.size(), 46u);  // OUT answers carry no data
  EXPECT_EQ(NetGet<DWORD>(out.data(), 8), 7u);  // the uniqId

  Bytes in = Bulk(3, 0x281, 64);
  EXPECT_EQ(UrbStatus(in), 0u);
  EXPECT_EQ(Data(in), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(NetGet<DWORD>(in.data(), 12 + 22), 5u);
}

// The out buffer is made by the first submission and grows with the requests, at least
// twofold each time; the data of every size still goes through whole.
// Answers leave in the order the driver completed their requests, whichever thread collects
// them: the submitting (read) thread answers what was complete when its submission returned,
// with no other thread woken; the URB thread answers what completes later.
TEST_F(DeviceSimTest, AnswersKeepCompletionOrderWhicheverThreadSendsThem) {
  enum class Sender { kReadThread, kUrbThread, kEither };
  using Step = TimedStep;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Sender sender;
  };
  const Case cases[] = {
      {"complete at once", {{0x201, 512, 0}, {0x281, 512, -1}, {0x201, 4096, -1}, {0x281, 4096, -1}},
       Sender::kReadThread},
      {"reads waiting for a later write",
       {{0x281, 100, 0}, {0x281, 100, -1}, {0x201, 200, -1}, {0x201, 64, -1}, {0x281, 64, -1}},
       Sender::kReadThread},
      {"completed later by the bus", {{0x201, 512, 20}, {0x281, 512, -1}, {0x201, 4096, -1}, {0x281, 4096, -1}},
       Sender::kUrbThread},
      {"later and at once, interleaved",
       {{0x201, 300, 15}, {0x201, 300, 0}, {0x281, 300, -1}, {0x281, 100, 10}, {0x201, 100, 0},
        {0x281, 200, -1}, {0x201, 50, 5}, {0x281, 50, 0}, {0x201, 8, -1}, {0x281, 8, -1}},
       Sender::kEither},
  };
  Attach("loop1");
  Configure();
  // The configuration's answer comes from the URB thread (its buffer is made then), which lets
  // go of the collector role just after: until then a submission leaves its answers to it.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !device_->CollectorBusyForTesting(); }));
  const DWORD me = GetCurrentThreadId();
  DWORD irp = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = client_->Answers().size();
    const std::vector<DWORD> irps = SendTimedSteps(c.steps, &irp);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client_->Answers().size() >= before + irps.size(); },
                                  std::chrono::seconds(30)));
    const std::vector<FakeClient::SentAnswer> all = client_->Answers();
    std::vector<DWORD> sent;
    for (size_t i = before; i < all.size(); ++i) {
      sent.push_back(all[i].irp);
      if (c.sender == Sender::kReadThread) {
        EXPECT_EQ(all[i].thread, me) << "irp " << all[i].irp << (all[i].noWait ? ", sent by a completing thread" : ", sent by the URB thread");
      } else if (c.sender == Sender::kUrbThread) {
        EXPECT_NE(all[i].thread, me) << "irp " << all[i].irp;
      }
    }
    EXPECT_EQ(sent, HandedOverAmong(irps));
    EXPECT_EQ(sent.size(), irps.size());
  }
  Apply("clear-faults");
}

// Three threads send answers: the read thread (what was complete when its submission
// returned), the thread that completed a transfer later (the bus here, libusb's event thread
// on the system backend: it is offered the completion and sends without waiting for the
// client), and the URB thread (when the client's queued answers are over its budget, the
// offering thread declines and the URB thread, which may wait, sends). Whichever sends, the
// answers leave in the order the driver completed their requests, and none is lost.
TEST_F(DeviceSimTest, AnswersKeepCompletionOrderAcrossReadOfferingAndUrbThreads) {
  using Step = TimedStep;
  struct Case {
    const char* name;
    bool room;  // the client takes queued answers
    const std::vector<Step>& steps;
  };
  const std::vector<Step> interleaved = {
      {0x201, 300, 15}, {0x201, 300, 0}, {0x281, 300, -1}, {0x281, 100, 10}, {0x201, 100, 0},
      {0x281, 200, -1}, {0x201, 50, 5},  {0x281, 50, 0},   {0x201, 8, -1},   {0x281, 8, -1}};
  const std::vector<Step> later = {{0x201, 512, 20},  {0x281, 512, -1}, {0x201, 4096, -1},
                                   {0x281, 4096, -1}, {0x201, 1, 1},    {0x281, 1, -1}};
  const Case cases[] = {
      {"later, offered", true, later},
      {"later, the client over its budget", false, later},
      {"interleaved, offered", true, interleaved},
      {"interleaved, the client over its budget", false, interleaved},
  };
  Attach("loop1");
  Configure();
  // The configuration's answer comes from the URB thread (its buffer is made then), which lets
  // go of the collector role just after: until then a submission leaves its answers to it.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return !device_->CollectorBusyForTesting(); }));
  const DWORD me = GetCurrentThreadId();
  DWORD irp = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->room = c.room;
    const size_t before = client_->Answers().size();
    const std::vector<DWORD> irps = SendTimedSteps(c.steps, &irp);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client_->Answers().size() >= before + irps.size(); },
                                  std::chrono::seconds(30)));
    const std::vector<FakeClient::SentAnswer> all = client_->Answers();
    std::vector<DWORD> sent;
    size_t offered = 0;
    for (size_t i = before; i < all.size(); ++i) {
      const FakeClient::SentAnswer& a = all[i];
      sent.push_back(a.irp);
      if (a.thread == me) {
        EXPECT_FALSE(a.noWait) << "irp " << a.irp;  // the read thread may wait
        continue;
      }
      // Not the read thread: the offering thread without waiting, or, over the budget, only
      // the URB thread.
      if (a.noWait) ++offered;
      if (!c.room) {
        EXPECT_FALSE(a.noWait) << "irp " << a.irp;
      }
    }
    // Every request of the first table completes 20 ms after the read thread left it: the
    // offering thread answers them (the URB thread only what an odd wake found first).
    if (c.room && &c.steps == &later) {
      EXPECT_GT(offered, 0u);
    }
    EXPECT_EQ(sent, HandedOverAmong(irps));
    EXPECT_EQ(sent.size(), irps.size());
  }
  client_->room = true;
  Apply("clear-faults");
}

// A wake that finds nothing to collect (its records were answered already) is no failure.
TEST_F(DeviceSimTest, AnEmptyCollectionAfterAWakeLogsNothing) {
  Attach("loop1");
  Configure();
  Bulk(2, 0x201, 16, Bytes(16, 1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SetEvent(complete_));
    // The URB thread collects, finds nothing and the driver resets the event.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return WaitForSingleObject(complete_, 0) == WAIT_TIMEOUT; }));
  }
  // Answers still flow afterwards.
  Bytes in = Bulk(3, 0x281, 16);
  EXPECT_EQ(Data(in), Bytes(16, 1));
  EXPECT_FALSE(log_.Contains(u"GetCompleteUrb failed"));
  for (const auto& line : log_.lines()) EXPECT_NE(line.level, kLogError) << PalUtf16ToUtf8(line.text);
}

TEST_F(DeviceSimTest, OutBufferIsMadeWhenNeededAndGrowsToTheRequests) {
  Attach("loop1");
  EXPECT_EQ(device_->GetOutBufferSize(), 0u);  // attached, nothing submitted yet
  Configure();
  const size_t first = device_->GetOutBufferSize();
  EXPECT_GE(first, CUsbDevice::kInitialOutBuffer);
  DWORD irp = 10;
  size_t before = first;
  for (DWORD size : {100u << 10, 3000u, 300u << 10, 2u << 20, 5u << 20}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    for (DWORD i = 0; i < size; ++i) data[i] = static_cast<BYTE>(i * 13 + size);
    EXPECT_EQ(UrbStatus(Bulk(irp++, 0x201, size, data)), 0u);
    const size_t now = device_->GetOutBufferSize();
    EXPECT_GE(now, size_t(size) + 152);
    if (now != before) {
      EXPECT_GE(now, 2 * before);
    }
    before = now;
    Bytes in = Bulk(irp++, 0x281, size);
    ASSERT_EQ(UrbStatus(in), 0u);
    EXPECT_TRUE(Data(in) == data);
  }
  EXPECT_LE(device_->GetOutBufferSize(), CUsbDevice::kMaxContainerSize);
}

// An out buffer that finds no memory at the first submission is logged; the submission fails
// and a later one makes the buffer.
TEST_F(DeviceSimTest, AnOutBufferWithoutMemoryIsLoggedAndTheSubmissionFails) {
  Attach("loop1");
  usbsupport::FailAllocationForTesting(usbsupport::Allocation::kUrbOutBuffer);
  Req r;
  r.irp = 1;
  r.function = kNetUrbSelectConfiguration;
  r.request[0] = 1;
  Bytes h = r.Build();
  EXPECT_FALSE(device_->SubmitUrb(client_, h.data(), 34, FALSE));
  EXPECT_TRUE(log_.Contains(u"CUsbDevice::CUsbDevice: Can`t create URB out buffer Error 8"));
  EXPECT_EQ(device_->GetOutBufferSize(), 0u);
  EXPECT_EQ(UrbStatus(Configure(2)), 0u);
  EXPECT_GE(device_->GetOutBufferSize(), CUsbDevice::kInitialOutBuffer);
}

TEST_F(DeviceSimTest, LargeReadIsSplitIntoChunksAndAnsweredOnce) {
  Attach("loop1");
  Configure();
  const DWORD total = 5u << 20;  // 2 MiB + 2 MiB + 1 MiB on a 512-byte endpoint
  Bytes in = Bulk(20, 0x282, total);
  EXPECT_EQ(UrbStatus(in), 0u);
  ASSERT_EQ(in.size(), 46u + total);
  EXPECT_EQ(NetGet<DWORD>(in.data(), 4), 46u + total);
  EXPECT_EQ(NetGet<DWORD>(in.data(), 12 + 22), total);
  EXPECT_EQ(NetGet<DWORD>(in.data(), 12 + 18), 0x282u);
  for (DWORD i : {0u, 1u, 2097151u, 2097152u, 4194304u, total - 1}) EXPECT_EQ(in[46 + i], BYTE(i)) << i;
  EXPECT_TRUE(log_.Contains(u"splitted URB sent (1 of total 3), id=20, size=2097152"));
  EXPECT_TRUE(log_.Contains(u"last splitted URB sent (left 0), id=20, size=1048576"));
  // The next large read reuses the pooled buffer and still answers whole.
  Bytes again = Bulk(21, 0x282, total - 512);
  EXPECT_EQ(again.size(), 46u + total - 512);
}

TEST_F(DeviceSimTest, ShortPartEndsASplitRead) {
  Attach("loop1");
  Configure();
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 7);
  Bulk(2, 0x201, 1000, data);
  Bytes in = Bulk(3, 0x281, 5u << 20);  // the echo has 1000 bytes: the first part is short
  EXPECT_EQ(UrbStatus(in), 0u);
  EXPECT_EQ(Data(in), data);
  EXPECT_EQ(NetGet<DWORD>(in.data(), 12 + 22), 1000u);
  EXPECT_TRUE(log_.Contains(u"Last of splitted URB (READ) completed"));
}

TEST_F(DeviceSimTest, MassStorageWriteThenRead) {
  Attach("disk1");
  Configure();
  auto cbw = [](DWORD tag, DWORD length, BYTE flags, BYTE op, DWORD lba) {
    Bytes c(31, 0);
    NetSet<DWORD>(c.data(), 0, 0x43425355);
    NetSet<DWORD>(c.data(), 4, tag);
    NetSet<DWORD>(c.data(), 8, length);
    c[12] = flags;
    c[14] = 10;
    c[15] = op;
    c[17] = BYTE(lba >> 24);
    c[18] = BYTE(lba >> 16);
    c[19] = BYTE(lba >> 8);
    c[20] = BYTE(lba);
    c[23] = 1;  // one block
    return c;
  };
  Bytes block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = BYTE(i * 3);
  EXPECT_EQ(UrbStatus(Bulk(10, 0x202, 31, cbw(1, 512, 0x00, 0x2A, 5))), 0u);
  EXPECT_EQ(UrbStatus(Bulk(11, 0x202, 512, block)), 0u);
  Bytes csw = Bulk(12, 0x281, 13);
  ASSERT_EQ(Data(csw).size(), 13u);
  EXPECT_EQ(Data(csw)[12], 0);  // command passed

  EXPECT_EQ(UrbStatus(Bulk(13, 0x202, 31, cbw(2, 512, 0x80, 0x28, 5))), 0u);
  Bytes data = Bulk(14, 0x281, 512);
  EXPECT_EQ(Data(data), block);
  csw = Bulk(15, 0x281, 13);
  ASSERT_EQ(Data(csw).size(), 13u);
  EXPECT_EQ(Data(csw)[12], 0);
}

// Kind 18: the mass-storage optimizer runs each command on the server and answers once.
TEST_F(DeviceSimTest, MassStorageMessagesThroughTheOptimizer) {
  CUsbOptimizerFactory factory;
  host_.factory = &factory;
  Attach("disk1", nullptr, [this] {
    Bytes feature(8, 0);
    NetSet<DWORD>(feature.data(), 0, kFeatureMassStorage);
    NetSet<DWORD>(feature.data(), 4, 8);
    device_->SetFeature(feature.data(), 8);
  });
  Configure();
  auto cbw = [](DWORD tag, DWORD length, BYTE flags, BYTE op) {
    Bytes c(31, 0);
    NetSet<DWORD>(c.data(), 0, 0x43425355);
    NetSet<DWORD>(c.data(), 4, tag);
    NetSet<DWORD>(c.data(), 8, length);
    c[12] = flags;
    c[14] = 10;
    c[15] = op;
    c[20] = 9;   // LBA 9
    c[23] = 1;   // one block
    return c;
  };
  auto record = [](DWORD irp, const Bytes& data) {
    Req r;
    r.irp = irp;
    r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.pipeKey = 0x202;
    r.length = static_cast<DWORD>(data.size());
    return Cat(r.Build(), data);
  };
  auto submit = [this](const Bytes& message) {
    client_->Feed(Bytes(message.begin() + 34, message.end()));
    ASSERT_TRUE(device_->SubmitMassStorage(client_, message.data(), static_cast<DWORD>(message.size())));
    EXPECT_EQ(client_->Unread(), 0u);
  };
  auto answer = [this]() {
    Bytes m;
    EXPECT_TRUE(client_->WaitFor(
        [](const Bytes& b) { return NetGet<DWORD>(b.data(), 0) == kMsgUrbMassStorage; }, &m));
    return m;
  };
  Bytes block(512);
  for (size_t i = 0; i < block.size(); ++i) block[i] = BYTE(i ^ 0x5A);
  submit(Cat(record(30, cbw(1, 512, 0x00, 0x2A)), record(31, block)));
  Bytes w = answer();
  ASSERT_EQ(w.size(), 12u + 34 + 13);  // the CSW alone
  EXPECT_EQ(w[12 + 34 + 12], 0);

  submit(record(32, cbw(2, 512, 0x80, 0x28)));
  Bytes r = answer();
  ASSERT_EQ(r.size(), 12u + 34 + 512 + 34 + 13);  // data-IN answer, then the CSW
  EXPECT_EQ(NetGet<DWORD>(r.data(), 8), 7u);
  EXPECT_EQ(Bytes(r.begin() + 12 + 34, r.begin() + 12 + 34 + 512), block);
  EXPECT_EQ(r[r.size() - 1], 0);
}

TEST_F(DeviceSimTest, HidInterruptIn) {
  Attach("kbd1");
  Configure();
  Apply("report kbd1 0100040000000000");
  Bytes in = Bulk(4, 0x381, 8);
  EXPECT_EQ(UrbStatus(in), 0u);
  EXPECT_EQ(Data(in), (Bytes{1, 0, 4, 0, 0, 0, 0, 0}));
}

TEST_F(DeviceSimTest, InterruptCachingKeepsThePipePolledAndAnswersWithKind7) {
  CUsbOptimizerFactory factory(
      [](IUsbOptimizerHost* h) -> std::unique_ptr<IHidOptimizer> { return std::make_unique<CHIDOptimizer>(h); });
  host_.factory = &factory;
  host_.interruptCfg = 1;
  FakeClient client(kUsbClientInterruptConfig);
  Attach("kbd1", &client);
  ASSERT_NE(device_->GetHidOptimizer(), nullptr);
  Configure();
  Req r;
  r.irp = 4;
  r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.pipeKey = 0x381;
  r.flags = kIn;
  r.length = 8;
  Send(r);
  Apply("report kbd1 0100040000000000");
  Apply("report kbd1 0100050000000000");
  // One client URB, two answers: the device was polled again under the same id.
  for (BYTE key : {4, 5}) {
    Bytes m;
    ASSERT_TRUE(client.WaitFor([](const Bytes& b) { return NetGet<DWORD>(b.data(), 0) == kMsgUrbInterrupt; }, &m));
    ASSERT_EQ(m.size(), 50u + 8);
    EXPECT_EQ(NetGet<DWORD>(m.data(), 12), 0x381u);
    EXPECT_EQ(NetGet<DWORD>(m.data(), 16), 4u);
    EXPECT_EQ(m[50 + 2], key);
  }
  device_->ResetConnection();
}

// A halted interrupt endpoint under interrupt caching: one failed answer, not a flood of
// resubmissions; after the client's pipe reset and its next URB, reports flow again.
TEST_F(DeviceSimTest, AHaltedInterruptEndpointGivesOneFailedAnswer) {
  CUsbOptimizerFactory factory(
      [](IUsbOptimizerHost* h) -> std::unique_ptr<IHidOptimizer> { return std::make_unique<CHIDOptimizer>(h); });
  host_.factory = &factory;
  host_.interruptCfg = 1;
  FakeClient client(kUsbClientInterruptConfig);
  Attach("kbd1", &client);
  Configure();
  world_->Model("kbd1")->StallNext(0x81);
  Req r;
  r.irp = 4;
  r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.pipeKey = 0x381;
  r.flags = kIn;
  r.length = 8;
  Send(r);
  auto isInterrupt = [](const Bytes& b) { return NetGet<DWORD>(b.data(), 0) == kMsgUrbInterrupt; };
  Bytes failed;
  ASSERT_TRUE(client.WaitFor(isInterrupt, &failed));
  EXPECT_NE(NetGet<DWORD>(failed.data(), 22), 0u);
  // The client's recovery; its answer comes after anything the stall could have caused.
  Req reset;
  reset.irp = 6;
  reset.function = kNetUrbPipeRequest;
  reset.pipeKey = 0x381;
  reset.request[0] = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  Send(reset);
  EXPECT_EQ(UrbStatus(Await(6)), 0u);
  int more = 0;
  for (const Bytes& m : client.Sent()) more += isInterrupt(m) ? 1 : 0;
  EXPECT_EQ(more, 0) << "the failed poll was resubmitted";
  // Polling starts again with the client's next URB.
  Apply("report kbd1 0100070000000000");
  r.irp = 7;
  Send(r);
  Bytes report;
  ASSERT_TRUE(client.WaitFor(isInterrupt, &report));
  EXPECT_EQ(NetGet<DWORD>(report.data(), 22), 0u);
  ASSERT_EQ(report.size(), 58u);
  EXPECT_EQ(report[50 + 2], 7);
  device_->ResetConnection();
}

// Kind 7 only for a client whose own hello carried 0x100: the session's answer word offers
// the bit whenever the setting is on, whether or not the client can read kind 7.
class InterruptHelloTest : public DeviceSimTest, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptHelloTest, AnswerKindFollowsTheClientsOwnHelloBit) {
  const bool helloBit = GetParam();
  CUsbOptimizerFactory factory(
      [](IUsbOptimizerHost* h) -> std::unique_ptr<IHidOptimizer> { return std::make_unique<CHIDOptimizer>(h); });
  host_.factory = &factory;
  host_.interruptCfg = 1;
  FakeClient client(kUsbClientInterruptConfig);  // the answer word always has it
  client.helloInterrupt = helloBit;
  Attach("kbd1", &client);
  EXPECT_EQ(device_->GetHidOptimizer() != nullptr, helloBit);
  Configure();
  Apply("report kbd1 0100040000000000");
  Req r;
  r.irp = 4;
  r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.pipeKey = 0x381;
  r.flags = kIn;
  r.length = 8;
  Send(r);
  Bytes m;
  ASSERT_TRUE(client.WaitFor([](const Bytes& b) { return b.size() >= 46; }, &m));
  EXPECT_EQ(NetGet<DWORD>(m.data(), 0), helloBit ? kMsgUrbInterrupt : kMsgUrb);
  const size_t data = helloBit ? 50 : 46;
  ASSERT_EQ(m.size(), data + 8);
  EXPECT_EQ(m[data + 2], 4);
  device_->ResetConnection();
}

INSTANTIATE_TEST_SUITE_P(HelloBit, InterruptHelloTest, ::testing::Bool());

TEST_F(DeviceSimTest, StallThenPipeReset) {
  Attach("loop1");
  Configure();
  world_->Model("loop1")->StallNext(0x81);
  Bytes in = Bulk(5, 0x281, 64);
  EXPECT_NE(UrbStatus(in), 0u);
  Req reset;
  reset.irp = 6;
  reset.function = kNetUrbPipeRequest;
  reset.pipeKey = 0x281;
  reset.request[0] = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
  Send(reset);
  Bytes answer = Await(6);
  EXPECT_EQ(NetGet<USHORT>(answer.data(), 16), kNetUrbPipeRequest);
  EXPECT_EQ(NetGet<DWORD>(answer.data(), 12 + 18), 0x281u);
  EXPECT_EQ(NetGet<USHORT>(answer.data(), 12 + 26), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
  EXPECT_EQ(UrbStatus(answer), 0u);
  EXPECT_FALSE(world_->Model("loop1")->IsHalted(0x81));
}

TEST_F(DeviceSimTest, CancelOfAPendingRead) {
  Attach("loop1");
  Configure();
  Req read;
  read.irp = 10;
  read.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  read.pipeKey = 0x281;
  read.flags = kIn;
  read.length = 64;
  Send(read);  // nothing to echo: stays pending
  Req cancel;
  cancel.irp = 10;
  cancel.function = kNetUrbCancel;
  Send(cancel);
  Bytes answer = Await(10);
  EXPECT_EQ(UrbStatus(answer), USBD_STATUS_CANCELED);
}

TEST_F(DeviceSimTest, UnplugInTheMiddleOfATransfer) {
  Attach("loop1");
  Configure();
  Req read;
  read.irp = 11;
  read.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  read.pipeKey = 0x281;
  read.flags = kIn;
  read.length = 64;
  Send(read);
  Apply("unplug loop1");
  Bytes answer = Await(11);
  EXPECT_EQ(UrbStatus(answer), USBD_STATUS_DEVICE_GONE);
}

TEST_F(DeviceSimTest, RefusingDriverDetachesTheClientAfterSevenSubmissions) {
  Attach("loop1");
  Configure();
  Apply("fault refuse loop1 31");
  Req read;
  read.irp = 12;
  read.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  read.pipeKey = 0x281;
  read.flags = kIn;
  read.length = 64;
  Send(read);
  EXPECT_TRUE(client_->WaitForDisconnectMessage());
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_FALSE(device_->IsUrbProcessing());
  EXPECT_EQ(host_.disconnects, 1);
  int attempts = 0;
  for (const auto& e : log_.lines())
    if (e.text.find(u"Urb submitting failed, attempt:") != std::u16string::npos) ++attempts;
  EXPECT_EQ(attempts, 6);
  EXPECT_TRUE(log_.Contains(u"Urb device failure, removing usb api object"));
}

// Every refused request is answered once, with a failure status, under its own IRP id; what
// its message carried is drained, and the next request of the session is answered in step.
struct Refused {
  const char* name;
  Req req;
  Bytes payload;
  ULONG status;
};
void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

class RefusedUrbTest : public DeviceSimTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedUrbTest, IsAnsweredOnceAndTheSessionStaysInStep) {
  Attach("loop1");
  Configure();
  const Refused& c = GetParam();
  Send(c.req, c.payload);
  Bytes answer = Await(c.req.irp);
  EXPECT_EQ(NetGet<DWORD>(answer.data(), 0), kMsgUrb);
  ASSERT_EQ(answer.size(), 46u);
  EXPECT_EQ(NetGet<DWORD>(answer.data(), 4), 46u);
  EXPECT_EQ(NetGet<DWORD>(answer.data(), 8), 7u);
  EXPECT_EQ(NetGet<USHORT>(answer.data(), 16), c.req.function);
  EXPECT_EQ(UrbStatus(answer), c.status);
  EXPECT_NE(NetGet<DWORD>(answer.data(), 22), 0u);  // the container status is a failure too
  EXPECT_EQ(NetGet<DWORD>(answer.data(), 12 + 22), 0u);  // no data announced
  EXPECT_EQ(NetGet<DWORD>(answer.data(), 12 + 30), 0u);  // no isochronous packets announced

  // The same session goes on: a write and its echo.
  EXPECT_EQ(UrbStatus(Bulk(90, 0x201, 3, {7, 8, 9})), 0u);
  EXPECT_EQ(Data(Bulk(91, 0x281, 64)), (Bytes{7, 8, 9}));
  for (const Bytes& m : client_->Sent())
    EXPECT_NE(NetGet<DWORD>(m.data(), 12), c.req.irp) << "answered twice";
}

// A client that sends the same refused request again and again writes a few lines of each
// kind into the log, not one per request; the rest are counted and reported by the client's
// address once their minute is over.
TEST_P(RefusedUrbTest, RepeatsAreLimitedPerClient) {
  Attach("loop1");
  Configure();
  usbsupport::SetLogSinkForTesting(nullptr);  // lines go to the real logger
  constexpr DWORD kPerSource = 3;
  constexpr int kRepeats = 20;
  kvtest::ProcessLogFile log(root_.path() + "/log", kPerSource, 1000, kLogError);
  const Refused& c = GetParam();
  const size_t before = log.Count("\r\n");
  auto lines = [&] { return log.Count("\r\n") - before; };
  Send(c.req, c.payload);
  Await(c.req.irp);
  const size_t perRequest = lines();
  ASSERT_GE(perRequest, 1u) << "a refusal writes nothing";
  for (int i = 1; i < kRepeats; ++i) {
    Send(c.req, c.payload);
    Await(c.req.irp);
  }
  EXPECT_EQ(lines(), kPerSource * perRequest) << log.Text();
  log.ReportSuppressed();
  EXPECT_EQ(log.Count("... " + std::to_string(kRepeats - kPerSource) +
                      " similar lines from 127.0.0.1 suppressed"),
            perRequest)
      << log.Text();
  // No thread of the device logs into the logger once it is gone.
  device_->ResetConnection();
  device_.reset();
}

Req MakeReq(DWORD irp, USHORT function, DWORD pipeKey = 0, DWORD length = 0,
            std::initializer_list<BYTE> request = {}) {
  Req r;
  r.irp = irp;
  r.function = function;
  r.pipeKey = pipeKey;
  r.length = length;
  r.flags = (pipeKey & 0x80) ? kIn : 0;
  size_t i = 0;
  for (BYTE b : request) r.request[i++] = b;
  return r;
}

Bytes Pairs(std::initializer_list<BYTE> b) { return Bytes(b); }

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedUrbTest,
    ::testing::Values(
        Refused{"ReservedFunction", MakeReq(40, 22), {}, USBD_STATUS_INVALID_URB_FUNCTION},
        Refused{"ReservedFunctionWithPayload", MakeReq(41, 22, 0, 100), Bytes(100, 0xEE),
                USBD_STATUS_INVALID_URB_FUNCTION},
        Refused{"ResetPipeNotInItsOwnForm", MakeReq(42, 30, 0x281), {},
                USBD_STATUS_INVALID_URB_FUNCTION},
        Refused{"ClearStallNotInItsOwnForm", MakeReq(43, 48, 0x281), {},
                USBD_STATUS_INVALID_URB_FUNCTION},
        Refused{"ResetNotInItsOwnForm", MakeReq(44, 49, 0x281), {},
                USBD_STATUS_INVALID_URB_FUNCTION},
        Refused{"PipeRequestOfAnotherFunction", MakeReq(45, kNetUrbPipeRequest, 0x281, 0, {9}),
                {}, USBD_STATUS_INVALID_URB_FUNCTION},
        Refused{"ConfigurationTheDeviceHasNot", MakeReq(46, kNetUrbSelectConfiguration, 0, 0, {7}),
                {}, USBD_STATUS_INVALID_PARAMETER},
        Refused{"MoreInterfacesThanTheConfigurationHas",
                MakeReq(47, kNetUrbSelectConfiguration, 0, 4, {1, 2}), Pairs({0, 0, 1, 0}),
                USBD_STATUS_INVALID_PARAMETER},
        Refused{"PairsBeyondThePayload", MakeReq(48, kNetUrbSelectConfiguration, 0, 2, {1, 1}),
                Pairs({0}), USBD_STATUS_INVALID_PARAMETER},
        Refused{"BulkOnAPipeNoSelectGave", MakeReq(50, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x285, 64),
                {}, USBD_STATUS_INVALID_PIPE_HANDLE},
        Refused{"BulkOnTheDefaultPipe", MakeReq(51, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0, 64),
                {}, USBD_STATUS_INVALID_PIPE_HANDLE},
        Refused{"ControlOnAPipeNoSelectGave", MakeReq(52, URB_FUNCTION_CONTROL_TRANSFER, 0x7, 0),
                {}, USBD_STATUS_INVALID_PIPE_HANDLE},
        Refused{"AbortOfAPipeNoSelectGave", MakeReq(53, kNetUrbPipeRequest, 0x286, 0, {2}), {},
                USBD_STATUS_INVALID_PIPE_HANDLE},
        Refused{"IsochronousOnABulklessKey", MakeReq(54, URB_FUNCTION_ISOCH_TRANSFER, 0x183, 16, {0, 0, 0, 0, 2}),
                Bytes(16, 0), USBD_STATUS_INVALID_PIPE_HANDLE},
        Refused{"TooLargeForAnyContainer",
                MakeReq(55, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x201, 0xFFFFFF00u), {},
                USBD_STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<Refused>& i) { return std::string(i.param.name); });

// A select configuration that names one interface twice is refused before the driver sees it.
TEST_F(DeviceSimTest, SelectConfigurationWithADuplicateInterfaceIsRefused) {
  Attach("combo1");
  Req r = MakeReq(60, kNetUrbSelectConfiguration, 0, 4, {1, 2});
  Send(r, Pairs({1, 0, 1, 0}));
  Bytes answer = Await(60);
  EXPECT_EQ(UrbStatus(answer), USBD_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(answer.size(), 46u);
  EXPECT_EQ(device_->GetCurrentConfiguration(), 0u);
  // Both interfaces once: selected.
  Send(MakeReq(61, kNetUrbSelectConfiguration, 0, 4, {1, 2}), Pairs({0, 0, 1, 0}));
  EXPECT_EQ(UrbStatus(Await(61)), 0u);
  EXPECT_EQ(device_->GetCurrentConfiguration(), 1u);
}

// An unknown key never makes a pipe-map entry (the map does not grow with what clients name).
TEST_F(DeviceSimTest, UnknownPipeKeysLeaveThePipeMapAlone) {
  Attach("loop1");
  Configure();
  ULONGLONG handle = 1;
  for (DWORD key = 0x300; key < 0x340; ++key) {
    Send(MakeReq(100 + key, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, key, 8));
    Await(100 + key);
    EXPECT_FALSE(device_->LookupPipe(key, &handle)) << key;
  }
  EXPECT_TRUE(device_->LookupPipe(0, &handle));  // the default pipe: no handle
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(device_->LookupPipe(0x281, &handle));
  EXPECT_NE(handle, 0u);
}

// A split read under an IRP id that is still running is refused; the running read keeps its
// record and is answered whole.
TEST_F(DeviceSimTest, SplitReadUnderARunningIdIsRefused) {
  Attach("loop1");
  Configure();
  Apply("fault delay loop1 500");
  const DWORD total = 5u << 20;
  Req first = MakeReq(70, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x282, total);
  Send(first);
  Send(first);  // the same id again while the first is running
  Bytes refused;
  ASSERT_TRUE(client_->WaitFor([](const Bytes& b) { return b.size() == 46 && NetGet<DWORD>(b.data(), 12) == 70; },
                               &refused));
  EXPECT_EQ(UrbStatus(refused), USBD_STATUS_INVALID_PARAMETER);
  Apply("clear-faults");
  Bytes whole = Await(70);
  EXPECT_EQ(UrbStatus(whole), 0u);
  ASSERT_EQ(whole.size(), 46u + total);
  for (DWORD i : {0u, 2097152u, total - 1}) EXPECT_EQ(whole[46 + i], BYTE(i)) << i;
}

// The URB thread never sends while it holds the device lock: a client that takes the device
// lock (through the device) from another thread inside every send must never block.
class ProbingClient : public FakeClient {
 public:
  BOOL SendUrbPacket(const void* p, DWORD n) override {
    if (device) {
      auto f = std::async(std::launch::async, [this] { return device->GetOutBufferSize(); });
      if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) blocked = true;
    }
    return FakeClient::SendUrbPacket(p, n);
  }
  CUsbDevice* device = nullptr;
  std::atomic<bool> blocked{false};
};

TEST_F(DeviceSimTest, NoSendUnderTheDeviceLockAndDetachJoins) {
  ProbingClient probe;
  Attach("loop1", &probe);
  probe.device = device_.get();
  Configure();
  Bulk(2, 0x201, 3, {1, 2, 3});
  Bulk(3, 0x281, 64);
  EXPECT_FALSE(probe.blocked);

  // Detaching stops and joins URB processing, tells the client and the engine.
  device_->DisconnectClient(TRUE);
  EXPECT_FALSE(device_->IsUrbProcessing());
  EXPECT_FALSE(device_->IsConnected());
  EXPECT_EQ(probe.disconnectMessages, 1);
  EXPECT_EQ(host_.disconnects, 1);
  // A URB after the detach is refused; the caller skips the message.
  Req r;
  r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  Bytes h = r.Build();
  EXPECT_FALSE(device_->SubmitUrb(&probe, h.data(), 34, FALSE));
  probe.device = nullptr;
}

TEST_F(DeviceSimTest, ConnectResults) {
  Attach("loop1");
  BYTE digest[20] = {};
  EXPECT_EQ(device_->OnConnected(client_, digest), kConnectAlreadyYours);
  FakeClient other;
  EXPECT_EQ(device_->OnConnected(&other, digest), kConnectHeldByOther);
  EXPECT_EQ(device_->OnConnected(nullptr, digest), kConnectFailed);
  EXPECT_TRUE(device_->IsConnectedTo(client_));
  EXPECT_EQ(device_->GetClientAddress(), 0x7F000001u);
}

// A rule that lets another client take the device over and asks for a password: a wrong
// password is refused before anything happens to the holder, who keeps the device; the right
// one takes it over.
TEST_F(DeviceSimTest, WrongPasswordNeverThrowsTheHolderOut) {
  Attach("loop1");
  UsbDevRule rule;
  rule.RuleId = 1;
  rule.Rule.Share = 1;
  rule.Rule.ForceDisconnect = 1;
  const std::u16string b64 = u"c2VjcmV0";  // "secret"
  std::copy(b64.begin(), b64.end(), rule.Rule.DevicePass);
  device_->SetRule(rule);
  FakeClient other;
  BYTE wrong[20] = {};
  EXPECT_EQ(device_->OnConnected(&other, wrong), kConnectWrongPassword);
  EXPECT_TRUE(device_->IsConnectedTo(client_));
  EXPECT_TRUE(device_->IsUrbProcessing());
  EXPECT_EQ(client_->disconnectMessages, 0);
  EXPECT_EQ(host_.disconnects, 0);

  const BYTE secret[] = {'s', 'e', 'c', 'r', 'e', 't'};
  BYTE right[20];
  FakeHost::FakeDigest(other.challenge, secret, sizeof secret, right);
  EXPECT_EQ(device_->OnConnected(&other, right), kConnectOk);
  EXPECT_TRUE(device_->IsConnectedTo(&other));
  EXPECT_EQ(client_->disconnectMessages, 1);
  device_->DisconnectClient(TRUE);  // before `other` goes
}

// The engine's side detaches the client (ResetConnection on another thread) right after the
// first piece of a message has been read: the stop is under way before the next piece. The
// caller's connection must still give up the whole message, so that the next message is read
// from its start.
struct SplitMessage {
  const char* name;
  bool massStorage;
};

void PrintTo(const SplitMessage& m, std::ostream* os) { *os << m.name; }

class DetachMidMessageTest : public DeviceSimTest,
                             public ::testing::WithParamInterface<SplitMessage> {};

TEST_P(DetachMidMessageTest, LeavesTheCallersStreamInStep) {
  Attach("loop1");
  Configure();
  Bytes data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = BYTE(i * 13 + 1);
  Bytes header, rest;
  if (GetParam().massStorage) {
    // Two records: the first one's data is the first piece, the second record the rest.
    Req first, second;
    first.irp = 40;
    first.function = second.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    first.pipeKey = second.pipeKey = 0x202;
    first.length = 31;
    second.irp = 41;
    second.length = static_cast<DWORD>(data.size());
    header = first.Build();
    rest = Cat(Cat(Bytes(31, 0x55), second.Build()), data);
  } else {
    // Two packet descriptors (the first piece), then the OUT data.
    Req isoch;
    isoch.irp = 40;
    isoch.function = URB_FUNCTION_ISOCH_TRANSFER;
    isoch.pipeKey = 0x103;
    isoch.length = 16 + static_cast<DWORD>(data.size());
    NetSet<DWORD>(isoch.request, 4, 2);
    Bytes descriptors(16, 0);
    NetSet<DWORD>(descriptors.data(), 0, 1000);
    NetSet<DWORD>(descriptors.data(), 8, 2000);
    header = isoch.Build();
    rest = Cat(descriptors, data);
  }
  // The next message in the connection: a URB message header as the read thread expects it.
  Bytes next(46, 0);
  NetSet<DWORD>(next.data(), 0, kMsgUrb);
  NetSet<DWORD>(next.data(), 4, 46);
  NetSet<DWORD>(next.data(), 8, 7);
  client_->Feed(Cat(rest, next));

  CUsbDevice* device = device_.get();
  std::future<void> detach;
  client_->afterReceive = [&] {
    if (detach.valid()) return;
    HANDLE stop = device->GetStopEvent();
    detach = std::async(std::launch::async, [device] { device->ResetConnection(); });
    ASSERT_EQ(WaitForSingleObject(stop, 60000), WAIT_OBJECT_0);
  };
  const DWORD length = static_cast<DWORD>(header.size() + rest.size());
  const BOOL taken = GetParam().massStorage
                         ? device_->SubmitMassStorage(client_, header.data(), length)
                         : device_->SubmitUrb(client_, header.data(), length, FALSE);
  client_->afterReceive = nullptr;
  ASSERT_TRUE(detach.valid());
  ASSERT_EQ(detach.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Taken: the message left the connection whole, and only it did.
  EXPECT_TRUE(taken);
  EXPECT_EQ(client_->Remaining(), next);
  EXPECT_FALSE(device_->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DetachMidMessageTest,
                         ::testing::Values(SplitMessage{"Isochronous", false},
                                           SplitMessage{"MassStorage", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A client's message that the engine let through before the client was detached and another
// one attached: it is refused without reading a byte of the new client's connection, and
// nothing of it reaches the device (the new client's own traffic shows what the device did).
struct StaleMessage {
  const char* name;
  DWORD pipeKey;
  Bytes payload;
};

void PrintTo(const StaleMessage& m, std::ostream* os) { *os << m.name; }

class StaleMessageTest : public DeviceSimTest,
                         public ::testing::WithParamInterface<StaleMessage> {};

TEST_P(StaleMessageTest, NeverTouchesTheNewClientsConnection) {
  FakeClient first;
  Attach("loop1", &first);
  Configure();
  device_->ResetConnection();  // the engine's side of the first client's release
  FakeClient second;
  BYTE digest[20] = {};
  ASSERT_EQ(device_->OnConnected(&second, digest), kConnectOk);
  client_ = &second;
  const Bytes secondsNext = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2};
  second.Feed(secondsNext);

  const StaleMessage& m = GetParam();
  Req stale;
  stale.irp = 50;
  stale.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  stale.pipeKey = m.pipeKey;
  stale.flags = (m.pipeKey & 0x80) ? kIn : 0;
  stale.length = m.pipeKey & 0x80 ? 64 : static_cast<DWORD>(m.payload.size());
  const Bytes firstsNext = {1, 2, 3, 4};
  first.Feed(Cat(m.payload, firstsNext));
  Bytes h = stale.Build();
  const DWORD length = static_cast<DWORD>(34 + m.payload.size());
  if (!device_->SubmitUrb(&first, h.data(), length, FALSE)) {
    // Refused before reading: the read thread skips the rest itself.
    Bytes skip(m.payload.size());
    if (!skip.empty()) {
      ASSERT_TRUE(first.ReceiveWithPingTimeout(skip.data(), 0, DWORD(skip.size())));
    }
  }
  EXPECT_EQ(first.Remaining(), firstsNext);
  EXPECT_EQ(second.Remaining(), secondsNext);

  // The second client's echo comes back whole and first: the stale OUT put nothing on the
  // loop, and no stale IN read was waiting to take the data.
  Bytes taken(secondsNext.size());
  ASSERT_TRUE(second.ReceiveWithPingTimeout(taken.data(), 0, DWORD(taken.size())));
  Bytes out = Bulk(51, 0x201, 3, {'x', 'y', 'z'});
  EXPECT_EQ(UrbStatus(out), 0u);
  Bytes in = Bulk(52, 0x281, 64);
  EXPECT_EQ(Data(in), (Bytes{'x', 'y', 'z'}));
  for (const Bytes& sent : second.Sent()) EXPECT_NE(NetGet<DWORD>(sent.data(), 12), 50u);
  for (const Bytes& sent : first.Sent()) EXPECT_NE(NetGet<DWORD>(sent.data(), 12), 50u);
}

INSTANTIATE_TEST_SUITE_P(Messages, StaleMessageTest,
                         ::testing::Values(StaleMessage{"BulkOut", 0x201, Bytes{'a', 'b', 'c', 'd', 'e'}},
                                           StaleMessage{"BulkIn", 0x281, Bytes{}}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Many URBs in flight, and completions racing a detach or an unplug -------------------

// The pattern of write i: distinct per write and per byte.
Bytes Pattern(DWORD i, DWORD length) {
  Bytes b(length);
  for (DWORD k = 0; k < length; ++k) b[k] = static_cast<BYTE>(i * 31 + k * 7 + 1);
  return b;
}

DWORD LengthOf(DWORD i) { return 1 + (i * 997) % 6000; }

class UrbFlightTest : public DeviceSimTest {
 protected:
  void SendRead(FakeClient* c, DWORD irp, DWORD length) {
    Req r;
    r.irp = irp;
    r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.pipeKey = 0x281;
    r.flags = kIn;
    r.length = length;
    Bytes h = r.Build();
    ASSERT_TRUE(device_->SubmitUrb(c, h.data(), 34, FALSE));
  }
  // As the session's read thread does: FALSE once the device refuses the caller.
  static bool SendWrite(CUsbDevice* device, FakeClient* c, DWORD irp, const Bytes& data) {
    Req r;
    r.irp = irp;
    r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.pipeKey = 0x201;
    r.length = static_cast<DWORD>(data.size());
    c->Feed(data);
    Bytes h = r.Build();
    if (device->SubmitUrb(c, h.data(), static_cast<DWORD>(34 + data.size()), FALSE)) return true;
    Bytes skip(data.size());
    c->ReceiveWithPingTimeout(skip.data(), 0, static_cast<DWORD>(skip.size()));
    return false;
  }
  static DWORD Irp(const Bytes& m) { return NetGet<DWORD>(m.data(), 12); }

  // Every answer of `sent` whose IRP id lies in [first, first + count): none twice, each a
  // whole message (its length field is its size), in ascending id order.
  static std::vector<const Bytes*> AnswersIn(const std::vector<Bytes>& sent, DWORD first,
                                             DWORD count) {
    std::vector<const Bytes*> out;
    for (const Bytes& m : sent) {
      EXPECT_GE(m.size(), 46u);
      if (m.size() < 46) continue;
      EXPECT_EQ(NetGet<DWORD>(m.data(), 4), m.size());
      const DWORD irp = Irp(m);
      if (irp < first || irp >= first + count) continue;
      if (!out.empty()) { EXPECT_GT(irp, Irp(*out.back())) << "out of order or answered twice"; }
      out.push_back(&m);
    }
    return out;
  }
};

TEST_F(UrbFlightTest, ManyUrbsInFlightCompleteInOrderPerPipeByteForByte) {
  Attach("loop1");
  Configure();
  // Forty-eight reads wait on the empty loop; each write then completes itself and the read
  // of its own length, so completions pile up while the URB thread sends.
  constexpr DWORD kCount = 48;
  for (DWORD i = 0; i < kCount; ++i) SendRead(client_, 1000 + i, LengthOf(i));
  for (DWORD i = 0; i < kCount; ++i)
    ASSERT_TRUE(SendWrite(device_.get(), client_, 2000 + i, Pattern(i, LengthOf(i))));
  ASSERT_TRUE(client_->WaitForCount(2 * kCount));
  const std::vector<Bytes> sent = client_->Sent();
  EXPECT_EQ(sent.size(), 2 * kCount);
  const auto reads = AnswersIn(sent, 1000, kCount);
  const auto writes = AnswersIn(sent, 2000, kCount);
  ASSERT_EQ(reads.size(), kCount);
  ASSERT_EQ(writes.size(), kCount);
  for (DWORD i = 0; i < kCount; ++i) {
    EXPECT_EQ(Irp(*reads[i]), 1000 + i);
    EXPECT_EQ(UrbStatus(*reads[i]), 0u);
    EXPECT_EQ(Data(*reads[i]), Pattern(i, LengthOf(i))) << "read " << i;
    EXPECT_EQ(UrbStatus(*writes[i]), 0u);
    EXPECT_EQ(writes[i]->size(), 46u);
  }
}

TEST_F(UrbFlightTest, CompletionsRacingADetachNeverReachTheNextClient) {
  FakeClient first;
  Attach("loop1", &first);
  Configure();
  (void)first.Sent();
  constexpr DWORD kCount = 32;
  for (DWORD i = 0; i < kCount; ++i) SendRead(&first, 100 + i, 64);
  // The session's read thread keeps writing while the device detaches it; the loop completes
  // reads as the writes arrive.
  CUsbDevice* device = device_.get();
  auto writer = std::async(std::launch::async, [device, &first] {
    for (DWORD i = 0; i < kCount; ++i)
      if (!SendWrite(device, &first, 200 + i, Pattern(i, 64))) return;
  });
  ASSERT_TRUE(first.WaitForCount(8));  // mid-stream
  device_->DisconnectClient(TRUE);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(first.disconnectMessages, 1);
  const std::vector<Bytes> firstSent = first.Sent();
  for (const Bytes* m : AnswersIn(firstSent, 100, kCount)) {
    if (UrbStatus(*m) == 0) { EXPECT_EQ(Data(*m), Pattern(Irp(*m) - 100, 64)); }
  }
  AnswersIn(firstSent, 200, kCount);

  // The next client sees only its own answers: nothing the first one left in the driver.
  FakeClient second;
  BYTE digest[20] = {};
  ASSERT_EQ(device_->OnConnected(&second, digest), kConnectOk);
  client_ = &second;
  Bytes in = Bulk(900, 0x282, 16);
  EXPECT_EQ(UrbStatus(in), 0u);
  EXPECT_EQ(Data(in).size(), 16u);
  for (const Bytes& m : second.Sent()) EXPECT_EQ(Irp(m), 900u);
  device_->ResetConnection();  // before the clients go
}

TEST_F(UrbFlightTest, CompletionsRacingAnUnplugAreAnsweredOnceEach) {
  Attach("loop1");
  Configure();
  (void)client_->Sent();
  constexpr DWORD kCount = 32;
  for (DWORD i = 0; i < kCount; ++i) SendRead(client_, 100 + i, 64);
  CUsbDevice* device = device_.get();
  FakeClient* client = client_;
  auto writer = std::async(std::launch::async, [device, client] {
    for (DWORD i = 0; i < kCount; ++i)
      if (!SendWrite(device, client, 200 + i, Pattern(i, 64))) return;
  });
  ASSERT_TRUE(client_->WaitForCount(8));  // mid-stream
  ASSERT_TRUE(Apply("unplug loop1"));
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Every read is answered (its own bytes, or the device gone), unless a write that met the
  // unplugged device detached the client first.
  std::vector<Bytes> sent = client_->Sent();
  while (AnswersIn(sent, 100, kCount).size() < kCount && client_->disconnectMessages == 0) {
    ASSERT_TRUE(client_->WaitForCount(sent.size() + 1, true)) << "reads left unanswered";
    sent = client_->Sent();
  }
  for (const Bytes* m : AnswersIn(sent, 100, kCount)) {
    const DWORD status = UrbStatus(*m);
    if (status == 0)
      EXPECT_EQ(Data(*m), Pattern(Irp(*m) - 100, 64));
    else
      EXPECT_TRUE(status == USBD_STATUS_DEVICE_GONE || status == USBD_STATUS_CANCELED) << status;
  }
  AnswersIn(sent, 200, kCount);
}

}  // namespace
}  // namespace usbdevtest
