// The handle table. Freed slots are reused in first-freed-first-reused order so that a stale
// handle value is unlikely to name a new object soon after its own was closed. The free slots
// wait in a ring that only grows (when full), so handles made and closed at a steady rate
// allocate nothing.
//
// Lookups, by far the most frequent operation (every wait, set and release), take no table
// lock: slots live in chunks that never move once made, and each slot is an atomic
// shared_ptr, so a lookup racing a close gets either the object (kept alive by its
// reference) or nothing. Insert, duplicate and remove stay under the table lock.
#include "pal/handle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "pal/sync.h"

namespace pal {

struct HandleTableAccess {
  static int& Count(Object& o) { return o.handleCount_; }
};

namespace {

constexpr size_t kMaxHandles = 1u << 20;
constexpr size_t kChunkSlots = 4096;
constexpr size_t kChunks = kMaxHandles / kChunkSlots;

struct Chunk {
  std::atomic<std::shared_ptr<Object>> slots[kChunkSlots];
};

// The free slots, oldest first.
class FreeSlots {
 public:
  bool Empty() const { return count_ == 0; }
  size_t PopOldest() {
    const size_t index = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return index;
  }
  // False when the ring is full and cannot grow: the slot then stays unused for good, which
  // costs one slot and never hands a closed handle's value out again.
  bool Push(size_t index) {
    if (count_ == ring_.size()) {
      std::vector<size_t> grown;
      try {
        grown.reserve(std::max<size_t>(64, ring_.size() * 2));
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (size_t i = 0; i < count_; ++i) grown.push_back(ring_[(head_ + i) % ring_.size()]);
      grown.resize(grown.capacity());
      ring_.swap(grown);
      head_ = 0;
    }
    ring_[(head_ + count_) % ring_.size()] = index;
    ++count_;
    return true;
  }

 private:
  std::vector<size_t> ring_;
  size_t head_ = 0;  // the oldest
  size_t count_ = 0;
};

struct Table {
  std::mutex lock;
  std::atomic<Chunk*> chunks[kChunks] = {};  // made under lock, never freed or moved
  size_t used = 0;                           // slots handed out so far (under lock)
  FreeSlots freeSlots;
  size_t live = 0;
};

// The slot of an index, or null when its chunk was never made.
std::atomic<std::shared_ptr<Object>>* SlotOf(Table& t, size_t index) {
  if (index >= kMaxHandles) return nullptr;
  Chunk* c = t.chunks[index / kChunkSlots].load(std::memory_order_acquire);
  return c ? &c->slots[index % kChunkSlots] : nullptr;
}

Table& GetTable() {
  static Table* table = new Table;  // never destroyed: handles may be closed during exit
  return *table;
}

bool IndexOf(HANDLE h, size_t* index) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h) & 0xFFFFFFFFu;
  if (v == 0 || (v & 3) != 0) return false;
  *index = v / 4 - 1;
  return true;
}

}  // namespace

// Takes a free slot for an object; the caller holds the table lock.
static HANDLE InsertLocked(Table& t, std::shared_ptr<Object> object) {
  size_t index;
  if (!t.freeSlots.Empty()) {
    index = t.freeSlots.PopOldest();
  } else {
    if (t.used >= kMaxHandles) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return nullptr;
    }
    index = t.used;
    std::atomic<Chunk*>& chunk = t.chunks[index / kChunkSlots];
    if (!chunk.load(std::memory_order_relaxed)) {
      Chunk* made = new (std::nothrow) Chunk;
      if (!made) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
      }
      chunk.store(made, std::memory_order_release);
    }
    ++t.used;
  }
  ++HandleTableAccess::Count(*object);
  SlotOf(t, index)->store(std::move(object));
  ++t.live;
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>((index + 1) * 4));
}

HANDLE InsertObject(std::shared_ptr<Object> object) {
  Table& t = GetTable();
  std::lock_guard<std::mutex> g(t.lock);
  return InsertLocked(t, std::move(object));
}

// A second table entry for the object behind h, taken under one lock so that a concurrent
// CloseHandle(h) cannot run the object's last-close step while the copy is being made.
HANDLE DuplicateEntry(HANDLE h) {
  size_t index;
  if (!IndexOf(h, &index)) return nullptr;
  Table& t = GetTable();
  std::lock_guard<std::mutex> g(t.lock);
  auto* slot = SlotOf(t, index);
  std::shared_ptr<Object> o = slot ? slot->load() : nullptr;
  if (!o) return nullptr;
  return InsertLocked(t, std::move(o));
}

std::shared_ptr<Object> LookupObject(HANDLE h) {
  size_t index;
  if (!IndexOf(h, &index)) return nullptr;
  auto* slot = SlotOf(GetTable(), index);
  return slot ? slot->load() : nullptr;
}

size_t LiveHandleCount() {
  Table& t = GetTable();
  std::lock_guard<std::mutex> g(t.lock);
  return t.live;
}

static std::shared_ptr<Object> RemoveObject(HANDLE h, bool* last) {
  size_t index;
  if (!IndexOf(h, &index)) return nullptr;
  Table& t = GetTable();
  std::lock_guard<std::mutex> g(t.lock);
  auto* slot = SlotOf(t, index);
  if (!slot) return nullptr;
  std::shared_ptr<Object> o = slot->exchange(nullptr);
  if (!o) return nullptr;
  t.freeSlots.Push(index);
  --t.live;
  *last = --HandleTableAccess::Count(*o) == 0;
  return o;
}

DWORD Object::GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
  if (!ov) return ERROR_INVALID_PARAMETER;
  if (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == ERROR_IO_PENDING) {
    if (!wait) return ERROR_IO_INCOMPLETE;
    if (!ov->hEvent) return ERROR_INVALID_PARAMETER;
    while (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == ERROR_IO_PENDING) {
      if (WaitForSingleObject(ov->hEvent, INFINITE) == WAIT_FAILED) return GetLastError();
    }
  }
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  return static_cast<DWORD>(ov->Internal);
}

}  // namespace pal

namespace {
bool IsPseudoHandle(HANDLE h) {
  return h == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)) ||
         h == reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}
}  // namespace

BOOL CloseHandle(HANDLE h) {
  if (IsPseudoHandle(h)) return TRUE;
  bool last = false;
  std::shared_ptr<pal::Object> o = pal::RemoveObject(h, &last);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (last) o->OnLastHandleClosed();
  return TRUE;
}

BOOL DuplicateHandle(HANDLE hSourceProcess, HANDLE hSource, HANDLE hTargetProcess,
                     HANDLE* lpTarget, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions) {
  if (!lpTarget) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!pal::LookupObject(hSource)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HANDLE copy = pal::DuplicateEntry(hSource);
  if (!copy) {
    if (GetLastError() != ERROR_NO_SYSTEM_RESOURCES) SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *lpTarget = copy;
  if (dwOptions & DUPLICATE_CLOSE_SOURCE) CloseHandle(hSource);
  return TRUE;
}
