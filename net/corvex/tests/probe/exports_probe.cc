// A stand-in for the service executable: links the connection library the way kelvard does
// (static library + the export list) and reports which exported names resolve through the
// dynamic symbol table. argv[1..]: names to look up; prints the ones that do not resolve.
#include <dlfcn.h>

#include <cstdio>

#include "net/corvex/corvex.h"

int main(int argc, char** argv) {
  // Keep one reference so the exported object file is linked in, as the service's own use does.
  volatile auto keep = &QvInit;
  (void)keep;
  int missing = 0;
  for (int i = 1; i < argc; ++i) {
    if (dlsym(RTLD_DEFAULT, argv[i]) == nullptr) {
      std::printf("%s\n", argv[i]);
      ++missing;
    }
  }
  return missing == 0 ? 0 : 1;
}
