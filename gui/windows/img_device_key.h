// DeviceKey: the vendor id, product id and revision that device-specific icons are kept and
// looked up by (the device images and the device metadata client share it).
#pragma once

#include <cstdint>
#include <tuple>

struct DeviceKey {
  uint16_t wVid = 0;
  uint16_t wPid = 0;
  uint16_t wRevision = 0;

  friend bool operator==(const DeviceKey& a, const DeviceKey& b) {
    return a.wVid == b.wVid && a.wPid == b.wPid && a.wRevision == b.wRevision;
  }
  // Vendor id first, then product id, then revision.
  friend bool operator<(const DeviceKey& a, const DeviceKey& b) {
    return std::tie(a.wVid, a.wPid, a.wRevision) < std::tie(b.wVid, b.wPid, b.wRevision);
  }
};
