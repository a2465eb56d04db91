// The per-thread record of held ranked locks (pal/lock_order.h).
#include "pal/lock_order.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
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

// Ranked locks by address: open addressing, written under a mutex, read without one. A freed
// slot keeps a tombstone so lookups run past it. When the table is full a lock goes unranked.
constexpr size_t kSlots = 4096;
const void* const kTombstone = reinterpret_cast<const void*>(uintptr_t(1));
std::atomic<const void*> g_keys[kSlots];
std::atomic<const PalLockRank*> g_ranks[kSlots];
std::atomic<bool> g_any{false};
std::mutex g_write;

size_t SlotOf(const void* lock) {
  uintptr_t v = reinterpret_cast<uintptr_t>(lock);
  return static_cast<size_t>((v >> 4) * 0x9E3779B97F4A7C15ull >> 52) % kSlots;
}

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

void SetRank(const void* lock, const PalLockRank* rank) {
  std::lock_guard<std::mutex> g(g_write);
  size_t free = kSlots;
  for (size_t i = 0, s = SlotOf(lock); i < kSlots; ++i, s = (s + 1) % kSlots) {
    const void* k = g_keys[s].load(std::memory_order_acquire);
    if (k == lock) {
      g_ranks[s].store(rank, std::memory_order_release);
      return;
    }
    if (k == kTombstone && free == kSlots) free = s;
    if (k == nullptr) {
      if (free == kSlots) free = s;
      break;
    }
  }
  if (free == kSlots) return;
  g_ranks[free].store(rank, std::memory_order_release);
  g_keys[free].store(lock, std::memory_order_release);
  g_any.store(true, std::memory_order_release);
}

const PalLockRank* RankOf(const void* lock) {
  if (!g_any.load(std::memory_order_acquire)) return nullptr;
  for (size_t i = 0, s = SlotOf(lock); i < kSlots; ++i, s = (s + 1) % kSlots) {
    const void* k = g_keys[s].load(std::memory_order_acquire);
    if (k == lock) return g_ranks[s].load(std::memory_order_acquire);
    if (k == nullptr) return nullptr;
  }
  return nullptr;
}

void ForgetRank(const void* lock) {
  if (!g_any.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> g(g_write);
  for (size_t i = 0, s = SlotOf(lock); i < kSlots; ++i, s = (s + 1) % kSlots) {
    const void* k = g_keys[s].load(std::memory_order_acquire);
    if (k == lock) {
      g_ranks[s].store(nullptr, std::memory_order_release);
      g_keys[s].store(kTombstone, std::memory_order_release);
      // At the end of a run of slots the tombstones go back to empty, so that lookups of the
      // many unranked locks stay short: no lookup needs to pass them to reach a key.
      size_t e = s;
      while (g_keys[(e + 1) % kSlots].load(std::memory_order_acquire) == nullptr &&
             g_keys[e].load(std::memory_order_acquire) == kTombstone) {
        g_keys[e].store(nullptr, std::memory_order_release);
        e = (e + kSlots - 1) % kSlots;
      }
      return;
    }
    if (k == nullptr) return;
  }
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
