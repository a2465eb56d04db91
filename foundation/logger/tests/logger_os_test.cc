// The operating-system text of the log header, as a pure function of a version record.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "foundation/logger/logger_os.h"
#include "pal/text.h"

namespace {

// Builds version records by hand and checks the text DescribeOs makes of them, so that systems
// other than the running one can be covered. This helper sets the six fields that the rows vary
// and leaves the others at their defaults, which describe a known version on the NT platform; rows
// needing more change a named copy first. A separate test then compares DescribeRunningOs with
// what uname reports.
ZqOsVersionInfo V(DWORD major, DWORD minor, DWORD build, BYTE product, WORD arch,
                  WORD suite = 0) {
  ZqOsVersionInfo v;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.dwBuildNumber = build;
  v.wProductType = product;
  v.wProcessorArchitecture = arch;
  v.wSuiteMask = suite;
  return v;
}

TEST(DescribeOs, Table) {
  struct Case {
    ZqOsVersionInfo v;
    const char* text;
  };
  ZqOsVersionInfo failed;
  // The version numbers are left unset, because a failed query must give its fixed message
  // whatever else the record holds.
  failed.bVersionKnown = false;
  ZqOsVersionInfo notNt = V(10, 0, 19045, 1, kZqArchX64);
  // A platform other than NT gives an empty text even though the version is 10.0; version 4.0
  // below also gives one.
  notNt.dwPlatformId = 1;
  // Build 26300 has no release name of its own, so the display version supplies "26H1". The row
  // without it keeps the empty place, which is why two blanks stand before "(build 26300)".
  ZqOsVersionInfo future = V(10, 0, 26300, 1, kZqArchX64);
  future.bHasDisplayVersion = true;
  future.sDisplayVersion = u"26H1";
  // For a server build without a known name the product name is used as the whole title; without
  // it, plain "Windows Server" remains.
  ZqOsVersionInfo futureServer = V(10, 0, 26300, 3, kZqArchX64);
  futureServer.bHasProductName = true;
  futureServer.sProductName = u"Windows Server 2028";
  ZqOsVersionInfo seven = V(6, 1, 7601, 1, kZqArchX86);
  seven.sServicePack = u"Service Pack 1";
  ZqOsVersionInfo r2 = V(5, 2, 3790, 3, kZqArchX86, kZqSuiteEnterprise);
  r2.bServerR2 = true;
  ZqOsVersionInfo xp = V(5, 1, 2600, 1, kZqArchX86, kZqSuitePersonal);
  xp.sServicePack = u"Service Pack 3";
  // Product type 1 is a workstation, while 2 and 3 both give server names, so build 26100 is
  // Windows 11 or Windows Server 2025 depending on the type. From version 6.0 on the architecture
  // is a suffix, left out when unknown, as for 5. In the 5.x rows it shows only inside the edition
  // name, such as "x64 Edition", and the suite mask picks the edition, with Standard when no suite
  // bit is set.
  const Case cases[] = {
      {failed, "RtlGetVersion failed."},
      {notNt, ""},
      {V(4, 0, 1381, 1, kZqArchX86), ""},
      {V(10, 0, 10240, 1, kZqArchX64), "Windows 10 1507 (build 10240), 64-bit x86"},
      {V(10, 0, 19045, 1, kZqArchX64), "Windows 10 22H2 (build 19045), 64-bit x86"},
      {V(10, 0, 22000, 1, kZqArchX64), "Windows 11 21H2 (build 22000), 64-bit x86"},
      {V(10, 0, 22631, 1, kZqArchArm64), "Windows 11 23H2 (build 22631), 64-bit ARM"},
      {V(10, 0, 26100, 1, kZqArchArm64), "Windows 11 24H2 (build 26100), 64-bit ARM"},
      {V(10, 0, 26200, 1, kZqArchX64), "Windows 11 25H2 (build 26200), 64-bit x86"},
      {future, "Windows 11 26H1 (build 26300), 64-bit x86"},
      {V(10, 0, 26300, 1, kZqArchX64), "Windows 11  (build 26300), 64-bit x86"},
      {V(10, 0, 14393, 3, kZqArchX64), "Windows Server 2016 (build 14393), 64-bit x86"},
      {V(10, 0, 17763, 2, kZqArchX64), "Windows Server 2019 (build 17763), 64-bit x86"},
      {V(10, 0, 20348, 3, kZqArchX64), "Windows Server 2022 (build 20348), 64-bit x86"},
      {V(10, 0, 26100, 3, kZqArchX64), "Windows Server 2025 (build 26100), 64-bit x86"},
      {futureServer, "Windows Server 2028 (build 26300), 64-bit x86"},
      {V(10, 0, 26300, 3, 5), "Windows Server (build 26300)"},
      {seven, "Windows 7 Service Pack 1 (build 7601), 32-bit x86"},
      {V(6, 0, 6002, 3, kZqArchX64), "Windows Server 2008 (build 6002), 64-bit x86"},
      {V(6, 3, 9600, 3, kZqArchX64), "Windows Server 2012 R2 (build 9600), 64-bit x86"},
      {V(6, 2, 9200, 1, kZqArchX64), "Windows 8 (build 9200), 64-bit x86"},
      {r2, "Windows Server 2003 R2, Enterprise Edition (build 3790)"},
      {V(5, 2, 3790, 1, kZqArchX64), "Windows XP Professional x64 Edition (build 3790)"},
      {V(5, 2, 3790, 3, kZqArchX64, kZqSuiteDatacenter),
       "Windows Server 2003, Datacenter x64 Edition (build 3790)"},
      {V(5, 2, 3790, 3, kZqArchIa64, kZqSuiteEnterprise),
       "Windows Server 2003, Enterprise Edition for Itanium-based Systems (build 3790)"},
      {V(5, 2, 3790, 3, kZqArchX86, kZqSuiteBlade), "Windows Server 2003, Web Edition (build 3790)"},
      {V(5, 2, 3790, 3, kZqArchX86, kZqSuiteComputeServer),
       "Windows Server 2003, Compute Cluster Edition (build 3790)"},
      {V(5, 2, 3790, 3, kZqArchX86), "Windows Server 2003, Standard Edition (build 3790)"},
      {xp, "Windows XP Home Edition Service Pack 3 (build 2600)"},
      {V(5, 1, 2600, 1, kZqArchX86), "Windows XP Professional (build 2600)"},
      {V(5, 0, 2195, 3, kZqArchX86, kZqSuiteDatacenter), "Windows 2000 Datacenter Server (build 2195)"},
      {V(5, 0, 2195, 3, kZqArchX86, kZqSuiteEnterprise), "Windows 2000 Advanced Server (build 2195)"},
      {V(5, 0, 2195, 1, kZqArchX86), "Windows 2000 Professional (build 2195)"},
  };
  for (const auto& c : cases) EXPECT_EQ(PalUtf16ToUtf8(DescribeOs(c.v)), c.text);
}

// The expected kernel release comes from uname at run time, so the test does not depend on the
// machine it runs on. The architecture suffix is checked only on x86_64.
TEST(DescribeOs, RunningSystemNamesItsKernelAndArchitecture) {
  std::string text = PalUtf16ToUtf8(DescribeRunningOs());
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_NE(text.find(std::string("(kernel ") + u.release + ")"), std::string::npos) << text;
  if (std::string(u.machine) == "x86_64") {
    // 12 is the length of ", 64-bit x86", so the architecture has to be the very end of the text,
    // after the kernel part.
    EXPECT_EQ(text.substr(text.size() - 12), ", 64-bit x86");
  }
}

}  // namespace
