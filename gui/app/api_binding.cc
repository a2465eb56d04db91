#include "gui/app/api_binding.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "pal/errors.h"
#include "pal/paths.h"

ZqVenApiTable g_ZqVenApi;

namespace {

void* g_hApiModule = nullptr;

// A library is loaded only from a file and folder that belong to root or to the user running
// the console and that nobody else may write, so no other user can plant code in it.
bool IsTrusted(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & S_IWOTH) == 0;
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ExecutableFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  return Folder(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

std::vector<std::string> ApiLibraryCandidates() {
  std::vector<std::string> r;
  const std::string exeDir = ExecutableFolder();
  if (!exeDir.empty()) r.push_back(exeDir + "/" KELVARD_API_LIBRARY_NAME);
  const std::string programFiles = PalProgramFilesDir();
  if (!programFiles.empty()) r.push_back(programFiles + "/" KELVARD_API_LIBRARY_NAME);
  return r;
}

bool IsApiLibraryBound() { return g_hApiModule != nullptr; }

int BindApiLibrary() {
  if (g_hApiModule) return 1;
  for (const std::string& path : ApiLibraryCandidates()) {
    if (access(path.c_str(), F_OK) != 0) continue;
    if (!IsTrusted(Folder(path)) || !IsTrusted(path)) continue;
    g_hApiModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (g_hApiModule) break;
  }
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
