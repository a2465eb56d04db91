// Settings commands against the stand-in library, output compared byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/tests/cli_harness.h"

namespace {

using CliSettings = CliTest;

// The port given to the fake answers later reads as well: after -d has sent 33000, the read
// further down still expects 4321. So reads show what the test stored, not what an earlier command
// sent.
TEST_F(CliSettings, TcpPort) {
  fake_.SetTcpPort(4321);
  Result r = Run({u"tcpport"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Current listening port is 4321.\n");

  // With -d no port is typed, so the command supplies its default; the call log must show 33000
  // going to the library, because the success text doesn't name the port.
  r = Run({u"tcpport", u"-d"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Server port changed successfully.\n");
  EXPECT_NE(Calls().find("ZqVenSetServerTCP(33000)"), std::string::npos);

  // SetResult forces the code that one named library function returns. Code 1 becomes the text
  // "Fail." after the command's prefix, and the exit code becomes 1.
  fake_.SetResult("ZqVenSetServerTCP", 1);
  r = Run({u"tcpport", u"5000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to change server port failed: Fail.\n");
  // 7: the service cannot listen there, another program holds the port.
  fake_.SetResult("ZqVenSetServerTCP", 7);
  // Same command, other code: 7 adds a second line naming the port from the command line (5000),
  // which code 1 above doesn't get.
  r = Run({u"tcpport", u"5000"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Attempt to change server port failed: Already exists.\nPort 5000 is in use by "
            "another program.\n");
  // A service that started while another program held its port does not listen on it.
  fake_.SetTcpPortState(1);
  // The read itself succeeds here, so the exit code stays 0; the port's state only adds a line.
  // The port named is the stored 4321, as no new one was accepted.
  r = Run({u"tcpport"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Current listening port is 4321.\nPort 4321 is in use by another program: the "
            "service is not listening.\n");
  // The "Not connected." text belongs to result 20, and the detail after it to the link state, so
  // this case sets both. Other tests below use the same pair.
  fake_.SetResult("ZqVenGetServerTCP", 20);
  fake_.SetLink(3);  // the library did not reach the service
  r = Run({u"tcpport"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to get server port failed: Not connected.\n" + NotConnectedDetail());
}

// Each of the five path slots holds a different file name, so a command that reads or writes the
// wrong slot fails the comparison instead of passing by chance.
CertificateSettings SampleSsl() {
  CertificateSettings s{};
  s.UseSrvCertificates = 1;
  // The mask is 0xA. The tests below tie 0x2 to use_chain (it goes when use_chain is set to 0) and
  // 0x1 to use_auth. With this value use_chain and chkname read as on, use_auth and use_revoc as
  // off.
  s.UseMask = 0x8 | 0x2;
  SetWide(s.PathToSrvCert, 260, u"/etc/kv/cert.pem");
  SetWide(s.PathToSrvPrivateKey, 260, u"/etc/kv/key.pem");
  SetWide(s.PathToSrvCertAuthChain, 260, u"/etc/kv/chain.pem");
  SetWide(s.PathToTrustedAuthorityCert, 260, u"/etc/kv/auth.pem");
  SetWide(s.PathToRevocationList, 260, u"/etc/kv/crl.pem");
  return s;
}

// Read side of the ssl command: bare "ssl" prints the main switch, a path word prints its slot,
// and a use word prints one bit of the mask as 1 or 0.
TEST_F(CliSettings, SslShows) {
  const CertificateSettings s = SampleSsl();
  struct Row {
    std::vector<std::u16string> args;
    const char* out;
  } rows[] = {
      {{u"ssl"}, "Ssl is 1(Enabled).\n"},
      {{u"ssl", u"cert"}, "Server certificate path: /etc/kv/cert.pem\n"},
      {{u"ssl", u"key"}, "Server private key path: /etc/kv/key.pem\n"},
      {{u"ssl", u"chain"}, "Certification authorities chain file path: /etc/kv/chain.pem\n"},
      {{u"ssl", u"auth"}, "Client authentication certificate list path: /etc/kv/auth.pem\n"},
      {{u"ssl", u"revoc"}, "Certificate revocation list path: /etc/kv/crl.pem\n"},
      {{u"ssl", u"use_chain"}, "1(Enabled).\n"},
      {{u"ssl", u"use_auth"}, "0(Disabled).\n"},
      {{u"ssl", u"use_revoc"}, "0(Disabled).\n"},
      {{u"ssl", u"chkname"}, "1(Enabled).\n"},
  };
  for (const Row& row : rows) {
    // Reset empties the call log and the stored state, so the check at the end of a row sees just
    // that row's calls. The settings must therefore be given again after it, not before the loop.
    fake_.Reset();
    fake_.SetSsl(&s);
    // RunArgs takes the whole argument vector, program name first, whereas Run is given only the
    // words after it. The rows differ in length, so the vector is put together here.
    std::vector<std::u16string> all{u"kelvardcli"};
    all.insert(all.end(), row.args.begin(), row.args.end());
    const Result r = RunArgs(all);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, row.out);
    // Showing a value must not write: a store call here would mean that a read had sent the
    // settings back to the service.
    EXPECT_EQ(Calls().find("ZqVenSslEnable"), std::string::npos);
  }
  // Reading can be refused too. Code 8 has its own text, which ends without a full stop, and the
  // path line must not appear beside it.
  fake_.SetResult("ZqVenGetSslState", 8);
  const Result r = Run({u"ssl", u"cert"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to get SSL state failed: Auth error. Administrator rights required\n");
}

// A set command has to send the complete record, so it reads the stored one, changes one field and
// sends everything back. The tests compare the record that reached the library, since "Ok." would
// look the same if other fields had been lost.
TEST_F(CliSettings, SslSetsChangeOneFieldOfTheStoredSettings) {
  const CertificateSettings s = SampleSsl();
  fake_.SetSsl(&s);
  Result r = Run({u"ssl", u"use_chain", u"=0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Ok.\n");
  CertificateSettings sent;
  // LastInput copies the record last passed to the named function. ASSERT is used because sent has
  // no initial value: going on after a failed copy would compare garbage.
  ASSERT_TRUE(fake_.LastInput("ZqVenSslEnable", &sent, sizeof(sent)));
  CertificateSettings want = s;
  // 0xA without the use_chain bit 0x2 leaves 0x8. The rest of want is the stored record, so the
  // byte comparison also catches a changed path or main switch.
  want.UseMask = 0x8;
  EXPECT_EQ(std::memcmp(&sent, &want, sizeof(want)), 0);

  // A path is checked and named absolutely, from the caller's folder (the service would
  // resolve a relative one against its own); the other paths stay.
  const std::string key = root_.path() + "/key.pem";
  std::ofstream(key) << "key";
  // The capitals in KEY check as well that the subcommand is matched without regard to case.
  r = Run({u"ssl", u"KEY", PalUtf8ToUtf16(key)});
  EXPECT_EQ(r.out, "Ok.\n");
  ASSERT_TRUE(fake_.LastInput("ZqVenSslEnable", &sent, sizeof(sent)));
  EXPECT_EQ(WideField(sent.PathToSrvPrivateKey, 260), PalUtf8ToUtf16(key));
  EXPECT_EQ(WideField(sent.PathToSrvCert, 260), u"/etc/kv/cert.pem");
  {
    // The current folder belongs to the whole process, so it is saved first and restored straight
    // after the run, before the results are checked. A failed ASSERT further down then can't leave
    // later tests in the temporary folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(root_.path().c_str()), 0);
    // From the temporary folder, "key.pem" must arrive as the same absolute path that was typed in
    // full above.
    r = Run({u"ssl", u"revoc", u"key.pem"});
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(r.out, "Ok.\n");
    ASSERT_TRUE(fake_.LastInput("ZqVenSslEnable", &sent, sizeof(sent)));
    EXPECT_EQ(WideField(sent.PathToRevocationList, 260), PalUtf8ToUtf16(key));
  }
  // An empty path clears the slot.
  r = Run({u"ssl", u"chain", u""});
  EXPECT_EQ(r.out, "Ok.\n");
  ASSERT_TRUE(fake_.LastInput("ZqVenSslEnable", &sent, sizeof(sent)));
  EXPECT_EQ(WideField(sent.PathToSrvCertAuthChain, 260), u"");

  // A file that does not exist, a folder, or a path too long for its slot is not stored.
  std::string deep = root_.path();
  // Each turn adds 41 characters until the folder has at least 300, so with "/c.pem" the path
  // exceeds the 260-character slot. The parts stay at 40 characters, short enough to be created,
  // and the file is really written: length is then the one reason left for refusing it.
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd');
    std::filesystem::create_directories(deep);
  }
  std::ofstream(deep + "/c.pem") << "c";
  struct Bad {
    std::string path;
    int code;
    const char* out;
  } bad[] = {
      {root_.path() + "/missing.pem", 1, "The path or file does not exist.\n"},
      {"missing.pem", 1, "The path or file does not exist.\n"},
      {root_.path(), 1, "The path is not a file.\n"},
      {deep + "/c.pem", 1, "Invalid parameters.\n"},
  };
  // Four bad paths with five path words make 20 runs. The path words must share one check, made
  // before anything is sent, so the store call has to be absent from each log.
  for (const Bad& b : bad) {
    for (const auto& sub : {u"cert", u"key", u"chain", u"auth", u"revoc"}) {
      SCOPED_TRACE(b.path);
      fake_.Reset();
      fake_.SetSsl(&s);
      r = Run({u"ssl", sub, PalUtf8ToUtf16(b.path)});
      EXPECT_EQ(r.code, b.code);
      EXPECT_EQ(r.out, b.out);
      EXPECT_EQ(Calls().find("ZqVenSslEnable"), std::string::npos);
    }
  }

  // The value 5 counts as on, just like 1. The loop's last round stored the sample again, so the
  // mask goes from 0xA to 0xB: one bit is added and the number itself isn't stored.
  r = Run({u"ssl", u"use_auth", u"=5"});
  ASSERT_TRUE(fake_.LastInput("ZqVenSslEnable", &sent, sizeof(sent)));
  EXPECT_EQ(sent.UseMask, 0x8u | 0x2u | 0x1u);
}

// A refused TLS record says which file the service found wrong, on a line after the result.
TEST_F(CliSettings, SslRefusalsSayWhichFileIsWrong) {
  const char16_t* mismatch =
      u"The private key /etc/kv/key.pem does not match the certificate "
      u"/etc/kv/cert.pem.";
  const char16_t* noChain = u"The chain file is turned on (use_chain), but no chain file is set.";
  struct Row {
    std::vector<std::u16string> args;
    bool paths;             // certificate and key are stored
    uint32_t result;        // the library's answer
    const char16_t* cause;  // the reason the library keeps
    std::string err;
  } rows[] = {
      {{u"ssl", u"=1"},
       true,
       1,
       mismatch,
       "Attempt to change SSL data failed: Fail.\nThe private key /etc/kv/key.pem does not "
       "match the certificate /etc/kv/cert.pem.\n"},
      {{u"ssl", u"use_chain", u"=1"},
       true,
       1,
       noChain,
       "Attempt to change SSL data failed: Fail.\nThe chain file is turned on (use_chain), but "
       "no chain file is set.\n"},
      // Without a certificate the hint says it; rights and other codes have their own text.
      {{u"ssl", u"=1"},
       false,
       1,
       u"No certificate file is set.",
       "Attempt to change SSL data failed: Fail.\nYou have not specified the path to the "
       "certificate or key file.\n"},
      {{u"ssl", u"use_auth", u"=1"},
       true,
       8,
       mismatch,
       "Attempt to change SSL data failed: Auth error. Administrator rights required\n"},
      {{u"ssl", u"=1"}, true, 1, u"", "Attempt to change SSL data failed: Fail.\n"},
  };
  // The rows fix which text wins. With code 1 and both paths stored, the library's cause is
  // printed; without the paths, the command's own hint replaces it; with code 8 the cause is
  // ignored although one is set; an empty cause leaves the bare result line.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    fake_.Reset();
    CertificateSettings stored{};
    if (row.paths) {
      SetWide(stored.PathToSrvCert, 260, u"/etc/kv/cert.pem");
      SetWide(stored.PathToSrvPrivateKey, 260, u"/etc/kv/key.pem");
    }
    fake_.SetSsl(&stored);
    fake_.SetResult("ZqVenSslEnable", row.result);
    fake_.SetSslError(row.cause);
    std::vector<std::u16string> all{u"kelvardcli"};
    all.insert(all.end(), row.args.begin(), row.args.end());
    const Result r = RunArgs(all);
    EXPECT_EQ(r.code, 1);
    // Result keeps the two streams apart as well as joined in out. A refusal belongs on standard
    // error alone, so scripts that read standard output get nothing.
    EXPECT_EQ(r.stdOut, "");
    EXPECT_EQ(r.stdErr, row.err);
  }
}

// The values =1 and =0 take different library functions: =1 sends the settings through
// ZqVenSslEnable with the main switch set, and =0 calls ZqVenSslDisable, which gets no record.
TEST_F(CliSettings, SslEnableAndDisable) {
  CertificateSettings off{};
  fake_.SetSsl(&off);
  Result r = Run({u"ssl", u"=1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "SSL is enabled successfully.\n");
  CertificateSettings sent;
  ASSERT_TRUE(fake_.LastInput("ZqVenSslEnable", &sent, sizeof(sent)));
  EXPECT_EQ(sent.UseSrvCertificates, 1u);

  // The stored record has no paths, so the hint about the missing certificate or key follows the
  // result text for code 5 as well as for code 1 below.
  fake_.SetResult("ZqVenSslEnable", 5);
  r = Run({u"ssl", u"=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Attempt to change SSL data failed: Not found.\n"
            "You have not specified the path to the certificate or key file.\n");
  r = Run({u"ssl", u"cert", PalUtf8ToUtf16(libPath_)});  // the hint belongs to =1 only
  EXPECT_EQ(r.out, "Attempt to change SSL data failed: Not found.\n");
  // Whatever code the service refuses with, a missing certificate or key is named.
  for (const bool withCert : {false, true}) {
    CertificateSettings stored{};
    if (withCert) {
      SetWide(stored.PathToSrvCert, 260, u"/etc/kelvard/cert.pem");
      SetWide(stored.PathToSrvPrivateKey, 260, u"/etc/kelvard/key.pem");
    }
    fake_.Reset();
    fake_.SetSsl(&stored);
    fake_.SetResult("ZqVenSslEnable", 1);
    r = Run({u"ssl", u"=1"});
    EXPECT_EQ(r.code, 1);
    // With both paths stored and no cause set in the fake, there is nothing to add, so the result
    // line stands alone. The two rounds differ only in the stored paths, which shows that these
    // decide on the hint.
    EXPECT_EQ(r.stdErr, std::string("Attempt to change SSL data failed: Fail.\n") +
                            (withCert ? "" :
                                      "You have not specified the path to the certificate or key "
                                      "file.\n"));
  }

  // ZqVenSslEnable is still forced to fail with 1 at this point. Success here shows that switching
  // off doesn't go through it.
  r = Run({u"ssl", u"=0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "SSL is disabled successfully.\n");
  fake_.Reset();
  fake_.SetResult("ZqVenSslDisable", 8);
  r = Run({u"ssl", u"=0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Disable SSL error: Auth error. Administrator rights required\n");
  // The complete log is compared: switching off doesn't read the settings first, and the library
  // is cleaned up even though the call was refused.
  EXPECT_EQ(Calls(), "ZqVenApiInitEx(1)\nZqVenSslDisable()\nZqVenCleanUp()\n");
}

// A bare "Fail." hid why: the open of the file in this process (its error), or the service's
// reason for refusing the file's content. Each is printed after the command's prefix.
TEST_F(CliSettings, ExportAndImportFailuresSayWhy) {
  const std::string file = root_.path() + "/settings.xml";
  // The import checks its file before it calls the library, so the file must exist and have
  // content or the forced results would never be reached. The export target needs only an existing
  // folder.
  std::ofstream(file) << "<x/>";
  const std::string out = root_.path() + "/out.xml";
  // openError is an errno value from opening the file in this process, and reason is the service's
  // own text; no row sets both. An open error is printed with the path, a reason is printed as it
  // is, and code 8 keeps its rights text even with a reason set.
  struct Row {
    const char16_t* word;
    std::string path;
    uint32_t result;
    int openError;
    const char16_t* reason;
    std::string err;
  } rows[] = {
      {u"export", out, 1, EACCES, nullptr,
       "Error exporting settings to a file: Permission denied: " + out + ".\n"},
      {u"export", out, 1, ENOENT, nullptr,
       "Error exporting settings to a file: The folder does not exist: " + out + ".\n"},
      {u"export", out, 1, ENOSPC, nullptr,
       "Error exporting settings to a file: The disk is full: " + out + ".\n"},
      {u"import", file, 1, EACCES, nullptr,
       "Error importing settings from a file: Permission denied: " + file + ".\n"},
      {u"import", file, 1, 0, u"The file is not well-formed XML: unclosed token at line 3.",
       "Error importing settings from a file: The file is not well-formed XML: unclosed token "
       "at line 3.\n"},
      // Without a reason, the result's text as before.
      {u"import", file, 1, 0, nullptr, "Error importing settings from a file: Fail.\n"},
      {u"export", out, 1, 0, nullptr, "Error exporting settings to a file: Fail.\n"},
      {u"import", file, 8, 0, u"ignored",
       "Error importing settings from a file: Auth error. Administrator rights required\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    fake_.Reset();
    // word is a char16_t pointer, so one side is made a string to compare the text. Comparing two
    // pointers would compare addresses, and equal literals need not share one.
    fake_.SetResult(
        row.word == std::u16string(u"export") ? "ZqVenExportSettingsW" : "ZqVenImportSettingsW",
        row.result);
    fake_.SetFileError(row.openError, row.reason);
    const Result r = Run({row.word, PalUtf8ToUtf16(row.path)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.stdOut, "");
    EXPECT_EQ(r.stdErr, row.err);
  }
}

// An import the service took, but not as the file stands, is done (exit 0): each of the
// service's lines goes to standard error as a warning (control characters escaped), then the
// log that has them too; an import taken as it stands says only that it was.
TEST_F(CliSettings, AnImportThatChangedThingsPrintsWhatAndSucceeds) {
  const std::string file = root_.path() + "/settings.xml";
  std::ofstream(file) << "<x/>";
  fake_.SetLogPath(u"/var/log/Verdanto/kelvard.log");
  // No failing result is set, so the same reason field that explains an error above now carries
  // warnings. The newline splits it into two, each with its own "Warning: " prefix, and the escape
  // byte in the rule name must come out as the four characters \x1b.
  fake_.SetFileError(0, u"The TCP port \"0\" is not a port (1 to 65535); the port is not "
                        u"imported.\nRule 1 (\"a\x1b\"): the value \"7\" of Share is not a number "
                        u"of its field (0 to 2); 0 is used.");
  Result r = Run({u"import", PalUtf8ToUtf16(file)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdOut, "Settings imported.\n");
  EXPECT_EQ(r.stdErr,
            "Warning: The TCP port \"0\" is not a port (1 to 65535); the port is not imported.\n"
            "Warning: Rule 1 (\"a\\x1b\"): the value \"7\" of Share is not a number of its field "
            "(0 to 2); 0 is used.\n"
            "The service's log has these warnings too: /var/log/Verdanto/kelvard.log\n");
  // An empty reason means that nothing was changed. The joined output is then just the result
  // line: no warning, and no pointer to the log although its path is still set.
  fake_.SetFileError(0, u"");
  r = Run({u"import", PalUtf8ToUtf16(file)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Settings imported.\n");
}

// Both commands check the path themselves and pass it on in absolute form; the library's result is
// translated only after that. The steps follow this order: success, refused paths, then forced
// library errors.
TEST_F(CliSettings, ExportAndImport) {
  const std::string file = root_.path() + "/settings.xml";
  std::ofstream(file) << "<x/>";
  Result r = Run({u"import", PalUtf8ToUtf16(file)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Settings imported.\n");
  EXPECT_NE(Calls().find("ZqVenImportSettingsW(" + file + ")"), std::string::npos);

  r = Run({u"import", PalUtf8ToUtf16(root_.path() + "/missing.xml")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "The path or file does not exist.\n");
  EXPECT_EQ(Calls().find("ZqVenImportSettingsW(" + root_.path() + "/missing"),
            std::string::npos);

  // A relative path reaches the service as an absolute one.
  char cwd[4096];
  // This test doesn't change the folder, so the path expected in the call log is built from the
  // one the test process runs in.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  r = Run({u"export", u"out.xml"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Settings exported.\n");
  EXPECT_NE(Calls().find("ZqVenExportSettingsW(" + std::string(cwd) + "/out.xml)"),
            std::string::npos);

  // What the library would refuse gets a message of its own, and nothing reaches the service.
  const std::string dir = root_.path() + "/folder";
  std::filesystem::create_directories(dir);
  const std::string empty = root_.path() + "/empty.xml";
  std::ofstream(empty).close();
  // Opening a FIFO for reading blocks until a writer appears, so the command has to look at the
  // type of the path before it opens it. Without that check this case would hang instead of
  // failing.
  const std::string fifo = root_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Bad {
    const char16_t* word;
    std::string path;
    const char* out;
  } bad[] = {
      {u"import", root_.path() + "/missing.xml", "The path or file does not exist.\n"},
      {u"import", dir, "The path is not a file.\n"},
      {u"import", fifo, "The path is not a file.\n"},
      {u"import", "/dev/null", "The path is not a file.\n"},
      {u"import", empty, "The file is empty.\n"},
      {u"export", root_.path() + "/no/such/folder.xml", "The path or file does not exist.\n"},
      {u"export", dir, "The path is not a file.\n"},
      {u"export", fifo, "The path is not a file.\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.path);
    fake_.Reset();
    r = Run({b.word, PalUtf8ToUtf16(b.path)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, b.out);
    // "Settings" occurs in the names of both the import and the export function, so one search
    // covers either word. The log is printed on failure to show which call slipped through.
    EXPECT_EQ(Calls().find("Settings"), std::string::npos) << Calls();
  }
  // Exporting over an existing file is allowed.
  r = Run({u"export", PalUtf8ToUtf16(file)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Settings exported.\n");

  fake_.SetResult("ZqVenExportSettingsW", 8);
  r = Run({u"export", u"/tmp/x.xml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Error exporting settings to a file: Auth error. Administrator rights required\n");
  // Results are held per function name: the export is still forced to 8, yet the import reports
  // its own code 1.
  fake_.SetResult("ZqVenImportSettingsW", 1);
  r = Run({u"import", PalUtf8ToUtf16(file)});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error importing settings from a file: Fail.\n");
}

// Covers adding with default and explicit values, then deleting by id and with "all". Deleting
// goes through the client list, so the fake must hold the clients before a removal can succeed.
TEST_F(CliSettings, CallbackAddAndDelete) {
  Result r = Run({u"callback", u"add", u"client.lan"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Ok\n");
  // Without further arguments the port is 33001, and password and message are passed as null,
  // which the log shows as (null), not as empty strings.
  EXPECT_NE(Calls().find("ZqVenConnectToClient(client.lan,33001,(null),(null))"),
            std::string::npos);
  r = Run({u"callback", u"add", u"client.lan", u"4000", u"-m", u"hi there", u"-p", u"pw"});
  // The call takes the password before the message, while the command line gives -m first. The
  // expected order shows that options are matched by name, not by position.
  EXPECT_NE(Calls().find("ZqVenConnectToClient(client.lan,4000,pw,hi there)"), std::string::npos);

  fake_.SetResult("ZqVenConnectToClient", 7);
  r = Run({u"callback", u"add", u"client.lan"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error while adding callback client: Already exists.\n");

  ApiCallbackRecord known{};
  known.nId = 3;
  fake_.AddClient(&known);
  r = Run({u"callback", u"del", u"3"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Ok\n");
  EXPECT_NE(Calls().find("ZqVenRemoveClient(3)"), std::string::npos);
  // An id that is not in the list is not found (the service would only say "invalid").
  r = Run({u"callback", u"del", u"999"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stdErr, "Error removing callback client: Not found.\n");
  EXPECT_EQ(r.stdOut, "");
  EXPECT_EQ(Calls().find("ZqVenRemoveClient(999)"), std::string::npos);

  fake_.Reset();
  ApiCallbackRecord a{}, b{};
  a.nId = 4;
  b.nId = 9;
  fake_.AddClient(&a);
  fake_.AddClient(&b);
  r = Run({u"callback", u"del", u"all"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Ok\n");
  // The whole log is compared: the list is read once, the ids are removed in list order, and the
  // library is cleaned up last. Reset above dropped client 3, so just 4 and 9 appear.
  EXPECT_EQ(Calls(),
            "ZqVenApiInitEx(1)\nZqVenGetClientsList()\nZqVenRemoveClient(4)\n"
            "ZqVenRemoveClient(9)\nZqVenCleanUp()\n");
  fake_.SetResult("ZqVenRemoveClient", 4);
  r = Run({u"callback", u"del", u"all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Error removing callback client: Invalid parameter.\n");
}

TEST_F(CliSettings, CallbackList) {
  Result r = Run({u"callback", u"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Ok\n");

  // The record carries only a flag for the password, so the list can say "used" or "not used" but
  // has no password to print. The message is the same for each client.
  auto add = [&](DWORD id, std::u16string host, WORD port, DWORD pw, DWORD status,
                 std::u16string text, std::u16string alias) {
    ApiCallbackRecord c{};
    c.nId = id;
    SetWide(c.szHost, 256, host);
    c.wPort = port;
    c.dwPasswordSet = pw;
    SetWide(c.szMessage, 256, u"msg");
    c.dwStatus = status;
    SetWide(c.szStatusText, 256, text);
    SetWide(c.szClientAlias, 256, alias);
    fake_.AddClient(&c);
  };
  // Client 1 has an alias, printed with "(Alias)" in place of the host. Statuses 2, 8, 6 and 7
  // have fixed words, client 2 shows its own status text, and the unlisted value 99 must give
  // "Unknown" rather than an error.
  add(1, u"host-a", 33001, 1, 2, u"", u"Alias A");
  add(2, u"host-b", 4000, 0, 5, u"Timed out", u"");
  add(3, u"host-c", 1, 0, 8, u"", u"");
  add(4, u"host-d", 1, 0, 6, u"", u"");
  add(5, u"host-e", 1, 0, 7, u"", u"");
  add(6, u"host-f", 1, 0, 99, u"", u"");
  // The second argument is the flag for showing other computers' aliases. It has to be on for
  // client 1 to appear as "Alias A".
  fake_.SetAlias(u"", 1, 0, 0);
  r = Run({u"callback", u"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "\nCallback client [1] info:\n\tHost: Alias A(Alias)\n\tPort: 33001\n\tMessage: msg\n"
            "\tPassword: used\n\tStatus: Connected\n"
            "\nCallback client [2] info:\n\tHost: host-b\n\tPort: 4000\n\tMessage: msg\n"
            "\tPassword: not used\n\tStatus: Timed out\n"
            "\nCallback client [3] info:\n\tHost: host-c\n\tPort: 1\n\tMessage: msg\n"
            "\tPassword: not used\n\tStatus: Unreachable\n"
            "\nCallback client [4] info:\n\tHost: host-d\n\tPort: 1\n\tMessage: msg\n"
            "\tPassword: not used\n\tStatus: Deleted\n"
            "\nCallback client [5] info:\n\tHost: host-e\n\tPort: 1\n\tMessage: msg\n"
            "\tPassword: not used\n\tStatus: New\n"
            "\nCallback client [6] info:\n\tHost: host-f\n\tPort: 1\n\tMessage: msg\n"
            "\tPassword: not used\n\tStatus: Unknown\n"
            "Ok\n");

  // With the flag off, the same client 1 is listed under its host name although its record still
  // has the alias.
  fake_.SetAlias(u"", 0, 0, 0);
  r = Run({u"callback", u"list"});
  EXPECT_NE(r.out.find("\tHost: host-a\n"), std::string::npos);

  // The list needs the alias settings to choose between host and alias, so a failed read of them
  // ends the command with an error instead of a partial list.
  fake_.SetResult("ZqVenGetAliasSettings", 20);

  fake_.SetLink(3);  // the library did not reach the service
  r = Run({u"callback", u"list"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Not connected.\n" + NotConnectedDetail());
}

TEST_F(CliSettings, PasswordIsNeverShown) {
  PasswordSettings p{};
  p.UsePassword = 1;
  SetWide(p.Password, 256, u"TopSecret");
  fake_.SetPassword(&p);
  Result r = Run({u"password", u"-g"});
  EXPECT_EQ(r.code, 0);
  // The fake does hand the password over in clear, so the comparison of the whole output is what
  // proves that the command keeps it back.
  EXPECT_EQ(r.out, "Password: used\n");

  PasswordSettings none{};
  fake_.SetPassword(&none);
  r = Run({u"password", u"-g"});
  EXPECT_EQ(r.out, "No password\n");

  fake_.SetResult("ZqVenGetPassword", 8);
  r = Run({u"password", u"-g"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Auth error. Administrator rights required\n");
}

// The flag and the text travel in one record, and both must be right: a new password with the flag
// at 0, or the flag at 1 with old text, would be accepted by the fake but not by these checks.
TEST_F(CliSettings, PasswordSet) {
  Result r = Run({u"password", u"-s", u"n3w"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ok\n");
  PasswordSettings sent;
  ASSERT_TRUE(fake_.LastInput("ZqVenSetPassword", &sent, sizeof(sent)));
  EXPECT_EQ(sent.UsePassword, 1u);
  EXPECT_EQ(WideField(sent.Password, 256), u"n3w");

  // Only an explicit empty value removes the password.
  r = Run({u"password", u"-s", u""});
  EXPECT_EQ(r.code, 0);
  ASSERT_TRUE(fake_.LastInput("ZqVenSetPassword", &sent, sizeof(sent)));
  PasswordSettings none{};
  // Removing the password must send a fully zeroed record: the flag is off and no character of the
  // typed or earlier value is left in the buffer.
  EXPECT_EQ(std::memcmp(&sent, &none, sizeof(none)), 0);

  fake_.SetResult("ZqVenSetPassword", 4);
  r = Run({u"password", u"-s", u"x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Invalid parameter.\n");
}

TEST_F(CliSettings, LogShowAndLevel) {
  // The service's log: UTF-16LE with a byte-order mark and CR LF line ends.
  const std::u16string text = u"\uFEFF12:00 line one\r\nzweite Zeile \u00FC \U0001F600\r\n";
  // The length is passed explicitly because ASCII characters have a zero byte in UTF-16, and a
  // string built from the pointer alone would end at the first one.
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  const std::string file = root_.path() + "/kelvard.log";
  std::ofstream(file, std::ios::binary) << bytes;
  fake_.SetLogPath(PalUtf8ToUtf16(file).c_str());
  // The expected text starts at "12:00": the byte-order mark is consumed. The rest is UTF-8, two
  // bytes for U+00FC and four for U+1F600, which is a surrogate pair in the file.
  Result r = Run({u"log", u"show"});
  EXPECT_EQ(r.code, 0);
  // LF line ends, as every other line the utility writes, on a terminal and in a pipe.
  EXPECT_EQ(r.out, "12:00 line one\nzweite Zeile \xC3\xBC \xF0\x9F\x98\x80\n");

  fake_.SetResult("ZqVenLogGetPath", 20);

  fake_.SetLink(3);  // the library did not reach the service
  r = Run({u"log", u"show"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Not connected.\n" + NotConnectedDetail());

  fake_.Reset();
  // The word "debug" becomes level 3 for the library. Success prints nothing, so the call log is
  // the evidence that the level was set.
  r = Run({u"log", u"level", u"debug"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(Calls().find("ZqVenLogSetLevel(3)"), std::string::npos);
  fake_.SetResult("ZqVenLogSetLevel", 8);
  r = Run({u"log", u"level", u"error"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Attempt to set the log level failed: Auth error. Administrator rights required\n");
  fake_.SetResult("ZqVenLogSetLevel", 20);
  fake_.SetLink(3);  // the library did not reach the service
  r = Run({u"log", u"level", u"error"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to set the log level failed: Not connected.\n" + NotConnectedDetail());
}

TEST_F(CliSettings, LargeLogIsShownWhole) {
  // Larger than one read, with a surrogate pair across the chunk boundary.
  std::u16string text(32 * 1024 - 1, u'a');
  text += u"\U0001F600";
  text += std::u16string(40000, u'b');
  const std::string file = root_.path() + "/big.log";
  std::ofstream(file, std::ios::binary)
      << std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  fake_.SetLogPath(PalUtf8ToUtf16(file).c_str());
  const Result r = Run({u"log", u"show"});
  EXPECT_EQ(r.code, 0);
  // Converting the whole text at once gives the reference. If the reader converted each chunk by
  // itself, the two halves would not join into one character and the outputs would differ.
  EXPECT_EQ(r.out, PalUtf16ToUtf8(text));
}

TEST_F(CliSettings, Alias) {
  // Arguments of SetAlias, as the outputs below show: the name, the flag for showing other
  // computers' aliases, whether a read reports that the name was fixed, and whether a set reports
  // it.
  fake_.SetAlias(u"", 0, 0, 0);
  Result r = Run({u"alias", u"my", u"-g"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Alias Name not specified.\n");
  EXPECT_NE(Calls().find("ZqVenGetAliasSettings(name,256,1,fixed)"), std::string::npos);

  fake_.SetAlias(u"Desk", 1, 1, 0);
  r = Run({u"alias", u"my", u"-g"});
  EXPECT_EQ(r.out, "Alias Name of this computer: Desk.\nAlias name was fixed.\n");
  r = Run({u"alias", u"other", u"-g"});
  EXPECT_EQ(r.out, "Enable show alias names of other computers.\n");
  fake_.SetAlias(u"Desk", 0, 0, 0);
  r = Run({u"alias", u"other", u"-g"});
  EXPECT_EQ(r.out, "Disable show alias names of other computers.\n");

  // my -s keeps the show flag; other -s keeps the name.
  fake_.SetAlias(u"Desk", 1, 0, 1);
  r = Run({u"alias", u"my", u"-s", u"New Name"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Alias name was fixed.\nAlias setting set successfully.\n");
  EXPECT_NE(Calls().find("ZqVenSetAliasSettings(New Name,1,1)"), std::string::npos);
  fake_.SetAlias(u"Desk", 1, 0, 0);
  // With no name after -s the empty name is sent, which removes the alias. The show flag stays 1.
  r = Run({u"alias", u"my", u"-s"});
  EXPECT_EQ(r.out, "Alias setting set successfully.\n");
  EXPECT_NE(Calls().find("ZqVenSetAliasSettings(,1,1)"), std::string::npos);
  r = Run({u"alias", u"other", u"-s", u"=0"});
  EXPECT_NE(Calls().find("ZqVenSetAliasSettings(Desk,0,1)"), std::string::npos);

  fake_.SetResult("ZqVenSetAliasSettings", 4);
  r = Run({u"alias", u"other", u"-s", u"=1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Invalid parameter.\n");
  fake_.SetResult("ZqVenGetAliasSettings", 20);
  fake_.SetLink(3);  // the library did not reach the service
  r = Run({u"alias", u"my", u"-g"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Not connected.\n" + NotConnectedDetail());
}

// Interval and time-out share a record with the sleep option, so a change to one has to carry the
// others along. The sleep fields are filled in to make a loss visible.
TEST_F(CliSettings, Ping) {
  ApiAdditionalOptions o{};
  o.dwPingValid = 1;
  o.dwPingInterval = 15;
  o.dwPingTimeout = 45;
  o.dwSleepValid = 1;
  o.dwPreventSleep = 1;
  fake_.SetOptions(&o);
  Result r = Run({u"ping"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Ping time: 15, Ping timeout: 45\n");  // the line is ended

  r = Run({u"ping", u"-t", u"90"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  ApiAdditionalOptions sent;
  ASSERT_TRUE(fake_.LastInput("ZqVenSetAdditionalOptions", &sent, sizeof(sent)));
  ApiAdditionalOptions want = o;
  // Only the time-out differs from the stored record; the interval 15 and the sleep option must
  // come back unchanged.
  want.dwPingTimeout = 90;
  EXPECT_EQ(std::memcmp(&sent, &want, sizeof(want)), 0);

  // A failed read or write is an error, never made-up values or a silent success.
  fake_.SetResult("ZqVenSetAdditionalOptions", 8);
  // An interval of 5 is below the stored time-out of 45, so the pair passes the command's own
  // check and the library's refusal is what gets reported.
  r = Run({u"ping", u"-p", u"5"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Attempt to change the ping options failed: Auth error. Administrator rights "
            "required\n");
  // Values the service does not take: the range is named.
  fake_.SetResult("ZqVenSetAdditionalOptions", 4);
  r = Run({u"ping", u"-p", u"0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Attempt to change the ping options failed: Invalid parameter.\nThe ping interval "
            "(-p) must be 1 to 9999 seconds, and the time-out (-t) longer than the interval, up "
            "to 9999 seconds.\n");
  fake_.SetResult("ZqVenGetAdditionalOptions", 20);
  fake_.SetLink(3);  // the library did not reach the service
  // Setting starts with reading the stored options, so both forms fail at the same step and print
  // the "get" message; with -p 5 nothing can be sent on top of unknown values.
  for (const auto& args : {std::vector<std::u16string>{u"kelvardcli", u"ping"},
                           std::vector<std::u16string>{u"kelvardcli", u"ping", u"-p", u"5"}}) {
    r = RunArgs(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Attempt to get the ping options failed: Not connected.\n" + NotConnectedDetail());
  }
}

// A time-out equal to the interval would end every pinged session in the pass that pings it.
TEST_F(CliSettings, PingRefusesATimeOutNotLongerThanTheInterval) {
  ApiAdditionalOptions o{};
  o.dwPingValid = 1;
  o.dwPingInterval = 15;
  o.dwPingTimeout = 45;
  struct Row {
    std::vector<std::u16string> args;
    bool parsed;  // refused by the grammar (both values given) or against the stored pair
  } rows[] = {
      {{u"kelvardcli", u"ping", u"-t", u"1", u"-p", u"100"}, true},
      {{u"kelvardcli", u"ping", u"-p", u"100"}, false},  // above the stored 45 s
      {{u"kelvardcli", u"ping", u"-t", u"10"}, false},   // below the stored 15 s
      {{u"kelvardcli", u"ping", u"-t", u"5", u"-p", u"5"}, true},
      {{u"kelvardcli", u"ping", u"-p", u"45"}, false},  // the stored 45 s
      {{u"kelvardcli", u"ping", u"-t", u"15"}, false},  // the stored 15 s
  };
  for (const Row& row : rows) {
    // Each row has at least four arguments, which makes the indexes 2 and 3 valid. They hold the
    // first option and its value, enough to name the row in a failure.
    SCOPED_TRACE(PalUtf16ToUtf8(row.args[2] + row.args[3]));
    fake_.Reset();
    fake_.SetOptions(&o);
    const Result r = RunArgs(row.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.stdOut, "");
    // If both values are typed, the grammar can compare them and answers "Invalid parameters."; a
    // single value can be judged only after the stored one has been read. Either way the record
    // must not be sent.
    EXPECT_NE(r.stdErr.find(row.parsed ? "Invalid parameters.\n" : "nothing was changed"),
              std::string::npos)
        << r.stdErr;
    EXPECT_EQ(Calls().find("ZqVenSetAdditionalOptions"), std::string::npos);
  }
}

// The log holds texts that devices chose: they reach the terminal escaped, as in the lists,
// with LF line ends wherever the output goes.
TEST_F(CliSettings, LogShowEscapesControlCharacters) {
  // The literal is split after \x9b because a hex escape takes in every hex digit that follows:
  // joined, the 1 of "1m" would become part of the character.
  const std::u16string text =
      u"\uFEFFplug \"Evil\x1b[2J\x9b" u"1m\"\tok\r\nlone\rcr\r\nend\r";
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  const std::string file = root_.path() + "/kelvard.log";
  std::ofstream(file, std::ios::binary) << bytes;
  fake_.SetLogPath(PalUtf8ToUtf16(file).c_str());
  const Result r = Run({u"log", u"show"});
  EXPECT_EQ(r.code, 0);
  // The tab passes through, while ESC and the control character 0x9b are escaped. CR LF becomes
  // LF, but a CR without LF, in the middle of a line or at the very end of the file, is written as
  // \x0d.
  EXPECT_EQ(r.stdOut, "plug \"Evil\\x1b[2J\\x9b1m\"\tok\nlone\\x0dcr\nend\\x0d");
}

// Calls the function directly, since it needs no library. The flag carries a CR at the end of one
// chunk to the next call, so a caller has to start it at false and pass the same variable for the
// whole log.
TEST(CliLogText, LineEndSplitAcrossChunks) {
  bool cr = false;
  std::u16string out = CliLogText(u"a\r", &cr);
  EXPECT_TRUE(cr);
  out += CliLogText(u"\nb", &cr);
  EXPECT_EQ(out, u"a\nb");
  EXPECT_FALSE(cr);
  // The same first chunk, but now followed by "b": the held CR was no line end after all, so the
  // second call writes it as \x0d before its own text.
  out = CliLogText(u"a\r", &cr);
  out += CliLogText(u"b", &cr);
  EXPECT_EQ(out, u"a\\x0db");
}

}  // namespace
