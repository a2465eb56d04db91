// The service executable exports exactly the connection library's 70 names: a probe program
// linked like kelvard (static library + export list) is inspected with nm -D and dlsym.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> ListedNames() {
  std::ifstream in(CORVEX_EXPORTS_LIST);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Drop the comment, keep "name;" entries.
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), "");
  std::set<std::string> names;
  std::regex entry(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// Symbols that the toolchain and the sanitizer runtimes place in an executable's dynamic
// table; they are not ours. Instances of the C++ library's own templates (namespace std) are
// exported because libstdc++.so defines and uses the same names, so the linker must let its
// references bind to the executable's copy.
bool IsToolchainSymbol(const std::string& name) {
  static const std::regex re(
      R"(^(_IO_stdin_used|__data_start|data_start|_edata|_end|__bss_start|_init|_fini|__dso_handle|__(asan|lsan|ubsan|sanitizer|tsan)_.*|_ZN\d*__(asan|lsan|ubsan|sanitizer).*|_ZN?K?St.*|_ZN9__gnu_cxx.*)$)");
  return std::regex_match(name, re);
}

// The defined names in a program's dynamic symbol table.
std::set<std::string> DynamicNames(const char* program) {
  int status = -1;
  std::string out = RunCommand(std::string("nm -D --defined-only ") + program, &status);
  EXPECT_EQ(status, 0) << out;
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;
    std::string name = c.empty() ? b : c;
    size_t at = name.find('@');
    if (at != std::string::npos) name.resize(at);
    if (!name.empty()) names.insert(name);
  }
  return names;
}

TEST(CorvexExports, ExecutableExportsExactlyTheListedNames) {
  std::set<std::string> listed = ListedNames();
  ASSERT_EQ(listed.size(), 70u);
  // 41 with the prefix, 29 older twins.
  size_t prefixed = 0;
  for (const auto& n : listed) prefixed += n.rfind("Qv", 0) == 0;
  EXPECT_EQ(prefixed, 41u);

  // What the same program exports without the list is the toolchain's (a statically linked
  // sanitizer runtime exports hundreds of interceptors under the C library's names).
  std::set<std::string> baseline = DynamicNames(CORVEX_EXPORTS_BASELINE);
  std::set<std::string> exported;
  for (const auto& name : DynamicNames(CORVEX_EXPORTS_PROBE)) {
    if (!IsToolchainSymbol(name) && !baseline.count(name)) exported.insert(name);
  }
  EXPECT_EQ(exported, listed);
}

TEST(CorvexExports, EveryNameResolvesByDlsym) {
  std::string cmd = CORVEX_EXPORTS_PROBE;
  for (const auto& n : ListedNames()) cmd += " " + n;
  int status = -1;
  std::string missing = RunCommand(cmd, &status);
  EXPECT_EQ(status, 0) << "not resolvable: " << missing;
  EXPECT_TRUE(missing.empty()) << missing;
}

}  // namespace
