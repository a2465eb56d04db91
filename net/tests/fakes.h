// Small fakes of the service core for the network layer's tests: a USB engine with a list of
// shared devices and ports, an in-memory settings store, an API server that records what it
// was told. Thread-safe: the sessions call them from their own threads.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/service_core.h"
#include "net/usb_client_connection.h"

// One record per OnDeviceUrb call, refused ones included. length counts the 34 header bytes too,
// so a call with length 134 and a complete read has a body of 100 bytes.
struct UrbCall {
  DWORD uniq;
  std::vector<BYTE> header;
  DWORD length;
  BOOL flagged, mass;
  std::vector<BYTE> body;  // what the fake device read of the rest
};

class FakeUsbEngine : public INetUsbEngine {
 public:
  // Guards the recorded vectors, and devices, ports and classes. The methods release it before
  // calling into the session, so a slow send or receive doesn't hold up other sessions or a test
  // that wants to look.
  std::mutex mu;
  std::vector<NetDeviceRecord> devices;  // pushed in this order
  std::vector<NetPortRecord> ports;
  std::map<DWORD, std::vector<DeviceClassTriple>> classes;
  std::u16string alias;
  bool sendAlias = false;
  // Runs in SendAllDevicesToClient before the list is queued (a change while a session starts).
  std::function<void()> whileListing;
  std::vector<UrbCall> urbs;
  std::vector<std::vector<BYTE>> connects;
  std::vector<std::vector<BYTE>> features;
  std::vector<std::vector<BYTE>> trouble;
  std::vector<DWORD> disconnects;
  std::atomic<int> disconnectClientCalls{0};
  // Set when a session asks for its list and cleared when that same session disconnects its
  // devices; null means no current session is known here.
  std::atomic<CUsbClientConnection*> lastSession{nullptr};
  std::atomic<DWORD> tcpPortState{0xFFFFFFFFu};
  // Independent of the devices list: a record pushed there is listed to clients, but connects and
  // URBs succeed only for this id.
  DWORD knownDevice = 1;         // HasDevice / OnDeviceUrb accept this uniqId
  DWORD holderAddress = 0xFFFFFFFFu;
  DWORD connectResult = 6;       // refusal status source for FinishConnectToDev

  // Needs 24 readable bytes at p, which is what a minimal 32-byte connect message holds after its
  // 8-byte header; the first four are the device id. The request is recorded before the answer
  // goes out, so a test that has seen the answer will find it in connects. The return value says
  // only whether the id is known: with the default connectResult of 6 the client is sent status 9
  // and the call still returns TRUE.
  BOOL FinishConnectToDev(const BYTE* p, CUsbClientConnection* c) override {
    DWORD uniq;
    std::memcpy(&uniq, p, 4);
    {
      std::lock_guard<std::mutex> l(mu);
      connects.emplace_back(p, p + 24);
    }
    c->SendConnectAnswer(uniq, ConnectResultToStatus(uniq == knownDevice ? connectResult : kConnectNotAvailable));
    return uniq == knownDevice;
  }
  void OnDeviceDisconnected(DWORD uniq, CUsbClientConnection*, BOOL) override {
    std::lock_guard<std::mutex> l(mu);
    disconnects.push_back(uniq);
  }
  BOOL OnDeviceUrb(DWORD uniq, const BYTE* hdr, DWORD len, BOOL flagged, BOOL mass,
                   CUsbClientConnection* c) override {
    UrbCall call{uniq, std::vector<BYTE>(hdr, hdr + 34), len, flagged, mass, {}};
    // The length check keeps len - 34 from wrapping to a huge unsigned size. For an unknown device
    // the rest of the message stays unread on the connection.
    if (uniq == knownDevice && len >= 34) {
      call.body.resize(len - 34);
      // Read without holding mu, since this can wait for the client's bytes. If the read fails the
      // call is still recorded, with an empty body beside a length above 34.
      if (!call.body.empty() && !c->ReceiveWithPingTimeout(call.body.data(), 0, len - 34))
        call.body.clear();
    }
    std::lock_guard<std::mutex> l(mu);
    urbs.push_back(call);
    return uniq == knownDevice;
  }
  void SetTroubleOptByVirtSide(DWORD uniq, BYTE cl, BYTE sfc, BYTE rpp) override {
    std::lock_guard<std::mutex> l(mu);
    // The id is cut to its low byte so that it fits the byte vector: 0x0101 is recorded as 1.
    trouble.push_back({BYTE(uniq), cl, sfc, rpp});
  }
  void SetDeviceFeatures(const BYTE* p, DWORD n) override {
    std::lock_guard<std::mutex> l(mu);
    features.emplace_back(p, p + n);
  }
  // Devices go first, then ports, then the end of the list. A refused post returns FALSE at once,
  // and FinishDeviceList is then not called.
  BOOL SendAllDevicesToClient(CUsbClientConnection* c) override {
    lastSession = c;
    // Called with mu free, so the hook may lock it and change devices or ports; the copies below
    // then include that change. lastSession is already set, so the hook can reach the session
    // being started.
    if (whileListing) whileListing();
    std::vector<NetDeviceRecord> d;
    std::vector<NetPortRecord> p;
    {
      std::lock_guard<std::mutex> l(mu);
      d = devices;
      p = ports;
    }
    // State 9 marks a device of which only some interfaces are shared. It is listed even when
    // bShared is false, so that those interfaces have their parent in the client's list.
    for (auto& r : d)
      if ((r.bShared || r.dwSharingState == 9) && !c->PostDeviceInfo(r)) return FALSE;
    for (auto& r : p)
      if (r.dwShared && !c->PostPortInfo(r)) return FALSE;
    return c->FinishDeviceList();
  }
  void SendAliasToClients(CUsbClientConnection* c) override {
    if (sendAlias) c->SendIdentifyString(alias);
  }
  void DisconnectClientDevices(CUsbClientConnection* c) override {
    disconnectClientCalls++;
    CUsbClientConnection* expected = c;
    // Clears the pointer only if it still names this session, so the late end of an old session
    // doesn't wipe out a newer one. The local copy is needed because a failed exchange overwrites
    // its expected value.
    lastSession.compare_exchange_strong(expected, nullptr);
  }
  void CollectDeviceClasses(DWORD uniq, std::vector<DeviceClassTriple>* out) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = classes.find(uniq);
    // An id without an entry leaves *out as the caller passed it.
    if (it != classes.end()) *out = it->second;
  }
  BOOL SendApiDeviceConnectedByClient(CUsbClientConnection*) override { return 1; }
  BOOL SendToAllNetClientDevicesConnectedByClient(CUsbClientConnection*) override { return 1; }
  // Hashes the 20 challenge bytes followed by n bytes of s as one message; out must have room for
  // the 20-byte digest.
  void Sha1Digest(const BYTE* ch, const BYTE* s, DWORD n, BYTE* out) override {
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, ch, 20);
    EVP_DigestUpdate(ctx, s, n);
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
  }
  void RandomBytes(BYTE* p, DWORD n) override { RAND_bytes(p, int(n)); }
  // The address 0xFFFFFFFF comes back both for an unknown device and for one nobody holds, so
  // callers must tell them apart by *result.
  DWORD GetDeviceClientAddress(DWORD uniq, DeviceHolder* result) override {
    if (uniq != knownDevice) {
      *result = DeviceHolder::kNoSuchDevice;
      return 0xFFFFFFFFu;
    }
    *result = holderAddress == 0xFFFFFFFFu ? DeviceHolder::kNoHolder : DeviceHolder::kHeld;
    return holderAddress;
  }
  BOOL HasDevice(DWORD uniq) override { return uniq == knownDevice; }
  void SetTcpPortState(DWORD s) override { tcpPortState = s; }
};

// The service key in memory; one store may outlive several engines ("restart").
class FakeSettings : public INetSettings {
 public:
  std::mutex mu;
  // Numeric settings by name. A missing key means the value was never stored, which the getters
  // report differently from a stored zero.
  std::map<std::string, DWORD> dwords;
  std::u16string password;  // "Password"
  bool hasPassword = false;
  bool failPasswordWrites = false;  // a store that cannot write (a full disk)
  CertificateSettings certs = {};
  std::map<ULONGLONG, std::u16string> portNames;
  std::string handshake;
  bool hasHandshake = false;
  DWORD pingTickMs = 15000, pingTimeoutMs = 45000;  // what GetPingOptions reports
  bool interruptCfg = false;

  BOOL GetPortNumber(WORD* p) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = dwords.find("PortNumber");
    if (it == dwords.end()) return FALSE;
    *p = WORD(it->second);
    return TRUE;
  }
  BOOL GetPortName(ULONGLONG loc, std::u16string* name) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = portNames.find(loc);
    if (it == portNames.end()) return FALSE;
    *name = it->second;
    return TRUE;
  }
  void GetPingOptions(DWORD* t, DWORD* o) override {
    std::lock_guard<std::mutex> l(mu);
    *t = pingTickMs;
    *o = pingTimeoutMs;
  }
  // Takes seconds, while GetPingOptions reports milliseconds: a tick of 15 is stored as 15 under
  // PingTick and reported as 15000.
  void SetPingOptions(DWORD t, DWORD o) override {
    std::lock_guard<std::mutex> l(mu);
    dwords["PingTick"] = t;
    dwords["PingTimeout"] = o;
    pingTickMs = t * 1000;
    pingTimeoutMs = o * 1000;
  }
  BOOL GetInterruptCfg() override { return interruptCfg; }
  BOOL GetPassword(PasswordSettings* s) override {
    std::lock_guard<std::mutex> l(mu);
    auto it = dwords.find("UsePassword");
    // Both parts must exist: a UsePassword value with no password text yet counts as no setting at
    // all.
    if (it == dwords.end() || !hasPassword) return FALSE;
    std::memset(s, 0, sizeof(*s));
    s->UsePassword = it->second;
    // Copies at most 255 characters of two bytes each. The structure was zeroed first, so a
    // terminator follows the text whatever its length.
    std::memcpy(s->Password, password.data(), std::min<size_t>(password.size(), 255) * 2);
    return TRUE;
  }
  BOOL SetPassword(const PasswordSettings& s) override {
    std::lock_guard<std::mutex> l(mu);
    // Refuses before anything changes, so the earlier flag and password both survive a failed
    // write.
    if (failPasswordWrites) return FALSE;
    dwords["UsePassword"] = s.UsePassword;
    size_t n = 0;
    while (n < 256 && s.Password[n]) ++n;
    // An empty password, or 256 characters with no terminator, leaves the stored text alone, yet
    // UsePassword is updated and the call succeeds. The flag can therefore be switched off without
    // losing the password.
    if (n >= 1 && n <= 255) {
      password.assign(s.Password, n);
      hasPassword = true;
    }
    return TRUE;
  }
  BOOL GetCertificates(CertificateSettings* c) override {
    std::lock_guard<std::mutex> l(mu);
    *c = certs;
    return TRUE;
  }
  BOOL SetCertificates(const CertificateSettings& c) override {
    std::lock_guard<std::mutex> l(mu);
    certs = c;
    return TRUE;
  }
  // Overwrites only the limits that have a stored value; the others keep what the caller put in
  // the structure, so its defaults must be set beforehand.
  void GetNetLimits(NetLimits* limits) override {
    std::lock_guard<std::mutex> l(mu);
    auto take = [&](const char* name, DWORD* v) {
      auto it = dwords.find(name);
      if (it != dwords.end()) *v = it->second;
    };
    take("MaxSetupsPerAddress", &limits->dwMaxSetupsPerAddress);
    take("MaxSessions", &limits->dwMaxSessions);
    take("MaxSessionsPerAddress", &limits->dwMaxSessionsPerAddress);
    take("MaxCallbacks", &limits->dwMaxCallbacks);
    take("SessionInfoInterval", &limits->dwSessionInfoIntervalMs);
  }
  BOOL GetHandshakeText(std::string* t) override {
    std::lock_guard<std::mutex> l(mu);
    if (!hasHandshake) return FALSE;
    *t = handshake;
    return TRUE;
  }
};

class FakeApiServer : public INetApiServer {
 public:
  std::mutex mu;
  // Each report is paired with the ended value it was sent with, in order of arrival.
  std::vector<std::pair<ClientSessionInfoReport, DWORD>> sessionReports;
  std::vector<std::vector<DWORD>> states;
  std::atomic<int> tcpPortStateSends{0};

  DWORD SendClientSessionInfo(const ClientSessionInfoReport& r, DWORD ended) override {
    std::lock_guard<std::mutex> l(mu);
    sessionReports.push_back({r, ended});
    return 1;
  }
  DWORD SendDeviceConnectState(DWORD uniq, LONG sid, DWORD type, DWORD value, DWORD extra,
                               DWORD connected) override {
    std::lock_guard<std::mutex> l(mu);
    // Six values per entry, in parameter order. The session id is stored unsigned, so -1 would
    // appear as 0xFFFFFFFF.
    states.push_back({uniq, DWORD(sid), type, value, extra, connected});
    return 1;
  }
  void SendTcpPortState() override { tcpPortStateSends++; }
  DWORD SendCallbackInfo(const CallbackInfo&) override { return 1; }
};
