// The loader driver's part on Linux: a substituted device is detached from its kernel drivers
// and its interfaces claimed through usbfs (libusb); a restored one gets its kernel drivers
// back. What is detached is written to the record file first, so that a crash cannot leave a
// device without its drivers past the next start.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/paths.h"
#include "pal/text.h"
#include "drivers/host/host_impl.h"
#include "drivers/loader_driver.h"

namespace usbhost {

namespace {

DWORD Win32FromLibusb(int r) {
  switch (r) {
    case LIBUSB_SUCCESS:
      return ERROR_SUCCESS;
    case LIBUSB_ERROR_ACCESS:
      return ERROR_ACCESS_DENIED;
    case LIBUSB_ERROR_NO_DEVICE:
      return ERROR_DEVICE_NOT_CONNECTED;
    case LIBUSB_ERROR_NOT_FOUND:
      return ERROR_FILE_NOT_FOUND;
    case LIBUSB_ERROR_BUSY:
      return ERROR_BUSY;
    case LIBUSB_ERROR_NO_MEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return ERROR_NOT_SUPPORTED;
    case LIBUSB_ERROR_INVALID_PARAM:
      return ERROR_INVALID_PARAMETER;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace

DWORD LibusbToWin32(int r) { return Win32FromLibusb(r); }

std::string DefaultRecordPath() { return PalServiceDataDir() + "/usbhost-detached"; }

// The node the scan found is opened here and handed to libusb as it is: libusb's own device
// list would know only what its hot-plug events told it, and a device whose event it missed
// (no udev daemon, as in containers, or an event lost) could then never be opened.
int HostBackend::Impl::OpenNode(const SysDevice& d, libusb_device_handle** handle, int* fd) {
  *handle = nullptr;
  *fd = -1;
  if (d.devnode.empty()) return LIBUSB_ERROR_NO_DEVICE;
  int f = ::open(d.devnode.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0) {
    return errno == EACCES || errno == EPERM    ? LIBUSB_ERROR_ACCESS
           : errno == ENOENT || errno == ENODEV ? LIBUSB_ERROR_NO_DEVICE
                                                : LIBUSB_ERROR_IO;
  }
  int r = libusb_wrap_sys_device(usb_, static_cast<intptr_t>(f), handle);
  if (r != LIBUSB_SUCCESS) {
    *handle = nullptr;
    ::close(f);
    return r;
  }
  *fd = f;
  return LIBUSB_SUCCESS;
}

uint64_t ReadUsbfsBudget() {
  std::ifstream f("/sys/module/usbcore/parameters/usbfs_memory_mb");
  long long mb = -1;
  if (!(f >> mb) || mb < 0) return 16ull << 20;  // the kernel's default
  return static_cast<uint64_t>(mb) << 20;        // 0: the kernel sets no limit
}

bool HostBackend::Impl::BeginWork() {
  pal::MutexLock lock(&workMu_);
  if (stopping_) return false;
  ++working_;
  return true;
}

void HostBackend::Impl::EndWork() {
  pal::MutexLock lock(&workMu_);
  if (--working_ == 0) workCv_.notify_all();
}

// One line per shared object: syspath, bus number, device address, then the interfaces whose
// kernel driver was detached. Written to a temporary file, synced and renamed over the old.
void HostBackend::Impl::WriteRecord() {
  if (recordPath_.empty()) return;
  std::ostringstream text;
  for (auto& [id, o] : shared_) {
    if (o->detached.empty()) continue;
    text << o->syspath << ' ' << o->device.busnum << ' ' << o->device.devnum;
    for (int i : o->detached) text << ' ' << i;
    text << '\n';
  }
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(recordPath_).parent_path(), ignored);
  std::string tmp = recordPath_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log(kLogError, "usbhost: cannot write the record of detached devices %s: %s", tmp.c_str(),
        std::strerror(errno));
    return;
  }
  std::string s = text.str();
  bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), recordPath_.c_str()) != 0) {
    Log(kLogError, "usbhost: cannot write the record of detached devices %s: %s", recordPath_.c_str(),
        std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

void HostBackend::Impl::RecoverFromRecord() {
  if (recordPath_.empty()) return;
  std::ifstream f(recordPath_);
  if (!f) return;
  std::string line;
  int lines = 0;
  while (std::getline(f, line) && ++lines <= 1024) {
    std::istringstream in(line);
    std::string syspath;
    int bus = 0, address = 0;
    if (!(in >> syspath >> bus >> address)) continue;
    std::vector<int> ifaces;
    for (int i; in >> i;) {
      if (i >= 0 && i < 256) ifaces.push_back(i);
    }
    auto d = devices_.find(syspath);
    if (d == devices_.end() || d->second.busnum != bus || d->second.devnum != address) {
      continue;  // unplugged since: its drivers came back with it
    }
    libusb_device_handle* h = nullptr;
    int fd = -1;
    int r = OpenNode(d->second, &h, &fd);
    if (r != LIBUSB_SUCCESS) {
      Log(kLogError, "usbhost: device %s left detached by an earlier run cannot be opened: %s",
          d->second.sysname.c_str(), libusb_strerror(static_cast<libusb_error>(r)));
      continue;
    }
    for (int i : ifaces) {
      int a = libusb_attach_kernel_driver(h, i);
      if (a != LIBUSB_SUCCESS && a != LIBUSB_ERROR_BUSY && a != LIBUSB_ERROR_NOT_FOUND) {
        Log(kLogError, "usbhost: re-attaching the kernel driver of %s interface %d failed: %s",
            d->second.sysname.c_str(), i, libusb_strerror(static_cast<libusb_error>(a)));
      }
    }
    {
      pal::MutexLock lock(&closeMu_);
      toClose_.push_back(Closing{nullptr, h, fd});
    }
    Log(kLogInfo, "usbhost: device %s left detached by an earlier run has its kernel drivers again",
        d->second.sysname.c_str());
  }
  f.close();
  WriteRecord();
}

DWORD HostBackend::Impl::Detach(const Node& n, const SysDevice& d,
                                std::shared_ptr<SharedObject>* made) {
  if (d.IsHub()) {
    Log(kLogError, "usbhost: %s is a hub; hubs are never detached", d.sysname.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  auto o = std::make_shared<SharedObject>();
  o->instanceId = n.instanceId;
  o->syspath = d.syspath;
  o->iface = n.kind == Kind::kInterface ? n.iface : -1;
  o->device = d;
  o->originalConfig = d.configValue;
  o->name = pal::DeviceNameFromPath(InterfacePath(n.instanceId, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
  pal::RecursiveTimedMutexLock io(&o->io);
  o->configValue = d.configValue;
  libusb_device_handle* handle = nullptr;
  int fd = -1;
  int r = OpenNode(d, &handle, &fd);
  if (r != LIBUSB_SUCCESS) {
    Log(kLogError, "usbhost: cannot open device %s (%s, %s) for sharing: %s", d.sysname.c_str(),
        d.devnode.c_str(), U8(n.instanceId).c_str(), libusb_strerror(static_cast<libusb_error>(r)));
    return Win32FromLibusb(r);
  }
  {
    pal::MutexLock lock(&o->mu);
    o->handle = handle;
    o->fd = fd;
  }
  WatchNode(o, fd);
  std::vector<int> wanted;
  for (const SysInterface& i : d.interfaces) {
    if (o->iface < 0 || i.number == o->iface) wanted.push_back(i.number);
  }
  std::vector<int> drivers;
  for (int i : wanted) {
    if (libusb_kernel_driver_active(handle, i) == 1) drivers.push_back(i);
  }
  o->detached = drivers;
  FillEndpoints(o);
  {
    // Record first: if we die between detach and claim, the next start re-attaches.
    pal::RecursiveMutexLock lock(&mu_);
    o->tag = nextTag_++;
    shared_[PalCaseFold(n.instanceId)] = o;
    allShared_.push_back(o);
    WriteRecord();
  }
  DWORD result = ERROR_SUCCESS;
  for (int i : wanted) {
    bool had = std::find(drivers.begin(), drivers.end(), i) != drivers.end();
    int dr = had ? libusb_detach_kernel_driver(handle, i) : LIBUSB_SUCCESS;
    if (dr != LIBUSB_SUCCESS && dr != LIBUSB_ERROR_NOT_FOUND) {
      Log(kLogError, "usbhost: detaching the kernel driver of %s interface %d failed: %s", d.sysname.c_str(),
          i, libusb_strerror(static_cast<libusb_error>(dr)));
      result = Win32FromLibusb(dr);
      break;
    }
    int cr = libusb_claim_interface(handle, i);
    if (cr != LIBUSB_SUCCESS) {
      Log(kLogError, "usbhost: claiming %s interface %d failed: %s", d.sysname.c_str(), i,
          libusb_strerror(static_cast<libusb_error>(cr)));
      result = Win32FromLibusb(cr);
      break;
    }
    o->claimed.push_back(i);
  }
  if (result != ERROR_SUCCESS) {
    Attach(o, "sharing failed");
    return result;
  }
  {
    pal::RecursiveMutexLock lock(&mu_);
    if (installed_ && pal::RegisterDevice(o->name, MakeHostDriver(o->name)) == ERROR_SUCCESS) {
      registered_.push_back(o->name);
    }
  }
  Log(kLogInfo, "usbhost: device %s (%s) detached from its kernel drivers for sharing", d.sysname.c_str(),
      U8(n.instanceId).c_str());
  *made = o;
  return ERROR_SUCCESS;
}

DWORD HostBackend::Impl::Hold(const std::shared_ptr<SharedObject>& o,
                              const std::vector<int>& interfaces, bool all,
                              std::chrono::steady_clock::time_point deadline) {
  pal::RecursiveTimedMutexLock io(&o->io, pal::kDeferLock);
  // On the system clock, as Attach waits (ThreadSanitizer); a deadline already past tries once.
  if (!io.TryLockUntil(std::chrono::system_clock::now() +
                       (deadline - std::chrono::steady_clock::now()))) {
    return ERROR_BUSY;
  }
  if (o->givenBack) return ERROR_DEVICE_NOT_CONNECTED;
  libusb_device_handle* handle = nullptr;
  int fd = -1;
  {
    pal::MutexLock lock(&o->mu);
    if (o->gone) return ERROR_DEVICE_NOT_CONNECTED;
    handle = o->handle;
    fd = o->fd;
  }
  if (!handle || fd < 0) return ERROR_DEVICE_NOT_CONNECTED;
  std::vector<int> taken;
  for (int i : interfaces) {
    if (libusb_kernel_driver_active(handle, i) == 1) taken.push_back(i);
  }
  const std::vector<int>& wanted = all ? interfaces : taken;
  if (!taken.empty()) {
    // Recorded first, as at the share: a crash now still gives them back at the next start.
    pal::RecursiveMutexLock lock(&mu_);
    for (int i : taken) {
      if (std::find(o->detached.begin(), o->detached.end(), i) == o->detached.end()) {
        o->detached.push_back(i);
      }
    }
    WriteRecord();
  }
  DWORD result = ERROR_SUCCESS;
  size_t retaken = 0;
  for (int i : wanted) {
    const bool had = std::find(taken.begin(), taken.end(), i) != taken.end();
    int r = had ? libusb_detach_kernel_driver(handle, i) : LIBUSB_SUCCESS;
    if (r == LIBUSB_SUCCESS || r == LIBUSB_ERROR_NOT_FOUND) {
      if (std::find(o->claimed.begin(), o->claimed.end(), i) == o->claimed.end()) {
        r = libusb_claim_interface(handle, i);
        if (r == LIBUSB_SUCCESS) o->claimed.push_back(i);
      } else {
        // libusb still counts it as claimed by the handle; usbfs forgot the claim in a reset,
        // so it is made to usbfs itself (which answers at once for a claim it still has).
        unsigned int number = static_cast<unsigned int>(i);
        r = ::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &number) == 0 ? LIBUSB_SUCCESS
            : errno == EBUSY                                   ? LIBUSB_ERROR_BUSY
            : errno == ENODEV                                  ? LIBUSB_ERROR_NO_DEVICE
                                                               : LIBUSB_ERROR_IO;
      }
    }
    if (r == LIBUSB_SUCCESS) {
      if (had) ++retaken;
      continue;
    }
    if (had) {
      Log(kLogError, "usbhost: taking %s interface %d from its kernel driver failed: %s",
          o->device.sysname.c_str(), i, libusb_strerror(static_cast<libusb_error>(r)));
    } else {
      Log(kLogError, "usbhost: claiming %s interface %d failed: %s", o->device.sysname.c_str(), i,
          libusb_strerror(static_cast<libusb_error>(r)));
    }
    if (result == ERROR_SUCCESS) result = Win32FromLibusb(r);
  }
  if (retaken > 0) {
    Log(kLogInfo, "usbhost: device %s (%s) taken from the kernel drivers that held it again",
        o->device.sysname.c_str(), U8(o->instanceId).c_str());
  }
  return result;
}

void HostBackend::Impl::Retake(const std::shared_ptr<SharedObject>& o,
                               const std::vector<int>& interfaces) {
  // One whose blocking work is under way (a configuration change, whose new interfaces the
  // kernel probes and the change itself detaches) is looked at again at the next scan.
  Hold(o, interfaces, /*all=*/false, std::chrono::steady_clock::now());
}

DWORD HostBackend::Impl::HoldInForce(const SysDevice& device) {
  Log(kLogInfo, "usbhost: %s is already detached for sharing; its port is left alone",
      device.sysname.c_str());
  const std::string& syspath = device.syspath;
  std::vector<Retaking> holds;
  {
    pal::RecursiveMutexLock lock(&mu_);
    // The interfaces as they are now: the device may have been detached as it arrived, before
    // the kernel had made them, and a kernel driver may hold one since.
    Refresh();
    auto d = devices_.find(syspath);
    if (d == devices_.end()) return ERROR_DEVICE_NOT_CONNECTED;
    for (auto& [key, o] : shared_) {
      if (o->syspath != syspath || !Bound(o->instanceId)) continue;
      Retaking r{o, {}};
      for (const SysInterface& i : d->second.interfaces) {
        if (o->iface < 0 || i.number == o->iface) r.interfaces.push_back(i.number);
      }
      holds.push_back(std::move(r));
    }
    // Enumerated anew meanwhile (its shared object dropped): not in force any longer, and the
    // new enumeration is switched as it is seen, after this answer.
    if (holds.empty()) return ERROR_DEVICE_NOT_CONNECTED;
  }
  const auto deadline = std::chrono::steady_clock::now() + stopTimeout_;
  DWORD result = ERROR_SUCCESS;
  for (const Retaking& r : holds) {
    const DWORD held = Hold(r.object, r.interfaces, /*all=*/true, deadline);
    if (held != ERROR_SUCCESS && result == ERROR_SUCCESS) result = held;
  }
  return result;
}

bool HostBackend::Impl::Attach(const std::shared_ptr<SharedObject>& object, const char* why,
                               std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<SharedObject> o = object;  // the caller's reference may be the map's entry
  pal::RecursiveTimedMutexLock io(&o->io, pal::kDeferLock);
  // A bounded wait is reckoned on the system clock: with a steady-clock deadline libstdc++
  // waits in pthread_mutex_clocklock, which ThreadSanitizer's runtime (GCC 12) does not see, so
  // every later unlock was reported as the unlock of an unlocked mutex.
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    io.Lock();
  } else if (!io.TryLockUntil(std::chrono::system_clock::now() +
                              (deadline - std::chrono::steady_clock::now()))) {
    Log(kLogError,
        "usbhost: device %s is still busy with usbfs; its kernel drivers are not given back",
        U8(o->instanceId).c_str());
    return false;
  }
  if (o->givenBack) return true;
  o->givenBack = true;
  libusb_device_handle* handle = nullptr;
  bool gone = false;
  {
    pal::MutexLock lock(&o->mu);
    CancelAll(o);
    handle = o->handle;
    gone = o->gone;
  }
  if (handle && !gone) {
    for (int i : o->claimed) libusb_release_interface(handle, i);
    // The configuration the device had before it was shared comes back first, so that the
    // kernel drivers find the interfaces they had.
    if (o->iface < 0 && o->originalConfig > 0 && o->configValue != o->originalConfig) {
      int r = libusb_set_configuration(handle, o->originalConfig);
      if (r == LIBUSB_SUCCESS) {
        o->configValue = o->originalConfig;
      } else if (r != LIBUSB_ERROR_NO_DEVICE) {
        Log(kLogError, "usbhost: %s: restoring configuration %d failed: %s",
            U8(o->instanceId).c_str(), o->originalConfig,
            libusb_strerror(static_cast<libusb_error>(r)));
      }
    }
    for (int i : o->detached) {
      int r = libusb_attach_kernel_driver(handle, i);
      // NOT_FOUND: no kernel driver wanted the interface back; nothing is lost.
      if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NO_DEVICE && r != LIBUSB_ERROR_BUSY &&
          r != LIBUSB_ERROR_NOT_FOUND) {
        Log(kLogError, "usbhost: re-attaching the kernel driver of %s interface %d failed: %s",
            o->syspath.c_str(), i, libusb_strerror(static_cast<libusb_error>(r)));
      }
    }
  }
  o->claimed.clear();
  bool closeNow = false;
  {
    pal::MutexLock lock(&o->mu);
    o->gone = true;
    // The handle goes now, or with the last cancelled transfer (FinishFlight).
    closeNow = o->flights.empty() && o->handle;
  }
  if (closeNow) {
    pal::MutexLock lock(&closeMu_);
    toClose_.push_back(Closing{o, nullptr, -1});
  }
  {
    pal::RecursiveMutexLock lock(&mu_);
    o->detached.clear();
    auto key = PalCaseFold(o->instanceId);
    auto it = shared_.find(key);
    if (it != shared_.end() && it->second == o) shared_.erase(it);
    if (installed_) {
      pal::UnregisterDevice(o->name);
      registered_.erase(std::remove(registered_.begin(), registered_.end(), o->name),
                        registered_.end());
    }
    Binding& b = bindings_[key];
    if (b.bound) regOps_.push_back({o->instanceId, false});
    b.bound = false;
    WriteRecord();
  }
  Log(kLogInfo, "usbhost: device %s has its kernel drivers again (%s)", U8(o->instanceId).c_str(), why);
  return true;
}

std::vector<Node*> HostBackend::Impl::WithInterfaces(Node& n) {
  std::vector<Node*> nodes = {&n};
  for (auto& [dn, other] : nodes_) {
    if (other.kind == Kind::kInterface && other.present && other.props.parent == n.devInst) {
      nodes.push_back(&other);
    }
  }
  return nodes;
}

bool HostBackend::Impl::HoldsBinding(Node& n) {
  for (Node* a : WithInterfaces(n)) {
    if (Bound(a->instanceId)) return true;
  }
  return false;
}

bool HostBackend::Impl::PlanBindings(Node& n, std::vector<Change>* changes) {
  std::u16string key = PalCaseFold(n.instanceId);
  Binding& b = bindings_[key];
  if (b.switching) return false;
  if (b.pending == b.bound) return true;
  auto d = devices_.find(n.syspath);
  Change c;
  c.instanceId = n.instanceId;
  if (b.pending) {
    if (d == devices_.end()) return true;
    c.detach = true;
    c.node = n;
    c.device = d->second;
  } else {
    // Still bound until the give-back ends.
    auto it = shared_.find(key);
    if (it != shared_.end()) c.object = it->second;
  }
  b.switching = true;
  changes->push_back(std::move(c));
  return true;
}

bool HostBackend::Impl::SwitchUnderWay(Node& n) {
  for (Node* a : WithInterfaces(n)) {
    if (Switching(a->instanceId)) return true;
  }
  return false;
}

uint64_t HostBackend::Impl::SwitchesEnded() {
  pal::MutexLock lock(&workMu_);
  return switchesEnded_;
}

void HostBackend::Impl::EndSwitch() {
  pal::MutexLock lock(&workMu_);
  ++switchesEnded_;
  workCv_.notify_all();
}

DWORD HostBackend::Impl::AwaitSwitchEnd(uint64_t seen,
                                        std::chrono::steady_clock::time_point deadline) {
  pal::MutexLock lock(&workMu_);
  const bool ended = lock.WaitUntil(
      workCv_, deadline, [&]() REQUIRES(workMu_) { return switchesEnded_ != seen || stopping_; });
  return stopping_ ? ERROR_OPERATION_ABORTED : ended ? ERROR_SUCCESS : ERROR_BUSY;
}

DWORD HostBackend::Impl::CarryOut(std::vector<Change>* changes) {
  DWORD result = ERROR_SUCCESS;
  for (Change& c : *changes) {
    DWORD r = ERROR_SUCCESS;
    std::shared_ptr<SharedObject> made;
    if (c.detach)
      r = Detach(c.node, c.device, &made);
    else if (c.object)
      Attach(c.object, "restored");
    pal::RecursiveMutexLock lock(&mu_);
    std::u16string key = PalCaseFold(c.instanceId);
    Binding& b = bindings_[key];
    // The switch ends here, in one step: what it put in force, and that it is over.
    b.switching = false;
    if (c.detach && r == ERROR_SUCCESS) {
      auto it = shared_.find(key);
      if (it != shared_.end() && it->second == made) {
        b.bound = true;
        regOps_.push_back({c.instanceId, true});
      } else {
        // Gone from the bus while it switched (its departure dropped the object): not in
        // force, and the request stands for when it comes back.
        r = ERROR_DEVICE_NOT_CONNECTED;
        result = r;
      }
    } else if (c.detach) {
      // A substitution that failed is not in force; the caller asks again when it wants to.
      b.pending = false;
      result = r;
    } else {
      if (b.bound) regOps_.push_back({c.instanceId, false});
      b.bound = false;
    }
    EndSwitch();
  }
  return result;
}

DWORD HostBackend::Impl::PortReset(const SysDevice& d, const char* why) {
  libusb_device_handle* h = nullptr;
  int fd = -1;
  int r = OpenNode(d, &h, &fd);
  if (r == LIBUSB_SUCCESS) {
    r = libusb_reset_device(h);
    pal::MutexLock lock(&closeMu_);
    toClose_.push_back(Closing{nullptr, h, fd});
  }
  // A device that re-enumerates after the reset is found again by the next scan.
  if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NOT_FOUND) {
    Log(kLogError, "usbhost: port reset of %s (%s) failed: %s", d.sysname.c_str(), why,
        libusb_strerror(static_cast<libusb_error>(r)));
    return Win32FromLibusb(r);
  }
  Log(kLogInfo, "usbhost: port of %s reset (%s)", d.sysname.c_str(), why);
  return ERROR_SUCCESS;
}

DWORD HostBackend::Impl::Loader(DWORD code, const void* in, DWORD inLength) {
  // The stop waits for loader work it did not refuse; what comes after it is refused.
  if (!BeginWork()) return ERROR_OPERATION_ABORTED;
  struct Done {
    HostBackend::Impl* self;
    ~Done() { self->EndWork(); }
  } done{this};
  // The device's binding and those of its interfaces, planned under mu_.
  auto plan = [&](Node& n, std::vector<Change>* changes) REQUIRES(mu_) {
    for (Node* a : WithInterfaces(n)) {
      if (a->kind != Kind::kHub) PlanBindings(*a, changes);
    }
  };
  // A port cycle or a power reset asks for the device's switch: planned under mu_ once no
  // earlier switch of the device (its arrival's, say) is under way. That one is waited for,
  // without mu_ and up to the stop's time, so that the request answers what the device ends
  // with instead of "busy", and sees no switch half done. `find` looks the node up with mu_
  // held: null when there is nothing to plan, *error then saying why (0: not an error).
  // `inForce`: nothing to change, and the device or an interface of it is already shared.
  auto awaitAndPlan = [&](const auto& find, std::vector<Change>* changes, bool* inForce) -> DWORD {
    const auto deadline = std::chrono::steady_clock::now() + stopTimeout_;
    bool waited = false;
    for (;;) {
      uint64_t seen = 0;
      std::string name;
      {
        pal::RecursiveMutexLock lock(&mu_);
        DWORD error = ERROR_SUCCESS;
        Node* n = find(&error);
        if (!n) return error;
        if (!SwitchUnderWay(*n)) {
          plan(*n, changes);
          *inForce = changes->empty() && HoldsBinding(*n);
          return ERROR_SUCCESS;
        }
        seen = SwitchesEnded();
        auto d = devices_.find(n->syspath);
        name = d != devices_.end() ? d->second.sysname : U8(n->instanceId);
      }
      if (!waited) {
        Log(kLogInfo, "usbhost: %s is switching; the request waits for that switch to end",
            name.c_str());
        waited = true;
      }
      if (const DWORD r = AwaitSwitchEnd(seen, deadline); r != ERROR_SUCCESS) {
        if (r == ERROR_BUSY) {
          Log(kLogError, "usbhost: %s is still switching; the request is answered busy",
              name.c_str());
        }
        return r;
      }
    }
  };
  // Each operation takes mu_ itself; what a request carried out is followed by the deferred
  // work (handles to close, marks to write) once mu_ is released. A refused one has none.
  const drivers::UsbLoaderOperations ops{
      .switchDriver =
          [&](const std::u16string& id, bool substitute) -> DWORD {
        {
          pal::RecursiveMutexLock lock(&mu_);
          auto it = byId_.find(PalCaseFold(id));
          if (it == byId_.end()) return ERROR_FILE_NOT_FOUND;
          Node& n = nodes_[it->second];
          // Only what a rule or a share command names is ever detached, and never a hub.
          if (n.kind != Kind::kDevice && n.kind != Kind::kInterface) {
            Log(kLogError, "usbhost: %s is not a device; its driver is left alone",
                U8(id).c_str());
            return ERROR_NOT_SUPPORTED;
          }
          bindings_[PalCaseFold(id)].pending = substitute;
        }
        RunDeferred();
        return ERROR_SUCCESS;
      },
      .cyclePort = [&](const std::u16string& id) -> DWORD {
        std::vector<Change> changes;
        std::string syspath;
        SysDevice device;
        bool inForce = false;
        const DWORD planned = awaitAndPlan(
            [&](DWORD* error) REQUIRES(mu_) -> Node* {
              auto it = byId_.find(PalCaseFold(id));
              if (it == byId_.end()) {
                *error = ERROR_FILE_NOT_FOUND;
                return nullptr;
              }
              Node& n = nodes_[it->second];
              if (!n.present || (n.kind != Kind::kDevice && n.kind != Kind::kHub)) {
                *error = ERROR_INVALID_PARAMETER;
                return nullptr;
              }
              auto d = devices_.find(n.syspath);
              if (d == devices_.end()) {
                *error = ERROR_DEVICE_NOT_CONNECTED;
                return nullptr;
              }
              syspath = n.syspath;
              device = d->second;
              return &n;
            },
            &changes, &inForce);
        if (planned != ERROR_SUCCESS) return planned;
        // The bindings take effect now, outside mu_ (each under its device's own lock); with
        // none to change the port is reset. Not so a device already under the sharing driver,
        // or with an interface under it, as asked (an arrival detached it before the request
        // came): a reset from outside the shared handle makes the kernel probe its own drivers
        // on the interfaces that handle holds, and they would take them. Its interfaces are
        // held instead, so that the answer is true.
        DWORD result = ERROR_SUCCESS;
        if (inForce) {
          result = HoldInForce(device);
        } else {
          result = changes.empty() ? PortReset(device, "port cycle") : CarryOut(&changes);
        }
        if (!inForce) {  // (an in-force share scanned the device before holding it)
          pal::RecursiveMutexLock lock(&mu_);
          // The device is away for one scan, as a re-enumerated device is. One whose switch
          // failed stays: nothing changed on it, and a departure would make a new request of
          // it, every second scan.
          if (result == ERROR_SUCCESS) awayScans_[syspath] = 1;
          Refresh();
        }
        RunDeferred();
        return result;
      },
      // Serial numbers are read from sysfs as the device gives them; nothing to tell.
      .setNonUniqueDevices = nullptr,
      .resetPower = [&](HANDLE hubHandle, ULONG port, bool on) -> DWORD {
        std::string hub;
        if (!HubSyspathOfHandle(hubHandle, &hub)) return ERROR_INVALID_HANDLE;
        bool found = false;
        SysDevice target;
        {
          pal::RecursiveMutexLock lock(&mu_);
          auto h = devices_.find(hub);
          if (h == devices_.end()) return ERROR_DEVICE_NOT_CONNECTED;
          if (port > static_cast<ULONG>(std::max(h->second.maxchild, 0))) {
            return ERROR_INVALID_PARAMETER;
          }
          for (auto& [path, d] : devices_) {
            if (d.parent == hub && d.port == static_cast<int>(port)) {
              target = d;
              found = true;
            }
          }
          // Per-port power switching is not something a hub has to offer (and usbfs does not
          // reach it): switching off is a no-op, switching on resets the port.
          if (!on) {
            Log(kLogWarning,
                "usbhost: port %u of %s: no port power switching here; the port is reset instead",
                static_cast<unsigned>(port), h->second.sysname.c_str());
            found = false;
          }
        }
        if (!found) {
          RunDeferred();
          return ERROR_SUCCESS;
        }
        // A usbfs reset does not re-enumerate the device, so the driver switch the power cycle
        // was asked for is applied here, as a port cycle applies it; and, as there, a device
        // whose binding is already in force keeps its port: the kernel would probe its drivers
        // on the interfaces the shared handle holds.
        std::vector<Change> changes;
        bool inForce = false;
        const DWORD planned = awaitAndPlan(
            [&](DWORD*) REQUIRES(mu_) -> Node* {
              for (auto& [dn, n] : nodes_) {
                if (n.present && n.kind == Kind::kDevice && n.syspath == target.syspath) {
                  return &n;
                }
              }
              return nullptr;  // a hub, or a device without a node: only its port is reset
            },
            &changes, &inForce);
        if (planned != ERROR_SUCCESS) return planned;
        DWORD result = ERROR_SUCCESS;
        if (inForce) {
          result = HoldInForce(target);
        } else {
          result = PortReset(target, "power reset");
        }
        DWORD switched = ERROR_SUCCESS;
        if (!changes.empty()) {
          switched = CarryOut(&changes);
          if (switched != ERROR_SUCCESS) result = switched;
        }
        if (!inForce) {
          pal::RecursiveMutexLock lock(&mu_);
          if (!changes.empty() && switched == ERROR_SUCCESS) awayScans_[target.syspath] = 1;
          Refresh();
        }
        RunDeferred();
        return result;
      },
  };
  const DWORD result = drivers::LoaderDeviceControl(ops, code, in, inLength);
  // The non-unique list is taken without work to follow; nothing else succeeds untouched.
  if (code == IOCTL_ZQLOAD_SET_NON_UNIQ) RunDeferred();
  return result;
}

}  // namespace usbhost
