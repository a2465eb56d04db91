// The console's binding of the API library: libkelvard.so (the Windows kelvard.dll) loaded at
// run time and each function it knows bound by its exported name into one process-wide table.
// Every other part of the console calls the library only through `g_ZqVenApi`.
//
// The library is taken from the folder of the console's executable, else from the program
// files folder (<root>/usr/lib/kelvard), and only when the file and its folder belong to root
// or to the user and nobody else may write them: no search path that the environment could
// point at another library.
//
// Binding happens once, when the data model starts; unbinding once, when the model goes away
// at process exit. Between the two the table does not change, so readers on any thread (the
// user-interface thread, the library's callback thread) need no lock.
#pragma once

#include <string>
#include <vector>

#include "apilib/kelvard_api.h"

// Every name in binding order, with whether it is required. ZqVenApiInit and
// ZqVenGetDeviceOnPort are never called, but a library without them is refused all the same.
#define KELVARD_GUI_API_FUNCTIONS(X)                                                          \
  X(ZqVenApiInit, true) X(ZqVenApiInitEx, false) X(ZqVenCleanUp, true)                       \
  X(ZqVenGetDeviceList, true) X(ZqVenGetRulesList, true) X(ZqVenGetInterfacesList, true)     \
  X(ZqVenShareDevice, true) X(ZqVenUnshareDevice, true) X(ZqVenAddRule, true)                \
  X(ZqVenRemoveRule, true) X(ZqVenEditRule, true) X(ZqVenEditNickName, true)                 \
  X(ZqVenSetServerTCP, true) X(ZqVenGetServerTCP, true) X(ZqVenSslEnable, true)              \
  X(ZqVenSslDisable, true) X(ZqVenGetSslState, true) X(ZqVenSetPassword, true)               \
  X(ZqVenGetPassword, true) X(ZqVenExportSettingsW, true) X(ZqVenImportSettingsW, true)      \
  X(ZqVenConnectToClient, true) X(ZqVenRemoveClient, true) X(ZqVenGetClientsList, true)      \
  X(ZqVenLogGetPath, true) X(ZqVenGetPortList, true) X(ZqVenSetPortName, true)               \
  X(ZqVenGetPortName, true) X(ZqVenLogGetLevel, true) X(ZqVenLogSetLevel, true)              \
  X(ZqVenLogClear, true) X(ZqVenGetDeviceOnPort, true) X(ZqVenGetUPnPState, true)            \
  X(ZqVenSetUPnPState, true) X(ZqVenSetAliasSettings, true) X(ZqVenGetAliasSettings, true)   \
  X(ZqVenDisconnectDevice, true) X(ZqVenGetAdditionalOptions, true)                          \
  X(ZqVenSetAdditionalOptions, true) X(ZqVenGetImportError, false)

// The function table: one typed pointer per name, all null while unbound.
struct ZqVenApiTable {
#define KELVARD_GUI_API_MEMBER(name, required) name##_fn name = nullptr;
  KELVARD_GUI_API_FUNCTIONS(KELVARD_GUI_API_MEMBER)
#undef KELVARD_GUI_API_MEMBER
};

// Written only by BindApiLibrary and UnbindApiLibrary.
extern ZqVenApiTable g_ZqVenApi;

// 1 when the library is loaded and every required function is bound (also when it was
// loaded before the call: nothing is looked up again); 0 on failure, with the thread's last
// error set to that of the failing step (ERROR_MOD_NOT_FOUND when no library could be loaded,
// ERROR_PROC_NOT_FOUND for a missing required name). A failed binding is undone completely.
int BindApiLibrary();
// Clears every pointer, then frees the library when it is loaded. Safe when nothing is.
void UnbindApiLibrary();
// Whether the library is loaded.
bool IsApiLibraryBound();

// The files tried, in order: next to the executable, then the program files folder.
std::vector<std::string> ApiLibraryCandidates();
