// Security descriptors for the system's named pipes, and local memory blocks.
//
// A descriptor is made from SDDL text with ConvertStringSecurityDescriptorToSecurityDescriptorW.
// There is no general SDDL engine: the layer knows the exact texts the system uses and turns
// each into an access rule for a pipe (any other text fails with ERROR_INVALID_PARAMETER):
//
//   kPalSddlAdministrators  "D:(A;;GA;;;BA)(D;;GA;;;WD)"
//       Only administrators: a peer is admitted only when its effective uid is 0.
//       Socket file mode 0600.
//   kPalSddlLocalUsers      "D:(A;;0xc01fffff;;;S-1-2-0)(A;;0xc01fffff;;;AU)..."
//       Every local user may connect, read and write. Only the creating service (the
//       effective uid that built the descriptor) may create further instances of the pipe or
//       change its access: the rights of the text that would let any user re-secure the pipe
//       or serve it in front of the service are not granted. Socket file mode 0666 (connecting
//       to an AF_UNIX socket needs write permission on it).
//
// How the named-pipe layer applies a descriptor (the SECURITY_ATTRIBUTES' lpSecurityDescriptor,
// which may be null):
//   - at CreateNamedPipeW of the first instance: bind the socket, then chmod it to
//     PalSecuritySocketMode(sd); the socket stays owned by the creating process (no chown),
//     in a pipe folder only its owner can write to, so nobody else can replace it;
//   - at CreateNamedPipeW of a further instance of an existing name (names are kept per
//     process): allowed only for effective uid 0 or the uid that created the first instance
//     (ERROR_ACCESS_DENIED otherwise). The rule of the first instance stays in force for the
//     whole name; the further instance's own descriptor is not consulted;
//   - at each accept: read the client's credentials with SO_PEERCRED (ucred.uid is the
//     effective uid at connect) and admit it only when the rule of the name's first
//     descriptor admits it, the test PalSecurityCheckPeer(sd, uid, false) makes; refuse it
//     otherwise (the client sees ERROR_ACCESS_DENIED).
// A null descriptor is the default a pipe gets without one: the creating uid and uid 0 only,
// socket mode 0600.
//
// Descriptors are immutable after they are made; the check functions may run on any thread.
#pragma once

#include <sys/types.h>

#include "pal/errors.h"
#include "pal/types.h"

// ---- Local memory (LocalAlloc/LocalFree): blocks that Win32-style calls hand out. ----
using HLOCAL = void*;
constexpr UINT LMEM_FIXED = 0x0;
constexpr UINT LMEM_ZEROINIT = 0x40;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// Only fixed blocks (LMEM_MOVEABLE fails with ERROR_NOT_SUPPORTED). Null with
// ERROR_NOT_ENOUGH_MEMORY when the block cannot be had.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Frees a block of LocalAlloc (or one a platform call handed out); null frees nothing.
// Returns null, as on success on Windows.
HLOCAL LocalFree(HLOCAL hMem);

// ---- Descriptors ----
constexpr DWORD SDDL_REVISION_1 = 1;

inline constexpr char16_t kPalSddlAdministrators[] = u"D:(A;;GA;;;BA)(D;;GA;;;WD)";
inline constexpr char16_t kPalSddlLocalUsers[] =
    u"D:(A;;0xc01fffff;;;S-1-2-0)(A;;0xc01fffff;;;AU)(A;;0xc01fffff;;;SY)(A;;GA;;;S-1-15-2-1)"
    u"S:(ML;;NW;;;LW)";

// Makes a descriptor (freed with LocalFree) from one of the texts above. Revision must be
// SDDL_REVISION_1. Sets the last error and returns FALSE: ERROR_INVALID_PARAMETER for a null
// argument, another revision or an unknown text. The size, when asked, is the block's size.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                          DWORD StringSDRevision,
                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                          PULONG SecurityDescriptorSize);

enum class PalAccessRule {
  kOwnerAndRoot,    // no descriptor: the creating uid and uid 0
  kAdministrators,  // uid 0 only
  kLocalUsers,      // every local user connects; only the creator serves
};

struct PalPipeSecurity {
  PalAccessRule rule;
  mode_t socketMode;  // for chmod of the socket file after bind
  uid_t owner;        // effective uid of the process that made the descriptor
};

// Describes a descriptor; sd null gives the default rule with the caller's effective uid as
// owner. False (and ERROR_INVALID_SECURITY_DESCR as last error) for a block this layer did
// not make.
bool PalSecurityDescribe(PSECURITY_DESCRIPTOR sd, PalPipeSecurity* out);

// The socket file mode for a pipe created with sd (0600 for an unknown descriptor).
mode_t PalSecuritySocketMode(PSECURITY_DESCRIPTOR sd);

// Whether a process with effective uid peerEuid may use a pipe created with sd: connect to
// it (creatingInstance false) or create another server instance of it (creatingInstance
// true). An unknown descriptor admits nobody.
bool PalSecurityCheckPeer(PSECURITY_DESCRIPTOR sd, uid_t peerEuid, bool creatingInstance);
