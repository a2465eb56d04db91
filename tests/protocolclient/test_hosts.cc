/*
 * Gives the calling thread a network namespace of its own and puts the test addresses on its
 * loopback device. EnterTestHostNamespace unshares first, since the ioctls after it would
 * otherwise act on the machine's own interface, and sets g_entered last, once the whole set-up has
 * succeeded. InTestHostNamespace reads that flag, and TestHost spells the addresses for the set-up
 * and for callers alike.
 */
#include "tests/protocolclient/test_hosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kvproto {
namespace {

std::atomic<bool> g_entered{false};

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write is a failure and is not
  // continued.
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

// A network namespace of the calling thread's own: as root directly, otherwise inside a user
// namespace that maps the caller's ids (possible only while the process has one thread).
bool Unshare(std::string* why) {
  if (unshare(CLONE_NEWNET) == 0) return true;
  // Kept because the second unshare overwrites errno and the message gives both reasons.
  const int first = errno;
  // Both ids are read before the unshare: inside a new user namespace without a map they would
  // read as the overflow id.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    // Must come before gid_map, which the kernel refuses to an unprivileged writer until setgroups
    // is denied.
    WriteProcFile("/proc/self/setgroups", "deny");
    WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return true;
  }
  *why = std::string("no network namespace: ") + std::strerror(first) + ", with a user namespace: " +
         std::strerror(errno);
  return false;
}

}  // namespace

bool EnterTestHostNamespace(int hosts, std::string* why) {
  if (hosts < 0 || hosts > 250) {
    *why = "too many test hosts";
    return false;
  }
  if (!Unshare(why)) return false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  for (int i = 1; ok && i <= hosts; ++i) {
    ifreq a{};
    std::snprintf(a.ifr_name, IFNAMSIZ, "lo:%d", i);
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
    sin->sin_family = AF_INET;
    ok = inet_pton(AF_INET, TestHost(i).c_str(), &sin->sin_addr) == 1 &&
         ioctl(s, SIOCSIFADDR, &a) == 0;
  }
  // The message is built before close, which may change errno.
  if (!ok) *why = std::string("loopback set-up in the namespace: ") + std::strerror(errno);
  close(s);
  if (ok) g_entered = true;
  return ok;
}

std::string TestHost(int i) { return "192.0.2." + std::to_string(i); }

bool InTestHostNamespace() { return g_entered.load(); }

}  // namespace kvproto
