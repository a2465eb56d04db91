// CSleepInhibitor: keeps the computer from going to sleep while it is held, the way the system
// offers it on Linux: an inhibitor lock of the login manager (logind's Inhibit with what
// "sleep" and mode "block") taken over the system D-Bus. The lock lasts while its descriptor stays open;
// Release closes it.
//
// Where there is no system bus or no login manager (containers, CI) the lock cannot be had:
// that is said once, at warning level, and the service goes on without it.
//
// Any thread may call; the calls are serialised by the object's own lock, which is a leaf
// lock (nothing else is taken under it). A call to the bus waits at most kInhibitCallMs.
#pragma once

#include <mutex>
#include <string>

class CSleepInhibitor {
 public:
  static constexpr unsigned kInhibitCallMs = 2000;

  CSleepInhibitor() = default;
  ~CSleepInhibitor() { Release(); }
  CSleepInhibitor(const CSleepInhibitor&) = delete;
  CSleepInhibitor& operator=(const CSleepInhibitor&) = delete;

  // Takes the lock with the reason (nothing when it is held already). True when it is held
  // afterwards, and also when the system has no bus or no login manager (said once: there is
  // nothing to hold); false when the login manager refused it (logged).
  bool Take(const std::string& why);
  void Release();
  bool IsHeld();

 private:
  std::mutex m_mu;
  int m_fd = -1;               // the lock's descriptor; guarded by m_mu
  bool m_bSaidNoBus = false;   // guarded by m_mu
};
