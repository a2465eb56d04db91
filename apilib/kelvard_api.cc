// The API library: one session per process on the service's user pipe, and an administrator
// pipe opened on the first command that needs it.
//
// Requests go through CSinglePipeClientEx: the packet's first 8 bytes are its length and the
// request id, the service copies them into its reply, and the client hands the reply to the
// waiting caller on the pipe channel's dispatch thread. Notifications (request id 0) are
// queued by the client and delivered to the event callback on its drain thread, the library's
// own thread; a caller inside the callback therefore still gets its replies.
#include "apilib/kelvard_api.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ipc/pipe_client.h"
#include "foundation/yorbkit/exception.h"
#include "pal/byte_order.h"
#include "pal/errors.h"
#include "pal/file.h"
#include "pal/format.h"
#include "pal/pipe.h"
#include "pal/sync.h"
#include "pal/text.h"
#include "pal/time.h"

#define KVAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A request whose reply is not there within 10 s fails with result 1.
constexpr DWORD kReplyTimeoutMs = 10000;

// The milliseconds in the variable (1 to 600000), else the default: the tests' setting of a
// wait, so that a test of a missing reply need not wait the full time.
DWORD WaitFromEnvironment(const char* name, DWORD defaultMs) {
  const char* text = std::getenv(name);
  if (!text || !*text) return defaultMs;
  DWORD ms = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9' || ms > 600000) return defaultMs;
    ms = ms * 10 + static_cast<DWORD>(*c - '0');
  }
  return ms >= 1 && ms <= 600000 ? ms : defaultMs;
}

// The reply time: 10 s, or the tests' KELVARD_API_REPLY_MS.
DWORD ReplyTimeMs() { return WaitFromEnvironment("KELVARD_API_REPLY_MS", kReplyTimeoutMs); }

// The answer to an export or an import comes once the service has done the whole file, which
// can take far longer than a reply: an import removes every rule held and adds each of the
// file's, and stores its nicknames and port names (4,096 rules take tens of seconds on a slow
// machine). The caps bound that work, so the wait is the reply time plus an allowance for each
// entry they allow, many times what an entry takes; a service that stopped working still ends
// the wait. The tests set it with KELVARD_API_FILE_REPLY_MS.
constexpr ULONGLONG kFileEntryAllowanceMs = 25;
constexpr ULONGLONG kFileEntries =
    2ull * kApiImportMaxRules + kApiImportMaxNickNames + kApiImportMaxPortNames;
constexpr DWORD kFileReplyTimeoutMs =
    static_cast<DWORD>(kReplyTimeoutMs + kFileEntries * kFileEntryAllowanceMs);
DWORD FileReplyTimeMs() {
  return WaitFromEnvironment("KELVARD_API_FILE_REPLY_MS", kFileReplyTimeoutMs);
}

// Length of a caller's text, or SIZE_MAX when it has no terminator within maxChars.
size_t BoundedLength(const char16_t* s, size_t maxChars) {
  for (size_t i = 0; i < maxChars; ++i)
    if (s[i] == 0) return i;
  return SIZE_MAX;
}

// Writes a text of a caller into a wide field of the payload; false when it does not fit.
bool PutText(BYTE* field, size_t fieldChars, const char16_t* text) {
  if (!text) text = u"";
  size_t n = BoundedLength(text, fieldChars);
  if (n == SIZE_MAX) return false;
  std::memcpy(field, text, n * 2);
  field[2 * n] = field[2 * n + 1] = 0;
  return true;
}

// Copies a wide field of a reply (up to its NUL) into a caller's buffer of `chars`.
void CopyText(char16_t* out, size_t chars, const BYTE* field, size_t fieldChars) {
  const size_t limit = std::min(chars ? chars - 1 : 0, fieldChars);
  size_t n = 0;
  for (; n < limit; ++n) {
    char16_t c = static_cast<char16_t>(field[2 * n] | (field[2 * n + 1] << 8));
    if (c == 0) break;
    out[n] = c;
  }
  out[n] = 0;
}

void Wipe(void* p, size_t n) {
  volatile BYTE* b = static_cast<volatile BYTE*>(p);
  while (n--) *b++ = 0;
}

// One request packet; the payload is written by the caller.
class CPacket {
 public:
  explicit CPacket(BYTE command, size_t extra = 0) : m_bytes(kApiPacketSize + extra, 0) {
    pal::PutLe32(m_bytes.data(), static_cast<DWORD>(m_bytes.size()));
    m_bytes[offsetof(ApiPacket, bCommand)] = command;
  }
  ~CPacket() { Wipe(m_bytes.data(), m_bytes.size()); }
  BYTE* Payload() { return m_bytes.data() + kApiPayloadOffset; }
  void SetPayloadSize(DWORD n) {
    pal::PutLe32(m_bytes.data() + offsetof(ApiPacket, dwPayloadSize), n);
  }
  BYTE* Data() { return m_bytes.data(); }

 private:
  std::vector<BYTE> m_bytes;
};

// A reply: the whole packet as the service sent it.
struct CReply {
  BYTE* pBytes = nullptr;
  DWORD nLength = 0;
  ~CReply() {
    if (pBytes) {
      Wipe(pBytes, nLength);
      free(pBytes);
    }
  }
  DWORD Result() const { return pal::GetLe32(pBytes + offsetof(ApiPacket, dwResult)); }
  // The reply's payload holds at least n bytes.
  bool Has(ULONGLONG n) const { return ULONGLONG(nLength) >= ULONGLONG(kApiPayloadOffset) + n; }
  const BYTE* Payload() const { return pBytes + kApiPayloadOffset; }
};

thread_local bool t_bInCallback = false;

class CApiSession;

// The user-pipe client: requests, and the notifications for the callback.
class CUserClient : public CSinglePipeClientEx {
 public:
  CUserClient(CApiSession* session)
      : CSinglePipeClientEx(kApiUserPipeName, FALSE, INT32_MAX, nullptr, kApiMaxMessageSize),
        m_pSession(session) {}
  ~CUserClient() override { Stop(); }
  void OnNotification(const BYTE* message, DWORD size, bool isLast) override;
  void OnChannelClosed() override {
    CSinglePipeClientEx::OnChannelClosed();
    QueueLinkLost();
  }
  // The service is not there (at the start, or again after a loss): said once per loss.
  void OnConnectFailed(DWORD failures) override {
    if (failures == 1) QueueLinkLost();
  }

 private:
  // Queued behind what the service sent before, so the callback sees the loss last.
  void QueueLinkLost() {
    BYTE lost[12];
    pal::PutLe32(lost, 12);
    pal::PutLe32(lost + 4, 0);
    pal::PutLe32(lost + 8, ERROR_NOT_CONNECTED);
    Route(lost, sizeof(lost));
  }

  CApiSession* m_pSession;
  enum { kLinkUnknown, kLinkUp, kLinkDown } m_link = kLinkUnknown;  // drain thread only
  std::vector<ULONGLONG> m_record;  // aligned copy of the record handed to the callback
};

// The administrator-pipe client: requests only.
class CAdminClient : public CSinglePipeClientEx {
 public:
  CAdminClient() : CSinglePipeClientEx(kApiAdminPipeName, FALSE, INT32_MAX, nullptr, kApiMaxMessageSize) {}
  ~CAdminClient() override { Stop(); }
};

class CApiSession {
 public:
  CApiSession(ZqVenEventCallback callback, void* context, bool sendOptions, DWORD options)
      : m_callback(callback), m_context(context), m_bSendOptions(sendOptions), m_dwOptions(options) {}
  ~CApiSession() { Stop(); }

  DWORD Start() {
    m_pUser = std::make_unique<CUserClient>(this);
    DWORD r = m_pUser->Start();
    return r == 0 ? eApiResultSuccess : eApiResultFail;
  }
  void Stop() {
    if (m_pUser) m_pUser->Stop();
    std::lock_guard<std::mutex> g(m_adminLock);
    if (m_pAdmin) m_pAdmin->Stop();
  }

  // Sends the packet on the pipe its command belongs to and waits for the reply. An API
  // result code: 20 when the service cannot be reached, 8 when the administrator pipe
  // refuses us, 1 when no (readable) reply came.
  DWORD Request(CPacket& packet, CReply* reply) {
    const BYTE command = packet.Data()[offsetof(ApiPacket, bCommand)];
    CSinglePipeClientEx* client = m_pUser.get();
    // Our own reference: another command may drop the administrator client meanwhile.
    std::shared_ptr<CAdminClient> admin;
    if (ApiCommandNeedsAdmin(command)) {
      std::lock_guard<std::mutex> g(m_adminLock);
      if (!m_pAdmin) {
        m_pAdmin = std::make_shared<CAdminClient>();
        if (m_pAdmin->Start() != 0) {
          m_pAdmin.reset();
          return eApiResultFail;
        }
      }
      if (m_pAdmin->GetConnectResult() == ERROR_ACCESS_DENIED) {
        // Not an administrator: no pipe worker keeps knocking on the door.
        m_pAdmin.reset();
        return eApiResultAuthError;
      }
      admin = m_pAdmin;
      client = admin.get();
    }
    DWORD r = client->Request(packet.Data(), &reply->pBytes, ReplyTimeMs(), 1);
    if (r == ERROR_NOT_CONNECTED) return eApiResultNotConnected;
    // No reply within the time: the request failed (the service is there but did not answer).
    if (r == ERROR_TIMEOUT) return eApiResultFail;
    if (r != 0 || !reply->pBytes) return eApiResultFail;
    reply->nLength = pal::GetLe32(reply->pBytes);
    if (!reply->Has(0)) return eApiResultFail;
    return 0;
  }

  // A request whose reply carries output: 0 when the reply came, the service answered 0 and
  // its payload holds at least `need` bytes; else the API result (1 for a short reply).
  DWORD Query(CPacket& packet, ULONGLONG need, CReply* reply) {
    if (DWORD r = Request(packet, reply)) return r;
    if (reply->Result() != 0) return reply->Result();
    if (!reply->Has(need)) return eApiResultFail;
    return 0;
  }

  // The result of a request whose reply carries only its result.
  DWORD Simple(CPacket& packet) {
    CReply reply;
    if (DWORD r = Request(packet, &reply)) return r;
    return reply.Result();
  }

  void Deliver(DWORD type, const void* record) {
    if (!m_callback) return;
    t_bInCallback = true;
    m_callback(type, record, m_context);
    t_bInCallback = false;
  }
  bool SendsOptions() const { return m_bSendOptions; }
  DWORD Options() const { return m_dwOptions; }
  CUserClient* User() { return m_pUser.get(); }

 private:
  ZqVenEventCallback m_callback;
  void* m_context;
  const bool m_bSendOptions;
  const DWORD m_dwOptions;
  std::unique_ptr<CUserClient> m_pUser;
  std::mutex m_adminLock;
  std::shared_ptr<CAdminClient> m_pAdmin;
};

void CUserClient::OnNotification(const BYTE* message, DWORD size, bool isLast) {
  if (size == 12 && pal::GetLe32(message + 8) == ERROR_NOT_CONNECTED) {
    if (m_link != kLinkDown) {
      m_link = kLinkDown;
      m_pSession->Deliver(eApiNotifyLinkLost, nullptr);
    }
    return;
  }
  if (size < kApiPayloadOffset) return;
  const BYTE type = message[offsetof(ApiPacket, bCommand)];
  const ULONGLONG payloadBytes = ULONGLONG(size) - kApiPayloadOffset;
  if (type == eApiNotifyConnected) {
    // The options go first, so every record of this connection already has their form.
    if (m_pSession->SendsOptions()) {
      CPacket p(eApiSetClientOptions);
      pal::PutLe32(p.Payload(), m_pSession->Options());
      p.SetPayloadSize(4);
      BYTE* reply = nullptr;
      if (Request(p.Data(), &reply, ReplyTimeMs(), 1) == 0) free(reply);
    }
    m_link = kLinkUp;
    m_pSession->Deliver(eApiNotifyConnected, nullptr);
    return;
  }
  ULONGLONG need;
  switch (type) {
    case eApiNotifyDevice:
    case eApiNotifyInterface: need = sizeof(ApiDeviceRecord); break;
    case eApiNotifyRule: need = sizeof(ApiRuleRecord) + 4; break;
    case eApiNotifyCallbackClient: need = sizeof(ApiCallbackRecord); break;
    case eApiNotifySessionInfo: need = sizeof(ClientSessionInfoReport); break;
    case eApiNotifyConnectState: need = sizeof(ApiConnectState); break;
    case eApiNotifyTcpPortState:
    case eApiNotifySharingFailed: need = 4; break;
    default: need = 0; break;
  }
  if (payloadBytes < need) return;  // not what the service sends: dropped
  if (type == eApiNotifyRule) {
    // A rule record is read with its tail: the tail must lie inside the message.
    ULONGLONG tail = pal::GetLe32(message + kApiPayloadOffset + sizeof(ApiRuleRecord));
    if (tail > payloadBytes - need) return;
  }
  // Records are handed out aligned, whatever the packet's layout did to them.
  m_record.assign((payloadBytes + 7) / 8, 0);
  std::memcpy(m_record.data(), message + kApiPayloadOffset, payloadBytes);
  m_pSession->Deliver(type, m_record.data());
}

std::mutex g_sessionLock;
std::shared_ptr<CApiSession> g_session;

std::shared_ptr<CApiSession> Session() {
  std::lock_guard<std::mutex> g(g_sessionLock);
  return g_session;
}

DWORD InitSession(ZqVenEventCallback callback, void* context, bool sendOptions, DWORD options) {
  std::shared_ptr<CApiSession> session;
  DWORD r;
  try {
    {
      std::lock_guard<std::mutex> g(g_sessionLock);
      if (g_session) return eApiResultAlreadyExists;
      session = std::make_shared<CApiSession>(callback, context, sendOptions, options);
      // Published before the first connect: the callback may call in at once.
      g_session = session;
    }
    r = session->Start();
  } catch (yorbkit::CYorbException* e) {
    std::unique_ptr<yorbkit::CYorbException> own(e);
    r = eApiResultFail;
  } catch (const std::bad_alloc&) {
    r = eApiResultOutOfMemory;
  } catch (...) {
    r = eApiResultFail;
  }
  if (r != 0 && session) {
    {
      std::lock_guard<std::mutex> g(g_sessionLock);
      if (g_session == session) g_session.reset();
    }
    session->Stop();
  }
  return r;
}

// Runs one call: no session gives 6; nothing escapes the C boundary.
template <class F>
uint32_t Call(F&& body) {
  try {
    std::shared_ptr<CApiSession> s = Session();
    if (!s) return eApiResultNotReady;
    return body(*s);
  } catch (yorbkit::CYorbException* e) {
    std::unique_ptr<yorbkit::CYorbException> own(e);
    return eApiResultFail;
  } catch (const std::bad_alloc&) {
    return eApiResultOutOfMemory;
  } catch (...) {
    return eApiResultFail;
  }
}

uint32_t SimpleCommand(BYTE command) {
  return Call([&](CApiSession& s) {
    CPacket p(command);
    return s.Simple(p);
  });
}

uint32_t IdCommand(BYTE command, DWORD id) {
  return Call([&](CApiSession& s) {
    CPacket p(command);
    pal::PutLe32(p.Payload(), id);
    p.SetPayloadSize(4);
    return s.Simple(p);
  });
}

// A request with a port location whose reply carries the location and a 256-character text.
uint32_t PortTextQuery(BYTE command, uint64_t location, char16_t* name) {
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(command);
    pal::PutLe64(p.Payload(), location);
    p.SetPayloadSize(8);
    CReply reply;
    if (DWORD r = s.Query(p, 8 + 512, &reply)) return r;
    CopyText(name, 256, reply.Payload() + 8, 256);
    return 0;
  });
}

// A request without payload whose reply carries one 32-bit value.
uint32_t DwordQuery(BYTE command, DWORD* value) {
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(command);
    CReply reply;
    if (DWORD r = s.Query(p, 4, &reply)) return r;
    *value = pal::GetLe32(reply.Payload());
    return 0;
  });
}

uint32_t RuleCommand(BYTE command, DWORD ruleId, const void* packet) {
  if (!packet) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    const BYTE* in = static_cast<const BYTE*>(packet);
    const DWORD tail = pal::GetLe32(in + sizeof(ApiRuleRecord));
    if (tail > kApiMaxTagTailBytes) return eApiResultInvalidParameter;
    CPacket p(command, tail ? 4 + tail : 0);
    std::memcpy(p.Payload(), in, sizeof(ApiRuleRecord) + 4 + tail);
    if (command == eApiEditRule) pal::PutLe32(p.Payload(), ruleId);
    p.SetPayloadSize(tail ? kApiPayloadSize + tail : sizeof(ApiRuleRecord));
    return s.Simple(p);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The exported functions

KVAPI_EXPORT uint32_t ZqVenApiInit(ZqVenEventCallback callback, void* context) {
  return InitSession(callback, context, false, 0);
}

KVAPI_EXPORT uint32_t ZqVenApiInitEx(ZqVenEventCallback callback, void* context,
                                     const uint32_t* options) {
  return InitSession(callback, context, options != nullptr, options ? *options : 0);
}

KVAPI_EXPORT uint32_t ZqVenCleanUp(void) {
  // From inside the callback the library's thread would wait for itself.
  if (t_bInCallback) return eApiResultFail;
  std::shared_ptr<CApiSession> s;
  {
    std::lock_guard<std::mutex> g(g_sessionLock);
    s = std::move(g_session);
  }
  if (!s) return 0;
  try {
    s->Stop();  // joins the library's thread: no callback runs after this
  } catch (yorbkit::CYorbException* e) {
    std::unique_ptr<yorbkit::CYorbException> own(e);
  } catch (...) {
  }
  return 0;
}

KVAPI_EXPORT uint32_t ZqVenGetDeviceList(void) { return SimpleCommand(eApiGetDeviceList); }
KVAPI_EXPORT uint32_t ZqVenGetRulesList(void) { return SimpleCommand(eApiGetRulesList); }
KVAPI_EXPORT uint32_t ZqVenGetClientsList(void) { return SimpleCommand(eApiGetClientsList); }
KVAPI_EXPORT uint32_t ZqVenGetInterfacesList(uint32_t deviceId) {
  return IdCommand(eApiGetInterfacesList, deviceId);
}
KVAPI_EXPORT uint32_t ZqVenShareDevice(uint32_t id) { return IdCommand(eApiShareDevice, id); }
KVAPI_EXPORT uint32_t ZqVenUnshareDevice(uint32_t id) { return IdCommand(eApiUnshareDevice, id); }
KVAPI_EXPORT uint32_t ZqVenDisconnectDevice(uint32_t id) {
  return IdCommand(eApiDisconnectDevice, id);
}
KVAPI_EXPORT uint32_t ZqVenRemoveRule(uint32_t ruleId) { return IdCommand(eApiRemoveRule, ruleId); }
KVAPI_EXPORT uint32_t ZqVenRemoveClient(uint32_t id) { return IdCommand(eApiRemoveClient, id); }
KVAPI_EXPORT uint32_t ZqVenLogSetLevel(uint32_t level) { return IdCommand(eApiLogSetLevel, level); }
KVAPI_EXPORT uint32_t ZqVenLogClear(void) { return SimpleCommand(eApiLogClear); }
KVAPI_EXPORT uint32_t ZqVenSslDisable(void) { return SimpleCommand(eApiSslDisable); }
KVAPI_EXPORT uint32_t ZqVenSetServerTCP(uint16_t port) { return IdCommand(eApiSetServerTCP, port); }
KVAPI_EXPORT uint32_t ZqVenSetUPnPState(uint32_t on) {
  return SimpleCommand(on ? eApiEnableUPnP : eApiDisableUPnP);
}

KVAPI_EXPORT uint32_t ZqVenEditNickName(uint32_t deviceId, const char16_t* nickName) {
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiEditNickName);
    pal::PutLe32(p.Payload() + offsetof(ApiDeviceRecord, nDeviceId), deviceId);
    if (!PutText(p.Payload() + offsetof(ApiDeviceRecord, szNickName), 256, nickName))
      return eApiResultInvalidParameter;
    p.SetPayloadSize(sizeof(ApiDeviceRecord));
    return s.Simple(p);
  });
}

KVAPI_EXPORT uint32_t ZqVenGetDeviceOnPort(uint64_t location, char16_t* name) {
  return PortTextQuery(eApiGetDeviceOnPort, location, name);
}

KVAPI_EXPORT uint32_t ZqVenAddRule(const void* packet) { return RuleCommand(eApiAddRule, 0, packet); }
KVAPI_EXPORT uint32_t ZqVenEditRule(uint32_t ruleId, const void* packet) {
  return RuleCommand(eApiEditRule, ruleId, packet);
}

KVAPI_EXPORT uint32_t ZqVenGetPortList(uint64_t* locations, uint32_t* count) {
  if (!count) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiGetPortList);
    CReply reply;
    if (DWORD r = s.Query(p, 4, &reply)) return r;
    const DWORD n = pal::GetLe32(reply.Payload());
    if (!reply.Has(4 + ULONGLONG(n) * 8)) return eApiResultFail;
    if (!locations) {
      *count = n;
      return 0;
    }
    if (*count < n) return eApiResultBufferTooSmall;
    for (DWORD i = 0; i < n; ++i) locations[i] = pal::GetLe64(reply.Payload() + 4 + 8 * i);
    *count = n;
    return 0;
  });
}

KVAPI_EXPORT uint32_t ZqVenGetPortName(uint64_t location, char16_t* name) {
  return PortTextQuery(eApiGetPortName, location, name);
}

KVAPI_EXPORT uint32_t ZqVenSetPortName(uint64_t location, const char16_t* name) {
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiSetPortName);
    pal::PutLe64(p.Payload(), location);
    if (!PutText(p.Payload() + 8, 256, name)) return eApiResultInvalidParameter;
    p.SetPayloadSize(8 + 512);
    return s.Simple(p);
  });
}

KVAPI_EXPORT uint32_t ZqVenGetServerTCP(uint16_t* port) {
  if (!port) return eApiResultInvalidParameter;
  DWORD value = 0;
  const uint32_t r = DwordQuery(eApiGetServerTCP, &value);
  if (r == 0) *port = static_cast<uint16_t>(value);
  return r;
}

KVAPI_EXPORT uint32_t ZqVenGetServerTCPState(uint32_t* state) {
  if (!state) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiGetServerTCP);
    CReply reply;
    if (DWORD r = s.Query(p, 5, &reply)) return r;
    *state = reply.Payload()[4];
    return 0;
  });
}

namespace {
template <class T>
uint32_t GetRecord(BYTE command, T* out) {
  if (!out) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(command);
    CReply reply;
    if (DWORD r = s.Query(p, sizeof(T), &reply)) return r;
    std::memcpy(static_cast<void*>(out), reply.Payload(), sizeof(T));
    return 0;
  });
}
template <class T>
uint32_t SetRecord(BYTE command, const T* in) {
  if (!in) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(command);
    std::memcpy(p.Payload(), static_cast<const void*>(in), sizeof(T));
    p.SetPayloadSize(sizeof(T));
    return s.Simple(p);
  });
}
}  // namespace

KVAPI_EXPORT uint32_t ZqVenGetSslState(CertificateSettings* settings) {
  return GetRecord(eApiGetSslState, settings);
}
namespace {
// What the service last said about one kind of call of this process (why a TLS record or an
// import was refused, what of an import was not taken), for its ZqVenGet...Error function.
class CLastReason {
 public:
  void Set(std::u16string text) {
    std::lock_guard<std::mutex> g(m_lock);
    m_text = std::move(text);
  }
  // The text cut to `chars` with its terminator.
  uint32_t CopyTo(char16_t* text, uint32_t chars) {
    if (!text || chars == 0) return eApiResultInvalidParameter;
    std::lock_guard<std::mutex> g(m_lock);
    const size_t n = std::min<size_t>(m_text.size(), chars - 1);
    std::copy_n(m_text.data(), n, text);
    text[n] = 0;
    return 0;
  }

 private:
  std::mutex m_lock;
  std::u16string m_text;
};

CLastReason g_sslReason;
}  // namespace

KVAPI_EXPORT uint32_t ZqVenSslEnable(const CertificateSettings* settings) {
  std::u16string reason;
  const uint32_t rc = [&]() -> uint32_t {
    if (!settings) return eApiResultInvalidParameter;
    return Call([&](CApiSession& s) -> DWORD {
      CPacket p(eApiSslEnable);
      std::memcpy(p.Payload(), static_cast<const void*>(settings), sizeof(*settings));
      p.SetPayloadSize(sizeof(*settings));
      CReply reply;
      if (DWORD r = s.Request(p, &reply)) return r;
      // A refusal may carry its reason: a NUL-terminated text where the payload starts.
      const DWORD size =
          reply.Has(0)
              ? std::min<DWORD>(pal::GetLe32(reply.pBytes + offsetof(ApiPacket, dwPayloadSize)),
                                reply.nLength - kApiPayloadOffset)
              : 0;
      if (reply.Result() != 0)
        for (DWORD i = 0; i + 1 < size && pal::GetLe16(reply.Payload() + i); i += 2)
          reason.push_back(pal::GetLe16(reply.Payload() + i));
      return reply.Result();
    });
  }();
  g_sslReason.Set(rc != 0 ? std::move(reason) : std::u16string());
  return rc;
}

KVAPI_EXPORT uint32_t ZqVenGetSslError(char16_t* text, uint32_t chars) {
  return g_sslReason.CopyTo(text, chars);
}
KVAPI_EXPORT uint32_t ZqVenGetPassword(PasswordSettings* settings) {
  return GetRecord(eApiGetPassword, settings);
}
KVAPI_EXPORT uint32_t ZqVenSetPassword(const PasswordSettings* settings) {
  return SetRecord(eApiSetPassword, settings);
}

KVAPI_EXPORT uint32_t ZqVenGetUPnPState(uint32_t* state) {
  if (!state) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiGetUPnPState);
    CReply reply;
    if (DWORD r = s.Query(p, 5, &reply)) return r;
    *state = reply.Payload()[4];
    return 0;
  });
}

KVAPI_EXPORT uint32_t ZqVenGetAliasSettings(char16_t* name, uint32_t chars, uint32_t* showOthers,
                                            uint32_t normalise, uint32_t* fixed) {
  if (name && chars == 0) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiGetAliasSettings);
    pal::PutLe32(p.Payload() + offsetof(ApiAliasSettings, dwNormalize), normalise);
    p.SetPayloadSize(sizeof(ApiAliasSettings));
    CReply reply;
    if (DWORD r = s.Query(p, sizeof(ApiAliasSettings), &reply)) return r;
    if (name) CopyText(name, chars, reply.Payload() + offsetof(ApiAliasSettings, szName), 256);
    if (showOthers)
      *showOthers = pal::GetLe32(reply.Payload() + offsetof(ApiAliasSettings, dwShowOthers));
    if (fixed) *fixed = pal::GetLe32(reply.Payload() + offsetof(ApiAliasSettings, dwFixed));
    return 0;
  });
}

KVAPI_EXPORT uint32_t ZqVenSetAliasSettings(const char16_t* name, uint32_t showOthers,
                                            uint32_t normalise, uint32_t* fixed) {
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiSetAliasSettings);
    pal::PutLe32(p.Payload() + offsetof(ApiAliasSettings, dwShowOthers), showOthers);
    if (!PutText(p.Payload() + offsetof(ApiAliasSettings, szName), 256, name))
      return eApiResultInvalidParameter;
    pal::PutLe32(p.Payload() + offsetof(ApiAliasSettings, dwNormalize), normalise);
    p.SetPayloadSize(sizeof(ApiAliasSettings));
    CReply reply;
    if (DWORD r = s.Query(p, sizeof(ApiAliasSettings), &reply)) return r;
    if (fixed) *fixed = pal::GetLe32(reply.Payload() + offsetof(ApiAliasSettings, dwFixed));
    return 0;
  });
}

KVAPI_EXPORT uint32_t ZqVenGetAdditionalOptions(ApiAdditionalOptions* options) {
  if (!options) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiGetAdditionalOptions);
    std::memcpy(p.Payload(), static_cast<const void*>(options), sizeof(*options));
    p.SetPayloadSize(sizeof(*options));
    CReply reply;
    if (DWORD r = s.Query(p, sizeof(*options), &reply)) return r;
    std::memcpy(static_cast<void*>(options), reply.Payload(), sizeof(*options));
    return 0;
  });
}
KVAPI_EXPORT uint32_t ZqVenSetAdditionalOptions(const ApiAdditionalOptions* options) {
  return SetRecord(eApiSetAdditionalOptions, options);
}

namespace {

// Reads one frame of the pipe's channel (a u32 payload length, then the payload, which is a
// message) from an overlapped pipe end by the deadline. False on a broken pipe, a time-out or
// a length over the largest message; an empty frame gives an empty message.
bool ReadMessage(HANDLE pipe, HANDLE event, ULONGLONG deadline, std::vector<BYTE>* out) {
  auto readExact = [&](BYTE* p, DWORD need) -> bool {
    while (need > 0) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      OVERLAPPED ov{};
      ov.hEvent = event;
      DWORD got = 0;
      if (!ReadFile(pipe, p, need, &got, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(event, static_cast<DWORD>(deadline - now)) != WAIT_OBJECT_0) {
          CancelIo(pipe);
          GetOverlappedResult(pipe, &ov, &got, TRUE);
          return false;
        }
        if (!GetOverlappedResult(pipe, &ov, &got, FALSE)) return false;
      }
      if (got == 0) return false;
      p += got;
      need -= got;
    }
    return true;
  };
  BYTE head[4];
  if (!readExact(head, 4)) return false;
  const DWORD length = pal::GetLe32(head);
  if (length > kApiMaxMessageSize) return false;
  out->assign(length, 0);
  return readExact(out->data(), length);
}

// Export and import of the settings file. The file is opened here, inside the calling
// program and with its rights (without blocking on a FIFO), and handed to the service with the request over a connection of
// its own to the administrator pipe; the service works on that descriptor alone.
// What the service said about the last import of this process: why it refused the file, or
// what of a file it took it did not take as the file held it.
CLastReason g_importReason;

// An import's reply: the echoed path, then the service's text, each NUL-terminated.
std::u16string ImportReasonOf(const std::vector<BYTE>& m) {
  const size_t size = std::min<size_t>(pal::GetLe32(m.data() + offsetof(ApiPacket, dwPayloadSize)),
                                       m.size() - kApiPayloadOffset);
  const BYTE* p = m.data() + kApiPayloadOffset;
  std::u16string text;
  bool inReason = false;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = pal::GetLe16(p + i);
    if (!inReason) {
      inReason = c == 0;
    } else if (c == 0) {
      return text;
    } else {
      text.push_back(c);
    }
  }
  return {};  // no terminated reason
}

uint32_t FileCommand(BYTE command, const char16_t* path) {
  if (command == eApiImportSettings) g_importReason.Set({});
  errno = 0;
  if (!path || !*path) return eApiResultInvalidParameter;
  int openErrno = 0;
  const uint32_t rc = Call([&](CApiSession&) -> DWORD {
    const std::string native = PalUtf16ToUtf8(std::u16string(path, BoundedLength(path, 4096)));
    const bool exporting = command == eApiExportSettings;
    // An export makes the file only when it is not there yet, and takes it away again when
    // the export fails, so a failure leaves no empty file behind.
    bool created = false;
    int fd = -1;
    if (exporting) {
      fd = open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0600);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST) fd = open(native.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
      // Why the program could not open it (rights, a missing folder, a full disk) is the
      // caller's to tell; the service never saw the file.
      openErrno = errno;
      return eApiResultFail;
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { close(fd); }
    } closer{fd};
    struct MadeFile {
      int fd;
      const std::string& path;
      bool remove;  // cleared once the export succeeded
      ~MadeFile() {
        struct stat mine {}, there {};
        // Only the empty file this call made, still under its name.
        if (remove && fstat(fd, &mine) == 0 && mine.st_size == 0 &&
            lstat(path.c_str(), &there) == 0 && there.st_ino == mine.st_ino &&
            there.st_dev == mine.st_dev)
          unlink(path.c_str());
      }
    } made{fd, native, created};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return eApiResultInvalidParameter;

    CPacket p(command);
    if (!PutText(p.Payload(), kApiPayloadSize / 2, path)) return eApiResultInvalidParameter;
    p.SetPayloadSize(static_cast<DWORD>(2 * (BoundedLength(path, kApiPayloadSize / 2) + 1)));
    // One frame of the channel: its length, then the message with request id 1.
    constexpr DWORD kRequestId = 1;
    pal::PutLe32(p.Data() + 4, kRequestId);
    const DWORD size = pal::GetLe32(p.Data());
    std::vector<BYTE> frame(4 + size_t(size));
    pal::PutLe32(frame.data(), size);
    std::memcpy(frame.data() + 4, p.Data(), size);

    const std::u16string pipeName = std::u16string(u"\\\\.\\pipe\\") + kApiAdminPipeName;
    HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE || !pipe)
      return GetLastError() == ERROR_ACCESS_DENIED ? eApiResultAuthError : eApiResultNotConnected;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = eApiResultFail;
    if (event && PalPipeWriteWithFd(pipe, frame.data(), static_cast<DWORD>(frame.size()), fd)) {
      // The greeting (notification 4, request id 0) comes first; the reply carries our id.
      const DWORD waitMs = FileReplyTimeMs();
      const ULONGLONG deadline = GetTickCount64() + waitMs;
      std::vector<BYTE> m;
      bool answered = false;
      while (ReadMessage(pipe, event, deadline, &m)) {
        if (m.size() < kApiPayloadOffset || pal::GetLe32(m.data() + 4) != kRequestId ||
            m[offsetof(ApiPacket, bCommand)] != command)
          continue;
        result = pal::GetLe32(m.data() + offsetof(ApiPacket, dwResult));
        if (command == eApiImportSettings) g_importReason.Set(ImportReasonOf(m));
        answered = true;
        break;
      }
      // Without the answer the outcome is not known: the service has the file and may still
      // be importing it. A bare "fail" would say that nothing was imported.
      if (!answered && command == eApiImportSettings) {
        if (GetTickCount64() >= deadline)
          g_importReason.Set(pal::FormatString(
              u"The service did not answer within %u s; the import may still complete.",
              (waitMs + 999) / 1000));
        else
          g_importReason.Set(
              u"The connection to the service ended before its answer; whether the file was "
              u"imported is not known.");
      }
    }
    std::fill(frame.begin(), frame.end(), 0);
    if (event) CloseHandle(event);
    CloseHandle(pipe);
    if (result == 0) made.remove = false;
    return result;
  });
  // errno, not the last error: the caller's copy of the platform layer cannot see ours.
  errno = openErrno;
  return rc;
}

}  // namespace

KVAPI_EXPORT uint32_t ZqVenExportSettingsW(const char16_t* path) {
  return FileCommand(eApiExportSettings, path);
}
KVAPI_EXPORT uint32_t ZqVenImportSettingsW(const char16_t* path) {
  return FileCommand(eApiImportSettings, path);
}

KVAPI_EXPORT uint32_t ZqVenGetImportError(char16_t* text, uint32_t chars) {
  return g_importReason.CopyTo(text, chars);
}

KVAPI_EXPORT uint32_t ZqVenConnectToClient(const char16_t* host, uint16_t port,
                                           const char16_t* password, const char16_t* message) {
  if (!host) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiConnectToClient);
    BYTE* r = p.Payload();
    if (!PutText(r + offsetof(ApiCallbackRecord, szHost), 256, host) ||
        !PutText(r + offsetof(ApiCallbackRecord, szPassword), 256, password) ||
        !PutText(r + offsetof(ApiCallbackRecord, szMessage), 256, message))
      return eApiResultInvalidParameter;
    r[offsetof(ApiCallbackRecord, wPort)] = static_cast<BYTE>(port);
    r[offsetof(ApiCallbackRecord, wPort) + 1] = static_cast<BYTE>(port >> 8);
    pal::PutLe32(r + offsetof(ApiCallbackRecord, dwPasswordSet), password ? 1 : 0);
    p.SetPayloadSize(sizeof(ApiCallbackRecord));
    return s.Simple(p);
  });
}

KVAPI_EXPORT uint32_t ZqVenLogGetLevel(uint32_t* level) {
  if (!level) return eApiResultInvalidParameter;
  return DwordQuery(eApiLogGetLevel, level);
}

KVAPI_EXPORT uint32_t ZqVenLogGetPath(char16_t* path) {
  if (!path) return eApiResultInvalidParameter;
  return Call([&](CApiSession& s) -> DWORD {
    CPacket p(eApiLogGetPath);
    CReply reply;
    if (DWORD r = s.Query(p, 4 + 2 * MAX_PATH, &reply)) return r;
    CopyText(path, MAX_PATH, reply.Payload() + 4, MAX_PATH);
    return 0;
  });
}
