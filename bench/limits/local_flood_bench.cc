// The release kelvard program, with its default settings, under the floods a local user can
// make: one client that sends requests naming no command as fast as it can and never reads,
// and many clients that ask for device lists and never read the replies. While each flood runs
// the service's resident memory, open descriptors and log file are sampled; the baseline is the
// same service idle just before. A bounded service shows a peak near its idle figures however
// long the flood runs (compare --seconds 5 with --seconds 20).
//
// Usage: local_flood_bench [--seconds S] [--clients N]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pal/file.h"
#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"
#include "tests/e2e/e2e_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char16_t kUserPipe[] = u"\\\\.\\pipe\\309C56E8-A949-4ec2-8F32-FC3A6B623F1F";
constexpr size_t kPacketSize = 3406;

std::vector<BYTE> Request(BYTE command) {
  std::vector<BYTE> frame(4 + kPacketSize, 0);
  const DWORD n = kPacketSize;
  std::memcpy(frame.data(), &n, 4);
  std::memcpy(frame.data() + 4, &n, 4);
  frame[4 + 12] = command;
  return frame;
}

struct Sample {
  double rssMiB = 0;
  size_t fds = 0;
  double logMiB = 0;
};

Sample Measure(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024.0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++s.fds;
    closedir(d);
  }
  struct stat st {};
  const std::string log = PalCommonAppDataDir() + "/Verdanto/Quillory (Server)/kelvard.txt";
  if (stat(log.c_str(), &st) == 0) s.logMiB = st.st_size / 1048576.0;
  return s;
}

// Writes the request again and again, never reading, until the pipe breaks or time is up.
// Returns whether the service closed it.
bool Flood(const std::vector<BYTE>& request, Clock::time_point end) {
  HANDLE h = CreateFileW(kUserPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool closed = false;
  while (!closed && Clock::now() < end) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ResetEvent(ev);
    DWORD done = 0;
    if (!WriteFile(h, request.data(), static_cast<DWORD>(request.size()), &done, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
      closed = true;
      break;
    }
    if (WaitForSingleObject(ev, 200) != WAIT_OBJECT_0) {
      CancelIo(h);  // the service is not taking more now: try again
      GetOverlappedResult(h, &ov, &done, TRUE);
      continue;
    }
    if (!GetOverlappedResult(h, &ov, &done, FALSE)) closed = true;
  }
  CloseHandle(ev);
  CloseHandle(h);
  return closed;
}

struct Row {
  std::string name;
  Sample idle, peak;
  int closed = 0, clients = 0;
};

Row Run(const std::string& name, pid_t pid, int clients, BYTE command, double seconds) {
  Row row;
  row.name = name;
  row.clients = clients;
  row.idle = Measure(pid);
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  const std::vector<BYTE> request = Request(command);
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      if (Flood(request, end)) ++closed;
    });
  row.peak = row.idle;
  while (Clock::now() < end) {
    const Sample s = Measure(pid);
    row.peak.rssMiB = std::max(row.peak.rssMiB, s.rssMiB);
    row.peak.fds = std::max(row.peak.fds, s.fds);
    row.peak.logMiB = std::max(row.peak.logMiB, s.logMiB);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sampling, not syncing
  }
  for (auto& t : threads) t.join();
  row.closed = closed.load();
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int clients = 90;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
  }
  kvtest::ScopedRoot root;
  const uint16_t port = e2e::FreeTcpPort();
  if (!port || !e2e::SetServiceDword(u"PortNumber", port)) {
    std::fprintf(stderr, "no settings\n");
    return 1;
  }
  e2e::ServiceProcess service;
  if (!service.Start()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::vector<Row> rows;
  rows.push_back(Run("unknown command, never read", service.pid(), 1, 43, seconds));
  rows.push_back(Run("device lists, never read", service.pid(), clients, 1, seconds));
  std::printf("%-30s %8s %10s %10s %7s %9s %9s %8s %8s\n", "flood", "clients", "idle MiB",
              "peak MiB", "ratio", "idle fds", "peak fds", "log +MiB", "closed");
  for (const Row& r : rows)
    std::printf("%-30s %8d %10.1f %10.1f %7.2f %9zu %9zu %8.2f %8d\n", r.name.c_str(), r.clients,
                r.idle.rssMiB, r.peak.rssMiB, r.idle.rssMiB > 0 ? r.peak.rssMiB / r.idle.rssMiB : 0,
                r.idle.fds, r.peak.fds, r.peak.logMiB - r.idle.logMiB, r.closed);
  service.Stop();
  return 0;
}
