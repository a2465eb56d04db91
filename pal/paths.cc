/*
 * Maps Win32 known folders onto native paths and converts between UTF-16 and UTF-8. The folder
 * getters join a relative part to the root prefix, while the user's configuration folder comes
 * from the environment or password database. Separately, PalPathDeniedAt walks an absolute path
 * downwards to find where access rights stop it.
 */
#include "pal/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pal/errors.h"
#include "pal/text.h"

namespace {

void MakeDirs(const std::string& path, mode_t leafMode) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash: "/a/b" makes "/a" with 0755, then "/a/b"
    // with leafMode. A folder that already exists keeps its mode, as mkdir just fails on it.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    mkdir(partial.c_str(), pos == std::string::npos ? leafMode : 0755);
  }
}

LONG CopyOut(const std::string& native, LPWSTR out) {
  if (native.empty()) return E_FAIL;
  std::u16string w = PalUtf8ToUtf16(native);
  // At most MAX_PATH - 1 units fit, because the terminating null needs the last one.
  if (w.size() >= MAX_PATH) return E_FAIL;
  w.copy(out, w.size());
  out[w.size()] = 0;
  return S_OK;
}

}  // namespace

std::string PalRootDir() {
  const char* r = getenv("KELVARD_ROOT");
  // Unset and empty both mean "/", which is stripped to "" below so that joined paths start with a
  // single slash.
  std::string root = (r && *r) ? r : "/";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string PalRootPath(const std::string& relative, bool create) {
  std::string p = PalRootDir() + "/" + relative;
  if (create) MakeDirs(p, 0755);
  return p;
}

std::string PalPathDeniedAt(const std::string& path, int mode, bool create) {
  if (path.empty() || path[0] != '/') return "";
  const auto allowed = [](const std::string& p, int m) {
    // AT_EACCESS tests the effective ids; without it the real ids would be used.
    return faccessat(AT_FDCWD, p.c_str(), m, AT_EACCESS) == 0;
  };
  std::string folder;  // "" stands for "/"
  size_t pos = 0;
  while (true) {
    pos = path.find_first_not_of('/', pos);
    if (pos == std::string::npos) return "";
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string dir = folder.empty() ? "/" : folder;
    // For "/a/b" the first round tests "/" and looks up "/a"; the second tests "/a" and looks up
    // "/a/b".
    const std::string next = folder + "/" + path.substr(pos, end - pos);
    // Trailing slashes do not count as a further component, so "/a/b//" ends at "/a/b".
    const bool last = path.find_first_not_of('/', end) == std::string::npos;
    pos = end;
    if (!allowed(dir, X_OK)) return dir;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0) {
      if (errno == EACCES) return dir;
      // Missing: what is left must be made in the deepest folder that exists.
      return errno == ENOENT && create && !allowed(dir, W_OK | X_OK) ? dir : "";
    }
    if (last) return mode != 0 && !allowed(next, mode) ? next : "";
    folder = next;
  }
}

std::string PalPipeDir() { return PalRootPath("run/kelvard"); }
std::string PalServiceDataDir() {
  std::string p = PalRootPath("var/lib/kelvard");
  return p;
}
std::string PalCommonAppDataDir() { return PalRootPath("var/log"); }
std::string PalProgramFilesDir() { return PalRootPath("usr/lib/kelvard"); }

std::string PalUserConfigDir() {
  if (const char* x = getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.config";
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir) + "/.config";
  return "";
}

LONG SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  // The mask drops flag bits above the folder id, so a create flag has no effect here.
  switch (csidl & 0xFF) {
    case CSIDL_COMMON_APPDATA: return CopyOut(PalCommonAppDataDir(), path);
    case CSIDL_PROGRAM_FILES_COMMON: return CopyOut(PalProgramFilesDir(), path);
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA: return CopyOut(PalUserConfigDir(), path);
    default: return E_INVALIDARG;
  }
}

DWORD GetTempPathW(DWORD length, LPWSTR buffer) {
  std::string dir = PalServiceDataDir();
  MakeDirs(dir, 0700);
  std::u16string w = PalUtf8ToUtf16(dir + "/");
  // The size returned here counts the null, the one on success does not: for "/var/lib/kelvard/" a
  // length of 17 returns 18, and a length of 18 returns 17.
  if (w.size() + 1 > length || !buffer) return static_cast<DWORD>(w.size() + 1);
  w.copy(buffer, w.size());
  buffer[w.size()] = 0;
  return static_cast<DWORD>(w.size());
}

std::string PalPathToNative(const std::u16string& path) {
  std::string s = PalUtf16ToUtf8(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string PalPathToNative(LPCWSTR path) { return PalPathToNative(std::u16string(path ? path : u"")); }
