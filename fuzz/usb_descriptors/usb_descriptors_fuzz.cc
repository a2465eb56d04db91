// Feeds arbitrary bytes to the readers of what devices and the sharing driver hand back:
// the configuration-descriptor parser, the container log (with level 10 on), the container
// view and the string lookup. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/common/all_levels_sink.h"
#include "usb/urb_container_log.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_instance.h"
#include "usb/usb_support.h"
#include "usb/zq_usb_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static kvfuzz::AllLevelsLogSink sink;
  usbsupport::SetLogSinkForTesting(&sink);
  const uint8_t which = data[0] % 4;
  // An exact-size copy, so a read past the end is caught.
  const size_t n = size - 1;
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[n ? n : 1]);
  if (n) std::memcpy(bytes.get(), data + 1, n);
  switch (which) {
    case 0: {
      UsbDevInstance inst;
      std::vector<uint8_t> indices;
      ParseConfDescr(bytes.get(), n, &inst, &indices, nullptr);
      UsbConfigMap map;
      ParseConfDescr(bytes.get(), n, nullptr, &indices, &map);
      break;
    }
    case 1:
      UrbContainerLog("fuzz", 1, bytes.get(), n, n & 1, FALSE);
      break;
    case 2: {
      _urb_container_t view(bytes.get(), n);
      size_t count = 0;
      for (const urb_container_header_t* h : view) count += h->datasize != 0;
      const _URB_HEADER* urb;
      const uint8_t* d;
      size_t dl;
      if (view.GetFirstUrb(&urb, &d, &dl) && dl) count += d[dl - 1];
      (void)count;
      break;
    }
    case 3: {
      std::vector<UsbStringEntry> list;
      size_t pos = 0;
      while (pos + 4 <= n) {
        size_t len = bytes[pos + 3];
        UsbStringEntry e;
        e.index = bytes[pos];
        e.langId = uint16_t(bytes[pos + 1] | (bytes[pos + 2] << 8));
        pos += 4;
        len = std::min(len, n - pos);
        e.desc.assign(bytes.get() + pos, bytes.get() + pos + len);
        pos += len;
        list.push_back(std::move(e));
      }
      WCHAR buf[8];
      for (int i = 0; i < 4; ++i) GetStringFromList(uint8_t(i), list, buf, 8);
      break;
    }
  }
  usbsupport::SetLogSinkForTesting(nullptr);
  return 0;
}
