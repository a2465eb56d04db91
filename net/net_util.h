// Small helpers of the network layer: the failure it throws, scoped locks over the platform's
// mutexes and critical sections, and tick arithmetic.
#pragma once

#include <string>

#include "foundation/yorbkit/locks.h"
#include "pal/sync.h"
#include "pal/time.h"
#include "pal/types.h"

// Win32 codes the set-up reports that the platform layer does not name.
constexpr DWORD kErrorIncorrectSize = 1462;   // ERROR_INCORRECT_SIZE
constexpr DWORD kErrorProductVersion = 1638;  // ERROR_PRODUCT_VERSION

// Throws a new CYorbException (the catcher deletes it) with the code, source and text.
[[noreturn]] void NetThrow(DWORD dwCode, const char16_t* pszSource, int nLine,
                           const char16_t* pszText);

// Holds a Win32 mutex for its scope (the mutex was created unnamed by its owner).
class CNetMutexLock {
 public:
  explicit CNetMutexLock(HANDLE h) : m_h(h) {
    DWORD r = WaitForSingleObject(h, INFINITE);
    m_bHeld = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
  }
  ~CNetMutexLock() { Unlock(); }
  void Unlock() {
    if (m_bHeld) ReleaseMutex(m_h);
    m_bHeld = false;
  }
  bool Held() const { return m_bHeld; }
  CNetMutexLock(const CNetMutexLock&) = delete;
  CNetMutexLock& operator=(const CNetMutexLock&) = delete;

 private:
  HANDLE m_h;
  bool m_bHeld = false;
};

using CNetCsLock = yorbkit::CCritSecLock;

// Milliseconds left of a budget that started at dwStart (0 when used up).
inline DWORD NetRemaining(DWORD dwStart, DWORD dwBudget) {
  DWORD used = GetTickCount() - dwStart;
  return used >= dwBudget ? 0 : dwBudget - used;
}

// "a.b.c.d" of an IPv4 address as the connection library gives it (network byte order).
std::u16string NetAddressText(DWORD dwAddr);

// UTF-8 of a UTF-16 text.
std::string NetToUtf8(const std::u16string& s);

// The host an IPv4 address (network byte order) belongs to, for every per-address share (set-ups,
// sessions, the log lines a peer causes): the address itself, except that all of 127/8 is one
// host, since any local user can bind any loopback address. (The connection library speaks
// IPv4 only.)
DWORD NetHostKey(DWORD dwAddr);
// The host's text: the source of the log lines a remote peer causes (CZqLogger::LogLimited),
// "127.0.0.0/8" for every loopback address, else the dotted address.
std::u16string NetHostText(DWORD dwAddr);
