// The API pipe server on real pipes: greetings, which pipe may run what, one bad client never
// harming another, notifications only to user-pipe clients in each client's form.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "foundation/yorbkit/attributes.h"
#include "pal/testing/testing.h"
#include "service/api_pipe_server.h"
#include "service/tests/api_fake_handler.h"
#include "service/tests/api_test_client.h"

namespace {

DWORD U32(const std::vector<BYTE>& m, size_t off) { return ApiTestClient::Get32(m.data() + off); }

ApiDeviceFacts Device(DWORD id) {
  ApiDeviceFacts f;
  f.nUniqId = id;
  f.strName = u"device";
  return f;
}

std::unique_ptr<CApiPipeServer> MakeServer() {
  return std::make_unique<CApiPipeServer>(kApiUserPipeName, kApiAdminPipeName, FALSE, 100,
                                          new yorbkit::CYorbSecattrLocalLI(),
                                          new yorbkit::CYorbSecattrAdmin(), 1024, 1024);
}

class ApiPipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = MakeServer();
    handler.pServer = server.get();
    server->SetCommandHandler(&handler);
    server->Run();
  }
  void TearDown() override {
    server->Stop();
  }
  std::unique_ptr<ApiTestClient> Connect(LPCWSTR pipe) {
    auto c = std::make_unique<ApiTestClient>(pipe);
    EXPECT_EQ(c->Start(), 0u);
    EXPECT_TRUE(c->IsConnected());
    return c;
  }

  kvtest::ScopedRoot root;
  FakeApiHandler handler;
  std::unique_ptr<CApiPipeServer> server;
};

TEST_F(ApiPipeServerTest, NewClientIsGreetedThenToldThePortIsInUse) {
  handler.tcpPortState = 1;
  auto a = Connect(kApiUserPipeName);
  std::vector<BYTE> first = a->Next();
  ASSERT_EQ(first.size(), kApiPacketSize);
  EXPECT_EQ(U32(first, 0), kApiPacketSize);
  EXPECT_EQ(U32(first, 4), 0u);
  EXPECT_EQ(first[12], eApiNotifyConnected);
  EXPECT_EQ(U32(first, 13), 0u);
  std::vector<BYTE> second = a->Next();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[12], eApiNotifyTcpPortState);
  EXPECT_EQ(U32(second, 13), 4u);
  EXPECT_EQ(U32(second, 21), 1u);

  // With the port free only the greeting comes; a later notification is next.
  handler.tcpPortState = 0;
  auto b = Connect(kApiUserPipeName);
  EXPECT_EQ(b->Next()[12], eApiNotifyConnected);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return server->UserClientCount() == 2; }));
  EXPECT_TRUE(server->SendSharingFailed(42));
  std::vector<BYTE> next = b->Next();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[12], eApiNotifySharingFailed);
  EXPECT_EQ(U32(next, 21), 42u);
}

TEST_F(ApiPipeServerTest, AdministratorCommandsRunOnlyThroughTheAdministratorPipe) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  auto user = Connect(kApiUserPipeName);
  auto admin = Connect(kApiAdminPipeName);
  const DWORD one = 1;
  std::vector<BYTE> r = user->Call(eApiSetDisableShareAll, &one, 4);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(U32(r, 17), eApiResultAuthError);
  EXPECT_EQ(handler.disableShareAll.load(), 0xFFFFFFFFu);
  r = admin->Call(eApiSetDisableShareAll, &one, 4);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(U32(r, 17), 0u);
  EXPECT_EQ(handler.disableShareAll.load(), 1u);

  handler.password.UsePassword = 1;
  ApiWriteWide(handler.password.Password, 256, u"pw");
  r = user->Call(eApiGetPassword);
  EXPECT_EQ(U32(r, 17), eApiResultAuthError);
  EXPECT_EQ(U32(r, 21), 0u);
  // The administrator learns whether a password is used, never the password.
  r = admin->Call(eApiGetPassword);
  EXPECT_EQ(U32(r, 17), 0u);
  EXPECT_EQ(U32(r, 21), 1u);
  EXPECT_EQ(ApiReadWide(r.data() + 25, 256), u"");

  CertificateSettings cert{};
  cert.UseSrvCertificates = 1;
  ApiWriteWide(cert.PathToSrvCert, 260, u"x-missing.pem");
  r = user->Call(eApiSslEnable, &cert, sizeof(cert));
  EXPECT_EQ(U32(r, 17), eApiResultAuthError);
  r = admin->Call(eApiSslEnable, &cert, sizeof(cert));
  EXPECT_EQ(U32(r, 17), eApiResultFail);
}

// The client runs in a child forked before the server has any thread, so the child's
// platform layer starts clean; it waits for the parent's word that the pipes are open.
TEST(ApiPipeServerRights, AdministratorPipeAdmitsNoOtherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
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
    // A plain user: the user pipe lets it in, the administrator pipe does not.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    int code = 0;
    struct Opener : CPipeClient {
      void Close(CConnection*) override {}
    } client;
    try {
      CPipeConnection* c = client.Connect(kApiUserPipeName, FALSE, nullptr, 5000);
      c->Release();
    } catch (yorbkit::CYorbException* e) {
      delete e;
      code |= 1;
    }
    try {
      CPipeConnection* c = client.Connect(kApiAdminPipeName, FALSE, nullptr, 5000);
      c->Release();
      code |= 2;
    } catch (yorbkit::CYorbException* e) {
      if (e->m_dwError != ERROR_ACCESS_DENIED) code |= 4;
      delete e;
    }
    _exit(code);
  }
  close(ready[0]);
  FakeApiHandler handler;
  auto server = MakeServer();
  server->SetCommandHandler(&handler);
  server->Run();
  ASSERT_EQ(write(ready[1], "g", 1), 1);
  close(ready[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: user pipe refused, 2: admin pipe admitted, "
                                       "4: admin pipe failed otherwise, 10: no setresuid";
  EXPECT_EQ(server->AdminClientCount(), 0u);
  server->Stop();
}

TEST_F(ApiPipeServerTest, ABadClientHarmsNoOther) {
  auto good = Connect(kApiUserPipeName);
  auto bad = Connect(kApiUserPipeName);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return server->UserClientCount() == 2; }));

  // A packet too short to read is dropped; the same connection is still served.
  std::vector<BYTE> shortPacket(12, 0);
  ApiTestClient::Put32(shortPacket.data(), 12);
  EXPECT_EQ(bad->Send(shortPacket.data(), 1), 0u);
  std::vector<BYTE> r = bad->Call(eApiGetUPnPState);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[21 + 4], 1);

  // A message larger than any request closes that one connection only.
  std::vector<BYTE> huge(kApiMaxMessageSize + 1000, 0);
  ApiTestClient::Put32(huge.data(), DWORD(huge.size()));
  huge[12] = eApiAddRule;
  EXPECT_TRUE(bad->Raw(huge, 20000).empty());
  ASSERT_TRUE(bad->WaitClosed());
  ASSERT_TRUE(kvtest::WaitUntil([&] { return server->UserClientCount() == 1; }));
  r = good->Call(eApiGetUPnPState);
  ASSERT_FALSE(r.empty());
  auto again = Connect(kApiUserPipeName);
  EXPECT_EQ(again->Next()[12], eApiNotifyConnected);
}

TEST_F(ApiPipeServerTest, NotificationsReachUserClientsInTheirOwnForm) {
  auto plain = Connect(kApiUserPipeName);
  auto extended = Connect(kApiUserPipeName);
  const DWORD bits = 3;
  std::vector<BYTE> r = extended->Call(eApiSetClientOptions, &bits, 4);
  EXPECT_EQ(U32(r, 21), 1u);
  ASSERT_TRUE(kvtest::WaitUntil([&] { return server->UserClientCount() == 2; }));

  UsbDevRule rule;
  rule.RuleId = 9;
  ASSERT_TRUE(server->SendRule(kApiTargetAll, rule, 4, u"abc"));
  std::vector<BYTE> p = plain->NextOfType(eApiNotifyRule);
  std::vector<BYTE> e = extended->NextOfType(eApiNotifyRule);
  ASSERT_EQ(p.size(), kApiPacketSize);
  EXPECT_EQ(U32(p, 13), 3380u);
  ASSERT_EQ(e.size(), kApiPacketSize + 14);
  EXPECT_EQ(U32(e, 13), 3399u);
  EXPECT_EQ(ApiReadWide(e.data() + 21 + 3392, 3), u"abc");

  // A list asked for by one client goes to that client alone, ended for it.
  // The reply comes before the records: the list is changed only once the server has sent
  // this client's end of list, so its thread no longer walks it.
  r = extended->Call(eApiGetRulesList);
  EXPECT_EQ(U32(r, 17), 0u);
  std::vector<BYTE> end = extended->NextOfType(eApiNotifyRule);
  EXPECT_EQ(U32(end, 21), 0xFFFFFFFFu);
  EXPECT_EQ(U32(end, 13), 3385u);
  handler.rules.push_back(rule);
  r = plain->Call(eApiGetRulesList);
  EXPECT_EQ(U32(r, 17), 0u);
  std::vector<BYTE> rec = plain->NextOfType(eApiNotifyRule);
  EXPECT_EQ(U32(rec, 21), 9u);
  end = plain->NextOfType(eApiNotifyRule);
  EXPECT_EQ(U32(end, 21), 0xFFFFFFFFu);
  EXPECT_EQ(U32(end, 13), 3380u);
}

TEST_F(ApiPipeServerTest, AdministratorPipeGetsRepliesButNoRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "the administrator pipe admits only uid 0";
  ApiDeviceFacts d;
  d.nUniqId = 3;
  handler.devices.push_back(d);
  auto admin = Connect(kApiAdminPipeName);
  EXPECT_EQ(admin->Next()[12], eApiNotifyConnected);
  std::vector<BYTE> r = admin->Call(eApiGetDeviceList);
  EXPECT_EQ(U32(r, 17), 0u);
  // The reply goes out before the server asks for the records.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return handler.Called("SendDevices"); }));
  EXPECT_TRUE(server->SendSharingFailed(1));
  r = admin->Call(eApiGetRulesList);
  EXPECT_EQ(U32(r, 17), 0u);
  // The rule list's end comes on the pipe of the request; nothing else was queued before it.
  std::vector<BYTE> end = admin->Next();
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end[12], eApiNotifyRule);
  EXPECT_EQ(U32(end, 21), 0xFFFFFFFFu);
}

TEST_F(ApiPipeServerTest, StopClosesEveryClientAndRunServesAgain) {
  auto a = Connect(kApiUserPipeName);
  EXPECT_EQ(a->Next()[12], eApiNotifyConnected);
  server->Stop();
  EXPECT_TRUE(server->IsStopped());
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_FALSE(server->SendSharingFailed(1));  // no pipe: nothing to send through
  server->Run();
  auto b = Connect(kApiUserPipeName);
  EXPECT_EQ(b->Next()[12], eApiNotifyConnected);
}

// Commands that send records, notifications from other threads and a Stop in the middle of
// it all: Stop returns (no send waits for it, it waits for no send), nothing is torn.
TEST_F(ApiPipeServerTest, StopWhileCommandsAndNotificationsAreUnderWay) {
  for (DWORD i = 1; i <= 20; ++i) handler.devices.push_back(Device(i));
  std::vector<std::unique_ptr<ApiTestClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(Connect(kApiUserPipeName));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return server->UserClientCount() == 6; }));

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      while (!stop) server->SendSharingFailed(5);
    });
  for (auto& c : clients)
    threads.emplace_back([&, client = c.get()] {
      while (!stop)
        if (!client->Call(eApiGetDeviceList, nullptr, 0, 1000).empty()) ++served;
    });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return served.load() >= 12; }));
  server->Stop();
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
  EXPECT_FALSE(server->SendSharingFailed(1));
}

TEST(ApiPipeServerLifetime, DeletedWithoutStopEndsItsPipesFirst) {
  kvtest::ScopedRoot root;
  FakeApiHandler handler;
  auto server = MakeServer();
  handler.pServer = server.get();
  server->SetCommandHandler(&handler);
  server->Run();
  auto client = std::make_unique<ApiTestClient>(kApiUserPipeName);
  ASSERT_EQ(client->Start(), 0u);
  EXPECT_EQ(client->Next()[12], eApiNotifyConnected);
  server.reset();  // logs that Stop was not called, and stops
  EXPECT_TRUE(client->WaitClosed());
}

}  // namespace
