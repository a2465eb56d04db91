// Binding of the API library by name: where it is looked for, what a complete, a partial and
// a missing library give, and that a failed binding leaves nothing behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/app/api_binding.h"
#include "gui/app/shell_data_model.h"
#include "gui/app/tests/gui_harness.h"
#include "pal/errors.h"
#include "pal/testing/testing.h"

namespace {

class BindingTest : public ::testing::Test {
 protected:
  void TearDown() override { UnbindApiLibrary(); }

  bool AllNull() const {
    bool all = true;
#define CHECK_NULL(name, required) all = all && g_ZqVenApi.name == nullptr;
    KELVARD_GUI_API_FUNCTIONS(CHECK_NULL)
#undef CHECK_NULL
    return all;
  }
  bool RequiredSet() const {
    bool all = true;
#define CHECK_SET(name, required) all = all && (!(required) || g_ZqVenApi.name != nullptr);
    KELVARD_GUI_API_FUNCTIONS(CHECK_SET)
#undef CHECK_SET
    return all;
  }

  kvtest::ScopedRoot root_;
};

TEST_F(BindingTest, CandidatesAreTheProgramFolderThenTheProgramFilesFolder) {
  const auto c = ApiLibraryCandidates();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1], root_.path() + "/usr/lib/kelvard/libkelvard.so");
  EXPECT_NE(c[0], c[1]);
  EXPECT_EQ(std::filesystem::path(c[0]).filename(), "libkelvard.so");
}

TEST_F(BindingTest, CompleteLibraryBindsEveryNameAndASecondBindLooksNothingUp) {
  const std::string path = InstallApiLibrary(GUIAPP_FAKE_API_COMPLETE, root_.path());
  ASSERT_EQ(BindApiLibrary(), 1);
  EXPECT_TRUE(IsApiLibraryBound());
  EXPECT_TRUE(RequiredSet());
  EXPECT_NE(g_ZqVenApi.ZqVenApiInitEx, nullptr);
  const auto before = g_ZqVenApi.ZqVenSetAdditionalOptions;
  // Without the file a new load would fail: the second bind must not try one.
  std::filesystem::remove(path);
  EXPECT_EQ(BindApiLibrary(), 1);
  EXPECT_EQ(g_ZqVenApi.ZqVenSetAdditionalOptions, before);
  UnbindApiLibrary();
  EXPECT_FALSE(IsApiLibraryBound());
  EXPECT_TRUE(AllNull());
}

TEST_F(BindingTest, MissingLibraryFailsWithTheLoadError) {
  SetLastError(0);
  EXPECT_EQ(BindApiLibrary(), 0);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(IsApiLibraryBound());
  EXPECT_TRUE(AllNull());
}

TEST_F(BindingTest, LibraryOthersMayWriteIsNotLoaded) {
  const std::string path = InstallApiLibrary(GUIAPP_FAKE_API_COMPLETE, root_.path());
  std::filesystem::permissions(path, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(BindApiLibrary(), 0);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(BindingTest, LibraryWithoutTheLastNameIsRefusedAndFreed) {
  const std::string path = InstallApiLibrary(GUIAPP_FAKE_API_NOLAST, root_.path());
  SetLastError(0);
  EXPECT_EQ(BindApiLibrary(), 0);
  // The lookup's error, not one made by the unbinding.
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_FALSE(IsApiLibraryBound());
  // The UPnP functions bound just before the missing name are cleared too.
  EXPECT_EQ(g_ZqVenApi.ZqVenGetUPnPState, nullptr);
  EXPECT_EQ(g_ZqVenApi.ZqVenGetAdditionalOptions, nullptr);
  EXPECT_TRUE(AllNull());
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "library still loaded";
}

TEST_F(BindingTest, LibraryWithoutInitExBindsButTheModelDoesNotStart) {
  InstallApiLibrary(GUIAPP_FAKE_API_NOINITEX, root_.path());
  {
    CShellDataModel model;
    EXPECT_EQ(model.Start(), 0);
    EXPECT_FALSE(model.IsStarted());
    EXPECT_FALSE(model.FindDevice(1, nullptr));
    // A record that arrives anyway changes nothing.
    ApiDeviceRecord d = Dev(1, 7, "x");
    model.OnDeviceRecord(&d);
    EXPECT_FALSE(model.FindDevice(1, nullptr));
  }
  // The library stays bound after the failed start.
  EXPECT_TRUE(IsApiLibraryBound());
  EXPECT_EQ(g_ZqVenApi.ZqVenApiInitEx, nullptr);
  EXPECT_NE(g_ZqVenApi.ZqVenApiInit, nullptr);
}

TEST_F(BindingTest, UnbindWithNothingLoadedIsHarmless) {
  UnbindApiLibrary();
  UnbindApiLibrary();
  EXPECT_FALSE(IsApiLibraryBound());
  EXPECT_TRUE(AllNull());
}

}  // namespace
