// Trace of one URB container as it goes to the sharing driver or comes back: container
// header, URB header, the fields of the common URBs, a decoded setup packet and, for select
// configuration, every interface and pipe. Written at level 10 (level 3 with the debug flag),
// built in one 4096-character text; nothing is formatted unless that level is enabled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal/types.h"

// tag: names the source ("CZqUsbApi(phys)"); handle: printed with the direction (-1 when the
// device handle is not valid); container: header and URB, `length` bytes readable; answer:
// 1 for a completion; debug: non-zero logs at level 3 instead of 10.
void UrbContainerLog(const char* tag, int32_t handle, const void* container, size_t length,
                     BOOL answer, BOOL debug);
