// The API library's function set: libkelvard.so, the control programs' only way to the
// service. The utility and the console load the library at run time (dlopen "libkelvard.so")
// and bind each function by its name (dlsym); the *_fn types below are the pointer types to
// bind them with. Nothing links against the library.
//
// Every function returns an API result code (0 success, foundation/apiwire/api_wire.h: 8 when the
// command needs administrator rights the caller does not have, 20 when the service cannot be
// reached, 1 when its reply has not come within 10 s; a reply that comes later is dropped) and
// never throws. Output arguments are written only when the result is 0.
//
// Lists and changes arrive only through the event callback given to ZqVenApiInit or
// ZqVenApiInitEx, on the library's own thread, one at a time in the order the service sent
// them: (type, record, context), the type a notification number (1 device, 2 rule, 9
// interface, 10 callback client, 12 TCP port state, 13 session information, 14 connect state,
// 15 sharing failed), 3 when the link to the service is lost and 4 when it is (re)established
// (record null for 3 and 4). The record is valid during the call only; a rule record is
// followed by its u32 tail length and tail. Calls made from inside the callback are answered
// without waiting for the callback to return; ZqVenCleanUp must not be called from there.
#pragma once

#include <cstdint>

#include "foundation/apiwire/api_wire.h"

#define KELVARD_API_LIBRARY_NAME "libkelvard.so"

extern "C" {

typedef void (*ZqVenEventCallback)(uint32_t type, const void* record, void* context);

uint32_t ZqVenApiInit(ZqVenEventCallback callback, void* context);
// options: the client-option bits sent to the service at every (re)connect (bit 0: rule
// records with their tag text); null for none.
uint32_t ZqVenApiInitEx(ZqVenEventCallback callback, void* context, const uint32_t* options);
// Ends the session: no callback runs after it returns.
uint32_t ZqVenCleanUp(void);

// Lists: the records come through the callback; a record with id -1 ends each list.
uint32_t ZqVenGetDeviceList(void);
uint32_t ZqVenGetInterfacesList(uint32_t deviceId);  // 0xFFFFFFFF: every device
uint32_t ZqVenGetRulesList(void);
uint32_t ZqVenGetClientsList(void);

// Devices.
uint32_t ZqVenShareDevice(uint32_t deviceId);
uint32_t ZqVenUnshareDevice(uint32_t deviceId);
uint32_t ZqVenDisconnectDevice(uint32_t deviceId);
uint32_t ZqVenEditNickName(uint32_t deviceId, const char16_t* nickName);
uint32_t ZqVenGetDeviceOnPort(uint64_t location, char16_t* name /* 256 characters */);

// Rules: packet = ApiRuleRecord (3380 bytes), u32 tail length, tail (0 or one tag item).
uint32_t ZqVenAddRule(const void* packet);
uint32_t ZqVenEditRule(uint32_t ruleId, const void* packet);
uint32_t ZqVenRemoveRule(uint32_t ruleId);

// Ports. locations null: *count receives the number of ports; otherwise *count is the
// buffer's capacity in locations and receives the number written (3 when it is too small).
uint32_t ZqVenGetPortList(uint64_t* locations, uint32_t* count);
uint32_t ZqVenGetPortName(uint64_t location, char16_t* name /* 256 characters */);
uint32_t ZqVenSetPortName(uint64_t location, const char16_t* name);

// Server.
uint32_t ZqVenGetServerTCP(uint16_t* port);
// Whether the service listens on that port: *state 1 (kApiTcpPortInUse) when another program
// holds it and nothing listens, else 0. Not every library has it: bind it by name.
uint32_t ZqVenGetServerTCPState(uint32_t* state);
uint32_t ZqVenSetServerTCP(uint16_t port);
uint32_t ZqVenGetSslState(CertificateSettings* settings);
uint32_t ZqVenSslEnable(const CertificateSettings* settings);  // administrators
// Why the service refused this process's last ZqVenSslEnable (which file is wrong, and how),
// cut to `chars` with its terminator; empty when it gave no reason.
uint32_t ZqVenGetSslError(char16_t* text, uint32_t chars);
uint32_t ZqVenSslDisable(void);                                // administrators
uint32_t ZqVenGetPassword(PasswordSettings* settings);         // administrators
uint32_t ZqVenSetPassword(const PasswordSettings* settings);   // administrators
uint32_t ZqVenGetUPnPState(uint32_t* state);
uint32_t ZqVenSetUPnPState(uint32_t on);

// Alias. name may be null (chars 0); normalise asks the service to normalise its alias and
// report in *fixed (may be null) whether that changed it.
uint32_t ZqVenGetAliasSettings(char16_t* name, uint32_t chars, uint32_t* showOthers,
                               uint32_t normalise, uint32_t* fixed);
uint32_t ZqVenSetAliasSettings(const char16_t* name, uint32_t showOthers, uint32_t normalise,
                               uint32_t* fixed);

uint32_t ZqVenGetAdditionalOptions(ApiAdditionalOptions* options);
uint32_t ZqVenSetAdditionalOptions(const ApiAdditionalOptions* options);

// Files and log.
// The file is opened by this process with its own rights. When it cannot be opened the result
// is 1 and errno tells why (EACCES, ENOENT, ENOSPC, ...); otherwise errno is 0 on return.
uint32_t ZqVenExportSettingsW(const char16_t* path);  // administrators
uint32_t ZqVenImportSettingsW(const char16_t* path);  // administrators
// What the service said about this process's last import, cut to `chars` with its
// terminator: for a refused import why (such as the parser's message with its line); for one
// it took (result 0), what of the file it did not take as the file holds it (a value read as
// its default, a section or names left out), one line each, LF between. Empty when it said
// nothing.
uint32_t ZqVenGetImportError(char16_t* text, uint32_t chars);
uint32_t ZqVenConnectToClient(const char16_t* host, uint16_t port, const char16_t* password,
                              const char16_t* message);
uint32_t ZqVenRemoveClient(uint32_t id);
uint32_t ZqVenLogGetLevel(uint32_t* level);
uint32_t ZqVenLogSetLevel(uint32_t level);
uint32_t ZqVenLogGetPath(char16_t* path /* 260 characters */);
uint32_t ZqVenLogClear(void);

}  // extern "C"

// Pointer types for binding by name.
using ZqVenApiInit_fn = decltype(&ZqVenApiInit);
using ZqVenApiInitEx_fn = decltype(&ZqVenApiInitEx);
using ZqVenCleanUp_fn = decltype(&ZqVenCleanUp);
using ZqVenGetDeviceList_fn = decltype(&ZqVenGetDeviceList);
using ZqVenGetInterfacesList_fn = decltype(&ZqVenGetInterfacesList);
using ZqVenGetRulesList_fn = decltype(&ZqVenGetRulesList);
using ZqVenGetClientsList_fn = decltype(&ZqVenGetClientsList);
using ZqVenShareDevice_fn = decltype(&ZqVenShareDevice);
using ZqVenUnshareDevice_fn = decltype(&ZqVenUnshareDevice);
using ZqVenDisconnectDevice_fn = decltype(&ZqVenDisconnectDevice);
using ZqVenEditNickName_fn = decltype(&ZqVenEditNickName);
using ZqVenGetDeviceOnPort_fn = decltype(&ZqVenGetDeviceOnPort);
using ZqVenAddRule_fn = decltype(&ZqVenAddRule);
using ZqVenEditRule_fn = decltype(&ZqVenEditRule);
using ZqVenRemoveRule_fn = decltype(&ZqVenRemoveRule);
using ZqVenGetPortList_fn = decltype(&ZqVenGetPortList);
using ZqVenGetPortName_fn = decltype(&ZqVenGetPortName);
using ZqVenSetPortName_fn = decltype(&ZqVenSetPortName);
using ZqVenGetServerTCP_fn = decltype(&ZqVenGetServerTCP);
using ZqVenGetServerTCPState_fn = decltype(&ZqVenGetServerTCPState);
using ZqVenSetServerTCP_fn = decltype(&ZqVenSetServerTCP);
using ZqVenGetSslState_fn = decltype(&ZqVenGetSslState);
using ZqVenSslEnable_fn = decltype(&ZqVenSslEnable);
using ZqVenSslDisable_fn = decltype(&ZqVenSslDisable);
using ZqVenGetPassword_fn = decltype(&ZqVenGetPassword);
using ZqVenSetPassword_fn = decltype(&ZqVenSetPassword);
using ZqVenGetUPnPState_fn = decltype(&ZqVenGetUPnPState);
using ZqVenSetUPnPState_fn = decltype(&ZqVenSetUPnPState);
using ZqVenGetAliasSettings_fn = decltype(&ZqVenGetAliasSettings);
using ZqVenSetAliasSettings_fn = decltype(&ZqVenSetAliasSettings);
using ZqVenGetAdditionalOptions_fn = decltype(&ZqVenGetAdditionalOptions);
using ZqVenSetAdditionalOptions_fn = decltype(&ZqVenSetAdditionalOptions);
using ZqVenExportSettingsW_fn = decltype(&ZqVenExportSettingsW);
using ZqVenImportSettingsW_fn = decltype(&ZqVenImportSettingsW);
using ZqVenGetImportError_fn = decltype(&ZqVenGetImportError);
using ZqVenGetSslError_fn = decltype(&ZqVenGetSslError);
using ZqVenConnectToClient_fn = decltype(&ZqVenConnectToClient);
using ZqVenRemoveClient_fn = decltype(&ZqVenRemoveClient);
using ZqVenLogGetLevel_fn = decltype(&ZqVenLogGetLevel);
using ZqVenLogSetLevel_fn = decltype(&ZqVenLogSetLevel);
using ZqVenLogGetPath_fn = decltype(&ZqVenLogGetPath);
using ZqVenLogClear_fn = decltype(&ZqVenLogClear);
