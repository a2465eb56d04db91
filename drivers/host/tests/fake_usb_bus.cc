/*
 * Presents a fake USB bus to code that talks to Linux usbfs: umockdev's testbed supplies the sysfs
 * entries, device nodes and uevents, and an ioctl handler answers requests on the nodes from
 * in-memory device models. A root hub has to be added before anything is plugged into it, because
 * a new device looks up its parent by sysname. A submitted URB runs against the model at once and
 * waits in a queue either to be reaped or to be tried again at the next reap. One mutex guards the
 * device records, which the test's threads share with umockdev's worker thread.
 */
#include "drivers/host/tests/fake_usb_bus.h"

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>

#if defined(KELVARD_TSAN)
extern "C" {
// The ThreadSanitizer runtime defines these, so they are declared by hand and only when
// KELVARD_TSAN is set. A Begin stops recording for the calling thread until the matching End, so
// the two must stay paired.
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace usbtest {

using usbsim::Bytes;
using usbsim::SetupPacket;
using usbsim::Xfer;

// umockdev_in_mock_environment() does not see the preload here; the wrapper's variable does.
bool InMockEnvironment() {
  // LD_PRELOAD may list several libraries, with paths, so a substring is looked for. An unset
  // variable means no mock environment.
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// All that is known of one device. Remove leaves the record in devices_ with gone set, so an open
// file can still reap its URBs and the test can still read the log.
struct FakeUsbBus::Device {
  std::string name;
  std::string syspath;
  std::string sysname;
  std::string devnode;
  std::shared_ptr<usbsim::UsbDeviceModel> model;
  // By interface number. A missing entry and an empty name both mean that no driver is bound, so
  // readers test for both.
  std::map<int, std::string> drivers;   // bound now
  std::map<int, std::string> original;  // what CONNECT gives back
  // Claimed interfaces and the open file that holds each: usbfs keeps claims per open file.
  std::map<int, UMockdevIoctlClient*> claimed;
  // Submitted, not yet done; and ready to be reaped, each by the open node that submitted it.
  std::deque<std::pair<usbdevfs_urb*, UMockdevIoctlClient*>> pending;
  // In the order of completion; a reap takes the oldest entry that belongs to the calling file.
  std::deque<std::pair<usbdevfs_urb*, UMockdevIoctlClient*>> done;
  // Compared with byte 5 (bConfigurationValue) of each configuration descriptor to find the active
  // one. It starts at 1, the configuration AddDevice selects.
  int configValue = 1;
  // Filled by AddDevice only when it was given no raw descriptors; otherwise it stays empty and
  // ShowDriver has no link to change.
  std::map<int, std::string> interfaceSyspaths;  // by interface number
  std::string root;                              // the testbed's root directory
  // Created in AddDevice and released in the bus's destructor. Root hubs have none, and so need no
  // mu or heldCv either.
  UMockdevIoctlBase* handler = nullptr;
  std::mutex* mu = nullptr;
  int address = 0;
  bool gone = false;
  // An errno that claims fail with until it is set back to 0.
  int claimError = 0;
  unsigned long holdRequest = 0;        // held when it comes next (HoldNext)
  UMockdevIoctlClient* held = nullptr;  // a request not answered yet (referenced)
  std::condition_variable* heldCv = nullptr;
  std::vector<int> probes;  // interfaces the kernel probed a driver on at a configuration change
  UsbfsLog log;
};

namespace {

// Two lowercase digits a byte, so {0x12, 0x01} gives "1201". The buffer of three holds both digits
// and the terminator.
std::string HexOf(const Bytes& b) {
  std::string s;
  char x[3];
  for (uint8_t v : b) {
    std::snprintf(x, sizeof x, "%02x", v);
    s += x;
  }
  return s;
}

// The text of the sysfs "speed" attribute, in Mbit/s. It is a string because low speed is not a
// whole number.
const char* SpeedText(usbsim::Speed s) {
  switch (s) {
    case usbsim::kLowSpeed:
      return "1.5";
    case usbsim::kFullSpeed:
      return "12";
    case usbsim::kHighSpeed:
      return "480";
    default:
      return "5000";
  }
}

// Runs one URB against the model; false when the model has nothing yet (stays pending).
bool Run(FakeUsbBus::Device* d, usbdevfs_urb* urb) {
  auto& m = *d->model;
  uint8_t* buf = static_cast<uint8_t*>(urb->buffer);
  // Cleared on each try, so the success paths need only fill in the length, and the isochronous
  // path can add up its packets from zero.
  urb->status = 0;
  urb->actual_length = 0;
  // Returns true because a failed URB is finished too: the caller learns of the error from the
  // status when it reaps.
  auto fail = [&](Xfer x) {
    urb->status = x == Xfer::kStall ? -EPIPE : -EPROTO;
    return true;
  };
  switch (urb->type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      // A control URB's buffer starts with the 8-byte setup packet. Without a whole one there is
      // no request to run, and the URB ends with -EPIPE.
      if (urb->buffer_length < 8) return fail(Xfer::kStall);
      // The 16-bit fields are little-endian on the wire: bytes 6 and 7 of 0x00 0x01 make a wLength
      // of 256.
      SetupPacket s{buf[0], buf[1], static_cast<WORD>(buf[2] | buf[3] << 8),
                    static_cast<WORD>(buf[4] | buf[5] << 8), static_cast<WORD>(buf[6] | buf[7] << 8)};
      Bytes data;
      // Takes no more than the buffer holds behind the setup packet: wLength 64 in a buffer of 40
      // bytes gives the model 32.
      if (!s.In()) data.assign(buf + 8, buf + 8 + std::min<int>(s.wLength, urb->buffer_length - 8));
      Xfer x = m.Control(s, &data);
      if (x == Xfer::kPending) return false;
      if (x != Xfer::kDone) return fail(x);
      if (s.In()) {
        // Data goes behind the setup packet, and actual_length leaves those 8 bytes out, as usbfs
        // counts it.
        size_t n = std::min<size_t>(data.size(), urb->buffer_length - 8);
        if (n) std::memcpy(buf + 8, data.data(), n);
        urb->actual_length = static_cast<int>(n);
      } else {
        urb->actual_length = s.wLength;
      }
      return true;
    }
    case USBDEVFS_URB_TYPE_BULK:
    case USBDEVFS_URB_TYPE_INTERRUPT: {
      Bytes data;
      bool in = urb->endpoint & 0x80;
      if (!in) data.assign(buf, buf + urb->buffer_length);
      Xfer x = m.Transfer(urb->endpoint, &data, static_cast<DWORD>(urb->buffer_length));
      if (x == Xfer::kPending) return false;
      if (x != Xfer::kDone) return fail(x);
      if (in) {
        // A zero-length packet (or a zero-length read) copies nothing: either side may have
        // no storage at all.
        size_t n = std::min<size_t>(data.size(), urb->buffer_length);
        if (n) std::memcpy(buf, data.data(), n);
        urb->actual_length = static_cast<int>(n);
      } else {
        urb->actual_length = urb->buffer_length;
      }
      return true;
    }
    case USBDEVFS_URB_TYPE_ISO: {
      Bytes data;
      bool in = urb->endpoint & 0x80;
      if (!in) data.assign(buf, buf + urb->buffer_length);
      Xfer x = m.Isochronous(urb->endpoint, &data, static_cast<DWORD>(urb->buffer_length));
      if (x == Xfer::kPending) return false;
      if (x != Xfer::kDone) return fail(x);
      // Only input has bytes to hand back; for output the loop below reports each packet as sent
      // in full.
      size_t got = in ? std::min<size_t>(data.size(), urb->buffer_length) : 0;
      if (in && got) std::memcpy(buf, data.data(), got);
      size_t offset = 0;
      for (int i = 0; i < urb->number_of_packets; ++i) {
        usbdevfs_iso_packet_desc& p = urb->iso_frame_desc[i];
        p.status = 0;
        // Each packet owns a slot of p.length bytes, and the model's data fills the slots in
        // order. With 250 bytes and four packets of 100, the lengths come out as 100, 100, 50 and
        // 0, and the URB's total as 250.
        p.actual_length = in ? static_cast<unsigned>(offset < got ? std::min<size_t>(p.length, got - offset) : 0)
                             : p.length;
        urb->actual_length += p.actual_length;
        offset += p.length;
      }
      return true;
    }
    default:
      // An unknown type is accepted at submission and fails at the reap.
      urb->status = -EINVAL;
      return true;
  }
}

// The handler answers on umockdev's worker thread while the caller waits inside ioctl, and
// reads and writes the caller's memory (URBs, their buffers, an argument on the caller's
// stack) as the kernel would. The hand-over between the two threads is umockdev's, which
// ThreadSanitizer does not see; like the kernel's, the handler's accesses stay out of its view.
class KernelSide {
 public:
#if defined(KELVARD_TSAN)
  // Without KELVARD_TSAN the class is empty, hence the maybe_unused where it is declared. The
  // destructor undoes the two calls in reverse order, on whichever path the scope is left.
  KernelSide() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~KernelSide() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#endif
};

// The interface of the active configuration that has the endpoint; -1 when none has.
int InterfaceOfEndpoint(FakeUsbBus::Device* d, int endpoint) {
  // Walks the descriptors by their length bytes and remembers the last interface seen, since an
  // endpoint descriptor follows the interface it belongs to. With interface 0 at offset 9 and
  // endpoint 0x81 at offset 18, asking for 0x81 gives 0. The direction bit counts, so 0x01 would
  // not match. Alternate settings are not told apart: the first match in any of them decides.
  for (const Bytes& c : d->model->Configurations()) {
    if (c.size() < 9 || c[5] != d->configValue) continue;
    int iface = -1;
    // A length below 2 ends the walk; a zero would otherwise keep pos in place for ever.
    for (size_t pos = 0; pos + 2 <= c.size() && c[pos] >= 2; pos += c[pos]) {
      if (c[pos + 1] == USB_DT_INTERFACE && pos + 3 <= c.size()) iface = c[pos + 2];
      if (c[pos + 1] == USB_DT_ENDPOINT && pos + 3 <= c.size() && c[pos + 2] == endpoint)
        return iface;
    }
  }
  return -1;
}

// Where an interface's "driver" link points, less the driver's name.
constexpr char kDriverLinkTarget[] = "../../../../../bus/usb/drivers/";

// The interface's "driver" link in sysfs names the kernel driver bound now (none: no link).
void ShowDriver(FakeUsbBus::Device* d, int iface, const std::string& driver) {
  auto it = d->interfaceSyspaths.find(iface);
  if (it == d->interfaceSyspaths.end() || d->root.empty()) return;
  // syspath starts with "/sys", so the testbed's root in front of it gives the real path on disk.
  const std::string link = d->root + it->second + "/driver";
  ::unlink(link.c_str());
  // The old link had to go first, since symlink fails when the name exists. An empty driver name
  // leaves the interface without a link.
  if (!driver.empty()) {
    [[maybe_unused]] int r = ::symlink((kDriverLinkTarget + driver).c_str(), link.c_str());
  }
}

// usbfs's check that an open file may use an interface: one it claimed, or one nobody has,
// which the kernel then claims for it; another file's claim is EBUSY.
int UseInterface(FakeUsbBus::Device* d, UMockdevIoctlClient* client, int iface) {
  // Results here are positive errno values, which HandleIoctl passes to its error helper; 0 means
  // go on. A negative number is InterfaceOfEndpoint's "none has it".
  if (iface < 0) return ENOENT;
  auto it = d->claimed.find(iface);
  if (it == d->claimed.end()) {
    // A bound kernel driver blocks the implicit claim as it does an explicit one; it has to be
    // disconnected first.
    if (d->drivers.count(iface) && !d->drivers[iface].empty()) return EBUSY;
    // This claim is not added to log.claims, which lists only those made with CLAIMINTERFACE.
    d->claimed[iface] = client;
    return 0;
  }
  return it->second == client ? 0 : EBUSY;
}

// The recipient check usbfs makes of a control request (check_ctrlrecip): vendor requests and
// those to the device or endpoint 0 pass; one to an interface or an endpoint needs it.
int CheckControlRecipient(FakeUsbBus::Device* d, UMockdevIoctlClient* client, uint8_t requestType,
                          uint16_t index) {
  // Returns 0 or an errno. As an example, request type 0x21 is a class request to an interface, so
  // with index 2 the caller must hold interface 2 or be able to claim it.
  if ((requestType & USB_TYPE_MASK) == USB_TYPE_VENDOR) return 0;
  switch (requestType & USB_RECIP_MASK) {
    case USB_RECIP_INTERFACE:
      return UseInterface(d, client, index & 0xFF);
    case USB_RECIP_ENDPOINT:
      // The mask drops the direction bit, so 0x00 and 0x80 both count as endpoint 0, which belongs
      // to no interface.
      if ((index & 0x7F) == 0) return 0;
      return UseInterface(d, client, InterfaceOfEndpoint(d, index & 0xFF));
    default:
      return 0;
  }
}

// Answers one usbfs request, with the lock held from the first look at the device to the reply.
// TRUE says the request is dealt with: completed here, or kept for ReleaseHeld. The order of the
// checks matters: reaping and discarding come before the test for a vanished device, because a
// caller must still get its URBs back after an unplug.
gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
  [[maybe_unused]] KernelSide kernel;
  auto* d = static_cast<FakeUsbBus::Device*>(user);
  unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // The handler shares the test's address space: the argument is the caller's pointer.
  void* p = *reinterpret_cast<void**>(arg->data);
  std::lock_guard<std::mutex> lock(*d->mu);
  // A reply goes out through one of these two helpers, each of which completes the client once and
  // gives the TRUE to return.
  auto ok = [&](int result = 0) {
    umockdev_ioctl_client_complete(client, result, 0);
    return TRUE;
  };
  auto error = [&](int e) {
    umockdev_ioctl_client_complete(client, -1, e);
    return TRUE;
  };
  if (d->holdRequest != 0 && request == d->holdRequest) {
    // Answered later, by ReleaseHeld; umockdev lets a client be completed from any thread.
    d->holdRequest = 0;
    // The extra reference keeps the client alive after this handler returns; ReleaseHeld drops it.
    // Because holdRequest is already cleared, the same request passes when it is handled again.
    d->held = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    d->heldCv->notify_all();
    return TRUE;
  }
  if (request == USBDEVFS_GET_CAPABILITIES) {
    *static_cast<uint32_t*>(p) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    return ok();
  }
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
    // Transfers that waited for the model are tried again first.
    for (auto it = d->pending.begin(); !d->gone && it != d->pending.end();) {
      // Every waiting URB is tried, whoever submitted it, so one file's reap can finish another's
      // transfer, which then waits in done for its owner.
      if (Run(d, it->first)) {
        d->done.push_back(*it);
        it = d->pending.erase(it);
      } else {
        ++it;
      }
    }
    // Each open node reaps only what it submitted, as usbfs keeps URBs per open file.
    auto mine =
        std::find_if(d->done.begin(), d->done.end(), [&](auto& e) { return e.second == client; });
    // After an unplug ENODEV comes only once the caller's finished URBs are all handed out, so it
    // can drain them first. On a device still present, EAGAIN means nothing is ready yet.
    if (mine == d->done.end()) return error(d->gone ? ENODEV : EAGAIN);
    *static_cast<void**>(p) = mine->first;
    d->done.erase(mine);
    return ok();
  }
  if (request == USBDEVFS_DISCARDURB) {
    auto it = std::find_if(d->pending.begin(), d->pending.end(),
                           [&](auto& e) { return e.first == static_cast<usbdevfs_urb*>(p); });
    // A URB that has already finished is not pending, so discarding it gives EINVAL and it is
    // reaped with its own result.
    if (it == d->pending.end()) return error(EINVAL);
    // A discarded URB is not forgotten: it moves to done with -ENOENT, and its owner still has to
    // reap it.
    it->first->status = -ENOENT;
    it->first->actual_length = 0;
    d->done.push_back(*it);
    d->pending.erase(it);
    ++d->log.discards;
    return ok();
  }
  // From here on a request needs the device itself, so an unplugged one answers ENODEV.
  if (d->gone) return error(ENODEV);
  switch (request) {
    case USBDEVFS_CLAIMINTERFACE: {
      int i = *static_cast<int*>(p);
      // A failure set by FailClaim goes before the real checks, so it shows even where the claim
      // would have been refused for another reason.
      if (d->claimError) return error(d->claimError);
      if (d->drivers.count(i) && !d->drivers[i].empty()) return error(EBUSY);
      auto it = d->claimed.find(i);
      // A second claim by the same file succeeds and is logged again.
      if (it != d->claimed.end() && it->second != client) return error(EBUSY);
      d->claimed[i] = client;
      d->log.claims.push_back(i);
      return ok();
    }
    case USBDEVFS_RELEASEINTERFACE: {
      auto it = d->claimed.find(*static_cast<int*>(p));
      // Only the file that holds the claim can give it up. Releasing does not bring the kernel
      // driver back; that takes a CONNECT.
      if (it == d->claimed.end() || it->second != client) return error(EINVAL);
      d->claimed.erase(it);
      return ok();
    }
    case USBDEVFS_SETCONFIGURATION: {
      int value = *static_cast<int*>(p);
      Bytes none;
      // Any claim blocks the change, the caller's own included, so interfaces must be released
      // first.
      if (!d->claimed.empty()) return error(EBUSY);
      // Standard request 9 is SET_CONFIGURATION. A negative value becomes 0, which leaves the
      // device unconfigured, as usbfs treats -1.
      Xfer x = d->model->Control(SetupPacket{0, 9, static_cast<WORD>(value < 0 ? 0 : value), 0, 0}, &none);
      if (x != Xfer::kDone) return error(EINVAL);
      // Setting the current value again still reaches the model, but no drivers are probed.
      if (value != d->configValue) {
        // The kernel probes its drivers on the new configuration's interfaces at once.
        d->configValue = value;
        d->drivers.clear();
        const auto& configs = d->model->Configurations();
        for (const Bytes& c : configs) {
          if (c.size() < 9 || c[5] != value) continue;
          // Starts behind the 9-byte configuration descriptor and asks for 9 bytes at a time, the
          // size of an interface descriptor.
          for (size_t pos = 9; pos + 9 <= c.size() && c[pos] >= 2; pos += c[pos]) {
            // Type 4 is an interface descriptor. Taking only alternate setting 0 probes each
            // interface once, however many settings it has.
            if (c[pos + 1] == 4 && c[pos + 3] == 0) {
              int number = c[pos + 2];
              // An interface that AddDevice was told nothing about gets "usbtest". One listed with
              // an empty name stays without a driver, though it is recorded as probed.
              d->drivers[number] = d->original.count(number) ? d->original[number] : "usbtest";
              d->probes.push_back(number);
            }
          }
        }
      }
      return ok();
    }
    case USBDEVFS_SETINTERFACE: {
      auto* s = static_cast<usbdevfs_setinterface*>(p);
      // Changing the setting needs the interface, and claims it for the caller when nobody has it.
      if (int e = UseInterface(d, client, static_cast<int>(s->interface))) return error(e);
      Bytes none;
      Xfer x = d->model->Control(SetupPacket{0x01, 11, static_cast<WORD>(s->altsetting),
                                             static_cast<WORD>(s->interface), 0}, &none);
      return x == Xfer::kDone ? ok() : error(EINVAL);
    }
    case USBDEVFS_CLEAR_HALT: {
      unsigned ep = *static_cast<unsigned*>(p);
      d->model->SetHalt(static_cast<BYTE>(ep), false);
      return ok();
    }
    case USBDEVFS_RESET: {
      ++d->log.resets;
      // As the kernel's reset does: the device comes back in the configuration and alternate
      // settings it had.
      const BYTE config = d->model->currentConfiguration();
      const std::map<BYTE, BYTE> alternates = d->model->alternateSettings();
      // The configuration and alternate settings are read before this call, so that they can be
      // put back below.
      d->model->Reset();
      // usbfs has no reset hooks: the kernel unbinds it from every interface it holds,
      // whichever open file claimed it, and probes its own drivers on them afterwards. (libusb
      // releases what its handle claimed before a reset of its own, so none of that comes back.)
      for (auto it = d->claimed.begin(); it != d->claimed.end();) {
        // The number is copied out because erasing the entry invalidates what it points to.
        const int i = it->first;
        it = d->claimed.erase(it);
        if (d->original.count(i) && !d->original[i].empty()) {
          d->drivers[i] = d->original[i];
          ShowDriver(d, i, d->drivers[i]);
        }
      }
      Bytes none;
      // A device that was not configured is left so. Otherwise the configuration goes first, since
      // selecting one puts every interface at alternate setting 0. That is also why only the
      // others are sent: for {0: 0, 1: 2}, just interface 1 gets a request, for setting 2.
      if (config != 0) {
        d->model->Control(SetupPacket{0x00, 9, config, 0, 0}, &none);
        for (const auto& [number, alternate] : alternates) {
          if (alternate != 0) d->model->Control(SetupPacket{0x01, 11, alternate, number, 0}, &none);
        }
      }
      return ok();
    }
    case USBDEVFS_GETDRIVER: {
      auto* g = static_cast<usbdevfs_getdriver*>(p);
      int i = static_cast<int>(g->interface);
      // A claim shows as the driver "usbfs", ahead of any kernel driver's name. With neither, the
      // answer is ENODATA.
      std::string driver = d->claimed.count(i) ? "usbfs" : (d->drivers.count(i) ? d->drivers[i] : "");
      if (driver.empty()) return error(ENODATA);
      std::snprintf(g->driver, sizeof g->driver, "%s", driver.c_str());
      return ok();
    }
    case USBDEVFS_IOCTL: {
      auto* c = static_cast<usbdevfs_ioctl*>(p);
      // DISCONNECT and CONNECT arrive wrapped in this request, which carries the interface number
      // beside the code.
      if (c->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        // With no driver to detach the caller gets ENODATA, which tells it apart from a real
        // failure.
        if (!d->drivers.count(c->ifno) || d->drivers[c->ifno].empty()) return error(ENODATA);
        d->drivers[c->ifno].clear();
        ShowDriver(d, c->ifno, "");
        d->log.disconnects.push_back(c->ifno);
        return ok();
      }
      if (c->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        // A kernel driver cannot be bound while any file holds the interface, so the caller
        // releases it before it reconnects.
        if (d->claimed.count(c->ifno)) return error(EBUSY);
        if (d->original.count(c->ifno)) d->drivers[c->ifno] = d->original[c->ifno];
        ShowDriver(d, c->ifno, d->drivers[c->ifno]);
        d->log.connects.push_back(c->ifno);
        return ok(1);  // the kernel's "a driver took it"
      }
      return error(ENOTTY);
    }
    case USBDEVFS_CONNECTINFO: {
      // libusb asks when it is handed an opened node.
      auto* ci = static_cast<usbdevfs_connectinfo*>(p);
      ci->devnum = static_cast<unsigned>(d->address);
      ci->slow = d->model->speed() == usbsim::kLowSpeed;
      return ok();
    }
    case USBDEVFS_GET_SPEED:
      // The speed is the ioctl's return value; nothing is written through the argument.
      return ok(d->model->speed() == usbsim::kLowSpeed    ? USB_SPEED_LOW
                : d->model->speed() == usbsim::kFullSpeed ? USB_SPEED_FULL
                : d->model->speed() == usbsim::kHighSpeed ? USB_SPEED_HIGH
                                                          : USB_SPEED_SUPER);
    case USBDEVFS_CONTROL: {
      // The synchronous control request (a page at most, as the kernel allows).
      auto* ct = static_cast<usbdevfs_ctrltransfer*>(p);
      if (int e = CheckControlRecipient(d, client, ct->bRequestType, ct->wIndex)) return error(e);
      if (ct->wLength > 4096) return error(EINVAL);
      SetupPacket s{ct->bRequestType, ct->bRequest, ct->wValue, ct->wIndex, ct->wLength};
      Bytes data;
      auto* buf = static_cast<uint8_t*>(ct->data);
      if (!s.In() && ct->wLength) data.assign(buf, buf + ct->wLength);
      Xfer x = d->model->Control(s, &data);
      // A synchronous request cannot wait, so a model with nothing ready yet ends in EPROTO like
      // other failures; only a stall gives EPIPE.
      if (x != Xfer::kDone) return error(x == Xfer::kStall ? EPIPE : EPROTO);
      if (!s.In()) return ok(ct->wLength);
      // A short answer is normal: if 255 bytes are asked for and the model gives 18, then 18 are
      // copied and returned. A longer answer is cut to wLength, the room the caller promised.
      size_t n = std::min<size_t>(data.size(), ct->wLength);
      if (n) std::memcpy(buf, data.data(), n);
      return ok(static_cast<int>(n));
    }
    case USBDEVFS_SUBMITURB: {
      auto* urb = static_cast<usbdevfs_urb*>(p);
      // Control URBs are left out here: one shorter than 8 bytes, even of negative length, is
      // accepted and then ended by Run with -EPIPE.
      if (urb->type != USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length < 0) return error(EINVAL);
      // The setup packet plus the most data a 16-bit wLength can ask for.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length > 8 + 65535)
        return error(EINVAL);
      // Checked against this open file's claims, as usbfs does.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
        const auto* setup = static_cast<const uint8_t*>(urb->buffer);
        if (int e = CheckControlRecipient(d, client, setup[0],
                                          static_cast<uint16_t>(setup[4] | setup[5] << 8)))
          return error(e);
      } else if (urb->type != USBDEVFS_URB_TYPE_CONTROL) {
        if (int e = UseInterface(d, client, InterfaceOfEndpoint(d, urb->endpoint))) return error(e);
      }
      // Counts data only: a control URB of 4104 bytes is recorded as 4096.
      d->log.largestControl = urb->type == USBDEVFS_URB_TYPE_CONTROL
                                  ? std::max(d->log.largestControl, urb->buffer_length - 8)
                                  : d->log.largestControl;
      // Submission succeeds even when the transfer fails at once. Its result stays in the URB
      // until the caller reaps it from done.
      if (Run(d, urb))
        d->done.push_back({urb, client});
      else
        d->pending.push_back({urb, client});
      return ok();
    }
    default:
      return FALSE;  // not usbfs as we know it: ENOTTY
  }
}

}  // namespace

FakeUsbBus::FakeUsbBus() { testbed_ = umockdev_testbed_new(); }

// Drops the reference AddDevice got when it created each handler. Root hubs have no handler, hence
// the test.
FakeUsbBus::~FakeUsbBus() {
  for (auto& [name, d] : devices_) {
    if (d->handler) g_object_unref(d->handler);
  }
  g_clear_object(&testbed_);
}

// Must run before AddDevice can plug anything into this bus, whose hub is then known as "usb" and
// the bus number.
void FakeUsbBus::AddRootHub(int bus, int ports, int speedMbps) {
  usbsim::ModelOptions o;
  o.vid = 0x1d6b;
  o.pid = speedMbps >= 5000 ? 3 : 2;
  auto model = usbsim::MakeHubDevice(o, static_cast<BYTE>(ports));
  // The sysfs "descriptors" file holds the 18-byte device descriptor followed by the
  // configurations, so they are joined in that order.
  Bytes desc(reinterpret_cast<const uint8_t*>(&model->DeviceDescriptor()),
             reinterpret_cast<const uint8_t*>(&model->DeviceDescriptor()) + 18);
  for (const Bytes& c : model->Configurations()) desc.insert(desc.end(), c.begin(), c.end());
  char text[2048];
  // umockdev's description format: P is the path, N the node, E a udev property, A an attribute
  // and H a binary attribute in hex. The doubled backslash leaves a literal \n in the text, which
  // umockdev turns into the line end of the attribute's value.
  std::snprintf(text, sizeof text,
                "P: /devices/platform/hc%d/usb%d\n"
                "N: bus/usb/%03d/001\n"
                "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                "E: BUSNUM=%03d\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/%03d/001\n"
                "A: busnum=%d\\n\nA: devnum=1\\n\nA: maxchild=%d\\n\nA: speed=%d\\n\n"
                "A: bConfigurationValue=1\\n\n"
                "H: descriptors=%s\n",
                bus, bus, bus, bus, bus, bus, ports, speedMbps, HexOf(desc).c_str());
  // The host controller's own device first, as the tree has it.
  std::string hc = "P: /devices/platform/hc" + std::to_string(bus) + "\nE: SUBSYSTEM=platform\n";
  umockdev_testbed_add_from_string(testbed_, hc.c_str(), nullptr);
  umockdev_testbed_add_from_string(testbed_, text, nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  auto d = std::make_shared<Device>();
  d->name = "usb" + std::to_string(bus);
  d->sysname = d->name;
  d->syspath = "/sys/devices/platform/hc" + std::to_string(bus) + "/usb" + std::to_string(bus);
  d->model = model;
  devices_[d->name] = d;
  // The root hub itself has address 1.
  nextAddress_[bus] = 2;
}

// Plugs a device in and returns its sysname, or an empty string when the parent is unknown. Given
// raw descriptors, it shows those bytes in sysfs and in the node, and neither configures the model
// nor adds interface entries.
std::string FakeUsbBus::AddDevice(const std::string& name,
                                  std::shared_ptr<usbsim::UsbDeviceModel> model,
                                  const std::string& parentSysname, int port,
                                  std::map<int, std::string> drivers, const std::string& serial,
                                  const Bytes* descriptors) {
  std::shared_ptr<Device> parent;
  int bus = 1, address = 2;
  auto d = std::make_shared<Device>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The map is keyed by the test's own names, so a parent given by sysname has to be searched
    // for.
    for (auto& [n, dev] : devices_) {
      if (dev->sysname == parentSysname) parent = dev;
    }
    if (!parent) return "";
    // Skips the prefix of a root hub, so "usb3" gives 3; for "3-1.2" atoi stops at the dash and
    // gives 3 too.
    bus = std::atoi(parentSysname.c_str() + (parentSysname.rfind("usb", 0) == 0 ? 3 : 0));
    // Addresses only go up, so a device plugged in again gets a new node.
    address = nextAddress_[bus]++;
    d->name = name;
    d->model = model;
    d->mu = &mu_;
    d->heldCv = &heldCv_;
    // Kernel naming: port 2 of "usb1" is "1-2", and port 3 of the hub "1-2" is "1-2.3".
    d->sysname = parentSysname.rfind("usb", 0) == 0
                     ? std::to_string(bus) + "-" + std::to_string(port)
                     : parentSysname + "." + std::to_string(port);
    d->syspath = parent->syspath + "/" + d->sysname;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, address);
    d->devnode = node;
    d->address = address;
    d->drivers = drivers;
    // Both start equal. drivers then follows each detach and attach, while original stays as the
    // record of what to restore.
    d->original = drivers;
    devices_[name] = d;
    // The kernel configures what it enumerates.
    Bytes none;
    if (!descriptors) model->Control(SetupPacket{0, 9, 1, 0, 0}, &none);
  }
  Bytes desc;
  if (descriptors) {
    desc = *descriptors;
  } else {
    desc.assign(reinterpret_cast<const uint8_t*>(&model->DeviceDescriptor()),
                reinterpret_cast<const uint8_t*>(&model->DeviceDescriptor()) + 18);
    for (const Bytes& c : model->Configurations()) desc.insert(desc.end(), c.begin(), c.end());
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  d->root = root;
  g_free(root);
  d->handler = umockdev_ioctl_base_new();
  // The handler gets a plain pointer that holds no reference, so the Device must live as long as
  // requests can arrive.
  g_signal_connect_after(d->handler, "handle-ioctl", G_CALLBACK(HandleIoctl), d.get());
  // The handler first, so the device can be opened as soon as its "add" event is seen.
  umockdev_testbed_attach_ioctl(testbed_, d->devnode.c_str(), d->handler, nullptr);
  std::string rel = d->syspath.substr(4);  // without "/sys"
  // The node reads as usbfs gives it: the device descriptor and every configuration.
  std::string nodeBytes = HexOf(desc);
  for (char& ch : nodeBytes) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The leading "/dev/" is cut off, because N lines name nodes relative to it.
  std::string text = "P: " + rel + "\nN: " + d->devnode.substr(5) + "=" + nodeBytes +
                     "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
                     "E: DEVNAME=" +
                     d->devnode +
                     "\n"
                     "A: busnum=" +
                     std::to_string(bus) + "\\n\nA: devnum=" + std::to_string(address) +
                     "\\n\nA: speed=" + SpeedText(model->speed()) +
                     "\\n\n"
                     "A: bConfigurationValue=1\\n\n";
  if (model->IsHub()) text += "A: maxchild=" + std::to_string(model->Configurations().empty() ? 0 : 4) + "\\n\n";
  if (!serial.empty()) text += "A: serial=" + serial + "\\n\n";
  text += "A: product=" + name + "\\n\n";
  text += "H: descriptors=" + HexOf(desc) + "\n";
  umockdev_testbed_add_from_string(testbed_, text.c_str(), nullptr);
  if (!descriptors) {
    // Interfaces are added after their device, as children of its path. The 1 in names such as
    // "1-2:1.0" is the configuration selected above.
    for (const auto& i : model->Interfaces()) {
      char ifname[128];
      std::snprintf(ifname, sizeof ifname, "%s:1.%d", d->sysname.c_str(), i.number);
      char attrs[512];
      std::snprintf(attrs, sizeof attrs,
                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                    "A: bInterfaceNumber=%02x\\n\nA: bAlternateSetting= 0\\n\n"
                    "A: bInterfaceClass=%02x\\n\nA: bInterfaceSubClass=%02x\\n\n"
                    "A: bInterfaceProtocol=%02x\\n\n",
                    i.number, i.cls, i.subClass, i.protocol);
      std::string itext = "P: " + rel + "/" + ifname + attrs;
      auto drv = drivers.find(i.number);
      // No link is written for an interface without a driver, the same picture ShowDriver gives
      // later.
      if (drv != drivers.end() && !drv->second.empty()) {
        itext += "L: driver=" + std::string(kDriverLinkTarget) + drv->second + "\n";
      }
      umockdev_testbed_add_from_string(testbed_, itext.c_str(), nullptr);
      std::lock_guard<std::mutex> lock(mu_);
      // Kept for ShowDriver, which changes the driver link, and for Remove, which takes the
      // entries away.
      d->interfaceSyspaths[i.number] = d->syspath + "/" + ifname;
    }
  }
  return d->sysname;
}

// Unplugs a device; an unknown name does nothing. The record is marked gone and its URBs are
// finished before sysfs changes, so whoever reacts to the "remove" event already finds the device
// dead. With announce false the entries vanish with no event.
void FakeUsbBus::Remove(const std::string& name, bool announce) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return;
    d = it->second;
    d->gone = true;
    // The kernel gives back every outstanding URB of a vanished device.
    [[maybe_unused]] KernelSide kernel;
    // Moved to done rather than dropped, so that each owner reaps them with -ESHUTDOWN before it
    // sees ENODEV.
    for (auto& e : d->pending) {
      e.first->status = -ESHUTDOWN;
      e.first->actual_length = 0;
      d->done.push_back(e);
    }
    d->pending.clear();
  }
  // Children go before their device. Each event is sent while its entry still exists, because it
  // is raised by sysfs path.
  for (auto it = d->interfaceSyspaths.rbegin(); it != d->interfaceSyspaths.rend(); ++it) {
    if (announce) umockdev_testbed_uevent(testbed_, it->second.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, it->second.c_str());
  }
  if (announce) umockdev_testbed_uevent(testbed_, d->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, d->syspath.c_str());
}

// This and the lookups below also find a removed device, since its record stays.
std::string FakeUsbBus::Syspath(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? "" : it->second->syspath;
}

std::string FakeUsbBus::Devnode(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? "" : it->second->devnode;
}

std::shared_ptr<usbsim::UsbDeviceModel> FakeUsbBus::Model(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? nullptr : it->second->model;
}

// Returns a copy taken under the lock, so the test can read it while requests go on.
UsbfsLog FakeUsbBus::Log(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? UsbfsLog{} : it->second->log;
}

std::string FakeUsbBus::Driver(const std::string& name, int iface) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(name);
  // Testing with count first keeps the lookup below from adding an empty entry.
  if (it == devices_.end() || !it->second->drivers.count(iface)) return "";
  return it->second->drivers[iface];
}

// Arms a hold on the next matching request, once. The order is HoldNext, then the call that makes
// the request, on another thread as it will block, then WaitHeld and ReleaseHeld. An unknown name
// throws, from at().
void FakeUsbBus::HoldNext(const std::string& name, unsigned long request) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_.at(name)->holdRequest = request;
}

bool FakeUsbBus::WaitHeld(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  Device* d = devices_.at(name).get();
  // True at once if a request is held already, false when the time runs out.
  return heldCv_.wait_for(lock, timeout, [&] { return d->held != nullptr; });
}

void FakeUsbBus::ReleaseHeld(const std::string& name) {
  std::shared_ptr<Device> d;
  UMockdevIoctlClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    d = devices_.at(name);
    // Taking the client out under the lock means that two calls cannot both answer it.
    std::swap(client, d->held);
  }
  if (!client) return;
  // Called with the lock released, because HandleIoctl takes it again. The request is answered by
  // the state of now: if the device was removed while a claim was held, the claim fails with
  // ENODEV.
  HandleIoctl(d->handler, client, d.get());
  g_object_unref(client);
}

void FakeUsbBus::DropNode(const std::string& name) {
  std::string node;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = devices_.find(name);
    if (it == devices_.end()) return;
    node = it->second->devnode;
  }
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  // Deletes only the node's file. The sysfs entry stays, so the device is still listed but can no
  // longer be opened by its path.
  std::remove((std::string(root) + node).c_str());
  g_free(root);
}

void FakeUsbBus::BlankDescriptors(const std::string& name) {
  const std::string syspath = Syspath(name);
  if (syspath.empty()) return;
  // Leaves the attribute in place with no bytes in it, so a reader finds the file but no
  // descriptors.
  umockdev_testbed_set_attribute_binary(testbed_, syspath.c_str(), "descriptors", nullptr, 0);
}

// While disabled, the process's file accesses go to the real system instead of the testbed, until
// Enable.
void FakeUsbBus::Disable() { umockdev_testbed_disable(testbed_); }
void FakeUsbBus::Enable() { umockdev_testbed_enable(testbed_); }

void FakeUsbBus::SetModuleParameter(const std::string& module, const std::string& name,
                                    const std::string& value) {
  gchar* sys = umockdev_testbed_get_sys_dir(testbed_);
  std::string dir = std::string(sys) + "/module/" + module + "/parameters";
  g_free(sys);
  // Creates the missing directories first, since writing the file does not. The value ends in a
  // newline, as the kernel prints it.
  g_mkdir_with_parents(dir.c_str(), 0755);
  g_file_set_contents((dir + "/" + name).c_str(), (value + "\n").c_str(), -1, nullptr);
}

// Interface numbers in the order they were probed, added up over every configuration change, so a
// number can appear more than once.
std::vector<int> FakeUsbBus::Probes(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(name);
  return it == devices_.end() ? std::vector<int>{} : it->second->probes;
}

// Takes a positive errno, and 0 lets claims through again. An unknown name is ignored.
void FakeUsbBus::FailClaim(const std::string& name, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = devices_.find(name);
  if (it != devices_.end()) it->second->claimError = error;
}

}  // namespace usbtest
