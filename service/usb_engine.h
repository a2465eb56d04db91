// CUsbEngine: the service's central coordinator of USB devices, sharing rules, empty USB ports
// and the clients that use shared devices.
//
// It owns one CUsbDevice for every device and interface the plug manager reports (keyed by
// uniqId), keeps the sharing rules and picks each device's most specific enabled rule, keeps the
// map of empty ports clients can see, and finishes the connect requests of client sessions.
// After every change it tells both audiences: the local control programs (API notifications)
// and the remote clients (network engine).
//
// Who calls it: the plug manager's manage thread (IUsbPlugEvents), the API pipe channel's
// dispatch thread (control commands), each client session's read and set-up threads
// (INetUsbEngine), each device (IUsbDeviceHost), and the service's control thread (construction,
// Stop, destruction).
//
// Locks, in the one order they nest (all critical sections, re-entered by their holder):
//   device-map lock -> rule-list lock -> port-map lock
//     -> (network engine) session-map mutex -> one session's send mutex
//   the API pipe server's client-list lock nests inside any of them; the connection-record
//   lock, the crypto lock, the pin lock and the power-wish lock are leaves.
// The power request is made and cleared on a worker of its own, never under an engine lock.
// A device is deleted, and a client session is written to directly, only with no engine lock
// held: the device is pinned, the lock released, then the blocking work is done.
//
// Everything the engine reaches outside itself goes through the small interfaces below, so that
// the service object wires the real objects and tests give fakes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/yorbkit/locks.h"
#include "pal/annotated_mutex.h"
#include "net/net_records.h"
#include "net/service_core.h"
#include "pal/sync.h"
#include "pal/thread_annotations.h"
#include "pal/types.h"
#include "usb/device_state.h"
#include "usb/plug_events.h"
#include "usb/usb_device.h"
#include "usb/zq_usbdev_id.h"

class CUsbClientConnection;
class CUsbDevice;

// ---- What the engine needs of its neighbours ------------------------------------------------

// The API pipe server's notifications. target null = every API client, else the one that
// asked. Each returns FALSE when nothing could be sent.
class IUsbEngineApi {
 public:
  virtual ~IUsbEngineApi() = default;
  // The device's record: type 1 for a whole device, 9 for an interface.
  virtual BOOL SendDeviceInfo(void* target, CUsbDevice* device) = 0;
  // The record of a device that is gone (to all).
  virtual BOOL SendDeviceUnavailable(DWORD nUniqId, DWORD nRuleId, const DeviceInfo& info) = 0;
  // End of a device list (type 1) or an interface list (type 9).
  virtual BOOL SendListEnd(void* target, BOOL bInterfaces) = 0;
  virtual BOOL SendRule(void* target, const UsbDevRule& rule) = 0;
  // The record of a stored rule that cannot be read: its id and its key name, marked as
  // unreadable (kApiDeviceTypeUnreadableRule).
  virtual BOOL SendUnreadableRule(void* target, DWORD nRuleId, const std::u16string& key) = 0;
  // Sharing or unsharing of the device failed (type 15, to all).
  virtual BOOL SendSharingFailed(DWORD nUniqId) = 0;
};

// The network side: senders to every session (through the network engine) and to one session.
class IUsbEngineNet {
 public:
  virtual ~IUsbEngineNet() = default;
  // ---- the network engine; FALSE/no-op while there is none ----
  virtual BOOL HasNetworkEngine() = 0;
  virtual BOOL SendDeviceInfoToAll(const NetDeviceRecord& device, DWORD dwMode) = 0;
  virtual BOOL SendDeviceUnavailableToAll(DWORD nUniqId) = 0;
  virtual BOOL SendPortInfoToAll(const NetPortRecord& port) = 0;
  virtual BOOL SendServerInfoToAll() = 0;
  virtual void SendIdentifyStringToAll(const std::u16string& text) = 0;
  // 0 listening on the port, else an error code.
  virtual DWORD ChangeListenPort(DWORD dwPort) = 0;
  virtual void ChangePort(WORD wOldPort) = 0;
  virtual void UPnPForwardPort(WORD wPort) = 0;
  virtual DWORD SetPasswordSettings(const PasswordSettings& settings) = 0;
  // ---- one session ----
  // What a device sees of the session.
  virtual IUsbDeviceClient* AsDeviceClient(CUsbClientConnection* pConnection) = 0;
  // The device list of a starting session: its records queued in order, then its end, after
  // which the session receives the senders to all sessions.
  virtual BOOL PostDeviceInfo(CUsbClientConnection* pConnection, const NetDeviceRecord& device) = 0;
  virtual BOOL PostPortInfo(CUsbClientConnection* pConnection, const NetPortRecord& port) = 0;
  virtual BOOL FinishDeviceList(CUsbClientConnection* pConnection) = 0;
  // A refusal of a connect request with the status byte.
  virtual BOOL SendConnectAnswer(CUsbClientConnection* pConnection, DWORD nUniqId,
                                 DWORD dwStatus) = 0;
  // A failed connect attempt as the connect state of the session (API notification 14).
  virtual void NotifyApiDeviceState(CUsbClientConnection* pConnection, DWORD nUniqId,
                                    DWORD dwResult) = 0;
  virtual BOOL SendIdentifyString(CUsbClientConnection* pConnection, const std::u16string& text) = 0;
  // The server information to one session, posted (its own answer to a stale request).
  virtual BOOL PostServerInfo(CUsbClientConnection* pConnection) = 0;
};

// What the engine asks of the plug manager.
class IUsbEnginePlug {
 public:
  virtual ~IUsbEnginePlug() = default;
  virtual DeviceStateMark MarkDeviceToChangeState(DWORD nUniqId, DeviceStateAction action,
                                                  BOOL bResetPower, BOOL bDelayed) = 0;
  // Gives the device back to its own driver at once.
  virtual DWORD MakeDeviceUnshared(DWORD nUniqId) = 0;
  virtual void GetEmptyPorts(std::vector<uint64_t>* pPorts) = 0;
  // Owner marks: 0 when another program's mark is on the device, 1 otherwise.
  virtual BOOL IsDeviceOwnedByOther(const WCHAR* instanceId, const WCHAR* owner) = 0;
};

// What an imported settings file delivers.
struct UsbEngineImport {
  DWORD dwVersion = 0;
  // The file's TCP port (any of 1 to 65535) when bHasTcpPort is set.
  BOOL bHasTcpPort = FALSE;
  DWORD dwTcpPort = 0;
  PasswordSettings Password = {};
  // FALSE: the file had no password settings (Password then holds the stored ones).
  BOOL bHasPassword = TRUE;
  std::vector<std::pair<std::u16string, std::u16string>> NickNames;  // (nickname, key)
  std::vector<std::pair<uint64_t, std::u16string>> PortNames;
  std::vector<UsbDevRule> Rules;
  // Plugged devices whose nickname the import deletes (none of NickNames is theirs).
  std::vector<DeviceInfo> ClearedNickNames;
  // What of the file is not taken as it stands (a value read as its default, a section or
  // names left out), one line each; logged as warnings and reported to the program that asked.
  std::vector<std::u16string> Warnings;
};

// The service's settings as the engine reads and writes them (each call one group of values).
class IUsbEngineSettings {
 public:
  virtual ~IUsbEngineSettings() = default;
  // "PreventSleep"; FALSE when absent.
  virtual BOOL GetPreventSleep(DWORD* pMode) = 0;
  virtual BOOL SetPreventSleep(DWORD dwMode) = 0;
  // "ResetTimeout" in ms; FALSE when absent.
  virtual BOOL GetResetTimeout(DWORD* pMs) = 0;
  // The stored rules in stored order, with their tag ids and each one's key number (the
  // settings' own, kNoRuleKey of service_settings.h for none), and the names of the stored
  // rule keys that cannot be read (they stay in the store as they are).
  virtual BOOL LoadRules(std::vector<UsbDevRule>* pRules, std::vector<std::u16string>* pUnreadable,
                         std::vector<DWORD>* pKeys) = 0;
  // Writes every rule except those with RuleTTL 2, numbering the keys anew (*pKeys, one per
  // rule).
  virtual BOOL SaveRules(const std::vector<UsbDevRule>& rules, std::vector<DWORD>* pKeys) = 0;
  // One rule under its key, the others untouched; *pKey kNoRuleKey: a new key that loads after
  // every stored rule (its number comes back in *pKey). FALSE when it could not be stored
  // that way (SaveRules then stores the whole list).
  virtual BOOL StoreRule(const UsbDevRule& rule, DWORD* pKey) = 0;
  // Deletes these rules' keys, as one change.
  virtual BOOL DeleteRules(const std::vector<DWORD>& keys) = 0;
  // "AliasOfThisComputer", "ShowOtherAliases".
  virtual BOOL GetAliasSettings(std::u16string* pAlias, DWORD* pShowOthers) = 0;
  virtual BOOL SetAliasSettings(const std::u16string& alias, DWORD dwShowOthers) = 0;
  // "PortNumber"; FALSE when absent or unreadable.
  virtual BOOL GetPortNumber(DWORD* pPort) = 0;
  virtual BOOL SetPortNumber(DWORD dwPort) = 0;
  // "UPnPFunctionsEnabled".
  virtual BOOL IsUPnPEnabled() = 0;
  virtual BOOL GetPortName(uint64_t u64Location, std::u16string* pName) = 0;
  virtual BOOL SetPortName(uint64_t u64Location, const std::u16string& name) = 0;
  // "InterruptCfg": 1 when absent, 0 when the key cannot be opened.
  virtual DWORD GetInterruptCfg() = 0;
  // Nicknames by identification; an empty text deletes.
  virtual BOOL GetNickName(const DeviceInfo& info, std::u16string* pNick) = 0;
  virtual BOOL SetNickName(const DeviceInfo& info, const std::u16string& nick) = 0;
  // The same for a device that is not plugged (VID, PID, revision, serial or port key).
  virtual BOOL SetNickNameByKey(WORD wVid, WORD wPid, WORD wRev, const std::u16string& key,
                                const std::u16string& nick) = 0;
  virtual BOOL GetLegacyNickName(const WCHAR* instanceId, std::u16string* pNick) = 0;
  virtual BOOL MigrateLegacyNickName(const WCHAR* instanceId, const std::u16string& text) = 0;
  // The settings file.
  virtual BOOL ExportXml(const std::u16string& path, const std::vector<UsbDevRule>& rules) = 0;
  virtual BOOL ImportXml(const std::u16string& path, UsbEngineImport* pOut) = 0;
  // The same for a document in memory (a file a control program passed as a descriptor).
  virtual BOOL ExportXmlContent(const std::vector<UsbDevRule>& rules, std::string* pContent) = 0;
  // A refused document says why in *pError (the parser's message with its line).
  virtual BOOL ImportXmlContent(const std::string& content, UsbEngineImport* pOut,
                                std::u16string* pError) = 0;
  // Stores what an import brings as one change: the password settings (when the file had
  // them), the TCP port (when present), the nicknames and port names over the stored ones, and
  // `rules` in place of every stored rule. FALSE: nothing was stored. Port names past
  // "MaxPortNames" are left out; *pPortNamesLeftOut says how many. *pRuleKeys gets each
  // rule's key number, as SaveRules gives them.
  virtual BOOL ApplyImport(const UsbEngineImport& in, const std::vector<UsbDevRule>& rules,
                           DWORD* pPortNamesLeftOut, std::vector<DWORD>* pRuleKeys) = 0;
};

// The rules' tags (the tag storage).
class IUsbEngineTags {
 public:
  virtual ~IUsbEngineTags() = default;
  // Splits the comma-separated text, reuses or numbers the tags, records the rule as owner and
  // returns the rule's tag ids. FALSE when the text could not be stored.
  virtual BOOL SetRuleTags(DWORD nRuleId, const std::u16string& text,
                           std::vector<uint32_t>* pIds) = 0;
  // The comma-separated names of the ids.
  virtual BOOL GetTagsText(const std::vector<uint32_t>& ids, std::u16string* pText) = 0;
};

// What the platform offers: the power request that keeps the computer awake, and safe mode.
class IUsbEnginePlatform {
 public:
  virtual ~IUsbEnginePlatform() = default;
  // A power request with a simple reason; null when it cannot be made (last error set).
  virtual HANDLE PowerCreateRequest(const WCHAR* reason) = 0;
  virtual BOOL PowerSetRequest(HANDLE h) = 0;
  virtual BOOL PowerClearRequest(HANDLE h) = 0;
  virtual void CloseRequest(HANDLE h) = 0;
  // Non-zero when the system was started in safe mode.
  virtual DWORD GetCleanBoot() = 0;
};

// The engine's neighbours. Null members do not exist (yet): the engine then skips what needs
// them. The engine does not own them.
struct UsbEngineServices {
  IUsbEngineApi* pApi = nullptr;
  IUsbEngineNet* pNet = nullptr;
  IUsbEnginePlug* pPlug = nullptr;
  IUsbEngineSettings* pSettings = nullptr;
  IUsbEngineTags* pTags = nullptr;
  IUsbEnginePlatform* pPlatform = nullptr;
};

// ---- Records of the engine -------------------------------------------------------------------

// One empty USB port that clients can see.
struct PortEntry {
  int64_t nLocation = -1;
  DWORD dwShared = 0;
  DWORD dwFlags = 0;  // 1 ForceDisconnect, 2 device password
  DWORD dwReserved = 0xFFFFFFFFu;
  UsbDevRule Rule;
};

// The alias settings record as the API carries it (524 bytes).
#pragma pack(push, 1)
struct AliasSettings {
  DWORD dwShowOtherAliases;
  WCHAR szName[256];
  DWORD dwNormalize;
  DWORD dwFixed;
};
#pragma pack(pop)
static_assert(sizeof(AliasSettings) == 524);
static_assert(offsetof(AliasSettings, szName) == 4);
static_assert(offsetof(AliasSettings, dwNormalize) == 516);
static_assert(offsetof(AliasSettings, dwFixed) == 520);

// A connect request that waits for its device to be shared.
struct ConnectionRecord {
  BYTE Digest[20] = {};
  std::vector<std::vector<BYTE>> Features;
  CUsbClientConnection* pConnection = nullptr;
};

// Predicates on identifications (no locks).
bool PortLocationMatches(uint64_t location, uint64_t ruleLocation);
bool IsFullPortLocation(uint64_t location, int* pDepth);
bool DeviceInfoMatches(const DeviceInfo& device, const DeviceInfo& rule, bool bIgnoreInterfaces);
bool DeviceInfoEquals(const DeviceInfo& a, const DeviceInfo& b);
bool IdentifiesDevice(const DeviceInfo& info);
DWORD RuleSpecificity(const DeviceInfo& info);
bool IsPortRule(const DeviceInfo& info);
// A new action block: CachingLevel 10, isochronous caching time 150, everything else 0.
DeviceRule NewDeviceRule();
// Port numbers in decimal joined by "-", first tier first, up to the first 0 byte.
std::u16string PortLocationText(uint64_t location);

// ---- The engine ---------------------------------------------------------------------------

class CUsbEngine : public IUsbPlugEvents, public IUsbDeviceHost, public INetUsbEngine {
 public:
  // Loads the settings, the rules and the alias; starts the thread that takes the devices'
  // own disconnect reports.
  explicit CUsbEngine(const UsbEngineServices& services);
  // Test seam (fuzzing): kOnCallerForTesting starts neither the report thread nor the power
  // worker; what they would do waits until RunQueuedWorkForTesting does it on the caller (and
  // the destructor acts on the last power wish itself).
  enum class Workers { kThreads, kOnCallerForTesting };
  CUsbEngine(const UsbEngineServices& services, Workers workers);
  ~CUsbEngine() override;
  CUsbEngine(const CUsbEngine&) = delete;
  CUsbEngine& operator=(const CUsbEngine&) = delete;

  // The network side may be attached after construction (the network engine is made later).
  void SetNet(IUsbEngineNet* pNet);
  void SetApi(IUsbEngineApi* pApi);

  // Gives every shared device back to its own driver; ends the report thread.
  void Stop();
  BOOL IsSafeMode() const { return m_dwSafeMode != 0; }

  // ---- API commands 7 and 8 --------------------------------------------------------------
  // A device that left during a driver switch (see IsDeviceSwitching) is answered with
  // eApiResultSwitching, not as unknown.
  virtual DWORD ShareDevice(DWORD nUniqId);
  virtual DWORD UnshareDevice(DWORD nUniqId);
  // True while a device that left in the middle of a share or unshare the engine asked for
  // has not come back: it is missing from the lists for that time (its uniqId stays). A
  // device that never comes back is forgotten after kSwitchingForgetMs.
  bool IsDeviceSwitching(DWORD nUniqId);
  static constexpr ULONGLONG kSwitchingForgetMs = 60000;

  // ---- Plug manager (IUsbPlugEvents) -------------------------------------------------------
  void OnDevicePlugged(UsbDevInstance* instance, BOOL isShared) override;
  void OnDeviceUnplugged(uint32_t uniqId) override;
  void ApplyRuleToDevices() override;
  BOOL OnDeviceShared(uint32_t uniqId, const WCHAR* symlink, HANDLE hevComplete,
                      CZqUsbApi* api) override;
  void OnDeviceUnshared(uint32_t uniqId) override;
  void OnSharingFailed(uint32_t uniqId, BOOL share) override;

  // ---- Rules --------------------------------------------------------------------------
  BOOL FindBestRule(const DeviceInfo& info, UsbDevRule* pOut, bool bIncludeDisabled);
  void FindPortRule(UsbDevRule* pOut, uint64_t location, DWORD* pFlags);
  DWORD AddRule(const DeviceInfo& info, const DeviceRule& action, const std::u16string* pTags);
  DWORD RemoveRule(DWORD nRuleId);
  // The last failure of a device to take its rule, else 0. A device between drivers is no
  // failure: it takes its rule when the switch ends, so a stored rule change is not answered
  // as failed because of it.
  DWORD ApplyRule(const UsbDevRule& rule, bool bForce);
  // API command 5: the 3380-byte rule record already converted into identification and
  // action block; pTags null = no tag text (an empty text).
  DWORD EditRule(DWORD nRuleId, const DeviceInfo& info, const DeviceRule& action,
                 const std::vector<uint32_t>& interfaces, const std::u16string* pTags,
                 bool bKeepPassword = false);
  // API command 3. pInterfaces null: invalid.
  DWORD AddRuleFromApi(const DeviceInfo& info, const DeviceRule& action,
                       const std::vector<uint32_t>* pInterfaces, const std::u16string* pTags);
  DWORD CountInterfaces(DWORD nParentUniqId);
  DWORD SaveRuleTags(UsbDevRule* pRule, const std::u16string* pText);
  DWORD GetRuleTagsText(const UsbDevRule& rule, std::u16string* pText);
  void UpdateEmptyPorts();
  DWORD ReapplyRules();

  // ---- Control commands ----------------------------------------------------------------
  BOOL SendDevicesToApi(void* target);
  BOOL SendInterfacesToApi(void* target, DWORD nUniqId);
  BOOL SendRulesToApi(void* target);
  BOOL EditNickName(DWORD nUniqId, const std::u16string& nick);
  DWORD GetTcpPort(DWORD* pPort);
  DWORD SetTCPPort(DWORD dwPort);
  DWORD ExportSettings(const std::u16string& path);
  DWORD ImportSettings(const std::u16string& path);
  // The same through a file a control program opened with its own rights and passed over the
  // API pipe: only a regular file is used; an import refuses an empty file or a document
  // without its root element. 0 success, 1 failure (logged).
  DWORD ExportSettingsToFd(int fd);
  // `why` (when given) receives the reason of a file refused as unreadable or malformed, or,
  // for a file that was taken, what of it was not taken as it stands, one line each (empty
  // when everything was).
  DWORD ImportSettingsFromFd(int fd, std::u16string* why = nullptr);
  void ImportNickNames(DWORD dwVersion,
                       std::vector<std::pair<std::u16string, std::u16string>> entries);
  void GetPortList(std::vector<uint64_t>* pOut);
  // A name for a port this computer has (a port of a hub the plug manager lists, or where a
  // device is plugged) or one that has a name already; FALSE (nothing stored) for any other
  // location or when the settings refuse the name. An empty name clears the port's.
  BOOL SetPortName(uint64_t location, const std::u16string& name);
  BOOL GetPortName(uint64_t location, WCHAR (&name)[256]);
  BOOL GetDeviceOnPort(uint64_t location, WCHAR (&name)[256]);
  DWORD GetAliasSettings(AliasSettings* pRecord);
  DWORD SetAliasSettings(AliasSettings* pRecord);
  BOOL BroadcastAlias(void* target);
  void SetAdditionalOptions(DWORD dwMode);
  void GetAdditionalOptions(DWORD* pMode);
  DWORD GetTcpPortState() const { return m_dwTcpPortState.load(); }
  static DWORD NormalizeAlias(std::u16string* pText);

  // ---- Client sessions (INetUsbEngine) --------------------------------------------------
  BOOL FinishConnectToDev(const BYTE* pRequest, CUsbClientConnection* pConnection) override;
  // The same with the client's feature records (a waiting connect finished on sharing).
  BOOL FinishConnectToDev(const BYTE* pRequest, CUsbClientConnection* pConnection,
                          std::vector<std::vector<BYTE>>* pFeatures);
  void OnDeviceDisconnected(DWORD nUniqId, CUsbClientConnection* pConnection,
                            BOOL bNotify) override;
  BOOL OnDeviceUrb(DWORD nUniqId, const BYTE* pUrbHeader, DWORD dwLength, BOOL bFlagged,
                   BOOL bMassStorage, CUsbClientConnection* pConnection) override;
  void SetTroubleOptByVirtSide(DWORD nUniqId, BYTE bCachingLevel, BYTE bSetFirstConfig,
                               BYTE bResetPortPower) override;
  void SetDeviceFeatures(const BYTE* pData, DWORD dwLength) override;
  BOOL SendAllDevicesToClient(CUsbClientConnection* pConnection) override;
  void SendAliasToClients(CUsbClientConnection* pConnection) override;
  void DisconnectClientDevices(CUsbClientConnection* pConnection) override;
  void CollectDeviceClasses(DWORD nUniqId, std::vector<DeviceClassTriple>* pOut) override;
  BOOL SendApiDeviceConnectedByClient(CUsbClientConnection* pConnection) override;
  BOOL SendToAllNetClientDevicesConnectedByClient(CUsbClientConnection* pConnection) override;
  void Sha1Digest(const BYTE* pChallenge, const BYTE* pSecret, DWORD dwSecretLength,
                  BYTE* pDigest) override;
  void RandomBytes(BYTE* pBuffer, DWORD dwCount) override;
  DWORD GetDeviceClientAddress(DWORD nUniqId, DeviceHolder* pResult) override;
  BOOL HasDevice(DWORD nUniqId) override;
  void SetTcpPortState(DWORD dwState) override { m_dwTcpPortState.store(dwState); }
  // The first interface of the parent that has a client: its IPv4 (or -1) and identify text.
  // A rule with id -1 passed in receives the applied rule of the interfaces visited until one
  // has a rule.
  DWORD GetInterfaceClient(DWORD nParentUniqId, UsbDevRule* pRule, std::u16string* pText);

  // ---- Connection records ------------------------------------------------------------------
  void AddConnectionRecord(DWORD nUniqId, CUsbClientConnection* pConnection,
                           std::vector<std::vector<BYTE>> features, const BYTE* pDigest);
  BOOL GetConnectedDeviceRecord(DWORD nUniqId, ConnectionRecord* pOut);
  void RemoveConnectionRecord(DWORD nUniqId, CUsbClientConnection* pConnection);
  void ForgetConnectionRecords(CUsbClientConnection* pConnection);

  // ---- Devices (IUsbDeviceHost) --------------------------------------------------------------
  DWORD GetInterruptCfg() override;
  BOOL GetNickName(const DeviceInfo& info, std::u16string* nick) override;
  BOOL SetNickName(const DeviceInfo& info, const std::u16string& nick) override;
  BOOL GetLegacyNickName(const WCHAR* instanceId, std::u16string* nick) override;
  BOOL MigrateLegacyNickName(const WCHAR* instanceId, const std::u16string& text) override;
  BOOL IsDeviceOwnedByOther(const WCHAR* instanceId, const WCHAR* owner) override;
  BOOL GetConnectedDeviceRecord(DWORD uniqId) override;
  DeviceStateMark MarkDeviceToChangeState(DWORD uniqId, DeviceStateAction action, BOOL resetPower,
                                BOOL afterTimeout) override;
  void OnDeviceDisconnected(DWORD uniqId, BOOL notify) override;
  void PostDeviceDisconnected(DWORD uniqId, BOOL notify) override EXCLUDES(m_mxReports);
  IUsbOptimizerFactory* GetOptimizerFactory() override { return m_pOptimizerFactory; }
  void SetOptimizerFactory(IUsbOptimizerFactory* f) { m_pOptimizerFactory = f; }

  // ---- Notifications --------------------------------------------------------------------
  void SendDevAvailToApi(void* target, CUsbDevice* device);
  void SendDevUnavailToApi(DWORD nUniqId, DWORD nRuleId, const DeviceInfo& info);
  void SendDevUnavailToAllNetClients(DWORD nUniqId);
  void SendDeviceInfoToAllClients(CUsbDevice* device, DWORD dwMode = 0);

  // ---- Power ---------------------------------------------------------------------------
  // Decides, from the devices and the mode, whether the power request should be held and hands
  // that wish to the power worker, which makes the platform calls without any engine lock (the
  // login manager may answer slowly). The latest wish wins. Callers may hold the device-map
  // lock.
  void ApplyPowerSettings() EXCLUDES(m_mxPower);
  // Whether the worker holds the request now (it may still be working on a newer wish).
  BOOL IsPowerRequestHeld() EXCLUDES(m_mxPower);
  // Waits until the worker has acted on every wish made so far.
  BOOL WaitForPowerSettings(DWORD dwTimeoutMs) EXCLUDES(m_mxPower);

  // ---- Inspection (API records, tests) ------------------------------------------------------
  std::vector<UsbDevRule> GetRules();
  std::vector<DWORD> GetDeviceIds();
  std::map<uint64_t, PortEntry> GetPorts();
  // Runs fn on the device under the device-map lock; FALSE when there is none.
  template <class Fn>
  BOOL WithDevice(DWORD nUniqId, Fn fn) {
    CritLock lock(&m_csDevices);
    CUsbDevice* d = FindDevice(nUniqId);
    if (!d) return FALSE;
    fn(*d);
    return TRUE;
  }
  // The holder session of a device (null when none).
  CUsbClientConnection* GetHolder(DWORD nUniqId);
  std::u16string GetAlias();
  DWORD GetShowOtherAliases();
  // Waits until the queued disconnect reports of the devices have been handled.
  BOOL WaitForPostedReports(DWORD dwTimeoutMs) EXCLUDES(m_mxReports);
  // With Workers::kOnCallerForTesting: handles the queued disconnect reports and acts on the
  // latest power wish, on the calling thread. Does nothing when the threads run.
  void RunQueuedWorkForTesting() EXCLUDES(m_mxReports, m_mxPower);

 private:
  using CritLock = yorbkit::CCritSecLock;

  // One device in the map. Threads that use the device without the device-map lock (URB
  // submission, a connect answer) pin it; removal waits for the pins before deleting.
  struct DeviceSlot {
    std::unique_ptr<CUsbDevice> pDevice;
    CUsbClientConnection* pHolder = nullptr;  // the session that connected it
    int nPins = 0;                            // under the pin lock
  };

  CUsbDevice* FindDevice(DWORD nUniqId) REQUIRES(m_csDevices);
  std::shared_ptr<DeviceSlot> FindSlot(DWORD nUniqId) REQUIRES(m_csDevices);
  void Pin(DeviceSlot* slot);
  void Unpin(DeviceSlot* slot);
  void DeleteDevice(std::shared_ptr<DeviceSlot> slot);
  NetDeviceRecord MakeNetRecord(DWORD nUniqId, CUsbDevice* device);
  void SendParentPartShared(CUsbDevice* device) REQUIRES(m_csDevices);
  void SendParentPartUnshared(CUsbDevice* device, bool bParentToApiFirst) REQUIRES(m_csDevices);
  bool IsInterface(CUsbDevice* device) const;
  DWORD ParentOf(CUsbDevice* device) const;
  // Stores m_rules (nothing while an import rebuilds the list: true). False, with a log line,
  // when the save failed or the stored rules never loaded; the caller then puts the list back
  // as it was and reports the failure.
  bool SaveRulesLocked() REQUIRES(m_csRules);
  // Stores one rule of m_rules (after an add or a change) under its own key, or drops its key
  // when it is no longer stored (RuleTTL 2); the other stored rules are not touched. Falls back
  // to SaveRulesLocked where one key cannot keep the stored order. The same contract.
  bool StoreRuleLocked(const UsbDevRule& rule) REQUIRES(m_csRules);
  // Deletes the stored keys of these rules (already out of m_rules), as one change.
  bool DeleteStoredRulesLocked(const std::vector<DWORD>& ruleIds) REQUIRES(m_csRules);
  // Stores and applies what a settings file brought (ImportSettings and ImportSettingsFromFd);
  // *warnings receives what was not taken as the file holds it, one line each.
  DWORD ApplyImported(UsbEngineImport imported, std::vector<std::u16string>* warnings);
  // Whether the port is one of this computer's: in the port map or under a plugged device.
  bool IsKnownPort(uint64_t location);
  // A port's name changed: its port rules' records to the API clients, its port message to
  // the network clients when it is shared.
  void AnnouncePortName(uint64_t location);
  // The entry of NickNames that names the device (entries->end(): none) and its nickname.
  std::vector<std::pair<std::u16string, std::u16string>>::iterator FindNickEntry(
      CUsbDevice* dev, DWORD dwVersion,
      std::vector<std::pair<std::u16string, std::u16string>>* entries, std::u16string* nick);
  // The plugged devices that no entry names (their nicknames go with the import).
  std::vector<DeviceInfo> NickNamesAnImportClears(
      DWORD dwVersion, std::vector<std::pair<std::u16string, std::u16string>> entries);
  // The two halves of ImportNickNames: each plugged device's nickname from the entries (the
  // entries that name no plugged device are returned), and the store of those.
  std::vector<std::pair<std::u16string, std::u16string>> SetImportedNickNames(
      DWORD dwVersion, std::vector<std::pair<std::u16string, std::u16string>> entries);
  void StoreAbsentNickNames(const std::vector<std::pair<std::u16string, std::u16string>>& entries);
  UsbDevRule* FindRuleLocked(DWORD nRuleId) REQUIRES(m_csRules);
  DeviceRule MakeNamedRule(CUsbDevice* device, BYTE share, bool bDefaults);
  DeviceInfo MakeRuleInfo(CUsbDevice* device);
  void ApplyPortRules();
  NetPortRecord MakePortRecord(const PortEntry& e);
  // Moves the UPnP mapping (when on) and the listener from one TCP port to another; 0 or the
  // network engine's error (the mapping is then moved back: nothing changed).
  DWORD MoveListenPort(DWORD dwOldPort, DWORD dwPort);
  // Interface numbers up to the first -1, at most 256; emptied when they cover the first
  // matching device's interfaces.
  void NormalizeInterfaces(DeviceInfo* info, const std::vector<uint32_t>& numbers,
                           bool bWholeDeviceOnly);

  // Runs fn(uniqId, device) under the device-map lock for each device the client holds that is
  // shared or partly shared and whose client address is known.
  template <class Fn>
  void ForEachDeviceHeldBy(IUsbDeviceClient* client, Fn fn);

  static DWORD WINAPI_ReportThread(void* p);
  void ReportThread() EXCLUDES(m_mxReports);
  static DWORD WINAPI_PowerThread(void* p);
  void PowerThread() EXCLUDES(m_mxPower);
  enum class PowerWish { kKeep, kHold, kRelease };
  // The power worker's platform calls for one wish, from the request held now; the request
  // held afterwards.
  HANDLE ActOnPowerWish(HANDLE held, PowerWish wish, DWORD mode) EXCLUDES(m_mxPower);
  // The report thread's handling of one report.
  void HandleReport(const std::pair<DWORD, BOOL>& report) EXCLUDES(m_mxReports);
  // Ends the power worker after it has acted on the last wish.
  void StopPowerThread() EXCLUDES(m_mxPower);

  UsbEngineServices m_svc;
  IUsbOptimizerFactory* m_pOptimizerFactory = nullptr;

  // Members in the order of the engine's record.
  DWORD m_dwPreventSleep GUARDED_BY(m_csDevices) = 2;
  std::map<DWORD, std::shared_ptr<DeviceSlot>> m_devices GUARDED_BY(m_csDevices);
  // Devices between drivers: uniqId -> when it left (GetTickCount64), and the rule that lasts
  // until the device is unplugged, which a switch does not end (kNoRuleId when none): removed
  // once the device is forgotten without having come back.
  struct SwitchingDevice {
    ULONGLONG nLeftTick;
    DWORD nUntilUnplugRuleId;
  };
  std::map<DWORD, SwitchingDevice> m_switching GUARDED_BY(m_csDevices);
  bool IsSwitchingLocked(DWORD nUniqId) REQUIRES(m_csDevices);
  CRITICAL_SECTION m_csDevices ACQUIRED_BEFORE(m_csRules);
  int32_t m_nNextRuleId GUARDED_BY(m_csRules) = 0;
  // A list: a rule leaves from anywhere (removerule all takes them first to last) without the
  // rules after it being copied.
  std::list<UsbDevRule> m_rules GUARDED_BY(m_csRules);
  // Stored rules that cannot be read: (id, key name). They apply to nothing and stay in the
  // store as they are; the rule list shows them.
  std::vector<std::pair<DWORD, std::u16string>> m_UnreadableRules GUARDED_BY(m_csRules);
  // Set while an import that has already stored its rules rebuilds the list (in the same
  // hold of the lock as the store): the single steps are then not stored again.
  bool m_bImportingRules GUARDED_BY(m_csRules) = false;
  bool m_bRulesLoadFailed GUARDED_BY(m_csRules) = false;  // cleared by a stored import
  // Rule id -> the number of the rule's key in the settings; a rule without an entry is not
  // stored (RuleTTL 2). Each change stores or deletes that one key.
  std::map<DWORD, DWORD> m_RuleKeys GUARDED_BY(m_csRules);
  CRITICAL_SECTION m_csRules ACQUIRED_BEFORE(m_csPorts);
  std::map<uint64_t, PortEntry> m_ports GUARDED_BY(m_csPorts);
  CRITICAL_SECTION m_csPorts;
  CRITICAL_SECTION m_csConnRecords;
  std::map<DWORD, ConnectionRecord> m_connRecords GUARDED_BY(m_csConnRecords);
  DWORD m_dwShowOtherAliases GUARDED_BY(m_csDevices) = 1;
  std::u16string m_strAlias GUARDED_BY(m_csDevices);
  DWORD m_dwSafeMode = 0;
  CRITICAL_SECTION m_csCrypto;
  std::atomic<DWORD> m_dwTcpPortState{0};

  // Pins (leaf lock).
  std::mutex m_mxPins;
  std::condition_variable m_cvPins;

  // Disconnect reports a device posts from its own threads, handled on the report thread.
  pal::Mutex m_mxReports;
  std::condition_variable m_cvReports;
  std::deque<std::pair<DWORD, BOOL>> m_reports GUARDED_BY(m_mxReports);
  DWORD m_nReportsInFlight GUARDED_BY(m_mxReports) = 0;
  bool m_bReportsStop GUARDED_BY(m_mxReports) = false;
  HANDLE m_hReportThread = nullptr;

  // The power request: wishes made under the device-map lock, acted on by the power worker.
  // m_mxPower is a leaf lock and is never held during a platform call.
  pal::Mutex m_mxPower;
  std::condition_variable m_cvPower;
  PowerWish m_powerWish GUARDED_BY(m_mxPower) = PowerWish::kKeep;
  DWORD m_dwPowerWishMode GUARDED_BY(m_mxPower) = 0;  // the reason's mode
  uint64_t m_nPowerWishes GUARDED_BY(m_mxPower) = 0;
  uint64_t m_nPowerDone GUARDED_BY(m_mxPower) = 0;
  bool m_bPowerStop GUARDED_BY(m_mxPower) = false;
  // Written by the worker.
  HANDLE m_hPowerRequest GUARDED_BY(m_mxPower) = INVALID_HANDLE_VALUE;
  HANDLE m_hPowerThread = nullptr;
  const bool m_bWorkOnCaller = false;  // test seam: no report thread, no power worker
};

// The process-wide engine (null before the service start makes it and after the stop deletes
// it).
extern CUsbEngine* g_pUsbEngine;
