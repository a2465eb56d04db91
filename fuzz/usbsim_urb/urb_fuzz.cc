// URB execution: the first byte picks a configured model, the rest is one container.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/sim/models.h"
#include "drivers/sim/urb_exec.h"
#include "drivers/urb.h"
#include "drivers/usbioctl.h"
#include "pal/byte_order.h"

namespace {

// Bulk, interrupt and isochronous lengths above this are lowered to it. A model answers an
// IN request with as many bytes as it names (up to 64 MiB), and making, filling and copying
// those took most of the run; the paths past the cap are the same as below it.
constexpr uint32_t kLengthCap = 1u << 16;

void CapTransferLength(usbsim::Bytes* c) {
  constexpr size_t kHdr = sizeof(urb_container_header_t);
  constexpr size_t kLength = kHdr + offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength);
  if (c->size() < kLength + 4) return;
  const uint16_t function = pal::GetLe16(c->data() + kHdr + offsetof(_URB_HEADER, Function));
  if (function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
      function != URB_FUNCTION_ISOCH_TRANSFER) {
    return;
  }
  if (pal::GetLe32(c->data() + kLength) > kLengthCap) pal::PutLe32(c->data() + kLength, kLengthCap);
}

}  // namespace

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
  CapTransferLength(&container);
  // Twice: the second run sees whatever state the first left (FIFOs, halts, phases).
  usbsim::Bytes again = container;
  usbsim::ExecuteUrb(ctx, &container);
  usbsim::ExecuteUrb(ctx, &again);
  usbsim::CompleteUrbWithStatus(&again, 0xC0000120, 0xC0010000);
  return 0;
}
