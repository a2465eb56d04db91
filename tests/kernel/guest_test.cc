// The system USB backend against the kernel's own USB stack. This program runs inside a virtual
// machine that scripts/test-kernel.sh boots: dummy_hcd joins a software host controller to a
// software device controller, and the configfs gadgets made here are real USB devices that the
// kernel enumerates, binds to its own drivers (usb-storage, usbhid) and serves through usbfs. The
// service runs with the system backend, a client of the protocol talks to it over loopback,
// and what the kernel then shows in sysfs (which driver holds an interface, whether a block
// device exists) is checked alongside what the client sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pal/paths.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_client.h"
#include "tests/e2e/e2e_support.h"
#include "tests/protocolclient/protocol_client.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;
using kvproto::Bytes;

// The guest runs under software emulation, many times slower than the host.
constexpr int kDeadlineMs = 180000;
constexpr auto kKernelDeadline = std::chrono::milliseconds(kDeadlineMs);
const char kGadgets[] = "/sys/kernel/config/usb_gadget";
// util-linux's setpriv and the unit's capability bounding set in its form ("-all,+...").
const char kSetpriv[] = "/kv/bin/setpriv";
const char kBoundingSet[] = "/kv/service-bounding-set";
const char kUsbDevices[] = "/sys/bus/usb/devices";

constexpr uint32_t kUsbdCanceled = 0xC0010000u, kUsbdStall = 0xC0000004u;
constexpr uint16_t kFnControl = 8, kFnBulk = 9, kFnDescriptor = 11, kFnSelectConfiguration = 256,
                   kFnPipeRequest = 258, kFnResetPort = 259, kFnCancel = 260;
constexpr uint16_t kAbortPipe = 2;

bool WriteAttribute(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string ReadAttribute(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

// A configfs gadget on the dummy device controller: made and bound by the test, unbound and
// taken apart (in the order configfs requires) when it goes.
class Gadget {
 public:
  Gadget(const std::string& name, uint16_t vid, uint16_t pid, const std::string& serial)
      : dir_(std::string(kGadgets) + "/" + name), serial_(serial) {
    fs::create_directories(dir_ + "/strings/0x409");
    ok_ = WriteAttribute(dir_ + "/idVendor", "0x" + Hex4(vid)) &&
          WriteAttribute(dir_ + "/idProduct", "0x" + Hex4(pid)) &&
          WriteAttribute(dir_ + "/bcdDevice", "0x0100") &&
          WriteAttribute(dir_ + "/strings/0x409/serialnumber", serial) &&
          WriteAttribute(dir_ + "/strings/0x409/manufacturer", "kelvard tests") &&
          WriteAttribute(dir_ + "/strings/0x409/product", name);
  }
  ~Gadget() {
    Unbind();
    for (const auto& [config, functions] : configs_) {
      for (const std::string& f : functions) ::unlink((config + "/" + f).c_str());
      ::rmdir((config + "/strings/0x409").c_str());
      ::rmdir(config.c_str());
    }
    for (const std::string& f : functions_) ::rmdir((dir_ + "/functions/" + f).c_str());
    ::rmdir((dir_ + "/strings/0x409").c_str());
    ::rmdir(dir_.c_str());
  }
  Gadget(const Gadget&) = delete;
  Gadget& operator=(const Gadget&) = delete;

  // A function instance ("Loopback.0", "mass_storage.0") with its attributes.
  Gadget& Function(const std::string& f, const std::map<std::string, std::string>& attributes) {
    std::error_code ec;
    fs::create_directory(dir_ + "/functions/" + f, ec);
    ok_ = ok_ && !ec;
    functions_.push_back(f);
    for (const auto& [name, value] : attributes)
      ok_ = ok_ && WriteAttribute(dir_ + "/functions/" + f + "/" + name, value);
    return *this;
  }
  // Configuration n (its value) holding the functions.
  Gadget& Config(int n, const std::vector<std::string>& functions) {
    const std::string config = dir_ + "/configs/c." + std::to_string(n);
    fs::create_directories(config + "/strings/0x409");
    ok_ = ok_ && WriteAttribute(config + "/strings/0x409/configuration", "c" + std::to_string(n));
    for (const std::string& f : functions)
      ok_ = ok_ && ::symlink((dir_ + "/functions/" + f).c_str(), (config + "/" + f).c_str()) == 0;
    configs_[config] = functions;
    return *this;
  }
  // Plugs the gadget into device controller `udc` (in name order; dummy_hcd num=2 gives two,
  // each with a host controller of its own): the kernel's host side enumerates it.
  bool Bind(size_t udc = 0) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/sys/class/udc"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return ok_ && udc < names.size() && WriteAttribute(dir_ + "/UDC", names[udc]);
  }
  // Unplugs it.
  void Unbind() { WriteAttribute(dir_ + "/UDC", "\n"); }
  const std::string& serial() const { return serial_; }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  std::string serial_;
  std::vector<std::string> functions_;
  std::map<std::string, std::vector<std::string>> configs_;
  bool ok_ = true;
};

// ---- What the kernel's host side shows ---------------------------------------------------

// The sysfs name ("1-1") of the device with the serial number, "" when none is there.
std::string HostDevice(const std::string& serial) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kUsbDevices, ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(':') == std::string::npos && ReadAttribute(e.path().string() + "/serial") == serial)
      return name;
  }
  return "";
}

std::string InterfacePath(const std::string& device, int interface) {
  const std::string config = ReadAttribute(std::string(kUsbDevices) + "/" + device + "/bConfigurationValue");
  return std::string(kUsbDevices) + "/" + device + ":" + config + "." + std::to_string(interface);
}

// The driver that holds the interface ("usb-storage", "usbfs"), "" when none does.
std::string InterfaceDriver(const std::string& device, int interface) {
  std::error_code ec;
  fs::path link = fs::read_symlink(InterfacePath(device, interface) + "/driver", ec);
  return ec ? "" : link.filename().string();
}

// True when a block device of the kernel sits below the USB device.
bool HasBlockDevice(const std::string& device) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    std::error_code rc;
    const std::string real = fs::canonical(e.path(), rc).string();
    if (!rc && real.find("/" + device + ":") != std::string::npos) return true;
  }
  return false;
}

// The endpoint addresses of the interface (0x81, 0x02, ...).
std::vector<uint8_t> Endpoints(const std::string& device, int interface) {
  std::vector<uint8_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(InterfacePath(device, interface), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ep_", 0) == 0) out.push_back(static_cast<uint8_t>(std::stoul(name.substr(3), nullptr, 16)));
  }
  return out;
}

bool WaitFor(const std::function<bool()>& condition) {
  return kvtest::WaitUntil(condition, kKernelDeadline);
}

// The next interrupt answer that carries data into *m: polls the device answered with no data
// (a zero-length packet, a bare 50-byte answer) may come first, a few at most.
::testing::AssertionResult NextInterruptReport(kvproto::Connection& c, kvproto::Message* m) {
  for (int empty = 0;; ++empty) {
    if (!c.ReadUntil(kvproto::kind::kUrbInterrupt, m, kDeadlineMs))
      return ::testing::AssertionFailure() << "no interrupt answer";
    if (m->bytes.size() < 50)
      return ::testing::AssertionFailure()
             << "an interrupt answer of " << m->bytes.size() << " bytes";
    if (m->bytes.size() > 50 || empty == 7) return ::testing::AssertionSuccess();
  }
}

// ---- The client side ---------------------------------------------------------------------

// The shared device with the ids, from the push or from device information that follows it.
::testing::AssertionResult FindDevice(Client* client, uint16_t vid, uint16_t pid,
                                      kvproto::DevInfo* out) {
  for (const kvproto::DevInfo& d : client->push.devices) {
    if (d.vid == vid && d.pid == pid && !d.isInterface) {
      *out = d;
      return ::testing::AssertionSuccess();
    }
  }
  auto end = std::chrono::steady_clock::now() + kKernelDeadline;
  while (std::chrono::steady_clock::now() < end) {
    kvproto::Message m;
    if (!client->connection->ReadUntil(kvproto::kind::kDevInfo, &m, kDeadlineMs)) break;
    kvproto::DevInfo info;
    std::string why;
    if (!kvproto::ParseDevInfo(m, client->login.server.flags, &info, &why))
      return ::testing::AssertionFailure() << "device information: " << why;
    if (info.vid == vid && info.pid == pid && !info.isInterface) {
      *out = info;
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "the shared device never reached the client";
}

constexpr uint32_t PipeKey(uint8_t endpoint) { return 0x200u | endpoint; }  // bulk

class KernelDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port_));
    ASSERT_TRUE(SetLogLevel(3));
  }
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = ReadServiceLog();
      std::cout << "---- service log (last 6000 bytes) ----\n"
                << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n----\n";
    }
  }

  // Starts the service with the system backend and a rule that shares the ids.
  // `tsMask` 1: the rule's reset-power option.
  ::testing::AssertionResult StartSharing(ServiceProcess& service, uint16_t vid, uint16_t pid,
                                          int cachingLevel = 10, uint32_t tsMask = 0) {
    if (!SetServiceDword(u"firstStart", 1) ||
        !WriteFile(BackupFile(), RuleFile(vid, pid, cachingLevel, tsMask)))
      return ::testing::AssertionFailure() << "cannot write the rule";
    return Start(service);
  }
  // The service runs as the installed unit runs it: with the unit's capability bounding set
  // (scripts/test-kernel.sh reads it from scripts/kelvard.service into kBoundingSet, in
  // setpriv's form), which it must start with and keep.
  ::testing::AssertionResult Start(ServiceProcess& service) {
    std::string caps;
    if (!ReadFile(kBoundingSet, &caps) || caps.empty())
      return ::testing::AssertionFailure() << "no capability set in " << kBoundingSet;
    while (!caps.empty() && (caps.back() == '\n' || caps.back() == ' ')) caps.pop_back();
    std::string expected;
    if (RunTool({kSetpriv, "--bounding-set", caps, "--", "/bin/cat", "/proc/self/status"},
                &expected, kDeadlineMs) != 0)
      return ::testing::AssertionFailure() << "setpriv refused " << caps << ": " << expected;
    service.SetLauncher({kSetpriv, "--bounding-set", caps, "--"});
    if (!service.Start({"KELVARD_DEVICE_BACKEND=system"}, kDeadlineMs))
      return ::testing::AssertionFailure() << "the service did not start";
    std::string status;
    ReadFile("/proc/" + std::to_string(service.pid()) + "/status", &status);
    for (const char* field : {"CapBnd:", "CapEff:"}) {
      if (StatusField(status, field) != StatusField(expected, "CapBnd:"))
        return ::testing::AssertionFailure()
               << "the service's " << field << " " << StatusField(status, field) << ", not "
               << StatusField(expected, "CapBnd:") << " (" << caps << ")";
    }
    return ::testing::AssertionSuccess();
  }
  static std::string StatusField(const std::string& status, const std::string& name) {
    const size_t at = status.find("\n" + name);
    if (at == std::string::npos) return "";
    const size_t from = status.find_first_not_of(" \t", at + 1 + name.size());
    return status.substr(from, status.find('\n', from) - from);
  }

  static std::string RuleFile(uint16_t vid, uint16_t pid, int cachingLevel, uint32_t tsMask = 0) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<xml product=\"Quillory (Server)\" version=\"3\">\r\n<rule>\r\n"
           "<devicerule RuleName=\"kernel\" DevicePass=\"\" TSmask=\"" +
           std::to_string(tsMask) +
           "\" Share=\"1\" Enable=\"1\" "
           "ForceDisconnect=\"0\" RuleTTL=\"0\" NewSerial=\"\" NewName=\"\" CachingLevel=\"" +
           std::to_string(cachingLevel) + "\" PostponeShare=\"0\"/>\r\n<deviceinfo Vid=\"" +
           std::to_string(vid) + "\" Pid=\"" + std::to_string(pid) +
           "\" bcdDevice=\"256\" Serial=\"\" Port_low=\"4294967295\" Port_high=\"4294967295\" "
           "IfaceCnt=\"4294967295\" >\r\n</deviceinfo>\r\n</rule>\r\n</xml>\r\n";
  }

  // Logs in (with the hello flags), attaches the device and selects configuration `config`.
  void Attach(uint16_t vid, uint16_t pid, uint8_t config, Client* client, uint32_t* uniqId,
              uint32_t flags = kvproto::hello::kPing) {
    ASSERT_TRUE(LogIn(port_, client, kDeadlineMs, flags));
    kvproto::DevInfo device;
    ASSERT_TRUE(FindDevice(client, vid, pid, &device));
    *uniqId = device.uniqId;
    ASSERT_TRUE(client->connection->WriteAll(kvproto::BuildDevConnect(device.uniqId)));
    kvproto::Message m;
    ASSERT_TRUE(client->connection->ReadUntil(kvproto::kind::kDevConnect, &m, kDeadlineMs));
    kvproto::ConnectAnswer answer;
    ASSERT_TRUE(kvproto::ParseConnectAnswer(m, &answer));
    ASSERT_EQ(answer.status, 0u);
    SelectConfiguration(*client->connection, *uniqId, config);
  }
  void SelectConfiguration(kvproto::Connection& c, uint32_t uniqId, uint8_t config) {
    ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                             kvproto::UrbHeader(irp_, kFnSelectConfiguration, 0, 0, 0, {config}), {})));
    UrbAnswer a;
    ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs));
    EXPECT_EQ(a.irp, irp_);
    ASSERT_EQ(a.usbdStatus, 0u) << "select configuration " << int(config);
    ++irp_;
  }
  // Sends one bulk request (data for OUT, a length for IN) and returns its id.
  uint32_t SendBulk(kvproto::Connection& c, uint32_t uniqId, uint8_t endpoint, const Bytes& out,
                    uint32_t inLength = 0) {
    const bool in = (endpoint & 0x80) != 0;
    const uint32_t id = irp_++;
    EXPECT_TRUE(c.WriteAll(kvproto::BuildUrb(
        kvproto::kind::kUrb, uniqId,
        kvproto::UrbHeader(id, kFnBulk, in ? 3 : 0, PipeKey(endpoint), in ? inLength : uint32_t(out.size())),
        in ? Bytes{} : out)));
    return id;
  }
  // One control request on the default pipe (`out` is the data of an OUT request) to its
  // answer.
  UrbAnswer Control(kvproto::Connection& c, uint32_t uniqId, uint8_t requestType, uint8_t request,
                    uint16_t value, uint16_t index, uint16_t length, const Bytes& out = {}) {
    const bool in = (requestType & 0x80) != 0;
    const uint32_t id = irp_++;
    EXPECT_TRUE(c.WriteAll(kvproto::BuildUrb(
        kvproto::kind::kUrb, uniqId,
        kvproto::UrbHeader(
            id, kFnControl, in ? 3 : 0, 0, length,
            {requestType, request, uint8_t(value), uint8_t(value >> 8), uint8_t(index),
             uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)}),
        out)));
    UrbAnswer a;
    EXPECT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs)) << "no answer to control request " << id;
    EXPECT_EQ(a.irp, id);
    return a;
  }
  // One bulk request to its answer.
  ::testing::AssertionResult Bulk(kvproto::Connection& c, uint32_t uniqId, uint8_t endpoint,
                                  const Bytes& out, uint32_t inLength, Bytes* in = nullptr) {
    const uint32_t id = SendBulk(c, uniqId, endpoint, out, inLength);
    UrbAnswer a;
    if (!ReadUrbAnswer(c, &a, kDeadlineMs)) return ::testing::AssertionFailure() << "no answer to " << id;
    if (a.irp != id) return ::testing::AssertionFailure() << "answer " << a.irp << " for " << id;
    if (a.usbdStatus != 0)
      return ::testing::AssertionFailure() << "request " << id << " failed: " << std::hex << a.usbdStatus;
    if (in) *in = a.data;
    return ::testing::AssertionSuccess();
  }

  kvtest::ScopedRoot root_;
  uint16_t port_ = 0;
  uint32_t irp_ = 1;
};

// ---- Mass storage ------------------------------------------------------------------------

constexpr uint16_t kVid = 0x1d5c, kStoragePid = 0x0e51, kLoopPid = 0x0e52, kTwoConfigPid = 0x0e53;
constexpr uint32_t kBlock = 512;

class Storage : public KernelDevices {
 protected:
  // One SCSI command through bulk-only transport as plain URBs (the CBW, the data stage, the
  // CSW); the CSW's status byte, or -1 when the transport failed (*why says where).
  int Scsi(kvproto::Connection& c, uint32_t uniqId, uint8_t outEp, uint8_t inEp, uint32_t tag,
           const std::vector<uint8_t>& cdb, const Bytes& dataOut, uint32_t inLength,
           Bytes* dataIn, std::string* why) {
    Bytes cbw(31, 0);
    const uint32_t signature = 0x43425355;
    const uint32_t length = dataOut.empty() ? inLength : static_cast<uint32_t>(dataOut.size());
    std::memcpy(&cbw[0], &signature, 4);
    std::memcpy(&cbw[4], &tag, 4);
    std::memcpy(&cbw[8], &length, 4);
    cbw[12] = dataOut.empty() && inLength ? 0x80 : 0x00;
    cbw[14] = static_cast<uint8_t>(cdb.size());
    std::memcpy(&cbw[15], cdb.data(), cdb.size());
    auto r = Bulk(c, uniqId, outEp, cbw, 0);
    if (!r) return *why = "CBW: " + std::string(r.message()), -1;
    if (!dataOut.empty()) {
      r = Bulk(c, uniqId, outEp, dataOut, 0);
      if (!r) return *why = "data out: " + std::string(r.message()), -1;
    } else if (inLength) {
      r = Bulk(c, uniqId, inEp, {}, inLength, dataIn);
      if (!r) return *why = "data in: " + std::string(r.message()), -1;
    }
    Bytes csw;
    r = Bulk(c, uniqId, inEp, {}, 13, &csw);
    if (!r) return *why = "CSW: " + std::string(r.message()), -1;
    if (csw.size() != 13) return *why = "CSW of " + std::to_string(csw.size()) + " bytes", -1;
    uint32_t cswSignature = 0, cswTag = 0;
    std::memcpy(&cswSignature, &csw[0], 4);
    std::memcpy(&cswTag, &csw[4], 4);
    if (cswSignature != 0x53425355 || cswTag != tag) return *why = "bad CSW", -1;
    return csw[12];
  }
};

std::vector<uint8_t> ReadWrite10(bool write, uint32_t lba, uint16_t blocks) {
  return {static_cast<uint8_t>(write ? 0x2A : 0x28), 0,
          static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
          static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
          static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
}

// A disk image file of `blocks` blocks, every byte a function of its offset.
std::string MakeDiskImage(const std::string& dir, uint32_t blocks) {
  const std::string path = dir + "/disk.img";
  Bytes image(size_t(blocks) * kBlock);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
  return path;
}

// The storage gadget is listed with the kernel's own descriptors, shared (usb-storage lets go,
// the block device goes), written and read block by block through the service so that the
// backing file holds exactly what was written, and after unsharing usb-storage binds again and
// the block device is back.
TEST_F(Storage, SharedDiskIsWrittenThroughTheServiceAndGivenBackToUsbStorage) {
  const std::string image = MakeDiskImage(root_.path(), 2048);
  Gadget g("storage", kVid, kStoragePid, "KVSTOR01");
  g.Function("mass_storage.0", {{"lun.0/file", image}}).Config(1, {"mass_storage.0"});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g.Bind());
  std::string dev;
  ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usb-storage" && HasBlockDevice(dev); }))
      << "usb-storage never bound the gadget";
  const std::string descriptors = ReadAttribute(std::string(kUsbDevices) + "/" + dev + "/descriptors");

  // Shared with the utility, as an administrator would.
  ServiceProcess service;
  ASSERT_TRUE(Start(service));
  ASSERT_EQ(InstallApiLibrary(), "");
  const std::string cli = BuildPath("cli/kelvardcli");
  std::string out;
  ASSERT_EQ(RunTool({cli, "share", "-a", "1d5c:0e51"}, &out, kDeadlineMs), 0) << out;
  EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) != "usb-storage" && !HasBlockDevice(dev); }))
      << "still bound to " << InterfaceDriver(dev, 0);

  Client client;
  uint32_t uniqId = 0;
  Attach(kVid, kStoragePid, 1, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  EXPECT_EQ(InterfaceDriver(dev, 0), "usbfs");

  // The device descriptor comes from the device itself: the bytes the kernel read at
  // enumeration.
  const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  auto h = kvproto::UrbHeader(irp_, kFnDescriptor, 0x3, 0, 18);
  std::memcpy(&h[26], setup, 8);
  ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId, h, {})));
  UrbAnswer a;
  ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs));
  ++irp_;
  ASSERT_EQ(a.usbdStatus, 0u);
  ASSERT_EQ(a.data.size(), 18u);
  EXPECT_EQ(std::memcmp(a.data.data(), descriptors.data(), 18), 0);

  uint8_t outEp = 0, inEp = 0;
  for (uint8_t ep : Endpoints(dev, 0)) (ep & 0x80 ? inEp : outEp) = ep;
  ASSERT_NE(inEp, 0);
  ASSERT_NE(outEp, 0);
  std::string why;
  uint32_t tag = 1;
  // The first command after the configuration reports the reset as a unit attention.
  for (int i = 0; i < 2; ++i)
    ASSERT_GE(Scsi(c, uniqId, outEp, inEp, tag++, {0, 0, 0, 0, 0, 0}, {}, 0, nullptr, &why), 0) << why;

  constexpr uint32_t kLba = 100;
  constexpr uint16_t kBlocks = 16;
  Bytes written(kBlocks * kBlock);
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(0xA5 ^ (i * 13));
  ASSERT_EQ(Scsi(c, uniqId, outEp, inEp, tag++, ReadWrite10(true, kLba, kBlocks), written, 0, nullptr, &why), 0) << why;
  Bytes read;
  ASSERT_EQ(Scsi(c, uniqId, outEp, inEp, tag++, ReadWrite10(false, kLba, kBlocks), {}, written.size(), &read, &why), 0) << why;
  EXPECT_EQ(read, written);

  // The backing file holds exactly what was written, and nothing around it changed.
  std::ifstream file(image, std::ios::binary);
  Bytes content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(content.size(), 2048u * kBlock);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), content.begin() + kLba * kBlock));
  EXPECT_EQ(content[kLba * kBlock - 1], static_cast<uint8_t>((kLba * kBlock - 1) * 7 + ((kLba * kBlock - 1) >> 9)));

  // Unshared with the utility: usb-storage takes the disk back while the service runs.
  client.connection.reset();
  EXPECT_EQ(RunTool({cli, "unshare", "-a", "1d5c:0e51"}, &out, kDeadlineMs), 0) << out;
  EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usb-storage" && HasBlockDevice(dev); }))
      << "after unsharing the interface is held by '" << InterfaceDriver(dev, 0) << "'";
  EXPECT_EQ(service.Stop(), 0);
}

// A service stopped with the device shared gives it back to usb-storage.
TEST_F(Storage, TheStopGivesASharedDiskBackToUsbStorage) {
  const std::string image = MakeDiskImage(root_.path(), 256);
  Gadget g("storage", kVid, kStoragePid, "KVSTOR03");
  g.Function("mass_storage.0", {{"lun.0/file", image}}).Config(1, {"mass_storage.0"});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g.Bind());
  std::string dev;
  ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
  ServiceProcess service;
  ASSERT_TRUE(StartSharing(service, kVid, kStoragePid));
  Client client;
  uint32_t uniqId = 0;
  Attach(kVid, kStoragePid, 1, &client, &uniqId);
  if (HasFatalFailure()) return;
  EXPECT_EQ(InterfaceDriver(dev, 0), "usbfs");
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usb-storage" && HasBlockDevice(dev); }))
      << "after the stop the interface is held by '" << InterfaceDriver(dev, 0) << "'";
}

// A service killed with a device shared leaves the interface without its driver; the next start
// gives it back to usb-storage from the crash record, although no rule shares it any more.
TEST_F(Storage, AKilledServiceLeavesARecordTheNextStartGivesTheDriverBackFrom) {
  const std::string image = MakeDiskImage(root_.path(), 256);
  Gadget g("storage", kVid, kStoragePid, "KVSTOR02");
  g.Function("mass_storage.0", {{"lun.0/file", image}}).Config(1, {"mass_storage.0"});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g.Bind());
  std::string dev;
  ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usb-storage"; }));
  {
    ServiceProcess service;
    ASSERT_TRUE(StartSharing(service, kVid, kStoragePid));
    ASSERT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usbfs"; }));
    ::kill(service.pid(), SIGKILL);
    service.WaitForExit();
  }
  EXPECT_NE(InterfaceDriver(dev, 0), "usb-storage");

  // No rule any more: the next start only restores.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard", 0,
                          KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  RegDeleteTreeW(key, u"Rules");
  RegCloseKey(key);
  ServiceProcess next;
  ASSERT_TRUE(Start(next));
  EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usb-storage" && HasBlockDevice(dev); }))
      << "the interface is held by '" << InterfaceDriver(dev, 0) << "'";
  EXPECT_EQ(next.Stop(), 0);
}

// A rule added with the utility, with the power-reset option, shares the disk: the port is
// reset (no power switching here) and the driver switch it carries takes effect, once; the
// device is then used through the service and the stop gives it back to usb-storage.
TEST_F(Storage, APowerResetRuleAddedWithTheUtilitySharesTheDisk) {
  const std::string image = MakeDiskImage(root_.path(), 256);
  Gadget g("storage", kVid, kStoragePid, "KVSTOR04");
  g.Function("mass_storage.0", {{"lun.0/file", image}}).Config(1, {"mass_storage.0"});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g.Bind());
  std::string dev;
  ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
  ASSERT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usb-storage"; }));
  ServiceProcess service;
  ASSERT_TRUE(Start(service));
  ASSERT_EQ(InstallApiLibrary(), "");
  std::string out;
  ASSERT_EQ(RunTool({BuildPath("cli/kelvardcli"), "addrule", "-rn", "power", "-id", "1d5c:0e51",
                     "-share", "-rp"},
                    &out, kDeadlineMs),
            0)
      << out;
  EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usbfs" && !HasBlockDevice(dev); }))
      << "held by '" << InterfaceDriver(dev, 0) << "'";
  Client client;
  uint32_t uniqId = 0;
  Attach(kVid, kStoragePid, 1, &client, &uniqId);
  if (HasFatalFailure()) return;
  UrbAnswer a = Control(*client.connection, uniqId, 0x80, 6, 0x0100, 0, 18);
  EXPECT_EQ(a.usbdStatus, 0u);
  EXPECT_EQ(a.data.size(), 18u);
  const std::string log = ReadServiceLog();
  EXPECT_NE(log.find("Troubleshoting flag set: Resetting power"), std::string::npos);
  EXPECT_NE(log.find("power reset"), std::string::npos);
  // One switch: the device was not reset again and again.
  EXPECT_EQ(log.find("Start device sharing (try 2)"), std::string::npos);
  client.connection.reset();
  EXPECT_EQ(service.Stop(), 0);
  EXPECT_TRUE(WaitFor([&] {
    return InterfaceDriver(dev, 0) == "usb-storage" && HasBlockDevice(dev);
  })) << "after the stop the interface is held by '"
      << InterfaceDriver(dev, 0) << "'";
}

// A disk whose device node cannot be opened (here it is gone from /dev; on a real machine a
// driver that will not let go, or no permission) is not taken: it keeps usb-storage, its port
// is never reset, the share is given up after three attempts with the node and the error in
// the log, and the utility lists it as failed.
TEST_F(Storage, ADiskThatCannotBeOpenedIsGivenUpAndKeepsUsbStorage) {
  const std::string image = MakeDiskImage(root_.path(), 256);
  Gadget g("storage", kVid, kStoragePid, "KVSTOR05");
  g.Function("mass_storage.0", {{"lun.0/file", image}}).Config(1, {"mass_storage.0"});
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g.Bind());
  std::string dev;
  ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
  ASSERT_TRUE(
      WaitFor([&] { return InterfaceDriver(dev, 0) == "usb-storage" && HasBlockDevice(dev); }));
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                std::stoi(ReadAttribute(std::string(kUsbDevices) + "/" + dev + "/busnum")),
                std::stoi(ReadAttribute(std::string(kUsbDevices) + "/" + dev + "/devnum")));
  ASSERT_EQ(::unlink(node), 0) << node;
  ASSERT_TRUE(SetServiceDword(u"WaitActionTimeout", 1000));  // a second per attempt and more
  ServiceProcess service;
  ASSERT_TRUE(Start(service));
  ASSERT_EQ(InstallApiLibrary(), "");
  const std::string cli = BuildPath("cli/kelvardcli");
  std::string out;
  ASSERT_EQ(RunTool({cli, "share", "-a", "1d5c:0e51"}, &out, kDeadlineMs), 0) << out;
  EXPECT_TRUE(WaitFor([&] {
    return ReadServiceLog().find("Device sharing failed after 3 attempts, given up") !=
           std::string::npos;
  }));
  EXPECT_TRUE(WaitFor([&] {
    return RunTool({cli, "list", "-v"}, &out, kDeadlineMs) == 0 &&
           out.find("Share failed") != std::string::npos;
  })) << out;
  const std::string log = ReadServiceLog();
  EXPECT_NE(log.find("cannot open device " + dev + " (" + node + ", "), std::string::npos);
  EXPECT_EQ(log.find("Start device sharing (try 4)"), std::string::npos);
  EXPECT_EQ(log.find("port of " + dev + " reset"), std::string::npos);
  EXPECT_EQ(InterfaceDriver(dev, 0), "usb-storage");
  EXPECT_TRUE(HasBlockDevice(dev));
  EXPECT_EQ(service.Stop(), 0);
}

// ---- Loopback ----------------------------------------------------------------------------

class Loopback : public KernelDevices {
 protected:
  // Plugs the loopback gadget (configuration 1: Loopback; with `storageConfig`, configuration
  // 2 holds a mass-storage function as well) and attaches it for a client.
  void PlugAndAttach(uint16_t pid, bool storageConfig, Client* client, uint32_t* uniqId) {
    gadget_ = std::make_unique<Gadget>("loop", kVid, pid, "KVLOOP01");
    gadget_->Function("Loopback.0", {{"qlen", "32"}, {"bulk_buflen", "4096"}});
    if (storageConfig) {
      image_ = MakeDiskImage(root_.path(), 64);
      gadget_->Function("mass_storage.0", {{"lun.0/file", image_}});
    }
    gadget_->Config(1, {"Loopback.0"});
    if (storageConfig) gadget_->Config(2, {"mass_storage.0"});
    ASSERT_TRUE(gadget_->ok());
    ASSERT_TRUE(gadget_->Bind());
    ASSERT_TRUE(WaitFor([&] { return !(dev_ = HostDevice("KVLOOP01")).empty(); }));
    ASSERT_TRUE(StartSharing(service_, kVid, pid));
    Attach(kVid, pid, 1, client, uniqId);
    if (HasFatalFailure()) return;
    for (uint8_t ep : Endpoints(dev_, 0)) (ep & 0x80 ? in_ : out_) = ep;
    ASSERT_NE(in_, 0);
    ASSERT_NE(out_, 0);
  }
  // `size` bytes out and back with the write and the reads in flight together.
  void EchoThrough(kvproto::Connection& c, uint32_t uniqId, uint32_t size) {
    Bytes out(size);
    for (uint32_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>((i * 131) ^ (i >> 12));
    const uint32_t write = SendBulk(c, uniqId, out_, out);
    Bytes back;
    std::map<uint32_t, Bytes> early;
    uint32_t firstRead = SendBulk(c, uniqId, in_, {}, size), nextRead = firstRead, reads = 1;
    bool written = false;
    while (back.size() < size || !written) {
      UrbAnswer a;
      ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs)) << back.size() << " of " << size << " bytes back";
      ASSERT_EQ(a.usbdStatus, 0u) << "request " << a.irp;
      if (a.irp == write) {
        written = true;
        continue;
      }
      early[a.irp] = std::move(a.data);
      for (auto it = early.find(nextRead); it != early.end(); it = early.find(nextRead)) {
        back.insert(back.end(), it->second.begin(), it->second.end());
        early.erase(it);
        ++nextRead;
      }
      // A short read leaves the rest for another.
      if (nextRead == firstRead + reads && back.size() < size) {
        SendBulk(c, uniqId, in_, {}, size - static_cast<uint32_t>(back.size()));
        ++reads;
      }
    }
    ASSERT_EQ(back.size(), size);
    EXPECT_TRUE(back == out) << "echo of " << size << " bytes differs";
  }

  std::unique_ptr<Gadget> gadget_;
  ServiceProcess service_;
  std::string dev_, image_;
  uint8_t in_ = 0, out_ = 0;
};

// Bulk OUT and IN of 64 KiB and 1 MiB come back byte for byte; a pending IN is cancelled and
// answered as cancelled; after a port reset the device still echoes.
TEST_F(Loopback, BulkBothWaysCancelAndPortReset) {
  Client client;
  uint32_t uniqId = 0;
  PlugAndAttach(kLoopPid, false, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  for (uint32_t size : {64u << 10, 1u << 20}) {
    EchoThrough(c, uniqId, size);
    if (HasFatalFailure()) return;
  }

  const uint32_t pending = SendBulk(c, uniqId, in_, {}, 512);  // nothing to echo: stays pending
  EXPECT_TRUE(c.ExpectSilence(500));
  ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                           kvproto::UrbHeader(pending, kFnCancel, 0, 0, 0), {})));
  UrbAnswer a;
  ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs));
  EXPECT_EQ(a.irp, pending);
  EXPECT_EQ(a.usbdStatus, kUsbdCanceled);

  const uint32_t reset = irp_++;
  ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                           kvproto::UrbHeader(reset, kFnResetPort, 0, 0, 0), {})));
  ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs));
  EXPECT_EQ(a.irp, reset);
  EXPECT_EQ(a.usbdStatus, 0u);
  // A reset leaves the device unconfigured: the client configures it again, as a host would.
  SelectConfiguration(c, uniqId, 1);
  EchoThrough(c, uniqId, 64u << 10);
  EXPECT_EQ(InterfaceDriver(dev_, 0), "usbfs");
  client.connection.reset();
  EXPECT_EQ(service_.Stop(), 0);
}

// A zero-length OUT is a transfer of its own (it ends one whose length is a multiple of the
// packet size): it goes to the gadget, which echoes it as a zero-length packet to the read
// waiting for it, both are answered, and the pipe echoes data after it.
TEST_F(Loopback, AZeroLengthOutIsAnsweredAndTheEchoAfterItWorks) {
  Client client;
  uint32_t uniqId = 0;
  PlugAndAttach(kLoopPid, false, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  // No multiple of the packet size here: the gadget would send a zero-length packet after
  // the echo, and the read below would take it.
  EchoThrough(c, uniqId, 1000);
  if (HasFatalFailure()) return;
  const uint32_t read = SendBulk(c, uniqId, in_, {}, 4096);
  EXPECT_TRUE(c.ExpectSilence(300));
  const uint32_t empty = SendBulk(c, uniqId, out_, {});
  std::map<uint32_t, UrbAnswer> answers;
  while (answers.size() < 2) {
    UrbAnswer a;
    ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs)) << answers.size() << " of 2 answers";
    answers[a.irp] = a;
  }
  ASSERT_EQ(answers.count(empty), 1u);
  ASSERT_EQ(answers.count(read), 1u);
  EXPECT_EQ(answers[empty].usbdStatus, 0u);
  EXPECT_EQ(answers[read].usbdStatus, 0u);
  EXPECT_TRUE(answers[read].data.empty()) << answers[read].data.size() << " bytes";
  for (uint32_t size : {1000u, 64u << 10}) {
    EchoThrough(c, uniqId, size);
    if (HasFatalFailure()) return;
  }
  client.connection.reset();
  EXPECT_EQ(service_.Stop(), 0);
}

// A configuration change while shared keeps the new configuration's interfaces with the
// service (usb-storage would take the mass-storage one), and the stop restores the
// configuration the device had and gives the interface back to usb-storage.
TEST_F(Loopback, ConfigurationChangeKeepsTheInterfacesWithTheService) {
  Client client;
  uint32_t uniqId = 0;
  // The kernel chooses configuration 2 (its interface is not vendor-specific), where
  // usb-storage binds; the client selects 1, then 2.
  PlugAndAttach(kTwoConfigPid, true, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  EchoThrough(c, uniqId, 4096);
  SelectConfiguration(c, uniqId, 2);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadAttribute(std::string(kUsbDevices) + "/" + dev_ + "/bConfigurationValue"), "2");
  // Give the kernel every chance to probe its drivers on the new interface.
  EXPECT_TRUE(c.ExpectSilence(1000));
  EXPECT_EQ(InterfaceDriver(dev_, 0), "usbfs");
  EXPECT_FALSE(HasBlockDevice(dev_));
  SelectConfiguration(c, uniqId, 1);
  client.connection.reset();
  EXPECT_EQ(service_.Stop(), 0);
  EXPECT_TRUE(WaitFor([&] {
    return ReadAttribute(std::string(kUsbDevices) + "/" + dev_ + "/bConfigurationValue") == "2" &&
           InterfaceDriver(dev_, 0) == "usb-storage";
  })) << "configuration " << ReadAttribute(std::string(kUsbDevices) + "/" + dev_ + "/bConfigurationValue")
      << ", driver '" << InterfaceDriver(dev_, 0) << "'";
}

// Unplugging the device with transfers pending: the client gets failures for them and the
// device's removal, the service stays up for the next client, and nothing is left recorded as
// detached.
TEST_F(Loopback, UnplugWithTransfersPending) {
  Client client;
  uint32_t uniqId = 0;
  PlugAndAttach(kLoopPid, false, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  const uint32_t first = SendBulk(c, uniqId, in_, {}, 512);
  const uint32_t second = SendBulk(c, uniqId, in_, {}, 4096);
  EXPECT_TRUE(c.ExpectSilence(300));
  gadget_->Unbind();
  std::vector<uint32_t> failed;
  bool removed = false;
  auto end = std::chrono::steady_clock::now() + kKernelDeadline;
  while ((failed.size() < 2 || !removed) && std::chrono::steady_clock::now() < end) {
    kvproto::Message m;
    if (!c.ReadMessage(&m, kDeadlineMs)) break;
    if (m.kind == kvproto::kind::kUrb && m.bytes.size() >= 46) {
      uint32_t irp = 0, status = 0;
      std::memcpy(&irp, m.bytes.data() + 12, 4);
      std::memcpy(&status, m.bytes.data() + 18, 4);
      EXPECT_NE(status, 0u) << "request " << irp << " succeeded on an unplugged device";
      failed.push_back(irp);
    } else if (m.kind == kvproto::kind::kDevDisconnect) {
      removed = true;
    }
  }
  EXPECT_EQ(failed, (std::vector<uint32_t>{first, second}));
  EXPECT_TRUE(removed);
  Client next;
  EXPECT_TRUE(LogIn(port_, &next, kDeadlineMs));
  std::string record;
  ReadFile(PalServiceDataDir() + "/usbhost-detached", &record);
  EXPECT_EQ(record.find(dev_), std::string::npos) << record;
  client.connection.reset();
  next.connection.reset();
  EXPECT_EQ(service_.Stop(), 0);
}

// Control requests with more than a page of data reach the gadget whatever their recipient:
// usbfs checks one to an interface or an endpoint against the claims of the open file it
// comes on, so it goes on the one that holds them. The gadget answers or stalls; usbfs never
// refuses it as busy.
TEST_F(Loopback, LongControlRequestsReachTheGadgetWhateverTheirRecipient) {
  Client client;
  uint32_t uniqId = 0;
  PlugAndAttach(kLoopPid, false, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  struct Case {
    uint8_t requestType, request;
    uint16_t value, index, length;
  } cases[] = {{0x80, 6, 0x0100, 0, 4100}, {0x80, 6, 0x0100, 0, 65535}, {0x81, 6, 0x2200, 0, 4100},
               {0xA1, 1, 0x0100, 0, 4100}, {0x82, 0, 0, in_, 4100},     {0x21, 9, 0x0200, 0, 4100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int(k.requestType) << " " << int(k.request)
                                      << " " << k.index << std::dec << " " << k.length);
    Bytes out;
    if (!(k.requestType & 0x80)) out.assign(k.length, 0x5A);
    UrbAnswer a = Control(c, uniqId, k.requestType, k.request, k.value, k.index, k.length, out);
    EXPECT_TRUE(a.usbdStatus == 0 || a.usbdStatus == kUsbdStall) << std::hex << a.usbdStatus;
    if (k.requestType == 0x80) {
      EXPECT_EQ(a.usbdStatus, 0u);
      EXPECT_EQ(a.data.size(), 18u);
    }
  }
  EXPECT_EQ(ReadServiceLog().find("usbfs refused"), std::string::npos);
  EchoThrough(c, uniqId, 4096);
  client.connection.reset();
  EXPECT_EQ(service_.Stop(), 0);
}

// An abort of a pipe with reads pending on it is answered after them: both reads come back
// cancelled first, then the abort; the device echoes afterwards.
TEST_F(Loopback, AbortPipeIsAnsweredAfterTheTransfersItCancelled) {
  Client client;
  uint32_t uniqId = 0;
  PlugAndAttach(kLoopPid, false, &client, &uniqId);
  if (HasFatalFailure()) return;
  kvproto::Connection& c = *client.connection;
  const uint32_t first = SendBulk(c, uniqId, in_, {}, 512);
  const uint32_t second = SendBulk(c, uniqId, in_, {}, 512);
  EXPECT_TRUE(c.ExpectSilence(300));
  const uint32_t abort = irp_++;
  ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(
      kvproto::kind::kUrb, uniqId,
      kvproto::UrbHeader(abort, kFnPipeRequest, 0, PipeKey(in_), 0, {uint8_t(kAbortPipe), 0}),
      {})));
  std::vector<uint32_t> order;
  for (int i = 0; i < 3; ++i) {
    UrbAnswer a;
    ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs)) << order.size() << " answers";
    order.push_back(a.irp);
    EXPECT_EQ(a.usbdStatus, a.irp == abort ? 0u : kUsbdCanceled) << "request " << a.irp;
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[2], abort);
  EXPECT_EQ(std::set<uint32_t>(order.begin(), order.begin() + 2),
            (std::set<uint32_t>{first, second}));
  EchoThrough(c, uniqId, 4096);
  client.connection.reset();
  EXPECT_EQ(service_.Stop(), 0);
}

// Unsharing with the utility while the service runs (not only its stop) gives back the
// configuration the device had and the kernel driver of its interface.
TEST_F(Loopback, UnshareRestoresTheConfigurationAndTheKernelDriver) {
  Client client;
  uint32_t uniqId = 0;
  PlugAndAttach(kTwoConfigPid, true, &client, &uniqId);
  if (HasFatalFailure()) return;
  EchoThrough(*client.connection, uniqId, 4096);
  EXPECT_EQ(ReadAttribute(std::string(kUsbDevices) + "/" + dev_ + "/bConfigurationValue"), "1");
  client.connection.reset();
  ASSERT_EQ(InstallApiLibrary(), "");
  std::string out;
  // By its id: the device's sharing rule came with the settings, not from the utility.
  ASSERT_EQ(
      RunTool({BuildPath("cli/kelvardcli"), "unshare", std::to_string(uniqId)}, &out, kDeadlineMs),
      0)
      << out;
  EXPECT_TRUE(WaitFor([&] {
    return ReadAttribute(std::string(kUsbDevices) + "/" + dev_ + "/bConfigurationValue") == "2" &&
           InterfaceDriver(dev_, 0) == "usb-storage";
  })) << "configuration "
      << ReadAttribute(std::string(kUsbDevices) + "/" + dev_ + "/bConfigurationValue")
      << ", driver '" << InterfaceDriver(dev_, 0) << "'";
  EXPECT_EQ(service_.Stop(), 0);
}

// ---- Two gadgets at once -------------------------------------------------------------------

// Two loopback gadgets, each on a dummy controller of its own, shared together: one with its
// OUT endpoint halted and a read pending that never completes, the other echoing all the
// while. What one device waits for holds up nothing of the other's.
TEST_F(Loopback, AStalledGadgetHoldsUpNotTheOther) {
  std::vector<std::string> udcs;
  for (const auto& e : fs::directory_iterator("/sys/class/udc")) udcs.push_back(e.path().string());
  ASSERT_GE(udcs.size(), 2u) << "dummy_hcd was not loaded with num=2";
  constexpr uint16_t kSecondLoopPid = 0x0e54;
  Gadget other("loop2", kVid, kSecondLoopPid, "KVLOOP02");
  other.Function("Loopback.0", {{"qlen", "32"}, {"bulk_buflen", "4096"}}).Config(1, {"Loopback.0"});
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.Bind(1));
  std::string otherDev;
  ASSERT_TRUE(WaitFor([&] { return !(otherDev = HostDevice("KVLOOP02")).empty(); }));
  Client client;
  uint32_t uniqId = 0;
  PlugAndAttach(kLoopPid, false, &client, &uniqId);
  if (HasFatalFailure()) return;
  ASSERT_EQ(InstallApiLibrary(), "");
  std::string out;
  ASSERT_EQ(RunTool({BuildPath("cli/kelvardcli"), "share", "-a", "1d5c:0e54"}, &out, kDeadlineMs),
            0)
      << out;
  ASSERT_TRUE(WaitFor([&] { return InterfaceDriver(otherDev, 0) == "usbfs"; }));

  // The first device: OUT halted (SET_FEATURE ENDPOINT_HALT), a read that waits for ever.
  kvproto::Connection& c = *client.connection;
  UrbAnswer a = Control(c, uniqId, 0x02, 3, 0, out_, 0);
  ASSERT_EQ(a.usbdStatus, 0u);
  const uint32_t stalled = SendBulk(c, uniqId, out_, Bytes(64, 1));
  ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs));
  EXPECT_EQ(a.irp, stalled);
  EXPECT_EQ(a.usbdStatus, kUsbdStall);
  const uint32_t pending = SendBulk(c, uniqId, in_, {}, 512);

  // The second device, on its own client, echoes 64 KiB and 1 MiB meanwhile.
  Client second;
  uint32_t secondId = 0;
  ASSERT_TRUE(LogIn(port_, &second, kDeadlineMs));
  kvproto::DevInfo info;
  ASSERT_TRUE(FindDevice(&second, kVid, kSecondLoopPid, &info));
  secondId = info.uniqId;
  ASSERT_TRUE(second.connection->WriteAll(kvproto::BuildDevConnect(secondId)));
  kvproto::Message m;
  ASSERT_TRUE(second.connection->ReadUntil(kvproto::kind::kDevConnect, &m, kDeadlineMs));
  SelectConfiguration(*second.connection, secondId, 1);
  if (HasFatalFailure()) return;
  const uint8_t firstIn = in_, firstOut = out_;
  in_ = out_ = 0;
  for (uint8_t ep : Endpoints(otherDev, 0)) (ep & 0x80 ? in_ : out_) = ep;
  for (uint32_t size : {64u << 10, 1u << 20}) {
    EchoThrough(*second.connection, secondId, size);
    if (HasFatalFailure()) return;
  }
  // The first device's read is still pending (a read that had completed would be answered
  // first, with success): it is cancelled now, and answered as cancelled.
  in_ = firstIn;
  out_ = firstOut;
  ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(kvproto::kind::kUrb, uniqId,
                                           kvproto::UrbHeader(pending, kFnCancel, 0, 0, 0), {})));
  ASSERT_TRUE(ReadUrbAnswer(c, &a, kDeadlineMs));
  EXPECT_EQ(a.irp, pending);
  EXPECT_EQ(a.usbdStatus, kUsbdCanceled);
  client.connection.reset();
  second.connection.reset();
  EXPECT_EQ(service_.Stop(), 0);
  EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(otherDev, 0) != "usbfs"; }));
}

// ---- HID -----------------------------------------------------------------------------------

// A boot keyboard's report descriptor: 8-byte input reports.
const uint8_t kKeyboardReport[] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x03, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x03, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};
constexpr uint16_t kHidPid = 0x0e55;

// The gadget as a boot keyboard (usb_f_hid) with the report descriptor above, in configuration 1.
void MakeKeyboard(Gadget& g) {
  g.Function("hid.usb0",
             {{"protocol", "1"},
              {"subclass", "1"},
              {"report_length", "8"},
              {"report_desc", std::string(std::begin(kKeyboardReport), std::end(kKeyboardReport))}})
      .Config(1, {"hid.usb0"});
}

class Hid : public KernelDevices {
 protected:
  // A keyboard gadget (usb_f_hid) shared at `level`: the client's one interrupt IN request is
  // kept polled by the service, and each report the gadget writes reaches the client as an
  // interrupt answer (kind 7) to it.
  void ReportsReachTheClient(int level) {
    Gadget g("hid", kVid, kHidPid, "KVHID001");
    MakeKeyboard(g);
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g.Bind());
    std::string dev;
    ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
    ServiceProcess service;
    ASSERT_TRUE(StartSharing(service, kVid, kHidPid, level));
    Client client;
    uint32_t uniqId = 0;
    Attach(kVid, kHidPid, 1, &client, &uniqId,
           kvproto::hello::kPing | kvproto::hello::kInterruptConfig);
    if (HasFatalFailure()) return;
    uint8_t in = 0;
    for (uint8_t ep : Endpoints(dev, 0))
      if (ep & 0x80) in = ep;
    ASSERT_NE(in, 0);
    kvproto::Connection& c = *client.connection;
    const uint32_t id = irp_++;
    ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(
        kvproto::kind::kUrb, uniqId, kvproto::UrbHeader(id, kFnBulk, 3, 0x300u | in, 8), {})));
    int hidg = -1;
    ASSERT_TRUE(WaitFor([&] { return (hidg = ::open("/dev/hidg0", O_WRONLY | O_CLOEXEC)) >= 0; }));
    for (uint8_t key : {0x04, 0x05, 0x06}) {
      SCOPED_TRACE(int(key));
      const Bytes report = {0, 0, key, 0, 0, 0, 0, 0};
      ASSERT_EQ(::write(hidg, report.data(), report.size()), 8);
      // A poll the device answers with no data (a zero-length packet) reaches the client as
      // such; the report follows it.
      kvproto::Message m;
      ASSERT_TRUE(NextInterruptReport(c, &m));
      uint32_t pipeKey = 0, irp = 0, status = 0;
      std::memcpy(&pipeKey, m.bytes.data() + 12, 4);
      std::memcpy(&irp, m.bytes.data() + 16, 4);
      std::memcpy(&status, m.bytes.data() + 22, 4);
      EXPECT_EQ(pipeKey, 0x300u | in);
      EXPECT_EQ(irp, id);  // the one request, resubmitted by the service
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(Bytes(m.bytes.begin() + 50, m.bytes.end()), report);
    }
    ::close(hidg);
    client.connection.reset();
    EXPECT_EQ(service.Stop(), 0);
  }
};

// A zero-length OUT on the keyboard's interrupt OUT pipe is answered; an output report (the
// LEDs) after it reaches the gadget, and an input report still reaches the client.
TEST_F(Hid, AZeroLengthOutIsAnsweredAndReportsStillGoBothWays) {
  Gadget g("hid", kVid, kHidPid, "KVHID001");
  MakeKeyboard(g);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g.Bind());
  std::string dev;
  ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
  ServiceProcess service;
  ASSERT_TRUE(StartSharing(service, kVid, kHidPid, 10));
  Client client;
  uint32_t uniqId = 0;
  Attach(kVid, kHidPid, 1, &client, &uniqId,
         kvproto::hello::kPing | kvproto::hello::kInterruptConfig);
  if (HasFatalFailure()) return;
  uint8_t in = 0, out = 0;
  for (uint8_t ep : Endpoints(dev, 0)) (ep & 0x80 ? in : out) = ep;
  ASSERT_NE(in, 0);
  ASSERT_NE(out, 0) << "the HID gadget has no interrupt OUT endpoint";
  kvproto::Connection& c = *client.connection;
  int hidg = -1;
  ASSERT_TRUE(
      WaitFor([&] { return (hidg = ::open("/dev/hidg0", O_RDWR | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
  // What usbhid wrote while it had the keyboard, before the share (its LED state), is not the
  // client's.
  for (uint8_t b[64]; ::read(hidg, b, sizeof b) > 0;) {
  }
  auto interruptOut = [&](const Bytes& report) -> ::testing::AssertionResult {
    const uint32_t id = irp_++;
    if (!c.WriteAll(kvproto::BuildUrb(
            kvproto::kind::kUrb, uniqId,
            kvproto::UrbHeader(id, kFnBulk, 0, 0x300u | out, uint32_t(report.size())), report)))
      return ::testing::AssertionFailure() << "cannot send " << id;
    UrbAnswer a;
    if (!ReadUrbAnswer(c, &a, kDeadlineMs))
      return ::testing::AssertionFailure() << "no answer to " << id;
    if (a.irp != id) return ::testing::AssertionFailure() << "answer " << a.irp << " for " << id;
    if (a.usbdStatus != 0)
      return ::testing::AssertionFailure()
             << "OUT of " << report.size() << " bytes failed: " << std::hex << a.usbdStatus;
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(interruptOut({}));
  // The gadget reads the LED report; the zero-length packet before it reads as nothing.
  const Bytes leds = {0x02};
  ASSERT_TRUE(interruptOut(leds));
  Bytes got;
  ASSERT_TRUE(WaitFor([&] {
    uint8_t b[64];
    const ssize_t n = ::read(hidg, b, sizeof b);
    if (n > 0) got.assign(b, b + n);
    return n > 0;
  }));
  EXPECT_EQ(got, leds);

  const uint32_t id = irp_++;
  ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(
      kvproto::kind::kUrb, uniqId, kvproto::UrbHeader(id, kFnBulk, 3, 0x300u | in, 8), {})));
  const Bytes report = {0, 0, 0x04, 0, 0, 0, 0, 0};
  ASSERT_EQ(::write(hidg, report.data(), report.size()), 8);
  kvproto::Message m;
  ASSERT_TRUE(NextInterruptReport(c, &m));
  EXPECT_EQ(Bytes(m.bytes.begin() + 50, m.bytes.end()), report);
  ::close(hidg);
  client.connection.reset();
  EXPECT_EQ(service.Stop(), 0);
}

TEST_F(Hid, ReportsReachTheClientAtOnceAtCachingLevel10) { ReportsReachTheClient(10); }

TEST_F(Hid, ReportsReachTheClientBatchedAtCachingLevel9) { ReportsReachTheClient(9); }

// ---- Replugs -------------------------------------------------------------------------------

// The drivers that held interface 0 of the device with a serial, as sampled on a thread of its
// own until it is stopped, each change once ("" while there is no device or no driver). A
// sample, not a wait: the test waits on events; this only records what passed meanwhile.
class DriverSampler {
 public:
  explicit DriverSampler(const std::string& serial)
      : thread_([this, serial] {
          while (!stop_) {
            const std::string dev = HostDevice(serial);
            const std::string driver = dev.empty() ? "" : InterfaceDriver(dev, 0);
            {
              std::lock_guard<std::mutex> lock(mu_);
              if (seen_.empty() || seen_.back() != driver) seen_.push_back(driver);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~DriverSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The changes, "usbhid -> usbfs", for a message.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string text;
    for (const std::string& d : seen_)
      text += (text.empty() ? "" : " -> ") + (d.empty() ? "none" : d);
    return text;
  }
  // Whether `driver` held the interface after usbfs first did.
  bool CameBackAfterUsbfs(const std::string& driver) {
    std::lock_guard<std::mutex> lock(mu_);
    auto first = std::find(seen_.begin(), seen_.end(), "usbfs");
    return first != seen_.end() && std::find(first, seen_.end(), driver) != seen_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A shared device unplugged and plugged again comes back to the service every time, with the
// kernel's own driver for it loaded (usbhid, usb-storage): the arrival detaches it at once, and
// a share its rule asks for afterwards (a port cycle, or with the reset-power option a power
// reset) finds that done and leaves the port alone. Each time the interface is left with no
// driver of the kernel's, from the first moment the service holds it until a transfer from a
// client has reached the gadget; the stop gives it back to the kernel's driver.
class Replug : public Storage {
 protected:
  // Enough that a share which gives the device back to its kernel driver now and then shows.
  static constexpr int kReplugs = 10;

  struct Case {
    uint16_t pid;
    std::string kernelDriver;
    uint32_t helloFlags;
    // One transfer through the attached client that reaches the gadget (at plug n).
    std::function<void(Replug&, kvproto::Connection&, uint32_t uniqId, const std::string& dev,
                       int plug)>
        transfer;
    uint32_t tsMask = 0;  // the rule's options (1: reset power)
  };

  void TearDown() override {
    KernelDevices::TearDown();
    if (!HasFailure()) return;
    // What the system backend did with the device, from the whole log.
    std::istringstream log(ReadServiceLog());
    std::cout << "---- the system backend's lines ----\n";
    for (std::string line; std::getline(log, line);)
      if (line.find("usbhost:") != std::string::npos) std::cout << line << "\n";
    std::cout << "----\n";
  }

  void StaysSharedAcrossReplugs(Gadget& g, const Case& k) {
    ASSERT_TRUE(g.ok());
    ASSERT_TRUE(g.Bind());
    std::string dev;
    ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
    ASSERT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == k.kernelDriver; }))
        << k.kernelDriver << " never bound the gadget; it holds '" << InterfaceDriver(dev, 0)
        << "'";
    ServiceProcess service;
    ASSERT_TRUE(StartSharing(service, kVid, k.pid, 10, k.tsMask));
    // Each client goes as soon as it is told that its device went, as a client does: its
    // session closes while the unplug is still under way in the service.
    std::unique_ptr<Client> client;
    for (int plug = 0; plug <= kReplugs; ++plug) {
      SCOPED_TRACE(::testing::Message() << "plug " << plug);
      std::unique_ptr<DriverSampler> sampler;
      if (plug > 0) {
        // Unplugged; the client attached to it is told it went once the service has let go
        // of it, and it is plugged again.
        g.Unbind();
        kvproto::Message m;
        ASSERT_TRUE(client->connection->ReadUntil(kvproto::kind::kDevDisconnect, &m, kDeadlineMs))
            << "the service did not see the unplug";
        client.reset();
        ASSERT_TRUE(WaitFor([&] { return HostDevice(g.serial()).empty(); }));
        sampler = std::make_unique<DriverSampler>(g.serial());
        ASSERT_TRUE(g.Bind());
        ASSERT_TRUE(WaitFor([&] { return !(dev = HostDevice(g.serial())).empty(); }));
      }
      EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == "usbfs"; }))
          << "the interface is held by '" << InterfaceDriver(dev, 0) << "'";
      client = std::make_unique<Client>();
      uint32_t uniqId = 0;
      Attach(kVid, k.pid, 1, client.get(), &uniqId, k.helloFlags);
      if (HasFatalFailure()) return;
      k.transfer(*this, *client->connection, uniqId, dev, plug);
      if (HasFatalFailure()) return;
      if (sampler) {
        // The client could attach only once the share the rule asked for on this arrival (if
        // the arrival had not done it) was answered: nothing it did gave the interface to the
        // kernel's driver meanwhile.
        sampler->Stop();
        EXPECT_FALSE(sampler->CameBackAfterUsbfs(k.kernelDriver))
            << "the interface was held by " << sampler->Text();
      }
      EXPECT_EQ(InterfaceDriver(dev, 0), "usbfs");
    }
    client.reset();
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_TRUE(WaitFor([&] { return InterfaceDriver(dev, 0) == k.kernelDriver; }))
        << "after the stop the interface is held by '" << InterfaceDriver(dev, 0) << "'";
  }

  // The transfers of the cases (public: a case names them).
 public:
  // The client's interrupt IN request is answered with the report the gadget writes.
  void ReportReachesTheClient(kvproto::Connection& c, uint32_t uniqId, const std::string& dev,
                              int plug) {
    uint8_t in = 0;
    for (uint8_t ep : Endpoints(dev, 0))
      if (ep & 0x80) in = ep;
    ASSERT_NE(in, 0);
    const uint32_t id = irp_++;
    ASSERT_TRUE(c.WriteAll(kvproto::BuildUrb(
        kvproto::kind::kUrb, uniqId, kvproto::UrbHeader(id, kFnBulk, 3, 0x300u | in, 8), {})));
    int hidg = -1;
    ASSERT_TRUE(WaitFor([&] { return (hidg = ::open("/dev/hidg0", O_WRONLY | O_CLOEXEC)) >= 0; }));
    const Bytes report = {0, 0, static_cast<uint8_t>(0x04 + plug), 0, 0, 0, 0, 0};
    const bool written = ::write(hidg, report.data(), report.size()) == 8;
    ::close(hidg);
    ASSERT_TRUE(written);
    kvproto::Message m;
    ASSERT_TRUE(NextInterruptReport(c, &m));
    uint32_t status = 0;
    std::memcpy(&status, m.bytes.data() + 22, 4);
    EXPECT_EQ(status, 0u) << std::hex << status;
    EXPECT_EQ(Bytes(m.bytes.begin() + 50, m.bytes.end()), report);
  }

  // A block read through the service holds what the gadget's backing file holds there.
  void BlockComesFromTheGadget(kvproto::Connection& c, uint32_t uniqId, const std::string& dev,
                               int plug) {
    uint8_t outEp = 0, inEp = 0;
    for (uint8_t ep : Endpoints(dev, 0)) (ep & 0x80 ? inEp : outEp) = ep;
    ASSERT_NE(inEp, 0);
    ASSERT_NE(outEp, 0);
    std::string why;
    // The first command after the configuration reports the reset as a unit attention.
    for (int i = 0; i < 2; ++i)
      ASSERT_GE(Scsi(c, uniqId, outEp, inEp, tag_++, {0, 0, 0, 0, 0, 0}, {}, 0, nullptr, &why), 0)
          << why;
    const uint32_t lba = 10 + static_cast<uint32_t>(plug);
    Bytes read;
    ASSERT_EQ(
        Scsi(c, uniqId, outEp, inEp, tag_++, ReadWrite10(false, lba, 1), {}, kBlock, &read, &why),
        0)
        << why;
    std::ifstream file(image_, std::ios::binary);
    Bytes content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GE(content.size(), (lba + 1) * kBlock);
    EXPECT_TRUE(read == Bytes(content.begin() + lba * kBlock, content.begin() + (lba + 1) * kBlock))
        << "block " << lba << " differs";
  }

 protected:
  std::string image_;
  uint32_t tag_ = 1;
};

TEST_F(Replug, ASharedKeyboardStaysWithTheServiceAndOffUsbhid) {
  Gadget g("hid", kVid, kHidPid, "KVHID002");
  MakeKeyboard(g);
  StaysSharedAcrossReplugs(
      g, {kHidPid, "usbhid", kvproto::hello::kPing | kvproto::hello::kInterruptConfig,
          &Replug::ReportReachesTheClient});
}

// The keyboard shared by a rule with the reset-power option: a share the rule asks for after an
// arrival (when the plug manager sees the keyboard before its arrival's switch ended) is a
// power reset; it finds the keyboard shared and leaves its port alone (a reset would have
// usbhid take it, and it would type on this machine while it is offered as shared).
TEST_F(Replug, AKeyboardSharedByAPowerResetRuleStaysOffUsbhid) {
  Gadget g("hid", kVid, kHidPid, "KVHID003");
  MakeKeyboard(g);
  StaysSharedAcrossReplugs(
      g, {kHidPid, "usbhid", kvproto::hello::kPing | kvproto::hello::kInterruptConfig,
          &Replug::ReportReachesTheClient, /*tsMask=*/1});
}

TEST_F(Replug, ASharedDiskStaysWithTheServiceAndOffUsbStorage) {
  image_ = MakeDiskImage(root_.path(), 256);
  Gadget g("storage", kVid, kStoragePid, "KVSTOR06");
  g.Function("mass_storage.0", {{"lun.0/file", image_}}).Config(1, {"mass_storage.0"});
  StaysSharedAcrossReplugs(
      g, {kStoragePid, "usb-storage", kvproto::hello::kPing, &Replug::BlockComesFromTheGadget});
}

}  // namespace
