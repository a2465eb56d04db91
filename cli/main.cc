// kelvardcli entry: the arguments as wide texts, then the utility's own entry.
#include <clocale>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "pal/text.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(PalUtf8ToUtf16(argv[i] ? argv[i] : ""));
  std::vector<const char16_t*> wargv;
  for (const auto& a : args) wargv.push_back(a.c_str());
  wargv.push_back(nullptr);
  CKelvardCli cli;
  return cli.Run(argc, wargv.data());
}
