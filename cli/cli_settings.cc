// Settings commands: tcpport, ssl, export, import, callback, password, log, alias, ping.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_fields.h"
#include "cli/cli_output.h"
#include "pal/paths.h"

namespace {

// Passwords do not stay in memory longer than the call that needs them.
template <class T>
void Wipe(T* record) {
  volatile BYTE* p = reinterpret_cast<volatile BYTE*>(record);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = 0;
}

const char16_t* OnOff(bool on) { return on ? u"1(Enabled).\n" : u"0(Disabled).\n"; }

// The path the service is given: a relative path is made absolute here, because the service
// resolves paths from its own working folder, not the user's. False when the caller's folder
// cannot be told (it was removed).
bool ServicePath(const std::u16string& path, std::u16string* out) {
  std::string native = PalPathToNative(path);
  if (!native.empty() && native[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd))) return false;
    native = std::string(cwd) + "/" + native;
  }
  *out = PalUtf8ToUtf16(native);
  return true;
}

// What an open of the settings file by the API library ran into (its errno).
std::u16string OpenErrorText(int error, bool import) {
  switch (error) {
    case EACCES:
    case EPERM:
      return u"Permission denied";
    case EROFS:
      return u"The file system is read-only";
    case ENOENT:
    case ENOTDIR:
      return import ? u"The file does not exist" : u"The folder does not exist";
    case ENOSPC:
    case EDQUOT:
      return u"The disk is full";
    default:
      return PalUtf8ToUtf16(std::strerror(error));
  }
}

std::u16string CallbackStatus(const ApiCallbackRecord& r) {
  switch (r.dwStatus) {
    case 1: return u"Disconnected";
    case 2: return u"Connected";
    case 3: return u"Disallowed by client side";
    case 4: return u"Connecting...";
    case 5: return CliSafeText(CLI_WIDE(r, szStatusText));
    case 6: return u"Deleted";
    case 7: return u"New";
    case 8: return u"Unreachable";
    default: return u"Unknown";
  }
}

}  // namespace

DWORD CKelvardCli::TcpPort(const CliCommand& c) {
  if (c.bShowPort) {
    WORD port = 0;
    const DWORD r = m_lib.Fn().ZqVenGetServerTCP(&port);
    if (r != 0) {
      CliPrintErr(u"Attempt to get server port failed: ");
      PrintApiResult(r);
      return eCliApiFailed;
    }
    CliPrint(u"Current listening port is %d.\n", static_cast<int32_t>(port));
    // Started while another program held the port, the service runs on without listening.
    DWORD state = 0;
    if (m_lib.PortState() && m_lib.PortState()(&state) == 0 && state == kApiTcpPortInUse)
      CliPrint(u"Port %d is in use by another program: the service is not listening.\n",
               static_cast<int32_t>(port));
    return eCliOk;
  }
  const DWORD r = m_lib.Fn().ZqVenSetServerTCP(c.wPort);
  if (r == eApiResultAlreadyExists) {
    // The service answers 7 when it cannot listen on the port: another program holds it.
    CliPrintErr(u"Attempt to change server port failed: ");
    PrintApiResult(r);
    CliPrintErr(u"Port %d is in use by another program.\n", static_cast<int32_t>(c.wPort));
    return eCliApiFailed;
  }
  return ReportApiResult(r, u"Attempt to change server port failed: ",
                         u"Server port changed successfully.\n");
}

DWORD CKelvardCli::Ssl(const CliCommand& c) {
  if (c.dwSslSub == eSslState && c.bSslSet && c.dwSslValue == 0) {
    const DWORD r = m_lib.Fn().ZqVenSslDisable();
    return ReportApiResult(r, u"Disable SSL error: ", u"SSL is disabled successfully.\n");
  }
  CertificateSettings s;
  std::memset(&s, 0, sizeof(s));
  DWORD r = m_lib.Fn().ZqVenGetSslState(&s);
  if (r != 0) {
    CliPrintErr(u"Attempt to get SSL state failed: ");
    PrintApiResult(r);
    return eCliApiFailed;
  }
  struct Slot {
    size_t offset;
    const char16_t* label;
  };
  auto pathSlot = [](DWORD sub) -> Slot {
    switch (sub) {
      case eSslCert: return {offsetof(CertificateSettings, PathToSrvCert), u"Server certificate path: %s\n"};
      case eSslKey: return {offsetof(CertificateSettings, PathToSrvPrivateKey), u"Server private key path: %s\n"};
      case eSslChain: return {offsetof(CertificateSettings, PathToSrvCertAuthChain), u"Certification authorities chain file path: %s\n"};
      case eSslAuth: return {offsetof(CertificateSettings, PathToTrustedAuthorityCert), u"Client authentication certificate list path: %s\n"};
      case eSslRevoc: return {offsetof(CertificateSettings, PathToRevocationList), u"Certificate revocation list path: %s\n"};
      default: return {0, nullptr};
    }
  };
  auto flagBit = [](DWORD sub) -> DWORD {
    switch (sub) {
      case eSslUseChain: return eCertSendChain;
      case eSslUseAuth: return eCertVerifyPeer;
      case eSslUseRevoc: return eCertCheckRevocation;
      case eSslCheckName: return eCertCheckCommonName;
      default: return 0;
    }
  };
  BYTE* base = reinterpret_cast<BYTE*>(&s);
  const Slot slot = pathSlot(c.dwSslSub);
  const DWORD bit = flagBit(c.dwSslSub);

  if (!c.bSslSet) {
    if (c.dwSslSub == eSslState) {
      CliPrint(u"Ssl is %s", OnOff(s.UseSrvCertificates != 0));
    } else if (slot.label) {
      CliPrint(slot.label, CliSafeText(CliReadWide(base + slot.offset, 260)));
    } else {
      CliPrint(u"%s", OnOff((s.UseMask & bit) != 0));
    }
    return eCliOk;
  }

  if (c.dwSslSub == eSslState) {
    s.UseSrvCertificates = 1;
  } else if (slot.label) {
    // The file is checked here and named absolutely, as the caller sees it; an empty path
    // clears the slot. A path that does not fit the slot is refused, not cut to another name.
    std::u16string path;
    if (!c.strSslPath.empty()) {
      if (!ServicePath(c.strSslPath, &path)) {
        CliPrintErr(u"The current folder cannot be determined.\n");
        return eCliFailed;
      }
      struct stat st {};
      if (stat(PalPathToNative(path).c_str(), &st) != 0) {
        CliPrintErr(u"The path or file does not exist.\n");
        return eCliFailed;
      }
      if (!S_ISREG(st.st_mode)) {
        CliPrintErr(u"The path is not a file.\n");
        return eCliFailed;
      }
      if (path.size() > 259) return eCliInvalidParams;
    }
    CliWriteWide(base + slot.offset, 260, path);
  } else if (c.dwSslValue != 0) {
    s.UseMask |= bit;
  } else {
    s.UseMask &= ~bit;
  }
  r = m_lib.Fn().ZqVenSslEnable(&s);
  if (r != 0) {
    CliPrintErr(u"Attempt to change SSL data failed: ");
    PrintApiResult(r);
    // The service refuses to enable TLS without both files; it may answer that with another
    // code than "Not found", so the stored paths decide whether the hint applies.
    // Rights and a stopped service are causes of their own, named by their texts.
    char16_t reason[1024] = {};
    if (c.dwSslSub == eSslState && r != 8 && r != 20 &&
        (r == 5 || s.PathToSrvCert[0] == 0 || s.PathToSrvPrivateKey[0] == 0)) {
      CliPrintErr(u"You have not specified the path to the certificate or key file.\n");
    } else if (r == eApiResultFail && m_lib.SslError() &&
               m_lib.SslError()(reason, std::size(reason)) == 0 && reason[0]) {
      // Which file the service found wrong, and how.
      CliPrintErr(u"%s\n", CliSafeText(std::u16string_view(reason)));
    }
    return eCliApiFailed;
  }
  CliPrint(c.dwSslSub == eSslState ? u"SSL is enabled successfully.\n" : u"Ok.\n");
  return eCliOk;
}

DWORD CKelvardCli::ExportImport(const CliCommand& c, bool import) {
  std::u16string path;
  if (!ServicePath(c.strPath, &path)) {
    CliPrintErr(u"The current folder cannot be determined.\n");
    return eCliFailed;
  }
  // The file is opened by the API library in this process, with the caller's rights; these
  // checks only give the cases it would refuse a clear message of their own.
  const std::string native = PalPathToNative(path);
  struct stat st {};
  const bool exists = stat(native.c_str(), &st) == 0;
  if (import && !exists) {
    CliPrintErr(u"The path or file does not exist.\n");
    return eCliFailed;
  }
  if (!import && !exists) {
    const std::string folder = native.substr(0, native.find_last_of('/') + 1);
    struct stat fst {};
    if (stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
      CliPrintErr(u"The path or file does not exist.\n");
      return eCliFailed;
    }
  }
  if (exists && !S_ISREG(st.st_mode)) {
    CliPrintErr(u"The path is not a file.\n");
    return eCliFailed;
  }
  if (import && st.st_size == 0) {
    // Importing nothing would replace every setting with none.
    CliPrintErr(u"The file is empty.\n");
    return eCliFailed;
  }
  errno = 0;
  const DWORD r = import ? m_lib.Fn().ZqVenImportSettingsW(path.c_str())
                         : m_lib.Fn().ZqVenExportSettingsW(path.c_str());
  const int openError = errno;  // why the library could not open the file (0: it could)
  if (r != 0) {
    CliPrintErr(import ? u"Error importing settings from a file: "
                    : u"Error exporting settings to a file: ");
    // The reasons behind a bare "Fail.": the file could not be opened here, or the service
    // refused the file's content (the parser's message with its line).
    std::u16string why;
    if (r == eApiResultFail && openError != 0) {
      why = OpenErrorText(openError, import) + u": " + CliSafeText(path) + u".";
    } else if (r == eApiResultFail && import && m_lib.ImportError()) {
      char16_t reason[1024] = {};
      if (m_lib.ImportError()(reason, 1024) == 0) why = CliSafeText(reason);
    }
    if (why.empty()) {
      PrintApiResult(r);
    } else {
      CliPrintErr(u"%s\n", why);
    }
    return eCliApiFailed;
  }
  CliPrint(import ? u"Settings imported.\n" : u"Settings exported.\n");
  if (import) PrintImportWarnings();
  return eCliOk;
}

void CKelvardCli::PrintImportWarnings() {
  // What of the file the service did not take as it stands (a value read as its default, a
  // section or names left out): the import is done, so this is no failure; the lines go to
  // standard error, each as the service gave it, and the log that holds them all is named.
  if (!m_lib.ImportError()) return;
  std::vector<char16_t> text(4096, 0);
  if (m_lib.ImportError()(text.data(), static_cast<uint32_t>(text.size())) != 0 || text[0] == 0)
    return;
  const std::u16string all(text.data());
  size_t count = 0;
  for (size_t start = 0; start <= all.size();) {
    const size_t end = std::min(all.find(u'\n', start), all.size());
    if (end > start) {
      CliPrintErr(u"Warning: %s\n",
                  CliSafeText(std::u16string_view(all).substr(start, end - start)));
      ++count;
    }
    start = end + 1;
  }
  WCHAR path[260] = {};
  if (count && m_lib.Fn().ZqVenLogGetPath(path) == 0) {
    path[259] = 0;
    CliPrintErr(u"The service's log has these warnings too: %s\n", CliSafeText(path));
  }
}

DWORD CKelvardCli::Callback(const CliCommand& c) {
  if (c.dwCallbackSub == eCallbackAdd) {
    const DWORD r = m_lib.Fn().ZqVenConnectToClient(
        c.strHost.c_str(), c.wCallbackPort, c.bHasPassword ? c.strPassword.c_str() : nullptr,
        c.bHasMessage ? c.strMessage.c_str() : nullptr);
    return ReportApiResult(r, u"Error while adding callback client: ", u"Ok\n");
  }
  if (c.dwCallbackSub == eCallbackList) {
    DWORD r = FetchCallbackClientsList();
    if (r != eCliOk) return r;
    DWORD show = 0;
    r = m_lib.Fn().ZqVenGetAliasSettings(nullptr, 0, &show, 0, nullptr);
    if (r != 0) {
      PrintApiResult(r);
      return eCliApiFailed;
    }
    for (const auto& rec : m_clients.items) {
      const std::u16string alias = CliSafeText(CLI_WIDE(rec, szClientAlias));
      const std::u16string host =
          (show && !alias.empty()) ? alias + u"(Alias)" : CliSafeText(CLI_WIDE(rec, szHost));
      CliPrint(
          u"\nCallback client [%u] info:\n\tHost: %s\n\tPort: %hu\n\tMessage: %s\n\tPassword: "
          u"%s\n\tStatus: %s\n",
          static_cast<DWORD>(rec.nId), host, static_cast<WORD>(rec.wPort),
          CliSafeText(CLI_WIDE(rec, szMessage)),
          rec.dwPasswordSet ? u"used" : u"not used", CallbackStatus(rec));
    }
    CliPrint(u"Ok\n");
    return eCliOk;
  }
  // del
  std::vector<DWORD> ids;
  if (c.bAll) {
    const DWORD r = FetchCallbackClientsList();
    if (r != eCliOk) return r;
    // Callback records are packed to an odd size: their fields are read by value.
    for (const auto& rec : m_clients.items) ids.push_back(static_cast<DWORD>(rec.nId));
  } else {
    // The service answers an id it does not know as an invalid parameter; the list tells
    // the user what happened.
    const DWORD r = FetchCallbackClientsList();
    if (r != eCliOk) return r;
    bool known = false;
    for (const auto& rec : m_clients.items) known |= static_cast<DWORD>(rec.nId) == c.nCallbackId;
    if (!known) {
      CliPrintErr(u"Error removing callback client: ");
      PrintApiResult(5);
      return eCliApiFailed;
    }
    ids.push_back(c.nCallbackId);
  }
  for (DWORD id : ids) {
    const DWORD r = m_lib.Fn().ZqVenRemoveClient(id);
    if (r != 0) {
      CliPrintErr(u"Error removing callback client: ");
      PrintApiResult(r);
      return eCliApiFailed;
    }
  }
  CliPrint(u"Ok\n");
  return eCliOk;
}

DWORD CKelvardCli::Password(const CliCommand& c) {
  PasswordSettings s;
  std::memset(&s, 0, sizeof(s));
  DWORD r;
  if (c.bGet) {
    r = m_lib.Fn().ZqVenGetPassword(&s);
    const bool used = s.UsePassword != 0;
    Wipe(&s);  // the password itself is never shown
    if (r != 0) {
      PrintApiResult(r);
      return eCliApiFailed;
    }
    if (used) {
      CliPrint(u"Password: %S\n", u"used");
    } else {
      CliPrint(u"No password\n");
    }
    return eCliOk;
  }
  s.UsePassword = c.dwUsePassword;
  if (c.dwUsePassword) CliWriteWide(s.Password, 256, c.strPassword);
  r = m_lib.Fn().ZqVenSetPassword(&s);
  Wipe(&s);
  if (r != 0) {
    PrintApiResult(r);
    return eCliApiFailed;
  }
  CliPrint(u"ok\n");
  return eCliOk;
}

DWORD CKelvardCli::Log(const CliCommand& c) {
  if (!c.bLogShow) {
    const DWORD r = m_lib.Fn().ZqVenLogSetLevel(c.dwLogLevel);
    return ReportApiResult(r, u"Attempt to set the log level failed: ", u"");
  }
  WCHAR path[260] = {};
  const DWORD r = m_lib.Fn().ZqVenLogGetPath(path);
  if (r != 0) {
    PrintApiResult(r);
    return eCliApiFailed;
  }
  path[259] = 0;
  const int fd = open(PalPathToNative(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) {
      CliPrintErr(u"Not allowed to read the log file: it is readable by administrators only.\n");
      return eCliFailed;
    }
    PrintApiResult(5);
    return eCliApiFailed;
  }
  // The log is UTF-16LE; it is shown as UTF-8, a chunk at a time, a surrogate pair or an odd
  // byte split by a chunk's end carried into the next. Device texts in it are escaped as the
  // lists escape them, and its CR LF line ends become LF.
  bool pendingCr = false;
  std::string pending;
  bool first = true;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t units = pending.size() / 2;
    std::u16string text(units, u'\0');
    std::memcpy(text.data(), pending.data(), units * 2);
    if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
      text.pop_back();
      --units;
    }
    pending.erase(0, units * 2);
    std::u16string_view view(text);
    if (first && !view.empty()) {
      if (view.front() == 0xFEFF) view.remove_prefix(1);
      first = false;
    }
    CliWrite(PalUtf16ToUtf8(CliLogText(view, &pendingCr)));
  }
  if (pendingCr) CliWrite("\\x0d");
  close(fd);
  return eCliOk;
}

DWORD CKelvardCli::Alias(const CliCommand& c) {
  WCHAR name[256] = {};
  DWORD show = 0, fixed = 0;
  DWORD r = m_lib.Fn().ZqVenGetAliasSettings(name, 256, &show, 1, &fixed);
  if (r != 0) {
    PrintApiResult(r);
    return eCliApiFailed;
  }
  name[255] = 0;
  if (c.bGet) {
    if (c.bAliasMy) {
      if (name[0] == 0) {
        CliPrint(u"Alias Name not specified.\n");
      } else {
        CliPrint(u"Alias Name of this computer: %s.\n", CliSafeText(CliReadWide(name, 256)));
        if (fixed) CliPrint(u"Alias name was fixed.\n");
      }
    } else {
      CliPrint(u"%s show alias names of other computers.\n", show ? u"Enable" : u"Disable");
    }
    return eCliOk;
  }
  const std::u16string newName = c.bAliasMy ? c.strAlias : std::u16string(name);
  const DWORD newShow = c.bAliasMy ? show : c.dwShowOthers;
  fixed = 0;
  r = m_lib.Fn().ZqVenSetAliasSettings(newName.c_str(), newShow, 1, &fixed);
  if (r != 0) {
    PrintApiResult(r);
    return eCliApiFailed;
  }
  if (fixed == 1) CliPrint(u"Alias name was fixed.\n");
  CliPrint(u"Alias setting set successfully.\n");
  return eCliOk;
}

DWORD CKelvardCli::Ping(const CliCommand& c) {
  static const char16_t kGetFailed[] = u"Attempt to get the ping options failed: ";
  ApiAdditionalOptions o;
  std::memset(&o, 0, sizeof(o));
  DWORD r = m_lib.Fn().ZqVenGetAdditionalOptions(&o);
  if (r != 0) return ReportApiResult(r, kGetFailed, u"");
  if (!c.bHasInterval && !c.bHasTimeout) {
    CliPrint(u"Ping time: %d, Ping timeout: %d\n", static_cast<int32_t>(o.dwPingInterval),
             static_cast<int32_t>(o.dwPingTimeout));
    return eCliOk;
  }
  if (c.bHasInterval) o.dwPingInterval = c.dwInterval;
  if (c.bHasTimeout) o.dwPingTimeout = c.dwTimeout;
  // With one value given, the other is the service's: the pair is checked as it would be kept.
  if (o.dwPingTimeout <= o.dwPingInterval) {
    CliPrintErr(
        u"The ping time-out (%u s) must be longer than the ping interval (%u s); "
        u"nothing was changed.\n",
        o.dwPingTimeout, o.dwPingInterval);
    return eCliFailed;
  }
  o.dwPingValid = 1;
  r = m_lib.Fn().ZqVenSetAdditionalOptions(&o);
  if (r != 0) {
    ReportApiResult(r, u"Attempt to change the ping options failed: ", u"");
    // The service takes only values that can work; say which those are.
    if (r == eApiResultInvalidParameter)
      CliPrintErr(
          u"The ping interval (-p) must be %u to %u seconds, and the time-out (-t) longer "
          u"than the interval, up to %u seconds.\n",
          kApiMinPingSeconds, kApiMaxPingSeconds, kApiMaxPingSeconds);
    return eCliApiFailed;
  }
  // The service may keep other values than those asked for (it limits them): read them back
  // and say so rather than report a change that did not happen.
  ApiAdditionalOptions now;
  std::memset(&now, 0, sizeof(now));
  r = m_lib.Fn().ZqVenGetAdditionalOptions(&now);
  if (r != 0) return ReportApiResult(r, kGetFailed, u"");
  DWORD result = eCliOk;
  if (c.bHasInterval && now.dwPingInterval != c.dwInterval) {
    CliPrintErr(u"The service did not take the ping interval %u; it uses %u seconds.\n",
             c.dwInterval, now.dwPingInterval);
    result = eCliFailed;
  }
  if (c.bHasTimeout && now.dwPingTimeout != c.dwTimeout) {
    CliPrintErr(u"The service did not take the ping timeout %u; it uses %u seconds.\n",
             c.dwTimeout, now.dwPingTimeout);
    result = eCliFailed;
  }
  return result;
}
