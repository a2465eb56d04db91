// The control commands of the engine: lists for the API, nicknames, the TCP port, the settings
// file, port names, devices on ports and the alias.
#include <gtest/gtest.h>

#include "service/tests/usb_engine_fakes.h"

using namespace enginetest;

namespace {

class UsbEngineCommandTest : public EngineTest {
 protected:
  void PlugComposite() {
    Plug({.id = 1, .classes = {{3, 1, 1}, {3, 1, 2}}});
    Plug({.id = 2, .classes = {{3, 1, 1}}, .parent = 1, .iface = 0});
    Plug({.id = 3, .classes = {{3, 1, 2}}, .parent = 1, .iface = 1});
    Plug({.id = 4, .port = 0x0501});
    api_.Clear();
  }
  std::vector<DWORD> SentIds() {
    std::vector<DWORD> ids;
    for (auto& d : api_.devices) ids.push_back(d.uniqId);
    return ids;
  }
};

}  // namespace

TEST_F(UsbEngineCommandTest, DeviceAndInterfaceLists) {
  PlugComposite();
  EXPECT_TRUE(engine_->SendDevicesToApi(nullptr));
  EXPECT_EQ(SentIds(), (std::vector<DWORD>{1, 4}));
  EXPECT_EQ(api_.ends, std::vector<int>{1});
  api_.Clear();
  EXPECT_TRUE(engine_->SendInterfacesToApi(nullptr, 0xFFFFFFFFu));
  EXPECT_EQ(SentIds(), (std::vector<DWORD>{1, 2, 3, 4}));
  EXPECT_EQ(api_.ends, std::vector<int>{9});
  api_.Clear();
  EXPECT_TRUE(engine_->SendInterfacesToApi(nullptr, 1));
  EXPECT_EQ(SentIds(), (std::vector<DWORD>{2, 3}));
  // A failed send ends the walk; no end record.
  api_.Clear();
  api_.failAfter = 1;
  EXPECT_FALSE(engine_->SendDevicesToApi(nullptr));
  EXPECT_TRUE(api_.ends.empty());
}

TEST_F(UsbEngineCommandTest, RuleListAndNickName) {
  ASSERT_EQ(engine_->AddRule(Info(1, 1), Action(1), nullptr), 0u);
  ASSERT_EQ(engine_->AddRule(Info(2, 2), Action(2), nullptr), 0u);
  api_.Clear();
  EXPECT_TRUE(engine_->SendRulesToApi(nullptr));
  ASSERT_EQ(api_.rules.size(), 2u);
  EXPECT_EQ(api_.rules[1].Info.Vid, 2);

  Plug({.id = 7});
  api_.Clear();
  net_.Clear();
  EXPECT_FALSE(engine_->EditNickName(8, u"x"));
  EXPECT_TRUE(engine_->EditNickName(7, u"Camera"));
  std::u16string shown;
  engine_->WithDevice(7, [&](CUsbDevice& d) { shown = d.GetDisplayName(); });
  EXPECT_EQ(shown, u"Camera");
  EXPECT_EQ(api_.CountDevice(7), 1u);
  EXPECT_EQ(net_.CountInfo(7), 1u);
}

// Stored rules that cannot be read apply to nothing, take ids after the readable ones and
// end the rule list, each marked by its own record.
TEST_F(UsbEngineCommandTest, UnreadableStoredRulesAreListedAfterTheOthers) {
  DestroyEngine();
  settings_.stored = {};
  UsbDevRule r;
  r.Info = Info(1, 1);
  r.Rule = Action(1);
  settings_.stored.push_back(r);
  settings_.unreadableKeys = {u"Rules\\Rule1"};
  MakeEngine();
  api_.Clear();
  EXPECT_TRUE(engine_->SendRulesToApi(nullptr));
  ASSERT_EQ(api_.rules.size(), 1u);
  EXPECT_EQ(api_.rules[0].RuleId, 0u);
  ASSERT_EQ(api_.unreadable.size(), 1u);
  EXPECT_EQ(api_.unreadable[0].first, 1u);
  EXPECT_EQ(api_.unreadable[0].second, u"Rules\\Rule1");
  // A rule added next gets the id after them.
  ASSERT_EQ(engine_->AddRule(Info(2, 2), Action(1), nullptr), 0u);
  EXPECT_EQ(engine_->GetRules().back().RuleId, 2u);
}

TEST_F(UsbEngineCommandTest, TcpPort) {
  DWORD port = 0;
  EXPECT_EQ(engine_->GetTcpPort(nullptr), 4u);
  EXPECT_EQ(engine_->GetTcpPort(&port), 0u);
  EXPECT_EQ(port, 33000u);
  settings_.upnp = TRUE;
  // The current port changes nothing, also with UPnP on.
  EXPECT_EQ(engine_->SetTCPPort(33000), 0u);
  EXPECT_TRUE(net_.listenPorts.empty());
  EXPECT_TRUE(net_.upnpAdded.empty());
  EXPECT_EQ(engine_->SetTCPPort(34000), 0u);
  EXPECT_EQ(net_.listenPorts, std::vector<DWORD>{34000});
  EXPECT_EQ(net_.upnpRemoved, std::vector<WORD>{33000});
  EXPECT_EQ(net_.upnpAdded, std::vector<WORD>{34000});
  EXPECT_EQ(settings_.port, 34000u);
  // The listener cannot move: its error, nothing stored.
  net_.listenResult = 7;
  EXPECT_EQ(engine_->SetTCPPort(35000), 7u);
  EXPECT_EQ(settings_.port, 34000u);
}

TEST_F(UsbEngineCommandTest, ImportReplacesRulesAndIdsGoOn) {
  ASSERT_EQ(engine_->AddRule(Info(1, 1), Action(1), nullptr), 0u);
  ASSERT_EQ(engine_->AddRule(Info(2, 2), Action(1), nullptr), 0u);
  settings_.toImport.dwVersion = 3;
  settings_.toImport.bHasTcpPort = FALSE;
  settings_.toImport.PortNames = {{0x0301, u"Front"}};
  UsbDevRule r;
  r.Info = Info(5, 5);
  r.Rule = Action(2);
  settings_.toImport.Rules = {r};
  EXPECT_EQ(engine_->ImportSettings(u"/x.xml"), 0u);
  auto rules = engine_->GetRules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].RuleId, 2u);
  EXPECT_EQ(rules[0].Info.Vid, 5);
  EXPECT_EQ(net_.passwords.size(), 1u);
  WCHAR name[256];
  ASSERT_TRUE(engine_->GetPortName(0x0301, name));
  EXPECT_EQ(std::u16string(name), u"Front");
  EXPECT_FALSE(engine_->GetPortName(0x0401, name));
  // A file that cannot be read changes nothing.
  settings_.importOk = false;
  EXPECT_EQ(engine_->ImportSettings(u"/y.xml"), 1u);
  EXPECT_EQ(engine_->GetRules().size(), 1u);
  EXPECT_EQ(engine_->ExportSettings(u"/z.xml"), 0u);
  EXPECT_EQ(settings_.exported, 1u);
}

// The import is stored in one step; password settings the network engine would refuse are
// left out of it, so the stored ones keep matching the running ones.
TEST_F(UsbEngineCommandTest, ImportIsStoredInOneStepWithoutRefusedPasswordSettings) {
  struct Case {
    DWORD use;
    std::u16string password;
    BOOL stored;
  };
  const Case cases[] = {{1, u"", FALSE}, {1, u"pw", TRUE}, {0, u"", TRUE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password.begin(), c.password.end()) + (c.use ? " used" : ""));
    settings_.toImport = {};
    settings_.toImport.Password.UsePassword = c.use;
    std::memcpy(settings_.toImport.Password.Password, c.password.c_str(),
                (c.password.size() + 1) * sizeof(WCHAR));
    const int savesBefore = settings_.saves;
    const int appliesBefore = settings_.applies;
    ASSERT_EQ(engine_->ImportSettings(u"/x.xml"), 0u);
    EXPECT_EQ(settings_.applies, appliesBefore + 1);
    EXPECT_EQ(settings_.appliedPassword, c.stored);
    // The one change is the only write of rules: no save follows it.
    EXPECT_EQ(settings_.saves, savesBefore);
  }
  // A store that fails: nothing of the file is taken.
  ASSERT_EQ(engine_->AddRule(Info(1, 1), Action(1), nullptr), 0u);
  UsbDevRule r;
  r.Info = Info(5, 5);
  r.Rule = Action(2);
  settings_.toImport.Rules = {r};
  settings_.toImport.bHasTcpPort = TRUE;
  settings_.toImport.dwTcpPort = 34001;
  settings_.applyOk = false;
  const size_t passwordsBefore = net_.passwords.size();
  EXPECT_EQ(engine_->ImportSettings(u"/x.xml"), 1u);
  ASSERT_EQ(engine_->GetRules().size(), 1u);
  EXPECT_EQ(engine_->GetRules()[0].Info.Vid, 1);
  EXPECT_EQ(net_.passwords.size(), passwordsBefore);
  EXPECT_TRUE(net_.upnpAdded.empty());
  // The listener had moved to the file's port first; it is back on the stored one.
  EXPECT_EQ(net_.listenPorts, (std::vector<DWORD>{34001, 33000}));
  EXPECT_EQ(settings_.port, 33000u);
}

// The stored port, the one command 9 reports and the one the service listens on never part:
// an import whose TCP port the listener cannot take (another program holds it) fails before
// anything is stored. 65535 is a port like any other.
TEST_F(UsbEngineCommandTest, ImportedPortIsStoredOnlyWhenTheListenerTakesIt) {
  ASSERT_EQ(engine_->AddRule(Info(1, 1), Action(1), nullptr), 0u);
  struct Case {
    const char* name;
    DWORD port;
    DWORD listenResult;
    DWORD result;
    DWORD stored;
    WORD ruleVid;
  } cases[] = {
      {"port taken", 34000, 7, 1, 33000, 1},
      {"highest port", 65535, 0, 0, 65535, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.toImport = {};
    settings_.toImport.dwVersion = 3;
    settings_.toImport.bHasTcpPort = TRUE;
    settings_.toImport.dwTcpPort = c.port;
    UsbDevRule r;
    r.Info = Info(5, 5);
    r.Rule = Action(2);
    settings_.toImport.Rules = {r};
    net_.listenPorts.clear();
    net_.listenResult = c.listenResult;
    EXPECT_EQ(engine_->ImportSettings(u"/x.xml"), c.result);
    EXPECT_EQ(net_.listenPorts, std::vector<DWORD>{c.port});
    EXPECT_EQ(settings_.port, c.stored);
    DWORD reported = 0;
    EXPECT_EQ(engine_->GetTcpPort(&reported), 0u);
    EXPECT_EQ(reported, c.stored);
    ASSERT_EQ(engine_->GetRules().size(), 1u);
    EXPECT_EQ(engine_->GetRules()[0].Info.Vid, c.ruleVid);
  }
}

// The start restores its backup before the network engine exists: the file's port and
// password are stored for the engine to take when it is made, and nothing asks to listen.
TEST_F(UsbEngineCommandTest, ImportBeforeTheNetworkEngineExistsOnlyStoresThePort) {
  net_.hasEngine = FALSE;
  settings_.upnp = TRUE;
  settings_.toImport = {};
  settings_.toImport.dwVersion = 3;
  settings_.toImport.bHasTcpPort = TRUE;
  settings_.toImport.dwTcpPort = 34002;
  settings_.toImport.bHasPassword = TRUE;
  settings_.toImport.Password.UsePassword = 1;
  std::memcpy(settings_.toImport.Password.Password, u"pw", sizeof(u"pw"));
  ASSERT_EQ(engine_->ImportSettings(u"/x.xml"), 0u);
  EXPECT_EQ(settings_.port, 34002u);
  EXPECT_TRUE(settings_.appliedPassword);
  EXPECT_TRUE(net_.listenPorts.empty());
  EXPECT_TRUE(net_.upnpAdded.empty());
  EXPECT_TRUE(net_.upnpRemoved.empty());
  EXPECT_TRUE(net_.passwords.empty());
}

TEST_F(UsbEngineCommandTest, ImportedNickNamesFindDevicesBySerialOrPortAndKeepTheRest) {
  Plug({.id = 1, .vid = 0xABCD, .pid = 0x0001, .rev = 0x0200, .serial = u"", .port = 0x0302});
  Plug({.id = 2, .vid = 0xABCD, .pid = 0x0002, .rev = 0x0100, .serial = u"SeR1"});
  engine_->ImportNickNames(3, {{u"Printer", u"abcd_1_200_302"},
                               {u"Scanner", u"ABCD_2_100_ser1"},
                               {u"Gone", u"1111_2_3_XYZ"},
                               {u"Broken", u"not a key"}});
  std::u16string n1, n2;
  engine_->WithDevice(1, [&](CUsbDevice& d) { n1 = d.GetDisplayName(); });
  engine_->WithDevice(2, [&](CUsbDevice& d) { n2 = d.GetDisplayName(); });
  EXPECT_EQ(n1, u"Printer");
  EXPECT_EQ(n2, u"Scanner");
  EXPECT_EQ(settings_.keyedNicks, std::vector<std::u16string>{u"XYZ=Gone"});
}

TEST_F(UsbEngineCommandTest, PortsAndDevicesOnThem) {
  Plug({.id = 2, .classes = {{3, 1, 1}}, .parent = 1, .iface = 0, .name = u"Iface"});
  WCHAR name[256];
  EXPECT_FALSE(engine_->GetDeviceOnPort(0x0401, name));  // only an interface is there
  Plug({.id = 1, .name = u"Hub Disk"});
  ASSERT_TRUE(engine_->GetDeviceOnPort(0x0401, name));
  EXPECT_EQ(std::u16string(name), u"Hub Disk");

  ASSERT_EQ(engine_->AddRule(Info(0xFFFF, 0xFFFF, 0xFFFF, "", 0x0601), Action(1), nullptr), 0u);
  plug_.emptyPorts = {0x0601};
  engine_->UpdateEmptyPorts();
  api_.Clear();
  net_.Clear();
  EXPECT_TRUE(engine_->SetPortName(0x0601, u"Desk"));
  EXPECT_EQ(api_.rules.size(), 1u);
  EXPECT_EQ(net_.portsToAll.size(), 1u);
}

// Any local user may name ports and the names share one cap, so a name is taken only for a
// port this computer has (a hub's port, or one a device is plugged into) or for a port that
// has a name (to change or clear it); any other location is refused and nothing is stored or
// announced.
TEST_F(UsbEngineCommandTest, PortNamesOnlyForPortsThisComputerHasOrThatHaveOne) {
  plug_.emptyPorts = {0x0601};
  engine_->UpdateEmptyPorts();
  Plug({.id = 4, .port = 0x0501});
  settings_.portNames[0x0901] = u"Unplugged hub";
  struct Case {
    const char* what;
    uint64_t location;
    std::u16string name;
    BOOL taken;
  } cases[] = {
      {"a hub's port", 0x0601, u"Desk", TRUE},
      {"a device's port", 0x0501, u"Disk", TRUE},
      {"a named port elsewhere", 0x0901, u"Renamed", TRUE},
      {"cleared", 0x0901, u"", TRUE},
      {"no longer named", 0x0901, u"Again", FALSE},
      {"made up", 0x0777, u"Mine", FALSE},
      {"made up, cleared", 0x0778, u"", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api_.Clear();
    net_.Clear();
    const auto before = settings_.portNames;
    EXPECT_EQ(engine_->SetPortName(c.location, c.name), c.taken);
    if (!c.taken) {
      EXPECT_EQ(settings_.portNames, before);
      EXPECT_TRUE(api_.rules.empty());
      continue;
    }
    auto it = settings_.portNames.find(c.location);
    if (c.name.empty()) {
      EXPECT_EQ(it, settings_.portNames.end());
    } else {
      ASSERT_NE(it, settings_.portNames.end());
      EXPECT_EQ(it->second, c.name);
    }
  }
  // An import restores names wherever they were, ports plugged in or not.
  settings_.toImport = {};
  settings_.toImport.dwVersion = 3;
  settings_.toImport.PortNames = {{0x0A01, u"Elsewhere"}};
  ASSERT_EQ(engine_->ImportSettings(u"/x.xml"), 0u);
  EXPECT_EQ(settings_.portNames[0x0A01], u"Elsewhere");
}

TEST_F(UsbEngineCommandTest, AliasNormalisation) {
  struct Case {
    std::u16string in, out;
    DWORD changed;
  } cases[] = {
      {u"", u"", 0},
      {u"Lab PC", u"Lab PC", 0},
      {u"Lab\t   PC", u"Lab PC", 1},
      {u"  Lab  ", u"Lab", 1},
      {u" \t ", u"", 1},
      {std::u16string(40, u'x'), std::u16string(32, u'x'), 1},
  };
  for (const Case& c : cases) {
    std::u16string s = c.in;
    EXPECT_EQ(CUsbEngine::NormalizeAlias(&s), c.changed);
    EXPECT_EQ(s, c.out);
  }
}

TEST_F(UsbEngineCommandTest, AliasSettingsAndTheirBroadcast) {
  AliasSettings rec = {};
  rec.dwShowOtherAliases = 0;
  std::u16string name = u"My\t\tBox";
  std::memcpy(rec.szName, name.data(), name.size() * 2);
  rec.dwNormalize = 1;
  EXPECT_EQ(engine_->SetAliasSettings(nullptr), 4u);
  EXPECT_EQ(engine_->SetAliasSettings(&rec), 0u);
  EXPECT_EQ(rec.dwFixed, 1u);
  EXPECT_EQ(std::u16string(rec.szName), u"My Box");
  EXPECT_EQ(settings_.alias, u"My Box");
  EXPECT_EQ(settings_.showOthers, 0u);
  AliasSettings out = {};
  EXPECT_EQ(engine_->GetAliasSettings(&out), 0u);
  EXPECT_EQ(std::u16string(out.szName), u"My Box");
  EXPECT_EQ(out.dwShowOtherAliases, 0u);

  engine_->SendAliasToClients(nullptr);
  EXPECT_EQ(net_.identifyToAll, std::vector<std::u16string>{u"My Box"});
  FakeSession s;
  engine_->SendAliasToClients(s.Token());
  EXPECT_EQ(s.identify, std::vector<std::u16string>{u"My Box"});

  // A stored alias is normalised at start.
  settings_.alias = u"  Old   Name ";
  DestroyEngine();
  MakeEngine();
  EXPECT_EQ(engine_->GetAlias(), u"Old Name");
  EXPECT_EQ(settings_.alias, u"Old Name");
  api_.Clear();
  EXPECT_TRUE(engine_->BroadcastAlias(nullptr));
  EXPECT_EQ(api_.ends, std::vector<int>{1});
}
