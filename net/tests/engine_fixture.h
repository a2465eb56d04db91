// A network engine on a free loopback port with fake core services, and the protocol test
// client to talk to it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/network_engine.h"
#include "net/protocol.h"
#include "net/tests/fakes.h"
#include "pal/testing/testing.h"
#include "tests/protocolclient/protocol_client.h"
#include "tests/protocolclient/test_hosts.h"

// A loopback port nobody else can take before the engine listens on it: the probing socket
// stays bound (not listening, SO_REUSEADDR) until the test program ends, and the engine's
// listener binds with SO_REUSEADDR too. Connects to it are refused until the engine listens.
inline WORD FreeTcpPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return 0;
  }
  return ntohs(a.sin_port);  // s is left open on purpose: it holds the port
}

// The device records c receives next, n of them, as (uniqId, offered): a full record of a
// shared device offers it, the short record withdraws it (both carry the two fields at the
// same place). False when another message or nothing comes.
inline bool ReadDeviceRecords(kvproto::Connection& c, size_t n,
                              std::vector<std::pair<uint32_t, bool>>* out) {
  for (size_t i = 0; i < n; ++i) {
    kvproto::Message m;
    if (!c.ReadMessage(&m, 10000) || m.kind != kvproto::kind::kDevInfo ||
        m.bytes.size() < kDevUnavailableSize)
      return false;
    uint32_t available = 0, uniqId = 0;
    std::memcpy(&available, m.bytes.data() + offsetof(DevInfoFixed, dwAvailable), sizeof available);
    std::memcpy(&uniqId, m.bytes.data() + offsetof(DevInfoFixed, nUniqId), sizeof uniqId);
    out->push_back({uniqId, available != 0});
  }
  return true;
}

// While a session starts: the fake USB engine's list becomes just `offered`, and the engine
// sends to all sessions that device `gone` is withdrawn and `offered` is offered.
inline void WithdrawAndOffer(CNetworkEngine& engine, FakeUsbEngine& usb, DWORD gone,
                             const NetDeviceRecord& offered) {
  {
    std::lock_guard<std::mutex> l(usb.mu);
    usb.devices = {offered};
  }
  EXPECT_EQ(engine.SendDeviceUnavailableToAll(gone), 1);
  EXPECT_EQ(engine.SendDeviceInfoToAll(&offered, 0), 1);
}

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr const char* kHandshake = "KelvardUsbShareV6.3!";

  void SetUp() override {
    ASSERT_EQ(QvInit(), 0);
    core.pUsbEngine = &usb;
    core.pSettings = &settings;
    core.pApiServer = &api;
  }
  void TearDown() override {
    StopEngine();
    QvCleanUp();
  }
  void StartEngine() {
    port = FreeTcpPort();
    settings.dwords["PortNumber"] = port;
    engine = std::make_unique<CNetworkEngine>(core);
    if (maxSetups) engine->SetMaxSetupsForTesting(maxSetups);
    engine->Run();
    ASSERT_TRUE(engine->IsListening());
  }
  void StopEngine() {
    if (engine) {
      engine->Stop();
      engine.reset();
    }
  }
  std::unique_ptr<kvproto::Connection> Dial() {
    auto c = kvproto::Connection::Dial(port);
    EXPECT_TRUE(c) << "cannot dial 127.0.0.1:" << port;
    return c;
  }
  kvproto::LoginOptions Options(uint32_t flags = kvproto::hello::kPing) {
    kvproto::LoginOptions o;
    o.flags = flags;
    o.handshake = kHandshake;
    return o;
  }
  // Dials, logs in and reads the push; null when any step fails.
  std::unique_ptr<kvproto::Connection> LoginAndPush(uint32_t flags, kvproto::Push* push = nullptr,
                                                    kvproto::LoginResult* result = nullptr) {
    auto c = Dial();
    if (!c) return nullptr;
    kvproto::LoginResult r = kvproto::Login(*c, Options(flags));
    if (result) *result = r;
    EXPECT_TRUE(r.ok()) << kvproto::ToString(r.step);
    if (!r.ok()) return nullptr;
    kvproto::Push p;
    std::string why;
    EXPECT_TRUE(kvproto::ReadPush(*c, r.server.flags, &p, &why, 10000)) << why;
    if (push) *push = p;
    return c;
  }
  bool WaitSessions(size_t n) {
    return kvtest::WaitUntil([&] { return engine->GetSessionCount() == n; });
  }

  kvtest::ScopedRoot root;
  FakeUsbEngine usb;
  FakeSettings settings;
  FakeApiServer api;
  NetCoreServices core;
  std::unique_ptr<CNetworkEngine> engine;
  WORD port = 0;
  DWORD maxSetups = 0;  // the set-up table's size when not 0 (set before StartEngine)
};
