// The settings file outside the XML: the stop backup's whole-file replacement, the files a
// control program passes as descriptors, and a round trip of every rule field through the
// API record, the export and the import.
#include "service/settings_file_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "pal/testing/testing.h"
#include "pal/text.h"
#include "service/api_records.h"
#include "service/service_settings.h"
#include "service/settings_xml.h"
#include "service/tests/settings_test_util.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// ---- the backup's replacement -----------------------------------------------------------

TEST(SettingsReplaceFile, ReplacesWholeAndNeverThroughALink) {
  kvtest::ScopedRoot root;
  const std::string path = root.path() + "/kelvard.xml";
  std::string error;
  ASSERT_TRUE(SettingsReplaceFile(path, "first", &error)) << error;
  EXPECT_EQ(Read(path), "first");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(SettingsReplaceFile(path, "second", &error)) << error;
  EXPECT_EQ(Read(path), "second");

  // A link in the file's place is refused and its target left alone.
  const std::string victim = root.path() + "/victim";
  Write(victim, "keep");
  const std::string link = root.path() + "/link.xml";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_FALSE(SettingsReplaceFile(link, "evil", &error));
  EXPECT_EQ(Read(victim), "keep");
  // A link planted at the temporary name is removed, not followed.
  ASSERT_EQ(symlink(victim.c_str(), (root.path() + "/.kelvard.xml.new").c_str()), 0);
  ASSERT_TRUE(SettingsReplaceFile(path, "third", &error)) << error;
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_EQ(Read(path), "third");
  // A folder or a device in the file's place is refused.
  mkdir((root.path() + "/dir.xml").c_str(), 0700);
  EXPECT_FALSE(SettingsReplaceFile(root.path() + "/dir.xml", "x", &error));
  EXPECT_FALSE(SettingsReplaceFile("/dev/null", "x", &error));
  // A link as the folder is refused.
  ASSERT_EQ(symlink(root.path().c_str(), (root.path() + "/lnkdir").c_str()), 0);
  EXPECT_FALSE(SettingsReplaceFile(root.path() + "/lnkdir/kelvard.xml", "x", &error));
  EXPECT_EQ(Read(path), "third");
}

// A write that stops half way (a full disk, or the process killed while it writes) leaves the
// previous file whole: the new text only ever goes to the temporary file.
TEST(SettingsReplaceFile, AWriteThatFailsHalfWayKeepsThePreviousFile) {
  kvtest::ScopedRoot root;
  const std::string path = root.path() + "/kelvard.xml";
  std::string error;
  ASSERT_TRUE(SettingsReplaceFile(path, "previous backup", &error)) << error;
  // In a child: a file size limit of 4 KiB makes the write of 64 KiB fail part way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string e;
    _exit(SettingsReplaceFile(path, std::string(65536, 'x'), &e) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
  EXPECT_EQ(Read(path), "previous backup");
  EXPECT_NE(access((root.path() + "/.kelvard.xml.new").c_str(), F_OK), 0);

  // Killed in the middle of the write: the temporary file may stay, the backup is whole.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);  // the limit's signal ends the process inside the write
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string e;
    SettingsReplaceFile(path, std::string(65536, 'y'), &e);
    _exit(0);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Read(path), "previous backup");
  // The next backup replaces it as usual.
  ASSERT_TRUE(SettingsReplaceFile(path, "next", &error)) << error;
  EXPECT_EQ(Read(path), "next");
}

// ---- files passed as descriptors ---------------------------------------------------------------

TEST(SettingsFd, OnlyANonEmptyRegularFileIsRead) {
  kvtest::ScopedRoot root;
  const std::string good = root.path() + "/good.xml";
  Write(good, "<xml/>");
  const std::string empty = root.path() + "/empty.xml";
  Write(empty, "");
  const std::string fifo = root.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = root.path() + "/big.xml";
  Write(big, std::string(2000, 'x'));
  struct Case {
    const char* name;
    std::string path;
    int flags;
    bool ok;
  } cases[] = {
      {"regular file", good, O_RDONLY, true},
      {"empty file", empty, O_RDONLY, false},
      {"/dev/null", "/dev/null", O_RDONLY, false},
      {"FIFO", fifo, O_RDWR | O_NONBLOCK, false},  // a read would block for ever
      {"folder", root.path(), O_RDONLY | O_DIRECTORY, false},
      {"larger than allowed", big, O_RDONLY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(c.path.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string content, error;
    EXPECT_EQ(SettingsReadFd(fd, 1000, &content, &error), c.ok) << error;
    if (c.ok) { EXPECT_EQ(content, "<xml/>"); }
    close(fd);
  }
  std::string content, error;
  EXPECT_FALSE(SettingsReadFd(-1, 1000, &content, &error));
}

TEST(SettingsFd, WritesOverTheWholeRegularFile) {
  kvtest::ScopedRoot root;
  const std::string path = root.path() + "/out.xml";
  Write(path, std::string(100, 'o'));
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string error;
  ASSERT_TRUE(SettingsWriteFd(fd, "short", &error)) << error;
  close(fd);
  EXPECT_EQ(Read(path), "short");
  fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  EXPECT_FALSE(SettingsWriteFd(fd, "x", &error));
  close(fd);
}

// ---- the document itself ------------------------------------------------------------------

// Empty and rootless documents are refused; a port outside 1 to 65535 is not taken (a
// warning), the rest of the file is.
TEST(SettingsImportChecks, EmptyRootlessDocumentsAreRefusedAndPortZeroIsNotTaken) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool hasPort;
    WORD port;
  } cases[] = {
      {"empty", "", false, false, 0},
      {"no root", "<?xml version=\"1.0\"?>", false, false, 0},
      {"another root", "<settings/>", false, false, 0},
      {"port 0", "<xml><tcp port=\"0\"/></xml>", true, false, 0},
      {"port 65536", "<xml><tcp port=\"65536\"/></xml>", true, false, 0},
      {"port 1", "<xml><tcp port=\"1\"/></xml>", true, true, 1},
      {"port 65535", "<xml><tcp port=\"65535\"/></xml>", true, true, 65535},
      {"just the root", "<xml/>", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportedSettings in;
    std::u16string error;
    EXPECT_EQ(ParseSettingsXml(c.text.data(), c.text.size(), &in, &error), c.ok)
        << PalUtf16ToUtf8(error);
    EXPECT_EQ(in.bHasPort != 0, c.hasPort);
    if (c.hasPort) {
      EXPECT_EQ(in.wPort, c.port);
    }
    EXPECT_EQ(in.Warnings.size(), c.ok && !c.hasPort && c.text.find("tcp") != std::string::npos ? 1u : 0u);
  }
}

// Every rule field at its edges, as the programs send it: what the service stores it exports,
// and what it exports it imports back to the same rule.
TEST(SettingsRoundTrip, EveryRuleFieldAtItsEdgesSurvivesExportAndImport) {
  svcsettest::ServiceKeyRoot root;
  CServiceSettings settings;
  struct Case {
    const char* name;
    BYTE share, enable, force, ttl;
    DWORD caching;
    bool accepted;
    BYTE storedForce;
    DWORD storedCaching;
  } cases[] = {
      {"utility's addrule without a level", 1, 1, 0, 0, 0, true, 0, 10},
      {"console's force disconnect off", 1, 1, 2, 0, 5, true, 2, 5},
      {"force disconnect on", 1, 1, 1, 0, 5, true, 1, 5},
      {"lowest", 0, 0, 0, 0, 1, true, 0, 1},
      {"highest", 2, 255, 255, 2, 10, true, 255, 10},
      {"share 3", 3, 1, 0, 0, 10, false, 0, 0},
      {"lifetime 3", 1, 1, 0, 3, 10, false, 0, 0},
      {"caching 11", 1, 1, 0, 0, 11, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(8) ApiRuleRecord rec{};
    rec.wVid = 0x1234;
    rec.wPid = 0x5678;
    rec.bShare = c.share;
    rec.bEnable = c.enable;
    rec.bForceDisconnect = c.force;
    rec.bRuleTTL = c.ttl;
    rec.dwCachingLevel = c.caching;
    rec.u64PortLocation = 0xFFFFFFFFFFFFFFFFull;
    std::memset(rec.Interfaces, 0xFF, sizeof(rec.Interfaces));
    UsbDevRule rule;
    rule.Rule = DeviceRule();
    ASSERT_EQ(ApiRuleRecordToRule(rec, &rule.Info, &rule.Rule), c.accepted);
    if (!c.accepted) continue;
    rule.Info.IfaceCnt = kWholeDevice;
    EXPECT_EQ(rule.Rule.ForceDisconnect, c.storedForce);
    EXPECT_EQ(rule.Rule.CachingLevel, c.storedCaching);
    std::string xml;
    ASSERT_TRUE(settings.ExportXmlContent({rule}, &xml));
    ImportedSettings in;
    std::u16string error;
    ASSERT_TRUE(ParseSettingsXml(xml.data(), xml.size(), &in, &error)) << PalUtf16ToUtf8(error) << xml;
    ASSERT_EQ(in.Rules.size(), 1u);
    const DeviceRule& back = in.Rules[0].Rule;
    EXPECT_EQ(back.Share, c.share);
    EXPECT_EQ(back.Enable, c.enable);
    EXPECT_EQ(back.ForceDisconnect, c.storedForce);
    EXPECT_EQ(back.RuleTTL, c.ttl);
    EXPECT_EQ(back.CachingLevel, c.storedCaching);
  }
  // PostponeShare is a flag in the settings file: another low byte is refused, 256 (low byte
  // 0) is not.
  for (const auto& [postpone, accepted] : {std::pair<DWORD, bool>{1, true}, {2, false}, {256, true}}) {
    SCOPED_TRACE(postpone);
    alignas(8) ApiRuleRecord rec{};
    rec.dwPostponeShare = postpone;
    std::memset(rec.Interfaces, 0xFF, sizeof(rec.Interfaces));
    DeviceInfo info;
    DeviceRule rule;
    EXPECT_EQ(ApiRuleRecordToRule(rec, &info, &rule), accepted);
  }
  // Stored by older programs: CachingLevel 0 imports as the default level; ForceDisconnect 2
  // (not allowed) stays 2.
  const std::string old =
      "<xml><rule><devicerule RuleName=\"\" DevicePass=\"\" TSmask=\"0\" Share=\"1\" Enable=\"1\" "
      "ForceDisconnect=\"2\" RuleTTL=\"0\" NewSerial=\"\" NewName=\"\" CachingLevel=\"0\" "
      "PostponeShare=\"0\"/><deviceinfo Vid=\"1\" Pid=\"2\" bcdDevice=\"3\" Serial=\"\" "
      "Port_low=\"4294967295\" Port_high=\"4294967295\" IfaceCnt=\"4294967295\" ></deviceinfo>"
      "</rule></xml>";
  ImportedSettings in;
  std::u16string error;
  ASSERT_TRUE(ParseSettingsXml(old.data(), old.size(), &in, &error)) << PalUtf16ToUtf8(error);
  ASSERT_EQ(in.Rules.size(), 1u);
  EXPECT_EQ(in.Rules[0].Rule.ForceDisconnect, 2);
  EXPECT_EQ(in.Rules[0].Rule.CachingLevel, 10u);
}

// Serial numbers are bytes as the device reports them: ones that are not UTF-8 or hold control
// characters come back byte for byte, so the rule still matches its device.
TEST(SettingsRoundTrip, SerialNumbersComeBackByteForByte) {
  svcsettest::ServiceKeyRoot root;
  CServiceSettings settings;
  const std::string serials[] = {"PLAIN-123", "caf\xc3\xa9", "\xff\xfe\x80" "bad", "a\x01" "b\x1f",
                                 "tab\tcr\rlf\n", "<&\"'>", std::string(255, '\xa5')};
  for (const std::string& serial : serials) {
    SCOPED_TRACE(serial);
    UsbDevRule rule;
    rule.Rule = DeviceRule();
    rule.Rule.RuleTTL = 0;  // the constructor leaves it unset, as stored records expect
    rule.Rule.CachingLevel = 10;
    rule.Info.Vid = 1;
    rule.Info.Pid = 2;
    std::memset(rule.Info.Serial, 0, sizeof(rule.Info.Serial));
    std::memcpy(rule.Info.Serial, serial.data(), serial.size());
    rule.Info.IfaceCnt = kWholeDevice;
    std::string xml;
    ASSERT_TRUE(settings.ExportXmlContent({rule}, &xml));
    ImportedSettings in;
    std::u16string error;
    ASSERT_TRUE(ParseSettingsXml(xml.data(), xml.size(), &in, &error)) << PalUtf16ToUtf8(error) << xml;
    ASSERT_EQ(in.Rules.size(), 1u);
    EXPECT_EQ(std::memcmp(in.Rules[0].Info.Serial, rule.Info.Serial, sizeof(rule.Info.Serial)), 0);
  }
  // A hex form that is not sound is not taken: the rule comes without a serial, disabled
  // (without one it would name more devices), with a warning.
  for (const char* bad : {"F", "GG", "00"}) {
    const std::string text = std::string("<xml><rule><devicerule Share=\"1\" Enable=\"1\"/><deviceinfo Vid=\"1\" "
                                         "SerialHex=\"") + bad + "\"></deviceinfo></rule></xml>";
    ImportedSettings in;
    std::u16string error;
    ASSERT_TRUE(ParseSettingsXml(text.data(), text.size(), &in, &error)) << bad;
    ASSERT_EQ(in.Rules.size(), 1u);
    EXPECT_EQ(in.Rules[0].Info.Serial[0], 0) << bad;
    EXPECT_EQ(in.Rules[0].Rule.Enable, 0) << bad;
    EXPECT_EQ(in.Warnings.size(), 1u) << bad;
  }
}

}  // namespace
