// Stand-in for the maker's updater `zqupdate2`: records the arguments it was started with, one
// per line, into $KELVARD_ROOT/zqupdate2.args, so tests can see what the console handed over.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* root = std::getenv("KELVARD_ROOT");
  const std::string path = std::string(root ? root : "") + "/zqupdate2.args";
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  // Renamed into place whole, so a reader never sees half a record.
  return std::rename(temp.c_str(), path.c_str()) == 0 ? 0 : 1;
}
