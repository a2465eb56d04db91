// The system USB backend: connection to udev and libusb, its threads, installation in the
// process, and the log sink.
#include "drivers/host/host.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "pal/paths.h"
#include "drivers/host/host_impl.h"

namespace usbhost {

namespace {

std::mutex& SinkMutex() {
  static auto* m = new std::mutex();
  return *m;
}
LogSink& Sink() {
  static auto* s = new LogSink();
  return *s;
}

std::mutex& InstalledMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<HostBackend::Impl>& Installed() {
  static auto* w = new std::shared_ptr<HostBackend::Impl>();
  return *w;
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}

void Log(int level, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogSink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) sink(level, text);
  else std::fprintf(stderr, "%s\n", text);
}

std::shared_ptr<HostBackend::Impl> CurrentHost() {
  std::lock_guard<std::mutex> lock(InstalledMutex());
  return Installed();
}

bool HostBackend::Impl::Open(const HostOptions& options, std::string* error) {
  recordPath_ = options.recordPath.empty() ? DefaultRecordPath() : options.recordPath;
  stopTimeout_ = options.stopTimeout;
  udev_ = udev_new();
  if (!udev_) {
    *error = "udev is not available";
    return false;
  }
  const libusb_version* v = libusb_get_version();
  Log(kLogInfo, "usbhost: libusb %u.%u.%u%s", v->major, v->minor, v->micro, v->rc ? v->rc : "");
  // Devices are opened from the nodes udev shows us (OpenNode): libusb keeps no device list
  // and no hot-plug monitor of its own, so none of it can go stale (libusb 1.0.26 could crash
  // in libusb_exit over a removal its monitor missed).
  libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
  int r = libusb_init(&usb_);
  if (r != LIBUSB_SUCCESS) {
    usb_ = nullptr;
    *error = std::string("libusb cannot start: ") + libusb_strerror(static_cast<libusb_error>(r));
    return false;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reapWakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0 || reapWakeFd_ < 0) {
    *error = "no eventfd";
    return false;
  }
  usbfsBudget_ = ReadUsbfsBudget();
  if (usbfsBudget_ != 0) {
    Log(kLogInfo, "usbhost: usbfs memory budget %llu MB (usbcore.usbfs_memory_mb)",
        static_cast<unsigned long long>(usbfsBudget_ >> 20));
  }
  return true;
}

HostBackend::Impl::~Impl() {
  Uninstall();
  // What a give-back that outlived the stop left to close goes before libusb does.
  std::vector<Closing> closing;
  {
    pal::MutexLock lock(&closeMu_);
    closing.swap(toClose_);
  }
  for (Closing& c : closing) {
    if (c.object) {
      pal::MutexLock lock(&c.object->mu);
      if (c.object->handle) libusb_close(c.object->handle);
      if (c.object->fd >= 0) ::close(c.object->fd);
      c.object->handle = nullptr;
      c.object->fd = -1;
    }
    if (c.handle) libusb_close(c.handle);
    if (c.fd >= 0) ::close(c.fd);
  }
  if (usb_) libusb_exit(usb_);
  if (udev_) udev_unref(udev_);
  if (wakeFd_ >= 0) close(wakeFd_);
  if (reapWakeFd_ >= 0) close(reapWakeFd_);
}

DWORD HostBackend::Impl::Install() {
  {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    if (Installed()) return ERROR_ALREADY_EXISTS;
    // Another backend (the simulated world) holds the loader's name.
    if (pal::IsDeviceRegistered(u"zqusbload2")) return ERROR_ALREADY_EXISTS;
    Installed() = shared_from_this();
  }
  stop_ = false;
  {
    pal::MutexLock lock(&workMu_);
    stopping_ = false;
    monitorDone_ = false;
  }
  // Events before the first scan are not lost: the monitor listens first.
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (monitor_) {
    udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", nullptr);
    if (udev_monitor_enable_receiving(monitor_) < 0) {
      Log(kLogError, "usbhost: the udev monitor cannot start; devices are found by the scans only");
      udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
  }
  reapStop_ = false;
  reapThread_ = std::thread([this] { ReapLoop(); });
  {
    pal::RecursiveMutexLock lock(&mu_);
    installed_ = true;
    ReadDevices(&devices_);
    RecoverFromRecord();
    Refresh();
  }
  RunDeferred();
  // The thread keeps the backend alive: a stop that cannot wait for it (a usbfs call of its
  // that does not come back) leaves it to end on its own.
  monitorThread_ = std::thread([self = shared_from_this()] {
    self->MonitorLoop();
    pal::MutexLock lock(&self->workMu_);
    self->monitorDone_ = true;
    self->workCv_.notify_all();
  });
  pal::SetDeviceSetup(shared_from_this());
  return ERROR_SUCCESS;
}

void HostBackend::Impl::Uninstall() {
  {
    std::lock_guard<std::mutex> lock(InstalledMutex());
    if (Installed().get() != this) return;
  }
  pal::SetDeviceSetup(nullptr);
  // One deadline bounds the whole stop, whatever usbfs does.
  const auto deadline = std::chrono::steady_clock::now() + stopTimeout_;
  stop_ = true;
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  // Loader work already under way ends first (its device is then given back below); new work
  // is refused.
  bool monitorDone = false;
  {
    pal::MutexLock lock(&workMu_);
    stopping_ = true;
    workCv_.notify_all();  // requests waiting for a switch to end give up
    if (!lock.WaitUntil(workCv_, deadline,
                        [&]() REQUIRES(workMu_) { return working_ == 0 && monitorDone_; })) {
      Log(kLogError, "usbhost: %d driver switches still under way at stop", working_);
    }
    monitorDone = monitorDone_;
  }
  if (monitorThread_.joinable()) {
    if (monitorDone)
      monitorThread_.join();
    else
      monitorThread_.detach();
  }
  // Every device we detached gets its kernel drivers back, each on a thread of its own, so
  // that one whose usbfs call hangs holds up no other.
  std::vector<std::shared_ptr<SharedObject>> objects;
  {
    pal::RecursiveMutexLock lock(&mu_);
    for (auto& [id, o] : shared_) objects.push_back(o);
  }
  struct GiveBacks {
    pal::Mutex mu;
    std::condition_variable cv;
    size_t left GUARDED_BY(mu) = 0;
  };
  auto giveBacks = std::make_shared<GiveBacks>();
  {
    pal::MutexLock lock(&giveBacks->mu);
    giveBacks->left = objects.size();
  }
  for (auto& o : objects) {
    std::thread([self = shared_from_this(), o, giveBacks, deadline]() mutable {
      self->Attach(o, "service stop", deadline);
      // Let go of the backend before the stop hears of it: it is not ended on this thread.
      o.reset();
      self.reset();
      pal::MutexLock lock(&giveBacks->mu);
      --giveBacks->left;
      giveBacks->cv.notify_all();
    }).detach();
  }
  {
    pal::MutexLock lock(&giveBacks->mu);
    if (!lock.WaitUntil(giveBacks->cv, deadline,
                        [&]() REQUIRES(giveBacks->mu) { return giveBacks->left == 0; })) {
      Log(kLogError,
          "usbhost: %zu devices are still busy with usbfs at the stop; each gets its kernel "
          "drivers back when its call returns",
          giveBacks->left);
    }
  }
  RunDeferred();
  // The cancelled transfers come back through the reaper; wait for them.
  {
    pal::MutexLock lock(&flightMu_);
    if (!lock.WaitUntil(flightCv_, deadline, [&] { return inFlight_ == 0; }))
      Log(kLogError, "usbhost: %d transfers did not come back at stop", inFlight_.load());
  }
  reapStop_ = true;
  {
    uint64_t one = 1;
    (void)!write(reapWakeFd_, &one, sizeof one);
  }
  if (reapThread_.joinable()) reapThread_.join();
  {
    // Objects still held by open device handles keep no usbfs handle past the stop.
    pal::RecursiveMutexLock lock(&mu_);
    for (auto& weak : allShared_) {
      auto o = weak.lock();
      if (!o) continue;
      pal::MutexLock objectLock(&o->mu);
      if (o->handle && o->flights.empty()) {
        pal::MutexLock closing(&closeMu_);
        toClose_.push_back(Closing{o, nullptr, -1});
      }
    }
    allShared_.clear();
  }
  RunDeferred();
  {
    pal::RecursiveMutexLock lock(&mu_);
    for (const auto& name : registered_) pal::UnregisterDevice(name);
    registered_.clear();
    installed_ = false;
  }
  if (monitor_) {
    udev_monitor_unref(monitor_);
    monitor_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(InstalledMutex());
  if (Installed().get() == this) Installed().reset();
}

std::shared_ptr<HostBackend> HostBackend::Create(const HostOptions& options, std::string* error) {
  auto impl = std::make_shared<Impl>();
  if (!impl->Open(options, error)) return nullptr;
  auto b = std::shared_ptr<HostBackend>(new HostBackend());
  b->impl_ = std::move(impl);
  return b;
}

HostBackend::~HostBackend() {
  if (impl_) impl_->Uninstall();
}

DWORD HostBackend::Install() { return impl_->Install(); }
void HostBackend::Uninstall() { impl_->Uninstall(); }
std::shared_ptr<pal::IDeviceSetup> HostBackend::DeviceSetup() { return impl_; }

bool HostBackend::WithUrbOperations(
    const std::u16string& instanceId,
    const std::function<void(const drivers::UsbUrbOperations&)>& f) {
  std::shared_ptr<SharedObject> o;
  {
    pal::RecursiveMutexLock lock(&impl_->mu_);
    auto it = impl_->shared_.find(PalCaseFold(instanceId));
    if (it == impl_->shared_.end()) return false;
    o = it->second;
  }
  pal::RecursiveTimedMutexLock io(&o->io);
  {
    pal::MutexLock lock(&o->mu);
    if (o->gone || !o->handle) return false;
  }
  f(impl_->UrbOperations(o));
  return true;
}

}  // namespace usbhost
