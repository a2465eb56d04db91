/*
 * Builds candidate paths for a library name, then loads the first one whose folder and file both
 * pass an ownership and mode check. Order matters, since the search ends at the first successful
 * dlopen.
 */
#include "pal/library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pal/paths.h"

namespace {

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "x.so" gives "." and "/a/x.so" gives "/a"; "/x.so" needs its own case, as cutting at slash 0
  // would leave an empty string.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string ExecutableFolder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink writes no terminating null, so the string must be built from n.
  if (n <= 0) return {};
  return Folder(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

std::vector<std::string> PalLibraryCandidates(const char* leafName) {
  std::vector<std::string> r;
  const std::string exeDir = ExecutableFolder();
  if (!exeDir.empty()) r.push_back(exeDir + "/" + leafName);
  // An installed program lives in the program files folder itself: one place, named once.
  const std::string programFiles = PalProgramFilesDir();
  if (!programFiles.empty() && programFiles != exeDir) r.push_back(programFiles + "/" + leafName);
  return r;
}

bool PalIsTrustedPath(const std::string& path) {
  // stat follows symbolic links, so the owner and mode tested are the target's.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & S_IWOTH) == 0;
}

void* PalLoadTrustedLibrary(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) continue;
    if (!PalIsTrustedPath(Folder(path)) || !PalIsTrustedPath(path)) continue;
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  return nullptr;
}
