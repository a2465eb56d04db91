// Known folders. Everything lives under one root, $KELVARD_ROOT (default "/"), so tests and
// `make run` keep all state in a folder of their own:
//   registry hive, service temp folder  <root>/var/lib/kelvard   (private, 0700)
//   named-pipe sockets                  <root>/run/kelvard
//   common application data (logs)      <root>/var/log
//   common program files (add-ons)      <root>/usr/lib/kelvard
#pragma once

#include <string>

#include "pal/types.h"

constexpr int CSIDL_COMMON_APPDATA = 0x23;
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x2b;
constexpr int CSIDL_APPDATA = 0x1a;
constexpr int CSIDL_LOCAL_APPDATA = 0x1c;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
constexpr LONG S_OK = 0;
constexpr LONG E_FAIL = (LONG)0x80004005;
constexpr LONG E_INVALIDARG = (LONG)0x80070057;

// The root (no trailing slash; "" for "/"). Read from the environment on every call, so a
// test may set it before it starts the code under test.
std::string PalRootDir();
// <root>/<relative>, the folder made (with parents) when create is true.
std::string PalRootPath(const std::string& relative, bool create = false);
std::string PalPipeDir();          // <root>/run/kelvard
std::string PalServiceDataDir();   // <root>/var/lib/kelvard
std::string PalCommonAppDataDir(); // <root>/var/log
std::string PalProgramFilesDir();  // <root>/usr/lib/kelvard
// The user's own configuration folder: $XDG_CONFIG_HOME, else $HOME/.config, else the home
// folder of the password database plus "/.config"; "" when none is known.
std::string PalUserConfigDir();

// SHGetFolderPathW for the folders above (CSIDL_APPDATA/LOCAL_APPDATA: PalUserConfigDir,
// E_FAIL when it is unknown). The path has no trailing separator.
LONG SHGetFolderPathW(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPWSTR path);
// The service's temporary folder with a trailing separator, as GetTempPathW returns it.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// Where this process's rights (its effective ids) stop it from using an absolute path: the
// first folder on the way it may not enter, or the path itself when it may not use it as
// `mode` says (R_OK, W_OK, X_OK as access() takes them; 0 only to reach it). With `create`,
// a path that does not exist yet must be makeable: the deepest folder on the way that exists
// must be writable. "" when rights are not what stands in the way (the path is usable, or it
// is missing for another reason).
std::string PalPathDeniedAt(const std::string& path, int mode, bool create = false);

// A Win32-style path as the UTF-8 path of the OS: backslashes become slashes.
std::string PalPathToNative(const std::u16string& path);
std::string PalPathToNative(LPCWSTR path);
