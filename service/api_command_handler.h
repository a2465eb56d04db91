// IApiCommandHandler: what the API pipe server asks of the service core for each command of
// a local control program. The USB engine implements it (forwarding the network and settings
// operations to the network engine and the service settings); tests give a fake.
//
// Every operation runs on the dispatch thread of the pipe connection that sent the command,
// one command of a connection at a time, connections in parallel. The server holds none of
// its own locks while it calls, so an operation may send notifications through the server's
// senders (CApiPipeServer::Send*) and take the engine's locks in their usual order.
//
// ApiTarget names the API client that asked: list records and the replies of list operations
// go to it alone (a sender given a connection of the administrator pipe sends nothing, so
// lists reach only user-pipe clients). kApiTargetAll means every client of the user pipe.
#pragma once

#include <string>
#include <vector>

#include "net/net_records.h"
#include "pal/types.h"
#include "service/api_records.h"
#include "usb/zq_usbdev_id.h"

class CConnection;
using ApiTarget = CConnection*;
inline constexpr ApiTarget kApiTargetAll = nullptr;

class IApiCommandHandler {
 public:
  virtual ~IApiCommandHandler() = default;

  // ---- USB engine: lists ----
  // Each whole device as record to the target, then the end record of type 1; TRUE when the
  // end record went out (command 1).
  virtual BOOL SendDevicesToApi(ApiTarget target) = 0;
  // Each rule as record to the target (the server sends the list end); FALSE at the first
  // failed send (command 2).
  virtual BOOL SendRulesToApi(ApiTarget target) = 0;
  // Each device whose parent is uniqId (every device for kApiAllDevices), then the end record
  // of type 9 (command 20).
  virtual BOOL SendInterfacesToApi(ApiTarget target, DWORD uniqId) = 0;
  // True while the device is between drivers: gone from the lists, not unknown.
  virtual bool IsDeviceSwitching(DWORD uniqId) { return false; }

  // ---- USB engine: rules and devices ----
  // Command 3. interfaces: the record's 256 interface numbers (the list ends at the first
  // -1). tags: the tag text, or null for none. Returns 0, 4, 7 or the application's result.
  virtual DWORD AddRuleFromApi(const DeviceInfo& info, const DeviceRule& rule,
                               const DWORD* interfaces, const std::u16string* tags) = 0;
  // Command 4: 5 for an unknown id, else the application's result.
  virtual DWORD RemoveRule(DWORD ruleId) = 0;
  // Command 5: the request's rule record (convert it with ApiRuleRecordToRule) and the tag
  // text that followed it (dwError 4 for a malformed tail; not present counts as empty).
  // Returns 0, 4, 5, 7 or the application's result.
  virtual DWORD EditRule(DWORD ruleId, const ApiRuleRecord& record, const ApiTagText& tags) = 0;
  // Command 6: FALSE for an unknown uniqId.
  virtual BOOL EditNickName(DWORD uniqId, const std::u16string& nickName) = 0;
  // Commands 7 and 8: result codes.
  virtual DWORD ShareDevice(DWORD uniqId) = 0;
  virtual DWORD UnshareDevice(DWORD uniqId) = 0;

  // ---- USB engine: TCP port, settings file, ports, alias, power ----
  virtual DWORD GetTcpPort(DWORD* port) = 0;  // 0, 4 without an out pointer
  virtual DWORD SetTCPPort(DWORD port) = 0;   // 0, 1 or the network engine's error
  // Non-zero: the configured TCP port is in use (notification 12).
  virtual DWORD GetTcpPortState() = 0;
  // Commands 18 and 19 on a file the program opened and passed (the caller keeps and closes
  // the descriptor): 0 success, 1 failure. A refused import says why in *why (one line, such
  // as the parser's message with its line), empty when there is nothing to add.
  virtual DWORD ExportSettings(int fd) = 0;
  virtual DWORD ImportSettings(int fd, std::u16string* why) = 0;
  // Every known empty port's location, ascending.
  virtual void GetPortList(std::vector<ULONGLONG>* locations) = 0;
  virtual BOOL SetPortName(ULONGLONG location, const std::u16string& name) = 0;
  virtual BOOL GetPortName(ULONGLONG location, std::u16string* name) = 0;
  virtual BOOL GetDeviceOnPort(ULONGLONG location, std::u16string* name) = 0;
  // Command 41: fills name and flag (normalising the engine's alias when asked); 0.
  virtual DWORD GetAliasSettings(ApiAliasSettings* settings) = 0;
  // Command 42: takes flag and name (normalised when asked, fixed written back); 0.
  virtual DWORD SetAliasSettings(ApiAliasSettings* settings) = 0;
  // The alias to every network client session.
  virtual void SendAliasToAllClients() = 0;
  // Each whole device with a client connection as record to the target, then the end record.
  virtual BOOL BroadcastAlias(ApiTarget target) = 0;
  // "PreventSleep" mode (0 never, 1 while shared or connected, 2 while connected).
  virtual void SetAdditionalOptions(DWORD mode) = 0;
  virtual DWORD GetAdditionalOptions() = 0;

  // ---- Network engine ----
  // TLS: SetSslState checks and takes the record (FALSE when a check fails; *why, when
  // given, then says which file is wrong).
  virtual BOOL SetSslState(const CertificateSettings& settings, std::u16string* why = nullptr) = 0;
  virtual BOOL GetSslSettings(CertificateSettings* settings) = 0;
  // 0, or 4 for a rejected password.
  virtual DWORD SetPasswordSettings(const PasswordSettings& settings) = 0;
  virtual DWORD GetPasswordSettings(PasswordSettings* settings) = 0;
  // A new callback connection; an API result code.
  virtual DWORD ConnectToClient(const std::u16string& host, WORD port,
                                const std::u16string& message, DWORD passwordSet,
                                const std::u16string& password) = 0;
  virtual DWORD RemoveCallback(LONG id) = 0;  // 4 for an unknown id or -1
  // Every callback entry and the list end to every user-pipe client.
  virtual void SendCallbackListToApi() = 0;
  virtual DWORD ConnectDeviceOnClient(DWORD uniqId, LONG sessionId) = 0;
  virtual DWORD DisconnectDeviceOnClient(DWORD uniqId) = 0;
  virtual void SetPingOptions(DWORD intervalSeconds, DWORD timeoutSeconds) = 0;
  virtual void GetPingOptions(DWORD* intervalMs, DWORD* timeoutMs) = 0;

  // ---- Service settings ----
  // Writes "DisableShareAll"; TRUE when written (command 31).
  virtual BOOL SetDisableShareAll(DWORD value) = 0;
  // Command 35: "UPnPFunctionsEnabled" = 1, then maps "PortNumber" (33000 when absent) on
  // the gateway.
  virtual void EnableUPnP() = 0;
  // Command 36: "UPnPFunctionsEnabled" = 0; when it was on, removes the gateway's mapping of
  // "PortNumber".
  virtual void DisableUPnP() = 0;
  virtual BOOL GetUPnPEnabled() = 0;
};
