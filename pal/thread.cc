// Threads: pthreads whose handle object is signalled when they end. Creation suspended holds
// the new thread at its start until ResumeThread. A thread that has ended is joined by the next
// CreateThread and at process exit, so no ended thread is still tearing itself down while the
// process exits (exit-time checks such as LeakSanitizer's stop every thread and do not expect
// one half gone).
#include "pal/thread.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pal/sync_objects.h"

namespace pal {

class ThreadObject : public Object {
 public:
  ObjectKind Kind() const override { return ObjectKind::kThread; }
  int WaitFd() const override { return exited_.fd(); }
  DWORD TryAcquire() override {
    std::lock_guard<std::mutex> g(lock_);
    return done_ ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  bool ok() const { return exited_.ok(); }

  void Finish(DWORD code) {
    std::lock_guard<std::mutex> g(lock_);
    if (done_) return;
    exitCode_ = code;
    done_ = true;
    exited_.Raise();
  }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> g(lock_);
    return done_ ? exitCode_ : STILL_ACTIVE;
  }
  void WaitForResume() {
    std::unique_lock<std::mutex> g(lock_);
    resumed_.wait(g, [&] { return suspendCount_ == 0; });
  }
  DWORD Resume() {
    std::lock_guard<std::mutex> g(lock_);
    DWORD previous = suspendCount_;
    if (suspendCount_ > 0 && --suspendCount_ == 0) resumed_.notify_all();
    return previous;
  }

  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID param = nullptr;
  DWORD suspendCount_ = 0;
  std::atomic<DWORD> tid{0};

 private:
  std::mutex lock_;
  std::condition_variable resumed_;
  DWORD exitCode_ = STILL_ACTIVE;
  bool done_ = false;
  LevelFd exited_;
};

namespace {

// Threads that have signalled their end and will be gone at once; joined outside the lock.
pthread_mutex_t g_reapLock = PTHREAD_MUTEX_INITIALIZER;
std::vector<pthread_t>* g_finished = new std::vector<pthread_t>;  // never freed: used at exit

void NoteFinished(pthread_t thread) {
  pthread_mutex_lock(&g_reapLock);
  g_finished->push_back(thread);
  pthread_mutex_unlock(&g_reapLock);
}

void ReapFinished() {
  std::vector<pthread_t> ended;
  pthread_mutex_lock(&g_reapLock);
  ended.swap(*g_finished);
  pthread_mutex_unlock(&g_reapLock);
  for (pthread_t t : ended) pthread_join(t, nullptr);
}

// A forked child has only the forking thread: the parent's ended threads are not its own.
void ForgetFinishedInChild() {
  pthread_mutex_init(&g_reapLock, nullptr);
  g_finished->clear();
}

void InstallReaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, ForgetFinishedInChild);
    atexit(ReapFinished);
  });
}

struct ExitGuard;
thread_local ExitGuard* t_exit = nullptr;
thread_local DWORD t_tid = 0;

struct ExitGuard {
  std::shared_ptr<ThreadObject> self;
  DWORD code = 0;
  // Runs on a normal return and when ExitThread has unwound the thread's stack. As on
  // Windows, a waiter that sees the handle signalled finds the thread's stack gone and the
  // mutexes it still owned abandoned.
  ~ExitGuard() {
    t_exit = nullptr;
    AbandonMutexesOfThisThread();
    NoteFinished(pthread_self());
    self->Finish(code);
  }
};

void* Trampoline(void* arg) {
  std::shared_ptr<ThreadObject> self(*static_cast<std::shared_ptr<ThreadObject>*>(arg));
  delete static_cast<std::shared_ptr<ThreadObject>*>(arg);
  self->tid = GetCurrentThreadId();
  // A CreateThread that asked for the id sleeps on it.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&self->tid), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
          INT_MAX, nullptr, nullptr, 0);
  ExitGuard guard{self, 0};
  t_exit = &guard;
  self->WaitForResume();
  guard.code = self->start(self->param);
  return nullptr;
}

}  // namespace
}  // namespace pal

DWORD GetCurrentThreadId() {
  if (pal::t_tid == 0) pal::t_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return pal::t_tid;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

BOOL GetProcessHandleCount(HANDLE hProcess, PDWORD pdwHandleCount) {
  if (hProcess != GetCurrentProcess() || !pdwHandleCount) {
    SetLastError(hProcess != GetCurrentProcess() ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // getdents64 straight into a stack buffer: no descriptor beyond the directory's own and no
  // allocation, so the count works also when descriptors or memory run short.
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    SetLastError(PalErrnoToWin32(errno));
    return FALSE;
  }
  alignas(8) char buffer[8192];
  DWORD count = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
    if (n < 0) {
      const int e = errno;
      close(dir);
      SetLastError(PalErrnoToWin32(e));
      return FALSE;
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + off);
      if (d->d_name[0] != '.') ++count;
      off += d->d_reclen;
    }
  }
  close(dir);
  *pdwHandleCount = count > 0 ? count - 1 : 0;  // not the directory itself
  return TRUE;
}

namespace {
DWORD LimitValue(rlim_t v) {
  return v == RLIM_INFINITY || v >= 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(v);
}
}  // namespace

DWORD PalGetDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0xFFFFFFFFu;
  return LimitValue(r.rlim_cur);
}

DWORD PalRaiseDescriptorLimit(DWORD dwWanted) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0xFFFFFFFFu;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < dwWanted) {
    rlimit raised = r;
    raised.rlim_cur =
        r.rlim_max == RLIM_INFINITY ? dwWanted : std::min<rlim_t>(dwWanted, r.rlim_max);
    if (raised.rlim_cur > r.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return LimitValue(r.rlim_cur);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID param, DWORD flags, LPDWORD threadId) {
  if (!start || (flags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
    SetLastError(start ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto self = std::make_shared<pal::ThreadObject>();
  if (!self->ok()) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  self->start = start;
  self->param = param;
  self->suspendCount_ = (flags & CREATE_SUSPENDED) ? 1 : 0;
  HANDLE h = pal::InsertObject(self);
  if (!h) return nullptr;

  pal::InstallReaper();
  pal::ReapFinished();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize != 0) {
    constexpr SIZE_T kMinStack = 64 * 1024;
    if (stackSize < kMinStack) stackSize = kMinStack;
    long page = sysconf(_SC_PAGESIZE);
    stackSize = (stackSize + page - 1) / page * page;
    pthread_attr_setstacksize(&attr, stackSize);
  }
  auto* arg = new std::shared_ptr<pal::ThreadObject>(self);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, pal::Trampoline, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    CloseHandle(h);
    // pthread_create says EAGAIN when it lacks resources, which Win32 reports as memory.
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : PalErrnoToWin32(rc));
    return nullptr;
  }
  if (threadId) {
    // The id is the kernel's thread id, known once the thread runs its first line. Sleep
    // for it rather than yield: on a machine with every core busy each yield gives a whole
    // time slice away.
    static_assert(sizeof(self->tid) == sizeof(uint32_t));
    while (self->tid.load() == 0)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&self->tid), FUTEX_WAIT | FUTEX_PRIVATE_FLAG,
              0, nullptr, nullptr, 0);
    *threadId = self->tid.load();
  }
  return h;
}

DWORD ResumeThread(HANDLE h) {
  auto t = pal::LookupAs<pal::ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  return t->Resume();
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
  auto t = pal::LookupAs<pal::ThreadObject>(h);
  if (!t || !code) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *code = t->ExitCode();
  return TRUE;
}

DWORD GetThreadId(HANDLE h) {
  if (h == GetCurrentThread()) return GetCurrentThreadId();
  auto t = pal::LookupAs<pal::ThreadObject>(h);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return t->tid.load();
}

void ExitThread(DWORD code) {
  if (pal::t_exit) pal::t_exit->code = code;
  // Unwinds the thread's stack (destructors run), then ends it; the handle is signalled
  // once the unwinding reached the thread's start.
  pthread_exit(nullptr);
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    for (;;) pause();
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}
