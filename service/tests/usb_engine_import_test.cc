// A settings import through the USB engine against the real settings store: the import is
// stored as one change, so a crash on the way leaves the old settings whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "pal/text.h"
#include "service/api_records.h"
#include "service/settings_engine_adapter.h"
#include "service/settings_registry.h"
#include "service/tests/settings_test_util.h"
#include "service/tests/usb_engine_fakes.h"
#include "service/usb_engine.h"
#include "usb/tests/usb_test_support.h"

using namespace svcsettest;

namespace {

constexpr char kChildEnv[] = "ENGINE_IMPORT_CHILD";
constexpr char kChildStepEnv[] = "ENGINE_IMPORT_STEP";
int g_killAtStep = 0;

void KillAtStep(int step) {
  if (step == g_killAtStep) raise(SIGKILL);
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// An engine over the real settings and nothing else.
struct RealEngine {
  CServiceSettings settings;
  CUsbEngineSettingsAdapter adapter{&settings, nullptr};
  std::unique_ptr<CUsbEngine> engine;
  explicit RealEngine(IUsbEngineApi* api = nullptr) {
    UsbEngineServices services;
    services.pSettings = &adapter;
    services.pApi = api;
    engine = std::make_unique<CUsbEngine>(services);
  }
};

void FillStored() {
  CServiceSettings s;
  ASSERT_TRUE(s.SetPortNumber(4711));
  DeviceInfo cam;
  cam.Vid = 0x1234;
  cam.Pid = 0x5678;
  cam.bcdDevice = 1;
  std::strcpy(cam.Serial, "S1");
  ASSERT_TRUE(s.SetNickName(cam, u"Old camera"));
  UsbDevRule r;
  r.Info.Assign(cam);
  r.Rule = NewDeviceRule();
  r.Rule.Share = 1;
  r.Rule.Enable = 1;
  ASSERT_TRUE(s.SaveRules({r}, nullptr));
}

}  // namespace

// Runs only as the child of ImportKilledMidwayLeavesTheOldSettings.
TEST(UsbEngineImportChild, ImportUntilKilled) {
  const char* path = getenv(kChildEnv);
  if (!path) GTEST_SKIP() << "runs only as a child process";
  g_killAtStep = atoi(getenv(kChildStepEnv));
  RealEngine e;
  settingsreg::g_pfnSettingsStepHook = KillAtStep;
  e.engine->ImportSettings(W(path));
  ADD_FAILURE() << "the child was not killed";
}

TEST(UsbEngineImport, ImportKilledMidwayLeavesTheOldSettings) {
  ServiceKeyRoot root;
  FillStored();
  const std::string path = root.path() + "/import.xml";
  std::ofstream(path) << kOtherSettingsXml;
  const Snapshot before = TakeSnapshot();
  for (int step : {1, 2, 3}) {
    SCOPED_TRACE(step);
    const int status = RunSelf("UsbEngineImportChild.*", {{kChildEnv, path}, {kChildStepEnv, std::to_string(step)}});
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(TakeSnapshot(), before);
  }

  // Without the kill the whole file is taken, in the store and in the running engine alike.
  RealEngine e;
  ASSERT_EQ(e.engine->ImportSettings(W(path)), 0u);
  WORD port = 0;
  EXPECT_TRUE(e.settings.GetPortNumber(&port));
  EXPECT_EQ(port, 1);
  std::vector<UsbDevRule> stored;
  DWORD next = 0;
  BOOL disable = FALSE;
  ASSERT_TRUE(e.settings.LoadRules(&stored, &next, &disable, nullptr));
  const std::vector<UsbDevRule> running = e.engine->GetRules();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(stored[0].Rule.Share, 2);
  EXPECT_EQ(running[0].Rule.Share, 2);
  EXPECT_EQ(running[0].RuleId, 1u);  // ids go on after the removed rule's
  std::u16string name;
  EXPECT_TRUE(e.settings.GetPortName(9, &name));
}

namespace {

// Leaves the pattern on the stack below the caller, as earlier calls leave their bytes.
__attribute__((noinline)) void DirtyStack(BYTE pattern) {
  volatile BYTE junk[64 * 1024];
  for (size_t i = 0; i < sizeof junk; ++i) junk[i] = pattern;
}

__attribute__((noinline)) DWORD AddFromRecord(CUsbEngine* engine, const ApiRuleRecord& rec) {
  DeviceInfo info;
  DeviceRule rule;
  if (!ApiRuleRecordToRule(rec, &info, &rule)) return 4;
  const std::vector<uint32_t> interfaces;
  return engine->AddRuleFromApi(info, rule, &interfaces, nullptr);
}

}  // namespace

// A rule added through the API stores the same bytes for the same request, whatever the stack
// held before: no byte of the stored action block comes from the stack.
TEST(UsbEngineStoredRules, TwoIdenticalAddsStoreEqualBytes) {
  ServiceKeyRoot root;
  RealEngine e;
  alignas(8) ApiRuleRecord rec{};
  rec.wVid = 0x1d5c;
  rec.wPid = 0x0e2e;
  rec.wRevision = 0xFFFF;
  rec.u64PortLocation = kNoPortPath;
  rec.wClass = rec.wSubClass = rec.wProtocol = 0xFFFF;
  rec.bShare = 1;
  rec.bEnable = 1;
  const std::u16string name = u"same rule";
  std::copy(name.begin(), name.end(), rec.szRuleName);
  std::memset(rec.Interfaces, 0xFF, sizeof rec.Interfaces);
  std::vector<RawValue> stored;
  for (const BYTE pattern : {BYTE(0x55), BYTE(0xAA)}) {
    DirtyStack(pattern);
    ASSERT_EQ(AddFromRecord(e.engine.get(), rec), 0u);
    RawValue v;
    ASSERT_TRUE(GetRaw(u"Rules\\Rule0", u"DeviceRule", &v));
    ASSERT_EQ(v.data.size(), sizeof(DeviceRule));
    stored.push_back(v);
    ASSERT_EQ(e.engine->GetRules().size(), 1u);
    ASSERT_EQ(e.engine->RemoveRule(e.engine->GetRules()[0].RuleId), 0u);
  }
  EXPECT_EQ(stored[0], stored[1]);
  for (size_t offset : {1031u, 2061u, 2062u, 2063u}) EXPECT_EQ(stored[0].data[offset], 0) << offset;
}

// A file the import refuses says why, for the program that passed it: the parser's message
// with its line for a malformed document, the reason for an unreadable file; nothing for a
// file that is taken as it stands. (Port names past "MaxPortNames" no longer refuse a file:
// ATakenFileSaysWhatItDidNotTakeAsItStands.)
TEST(UsbEngineImport, ARefusedFileSaysWhy) {
  ServiceKeyRoot root;
  struct Case {
    const char* name;
    std::string content;
    DWORD result;
    std::u16string prefix, suffix;
  } cases[] = {
      {"malformed", "<xml version=\"3\">\n<<rules/>\n</xml>\n", 1,
       u"The file is not well-formed XML: ", u" at line 2."},
      {"empty", "", 1, u"The settings file is refused: the file is empty.", u""},
      {"taken", "<xml version=\"3\"></xml>\n", 0, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root.path() + "/" + c.name + ".xml";
    std::ofstream(path) << c.content;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RealEngine e;
    std::u16string why = u"stale";
    EXPECT_EQ(e.engine->ImportSettingsFromFd(fd, &why), c.result);
    close(fd);
    EXPECT_EQ(why.rfind(c.prefix, 0), 0u) << PalUtf16ToUtf8(why);
    EXPECT_TRUE(why.size() >= c.suffix.size() &&
                why.compare(why.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << PalUtf16ToUtf8(why);
    if (c.result == 0) {
      EXPECT_TRUE(why.empty());
    }
  }
}

// The rule list holds no more rules than a settings file may bring: at the cap an add fails
// with 1 and stores nothing, a share that needs a new rule fails the same way, and the
// export of the full list imports again.
TEST(UsbEngineStoredRules, TheListStopsWhereTheImportStopsSoItsExportImports) {
  ServiceKeyRoot root;
  std::vector<UsbDevRule> full;
  for (size_t i = 0; i < kMaxStoredRules; ++i) {
    UsbDevRule r;
    r.Info.Vid = 0x1d5c;
    r.Info.Pid = static_cast<WORD>(i);
    r.Info.bcdDevice = 0xFFFF;
    r.Info.SetPortPath(kNoPortPath);
    r.Rule = NewDeviceRule();
    full.push_back(r);
  }
  {
    CServiceSettings s;
    ASSERT_TRUE(s.SaveRules(full, nullptr));
  }
  RealEngine e;
  ASSERT_EQ(e.engine->GetRules().size(), kMaxStoredRules);
  DeviceInfo one;
  one.Vid = 0x2222;
  one.Pid = 0x3333;
  one.bcdDevice = 0xFFFF;
  one.SetPortPath(kNoPortPath);
  DeviceRule action = NewDeviceRule();
  action.Share = 1;
  action.Enable = 1;
  EXPECT_EQ(e.engine->AddRule(one, action, nullptr), 1u);
  EXPECT_EQ(e.engine->GetRules().size(), kMaxStoredRules);
  RawValue count;
  ASSERT_TRUE(GetRaw(u"", u"NumOfRules", &count));
  EXPECT_EQ(count, (RawValue{REG_BINARY, Dword(static_cast<DWORD>(kMaxStoredRules))}));
  RawValue none;
  EXPECT_FALSE(GetRaw(u"Rules\\Rule4096", u"Version", &none));

  // Export, then import what was exported.
  const std::string path = root.path() + "/all.xml";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(e.engine->ExportSettingsToFd(fd), 0u);
  close(fd);
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::u16string why;
  EXPECT_EQ(e.engine->ImportSettingsFromFd(fd, &why), 0u) << PalUtf16ToUtf8(why);
  close(fd);
  EXPECT_EQ(e.engine->GetRules().size(), kMaxStoredRules);

  // One fewer: the add is taken again.
  ASSERT_EQ(e.engine->RemoveRule(e.engine->GetRules()[0].RuleId), 0u);
  EXPECT_EQ(e.engine->AddRule(one, action, nullptr), 0u);
}

// A file that is taken, but not as it stands, says what of it was not taken, one line each, for
// the program that passed it (the lines are in the log too): a value read as its default, a
// section or names left out, a newer format version. The rest of the file is taken.
TEST(UsbEngineImport, ATakenFileSaysWhatItDidNotTakeAsItStands) {
  ServiceKeyRoot root;
  auto port = [](int location) {  // named "Desk"
    return "<portname><portnumber iNum=\"" + std::to_string(location) +
           "\" /><portnickname><![CDATA[RABlAHMAawA=]]></portnickname></portname>";
  };
  struct Case {
    const char* name;
    std::string version, body;
    std::u16string line;  // the one line the import reports
  } cases[] = {
      {"share value", "3", "<rule><devicerule RuleName=\"R\" Share=\"7\"/></rule>",
       u"Rule 1 (\"R\"): the value \"7\" of Share is not a number of its field (0 to 2); 0 is "
       u"used."},
      {"truth value", "3", "<sequrity usepassword=\"yes\" password=\"pw\"/>",
       u"The password settings are not imported: usepassword is not a truth value."},
      {"port out of range", "3", "<tcp port=\"70000\"/>",
       u"The TCP port \"70000\" is not a port (1 to 65535); the port is not imported."},
      {"newer format", "4", "",
       u"The file is of format version 4, newer than this service's 3: what version 3 does not "
       u"know of it is not imported."},
      // "MaxPortNames" is 2 here: the third new name is left out.
      {"port names past the cap", "3",
       port(513) + port(514) + port(515),
       u"Port names of the file not imported: 1 (as many ports as MaxPortNames allows have a "
       u"name)."},
  };
  ASSERT_TRUE(SetDword(u"", u"MaxPortNames", 2));
  usbtest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root.path() + "/" + c.name + ".xml";
    // Each file also brings a rule that comes through whole.
    std::ofstream(path) << "<xml version=\"" << c.version << "\">" << c.body
                        << "<rule><devicerule RuleName=\"kept\" Share=\"1\" Enable=\"1\"/>"
                           "<deviceinfo Vid=\"4660\"/></rule></xml>\n";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RealEngine e;
    std::u16string why = u"stale";
    EXPECT_EQ(e.engine->ImportSettingsFromFd(fd, &why), 0u);
    close(fd);
    EXPECT_EQ(why, c.line);
    const std::vector<UsbDevRule> rules = e.engine->GetRules();
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules.back().Info.Vid, 4660);
  }
  std::vector<PortNameEntry> names;
  CServiceSettings s;
  ASSERT_TRUE(s.EnumPortNames(&names));
  EXPECT_EQ(names.size(), 2u);
  // The engine's own finding is logged as a warning.
  bool logged = false;
  for (const auto& line : log.lines())
    logged |= line.level == kLogWarning &&
              line.text.find(u"Port names of the file not imported: 1") != std::u16string::npos;
  EXPECT_TRUE(logged);
}

// The first start's restore of the backup takes the whole file even when it names more ports
// than "MaxPortNames" (a service whose cap was raised writes such files): the rules, the
// password and the port, and the first names up to the cap; the log says how many were left.
TEST(UsbEngineImport, ARestoreTakesEverythingAndTheNamesUpToTheCap) {
  ServiceKeyRoot root;
  std::string file = "<xml version=\"3\">";
  for (int i = 0; i < 1100; ++i)
    file += "<portname><portnumber iNum=\"" + std::to_string(0x10000 + i) +
            "\" /><portnickname><![CDATA[RABlAHMAawA=]]></portnickname></portname>";
  file +=
      "<rule><devicerule RuleName=\"kept\" Share=\"1\" Enable=\"1\"/><deviceinfo Vid=\"4660\"/>"
      "</rule><tcp port=\"34567\"/><sequrity usepassword=\"1\" password=\"restored\"/></xml>\n";
  const std::string path = root.path() + "/kelvard.xml";
  std::ofstream(path) << file;
  usbtest::LogCapture log;
  RealEngine e;
  ASSERT_EQ(e.engine->ImportSettings(W(path)), 0u);
  ASSERT_EQ(e.engine->GetRules().size(), 1u);
  EXPECT_EQ(e.engine->GetRules()[0].Info.Vid, 4660);
  WORD port = 0;
  EXPECT_TRUE(e.settings.GetPortNumber(&port));
  EXPECT_EQ(port, 34567);
  PasswordSettings password = {};
  ASSERT_TRUE(e.settings.GetPassword(&password));
  EXPECT_EQ(password.UsePassword, 1u);
  EXPECT_EQ(std::u16string(password.Password), u"restored");
  std::vector<PortNameEntry> names;
  ASSERT_TRUE(e.settings.EnumPortNames(&names));
  EXPECT_EQ(names.size(), 1024u);
  std::u16string name;
  EXPECT_TRUE(e.settings.GetPortName(0x10000 + 1023, &name));
  EXPECT_EQ(name, u"Desk");
  EXPECT_FALSE(e.settings.GetPortName(0x10000 + 1024, &name));
  EXPECT_TRUE(log.Contains(u"Port names of the file not imported: 76"));
}

namespace {

DeviceInfo RuleInfo(WORD pid) {
  DeviceInfo d;
  d.Vid = 0x1d5c;
  d.Pid = pid;
  d.bcdDevice = 0xFFFF;
  d.SetPortPath(kNoPortPath);
  return d;
}

std::u16string RuleKey(DWORD k) { return u"Rules\\Rule" + W(std::to_string(k)); }

std::vector<WORD> Pids(const std::vector<UsbDevRule>& rules) {
  std::vector<WORD> pids;
  for (const UsbDevRule& r : rules) pids.push_back(r.Info.Pid);
  return pids;
}

DWORD StoredCount() {
  RawValue count;
  if (!GetRaw(u"", u"NumOfRules", &count) || count.data.size() != 4) return 0xFFFFFFFFu;
  return count.data[0] | count.data[1] << 8 | count.data[2] << 16 | DWORD(count.data[3]) << 24;
}

}  // namespace

// Each rule has a key of its own: an add writes a key after the last one, a change rewrites
// its own key, a removal deletes its own key, and no other rule's key is written again. The
// next start loads the rules in list order and numbers their keys anew from 0, each moved
// byte for byte; a rule that turns into one that lasts until restart and back keeps its place.
TEST(UsbEngineStoredRules, EachChangeWritesOnlyItsOwnKeyAndTheOrderOutlastsARestart) {
  ServiceKeyRoot root;
  const DeviceRule action = NewDeviceRule();
  RawValue v;
  {
    RealEngine e;
    for (WORD pid : {1, 2, 3}) ASSERT_EQ(e.engine->AddRule(RuleInfo(pid), action, nullptr), 0u);
    // A value no rule writes: it is gone exactly where a key is written again.
    for (DWORD k : {0, 1, 2}) ASSERT_TRUE(SetDword(RuleKey(k), u"Mark", 7));
    const std::vector<UsbDevRule> rules = e.engine->GetRules();
    ASSERT_EQ(Pids(rules), (std::vector<WORD>{1, 2, 3}));
    ASSERT_EQ(e.engine->RemoveRule(rules[1].RuleId), 0u);
    ASSERT_EQ(e.engine->AddRule(RuleInfo(4), action, nullptr), 0u);
    DeviceRule changed = action;
    changed.Share = 2;
    ASSERT_EQ(e.engine->EditRule(rules[0].RuleId, RuleInfo(1), changed, {}, nullptr, false), 0u);
    EXPECT_FALSE(GetRaw(RuleKey(0), u"Mark", &v));  // written again: the edit
    EXPECT_TRUE(GetRaw(RuleKey(0), u"DeviceRule", &v));
    EXPECT_FALSE(GetRaw(RuleKey(1), u"Version", &v));    // the removed rule's key is gone
    EXPECT_TRUE(GetRaw(RuleKey(2), u"Mark", &v));        // never written again
    EXPECT_TRUE(GetRaw(RuleKey(3), u"DeviceInfo", &v));  // the add
    EXPECT_EQ(StoredCount(), 4u);
    EXPECT_EQ(Pids(e.engine->GetRules()), (std::vector<WORD>{1, 3, 4}));
  }
  {
    RealEngine e;
    const std::vector<UsbDevRule> rules = e.engine->GetRules();
    ASSERT_EQ(Pids(rules), (std::vector<WORD>{1, 3, 4}));
    EXPECT_EQ(rules[0].Rule.Share, 2);
    EXPECT_EQ(StoredCount(), 3u);
    EXPECT_TRUE(GetRaw(RuleKey(1), u"Mark", &v));  // moved as it was
    EXPECT_TRUE(GetRaw(RuleKey(2), u"DeviceInfo", &v));
    EXPECT_FALSE(GetRaw(RuleKey(3), u"Version", &v));
    // Until restart: not stored; permanent again: stored in its place in the list.
    DeviceRule untilRestart = action;
    untilRestart.RuleTTL = 2;
    ASSERT_EQ(e.engine->EditRule(rules[1].RuleId, RuleInfo(3), untilRestart, {}, nullptr, false),
              0u);
    EXPECT_FALSE(GetRaw(RuleKey(1), u"Version", &v));
    EXPECT_TRUE(GetRaw(RuleKey(2), u"DeviceInfo", &v));
    ASSERT_EQ(e.engine->EditRule(rules[1].RuleId, RuleInfo(3), action, {}, nullptr, false), 0u);
  }
  RealEngine e;
  EXPECT_EQ(Pids(e.engine->GetRules()), (std::vector<WORD>{1, 3, 4}));
}

// A list of the cap's size, stored the way every earlier version stored it, loads in its
// order, is listed whole, and is removed a rule at a time as `removerule all` does, each
// removal deleting its own key only, until nothing of it is left but "DisableShareAll".
TEST(UsbEngineStoredRules, AFullListLoadsListsAndIsRemovedOneKeyAtATime) {
  ServiceKeyRoot root;
  std::vector<UsbDevRule> full;
  for (size_t i = 0; i < kMaxStoredRules; ++i) {
    UsbDevRule r;
    r.Info = RuleInfo(static_cast<WORD>(i));
    r.Rule = NewDeviceRule();
    full.push_back(r);
  }
  {
    CServiceSettings s;
    ASSERT_TRUE(s.SaveRules(full, nullptr));
    ASSERT_TRUE(s.SetDisableShareAll(FALSE));
  }
  const DWORD last = static_cast<DWORD>(kMaxStoredRules - 1);
  ASSERT_TRUE(SetDword(RuleKey(last), u"Mark", 7));
  enginetest::FakeApi api;
  RealEngine e(&api);
  const std::vector<UsbDevRule> rules = e.engine->GetRules();
  ASSERT_EQ(rules.size(), kMaxStoredRules);
  for (size_t i = 0; i < rules.size(); ++i) ASSERT_EQ(rules[i].Info.Pid, i);
  ASSERT_TRUE(e.engine->SendRulesToApi(nullptr));
  ASSERT_EQ(api.rules.size(), kMaxStoredRules);
  for (size_t i = 0; i < api.rules.size(); ++i) ASSERT_EQ(api.rules[i].RuleId, rules[i].RuleId);

  RawValue v;
  for (size_t i = 0; i < rules.size(); ++i) {
    ASSERT_EQ(e.engine->RemoveRule(rules[i].RuleId), 0u) << i;
    if (i == 0) {
      // Its own key went; the last rule's key was not written again.
      ASSERT_FALSE(GetRaw(RuleKey(0), u"Version", &v));
      ASSERT_TRUE(GetRaw(RuleKey(1), u"Version", &v));
      ASSERT_TRUE(GetRaw(RuleKey(last), u"Mark", &v));
      ASSERT_EQ(StoredCount(), kMaxStoredRules);
    }
  }
  EXPECT_TRUE(e.engine->GetRules().empty());
  EXPECT_EQ(StoredCount(), 0u);
  size_t keys = 0;
  for (const auto& [path, value] : TakeSnapshot())
    if (path.find("\\rules\\") != std::string::npos) ++keys;
  EXPECT_EQ(keys, 0u);
  EXPECT_TRUE(GetRaw(u"Rules", u"DisableShareAll", &v));
  RealEngine again;
  EXPECT_TRUE(again.engine->GetRules().empty());
}

namespace {

// The real settings with two seams: a call made while an import stores the nicknames of devices
// that are not plugged (after the file's rules are stored), and one rule write refused, with
// nothing of it written (a full disk, an I/O error).
class SeamedSettings : public CUsbEngineSettingsAdapter {
 public:
  explicit SeamedSettings(CServiceSettings* settings)
      : CUsbEngineSettingsAdapter(settings, nullptr) {}
  BOOL SetNickNameByKey(WORD vid, WORD pid, WORD rev, const std::u16string& key,
                        const std::u16string& nick) override {
    if (auto fn = std::exchange(onNickName, nullptr)) fn();
    return CUsbEngineSettingsAdapter::SetNickNameByKey(vid, pid, rev, key, nick);
  }
  BOOL SaveRules(const std::vector<UsbDevRule>& rules, std::vector<DWORD>* keys) override {
    return Write() && CUsbEngineSettingsAdapter::SaveRules(rules, keys);
  }
  BOOL StoreRule(const UsbDevRule& rule, DWORD* key) override {
    return Write() && CUsbEngineSettingsAdapter::StoreRule(rule, key);
  }
  BOOL DeleteRules(const std::vector<DWORD>& keys) override {
    return Write() && CUsbEngineSettingsAdapter::DeleteRules(keys);
  }
  BOOL ApplyImport(const UsbEngineImport& in, const std::vector<UsbDevRule>& rules, DWORD* leftOut,
                   std::vector<DWORD>* keys) override {
    return Write() && CUsbEngineSettingsAdapter::ApplyImport(in, rules, leftOut, keys);
  }

  std::function<void()> onNickName;
  int writes = 0;       // rule writes asked for
  int refuseWrite = 0;  // the number (from 1) of the one that is refused; 0 none

 private:
  bool Write() { return ++writes != refuseWrite; }
};

struct SeamedEngine {
  CServiceSettings settings;
  SeamedSettings adapter{&settings};
  std::unique_ptr<CUsbEngine> engine;
  SeamedEngine() {
    UsbEngineServices services;
    services.pSettings = &adapter;
    engine = std::make_unique<CUsbEngine>(services);
  }
};

// (VID, PID, enabled) of each rule, in list order.
using RuleRow = std::tuple<WORD, WORD, bool>;
std::vector<RuleRow> Rows(const std::vector<UsbDevRule>& rules) {
  std::vector<RuleRow> rows;
  for (const UsbDevRule& r : rules) rows.emplace_back(r.Info.Vid, r.Info.Pid, r.Rule.Enable != 0);
  return rows;
}

// What the next start loads (what a kill now leaves).
std::vector<RuleRow> StoredRows() {
  CServiceSettings s;
  std::vector<UsbDevRule> rules;
  DWORD next = 0;
  BOOL disable = FALSE;
  if (!s.LoadRules(&rules, &next, &disable, nullptr))
    ADD_FAILURE() << "the stored rules do not load";
  return Rows(rules);
}

// Three rules 0x1d5c:1..3 (disabled) made through the engine, the way the API makes them.
void AddOldRules(CUsbEngine* engine) {
  for (WORD pid : {1, 2, 3})
    ASSERT_EQ(engine->AddRule(RuleInfo(pid), NewDeviceRule(), nullptr), 0u);
}

// Rules 0x2000:1..3 and the nickname of a device that is not plugged.
std::string ThreeRuleFile(const std::string& folder) {
  std::string xml =
      "<xml version=\"3\"><nickname><devicename>"
      "<![CDATA[MQBkADYAYgBfADIAXwAxADAAMABfAEEAQgAAAA==]]></devicename>"
      "<deviceinfo><![CDATA[QwBhAG0AAAA=]]></deviceinfo></nickname>";
  for (int pid : {1, 2, 3})
    xml += "<rule><devicerule Share=\"1\" Enable=\"1\"/><deviceinfo Vid=\"8192\" Pid=\"" +
           std::to_string(pid) + "\"/></rule>";
  xml += "</xml>\n";
  const std::string path = folder + "/three.xml";
  std::ofstream(path) << xml;
  return path;
}

const std::vector<RuleRow> kOldRows = {{0x1d5c, 1, false}, {0x1d5c, 2, false}, {0x1d5c, 3, false}};
const std::vector<RuleRow> kFileRows = {{0x2000, 1, true}, {0x2000, 2, true}, {0x2000, 3, true}};

}  // namespace

// A rule change of another API client while an import runs comes wholly before the import or
// wholly after it: once the file's rules are stored, a change of an old rule finds no rule,
// and the store (what a kill leaves) holds the file's list whole, never a mix of both lists.
TEST(UsbEngineImport, ARuleChangeDuringAnImportComesWhollyBeforeOrAfterIt) {
  struct Case {
    const char* name;
    std::function<DWORD(CUsbEngine*, DWORD)> change;
  } cases[] = {
      {"edit",
       [](CUsbEngine* engine, DWORD id) {
         DeviceRule disabled = NewDeviceRule();
         disabled.Enable = 0;
         return engine->EditRule(id, RuleInfo(2), disabled, {}, nullptr, false);
       }},
      {"remove", [](CUsbEngine* engine, DWORD id) { return engine->RemoveRule(id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceKeyRoot root;
    const std::string path = ThreeRuleFile(root.path());
    SeamedEngine e;
    AddOldRules(e.engine.get());
    const DWORD oldId = e.engine->GetRules()[1].RuleId;
    DWORD changed = 0xFFFFFFFFu;
    std::vector<RuleRow> storedMeanwhile;
    // No engine lock is held while the nicknames are stored: the change is made here as an
    // API client's would be on its own thread.
    e.adapter.onNickName = [&] {
      changed = c.change(e.engine.get(), oldId);
      storedMeanwhile = StoredRows();
    };
    ASSERT_EQ(e.engine->ImportSettings(W(path)), 0u);
    ASSERT_NE(changed, 0xFFFFFFFFu) << "the seam was not reached";
    EXPECT_EQ(changed, 5u);  // after the import: the old rule is gone
    EXPECT_EQ(storedMeanwhile, kFileRows);
    EXPECT_EQ(Rows(e.engine->GetRules()), kFileRows);
    EXPECT_EQ(StoredRows(), kFileRows);
  }
}

// A store that refuses one rule write of an import, whichever it is: the import either fails,
// reported, with the old list whole in memory and in the store, or is taken whole; either way
// the rule-id-to-key map stays right, so later changes act on their own keys and the next
// start loads exactly the list that runs.
TEST(UsbEngineImport, ARefusedWriteFailsTheImportOrLeavesNoStaleKeys) {
  for (int refused = 1;; ++refused) {
    SCOPED_TRACE(refused);
    ServiceKeyRoot root;
    const std::string path = ThreeRuleFile(root.path());
    std::vector<RuleRow> running;
    int writes = 0;
    {
      SeamedEngine e;
      AddOldRules(e.engine.get());
      e.adapter.writes = 0;
      e.adapter.refuseWrite = refused;
      const DWORD result = e.engine->ImportSettings(W(path));
      writes = e.adapter.writes;
      // The first write is the import's own store: refused, the import fails.
      EXPECT_EQ(result, refused == 1 ? 1u : 0u);
      e.adapter.refuseWrite = 0;
      const std::vector<RuleRow> expected = result == 0 ? kFileRows : kOldRows;
      EXPECT_EQ(Rows(e.engine->GetRules()), expected);
      EXPECT_EQ(StoredRows(), expected);
      // Later changes: the first rule removed, the second disabled, one added.
      const std::vector<UsbDevRule> rules = e.engine->GetRules();
      ASSERT_EQ(e.engine->RemoveRule(rules[0].RuleId), 0u);
      DeviceRule disabled = NewDeviceRule();
      disabled.Enable = 0;
      ASSERT_EQ(e.engine->EditRule(rules[1].RuleId, rules[1].Info, disabled, {}, nullptr, false),
                0u);
      ASSERT_EQ(e.engine->AddRule(RuleInfo(9), NewDeviceRule(), nullptr), 0u);
      running = Rows(e.engine->GetRules());
      EXPECT_EQ(running.size(), 3u);
    }
    EXPECT_EQ(StoredRows(), running);
    RealEngine again;
    EXPECT_EQ(Rows(again.engine->GetRules()), running);
    if (writes < refused) break;  // the import made no more writes than this
  }
}
