// The session's receive path without a connection: the read-ahead under the message reader,
// fed by a source that hands the client's bytes over in scripted pieces. However the stream
// is cut (at every byte boundary, one byte at a time, all of it in one read), the messages
// that come out are the same; a URB body of at least the read-ahead's size goes straight to
// its destination; the reader's outcomes (message, read failed, malformed) stay apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "net/message_reader.h"
#include "net/protocol.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Message(DWORD kind, const Bytes& body) {
  Bytes b(8);
  const DWORD len = DWORD(8 + body.size());
  std::memcpy(b.data(), &kind, 4);
  std::memcpy(b.data() + 4, &len, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes Pattern(size_t n, BYTE seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = BYTE(seed + i * 7);
  return b;
}

// Hands out the stream in pieces of the scripted sizes (the last size repeats), never more
// than asked; fails once the stream is used up, as a closed connection does.
class ScriptedSource : public INetStreamSource {
 public:
  ScriptedSource(Bytes stream, std::vector<size_t> pieces)
      : m_stream(std::move(stream)), m_pieces(std::move(pieces)) {}
  bool ReceiveSome(BYTE* p, DWORD max, DWORD* got) override {
    if (m_pos == m_stream.size()) return false;
    size_t piece = m_pieces.empty() ? m_stream.size() : m_pieces[std::min(m_call, m_pieces.size() - 1)];
    ++m_call;
    const size_t n = std::min({piece, size_t(max), m_stream.size() - m_pos});
    std::memcpy(p, m_stream.data() + m_pos, n);
    m_pos += n;
    *got = DWORD(n);
    destinations.push_back(p);
    return true;
  }
  std::vector<const BYTE*> destinations;

 private:
  Bytes m_stream;
  std::vector<size_t> m_pieces;
  size_t m_pos = 0, m_call = 0;
};

// What the session's read thread does with the reader: each message's bytes as read, the
// rest of a URB message read as the device layer reads it (straight into its own memory).
struct Parsed {
  std::vector<Bytes> messages;
  CClientMessageReader::Result end = CClientMessageReader::Result::kMessage;
};

Parsed ParseAll(CNetReadAhead& ahead, INetStreamSource& stream, std::vector<Bytes>* bodies = nullptr) {
  struct Adapter : INetByteSource {
    CNetReadAhead* ahead;
    INetStreamSource* stream;
    bool Receive(BYTE* p, DWORD offset, DWORD count) override {
      return ahead->Receive(*stream, p + offset, count);
    }
  } source;
  source.ahead = &ahead;
  source.stream = &stream;
  Parsed out;
  CClientMessageReader reader;
  for (;;) {
    out.end = reader.Next(source);
    if (out.end != CClientMessageReader::Result::kMessage) break;
    const MessageHeader& h = reader.Header();
    const DWORD have = IsUrbKind(h.dwKind) ? kNetUrbMessageHeader : h.dwLength;
    Bytes m(reader.Buffer(), reader.Buffer() + have);
    if (IsUrbKind(h.dwKind) && h.dwLength > have) {
      Bytes body(h.dwLength - have);
      if (!source.Receive(body.data(), 0, DWORD(body.size()))) {
        out.end = CClientMessageReader::Result::kReadFailed;
        break;
      }
      m.insert(m.end(), body.begin(), body.end());
      if (bodies) bodies->push_back(std::move(body));
    }
    out.messages.push_back(std::move(m));
  }
  return out;
}

std::vector<Bytes> Stream() {
  return {
      Message(eCtrlPing, {}),
      Message(eCtrlUrb, Pattern(38 + 512, 1)),  // prefix and a small body
      Message(eCtrlDevDisconnect, Pattern(4, 2)),
      Message(eCtrlUrb, Pattern(38, 3)),  // prefix only
      Message(eCtrlIdentifyString, Pattern(40, 4)),
      Message(eCtrlUrbMassStorage, Pattern(38 + 3000, 5)),
      Message(24, Pattern(100, 6)),  // a kind the service does not handle
  };
}

Bytes Concat(const std::vector<Bytes>& ms) {
  Bytes all;
  for (const auto& m : ms) all.insert(all.end(), m.begin(), m.end());
  return all;
}

TEST(ReadAheadTest, EveryCutOfTheStreamParsesTheSame) {
  const std::vector<Bytes> expected = Stream();
  const Bytes all = Concat(expected);
  struct Case {
    std::string name;
    std::vector<size_t> pieces;
  };
  std::vector<Case> cases = {{"all in one read", {}}, {"one byte at a time", {1}},
                             {"odd pieces", {3, 50, 7, 1000, 1}}};
  for (size_t cut = 1; cut < all.size(); ++cut) {
    cases.push_back({"cut at byte " + std::to_string(cut), {cut, all.size()}});
  }
  for (const auto& c : cases) {
    ScriptedSource source(all, c.pieces);
    CNetReadAhead ahead;
    const Parsed p = ParseAll(ahead, source);
    EXPECT_EQ(p.end, CClientMessageReader::Result::kReadFailed) << c.name;  // the stream's end
    EXPECT_EQ(p.messages, expected) << c.name;
  }
}

TEST(ReadAheadTest, SeveralMessagesTakeOneReadAndLargeBodiesGoStraightToTheirMemory) {
  const Bytes big = Pattern(38 + 2 * CNetReadAhead::kCapacity, 9);
  const std::vector<Bytes> expected = {Message(eCtrlPing, {}), Message(eCtrlDevDisconnect, {1, 0, 0, 0}),
                                       Message(eCtrlUrb, big), Message(eCtrlPing, {})};
  ScriptedSource source(Concat(expected), {});
  CNetReadAhead ahead;
  std::vector<Bytes> bodies;
  const Parsed p = ParseAll(ahead, source, &bodies);
  EXPECT_EQ(p.messages, expected);
  // One read for the two small messages, the URB prefix and the start of its body; the
  // body's remainder (more than the read-ahead holds) straight into the body's own memory;
  // one read for the last message.
  ASSERT_EQ(source.destinations.size(), 3u);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_GE(source.destinations[1], bodies[0].data());
  EXPECT_LT(source.destinations[1], bodies[0].data() + bodies[0].size());
}

TEST(ReadAheadTest, WithoutReadAheadEachRequestReadsExactly) {
  const std::vector<Bytes> expected = Stream();
  ScriptedSource source(Concat(expected), {});
  CNetReadAhead ahead;
  ahead.SetEnabled(false);
  const Parsed p = ParseAll(ahead, source);
  EXPECT_EQ(p.messages, expected);
  EXPECT_EQ(ahead.Buffered(), 0u);
}

TEST(ReadAheadTest, MalformedAndCutShortStreamsStopAfterTheGoodMessages) {
  const Bytes good = Concat({Message(eCtrlPing, {}), Message(eCtrlDevDisconnect, {1, 0, 0, 0})});
  auto with = [&](const Bytes& tail) {
    Bytes b = good;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes oversized(8, 0);
  const DWORD kind = eCtrlIdentifyString, len = kMaxControlMessageSize + 2;
  std::memcpy(oversized.data(), &kind, 4);
  std::memcpy(oversized.data() + 4, &len, 4);
  Bytes shortUrb(8, 0);
  const DWORD urb = eCtrlUrb, urbLen = 45;
  std::memcpy(shortUrb.data(), &urb, 4);
  std::memcpy(shortUrb.data() + 4, &urbLen, 4);
  Bytes cut = Message(eCtrlUrb, Pattern(38 + 100, 1));
  cut.resize(cut.size() - 1);
  struct Case {
    const char* name;
    Bytes stream;
    CClientMessageReader::Result end;
  } cases[] = {
      {"oversized control message", with(oversized), CClientMessageReader::Result::kMalformed},
      {"URB shorter than its prefix", with(shortUrb), CClientMessageReader::Result::kMalformed},
      {"header cut short", with({1, 0, 0}), CClientMessageReader::Result::kReadFailed},
      {"URB body cut short", with(cut), CClientMessageReader::Result::kReadFailed},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(1) << 20}) {
      ScriptedSource source(c.stream, {piece});
      CNetReadAhead ahead;
      const Parsed p = ParseAll(ahead, source);
      EXPECT_EQ(p.end, c.end) << c.name << " piece " << piece;
      EXPECT_EQ(p.messages.size(), 2u) << c.name << " piece " << piece;
    }
  }
}

}  // namespace
