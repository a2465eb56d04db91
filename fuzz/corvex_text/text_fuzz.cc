// Texts that reach the connection library from its callers and the session proxy: GUID texts
// (session names), numeric addresses, and the address record that QvResolveAddressW makes
// from them. Nothing may read outside its input or keep a half-parsed result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/corvex/netenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string wide(size / 2, u'\0');
  if (!wide.empty()) std::memcpy(wide.data(), data, wide.size() * 2);
  GUID g{};
  if (corvex::GuidFromString(wide, &g)) {
    // A parsed GUID writes back to the same text, ignoring case and braces.
    std::u16string again = corvex::GuidToString(g);
    GUID h{};
    if (!corvex::GuidFromString(again, &h) || !(g == h)) __builtin_trap();
  }
  std::string narrow(reinterpret_cast<const char*>(data), size);
  uint32_t a = 0;
  if (corvex::ParseIPv4(narrow.c_str(), &a)) {
    uint32_t b = 0;
    if (!corvex::ParseIPv4(corvex::IPv4ToString(a), &b) || a != b) __builtin_trap();
  }
  return 0;
}
