// CYorbException: the one exception type of the service's own classes.
//
// It is thrown as a pointer to a heap object, and whoever catches it owns it. Every catch
// site takes ownership at once, so no path (a rethrow, an early return, another exception)
// can leak it:
//
//   try {
//     ...
//     throw new yorbkit::CYorbException(u"Channel", __LINE__, u"cannot create the event");
//   } catch (yorbkit::CYorbException* e) {
//     std::unique_ptr<yorbkit::CYorbException> own(e);   // or: auto own = yorbkit::Own(e);
//     Log(..., own->m_dwError, own->m_nLine, own->m_sSource, own->m_sText);
//   }
//
// Nothing throws a CYorbException by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pal/types.h"

namespace yorbkit {

class CYorbException {
 public:
  // m_dwError = the calling thread's last error, read after both texts are stored.
  CYorbException(LPCWSTR source, int line, LPCWSTR text);
  // m_dwError = code.
  CYorbException(DWORD code, LPCWSTR source, int line, LPCWSTR text);
  // The narrow (UTF-8) text is widened through "%S" into a 4096-character buffer, so a longer
  // text keeps its first 4095 characters; a null text gives an empty text. m_dwError = the
  // last error, read after the text is stored.
  CYorbException(LPCWSTR source, int line, const char* text);
  // A literal null text is an empty text (and not ambiguous between the two widths).
  CYorbException(LPCWSTR source, int line, std::nullptr_t);

  uint32_t m_dwError;     // Win32 error code
  int32_t m_nLine;        // location: the line of the throw site in the throwing module
  std::u16string m_sSource;  // short name of the throwing module or class
  std::u16string m_sText;    // detail text, often empty
};

using CYorbExceptionPtr = std::unique_ptr<CYorbException>;

// Takes ownership of a caught exception: `auto own = yorbkit::Own(e);`.
inline CYorbExceptionPtr Own(CYorbException* e) { return CYorbExceptionPtr(e); }

}  // namespace yorbkit
