// Contract of the platform core's kernel objects: events, waits, mutexes, semaphores,
// critical sections and the handle table.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "pal/sync.h"
#include "pal/testing/scoped_handle.h"
#include "pal/testing/testing.h"
#include "pal/thread.h"
#include "pal/time.h"

namespace {

constexpr DWORD kLong = 10000;  // a deadline no healthy wait comes near

using Handle = kvtest::ScopedHandle;

struct EventCase {
  const char* name;
  bool manual;
  bool setBeforeWait;
  int waiters;
  int expectReleased;  // waiters that return WAIT_OBJECT_0 after one SetEvent
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

class EventTable : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventTable, OneSetReleasesTheRightNumberOfWaiters) {
  const EventCase& c = GetParam();
  Handle ev(CreateEventW(nullptr, c.manual, FALSE, nullptr));
  ASSERT_NE(ev.get(), nullptr);
  if (c.setBeforeWait) { ASSERT_TRUE(SetEvent(ev)); }
  std::atomic<int> released{0}, started{0};
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::vector<std::thread> threads;
  for (int i = 0; i < c.waiters; ++i) {
    threads.emplace_back([&] {
      HANDLE hs[2] = {ev, stop};
      ++started;
      if (WaitForMultipleObjects(2, hs, FALSE, kLong) == WAIT_OBJECT_0) ++released;
    });
  }
  ASSERT_TRUE(kvtest::WaitUntil([&] { return started == c.waiters; }));
  if (!c.setBeforeWait) { ASSERT_TRUE(SetEvent(ev)); }
  ASSERT_TRUE(kvtest::WaitUntil([&] { return released >= c.expectReleased; }));
  // Give any wrongly released extra waiter the chance to show itself before stopping.
  EXPECT_EQ(WaitForSingleObject(c.manual ? stop.get() : ev.get(), 200), WAIT_TIMEOUT);
  SetEvent(stop);
  for (auto& t : threads) t.join();
  EXPECT_EQ(released.load(), c.expectReleased);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EventTable,
    ::testing::Values(EventCase{"ManualBeforeOne", true, true, 1, 1},
                      EventCase{"ManualAfterOne", true, false, 1, 1},
                      EventCase{"ManualBeforeMany", true, true, 4, 4},
                      EventCase{"ManualAfterMany", true, false, 4, 4},
                      EventCase{"AutoBeforeOne", false, true, 1, 1},
                      EventCase{"AutoAfterOne", false, false, 1, 1},
                      EventCase{"AutoBeforeMany", false, true, 4, 1},
                      EventCase{"AutoAfterMany", false, false, 4, 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Events, AutoResetIsConsumedByTheWaitAndManualStays) {
  Handle autoEv(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle manualEv(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(manualEv));
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_TIMEOUT);
}

TEST(Waits, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  Handle a(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  Handle c(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE hs[3] = {a, b, c};
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  // c was not consumed by the first wait.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_TIMEOUT);
}

TEST(Waits, DeadlineHoldsAndWaitAllIsRefused) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(ev, 50), WAIT_TIMEOUT);
  DWORD elapsed = PalTickElapsed(start, GetTickCount());
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, kLong);
  HANDLE hs[1] = {ev};
  EXPECT_EQ(WaitForMultipleObjects(1, hs, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Waits, BadHandlesFail) {
  struct {
    HANDLE h;
  } cases[] = {{nullptr}, {INVALID_HANDLE_VALUE}, {reinterpret_cast<HANDLE>(0x7ffff0)}};
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(c.h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Waits, NamedObjectsAreNotSupported) {
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Global\\x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"m"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// Waits on few objects and on many are built apart (small arrays for the few): both must
// find the signalled object at the last index, at once and when it is set while they sleep.
TEST(Waits, TheLastOfAnyNumberOfObjectsIsFound) {
  for (DWORD count : {1u, 2u, 4u, 5u, 17u, DWORD{MAXIMUM_WAIT_OBJECTS}}) {
    SCOPED_TRACE(count);
    std::deque<Handle> events;  // handles do not move
    std::vector<HANDLE> hs;
    for (DWORD i = 0; i < count; ++i) {
      events.emplace_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
      ASSERT_NE(events.back().get(), nullptr);
      hs.push_back(events.back().get());
    }
    EXPECT_EQ(WaitForMultipleObjects(count, hs.data(), FALSE, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(hs.back()));
    EXPECT_EQ(WaitForMultipleObjects(count, hs.data(), FALSE, 0), WAIT_OBJECT_0 + count - 1);
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForMultipleObjects(count, hs.data(), FALSE, kLong); });
    ASSERT_TRUE(SetEvent(hs.back()));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0 + count - 1);
  }
  std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, GetCurrentProcess());
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, tooMany.data(), FALSE, 0),
            WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Mutexes, RecursiveOwnershipNeedsAsManyReleases) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseMutex(m));
  DWORD other = 0;
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other, WAIT_TIMEOUT) << "one release left the mutex owned once more";
  ASSERT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    other = WaitForSingleObject(m, 0);
    if (other == WAIT_OBJECT_0) ReleaseMutex(m);
  }).join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
}

TEST(Mutexes, AnOwnedMutexAmongSeveralObjectsIsTakenAgainAfterAnySignalledEarlierOne) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  Handle ev(CreateEventW(nullptr, FALSE, TRUE, nullptr));
  HANDLE evFirst[2] = {ev, m};
  HANDLE mFirst[2] = {m, ev};
  EXPECT_EQ(WaitForMultipleObjects(2, evFirst, FALSE, 0), WAIT_OBJECT_0);  // the set event
  EXPECT_EQ(WaitForMultipleObjects(2, evFirst, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, mFirst, FALSE, INFINITE), WAIT_OBJECT_0);
  // Owned three times now: three releases, and the fourth is refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
}

TEST(Mutexes, OnlyTheOwnerReleases) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  BOOL released = TRUE;
  DWORD err = 0;
  std::thread([&] {
    released = ReleaseMutex(m);
    err = GetLastError();
  }).join();
  EXPECT_FALSE(released);
  EXPECT_EQ(err, ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(Mutexes, AbandonedMutexIsAcquiredWithWaitAbandoned) {
  Handle m(CreateMutexW(nullptr, FALSE, nullptr));
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(m, kLong), WAIT_ABANDONED);
  // Abandonment is reported once; the mutex is then owned normally.
  ASSERT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ReleaseMutex(m));
}

TEST(Mutexes, WaiterWakesWhenOwnerReleases) {
  Handle m(CreateMutexW(nullptr, TRUE, nullptr));
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread t([&] {
    result = WaitForSingleObject(m, kLong);
    if (result == WAIT_OBJECT_0) ReleaseMutex(m);
  });
  EXPECT_EQ(result.load(), WAIT_FAILED);
  ASSERT_TRUE(ReleaseMutex(m));
  t.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(Semaphores, CountsAndMaximum) {
  Handle s(CreateSemaphoreW(nullptr, 1, 2, nullptr));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
}

TEST(CriticalSections, AreReentrantAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_EQ(cs.RecursionCount, 2);
  LeaveCriticalSection(&cs);
  BOOL other = TRUE;
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

TEST(LastError, SurvivesSuccessfulCallsThatLeaveIt) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetLastError(1234);
  EXPECT_TRUE(SetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ResetEvent(ev));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetLastError(), 1234u);
  // And it is per thread.
  DWORD seen = 0;
  std::thread([&] { seen = GetLastError(); }).join();
  EXPECT_EQ(seen, 0u);
}

TEST(Handles, LowBitsResolveAndDuplicatesShareTheObject) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  uintptr_t v = reinterpret_cast<uintptr_t>(ev.get());
  EXPECT_EQ(v & 3, 0u);
  EXPECT_LT(v, 0x100000000ull);
  HANDLE low = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<uint32_t>(v)));
  EXPECT_TRUE(SetEvent(low));
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(ResetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_TRUE(SetEvent(ev));
}

// An object whose wait descriptor goes away when its last handle is closed, the way a pipe
// closes its socket: a thread still waiting on it must not go on polling the old descriptor.
class ClosesItsDescriptor : public pal::Object {
 public:
  ClosesItsDescriptor() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  pal::ObjectKind Kind() const override { return pal::ObjectKind::kOther; }
  int WaitFd() const override {
    SetEvent(looked_);
    return fd_.load();
  }
  DWORD TryAcquire() override { return WAIT_TIMEOUT; }  // never signalled
  void OnLastHandleClosed() override {
    const int fd = fd_.exchange(-1);
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);  // wakes a poll already under way
    close(fd);
  }
  HANDLE looked() const { return looked_; }
  ~ClosesItsDescriptor() override { CloseHandle(looked_); }

 private:
  std::atomic<int> fd_;
  HANDLE looked_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

TEST(Handles, WaitOnAnObjectWhoseDescriptorIsClosedFailsInsteadOfSpinning) {
  auto object = std::make_shared<ClosesItsDescriptor>();
  HANDLE h = pal::InsertObject(object);
  ASSERT_NE(h, nullptr);
  std::atomic<DWORD> result{0};
  std::atomic<DWORD> error{0};
  std::thread waiter([&] {
    result = WaitForSingleObject(h, kLong);
    error = GetLastError();
  });
  ASSERT_EQ(WaitForSingleObject(object->looked(), kLong), WAIT_OBJECT_0);
  ASSERT_TRUE(CloseHandle(h));
  waiter.join();
  // Before, the waiter polled the closed descriptor (POLLNVAL at once) until its deadline.
  EXPECT_EQ(result.load(), WAIT_FAILED);
  EXPECT_EQ(error.load(), ERROR_INVALID_HANDLE);
}

// A closed handle's value comes back only after every value closed before it, so that a
// stale handle names a new object as late as possible; more values than the free list first
// holds are closed, so they wait across its growth too.
TEST(Handles, ClosedValuesAreReusedOldestFirst) {
  constexpr size_t kClosed = 300;
  std::vector<HANDLE> closed;
  for (size_t i = 0; i < kClosed; ++i) {
    closed.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(closed.back(), nullptr);
  }
  // Closed in a shuffled order: reuse follows the closing, not the values.
  for (size_t i = 0; i < kClosed; ++i) std::swap(closed[i], closed[(i * 7919) % kClosed]);
  for (HANDLE h : closed) ASSERT_TRUE(CloseHandle(h));
  // Values closed before this test (by other threads, say) may come first: new handles are made
  // until all of ours are back, and ours must come back in the order they were closed.
  std::vector<HANDLE> made;
  size_t next = 0;
  while (next < kClosed && made.size() < 100000) {
    made.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(made.back(), nullptr);
    auto it = std::find(closed.begin(), closed.end(), made.back());
    if (it == closed.end()) continue;
    ASSERT_EQ(it - closed.begin(), static_cast<ptrdiff_t>(next)) << "reused out of order";
    ++next;
  }
  EXPECT_EQ(next, kClosed);
  for (HANDLE h : made) CloseHandle(h);
}

TEST(Handles, WaitFdPollsReadableWhileSignalled) {
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  int fd = PalGetWaitFd(ev);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  SetEvent(ev);
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(PalGetWaitFd(nullptr), -1);
}

}  // namespace
