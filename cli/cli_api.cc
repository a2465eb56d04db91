/*
 * Loads the API library at run time and resolves its functions by name into a table that callers
 * read through Fn(). Bind either ends with each required name resolved or undoes everything
 * through Unbind; the optional pointers may stay null, so callers test them before use.
 */
#include "cli/cli_api.h"

#include <dlfcn.h>

#include "pal/errors.h"
#include "pal/library.h"

std::vector<std::string> CCliApiLibrary::Candidates() {
  return PalLibraryCandidates(KELVARD_API_LIBRARY_NAME);
}

bool CCliApiLibrary::Bind() {
  // A non-null handle outside Bind means the required table is full, since a failed bind resets
  // it; a repeated call is therefore harmless.
  if (m_hModule) return true;
  // Only from a file and folder no other user may write.
  m_hModule = PalLoadTrustedLibrary(Candidates());
  if (!m_hModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  bool complete = true;
// Expands once per listed name; after the first miss, `complete` makes the remaining expansions
// skip their lookups.
#define KELVARD_CLI_API_BIND(name)                                                  \
  if (complete) {                                                                   \
    m_fn.name = reinterpret_cast<name##_fn>(dlsym(m_hModule, #name));               \
    if (!m_fn.name) complete = false;                                               \
    /* The extended start is looked up beside the plain one; it is not required. */ \
    if (complete && std::string_view(#name) == "ZqVenApiInit")                      \
      m_pfnInitEx = reinterpret_cast<ZqVenApiInitEx_fn>(dlsym(m_hModule, "ZqVenApiInitEx")); \
  }
  KELVARD_CLI_API_FUNCTIONS(KELVARD_CLI_API_BIND)
#undef KELVARD_CLI_API_BIND
  if (!complete) {
    // Unbind runs first so that its dlclose cannot disturb the error set next.
    Unbind();
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  // A null result here does not fail the bind.
  m_pfnImportError =
      reinterpret_cast<ZqVenGetImportError_fn>(dlsym(m_hModule, "ZqVenGetImportError"));
  m_pfnSslError = reinterpret_cast<ZqVenGetSslError_fn>(dlsym(m_hModule, "ZqVenGetSslError"));
  m_pfnPortState =
      reinterpret_cast<ZqVenGetServerTCPState_fn>(dlsym(m_hModule, "ZqVenGetServerTCPState"));
  return true;
}

void CCliApiLibrary::Unbind() {
  // Pointers into the library are dropped before it is closed; copies callers took earlier are not
  // reset.
  m_fn = CliApiFunctions{};
  m_pfnInitEx = nullptr;
  m_pfnImportError = nullptr;
  m_pfnSslError = nullptr;
  m_pfnPortState = nullptr;
  if (m_hModule) dlclose(m_hModule);
  m_hModule = nullptr;
}
