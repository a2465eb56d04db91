// Shared helpers of the USB layer's tests: a log capture, and a recording stand-in driver
// that can be registered in the device namespace under any name.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/devio.h"
#include "usb/usb_support.h"

namespace usbtest {

// Captures the USB layer's log lines while it lives; lines at levels above `level` are off.
class LogCapture : public usbsupport::ILogSink {
 public:
  // The sink is registered in the constructor body, when the members are already built, so a line
  // arriving at once finds a working mutex and list. The destructor sets the sink to null and does
  // not put back an earlier one, so captures must not be nested.
  explicit LogCapture(DWORD level = 10) : level_(level) { usbsupport::SetLogSinkForTesting(this); }
  ~LogCapture() override { usbsupport::SetLogSinkForTesting(nullptr); }
  bool Enabled(DWORD level) override {
    std::lock_guard<std::mutex> l(m_);
    // Counts every question, including those answered with false, so a test can tell that a level
    // was asked for even when no line followed.
    ++checks_;
    return level <= level_;
  }
  void Line(DWORD level, const std::u16string& text) override {
    std::lock_guard<std::mutex> l(m_);
    lines_.push_back({level, text});
  }
  struct Entry {
    DWORD level;
    std::u16string text;
  };
  std::vector<Entry> lines() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }
  bool Contains(const std::u16string& part) {
    // Searches a copy taken by lines(). Holding the mutex here as well would lock it twice on one
    // thread, which std::mutex does not allow.
    for (const auto& e : lines()) {
      if (e.text.find(part) != std::u16string::npos) return true;
    }
    return false;
  }
  int checks() {
    std::lock_guard<std::mutex> l(m_);
    return checks_;
  }

 private:
  std::mutex m_;
  DWORD level_;
  int checks_ = 0;
  std::vector<Entry> lines_;
};

// One I/O control as a recording driver saw it.
struct IoCall {
  DWORD code;
  std::vector<uint8_t> in;
  // Size of the output buffer the caller offered, not the number of bytes the handler returned.
  DWORD outLength;
};

// Answers each I/O control with a handler; records every call in order.
class RecordingDriver {
 public:
  using Handler = std::function<DWORD(DWORD code, const std::vector<uint8_t>& in, uint8_t* out,
                                      DWORD outLength, DWORD* returned)>;

  explicit RecordingDriver(const std::u16string& name, Handler handler = nullptr)
      : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    // The open callback holds the shared state and not `this`, so files that are still open stay
    // usable after the RecordingDriver itself is gone.
    auto state = state_;
    registration_ = pal::ScopedDeviceRegistration(
        name, pal::MakeDeviceDriver([state](DWORD access, DWORD share, DWORD flags,
                                            std::shared_ptr<pal::DeviceFile>* file) {
          std::lock_guard<std::mutex> l(state->m);
          ++state->opens;
          state->lastAccess = access;
          state->lastShare = share;
          *file = std::make_shared<File>(state);
          return DWORD(ERROR_SUCCESS);
        }));
  }
  // Takes effect from the next control on, for files already open too, because each call fetches
  // the handler from the shared state.
  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> l(state_->m);
    state_->handler = std::move(h);
  }
  std::vector<IoCall> calls() {
    std::lock_guard<std::mutex> l(state_->m);
    return state_->calls;
  }
  int opens() {
    std::lock_guard<std::mutex> l(state_->m);
    return state_->opens;
  }
  DWORD lastAccess() {
    std::lock_guard<std::mutex> l(state_->m);
    return state_->lastAccess;
  }
  DWORD lastShare() {
    std::lock_guard<std::mutex> l(state_->m);
    return state_->lastShare;
  }

 private:
  struct State {
    std::mutex m;
    Handler handler;
    std::vector<IoCall> calls;
    int opens = 0;
    DWORD lastAccess = 0;
    DWORD lastShare = 0;
  };
  class File : public pal::DeviceFile {
   public:
    explicit File(std::shared_ptr<State> s) : s_(std::move(s)) {}
    DWORD DeviceControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                        DWORD* returned) override {
      // A null input counts as empty whatever inLength says, so the range never runs from a null
      // pointer.
      std::vector<uint8_t> bytes(static_cast<const uint8_t*>(in),
                                 static_cast<const uint8_t*>(in) + (in ? inLength : 0));
      Handler h;
      {
        // The call is recorded before the handler runs, so failing calls are listed too. The
        // handler is copied and run outside the lock; it may therefore call calls() or
        // SetHandler() without deadlock, and handlers may run concurrently.
        std::lock_guard<std::mutex> l(s_->m);
        s_->calls.push_back({code, bytes, outLength});
        h = s_->handler;
      }
      *returned = 0;
      return h ? h(code, bytes, static_cast<uint8_t*>(out), outLength, returned)
               : DWORD(ERROR_SUCCESS);
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_;
  // Declared after state_, so it is destroyed first.
  pal::ScopedDeviceRegistration registration_;
};

inline std::vector<uint8_t> Bytes(const void* p, size_t n) {
  return std::vector<uint8_t>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
}

// A UTF-16 text with its terminator, as bytes.
inline std::vector<uint8_t> WideBytes(const std::u16string& s) {
  // Two bytes per unit plus the terminator: u"ab" gives (2 + 1) * 2 = 6 bytes.
  return Bytes(s.c_str(), (s.size() + 1) * 2);
}

}  // namespace usbtest
