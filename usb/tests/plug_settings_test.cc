// The plug manager's settings read from the service key, and the manager handing the
// "RemoveSerial" bytes from there to the loader.
#include <gtest/gtest.h>

#include "pal/registry.h"
#include "pal/testing/testing.h"
#include "usb/plug_events.h"
#include "usb/plug_unplug_manager.h"
#include "usb/tests/usb_test_support.h"

namespace {

// Opens the key or creates it if absent, so tests can call it on an empty root; the caller closes
// the handle. A failure is recorded without stopping, because ASSERT cannot be used in a function
// that returns a value.
HKEY ServiceKey() {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}
void SetDword(HKEY key, const char16_t* name, DWORD v) {
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_SUCCESS);
}

}  // namespace

TEST(RegistryPlugSettings, DefaultsAndStoredValues) {
  kvtest::ScopedRoot root;
  CRegistryPlugSettings s;
  std::vector<uint8_t> data;
  // No key at all.
  EXPECT_EQ(s.GetObtainAddress(), 1u);
  // With nothing stored the answer is 1, the same as for a stored 0 further down.
  EXPECT_EQ(s.GetDoNotObtainDeviceName(), 1);
  EXPECT_FALSE(s.GetRemoveSerial(&data));

  HKEY key = ServiceKey();
  SetDword(key, u"ObtainAddress", 0);
  // The getter answers the inverse of the stored number: 1 here gives 0, and 0 later gives 1.
  SetDword(key, u"DoNotObtainDeviceName", 1);
  // Nine bytes, an odd count with 0x7F behind the terminators: cutting at a terminator or rounding
  // to whole characters would lose the tail.
  const BYTE bytes[] = {'A', 0, 'B', 0, 0, 0, 0, 0, 0x7F};
  ASSERT_EQ(RegSetValueExW(key, u"RemoveSerial", 0, REG_BINARY, bytes, sizeof bytes), ERROR_SUCCESS);
  EXPECT_EQ(s.GetObtainAddress(), 0u);
  EXPECT_EQ(s.GetDoNotObtainDeviceName(), 0);
  ASSERT_TRUE(s.GetRemoveSerial(&data));
  EXPECT_EQ(data, std::vector<uint8_t>(bytes, bytes + sizeof bytes));

  SetDword(key, u"DoNotObtainDeviceName", 0);
  EXPECT_EQ(s.GetDoNotObtainDeviceName(), 1);
  // An empty value exists and is handed over as it is.
  ASSERT_EQ(RegSetValueExW(key, u"RemoveSerial", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  // Filled beforehand, so an empty result proves the getter clears old contents.
  data = {1};
  ASSERT_TRUE(s.GetRemoveSerial(&data));
  EXPECT_TRUE(data.empty());
  RegCloseKey(key);
}

TEST(RegistryPlugSettings, TheManagerReadsThemByDefault) {
  kvtest::ScopedRoot root;
  // Must exist before the manager, whose constructor alone makes the recorded call; Run is not
  // needed.
  usbtest::RecordingDriver loader(u"zqusbload2");
  HKEY key = ServiceKey();
  const BYTE bytes[] = {'S', 0, 'N', 0, 0, 0};
  ASSERT_EQ(RegSetValueExW(key, u"RemoveSerial", 0, REG_MULTI_SZ, bytes, sizeof bytes), ERROR_SUCCESS);
  RegCloseKey(key);
  CPlugUnplugManager m(nullptr);
  auto calls = loader.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, 0x80006070u);
  EXPECT_EQ(calls[0].in, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}
