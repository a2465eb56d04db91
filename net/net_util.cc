#include "net/net_util.h"

#include "foundation/yorbkit/exception.h"
#include "pal/text.h"

void NetThrow(DWORD dwCode, const char16_t* pszSource, int nLine, const char16_t* pszText) {
  throw new yorbkit::CYorbException(dwCode, pszSource, nLine, pszText);
}

std::string NetToUtf8(const std::u16string& s) { return PalUtf16ToUtf8(s); }
