// The kelvard program end to end: started as its own process in a temporary root with the
// simulated USB world, ready by its notify datagram, a client over loopback TCP, devices
// plugged with kelvard-usbsim, controlled with kelvardcli, stopped by SIGTERM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

using namespace e2e;
using kvproto::Bytes;

constexpr int kDeadlineMs = 60000;

// The device the tests plug: a loopback model with an id no device of the default world has.
constexpr uint16_t kVid = 0x1d5c, kPid = 0x0e2e, kRev = 0x0100;
const char kDeviceLine[] = "device e2edev model=loopback vid=1d5c pid=0e2e rev=0100 serial=E2E00001";

// A settings file with one rule that shares the device above.
std::string ShareRuleFile() { return e2e::ShareRuleFile("e2e", kVid, kPid, kRev); }

std::vector<std::string> Usbsim(const std::string& line) {
  std::vector<std::string> argv = {BuildPath("bin/kelvard-usbsim")};
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    argv.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// Reads device-information messages until one for the device arrives.
::testing::AssertionResult WaitForDevice(Client* client, kvproto::DevInfo* out) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (std::chrono::steady_clock::now() < end) {
    kvproto::Message m;
    if (!client->connection->ReadUntil(kvproto::kind::kDevInfo, &m, kDeadlineMs)) break;
    std::string why;
    kvproto::DevInfo info;
    if (!kvproto::ParseDevInfo(m, client->login.server.flags, &info, &why)) {
      return ::testing::AssertionFailure() << "device information: " << why;
    }
    if (info.vid == kVid && info.pid == kPid) {
      *out = info;
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "no device information for the plugged device";
}

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port_));
    // Debug lines too, so the start's own messages can be checked.
    ASSERT_TRUE(SetLogLevel(3));
  }

  kvtest::ScopedRoot root_;
  uint16_t port_ = 0;
};

// The first start after an installation restores the backup, a plugged device that its rule
// shares reaches a logged-in client, SIGTERM stops the service cleanly with a new backup, and
// the next start restores nothing.
TEST_F(ServiceEndToEnd, FirstStartRestoresPluggedDeviceReachesClientAndStopBacksUp) {
  ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
  ASSERT_TRUE(WriteFile(BackupFile(), ShareRuleFile()));

  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  EXPECT_FALSE(ServiceValueExists(u"firstStart"));

  Client client;
  ASSERT_TRUE(LogIn(port_, &client, kDeadlineMs));
  ASSERT_TRUE(client.push.serverInfo.has_value());
  // Nothing of the default world is shared: no rule names it.
  EXPECT_TRUE(client.push.devices.empty());

  ASSERT_EQ(RunTool(Usbsim(std::string(kDeviceLine) + " at=0:4")), 0);
  kvproto::DevInfo device;
  ASSERT_TRUE(WaitForDevice(&client, &device));
  EXPECT_EQ(device.available, 1u);
  EXPECT_EQ(device.bcdDevice, kRev);
  EXPECT_EQ(device.serial, "E2E00001");
  EXPECT_EQ(device.isInterface, 0);

  // The client attaches the device.
  ASSERT_TRUE(client.connection->WriteAll(kvproto::BuildDevConnect(device.uniqId)));
  kvproto::Message m;
  ASSERT_TRUE(client.connection->ReadUntil(kvproto::kind::kDevConnect, &m, kDeadlineMs));
  kvproto::ConnectAnswer answer;
  ASSERT_TRUE(kvproto::ParseConnectAnswer(m, &answer));
  EXPECT_EQ(answer.uniqId, device.uniqId);
  EXPECT_EQ(answer.status, 0u);

  // A URB to the device and back: its device descriptor.
  std::array<uint8_t, 34> h{};
  h[0] = 0x77;                                                  // the client's request id
  h[4] = 11;                                                    // get descriptor from device
  h[14] = 0x3;                                                  // in, short transfer ok
  h[22] = 18;                                                   // buffer length
  const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  std::memcpy(&h[26], setup, 8);
  ASSERT_TRUE(client.connection->WriteAll(
      kvproto::BuildUrb(kvproto::kind::kUrb, device.uniqId, h, {})));
  ASSERT_TRUE(client.connection->ReadUntil(kvproto::kind::kUrb, &m, kDeadlineMs));
  ASSERT_GE(m.bytes.size(), 46u + 18u);
  kvproto::Reader urb(m.bytes);
  urb.U64();
  EXPECT_EQ(urb.U32(), device.uniqId);
  EXPECT_EQ(urb.U32(), 0x77u);     // request id
  EXPECT_EQ(urb.U16(), 11u);       // function
  EXPECT_EQ(urb.U32(), 0u);        // USBD status: success
  EXPECT_EQ(m.bytes[46], 18);      // bLength
  EXPECT_EQ(m.bytes[47], 1);       // device descriptor
  EXPECT_EQ(m.bytes[46 + 8] | (m.bytes[46 + 9] << 8), kVid);
  EXPECT_EQ(m.bytes[46 + 10] | (m.bytes[46 + 11] << 8), kPid);

  // A second client gets the shared device in its push.
  Client second;
  ASSERT_TRUE(LogIn(port_, &second, kDeadlineMs));
  ASSERT_EQ(second.push.devices.size(), 1u);
  EXPECT_EQ(second.push.devices[0].uniqId, device.uniqId);

  ::unlink(BackupFile().c_str());
  bool stopping = false;
  EXPECT_EQ(service.Stop(&stopping), 0);
  EXPECT_TRUE(stopping);
  EXPECT_TRUE(client.connection->WaitClosed(kDeadlineMs));

  std::string log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "Start service. Version program 60302. Version protocol 50102."), 1u);
  EXPECT_EQ(CountInLog(log, "First start"), 1u);
  EXPECT_EQ(CountInLog(log, "main: First time start. Try to restore settings"), 1u);
  EXPECT_EQ(CountInLog(log, "main: Failed to restore settings."), 0u);
  EXPECT_EQ(CountInLog(log, "Stop: Service Stopped"), 1u);
  EXPECT_EQ(CountInLog(log, "FATAL"), 0u);
  EXPECT_EQ(CountInLog(log, "Failed to backup settings."), 0u);

  // The stop wrote the backup: the restored rule and the TCP port.
  std::string backup;
  ASSERT_TRUE(ReadFile(BackupFile(), &backup));
  EXPECT_NE(backup.find("RuleName=\"e2e\""), std::string::npos) << backup;
  EXPECT_NE(backup.find("<tcp port=\"" + std::to_string(port_) + "\" />"), std::string::npos)
      << backup;

  // The next start is not a first start: a different file in its place is not imported.
  ASSERT_TRUE(WriteFile(BackupFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                      "<xml product=\"Quillory (Server)\" version=\"3\">\r\n"
                                      "<tcp port=\"1\" />\r\n</xml>\r\n"));
  ServiceProcess again;
  ASSERT_TRUE(again.Start());
  DWORD stored = 0;
  EXPECT_TRUE(GetServiceDword(u"PortNumber", &stored));
  EXPECT_EQ(stored, port_);
  Client third;
  ASSERT_TRUE(LogIn(port_, &third, kDeadlineMs));
  // The rule came from the registry, not from a file: the device plugged again is shared.
  ASSERT_EQ(RunTool(Usbsim(std::string(kDeviceLine) + " at=0:2.2")), 0);
  ASSERT_TRUE(WaitForDevice(&third, &device));
  EXPECT_EQ(again.Stop(), 0);

  log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "First start"), 1u);
  EXPECT_EQ(CountInLog(log, "Try to restore settings"), 1u);
  EXPECT_EQ(CountInLog(log, "Stop: Service Stopped"), 2u);
  ASSERT_TRUE(ReadFile(BackupFile(), &backup));
  EXPECT_NE(backup.find("RuleName=\"e2e\""), std::string::npos) << backup;
}

// A backup with more port names than "MaxPortNames" (a service whose cap was raised writes
// such files) is restored whole at the first start: the rule, the port and the password, and
// the names up to the cap; the log says how many names were left out.
TEST_F(ServiceEndToEnd, FirstStartRestoresABackupWithMoreNamesThanTheCap) {
  ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
  ASSERT_TRUE(SetServiceDword(u"MaxPortNames", 10));
  const uint16_t restoredPort = FreeTcpPort();
  ASSERT_NE(restoredPort, 0);
  std::string file = "<xml version=\"3\">";
  for (int i = 1; i <= 12; ++i)
    file += "<portname><portnumber iNum=\"" + std::to_string(0x1000 + i) +
            "\" /><portnickname><![CDATA[RABlAHMAawA=]]></portnickname></portname>";
  file += "<rule><devicerule RuleName=\"restored\" Share=\"1\" Enable=\"1\"/>"
          "<deviceinfo Vid=\"4660\"/></rule><tcp port=\"" + std::to_string(restoredPort) +
          "\"/><sequrity usepassword=\"1\" password=\"restored-pw\"/></xml>\n";
  std::filesystem::create_directories(std::filesystem::path(BackupFile()).parent_path());
  ASSERT_TRUE(WriteFile(BackupFile(), file));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  DWORD stored = 0;
  EXPECT_TRUE(GetServiceDword(u"PortNumber", &stored));
  EXPECT_EQ(stored, restoredPort);
  DWORD use = 0;
  EXPECT_TRUE(GetServiceDword(u"UsePassword", &use));
  EXPECT_EQ(use, 1u);
  EXPECT_EQ(service.Stop(), 0);
  const std::string log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "Failed to restore settings."), 0u) << log;
  EXPECT_EQ(CountInLog(log, "Port names of the file not imported: 2"), 1u) << log;
  // The stop's backup holds what was restored: the rule and the ten names that fit.
  std::string backup;
  ASSERT_TRUE(ReadFile(BackupFile(), &backup));
  EXPECT_NE(backup.find("RuleName=\"restored\""), std::string::npos) << backup;
  EXPECT_EQ(CountInLog(backup, "<portname>"), 10u);
}

// A first start without a backup file only takes the value away.
TEST_F(ServiceEndToEnd, FirstStartWithoutBackupRestoresNothing) {
  ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  EXPECT_FALSE(ServiceValueExists(u"firstStart"));
  EXPECT_EQ(service.Stop(), 0);
  std::string log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "First start"), 1u);
  EXPECT_EQ(CountInLog(log, "Try to restore settings"), 0u);
  EXPECT_EQ(CountInLog(log, "Failed to restore settings."), 0u);
  // The backup of a service without rules.
  std::string backup;
  ASSERT_TRUE(ReadFile(BackupFile(), &backup));
  EXPECT_EQ(backup.find("<rule>"), std::string::npos);
}

// A backup that cannot be written is logged and the stop still ends cleanly.
TEST_F(ServiceEndToEnd, FailedBackupIsLoggedAndTheStopEndsCleanly) {
  // A folder in the backup file's place: the file cannot be created.
  std::filesystem::create_directories(BackupFile());
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(service.Stop(), 0);
  std::string log = ReadServiceLog();
  EXPECT_EQ(CountInLog(log, "Failed to backup settings."), 1u) << log;
  EXPECT_EQ(CountInLog(log, "Settings backup not done."), 0u) << log;
  EXPECT_TRUE(std::filesystem::is_directory(BackupFile()));
}

// A start that fails at any step logs its cause, never reports itself ready and exits
// non-zero (so that systemd's Restart=on-failure acts); nothing is backed up.
TEST_F(ServiceEndToEnd, FailedStartExitsNonZeroWithoutReadiness) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>* env, std::vector<HANDLE>* held)> setUp;
    const char* logLine;
  };
  const Case cases[] = {
      {"device backend fails",
       [&](std::vector<std::string>* env, std::vector<HANDLE>*) {
         std::string world = root_.path() + "/bad.world";
         ASSERT_TRUE(WriteFile(world, "this is no world line\n"));
         env->push_back("KELVARD_USBSIM_WORLD=" + world);
       },
       "main: Can`t run PlugUnplugManager (err="},
      {"API pipe name taken",
       [&](std::vector<std::string>*, std::vector<HANDLE>* held) {
         HANDLE pipe = CreateNamedPipeW(u"\\\\.\\pipe\\309C56E8-A949-4ec2-8F32-FC3A6B623F1F",
                                        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 1, 4096,
                                        4096, 1000, nullptr);
         ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
         held->push_back(pipe);
       },
       "main: Can`t run ApiPipeSrv (err="},
      {"state folder unusable",
       [&](std::vector<std::string>*, std::vector<HANDLE>*) {
         std::string folder = TempFolder();
         folder.pop_back();
         std::filesystem::remove_all(folder);
         ASSERT_TRUE(WriteFile(folder, "a file where the folder belongs"));
       },
       "main: cannot open the instance lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::ScopedRoot root;
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port_));
    std::vector<std::string> env;
    std::vector<HANDLE> held;
    c.setUp(&env, &held);
    ServiceProcess service;
    EXPECT_FALSE(service.Start(env));
    const int status = service.WaitForExit();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    for (HANDLE h : held) CloseHandle(h);
    std::string log = ReadServiceLog();
    EXPECT_GE(CountInLog(log, c.logLine), 1u) << log;
    EXPECT_EQ(CountInLog(log, "main FATAL: Error while service initialization"),
              std::string(c.name) == "state folder unusable" ? 0u : 1u)
        << log;
    EXPECT_FALSE(std::filesystem::is_regular_file(BackupFile()));
  }
}

// A client with a shared device attached and configured: the device plugged by the world line
// (it carries the id the share rule names), the client's feature records sent before the
// connect.
void AttachDevice(uint16_t port, const std::string& deviceLine, const Bytes& features,
                  Client* client, uint32_t* uniqId) {
  ASSERT_TRUE(LogIn(port, client, kDeadlineMs));
  ASSERT_EQ(RunTool(Usbsim(deviceLine + " at=0:4")), 0);
  kvproto::DevInfo device;
  ASSERT_TRUE(WaitForDevice(client, &device));
  *uniqId = device.uniqId;
  if (!features.empty()) {
    ASSERT_TRUE(client->connection->WriteAll(kvproto::BuildDevOptions(device.uniqId, features)));
  }
  ASSERT_TRUE(client->connection->WriteAll(kvproto::BuildDevConnect(device.uniqId)));
  kvproto::Message m;
  ASSERT_TRUE(client->connection->ReadUntil(kvproto::kind::kDevConnect, &m, kDeadlineMs));
  kvproto::ConnectAnswer answer;
  ASSERT_TRUE(kvproto::ParseConnectAnswer(m, &answer));
  ASSERT_EQ(answer.status, 0u);
  ASSERT_TRUE(client->connection->WriteAll(
      kvproto::BuildUrb(kvproto::kind::kUrb, device.uniqId, kvproto::UrbHeader(1, 256, 0, 0, 0, {1}), {})));
  UrbAnswer selected;
  ASSERT_TRUE(ReadUrbAnswer(*client->connection, &selected, kDeadlineMs));
  ASSERT_EQ(selected.irp, 1u);
  ASSERT_EQ(selected.usbdStatus, 0u);
}

void AttachLoopback(uint16_t port, Client* client, uint32_t* uniqId) {
  AttachDevice(port, kDeviceLine, {}, client, uniqId);
}

// 100 MiB through the loopback device with eight writes and reads in flight: every byte comes
// back, in order; a refused request on the way is answered and the stream goes on.
TEST_F(ServiceEndToEnd, LoopbackCarries100MiBAtDepthEightByteForByte) {
  ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
  ASSERT_TRUE(WriteFile(BackupFile(), ShareRuleFile()));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  Client client;
  uint32_t uniqId = 0;
  AttachLoopback(port_, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;

  // A request the service refuses (a reserved function) is answered under its id.
  ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId, kvproto::UrbHeader(2, 22, 0, 0, 16),
                                           Bytes(16, 0xEE))));
  UrbAnswer refused;
  ASSERT_TRUE(ReadUrbAnswer(c, &refused, kDeadlineMs));
  EXPECT_EQ(refused.irp, 2u);
  EXPECT_NE(refused.usbdStatus, 0u);

  constexpr uint32_t kChunk = 64u << 10;
  constexpr uint64_t kTotal = 100ull << 20;
  constexpr uint32_t kChunks = static_cast<uint32_t>(kTotal / kChunk);
  constexpr uint32_t kDepth = 8;
  constexpr uint32_t kWriteIds = 0x100000, kReadIds = 0x200000;
  auto byteAt = [](uint64_t n) { return static_cast<uint8_t>((n * 131) ^ (n >> 16)); };
  uint32_t sent = 0, readsSent = 0, writesDone = 0;
  uint64_t received = 0;
  std::map<uint32_t, Bytes> early;  // reads answered before an older one
  uint32_t nextRead = 0;
  bool ok = true;
  while (ok && received < kTotal) {
    while (sent < kChunks && sent - writesDone < kDepth) {
      Bytes chunk(kChunk);
      for (uint32_t i = 0; i < kChunk; ++i) chunk[i] = byteAt(uint64_t(sent) * kChunk + i);
      ok &= c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                         kvproto::UrbHeader(kWriteIds + sent, 9, 0, 0x201, kChunk), chunk));
      ok &= c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                         kvproto::UrbHeader(kReadIds + readsSent, 9, 3, 0x281, kChunk), {}));
      ++sent;
      ++readsSent;
    }
    if (sent == kChunks && readsSent == nextRead + early.size() && received < kTotal) {
      // Short reads left bytes behind: ask for the rest.
      ok &= c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                         kvproto::UrbHeader(kReadIds + readsSent, 9, 3, 0x281, kChunk), {}));
      ++readsSent;
    }
    UrbAnswer a;
    if (!ReadUrbAnswer(c, &a, kDeadlineMs)) {
      ADD_FAILURE() << "no answer; " << received << " bytes back";
      break;
    }
    if (a.usbdStatus != 0) {
      ADD_FAILURE() << "request " << std::hex << a.irp << " failed with " << a.usbdStatus;
      break;
    }
    if (a.irp >= kWriteIds && a.irp < kReadIds) {
      ++writesDone;
      continue;
    }
    early[a.irp - kReadIds] = std::move(a.data);
    for (auto it = early.find(nextRead); it != early.end(); it = early.find(nextRead)) {
      for (uint8_t b : it->second) {
        if (b != byteAt(received)) {
          ADD_FAILURE() << "byte " << received << " differs";
          ok = false;
          break;
        }
        ++received;
      }
      early.erase(it);
      ++nextRead;
      if (!ok) break;
    }
  }
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(service.Stop(), 0);
}

// One record of a kind-18 answer: the status of a completed URB and where its transfer data
// lies in the message.
struct MassStorageRecord {
  uint32_t usbdStatus = 0;
  size_t at = 0;
  uint32_t length = 0;
};

// Reads the kind-18 answer of one command. A kind-6 answer on the way fails: the optimizer
// answers a command as a whole, never one of its URBs on its own.
::testing::AssertionResult ReadMassStorageAnswer(kvproto::Connection& c, kvproto::Message* m,
                                                 std::vector<MassStorageRecord>* records) {
  records->clear();
  for (;;) {
    if (!c.ReadMessage(m, kDeadlineMs)) return ::testing::AssertionFailure() << "no answer";
    if (m->kind == kvproto::kind::kUrb) {
      uint32_t irp = 0;
      if (m->bytes.size() >= 16) std::memcpy(&irp, m->bytes.data() + 12, 4);
      return ::testing::AssertionFailure() << "URB " << irp << " answered on its own";
    }
    if (m->kind == kvproto::kind::kUrbMassStorage) break;
  }
  const Bytes& b = m->bytes;
  for (size_t at = 12; at < b.size();) {
    if (b.size() - at < 34) return ::testing::AssertionFailure() << "cut record header";
    MassStorageRecord r;
    std::memcpy(&r.usbdStatus, b.data() + at + 6, 4);
    std::memcpy(&r.length, b.data() + at + 22, 4);
    if (b.size() - at - 34 < r.length) return ::testing::AssertionFailure() << "cut record data";
    r.at = at + 34;
    records->push_back(r);
    at += 34 + r.length;
  }
  return ::testing::AssertionSuccess();
}

// A file of 64 MiB written to the RAM disk through the mass-storage optimizer (the client
// announced it) as WRITE(10) commands of 64 KiB, one kind-18 message per command (the CBW and
// its data), and read back with READ(10): each command is answered by one kind-18 message
// (the data, then a good CSW for its tag), and every byte reads back as written.
TEST_F(ServiceEndToEnd, SixtyFourMiBWrittenThroughTheMassStorageOptimizerReadsBackIdentical) {
  ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
  ASSERT_TRUE(WriteFile(BackupFile(), ShareRuleFile()));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  constexpr uint64_t kTotal = 64ull << 20;
  constexpr uint32_t kChunk = 64u << 10, kBlock = 512, kPeriod = 65521;
  constexpr uint32_t kOutKey = 0x202;
  // The id the share rule names, on a disk just large enough for the file.
  const std::string disk =
      "device e2edisk model=storage vid=1d5c pid=0e2e rev=0100 serial=E2E00002 blocks=" +
      std::to_string(kTotal / kBlock);
  Client client;
  uint32_t uniqId = 0;
  AttachDevice(port_, disk, kvproto::BuildFeatureRecord(2, {}), &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;

  // The file: a pseudo-random pattern whose period (a prime) is no multiple of the block
  // size, each block stamped with its own offset, so a block written to or read from the
  // wrong place does not compare equal.
  Bytes pattern(kPeriod + kChunk);
  uint32_t x = 2463534242u;
  for (uint8_t& b : pattern) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  auto fill = [&](uint64_t at, uint8_t* out) {
    std::memcpy(out, pattern.data() + at % kPeriod, kChunk);
    for (uint32_t b = 0; b < kChunk; b += kBlock) {
      const uint64_t offset = at + b;
      std::memcpy(out + b, &offset, sizeof offset);
    }
  };

  uint32_t irp = 0x1000, tag = 0;
  kvproto::Message answer;
  std::vector<MassStorageRecord> records;
  // One command as one message: the CBW record, then (a write) the data record, filled in
  // place. The answer's last record must be a good CSW for the command's tag.
  constexpr size_t kCbwAt = 12 + 34, kDataAt = kCbwAt + 31 + 34;
  Bytes message(kDataAt + kChunk);
  auto run = [&](bool write, uint64_t at) -> ::testing::AssertionResult {
    const uint32_t length = static_cast<uint32_t>(write ? message.size() : kCbwAt + 31);
    const uint32_t kind = kvproto::kind::kUrbMassStorage, lba = static_cast<uint32_t>(at / kBlock);
    const uint32_t blocks = kChunk / kBlock, signature = 0x43425355;
    std::memcpy(&message[0], &kind, 4);
    std::memcpy(&message[4], &length, 4);
    std::memcpy(&message[8], &uniqId, 4);
    auto cbwHeader = kvproto::UrbHeader(irp++, 9, 0, kOutKey, 31);
    std::memcpy(&message[12], cbwHeader.data(), 34);
    uint8_t* cbw = &message[kCbwAt];
    std::memset(cbw, 0, 31);
    ++tag;
    std::memcpy(cbw, &signature, 4);
    std::memcpy(cbw + 4, &tag, 4);
    std::memcpy(cbw + 8, &kChunk, 4);
    cbw[12] = write ? 0x00 : 0x80;
    cbw[14] = 10;
    cbw[15] = write ? 0x2A : 0x28;
    for (int i = 0; i < 4; ++i) cbw[17 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
    cbw[22] = static_cast<uint8_t>(blocks >> 8);
    cbw[23] = static_cast<uint8_t>(blocks);
    if (write) {
      auto dataHeader = kvproto::UrbHeader(irp++, 9, 0, kOutKey, kChunk);
      std::memcpy(&message[kCbwAt + 31], dataHeader.data(), 34);
      fill(at, &message[kDataAt]);
    }
    if (!c.WriteAll(message.data(), length)) return ::testing::AssertionFailure() << "send failed";
    auto read = ReadMassStorageAnswer(c, &answer, &records);
    if (!read) return read;
    if (records.empty()) return ::testing::AssertionFailure() << "no CSW";
    const MassStorageRecord& csw = records.back();
    if (csw.usbdStatus != 0 || csw.length != 13)
      return ::testing::AssertionFailure() << "CSW read failed for tag " << tag;
    uint32_t cswSignature = 0, cswTag = 0, residue = 0;
    std::memcpy(&cswSignature, &answer.bytes[csw.at], 4);
    std::memcpy(&cswTag, &answer.bytes[csw.at + 4], 4);
    std::memcpy(&residue, &answer.bytes[csw.at + 8], 4);
    if (cswSignature != 0x53425355 || cswTag != tag || residue != 0 || answer.bytes[csw.at + 12] != 0)
      return ::testing::AssertionFailure() << "bad CSW for tag " << tag;
    return ::testing::AssertionSuccess();
  };

  for (uint64_t at = 0; at < kTotal; at += kChunk) {
    ASSERT_TRUE(run(true, at)) << "write at " << at;
    ASSERT_EQ(records.size(), 1u) << "write at " << at;  // the CSW alone
  }
  Bytes expected(kChunk);
  for (uint64_t at = 0; at < kTotal; at += kChunk) {
    ASSERT_TRUE(run(false, at)) << "read at " << at;
    ASSERT_EQ(records.size(), 2u) << "read at " << at;
    ASSERT_EQ(records[0].usbdStatus, 0u);
    ASSERT_EQ(records[0].length, kChunk) << "read at " << at;
    fill(at, expected.data());
    const uint8_t* got = &answer.bytes[records[0].at];
    if (std::memcmp(got, expected.data(), kChunk) != 0) {
      size_t i = 0;
      while (got[i] == expected[i]) ++i;
      FAIL() << "byte " << at + i << " differs";
    }
  }
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_GE(CountInLog(ReadServiceLog(), "CUsbDevice::CreateOptimizer: Massstorage optim enabled"), 1u);
}

// A zero-length OUT in the data stage of a disk's write (a zero-length packet the client sends
// on its own) is answered like any transfer; the write then lands and reads back, through
// plain URBs on the simulated world's disk.
TEST_F(ServiceEndToEnd, AZeroLengthOutInADiskWriteIsAnsweredAndTheWriteLands) {
  ASSERT_TRUE(SetServiceDword(u"firstStart", 1));
  ASSERT_TRUE(WriteFile(BackupFile(), ShareRuleFile()));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  const std::string disk =
      "device e2edisk model=storage vid=1d5c pid=0e2e rev=0100 serial=E2E00003 blocks=64";
  Client client;
  uint32_t uniqId = 0;
  AttachDevice(port_, disk, {}, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  constexpr uint32_t kOutKey = 0x202, kInKey = 0x281, kBlock = 512;
  uint32_t irp = 0x100;
  // One bulk transfer to its answer: data out, or a read of `inLength` bytes.
  auto bulk = [&](uint32_t key, const Bytes& out, uint32_t inLength, UrbAnswer* a) {
    const bool in = key == kInKey;
    const uint32_t id = irp++;
    if (!c.WriteAll(kvproto::BuildUrb(
            kvproto::kind::kUrb, uniqId,
            kvproto::UrbHeader(id, 9, in ? 3 : 0, key, in ? inLength : uint32_t(out.size())), out)))
      return ::testing::AssertionFailure() << "cannot send " << id;
    if (!ReadUrbAnswer(c, a, kDeadlineMs))
      return ::testing::AssertionFailure() << "no answer to " << id;
    if (a->irp != id) return ::testing::AssertionFailure() << "answer " << a->irp << " for " << id;
    if (a->usbdStatus != 0)
      return ::testing::AssertionFailure()
             << "request " << id << " failed: " << std::hex << a->usbdStatus;
    return ::testing::AssertionSuccess();
  };
  auto cbw = [&](uint32_t tag, bool write, uint32_t lba) {
    Bytes b(31, 0);
    const uint32_t signature = 0x43425355, length = kBlock;
    std::memcpy(&b[0], &signature, 4);
    std::memcpy(&b[4], &tag, 4);
    std::memcpy(&b[8], &length, 4);
    b[12] = write ? 0x00 : 0x80;
    b[14] = 10;
    b[15] = write ? 0x2A : 0x28;
    b[20] = static_cast<uint8_t>(lba);
    b[23] = 1;
    return b;
  };
  auto csw = [&](uint32_t tag) {
    UrbAnswer a;
    EXPECT_TRUE(bulk(kInKey, {}, 13, &a));
    ASSERT_EQ(a.data.size(), 13u);
    uint32_t got = 0;
    std::memcpy(&got, a.data.data() + 4, 4);
    EXPECT_EQ(got, tag);
    EXPECT_EQ(a.data[12], 0) << "command " << tag << " failed";
  };
  Bytes block(kBlock);
  for (uint32_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
  UrbAnswer a;
  ASSERT_TRUE(bulk(kOutKey, cbw(1, true, 5), 0, &a));
  ASSERT_TRUE(bulk(kOutKey, {}, 0, &a));
  EXPECT_TRUE(a.data.empty());
  ASSERT_TRUE(bulk(kOutKey, block, 0, &a));
  csw(1);
  ASSERT_TRUE(bulk(kOutKey, cbw(2, false, 5), 0, &a));
  ASSERT_TRUE(bulk(kInKey, {}, kBlock, &a));
  EXPECT_EQ(a.data, block);
  csw(2);
  EXPECT_EQ(service.Stop(), 0);
}

// A second instance on the same root refuses to start and leaves the first one whole: its
// world's control socket and its client port still answer, and it stops cleanly.
TEST_F(ServiceEndToEnd, SecondInstanceOnTheSameRootExitsAndLeavesTheFirstWhole) {
  ServiceProcess first;
  ASSERT_TRUE(first.Start());
  ServiceProcess second;
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_GE(CountInLog(ReadServiceLog(), "main: kelvard is already running on this root."), 1u);
  // The first one's simulated world still takes a device, and a client still logs in.
  EXPECT_EQ(RunTool(Usbsim(std::string(kDeviceLine) + " at=0:4")), 0);
  Client client;
  EXPECT_TRUE(LogIn(port_, &client, kDeadlineMs));
  client.connection.reset();
  EXPECT_EQ(first.Stop(), 0);
}

// kelvardcli over the API library and the API pipes: it lists the plugged device and shares
// it, and the shared device reaches the client.
TEST_F(ServiceEndToEnd, KelvardcliSharesAPluggedDeviceForTheClient) {
  ASSERT_EQ(InstallApiLibrary(), "");

  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  Client client;
  ASSERT_TRUE(LogIn(port_, &client, kDeadlineMs));
  ASSERT_EQ(RunTool(Usbsim(std::string(kDeviceLine) + " at=0:4")), 0);

  const std::string cli = BuildPath("cli/kelvardcli");
  // The device shows up in the list once the plug manager found it.
  std::string list;
  ASSERT_TRUE(kvtest::WaitUntil(
      [&] { return RunTool({cli, "list", "-v"}, &list) == 0 && list.find("E2E00001") != std::string::npos; },
      std::chrono::milliseconds(kDeadlineMs)))
      << list;
  std::string out;
  EXPECT_EQ(RunTool({cli, "share", "-a", "1d5c:0e2e"}, &out), 0) << out;
  kvproto::DevInfo device;
  ASSERT_TRUE(WaitForDevice(&client, &device));
  EXPECT_EQ(device.available, 1u);

  // Unplugged while shared: the removal events of its interfaces reach the plug manager
  // through the service's device-event control.
  ASSERT_EQ(RunTool(Usbsim("unplug e2edev")), 0);
  const std::string removed = "CPlugUnplugManager::DeviceRemoved: Remove device event. InstId=";
  std::string log;
  EXPECT_TRUE(kvtest::WaitUntil(
      [&] {
        log = ReadServiceLog();
        return log.find(removed) != std::string::npos;
      },
      std::chrono::milliseconds(kDeadlineMs)));
  std::string line = log.substr(log.find(removed));
  line = line.substr(0, line.find('\n'));
  for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(line.find("vid_1d5c&pid_0e2e"), std::string::npos) << line;
  EXPECT_EQ(service.Stop(), 0);
}

// Under a small descriptor limit, clients log in until the service keeps the rest back: a new
// connection is then closed, the local API still answers, and a session that ends makes room.
TEST_F(ServiceEndToEnd, AtTheDescriptorLimitSessionsAreRefusedAndTheApiAnswers) {
  ASSERT_EQ(InstallApiLibrary(), "");
  // Inherited by the service (soft and hard, so it cannot raise it).
  rlimit small{512, 512};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  std::vector<Client> clients;
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    Client c;
    if (LogIn(port_, &c, kDeadlineMs))
      clients.push_back(std::move(c));
    else
      refused = true;
  }
  EXPECT_TRUE(refused) << clients.size() << " sessions and no refusal";
  EXPECT_FALSE(clients.empty());
  const std::string cli = BuildPath("cli/kelvardcli");
  std::string out;
  EXPECT_EQ(RunTool({cli, "list"}, &out), 0) << out;
  EXPECT_EQ(out.find("Fail"), std::string::npos) << out;
  // The refusal is logged once, however many come. The count of open descriptors moves a
  // little while threads of earlier sessions settle, so a log-in may still get in between
  // refusals; it then holds its session, and the service comes to refuse every new one.
  int refusedInARow = 0;
  for (int i = 0; i < 50 && refusedInARow < 3; ++i) {
    Client c;
    if (LogIn(port_, &c, kDeadlineMs)) {
      clients.push_back(std::move(c));
      refusedInARow = 0;
    } else {
      ++refusedInARow;
    }
  }
  EXPECT_EQ(refusedInARow, 3) << clients.size() << " sessions";
  EXPECT_TRUE(kvtest::WaitUntil(
      [] { return CountInLog(ReadServiceLog(), "are kept for the local API") > 0; },
      std::chrono::milliseconds(kDeadlineMs)));
  EXPECT_EQ(CountInLog(ReadServiceLog(), "are kept for the local API"), 1u);
  if (!clients.empty()) {
    clients.pop_back();  // its connection closes
    Client again;
    EXPECT_TRUE(kvtest::WaitUntil([&] { return static_cast<bool>(LogIn(port_, &again, kDeadlineMs)); },
                                  std::chrono::milliseconds(kDeadlineMs)));
  }
  EXPECT_EQ(service.Stop(), 0);
}

// Export and import go through a file kelvardcli opens with its own rights: a rule made with
// the utility exports and imports back; a FIFO, an empty file, /dev/null, a folder and a
// document without its root are refused at once and the rules stay; a port 0 is not taken.
TEST_F(ServiceEndToEnd, ExportAndImportThroughTheUtilitysOwnFile) {
  ASSERT_EQ(InstallApiLibrary(), "");
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  const std::string cli = BuildPath("cli/kelvardcli");
  std::string out;
  ASSERT_EQ(RunTool({cli, "addrule", "-rn", "e2erule", "-id", "1d5c:0e2e"}, &out), 0) << out;
  const std::string file = root_.path() + "/export.xml";
  ASSERT_EQ(RunTool({cli, "export", file}, &out), 0) << out;
  std::string xml;
  ASSERT_TRUE(ReadFile(file, &xml));
  EXPECT_NE(xml.find("RuleName=\"e2erule\""), std::string::npos) << xml;

  const std::string fifo = root_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = root_.path() + "/empty.xml";
  ASSERT_TRUE(WriteFile(empty, ""));
  const std::string rootless = root_.path() + "/rootless.xml";
  ASSERT_TRUE(WriteFile(rootless, "<?xml version=\"1.0\"?>\n<!-- nothing -->\n"));
  for (const std::string& bad : {fifo, empty, std::string("/dev/null"), root_.path(), rootless}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(RunTool({cli, "import", bad}, &out, 30000), 0) << out;
  }
  ASSERT_EQ(RunTool({cli, "listrules"}, &out), 0);
  EXPECT_NE(out.find("e2erule"), std::string::npos) << out;

  // The utility's own export imports back (after the rule is gone).
  ASSERT_EQ(RunTool({cli, "removerule", "0"}, &out), 0) << out;
  // A port outside 1 to 65535 costs only itself: the file is taken, the port stays.
  const std::string port0 = root_.path() + "/port0.xml";
  ASSERT_TRUE(WriteFile(port0, "<xml><tcp port=\"0\"/></xml>"));
  EXPECT_EQ(RunTool({cli, "import", port0}, &out, 30000), 0) << out;
  DWORD stored = 0;
  EXPECT_TRUE(GetServiceDword(u"PortNumber", &stored));
  EXPECT_EQ(stored, port_);
  ASSERT_EQ(RunTool({cli, "import", file}, &out), 0) << out;
  ASSERT_EQ(RunTool({cli, "listrules"}, &out), 0);
  EXPECT_NE(out.find("e2erule"), std::string::npos) << out;
  EXPECT_EQ(service.Stop(), 0);
  // The stop backup of such a rule restores too.
  std::string backup;
  ASSERT_TRUE(ReadFile(BackupFile(), &backup));
  EXPECT_NE(backup.find("e2erule"), std::string::npos);
}

// A stop while API commands run (lists in a loop, an import) ends cleanly: the sanitizers
// of this build would end the process with an error on any use of a freed device.
TEST_F(ServiceEndToEnd, StopWhileApiCommandsRunEndsCleanly) {
  ASSERT_EQ(InstallApiLibrary(), "");
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(RunTool(Usbsim(std::string(kDeviceLine) + " at=0:4")), 0);
  const std::string cli = BuildPath("cli/kelvardcli");
  std::string out;
  const std::string file = root_.path() + "/export.xml";
  ASSERT_EQ(RunTool({cli, "export", file}, &out), 0) << out;
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 3; ++i) {
    load.emplace_back([&, i] {
      while (!stop) {
        std::string o;
        RunTool(i == 2 ? std::vector<std::string>{cli, "import", file}
                       : std::vector<std::string>{cli, "list", "-v"},
                &o, 30000);
        ++runs;
      }
    });
  }
  ASSERT_TRUE(kvtest::WaitUntil([&] { return runs.load() >= 6; }, std::chrono::milliseconds(kDeadlineMs)));
  EXPECT_EQ(service.Stop(), 0);
  stop = true;
  for (auto& t : load) t.join();
}

// A network namespace of the test's own with its loopback up, so that a fixed port can be
// held there without meeting any other program on this machine. Where the system lets no test
// make one, the code runs in the test's own namespace.
class PrivateNetwork {
 public:
  PrivateNetwork() {
    std::thread([this] {
      if (unshare(CLONE_NEWNET) != 0) return;
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq lo{};
      std::strcpy(lo.ifr_name, "lo");
      if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0) {
        lo.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &lo) == 0) fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      }
      if (s >= 0) close(s);
    }).join();
  }
  ~PrivateNetwork() {
    if (fd_ >= 0) close(fd_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  bool IsPrivate() const { return fd_ >= 0; }
  // Runs fn on a thread in the namespace; sockets it makes, and programs it starts, stay there.
  void Run(const std::function<void()>& fn) {
    std::thread([&] {
      if (fd_ >= 0 && setns(fd_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns: " << std::strerror(errno);
        return;
      }
      fn();
    }).join();
  }

 private:
  int fd_ = -1;
};

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1:port (-1 when the port is taken).
int ListenOnLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LoopbackAddress(port);
  if (fd >= 0 && (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 1) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ConnectsOnLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LoopbackAddress(port);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A settings store that is gone, or there but empty, is met as a first start: the service says
// at warning level that it made the store anew and restores the stop backup (its rule and its
// TCP port). It listens only on the restored port: the default port, held by the test in the
// service's network namespace, is never tried (the service would warn that it is in use).
// The program answers --help and --version and refuses any other argument, without starting
// a service: nothing is made under its root and no port is taken.
TEST(ServiceProgram, AnswersHelpAndVersionAndRefusesOtherArgumentsWithoutStarting) {
  kvtest::ScopedRoot root;
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output starts with it
  } rows[] = {
      {{"--help"}, 0, "usage: kelvard [--help | --version]\n"},
      {{"--version"}, 0, "kelvard 6.3.2\n"},
      {{"--bogus"}, 2, ""},
      {{"run"}, 2, ""},
      {{"--help", "extra"}, 2, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    std::vector<std::string> argv = {e2e::BuildPath("service/kelvard")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string out;
    EXPECT_EQ(e2e::RunTool(argv, &out, 30000), row.status);
    EXPECT_EQ(out.rfind(row.out, 0), 0u) << out;
    if (row.status != 0) {
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "made under the root";
  }
}

TEST(ServiceSettingsStoreEndToEnd, MissingOrEmptyStoreRestoresTheBackup) {
  constexpr uint16_t kDefaultPort = 33000;
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty store" : "no store");
    kvtest::ScopedRoot root;  // a root whose store this process never opened
    ASSERT_EQ(InstallApiLibrary(), "");
    const uint16_t port = FreeTcpPort();
    ASSERT_NE(port, 0);
    std::string backup = ShareRuleFile();
    backup.insert(backup.rfind("</xml>"), "<tcp port=\"" + std::to_string(port) + "\" />\r\n");
    std::filesystem::create_directories(TempFolder());
    ::chmod(TempFolder().c_str(), 0700);
    ASSERT_TRUE(WriteFile(BackupFile(), backup));
    const std::string store = TempFolder() + "registry.db";
    if (empty) {
      ASSERT_TRUE(WriteFile(store, ""));
    }

    PrivateNetwork net;
    ServiceProcess service;
    // Outside a namespace of its own the port may already be held by another program, which
    // serves the test just as well.
    int held = -1;
    bool started = false;
    net.Run([&] {
      held = ListenOnLoopback(kDefaultPort);
      if (net.IsPrivate()) {
        EXPECT_GE(held, 0) << std::strerror(errno);
      }
      started = service.Start();
    });
    ASSERT_TRUE(started);
    DWORD stored = 0;
    EXPECT_TRUE(GetServiceDword(u"PortNumber", &stored));
    EXPECT_EQ(stored, port);
    bool listening = false;
    net.Run([&] { listening = ConnectsOnLoopback(port); });
    EXPECT_TRUE(listening);
    std::string out;
    ASSERT_EQ(RunTool({BuildPath("cli/kelvardcli"), "listrules"}, &out), 0) << out;
    EXPECT_NE(out.find("e2e"), std::string::npos) << out;
    EXPECT_EQ(service.Stop(), 0);

    const std::string log = ReadServiceLog();
    EXPECT_EQ(CountInLog(log, "main: the settings store was not there or empty and was created anew."), 1u)
        << log;
    EXPECT_EQ(CountInLog(log, "First start"), 1u);
    EXPECT_EQ(CountInLog(log, "main: Failed to restore settings."), 0u);
    EXPECT_EQ(CountInLog(log, "Only one usage of each socket address"), 0u) << log;
    if (held >= 0) close(held);
  }
}

}  // namespace
