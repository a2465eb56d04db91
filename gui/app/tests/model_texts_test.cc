// Row texts, predicates and row descriptions as tables, with the golden texts the console
// shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/app/tests/gui_harness.h"

namespace {

using ::testing::ElementsAre;

TEST_F(ModelTest, PortLocationTexts) {
  StartModel();
  struct Case {
    // One byte per level, lowest byte first, written in decimal: 0x00020401 is 01, 04, 02 and
    // reads "1-4-2", and the 0 byte after them ends the walk. A byte 0xFF reads "*", as in 0xFF02,
    // but a location of all ones is no port at all.
    ULONGLONG location;
    const char* text;
  } cases[] = {
      {0x00020401ull, "1-4-2"},
      {0x0103ull, "3-1"},
      {0xFF02ull, "2-*"},
      {0x0000FF00ull, "Unknown port"},  // a first byte 0 ends the walk at once
      {0ull, "Unknown port"},
      {~0ull, "Unknown port"},
      {0x0807060504030201ull, "1-2-3-4-5-6-7-8"},
      {0x00C8ull, "200"},
      {0x00FE0A01ull, "1-10-254"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(U8(model_->FormatPortLocation(c.location)), c.text) << std::hex << c.location;
}

TEST_F(ModelTest, DeviceStateTexts) {
  StartModel();
  struct Case {
    DWORD state;
    // Whether a rule prevents sharing is passed in and not read from the record; here it changes
    // the text of state 7. States 5 and 9 read the same, and numbers without a text, 0 and 8, fall
    // back to "Unknown status".
    bool prevented;
    const char* text;
  } cases[] = {
      {1, false, "Error"},
      {2, false, "Deleted"},
      {3, false, "Sharing in progress"},
      {4, false, "Stopping device sharing"},
      {5, false, "Shared"},
      {9, false, "Shared"},
      {6, false, "Shared, available for local use"},
      {7, false, "Ready for sharing"},
      {7, true, "Prevented from sharing"},
      {10, false, "Used by Pellandor"},
      {11, false, "Failed to share the device"},
      {12, false, "Failed to unshare the device"},
      {0, false, "Unknown status"},
      {8, false, "Unknown status"},
  };
  for (const Case& c : cases) {
    ApiDeviceRecord d = Dev(1, c.state, "d");
    EXPECT_EQ(U8(model_->GetDeviceStateText(d, c.prevented)), c.text) << c.state;
  }
}

TEST_F(ModelTest, DeviceStatusTextsByClientAndAlias) {
  StartModel();
  struct Case {
    DWORD state;
    DWORD client;
    const char* alias;
    uint32_t aliasShown;
    const char* text;
  } cases[] = {
      {5, 0xFFFFFFFFu, "", 1, "Shared, Not connected"},
      {9, 0xFFFFFFFFu, "", 0, "Shared, Not connected"},
      {5, 0x0100007Fu, "  Bob ", 1, "Shared, Connected to Bob(Alias)"},
      {5, 0x0100007Fu, "Bob", 0, "Shared, Connected to hostA (127.0.0.1)"},
      {9, 0x0500000Au, "", 1, "Shared, Connected to 10.0.0.5"},
      {7, 0x0100007Fu, "Bob", 1, "Ready for sharing"},
      {6, 0xFFFFFFFFu, "", 1, "Shared, available for local use"},
  };
  for (const Case& c : cases) {
    // The setting has to be in place before the text is built. When it is on, the trimmed alias
    // replaces the host; when it is off, or no alias was sent, the host text is used.
    ChangeAliasShow(c.aliasShown);
    ApiDeviceRecord d = Dev(1, c.state, "d");
    d.dwClientAddress = c.client;
    PalStrCopyW(d.szClientIdentify, 256, PalU16(c.alias));
    EXPECT_EQ(U8(model_->GetDeviceStatusText(d, false)), c.text) << c.state << " " << c.alias;
  }
}

TEST_F(ModelTest, HostTextIsResolvedOnceAndKeptAcrossALinkLoss) {
  StartModel();
  EXPECT_EQ(U8(model_->GetClientHostText(0x0100007Fu)), "hostA (127.0.0.1)");
  EXPECT_EQ(U8(model_->GetClientHostText(0x0100007Fu)), "hostA (127.0.0.1)");
  EXPECT_EQ(lookups_.load(), 1);
  Emit(3, nullptr, 0);
  Emit(4, nullptr, 0);
  Rows();
  EXPECT_EQ(U8(model_->GetClientHostText(0x0100007Fu)), "hostA (127.0.0.1)");
  // The answers are kept by address, and a link loss drops devices and rules but not these. The
  // new address therefore adds one lookup, from 1 to 2, and comes back as a bare number because it
  // has no name.
  EXPECT_EQ(U8(model_->GetClientHostText(0x0302A8C0u)), "192.168.2.3");
  EXPECT_EQ(lookups_.load(), 2);
}

TEST_F(ModelTest, ClientStatusTexts) {
  StartModel();
  struct Case {
    DWORD status;
    // The record's own text is used for statuses 5 and 8; the other rows carry "x" to show that it
    // is ignored there. It must be copied as it is and not used as a format string, so "%s" and
    // "%n" have to come out unchanged.
    const char* own;
    const char* text;
  } cases[] = {
      {1, "x", "Disconnected"}, {2, "x", "Connected"},       {3, "x", "Disallowed"},
      {4, "x", "Connecting..."}, {5, "100% %s failed", "100% %s failed"},
      {8, "unreachable %n", "unreachable %n"}, {7, "x", ""}, {6, "x", ""},
  };
  for (const Case& c : cases) {
    ApiCallbackRecord r = Client(1, c.status, "h", 1);
    PalStrCopyW(r.szStatusText, 256, PalU16(c.own));
    EXPECT_EQ(U8(model_->GetClientStatusText(&r)), c.text) << c.status;
  }
  EXPECT_EQ(model_->GetClientStatusText(nullptr), u"");
}

TEST_F(ModelTest, RulePredicates) {
  StartModel();
  // A serial or a location is enough for a device rule. With neither of them there is nothing to
  // recognise the device by.
  ApiRuleRecord bySerial = DevRuleRec(1, 1, 1, "r", "S", ~0ull);
  ApiRuleRecord byPort = DevRuleRec(1, 1, 1, "r", "", 0x0201);
  ApiRuleRecord neither = DevRuleRec(1, 1, 1, "r", "", ~0ull);
  ApiRuleRecord anyRevision = DevRuleRec(1, 1, 1, "r", "S");
  anyRevision.wRevision = 0xFFFF;
  ApiRuleRecord port = PortRule(1, 0x0201);
  ApiRuleRecord portAnywhere = PortRule(1, ~0ull);
  ApiRuleRecord classRule = PortRule(1, 0x0201);
  classRule.wClass = 8;
  struct Case {
    const char* name;
    const ApiRuleRecord* rule;
    bool portRule;
    bool deviceRule;
  } cases[] = {
      {"serial", &bySerial, false, true},     {"port", &byPort, false, true},
      {"neither", &neither, false, false},    {"any revision", &anyRevision, false, false},
      {"port rule", &port, true, false},      {"port -1", &portAnywhere, false, false},
      {"class rule", &classRule, false, false}, {"null", nullptr, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CShellDataModel::IsPortRuleRecord(c.rule), c.portRule) << c.name;
    EXPECT_EQ(CShellDataModel::IsNotPortRuleRecord(c.rule), !c.portRule) << c.name;
    EXPECT_EQ(CShellDataModel::IsDeviceRuleRecord(c.rule), c.deviceRule) << c.name;
  }
  // A serial is looked at for 255 bytes only.
  ApiRuleRecord longSerial = DevRuleRec(1, 1, 1, "r", "", ~0ull);
  // Index 255 is the first byte behind the 255 that are looked at. The bytes before it are empty
  // and the location is all ones, so nothing in the rule identifies a device.
  longSerial.szSerial[255] = 'x';
  EXPECT_FALSE(CShellDataModel::IsDeviceRuleRecord(&longSerial));
}

TEST_F(ModelTest, PreventedDevices) {
  StartModel();
  EmitRule(DevRuleRec(7, 2, 1, "prevent", "SER"));
  EmitRule(DevRuleRec(8, 1, 1, "share", "SER"));
  EmitRule(PortRule(9, 0x0201, 2));
  Rows();
  struct Case {
    // In state 7 a device is prevented when its rule is a device rule with action 2: rule 7 does
    // it, sharing rule 8 and port rule 9 do not. In state 10 even rule 8 is enough, while no rule
    // gives false. Rule 42 is not held and counts as none.
    DWORD state;
    DWORD rule;
    bool prevented;
  } cases[] = {{7, 7, true}, {7, 8, false}, {7, 9, false}, {7, 0xFFFFFFFFu, false},
               {10, 8, true}, {10, 0xFFFFFFFFu, false}, {7, 42, false}};
  for (const Case& c : cases) {
    ApiDeviceRecord d = Dev(1, c.state, "d", 0x0201, c.rule);
    EXPECT_EQ(model_->IsDevicePrevented(&d), c.prevented) << c.state << " " << c.rule;
  }
  EXPECT_FALSE(model_->IsDevicePrevented(nullptr));
}

TEST_F(ModelTest, DeviceRowOverlaysAndImages) {
  StartModel();
  EmitRule(DevRuleRec(7, 2, 1, "prevent", "SER"));
  Rows();
  ApiDeviceRecord known = Dev(1, 5, "Cam");
  known.wPid = 0x9999;  // has its own icon
  known.dwClientAddress = 0x0100007Fu;
  EmitDevice(known);
  // Rule 7 already has a row, 10007, and this device takes its place: its line says "prev 10007",
  // while the other devices have -1 for no earlier row.
  EmitDevice(Dev(2, 7, "Prevented", 0x0301, 7));
  EmitDevice(Dev(3, 6, "Offered", 0x0401));
  EmitDevice(Dev(4, 7, "Plain", 0x0501));
  ApiDeviceRecord nick = Dev(5, 9, "Name", 0x0601);
  PalStrCopyW(nick.szNickName, 256, u"Nick");
  EmitDevice(nick);
  // The overlay follows the state: 201 with a client, 202 shared without one, 244 prevented, 274
  // open to local use as well, and 0 for a device that is just ready.
  EXPECT_THAT(Rows(),
              ElementsAre("Device 1 prev -1 [Cam|1-2|Shared, Connected to hostA (127.0.0.1)] img 5 ov 201",
                          "Device 2 prev 10007 [Prevented|1-3|Prevented from sharing] img 103 ov 244",
                          "Device 3 prev -1 [Offered|1-4|Shared, available for local use] img 103 ov 274",
                          "Device 4 prev -1 [Plain|1-5|Ready for sharing] img 103 ov 0",
                          "Device 5 prev -1 [Nick|1-6|Shared, Not connected] img 103 ov 202"));
}

TEST_F(ModelTest, RuleRowsOfAbsentDevices) {
  StartModel();
  ApiRuleRecord postponed = DevRuleRec(1, 1, 1, "postponed", "S1");
  // A postponed share has the same text as an ordinary one. The overlay tells them apart: 1274
  // here, 1202 otherwise.
  postponed.dwPostponeShare = 1;
  ApiRuleRecord iconic = DevRuleRec(2, 2, 1, "iconic", "S2", 0x030201);
  iconic.wPid = 0x9999;
  ApiRuleRecord none = DevRuleRec(3, 0, 1, "no action", "S3");
  // Action 0 shares nothing, so the text is the one of a preventing rule, but without its overlay:
  // 0 and not 1244.
  none.dwTSmask = 1;
  EmitRule(postponed);
  EmitRule(iconic);
  EmitRule(none);
  EXPECT_THAT(Rows(),
              ElementsAre("Device 10001 prev -1 [postponed|1-2|Unplugged, will be shared when plugged] img 204 ov 1274",
                          "Device 10002 prev -1 [iconic|1-2-3|Unplugged, will not be shared when plugged] img 6 ov 1244",
                          "Device 10003 prev -1 [no action|1-2|Unplugged, will not be shared when plugged] img 204 ov 0"));
  ApiRuleRecord port = PortRule(4, 0x0201);
  EXPECT_EQ(model_->UpdateDeviceRuleRow(&port, 3, -1), 0);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ModelTest, PortRowTitles) {
  StartModel();
  fake_.SetPortName(0x0201, u"Front left");
  // An empty stored name counts as no name. The row falls back to "USB Port" and the location,
  // just as for 0x0401, where the call fails.
  fake_.SetPortName(0x0301, u"");
  // The device comes before the rules, so the port row finds it on its first build and shows its
  // name as the detail.
  EmitDevice(Dev(1, 5, "Stick", 0x0201));
  EmitRule(PortRule(4, 0x0201));
  EmitRule(PortRule(5, 0x0301));
  EmitRule(PortRule(6, 0x0401));  // no name stored: the call fails
  EXPECT_THAT(Rows(), ElementsAre("Device 1 prev -1 [Stick|1-2|Shared, Not connected] img 103 ov 202",
                                  "Port 10004 prev -1 [Front left|Stick] img 200",
                                  "Port 10005 prev -1 [USB Port   1-3|] img 200",
                                  "Port 10006 prev -1 [USB Port   1-4|] img 200"));
}

TEST_F(ModelTest, ClientRowTitlesFollowTheAliasOption) {
  StartModel();
  EmitClient(Client(1, 2, "pc1", 33001, "Alice"));
  Rows();
  // The change alone adds no client row here; the new title comes with the next record. Client 2
  // has no alias and keeps host and port even with the option on.
  ChangeAliasShow(1);
  EmitClient(Client(1, 2, "pc1", 33001, "Alice"));
  EmitClient(Client(2, 5, "pc2", 7, ""));
  EXPECT_THAT(Rows(), ElementsAre("Client 1 [Alice(Alias)|Connected] img 252",
                                  "Client 2 [pc2:7|] img 253"));
}

// Row texts are built on every idle update of a selected row: the alias setting is read when
// the service announces it, never per text.
TEST_F(ModelTest, AliasSettingIsReadOnceAndFollowsItsChange) {
  StartModel();
  ChangeAliasShow(1);
  EmitClient(Client(3, 2, "pc3", 33001, "Carol"));
  Rows();
  // Calls(true) is the form of the log in which ZqVenGetAliasSettings shows up. This call empties
  // it, so reads made before the loop do not count.
  Calls(true);
  ItemTextPair pair;
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(model_->GetClientDisplayText(3, &pair));
  EXPECT_EQ(pair.strTitle, u"Carol\u2014Client on pc3:33001");
  EXPECT_EQ(Calls(true).find("ZqVenGetAliasSettings"), std::string::npos);
  ChangeAliasShow(0);
  const std::string calls = Calls(true);
  EXPECT_NE(calls.find("ZqVenGetAliasSettings"), std::string::npos) << calls;
  ASSERT_TRUE(model_->GetClientDisplayText(3, &pair));
  EXPECT_EQ(U8(pair.strTitle), "Client on pc3:33001");
}

// When "show other aliases" changes, the service resends its device records first, then the
// client list and its end marker. Every row rebuilt in that order shows the new setting.
TEST_F(ModelTest, RowsRebuiltAfterAnAliasChangeShowTheNewSetting) {
  StartModel();
  ApiDeviceRecord dev = Dev(1, 5, "Stick", 0x0201);
  dev.dwClientAddress = 0x0100007Fu;
  PalStrCopyW(dev.szClientIdentify, 256, u"Bob");
  EmitDevice(dev);
  EmitClient(Client(2, 2, "pc2", 33001, "Alice"));
  Rows();
  // The device record comes next, ahead of the client list. If the model took up the new setting
  // no earlier than the end marker, the device row would already have been built with the old one.
  fake_.SetAliasShow(1);  // the service stores the setting, then rebuilds
  EmitDevice(dev);
  EmitClient(Client(2, 2, "pc2", 33001, "Alice"));
  ApiCallbackRecord end{};
  end.nId = static_cast<decltype(end.nId)>(0xFFFFFFFFu);
  EmitClient(end);
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("Shared, Connected to Bob(Alias)"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("Alice(Alias)"), std::string::npos) << rows[1];
  // The window's descriptions follow without asking again.
  ItemTextPair pair;
  ASSERT_TRUE(model_->GetClientDisplayText(2, &pair));
  EXPECT_EQ(pair.strTitle, u"Alice\u2014Client on pc2:33001");
}

TEST_F(ModelTest, DeviceDescriptions) {
  StartModel();
  ApiDeviceRecord idle = Dev(1, 5, " Idle ", 0x0201);
  std::strcpy(idle.szSerial, "SN1");
  ApiDeviceRecord busy = Dev(2, 10, "Busy", 0x0301);
  ApiDeviceRecord secure = Dev(3, 5, "Secure", 0x0401);
  secure.dwClientAddress = 0x0100007Fu;
  secure.bTls = 1;
  PalStrCopyW(secure.szTlsDescription, 256, u"TLSv1.3 %s AES");
  // This is a copy of the record above, so it needs an id of its own. With id 3 it would update
  // that device instead of standing next to it.
  ApiDeviceRecord named = secure;
  named.nDeviceId = 4;
  PalStrCopyW(named.szCertCommonName, 256, u"client.example");
  PalStrCopyW(named.szClientIdentify, 256, u"Bob");
  ApiDeviceRecord plain = Dev(5, 9, "Plain", 0x0501);
  plain.dwClientAddress = 0x0500000Au;
  for (const auto& d : {idle, busy, secure, named, plain}) EmitDevice(d);
  EmitRule(DevRuleRec(7, 1, 1, "  Rule name ", "RS", 0x0601));
  EmitRule(PortRule(8, 0x0701));
  Rows();
  ChangeAliasShow(1);
  struct Case {
    int64_t id;
    const char* name;
    const char* serial;
    const char* port;
    const char* status;
    // A client without bTls gives "The connection is not secure". With it the TLS text is shown as
    // it came, "%s" included, followed by the certificate's common name if there is one.
    const char* connection;
  } cases[] = {
      {1, "Idle", "SN1", "1-2", "Shared", "Not connected"},
      {2, "Busy", "", "1-3", "Used by Pellandor", "Not available for connection"},
      {3, "Secure", "", "1-4", "Connected to hostA (127.0.0.1)", "TLSv1.3 %s AES"},
      {4, "Secure", "", "1-4", "Connected to Bob on hostA (127.0.0.1)",
       "TLSv1.3 %s AES, Common name: client.example"},
      {5, "Plain", "", "1-5", "Connected to 10.0.0.5", "The connection is not secure"},
      {10007, "Rule name", "RS", "1-6", "Unplugged, will be shared when plugged",
       "Not available for connection"},
  };
  for (const Case& c : cases) {
    DeviceTextSet set;
    ASSERT_TRUE(model_->GetDeviceDisplayText(c.id, &set)) << c.id;
    EXPECT_EQ(U8(set.strName), c.name) << c.id;
    EXPECT_EQ(U8(set.strSerial), c.serial) << c.id;
    EXPECT_EQ(U8(set.strPort), c.port) << c.id;
    EXPECT_EQ(U8(set.strStatus), c.status) << c.id;
    EXPECT_EQ(U8(set.strConnection), c.connection) << c.id;
  }
  // A failing call must leave the output as it was. One marked set goes through the failing calls
  // to show that none of them writes to it.
  DeviceTextSet untouched;
  untouched.strName = u"keep";
  EXPECT_FALSE(model_->GetDeviceDisplayText(10008, &untouched));  // a port rule
  EXPECT_FALSE(model_->GetDeviceDisplayText(99, &untouched));
  EXPECT_FALSE(model_->GetDeviceDisplayText(-1, &untouched));
  EXPECT_FALSE(model_->GetDeviceDisplayText(1, nullptr));
  EXPECT_EQ(untouched.strName, u"keep");
}

TEST_F(ModelTest, PortAndClientDescriptions) {
  StartModel();
  EmitDevice(Dev(1, 5, "Stick", 0x0201));
  EmitRule(PortRule(8, 0x0201));
  EmitClient(Client(3, 2, " pc3 ", 33001, "Carol"));
  EmitClient(Client(4, 4, "pc4", 1, ""));
  Rows();
  ItemTextPair pair;
  ASSERT_TRUE(model_->GetPortDisplayText(10008, &pair));
  EXPECT_EQ(U8(pair.strTitle), "USB Port   1-2");
  EXPECT_EQ(U8(pair.strDetail), "Stick");
  EXPECT_EQ(pair.nImage, kIconPort);
  EXPECT_FALSE(model_->GetPortDisplayText(1, &pair));
  ChangeAliasShow(1);
  ASSERT_TRUE(model_->GetClientDisplayText(3, &pair));
  // The title trims the spaces around the host name and puts the alias in front with an em dash,
  // without the "(Alias)" mark that the list rows add.
  EXPECT_EQ(pair.strTitle, u"Carol\u2014Client on pc3:33001");
  EXPECT_EQ(U8(pair.strDetail), "Connected");
  EXPECT_EQ(pair.nImage, kIconClientConnected);
  // An empty alias adds neither a prefix nor a dash, even while the option is on.
  ASSERT_TRUE(model_->GetClientDisplayText(4, &pair));
  EXPECT_EQ(U8(pair.strTitle), "Client on pc4:1");
  EXPECT_EQ(pair.nImage, kIconClientOther);
  ChangeAliasShow(0);
  ASSERT_TRUE(model_->GetClientDisplayText(3, &pair));
  EXPECT_EQ(U8(pair.strTitle), "Client on pc3:33001");
}

}  // namespace
