#include "service/api_request.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "foundation/logger/logger.h"
#include "pal/byte_order.h"
#include "pal/errors.h"

namespace {

using pal::GetLe32;
using pal::GetLe64;
using pal::PutLe32;
using pal::PutLe64;
void PutWide(BYTE* p, size_t chars, const std::u16string& text) {
  size_t n = std::min(text.size(), chars - 1);
  for (size_t i = 0; i < n; ++i) {
    p[2 * i] = static_cast<BYTE>(text[i]);
    p[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
  }
  p[2 * n] = p[2 * n + 1] = 0;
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
    char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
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

bool NeedsHandler(BYTE command) {
  switch (command) {
    case eApiLogGetLevel:
    case eApiLogSetLevel:
    case eApiLogGetPath:
    case eApiLogClear:
    case eApiNop:
    case eApiSetClientOptions:
      return false;
    default:
      return true;
  }
}

}  // namespace

DWORD ApiRequestPayloadNeed(BYTE command) {
  switch (command) {
    case eApiAddRule:
    case eApiEditRule:
      return sizeof(ApiRuleRecord);
    case eApiEditNickName:
      return offsetof(ApiDeviceRecord, szNickName);  // the nickname is read as a text
    case eApiRemoveRule:
    case eApiShareDevice:
    case eApiUnshareDevice:
    case eApiSetServerTCP:
    case eApiGetInterfacesList:
    case eApiRemoveClient:
    case eApiLogSetLevel:
    case eApiSetDisableShareAll:
    case eApiDisconnectDevice:
    case eApiSetClientOptions:
      return 4;
    case eApiSslEnable:
      return sizeof(CertificateSettings);
    case eApiSetPassword:
      return sizeof(PasswordSettings);
    case eApiConnectToClient:
      return offsetof(ApiCallbackRecord, dwStatus);
    case eApiSetPortName:  // the location; the name is read as a text
    case eApiGetPortName:
    case eApiGetDeviceOnPort:
    case eApiConnectDeviceOnClient:
      return 8;
    case eApiGetAliasSettings:
    case eApiSetAliasSettings:
      return sizeof(ApiAliasSettings);
    case eApiSetAdditionalOptions:
    case eApiGetAdditionalOptions:
      return sizeof(ApiAdditionalOptions);
    default:
      return 0;
  }
}

ApiVerdict ProcessApiRequest(const BYTE* msg, DWORD length, ApiRequestContext* ctx) {
  if (!msg || length < kApiMinRequestSize) {
    LogWithLastError(ctx, u"Wrong packet receveived from API. %s");
    return ApiVerdict::kMalformed;
  }
  const BYTE command = msg[offsetof(ApiPacket, bCommand)];
  const DWORD sizeWord = GetLe32(msg + offsetof(ApiPacket, dwPayloadSize));
  const ULONGLONG avail = length > kApiPayloadOffset ? ULONGLONG(length) - kApiPayloadOffset : 0;
  const BYTE* p = msg + std::min<DWORD>(length, kApiPayloadOffset);
  IApiReplySink* sink = ctx->pSink;

  // Rights come from the pipe alone, never from anything in the packet.
  if (!ctx->bAdmin && ApiCommandNeedsAdmin(command)) {
    CReply r(msg, length, false);
    r.SetResult(eApiResultAuthError);
    r.Send(sink);
    return ApiVerdict::kRefused;
  }
  if (command < kApiFirstCommand || command > kApiLastCommand) {
    LogWithLastError(ctx, u"Unknown command received from API. %s");
    return ApiVerdict::kUnknown;
  }
  if (avail < ApiRequestPayloadNeed(command)) {
    LogWithLastError(ctx, u"Wrong packet receveived from API. %s");
    return ApiVerdict::kMalformed;
  }
  auto malformed = [&]() {
    LogWithLastError(ctx, u"Wrong packet receveived from API. %s");
    return ApiVerdict::kMalformed;
  };

  IApiCommandHandler* h = ctx->pHandler;
  if (!h && NeedsHandler(command)) {
    switch (command) {
      case eApiGetDeviceList: case eApiGetRulesList: case eApiAddRule: case eApiRemoveRule:
      case eApiEditRule: case eApiEditNickName: case eApiShareDevice: case eApiUnshareDevice:
      case eApiGetServerTCP: case eApiSetServerTCP: case eApiSslEnable: case eApiSslDisable:
      case eApiGetSslState: case eApiSetPassword: case eApiGetPassword: case eApiExportSettings:
      case eApiImportSettings: case eApiGetInterfacesList: case eApiConnectToClient:
      case eApiRemoveClient: case eApiGetClientsList: case eApiGetPortList: case eApiSetPortName:
      case eApiGetPortName: case eApiSetDisableShareAll: case eApiGetDeviceOnPort:
      case eApiEnableUPnP: case eApiDisableUPnP: case eApiGetUPnPState:
      case eApiConnectDeviceOnClient: case eApiDisconnectDevice: case eApiGetAliasSettings:
      case eApiSetAliasSettings: case eApiSetAdditionalOptions: case eApiGetAdditionalOptions: {
        CReply r(msg, length, false);
        r.SetResult(eApiResultNotReady);
        r.Send(sink);
        return ApiVerdict::kDone;
      }
      default:
        break;
    }
  }

  const bool extended = (ctx->dwOptions & kApiOptionExtendedRecords) != 0;
  switch (command) {
    case eApiGetDeviceList: {
      CReply r(msg, length, false);
      r.Send(sink);
      h->SendDevicesToApi(ctx->target);
      return ApiVerdict::kDone;
    }
    case eApiGetRulesList: {
      CReply r(msg, length, false);
      r.Send(sink);
      h->SendRulesToApi(ctx->target);
      ApiRuleRecord end{};
      end.nRuleId = kApiIdListEnd;
      std::vector<BYTE> m = ApiMakeNotification(eApiNotifyRule, &end, sizeof(end),
                                                extended ? kApiPayloadSize : sizeof(end));
      if (sink) sink->Reply(m.data(), static_cast<DWORD>(m.size()));
      return ApiVerdict::kDone;
    }
    case eApiAddRule: {
      alignas(8) ApiRuleRecord rec;
      CopyRecord(&rec, p);
      ApiTagText tags;
      if (extended) {
        tags = ApiReadTagTail(p, avail, sizeWord);
        if (tags.bOutOfBounds) return malformed();
      }
      CReply r(msg, length, false);
      DeviceInfo info;
      DeviceRule rule;
      DWORD result;
      if (tags.dwError != 0) {
        result = eApiResultInvalidParameter;
      } else if (!ApiRuleRecordToRule(rec, &info, &rule)) {
        result = eApiResultInvalidParameter;
      } else {
        const DWORD* ifaces =
            reinterpret_cast<const DWORD*>(reinterpret_cast<const BYTE*>(&rec) +
                                           offsetof(ApiRuleRecord, Interfaces));
        // The engine's own result goes back (a failed save is a failure, not success).
        result = h->AddRuleFromApi(info, rule, ifaces, tags.bPresent ? &tags.text : nullptr);
      }
      Wipe(&rec, sizeof(rec));
      Wipe(rule.DevicePass, sizeof(rule.DevicePass));
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiRemoveRule: {
      CReply r(msg, length, false);
      r.SetResult(h->RemoveRule(GetLe32(p)));
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiEditRule: {
      alignas(8) ApiRuleRecord rec;
      CopyRecord(&rec, p);
      ApiTagText tags = ApiReadTagTail(p, avail, sizeWord);
      if (tags.bOutOfBounds) return malformed();
      DWORD result = h->EditRule(GetLe32(p), rec, tags);
      Wipe(&rec, sizeof(rec));
      CReply r(msg, length, false);
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiEditNickName: {
      auto nick = ReadText(p, avail, offsetof(ApiDeviceRecord, szNickName), 256);
      if (!nick) return malformed();
      CReply r(msg, length, false);
      r.SetResult(h->EditNickName(GetLe32(p + offsetof(ApiDeviceRecord, nDeviceId)), *nick)
                      ? 0 : eApiResultNotFound);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiShareDevice:
    case eApiUnshareDevice: {
      DWORD id = GetLe32(p);
      DWORD result = command == eApiShareDevice ? h->ShareDevice(id) : h->UnshareDevice(id);
      CReply r(msg, length, false);
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetServerTCP: {
      DWORD port = 0;
      DWORD result = h->GetTcpPort(&port);
      CReply r(msg, length, false);
      r.SetPayloadSize(5);
      PutLe32(r.Payload(), port);
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSetServerTCP: {
      CReply r(msg, length, false);
      // Port 0 would make the service listen on a port of the kernel's choice.
      const DWORD port = GetLe32(p);
      r.SetResult(port >= 1 && port <= 0xFFFF ? h->SetTCPPort(port) : eApiResultInvalidParameter);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSslEnable: {
      alignas(8) CertificateSettings cert;
      CopyRecord(&cert, p);
      CReply r(msg, length, false);
      r.SetResult(h->SetSslState(cert) ? 0 : eApiResultFail);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSslDisable: {
      // Only the enabled word changes; the stored paths and flags stay for the next enable.
      alignas(8) CertificateSettings cert{};
      if (!h->GetSslSettings(&cert)) std::memset(&cert, 0, sizeof(cert));
      cert.UseSrvCertificates = 0;
      h->SetSslState(cert);
      CReply r(msg, length, false);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetSslState: {
      alignas(8) CertificateSettings cert{};
      h->GetSslSettings(&cert);
      CReply r(msg, length, false);
      std::memcpy(r.Payload(), &cert, sizeof(cert));
      r.SetPayloadSize(sizeof(cert));
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSetPassword: {
      alignas(8) PasswordSettings pwd;
      CopyRecord(&pwd, p);
      pwd.Password[255] = 0;
      // The password is never sent back (command 17), so a program that turns the password on
      // without a new one means the stored one.
      if (pwd.UsePassword != 0 && pwd.Password[0] == 0) {
        alignas(8) PasswordSettings stored{};
        if (h->GetPasswordSettings(&stored) == 0 && stored.Password[0] != 0)
          std::memcpy(pwd.Password, stored.Password, sizeof(pwd.Password));
        Wipe(&stored, sizeof(stored));
      }
      DWORD result = h->SetPasswordSettings(pwd);
      Wipe(&pwd, sizeof(pwd));
      CReply r(msg, length, false);
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetPassword: {
      alignas(8) PasswordSettings pwd{};
      DWORD result = h->GetPasswordSettings(&pwd);
      // Only whether a password is used: the password itself never leaves the service.
      Wipe(pwd.Password, sizeof(pwd.Password));
      CReply r(msg, length, false);
      std::memcpy(r.Payload(), &pwd, sizeof(pwd));
      Wipe(&pwd, sizeof(pwd));
      r.SetPayloadSize(sizeof(pwd));
      r.SetResult(result);
      r.Send(sink);
      r.Wipe(0, sizeof(pwd));
      return ApiVerdict::kDone;
    }
    case eApiExportSettings:
    case eApiImportSettings: {
      auto path = ReadText(p, avail, 0, 0);
      if (!path) return malformed();
      // The service never opens a path a program names (it runs as root): the program opens
      // the file with its own rights and passes the descriptor with the request.
      DWORD result;
      std::u16string why;
      if (ctx->nFd < 0)
        result = eApiResultInvalidParameter;
      else if (command == eApiExportSettings)
        result = h->ExportSettings(ctx->nFd) == 0 ? 0 : eApiResultFail;
      else
        result = h->ImportSettings(ctx->nFd, &why);
      CReply r(msg, length, true);
      r.SetResult(result);
      // A refused import's reason follows the echoed path, NUL-terminated, as far as it fits.
      const size_t at = 2 * (path->size() + 1);
      if (result != 0 && !why.empty() && at + 4 <= kApiPayloadSize) {
        const size_t chars = (kApiPayloadSize - at) / 2;
        PutWide(r.Payload() + at, chars, why);
        r.SetPayloadSize(static_cast<DWORD>(at + 2 * (std::min(why.size(), chars - 1) + 1)));
      }
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetInterfacesList: {
      CReply r(msg, length, false);
      r.Send(sink);
      h->SendInterfacesToApi(ctx->target, GetLe32(p));
      return ApiVerdict::kDone;
    }
    case eApiConnectToClient: {
      auto host = ReadText(p, avail, offsetof(ApiCallbackRecord, szHost), 256);
      auto password = ReadText(p, avail, offsetof(ApiCallbackRecord, szPassword), 256);
      auto message = ReadText(p, avail, offsetof(ApiCallbackRecord, szMessage), 256);
      if (!host || !password || !message) return malformed();
      WORD port = static_cast<WORD>(p[offsetof(ApiCallbackRecord, wPort)] |
                                    (p[offsetof(ApiCallbackRecord, wPort) + 1] << 8));
      DWORD flag = GetLe32(p + offsetof(ApiCallbackRecord, dwPasswordSet));
      DWORD result = port == 0 ? eApiResultInvalidParameter
                               : h->ConnectToClient(*host, port, *message, flag, *password);
      std::fill(password->begin(), password->end(), u'\0');
      CReply r(msg, length, true);
      // The echo never carries the password back.
      r.Wipe(offsetof(ApiCallbackRecord, szPassword), sizeof(ApiCallbackRecord::szPassword));
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiRemoveClient: {
      DWORD result = h->RemoveCallback(static_cast<LONG>(GetLe32(p)));
      CReply r(msg, length, true);
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetClientsList: {
      CReply r(msg, length, true);
      r.SetResult(0);
      r.Send(sink);
      h->SendCallbackListToApi();
      return ApiVerdict::kDone;
    }
    case eApiLogGetLevel:
    case eApiLogSetLevel:
    case eApiLogGetPath:
    case eApiLogClear: {
      CZqLogger* logger = CZqLogger::GetProcessLogger();
      CReply r(msg, length, true);
      DWORD result = 0;
      if (!logger) {
        result = eApiResultFail;
      } else if (command == eApiLogGetLevel) {
        PutLe32(r.Payload(), logger->GetLevel());
      } else if (command == eApiLogSetLevel) {
        const DWORD level = GetLe32(p);
        if (level <= kApiMaxLogLevel)
          logger->SetLevel(level);
        else
          result = eApiResultInvalidParameter;
      } else if (command == eApiLogGetPath) {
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
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetPortList: {
      std::vector<ULONGLONG> ports;
      h->GetPortList(&ports);
      // Only what fits the packet is carried; the count says how many the reply holds.
      constexpr size_t kMaxPorts = (kApiPayloadSize - 4) / 8;
      const size_t n = std::min(ports.size(), kMaxPorts);
      CReply r(msg, length, false);
      PutLe32(r.Payload(), static_cast<DWORD>(n));
      for (size_t i = 0; i < n; ++i) PutLe64(r.Payload() + 4 + 8 * i, ports[i]);
      r.SetPayloadSize(static_cast<DWORD>(4 + 8 * n));
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSetPortName: {
      auto name = ReadText(p, avail, 8, 256);
      if (!name) return malformed();
      CReply r(msg, length, false);
      r.SetResult(h->SetPortName(GetLe64(p), *name) ? 0 : eApiResultFail);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetPortName:
    case eApiGetDeviceOnPort: {
      const ULONGLONG location = GetLe64(p);
      std::u16string name;
      BOOL ok = command == eApiGetPortName ? h->GetPortName(location, &name)
                                           : h->GetDeviceOnPort(location, &name);
      CReply r(msg, length, false);
      if (command == eApiGetPortName) {
        PutLe64(r.Payload(), location);
      } else {
        r.SetPayloadSize(520);
      }
      if (ok) PutWide(r.Payload() + 8, 256, name);
      r.SetResult(ok ? 0 : eApiResultNotFound);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSetDisableShareAll: {
      CReply r(msg, length, true);
      r.SetResult(h->SetDisableShareAll(GetLe32(p)) ? 0 : eApiResultFail);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiEnableUPnP:
    case eApiDisableUPnP: {
      CReply r(msg, length, false);
      r.Send(sink);
      if (command == eApiEnableUPnP) h->EnableUPnP(); else h->DisableUPnP();
      return ApiVerdict::kDone;
    }
    case eApiGetUPnPState: {
      CReply r(msg, length, false);
      r.SetPayloadSize(5);
      r.Payload()[4] = h->GetUPnPEnabled() ? 1 : 0;
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiNop:
      return ApiVerdict::kDone;
    case eApiConnectDeviceOnClient: {
      CReply r(msg, length, false);
      r.SetResult(h->ConnectDeviceOnClient(GetLe32(p), static_cast<LONG>(GetLe32(p + 4))));
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiDisconnectDevice: {
      CReply r(msg, length, false);
      r.SetResult(h->DisconnectDeviceOnClient(GetLe32(p)));
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetAliasSettings: {
      alignas(8) ApiAliasSettings alias;
      CopyRecord(&alias, p);
      DWORD result = h->GetAliasSettings(&alias);
      CReply r(msg, length, false);
      std::memcpy(r.Payload(), &alias, sizeof(alias));
      r.SetPayloadSize(sizeof(alias));
      r.SetResult(result);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSetAliasSettings: {
      alignas(8) ApiAliasSettings before{};
      const bool readBefore = h->GetAliasSettings(&before) == 0;
      alignas(8) ApiAliasSettings alias;
      CopyRecord(&alias, p);
      alias.szName[255] = 0;
      const DWORD requestedShow = alias.dwShowOthers;
      DWORD result = h->SetAliasSettings(&alias);
      CReply r(msg, length, false);
      std::memcpy(r.Payload(), &alias, sizeof(alias));
      r.SetPayloadSize(sizeof(alias));
      r.SetResult(result);
      r.Send(sink);
      if (result == 0) h->SendAliasToAllClients();
      if (readBefore && requestedShow != before.dwShowOthers) {
        h->BroadcastAlias(kApiTargetAll);
        h->SendCallbackListToApi();
      }
      return ApiVerdict::kDone;
    }
    case eApiSetAdditionalOptions: {
      alignas(8) ApiAdditionalOptions o;
      CopyRecord(&o, p);
      CReply r(msg, length, false);
      std::memcpy(r.Payload(), &o, sizeof(o));
      r.SetPayloadSize(sizeof(o));
      // Checked first, applied next, answered last: the result says what happened.
      if (o.dwSleepValid && o.dwPreventSleep > kApiMaxPreventSleep) {
        r.SetResult(eApiResultInvalidParameter);
        r.Send(sink);
        return ApiVerdict::kDone;
      }
      if (o.dwPingValid) h->SetPingOptions(o.dwPingInterval, o.dwPingTimeout);
      if (o.dwSleepValid) h->SetAdditionalOptions(o.dwPreventSleep);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiGetAdditionalOptions: {
      alignas(8) ApiAdditionalOptions o;
      CopyRecord(&o, p);
      DWORD tick = 0, timeout = 0;
      h->GetPingOptions(&tick, &timeout);
      o.dwPingInterval = tick / 1000;
      o.dwPingTimeout = timeout / 1000;
      o.dwPreventSleep = h->GetAdditionalOptions();
      CReply r(msg, length, false);
      std::memcpy(r.Payload(), &o, sizeof(o));
      r.SetPayloadSize(sizeof(o));
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    case eApiSetClientOptions: {
      const DWORD bits = GetLe32(p);
      ctx->dwOptions = bits;
      ctx->bOptionsChanged = true;
      if (sink) sink->OptionsChanged(bits);
      CReply r(msg, length, false);
      PutLe32(r.Payload(), bits & kApiOptionExtendedRecords);
      r.SetPayloadSize(4);
      r.Send(sink);
      return ApiVerdict::kDone;
    }
    default:
      // Numbers inside the range that name no command.
      LogWithLastError(ctx, u"Unknown command received from API. %s");
      return ApiVerdict::kUnknown;
  }
}
