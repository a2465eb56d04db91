// CShellDataModel: the console's mirror of what the service holds (local devices and their
// interfaces, sharing rules, callback connections to clients) and the operations the windows
// call on it.
//
// The model starts the API library (api_binding.h), registers OnApiEvent as its event
// callback and from then on receives every list and every change on the library's thread. It
// asks only for whole lists (at start and when the link comes back) and otherwise waits for
// the service's notifications; its own operations never change a map (storing an incoming
// rule aside): they send a request and the change comes back as an event.
//
// Records are copied into the maps, never kept by pointer.
//
// Locks, in the order they nest: the event lock (serialises the device and rule handlers and
// the icon refresh) → the data lock (device map, rule map, rule-text map, host-text cache).
// The client lock (client map) is taken alone. The data lock is held only while the maps are
// read or written: never across a call of the API library (whose thread takes these locks to
// deliver events), never across a call of the view (whose user-interface thread takes the
// data lock to sort). The user-interface thread never takes the event lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/apiwire/api_wire.h"
#include "gui/app/shell_model_view.h"
#include "pal/sync.h"

// Runs one call of the API library on behalf of the user-interface thread and gives its
// result; the console runs it on a worker while the window stays responsive. The call must
// not outlive the runner's return (the runner waits for it).
using ApiCallRunner = std::function<uint32_t(const std::function<uint32_t()>& call)>;

// The text for a refused rule request: "Rule for such devices already exists" only for
// result 7, the rights text for result 8, the caller's text (a string number) otherwise.
std::u16string RuleResultText(uint32_t result, uint32_t otherwiseId);
// The same for an added rule: for result 7, a second line names the rule of `rules` that
// already covers the same devices, when the list shows it.
std::u16string AddRuleResultText(uint32_t result, uint32_t otherwiseId,
                                 const std::map<DWORD, ApiRuleRecord>& rules,
                                 const ApiRuleRecord& wanted);

// Reverse lookup of an IPv4 address (as the record holds it: the first byte in memory is the
// first number). True with the host name when a name was found.
using HostResolver = std::function<bool(DWORD address, std::string* host)>;

// A rule packet: the 3380-byte rule record, u32 tail length L, L tail bytes, one spare zero.
struct RulePacket {
  std::unique_ptr<BYTE[]> pData;
  size_t cbSize = 0;
  const BYTE* Data() const { return pData.get(); }
};

// The rule packet for ZqVenAddRule / ZqVenEditRule: no tail for an empty tag text, else one
// item {type 1, byte length, UTF-16 text without terminator}. Null when memory runs out.
RulePacket MakeRuleRecordWithText(const ApiRuleRecord& record, const std::u16string& tagText);

class CShellDataModel {
 public:
  CShellDataModel();
  // Ends the API use (ZqVenCleanUp, then the unbinding) when the model had started.
  ~CShellDataModel();
  CShellDataModel(const CShellDataModel&) = delete;
  CShellDataModel& operator=(const CShellDataModel&) = delete;

  // Set before Start; the view outlives the model's use of it.
  void SetView(IShellModelView* view) { m_pView = view; }
  // Reverse lookups for client host texts; the default asks the system resolver.
  void SetHostResolver(HostResolver resolver);
  // How the user-interface thread's calls of the API library run; by default in place.
  void SetApiCallRunner(ApiCallRunner runner) { m_apiRunner = std::move(runner); }
  uint32_t RunApiCall(const std::function<uint32_t()>& call);

  // ---- Life and events (start, events and lists) ----
  // Loads the status texts, binds the API library and registers the event callback; 1 on
  // success. 0 when binding fails or the library has no ZqVenApiInitEx (it stays bound).
  int Start();
  bool IsStarted() const { return m_bStarted.load() != 0; }
  static void OnApiEvent(uint32_t type, const void* record, void* context);
  void OnDeviceRecord(const ApiDeviceRecord* record);
  // The record is followed by its u32 tail length and tail (option bit 0).
  void OnRuleRecord(const ApiRuleRecord* record);
  void OnClientRecord(const ApiCallbackRecord* record);
  // Clears the lists and asks the service for all of them again.
  void ReloadAll();
  // Empties the list view and the device and rule maps.
  void ClearAll();

  // Finders (any thread; the data lock only for the lookup).
  bool FindDevice(DWORD deviceId, ApiDeviceRecord* out);
  bool FindRule(DWORD ruleId, ApiRuleRecord* out);
  bool FindPortRule(ULONGLONG location, ApiRuleRecord* out);

  // ---- Rows, texts and predicates ----
  void UpdateDeviceRow(const ApiDeviceRecord* record, int64_t previousListId);
  int UpdateDeviceRuleRow(const ApiRuleRecord* rule, DWORD deviceType, int64_t previousListId);
  void UpdatePortRow(const ApiRuleRecord* rule, int64_t previousListId);
  void UpdateClientRow(const ApiCallbackRecord* record);

  std::u16string FormatPortLocation(ULONGLONG location) const;
  std::u16string GetDeviceStateText(const ApiDeviceRecord& record, bool prevented) const;
  std::u16string GetDeviceStatusText(const ApiDeviceRecord& record, bool prevented);
  std::u16string GetRuleStatusText(const ApiRuleRecord& rule) const;
  std::u16string GetClientStatusText(const ApiCallbackRecord* record) const;
  std::u16string GetClientHostText(DWORD address);
  std::u16string GetDeviceText(ULONGLONG location);

  static bool IdentifiesOneDevice(const ApiIdentBlock& ident);
  static bool IsPortRuleRecord(const ApiRuleRecord* rule);
  static bool IsNotPortRuleRecord(const ApiRuleRecord* rule) { return !IsPortRuleRecord(rule); }
  static bool IsDeviceRuleRecord(const ApiRuleRecord* rule);
  bool IsDevicePrevented(const ApiDeviceRecord* record);

  // ---- Row descriptions ----
  bool GetDeviceDisplayText(int64_t listId, DeviceTextSet* out);
  bool GetPortDisplayText(int64_t listId, ItemTextPair* out);
  bool GetClientDisplayText(int64_t listId, ItemTextPair* out);
  // The alias trimmed of white space when the service shows other computers' aliases and the
  // alias is not empty; else an empty text. The setting is the one last read (ReadAliasShown),
  // by the link, a client list or a row builder.
  std::u16string GetShownAlias(const std::u16string& alias);

  // ---- Device, port and rule operations (user-interface thread) ----
  bool IsDeviceRule(int64_t listId);
  bool IsEditableDeviceRule(int64_t listId);
  bool IsPortRule(int64_t listId);
  bool CanSharePort(int64_t listId);
  bool IsPortInUse(int64_t listId);
  int SharePort(int64_t listId);
  int UnshareDevice(int64_t listId);
  int RemoveDeviceRule(int64_t listId);
  int RemovePortRule(int64_t listId);
  int AdvancedShare(int64_t listId, int mode);  // mode 1 sharing, 0 properties
  bool EditPortProperties(int64_t listId);
  bool EditRuleProperties(int64_t listId);
  void ShowRulesDialog();
  int LabelPort(int64_t listId);
  // Rule events (callback thread): the rule map entry and the tag text of the tail.
  void StoreRule(DWORD ruleId, const BYTE* packet);
  // Icon arrival (device-metadata thread): rebuilds the row of the first whole device with
  // these ids; true when one was found.
  bool RefreshDeviceByIds(WORD vid, WORD pid, WORD revision);

  // The rule-text map entry of a rule (empty when none).
  std::u16string GetRuleText(DWORD ruleId);

 private:
  struct RowIcons {
    int32_t nImage;
    int32_t nOverlay;
  };
  const std::u16string& Text(uint32_t id) const;
  bool Governs(const ApiRuleRecord& rule, const ApiDeviceRecord& device) const;
  bool RuleForListId(int64_t listId, ApiRuleRecord* out);
  RowIcons DeviceIcons(const ApiDeviceRecord& record, bool prevented);
  RowIcons RuleIcons(const ApiRuleRecord& rule, DWORD deviceType);
  bool AliasShown();
  // Asks the service whether it shows other computers' aliases (library's thread).
  void ReadAliasShown();
  std::u16string GetPortName(ULONGLONG location, bool* ok);
  void Warn(uint32_t stringId);
  void WarnResult(uint32_t result, uint32_t otherwiseId);
  // The service's result (0 accepted).
  uint32_t SendRule(DWORD ruleId, bool edit, const ApiRuleRecord& record,
                    const std::u16string& tags);
  void StoreRuleLocked(DWORD ruleId, const BYTE* packet);

  std::atomic<int> m_bStarted{0};
  bool m_bRulesDialogOpen = false;  // data lock
  CRITICAL_SECTION m_csData;
  std::map<uint32_t, std::u16string> m_texts;  // status texts, loaded by Start
  std::map<DWORD, ApiDeviceRecord> m_devices;   // data lock
  std::map<DWORD, ApiRuleRecord> m_rules;       // data lock
  std::map<DWORD, std::u16string> m_ruleTexts;  // data lock
  std::map<DWORD, std::u16string> m_hostTexts;  // data lock
  std::map<DWORD, ApiCallbackRecord> m_clients; // client lock
  CRITICAL_SECTION m_csClients;
  int m_bFirstList = 1;  // event lock
  CRITICAL_SECTION m_csEvents;
  DWORD m_dwOptions = 0;
  // The device whose row was selected when the list was emptied for a reload: its row takes
  // the selection again when it is rebuilt (device ids may change with a service restart, so
  // it is known by what it is). Guarded by m_selectionLock, which nests inside every other.
  struct SelectedIdentity {
    WORD wVid = 0, wPid = 0, wRevision = 0;
    std::string strSerial;
    ULONGLONG u64Location = 0;
  };
  std::mutex m_selectionLock;
  std::optional<SelectedIdentity> m_pendingSelection;
  // Selects the row just built when it is the one remembered above.
  void KeepSelection(WORD vid, WORD pid, WORD revision, const std::string& serial,
                     ULONGLONG location, int64_t listId);

  IShellModelView* m_pView = nullptr;
  HostResolver m_resolver;
  ApiCallRunner m_apiRunner;
  // Whether the service shows other computers' aliases: -1 not known yet. Read on the
  // library's thread when the link comes up, when a client list ends and by every row builder
  // whose text holds an alias (a changed option rebuilds the device rows before the client
  // list), so the descriptions the window asks for on every idle update never ask the service.
  std::atomic<int> m_nAliasShown{-1};
  // 1 while the library reports its link to the service up (events 4 and 3).
  std::atomic<int> m_nLinkUp{0};
};
