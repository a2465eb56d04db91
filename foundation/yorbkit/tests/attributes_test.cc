// Security attributes of the API pipes and the service key of the settings.
#include "foundation/yorbkit/attributes.h"

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/yorbkit/holders.h"
#include "foundation/yorbkit/service_registry.h"
#include "pal/registry.h"
#include "pal/security.h"
#include "pal/testing/testing.h"

namespace {

using yorbkit::CYorbSecattr;
using yorbkit::CYorbSecattrAdmin;
using yorbkit::CYorbSecattrLocalLI;
using yorbkit::CYorbServiceRegistry;

TEST(SecattrTest, EachClassCarriesItsPolicy) {
  struct Case {
    const char* name;
    std::unique_ptr<CYorbSecattr> (*make)();
    PalAccessRule rule;
  };
  const Case cases[] = {
      {"admin", [] { return std::unique_ptr<CYorbSecattr>(new CYorbSecattrAdmin); },
       PalAccessRule::kAdministrators},
      {"local", [] { return std::unique_ptr<CYorbSecattr>(new CYorbSecattrLocalLI); },
       PalAccessRule::kLocalUsers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CYorbSecattr> attributes = c.make();
    LPSECURITY_ATTRIBUTES sa = attributes->Get();
    ASSERT_NE(sa, nullptr);
    EXPECT_EQ(sa->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_EQ(sa->bInheritHandle, FALSE);
    ASSERT_NE(sa->lpSecurityDescriptor, nullptr);
    PalPipeSecurity s;
    ASSERT_TRUE(PalSecurityDescribe(sa->lpSecurityDescriptor, &s));
    EXPECT_EQ(s.rule, c.rule);
    EXPECT_EQ(yorbkit::SecattrOf(attributes.get()), sa);
  }
  EXPECT_EQ(yorbkit::SecattrOf(nullptr), nullptr);
  EXPECT_EQ(CYorbSecattrLocalLI().BuiltAcl(), 0u);

  // What the two pipes admit.
  CYorbSecattrAdmin admin;
  CYorbSecattrLocalLI local;
  EXPECT_TRUE(PalSecurityCheckPeer(admin.Get()->lpSecurityDescriptor, 0, false));
  EXPECT_FALSE(PalSecurityCheckPeer(admin.Get()->lpSecurityDescriptor, 1000, false));
  EXPECT_TRUE(PalSecurityCheckPeer(local.Get()->lpSecurityDescriptor, 1000, false));
  EXPECT_FALSE(PalSecurityCheckPeer(local.Get()->lpSecurityDescriptor, geteuid() + 1, true));
}

TEST(SecattrTest, FreeSecurityAttributesReleasesTheDescriptor) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      kPalSddlLocalUsers, SDDL_REVISION_1, &sa.lpSecurityDescriptor, nullptr));
  yorbkit::FreeSecurityAttributes(&sa);  // the leak checker sees a leak if it did not
  EXPECT_EQ(sa.lpSecurityDescriptor, nullptr);
  yorbkit::FreeSecurityAttributes(&sa);
  yorbkit::FreeSecurityAttributes(nullptr);
}

class ServiceRegistryTest : public ::testing::Test {
 protected:
  kvtest::ScopedRoot root_;
};

TEST_F(ServiceRegistryTest, OpensTheServiceKeyWithFullAccess) {
  CYorbServiceRegistry settings(u"kelvard");
  EXPECT_EQ(settings.OpenServiceKey(), nullptr);  // no key yet

  HKEY created;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\kelvard", 0,
                            nullptr, 0, KEY_READ, nullptr, &created, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);

  yorbkit::hkey_holder key(settings.OpenServiceKey());
  ASSERT_TRUE(key.IsValid());
  const DWORD port = 33000;
  EXPECT_EQ(RegSetValueExW(key.Get(), u"PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4),
            ERROR_SUCCESS);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExW(key.Get(), u"Rules", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(sub);
  EXPECT_EQ(RegDeleteTreeW(key.Get(), u"Rules"), ERROR_SUCCESS);

  // Each call opens its own key.
  yorbkit::hkey_holder second(settings.OpenServiceKey());
  ASSERT_TRUE(second.IsValid());
  EXPECT_NE(second.Get(), key.Get());
}

TEST_F(ServiceRegistryTest, NamesThatCannotOpenGiveNull) {
  HKEY created;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard", 0,
                            nullptr, 0, KEY_READ, nullptr, &created, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);
  // Neither an empty name nor a missing one reaches the Services key or another service.
  EXPECT_EQ(CYorbServiceRegistry(u"").OpenServiceKey(), nullptr);
  EXPECT_EQ(CYorbServiceRegistry(nullptr).OpenServiceKey(), nullptr);
  EXPECT_EQ(CYorbServiceRegistry(u"zqusbglobal").OpenServiceKey(), nullptr);
  // A name too long for the key path is refused, not cut to another key's name.
  std::u16string longName = u"kelvard" + std::u16string(1040, u'x');
  EXPECT_EQ(CYorbServiceRegistry(longName.c_str()).OpenServiceKey(), nullptr);
}

}  // namespace
