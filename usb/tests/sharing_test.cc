// Sharing and unsharing on the simulated USB world, one manage cycle at a time on a stepped
// clock: the owner mark, the loader's driver switch and re-enumeration (or port power reset),
// the device coming back under the sharing driver and reported once, unsharing, the retry
// schedule and the failure report, devices that never return or return on their own driver,
// one interface of a composite device, the recovery of a host controller whose hub vanished,
// and the device states an engine derives from the manager's reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "pal/cycleclock.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "drivers/sim/tests/world_setup_subject.h"
#include "drivers/sim/world.h"
#include "usb/plug_unplug_manager.h"
#include "usb/tests/usb_test_support.h"

namespace {

constexpr char16_t kMarks[] = u"System\\CurrentControlSet\\Services\\zqusbglobal\\";

// What an engine sees of the manager, with the device states a USB engine keeps: 3 share
// requested, 4 unshare requested, 5 shared, 7 not shared, 9 partly shared, 10 busy, 11 sharing
// failed, 12 unsharing failed. Sharing is asked the way an applied rule asks it.
class Engine : public IUsbPlugEvents {
 public:
  struct Dev {
    std::u16string instanceId;
    uint32_t parent = 0xFFFFFFFFu;
    uint32_t iface = 0xFFFFFFFFu;
    bool hasRule = false;
    bool shareRule = false;
    BOOL resetPower = 0;
    uint32_t state = 7;
    int sharedParts = 0;
    UsbDevInstance* instance = nullptr;
    // What the arrival carried (the engine picks the device's type and row name from these).
    std::vector<DevClassTriple> pluggedClasses;
    std::u16string pluggedName;
  };
  struct Report {
    std::string kind;  // plug, unplug, shared, unshared, failed
    uint32_t uniqId;
    BOOL flag;
  };

  ~Engine() override { Release(); }

  void Release() {
    std::lock_guard<std::recursive_mutex> l(m);
    apis.clear();
    for (HANDLE h : held) CloseHandle(h);
    held.clear();
  }

  // IUsbPlugEvents, on the manage thread.
  void OnDevicePlugged(UsbDevInstance* i, BOOL isShared) override {
    Probe();
    std::lock_guard<std::recursive_mutex> l(m);
    reports.push_back({"plug", i->nUniqId, isShared});
    Dev d;
    d.instanceId = i->szInstanceId;
    d.parent = i->nParentUniqId;
    d.iface = i->nInterface;
    d.instance = i;
    d.pluggedClasses = i->classes;
    d.pluggedName = i->szName;
    auto rule = rules.find(d.instanceId);
    if (rule != rules.end()) {
      d.hasRule = true;
      d.shareRule = rule->second;
    }
    devs[i->nUniqId] = d;
    if (d.hasRule && d.shareRule) Share(i->nUniqId);
  }
  void OnDeviceUnplugged(uint32_t uniqId) override {
    Probe();
    std::lock_guard<std::recursive_mutex> l(m);
    reports.push_back({"unplug", uniqId, 0});
    devs.erase(uniqId);
  }
  void ApplyRuleToDevices() override {}
  BOOL OnDeviceShared(uint32_t uniqId, const WCHAR* symlink, HANDLE ev, CZqUsbApi* api) override {
    Probe();
    std::lock_guard<std::recursive_mutex> l(m);
    reports.push_back({"shared", uniqId, 0});
    symlinks[uniqId] = symlink;
    auto it = devs.find(uniqId);
    if (!accept || it == devs.end()) return FALSE;
    apis.emplace_back(api);
    held.push_back(ev);
    it->second.state = 5;
    auto parent = devs.find(it->second.parent);
    if (parent != devs.end() && parent->second.state != 5 && parent->second.sharedParts++ == 0)
      parent->second.state = 9;
    return TRUE;
  }
  void OnDeviceUnshared(uint32_t uniqId) override {
    Probe();
    std::lock_guard<std::recursive_mutex> l(m);
    reports.push_back({"unshared", uniqId, 0});
    auto it = devs.find(uniqId);
    if (it == devs.end()) return;
    it->second.state = 7;
    auto parent = devs.find(it->second.parent);
    if (parent != devs.end() && parent->second.state == 9 && --parent->second.sharedParts == 0)
      parent->second.state = 7;
  }
  void OnSharingFailed(uint32_t uniqId, BOOL share) override {
    Probe();
    std::lock_guard<std::recursive_mutex> l(m);
    reports.push_back({"failed", uniqId, share});
    auto it = devs.find(uniqId);
    if (it == devs.end()) return;
    Dev& d = it->second;
    if (share) d.state = d.shareRule ? 11 : 7;
    else d.state = (d.shareRule || !d.hasRule) ? 5 : 12;
  }

  // The device's side of a rule that says share or unshare.
  DWORD Share(uint32_t uniqId) {
    std::lock_guard<std::recursive_mutex> l(m);
    Dev& d = devs.at(uniqId);
    d.hasRule = d.shareRule = true;
    if (d.state == 10 || d.state == 7 || d.state == 9 || d.state == 4) {
      DWORD r = manager->MarkDeviceToChangeState(uniqId, 1, d.resetPower, 0);
      if (r == 0) d.state = 3;
      return r;
    }
    if (d.state == 12) d.state = 5;
    return 0;
  }
  DWORD Unshare(uint32_t uniqId, BOOL delayed = 0) {
    std::lock_guard<std::recursive_mutex> l(m);
    Dev& d = devs.at(uniqId);
    d.hasRule = true;
    d.shareRule = false;
    if (d.state == 5) {
      DWORD r = manager->MarkDeviceToChangeState(uniqId, 2, d.resetPower, delayed);
      if (r == 0) d.state = 4;
      if (r == ERROR_BUSY) d.state = 10;
      return r;
    }
    if (d.state == 11) d.state = 7;
    return 0;
  }

  // Observation.
  uint32_t UniqIdOf(const std::u16string& instanceId) {
    std::lock_guard<std::recursive_mutex> l(m);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
      if (it->kind != "plug") continue;
      for (const auto& [id, d] : devs)
        if (id == it->uniqId && d.instanceId == instanceId) return id;
    }
    for (const auto& [id, d] : devs)
      if (d.instanceId == instanceId) return id;
    return 0xFFFFFFFFu;
  }
  uint32_t InterfaceOf(uint32_t parent, uint32_t number) {
    std::lock_guard<std::recursive_mutex> l(m);
    for (const auto& [id, d] : devs)
      if (d.parent == parent && d.iface == number) return id;
    return 0xFFFFFFFFu;
  }
  uint32_t State(uint32_t uniqId) {
    std::lock_guard<std::recursive_mutex> l(m);
    auto it = devs.find(uniqId);
    return it == devs.end() ? 0 : it->second.state;
  }
  void SetState(uint32_t uniqId, uint32_t state) {
    std::lock_guard<std::recursive_mutex> l(m);
    devs.at(uniqId).state = state;
  }
  int Count(const std::string& kind, uint32_t uniqId) {
    std::lock_guard<std::recursive_mutex> l(m);
    int n = 0;
    for (const auto& r : reports) n += r.kind == kind && r.uniqId == uniqId;
    return n;
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::recursive_mutex> l(m);
    return reports;
  }
  BOOL LastPlugShared(uint32_t uniqId) {
    std::lock_guard<std::recursive_mutex> l(m);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (it->kind == "plug" && it->uniqId == uniqId) return it->flag;
    return -1;
  }

  // Every report must be made with the manager's map lock free: another thread reads the
  // action map while the manage thread is inside the report.
  void Probe() {
    if (!manager) return;
    auto f = std::async(std::launch::async, [this] {
      UsbDevAction a;
      manager->GetAction(0, &a);
    });
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      lockedReports++;
      f.wait();
    }
  }

  CPlugUnplugManager* manager = nullptr;
  bool accept = true;
  std::map<std::u16string, bool> rules;  // instance id -> share (true) / unshare on arrival
  std::recursive_mutex m;
  std::map<uint32_t, Dev> devs;
  std::vector<Report> reports;
  std::map<uint32_t, std::u16string> symlinks;
  std::vector<std::unique_ptr<CZqUsbApi>> apis;
  std::vector<HANDLE> held;
  std::atomic<int> lockedReports{0};
};

class Settings : public IPlugSettings {
 public:
  DWORD GetObtainAddress() override { return 1; }
  BOOL GetDoNotObtainDeviceName() override { return 1; }
  BOOL GetRemoveSerial(std::vector<uint8_t>*) override { return FALSE; }
  BOOL GetWaitActionTimeout(DWORD* ms) override {
    *ms = waitMs;
    return TRUE;
  }
  DWORD waitMs = 2000;
};

// The world's setup backend with three twists: the loader's "ZqSubst" mark hidden for chosen
// devices (a device under the sharing driver that this system did not switch), the scans in
// which a re-enumerated device is away swallowed (the scan misses its departure), and a
// sharing interface that cannot be listed or that names a node nobody can open.
class TwistedSetup : public pal::IDeviceSetup {
 public:
  explicit TwistedSetup(std::shared_ptr<pal::IDeviceSetup> inner) : inner_(std::move(inner)) {}
  DWORD EnumerateNodes(const std::u16string& e, std::vector<pal::DEVINST>* nodes) override {
    if (swallowAway && PalEqualNoCase(e, u"USB")) inner_->EnumerateNodes(e, nodes);
    return inner_->EnumerateNodes(e, nodes);
  }
  DWORD GetNodeProperties(pal::DEVINST n, pal::DeviceNodeProperties* p) override {
    return inner_->GetNodeProperties(n, p);
  }
  DWORD GetParent(pal::DEVINST n, pal::DEVINST* p) override { return inner_->GetParent(n, p); }
  DWORD GetInstanceId(pal::DEVINST n, std::u16string* id) override { return inner_->GetInstanceId(n, id); }
  DWORD LocateNode(const std::u16string& id, pal::DEVINST* n) override { return inner_->LocateNode(id, n); }
  DWORD GetInterfaces(const GUID& c, const std::u16string& id, bool presentOnly,
                      std::vector<std::u16string>* paths) override {
    if (c == pal::GUID_DEVINTERFACE_ZQUSB_SHARED) {
      std::lock_guard<std::mutex> l(sharedFaultLock_);
      auto fault = sharedFaults_.find(id);
      if (fault != sharedFaults_.end() && fault->second != SharedFault::kNone) {
        DWORD r = inner_->GetInterfaces(c, id, presentOnly, paths);
        for (auto& path : *paths) {
          // Listed (the scan sees the node shared) but with no usable path, or with a path
          // to a node that is not there.
          if (fault->second == SharedFault::kList)
            path = u"\\??\\";
          else
            path += u"-gone";
        }
        return r;
      }
    }
    return inner_->GetInterfaces(c, id, presentOnly, paths);
  }
  DWORD GetDeviceRegistryDword(const std::u16string& id, const std::u16string& name, DWORD* v) override {
    if (hideSubst.count(id)) return ERROR_FILE_NOT_FOUND;
    return inner_->GetDeviceRegistryDword(id, name, v);
  }
  DWORD DisableNode(pal::DEVINST n, DWORD f) override { return inner_->DisableNode(n, f); }
  DWORD EnableNode(pal::DEVINST n, DWORD f) override { return inner_->EnableNode(n, f); }
  DWORD RegisterNotification(const GUID& c, pal::DeviceNotifyCallback cb, DWORD* cookie) override {
    return inner_->RegisterNotification(c, std::move(cb), cookie);
  }
  void UnregisterNotification(DWORD cookie) override { inner_->UnregisterNotification(cookie); }

  enum class SharedFault { kNone, kList, kOpen };
  void FailShared(const std::u16string& instanceId, SharedFault fault) {
    std::lock_guard<std::mutex> l(sharedFaultLock_);
    sharedFaults_[instanceId] = fault;
  }

  std::atomic<bool> swallowAway{false};
  std::set<std::u16string> hideSubst;  // set before the manager runs

 private:
  std::mutex sharedFaultLock_;
  std::map<std::u16string, SharedFault> sharedFaults_;
  std::shared_ptr<pal::IDeviceSetup> inner_;
};

std::u16string OwnerMark(const std::u16string& instanceId) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kMarks + instanceId).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return u"<no key>";
  char16_t buffer[300] = {};
  DWORD size = sizeof buffer - 2;
  DWORD type = 0;
  LSTATUS r = RegQueryValueExW(key, u"Owner", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return u"<no value>";
  return type == REG_SZ ? std::u16string(buffer) : u"<not REG_SZ>";
}

void PutOwnerMark(const std::u16string& instanceId, const std::u16string& owner) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kMarks + instanceId).c_str(), 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"Owner", 0, REG_SZ, reinterpret_cast<const BYTE*>(owner.c_str()),
                           DWORD((owner.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The pause of a power reset, held until the test releases it: the test sees when the
// manage thread is between power off and on, and acts while it stays there.
class HeldResetPause {
 public:
  static void Hold() {
    std::lock_guard<std::mutex> l(mutex_);
    held_ = true;
    inside_ = false;
    CZqUsbLoadApi::SetResetPauseForTesting(&Pause);
  }
  // True once the manage thread is inside the pause.
  static bool WaitInside(std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, deadline, [] { return inside_; });
  }
  // Ends the pause (and every later one at once).
  static void Release() {
    std::lock_guard<std::mutex> l(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  static void Pause(DWORD) {
    std::unique_lock<std::mutex> l(mutex_);
    inside_ = true;
    changed_.notify_all();
    // Generous: a test that fails before releasing still ends.
    changed_.wait_for(l, std::chrono::seconds(120), [] { return !held_; });
  }
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool held_ = false;
  static inline bool inside_ = false;
};

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<pal::SteppedCycleClock>();
    pal::SetCycleClock(clock_);
    CZqUsbLoadApi::SetResetTimeout(10);
  }
  void TearDown() override {
    HeldResetPause::Release();
    if (manager_) manager_->Stop(10000);
    engine_.Release();
    engine_.manager = nullptr;
    manager_.reset();
    if (world_) world_->Uninstall();
    pal::SetCycleClock(nullptr);
    CZqUsbLoadApi::SetResetPauseForTesting(nullptr);
    CZqUsbLoadApi::SetResetTimeout(4000);
    EXPECT_EQ(engine_.lockedReports.load(), 0) << "a report was made under the map lock";
  }
  void Start(const std::string& text) {
    world_ = usbsim::World::Create();
    std::string error;
    ASSERT_TRUE(world_->ApplyText(text, &error)) << error;
    ASSERT_EQ(world_->Install(), 0u);
    setup_ = std::make_shared<TwistedSetup>(world_->DeviceSetup());
    pal::SetDeviceSetup(setup_);
  }
  void StartManager() {
    manager_ = std::make_unique<CPlugUnplugManager>(&engine_, &settings_);
    ASSERT_TRUE(manager_->HasLoader());
    engine_.manager = manager_.get();
    manager_->Run();
    Cycles(2);
  }
  void Cycles(unsigned n) { ASSERT_TRUE(clock_->RunCycles(n)); }
  void Apply(const std::string& line) {
    std::string reply;
    ASSERT_TRUE(world_->ApplyLine(line, &reply)) << reply;
  }
  std::u16string Id(const std::string& device) { return world_->InstanceIdOf(device); }
  uint32_t Uniq(const std::string& device) { return engine_.UniqIdOf(Id(device)); }
  // The loader calls with this code made since `from`.
  std::vector<usbsim::LoaderCall> Calls(DWORD code, size_t from = 0) {
    std::vector<usbsim::LoaderCall> out;
    auto all = world_->LoaderCalls();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].code == code) out.push_back(all[i]);
    return out;
  }
  UsbDevAction Action(uint32_t uniqId) {
    UsbDevAction a;
    EXPECT_TRUE(manager_->GetAction(uniqId, &a));
    return a;
  }
  // Shares a whole device and runs until it is back under the sharing driver.
  void ShareAndSettle(const std::string& device) {
    ASSERT_EQ(engine_.Share(Uniq(device)), 0u);
    Cycles(3);
    ASSERT_TRUE(world_->IsBoundToSharing(device));
    ASSERT_EQ(engine_.State(Uniq(device)), 5u);
  }

  kvtest::ScopedRoot root_;
  usbtest::LogCapture log_{3};
  std::shared_ptr<pal::SteppedCycleClock> clock_;
  std::shared_ptr<usbsim::World> world_;
  std::shared_ptr<TwistedSetup> setup_;
  Engine engine_;
  Settings settings_;
  std::unique_ptr<CPlugUnplugManager> manager_;
};

const char kLoop[] =
    "hcd 0 ports=4\n"
    "device loop1 model=loopback at=0:3 serial=LB000001 manufacturer=Acme product=Looper\n"
    "device kbd1 model=hid at=0:1 speed=full\n";

}  // namespace

TEST_F(SharingTest, ShareMarksTheOwnerSwitchesTheDriverAndReportsSharedOnce) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  ASSERT_NE(loop, 0xFFFFFFFFu);
  EXPECT_EQ(OwnerMark(Id("loop1")), u"<no key>");

  ASSERT_EQ(engine_.Share(loop), 0u);
  Cycles(1);
  // Owner mark, substitution, then a re-enumeration of the device's own port.
  EXPECT_EQ(OwnerMark(Id("loop1")), u"ZqBrolvane");
  auto subst = Calls(IOCTL_ZQLOAD_SUBST_DRIVER);
  auto cycle = Calls(IOCTL_ZQLOAD_CYCLE_PORT);
  ASSERT_EQ(subst.size(), 1u);
  ASSERT_EQ(cycle.size(), 1u);
  EXPECT_EQ(subst[0].input, usbtest::WideBytes(Id("loop1")));
  EXPECT_EQ(cycle[0].input, usbtest::WideBytes(Id("loop1")));
  EXPECT_TRUE(Calls(IOCTL_ZQLOAD_RESET_POWER).empty());
  UsbDevAction a = Action(loop);
  EXPECT_EQ(a.requestedAction, 1u);
  EXPECT_EQ(a.attemptPending, 1u);
  EXPECT_EQ(a.attempts, 1u);
  EXPECT_NE(a.lastAttemptTick, 0u);
  EXPECT_TRUE(log_.Contains(pal::FormatString(
      u"CPlugUnplugManager::ManageThread: Start device sharing (try 1). nUniqId=%d", loop)));

  // It leaves, and comes back under the sharing driver with the same uniqId.
  Cycles(1);
  EXPECT_EQ(engine_.Count("unplug", loop), 1);
  Cycles(1);
  EXPECT_EQ(engine_.LastPlugShared(loop), TRUE);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  EXPECT_EQ(engine_.State(loop), 5u);
  EXPECT_EQ(engine_.symlinks[loop], world_->SharedPathOf("loop1"));
  ASSERT_EQ(engine_.apis.size(), 1u);
  EXPECT_NE(engine_.apis[0]->GetCompleteEvent(), nullptr);
  // The descriptors were read through the opened device; the serial string is the known one.
  UsbDevInstance* inst = engine_.devs[loop].instance;
  EXPECT_FALSE(inst->configs.empty());
  EXPECT_EQ(std::u16string(inst->szDescSerial), u"LB000001");
  EXPECT_EQ(inst->nSharedState, 1u);
  EXPECT_TRUE(log_.Contains(u"serial from descriptor and from registry matched. Serial=LB000001"));
  a = Action(loop);
  EXPECT_EQ(a.requestedAction, 0u);

  // Staying shared reports nothing more and switches nothing more.
  size_t calls = world_->LoaderCalls().size();
  Cycles(4);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  EXPECT_EQ(world_->LoaderCalls().size(), calls);
}

TEST_F(SharingTest, UnshareRestoresTheDriverAndRemovesTheOwnerMark) {
  Start(kLoop);
  StartManager();
  ShareAndSettle("loop1");
  const uint32_t loop = Uniq("loop1");
  size_t from = world_->LoaderCalls().size();

  ASSERT_EQ(engine_.Unshare(loop), 0u);
  EXPECT_EQ(engine_.State(loop), 4u);
  Cycles(1);
  auto restore = Calls(IOCTL_ZQLOAD_RESTORE_DRIVER, from);
  ASSERT_EQ(restore.size(), 1u);
  EXPECT_EQ(restore[0].input, usbtest::WideBytes(Id("loop1")));
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_CYCLE_PORT, from).size(), 1u);
  EXPECT_EQ(OwnerMark(Id("loop1")), u"<no key>");
  EXPECT_TRUE(log_.Contains(u"Start device unsharing (try 1)"));

  // Gone and back on its own driver: a fresh arrival, not shared.
  Cycles(2);
  EXPECT_FALSE(world_->IsBoundToSharing("loop1"));
  EXPECT_EQ(engine_.LastPlugShared(loop), FALSE);
  EXPECT_EQ(engine_.State(loop), 7u);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  EXPECT_EQ(Action(loop).requestedAction, 0u);
  size_t calls = world_->LoaderCalls().size();
  Cycles(3);
  EXPECT_EQ(world_->LoaderCalls().size(), calls);
}

TEST_F(SharingTest, TheTroubleshootingFlagResetsPortPowerInsteadOfCyclingThePort) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  {
    std::lock_guard<std::recursive_mutex> l(engine_.m);
    engine_.devs[loop].resetPower = 1;
  }
  for (uint32_t action : {1u, 2u}) {
    SCOPED_TRACE(action);
    size_t from = world_->LoaderCalls().size();
    ASSERT_EQ(action == 1 ? engine_.Share(loop) : engine_.Unshare(loop), 0u);
    Cycles(1);
    EXPECT_TRUE(Calls(IOCTL_ZQLOAD_CYCLE_PORT, from).empty());
    auto power = Calls(IOCTL_ZQLOAD_RESET_POWER, from);
    ASSERT_EQ(power.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      ZQ_POWER_RECORD r;
      ASSERT_EQ(power[i].input.size(), sizeof r);
      std::memcpy(&r, power[i].input.data(), sizeof r);
      EXPECT_EQ(r.port, 3u);
      EXPECT_EQ(r.powerOn, i);
    }
    EXPECT_TRUE(log_.Contains(action == 1
                                  ? u"CPlugUnplugManager::MakeDeviceShared(): Troubleshoting flag set: Resetting power"
                                  : u"CPlugUnplugManager::MakeDeviceUnshared(): Troubleshoting flag set: Resetting power"));
    Cycles(3);
    EXPECT_EQ(world_->IsBoundToSharing("loop1"), action == 1);
    EXPECT_EQ(engine_.State(loop), action == 1 ? 5u : 7u);
    // The arrival's record does not carry the flag: keep asking for it.
    std::lock_guard<std::recursive_mutex> l(engine_.m);
    engine_.devs[loop].resetPower = 1;
  }
}

TEST_F(SharingTest, NeitherDriverCallsNorReportsHoldTheMapLock) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  const uint32_t kbd = Uniq("kbd1");
  {
    std::lock_guard<std::recursive_mutex> l(engine_.m);
    engine_.devs[loop].resetPower = 1;
  }
  // A power reset pauses between off and on; the map must stay usable all that time. The
  // pause is held until the two calls below have been answered (or the deadline passed).
  HeldResetPause::Hold();
  ASSERT_EQ(engine_.Share(loop), 0u);
  clock_->Step(1);
  ASSERT_TRUE(HeldResetPause::WaitInside(std::chrono::seconds(60)));
  ASSERT_EQ(Calls(IOCTL_ZQLOAD_RESET_POWER).size(), 1u);
  auto calls = std::async(std::launch::async, [&] {
    UsbDevAction a;
    const bool got = manager_->GetAction(loop, &a);
    return std::make_pair(got, manager_->MarkDeviceToChangeState(kbd, 1, 0, 0));
  });
  EXPECT_EQ(calls.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the map lock is held between power off and on";
  // Both answered while the manage thread was still between power off and on.
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_RESET_POWER).size(), 1u);
  HeldResetPause::Release();
  const auto [got, marked] = calls.get();
  EXPECT_TRUE(got);
  EXPECT_EQ(marked, 0u);
  ASSERT_TRUE(clock_->WaitIdle());
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_RESET_POWER).size(), 2u);
  CZqUsbLoadApi::SetResetPauseForTesting(nullptr);
  Cycles(3);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  // The engine's Probe checked every report (TearDown).
}

// Three attempts, each waiting longer than the one before; where the fourth would be, the
// request is given up and reported with the error it failed with, and the device is left alone
// (no more port cycles). A new request after that starts afresh.
TEST_F(SharingTest, ThreeAttemptsWaitLongerEachTimeThenTheRequestIsGivenUpAndReported) {
  struct Case {
    uint32_t action;
    const char* fault;
    BOOL expectedFlag;
    uint32_t failedState;
  } cases[] = {{1, "fault loader cycle 31 -1", 1, 11}, {2, "fault loader cycle 31 -1", 0, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TearDown();
    manager_.reset();
    engine_.reports.clear();
    engine_.devs.clear();
    SetUp();
    settings_.waitMs = 5000;
    Start(kLoop);
    StartManager();
    const uint32_t loop = Uniq("loop1");
    if (c.action == 2) ShareAndSettle("loop1");
    Apply(c.fault);
    size_t from = world_->LoaderCalls().size();
    const DWORD code = c.action == 1 ? IOCTL_ZQLOAD_SUBST_DRIVER : IOCTL_ZQLOAD_RESTORE_DRIVER;
    ASSERT_EQ(c.action == 1 ? engine_.Share(loop) : engine_.Unshare(loop), 0u);

    // The cycle at which each attempt was made, and the one of the failure report.
    std::vector<int> attempts;
    int failedAt = -1;
    for (int cycle = 1; cycle <= 150; ++cycle) {
      Cycles(1);
      size_t n = Calls(code, from).size();
      if (n > attempts.size()) attempts.push_back(cycle);
      if (failedAt < 0 && engine_.Count("failed", loop) > 0) failedAt = cycle;
    }
    // At once, then more than 10 s and 15 s after the previous one: with one second per cycle,
    // 11 and 16 cycles later; the report comes 21 cycles after the third, and nothing after it.
    ASSERT_EQ(attempts.size(), 3u) << "attempts go on after the report";
    EXPECT_EQ(attempts[0], 1);
    EXPECT_EQ(attempts[1] - attempts[0], 11);
    EXPECT_EQ(attempts[2] - attempts[1], 16);
    EXPECT_EQ(failedAt, attempts[2] + 21);
    // A share given up withdraws its substitution (a restore without a port cycle).
    if (c.action == 1) {
      EXPECT_EQ(Calls(IOCTL_ZQLOAD_RESTORE_DRIVER, from).size(), 1u);
      EXPECT_EQ(OwnerMark(Id("loop1")), u"<no key>");
    }
    EXPECT_EQ(Calls(IOCTL_ZQLOAD_CYCLE_PORT, from).size(), 3u);
    EXPECT_EQ(engine_.Count("failed", loop), 1);
    EXPECT_EQ(engine_.Reports().back().kind, "failed");
    EXPECT_EQ(engine_.Reports().back().flag, c.expectedFlag);
    EXPECT_EQ(engine_.State(loop), c.failedState);
    EXPECT_EQ(Action(loop).requestedAction, 0u);
    EXPECT_EQ(world_->IsBoundToSharing("loop1"), c.action == 2);
    EXPECT_TRUE(log_.Contains(c.action == 1 ? u"Start device sharing (try 3)"
                                            : u"Start device unsharing (try 3)"));
    EXPECT_FALSE(log_.Contains(c.action == 1 ? u"Start device sharing (try 4)"
                                             : u"Start device unsharing (try 4)"));
    EXPECT_TRUE(log_.Contains(pal::FormatString(
        c.action == 1
            ? u"Device sharing failed after 3 attempts, given up. nUniqId=%d, InstId=%s, error 31: "
            : u"Device unsharing failed after 3 attempts, given up. nUniqId=%d, InstId=%s, "
              u"error 31: ",
        loop, Id("loop1"))));
    EXPECT_TRUE(log_.Contains(c.action == 1 ? u"CPlugUnplugManager::MakeDeviceShared(): CyclePort failed (for device: "
                                            : u"CPlugUnplugManager::MakeDeviceUnshared(): CyclePort failed (for device: 0x"));

    // Once the port can be cycled again a new request succeeds (state 11 or 12 is left first).
    Apply("clear-faults");
    if (c.action == 1) {
      engine_.Unshare(loop);
      ASSERT_EQ(engine_.Share(loop), 0u);
    } else {
      engine_.Share(loop);
      engine_.SetState(loop, 5);
      ASSERT_EQ(engine_.Unshare(loop), 0u);
    }
    for (int cycle = 0; cycle < 40 && engine_.State(loop) != (c.action == 1 ? 5u : 7u); ++cycle) Cycles(1);
    EXPECT_EQ(engine_.State(loop), c.action == 1 ? 5u : 7u);
    EXPECT_EQ(world_->IsBoundToSharing("loop1"), c.action == 1);
  }
}

TEST_F(SharingTest, AnotherProgramsOwnerMarkKeepsTheDeviceAndEveryCycleCounts) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  PutOwnerMark(Id("loop1"), u"SomeoneElse");
  EXPECT_EQ(manager_->MakeDeviceShared(loop), DWORD(ERROR_BUSY));
  EXPECT_EQ(manager_->MakeDeviceUnshared(loop), DWORD(ERROR_BUSY));
  EXPECT_EQ(manager_->MakeDeviceShared(0xBADu), DWORD(ERROR_NOT_FOUND));

  ASSERT_EQ(engine_.Share(loop), 0u);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    Cycles(1);
    EXPECT_EQ(Action(loop).attempts, cycle);
    EXPECT_EQ(engine_.Count("failed", loop), 0);
  }
  Cycles(1);
  EXPECT_EQ(engine_.Count("failed", loop), 1);
  EXPECT_EQ(engine_.State(loop), 11u);
  EXPECT_TRUE(world_->LoaderCalls().empty());
  EXPECT_EQ(OwnerMark(Id("loop1")), u"SomeoneElse");
  EXPECT_TRUE(log_.Contains(u"CPlugUnplugManager::MakeDeviceShared(): Device need to be shared, but busy by another program"));
}

// A switch whose driver call fails reports that call's error, not success.
TEST_F(SharingTest, ASwitchWhoseDriverCallFailsReportsItsError) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  Apply("fault loader subst 31");
  EXPECT_EQ(manager_->MakeDeviceShared(loop), DWORD(31));
  Apply("clear-faults");
  Apply("fault loader cycle 21");
  EXPECT_EQ(manager_->MakeDeviceShared(loop), DWORD(21));
}

TEST_F(SharingTest, MarkingRequests) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  EXPECT_EQ(manager_->MarkDeviceToChangeState(0xBADu, 1, 0, 0), DWORD(ERROR_NOT_FOUND));
  EXPECT_EQ(manager_->MarkDeviceToChangeState(loop, 3, 0, 0), DWORD(ERROR_INVALID_PARAMETER));

  // Twice the same: one request. The other action while it runs: refused.
  EXPECT_EQ(manager_->MarkDeviceToChangeState(loop, 1, 0, 0), 0u);
  EXPECT_EQ(manager_->MarkDeviceToChangeState(loop, 1, 0, 0), 0u);
  EXPECT_EQ(manager_->MarkDeviceToChangeState(loop, 2, 0, 0), DWORD(ERROR_INVALID_STATE));
  EXPECT_EQ(Action(loop).requestedAction, 1u);
  EXPECT_TRUE(log_.Contains(u"device must be unshared, but another sharing action in progress"));
  Cycles(3);
  ASSERT_TRUE(world_->IsBoundToSharing("loop1"));
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_SUBST_DRIVER).size(), 1u);

  // A delayed unshare waits five cycles; a share marked meanwhile replaces it.
  EXPECT_EQ(manager_->MarkDeviceToChangeState(loop, 2, 0, 1), 0u);
  EXPECT_TRUE(log_.Contains(pal::FormatString(u"device marked for unsharing (delayed). nUniqId=%i", loop)));
  Cycles(5);
  EXPECT_TRUE(Calls(IOCTL_ZQLOAD_RESTORE_DRIVER).empty());
  EXPECT_EQ(Action(loop).delay, 0u);
  Cycles(1);
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_RESTORE_DRIVER).size(), 1u);
  Cycles(2);
  ASSERT_FALSE(world_->IsBoundToSharing("loop1"));

  EXPECT_EQ(manager_->MarkDeviceToChangeState(loop, 2, 0, 1), 0u);
  Cycles(2);
  EXPECT_EQ(manager_->MarkDeviceToChangeState(loop, 1, 1, 0), 0u);
  UsbDevAction a = Action(loop);
  EXPECT_EQ(a.requestedAction, 1u);
  EXPECT_EQ(a.delay, 0u);
  EXPECT_EQ(a.resetPower, 1u);
  EXPECT_EQ(a.attempts, 0u);
  Cycles(1);
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_SUBST_DRIVER).size(), 2u);
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_RESET_POWER).size(), 2u);
}

TEST_F(SharingTest, ADeviceThatNeverReturnsIsGoneUntilPluggedAgain) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  Apply("fault no-return loop1");
  ASSERT_EQ(engine_.Share(loop), 0u);
  Cycles(2);
  EXPECT_EQ(engine_.Count("unplug", loop), 1);
  size_t calls = world_->LoaderCalls().size();
  Cycles(20);
  EXPECT_EQ(engine_.Count("shared", loop), 0);
  EXPECT_EQ(engine_.Count("failed", loop), 0);
  EXPECT_EQ(world_->LoaderCalls().size(), calls);
  UsbDevAction a = Action(loop);
  EXPECT_EQ(a.requestedAction, 0u);
  EXPECT_EQ(a.attemptPending, 0u);

  // Plugged again it arrives with its uniqId, under the driver it was switched to.
  Apply("clear-faults");
  Apply("unplug loop1");
  Apply("plug loop1 at=0:3");
  Cycles(2);
  EXPECT_EQ(Uniq("loop1"), loop);
  EXPECT_EQ(engine_.LastPlugShared(loop), TRUE);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
}

TEST_F(SharingTest, ADeviceThatComesBackOnItsOwnDriverIsANewArrival) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  Apply("fault own-driver loop1");
  ASSERT_EQ(engine_.Share(loop), 0u);
  Cycles(3);
  EXPECT_EQ(engine_.Count("unplug", loop), 1);
  EXPECT_EQ(engine_.Count("plug", loop), 2);
  EXPECT_EQ(engine_.LastPlugShared(loop), FALSE);
  EXPECT_EQ(engine_.Count("shared", loop), 0);
  EXPECT_EQ(engine_.State(loop), 7u);
  // The arrival reset the request: nothing is tried until the engine asks again.
  EXPECT_EQ(Action(loop).requestedAction, 0u);
  size_t calls = world_->LoaderCalls().size();
  Cycles(15);
  EXPECT_EQ(world_->LoaderCalls().size(), calls);
  EXPECT_EQ(engine_.Count("failed", loop), 0);
}

// The ways a device that came back under the sharing driver can fail to be taken: its sharing
// interface cannot be listed, its node cannot be opened, its descriptors cannot be read.
struct OpenFault {
  const char* name;
  TwistedSetup::SharedFault shared;
  bool descriptors;
  const char16_t* logged;  // the line each failed attempt writes
  DWORD error;             // what the give-up names
};
const OpenFault kOpenFaults[] = {
    {"interface list", TwistedSetup::SharedFault::kList, false,
     u"CM_Get_Device_Interface_ListW failed, ", ERROR_NOT_FOUND},
    {"open", TwistedSetup::SharedFault::kOpen, false, u"Cannot open shared device (error ", 0},
    {"descriptors", TwistedSetup::SharedFault::kNone, true, u"Cannot get Device Descriptors", 0},
};

class OpenFaultTest : public SharingTest {
 protected:
  // A fresh world and manager for one case of a table; the uniqId of loop1.
  uint32_t Restart() {
    TearDown();
    manager_.reset();
    engine_.reports.clear();
    engine_.devs.clear();
    engine_.rules.clear();
    SetUp();
    Start(kLoop);
    StartManager();
    return Uniq("loop1");
  }
  void Fail(const OpenFault& f) {
    setup_->FailShared(Id("loop1"), f.shared);
    if (f.descriptors) {
      Apply("fault hub-descriptors loop1");
      Apply("fault device-descriptors loop1");
    }
  }
  void Clear() {
    setup_->FailShared(Id("loop1"), TwistedSetup::SharedFault::kNone);
    Apply("clear-faults");
  }
  int Lines(const std::u16string& part) {
    int n = 0;
    for (const auto& e : log_.lines()) n += e.text.find(part) != std::u16string::npos;
    return n;
  }
  // Runs one cycle at a time until the device has been tried `opens` times more (false when
  // that does not happen in 40 cycles).
  bool RunUntilTried(const OpenFault& f, int opens) {
    const int target = Lines(f.logged) + opens;
    for (int cycle = 0; cycle < 40 && Lines(f.logged) < target; ++cycle) Cycles(1);
    return Lines(f.logged) >= target;
  }
};

// A device that opens on a later attempt comes up shared, without another driver switch.
TEST_F(OpenFaultTest, ADeviceThatOpensOnALaterAttemptComesUpShared) {
  for (const OpenFault& f : kOpenFaults) {
    SCOPED_TRACE(f.name);
    const uint32_t loop = Restart();
    Fail(f);
    ASSERT_EQ(engine_.Share(loop), 0u);
    ASSERT_TRUE(RunUntilTried(f, 2));
    ASSERT_TRUE(world_->IsBoundToSharing("loop1"));
    EXPECT_EQ(engine_.Count("shared", loop), 0);
    EXPECT_EQ(Action(loop).requestedAction, 1u);
    EXPECT_EQ(Action(loop).openAttempts, 2u);
    size_t calls = world_->LoaderCalls().size();
    Clear();
    for (int cycle = 0; cycle < 10 && engine_.State(loop) != 5u; ++cycle) Cycles(1);
    EXPECT_EQ(engine_.Count("shared", loop), 1);
    EXPECT_EQ(engine_.State(loop), 5u);
    EXPECT_EQ(engine_.Count("failed", loop), 0);
    EXPECT_EQ(Action(loop).requestedAction, 0u);
    EXPECT_EQ(Action(loop).openAttempts, 0u);
    // No driver switch was needed for that: the device was under the sharing driver already.
    EXPECT_EQ(world_->LoaderCalls().size(), calls);
  }
}

// A device that came back shared but cannot be taken is tried three times, each after a longer
// wait, then given back to its own driver: "share failed" is reported once with one log line
// naming the device and the error, and its return on its own driver does not start the same
// share again. A new request after that starts afresh.
TEST_F(OpenFaultTest, ADeviceThatNeverOpensIsGivenBackAfterThreeAttempts) {
  for (const OpenFault& f : kOpenFaults) {
    SCOPED_TRACE(f.name);
    const uint32_t loop = Restart();
    // The share comes from a rule, which asks again whenever the device arrives.
    engine_.rules[Id("loop1")] = true;
    Fail(f);
    size_t from = world_->LoaderCalls().size();
    const int gaveUpBefore = Lines(u"given up");
    const int triedBefore = Lines(f.logged);
    ASSERT_EQ(engine_.Share(loop), 0u);

    std::vector<int> opens;
    int failedAt = -1;
    for (int cycle = 1; cycle <= 60; ++cycle) {
      Cycles(1);
      if (size_t(Lines(f.logged) - triedBefore) > opens.size()) opens.push_back(cycle);
      if (failedAt < 0 && engine_.Count("failed", loop) > 0) failedAt = cycle;
    }
    // One second, then two, between the opens; given up four seconds after the third.
    ASSERT_EQ(opens.size(), 3u) << "the open is tried on and on";
    EXPECT_EQ(opens[1] - opens[0], 1);
    EXPECT_EQ(opens[2] - opens[1], 2);
    EXPECT_EQ(failedAt, opens[2] + 4);
    // Each attempt's line says the wait that really follows it, the last that none does.
    std::vector<std::u16string> said;
    int seen = 0;
    for (const auto& e : log_.lines())
      if (e.text.find(f.logged) != std::u16string::npos && seen++ >= triedBefore)
        said.push_back(e.text);
    ASSERT_EQ(said.size(), 3u);
    const char16_t* next[] = {u"make another attempt after one second",
                              u"make another attempt after 2 seconds",
                              u"no attempt is left, the device goes back to its own driver"};
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NE(said[i].find(next[i]), std::u16string::npos) << PalUtf16ToUtf8(said[i]);
    EXPECT_EQ(Lines(u"given up") - gaveUpBefore, 1);
    const std::u16string gaveUp = pal::FormatString(
        u"Device sharing failed after 3 attempts, given up. nUniqId=%d, InstId=%s, error ", loop,
        Id("loop1"));
    EXPECT_TRUE(log_.Contains(f.error ? gaveUp + pal::FormatString(u"%d: ", f.error) : gaveUp));

    // Back on its own driver: the restore and one re-enumeration besides the share's own, the
    // owner mark gone, and no second switch although its arrival asked for one.
    EXPECT_FALSE(world_->IsBoundToSharing("loop1"));
    EXPECT_EQ(Calls(IOCTL_ZQLOAD_SUBST_DRIVER, from).size(), 1u);
    EXPECT_EQ(Calls(IOCTL_ZQLOAD_RESTORE_DRIVER, from).size(), 1u);
    EXPECT_EQ(Calls(IOCTL_ZQLOAD_CYCLE_PORT, from).size(), 2u);
    EXPECT_EQ(OwnerMark(Id("loop1")), u"<no key>");
    EXPECT_EQ(engine_.LastPlugShared(loop), FALSE);
    EXPECT_EQ(engine_.Count("shared", loop), 0);
    // Its return was a new arrival to the engine: the failure is reported again for it.
    EXPECT_EQ(engine_.State(loop), 11u);
    EXPECT_EQ(engine_.Count("failed", loop), 2);
    EXPECT_EQ(Action(loop).requestedAction, 0u);
    EXPECT_EQ(Action(loop).givenBack, 0u);

    // A new request once the device can be taken: shared.
    Clear();
    engine_.Unshare(loop);
    ASSERT_EQ(engine_.Share(loop), 0u);
    for (int cycle = 0; cycle < 10 && engine_.State(loop) != 5u; ++cycle) Cycles(1);
    EXPECT_EQ(engine_.State(loop), 5u);
    EXPECT_TRUE(world_->IsBoundToSharing("loop1"));
  }
}

TEST_F(SharingTest, ARefusedDeviceStaysUnderTheSharingDriverWithoutRetries) {
  Start(kLoop);
  StartManager();
  const uint32_t loop = Uniq("loop1");
  engine_.accept = false;
  ASSERT_EQ(engine_.Share(loop), 0u);
  Cycles(3);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  Cycles(3);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  EXPECT_TRUE(world_->IsBoundToSharing("loop1"));
  EXPECT_EQ(Action(loop).requestedAction, 0u);
  EXPECT_TRUE(engine_.apis.empty());
}

TEST_F(SharingTest, ASwitchTheScanMissedIsNoticedInPlace) {
  Start(kLoop);
  setup_->swallowAway = true;
  StartManager();
  const uint32_t loop = Uniq("loop1");
  ASSERT_EQ(engine_.Share(loop), 0u);
  Cycles(2);
  // Never seen gone: the live instance itself is reported shared.
  EXPECT_EQ(engine_.Count("unplug", loop), 0);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  EXPECT_EQ(engine_.State(loop), 5u);

  ASSERT_EQ(engine_.Unshare(loop), 0u);
  Cycles(2);
  EXPECT_EQ(engine_.Count("unplug", loop), 0);
  EXPECT_EQ(engine_.Count("unshared", loop), 1);
  EXPECT_EQ(engine_.State(loop), 7u);
  EXPECT_EQ(Action(loop).requestedAction, 0u);
  EXPECT_TRUE(log_.Contains(pal::FormatString(
      u"CPlugUnplugManager::ManageThread: CPlugUnplugManager::ManageThread: report engine about unshared "
      u"device, nUniqId=%d",
      loop)));
  Cycles(3);
  EXPECT_EQ(engine_.Count("unshared", loop), 1);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
}

TEST_F(SharingTest, ADeviceSharedByAnotherSystemIsReportedUnsharedWithoutASwitch) {
  Start(kLoop);
  setup_->hideSubst.insert(Id("loop1"));
  // Something else put the sharing driver on it before the manager ran.
  {
    CZqUsbLoadApi loader;
    ASSERT_TRUE(loader.SubstDriver(Id("loop1").c_str()));
    ASSERT_TRUE(loader.CyclePort(Id("loop1").c_str()));
  }
  StartManager();
  Cycles(2);
  const uint32_t loop = Uniq("loop1");
  // Arriving under the sharing driver, it is opened and reported shared without a request.
  EXPECT_EQ(engine_.LastPlugShared(loop), TRUE);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  ASSERT_EQ(engine_.State(loop), 5u);
  size_t calls = world_->LoaderCalls().size();

  ASSERT_EQ(engine_.Unshare(loop), 0u);
  Cycles(1);
  EXPECT_EQ(engine_.Count("unshared", loop), 1);
  EXPECT_EQ(engine_.State(loop), 7u);
  EXPECT_EQ(world_->LoaderCalls().size(), calls);
  EXPECT_TRUE(world_->IsBoundToSharing("loop1"));
}

TEST_F(SharingTest, OneInterfaceOfACompositeDeviceIsSharedAndUnshared) {
  Start("hcd 0 ports=4\ndevice combo1 model=composite at=0:2 serial=CB000001\n");
  StartManager();
  const uint32_t whole = Uniq("combo1");
  const uint32_t if0 = engine_.InterfaceOf(whole, 0);
  const uint32_t if1 = engine_.InterfaceOf(whole, 1);
  ASSERT_NE(if0, 0xFFFFFFFFu);
  ASSERT_NE(if1, 0xFFFFFFFFu);
  std::u16string if0Id;
  {
    std::lock_guard<std::recursive_mutex> l(engine_.m);
    if0Id = engine_.devs[if0].instanceId;
  }

  ASSERT_EQ(engine_.Share(if0), 0u);
  Cycles(1);
  // The interface gets the sharing driver; its parent's port is re-enumerated.
  auto subst = Calls(IOCTL_ZQLOAD_SUBST_DRIVER);
  auto cycle = Calls(IOCTL_ZQLOAD_CYCLE_PORT);
  ASSERT_EQ(subst.size(), 1u);
  ASSERT_EQ(cycle.size(), 1u);
  EXPECT_EQ(subst[0].input, usbtest::WideBytes(if0Id));
  EXPECT_EQ(cycle[0].input, usbtest::WideBytes(Id("combo1")));
  EXPECT_EQ(OwnerMark(if0Id), u"ZqBrolvane");
  Cycles(3);
  EXPECT_TRUE(world_->IsBoundToSharing("combo1", 0));
  EXPECT_FALSE(world_->IsBoundToSharing("combo1", 1));
  EXPECT_FALSE(world_->IsBoundToSharing("combo1"));
  EXPECT_EQ(engine_.Count("shared", if0), 1);
  EXPECT_EQ(engine_.Count("shared", if1), 0);
  EXPECT_EQ(engine_.Count("shared", whole), 0);
  EXPECT_EQ(engine_.State(if0), 5u);
  EXPECT_EQ(engine_.State(whole), 9u);
  EXPECT_EQ(engine_.symlinks[if0], world_->SharedPathOf("combo1", 0));

  size_t from = world_->LoaderCalls().size();
  ASSERT_EQ(engine_.Unshare(if0), 0u);
  Cycles(1);
  auto restore = Calls(IOCTL_ZQLOAD_RESTORE_DRIVER, from);
  ASSERT_EQ(restore.size(), 1u);
  EXPECT_EQ(restore[0].input, usbtest::WideBytes(if0Id));
  cycle = Calls(IOCTL_ZQLOAD_CYCLE_PORT, from);
  ASSERT_EQ(cycle.size(), 1u);
  EXPECT_EQ(cycle[0].input, usbtest::WideBytes(Id("combo1")));
  EXPECT_EQ(OwnerMark(if0Id), u"<no key>");
  Cycles(3);
  EXPECT_FALSE(world_->IsBoundToSharing("combo1", 0));
  EXPECT_EQ(engine_.State(if0), 7u);
  EXPECT_EQ(engine_.State(whole), 7u);
  EXPECT_EQ(engine_.Count("shared", if0), 1);
}

// Under the sharing driver a device has no interface nodes and an interface node carries the
// driver's name: the arrival still brings the device's interface classes (an audio device
// stays audio) and the interface's own name, not the driver's.
TEST_F(SharingTest, ASharedDeviceArrivesWithItsClassesAndASharedInterfaceWithItsName) {
  Start("hcd 0 ports=4\n"
        "device mic1 model=audio at=0:1\n"
        "device combo1 model=composite at=0:2 serial=CB000001\n");
  StartManager();
  auto plugged = [&](uint32_t uniqId) {
    std::lock_guard<std::recursive_mutex> l(engine_.m);
    return engine_.devs.at(uniqId);
  };
  const DevClassTriple audioControl{1, 1, 0};
  auto hasAudio = [&](const std::vector<DevClassTriple>& classes) {
    return std::find(classes.begin(), classes.end(), audioControl) != classes.end();
  };
  ASSERT_TRUE(hasAudio(plugged(Uniq("mic1")).pluggedClasses));
  ShareAndSettle("mic1");
  EXPECT_TRUE(hasAudio(plugged(Uniq("mic1")).pluggedClasses));

  const uint32_t whole = Uniq("combo1");
  const uint32_t if0 = engine_.InterfaceOf(whole, 0);
  ASSERT_NE(if0, 0xFFFFFFFFu);
  const std::u16string parentName = plugged(whole).pluggedName;
  ASSERT_EQ(engine_.Share(if0), 0u);
  Cycles(4);
  ASSERT_TRUE(world_->IsBoundToSharing("combo1", 0));
  ASSERT_EQ(engine_.State(if0), 5u);
  const std::u16string name = plugged(engine_.InterfaceOf(whole, 0)).pluggedName;
  EXPECT_NE(name, u"Kelvard Shared USB Device");
  EXPECT_EQ(name, parentName);
  // The interface still unshared keeps the name its node gives it.
  EXPECT_EQ(plugged(engine_.InterfaceOf(whole, 1)).pluggedName, u"WinUsb Device");
}

TEST_F(SharingTest, AHostControllerWhoseHubVanishedDuringASwitchIsRestarted) {
  Start("hcd 0 ports=4\nhub hub1 at=0:2 ports=4\ndevice loop1 model=loopback at=0:2.3 serial=LB000002\n"
        "device kbd1 model=hid at=0:4 speed=full\n");
  StartManager();
  const uint32_t loop = Uniq("loop1");
  Apply("fault hub-vanish hub1");
  ASSERT_EQ(engine_.Share(loop), 0u);
  Cycles(1);
  EXPECT_EQ(Calls(IOCTL_ZQLOAD_CYCLE_PORT).size(), 1u);
  Cycles(1);
  EXPECT_TRUE(log_.Contains(u"Found missing root hub, start host controller recovery"));
  EXPECT_TRUE(log_.Contains(u"Seems to host controller successfully recovered after error"));
  for (int cycle = 0; cycle < 5 && engine_.State(loop) != 5u; ++cycle) Cycles(1);
  EXPECT_EQ(engine_.State(loop), 5u);
  EXPECT_EQ(engine_.Count("shared", loop), 1);
  EXPECT_EQ(manager_->GetHubList().size(), 2u);
  // One restart for one switch.
  int recoveries = 0;
  for (const auto& e : log_.lines()) recoveries += e.text == u"Found missing root hub, start host controller recovery";
  EXPECT_EQ(recoveries, 1);
}

// The device states an engine keeps, driven by the manager's reports: each row a script of
// steps on the device (or on interface 0 of the composite device) and the states expected.
TEST_F(SharingTest, DeviceStateTransitions) {
  struct Row {
    const char* name;
    std::vector<std::string> script;
  } rows[] = {
      {"share", {"expect loop 7", "share loop", "expect loop 3", "cycles 3", "expect loop 5"}},
      {"unshare", {"share loop", "cycles 3", "unshare loop", "expect loop 4", "cycles 3", "expect loop 7"}},
      {"share fails", {"fault loader cycle 31 -1", "share loop", "expect loop 3", "cycles 30",
                       "expect loop 11", "unshare loop", "expect loop 7"}},
      {"unshare fails", {"share loop", "cycles 3", "fault loader cycle 31 -1", "unshare loop",
                         "expect loop 4", "cycles 30", "expect loop 12", "share loop", "expect loop 5"}},
      {"busy device shared", {"set loop 10", "share loop", "expect loop 3", "cycles 3", "expect loop 5"}},
      {"unshare while share requested", {"share loop", "unshare loop", "expect loop 3", "cycles 3", "expect loop 5"}},
      {"interface", {"expect combo 7", "share if0", "expect if0 3", "cycles 4", "expect if0 5",
                     "expect combo 9", "unshare if0", "expect if0 4", "cycles 4", "expect if0 7",
                     "expect combo 7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    manager_.reset();
    engine_.reports.clear();
    engine_.devs.clear();
    SetUp();
    Start("hcd 0 ports=4\n"
          "device loop1 model=loopback at=0:3 serial=LB000001\n"
          "device combo1 model=composite at=0:2 serial=CB000001\n");
    StartManager();
    auto target = [&](const std::string& name) {
      if (name == "loop") return Uniq("loop1");
      if (name == "combo") return Uniq("combo1");
      return engine_.InterfaceOf(Uniq("combo1"), 0);
    };
    for (const std::string& step : row.script) {
      SCOPED_TRACE(step);
      std::istringstream in(step);
      std::string verb, name;
      in >> verb;
      if (verb == "fault") {
        Apply(step);
        continue;
      }
      if (verb == "cycles") {
        unsigned n = 0;
        in >> n;
        Cycles(n);
        continue;
      }
      in >> name;
      uint32_t id = target(name);
      ASSERT_NE(id, 0xFFFFFFFFu);
      if (verb == "share") {
        EXPECT_EQ(engine_.Share(id), 0u);
      } else if (verb == "unshare") {
        DWORD r = engine_.Unshare(id);
        EXPECT_TRUE(r == 0 || r == ERROR_INVALID_STATE) << r;
      } else if (verb == "set") {
        uint32_t state = 0;
        in >> state;
        engine_.SetState(id, state);
      } else if (verb == "expect") {
        uint32_t state = 0;
        in >> state;
        EXPECT_EQ(engine_.State(id), state);
      }
    }
  }
}

namespace {

// The twisted setup keeps every promise of the setup interface with both twists on: the
// loader's mark hidden for the device and every USB scan made twice.
class TwistedSetupSubject : public simtest::WorldSetupSubject {
 protected:
  std::shared_ptr<pal::IDeviceSetup> Wrap(std::shared_ptr<pal::IDeviceSetup> world) override {
    auto twisted = std::make_shared<TwistedSetup>(std::move(world));
    twisted->swallowAway = true;
    twisted->hideSubst.insert(DeviceId());
    return twisted;
  }
};

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(TwistedSetup, DeviceSetupContract, TwistedSetupSubject);
}  // namespace kvtest
