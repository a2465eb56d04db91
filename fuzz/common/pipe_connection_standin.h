// A stand-in of a pipe connection (a server's client, or a client's server) for harnesses
// that drive the channel layer from one thread: reads hand out the bytes the peer sent, in
// slices of a given pattern; writes are kept. Nothing waits: a read past the end fails as a
// pipe whose peer closed it would, so a channel's reader ends where its input ends. A
// cancelled connection fails every read and write, as the real one does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "foundation/ipc/connection.h"
#include "foundation/ipc/ipc_error.h"
#include "pal/types.h"

namespace kvfuzz {

class StandinPipeConnection final : public CConnection {
 public:
  // What the peer sends (kept by the caller while the connection lives); each read hands
  // out at most the next entry of `slices` bytes, round and round (empty: as many as asked).
  // What the server writes goes to *out; *released is set when the channel lets it go.
  StandinPipeConnection(CConnectionOwner* owner, const BYTE* in, size_t size,
                        std::vector<size_t> slices, std::vector<BYTE>* out, bool* released)
      : CConnection(owner),
        in_(in),
        size_(size),
        slices_(std::move(slices)),
        out_(out),
        released_(released) {}

  void Read(void* buffer, DWORD* count) override {
    if (IsCancelled()) ipc::Throw(ERROR_CANCELLED, u"StandinPipe", __LINE__);
    if (pos_ == size_) ipc::Throw(ERROR_BROKEN_PIPE, u"StandinPipe", __LINE__);
    size_t n = std::min<size_t>(*count, size_ - pos_);
    if (!slices_.empty()) {
      n = std::min(n, std::max<size_t>(slices_[nextSlice_], 1));
      nextSlice_ = (nextSlice_ + 1) % slices_.size();
    }
    std::copy(in_ + pos_, in_ + pos_ + n, static_cast<BYTE*>(buffer));
    pos_ += n;
    *count = static_cast<DWORD>(n);
  }
  void Write(const void* buffer, DWORD* count) override {
    if (IsCancelled()) ipc::Throw(ERROR_CANCELLED, u"StandinPipe", __LINE__);
    const BYTE* p = static_cast<const BYTE*>(buffer);
    out_->insert(out_->end(), p, p + *count);
  }
  void Flush() override {}
  void Release() override {
    *released_ = true;
    CConnection::Release();  // tells the server, deletes this
  }

 private:
  const BYTE* in_;
  size_t size_;
  size_t pos_ = 0;
  std::vector<size_t> slices_;
  size_t nextSlice_ = 0;
  std::vector<BYTE>* out_;
  bool* released_;
};

}  // namespace kvfuzz
