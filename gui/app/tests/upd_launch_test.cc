// Starting the updater: only the root-owned stand-in in the common program files folder runs,
// with the argument line split as a command line; every weakened form of that file or its
// folders is refused before anything starts. The browser seam receives web addresses only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gui/app/upd_check.h"
#include "gui/app/upd_launch.h"
#include "pal/paths.h"
#include "pal/testing/testing.h"

namespace fs = std::filesystem;

namespace {

const std::u16string kArgs = u"1 brolvane example.invalid srvx64 \"Quillory (Server)\" srv";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stand-in installed as the updater, root-owned, 0755 all the way down.
void InstallUpdater() {
  const std::string dir = PalProgramFilesDir() + "/Verdanto";
  fs::create_directories(dir);
  for (std::string d : {PalProgramFilesDir(), dir}) {
    ASSERT_EQ(chown(d.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  }
  fs::copy_file(ZQUPDATE2_STANDIN, UpdaterPath(), fs::copy_options::overwrite_existing);
  ASSERT_EQ(chown(UpdaterPath().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(UpdaterPath().c_str(), 0755), 0);
}

TEST(UpdLaunch, StartsTheUpdaterWithItsArguments) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a root-owned updater";
  kvtest::ScopedRoot root;
  InstallUpdater();
  std::string why;
  ASSERT_TRUE(LaunchUpdater(kArgs, &why)) << why;
  const std::string record = root.path() + "/zqupdate2.args";
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(record); }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadAll(record), "1\nbrolvane\nexample.invalid\nsrvx64\nQuillory (Server)\nsrv\n");

  // The new-version dialog's "Download New Version" goes the same way.
  fs::remove(record);
  NewVersionConfig config;
  config.strUpdaterArgs = u"2 x";
  DownloadPlan plan;
  plan.bUseUpdater = true;
  ASSERT_TRUE(RunDownload(config, plan));
  ASSERT_TRUE(kvtest::WaitUntil([&] { return fs::exists(record); }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadAll(record), "2\nx\n");
}

TEST(UpdLaunch, RefusesAnUntrustedUpdater) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a root-owned updater";
  struct Case {
    const char* name;
    std::function<void()> weaken;
  } cases[] = {
      {"missing", [] { fs::remove(UpdaterPath()); }},
      {"group-writable", [] { chmod(UpdaterPath().c_str(), 0775); }},
      {"world-writable", [] { chmod(UpdaterPath().c_str(), 0757); }},
      {"not root's", [] { ASSERT_EQ(chown(UpdaterPath().c_str(), 1, 1), 0); }},
      {"not executable", [] { chmod(UpdaterPath().c_str(), 0644); }},
      {"folder writable by others",
       [] { chmod((PalProgramFilesDir() + "/Verdanto").c_str(), 0777); }},
      {"program files folder not root's",
       [] { ASSERT_EQ(chown(PalProgramFilesDir().c_str(), 1, 1), 0); }},
      {"symbolic link to a program elsewhere",
       [] {
         const std::string elsewhere = PalRootPath("tmp", true) + "/downloaded";
         fs::rename(UpdaterPath(), elsewhere);
         fs::create_symlink(elsewhere, UpdaterPath());
       }},
      {"a folder", [] {
         fs::remove(UpdaterPath());
         fs::create_directory(UpdaterPath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::ScopedRoot root;
    InstallUpdater();
    c.weaken();
    std::string why;
    EXPECT_FALSE(LaunchUpdater(kArgs, &why));
    EXPECT_FALSE(why.empty());
    // Refused before any process starts, so there is nothing to wait for.
    EXPECT_FALSE(fs::exists(root.path() + "/zqupdate2.args"));
  }
}

TEST(UpdLaunch, ArgumentLineSplitting) {
  struct Case {
    std::u16string line;
    std::vector<std::string> args;
  } cases[] = {
      {kArgs, {"1", "brolvane", "example.invalid", "srvx64", "Quillory (Server)", "srv"}},
      {u"", {}},
      {u"  a   b  ", {"a", "b"}},
      {u"\"\" x", {"", "x"}},
      {u"a\"b c\"d", {"ab cd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitArgumentLine(c.line), c.args);
}

TEST(UpdLaunch, UpdatePageGoesThroughTheOpener) {
  std::vector<std::u16string> opened;
  SetUrlOpener([&](const std::u16string& url) {
    opened.push_back(url);
    return true;
  });
  NewVersionConfig config;
  config.strUpdatePageUrl = u"https://example.invalid/update?rf=brolvaneserver&ver=6.3.2";
  EXPECT_TRUE(RunDownload(config, DownloadPlan{}));
  // Anything but a plain web address is never handed on.
  for (const char16_t* bad : {u"file:///etc/passwd", u"javascript:x", u"-h", u"https://a b",
                              u"http://x\n", u""})
    EXPECT_FALSE(OpenUrl(bad)) << std::string(bad, bad + std::char_traits<char16_t>::length(bad)).size();
  SetUrlOpener(nullptr);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], config.strUpdatePageUrl);
}

}  // namespace
