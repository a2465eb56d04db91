// The texts a device node gives the plug manager, from the input, through whole scans: a
// simulated world with a few devices (a hub among them) stands behind a setup interface that
// puts the input's texts in place of the nodes' own: instance ids (consistently, so that the
// manager can look a node up by the text it was given), hardware ids, compatible ids and
// location texts. Input as device_ids's: one byte whose bits pick the fields replaced (bit 0
// instance id, 1 hardware ids, 2 compatible ids, 3 location), then UTF-16LE texts separated by
// U+FFFF; node n takes text n % count. A new manager then scans twice (arrival, then no change)
// and is destroyed. (device_ids runs the same texts through the parsing alone, far faster.)
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "drivers/sim/world.h"
#include "fuzz/common/all_levels_sink.h"
#include "fuzz/common/fuzz_root.h"
#include "fuzz/device_ids/text_setup.h"
#include "pal/setupapi.h"
#include "usb/plug_events.h"
#include "usb/plug_unplug_manager.h"
#include "usb/usb_support.h"

namespace {

class Events : public IUsbPlugEvents {
 public:
  void OnDevicePlugged(UsbDevInstance* i, BOOL) override {
    // Touch what the manager filled in from the texts.
    volatile size_t n = 0;
    for (WCHAR c : i->szInstanceId) n = n + c;
    for (WCHAR c : i->szSerial) n = n + c;
  }
  void OnDeviceUnplugged(uint32_t) override {}
  void ApplyRuleToDevices() override {}
};

// The settings a service without any of its values set reads, without reading the registry
// on every input (they are not what is fuzzed here).
class Settings : public IPlugSettings {
 public:
  DWORD GetObtainAddress() override { return 1; }
  BOOL GetDoNotObtainDeviceName() override { return 1; }
  BOOL GetRemoveSerial(std::vector<uint8_t>*) override { return FALSE; }
};

struct Setup {
  Setup() {
    world = usbsim::World::Create();
    std::string error;
    if (!world->ApplyText("hcd 0 ports=4\n"
                          "hub hub1 at=0:2 ports=4\n"
                          "device loop1 model=loopback at=0:3 serial=LB000001\n"
                          "device comp1 model=composite at=0:2.1\n"
                          "device kbd1 model=hid at=0:1 speed=full\n",
                          &error) ||
        world->Install() != 0)
      abort();
    texts = std::make_shared<kvfuzz::TextSetup>(pal::GetDeviceSetup());
    pal::SetDeviceSetup(texts);
  }
  kvfuzz::FuzzRoot root;
  std::shared_ptr<usbsim::World> world;
  std::shared_ptr<kvfuzz::TextSetup> texts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::AllLevelsLogSink sink;
  static Setup* setup = new Setup();  // the world lives for the whole run
  usbsupport::SetLogSinkForTesting(&sink);
  if (size < 1) return 0;
  std::vector<std::u16string> texts(1);
  for (size_t i = 1; i + 1 < size; i += 2) {
    char16_t c = char16_t(data[i] | (data[i + 1] << 8));
    if (c == u'\xFFFF')
      texts.emplace_back();
    else
      texts.back().push_back(c);
  }
  setup->texts->Set(data[0], std::move(texts));
  Events events;
  Settings settings;
  {
    CPlugUnplugManager manager(&events, &settings);
    manager.ManageCycle();
    manager.ManageCycle();
  }
  setup->texts->Set(0, {});
  return 0;
}
