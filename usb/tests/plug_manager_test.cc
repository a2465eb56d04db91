// Enumeration on the simulated USB world, one manage cycle at a time on a stepped clock:
// arrivals and removals reported once, uniqIds, composite devices, hubs, moves, the loader's
// "RemoveSerial" data, failed scans, and a device plugged from a second process.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <mutex>

#include "foundation/yorbkit/exception.h"
#include "pal/cycleclock.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "drivers/sim/world.h"
#include "usb/plug_unplug_manager.h"
#include "usb/tests/usb_test_support.h"

// Drives CPlugUnplugManager against a simulated USB world and checks what it reports through
// IUsbPlugEvents. A test describes the world as text, starts the manager, changes the world with
// single command lines and then lets a number of manage cycles run on the stepped clock. Recorder
// keeps the reports, and Settings stands in for the stored configuration. The world has to be
// installed before the manager is built, since the manager needs the loader to run. Changes
// applied between two Cycles calls are seen together by the next cycle.
extern char** environ;

namespace {

// A copy of the values in one arrival report, so a test can still compare them after the device
// has gone. Recorder fills it by position, so the order of the fields must match the list in
// OnDevicePlugged.
struct Plugged {
  uint32_t uniqId;
  uint32_t parentUniqId;
  uint32_t iface;
  std::u16string instanceId;
  std::u16string name;
  std::u16string serial;
  uint64_t portPath;
  BOOL shared;
  std::vector<DevClassTriple> classes;
};

// The callbacks and the getters lock the same mutex, and the getters return copies, so a test can
// walk a result while further reports come in.
class Recorder : public IUsbPlugEvents {
 public:
  void OnDevicePlugged(UsbDevInstance* i, BOOL isShared) override {
    std::lock_guard<std::mutex> l(m);
    plugged.push_back({i->nUniqId, i->nParentUniqId, i->nInterface, i->szInstanceId, i->szName,
                       i->szSerial, i->portPath, isShared, i->classes});
    live[i->nUniqId] = i;
  }
  void OnDeviceUnplugged(uint32_t uniqId) override {
    std::lock_guard<std::mutex> l(m);
    unplugged.push_back(uniqId);
    // The raw pointer is dropped as soon as the removal is reported, so live holds only instances
    // that are still plugged in.
    live.erase(uniqId);
  }
  void ApplyRuleToDevices() override {
    std::lock_guard<std::mutex> l(m);
    ++applyRules;
  }
  std::vector<Plugged> Plugs() {
    std::lock_guard<std::mutex> l(m);
    return plugged;
  }
  std::vector<uint32_t> Unplugs() {
    std::lock_guard<std::mutex> l(m);
    return unplugged;
  }
  // The last arrival of an instance id.
  bool Find(const std::u16string& instanceId, Plugged* out) {
    std::lock_guard<std::mutex> l(m);
    // A device that went away and came back has several records, so the search runs from the
    // newest to the oldest.
    for (auto it = plugged.rbegin(); it != plugged.rend(); ++it) {
      if (it->instanceId == instanceId) {
        *out = *it;
        return true;
      }
    }
    return false;
  }
  std::mutex m;
  std::vector<Plugged> plugged;
  std::vector<uint32_t> unplugged;
  std::map<uint32_t, UsbDevInstance*> live;
  int applyRules = 0;
};

class Settings : public IPlugSettings {
 public:
  DWORD GetObtainAddress() override { return 1; }
  // The default answer is 1, and with it the first test expects the name "Acme Looper" in the
  // arrival report.
  BOOL GetDoNotObtainDeviceName() override { return readNames; }
  BOOL GetRemoveSerial(std::vector<uint8_t>* data) override {
    // FALSE means that no value is stored and leaves data untouched. TRUE with an empty vector is
    // a different case: the value exists but has no bytes.
    if (!hasRemoveSerial) return FALSE;
    *data = removeSerial;
    return TRUE;
  }
  BOOL readNames = 1;
  bool hasRemoveSerial = false;
  std::vector<uint8_t> removeSerial;
};

class PlugManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<pal::SteppedCycleClock>();
    pal::SetCycleClock(clock_);
  }
  // The manager is stopped and destroyed while the world and the stepped clock are still in place,
  // and only then are those taken away. The null checks serve tests that never call StartManager
  // or that drop the world themselves.
  void TearDown() override {
    if (manager_) manager_->Stop(10000);
    manager_.reset();
    if (world_) world_->Uninstall();
    pal::SetCycleClock(nullptr);
  }
  // A failed ASSERT in this helper, as in the ones below, records the failure but returns only
  // from the helper.
  void StartWorld(const std::string& text) {
    world_ = usbsim::World::Create();
    std::string error;
    ASSERT_TRUE(world_->ApplyText(text, &error)) << error;
    ASSERT_EQ(world_->Install(), 0u);
  }
  void StartManager() {
    manager_ = std::make_unique<CPlugUnplugManager>(&events_, &settings_);
    ASSERT_TRUE(manager_->HasLoader());
    manager_->Run();
  }
  void Cycles(unsigned n) { ASSERT_TRUE(clock_->RunCycles(n)); }
  void Apply(const std::string& line) {
    std::string reply;
    ASSERT_TRUE(world_->ApplyLine(line, &reply)) << reply;
  }
  std::u16string Id(const std::string& device) { return world_->InstanceIdOf(device); }

  kvtest::ScopedRoot root_;
  usbtest::LogCapture log_{3};
  std::shared_ptr<pal::SteppedCycleClock> clock_;
  std::shared_ptr<usbsim::World> world_;
  Recorder events_;
  Settings settings_;
  std::unique_ptr<CPlugUnplugManager> manager_;
};

// The expected port paths follow from these places: the lowest byte is the controller number plus
// one, the next byte is the root port, and each hub adds a byte above. So 0:3 gives 0x0301 and 1:1
// gives 0x0102.
const char kTwoDevices[] =
    "hcd 0 ports=4\n"
    "hcd 1 ports=2\n"
    "device loop1 model=loopback at=0:3 serial=LB000001 manufacturer=Acme product=Looper\n"
    "device kbd1 model=hid at=1:1 speed=full\n";

}  // namespace

TEST_F(PlugManagerTest, ArrivalsAndRemovalsAreReportedOnce) {
  StartWorld(kTwoDevices);
  StartManager();
  // More cycles than the arrivals need, so a device reported again in a later cycle would raise
  // the count above 2.
  Cycles(3);
  auto plugs = events_.Plugs();
  ASSERT_EQ(plugs.size(), 2u);
  EXPECT_TRUE(events_.Unplugs().empty());
  Plugged loop;
  ASSERT_TRUE(events_.Find(Id("loop1"), &loop));
  EXPECT_EQ(loop.portPath, 0x0301u);
  // 0xFFFFFFFF as parent and as interface number marks a whole device, not an interface of a
  // composite one.
  EXPECT_EQ(loop.parentUniqId, 0xFFFFFFFFu);
  EXPECT_EQ(loop.iface, 0xFFFFFFFFu);
  EXPECT_EQ(loop.serial, u"LB000001");
  EXPECT_EQ(loop.name, u"Acme Looper");
  EXPECT_FALSE(loop.shared);
  Plugged kbd;
  ASSERT_TRUE(events_.Find(Id("kbd1"), &kbd));
  EXPECT_EQ(kbd.portPath, 0x0102u);
  EXPECT_NE(kbd.uniqId, loop.uniqId);

  Apply("unplug loop1");
  Cycles(3);
  EXPECT_EQ(events_.Unplugs(), std::vector<uint32_t>{loop.uniqId});
  EXPECT_EQ(events_.Plugs().size(), 2u);
  EXPECT_TRUE(log_.Contains(pal::FormatString(u"Device unplugged (nUniqId=%d)", loop.uniqId)));
}

// A controller added while the service runs: its devices get their full location from their
// first enumeration, numbered as after a restart, and the controllers known before keep theirs.
TEST_F(PlugManagerTest, DevicesOnAControllerAddedLaterHaveTheirLocation) {
  StartWorld(kTwoDevices);
  StartManager();
  Cycles(2);
  Apply("hcd 2 ports=2");
  Apply("hub late_hub at=2:1 ports=4");
  Apply("device late1 model=storage at=2:1.2 serial=LATE0001 blocks=64");
  Apply("device late2 model=hid at=2:2");
  Cycles(3);
  Plugged late1, late2, loop;
  ASSERT_TRUE(events_.Find(Id("late1"), &late1));
  ASSERT_TRUE(events_.Find(Id("late2"), &late2));
  EXPECT_EQ(late1.portPath, 0x020103u);  // 3-1-2
  EXPECT_EQ(late2.portPath, 0x0203u);    // 3-2
  ASSERT_TRUE(events_.Find(Id("loop1"), &loop));
  EXPECT_EQ(loop.portPath, 0x0301u);
  const auto map = manager_->GetHostControllerMap();
  // The map is keyed by the controller's number from zero, so the added controller is key 2
  // although its port paths end in 3.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.count(2), 1u);
}

TEST_F(PlugManagerTest, UniqIdsAreNeverReusedAndGrow) {
  StartWorld(kTwoDevices);
  StartManager();
  Cycles(2);
  Plugged loop, kbd;
  ASSERT_TRUE(events_.Find(Id("loop1"), &loop));
  ASSERT_TRUE(events_.Find(Id("kbd1"), &kbd));
  uint32_t highest = std::max(loop.uniqId, kbd.uniqId);
  // The two devices share the ids 0 and 1, but which one gets which is left open, hence min and
  // max.
  EXPECT_EQ(std::min(loop.uniqId, kbd.uniqId), 0u);
  EXPECT_EQ(highest, 1u);

  // Gone and back: the same uniqId.
  Apply("unplug loop1");
  Cycles(2);
  Apply("plug loop1 at=0:3");
  Cycles(2);
  Plugged again;
  ASSERT_TRUE(events_.Find(Id("loop1"), &again));
  EXPECT_EQ(again.uniqId, loop.uniqId);

  // A new device takes the next value, although lower ones belong to devices that are gone.
  Apply("unplug kbd1");
  Cycles(2);
  Apply("device disk1 model=storage at=0:4 serial=MS000001 blocks=64");
  Cycles(2);
  Plugged disk;
  ASSERT_TRUE(events_.Find(Id("disk1"), &disk));
  // Ids 0 and 1 are both taken by devices seen before, although kbd1 is unplugged by now, so the
  // disk gets 2.
  EXPECT_EQ(disk.uniqId, highest + 1);
  EXPECT_EQ(disk.portPath, 0x0401u);
  EXPECT_EQ(events_.Unplugs(), (std::vector<uint32_t>{loop.uniqId, kbd.uniqId}));
}

TEST_F(PlugManagerTest, CompositeInterfacesCarryTheParentsUniqIdAndHubsAreSkipped) {
  StartWorld(
      "hcd 0 ports=4\n"
      "hub hub1 at=0:2 ports=4\n"
      "device combo1 model=composite at=0:2.3 serial=CB000001\n");
  StartManager();
  Cycles(2);
  auto plugs = events_.Plugs();
  Plugged whole;
  ASSERT_TRUE(events_.Find(Id("combo1"), &whole));
  EXPECT_EQ(whole.portPath, 0x030201u);
  std::vector<Plugged> ifaces;
  for (const auto& p : plugs) {
    // Only interfaces have a real parent id, which separates them from the record of the whole
    // device.
    if (p.parentUniqId != 0xFFFFFFFFu) ifaces.push_back(p);
  }
  // This has to be an ASSERT, because numbers[0] and numbers[1] are read below without another
  // check.
  ASSERT_GE(ifaces.size(), 2u);
  std::vector<uint32_t> numbers;
  for (const auto& i : ifaces) {
    EXPECT_EQ(i.parentUniqId, whole.uniqId);
    EXPECT_NE(i.uniqId, whole.uniqId);
    EXPECT_EQ(i.portPath, whole.portPath);
    numbers.push_back(i.iface);
  }
  // The order in which interfaces are reported is not part of the test, so the numbers are sorted
  // before the lowest two are compared with 0 and 1.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers[0], 0u);
  EXPECT_EQ(numbers[1], 1u);
  // The whole device carries its interfaces' class triples.
  EXPECT_GE(whole.classes.size(), 2u);
  // The hub is no device: nothing for it reached the engine, but it is in the hub list and
  // its change made the engine apply the rules.
  EXPECT_EQ(plugs.size(), 1 + ifaces.size());
  auto hubs = manager_->GetHubList();
  // The two entries are the controller's root hub and hub1.
  EXPECT_EQ(hubs.size(), 2u);
  EXPECT_GE(events_.applyRules, 1);
  std::vector<uint64_t> ports;
  manager_->GetEmptyPorts(&ports);
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<uint64_t>{0x0101, 0x0301, 0x0401, 0x010201, 0x020201, 0x030201,
                                          0x040201}));

  // Unplugging the composite device removes the device and each interface once.
  Apply("unplug combo1");
  Cycles(2);
  auto gone = events_.Unplugs();
  std::sort(gone.begin(), gone.end());
  std::vector<uint32_t> all;
  for (const auto& p : plugs) all.push_back(p.uniqId);
  std::sort(all.begin(), all.end());
  // Comparing the sorted lists as a whole finds a missing removal as well as a doubled one,
  // whatever order the removals came in.
  EXPECT_EQ(gone, all);
}

// A hub whose name finds no memory is left out, with its line, and taken in at the next cycle.
TEST_F(PlugManagerTest, AHubNameWithoutMemoryIsLoggedAndTriedAgain) {
  StartWorld(
      "hcd 0 ports=4\n"
      "hub hub1 at=0:2 ports=4\n");
  // Armed before the manager starts, so that the first enumeration already meets the failure.
  usbsupport::FailAllocationForTesting(usbsupport::Allocation::kHubName);
  StartManager();
  Cycles(1);
  EXPECT_TRUE(log_.Contains(u"CPlugUnplugManager::GetHubName(): Error of allocate buffer to "
                            u"string for Hub name. Error = 8"));
  Cycles(2);
  EXPECT_EQ(manager_->GetHubList().size(), 2u);
}

TEST_F(PlugManagerTest, ADeviceMovedToAnotherPortGoesAndComesBack) {
  StartWorld(kTwoDevices);
  StartManager();
  Cycles(2);
  Plugged before;
  ASSERT_TRUE(events_.Find(Id("loop1"), &before));
  Apply("unplug loop1");
  // No cycle runs between unplug and plug, so the manager never sees the device absent and can
  // notice the move only by the changed port path.
  Apply("plug loop1 at=0:4");
  Cycles(1);
  // The first cycle after the move reports just the removal. The arrival at the new port follows
  // in the second one, under the same uniqId.
  EXPECT_EQ(events_.Unplugs(), std::vector<uint32_t>{before.uniqId});
  EXPECT_TRUE(log_.Contains(u"Port changed OLD=301, NEW=401"));
  Cycles(1);
  Plugged after;
  ASSERT_TRUE(events_.Find(Id("loop1"), &after));
  EXPECT_EQ(after.uniqId, before.uniqId);
  EXPECT_EQ(after.portPath, 0x0401u);
  // Three arrivals in all: loop1 and kbd1 at the start, then loop1 again at port 4.
  EXPECT_EQ(events_.Plugs().size(), 3u);
  // Staying put reports nothing more.
  Cycles(2);
  EXPECT_EQ(events_.Plugs().size(), 3u);
  EXPECT_EQ(events_.Unplugs().size(), 1u);
}

TEST_F(PlugManagerTest, RemoveSerialGoesToTheLoaderUnchanged) {
  StartWorld(kTwoDevices);
  const struct {
    bool has;
    std::vector<uint8_t> bytes;
  } cases[] = {{false, {}}, {true, {}}, {true, {'S', 0, 'N', 0, 0, 0, 0, 0, 0xFE}}};
  // The cases are no stored value, an empty value, and 9 bytes with zeros in the middle. The last
  // would come out shorter if the data were handled as zero-terminated text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    size_t before = world_->LoaderCalls().size();
    settings_.hasRemoveSerial = c.has;
    settings_.removeSerial = c.bytes;
    // Building the manager is enough to send the data, as Run is not called here. The number of
    // calls is therefore taken before this line.
    CPlugUnplugManager m(&events_, &settings_);
    auto calls = world_->LoaderCalls();
    if (!c.has) {
      // Without a stored value the loader gets no call at all, whereas an empty value is still
      // sent, with empty input.
      EXPECT_EQ(calls.size(), before);
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().code, 0x80006070u);
    EXPECT_EQ(calls.back().input, c.bytes);
  }
}

TEST_F(PlugManagerTest, AFailedScanKeepsEveryDevice) {
  StartWorld(kTwoDevices);
  StartManager();
  Cycles(2);
  ASSERT_EQ(events_.Plugs().size(), 2u);
  Apply("fault enum 2");
  Cycles(3);
  // A scan that fails must not be taken for one that found nothing, or both devices would be
  // reported as removed.
  EXPECT_TRUE(events_.Unplugs().empty());
  EXPECT_TRUE(log_.Contains(u"CPlugManager::GetActualUsbDevInst(): Can`t get HDEVINFO, gle:"));
  EXPECT_EQ(events_.Plugs().size(), 2u);
}

TEST_F(PlugManagerTest, HostControllersAreMappedAndRunNeedsTheLoader) {
  StartWorld(kTwoDevices);
  {
    CPlugUnplugManager m(&events_, &settings_);
    // The map is already filled by the constructor, without Run. It is a copy, so the lookup with
    // [] further down cannot change the manager.
    auto map = m.GetHostControllerMap();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.count(0), 1u);
    EXPECT_EQ(map.count(1), 1u);
    // rfind with start position 0 can match only at the beginning, so this checks for the device
    // path prefix.
    EXPECT_EQ(map[0].rfind(u"\\\\.\\", 0), 0u);
  }
  world_->Uninstall();
  // With the pointer empty, TearDown does not uninstall the world a second time.
  world_.reset();
  CPlugUnplugManager m(&events_, &settings_);
  EXPECT_FALSE(m.HasLoader());
  try {
    m.Run();
    ADD_FAILURE() << "no exception";
  } catch (yorbkit::CYorbException* e) {
    // The exception is thrown as a pointer, so the handler has to catch a pointer; a handler by
    // reference would not match.
    auto own = yorbkit::Own(e);
    EXPECT_EQ(own->m_sSource, u"PlugUnplugManager");
    EXPECT_EQ(own->m_nLine, 113);
  }
  EXPECT_TRUE(log_.Contains(u"CPlugUnplugManager::Run(): Loader driver was not opened!"));
}

TEST_F(PlugManagerTest, ADevicePluggedFromAnotherProcessIsReported) {
  // loop1 has no "at=", so it is known to the world but not plugged in, and the first two cycles
  // report nothing.
  StartWorld("hcd 0 ports=4\ndevice loop1 model=loopback serial=LB000009\n");
  ASSERT_EQ(world_->StartControl(), 0u);
  StartManager();
  Cycles(2);
  EXPECT_TRUE(events_.Plugs().empty());

  std::string tool = KELVARD_USBSIM_TOOL;
  // posix_spawn needs a null pointer at the end of the list. The first entry points into tool,
  // which must therefore live until the call is done.
  const char* argv[] = {tool.c_str(), "plug", "loop1", "at=0:2", nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so the result is compared with 0 and errno is not
  // consulted. The child gets this process's environment.
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  // Waiting for the tool to end makes sure that its plug command is finished before the next
  // cycles run. The exit code has a meaning only after WIFEXITED.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  Cycles(2);
  Plugged loop;
  ASSERT_TRUE(events_.Find(Id("loop1"), &loop));
  EXPECT_EQ(loop.portPath, 0x0201u);
  EXPECT_EQ(loop.serial, u"LB000009");
}

TEST_F(PlugManagerTest, ASharedDeviceIsReportedSharedAndARemovalHidesItForOneScan) {
  StartWorld(kTwoDevices);
  StartManager();
  Cycles(2);
  Plugged before;
  ASSERT_TRUE(events_.Find(Id("loop1"), &before));
  EXPECT_FALSE(before.shared);

  // The loader puts the sharing driver on it; it leaves and comes back under that driver.
  CZqUsbLoadApi* loader = manager_->GetLoader();
  ASSERT_TRUE(loader->SubstDriver(Id("loop1").c_str()));
  // The driver is substituted first and the port cycled after it, because the device comes back
  // under the new driver only when it is enumerated again.
  ASSERT_TRUE(loader->CyclePort(Id("loop1").c_str()));
  Cycles(3);
  ASSERT_TRUE(world_->IsBoundToSharing("loop1"));
  Plugged shared;
  ASSERT_TRUE(events_.Find(Id("loop1"), &shared));
  EXPECT_TRUE(shared.shared);
  EXPECT_EQ(shared.uniqId, before.uniqId);
  // The driver change itself caused a removal and an arrival, so the checks below count from here
  // and not from zero.
  size_t plugs = events_.Plugs().size();
  size_t unplugs = events_.Unplugs().size();

  // An arrival event changes nothing; a removal reported for its sharing interface hides it
  // from the next scan only.
  manager_->DeviceRemoved(world_->SharedPathOf("loop1").c_str(), pal::DBT_DEVICEARRIVAL);
  Cycles(1);
  EXPECT_EQ(events_.Unplugs().size(), unplugs);
  // Without a second argument the call stands for a removal. The next cycle reports loop1 as gone
  // although it is still plugged in, and the cycle after that reports it again.
  manager_->DeviceRemoved(world_->SharedPathOf("loop1").c_str());
  Cycles(1);
  EXPECT_EQ(events_.Unplugs().size(), unplugs + 1);
  EXPECT_EQ(events_.Unplugs().back(), before.uniqId);
  Cycles(1);
  EXPECT_EQ(events_.Plugs().size(), plugs + 1);
  EXPECT_TRUE(log_.Contains(u"CPlugUnplugManager::DeviceRemoved: Remove device event. InstId="));
}
