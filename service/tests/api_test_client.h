// A request/reply client of the API pipes for tests: keeps every notification it receives and
// waits for them with generous deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "foundation/ipc/pipe_client.h"
#include "pal/byte_order.h"
#include "service/api_records.h"

class ApiTestClient : public CSinglePipeClientEx {
 public:
  explicit ApiTestClient(LPCWSTR pipe)
      : CSinglePipeClientEx(pipe, FALSE, INT32_MAX, nullptr, 4u << 20) {}
  ~ApiTestClient() override { Stop(); }

  void OnNotification(const BYTE* message, DWORD size, bool) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_received.emplace_back(message, message + size);
    m_cv.notify_all();
  }
  void OnChannelClosed() override {
    CSinglePipeClientEx::OnChannelClosed();
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = true;
    m_cv.notify_all();
  }

  // The next notification, or an empty message when none came in time.
  std::vector<BYTE> Next(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_cv.wait_for(g, wait, [&] { return !m_received.empty(); })) return {};
    std::vector<BYTE> m = std::move(m_received.front());
    m_received.pop_front();
    return m;
  }
  // The next notification of this type, skipping others.
  std::vector<BYTE> NextOfType(BYTE type) {
    for (;;) {
      std::vector<BYTE> m = Next();
      if (m.empty() || m[12] == type) return m;
    }
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::seconds(20), [&] { return m_closed; });
  }
  size_t Pending() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received.size();
  }

  // Sends a packet of the command with the payload; the reply, empty when none came.
  std::vector<BYTE> Call(BYTE command, const void* payload = nullptr, DWORD payloadBytes = 0,
                         DWORD timeoutMs = 20000) {
    std::vector<BYTE> m(std::max<size_t>(kApiPacketSize, kApiPayloadOffset + payloadBytes), 0);
    Put32(m.data(), DWORD(m.size()));
    m[12] = command;
    Put32(m.data() + 13, payloadBytes);
    if (payloadBytes) std::memcpy(m.data() + kApiPayloadOffset, payload, payloadBytes);
    return Raw(m, timeoutMs);
  }
  std::vector<BYTE> Raw(std::vector<BYTE> m, DWORD timeoutMs = 20000) {
    BYTE* reply = nullptr;
    if (Request(m.data(), &reply, timeoutMs, 1) != 0 || !reply) return {};
    DWORD n = Get32(reply);
    std::vector<BYTE> out(reply, reply + n);
    free(reply);
    return out;
  }

  static DWORD Get32(const BYTE* p) { return pal::GetLe32(p); }
  static void Put32(BYTE* p, DWORD v) { pal::PutLe32(p, v); }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<std::vector<BYTE>> m_received;
  bool m_closed = false;
};
