// CApiWorker: the one thread on which the console's user-interface calls of the API library
// run, so that the window never waits on the service (a stopped service makes a call last
// until the library's own reply time-out).
//
// Jobs run one at a time in the order they were posted; a job must not post to the worker
// and wait for it (it would wait for itself). The worker is process-wide and ends at process
// exit after the job it is running; a job still queued then is dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CApiWorker {
 public:
  CApiWorker();
  ~CApiWorker();
  CApiWorker(const CApiWorker&) = delete;
  CApiWorker& operator=(const CApiWorker&) = delete;

  // Queues a job (any thread).
  void Post(std::function<void()> job);
  // Whether the calling thread is the worker.
  bool IsWorkerThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

  static CApiWorker& Instance();

 private:
  void Main();

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::function<void()>> m_jobs;  // m_lock
  bool m_bStop = false;                      // m_lock
  std::thread m_thread;
};
