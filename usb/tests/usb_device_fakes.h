// Fakes for CUsbDevice tests: the engine's side (IUsbDeviceHost) and a client session
// (IUsbDeviceClient) whose incoming bytes come from a queue and whose sent messages are kept.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pal/thread.h"
#include "usb/net_urb.h"
#include "usb/usb_client.h"
#include "usb/usb_device.h"

namespace usbdevtest {

using Bytes = std::vector<uint8_t>;

class FakeHost : public IUsbDeviceHost {
 public:
  DWORD GetInterruptCfg() override { return interruptCfg; }
  BOOL GetNickName(const DeviceInfo&, std::u16string*) override { return FALSE; }
  BOOL SetNickName(const DeviceInfo&, const std::u16string&) override { return TRUE; }
  BOOL GetLegacyNickName(const WCHAR*, std::u16string*) override { return FALSE; }
  BOOL MigrateLegacyNickName(const WCHAR*, const std::u16string&) override { return TRUE; }
  BOOL IsDeviceOwnedByOther(const WCHAR*, const WCHAR*) override { return TRUE; }
  void RandomBytes(BYTE* b, DWORD n) override {
    for (DWORD i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 1);
  }
  void Sha1Digest(const BYTE* challenge, const BYTE* secret, DWORD n, BYTE* d) override {
    FakeDigest(challenge, secret, n, d);
  }
  // A stand-in of the digest that depends on every challenge and secret byte.
  static void FakeDigest(const BYTE* challenge, const BYTE* secret, DWORD n, BYTE* d) {
    BYTE sum = 0x5A;
    for (DWORD i = 0; i < n; ++i) sum = static_cast<BYTE>(sum * 31 + secret[i]);
    for (int i = 0; i < 20; ++i) d[i] = static_cast<BYTE>(challenge[i] ^ sum ^ i);
  }
  BOOL GetConnectedDeviceRecord(DWORD) override { return FALSE; }
  DeviceStateMark MarkDeviceToChangeState(DWORD, DeviceStateAction action, BOOL, BOOL) override {
    std::lock_guard<std::mutex> l(m);
    marks.push_back(static_cast<DWORD>(action));
    return static_cast<DeviceStateMark>(markResult);
  }
  void OnDeviceDisconnected(DWORD, BOOL) override {
    std::lock_guard<std::mutex> l(m);
    ++disconnects;
  }
  void PostDeviceDisconnected(DWORD, BOOL) override {
    std::lock_guard<std::mutex> l(m);
    ++postedDisconnects;
  }
  IUsbOptimizerFactory* GetOptimizerFactory() override { return factory; }

  std::mutex m;
  DWORD interruptCfg = 0;
  DWORD markResult = 0;  // the plug manager's answer to a share or unshare request
  std::vector<DWORD> marks;
  int disconnects = 0;
  int postedDisconnects = 0;
  IUsbOptimizerFactory* factory = nullptr;
};

class FakeClient : public IUsbDeviceClient {
 public:
  explicit FakeClient(DWORD flags = 0) : helloInterrupt((flags & 0x100) != 0), flags_(flags) {
    for (int i = 0; i < 20; ++i) challenge[i] = static_cast<BYTE>(0xC0 + i);
  }

  // Bytes the "connection" will deliver to ReceiveWithPingTimeout.
  void Feed(const Bytes& b) {
    std::lock_guard<std::mutex> l(m_);
    in_.insert(in_.end(), b.begin(), b.end());
  }
  size_t Unread() {
    std::lock_guard<std::mutex> l(m_);
    return in_.size();
  }
  BOOL SendUrbPacket(const void* p, DWORD n) override {
    std::lock_guard<std::mutex> l(m_);
    if (failSends) return FALSE;
    const BYTE* b = static_cast<const BYTE*>(p);
    sent_.emplace_back(b, b + n);
    answers_.push_back({n >= 46 ? NetGet<DWORD>(b, 12) : 0, GetCurrentThreadId(), noWaitCall_});
    cv_.notify_all();
    return TRUE;
  }
  // Recorded as sent without waiting (the session would queue what its socket does not take).
  BOOL SendUrbPacketsNoWait(const UrbPacket* packets, DWORD count) override {
    noWaitCall_ = true;
    const BOOL ok = SendUrbPackets(packets, count);
    noWaitCall_ = false;
    return ok;
  }
  bool HasRoomForQueuedAnswers() const override { return room.load(); }
  bool ReceiveWithPingTimeout(BYTE* p, DWORD offset, DWORD count) override {
    {
      std::lock_guard<std::mutex> l(m_);
      if (in_.size() < count) {
        in_.clear();
        return false;  // the connection "broke"
      }
      for (DWORD i = 0; i < count; ++i) {
        p[offset + i] = in_.front();
        in_.pop_front();
      }
      ++receives;
    }
    if (afterReceive) afterReceive();
    return true;
  }
  // The bytes still waiting in the "connection".
  Bytes Remaining() {
    std::lock_guard<std::mutex> l(m_);
    return Bytes(in_.begin(), in_.end());
  }
  BOOL SendDeviceDisconnected(DWORD) override {
    std::lock_guard<std::mutex> l(m_);
    ++disconnectMessages;
    cv_.notify_all();
    return TRUE;
  }
  BOOL SendDeviceOptions(const BYTE* p, DWORD n, DWORD) override {
    std::lock_guard<std::mutex> l(m_);
    options.assign(p, p + n);
    return TRUE;
  }
  BOOL SendAllInfoForConnectDevice(DWORD, const BYTE*, const std::vector<std::vector<BYTE>>& c,
                                   const std::vector<std::vector<BYTE>>&, DWORD) override {
    std::lock_guard<std::mutex> l(m_);
    configsSent = c.size();
    return TRUE;
  }
  DWORD GetFlags() const override { return flags_; }
  BOOL SupportsInterruptConfig() const override { return helloInterrupt; }
  BOOL GetDeviceChallenge(DWORD, BYTE* out) const override {
    if (!hasChallenge) return FALSE;
    std::memcpy(out, challenge, 20);
    return TRUE;
  }
  DWORD GetPeerAddress() const override { return 0x7F000001; }
  std::u16string GetClientDefinedString() const override { return u"tester"; }
  BOOL IsSslEnabled() const override { return FALSE; }
  DWORD GetSslDescription(WCHAR* b, DWORD cap) const override {
    if (cap) b[0] = 0;
    return 0;
  }
  std::u16string GetCertificateCN() const override { return {}; }
  const char16_t* GetLogSource() const override { return u"127.0.0.1"; }

  // Waits (generous deadline) until a sent message satisfies pred; returns it.
  template <class Pred>
  bool WaitFor(Pred pred, Bytes* out, int seconds = 20) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] {
      for (auto it = sent_.begin(); it != sent_.end(); ++it) {
        if (pred(*it)) {
          if (out) *out = *it;
          sent_.erase(it);
          return true;
        }
      }
      return false;
    });
  }
  bool WaitForIrp(DWORD irp, Bytes* out) {
    return WaitFor([irp](const Bytes& b) { return b.size() >= 46 && NetGet<DWORD>(b.data(), 12) == irp; },
                   out);
  }
  int DisconnectMessages() {
    std::lock_guard<std::mutex> l(m_);
    return disconnectMessages;
  }
  bool WaitForDisconnectMessage() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return disconnectMessages > 0; });
  }
  // Waits (generous deadline) until at least n messages were sent, or a disconnect message
  // arrived when orDisconnect is set.
  bool WaitForCount(size_t n, bool orDisconnect = false, int seconds = 60) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] {
      return sent_.size() >= n || (orDisconnect && disconnectMessages > 0);
    });
  }
  std::vector<Bytes> Sent() {
    std::lock_guard<std::mutex> l(m_);
    return sent_;
  }
  // Every URB message sent so far, in order, with the thread that sent it (kept when WaitFor
  // takes the message).
  struct SentAnswer {
    DWORD irp;
    DWORD thread;
    bool noWait;  // through SendUrbPacketsNoWait
  };
  std::vector<SentAnswer> Answers() {
    std::lock_guard<std::mutex> l(m_);
    return answers_;
  }

  bool failSends = false;
  // What HasRoomForQueuedAnswers says: false as for a client whose queued answers are over
  // the session's budget.
  std::atomic<bool> room{true};
  // The client's own hello bit 0x100 (the answer word in GetFlags may say otherwise).
  bool helloInterrupt;
  // The device challenge this session was sent.
  bool hasChallenge = true;
  BYTE challenge[20];
  // Called on the reading thread after each receive that delivered its bytes, outside the
  // fake's lock (a test may start a detach from here); set it while nothing reads.
  std::function<void()> afterReceive;
  std::atomic<int> receives{0};
  int disconnectMessages = 0;
  Bytes options;
  size_t configsSent = 0;

 private:
  static inline thread_local bool noWaitCall_ = false;
  DWORD flags_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<BYTE> in_;
  std::vector<Bytes> sent_;
  std::vector<SentAnswer> answers_;
};

// A NetUrbHeader.
struct Req {
  DWORD irp = 0;
  USHORT function = 0;
  DWORD urbStatus = 0;
  DWORD containerStatus = 0;
  DWORD flags = 0;
  DWORD pipeKey = 0;
  DWORD length = 0;
  BYTE request[8] = {};
  Bytes Build() const {
    Bytes h(34, 0);
    NetSet<DWORD>(h.data(), 0, irp);
    NetSet<USHORT>(h.data(), 4, function);
    NetSet<DWORD>(h.data(), 6, urbStatus);
    NetSet<DWORD>(h.data(), 10, containerStatus);
    NetSet<DWORD>(h.data(), 14, flags);
    NetSet<DWORD>(h.data(), 18, pipeKey);
    NetSet<DWORD>(h.data(), 22, length);
    std::memcpy(h.data() + 26, request, 8);
    return h;
  }
};

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace usbdevtest
