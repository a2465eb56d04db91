// The optimizers behind a real shared device (CUsbDevice with the optimizer factory) on the
// simulated world: a client that announced mass-storage optimization sends whole commands as
// kind-18 messages and gets one kind-18 answer each; a client that announced isochronous
// caching receives a capture stream in eCtrlIsochIn messages until it selects the zero
// bandwidth setting.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drivers/sim/model_audio.h"
#include "drivers/sim/tests/sim_fixture.h"
#include "usb/isoch_optimizer.h"
#include "usb/mass_storage_optimizer.h"
#include "usb/net_urb.h"
#include "usb/optimizer_factory.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/tests/usb_test_support.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"

namespace {

using usbdevtest::Bytes;
using usbdevtest::Req;

class OptimizedDeviceTest : public simtest::SimTest {
 protected:
  std::string WorldText() override {
    return "hcd 0 ports=4\n"
           "device disk1 model=storage at=0:1 serial=MS000001 blocks=2048\n"
           "device audio1 model=audio at=0:2 speed=full serial=AU000001\n";
  }
  void TearDown() override {
    if (device_) device_->ResetConnection();
    device_.reset();
    simtest::SimTest::TearDown();
  }

  // Shares the device, builds its plug record, stores the client's features and attaches.
  void Attach(const std::string& name, uint8_t speed, const std::vector<Bytes>& features) {
    Share(name);
    auto model = world_->Model(name);
    instance_.nUniqId = 9;
    instance_.devDescr = model->DeviceDescriptor();
    instance_.speed = speed;
    const std::u16string id = world_->InstanceIdOf(name);
    std::copy(id.begin(), id.end(), instance_.szInstanceId);
    std::vector<uint8_t> strings;
    for (const auto& c : model->Configurations()) {
      Bytes copy = c;
      ASSERT_TRUE(ParseConfDescr(copy.data(), copy.size(), &instance_, &strings, nullptr));
    }
    host_.factory = &factory_;
    device_ = std::make_unique<CUsbDevice>(&instance_, &host_);
    UsbDevRule rule;
    rule.RuleId = 1;
    rule.Rule.Share = 1;
    device_->SetRule(rule);
    for (const Bytes& f : features) device_->SetFeature(f.data(), static_cast<DWORD>(f.size()));
    const std::u16string path = world_->SharedPathOf(name);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string narrow(path.begin(), path.end());
    ASSERT_TRUE(device_->OnShared(path, event, new CZqUsbApi(narrow.c_str(), event)));
    BYTE digest[20] = {};
    ASSERT_EQ(device_->OnConnected(&client_, digest), kConnectOk);
  }

  void Send(const Req& r, const Bytes& payload = {}) {
    client_.Feed(payload);
    Bytes h = r.Build();
    ASSERT_TRUE(device_->SubmitUrb(&client_, h.data(), static_cast<DWORD>(34 + payload.size()), FALSE));
    EXPECT_EQ(client_.Unread(), 0u);
  }
  void Configure() {
    Req r;
    r.irp = 1;
    r.function = kNetUrbSelectConfiguration;
    r.request[0] = 1;
    Send(r);
    Bytes answer;
    ASSERT_TRUE(client_.WaitForIrp(1, &answer));
    ASSERT_EQ(NetGet<DWORD>(answer.data(), 12 + 6), 0u);
  }

  static Bytes Feature(DWORD id, DWORD a = 0, DWORD b = 0) {
    Bytes f(id == 1 ? 16 : 8, 0);
    NetSet<DWORD>(f.data(), 0, id);
    NetSet<DWORD>(f.data(), 4, static_cast<DWORD>(f.size()));
    if (id == 1) {
      NetSet<DWORD>(f.data(), 8, a);
      NetSet<DWORD>(f.data(), 12, b);
    }
    return f;
  }

  usbtest::LogCapture log_{3};
  UsbDevInstance instance_;
  usbdevtest::FakeHost host_;
  usbdevtest::FakeClient client_;
  CUsbOptimizerFactory factory_;
  std::unique_ptr<CUsbDevice> device_;
};

Bytes Cbw(DWORD tag, DWORD length, bool in, uint8_t op, DWORD lba, WORD blocks) {
  Bytes c(31, 0);
  NetSet<DWORD>(c.data(), 0, 0x43425355);
  NetSet<DWORD>(c.data(), 4, tag);
  NetSet<DWORD>(c.data(), 8, length);
  c[12] = in ? 0x80 : 0;
  c[14] = 10;
  c[15] = op;
  c[17] = BYTE(lba >> 24);
  c[18] = BYTE(lba >> 16);
  c[19] = BYTE(lba >> 8);
  c[20] = BYTE(lba);
  c[22] = BYTE(blocks >> 8);
  c[23] = BYTE(blocks);
  return c;
}

TEST_F(OptimizedDeviceTest, MassStorageCommandsTravelAsOneMessageEachWay) {
  Attach("disk1", 3, {Feature(2)});
  Configure();
  DWORD irp = 10;
  // One kind-18 message: its first NetUrbHeader goes to SubmitMassStorage, the rest (data of
  // each record and the following headers) comes through the connection.
  auto command = [&](const std::vector<std::pair<Req, Bytes>>& records) {
    Bytes rest;
    uint64_t length = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      Bytes h = records[i].first.Build();
      if (i) rest.insert(rest.end(), h.begin(), h.end());
      rest.insert(rest.end(), records[i].second.begin(), records[i].second.end());
      length += 34 + records[i].second.size();
    }
    client_.Feed(rest);
    Bytes first = records[0].first.Build();
    EXPECT_TRUE(device_->SubmitMassStorage(&client_, first.data(), static_cast<DWORD>(length)));
    EXPECT_EQ(client_.Unread(), 0u);
    Bytes answer;
    EXPECT_TRUE(client_.WaitFor(
        [](const Bytes& m) { return m.size() >= 12 && NetGet<DWORD>(m.data(), 0) == kMsgUrbMassStorage; },
        &answer));
    return answer;
  };
  auto record = [&](DWORD key, const Bytes& data, DWORD flags) {
    Req r;
    r.irp = irp++;
    r.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    r.pipeKey = key;
    r.flags = flags;
    r.length = static_cast<DWORD>(data.size());
    return std::make_pair(r, data);
  };
  constexpr DWORD kIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;

  Bytes blocks(4 * 512);
  for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = BYTE(i * 13 + 1);
  Bytes written = command({record(0x202, Cbw(1, 2048, false, 0x2A, 17, 4), 0),
                           record(0x202, blocks, 0), record(0x281, Bytes(13, 0), kIn)});
  ASSERT_EQ(NetGet<DWORD>(written.data(), 4), written.size());
  EXPECT_EQ(NetGet<DWORD>(written.data(), 8), 9u);
  ASSERT_EQ(written.size(), 12u + 34 + 13);  // the CSW alone
  EXPECT_EQ(written[12 + 34 + 12], 0);

  Bytes read = command({record(0x202, Cbw(2, 2048, true, 0x28, 17, 4), 0),
                        record(0x281, Bytes(2048, 0), kIn), record(0x281, Bytes(13, 0), kIn)});
  ASSERT_EQ(read.size(), 12u + 34 + 2048 + 34 + 13);
  EXPECT_EQ(NetGet<DWORD>(read.data(), 12 + 22), 2048u);
  EXPECT_EQ(Bytes(read.begin() + 46, read.begin() + 46 + 2048), blocks);
  EXPECT_EQ(NetGet<DWORD>(read.data(), 46 + 2048 + 22), 13u);
  EXPECT_EQ(read[46 + 2048 + 34 + 12], 0);
  // Nothing but the two answers reached the client: CBW and data-OUT answers were consumed.
  for (const Bytes& m : client_.Sent()) {
    EXPECT_NE(NetGet<DWORD>(m.data(), 0), kMsgUrb) << "irp " << NetGet<DWORD>(m.data(), 12);
  }
}

TEST_F(OptimizedDeviceTest, CaptureStreamsToTheClientUntilTheZeroBandwidthSetting) {
  // The bus's frames pass when the test says; 12 ms in the driver keeps three transfers of
  // 4 ms queued.
  world_->UseVirtualFrameClock();
  Attach("audio1", 2, {Feature(1, 40, 12)});
  auto model = std::dynamic_pointer_cast<usbsim::AudioDeviceModel>(world_->Model("audio1"));
  Configure();
  auto select = [&](DWORD irp, BYTE alt) {
    Req r;
    r.irp = irp;
    r.function = kNetUrbSelectInterface;
    r.request[0] = usbsim::AudioDeviceModel::kCaptureInterface;
    r.request[1] = alt;
    Send(r);
    Bytes answer;
    ASSERT_TRUE(client_.WaitForIrp(irp, &answer));
    ASSERT_EQ(NetGet<DWORD>(answer.data(), 12 + 6), 0u);
  };
  select(2, 1);
  // The client's isochronous IN request: 4 packets of 192 bytes, descriptors in the message.
  Req r;
  r.irp = 3;
  r.function = URB_FUNCTION_ISOCH_TRANSFER;
  r.pipeKey = 0x182;
  r.flags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  r.length = 4 * 192 + 4 * 8;
  NetSet<DWORD>(r.request, 4, 4);
  Bytes descriptors(4 * 8, 0);
  for (int i = 0; i < 4; ++i) NetSet<DWORD>(descriptors.data(), 8 * i, 192);
  Send(r, descriptors);

  // Batches arrive; the capture counter runs on without a gap across them. A transfer's data
  // reaches the client after the URB thread has put its copy back in the driver, so waiting
  // for it before more frames pass keeps the schedule as a device's would be.
  Bytes data;
  size_t packets = 0;
  while (packets < 40) {
    world_->AdvanceFrames(1);
    while (packets < 4 * model->IsochTransfers(usbsim::AudioDeviceModel::kCaptureEndpoint)) {
      Bytes m;
      ASSERT_TRUE(client_.WaitFor(
          [](const Bytes& b) { return b.size() >= 28 && NetGet<DWORD>(b.data(), 0) == eCtrlIsochIn; }, &m));
      ASSERT_EQ(NetGet<DWORD>(m.data(), 4), m.size());
      EXPECT_EQ(NetGet<DWORD>(m.data(), 8), 9u);
      EXPECT_EQ(NetGet<DWORD>(m.data(), 12), 3u);
      EXPECT_EQ(NetGet<DWORD>(m.data(), 16), 0x182u);
      size_t pos = 28;
      for (DWORD i = 0; i < NetGet<DWORD>(m.data(), 20); ++i) {
        DWORD length = NetGet<DWORD>(m.data(), pos + 4);
        ASSERT_EQ(length, 192u);
        data.insert(data.end(), m.begin() + pos + 12, m.begin() + pos + 12 + length);
        pos += 12 + length;
        ++packets;
      }
      ASSERT_EQ(pos, m.size());
    }
  }
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(data[i], static_cast<uint8_t>(i)) << i;
  EXPECT_EQ(model->GapFrames(usbsim::AudioDeviceModel::kCaptureEndpoint), 0u);
  // The client's own request was never answered one by one.
  Bytes own;
  EXPECT_FALSE(client_.WaitFor([](const Bytes& b) { return b.size() >= 46 && NetGet<DWORD>(b.data(), 0) == kMsgUrb &&
                                                          NetGet<DWORD>(b.data(), 12) == 3; },
                               &own, 0));
  // Zero bandwidth: the stream stops and the device soon sees no more transfers.
  select(4, 0);
  uint64_t transfers = model->IsochTransfers(usbsim::AudioDeviceModel::kCaptureEndpoint);
  device_->ResetConnection();
  EXPECT_EQ(model->IsochTransfers(usbsim::AudioDeviceModel::kCaptureEndpoint), transfers);
}

}  // namespace
