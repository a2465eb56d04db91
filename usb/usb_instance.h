// UsbDevInstance: the plug manager's live record of one plugged device or one interface of a
// composite device. The manage thread creates it, hands it to the engine with the arrival
// report and deletes it after the removal report; CUsbDevice reads it in between.
#pragma once

#include <cstdint>
#include <vector>

#include "pal/types.h"
#include "usb/usb_defs.h"
#include "usb/usb_descriptors.h"
#include "usb/zq_usbdev_id.h"

struct UsbDevInstance {
  uint32_t nUniqId = 0xFFFFFFFFu;
  uint32_t nParentUniqId = 0xFFFFFFFFu;  // 0xFFFFFFFF for a whole device
  WCHAR szInstanceId[200] = {};
  // At creation only idVendor, idProduct, bcdDevice and the class bytes (from the ids); read
  // whole from the hub when the device is opened under the sharing driver.
  USB_DEVICE_DESCRIPTOR devDescr{};
  uint32_t nSharedState = 0;  // the last shared state reported to the engine
  UsbConfigMap configsByValue;
  std::vector<UsbConfigRecord> configs;  // in reading order
  std::vector<UsbStringEntry> strings;
  std::vector<DevClassTriple> classes;  // each triple once
  uint8_t speed = kUsbSpeedLow;
  uint32_t nInterface = 0xFFFFFFFFu;  // 0xFFFFFFFF for a whole device
  WCHAR szHubPath[260] = {};
  uint32_t nPort = 0;  // port on the parent hub
  uint64_t portPath = kNoPortPath;
  WCHAR szSerial[260] = {};      // from the instance id, or the hub's serial string
  WCHAR szDescSerial[260] = {};  // read through the sharing driver
  WCHAR szName[260] = {};
  uint32_t nDeviceType = 0;  // filled by the engine from the class triples

  // Back to the reset values (ids, lists and texts emptied).
  void Reset();
  // Adds a triple unless it is there already.
  void AddClass(const DevClassTriple& t);
  bool IsInterface() const { return nInterface != 0xFFFFFFFFu; }
};
