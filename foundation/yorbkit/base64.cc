#include "foundation/yorbkit/base64.h"

#include <cstdlib>

namespace yorbkit {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character, kPad for "=", kSkip for anything else.
constexpr int kPad = 64;
constexpr int kSkip = -1;
int SymbolValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kPad;
  return kSkip;
}

}  // namespace

int Base64Encode(const void* data, size_t count, char** text, size_t* length,
                 size_t lineLength) {
  if (data == nullptr || text == nullptr || length == nullptr || count == 0) return -1;
  *text = nullptr;
  lineLength -= lineLength % 4;
  if (count > (SIZE_MAX / 8) * 3) return -1;  // the encoded length would not fit
  size_t total = 4 * ((count + 2) / 3);
  if (lineLength != 0 && lineLength < total) {
    const size_t breaks = total / lineLength;
    // No break after the last line when it is full.
    total += total % lineLength == 0 ? 2 * breaks - 2 : 2 * breaks;
  }
  auto* out = static_cast<char*>(std::malloc(total + 1));
  if (out == nullptr) return -1;

  const auto* in = static_cast<const unsigned char*>(data);
  size_t o = 0;
  size_t inLine = 0;
  for (size_t i = 0; i < count; i += 3) {
    const size_t left = count - i;
    const uint32_t b0 = in[i];
    const uint32_t b1 = left > 1 ? in[i + 1] : 0;
    const uint32_t b2 = left > 2 ? in[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out[o++] = kAlphabet[(group >> 18) & 0x3F];
    out[o++] = kAlphabet[(group >> 12) & 0x3F];
    out[o++] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[o++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
    inLine += 4;
    if (lineLength != 0 && inLine == lineLength && left > 3) {
      out[o++] = '\r';
      out[o++] = '\n';
      inLine = 0;
    }
  }
  out[o] = '\0';
  *text = out;
  *length = o;
  return 0;
}

int Base64Decode(const char* text, size_t length, uint8_t** data, size_t* size) {
  if (text == nullptr || data == nullptr || size == nullptr) return -1;
  *data = nullptr;
  if (length < 4) return -1;
  auto* out = static_cast<uint8_t*>(std::malloc((length / 4) * 3));
  if (out == nullptr) return -1;

  size_t o = 0;
  uint32_t group = 0;
  int symbols = 0;   // symbols collected in the current group
  int pads = 0;      // "=" in the current group
  bool ended = false;  // a padded group has been completed
  for (size_t i = 0; i < length; ++i) {
    const int v = SymbolValue(static_cast<unsigned char>(text[i]));
    if (v == kSkip) continue;
    // Padding ends the data: nothing but skipped characters may follow it, "=" may stand
    // only in the last two places of a group, and a symbol may not follow an "=".
    if (ended || (v == kPad && symbols < 2) || (v != kPad && pads != 0)) {
      std::free(out);
      return -1;
    }
    if (v == kPad) ++pads;
    group = (group << 6) | static_cast<uint32_t>(v == kPad ? 0 : v);
    if (++symbols == 4) {
      const int bytes = 3 - pads;
      out[o++] = static_cast<uint8_t>(group >> 16);
      if (bytes > 1) out[o++] = static_cast<uint8_t>(group >> 8);
      if (bytes > 2) out[o++] = static_cast<uint8_t>(group);
      ended = pads != 0;
      symbols = 0;
      group = 0;
    }
  }
  if (pads != 0 && symbols != 0) {  // an incomplete padded group ("QQ=")
    std::free(out);
    return -1;
  }
  *data = out;
  *size = o;
  return 0;
}

}  // namespace yorbkit
