// The simulated device models.
#include "drivers/sim/models.h"

#include <algorithm>
#include <cstring>

#include "drivers/sim/model_audio.h"

namespace usbsim {

namespace {

constexpr BYTE kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6,
               kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10,
               kSetInterface = 11;
constexpr WORD kEndpointHalt = 0;

void Put16(Bytes* b, WORD v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

// Shortens only: an answer smaller than asked for stays as it is, a normal short transfer in USB.
void Clip(Bytes* data, DWORD length) {
  if (data->size() > length) data->resize(length);
}

// A loopback FIFO kept as the blocks the OUT transfers brought: a write costs one move (small
// writes join the last block), a read that takes a whole block moves it back out.
class ByteFifo {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    blocks_.clear();
    head_ = 0;
    size_ = 0;
  }
  // Takes the OUT stage's bytes; *data is left empty.
  void Push(Bytes* data) {
    if (data->empty()) return;
    // Counted before the bytes leave *data, whose size is gone after the move.
    size_ += data->size();
    // Joining small writes bounds the per-block overhead when a peer writes a byte at a time.
    if (data->size() < kSmall && !blocks_.empty() &&
        blocks_.back().size() + data->size() <= kJoinLimit) {
      // The last block may also be the front one, already partly read; appending is still right,
      // because head_ counts from the block's start.
      Bytes& back = blocks_.back();
      back.insert(back.end(), data->begin(), data->end());
      data->clear();
      return;
    }
    blocks_.push_back(std::move(*data));
    // A moved-from vector has no promised content; clear makes it surely empty for the caller.
    data->clear();
  }
  // Up to `length` bytes from the front into *out. With a pool, the storage *out gives up
  // and every block read to its end go back to it, and a joined read takes its buffer from it,
  // so that a stream of writes and reads of any sizes keeps reusing the same memory.
  void Pop(Bytes* out, size_t length, drivers::UsbDataBufferPool* pool) {
    // The FIFO must not be empty, as front() is used below without a check; ReadFromFifo sees to
    // that.
    const size_t n = std::min(length, size_);
    // The path without copying: the read must start at a block's first byte and end at its last.
    // Blocks are never empty, so a read of length 0 does not land here.
    if (head_ == 0 && blocks_.front().size() == n) {
      if (pool) pool->Give(std::move(*out));
      *out = std::move(blocks_.front());
      blocks_.pop_front();
      size_ -= n;
      return;
    }
    if (pool && out->capacity() < n) {
      pool->Give(std::move(*out));
      *out = pool->Take(n);
    }
    out->clear();
    out->reserve(n);
    while (out->size() < n) {
      Bytes& b = blocks_.front();
      // With blocks of 100 and 50 bytes, a read of 120 takes 100, drops that block, then takes 20
      // and leaves head_ at 20, with 30 bytes to go.
      const size_t take = std::min(n - out->size(), b.size() - head_);
      out->insert(out->end(), b.begin() + head_, b.begin() + head_ + take);
      head_ += take;
      if (head_ == b.size()) {
        // The block's storage is handed over before pop_front, which destroys the vector b refers
        // to.
        if (pool) pool->Give(std::move(b));
        blocks_.pop_front();
        head_ = 0;
      }
    }
    size_ -= n;
  }

 private:
  static constexpr size_t kSmall = 4096;
  static constexpr size_t kJoinLimit = 64u << 10;
  std::deque<Bytes> blocks_;
  size_t head_ = 0;  // bytes of the front block already read
  size_t size_ = 0;
};

// An IN transfer from a loopback FIFO: up to `length` bytes, pending while it is empty.
Xfer ReadFromFifo(ByteFifo* fifo, Bytes* data, DWORD length, drivers::UsbDataBufferPool* pool) {
  // An empty FIFO answers pending rather than with zero bytes, so a reader waits for the next OUT
  // transfer instead of seeing a short one.
  if (fifo->empty()) return Xfer::kPending;
  fifo->Pop(data, length, pool);
  return Xfer::kDone;
}

}  // namespace

void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

Bytes ConfigHeader(BYTE value, BYTE numInterfaces, BYTE iConfiguration, BYTE attributes,
                   BYTE maxPower) {
  // The two zeros are the total length, unknown until the interfaces and endpoints are appended;
  // AddConfiguration fills them in.
  return Bytes{9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, numInterfaces, value, iConfiguration,
               attributes, maxPower};
}

Bytes InterfaceDescriptor(BYTE number, BYTE alt, BYTE numEndpoints, BYTE cls, BYTE subClass,
                          BYTE protocol, BYTE iInterface) {
  return Bytes{9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alt, numEndpoints, cls, subClass,
               protocol, iInterface};
}

Bytes EndpointDescriptor(BYTE address, BYTE attributes, WORD maxPacket, BYTE interval) {
  return Bytes{7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes,
               static_cast<uint8_t>(maxPacket), static_cast<uint8_t>(maxPacket >> 8), interval};
}

Bytes StringDescriptorFromUtf8(const std::string& text) {
  Bytes b{0, USB_STRING_DESCRIPTOR_TYPE};
  for (unsigned char c : text) {  // the models' texts are ASCII
    // The length field is one byte and each character takes two, so 254 is the largest even size:
    // 2 + 126 * 2. Longer text is cut after 126 characters.
    if (b.size() + 2 > 254) break;
    Put16(&b, c);
  }
  b[0] = static_cast<uint8_t>(b.size());
  return b;
}

// ---------------------------------------------------------------------------------------------
// Base model.

void UsbDeviceModel::SetDevice(WORD vid, WORD pid, WORD bcdDevice, BYTE cls, BYTE subClass,
                               BYTE protocol, BYTE maxPacket0, WORD bcdUsb) {
  // Clears the string indexes and the configuration count too, so SetDevice has to run before
  // SetStrings and AddConfiguration.
  device_ = USB_DEVICE_DESCRIPTOR{};
  device_.bLength = 18;
  device_.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
  device_.bcdUSB = bcdUsb;
  device_.bDeviceClass = cls;
  device_.bDeviceSubClass = subClass;
  device_.bDeviceProtocol = protocol;
  device_.bMaxPacketSize0 = maxPacket0;
  device_.idVendor = vid;
  device_.idProduct = pid;
  device_.bcdDevice = bcdDevice;
}

void UsbDeviceModel::SetStrings(const std::string& manufacturer, const std::string& product,
                                const std::string& serial) {
  // String 0 is the list of languages, here just 0x0409 (US English). It is stored under language
  // 0, and StringDescriptor looks it up there whatever language the host names.
  strings_[{0, 0}] = Bytes{4, USB_STRING_DESCRIPTOR_TYPE, 0x09, 0x04};
  // Indexes are given out without holes: with no manufacturer the product gets 1. A missing string
  // leaves its index in the device descriptor at 0, which means none.
  BYTE next = 1;
  if (!manufacturer.empty()) {
    device_.iManufacturer = next;
    strings_[{next++, 0x0409}] = StringDescriptorFromUtf8(manufacturer);
  }
  if (!product.empty()) {
    device_.iProduct = next;
    strings_[{next++, 0x0409}] = StringDescriptorFromUtf8(product);
  }
  serial_ = serial;
  if (!serial.empty()) {
    device_.iSerialNumber = next;
    strings_[{next++, 0x0409}] = StringDescriptorFromUtf8(serial);
  }
}

void UsbDeviceModel::AddConfiguration(const Bytes& descriptor) {
  Bytes d = descriptor;
  // Writes the total length, low byte first, into bytes 2 and 3. The descriptor must be complete
  // by now; anything appended later would lie outside the length the host reads.
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  configs_.push_back(std::move(d));
  device_.bNumConfigurations = static_cast<BYTE>(configs_.size());
}

const Bytes* UsbDeviceModel::StringDescriptor(BYTE index, WORD language) const {
  auto it = strings_.find({index, index == 0 ? WORD{0} : language});
  if (it == strings_.end()) return nullptr;
  return &it->second;
}

bool UsbDeviceModel::GetDescriptor(BYTE type, BYTE index, WORD language, Bytes* out) const {
  switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE: {
      // Sent byte for byte as it lies in memory, so the struct must have the layout used on the
      // wire.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&device_);
      out->assign(p, p + sizeof device_);
      return true;
    }
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      if (index >= configs_.size()) return false;
      *out = configs_[index];
      return true;
    case USB_STRING_DESCRIPTOR_TYPE: {
      const Bytes* s = StringDescriptor(index, language);
      if (!s) return false;
      *out = *s;
      return true;
    }
    default:
      return false;
  }
}

std::vector<UsbDeviceModel::InterfaceInfo> UsbDeviceModel::Interfaces() const {
  std::vector<InterfaceInfo> out;
  if (configs_.empty()) return out;
  const Bytes& c = configs_[0];
  // Steps from descriptor to descriptor by the length byte each begins with. A length below 2 ends
  // the walk; a 0 would otherwise keep it on one spot for ever. Only alternate setting 0 is
  // listed, so an interface with several settings appears once.
  for (size_t pos = 9; pos + 2 <= c.size() && c[pos] >= 2; pos += c[pos]) {
    if (c[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && pos + 9 <= c.size() && c[pos + 3] == 0) {
      out.push_back(InterfaceInfo{c[pos + 2], c[pos + 5], c[pos + 6], c[pos + 7]});
    }
  }
  return out;
}

bool UsbDeviceModel::IsComposite() const {
  // Class 0 leaves the class to the interfaces, and 0xEF is the miscellaneous class used with
  // interface associations. The audio model, class 0 with three interfaces, is composite; the RAM
  // disk with one is not.
  return (device_.bDeviceClass == 0 || device_.bDeviceClass == 0xEF) && Interfaces().size() > 1;
}

bool UsbDeviceModel::HasEndpoint(BYTE ep) const {
  BYTE value = currentConfig_;
  for (const Bytes& c : configs_) {
    // Byte 5 is the configuration's value, not its position in configs_. Endpoints of every
    // alternate setting count, so a model that cares about the selected setting has to check it
    // itself, as AudioDeviceModel does.
    if (c.size() < 9 || c[5] != value) continue;
    for (size_t pos = 9; pos + 2 <= c.size() && c[pos] >= 2; pos += c[pos]) {
      if (c[pos + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && pos + 7 <= c.size() && c[pos + 2] == ep) {
        return true;
      }
    }
  }
  return false;
}

Xfer UsbDeviceModel::IsochronousPackets(BYTE ep, std::vector<IsochPacket>* packets) {
  const bool in = (ep & 0x80) != 0;
  Bytes data;
  DWORD length = 0;
  for (const IsochPacket& p : *packets) {
    if (in) {
      length += p.room;
    } else {
      data.insert(data.end(), p.data.begin(), p.data.end());
    }
  }
  // For a model with no frame clock: the packets are run as a single transfer, OUT data joined in
  // order or IN room added up. If that stalls or pends, the packets are left as they were.
  if (!in) length = static_cast<DWORD>(data.size());
  Xfer x = Isochronous(ep, &data, length);
  if (x != Xfer::kDone) return x;
  size_t at = 0;
  for (ULONG i = 0; i < packets->size(); ++i) {
    IsochPacket& p = (*packets)[i];
    if (in) {
      const size_t n = at < data.size() ? std::min<size_t>(p.room, data.size() - at) : 0;
      p.data.assign(data.begin() + at, data.begin() + at + n);
      at += p.room;
    }
    p.status = IsochPacketStatus(ep, i);
  }
  return Xfer::kDone;
}

// Back to the unconfigured state, where Transfer stalls until a configuration is set. Models that
// override this call it first and then drop what they hold themselves.
void UsbDeviceModel::Reset() {
  currentConfig_ = 0;
  altSettings_.clear();
  halted_.clear();
  stallNext_.clear();
}

void UsbDeviceModel::SetHalt(BYTE ep, bool halted) {
  if (halted) {
    halted_.insert(ep);
  } else {
    halted_.erase(ep);
    // Clearing a halt also withdraws a stall that was armed but not yet used; the next transfer
    // would otherwise halt the endpoint again.
    stallNext_.erase(ep);
  }
}

Xfer UsbDeviceModel::Control(const SetupPacket& setup, Bytes* data) {
  if (setup.Type() != 0) {
    Xfer x = ClassOrVendor(setup, data);
    // Models may answer with more than the host asked for; the cut to wLength happens here for all
    // of them.
    if (x == Xfer::kDone && setup.In()) Clip(data, setup.wLength);
    return x;
  }
  switch (setup.bRequest) {
    case kGetDescriptor: {
      if (!setup.In()) return Xfer::kStall;
      BYTE type = static_cast<BYTE>(setup.wValue >> 8);
      BYTE index = static_cast<BYTE>(setup.wValue);
      Bytes d;
      // Recipient 0 is the device. A request to another recipient, such as an interface, goes to
      // the model's ClassDescriptor, which is how a HID report descriptor is fetched.
      bool found = setup.Recipient() == 0 ? GetDescriptor(type, index, setup.wIndex, &d)
                                          : ClassDescriptor(type, index, setup.wIndex, &d);
      if (!found) return Xfer::kStall;
      // Hosts commonly read the first 9 bytes of a configuration to learn its total length, then
      // ask again for all of it.
      Clip(&d, setup.wLength);
      *data = std::move(d);
      return Xfer::kDone;
    }
    case kGetConfiguration:
      *data = Bytes{currentConfig_};
      Clip(data, setup.wLength);
      return Xfer::kDone;
    case kSetConfiguration: {
      BYTE value = static_cast<BYTE>(setup.wValue);
      // 0 is valid and unconfigures the device. An unknown value stalls before anything has
      // changed.
      if (value != 0) {
        bool known = false;
        for (const Bytes& c : configs_) known = known || (c.size() >= 9 && c[5] == value);
        if (!known) return Xfer::kStall;
      }
      currentConfig_ = value;
      // Setting a configuration, even the current one, returns each interface to alternate setting
      // 0 and clears the halts. The hook comes last, so it sees the new state.
      altSettings_.clear();
      halted_.clear();
      OnConfigured(value);
      data->clear();
      return Xfer::kDone;
    }
    case kGetInterface:
      // Past this check, an interface not set so far reads as 0, because the map adds a zero entry
      // for it.
      if (currentConfig_ == 0) return Xfer::kStall;
      *data = Bytes{altSettings_[static_cast<BYTE>(setup.wIndex)]};
      Clip(data, setup.wLength);
      return Xfer::kDone;
    case kSetInterface:
      if (currentConfig_ == 0) return Xfer::kStall;
      altSettings_[static_cast<BYTE>(setup.wIndex)] = static_cast<BYTE>(setup.wValue);
      OnAlternateSetting(static_cast<BYTE>(setup.wIndex), static_cast<BYTE>(setup.wValue));
      data->clear();
      return Xfer::kDone;
    case kGetStatus: {
      WORD status = 0;
      // Bit 0 is the halt state of an endpoint; a device or an interface reports 0.
      if (setup.Recipient() == 2) status = IsHalted(static_cast<BYTE>(setup.wIndex)) ? 1 : 0;
      data->clear();
      Put16(data, status);
      Clip(data, setup.wLength);
      return Xfer::kDone;
    }
    case kClearFeature:
    case kSetFeature:
      // Any other feature is acknowledged without effect, so a host that sets remote wakeup, for
      // example, does not see an error.
      if (setup.Recipient() == 2 && setup.wValue == kEndpointHalt) {
        SetHalt(static_cast<BYTE>(setup.wIndex), setup.bRequest == kSetFeature);
      }
      data->clear();
      return Xfer::kDone;
    default:
      return Xfer::kStall;
  }
}

Xfer UsbDeviceModel::Transfer(BYTE ep, Bytes* data, DWORD length) {
  if (currentConfig_ == 0 || !HasEndpoint(ep)) return Xfer::kStall;
  // An armed stall fires once but turns into a lasting halt: this transfer and the following ones
  // stall until the host clears the halt, or a reset or new configuration does.
  if (stallNext_.count(ep)) {
    stallNext_.erase(ep);
    halted_.insert(ep);
  }
  if (IsHalted(ep)) return Xfer::kStall;
  Xfer x = DoTransfer(ep, data, length);
  if (x == Xfer::kDone && (ep & 0x80)) Clip(data, length);
  return x;
}

// ---------------------------------------------------------------------------------------------
void UsbDeviceModel::SetOwnIdentity(const ModelOptions& o, WORD defaultPid, BYTE cls,
                                    BYTE maxPacket0, WORD bcdUsb, const char* defaultProduct) {
  // 0 and empty text mean "use the default", so an option cannot ask for an id of 0. The serial
  // has no default: left empty, the device has none.
  SetDevice(o.vid ? o.vid : 0x1D5C, o.pid ? o.pid : defaultPid, o.bcdDevice ? o.bcdDevice : 0x0100,
            cls, 0, 0, maxPacket0, bcdUsb);
  SetStrings(o.manufacturer.empty() ? "Kelvard Labs" : o.manufacturer,
             o.product.empty() ? defaultProduct : o.product, o.serial);
}

// ---------------------------------------------------------------------------------------------
// Bulk loopback.

namespace {

// What is written to EP 0x01 comes back on EP 0x81 in the same order, while EP 0x82 gives an
// endless pattern with no writer needed. Vendor requests on endpoint 0 echo values, store a few
// bytes, set the pattern's seed and arm a stall.
class LoopbackDevice : public UsbDeviceModel {
 public:
  explicit LoopbackDevice(const ModelOptions& o) {
    SetOwnIdentity(o, 0x0101, 0xFF, 64, 0x0200, "Bulk Loopback");
    SetSpeed(o.speed);
    WORD mps = o.speed >= kHighSpeed ? 512 : 64;
    Bytes c = ConfigHeader(1, 1, 0, 0x80, 50);
    Append(&c, InterfaceDescriptor(0, 0, 3, 0xFF, 0, 0));
    Append(&c, EndpointDescriptor(0x01, 2, mps, 0));
    Append(&c, EndpointDescriptor(0x81, 2, mps, 0));
    Append(&c, EndpointDescriptor(0x82, 2, mps, 0));
    AddConfiguration(c);
  }
  std::string Kind() const override { return "loopback"; }
  void Reset() override {
    UsbDeviceModel::Reset();
    fifo_.clear();
  }

 protected:
  Xfer ClassOrVendor(const SetupPacket& s, Bytes* data) override {
    if (s.Type() != 2) return Xfer::kStall;
    switch (s.bRequest) {
      case 0x01: {
        if (!s.In()) return Xfer::kStall;
        data->clear();
        Put16(data, s.wValue);
        Put16(data, s.wIndex);
        data->insert(data->end(), serial().begin(), serial().end());
        return Xfer::kDone;
      }
      case 0x02:
        if (s.In()) return Xfer::kStall;
        // At most 64 bytes are kept, and surplus bytes are dropped without an error; request 0x03
        // reads them back.
        stored_.assign(data->begin(), data->begin() + std::min<size_t>(data->size(), 64));
        data->clear();
        return Xfer::kDone;
      case 0x03:
        if (!s.In()) return Xfer::kStall;
        *data = stored_;
        return Xfer::kDone;
      case 0x04:
        seed_ = static_cast<BYTE>(s.wValue);
        data->clear();
        return Xfer::kDone;
      case 0x05:
        // Only arms the stall for the endpoint in wIndex; Transfer carries it out at that
        // endpoint's next use.
        StallNext(static_cast<BYTE>(s.wIndex));
        data->clear();
        return Xfer::kDone;
      case 0x06:
        // As much of the pattern as asked for: control reads of any length.
        if (!s.In()) return Xfer::kStall;
        data->resize(s.wLength);
        for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<BYTE>(seed_ + i);
        return Xfer::kDone;
      default:
        return Xfer::kStall;
    }
  }
  Xfer DoTransfer(BYTE ep, Bytes* data, DWORD length) override {
    if (ep == 0x01) {
      // The transfer is taken whole or not at all. The stall leaves no halt behind, so the same
      // write can succeed once reads have made room.
      if (fifo_.size() + data->size() > kFifoLimit) return Xfer::kStall;
      fifo_.Push(data);
      return Xfer::kDone;
    }
    if (ep == 0x81) {
      return ReadFromFifo(&fifo_, data, length, buffers_);
    }
    if (ep == 0x82) {
      data->resize(length);
      // Each transfer starts again at the seed: with seed 0xFE, four bytes read FE FF 00 01, the
      // same pattern that request 0x06 gives.
      for (DWORD i = 0; i < length; ++i) (*data)[i] = static_cast<uint8_t>(seed_ + i);
      return Xfer::kDone;
    }
    return Xfer::kStall;
  }

 private:
  static constexpr size_t kFifoLimit = 64u << 20;
  ByteFifo fifo_;
  Bytes stored_;
  BYTE seed_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Bulk-only mass storage.

class MassStorageDevice : public UsbDeviceModel {
 public:
  explicit MassStorageDevice(const ModelOptions& o) : blocks_(o.blocks ? o.blocks : 2048) {
    SetOwnIdentity(o, 0x0201, 0, 64, 0x0200, "RAM Disk");
    SetSpeed(o.speed);
    WORD mps = o.speed >= kHighSpeed ? 512 : 64;
    Bytes c = ConfigHeader(1, 1, 0, 0x80, 100);
    Append(&c, InterfaceDescriptor(0, 0, 2, 8, 6, 0x50));
    Append(&c, EndpointDescriptor(0x81, 2, mps, 0));
    Append(&c, EndpointDescriptor(0x02, 2, mps, 0));
    AddConfiguration(c);
    // Starts out as zeros; the default of 2048 blocks makes 1 MiB. Reset does not touch the disk,
    // so written data survives it.
    disk_.assign(static_cast<size_t>(blocks_) * kBlock, 0);
  }
  std::string Kind() const override { return "storage"; }
  void Reset() override {
    UsbDeviceModel::Reset();
    phase_ = Phase::kCommand;
    pending_.clear();
  }

 protected:
  Xfer ClassOrVendor(const SetupPacket& s, Bytes* data) override {
    if (s.Type() != 1) return Xfer::kStall;
    if (s.bRequest == 0xFE && s.In()) {  // GET MAX LUN
      *data = Bytes{0};
      return Xfer::kDone;
    }
    if (s.bRequest == 0xFF && !s.In()) {  // bulk-only reset
      // Ends the command in progress but leaves the halts alone; in the bulk-only protocol the
      // host clears those with separate requests.
      phase_ = Phase::kCommand;
      pending_.clear();
      data->clear();
      return Xfer::kDone;
    }
    return Xfer::kStall;
  }

  Xfer DoTransfer(BYTE ep, Bytes* data, DWORD length) override {
    if (ep == 0x02) return Out(*data);
    if (ep == 0x81) return In(data, length);
    return Xfer::kStall;
  }

 private:
  enum class Phase { kCommand, kDataIn, kDataOut, kStatus };
  static constexpr DWORD kBlock = 512;

  static DWORD Be32(const uint8_t* p) {
    return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3];
  }
  static void PutBe32(uint8_t* p, DWORD v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  }

  Xfer Out(const Bytes& data) {
    if (phase_ == Phase::kDataOut) {
      // Bytes beyond the announced amount are ignored. A write of 1024 bytes may arrive as two
      // transfers of 512: each lands at writeOffset_ and moves it on, and the second brings
      // expectOut_ to 0 and the status phase.
      size_t n = std::min<size_t>(data.size(), expectOut_);
      // A zero-length packet in the data stage carries nothing (and an empty stage has no
      // storage to copy from).
      if (n != 0 && writeOffset_ + n <= disk_.size()) {
        std::memcpy(disk_.data() + writeOffset_, data.data(), n);
      }
      writeOffset_ += n;
      expectOut_ -= static_cast<DWORD>(n);
      residue_ -= static_cast<DWORD>(n);
      if (expectOut_ == 0) phase_ = Phase::kStatus;
      return Xfer::kDone;
    }
    // A command block is exactly 31 bytes and begins with USBC. One sent before the previous
    // status was read is refused the same way.
    if (phase_ != Phase::kCommand || data.size() != 31 || data[0] != 'U' || data[1] != 'S' ||
        data[2] != 'B' || data[3] != 'C') {
      // A malformed command block: the device needs a reset recovery.
      halted_.insert(0x81);
      halted_.insert(0x02);
      return Xfer::kStall;
    }
    tag_ = DWORD(data[4]) | DWORD(data[5]) << 8 | DWORD(data[6]) << 16 | DWORD(data[7]) << 24;
    DWORD transfer =
        DWORD(data[8]) | DWORD(data[9]) << 8 | DWORD(data[10]) << 16 | DWORD(data[11]) << 24;
    bool in = (data[12] & 0x80) != 0;
    // Five bits can say up to 31, but the block has room for 16 command bytes: 15 + 16 = 31 ends
    // exactly at the end of data.
    BYTE cbLength = data[14] & 0x1F;
    Bytes cb(data.begin() + 15, data.begin() + 15 + std::min<BYTE>(cbLength, 16));
    // Starts as the full amount and shrinks as data moves. An INQUIRY asking for 255 bytes gets
    // 36, so the status reports a residue of 219.
    residue_ = transfer;
    status_ = 0;
    Command(cb, transfer, in);
    return Xfer::kDone;
  }

  void Fail(BYTE key, BYTE asc, DWORD transfer, bool in) {
    // The stalled endpoint tells the host that no data will flow. It then clears the halt and
    // reads a status with result 1, so the phase is kStatus in each branch. The caller copies
    // sense_ to lastSense_ for REQUEST SENSE.
    sense_ = {key, asc};
    status_ = 1;
    pending_.clear();
    if (transfer > 0 && in) {
      halted_.insert(0x81);  // stall the data phase; the CSW follows the clear
      phase_ = Phase::kStatus;
    } else if (transfer > 0) {
      halted_.insert(0x02);
      phase_ = Phase::kStatus;
    } else {
      phase_ = Phase::kStatus;
    }
  }

  void GiveIn(Bytes data, DWORD transfer) {
    if (data.size() > transfer) data.resize(transfer);
    pending_ = std::move(data);
    // With nothing to send, the data phase is skipped; otherwise the host's next read would get an
    // empty packet where it expects the status.
    phase_ = pending_.empty() ? Phase::kStatus : Phase::kDataIn;
  }

  void Command(const Bytes& cb, DWORD transfer, bool in) {
    // An empty command block becomes 0xFF, which no case handles, and fails as an invalid command.
    BYTE op = cb.empty() ? 0xFF : cb[0];
    // Only the current command's sense is cleared. lastSense_ keeps the latest failure until
    // REQUEST SENSE fetches it, even if other commands succeed in between.
    sense_ = {0, 0};
    switch (op) {
      case 0x00:  // TEST UNIT READY
        phase_ = Phase::kStatus;
        return;
      case 0x12: {  // INQUIRY
        Bytes d(36, 0);
        d[0] = 0x00;  // direct access
        d[1] = 0x80;  // removable
        d[2] = 0x04;
        d[3] = 0x02;
        d[4] = 31;
        std::memcpy(&d[8], "KELVARD ", 8);
        std::memcpy(&d[16], "RAM DISK        ", 16);
        std::memcpy(&d[32], "1.00", 4);
        GiveIn(d, transfer);
        return;
      }
      case 0x25: {  // READ CAPACITY (10)
        Bytes d(8, 0);
        // The reply names the last block address, not the count: 2047 for 2048 blocks.
        PutBe32(&d[0], blocks_ - 1);
        PutBe32(&d[4], kBlock);
        GiveIn(d, transfer);
        return;
      }
      case 0x03: {  // REQUEST SENSE
        Bytes d(18, 0);
        d[0] = 0x70;
        d[2] = lastSense_.first;
        d[7] = 10;
        d[12] = lastSense_.second;
        lastSense_ = {0, 0};
        GiveIn(d, transfer);
        return;
      }
      case 0x1A: {  // MODE SENSE (6)
        Bytes d{3, 0, 0, 0};
        GiveIn(d, transfer);
        return;
      }
      case 0x28:    // READ (10)
      case 0x2A: {  // WRITE (10)
        // The break leads to the failure after the switch, so a short command block is never
        // indexed past its end.
        if (cb.size() < 10) break;
        DWORD lba = Be32(&cb[2]);
        DWORD count = (DWORD(cb[7]) << 8) | cb[8];
        // In 64 bits, since block 0xFFFFFFFF plus a count of 1 would wrap to 0 in 32 bits and pass
        // the range check.
        uint64_t end = uint64_t(lba) + count;
        uint64_t bytes = uint64_t(count) * kBlock;
        if (end > blocks_) {
          Fail(0x05, 0x21, transfer, in);  // LBA out of range
          lastSense_ = sense_;
          return;
        }
        // The length announced in the command block must equal the blocks asked for, 8 blocks
        // being 4096 bytes, and the direction must fit the operation. Out() relies on this: it
        // writes transfer bytes from the checked start.
        if (bytes != transfer || (op == 0x28) != in) {
          Fail(0x05, 0x24, transfer, in);
          lastSense_ = sense_;
          return;
        }
        if (op == 0x28) {
          GiveIn(Bytes(disk_.begin() + uint64_t(lba) * kBlock,
                       disk_.begin() + uint64_t(lba) * kBlock + bytes),
                 transfer);
        } else {
          writeOffset_ = size_t(uint64_t(lba) * kBlock);
          expectOut_ = transfer;
          phase_ = transfer ? Phase::kDataOut : Phase::kStatus;
        }
        return;
      }
      default:
        break;
    }
    Fail(0x05, 0x20, transfer, in);  // ILLEGAL REQUEST, invalid command
    lastSense_ = sense_;
  }

  Xfer In(Bytes* data, DWORD length) {
    if (phase_ == Phase::kDataIn) {
      // The host may fetch the data in pieces; the phase changes only when the last byte has gone,
      // so the status cannot overtake data.
      size_t n = std::min<size_t>(length, pending_.size());
      data->assign(pending_.begin(), pending_.begin() + n);
      pending_.erase(pending_.begin(), pending_.begin() + n);
      residue_ -= static_cast<DWORD>(std::min<size_t>(n, residue_));
      if (pending_.empty()) phase_ = Phase::kStatus;
      return Xfer::kDone;
    }
    if (phase_ == Phase::kStatus) {
      Bytes csw{'U', 'S', 'B', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0};
      // Tag and residue are sent low byte first. The tag repeats the command's own, which lets the
      // host match status and command.
      for (int i = 0; i < 4; ++i) csw[4 + i] = static_cast<uint8_t>(tag_ >> (8 * i));
      for (int i = 0; i < 4; ++i) csw[8 + i] = static_cast<uint8_t>(residue_ >> (8 * i));
      csw[12] = status_;
      *data = std::move(csw);
      phase_ = Phase::kCommand;
      return Xfer::kDone;
    }
    // A read with no command outstanding waits, as nothing is there to send.
    return Xfer::kPending;
  }

  DWORD blocks_;
  Bytes disk_;
  Phase phase_ = Phase::kCommand;
  Bytes pending_;
  DWORD tag_ = 0;
  DWORD residue_ = 0;
  DWORD expectOut_ = 0;
  size_t writeOffset_ = 0;
  BYTE status_ = 0;
  std::pair<BYTE, BYTE> sense_{0, 0};
  std::pair<BYTE, BYTE> lastSense_{0, 0};
};

// ---------------------------------------------------------------------------------------------
// HID with scripted reports.

const Bytes kKeyboardReport = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,
    0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01,
    0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65,
    0x81, 0x00, 0xC0};

Bytes HidDescriptor() {
  // The report descriptor has 45 bytes, so the high byte of its length is a fixed 0; one longer
  // than 255 bytes would need that byte filled in.
  return Bytes{9, USB_HID_DESCRIPTOR_TYPE, 0x11, 0x01, 0, 1, USB_HID_REPORT_DESCRIPTOR_TYPE,
               static_cast<uint8_t>(kKeyboardReport.size()), 0};
}

// Shared by the HID and the composite model: interface `hidInterface`, EP 0x81.
class HidFunction {
 public:
  explicit HidFunction(BYTE iface) : iface_(iface) {}
  Xfer Class(const SetupPacket& s, Bytes* data) {
    // Type 1 is a class request and recipient 1 an interface. The interface check keeps a
    // composite device from answering for its other interface.
    if (s.Type() != 1 || s.Recipient() != 1 || (s.wIndex & 0xFF) != iface_) return Xfer::kStall;
    switch (s.bRequest) {
      // Repeats the last report the interrupt endpoint delivered and takes none from the queue.
      // Before the first one it gives 8 zero bytes, a keyboard with no key down.
      case 0x01:  // GET_REPORT
        *data = last_.empty() ? Bytes(8, 0) : last_;
        return Xfer::kDone;
      case 0x02:  // GET_IDLE
        *data = Bytes{idle_};
        return Xfer::kDone;
      case 0x03:  // GET_PROTOCOL
        *data = Bytes{protocol_};
        return Xfer::kDone;
      case 0x09:  // SET_REPORT (LEDs)
        output_ = *data;
        data->clear();
        return Xfer::kDone;
      case 0x0A:  // SET_IDLE
        // The idle rate is stored for GET_IDLE only; it does not make In repeat a report.
        idle_ = static_cast<BYTE>(s.wValue >> 8);
        data->clear();
        return Xfer::kDone;
      case 0x0B:  // SET_PROTOCOL
        protocol_ = static_cast<BYTE>(s.wValue);
        data->clear();
        return Xfer::kDone;
      default:
        return Xfer::kStall;
    }
  }
  bool Descriptor(BYTE type, WORD wIndex, Bytes* out) const {
    if ((wIndex & 0xFF) != iface_) return false;
    if (type == USB_HID_REPORT_DESCRIPTOR_TYPE) {
      *out = kKeyboardReport;
      return true;
    }
    if (type == USB_HID_DESCRIPTOR_TYPE) {
      *out = HidDescriptor();
      return true;
    }
    return false;
  }
  Xfer In(Bytes* data) {
    // Each transfer delivers one queued report. With none queued it pends, as a real keyboard has
    // nothing to say between key changes.
    if (reports_.empty()) return Xfer::kPending;
    *data = reports_.front();
    last_ = reports_.front();
    reports_.pop_front();
    return Xfer::kDone;
  }
  void Queue(const Bytes& report) { reports_.push_back(report); }
  // Protocol 1 is the report protocol, the default after a reset. Reports still queued stay
  // queued.
  void Reset() { idle_ = 0; protocol_ = 1; }

 private:
  BYTE iface_;
  std::deque<Bytes> reports_;
  Bytes last_;
  Bytes output_;
  BYTE idle_ = 0;
  BYTE protocol_ = 1;
};

class HidDevice : public UsbDeviceModel {
 public:
  explicit HidDevice(const ModelOptions& o) : hid_(0) {
    SetOwnIdentity(o, 0x0301, 0, 8, 0x0110, "Scripted Keyboard");
    // High speed is lowered to full speed: endpoint 0 has 8-byte packets here, and high speed
    // demands 64.
    SetSpeed(o.speed == kHighSpeed ? kFullSpeed : o.speed);
    Bytes c = ConfigHeader(1, 1, 0, 0xA0, 50);
    Append(&c, InterfaceDescriptor(0, 0, 1, 3, 1, 1));
    Append(&c, HidDescriptor());
    Append(&c, EndpointDescriptor(0x81, 3, 8, 10));
    AddConfiguration(c);
  }
  std::string Kind() const override { return "hid"; }
  bool QueueInput(const Bytes& data) override {
    hid_.Queue(data);
    return true;
  }
  void Reset() override {
    UsbDeviceModel::Reset();
    hid_.Reset();
  }

 protected:
  Xfer ClassOrVendor(const SetupPacket& s, Bytes* data) override { return hid_.Class(s, data); }
  bool ClassDescriptor(BYTE type, BYTE, WORD wIndex, Bytes* out) const override {
    return hid_.Descriptor(type, wIndex, out);
  }
  Xfer DoTransfer(BYTE ep, Bytes* data, DWORD) override {
    return ep == 0x81 ? hid_.In(data) : Xfer::kStall;
  }

 private:
  HidFunction hid_;
};

// ---------------------------------------------------------------------------------------------
// Composite: HID + vendor bulk.

class CompositeDevice : public UsbDeviceModel {
 public:
  explicit CompositeDevice(const ModelOptions& o) : hid_(0) {
    SetOwnIdentity(o, 0x0401, 0, 64, 0x0200, "Combo Device");
    SetSpeed(o.speed);
    WORD mps = o.speed >= kHighSpeed ? 512 : 64;
    Bytes c = ConfigHeader(1, 2, 0, 0x80, 100);
    Append(&c, InterfaceDescriptor(0, 0, 1, 3, 1, 1));
    Append(&c, HidDescriptor());
    Append(&c, EndpointDescriptor(0x81, 3, 8, 10));
    Append(&c, InterfaceDescriptor(1, 0, 2, 0xFF, 0, 0));
    Append(&c, EndpointDescriptor(0x02, 2, mps, 0));
    Append(&c, EndpointDescriptor(0x82, 2, mps, 0));
    AddConfiguration(c);
  }
  std::string Kind() const override { return "composite"; }
  bool QueueInput(const Bytes& data) override {
    hid_.Queue(data);
    return true;
  }
  void Reset() override {
    UsbDeviceModel::Reset();
    hid_.Reset();
    fifo_.clear();
  }

 protected:
  Xfer ClassOrVendor(const SetupPacket& s, Bytes* data) override { return hid_.Class(s, data); }
  bool ClassDescriptor(BYTE type, BYTE, WORD wIndex, Bytes* out) const override {
    return hid_.Descriptor(type, wIndex, out);
  }
  Xfer DoTransfer(BYTE ep, Bytes* data, DWORD length) override {
    if (ep == 0x81) return hid_.In(data);
    if (ep == 0x02) {
      fifo_.Push(data);
      return Xfer::kDone;
    }
    if (ep == 0x82) {
      return ReadFromFifo(&fifo_, data, length, buffers_);
    }
    return Xfer::kStall;
  }

 private:
  HidFunction hid_;
  ByteFifo fifo_;
};

// ---------------------------------------------------------------------------------------------
// Two configurations.

class TwoConfigDevice : public UsbDeviceModel {
 public:
  explicit TwoConfigDevice(const ModelOptions& o) {
    SetOwnIdentity(o, 0x0501, 0xFF, 64, 0x0200, "Dual Config");
    SetSpeed(o.speed);
    // The map's size is the first free index, because entry 0 is the language list: with
    // manufacturer and product but no serial there are three entries, so "Bulk" gets 3. This holds
    // while each index has a single language.
    BYTE iBulk = static_cast<BYTE>(strings_.size());
    strings_[{iBulk, 0x0409}] = StringDescriptorFromUtf8("Bulk");
    BYTE iInt = static_cast<BYTE>(strings_.size());
    strings_[{iInt, 0x0409}] = StringDescriptorFromUtf8("Interrupt");
    WORD mps = o.speed >= kHighSpeed ? 512 : 64;
    Bytes c1 = ConfigHeader(1, 1, iBulk, 0x80, 50);
    Append(&c1, InterfaceDescriptor(0, 0, 2, 0xFF, 0, 0));
    Append(&c1, EndpointDescriptor(0x01, 2, mps, 0));
    Append(&c1, EndpointDescriptor(0x81, 2, mps, 0));
    AddConfiguration(c1);
    Bytes c2 = ConfigHeader(2, 1, iInt, 0x80, 50);
    // Both configurations use interface number 0 with different endpoints. HasEndpoint looks only
    // in the current one, so EP 0x83 stalls under configuration 1 and the bulk pair under
    // configuration 2.
    Append(&c2, InterfaceDescriptor(0, 0, 1, 0xFF, 1, 0));
    Append(&c2, EndpointDescriptor(0x83, 3, 16, 4));
    AddConfiguration(c2);
  }
  std::string Kind() const override { return "twoconfig"; }

 protected:
  Xfer DoTransfer(BYTE ep, Bytes* data, DWORD length) override {
    if (ep == 0x01) {
      fifo_.Push(data);
      return Xfer::kDone;
    }
    if (ep == 0x81) {
      return ReadFromFifo(&fifo_, data, length, buffers_);
    }
    // Two bytes: the current configuration value, then a count that starts at 1 and wraps to 0
    // after 255, so a reader can notice a lost report.
    if (ep == 0x83) {
      *data = Bytes{currentConfig_, ++counter_};
      return Xfer::kDone;
    }
    return Xfer::kStall;
  }

 private:
  ByteFifo fifo_;
  BYTE counter_ = 0;
};

class HubDevice : public UsbDeviceModel {
 public:
  HubDevice(const ModelOptions& o, BYTE ports) {
    SetDevice(o.vid ? o.vid : 0x05E3, o.pid ? o.pid : 0x0610, o.bcdDevice ? o.bcdDevice : 0x0100,
              9, 0, 1, 64, 0x0200);
    // The empty manufacturer takes no index, so the product becomes string 1.
    SetStrings("", o.product.empty() ? "USB Hub" : o.product, o.serial);
    SetSpeed(o.speed);
    Bytes c = ConfigHeader(1, 1, 0, 0xE0, 50);
    Append(&c, InterfaceDescriptor(0, 0, 1, 9, 0, 0));
    Append(&c, EndpointDescriptor(0x81, 3, 1, 12));
    AddConfiguration(c);
    (void)ports;
  }
  std::string Kind() const override { return "hub"; }
};

}  // namespace

std::shared_ptr<UsbDeviceModel> MakeLoopbackDevice(const ModelOptions& o) {
  return std::make_shared<LoopbackDevice>(o);
}
std::shared_ptr<UsbDeviceModel> MakeMassStorageDevice(const ModelOptions& o) {
  return std::make_shared<MassStorageDevice>(o);
}
std::shared_ptr<UsbDeviceModel> MakeHidDevice(const ModelOptions& o) {
  return std::make_shared<HidDevice>(o);
}
std::shared_ptr<UsbDeviceModel> MakeCompositeDevice(const ModelOptions& o) {
  return std::make_shared<CompositeDevice>(o);
}
std::shared_ptr<UsbDeviceModel> MakeTwoConfigDevice(const ModelOptions& o) {
  return std::make_shared<TwoConfigDevice>(o);
}
std::shared_ptr<UsbDeviceModel> MakeHubDevice(const ModelOptions& o, BYTE ports) {
  return std::make_shared<HubDevice>(o, ports);
}

std::shared_ptr<UsbDeviceModel> MakeModel(const std::string& kind, const ModelOptions& o) {
  if (kind == "loopback") return MakeLoopbackDevice(o);
  if (kind == "storage") return MakeMassStorageDevice(o);
  if (kind == "hid") return MakeHidDevice(o);
  if (kind == "composite") return MakeCompositeDevice(o);
  if (kind == "twoconfig") return MakeTwoConfigDevice(o);
  if (kind == "audio") return MakeAudioDevice(o);
  // An unknown kind gives a null pointer, which the caller has to check. "hub" is among them,
  // since a hub also needs a port count and is made through MakeHubDevice.
  return nullptr;
}

}  // namespace usbsim
