// Security attributes of the API pipes and the service key of the settings.
#include "foundation/yorbkit/attributes.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/yorbkit/holders.h"
#include "foundation/yorbkit/service_registry.h"
#include "pal/file.h"
#include "pal/handle.h"
#include "pal/paths.h"
#include "pal/pipe.h"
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
    // A plain function pointer is enough because the lambdas capture nothing; each case builds its
    // own object when the loop reaches it.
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
    // SecattrOf must hand out the very pointer that Get returns, not a copy, and null for a null
    // object.
    EXPECT_EQ(yorbkit::SecattrOf(attributes.get()), sa);
  }
  EXPECT_EQ(yorbkit::SecattrOf(nullptr), nullptr);
  EXPECT_EQ(CYorbSecattrLocalLI().BuiltAcl(), 0u);

  // What the two pipes admit.
  CYorbSecattrAdmin admin;
  CYorbSecattrLocalLI local;
  // The admin rule admits uid 0 and refuses uid 1000, which the local rule admits. The last check
  // passes true as the third argument and a uid one above the test's own, so the peer is not the
  // user running the test; the local rule must refuse it.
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
  // This call meets the null descriptor left by the first one, and the next gets no structure at
  // all; both must return without freeing anything.
  yorbkit::FreeSecurityAttributes(&sa);
  yorbkit::FreeSecurityAttributes(nullptr);
}

// A pipe made with each class against a client of another uid (root runs it under 65534 in a
// forked child) and against root itself. The socket file is opened to everyone first, so a
// refusal comes from the peer rule of the attributes.
TEST(SecattrTest, PipesHonourTheirAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  kvtest::ScopedRoot root;
  // The client under uid 65534 needs search permission on the directories above a socket. Without
  // it, the admin case could be refused for the wrong reason and the local case would fail.
  chmod(root.path().c_str(), 0755);
  PalRootPath("run", true);
  chmod((root.path() + "/run").c_str(), 0755);
  const char16_t kName[] = u"\\\\.\\pipe\\kv-secattr";
  struct Case {
    const char* name;
    std::unique_ptr<CYorbSecattr> (*make)();
    // The error the client under uid 65534 must end with; ERROR_SUCCESS means that its open works.
    DWORD otherUser;
  };
  const Case cases[] = {
      {"admin", [] { return std::unique_ptr<CYorbSecattr>(new CYorbSecattrAdmin); }, ERROR_ACCESS_DENIED},
      {"local", [] { return std::unique_ptr<CYorbSecattr>(new CYorbSecattrLocalLI); }, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CYorbSecattr> attributes = c.make();
    HANDLE server = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 4, 0, 0,
                                     1000, attributes->Get());
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    // One instance for each client.
    HANDLE second = CreateNamedPipeW(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 4, 0, 0,
                                     1000, attributes->Get());
    ASSERT_NE(second, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD e = 0;
    chmod(pal::PipeSocketPath(u"kv-secattr", &e).c_str(), 0666);

    // Root (the elevated administrator) is admitted by both.
    HANDLE mine = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(mine, INVALID_HANDLE_VALUE) << GetLastError();
    if (mine != INVALID_HANDLE_VALUE) CloseHandle(mine);

    // The client needs a process of its own, since giving up root for all three ids cannot be
    // undone and the parent still needs root for the next case.
    pid_t child = fork();
    if (child == 0) {
      // A client that hangs is killed by SIGALRM after 20 seconds, so WIFEXITED is false and the
      // test fails instead of blocking in waitpid.
      alarm(20);
      // The group goes first, because a process that has given up uid 0 may no longer change its
      // group. Status 99 differs from both expected results, so a failed switch cannot pass as an
      // answer.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      HANDLE h = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      // An exit status carries only 8 bits, so the error is cut to 7; ERROR_ACCESS_DENIED is 5 and
      // arrives unchanged. _exit leaves out the exit handlers and buffered output inherited from
      // the parent.
      _exit(h != INVALID_HANDLE_VALUE ? 0 : static_cast<int>(GetLastError() & 0x7F));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), c.otherUser);
    // Both instances must be gone before the next case creates the same pipe name with other
    // attributes.
    CloseHandle(second);
    CloseHandle(server);
  }
}

class ServiceRegistryTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so each test starts with its own root, and
  // the first lookup below can expect no key.
  kvtest::ScopedRoot root_;
};

TEST_F(ServiceRegistryTest, OpensTheServiceKeyWithFullAccess) {
  CYorbServiceRegistry settings(u"kelvard");
  EXPECT_EQ(settings.OpenServiceKey(), nullptr);  // no key yet

  HKEY created;
  // The path says SYSTEM where OpenServiceKey says System, so the test also relies on key names
  // ignoring case. This handle has only KEY_READ; the writes below must get their rights from
  // OpenServiceKey.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\kelvard", 0,
                            nullptr, 0, KEY_READ, nullptr, &created, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);

  yorbkit::hkey_holder key(settings.OpenServiceKey());
  ASSERT_TRUE(key.IsValid());
  const DWORD port = 33000;
  // Setting a value, creating a subkey and deleting it each need more than read access, so
  // together they show that the key was opened for full use.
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
  // The first key is still open here, so two different handles mean that closing one holder leaves
  // the other's key usable.
  EXPECT_NE(second.Get(), key.Get());
}

TEST_F(ServiceRegistryTest, NamesThatCannotOpenGiveNull) {
  HKEY created;
  // With this key present the Services key above it exists too, so an empty name that was not
  // refused would open that parent.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Services\\kelvard", 0,
                            nullptr, 0, KEY_READ, nullptr, &created, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(created);
  // Neither an empty name nor a missing one reaches the Services key or another service.
  EXPECT_EQ(CYorbServiceRegistry(u"").OpenServiceKey(), nullptr);
  EXPECT_EQ(CYorbServiceRegistry(nullptr).OpenServiceKey(), nullptr);
  // This name is well formed and fits, so the null comes from the failed open and not from a check
  // on the name.
  EXPECT_EQ(CYorbServiceRegistry(u"zqusbglobal").OpenServiceKey(), nullptr);
  // A name too long for the key path is refused, not cut to another key's name.
  std::u16string longName = u"kelvard" + std::u16string(1040, u'x');
  // The name has 7 + 1040 = 1047 characters and the prefix 34, so the path of 1081 reaches the
  // limit of 1040 and is refused before any open. The longest name that fits has 1005 characters.
  EXPECT_EQ(CYorbServiceRegistry(longName.c_str()).OpenServiceKey(), nullptr);
}

}  // namespace
