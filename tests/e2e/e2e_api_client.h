// A raw client of the service's user pipe for the end-to-end tests and the benchmarks: framed
// API packets written and read byte by byte, without the API library, so a test can send what
// no program of the system would and see exactly what comes back.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "pal/types.h"

namespace e2e {

constexpr size_t kApiPacketBytes = 3406;

// One API request of the command with an all-zero payload, framed (the frame's length word,
// then the packet with its own length at 0).
std::vector<BYTE> ApiRequest(BYTE command);

class RawApiClient {
 public:
  // Opens the user pipe; ok() tells whether it did. Every read and write has this deadline.
  explicit RawApiClient(int deadlineMs = 60000);
  ~RawApiClient();
  RawApiClient(const RawApiClient&) = delete;
  RawApiClient& operator=(const RawApiClient&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // The whole buffer within the deadline; false when the pipe broke or took nothing in time.
  bool Write(const std::vector<BYTE>& data);
  // One frame's payload; false at the end of the stream or after the deadline.
  bool ReadFrame(std::vector<BYTE>* payload);
  // Sends the command with these 8-byte words at their payload offsets under request id `id`
  // (not 0) and reads until the reply to that id, skipping notifications; the reply's result,
  // or -1 when none came.
  int Ask(BYTE command, const std::vector<std::pair<size_t, ULONGLONG>>& words, DWORD id);
  // The same with a whole payload written from offset 0.
  int AskWith(BYTE command, const std::vector<BYTE>& payload, DWORD id);

 private:
  bool Io(bool write, BYTE* p, size_t size);
  int Exchange(std::vector<BYTE>* request, DWORD id);
  HANDLE h_ = INVALID_HANDLE_VALUE;
  HANDLE ev_ = nullptr;
  int deadlineMs_;
};

}  // namespace e2e
