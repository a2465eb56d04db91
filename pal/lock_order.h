// Lock ranks: the documented nesting of the service's main locks, checked in Debug builds.
//
// A lock that is given a rank (a critical section by PalSetCriticalSectionRank, a Win32 mutex
// by PalSetMutexRank) is tracked per thread while it is held. Taking a ranked lock while the
// thread holds a ranked lock of a higher rank aborts the process with both names: the nesting
// is wrong even if this run did not deadlock. Re-entering a lock the thread holds, and locks of
// equal rank (two devices' locks), are not checked; a successful try-acquire cannot deadlock
// and is only recorded.
//
// Release builds record and check nothing: Enter and Leave stay as they are. In Debug builds a
// critical section's rank sits in a small table beside it (its layout stays the Win32 one),
// looked up lock-free only once any rank was given; DeleteCriticalSection drops the entry.
// The rank object must outlive the lock (use a static constant).
//
//   static const PalLockRank kRank{kLockRankEngineDevices, "engine device-map lock"};
//   InitializeCriticalSection(&m_csDevices);
//   PalSetCriticalSectionRank(&m_csDevices, &kRank);
#pragma once

#include "pal/types.h"

// The one table of ranks: a lock may be taken while the thread holds only locks of a lower or
// equal rank.
enum PalLockRankValue : unsigned {
  // The USB engine: device-map lock -> rule-list lock -> port-map lock.
  kLockRankEngineDevices = 100,
  kLockRankEngineRules = 110,
  kLockRankEnginePorts = 120,
  // A device, taken under the engine's device-map lock: connection lock -> driver-call gate ->
  // device lock.
  kLockRankDeviceConnection = 200,
  kLockRankDeviceDriverCall = 205,
  kLockRankDevice = 210,
};

struct PalLockRank {
  unsigned rank;
  const char* name;
};

void PalSetCriticalSectionRank(LPCRITICAL_SECTION cs, const PalLockRank* rank);
// FALSE (ERROR_INVALID_HANDLE) when hMutex is not a mutex.
BOOL PalSetMutexRank(HANDLE hMutex, const PalLockRank* rank);

namespace pal::lockorder {
// Called by the platform layer when the calling thread first takes (tryLock: by a try that
// cannot wait) or finally releases a ranked lock. Debug builds only.
void Acquired(const void* lock, const PalLockRank* rank, bool tryLock);
void Released(const void* lock);
// The table of ranked critical sections (Debug builds): null for an unranked one.
void SetRank(const void* lock, const PalLockRank* rank);
const PalLockRank* RankOf(const void* lock);
void ForgetRank(const void* lock);
}  // namespace pal::lockorder
