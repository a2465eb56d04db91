// The pieces of the host's network environment the connection library asks about, behind
// small interfaces so that tests never touch DNS or the real network: host-name resolution
// and the socket-error codes of the Win32 world. Also GUID texts and fresh GUIDs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pal/types.h"

namespace corvex {

// Resolves a host name (or a numeric text) to IPv4 addresses in network byte order.
class IHostResolver {
 public:
  virtual ~IHostResolver() = default;
  // 0 and at least one address, or a WSA error code (WSAHOST_NOT_FOUND, ...).
  virtual DWORD ResolveIPv4(const std::string& name, std::vector<uint32_t>* addresses) = 0;
};

// The resolver in use: getaddrinfo unless a test installed another (null restores it).
IHostResolver& HostResolver();
void SetHostResolverForTesting(IHostResolver* resolver);

// Ignores SIGPIPE for the process once: every send uses MSG_NOSIGNAL, but OpenSSL writes
// through plain write().
void IgnoreSigpipe();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", optionally in braces; false when not a GUID
// (the output is then left as it was).
bool GuidFromString(std::u16string_view text, GUID* guid);
// Lower-case text without braces, 36 characters.
std::u16string GuidToString(const GUID& guid);
// A random (version 4) GUID from the crypto library's generator; false when it has none.
bool NewGuid(GUID* guid);

// Numeric IPv4 text -> address in network byte order; false when the text is not one.
bool ParseIPv4(const std::string& text, uint32_t* address);
std::string IPv4ToString(uint32_t address);

}  // namespace corvex
