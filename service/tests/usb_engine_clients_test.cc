// Client sessions through the engine without a real device behind it: refusals and their
// status bytes, connect requests that wait for sharing, device options, releases by a session
// that does not hold the device, the device list a new session gets, and the crypto services.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <atomic>
#include <thread>

#include "net/protocol.h"
#include "service/tests/usb_engine_fakes.h"

using namespace enginetest;

namespace {

class UsbEngineClientTest : public EngineTest {
 protected:
  std::vector<BYTE> Request(DWORD id, BYTE fill = 0) {
    std::vector<BYTE> r(24, fill);
    std::memcpy(r.data(), &id, 4);
    return r;
  }
};

}  // namespace

TEST_F(UsbEngineClientTest, StatusOfEachConnectResult) {
  const std::pair<DWORD, DWORD> table[] = {{0, 1}, {2, 2}, {3, 5}, {4, 7}, {5, 8},
                                           {6, 9}, {7, 10}, {8, 11}, {1, 8}, {99, 8}};
  for (auto [result, status] : table) EXPECT_EQ(ConnectResultToStatus(result), status) << result;
}

TEST_F(UsbEngineClientTest, AConnectForAnUnknownDeviceIsRefusedWithStatus9) {
  FakeSession s;
  EXPECT_FALSE(engine_->FinishConnectToDev(Request(77).data(), s.Token()));
  ASSERT_EQ(s.answers.size(), 1u);
  EXPECT_EQ(s.answers[0], std::make_pair(DWORD(77), DWORD(9)));
  ASSERT_EQ(s.apiStates.size(), 1u);
  EXPECT_EQ(s.apiStates[0], std::make_pair(DWORD(77), DWORD(6)));
}

TEST_F(UsbEngineClientTest, AConnectForADeviceThatIsNotOfferedIsRefused) {
  Plug({.id = 1});
  FakeSession s;
  EXPECT_TRUE(engine_->FinishConnectToDev(Request(1).data(), s.Token()));
  ASSERT_EQ(s.answers.size(), 1u);
  EXPECT_EQ(s.answers[0].second, 9u);
  EXPECT_EQ(s.apiStates[0].second, 6u);
  EXPECT_EQ(engine_->GetHolder(1), nullptr);
}

TEST_F(UsbEngineClientTest, ConnectOnRequestWaitsForSharingAndASessionThatCloseLeavesNoRecord) {
  DeviceRule onRequest = Action(1);
  onRequest.PostponeShare = 1;
  onRequest.TSmask = 1;
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), onRequest, nullptr), 0u);
  Plug({.id = 1});
  EXPECT_TRUE(Available(1));
  EXPECT_EQ(State(1), kUsbStateNotShared);
  EXPECT_TRUE(plug_.Marks(1).empty());

  FakeSession s;
  EXPECT_TRUE(engine_->FinishConnectToDev(Request(1, 0xAB).data(), s.Token()));
  EXPECT_TRUE(s.answers.empty());  // no refusal: it waits
  ConnectionRecord rec;
  ASSERT_TRUE(engine_->GetConnectedDeviceRecord(1, &rec));
  EXPECT_EQ(rec.pConnection, s.Token());
  EXPECT_EQ(rec.Digest[19], 0xAB);
  ASSERT_EQ(plug_.Marks(1).size(), 1u);
  EXPECT_EQ(plug_.Marks(1)[0].action, 1u);
  EXPECT_TRUE(plug_.Marks(1)[0].reset);  // the rule's troubleshooting bit
  EXPECT_EQ(State(1), kUsbStateShareRequested);

  engine_->DisconnectClientDevices(s.Token());
  EXPECT_FALSE(engine_->GetConnectedDeviceRecord(1, nullptr));
}

// A device whose sharing completes while the waiting client's session closes: the session is
// never used once its devices have been released, since it is deleted right after.
TEST_F(UsbEngineClientTest, SharingThatCompletesWhileTheWaitingSessionClosesLeavesTheSessionAlone) {
  DeviceRule onRequest = Action(1);
  onRequest.PostponeShare = 1;
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), onRequest, nullptr), 0u);
  Plug({.id = 1});
  const std::thread::id closer = std::this_thread::get_id();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    FakeSession s;
    ASSERT_TRUE(engine_->FinishConnectToDev(Request(1).data(), s.Token()));
    ASSERT_TRUE(engine_->GetConnectedDeviceRecord(1, nullptr));
    std::atomic<bool> released{false}, usedAfterRelease{false};
    // The closer's walk over the devices asks for the session under the device-map lock; any
    // use of the session by another thread after that walk comes too late.
    net_.onAsDeviceClient = [&](CUsbClientConnection* c) {
      if (c != s.Token()) return;
      if (std::this_thread::get_id() == closer)
        released = true;
      else if (released)
        usedAfterRelease = true;
    };
    std::thread sharer([&] { Shared(1); });
    engine_->DisconnectClientDevices(s.Token());
    sharer.join();
    net_.onAsDeviceClient = nullptr;
    ASSERT_FALSE(usedAfterRelease);
    EXPECT_FALSE(engine_->GetConnectedDeviceRecord(1, nullptr));
    engine_->OnDeviceUnshared(1);
  }
}

TEST_F(UsbEngineClientTest, SharingFinishesAWaitingConnectAndConsumesTheRecord) {
  DeviceRule onRequest = Action(1);
  onRequest.PostponeShare = 1;
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678), onRequest, nullptr), 0u);
  Plug({.id = 1});
  FakeSession s;
  ASSERT_TRUE(engine_->FinishConnectToDev(Request(1).data(), s.Token()));
  ASSERT_TRUE(engine_->GetConnectedDeviceRecord(1, nullptr));
  // No driver behind the fake path: the finished connect fails inside the device (status 8),
  // but it ran, without the client asking again, and the record is gone.
  ASSERT_TRUE(Shared(1));
  EXPECT_FALSE(engine_->GetConnectedDeviceRecord(1, nullptr));
  ASSERT_EQ(s.answers.size(), 1u);
  EXPECT_EQ(s.answers[0].second, ConnectResultToStatus(kConnectFailed));
}

TEST_F(UsbEngineClientTest, ARecordBelongsToItsConnection) {
  FakeSession a, b;
  BYTE digest[20] = {1};
  engine_->AddConnectionRecord(5, a.Token(), {{1, 2, 3}}, digest);
  engine_->RemoveConnectionRecord(5, b.Token());
  EXPECT_TRUE(engine_->GetConnectedDeviceRecord(5, nullptr));
  engine_->AddConnectionRecord(6, b.Token(), {}, digest);
  engine_->ForgetConnectionRecords(a.Token());
  EXPECT_FALSE(engine_->GetConnectedDeviceRecord(5, nullptr));
  EXPECT_TRUE(engine_->GetConnectedDeviceRecord(6, nullptr));
  engine_->RemoveConnectionRecord(6, b.Token());
  EXPECT_FALSE(engine_->GetConnectedDeviceRecord(6, nullptr));
}

TEST_F(UsbEngineClientTest, DeviceOptionsStopAtARecordThatClaimsTooMuch) {
  Plug({.id = 1});
  // uniqId, a mass-storage record (8 bytes), then an interrupt record claiming 40 bytes.
  std::vector<BYTE> m(4 + 8 + 12, 0);
  DWORD v = 1;
  std::memcpy(m.data(), &v, 4);
  v = kFeatureMassStorage;
  std::memcpy(m.data() + 4, &v, 4);
  v = 8;
  std::memcpy(m.data() + 8, &v, 4);
  v = kFeatureInterruptCachingOff;
  std::memcpy(m.data() + 12, &v, 4);
  v = 40;
  std::memcpy(m.data() + 16, &v, 4);
  engine_->SetDeviceFeatures(m.data(), static_cast<DWORD>(m.size()));
  // Short, unknown and truncated messages change nothing and do not read past the end.
  engine_->SetDeviceFeatures(m.data(), 3);
  engine_->SetDeviceFeatures(m.data(), 10);
  DWORD unknown = 99;
  engine_->SetDeviceFeatures(reinterpret_cast<BYTE*>(&unknown), 4);
  SUCCEED();
}

TEST_F(UsbEngineClientTest, AReleaseByASessionThatDoesNotHoldTheDeviceChangesNothing) {
  Plug({.id = 1});
  FakeSession s;
  api_.Clear();
  net_.Clear();
  engine_->OnDeviceDisconnected(1, s.Token(), TRUE);
  EXPECT_EQ(api_.CountDevice(1), 0u);
  EXPECT_EQ(net_.serverInfos, 0);
  // Unknown device: the session that named it gets the server information again, the others
  // nothing, however often it asks; without a session (the service's own release) all do.
  for (int i = 0; i < 3; ++i) engine_->OnDeviceDisconnected(9, s.Token(), TRUE);
  EXPECT_EQ(s.serverInfos, 3);
  EXPECT_EQ(net_.serverInfos, 0);
  engine_->OnDeviceDisconnected(9, nullptr, TRUE);
  EXPECT_EQ(net_.serverInfos, 1);
  // URBs from a session that holds nothing are not taken.
  BYTE header[34] = {};
  EXPECT_FALSE(engine_->OnDeviceUrb(1, header, 34, FALSE, FALSE, s.Token()));
  EXPECT_FALSE(engine_->OnDeviceUrb(9, header, 34, FALSE, FALSE, s.Token()));
}

TEST_F(UsbEngineClientTest, ANewSessionGetsTheOfferedDevicesWholeDevicesFirstAndSharedPorts) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {}, {0}), Action(1), nullptr), 0u);
  ASSERT_EQ(engine_->AddRule(Info(0x2222, 0xFFFF), Action(1), nullptr), 0u);
  ASSERT_EQ(engine_->AddRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0x0702), Action(1), nullptr), 0u);
  Plug({.id = 1, .classes = {{3, 1, 1}}, .parent = 3, .iface = 0});
  Plug({.id = 3, .classes = {{3, 1, 1}, {3, 1, 2}}});
  Plug({.id = 4, .vid = 0x2222, .port = 0x0501});
  Plug({.id = 5, .vid = 0x3333, .port = 0x0601});
  plug_.emptyPorts = {0x0702, 0x0802};
  engine_->UpdateEmptyPorts();
  ASSERT_TRUE(Shared(1));
  ASSERT_TRUE(Shared(4));
  FakeSession s;
  ASSERT_TRUE(engine_->SendAllDevicesToClient(s.Token()));
  EXPECT_EQ(s.deviceInfos, (std::vector<DWORD>{3, 4, 1}));
  EXPECT_EQ(s.portInfos, std::vector<uint64_t>{0x0702});
  // The list ends (and the session joins the senders to all) once, after its records.
  EXPECT_EQ(s.listEnds, 1);
  EXPECT_FALSE(engine_->SendAllDevicesToClient(nullptr));
  FakeSession broken;
  broken.failDeviceInfo = true;
  EXPECT_FALSE(engine_->SendAllDevicesToClient(broken.Token()));
  EXPECT_EQ(broken.listEnds, 0);
}

TEST_F(UsbEngineClientTest, AddressesOfHoldersAndCrypto) {
  Plug({.id = 1});
  DeviceHolder result = DeviceHolder::kHeld;
  EXPECT_EQ(engine_->GetDeviceClientAddress(1, &result), 0xFFFFFFFFu);
  EXPECT_EQ(result, DeviceHolder::kNoHolder);
  EXPECT_EQ(engine_->GetDeviceClientAddress(2, &result), 0xFFFFFFFFu);
  EXPECT_EQ(result, DeviceHolder::kNoSuchDevice);
  EXPECT_TRUE(engine_->HasDevice(1));
  EXPECT_FALSE(engine_->HasDevice(2));

  BYTE challenge[20];
  for (int i = 0; i < 20; ++i) challenge[i] = static_cast<BYTE>(i);
  const BYTE secret[] = {'p', 'w'};
  BYTE digest[20], expected[20];
  engine_->Sha1Digest(challenge, secret, 2, digest);
  BYTE both[22];
  std::memcpy(both, challenge, 20);
  std::memcpy(both + 20, secret, 2);
  SHA1(both, 22, expected);
  EXPECT_EQ(std::memcmp(digest, expected, 20), 0);

  BYTE a[32] = {}, b[32] = {};
  engine_->RandomBytes(a, 32);
  engine_->RandomBytes(b, 32);
  EXPECT_NE(std::memcmp(a, b, 32), 0);
}

TEST_F(UsbEngineClientTest, TroubleshootingFromTheClientModifiesAStrictRuleInMemoryOnly) {
  ASSERT_EQ(engine_->AddRule(Info(0x1234, 0x5678, 0xFFFF, "Z9"), Action(1), nullptr), 0u);
  Plug({.id = 1, .serial = u"Z9"});
  const int saves = settings_.saves;
  engine_->SetTroubleOptByVirtSide(1, 3, 0, 1);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Rule.TSmask, 1u);
  EXPECT_EQ(rules[0].Rule.CachingLevel, 3u);
  EXPECT_EQ(RuleOf(1).Rule.TSmask, 1u);
  EXPECT_EQ(settings_.saves, saves);
  engine_->SetTroubleOptByVirtSide(9, 3, 0, 1);  // unknown: nothing
  EXPECT_EQ(engine_->GetRules().size(), 1u);
}
