// The registry store: Win32 semantics of the calls, names, persistence, access rights,
// change notification (in this process and from others), and groups of changes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pal/handle.h"
#include "pal/registry.h"
#include "pal/registry/checkpoint.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

extern char** environ;

namespace {

constexpr DWORD kDeadlineMs = 10000;  // generous: a change must arrive well within it

std::vector<uint8_t> Sz(std::u16string_view s) {
  std::u16string w(s);
  w.push_back(0);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(w.data());
  return std::vector<uint8_t>(p, p + w.size() * 2);
}

std::vector<uint8_t> Dword(uint32_t v) {
  return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}

LSTATUS Set(HKEY k, const std::u16string& name, DWORD type, const std::vector<uint8_t>& data) {
  return RegSetValueExW(k, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// The value's type and bytes; ERROR_* on failure.
LSTATUS Get(HKEY k, const std::u16string& name, DWORD* type, std::vector<uint8_t>* data) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  data->assign(size, 0);
  rc = RegQueryValueExW(k, name.c_str(), nullptr, type, data->data(), &size);
  data->resize(size);
  return rc;
}

std::vector<std::u16string> SubKeys(HKEY k) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD cch = 256;
    if (RegEnumKeyExW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

std::vector<std::u16string> ValueNames(HKEY k) {
  std::vector<std::u16string> out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[512];
    DWORD cch = 512;
    if (RegEnumValueW(k, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, cch);
  }
  return out;
}

// An owned key handle.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY h) : h_(h) {}
  ~Key() { reset(); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return h_; }
  HKEY* out() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_) RegCloseKey(h_);
    h_ = nullptr;
  }

 private:
  HKEY h_ = nullptr;
};

LSTATUS Create(HKEY root, const std::u16string& path, Key* key, REGSAM sam = KEY_ALL_ACCESS) {
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr,
                         key->out(), nullptr);
}

LSTATUS Open(HKEY root, const std::u16string& path, Key* key, REGSAM sam = KEY_READ) {
  return RegOpenKeyExW(root, path.c_str(), 0, sam, key->out());
}

// A manual-reset event owned by the test.
class Event {
 public:
  Event() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (h_) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

 private:
  HANDLE h_;
};

struct Result {
  int status = -1;
  std::string out;
};

// Runs a program to its end with the test's environment and collects its standard output.
Result RunProgram(const std::vector<std::string>& args) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  Result r;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    ADD_FAILURE() << "cannot start " << args[0];
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

std::string Tool() { return KELVARD_REG_TOOL; }

class RegistryTest : public ::testing::Test {
 protected:
  kvtest::ScopedRoot root_;
};

// ---- names, values, buffers ----

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving) {
  struct Case {
    const char* written;
    const char* lookedUp;
  };
  // ASCII names up to 128 characters fold by a shorter way than longer or other names.
  const std::string at128 = std::string(64, 'K') + std::string(64, 'z');
  const std::string at128Other = std::string(64, 'k') + std::string(64, 'Z');
  const std::string at129 = at128 + "Q", at129Other = at128Other + "q";
  const Case cases[] = {
      {"Software", "SOFTWARE"},
      {"A@Z[`a{z", "a@z[`A{Z"},  // the neighbours of the letters stay themselves
      {at128.c_str(), at128Other.c_str()},
      {at129.c_str(), at129Other.c_str()},
      {"Mixed Ärger", "MIXED ärger"},
      {"Kelvin", "\xE2\x84\xAA" "ELVIN"},  // U+212A KELVIN SIGN folds to k: both ways agree
      {"\xE2\x84\xAA" "ilo", "kILO"},
      {"Quillory (Server)", "quillory (server)"},
      {"Ärger Öl Übel", "ärger öl übel"},
      {"Ключ", "КЛЮЧ"},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 / U+10428, a surrogate pair
      {"ǅemal", "ǆEMAL"},                     // title case folds too
  };
  Key parent;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Names", &parent), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::u16string written = PalU16(c.written), lookedUp = PalU16(c.lookedUp);
    Key k;
    ASSERT_EQ(Create(parent.get(), written, &k), ERROR_SUCCESS);
    ASSERT_EQ(Set(k.get(), written, REG_DWORD, Dword(7)), ERROR_SUCCESS);

    Key again;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(parent.get(), lookedUp.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              again.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    DWORD type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(Get(again.get(), lookedUp, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Dword(7));
    // The names read back as first written.
    EXPECT_THAT(ValueNames(again.get()), ::testing::ElementsAre(written));
  }
  std::vector<std::u16string> keys = SubKeys(parent.get());
  EXPECT_EQ(keys.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_THAT(keys, ::testing::Contains(PalU16(c.written)));
}

TEST_F(RegistryTest, NamesWithSpecialCharactersAreJustNames) {
  Key base;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Odd", &base), ERROR_SUCCESS);
  // ".." and "." are names, not steps up or in place; quotes and SQL text are data.
  const std::u16string keyNames[] = {u"..", u".", u"a\"b'c", u"x' OR '1'='1", u"a/b", u"日本語",
                                     u"%s%n", u" spaced "};
  for (const auto& n : keyNames) {
    Key k;
    ASSERT_EQ(Create(base.get(), n, &k), ERROR_SUCCESS) << PalUtf16ToUtf8(n);
  }
  Key deep;
  ASSERT_EQ(Create(base.get(), u"..\\..\\.", &deep), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(base.get()).size(), std::size(keyNames));
  Key dotdot;
  ASSERT_EQ(Open(base.get(), u"..", &dotdot), ERROR_SUCCESS);
  EXPECT_THAT(SubKeys(dotdot.get()), ::testing::ElementsAre(u".."));

  // Value names may hold backslashes too.
  const std::u16string valueNames[] = {u"back\\slash", u"\\", u"quote\"d", u"..", u"Ünïcødé"};
  for (const auto& n : valueNames) ASSERT_EQ(Set(base.get(), n, REG_SZ, Sz(n)), ERROR_SUCCESS);
  for (const auto& n : valueNames) {
    DWORD type;
    std::vector<uint8_t> data;
    EXPECT_EQ(Get(base.get(), n, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz(n));
  }
  // And nothing else appeared at the root.
  EXPECT_THAT(SubKeys(HKEY_LOCAL_MACHINE), ::testing::ElementsAre(u"Odd"));
}

TEST_F(RegistryTest, BadNamesAndArgumentsAreRefused) {
  Key k;
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"a\\\\b", &k), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"\\a", &k), ERROR_BAD_PATHNAME);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, std::u16string(256, u'k'), &k), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, std::u16string(255, u'k'), &k), ERROR_SUCCESS);
  EXPECT_EQ(Set(k.get(), std::u16string(16384, u'v'), REG_DWORD, Dword(1)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(k.get(), u"v", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  HKEY h;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"v", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"x", 0, KEY_READ, &h), ERROR_NOT_SUPPORTED);
  HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x7777770));
  EXPECT_EQ(RegQueryValueExW(bogus, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
  BYTE buf[4];
  EXPECT_EQ(RegQueryValueExW(k.get(), u"v", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
}

// A failed open or create sets the caller's handle variable to null, whatever it held.
TEST_F(RegistryTest, FailedOpenOrCreateNullsTheResult) {
  Key existing;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Present", &existing), ERROR_SUCCESS);
  const HKEY stale = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x5151));
  struct Case {
    const char* what;
    std::function<LSTATUS(HKEY*)> call;
    LSTATUS want;
  } cases[] = {
      {"open of a missing key",
       [](HKEY* h) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Absent", 0, KEY_READ, h); },
       ERROR_FILE_NOT_FOUND},
      {"open with a leading backslash",
       [](HKEY* h) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Present", 0, KEY_READ, h); },
       ERROR_BAD_PATHNAME},
      {"create with a leading backslash",
       [](HKEY* h) {
         return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"\\New", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, h, nullptr);
       },
       ERROR_BAD_PATHNAME},
      {"create with an unsupported option",
       [](HKEY* h) {
         return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, REG_OPTION_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, h, nullptr);
       },
       ERROR_NOT_SUPPORTED},
      {"open with options", [](HKEY* h) { return RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Present", 1, KEY_READ, h); },
       ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    HKEY h = stale;
    EXPECT_EQ(c.call(&h), c.want) << c.what;
    EXPECT_EQ(h, nullptr) << c.what;
  }
}

TEST_F(RegistryTest, OpenKeysAreCounted) {
  const size_t before = PalRegOpenKeyCount();
  {
    Key a, b;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Count", &a), ERROR_SUCCESS);
    ASSERT_EQ(Open(a.get(), u"", &b), ERROR_SUCCESS);  // a second handle to the same key
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(PalRegOpenKeyCount(), before + 2);
    Key missing;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Nowhere", &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(PalRegOpenKeyCount(), before + 2);
  }
  EXPECT_EQ(PalRegOpenKeyCount(), before);
  // A closed handle stays dead even after new keys are opened.
  HKEY h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Count", 0, KEY_READ, &h), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(h), ERROR_SUCCESS);
  Key other;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Count", &other), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, QueryValueSizesAreInBytes) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Sizes", &k), ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"LogLevel", REG_SZ, Sz(u"10")), ERROR_SUCCESS);

  BYTE buf[16];
  DWORD type = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"LogLevel", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);

  size = 0;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"LogLevel", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);

  size = 6;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"loglevel", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), Sz(u"10"));

  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Missing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);

  // A text written without its terminator comes back as exactly those bytes.
  const std::vector<uint8_t> bare = {'3', 0};
  ASSERT_EQ(Set(k.get(), u"Bare", REG_SZ, bare), ERROR_SUCCESS);
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"Bare", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);
}

TEST_F(RegistryTest, ValuesKeepTypeAndBytes) {
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31 + 7);
  std::vector<uint8_t> multi = Sz(u"one");
  for (uint8_t b : Sz(u"two")) multi.push_back(b);
  multi.push_back(0);
  multi.push_back(0);
  const Case cases[] = {
      {u"dword", REG_DWORD, Dword(0xDEADBEEF)},
      {u"qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"sz", REG_SZ, Sz(u"Quillory ✓")},
      {u"expand", REG_EXPAND_SZ, Sz(u"%TEMP%\\x")},
      {u"multi", REG_MULTI_SZ, multi},
      {u"binary", REG_BINARY, {0, 0xFF, 0, 0x80}},
      {u"empty", REG_BINARY, {}},
      {u"big", REG_BINARY, big},
      {u"", REG_SZ, Sz(u"the default value")},
      {u"odd type", 0x12345, {9}},
  };
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Types", &k), ERROR_SUCCESS);
  for (const auto& c : cases) ASSERT_EQ(Set(k.get(), c.name, c.type, c.data), ERROR_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(PalUtf16ToUtf8(c.name));
    DWORD type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(Get(k.get(), c.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  // A null name is the default value.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, Sz(u"the default value").size());

  // Rewriting changes type and data in place; deleting removes.
  ASSERT_EQ(Set(k.get(), u"DWORD", REG_SZ, Sz(u"now text")), ERROR_SUCCESS);
  DWORD type;
  std::vector<uint8_t> data;
  ASSERT_EQ(Get(k.get(), u"dword", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(RegDeleteValueW(k.get(), u"Dword"), ERROR_SUCCESS);
  EXPECT_EQ(Get(k.get(), u"dword", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(k.get(), u"dword"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Enum", &k), ERROR_SUCCESS);
  for (const char16_t* n : {u"rule10", u"Rule2", u"rule0", u"RULE1", u"Zeta", u"alpha"}) {
    Key sub;
    ASSERT_EQ(Create(k.get(), n, &sub), ERROR_SUCCESS);
  }
  // Subkeys in case-insensitive name order, whatever the creation order.
  EXPECT_THAT(SubKeys(k.get()), ::testing::ElementsAre(u"alpha", u"rule0", u"RULE1", u"rule10",
                                                       u"Rule2", u"Zeta"));
  // Values in the order first written; a rewrite keeps its place.
  for (const char16_t* n : {u"b", u"a", u"c"}) ASSERT_EQ(Set(k.get(), n, REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"A", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  EXPECT_THAT(ValueNames(k.get()), ::testing::ElementsAre(u"b", u"a", u"c"));
  ASSERT_EQ(RegDeleteValueW(k.get(), u"b"), ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"b", REG_DWORD, Dword(3)), ERROR_SUCCESS);
  EXPECT_THAT(ValueNames(k.get()), ::testing::ElementsAre(u"a", u"c", u"b"));

  // Buffer rules of the enumeration calls.
  WCHAR name[4];
  DWORD cch = 4;
  EXPECT_EQ(RegEnumKeyExW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = 4;
  EXPECT_EQ(RegEnumKeyExW(k.get(), 6, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  BYTE data[2];
  DWORD cb = sizeof data, type = 0;
  cch = 4;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 4u);

  DWORD subKeys = 0, maxSub = 0, values = 0, maxValueName = 0, maxValue = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values,
                             &maxValueName, &maxValue, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 6u);
  EXPECT_EQ(maxSub, 6u);  // "rule10"
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxValueName, 1u);
  EXPECT_EQ(maxValue, 4u);
}

// An enumeration by index answers for the key as it is at each call, whatever changed since
// the call before: in this process, in a group, or in another process.
TEST_F(RegistryTest, EnumerationAnswersForTheKeyAsItIsNow) {
  auto tool = [](std::vector<std::string> args) {
    args.insert(args.begin(), Tool());
    return [args](HKEY) { ASSERT_EQ(RunProgram(args).status, 0); };
  };
  struct Case {
    const char* what;
    std::function<void(HKEY)> change;  // made after indices 0 and 1 were read
    DWORD from;                        // the index read next, and on to the end
    std::vector<std::u16string> rest;
  };
  const Case values[] = {
      {"a value added", [](HKEY k) { Set(k, u"d", REG_DWORD, Dword(4)); }, 2, {u"c", u"d"}},
      {"a value before the index deleted", [](HKEY k) { RegDeleteValueW(k, u"a"); }, 1, {u"c"}},
      {"a value after the index deleted", [](HKEY k) { RegDeleteValueW(k, u"c"); }, 2, {}},
      {"a value deleted and written again",
       [](HKEY k) {
         RegDeleteValueW(k, u"b");
         Set(k, u"b", REG_DWORD, Dword(5));
       },
       1, {u"c", u"b"}},
      {"a value rewritten", [](HKEY k) { Set(k, u"A", REG_DWORD, Dword(6)); }, 2, {u"c"}},
      {"a value added in a group",
       [](HKEY k) {
         PalRegGroup group(k);
         Set(k, u"d", REG_DWORD, Dword(4));
         group.Commit();
       },
       2, {u"c", u"d"}},
      {"a value added by another process", tool({"set", "HKLM\\Enum", "d", "REG_DWORD", "4"}), 2,
       {u"c", u"d"}},
      {"a value deleted by another process", tool({"delete", "HKLM\\Enum", "a"}), 1, {u"c"}},
  };
  for (const Case& c : values) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Enum");
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Enum", &k), ERROR_SUCCESS);
    for (const char16_t* n : {u"a", u"b", u"c"}) ASSERT_EQ(Set(k.get(), n, REG_DWORD, Dword(1)), ERROR_SUCCESS);
    std::vector<std::u16string> seen;
    for (DWORD i = 0; i < 2; ++i) {
      WCHAR name[16];
      DWORD cch = 16;
      ASSERT_EQ(RegEnumValueW(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
      seen.emplace_back(name, cch);
    }
    ASSERT_THAT(seen, ::testing::ElementsAre(u"a", u"b"));
    c.change(k.get());
    std::vector<std::u16string> rest;
    for (DWORD i = c.from;; ++i) {
      WCHAR name[16];
      DWORD cch = 16, type = 0, cb = 4;
      BYTE data[4];
      LSTATUS rc = RegEnumValueW(k.get(), i, name, &cch, nullptr, &type, data, &cb);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      EXPECT_EQ(type, REG_DWORD);
      rest.emplace_back(name, cch);
      ASSERT_LE(rest.size(), 4u);
    }
    EXPECT_EQ(rest, c.rest);
  }

  // Subkeys likewise, in name order.
  const Case keys[] = {
      {"a key added before the index", [](HKEY k) { Key n; Create(k, u"a", &n); }, 1, {u"b", u"d"}},
      {"a key added by another process", tool({"set", "HKLM\\EnumKeys\\c", "v", "REG_DWORD", "1"}), 1,
       {u"c", u"d"}},
      {"a key deleted by another process", tool({"delete", "HKLM\\EnumKeys\\b"}), 0, {u"d"}},
  };
  for (const Case& c : keys) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"EnumKeys");
    Key k;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"EnumKeys", &k), ERROR_SUCCESS);
    for (const char16_t* n : {u"d", u"b"}) {
      Key sub;
      ASSERT_EQ(Create(k.get(), n, &sub), ERROR_SUCCESS);
    }
    ASSERT_THAT(SubKeys(k.get()), ::testing::ElementsAre(u"b", u"d"));
    c.change(k.get());
    std::vector<std::u16string> rest;
    for (DWORD i = c.from;; ++i) {
      WCHAR name[16];
      DWORD cch = 16;
      LSTATUS rc = RegEnumKeyExW(k.get(), i, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(rc, ERROR_SUCCESS);
      rest.emplace_back(name, cch);
      ASSERT_LE(rest.size(), 4u);
    }
    EXPECT_EQ(rest, c.rest);
  }

  // A group that added a value and was undone: the value is gone from the enumeration too.
  Key k;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Enum", &k, KEY_ALL_ACCESS), ERROR_SUCCESS);
  const size_t before = ValueNames(k.get()).size();
  {
    PalRegGroup group(k.get());
    ASSERT_EQ(Set(k.get(), u"undone", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(k.get()).size(), before + 1);
  }
  WCHAR name[16];
  DWORD cch = 16;
  EXPECT_EQ(RegEnumValueW(k.get(), static_cast<DWORD>(before), name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  // And a deleted key answers so, not with what it held.
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Enum"), ERROR_SUCCESS);
  cch = 16;
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
}

// ---- access rights and deletion ----

TEST_F(RegistryTest, HandleRightsAreEnforced) {
  {
    Key w;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Rights\\Sub", &w), ERROR_SUCCESS);
    ASSERT_EQ(Set(w.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  }
  Key ro;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Rights", &ro, KEY_READ | KEY_WOW64_64KEY), ERROR_SUCCESS);
  EXPECT_EQ(Set(ro.get(), u"v", REG_DWORD, Dword(2)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(ro.get(), u"v"), ERROR_ACCESS_DENIED);
  Key child;
  EXPECT_EQ(Create(ro.get(), u"New", &child), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(ro.get(), u"Sub", &child, KEY_READ), ERROR_SUCCESS);  // opening is no write
  EXPECT_EQ(RegDeleteTreeW(ro.get(), u"Sub"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(ro.get(), u"Sub"), ERROR_ACCESS_DENIED);
  EXPECT_THAT(SubKeys(ro.get()), ::testing::ElementsAre(u"Sub"));

  Key wo;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Rights\\Sub", &wo, KEY_SET_VALUE), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(wo.get(), u"v", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
  Event ev;
  EXPECT_EQ(RegNotifyChangeKeyValue(wo.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(Set(wo.get(), u"v", REG_DWORD, Dword(3)), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeletingKeys) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Del\\A\\B", &k), ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  Key del;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Del", &del, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(del.get(), u"A"), ERROR_ACCESS_DENIED);  // it has a subkey
  EXPECT_EQ(RegDeleteKeyW(del.get(), u"Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(del.get(), u"a\\b"), ERROR_SUCCESS);
  // The open handle now names a deleted key.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k.get(), u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(Set(k.get(), u"v", REG_DWORD, Dword(1)), ERROR_KEY_DELETED);
  EXPECT_EQ(RegDeleteValueW(k.get(), u"v"), ERROR_KEY_DELETED);
  Key again;
  EXPECT_EQ(Create(k.get(), u"C", &again), ERROR_KEY_DELETED);
  // Re-creating the path makes a new key that the old handle does not reach.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Del\\A\\B", &again), ERROR_SUCCESS);
  EXPECT_EQ(Set(k.get(), u"v", REG_DWORD, Dword(1)), ERROR_KEY_DELETED);

  ASSERT_EQ(Set(del.get(), u"top", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(del.get(), nullptr), ERROR_SUCCESS);  // contents only
  EXPECT_TRUE(SubKeys(del.get()).empty());
  EXPECT_TRUE(ValueNames(del.get()).empty());
  ASSERT_EQ(Create(del.get(), u"X\\Y\\Z", &again), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"DEL"), ERROR_SUCCESS);
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Del", &again), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Del"), ERROR_FILE_NOT_FOUND);
}

// The user's hive is private; the machine hive is readable by every user (the console reads
// its policies) but written by its owner only, and its folder can be passed, not listed.
TEST_F(RegistryTest, HivesLiveWhereExpectedWithTheirModes) {
  Key lm, cu;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Machine", &lm), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_CURRENT_USER, u"User", &cu), ERROR_SUCCESS);
  EXPECT_THAT(SubKeys(HKEY_LOCAL_MACHINE), ::testing::ElementsAre(u"Machine"));
  EXPECT_THAT(SubKeys(HKEY_CURRENT_USER), ::testing::ElementsAre(u"User"));

  struct stat st;
  const std::string lmDir = root_.path() + "/var/lib/kelvard";
  ASSERT_EQ(stat(lmDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ASSERT_EQ(stat((lmDir + "/registry.db" + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << suffix;
  }
  const std::string cuDir = root_.path() + "/home/.config/kelvard";
  ASSERT_EQ(stat(cuDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((cuDir + "/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, DamagedHiveIsReportedAndLeftAlone) {
  // A file that is not a hive: every call fails with a clear code and the file is untouched.
  const std::string dir = root_.path() + "/var/lib/kelvard";
  ASSERT_EQ(mkdir((root_.path() + "/var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root_.path() + "/var/lib").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string garbage(8192, 'G');
  std::ofstream(dir + "/registry.db", std::ios::binary) << garbage;
  Key k;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software", &k), ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software", &k), ERROR_REGISTRY_CORRUPT);
  std::ifstream in(dir + "/registry.db", std::ios::binary);
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, garbage);
  // The other hive is not affected.
  EXPECT_EQ(Create(HKEY_CURRENT_USER, u"Software", &k), ERROR_SUCCESS);
}

// Runs a registry call on a thread of its own: one that never returns ends the test program
// with a message instead of hanging it (it holds the hive, so nothing else could run).
LSTATUS Ends(std::function<LSTATUS()> call) {
  auto task = std::make_shared<std::packaged_task<LSTATUS()>>(std::move(call));
  std::future<LSTATUS> result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    fprintf(stderr, "a registry call on the damaged hive did not return\n");
    std::_Exit(1);
  }
  return result.get();
}

// Runs statements on the hive file through a connection of its own, as a damaged or hand-made
// file would hold them.
void Damage(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Keys whose parents loop (A's parent is B, B's is A; or the root has a parent): writes below
// them, which walk up the parents, and deletions, which walk down, end with their usual
// answers and touch each key once.
TEST_F(RegistryTest, DamagedHiveWhoseParentsLoop) {
  const std::string file = root_.path() + "/var/lib/kelvard/registry.db";
  Key a, b, c;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Loop\\A", &a), ERROR_SUCCESS);
  ASSERT_EQ(Create(a.get(), u"B", &b), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Top", &c), ERROR_SUCCESS);
  Key keep;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Keep", &keep), ERROR_SUCCESS);
  ASSERT_EQ(Set(b.get(), u"before", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(Set(b.get(), u"text", REG_BINARY, Dword(1)), ERROR_SUCCESS);
  // Names are kept as UTF-16LE: x'4100' is "A". The value's data becomes text, which a hand
  // edit may leave.
  Damage(file,
         "UPDATE keys SET parent = (SELECT id FROM keys WHERE name = x'4200') WHERE name = x'4100';"
         "UPDATE keys SET parent = (SELECT id FROM keys WHERE name = x'54006f007000') WHERE id = 1;"
         "UPDATE vals SET data = 'h\u00e9llo' WHERE name = x'7400650078007400';");

  // Writes walk up: B, A, B...; and Top, the root, Top...
  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(a.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE), ERROR_SUCCESS);
  EXPECT_EQ(Ends([&] { return Set(b.get(), u"after", REG_DWORD, Dword(2)); }), ERROR_SUCCESS);
  EXPECT_TRUE(ev.Signalled(kDeadlineMs));
  EXPECT_EQ(Ends([&] { return Set(c.get(), u"v", REG_DWORD, Dword(3)); }), ERROR_SUCCESS);
  Key d;
  EXPECT_EQ(Ends([&] { return Create(c.get(), u"New", &d); }), ERROR_SUCCESS);
  EXPECT_EQ(Ends([&] {
              PalRegGroup group(b.get());
              LSTATUS rc = Set(b.get(), u"grouped", REG_DWORD, Dword(4));
              return rc == ERROR_SUCCESS ? group.Commit() : rc;
            }),
            ERROR_SUCCESS);

  // The size of data held as text is the bytes a read gives.
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(b.get(), u"text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  std::vector<uint8_t> data;
  ASSERT_EQ(Get(b.get(), u"text", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(std::string(data.begin(), data.end()), "h\xc3\xa9llo");

  // Deletions walk down: A holds B, which holds A.
  EXPECT_EQ(Ends([&] { return RegDeleteTreeW(a.get(), nullptr); }), ERROR_SUCCESS);
  EXPECT_EQ(Set(b.get(), u"v", REG_DWORD, Dword(1)), ERROR_KEY_DELETED);
  EXPECT_TRUE(SubKeys(a.get()).empty());
  EXPECT_TRUE(ValueNames(a.get()).empty());
  EXPECT_EQ(Ends([&] { return RegDeleteTreeW(c.get(), u"New"); }), ERROR_SUCCESS);
  // Top's contents are not the whole hive, though the damage makes the root its child.
  EXPECT_EQ(Ends([&] { return RegDeleteTreeW(c.get(), nullptr); }), ERROR_SUCCESS);
  Key still;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Keep", 0, KEY_READ, still.out()), ERROR_SUCCESS);
  EXPECT_EQ(Set(keep.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
}

// A write that fails in SQLite after it began to change the hive (here a hand-made trigger
// refuses the value's row, after the key's counters were bumped) leaves nothing of itself:
// alone it changes nothing; in a group it loses the group, whose commit then fails, and a
// commit never holds half a write.
TEST_F(RegistryTest, WriteFailingHalfwayLeavesNothingOfItself) {
  const std::string file = root_.path() + "/var/lib/kelvard/registry.db";
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Half", &k), ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"old", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  // x'620061006400' is "bad" as stored (the folded name is UTF-16BE: x'006200610064').
  Damage(file,
         "CREATE TRIGGER refuse BEFORE INSERT ON vals WHEN NEW.name = x'620061006400'"
         " BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  EXPECT_NE(Set(k.get(), u"bad", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  EXPECT_THAT(ValueNames(k.get()), ::testing::ElementsAre(u"old"));

  {
    PalRegGroup group(k.get());
    ASSERT_EQ(group.Status(), ERROR_SUCCESS);
    ASSERT_EQ(Set(k.get(), u"first", REG_DWORD, Dword(3)), ERROR_SUCCESS);
    EXPECT_NE(Set(k.get(), u"bad", REG_DWORD, Dword(4)), ERROR_SUCCESS);
    EXPECT_EQ(Set(k.get(), u"later", REG_DWORD, Dword(5)), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(group.Commit(), ERROR_REGISTRY_IO_FAILED);
  }
  EXPECT_THAT(ValueNames(k.get()), ::testing::ElementsAre(u"old"));
  // A failure before any change (a key that is gone) keeps the group.
  {
    Key gone;
    ASSERT_EQ(Create(k.get(), u"Gone", &gone), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(k.get(), u"Gone"), ERROR_SUCCESS);
    PalRegGroup group(k.get());
    EXPECT_EQ(Set(gone.get(), u"v", REG_DWORD, Dword(6)), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValueW(k.get(), u"missing"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Set(k.get(), u"kept", REG_DWORD, Dword(7)), ERROR_SUCCESS);
    EXPECT_EQ(group.Commit(), ERROR_SUCCESS);
  }
  EXPECT_THAT(ValueNames(k.get()), ::testing::ElementsAre(u"old", u"kept"));
}

// ---- the database file on its own ----

// The bytes of a file, or an empty string when it is absent.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// After a flush of the key or a checkpoint of every hive (as the service host does at a clean
// stop), a copy of registry.db alone, without its log, holds every committed value.
TEST_F(RegistryTest, DatabaseFileAloneHoldsDataAfterFlushOrCheckpoint) {
  struct Case {
    const char* what;
    std::function<void(HKEY)> flush;
    bool logEmptied;
  };
  const Case cases[] = {
      {"RegFlushKey", [](HKEY k) { ASSERT_EQ(RegFlushKey(k), ERROR_SUCCESS); }, false},
      {"PalRegCheckpointAll", [](HKEY) { PalRegCheckpointAll(); }, true},
  };
  const std::vector<uint8_t> big(20000, 0x5a);  // several pages
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::ScopedRoot root;
    const std::string db = root.path() + "/var/lib/kelvard/registry.db";
    {
      Key k;
      ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Kept", &k), ERROR_SUCCESS);
      ASSERT_EQ(Set(k.get(), u"Port", REG_DWORD, Dword(32032)), ERROR_SUCCESS);
      ASSERT_EQ(Set(k.get(), u"Blob", REG_BINARY, big), ERROR_SUCCESS);
      c.flush(k.get());
    }
    if (c.logEmptied) { EXPECT_EQ(FileBytes(db + "-wal").size(), 0u); }
    const std::string copy = FileBytes(db);

    kvtest::ScopedRoot other;  // a fresh root that gets the database file only
    const std::string dir = other.path() + "/var/lib/kelvard";
    ASSERT_EQ(mkdir((other.path() + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((other.path() + "/var/lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::ofstream(dir + "/registry.db", std::ios::binary) << copy;
    Key k;
    ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Software\\Kept", &k), ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(Get(k.get(), u"Port", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Dword(32032));
    ASSERT_EQ(Get(k.get(), u"Blob", &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(data, big);
  }
}

// The log is checkpointed as it grows: writing far more than its bound leaves it bounded.
TEST_F(RegistryTest, LogStaysBoundedUnderManyWrites) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Churn", &k), ERROR_SUCCESS);
  const std::vector<uint8_t> value(64 * 1024, 0x11);
  for (int i = 0; i < 128; ++i) {  // 8 MiB written in all
    ASSERT_EQ(Set(k.get(), u"V" + std::u16string(1, char16_t(u'a' + i % 16)), REG_BINARY, value),
              ERROR_SUCCESS);
  }
  struct stat st;
  const std::string wal = root_.path() + "/var/lib/kelvard/registry.db-wal";
  ASSERT_EQ(stat(wal.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 4 * 1024 * 1024);
}

// ---- notification ----

TEST_F(RegistryTest, ValueChangeWakesWaiterOnce) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Watch", &k), ERROR_SUCCESS);
  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"LogLevel", REG_DWORD, Dword(3)), ERROR_SUCCESS);
  ASSERT_TRUE(ev.Signalled(kDeadlineMs));

  // One-shot: after a reset, a change without re-arming sets nothing; re-arming does.
  ResetEvent(ev.get());
  ASSERT_EQ(Set(k.get(), u"LogLevel", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  Event other;  // a second, re-armed watch on the same key proves the change was processed
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, other.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"LogLevel", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_TRUE(other.Signalled(kDeadlineMs));
  EXPECT_FALSE(ev.Signalled());
}

// Arming a watch resets its event: a signal left over from before does not report a change.
TEST_F(RegistryTest, ArmingResetsTheEvent) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Rearm", &k), ERROR_SUCCESS);
  Event ev;
  SetEvent(ev.get());
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE),
            ERROR_SUCCESS);
  EXPECT_FALSE(ev.Signalled());
  ASSERT_EQ(Set(k.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  EXPECT_TRUE(ev.Signalled(kDeadlineMs));
}

TEST_F(RegistryTest, SubtreeAndFilterDecideWhoWakes) {
  Key w, child;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Tree", &w), ERROR_SUCCESS);
  ASSERT_EQ(Create(w.get(), u"Child\\Grandchild", &child), ERROR_SUCCESS);
  // Watches on the same key, evaluated together at each change.
  Event subtreeValues, directValues, subtreeNames, directNames;
  ASSERT_EQ(RegNotifyChangeKeyValue(w.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, subtreeValues.get(), TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(w.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, directValues.get(), TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(w.get(), TRUE, REG_NOTIFY_CHANGE_NAME, subtreeNames.get(), TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegNotifyChangeKeyValue(w.get(), FALSE, REG_NOTIFY_CHANGE_NAME, directNames.get(), TRUE), ERROR_SUCCESS);

  // A value change two levels down: only the subtree value watch.
  ASSERT_EQ(Set(child.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_TRUE(subtreeValues.Signalled(kDeadlineMs));
  // A key created two levels down: only the subtree name watch.
  Key deeper;
  ASSERT_EQ(Create(child.get(), u"Deeper", &deeper), ERROR_SUCCESS);
  ASSERT_TRUE(subtreeNames.Signalled(kDeadlineMs));
  EXPECT_FALSE(directValues.Signalled());
  EXPECT_FALSE(directNames.Signalled());

  // A direct subkey: the direct name watch; a direct value: the direct value watch.
  Key direct;
  ASSERT_EQ(Create(w.get(), u"Direct", &direct), ERROR_SUCCESS);
  ASSERT_TRUE(directNames.Signalled(kDeadlineMs));
  EXPECT_FALSE(directValues.Signalled());
  ASSERT_EQ(Set(w.get(), u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  ASSERT_TRUE(directValues.Signalled(kDeadlineMs));
}

TEST_F(RegistryTest, DeletingWatchedKeyWakesAndReArmingFails) {
  Key parent, watched;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Policies", &parent), ERROR_SUCCESS);
  ASSERT_EQ(Create(parent.get(), u"Logging", &watched, KEY_READ), ERROR_SUCCESS);
  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(watched.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(parent.get(), u"Logging"), ERROR_SUCCESS);
  ASSERT_TRUE(ev.Signalled(kDeadlineMs));
  ResetEvent(ev.get());
  EXPECT_EQ(RegNotifyChangeKeyValue(watched.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE),
            ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, ClosingWatchedHandleWakesAndEventMayBeClosedEarly) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Closing", &k), ERROR_SUCCESS);
  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE),
            ERROR_SUCCESS);
  // A caller that closes its event first must not have a stale handle set later.
  HANDLE gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, gone, TRUE),
            ERROR_SUCCESS);
  CloseHandle(gone);
  k.reset();
  EXPECT_TRUE(ev.Signalled());

  EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), FALSE),
            ERROR_NOT_SUPPORTED);
  EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, 0, ev.get(), TRUE), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE),
            ERROR_INVALID_PARAMETER);
}

// ---- groups ----

void WriteRules(HKEY service, int count, uint32_t tag) {
  LSTATUS rc = RegDeleteTreeW(service, u"Rules");
  ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
  for (int i = 0; i < count; ++i) {
    Key r;
    std::u16string name = u"Rules\\Rule" + PalU16(std::to_string(i));
    ASSERT_EQ(Create(service, name, &r), ERROR_SUCCESS);
    ASSERT_EQ(Set(r.get(), u"Version", REG_DWORD, Dword(tag)), ERROR_SUCCESS);
  }
  ASSERT_EQ(Set(service, u"NumOfRules", REG_BINARY, Dword(static_cast<uint32_t>(count))), ERROR_SUCCESS);
}

// The rule keys as (name, Version) texts, for comparison.
std::vector<std::string> ReadRules(HKEY service) {
  std::vector<std::string> out;
  Key rules;
  if (Open(service, u"Rules", &rules) != ERROR_SUCCESS) return out;
  for (const auto& n : SubKeys(rules.get())) {
    Key r;
    DWORD type;
    std::vector<uint8_t> data;
    if (Open(rules.get(), n, &r) != ERROR_SUCCESS || Get(r.get(), u"Version", &type, &data) != ERROR_SUCCESS ||
        data.size() != 4) {
      out.push_back(PalUtf16ToUtf8(n) + "=?");
      continue;
    }
    uint32_t v;
    memcpy(&v, data.data(), 4);
    out.push_back(PalUtf16ToUtf8(n) + "=" + std::to_string(v));
  }
  return out;
}

TEST_F(RegistryTest, GroupCommitsAllOrNothing) {
  Key svc;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Service", &svc), ERROR_SUCCESS);
  WriteRules(svc.get(), 3, 1);
  const auto before = ReadRules(svc.get());
  ASSERT_EQ(before.size(), 3u);

  {  // abandoned: the destructor aborts
    PalRegGroup group(svc.get());
    ASSERT_EQ(group.Status(), ERROR_SUCCESS);
    WriteRules(svc.get(), 2, 2);
    EXPECT_EQ(ReadRules(svc.get()).size(), 2u);  // the group sees its own changes
  }
  EXPECT_EQ(ReadRules(svc.get()), before);

  {  // an inner group undone, the outer kept
    PalRegGroup outer(svc.get());
    WriteRules(svc.get(), 1, 3);
    ASSERT_EQ(PalRegBeginGroup(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    WriteRules(svc.get(), 5, 4);
    ASSERT_EQ(PalRegAbortGroup(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    ASSERT_EQ(outer.Commit(), ERROR_SUCCESS);
    EXPECT_EQ(outer.Commit(), ERROR_INVALID_STATE);
  }
  EXPECT_THAT(ReadRules(svc.get()), ::testing::ElementsAre("Rule0=3"));
  EXPECT_EQ(PalRegCommitGroup(HKEY_LOCAL_MACHINE), ERROR_INVALID_STATE);
}

// A watcher of a subtree wakes after a group that changed something below it, however the
// group went: a watch its own thread armed in the middle, an inner group undone, a key created
// in an undone group whose id a new key then gets.
TEST_F(RegistryTest, GroupsWakeSubtreeWatchers) {
  Key top, a, b;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"W\\A", &a), ERROR_SUCCESS);
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"W\\B", &b), ERROR_SUCCESS);
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"W", &top, KEY_ALL_ACCESS), ERROR_SUCCESS);
  Key deep;
  ASSERT_EQ(Create(a.get(), u"Deep", &deep), ERROR_SUCCESS);

  {  // armed by the group's own thread after a first change below
    PalRegGroup group(top.get());
    ASSERT_EQ(Set(deep.get(), u"first", REG_DWORD, Dword(1)), ERROR_SUCCESS);
    Event ev;
    ASSERT_EQ(RegNotifyChangeKeyValue(top.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE), ERROR_SUCCESS);
    ASSERT_EQ(Set(deep.get(), u"second", REG_DWORD, Dword(2)), ERROR_SUCCESS);
    ASSERT_EQ(group.Commit(), ERROR_SUCCESS);
    EXPECT_TRUE(ev.Signalled(kDeadlineMs));
  }
  {  // an inner group's change undone, then another change below
    Event ev;
    ASSERT_EQ(RegNotifyChangeKeyValue(top.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE), ERROR_SUCCESS);
    PalRegGroup outer(top.get());
    {
      PalRegGroup inner(top.get());
      ASSERT_EQ(Set(deep.get(), u"undone", REG_DWORD, Dword(3)), ERROR_SUCCESS);
    }
    ASSERT_EQ(Set(deep.get(), u"kept", REG_DWORD, Dword(4)), ERROR_SUCCESS);
    ASSERT_EQ(outer.Commit(), ERROR_SUCCESS);
    EXPECT_TRUE(ev.Signalled(kDeadlineMs));
  }
  {  // a key created and written in an undone group; then one under B
    Event underA, underB;
    {
      PalRegGroup group(top.get());
      Key x;
      ASSERT_EQ(Create(a.get(), u"X", &x), ERROR_SUCCESS);
      ASSERT_EQ(Set(x.get(), u"v", REG_DWORD, Dword(5)), ERROR_SUCCESS);
    }
    ASSERT_EQ(RegNotifyChangeKeyValue(a.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, underA.get(), TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegNotifyChangeKeyValue(b.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, underB.get(), TRUE), ERROR_SUCCESS);
    PalRegGroup group(top.get());
    Key y;
    ASSERT_EQ(Create(b.get(), u"Y", &y), ERROR_SUCCESS);
    ASSERT_EQ(Set(y.get(), u"v", REG_DWORD, Dword(6)), ERROR_SUCCESS);
    ASSERT_EQ(group.Commit(), ERROR_SUCCESS);
    EXPECT_TRUE(underB.Signalled(kDeadlineMs));
    // The watcher looks at every watch of the hive in one pass: A's is settled by now.
    EXPECT_FALSE(underA.Signalled());
  }
}

TEST_F(RegistryTest, ThreadsSeeWholeGroups) {
  Key svc;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Service", &svc), ERROR_SUCCESS);
  WriteRules(svc.get(), 4, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    Key mine;
    if (Open(HKEY_LOCAL_MACHINE, u"Service", &mine) != ERROR_SUCCESS) return;
    while (!stop.load() || reads.load() == 0) {
      PalRegGroup snapshot(mine.get());
      std::vector<std::string> rules = ReadRules(mine.get());
      snapshot.Commit();
      ++reads;
      std::string tag = rules.empty() ? "" : rules[0].substr(rules[0].find('='));
      bool whole = rules.size() == 4;
      for (const auto& r : rules) whole = whole && r.substr(r.find('=')) == tag;
      if (!whole) ++torn;
    }
  });
  for (uint32_t round = 1; round <= 30; ++round) {
    PalRegGroup group(svc.get());
    ASSERT_EQ(group.Status(), ERROR_SUCCESS);
    WriteRules(svc.get(), 4, round);
    ASSERT_EQ(group.Commit(), ERROR_SUCCESS);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_THAT(ReadRules(svc.get()), ::testing::Each(::testing::EndsWith("=30")));
}

TEST_F(RegistryTest, ManyThreadsWriteWatchAndDeleteTogether) {
  // Each thread works in a key of its own under one shared parent that a watcher of the whole
  // tree keeps re-arming on; the shared parent sees every thread's changes.
  Key shared;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Shared", &shared), ERROR_SUCCESS);
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    Event ev;
    while (!done.load()) {
      if (RegNotifyChangeKeyValue(shared.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
                                  ev.get(), TRUE) != ERROR_SUCCESS) {
        ++failures;
        return;
      }
      WaitForSingleObject(ev.get(), 50);
      ResetEvent(ev.get());
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::u16string mine = u"Shared\\T" + PalU16(std::to_string(t));
      for (int r = 0; r < kRounds; ++r) {
        Key k;
        if (Create(HKEY_LOCAL_MACHINE, mine + u"\\R" + PalU16(std::to_string(r % 4)), &k) != ERROR_SUCCESS ||
            Set(k.get(), u"v", REG_DWORD, Dword(static_cast<uint32_t>(r))) != ERROR_SUCCESS) {
          ++failures;
        }
        if (r % 4 == 3 && RegDeleteTreeW(HKEY_LOCAL_MACHINE, mine.c_str()) != ERROR_SUCCESS) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(SubKeys(shared.get()).empty());  // every thread ended by deleting its key
}

TEST_F(RegistryTest, GroupIsSeenWholeByOtherProcessesAndNotifiesAfterCommit) {
  Key svc;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"System\\Svc", &svc), ERROR_SUCCESS);
  WriteRules(svc.get(), 3, 1);
  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(svc.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
                                    ev.get(), TRUE),
            ERROR_SUCCESS);
  const std::string dumpBefore = RunProgram({Tool(), "dump", "HKLM\\System\\Svc"}).out;
  ASSERT_THAT(dumpBefore, ::testing::HasSubstr("Rule2"));

  PalRegGroup group(svc.get());
  ASSERT_EQ(group.Status(), ERROR_SUCCESS);
  WriteRules(svc.get(), 1, 9);
  // Another process reads the old group in full while this one is open.
  Result mid = RunProgram({Tool(), "dump", "HKLM\\System\\Svc"});
  EXPECT_EQ(mid.status, 0);
  EXPECT_EQ(mid.out, dumpBefore);
  EXPECT_FALSE(ev.Signalled());
  ASSERT_EQ(group.Commit(), ERROR_SUCCESS);
  ASSERT_TRUE(ev.Signalled(kDeadlineMs));
  Result after = RunProgram({Tool(), "get", "HKLM\\System\\Svc\\Rules\\Rule0", "Version"});
  EXPECT_EQ(after.out, "REG_DWORD 9 (0x00000009)\n");
  EXPECT_EQ(RunProgram({Tool(), "get", "HKLM\\System\\Svc\\Rules\\Rule1", "Version"}).status, 1);
}

TEST_F(RegistryTest, ChildKilledInsideGroupLeavesOldGroup) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The parent has not opened the hive: the child starts with no SQLite state of ours.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    HKEY svc;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Svc", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &svc,
                        nullptr) != ERROR_SUCCESS) {
      _exit(3);
    }
    WriteRules(svc, 4, 1);
    if (PalRegBeginGroup(svc) != ERROR_SUCCESS) _exit(4);
    WriteRules(svc, 2, 2);  // half of a new group: old rules deleted, new ones written
    if (write(ready[1], "x", 1) != 1) _exit(5);
    for (;;) pause();
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(ws));

  Key svc;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, u"Svc", &svc, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_THAT(ReadRules(svc.get()), ::testing::ElementsAre("Rule0=1", "Rule1=1", "Rule2=1", "Rule3=1"));
  DWORD type;
  std::vector<uint8_t> data;
  ASSERT_EQ(Get(svc.get(), u"NumOfRules", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Dword(4));
  // And the hive is writable again: the dead writer's lock is gone.
  WriteRules(svc.get(), 1, 5);
  EXPECT_THAT(ReadRules(svc.get()), ::testing::ElementsAre("Rule0=5"));
}

// ---- other processes ----

TEST_F(RegistryTest, SecondProcessSeesWritesAndWakesWaiter) {
  Key k;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Verdanto\\Quillory (Server)", &k), ERROR_SUCCESS);
  ASSERT_EQ(Set(k.get(), u"LogLevel", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  Result r = RunProgram({Tool(), "get", "HKLM\\software\\verdanto\\quillory (server)", "loglevel"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "REG_DWORD 2 (0x00000002)\n");

  Event ev;
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev.get(), TRUE),
            ERROR_SUCCESS);
  r = RunProgram({Tool(), "set", "HKLM\\SOFTWARE\\Verdanto\\Quillory (Server)", "LogLevel", "REG_DWORD", "3"});
  ASSERT_EQ(r.status, 0);
  ASSERT_TRUE(ev.Signalled(kDeadlineMs));
  DWORD type;
  std::vector<uint8_t> data;
  ASSERT_EQ(Get(k.get(), u"LogLevel", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Dword(3));

  // Deleted by another process: the waiter wakes and the handle is dead.
  ResetEvent(ev.get());
  ASSERT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_NAME, ev.get(), TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RunProgram({Tool(), "delete", "HKLM\\SOFTWARE\\Verdanto"}).status, 0);
  ASSERT_TRUE(ev.Signalled(kDeadlineMs));
  EXPECT_EQ(RegNotifyChangeKeyValue(k.get(), FALSE, REG_NOTIFY_CHANGE_NAME, ev.get(), TRUE), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, ToolDumpsAsAPersonReadsIt) {
  Key svc, alias, rule;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard", &svc), ERROR_SUCCESS);
  ASSERT_EQ(Set(svc.get(), u"PortNumber", REG_DWORD, Dword(33000)), ERROR_SUCCESS);
  ASSERT_EQ(Set(svc.get(), u"NumOfRules", REG_BINARY, Dword(1)), ERROR_SUCCESS);
  ASSERT_EQ(Set(svc.get(), u"Big", REG_QWORD, {1, 0, 0, 0, 1, 0, 0, 0}), ERROR_SUCCESS);
  ASSERT_EQ(Create(svc.get(), u"AliasSettings", &alias), ERROR_SUCCESS);
  ASSERT_EQ(Set(alias.get(), u"AliasOfThisComputer", REG_SZ, Sz(u"Büro \"3\"")), ERROR_SUCCESS);
  std::vector<uint8_t> multi = Sz(u"a");
  for (uint8_t b : Sz(u"b c")) multi.push_back(b);
  multi.push_back(0);
  multi.push_back(0);
  ASSERT_EQ(Set(alias.get(), u"List", REG_MULTI_SZ, multi), ERROR_SUCCESS);
  ASSERT_EQ(Create(svc.get(), u"Rules\\Rule0", &rule), ERROR_SUCCESS);
  std::vector<uint8_t> blob(20);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(Set(rule.get(), u"DeviceRule", REG_BINARY, blob), ERROR_SUCCESS);
  ASSERT_EQ(Set(rule.get(), u"", REG_SZ, {'x', 0}), ERROR_SUCCESS);

  Result r = RunProgram({Tool(), "dump", "HKLM\\System\\CurrentControlSet\\Services\\kelvard"});
  ASSERT_EQ(r.status, 0);
  const char* expected =
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\kelvard]\n"
      "\"PortNumber\" = REG_DWORD 33000 (0x000080e8)\n"
      "\"NumOfRules\" = REG_BINARY (4 bytes)\n"
      "    01 00 00 00\n"
      "\"Big\" = REG_QWORD 4294967297 (0x0000000100000001)\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\kelvard\\AliasSettings]\n"
      "\"AliasOfThisComputer\" = REG_SZ \"Büro \\\"3\\\"\"\n"
      "\"List\" = REG_MULTI_SZ \"a\", \"b c\"\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\kelvard\\Rules]\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\kelvard\\Rules\\Rule0]\n"
      "\"DeviceRule\" = REG_BINARY (20 bytes)\n"
      "    00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
      "    10 11 12 13\n"
      "@ = REG_SZ \"x\" (no terminator)\n"
      "\n";
  EXPECT_EQ(r.out, expected);
  std::ofstream(kvtest::ArtifactsDir() + "/kelvard-reg-dump.txt") << r.out;

  EXPECT_EQ(RunProgram({Tool(), "get", "HKLM\\Nowhere", "x"}).status, 1);
  EXPECT_EQ(RunProgram({Tool(), "set", "HKLM\\X", "v", "REG_DWORD", "4294967296"}).status, 2);
  EXPECT_EQ(RunProgram({Tool(), "frobnicate"}).status, 2);
  ASSERT_EQ(RunProgram({Tool(), "set", "HKLM\\X", "v", "REG_BINARY", "de ad be ef"}).status, 0);
  EXPECT_EQ(RunProgram({Tool(), "get", "HKLM\\X", "v"}).out, "REG_BINARY (4 bytes)\n    de ad be ef\n");
  ASSERT_EQ(RunProgram({Tool(), "delete", "HKLM\\X", "v"}).status, 0);
  EXPECT_EQ(RunProgram({Tool(), "get", "HKLM\\X", "v"}).status, 1);
}

}  // namespace
