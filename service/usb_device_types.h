// The USB device-type table: twelve rows that classify a device by the (class, subclass,
// protocol) triples of its interfaces. The type travels with device and rule records to the
// control programs, which pick an icon and a group from it.
//
// One constant table serves every caller (the engine on each arrival, the API records for
// rules and removed devices); InitDeviceTypeTable fills a caller's own copy with the same rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/zq_usbdev_id.h"

struct DeviceTypeEntry {
  int32_t nTypeId;
  int32_t nPriority;  // 12 down to 1; the row order already says it and lookups ignore it
  int16_t nClass;     // -1 = any
  int16_t nSubClass;  // -1 = any
  int16_t nProtocol;  // -1 = any
};

constexpr size_t kDeviceTypeCount = 12;
// The type of a device none of whose triples finds a more specific row.
constexpr int32_t kDeviceTypeOther = 11;

// The table in lookup order.
extern const DeviceTypeEntry g_DeviceTypeTable[kDeviceTypeCount];

// Writes the twelve rows into table.
void InitDeviceTypeTable(DeviceTypeEntry (&table)[kDeviceTypeCount]);

// The first row whose class, subclass and protocol each are -1 or equal to the argument (on
// 16-bit values); the last row (type 11) matches everything.
const DeviceTypeEntry& FindDeviceType(const DeviceTypeEntry (&table)[kDeviceTypeCount],
                                      uint16_t nClass, uint16_t nSubClass, uint16_t nProtocol);

// The smallest type id over the triples; 11 for an empty list.
int32_t GetDeviceType(const std::vector<DevClassTriple>& classes);
