// CUsbDevice without a driver: default names, sharing-state moves, shared interfaces of a
// whole device, connect refusals (availability, device password) and client features.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "pal/testing/testing.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/tests/usb_test_support.h"
#include "usb/usb_device.h"
#include "usb/usb_vendors.h"

namespace usbdevtest {
namespace {

// The explicit \0 and the literal's own terminator both count in sizeof, so the table gets 14
// bytes: 12 characters and two zeros.
const char kNames[] = "Acme Widgets\0";
// Only 0x0042 is listed, so DefaultNames can use 0x1234 as the vendor that has no name.
const UsbVendorEntry kEntries[] = {{0x0042, 0}};
const UsbVendorTable kTable(kEntries, 1, kNames, sizeof kNames);

// Builds a USB string descriptor: total length, type 3, then UTF-16 text. "Acme" gives length 2 +
// 2 * 4 = 10. The length is one byte, so text beyond 126 characters would wrap it.
UsbStringEntry StringEntry(uint8_t index, uint16_t lang, const std::u16string& text) {
  UsbStringEntry e;
  e.index = index;
  e.langId = lang;
  e.desc.push_back(static_cast<uint8_t>(2 + 2 * text.size()));
  e.desc.push_back(3);
  for (char16_t c : text) {
    // Low byte first, as USB string descriptors are little-endian whatever the host is.
    e.desc.push_back(static_cast<uint8_t>(c));
    e.desc.push_back(static_cast<uint8_t>(c >> 8));
  }
  return e;
}

class DeviceStateTest : public ::testing::Test {
 protected:
  void SetUp() override { SetUsbVendorTableForTesting(&kTable); }
  void TearDown() override {
    // The device goes first, while the vendor table it may look names up in is still installed.
    device_.reset();
    SetUsbVendorTableForTesting(nullptr);
  }
  // Replaces the device, so a reference from an earlier call dangles. instance_ and host_ carry
  // over: a test that loops must reset what it changed in them.
  CUsbDevice& Make() {
    if (instance_.nUniqId == 0xFFFFFFFFu) instance_.nUniqId = 3;
    // The new device is constructed before the assignment destroys the old one, so for a moment
    // both exist on the same record and host.
    device_ = std::make_unique<CUsbDevice>(&instance_, &host_);
    return *device_;
  }

  kvtest::ScopedRoot root_;
  usbtest::LogCapture log_{3};
  UsbDevInstance instance_;
  FakeHost host_;
  std::unique_ptr<CUsbDevice> device_;
};

TEST_F(DeviceStateTest, DefaultNames) {
  struct Case {
    const char* name;
    bool strings;
    uint16_t vid;
    uint32_t iface;
    std::u16string given;
    std::u16string expected;
  };
  const Case cases[] = {
      {"maker and product", true, 0x0042, 0xFFFFFFFFu, u"", u"Acme Keyboard"},
      {"vendor table", false, 0x0042, 0xFFFFFFFFu, u"", u"Usb device  (Acme Widgets)"},
      {"unknown vendor", false, 0x1234, 0xFFFFFFFFu, u"", u"Usb device"},
      {"interface", false, 0x1234, 2, u"", u"Usb device (#002)"},
      {"plug record name", true, 0x0042, 0xFFFFFFFFu, u"Given", u"Given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the strings, name and ids of the previous case, which would otherwise decide this
    // one's name.
    instance_.Reset();
    instance_.devDescr.idVendor = c.vid;
    instance_.nInterface = c.iface;
    // Copies no terminator, so the end of the name depends on what Reset left in szName.
    std::copy(c.given.begin(), c.given.end(), instance_.szName);
    if (c.strings) {
      // These indexes must match those of the two string entries below, which is how the names are
      // found.
      instance_.devDescr.iManufacturer = 1;
      instance_.devDescr.iProduct = 2;
      instance_.strings = {StringEntry(1, 0x409, u"Acme"), StringEntry(2, 0x409, u"Keyboard")};
    }
    EXPECT_EQ(Make().GetName(), c.expected);
  }
}

TEST_F(DeviceStateTest, ShareAndUnshareMoves) {
  struct Case {
    DWORD from;
    bool share;
    DWORD to;
    // How many entries the move adds to host_.marks; 0 means the state changes, or stays, without
    // asking the plug manager.
    int marks;
  };
  const Case cases[] = {
      {kUsbStateNotShared, true, kUsbStateShareRequested, 1},
      {kUsbStateBusy, true, kUsbStateShareRequested, 1},
      {kUsbStateUnshareFailed, true, kUsbStateShared, 0},
      {kUsbStateShared, true, kUsbStateShared, 0},
      {kUsbStateShared, false, kUsbStateUnshareRequested, 1},
      {kUsbStateShareFailed, false, kUsbStateNotShared, 0},
      {kUsbStateNotShared, false, kUsbStateNotShared, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << (c.share ? " share" : " unshare"));
    CUsbDevice& d = Make();
    // host_ outlives each device, so marks of the previous case would be counted again.
    host_.marks.clear();
    d.SetState(c.from);
    if (c.share)
      d.Share(FALSE);
    else
      d.Unshare(FALSE, FALSE);
    EXPECT_EQ(d.GetState(), c.to);
    EXPECT_EQ(static_cast<int>(host_.marks.size()), c.marks);
  }
}

// TRUE comes back only when the count of shared interfaces leaves or reaches zero. The calls trace
// 0 (nothing to unshare, FALSE), 1 (TRUE), 2 (FALSE), 1 (FALSE), 0 (TRUE).
TEST_F(DeviceStateTest, SharedInterfacesOfAWholeDevice) {
  CUsbDevice& d = Make();
  EXPECT_FALSE(d.DevicePartUnShared());
  EXPECT_TRUE(d.DevicePartShared());
  EXPECT_EQ(d.GetState(), kUsbStatePartlyShared);
  EXPECT_FALSE(d.DevicePartShared());
  EXPECT_FALSE(d.DevicePartUnShared());
  EXPECT_TRUE(d.DevicePartUnShared());
  EXPECT_EQ(d.GetState(), kUsbStateNotShared);
  EXPECT_FALSE(d.IsShareFlagSet());
}

TEST_F(DeviceStateTest, ConnectRefusals) {
  FakeClient client;
  BYTE right[20];
  const BYTE secret[] = {'s', 'e', 'c', 'r', 'e', 't'};
  FakeHost::FakeDigest(client.challenge, secret, sizeof secret, right);
  BYTE wrong[20] = {};

  CUsbDevice& d = Make();
  // No password is set yet, so even a zero digest is refused for availability and not as a wrong
  // password.
  EXPECT_EQ(d.OnConnected(&client, wrong), kConnectNotAvailable);  // not offered
  d.DevicePartShared();
  EXPECT_EQ(d.OnConnected(&client, wrong), kConnectNotAvailable);  // partly shared

  // Shared only on a client's request.
  CUsbDevice& p = Make();
  UsbDevRule postpone;
  postpone.RuleId = 2;
  postpone.Rule.Share = 1;
  postpone.Rule.PostponeShare = 1;
  p.SetRule(postpone);
  // Applying the rule succeeds and sets the share flag, yet the connect below is told that sharing
  // waits for a request.
  EXPECT_EQ(p.ApplyRule(), 0u);
  EXPECT_TRUE(p.IsShareFlagSet());
  EXPECT_EQ(p.OnConnected(&client, wrong), kConnectShareOnRequest);

  // A device password: only the digest over the challenge and the password passes.
  CUsbDevice& w = Make();
  // ApplyRule is not called for this device, so it is never offered. The right digest therefore
  // ends in kConnectNotAvailable, which shows that the password is checked before availability.
  UsbDevRule pass;
  pass.RuleId = 3;
  pass.Rule.Share = 1;
  const std::u16string b64 = u"c2VjcmV0";  // "secret"
  std::copy(b64.begin(), b64.end(), pass.Rule.DevicePass);
  w.SetRule(pass);
  EXPECT_EQ(w.OnConnected(&client, wrong), kConnectWrongPassword);
  EXPECT_EQ(w.OnConnected(&client, right), kConnectNotAvailable);  // past the password
  EXPECT_FALSE(w.IsConnected());

  // The challenge is the session's own: a digest taken from one session and replayed from
  // another (sent another challenge) is refused; that session's own digest passes.
  FakeClient other;
  // Gives this session a challenge of its own; the cast keeps the low byte, so i = 6 gives 0x12D,
  // stored as 0x2D.
  for (int i = 0; i < 20; ++i) other.challenge[i] = static_cast<BYTE>(0x31 * i + 7);
  EXPECT_EQ(w.OnConnected(&other, right), kConnectWrongPassword);
  BYTE own[20];
  FakeHost::FakeDigest(other.challenge, secret, sizeof secret, own);
  EXPECT_EQ(w.OnConnected(&other, own), kConnectNotAvailable);
  // A session that was sent no challenge for the device has nothing to prove.
  FakeClient unsent;
  unsent.hasChallenge = false;
  BYTE any[20];
  // The digest does match the challenge bytes, so the refusal can come only from hasChallenge
  // being false.
  FakeHost::FakeDigest(unsent.challenge, secret, sizeof secret, any);
  EXPECT_EQ(w.OnConnected(&unsent, any), kConnectWrongPassword);
}

// Share and Unshare answer with the plug manager's refusal instead of success.
TEST_F(DeviceStateTest, ShareAndUnshareReportThePlugManagersRefusal) {
  CUsbDevice& d = Make();
  // A refused share returns the host's code and leaves the state where it was; the same call then
  // succeeds once the host accepts.
  host_.markResult = 5023;
  EXPECT_EQ(d.Share(FALSE), 5023u);
  EXPECT_EQ(d.GetState(), kUsbStateNotShared);
  host_.markResult = 0;
  EXPECT_EQ(d.Share(FALSE), 0u);
  EXPECT_EQ(d.GetState(), kUsbStateShareRequested);
  // Forced by hand, since no driver is here to complete the request.
  d.SetState(kUsbStateShared);
  host_.markResult = 170;
  // Unlike a refused share, this refusal moves the state: the device ends up busy, not shared, so
  // the next step has to set it to shared again.
  EXPECT_EQ(d.Unshare(FALSE, FALSE), 170u);
  EXPECT_EQ(d.GetState(), kUsbStateBusy);
  d.SetState(kUsbStateShared);
  host_.markResult = 0;
  EXPECT_EQ(d.Unshare(FALSE, FALSE), 0u);
  EXPECT_EQ(d.GetState(), kUsbStateUnshareRequested);
}

TEST_F(DeviceStateTest, ClientFeatures) {
  CUsbDevice& d = Make();
  // A feature record starts with two DWORDs: the feature at offset 0 and the record's claimed size
  // at offset 4.
  Bytes scanner(12, 0);
  NetSet<DWORD>(scanner.data(), 0, kFeatureScanner);
  NetSet<DWORD>(scanner.data(), 4, 12);
  d.SetFeature(scanner.data(), 12);
  EXPECT_TRUE(log_.Contains(u"client supports M500 optimization (struct size = 12)"));
  EXPECT_TRUE(log_.Contains(u"client supports M500 optimization, but this version doesn`t"));
  // A record that claims more than it has is ignored.
  Bytes lying(8, 0);
  NetSet<DWORD>(lying.data(), 0, kFeatureMassStorage);
  // Claims 4096 bytes while only 8 are passed.
  NetSet<DWORD>(lying.data(), 4, 4096);
  d.SetFeature(lying.data(), 8);
  // Must come before the next SetFeature, because the captured log keeps growing and that call
  // writes this very line.
  EXPECT_FALSE(log_.Contains(u"client supports mass storage optimization"));
  // Only the claimed size changes, so acceptance now shows that the size alone caused the earlier
  // refusal.
  NetSet<DWORD>(lying.data(), 4, 8);
  d.SetFeature(lying.data(), 8);
  EXPECT_TRUE(log_.Contains(u"client supports mass storage optimization"));
}

}  // namespace
}  // namespace usbdevtest
