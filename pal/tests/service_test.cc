// The service host: dispatcher and control loop, signals as the stop control, sd_notify
// readiness, device-interface notifications from the device setup backend.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pal/registry.h"
#include "pal/service.h"
#include "pal/setupapi.h"
#include "pal/sync.h"
#include "pal/testing/device_setup_contract.h"
#include "pal/testing/testing.h"
#include "pal/thread.h"

namespace {

// Runs a fake service inside the test process. A test stores hooks in the shared Seen object and
// enters the dispatcher on its own thread, which blocks until the service stops. The service main
// registers the control handler, reports its states and calls the hooks, while the handler records
// what arrives, so the test can compare it once the dispatcher has returned. The fixture must
// publish Seen before the dispatcher runs, since the plain functions reach it through a global
// pointer. A local datagram socket and a hand-fired device backend stand in for the supervisor and
// the hardware.
constexpr char16_t kName[] = u"testsvc";

// What the fake service saw; the service main and the handler are plain functions, so the
// test's expectations reach them through this one object.
struct Seen {
  // Guards the recorded vectors and state, which the service main, the dispatcher thread and
  // waiting hooks share. The hooks are set before the dispatcher starts and are read without it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DWORD> controls;
  std::vector<DWORD> statesAtControl;  // the service's state when each control arrived
  std::vector<DWORD> controlThreads;
  // Byte copies, so a record can be examined after the handler has returned. Runs parallel to
  // eventTypes, with one entry per device event; controls also holds stops, so its indexes need
  // not match.
  std::vector<std::vector<BYTE>> records;
  std::vector<DWORD> eventTypes;
  DWORD state = 0;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::function<void()> afterStartPending;  // runs in the service main, state start pending
  std::function<void()> onRunning;          // runs in the service main after RUNNING
  bool stopOnControl = true;
  // Reported together with RUNNING; start pending reports 0, so a stop is not yet accepted then.
  DWORD accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

  // The predicate runs with mu held, so it must read the fields directly and must not call
  // anything that locks mu, such as Report. The result is the predicate's last value, which lets a
  // short timeout also prove that something did not happen.
  bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};
Seen* g_seen = nullptr;

void Report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = accepted;
  {
    // The state is recorded before the host hears of it, so a control that the report itself sets
    // off finds the new state. The lock ends before SetServiceStatus, because Handler takes the
    // same mutex on another thread.
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->state = state;
  }
  // A failed ASSERT leaves just this function; the caller carries on.
  ASSERT_TRUE(SetServiceStatus(g_seen->handle, &s));
}

DWORD Handler(DWORD control, DWORD eventType, LPVOID data, LPVOID context) {
  // The context is the pointer ServiceMain gave at registration, so this shows the host passes it
  // through unchanged.
  EXPECT_EQ(context, reinterpret_cast<LPVOID>(g_seen));
  DWORD state;
  {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    state = g_seen->state;
    g_seen->controls.push_back(control);
    g_seen->statesAtControl.push_back(state);
    g_seen->controlThreads.push_back(GetCurrentThreadId());
    if (control == SERVICE_CONTROL_DEVICEEVENT) {
      auto* r = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
      const BYTE* b = static_cast<const BYTE*>(data);
      // dbcc_size counts the variable-length name as well, so this copies the whole record and not
      // just the fixed struct.
      g_seen->records.emplace_back(b, b + r->dbcc_size);
      g_seen->eventTypes.push_back(eventType);
    }
  }
  g_seen->cv.notify_all();
  // Must stay outside the locked block: Report locks mu again, and std::mutex is not recursive.
  // Reporting STOPPED is what lets the dispatcher return.
  if (control == SERVICE_CONTROL_STOP && g_seen->stopOnControl) Report(SERVICE_STOPPED, 0);
  return NO_ERROR;
}

// Returning from here reports nothing by itself; STOPPED comes from Handler when a stop arrives,
// or from an onRunning hook that reports it.
void ServiceMain(DWORD argc, LPWSTR* argv) {
  EXPECT_EQ(argc, 1u);
  EXPECT_EQ(std::u16string(argv[0]), kName);
  // Registration comes first because each Report passes this handle on to SetServiceStatus.
  g_seen->handle = RegisterServiceCtrlHandlerExW(kName, Handler, g_seen);
  ASSERT_NE(g_seen->handle, nullptr);
  Report(SERVICE_START_PENDING, 0);
  if (g_seen->afterStartPending) g_seen->afterStartPending();
  Report(SERVICE_RUNNING, g_seen->accepted);
  if (g_seen->onRunning) g_seen->onRunning();
}

long g_dispatcherTid = 0;

void SendStop(int sig) { kvtest::SendStopWhenDispatcherWaits(sig, g_dispatcherTid); }

BOOL RunDispatcher() {
  // The kernel's thread id, taken before the call below blocks this thread, so that a hook on the
  // service's thread can pass it to the stop helper.
  g_dispatcherTid = syscall(SYS_gettid);
  // A separate writable array, since the table takes a non-const string and kName is const. It
  // must spell the same name that ServiceMain registers.
  static char16_t name[] = u"testsvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table);
}

// A datagram socket in the test's root that plays the supervisor.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path, bool abstractName = false) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path and its NUL must fit in sun_path; the zeroed struct supplies the NUL.
    std::memcpy(a.sun_path, path.c_str(), path.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + path.size() + 1;
    // An abstract name starts with a NUL byte in place of the '@', and every byte within the
    // length belongs to it, so the trailing NUL must not be counted. With a 13-character name, a
    // file path would bind with 2 + 14 = 16 bytes, the abstract one with 2 + 13 = 15.
    if (abstractName) {
      a.sun_path[0] = '\0';
      len -= 1;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // The variable keeps the '@' spelling, as a leading NUL would make it an empty string.
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifyListener() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
  }
  // Every datagram that has arrived, without waiting.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    // Each recv takes one datagram, so message boundaries survive as separate strings. An empty
    // queue gives -1 and ends the loop; tests drain after the dispatcher has returned, when both
    // notifications have been sent.
    char buf[256];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.emplace_back(buf, n);
    return out;
  }

 private:
  int fd_ = -1;
};

class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override { g_seen = &seen_; }
  void TearDown() override { g_seen = nullptr; }
  kvtest::ScopedRoot root_;
  Seen seen_;
};

TEST_F(ServiceHost, SigtermBecomesStopOnTheDispatcherThreadAndReadinessIsNotified) {
  NotifyListener listener(root_.path() + "/notify.sock");
  seen_.onRunning = [] { SendStop(SIGTERM); };
  ASSERT_TRUE(RunDispatcher());
  // An ASSERT, because the lines below index the first entry.
  ASSERT_EQ(seen_.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
  EXPECT_EQ(seen_.statesAtControl[0], static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(seen_.controlThreads[0], GetCurrentThreadId());
  EXPECT_EQ(listener.Drain(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  // The host made the service's key, as an installed service has it.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\testsvc", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  if (key) RegCloseKey(key);
  // The signal's former action is back, and the dispatcher can run again.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // Handler appends, so without clearing, the first run's stop would still be in the list.
  seen_.controls.clear();
  seen_.onRunning = [] { SendStop(SIGINT); };
  ASSERT_TRUE(RunDispatcher());
  EXPECT_EQ(seen_.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
}

TEST_F(ServiceHost, NotifySocketInTheAbstractNamespace) {
  // Abstract names live outside the test's root directory, so the process id keeps parallel test
  // processes from colliding.
  std::string name = "@kv-notify-" + std::to_string(getpid());
  NotifyListener listener(name, true);
  seen_.onRunning = [] { SendStop(SIGTERM); };
  ASSERT_TRUE(RunDispatcher());
  EXPECT_EQ(listener.Drain(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST_F(ServiceHost, StopDuringStartWaitsUntilTheServiceRunsAndAcceptsIt) {
  NotifyListener listener(root_.path() + "/notify.sock");
  // Holds the service main in start pending while the signal is outstanding: the 300 ms wait has
  // to time out, and RUNNING is reported after the hook returns.
  seen_.afterStartPending = [this] {
    SendStop(SIGTERM);
    // A stop must not reach a service that is still starting.
    EXPECT_FALSE(seen_.WaitFor([this] { return !seen_.controls.empty(); }, 300));
  };
  ASSERT_TRUE(RunDispatcher());
  ASSERT_EQ(seen_.controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
  EXPECT_EQ(seen_.statesAtControl[0], static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(listener.Drain(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

TEST_F(ServiceHost, ServiceThatStopsByItselfEndsTheDispatcher) {
  // STOPPED is reported from the service's own thread with no control involved, and must still
  // wake the dispatcher.
  seen_.onRunning = [] { Report(SERVICE_STOPPED, 0); };
  ASSERT_TRUE(RunDispatcher());
  EXPECT_TRUE(seen_.controls.empty());
}

TEST_F(ServiceHost, RefusedCalls) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  // Outside a dispatcher.
  SetLastError(0);
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(kName, Handler, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Bad tables.
  EXPECT_FALSE(StartServiceCtrlDispatcherW(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  static char16_t a[] = u"a", b[] = u"b";
  // Both entries are well formed; it is the second service that is refused.
  SERVICE_TABLE_ENTRYW two[] = {{a, ServiceMain}, {b, ServiceMain}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherW(two));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

  // Inside: another name, a second dispatcher, a bad state, a stale handle.
  seen_.onRunning = [] {
    EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"other", Handler, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // Called on the service's thread while the outer dispatcher still runs, so it must fail at
    // once instead of blocking.
    EXPECT_FALSE(RunDispatcher());
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    // 9 lies outside the defined service states, 1 to 7; the handle is valid, so the state is what
    // gets refused.
    SERVICE_STATUS bad{SERVICE_WIN32_OWN_PROCESS, 9, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(g_seen->handle, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    SendStop(SIGTERM);
  };
  ASSERT_TRUE(RunDispatcher());
  // The handle outlives its run in seen_, but the host must reject it once the dispatcher has
  // ended. The status itself is valid.
  EXPECT_FALSE(SetServiceStatus(seen_.handle, &s));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A device setup backend whose notifications the test fires by hand.
class FakeNotifySetup : public pal::IDeviceSetup {
 public:
  // Every query is passed to an empty backend; just the notification methods have behaviour of
  // their own.
  FakeNotifySetup() : empty_(pal::MakeEmptyDeviceSetup()) {}
  DWORD EnumerateNodes(const std::u16string& e, std::vector<pal::DEVINST>* n) override {
    return empty_->EnumerateNodes(e, n);
  }
  DWORD GetNodeProperties(pal::DEVINST n, pal::DeviceNodeProperties* p) override {
    return empty_->GetNodeProperties(n, p);
  }
  DWORD GetParent(pal::DEVINST n, pal::DEVINST* p) override { return empty_->GetParent(n, p); }
  DWORD GetInstanceId(pal::DEVINST n, std::u16string* id) override {
    return empty_->GetInstanceId(n, id);
  }
  DWORD LocateNode(const std::u16string& id, pal::DEVINST* n) override {
    return empty_->LocateNode(id, n);
  }
  DWORD GetInterfaces(const GUID& c, const std::u16string& id, bool p,
                      std::vector<std::u16string>* out) override {
    return empty_->GetInterfaces(c, id, p, out);
  }
  DWORD GetDeviceRegistryDword(const std::u16string& id, const std::u16string& v,
                               DWORD* out) override {
    return empty_->GetDeviceRegistryDword(id, v, out);
  }
  DWORD DisableNode(pal::DEVINST n, DWORD f) override { return empty_->DisableNode(n, f); }
  DWORD EnableNode(pal::DEVINST n, DWORD f) override { return empty_->EnableNode(n, f); }

  DWORD RegisterNotification(const GUID& cls, pal::DeviceNotifyCallback cb,
                             DWORD* cookie) override {
    std::lock_guard<std::mutex> lock(mu_);
    *cookie = next_++;
    // Cookies count up from 1 and key the map, so two registrations of one class stay separate and
    // can be ended separately.
    callbacks_[*cookie] = {cls, std::move(cb)};
    return ERROR_SUCCESS;
  }
  void UnregisterNotification(DWORD cookie) override {
    std::lock_guard<std::mutex> lock(mu_);
    callbacks_.erase(cookie);
  }
  // Fires an event of a class to every registration of that class; the count reached.
  int Fire(DWORD type, const GUID& cls, const std::u16string& path) {
    // Held across the callbacks, so UnregisterNotification cannot return while one is running. In
    // turn, a callback must not register or unregister here, or it would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (auto& [c, e] : callbacks_) {
      if (e.first == cls) {
        e.second(type, cls, path);
        ++n;
      }
    }
    return n;
  }
  size_t Registrations() {
    std::lock_guard<std::mutex> lock(mu_);
    return callbacks_.size();
  }

 private:
  std::shared_ptr<pal::IDeviceSetup> empty_;
  std::mutex mu_;
  DWORD next_ = 1;
  std::map<DWORD, std::pair<GUID, pal::DeviceNotifyCallback>> callbacks_;
};

// The same fake under the device setup contract: it notifies when the test fires.
class FakeNotifySubject : public kvtest::DeviceSetupSubject {
 public:
  bool Start(std::string*) override { return true; }
  pal::IDeviceSetup& Setup() override { return setup_; }
  bool Notify() override {
    setup_.Fire(pal::DBT_DEVICEARRIVAL, NotifyClass(), u"\\\\.\\usb#vid_1234&pid_0001#s1#{a5dcbf10}");
    return true;
  }

 private:
  FakeNotifySetup setup_;
};

DEV_BROADCAST_DEVICEINTERFACE_W UsbFilter() {
  DEV_BROADCAST_DEVICEINTERFACE_W f{};
  // 32 bytes: 28 of fixed fields, then a one-character name and padding.
  f.dbcc_size = sizeof(f);
  f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
  return f;
}

TEST_F(ServiceHost, DeviceEventsReachTheHandlerWithTheirRecordUntilUnregistered) {
  auto fake = std::make_shared<FakeNotifySetup>();
  // Swapped in before the dispatcher starts and restored after it ends, so the registrations are
  // made and removed on the same fake.
  auto previous = pal::SetDeviceSetup(fake);
  const std::u16string path = u"\\\\.\\usb#vid_1234&pid_0001#ser01#{shared}";
  DWORD mainThread = GetCurrentThreadId();
  seen_.onRunning = [&] {
    auto filter = UsbFilter();
    HDEVNOTIFY all = RegisterDeviceNotificationW(
        reinterpret_cast<HANDLE>(g_seen->handle), &filter,
        DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    ASSERT_NE(all, nullptr);
    // All classes: the sharing interface's removal arrives too.
    EXPECT_EQ(fake->Fire(DBT_DEVICEREMOVECOMPLETE, pal::GUID_DEVINTERFACE_ZQUSB_SHARED, path), 1);
    // Fire returns once the callbacks have run, but the handler gets the event on the dispatcher's
    // thread, so the record has to be waited for.
    EXPECT_TRUE(g_seen->WaitFor([] { return g_seen->records.size() == 1; }));
    HDEVNOTIFY one = RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(g_seen->handle),
                                                 &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(fake->Fire(DBT_DEVICEARRIVAL, pal::GUID_DEVINTERFACE_ZQUSB_SHARED, path), 1);
    // Two registrations match: the one for all classes and the one for USB alone. The shared-class
    // event above matched just the first. With the removal that makes 1 + 1 + 2 = 4 records.
    EXPECT_EQ(fake->Fire(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_USB_DEVICE, u"x"), 2);
    EXPECT_TRUE(g_seen->WaitFor([] { return g_seen->records.size() == 4; }));
    EXPECT_TRUE(UnregisterDeviceNotification(all));
    EXPECT_FALSE(UnregisterDeviceNotification(all));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Nobody listens to the shared class now, as the remaining registration is for USB devices.
    EXPECT_EQ(fake->Fire(DBT_DEVICEARRIVAL, pal::GUID_DEVINTERFACE_ZQUSB_SHARED, path), 0);
    EXPECT_EQ(fake->Registrations(), 1u);
    // The last registration is ended by the dispatcher at its end.
    SendStop(SIGTERM);
  };
  ASSERT_TRUE(RunDispatcher());
  EXPECT_EQ(fake->Registrations(), 0u);
  pal::SetDeviceSetup(previous);

  ASSERT_EQ(seen_.records.size(), 4u);
  ASSERT_EQ(seen_.eventTypes[0], DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(seen_.controls[0], static_cast<DWORD>(SERVICE_CONTROL_DEVICEEVENT));
  EXPECT_EQ(seen_.controlThreads[0], mainThread);
  const auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(seen_.records[0].data());
  // The name starts at offset 28 and is counted with its NUL in two-byte units: 40 characters here
  // give 28 + 41 * 2 = 110.
  EXPECT_EQ(r->dbcc_size, 28 + (path.size() + 1) * 2);
  EXPECT_EQ(r->dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_TRUE(r->dbcc_classguid == pal::GUID_DEVINTERFACE_ZQUSB_SHARED);
  EXPECT_EQ(std::u16string(r->dbcc_name), path);
  EXPECT_EQ(seen_.controls.back(), static_cast<DWORD>(SERVICE_CONTROL_STOP));
}

TEST_F(ServiceHost, RefusedDeviceRegistrations) {
  seen_.onRunning = [] {
    HANDLE h = reinterpret_cast<HANDLE>(g_seen->handle);
    // Each case spoils one argument of an otherwise valid call, so the error can be tied to it.
    // The short size of 20 ends inside the class GUID, which spans bytes 12 to 28.
    struct Case {
      const char* what;
      HANDLE recipient;
      DWORD size, type, flags, error;
    } cases[] = {
        {"window handle", h, 32, DBT_DEVTYP_DEVICEINTERFACE, DEVICE_NOTIFY_WINDOW_HANDLE,
         ERROR_NOT_SUPPORTED},
        {"other recipient", reinterpret_cast<HANDLE>(0x10), 32, DBT_DEVTYP_DEVICEINTERFACE,
         DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_HANDLE},
        {"short filter", h, 20, DBT_DEVTYP_DEVICEINTERFACE, DEVICE_NOTIFY_SERVICE_HANDLE,
         ERROR_INVALID_DATA},
        {"other filter type", h, 32, 3, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_NOT_SUPPORTED},
        {"unknown flag", h, 32, DBT_DEVTYP_DEVICEINTERFACE, DEVICE_NOTIFY_SERVICE_HANDLE | 0x8,
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
      auto f = UsbFilter();
      f.dbcc_size = c.size;
      f.dbcc_devicetype = c.type;
      // Cleared so that a code left by the previous case cannot pass for this one's.
      SetLastError(0);
      EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, &f, c.flags), nullptr) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(RegisterDeviceNotificationW(h, nullptr, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    SendStop(SIGTERM);
  };
  ASSERT_TRUE(RunDispatcher());
}

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(FakeNotifySetup, DeviceSetupContract, FakeNotifySubject);
}  // namespace kvtest
