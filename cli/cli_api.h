// The utility's binding of the API library: libkelvard.so (the Windows kelvard.dll) loaded at
// run time and every function it needs bound by name. The library is taken from the folder of
// the utility's executable, else from the program files folder (<root>/usr/lib/kelvard), and
// from nowhere else: no search path a user's environment could point at another library.
#pragma once

#include <string>
#include <vector>

#include "apilib/kelvard_api.h"

// Every name the utility binds, in binding order; each is required.
#define KELVARD_CLI_API_FUNCTIONS(X)                                                          \
  X(ZqVenApiInit) X(ZqVenCleanUp) X(ZqVenGetDeviceList) X(ZqVenGetRulesList)                 \
  X(ZqVenGetInterfacesList) X(ZqVenShareDevice) X(ZqVenUnshareDevice) X(ZqVenAddRule)        \
  X(ZqVenRemoveRule) X(ZqVenEditRule) X(ZqVenEditNickName) X(ZqVenSetServerTCP)              \
  X(ZqVenGetServerTCP) X(ZqVenSslEnable) X(ZqVenSslDisable) X(ZqVenGetSslState)              \
  X(ZqVenSetPassword) X(ZqVenGetPassword) X(ZqVenExportSettingsW) X(ZqVenImportSettingsW)    \
  X(ZqVenConnectToClient) X(ZqVenRemoveClient) X(ZqVenGetClientsList) X(ZqVenLogGetPath)     \
  X(ZqVenGetPortList) X(ZqVenSetPortName) X(ZqVenGetPortName) X(ZqVenLogGetLevel)            \
  X(ZqVenLogSetLevel) X(ZqVenLogClear) X(ZqVenGetDeviceOnPort) X(ZqVenGetUPnPState)          \
  X(ZqVenSetUPnPState) X(ZqVenSetAliasSettings) X(ZqVenGetAliasSettings)                     \
  X(ZqVenDisconnectDevice) X(ZqVenGetAdditionalOptions) X(ZqVenSetAdditionalOptions)

// The table of bound functions, one pointer per name.
struct CliApiFunctions {
#define KELVARD_CLI_API_MEMBER(name) name##_fn name = nullptr;
  KELVARD_CLI_API_FUNCTIONS(KELVARD_CLI_API_MEMBER)
#undef KELVARD_CLI_API_MEMBER
};

class CCliApiLibrary {
 public:
  CCliApiLibrary() = default;
  ~CCliApiLibrary() = default;  // the library stays loaded for the process's life
  CCliApiLibrary(const CCliApiLibrary&) = delete;
  CCliApiLibrary& operator=(const CCliApiLibrary&) = delete;

  // True when the library is loaded and every required name is bound. On failure the
  // library is unbound and the thread's last error tells why (ERROR_MOD_NOT_FOUND,
  // ERROR_PROC_NOT_FOUND).
  bool Bind();
  // Clears every pointer and frees the library.
  void Unbind();
  bool IsLoaded() const { return m_hModule != nullptr; }
  const CliApiFunctions& Fn() const { return m_fn; }
  // The extended start, when the library has it (not required): with it rule records come
  // with their tag text, which an edit must hand back so that the rule keeps its tags.
  ZqVenApiInitEx_fn InitEx() const { return m_pfnInitEx; }
  // Why the service refused the last import (not required either): null without it.
  ZqVenGetImportError_fn ImportError() const { return m_pfnImportError; }
  // Why the service refused the last TLS record (not required): null without it.
  ZqVenGetSslError_fn SslError() const { return m_pfnSslError; }
  // Whether the service listens on its port (not required): null without it.
  ZqVenGetServerTCPState_fn PortState() const { return m_pfnPortState; }

  // The files tried, in order: next to the executable, then the program files folder.
  static std::vector<std::string> Candidates();

 private:
  void* m_hModule = nullptr;
  CliApiFunctions m_fn;
  ZqVenApiInitEx_fn m_pfnInitEx = nullptr;
  ZqVenGetImportError_fn m_pfnImportError = nullptr;
  ZqVenGetSslError_fn m_pfnSslError = nullptr;
  ZqVenGetServerTCPState_fn m_pfnPortState = nullptr;
};
