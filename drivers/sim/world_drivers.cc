// The simulated world's stand-in drivers in the device namespace (pal/devio.h): the loader
// "\\.\zqusbload2", host controllers and hubs with the hub I/O controls, and the sharing
// driver's device objects, which run URB containers against the device models.
#include <algorithm>

#include "drivers/hub_driver.h"
#include "drivers/loader_driver.h"
#include "drivers/sharing_driver.h"
#include "drivers/usb_completion_records.h"
#include "drivers/world_file.h"
#include "pal/devio.h"
#include "pal/event_consumer.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/thread.h"
#include "pal/time.h"
#include "drivers/urb.h"
#include "drivers/usbioctl.h"
#include "drivers/sim/urb_exec.h"
#include "drivers/sim/world_impl.h"

namespace usbsim {

using WorldFile = drivers::WorldFile<World::Impl>;

using SimHubFile = drivers::HubFile<World::Impl, Hub*>;

// Resolves an opened name by trying the loader, then host controllers, hubs and sharing objects;
// the first match decides the kind of file. Each Find call takes mu_ for itself, so the world can
// change between the open and a later control call. That is why HcdControl and HubControl check
// presence again on every call.
DWORD World::Impl::OpenName(const std::u16string& name, std::shared_ptr<pal::DeviceFile>* file) {
  std::shared_ptr<World::Impl> w = shared_from_this();
  if (PalEqualNoCase(name, kLoaderName)) {
    *file = std::make_shared<WorldFile>(
        w, [](World::Impl& world, DWORD code, const void* in, DWORD inLength, void*, DWORD,
              DWORD* returned) { return world.Loader(code, in, inLength, returned); });
    return ERROR_SUCCESS;
  }
  // FindHcdByName returns -1 for no match and for a disabled controller; 0 is a valid index, hence
  // the test for >= 0.
  int hcd = w->FindHcdByName(name);
  if (hcd >= 0) {
    *file = std::make_shared<WorldFile>(
        w, [hcd](World::Impl& world, DWORD code, const void* in, DWORD inLength, void* out,
                 DWORD outLength, DWORD* returned) {
          return world.HcdControl(hcd, code, in, inLength, out, outLength, returned);
        });
    return ERROR_SUCCESS;
  }
  if (Hub* hub = w->FindHubByName(name)) {
    *file = std::make_shared<SimHubFile>(w, hub);
    return ERROR_SUCCESS;
  }
  // The handler captures the shared_ptr, so the object outlives its entry in shared_ for as long
  // as the handler exists; calls on it then depend on its gone flag.
  if (auto o = w->FindShared(name)) {
    *file = std::make_shared<WorldFile>(
        w, [o](World::Impl& world, DWORD code, const void* in, DWORD inLength, void* out,
               DWORD outLength, DWORD* returned) {
          return world.SharedControl(o, code, in, inLength, out, outLength, returned);
        });
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

std::shared_ptr<pal::DeviceDriver> MakeWorldDriver(const std::u16string& name) {
  return std::make_shared<drivers::WorldDriver<World::Impl, CurrentWorld>>(name);
}

// ---------------------------------------------------------------------------------------------
// Loader.

void World::Impl::Reenumerate(Dev* d) {
  // Away time is counted in scans, not milliseconds. The callers run Refresh afterwards, once
  // their changes are in place.
  d->awayScans = reenumScans_;
  if (d->hub) {
    // Walks from the device's hub up to the root, so a vanish fault on any hub along the way
    // fires, not just on the nearest one.
    for (Hub* h = d->hub; h; h = h->parent) {
      if (h->vanishFault) h->vanished = true;
    }
  }
}

// The counterpart of Reenumerate for an external hub. The walk starts at the hub itself, so its
// own vanish fault fires as well as those of its ancestors.
void World::Impl::ReenumerateHub(Hub* h) {
  h->awayScans = reenumScans_;
  for (Hub* p = h; p; p = p->parent) {
    if (p->vanishFault) p->vanished = true;
  }
}

// Logs the call, lets an injected fault answer it, and otherwise passes it to the shared loader
// code with operations that act on this world. A fault or a failed operation returns early and
// skips RunDeferred.
DWORD World::Impl::Loader(DWORD code, const void* in, DWORD inLength, DWORD* returned) {
  *returned = 0;
  DWORD result = ERROR_SUCCESS;
  {
    pal::RecursiveMutexLock lock(&mu_);
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    // Logged before the fault check, so LoaderCalls also shows calls that an injected fault
    // answered. A null input is logged as empty whatever its stated length.
    loaderCalls_.push_back(LoaderCall{code, Bytes(bytes, bytes + (in ? inLength : 0))});
    auto fault = loaderFaults_.find(code);
    // The pair holds the error and the remaining count. A count of 2 fails two calls and then
    // stays at 0, which lets calls through; a negative count is never decremented and so fails
    // every call.
    if (fault != loaderFaults_.end() && fault->second.second != 0) {
      if (fault->second.second > 0) --fault->second.second;
      return fault->second.first;
    }
    // Every operation runs under mu_, held here.
    const drivers::UsbLoaderOperations ops{
        .switchDriver =
            [this](const std::u16string& id, bool substitute) REQUIRES(mu_) -> DWORD {
          // Only the wish is recorded here. No Refresh follows, so the node keeps its present
          // driver until a later re-enumeration such as cyclePort. Ids are case-folded because
          // both maps are keyed that way.
          if (!byId_.count(PalCaseFold(id))) return ERROR_FILE_NOT_FOUND;
          bindings_[PalCaseFold(id)].pending = substitute;
          return ERROR_SUCCESS;
        },
        .cyclePort = [this](const std::u16string& id) REQUIRES(mu_) -> DWORD {
          auto it = byId_.find(PalCaseFold(id));
          if (it == byId_.end()) return ERROR_FILE_NOT_FOUND;
          Node& n = nodes_[it->second];
          // Root hubs and host controllers have no port to cycle, and a node that is already away
          // cannot be cycled again until it is back.
          if (!n.present || (n.kind != Kind::kDevice && n.kind != Kind::kHub)) {
            return ERROR_INVALID_PARAMETER;
          }
          if (n.kind == Kind::kDevice) Reenumerate(n.dev);
          else ReenumerateHub(n.hub);
          Refresh();
          return ERROR_SUCCESS;
        },
        .setNonUniqueDevices = [this](const uint8_t* b, size_t size) REQUIRES(mu_) -> DWORD {
          hasNonUniq_ = true;
          nonUniq_.assign(b, b + size);
          return ERROR_SUCCESS;
        },
        .resetPower = [this](HANDLE hubHandle, ULONG port, bool on) REQUIRES(mu_) -> DWORD {
          // The lookup yields null for a handle that is not a hub file, and the world comparison
          // rejects a hub opened in another world, whose Hub pointer would mean nothing here.
          auto file = pal::LookupAs<SimHubFile>(hubHandle);
          if (!file || file->world().get() != this) return ERROR_INVALID_HANDLE;
          Hub* hub = file->hub();
          if (port > static_cast<ULONG>(hub->ports)) return ERROR_INVALID_PARAMETER;
          for (auto& d : devs_) {
            if (d->hub == hub && d->port == static_cast<int>(port)) {
              // Switching off only marks the item. Switching on also starts a re-enumeration, so
              // the item stays away for the configured number of scans after power returns.
              d->poweredOff = !on;
              if (on) Reenumerate(d.get());
            }
          }
          // The port may hold an external hub instead of a device, so both lists are searched.
          for (auto& h : hubs_) {
            if (h->parent == hub && h->port == static_cast<int>(port)) {
              h->poweredOff = !on;
              if (on) ReenumerateHub(h.get());
            }
          }
          Refresh();
          return ERROR_SUCCESS;
        },
    };
    result = drivers::LoaderDeviceControl(ops, code, in, inLength);
    if (result != ERROR_SUCCESS) return result;
  }
  // Runs after the block has released its hold on mu_, and only when the operation succeeded.
  RunDeferred();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Host controllers and hubs.

int World::Impl::FindHcdByName(const std::u16string& name) {
  pal::RecursiveMutexLock lock(&mu_);
  for (auto& hcd : hcds_) {
    if (PalEqualNoCase(name, U16("HCD" + std::to_string(hcd->index)))) {
      // A match on the short name is final: a disabled controller gives -1 here without its
      // interface paths being tried.
      return hcd->enabled ? hcd->index : -1;
    }
  }
  for (auto& [d, n] : nodes_) {
    if (n.kind != Kind::kHcd || !n.present) continue;
    for (const auto& [cls, path] : n.interfaces) {
      // Callers may open a controller by interface path too; the path is reduced to its device
      // name before the comparison, which ignores case.
      if (PalEqualNoCase(pal::DeviceNameFromPath(path), name)) return n.hcd->index;
    }
  }
  return -1;
}

Hub* World::Impl::FindHubByName(const std::u16string& name) {
  pal::RecursiveMutexLock lock(&mu_);
  for (auto& [d, n] : nodes_) {
    // Absent hubs are skipped, so an unplugged or vanished hub cannot be opened, though a file
    // opened earlier still refers to it.
    if ((n.kind != Kind::kRootHub && n.kind != Kind::kHub) || !n.present) continue;
    for (const auto& [cls, path] : n.interfaces) {
      if (PalEqualNoCase(pal::DeviceNameFromPath(path), name)) return n.hub;
    }
  }
  return nullptr;
}

// Returns shared ownership, because the caller goes on using the object after mu_ is released
// here.
std::shared_ptr<SharedObject> World::Impl::FindShared(const std::u16string& name) {
  pal::RecursiveMutexLock lock(&mu_);
  for (auto& [d, o] : shared_) {
    if (PalEqualNoCase(o->name, name)) return o;
  }
  return nullptr;
}

DWORD World::Impl::HcdControl(int index, DWORD code, const void*, DWORD, void* out,
                              DWORD outLength, DWORD* returned) {
  pal::RecursiveMutexLock lock(&mu_);
  *returned = 0;
  Hcd* hcd = nullptr;
  for (auto& h : hcds_) {
    // The controller is looked up by index on each call, so a file opened before the controller
    // was disabled reports a disconnected device instead of acting on old state.
    if (h->index == index) hcd = h.get();
  }
  if (!hcd || !hcd->enabled) return ERROR_DEVICE_NOT_CONNECTED;
  // The root hub's instance id is built from the index and must match the id its node was given;
  // index 1 gives an id ending in "&0&1".
  std::u16string rid = U16("USB\\ROOT_HUB30\\4&2A6B1F0C&0&" + std::to_string(index));
  return drivers::HcdDeviceControl(
      pal::DeviceNameFromPath(InterfacePath(rid, pal::GUID_DEVINTERFACE_USB_HUB)), code, out,
      outLength, returned);
}

// Builds a table of operations over one hub and lets the shared hub code decode the request. The
// lambdas capture locals by reference, so the table must not be kept beyond this call.
DWORD World::Impl::HubControl(Hub* hub, DWORD code, const void* in, DWORD inLength, void* out,
                              DWORD outLength, DWORD* returned) {
  pal::RecursiveMutexLock lock(&mu_);
  *returned = 0;
  bool present = false;
  for (auto& [d, n] : nodes_) {
    // A hub's node can stay in nodes_ while absent, so finding it is not enough; its present flag
    // decides.
    if (n.hub == hub && (n.kind == Kind::kRootHub || n.kind == Kind::kHub)) present = n.present;
  }
  if (!present) return ERROR_DEVICE_NOT_CONNECTED;
  // What is plugged and present at a port.
  auto devAt = [&](ULONG port) REQUIRES(mu_) -> Dev* {
    for (auto& d : devs_) {
      if (d->hub == hub && d->port == static_cast<int>(port)) {
        // Being assigned to the port does not make a device visible: its node must exist and be
        // present. A device that is away, powered off or failing enumeration therefore looks like
        // an empty port here.
        std::u16string id = DevInstanceId(d.get());
        auto it = byId_.find(PalCaseFold(id));
        if (it != byId_.end() && nodes_[it->second].present) return d.get();
      }
    }
    return nullptr;
  };
  auto hubAt = [&](ULONG port) REQUIRES(mu_) -> Hub* {
    for (auto& h : hubs_) {
      if (h->parent != hub || h->port != static_cast<int>(port)) continue;
      for (auto& [d, n] : nodes_) {
        if (n.hub == h.get() && n.kind == Kind::kHub && n.present) return h.get();
      }
    }
    return nullptr;
  };
  const drivers::UsbHubOperations ops{
      .ports = static_cast<ULONG>(hub->ports),
      .protocols = USB_PROTOCOL_USB110 | USB_PROTOCOL_USB200 | USB_PROTOCOL_USB300,
      .portStatus =
          [&](ULONG port, drivers::UsbPortStatus* status) REQUIRES(mu_) {
            // A device and an external hub fill the same fields through this pointer. If it stays
            // null, nothing usable is on the port and only a failed enumeration can still change
            // the status.
            std::shared_ptr<UsbDeviceModel> model;
            BYTE address = 0;
            if (Dev* d = devAt(port)) {
              model = d->model;
              address = d->address;
              status->superSpeed = model->speed() == kSuperSpeed;
            } else if (Hub* h = hubAt(port)) {
              model = h->model;
              address = h->address;
              status->isHub = true;
              for (auto& [dn, n] : nodes_) {
                if (n.hub == h && n.kind == Kind::kHub) {
                  // Takes the first interface, so a hub node must have been registered with at
                  // least one.
                  status->hubName = pal::DeviceNameFromPath(n.interfaces[0].second);
                }
              }
            }
            if (model) {
              status->connection = DeviceConnected;
              status->descriptor = model->DeviceDescriptor();
              status->configuration = model->currentConfiguration();
              status->speed = static_cast<BYTE>(model->speed() - 1);  // 1..4 -> Low..Super
              status->address = address;
              return;
            }
            for (auto& d : devs_) {
              // Reached only when no present node was found. The failure shows only while the
              // device would otherwise be there, so during its away scans or without power the
              // port looks empty.
              if (d->hub == hub && d->port == static_cast<int>(port) && d->failEnumeration &&
                  ItemPresent(d->awayScans, d->poweredOff) && !d->lost) {
                status->connection = DeviceFailedEnumeration;
              }
            }
          },
      .portDescriptor = [&](ULONG port, BYTE type, BYTE index, WORD languageId,
                            Bytes* descriptor) REQUIRES(mu_) -> DWORD {
        std::shared_ptr<UsbDeviceModel> model;
        if (Dev* d = devAt(port)) {
          // This fault concerns reads through the hub only; descriptor requests sent to the device
          // itself are governed by deviceDescriptorsFail. External hubs have no such knob in this
          // path.
          if (d->hubDescriptorsFail) return ERROR_GEN_FAILURE;
          model = d->model;
        } else if (Hub* h = hubAt(port)) {
          model = h->model;
        }
        if (!model) return ERROR_DEVICE_NOT_CONNECTED;
        return model->GetDescriptor(type, index, languageId, descriptor) ? ERROR_SUCCESS
                                                                         : ERROR_GEN_FAILURE;
      },
  };
  return drivers::HubDeviceControl(ops, code, in, inLength, out, outLength, returned);
}

// ---------------------------------------------------------------------------------------------
// Sharing driver.

void PendingUrb::CompleteWithStatus(DWORD containerStatus, ULONG urbStatus) {
  // A request ended this way carries no data stage, so the separately held bytes are dropped and
  // the head alone carries the result.
  data.clear();
  CompleteUrbWithStatus(&head, containerStatus, urbStatus);
}

// For containers held in one piece, such as isochronous ones: the whole container becomes the head
// and the data part stays empty.
void World::Impl::Complete(const std::shared_ptr<SharedObject>& o, Bytes container) {
  PendingUrb request;
  request.head = std::move(container);
  Complete(o, std::move(request));
}

// The common exit for finished and cancelled requests. It queues the record for HandOver and
// announces it, unless a delay fault sets it aside first. The caller must already have removed the
// request from its own queue.
void World::Impl::Complete(const std::shared_ptr<SharedObject>& o, PendingUrb request) {
  drivers::UsbCompletedRecord record{std::move(request.head), std::move(request.data)};
  // A delayed record is not yet visible to HandOver and raises no event here; it waits in delayed
  // with its due time.
  if (o->dev && o->dev->delayMs) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(o->dev->delayMs);
    o->delayed.push_back(Completion{std::move(record), due});
    ScheduleDue(due);
    return;
  }
  if (o->dev && o->dev->reorder) {
    o->completed.push_front(std::move(record));
  } else {
    o->completed.push_back(std::move(record));
  }
  // SharedControl sets deferSignal while it holds mu_, so completions during a control call leave
  // just a flag. Completions from elsewhere, such as a clock advance, set the event directly.
  if (o->deferSignal) {
    o->signalDue = o->event != nullptr;
  } else if (o->event) {
    SetEvent(o->event);
  }
}

// The context borrows raw pointers to the model and the buffer pool, so it may be used only while
// the object and its device stay alive under mu_. The object must have a device.
UrbContext World::Impl::ContextOf(const std::shared_ptr<SharedObject>& o) {
  UrbContext ctx;
  ctx.model = o->dev->model.get();
  ctx.deviceTag = o->tag;
  ctx.frameNumber = FrameNumber();
  ctx.failDescriptors = o->dev->deviceDescriptorsFail;
  ctx.buffers = &o->buffers;
  return ctx;
}

void World::Impl::ServicePending(const std::shared_ptr<SharedObject>& o) {
  // With the fault set, requests stay queued and can leave only through a cancel.
  if (o->dev && o->dev->neverComplete) return;
  const UrbContext ctx = ContextOf(o);
  const drivers::UsbUrbOperations ops = UrbOperations(ctx);
  // Requests run in order; one that has nothing yet waits, later ones may still complete.
  bool progress = true;
  // Each completion restarts the scan from the front, because the erase invalidates the iterator
  // and because finishing one request can unblock an earlier one, such as a read waiting for data
  // that a write behind it supplies. A full pass without a completion ends the loop.
  while (progress) {
    progress = false;
    for (auto it = o->pending.begin(); it != o->pending.end(); ++it) {
      // A split request passes its data stage separately; the null pointer says that the head
      // holds the whole container.
      const UrbOutcome outcome =
          drivers::DispatchUrb(ops, &it->head, it->split ? &it->data : nullptr);
      if (outcome == UrbOutcome::kComplete) {
        PendingUrb done = std::move(*it);
        o->pending.erase(it);
        Complete(o, std::move(done));
        progress = true;
        break;
      }
    }
  }
}

// Returns false with the container untouched when it is not a well-formed isochronous transfer, so
// that Submit can queue it as an ordinary request. On true the container has been moved into the
// schedule.
bool World::Impl::ScheduleIsochronous(const std::shared_ptr<SharedObject>& o, Bytes* c) {
  constexpr size_t kHdr = sizeof(urb_container_header_t);
  constexpr size_t kPackets = offsetof(_URB_ISOCH_TRANSFER, IsoPacket);
  // Guarantees the URB's fixed part, so the field copies below stay inside the buffer. They use
  // memcpy because the bytes need not be aligned.
  if (c->size() < kHdr + kPackets) return false;
  urb_container_header_t h;
  std::memcpy(&h, c->data(), sizeof h);
  USHORT length, function;
  ULONG count;
  std::memcpy(&length, c->data() + kHdr, 2);
  std::memcpy(&function, c->data() + kHdr + 2, 2);
  std::memcpy(&count, c->data() + kHdr + 132, 4);
  BYTE ep = 0;
  if (h.iocode != IOCTL_INTERNAL_USB_SUBMIT_URB || function != URB_FUNCTION_ISOCH_TRANSFER ||
      length > c->size() - kHdr || count == 0 || kPackets + 12ull * count > length ||
      !RequestEndpoint(*c, &ep)) {
    return false;
  }
  // As soon as possible: right behind the endpoint's last transfer, or in the next frame
  // when the schedule has run out (the frames in between go by without a packet).
  const unsigned long long now = CurrentFrame();
  // A new endpoint starts at 0, which always loses to now + 1 below.
  unsigned long long& next = o->isochNext[ep];
  const unsigned long long start = std::max(next, now + 1);
  // At frame 100, a first transfer of 8 packets gets start 101 and end 109, using frames 101 to
  // 108. A second one of 8 gets 109 to 117. If the next arrives at frame 200, it starts at 201.
  next = start + count;
  o->isoch.push_back(ScheduledIsoch{std::move(*c), ep, start, next});
  // A transfer just scheduled ends in the future, so this call mainly arms the timer for it.
  RunDueIsochronous(o);
  return true;
}

// Completes the transfers whose frames have passed and, on the real clock, schedules the next
// check. It is the only place where scheduled isochronous transfers are executed.
void World::Impl::RunDueIsochronous(const std::shared_ptr<SharedObject>& o) {
  if (o->isoch.empty() || !o->dev || o->dev->neverComplete) return;
  const unsigned long long now = CurrentFrame();
  UrbContext ctx;
  ctx.model = o->dev->model.get();
  ctx.deviceTag = o->tag;
  ctx.frameNumber = FrameNumber();
  unsigned long long nextDue = ~0ull;
  for (auto it = o->isoch.begin(); it != o->isoch.end();) {
    // The end is the first frame after the transfer, so one using frames 101 to 108 has end 109
    // and runs once the clock reads 109.
    if (it->end > now) {
      nextDue = std::min(nextDue, it->end);
      ++it;
      continue;
    }
    ctx.startFrame = it->start;
    Bytes c = std::move(it->container);
    it = o->isoch.erase(it);
    // A transfer whose frames have passed has nothing left to wait for, so a pending outcome is
    // turned into a failure; otherwise the request would be lost, as it has already left the
    // queue.
    if (ExecuteUrb(ctx, &c) == UrbOutcome::kPending) {
      CompleteUrbWithStatus(&c, ZQ_STATUS_UNSUCCESSFUL, USBD_STATUS_REQUEST_FAILED);
    }
    Complete(o, std::move(c));
  }
  // One frame is 1 ms, so the frame difference serves directly as the delay: now 100 and end 109
  // give 9 ms. On the virtual clock no timer is set, since AdvanceFrames drives completion.
  if (nextDue != ~0ull && !virtualFrames_) {
    ScheduleDue(std::chrono::steady_clock::now() + std::chrono::milliseconds(nextDue - now));
  }
}

// Endpoint 0 means every endpoint; it is free for that use because it is the control endpoint and
// carries no isochronous transfers. Cancelled transfers still go through Complete, so the
// collector receives a record for each.
void World::Impl::CancelIsochronous(const std::shared_ptr<SharedObject>& o, BYTE endpoint,
                                    DWORD status, ULONG urbStatus) {
  for (auto it = o->isoch.begin(); it != o->isoch.end();) {
    if (endpoint != 0 && it->endpoint != endpoint) {
      ++it;
      continue;
    }
    Bytes c = std::move(it->container);
    it = o->isoch.erase(it);
    CompleteUrbWithStatus(&c, status, urbStatus);
    Complete(o, std::move(c));
  }
  // The frames they held are free again.
  if (endpoint == 0) {
    // Without this, a new transfer would start behind the cancelled ones: with frames booked up to
    // 125 and the clock at 100, it would begin at 125 instead of 101.
    o->isochNext.clear();
  } else {
    o->isochNext.erase(endpoint);
  }
}

DWORD World::Impl::SharedControl(const std::shared_ptr<SharedObject>& o, DWORD code,
                                 const void* in, DWORD inLength, void* out, DWORD outLength,
                                 DWORD* returned) {
  std::shared_ptr<pal::EventObject> signal;
  DWORD result;
  {
    pal::RecursiveMutexLock lock(&mu_);
    o->deferSignal = true;
    result = SharedControlLocked(o, code, in, inLength, out, outLength, returned);
    o->deferSignal = false;
    // Holding the event object by shared_ptr keeps it usable after the unlock, even if another
    // thread binds a different event in between.
    if (o->signalDue) signal = o->eventObject;
    // Cleared under the same lock, so that the next call does not announce a completion that was
    // already announced.
    o->signalDue = false;
  }
  // A completion of this call (a transfer the model finished at once) is announced only now:
  // woken under the lock, a collector would block on it straight away and wake a second time.
  // The event's consumer, when the caller bound one, takes it on this thread without any wake.
  if (signal) pal::OfferOrSetEvent(signal);
  return result;
}

// Wraps the object in a local backend, and the shared front end decodes the control code and calls
// back into it. Completions made here must not wake anyone yet, which is why SharedControl is the
// entry point.
DWORD World::Impl::SharedControlLocked(const std::shared_ptr<SharedObject>& o, DWORD code,
                                       const void* in, DWORD inLength, void* out,
                                       DWORD outLength, DWORD* returned) {
  // The device object as the simulated world carries it out, behind the sharing driver's
  // front end; mu_ is held throughout.
  class Device : public drivers::ISharedDeviceBackend {
   public:
    Device(World::Impl* world, const std::shared_ptr<SharedObject>& o) : w_(world), o_(o) {}

    void BindEvent(HANDLE event) override {
      // The object owns the handle it is given and closes the previous one when a new one is
      // bound.
      if (o_->event) CloseHandle(o_->event);
      o_->event = event;
      o_->eventObject = pal::LookupAs<pal::EventObject>(event);
      // Records completed before the event was bound raised no signal on it, so a collector
      // waiting on the new event would miss them.
      if (!o_->completed.empty()) SetEvent(o_->event);
    }

    // Searches the ordinary queue and then the isochronous schedule for the request id. The
    // cancelled request is not dropped but completed with a cancelled status, so its owner still
    // collects it.
    DWORD Cancel(DWORD irpId) override {
      if (DWORD r = Refused()) return r;
      for (auto it = o_->pending.begin(); it != o_->pending.end(); ++it) {
        urb_container_header_t ph;
        std::memcpy(&ph, it->head.data(), sizeof ph);
        if (ph.irp_id == irpId) {
          PendingUrb c = std::move(*it);
          o_->pending.erase(it);
          c.CompleteWithStatus(ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
          w_->Complete(o_, std::move(c));
          return ERROR_SUCCESS;
        }
      }
      for (auto it = o_->isoch.begin(); it != o_->isoch.end(); ++it) {
        urb_container_header_t ph;
        std::memcpy(&ph, it->container.data(), sizeof ph);
        if (ph.irp_id == irpId) {
          Bytes c = std::move(it->container);
          // Unlike CancelIsochronous, this leaves the endpoint's schedule alone: transfers booked
          // later keep their frames, and the frames of the cancelled one pass unused.
          o_->isoch.erase(it);
          CompleteUrbWithStatus(&c, ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
          w_->Complete(o_, std::move(c));
          break;
        }
      }
      // An unknown id also succeeds, since the request may have completed just before the cancel
      // arrived.
      return ERROR_SUCCESS;
    }

    DWORD Submit(const urb_container_header_t& h, const uint8_t* b, size_t size) override {
      if (DWORD r = Refused()) return r;
      // The request is copied once, as the caller may reuse its buffer at once; a transfer's
      // data stage is kept apart from its URB so that it moves on from here without a copy.
      // An abort of a pipe or a port reset ends what the bus has scheduled for it.
      BYTE ep = 0;
      if (h.iocode == IOCTL_INTERNAL_USB_RESET_PORT) {
        // The cancelled transfers are completed before the reset itself is queued, so with no
        // delay or reorder fault they are collected ahead of it.
        w_->CancelIsochronous(o_, 0, ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
      } else if (h.iocode == IOCTL_INTERNAL_USB_SUBMIT_URB && h.datasize >= 4 &&
                 b[sizeof h + 2] == URB_FUNCTION_ABORT_PIPE && b[sizeof h + 3] == 0) {
        // The function code was compared as two bytes, low byte first. Only the front of the
        // container is copied, as finding the endpoint does not need the rest.
        const Bytes head(b, b + std::min<size_t>(size, sizeof h + 32));
        if (RequestEndpoint(head, &ep))
          w_->CancelIsochronous(o_, ep, ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
      }
      PendingUrb request;
      if (SplitsTransfer(b, size)) {
        USHORT urbLength;
        std::memcpy(&urbLength, b + sizeof h, sizeof urbLength);
        request.split = true;
        // The head takes the container header and the URB, and the data part takes what follows.
        // With a 128-byte URB and 512 bytes behind it, the head ends after the URB and the data
        // part holds 512 bytes.
        request.head.assign(b, b + sizeof h + urbLength);
        request.data = o_->buffers.Take(size - sizeof h - urbLength);
        request.data.assign(b + sizeof h + urbLength, b + size);
      } else {
        request.head.assign(b, b + size);
        // Once scheduled, the head has been moved away, so the request must not also enter the
        // pending queue.
        if (w_->ScheduleIsochronous(o_, &request.head)) return ERROR_SUCCESS;
      }
      // Queued before it is serviced, so older requests get their turn first. Success means only
      // that the request was accepted; its result arrives through the completion record.
      o_->pending.push_back(std::move(request));
      w_->ServicePending(o_);
      return ERROR_SUCCESS;
    }

    DWORD HandOver(const void* in, DWORD inLength, void* out, DWORD outLength,
                   DWORD* returned) override {
      const DWORD r = drivers::HandOverCompletedUrbs(&o_->completed, o_->event, in, inLength,
                                                     out, outLength, returned, &o_->buffers);
      // Walks the records just written to the caller's buffer to log their ids in the order
      // delivered.
      if (r == ERROR_SUCCESS) {
        DWORD gap;
        std::memcpy(&gap, in, 4);
        const uint8_t* p = static_cast<const uint8_t*>(out);
        // Each record is gap bytes, a header and datasize bytes of data. With a gap of 8 the first
        // header lies at 8, and the next record begins at 8 plus the header size plus datasize.
        for (uint64_t pos = 0; pos + gap + sizeof(urb_container_header_t) <= *returned;) {
          urb_container_header_t h;
          std::memcpy(&h, p + pos + gap, sizeof h);
          o_->handedOver.push_back(h.irp_id);
          if (o_->handedOver.size() > SharedObject::kHandedOverKept) o_->handedOver.pop_front();
          pos += gap + sizeof h + h.datasize;
        }
      }
      return r;
    }

    // Makes no Refused check, so requests can be flushed even when the device is gone or set to
    // refuse submissions.
    void CancelAll() override {
      // Each request is taken off the queue before it is completed, oldest first, so the cancelled
      // records keep submission order.
      while (!o_->pending.empty()) {
        PendingUrb c = std::move(o_->pending.front());
        o_->pending.pop_front();
        c.CompleteWithStatus(ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
        w_->Complete(o_, std::move(c));
      }
      w_->CancelIsochronous(o_, 0, ZQ_STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }

    DWORD ConfigureDevice() override {
      if (o_->gone) return ERROR_DEVICE_NOT_CONNECTED;
      const auto& configs = o_->dev->model->Configurations();
      if (configs.empty()) return ERROR_GEN_FAILURE;
      Bytes none;
      // A standard SET_CONFIGURATION request (9) whose value is byte 5 of the first configuration
      // descriptor, bConfigurationValue. Later configurations are never chosen here.
      SetupPacket s{0, 9, configs[0][5], 0, 0};
      return o_->dev->model->Control(s, &none) == Xfer::kDone ? ERROR_SUCCESS
                                                               : ERROR_GEN_FAILURE;
    }

   private:
    // A device gone, or one told to refuse what it is sent.
    DWORD Refused() const {
      // Tested before the device is touched, so a departed device reports its absence rather than
      // an injected error. A zero refuseError means no fault, and callers carry on.
      if (o_->gone) return ERROR_DEVICE_NOT_CONNECTED;
      return o_->dev->refuseError;
    }

    World::Impl* w_;
    // A reference to the caller's pointer, which is enough because the backend lives on the stack
    // for a single control call.
    const std::shared_ptr<SharedObject>& o_;
  };
  Device device(this, o);
  return drivers::SharedDeviceControl(device, code, in, inLength, out, outLength, returned);
}

}  // namespace usbsim
