// Feeds arbitrary bytes to the session's message reader as if a client had sent them after
// the set-up, and runs each message through the same parsing the read thread does: header
// checks, URB prefixes and skipped bodies, identify texts, session information, ping options
// and feature records. Nothing may read outside the buffers, whatever the lengths say.
#include <cstdint>
#include <cstring>
#include <string>

#include "net/message_reader.h"
#include "net/net_records.h"
#include "net/protocol.h"

namespace {

class MemorySource : public INetByteSource {
 public:
  MemorySource(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool Receive(BYTE* buffer, DWORD offset, DWORD count) override {
    if (count > n_ - pos_) return false;
    std::memcpy(buffer + offset, p_ + pos_, count);
    pos_ += count;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource source(data, size);
  CClientMessageReader reader;
  for (int i = 0; i < 10000; ++i) {
    if (reader.Next(source) != CClientMessageReader::Result::kMessage) break;
    const MessageHeader& h = reader.Header();
    const BYTE* b = reader.Buffer();
    switch (h.dwKind) {
      case eCtrlUrb:
      case eCtrlUrbFlagged:
      case eCtrlUrbMassStorage:
        // No device takes it: the body is dropped and the stream must stay in step.
        if (!CClientMessageReader::Skip(source, uint64_t(h.dwLength) - kNetUrbMessageHeader))
          return 0;
        break;
      case eCtrlIdentifyString: {
        std::u16string text;
        ParseIdentifyText(b, h.dwLength, &text);
        break;
      }
      case eCtrlSessionInfo: {
        ClientSessionInfo info;
        ParseSessionInfo(b, &info);
        break;
      }
      case eCtrlPingOptions: {
        DWORD tick, timeout, t, o;
        std::memcpy(&tick, b + 8, 4);
        std::memcpy(&timeout, b + 12, 4);
        PingOptionsToMs(tick, timeout, &t, &o);
        break;
      }
      case eCtrlDevOptions: {
        const DWORD body = h.dwLength - sizeof(DevOptionsFixed);
        ValidFeatureRecordsLength(b + sizeof(DevOptionsFixed), body);
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
