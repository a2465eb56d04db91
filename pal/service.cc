// The service host: the dispatcher's control loop, signals as the stop control, sd_notify
// readiness and device-interface notifications from the device setup backend.
#include "pal/service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/handle.h"
#include "pal/registry.h"
#include "pal/registry/checkpoint.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {

// A control waiting for the loop: a device event with its record.
struct QueuedControl {
  uintptr_t registration = 0;
  DWORD eventType = 0;
  std::vector<uint64_t> record;  // 8-byte units keep the record aligned
};

struct DeviceRegistration {
  std::shared_ptr<pal::IDeviceSetup> backend;
  std::vector<DWORD> cookies;
};

// The state of the one dispatcher; guarded by g_mu unless said otherwise.
std::mutex g_mu;
bool g_running = false;
uintptr_t g_generation = 0;          // names the current run's status handle
std::u16string g_serviceName;
LPHANDLER_FUNCTION_EX g_handler = nullptr;
LPVOID g_context = nullptr;
bool g_handlerRegistered = false;
SERVICE_STATUS g_status{};
bool g_statusReported = false;
bool g_readySent = false;
bool g_stoppingSent = false;
bool g_stopRequested = false;        // a signal asked for a stop not yet delivered
std::deque<QueuedControl> g_queue;
std::map<uintptr_t, DeviceRegistration> g_registrations;
uintptr_t g_nextRegistration = 1;
int g_wakeFd = -1;                   // eventfd: status changes and queued controls

// The signal pipe's write end, read by the signal handler (lock-free).
std::atomic<int> g_signalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr uintptr_t kHandleBase = 0x5e000000;

SERVICE_STATUS_HANDLE HandleOf(uintptr_t generation) {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(kHandleBase + (generation << 4));
}

void Wake() {
  if (g_wakeFd >= 0) {
    uint64_t one = 1;
    (void)!write(g_wakeFd, &one, sizeof(one));
  }
}

// Only async-signal-safe calls: write the signal number into the pipe, keep errno.
void OnStopSignal(int sig) {
  int saved = errno;
  int fd = g_signalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

// The interface classes a registration for all classes covers: every class this layer knows.
const GUID kAllInterfaceClasses[] = {
    pal::GUID_DEVINTERFACE_USB_DEVICE, pal::GUID_DEVINTERFACE_USB_HUB,
    pal::GUID_DEVINTERFACE_USB_HOST_CONTROLLER, pal::GUID_DEVINTERFACE_ZQUSB_SHARED};

// A backend thread's event: queued for the loop as long as the registration exists.
void OnDeviceEvent(uintptr_t registration, DWORD eventType, const GUID& cls,
                   const std::u16string& path) {
  QueuedControl c;
  c.registration = registration;
  c.eventType = eventType;
  size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                 (path.size() + 1) * sizeof(WCHAR);
  if (bytes < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) bytes = sizeof(DEV_BROADCAST_DEVICEINTERFACE_W);
  if (bytes > 0xFFFFFFFFu) return;
  c.record.assign((bytes + 7) / 8, 0);
  auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(c.record.data());
  r->dbcc_size = static_cast<DWORD>(bytes);
  r->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  r->dbcc_reserved = 0;
  r->dbcc_classguid = cls;
  std::memcpy(reinterpret_cast<BYTE*>(r) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name),
              path.c_str(), (path.size() + 1) * sizeof(WCHAR));
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_running || g_registrations.count(registration) == 0) return;
  g_queue.push_back(std::move(c));
  Wake();
}

// Ends the backend registrations of one entry (no lock of ours held: the backend waits for a
// callback that may be waiting for our lock).
void EndRegistration(DeviceRegistration& reg) {
  for (DWORD cookie : reg.cookies) reg.backend->UnregisterNotification(cookie);
  reg.cookies.clear();
}

// The service's key exists for every installed service on Windows (the manager makes it when
// the service is created). Here the host is the manager: it makes the key when it is missing
// and writes no value into it.
void EnsureServiceKey(const std::u16string& name) {
  std::u16string path = u"System\\CurrentControlSet\\Services\\" + name;
  HKEY key = nullptr;
  DWORD disposition = 0;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, &disposition) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
}

struct ServiceMainArgs {
  LPSERVICE_MAIN_FUNCTIONW proc;
  std::u16string name;
};

DWORD ServiceMainThread(LPVOID p) {
  // The stop signals go to the dispatcher's thread, which lives until the end, never to this
  // one (which returns once the start is done) nor to the threads the service starts from it
  // (they inherit the mask). ThreadSanitizer runs a handler only at the receiving thread's
  // next call, and a thread that ended before that lost the stop.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::unique_ptr<ServiceMainArgs> args(static_cast<ServiceMainArgs*>(p));
  std::u16string name = args->name;
  LPWSTR argv[2] = {name.data(), nullptr};
  args->proc(1, argv);
  return 0;
}

// What the loop does next, decided under the lock.
enum class Step { kWait, kStop, kControl, kDone };

Step NextStep(QueuedControl* control, LPHANDLER_FUNCTION_EX* handler, LPVOID* context) {
  if (g_statusReported && g_status.dwCurrentState == SERVICE_STOPPED) return Step::kDone;
  *handler = g_handler;
  *context = g_context;
  bool accepting = g_statusReported &&
                   (g_status.dwCurrentState == SERVICE_RUNNING ||
                    g_status.dwCurrentState == SERVICE_PAUSED) &&
                   (g_status.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0;
  if (g_stopRequested && accepting && g_handler) {
    g_stopRequested = false;
    return Step::kStop;
  }
  while (!g_queue.empty()) {
    *control = std::move(g_queue.front());
    g_queue.pop_front();
    if (g_handler) return Step::kControl;
  }
  return Step::kWait;
}

}  // namespace

namespace pal {

bool PalServiceNotify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path || !state) return false;
  size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len >= sizeof(addr.sun_path) || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(addr.sun_path, path, len);
  socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // the abstract namespace
  } else {
    addrLen += 1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&addr), addrLen);
  close(fd);
  return n == static_cast<ssize_t>(std::strlen(state));
}

}  // namespace pal

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (table[1].lpServiceName || table[1].lpServiceProc) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }

  int sigPipe[2] = {-1, -1};
  int wakeFd = -1;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    if (pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      SetLastError(PalErrnoToWin32(errno));
      return FALSE;
    }
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
      DWORD e = PalErrnoToWin32(errno);
      close(sigPipe[0]);
      close(sigPipe[1]);
      SetLastError(e);
      return FALSE;
    }
    g_running = true;
    ++g_generation;
    g_serviceName = table[0].lpServiceName;
    g_handler = nullptr;
    g_context = nullptr;
    g_handlerRegistered = false;
    g_status = SERVICE_STATUS{};
    g_statusReported = false;
    g_readySent = false;
    g_stoppingSent = false;
    g_stopRequested = false;
    g_queue.clear();
    g_wakeFd = wakeFd;
  }

  EnsureServiceKey(table[0].lpServiceName);

  // Signals become the stop control from here on.
  g_signalWriteFd.store(sigPipe[1]);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction oldTerm {}, oldInt {};
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGINT, &sa, &oldInt);

  auto* args = new ServiceMainArgs{table[0].lpServiceProc, table[0].lpServiceName};
  HANDLE hThread = CreateThread(nullptr, 0, ServiceMainThread, args, 0, nullptr);
  DWORD error = ERROR_SUCCESS;
  if (!hThread) {
    error = GetLastError();
    delete args;
  }

  while (hThread) {
    QueuedControl control;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    Step step;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      step = NextStep(&control, &handler, &context);
      if (step == Step::kStop && !g_stoppingSent) {
        g_stoppingSent = true;
        pal::PalServiceNotify("STOPPING=1");
      }
    }
    if (step == Step::kDone) break;
    if (step == Step::kStop) {
      handler(SERVICE_CONTROL_STOP, 0, nullptr, context);
      continue;
    }
    if (step == Step::kControl) {
      handler(SERVICE_CONTROL_DEVICEEVENT, control.eventType, control.record.data(), context);
      continue;
    }
    pollfd fds[2] = {{sigPipe[0], POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) {
      error = PalErrnoToWin32(errno);
      break;
    }
    unsigned char sigs[64];
    ssize_t got;
    bool stop = false;
    while ((got = read(sigPipe[0], sigs, sizeof(sigs))) > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        if (sigs[i] == SIGTERM || sigs[i] == SIGINT) stop = true;
      }
    }
    uint64_t count;
    (void)!read(wakeFd, &count, sizeof(count));
    if (stop) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_stopRequested = true;
    }
  }

  // Back to the signals' former actions before anything is torn down.
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
  g_signalWriteFd.store(-1);

  if (hThread) {
    // The main procedure normally returned long ago (it returns once the start is done); one
    // that still runs is left detached rather than waited for without end.
    WaitForSingleObject(hThread, 30000);
    CloseHandle(hThread);
  }

  std::map<uintptr_t, DeviceRegistration> left;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    left.swap(g_registrations);
  }
  for (auto& [id, reg] : left) EndRegistration(reg);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_queue.clear();
    g_running = false;
    g_handler = nullptr;
    g_context = nullptr;
    g_handlerRegistered = false;
    g_wakeFd = -1;
  }
  close(wakeFd);
  close(sigPipe[0]);
  close(sigPipe[1]);
  // A clean stop leaves the settings in the database files themselves, not only in their logs.
  PalRegCheckpointAll();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  if (!name || !handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_running) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (g_serviceName != name) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  g_handler = handler;
  g_context = context;
  g_handlerRegistered = true;
  Wake();  // a stop may wait for a handler
  return HandleOf(g_generation);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
  if (!status) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_running || !g_handlerRegistered || h != HandleOf(g_generation)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  g_status = *status;
  g_statusReported = true;
  if (status->dwCurrentState == SERVICE_RUNNING && !g_readySent) {
    g_readySent = true;
    pal::PalServiceNotify("READY=1");
  } else if (status->dwCurrentState == SERVICE_STOP_PENDING && !g_stoppingSent) {
    g_stoppingSent = true;
    pal::PalServiceNotify("STOPPING=1");
  }
  Wake();
  return TRUE;
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  if ((flags & DEVICE_NOTIFY_SERVICE_HANDLE) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if ((flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0 ||
      !filter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto* f = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
  if (f->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (f->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  std::vector<GUID> classes;
  if (flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) {
    classes.assign(std::begin(kAllInterfaceClasses), std::end(kAllInterfaceClasses));
  } else {
    classes.push_back(f->dbcc_classguid);
  }

  uintptr_t id;
  std::shared_ptr<pal::IDeviceSetup> backend = pal::GetDeviceSetup();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_running || !g_handlerRegistered ||
        recipient != reinterpret_cast<HANDLE>(HandleOf(g_generation))) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // Entered before the backend knows it, so that an event of the registration that comes
    // at once is queued, not dropped.
    id = g_nextRegistration++;
    g_registrations[id].backend = backend;
  }
  DeviceRegistration made;
  made.backend = backend;
  DWORD error = ERROR_SUCCESS;
  for (const GUID& cls : classes) {
    DWORD cookie = 0;
    error = backend->RegisterNotification(
        cls,
        [id](DWORD eventType, const GUID& c, const std::u16string& path) {
          OnDeviceEvent(id, eventType, c, path);
        },
        &cookie);
    if (error != ERROR_SUCCESS) break;
    made.cookies.push_back(cookie);
  }
  bool kept = false;
  if (error == ERROR_SUCCESS) {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_registrations.find(id);
    if (it != g_registrations.end()) {
      it->second.cookies = made.cookies;
      kept = true;
    }
  }
  if (!kept) {
    EndRegistration(made);
    std::lock_guard<std::mutex> lock(g_mu);
    g_registrations.erase(id);
    SetLastError(error != ERROR_SUCCESS ? error : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return reinterpret_cast<HDEVNOTIFY>(id);
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  auto id = reinterpret_cast<uintptr_t>(handle);
  DeviceRegistration reg;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_registrations.find(id);
    if (it == g_registrations.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    reg = std::move(it->second);
    g_registrations.erase(it);
  }
  EndRegistration(reg);
  std::lock_guard<std::mutex> lock(g_mu);
  for (auto it = g_queue.begin(); it != g_queue.end();) {
    it = it->registration == id ? g_queue.erase(it) : it + 1;
  }
  return TRUE;
}
