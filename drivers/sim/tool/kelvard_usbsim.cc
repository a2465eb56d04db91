// kelvard-usbsim: sends one command to the simulated USB world of a running service (the one
// under $KELVARD_ROOT), e.g.
//   kelvard-usbsim plug loop1 at=0:4
//   kelvard-usbsim unplug loop1
//   kelvard-usbsim list
// The world's answer goes to standard output; a refusal ("ERR ...", the reply's last line)
// goes to standard error. Exit status: 0 when the world answered OK, 1 when it refused, 2 when
// it cannot be reached.
#include <cstdio>
#include <string>

#include "drivers/sim/world.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: kelvard-usbsim <command> [arguments]\n"
                 "commands: plug <device> at=<hcd>:<port>[.<port>...] | unplug <device> | list |\n"
                 "          report <device> <hex> | fault <knob> ... | clear-faults | scans <n> |\n"
                 "          device <name> model=<kind> ... | hub <name> at=<location> ...\n");
    return 2;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  std::string reply;
  if (!usbsim::SendControlLine(line, &reply)) {
    std::fprintf(stderr, "kelvard-usbsim: no simulated USB world answers at %s\n",
                 usbsim::World::ControlSocketPath().c_str());
    return 2;
  }
  const size_t last = reply.rfind('\n');
  const std::string status = last == std::string::npos ? reply : reply.substr(last + 1);
  if (status.rfind("OK", 0) == 0) {
    std::printf("%s\n", reply.c_str());
    return 0;
  }
  // What came before the status (a listing) is still output; the refusal is an error.
  if (last != std::string::npos) std::printf("%s\n", reply.substr(0, last).c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", status.c_str());
  return 1;
}
