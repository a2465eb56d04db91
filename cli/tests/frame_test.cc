// The utility's frame against the stand-in library: start and exit codes, the binding, the
// callback registration, the list fetching with its waits and the records the callback keeps.
#include <sys/stat.h>

#include <filesystem>

#include "cli/tests/cli_harness.h"
#include "cli/cli_parse.h"
#include "pal/errors.h"

namespace {

using CliFrame = CliTest;

TEST_F(CliFrame, NoCommandWordPrintsHelpAndExitsZero) {
  const Result r = Run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kCliHelpText);
  EXPECT_EQ(r.out.substr(0, 34), "\nQuillory Server console utility\n\n");
  EXPECT_EQ(Calls(), "");  // help needs nothing of the library
}

TEST_F(CliFrame, HelpPrintsWithoutTheLibrary) {
  std::filesystem::remove(libPath_);
  for (const auto& word : {u"help", u"/?"}) {
    const Result r = Run({word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kCliHelpText);
  }
}

TEST_F(CliFrame, UnknownWordIsRefusedWithoutLoadingTheLibrary) {
  std::filesystem::remove(libPath_);  // would fail to load if it were tried
  const Result r = Run({u"bogus", u"1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stdErr,
            "Invalid parameters.\nkelvardcli: unknown command 'bogus'; see kelvardcli --help.\n");
  EXPECT_EQ(Calls(), "");
}

TEST_F(CliFrame, MissingLibraryIsReported) {
  std::filesystem::remove(libPath_);
  const Result r = Run({u"list"});
  EXPECT_EQ(r.code, 1);
  // The second line names every place the library was looked for.
  std::string places;
  for (const std::string& path : CCliApiLibrary::Candidates())
    places += (places.empty() ? "" : ", ") + path;
  EXPECT_EQ(r.stdErr,
            "Error of load Brolvane api library.\nNo usable API library was found (it must be "
            "writable only by root or its owner); looked for: " +
                places + "\n");
  EXPECT_NE(places.find(libPath_), std::string::npos);
}

// The library variants: each test installs only its own, so the loader has seen no other.
class CliFrameVariant : public CliTest {
 protected:
  void SetUp() override {}
};

TEST_F(CliFrameVariant, LibraryWithoutExtendedStartStillBinds) {
  InstallLibrary(CLI_FAKE_API_NOINITEX);
  ASSERT_EQ(dlsym(handle_, "ZqVenApiInitEx"), nullptr);
  const Result r = Run({u"tcpport"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Current listening port is 33000.\n");
}

TEST_F(CliFrameVariant, LibraryWithoutARequiredNameDoesNotBind) {
  InstallLibrary(CLI_FAKE_API_INCOMPLETE);
  ASSERT_EQ(dlsym(handle_, "ZqVenSetAdditionalOptions"), nullptr);
  CCliApiLibrary lib;
  EXPECT_FALSE(lib.Bind());
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_FALSE(lib.IsLoaded());
  const Result r = Run({u"tcpport"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stdErr.substr(0, r.stdErr.find('\n') + 1), "Error of load Brolvane api library.\n");
  EXPECT_NE(r.stdErr.find("The library found lacks functions the utility needs; looked for: "),
            std::string::npos);
  EXPECT_EQ(Calls(), "");
}

TEST_F(CliFrame, LibraryOthersMayWriteIsNotLoaded) {
  chmod(libPath_.c_str(), 0757);
  CCliApiLibrary lib;
  EXPECT_FALSE(lib.Bind());
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  chmod(libPath_.c_str(), 0755);
  EXPECT_TRUE(lib.Bind());
}

TEST_F(CliFrame, LibraryIsLookedForBesideTheProgramThenInTheProgramFilesFolder) {
  const auto c = CCliApiLibrary::Candidates();
  ASSERT_EQ(c.size(), 2u);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  EXPECT_EQ(c[0], std::filesystem::path(exe).parent_path().string() + "/libkelvard.so");
  EXPECT_EQ(c[1], root_.path() + "/usr/lib/kelvard/libkelvard.so");
}

TEST_F(CliFrame, RegistrationFailureIsReportedWithTheResultText) {
  struct Row {
    uint32_t result;
    std::string out;
  } rows[] = {
      {8, "Attempt to register api event callback failed: Auth error. Administrator rights "
          "required\n"},
      {20, "Attempt to register api event callback failed: Not connected.\n" +
               NotConnectedDetail()},
      // No text of its own.
      {77, "Attempt to register api event callback failed: The service gave an answer this "
           "program does not know (code 77).\n"},
  };
  for (const Row& row : rows) {
    fake_.Reset();
    fake_.SetResult("ZqVenApiInitEx", row.result);
    const Result r = Run({u"tcpport"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(Calls(), "ZqVenApiInitEx(1)\nZqVenCleanUp()\n");
  }
}

// Every code prints a text: the table's, or for a code the table does not know a sentence
// that says so with its number (a code without a text left "Sharing device error: " with
// nothing after it; a bare number says nothing).
TEST_F(CliFrame, EveryResultCodeHasItsText) {
  const std::pair<DWORD, std::string> texts[] = {
      {0, "Success.\n"},       {1, "Fail.\n"},
      {2, "Out of memory.\n"}, {3, "Buffer to small.\n"},
      {4, "Invalid parameter.\n"}, {5, "Not found.\n"},
      {6, "Not ready.\n"},     {7, "Already exists.\n"},
      {8, "Auth error. Administrator rights required\n"},
      {9, "Security restriction.\n"},
      {10, "The device is switching drivers; try again in a moment.\n"},
      // Without a link to the service, "Not connected." says what it means.
      {20, "Not connected.\n" + NotConnectedDetail()},
      {21, "The service gave an answer this program does not know (code 21).\n"},
      {5023, "The service gave an answer this program does not know (code 5023).\n"},
  };
  for (const auto& [code, text] : texts) {
    std::string out;
    CliSetSink([](CliStream, std::string_view s, void* ctx) { static_cast<std::string*>(ctx)->append(s); },
               &out);
    CKelvardCli().PrintApiResult(code);
    CliSetSink(nullptr, nullptr);
    EXPECT_EQ(out, text) << code;
  }
}

TEST_F(CliFrame, ListRequestFailuresAndTimeouts) {
  listTimeoutMs_ = 300;  // the lists below never end
  struct Row {
    std::vector<std::u16string> args;
    const char* failing;  // the list request that fails
    const char* failText;
    const char* timeoutText;
  } rows[] = {
      {{u"kelvardcli", u"list"}, "ZqVenGetDeviceList",
       "Attempt to get the list of devices failed: Not ready.\n",
       "Internal Error: error enumerating devices.\n"},
      {{u"kelvardcli", u"listrules"}, "ZqVenGetRulesList",
       "Attempt to get the list of rules failed: Not ready.\n",
       "Internal Error: error enumerating rules.\n"},
      {{u"kelvardcli", u"callback", u"list"}, "ZqVenGetClientsList",
       "Attempt to get the list of callback clients failed: Not ready.\n",
       "Internal Error: error enumerating callback clients.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    fake_.Reset();
    fake_.SetResult(row.failing, 6);
    Result r = RunArgs(row.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, row.failText);

    fake_.Reset();
    fake_.SendListEnds(false);
    r = RunArgs(row.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, row.timeoutText);
  }
}

TEST_F(CliFrame, InterfaceListFailureFailsTheDeviceList) {
  const ApiDeviceRecord d = MakeDevice({.id = 3});
  fake_.AddDevice(&d);
  fake_.SetResult("ZqVenGetInterfacesList", 20);
  fake_.SetLink(3);  // the library did not reach the service
  const Result r = Run({u"list", u"-s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Attempt to get the list of devices failed: Not connected.\n" + NotConnectedDetail());
}

TEST_F(CliFrame, DevicesAndInterfacesAreFetchedOncePerDevice) {
  const ApiDeviceRecord d1 = MakeDevice({.id = 3});
  const ApiDeviceRecord d2 = MakeDevice({.id = 8});
  const ApiDeviceRecord i1 = MakeDevice({.id = 9, .parent = 8});
  fake_.AddDevice(&d1);
  fake_.AddDevice(&d2);
  fake_.AddDevice(&i1);
  const Result r = Run({u"list", u"-s"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "3 8\n");
  EXPECT_EQ(Calls(),
            "ZqVenApiInitEx(1)\nZqVenGetDeviceList()\nZqVenGetInterfacesList(3)\n"
            "ZqVenGetInterfacesList(8)\nZqVenCleanUp()\n");
}

TEST_F(CliFrame, DeviceGoneDuringTheFetchIsNotListed) {
  const ApiDeviceRecord d1 = MakeDevice({.id = 3});
  const ApiDeviceRecord d2 = MakeDevice({.id = 4});
  fake_.AddDevice(&d1);
  fake_.AddDevice(&d2);
  ApiDeviceRecord gone = MakeDevice({.id = 4, .state = 2});
  fake_.AddDuringDeviceList(1, &gone, sizeof(gone));
  ApiDeviceRecord goneUnknown = MakeDevice({.id = 5, .state = 2});
  fake_.AddDuringDeviceList(1, &goneUnknown, sizeof(goneUnknown));
  const Result r = Run({u"list", u"-s"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "3\n");
}

TEST_F(CliFrame, DeviceAnnouncedAgainDuringTheFetchIsListedOnceWithItsNewState) {
  const ApiDeviceRecord d1 = MakeDevice({.id = 3, .state = 7});
  fake_.AddDevice(&d1);
  const ApiDeviceRecord again = MakeDevice({.id = 3, .state = 3});
  fake_.AddDuringDeviceList(1, &again, sizeof(again));
  const Result r = Run({u"list", u"-o"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "devID:3 - USB Receiver Sharing\n");
}

TEST_F(CliFrame, RecordsOutsideAFetchAreDropped) {
  CliSetSink([](CliStream, std::string_view, void*) {}, nullptr);
  CKelvardCli cli;
  ASSERT_TRUE(cli.BindApiLibrary());
  ASSERT_EQ(cli.RegisterApiCallback(), 0u);
  EXPECT_EQ(cli.RegisterApiCallback(), 0u);  // once per process
  // A change the service announces while no list is fetched must neither block the
  // library's thread nor reach a list.
  const ApiDeviceRecord stray = MakeDevice({.id = 42});
  fake_.Emit(1, &stray, sizeof(stray));
  const ApiRuleRecord strayRule = MakeRule({.id = 5});
  fake_.Emit(2, &strayRule, sizeof(strayRule));
  fake_.Emit(1, nullptr, 0);  // a null record changes nothing
  const ApiDeviceRecord d = MakeDevice({.id = 3});
  fake_.AddDevice(&d);
  std::string out;
  CliSetSink([](CliStream, std::string_view s, void* ctx) { static_cast<std::string*>(ctx)->append(s); },
             &out);
  const char16_t* argv[] = {u"kelvardcli", u"list", u"-s", nullptr};
  CliCommand c;
  ASSERT_EQ(ParseCommandLine(3, argv, &c), 0u);
  EXPECT_EQ(cli.ExecuteCommand(&c), 0u);
  // The rule list is fetched on its own: the stray rule is not in it.
  const char16_t* argv2[] = {u"kelvardcli", u"listrules", nullptr};
  CliCommand c2;
  ASSERT_EQ(ParseCommandLine(2, argv2, &c2), 0u);
  EXPECT_EQ(cli.ExecuteCommand(&c2), 0u);
  CliSetSink(nullptr, nullptr);
  EXPECT_EQ(out,
            "3\nID   VID  PID  REV               Port     Serial     Action           Rule name\n");
  // The library's session ends before the object that its callback reaches.
  auto cleanUp = reinterpret_cast<ZqVenCleanUp_fn>(dlsym(handle_, "ZqVenCleanUp"));
  ASSERT_NE(cleanUp, nullptr);
  cleanUp();
}

TEST_F(CliFrame, NullCommandRecord) {
  std::string out;
  CliSetSink([](CliStream, std::string_view s, void* ctx) { static_cast<std::string*>(ctx)->append(s); },
             &out);
  CKelvardCli cli;
  EXPECT_EQ(cli.ExecuteCommand(nullptr), 1u);
  CliSetSink(nullptr, nullptr);
  EXPECT_EQ(out, "Internal error: null pointer.\n");
}

TEST_F(CliFrame, FetchBeforeRegistrationIsRefused) {
  std::string out;
  CliSetSink([](CliStream, std::string_view s, void* ctx) { static_cast<std::string*>(ctx)->append(s); },
             &out);
  CKelvardCli cli;
  EXPECT_EQ(cli.FetchDeviceList(), 1u);
  EXPECT_EQ(cli.FetchRulesList(), 1u);
  EXPECT_EQ(cli.FetchCallbackClientsList(), 1u);
  CliSetSink(nullptr, nullptr);
  EXPECT_EQ(out,
            "Error. Callback is not registered.\nError. Callback is not registered.\n"
            "Error. Callback is not registered.\n");
}

// A mistyped or extra word is refused with a message that names it, on standard error, and
// nothing reaches the service: a word the grammar dropped could share every device.
TEST_F(CliTest, RefusedCommandLinesNameTheArgumentAndChangeNothing) {
  struct Row {
    std::vector<std::u16string> args;
    const char* detail;
  } rows[] = {
      {{u"share", u"-a", u"1d5c", u"-x", u"foo", u"bar"}, "unexpected argument '-x'"},
      {{u"share", u"-a", u"1d5c", u"-S", u"MS000001"}, "unexpected argument '-S'"},
      {{u"share", u"4", u"extra", u"junk"}, "unexpected argument 'extra'"},
      {{u"share", u"4", u"-s", u"X"}, "unexpected argument '-s'"},
      {{u"unshare", u"-a", u"1d5c", u"-p", u"1", u"more"}, "unexpected argument 'more'"},
      {{u"listrules", u"garbage"}, "unexpected argument 'garbage'"},
      {{u"listrules", u"-v", u"-v"}, "unexpected argument '-v'"},
      {{u"disconnect", u"-1"}, "invalid value '-1'"},
      {{u"tcpport", u"80x"}, "invalid value '80x'"},
      {{u"addrule", u"-rn", u"r", u"-bogus"}, "unexpected argument '-bogus'"},
      {{u"addrule", u"-id"}, "a value is missing after '-id'"},
      {{u"ping", u"-t", u"1", u"-p", u"100"},
       "the time-out (-t) must be longer than the ping interval (-p)"},
      {{u"ping", u"-t", u"5", u"-p", u"5"},
       "the time-out (-t) must be longer than the ping interval (-p)"},
      {{u"frobnicate"}, "unknown command 'frobnicate'"},
      // Words after the help and the version are refused as any stray word.
      {{u"help", u"me"}, "unexpected argument 'me'"},
      {{u"--help", u"me"}, "unexpected argument 'me'"},
      {{u"--version", u"extra"}, "unexpected argument 'extra'"},
      // An unknown sub-command is named as one; a bad value as a value.
      {{u"callback", u"frob"}, "unknown sub-command 'frob'"},
      {{u"ssl", u"foo"}, "unknown sub-command 'foo'"},
      {{u"alias", u"bogus", u"-g"}, "unknown sub-command 'bogus'"},
      {{u"log", u"frob"}, "unknown sub-command 'frob'"},
      {{u"ssl", u"=2"}, "invalid value '=2'"},
      // A missing value reads the same after every option.
      {{u"callback", u"add", u"h", u"33001", u"-m"}, "a value is missing after '-m'"},
      {{u"ping", u"-p"}, "a value is missing after '-p'"},
      {{u"share", u"-a", u"1d5c", u"-s"}, "a value is missing after '-s'"},
      {{u"editrule", u"3", u"-dd"}, "a value is missing after '-dd'"},
      {{u"alias", u"other", u"-s"}, "a value is missing after '-s'"},
      // The word is shown escaped, as every text that reaches the terminal.
      {{u"share", u"4", u"\x1b[2J"}, "unexpected argument '\\x1b[2J'"},
  };
  for (const Row& row : rows) {
    std::vector<std::u16string> all{u"kelvardcli"};
    all.insert(all.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(row.detail);
    fake_.Reset();
    const Result r = RunArgs(all);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.stdOut, "");
    EXPECT_EQ(r.stdErr, std::string("Invalid parameters.\nkelvardcli: ") + row.detail +
                            "; see kelvardcli --help.\n");
    EXPECT_EQ(Calls(), "");  // the library was not even started
  }
}

// Normal output goes to standard output, errors to standard error.
TEST_F(CliTest, ErrorsGoToStandardError) {
  Result r = Run({u"tcpport"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdOut, "Current listening port is 33000.\n");
  EXPECT_EQ(r.stdErr, "");
  fake_.SetResult("ZqVenShareDevice", 5);
  r = Run({u"share", u"9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stdOut, "");
  EXPECT_EQ(r.stdErr, "Sharing device error: Not found.\n");
  fake_.SetResult("ZqVenGetServerTCP", 20);
  fake_.SetLink(3);  // the library did not reach the service
  r = Run({u"tcpport"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stdOut, "");
  EXPECT_EQ(r.stdErr, "Attempt to get server port failed: Not connected.\n" + NotConnectedDetail());
}

// "Not connected." from the library means the service was not reached and says where it was
// looked for; from the running service (disconnect of a device no client holds) it is about
// the device. Codes the table lacks print their number; a device between drivers says so.
TEST_F(CliTest, ResultsSayWhatTheyMeanWhereTheyComeFrom) {
  const std::string down = NotConnectedDetail();
  struct Row {
    const char* function;
    uint32_t result;
    uint32_t link;  // what the library reports of its link: 4 up, 3 down
    std::vector<std::u16string> args;
    std::string err;
  } rows[] = {
      {"ZqVenDisconnectDevice", 20, 4, {u"disconnect", u"3"},
       "Disconnecting device error: Not connected.\nNo client is connected to device 3.\n"},
      {"ZqVenDisconnectDevice", 20, 3, {u"disconnect", u"3"},
       "Disconnecting device error: Not connected.\n" + down},
      {"ZqVenShareDevice", 10, 4, {u"share", u"1"},
       "Sharing device error: The device is switching drivers; try again in a moment.\n"},
      {"ZqVenUnshareDevice", 10, 4, {u"unshare", u"1"},
       "Unsharing device error: The device is switching drivers; try again in a moment.\n"},
      {"ZqVenDisconnectDevice", 10, 4, {u"disconnect", u"1"},
       "Disconnecting device error: The device is switching drivers; try again in a moment.\n"},
      {"ZqVenShareDevice", 5023, 4, {u"share", u"1"},
       "Sharing device error: The service gave an answer this program does not know (code "
       "5023).\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    fake_.Reset();
    fake_.SetResult(row.function, row.result);
    fake_.SetLink(row.link);
    std::vector<std::u16string> all{u"kelvardcli"};
    all.insert(all.end(), row.args.begin(), row.args.end());
    const Result r = RunArgs(all);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.stdOut, "");
    EXPECT_EQ(r.stdErr, row.err);
  }
}

TEST_F(CliTest, HelpAndVersionNeedNoService) {
  struct Row {
    std::u16string word;
    std::string out;
  } rows[] = {
      {u"--help", kCliHelpText},
      {u"-h", kCliHelpText},
      {u"help", kCliHelpText},
      {u"--version", "kelvardcli 6.3.2.0\n"},
  };
  for (const Row& row : rows) {
    fake_.Reset();
    const Result r = Run({row.word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.stdOut, row.out);
    EXPECT_EQ(r.stdErr, "");
    EXPECT_EQ(Calls(), "");
  }
  EXPECT_NE(std::string(kCliHelpText).find("\nUsage: kelvardcli command [option]\n"),
            std::string::npos);
  EXPECT_EQ(std::string(kCliHelpText).find(".exe"), std::string::npos);
}

}  // namespace
