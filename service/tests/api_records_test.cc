// API records: the bytes the service writes, read back at their documented offsets, and the
// conversions between the engine's objects and the records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/yorbkit/base64.h"
#include "pal/byte_order.h"
#include "service/api_records.h"

namespace {

// Offsets are plain byte counts from the start of a record or message. Some, such as 518 in the
// callback record and 13 in a message, are not multiples of four, so values are fetched through a
// byte pointer, not a cast to a wider type.
DWORD U32(const void* base, size_t off) {
  return pal::GetLe32(static_cast<const BYTE*>(base) + off);
}
WORD U16(const void* base, size_t off) {
  return pal::GetLe16(static_cast<const BYTE*>(base) + off);
}
// The limit counts UTF-16 units, not bytes, and the default fits the 256-unit text fields. Tag
// text has no terminator and needs its exact count: after "abc" only one byte of the message is
// left, so reading a fourth unit would run past the end.
std::u16string Wide(const void* base, size_t off, size_t chars = 256) {
  return ApiReadWide(static_cast<const BYTE*>(base) + off, chars);
}

// The id, interface count, state, type and rule id all differ, so two of them written in each
// other's place show up at the offsets. State 5 is one that the share and postpone flags leave
// alone.
ApiDeviceFacts SampleDevice() {
  ApiDeviceFacts f;
  f.nUniqId = 12;
  f.nInterfaceCount = 2;
  f.dwState = 5;
  f.dwDeviceType = 3;
  f.nRuleId = 4;
  f.wVid = 0x1234;
  f.wPid = 0xABCD;
  f.wRevision = 0x0200;
  f.strSerial = "SN-77";
  f.u64PortLocation = 0x0000000000030201ull;
  f.bHasClass = true;
  f.firstClass = {8, 6, 0x50};
  f.dwClientAddress = 0x0100007F;
  f.strName = u"Flash Disk";
  f.strNickName = u"stick";
  f.bNickNameSet = true;
  f.bTls = true;
  f.strCertCommonName = u"client-cn";
  f.strTlsDescription = u"TLSv1.3 TLS_AES_256_GCM_SHA384";
  f.strClientIdentify = u"lab-pc";
  return f;
}

TEST(ApiRecords, DeviceRecordBytesAtTheirOffsets) {
  ApiDeviceRecord r;
  ApiBuildDeviceRecord(SampleDevice(), &r);
  const BYTE* b = reinterpret_cast<const BYTE*>(&r);
  EXPECT_EQ(U16(b, 0), 0x1234);
  EXPECT_EQ(U16(b, 2), 0xABCD);
  EXPECT_EQ(U16(b, 4), 0x0200);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 6), "SN-77");
  // The port location goes out low byte first: 0x030201 becomes 01, 02, 03 from offset 262,
  // directly behind the 256-byte serial.
  EXPECT_EQ(b[262], 0x01);
  EXPECT_EQ(b[263], 0x02);
  EXPECT_EQ(b[264], 0x03);
  EXPECT_EQ(U16(b, 270), 8);
  EXPECT_EQ(U16(b, 272), 6);
  EXPECT_EQ(U16(b, 274), 0x50);
  EXPECT_EQ(U32(b, 276), 5u);
  EXPECT_EQ(U32(b, 280), 3u);
  EXPECT_EQ(U32(b, 284), 4u);
  EXPECT_EQ(U32(b, 288), 12u);
  EXPECT_EQ(U32(b, 292), 0x0100007Fu);
  EXPECT_EQ(Wide(b, 296), u"Flash Disk");
  EXPECT_EQ(Wide(b, 808), u"stick");
  EXPECT_EQ(U32(b, 1320), 0xFFFFFFFFu);
  EXPECT_EQ(U32(b, 1324), 2u);
  EXPECT_EQ(U32(b, 1328), 1u);
  EXPECT_EQ(U32(b, 1332), 1u);
  EXPECT_EQ(Wide(b, 1336), u"client-cn");
  EXPECT_EQ(Wide(b, 1848), u"TLSv1.3 TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(Wide(b, 2360), u"lab-pc");
}

// State 7 is reported as 6 only when the rule has both share and postpone set; with either flag
// missing it stays 7. States 5 and 9 pass through even with both flags, so the change depends on
// the state as well as on the rule.
TEST(ApiRecords, DeviceRecordStatesClassesAndLongTexts) {
  struct Case {
    DWORD state;
    BYTE share, postpone;
    DWORD want;
  } cases[] = {
      {7, 1, 1, 6},  // offered, switched over on demand
      {7, 1, 0, 7},
      {7, 0, 1, 7},
      {5, 1, 1, 5},
      {9, 1, 1, 9},
  };
  for (const Case& c : cases) {
    ApiDeviceFacts f = SampleDevice();
    f.dwState = c.state;
    f.bRuleShare = c.share;
    f.bRulePostponeShare = c.postpone;
    ApiDeviceRecord r;
    ApiBuildDeviceRecord(f, &r);
    EXPECT_EQ(r.dwState, c.want) << c.state << " " << int(c.share) << " " << int(c.postpone);
  }
  ApiDeviceFacts f = SampleDevice();
  f.bHasClass = false;
  // Both texts are longer than their fields, 400 units against 256 and 300 bytes against 256, so
  // the builder has to cut them and still leave room for a terminator.
  f.strName.assign(400, u'n');
  f.strSerial.assign(300, 's');
  ApiDeviceRecord r;
  ApiBuildDeviceRecord(f, &r);
  const BYTE* b = reinterpret_cast<const BYTE*>(&r);
  // A device without a class gets 0xFFFF in all three words, since 0 would read as a real class
  // number.
  EXPECT_EQ(U16(b, 270), 0xFFFF);
  EXPECT_EQ(U16(b, 272), 0xFFFF);
  EXPECT_EQ(U16(b, 274), 0xFFFF);
  EXPECT_EQ(Wide(b, 296).size(), 255u);  // cut, terminated inside the field
  // 296 + 510 is the last of the name's 256 units; the nickname starts right behind it at 808.
  EXPECT_EQ(U16(b, 296 + 510), 0);
  EXPECT_EQ(b[6 + 255], 0);
  EXPECT_EQ(Wide(b, 808), u"stick");  // the next field is untouched by the long name
}

// The rule has two class triples and two interfaces because the record treats them differently: it
// keeps the first triple alone but a whole list of interfaces. The stored password is not empty,
// which is what makes the record's protected flag 1.
UsbDevRule SampleRule() {
  UsbDevRule rule;
  rule.RuleId = 31;
  rule.Info.Vid = 0x0781;
  rule.Info.Pid = 0x5567;
  rule.Info.bcdDevice = 0xFFFF;
  std::strcpy(rule.Info.Serial, "4C53");
  rule.Info.SetPortPath(0x0402);
  rule.Info.devclass = {{3, 1, 2}, {8, 6, 0x50}};
  rule.Info.devinterface = {0, 2};
  ApiWriteWide(rule.Rule.RuleName, 256, u"keyboard");
  ApiWriteWide(rule.Rule.DevicePass, 256, u"c2VjcmV0");
  ApiWriteWide(rule.Rule.NewName, 256, u"kbd");
  rule.Rule.Share = 1;
  rule.Rule.Enable = 2;
  rule.Rule.RuleTTL = 1;
  rule.Rule.CachingLevel = 7;
  rule.Rule.PostponeShare = 1;
  rule.Rule.IsochCachingTime = 150;
  rule.Rule.TSmask = 3;
  return rule;
}

TEST(ApiRecords, RuleRecordAsTheServiceSendsIt) {
  ApiRuleRecord r;
  ApiBuildRuleRecord(SampleRule(), 3, &r);
  const BYTE* b = reinterpret_cast<const BYTE*>(&r);
  EXPECT_EQ(U32(b, 0), 31u);
  EXPECT_EQ(U16(b, 4), 0x0781);
  EXPECT_EQ(U16(b, 6), 0x5567);
  EXPECT_EQ(U16(b, 8), 0xFFFF);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 10), "4C53");
  EXPECT_EQ(U32(b, 266), 0x0402u);
  EXPECT_EQ(U16(b, 274), 3);  // the first triple
  EXPECT_EQ(U16(b, 276), 1);
  EXPECT_EQ(U16(b, 278), 2);
  EXPECT_EQ(Wide(b, 280), u"keyboard");
  EXPECT_EQ(Wide(b, 792), u"");  // the password never leaves the service
  EXPECT_EQ(U32(b, 1304), 3u);
  EXPECT_EQ(b[1308], 1);
  EXPECT_EQ(b[1309], 2);
  EXPECT_EQ(b[1311], 1);
  EXPECT_EQ(U32(b, 1312), 1u);  // protected
  EXPECT_EQ(Wide(b, 1828), u"kbd");
  EXPECT_EQ(U32(b, 2340), 7u);
  EXPECT_EQ(U32(b, 2344), 1u);
  EXPECT_EQ(U32(b, 2348), 150u);
  // The interfaces 0 and 2 are followed by 0xFFFFFFFF as the end mark. Zero could not end the
  // list, because it is a valid interface number.
  EXPECT_EQ(U32(b, 2352), 0u);
  EXPECT_EQ(U32(b, 2356), 2u);
  EXPECT_EQ(U32(b, 2360), 0xFFFFFFFFu);
  EXPECT_EQ(U32(b, 3376), 3u);

  UsbDevRule bare = SampleRule();
  bare.Info.devclass.clear();
  bare.Info.devinterface.assign(300, 1);  // more than the record holds
  ApiWriteWide(bare.Rule.DevicePass, 256, u"");
  ApiBuildRuleRecord(bare, kApiDeviceTypeOther, &r);
  EXPECT_EQ(U16(b, 274), 0xFFFF);
  EXPECT_EQ(U16(b, 276), 0xFFFF);
  EXPECT_EQ(U16(b, 278), 0xFFFF);
  EXPECT_EQ(U32(b, 1312), 0u);
  EXPECT_EQ(U32(b, 3376), 11u);
  // The array has 256 words, from 2352 up to 3376. Of the 300 interfaces 255 are kept, in slots 0
  // to 254, and slot 255 holds the end mark, so the word at 3376 is not overwritten.
  EXPECT_EQ(U32(b, 2352 + 4 * 254), 1u);
  EXPECT_EQ(U32(b, 2352 + 4 * 255), 0xFFFFFFFFu);  // the end stays inside the array
}

TEST(ApiRecords, ExtendedRuleNotificationCarriesTheTagText) {
  ApiRuleRecord r;
  ApiBuildRuleRecord(SampleRule(), 3, &r);
  std::vector<BYTE> m = ApiMakeExtendedRuleNotification(r, u"abc");
  // L = 6, T = 14: 3406 + T bytes, size word 3385 + T.
  ASSERT_EQ(m.size(), 3420u);
  EXPECT_EQ(U32(m.data(), 0), 3420u);
  EXPECT_EQ(U32(m.data(), 4), 0u);
  EXPECT_EQ(U32(m.data(), 8), 0u);
  EXPECT_EQ(m[12], eApiNotifyRule);
  // The size word counts everything behind the 21-byte header: the 3380-byte record, the 4-byte T,
  // the 14 bytes T stands for and one closing zero byte, 3399 in all.
  EXPECT_EQ(U32(m.data(), 13), 3399u);
  EXPECT_EQ(U32(m.data(), 17), 0u);
  EXPECT_EQ(0, std::memcmp(m.data() + 21, &r, sizeof(r)));
  EXPECT_EQ(U32(m.data(), 21 + 3380), 14u);
  EXPECT_EQ(U32(m.data(), 21 + 3384), 1u);
  EXPECT_EQ(U32(m.data(), 21 + 3388), 6u);
  EXPECT_EQ(Wide(m.data(), 21 + 3392, 3), u"abc");
  EXPECT_EQ(m.back(), 0);

  // Empty text still yields an item with type and length, so T is 8 and the message is 3406 + 8
  // bytes long.
  std::vector<BYTE> empty = ApiMakeExtendedRuleNotification(r, u"");
  EXPECT_EQ(empty.size(), 3414u);
  EXPECT_EQ(U32(empty.data(), 13), 3393u);
  EXPECT_EQ(U32(empty.data(), 21 + 3388), 0u);

  std::vector<BYTE> plain = ApiMakeRuleNotification(r);
  EXPECT_EQ(plain.size(), 3406u);
  // The plain form has the full packet length, yet its size word covers the record alone. This is
  // how a reader tells that no tag tail follows.
  EXPECT_EQ(U32(plain.data(), 13), 3380u);
}

// The password is replaced by a flag at 518 and its field stays blank. The status text is left out
// while the state is connected, although the source structure still holds one.
TEST(ApiRecords, CallbackRecordShowsStatusTextOnlyForFailures) {
  CallbackInfo info;
  info.nId = 3;
  ApiWriteWide(info.szHost, 256, u"10.1.2.3");
  ApiWriteWide(info.szName, 256, u"their-alias");
  info.wPort = 33001;
  info.nState = eCallbackConnected;
  ApiWriteWide(info.szMessage, 256, u"Cannot connect");
  ApiWriteWide(info.szCallbackMessage, 256, u"hello");
  info.dwPasswordSet = 1;
  ApiWriteWide(info.szPassword, 256, u"secret");
  ApiCallbackRecord r;
  ApiBuildCallbackRecord(info, &r);
  const BYTE* b = reinterpret_cast<const BYTE*>(&r);
  EXPECT_EQ(U32(b, 0), 3u);
  EXPECT_EQ(Wide(b, 4), u"10.1.2.3");
  EXPECT_EQ(U16(b, 516), 33001);
  EXPECT_EQ(U32(b, 518), 1u);
  EXPECT_EQ(Wide(b, 522), u"");
  EXPECT_EQ(Wide(b, 1034), u"hello");
  EXPECT_EQ(U32(b, 1546), 2u);
  EXPECT_EQ(Wide(b, 1550), u"");
  EXPECT_EQ(Wide(b, 2062), u"their-alias");
  // Only the state changes between these builds, so the state alone decides whether the status
  // text appears.
  for (LONG state : {eCallbackFailed, eCallbackUnreachable}) {
    info.nState = state;
    ApiBuildCallbackRecord(info, &r);
    EXPECT_EQ(Wide(b, 1550), u"Cannot connect");
  }
}

TEST(ApiRecords, RequestRuleRecordBecomesAStoredRule) {
  alignas(8) ApiRuleRecord rec{};
  rec.nRuleId = 7;
  rec.wVid = 0x046D;
  rec.wPid = 0xFFFF;
  rec.wRevision = 0x0100;
  std::memset(rec.szSerial, 'x', sizeof(rec.szSerial));  // no terminator: cut to 255
  rec.u64PortLocation = 0xFFFFFFFFFFFFFFFFull;
  rec.wClass = 3;
  rec.wSubClass = 0xFFFF;
  rec.wProtocol = 0xFFFF;
  ApiWriteWide(rec.szRuleName, 256, u"mouse");
  // The second letter is one UTF-16 unit but two UTF-8 bytes, so the four-unit password is encoded
  // from five bytes.
  ApiWriteWide(rec.szDevicePass, 256, u"p\u00e4ss");
  rec.dwPasswordProtected = 1;
  rec.bShare = 1;
  rec.bEnable = 1;
  rec.bRuleTTL = 2;
  rec.dwPostponeShare = 0x101;  // only the low byte is kept
  rec.dwIsochCachingTime = 150;
  rec.Interfaces[0] = 1;
  rec.Interfaces[1] = 3;
  // The end mark stops the reader; the 9 behind it must not reach the stored rule.
  rec.Interfaces[2] = 0xFFFFFFFFu;
  rec.Interfaces[3] = 9;

  DeviceInfo info;
  DeviceRule rule;
  ASSERT_TRUE(ApiRuleRecordToRule(rec, &info, &rule));
  EXPECT_EQ(info.Vid, 0x046D);
  EXPECT_EQ(info.bcdDevice, 0x0100);
  EXPECT_EQ(std::string(info.Serial), std::string(255, 'x'));
  EXPECT_EQ(info.PortPath(), 0xFFFFFFFFFFFFFFFFull);
  ASSERT_EQ(info.devclass.size(), 1u);
  EXPECT_EQ(info.devclass[0], (DevClassTriple{3, 0xFFFF, 0xFFFF}));
  EXPECT_EQ(info.devinterface, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(ApiReadWide(reinterpret_cast<const BYTE*>(rule.RuleName), 256), u"mouse");
  EXPECT_EQ(rule.PostponeShare, 1);
  EXPECT_EQ(rule.RuleTTL, 2);
  // The password is kept as base64 of its UTF-8 bytes.
  char* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(yorbkit::Base64Encode("p\xc3\xa4ss", 5, &text, &length, 0), 0);
  // Base64 text is plain ASCII, so each char widens directly to one UTF-16 unit. The copy has to
  // be made before the buffer is freed.
  std::u16string want(text, text + length);
  free(text);
  EXPECT_EQ(ApiReadWide(reinterpret_cast<const BYTE*>(rule.DevicePass), 256), want);

  // The rule still holds the password from the first conversion, so this also shows that an
  // unprotected record clears the old one.
  rec.dwPasswordProtected = 0;  // the text alone does not count
  ASSERT_TRUE(ApiRuleRecordToRule(rec, &info, &rule));
  EXPECT_EQ(ApiReadWide(reinterpret_cast<const BYTE*>(rule.DevicePass), 256), u"");

  // A password whose encoded form would not fit is refused instead of being cut.
  rec.dwPasswordProtected = 1;
  // 200 ASCII letters encode to 4 * 67 = 268 characters, more than the 256-unit field holds.
  ApiWriteWide(rec.szDevicePass, 256, std::u16string(200, u'a'));
  EXPECT_FALSE(ApiRuleRecordToRule(rec, &info, &rule));
  // 189 letters encode to 4 * 63 = 252 characters and fit with a terminator. One letter more would
  // give 256 and leave no room for it.
  ApiWriteWide(rec.szDevicePass, 256, std::u16string(189, u'a'));
  EXPECT_TRUE(ApiRuleRecordToRule(rec, &info, &rule));
}

// A payload holding a rule record and then the given tail bytes.
std::vector<BYTE> RulePayload(const std::vector<DWORD>& words, size_t extraBytes = 0) {
  std::vector<BYTE> p(sizeof(ApiRuleRecord), 0);
  // Words are appended low byte first, in tail order: T, then the type and length of each item.
  for (DWORD w : words)
    for (int i = 0; i < 4; ++i) p.push_back(BYTE(w >> (8 * i)));
  p.resize(p.size() + extraBytes, 0);
  return p;
}

// The size word decides whether a tail is looked for, and the real payload length bounds the
// reading. A tail that is wrong within the message gives error 4 alone; one that runs past the
// message also sets the out-of-bounds flag, so callers can tell the two apart.
TEST(ApiRecords, TagTailReader) {
  struct Case {
    const char* name;
    std::vector<BYTE> payload;
    DWORD sizeWord;
    DWORD error;
    bool outOfBounds;
    bool present;
    std::u16string text;
  };
  std::vector<BYTE> good = RulePayload({12, 1, 4});
  good.push_back('a'); good.push_back(0); good.push_back('b'); good.push_back(0);
  std::vector<BYTE> two = good;
  // T grows from 12 to 24 for a second 12-byte item. Patching its low byte is enough, as both
  // values are below 256.
  two[sizeof(ApiRuleRecord)] = 24;
  for (DWORD w : {1u, 4u}) for (int i = 0; i < 4; ++i) two.push_back(BYTE(w >> (8 * i)));
  two.push_back('z'); two.push_back(0); two.push_back('z'); two.push_back(0);
  // In "item longer than the list" the two text bytes do lie in the message, but T = 8 covers only
  // the item's head, so it is error 4 without the flag. In "list beyond the message" T claims 100
  // bytes where 8 follow, which sets it.
  std::vector<Case> cases = {
      {"no tail by size word", RulePayload({12, 1, 4}, 4), 3380, 0, false, false, u""},
      {"one text item", good, 3385 + 12, 0, false, true, u"ab"},
      {"first text item wins", two, 3385 + 24, 0, false, true, u"ab"},
      {"empty text item", RulePayload({8, 1, 0}), 3393, 0, false, true, u""},
      {"empty item list", RulePayload({0}), 3385, 0, false, false, u""},
      {"unknown item type", RulePayload({8, 2, 0}), 3393, 4, false, false, u""},
      {"odd text length", RulePayload({9, 1, 1}, 1), 3394, 4, false, false, u""},
      {"item longer than the list", RulePayload({8, 1, 2}, 2), 3393, 4, false, false, u""},
      {"list shorter than an item head", RulePayload({4, 1}), 3389, 4, false, false, u""},
      {"list beyond the message", RulePayload({100, 1, 4}), 3485, 4, true, false, u""},
      {"length word beyond the message", std::vector<BYTE>(sizeof(ApiRuleRecord) + 2, 0), 3390, 4, true, false, u""},
  };
  for (const Case& c : cases) {
    ApiTagText t = ApiReadTagTail(c.payload.data(), c.payload.size(), c.sizeWord);
    EXPECT_EQ(t.dwError, c.error) << c.name;
    EXPECT_EQ(t.bOutOfBounds, c.outOfBounds) << c.name;
    EXPECT_EQ(t.bPresent, c.present) << c.name;
    EXPECT_EQ(t.text, c.text) << c.name;
  }
}

TEST(ApiRecords, ResultTexts) {
  EXPECT_EQ(std::u16string(ApiResultText(0)), u"Success.");
  EXPECT_EQ(std::u16string(ApiResultText(3)), u"Buffer to small.");
  EXPECT_EQ(std::u16string(ApiResultText(8)), u"Auth error. Administrator rights required");
  EXPECT_EQ(std::u16string(ApiResultText(20)), u"Not connected.");
  // Codes without a text return null, so the result is compared as a pointer; building a string
  // from it would be undefined.
  EXPECT_EQ(ApiResultText(10), nullptr);
  EXPECT_EQ(ApiResultText(21), nullptr);
}

}  // namespace
