// Security attributes of the service's named pipes.
//
// Each class turns one fixed access policy into the SECURITY_ATTRIBUTES a pipe is created
// with. The service builds one CYorbSecattrAdmin and one CYorbSecattrLocalLI at start and
// hands them to the pipe servers of its two API pipes, which pass Get() to CreateNamedPipeW
// for every instance. The objects are read-only after construction, so any thread may use
// them; they must outlive the pipes created with them.
//
//   CYorbSecattrAdmin    only administrators (effective uid 0) may connect.
//   CYorbSecattrLocalLI  every local user may connect, read and write; only the service that
//                        created the pipe may create instances of it or change its access.
//
// A constructor that cannot build its descriptor throws a CYorbException (source
// "attributes"), which the caller owns.
#pragma once

#include <cstdint>

#include "foundation/yorbkit/exception.h"
#include "pal/types.h"

namespace yorbkit {

class CYorbSecattr {
 public:
  virtual ~CYorbSecattr() = 0;
  CYorbSecattr(const CYorbSecattr&) = delete;
  CYorbSecattr& operator=(const CYorbSecattr&) = delete;

  // The attributes to create a pipe with. Where the object pointer may be null, use
  // SecattrOf(pointer), which gives null for a null object.
  LPSECURITY_ATTRIBUTES Get() { return &m_sa; }

 protected:
  CYorbSecattr();

  // The descriptor is owned by the object and freed by the derived destructor.
  SECURITY_ATTRIBUTES m_sa;
};

// The attributes of an object, or null for a null object (the default attributes).
inline LPSECURITY_ATTRIBUTES SecattrOf(CYorbSecattr* attributes) {
  return attributes ? attributes->Get() : nullptr;
}

// Administrators only: "D:(A;;GA;;;BA)(D;;GA;;;WD)". Throws ("attributes", 529, code = the
// last error) when the descriptor cannot be made.
class CYorbSecattrAdmin : public CYorbSecattr {
 public:
  CYorbSecattrAdmin();
  ~CYorbSecattrAdmin() override;
};

// Local users: built from the local-users descriptor text. Throws ("attributes", 483) when
// the descriptor cannot be made. m_bBuiltAcl is 0: the descriptor always comes from the text
// here (there is no platform without integrity levels to build an ACL for).
class CYorbSecattrLocalLI : public CYorbSecattr {
 public:
  CYorbSecattrLocalLI();
  ~CYorbSecattrLocalLI() override;

  uint32_t BuiltAcl() const { return m_bBuiltAcl; }

 private:
  uint32_t m_bBuiltAcl = 0;
};

// Frees the descriptor of attributes made apart from these classes (a caller's own
// SECURITY_ATTRIBUTES): the descriptor is released with LocalFree and the pointer cleared.
// The structure itself is the caller's to free. Null, or attributes without a descriptor,
// free nothing. The descriptors of this layer hold their access list inline, so there is no
// separate list to free.
void FreeSecurityAttributes(LPSECURITY_ATTRIBUTES sa);

}  // namespace yorbkit
