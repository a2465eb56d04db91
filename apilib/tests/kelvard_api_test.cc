// The API library end to end: loaded by name like the utility and the console load it, talking
// to a CApiPipeServer in this process whose commands a fake handler answers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "apilib/kelvard_api.h"
#include "foundation/yorbkit/attributes.h"
#include "pal/byte_order.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "service/api_pipe_server.h"
#include "service/tests/api_fake_handler.h"

namespace {

// The bound function table, as a control program keeps it.
struct Api {
  void* module = nullptr;
#define KV_FN(name) name##_fn name = nullptr;
  KV_FN(ZqVenApiInit) KV_FN(ZqVenApiInitEx) KV_FN(ZqVenCleanUp) KV_FN(ZqVenGetDeviceList)
  KV_FN(ZqVenGetInterfacesList) KV_FN(ZqVenGetRulesList) KV_FN(ZqVenShareDevice)
  KV_FN(ZqVenEditNickName) KV_FN(ZqVenAddRule) KV_FN(ZqVenEditRule) KV_FN(ZqVenGetServerTCP)
  KV_FN(ZqVenGetPortList) KV_FN(ZqVenGetPortName) KV_FN(ZqVenGetAliasSettings)
  KV_FN(ZqVenGetAdditionalOptions) KV_FN(ZqVenSetPassword) KV_FN(ZqVenGetPassword)
  KV_FN(ZqVenConnectToClient) KV_FN(ZqVenGetClientsList) KV_FN(ZqVenLogSetLevel)
  KV_FN(ZqVenExportSettingsW) KV_FN(ZqVenImportSettingsW) KV_FN(ZqVenLogClear)
  KV_FN(ZqVenGetServerTCPState)
#undef KV_FN

  bool Bind() {
    module = dlopen(KELVARD_API_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!module) return false;
    bool ok = true;
#define KV_BIND(name) ok = ok && (name = reinterpret_cast<name##_fn>(dlsym(module, #name)));
    KV_BIND(ZqVenApiInit) KV_BIND(ZqVenApiInitEx) KV_BIND(ZqVenCleanUp) KV_BIND(ZqVenGetDeviceList)
    KV_BIND(ZqVenGetInterfacesList) KV_BIND(ZqVenGetRulesList) KV_BIND(ZqVenShareDevice)
    KV_BIND(ZqVenEditNickName) KV_BIND(ZqVenAddRule) KV_BIND(ZqVenEditRule) KV_BIND(ZqVenGetServerTCP)
    KV_BIND(ZqVenGetPortList) KV_BIND(ZqVenGetPortName) KV_BIND(ZqVenGetAliasSettings)
    KV_BIND(ZqVenGetAdditionalOptions) KV_BIND(ZqVenSetPassword) KV_BIND(ZqVenGetPassword)
    KV_BIND(ZqVenConnectToClient) KV_BIND(ZqVenGetClientsList) KV_BIND(ZqVenLogSetLevel)
    KV_BIND(ZqVenExportSettingsW) KV_BIND(ZqVenImportSettingsW) KV_BIND(ZqVenLogClear)
    KV_BIND(ZqVenGetServerTCPState)
#undef KV_BIND
    return ok;
  }
};

DWORD Get32(const BYTE* p) { return pal::GetLe32(p); }

// Every event the callback saw, its record copied.
struct Events {
  struct Event {
    DWORD type;
    std::vector<BYTE> record;
  };
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Event> all;
  std::function<void(DWORD type, const BYTE* record)> hook;

  static void Callback(uint32_t type, const void* record, void* context) {
    Events* self = static_cast<Events*>(context);
    const BYTE* r = static_cast<const BYTE*>(record);
    size_t n = 0;
    switch (type) {
      case eApiNotifyDevice: case eApiNotifyInterface: n = sizeof(ApiDeviceRecord); break;
      case eApiNotifyRule: n = sizeof(ApiRuleRecord) + 4 + Get32(r + sizeof(ApiRuleRecord)); break;
      case eApiNotifyCallbackClient: n = sizeof(ApiCallbackRecord); break;
      case eApiNotifyTcpPortState: case eApiNotifySharingFailed: n = 4; break;
      default: n = 0; break;
    }
    if (n && reinterpret_cast<uintptr_t>(record) % 4 != 0) n = 0;  // must come aligned
    if (self->hook) self->hook(type, r);
    std::lock_guard<std::mutex> g(self->lock);
    self->all.push_back({type, std::vector<BYTE>(r, r + n)});
    self->cv.notify_all();
  }
  // Waits for an event of the type whose record satisfies pred; its index, or -1.
  int WaitFor(DWORD type, std::function<bool(const std::vector<BYTE>&)> pred = nullptr,
              size_t from = 0) {
    std::unique_lock<std::mutex> g(lock);
    int found = -1;
    cv.wait_for(g, std::chrono::seconds(20), [&] {
      for (size_t i = from; i < all.size(); ++i)
        if (all[i].type == type && (!pred || pred(all[i].record))) {
          found = int(i);
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Event> Snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return all;
  }
};

bool IdIs(const std::vector<BYTE>& r, size_t off, DWORD id) {
  return r.size() >= off + 4 && Get32(r.data() + off) == id;
}

ApiDeviceFacts Device(DWORD id, DWORD parent) {
  ApiDeviceFacts f;
  f.nUniqId = id;
  f.nParentId = parent;
  f.strName = u"device " + std::u16string(1, char16_t(u'0' + id));
  return f;
}

class ApiLibraryTest : public ::testing::Test {
 protected:
  static Api& Lib() {
    static Api api;
    static bool bound = api.Bind();
    EXPECT_TRUE(bound) << dlerror();
    return api;
  }
  void SetUp() override {
    ASSERT_TRUE(Lib().module);
    handler.devices = {Device(1, kWholeDevice), Device(2, kWholeDevice), Device(3, 1)};
    UsbDevRule rule;
    rule.RuleId = 40;
    handler.rules.push_back(rule);
  }
  void StartServer() {
    server = std::make_unique<CApiPipeServer>(kApiUserPipeName, kApiAdminPipeName, FALSE, 100,
                                              new yorbkit::CYorbSecattrLocalLI(),
                                              new yorbkit::CYorbSecattrAdmin(), 1024, 1024);
    handler.pServer = server.get();
    server->SetCommandHandler(&handler);
    server->Run();
  }
  void TearDown() override {
    Lib().ZqVenCleanUp();
    if (server) server->Stop();
  }
  void InitExtended() {
    const uint32_t options = 1;
    ASSERT_EQ(Lib().ZqVenApiInitEx(&Events::Callback, &events, &options), 0u);
    ASSERT_GE(events.WaitFor(eApiNotifyConnected), 0);
  }

  kvtest::ScopedRoot root;
  FakeApiHandler handler;
  std::unique_ptr<CApiPipeServer> server;
  Events events;
};

TEST_F(ApiLibraryTest, ListsArriveThroughTheCallback) {
  StartServer();
  InitExtended();
  Api& api = Lib();

  ASSERT_EQ(api.ZqVenGetDeviceList(), 0u);
  int end = events.WaitFor(eApiNotifyDevice, [](auto& r) { return IdIs(r, 288, 0xFFFFFFFF); });
  ASSERT_GE(end, 0);
  std::vector<DWORD> ids;
  for (auto& e : events.Snapshot())
    if (e.type == eApiNotifyDevice) ids.push_back(Get32(e.record.data() + 288));
  EXPECT_EQ(ids, (std::vector<DWORD>{1, 2, 0xFFFFFFFF}));

  ASSERT_EQ(api.ZqVenGetInterfacesList(1), 0u);
  ASSERT_GE(events.WaitFor(eApiNotifyInterface, [](auto& r) { return IdIs(r, 288, 3); }), 0);
  ASSERT_GE(events.WaitFor(eApiNotifyInterface, [](auto& r) { return IdIs(r, 288, 0xFFFFFFFF); }), 0);

  // Rule records come with their tag text, as this session asked at its start.
  ASSERT_EQ(api.ZqVenGetRulesList(), 0u);
  int rule = events.WaitFor(eApiNotifyRule, [](auto& r) { return IdIs(r, 0, 40); });
  ASSERT_GE(rule, 0);
  std::vector<BYTE> rec = events.Snapshot()[rule].record;
  ASSERT_EQ(rec.size(), 3380u + 4 + 8 + 20);
  EXPECT_EQ(ApiReadWide(rec.data() + 3392, 10), u"alpha,beta");
  ASSERT_GE(events.WaitFor(eApiNotifyRule, [](auto& r) { return IdIs(r, 0, 0xFFFFFFFF); }), 0);

  // A change the service announces on its own.
  EXPECT_TRUE(server->SendSharingFailed(7));
  ASSERT_GE(events.WaitFor(eApiNotifySharingFailed, [](auto& r) { return IdIs(r, 0, 7); }), 0);
}

TEST_F(ApiLibraryTest, CommandsAndTheirOutputs) {
  StartServer();
  InitExtended();
  Api& api = Lib();

  handler.shareResult = eApiResultNotFound;
  EXPECT_EQ(api.ZqVenShareDevice(5), eApiResultNotFound);
  EXPECT_TRUE(handler.Called("Share 5"));

  uint16_t port = 0;
  EXPECT_EQ(api.ZqVenGetServerTCP(&port), 0u);
  EXPECT_EQ(port, 33000);
  // Whether the service listens there.
  uint32_t portState = 7;
  EXPECT_EQ(api.ZqVenGetServerTCPState(&portState), 0u);
  EXPECT_EQ(portState, 0u);
  handler.tcpPortState = 1;
  EXPECT_EQ(api.ZqVenGetServerTCPState(&portState), 0u);
  EXPECT_EQ(portState, kApiTcpPortInUse);
  handler.tcpPortState = 0;

  char16_t name[256];
  EXPECT_EQ(api.ZqVenGetPortName(0x0201, name), 0u);
  EXPECT_EQ(std::u16string(name), u"front left");
  name[0] = u'?';
  EXPECT_EQ(api.ZqVenGetPortName(0x0301, name), eApiResultNotFound);
  EXPECT_EQ(name[0], u'?');  // outputs only on success

  handler.ports = {0x01, 0x0201, 0x030201};
  uint32_t count = 0;
  ASSERT_EQ(api.ZqVenGetPortList(nullptr, &count), 0u);
  ASSERT_EQ(count, 3u);
  std::vector<uint64_t> ports(count);
  ASSERT_EQ(api.ZqVenGetPortList(ports.data(), &count), 0u);
  EXPECT_EQ(ports, (std::vector<uint64_t>{0x01, 0x0201, 0x030201}));
  count = 2;
  EXPECT_EQ(api.ZqVenGetPortList(ports.data(), &count), eApiResultBufferTooSmall);

  char16_t alias[512] = {};
  uint32_t show = 0, fixed = 0;
  EXPECT_EQ(api.ZqVenGetAliasSettings(alias, 512, &show, 1, &fixed), 0u);
  EXPECT_EQ(std::u16string(alias), u"bench");
  EXPECT_EQ(show, 1u);
  EXPECT_EQ(fixed, 1u);
  EXPECT_EQ(api.ZqVenGetAliasSettings(nullptr, 0, &show, 0, nullptr), 0u);

  ApiAdditionalOptions o{};
  EXPECT_EQ(api.ZqVenGetAdditionalOptions(&o), 0u);
  EXPECT_EQ(o.dwPingInterval, 15u);
  EXPECT_EQ(o.dwPingTimeout, 45u);
  EXPECT_EQ(o.dwPreventSleep, 2u);

  EXPECT_EQ(api.ZqVenEditNickName(5, u"my stick"), 0u);
  EXPECT_EQ(handler.lastText, u"my stick");
  EXPECT_EQ(api.ZqVenEditNickName(6, u"x"), eApiResultNotFound);

  // A rule packet with one tag item.
  std::vector<BYTE> packet(sizeof(ApiRuleRecord) + 4 + 8 + 6, 0);
  auto put = [&](size_t off, DWORD v) { for (int i = 0; i < 4; ++i) packet[off + i] = BYTE(v >> (8 * i)); };
  put(2352, 0xFFFFFFFF);
  put(3380, 14);
  put(3384, 1);
  put(3388, 6);
  std::memcpy(packet.data() + 3392, u"t,u", 6);
  EXPECT_EQ(api.ZqVenAddRule(packet.data()), 0u);
  EXPECT_TRUE(handler.lastTagsPresent);
  EXPECT_EQ(handler.lastTags, u"t,u");
  EXPECT_EQ(api.ZqVenEditRule(99, packet.data()), eApiResultNotFound);
  EXPECT_TRUE(handler.Called("EditRule 99"));
}

TEST_F(ApiLibraryTest, AdministratorCommandsGoThroughTheAdministratorPipe) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  StartServer();
  InitExtended();
  Api& api = Lib();
  // The hosts the service dials are chosen by administrators.
  EXPECT_EQ(api.ZqVenConnectToClient(u"127.0.0.1", 33001, nullptr, u"hi"), 0u);
  EXPECT_TRUE(handler.Called("ConnectToClient 33001 0"));
  PasswordSettings set{};
  set.UsePassword = 1;
  ApiWriteWide(set.Password, 256, u"open sesame");
  EXPECT_EQ(api.ZqVenSetPassword(&set), 0u);
  EXPECT_EQ(std::u16string(handler.password.Password), u"open sesame");
  // Whether a password is used, never the password.
  PasswordSettings got{};
  EXPECT_EQ(api.ZqVenGetPassword(&got), 0u);
  EXPECT_EQ(got.UsePassword, 1u);
  EXPECT_EQ(std::u16string(got.Password), u"");
  EXPECT_TRUE(kvtest::WaitUntil([&] { return server->AdminClientCount() == 1; }));
}

// Export and import hand the service a file the calling program opened itself: a regular file
// reaches the handler as a descriptor, also through a link (followed with the program's own
// rights); a FIFO, a folder, /dev/null, a link to a FIFO or a missing file never leave the
// program (and nothing waits on the FIFO).
TEST_F(ApiLibraryTest, ExportAndImportPassTheProgramsOwnFile) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  StartServer();
  InitExtended();
  Api& api = Lib();
  const std::string file = root.path() + "/settings.xml";
  EXPECT_EQ(api.ZqVenExportSettingsW(PalUtf8ToUtf16(file).c_str()), 0u);
  EXPECT_TRUE(handler.Called("Export"));
  EXPECT_GE(handler.lastFd, 0);
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);  // made by the program, with its rights
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A refused export leaves no empty file behind; a file that was there stays.
  handler.exportResult = 1;
  const std::string refused = root.path() + "/refused.xml";
  EXPECT_EQ(api.ZqVenExportSettingsW(PalUtf8ToUtf16(refused).c_str()), 1u);
  EXPECT_NE(stat(refused.c_str(), &st), 0);
  EXPECT_EQ(api.ZqVenExportSettingsW(PalUtf8ToUtf16(file).c_str()), 1u);
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  handler.exportResult = 0;
  // The fake handler refuses every import: its result comes back.
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(file).c_str()), 1u);
  EXPECT_TRUE(handler.Called("Import"));
  const std::string link = root.path() + "/link.xml";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  handler.ClearCalls();
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(link).c_str()), 1u);
  EXPECT_TRUE(handler.Called("Import"));

  const std::string fifo = root.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifoLink = root.path() + "/fifo-link.xml";
  ASSERT_EQ(symlink(fifo.c_str(), fifoLink.c_str()), 0);
  handler.ClearCalls();
  for (const std::string& bad : {fifo, fifoLink, root.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(bad).c_str()), eApiResultInvalidParameter);
  }
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(root.path() + "/missing").c_str()), eApiResultFail);
  EXPECT_EQ(api.ZqVenImportSettingsW(u""), eApiResultInvalidParameter);
  EXPECT_FALSE(handler.Called("Import"));
}

// The reason the service gives for a refused import (the parser's message with its line)
// reaches the program, cut to its buffer; an import refused without one, or before it reached
// the service, leaves none.
TEST_F(ApiLibraryTest, ARefusedImportSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  StartServer();
  InitExtended();
  Api& api = Lib();
  auto reason = reinterpret_cast<ZqVenGetImportError_fn>(dlsym(api.module, "ZqVenGetImportError"));
  ASSERT_NE(reason, nullptr);
  const std::string file = root.path() + "/bad.xml";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<xml\n<<", f);
  std::fclose(f);
  auto text = [&](uint32_t chars) {
    std::vector<char16_t> buffer(chars + 1, u'#');
    EXPECT_EQ(reason(buffer.data(), chars), 0u);
    return std::u16string(buffer.data());
  };
  handler.importWhy = u"The file is not well-formed XML: not well-formed (invalid token) at line 2.";
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(file).c_str()), 1u);
  EXPECT_EQ(text(512), handler.importWhy);
  EXPECT_EQ(text(9), u"The file");
  EXPECT_EQ(reason(nullptr, 9), eApiResultInvalidParameter);
  // Refused without a reason; refused before reaching the service.
  handler.importWhy.clear();
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(file).c_str()), 1u);
  EXPECT_EQ(text(512), u"");
  handler.importWhy = u"never sent";
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(root.path() + "/missing").c_str()), eApiResultFail);
  EXPECT_EQ(text(512), u"");
}

// An import the service took, but not as the file stands, reports what it did not take, one
// line each; lines that do not fit the reply end in a line that says how many more the
// service's log holds.
TEST_F(ApiLibraryTest, ATakenImportSaysWhatItDidNotTake) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  StartServer();
  InitExtended();
  Api& api = Lib();
  auto reason = reinterpret_cast<ZqVenGetImportError_fn>(dlsym(api.module, "ZqVenGetImportError"));
  ASSERT_NE(reason, nullptr);
  const std::string file = root.path() + "/settings.xml";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("<xml version=\"3\"></xml>", f);
  std::fclose(f);
  auto text = [&] {
    std::vector<char16_t> buffer(8192, u'#');
    EXPECT_EQ(reason(buffer.data(), 8192), 0u);
    return std::u16string(buffer.data());
  };
  handler.importResult = 0;
  handler.importWhy =
      u"The TCP port \"0\" is not a port (1 to 65535); the port is not imported.\nLine two.";
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(file).c_str()), 0u);
  EXPECT_EQ(text(), handler.importWhy);
  // 100 lines of 40 characters do not fit one reply.
  std::u16string many;
  for (int i = 0; i < 100; ++i) {
    std::u16string line = u"Warning " + PalUtf8ToUtf16(std::to_string(1000 + i)) + u" ";
    line.resize(40, u'x');
    many += (i ? u"\n" : u"") + line;
  }
  handler.importWhy = many;
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(file).c_str()), 0u);
  const std::u16string got = text();
  const size_t last = got.rfind(u'\n');
  ASSERT_NE(last, std::u16string::npos);
  const std::u16string head = got.substr(0, last);
  const size_t kept = std::count(head.begin(), head.end(), u'\n') + 1;
  EXPECT_GT(kept, 10u);
  EXPECT_LT(kept, 100u);
  EXPECT_EQ(head, many.substr(0, head.size()));
  EXPECT_EQ(many[head.size()], u'\n');  // whole lines only
  EXPECT_EQ(got.substr(last + 1),
            PalUtf8ToUtf16(std::to_string(100 - kept)) + u" more lines are in the service log.");
  // Taken as it stands: nothing.
  handler.importWhy.clear();
  EXPECT_EQ(api.ZqVenImportSettingsW(PalUtf8ToUtf16(file).c_str()), 0u);
  EXPECT_EQ(text(), u"");
}

// A file the program cannot open never reaches the service, and errno says why (the last
// error would stay inside the library); after any other outcome errno is 0.
TEST_F(ApiLibraryTest, AFileTheProgramCannotOpenLeavesWhyInErrno) {
  StartServer();
  InitExtended();
  Api& api = Lib();
  const std::string plain = root.path() + "/plain";
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string fifo = root.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    bool exporting;
    std::string path;
    uint32_t result;
    int error;
  } rows[] = {
      {true, root.path() + "/no/such/folder.xml", eApiResultFail, ENOENT},
      {true, plain + "/below-a-file.xml", eApiResultFail, ENOTDIR},
      {false, root.path() + "/missing.xml", eApiResultFail, ENOENT},
      {false, fifo, eApiResultInvalidParameter, 0},  // opened, refused: nothing to tell
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    errno = EINTR;  // whatever came before
    const std::u16string path = PalUtf8ToUtf16(row.path);
    const uint32_t r = row.exporting ? api.ZqVenExportSettingsW(path.c_str())
                                     : api.ZqVenImportSettingsW(path.c_str());
    const int error = errno;
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(error, row.error);
  }
  EXPECT_FALSE(handler.Called("Export"));
  EXPECT_FALSE(handler.Called("Import"));
}

TEST_F(ApiLibraryTest, CallsFromInsideTheCallbackAreAnswered) {
  StartServer();
  std::atomic<DWORD> inner{0xFFFF};
  std::atomic<int> port{0};
  events.hook = [&](DWORD type, const BYTE*) {
    if (type != eApiNotifySharingFailed) return;
    uint16_t p = 0;
    inner = Lib().ZqVenGetServerTCP(&p);
    port = p;
  };
  InitExtended();
  EXPECT_TRUE(server->SendSharingFailed(1));
  ASSERT_GE(events.WaitFor(eApiNotifySharingFailed), 0);
  EXPECT_EQ(inner.load(), 0u);
  EXPECT_EQ(port.load(), 33000);
  // Cleaning up from inside the callback is refused instead of waiting for itself.
  std::atomic<DWORD> cleanup{0xFFFF};
  events.hook = [&](DWORD type, const BYTE*) {
    if (type == eApiNotifySharingFailed) cleanup = Lib().ZqVenCleanUp();
  };
  EXPECT_TRUE(server->SendSharingFailed(2));
  ASSERT_GE(events.WaitFor(eApiNotifySharingFailed, [](auto& r) { return IdIs(r, 0, 2); }), 0);
  EXPECT_EQ(cleanup.load(), eApiResultFail);
}

TEST_F(ApiLibraryTest, CleanUpWaitsForTheRunningCallback) {
  StartServer();
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> seq{0}, callbackDone{0}, cleanupDone{0};
  events.hook = [&](DWORD type, const BYTE*) {
    if (type != eApiNotifySharingFailed) return;
    std::unique_lock<std::mutex> g(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(20), [&] { return release; });
    callbackDone = ++seq;
  };
  InitExtended();
  EXPECT_TRUE(server->SendSharingFailed(3));
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::thread t([&] {
    EXPECT_EQ(Lib().ZqVenCleanUp(), 0u);
    cleanupDone = ++seq;
  });
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_GT(callbackDone.load(), 0);
  EXPECT_LT(callbackDone.load(), cleanupDone.load());
  // The session is over: calls answer "not ready" and a second clean-up is harmless.
  EXPECT_EQ(Lib().ZqVenGetDeviceList(), eApiResultNotReady);
  EXPECT_EQ(Lib().ZqVenCleanUp(), 0u);
}

// A gate a test opens once; waits give up after a generous deadline so that a fault fails the
// test instead of hanging it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> g(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A service that takes the request but does not answer: after the library's reply time (made
// 1 s here by its test setting, and waited for) the call fails with result 1; events keep
// coming meanwhile, and the answer that comes late is taken for no other request.
TEST_F(ApiLibraryTest, ARequestWithoutReplyFailsAfterTheReplyTime) {
  StartServer();
  Gate reply, entered;
  std::atomic<bool> lateDone{false};
  handler.onShare = [&](DWORD id) {
    if (id != 7) return;
    entered.Open();
    reply.Wait();
    lateDone = true;
  };
  InitExtended();
  // Only this call has the short time: the other requests of the test get the full one.
  struct ShortReplyTime {
    ShortReplyTime() { setenv("KELVARD_API_REPLY_MS", "1000", 1); }
    ~ShortReplyTime() { End(); }
    void End() { unsetenv("KELVARD_API_REPLY_MS"); }
  } shortReplyTime;
  const auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return Lib().ZqVenShareDevice(7); });
  ASSERT_TRUE(entered.Wait());
  EXPECT_TRUE(server->SendSharingFailed(4));
  EXPECT_GE(events.WaitFor(eApiNotifySharingFailed, [](auto& r) { return IdIs(r, 0, 4); }), 0);
  const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - start;
  shortReplyTime.End();
  handler.shareResult = eApiResultNotFound;  // what the late answer carries
  reply.Open();
  ASSERT_TRUE(ended) << "the call waited beyond its reply time";
  EXPECT_EQ(call.get(), eApiResultFail);
  EXPECT_GE(waited, std::chrono::milliseconds(1000)) << "the call ended before its reply time";

  ASSERT_TRUE(kvtest::WaitUntil([&] { return lateDone.load(); }));
  handler.shareResult = 0;
  EXPECT_EQ(Lib().ZqVenShareDevice(8), 0u);
  uint16_t port = 0;
  EXPECT_EQ(Lib().ZqVenGetServerTCP(&port), 0u);
  EXPECT_EQ(port, 33000);
}

// The text ZqVenGetImportError gives now.
std::u16string ImportReason(Api& api) {
  auto reason = reinterpret_cast<ZqVenGetImportError_fn>(dlsym(api.module, "ZqVenGetImportError"));
  if (!reason) return u"(not bound)";
  std::vector<char16_t> buffer(1024, u'#');
  if (reason(buffer.data(), static_cast<uint32_t>(buffer.size())) != 0) return u"(failed)";
  return buffer.data();
}

std::u16string SettingsFile(const std::string& folder) {
  const std::string file = folder + "/settings.xml";
  std::FILE* f = std::fopen(file.c_str(), "w");
  if (!f) return u"";
  std::fputs("<xml version=\"3\"></xml>", f);
  std::fclose(f);
  return PalUtf8ToUtf16(file);
}

// An import's answer comes once the service has done the whole file, which may take far longer
// than a reply: it is waited for past the reply time (made 300 ms here; two requests that ran
// out of it while the import ran show that it passed), and what it says is the import's result.
TEST_F(ApiLibraryTest, AnImportsAnswerIsWaitedForPastTheReplyTime) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  StartServer();
  Gate importing, imported, answer;
  std::atomic<int> lateAnswers{0};
  handler.onImport = [&] {
    importing.Open();
    imported.Wait();
  };
  handler.onShare = [&](DWORD) {
    answer.Wait();
    ++lateAnswers;
  };
  handler.importResult = 0;
  InitExtended();
  const std::u16string file = SettingsFile(root.path());
  ASSERT_FALSE(file.empty());
  struct ShortReplyTime {
    ShortReplyTime() { setenv("KELVARD_API_REPLY_MS", "300", 1); }
    ~ShortReplyTime() { unsetenv("KELVARD_API_REPLY_MS"); }
  } shortReplyTime;
  auto call =
      std::async(std::launch::async, [&] { return Lib().ZqVenImportSettingsW(file.c_str()); });
  ASSERT_TRUE(importing.Wait());
  for (DWORD id : {7u, 8u}) EXPECT_EQ(Lib().ZqVenShareDevice(id), eApiResultFail) << id;
  imported.Open();
  const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  answer.Open();
  ASSERT_TRUE(ended);
  EXPECT_EQ(call.get(), 0u);
  EXPECT_EQ(ImportReason(Lib()), u"");
  ASSERT_TRUE(kvtest::WaitUntil([&] { return lateAnswers.load() == 2; }));
}

// An import whose answer does not come within its own wait (made 300 ms here) is not reported
// as a plain failure: the service has the file and may still be importing it.
TEST_F(ApiLibraryTest, AnImportWithoutAnswerSaysItMayStillComplete) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  StartServer();
  Gate imported;
  std::atomic<bool> importDone{false};
  handler.onImport = [&] {
    imported.Wait();
    importDone = true;
  };
  InitExtended();
  const std::u16string file = SettingsFile(root.path());
  ASSERT_FALSE(file.empty());
  setenv("KELVARD_API_FILE_REPLY_MS", "300", 1);
  EXPECT_EQ(Lib().ZqVenImportSettingsW(file.c_str()), eApiResultFail);
  unsetenv("KELVARD_API_FILE_REPLY_MS");
  EXPECT_EQ(ImportReason(Lib()),
            u"The service did not answer within 1 s; the import may still complete.");
  imported.Open();
  ASSERT_TRUE(kvtest::WaitUntil([&] { return importDone.load(); }));
}

// An administrator pipe whose service ends the connection when a request arrives (a service
// that stops in the middle of an import).
class ClosingAdminServer final : public CPipeServer {
 public:
  ClosingAdminServer() : CPipeServer(kApiAdminPipeName, FALSE, 4, nullptr, 1024, 1024) { Start(); }
  ~ClosingAdminServer() override { Stop(); }
  void OnData(CConnection* connection, DWORD size) override {
    std::vector<BYTE> request(size);
    DWORD got = 0;
    ReceiveInto(connection, request.data(), size, &got);
    CloseConnection(connection);
  }
};

// The connection ends before the import's answer: the outcome is not known, and it says so.
TEST_F(ApiLibraryTest, AnImportWhoseConnectionEndsSaysTheOutcomeIsNotKnown) {
  ClosingAdminServer admin;
  ASSERT_EQ(Lib().ZqVenApiInit(&Events::Callback, &events), 0u);
  const std::u16string file = SettingsFile(root.path());
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(Lib().ZqVenImportSettingsW(file.c_str()), eApiResultFail);
  EXPECT_EQ(ImportReason(Lib()),
            u"The connection to the service ended before its answer; whether the file was "
            u"imported is not known.");
}

// A callback that does not return holds back only the events behind it: calls from other
// threads get their replies, the service's sends are not held up, and once the callback
// returns every event arrives, in order.
TEST_F(ApiLibraryTest, ABlockedCallbackHoldsUpNoCallAndLosesNoEvent) {
  StartServer();
  Gate release, entered;
  events.hook = [&](DWORD type, const BYTE* r) {
    if (type != eApiNotifySharingFailed || Get32(r) != 1) return;
    entered.Open();
    release.Wait();
  };
  InitExtended();
  EXPECT_TRUE(server->SendSharingFailed(1));
  ASSERT_TRUE(entered.Wait());

  // More than a pipe holds: the library keeps reading while its callback waits.
  constexpr DWORD kQueued = 1000;
  auto sends = std::async(std::launch::async, [&] {
    bool all = true;
    for (DWORD id = 2; id <= kQueued + 1; ++id) all = server->SendSharingFailed(id) && all;
    return all;
  });
  auto calls = std::async(std::launch::async, [&] {
    uint16_t port = 0;
    const DWORD tcp = Lib().ZqVenGetServerTCP(&port);
    return tcp == 0 && port == 33000 && Lib().ZqVenShareDevice(3) == 0 &&
           Lib().ZqVenGetDeviceList() == 0;
  });
  const bool sent = sends.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool answered = calls.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release.Open();
  ASSERT_TRUE(sent) << "the service's sends waited for the callback";
  ASSERT_TRUE(answered) << "a call waited for the callback";
  EXPECT_TRUE(sends.get());
  EXPECT_TRUE(calls.get());

  ASSERT_GE(events.WaitFor(eApiNotifySharingFailed, [](auto& r) { return IdIs(r, 0, kQueued + 1); }), 0);
  std::vector<DWORD> ids;
  for (const auto& e : events.Snapshot())
    if (e.type == eApiNotifySharingFailed && e.record.size() >= 4) ids.push_back(Get32(e.record.data()));
  ASSERT_EQ(ids.size(), size_t(kQueued + 1));
  for (DWORD i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1) << i;
}

TEST_F(ApiLibraryTest, CallsFromManyThreadsEachGetTheirOwnReply) {
  StartServer();
  InitExtended();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        uint16_t port = 0;
        if (Lib().ZqVenGetServerTCP(&port) != 0 || port != 33000) ++wrong;
        char16_t name[256];
        if (Lib().ZqVenGetPortName(t % 2 ? 0x0201 : 0x0301, name) != (t % 2 ? 0u : 5u)) ++wrong;
        if (Lib().ZqVenGetDeviceList() != 0) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ApiLibraryTest, LinkLossAndReturnAreReported) {
  StartServer();
  InitExtended();
  size_t mark = events.Snapshot().size();
  server->Stop();
  ASSERT_GE(events.WaitFor(eApiNotifyLinkLost, nullptr, mark), 0);
  mark = events.Snapshot().size();
  server->Run();
  ASSERT_GE(events.WaitFor(eApiNotifyConnected, nullptr, mark), 0);
  EXPECT_EQ(Lib().ZqVenGetDeviceList(), 0u);
  ASSERT_GE(events.WaitFor(eApiNotifyDevice, [](auto& r) { return IdIs(r, 288, 0xFFFFFFFF); }, mark), 0);
}

TEST_F(ApiLibraryTest, WithoutTheServiceCallsReportNotConnected) {
  // A request keeps trying to reach the service for up to 3 s, or its reply time when that is
  // shorter: a short one spares the test the full wait.
  struct ShortReplyTime {
    ShortReplyTime() { setenv("KELVARD_API_REPLY_MS", "300", 1); }
    ~ShortReplyTime() { unsetenv("KELVARD_API_REPLY_MS"); }
  } shortReplyTime;
  ASSERT_EQ(Lib().ZqVenApiInit(&Events::Callback, &events), 0u);
  ASSERT_GE(events.WaitFor(eApiNotifyLinkLost), 0);
  EXPECT_EQ(Lib().ZqVenShareDevice(1), eApiResultNotConnected);
  EXPECT_EQ(Lib().ZqVenApiInit(&Events::Callback, &events), eApiResultAlreadyExists);
}

// A plain user's library: the user pipe serves it, administrator commands answer 8. The child
// is forked before this process has any thread and loads the library only after it has
// become the plain user.
TEST(ApiLibraryRights, PlainUserGetsAuthErrorForAdministratorCommands) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
#if defined(KELVARD_TSAN)
  // The child ends with _exit (it must not run the parent's exit-time work in its copy of the
  // process), so the library's ended threads are never joined there, which ThreadSanitizer
  // reports as a leak and turns into the child's exit code. What is checked here is access and
  // the client's lifetime (the sanitizer build covers the latter), not a data race.
  GTEST_SKIP() << "a forked child that ends with _exit leaves its threads to ThreadSanitizer";
#endif
  kvtest::ScopedRoot root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[1]);
    char go = 0;
    if (read(ready[0], &go, 1) != 1) _exit(20);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    Api api;
    if (!api.Bind()) _exit(11);
    Events events;
    if (api.ZqVenApiInit(&Events::Callback, &events) != 0) _exit(12);
    if (events.WaitFor(eApiNotifyConnected) < 0) _exit(13);
    int code = 0;
    PasswordSettings pwd{};
    if (api.ZqVenGetPassword(&pwd) != eApiResultAuthError) code |= 1;
    if (api.ZqVenSetPassword(&pwd) != eApiResultAuthError) code |= 2;
    // The log is the administrators' record: a plain user neither empties nor silences it.
    if (api.ZqVenLogSetLevel(0) != eApiResultAuthError) code |= 32;
    if (api.ZqVenLogClear() != eApiResultAuthError) code |= 64;
    // Nor chooses the hosts the service dials.
    if (api.ZqVenConnectToClient(u"127.0.0.1", 9, nullptr, nullptr) != eApiResultAuthError)
      code |= 128;
    uint16_t port = 0;
    if (api.ZqVenGetServerTCP(&port) != 0 || port != 33000) code |= 4;
    api.ZqVenCleanUp();
    _exit(code);
  }
  close(ready[0]);
  FakeApiHandler handler;
  CApiPipeServer server(kApiUserPipeName, kApiAdminPipeName, FALSE, 100,
                        new yorbkit::CYorbSecattrLocalLI(), new yorbkit::CYorbSecattrAdmin(),
                        1024, 1024);
  server.SetCommandHandler(&handler);
  server.Run();
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  close(ready[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1/2/32/64/128: not refused with 8, 4: user pipe not "
                                       "served, 10-13: child set-up failed";
  EXPECT_FALSE(handler.Called("SetPassword"));
  EXPECT_FALSE(handler.Called("ConnectToClient"));
  server.Stop();
}

}  // namespace

namespace {

// A user-pipe server that answers every request with one fixed reply: the request's length
// and id, result 0, and the payload given (what a faulty or hostile service might send).
class CannedReplyServer final : public CPipeServer {
 public:
  explicit CannedReplyServer(std::vector<BYTE> payload)
      : CPipeServer(kApiUserPipeName, FALSE, 4, nullptr, 1024, 1024), m_payload(std::move(payload)) {
    Start();  // m_payload is in place
  }
  ~CannedReplyServer() override { Stop(); }
  void OnData(CConnection* connection, DWORD size) override {
    std::vector<BYTE> request(size);
    DWORD got = 0;
    if (!ReceiveInto(connection, request.data(), size, &got) || got < kApiPayloadOffset) return;
    std::vector<BYTE> reply(kApiPayloadOffset + m_payload.size(), 0);
    const DWORD length = static_cast<DWORD>(reply.size());
    std::memcpy(reply.data(), &length, 4);
    std::memcpy(reply.data() + 4, request.data() + 4, 4);  // the request id
    const DWORD payloadSize = static_cast<DWORD>(m_payload.size());
    std::memcpy(reply.data() + offsetof(ApiPacket, dwPayloadSize), &payloadSize, 4);
    std::memcpy(reply.data() + kApiPayloadOffset, m_payload.data(), m_payload.size());
    SendTo(connection, reply.data(), length, 1);
  }

 private:
  std::vector<BYTE> m_payload;
};

}  // namespace

// A port list whose count claims more entries than the reply holds is refused, also when
// the count times the entry size passes 4 GiB (it must not wrap into a small length).
TEST_F(ApiLibraryTest, PortListCountBeyondTheReplyIsRefused) {
  struct Case {
    DWORD count;
    size_t entries;  // entries actually carried
  } cases[] = {{3, 2}, {0x20000000u, 0}, {0x20000001u, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<BYTE> payload(4 + 8 * c.entries, 0x11);
    std::memcpy(payload.data(), &c.count, 4);
    auto canned = std::make_unique<CannedReplyServer>(payload);
    ASSERT_EQ(Lib().ZqVenApiInit(&Events::Callback, &events), 0u);
    uint32_t count = 0;
    EXPECT_EQ(Lib().ZqVenGetPortList(nullptr, &count), uint32_t(eApiResultFail));
    EXPECT_EQ(count, 0u);
    Lib().ZqVenCleanUp();
    canned.reset();
  }
}

namespace {

// An administrator command that finds the administrator pipe refusing us drops the pipe
// client; another command may still be inside that client (retrying while the service was
// not there yet) and must keep it alive until it is done.
TEST(ApiLibraryRights, RefusedAdministratorPipeIsDroppedUnderARunningCommand) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
#if defined(KELVARD_TSAN)
  // The child ends with _exit (it must not run the parent's exit-time work in its copy of the
  // process), so the library's ended threads are never joined there, which ThreadSanitizer
  // reports as a leak and turns into the child's exit code. What is checked here is access and
  // the client's lifetime (the sanitizer build covers the latter), not a data race.
  GTEST_SKIP() << "a forked child that ends with _exit leaves its threads to ThreadSanitizer";
#endif
  kvtest::ScopedRoot root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(toParent[0]);
    close(toChild[1]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    // The change of user made the process undumpable, which hides its threads' state in
    // /proc from itself; the wait below reads it.
    if (prctl(PR_SET_DUMPABLE, 1) != 0) _exit(10);
    Api api;
    if (!api.Bind()) _exit(11);
    Events events;
    if (api.ZqVenApiInit(&Events::Callback, &events) != 0) _exit(12);
    // Commands run back to back on the administrator client, so that one of them is inside
    // the client whenever another finds the pipe refusing us and drops it.
    std::mutex m;
    int notConnected = 0;
    bool stop = false;
    bool unexpected = false;
    std::atomic<long> commandThread{0};
    std::thread a([&] {
      commandThread = syscall(SYS_gettid);
      for (;;) {
        {
          std::lock_guard<std::mutex> g(m);
          if (stop) break;
        }
        PasswordSettings pwd{};
        const uint32_t r = api.ZqVenGetPassword(&pwd);
        std::lock_guard<std::mutex> g(m);
        if (r == eApiResultNotConnected) {
          ++notConnected;
        } else if (r != eApiResultAuthError) {
          unexpected = true;
        }
      }
    });
    auto stopCommands = [&] {
      {
        std::lock_guard<std::mutex> g(m);
        stop = true;
      }
      a.join();
    };
    // The administrator client is made and a command retries on it: the command thread
    // pauses between the library's tries, or a command has already come back without a
    // service (and the next one retries).
    auto retrying = [&] {
      std::ifstream in("/proc/self/task/" + std::to_string(commandThread.load()) + "/syscall");
      long nr = -1;
      if (commandThread.load() != 0 && in >> nr && (nr == SYS_clock_nanosleep || nr == SYS_nanosleep))
        return true;
      std::lock_guard<std::mutex> g(m);
      return notConnected > 0;
    };
    if (!kvtest::WaitUntil(retrying, std::chrono::seconds(60))) {
      stopCommands();
      _exit(14);
    }
    char go = 'g';
    if (write(toParent[1], &go, 1) != 1 || read(toChild[0], &go, 1) != 1) _exit(13);
    // The service is up. Until the client has found its pipe refusing us, our command
    // retries on it too; then one command drops the client while the other may be inside.
    uint32_t second = eApiResultNotConnected;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (second == eApiResultNotConnected && std::chrono::steady_clock::now() < deadline) {
      PasswordSettings pwd{};
      second = api.ZqVenGetPassword(&pwd);
    }
    stopCommands();
    api.ZqVenCleanUp();
    int code = 0;
    if (unexpected) code |= 1;
    if (second != eApiResultAuthError) code |= 2;
    _exit(code);
  }
  close(toParent[1]);
  close(toChild[0]);
  char go = 0;
  ASSERT_EQ(read(toParent[0], &go, 1), 1);
  FakeApiHandler handler;
  CApiPipeServer server(kApiUserPipeName, kApiAdminPipeName, FALSE, 100,
                        new yorbkit::CYorbSecattrLocalLI(), new yorbkit::CYorbSecattrAdmin(),
                        1024, 1024);
  server.SetCommandHandler(&handler);
  server.Run();
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(toParent[0]);
  close(toChild[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "the client ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1/2: unexpected results, 10-14: child set-up failed, "
                                       "others: the sanitizer's report above";
  server.Stop();
}

}  // namespace
