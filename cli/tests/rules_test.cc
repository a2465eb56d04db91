// Rule commands against the stand-in library: the records sent, the merge of editrule and the
// list views, byte for byte.
#include "cli/tests/cli_harness.h"

namespace {

class CliRules : public CliTest {
 protected:
  void AddRules() {
    const ApiRuleRecord a = MakeRule({.id = 1, .vid = 0x046d, .serial = "SN1",
                                      .name = u"Logitech receivers", .share = 1, .force = 1,
                                      .ttl = 1, .tsmask = 3, .protectedWord = 1,
                                      .newName = u"Receiver", .newSerial = u"NS",
                                      .caching = 0, .postpone = 1});
    const ApiRuleRecord b = MakeRule({.id = 12, .location = 0x0C0401, .name = u"Port rule",
                                      .share = 2, .enable = 0, .force = 2, .ttl = 2});
    fake_.AddRuleRecord(&a);
    fake_.AddRuleRecord(&b);
  }
};

TEST_F(CliRules, AddRuleSendsTheParsedRecord) {
  Result r = Run({u"addrule", u"-rn", u"Mice", u"-cls", u"3:1:2", u"-share", u"-approx", u"5"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Rule added successfully.\n");
  CliRulePacket p;
  ASSERT_TRUE(fake_.LastInput("ZqVenAddRule", &p, sizeof(p)));
  CliRulePacket want{};
  want.Rule = MakeRule({.id = 0, .cls = 3, .sub = 1, .proto = 2, .name = u"Mice", .share = 1,
                        .enable = 1, .caching = 5});
  want.Rule.dwIsochCachingTime = 0;
  EXPECT_EQ(std::memcmp(&p, &want, sizeof(p)), 0);

  fake_.SetResult("ZqVenAddRule", 4);
  r = Run({u"addrule", u"-id", u"46d"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Cannot create rule: Invalid parameter.\n");
}

// A rule refused as already existing names the held rule that covers the same devices on a
// second line, as the service compares them: every id part given, or the held rule's class
// equal or open; a list that shows no such rule leaves the Part's text alone.
TEST_F(CliRules, AddRuleThatExistsNamesTheRuleInTheWay) {
  const ApiRuleRecord rules[] = {
      MakeRule({.id = 2, .vid = 0x046d, .name = u"Other vendor"}),
      MakeRule({.id = 4, .vid = 0x1d5c, .pid = 0x0301, .cls = 3, .name = u"Keyboards"}),
      MakeRule({.id = 6, .vid = 0x1d5c, .pid = 0x0301, .rev = 0x0100, .name = u"Exact"}),
      MakeRule({.id = 8, .vid = 0x1d5c, .pid = 0x0302, .serial = "SN7", .name = u"Serial"}),
      MakeRule({.id = 9, .vid = 0x1d5c, .pid = 0x0303, .name = u"Any class"}),
  };
  struct Row {
    std::vector<std::u16string> args;
    std::string out;
  } rows[] = {
      {{u"addrule", u"-id", u"1d5c:0301", u"-cls", u"3"},
       "Cannot create rule: Already exists.\nRule 4 \"Keyboards\" already covers the same "
       "devices.\n"},
      {{u"addrule", u"-id", u"1d5c:0301:0100", u"-cls", u"8"},
       "Cannot create rule: Already exists.\nRule 6 \"Exact\" already covers the same devices.\n"},
      {{u"addrule", u"-id", u"1d5c:0302", u"-s", u"SN7"},
       "Cannot create rule: Already exists.\nRule 8 \"Serial\" already covers the same devices.\n"},
      {{u"addrule", u"-id", u"1d5c:0303", u"-cls", u"7"},
       "Cannot create rule: Already exists.\nRule 9 \"Any class\" already covers the same "
       "devices.\n"},
      {{u"share", u"-a", u"46d"},
       "Cannot create rule: Already exists.\nRule 2 \"Other vendor\" already covers the same "
       "devices.\n"},
      // No rule of the list for these devices (it changed meanwhile): the plain text.
      {{u"addrule", u"-id", u"1d5c:0304"}, "Cannot create rule: Already exists.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(PalUtf16ToUtf8(row.args[1] + u" " + row.args[2]));
    fake_.Reset();
    for (const auto& x : rules) fake_.AddRuleRecord(&x);
    fake_.SetResult("ZqVenAddRule", 7);
    std::vector<std::u16string> all{u"kelvardcli"};
    all.insert(all.end(), row.args.begin(), row.args.end());
    const Result r = RunArgs(all);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, row.out);
  }
}

// The service keeps a rule that lasts until unplug only when it names one device; its bare
// "Invalid parameter." is followed by what the rule lacks.
TEST_F(CliRules, AnUnplugRuleWithoutSerialOrPortSaysWhatItNeeds) {
  const std::string hint =
      "A rule that lasts until unplug (-ap unplug) needs a serial (-s) or a port (-p) besides the "
      "VID and PID (-id), so that it names one device.\n";
  struct Row {
    std::vector<std::u16string> args;
    std::string err;
  } rows[] = {
      {{u"-rn", u"R", u"-id", u"1d5c:0301", u"-ap", u"unplug"},
       "Cannot create rule: Invalid parameter.\n" + hint},
      {{u"-rn", u"R", u"-id", u"1d5c", u"-s", u"X1", u"-ap", u"unplug"},
       "Cannot create rule: Invalid parameter.\n" + hint},
      // A refusal of a rule that names one device, or of another kind of rule, has no hint.
      {{u"-rn", u"R", u"-id", u"1d5c:0301", u"-s", u"X1", u"-ap", u"unplug"},
       "Cannot create rule: Invalid parameter.\n"},
      {{u"-rn", u"R", u"-id", u"1d5c:0301", u"-p", u"1-4", u"-ap", u"unplug"},
       "Cannot create rule: Invalid parameter.\n"},
      {{u"-rn", u"R", u"-id", u"1d5c:0301", u"-ap", u"restart"},
       "Cannot create rule: Invalid parameter.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    fake_.Reset();
    fake_.SetResult("ZqVenAddRule", 4);
    std::vector<std::u16string> all{u"kelvardcli", u"addrule"};
    all.insert(all.end(), row.args.begin(), row.args.end());
    const Result r = RunArgs(all);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.stdErr, row.err);
  }
  // The same for an edit that makes a rule last until unplug.
  fake_.Reset();
  const ApiRuleRecord rule = MakeRule({.id = 4, .vid = 0x1d5c, .pid = 0x0301});
  fake_.AddRuleRecord(&rule);
  fake_.SetResult("ZqVenEditRule", 4);
  const Result r = Run({u"editrule", u"4", u"-ap", u"unplug"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stdErr, "Attempt to edit the rule failed: Invalid parameter.\n" + hint);
}

TEST_F(CliRules, EditRuleChangesOnlyTheGivenFields) {
  AddRules();
  Result r = Run({u"editrule", u"1", u"-co", u"=0", u"-rp", u"=0", u"-id", u"any:5",
                  u"-disable", u"-pass", u""});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Rule edited successfully.\n");
  EXPECT_NE(Calls().find("ZqVenEditRule(1)"), std::string::npos);
  // The record, then the rule's (empty) tag item as the list delivered it.
  std::vector<BYTE> sent(sizeof(ApiRuleRecord) + 4 + 8);
  ASSERT_TRUE(fake_.LastInput("ZqVenEditRule", sent.data(), sent.size()));
  ApiRuleRecord got;
  std::memcpy(&got, sent.data(), sizeof(got));
  DWORD tail[3];
  std::memcpy(tail, sent.data() + sizeof(ApiRuleRecord), sizeof(tail));
  EXPECT_EQ(tail[0], 8u);
  EXPECT_EQ(tail[1], 1u);
  EXPECT_EQ(tail[2], 0u);
  ApiRuleRecord want = MakeRule({.id = 1, .vid = 0xFFFF, .pid = 5, .serial = "SN1",
                                 .name = u"Logitech receivers", .share = 1, .enable = 0,
                                 .force = 2, .ttl = 1, .tsmask = 2, .protectedWord = 0,
                                 .newName = u"Receiver", .newSerial = u"NS", .caching = 0,
                                 .postpone = 1});
  EXPECT_EQ(std::memcmp(&got, &want, sizeof(want)), 0);

  // The stored ForceDisconnect of 2 reads as "not allowed".
  fake_.Reset();
  AddRules();
  r = Run({u"listrules", u"-v"});
  EXPECT_NE(r.out.find("Port rule\n\tID: 12\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tAllow connecting occupied devices: -\n\tAllow local use: -\n"),
            std::string::npos);
}

// The service takes the tag text after the record as the rule's new tags, so an edit hands
// the rule's own tags back; the list is asked for with tags through the extended start.
TEST_F(CliRules, EditRuleKeepsTheRuleTags) {
  const ApiRuleRecord tagged = MakeRule({.id = 7, .name = u"Tagged"});
  fake_.AddRuleWithTags(&tagged, u"office,printers");
  const Result r = Run({u"editrule", u"7", u"-rn", u"Renamed"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Rule edited successfully.\n");
  const std::u16string tags = u"office,printers";
  const size_t tail = 8 + tags.size() * 2;
  std::vector<BYTE> sent(sizeof(ApiRuleRecord) + 4 + tail);
  ASSERT_TRUE(fake_.LastInput("ZqVenEditRule", sent.data(), sent.size()));
  ApiRuleRecord rec;
  std::memcpy(&rec, sent.data(), sizeof(rec));
  EXPECT_EQ(RULE_TEXT(rec, szRuleName), u"Renamed");
  DWORD words[3];
  std::memcpy(words, sent.data() + sizeof(ApiRuleRecord), sizeof(words));
  EXPECT_EQ(words[0], tail);                 // T
  EXPECT_EQ(words[1], 1u);                   // item type: tag text
  EXPECT_EQ(words[2], tags.size() * 2);      // L
  EXPECT_EQ(std::memcmp(sent.data() + sizeof(ApiRuleRecord) + 12, tags.data(), tags.size() * 2),
            0);
}

class CliRulesPlainStart : public CliTest {
 protected:
  void SetUp() override { InstallLibrary(CLI_FAKE_API_NOINITEX); }
};

// A library without the extended start delivers no tags: the edit goes with an empty tail.
TEST_F(CliRulesPlainStart, EditRuleWithoutTagsSendsAnEmptyTail) {
  const ApiRuleRecord tagged = MakeRule({.id = 7, .name = u"Tagged"});
  fake_.AddRuleWithTags(&tagged, u"office");
  const Result r = Run({u"editrule", u"7", u"-share"});
  EXPECT_EQ(r.code, 0);
  CliRulePacket p;
  ASSERT_TRUE(fake_.LastInput("ZqVenEditRule", &p, sizeof(p)));
  EXPECT_EQ(p.dwTailLength, 0u);
  EXPECT_EQ(Calls(), "ZqVenApiInit()\nZqVenGetRulesList()\nZqVenEditRule(7)\nZqVenCleanUp()\n");
}

TEST_F(CliRules, EditRuleFailures) {
  AddRules();
  Result r = Run({u"editrule", u"9", u"-share"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Rule with number 9 not found");
  EXPECT_EQ(Calls().find("ZqVenEditRule"), std::string::npos);

  fake_.SetResult("ZqVenEditRule", 5);
  r = Run({u"editrule", u"12", u"-share"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to edit the rule failed: Not found.\n");
}

TEST_F(CliRules, RemoveRule) {
  // By id: no list needed.
  Result r = Run({u"removerule", u"4"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Rule removed successfully.\n");
  EXPECT_EQ(Calls(), "ZqVenApiInitEx(1)\nZqVenRemoveRule(4)\nZqVenCleanUp()\n");

  // By name: every rule of that exact name.
  const ApiRuleRecord rules[] = {MakeRule({.id = 2, .name = u"Dup"}),
                                 MakeRule({.id = 3, .name = u"dup"}),
                                 MakeRule({.id = 5, .name = u"Dup"})};
  fake_.Reset();
  for (const auto& x : rules) fake_.AddRuleRecord(&x);
  r = Run({u"removerule", u"-rn", u"Dup"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Rule Dup deleted successfully\nRule Dup deleted successfully\n");
  EXPECT_EQ(Calls(),
            "ZqVenApiInitEx(1)\nZqVenGetRulesList()\nZqVenRemoveRule(2)\nZqVenRemoveRule(5)\n"
            "ZqVenCleanUp()\n");

  // A name that matches no rule removed nothing: a failure.
  r = Run({u"removerule", u"-rn", u"None"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to remove the rule failed: Not found.\n");
  EXPECT_EQ(Calls().find("ZqVenRemoveRule(", Calls().rfind("ZqVenGetRulesList")),
            std::string::npos);

  r = Run({u"removerule", u"all"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Rule Dup deleted successfully\nRule dup deleted successfully\n"
            "Rule Dup deleted successfully\n");

  // The first failure stops the rest.
  fake_.SetResult("ZqVenRemoveRule", 9);
  r = Run({u"removerule", u"all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to remove the rule failed: Security restriction.\n");
}

TEST_F(CliRules, ListRulesTable) {
  AddRules();
  const Result r = Run({u"listrules"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "ID   VID  PID  REV               Port     Serial     Action           Rule name\n"
            "1    046d:ffff:ffff           unknown  \"    SN1\"      Share  Logitech receivers\n"
            "12   ffff:ffff:ffff            1-4-12         \"\"    Prevent           Port rule\n");
}

TEST_F(CliRules, ListRulesVerbose) {
  AddRules();
  const ApiRuleRecord plain = MakeRule({.id = 20, .name = u"Plain", .caching = 10});
  fake_.AddRuleRecord(&plain);
  const Result r = Run({u"listrules", u"-v"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "\nLogitech receivers\n\tID: 1\n\tHWID: 046d:ffff:ffff\n"
            "\tClass: ffff, Subclass: ffff, Protocol: ffff\n\tLocation: unknown\n\tSerial: SN1\n"
            "\tEnabled: +\n\tAction: Share\n\tSerial to overwrite: NS\n"
            "\tDevice description: Receiver\n\tAction persistence: until the device unplug\n"
            "\tAllow connecting occupied devices: +\n\tAllow local use: +\n"
            "\tProtect device with password: +\n"
            "\tTroubleshooting: Reset power, Reset device on share, Approximation = 0\n"
            "\nPort rule\n\tID: 12\n\tHWID: ffff:ffff:ffff\n"
            "\tClass: ffff, Subclass: ffff, Protocol: ffff\n\tLocation: 1-4-12\n\tSerial: \n"
            "\tEnabled: -\n\tAction: Prevent form sharing\n"
            "\tAction persistence: until the system restart\n"
            "\tAllow connecting occupied devices: -\n\tAllow local use: -\n"
            "\tProtect device with password: -\n\tTroubleshooting: \n"
            "\nPlain\n\tID: 20\n\tHWID: ffff:ffff:ffff\n"
            "\tClass: ffff, Subclass: ffff, Protocol: ffff\n\tLocation: unknown\n\tSerial: \n"
            "\tEnabled: +\n\tAction: Share\n\tAction persistence: permanent\n"
            "\tAllow connecting occupied devices: -\n\tAllow local use: -\n"
            "\tProtect device with password: -\n\tTroubleshooting: \n");
}

}  // namespace
