/*
 * Captures an error code with its source, line and text. Strings are copied, so the caller's
 * pointers need not outlive the constructor.
 */
#include "foundation/yorbkit/exception.h"

#include <vector>

#include "pal/errors.h"
#include "pal/format.h"

namespace yorbkit {

namespace {

// A null pointer becomes an empty string, since constructing one from null is undefined.
std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// The widest text the narrow constructor keeps, terminator included.
constexpr size_t kNarrowTextChars = 4096;

}  // namespace

CYorbException::CYorbException(LPCWSTR source, int line, LPCWSTR text)
    : m_dwError(0), m_nLine(line), m_sSource(Text(source)), m_sText(Text(text)) {
  m_dwError = GetLastError();
}

CYorbException::CYorbException(DWORD code, LPCWSTR source, int line, LPCWSTR text)
    : m_dwError(code), m_nLine(line), m_sSource(Text(source)), m_sText(Text(text)) {}

CYorbException::CYorbException(LPCWSTR source, int line, const char* text)
    : m_dwError(0), m_nLine(line), m_sSource(Text(source)) {
  if (text != nullptr) {
    std::vector<char16_t> buffer(kNarrowTextChars);
    // The text is passed as an argument, so percent signs in it are not read as format directives.
    const pal::FormatResult r = pal::Format(buffer.data(), buffer.size(), u"%S", text);
    m_sText.assign(buffer.data(), r.length);
  }
  m_dwError = GetLastError();
}

// A literal nullptr would fit both pointer overloads equally well; this one settles it, leaving
// the text empty.
CYorbException::CYorbException(LPCWSTR source, int line, std::nullptr_t)
    : CYorbException(source, line, static_cast<const char*>(nullptr)) {}

}  // namespace yorbkit
