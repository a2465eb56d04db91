// Device and port commands against the stand-in library, output compared byte for byte.
#include <optional>

#include "cli/tests/cli_harness.h"

namespace {

// Fills the fake library with five devices and two interfaces of device 2 before each test.
// Between them the records give a known port, port 0 and port ~0, serials of zero, seven and eight
// characters, and peers with and without an alias, so a changed record shifts the expected text of
// several tests.
class CliDevices : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    AddDevices();
  }
  // Kept apart from SetUp because fake_.Reset() drops the devices too; a test that resets and
  // still needs them calls this again.
  void AddDevices() {
    // A location holds one port number per byte, the lowest byte first: 0x0C0401 is 01, 04, 0C and
    // is shown as 1-4-12.
    Add({.id = 1, .location = 0x0C0401, .state = 7});
    Add({.id = 2, .serial = "ABCDEFG", .location = 0, .state = 9, .name = u"Generic",
         .nick = u"Scanner", .client = 0x0100007F});
    // A parent makes the record an interface of that device. Records 10 and 11 appear under device
    // 2 when -i is given, and asking for id 10 as a device finds nothing.
    Add({.id = 10, .parent = 2, .state = 5, .name = u"Interface 0", .client = 0x0100007F});
    Add({.id = 11, .parent = 2, .state = 7, .name = u"Interface 1"});
    // Eight characters are one too many for the table's serial cell, while the seven of device 2
    // fit. The same state 5 reads as Shared here and as Connected for device 5, which has a
    // client.
    Add({.id = 3, .serial = "ABCDEFGH", .location = ~0ULL, .state = 5, .name = u"Generic"});
    Add({.id = 4, .location = 0x0C0401, .state = 6, .name = u"A very long device name indeed"});
    Add({.id = 5, .location = 0x0C0401, .state = 5, .client = 0x0900000A, .alias = u"Desk-7"});
  }
  // Fields left out of the spec still get usable values: devices 1 and 5 have no name here and are
  // listed as USB Receiver, with the ids 046d:c52b:1201 that none of the specs sets.
  void Add(const DeviceSpec& s) {
    const ApiDeviceRecord r = MakeDevice(s);
    fake_.AddDevice(&r);
  }
};

TEST_F(CliDevices, TableWithInterfaces) {
  // Aliases are switched on, yet device 5 reads plain Connected below: this table shows the state
  // without naming the peer.
  fake_.SetAlias(u"", 1, 0, 0);
  const Result r = Run({u"list", u"-i"});
  EXPECT_EQ(r.code, 0);
  // Columns are padded by characters, not bytes. The cut mark takes three bytes in UTF-8 but
  // counts as one, so the seven characters of the cut serial get four spaces in front where the
  // nine of "ABCDEFG" get two, and both cells are eleven wide.
  EXPECT_EQ(r.out,
            "ID   VID  PID  REV           Location     Status     Serial         Device name\n"
            "1    046d:c52b:1201            1-4-12   Unshared         \"\"        USB Receiver\n"
            "2    046d:c52b:1201               Any  Connected  \"ABCDEFG\"             Scanner\n"
            "\t- interfaceID:10 - Interface 0 - Connected\n"
            "\t- interfaceID:11 - Interface 1 - Unshared\n"
            "3    046d:c52b:1201           unknown     Shared    \"ABCD\xE2\x80\xA6\"             "
            "Generic\n"
            "4    046d:c52b:1201            1-4-12  Local use         \"\"  A very long "
            "devic\xE2\x80\xA6\n"
            "5    046d:c52b:1201            1-4-12  Connected         \"\"        USB Receiver\n");
}

TEST_F(CliDevices, ShortViewIsOneLineWithoutHeader) {
  // Interfaces 10 and 11 are left out of the ids.
  Result r = Run({u"list", u"-s"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1 2 3 4 5\n");
  // Without devices the view still ends its line and succeeds, so a script reads an empty line and
  // not an error.
  fake_.Reset();
  r = Run({u"list", u"-s"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\n");
}

TEST_F(CliDevices, UnknownDeviceIdIsNotFound) {
  // In every view; an interface's id is no device id either.
  for (const auto& view : {u"", u"-v", u"-o", u"-s"}) {
    for (const auto& id : {u"77", u"10"}) {
      SCOPED_TRACE(PalUtf16ToUtf8(std::u16string(view) + u" " + id));
      // The table view has no switch of its own, so the empty view is left out of the arguments
      // instead of being passed as an empty word.
      const Result r = std::u16string(view).empty() ? Run({u"list", id}) : Run({u"list", view, id});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "Not found.\n");
    }
  }
}

// A device between drivers is missing from the list; asked for by id it is answered as share
// and unshare answer it, in every view, and an unknown id stays "Not found.".
TEST_F(CliDevices, ADeviceBetweenDriversIsSwitchingNotUnknown) {
  const std::string switching = "The device is switching drivers; try again in a moment.\n";
  struct Row {
    uint32_t answer;  // the service's answer to the interfaces of the id
    std::string err;
  } rows[] = {{eApiResultSwitching, switching}, {0, "Not found.\n"}, {5, "Not found.\n"}};
  // Only the switching answer changes the message. Success with no interfaces (0) and a plain
  // refusal (5) both leave the id unknown.
  for (const Row& row : rows) {
    for (const auto& view : {u"", u"-v", u"-o", u"-s"}) {
      SCOPED_TRACE(PalUtf16ToUtf8(std::u16string(view)) + " " + row.err);
      fake_.Reset();  // no devices: the list asks for no interfaces
      fake_.SetResult("ZqVenGetInterfacesList", row.answer);
      const Result r =
          std::u16string(view).empty() ? Run({u"list", u"77"}) : Run({u"list", view, u"77"});
      EXPECT_EQ(r.code, 1);
      // The message goes to stderr and stdout stays empty, so a script reading the list never
      // takes it for a device.
      EXPECT_EQ(r.stdOut, "");
      EXPECT_EQ(r.stdErr, row.err);
      // The log proves that the id missing from the list was asked about a second time, by its
      // interfaces; that answer is what tells the two messages apart.
      EXPECT_NE(Calls().find("ZqVenGetInterfacesList(77)"), std::string::npos) << Calls();
    }
  }
  fake_.Reset();
  // The forced result has to come after Reset, which clears such settings.
  fake_.SetResult("ZqVenShareDevice", eApiResultSwitching);
  EXPECT_EQ(Run({u"share", u"77"}).stdErr, "Sharing device error: " + switching);
}

TEST_F(CliDevices, BriefViewNamesTheConnectedPeer) {
  // Aliases shown: the alias with its mark; a peer without alias by its host name.
  // "intrefaceID" is the utility's own spelling, which scripts parse: kept on purpose.
  fake_.SetAlias(u"", 1, 0, 0);
  Result r = Run({u"list", u"-o", u"-i"});
  EXPECT_EQ(r.code, 0);
  // Device 2 has no alias and falls back to its host name, hostA; device 5 has one and gets the
  // "(Alias)" mark. Device 3 has no client at all and so stays "shared".
  EXPECT_EQ(r.out,
            "devID:1 - USB Receiver  (unshared)\n"
            "devID:2 - Scanner  (connected to hostA)\n"
            " - intrefaceID:10 - Interface 0  (connected to hostA)\n"
            " - intrefaceID:11 - Interface 1  (unshared)\n"
            "devID:3 - Generic  (shared)\n"
            "devID:4 - A very long device name indeed  (local use)\n"
            "devID:5 - USB Receiver  (connected to Desk-7(Alias))\n");
  EXPECT_NE(Calls().find("ZqVenGetAliasSettings(null,0,0,null)"), std::string::npos);

  // Aliases not shown, or not readable: a peer whose address has no name is just connected.
  for (bool failing : {false, true}) {
    // Reset also takes back the alias setting made above, so the first pass runs with aliases not
    // shown.
    fake_.Reset();
    AddDevices();
    if (failing) {
      // Here the setting says that aliases are shown, but reading it fails with 1. The failure has
      // to win, or Desk-7 would be printed.
      fake_.SetAlias(u"", 1, 0, 0);
      fake_.SetResult("ZqVenGetAliasSettings", 1);
    }
    r = Run({u"list", u"-o", u"5"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "devID:5 - USB Receiver  (connected)\n");
  }
}

TEST_F(CliDevices, VerboseViewWithInterfaces) {
  fake_.SetAlias(u"", 1, 0, 0);
  // The id picks one device and -i still adds its interfaces. Each interface has its own status:
  // 10 has a client and names it, 11 has none.
  Result r = Run({u"list", u"-v", u"-i", u"2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "\nScanner\n\tID: 2\n\tHWID: 046d:c52b:1201\n\tLocation: Any\n\tSerial: ABCDEFG\n"
            "\tStatus: Connected to hostA\n"
            "\t\t- interfaceID:10 - Interface 0 - Connected to hostA\n"
            "\t\t- interfaceID:11 - Interface 1 - Unshared\n");
  r = Run({u"list", u"-v", u"5"});
  // An empty serial leaves nothing after the label here, where the table prints a pair of quotes.
  EXPECT_EQ(r.out,
            "\nUSB Receiver\n\tID: 5\n\tHWID: 046d:c52b:1201\n\tLocation: 1-4-12\n\tSerial: \n"
            "\tStatus: Connected to Desk-7(Alias)\n");
  fake_.SetAlias(u"", 0, 0, 0);
  r = Run({u"list", u"-v", u"3"});
  // This view does not cut: the eight-character serial that the table shortens to four and a mark
  // is printed whole.
  EXPECT_EQ(r.out,
            "\nGeneric\n\tID: 3\n\tHWID: 046d:c52b:1201\n\tLocation: unknown\n"
            "\tSerial: ABCDEFGH\n\tStatus: Shared\n");
}

TEST_F(CliDevices, ShareAndUnshareById) {
  struct Row {
    std::u16string word;
    const char* function;
    // The code the fake library returns for the call. Anything but 0 has to end in exit code 1,
    // with the text of that code after the command's own prefix.
    uint32_t result;
    int code;
    const char* out;
  } rows[] = {
      {u"share", "ZqVenShareDevice", 0, 0, "Device shared successfully.\n"},
      {u"share", "ZqVenShareDevice", 5, 1, "Sharing device error: Not found.\n"},
      {u"unshare", "ZqVenUnshareDevice", 0, 0, "Device unshared successfully.\n"},
      {u"unshare", "ZqVenUnshareDevice", 8, 1,
       "Unsharing device error: Auth error. Administrator rights required\n"},
  };
  for (const Row& row : rows) {
    // The log is compared as a whole below, so neither calls nor a forced result of the row before
    // may remain.
    fake_.Reset();
    fake_.SetResult(row.function, row.result);
    const Result r = Run({row.word, u"12"});
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.out, row.out);
    // The id goes straight to the service without a look at the device list; no device 12 exists
    // here. The session is closed with ZqVenCleanUp after a failed call as well.
    EXPECT_EQ(Calls(), "ZqVenApiInitEx(1)\n" + std::string(row.function) + "(12)\nZqVenCleanUp()\n");
  }
}

TEST_F(CliDevices, ShareByIdentificationAddsARule) {
  // Ids are read as hexadecimal and need no leading zero, so 46d becomes 0x046d. The port 1-4
  // becomes 0x0401, with the first number in the low byte.
  Result r = Run({u"share", u"-a", u"46d:c52b", u"-s", u"SN-1", u"-p", u"1-4"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Rule added successfully.\n");
  CliRulePacket p;
  // ASSERT rather than EXPECT: without a recorded input p would stay uninitialised and the
  // comparison below would mean nothing.
  ASSERT_TRUE(fake_.LastInput("ZqVenAddRule", &p, sizeof(p)));
  // Zeroed first because memcmp looks at all bytes of the packet, including padding and fields
  // this test does not name.
  CliRulePacket want{};
  want.Rule = MakeRule({.id = 0, .vid = 0x046d, .pid = 0xc52b, .serial = "SN-1",
                        .location = 0x0401, .name = u"CMD rule", .share = 1, .enable = 1});
  // The command sends 0 in this field, so the expected record is set to 0 whatever MakeRule puts
  // there.
  want.Rule.dwIsochCachingTime = 0;
  EXPECT_EQ(std::memcmp(&p, &want, sizeof(p)), 0);

  fake_.SetResult("ZqVenAddRule", 7);
  r = Run({u"share", u"-a", u"46d"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Cannot create rule: Already exists.\n");
}

// The serial is compared too: a rule for another serial shares other devices.
TEST_F(CliDevices, UnshareByIdentificationRemovesTheLastRuleWithTheSameSerial) {
  // All five share the vendor id and differ in serial or product id, so a match on the vendor
  // alone would pick a wrong rule.
  const ApiRuleRecord rules[] = {
      MakeRule({.id = 4, .vid = 0x046d, .serial = "OTHER"}),
      MakeRule({.id = 5, .vid = 0x046d, .serial = "MINE"}),
      MakeRule({.id = 6, .vid = 0x046d, .serial = "THIRD"}),
      MakeRule({.id = 8, .vid = 0x046d}),
      MakeRule({.id = 7, .vid = 0x046d, .pid = 0x0001}),
  };
  for (const auto& rr : rules) fake_.AddRuleRecord(&rr);
  struct Row {
    std::vector<std::u16string> args;
    int code;
    std::string removed;  // the call, or "" for none
  } rows[] = {
      {{u"unshare", u"-a", u"46d", u"-s", u"MINE"}, 0, "ZqVenRemoveRule(5)"},
      {{u"unshare", u"-a", u"46d"}, 0, "ZqVenRemoveRule(8)"},
      {{u"unshare", u"-a", u"46d", u"-s", u"NOPE"}, 1, ""},
  };
  // With -s MINE, rule 5 goes and its neighbours 4 and 6 stay. Without -s, rule 8 goes: 4, 5 and 6
  // have a serial that was not asked for, and 7 is bound to product 1. NOPE matches none.
  for (const Row& row : rows) {
    SCOPED_TRACE(PalUtf16ToUtf8(row.args.back()));
    fake_.Reset();
    for (const auto& rr : rules) fake_.AddRuleRecord(&rr);
    // RunArgs takes the full argument vector, so the program's name has to come first.
    std::vector<std::u16string> all{u"kelvardcli"};
    all.insert(all.end(), row.args.begin(), row.args.end());
    const Result r = RunArgs(all);
    EXPECT_EQ(r.code, row.code);
    if (row.removed.empty()) {
      EXPECT_EQ(r.stdErr, "Attempt to remove the rule failed: Not found.\n");
      // A failed search must not reach the service as a removal, since that would need some rule
      // id to be sent.
      EXPECT_EQ(Calls().find("ZqVenRemoveRule"), std::string::npos);
    } else {
      EXPECT_EQ(r.stdOut, "Rule removed successfully.\n");
      // The service removes by id, so the command first reads the rule list and finds the id
      // there.
      EXPECT_EQ(Calls(), "ZqVenApiInitEx(1)\nZqVenGetRulesList()\n" + row.removed +
                             "\nZqVenCleanUp()\n");
    }
  }

  // The rules loaded by the last pass of the loop are still in place. Product 2 matches none of
  // them: rule 7 is for product 1, and rule 8 names no product.
  Result r = Run({u"unshare", u"-a", u"46d:2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to remove the rule failed: Not found.\n");

  // This time rule 7 matches, so the search succeeds and the text after the prefix comes from the
  // removal's result, 1.
  fake_.SetResult("ZqVenRemoveRule", 1);
  r = Run({u"unshare", u"-a", u"46d:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to remove the rule failed: Fail.\n");
}

TEST_F(CliDevices, SharePortByLocationOrDevice) {
  // The parts of a port are hexadecimal on input and decimal on output: "1-4-c" and the table's
  // 1-4-12 are the same location, 0x0C0401.
  Result r = Run({u"shareport", u"-p", u"1-4-c"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Port shared successfully.\n");
  CliRulePacket p;
  ASSERT_TRUE(fake_.LastInput("ZqVenAddRule", &p, sizeof(p)));
  CliRulePacket want{};
  // The rule's name carries the location as one decimal number: 0x0C0401 is 12*65536 + 4*256 + 1 =
  // 787457.
  want.Rule = MakeRule({.id = 0, .location = 0x0C0401, .name = u"Share port 787457",
                        .share = 1, .enable = 1});
  want.Rule.dwIsochCachingTime = 0;
  EXPECT_EQ(std::memcmp(&p, &want, sizeof(p)), 0);

  // By device id: the device's port.
  r = Run({u"shareport", u"1"});
  ASSERT_TRUE(fake_.LastInput("ZqVenAddRule", &p, sizeof(p)));
  // The unary plus makes a temporary value. EXPECT_EQ takes its arguments by reference, and a
  // reference cannot be bound to a field of a packed record.
  EXPECT_EQ(+p.Rule.u64PortLocation, 0x0C0401u);

  // A device that is not in the list, or whose port is not known, adds no rule: a rule for
  // location 0 or -1 would share every port.
  struct Row {
    const char16_t* word;
    const char16_t* id;
    const char* out;
  } rows[] = {
      {u"shareport", u"99", "Attempt to add the rule failed: Device 99 not found.\n"},
      {u"shareport", u"10", "Attempt to add the rule failed: Device 10 not found.\n"},
      {u"shareport", u"2", "Attempt to add the rule failed: The port of device 2 is not known.\n"},
      {u"shareport", u"3", "Attempt to add the rule failed: The port of device 3 is not known.\n"},
      {u"unshareport", u"99", "Attempt to remove the rule failed: Device 99 not found.\n"},
      {u"unshareport", u"3",
       "Attempt to remove the rule failed: The port of device 3 is not known.\n"},
  };
  // 99 does not exist and 10 is an interface, so both are not found. Devices 2 and 3 exist but
  // have location 0 and ~0, which gives the other message.
  for (const Row& row : rows) {
    fake_.Reset();
    AddDevices();
    r = Run({row.word, row.id});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(Calls().find("ZqVenAddRule"), std::string::npos);
    EXPECT_EQ(Calls().find("ZqVenRemoveRule"), std::string::npos);
  }

  // Set after the loop, because each pass resets the fake and would drop it.
  fake_.SetResult("ZqVenAddRule", 4);
  r = Run({u"shareport", u"-p", u"2"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to add the rule failed: Invalid parameter.\n");
}

TEST_F(CliDevices, UnsharePortRemovesOnlyASharingPortRule) {
  // Both rules are bound to a port and differ in their share value; 1 is the value shareport
  // itself writes. This one sits on 1-2 (0x0201), the other on 1-4-12.
  const ApiRuleRecord keep = MakeRule({.id = 3, .location = 0x0201, .share = 2});
  const ApiRuleRecord share = MakeRule({.id = 8, .location = 0x0C0401, .share = 1});
  fake_.AddRuleRecord(&keep);
  fake_.AddRuleRecord(&share);

  Result r = Run({u"unshareport", u"-p", u"1-2"});  // keeps devices unshared: left alone
  EXPECT_EQ(r.code, 0);
  // Success without output: a rule was found on the port, but not one to take away, so there is
  // nothing to report.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Calls().find("ZqVenRemoveRule"), std::string::npos);

  r = Run({u"unshareport", u"-p", u"5"});  // no rule at all: nothing was unshared
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to remove the rule failed: No rule shares port 5.\n");

  // Device 1 sits at 0x0C0401, the location of rule 8; the command goes from device to port to
  // rule.
  r = Run({u"unshareport", u"1"});  // by the device in that port
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Port unshared successfully.\n");
  EXPECT_NE(Calls().find("ZqVenRemoveRule(8)"), std::string::npos);

  // The message expected below is that of a refused removal, so the search must still find rule 8
  // after the run above; otherwise it would say that no rule shares the port.
  fake_.SetResult("ZqVenRemoveRule", 6);
  r = Run({u"unshareport", u"-p", u"1-4-c"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to remove the rule failed: Not ready.\n");
}

TEST_F(CliDevices, Disconnect) {
  // -1 names no device: refused with a message rather than a silent success.
  Result r = Run({u"disconnect", u"-1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stdErr,
            "Invalid parameters.\nkelvardcli: invalid value '-1'; see kelvardcli --help.\n");
  // The value is refused while the arguments are read, before a disconnect call is made.
  EXPECT_EQ(Calls().find("ZqVenDisconnectDevice"), std::string::npos);

  r = Run({u"disconnect", u"5"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Device disconnected successfully.\n");
  EXPECT_NE(Calls().find("ZqVenDisconnectDevice(5)"), std::string::npos);

  fake_.SetResult("ZqVenDisconnectDevice", 4);
  r = Run({u"disconnect", u"5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Disconnecting device error: Invalid parameter.\n");
}

// A name longer than its 18-character column is cut with a mark, and never inside an escape.
TEST(CliDeviceTexts, LongNamesAreCutWithAMark) {
  // One place of the 18 is kept for the mark once a name is cut. "Fourteen chars" plus a
  // four-character escape makes 18 and leaves no room for it, so the whole escape goes. The emoji
  // is two UTF-16 units: 16 + 2 + 1 is 19, so the pair is dropped as one and the cell ends up 17
  // long.
  struct Row {
    std::u16string name;
    std::u16string cell;
  } rows[] = {
      {u"Exactly eighteen c", u"Exactly eighteen c"},
      {u"Nineteen characters", u"Nineteen characte\u2026"},
      {u"Fourteen chars\x1b[2J", u"Fourteen chars\u2026"},  // "\x1b" would not fit whole
      {u"Thirteen char\x1b", u"Thirteen char\\x1b"},         // fits: 17 characters
      {u"Sixteen chars ab\U0001F600x", u"Sixteen chars ab\u2026"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CliSafeCell(row.name, 18), row.cell);
    EXPECT_LE(CliSafeCell(row.name, 18).size(), 18u);
  }
}

TEST_F(CliDevices, TableCutsLongNamesWithAMark) {
  // The escape sequence lies behind the cut: 17 characters of the name and the mark fill the 18
  // places.
  const ApiDeviceRecord d = MakeDevice({.id = 3, .name = u"Kelvard Test Keyboard\x1b[2J"});
  fake_.AddDevice(&d);
  const Result r = Run({u"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.stdOut.find("Kelvard Test Keyb\xE2\x80\xA6\n"), std::string::npos) << r.stdOut;
}

TEST(CliDeviceTexts, PortLocationAndSerialCells) {
  EXPECT_EQ(FormatPortLocation(~0ULL), u"unknown");
  EXPECT_EQ(FormatPortLocation(0), u"Any");
  EXPECT_EQ(FormatPortLocation(0x0C0401), u"1-4-12");
  // The first zero byte ends the path: the bytes are 01, 00, FF, and the FF behind the gap is not
  // shown.
  EXPECT_EQ(FormatPortLocation(0x0000FF0001), u"1");
  // All eight bytes can hold a port, so a full path has no closing zero and the loop over it must
  // stop at the width of the number.
  EXPECT_EQ(FormatPortLocation(0x0807060504030201), u"1-2-3-4-5-6-7-8");
  EXPECT_EQ(FormatSerialCell(u""), u"\"\"");
  // Seven characters are the longest serial shown whole; with its quotes the cell is nine wide.
  EXPECT_EQ(FormatSerialCell(u"1234567"), u"\"1234567\"");
}

// Names and serials are cut with one mark: "…" where the locale is UTF-8, "..." elsewhere
// (the names were cut with "…" even under LC_ALL=C, the serials with "..." everywhere).
TEST(CliDeviceTexts, OneCutMarkAsTheLocaleSays) {
  // In the order the locale rules ask them: the first variable that is set and not empty decides.
  const char* const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  // An optional keeps "not set" apart from "set to nothing", and the string is a copy, since the
  // pointer from getenv may not outlive the setenv calls below.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = getenv(names[i])) saved[i] = v;
  struct Row {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    std::u16string serial, name;
  } rows[] = {
      {"C", nullptr, "en_US.UTF-8", u"\"1234...\"", u"Nineteen charac..."},
      {nullptr, nullptr, nullptr, u"\"1234...\"", u"Nineteen charac..."},
      {nullptr, "POSIX", "de_DE.UTF-8", u"\"1234...\"", u"Nineteen charac..."},
      {"C.UTF-8", nullptr, nullptr, u"\"1234\u2026\"", u"Nineteen characte\u2026"},
      {nullptr, nullptr, "en_US.utf8", u"\"1234\u2026\"", u"Nineteen characte\u2026"},
      {"", "de_DE.UTF-8", "C", u"\"1234\u2026\"", u"Nineteen characte\u2026"},
  };
  // In the first row LC_ALL=C beats a UTF-8 LANG. In the last one an empty LC_ALL counts as not
  // set, so LC_CTYPE decides, and not LANG=C.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.lcAll ? row.lcAll : "-") + " " +
                 (row.lcCtype ? row.lcCtype : "-") + " " + (row.lang ? row.lang : "-"));
    const char* values[] = {row.lcAll, row.lcCtype, row.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        setenv(names[i], values[i], 1);
      } else {
        unsetenv(names[i]);
      }
    }
    // The answer is remembered between calls, so this has to follow the changes to the
    // environment; otherwise the row would be judged by the locale of the row before.
    CliSetUtf8Locale(-1);  // asked of the environment again
    // The serial keeps four characters with either mark. The name gives way to the longer one: 15
    // + 3 or 17 + 1, both 18.
    EXPECT_EQ(FormatSerialCell(u"12345678"), row.serial);
    EXPECT_EQ(CliSafeCell(u"Nineteen characters", 18), row.name);
    EXPECT_LE(CliSafeCell(u"Nineteen characters", 18).size(), 18u);
  }
  // The environment belongs to the whole process, and other tests here expect the one-character
  // mark, so it is put back first and the remembered answer dropped after that.
  for (int i = 0; i < 3; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
  CliSetUtf8Locale(-1);
}

}  // namespace

namespace {

// Texts a device (or whoever named a rule after it) controls, with escape sequences that
// would clear or rewrite the terminal.
const char16_t kHostileName[] = u"Evil\x1b[2J\a\b\b\x9b" u"1mX \u00e9\u4e2d\U0001F600";
// Control characters become visible escapes, while the accented letter, the Chinese character and
// the emoji pass unchanged as UTF-8.
const char kHostileNameShown[] = "Evil\\x1b[2J\\x07\\x08\\x08\\x9b1mX \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
const char kHostileSerial[] = "S\x1b]0;t\x07\xff\xc3";  // with bytes that are not UTF-8
const char kHostileSerialShown[] = "S\\x1b]0;t\\x07\\xff\\xc3";

bool HasRawControl(const std::string& out) {
  // unsigned char matters: where char is signed, each byte of a UTF-8 sequence would be negative
  // and count as below 0x20. Newline and tab are let through because the views use them for their
  // own layout.
  for (unsigned char ch : out) {
    if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f) return true;
  }
  // C1 controls as UTF-8 (U+0080..U+009F) and bytes that are not UTF-8.
  return out.find("\xc2\x9b") != std::string::npos || out.find('\xff') != std::string::npos ||
         PalUtf8ToUtf16(out).find(u'\uFFFD') != std::u16string::npos;
}

}  // namespace

TEST_F(CliTest, DeviceTextsWithControlCharactersAreShownEscapedInEveryView) {
  fake_.SetAlias(u"", 1, 0, 0);
  // The peer's alias is chosen on the other side, so it is made hostile as well; "(Alias)" is
  // added after the escaped text.
  const ApiDeviceRecord device = MakeDevice({.id = 1, .serial = kHostileSerial, .state = 5,
                                             .name = kHostileName, .client = 0x0200007F,
                                             .alias = u"Peer\x1b[H"});
  const ApiDeviceRecord iface =
      MakeDevice({.id = 2, .parent = 1, .state = 7, .name = u"If\x1b[K"});
  fake_.AddDevice(&device);
  fake_.AddDevice(&iface);

  Result r = Run({u"list", u"-v", u"-i"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string("\n") + kHostileNameShown +
                       "\n\tID: 1\n\tHWID: 046d:c52b:1201\n\tLocation: 1-4\n\tSerial: " +
                       kHostileSerialShown + "\n\tStatus: Connected to Peer\\x1b[H(Alias)\n" +
                       "\t\t- interfaceID:2 - If\\x1b[K - Unshared\n");
  r = Run({u"list", u"-o", u"-i"});
  EXPECT_EQ(r.out, std::string("devID:1 - ") + kHostileNameShown +
                       "  (connected to Peer\\x1b[H(Alias))\n - intrefaceID:2 - If\\x1b[K  (unshared)\n");
  // Escaped, the name starts with Evil (4), \x1b (4), [2J (3) and \x07 (4), 15 in all. The next
  // escape would make 19, so the mark follows at once. The serial's cell counts the escaped text
  // and keeps its first four characters, S\x1.
  r = Run({u"list", u"-i"});
  // The name's cell ends with the mark where a whole escape no longer fits.
  EXPECT_NE(r.out.find("\"S\\x1\xE2\x80\xA6\"    Evil\\x1b[2J\\x07\xE2\x80\xA6\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\t- interfaceID:2 - If\\x1b[K - Unshared\n"), std::string::npos) << r.out;
  for (const auto& view : {u"-v", u"-o", u"-s"}) {
    r = Run({u"list", view});
    EXPECT_FALSE(HasRawControl(r.out)) << r.out;
  }
}

TEST_F(CliTest, RuleAndCallbackTextsWithControlCharactersAreShownEscaped) {
  // The replacement name and serial are printed on lines of their own in the verbose view, so they
  // need escaping just like the device's own texts. The new serial holds DEL and U+0085, which are
  // control characters above the ASCII ones below 0x20.
  ApiRuleRecord rule = MakeRule({.id = 3, .serial = kHostileSerial, .name = kHostileName,
                                 .newName = u"N\x1b[2J", .newSerial = u"\x7f\u0085"});
  fake_.AddRuleRecord(&rule);
  Result r = Run({u"listrules"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"S\\x1\xE2\x80\xA6\"      Share    Evil\\x1b[2J\\x07\xE2\x80\xA6\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(HasRawControl(r.out)) << r.out;
  r = Run({u"listrules", u"-v"});
  EXPECT_NE(r.out.find(std::string("\n") + kHostileNameShown + "\n\tID: 3\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string("\tSerial: ") + kHostileSerialShown + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tSerial to overwrite: \\x7f\\x85\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tDevice description: N\\x1b[2J\n"), std::string::npos);
  EXPECT_FALSE(HasRawControl(r.out)) << r.out;

  // Zeroed, so the fields not set here read as port 0 and as no password in use.
  ApiCallbackRecord c{};
  c.nId = 1;
  SetWide(c.szHost, 256, u"h\x1b[2J");
  SetWide(c.szMessage, 256, u"m\a");
  c.dwStatus = 5;
  SetWide(c.szStatusText, 256, u"t\b");
  fake_.AddClient(&c);
  r = Run({u"callback", u"list"});
  EXPECT_EQ(r.out,
            "\nCallback client [1] info:\n\tHost: h\\x1b[2J\n\tPort: 0\n\tMessage: m\\x07\n"
            "\tPassword: not used\n\tStatus: t\\x08\nOk\n");
}

TEST(CliDeviceTexts, SafeTextEscapesControlsAndWhatIsNotText) {
  // Printable text stays as it is, and so does a backslash that was already there: it is not
  // doubled, so the output cannot be turned back into the input.
  EXPECT_EQ(CliSafeText(std::u16string_view(u"plain \u00fc\u4e2d\U0001F600 \\x")),
            u"plain \u00fc\u4e2d\U0001F600 \\x");
  // Tab, CR and LF are escaped too, as they would break a row or a line of the output. The C1
  // range ends at 0x9f, and 0xa0 is kept.
  EXPECT_EQ(CliSafeText(std::u16string_view(u"\t\r\n\x1b\x7f\x80\x9f\xa0")),
            u"\\x09\\x0d\\x0a\\x1b\\x7f\\x80\\x9f\xa0");
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(CliSafeText(std::u16string_view(lone)), u"a\\ud800b\\udc00");
  // 8-bit texts read as UTF-8: ill-formed, overlong, surrogate and cut-short sequences
  // become their bytes' escapes; a C1 control written in UTF-8 is escaped as the control.
  EXPECT_EQ(CliSafeText(std::string_view("ok \xc3\xbc \xf0\x9f\x98\x80")), u"ok \u00fc \U0001F600");
  // C0 AF is an overlong "/", ED A0 80 is U+D800, and E4 B8 lacks its third byte. C2 9B is well
  // formed, so it is decoded first and gives one \x9b, not two escapes.
  EXPECT_EQ(CliSafeText(std::string_view("\xc0\xaf|\xed\xa0\x80|\xe4\xb8|\xc2\x9b|\x1b")),
            u"\\xc0\\xaf|\\xed\\xa0\\x80|\\xe4\\xb8|\\x9b|\\x1b");
}
