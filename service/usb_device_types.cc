/*
 * Sorts a USB device into one of twelve numbered types. Each class triple of the device takes the
 * first table row that fits it, and the device gets the lowest row id among its triples, so rows
 * nearer the top win.
 */
#include "service/usb_device_types.h"

#include <algorithm>

const DeviceTypeEntry g_DeviceTypeTable[kDeviceTypeCount] = {
    {0, 12, 3, -1, 1},       // HID keyboard
    {1, 11, 3, -1, 2},       // HID mouse
    {2, 10, 14, -1, -1},     // video
    {3, 9, 1, -1, -1},       // audio
    {4, 8, 6, -1, -1},       // still image
    {5, 7, 8, 4, -1},        // mass storage, UFI (floppy)
    {6, 6, 8, -1, -1},       // mass storage
    {7, 5, 7, -1, -1},       // printer
    {8, 4, 11, -1, -1},      // smart card
    {9, 3, 255, 255, 255},   // vendor specific
    {10, 2, 3, -1, -1},      // other HID
    {11, 1, -1, -1, -1},     // anything else
};

void InitDeviceTypeTable(DeviceTypeEntry (&table)[kDeviceTypeCount]) {
  std::copy(std::begin(g_DeviceTypeTable), std::end(g_DeviceTypeTable), table);
}

namespace {
// An argument of 0xFFFF is no wildcard: it fits only a column that holds -1.
bool FieldMatches(int16_t rowValue, uint16_t value) {
  return rowValue == -1 || static_cast<uint16_t>(rowValue) == value;
}
}  // namespace

const DeviceTypeEntry& FindDeviceType(const DeviceTypeEntry (&table)[kDeviceTypeCount],
                                      uint16_t nClass, uint16_t nSubClass, uint16_t nProtocol) {
  for (const DeviceTypeEntry& row : table) {
    if (FieldMatches(row.nClass, nClass) && FieldMatches(row.nSubClass, nSubClass) &&
        FieldMatches(row.nProtocol, nProtocol))
      return row;
  }
  return table[kDeviceTypeCount - 1];
}

// A headset with an audio interface (class 1, row 3) and a keyboard interface (class 3, protocol
// 1, row 0) gets min(3, 0) = 0, whatever the order of the triples.
int32_t GetDeviceType(const std::vector<DevClassTriple>& classes) {
  int32_t type = kDeviceTypeOther;
  for (const DevClassTriple& t : classes) {
    const DeviceTypeEntry& row = FindDeviceType(g_DeviceTypeTable, t.Class, t.SubClass, t.Protocol);
    type = std::min(type, row.nTypeId);
  }
  return type;
}
