#include "foundation/yorbkit/service_registry.h"

namespace yorbkit {

namespace {

// The key path is formed in a buffer of this many characters.
constexpr size_t kKeyPathChars = 1040;

}  // namespace

CYorbServiceRegistry::CYorbServiceRegistry(LPCWSTR serviceName)
    : m_sServiceName(serviceName ? serviceName : u"") {}

CYorbServiceRegistry::~CYorbServiceRegistry() = default;

HKEY CYorbServiceRegistry::OpenServiceKey() {
  if (m_sServiceName.empty()) return nullptr;
  std::u16string path = u"System\\CurrentControlSet\\Services\\" + m_sServiceName;
  // A name that does not fit is refused rather than cut: a cut name would open another key.
  if (path.size() >= kKeyPathChars) return nullptr;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

}  // namespace yorbkit
