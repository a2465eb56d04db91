/*
 * Implements the network layer's error throw, text conversion and IPv4 helpers. Addresses are
 * examined byte by byte in memory, so the first octet is b[0] on any host byte order.
 */
#include "net/net_util.h"

#include "foundation/yorbkit/exception.h"
#include "pal/format.h"
#include "pal/text.h"

void NetThrow(DWORD dwCode, const char16_t* pszSource, int nLine, const char16_t* pszText) {
  throw new yorbkit::CYorbException(dwCode, pszSource, nLine, pszText);
}

std::string NetToUtf8(const std::u16string& s) { return PalUtf16ToUtf8(s); }

std::u16string NetAddressText(DWORD dwAddr) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&dwAddr);
  return pal::FormatString(u"%u.%u.%u.%u", DWORD(b[0]), DWORD(b[1]), DWORD(b[2]), DWORD(b[3]));
}

DWORD NetHostKey(DWORD dwAddr) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&dwAddr);
  if (b[0] != 127) return dwAddr;
  DWORD host = 0;
  reinterpret_cast<BYTE*>(&host)[0] = 127;
  return host;
}

std::u16string NetHostText(DWORD dwAddr) {
  return reinterpret_cast<const BYTE*>(&dwAddr)[0] == 127 ? u"127.0.0.0/8" : NetAddressText(dwAddr);
}
