// The message layer on its own: header checks, feature-record walking, the connect status
// table, and the records the session builds, checked byte for byte and with the test
// client's independent parser.
#include <gtest/gtest.h>

#include <cstring>

#include "net/protocol.h"
#include "net/usb_client_connection.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

// Most rows sit on either side of a limit. A connect needs 32 bytes, the 8-byte header and 24 of
// body, so 31 is too short; a URB needs 46, the header and a 38-byte prefix. Control messages may
// be exactly 64 KiB long and one byte more is refused, while URB kinds have no upper limit here.
// An unknown kind still falls under the control limit.
TEST(ProtocolHeader, ClientHeaderTable) {
  struct Case {
    DWORD kind, length;
    HeaderCheck want;
  } cases[] = {
      {eCtrlPing, 8, HeaderCheck::kOk},
      {eCtrlPing, 7, HeaderCheck::kTooShort},
      {eCtrlPing, 0, HeaderCheck::kTooShort},
      {eCtrlDevConnect, 31, HeaderCheck::kTooShort},
      {eCtrlDevConnect, 32, HeaderCheck::kOk},
      {eCtrlDevDisconnect, 11, HeaderCheck::kTooShort},
      {eCtrlUrb, 45, HeaderCheck::kTooShort},
      {eCtrlUrbFlagged, 46, HeaderCheck::kOk},
      {eCtrlUrbMassStorage, 0xFFFFFFFFu, HeaderCheck::kOk},  // URB bodies go to the device
      {eCtrlSessionInfo, 1653, HeaderCheck::kTooShort},
      {eCtrlVirtSetTroubleshooting, 14, HeaderCheck::kTooShort},
      {eCtrlDevConnectState, 15, HeaderCheck::kTooShort},
      {eCtrlDevDisconnectState, 16, HeaderCheck::kOk},
      {eCtrlIdentifyString, 9, HeaderCheck::kTooShort},
      {eCtrlPingOptions, 15, HeaderCheck::kTooShort},
      {eCtrlDevOptions, 11, HeaderCheck::kTooShort},
      {eCtrlDevOptions, 64 * 1024, HeaderCheck::kOk},
      {eCtrlDevOptions, 64 * 1024 + 1, HeaderCheck::kTooLong},
      {99, 0xFFFFFFFFu, HeaderCheck::kTooLong},
  };
  for (const auto& c : cases) {
    MessageHeader h{c.kind, c.length};
    EXPECT_EQ(CheckClientHeader(h), c.want) << "kind " << c.kind << " length " << c.length;
  }
}

// The expected value is the number of leading bytes made up of whole, well-formed records, so a
// caller can use that part and drop the rest.
TEST(ProtocolHeader, FeatureRecordsStopAtTheFirstBadOne) {
  auto rec = [](DWORD id, DWORD size) {
    // At least 8 bytes are allocated even for a smaller size, so a record that claims 4 still has
    // a complete head. It must be refused for its claim, not because bytes are missing.
    std::vector<BYTE> b(std::max<DWORD>(size, 8), 0);
    std::memcpy(b.data(), &id, 4);
    std::memcpy(b.data() + 4, &size, 4);
    return b;
  };
  auto cat = [](std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    DWORD want;
  } cases[] = {
      {"empty", {}, 0},
      {"two whole", cat({rec(1, 16), rec(3, 8)}), 24},
      {"size below its head", cat({rec(1, 12), rec(2, 4)}), 12},
      {"last runs past the end", [&] { auto b = cat({rec(1, 8), rec(2, 8)}); DWORD big = 100; std::memcpy(b.data() + 12, &big, 4); return b; }(), 8},
      {"trailing bytes shorter than a head", cat({rec(1, 8), std::vector<BYTE>(5, 0)}), 8},
      {"huge size", [&] { auto b = rec(1, 8); DWORD big = 0xFFFFFFF8u; std::memcpy(b.data() + 4, &big, 4); return b; }(), 0},
  };
  // In the row that runs past the end, offset 12 is the size field of the second record (8 + 4).
  // It claims 100 bytes where 8 remain, so only the first record's 8 count. The huge size,
  // 0xFFFFFFF8, would be -8 as a signed number and pass a signed comparison, which is why 0 is
  // expected.
  for (const auto& c : cases)
    EXPECT_EQ(ValidFeatureRecordsLength(c.bytes.data(), DWORD(c.bytes.size())), c.want) << c.name;
}

// Results 1, 5 and 99 have no status of their own and all end up as 8.
TEST(ProtocolHeader, ConnectResultToStatus) {
  const std::pair<DWORD, DWORD> table[] = {{0, 1}, {2, 2}, {3, 5}, {4, 7}, {6, 9},
                                           {7, 10}, {8, 11}, {1, 8}, {5, 8}, {99, 8}};
  for (auto [result, status] : table) EXPECT_EQ(ConnectResultToStatus(result), status) << result;
}

// Multi-byte fields hold differing bytes, so a wrong byte order shows in the golden record: the
// port path 0x030201 must go out as 1, 2, 3. Tests change single fields of this device and rely on
// the rest staying as set here.
NetDeviceRecord SampleDevice() {
  NetDeviceRecord d;
  d.nUniqId = 0x11;
  d.bShared = TRUE;
  d.wVid = 0x1234;
  d.wPid = 0xABCD;
  d.wBcdDevice = 0x0200;
  d.u64PortPath = 0x0000000000030201ull;
  d.dwClientAddress = 0x0100007F;
  d.bForceDisconnect = TRUE;
  d.strSerial = "SN1";
  d.strDisplayName = u"Cam";
  return d;
}

TEST(ProtocolRecords, DeviceInfoGoldenBytes) {
  NetDeviceRecord d = SampleDevice();
  std::vector<DeviceClassTriple> classes = {{0x0E, 0x01, 0x00}};
  std::vector<BYTE> b = CUsbClientConnection::BuildDeviceInfo(d, 0, classes);
  // The length of 76 is 65 fixed bytes, 3 for the class triple, 4 for the serial and 4 for the
  // display name, each string with its terminator. The name is UTF-16 in the record but takes one
  // byte per character here.
  const std::vector<BYTE> want = {
      3, 0, 0, 0, 76, 0, 0, 0,              // kind, length
      1, 0, 0, 0,                           // available
      0x11, 0, 0, 0,                        // uniqId
      0x34, 0x12, 0xCD, 0xAB, 0x00, 0x02,   // VID, PID, bcdDevice
      1, 2, 3, 0, 0, 0, 0, 0,               // port path
      0x7F, 0, 0, 1,                        // client address
      1, 0, 0, 0,                           // rule flags: ForceDisconnect
      0,                                    // whole device
      0xFF, 0xFF, 0xFF, 0xFF,               // no parent
      0xFF,                                 // no interface number
      1,                                    // one triple
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // no challenge
      0x0E, 0x01, 0x00,                     // triple
      'S', 'N', '1', 0, 'C', 'a', 'm', 0};
  EXPECT_EQ(b, want);
}

// The parent of shared interfaces is listed as it is: not available as a whole.
TEST(ProtocolRecords, APartlySharedParentIsListedButNotAvailable) {
  // Being shared is not enough: state 9 makes the device unavailable even with bShared set, and an
  // unshared device is unavailable in either state tried.
  struct Case {
    BOOL shared;
    DWORD state;
    DWORD available;
  } cases[] = {{TRUE, 5, 1}, {TRUE, 9, 0}, {FALSE, 9, 0}, {FALSE, 7, 0}};
  for (const Case& c : cases) {
    NetDeviceRecord d = SampleDevice();
    d.bShared = c.shared;
    d.dwSharingState = c.state;
    std::vector<BYTE> b = CUsbClientConnection::BuildDeviceInfo(d, 0, {});
    DWORD available = 0;
    // The availability field directly follows the 8-byte header.
    std::memcpy(&available, b.data() + 8, 4);
    EXPECT_EQ(available, c.available) << "state " << c.state;
  }
}

// The optional sections depend on the flags the client sent in its hello, so builder and parser
// must be given the same flags. What the device has decides only what the sections contain.
TEST(ProtocolRecords, DeviceInfoOptionalPartsParseBack) {
  struct Case {
    DWORD flags;
    bool password, tags, interface;
  } cases[] = {
      {0, false, false, false},
      {eHelloHolderName, false, false, false},
      {eHelloTags, false, false, false},
      {eHelloTags, false, true, false},
      {eHelloHolderName | eHelloTags, true, true, true},
  };
  for (const auto& c : cases) {
    NetDeviceRecord d = SampleDevice();
    d.strHolderName = u"Holder \u00e9";
    d.bHasDevicePassword = c.password;
    // Filled in for every case, but it may only be sent when the device has a password; otherwise
    // the client must see zeros. Starting at 1 makes the first byte enough to tell the two apart.
    for (int i = 0; i < 20; ++i) d.Challenge[i] = BYTE(i + 1);
    d.bHasTags = c.tags;
    d.strTags = u"office;lab";
    d.bInterface = c.interface;
    // The parent and interface number are set even for whole devices, to check that the builder
    // then sends 0xFFFFFFFF and 0xFF in their place.
    d.nParentUniqId = 7;
    d.bInterfaceNumber = 2;
    std::vector<BYTE> b = CUsbClientConnection::BuildDeviceInfo(d, c.flags, {{1, 2, 3}, {4, 5, 6}});
    kvproto::DevInfo p;
    std::string why;
    ASSERT_TRUE(kvproto::ParseDevInfo({3, b}, c.flags, &p, &why)) << why << " flags " << c.flags;
    EXPECT_EQ(p.classes.size(), 2u);
    // Bit 1 is always present because SampleDevice sets bForceDisconnect; a device password adds
    // bit 2, giving 3.
    EXPECT_EQ(p.ruleFlags, 1u | (c.password ? 2u : 0u));
    EXPECT_EQ(p.challenge[0], c.password ? 1 : 0);
    EXPECT_EQ(p.isInterface, c.interface ? 1 : 0);
    EXPECT_EQ(p.parentUniqId, c.interface ? 7u : 0xFFFFFFFFu);
    EXPECT_EQ(p.interfaceNumber, c.interface ? 2 : 0xFF);
    if (c.flags & eHelloHolderName) {
      // The holder name travels as UTF-8: the single character U+00E9 becomes the two bytes C3 A9.
      EXPECT_EQ(p.holderName.value(), "Holder \xc3\xa9");
    }
    if (c.flags & eHelloTags) {
      // A client that asked for tags gets the section even from a device without any. Asserted,
      // since the checks below dereference it.
      ASSERT_TRUE(p.tags.has_value());
      if (c.tags) {
        EXPECT_EQ(p.tags->text, "office;lab");
        EXPECT_EQ(p.tags->characters, 10u);
        // An 8-byte section head, then ten characters and their terminator, 19 in all. The
        // character count leaves the terminator out. Without tags the section is the head and a
        // lone terminator, 9 bytes.
        EXPECT_EQ(p.tags->sectionLength, 8u + 11u);
      } else {
        EXPECT_EQ(p.tags->sectionLength, 9u);
        EXPECT_EQ(p.tags->characters, 0u);
      }
    }
  }
}

// This is the 65-byte fixed part plus two empty strings, one terminator each. Only the kind, the
// length and the id at offset 12 are nonzero, so the parent and interface fields are 0 here, not
// the 0xFF bytes a whole available device carries.
TEST(ProtocolRecords, UnavailableIsExactly67Bytes) {
  std::vector<BYTE> b = CUsbClientConnection::BuildDeviceUnavailable(0x42);
  ASSERT_EQ(b.size(), 67u);
  std::vector<BYTE> want(67, 0);
  want[0] = 3;
  want[4] = 67;
  want[12] = 0x42;
  EXPECT_EQ(b, want);
  kvproto::DevInfo p;
  ASSERT_TRUE(kvproto::ParseDevInfo({3, b}, 0, &p));
  EXPECT_EQ(p.available, 0u);
}

// The fixed part is 28 bytes: header 8, location 8, then three 32-bit fields. "Hub" adds four
// 16-bit units with its terminator, giving 36. Unlike the names in a device record, a port name is
// sent as UTF-16.
TEST(ProtocolRecords, PortInfoGoldenBytes) {
  NetPortRecord port;
  port.u64Location = 0x0201;
  port.dwShared = 1;
  port.dwRuleFlags = 2;
  std::vector<BYTE> b = CUsbClientConnection::BuildPortInfo(port, 0, u"Hub");
  const std::vector<BYTE> want = {9, 0, 0, 0, 36, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0,
                                  1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0,
                                  'H', 0, 'u', 0, 'b', 0, 0, 0};
  EXPECT_EQ(b, want);
  // No name: a single 16-bit NUL; with tags, the empty tag section.
  b = CUsbClientConnection::BuildPortInfo(port, eHelloTags, u"");
  kvproto::PortInfo p;
  std::string why;
  ASSERT_TRUE(kvproto::ParsePortInfo({9, b}, eHelloTags, &p, &why)) << why;
  EXPECT_TRUE(p.name.empty());
  // 28 fixed bytes, 2 for the empty name's terminator and 9 for the empty tag section, so 39.
  EXPECT_EQ(b.size(), 28u + 2u + 9u);
}

TEST(ProtocolRecords, IdentifyStringAndDeviceIds) {
  std::vector<BYTE> b = CUsbClientConnection::BuildIdentifyString(u"PC");
  // The length, 14, counts the 8-byte header and three 16-bit units, the terminator among them.
  EXPECT_EQ(b, (std::vector<BYTE>{16, 0, 0, 0, 14, 0, 0, 0, 'P', 0, 'C', 0, 0, 0}));
  b = CUsbClientConnection::BuildDeviceId(eCtrlConnectDevRequest, 5);
  // The two twelves are unrelated: the first is the message kind, the second the length, an 8-byte
  // header plus the 4-byte id.
  EXPECT_EQ(b, (std::vector<BYTE>{12, 0, 0, 0, 12, 0, 0, 0, 5, 0, 0, 0}));
}

}  // namespace
