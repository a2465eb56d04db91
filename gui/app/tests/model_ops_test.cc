// Device, port and rule operations: which API calls and messages each produces, the rule
// packets they send, and the storing of incoming rule packets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gui/app/api_binding.h"
#include "gui/app/shell_strings.h"
#include "gui/app/tests/gui_harness.h"
#include "pal/byte_order.h"
#include "pal/pipe.h"

namespace {

using ::testing::ElementsAre;

// Reads four little-endian bytes at a byte offset. Nothing checks the range, so offset + 4 must
// not pass the end of p.
DWORD Le32(const std::vector<uint8_t>& p, size_t offset) { return pal::GetLe32(p.data() + offset); }

// ---- Rule packets ------------------------------------------------------------------------

TEST(RulePacketTest, EmptyTagTextHasNoTail) {
  // The packet is the 3380-byte record, a four-byte length L and one closing zero byte: 3380 + 4 +
  // 1 = 3385. Without tag text L is 0 and the zero byte follows it directly, at offset 3384.
  ApiRuleRecord r = DevRuleRec(3, 1, 1, "r", "S");
  RulePacket p = MakeRuleRecordWithText(r, u"");
  ASSERT_TRUE(p.pData);
  EXPECT_EQ(p.cbSize, 3385u);
  EXPECT_EQ(std::memcmp(p.Data(), &r, sizeof(r)), 0);
  DWORD L;
  std::memcpy(&L, p.Data() + 3380, 4);
  EXPECT_EQ(L, 0u);
  EXPECT_EQ(p.Data()[3384], 0);
}

TEST(RulePacketTest, TagTextIsOneItemWithoutTerminator) {
  ApiRuleRecord r = DevRuleRec(3, 1, 1, "r", "S");
  RulePacket p = MakeRuleRecordWithText(r, u"a,b");
  ASSERT_TRUE(p.pData);
  std::vector<uint8_t> bytes(p.Data(), p.Data() + p.cbSize);
  // Fourteen bytes more than without text: four for the item type, four for n and six for the
  // three UTF-16 units. The closing zero byte then sits at 3384 + 14 = 3398, and L does not count
  // it.
  EXPECT_EQ(p.cbSize, 3385u + 14u);
  EXPECT_EQ(Le32(bytes, 3380), 14u);  // L = 8 + n
  EXPECT_EQ(Le32(bytes, 3384), 1u);   // item type
  EXPECT_EQ(Le32(bytes, 3388), 6u);   // n bytes of UTF-16
  EXPECT_EQ(std::memcmp(p.Data() + 3392, u"a,b", 6), 0);
  EXPECT_EQ(bytes.back(), 0);
}

TEST_F(ModelTest, StoredRuleTailsSetKeepOrClearTheTagText) {
  StartModel();
  // Builds a packet in a zeroed buffer: the record, then the tail's DWORDs in the order L, item
  // type, n, then the text. The buffer is new for each call but the model is not, so each check
  // starts from the text the one before it left. There are 68 bytes behind the record; the longest
  // tail here takes 12 + 4.
  auto store = [&](const std::vector<DWORD>& tail, const std::u16string& text = u"") {
    std::vector<uint8_t> packet(sizeof(ApiRuleRecord) + 4 + 64, 0);
    ApiRuleRecord r = DevRuleRec(5, 1, 1, "r", "S");
    std::memcpy(packet.data(), &r, sizeof(r));
    std::memcpy(packet.data() + sizeof(r), tail.data(), tail.size() * 4);
    if (!text.empty())
      std::memcpy(packet.data() + sizeof(r) + tail.size() * 4, text.data(), text.size() * 2);
    model_->StoreRule(5, packet.data());
    return U8(model_->GetRuleText(5));
  };
  EXPECT_EQ(store({12, 1, 4}, u"ab"), "ab");
  EXPECT_EQ(store({12, 2, 4}, u"cd"), "ab");   // another item type: unchanged
  // L = 9 leaves 9 - 8 = 1 byte for text, so taking n = 4 would read past the item.
  EXPECT_EQ(store({9, 1, 4}, u"cd"), "ab");    // n above L - 8: unchanged
  EXPECT_EQ(store({6, 1}), "ab");              // L below 8: unchanged
  EXPECT_EQ(store({8, 1, 0}), "");             // n = 0: empty
  // Puts a text back, so that the next check shows a real clearing and not the empty text left by
  // n = 0.
  EXPECT_EQ(store({12, 1, 4}, u"ef"), "ef");
  EXPECT_EQ(store({3}), "");                   // L below 4: cleared
  EXPECT_TRUE(model_->FindRule(5, nullptr));
}

// ---- Port sharing ------------------------------------------------------------------------

TEST_F(ModelTest, SharePortBuildsAPortRuleAndWarnsForShortPortTexts) {
  StartModel();
  // A port location holds one byte per level, lowest byte first: 0x0201 reads "1-2" and 0x0C01
  // reads "1-12". All ones stands for a device without a port.
  EmitDevice(Dev(1, 7, "Stick", 0x0201));
  EmitDevice(Dev(2, 7, "Other", 0x0C01));
  EmitDevice(Dev(3, 7, "Nowhere", ~0ull));
  Rows();
  EXPECT_EQ(model_->SharePort(1), 1);
  EXPECT_THAT(view_.Take(),
              ElementsAre("Warn Attention! Only the HighSpeed devices plugged into this port will "
                          "be shared automatically.\r\nFor sharing of any non-HighSpeed device, "
                          "plug it into this port and share it one more time."));
  EXPECT_EQ(Calls(), "ZqVenAddRule()\n");
  ApiRuleRecord r = PacketRule(0);
  // A new rule goes out with id 0. The id fields at 0xFFFF are left open, so the port location is
  // what the rule goes by.
  EXPECT_EQ(+r.nRuleId, 0u);
  EXPECT_EQ(+r.wVid, 0xFFFF);
  EXPECT_EQ(+r.wProtocol, 0xFFFF);
  EXPECT_EQ(+r.u64PortLocation, 0x0201u);
  EXPECT_EQ(+r.bShare, 1);
  EXPECT_EQ(+r.bEnable, 1);
  EXPECT_EQ(+r.Interfaces[0], 0xFFFFFFFFu);
  EXPECT_EQ(U8(std::u16string(r.szRuleName)), "Shared port 1-2");
  EXPECT_EQ(Le32(Packet(0), 3380), 0u);
  EXPECT_TRUE(CShellDataModel::IsPortRuleRecord(&r));

  // The return value 1 says that the library was asked, not that it agreed. With result 7 the user
  // gets a warning and SharePort still returns 1.
  fake_.SetResult("ZqVenAddRule", 7);
  EXPECT_EQ(model_->SharePort(2), 1);  // "1-12": no warning
  EXPECT_THAT(view_.Take(), ElementsAre("Warn Rule for such devices already exists"));
  EXPECT_EQ(model_->SharePort(3), 0);  // no port
  EXPECT_EQ(model_->SharePort(99), 0);
  // Ids above 10000 belong to rule rows, so no device answers to this one. It ends with 0 before
  // any library call, like the two above.
  EXPECT_EQ(model_->SharePort(10001), 0);
  EXPECT_EQ(Calls(), "ZqVenAddRule()\n");
}

TEST_F(ModelTest, PortPredicates) {
  StartModel();
  ApiDeviceRecord used = Dev(1, 5, "Used", 0x0201);
  used.dwClientAddress = 0x0100007Fu;
  EmitDevice(used);
  EmitDevice(Dev(2, 5, "Idle", 0x0301));
  EmitDevice(Dev(3, 7, "Free", 0x0401));
  EmitRule(PortRule(8, 0x0201));
  EmitRule(PortRule(9, 0x0301));
  EmitRule(PortRule(10, 0x0401, 2));
  EmitRule(DevRuleRec(11, 2, 1, "dev", "S"));
  Rows();
  EXPECT_FALSE(model_->CanSharePort(1));  // a sharing port rule exists
  EXPECT_TRUE(model_->CanSharePort(3));   // only a preventing one
  EXPECT_FALSE(model_->CanSharePort(99));
  EXPECT_FALSE(model_->CanSharePort(10008));
  // The rule row has no client of its own. The answer comes from the device at the rule's
  // location, here device 1 at 0x0201.
  EXPECT_TRUE(model_->IsPortInUse(10008));
  EXPECT_FALSE(model_->IsPortInUse(10009));  // shared, no client
  EXPECT_FALSE(model_->IsPortInUse(10011));  // not a port rule
  EXPECT_TRUE(model_->IsPortRule(10008));
  EXPECT_FALSE(model_->IsPortRule(8));  // list ids below 10000 name no rule
  EXPECT_TRUE(model_->IsDeviceRule(10011));
  EXPECT_TRUE(model_->IsEditableDeviceRule(10011));
  EXPECT_FALSE(model_->IsDeviceRule(10008));
  EXPECT_FALSE(model_->IsDeviceRule(-1));
}

// ---- Unsharing and removing --------------------------------------------------------------

TEST_F(ModelTest, UnshareOnlyInSharedStates) {
  StartModel();
  // State 2 cannot be tried this way: a record in that state takes its device off the model's
  // lists instead of adding one.
  const DWORD states[] = {1, 3, 5, 6, 7, 9, 10, 11, 12};
  for (DWORD s : states) EmitDevice(Dev(s, s, "d"));
  Rows();
  // Each device has its state as its id, so the argument in the call log names the state that let
  // the call through. The states that are passed over, 1, 7, 10 and 12, return 1 as well; 0 is for
  // an id the model does not hold.
  for (DWORD s : states) EXPECT_EQ(model_->UnshareDevice(s), 1) << s;
  EXPECT_EQ(Calls(),
            "ZqVenUnshareDevice(3)\nZqVenUnshareDevice(5)\nZqVenUnshareDevice(6)\n"
            "ZqVenUnshareDevice(9)\nZqVenUnshareDevice(11)\n");
  EXPECT_EQ(model_->UnshareDevice(42), 0);
  fake_.SetResult("ZqVenUnshareDevice", 1);
  EXPECT_EQ(model_->UnshareDevice(5), 1);
  EXPECT_THAT(view_.Take(), ElementsAre("Warn Cannot stop sharing this USB device."));
}

TEST_F(ModelTest, RemoveRulesByKind) {
  StartModel();
  EmitRule(DevRuleRec(7, 1, 1, "dev", "S"));
  EmitRule(PortRule(8, 0x0201));
  Rows();
  EXPECT_EQ(model_->RemoveDeviceRule(10008), 0);
  EXPECT_EQ(model_->RemovePortRule(10007), 0);
  EXPECT_EQ(model_->RemoveDeviceRule(10007), 1);
  EXPECT_EQ(model_->RemovePortRule(10008), 1);
  // A rule's row has the id 10000 + rule id, and the library gets the bare rule id: 10007 becomes
  // 7. The two refused calls above leave no trace here.
  EXPECT_EQ(Calls(), "ZqVenRemoveRule(7)\nZqVenRemoveRule(8)\n");
  fake_.SetResult("ZqVenRemoveRule", 5);
  // Rule 8 can be removed a second time because a successful call does not change the model's
  // lists. The rule stays until a record from the service says that it is gone.
  EXPECT_EQ(model_->RemovePortRule(10008), 1);
  EXPECT_THAT(view_.Take(), ElementsAre("Warn Cannot remove rule"));
}

// ---- Advanced sharing ------------------------------------------------------------------

TEST_F(ModelTest, AdvancedShareOfADeviceWithASerialMakesARuleForAnyPort) {
  StartModel();
  ApiDeviceRecord d = Dev(1, 7, "Stick", 0x0201);
  std::strcpy(d.szSerial, "SN42");
  d.wClass = 8;
  EmitDevice(d);
  Rows();
  // The callback plays the user: it looks at the sheet as the model filled it in, edits it and
  // returns true for OK. The caching time is typed as text and reaches the record as the number
  // 250.
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    EXPECT_EQ(U8(s.strCaption), "USB Device Properties");
    EXPECT_FALSE(s.bHasInterfaces);
    EXPECT_TRUE(s.bHasTroubleshooting);
    EXPECT_TRUE(s.bHasAuthentication);
    EXPECT_EQ(s.General.bShare, 1);
    EXPECT_FALSE(s.General.bReadOnly);
    EXPECT_EQ(U8(s.Troubleshooting.strCachingTime), "40");
    EXPECT_EQ(s.Troubleshooting.dwApproximation, 10u);
    s.General.strTagText = u"lab";
    s.Authentication.dwProtected = 1;
    s.Authentication.strPassword = u"pw";
    s.Troubleshooting.strCachingTime = u"250";
    return true;
  };
  EXPECT_EQ(model_->AdvancedShare(1, 1), 0);
  EXPECT_EQ(Calls(), "ZqVenAddRule()\n");
  ApiRuleRecord r = PacketRule(0);
  // The serial is enough to recognise the device, so its own location 0x0201 gives way to all
  // ones, which means any port.
  EXPECT_EQ(+r.u64PortLocation, ~0ull);
  EXPECT_STREQ(r.szSerial, "SN42");
  EXPECT_EQ(+r.wClass, 8);
  EXPECT_EQ(U8(std::u16string(r.szRuleName)), "Stick");
  EXPECT_EQ(U8(std::u16string(r.szDevicePass)), "pw");
  EXPECT_EQ(+r.dwPasswordProtected, 1u);
  EXPECT_EQ(+r.dwIsochCachingTime, 250u);
  EXPECT_EQ(+r.dwCachingLevel, 10u);
  EXPECT_EQ(+r.bEnable, 1);
  EXPECT_EQ(+r.bShare, 1);
  EXPECT_EQ(+r.Interfaces[0], 0xFFFFFFFFu);
  const auto p = Packet(0);
  EXPECT_EQ(Le32(p, 3380), 14u);
  EXPECT_EQ(Le32(p, 3388), 6u);
}

TEST_F(ModelTest, AdvancedShareOfACompositeDeviceWithUncheckedInterfaces) {
  StartModel();
  ApiDeviceRecord d = Dev(1, 7, "Combo", 0x0301);
  std::strcpy(d.szSerial, "SN");
  EmitDevice(d);
  // An interface record points to its device through nParentId and carries its interface number in
  // nInterfaceCount. Ids 20, 21 and 22 get the numbers 2, 1 and 0, so id order and number order
  // run opposite ways.
  for (DWORD n = 0; n < 3; ++n) {
    ApiDeviceRecord i = Dev(20 + n, 7, "if", 0x0301);
    i.nParentId = 1;
    i.nInterfaceCount = 2 - n;  // interface numbers 2, 1, 0 in map order
    EmitDevice(i, 9);
  }
  Rows();
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    EXPECT_TRUE(s.bHasInterfaces);
    EXPECT_EQ(s.Interfaces.Entries.size(), 3u);
    for (auto& e : s.Interfaces.Entries) EXPECT_TRUE(e.bChecked);
    // The middle entry is interface 1 in id order and in number order alike, so this line does not
    // depend on how the sheet sorts its entries.
    s.Interfaces.Entries[1].bChecked = false;  // interface 1
    return true;
  };
  model_->AdvancedShare(1, 1);
  EXPECT_EQ(Calls(), "ZqVenAddRule()\n");
  ApiRuleRecord r = PacketRule(0);
  // With an interface unchecked the rule is tied to the port and not to the serial: "SN" is left
  // out and 0x0301 is kept, the reverse of sharing a whole device that has a serial.
  EXPECT_STREQ(r.szSerial, "");
  EXPECT_EQ(+r.u64PortLocation, 0x0301u);
  EXPECT_EQ(+r.wClass, 0xFFFF);
  EXPECT_EQ(+r.wSubClass, 0xFFFF);
  // The list names the checked interfaces in rising order, though their records came as 2, 1, 0.
  // All ones closes the list.
  EXPECT_EQ(+r.Interfaces[0], 0u);
  EXPECT_EQ(+r.Interfaces[1], 2u);
  EXPECT_EQ(+r.Interfaces[2], 0xFFFFFFFFu);
}

TEST_F(ModelTest, AdvancedShareWithNothingChangedSendsNothing) {
  StartModel();
  EmitRule(DevRuleRec(7, 1, 1, "rule", "SN"), u"tags");
  ApiDeviceRecord d = Dev(1, 5, "Stick", 0x0201, 7);
  std::strcpy(d.szSerial, "SN");
  PalStrCopyW(d.szNickName, 256, u"rule name as nick");  // not the user's: flag 0
  EmitDevice(d);
  Rows();
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    EXPECT_EQ(U8(s.General.strTagText), "tags");
    EXPECT_EQ(U8(s.General.strDescription), "");
    EXPECT_EQ(U8(s.Troubleshooting.strCachingTime), "150");
    return true;
  };
  model_->AdvancedShare(1, 1);
  EXPECT_EQ(Calls(), "");
  // A changed action edits the device rule.
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    s.General.bShare = 2;
    return true;
  };
  model_->AdvancedShare(1, 1);
  EXPECT_EQ(Calls(), "ZqVenEditRule(7)\n");
  ApiRuleRecord r = PacketRule(0);
  EXPECT_EQ(+r.bShare, 2);
  EXPECT_EQ(+r.nRuleId, 7u);
  EXPECT_STREQ(r.szSerial, "SN");
  EXPECT_EQ(U8(std::u16string(r.szDevicePass)), "");
  fake_.SetResult("ZqVenEditRule", 1);
  // The same edit counts as a change again, because no new record of rule 7 has arrived and the
  // model still holds bShare 1.
  model_->AdvancedShare(1, 1);
  Lines rows = view_.Take();
  EXPECT_EQ(rows.back(), "Warn Can't edit rule");
}

TEST_F(ModelTest, AdvancedShareOnAPermanentRuleIsReadOnlyAndSendsEnableOne) {
  StartModel();
  EmitRule(DevRuleRec(7, 1, 2, "permanent", "SN"));
  ApiDeviceRecord d = Dev(1, 5, "Stick", 0x0201, 7);
  EmitDevice(d);
  Rows();
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    EXPECT_TRUE(s.General.bReadOnly);
    EXPECT_TRUE(s.Troubleshooting.bReadOnly);
    return true;
  };
  model_->AdvancedShare(1, 1);
  // Nothing was edited in the sheet, yet an edit goes out: the held rule has bEnable 2 and the
  // record sent has 1. An ordinary rule under an untouched sheet sends nothing.
  EXPECT_EQ(Calls(), "ZqVenEditRule(7)\n");
  EXPECT_EQ(+PacketRule(0).bEnable, 1);
}

TEST_F(ModelTest, AdvancedShareUnderAPortRuleAddsARuleOfTheDevicesOwn) {
  StartModel();
  EmitRule(PortRule(9, 0x0201));
  ApiDeviceRecord d = Dev(1, 5, "Stick", 0x0201, 9);
  std::strcpy(d.szSerial, "SN");
  EmitDevice(d);
  Rows();
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    s.General.bForceDisconnect = 1;
    return true;
  };
  model_->AdvancedShare(1, 1);
  // Rule 9 speaks for the port and whatever is plugged into it, so it is not edited for the sake
  // of one device. The added rule carries both the serial and the location.
  EXPECT_EQ(Calls(), "ZqVenAddRule()\n");
  ApiRuleRecord r = PacketRule(0);
  EXPECT_EQ(+r.wVid, 0x1234);
  EXPECT_STREQ(r.szSerial, "SN");
  EXPECT_EQ(+r.u64PortLocation, 0x0201u);
  EXPECT_EQ(+r.bForceDisconnect, 1);
}

TEST_F(ModelTest, PropertiesModeOnlyChangesTheNickname) {
  StartModel();
  EmitDevice(Dev(1, 7, "Stick"));
  Rows();
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    EXPECT_FALSE(s.bHasTroubleshooting);
    EXPECT_TRUE(s.General.bReadOnly);
    s.General.strDescription = u"Mine";
    return true;
  };
  // A second argument of 0 opens the sheet as plain properties. The description is taken over
  // although the sheet is read-only, and it goes out as a nickname, not in a rule.
  model_->AdvancedShare(1, 0);
  EXPECT_EQ(Calls(), "ZqVenEditNickName(1,Mine)\n");
  fake_.SetResult("ZqVenEditNickName", 4);
  model_->AdvancedShare(1, 0);
  EXPECT_EQ(view_.Take().back(), "Warn Cannot change nick name.");
  view_.onDeviceSheet = nullptr;  // cancelled
  model_->AdvancedShare(1, 1);
  model_->AdvancedShare(77, 1);  // unknown: no sheet
  EXPECT_THAT(view_.Take(), ElementsAre("DeviceSheet"));
  Calls();
  EXPECT_EQ(Calls(), "");
}

// ---- Port and rule properties, labels ----------------------------------------------------

TEST_F(ModelTest, PortPropertiesEditTheRuleAndStoreTheName) {
  StartModel();
  fake_.SetPortName(0x0201, u"Desk");
  EmitRule(PortRule(8, 0x0201), u"t1");
  EmitRule(PortRule(9, 0x0301));
  Rows();
  view_.onPortSheet = [](PortPropertiesSheet& s) {
    s.bShare = 2;
    s.strPortName = u"Desk left";
    s.strTagText = u"t2";
    return true;
  };
  EXPECT_TRUE(model_->EditPortProperties(10008));
  EXPECT_EQ(Calls(), "ZqVenEditRule(8)\nZqVenSetPortName(0x201,Desk left)\n");
  EXPECT_EQ(+PacketRule(0).bShare, 2);
  EXPECT_EQ(Le32(Packet(0), 3388), 4u);
  view_.onPortSheet = nullptr;
  // True says that the row is a port rule, not that something was saved: a cancelled sheet returns
  // it too. Id 10010 has no rule, so it gives false and opens no sheet.
  EXPECT_TRUE(model_->EditPortProperties(10009));
  EXPECT_FALSE(model_->EditPortProperties(10010));
  EXPECT_THAT(view_.Take(), ElementsAre("PortSheet Desk|1-2|t1", "PortSheet 1-3|1-3|"));
}

// OK on a port without a name keeps it unnamed: the location pre-filled in the name box is not
// the user's name, so the tile keeps "USB Port 1-3". A name stored or typed is stored.
TEST_F(ModelTest, PortPropertiesStoreANameOnlyWhenTheUserTypedOne) {
  StartModel();
  fake_.SetPortName(0x0201, u"Desk");
  EmitRule(PortRule(8, 0x0201));
  EmitRule(PortRule(9, 0x0301));
  Rows();
  // The rows cross a named port (10008) and an unnamed one (10009) with an untouched and an edited
  // name box. For the named port left as it is, "Desk" must not be stored again.
  struct Row {
    int64_t listId;
    std::u16string typed;  // empty: the pre-filled text is left as it is
    const char* nameCall;  // "" when no name may be stored
  } rows[] = {
      {10009, u"", ""},
      {10008, u"", ""},
      {10009, u"Printer", "ZqVenSetPortName(0x301,Printer)\n"},
      {10008, u"Desk right", "ZqVenSetPortName(0x201,Desk right)\n"},
  };
  for (const Row& row : rows) {
    const std::u16string typed = row.typed;
    view_.onPortSheet = [typed](PortPropertiesSheet& s) {
      if (!typed.empty()) s.strPortName = typed;
      return true;
    };
    Calls();
    EXPECT_TRUE(model_->EditPortProperties(row.listId));
    const std::string calls = Calls();
    // The log is searched and not compared as a whole, so a rule edit logged beside the name does
    // not decide the result.
    const size_t at = calls.find("ZqVenSetPortName");
    if (*row.nameCall == 0) {
      EXPECT_EQ(at, std::string::npos) << calls;
    } else {
      EXPECT_NE(calls.find(row.nameCall), std::string::npos) << calls;
    }
  }
}

TEST_F(ModelTest, RulePropertiesSendOnlyAChange) {
  StartModel();
  ApiRuleRecord rule = DevRuleRec(7, 1, 1, "rule", "SN");
  // The rule covers interface 3 alone. The callbacks below do not touch this list, so the edit
  // must still carry it; an empty list is what the rules for whole devices have.
  rule.Interfaces[0] = 3;
  rule.Interfaces[1] = 0xFFFFFFFFu;
  rule.wVid = 0x1234;
  EmitRule(rule);
  EmitRule(PortRule(8, 0x0201));
  Rows();
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    EXPECT_TRUE(s.General.bHideDescription);
    EXPECT_EQ(s.General.dwDeviceType, 11u);
    EXPECT_FALSE(s.bHasAuthentication);
    return true;
  };
  EXPECT_TRUE(model_->EditRuleProperties(10007));
  EXPECT_EQ(Calls(), "");
  view_.onDeviceSheet = [](DevicePropertiesSheet& s) {
    s.Troubleshooting.dwTSmask = 2;
    return true;
  };
  EXPECT_TRUE(model_->EditRuleProperties(10007));
  EXPECT_EQ(Calls(), "ZqVenEditRule(7)\n");
  ApiRuleRecord sent = PacketRule(0);
  EXPECT_EQ(+sent.dwTSmask, 2u);
  EXPECT_EQ(+sent.Interfaces[0], 3u);
  EXPECT_FALSE(model_->EditRuleProperties(10008));  // a port rule
}

TEST_F(ModelTest, LabelPortOfDeviceAndRuleRows) {
  StartModel();
  fake_.SetPortName(0x0201, u"Old");
  EmitDevice(Dev(1, 7, "Stick", 0x0201));
  EmitRule(PortRule(8, 0x0301));
  Rows();
  view_.onPortLabel = [](std::u16string& label) {
    label = u"New";
    return true;
  };
  EXPECT_NE(model_->LabelPort(1), 0);
  EXPECT_NE(model_->LabelPort(10008), 0);
  EXPECT_EQ(model_->LabelPort(10099), 0);
  EXPECT_EQ(Calls(), "ZqVenSetPortName(0x201,New)\nZqVenSetPortName(0x301,New)\n");
  EXPECT_THAT(view_.Take(), ElementsAre("PortLabel 1-2|Old", "PortLabel 1-3|"));
  fake_.SetResult("ZqVenSetPortName", 1);
  EXPECT_EQ(model_->LabelPort(1), 0);
  EXPECT_THAT(view_.Take(), ElementsAre("PortLabel 1-2|Old"));  // no message
}

TEST_F(ModelTest, IconArrivalRebuildsTheFirstWholeDeviceWithThoseIds) {
  StartModel();
  // The interface has the lowest id and the same hardware ids as the two devices. A search that
  // took the first match would stop at it, and interfaces have no row to rebuild.
  ApiDeviceRecord iface = Dev(1, 7, "iface");
  iface.nParentId = 2;
  EmitDevice(iface, 9);
  EmitDevice(Dev(2, 7, "Stick"));
  EmitDevice(Dev(3, 7, "Twin"));
  Rows();
  EXPECT_TRUE(model_->RefreshDeviceByIds(0x1234, 0x5678, 0x0100));
  EXPECT_FALSE(model_->RefreshDeviceByIds(0x1234, 0x5678, 0x0200));
  EXPECT_THAT(view_.Take(), ElementsAre("Device 2 prev 2 [Stick|1-2|Ready for sharing] img 103 ov 0"));
}

TEST_F(ModelTest, OperationsOfAModelThatDidNotStartDoNothing) {
  EXPECT_EQ(model_->SharePort(1), 0);
  EXPECT_EQ(model_->UnshareDevice(1), 0);
  EXPECT_EQ(model_->RemoveDeviceRule(10001), 0);
  EXPECT_FALSE(model_->EditPortProperties(10001));
  EXPECT_EQ(model_->LabelPort(1), 0);
  model_->ShowRulesDialog();
  // On a started model this clears the view first. Here not even that may reach it.
  model_->ReloadAll();
  EXPECT_TRUE(view_.Take().empty());
}

// A failure says why when the result tells: a stopped service is named with the socket the
// library tried; a refusal of the rule itself keeps the plain text.
TEST(ModelTexts, RuleFailuresNameTheirCause) {
  DWORD error = 0;
  const std::u16string down =
      u"The kelvard service is not running, or not reachable at " +
      PalUtf8ToUtf16(pal::PipeSocketPath(kApiUserPipeName, &error)) + u".";
  struct Row {
    uint32_t result;
    std::u16string text;
  } rows[] = {
      {20, u"Cannot add rule\n" + down},
      {1, u"Cannot add rule"},
      {7, u"Rule for such devices already exists"},
  };
  // Result 7 has a text of its own that replaces the one asked for. Result 20 keeps the text asked
  // for and adds the cause on a second line.
  for (const Row& row : rows) EXPECT_EQ(RuleResultText(row.result, IDS_CANNOT_ADD_RULE), row.text);
}

// A user the rights stop is told so, with the path: the socket folder it may not enter, or the
// API library it may not read (the model shows this while it has no link).
TEST(ModelTexts, PermissionIsNamedNotAStoppedService) {
  UnbindApiLibrary();  // as a console that found no library it could load
  kvtest::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);
  DWORD error = 0;
  const std::string socket = pal::PipeSocketPath(kApiUserPipeName, &error);
  const std::string folder = socket.substr(0, socket.rfind('/'));
  std::filesystem::create_directories(folder);
  ::chmod((root.path() + "/run").c_str(), 0755);
  const std::string library = root.path() + "/usr/lib/kelvard/libkelvard.so";
  std::filesystem::create_directories(root.path() + "/usr/lib/kelvard");
  // The modes that create_directories gives are cut by the umask. The folders on the way are
  // opened by hand, so that another user is stopped at the place under test and not earlier.
  for (const char* dir : {"/usr", "/usr/lib", "/usr/lib/kelvard"})
    ::chmod((root.path() + dir).c_str(), 0755);
  { std::ofstream(library) << "x"; }
  // What the cause reads as another user.
  const auto asNobody = [] {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe failed");
    // File permissions do not hold root back, and a process that has given up its ids cannot take
    // them back for the tests after it. So a child does the reading and sends its text through a
    // pipe.
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // Groups go first, then the group id, then the user id, because after setuid the right to
      // change the others is gone. This needs a test run as root: otherwise the child ends with
      // 126, writes nothing, and the lambda returns an empty text.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
      const std::string text = PalUtf16ToUtf8(ApiFailureCause(20));
      (void)!write(fds[1], text.data(), text.size());
      // Ends the child without exit handlers or destructors, so it cannot clean up things the
      // parent still uses, such as root.
      _exit(0);
    }
    // The parent has to give up its copy of the write end, or read() would wait forever for the
    // end of the data. Reading before waitpid also keeps the child from blocking on a full pipe.
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, size_t(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return text;
  };
  ::chmod(library.c_str(), 0600);
  EXPECT_EQ(asNobody(), "Permission denied at " + library + ": this user cannot read the API library " +
                            library + ".");
  ::chmod(library.c_str(), 0644);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(asNobody(), "Permission denied at " + folder +
                            ": this user cannot reach the kelvard service at " + socket + ".");
  ::chmod(folder.c_str(), 0755);
  // Library and folder are both open to the user now, so rights are not the cause. Nothing listens
  // at the socket, and the text for an unreachable service is back.
  EXPECT_EQ(asNobody(), "The kelvard service is not running, or not reachable at " + socket + ".");
}

// The rule manager on a stopped service says why its list is empty.
TEST_F(ModelTest, RuleManagerSaysWhenTheServiceIsNotReachable) {
  StartModel();
  Emit(3, nullptr, 0);  // the link to the service is lost
  Rows();
  model_->ShowRulesDialog();
  EXPECT_NE(view_.rulesDialog.strUnavailable.find(u"The kelvard service is not running"),
            std::u16string::npos);
  Emit(4, nullptr, 0);
  Rows();
  // The reason is worked out anew when the dialog opens, so it must be gone once the link is back.
  model_->ShowRulesDialog();
  EXPECT_EQ(view_.rulesDialog.strUnavailable, u"");
}

}  // namespace
