// The update check's version document from the web: parsing never crashes, a refused document
// leaves every output empty, and what is accepted holds only checked values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/app/upd_version_info.h"
#include "pal/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  VersionInfoResult r;
  if (!ParseVersionDocument(doc, u"6.3.2.0", u"", &r)) {
    if (!r.strLatestVersion.empty() || !r.strWhatsNew.empty() || !r.strPackageRef.empty() ||
        !r.strCompatible.empty())
      std::abort();
    return 0;
  }
  if (!r.strLatestVersion.empty() && !IsWellFormedVersionText(PalUtf16ToUtf8(r.strLatestVersion)))
    std::abort();
  if (!r.strCompatible.empty() && !IsWellFormedVersionText(PalUtf16ToUtf8(r.strCompatible)))
    std::abort();
  for (char16_t c : r.strPackageRef)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
          c == u'.' || c == u'_' || c == u'-'))
      std::abort();
  if (r.strWhatsNew.size() > 40 * 1024) std::abort();
  return 0;
}
