// The per-thread record of held ranked locks (pal/lock_order.h).
#include "pal/lock_order.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace pal::lockorder {
namespace {

struct Held {
  const void* lock;
  const PalLockRank* rank;
};

// Every acquisition, re-entries included, in the order taken; a release drops the latest record
// of its lock.
thread_local std::vector<Held> t_held;

}  // namespace

void Acquired(const void* lock, const PalLockRank* rank, bool tryLock) {
  bool reentry = false;
  for (const Held& h : t_held) reentry = reentry || h.lock == lock;
  if (!tryLock && !reentry) {
    for (const Held& h : t_held) {
      if (h.rank->rank > rank->rank) {
        std::fprintf(stderr,
                     "lock order violated: taking \"%s\" (rank %u) while holding \"%s\" (rank %u)\n",
                     rank->name, rank->rank, h.rank->name, h.rank->rank);
        std::fflush(stderr);
        std::abort();
      }
    }
  }
  t_held.push_back(Held{lock, rank});
}

void Released(const void* lock) {
  for (size_t i = t_held.size(); i-- > 0;) {
    if (t_held[i].lock == lock) {
      t_held.erase(t_held.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

}  // namespace pal::lockorder
