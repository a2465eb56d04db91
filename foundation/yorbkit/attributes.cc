/*
 * Builds the pipes' security descriptors from fixed texts. The base constructor leaves the
 * descriptor null, each derived constructor fills it through FromText, and the matching destructor
 * releases it with LocalFree, as the conversion function requires.
 */
#include "foundation/yorbkit/attributes.h"

#include "pal/security.h"

namespace yorbkit {

namespace {

constexpr char16_t kSource[] = u"attributes";

// The descriptor from its text; throws at location `line` with the last error on failure.
PSECURITY_DESCRIPTOR FromText(LPCWSTR text, int line) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &sd, nullptr)) {
    // The exception reads the last error itself, so no other call belongs between the failed
    // conversion and this throw.
    throw new CYorbException(kSource, line, u"");
  }
  return sd;
}

}  // namespace

CYorbSecattr::CYorbSecattr() : m_sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE} {}

CYorbSecattr::~CYorbSecattr() = default;

CYorbSecattrAdmin::CYorbSecattrAdmin() {
  m_sa.lpSecurityDescriptor = FromText(kPalSddlAdministrators, 529);
}

CYorbSecattrAdmin::~CYorbSecattrAdmin() { LocalFree(m_sa.lpSecurityDescriptor); }

CYorbSecattrLocalLI::CYorbSecattrLocalLI() {
  m_sa.lpSecurityDescriptor = FromText(kPalSddlLocalUsers, 483);
  m_bBuiltAcl = 0;
}

CYorbSecattrLocalLI::~CYorbSecattrLocalLI() { LocalFree(m_sa.lpSecurityDescriptor); }

void FreeSecurityAttributes(LPSECURITY_ATTRIBUTES sa) {
  if (!sa || !sa->lpSecurityDescriptor) return;
  LocalFree(sa->lpSecurityDescriptor);
  sa->lpSecurityDescriptor = nullptr;
}

}  // namespace yorbkit
