// The vendor-name table: USB vendor id -> vendor name, for the default device name when a
// device gives no product string. A few vendors have names the system fixes (listed here);
// every other name comes from a table generated at build time from the usb.ids data (Debian
// package usb.ids); tests install a small table of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct UsbVendorEntry {
  uint16_t vid;
  uint32_t nameOffset;  // into the table's blob of NUL-terminated UTF-8 names
};

class UsbVendorTable {
 public:
  // entries sorted by vid, names a blob of namesSize bytes.
  constexpr UsbVendorTable(const UsbVendorEntry* entries, size_t count, const char* names,
                           size_t namesSize)
      : entries_(entries), count_(count), names_(names), namesSize_(namesSize) {}
  // The vendor's name, or an empty view when the table has none.
  std::string_view Find(uint16_t vid) const;
  // Whether the table has an entry for the vendor (its name may be empty).
  bool Lists(uint16_t vid) const;
  size_t size() const { return count_; }

 private:
  const UsbVendorEntry* entries_;
  size_t count_;
  const char* names_;
  size_t namesSize_;
};

// The table generated from usb.ids.
const UsbVendorTable& DefaultUsbVendorTable();
// The vendors whose names the system fixes; they are looked up before the usb.ids table.
const UsbVendorTable& ListedUsbVendorTable();
// The vendor's name in UTF-16 from the table in use (empty when none): the listed names, then
// usb.ids; a table installed for testing replaces both.
std::u16string GetUsbVendorName(uint16_t vid);
// Test seam: replaces the table in use; null restores the generated one.
void SetUsbVendorTableForTesting(const UsbVendorTable* table);
