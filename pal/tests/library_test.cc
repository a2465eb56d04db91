/*
 * Checks how candidate library paths are built, which paths pass the ownership and permission
 * check, and how loading walks a candidate list. The path and load tests create files and folders
 * with exact modes under a ScopedRoot. The load test borrows the C library already mapped into the
 * process as its one loadable file.
 */
#include "pal/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pal/paths.h"
#include "pal/testing/testing.h"

namespace {

// A real shared library owned by root in a root folder: the C library this test runs on.
std::string SystemLibraryPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&::getpid), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

void MakeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  // mkdir's mode is filtered by the umask, chmod's is not: with umask 022, 0777 would otherwise
  // become 0755.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void MakeFile(const std::string& path, mode_t mode) {
  { std::ofstream(path) << "not a library"; }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

TEST(PalLibrary, CandidatesAreBesideTheProgramThenTheInstallationFolder) {
  kvtest::ScopedRoot root;
  const std::vector<std::string> c = PalLibraryCandidates("libexample.so");
  ASSERT_EQ(c.size(), 2u);
  char exe[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  std::string exeDir(exe, static_cast<size_t>(n));
  exeDir.resize(exeDir.rfind('/'));
  EXPECT_EQ(c[0], exeDir + "/libexample.so");
  EXPECT_EQ(c[1], PalProgramFilesDir() + "/libexample.so");
}

TEST(PalLibrary, TrustedPathsBelongToTheUserOrRootAndAreNotWorldWritable) {
  kvtest::ScopedRoot root;
  const std::string dir = root.path() + "/libs";
  MakeFolder(dir, 0755);
  struct Case {
    const char* leaf;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {"own", 0644, true},
      {"group-writable", 0664, true},  // only others' write access counts
      {"world-writable", 0646, false},
  };
  for (const Case& k : cases) {
    const std::string path = dir + "/" + k.leaf;
    MakeFile(path, k.mode);
    // 0646 gives others 6, which includes the write bit 2; 0664 gives them 4, read only.
    EXPECT_EQ(PalIsTrustedPath(path), k.trusted) << k.leaf;
  }
  EXPECT_FALSE(PalIsTrustedPath(dir + "/missing"));
  EXPECT_TRUE(PalIsTrustedPath("/"));  // owned by root
}

TEST(PalLibrary, LoadPassesOverMissingUntrustedAndBrokenCandidates) {
  kvtest::ScopedRoot root;
  const std::string system = SystemLibraryPath();
  ASSERT_FALSE(system.empty());

  const std::string open = root.path() + "/open";
  MakeFolder(open, 0777);
  const std::string inOpenFolder = open + "/lib.so";
  // The link leads to the same library that loads below, so its rejection comes from where it
  // lies.
  ASSERT_EQ(symlink(system.c_str(), inOpenFolder.c_str()), 0);
  const std::string safe = root.path() + "/safe";
  MakeFolder(safe, 0755);
  // Mode and folder match the accepted "own" case, leaving the contents to make the load fail.
  const std::string notALibrary = safe + "/broken.so";
  MakeFile(notALibrary, 0644);

  // A real library in a folder anyone may write is never loaded.
  EXPECT_EQ(PalLoadTrustedLibrary({safe + "/missing.so", inOpenFolder, notALibrary}), nullptr);
  EXPECT_EQ(PalLoadTrustedLibrary({}), nullptr);

  // With the loadable path last, success shows that the earlier failures do not end the search.
  void* h = PalLoadTrustedLibrary({safe + "/missing.so", inOpenFolder, notALibrary, system});
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dlsym(h, "getpid"), nullptr);
  dlclose(h);
}

}  // namespace
