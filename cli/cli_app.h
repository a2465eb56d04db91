// kelvardcli: one control command against the local service per run. The utility never
// talks to the service itself: it binds the API library, registers an event callback and
// receives every list through that callback on the library's thread.
//
// Threads: the main thread and the library's callback thread. The main thread holds all three
// list locks except while it waits in a fetch; the callback only tries to take a lock, so
// records that arrive outside a fetch are dropped and never block the library's thread. An
// auto-reset event hands the end of a list from the callback to the waiting main thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cli/cli_api.h"
#include "cli/cli_command.h"
#include "pal/sync.h"

// A rule of the fetched list: its packet (tail length 0) and, apart, the tag text item that
// followed it, so an edit can hand the rule's tags back unchanged.
struct CliRuleCopy {
  CliRulePacket Packet;
  std::vector<BYTE> Tail;
};

class CKelvardCli {
 public:
  CKelvardCli();
  ~CKelvardCli();
  CKelvardCli(const CKelvardCli&) = delete;
  CKelvardCli& operator=(const CKelvardCli&) = delete;

  // The program: parse, bind, run, clean up; the exit code.
  int Run(int argc, const char16_t* const* argv);

  // Flushes standard output; when some of it did not arrive, says so on standard error.
  bool OutputLost();
  bool BindApiLibrary();
  void UnbindApiLibrary();
  // Reads the password the command line left out (see CliReadPassword) into the command;
  // 0 when none was asked for.
  DWORD TakeAskedPassword(CliCommand* c);
  // 0, 1 or 3. Runs once; later calls return 0.
  DWORD RegisterApiCallback();
  // 0, 1 or 3; each list is fetched once per run.
  DWORD FetchDeviceList();
  DWORD FetchRulesList();
  DWORD FetchCallbackClientsList();
  static void OnApiEvent(uint32_t type, const void* record, void* context);
  // Prints the text of an API result code with a line end (a code without a text of its own
  // is named as an answer unknown to this program, with its number). "Not connected." is
  // followed by where the service was looked for when the library could not reach it; from
  // the service itself the code means something else (see Disconnect).
  void PrintApiResult(DWORD code);
  // The end of a command made of one API call: for a failure the failure text, the code's
  // text and eCliApiFailed; otherwise the success text and eCliOk.
  DWORD ReportApiResult(DWORD code, const char16_t* failure, const char16_t* success);
  // After an add refused as already existing (7): names the held rule that covers the same
  // devices on a line of its own, when the rule list shows it.
  void ExplainRuleClash(DWORD code, const ApiRuleRecord& wanted);
  // Whether the library has the service on the line: waits (up to the list time-out) until
  // the library has said whether its link is up. False when it is down or never said.
  bool ServiceReached();
  // 0, 1, 2, 3 or 4.
  DWORD ExecuteCommand(const CliCommand* command);

  // Seams for tests: how long a list may take to end, and how a client address becomes a
  // host name (getnameinfo by default).
  void SetListTimeout(DWORD ms) { m_dwListTimeout = ms; }
  using HostResolver = bool (*)(DWORD address, std::string* host);
  void SetHostResolver(HostResolver resolver) { m_pfnResolve = resolver; }

 private:
  // A list the callback fills only while a fetch has it open; records that come at any other
  // time are dropped. The lock guards the flag and, while open, the items; the lock is held
  // only for a moment, so the callback never waits on a fetch and no two lists nest.
  struct ListGate {
    CRITICAL_SECTION cs;
    bool bOpen = false;
  };
  template <class T>
  struct RecordList : ListGate {
    std::vector<T> items;
  };

  // Steps of every fetch: open the list, request, wait for the list's end, close the list.
  DWORD FetchList(DWORD (*request)(), const char16_t* failText, const char16_t* timeoutText,
                  ListGate* gate);
  static void SetListOpen(ListGate* gate, bool open);
  // Enters the gate's lock if its list is open (true); the caller leaves it.
  static bool EnterIfOpen(ListGate* gate) TRY_ACQUIRE(true, gate->cs);
  bool WaitListEnd();

  // Device and port commands.
  DWORD ListDevices(const CliCommand& c);
  DWORD ShareById(const CliCommand& c, bool share);
  DWORD ShareByIds(const CliCommand& c);
  DWORD UnshareByIds(const CliCommand& c);
  DWORD SharePort(const CliCommand& c, bool share);
  DWORD Disconnect(const CliCommand& c);
  // Rule commands.
  DWORD AddRule(const CliCommand& c);
  DWORD EditRule(const CliCommand& c);
  DWORD RemoveRule(const CliCommand& c);
  DWORD ListRules(const CliCommand& c);
  // Settings commands.
  DWORD TcpPort(const CliCommand& c);
  DWORD Ssl(const CliCommand& c);
  DWORD ExportImport(const CliCommand& c, bool import);
  // After an import that succeeded: the service's warnings about the file, on standard error.
  void PrintImportWarnings();
  DWORD Callback(const CliCommand& c);
  DWORD Password(const CliCommand& c);
  DWORD Log(const CliCommand& c);
  DWORD Alias(const CliCommand& c);
  DWORD Ping(const CliCommand& c);

  // How a connected client is named in the device views.
  struct Peer {
    enum Kind { kAlias, kHost, kPlain } kind = kPlain;
    std::u16string name;
  };
  Peer ConnectedPeer(const ApiDeviceRecord& r);
  std::u16string StatusWord(const ApiDeviceRecord& r, int view);
  void PrintDeviceRow(const ApiDeviceRecord& r, bool interfaces);
  void PrintDeviceVerbose(const ApiDeviceRecord& r, bool interfaces);
  void PrintDeviceBrief(const ApiDeviceRecord& r, bool interfaces);
  // The whole device with this id in the fetched list; null if none.
  const ApiDeviceRecord* FindDevice(DWORD id) const;
  // The last rule whose identification (the serial aside) equals the record's; null if none.
  const CliRulePacket* FindMatchingRule(const ApiRuleRecord& match);

  CCliApiLibrary m_lib;
  bool m_bRegistered = false;
  bool m_bLocksMade = false;
  HANDLE m_hevListEnd = nullptr;
  // Set once the library reports its link to the service up (4) or down (3). The extended
  // start's options reach the service only when the link is up, so a rule list asked for
  // earlier would come without tags.
  HANDLE m_hevLinkKnown = nullptr;
  // The last link report: 0 none yet, 3 down, 4 up (set before m_hevLinkKnown).
  std::atomic<uint32_t> m_nLink{0};
  bool m_bExtended = false;
  DWORD m_dwListTimeout = 15000;
  HostResolver m_pfnResolve;
  int m_nShowAliases = -1;  // -1 not asked yet

  RecordList<ApiDeviceRecord> m_devices;
  RecordList<CliRuleCopy> m_rules;
  RecordList<ApiCallbackRecord> m_clients;
};

// Helpers shared by the handlers and their tests.
// Port location text: -1 "unknown", 0 "Any", else the bytes in decimal joined by "-".
std::u16string FormatPortLocation(ULONGLONG location);
// The serial cell of the tables: "" quoted, up to 7 characters quoted, else 4 and the cut mark.
std::u16string FormatSerialCell(const std::u16string& serial);
