/*
 * Sets up one small USB tree in two ways and lets tests change it while it runs. The simulated
 * side describes the tree as text lines for a world object and sends later changes as more lines
 * of the same language. The host side adds device models to a fake bus, then starts the real host
 * backend, which finds them there. Device names, serials and ports must agree between the two
 * trees, because the shared tests look devices up by them. In both, the tree is complete before
 * Install makes the backend visible to the platform interfaces.
 */
#include "drivers/host/tests/backends.h"

#include "pal/paths.h"
#include "drivers/sim/model_audio.h"

namespace usbtest {

namespace {

// Writes two lowercase digits per byte with no separator, so {0x01, 0xab} becomes "01ab" and an
// empty report becomes an empty string. The buffer holds the two digits and the terminating NUL.
std::string HexOf(const usbsim::Bytes& b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02x", v);
    s += x;
  }
  return s;
}

usbsim::ModelOptions Options(const std::string& serial, usbsim::Speed speed = usbsim::kHighSpeed) {
  usbsim::ModelOptions o;
  o.serial = serial;
  o.speed = speed;
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool SimBackend::Start(std::string* why) {
  world = usbsim::World::Create();
  // A place reads controller:port.port, so 0:2.1 is port 1 of the hub on root port 2. BuildBus has
  // to place the same devices on the same ports.
  const char* text =
      "hcd 0 ports=4\n"
      "hub hub1 at=0:2 ports=4\n"
      "device mic1 model=audio at=0:1 serial=AU000001\n"
      "device disk1 model=storage at=0:2.1 serial=MS000001\n"
      "device combo1 model=composite at=0:2.3 serial=CB000001\n"
      "device loop1 model=loopback at=0:3 serial=LB000001\n"
      "device kbd1 model=hid at=0:4 serial=KB000001\n";
  if (!world->ApplyText(text, why)) return false;
  if (world->Install() != ERROR_SUCCESS) {
    *why = "another world is installed";
    return false;
  }
  return true;
}

void SimBackend::Unplug(const std::string& name) {
  std::string reply;
  // The reply is dropped, so a refused line shows only in what the test observes afterwards.
  world->ApplyLine("unplug " + name, &reply);
}

void SimBackend::PlugLoopbackOnHub(const std::string& name, const std::string& serial) {
  std::string reply;
  // Port 4 of hub1 is free in the starting tree; the host version uses the same port.
  world->ApplyLine("device " + name + " model=loopback at=0:2.4 serial=" + serial, &reply);
}

void SimBackend::QueueReport(const std::string& name, const usbsim::Bytes& report) {
  std::string reply;
  world->ApplyLine("report " + name + " " + HexOf(report), &reply);
}

std::shared_ptr<usbsim::UsbDeviceModel> SimBackend::Model(const std::string& name) {
  return world->Model(name);
}

void SimBackend::WithModels(const std::function<void()>& f) {
  // The world calls its models under its own lock; a list keeps the tests' reads in step.
  world->List();
  f();
}

bool SimBackend::DriversDetached(const std::string& name) { return world->IsBoundToSharing(name); }

bool SimBackend::WithUrbOperations(const std::string& name, const std::u16string&,
                                   const std::function<void(const drivers::UsbUrbOperations&)>& f) {
  // The world finds the device by name, so the instance id is not needed; the host backend does
  // the reverse.
  return world->WithUrbOperations(name, -1, f);
}

// ---------------------------------------------------------------------------------------------

HostBackendUnderTest::~HostBackendUnderTest() {
  // The host backend is released first, while the bus it works on still exists.
  host.reset();
  bus.reset();
}

void HostBackendUnderTest::BuildBus() {
  // Parents are added before the devices on them. "usb1" is the root hub and "1-2" is the sysfs
  // name of the device on bus 1, port 2, which is hub1.
  bus = std::make_unique<FakeUsbBus>();
  bus->AddRootHub(1, 4);
  // The pairs bind a kernel driver to each interface number. DriversDetached later looks for
  // exactly these bindings to be gone.
  bus->AddDevice("mic1", usbsim::MakeAudioDevice(Options("AU000001")), "usb1", 1,
                 {{0, "snd-usb-audio"}, {1, "snd-usb-audio"}, {2, "snd-usb-audio"}}, "AU000001");
  usbsim::ModelOptions hub;
  hub.vid = 0x05e3;
  hub.pid = 0x0610;
  bus->AddDevice("hub1", usbsim::MakeHubDevice(hub, 4), "usb1", 2, {{0, "hub"}});
  bus->AddDevice("disk1", usbsim::MakeMassStorageDevice(Options("MS000001")), "1-2", 1,
                 {{0, "usb-storage"}}, "MS000001");
  bus->AddDevice("combo1", usbsim::MakeCompositeDevice(Options("CB000001")), "1-2", 3,
                 {{0, "usbhid"}, {1, "usbtest"}}, "CB000001");
  bus->AddDevice("loop1", usbsim::MakeLoopbackDevice(Options("LB000001")), "usb1", 3,
                 {{0, "usbtest"}}, "LB000001");
  bus->AddDevice("kbd1", usbsim::MakeHidDevice(Options("KB000001", usbsim::kFullSpeed)), "usb1", 4,
                 {{0, "usbhid"}}, "KB000001");
}

bool HostBackendUnderTest::Start(std::string* why) {
  if (!InMockEnvironment()) {
    *why = "not under umockdev-wrapper";
    return false;
  }
  // A test may have called BuildBus already and changed the bus, so an existing one is kept.
  if (!bus) BuildBus();
  usbhost::HostOptions options;
  // The chosen path is stored back in the member, so a test can read it and a later Start uses the
  // same record.
  recordPath = recordPath.empty() ? PalServiceDataDir() + "/usbhost-detached" : recordPath;
  options.recordPath = recordPath;
  options.stopTimeout = stopTimeout;
  host = usbhost::HostBackend::Create(options, why);
  if (!host) return false;
  if (host->Install() != ERROR_SUCCESS) {
    *why = "another backend is installed";
    return false;
  }
  return true;
}

void HostBackendUnderTest::Unplug(const std::string& name) { bus->Remove(name); }

void HostBackendUnderTest::PlugLoopbackOnHub(const std::string& name, const std::string& serial) {
  bus->AddDevice(name, usbsim::MakeLoopbackDevice(Options(serial)), "1-2", 4, {{0, "usbtest"}},
                 serial);
}

void HostBackendUnderTest::QueueReport(const std::string& name, const usbsim::Bytes& report) {
  auto model = bus->Model(name);
  bus->WithModels([&] { model->QueueInput(report); });
}

std::shared_ptr<usbsim::UsbDeviceModel> HostBackendUnderTest::Model(const std::string& name) {
  return bus->Model(name);
}

void HostBackendUnderTest::WithModels(const std::function<void()>& f) { bus->WithModels(f); }

bool HostBackendUnderTest::DriversDetached(const std::string& name) {
  auto model = bus->Model(name);
  // One interface still bound is enough for false: combo1 with usbhid gone from interface 0 but
  // usbtest left on interface 1 is not detached.
  for (const auto& i : model->Interfaces()) {
    if (!bus->Driver(name, i.number).empty()) return false;
  }
  return true;
}

bool HostBackendUnderTest::WithUrbOperations(
    const std::string&, const std::u16string& instanceId,
    const std::function<void(const drivers::UsbUrbOperations&)>& f) {
  return host->WithUrbOperations(instanceId, f);
}

}  // namespace usbtest
