// CServiceSettings: every persistent setting of the service, kept as values under its service
// key HKLM\System\CurrentControlSet\Services\<name> (and the owner marks under the key of
// "zqusbglobal"). One accessor per value or group of values; the registry is the live store,
// the XML settings file (ExportXml / ImportXml, settings_xml.cc) only an exchange format.
//
// The object holds only the service name and keeps no key open: every accessor opens the
// service key, works on it and closes everything before it returns, so any thread may use any
// instance. Accessors return 1 on success and 0 on failure (readers then report their
// default); nothing throws. A service key that does not open makes readers return defaults and
// writers 0; nothing is logged here (the callers log), except what only the settings see: a
// stored ping pair out of range (once per pair) and a port name refused by "MaxPortNames".
//
// Passwords (the server password, the device password of a rule, the password of a callback
// entry) are stored protected (secret_protect.h); older clear and base64 forms are still read
// and are replaced by the protected form at the next write. In memory a rule's DevicePass is
// the base64 text of the password's UTF-8 bytes: the protected form exists only at rest.
#pragma once

#include <string>
#include <vector>

#include "foundation/yorbkit/service_registry.h"
#include "net/net_records.h"
#include "net/service_core.h"
#include "pal/types.h"
#include "usb/zq_usbdev_id.h"

class CDevTagStorage;

// The most rules the service keeps, and so the most a settings file may bring: whatever the
// service has stored, its export imports again.
constexpr size_t kMaxStoredRules = 4096;
// The key number of a rule that has no key of its own (RuleTTL 2, or not stored yet).
constexpr DWORD kNoRuleKey = 0xFFFFFFFFu;
// "MaxPortNames" (REG_DWORD, read when a name is stored): ports that may carry a name; a name
// for a further port is refused. Out of range takes the nearest bound; the highest is what a
// settings file may bring.
constexpr DWORD kDefaultMaxPortNames = 1024;
constexpr DWORD kMaxPortNamesLimit = 4096;

// A stored USB port name: the port's 64-bit location and its name.
struct PortNameEntry {
  ULONGLONG u64Location = 0;
  std::u16string sName;
};

// A nickname as the settings file carries it: the nickname and the value name under
// "NickNames" that names its device ("%x_%x_%x_%s", NickNameKey).
struct NickNameEntry {
  std::u16string sNickName;
  std::u16string sKey;
};

// What a settings file holds, as ImportXml reads it.
struct ImportedSettings {
  DWORD dwVersion = 0;
  BOOL bHasPort = FALSE;
  WORD wPort = 0xFFFF;
  BOOL bHasPassword = FALSE;
  PasswordSettings Password = {};
  std::vector<UsbDevRule> Rules;  // ids kNoRuleId, no tags
  std::vector<NickNameEntry> NickNames;
  std::vector<PortNameEntry> PortNames;
  // What the reader had to leave out or set to its default, one line each (the caller logs
  // them as warnings).
  std::vector<std::u16string> Warnings;
  // Not read from a file: the nicknames of plugged devices the import deletes (ApplyImport).
  std::vector<DeviceInfo> ClearedNickNames;
};

// What local clients can make the service hold, and how many lines a peer can make it log
// (REG_DWORD values in the service key; an absent value, or one of another type, gives the
// default; a value out of range gives the nearest bound).
struct LocalLimitSettings {
  // "ApiMaxReceiveQueueKB": requests one API connection has sent and the service has not
  // handled yet; over it the connection is closed. At least the largest API message.
  DWORD nApiMaxReceiveQueueKB = 1024;
  // "ApiMaxSendQueuesMB": replies and notifications queued for all API connections together;
  // over it the connection holding the most is closed. 1 to 4096.
  DWORD nApiMaxSendQueuesMB = 64;
  // "ApiInstancesPerUser": connections of the user pipe one local user other than root may
  // hold (0: no cap).
  DWORD nApiInstancesPerUser = 10;
  // "ApiInstancesForAdministrators": connections of the user pipe kept free for root (0: none;
  // at most the pipe's instances less one).
  DWORD nApiInstancesForAdministrators = 5;
  // "LogRepeatedLines": lines of one kind one peer may cause per minute (0: no limit).
  DWORD nLogRepeatedLines = 10;
  // "LogRepeatedLinesTotal": such lines of all peers together per minute (0: no total).
  DWORD nLogRepeatedLinesTotal = 100;
};

class CServiceSettings : public yorbkit::CYorbServiceRegistry {
 public:
  explicit CServiceSettings(LPCWSTR serviceName = u"kelvard");
  ~CServiceSettings() override;

  // ---- simple values ----
  // "PreventSleep": *mode = the value, 2 on any failure.
  BOOL GetPreventSleep(DWORD* mode);
  BOOL SetPreventSleep(DWORD mode);
  // "AliasSettings": "AliasOfThisComputer" and "ShowOtherAliases"; both must be read.
  BOOL GetAliasSettings(std::u16string* text, DWORD* showOthers);
  BOOL SetAliasSettings(const std::u16string& text, DWORD showOthers);
  // "PortNumber": the low 16 bits; 0 when absent (callers use 33000).
  BOOL GetPortNumber(WORD* port);
  BOOL SetPortNumber(WORD port);
  // "ResetTimeout" (only REG_DWORD, default 4000 ms) and "SharingAttempts" (only a non-zero
  // REG_DWORD, default 3): the value in force; a stored reset pause also goes to the device
  // layer's configuration.
  DWORD GetResetTimeout();
  DWORD GetSharingAttempts();
  // The same, 1 only when the value is stored (*ms is then set).
  BOOL GetResetTimeout(DWORD* ms);
  // "InterruptCfg": 1 when absent, 0 when the service key does not open.
  DWORD GetInterruptCfg();
  // "WaitActionTimeout": 1 with *ms when present (callers use 5000 otherwise).
  BOOL GetWaitActionTimeout(DWORD* ms);
  // "RemoveSerial" of any type, its raw bytes.
  BOOL GetRemoveSerial(std::vector<BYTE>* data);
  // 0 when "DoNotObtainDeviceName" is present and non-zero, else 1.
  BOOL GetDoNotObtainDeviceName();
  // "ObtainAddress": 1 when absent or the key does not open.
  DWORD GetObtainAddress();
  // "DeviceBackend" (REG_SZ): which USB backend the service runs on; 0 when absent.
  BOOL GetDeviceBackend(std::u16string* name);
  // "PingTick" / "PingTimeout" (seconds) in milliseconds, 15000 / 45000 when absent; 1 when
  // the key opened.
  BOOL GetPingOptions(DWORD* tickMs, DWORD* timeoutMs);
  BOOL SetPingOptions(DWORD tickSeconds, DWORD timeoutSeconds);
  // "UPnPFunctionsEnabled": absent: created as 0 and read as 0; key does not open: 1.
  DWORD GetUPnPEnabled();
  BOOL SetUPnPEnabled(BOOL on);
  // "firstStart": 1 when it was present (it is deleted now), else 0.
  BOOL TakeFirstStart();
  // "MaxSetupsPerAddress", "MaxSessions", "MaxSessionsPerAddress", "MaxCallbacks" (non-zero
  // REG_DWORD values) and "SessionInfoInterval" (REG_DWORD, ms, 0 allowed): what a peer can
  // make the network layer hold. A value that is absent or out of its range leaves *limits as
  // it was.
  BOOL GetNetLimits(NetLimits* limits);
  // "HandshakeText": the 20-character text of the first authentication pass (8-bit);
  // 0 when absent or not 20 characters (the built-in default applies).
  BOOL GetHandshakeText(std::string* text);
  // The values of LocalLimitSettings; 1 when the service key opened (the defaults otherwise).
  BOOL GetLocalLimits(LocalLimitSettings* limits);

  // ---- port names: "PortNames\Port<location hex>", value "PortName" ----
  BOOL EnumPortNames(std::vector<PortNameEntry>* list);
  BOOL GetPortName(ULONGLONG location, std::u16string* name);
  // A name of 254 characters at most; 0 for a port without a stored name while "MaxPortNames"
  // names are stored (a stored name can always be changed). A name that reads as empty (blanks
  // only) deletes the port's key: the port has no name and its slot is free again.
  BOOL SetPortName(ULONGLONG location, const std::u16string& name);

  // ---- nicknames: "NickNames", value NickNameKey(...) ----
  static std::u16string NickNameKey(WORD vid, WORD pid, WORD rev, ULONGLONG location,
                                    const char* serial);
  BOOL GetNickName(WORD vid, WORD pid, WORD rev, ULONGLONG location, const char* serial,
                   std::u16string* nick);
  // A non-empty text is written, an empty one deletes the value; 1 in both cases.
  BOOL SetNickName(WORD vid, WORD pid, WORD rev, ULONGLONG location, const char* serial,
                   const std::u16string& nick);
  BOOL GetNickName(const DeviceInfo& info, std::u16string* nick);
  BOOL SetNickName(const DeviceInfo& info, const std::u16string& nick);
  // Writes a nickname under a key name as the settings file carries it (import).
  BOOL SetNickNameByKey(const std::u16string& key, const std::u16string& nick);
  // Older entries "NickNames\Name%d" ("DeviceInfo", "Name"), counted by "NumOfNickNames".
  BOOL GetLegacyNickName(const std::u16string& deviceText, std::u16string* name);
  BOOL MigrateLegacyNickName(const std::u16string& deviceText, const std::u16string& name);

  // ---- rules: "NumOfRules", "Rules\Rule%d", "Rules"\"DisableShareAll" ----
  // Each rule has a key of its own, numbered in list order; "NumOfRules" is one past the last
  // number. A number may be missing (a rule removed since), which every reader skips; a load
  // that finds such gaps numbers the rules anew from 0 (one group), so that the numbers stay
  // far below what a reader reads back.
  //
  // Loads the stored rules (ids from 0 in key order; *nextRuleId continues after the last);
  // tag texts become tag ids through `tags` (may be null: rules then carry no tags). A missing
  // "DisableShareAll" reads as 0. 0 only when the service key or "Rules" cannot be opened
  // (nothing is loaded). A rule key whose rule cannot be read (its "DeviceInfo" or
  // "DeviceRule" missing or cut short) is not loaded; its name goes to *unreadable. *keys
  // (when given) gets each loaded rule's key number.
  BOOL LoadRules(std::vector<UsbDevRule>* list, DWORD* nextRuleId, BOOL* disableShareAll,
                 CDevTagStorage* tags, std::vector<std::u16string>* unreadable = nullptr,
                 std::vector<DWORD>* keys = nullptr);
  // Replaces the stored rules by the list (rules with RuleTTL 2 are left out) as one atomic
  // change: a failure or a crash in the middle leaves the old rules. A stored rule key that
  // LoadRules cannot read stays as it is, under its own number; the list's rules take the
  // other numbers, which *keys (when given) receives (kNoRuleKey for a rule not stored).
  BOOL SaveRules(const std::vector<UsbDevRule>& list, CDevTagStorage* tags,
                 std::vector<DWORD>* keys = nullptr);
  // One rule into its own key, one group; the other rules are not touched. *key kNoRuleKey: a
  // new key after the last one (the rule then loads after every stored rule), whose number
  // *key receives; 0 when there is no number left for it (SaveRules numbers the list anew).
  BOOL StoreRule(const UsbDevRule& rule, CDevTagStorage* tags, DWORD* key);
  // Deletes these rule keys in one group; "NumOfRules" then ends after the last key left.
  BOOL DeleteRules(const std::vector<DWORD>& keys);
  // Writes "DisableShareAll" as 1 when value is 0, else 0; "Rules" must exist.
  BOOL SetDisableShareAll(BOOL value);
  // Stored form of an identification (rule version 1, 2 or 3).
  static BOOL ReadDeviceInfo(const BYTE* data, DWORD size, DeviceInfo* info, DWORD version);
  static std::vector<BYTE> WriteDeviceInfo(const DeviceInfo& info);

  // ---- owner marks (HKLM ...\Services\zqusbglobal\<device key>, value "Owner") ----
  BOOL ClearDeviceOwner(const std::u16string& deviceKey, LPCWSTR marker);
  BOOL IsDeviceOwnedByOther(const std::u16string& deviceKey, LPCWSTR marker);
  BOOL SetDeviceOwner(const std::u16string& deviceKey, LPCWSTR marker);

  // ---- callback entries: "NumOfCallbacks", "Callback\Clallback%d" ----
  BOOL LoadCallbacks(std::vector<CallbackInfo>* list);
  BOOL SaveCallbacks(const std::vector<CallbackInfo>& list);

  // ---- password and certificates ----
  // "Password" (protected) and "UsePassword"; 1 when both were read (and the password could
  // be recovered).
  BOOL GetPassword(PasswordSettings* settings);
  // Writes "UsePassword", and "Password" (protected) when it has 1 to 255 characters.
  BOOL SetPassword(const PasswordSettings& settings);
  BOOL GetCertificates(CertificateSettings* settings);
  BOOL SetCertificates(const CertificateSettings& settings);

  // ---- the XML settings file (settings_xml.cc) ----
  // Writes the settings file anew from the registry and the rule list, replacing the file as a
  // whole (temporary file, sync, rename; no link followed; see settings_file_io.h); 1 when
  // written, 0 when the service key does not open or the file could not be replaced (the old
  // file then stays).
  BOOL ExportXml(LPCWSTR path, const std::vector<UsbDevRule>& rules);
  // The same document into *content (UTF-8); 0 when the service key does not open.
  BOOL ExportXmlContent(const std::vector<UsbDevRule>& rules, std::string* content);
  // Reads and checks a settings file: 1 when it was read and every value is sound; 0 with
  // *error saying why otherwise (nothing is changed either way). Throws CYorbException*
  // (source "ServiceSettingsXML", location 28) when the file cannot be opened.
  BOOL ImportXml(LPCWSTR path, ImportedSettings* out, std::u16string* error = nullptr);
  BOOL ImportXml(DWORD* version, LPCWSTR path, PasswordSettings* password, WORD* port,
                 std::vector<UsbDevRule>* rules, std::vector<NickNameEntry>* nicknames,
                 std::vector<PortNameEntry>* portNames);
  // Writes what an import brings into the registry as one atomic change: the password
  // settings (when the file had them), the port (when it had one), the nicknames and port
  // names (over the existing ones) and the rules (replacing every stored rule; they get ids
  // from *nextRuleId on, which grows). Either all of it is stored or, on failure or a crash
  // in the middle, nothing. `rules` receives the imported rules with their new ids. Port
  // names past "MaxPortNames" are left out, not a failure: *portNamesLeftOut (may be null)
  // says how many. *ruleKeys (may be null) receives each imported rule's key number as
  // SaveRules gives it (kNoRuleKey for a rule that is not stored).
  BOOL ApplyImport(const ImportedSettings& in, DWORD* nextRuleId, std::vector<UsbDevRule>* rules,
                   DWORD* portNamesLeftOut = nullptr, std::vector<DWORD>* ruleKeys = nullptr);

  // In-memory DevicePass (base64 of the password's UTF-8 bytes) <-> the protected form of a
  // rule's stored block. Exposed for the settings file and tests.
  static BOOL ProtectDevicePass(const WCHAR* memoryText, BYTE* field512);
  static BOOL UnprotectDevicePass(const BYTE* field512, WCHAR* memoryText256);

 private:
  // The port names of an import under the open service key (ApplyImport's group): the names
  // the file clears first, then the others up to "MaxPortNames"; *leftOut counts the names
  // that did not fit. 0 when a write failed.
  BOOL StoreImportedPortNames(HKEY serviceKey, const std::vector<PortNameEntry>& names,
                              DWORD* leftOut);
};

// The process-wide settings object ("kelvard").
CServiceSettings& GetServiceSettings();
