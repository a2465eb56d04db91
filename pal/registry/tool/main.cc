// kelvard-reg: reads and changes the registry hives from the command line, for installation
// steps, administrators and tests.
//
//   kelvard-reg get    <key> [<value>]
//   kelvard-reg set    <key> <value> <type> <data>...
//   kelvard-reg delete <key> [<value>]
//   kelvard-reg dump   [<key>]
//
// A key is written with its root first: "HKLM\System\CurrentControlSet\Services\kelvard"
// (HKLM or HKEY_LOCAL_MACHINE, HKCU or HKEY_CURRENT_USER). The value name "" (or "@") is the
// key's default value. Exit status: 0 done, 1 failed (not found, access denied, ...), 2 usage.
#include <stdio.h>
#include <stdlib.h>
#include <errno.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "pal/registry.h"
#include "pal/text.h"

namespace {

// Run sends this text to stdout with status 0 when help is asked for; Usage sends it to stderr
// with status 2.
const char kUsage[] =
    "usage: kelvard-reg get    <key> [<value>]\n"
    "       kelvard-reg set    <key> <value> <type> <data>...\n"
    "       kelvard-reg delete <key> [<value>]\n"
    "       kelvard-reg dump   [<key>]\n"
    "\n"
    "  <key>    the root, then the path: HKLM\\System\\CurrentControlSet\\Services\\kelvard\n"
    "           (roots: HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER)\n"
    "  <value>  a value name; \"\" or @ is the default value\n"
    "  <type>   REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (one argument per string),\n"
    "           REG_DWORD, REG_QWORD (decimal or 0x hexadecimal), REG_BINARY (hex bytes)\n"
    "\n"
    "  get without a value prints every value of the key; delete without a value deletes\n"
    "  the key with all its subkeys; dump prints the key, its values and all subkeys\n"
    "  (the whole HKLM hive when no key is given).\n";

// A key argument split by ParseKey: the predefined root handle goes to the registry calls, and the
// printable name goes into messages and dump titles.
struct KeyName {
  HKEY root;
  std::string rootName;  // as printed
  std::u16string path;   // below the root, "" for the root itself
};

// The error number is appended even for codes with a text of their own, so codes that share the
// "failed" fallback can still be told apart.
std::string ErrorText(LSTATUS rc) {
  const char* text;
  switch (rc) {
    case ERROR_FILE_NOT_FOUND: text = "not found"; break;
    case ERROR_ACCESS_DENIED: text = "access denied"; break;
    case ERROR_INVALID_PARAMETER: text = "invalid name or argument"; break;
    case ERROR_KEY_DELETED: text = "the key was deleted"; break;
    case ERROR_BUSY: text = "the registry is busy"; break;
    case ERROR_REGISTRY_CORRUPT: text = "the registry database is damaged"; break;
    case ERROR_REGISTRY_IO_FAILED: text = "the registry database cannot be read or written"; break;
    case ERROR_DISK_FULL: text = "the disk is full"; break;
    case ERROR_NOT_SUPPORTED: text = "not supported"; break;
    default: text = "failed"; break;
  }
  char buf[160];
  snprintf(buf, sizeof buf, "%s (error %ld)", text, static_cast<long>(rc));
  return buf;
}

// Splits at the first backslash and matches the root without regard to case. "hklm\System" gives
// slash 4, root "HKLM" and path "System". An unknown root returns false and leaves out untouched.
bool ParseKey(const char* arg, KeyName* out) {
  std::string s = arg;
  size_t slash = s.find('\\');
  std::string root = s.substr(0, slash);
  // toupper is undefined for negative values other than EOF, so bytes from 0x80 up must pass
  // through unsigned char first.
  for (char& c : root) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    out->root = HKEY_LOCAL_MACHINE;
    out->rootName = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    out->root = HKEY_CURRENT_USER;
    out->rootName = "HKEY_CURRENT_USER";
  } else {
    return false;
  }
  // With no backslash, substr above took the whole argument as the root, and the path is empty.
  // "HKLM\" also ends with an empty path, which means the root itself.
  out->path = slash == std::string::npos ? u"" : PalUtf8ToUtf16(s.substr(slash + 1));
  return true;
}

std::u16string ValueArg(const char* arg) {
  if (strcmp(arg, "@") == 0) return u"";
  return PalUtf8ToUtf16(arg);
}

// Works on the UTF-8 bytes, escaping quotes, backslashes and control characters so that a name or
// text stays on one output line: a line feed comes out as \x0a.
std::string Quote(std::u16string_view text) {
  std::string out = "\"";
  for (char c : PalUtf16ToUtf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast keeps the bytes of multi-byte UTF-8 characters out of this branch. Where char is
      // signed they are negative and would otherwise count as below 0x20.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The default value prints as a bare @, while a value really named @ prints with quotes, so the
// two differ in the output.
std::string ValueLabel(const std::u16string& name) { return name.empty() ? "@" : Quote(name); }

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    // Types without a name here still print, with their number in hexadecimal.
    default: {
      char buf[32];
      snprintf(buf, sizeof buf, "type 0x%x", type);
      return buf;
    }
  }
}

// Hex bytes, 16 to a line; lines after the first start with indent.
std::string Hex(const std::vector<uint8_t>& data, const std::string& indent) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    // Byte 16 starts a new line, byte 17 gets a space before it, and byte 0 gets neither, so there
    // is no trailing separator.
    if (i && i % 16 == 0) out += "\n" + indent;
    else if (i) out += ' ';
    snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

// Copies raw bytes into UTF-16 units instead of casting the pointer, since a byte buffer promises
// no alignment for char16_t. An odd last byte would be dropped, so Describe checks for an even
// size before calling.
std::u16string Units(const std::vector<uint8_t>& data) {
  std::u16string s(data.size() / 2, u'\0');
  if (!s.empty()) memcpy(s.data(), data.data(), s.size() * 2);
  return s;
}

// The data as a person reads it: texts quoted, numbers in decimal and hexadecimal, anything
// else (or a value whose size does not fit its type) as hex bytes with its size.
std::string Describe(DWORD type, const std::vector<uint8_t>& data, const std::string& indent) {
  std::string t = TypeName(type);
  char buf[96];
  // The size is checked with the type because stored data need not match it. A REG_DWORD of 3
  // bytes falls through to the hex form at the end, and memcpy never reads past the data.
  if (type == REG_DWORD && data.size() == 4) {
    uint32_t v;
    memcpy(&v, data.data(), 4);
    snprintf(buf, sizeof buf, " %" PRIu32 " (0x%08" PRIx32 ")", v, v);
    return t + buf;
  }
  if (type == REG_QWORD && data.size() == 8) {
    uint64_t v;
    memcpy(&v, data.data(), 8);
    snprintf(buf, sizeof buf, " %" PRIu64 " (0x%016" PRIx64 ")", v, v);
    return t + buf;
  }
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && data.size() % 2 == 0) {
    std::u16string s = Units(data);
    // One final zero is the normal terminator and is removed before searching for others. "ab\0"
    // prints as "ab"; "a\0b\0" becomes "a\0b", prints as "a" and is marked as followed by more
    // data.
    bool terminated = !s.empty() && s.back() == 0;
    if (terminated) s.pop_back();
    size_t zero = s.find(u'\0');
    // When no zero is left, zero is npos and substr takes the whole text.
    std::string out = t + " " + Quote(s.substr(0, zero));
    if (zero != std::u16string::npos) out += " (followed by more data)";
    else if (!terminated) out += " (no terminator)";
    return out;
  }
  if (type == REG_MULTI_SZ && data.size() % 2 == 0) {
    std::u16string s = Units(data);
    std::string out = t;
    size_t pos = 0;
    bool first = true;
    // Each round takes one string up to its zero. For "a\0bc\0\0" the strings start at 0 and 2,
    // then pos 5 is itself a zero and ends the list.
    while (pos < s.size()) {
      size_t end = s.find(u'\0', pos);
      if (end == pos) break;  // the closing empty string
      // A last string without a terminator runs to the end of the data; pos then becomes size + 1
      // and the loop stops.
      if (end == std::u16string::npos) end = s.size();
      out += first ? " " : ", ";
      out += Quote(std::u16string_view(s).substr(pos, end - pos));
      first = false;
      pos = end + 1;
    }
    if (first) out += " (empty)";
    return out;
  }
  snprintf(buf, sizeof buf, " (%zu bytes)", data.size());
  std::string out = t + buf;
  // The first hex line gets its indent here, and Hex adds the same indent to the lines after it.
  if (!data.empty()) out += "\n" + indent + Hex(data, indent);
  return out;
}

// Asks for the size first, then reads. The value can grow between the two calls, so the read
// repeats until the buffer is large enough. On failure the error is returned and data must not be
// used.
LSTATUS ReadValue(HKEY key, const std::u16string& name, DWORD* type, std::vector<uint8_t>* data) {
  DWORD size = 0;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  // ERROR_MORE_DATA from the read below leaves the needed size in size, so the next round resizes
  // to it and tries again.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    data->resize(size);
    // An empty value needs no second call: type is already set by the query and data has been
    // resized to nothing.
    if (size == 0) return ERROR_SUCCESS;
    rc = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
    if (rc == ERROR_SUCCESS) {
      // The value may have shrunk since its size was asked, so the buffer is cut to the bytes
      // really read.
      data->resize(size);
      return rc;
    }
  }
  return rc;
}

// Walks the values of an open key in order.
template <class F>
LSTATUS ForEachValue(HKEY key, F&& f) {
  DWORD count = 0, maxName = 0, maxData = 0;
  LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &count, &maxName, &maxData, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  // The end comes from ERROR_NO_MORE_ITEMS, not from count, so the loop does not depend on a count
  // that another process may have made stale.
  for (DWORD i = 0;; ++i) {
    // maxName does not include the terminating zero, but the buffer passed to RegEnumValueW must
    // have room for it.
    std::u16string name(maxName + 1, u'\0');
    std::vector<uint8_t> data(maxData ? maxData : 1);
    // Both sizes are set again for each value, because the call replaces the buffer capacity with
    // the actual length.
    DWORD cch = static_cast<DWORD>(name.size());
    DWORD cb = static_cast<DWORD>(data.size());
    DWORD type = 0;
    rc = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc == ERROR_MORE_DATA) {  // changed under us: ask again with the new sizes
      rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                            &maxName, &maxData, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) return rc;
      // Cancels the ++i of the loop so that the same index is read again. At index 0 the unsigned
      // counter wraps around and comes back to 0.
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    // cch comes back without the terminator, so this removes it together with the unused room.
    name.resize(cch);
    data.resize(cb);
    f(name, type, data);
  }
}

// Prints the key's title and values, then a blank line, then each subkey the same way, depth
// first. The first error stops the whole walk, leaving what was already printed; the caller keeps
// ownership of key.
LSTATUS Dump(HKEY key, const std::string& title) {
  printf("[%s]\n", title.c_str());
  LSTATUS rc = ForEachValue(key, [](const std::u16string& name, DWORD type,
                                    const std::vector<uint8_t>& data) {
    std::string label = ValueLabel(name);
    printf("%s = %s\n", label.c_str(), Describe(type, data, "    ").c_str());
  });
  if (rc != ERROR_SUCCESS) return rc;
  printf("\n");
  for (DWORD i = 0;; ++i) {
    // Registry key names are limited to 255 characters, so 256 units hold any name with its
    // terminator.
    WCHAR name[256];
    DWORD cch = 256;
    rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    HKEY sub;
    rc = RegOpenKeyExW(key, std::u16string(name, cch).c_str(), 0, KEY_READ, &sub);
    if (rc == ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
    if (rc != ERROR_SUCCESS) return rc;
    rc = Dump(sub, title + "\\" + PalUtf16ToUtf8(std::u16string_view(name, cch)));
    // Closed before rc is checked, so a failure deeper down does not leave handles open on the way
    // back up.
    RegCloseKey(sub);
    if (rc != ERROR_SUCCESS) return rc;
  }
}

// Accepts a whole argument as a number no larger than max, and writes out only on success.
bool ParseUnsigned(const char* s, uint64_t max, uint64_t* out) {
  // strtoull would itself accept a sign or leading space, and would turn "-1" into the largest
  // 64-bit value.
  if (!*s || *s == '-' || *s == '+' || *s == ' ') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would look
  // like a failure here.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(s, &end, 0);
  // Three checks: errno catches numbers beyond 64 bits, *end catches trailing text as in "12z",
  // and max catches 4294967296 for a REG_DWORD.
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// Turns the command-line arguments into the bytes to store. data must come in empty, since several
// branches append to it; after a false return, regType and data may be partly filled and must be
// ignored.
bool ParseData(const std::string& type, char** args, int count, DWORD* regType,
               std::vector<uint8_t>* data) {
  // Appends one string as UTF-16 together with its terminator, which counts as part of the stored
  // size: "ab" takes 6 bytes.
  auto text = [&](const char* a) {
    std::u16string w = PalUtf8ToUtf16(a);
    w.push_back(u'\0');
    const uint8_t* p = reinterpret_cast<const uint8_t*>(w.data());
    data->insert(data->end(), p, p + w.size() * 2);
  };
  uint64_t v;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    if (count != 1) return false;
    *regType = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    text(args[0]);
  } else if (type == "REG_MULTI_SZ") {
    *regType = REG_MULTI_SZ;
    for (int i = 0; i < count; ++i) {
      if (!*args[i]) return false;  // an empty string would end the list
      text(args[i]);
    }
    // The empty string adds the single zero that closes the list. The arguments "a" and "b" give
    // a, 0, b, 0, 0: five units, 10 bytes.
    text("");
  } else if (type == "REG_DWORD") {
    if (count != 1 || !ParseUnsigned(args[0], UINT32_MAX, &v)) return false;
    *regType = REG_DWORD;
    // Narrowed to a 32-bit variable first, so that the four bytes copied are the whole value
    // whatever the byte order.
    uint32_t d = static_cast<uint32_t>(v);
    data->assign(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 4);
  } else if (type == "REG_QWORD") {
    if (count != 1 || !ParseUnsigned(args[0], UINT64_MAX, &v)) return false;
    *regType = REG_QWORD;
    data->assign(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
  } else if (type == "REG_BINARY") {
    *regType = REG_BINARY;
    std::string hex;
    // The arguments are joined before pairing, so "de:ad" "be" and "deadbe" give the same three
    // bytes, and a pair may even span two arguments.
    for (int i = 0; i < count; ++i) hex += args[i];
    std::string digits;
    for (char c : hex) {
      if (isxdigit(static_cast<unsigned char>(c))) digits += c;
      else if (c != ' ' && c != ',' && c != ':') return false;
    }
    // Two digits make one byte, so an odd count is refused rather than padded.
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
      data->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
  } else {
    return false;
  }
  return true;
}

// Returns the exit status for a failed operation, so callers can print the message and return in
// one statement.
int Fail(const std::string& what, LSTATUS rc) {
  fprintf(stderr, "kelvard-reg: %s: %s\n", what.c_str(), ErrorText(rc).c_str());
  return 1;
}

int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

// Checks the arguments, then runs one command and returns the exit status. Each command tests its
// own argument count; a count that fits none falls through to the usage text at the end.
int Run(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  KeyName key;
  // Only dump may omit the key. The other commands must have one that ParseKey accepts before any
  // registry call is made.
  if (cmd == "dump" && argc == 2) {
    key = {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", u""};
  } else if (argc < 3 || !ParseKey(argv[2], &key)) {
    return Usage();
  }
  // Built from the parsed key, so messages and titles show the long root name even when the short
  // one was typed.
  std::string keyText = key.rootName + (key.path.empty() ? "" : "\\" + PalUtf16ToUtf8(key.path));

  if (cmd == "get" && (argc == 3 || argc == 4)) {
    HKEY h;
    LSTATUS rc = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ, &h);
    if (rc != ERROR_SUCCESS) return Fail(keyText, rc);
    if (argc == 3) {
      rc = ForEachValue(h, [](const std::u16string& name, DWORD type,
                              const std::vector<uint8_t>& data) {
        printf("%s = %s\n", ValueLabel(name).c_str(), Describe(type, data, "    ").c_str());
      });
      RegCloseKey(h);
      return rc == ERROR_SUCCESS ? 0 : Fail(keyText, rc);
    }
    std::u16string name = ValueArg(argv[3]);
    DWORD type = 0;
    std::vector<uint8_t> data;
    rc = ReadValue(h, name, &type, &data);
    // The handle is closed before the result is looked at, so both outcomes release it.
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return Fail(keyText + " " + ValueLabel(name), rc);
    printf("%s\n", Describe(type, data, "    ").c_str());
    return 0;
  }

  // At least six arguments means at least one data argument, so ParseData is never called with a
  // count of zero.
  if (cmd == "set" && argc >= 6) {
    std::u16string name = ValueArg(argv[3]);
    DWORD type;
    std::vector<uint8_t> data;
    // The data is parsed before the key is opened, because RegCreateKeyExW creates a missing key
    // and bad data would otherwise leave an empty one behind.
    if (!ParseData(argv[4], argv + 5, argc - 5, &type, &data)) {
      fprintf(stderr, "kelvard-reg: the data does not fit the type %s\n", argv[4]);
      return Usage();
    }
    HKEY h;
    LSTATUS rc = RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return Fail(keyText, rc);
    rc = RegSetValueExW(h, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? 0 : Fail(keyText + " " + ValueLabel(name), rc);
  }

  if (cmd == "delete" && (argc == 3 || argc == 4)) {
    if (argc == 4) {
      HKEY h;
      LSTATUS rc = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_SET_VALUE, &h);
      if (rc != ERROR_SUCCESS) return Fail(keyText, rc);
      std::u16string name = ValueArg(argv[3]);
      rc = RegDeleteValueW(h, name.c_str());
      RegCloseKey(h);
      return rc == ERROR_SUCCESS ? 0 : Fail(keyText + " " + ValueLabel(name), rc);
    }
    // Stops a bare root such as "HKLM" before RegDeleteTreeW, which removes everything below the
    // key it is given. Deleting a single value of a root is still possible through the branch
    // above.
    if (key.path.empty()) {
      fprintf(stderr, "kelvard-reg: a root key cannot be deleted\n");
      return 1;
    }
    LSTATUS rc = RegDeleteTreeW(key.root, key.path.c_str());
    return rc == ERROR_SUCCESS ? 0 : Fail(keyText, rc);
  }

  if (cmd == "dump" && argc <= 3) {
    HKEY h;
    LSTATUS rc = RegOpenKeyExW(key.root, key.path.c_str(), 0, KEY_READ, &h);
    if (rc != ERROR_SUCCESS) return Fail(keyText, rc);
    rc = Dump(h, keyText);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? 0 : Fail(keyText, rc);
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
