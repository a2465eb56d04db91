// The command grammar against arbitrary command lines: the input is split at NUL bytes into
// arguments (UTF-8). Whatever the line, the parser answers 0 or 2, and an accepted line never
// carries a text longer than the service's fields take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli_parse.h"
#include "pal/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::u16string> args{u"kelvardcli"};
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(PalUtf8ToUtf16(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) args.push_back(PalUtf8ToUtf16(cur));
  std::vector<const char16_t*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  CliCommand c;
  const DWORD r = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &c);
  if (r != eCliOk && r != eCliInvalidParams) abort();
  if (r == eCliOk) {
    if (c.strSerial.size() > 255 || c.strRuleName.size() > 255 || c.strAlias.size() > 255)
      abort();
    if (c.dwType == eCliPassword && c.strPassword.size() > 255) abort();
    if (c.RulePacket.Rule.szRuleName[255] != 0 || c.RulePacket.Rule.szSerial[255] != 0) abort();
  }
  return 0;
}
