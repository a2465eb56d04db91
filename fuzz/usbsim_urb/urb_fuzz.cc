// URB execution: the first byte picks a configured model, the rest is one container.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/sim/models.h"
#include "drivers/sim/urb_exec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  static const char* const kKinds[] = {"loopback", "storage", "hid", "composite", "twoconfig"};
  usbsim::ModelOptions options;
  options.serial = "FUZZ01";
  options.blocks = 16;
  auto model = usbsim::MakeModel(kKinds[data[0] % 5], options);
  usbsim::Bytes none;
  model->Control(usbsim::SetupPacket{0, 9, 1, 0, 0}, &none);
  usbsim::UrbContext ctx;
  ctx.model = model.get();
  ctx.deviceTag = 1;
  usbsim::Bytes container(data + 1, data + size);
  // Twice: the second run sees whatever state the first left (FIFOs, halts, phases).
  usbsim::Bytes again = container;
  usbsim::ExecuteUrb(ctx, &container);
  usbsim::ExecuteUrb(ctx, &again);
  usbsim::CompleteUrbWithStatus(&again, 0xC0000120, 0xC0010000);
  return 0;
}
