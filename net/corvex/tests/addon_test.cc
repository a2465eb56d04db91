// The add-on loader takes the module only from the program files folder, and only when
// nobody but its owner can write the folder or the file.
#include <sys/stat.h>

#include <fstream>

#include "net/corvex/proxy.h"
#include "net/corvex/tests/test_support.h"
#include "pal/paths.h"

namespace corvex_test {
namespace {

TEST(CorvexAddOn, LoadsOnlyFromAFolderNobodyElseCanWrite) {
  kvtest::ScopedRoot root;
  std::string folder = PalRootPath("usr/lib/kelvard", true);
  // Not there yet.
  EXPECT_FALSE(corvex::LoadS3AddOn());

  std::string target = folder + "/libzqqvaws.so";
  {
    std::ifstream in(CORVEX_ADDON_STANDIN, std::ios::binary);
    std::ofstream out(target, std::ios::binary);
    out << in.rdbuf();
  }
  chmod(target.c_str(), 0755);
  // A folder or a file others may write is refused.
  chmod(folder.c_str(), 0777);
  EXPECT_FALSE(corvex::LoadS3AddOn());
  chmod(folder.c_str(), 0755);
  chmod(target.c_str(), 0777);
  EXPECT_FALSE(corvex::LoadS3AddOn());
  chmod(target.c_str(), 0755);

  ASSERT_TRUE(corvex::LoadS3AddOn());
  corvex::QvAwsInitFn init = corvex::GetQvAwsInit();
  corvex::QvAwsDeinitFn deinit = corvex::GetQvAwsDeinit();
  ASSERT_NE(init, nullptr);
  ASSERT_NE(deinit, nullptr);
  void* iface = nullptr;
  EXPECT_EQ(init(&iface), 0);
  EXPECT_NE(iface, nullptr);
  deinit(iface);
  // Loaded once, kept.
  EXPECT_TRUE(corvex::LoadS3AddOn());
}

}  // namespace
}  // namespace corvex_test
