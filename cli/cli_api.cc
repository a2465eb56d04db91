#include "cli/cli_api.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pal/errors.h"
#include "pal/paths.h"

namespace {

// A library is taken only from a file and folder that belong to root or to the user running
// the utility and that nobody else may write, so no other user can plant code in it.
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

std::vector<std::string> CCliApiLibrary::Candidates() {
  std::vector<std::string> r;
  const std::string exeDir = ExecutableFolder();
  if (!exeDir.empty()) r.push_back(exeDir + "/" KELVARD_API_LIBRARY_NAME);
  const std::string programFiles = PalProgramFilesDir();
  if (!programFiles.empty()) r.push_back(programFiles + "/" KELVARD_API_LIBRARY_NAME);
  return r;
}

bool CCliApiLibrary::Bind() {
  if (m_hModule) return true;
  for (const std::string& path : Candidates()) {
    if (access(path.c_str(), F_OK) != 0) continue;
    if (!IsTrusted(Folder(path)) || !IsTrusted(path)) continue;
    m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_hModule) break;
  }
  if (!m_hModule) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  bool complete = true;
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
    Unbind();
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  return true;
}

void CCliApiLibrary::Unbind() {
  m_fn = CliApiFunctions{};
  m_pfnInitEx = nullptr;
  if (m_hModule) dlclose(m_hModule);
  m_hModule = nullptr;
}
