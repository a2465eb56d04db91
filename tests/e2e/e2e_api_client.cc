/*
 * Sends fixed-size framed requests over an overlapped pipe handle and waits for the reply carrying
 * the same id. Ask and AskWith differ only in how they fill the payload; both end in Exchange,
 * which goes through Write and ReadFrame down to Io. One event serves all transfers, so a client
 * can run only one call at a time.
 */
#include "tests/e2e/e2e_api_client.h"

#include <algorithm>
#include <cstring>

#include "pal/errors.h"
#include "pal/file.h"
#include "pal/pipe.h"
#include "pal/sync.h"

namespace e2e {

namespace {
constexpr char16_t kUserPipe[] = u"\\\\.\\pipe\\309C56E8-A949-4ec2-8F32-FC3A6B623F1F";
constexpr size_t kPayloadAt = 4 + 21;  // frame word, then the packet's header
}  // namespace

std::vector<BYTE> ApiRequest(BYTE command) {
  std::vector<BYTE> frame(4 + kApiPacketBytes, 0);
  const DWORD n = kApiPacketBytes;
  std::memcpy(frame.data(), &n, 4);
  std::memcpy(frame.data() + 4, &n, 4);  // the packet's own length
  frame[4 + 12] = command;
  return frame;
}

RawApiClient::RawApiClient(int deadlineMs) : deadlineMs_(deadlineMs) {
  h_ = CreateFileW(kUserPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                   FILE_FLAG_OVERLAPPED, nullptr);
  ev_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

RawApiClient::~RawApiClient() {
  if (ok()) CloseHandle(h_);
  CloseHandle(ev_);
}

bool RawApiClient::Write(const std::vector<BYTE>& data) {
  return Io(true, const_cast<BYTE*>(data.data()), data.size());
}

bool RawApiClient::ReadFrame(std::vector<BYTE>* payload) {
  DWORD n = 0;
  // The length is checked before the resize, so a corrupt word cannot force an allocation above 16
  // MiB.
  if (!Io(false, reinterpret_cast<BYTE*>(&n), 4) || n > (16u << 20)) return false;
  payload->resize(n);
  return n == 0 || Io(false, payload->data(), n);
}

int RawApiClient::Ask(BYTE command, const std::vector<std::pair<size_t, ULONGLONG>>& words,
                      DWORD id) {
  std::vector<BYTE> m = ApiRequest(command);
  // Offsets are not checked: off + 8 must stay within the payload's 3406 - 21 = 3385 bytes.
  for (auto [off, v] : words) std::memcpy(m.data() + kPayloadAt + off, &v, 8);
  return Exchange(&m, id);
}

int RawApiClient::AskWith(BYTE command, const std::vector<BYTE>& payload, DWORD id) {
  std::vector<BYTE> m = ApiRequest(command);
  // An empty payload has no storage to copy from.
  if (!payload.empty())
    std::memcpy(m.data() + kPayloadAt, payload.data(),
                std::min(payload.size(), kApiPacketBytes - 21));
  return Exchange(&m, id);
}

int RawApiClient::Exchange(std::vector<BYTE>* request, DWORD id) {
  std::memcpy(request->data() + 4 + 4, &id, 4);
  if (!Write(*request)) return -1;
  std::vector<BYTE> reply;
  do {
    // Frames shorter than the header are skipped too, as the result is read from bytes 17 to 20.
    if (!ReadFrame(&reply)) return -1;
  } while (reply.size() < 21 || std::memcmp(reply.data() + 4, &id, 4) != 0);
  DWORD result;
  std::memcpy(&result, reply.data() + 17, 4);
  return static_cast<int>(result);
}

bool RawApiClient::Io(bool write, BYTE* p, size_t size) {
  // A transfer may be partial: if 3000 of 3410 bytes go out, the next pass sends the other 410
  // under a fresh deadline.
  while (size > 0) {
    OVERLAPPED ov{};
    ov.hEvent = ev_;
    ResetEvent(ev_);
    DWORD done = 0;
    const BOOL r = write ? WriteFile(h_, p, static_cast<DWORD>(size), &done, &ov)
                         : ReadFile(h_, p, static_cast<DWORD>(size), &done, &ov);
    if (!r && GetLastError() != ERROR_IO_PENDING) return false;
    if (WaitForSingleObject(ev_, static_cast<DWORD>(deadlineMs_)) != WAIT_OBJECT_0) {
      CancelIo(h_);
      // Waits for the cancelled transfer to end, since it still uses ov and the caller's buffer.
      GetOverlappedResult(h_, &ov, &done, TRUE);
      return false;
    }
    if (!GetOverlappedResult(h_, &ov, &done, FALSE) || done == 0) return false;
    p += done;
    size -= done;
  }
  return true;
}

}  // namespace e2e
