// The shipped systemd unit: systemd's own checker finds nothing in it, and it keeps the
// hardening and restart settings the service relies on.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "net/network_engine.h"
#include "net/service_core.h"
#include "pal/testing/testing.h"

namespace {

std::string UnitPath() {
  const char* source = getenv("KELVARD_SOURCE_DIR");  // set by the test support
  return std::string(source ? source : ".") + "/scripts/kelvard.service";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SystemdUnit, KeepsTheHardeningAndRestartSettings) {
  kvtest::ScopedRoot root;  // also sets the test defaults (the source folder)
  const std::string unit = ReadAll(UnitPath());
  ASSERT_FALSE(unit.empty()) << UnitPath();
  for (const char* line :
       {"Type=notify", "Restart=on-failure", "NoNewPrivileges=yes", "ProtectSystem=strict",
        "StateDirectory=kelvard", "RuntimeDirectory=kelvard", "LogsDirectory=", "PrivateTmp=yes",
        "ProtectHome=yes", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
        "UMask=0077", "DevicePolicy=closed", "DeviceAllow=char-usb_device rw",
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "SystemCallFilter=@system-service",
        "ProtectKernelLogs=yes", "Documentation=man:kelvard(8)"}) {
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
  }
}

// The unit's descriptor limit holds what the network limits' defaults let peers make the
// service hold, beside the reserve and the service's own descriptors.
TEST(SystemdUnit, DescriptorLimitCoversTheDefaultLimits) {
  kvtest::ScopedRoot root;
  const std::string unit = ReadAll(UnitPath());
  const size_t at = unit.find("\nLimitNOFILE=");
  ASSERT_NE(at, std::string::npos);
  const unsigned long limit = std::strtoul(unit.c_str() + at + 13, nullptr, 10);
  const NetLimits defaults;
  constexpr unsigned long kOwn = 512;  // registry, logs, pipes, devices: generously
  const unsigned long needed =
      kOwn + CNetworkEngine::kReservedDescriptors +
      CNetworkEngine::kMaxSetupThreads * CNetworkEngine::kDescriptorsPerSetup +
      (defaults.dwMaxSessions + defaults.dwMaxCallbacks) * CNetworkEngine::kDescriptorsPerSession;
  EXPECT_GE(limit, needed);
}

TEST(SystemdUnit, SystemdAnalyzeVerifyFindsNothing) {
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  kvtest::ScopedRoot root;
  // The checker wants an executable program: the unit's own program is not installed here.
  std::string unit = ReadAll(UnitPath());
  const std::string exec = "ExecStart=/usr/sbin/kelvard";
  const size_t at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, exec.size(), "ExecStart=/bin/true");
  // Nor is its manual page, which the checker looks up with man.
  for (size_t doc = unit.find("\nDocumentation=man:"); doc != std::string::npos;
       doc = unit.find("\nDocumentation=man:")) {
    unit.erase(doc + 1, unit.find('\n', doc + 1) - doc);
  }
  const std::string path = root.path() + "/kelvard.service";
  {
    std::ofstream out(path);
    out << unit;
  }
  const std::string command = "systemd-analyze verify '" + path + "' 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Unknown keys and values that do not parse are only warnings: none may be there.
  EXPECT_EQ(output, "") << output;
}

}  // namespace
