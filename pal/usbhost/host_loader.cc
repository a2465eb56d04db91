// The loader driver's part on Linux: a substituted device is detached from its kernel drivers
// and its interfaces claimed through usbfs (libusb); a restored one gets its kernel drivers
// back. What is detached is written to the record file first, so that a crash cannot leave a
// device without its drivers past the next start.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/paths.h"
#include "pal/text.h"
#include "pal/usbhost/host_impl.h"

namespace usbhost {

namespace {

// Codes without a case of their own, such as LIBUSB_ERROR_IO or LIBUSB_ERROR_TIMEOUT, become
// ERROR_GEN_FAILURE, so a failure never turns into ERROR_SUCCESS.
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

// Matches on bus number and device address together, since an address is unique only within its
// bus. The result carries a reference that the caller must drop with libusb_unref_device; it is
// null when nothing matches or the list could not be read.
libusb_device* HostBackend::Impl::FindLibusbDevice(const SysDevice& d) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(usb_, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < n; ++i) {
    if (libusb_get_bus_number(list[i]) == d.busnum &&
        libusb_get_device_address(list[i]) == d.devnum) {
      // Taken before the list is freed: the 1 passed to libusb_free_device_list drops the list's
      // own references, which could otherwise be the last.
      found = libusb_ref_device(list[i]);
      break;
    }
  }
  if (list) libusb_free_device_list(list, 1);
  return found;
}

// One line per shared object: syspath, bus number, device address, then the interfaces whose
// kernel driver was detached. Written to a temporary file, synced and renamed over the old.
void HostBackend::Impl::WriteRecord() {
  if (recordPath_.empty()) return;
  std::ostringstream text;
  for (auto& [id, o] : shared_) {
    // An object whose interfaces had no kernel driver leaves nothing to give back, so it gets no
    // line.
    if (o->detached.empty()) continue;
    auto d = devices_.find(o->syspath);
    if (d == devices_.end()) continue;
    text << o->syspath << ' ' << d->second.busnum << ' ' << d->second.devnum;
    for (int i : o->detached) text << ' ' << i;
    text << '\n';
  }
  // An error here is not reported by itself; if the directory is missing, the open below fails and
  // is logged.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(recordPath_).parent_path(), ignored);
  std::string tmp = recordPath_ + ".tmp";
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the write cannot
  // land in another file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Log(kLogError, "usbhost: cannot write the record of detached devices %s: %s", tmp.c_str(),
        std::strerror(errno));
    return;
  }
  std::string s = text.str();
  // A short write counts as a failure. The sync comes before the rename so that the final name
  // does not come to stand for data that has not reached the disk; on failure the previous record
  // stays in place.
  bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), recordPath_.c_str()) != 0) {
    Log(kLogError, "usbhost: cannot write the record of detached devices %s: %s", recordPath_.c_str(),
        std::strerror(errno));
    ::unlink(tmp.c_str());
  }
}

// Gives kernel drivers back to the devices listed by an earlier run. devices_ must be filled
// before the call: with an empty map every line would be passed over, and the WriteRecord at the
// end would still replace the file with what shared_ holds now.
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
    // A line "/sys/x 1 6 0 2" reads as bus 1, address 6, interfaces 0 and 2. A line without the
    // first three fields is skipped.
    if (!(in >> syspath >> bus >> address)) continue;
    std::vector<int> ifaces;
    for (int i; in >> i;) {
      // An interface number is one byte in the USB descriptor, so other values cannot name an
      // interface.
      if (i >= 0 && i < 256) ifaces.push_back(i);
    }
    auto d = devices_.find(syspath);
    // The path alone is not enough: another device may sit at the same port by now, and a device
    // plugged in again gets a new address.
    if (d == devices_.end() || d->second.busnum != bus || d->second.devnum != address) {
      continue;  // unplugged since: its drivers came back with it
    }
    libusb_device* dev = FindLibusbDevice(d->second);
    libusb_device_handle* h = nullptr;
    int r = dev ? libusb_open(dev, &h) : LIBUSB_ERROR_NO_DEVICE;
    if (dev) libusb_unref_device(dev);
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
    toClose_.push_back(h);  // closed outside mu_ (RunDeferred)
    Log(kLogInfo, "usbhost: device %s left detached by an earlier run has its kernel drivers again",
        d->second.sysname.c_str());
  }
  f.close();
  WriteRecord();
}

// Opens the device, notes which interfaces have a kernel driver, enters the object in shared_,
// writes the record, and only then detaches and claims interface by interface. A failure after the
// open is undone through Attach. A call that returns an error leaves the binding's bound flag
// false.
DWORD HostBackend::Impl::Detach(Node& n, const SysDevice& d) {
  if (d.IsHub()) {
    Log(kLogError, "usbhost: %s is a hub; hubs are never detached", d.sysname.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  auto o = std::make_shared<SharedObject>();
  o->instanceId = n.instanceId;
  o->syspath = d.syspath;
  // -1 stands for the whole device; otherwise just this interface is taken and its siblings keep
  // their drivers.
  o->iface = n.kind == Kind::kInterface ? n.iface : -1;
  o->tag = nextTag_++;
  o->configValue = d.configValue;
  o->name = pal::DeviceNameFromPath(InterfacePath(n.instanceId, pal::GUID_DEVINTERFACE_ZQUSB_SHARED));
  libusb_device* dev = FindLibusbDevice(d);
  int r = dev ? libusb_open(dev, &o->handle) : LIBUSB_ERROR_NO_DEVICE;
  if (dev) libusb_unref_device(dev);
  if (r != LIBUSB_SUCCESS) {
    o->handle = nullptr;
    Log(kLogError, "usbhost: cannot open device %s (bus %d address %d, %s) for sharing: %s",
        d.sysname.c_str(), d.busnum, d.devnum, U8(n.instanceId).c_str(),
        libusb_strerror(static_cast<libusb_error>(r)));
    return Win32FromLibusb(r);
  }
  std::vector<int> wanted;
  for (const SysInterface& i : d.interfaces) {
    if (o->iface < 0 || i.number == o->iface) wanted.push_back(i.number);
  }
  // Record first: if we die between detach and claim, the next start re-attaches.
  std::vector<int> drivers;
  for (int i : wanted) {
    // With interfaces 0, 1, 2 and drivers on 0 and 2, wanted is {0, 1, 2} and drivers is {0, 2}:
    // interface 1 is claimed without a detach and is not given a driver back later.
    if (libusb_kernel_driver_active(o->handle, i) == 1) drivers.push_back(i);
  }
  o->detached = drivers;
  // WriteRecord walks shared_, so the object has to be in the map, with detached filled in, before
  // the record is written.
  shared_[PalCaseFold(n.instanceId)] = o;
  allShared_.push_back(o);
  FillEndpoints(o);
  WriteRecord();
  DWORD result = ERROR_SUCCESS;
  for (int i : wanted) {
    bool had = std::find(drivers.begin(), drivers.end(), i) != drivers.end();
    int dr = had ? libusb_detach_kernel_driver(o->handle, i) : LIBUSB_SUCCESS;
    // NOT_FOUND means the driver went away after the check above; the interface is free, and the
    // claim goes ahead.
    if (dr != LIBUSB_SUCCESS && dr != LIBUSB_ERROR_NOT_FOUND) {
      Log(kLogError, "usbhost: detaching the kernel driver of %s interface %d failed: %s", d.sysname.c_str(),
          i, libusb_strerror(static_cast<libusb_error>(dr)));
      result = Win32FromLibusb(dr);
      break;
    }
    int cr = libusb_claim_interface(o->handle, i);
    if (cr != LIBUSB_SUCCESS) {
      Log(kLogError, "usbhost: claiming %s interface %d failed: %s", d.sysname.c_str(), i,
          libusb_strerror(static_cast<libusb_error>(cr)));
      result = Win32FromLibusb(cr);
      break;
    }
    o->claimed.push_back(i);
  }
  if (result != ERROR_SUCCESS) {
    // claimed holds only the interfaces that were really claimed, while detached holds the full
    // list from the start. Attach therefore also asks for drivers the loop had not reached yet,
    // and lets BUSY pass for them.
    Attach(o, "sharing failed");
    return result;
  }
  if (installed_ && pal::RegisterDevice(o->name, MakeHostDriver(o->name)) == ERROR_SUCCESS) {
    registered_.push_back(o->name);
  }
  bindings_[PalCaseFold(n.instanceId)].bound = true;
  regOps_.push_back({n.instanceId, true});
  Log(kLogInfo, "usbhost: device %s (%s) detached from its kernel drivers for sharing", d.sysname.c_str(),
      U8(n.instanceId).c_str());
  return ERROR_SUCCESS;
}

// Undoes Detach, both for a restore and for a share that failed halfway. It cancels the transfers,
// releases the interfaces, re-attaches the drivers, then takes the object out of the maps and the
// record. Failed re-attachments are logged and do not stop the rest.
void HostBackend::Impl::Attach(const std::shared_ptr<SharedObject>& object, const char* why) {
  std::shared_ptr<SharedObject> o = object;  // the caller's reference may be the map's entry
  CancelAll(o);
  if (o->handle) {
    // Released before the drivers are attached, because a kernel driver cannot bind to an
    // interface that usbfs still has claimed.
    for (int i : o->claimed) libusb_release_interface(o->handle, i);
    for (int i : o->detached) {
      int r = libusb_attach_kernel_driver(o->handle, i);
      // NOT_FOUND: no kernel driver wanted the interface back; nothing is lost.
      if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_NO_DEVICE && r != LIBUSB_ERROR_BUSY &&
          r != LIBUSB_ERROR_NOT_FOUND) {
        Log(kLogError, "usbhost: re-attaching the kernel driver of %s interface %d failed: %s",
            o->syspath.c_str(), i, libusb_strerror(static_cast<libusb_error>(r)));
      }
    }
  }
  o->claimed.clear();
  o->detached.clear();
  o->gone = true;
  // The handle goes now, or with the last cancelled transfer (OnTransferDone).
  if (o->flights.empty() && o->handle) {
    toClose_.push_back(o->handle);
    o->handle = nullptr;
  }
  auto key = PalCaseFold(o->instanceId);
  auto it = shared_.find(key);
  // Erased only if the entry is still this object, so that a newer share under the same instance
  // id is left alone.
  if (it != shared_.end() && it->second == o) shared_.erase(it);
  if (installed_) {
    pal::UnregisterDevice(o->name);
    registered_.erase(std::remove(registered_.begin(), registered_.end(), o->name),
                      registered_.end());
  }
  Binding& b = bindings_[key];
  // After a Detach that failed, bound is still false, and no removal is queued for a share that
  // was never announced.
  if (b.bound) regOps_.push_back({o->instanceId, false});
  b.bound = false;
  // Comes after detached is cleared and the entry erased, so this object has no line in the new
  // record.
  WriteRecord();
  Log(kLogInfo, "usbhost: device %s has its kernel drivers again (%s)", U8(o->instanceId).c_str(), why);
}

// pending is what was last asked for and bound is what is in force. Work is done only where they
// differ: pending without bound detaches, bound without pending attaches, and equal flags return
// success untouched.
DWORD HostBackend::Impl::ApplyBinding(Node& n) {
  Binding& b = bindings_[PalCaseFold(n.instanceId)];
  auto d = devices_.find(n.syspath);
  if (d == devices_.end()) return ERROR_DEVICE_NOT_CONNECTED;
  if (b.pending && !b.bound) {
    DWORD r = Detach(n, d->second);
    // A substitution that failed is not in force; the caller asks again when it wants to.
    if (r != ERROR_SUCCESS) b.pending = false;
    return r;
  }
  if (!b.pending && b.bound) {
    auto it = shared_.find(PalCaseFold(n.instanceId));
    if (it != shared_.end()) Attach(it->second, "restored");
    // Attach has already cleared the flag if an object was found; this covers a binding that has
    // none in shared_.
    b.bound = false;
  }
  return ERROR_SUCCESS;
}

// libusb_reset_device answers NOT_FOUND when the device has to be enumerated again. That counts as
// success here, since the reset did take place. A device missing from libusb's list ends as
// ERROR_DEVICE_NOT_CONNECTED instead.
DWORD HostBackend::Impl::PortReset(const SysDevice& d, const char* why) {
  libusb_device* dev = FindLibusbDevice(d);
  libusb_device_handle* h = nullptr;
  int r = dev ? libusb_open(dev, &h) : LIBUSB_ERROR_NO_DEVICE;
  if (dev) libusb_unref_device(dev);
  if (r == LIBUSB_SUCCESS) {
    r = libusb_reset_device(h);
    toClose_.push_back(h);  // closed outside mu_ (RunDeferred)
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

// Carries out one control code under mu_. Refusals return before anything is detached, attached or
// reset; the other paths leave the locked block first and then call RunDeferred, which closes the
// handles queued in toClose_.
DWORD HostBackend::Impl::Loader(DWORD code, const void* in, DWORD inLength) {
  DWORD result = ERROR_SUCCESS;
  {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto readId = [&](std::u16string* id) {
      // The input is UTF-16 with its length in bytes: it must be even, at most 2048, and hold a
      // terminator. "AB" with its null is 6 bytes, or 3 units; the null is found at index 2 and
      // the id is cut to "AB".
      if (!in || inLength < 2 || inLength % 2 != 0 || inLength > 2048) return false;
      id->assign(reinterpret_cast<const char16_t*>(in), inLength / 2);
      size_t nul = id->find(u'\0');
      if (nul == std::u16string::npos) return false;
      id->resize(nul);
      return !id->empty();
    };
    std::u16string id;
    switch (code) {
      case IOCTL_ZQLOAD_SUBST_DRIVER:
      case IOCTL_ZQLOAD_RESTORE_DRIVER: {
        if (!readId(&id)) return ERROR_INVALID_PARAMETER;
        auto it = byId_.find(PalCaseFold(id));
        if (it == byId_.end()) return ERROR_FILE_NOT_FOUND;
        Node& n = nodes_[it->second];
        // Only what a rule or a share command names is ever detached, and never a hub.
        if (n.kind != Kind::kDevice && n.kind != Kind::kInterface) {
          Log(kLogError, "usbhost: %s is not a device; its driver is left alone", U8(id).c_str());
          return ERROR_NOT_SUPPORTED;
        }
        // Only the wish is stored. Nothing is detached or attached until IOCTL_ZQLOAD_CYCLE_PORT,
        // so a substitution followed by a restore before the cycle cancels out.
        bindings_[PalCaseFold(id)].pending = code == IOCTL_ZQLOAD_SUBST_DRIVER;
        break;
      }
      case IOCTL_ZQLOAD_CYCLE_PORT: {
        if (!readId(&id)) return ERROR_INVALID_PARAMETER;
        auto it = byId_.find(PalCaseFold(id));
        if (it == byId_.end()) return ERROR_FILE_NOT_FOUND;
        Node& n = nodes_[it->second];
        // An interface has no port of its own, so the caller has to cycle the port of its device.
        if (!n.present || (n.kind != Kind::kDevice && n.kind != Kind::kHub)) {
          return ERROR_INVALID_PARAMETER;
        }
        auto d = devices_.find(n.syspath);
        if (d == devices_.end()) return ERROR_DEVICE_NOT_CONNECTED;
        // The device's binding and those of its interfaces take effect now; the device is
        // away for one scan, as a re-enumerated device is.
        bool changed = false;
        std::vector<DEVINST> affected = {n.devInst};
        for (auto& [dn, other] : nodes_) {
          if (other.kind == Kind::kInterface && other.props.parent == n.devInst && other.present) {
            affected.push_back(dn);
          }
        }
        for (DEVINST dn : affected) {
          Node& a = nodes_[dn];
          if (a.kind == Kind::kHub) continue;
          Binding& b = bindings_[PalCaseFold(a.instanceId)];
          if (b.pending == b.bound) continue;
          changed = true;
          DWORD r = ApplyBinding(a);
          // The remaining nodes are still handled after a failure; the caller gets the last error.
          if (r != ERROR_SUCCESS) result = r;
        }
        // A changed binding takes the place of the reset, even if applying it failed. The port is
        // reset only when there was nothing to apply.
        if (!changed) result = PortReset(d->second, "port cycle");
        awayScans_[n.syspath] = 1;
        Refresh();
        break;
      }
      case IOCTL_ZQLOAD_SET_NON_UNIQ:
        // Serial numbers are read from sysfs as the device gives them; nothing to tell.
        break;
      case IOCTL_ZQLOAD_RESET_POWER: {
        if (!in || inLength != sizeof(ZQ_POWER_RECORD)) return ERROR_INVALID_PARAMETER;
        ZQ_POWER_RECORD r;
        std::memcpy(&r, in, sizeof r);
        // The handle travels in 64 bits but must fit in 32, or the cast to DWORD below would drop
        // its upper half and could name another handle.
        if (r.hubHandle > 0xFFFFFFFFull || r.powerOn > 1) return ERROR_INVALID_PARAMETER;
        std::string hub;
        if (!HubSyspathOfHandle(pal::HandleFromLow32(static_cast<DWORD>(r.hubHandle)), &hub)) {
          return ERROR_INVALID_HANDLE;
        }
        auto h = devices_.find(hub);
        if (h == devices_.end()) return ERROR_DEVICE_NOT_CONNECTED;
        // Ports are numbered from 1 to maxchild.
        if (r.port == 0 || r.port > h->second.maxchild) return ERROR_INVALID_PARAMETER;
        const SysDevice* target = nullptr;
        for (auto& [path, d] : devices_) {
          if (d.parent == hub && d.port == r.port) target = &d;
        }
        // Per-port power switching is not something a hub has to offer (and usbfs does not
        // reach it): switching off is a no-op, switching on resets the port.
        if (r.powerOn == 0) {
          Log(kLogWarning, "usbhost: port %u of %s: no port power switching here; the port is reset instead",
              r.port, h->second.sysname.c_str());
          break;
        }
        // A port with nothing plugged in has no target, and the request succeeds without a reset.
        if (target) result = PortReset(*target, "power reset");
        Refresh();
        break;
      }
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }
  RunDeferred();
  return result;
}

}  // namespace usbhost
