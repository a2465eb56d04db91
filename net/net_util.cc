#include "net/net_util.h"

#include "foundation/yorbkit/exception.h"
#include "pal/text.h"

void NetThrow(DWORD dwCode, const char16_t* pszSource, int nLine, const char16_t* pszText) {
  throw new yorbkit::CYorbException(dwCode, pszSource, nLine, pszText);
}

std::string NetToUtf8(const std::u16string& s) { return PalUtf16ToUtf8(s); }

std::u16string NetAddressText(DWORD dwAddr) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&dwAddr);
  std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                     std::to_string(b[2]) + "." + std::to_string(b[3]);
  return std::u16string(text.begin(), text.end());
}
