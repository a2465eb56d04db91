// Base64: RFC 4648 vectors, line breaks, skipped characters and refused padding.
#include "foundation/yorbkit/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Encodes through the library and hands back an owned string; "<fail>" on -1.
std::string Encode(const std::string& bytes, size_t lineLength = 0) {
  char* text = nullptr;
  size_t length = 0;
  if (yorbkit::Base64Encode(bytes.data(), bytes.size(), &text, &length, lineLength) != 0) {
    return "<fail>";
  }
  EXPECT_EQ(text[length], '\0');
  EXPECT_EQ(std::strlen(text), length);
  std::string out(text, length);
  std::free(text);
  return out;
}

std::string Decode(const std::string& text) {
  uint8_t* data = reinterpret_cast<uint8_t*>(uintptr_t{1});
  size_t size = 0;
  if (yorbkit::Base64Decode(text.data(), text.size(), &data, &size) != 0) {
    EXPECT_EQ(data, nullptr);
    return "<fail>";
  }
  std::string out(reinterpret_cast<char*>(data), size);
  std::free(data);
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},  {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Encode(plain), encoded);
    EXPECT_EQ(Decode(encoded), plain);
  }
  EXPECT_EQ(Encode(std::string("\x00\xFF\xFE", 3)), "AP/+");
  EXPECT_EQ(Decode("AP/+"), std::string("\x00\xFF\xFE", 3));
}

struct LineCase {
  size_t bytes;
  size_t lineLength;
  size_t expectLength;
  std::vector<size_t> breaksAt;  // offsets of each CR LF
};

TEST(Base64, LineBreaks) {
  const LineCase cases[] = {
      {60, 76, 82, {76}},       // 76, CR LF, 4
      {60, 78, 82, {76}},       // taken as 76
      {60, 80, 80, {}},         // one full line: no break
      {60, 0, 80, {}},
      {60, 3, 80, {}},          // rounds down to 0
      {114, 76, 154, {76}},     // two full lines: no break after the last
      {120, 76, 164, {76, 154}},
      {60, 4, 80 + 2 * 19, {}},  // every group on a line of its own
  };
  std::string bytes;
  for (int i = 0; i < 120; ++i) bytes.push_back(static_cast<char>(i * 7));
  for (const LineCase& c : cases) {
    const std::string text = Encode(bytes.substr(0, c.bytes), c.lineLength);
    EXPECT_EQ(text.size(), c.expectLength) << c.bytes << " bytes, line " << c.lineLength;
    for (size_t at : c.breaksAt) EXPECT_EQ(text.substr(at, 2), "\r\n") << at;
    EXPECT_NE(text.substr(text.size() - 2), "\r\n");
    EXPECT_EQ(Decode(text), bytes.substr(0, c.bytes));
  }
}

TEST(Base64, RoundTripOfEveryLength) {
  std::string bytes;
  for (size_t n = 1; n < 200; ++n) {
    bytes.push_back(static_cast<char>(n * 31 + 5));
    for (size_t line : {0, 4, 8, 76}) {
      EXPECT_EQ(Decode(Encode(bytes, line)), bytes) << n << " bytes, line " << line;
    }
  }
}

TEST(Base64, DecodeSkipsCharactersOutsideTheAlphabet) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {" Z m 9 v Y m F y ", "foobar"},
      {"Zm9v\tYg==\r\n", "foob"},
      {"Zm9vYmFy!", "foobar"},
      {"Zm9vYm", "foo"},  // a last group of 2 symbols without "=" gives nothing
      {"Zm9vYmF", "foo"},
      {"Zg==", "f"},      // 2 symbols and "==" give 1 byte
      {"    ", ""},
  };
  for (const auto& [text, plain] : cases) EXPECT_EQ(Decode(text), plain) << text;
}

TEST(Base64, MalformedPaddingIsRefused) {
  const char* cases[] = {
      "====",          // would have given a negative length
      "Z===",          // more than two "="
      "Zg===",
      "=Zg=",          // "=" at the start of a group
      "Zm=v",          // a symbol after "="
      "Zg==Zm9v",      // data after the padded group
      "Zg==Zg==",
      "Zm9vYg=",       // an incomplete padded group
      "Zm9v=",
  };
  for (const char* text : cases) EXPECT_EQ(Decode(text), "<fail>") << text;
  // Padding followed only by skipped characters is the end of the data.
  EXPECT_EQ(Decode("Zg==\r\n  "), "f");
}

TEST(Base64, BadArguments) {
  char* text = nullptr;
  size_t length = 0;
  const char bytes[] = "abc";
  EXPECT_EQ(yorbkit::Base64Encode(bytes, 0, &text, &length, 0), -1);
  EXPECT_EQ(yorbkit::Base64Encode(nullptr, 3, &text, &length, 0), -1);
  EXPECT_EQ(yorbkit::Base64Encode(bytes, 3, nullptr, &length, 0), -1);
  EXPECT_EQ(yorbkit::Base64Encode(bytes, 3, &text, nullptr, 0), -1);
  uint8_t* data = nullptr;
  size_t size = 0;
  EXPECT_EQ(yorbkit::Base64Decode("Zg=", 3, &data, &size), -1);  // shorter than 4
  EXPECT_EQ(yorbkit::Base64Decode(nullptr, 4, &data, &size), -1);
  EXPECT_EQ(yorbkit::Base64Decode("Zg==", 4, nullptr, &size), -1);
  EXPECT_EQ(yorbkit::Base64Decode("Zg==", 4, &data, nullptr), -1);
}

}  // namespace
