// Every URB of every client passes CUsbEngine::OnDeviceUrb: one lookup under the device-map lock,
// the holder check and a pin, then the device. Here the device is attached but not processing,
// so it returns at once and the figure is the engine's own cost. The raw baseline is a lookup in
// the same kind of map under a critical section and one virtual call.
// The engine benchmark reports its ratio to the raw figure as the counter "x_raw".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "service/usb_engine.h"
#include "usb/usb_instance.h"

namespace {

class Client : public IUsbDeviceClient {
 public:
  BOOL SendUrbPacket(const void*, DWORD) override { return TRUE; }
  bool ReceiveWithPingTimeout(BYTE*, DWORD, DWORD) override { return false; }
  BOOL SendDeviceDisconnected(DWORD) override { return TRUE; }
  BOOL SendDeviceOptions(const BYTE*, DWORD, DWORD) override { return TRUE; }
  BOOL SendAllInfoForConnectDevice(DWORD, const BYTE*, const std::vector<std::vector<BYTE>>&,
                                   const std::vector<std::vector<BYTE>>&, DWORD) override {
    return TRUE;
  }
  DWORD GetFlags() const override { return 0; }
  BOOL SupportsInterruptConfig() const override { return FALSE; }
  BOOL GetDeviceChallenge(DWORD, BYTE*) const override { return FALSE; }
  DWORD GetPeerAddress() const override { return 0x7F000001; }
  std::u16string GetClientDefinedString() const override { return {}; }
  BOOL IsSslEnabled() const override { return FALSE; }
  DWORD GetSslDescription(WCHAR*, DWORD) const override { return 0; }
  std::u16string GetCertificateCN() const override { return {}; }
  const char16_t* GetLogSource() const override { return u"127.0.0.1"; }
};

class Net : public IUsbEngineNet {
 public:
  BOOL HasNetworkEngine() override { return FALSE; }
  BOOL SendDeviceInfoToAll(const NetDeviceRecord&, DWORD) override { return TRUE; }
  BOOL SendDeviceUnavailableToAll(DWORD) override { return TRUE; }
  BOOL SendPortInfoToAll(const NetPortRecord&) override { return TRUE; }
  BOOL SendServerInfoToAll() override { return TRUE; }
  void SendIdentifyStringToAll(const std::u16string&) override {}
  DWORD ChangeListenPort(DWORD) override { return 0; }
  void ChangePort(WORD) override {}
  void UPnPForwardPort(WORD) override {}
  DWORD SetPasswordSettings(const PasswordSettings&) override { return 0; }
  IUsbDeviceClient* AsDeviceClient(CUsbClientConnection* c) override {
    return reinterpret_cast<Client*>(c);
  }
  BOOL PostDeviceInfo(CUsbClientConnection*, const NetDeviceRecord&) override { return TRUE; }
  BOOL PostPortInfo(CUsbClientConnection*, const NetPortRecord&) override { return TRUE; }
  BOOL FinishDeviceList(CUsbClientConnection*) override { return TRUE; }
  BOOL SendConnectAnswer(CUsbClientConnection*, DWORD, DWORD) override { return TRUE; }
  void NotifyApiDeviceState(CUsbClientConnection*, DWORD, DWORD) override {}
  BOOL SendIdentifyString(CUsbClientConnection*, const std::u16string&) override { return TRUE; }
  BOOL PostServerInfo(CUsbClientConnection*) override { return TRUE; }
};

constexpr DWORD kDevices = 32;

struct Target {
  virtual ~Target() = default;
  virtual BOOL Submit(const BYTE* h, DWORD n) { return h && n == 34; }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The engine's URB dispatch against the raw form of the same work (a locked map lookup and a
// call), alternating in short batches within one benchmark so that load on the machine falls
// on both alike; the ratio is of the batch medians.
void BM_EngineOnDeviceUrb(benchmark::State& state) {
  kvtest::ScopedRoot root;
  Net net;
  Client client;
  UsbEngineServices s;
  s.pNet = &net;
  std::vector<std::unique_ptr<UsbDevInstance>> instances;
  auto engine = std::make_unique<CUsbEngine>(s);
  for (DWORD i = 0; i < kDevices; ++i) {
    instances.push_back(std::make_unique<UsbDevInstance>());
    instances.back()->nUniqId = i;
    engine->OnDevicePlugged(instances.back().get(), FALSE);
    engine->WithDevice(i, [&](CUsbDevice& d) { d.AttachClientForTesting(&client); });
  }
  auto* token = reinterpret_cast<CUsbClientConnection*>(&client);
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  std::map<DWORD, std::shared_ptr<Target>> map;
  for (DWORD i = 0; i < kDevices; ++i) map[i] = std::make_shared<Target>();
  BYTE header[34] = {};
  DWORD id = 0;
  constexpr int kBatch = 1000;
  std::vector<double> rawNs, engineNs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      EnterCriticalSection(&cs);
      std::shared_ptr<Target> t = map.find(id)->second;
      LeaveCriticalSection(&cs);
      benchmark::DoNotOptimize(t->Submit(header, 34));
      id = (id + 1) % kDevices;
    }
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(engine->OnDeviceUrb(id, header, 34, FALSE, FALSE, token));
      id = (id + 1) % kDevices;
    }
    const auto t2 = std::chrono::steady_clock::now();
    rawNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
    engineNs.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kBatch);
  }
  const double rn = Median(rawNs), en = Median(engineNs);
  state.counters["raw_ns"] = rn;
  state.counters["engine_ns"] = en;
  if (rn > 0) state.counters["x_raw"] = en / rn;
  DeleteCriticalSection(&cs);
  for (DWORD i = 0; i < kDevices; ++i)
    engine->WithDevice(i, [&](CUsbDevice& d) { d.AttachClientForTesting(nullptr); });
  engine.reset();
}
BENCHMARK(BM_EngineOnDeviceUrb)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
