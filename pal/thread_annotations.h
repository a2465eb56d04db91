// Lock annotations for clang's thread-safety analysis (-Wthread-safety, `make thread-safety`).
// They say which lock guards a member and which locks a function takes, releases or needs held,
// so that a member read without its lock stops the clang build. Other compilers see nothing.
//
//   CRITICAL_SECTION m_cs;
//   std::vector<Rule> m_rules GUARDED_BY(m_cs);
//   void SaveLocked() REQUIRES(m_cs);
//
// The locks that are capabilities: CRITICAL_SECTION (EnterCriticalSection and the scoped
// yorbkit::CCritSecLock) and pal::Mutex with pal::MutexLock (pal/annotated_mutex.h). A Win32
// critical section may be re-entered by its holder; the analysis does not model that, so a
// function that takes a lock its caller may already hold is not marked EXCLUDES.
#pragma once

#if defined(__clang__)
#define KV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) KV_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (a scoped locker).
#define SCOPED_CAPABILITY KV_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(x) KV_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) KV_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) KV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The function is called with the locks held (and leaves them held).
#define REQUIRES(...) KV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the locks and returns with them held.
#define ACQUIRE(...) KV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases locks the caller holds.
#define RELEASE(...) KV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) KV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function must not be called with the locks held (it takes them itself).
#define EXCLUDES(...) KV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held.
#define ASSERT_CAPABILITY(x) KV_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) KV_THREAD_ANNOTATION(lock_returned(x))
// A lock the analysis cannot see as an object (a Win32 mutex known by its handle): a member of
// this empty type stands for it, and the functions that take and give back the real lock are
// annotated with the stand-in, so that what the lock guards can say so.
//
//   HANDLE m_hMutex;
//   [[no_unique_address]] pal::LockName m_Lock;
//   Client* m_pClient GUARDED_BY(m_Lock);
//   void Enter() ACQUIRE(m_Lock);  // waits for m_hMutex
namespace pal {
struct CAPABILITY("mutex") LockName {};
}  // namespace pal

// The function is not checked: only for a lock taken in one function and released in another
// by design, with a comment that says why.
#define NO_THREAD_SAFETY_ANALYSIS KV_THREAD_ANNOTATION(no_thread_safety_analysis)
