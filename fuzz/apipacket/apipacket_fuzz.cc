// Input: one byte of conditions (bit 0 the administrator pipe, bit 1 the client's extended
// records option), then the request message as the pipe delivered it. The request is read and
// carried out by the engine's own command handling (the USB engine with a few devices and a
// rule, behind fakes of the settings store, the network, the plug manager and the platform).
// Every reply must be a whole packet that states its own length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/fuzz_root.h"
#include "service/api_request.h"
#include "service/tests/usb_engine_fakes.h"
#include "service/usb_engine_api.h"

namespace {

struct CheckingSink : IApiReplySink {
  bool Reply(const BYTE* message, DWORD length) override {
    if (length < kApiPacketSize) abort();
    DWORD stated = message[0] | (message[1] << 8) | (message[2] << 16) | (DWORD(message[3]) << 24);
    if (stated != length) abort();
    return true;
  }
};

// The engine and its fakes, made anew for every input so that one input never depends on the
// state an earlier one left.
struct World {
  World() {
    UsbEngineServices s;
    s.pApi = &api;
    s.pNet = &net;
    s.pPlug = &plug;
    s.pSettings = &settings;
    s.pTags = &tags;
    s.pPlatform = &platform;
    engine = new CUsbEngine(s);
    engine->AddRule(enginetest::Info(0x1234, 0x5678, 0xFFFF, "Q"), enginetest::Action(1), nullptr);
    Plug({.id = 1, .serial = u"Q", .classes = {{3, 1, 1}, {3, 1, 2}}, .name = u"Pad"});
    Plug({.id = 2, .serial = u"Q", .classes = {{3, 1, 1}}, .parent = 1, .iface = 0});
    Plug({.id = 3, .serial = u"S", .name = u"Stick"});
  }
  ~World() {
    delete engine;
    engine = nullptr;
  }
  void Plug(const enginetest::DevSpec& d) {
    auto inst = std::make_unique<UsbDevInstance>();
    inst->nUniqId = d.id;
    inst->nParentUniqId = d.parent;
    inst->nInterface = d.iface;
    inst->devDescr.idVendor = d.vid;
    inst->devDescr.idProduct = d.pid;
    inst->devDescr.bcdDevice = d.rev;
    inst->classes = d.classes;
    inst->portPath = d.port;
    std::u16string serial(d.serial), name(d.name);
    std::memcpy(inst->szSerial, serial.data(), serial.size() * 2);
    std::memcpy(inst->szName, name.data(), name.size() * 2);
    UsbDevInstance* raw = inst.get();
    instances.push_back(std::move(inst));
    engine->OnDevicePlugged(raw, FALSE);
  }

  CUsbEngine* engine = nullptr;
  enginetest::FakeApi api;
  enginetest::FakeNet net{&engine};
  enginetest::FakePlug plug;
  enginetest::FakeSettings settings;
  enginetest::FakeTags tags;
  enginetest::FakePlatform platform;
  std::vector<std::unique_ptr<UsbDevInstance>> instances;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::FuzzRoot root;
  if (size < 1) return 0;
  World world;
  CUsbEngineApiHandler handler(world.engine);
  CheckingSink sink;
  ApiRequestContext ctx;
  ctx.bAdmin = (data[0] & 1) != 0;
  ctx.dwOptions = (data[0] & 2) ? kApiOptionExtendedRecords : 0;
  ctx.pHandler = &handler;
  ctx.pSink = &sink;
  // The reader sees exactly the message's bytes, in a block of their own.
  std::vector<BYTE> message(data + 1, data + size);
  ProcessApiRequest(message.empty() ? nullptr : message.data(), DWORD(message.size()), &ctx);
  return 0;
}
