#include "pal/registry/notify.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pal/registry.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace pal::reg {

namespace {

// Changes of other processes are found by polling: this bounds their delay.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

struct Watch {
  std::shared_ptr<Hive> hive;
  KeyId key;
  uintptr_t owner;
  bool subtree;
  DWORD filter;
  HANDLE event;              // our own duplicate, closed after it is set
  KeyCounters base;
  std::optional<HiveStamp> seen;  // hive stamp at the last check (watcher thread only)
};

// Never destroyed: the watcher thread may outlive static destruction at process exit.
struct WatcherState {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Watch>> watches;
  bool running = false;
  bool wake = false;
};

WatcherState& State() {
  static WatcherState* state = new WatcherState;
  return *state;
}

bool Matches(const Watch& w, const KeyCounters& c) {
  if (w.filter & REG_NOTIFY_CHANGE_NAME) {
    if (w.subtree ? c.treeNames != w.base.treeNames : c.names != w.base.names) return true;
  }
  if (w.filter & REG_NOTIFY_CHANGE_LAST_SET) {
    if (w.subtree ? c.treeValues != w.base.treeValues : c.values != w.base.values) return true;
  }
  return false;
}

void Signal(const std::vector<std::shared_ptr<Watch>>& fired) {
  for (const auto& w : fired) {
    SetEvent(w->event);
    CloseHandle(w->event);
  }
}

// Removes the watches that are still listed (another thread may have fired them already) and
// returns those this caller now owns.
std::vector<std::shared_ptr<Watch>> Claim(WatcherState& st,
                                          const std::vector<std::shared_ptr<Watch>>& which) {
  std::vector<std::shared_ptr<Watch>> mine;
  for (const auto& w : which) {
    for (auto it = st.watches.begin(); it != st.watches.end(); ++it) {
      if (*it == w) {
        st.watches.erase(it);
        mine.push_back(w);
        break;
      }
    }
  }
  return mine;
}

void WatcherLoop() {
  // Named so that a count of a component's threads can leave out this process-wide one,
  // which comes and goes with the watches of every component.
  pthread_setname_np(pthread_self(), kPalRegWatcherThreadName);
  WatcherState& st = State();
  std::unique_lock<std::mutex> lk(st.mu);
  for (;;) {
    if (st.watches.empty()) {
      st.running = false;
      return;
    }
    st.cv.wait_for(lk, kPollInterval, [&] { return st.wake; });
    st.wake = false;
    std::vector<std::shared_ptr<Watch>> snapshot = st.watches;
    lk.unlock();

    std::map<Hive*, HiveStamp> stamps;
    std::vector<std::shared_ptr<Watch>> due;
    for (const auto& w : snapshot) {
      auto it = stamps.find(w->hive.get());
      if (it == stamps.end()) it = stamps.emplace(w->hive.get(), w->hive->Stamp()).first;
      if (w->seen && *w->seen == it->second) continue;  // nothing committed since last look
      w->seen = it->second;
      KeyCounters now;
      LSTATUS rc = w->hive->ReadCounters(w->key, &now);
      if (rc == ERROR_KEY_DELETED || (rc == ERROR_SUCCESS && Matches(*w, now))) due.push_back(w);
      else if (rc != ERROR_SUCCESS) w->seen.reset();  // could not read: look again next time
    }

    lk.lock();
    if (!due.empty()) {
      std::vector<std::shared_ptr<Watch>> fired = Claim(st, due);
      lk.unlock();
      Signal(fired);
      lk.lock();
    }
  }
}

}  // namespace

LSTATUS AddWatch(const std::shared_ptr<Hive>& hive, KeyId key, uintptr_t owner, bool subtree,
                 DWORD filter, HANDLE event) {
  auto w = std::make_shared<Watch>();
  w->hive = hive;
  w->key = key;
  w->owner = owner;
  w->subtree = subtree;
  w->filter = filter;
  LSTATUS rc = hive->ReadCounters(key, &w->base);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD saved = GetLastError();
  if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &w->event, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    SetLastError(saved);  // registry functions leave the last error alone
    return ERROR_INVALID_HANDLE;
  }
  WatcherState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  if (!st.running) {
    try {
      std::thread(WatcherLoop).detach();  // it waits for this lock before it looks at the list
    } catch (...) {
      CloseHandle(w->event);
      SetLastError(saved);
      return ERROR_NO_SYSTEM_RESOURCES;
    }
    st.running = true;
  }
  st.watches.push_back(std::move(w));
  return ERROR_SUCCESS;
}

void CloseWatches(uintptr_t owner) {
  WatcherState& st = State();
  std::vector<std::shared_ptr<Watch>> fired;
  {
    std::lock_guard<std::mutex> lk(st.mu);
    for (auto it = st.watches.begin(); it != st.watches.end();) {
      if ((*it)->owner == owner) {
        fired.push_back(*it);
        it = st.watches.erase(it);
      } else {
        ++it;
      }
    }
  }
  DWORD saved = GetLastError();
  Signal(fired);
  SetLastError(saved);
}

void WakeWatcher() {
  WatcherState& st = State();
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.watches.empty()) return;
  st.wake = true;
  st.cv.notify_one();
}

}  // namespace pal::reg
