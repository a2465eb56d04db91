/*
 * Tests the dialogs' logic without a window, in two groups. The rule editor tests take field
 * structs out of a CRuleEditorLogic, change them as a user would, mark pages as shown and hand
 * them back to Collect, which updates m_Rule or throws a CMyException pointer that the test must
 * own. The preferences tests go from a PreferencesRead through PagesFromRead to edited pages and
 * WritePreferences, with the global API table pointed at recorders that log calls through g_calls.
 * That table and pointer are shared state, set before each preferences write test and put back
 * after it. Tables of small cases cover the text parsers, the tag packet reader, the rule rows and
 * the port tree.
 */
#include "gui/windows/dlg_logic.h"

#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "gui/app/api_binding.h"
#include "gui/app/shell_model_util.h"

using namespace dlg;

namespace {

// The parser reads digits as hexadecimal even without a prefix, so "26" gives 0x26, which is 38.
// "65535" is refused because its five hex digits make 0x65535, above the 16-bit range. Empty text,
// "Any" and "ffff" share the value 0xFFFF, so 0xFFFF cannot be told from "no filter".
TEST(DlgFieldTest, NumericFieldTable) {
  struct Case {
    const char16_t* text;
    bool ok;
    WORD value;
  } cases[] = {
      // Hexadecimal with or without 0x, as lsusb prints ids: 0101 is 0x0101, not 101.
      {u"0x1A", true, 0x1a},   {u"1A", true, 0x1a},     {u" 0x1a ", true, 0x1a},
      {u"26", true, 0x26},     {u"0101", true, 0x0101}, {u"1d5c", true, 0x1d5c},
      {u"", true, 0xFFFF},     {u"Any", true, 0xFFFF},  {u"ffff", true, 0xFFFF},
      {u"0x50", true, 0x50},   {u"0xffff", true, 0xFFFF}, {u"0", true, 0},
      {u"0X1a", true, 26},
      // Anything else is refused: nothing is read halfway.
      {u"zz", false, 0},       {u"0x", false, 0},       {u"65535", false, 0},
      {u"10000", false, 0},    {u"0x10000", false, 0},  {u"-1", false, 0},
      {u"+5", false, 0},       {u"12 ab", false, 0},    {u"0x1g", false, 0},
      {u"1.5", false, 0},      {u"0x0x1", false, 0},
  };
  for (const auto& c : cases) {
    // Starts true so that a refused row passes when ParseField16 itself clears the flag.
    bool ok = true;
    const WORD v = ParseField16(c.text, &ok);
    // The text is narrowed to char for the failure message, which loses nothing here because the
    // table's texts are ASCII.
    EXPECT_EQ(ok, c.ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  EXPECT_EQ(FormatField16(0xFFFF), u"Any");
  // The field format does not pad, unlike FormatHex below, which is given a width of 4 and turns 3
  // into 0x0003.
  EXPECT_EQ(FormatField16(0x8), u"0x8");
  EXPECT_EQ(FormatField16(0xABCD), u"0xabcd");
  EXPECT_EQ(FormatHex(0x3, 4), u"0x0003");
}

TEST(DlgFieldTest, BadFieldRaisesLabelledText) {
  try {
    ParseField16OrThrow(u"zz", u"PID");
    // Reached when the parser accepts "zz". FAIL records the failure and returns from the test.
    FAIL();
  } catch (CMyException* e) {
    // The exception is thrown as a pointer, so the handler owns it; the unique_ptr frees it even
    // if a later check leaves the block early.
    std::unique_ptr<CMyException> own(e);
    EXPECT_EQ(own->m_sText,
              u"PID field data is invalid\nEnter a hexadecimal number of up to four digits, with "
              u"or without 0x (1d5c or 0x1d5c, as lsusb shows it), or Any.");
  }
}

// The first tier sits in the lowest byte and later tiers go up from there: "1-2-3" is 1 + (2 << 8)
// + (3 << 16) = 0x030201. Eight tiers fill the 64 bits, which is why a ninth is refused. A star is
// stored as 0xFF, the same byte as port 255.
TEST(DlgPortTextTest, ParseAndFormatTable) {
  struct Case {
    const char16_t* text;
    ULONGLONG location;
    bool error;
  } cases[] = {
      {u"1-2-3", 0x030201ULL, false},
      {u"1-*", 0xFF01ULL, false},
      {u"Any", ~0ULL, false},
      {u"", ~0ULL, false},
      {u"1-2-3-4-5-6-7-8", 0x0807060504030201ULL, false},
      {u"255", 0xFFULL, false},
      // Refused whole: no part is guessed at.
      {u"x-2", ~0ULL, true},
      {u"1-2-3-4-5-6-7-8-9", ~0ULL, true},  // nine tiers
      {u"1-99999999999", ~0ULL, true},
      {u"300", ~0ULL, true},  // above 255, not cut to 8 bits
      {u"0-0", ~0ULL, true},
      {u"*-1", ~0ULL, true},  // the first tier is a real port
      {u"1--2", ~0ULL, true},
      {u"1-2-", ~0ULL, true},
  };
  for (const auto& c : cases) {
    // A fresh string per row, because an empty one is read as success. The return value cannot
    // show failure, since ~0 comes back both for "Any" and for refused text.
    std::u16string err;
    EXPECT_EQ(ParsePortText(c.text, &err), c.location);
    EXPECT_EQ(!err.empty(), c.error);
    if (c.error) {
      EXPECT_EQ(err, u"Port field data is invalid");
    }
  }
  EXPECT_EQ(FormatPortText(0x030201ULL), u"1-2-3");
  EXPECT_EQ(FormatPortText(~0ULL), u"Any");
  EXPECT_EQ(FormatPortText(0x0300ULL), u"");  // stops at the first 0 byte
  // A star does not survive a round trip as text: "1-*" is stored as 0xFF01 and comes back as
  // "1-255". Parsing that text again should still give the same byte, as 255 is a valid port
  // number.
  EXPECT_EQ(FormatPortText(0xFF01ULL), u"1-255");
}

// A fresh editor holds a rule whose identifiers and port match Any: 0xFFFF for the 16-bit ids and
// all bits set for the location. SampleRule builds on these defaults, so a change here also
// changes the records used by the tests below.
TEST(DlgRuleEditorLogicTest, NewRuleDefaults) {
  CRuleEditorLogic l;
  EXPECT_EQ(l.m_Rule.Interfaces[0], 0xFFFFFFFFu);
  EXPECT_EQ(l.m_Rule.wVid, 0xFFFF);
  // The braces copy the member into a temporary, so EXPECT_EQ binds its reference to a plain
  // ULONGLONG rather than to the record's field.
  EXPECT_EQ(ULONGLONG{l.m_Rule.u64PortLocation}, ~0ULL);
  EXPECT_EQ(l.m_Rule.bShare, 2);
  EXPECT_EQ(l.m_Rule.bEnable, 1);
  EXPECT_EQ(l.m_Rule.bForceDisconnect, 2);
  EXPECT_EQ(l.m_Rule.dwCachingLevel, 10u);
  EXPECT_EQ(l.DeviceFieldsOf().strSerial, u"Any");
}

// Starts from the editor's default record and then sets values that mostly differ from the
// defaults, such as bShare 1 against 2 and caching level 4 against 10. A field that Collect resets
// to its default therefore shows up in the comparison.
ApiRuleRecord SampleRule() {
  CRuleEditorLogic l;
  ApiRuleRecord r = l.m_Rule;
  r.nRuleId = 7;
  r.wVid = 0x1234;
  r.wPid = 0x5678;
  r.wRevision = 0x100;
  std::strcpy(r.szSerial, "SN42");
  r.u64PortLocation = 0x0201;
  r.wClass = 8;
  r.wSubClass = 6;
  r.wProtocol = 0x50;
  shellmodel::SetWide(r.szRuleName, u"My rule");
  r.dwTSmask = 3;
  r.bShare = 1;
  r.bRuleTTL = 2;
  r.bForceDisconnect = 1;
  r.dwPostponeShare = 1;
  shellmodel::SetWide(r.szNewSerial, u"NEW");
  shellmodel::SetWide(r.szNewName, u"Name");
  r.dwCachingLevel = 4;
  r.dwIsochCachingTime = 150;
  r.Interfaces[0] = 0;
  r.Interfaces[1] = 0xFFFFFFFFu;
  r.dwDeviceType = 5;
  return r;
}

// Plays a user who presses OK without editing: the four field structs go straight from the logic
// back into Collect. The shown flag is set alike on the four pages, so a caller can compare pages
// that were opened with pages that were not.
void CollectAll(CRuleEditorLogic& l, bool shown, std::u16string* portError = nullptr) {
  auto d = l.DeviceFieldsOf();
  auto a = l.ActionFieldsOf();
  auto c = l.AccessFieldsOf();
  auto t = l.TroubleFieldsOf();
  d.bShown = a.bShown = c.bShown = t.bShown = shown;
  l.Collect(shellmodel::Wide(l.m_Rule.szRuleName), d, a, c, t, portError);
}

TEST(DlgRuleEditorLogicTest, RoundTripKeepsTheRecord) {
  for (bool shown : {false, true}) {
    CRuleEditorLogic l;
    l.m_Rule = SampleRule();
    l.m_strTags = u"office,lab";
    CollectAll(l, shown);
    ApiRuleRecord want = SampleRule();
    // Compares raw bytes, not fields, so leftovers behind a text's terminator count too. A
    // rewritten string must leave its buffer exactly as SampleRule fills it.
    EXPECT_EQ(std::memcmp(&l.m_Rule, &want, sizeof(want)), 0) << "shown " << shown;
    EXPECT_EQ(l.m_strTags, u"office,lab");
  }
}

// A fixed rule's check box is ticked and disabled: opening the Action page changes nothing.
TEST(DlgRuleEditorLogicTest, FixedRuleKeepsEnableWhetherOrNotActionPageShown) {
  for (bool shown : {false, true}) {
    CRuleEditorLogic l;
    l.m_Rule = SampleRule();
    // The value 2 marks the fixed rule. The check box carries just a bool, so a plain copy from a
    // ticked box would turn 2 into 1 and lose the mark.
    l.m_Rule.bEnable = 2;
    CollectAll(l, shown);
    EXPECT_EQ(l.m_Rule.bEnable, 2) << shown;
  }
  // An ordinary rule still follows the box.
  CRuleEditorLogic l;
  l.m_Rule = SampleRule();
  auto a = l.ActionFieldsOf();
  a.bShown = true;
  a.bEnable = false;
  l.Collect(u"r", l.DeviceFieldsOf(), a, l.AccessFieldsOf(), l.TroubleFieldsOf(), nullptr);
  EXPECT_EQ(l.m_Rule.bEnable, 0);
}

// CachingLevel 0 stands for the default 10: it shows as 10 and stays 0 unless moved.
TEST(DlgRuleEditorLogicTest, CachingLevelZeroIsTheDefault) {
  struct Case {
    DWORD stored;
    int shown;
    int slider;  // what the user leaves the slider at
    DWORD written;
  } cases[] = {{0, 10, 10, 0}, {0, 10, 3, 3}, {4, 4, 4, 4}, {4, 4, 10, 10}, {99, 10, 10, 10}};
  for (const Case& c : cases) {
    CRuleEditorLogic l;
    l.m_Rule = SampleRule();
    l.m_Rule.dwCachingLevel = c.stored;
    auto t = l.TroubleFieldsOf();
    EXPECT_EQ(t.nApproximation, c.shown) << c.stored;
    t.bShown = true;
    t.nApproximation = c.slider;
    l.Collect(u"r", l.DeviceFieldsOf(), l.ActionFieldsOf(), l.AccessFieldsOf(), t, nullptr);
    EXPECT_EQ(l.m_Rule.dwCachingLevel, c.written) << c.stored << " " << c.slider;
  }
}

// Every numeric field of the editor refuses OK with its labelled text, naming the field.
TEST(DlgRuleEditorLogicTest, BadNumbersRefuseOkWithTheFieldsName) {
  struct Case {
    const char* field;
    const char16_t* text;
    const char16_t* message;
  } cases[] = {
      {"vid", u"1G", u"VID field data is invalid"},
      {"pid", u"70000", u"PID field data is invalid"},
      {"rev", u"0x12345", u"Rev. field data is invalid"},
      {"class", u"-1", u"Class field data is invalid"},
      {"port", u"1-300", u"Port field data is invalid"},
      {"caching", u"12ms", u"Caching time field data is invalid"},
      {"caching", u"99999999999", u"Caching time field data is invalid"},
  };
  // A new logic object per row keeps one refused value from affecting the next row. The sample
  // record is valid, so the field replaced by the row is the one that can cause the refusal.
  for (const Case& c : cases) {
    CRuleEditorLogic l;
    l.m_Rule = SampleRule();
    const ApiRuleRecord before = l.m_Rule;
    auto d = l.DeviceFieldsOf();
    auto t = l.TroubleFieldsOf();
    d.bShown = t.bShown = true;
    const std::string field = c.field;
    if (field == "vid") d.strVid = c.text;
    if (field == "pid") d.strPid = c.text;
    if (field == "rev") d.strRev = c.text;
    if (field == "class") d.strClass = c.text;
    if (field == "port") d.strPort = c.text;
    if (field == "caching") t.strCachingTime = c.text;
    // Stays empty if Collect does not throw, so a value wrongly accepted fails the message
    // comparison below.
    std::u16string message;
    try {
      // The port error pointer is null here, yet the port row still expects its text, so that text
      // has to travel in the exception as well.
      l.Collect(u"r", d, l.ActionFieldsOf(), l.AccessFieldsOf(), t, nullptr);
    } catch (CMyException* e) {
      std::unique_ptr<CMyException> own(e);
      message = own->m_sText;
    }
    // The identifiers' texts go on with a line naming the forms they take.
    const bool id = field == "vid" || field == "pid" || field == "rev" || field == "class";
    EXPECT_EQ(message, id ? std::u16string(c.message) + u"\n" + kFieldForms : c.message)
        << c.field;
    if (field == "vid") {
      EXPECT_EQ(l.m_Rule.wVid, before.wVid);  // nothing half-read is kept
    }
  }
}

// Strict means that VID and PID are both given and that a serial or a port narrows the match
// further. The first row fails for lack of either one; the last two fail because an id is Any,
// even with a serial present.
TEST(DlgRuleEditorLogicTest, StrictnessOfUntilUnplug) {
  struct Case {
    const char16_t *vid, *pid, *serial, *port;
    bool ok;
  } cases[] = {
      {u"0x1", u"0x2", u"Any", u"Any", false},
      {u"0x1", u"0x2", u"SN", u"Any", true},
      {u"0x1", u"0x2", u"Any", u"1-2", true},
      {u"Any", u"0x2", u"SN", u"1-2", false},
      {u"0x1", u"Any", u"SN", u"Any", false},
  };
  for (const auto& c : cases) {
    CRuleEditorLogic l;
    auto d = l.DeviceFieldsOf();
    d.bShown = true;
    d.strVid = c.vid;
    d.strPid = c.pid;
    d.strSerial = c.serial;
    d.strPort = c.port;
    auto a = l.ActionFieldsOf();
    a.bShown = true;
    // Index 1 is the "Until device unplug" choice that brings in the strictness check.
    a.nTTL = 1;
    bool ok = true;
    try {
      l.Collect(u"r", d, a, l.AccessFieldsOf(), l.TroubleFieldsOf(), nullptr);
    } catch (CMyException* e) {
      std::unique_ptr<CMyException> own(e);
      EXPECT_EQ(own->m_sText,
                u"Rule with action persistence \"Until device unplug\" must be strict");
      ok = false;
    }
    // Checks the accepted rows too: ok stays true unless the handler ran.
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(DlgRuleEditorLogicTest, PasswordRules) {
  struct Case {
    bool protect, edited;
    const char16_t* typed;
    DWORD wantProtected;
    const char16_t* wantPass;
  } cases[] = {
      {true, false, u"*********", 1, u"stored"},  // untouched placeholder: stored one kept
      {true, true, u"newpass", 1, u"newpass"},
      {true, true, u"", 0, u""},  // emptied: protection off
      {false, false, u"*********", 0, u""},
      {false, true, u"typed", 0, u""},
  };
  for (const auto& c : cases) {
    CRuleEditorLogic l;
    // Each row starts from a protected rule with a stored password, so the expected values show
    // whether Collect kept, replaced or erased it.
    l.m_Rule.dwPasswordProtected = 1;
    shellmodel::SetWide(l.m_Rule.szDevicePass, u"stored");
    auto acc = l.AccessFieldsOf();
    EXPECT_EQ(acc.strPassword, u"*********");  // the stored password never reaches the box
    acc.bShown = true;
    acc.bProtect = c.protect;
    // The edited flag, not the text, tells a typed password from the placeholder. Without it, the
    // nine asterisks of the first row would be saved as the password.
    acc.bEdited = c.edited;
    acc.strPassword = c.typed;
    l.Collect(u"r", l.DeviceFieldsOf(), l.ActionFieldsOf(), acc, l.TroubleFieldsOf(), nullptr);
    EXPECT_EQ(l.m_Rule.dwPasswordProtected, c.wantProtected);
    EXPECT_EQ(shellmodel::Wide(l.m_Rule.szDevicePass), c.wantPass);
  }
}

// Collect writes fields as it goes and does not roll back. When the PID is refused, the VID parsed
// before it is already in m_Rule, so a caller that needs the old record after a failure must keep
// its own copy.
TEST(DlgRuleEditorLogicTest, BadFieldStopsAndKeepsEarlierFields) {
  CRuleEditorLogic l;
  auto d = l.DeviceFieldsOf();
  d.bShown = true;
  d.strVid = u"0x1A";
  d.strPid = u"zz";
  EXPECT_THROW(
      {
        try {
          l.Collect(u"r", d, l.ActionFieldsOf(), l.AccessFieldsOf(), l.TroubleFieldsOf(), nullptr);
        } catch (CMyException* e) {
          std::unique_ptr<CMyException> own(e);
          EXPECT_EQ(own->m_sText,
              u"PID field data is invalid\nEnter a hexadecimal number of up to four digits, with "
              u"or without 0x (1d5c or 0x1d5c, as lsusb shows it), or Any.");
          // Throws a plain int once the text is checked, so EXPECT_THROW can see that a refusal
          // happened while the CMyException is freed here.
          throw 1;
        }
      },
      int);
  // "0x1A" is 26 in decimal.
  EXPECT_EQ(l.m_Rule.wVid, 26);
}

TEST(DlgRuleEditorLogicTest, TagsLoseBackslashAndPercent) {
  CRuleEditorLogic l;
  auto a = l.ActionFieldsOf();
  a.bShown = true;
  a.bTags = true;
  // The doubled backslash is a C++ escape, so the tag text has five characters, two of which are
  // dropped.
  a.strTags = u"a\\b%c";
  l.Collect(u"r", l.DeviceFieldsOf(), a, l.AccessFieldsOf(), l.TroubleFieldsOf(), nullptr);
  EXPECT_EQ(l.m_strTags, u"abc");
}

TEST(DlgRuleEditorLogicTest, PortTextAnyAndRefusedZero) {
  CRuleEditorLogic l;
  auto d = l.DeviceFieldsOf();
  d.bShown = true;
  d.strPort = u"Any";
  // The first Collect succeeds and sets the location to Any; the same field struct is then reused
  // with a bad port.
  l.Collect(u"r", d, l.ActionFieldsOf(), l.AccessFieldsOf(), l.TroubleFieldsOf(), nullptr);
  EXPECT_EQ(ULONGLONG{l.m_Rule.u64PortLocation}, ~0ULL);
  d.strPort = u"0-0";
  std::u16string portError;
  EXPECT_THROW(
      {
        try {
          l.Collect(u"r", d, l.ActionFieldsOf(), l.AccessFieldsOf(), l.TroubleFieldsOf(), &portError);
        } catch (CMyException* e) {
          std::unique_ptr<CMyException> own(e);
          throw 1;
        }
      },
      int);
  // When the caller passes a string, the port text is put there in addition to the throw.
  EXPECT_EQ(portError, u"Port field data is invalid");
}

// The tail behind the record is a length word, then an item type, a text length in bytes and
// UTF-16 text. The length word counts what follows it: 4 + 4 + 6 = 14 for "abc". A length that
// does not fit or an unknown type gives empty text rather than a partial read.
TEST(DlgTagPacketTest, TailTable) {
  auto packet = [](std::vector<uint32_t> words, std::u16string text) {
    // The record itself is left zeroed, as these cases differ in the tail alone.
    std::vector<BYTE> p(sizeof(ApiRuleRecord), 0);
    for (uint32_t w : words) {
      BYTE b[4];
      // The words are copied in the host's byte order, and memcpy avoids writing through a
      // misaligned pointer.
      std::memcpy(b, &w, 4);
      p.insert(p.end(), b, b + 4);
    }
    const BYTE* t = reinterpret_cast<const BYTE*>(text.data());
    p.insert(p.end(), t, t + text.size() * 2);
    return p;
  };
  auto p1 = packet({14, 1, 6}, u"abc");
  EXPECT_EQ(TagTextOfPacket(p1.data(), p1.size()), u"abc");
  auto p2 = packet({2}, u"");
  EXPECT_EQ(TagTextOfPacket(p2.data(), p2.size()), u"");
  auto p3 = packet({14, 2, 6}, u"abc");  // wrong item type
  EXPECT_EQ(TagTextOfPacket(p3.data(), p3.size()), u"");
  // The item claims 60 bytes of text where 6 remain.
  auto p4 = packet({14, 1, 60}, u"abc");  // text longer than the tail
  EXPECT_EQ(TagTextOfPacket(p4.data(), p4.size()), u"");
  // The outer length claims 400 bytes, although the item inside is well formed.
  auto p5 = packet({400, 1, 6}, u"abc");  // tail longer than the packet
  EXPECT_EQ(TagTextOfPacket(p5.data(), p5.size()), u"");
}

// Rows follow the map's id order, so rule 1 comes first although it was added second, and a device
// row follows the rule whose id it carries.
TEST(DlgRulesRowsTest, RowsAndStates) {
  std::map<DWORD, ApiRuleRecord> rules;
  ApiRuleRecord r{};
  r.nRuleId = 2;
  shellmodel::SetWide(r.szRuleName, u"B");
  r.bEnable = 2;
  r.bShare = 1;
  rules[2] = r;
  // The record is reused, so rule 1 keeps bShare 1 from rule 2. Its action still reads "Disabled",
  // which shows that bEnable 0 outranks the share setting.
  r.nRuleId = 1;
  shellmodel::SetWide(r.szRuleName, u"A");
  r.bEnable = 0;
  rules[1] = r;
  std::map<DWORD, ApiDeviceRecord> devices;
  ApiDeviceRecord d{};
  d.nRuleId = 2;
  d.dwState = 5;
  d.dwClientAddress = 0x0100007F;
  shellmodel::SetWide(d.szName, u"  Stick  ");
  devices[10] = d;
  auto rows = BuildRuleRows(rules, devices);
  // ASSERT rather than EXPECT, because the lines below index the vector and would read past its
  // end if rows were missing.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].strTitle, u"A");
  EXPECT_EQ(rows[0].strAction, u"Disabled");
  EXPECT_EQ(rows[1].strAction, u"Share - Permanent");
  EXPECT_TRUE(rows[2].bDevice);
  EXPECT_EQ(rows[2].nRuleId, 2u);
  EXPECT_EQ(rows[2].strTitle, u"Stick");
  EXPECT_EQ(rows[2].strState, u"Connected");
  EXPECT_EQ(ProposedRuleName(0), u"Rule 0");
}

// The locations are 1-1, 1-2 and 1-4-2 with the first tier in the low byte. They share root port
// 1, so one root is expected with children 1, 2 and 4. Port 4 is not in the list itself and
// appears as a hub because 1-4-2 lies below it.
TEST(DlgPortTreeTest, HubsAndPorts) {
  // The callback names a device at a location; an empty string means the port has none, which
  // gives the bare "Port 2" and image 2.
  auto tree = BuildPortTree({0x0101, 0x0201, 0x020401}, [](ULONGLONG loc) {
    return loc == 0x0101 ? std::u16string(u"Mouse") : std::u16string();
  });
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].strText, u"Port 1: USB Root Hub");
  ASSERT_EQ(tree[0].Children.size(), 3u);
  EXPECT_EQ(tree[0].Children[0].strText, u"Port 1: Mouse");
  EXPECT_EQ(tree[0].Children[0].nImage, 1);
  EXPECT_EQ(tree[0].Children[1].strText, u"Port 2");
  EXPECT_EQ(tree[0].Children[1].nImage, 2);
  EXPECT_EQ(tree[0].Children[2].strText, u"Port 4: Generic USB Hub");
  ASSERT_EQ(tree[0].Children[2].Children.size(), 1u);
  // A node's prefix holds the path from the root down to it, so for this leaf it equals the full
  // location.
  EXPECT_EQ(tree[0].Children[2].Children[0].u64Prefix, 0x020401u);
  // A wanted location that is not in the list falls back to the first entry, one that is present
  // is kept, and an empty list gives ~0, the value for Any.
  EXPECT_EQ(ChoosePortLocation({0x0101, 0x0201}, 0x0909), 0x0101u);
  EXPECT_EQ(ChoosePortLocation({0x0101, 0x0201}, 0x0201), 0x0201u);
  EXPECT_EQ(ChoosePortLocation({}, 0x0201), ~0ULL);
}

}  // namespace

namespace {

// Records the preferences sheet's writes through the API table.
struct PrefsCalls {
  // Call names in the order they arrive, so tests can check both which groups were sent and their
  // sequence.
  std::vector<std::string> order;
  ApiAdditionalOptions options{};
  PasswordSettings password{};
  CertificateSettings ssl{};
  // What the fake ZqVenSslEnable returns; a test sets it to nonzero to play a refusal.
  uint32_t sslResult = 0;
};
// The recorders capture nothing, so they reach the current test's records through this pointer. It
// is valid between SetUp and TearDown.
PrefsCalls* g_calls = nullptr;

class DlgPreferencesWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = &calls;
    // The table is global to the process, so it is copied before the entries are replaced; without
    // the restore in TearDown, later tests would call recorders with a null g_calls.
    saved = g_ZqVenApi;
    // The comma expression logs the call and then yields 0, which WritePreferences takes as
    // success. The other recorders use the same form.
    g_ZqVenApi.ZqVenSetUPnPState = [](uint32_t) -> uint32_t { return g_calls->order.push_back("upnp"), 0; };
    g_ZqVenApi.ZqVenSetServerTCP = [](uint16_t) -> uint32_t { return g_calls->order.push_back("tcp"), 0; };
    g_ZqVenApi.ZqVenSetPassword = [](const PasswordSettings* p) -> uint32_t {
      g_calls->password = *p;
      return g_calls->order.push_back("password"), 0;
    };
    g_ZqVenApi.ZqVenSetAdditionalOptions = [](const ApiAdditionalOptions* o) -> uint32_t {
      g_calls->options = *o;
      return g_calls->order.push_back("options"), 0;
    };
    g_ZqVenApi.ZqVenSetAliasSettings = [](const char16_t*, uint32_t, uint32_t, uint32_t*) -> uint32_t {
      return g_calls->order.push_back("alias"), 0;
    };
    g_ZqVenApi.ZqVenLogSetLevel = [](uint32_t) -> uint32_t { return g_calls->order.push_back("level"), 0; };
    g_ZqVenApi.ZqVenSslEnable = [](const CertificateSettings* c) -> uint32_t {
      g_calls->ssl = *c;
      g_calls->order.push_back("sslenable");
      return g_calls->sslResult;
    };
    g_ZqVenApi.ZqVenSslDisable = []() -> uint32_t { return g_calls->order.push_back("ssldisable"), 0; };
    // The groups are marked as read, since a group that was not read is not written back. Tests
    // clear these flags to check that.
    read.bCertRead = true;
    read.bPortRead = read.bUPnPRead = read.bAliasRead = read.bOptionsRead = read.bPasswordRead =
        read.bLogLevelRead = true;
    read.Options = {0, 30, 60, 0, 1};
    read.Password.UsePassword = 1;
    shellmodel::SetWide(read.Password.Password, u"secret");
    read.Cert.UseSrvCertificates = 1;
    read.Cert.UseMask = 2;
    shellmodel::SetWide(read.Cert.PathToSrvCert, u"/c.pem");
    shellmodel::SetWide(read.Cert.PathToSrvPrivateKey, u"/k.pem");
    shellmodel::SetWide(read.Cert.PathToSrvCertAuthChain, u"/ca.pem");
    shellmodel::SetWide(read.Cert.PathToTrustedAuthorityCert, u"/list.pem");
    shellmodel::SetWide(read.Cert.PathToRevocationList, u"/crl.pem");
  }
  void TearDown() override {
    g_ZqVenApi = saved;
    g_calls = nullptr;
  }
  ZqVenApiTable saved;
  PrefsCalls calls;
  PreferencesRead read;
};

// PagesFromRead followed by WritePreferences has to be neutral: a page value that does not compare
// equal to what it was built from would cause a needless write here.
TEST_F(DlgPreferencesWriteTest, OkWithoutChangesSendsNothing) {
  const PreferencesPages pages = PagesFromRead(read);
  const PreferencesWriteResult r = WritePreferences(&read, pages);
  EXPECT_EQ(r.dwResult, 0u);
  EXPECT_TRUE(calls.order.empty());  // the password above all is not sent again
}

// Each changed group goes alone, and only when it was read.
TEST_F(DlgPreferencesWriteTest, OnlyChangedGroupsThatWereReadAreWritten) {
  struct Case {
    const char* name;
    std::function<void(PreferencesPages&)> change;
    std::vector<std::string> calls;
  } cases[] = {
      {"upnp", [](PreferencesPages& p) { p.dwUPnP = 1; }, {"upnp"}},
      {"port", [](PreferencesPages& p) { p.dwTcpPort = 4000; }, {"tcp"}},
      {"password typed", [](PreferencesPages& p) {
         p.bPasswordEdited = true;
         p.strPassword = u"other";
       }, {"password"}},
      {"same password typed", [](PreferencesPages& p) {
         p.bPasswordEdited = true;
         p.strPassword = u"secret";
       }, {}},
      {"protection off", [](PreferencesPages& p) { p.dwUsePassword = 0; }, {"password"}},
      {"ping", [](PreferencesPages& p) { p.strPingInterval = u"45"; }, {"options"}},
      {"alias", [](PreferencesPages& p) { p.strAlias = u"desk"; }, {"alias"}},
      {"level", [](PreferencesPages& p) {
         p.dwLogLevel = 2;
         p.bLogLevelChanged = true;
       }, {"level"}},
  };
  for (const Case& c : cases) {
    for (bool readOk : {true, false}) {
      // WritePreferences may update the record it is given, so each run works on a copy and the
      // fixture's values stay as SetUp left them.
      PreferencesRead r = read;
      r.bPortRead = r.bUPnPRead = r.bAliasRead = r.bOptionsRead = r.bPasswordRead =
          r.bLogLevelRead = readOk;
      PreferencesPages pages = PagesFromRead(r);
      c.change(pages);
      // The recorder lives as long as the test, so calls from the previous run must be dropped
      // first.
      calls.order.clear();
      EXPECT_EQ(WritePreferences(&r, pages).dwResult, 0u) << c.name;
      EXPECT_EQ(calls.order, readOk ? c.calls : std::vector<std::string>{}) << c.name << readOk;
    }
  }
}

// A refusal stops the write on its page with its text; what was written is not sent again.
TEST_F(DlgPreferencesWriteTest, RefusedGroupKeepsItsPageAndTheRestWaits) {
  g_ZqVenApi.ZqVenSetAliasSettings = [](const char16_t*, uint32_t, uint32_t, uint32_t*) -> uint32_t {
    g_calls->order.push_back("alias");
    return 8;
  };
  PreferencesPages pages = PagesFromRead(read);
  pages.dwTcpPort = 4000;
  pages.strAlias = u"desk";
  pages.dwLogLevel = 3;
  pages.bLogLevelChanged = true;
  PreferencesWriteResult r = WritePreferences(&read, pages);
  EXPECT_EQ(r.dwResult, 8u);
  EXPECT_EQ(r.nPage, kPageNetwork);
  EXPECT_EQ(r.strMessage, TlsErrorText(8));
  EXPECT_EQ(calls.order, (std::vector<std::string>{"tcp", "alias"}));
  g_ZqVenApi.ZqVenSetAliasSettings = [](const char16_t*, uint32_t, uint32_t, uint32_t*) -> uint32_t {
    return g_calls->order.push_back("alias"), 0;
  };
  // Leaves just the retry's calls in the list for the last comparison.
  calls.order.clear();
  r = WritePreferences(&read, pages);
  EXPECT_EQ(r.dwResult, 0u);
  EXPECT_EQ(calls.order, (std::vector<std::string>{"alias", "level"}));
}

// The options go out as one record, and a valid word marks which part of it changed. A new ping
// interval sets the ping word and leaves the sleep word at 0, and the other way round.
TEST_F(DlgPreferencesWriteTest, ValidWordsFollowTheChanges) {
  PreferencesPages pages = PagesFromRead(read);
  pages.strPingInterval = u"45";
  ApiAdditionalOptions o = OptionsToWrite(read, pages);
  EXPECT_EQ(o.dwPingValid, 1u);
  EXPECT_EQ(o.dwPingInterval, 45u);
  EXPECT_EQ(o.dwSleepValid, 0u);
  pages = PagesFromRead(read);
  pages.dwPreventSleep = 2;
  o = OptionsToWrite(read, pages);
  EXPECT_EQ(o.dwPingValid, 0u);
  EXPECT_EQ(o.dwSleepValid, 1u);
  EXPECT_EQ(o.dwPreventSleep, 2u);
}

// TlsChange returns 0 for nothing to do, 1 for enable with the filled record and 2 for disable.
// Disabling counts as a change only if the read settings had certificates in use, which the last
// two checks show.
TEST_F(DlgPreferencesWriteTest, TlsChanges) {
  CertificateSettings rec;
  PreferencesPages pages = PagesFromRead(read);
  EXPECT_EQ(TlsChange(read, pages, &rec), 0);
  pages.strCaChain = u"/ca2.pem";
  ASSERT_EQ(TlsChange(read, pages, &rec), 1);
  EXPECT_EQ(shellmodel::Wide(rec.PathToSrvCertAuthChain), u"/ca2.pem");
  // Client list off: bits 4 and 8 stay clear, the list and revocation paths keep what was read.
  pages = PagesFromRead(read);
  // These boxes and the new path belong to the client list, which is off in the read mask of 2, so
  // they must not reach the record.
  pages.bRevocation = pages.bCommonName = true;
  pages.strRevocation = u"/other.pem";
  TlsChange(read, pages, &rec);
  EXPECT_EQ(rec.UseMask, 2u);
  EXPECT_EQ(shellmodel::Wide(rec.PathToRevocationList), u"/crl.pem");
  pages = PagesFromRead(read);
  pages.bTlsEnabled = false;
  EXPECT_EQ(TlsChange(read, pages, &rec), 2);
  read.Cert.UseSrvCertificates = 0;
  EXPECT_EQ(TlsChange(read, pages, &rec), 0);
}

TEST_F(DlgPreferencesWriteTest, RefusedEnableIsReportedWithItsText) {
  PreferencesPages pages = PagesFromRead(read);
  pages.strCert = u"/new.pem";
  // Makes the recorder answer 5, so the enable call is made and logged but reported as refused.
  calls.sslResult = 5;
  const PreferencesWriteResult r = WritePreferences(&read, pages);
  EXPECT_EQ(r.dwResult, 5u);
  EXPECT_EQ(r.nPage, kPageSecurity);
  EXPECT_EQ(r.strMessage, u"Wrong path to certificate or private key file");
  EXPECT_EQ(calls.order.back(), "sslenable");
  EXPECT_EQ(TlsErrorText(5), u"Wrong path to certificate or private key file");
  // Code 3 gets the general text, unlike 5, which has its own.
  EXPECT_EQ(TlsErrorText(3), u"Error while applying SSL settings");
}

// The page checks return an error text, and an empty one means the page may close. Ports run from
// 1 to 65535; the certificate is asked for before the key, so a page lacking both reports the
// certificate.
TEST(DlgPreferencesChecksTest, PageChecks) {
  struct Case {
    const char16_t* text;
    bool ok;
  } cases[] = {{u"0", false}, {u"70000", false}, {u"1", true}, {u"65535", true}, {u"abc", false}, {u"", false}};
  for (const auto& c : cases) {
    uint32_t port = 0;
    EXPECT_EQ(CheckNetworkPage(c.text, &port).empty(), c.ok);
  }
  // A positive step lowers the port and a negative one raises it: 100 with -1 gives 101. Going
  // below the range wraps, so 0 with 1 gives 65535.
  EXPECT_EQ(SpinPort(0, 1), 65535u);
  EXPECT_EQ(SpinPort(100, -1), 101u);
  PreferencesPages p;
  p.bTlsEnabled = true;
  EXPECT_EQ(CheckSecurityPage(p), u"You have to specify server authentication certificate");
  p.strCert = u"/c";
  EXPECT_EQ(CheckSecurityPage(p), u"You have to specify server private key");
  p.strKey = u"/k";
  EXPECT_TRUE(CheckSecurityPage(p).empty());
  // Every level the service can have has its item.
  for (uint32_t level = 0; level <= 3; ++level) {
    EXPECT_EQ(LogLevelIndex(level), static_cast<int>(level));
    EXPECT_EQ(LogLevelOfIndex(LogLevelIndex(level)), level);
  }
  // A level above the known ones is shown as the last item, index 3, so the list still has a
  // selection.
  EXPECT_EQ(LogLevelIndex(7), 3);
  EXPECT_EQ(std::size(kLogLevelNames), 4u);
  EXPECT_TRUE(CheckPingTimes(u"30", u"9999").empty());
  // The second character is the letter O, not a zero, so this checks that reading does not stop at
  // the 3 and accept it.
  EXPECT_EQ(CheckPingTimes(u"3O", u"60"), u"Ping interval field data is invalid");
  EXPECT_EQ(CheckPingTimes(u"30", u"10000"), u"Ping timeout field data is invalid");
  EXPECT_EQ(CheckPingTimes(u"", u"60"), u"Ping interval field data is invalid");
  // Leading and trailing spaces and backslashes are stripped; the doubled ones in the source are
  // escapes for two before the name and one after.
  EXPECT_EQ(HostFromBrowseName(u" \\\\HOST\\ "), u"HOST");
}

}  // namespace
