// The device-type table and the predicates on identifications that rule matching is built from.
#include <gtest/gtest.h>

#include "service/tests/usb_engine_fakes.h"
#include "service/usb_device_types.h"

using enginetest::Info;

// The index of a row is also its type id, and id plus priority is 12 in each row, so a row
// inserted in the middle would shift both.
TEST(UsbDeviceTypes, TableHasTheTwelveRowsInOrder) {
  // Columns are type id, priority, class, subclass and protocol. A -1 accepts any value, so row 10
  // takes the class 3 triples that rows 0 and 1 leave over, and the last row takes whatever
  // nothing else matched.
  const int expected[12][5] = {{0, 12, 3, -1, 1},    {1, 11, 3, -1, 2},    {2, 10, 14, -1, -1},
                               {3, 9, 1, -1, -1},    {4, 8, 6, -1, -1},    {5, 7, 8, 4, -1},
                               {6, 6, 8, -1, -1},    {7, 5, 7, -1, -1},    {8, 4, 11, -1, -1},
                               {9, 3, 255, 255, 255}, {10, 2, 3, -1, -1},  {11, 1, -1, -1, -1}};
  DeviceTypeEntry table[kDeviceTypeCount];
  InitDeviceTypeTable(table);
  for (size_t i = 0; i < kDeviceTypeCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].nTypeId, expected[i][0]);
    EXPECT_EQ(table[i].nPriority, expected[i][1]);
    EXPECT_EQ(table[i].nClass, expected[i][2]);
    EXPECT_EQ(table[i].nSubClass, expected[i][3]);
    EXPECT_EQ(table[i].nProtocol, expected[i][4]);
  }
}

// Several rows can fit one triple, and the lower type id has to win: 3/1/1 fits rows 0 and 10 and
// gives 0, and 8/4/0 fits rows 5 and 6 and gives 5. Row 9 needs 255 in all three places, so
// 255/0/255 drops to 11. A 0xFFFF in the looked-up triple is a plain value here, not a wildcard.
TEST(UsbDeviceTypes, LookupOfOneTriple) {
  struct Case {
    uint16_t c, s, p;
    int type;
  } cases[] = {
      {3, 1, 1, 0},      {3, 0, 1, 0},     {3, 1, 2, 1},      {3, 0, 0, 10},   {3, 0, 5, 10},
      {14, 1, 0, 2},     {1, 2, 0, 3},     {6, 1, 1, 4},      {8, 4, 0, 5},    {8, 6, 0x50, 6},
      {8, 5, 0, 6},      {7, 1, 2, 7},     {11, 0, 0, 8},     {255, 255, 255, 9},
      {255, 0, 255, 11}, {255, 255, 0, 11}, {9, 0, 0, 11},    {0, 0, 0, 11},   {0xFFFF, 0xFFFF, 0xFFFF, 11},
  };
  DeviceTypeEntry table[kDeviceTypeCount];
  InitDeviceTypeTable(table);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << "/" << c.s << "/" << c.p);
    EXPECT_EQ(FindDeviceType(table, c.c, c.s, c.p).nTypeId, c.type);
  }
}

TEST(UsbDeviceTypes, ADeviceTakesTheSmallestTypeOfItsInterfaces) {
  // With no interfaces at all the answer is the catch-all type, the same as for an unknown class.
  EXPECT_EQ(GetDeviceType({}), 11);
  EXPECT_EQ(GetDeviceType({{3, 1, 2}, {3, 1, 1}}), 0);   // keyboard and mouse
  EXPECT_EQ(GetDeviceType({{1, 1, 0}, {14, 1, 0}}), 2);  // webcam with audio
  EXPECT_EQ(GetDeviceType({{8, 6, 0x50}}), 6);           // stick
  // The vendor triple alone would be 11, so the recognised class 3 interface decides.
  EXPECT_EQ(GetDeviceType({{255, 0, 0}, {3, 0, 0}}), 10);
}

// A location holds one port per byte, root port in the lowest byte. A 0xFF in the rule stands for
// one or more further tiers: 0x030301 against 0xFF0301 agrees on 01 and 03 and has a nonzero third
// byte, so it matches, while 0x0301 has zero there and does not.
TEST(UsbEnginePredicates, PortLocationMatches) {
  struct Case {
    uint64_t location, rule;
    bool match;
  } cases[] = {
      {0x0301, 0x0301, true},          // same port
      {0x0401, 0x0301, false},         // other port
      {0x030301, 0xFF0301, true},      // below port 3 of hub on root port 1
      {0x05030301, 0xFF0301, true},    // further below
      {0x0301, 0xFF0301, false},       // the hub port itself is not below it
      {0x01, 0xFF, true},              // any port from the first tier on
      {0x000000, 0xFF, false},         // no port at all
      {0x0102030405060708, 0x0102030405060708, true},
      {0x0102030405060708, 0x0102030405060709, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.location << " vs " << c.rule);
    EXPECT_EQ(PortLocationMatches(c.location, c.rule), c.match);
  }
}

TEST(UsbEnginePredicates, FullLocationsAndDepth) {
  // Starts at a value no call returns, so a depth of 0 or more proves that the function wrote it.
  int depth = -1;
  EXPECT_TRUE(IsFullPortLocation(0x040301, &depth));
  EXPECT_EQ(depth, 3);
  // Depth counts the ports named before the 0xFF, here 01 and 03, even though the location is not
  // full.
  EXPECT_FALSE(IsFullPortLocation(0xFF0301, &depth));
  EXPECT_EQ(depth, 2);
  EXPECT_FALSE(IsFullPortLocation(0xFF, &depth));
  EXPECT_EQ(depth, 0);
  EXPECT_EQ(PortLocationText(0x040301), u"1-3-4");
  EXPECT_EQ(PortLocationText(0x0401), u"1-4");
  // The text form gives 0xFF no special meaning and prints it as a number.
  EXPECT_EQ(PortLocationText(0xFF), u"255");
}

TEST(UsbEnginePredicates, DeviceInfoMatches) {
  const DeviceInfo whole = Info(0x1234, 0x5678, 0x0100, "SN1", 0x0401, {{8, 6, 0x50}});
  // Differs from the whole device in carrying an interface number, which is what decides whether
  // interface rules can reach it.
  const DeviceInfo iface = Info(0x1234, 0x5678, 0x0100, "SN1", 0x0401, {{3, 1, 1}}, {0});
  // Fields left at their wildcard are skipped and the others must all agree. An interface rule
  // fits when its list contains the device's interface, as {2, 0} does for interface 0;
  // ignoreIfaces drops that test.
  struct Case {
    const char* what;
    DeviceInfo device, rule;
    bool ignoreIfaces, match;
  } cases[] = {
      {"any", whole, Info(0xFFFF, 0xFFFF), false, true},
      {"vid pid", whole, Info(0x1234, 0x5678), false, true},
      {"other pid", whole, Info(0x1234, 0x5679), false, false},
      {"revision", whole, Info(0x1234, 0x5678, 0x0200), false, false},
      {"serial", whole, Info(0xFFFF, 0xFFFF, 0xFFFF, "SN1"), false, true},
      {"serial is case sensitive", whole, Info(0xFFFF, 0xFFFF, 0xFFFF, "sn1"), false, false},
      {"port", whole, Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0x0401), false, true},
      {"other port", whole, Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0x0501), false, false},
      {"class any subclass", whole, Info(0xFFFF, 0xFFFF, 0xFFFF, "", kNoPortPath, {{8, 0xFFFF, 0xFFFF}}), false, true},
      {"other class", whole, Info(0xFFFF, 0xFFFF, 0xFFFF, "", kNoPortPath, {{3, 0xFFFF, 0xFFFF}}), false, false},
      {"interface rule vs whole device", whole, Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {}, {0}), false, false},
      {"interface rule vs whole device, ignored", whole, Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {}, {0}), true, true},
      {"whole rule vs interface", iface, Info(0x1234, 0x5678), false, false},
      {"interface rule vs interface", iface, Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {}, {2, 0}), false, true},
      {"other interface", iface, Info(0x1234, 0x5678, 0xFFFF, "", kNoPortPath, {}, {1}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DeviceInfoMatches(c.device, c.rule, c.ignoreIfaces), c.match);
  }
  // A device without triples passes any class test.
  EXPECT_TRUE(DeviceInfoMatches(Info(1, 2, 3), Info(0xFFFF, 0xFFFF, 0xFFFF, "", kNoPortPath, {{3, 1, 1}}), false));
}

TEST(UsbEnginePredicates, EqualsIdentifiesSpecificity) {
  // With vid, pid and revision all given, the triples no longer count, so these two are the same
  // rule.
  EXPECT_TRUE(DeviceInfoEquals(Info(1, 2, 3, "", kNoPortPath, {{8, 6, 0}}), Info(1, 2, 3)));
  EXPECT_FALSE(DeviceInfoEquals(Info(1, 2, 3, "A"), Info(1, 2, 3, "B")));
  EXPECT_FALSE(DeviceInfoEquals(Info(1, 2, 3, "", 0x0101), Info(1, 2, 3, "", 0x0201)));
  // Partly given ids compare their triples too.
  EXPECT_FALSE(DeviceInfoEquals(Info(1, 0xFFFF, 0xFFFF, "", kNoPortPath, {{3, 1, 1}}),
                                Info(1, 0xFFFF, 0xFFFF, "", kNoPortPath, {{8, 6, 0}})));
  // The lists need not be identical: the shared 3/1/1 is enough.
  EXPECT_TRUE(DeviceInfoEquals(Info(1, 0xFFFF, 0xFFFF, "", kNoPortPath, {{3, 1, 1}}),
                               Info(1, 0xFFFF, 0xFFFF, "", kNoPortPath, {{8, 6, 0}, {3, 1, 1}})));

  EXPECT_TRUE(IdentifiesDevice(Info(1, 2, 0xFFFF, "S")));
  EXPECT_TRUE(IdentifiesDevice(Info(1, 2, 0xFFFF, "", 0x0301)));
  // Everything below root port 1 may be several devices, so unlike 0x0301 this does not single one
  // out.
  EXPECT_FALSE(IdentifiesDevice(Info(1, 2, 0xFFFF, "", 0xFF01)));
  EXPECT_FALSE(IdentifiesDevice(Info(1, 2)));
  // A serial number is not enough without both vid and pid.
  EXPECT_FALSE(IdentifiesDevice(Info(0xFFFF, 2, 0xFFFF, "S")));

  EXPECT_EQ(RuleSpecificity(Info(0xFFFF, 0xFFFF)), 0u);
  // The five given fields set the upper five bits, 0xF8, and leave the low three for class
  // triples, so any one of these fields outweighs a triple.
  EXPECT_EQ(RuleSpecificity(Info(1, 2, 3, "S", 0x01)), 0xF8u);
  // The all-wildcard triple adds nothing. The second gives class and protocol but no subclass, so
  // the middle of the three low bits stays clear: binary 101 is 5.
  EXPECT_EQ(RuleSpecificity(Info(0xFFFF, 0xFFFF, 0xFFFF, "", kNoPortPath,
                                 {{0xFFFF, 0xFFFF, 0xFFFF}, {8, 0xFFFF, 6}})),
            5u);
  // Only a rule that names nothing but a location counts; adding a serial or a vid makes it a
  // device rule.
  EXPECT_TRUE(IsPortRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0xFF01)));
  EXPECT_FALSE(IsPortRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "S", 0xFF01)));
  EXPECT_FALSE(IsPortRule(Info(1, 0xFFFF, 0xFFFF, "", 0xFF01)));
}
