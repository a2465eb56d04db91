/*
 * Looks up the display name for a USB vendor id and returns it in UTF-16. A table is an array of
 * id and offset pairs, binary-searched by id, plus one blob of names that the offsets point into.
 * The table in use is chosen per call: an installed test table if there is one, else the small
 * listed table, else the generated one. The test pointer is atomic and not owned, so a table must
 * outlive its installation.
 */
#include "usb/usb_vendors.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "pal/text.h"

bool UsbVendorTable::Lists(uint16_t vid) const {
  const UsbVendorEntry* end = entries_ + count_;
  const UsbVendorEntry* it = std::lower_bound(
      entries_, end, vid, [](const UsbVendorEntry& e, uint16_t v) { return e.vid < v; });
  return it != end && it->vid == vid;
}

std::string_view UsbVendorTable::Find(uint16_t vid) const {
  const UsbVendorEntry* end = entries_ + count_;
  const UsbVendorEntry* it = std::lower_bound(
      entries_, end, vid, [](const UsbVendorEntry& e, uint16_t v) { return e.vid < v; });
  // An offset at or past the blob's end counts as no name, which also keeps the subtraction below
  // from wrapping.
  if (it == end || it->vid != vid || it->nameOffset >= namesSize_) return {};
  const char* s = names_ + it->nameOffset;
  return std::string_view(s, strnlen(s, namesSize_ - it->nameOffset));
}

namespace {

std::atomic<const UsbVendorTable*> g_table{nullptr};

// Names the system itself gives these vendors (an empty name: the system names none); they
// win over the usb.ids data, which names them differently. usb.ids fills in every vendor not
// listed here.
constexpr char kListedNames[] = "Hewlett Packard\0Future Technology Devices\0Microsoft\0";
// Must stay sorted by vid for the binary search. Offsets count each NUL: 15 letters + 1 = 16, then
// 25 + 1 more = 42. The last entry points at the literal's closing NUL, an empty name.
constexpr UsbVendorEntry kListedEntries[] = {
    {1008, 0}, {1027, 16}, {1118, 42}, {0x1234, sizeof kListedNames - 1}};
constexpr UsbVendorTable kListedTable(kListedEntries, std::size(kListedEntries), kListedNames,
                                      sizeof kListedNames);

}  // namespace

const UsbVendorTable& ListedUsbVendorTable() { return kListedTable; }

void SetUsbVendorTableForTesting(const UsbVendorTable* table) { g_table.store(table); }

std::u16string GetUsbVendorName(uint16_t vid) {
  const UsbVendorTable* t = g_table.load();
  std::string_view name;
  if (t) {
    name = t->Find(vid);
  } else {
    // Lists decides, not an empty result: 0x1234 is listed without a name and must not fall
    // through to usb.ids.
    name = kListedTable.Lists(vid) ? kListedTable.Find(vid) : DefaultUsbVendorTable().Find(vid);
  }
  return name.empty() ? std::u16string() : PalUtf8ToUtf16(name);
}
