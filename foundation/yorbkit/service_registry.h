// CYorbServiceRegistry: the base of the service's settings class. It holds the service name
// and opens the service's registry key: "System\CurrentControlSet\Services\<name>" under
// HKEY_LOCAL_MACHINE. It keeps no key open: every settings access opens the key, holds it
// in a yorbkit::hkey_holder for that one access and closes it.
//
//   yorbkit::hkey_holder key(settings.OpenServiceKey());
//   if (key.IsInvalid()) return defaultValue;   // settings cannot be read: use the default
#pragma once

#include <string>

#include "pal/registry.h"
#include "pal/types.h"

namespace yorbkit {

class CYorbServiceRegistry {
 public:
  // A null name is an empty one (whose key never opens).
  explicit CYorbServiceRegistry(LPCWSTR serviceName);
  virtual ~CYorbServiceRegistry();

  // Opens the service key with KEY_ALL_ACCESS; the caller owns the key. Null when it cannot
  // be opened (missing, no access, or a name too long for the key path); never throws. Any
  // thread may call it; each call opens its own key.
  HKEY OpenServiceKey();

 protected:
  std::u16string m_sServiceName;
};

}  // namespace yorbkit
