// Feeds arbitrary bytes to the URB conversions. The first byte picks the direction and the
// client's form: bit 0 clear = a client message to the request converter alone (34-byte URB
// header, then the payload; bit 3 makes the message claim more bytes than arrive), set = a
// completion record from the driver (the rest after a 54-byte gap, in an exact-size copy) to
// the answer converter alone and then to a shared device; bit 1 = 12-byte pipe entries; bit 2
// = the pipe map knows the pipes of configuration 1 (which is then the current one); bit 3 on
// a completion = interrupt IN answers as kind 7.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/common/all_levels_sink.h"
#include "usb/net_urb.h"
#include "usb/tests/usb_device_fakes.h"
#include "usb/usb_descriptors.h"
#include "usb/usb_device.h"
#include "usb/usb_support.h"

namespace {
const std::vector<uint8_t> kConfig = {
    0x09, 0x02, 48, 0, 2, 1, 0, 0x80, 50,  0x09, 0x04, 0, 0, 2, 0xFF, 0, 0, 0,
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0, 0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0,
    0x09, 0x04, 1, 0, 1, 0x03, 0, 0, 0,    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 10};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static kvfuzz::AllLevelsLogSink sink;
  usbsupport::SetLogSinkForTesting(&sink);
  const uint8_t mode = data[0];
  ++data;
  --size;

  UsbDevInstance instance;
  instance.nUniqId = 1;
  std::vector<uint8_t> config = kConfig, strings;
  ParseConfDescr(config.data(), config.size(), &instance, &strings, nullptr);

  if (!(mode & 1)) {
    // The request converter on its own: no device, host or client.
    if (size < 34) return 0;
    const std::span<const uint8_t> header(data, 34);
    const uint64_t required = NetUrbContainerSize(header);
    if (required == 0 || required > (8u << 20)) return 0;
    const DWORD payload = static_cast<DWORD>(size - 34 + ((mode & 8) ? 100 : 0));
    DWORD prefix = 0;
    ULONG refusal = 0;
    if (NetUrbPrefixLength(header, payload, &prefix, &refusal) != NetUrbConvert::kOk) return 0;
    if (prefix > size - 34) return 0;  // the connection ends before the prefix does
    // Exactly the prefix's bytes, so a read past it is caught.
    std::vector<uint8_t> bytes(data + 34, data + 34 + prefix);
    NetUrbRequestContext context;
    const bool learned = (mode & 4) != 0;
    context.lookupPipe = [learned](DWORD key, ULONGLONG* handle) {
      *handle = 0;
      if (learned && (key == 0x281 || key == 0x201 || key == 0x383)) *handle = 0x7000000 | key;
      return *handle != 0 || (key & ~0x80u) == 0;
    };
    context.fullPipeEntries = (mode & 2) != 0;
    const NetUrbHeader h = ReadNetUrbHeader(data);
    const uint8_t value = h.wFunction == kNetUrbSelectConfiguration ? h.Request[0] : (learned ? 1 : 0);
    auto it = instance.configsByValue.find(value);
    if (it != instance.configsByValue.end()) context.configuration = &it->second;
    // At least what a URB message needs, as the device's out buffer always is.
    std::vector<uint8_t> container(std::max<uint64_t>(required, 4096));
    ConvertNetworkToUrb(header, bytes, payload, container, context);
    return 0;
  }

  {
    // The answer converter on its own, over an exact-size copy of the record.
    std::vector<uint8_t> record(54 + size);
    if (size) std::memcpy(record.data() + 54, data, size);
    const bool learned = (mode & 4) != 0;
    NetUrbCompletion done = ReadNetUrbCompletion(record, [learned](ULONGLONG handle, DWORD* key) {
      *key = static_cast<DWORD>(handle & 0xFFFF);
      return learned && (handle >> 16) == 0x700;
    });
    std::vector<uint8_t> copy, answer;
    if (done.result == NetUrbConvert::kOk &&
        (done.resetPort || SaveNetUrbCompletion(record, &done, &copy))) {
      NetUrbAnswerContext context;
      context.fullPipeEntries = (mode & 2) != 0;
      context.interruptAnswers = (mode & 8) != 0;
      context.answer = &answer;
      const NetUrbAnswer a = ConvertUrbToNetwork(record, done, copy, context);
      if (a.result == NetUrbConvert::kOk) {
        volatile uint8_t sum = 0;
        for (DWORD i = 0; i < a.length; ++i) sum = sum + a.message[i];
      }
    }
  }

  usbdevtest::FakeHost host;
  usbdevtest::FakeClient client((mode & 2) ? kUsbClientFullPipeEntries : 0);
  CUsbDevice device(&instance, &host);
  device.AttachClientForTesting(&client);
  if (mode & 4) {
    // Select configuration 1 as the driver answers it: real handles for every pipe.
    usbdevtest::Req r;
    r.function = kNetUrbSelectConfiguration;
    r.request[0] = 1;
    std::vector<uint8_t> h = r.Build(), c(64 * 1024);
    if (device.ConvertNetworkToUrb(h.data(), c.data(), c.size(), 34, FALSE)) {
      const size_t n = 24 + NetGet<DWORD>(c.data(), 20);
      std::vector<uint8_t> rec(54 + n);
      std::memcpy(rec.data() + 54, c.data(), n);
      DWORD len, kind = kMsgUrb;
      BYTE* msg;
      device.ConvertUrbToNetwork(rec.data(), rec.size(), &len, &msg, &kind);
    }
  }
  std::vector<uint8_t> record(54 + size);
  if (size) std::memcpy(record.data() + 54, data, size);
  DWORD len = 0, kind = kMsgUrb;
  BYTE* msg = nullptr;
  if (device.ConvertUrbToNetwork(record.data(), record.size(), &len, &msg, &kind)) {
    // The message must lie inside the record or the device's own answer buffer.
    volatile uint8_t sum = 0;
    for (DWORD i = 0; i < len; ++i) sum = sum + msg[i];
  }
  device.AttachClientForTesting(nullptr);
  return 0;
}
