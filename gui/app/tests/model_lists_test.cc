// The model's lists after scripted sequences of device, interface, rule and client records
// and link changes, delivered through the stand-in library's callback thread. Every call the
// model makes into the view or the library is checked against the lock rule (fixture).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/app/tests/gui_harness.h"

namespace {

using ::testing::ElementsAre;
using ::testing::Contains;
using ::testing::Not;

TEST_F(ModelTest, StartRegistersTheCallbackWithExtendedRecordsAndReloadRequestsEveryList) {
  ASSERT_EQ(model_->Start(), 1);
  EXPECT_EQ(fake_.Options(), 1u);
  EXPECT_EQ(Calls(), "ZqVenApiInitEx(1)\n");
  model_->ReloadAll();
  EXPECT_THAT(view_.Take(), ElementsAre("Clear"));
  EXPECT_EQ(Calls(),
            "ZqVenGetDeviceList()\nZqVenGetInterfacesList(4294967295)\nZqVenGetRulesList()\n"
            "ZqVenGetClientsList()\n");
  model_.reset();
  EXPECT_EQ(Calls(), "ZqVenCleanUp()\n");
  EXPECT_FALSE(IsApiLibraryBound());
}

TEST_F(ModelTest, FirstDeviceListEndAsksForEachDevicesInterfacesOnceInIdOrder) {
  StartModel();
  EmitDevice(Dev(7, 7, "seven"));
  EmitDevice(Dev(3, 7, "three"));
  EmitDevice(ListEnd());
  Rows();
  EXPECT_EQ(Calls(), "ZqVenGetInterfacesList(3)\nZqVenGetInterfacesList(7)\n");
  EmitDevice(ListEnd(), 9);
  EmitDevice(ListEnd());
  Rows();
  EXPECT_EQ(Calls(), "");
}

TEST_F(ModelTest, DeviceRowsTitlesAndUpdatesInPlace) {
  StartModel();
  ApiDeviceRecord d = Dev(4, 7, "Printer", 0x020301);
  EmitDevice(d);
  PalStrCopyW(d.szNickName, 256, u"Office");
  d.dwState = 5;
  EmitDevice(d);
  EXPECT_THAT(Rows(), ElementsAre("Device 4 prev -1 [Printer|1-3-2|Ready for sharing] img 103 ov 0",
                                  "Device 4 prev 4 [Office|1-3-2|Shared, Not connected] img 103 ov 202"));
  ApiDeviceRecord out;
  ASSERT_TRUE(model_->FindDevice(4, &out));
  EXPECT_EQ(+out.dwState, 5u);
  // Gone without a governing rule: the row is deleted and the record forgotten.
  ApiDeviceRecord gone = Dev(4, 2, "");
  EmitDevice(gone);
  EXPECT_THAT(Rows(), ElementsAre("Delete 0 4"));
  EXPECT_FALSE(model_->FindDevice(4, nullptr));
  // A gone record for an id the model does not hold changes nothing.
  EmitDevice(gone);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ModelTest, UnpluggedDeviceWithEnabledRuleKeepsItsPlaceAsTheRulesRow) {
  StartModel();
  EmitRule(DevRuleRec(7, 1, 1, "My stick", "SER1"));
  EXPECT_THAT(Rows(), ElementsAre("Device 10007 prev -1 [My stick|1-2|Unplugged, will be shared "
                                  "when plugged] img 204 ov 1202"));
  EmitDevice(Dev(2, 5, "Stick", 0x0201, 7));
  EXPECT_THAT(Rows(),
              ElementsAre("Device 2 prev 10007 [Stick|1-2|Shared, Not connected] img 103 ov 202"));
  ApiDeviceRecord gone = Dev(2, 2, "", 0, 7);
  gone.dwDeviceType = 6;
  EmitDevice(gone);
  EXPECT_THAT(Rows(), ElementsAre("Device 10007 prev 2 [My stick|1-2|Unplugged, will be shared "
                                  "when plugged] img 206 ov 1202"));
  EmitDevice(Dev(2, 5, "Stick", 0x0201, 7));
  EXPECT_THAT(Rows(),
              ElementsAre("Device 2 prev 10007 [Stick|1-2|Shared, Not connected] img 103 ov 202"));
}

TEST_F(ModelTest, UnpluggedDeviceGovernedOnlyByADisabledRuleLosesItsRow) {
  StartModel();
  EmitRule(DevRuleRec(7, 1, 0, "off", "SER1"));
  EmitDevice(Dev(2, 7, "Stick", 0x0201, 7));
  Rows();
  EmitDevice(Dev(2, 2, "", 0, 7));
  EXPECT_THAT(Rows(), ElementsAre("Delete 0 2"));
}

TEST_F(ModelTest, RuleThatBecomesInactiveOrIsRemoved) {
  StartModel();
  EmitRule(DevRuleRec(7, 1, 1, "dev rule", "SER1"), u"tag1");
  EmitRule(PortRule(9, 0x0301));
  EXPECT_THAT(Rows(),
              ElementsAre("Device 10007 prev -1 [dev rule|1-2|Unplugged, will be shared when "
                          "plugged] img 204 ov 1202",
                          "Port 10009 prev -1 [USB Port   1-3|] img 200"));
  EXPECT_EQ(U8(model_->GetRuleText(7)), "tag1");
  // Port rule still enabled but with nothing to do: its row goes, the rule stays.
  ApiRuleRecord idle = PortRule(9, 0x0301, 0, 1);
  EmitRule(idle);
  EXPECT_THAT(Rows(), ElementsAre("Delete 1 10009"));
  EXPECT_TRUE(model_->FindRule(9, nullptr));
  // Enable, ForceDisconnect, Share and TSmask all 0: the rule and its text are forgotten.
  EmitRule(DevRuleRec(7, 0, 0, "dev rule", "SER1"));
  EXPECT_THAT(Rows(), ElementsAre("Delete 0 10007"));
  EXPECT_FALSE(model_->FindRule(7, nullptr));
  EXPECT_EQ(model_->GetRuleText(7), u"");
  // The same record for a rule the model does not hold is stored and not shown.
  EmitRule(DevRuleRec(8, 0, 0, "new", "SER2"));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(model_->FindRule(8, nullptr));
  // End of the rule list does nothing.
  ApiRuleRecord end = DevRuleRec(0xFFFFFFFFu, 0, 0, "");
  EmitRule(end);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(ModelTest, RuleForAPresentDeviceRebuildsTheDeviceRow) {
  StartModel();
  EmitDevice(Dev(2, 7, "Stick", 0x0201, 7));
  Rows();
  EmitRule(DevRuleRec(7, 2, 1, "prevent", "SER1"));
  EXPECT_THAT(Rows(), ElementsAre("Device 2 prev 2 [Stick|1-2|Prevented from sharing] img 103 ov 244"));
}

TEST_F(ModelTest, InterfaceRecordsAreStoredWithoutRowAndTheirRemovalRefreshesThePortRow) {
  StartModel();
  EmitRule(PortRule(9, 0x0201));
  EmitDevice(Dev(2, 5, "Stick", 0x0201));
  ApiDeviceRecord iface = Dev(30, 5, "Stick interface", 0x0201);
  iface.nParentId = 2;
  EmitDevice(iface, 9);
  Lines rows = Rows();
  EXPECT_THAT(rows, ElementsAre("Port 10009 prev -1 [USB Port   1-2|] img 200",
                                "Device 2 prev -1 [Stick|1-2|Shared, Not connected] img 103 ov 202",
                                "Port 10009 prev 10009 [USB Port   1-2|Stick] img 200"));
  EXPECT_TRUE(model_->FindDevice(30, nullptr));
  ApiDeviceRecord gone = Dev(30, 2, "", 0);
  EmitDevice(gone, 9);
  // The deletion finds no row of that id (interfaces have none); the port row is refreshed.
  EXPECT_THAT(Rows(), ElementsAre("Delete 0 30",
                                  "Port 10009 prev 10009 [USB Port   1-2|Stick] img 200"));
  EXPECT_FALSE(model_->FindDevice(30, nullptr));
}

TEST_F(ModelTest, ClientRecordsAddUpdateAndRemoveRows) {
  StartModel();
  EmitClient(Client(1, 4, "pc1", 33001));
  EmitClient(Client(1, 2, "pc1", 33001));
  EmitClient(Client(1, 6, "pc1", 33001));
  EmitClient(Client(2, 6, "pc2", 33001));  // unknown id with status 6: stored and shown
  ApiCallbackRecord end = Client(0xFFFFFFFFu, 7, "", 0);
  EmitClient(end);
  EXPECT_THAT(Rows(), ElementsAre("Client 1 [pc1:33001|Connecting...] img 253",
                                  "Client 1 [pc1:33001|Connected] img 252", "Delete 2 1",
                                  "Client 2 [pc2:33001|] img 253"));
  ItemTextPair pair;
  EXPECT_FALSE(model_->GetClientDisplayText(1, &pair));
  EXPECT_TRUE(model_->GetClientDisplayText(2, &pair));
}

TEST_F(ModelTest, LinkLostAndBackClearsAndReloads) {
  StartModel();
  EmitDevice(Dev(2, 7, "Stick"));
  EmitRule(DevRuleRec(7, 1, 1, "r", "SER"));
  EmitClient(Client(1, 2, "pc1", 1));
  Rows();
  Emit(3, nullptr, 0);
  EXPECT_THAT(Rows(), ElementsAre("Connected 0", "Clear"));
  EXPECT_FALSE(model_->FindDevice(2, nullptr));
  EXPECT_FALSE(model_->FindRule(7, nullptr));
  ItemTextPair pair;
  EXPECT_TRUE(model_->GetClientDisplayText(1, &pair));  // clients are kept
  EXPECT_EQ(U8(model_->GetRuleText(7)), "");
  Calls();
  Emit(4, nullptr, 0);
  EXPECT_THAT(Rows(), ElementsAre("Connected 1", "Clear"));
  EXPECT_EQ(Calls(),
            "ZqVenGetDeviceList()\nZqVenGetInterfacesList(4294967295)\nZqVenGetRulesList()\n"
            "ZqVenGetClientsList()\n");
}

// A service restart while the console is open: the device comes back under a new id and,
// at first, without its rule. Its row replaces the rule's "Unplugged" row rather than standing
// beside it, and the selection follows the device instead of jumping to the first new row.
TEST_F(ModelTest, AServiceRestartLeavesNoGhostRowAndKeepsTheSelection) {
  StartModel();
  auto stick = [](DWORD id, DWORD state, DWORD rule) {
    ApiDeviceRecord d = Dev(id, state, "Stick", 0x0201, rule);
    std::strncpy(d.szSerial, "SER1", sizeof(d.szSerial) - 1);
    return d;
  };
  EmitRule(DevRuleRec(7, 1, 1, "My stick", "SER1"));
  EmitDevice(stick(2, 5, 7));
  EmitDevice(Dev(3, 7, "Other", 0x0301));
  Rows();
  view_.selected = 2;
  Emit(3, nullptr, 0);
  Emit(4, nullptr, 0);
  Rows();
  // The new service's lists: the rule, another device, then the stick, first without its rule.
  EmitRule(DevRuleRec(7, 1, 1, "My stick", "SER1"));
  EmitDevice(Dev(0, 7, "Other", 0x0301));
  EmitDevice(stick(1, 7, 0xFFFFFFFFu));
  std::vector<std::string> rows = Rows();
  EXPECT_THAT(rows, Contains("Select 0 1"));
  EXPECT_THAT(rows, Not(Contains("Select 0 0")));
  EmitDevice(stick(1, 5, 7));
  rows = Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), "Delete 0 10007");  // the rule's row gives way to the device's
  EXPECT_EQ(view_.selected, 1);
}

TEST_F(ModelTest, FrameEventsAndTheTroubleDialog) {
  StartModel();
  const DWORD inUse = 1, free = 0;
  Emit(12, &inUse, 4);
  Emit(12, &free, 4);
  Emit(12, nullptr, 0);
  Emit(7, nullptr, 0);
  Emit(15, &inUse, 4);
  Emit(13, nullptr, 0);
  // Null records and unknown types change nothing.
  Emit(1, nullptr, 0);
  Emit(2, nullptr, 0);
  Emit(9, nullptr, 0);
  Emit(10, nullptr, 0);
  Emit(99, &inUse, 4);
  EXPECT_THAT(Rows(),
              ElementsAre("Post 3027", "Post 3026",
                          "Trouble Failed to share or unshare the device due to software or "
                          "hardware incompatibility.\nFollow the link below to get possible "
                          "solutions."));
}

TEST_F(ModelTest, OpenRulesDialogIsRefreshedByIncomingRecords) {
  StartModel();
  EmitRule(DevRuleRec(7, 1, 1, "r", "SER"), u"t");
  Rows();
  // A device and a rule arrive while the dialog runs modally on this thread.
  view_.whileRulesDialog = [&] {
    EmitDevice(Dev(2, 7, "Stick"));
    EmitRule(DevRuleRec(8, 1, 1, "r8", "SER8"));
    fake_.Flush();
  };
  model_->ShowRulesDialog();
  EXPECT_EQ(view_.rulesDialog.Rules.size(), 1u);
  EXPECT_EQ(U8(view_.rulesDialog.RuleTexts[7]), "t");
  Lines rows = Rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "RulesDialog 1 0");
  EXPECT_EQ(rows[1], "RulesRefresh 1 1");
  EXPECT_EQ(rows[3], "RulesRefresh 2 1");
  // Closed: records no longer refresh it.
  view_.whileRulesDialog = nullptr;
  EmitDevice(Dev(3, 7, "Other"));
  for (const auto& line : Rows()) EXPECT_EQ(line.rfind("RulesRefresh", 0), std::string::npos);
}

}  // namespace
