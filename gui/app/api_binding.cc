#include "gui/app/api_binding.h"

#include <dlfcn.h>

#include <string_view>

#include "pal/errors.h"
#include "pal/library.h"

ZqVenApiTable g_ZqVenApi;

namespace {

void* g_hApiModule = nullptr;

}  // namespace

std::vector<std::string> ApiLibraryCandidates() {
  return PalLibraryCandidates(KELVARD_API_LIBRARY_NAME);
}

bool IsApiLibraryBound() { return g_hApiModule != nullptr; }

int BindApiLibrary() {
  if (g_hApiModule) return 1;
  // Only from a file and folder no other user may write.
  g_hApiModule = PalLoadTrustedLibrary(ApiLibraryCandidates());
  if (!g_hApiModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // Each result is stored before the next lookup; the first missing required name undoes
  // the whole binding and reports the lookup's error, not one made by the undoing.
  bool complete = true;
#define KELVARD_GUI_API_BIND(name, required)                                           \
  if (complete) {                                                                      \
    g_ZqVenApi.name = reinterpret_cast<name##_fn>(dlsym(g_hApiModule, #name));         \
    if (!g_ZqVenApi.name && (required)) complete = false;                              \
  }
  KELVARD_GUI_API_FUNCTIONS(KELVARD_GUI_API_BIND)
#undef KELVARD_GUI_API_BIND
  if (!complete) {
    UnbindApiLibrary();
    SetLastError(ERROR_PROC_NOT_FOUND);
    return 0;
  }
  return 1;
}

void UnbindApiLibrary() {
  g_ZqVenApi = ZqVenApiTable{};
  if (g_hApiModule) dlclose(g_hApiModule);
  g_hApiModule = nullptr;
}
