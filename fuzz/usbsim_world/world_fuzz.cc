// The world language: any text either builds a world or is refused line by line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "drivers/sim/world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  // Nothing here listens for notifications or waits on a delayed completion, and a pump
  // thread started and ended per input was most of the run's time.
  static const bool once = (usbsim::World::SetNoPumpForTesting(true), true);
  (void)once;
  auto world = usbsim::World::Create();
  std::string error;
  world->ApplyText(std::string(reinterpret_cast<const char*>(data), size), &error);
  world->List();
  std::vector<pal::DEVINST> nodes;
  world->DeviceSetup()->EnumerateNodes(u"USB", &nodes);
  return 0;
}
