// The device objects a driver world registers in the device namespace (the loader, host
// controllers, hubs, shared devices): each forwards its I/O controls to the world that made it
// for as long as that world exists, and answers ERROR_DEVICE_NOT_CONNECTED once it is gone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pal/devio.h"
#include "pal/errors.h"

namespace drivers {

template <class World>
class WorldFile : public pal::DeviceFile {
 public:
  // The world's handling of one I/O control on this object.
  using Control = std::function<DWORD(World& world, DWORD code, const void* in, DWORD inLength,
                                      void* out, DWORD outLength, DWORD* returned)>;

  WorldFile(std::weak_ptr<World> world, Control control)
      : world_(std::move(world)), control_(std::move(control)) {}

  DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      DWORD* returned) override {
    *returned = 0;
    std::shared_ptr<World> world = world_.lock();
    if (!world) return ERROR_DEVICE_NOT_CONNECTED;
    return control_(*world, code, in, inLength, out, outLength, returned);
  }

  std::shared_ptr<World> world() const { return world_.lock(); }

 private:
  std::weak_ptr<World> world_;
  Control control_;
};

// One driver for every name a world registers: at open time it asks the world installed then
// (`Current`) to open the name, so a name outlives no world; ERROR_FILE_NOT_FOUND when none is.
template <class World, std::shared_ptr<World> (*Current)()>
class WorldDriver : public pal::DeviceDriver {
 public:
  explicit WorldDriver(std::u16string name) : name_(std::move(name)) {}
  DWORD Open(DWORD, DWORD, DWORD, std::shared_ptr<pal::DeviceFile>* file) override {
    std::shared_ptr<World> world = Current();
    if (!world) return ERROR_FILE_NOT_FOUND;
    return world->OpenName(name_, file);
  }

 private:
  std::u16string name_;
};

// A hub's object: a class of its own so that the loader can tell a hub handle from any other
// and find the hub it names. Its I/O controls go to the world's HubControl for that hub.
template <class World, class Hub>
class HubFile : public WorldFile<World> {
 public:
  HubFile(std::weak_ptr<World> world, Hub hub)
      : WorldFile<World>(std::move(world),
                         [hub](World& w, DWORD code, const void* in, DWORD inLength, void* out,
                               DWORD outLength, DWORD* returned) {
                           return w.HubControl(hub, code, in, inLength, out, outLength, returned);
                         }),
        hub_(std::move(hub)) {}
  const Hub& hub() const { return hub_; }

 private:
  Hub hub_;
};

}  // namespace drivers
