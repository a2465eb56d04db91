#include "service/api_request.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "foundation/logger/logger.h"
#include "pal/byte_order.h"
#include "pal/errors.h"
#include "pal/format.h"
#include "service/settings_xml.h"

using pal::GetLe32;
using pal::GetLe64;
using pal::PutLe32;
using pal::PutLe64;

namespace {

void PutWide(BYTE* p, size_t chars, const std::u16string& text) {
  size_t n = std::min(text.size(), chars - 1);
  for (size_t i = 0; i < n; ++i) pal::PutLe16(p + 2 * i, text[i]);
  p[2 * n] = p[2 * n + 1] = 0;
}

// A text of lines that fits `chars` characters with its terminator: whole lines as far as they
// go, then a line that says how many more the service's log holds. A single line too long for
// the room is cut.
std::u16string FitLines(const std::u16string& text, size_t chars) {
  if (chars == 0 || text.size() < chars) return text;
  std::vector<std::u16string> lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find(u'\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  auto tail = [&](size_t from) {
    return pal::FormatString(u"%u more lines are in the service log.",
                             static_cast<unsigned>(lines.size() - from));
  };
  std::u16string out;
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    const size_t withLine = out.size() + (out.empty() ? 0 : 1) + lines[i].size();
    // The line goes in when it leaves room for the tail of the lines after it.
    const size_t after = i + 1 == lines.size() ? 0 : 1 + tail(i + 1).size();
    if (withLine + after >= chars) break;
    if (!out.empty()) out.push_back(u'\n');
    out += lines[i];
  }
  if (i == lines.size()) return out;
  if (out.empty()) return text.substr(0, chars - 1);
  return out + u"\n" + tail(i);
}

// Lines a client causes with what it sends: repeated ones are limited per client, so a
// client that sends the same bad request again and again cannot fill the log.
void LogWithLastError(const ApiRequestContext* ctx, LPCWSTR format) {
  WCHAR text[512] = {};
  CZqLogger::FormatError(GetLastError(), text, 512);
  CZqLogger::LogLimited(ctx && ctx->pszSource ? ctx->pszSource : u"local client", kLogError, format,
                        static_cast<LPCWSTR>(text));
}

// The reply of one request: the new form (the request's header, everything else zero) or the
// echo form (the request itself). Either is at least a whole packet; the packet's own length
// is written at 0 when it is sent, so a client never sees a length its frame does not hold.
class CReply {
 public:
  CReply(const BYTE* request, DWORD length, bool echo) {
    if (echo) {
      m_bytes.assign(request, request + length);
      if (m_bytes.size() < kApiPacketSize) m_bytes.resize(kApiPacketSize, 0);
    } else {
      m_bytes.assign(kApiPacketSize, 0);
      std::memcpy(m_bytes.data(), request, std::min<DWORD>(length, sizeof(ApiPacketHeader)));
    }
  }
  BYTE* Payload() { return m_bytes.data() + kApiPayloadOffset; }
  void SetPayloadSize(DWORD n) { PutLe32(m_bytes.data() + offsetof(ApiPacket, dwPayloadSize), n); }
  void SetResult(DWORD r) { PutLe32(m_bytes.data() + offsetof(ApiPacket, dwResult), r); }
  bool Send(IApiReplySink* sink) {
    PutLe32(m_bytes.data(), static_cast<DWORD>(m_bytes.size()));
    return sink && sink->Reply(m_bytes.data(), static_cast<DWORD>(m_bytes.size()));
  }
  void Wipe(size_t payloadOffset, size_t bytes) {
    std::memset(Payload() + payloadOffset, 0, bytes);
  }

 private:
  std::vector<BYTE> m_bytes;
};

// A NUL-terminated wide text that starts at payload offset `off`: the text when its
// terminator lies inside the message (or, with a field limit, the field is full: the text is
// then cut to the field), nothing when the message ends first.
std::optional<std::u16string> ReadText(const BYTE* payload, ULONGLONG avail, ULONGLONG off,
                                       size_t fieldChars) {
  if (off > avail) return std::nullopt;
  const ULONGLONG chars = (avail - off) / 2;
  const ULONGLONG limit = fieldChars ? std::min<ULONGLONG>(chars, fieldChars) : chars;
  const BYTE* p = payload + off;
  std::u16string out;
  for (ULONGLONG i = 0; i < limit; ++i) {
    char16_t c = static_cast<char16_t>(pal::GetLe16(p + 2 * i));
    if (c == 0) return out;
    out.push_back(c);
  }
  if (fieldChars && chars >= fieldChars) {
    out.resize(fieldChars - 1);
    return out;
  }
  return std::nullopt;
}

template <class T>
void CopyRecord(T* out, const BYTE* payload) {
  std::memcpy(static_cast<void*>(out), payload, sizeof(T));
}

void Wipe(void* p, size_t n) {
  volatile BYTE* b = static_cast<volatile BYTE*>(p);
  while (n--) *b++ = 0;
}

}  // namespace

// One request as its command's handler sees it. The dispatcher has checked the rights, the
// fixed payload and the engine before the handler runs; `p` holds at least the row's bytes.
struct ApiCall {
  const BYTE* msg;
  DWORD length;
  BYTE command;
  DWORD sizeWord;   // the packet's payload-size word, as sent
  ULONGLONG avail;  // payload bytes the message really holds
  const BYTE* p;    // the payload
  ApiRequestContext* ctx;
  IApiReplySink* sink;
  IApiCommandHandler* h;  // never null for a row that needs the engine
  bool extended;          // the connection takes rule records with their tag text

  CReply NewReply() const { return CReply(msg, length, false); }
  CReply EchoReply() const { return CReply(msg, length, true); }
  // A text or tail that reaches beyond the message: refused like a short message.
  ApiVerdict Malformed() const {
    LogWithLastError(ctx, u"Wrong packet receveived from API. %s");
    return ApiVerdict::kMalformed;
  }
};

namespace {

// A text in the reply's payload from byte `at` on, NUL-terminated and cut to the room left; the
// payload ends after it.
void PutReplyText(CReply* r, size_t at, const std::u16string& text) {
  const size_t chars = (kApiPayloadSize - at) / 2;
  PutWide(r->Payload() + at, chars, text);
  r->SetPayloadSize(static_cast<DWORD>(at + 2 * (std::min(text.size(), chars - 1) + 1)));
}

// A reply with only a result (new form).
ApiVerdict ReplyResult(const ApiCall& c, DWORD result) {
  CReply r = c.NewReply();
  r.SetResult(result);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

// ---- Handlers, one per command (or per pair that differs in one call) ------------------

ApiVerdict GetDeviceList(const ApiCall& c) {
  c.NewReply().Send(c.sink);
  c.h->SendDevicesToApi(c.ctx->target);
  return ApiVerdict::kDone;
}

ApiVerdict GetRulesList(const ApiCall& c) {
  c.NewReply().Send(c.sink);
  c.h->SendRulesToApi(c.ctx->target);
  ApiRuleRecord end{};
  end.nRuleId = kApiIdListEnd;
  std::vector<BYTE> m = ApiMakeNotification(eApiNotifyRule, &end, sizeof(end),
                                            c.extended ? kApiPayloadSize : sizeof(end));
  if (c.sink) c.sink->Reply(m.data(), static_cast<DWORD>(m.size()));
  return ApiVerdict::kDone;
}

ApiVerdict AddRule(const ApiCall& c) {
  alignas(8) ApiRuleRecord rec;
  CopyRecord(&rec, c.p);
  ApiTagText tags;
  if (c.extended) {
    tags = ApiReadTagTail(c.p, c.avail, c.sizeWord);
    if (tags.bOutOfBounds) return c.Malformed();
  }
  DeviceInfo info;
  DeviceRule rule;
  DWORD result;
  if (tags.dwError != 0) {
    result = eApiResultInvalidParameter;
  } else if (!ApiRuleRecordToRule(rec, &info, &rule)) {
    result = eApiResultInvalidParameter;
  } else {
    const DWORD* ifaces = reinterpret_cast<const DWORD*>(reinterpret_cast<const BYTE*>(&rec) +
                                                         offsetof(ApiRuleRecord, Interfaces));
    // The engine's own result goes back (a failed save is a failure, not success).
    result = c.h->AddRuleFromApi(info, rule, ifaces, tags.bPresent ? &tags.text : nullptr);
  }
  Wipe(&rec, sizeof(rec));
  Wipe(rule.DevicePass, sizeof(rule.DevicePass));
  return ReplyResult(c, result);
}

ApiVerdict RemoveRule(const ApiCall& c) { return ReplyResult(c, c.h->RemoveRule(GetLe32(c.p))); }

ApiVerdict EditRule(const ApiCall& c) {
  alignas(8) ApiRuleRecord rec;
  CopyRecord(&rec, c.p);
  ApiTagText tags = ApiReadTagTail(c.p, c.avail, c.sizeWord);
  if (tags.bOutOfBounds) return c.Malformed();
  DWORD result = c.h->EditRule(GetLe32(c.p), rec, tags);
  Wipe(&rec, sizeof(rec));
  return ReplyResult(c, result);
}

ApiVerdict EditNickName(const ApiCall& c) {
  auto nick = ReadText(c.p, c.avail, offsetof(ApiDeviceRecord, szNickName), 256);
  if (!nick) return c.Malformed();
  const DWORD id = GetLe32(c.p + offsetof(ApiDeviceRecord, nDeviceId));
  return ReplyResult(c, c.h->EditNickName(id, *nick) ? 0 : eApiResultNotFound);
}

ApiVerdict ShareDevice(const ApiCall& c) { return ReplyResult(c, c.h->ShareDevice(GetLe32(c.p))); }

ApiVerdict UnshareDevice(const ApiCall& c) {
  return ReplyResult(c, c.h->UnshareDevice(GetLe32(c.p)));
}

ApiVerdict GetServerTcp(const ApiCall& c) {
  DWORD port = 0;
  DWORD result = c.h->GetTcpPort(&port);
  CReply r = c.NewReply();
  r.SetPayloadSize(5);
  PutLe32(r.Payload(), port);
  // The port is where the service is set to listen; byte 4 says whether it does, so that a
  // program that connects after notification 12 went out learns it too.
  r.Payload()[4] = c.h->GetTcpPortState() ? kApiTcpPortInUse : 0;
  r.SetResult(result);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict SetServerTcp(const ApiCall& c) {
  // Port 0 would make the service listen on a port of the kernel's choice.
  const DWORD port = GetLe32(c.p);
  return ReplyResult(
      c, port >= 1 && port <= 0xFFFF ? c.h->SetTCPPort(port) : eApiResultInvalidParameter);
}

ApiVerdict SslEnable(const ApiCall& c) {
  alignas(8) CertificateSettings cert;
  CopyRecord(&cert, c.p);
  std::u16string why;
  const DWORD result = c.h->SetSslState(cert, &why) ? 0 : eApiResultFail;
  CReply r = c.NewReply();
  r.SetResult(result);
  // A refused record's reason, NUL-terminated; a program that does not look for it sees only
  // the result, as before.
  if (result != 0 && !why.empty()) PutReplyText(&r, 0, why);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict SslDisable(const ApiCall& c) {
  // Only the enabled word changes; the stored paths and flags stay for the next enable.
  alignas(8) CertificateSettings cert{};
  if (!c.h->GetSslSettings(&cert)) std::memset(&cert, 0, sizeof(cert));
  cert.UseSrvCertificates = 0;
  c.h->SetSslState(cert);
  c.NewReply().Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict GetSslState(const ApiCall& c) {
  alignas(8) CertificateSettings cert{};
  c.h->GetSslSettings(&cert);
  CReply r = c.NewReply();
  std::memcpy(r.Payload(), &cert, sizeof(cert));
  r.SetPayloadSize(sizeof(cert));
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict SetPassword(const ApiCall& c) {
  alignas(8) PasswordSettings pwd;
  CopyRecord(&pwd, c.p);
  pwd.Password[255] = 0;
  // The password is never sent back (command 17), so a program that turns the password on
  // without a new one means the stored one.
  if (pwd.UsePassword != 0 && pwd.Password[0] == 0) {
    alignas(8) PasswordSettings stored{};
    if (c.h->GetPasswordSettings(&stored) == 0 && stored.Password[0] != 0)
      std::memcpy(pwd.Password, stored.Password, sizeof(pwd.Password));
    Wipe(&stored, sizeof(stored));
  }
  DWORD result = c.h->SetPasswordSettings(pwd);
  Wipe(&pwd, sizeof(pwd));
  return ReplyResult(c, result);
}

ApiVerdict GetPassword(const ApiCall& c) {
  alignas(8) PasswordSettings pwd{};
  DWORD result = c.h->GetPasswordSettings(&pwd);
  // Only whether a password is used: the password itself never leaves the service.
  Wipe(pwd.Password, sizeof(pwd.Password));
  CReply r = c.NewReply();
  std::memcpy(r.Payload(), &pwd, sizeof(pwd));
  Wipe(&pwd, sizeof(pwd));
  r.SetPayloadSize(sizeof(pwd));
  r.SetResult(result);
  r.Send(c.sink);
  r.Wipe(0, sizeof(pwd));
  return ApiVerdict::kDone;
}

// What an import may bring, as the programs that wait for its answer count it.
static_assert(kSettingsXmlMaxRules <= kApiImportMaxRules &&
                  kSettingsXmlMaxNickNames <= kApiImportMaxNickNames &&
                  kSettingsXmlMaxPortNames <= kApiImportMaxPortNames &&
                  kMaxStoredRules <= kApiImportMaxRules,
              "an import may bring more than the API library waits for");

// Commands 18 and 19.
ApiVerdict TransferSettings(const ApiCall& c) {
  auto path = ReadText(c.p, c.avail, 0, 0);
  if (!path) return c.Malformed();
  // The service never opens a path a program names (it runs as root): the program opens
  // the file with its own rights and passes the descriptor with the request.
  const int fd = c.ctx->nFd;
  DWORD result;
  std::u16string why;
  if (fd < 0)
    result = eApiResultInvalidParameter;
  else if (c.command == eApiExportSettings)
    result = c.h->ExportSettings(fd) == 0 ? 0 : eApiResultFail;
  else
    result = c.h->ImportSettings(fd, &why);
  CReply r = c.EchoReply();
  r.SetResult(result);
  // The service's words on an import follow the echoed path, NUL-terminated, as far as they
  // fit: why a refused file was refused, or what of a taken file was not taken as it stands
  // (one line each).
  const size_t at = 2 * (path->size() + 1);
  if (!why.empty() && at + 4 <= kApiPayloadSize)
    PutReplyText(&r, at, FitLines(why, (kApiPayloadSize - at) / 2));
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict GetInterfacesList(const ApiCall& c) {
  const DWORD id = GetLe32(c.p);
  // A device between drivers has no list to send; the answer says why it is missing, as a
  // share or unshare of it would.
  if (id != kApiAllDevices && c.h->IsDeviceSwitching(id))
    return ReplyResult(c, eApiResultSwitching);
  c.NewReply().Send(c.sink);
  c.h->SendInterfacesToApi(c.ctx->target, id);
  return ApiVerdict::kDone;
}

ApiVerdict ConnectToClient(const ApiCall& c) {
  auto host = ReadText(c.p, c.avail, offsetof(ApiCallbackRecord, szHost), 256);
  auto password = ReadText(c.p, c.avail, offsetof(ApiCallbackRecord, szPassword), 256);
  auto message = ReadText(c.p, c.avail, offsetof(ApiCallbackRecord, szMessage), 256);
  if (!host || !password || !message) return c.Malformed();
  const WORD port = pal::GetLe16(c.p + offsetof(ApiCallbackRecord, wPort));
  const DWORD flag = GetLe32(c.p + offsetof(ApiCallbackRecord, dwPasswordSet));
  DWORD result = port == 0 ? eApiResultInvalidParameter
                           : c.h->ConnectToClient(*host, port, *message, flag, *password);
  std::fill(password->begin(), password->end(), u'\0');
  CReply r = c.EchoReply();
  // The echo never carries the password back.
  r.Wipe(offsetof(ApiCallbackRecord, szPassword), sizeof(ApiCallbackRecord::szPassword));
  r.SetResult(result);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict RemoveClient(const ApiCall& c) {
  DWORD result = c.h->RemoveCallback(static_cast<LONG>(GetLe32(c.p)));
  CReply r = c.EchoReply();
  r.SetResult(result);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict GetClientsList(const ApiCall& c) {
  CReply r = c.EchoReply();
  r.SetResult(0);
  r.Send(c.sink);
  c.h->SendCallbackListToApi();
  return ApiVerdict::kDone;
}

// Commands 24 to 27, on the process's logger.
ApiVerdict Log(const ApiCall& c) {
  CZqLogger* logger = CZqLogger::GetProcessLogger();
  CReply r = c.EchoReply();
  DWORD result = 0;
  if (!logger) {
    result = eApiResultFail;
  } else if (c.command == eApiLogGetLevel) {
    PutLe32(r.Payload(), logger->GetLevel());
  } else if (c.command == eApiLogSetLevel) {
    const DWORD level = GetLe32(c.p);
    if (level <= kApiMaxLogLevel)
      logger->SetLevel(level);
    else
      result = eApiResultInvalidParameter;
  } else if (c.command == eApiLogGetPath) {
    WCHAR path[MAX_PATH + 1] = {};
    if (logger->GetLogFilePath(path)) {
      path[MAX_PATH - 1] = 0;
      PutWide(r.Payload() + 4, MAX_PATH, std::u16string(path));
    } else {
      result = eApiResultFail;
    }
  } else {
    logger->RestartLogFile(0);
  }
  r.SetResult(result);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict GetPortList(const ApiCall& c) {
  std::vector<ULONGLONG> ports;
  c.h->GetPortList(&ports);
  // Only what fits the packet is carried; the count says how many the reply holds.
  constexpr size_t kMaxPorts = (kApiPayloadSize - 4) / 8;
  const size_t n = std::min(ports.size(), kMaxPorts);
  CReply r = c.NewReply();
  PutLe32(r.Payload(), static_cast<DWORD>(n));
  for (size_t i = 0; i < n; ++i) PutLe64(r.Payload() + 4 + 8 * i, ports[i]);
  r.SetPayloadSize(static_cast<DWORD>(4 + 8 * n));
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict SetPortName(const ApiCall& c) {
  auto name = ReadText(c.p, c.avail, 8, 256);
  if (!name) return c.Malformed();
  return ReplyResult(c, c.h->SetPortName(GetLe64(c.p), *name) ? 0 : eApiResultFail);
}

// Commands 30 and 34: a port's name, or the name of the device on it.
ApiVerdict PortText(const ApiCall& c) {
  const ULONGLONG location = GetLe64(c.p);
  std::u16string name;
  const bool portName = c.command == eApiGetPortName;
  BOOL ok = portName ? c.h->GetPortName(location, &name) : c.h->GetDeviceOnPort(location, &name);
  CReply r = c.NewReply();
  if (portName)
    PutLe64(r.Payload(), location);
  else
    r.SetPayloadSize(520);
  if (ok) PutWide(r.Payload() + 8, 256, name);
  r.SetResult(ok ? 0 : eApiResultNotFound);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict SetDisableShareAll(const ApiCall& c) {
  CReply r = c.EchoReply();
  r.SetResult(c.h->SetDisableShareAll(GetLe32(c.p)) ? 0 : eApiResultFail);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict EnableUPnP(const ApiCall& c) {
  c.NewReply().Send(c.sink);
  c.h->EnableUPnP();
  return ApiVerdict::kDone;
}

ApiVerdict DisableUPnP(const ApiCall& c) {
  c.NewReply().Send(c.sink);
  c.h->DisableUPnP();
  return ApiVerdict::kDone;
}

ApiVerdict GetUPnPState(const ApiCall& c) {
  CReply r = c.NewReply();
  r.SetPayloadSize(5);
  r.Payload()[4] = c.h->GetUPnPEnabled() ? 1 : 0;
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict Nop(const ApiCall&) { return ApiVerdict::kDone; }

ApiVerdict ConnectDeviceOnClient(const ApiCall& c) {
  return ReplyResult(c,
                     c.h->ConnectDeviceOnClient(GetLe32(c.p), static_cast<LONG>(GetLe32(c.p + 4))));
}

ApiVerdict DisconnectDevice(const ApiCall& c) {
  return ReplyResult(c, c.h->DisconnectDeviceOnClient(GetLe32(c.p)));
}

ApiVerdict GetAliasSettings(const ApiCall& c) {
  alignas(8) ApiAliasSettings alias;
  CopyRecord(&alias, c.p);
  DWORD result = c.h->GetAliasSettings(&alias);
  CReply r = c.NewReply();
  std::memcpy(r.Payload(), &alias, sizeof(alias));
  r.SetPayloadSize(sizeof(alias));
  r.SetResult(result);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict SetAliasSettings(const ApiCall& c) {
  alignas(8) ApiAliasSettings before{};
  const bool readBefore = c.h->GetAliasSettings(&before) == 0;
  alignas(8) ApiAliasSettings alias;
  CopyRecord(&alias, c.p);
  alias.szName[255] = 0;
  const DWORD requestedShow = alias.dwShowOthers;
  DWORD result = c.h->SetAliasSettings(&alias);
  CReply r = c.NewReply();
  std::memcpy(r.Payload(), &alias, sizeof(alias));
  r.SetPayloadSize(sizeof(alias));
  r.SetResult(result);
  r.Send(c.sink);
  if (result == 0) c.h->SendAliasToAllClients();
  if (readBefore && requestedShow != before.dwShowOthers) {
    c.h->BroadcastAlias(kApiTargetAll);
    c.h->SendCallbackListToApi();
  }
  return ApiVerdict::kDone;
}

ApiVerdict SetAdditionalOptions(const ApiCall& c) {
  alignas(8) ApiAdditionalOptions o;
  CopyRecord(&o, c.p);
  CReply r = c.NewReply();
  std::memcpy(r.Payload(), &o, sizeof(o));
  r.SetPayloadSize(sizeof(o));
  // Checked first, applied next, answered last: the result says what happened.
  const bool pingBad = o.dwPingValid && !ApiPingValuesValid(o.dwPingInterval, o.dwPingTimeout);
  if (pingBad)
    CZqLogger::LogLimited(
        c.ctx->pszSource ? c.ctx->pszSource : u"local client", kLogError,
        u"SetAdditionalOptions: ping interval %u s and time-out %u s refused: the "
        u"interval must be %u to %u s, the time-out longer than the interval, up to %u s",
        o.dwPingInterval, o.dwPingTimeout, kApiMinPingSeconds, kApiMaxPingSeconds,
        kApiMaxPingSeconds);
  if (pingBad || (o.dwSleepValid && o.dwPreventSleep > kApiMaxPreventSleep)) {
    r.SetResult(eApiResultInvalidParameter);
    r.Send(c.sink);
    return ApiVerdict::kDone;
  }
  if (o.dwPingValid) c.h->SetPingOptions(o.dwPingInterval, o.dwPingTimeout);
  if (o.dwSleepValid) c.h->SetAdditionalOptions(o.dwPreventSleep);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict GetAdditionalOptions(const ApiCall& c) {
  alignas(8) ApiAdditionalOptions o;
  CopyRecord(&o, c.p);
  DWORD tick = 0, timeout = 0;
  c.h->GetPingOptions(&tick, &timeout);
  o.dwPingInterval = tick / 1000;
  o.dwPingTimeout = timeout / 1000;
  o.dwPreventSleep = c.h->GetAdditionalOptions();
  CReply r = c.NewReply();
  std::memcpy(r.Payload(), &o, sizeof(o));
  r.SetPayloadSize(sizeof(o));
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

ApiVerdict SetClientOptions(const ApiCall& c) {
  const DWORD bits = GetLe32(c.p);
  c.ctx->dwOptions = bits;
  c.ctx->bOptionsChanged = true;
  if (c.sink) c.sink->OptionsChanged(bits);
  CReply r = c.NewReply();
  PutLe32(r.Payload(), bits & kApiOptionExtendedRecords);
  r.SetPayloadSize(4);
  r.Send(c.sink);
  return ApiVerdict::kDone;
}

// ---- The table ------------------------------------------------------------------------

constexpr ApiRight kAny = ApiRight::kAnyClient;
constexpr ApiRight kAdmin = ApiRight::kAdministrator;
constexpr ApiPayloadRule None() { return {ApiPayloadRule::kNone, 0}; }
constexpr ApiPayloadRule AtLeast(DWORD bytes) { return {ApiPayloadRule::kAtLeast, bytes}; }
constexpr bool kEngine = true;  // answered 6 while the service runs without its engine
constexpr bool kOwn = false;    // served by the pipe layer or the logger alone

// One row per command, in command order. The fixed payload is what the handler reads without
// a further check; texts and the tag tail are checked by the handler against what remains.
constexpr ApiCommandRow kCommands[] = {
    {eApiGetDeviceList, kAny, None(), kEngine, GetDeviceList},
    {eApiGetRulesList, kAny, None(), kEngine, GetRulesList},
    {eApiAddRule, kAny, AtLeast(sizeof(ApiRuleRecord)), kEngine, AddRule},
    {eApiRemoveRule, kAny, AtLeast(4), kEngine, RemoveRule},
    {eApiEditRule, kAny, AtLeast(sizeof(ApiRuleRecord)), kEngine, EditRule},
    // The device id; the nickname is read as a text.
    {eApiEditNickName, kAny, AtLeast(offsetof(ApiDeviceRecord, szNickName)), kEngine, EditNickName},
    {eApiShareDevice, kAny, AtLeast(4), kEngine, ShareDevice},
    {eApiUnshareDevice, kAny, AtLeast(4), kEngine, UnshareDevice},
    {eApiGetServerTCP, kAny, None(), kEngine, GetServerTcp},
    {eApiSetServerTCP, kAdmin, AtLeast(4), kEngine, SetServerTcp},
    {eApiSslEnable, kAdmin, AtLeast(sizeof(CertificateSettings)), kEngine, SslEnable},
    {eApiSslDisable, kAdmin, None(), kEngine, SslDisable},
    {eApiGetSslState, kAny, None(), kEngine, GetSslState},
    {eApiSetPassword, kAdmin, AtLeast(sizeof(PasswordSettings)), kEngine, SetPassword},
    {eApiGetPassword, kAdmin, None(), kEngine, GetPassword},
    {eApiExportSettings, kAdmin, None(), kEngine, TransferSettings},
    {eApiImportSettings, kAdmin, None(), kEngine, TransferSettings},
    {eApiGetInterfacesList, kAny, AtLeast(4), kEngine, GetInterfacesList},
    // Up to the status; the texts are read as texts.
    {eApiConnectToClient, kAdmin, AtLeast(offsetof(ApiCallbackRecord, dwStatus)), kEngine,
     ConnectToClient},
    {eApiRemoveClient, kAdmin, AtLeast(4), kEngine, RemoveClient},
    {eApiGetClientsList, kAny, None(), kEngine, GetClientsList},
    {eApiLogGetLevel, kAny, None(), kOwn, Log},
    {eApiLogSetLevel, kAdmin, AtLeast(4), kOwn, Log},
    {eApiLogGetPath, kAny, None(), kOwn, Log},
    {eApiLogClear, kAdmin, None(), kOwn, Log},
    {eApiGetPortList, kAny, None(), kEngine, GetPortList},
    // The location; the name is read as a text.
    {eApiSetPortName, kAny, AtLeast(8), kEngine, SetPortName},
    {eApiGetPortName, kAny, AtLeast(8), kEngine, PortText},
    {eApiSetDisableShareAll, kAdmin, AtLeast(4), kEngine, SetDisableShareAll},
    {eApiGetDeviceOnPort, kAny, AtLeast(8), kEngine, PortText},
    {eApiEnableUPnP, kAdmin, None(), kEngine, EnableUPnP},
    {eApiDisableUPnP, kAdmin, None(), kEngine, DisableUPnP},
    {eApiGetUPnPState, kAny, None(), kEngine, GetUPnPState},
    {eApiNop, kAny, None(), kOwn, Nop},
    {eApiConnectDeviceOnClient, kAny, AtLeast(8), kEngine, ConnectDeviceOnClient},
    {eApiDisconnectDevice, kAny, AtLeast(4), kEngine, DisconnectDevice},
    {eApiGetAliasSettings, kAny, AtLeast(sizeof(ApiAliasSettings)), kEngine, GetAliasSettings},
    {eApiSetAliasSettings, kAny, AtLeast(sizeof(ApiAliasSettings)), kEngine, SetAliasSettings},
    {eApiSetAdditionalOptions, kAny, AtLeast(sizeof(ApiAdditionalOptions)), kEngine,
     SetAdditionalOptions},
    {eApiGetAdditionalOptions, kAny, AtLeast(sizeof(ApiAdditionalOptions)), kEngine,
     GetAdditionalOptions},
    {eApiSetClientOptions, kAny, AtLeast(4), kOwn, SetClientOptions},
};

// The API library picks the administrator pipe by ApiCommandNeedsAdmin: the table must ask
// for the same rights, and hold each command once, in order, inside the command range.
constexpr bool TableIsSound() {
  BYTE previous = 0;
  for (const ApiCommandRow& row : kCommands) {
    if (row.command <= previous || row.command < kApiFirstCommand || row.command > kApiLastCommand)
      return false;
    if ((row.right == kAdmin) != ApiCommandNeedsAdmin(row.command)) return false;
    if (row.payload.kind == ApiPayloadRule::kNone && row.payload.bytes != 0) return false;
    previous = row.command;
  }
  return true;
}
static_assert(TableIsSound());

}  // namespace

std::span<const ApiCommandRow> ApiCommandTable() { return kCommands; }

const ApiCommandRow* ApiFindCommand(BYTE command) {
  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), command,
                             [](const ApiCommandRow& row, BYTE c) { return row.command < c; });
  return it != std::end(kCommands) && it->command == command ? &*it : nullptr;
}

DWORD ApiRequestPayloadNeed(BYTE command) {
  const ApiCommandRow* row = ApiFindCommand(command);
  return row && row->payload.kind == ApiPayloadRule::kAtLeast ? row->payload.bytes : 0;
}

ApiVerdict ProcessApiRequest(const BYTE* msg, DWORD length, ApiRequestContext* ctx) {
  if (!msg || length < kApiMinRequestSize) {
    LogWithLastError(ctx, u"Wrong packet receveived from API. %s");
    return ApiVerdict::kMalformed;
  }
  const BYTE command = msg[offsetof(ApiPacket, bCommand)];
  const ApiCommandRow* row = ApiFindCommand(command);
  // Rights come from the pipe alone, never from anything in the packet; a refusal needs no
  // payload, so it comes before every other check.
  if (row && row->right == ApiRight::kAdministrator && !ctx->bAdmin) {
    CReply r(msg, length, false);
    r.SetResult(eApiResultAuthError);
    r.Send(ctx->pSink);
    return ApiVerdict::kRefused;
  }
  if (!row) {
    LogWithLastError(ctx, u"Unknown command received from API. %s");
    return ApiVerdict::kUnknown;
  }
  const ApiCall call{
      .msg = msg,
      .length = length,
      .command = command,
      .sizeWord = GetLe32(msg + offsetof(ApiPacket, dwPayloadSize)),
      .avail = length > kApiPayloadOffset ? ULONGLONG(length) - kApiPayloadOffset : 0,
      .p = msg + std::min<DWORD>(length, kApiPayloadOffset),
      .ctx = ctx,
      .sink = ctx->pSink,
      .h = ctx->pHandler,
      .extended = (ctx->dwOptions & kApiOptionExtendedRecords) != 0,
  };
  if (row->payload.kind == ApiPayloadRule::kAtLeast && call.avail < row->payload.bytes)
    return call.Malformed();
  if (row->bEngine && !call.h) return ReplyResult(call, eApiResultNotReady);
  return row->run(call);
}
