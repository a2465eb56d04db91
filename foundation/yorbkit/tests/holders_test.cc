// Handle and key holders: what they close, and when.
#include "foundation/yorbkit/holders.h"

#include <gtest/gtest.h>

#include <functional>

#include "pal/handle.h"
#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"

namespace {

using yorbkit::handle_holder;
using yorbkit::hkey_holder;

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// A handle is open while the handle table still resolves it.
bool IsOpen(HANDLE h) { return PalGetWaitFd(h) >= 0; }

struct HolderCase {
  const char* name;
  // Runs the steps on a holder; `a` and `b` are two fresh event handles.
  std::function<void(handle_holder&, HANDLE a, HANDLE b)> steps;
  bool aOpen;  // after the steps, before the holder is destroyed
  bool bOpen;
  HANDLE held;  // nullptr, INVALID_HANDLE_VALUE, or kA / kB for the handles
};

const HANDLE kA = reinterpret_cast<HANDLE>(uintptr_t{0xA});
const HANDLE kB = reinterpret_cast<HANDLE>(uintptr_t{0xB});

TEST(HandleHolder, Table) {
  const HolderCase cases[] = {
      {"reset takes ownership", [](handle_holder& h, HANDLE a, HANDLE) { h.Reset(a); },
       true, true, kA},
      {"reset to the same value keeps it open",
       [](handle_holder& h, HANDLE a, HANDLE) { h.Reset(a); h.Reset(a); }, true, true, kA},
      {"reset to another closes the old",
       [](handle_holder& h, HANDLE a, HANDLE b) { h.Reset(a); h.Reset(b); }, false, true, kB},
      {"reset to null closes", [](handle_holder& h, HANDLE a, HANDLE) { h.Reset(a); h.Reset(); },
       false, true, nullptr},
      {"close closes and empties",
       [](handle_holder& h, HANDLE a, HANDLE) { h.Reset(a); h.Close(); h.Close(); },
       false, true, nullptr},
      {"INVALID_HANDLE_VALUE is held, never closed",
       [](handle_holder& h, HANDLE a, HANDLE) { h.Reset(a); h.Reset(INVALID_HANDLE_VALUE);
         h.Reset(INVALID_HANDLE_VALUE); },
       false, true, INVALID_HANDLE_VALUE},
      {"close on a null holder does nothing", [](handle_holder& h, HANDLE, HANDLE) { h.Close(); },
       true, true, nullptr},
      {"move hands the handle over",
       [](handle_holder& h, HANDLE a, HANDLE b) {
         handle_holder other(b);
         h.Reset(a);
         h = std::move(other);
       },
       false, true, kB},
  };
  for (const HolderCase& c : cases) {
    const size_t before = pal::LiveHandleCount();
    const HANDLE a = NewEvent(), b = NewEvent();
    ASSERT_TRUE(a && b);
    {
      handle_holder h;
      EXPECT_TRUE(h.IsInvalid());
      c.steps(h, a, b);
      EXPECT_EQ(IsOpen(a), c.aOpen) << c.name;
      EXPECT_EQ(IsOpen(b), c.bOpen) << c.name;
      const HANDLE expect = c.held == kA ? a : c.held == kB ? b : c.held;
      EXPECT_EQ(h.Get(), expect) << c.name;
      EXPECT_EQ(static_cast<HANDLE>(h), expect) << c.name;
      EXPECT_EQ(h.IsValid(), expect == a || expect == b) << c.name;
      EXPECT_NE(h.IsValid(), h.IsInvalid());
    }
    // Whatever the holder held at the end is closed with it; close what the test still owns.
    if (c.held != kA && c.aOpen) CloseHandle(a);
    if (c.held != kB && c.bOpen) CloseHandle(b);
    EXPECT_EQ(pal::LiveHandleCount(), before) << c.name;
  }
}

TEST(HandleHolder, DestructorClosesAValidHandle) {
  const HANDLE a = NewEvent();
  { handle_holder h(a); }
  EXPECT_FALSE(IsOpen(a));
  { handle_holder h(INVALID_HANDLE_VALUE); }  // nothing to close, nothing fails
}

class KeyHolder : public ::testing::Test {
 protected:
  HKEY NewKey() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\yorbkit test", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  static bool IsOpen(HKEY key) {
    DWORD size = 0;
    return RegQueryValueExW(key, u"none", nullptr, nullptr, nullptr, &size) !=
           static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  }
  kvtest::ScopedRoot root_;
};

TEST_F(KeyHolder, ClosesOnResetAndDestruction) {
  const HKEY a = NewKey(), b = NewKey();
  {
    hkey_holder h;
    EXPECT_TRUE(h.IsInvalid());
    h.Reset(a);
    h.Reset(a);
    EXPECT_TRUE(IsOpen(a)) << "reset to the same key keeps it open";
    h.Reset(b);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(h.IsValid());
    EXPECT_EQ(h.Get(), b);
  }
  EXPECT_FALSE(IsOpen(b));
}

TEST_F(KeyHolder, AddressReceivesAKeyAndClosesAHeldOne) {
  RegCloseKey(NewKey());
  hkey_holder h;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, h.Address()),
            ERROR_SUCCESS);
  const HKEY first = h.Get();
  ASSERT_TRUE(h.IsValid());
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, h.Address()),
            ERROR_SUCCESS);
  if (first != h.Get()) {
    EXPECT_FALSE(IsOpen(first)) << "the key held before is closed";
  }
  h.Close();
  h.Close();
  EXPECT_TRUE(h.IsInvalid());
}

}  // namespace
