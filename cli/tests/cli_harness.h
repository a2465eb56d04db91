// Test fixture of the utility: a stand-in API library installed where the utility looks for
// the real one (<root>/usr/lib/kelvard/libkelvard.so under the test's own KELVARD_ROOT), its
// control functions bound from that same file, and the utility run in-process with its output
// collected byte for byte.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_output.h"
#include "pal/pipe.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

// Every member stays null until InstallLibrary binds it. The signatures must match the library's
// functions exactly, because the cast in BIND hides a mismatch from the compiler. A new control
// needs a member here and a BIND line there.
struct FakeApi {
  void (*Reset)();
  const char* (*Calls)();
  void (*SetResult)(const char*, uint32_t);
  bool (*LastInput)(const char*, void*, size_t);
  void (*SendListEnds)(bool);
  void (*AddDevice)(const ApiDeviceRecord*);
  void (*AddDuringDeviceList)(uint32_t, const void*, size_t);
  void (*AddRuleRecord)(const ApiRuleRecord*);
  void (*AddRuleWithTags)(const ApiRuleRecord*, const char16_t*);
  void (*AddClient)(const ApiCallbackRecord*);
  void (*Emit)(uint32_t, const void*, size_t);
  void (*SetSsl)(const CertificateSettings*);
  void (*SetPassword)(const PasswordSettings*);
  void (*SetAlias)(const char16_t*, uint32_t, uint32_t, uint32_t);
  void (*SetOptions)(const ApiAdditionalOptions*);
  void (*SetTcpPort)(uint16_t);
  void (*SetTcpPortState)(uint32_t);
  void (*SetLogPath)(const char16_t*);
  void (*SetLink)(uint32_t);
  void (*SetFileError)(int, const char16_t*);
  void (*SetSslError)(const char16_t*);
};

inline std::string InstallFile(const std::string& from, const std::string& folder,
                               const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::string to = folder + "/" + name;
  // Without overwrite_existing, copy_file throws when the target exists, and a test could not put
  // a second library in place of the one SetUp installed.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  return to;
}

// The line that follows "Not connected.": what it means, and the socket the library tried.
inline std::string NotConnectedDetail() {
  // The path is asked for at each call rather than written out, so the expected text follows what
  // PipeSocketPath gives during the test.
  DWORD error = 0;
  return "The kelvard service is not running, or not reachable at " +
         pal::PipeSocketPath(kApiUserPipeName, &error) + ".\n";
}

// A test prepares the fake through fake_, calls Run, then compares the Result and what Calls or
// LastInput recorded. Each run builds a new CKelvardCli, while the fake's state lives in the
// loaded library and so carries over from one run to the next until Reset.
class CliTest : public ::testing::Test {
 protected:
  struct Result {
    int code;
    std::string out;     // both streams, in the order a terminal shows them
    std::string stdOut;  // standard output alone
    std::string stdErr;  // standard error alone
  };

  void SetUp() override {
    CliSetUtf8Locale(1);  // names and serials cut with "…", whatever locale runs the test
    InstallLibrary(CLI_FAKE_API_COMPLETE);
  }
  void TearDown() override {
    CliSetUtf8Locale(-1);
    // The handle is still null if InstallLibrary failed before or at dlopen.
    if (handle_) dlclose(handle_);
  }

  // Puts a library in the program files folder and binds the fake's controls from it.
  void InstallLibrary(const char* from) {
    libPath_ = InstallFile(from, root_.path() + "/usr/lib/kelvard", "libkelvard.so");
    // Opening the same file again yields the library already loaded, so the controls bound here
    // act on the state the utility sees; a copy under another path would have a state of its own.
    // Holding the handle also keeps that state readable after a run. RTLD_NOW makes an unresolved
    // symbol fail here, not in the middle of a test.
    handle_ = dlopen(libPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed ASSERT leaves only this function. From SetUp that skips the test body, but a test
    // that calls InstallLibrary itself runs on.
    ASSERT_NE(handle_, nullptr) << dlerror();
#define BIND(field, name) fake_.field = reinterpret_cast<decltype(fake_.field)>(dlsym(handle_, name))
    BIND(Reset, "FakeApiReset");
    BIND(Calls, "FakeApiCalls");
    BIND(SetResult, "FakeApiSetResult");
    BIND(LastInput, "FakeApiLastInput");
    BIND(SendListEnds, "FakeApiSendListEnds");
    BIND(AddDevice, "FakeApiAddDevice");
    BIND(AddDuringDeviceList, "FakeApiAddDuringDeviceList");
    BIND(AddRuleRecord, "FakeApiAddRuleRecord");
    BIND(AddRuleWithTags, "FakeApiAddRuleWithTags");
    BIND(AddClient, "FakeApiAddClient");
    BIND(Emit, "FakeApiEmit");
    BIND(SetSsl, "FakeApiSetSsl");
    BIND(SetPassword, "FakeApiSetPassword");
    BIND(SetAlias, "FakeApiSetAlias");
    BIND(SetOptions, "FakeApiSetOptions");
    BIND(SetTcpPort, "FakeApiSetTcpPort");
    BIND(SetTcpPortState, "FakeApiSetTcpPortState");
    BIND(SetLogPath, "FakeApiSetLogPath");
    BIND(SetLink, "FakeApiSetLink");
    BIND(SetFileError, "FakeApiSetFileError");
    BIND(SetSslError, "FakeApiSetSslError");
#undef BIND
    ASSERT_NE(fake_.Reset, nullptr);
    // The library may still be loaded from before with its old state, so it is cleared before the
    // test adds anything.
    fake_.Reset();
  }

  // Runs the utility with these arguments (the program name is added).
  Result Run(std::initializer_list<std::u16string> args) {
    std::vector<std::u16string> all{u"kelvardcli"};
    all.insert(all.end(), args.begin(), args.end());
    return RunArgs(all);
  }
  // Takes the complete argument list, program name included. Run({u"listrules"}) arrives here as
  // two texts, giving an argc of 2 and an argv of three entries, the last one null.
  Result RunArgs(const std::vector<std::u16string>& all) {
    std::vector<const char16_t*> argv;
    // The pointers borrow from `all`, which must stay unchanged until the run is over.
    for (const auto& a : all) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Result r{};
    CliSetSink(
        [](CliStream stream, std::string_view s, void* ctx) {
          // The sink captures nothing and reaches the result through ctx. Each piece is stored
          // twice, in `out` and in the text of its own stream, which keeps the order between the
          // streams.
          Result* res = static_cast<Result*>(ctx);
          res->out.append(s);
          (stream == CliStream::kErr ? res->stdErr : res->stdOut).append(s);
        },
        &r);
    {
      // The inner scope destroys the utility while the sink is still set, so output from its
      // destructor is collected too.
      CKelvardCli cli;
      cli.SetHostResolver(&FakeResolve);
      cli.SetListTimeout(listTimeoutMs_);
      r.code = cli.Run(static_cast<int>(all.size()), argv.data());
    }
    // The sink points at the local `r`, so it has to be removed before this function returns.
    CliSetSink(nullptr, nullptr);
    return r;
  }

  // 127.0.0.1 is "hostA"; nothing else resolves.
  static bool FakeResolve(DWORD address, std::string* host) {
    // The address has its bytes in network order: 7F 00 00 01 read as a little-endian number is
    // 0x0100007F.
    if (address != 0x0100007Fu) return false;
    *host = "hostA";
    return true;
  }

  std::string Calls() const { return fake_.Calls(); }

  kvtest::ScopedRoot root_;
  std::string libPath_;
  void* handle_ = nullptr;
  FakeApi fake_{};
  // Handed to the utility at every run; a test that waits for a list to time out can lower it
  // first.
  DWORD listTimeoutMs_ = 15000;
};

// ---- Records --------------------------------------------------------------------------

inline void SetWide(void* field, size_t chars, std::u16string_view text) {
  // `chars` includes the terminator: a text of 300 units in a field of 256 is cut to 255, and the
  // zero goes to byte 510. Units after the terminator are left as they were. Copying by bytes
  // works for a field at any alignment.
  const size_t n = std::min(text.size(), chars - 1);
  std::memcpy(field, text.data(), n * 2);
  std::memset(static_cast<char*>(field) + 2 * n, 0, 2);
}

// Only the id lacks a default, so a test states the id and whatever else it is about.
struct DeviceSpec {
  DWORD id;
  DWORD parent = 0xFFFFFFFFu;
  WORD vid = 0x046d, pid = 0xc52b, rev = 0x1201;
  std::string serial;
  ULONGLONG location = 0x0401;
  DWORD state = 7;
  std::u16string name = u"USB Receiver";
  std::u16string nick;
  DWORD client = 0xFFFFFFFFu;
  std::u16string alias;
};

inline ApiDeviceRecord MakeDevice(const DeviceSpec& s) {
  ApiDeviceRecord r;
  // Zeroing first gives the fields not set below a known value and ends the serial, which is
  // copied without a terminator and for that reason limited to 255 bytes.
  std::memset(&r, 0, sizeof(r));
  r.nDeviceId = s.id;
  r.nParentId = s.parent;
  r.wVid = s.vid;
  r.wPid = s.pid;
  r.wRevision = s.rev;
  std::memcpy(r.szSerial, s.serial.data(), std::min<size_t>(s.serial.size(), 255));
  r.u64PortLocation = s.location;
  r.dwState = s.state;
  SetWide(reinterpret_cast<char*>(&r) + offsetof(ApiDeviceRecord, szName), 256, s.name);
  SetWide(reinterpret_cast<char*>(&r) + offsetof(ApiDeviceRecord, szNickName), 256, s.nick);
  r.dwClientAddress = s.client;
  SetWide(reinterpret_cast<char*>(&r) + offsetof(ApiDeviceRecord, szClientIdentify), 256, s.alias);
  return r;
}

// The defaults describe an enabled, permanent Share rule; with caching at 10 its details show no
// "Approximation".
struct RuleSpec {
  DWORD id;
  WORD vid = 0xFFFF, pid = 0xFFFF, rev = 0xFFFF;
  WORD cls = 0xFFFF, sub = 0xFFFF, proto = 0xFFFF;
  std::string serial;
  ULONGLONG location = ~0ULL;
  std::u16string name = u"Rule";
  BYTE share = 1;
  BYTE enable = 1;
  BYTE force = 0;
  BYTE ttl = 0;
  DWORD tsmask = 0;
  DWORD protectedWord = 0;
  std::u16string newName, newSerial;
  DWORD caching = 10;
  DWORD postpone = 0;
};

inline ApiRuleRecord MakeRule(const RuleSpec& s) {
  ApiRuleRecord r;
  std::memset(&r, 0, sizeof(r));
  r.nRuleId = s.id;
  r.wVid = s.vid;
  r.wPid = s.pid;
  r.wRevision = s.rev;
  r.wClass = s.cls;
  r.wSubClass = s.sub;
  r.wProtocol = s.proto;
  std::memcpy(r.szSerial, s.serial.data(), std::min<size_t>(s.serial.size(), 255));
  r.u64PortLocation = s.location;
  SetWide(reinterpret_cast<char*>(&r) + offsetof(ApiRuleRecord, szRuleName), 256, s.name);
  r.bShare = s.share;
  r.bEnable = s.enable;
  r.bForceDisconnect = s.force;
  r.bRuleTTL = s.ttl;
  r.dwTSmask = s.tsmask;
  // Sets the flag alone: the record's password text stays empty.
  r.dwPasswordProtected = s.protectedWord;
  SetWide(reinterpret_cast<char*>(&r) + offsetof(ApiRuleRecord, szNewName), 256, s.newName);
  SetWide(reinterpret_cast<char*>(&r) + offsetof(ApiRuleRecord, szNewSerial), 256, s.newSerial);
  r.dwCachingLevel = s.caching;
  r.dwPostponeShare = s.postpone;
  // RuleSpec has no member for this or the next field, so every rule made here has the same values
  // in them.
  r.dwIsochCachingTime = 150;
  r.Interfaces[0] = 0xFFFFFFFFu;
  return r;
}

// Reads back what SetWide writes. It stops at the first zero or after `chars` units, so an
// unterminated field is returned whole without reading past it.
inline std::u16string WideField(const void* field, size_t chars) {
  std::u16string s;
  const char* p = static_cast<const char*>(field);
  for (size_t i = 0; i < chars; ++i) {
    char16_t c;
    std::memcpy(&c, p + 2 * i, 2);
    if (!c) break;
    s.push_back(c);
  }
  return s;
}
// For the 256-unit wide texts only; szSerial holds single bytes and would be misread. `rec` must
// be an object with an address, not a temporary.
#define RULE_TEXT(rec, f) WideField(reinterpret_cast<const char*>(&(rec)) + offsetof(ApiRuleRecord, f), 256)
