/*
 * One lock guards a queue that feeds one thread: Post appends and wakes Main, which moves the
 * front job out and runs it unlocked, so posting need not wait for a running job.
 */
#include "gui/app/api_worker.h"

// m_thread is declared last, so the lock, queue and flag exist before Main uses them.
CApiWorker::CApiWorker() : m_thread([this] { Main(); }) {}

CApiWorker::~CApiWorker() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_bStop = true;
    m_jobs.clear();
  }
  m_changed.notify_all();
  m_thread.join();
}

void CApiWorker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_jobs.push_back(std::move(job));
  }
  m_changed.notify_one();
}

CApiWorker& CApiWorker::Instance() {
  static CApiWorker worker;
  return worker;
}

void CApiWorker::Main() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> g(m_lock);
      m_changed.wait(g, [this] { return m_bStop || !m_jobs.empty(); });
      if (m_bStop) return;
      job = std::move(m_jobs.front());
      m_jobs.pop_front();
    }
    job();
  }
}
