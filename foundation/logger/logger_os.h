// The operating-system text of a log file's header.
#pragma once

#include <string>

#include "pal/types.h"

// A version record in the shape the header's description is defined on (a Windows version
// query and the native system information), so the description is a pure function of it.
struct ZqOsVersionInfo {
  bool bVersionKnown = true;       // false: the version query failed
  DWORD dwPlatformId = 2;          // 2: NT
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  BYTE wProductType = 1;           // 1 workstation, 2 domain controller, 3 server
  WORD wSuiteMask = 0;
  std::u16string sServicePack;     // "Service Pack 2"; empty: none
  WORD wProcessorArchitecture = 9; // 0 x86, 6 Itanium, 9 x64, 12 ARM64
  bool bServerR2 = false;          // the system metric for R2
  bool bHasDisplayVersion = false; // "DisplayVersion" of the current-version key
  std::u16string sDisplayVersion;
  bool bHasProductName = false;    // "ProductName" of the current-version key
  std::u16string sProductName;
};

constexpr WORD kZqSuiteEnterprise = 0x0002;
constexpr WORD kZqSuiteDatacenter = 0x0080;
constexpr WORD kZqSuitePersonal = 0x0200;
constexpr WORD kZqSuiteBlade = 0x0400;
constexpr WORD kZqSuiteStorageServer = 0x2000;
constexpr WORD kZqSuiteComputeServer = 0x4000;
constexpr WORD kZqSuiteHomeServer = 0x8000;
constexpr WORD kZqArchX86 = 0;
constexpr WORD kZqArchIa64 = 6;
constexpr WORD kZqArchX64 = 9;
constexpr WORD kZqArchArm64 = 12;

// "Windows 11 24H2 (build 26100), 64-bit ARM" and the like.
std::u16string DescribeOs(const ZqOsVersionInfo& v);
// The running system here: "<PRETTY_NAME of os-release> (kernel <release>)" and the
// architecture suffix of DescribeOs.
std::u16string DescribeRunningOs();
// The architecture suffix (", 64-bit x86", ", 64-bit ARM", ", 32-bit x86" or nothing).
std::u16string ArchitectureSuffix(WORD architecture);
