// Conversions into caller buffers and into new heap blocks.
#include "foundation/yorbkit/conversions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pal/errors.h"
#include "pal/text.h"

namespace {

TEST(WideToUtf8, CountThenConvert) {
  DWORD size = 0;
  ASSERT_TRUE(yorbkit::WideToUtf8(nullptr, &size, u"Grüße €", -1));
  EXPECT_EQ(size, 12u);  // 11 bytes of text and the zero
  std::string out(size, '#');
  ASSERT_TRUE(yorbkit::WideToUtf8(out.data(), &size, u"Grüße €", -1));
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(std::string(out.c_str()), "Grüße €");

  size = 8;
  char buf[8];
  ASSERT_TRUE(yorbkit::WideToUtf8(buf, &size, u"ab\U0001F600", 4));
  EXPECT_EQ(size, 6u);  // not terminated: the length did not include a zero
  EXPECT_EQ(std::string(buf, 6), "ab\xF0\x9F\x98\x80");
}

TEST(Utf8ToWide, CountThenConvert) {
  DWORD size = 0;
  ASSERT_TRUE(yorbkit::Utf8ToWide(nullptr, &size, "a\xF0\x9F\x98\x80", 5));
  EXPECT_EQ(size, 3u);
  char16_t buf[3];
  ASSERT_TRUE(yorbkit::Utf8ToWide(buf, &size, "a\xF0\x9F\x98\x80", 5));
  EXPECT_EQ(std::u16string(buf, 3), u"a\U0001F600");
}

TEST(CallerBufferConversions, Failures) {
  char a[4];
  char16_t w[4];
  DWORD size = 4;
  const auto run = [&](auto call) {
    SetLastError(0);
    const bool r = call();
    return std::make_pair(r, GetLastError());
  };
  struct Case {
    const char* name;
    std::pair<bool, DWORD> got;
    DWORD error;
  };
  const Case cases[] = {
      {"null size", run([&] { return yorbkit::WideToUtf8(a, nullptr, u"ab", 2); }),
       ERROR_INVALID_PARAMETER},
      {"null source", run([&] { return yorbkit::WideToUtf8(a, &size, nullptr, 2); }),
       ERROR_INVALID_PARAMETER},
      {"zero length", run([&] { return yorbkit::Utf8ToWide(w, &size, "ab", 0); }),
       ERROR_INVALID_PARAMETER},
      {"too small", run([&] { return yorbkit::WideToUtf8(a, &size, u"abcdef", 6); }),
       ERROR_INSUFFICIENT_BUFFER},
      {"wide too small", run([&] { return yorbkit::Utf8ToWide(w, &size, "abcdef", 6); }),
       ERROR_INSUFFICIENT_BUFFER},
      {"a buffer of size 0 is too small", run([&] {
         DWORD zero = 0;
         return yorbkit::Utf8ToWide(w, &zero, "a", 1);
       }),
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.first) << c.name;
    EXPECT_EQ(c.got.second, c.error) << c.name;
  }
  EXPECT_EQ(size, 4u) << "a failure leaves the size alone";
}

TEST(AllocatingConversions, NewBlocksFreedWithFree) {
  WCHAR* w = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(yorbkit::MultiByteToWideAlloc(CP_UTF8, &w, &count, "Äb", 3));
  EXPECT_EQ(count, 2u);  // not terminated
  EXPECT_EQ(std::u16string(w, count), u"Äb");
  std::free(w);

  ASSERT_TRUE(yorbkit::MultiByteToWideAlloc(CP_ACP, &w, &count, "Äb", -1));
  EXPECT_EQ(count, 3u);  // the zero came with the source
  EXPECT_EQ(std::u16string(w), u"Äb");
  std::free(w);

  char* a = nullptr;
  ASSERT_TRUE(yorbkit::WideToMultiByteAlloc(CP_UTF8, &a, &count, u"x€", -1));
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(a), "x€");
  std::free(a);
}

TEST(AllocatingConversions, FailuresLeaveNoBlock) {
  WCHAR* w = reinterpret_cast<WCHAR*>(uintptr_t{1});
  DWORD count = 0;
  SetLastError(1234);
  EXPECT_FALSE(yorbkit::MultiByteToWideAlloc(CP_UTF8, &w, &count, "abc", 0));
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(GetLastError(), 1234u) << "a zero length leaves the error alone";

  w = reinterpret_cast<WCHAR*>(uintptr_t{1});
  EXPECT_FALSE(yorbkit::MultiByteToWideAlloc(1252, &w, &count, "abc", 3));
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  char* a = reinterpret_cast<char*>(uintptr_t{1});
  EXPECT_FALSE(yorbkit::WideToMultiByteAlloc(CP_UTF8, &a, &count, nullptr, 3));
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
