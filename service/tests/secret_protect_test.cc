/*
 * Checks that a sealed secret opens only with the same purpose, unchanged bytes and the same
 * private key file. Each test works in its own scoped root, where the first seal leaves the key
 * file that the later steps inspect, loosen or delete. The order of the steps matters, because a
 * successful open comes first and shows that the refusals after it come from the one thing
 * changed.
 */
#include "service/secret_protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "pal/testing/testing.h"

namespace {
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string KeyPath(const kvtest::ScopedRoot& root) { return root.path() + "/var/lib/kelvard/secret.key"; }
}  // namespace

TEST(SecretProtect, SealedBlocksOpenOnlyForTheirPurposeAndUnchanged) {
  kvtest::ScopedRoot root;
  const std::vector<uint8_t> clear = Bytes("correct horse");
  std::vector<uint8_t> sealed, opened;
  ASSERT_TRUE(secretprotect::Seal(secretprotect::kPurposeServerPassword, clear.data(), clear.size(), &sealed));
  // The overhead is fixed, so the 13 bytes of clear text give a block of 13 + kSealOverhead.
  EXPECT_EQ(sealed.size(), clear.size() + secretprotect::kSealOverhead);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), clear.begin(), clear.end()), sealed.end());
  ASSERT_TRUE(secretprotect::Open(secretprotect::kPurposeServerPassword, sealed.data(), sealed.size(), &opened));
  EXPECT_EQ(opened, clear);
  EXPECT_FALSE(secretprotect::Open(secretprotect::kPurposeDevicePass, sealed.data(), sealed.size(), &opened));
  // Flips one bit in the first byte, in byte 5 and in the last byte; each copy starts from the
  // intact block, so only one byte differs at a time.
  for (size_t i : {size_t(0), size_t(5), sealed.size() - 1}) {
    std::vector<uint8_t> damaged = sealed;
    damaged[i] ^= 0x01;
    EXPECT_FALSE(secretprotect::Open(secretprotect::kPurposeServerPassword, damaged.data(), damaged.size(), &opened)) << i;
  }
  EXPECT_FALSE(secretprotect::Open(secretprotect::kPurposeServerPassword, sealed.data(), 10, &opened));
  // The same secret sealed twice gives two different blocks.
  std::vector<uint8_t> again;
  ASSERT_TRUE(secretprotect::Seal(secretprotect::kPurposeServerPassword, clear.data(), clear.size(), &again));
  EXPECT_NE(again, sealed);
  // The key file is private.
  struct stat st;
  ASSERT_EQ(stat(KeyPath(root).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SecretProtect, AnotherKeyOrAnUnsafeKeyFileOpensNothing) {
  kvtest::ScopedRoot root;
  const std::vector<uint8_t> clear = Bytes("pw");
  std::string text;
  ASSERT_TRUE(secretprotect::SealToText(secretprotect::kPurposeDevicePass, clear.data(), clear.size(), &text));
  EXPECT_TRUE(secretprotect::IsSealedText(text));
  std::vector<uint8_t> opened;
  ASSERT_TRUE(secretprotect::OpenText(secretprotect::kPurposeDevicePass, text, &opened));
  EXPECT_EQ(opened, clear);
  // One extra character at the end refuses the whole text; the valid part before it is not opened.
  EXPECT_FALSE(secretprotect::OpenText(secretprotect::kPurposeDevicePass, text + "!", &opened));
  // A key that others may read is not used.
  ASSERT_EQ(chmod(KeyPath(root).c_str(), 0644), 0);
  // The key bytes are still the right ones here, so the refusal comes from the file mode alone.
  EXPECT_FALSE(secretprotect::OpenText(secretprotect::kPurposeDevicePass, text, &opened));
  std::vector<uint8_t> sealed;
  // Sealing refuses as well, so no new secret is bound to a key that others can read.
  EXPECT_FALSE(secretprotect::Seal(secretprotect::kPurposeDevicePass, clear.data(), clear.size(), &sealed));
  // Another computer (a new key) cannot open what this one sealed.
  ASSERT_EQ(std::remove(KeyPath(root).c_str()), 0);
  EXPECT_FALSE(secretprotect::OpenText(secretprotect::kPurposeDevicePass, text, &opened));
}
