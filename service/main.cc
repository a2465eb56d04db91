// The kelvard service program. It runs the service when started without arguments, as the
// service manager starts it; --help and --version answer and exit, and any other argument is
// refused before anything (the root's folders, the log, the listener) is touched.
#include <cstdio>
#include <cstring>

#include "net/protocol.h"
#include "service/usb_phys_svc.h"

namespace {

constexpr char kUsage[] = "usage: kelvard [--help | --version]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
      std::printf(
          "%s"
          "Shares the USB devices of this computer with remote clients. Started without\n"
          "arguments it runs the service in the foreground until SIGTERM or SIGINT; its files\n"
          "live under $KELVARD_ROOT (default /). kelvardcli and kelvardgui control it.\n",
          kUsage);
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("kelvard %s\n", kProgramVersionText);
      return 0;
    }
    std::fprintf(stderr, "kelvard: unexpected argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  return KelvardMain(argc, argv);
}
