/*
 * Checks that service settings survive the way into an XML file and back, that unsound files are
 * refused whole, and that an import cut short changes nothing. Settings are put into the registry,
 * ExportXml writes them to a file, ImportXml or ParseSettingsXml reads a file into an
 * ImportedSettings, and ApplyImport brings that back into the registry. Parsing and applying are
 * separate steps, so many tests stop after the first. Registry snapshots taken before and after
 * serve as the measure where stored state matters. The crash tests start this same program again
 * as a child process, steered by environment variables, and kill it inside ApplyImport.
 */
#include "service/settings_xml.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include "foundation/yorbkit/exception.h"
#include "pal/text.h"
#include "service/secret_protect.h"
#include "service/settings_registry.h"
#include "service/tests/settings_test_util.h"

using namespace svcsettest;

namespace {

// Returns the bytes as they are, so the \r\n line ends can be compared exactly. A file that cannot
// be opened gives an empty string and no error, which a comparison with expected text then shows
// as a difference.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Copies up to the terminator only, so what lies behind it in the fixed-size field does not count.
// The field must therefore be terminated.
std::u16string FieldText(const WCHAR* field) { return std::u16string(field, PalStrLenW(field)); }

// Truncates an existing file, which lets the loop over refused files reuse one path for every
// case.
void WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The values are picked to strain the writer: quotes, an ampersand, angle brackets and a tab need
// escaping, the interface numbers are out of order, and the port path fills both of its 32-bit
// halves. GoldenFile spells out what each becomes, so a change here needs the same change there.
// RuleId is left for the caller to set.
UsbDevRule SampleRule() {
  UsbDevRule r;
  r.Info.Vid = 0x1d6b;
  r.Info.Pid = 2;
  r.Info.bcdDevice = 0x100;
  std::memset(r.Info.Serial, 0, sizeof(r.Info.Serial));
  std::strcpy(r.Info.Serial, "AB<1>");
  // Written as two attributes: the low half 0x201 is 2 * 256 + 1 = 513 for Port_low, the high half
  // is 1 for Port_high.
  r.Info.SetPortPath(0x0000000100000201ull);
  r.Info.IfaceCnt = kWholeDevice;
  r.Info.devclass = {{0xFFFF, 1, 2}};
  r.Info.devinterface = {3, 1};
  r.Rule = DeviceRule();
  r.Rule.RuleTTL = 1;
  std::memset(r.Rule.Reserved, 0, sizeof(r.Rule.Reserved));
  PalStrCopyW(r.Rule.RuleName, 256, u"Say \"hi\" & <go>");
  PalStrCopyW(r.Rule.NewName, 256, u"Tab\there");
  r.Rule.TSmask = 2;
  r.Rule.Share = 1;
  r.Rule.Enable = 2;
  r.Rule.ForceDisconnect = 1;
  r.Rule.CachingLevel = 7;
  r.Rule.PostponeShare = 1;
  return r;
}

// Sealed texts differ at every write; the golden text shows where they stand.
std::string MaskSealed(const std::string& text) {
  // The character class stops at the closing quote of the attribute, so only the sealed text
  // itself is replaced. At least one character must follow the prefix; a bare prefix stays visible
  // and fails the comparison.
  return std::regex_replace(text, std::regex("\\{kvs1\\}[A-Za-z0-9+/=]+"), "{SEALED}");
}

// The usual call, W(path).c_str(), points into a temporary string. It stays valid until the end of
// the full expression, long enough for a call argument but not for a pointer kept in a variable.
std::u16string W(const std::string& path) { return PalUtf8ToUtf16(path); }

// A snapshot in which protected values are shown opened, so two writes compare equal.
Snapshot OpenedSnapshot() {
  Snapshot snap = TakeSnapshot();
  CServiceSettings s;
  PasswordSettings p = {};
  // When no password can be read, the entry stays as TakeSnapshot found it, so a lost password
  // still shows up as a difference.
  if (s.GetPassword(&p)) {
    snap["|password"] = RawValue{0, Sz(p.Password)};
  }
  for (auto& [name, value] : snap) {
    // Only rule records of the full 2068 bytes are opened, which keeps the fixed offsets below
    // inside the data. Bytes 512 to 1023 hold the device password: 256 characters of two bytes
    // each.
    if (name.find("|devicerule") != std::string::npos && value.data.size() == 2068) {
      WCHAR pass[256];
      EXPECT_TRUE(CServiceSettings::UnprotectDevicePass(value.data.data() + 512, pass)) << name;
      std::vector<BYTE> opened = Sz(pass);
      // The whole field is zeroed before the opened text goes in. Otherwise the rest of the sealed
      // bytes would stay behind the shorter clear text, and two snapshots of the same password
      // would differ.
      std::fill(value.data.begin() + 512, value.data.begin() + 1024, 0);
      std::copy(opened.begin(), opened.end(), value.data.begin() + 512);
    }
  }
  return snap;
}

// One of the devices FillSettings names (serial "AB": "Cam", "CD": "Printer \u00e9").
DeviceInfo FilledDevice(const char* serial) {
  // These fields have to agree with the ones FillSettings uses, or a nickname lookup would miss
  // for a reason the test does not mean. The serial must fit the fixed field with its terminator.
  DeviceInfo d;
  d.Vid = 0x1d6b;
  d.Pid = 2;
  d.bcdDevice = 0x100;
  std::memset(d.Serial, 0, sizeof(d.Serial));
  std::strcpy(d.Serial, serial);
  return d;
}

// A computer with nicknames, port names, rules, a port and a password.
void FillSettings(std::vector<UsbDevRule>* rules) {
  // ASSERT_TRUE needs a function returning void, which is why the rules leave through the pointer.
  // A failed assertion ends only this helper; the calling test runs on, already marked as failed.
  CServiceSettings s;
  DeviceInfo cam;
  cam.Vid = 0x1d6b;
  cam.Pid = 2;
  cam.bcdDevice = 0x100;
  std::memset(cam.Serial, 0, sizeof(cam.Serial));
  std::strcpy(cam.Serial, "AB");
  ASSERT_TRUE(s.SetNickName(cam, u"Cam"));
  // The same DeviceInfo serves three nicknames: two devices told apart by serial alone, and then
  // one with no serial that is known by its port path. The round trip expects three entries from
  // this.
  std::strcpy(cam.Serial, "CD");
  ASSERT_TRUE(s.SetNickName(cam, u"Printer \u00e9"));
  cam.Serial[0] = 0;
  cam.SetPortPath(0x0302);
  ASSERT_TRUE(s.SetNickName(cam, u"On port"));
  ASSERT_TRUE(s.SetPortName(0x0201, u"Desk"));
  ASSERT_TRUE(s.SetPortName(0x030201, u"Back"));
  ASSERT_TRUE(s.SetPortNumber(33123));
  PasswordSettings p = {};
  p.UsePassword = 1;
  PalStrCopyW(p.Password, 256, u"p\u00e4ss");
  ASSERT_TRUE(s.SetPassword(p));
  UsbDevRule r1 = SampleRule();
  // The ids 0 and 1 are the ones an import starting at 0 is expected to give two rules, so the
  // records can match after a restore.
  r1.RuleId = 0;
  r1.Rule.RuleTTL = 0;
  r1.Info.devinterface = {1, 3};  // a set: kept ascending
  PalStrCopyW(r1.Rule.DevicePass, 256, u"ZGV2aWNl");  // "device"
  UsbDevRule r2 = SampleRule();
  r2.RuleId = 1;
  r2.Rule.RuleTTL = 1;
  // The second rule has neither classes nor interfaces, so the round trip also covers empty lists
  // beside the filled ones of the first.
  r2.Info.devclass.clear();
  r2.Info.devinterface.clear();
  rules->assign({r1, r2});
  ASSERT_TRUE(s.SaveRules(*rules, nullptr));
}

}  // namespace

// ---- export ----------------------------------------------------------------------------------

TEST(SettingsXmlExport, GoldenFile) {
  ServiceKeyRoot root;
  CServiceSettings s;
  DeviceInfo cam;
  cam.Vid = 0x1d6b;
  cam.Pid = 2;
  cam.bcdDevice = 0x100;
  std::memset(cam.Serial, 0, sizeof(cam.Serial));
  std::strcpy(cam.Serial, "AB");
  ASSERT_TRUE(s.SetNickName(cam, u"Cam"));
  ASSERT_TRUE(s.SetPortName(0x0201, u"Desk"));
  ASSERT_TRUE(s.SetPortNumber(33000));
  PasswordSettings p = {};
  p.UsePassword = 1;
  PalStrCopyW(p.Password, 256, u"secret");
  ASSERT_TRUE(s.SetPassword(p));
  const std::string path = root.path() + "/out.xml";
  ASSERT_TRUE(s.ExportXml(W(path).c_str(), {SampleRule()}));
  // The text is compared byte for byte, line ends and tabs included. Numbers appear in decimal:
  // Vid 0x1d6b is 7531, bcdDevice 0x100 is 256 and the port location 0x0201 is 513. SampleRule
  // gives its interfaces as 3, 1 and the file has them as 1, 3. In attributes the quote, ampersand
  // and angle brackets become entities and the tab becomes &#9;, because an XML reader would
  // otherwise turn a raw tab in an attribute into a space.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<xml product=\"Quillory (Server)\" version=\"3\">\r\n"
      "<nickname>\r\n"
      "<devicename>\r\n\t<![CDATA[MQBkADYAYgBfADIAXwAxADAAMABfAEEAQgAAAA==]]>\r\n</devicename>\r\n"
      "<deviceinfo>\r\n\t<![CDATA[QwBhAG0AAAA=]]>\r\n</deviceinfo>\r\n"
      "</nickname>\r\n"
      "<portname>\r\n\t<portnumber iNum=\"513\" />\r\n"
      "<portnickname>\r\n\t<![CDATA[RABlAHMAawA=]]>\r\n</portnickname>\r\n"
      "</portname>\r\n"
      "<rule>\r\n"
      "<devicerule RuleName=\"Say &quot;hi&quot; &amp; &lt;go&gt;\" DevicePass=\"\" TSmask=\"2\" Share=\"1\" "
      "Enable=\"2\" ForceDisconnect=\"1\" RuleTTL=\"1\" NewSerial=\"\" NewName=\"Tab&#9;here\" "
      "CachingLevel=\"7\" PostponeShare=\"1\"/>\r\n"
      "<deviceinfo Vid=\"7531\" Pid=\"2\" bcdDevice=\"256\" Serial=\"AB&lt;1&gt;\" Port_low=\"513\" "
      "Port_high=\"1\" IfaceCnt=\"4294967295\" >\r\n"
      "\t<devinterface iNum=\"1\" />\r\n"
      "\t<devinterface iNum=\"3\" />\r\n"
      "\t<devclass Class=\"65535\" SubClass=\"1\" Protocol=\"2\" />\r\n"
      "</deviceinfo>\r\n"
      "</rule>\r\n"
      "<tcp port=\"33000\" />\r\n"
      // <sequrity>: the file format's own spelling, which other installations read and write.
      "<sequrity usepassword=\"TRUE\" password=\"{SEALED}\" />\r\n"
      "</xml>\r\n";
  const std::string got = ReadFile(path);
  EXPECT_EQ(MaskSealed(got), want);
  // Looks at the unmasked text on purpose: a clear password placed right behind the sealing prefix
  // would be swallowed by MaskSealed and pass the comparison above.
  EXPECT_EQ(got.find("secret"), std::string::npos);
  // No registry key may stay open after the export, even though the CServiceSettings object is
  // still alive.
  EXPECT_EQ(PalRegOpenKeyCount(), 0u);
}

TEST(SettingsXmlExport, WithoutNickNamesOrPortNamesOnlyTheRest) {
  ServiceKeyRoot root;
  CServiceSettings s;
  const std::string path = root.path() + "/out.xml";
  ASSERT_TRUE(s.ExportXml(W(path).c_str(), {}));
  // Nothing has been set, so the tcp and sequrity elements are left out too; they are not written
  // with default values.
  EXPECT_EQ(ReadFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xml product=\"Quillory (Server)\" version=\"3\">\r\n"
            "</xml>\r\n");
}

TEST(SettingsXmlExport, FailuresToOpen) {
  ServiceKeyRoot root;
  CServiceSettings s;
  const std::string path = root.path() + "/no/such/dir/out.xml";
  // The export replaces its file as a whole: a file it cannot make is a failed export.
  EXPECT_FALSE(s.ExportXml(W(path).c_str(), {}));
  // This form of ImportXml takes no error string and reports failure by throwing, unlike the form
  // with a third parameter, which returns false. FAIL catches the case where it comes back
  // normally.
  try {
    ImportedSettings in;
    s.ImportXml(W(path).c_str(), &in);
    FAIL() << "no exception";
  } catch (yorbkit::CYorbException* e) {
    // The exception is thrown as a pointer, so it is handed to an owner before anything else is
    // done with it.
    auto own = yorbkit::Own(e);
    EXPECT_EQ(own->m_nLine, 28);
  }
  // Here the target directory exists and the rule list is empty, so the failure has to come from
  // the settings root, a plain ScopedRoot in place of a ServiceKeyRoot.
  kvtest::ScopedRoot noKey;
  CServiceSettings t;
  EXPECT_FALSE(t.ExportXml(W(noKey.path() + "/x.xml").c_str(), {}));
}

// A device (here one that takes no bytes, a full disk) is never replaced by an export, and the
// export fails rather than report a file as written.
TEST(SettingsXmlExport, AFileThatCannotBeWrittenFails) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ServiceKeyRoot root;
  CServiceSettings s;
  ASSERT_TRUE(s.SetPortNumber(33123));
  // Unlike a path in a missing directory, this device can be opened; it is the writing that runs
  // out of space. A result taken from opening the file alone would report success here.
  EXPECT_FALSE(s.ExportXml(u"/dev/full", {SampleRule()}));
  // Putting a finished file in place of the target would leave a regular file under this name, so
  // the test looks at the file type afterwards.
  struct stat st {};
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// ---- export, import, apply -------------------------------------------------------------------

TEST(SettingsXmlRoundTrip, ImportOfTheExportRestoresTheSameRegistryState) {
  ServiceKeyRoot root;
  std::vector<UsbDevRule> rules;
  FillSettings(&rules);
  CServiceSettings s;
  // Protected values are sealed anew when the import stores them, so raw snapshots would differ
  // even after a perfect restore. The opened form compares what was sealed.
  const Snapshot before = OpenedSnapshot();
  const std::string path = root.path() + "/backup.xml";
  ASSERT_TRUE(s.ExportXml(W(path).c_str(), rules));
  const std::string file = ReadFile(path);
  // Searches for the password in UTF-8, the encoding the file declares, and then for the device
  // password as the rule holds it. Neither may appear in clear.
  EXPECT_EQ(file.find("p\xc3\xa4ss"), std::string::npos);
  EXPECT_EQ(file.find("ZGV2aWNl"), std::string::npos);

  // Lose everything the file carries, then restore it.
  {
    // The key is held in a block of its own so that it is closed before the import works on the
    // same place, and before the open keys are counted at the end.
    yorbkit::hkey_holder key(OpenKey(u""));
    RegDeleteTreeW(key.Get(), u"NickNames");
    RegDeleteTreeW(key.Get(), u"PortNames");
    RegDeleteTreeW(key.Get(), u"Rules");
    RegDeleteValueW(key.Get(), u"Password");
    RegDeleteValueW(key.Get(), u"UsePassword");
    RegDeleteValueW(key.Get(), u"PortNumber");
    RegDeleteValueW(key.Get(), u"NumOfRules");
  }
  // Deleting the Rules tree takes DisableShareAll with it, and the exported file has no field for
  // it. It is set by hand here because the final comparison covers the whole store.
  SetDword(u"Rules", u"DisableShareAll", 0);
  ImportedSettings in;
  std::u16string error;
  ASSERT_TRUE(s.ImportXml(W(path).c_str(), &in, &error)) << PalUtf16ToUtf8(error);
  EXPECT_EQ(in.dwVersion, 3u);
  EXPECT_EQ(in.NickNames.size(), 3u);
  EXPECT_EQ(in.PortNames.size(), 2u);
  ASSERT_EQ(in.Rules.size(), 2u);
  EXPECT_EQ(std::u16string(in.Rules[0].Rule.DevicePass), u"ZGV2aWNl");
  EXPECT_EQ(std::u16string(in.Rules[0].Rule.RuleName), u"Say \"hi\" & <go>");
  EXPECT_EQ(std::u16string(in.Rules[0].Rule.NewName), u"Tab\there");
  EXPECT_STREQ(in.Rules[0].Info.Serial, "AB<1>");
  EXPECT_EQ(in.Rules[0].Info.devinterface, (std::vector<uint32_t>{1, 3}));
  DWORD next = 0;
  std::vector<UsbDevRule> applied;
  // The id counter goes in as 0 and comes back as 2 after two rules. Starting anywhere else would
  // give the rules other ids than FillSettings did, and the snapshots could not match.
  ASSERT_TRUE(s.ApplyImport(in, &next, &applied));
  EXPECT_EQ(next, 2u);
  const Snapshot after = OpenedSnapshot();
  // This loop exists for readable failures: it names the missing value, the wrong type or the
  // first differing byte. It compares only up to the shorter length and does not see extra values;
  // the comparison of the whole maps after it covers both.
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end()) { ADD_FAILURE() << "missing " << name; continue; }
    if (it->second.type != value.type) ADD_FAILURE() << name << " type";
    for (size_t i = 0; i < std::min(value.data.size(), it->second.data.size()); ++i)
      if (value.data[i] != it->second.data[i]) { ADD_FAILURE() << name << " differs at " << i; break; }
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(PalRegOpenKeyCount(), 0u);
}

// The file mixes what the reader has to tolerate: version 2, element names in other letter case,
// passwords without the sealing prefix and attributes that are left out. Passwords without the
// prefix are taken as they stand.
TEST(SettingsXmlRoundTrip, OlderFilesWithClearPasswordsAreRead) {
  ServiceKeyRoot root;
  const std::string path = root.path() + "/old.xml";
  WriteTextFile(path,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<XML product=\"x\" version=\"2\">\r\n"
                "<rule><devicerule DevicePass=\"ZGV2aWNl\" Share=\"1\"/><deviceinfo Vid=\"-1\" Pid=\"5\">"
                "<devclass/></deviceinfo></rule>\r\n"
                "<Sequrity usepassword=\"on\" password=\"clear-old\" />\r\n</XML>\r\n");
  CServiceSettings s;
  ImportedSettings in;
  std::u16string error;
  ASSERT_TRUE(s.ImportXml(W(path).c_str(), &in, &error)) << PalUtf16ToUtf8(error);
  EXPECT_EQ(in.dwVersion, 2u);
  ASSERT_TRUE(in.bHasPassword);
  EXPECT_EQ(in.Password.UsePassword, 1u);
  EXPECT_EQ(std::u16string(in.Password.Password), u"clear-old");
  EXPECT_FALSE(in.bHasPort);
  ASSERT_EQ(in.Rules.size(), 1u);
  EXPECT_EQ(std::u16string(in.Rules[0].Rule.DevicePass), u"ZGV2aWNl");
  // Minus one is cut to the 16 bits of the field, which gives 0xFFFF.
  EXPECT_EQ(in.Rules[0].Info.Vid, 0xFFFF);
  // From here on the checks cover what the file leaves out: no port attributes mean no port path,
  // a bare devclass gives three zeros, and the caching fields get their defaults of 10 and 150.
  EXPECT_EQ(in.Rules[0].Info.PortPath(), kNoPortPath);
  ASSERT_EQ(in.Rules[0].Info.devclass.size(), 1u);
  EXPECT_EQ(in.Rules[0].Info.devclass[0], (DevClassTriple{0, 0, 0}));
  EXPECT_EQ(in.Rules[0].Rule.CachingLevel, 10u);
  EXPECT_EQ(in.Rules[0].Rule.IsochCachingTime, 150u);
  // The out-parameter form leaves the caller's port when the file has none.
  DWORD version = 0;
  PasswordSettings pw = {};
  // Preset to a value the file does not contain, so that any write to it would show.
  WORD port = 4711;
  std::vector<UsbDevRule> rules;
  std::vector<NickNameEntry> nicks;
  std::vector<PortNameEntry> ports;
  ASSERT_TRUE(s.ImportXml(&version, W(path).c_str(), &pw, &port, &rules, &nicks, &ports));
  EXPECT_EQ(port, 4711);
}

// ---- refused files -----------------------------------------------------------------------------

TEST(SettingsXmlImport, MalformedFilesAreRefusedAndChangeNothing) {
  ServiceKeyRoot root;
  std::vector<UsbDevRule> rules;
  FillSettings(&rules);
  CServiceSettings s;
  // A real export serves as the source, so that the truncated case cuts a sound file in half and
  // fails for the cut alone.
  const std::string good = [&] {
    const std::string p = root.path() + "/good.xml";
    s.ExportXml(W(p).c_str(), rules);
    return ReadFile(p);
  }();
  // Wrapping a fragment in a valid head and tail leaves the fragment as the only cause for the
  // refusal.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<xml product=\"x\" version=\"3\">\r\n";
  const std::string tail = "</xml>\r\n";
  // Most cases break the nesting or order of elements: a devclass outside deviceinfo, a rule in a
  // rule, a name before its port. Element names may vary in case, but portnumber wants exactly
  // iNum as its first attribute. In the entity case a is 10 characters, b is 8 times a and c is 8
  // times b, so a short file asks for 640 characters.
  struct Case {
    const char* what;
    std::string content;
  };
  // Files not sound as a whole; a bad value of one field is BadValuesCostOnlyTheirField's.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"root not xml", "<?xml version=\"1.0\"?><settings><xml/></settings>"},
      {"element before xml", "<tcp port=\"1\"/>"},
      {"not xml at all", "PK\x03\x04 binary garbage"},
      {"devclass outside deviceinfo", head + "<rule><devclass Class=\"1\"/></rule>" + tail},
      {"devicerule outside rule", head + "<devicerule Share=\"1\"/>" + tail},
      {"deviceinfo outside rule and nickname", head + "<deviceinfo Vid=\"1\"/>" + tail},
      {"nested rule", head + "<rule><rule/></rule>" + tail},
      {"portnumber inum", head + "<portname><portnumber inum=\"5\" /></portname>" + tail},
      {"portnumber not first iNum", head + "<portname><portnumber x=\"1\" iNum=\"5\" /></portname>" + tail},
      {"portnickname without port", head + "<portname><portnickname><![CDATA[RABlAHMAawA=]]></portnickname></portname>" + tail},
      {"devicename without deviceinfo", head + "<nickname><devicename><![CDATA[QwBhAG0AAAA=]]></devicename></nickname>" + tail},
      {"CDATA outside its elements", head + "<tcp port=\"1\"><![CDATA[x]]></tcp>" + tail},
      {"huge CDATA", head + "<nickname><devicename><![CDATA[" + std::string(100000, 'A') + "]]></devicename></nickname>" + tail},
      {"entity expansion", "<?xml version=\"1.0\"?><!DOCTYPE xml [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                           "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><xml><rule><devicerule RuleName=\"&c;\"/></rule></xml>"},
      {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE xml SYSTEM \"/etc/passwd\"><xml/>"},
      {"undefined entity", head + "<rule><devicerule RuleName=\"&zz;\"/></rule>" + tail},
      {"two roots", head + tail + "<xml/>"},
  };
  // The raw snapshot is right here, not the opened one: a refused file must cause no write, so
  // even sealed bytes have to stay identical.
  const Snapshot before = TakeSnapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root.path() + "/bad.xml";
    WriteTextFile(path, c.content);
    ImportedSettings in;
    std::u16string error;
    EXPECT_FALSE(s.ImportXml(W(path).c_str(), &in, &error));
    EXPECT_FALSE(error.empty());
    // Holds also where sound elements came before the fault. In the CDATA case the tcp element
    // already carries port 1 when the stray CDATA is met, yet bHasPort stays false.
    EXPECT_TRUE(in.Rules.empty() && in.NickNames.empty() && in.PortNames.empty() && !in.bHasPassword &&
                !in.bHasPort);
  }
  EXPECT_EQ(TakeSnapshot(), before);
}

// One bad value of a backup or an import costs only its own field: the field keeps its
// default, a warning names the rule (number and name) and the field, and every other rule
// (a password-protected one among them), the port and the rest of the file are taken. A
// fallback that would widen a rule (its identification) or drop its password disables it.
TEST(SettingsXmlImport, BadValuesCostOnlyTheirField) {
  // The prefix marks this as sealed text, so it is not taken for a clear password, and opening it
  // fails. That is how a file sealed on a different computer looks to the reader.
  const std::string sealedOther =
      std::string(secretprotect::kTextPrefix) + "a3ZzMQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // A rule "bad" whose attributes are the given ones, each added only when the case does not
  // set it itself.
  auto badRule = [](const std::string& action, const std::string& info = "") {
    // A repeated attribute would make the XML malformed, and the whole file would be refused
    // instead of one field. A default is therefore written only when the case does not bring that
    // attribute. SerialHex does not count as Serial, so that case holds both, and its check
    // expects the serial to end up empty.
    auto with = [](const std::string& given, const std::string& name, const std::string& value) {
      return given.find(name + "=") == std::string::npos ? " " + name + "=\"" + value + "\"" : std::string();
    };
    return "<rule><devicerule RuleName=\"bad\"" + with(action, "Share", "1") + with(action, "Enable", "1") + " " +
           action + "/><deviceinfo" + with(info, "Vid", "1") + " Pid=\"2\"" + with(info, "Serial", "S") + " " +
           info + "></deviceinfo></rule>";
  };
  using Check = std::function<void(const ImportedSettings&)>;
  // Turns a check of one rule into a check of the whole import. The damaged rule must still be
  // there, first of two, because a bad value costs a field and not the rule. The inner check is
  // captured by value, since the returned function outlives this call.
  auto ruleIs = [](std::function<void(const UsbDevRule&)> check) {
    return [check](const ImportedSettings& in) {
      ASSERT_EQ(in.Rules.size(), 2u);
      EXPECT_EQ(FieldText(in.Rules[0].Rule.RuleName), u"bad");
      check(in.Rules[0]);
    };
  };
  // The two outcomes a case picks from. CachingLevel 200 falls back to 10 and the rule stays on.
  // An unreadable serial would let the rule fit more devices, and an unreadable password would
  // leave it unprotected, so both switch it off.
  auto enabled = [](const UsbDevRule& r) { EXPECT_EQ(r.Rule.Enable, 1); };
  auto disabled = [](const UsbDevRule& r) { EXPECT_EQ(r.Rule.Enable, 0); };
  // The warning text is only searched for within the message. Lengths sit right at the limit:
  // NewName has room for 256 characters with the terminator, so 256 letters are one too many.
  struct Case {
    const char* what;
    std::string body;
    const char* warning;  // text the one warning holds
    Check check;
  };
  const Case cases[] = {
      {"CachingLevel 200", badRule("CachingLevel=\"200\""), "Rule 1 (\"bad\"): the value \"200\" of CachingLevel",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.CachingLevel, 10u); enabled(r); })},
      {"Share 3", badRule("Share=\"3\""), "of Share",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.Share, 0); enabled(r); })},
      {"Enable 256", badRule("Enable=\"256\""), "of Enable", ruleIs(disabled)},
      {"RuleTTL 3", badRule("RuleTTL=\"3\""), "of RuleTTL",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.RuleTTL, 0); enabled(r); })},
      {"PostponeShare 2", badRule("PostponeShare=\"2\""), "of PostponeShare",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.PostponeShare, 0); enabled(r); })},
      {"TSmask not a number", badRule("TSmask=\"x\""), "of TSmask",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.TSmask, 0u); enabled(r); })},
      {"NewName too long", badRule("NewName=\"" + std::string(256, 'n') + "\""), "NewName is too long",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.NewName[0], 0); enabled(r); })},
      {"DevicePass not base64", badRule("DevicePass=\"not base64!\""), "DevicePass cannot be read",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.DevicePass[0], 0); disabled(r); })},
      {"DevicePass of another computer", badRule("DevicePass=\"" + sealedOther + "\""), "DevicePass cannot be read",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Rule.DevicePass[0], 0); disabled(r); })},
      {"Vid with trailing text", badRule("", "Vid=\"12 \""), "of Vid",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Info.Vid, 0); enabled(r); })},
      {"Serial too long", badRule("", "Serial=\"" + std::string(256, 's') + "\""), "Serial is too long",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Info.Serial[0], 0); disabled(r); })},
      {"SerialHex odd", badRule("", "SerialHex=\"ABC\""), "SerialHex",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Info.Serial[0], 0); disabled(r); })},
      {"Port_low not a number", badRule("", "Port_low=\"x\" Port_high=\"0\""), "of Port_low",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Info.PortPath(), kNoPortPath); disabled(r); })},
      {"devinterface not a number",
       "<rule><devicerule RuleName=\"bad\" Enable=\"1\"/><deviceinfo><devinterface iNum=\"1\"/>"
       "<devinterface iNum=\"z\"/></deviceinfo></rule>",
       "of iNum",
       ruleIs([&](const UsbDevRule& r) { EXPECT_EQ(r.Info.devinterface, std::vector<uint32_t>{1}); disabled(r); })},
      {"port 0", "<tcp port=\"0\"/>", "The TCP port \"0\"",
       [](const ImportedSettings& in) { EXPECT_FALSE(in.bHasPort); }},
      {"port huge", "<tcp port=\"99999999999999999999999999\"/>", "The TCP port",
       [](const ImportedSettings& in) { EXPECT_FALSE(in.bHasPort); }},
      {"usepassword yes", "<sequrity usepassword=\"yes\" password=\"x\"/>", "usepassword",
       [](const ImportedSettings& in) { EXPECT_FALSE(in.bHasPassword); }},
      {"password asked but none", "<sequrity usepassword=\"true\" password=\"\"/>", "holds none",
       [](const ImportedSettings& in) { EXPECT_FALSE(in.bHasPassword); }},
      {"password of another computer", "<sequrity usepassword=\"1\" password=\"" + sealedOther + "\"/>",
       "cannot be recovered", [](const ImportedSettings& in) { EXPECT_FALSE(in.bHasPassword); }},
      {"nickname bad base64",
       "<nickname><devicename><![CDATA[%%%%]]></devicename><deviceinfo><![CDATA[QwBhAG0AAAA=]]></deviceinfo>"
       "<devicename><![CDATA[MQBkADYAYgBfADIAXwAxADAAMABfAEEAQgAAAA==]]></devicename>"
       "<deviceinfo><![CDATA[QwBhAG0AAAA=]]></deviceinfo></nickname>",
       "Nickname 1", [](const ImportedSettings& in) { EXPECT_EQ(in.NickNames.size(), 1u); }},
      {"port name odd bytes",
       "<portname><portnumber iNum=\"5\" /><portnickname><![CDATA[RABl]]></portnickname></portname>"
       "<portname><portnumber iNum=\"6\" /></portname>",
       "Port name 1", [](const ImportedSettings& in) {
         // The first entry is dropped because its text decodes to three bytes, which is no whole
         // number of two-byte characters. The second has no nickname at all and is still kept.
         ASSERT_EQ(in.PortNames.size(), 1u);
         EXPECT_EQ(in.PortNames[0].u64Location, 6u);
       }},
      // A store of an older installation may hold more names than a file may bring: the
      // first ones are taken, the rest counted (their names with them).
      {"port names past the first 4096",
       [] {
         std::string b;
         // The location equals the position in the file, so finding 4096 in the last entry proves
         // that the first ones were kept. Of 4098 entries, 2 are left over for the warning.
         for (int i = 1; i <= 4098; ++i)
           b += "<portname><portnumber iNum=\"" + std::to_string(i) +
                "\" /><portnickname><![CDATA[RABlAHMAawA=]]></portnickname></portname>";
         return b;
       }(),
       "2 port names past the first 4096 of the file are not imported",
       [](const ImportedSettings& in) {
         ASSERT_EQ(in.PortNames.size(), 4096u);
         EXPECT_EQ(in.PortNames.back().u64Location, 4096u);
         EXPECT_EQ(in.PortNames.back().sName, u"Desk");
       }},
  };
  // The rule that must come through whole, with its password, and the port.
  const std::string good =
      "<rule><devicerule RuleName=\"good\" DevicePass=\"c2VjcmV0\" Share=\"1\" Enable=\"1\" CachingLevel=\"4\"/>"
      "<deviceinfo Vid=\"4660\" Pid=\"22136\" Serial=\"G1\" Port_low=\"4294967295\" Port_high=\"4294967295\">"
      "</deviceinfo></rule>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Tests whether the body starts with a tcp element. Such a case gets no second, valid port
    // behind it, which would hide that the bad one was not taken.
    const bool tcpCase = c.body.rfind("<tcp", 0) == 0;
    // The damaged part comes before the good rule and the port, so both show that reading went on
    // correctly after it.
    const std::string text = "<xml version=\"3\">" + c.body + good + (tcpCase ? "" : "<tcp port=\"4711\"/>") + "</xml>";
    ImportedSettings in;
    std::u16string error;
    ASSERT_TRUE(ParseSettingsXml(text.data(), text.size(), &in, &error)) << PalUtf16ToUtf8(error);
    // Exactly one warning is wanted, so the intact parts must not cause any of their own. The
    // assertion is fatal because the next line reads the first entry.
    ASSERT_EQ(in.Warnings.size(), 1u);
    EXPECT_NE(PalUtf16ToUtf8(in.Warnings[0]).find(c.warning), std::string::npos) << PalUtf16ToUtf8(in.Warnings[0]);
    c.check(in);
    ASSERT_FALSE(in.Rules.empty());
    const UsbDevRule& r = in.Rules.back();
    EXPECT_EQ(FieldText(r.Rule.RuleName), u"good");
    EXPECT_EQ(FieldText(r.Rule.DevicePass), u"c2VjcmV0");
    EXPECT_EQ(r.Rule.Enable, 1);
    EXPECT_EQ(r.Rule.CachingLevel, 4u);
    EXPECT_EQ(std::string(r.Info.Serial), "G1");
    if (!tcpCase) {
      EXPECT_TRUE(in.bHasPort);
      EXPECT_EQ(in.wPort, 4711);
    }
  }
}

// A file of a newer format version is read as far as this version knows it, and says so; an
// older or the current version says nothing.
TEST(SettingsXmlImport, ANewerFormatVersionIsReadWithAWarning) {
  // Each file also holds an element the reader does not know. With versions 3 and 2 the count is
  // still 0, so unknown elements are passed over silently and only the version number causes the
  // warning.
  struct Case {
    const char* version;
    size_t warnings;
  } cases[] = {{"4", 1}, {"3", 0}, {"2", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string text = std::string("<xml version=\"") + c.version +
                             "\"><tcp port=\"4711\"/><futurething a=\"1\"/></xml>";
    ImportedSettings in;
    std::u16string error;
    ASSERT_TRUE(ParseSettingsXml(text.data(), text.size(), &in, &error)) << PalUtf16ToUtf8(error);
    EXPECT_EQ(in.wPort, 4711);
    ASSERT_EQ(in.Warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(in.Warnings[0],
                u"The file is of format version 4, newer than this service's 3: what version 3 "
                u"does not know of it is not imported.");
    }
  }
}

// A store of an older installation (or one whose rules were added by hand) may hold more
// rules or nicknames than one file brings: the first ones are taken, the rest counted, and the
// rest of the file (the port, the password) comes through, as a restore needs it.
TEST(SettingsXmlImport, RulesAndNicknamesPastTheCapAreCountedNotTheWholeFile) {
  const std::string nick =
      "<nickname><devicename><![CDATA[MQBkADYAYgBfADIAXwAxADAAMABfAEEAQgAAAA==]]></devicename>"
      "<deviceinfo><![CDATA[QwBhAG0AAAA=]]></deviceinfo></nickname>";
  std::string text = "<xml version=\"3\">";
  // The rules are named r0 upwards, so with a cap of 4096 the last one kept must be r4095. The
  // remainder keeps Vid within 16 bits; a larger number could add a warning of its own and upset
  // the exact list below.
  for (size_t i = 0; i < kSettingsXmlMaxRules + 2; ++i)
    text += "<rule><devicerule RuleName=\"r" + std::to_string(i) +
            "\" Share=\"1\" Enable=\"1\"/><deviceinfo Vid=\"" + std::to_string(i % 65536) +
            "\"/></rule>";
  // The same nickname is repeated each time and still counts as a separate entry, so the parser
  // does not merge duplicates.
  for (size_t i = 0; i < kSettingsXmlMaxNickNames + 3; ++i) text += nick;
  // The port stands behind all the surplus entries, so reading it proves that the parser skips
  // them and does not stop at the cap.
  text += "<tcp port=\"4711\"/></xml>";
  ImportedSettings in;
  std::u16string error;
  ASSERT_TRUE(ParseSettingsXml(text.data(), text.size(), &in, &error)) << PalUtf16ToUtf8(error);
  ASSERT_EQ(in.Rules.size(), kSettingsXmlMaxRules);
  EXPECT_EQ(FieldText(in.Rules.back().Rule.RuleName),
            u"r" + PalUtf8ToUtf16(std::to_string(kSettingsXmlMaxRules - 1)));
  EXPECT_EQ(in.NickNames.size(), kSettingsXmlMaxNickNames);
  EXPECT_EQ(in.wPort, 4711);
  std::vector<std::u16string> expected = {
      u"2 rules past the first 4096 of the file are not imported.",
      u"3 nicknames past the first 4096 of the file are not imported."};
  EXPECT_EQ(in.Warnings, expected);
}

// The flag says only whether the file as a whole is taken; a bad field value can still give true.
// A port location is read as a signed 64-bit number: -1 is accepted, while 9223372036854775808 is
// one above the largest such number and refuses the whole file, unlike a bad devinterface number,
// which costs a warning.
TEST(SettingsXmlImport, ValueFormsTheReaderTakes) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"usepassword TRUE", "<sequrity usepassword=\"TRUE\" password=\"x\" />", true},
      {"usepassword on", "<sequrity usepassword=\"On\" password=\"x\" />", true},
      {"usepassword 0", "<sequrity usepassword=\"0\" />", true},

      {"negative port location", "<portname><portnumber iNum=\"-1\" /></portname>", true},
      {"port location past 64 bits", "<portname><portnumber iNum=\"9223372036854775808\" /></portname>", false},
      {"unknown elements and attributes", "<future a=\"1\"><tcp port=\"5\" color=\"red\"/></future>", true},
      {"minus one in 32 bits", "<rule><deviceinfo IfaceCnt=\"-1\"></deviceinfo></rule>", true},

      {"element names in any case", "<TCP PORT=\"7\" />", true},
      // A bad value costs its field only (BadValuesCostOnlyTheirField): the file is taken.
      {"usepassword yes", "<sequrity usepassword=\"yes\" password=\"x\" />", true},
      {"minus beyond the field", "<rule><deviceinfo Vid=\"-65537\"></deviceinfo></rule>", true},
      {"empty number", "<tcp port=\"\" />", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "<xml version=\"3\">" + c.body + "</xml>";
    ImportedSettings in;
    std::u16string error;
    EXPECT_EQ(ParseSettingsXml(text.data(), text.size(), &in, &error), c.ok) << PalUtf16ToUtf8(error);
  }
  // The table above checks acceptance only, so this part looks at the values. A location of -1
  // becomes all 64 bits set.
  ImportedSettings in;
  std::u16string error;
  std::string text = "<xml><portname><portnumber iNum=\"-1\" /></portname><tcp port=\"7\"/></xml>";
  ASSERT_TRUE(ParseSettingsXml(text.data(), text.size(), &in, &error));
  ASSERT_EQ(in.PortNames.size(), 1u);
  EXPECT_EQ(in.PortNames[0].u64Location, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_TRUE(in.bHasPort);
  EXPECT_EQ(in.wPort, 7);
  // Empty content is no settings file: taken for one it would wipe every setting.
  EXPECT_FALSE(ParseSettingsXml("", 0, &in, &error));
}

// ---- a crash in the middle of an import ------------------------------------------------------------

namespace {
constexpr char kChildEnv[] = "SVCSET_IMPORT_CHILD";
constexpr char kChildStepEnv[] = "SVCSET_IMPORT_STEP";
// Only its presence counts; the value is not looked at.
constexpr char kChildClearEnv[] = "SVCSET_IMPORT_CLEAR";
int g_killAtStep = 0;
// SIGKILL cannot be caught, so no destructor, rollback or buffered write runs afterwards. The
// process ends in the middle of its work, as in a real crash.
void KillAtStep(int step) {
  if (step == g_killAtStep) raise(SIGKILL);
}
}  // namespace

// Runs only as the child of ImportKilledMidwayLeavesTheOldSettings.
TEST(SettingsXmlCrashChild, ApplyImportUntilKilled) {
  // An ordinary run of all tests also reaches this one and skips it here. Whoever sets this
  // variable must set the step as well, since its text goes straight to atoi. No ServiceKeyRoot is
  // made: the store to work on is the parent's, which the parent compares afterwards.
  const char* path = getenv(kChildEnv);
  if (!path) GTEST_SKIP() << "runs only as a child process";
  g_killAtStep = atoi(getenv(kChildStepEnv));
  CServiceSettings s;
  ImportedSettings in;
  ASSERT_TRUE(s.ImportXml(W(path).c_str(), &in, nullptr));
  if (getenv(kChildClearEnv)) in.ClearedNickNames.push_back(FilledDevice("CD"));
  // Installed only after the file has been parsed, so the kill falls into ApplyImport.
  settingsreg::g_pfnSettingsStepHook = KillAtStep;
  DWORD next = 100;
  s.ApplyImport(in, &next, nullptr);
  // Reached only when the hook never saw the chosen step. The child then exits normally, and the
  // parent notices that no signal ended it.
  ADD_FAILURE() << "the child was not killed";
}

TEST(SettingsXmlCrash, ImportKilledMidwayLeavesTheOldSettings) {
  ServiceKeyRoot root;
  std::vector<UsbDevRule> rules;
  FillSettings(&rules);
  CServiceSettings s;
  // The file to import differs in everything it carries.
  const std::string path = root.path() + "/other.xml";
  WriteTextFile(path, kOtherSettingsXml);
  const Snapshot before = OpenedSnapshot();
  // The snapshot is taken once, and each child starts from what the killed one before it left
  // behind, so damage from one step would also show in the later ones.
  for (int step : {1, 2, 3}) {
    SCOPED_TRACE(step);
    const int status = RunSelf("SettingsXmlCrashChild.*", {{kChildEnv, path}, {kChildStepEnv, std::to_string(step)}});
    // A child that skipped or failed its test exits normally. Without this check the unchanged
    // store would prove nothing, as the import might never have reached the step. The signal
    // number then tells the wanted kill from some other crash.
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(OpenedSnapshot(), before);
  }
  // Without the kill the same import goes through.
  ImportedSettings in;
  // The counterpart to the loop: the same file, applied to the end, changes the port from 33123 to
  // 1. So the store stayed the same above because of the kill and not because the file has no
  // effect.
  ASSERT_TRUE(s.ImportXml(W(path).c_str(), &in, nullptr));
  DWORD next = 0;
  ASSERT_TRUE(s.ApplyImport(in, &next, nullptr));
  WORD port = 0;
  EXPECT_TRUE(s.GetPortNumber(&port));
  EXPECT_EQ(port, 1);
}

// The nicknames an import clears (plugged devices the file does not name) are deleted inside
// the import's own transaction: a kill after their deletion leaves them, a finished import has
// removed them and kept the file's.
TEST(SettingsXmlCrash, NickNamesAnImportClearsGoWithItsTransaction) {
  ServiceKeyRoot root;
  std::vector<UsbDevRule> rules;
  FillSettings(&rules);
  const std::string path = root.path() + "/other.xml";
  WriteTextFile(path, kOtherSettingsXml);
  const Snapshot before = OpenedSnapshot();
  for (int step : {2, 3}) {  // after the nicknames, before the commit
    SCOPED_TRACE(step);
    const int status = RunSelf("SettingsXmlCrashChild.*", {{kChildEnv, path},
                                                           {kChildStepEnv, std::to_string(step)},
                                                           {kChildClearEnv, "1"}});
    ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(OpenedSnapshot(), before);
  }
  CServiceSettings s;
  std::u16string nick;
  // Names the nickname at stake directly, as it has to be present before the last part can show
  // its removal.
  ASSERT_TRUE(s.GetNickName(FilledDevice("CD"), &nick));
  EXPECT_EQ(nick, u"Printer \u00e9");
  ImportedSettings in;
  ASSERT_TRUE(s.ImportXml(W(path).c_str(), &in, nullptr));
  // The list is filled by the caller between parsing and applying. The child does the same when
  // the clear variable is set, so both runs apply the same import.
  in.ClearedNickNames.push_back(FilledDevice("CD"));
  DWORD next = 0;
  ASSERT_TRUE(s.ApplyImport(in, &next, nullptr));
  EXPECT_FALSE(s.GetNickName(FilledDevice("CD"), &nick));
  // The other device must keep its name, which would catch an import that clears more than the
  // listed devices.
  ASSERT_TRUE(s.GetNickName(FilledDevice("AB"), &nick));
  EXPECT_EQ(nick, u"Cam");
}
