// Simulated USB devices: each model owns its descriptors and answers control and data
// transfers the way the real device class does. The sharing driver (world.cc) turns URBs
// into these transfers; hubs read the descriptors directly.
//
// Models are not thread-safe: the world calls them under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pal/types.h"
#include "drivers/usb_completion_records.h"
#include "drivers/usbioctl.h"

namespace usbsim {

using Bytes = std::vector<uint8_t>;

// Speeds as the USB layer numbers them: 1 low, 2 full, 3 high, 4 super.
enum Speed : BYTE { kLowSpeed = 1, kFullSpeed = 2, kHighSpeed = 3, kSuperSpeed = 4 };

struct SetupPacket {
  BYTE bmRequestType = 0;
  BYTE bRequest = 0;
  WORD wValue = 0;
  WORD wIndex = 0;
  WORD wLength = 0;
  bool In() const { return (bmRequestType & 0x80) != 0; }
  BYTE Type() const { return (bmRequestType >> 5) & 3; }       // 0 std, 1 class, 2 vendor
  BYTE Recipient() const { return bmRequestType & 0x1F; }      // 0 dev, 1 iface, 2 ep, 3 other
};

// Result of one transfer.
enum class Xfer { kDone, kStall, kPending, kNotSupported };

// One packet of an isochronous transfer as the bus's frame clock runs it: one packet per
// 1 ms frame.
struct IsochPacket {
  unsigned long long frame = 0;  // the frame the packet goes in
  DWORD room = 0;                // IN: the packet's size
  Bytes data;                    // OUT: the bytes sent; IN: what the device gave (<= room)
  ULONG status = 0;              // the packet's USBD status (0: good)
};

struct ModelOptions;

class UsbDeviceModel {
 public:
  virtual ~UsbDeviceModel() = default;

  // Model name as the world file names it ("loopback", "storage", ...).
  virtual std::string Kind() const = 0;

  const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const { return device_; }
  // Configuration descriptors in index order (whole, wTotalLength bytes each).
  const std::vector<Bytes>& Configurations() const { return configs_; }
  // String descriptor (index 0 = language list) or null.
  const Bytes* StringDescriptor(BYTE index, WORD language) const;
  // Any descriptor a GET_DESCRIPTOR from the device gives (device, configuration, string;
  // class descriptors through ClassDescriptor). False when there is none.
  bool GetDescriptor(BYTE type, BYTE index, WORD language, Bytes* out) const;

  Speed speed() const { return speed_; }
  const std::string& serial() const { return serial_; }
  bool IsHub() const { return device_.bDeviceClass == 9; }
  // Interfaces of configuration 1 (number, class, subclass, protocol), for the interface
  // nodes of a composite device and the compatible ids.
  struct InterfaceInfo {
    BYTE number, cls, subClass, protocol;
  };
  std::vector<InterfaceInfo> Interfaces() const;
  // A composite device gets one node per interface (device class 0 or 0xEF with several
  // interfaces in its first configuration).
  bool IsComposite() const;

  BYTE currentConfiguration() const { return currentConfig_; }
  // Alternate settings selected by interface number (interfaces never set are absent).
  const std::map<BYTE, BYTE>& alternateSettings() const { return altSettings_; }

  // Control transfer. For OUT, data holds what the host sent; for IN, the model writes at most
  // setup.wLength bytes into data.
  Xfer Control(const SetupPacket& setup, Bytes* data);
  // Bulk or interrupt transfer on endpoint ep (bit 7 = IN). For OUT, data holds the bytes;
  // for IN, the model writes at most length bytes. kPending: nothing to give yet; the world
  // asks again after the next event (Poke).
  Xfer Transfer(BYTE ep, Bytes* data, DWORD length);
  // The sharing driver's data buffers for the transfer about to run (null: none): storage a
  // transfer gives up (an IN buffer replaced by a stored block, stored blocks read to the end)
  // goes back there, and storage it needs anew comes from there.
  void LendBuffers(drivers::UsbDataBufferPool* pool) { buffers_ = pool; }
  // Isochronous transfer as a whole, without a frame clock: OUT data holds the bytes, IN
  // the model writes at most length bytes.
  virtual Xfer Isochronous(BYTE ep, Bytes* data, DWORD length) { return Xfer::kNotSupported; }
  // The USBD status of packet `index` of the isochronous transfer just done on ep (0: the
  // packet is good). A failed IN packet still reports the bytes it got.
  virtual ULONG IsochPacketStatus(BYTE /*ep*/, ULONG /*index*/) { return 0; }
  // Isochronous transfer packet by packet, each in its frame (the sharing driver runs it once
  // its last frame has passed). The default runs Isochronous on the whole transfer and lays
  // the IN bytes over the packets in order; a model whose data follows the frame clock
  // overrides it.
  virtual Xfer IsochronousPackets(BYTE ep, std::vector<IsochPacket>* packets);

  // Port reset or re-enumeration: back to the unconfigured state, halts cleared.
  virtual void Reset();
  // Endpoint halt (stall) state.
  void SetHalt(BYTE ep, bool halted);
  bool IsHalted(BYTE ep) const { return halted_.count(ep) != 0; }
  // Test and fault hook: the next transfer on ep stalls.
  void StallNext(BYTE ep) { stallNext_.insert(ep); }

  // Scripted input (HID reports, ...); false when the model takes none.
  virtual bool QueueInput(const Bytes& data) { return false; }

 protected:
  UsbDeviceModel() = default;
  // Builders used by the models' constructors.
  void SetDevice(WORD vid, WORD pid, WORD bcdDevice, BYTE cls, BYTE subClass, BYTE protocol,
                 BYTE maxPacket0, WORD bcdUsb);
  void SetStrings(const std::string& manufacturer, const std::string& product,
                  const std::string& serial);
  void AddConfiguration(const Bytes& descriptor);  // header with wTotalLength filled in
  void SetSpeed(Speed speed) { speed_ = speed; }
  // Device descriptor and strings of one of our own models: the options' vendor, product,
  // revision and texts where given, else the model's defaults (maker "Kelvard Labs").
  void SetOwnIdentity(const ModelOptions& o, WORD defaultPid, BYTE cls, BYTE maxPacket0,
                      WORD bcdUsb, const char* defaultProduct);

  // Class and vendor requests (standard requests are handled by the base).
  virtual Xfer ClassOrVendor(const SetupPacket& setup, Bytes* data) { return Xfer::kStall; }
  // Class-specific descriptors (HID report descriptor, ...), asked with a standard
  // GET_DESCRIPTOR to an interface.
  virtual bool ClassDescriptor(BYTE type, BYTE index, WORD wIndex, Bytes* out) const {
    return false;
  }
  // Data transfers once halts are checked.
  virtual Xfer DoTransfer(BYTE ep, Bytes* data, DWORD length) { return Xfer::kStall; }
  drivers::UsbDataBufferPool* buffers_ = nullptr;  // lent for one transfer, see LendBuffers
  virtual void OnConfigured(BYTE value) {}
  // An alternate setting was selected (SET_INTERFACE).
  virtual void OnAlternateSetting(BYTE number, BYTE alternate) {}

  bool HasEndpoint(BYTE ep) const;

  USB_DEVICE_DESCRIPTOR device_{};
  std::vector<Bytes> configs_;
  std::map<std::pair<BYTE, WORD>, Bytes> strings_;
  Speed speed_ = kHighSpeed;
  std::string serial_;
  BYTE currentConfig_ = 0;
  std::map<BYTE, BYTE> altSettings_;
  std::set<BYTE> halted_;
  std::set<BYTE> stallNext_;
};

// Descriptor builders.
Bytes ConfigHeader(BYTE value, BYTE numInterfaces, BYTE iConfiguration, BYTE attributes,
                   BYTE maxPower);
Bytes InterfaceDescriptor(BYTE number, BYTE alt, BYTE numEndpoints, BYTE cls, BYTE subClass,
                          BYTE protocol, BYTE iInterface = 0);
Bytes EndpointDescriptor(BYTE address, BYTE attributes, WORD maxPacket, BYTE interval);
Bytes StringDescriptorFromUtf8(const std::string& text);
void Append(Bytes* to, const Bytes& more);

// Common construction parameters; zero vid/pid take the model's defaults.
struct ModelOptions {
  WORD vid = 0;
  WORD pid = 0;
  WORD bcdDevice = 0;
  std::string serial;           // empty: no serial string (the instance id is location-based)
  std::string manufacturer;
  std::string product;
  Speed speed = kHighSpeed;
  DWORD blocks = 2048;          // storage: number of 512-byte blocks
};

// Vendor-class bulk loopback: EP 0x01 OUT echoes to EP 0x81 IN; EP 0x82 IN is a pattern
// source (byte i = (seed + i) & 0xFF). Vendor requests: 0x01 IN reads back wValue/wIndex and
// the serial; 0x02 OUT stores up to 64 bytes that 0x03 IN returns; 0x04 sets the pattern
// seed from wValue; 0x05 stalls endpoint wIndex on its next transfer; 0x06 IN returns wLength
// bytes of the pattern.
std::shared_ptr<UsbDeviceModel> MakeLoopbackDevice(const ModelOptions& options);
// Bulk-only mass storage over a RAM disk (class 8/6/0x50; EP 0x02 OUT, EP 0x81 IN).
std::shared_ptr<UsbDeviceModel> MakeMassStorageDevice(const ModelOptions& options);
// HID with an interrupt IN endpoint (0x81) that gives the queued reports in order.
std::shared_ptr<UsbDeviceModel> MakeHidDevice(const ModelOptions& options);
// Composite: interface 0 HID (EP 0x81 interrupt), interface 1 vendor bulk loopback
// (EP 0x02 OUT -> EP 0x82 IN).
std::shared_ptr<UsbDeviceModel> MakeCompositeDevice(const ModelOptions& options);
// Two configurations: 1 = vendor bulk loopback (EP 0x01/0x81), 2 = one interrupt IN (0x83).
std::shared_ptr<UsbDeviceModel> MakeTwoConfigDevice(const ModelOptions& options);
// External hub (class 9) with `ports` ports; its descriptors only.
std::shared_ptr<UsbDeviceModel> MakeHubDevice(const ModelOptions& options, BYTE ports);
// By kind name; null for an unknown kind.
std::shared_ptr<UsbDeviceModel> MakeModel(const std::string& kind, const ModelOptions& options);

}  // namespace usbsim
