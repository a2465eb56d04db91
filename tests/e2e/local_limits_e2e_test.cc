// What local clients can make the running service hold, end to end with its settings: a client
// that floods the API with requests it does not need, one that never reads its replies, and a
// user who opens the user pipe again and again. The service stays bounded, the log keeps what
// came before, and root's kelvardcli still works.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pal/file.h"
#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr char16_t kUserPipe[] = u"\\\\.\\pipe\\309C56E8-A949-4ec2-8F32-FC3A6B623F1F";
constexpr size_t kPacketSize = 3406;
constexpr int kDeadlineMs = 60000;

// One API request without payload, framed.
std::vector<BYTE> Request(BYTE command) {
  std::vector<BYTE> frame(4 + kPacketSize, 0);
  const DWORD n = kPacketSize;
  std::memcpy(frame.data(), &n, 4);
  std::memcpy(frame.data() + 4, &n, 4);  // the packet's own length
  frame[4 + 12] = command;
  return frame;
}

// A raw client of the user pipe.
class ApiClient {
 public:
  ApiClient() {
    h_ = CreateFileW(kUserPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
    ev_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~ApiClient() {
    if (ok()) CloseHandle(h_);
    CloseHandle(ev_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // The whole buffer within the deadline; false when the pipe broke or took nothing in time.
  bool Write(const std::vector<BYTE>& data) {
    return Io(true, const_cast<BYTE*>(data.data()), data.size());
  }
  // One frame's payload; false at the end of the stream or after the deadline.
  bool ReadFrame(std::vector<BYTE>* payload) {
    DWORD n = 0;
    if (!Io(false, reinterpret_cast<BYTE*>(&n), 4) || n > (16u << 20)) return false;
    payload->resize(n);
    return n == 0 || Io(false, payload->data(), n);
  }

 private:
  bool Io(bool write, BYTE* p, size_t size) {
    while (size > 0) {
      OVERLAPPED ov{};
      ov.hEvent = ev_;
      ResetEvent(ev_);
      DWORD done = 0;
      const BOOL r = write ? WriteFile(h_, p, static_cast<DWORD>(size), &done, &ov)
                           : ReadFile(h_, p, static_cast<DWORD>(size), &done, &ov);
      if (!r && GetLastError() != ERROR_IO_PENDING) return false;
      if (WaitForSingleObject(ev_, kDeadlineMs) != WAIT_OBJECT_0) {
        CancelIo(h_);
        GetOverlappedResult(h_, &ov, &done, TRUE);
        return false;
      }
      if (!GetOverlappedResult(h_, &ov, &done, FALSE) || done == 0) return false;
      p += done;
      size -= done;
    }
    return true;
  }
  HANDLE h_ = INVALID_HANDLE_VALUE;
  HANDLE ev_ = nullptr;
};

class LocalLimitsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint16_t port = FreeTcpPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(SetServiceDword(u"PortNumber", port));
    // The API library where an installation puts it, readable by every user.
    ASSERT_EQ(InstallApiLibrary(), "");
  }

  kvtest::ScopedRoot root_;
};

// Thousands of requests that name no command: a few lines and one count, and the start's
// lines are still in the file.
TEST_F(LocalLimitsEndToEnd, FloodOfUnknownCommandsLeavesTheLogWhole) {
  ASSERT_TRUE(SetServiceDword(u"LogRepeatedLines", 3));
  ASSERT_TRUE(SetServiceDword(u"ApiMaxReceiveQueueKB", 65536));  // every request is handled
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  {
    ApiClient client;
    ASSERT_TRUE(client.ok()) << GetLastError();
    const std::vector<BYTE> unknown = Request(43);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(client.Write(unknown)) << "request " << i;
    // A request with a reply: once it comes, every request before it was handled.
    ASSERT_TRUE(client.Write(Request(9)));
    std::vector<BYTE> m;
    do {
      ASSERT_TRUE(client.ReadFrame(&m));
    } while (m.size() < 13 || m[12] != 0);
  }
  const std::string during = ReadServiceLog();
  EXPECT_EQ(CountInLog(during, "Start service."), 1u);
  EXPECT_EQ(CountInLog(during, "Unknown command received from API."), 3u);
  EXPECT_EQ(service.Stop(), 0);
  const std::string after = ReadServiceLog();
  EXPECT_EQ(CountInLog(after, "Unknown command received from API."), 4u);
  EXPECT_EQ(CountInLog(after, "... 2997 similar lines from uid 0 suppressed"), 1u);
}

// A client that asks for device lists and never reads them is closed once the replies queued
// for all clients pass the cap; kelvardcli is served meanwhile and afterwards.
TEST_F(LocalLimitsEndToEnd, ClientThatNeverReadsIsClosedOthersAreServed) {
  ASSERT_TRUE(SetServiceDword(u"ApiMaxSendQueuesMB", 1));
  ASSERT_TRUE(SetServiceDword(u"ApiMaxReceiveQueueKB", 65536));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  ApiClient sleeper;
  ASSERT_TRUE(sleeper.ok()) << GetLastError();
  const std::vector<BYTE> list = Request(1);
  for (int i = 0; i < 400; ++i)
    if (!sleeper.Write(list)) break;  // closed already
  ASSERT_TRUE(kvtest::WaitUntil(
      [] { return CountInLog(ReadServiceLog(), "closing the channel that holds") > 0; },
      std::chrono::milliseconds(kDeadlineMs)));
  // What it can still read ends with the end of the stream.
  std::vector<BYTE> m;
  size_t frames = 0;
  while (sleeper.ReadFrame(&m)) ++frames;
  EXPECT_LT(frames * kPacketSize, 4u << 20);
  const Outcome o = Cli({"list"});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(CountInLog(ReadServiceLog(), "closing the channel that holds"), 1u);
  EXPECT_EQ(service.Stop(), 0);
}

// A local user opens the user pipe again and again: it gets its share, then "busy"; root's
// kelvardcli still lists the devices while that user holds everything it may.
TEST_F(LocalLimitsEndToEnd, UserPipeConnectionsPerUserLeaveRootItsList) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  ASSERT_TRUE(SetServiceDword(u"ApiInstancesPerUser", 2));
  ServiceProcess service;
  ASSERT_TRUE(service.Start());
  int report[2], done[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    close(report[0]);
    close(done[1]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    std::vector<HANDLE> held;
    DWORD last = 0;
    for (int i = 0; i < 10; ++i) {
      HANDLE h = CreateFileW(kUserPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        last = GetLastError();
        break;
      }
      held.push_back(h);
    }
    const int got[2] = {static_cast<int>(held.size()), static_cast<int>(last)};
    if (write(report[1], got, sizeof got) != sizeof got) _exit(97);
    char x;
    (void)!read(done[0], &x, 1);
    _exit(0);
  }
  close(report[1]);
  close(done[0]);
  int got[2] = {-1, -1};
  ASSERT_EQ(read(report[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(report[0]);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(static_cast<DWORD>(got[1]), ERROR_PIPE_BUSY);
  const Outcome o = Cli({"list"});
  EXPECT_EQ(o.code, 0) << o.out;
  char x = 1;
  (void)!write(done[1], &x, 1);
  close(done[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(service.Stop(), 0);
}

}  // namespace
