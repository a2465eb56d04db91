// Device identification records: defaults, copies and the rule reset.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "foundation/yorbkit/exception.h"
#include "pal/text.h"
#include "usb/usb_vendors.h"
#include "usb/zq_usbdev_id.h"

TEST(DeviceInfo, DefaultsNameNothing) {
  DeviceInfo d;
  EXPECT_EQ(d.Vid, 0xFFFF);
  EXPECT_EQ(d.Pid, 0xFFFF);
  EXPECT_EQ(d.bcdDevice, 0xFFFF);
  EXPECT_EQ(d.Serial[0], 0);
  EXPECT_EQ(d.PortPath(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(uint32_t(d.IfaceCnt), 0xFFFFFFFFu);
  EXPECT_TRUE(d.devclass.empty());
  EXPECT_TRUE(d.devinterface.empty());
  // The stored block is the first 274 bytes, ids first.
  const uint8_t* b = static_cast<const uint8_t*>(d.Block());
  EXPECT_EQ(DeviceInfo::kBlockSize, 274u);
  EXPECT_EQ(b[0], 0xFF);
  // The ids take 6 bytes and Serial 256, so offset 262 is the first byte behind Serial. The 8-byte
  // port path and the 4-byte count fill the other 12, which gives 274 with no padding.
  EXPECT_EQ(b[262], 0xFF);
}

TEST(DeviceInfo, AssignLeavesExactlyTheSourcesElements) {
  DeviceInfo src;
  src.Vid = 0x1234;
  src.Pid = 0x5678;
  src.bcdDevice = 0x0100;
  std::strcpy(src.Serial, "SER-0001");
  src.SetPortPath(0x040201);
  src.IfaceCnt = 2;
  src.devclass = {{3, 1, 1}, {8, 6, 0x50}, {0xFF, 0, 0}};
  src.devinterface = {0, 2};

  DeviceInfo dst;
  // The target starts with more than the source in each place: 24 serial characters against 8,
  // four classes against three, three interfaces against two. Anything merged or left over would
  // show.
  std::strcpy(dst.Serial, "A-MUCH-LONGER-OLD-SERIAL");
  dst.devclass = {{9, 0, 0}, {1, 1, 0}, {2, 2, 2}, {7, 7, 7}};
  dst.devinterface = {5, 6, 7};
  dst = src;
  EXPECT_EQ(dst.Vid, 0x1234);
  EXPECT_EQ(dst.Pid, 0x5678);
  EXPECT_EQ(dst.bcdDevice, 0x0100);
  EXPECT_STREQ(dst.Serial, "SER-0001");
  // Compares all 274 bytes, so remains of the old serial behind the new terminator would fail here
  // although the string comparison passes.
  EXPECT_EQ(std::memcmp(dst.Block(), src.Block(), DeviceInfo::kBlockSize), 0);
  EXPECT_EQ(dst.PortPath(), 0x040201u);
  EXPECT_EQ(uint32_t(dst.IfaceCnt), 2u);
  EXPECT_EQ(dst.devclass, src.devclass);
  EXPECT_EQ(dst.devinterface, src.devinterface);
  DeviceInfo copy(src);
  EXPECT_EQ(copy.devclass, src.devclass);
  // Each copy owns its lists.
  copy.devclass.clear();
  EXPECT_EQ(src.devclass.size(), 3u);
}

TEST(DeviceRule, Defaults) {
  DeviceRule r;
  EXPECT_EQ(r.CachingLevel, 10u);
  EXPECT_EQ(r.IsochCachingTime, 150u);
  EXPECT_EQ(r.RuleName[0], 0);
  EXPECT_EQ(r.DevicePass[0], 0);
  EXPECT_EQ(r.NewSerial[0], 0);
  EXPECT_EQ(r.NewName[0], 0);
  EXPECT_EQ(r.TSmask, 0u);
  EXPECT_EQ(r.Share, 0);
  EXPECT_EQ(r.Enable, 0);
  EXPECT_EQ(r.ForceDisconnect, 0);
  EXPECT_EQ(r.PostponeShare, 0);
}

// The whole block is stored as it stands, so a new one built where other bytes were holds
// none of them: every byte but the two defaults is 0, Reserved and RuleTTL included.
TEST(DeviceRule, EveryByteOfANewBlockIsSet) {
  // Several fills are needed: memory that was already 0 would hide a byte the constructor skips,
  // while 0x55, 0xA5 or 0xFF would show through.
  for (const uint8_t fill : {0x00, 0x55, 0xA5, 0xFF}) {
    SCOPED_TRACE(int(fill));
    alignas(DeviceRule) unsigned char memory[sizeof(DeviceRule)];
    std::memset(memory, fill, sizeof memory);
    const DeviceRule* r = new (memory) DeviceRule();
    DeviceRule expected;
    // Zeroing the whole object before setting the two defaults gives known values to any padding
    // as well, which the byte comparison includes.
    std::memset(static_cast<void*>(&expected), 0, sizeof expected);
    expected.CachingLevel = 10;
    expected.IsochCachingTime = 150;
    EXPECT_EQ(std::memcmp(r, &expected, sizeof expected), 0);
    EXPECT_EQ(r->Reserved[0] | r->Reserved[1] | r->Reserved[2], 0);
    EXPECT_EQ(r->RuleTTL, 0);
  }
}

// Reset does not give back a freshly built rule. Besides the two names, it keeps IfaceCnt,
// PostponeShare and IsochCachingTime, so 300 stays 300 while CachingLevel goes from 4 back to 10.
// Each field is first moved off its default to tell the two cases apart.
TEST(UsbDevRule, ResetKeepsNamesAndClearsTheRest) {
  UsbDevRule r;
  EXPECT_EQ(r.RuleId, 0xFFFFFFFFu);
  r.RuleId = 4;
  r.Info.Vid = 1;
  r.Info.IfaceCnt = 3;
  std::strcpy(r.Info.Serial, "X");
  r.Info.devclass = {{3, 0, 0}};
  r.Info.SetPortPath(0x0301);
  PalStrCopyW(r.Rule.RuleName, 256, u"my rule");
  PalStrCopyW(r.Rule.NewName, 256, u"Scanner");
  PalStrCopyW(r.Rule.DevicePass, 256, u"cGFzcw==");
  r.Rule.Share = 1;
  r.Rule.TSmask = 3;
  r.Rule.CachingLevel = 4;
  r.Rule.PostponeShare = 1;
  r.Rule.IsochCachingTime = 300;
  r.Tags = {1, 2};
  r.Reset();
  EXPECT_EQ(r.RuleId, 0xFFFFFFFFu);
  EXPECT_EQ(r.Info.Vid, 0xFFFF);
  EXPECT_EQ(r.Info.Serial[0], 0);
  EXPECT_TRUE(r.Info.devclass.empty());
  EXPECT_EQ(r.Info.PortPath(), ~0ull);
  EXPECT_EQ(r.Rule.DevicePass[0], 0);
  EXPECT_EQ(r.Rule.Share, 0);
  EXPECT_EQ(r.Rule.TSmask, 0u);
  EXPECT_EQ(r.Rule.CachingLevel, 10u);
  EXPECT_TRUE(r.Tags.empty());
  // Kept.
  EXPECT_EQ(std::u16string(r.Rule.RuleName), u"my rule");
  EXPECT_EQ(std::u16string(r.Rule.NewName), u"Scanner");
  EXPECT_EQ(uint32_t(r.Info.IfaceCnt), 3u);
  EXPECT_EQ(r.Rule.PostponeShare, 1);
  EXPECT_EQ(r.Rule.IsochCachingTime, 300u);
}

TEST(UsbDevRule, AssignCopiesTheWholeRule) {
  UsbDevRule a;
  a.RuleId = 7;
  a.Info.Vid = 0x1111;
  a.Info.devinterface = {1};
  PalStrCopyW(a.Rule.NewSerial, 256, u"S");
  a.Rule.RuleTTL = 1;
  a.Tags = {9};
  UsbDevRule b;
  b.Assign(a);
  EXPECT_EQ(b.RuleId, 7u);
  EXPECT_EQ(b.Info.Vid, 0x1111);
  EXPECT_EQ(b.Info.devinterface, a.Info.devinterface);
  // A comparison of raw bytes also covers fields not named here, RuleTTL among them.
  EXPECT_EQ(std::memcmp(&a.Rule, &b.Rule, sizeof(DeviceRule)), 0);
  EXPECT_EQ(b.Tags, a.Tags);
}

namespace {
// The names are UTF-8 and end in a zero byte each. The two bytes C3 A9 must come out as the single
// character U+00E9.
const char kTestNames[] = "Acme Widgets\0Zeta Labs \xC3\xA9\0";
// Each entry pairs a vid with the offset of its name: "Acme Widgets" is 12 bytes plus its zero, so
// the second name starts at 13. Entries must stay in ascending vid order for the binary search.
const UsbVendorEntry kTestEntries[] = {{0x0042, 0}, {0xBEEF, 13}};
const UsbVendorTable kTestTable(kTestEntries, 2, kTestNames, sizeof kTestNames);
}  // namespace

TEST(UsbVendors, LookupInATableOfInventedNames) {
  // The replacement is global and lasts beyond this test unless it is undone, hence the nullptr
  // call at the end.
  SetUsbVendorTableForTesting(&kTestTable);
  EXPECT_EQ(GetUsbVendorName(0x0042), u"Acme Widgets");
  EXPECT_EQ(GetUsbVendorName(0xBEEF), u"Zeta Labs \u00e9");
  // The three misses fall between the two entries, below the first and above the last; each gives
  // an empty name, not a neighbour's.
  EXPECT_EQ(GetUsbVendorName(0x0043), u"");
  EXPECT_EQ(GetUsbVendorName(0), u"");
  EXPECT_EQ(GetUsbVendorName(0xFFFF), u"");
  SetUsbVendorTableForTesting(nullptr);
}

// The names the system fixes hold over the usb.ids data; usb.ids names every other vendor.
TEST(UsbVendors, ListedNamesWinAndUsbIdsFillsTheRest) {
  SetUsbVendorTableForTesting(nullptr);
  const struct {
    uint16_t vid;
    const char16_t* name;
  } listed[] = {{1008, u"Hewlett Packard"}, {1027, u"Future Technology Devices"},
                {1118, u"Microsoft"}};
  for (const auto& c : listed) EXPECT_EQ(GetUsbVendorName(c.vid), c.name) << c.vid;
  EXPECT_EQ(GetUsbVendorName(0x1234), u"");  // listed without a name

  const UsbVendorTable& ids = DefaultUsbVendorTable();
  // The fixed names above are checked even in a build without the data; only the rest is skipped.
  if (ids.size() == 0) GTEST_SKIP() << "built without usb.ids data";
  // A vendor the list does not hold is named by usb.ids (Linux Foundation, 0x1d6b).
  ASSERT_FALSE(ids.Find(0x1d6b).empty());
  EXPECT_EQ(PalUtf16ToUtf8(GetUsbVendorName(0x1d6b)), std::string(ids.Find(0x1d6b)));
}

TEST(UsbVendors, TheGeneratedTableIsSortedAndAnswers) {
  const UsbVendorTable& t = DefaultUsbVendorTable();
  if (t.size() == 0) GTEST_SKIP() << "built without usb.ids data";
  // Every vid with a name finds it; a binary search over an unsorted table would not.
  size_t named = 0;
  // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and never end the
  // loop.
  for (uint32_t vid = 0; vid <= 0xFFFF; ++vid) named += !t.Find(uint16_t(vid)).empty();
  // Equality also rules out duplicate vids and entries with an empty name, as either would make
  // the count smaller than the table.
  EXPECT_EQ(named, t.size());
}

// A failed Assign is not undone: the ids and port path already hold the source's values, while
// both lists are still the target's own. After the exception the target is a mixture and must not
// be taken for either record.
TEST(DeviceInfo, ASerialWithoutTerminatorThrowsAfterTheIds) {
  DeviceInfo src;
  src.Vid = 0x0BDA;
  src.SetPortPath(0x0301);
  std::memset(src.Serial, 'A', sizeof src.Serial);  // 256 characters, no terminator
  src.devclass = {{3, 0, 0}};
  DeviceInfo dst;
  // Gives the target a list of its own, so the last check can tell an untouched list from a
  // cleared one.
  dst.devinterface = {4};
  try {
    dst.Assign(src);
    ADD_FAILURE() << "no exception";
  } catch (yorbkit::CYorbException* e) {
    // The exception arrives as a pointer, so it is handed to an owner before the checks.
    auto own = yorbkit::Own(e);
    EXPECT_EQ(own->m_sSource, u"zq_usbdev_id");
    EXPECT_EQ(own->m_nLine, 139);
    EXPECT_TRUE(own->m_sText.empty());
  }
  EXPECT_EQ(dst.Vid, 0x0BDA);
  EXPECT_EQ(dst.PortPath(), 0x0301u);
  EXPECT_TRUE(dst.devclass.empty());
  EXPECT_EQ(dst.devinterface, std::vector<uint32_t>{4});
}
