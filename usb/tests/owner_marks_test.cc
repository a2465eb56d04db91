// The owner marks under the key of "zqusbglobal" as the plug manager reads and writes them,
// and the "WaitActionTimeout" setting.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "usb/plug_events.h"

namespace {

// Runs CRegistryPlugSettings against keys that the tests write and read directly, so its answers
// are checked from outside. PutString places a mark, the settings object checks, clears or sets
// it, and Owner and KeyExists read back what is left. The order within a case matters: clearing is
// tried on the mark as placed, and setting then works on whatever clearing left.
constexpr char16_t kMarks[] = u"System\\CurrentControlSet\\Services\\zqusbglobal\\";
constexpr char16_t kDevice[] = u"USB\\VID_1234&PID_0001\\SER0001";

bool KeyExists(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Missing keys on the path are created too, so one call can build a whole branch. A failed ASSERT
// leaves only this helper and the calling test goes on.
void PutString(const std::u16string& path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // REG_SZ sizes are in bytes and include the terminator: the 10 characters of "ZqBrolvane" give
  // 22.
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           DWORD((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

std::u16string Owner() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kMarks + std::u16string(kDevice)).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return u"<no key>";
  char16_t buffer[400] = {};
  // Holding back 2 bytes of the zeroed buffer keeps its last character null, so the text ends even
  // if the stored value has no terminator.
  DWORD size = sizeof buffer - 2;
  LSTATUS r = RegQueryValueExW(key, u"Owner", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? std::u16string(buffer) : u"<no value>";
}

}  // namespace

TEST(OwnerMarks, CheckSetAndClearByTheMarkInPlace) {
  const std::u16string kLong(300, u'x');  // more than the 520 bytes the check reads
  struct Case {
    const char16_t* mark;  // null: no key
    BOOL mayUse;
    std::u16string afterSet;
    std::u16string afterClear;
  } cases[] = {
      {nullptr, 1, u"ZqBrolvane", u"<no key>"},
      {u"ZqBrolvane", 1, u"ZqBrolvane", u"<no key>"},
      {u"OtherTool", 0, u"ZqBrolvane", u"OtherTool"},
      {kLong.c_str(), 0, u"ZqBrolvane", kLong},
      {u"zqbrolvane", 0, u"ZqBrolvane", u"zqbrolvane"},  // the text is compared exactly
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    kvtest::ScopedRoot root;
    CRegistryPlugSettings settings;
    if (c.mark) PutString(kMarks + std::u16string(kDevice), u"Owner", c.mark);
    // The call answers 1 when the device may be used (no mark, or exactly ours) and 0 when the
    // mark is another's.
    EXPECT_EQ(settings.IsDeviceOwnedByOther(kDevice, kZqDeviceOwner), c.mayUse);

    // Clearing leaves another program's mark alone and removes ours with what is below it.
    if (c.mark) PutString(kMarks + std::u16string(kDevice) + u"\\Below", u"X", u"y");
    // Clearing returns TRUE even when there is no key or the mark is not ours and stays.
    EXPECT_TRUE(settings.ClearDeviceOwner(kDevice, kZqDeviceOwner));
    EXPECT_EQ(Owner(), c.afterClear);
    EXPECT_EQ(KeyExists(kMarks + std::u16string(kDevice) + u"\\Below"), c.afterClear != u"<no key>");
    // The keys above the device's stay.
    if (c.mark) { EXPECT_TRUE(KeyExists(kMarks + std::u16string(u"USB\\VID_1234&PID_0001"))); }

    // Setting writes ours (after the check said the device may be used, or over a mark).
    EXPECT_TRUE(settings.SetDeviceOwner(kDevice, kZqDeviceOwner));
    EXPECT_EQ(Owner(), c.afterSet);
    // Setting over our own mark succeeds as well, and the clear below then removes the key in
    // every case, even where another program's mark stood at first.
    EXPECT_TRUE(settings.SetDeviceOwner(kDevice, kZqDeviceOwner));
    EXPECT_EQ(settings.IsDeviceOwnedByOther(kDevice, kZqDeviceOwner), 1);
    EXPECT_TRUE(settings.ClearDeviceOwner(kDevice, kZqDeviceOwner));
    EXPECT_EQ(Owner(), u"<no key>");
  }
}

TEST(OwnerMarks, AnEmptyInstanceIdNamesNoDevice) {
  kvtest::ScopedRoot root;
  CRegistryPlugSettings settings;
  // An empty id appended to kMarks would name the marks key itself, and clearing removes whole
  // branches, so a real mark is placed to show any damage.
  PutString(kMarks + std::u16string(kDevice), u"Owner", u"ZqBrolvane");
  EXPECT_FALSE(settings.SetDeviceOwner(u"", kZqDeviceOwner));
  EXPECT_FALSE(settings.ClearDeviceOwner(u"", kZqDeviceOwner));
  EXPECT_EQ(settings.IsDeviceOwnedByOther(u"", kZqDeviceOwner), 1);
  // Nothing under the marks key was touched.
  EXPECT_EQ(Owner(), u"ZqBrolvane");
}

TEST(OwnerMarks, WaitActionTimeoutIsReadAsADword) {
  kvtest::ScopedRoot root;
  CRegistryPlugSettings settings;
  DWORD ms = 77;
  EXPECT_FALSE(settings.GetWaitActionTimeout(&ms));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD value = 1234;
  ASSERT_EQ(RegSetValueExW(key, u"WaitActionTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
            ERROR_SUCCESS);
  EXPECT_TRUE(settings.GetWaitActionTimeout(&ms));
  EXPECT_EQ(ms, 1234u);
  // The text "5" with its terminator takes 4 bytes, as a DWORD does, so the value has to be
  // refused by its type and not by its size.
  ASSERT_EQ(RegSetValueExW(key, u"WaitActionTimeout", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"5"), 4),
            ERROR_SUCCESS);
  EXPECT_FALSE(settings.GetWaitActionTimeout(&ms));
  RegCloseKey(key);
}
