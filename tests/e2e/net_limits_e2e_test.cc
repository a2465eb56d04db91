// What remote clients can make the running service hold, end to end with its settings: the
// sessions of one source address. All of 127/8 is one address; other hosts are test
// addresses of a network namespace of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"
#include "tests/protocolclient/test_hosts.h"

namespace {

using namespace e2e;

constexpr int kDeadlineMs = 60000;

class NetLimitsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port_));
  }
  // Logs in from the source address and reads the push; null when a step fails.
  std::unique_ptr<kvproto::Connection> LogInFrom(const std::string& source) {
    auto c = kvproto::Connection::DialFrom(port_, source);
    if (!c) return nullptr;
    kvproto::LoginOptions o;
    o.handshake = "KelvardUsbShareV6.3!";
    o.flags = kvproto::hello::kPing;
    o.timeoutMs = kDeadlineMs;
    const kvproto::LoginResult r = kvproto::Login(*c, o);
    kvproto::Push push;
    std::string why;
    if (!r.ok() || !kvproto::ReadPush(*c, r.server.flags, &push, &why, kDeadlineMs)) return nullptr;
    return c;
  }

  kvtest::ScopedRoot root_;
  uint16_t port_ = 0;
};

// With "MaxSessions" 4 and "MaxSessionsPerAddress" 2 in the service key: loopback holds two
// sessions (from 127.0.0.1 and 127.0.0.2) and its further connections are closed (logged
// once), from whichever loopback address they come, while another host logs in.
TEST_F(NetLimitsEndToEnd, OneAddressHoldsItsShareOfSessionsAnotherStillLogsIn) {
  std::string why;
  if (!kvproto::EnterTestHostNamespace(1, &why)) GTEST_SKIP() << why;
  ASSERT_TRUE(SetServiceDword(u"MaxSessions", 4));
  ASSERT_TRUE(SetServiceDword(u"MaxSessionsPerAddress", 2));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  std::vector<std::unique_ptr<kvproto::Connection>> held;
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    held.push_back(LogInFrom(source));
    ASSERT_TRUE(held.back()) << "login from " << source;
  }
  for (const char* source : {"127.0.0.1", "127.0.0.3", "127.200.1.1"}) {
    auto refused = kvproto::Connection::DialFrom(port_, source);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->WaitClosed(kDeadlineMs)) << "a third loopback session was let in from "
                                                  << source;
  }
  const std::string other = kvproto::TestHost(1);
  for (int i = 0; i < 2; ++i) {
    held.push_back(LogInFrom(other));
    EXPECT_TRUE(held.back()) << "login " << i << " from " << other;
  }
  EXPECT_EQ(CountInLog(ReadServiceLog(), "127.0.0.0/8 holds its 2 sessions"), 1u);
  held.clear();
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
