// Test support for the channel framework: a connected pipe pair, a raw peer end that writes
// crafted frames, and small waitable records.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ipc/connection.h"
#include "foundation/yorbkit/exception.h"
#include "pal/file.h"
#include "pal/pipe.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"

namespace ipctest {

inline std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// The length prefix counts the payload only, not itself: four bytes of payload give an eight-byte
// frame whose first word is 4. ReadFrame takes the same layout apart.
inline std::vector<BYTE> Frame(const std::vector<BYTE>& payload) {
  std::vector<BYTE> f(4 + payload.size());
  DWORD n = static_cast<DWORD>(payload.size());
  memcpy(f.data(), &n, 4);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!payload.empty()) memcpy(f.data() + 4, payload.data(), payload.size());
  return f;
}

// A condition with a generous deadline.
class Signal {
 public:
  // The change runs under the mutex, so a waiter's predicate never sees it half done. It must not
  // call back into this Signal, as the mutex is not recursive.
  void Notify(std::function<void()> change = {}) {
    std::lock_guard<std::mutex> g(m_);
    if (change) change();
    cv_.notify_all();
  }
  // The predicate also runs with the mutex held, and its last value is the result at the deadline.
  // The lock is gone on return, so data that other threads still change must be read under
  // mutex().
  bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), pred);
  }
  std::mutex& mutex() { return m_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

// Owner that records released connections.
class RecordingOwner : public CConnectionOwner {
 public:
  void Close(CConnection* c) override {
    signal.Notify([&] { closed.push_back(c); });
  }
  size_t ClosedCount() {
    std::lock_guard<std::mutex> g(signal.mutex());
    return closed.size();
  }
  Signal signal;
  std::vector<CConnection*> closed;
};

// A raw pipe end driven with plain overlapped calls.
class RawEnd {
 public:
  explicit RawEnd(HANDLE h) : h_(h) {}
  ~RawEnd() { CloseEnd(); }
  void CloseEnd() {
    // Clearing the handle afterwards lets a test close its end early and the destructor run later
    // without closing it twice.
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE handle() const { return h_; }
  DWORD Write(const void* data, size_t size) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = ev;
    DWORD n = 0;
    DWORD r = ERROR_SUCCESS;
    // ERROR_IO_PENDING only means the write is under way; the wait below has no deadline, so a
    // peer that stops reading can block the caller here.
    if (!WriteFile(h_, data, static_cast<DWORD>(size), &n, &ov) && GetLastError() != ERROR_IO_PENDING)
      r = GetLastError();
    else if (!GetOverlappedResult(h_, &ov, &n, TRUE))
      r = GetLastError();
    CloseHandle(ev);
    return r;
  }
  DWORD Write(const std::vector<BYTE>& v) { return Write(v.data(), v.size()); }
  // Reads exactly n bytes.
  DWORD ReadExact(void* buf, size_t n) {
    BYTE* p = static_cast<BYTE*>(buf);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD r = ERROR_SUCCESS;
    while (n > 0 && r == ERROR_SUCCESS) {
      // A read may return fewer bytes than asked, so each round starts a new operation for the
      // rest. The ten seconds apply to each round, not to the whole call.
      OVERLAPPED ov{};
      ov.hEvent = ev;
      DWORD got = 0;
      if (!ReadFile(h_, p, static_cast<DWORD>(n), &got, &ov) && GetLastError() != ERROR_IO_PENDING)
        r = GetLastError();
      else if (WaitForSingleObject(ev, 10000) != WAIT_OBJECT_0) {
        CancelIo(h_);
        r = WAIT_TIMEOUT;
      } else if (!GetOverlappedResult(h_, &ov, &got, FALSE))
        r = GetLastError();
      p += got;
      n -= got;
    }
    CloseHandle(ev);
    return r;
  }
  // One frame's payload.
  DWORD ReadFrame(std::vector<BYTE>* payload) {
    DWORD n = 0;
    if (DWORD r = ReadExact(&n, 4)) return r;
    payload->resize(n);
    // A zero length is a complete frame: success with an empty payload and no second read.
    return n ? ReadExact(payload->data(), n) : ERROR_SUCCESS;
  }

 private:
  HANDLE h_;
};

// A connected pair: a server instance and a client end of "\\.\pipe\<name>".
inline void MakePipePair(const char16_t* name, HANDLE* server, HANDLE* client) {
  std::u16string full = std::u16string(u"\\\\.\\pipe\\") + name;
  *server = CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0, 16, 0, 0,
                             1000, nullptr);
  // A failed ASSERT returns from this helper only, so the caller still runs on and should check
  // its handles.
  ASSERT_NE(*server, INVALID_HANDLE_VALUE) << GetLastError();
  *client = CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(*client, INVALID_HANDLE_VALUE) << GetLastError();
  OVERLAPPED ov{};
  // The client has already opened the pipe, so this call reports FALSE with ERROR_PIPE_CONNECTED,
  // which here means connected.
  EXPECT_FALSE(ConnectNamedPipe(*server, &ov));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
}

// Runs f and returns the code of the CYorbException it throws (0 when it does not throw).
template <class F>
DWORD ThrownCode(F f) {
  // The exception is thrown as a pointer and caught as one; other types pass through to the
  // caller.
  try {
    f();
  } catch (yorbkit::CYorbException* e) {
    return yorbkit::Own(e)->m_dwError;
  }
  return 0;
}

}  // namespace ipctest
