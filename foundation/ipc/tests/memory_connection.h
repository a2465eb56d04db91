// A connection stand-in for the tests: a peer whose bytes are all known, served without a pipe.
#pragma once

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/ipc/connection.h"
#include "foundation/ipc/ipc_error.h"

namespace ipctest {

// Reads hand the bytes out at most `slice` at a time (0: as many as asked) and then fail as a
// pipe whose peer left; writes are kept in *out, or fail as on that broken pipe when out is
// null. *released is set when the owner lets the connection go. Nothing waits.
class MemoryConnection final : public CConnection {
 public:
  MemoryConnection(CConnectionOwner* owner, std::vector<BYTE> in, size_t slice,
                   std::vector<BYTE>* out, bool* released)
      : CConnection(owner), in_(std::move(in)), slice_(slice), out_(out), released_(released) {}
  void Read(void* buffer, DWORD* count) override {
    if (IsCancelled()) ipc::Throw(ERROR_CANCELLED, u"MemoryConnection", __LINE__);
    if (pos_ == in_.size()) ipc::Throw(ERROR_BROKEN_PIPE, u"MemoryConnection", __LINE__);
    size_t n = std::min<size_t>(*count, in_.size() - pos_);
    if (slice_) n = std::min(n, slice_);
    memcpy(buffer, in_.data() + pos_, n);
    pos_ += n;
    *count = static_cast<DWORD>(n);
  }
  void Write(const void* buffer, DWORD* count) override {
    if (!out_) ipc::Throw(ERROR_BROKEN_PIPE, u"MemoryConnection", __LINE__);
    if (IsCancelled()) ipc::Throw(ERROR_CANCELLED, u"MemoryConnection", __LINE__);
    const BYTE* p = static_cast<const BYTE*>(buffer);
    out_->insert(out_->end(), p, p + *count);
  }
  void Flush() override {}
  void Release() override {
    *released_ = true;
    CConnection::Release();
  }

 private:
  std::vector<BYTE> in_;
  size_t pos_ = 0;
  size_t slice_;
  std::vector<BYTE>* out_;
  bool* released_;
};

}  // namespace ipctest
