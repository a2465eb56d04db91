// The utility's frame: start and end, the binding, the event callback with the three lists it
// fills, the list fetching with its waits, and the result texts.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <type_traits>

#include "cli/cli_app.h"
#include "cli/cli_fields.h"
#include "cli/cli_output.h"
#include "cli/cli_parse.h"
#include "cli/cli_password.h"
#include "pal/errors.h"
#include "pal/handle.h"
#include "pal/paths.h"
#include "pal/pipe.h"

namespace {

bool ResolveHost(DWORD address, std::string* host) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;  // network order, as the session keeps it
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), name, sizeof(name), nullptr,
                  0, NI_NOFQDN) != 0)
    return false;
  *host = name;
  return true;
}

// Keeps a record for each id once: a record that arrives again (the device or rule changed
// while the list was being fetched) replaces the earlier copy in its place.
template <class T, class Id>
void Upsert(std::vector<T>& list, const T& record, Id id) {
  for (T& r : list) {
    if (id(r) == id(record)) {
      r = record;
      return;
    }
  }
  list.push_back(record);
}

}  // namespace

CKelvardCli::CKelvardCli() : m_pfnResolve(&ResolveHost) {}

CKelvardCli::~CKelvardCli() {
  if (m_hevListEnd) CloseHandle(m_hevListEnd);
  if (m_hevLinkKnown) CloseHandle(m_hevLinkKnown);
  if (m_bLocksMade) {
    for (CRITICAL_SECTION* cs : {&m_devices.cs, &m_rules.cs, &m_clients.cs})
      DeleteCriticalSection(cs);
  }
}

int CKelvardCli::Run(int argc, const char16_t* const* argv) {
  CliCommand command;
  DWORD result = ParseCommandLine(argc, argv, &command);
  // The help and the version need nothing of the service, so they print without the library.
  if (result == eCliOk && (command.dwType == eCliHelp || command.dwType == eCliVersion)) {
    result = ExecuteCommand(&command);
    return OutputLost() || result != eCliOk ? 1 : 0;
  }
  if (result == eCliOk) {
    if (!BindApiLibrary()) {
      const DWORD error = GetLastError();
      CliPrintErr(u"Error of load Brolvane api library.\n");
      // Where it was looked for, so that a missing or untrusted file can be found; a file
      // this user may not read is named as that.
      std::u16string places;
      bool denied = false;
      for (const std::string& path : CCliApiLibrary::Candidates()) {
        places += (places.empty() ? u"" : u", ") + CliSafeText(path);
        const std::string at = error == ERROR_PROC_NOT_FOUND ? "" : PalPathDeniedAt(path, R_OK);
        if (!at.empty()) {
          CliPrintErr(u"Permission denied at %s: this user cannot read the API library %s.\n",
                      CliSafeText(at), CliSafeText(path));
          denied = true;
        }
      }
      if (!denied)
        CliPrintErr(u"%s; looked for: %s\n",
                    error == ERROR_PROC_NOT_FOUND
                        ? u"The library found lacks functions the utility needs"
                        : u"No usable API library was found (it must be writable only by root or "
                          u"its owner)",
                    places);
      UnbindApiLibrary();
      return 1;
    }
    result = TakeAskedPassword(&command);
    if (result == eCliOk) {
      result = ExecuteCommand(&command);
      m_lib.Fn().ZqVenCleanUp();
    }
  }
  if (OutputLost() && result == eCliOk) return 1;
  if (result == eCliOk) return 0;  // the library stays loaded
  if (result == eCliInvalidParams) {
    CliPrintErr(u"Invalid parameters.\n");
    if (!command.strInvalid.empty())
      CliPrintErr(u"kelvardcli: %s; see kelvardcli --help.\n", command.strInvalid);
  } else if (result == eCliNoMemory) {
    CliPrintErr(u"Insufficient memory available\n");
  } else if (result > eCliNoMemory) {
    CliPrintErr(u"Unknown error.\n");
  }
  UnbindApiLibrary();
  return 1;
}

bool CKelvardCli::OutputLost() {
  // Output that did not arrive (a full disk, a closed pipe) is a failure of the command.
  const int e = CliFlushOut();
  if (e == 0) return false;
  CliPrintErr(u"kelvardcli: cannot write to standard output: %S\n", std::strerror(e));
  return true;
}

bool CKelvardCli::BindApiLibrary() { return m_lib.Bind(); }

DWORD CKelvardCli::TakeAskedPassword(CliCommand* c) {
  if (c->dwAskPassword == eAskNone) return eCliOk;
  std::u16string password;
  const DWORD r = CliReadPassword(&password);
  if (r != eCliOk) return r;
  if (c->dwAskPassword == eAskDevicePassword) {
    CLI_SET_WIDE(c->RulePacket.Rule, szDevicePass, password);
  } else {
    c->strPassword = password;
  }
  volatile char16_t* p = password.data();
  for (size_t i = 0; i < password.size(); ++i) p[i] = 0;
  return eCliOk;
}

void CKelvardCli::UnbindApiLibrary() {
  const DWORD error = GetLastError();
  m_lib.Unbind();
  SetLastError(error);
}

DWORD CKelvardCli::RegisterApiCallback() {
  if (m_bRegistered) return eCliOk;
  if (!m_bLocksMade) {
    for (CRITICAL_SECTION* cs : {&m_devices.cs, &m_rules.cs, &m_clients.cs})
      InitializeCriticalSection(cs);
    m_bLocksMade = true;
  }
  if (!m_hevListEnd) m_hevListEnd = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hevLinkKnown) m_hevLinkKnown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!m_hevListEnd || !m_hevLinkKnown) return eCliNoMemory;
  // With the extended start, rule records carry their tags (see EditRule).
  const uint32_t options = kApiOptionExtendedRecords;
  m_bExtended = m_lib.InitEx() != nullptr;
  const DWORD r = m_bExtended ? m_lib.InitEx()(&CKelvardCli::OnApiEvent, this, &options)
                              : m_lib.Fn().ZqVenApiInit(&CKelvardCli::OnApiEvent, this);
  if (r != 0) {
    CliPrintErr(u"Attempt to register api event callback failed: ");
    PrintApiResult(r);
    return eCliApiFailed;
  }
  m_bRegistered = true;
  return eCliOk;
}

void CKelvardCli::OnApiEvent(uint32_t type, const void* record, void* context) {
  auto* self = static_cast<CKelvardCli*>(context);
  if (!self) return;
  if (type == 3 || type == 4) {  // link down / up: no record
    self->m_nLink = type;
    SetEvent(self->m_hevLinkKnown);
    return;
  }
  if (!record) return;
  switch (type) {
    case 1:    // device
    case 9: {  // interface
      if (!EnterIfOpen(&self->m_devices)) return;  // no fetch is waiting
      ApiDeviceRecord r;
      std::memcpy(&r, record, sizeof(r));
      auto& list = self->m_devices.items;
      if (r.nDeviceId == kNoId) {
        SetEvent(self->m_hevListEnd);
      } else if (r.dwState == kApiStateGone) {
        // A device that went away during the fetch is not listed.
        const DWORD id = r.nDeviceId;
        std::erase_if(list, [id](const ApiDeviceRecord& d) { return d.nDeviceId == id; });
      } else {
        Upsert(list, r, [](const ApiDeviceRecord& d) { return d.nDeviceId; });
      }
      LeaveCriticalSection(&self->m_devices.cs);
      break;
    }
    case 2: {
      if (!EnterIfOpen(&self->m_rules)) return;
      // The library delivers a rule record followed by its tail length and tail.
      const BYTE* bytes = static_cast<const BYTE*>(record);
      CliRuleCopy copy;
      std::memcpy(&copy.Packet.Rule, bytes, sizeof(ApiRuleRecord));
      copy.Packet.dwTailLength = 0;
      DWORD tail = 0;
      std::memcpy(&tail, bytes + sizeof(ApiRuleRecord), sizeof(tail));
      if (tail > 0 && tail <= kApiMaxTagTailBytes)  // what an edit may send back
        copy.Tail.assign(bytes + sizeof(CliRulePacket), bytes + sizeof(CliRulePacket) + tail);
      if (copy.Packet.Rule.nRuleId == kNoId) {
        SetEvent(self->m_hevListEnd);
      } else {
        Upsert(self->m_rules.items, copy,
               [](const CliRuleCopy& q) { return static_cast<DWORD>(q.Packet.Rule.nRuleId); });
      }
      LeaveCriticalSection(&self->m_rules.cs);
      break;
    }
    case 10: {
      if (!EnterIfOpen(&self->m_clients)) return;
      ApiCallbackRecord r;
      std::memcpy(&r, record, sizeof(r));
      if (r.nId == kNoId) {
        SetEvent(self->m_hevListEnd);
      } else {
        Upsert(self->m_clients.items, r, [](const ApiCallbackRecord& q) { return q.nId; });
      }
      LeaveCriticalSection(&self->m_clients.cs);
      break;
    }
    default:
      break;
  }
}

void CKelvardCli::SetListOpen(ListGate* gate, bool open) {
  EnterCriticalSection(&gate->cs);
  gate->bOpen = open;
  LeaveCriticalSection(&gate->cs);
}

bool CKelvardCli::EnterIfOpen(ListGate* gate) {
  EnterCriticalSection(&gate->cs);
  if (gate->bOpen) return true;
  LeaveCriticalSection(&gate->cs);
  return false;
}

bool CKelvardCli::WaitListEnd() {
  return WaitForSingleObject(m_hevListEnd, m_dwListTimeout) == WAIT_OBJECT_0;
}

DWORD CKelvardCli::FetchList(DWORD (*request)(), const char16_t* failText,
                             const char16_t* timeoutText, ListGate* gate) {
  SetListOpen(gate, true);
  const DWORD r = request();
  if (r != 0) {
    CliPrintErr(u"%s", failText);
    PrintApiResult(r);
    SetListOpen(gate, false);
    return eCliApiFailed;
  }
  if (!WaitListEnd()) {
    CliPrintErr(u"%s\n", timeoutText);
    SetListOpen(gate, false);
    return eCliFailed;
  }
  SetListOpen(gate, false);
  return eCliOk;
}

DWORD CKelvardCli::FetchDeviceList() {
  if (!m_bRegistered) {
    CliPrintErr(u"Error. Callback is not registered.\n");
    return eCliFailed;
  }
  if (!m_devices.items.empty()) return eCliOk;
  static const char16_t kFail[] = u"Attempt to get the list of devices failed: ";
  static const char16_t kTimeout[] = u"Internal Error: error enumerating devices.";
  DWORD r = FetchList(m_lib.Fn().ZqVenGetDeviceList, kFail, kTimeout, &m_devices);
  if (r != eCliOk) return r;
  // The interfaces of each device listed now; they join the same list.
  std::vector<DWORD> ids;
  for (const auto& d : m_devices.items)
    if (d.nParentId == kNoId) ids.push_back(d.nDeviceId);
  for (DWORD id : ids) {
    SetListOpen(&m_devices, true);
    r = m_lib.Fn().ZqVenGetInterfacesList(id);
    if (r != 0) {
      CliPrintErr(u"%s", kFail);
      PrintApiResult(r);
      SetListOpen(&m_devices, false);
      return eCliApiFailed;
    }
    if (!WaitListEnd()) {
      CliPrintErr(u"%s\n", kTimeout);
      SetListOpen(&m_devices, false);
      return eCliFailed;
    }
    SetListOpen(&m_devices, false);
  }
  return eCliOk;
}

DWORD CKelvardCli::FetchRulesList() {
  if (!m_bRegistered) {
    CliPrintErr(u"Error. Callback is not registered.\n");
    return eCliFailed;
  }
  if (!m_rules.items.empty()) return eCliOk;
  // Rules carry their tags only once the service has the session's options; when the link
  // turns out to be down the request below reports it.
  if (m_bExtended) WaitForSingleObject(m_hevLinkKnown, m_dwListTimeout);
  return FetchList(m_lib.Fn().ZqVenGetRulesList, u"Attempt to get the list of rules failed: ",
                   u"Internal Error: error enumerating rules.", &m_rules);
}

DWORD CKelvardCli::FetchCallbackClientsList() {
  if (!m_bRegistered) {
    CliPrintErr(u"Error. Callback is not registered.\n");
    return eCliFailed;
  }
  if (!m_clients.items.empty()) return eCliOk;
  return FetchList(m_lib.Fn().ZqVenGetClientsList,
                   u"Attempt to get the list of callback clients failed: ",
                   u"Internal Error: error enumerating callback clients.", &m_clients);
}

DWORD CKelvardCli::ReportApiResult(DWORD code, const char16_t* failure,
                                   const char16_t* success) {
  if (code != 0) {
    CliPrintErr(u"%s", failure);
    PrintApiResult(code);
    return eCliApiFailed;
  }
  CliPrint(u"%s", success);
  return eCliOk;
}

void CKelvardCli::PrintApiResult(DWORD code) {
  const char16_t* text = nullptr;
  switch (code) {
    case 0: text = u"Success."; break;
    case 1: text = u"Fail."; break;
    case 2: text = u"Out of memory."; break;
    case 3: text = u"Buffer to small."; break;
    case 4: text = u"Invalid parameter."; break;
    case 5: text = u"Not found."; break;
    case 6: text = u"Not ready."; break;
    case 7: text = u"Already exists."; break;
    case 8: text = u"Auth error. Administrator rights required"; break;
    case 9: text = u"Security restriction."; break;
    case eApiResultSwitching:
      text = u"The device is switching drivers; try again in a moment.";
      break;
    case 20: text = u"Not connected."; break;
    default:
      // A code the table does not know still says what it is, and which one it was.
      CliPrintErr(u"The service gave an answer this program does not know (code %u).\n", code);
      return;
  }
  CliPrintErr(u"%s\n", text);
  if (code == 20 && !ServiceReached()) {
    // Say what "not connected" means here and where the service was looked for.
    DWORD error = 0;
    const std::string socket = pal::PipeSocketPath(kApiUserPipeName, &error);
    // A folder this user may not enter, or a socket it may not use, is no stopped service.
    const std::string denied = PalPathDeniedAt(socket, W_OK);
    if (!denied.empty())
      CliPrintErr(u"Permission denied at %s: this user cannot reach the kelvard service at %s.\n",
                  CliSafeText(denied), CliSafeText(socket));
    else
      CliPrintErr(u"The kelvard service is not running, or not reachable at %s.\n",
                  CliSafeText(socket));
  }
}

bool CKelvardCli::ServiceReached() {
  // Before the callback is registered the library has no link to report.
  if (!m_bRegistered || !m_hevLinkKnown) return false;
  WaitForSingleObject(m_hevLinkKnown, m_dwListTimeout);
  return m_nLink == 4;
}

DWORD CKelvardCli::ExecuteCommand(const CliCommand* command) {
  if (!command) {
    CliPrintErr(u"Internal error: null pointer.\n");
    return eCliFailed;
  }
  const CliCommand& c = *command;
  if (c.dwType == eCliHelp) {
    CliWrite(kCliHelpText);
    return eCliOk;
  }
  if (c.dwType == eCliVersion) {
    CliPrint(u"kelvardcli %s\n", kCliVersionText);
    return eCliOk;
  }
  DWORD r = RegisterApiCallback();
  if (r == eCliOk) {
    switch (c.dwType) {
      case eCliTcpPort: r = TcpPort(c); break;
      case eCliList: r = ListDevices(c); break;
      case eCliShare: r = c.bByIds ? ShareByIds(c) : ShareById(c, true); break;
      case eCliUnshare: r = c.bByIds ? UnshareByIds(c) : ShareById(c, false); break;
      case eCliSharePort: r = SharePort(c, true); break;
      case eCliUnsharePort: r = SharePort(c, false); break;
      case eCliSsl: r = Ssl(c); break;
      case eCliExport: r = ExportImport(c, false); break;
      case eCliImport: r = ExportImport(c, true); break;
      case eCliCallback: r = Callback(c); break;
      case eCliAddRule: r = AddRule(c); break;
      case eCliEditRule: r = EditRule(c); break;
      case eCliRemoveRule: r = RemoveRule(c); break;
      case eCliListRules: r = ListRules(c); break;
      case eCliPassword: r = Password(c); break;
      case eCliLog: r = Log(c); break;
      case eCliAlias: r = Alias(c); break;
      case eCliDisconnect: r = Disconnect(c); break;
      case eCliPing: r = Ping(c); break;
      default: r = eCliInvalidParams; break;
    }
  }
  CliFlushOut();  // a failure is kept for the end of the run
  return r;
}
