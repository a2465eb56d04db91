// Input: one byte of conditions (bit 0 the administrator pipe, bit 1 the client's extended
// records option), then the request message as the pipe delivered it. The request is read and
// carried out by the engine's own command handling (the USB engine with a few devices and a
// rule, behind fakes of the settings store, the network, the plug manager and the platform).
// Every reply must be a whole packet that states its own length.
//
// Building the engine costs far more than most requests (each device takes a large transfer
// buffer), so one engine serves every input that only reads: a request that reaches any
// operation that may change the engine or the stored settings gets a fresh engine (and the
// stored value back) before the next input, so that no input sees what another one did.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/common/fuzz_root.h"
#include "service/api_request.h"
#include "service/tests/usb_engine_fakes.h"
#include "service/service_settings.h"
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

// The engine and its fakes.
struct World {
  World() {
    UsbEngineServices s;
    s.pApi = &api;
    s.pNet = &net;
    s.pPlug = &plug;
    s.pSettings = &settings;
    s.pTags = &tags;
    s.pPlatform = &platform;
    engine = new CUsbEngine(s, CUsbEngine::Workers::kOnCallerForTesting);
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

// The engine's handler, noting whether the request reached an operation that may change
// anything: all but the pure reads below.
class NotingHandler final : public IApiCommandHandler {
 public:
  explicit NotingHandler(IApiCommandHandler* inner) : in_(inner) {}
  bool changed = false;

  // Reads.
  BOOL SendDevicesToApi(ApiTarget t) override { return in_->SendDevicesToApi(t); }
  BOOL SendRulesToApi(ApiTarget t) override { return in_->SendRulesToApi(t); }
  BOOL SendInterfacesToApi(ApiTarget t, DWORD id) override { return in_->SendInterfacesToApi(t, id); }
  DWORD GetTcpPort(DWORD* port) override { return in_->GetTcpPort(port); }
  DWORD GetTcpPortState() override { return in_->GetTcpPortState(); }
  void GetPortList(std::vector<ULONGLONG>* l) override { in_->GetPortList(l); }
  BOOL GetPortName(ULONGLONG at, std::u16string* name) override { return in_->GetPortName(at, name); }
  BOOL GetDeviceOnPort(ULONGLONG at, std::u16string* name) override {
    return in_->GetDeviceOnPort(at, name);
  }
  DWORD GetAdditionalOptions() override { return in_->GetAdditionalOptions(); }
  BOOL GetSslSettings(CertificateSettings* s) override { return in_->GetSslSettings(s); }
  DWORD GetPasswordSettings(PasswordSettings* s) override { return in_->GetPasswordSettings(s); }
  void SendCallbackListToApi() override { in_->SendCallbackListToApi(); }
  void GetPingOptions(DWORD* interval, DWORD* timeout) override { in_->GetPingOptions(interval, timeout); }
  BOOL GetUPnPEnabled() override { return in_->GetUPnPEnabled(); }

  // Everything else may change the engine or the stored settings.
  DWORD AddRuleFromApi(const DeviceInfo& info, const DeviceRule& rule, const DWORD* interfaces,
                       const std::u16string* tags) override {
    return Changing()->AddRuleFromApi(info, rule, interfaces, tags);
  }
  DWORD RemoveRule(DWORD id) override { return Changing()->RemoveRule(id); }
  DWORD EditRule(DWORD id, const ApiRuleRecord& r, const ApiTagText& t) override {
    return Changing()->EditRule(id, r, t);
  }
  BOOL EditNickName(DWORD id, const std::u16string& n) override { return Changing()->EditNickName(id, n); }
  DWORD ShareDevice(DWORD id) override { return Changing()->ShareDevice(id); }
  DWORD UnshareDevice(DWORD id) override { return Changing()->UnshareDevice(id); }
  DWORD SetTCPPort(DWORD port) override { return Changing()->SetTCPPort(port); }
  DWORD ExportSettings(int fd) override { return Changing()->ExportSettings(fd); }
  DWORD ImportSettings(int fd, std::u16string* why) override {
    return Changing()->ImportSettings(fd, why);
  }
  BOOL SetPortName(ULONGLONG at, const std::u16string& n) override { return Changing()->SetPortName(at, n); }
  DWORD GetAliasSettings(ApiAliasSettings* s) override { return Changing()->GetAliasSettings(s); }
  DWORD SetAliasSettings(ApiAliasSettings* s) override { return Changing()->SetAliasSettings(s); }
  void SendAliasToAllClients() override { Changing()->SendAliasToAllClients(); }
  BOOL BroadcastAlias(ApiTarget t) override { return Changing()->BroadcastAlias(t); }
  void SetAdditionalOptions(DWORD mode) override { Changing()->SetAdditionalOptions(mode); }
  BOOL SetSslState(const CertificateSettings& s, std::u16string* why) override {
    return Changing()->SetSslState(s, why);
  }
  DWORD SetPasswordSettings(const PasswordSettings& s) override { return Changing()->SetPasswordSettings(s); }
  DWORD ConnectToClient(const std::u16string& host, WORD port, const std::u16string& message,
                        DWORD passwordSet, const std::u16string& password) override {
    return Changing()->ConnectToClient(host, port, message, passwordSet, password);
  }
  DWORD RemoveCallback(LONG id) override { return Changing()->RemoveCallback(id); }
  DWORD ConnectDeviceOnClient(DWORD id, LONG session) override {
    return Changing()->ConnectDeviceOnClient(id, session);
  }
  DWORD DisconnectDeviceOnClient(DWORD id) override { return Changing()->DisconnectDeviceOnClient(id); }
  void SetPingOptions(DWORD interval, DWORD timeout) override { Changing()->SetPingOptions(interval, timeout); }
  BOOL SetDisableShareAll(DWORD value) override { return Changing()->SetDisableShareAll(value); }
  void EnableUPnP() override { Changing()->EnableUPnP(); }
  void DisableUPnP() override { Changing()->DisableUPnP(); }

 private:
  IApiCommandHandler* Changing() {
    changed = true;
    return in_;
  }
  IApiCommandHandler* in_;
};

// The values of the settings store that requests write, as they were before the first input.
struct StoredValues {
  StoredValues() {
    CServiceSettings s;
    upnp = s.GetUPnPEnabled();
  }
  void Restore() const {
    CServiceSettings s;
    s.SetUPnPEnabled(upnp ? TRUE : FALSE);
  }
  DWORD upnp = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kvfuzz::FuzzRoot root;
  static const StoredValues stored;
  static World* world = new World();
  if (size < 1) return 0;
  CUsbEngineApiHandler engineHandler(world->engine);
  NotingHandler handler(&engineHandler);
  CheckingSink sink;
  ApiRequestContext ctx;
  ctx.bAdmin = (data[0] & 1) != 0;
  ctx.dwOptions = (data[0] & 2) ? kApiOptionExtendedRecords : 0;
  ctx.pHandler = &handler;
  ctx.pSink = &sink;
  // The reader sees exactly the message's bytes, in a block of their own.
  std::vector<BYTE> message(data + 1, data + size);
  ProcessApiRequest(message.empty() ? nullptr : message.data(), DWORD(message.size()), &ctx);
  // What the engine's report thread and power worker would do next, on this thread.
  world->engine->RunQueuedWorkForTesting();
  if (handler.changed) {
    delete world;
    world = new World();
    stored.Restore();
  } else {
    // What the fakes recorded of the replies.
    world->api.Clear();
    world->net.Clear();
  }
  return 0;
}
