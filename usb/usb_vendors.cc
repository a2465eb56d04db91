#include "usb/usb_vendors.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "pal/text.h"

std::string_view UsbVendorTable::Find(uint16_t vid) const {
  const UsbVendorEntry* end = entries_ + count_;
  const UsbVendorEntry* it = std::lower_bound(
      entries_, end, vid, [](const UsbVendorEntry& e, uint16_t v) { return e.vid < v; });
  if (it == end || it->vid != vid || it->nameOffset >= namesSize_) return {};
  const char* s = names_ + it->nameOffset;
  return std::string_view(s, strnlen(s, namesSize_ - it->nameOffset));
}

namespace {
std::atomic<const UsbVendorTable*> g_table{nullptr};
}

void SetUsbVendorTableForTesting(const UsbVendorTable* table) { g_table.store(table); }

std::u16string GetUsbVendorName(uint16_t vid) {
  const UsbVendorTable* t = g_table.load();
  std::string_view name = (t ? *t : DefaultUsbVendorTable()).Find(vid);
  return name.empty() ? std::u16string() : PalUtf8ToUtf16(name);
}
