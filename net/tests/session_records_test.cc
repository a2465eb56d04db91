// The records a session sends, built without a session: lengths, fixed fields, the optional
// parts the hello flags select, and the refusals of the connect answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/protocol.h"
#include "net/session_records.h"

namespace {

using Bytes = std::vector<BYTE>;

// Reads four bytes at `at` in host byte order; memcpy keeps odd offsets such as 39 legal. A read
// past the end gives 0 instead of failing, so an expected 0 means something only once the record's
// size has been checked.
DWORD U32(const Bytes& b, size_t at) {
  DWORD v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The parent, interface number, holder and tags are filled in although `bInterface` is not set
// here, so a case can show that the builder leaves them out by itself and not for want of data.
NetDeviceRecord Device() {
  NetDeviceRecord d;
  d.nUniqId = 7;
  d.bShared = TRUE;
  d.wVid = 0x1234;
  d.wPid = 0x5678;
  d.nParentUniqId = 3;
  d.bInterfaceNumber = 2;
  d.strSerial = "SN1";
  d.strDisplayName = u"Disk";
  d.strHolderName = u"bob";
  d.bHasTags = TRUE;
  d.strTags = u"lab";
  return d;
}

TEST(SessionRecordsTest, DeviceAndPortRecords) {
  const std::vector<DeviceClassTriple> two = {{8, 6, 0x50}, {3, 0, 0}};
  struct Case {
    const char* name;
    std::function<Bytes()> build;
    // Written as a sum of the record's parts. The first case is 65 fixed bytes, two triples of 3,
    // "SN1" with its NUL (4) and "Disk" with its NUL (5), 80 in all: the display name takes one
    // byte per character here, although the field is UTF-16.
    size_t size;
    std::function<void(const Bytes&)> check;
  } cases[] = {
      {"whole device, no optional texts",
       [&] { return BuildDeviceInfoRecord(Device(), 0, two); }, 65 + 6 + 4 + 5,
       [](const Bytes& b) {
         EXPECT_EQ(U32(b, 8), 1u);                    // available
         EXPECT_EQ(U32(b, 12), 7u);                   // uniqId
         EXPECT_EQ(b[38], 0);                         // whole device
         EXPECT_EQ(U32(b, 39), 0xFFFFFFFFu);          // no parent
         EXPECT_EQ(b[43], 0xFF);                      // no interface number
         EXPECT_EQ(b[44], 2);                         // triples
         // The triples follow the fixed part directly, so the serial starts at 65 + 2 * 3 = 71.
         EXPECT_EQ(Bytes(b.begin() + 65, b.begin() + 71), (Bytes{8, 6, 0x50, 3, 0, 0}));
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 71), "SN1");
       }},
      {"interface with holder and tags",
       [&] {
         NetDeviceRecord d = Device();
         d.bInterface = TRUE;
         return BuildDeviceInfoRecord(d, eHelloHolderName | eHelloTags, {});
       },
       65 + 4 + 5 + 4 + (8 + 4),
       [](const Bytes& b) {
         EXPECT_EQ(b[38], 1);
         EXPECT_EQ(U32(b, 39), 3u);
         EXPECT_EQ(b[43], 2);
         // The tag section comes last, so it is found from the end: 4 bytes of length, 4 of
         // character count, then "lab" and its NUL. The length counts itself: 4 + 4 + 4 = 12,
         // while the character count leaves out the NUL.
         EXPECT_EQ(U32(b, b.size() - 12), 12u);  // tag section length
         EXPECT_EQ(U32(b, b.size() - 8), 3u);    // characters
       }},
      {"partly shared, with a device password",
       [&] {
         NetDeviceRecord d = Device();
         // `bShared` stays TRUE from Device(), yet the record must report 0 as available: this
         // sharing state overrides it.
         d.dwSharingState = 9;
         d.bHasDevicePassword = TRUE;
         d.bForceDisconnect = TRUE;
         std::memset(d.Challenge, 0xAB, sizeof(d.Challenge));
         return BuildDeviceInfoRecord(d, 0, {});
       },
       65 + 4 + 5,
       [](const Bytes& b) {
         EXPECT_EQ(U32(b, 8), 0u);
         EXPECT_EQ(U32(b, 34), 3u);  // force disconnect and password
         // The first and the last byte of the challenge, which fills 45 to 64 right up to the
         // texts at 65.
         EXPECT_EQ(b[45], 0xAB);
         EXPECT_EQ(b[64], 0xAB);
       }},
      {"no longer available", [] { return BuildDeviceUnavailableRecord(9); }, 67,
       [](const Bytes& b) {
         EXPECT_EQ(U32(b, 0), DWORD(eCtrlDevInfo));
         EXPECT_EQ(U32(b, 8), 0u);
         EXPECT_EQ(U32(b, 12), 9u);
       }},
      {"port with a name and no tags",
       [] {
         // The port's name is sent as UTF-16, unlike the device texts: "Front" and its NUL take 12
         // bytes after the 28 fixed ones. In the next case the empty name still takes its 2-byte
         // NUL, which puts the tag section at 30 with 4 + 4 + 1 = 9 bytes.
         NetPortRecord p;
         p.u64Location = 0x0102;
         p.dwShared = 1;
         return BuildPortInfoRecord(p, 0, u"Front");
       },
       28 + 12,
       [](const Bytes& b) {
         EXPECT_EQ(U32(b, 8), 0x0102u);
         EXPECT_EQ(U32(b, 16), 1u);
         EXPECT_EQ(b[28], 'F');
         EXPECT_EQ(b[29], 0);
       }},
      {"port without a name, with the empty tag section",
       [] { return BuildPortInfoRecord(NetPortRecord{}, eHelloTags, u""); }, 28 + 2 + 9,
       [](const Bytes& b) { EXPECT_EQ(U32(b, 30), 9u); }},
      {"device id message", [] { return BuildDeviceIdMessage(eCtrlConnectDevRequest, 5); }, 12,
       [](const Bytes& b) {
         EXPECT_EQ(U32(b, 0), DWORD(eCtrlConnectDevRequest));
         EXPECT_EQ(U32(b, 8), 5u);
       }},
      {"device options message",
       [] {
         // The block is copied behind the 8-byte header and the 4-byte id, so its bytes land at 12
         // to 14.
         const BYTE block[3] = {7, 8, 9};
         return BuildDeviceOptionsMessage(5, block, sizeof block);
       },
       12 + 3,
       [](const Bytes& b) {
         EXPECT_EQ(U32(b, 0), DWORD(eCtrlDevOptions));
         EXPECT_EQ(U32(b, 8), 5u);
         EXPECT_EQ(b[12], 7);
         EXPECT_EQ(b[14], 9);
       }},
      {"identify text", [] { return BuildIdentifyStringMessage(u"pc"); }, 10 + 4,
       [](const Bytes& b) {
         EXPECT_EQ(b[8], 'p');
         // Two UTF-16 characters fill 8 to 11; the two-byte NUL at 12 and 13 is part of the
         // message length.
         EXPECT_EQ(b[12], 0);
         EXPECT_EQ(b[13], 0);
       }},
  };
  for (const auto& c : cases) {
    const Bytes b = c.build();
    // Must come before the checks, which index the bytes directly and would run off a short
    // record. A failure here ends the whole test, not just this case.
    ASSERT_EQ(b.size(), c.size) << c.name;
    EXPECT_EQ(U32(b, 4), b.size()) << c.name;  // the header's length
    c.check(b);
  }
}

TEST(SessionRecordsTest, ConnectAnswerSectionsAndRefusals) {
  const BYTE descriptor[18] = {18, 1};
  // Two different lengths, so that each configuration needs its own size: one count byte, then 2 +
  // 9 and 2 + 32 make a section of 46.
  const std::vector<Bytes> configs = {Bytes(9, 2), Bytes(32, 2)};
  // A string entry: the 3-byte head, then the descriptor (bLength 4).
  const std::vector<Bytes> strings = {{1, 9, 4, 4, 3, 'a', 0}};
  // The flags alone select the sections: the first case passes configurations and strings with no
  // flag and still gets the bare 16 bytes. The refusals sit at the limits of the fields: 256
  // entries do not fit the one-byte count, 0x10000 bytes do not fit the two-byte size, and an
  // entry of 5 bytes cannot hold a 3-byte head plus a bLength of 8.
  struct Case {
    const char* name;
    DWORD flags;
    std::vector<Bytes> configs, strings;
    RecordBuild result;
    size_t size;
  } cases[] = {
      {"no sections", 0, configs, strings, RecordBuild::kOk, 16},
      {"device descriptor", eHelloDevDescriptor, {}, {}, RecordBuild::kOk, 16 + 18},
      {"configurations", eHelloConfigDescriptors, configs, {}, RecordBuild::kOk, 16 + 1 + 2 + 9 + 2 + 32},
      {"strings", eHelloStringDescriptors, {}, strings, RecordBuild::kOk, 16 + 1 + 2 + 3 + 4 + 2},
      {"speed", eHelloDevSpeed, {}, {}, RecordBuild::kOk, 16 + 4},
      {"all", eHelloDevDescriptor | eHelloConfigDescriptors | eHelloStringDescriptors | eHelloDevSpeed,
       configs, strings, RecordBuild::kOk, 16 + 18 + 46 + 12 + 4},
      {"256 configurations", eHelloConfigDescriptors, std::vector<Bytes>(256, Bytes(9, 2)), {},
       RecordBuild::kTooLarge, 0},
      {"configuration over 64 KiB", eHelloConfigDescriptors, {Bytes(0x10000, 2)}, {},
       RecordBuild::kTooLarge, 0},
      {"string entry shorter than its bLength", eHelloStringDescriptors, {}, {{1, 9, 4, 8, 3}},
       RecordBuild::kTooLarge, 0},
      {"string entry with bLength 0", eHelloStringDescriptors, {}, {{1, 9, 4, 0}}, RecordBuild::kTooLarge, 0},
  };
  for (const auto& c : cases) {
    Bytes b;
    EXPECT_EQ(BuildConnectAnswerMessage(4, c.flags, descriptor, c.configs, c.strings, 3, &b), c.result)
        << c.name;
    // A refused build has no message to look at; the size of 0 in those cases is never compared.
    if (c.result != RecordBuild::kOk) continue;
    ASSERT_EQ(b.size(), c.size) << c.name;
    EXPECT_EQ(U32(b, 0), DWORD(eCtrlDevConnect)) << c.name;
    EXPECT_EQ(U32(b, 4), b.size()) << c.name;
    EXPECT_EQ(U32(b, 8), 4u) << c.name;
    EXPECT_EQ(U32(b, 12), 0u) << c.name;  // status: connected
    // Compared for equality, not as a bit: only when the speed is the sole section does it start
    // at 16, right after the status.
    if (c.flags == eHelloDevSpeed) {
      EXPECT_EQ(U32(b, 16), 3u);
    }
    if (c.flags == eHelloStringDescriptors) {
      EXPECT_EQ(b[16], 1);                         // one entry
      EXPECT_EQ(b[17], 9);                         // its size: bLength + 5
      // The entry goes out unchanged, its head included, after the count byte and the two size
      // bytes.
      EXPECT_EQ(Bytes(b.begin() + 19, b.begin() + 26), strings[0]);
    }
  }
}

}  // namespace
