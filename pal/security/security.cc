/*
 * Turns the two known SDDL texts into small marked heap blocks and derives pipe access from them.
 * Conversion looks the text up in a constant table and stores the rule with the caller's effective
 * uid. The socket mode and the peer check both read that block through PalSecurityDescribe, so the
 * null default and the refusal of a foreign block are decided in one place. The block is read in
 * place, so it must not be freed while a check may still use it.
 */
#include "pal/security.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string_view>

namespace {

// The block behind a PSECURITY_DESCRIPTOR of this layer. The marker lets the checks refuse a
// pointer that is not one of ours rather than read a rule out of unrelated memory.
struct PalSecurityDescriptor {
  uint32_t marker;
  // A plain integer, so AsOurs can compare it with the known rules before it is cast back to
  // PalAccessRule.
  uint32_t rule;
  uid_t owner;
};
constexpr uint32_t kMarker = 0x53445351;  // "QSDS"

struct Known {
  std::u16string_view text;
  PalAccessRule rule;
};

const Known kKnown[] = {
    {kPalSddlAdministrators, PalAccessRule::kAdministrators},
    {kPalSddlLocalUsers, PalAccessRule::kLocalUsers},
};

// Gives null for a null pointer as well as a foreign block, so a caller for whom null means the
// default rule must test for that first.
const PalSecurityDescriptor* AsOurs(PSECURITY_DESCRIPTOR sd) {
  auto* d = static_cast<const PalSecurityDescriptor*>(sd);
  if (!d || d->marker != kMarker) return nullptr;
  // kOwnerAndRoot is refused too: it comes only from a null descriptor and is never stored in a
  // block.
  if (d->rule != static_cast<uint32_t>(PalAccessRule::kAdministrators) &&
      d->rule != static_cast<uint32_t>(PalAccessRule::kLocalUsers)) {
    return nullptr;
  }
  return d;
}

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  constexpr UINT kMoveable = 0x2;
  if (uFlags & kMoveable) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // A request for 0 bytes becomes 1, because malloc(0) may return null, which would pass for a
  // lack of memory.
  void* p = (uFlags & LMEM_ZEROINIT) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return p;
}

HLOCAL LocalFree(HLOCAL hMem) {
  free(hMem);
  return nullptr;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* sd,
                                                          PULONG size) {
  if (!text || !sd || revision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string_view t(text);
  for (const Known& k : kKnown) {
    if (t != k.text) continue;
    auto* d = static_cast<PalSecurityDescriptor*>(LocalAlloc(LPTR, sizeof(PalSecurityDescriptor)));
    // LocalAlloc has set the last error; *sd stays as the caller left it.
    if (!d) return FALSE;
    d->marker = kMarker;
    d->rule = static_cast<uint32_t>(k.rule);
    d->owner = geteuid();
    *sd = d;
    if (size) *size = sizeof(PalSecurityDescriptor);
    return TRUE;
  }
  // No general SDDL here: a text the system does not use is refused, never approximated.
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

bool PalSecurityDescribe(PSECURITY_DESCRIPTOR sd, PalPipeSecurity* out) {
  if (!sd) {
    *out = {PalAccessRule::kOwnerAndRoot, 0600, geteuid()};
    return true;
  }
  const PalSecurityDescriptor* d = AsOurs(sd);
  if (!d) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  const auto rule = static_cast<PalAccessRule>(d->rule);
  *out = {rule, static_cast<mode_t>(rule == PalAccessRule::kLocalUsers ? 0666 : 0600), d->owner};
  return true;
}

mode_t PalSecuritySocketMode(PSECURITY_DESCRIPTOR sd) {
  PalPipeSecurity s;
  return PalSecurityDescribe(sd, &s) ? s.socketMode : 0600;
}

bool PalSecurityCheckPeer(PSECURITY_DESCRIPTOR sd, uid_t peerEuid, bool creatingInstance) {
  PalPipeSecurity s;
  if (!PalSecurityDescribe(sd, &s)) return false;
  switch (s.rule) {
    case PalAccessRule::kOwnerAndRoot:
      // creatingInstance plays no part in this rule or the next.
      return peerEuid == 0 || peerEuid == s.owner;
    case PalAccessRule::kAdministrators:
      return peerEuid == 0;
    case PalAccessRule::kLocalUsers:
      return creatingInstance ? peerEuid == s.owner : true;
  }
  return false;
}
