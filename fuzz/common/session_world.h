// A network engine with fake core services for harnesses that drive its connections from one
// thread through the connection stand-in: the engine is never Run (no listener, beacon or
// resolve thread), its connection work runs on the caller's thread, a wrong digest is
// answered at once, and the service's challenges are a fixed pattern, so that an input can
// carry the right digests. The shared device 1 takes URBs (the fake reads their bodies).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/common/connection_standin.h"
#include "fuzz/common/fuzz_root.h"
#include "net/network_engine.h"
#include "net/protocol.h"
#include "net/tests/fakes.h"

namespace kvfuzz {

// Every challenge the service makes is this byte, repeated.
inline constexpr BYTE kChallengeByte = 0x5A;

class FixedChallengeUsbEngine : public FakeUsbEngine {
 public:
  void RandomBytes(BYTE* p, DWORD n) override { std::memset(p, kChallengeByte, n); }
  // As a device does, the body is read from the connection, in pieces (a URB may say it is
  // gigabytes long: the stream's end ends it first).
  BOOL OnDeviceUrb(DWORD uniq, const BYTE*, DWORD len, BOOL, BOOL,
                   CUsbClientConnection* c) override {
    if (uniq != knownDevice || len < 34) return FALSE;
    BYTE piece[4096];
    for (DWORD left = len - 34; left > 0;) {
      const DWORD n = left < sizeof piece ? left : DWORD(sizeof piece);
      if (!c->ReceiveWithPingTimeout(piece, 0, n)) break;
      left -= n;
    }
    return TRUE;
  }
  // What the previous input left in the records.
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    urbs.clear();
    connects.clear();
    features.clear();
    trouble.clear();
    disconnects.clear();
  }
};

struct SessionWorld {
  SessionWorld() {
    core.pUsbEngine = &usb;
    core.pSettings = &settings;
    core.pApiServer = &api;
    NetDeviceRecord d;
    d.nUniqId = 1;
    d.bShared = TRUE;
    d.wVid = 0x1234;
    d.wPid = 0x5678;
    d.strSerial = "Q1";
    d.strDisplayName = u"Pad";
    NetDeviceRecord locked = d;
    locked.nUniqId = 2;
    locked.bHasDevicePassword = TRUE;
    usb.devices = {d, locked};
    usb.classes[1] = {{3, 1, 1}};
    NetPortRecord port;
    port.u64Location = 0x0102;
    port.dwShared = 1;
    usb.ports = {port};
    settings.portNames[0x0102] = u"Front";
    engine = std::make_unique<CNetworkEngine>(core);
    engine->SetWorkOnCallerForTesting(true);
    engine->SetFailedLoginDelayMsForTesting(0);
    handshake = engine->GetHandshakeText();
  }

  // The digest a client answers the fixed challenge with.
  std::vector<BYTE> Digest(const std::string& secret) {
    std::vector<BYTE> challenge(kChallengeSize, kChallengeByte), digest(kDigestSize);
    usb.Sha1Digest(challenge.data(), reinterpret_cast<const BYTE*>(secret.data()),
                   DWORD(secret.size()), digest.data());
    return digest;
  }

  // After each input: every session gone, the fakes' records and the connections dropped.
  void EndInput() {
    if (engine->GetSessionCount() != 0) {
      fprintf(stderr, "==kvfuzz== a session outlived its connection\n");
      abort();
    }
    usb.Clear();
    {
      std::lock_guard<std::mutex> l(api.mu);
      api.sessionReports.clear();
      api.states.clear();
    }
    ForgetAll();
  }

  FuzzRoot root;
  FixedChallengeUsbEngine usb;
  FakeSettings settings;
  FakeApiServer api;
  NetCoreServices core;
  std::unique_ptr<CNetworkEngine> engine;
  std::string handshake;
};

}  // namespace kvfuzz
