// What the USB layer adds to the driver contract of drivers/usbioctl.h and drivers/urb.h.
#pragma once

#include <cstddef>

#include "drivers/urb.h"
#include "drivers/usbioctl.h"

// A GET_DESCRIPTOR container: header, URB, then the data area.
constexpr size_t kGetDescriptorDataOffset =
    sizeof(urb_container_header_t) + sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
static_assert(kGetDescriptorDataOffset == 160);
