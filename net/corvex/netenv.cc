/*
 * Answers questions about host names, IPv4 texts and GUIDs through the system resolver, inet_pton
 * and inet_ntop, and OpenSSL's random generator. Look-ups go through HostResolver, which returns
 * the installed resolver or, when that pointer is null, the built-in one. Both GUID parsing and
 * GUID creation build the number fields from the most significant byte down, so text from
 * GuidToString reads back to the same value.
 */
#include "net/corvex/netenv.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pal/errors.h"

namespace corvex {
namespace {

class CSystemResolver : public IHostResolver {
 public:
  DWORD ResolveIPv4(const std::string& name, std::vector<uint32_t>* addresses) override {
    addresses->clear();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing type and protocol keeps getaddrinfo from listing the same address once for each
    // socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
      // Translates to the Win32 codes callers expect; on failure there is no list to free.
      switch (rc) {
        case EAI_AGAIN: return WSATRY_AGAIN;
        case EAI_FAIL: return WSANO_RECOVERY;
        case EAI_NODATA: return WSANO_DATA;
        default: return WSAHOST_NOT_FOUND;
      }
    }
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        // s_addr is already in network byte order and is stored unchanged.
        addresses->push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      }
    }
    freeaddrinfo(result);
    return addresses->empty() ? WSANO_DATA : 0;
  }
};

CSystemResolver g_systemResolver;
// Not owned: an installed resolver must outlive its use. The release store and acquire load make
// its contents visible to other threads along with the pointer.
std::atomic<IHostResolver*> g_pResolver{nullptr};

}  // namespace

IHostResolver& HostResolver() {
  IHostResolver* r = g_pResolver.load(std::memory_order_acquire);
  return r ? *r : g_systemResolver;
}

void SetHostResolverForTesting(IHostResolver* resolver) {
  g_pResolver.store(resolver, std::memory_order_release);
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

namespace {
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}
}  // namespace

bool GuidFromString(std::u16string_view text, GUID* guid) {
  if (text.size() == 38 && text.front() == u'{' && text.back() == u'}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != u'-') return false;
      ++i;
      continue;
    }
    // Each group has an even number of digits, so i + 1 stays inside the 36 characters and never
    // skips a dash.
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  GUID g;
  // Bytes 12 34 56 78 (hexadecimal) become 0x12345678, whatever the byte order of the machine.
  g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  *guid = g;
  return true;
}

std::u16string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(buf, buf + 36);
}

bool NewGuid(GUID* guid) {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof(b)) != 1) return false;
  // Keeps the low four random bits: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six random bits: 0xFF becomes 0xBF.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  guid->Data1 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  guid->Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  guid->Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(guid->Data4, b + 8, 8);
  return true;
}

bool ParseIPv4(const std::string& text, uint32_t* address) {
  in_addr a{};
  // Accepts only four decimal parts, so "10.5" is refused.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

std::string IPv4ToString(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

}  // namespace corvex
