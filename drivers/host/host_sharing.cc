// The sharing driver's part on Linux: URB containers (drivers/urb.h, drivers/usbioctl.h) carried
// out on usbfs. Transfers of every type are submitted asynchronously as usbfs URBs on the node
// whose open file holds the device's interface claims (usbfs checks a control request to an
// interface or an endpoint against them, and libusb's own transfers stop at a page of control
// data); their completions come back on the backend's one reaper thread and wait in the
// object's completion queue until the service collects them. Requests that usbfs carries out
// synchronously (configuration, alternate setting, clearing a halt, port reset) go through
// libusb and complete at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "drivers/record_bytes.h"
#include "drivers/usb_pipe_handle.h"
#include "drivers/usb_completion_records.h"
#include "pal/event_consumer.h"
#include "pal/handle.h"
#include "pal/sync.h"
#include "pal/sync_objects.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "drivers/urb.h"
#include "drivers/sharing_driver.h"
#include "drivers/urb_dispatch.h"
#include "drivers/urb_functions.h"
#include "drivers/host/host_impl.h"

namespace usbhost {

namespace {

constexpr size_t kHdr = sizeof(urb_container_header_t);
// Largest transfer the driver allocates for in one request.
constexpr DWORD kMaxTransfer = 64u << 20;
constexpr ULONGLONG kConfigTag = 0xFFFFB00000000000ull;
constexpr ULONGLONG kInterfaceTag = 0xFFFFC00000000000ull;

using drivers::Get;
using drivers::Set;

void SetContainerStatus(Bytes* c, DWORD status) { drivers::SetUrbContainerStatus(c, status); }
void SetDataSize(Bytes* c) { drivers::SetUrbDataSize(c); }
void SetUrbStatus(Bytes* c, ULONG status) { drivers::SetUrbStatus(c, status); }

// Ends a request: keeps header and URB, appends `in` (IN data), sets the transfer length
// and both statuses.
void Finish(Bytes* c, USHORT urbLength, ULONG usbd, const uint8_t* in, size_t inLength,
            DWORD outDone) {
  drivers::FinishUrbTransfer(c, urbLength, usbd, in, inLength, outDone);
}

// The USBD status for a usbfs URB's (or isochronous packet's) status.
ULONG UsbdFor(int status, bool gone) {
  switch (-status) {
    case 0:
      return USBD_STATUS_SUCCESS;
    case EPIPE:
      return USBD_STATUS_STALL_PID;
    case ENOENT:
    case ECONNRESET:
      return gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_CANCELED;
    case ESHUTDOWN:
    case ENODEV:
      return USBD_STATUS_DEVICE_GONE;
    case EOVERFLOW:
      return USBD_STATUS_DATA_OVERRUN;
    default:
      return USBD_STATUS_REQUEST_FAILED;
  }
}

// The USBD status for a URB usbfs refused (errno of SUBMITURB).
ULONG UsbdForRefusal(int error) {
  return error == ENODEV || error == ESHUTDOWN ? USBD_STATUS_DEVICE_GONE
         : error == ENOMEM                     ? USBD_STATUS_INSUFFICIENT_RESOURCES
         : error == EPIPE                      ? USBD_STATUS_STALL_PID
                                               : USBD_STATUS_REQUEST_FAILED;
}

// Most packets usbfs takes in one isochronous URB.
constexpr size_t kIsoPacketsPerUrb = 128;

// Walks a configuration descriptor; calls f(interface descriptor, its endpoints) for each
// interface descriptor (every alternate setting).
template <class F>
void ForEachInterface(const Bytes& c, F f) {
  for (size_t pos = 9; pos + 2 <= c.size() && c[pos] >= 2; pos += c[pos]) {
    if (c[pos + 1] != USB_INTERFACE_DESCRIPTOR_TYPE || pos + 9 > c.size()) continue;
    std::vector<const uint8_t*> endpoints;
    BYTE want = c[pos + 4];
    for (size_t p = pos + c[pos]; p + 2 <= c.size() && c[p] >= 2 && endpoints.size() < want;
         p += c[p]) {
      if (c[p + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
      if (c[p + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p + 7 <= c.size()) endpoints.push_back(&c[p]);
    }
    f(&c[pos], endpoints);
  }
}

// A transfer buffer of `size` zero bytes, from the object's pool when it has one.
Bytes TakeBuffer(const std::shared_ptr<SharedObject>& o, size_t size) {
  Bytes b;
  {
    pal::MutexLock lock(&o->mu);
    b = o->buffers.Take(size);
  }
  b.assign(size, 0);
  return b;
}

}  // namespace

SharedObject::~SharedObject() {
  if (handle) libusb_close(handle);
  if (fd >= 0) ::close(fd);
  if (event) CloseHandle(event);
}

// The configuration descriptor with a value, from what sysfs holds for the device.
static bool ConfigByValue(const SysDevice& d, int value, Bytes* out) {
  for (int i = 0; d.Configuration(i, out); ++i) {
    if ((*out)[5] == value) return true;
  }
  return false;
}

// o->mu held. A transfer's IN data may come in a buffer of its own (`data`, counted in the
// container's datasize), which the hand-over copies out behind the URB and gives back to the
// pool, so it is never joined to its URB here.
static void CompleteLocked(const std::shared_ptr<SharedObject>& o, Bytes c, Bytes data = {})
    REQUIRES(o->mu) {
  o->completed.push_back(drivers::UsbCompletedRecord{std::move(c), std::move(data)});
  if (o->event) SetEvent(o->event);
}

void HostBackend::Impl::CompleteNow(const std::shared_ptr<SharedObject>& o, Bytes c) {
  pal::MutexLock lock(&o->mu);
  CompleteLocked(o, std::move(c));
}

void HostBackend::Impl::MarkGone(const std::shared_ptr<SharedObject>& o) {
  o->gone = true;
  // Surprise removal: what is in flight comes back as "device gone"; the handle goes with
  // the last of it.
  CancelAll(o);
  if (o->flights.empty() && o->handle) {
    pal::MutexLock lock(&closeMu_);
    toClose_.push_back(Closing{o, nullptr, -1});
  }
}

void HostBackend::Impl::CancelFlight(SharedObject* o, Flight* f) {
  if (f->cancelled) return;
  f->cancelled = true;
  // A URB already done is no longer the kernel's: usbfs answers EINVAL, which changes nothing.
  for (UsbfsUrb& u : f->urbs) {
    if (u.out && o->fd >= 0) ioctl(o->fd, USBDEVFS_DISCARDURB, u.get());
  }
}

void HostBackend::Impl::CancelAll(const std::shared_ptr<SharedObject>& o) {
  for (Flight* f : o->flights) CancelFlight(o.get(), f);
}

void HostBackend::Impl::FinishFlight(const std::shared_ptr<SharedObject>& o, Flight* f,
                                     bool* wake) {
  std::unique_ptr<Flight> own(f);
  o->flights.erase(f);
  Bytes c = std::move(f->container);
  Bytes data;
  // A request usbfs refused part of fails as the refusal says, whatever its other URBs did.
  ULONG usbd = f->submitError ? UsbdForRefusal(f->submitError) : UsbdFor(f->status, o->gone);
  bool in = (f->endpoint & 0x80) != 0;
  if (f->function == URB_FUNCTION_ISOCH_TRANSFER) {
    // Each packet lies at its own offset; each reports what it got and how it went.
    ULONG errors = 0;
    size_t base = kHdr + offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    size_t got = 0, i = 0;
    for (UsbfsUrb& u : f->urbs) {
      const usbdevfs_urb* urb = u.get();
      for (int j = 0; j < urb->number_of_packets; ++j, ++i) {
        const usbdevfs_iso_packet_desc& p = urb->iso_frame_desc[j];
        ULONG ps = UsbdFor(p.status, o->gone);
        if (ps != USBD_STATUS_SUCCESS) ++errors;
        if (in) Set<ULONG>(&c, base + 12ull * i + 4, p.actual_length);
        Set<ULONG>(&c, base + 12ull * i + 8, ps);
        got += p.length;
      }
    }
    Set<ULONG>(&c, kHdr + 136, errors);
    if (usbd == USBD_STATUS_SUCCESS && in) {
      Finish(&c, f->urbLength, usbd, f->buffer.data(), std::min(got, f->buffer.size()), 0);
    } else {
      Finish(&c, f->urbLength, usbd, nullptr, 0, static_cast<DWORD>(got));
    }
  } else if (f->function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    Finish(&c, f->urbLength, usbd, nullptr, 0, static_cast<DWORD>(f->actual));
    if (in && usbd == USBD_STATUS_SUCCESS) {
      // The data stays in the transfer's buffer, which the record takes over.
      data = std::move(f->buffer);
      data.resize(std::min(f->actual, data.size()));
      Set<DWORD>(&c, offsetof(urb_container_header_t, datasize),
                 static_cast<DWORD>(c.size() - kHdr + data.size()));
    }
  } else {
    // Control: the data stage follows the 8-byte setup packet in the buffer.
    size_t got = std::min(f->actual, f->buffer.size() - LIBUSB_CONTROL_SETUP_SIZE);
    if (in)
      Finish(&c, f->urbLength, usbd, f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, got, 0);
    else
      Finish(&c, f->urbLength, usbd, nullptr, 0, static_cast<DWORD>(got));
  }
  o->completed.push_back(drivers::UsbCompletedRecord{std::move(c), std::move(data)});
  o->buffers.Give(std::move(f->buffer));
  // An abort of the pipe answers after the last transfer it cancelled.
  for (auto it = o->aborts.begin(); it != o->aborts.end();) {
    it->waiting.erase(f);
    if (it->waiting.empty()) {
      o->completed.push_back(drivers::UsbCompletedRecord{std::move(it->container), {}});
      it = o->aborts.erase(it);
    } else {
      ++it;
    }
  }
  // A device given back keeps its handle only while transfers are out: the monitor thread
  // closes it.
  if (o->gone && o->flights.empty() && o->handle) {
    pal::MutexLock closing(&closeMu_);
    toClose_.push_back(Closing{o, nullptr, -1});
    *wake = true;
  }
  if (--inFlight_ == 0) {
    pal::MutexLock lock(&flightMu_);
    flightCv_.notify_all();
  }
}

void HostBackend::Impl::WatchNode(const std::shared_ptr<SharedObject>& o, int fd) {
  pal::MutexLock lock(&reapMu_);
  reapFds_[fd] = o;
}

// Takes back what usbfs finished on the node. The reaper announces the completions once o->mu
// is let go: the event's consumer may collect and answer on this thread, without ever waiting
// for a client (one thread reaps for every device); without a consumer, or when it declines,
// the event is set.
void HostBackend::Impl::Reap(const std::shared_ptr<SharedObject>& o) {
  bool wake = false;
  std::shared_ptr<pal::EventObject> signal;
  {
    pal::MutexLock lock(&o->mu);
    bool finished = false;
    while (o->fd >= 0) {
      usbdevfs_urb* u = nullptr;
      if (ioctl(o->fd, USBDEVFS_REAPURBNDELAY, &u) != 0 || !u) {
        // Unplugged: what the kernel still holds comes back with the kill that follows; the
        // reaper looks again a little later instead of at every poll.
        if (errno == ENODEV) o->hungUp = !o->flights.empty();
        break;
      }
      auto* f = static_cast<Flight*>(u->usercontext);
      for (UsbfsUrb& urb : f->urbs) {
        if (urb.get() == u) urb.out = false;
      }
      if (u->status != 0 && f->status == 0) f->status = u->status;
      if (u->actual_length > 0) f->actual += static_cast<size_t>(u->actual_length);
      if (--f->out == 0) {
        FinishFlight(o, f, &wake);
        finished = true;
      }
    }
    if (finished && o->event) signal = pal::LookupAs<pal::EventObject>(o->event);
  }
  if (signal) pal::OfferOrSetEvent(signal);
  if (wake && wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void HostBackend::Impl::ReapLoop() {
  while (!reapStop_) {
    std::vector<pollfd> fds = {{reapWakeFd_, POLLIN, 0}};
    std::vector<std::shared_ptr<SharedObject>> objects = {nullptr};
    std::vector<std::shared_ptr<SharedObject>> hungUp;
    {
      pal::MutexLock lock(&reapMu_);
      for (auto it = reapFds_.begin(); it != reapFds_.end();) {
        auto o = it->second.lock();
        if (!o) {
          it = reapFds_.erase(it);
          continue;
        }
        {
          // Only a node with transfers out is watched.
          pal::MutexLock objectLock(&o->mu);
          if (o->flights.empty() || o->fd != it->first) {
            ++it;
            continue;
          }
          if (o->hungUp) {
            hungUp.push_back(std::move(o));
            ++it;
            continue;
          }
        }
        fds.push_back({it->first, POLLOUT, 0});
        objects.push_back(std::move(o));
        ++it;
      }
    }
    int n = poll(fds.data(), fds.size(), hungUp.empty() ? 1000 : 100);
    for (auto& o : hungUp) Reap(o);
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!read(reapWakeFd_, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & POLLNVAL) {
        pal::MutexLock lock(&reapMu_);
        reapFds_.erase(fds[i].fd);
      } else if (fds[i].revents) {
        Reap(objects[i]);
      }
    }
  }
}

// Submits a request's URBs; on a refused submission the request completes at once with the
// status that says why.
void HostBackend::Impl::Launch(const std::shared_ptr<SharedObject>& o, std::unique_ptr<Flight> f) {
  f->object = o;
  f->impl = this;
  // A cancel names its request by irp_id.
  f->irpId = Get<DWORD>(f->container, offsetof(urb_container_header_t, irp_id));
  Flight* raw = f.get();
  for (UsbfsUrb& u : raw->urbs) u.get()->usercontext = raw;
  pal::MutexLock lock(&o->mu);
  auto refuse = [&](ULONG usbd) REQUIRES(o->mu) {
    Finish(&raw->container, raw->urbLength, usbd, nullptr, 0, 0);
    CompleteLocked(o, std::move(raw->container));
    o->buffers.Give(std::move(raw->buffer));
  };
  if (o->gone || o->fd < 0) return refuse(USBD_STATUS_DEVICE_GONE);
  // Submitted under o->mu: the reaper takes o->mu too, so it finds the flight registered.
  int error = 0;
  for (UsbfsUrb& u : raw->urbs) {
    if (ioctl(o->fd, USBDEVFS_SUBMITURB, u.get()) != 0) {
      error = errno;
      break;
    }
    u.out = true;
    ++raw->out;
  }
  if (error != 0) {
    Log(error == ENODEV ? kLogInfo : kLogError,
        "usbhost: %s: usbfs refused a transfer of %zu bytes: %s", U8(o->instanceId).c_str(),
        raw->buffer.size(), std::strerror(error));
  }
  if (raw->out == 0) return refuse(UsbdForRefusal(error));
  if (error != 0) {
    // The URBs that went are taken back; the request fails as the refusal says.
    raw->submitError = error;
    CancelFlight(o.get(), raw);
  }
  // The reaper polls a node only while transfers are out on it: it is woken when the node's
  // first one goes (both look at the flights under o->mu), not for every URB.
  const bool first = o->flights.empty();
  o->flights.insert(raw);
  ++inFlight_;
  f.release();
  if (first) {
    uint64_t one = 1;
    (void)!write(reapWakeFd_, &one, sizeof one);
  }
}

void HostBackend::Impl::SubmitControl(const std::shared_ptr<SharedObject>& o, Bytes c,
                                       USHORT urbLength, USHORT function, BYTE bmRequestType,
                                       BYTE bRequest, WORD wValue, WORD wIndex,
                                       DWORD transferLength) {
  bool in = (bmRequestType & 0x80) != 0;
  size_t dataStart = kHdr + urbLength;
  size_t length = std::min<size_t>(transferLength, 0xFFFF);
  if (!in) length = std::min(length, c.size() - dataStart);
  auto f = std::make_unique<Flight>();
  f->buffer = TakeBuffer(o, LIBUSB_CONTROL_SETUP_SIZE + length);
  libusb_fill_control_setup(f->buffer.data(), bmRequestType, bRequest, wValue, wIndex,
                            static_cast<uint16_t>(length));
  if (!in) std::memcpy(f->buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, c.data() + dataStart, length);
  c.resize(dataStart);
  f->container = std::move(c);
  f->urbLength = urbLength;
  f->function = function;
  f->endpoint = in ? 0x80 : 0;
  // Up to 65535 bytes of data, as usbfs and the bus take them.
  usbdevfs_urb* u = f->urbs.emplace_back(0).get();
  u->type = USBDEVFS_URB_TYPE_CONTROL;
  u->endpoint = 0;
  u->buffer = f->buffer.data();
  u->buffer_length = static_cast<int>(f->buffer.size());
  Launch(o, std::move(f));
}

void HostBackend::Impl::FillEndpoints(const std::shared_ptr<SharedObject>& o) {
  o->endpointTypes.clear();
  Bytes config;
  if (!ConfigByValue(o->device, o->configValue, &config)) return;
  std::map<int, int> types;
  ForEachInterface(config, [&](const uint8_t*, const std::vector<const uint8_t*>& endpoints) {
    for (const uint8_t* ep : endpoints) types.emplace(ep[2], ep[3] & 3);
  });
  o->endpointTypes = std::move(types);
}

// Fills one USBD_INTERFACE_INFORMATION at `pos` from the configuration descriptor and selects
// its alternate setting when it is not the one in force.
ULONG HostBackend::Impl::FillInterface(const std::shared_ptr<SharedObject>& o, Bytes* c, size_t pos,
                                        size_t room, const Bytes& config, bool select) {
  if (room < USBD_INTERFACE_INFORMATION_HEADER) return USBD_STATUS_INVALID_PARAMETER;
  USHORT length = Get<USHORT>(*c, pos);
  if (length < USBD_INTERFACE_INFORMATION_HEADER || length > room) return USBD_STATUS_INVALID_PARAMETER;
  BYTE number = (*c)[pos + 2];
  BYTE alt = (*c)[pos + 3];
  if (o->iface >= 0 && number != o->iface) return USBD_STATUS_INVALID_PARAMETER;
  const uint8_t* found = nullptr;
  std::vector<const uint8_t*> endpoints;
  ForEachInterface(config, [&](const uint8_t* i, const std::vector<const uint8_t*>& eps) {
    if (!found && i[2] == number && i[3] == alt) {
      found = i;
      endpoints = eps;
    }
  });
  if (!found) return USBD_STATUS_INVALID_PARAMETER;
  if (select || alt != 0) {
    int r = libusb_set_interface_alt_setting(o->IoHandle(), number, alt);
    if (r != LIBUSB_SUCCESS) {
      Log(kLogError, "usbhost: %s: selecting alternate setting %d of interface %d failed: %s",
          U8(o->instanceId).c_str(), alt, number, libusb_strerror(static_cast<libusb_error>(r)));
      return r == LIBUSB_ERROR_NO_DEVICE ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_STALL_PID;
    }
  }
  (*c)[pos + 4] = found[5];
  (*c)[pos + 5] = found[6];
  (*c)[pos + 6] = found[7];
  Set<ULONGLONG>(c, pos + 8, kInterfaceTag | (ULONGLONG(o->tag & 0xFFFFFF) << 16) | number);
  size_t pipes = std::min<size_t>(endpoints.size(), (length - USBD_INTERFACE_INFORMATION_HEADER) / 24);
  Set<ULONG>(c, pos + 16, static_cast<ULONG>(pipes));
  for (size_t i = 0; i < pipes; ++i) {
    const uint8_t* ep = endpoints[i];
    size_t p = pos + USBD_INTERFACE_INFORMATION_HEADER + 24 * i;
    Set<USHORT>(c, p, static_cast<USHORT>(ep[4] | (ep[5] << 8)));
    (*c)[p + 2] = ep[2];
    (*c)[p + 3] = ep[6];
    Set<ULONG>(c, p + 4, ep[3] & 3);
    Set<ULONGLONG>(c, p + 8, drivers::MakeUsbPipeHandle(o->tag, ep[2]));
    if (Get<ULONG>(*c, p + 16) == 0) Set<ULONG>(c, p + 16, 0xFFFFFFFF);
  }
  return USBD_STATUS_SUCCESS;
}

ULONG HostBackend::Impl::SelectConfiguration(const std::shared_ptr<SharedObject>& o, Bytes* c,
                                              USHORT urbLength) {
  const SysDevice* d = &o->device;
  ULONGLONG descriptor = Get<ULONGLONG>(*c, kHdr + 24);
  auto setConfiguration = [&](int value) REQUIRES(o->io) -> ULONG {
    if (value == o->configValue) return USBD_STATUS_SUCCESS;
    // The kernel refuses a new configuration while interfaces are claimed.
    for (int i : o->claimed) libusb_release_interface(o->IoHandle(), i);
    o->claimed.clear();
    int r = libusb_set_configuration(o->IoHandle(), value == 0 ? -1 : value);
    if (r != LIBUSB_SUCCESS) {
      Log(kLogError, "usbhost: %s: setting configuration %d failed: %s", U8(o->instanceId).c_str(), value,
          libusb_strerror(static_cast<libusb_error>(r)));
      return r == LIBUSB_ERROR_NO_DEVICE ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_STALL_PID;
    }
    o->configValue = value;
    Bytes config;
    if (value != 0 && ConfigByValue(*d, value, &config)) {
      // The kernel probes its drivers on the new configuration's interfaces before we can
      // claim them: each is detached first, and recorded before it is, so that the kernel
      // gets it back at unshare or at the next start after a crash.
      std::vector<int> numbers;
      ForEachInterface(config, [&](const uint8_t* i, const std::vector<const uint8_t*>&) {
        int number = i[2];
        if (i[3] != 0 || (o->iface >= 0 && number != o->iface)) return;
        if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
          numbers.push_back(number);
      });
      std::vector<int> active;
      for (int number : numbers) {
        if (libusb_kernel_driver_active(o->IoHandle(), number) == 1 &&
            std::find(o->detached.begin(), o->detached.end(), number) == o->detached.end()) {
          active.push_back(number);
        }
      }
      if (!active.empty()) {
        pal::RecursiveMutexLock lock(&mu_);
        o->detached.insert(o->detached.end(), active.begin(), active.end());
        WriteRecord();
      }
      for (int number : numbers) {
        if (std::find(o->claimed.begin(), o->claimed.end(), number) != o->claimed.end()) continue;
        int dr = libusb_detach_kernel_driver(o->IoHandle(), number);
        if (dr != LIBUSB_SUCCESS && dr != LIBUSB_ERROR_NOT_FOUND) {
          Log(kLogError, "usbhost: %s: detaching the kernel driver of interface %d failed: %s",
              U8(o->instanceId).c_str(), number, libusb_strerror(static_cast<libusb_error>(dr)));
        }
        int cr = libusb_claim_interface(o->IoHandle(), number);
        if (cr == LIBUSB_SUCCESS) o->claimed.push_back(number);
        else {
          Log(kLogError, "usbhost: %s: claiming interface %d failed: %s", U8(o->instanceId).c_str(),
              number, libusb_strerror(static_cast<libusb_error>(cr)));
        }
      }
    }
    FillEndpoints(o);
    return USBD_STATUS_SUCCESS;
  };
  if (descriptor == 0) {
    Set<ULONGLONG>(c, kHdr + 32, 0);
    return o->iface >= 0 ? USBD_STATUS_SUCCESS : setConfiguration(0);
  }
  size_t dpos = kHdr + urbLength;
  if (c->size() < dpos + 9 || (*c)[dpos + 1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  BYTE value = (*c)[dpos + 5];
  Bytes config;
  if (!ConfigByValue(*d, value, &config)) return USBD_STATUS_INVALID_PARAMETER;
  // An interface share leaves the device's configuration as it is.
  if (o->iface < 0) {
    ULONG r = setConfiguration(value);
    if (r != USBD_STATUS_SUCCESS) return r;
  } else if (value != o->configValue) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  for (size_t pos = kHdr + 40; pos < kHdr + urbLength;) {
    USHORT length = Get<USHORT>(*c, pos);
    ULONG r = FillInterface(o, c, pos, kHdr + urbLength - pos, config, false);
    if (r != USBD_STATUS_SUCCESS) return r;
    pos += length;
  }
  Set<ULONGLONG>(c, kHdr + 32, kConfigTag | (ULONGLONG(o->tag & 0xFFFFFF) << 16) | value);
  return USBD_STATUS_SUCCESS;
}

// A bulk, interrupt or isochronous transfer: checked against the configuration's endpoints
// and usbfs's budget, then submitted to usbfs; it completes on the reaper thread.
drivers::UrbOutcome HostBackend::Impl::SubmitTransfer(const std::shared_ptr<SharedObject>& o,
                                                      drivers::UsbUrb& urb) {
  Bytes& c = *urb.container;
  const USHORT length = urb.urbLength;
  const DWORD transferLength = urb.transferLength;
  const bool iso = urb.row->form == drivers::UrbForm::kIsochronous;
  const BYTE ep = urb.endpoint;
  auto refuse = [&](ULONG usbd) {
    Finish(&c, length, usbd, nullptr, 0, 0);
    return drivers::UrbOutcome::kComplete;
  };
  if (!urb.endpointValid || (ep & 0x7F) == 0) return refuse(USBD_STATUS_INVALID_PIPE_HANDLE);
  auto type = o->endpointTypes.find(ep);
  if (type == o->endpointTypes.end() || (iso && type->second != 1) ||
      (!iso && type->second != 2 && type->second != 3)) {
    return refuse(USBD_STATUS_INVALID_PIPE_HANDLE);
  }
  bool in = (ep & 0x80) != 0;
  size_t dataStart = kHdr + length;
  if (usbfsBudget_ != 0 && transferLength > usbfsBudget_) {
    // usbfs refuses any transfer larger than its whole memory budget, shared by every
    // device; the client is told it lacks resources, the administrator what to raise.
    Log(kLogError,
        "usbhost: %s: a transfer of %u bytes is over the usbfs memory budget of %llu MB "
        "(module parameter usbcore.usbfs_memory_mb)",
        U8(o->instanceId).c_str(), transferLength,
        static_cast<unsigned long long>(usbfsBudget_ >> 20));
    refuse(USBD_STATUS_INSUFFICIENT_RESOURCES);
    SetContainerStatus(&c, ZQ_STATUS_INSUFFICIENT_RESOURCES);
    return drivers::UrbOutcome::kComplete;
  }
  size_t bytes = std::min<DWORD>(transferLength, kMaxTransfer);
  if (!in) bytes = std::min(bytes, c.size() - dataStart);
  ULONG packets = iso ? Get<ULONG>(c, kHdr + 132) : 0;
  if (iso && (packets == 0 || packets > 1024 ||
              uint64_t(offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) + 12ull * packets > length)) {
    return refuse(USBD_STATUS_INVALID_PARAMETER);
  }
  auto f = std::make_unique<Flight>();
  f->buffer = TakeBuffer(o, bytes);
  // A zero-length transfer (a zero-length packet ending an OUT stream, an empty read) has no
  // storage at all: usbfs takes a null buffer with length 0, and nothing is copied.
  if (!in && bytes != 0) std::memcpy(f->buffer.data(), c.data() + dataStart, bytes);
  uint8_t* const data = bytes != 0 ? f->buffer.data() : nullptr;
  if (iso) {
    // Packet i runs from its offset to the next packet's (the last to the end); the packets
    // lie back to back in the buffer, 128 to a URB.
    size_t base = kHdr + offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
    std::vector<ULONG> sizes(packets);
    size_t sum = 0;
    for (ULONG i = 0; i < packets; ++i) {
      ULONG offset = Get<ULONG>(c, base + 12ull * i);
      ULONG next =
          i + 1 < packets ? Get<ULONG>(c, base + 12ull * (i + 1)) : static_cast<ULONG>(bytes);
      ULONG size = next > offset && next <= bytes ? next - offset : 0;
      if (sum + size > bytes) size = 0;
      sizes[i] = size;
      sum += size;
    }
    size_t at = 0;
    for (size_t first = 0; first < packets; first += kIsoPacketsPerUrb) {
      const size_t n = std::min<size_t>(kIsoPacketsPerUrb, packets - first);
      usbdevfs_urb* u = f->urbs.emplace_back(n).get();
      u->type = USBDEVFS_URB_TYPE_ISO;
      u->endpoint = ep;
      u->flags = USBDEVFS_URB_ISO_ASAP;
      u->buffer = data ? data + at : nullptr;
      u->number_of_packets = static_cast<int>(n);
      size_t urbBytes = 0;
      for (size_t j = 0; j < n; ++j) {
        u->iso_frame_desc[j].length = sizes[first + j];
        urbBytes += sizes[first + j];
      }
      u->buffer_length = static_cast<int>(urbBytes);
      at += urbBytes;
    }
    // The start frame is the host controller's choice, as with START_ISO_TRANSFER_ASAP.
    Set<ULONG>(&c, kHdr + 128, static_cast<ULONG>(GetTickCount64() & 0x7FFFFFFF));
  } else {
    usbdevfs_urb* u = f->urbs.emplace_back(0).get();
    u->type = type->second == 3 ? USBDEVFS_URB_TYPE_INTERRUPT : USBDEVFS_URB_TYPE_BULK;
    u->endpoint = ep;
    u->buffer = data;
    u->buffer_length = static_cast<int>(bytes);
  }
  c.resize(dataStart);
  f->container = std::move(c);
  f->urbLength = length;
  f->function = urb.function;
  f->endpoint = ep;
  Launch(o, std::move(f));
  return drivers::UrbOutcome::kPending;
}

drivers::UsbUrbOperations HostBackend::Impl::UrbOperations(const std::shared_ptr<SharedObject>& o) {
  using drivers::UrbOutcome;
  using drivers::UsbUrb;
  return drivers::UsbUrbOperations{
      .submitControl =
          [this, &o](UsbUrb& urb) REQUIRES(o->io) {
            const drivers::UrbControlRequest& r = urb.setup;
            SubmitControl(o, std::move(*urb.container), urb.urbLength, urb.function,
                          r.bmRequestType, r.bRequest, r.wValue, r.wIndex, urb.transferLength);
            return UrbOutcome::kPending;
          },
      .submitBulkOrInterrupt = [this, &o](UsbUrb& urb)
                                   REQUIRES(o->io) { return SubmitTransfer(o, urb); },
      .submitIsochronous = [this, &o](UsbUrb& urb)
                               REQUIRES(o->io) { return SubmitTransfer(o, urb); },
      // The abort completes once every transfer it cancels is back, after them.
      .abortPipe =
          [this, &o](UsbUrb& urb) REQUIRES(o->io) {
            pal::MutexLock lock(&o->mu);
            SharedObject::Abort abort;
            for (Flight* f : o->flights) {
              if (f->endpoint != urb.endpoint || f->function == URB_FUNCTION_CONTROL_TRANSFER)
                continue;
              abort.waiting.insert(f);
              CancelFlight(o.get(), f);
            }
            if (abort.waiting.empty()) return UrbOutcome::kComplete;
            abort.container = std::move(*urb.container);
            o->aborts.push_back(std::move(abort));
            return UrbOutcome::kPending;
          },
      .clearHalt = [&o](BYTE endpoint) REQUIRES(o->io) -> ULONG {
        int r = libusb_clear_halt(o->IoHandle(), endpoint);
        return r == LIBUSB_SUCCESS           ? USBD_STATUS_SUCCESS
               : r == LIBUSB_ERROR_NO_DEVICE ? USBD_STATUS_DEVICE_GONE
                                             : USBD_STATUS_STALL_PID;
      },
      .resetPort =
          [this, &o](UsbUrb& urb) REQUIRES(o->io) {
            {
              pal::MutexLock lock(&o->mu);
              CancelAll(o);
            }
            int r = libusb_reset_device(o->IoHandle());
            if (r != LIBUSB_SUCCESS) {
              Log(kLogError, "usbhost: %s: port reset failed: %s", U8(o->instanceId).c_str(),
                  libusb_strerror(static_cast<libusb_error>(r)));
            }
            urb.container->resize(kHdr);
            SetDataSize(urb.container);
            SetContainerStatus(urb.container,
                               r == LIBUSB_SUCCESS ? ZQ_STATUS_SUCCESS : ZQ_STATUS_UNSUCCESSFUL);
            return UrbOutcome::kComplete;
          },
      .selectConfiguration =
          [this, &o](UsbUrb& urb) REQUIRES(o->io) {
            ULONG r = SelectConfiguration(o, urb.container, urb.urbLength);
            // The configuration descriptor stays in the completion, as the request carried it.
            SetUrbStatus(urb.container, r);
            SetContainerStatus(urb.container,
                               r == USBD_STATUS_SUCCESS ? 0 : ZQ_STATUS_UNSUCCESSFUL);
            return UrbOutcome::kComplete;
          },
      .selectInterface =
          [this, &o](UsbUrb& urb) REQUIRES(o->io) {
            ULONG r = USBD_STATUS_INVALID_PARAMETER;
            Bytes config;
            if (urb.urbLength >= 32 + USBD_INTERFACE_INFORMATION_HEADER &&
                ConfigByValue(o->device, o->configValue, &config)) {
              r = FillInterface(o, urb.container, kHdr + 32, urb.urbLength - 32, config, true);
            }
            drivers::FinishUrb(urb.container, urb.urbLength, r);
            return UrbOutcome::kComplete;
          },
      // usbfs does not tell the bus's frame number; frames are 1 ms, so a millisecond count
      // keeps the pace that callers schedule isochronous packets by.
      .frameNumber = []() -> ULONG { return static_cast<ULONG>(GetTickCount64() & 0x7FFFFFFF); },
  };
}

void HostBackend::Impl::Submit(const std::shared_ptr<SharedObject>& o, Bytes c) {
  if (drivers::DispatchUrb(UrbOperations(o), &c) == drivers::UrbOutcome::kComplete)
    CompleteNow(o, std::move(c));
}

DWORD HostBackend::Impl::SharedControl(const std::shared_ptr<SharedObject>& o, DWORD code,
                                       const void* in, DWORD inLength, void* out, DWORD outLength,
                                       DWORD* returned) {
  // The device object on usbfs, behind the sharing driver's front end. Each operation takes
  // the object's own locks: mu for its queues, io for what may block in usbfs.
  class Device : public drivers::ISharedDeviceBackend {
   public:
    Device(HostBackend::Impl* impl, const std::shared_ptr<SharedObject>& o) : impl_(impl), o_(o) {}

    void BindEvent(HANDLE event) override {
      pal::MutexLock lock(&o_->mu);
      if (o_->event) CloseHandle(o_->event);
      o_->event = event;
      if (!o_->completed.empty()) SetEvent(o_->event);
    }

    DWORD Cancel(DWORD irpId) override {
      pal::MutexLock lock(&o_->mu);
      if (o_->gone || !o_->handle) return ERROR_DEVICE_NOT_CONNECTED;
      for (Flight* f : o_->flights) {
        if (f->irpId == irpId) impl_->CancelFlight(o_.get(), f);
      }
      return ERROR_SUCCESS;
    }

    DWORD Submit(const urb_container_header_t&, const uint8_t* b, size_t size) override {
      // One request of this device at a time may block in usbfs (configuration, reset);
      // completions never wait for it.
      pal::RecursiveTimedMutexLock io(&o_->io);
      {
        pal::MutexLock lock(&o_->mu);
        if (o_->gone || !o_->handle) return ERROR_DEVICE_NOT_CONNECTED;
      }
      impl_->Submit(o_, Bytes(b, b + size));
      return ERROR_SUCCESS;
    }

    DWORD HandOver(const void* in, DWORD inLength, void* out, DWORD outLength,
                   DWORD* returned) override {
      pal::MutexLock lock(&o_->mu);
      return drivers::HandOverCompletedUrbs(&o_->completed, o_->event, in, inLength, out,
                                            outLength, returned, &o_->buffers);
    }

    void CancelAll() override {
      pal::MutexLock lock(&o_->mu);
      impl_->CancelAll(o_);
    }

    DWORD ConfigureDevice() override {
      pal::RecursiveTimedMutexLock io(&o_->io);
      {
        pal::MutexLock lock(&o_->mu);
        if (o_->gone || !o_->handle) return ERROR_DEVICE_NOT_CONNECTED;
      }
      Bytes config;
      if (!o_->device.Configuration(0, &config)) return ERROR_GEN_FAILURE;
      Bytes urb(kHdr + sizeof(_URB_SELECT_CONFIGURATION) + config.size(), 0);
      // Through the same path as a select-configuration request with no interface entries.
      Set<USHORT>(&urb, kHdr, 40);
      Set<ULONGLONG>(&urb, kHdr + 24, URB_PLACEHOLDER_CONFIG_DESCRIPTOR);
      urb.resize(kHdr + 40);
      urb.insert(urb.end(), config.begin(), config.end());
      return impl_->SelectConfiguration(o_, &urb, 40) == USBD_STATUS_SUCCESS ? ERROR_SUCCESS
                                                                             : ERROR_GEN_FAILURE;
    }

   private:
    HostBackend::Impl* impl_;
    const std::shared_ptr<SharedObject>& o_;
  };
  Device device(this, o);
  return drivers::SharedDeviceControl(device, code, in, inLength, out, outLength, returned);
}

}  // namespace usbhost
