// Helpers of the settings tests: a fresh root with the service key, raw registry access and a
// snapshot of everything under the service key.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/yorbkit/holders.h"
#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "pal/text.h"
#include "pal/types.h"

namespace svcsettest {

inline constexpr char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\kelvard";

// Each test: its own root and an existing service key.
class ServiceKeyRoot {
 public:
  // root_ is a member and so is built before this body runs, which puts the key inside the new
  // root.
  ServiceKeyRoot() {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (key) RegCloseKey(key);
  }
  const std::string& path() const { return root_.path(); }

 private:
  kvtest::ScopedRoot root_;
};

// The caller owns the returned handle and must close it; null means the key could not be opened.
// An empty sub gives the service key itself, and create also makes a missing key.
inline HKEY OpenKey(const std::u16string& sub, bool create = false) {
  std::u16string path = kServiceKey;
  if (!sub.empty()) path += u"\\" + sub;
  HKEY key = nullptr;
  if (create)
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  else
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  return key;
}

// Equality covers the type as well as the bytes, so equal data stored as REG_SZ and as REG_BINARY
// still differs.
struct RawValue {
  DWORD type = 0;
  std::vector<BYTE> data;
  bool operator==(const RawValue&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and calls it to show a value in a failed
// check.
inline void PrintTo(const RawValue& v, std::ostream* os) {
  *os << "type " << v.type << " [";
  // The cast to int makes the stream print numbers instead of characters.
  for (size_t i = 0; i < v.data.size() && i < 64; ++i) *os << (i ? " " : "") << int(v.data[i]);
  if (v.data.size() > 64) *os << " ... (" << v.data.size() << " bytes)";
  *os << "]";
}

// Asks for the size with a null buffer first, then reads the data into a buffer of that size. A
// missing key or value gives false, while an existing value with no data gives true and an empty
// vector.
inline bool GetRaw(const std::u16string& sub, const std::u16string& name, RawValue* out) {
  yorbkit::hkey_holder key(OpenKey(sub));
  if (key.IsInvalid()) return false;
  DWORD size = 0;
  if (RegQueryValueExW(key.Get(), name.c_str(), nullptr, &out->type, nullptr, &size) != ERROR_SUCCESS)
    return false;
  out->data.assign(size, 0);
  return RegQueryValueExW(key.Get(), name.c_str(), nullptr, &out->type, out->data.empty() ? nullptr : out->data.data(),
                          &size) == ERROR_SUCCESS;
}

// Creates the key when it is missing, so a test can plant a value without preparing its path.
inline bool SetRaw(const std::u16string& sub, const std::u16string& name, DWORD type,
                   const std::vector<BYTE>& data) {
  yorbkit::hkey_holder key(OpenKey(sub, true));
  if (key.IsInvalid()) return false;
  // data() of an empty vector may be null, so a zero-length value is written with a valid pointer
  // and length 0.
  static const BYTE kEmpty = 0;
  return RegSetValueExW(key.Get(), name.c_str(), 0, type, data.empty() ? &kEmpty : data.data(),
                        DWORD(data.size())) == ERROR_SUCCESS;
}

// Low byte first, as REG_DWORD data is stored: 33005 is 0x80ED and becomes ED 80 00 00.
inline std::vector<BYTE> Dword(DWORD v) {
  return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}
// UTF-16 with the low byte first plus the two-byte terminator, which counts as data: "Hub" becomes
// 8 bytes.
inline std::vector<BYTE> Sz(std::u16string_view s) {
  std::vector<BYTE> d;
  for (char16_t c : s) d.insert(d.end(), {BYTE(c), BYTE(c >> 8)});
  d.insert(d.end(), {0, 0});
  return d;
}

inline bool SetDword(const std::u16string& sub, const std::u16string& name, DWORD v) {
  return SetRaw(sub, name, REG_DWORD, Dword(v));
}

// An empty needle is never found, so a search for nothing cannot pass as a match. Matches may
// start at any byte, odd offsets included.
inline bool Contains(const std::vector<BYTE>& hay, const std::vector<BYTE>& needle) {
  if (needle.empty() || hay.size() < needle.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + i)) return true;
  return false;
}

// Every value below the service key, by "key path|value name" (names folded to lower case).
using Snapshot = std::map<std::string, RawValue>;

// Records the values of this key, then descends into its subkeys with the prefix grown by one
// folded name. The top prefix is empty, so a value X directly below the service key is stored as
// "|x". Subkeys get an entry of their own, which makes an added or removed empty key visible when
// snapshots are compared.
inline void SnapshotKey(HKEY key, const std::string& prefix, Snapshot* out) {
  for (DWORD i = 0;; ++i) {
    WCHAR name[400];
    DWORD chars = 400;
    DWORD type = 0;
    DWORD size = 0;
    if (RegEnumValueW(key, i, name, &chars, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    RawValue v;
    v.data.assign(size, 0);
    // The first call replaced the capacity with the length of the name, so it has to be restored
    // before the second call.
    chars = 400;
    RegEnumValueW(key, i, name, &chars, nullptr, &v.type, v.data.empty() ? nullptr : v.data.data(), &size);
    (*out)[prefix + "|" + PalUtf16ToUtf8(PalCaseFold(std::u16string(name, chars)))] = v;
  }
  for (DWORD i = 0;; ++i) {
    WCHAR name[400];
    DWORD chars = 400;
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    std::string subName = PalUtf16ToUtf8(PalCaseFold(std::u16string(name, chars)));
    (*out)[prefix + "\\" + subName + "|"] = RawValue{};  // the key itself
    SnapshotKey(sub, prefix + "\\" + subName, out);
    // Closed only after the recursion, which still enumerates through this handle.
    RegCloseKey(sub);
  }
}

// Without a service key the snapshot is empty.
inline Snapshot TakeSnapshot() {
  Snapshot s;
  yorbkit::hkey_holder key(OpenKey(u""));
  if (key.IsValid()) SnapshotKey(key.Get(), "", &s);
  return s;
}

// A settings file that differs from what the crash tests store in everything it carries:
// nickname, port name, rule, TCP port and password settings.
inline constexpr char kOtherSettingsXml[] =
    "<xml version=\"3\"><nickname><devicename><![CDATA[MQBkADYAYgBfADIAXwAxADAAMABfAEEAQgAAAA==]]>"
    "</devicename><deviceinfo><![CDATA[QwBhAG0AAAA=]]></deviceinfo></nickname>"
    "<portname><portnumber iNum=\"9\" /><portnickname><![CDATA[TgBpAG4AZQA=]]></portnickname>"
    "</portname><rule><devicerule Share=\"2\"/></rule>"
    "<tcp port=\"1\"/><sequrity usepassword=\"0\" password=\"other\"/></xml>";

// Runs this test program again with only the tests of `filter`, each (name, value) set in its
// environment; the child's wait status, -1 when it could not be started.
inline int RunSelf(const char* filter, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string arg = std::string("--gtest_filter=") + filter;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Runs after the fork, so the parent's environment stays as it was.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // The link names the running binary, whatever path or folder the tests were started from.
    execl("/proc/self/exe", "test-child", arg.c_str(), nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and buffered output copied from
    // the parent, and the caller sees exit code 127 rather than -1.
    _exit(127);
  }
  int status = 0;
  // This is the raw wait status, to be taken apart with WIFEXITED, WIFSIGNALED and the like: an
  // exit code of 1 arrives as 256 on Linux.
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

}  // namespace svcsettest
