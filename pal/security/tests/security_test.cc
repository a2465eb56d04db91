// Security descriptors from the system's descriptor texts and the peer rules they give pipes.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pal/security.h"

namespace {

// A descriptor freed with LocalFree when the test ends.
struct Descriptor {
  // Null until a conversion succeeds, so a test that stops early frees nothing.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() { LocalFree(sd); }
};

// Spells the texts out instead of using the header's constants, so an accidental change to a
// constant makes the conversion fail here.
TEST(SecurityDescriptorTest, KnownTextsGiveTheirRules) {
  struct Case {
    const char16_t* text;
    PalAccessRule rule;
    mode_t mode;
  };
  const Case cases[] = {
      {u"D:(A;;GA;;;BA)(D;;GA;;;WD)", PalAccessRule::kAdministrators, 0600},
      {u"D:(A;;0xc01fffff;;;S-1-2-0)(A;;0xc01fffff;;;AU)(A;;0xc01fffff;;;SY)"
       u"(A;;GA;;;S-1-15-2-1)S:(ML;;NW;;;LW)",
       PalAccessRule::kLocalUsers, 0666},
  };
  for (const auto& c : cases) {
    Descriptor d;
    // Starts at 0, so the check below shows that the call wrote a size.
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.text, SDDL_REVISION_1, &d.sd, &size));
    ASSERT_NE(d.sd, nullptr);
    EXPECT_GT(size, 0u);
    PalPipeSecurity s;
    ASSERT_TRUE(PalSecurityDescribe(d.sd, &s));
    EXPECT_EQ(s.rule, c.rule);
    EXPECT_EQ(s.socketMode, c.mode);
    EXPECT_EQ(PalSecuritySocketMode(d.sd), c.mode);
    // Conversion records the effective uid of the caller, which is this process.
    EXPECT_EQ(s.owner, geteuid());
  }
}

// The comparison covers the whole text and its case, so a trailing space, lower case or a missing
// entry is enough for a refusal.
TEST(SecurityDescriptorTest, OtherTextsAreRefused) {
  const char16_t* refused[] = {
      u"",
      u"D:(A;;GA;;;WD)",                   // everyone: not a text of the system
      u"d:(a;;ga;;;ba)(d;;ga;;;wd)",       // exact texts only
      u"D:(A;;GA;;;BA)(D;;GA;;;WD) ",
      u"D:(A;;GA;;;BA)",                   // the allow entry without its deny
      u"D:(A;;0xc01fffff;;;S-1-2-0)",
  };
  for (const char16_t* text : refused) {
    // A refused call makes no block, so this made-up pointer is never freed or read.
    PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    // Cleared each round, so the code checked below comes from this call and not from the text
    // before it.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  SetLastError(0);
  // The text is a known one, so revision 2 alone causes the refusal.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPalSddlAdministrators, 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, SDDL_REVISION_1, &sd, nullptr));
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPalSddlAdministrators, SDDL_REVISION_1, nullptr, nullptr));
}

TEST(SecurityDescriptorTest, PeerRules) {
  Descriptor admin, local;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPalSddlAdministrators, SDDL_REVISION_1, &admin.sd, nullptr));
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(kPalSddlLocalUsers, SDDL_REVISION_1, &local.sd, nullptr));
  const uid_t me = geteuid();
  // Neither uid 0 nor the creator, whoever runs the test: uid 4242 gets 4243, anyone else gets
  // 4242.
  const uid_t other = me == 4242 ? 4243 : 4242;
  struct Case {
    const char* what;
    PSECURITY_DESCRIPTOR sd;
    uid_t peer;
    bool creating;
    bool admitted;
  };
  // The administrators rule ignores the owner, so a fixed uid such as 1000 serves there. Rows that
  // depend on the creator use me and other instead: run as uid 1000, local.sd lets 1000 create an
  // instance and turns 4242 away. The null rows take their owner from geteuid() at the time of the
  // check.
  const Case cases[] = {
      {"admin: root connects", admin.sd, 0, false, true},
      {"admin: a user does not", admin.sd, 1000, false, false},
      {"admin: another user does not", admin.sd, other, false, false},
      {"admin: root serves", admin.sd, 0, true, true},
      {"admin: a user does not serve", admin.sd, 1000, true, false},
      {"local: a user connects", local.sd, 1000, false, true},
      {"local: root connects", local.sd, 0, false, true},
      {"local: the creator serves", local.sd, me, true, true},
      {"local: another user does not serve", local.sd, other, true, false},
      {"default: the creator connects", nullptr, me, false, true},
      {"default: root connects", nullptr, 0, false, true},
      {"default: another user does not", nullptr, other, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PalSecurityCheckPeer(c.sd, c.peer, c.creating), c.admitted) << c.what;
  }
  // Memory that is not a descriptor of ours admits nobody.
  uint32_t junk[4] = {1, 2, 3, 4};
  // The first word is 1, not the marker, so even uid 0 is refused, though it may connect under
  // each of the rules. The array is larger than a descriptor, which keeps the reads inside it.
  EXPECT_FALSE(PalSecurityCheckPeer(junk, 0, false));
  PalPipeSecurity s;
  EXPECT_FALSE(PalSecurityDescribe(junk, &s));
  // The last error is set by PalSecurityDescribe, which the peer check above also goes through.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
}

TEST(LocalMemoryTest, AllocAndFree) {
  auto* p = static_cast<uint8_t*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  // LPTR contains LMEM_ZEROINIT, so all 64 bytes must read as zero.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  // Refused on the flag before anything is allocated, so there is no block to free.
  EXPECT_EQ(LocalAlloc(0x2, 8), nullptr);  // moveable blocks are not supported
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
