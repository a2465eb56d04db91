/*
 * Builds a one-line description of an operating system. DescribeOs works from a filled-in version
 * record: it picks a name by major version, then by minor version or build, leaves major version 5
 * to Windows5, and appends service pack, build and architecture. DescribeRunningOs instead asks
 * the Linux host through the os-release files and uname, and shares ArchitectureSuffix with the
 * first path. No state is kept between calls.
 */
#include "foundation/logger/logger_os.h"

#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "pal/format.h"
#include "pal/text.h"

namespace {

// The limit is exclusive, and the table has to stay in ascending order because DescribeOs takes
// the first entry whose limit lies above the build.
struct BuildName {
  DWORD below;
  const char16_t* text;
};

// Windows 10 and 11 workstation releases by the first build that is no longer theirs.
constexpr BuildName kWorkstation[] = {
    {10586, u"Windows 10 1507"}, {14393, u"Windows 10 1511"}, {15063, u"Windows 10 1607"},
    {16299, u"Windows 10 1703"}, {17134, u"Windows 10 1709"}, {17763, u"Windows 10 1803"},
    {18362, u"Windows 10 1809"}, {18363, u"Windows 10 1903"}, {19041, u"Windows 10 1909"},
    {19042, u"Windows 10 2004"}, {19043, u"Windows 10 20H2"}, {19044, u"Windows 10 21H1"},
    {19045, u"Windows 10 21H2"}, {22000, u"Windows 10 22H2"}, {22621, u"Windows 11 21H2"},
    {22631, u"Windows 11 22H2"}, {26100, u"Windows 11 23H2"}, {26200, u"Windows 11 24H2"},
};

// Serves major version 5. Several suite bits can be set together, so the order of the tests
// decides the edition. A minor version above 2 yields an empty string.
std::u16string Windows5(const ZqOsVersionInfo& v) {
  const bool workstation = v.wProductType == 1;
  const WORD suite = v.wSuiteMask;
  std::u16string s;
  if (v.dwMinorVersion == 2) {
    if (v.bServerR2) {
      s = u"Windows Server 2003 R2, ";
    } else if (suite & kZqSuiteStorageServer) {
      s = u"Windows Storage Server 2003";
    } else if (suite & kZqSuiteHomeServer) {
      s = u"Windows Home Server";
    } else if (workstation && v.wProcessorArchitecture == kZqArchX64) {
      // 64-bit Windows XP carries version 5.2 like Server 2003, so product type and architecture
      // tell them apart.
      s = u"Windows XP Professional x64 Edition";
    } else {
      s = u"Windows Server 2003, ";
    }
    if (!workstation) {
      if (v.wProcessorArchitecture == kZqArchIa64) {
        if (suite & kZqSuiteDatacenter) {
          s += u"Datacenter Edition for Itanium-based Systems";
        } else if (suite & kZqSuiteEnterprise) {
          s += u"Enterprise Edition for Itanium-based Systems";
        }
      } else if (v.wProcessorArchitecture == kZqArchX64) {
        if (suite & kZqSuiteDatacenter) {
          s += u"Datacenter x64 Edition";
        } else if (suite & kZqSuiteEnterprise) {
          s += u"Enterprise x64 Edition";
        } else {
          s += u"Standard x64 Edition";
        }
      } else {
        if (suite & kZqSuiteComputeServer) {
          s += u"Compute Cluster Edition";
        } else if (suite & kZqSuiteDatacenter) {
          s += u"Datacenter Edition";
        } else if (suite & kZqSuiteEnterprise) {
          s += u"Enterprise Edition";
        } else if (suite & kZqSuiteBlade) {
          s += u"Web Edition";
        } else {
          s += u"Standard Edition";
        }
      }
    }
  } else if (v.dwMinorVersion == 1) {
    s = u"Windows XP ";
    s += (suite & kZqSuitePersonal) ? u"Home Edition" : u"Professional";
  } else if (v.dwMinorVersion == 0) {
    s = u"Windows 2000 ";
    if (workstation) {
      s += u"Professional";
    } else if (suite & kZqSuiteDatacenter) {
      s += u"Datacenter Server";
    } else if (suite & kZqSuiteEnterprise) {
      s += u"Advanced Server";
    } else {
      s += u"Server";
    }
  }
  return s;
}

}  // namespace

// The leading comma lets callers append the result as it is; Itanium and unknown values add
// nothing.
std::u16string ArchitectureSuffix(WORD architecture) {
  switch (architecture) {
    case kZqArchX64: return u", 64-bit x86";
    case kZqArchArm64: return u", 64-bit ARM";
    case kZqArchX86: return u", 32-bit x86";
    default: return u"";
  }
}

// An unknown version gives a fixed failure text; a platform other than 2 or a major version below
// 5 gives an empty string.
std::u16string DescribeOs(const ZqOsVersionInfo& v) {
  if (!v.bVersionKnown) return u"RtlGetVersion failed.";
  if (v.dwPlatformId != 2 || v.dwMajorVersion < 5) return u"";
  const bool workstation = v.wProductType == 1;
  const DWORD build = v.dwBuildNumber;
  std::u16string s;
  if (v.dwMajorVersion >= 10) {
    if (workstation) {
      for (const auto& b : kWorkstation) {
        // Build 19045 is not below 19045 but is below 22000, so it becomes Windows 10 22H2.
        if (build < b.below) {
          s = b.text;
          break;
        }
      }
      // Still empty means build 26200 or higher, past the last table entry.
      if (s.empty()) {
        if (build == 26200) {
          s = u"Windows 11 25H2";
        } else {
          s = u"Windows 11 ";
          if (v.bHasDisplayVersion) s += v.sDisplayVersion;
        }
      }
    } else if (build < 17763) {
      s = u"Windows Server 2016";
    } else if (build < 20348) {
      s = u"Windows Server 2019";
    } else if (build < 26100) {
      s = u"Windows Server 2022";
    } else if (build == 26100) {
      s = u"Windows Server 2025";
    } else {
      s = v.bHasProductName ? v.sProductName : u"Windows Server";
    }
  } else if (v.dwMajorVersion == 6) {
    static const char16_t* const kWork[] = {u"Windows Vista", u"Windows 7", u"Windows 8",
                                            u"Windows 8.1"};
    static const char16_t* const kServer[] = {u"Windows Server 2008", u"Windows Server 2008 R2",
                                              u"Windows Server 2012", u"Windows Server 2012 R2"};
    // The test keeps the index inside the four-entry arrays; a higher minor version leaves the
    // name empty, and the build number still follows.
    if (v.dwMinorVersion <= 3) s = workstation ? kWork[v.dwMinorVersion] : kServer[v.dwMinorVersion];
  } else if (v.dwMajorVersion == 5) {
    s = Windows5(v);
  }
  if (!v.sServicePack.empty()) {
    s += u" ";
    s += v.sServicePack;
  }
  s += pal::FormatString(u" (build %u)", build);
  if (v.dwMajorVersion >= 6) s += ArchitectureSuffix(v.wProcessorArchitecture);
  return s;
}

// The first file with a non-empty PRETTY_NAME wins, and Linux is the fallback. Name Example Linux
// 1, release 6.1.0 and machine x86_64 give: Example Linux 1 (kernel 6.1.0), 64-bit x86.
std::u16string DescribeRunningOs() {
  std::string pretty;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      // 12 is the length of PRETTY_NAME= with its equals sign. The size test below keeps a lone
      // quote from counting as both ends of a pair.
      pretty = line.substr(12);
      if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') &&
          pretty.back() == pretty.front())
        pretty = pretty.substr(1, pretty.size() - 2);
      break;
    }
    if (!pretty.empty()) break;
  }
  if (pretty.empty()) pretty = "Linux";
  struct utsname u;
  std::string release = uname(&u) == 0 ? u.release : "unknown";
  std::string machine = uname(&u) == 0 ? u.machine : "";
  // Stays 0xFFFF for a machine name not matched below. The last branch takes four-character names
  // such as i386 and i686.
  WORD arch = 0xFFFF;
  if (machine == "x86_64") arch = kZqArchX64;
  else if (machine == "aarch64" || machine == "arm64") arch = kZqArchArm64;
  else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") arch = kZqArchX86;
  return PalUtf8ToUtf16(pretty + " (kernel " + release + ")") + ArchitectureSuffix(arch);
}
