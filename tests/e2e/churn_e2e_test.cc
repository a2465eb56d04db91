// Churn: the kelvard program under many things at once. Twenty clients log in and out, a few
// clients fight over one shared device (attach, detach, take it from each other), one client
// keeps another shared device attached and checks every transfer's bytes, a third device is
// unplugged and plugged again, and kelvardcli lists the devices over the API pipes, all at the
// same time. Each worker does a fixed number of rounds; the test counts what went wrong, not how
// long it took. Every operation must either succeed or fail cleanly (a refusal, a closed
// connection); an operation that hangs past its deadline or returns wrong bytes is a fault.
// The service must then still serve a client and stop with exit status 0, which in the
// sanitizer build also means it made no sanitizer report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pal/paths.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"
#include "tests/protocolclient/test_hosts.h"

namespace {

using namespace e2e;

constexpr char kHandshake[] = "KelvardUsbShareV6.3!";
constexpr int kDeadlineMs = 60000;
constexpr uint16_t kVid = 0x1d5c, kPid = 0x0e2e;

// Rounds per worker: enough for the workers to overlap for a good while, few enough to stay
// well inside the test's time limit on a slow machine.
constexpr int kLoginWorkers = 20, kLoginRounds = 4;
constexpr int kAttachWorkers = 4, kAttachRounds = 8;
constexpr int kTransferRounds = 40;
constexpr int kPlugRounds = 6;
constexpr int kListRounds = 8;

// One rule that shares every loopback device of the test's vendor and product id.
std::string ShareRuleFile() { return e2e::ShareRuleFile("churn", kVid, kPid, 65535); }

std::vector<std::string> Usbsim(std::vector<std::string> args) {
  args.insert(args.begin(), BuildPath("bin/kelvard-usbsim"));
  return args;
}

// What the workers saw. A fault is anything that is neither a success nor a clean failure.
class Tally {
 public:
  void Ok() { ok_++; }
  void Refused() { refused_++; }
  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    faults_.push_back(what);
  }
  int ok() const { return ok_.load(); }
  std::vector<std::string> faults() {
    std::lock_guard<std::mutex> g(mu_);
    return faults_;
  }

 private:
  std::atomic<int> ok_{0}, refused_{0};
  std::mutex mu_;
  std::vector<std::string> faults_;
};

struct Session {
  std::unique_ptr<kvproto::Connection> connection;
  kvproto::LoginResult login;
  kvproto::Push push;
};

// Dials (from the source address: loopback, or a test host), logs in and reads the push; "" on success, else
// the step that failed.
std::string LogIn(uint16_t port, Session* s, const std::string& source = "127.0.0.1") {
  s->connection = kvproto::Connection::DialFrom(port, source);
  if (!s->connection) return "dial";
  kvproto::LoginOptions o;
  o.handshake = kHandshake;
  o.flags = kvproto::hello::kPing;
  o.timeoutMs = kDeadlineMs;
  s->login = kvproto::Login(*s->connection, o);
  if (!s->login.ok()) return std::string("login: ") + kvproto::ToString(s->login.step);
  std::string why;
  if (!kvproto::ReadPush(*s->connection, s->login.server.flags, &s->push, &why, kDeadlineMs))
    return "push: " + why;
  return "";
}

// The uniqId of the shared device with the serial, as the session's push or later device
// information gives it; false when it does not come (*why: how the wait ended). Every value
// is a valid uniqId: the service numbers its devices from 0.
bool FindDevice(Session* s, const std::string& serial, uint32_t* uniqId, std::string* why) {
  for (const kvproto::DevInfo& d : s->push.devices) {
    if (d.serial == serial) {
      *uniqId = d.uniqId;
      return true;
    }
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (std::chrono::steady_clock::now() < end) {
    kvproto::Message m;
    if (!s->connection->ReadUntil(kvproto::kind::kDevInfo, &m, kDeadlineMs)) {
      switch (s->connection->last()) {
        case kvproto::Connection::Status::kTimeout:
          *why = "no device information within the deadline";
          break;
        case kvproto::Connection::Status::kClosed:
          *why = "the service closed the connection";
          break;
        default:
          *why = "a read error or a malformed message";
          break;
      }
      return false;
    }
    kvproto::DevInfo d;
    std::string bad;
    if (kvproto::ParseDevInfo(m, s->login.server.flags, &d, &bad) && d.serial == serial) {
      *uniqId = d.uniqId;
      return true;
    }
  }
  *why = "no device information within the deadline";
  return false;
}

// Attaches the device: 1 attached, 0 refused (another client has it, or it is gone), -1 no
// answer within the deadline.
int Attach(Session* s, uint32_t uniqId) {
  if (!s->connection->WriteAll(kvproto::BuildDevConnect(uniqId))) return 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (std::chrono::steady_clock::now() < end) {
    kvproto::Message m;
    if (!s->connection->ReadUntil(kvproto::kind::kDevConnect, &m, kDeadlineMs))
      return s->connection->last() == kvproto::Connection::Status::kTimeout ? -1 : 0;
    kvproto::ConnectAnswer a;
    if (kvproto::ParseConnectAnswer(m, &a) && a.uniqId == uniqId) return a.status == 0 ? 1 : 0;
  }
  return -1;
}

class ServiceChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The login workers are hosts of their own: the service counts all of 127/8 as one host
    // and limits the set-ups and sessions of each host, so they dial from test addresses of a
    // network namespace of the test's own (the service started below runs in it too). Where
    // there are no namespaces they share loopback, which is then given room for all of them.
    std::string why;
    hosts_ = kvproto::EnterTestHostNamespace(kLoginWorkers, &why);
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port_));
    if (!hosts_) {
      ASSERT_TRUE(SetServiceDword(u"MaxSetupsPerAddress", 64));
      ASSERT_TRUE(SetServiceDword(u"MaxSessionsPerAddress", 256));
    }
    ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
    // A failure is read from the service's log, which is kept as an artifact then.
    ASSERT_TRUE(SetLogLevel(3));
    ASSERT_TRUE(WriteFile(BackupFile(), ShareRuleFile()));
    // kelvardcli finds the API library where an installation puts it.
    ASSERT_EQ(InstallApiLibrary(), "");
  }

  void TearDown() override {
    if (!HasFailure()) return;
    const std::string path = kvtest::ArtifactsDir() + "/churn-service-log-" +
                             std::to_string(getpid()) + ".txt";
    WriteFile(path, ReadServiceLog());
    std::printf("The service's log: %s\n", path.c_str());
  }

  kvtest::ScopedRoot root_;
  uint16_t port_ = 0;
  bool hosts_ = false;  // the login workers dial from test hosts
};

TEST_F(ServiceChurn, ManyClientsDevicesAndApiCallsAtOnce) {
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(RunTool(Usbsim({"device", "churn1", "model=loopback", "vid=1d5c", "pid=0e2e",
                            "rev=0100", "serial=CHURN001", "at=0:4"})), 0);
  ASSERT_EQ(RunTool(Usbsim({"device", "churn2", "model=loopback", "vid=1d5c", "pid=0e2e",
                            "rev=0100", "serial=CHURN002", "at=0:2.2"})), 0);
  ASSERT_EQ(RunTool(Usbsim({"device", "churn3", "model=storage", "serial=CHURN003", "at=0:2.4"})), 0);

  // The transfer client attaches the first device before the churn begins.
  Session transfer;
  ASSERT_EQ(LogIn(port_, &transfer), "");
  std::string transferWhy;
  uint32_t transferId = 0;
  ASSERT_TRUE(FindDevice(&transfer, "CHURN001", &transferId, &transferWhy)) << transferWhy;
  ASSERT_EQ(Attach(&transfer, transferId), 1);

  Tally logins, attaches, transfers, plugs, lists;
  std::vector<std::thread> workers;

  for (int w = 0; w < kLoginWorkers; ++w) {
    // Twenty clients are twenty hosts: each has an address of its own, as the service limits
    // the set-ups and sessions of one address.
    workers.emplace_back([&, w] {
      const std::string source = hosts_ ? kvproto::TestHost(1 + w) : "127.0.0.1";
      for (int r = 0; r < kLoginRounds; ++r) {
        Session s;
        std::string why = LogIn(port_, &s, source);
        if (why.empty()) logins.Ok(); else logins.Fault("log-in: " + why);
      }
    });
  }

  for (int w = 0; w < kAttachWorkers; ++w) {
    workers.emplace_back([&] {
      Session s;
      std::string why = LogIn(port_, &s);
      if (!why.empty()) return attaches.Fault("attach worker's log-in: " + why);
      uint32_t id = 0;
      if (!FindDevice(&s, "CHURN002", &id, &why)) return attaches.Fault("the contended device never reached a client: " + why);
      for (int r = 0; r < kAttachRounds; ++r) {
        switch (Attach(&s, id)) {
          case 1:
            attaches.Ok();
            if (!s.connection->WriteAll(kvproto::BuildDevDisconnect(id)))
              return attaches.Fault("detach write failed on a live session");
            break;
          case 0:
            attaches.Refused();
            break;
          default:
            return attaches.Fault("no answer to an attach");
        }
      }
    });
  }

  workers.emplace_back([&] {
    // Device descriptor requests; each answer must carry the device's own bytes.
    for (int r = 0; r < kTransferRounds; ++r) {
      std::array<uint8_t, 34> h{};
      const uint32_t request = 0x100 + r;
      std::memcpy(&h[0], &request, 4);
      h[4] = 11;     // get descriptor from device
      h[14] = 0x3;   // in, short transfer ok
      h[22] = 18;    // buffer length
      const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
      std::memcpy(&h[26], setup, 8);
      if (!transfer.connection->WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, transferId, h, {})))
        return transfers.Fault("URB write failed");
      kvproto::Message m;
      if (!transfer.connection->ReadUntil(kvproto::kind::kUrb, &m, kDeadlineMs))
        return transfers.Fault("no URB answer");
      kvproto::Reader urb(m.bytes);
      urb.U64();
      const uint32_t uniq = urb.U32(), id = urb.U32();
      urb.U16();
      const uint32_t status = urb.U32();
      if (uniq != transferId || id != request || status != 0 || m.bytes.size() < 46u + 18u ||
          m.bytes[47] != 1 || (m.bytes[46 + 8] | (m.bytes[46 + 9] << 8)) != kVid ||
          (m.bytes[46 + 10] | (m.bytes[46 + 11] << 8)) != kPid)
        return transfers.Fault("URB answer with wrong bytes, round " + std::to_string(r));
      transfers.Ok();
    }
  });

  workers.emplace_back([&] {
    for (int r = 0; r < kPlugRounds; ++r) {
      int un = RunTool(Usbsim({"unplug", "churn3"}));
      int re = RunTool(Usbsim({"plug", "churn3", "at=0:2.4"}));
      if (un == 0 && re == 0) plugs.Ok(); else plugs.Fault("unplug/replug tool failed");
    }
  });

  workers.emplace_back([&] {
    const std::string cli = BuildPath("cli/kelvardcli");
    for (int r = 0; r < kListRounds; ++r) {
      std::string out;
      int status = RunTool({cli, "list"}, &out, kDeadlineMs);
      if (status == 0) lists.Ok();
      else if (status > 0) lists.Refused();  // an error reported by the utility itself
      else lists.Fault("kelvardcli list did not end");
    }
  });

  for (auto& t : workers) t.join();

  struct Kind {
    const char* name;
    Tally* tally;
  } kinds[] = {{"log-ins", &logins}, {"attaches", &attaches}, {"transfers", &transfers},
               {"unplug/replug", &plugs}, {"API lists", &lists}};
  for (auto& k : kinds) {
    EXPECT_GT(k.tally->ok(), 0) << k.name << ": none succeeded";
    for (const std::string& f : k.tally->faults()) ADD_FAILURE() << k.name << ": " << f;
  }

  // Still serving after all that, and a clean stop (no sanitizer report in the service).
  Session last;
  EXPECT_EQ(LogIn(port_, &last), "");
  transfer.connection.reset();
  last.connection.reset();
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
