// CYorbException: the error code each constructor records, the narrow text's widening and
// cut, and the catch-and-own pattern (LeakSanitizer fails the run if a path leaks).
#include "foundation/yorbkit/exception.h"

#include <gtest/gtest.h>

#include <string>

#include "pal/errors.h"

namespace {

using yorbkit::CYorbException;

TEST(YorbException, ErrorCodeFromTheCallerOrTheLastError) {
  SetLastError(ERROR_ACCESS_DENIED);
  const CYorbException fromLastError(u"attributes", 42, u"detail");
  EXPECT_EQ(fromLastError.m_dwError, ERROR_ACCESS_DENIED);
  EXPECT_EQ(fromLastError.m_nLine, 42);
  EXPECT_EQ(fromLastError.m_sSource, u"attributes");
  EXPECT_EQ(fromLastError.m_sText, u"detail");

  const CYorbException explicitCode(ERROR_BROKEN_PIPE, u"Channel", 7, u"");
  EXPECT_EQ(explicitCode.m_dwError, ERROR_BROKEN_PIPE);
  EXPECT_EQ(explicitCode.m_sText, u"");

  SetLastError(ERROR_NOT_FOUND);
  const CYorbException narrow(u"main", 9, "narrow");
  EXPECT_EQ(narrow.m_dwError, ERROR_NOT_FOUND);
  EXPECT_EQ(narrow.m_sText, u"narrow");
}

struct NarrowCase {
  const char* name;
  const char* text;
  std::u16string expect;
};

TEST(YorbException, NarrowTextIsWidened) {
  const std::string long5000(5000, 'x');
  const NarrowCase cases[] = {
      {"null gives an empty text", nullptr, u""},
      {"empty", "", u""},
      {"UTF-8", "Grüße €", u"Grüße €"},
      {"percent signs are text, not a format", "100% %s %d", u"100% %s %d"},
      {"5000 characters keep the first 4095", long5000.c_str(), std::u16string(4095, u'x')},
      {"ill-formed UTF-8", "a\xFF", u"a\uFFFD"},
  };
  for (const NarrowCase& c : cases) {
    const CYorbException e(u"main", 1, c.text);
    EXPECT_EQ(e.m_sText, c.expect) << c.name;
  }
  const CYorbException literalNull(u"main", 1, nullptr);
  EXPECT_EQ(literalNull.m_sText, u"");
}

void Thrower(int line) {
  throw new CYorbException(ERROR_INVALID_DATA, u"TransferBuffer", line, u"bad block");
}

TEST(YorbException, ThrownAsPointerAndOwnedByTheCatcher) {
  try {
    Thrower(__LINE__);
    FAIL() << "no exception";
  } catch (CYorbException* e) {
    std::unique_ptr<CYorbException> own(e);
    EXPECT_EQ(own->m_dwError, ERROR_INVALID_DATA);
    EXPECT_EQ(own->m_sSource, u"TransferBuffer");
  }
  // A catch site that rethrows its own exception still owns (and frees) the caught one.
  try {
    try {
      Thrower(1);
    } catch (CYorbException* e) {
      auto own = yorbkit::Own(e);
      throw new CYorbException(own->m_dwError, u"PipeServer", 2, own->m_sText.c_str());
    }
  } catch (CYorbException* e) {
    auto own = yorbkit::Own(e);
    EXPECT_EQ(own->m_dwError, ERROR_INVALID_DATA);
    EXPECT_EQ(own->m_sSource, u"PipeServer");
    EXPECT_EQ(own->m_sText, u"bad block");
  }
}

}  // namespace
