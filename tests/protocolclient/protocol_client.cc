/*
 * Speaks the client side of a binary protocol for sharing devices, so that tests can drive a
 * service or take its callbacks. Message bodies are put together with Writer and framed with a
 * kind and a total length; the parsers walk received bytes with Reader and check the lengths and
 * the end. A Connection carries these bytes over loopback TCP, or over TLS once StartTls has run,
 * with one shared buffer holding output the socket has not yet taken. Login must come first on the
 * stream: hellos, then TLS if the service flags it, then one or two challenge rounds. After it,
 * ReadPush takes the service's opening list and checks its order.
 */
#include "tests/protocolclient/protocol_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/protocolclient/test_hosts.h"

namespace kvproto {

// ---- Writer / Reader --------------------------------------------------------------------
Writer& Writer::U8(uint8_t v) { b_.push_back(v); return *this; }
// Low byte first: 0x1234 goes out as 34 12. U32 and U64 build on this, so all integers from Writer
// are little-endian whatever the host.
Writer& Writer::U16(uint16_t v) { U8(v & 0xFF); return U8(v >> 8); }
Writer& Writer::U32(uint32_t v) { U16(v & 0xFFFF); return U16(v >> 16); }
Writer& Writer::U64(uint64_t v) { U32(uint32_t(v)); return U32(uint32_t(v >> 32)); }
Writer& Writer::Raw(const void* p, size_t n) {
  const auto* s = static_cast<const uint8_t*>(p);
  b_.insert(b_.end(), s, s + n);
  return *this;
}
Writer& Writer::Zeros(size_t n) { b_.insert(b_.end(), n, 0); return *this; }
// Adds a zero unit after the text. A zero inside the text is written as it stands, and a reader
// would stop there.
Writer& Writer::Utf16z(const std::u16string& s) {
  for (char16_t c : s) U16(c);
  return U16(0);
}
// Fills exactly units * 2 bytes. The text is cut to units - 1, so at least one zero unit ends it:
// 50 characters in a field of 46 give 45 characters and one zero unit, 92 bytes. With units 0
// nothing is written.
Writer& Writer::Utf16Fixed(const std::u16string& s, size_t units) {
  size_t n = std::min(s.size(), units ? units - 1 : 0);
  for (size_t i = 0; i < n; ++i) U16(s[i]);
  return Zeros((units - n) * 2);
}

// Failure sticks: after one read past the end, ok_ stays false and later reads give 0. A parser
// can therefore read a run of fields and check ok() once behind them.
uint8_t Reader::U8() {
  if (!ok_ || pos_ + 1 > n_) { ok_ = false; return 0; }
  return p_[pos_++];
}
// The low half is read in a statement of its own, because the order of two U8 calls inside one
// expression would not be fixed. U32 and U64 do the same.
uint16_t Reader::U16() { uint16_t lo = U8(); return uint16_t(lo | (U8() << 8)); }
uint32_t Reader::U32() { uint32_t lo = U16(); return lo | (uint32_t(U16()) << 16); }
uint64_t Reader::U64() { uint64_t lo = U32(); return lo | (uint64_t(U32()) << 32); }
// All or nothing: when fewer than n bytes are left, out and the position stay as they were.
bool Reader::Raw(void* out, size_t n) {
  if (!ok_ || pos_ + n > n_) { ok_ = false; return false; }
  std::memcpy(out, p_ + pos_, n);
  pos_ += n;
  return true;
}
// Returns the text without its zero byte. If the end comes before a zero, the characters gathered
// so far are returned and ok() turns false, so the result counts only after that check.
std::string Reader::Cstr() {
  std::string s;
  while (ok_) {
    if (pos_ >= n_) { ok_ = false; break; }
    char c = static_cast<char>(p_[pos_++]);
    if (c == 0) return s;
    s.push_back(c);
  }
  return s;
}
std::u16string Reader::Utf16z() {
  std::u16string s;
  while (ok_) {
    char16_t c = U16();
    // U16 gives 0 both for the terminator and for a failed read. Both end the text, and ok() tells
    // them apart.
    if (!ok_ || c == 0) break;
    s.push_back(c);
  }
  return s;
}

// ---- Builders ---------------------------------------------------------------------------
Bytes BuildHello(uint32_t protocol, const std::string& version, uint32_t flags) {
  // The hello is always 40 bytes and has no kind or length header. The protocol number goes high
  // byte first, the flags at 36 low byte first: 0x0111 is 00 00 01 11 as protocol but 11 01 00 00
  // as flags.
  Bytes b(40, 0);
  b[0] = uint8_t(protocol >> 24);
  b[1] = uint8_t(protocol >> 16);
  b[2] = uint8_t(protocol >> 8);
  b[3] = uint8_t(protocol);
  // The version field is bytes 4 to 35. Copying at most 31 bytes leaves byte 35 zero, so the text
  // is always terminated.
  std::memcpy(b.data() + 4, version.data(), std::min<size_t>(version.size(), 31));
  b[36] = uint8_t(flags);
  b[37] = uint8_t(flags >> 8);
  b[38] = uint8_t(flags >> 16);
  b[39] = uint8_t(flags >> 24);
  return b;
}
// declaredLength goes out as given, with no check against the body, so a header can be made that
// disagrees with the bytes behind it.
Bytes BuildRaw(uint32_t kind, uint32_t declaredLength, const Bytes& body) {
  Writer w;
  w.U32(kind).U32(declaredLength).Raw(body.data(), body.size());
  return w.bytes();
}
Bytes BuildMessage(uint32_t kind, const Bytes& body) {
  // The length counts the 8 header bytes too: a body of 24 bytes is declared as 32.
  return BuildRaw(kind, uint32_t(8 + body.size()), body);
}
Bytes BuildPing() { return BuildMessage(kind::kPing, {}); }
Bytes BuildCloseNotice() { return BuildMessage(kind::kCloseNotice, {}); }
Bytes BuildDevConnect(uint32_t uniqId, const std::array<uint8_t, 20>& digest) {
  Writer w;
  w.U32(uniqId).Raw(digest.data(), 20);
  return BuildMessage(kind::kDevConnect, w.bytes());
}
Bytes BuildDevDisconnect(uint32_t uniqId) {
  Writer w;
  w.U32(uniqId);
  return BuildMessage(kind::kDevDisconnect, w.bytes());
}
Bytes BuildSessionInfo(uint64_t v1, uint64_t v2, const std::u16string& t1,
                       const std::u16string& t2, const std::u16string& t3) {
  Writer w;
  // The three texts have fixed widths, so the body is always 16 + (257 + 512 + 46) * 2 = 1646
  // bytes, and the message 1654.
  w.U64(v1).U64(v2).Utf16Fixed(t1, 257).Utf16Fixed(t2, 512).Utf16Fixed(t3, 46);
  return BuildMessage(kind::kSessionInfo, w.bytes());
}
Bytes BuildTroubleshooting(uint32_t uniqId, uint8_t cachingLevel, uint8_t resetPortPower,
                           uint8_t setFirstConfig) {
  Writer w;
  w.U32(uniqId).U8(cachingLevel).U8(resetPortPower).U8(setFirstConfig);
  return BuildMessage(kind::kTroubleshooting, w.bytes());
}
Bytes BuildDevState(uint32_t k, uint32_t uniqId, uint32_t value) {
  Writer w;
  w.U32(uniqId).U32(value);
  return BuildMessage(k, w.bytes());
}
Bytes BuildIdentifyString(const std::u16string& text) {
  Writer w;
  w.Utf16z(text);
  return BuildMessage(kind::kIdentifyString, w.bytes());
}
Bytes BuildPingOptions(uint32_t tickSeconds, uint32_t timeoutSeconds) {
  Writer w;
  w.U32(tickSeconds).U32(timeoutSeconds);
  return BuildMessage(kind::kPingOptions, w.bytes());
}
// Makes one record for BuildDevOptions, which takes any number of them joined together. The length
// includes the record's own 8 bytes, so 4 bytes of data are declared as 12.
Bytes BuildFeatureRecord(uint32_t id, const Bytes& data) {
  Writer w;
  w.U32(id).U32(uint32_t(8 + data.size())).Raw(data.data(), data.size());
  return w.bytes();
}
Bytes BuildDevOptions(uint32_t uniqId, const Bytes& records) {
  Writer w;
  w.U32(uniqId).Raw(records.data(), records.size());
  return BuildMessage(kind::kDevOptions, w.bytes());
}
// Packs the fields at fixed offsets without padding, in the host's byte order. Bytes 6 to 13 are
// not set from any argument and stay zero.
std::array<uint8_t, 34> UrbHeader(uint32_t irp, uint16_t function, uint32_t flags, uint32_t pipeKey,
                                  uint32_t length, std::initializer_list<uint8_t> request) {
  std::array<uint8_t, 34> h{};
  std::memcpy(&h[0], &irp, 4);
  std::memcpy(&h[4], &function, 2);
  std::memcpy(&h[14], &flags, 4);
  std::memcpy(&h[18], &pipeKey, 4);
  std::memcpy(&h[22], &length, 4);
  size_t i = 26;
  for (uint8_t b : request) {
    // Room for the request is bytes 26 to 33. More than 8 bytes are cut off, and fewer leave zeros
    // behind them.
    if (i == h.size()) break;
    h[i++] = b;
  }
  return h;
}

// The length inside urbHeader is not compared with the payload; the caller chooses both. The
// message is 8 + 4 + 34 = 46 bytes plus the payload.
Bytes BuildUrb(uint32_t k, uint32_t uniqId, const std::array<uint8_t, 34>& urbHeader,
               const Bytes& payload) {
  Writer w;
  w.U32(uniqId).Raw(urbHeader.data(), 34).Raw(payload.data(), payload.size());
  return BuildMessage(k, w.bytes());
}

// ---- Parsers ----------------------------------------------------------------------------
bool ParseHello(const uint8_t* p, Hello* out) {
  // The caller must pass 40 readable bytes; there is no length argument, and no content is
  // refused.
  out->protocol = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  const char* v = reinterpret_cast<const char*>(p + 4);
  // The search for the end stops at 32 bytes, so a version that fills its field without a zero
  // does not run into the flags.
  out->version.assign(v, strnlen(v, 32));
  out->flags = uint32_t(p[36]) | (uint32_t(p[37]) << 8) | (uint32_t(p[38]) << 16) |
               (uint32_t(p[39]) << 24);
  return true;
}

// Returns false so that a caller can set the reason and leave in one statement. why may be null
// when nobody wants the text.
static bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Every message parser starts here. The length in the header must equal the bytes held, so a
// parser can take the end of m.bytes as the end of the message.
static bool CheckHeader(const Message& m, uint32_t kind, std::string* why) {
  if (m.bytes.size() < 8) return Fail(why, "message shorter than its header");
  Reader r(m.bytes);
  uint32_t k = r.U32(), len = r.U32();
  if (k != kind) return Fail(why, "kind " + std::to_string(k) + " where " + std::to_string(kind) + " was due");
  if (len != m.bytes.size()) return Fail(why, "header length " + std::to_string(len) + " but " + std::to_string(m.bytes.size()) + " bytes");
  return true;
}

// The section length counts itself, the character count, the text and its zero byte: the text
// "abc" needs 4 + 4 + 4 = 12. The character count is stored but not checked.
static bool ReadTags(Reader& r, TagSection* t, std::string* why) {
  size_t start = r.pos();
  t->sectionLength = r.U32();
  t->characters = r.U32();
  t->text = r.Cstr();
  if (!r.ok()) return Fail(why, "tag section runs past the message");
  if (r.pos() - start != t->sectionLength)
    return Fail(why, "tag section length " + std::to_string(t->sectionLength) + " but " +
                         std::to_string(r.pos() - start) + " bytes");
  return true;
}

// flags must be the hello flags that shaped this connection's messages. They decide whether a
// holder name and tags are read, and a wrong set shows up as missing or left-over bytes.
bool ParseDevInfo(const Message& m, uint32_t flags, DevInfo* d, std::string* why) {
  if (!CheckHeader(m, kind::kDevInfo, why)) return false;
  Reader r(m.bytes);
  // Steps over the kind and length, which CheckHeader has already compared.
  r.U64();
  d->available = r.U32();
  d->uniqId = r.U32();
  d->vid = r.U16();
  d->pid = r.U16();
  d->bcdDevice = r.U16();
  d->portPath = r.U64();
  d->clientAddress = r.U32();
  d->ruleFlags = r.U32();
  d->isInterface = r.U8();
  d->parentUniqId = r.U32();
  d->interfaceNumber = r.U8();
  uint8_t n = r.U8();
  r.Raw(d->challenge.data(), 20);
  // The header's 8 bytes and 57 bytes of fixed fields end at 65. This also catches a change to the
  // reads above that no longer matches the layout.
  if (!r.ok() || r.pos() != 65) return Fail(why, "fixed part short");
  d->classes.clear();
  for (uint8_t i = 0; i < n; ++i) {
    std::array<uint8_t, 3> t{};
    // A message that ends here leaves zeros in t and clears ok(). The loop still ends after at
    // most 255 rounds, and the check behind the texts reports it.
    r.Raw(t.data(), 3);
    d->classes.push_back(t);
  }
  d->serial = r.Cstr();
  d->displayName = r.Cstr();
  if (flags & hello::kHolderName) d->holderName = r.Cstr();
  if (!r.ok()) return Fail(why, "texts run past the message");
  // Without the flag d->tags is left alone, so a reused DevInfo keeps the tags it had.
  if (flags & hello::kTags) {
    TagSection t;
    if (!ReadTags(r, &t, why)) return false;
    d->tags = t;
  }
  // Nothing may follow the last known field, so a field added or sent without its flag fails here.
  if (r.remaining() != 0) return Fail(why, std::to_string(r.remaining()) + " bytes left over");
  return true;
}

bool ParsePortInfo(const Message& m, uint32_t flags, PortInfo* p, std::string* why) {
  if (!CheckHeader(m, kind::kPortInfo, why)) return false;
  Reader r(m.bytes);
  r.U64();
  p->location = r.U64();
  p->shared = r.U32();
  p->third = r.U32();
  p->ruleFlags = r.U32();
  // The port name is UTF-16, unlike the byte strings of a device.
  p->name = r.Utf16z();
  if (!r.ok()) return Fail(why, "port name runs past the message");
  if (flags & hello::kTags) {
    TagSection t;
    if (!ReadTags(r, &t, why)) return false;
    p->tags = t;
  }
  if (r.remaining() != 0) return Fail(why, std::to_string(r.remaining()) + " bytes left over");
  return true;
}

bool ParseConnectAnswer(const Message& m, ConnectAnswer* a) {
  // Header, id and status make the 16 bytes that must be there. Whatever follows is kept undecoded
  // in sections, which may be empty.
  if (!CheckHeader(m, kind::kDevConnect, nullptr) || m.bytes.size() < 16) return false;
  Reader r(m.bytes);
  r.U64();
  a->uniqId = r.U32();
  a->status = r.U32();
  a->sections.assign(m.bytes.begin() + 16, m.bytes.end());
  return true;
}

// For messages whose body is two 32-bit numbers, hence exactly 16 bytes. On failure neither output
// is written.
bool ParsePair(const Message& m, uint32_t expectedKind, uint32_t* a, uint32_t* b) {
  if (!CheckHeader(m, expectedKind, nullptr) || m.bytes.size() != 16) return false;
  Reader r(m.bytes);
  r.U64();
  *a = r.U32();
  *b = r.U32();
  return true;
}

bool ParseDeviceId(const Message& m, uint32_t expectedKind, uint32_t* uniqId) {
  if (!CheckHeader(m, expectedKind, nullptr) || m.bytes.size() != 12) return false;
  Reader r(m.bytes);
  r.U64();
  *uniqId = r.U32();
  return true;
}

bool ParseIdentifyString(const Message& m, std::u16string* text) {
  if (!CheckHeader(m, kind::kIdentifyString, nullptr)) return false;
  Reader r(m.bytes);
  r.U64();
  *text = r.Utf16z();
  // The zero unit must be the last thing in the message. The text has been stored by now even if
  // this gives false.
  return r.ok() && r.remaining() == 0;
}

// SHA-1 over the 20 challenge bytes followed by the secret. Both ends must hash in this order, or
// the digests differ.
std::array<uint8_t, 20> Digest(const uint8_t* challenge20, const std::string& secret) {
  std::array<uint8_t, 20> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, challenge20, 20);
  EVP_DigestUpdate(ctx, secret.data(), secret.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// ---- Connection -------------------------------------------------------------------------
// A connect a signal interrupted goes on by itself: wait for its outcome.
static bool ConnectInterrupted(int fd) {
  // errno must still be the one connect left, so call this directly after it. Any error but EINTR
  // is a real failure.
  if (errno != EINTR) return false;
  pollfd pfd{fd, POLLOUT, 0};
  int r;
  do {
    r = poll(&pfd, 1, -1);
  } while (r < 0 && errno == EINTR);
  // The socket also turns writable when the connect failed, so the outcome has to be fetched from
  // SO_ERROR; 0 means connected.
  int err = 0;
  socklen_t len = sizeof(err);
  return r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

std::unique_ptr<Connection> Connection::Dial(uint16_t port, const std::string& host) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // host must be a dotted IPv4 address, as inet_pton resolves no names. The top byte in host order
  // is compared, so all of 127.x.x.x passes.
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127) {  // loopback only
    close(fd);
    return nullptr;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && !ConnectInterrupted(fd)) {
    close(fd);
    return nullptr;
  }
  int one = 1;
  // Without this, a small message could be held back until the peer acknowledges the one before
  // it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::make_unique<Connection>(fd);
}

// Like Dial, but binds the local end to source first, so the service sees that address as its
// peer. The local port stays 0 and the kernel picks one.
std::unique_ptr<Connection> Connection::DialFrom(uint16_t port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in from{}, to{};
  from.sin_family = AF_INET;
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback only, or the test addresses of a namespace the test made (test_hosts.h).
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ((ntohl(from.sin_addr.s_addr) >> 24) != 127 &&
       !((ntohl(from.sin_addr.s_addr) >> 8) == 0xC00002 && InTestHostNamespace())) ||
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && !ConnectInterrupted(fd))) {
    close(fd);
    return nullptr;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::make_unique<Connection>(fd);
}

Connection::Connection(int fd) : fd_(fd) {}
Connection::~Connection() { Close(); }

// Can be called more than once, and the destructor calls it again. The socket is closed here
// because SSL_set_fd does not hand it over to the TLS object. No close_notify is sent, and bytes
// still queued are dropped.
void Connection::Close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void Connection::ShrinkReceiveBuffer() {
  // With little room here, the peer's sends back up soon when this side does not read.
  int small = 1024;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
}

// A blocking TLS call that a signal cut short (the socket read or write gave EINTR).
static bool Interrupted(SSL* ssl, int rc) {
  // errno tells a signal from the handshake's receive time-out, which leads to the same SSL error
  // but sets EAGAIN.
  const int e = SSL_get_error(ssl, rc);
  return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && errno == EINTR;
}

// Blocks until the kernel has taken everything, including what WriteQueued left behind. True says
// nothing about the peer having read it.
bool Connection::WriteAll(const void* p, size_t n) {
  const auto* s = static_cast<const uint8_t*>(p);
  if (ssl_ && n > 0) {
    // The records gather in memory and leave in one send, not one send per record.
    size_t done = 0;
    // New records are appended behind any queued rest in unsent_, so sending that buffer from the
    // front keeps the record order the peer needs to decrypt.
    return SSL_write_ex(ssl_, s, n, &done) == 1 && done == n && SendUnsent();
  }
  if (ssl_) return true;
  if (!SendUnsent()) return false;  // a queued write's rest goes first
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t w = send(fd_, s, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    s += w;
    n -= size_t(w);
  }
  return true;
}

bool Connection::SendUnsent() {
  while (unsentAt_ < unsent_.size()) {
    ssize_t w = send(fd_, unsent_.data() + unsentAt_, unsent_.size() - unsentAt_, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // Progress is kept even if a later send fails, so no byte goes out twice. The buffer is
    // emptied only when all of it has left.
    unsentAt_ += size_t(w);
  }
  unsent_.clear();
  unsentAt_ = 0;
  return true;
}

// Takes all n bytes and sends what fits without blocking. True means accepted, not sent: the
// caller must call SendQueued again until queued() is 0. Under TLS the data is encrypted now, so
// its place in the stream is fixed.
bool Connection::WriteQueued(const void* p, size_t n) {
  if (fd_ < 0) return false;
  if (ssl_) {
    size_t done = 0;
    if (n > 0 && (SSL_write_ex(ssl_, p, n, &done) != 1 || done != n)) return false;
  } else {
    unsent_.append(static_cast<const char*>(p), n);
  }
  return SendQueued();
}

bool Connection::SendQueued() {
  while (unsentAt_ < unsent_.size()) {
    ssize_t w = send(fd_, unsent_.data() + unsentAt_, unsent_.size() - unsentAt_,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      unsentAt_ += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // A full socket buffer is no failure: the rest stays queued and the result is true. Other
    // errors give false.
    return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  unsent_.clear();
  unsentAt_ = 0;
  return true;
}

// Where the TLS object writes its records once the handshake is done: appended to a string
// of the connection. (A memory BIO would clear its whole buffer on every reset.)
static int TlsOutWrite(BIO* b, const char* d, size_t n, size_t* written) {
  // Takes every byte at once, so after the handshake a TLS write does not have to wait for room in
  // the socket.
  static_cast<std::string*>(BIO_get_data(b))->append(d, n);
  *written = n;
  return 1;
}

static long TlsOutCtrl(BIO* b, int cmd, long, void*) {
  // OpenSSL flushes its output and takes anything but success as an error. There is nothing to do
  // here, as SendUnsent and SendQueued do the sending.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_PENDING || cmd == BIO_CTRL_WPENDING) {
    return long(static_cast<std::string*>(BIO_get_data(b))->size());
  }
  return 0;
}

static BIO* NewTlsOut(std::string* out) {
  // Made once, on the first call, and shared by all connections. If that fails, the null is kept
  // and every later call returns null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test records");
    if (m) {
      BIO_meth_set_write_ex(m, TlsOutWrite);
      BIO_meth_set_ctrl(m, TlsOutCtrl);
      BIO_meth_set_create(m, [](BIO* b) {
        // OpenSSL refuses to write to a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
    }
    return m;
  }();
  BIO* b = method ? BIO_new(method) : nullptr;
  // The BIO only borrows the string, which must outlive it. Here it is a member of the Connection
  // that frees the TLS object in Close.
  if (b) BIO_set_data(b, out);
  return b;
}

// >0 bytes read, 0 closed, -1 time-out, -2 error.
int Connection::ReadSome(void* p, size_t n, int timeoutMs) {
  if (fd_ < 0) return -2;
  // Bytes the TLS layer read ahead (whole or partial records) are served without a wait.
  if (!ssl_ || SSL_has_pending(ssl_) == 0) {
    pollfd pfd{fd_, POLLIN, 0};
    int r;
    do {
      r = poll(&pfd, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return -1;
    if (r < 0) return -2;
  }
  if (ssl_) {
    size_t got = 0;
    // A read may answer the service (an alert, a key update). Behind a queued write's rest
    // that answer waits for room with it, in SendQueued: a wait here could block with the peer.
    const bool writing = queued() > 0;
    int rc = SSL_read_ex(ssl_, p, n, &got);
    // Sent before the result is looked at, so that an answer such as an alert leaves even when the
    // read itself failed.
    if (queued() > 0 && !(writing ? SendQueued() : SendUnsent())) return -2;
    if (rc == 1) return int(got);
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) return -1;  // a partial record; the caller's loop retries
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    unsigned long ee = ERR_peek_error();
    // SSL_get_error looks at this queue, so an entry left here would spoil the verdict on the next
    // call. It must be emptied after e and ee are taken.
    ERR_clear_error();
    // The peer's close without close_notify counts as closed.
    return (e == SSL_ERROR_SYSCALL || (e == SSL_ERROR_SSL && ee != 0)) ? 0 : -2;
  }
  ssize_t r = recv(fd_, p, n, 0);
  if (r > 0) return int(r);
  if (r == 0) return 0;
  // A reset counts as closed, as on the TLS path, so tests need not care how the service dropped
  // the connection.
  return (errno == ECONNRESET) ? 0 : -2;
}

// One deadline covers all n bytes, however many pieces they come in. After a failure the bytes
// already taken are gone from the stream and their number is not reported, so reading cannot
// resume at a message boundary.
bool Connection::ReadExact(void* p, size_t n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  auto* d = static_cast<uint8_t*>(p);
  while (n > 0) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count());
    // Past the deadline one more poll runs with a wait of 0, so data that is already there is
    // still taken.
    if (left < 0) left = 0;
    int r = ReadSome(d, n, left);
    if (r == -1) {
      // ReadSome can also give -1 with time left, for a partial TLS record; then the loop tries
      // again.
      if (left == 0) { last_ = Status::kTimeout; return false; }
      continue;
    }
    if (r == 0) { last_ = Status::kClosed; return false; }
    if (r < 0) { last_ = Status::kError; return false; }
    d += r;
    n -= size_t(r);
  }
  last_ = Status::kOk;
  return true;
}

// The time-out applies to the header and to the body separately, so a call can last up to twice
// timeoutMs.
bool Connection::ReadMessage(Message* m, int timeoutMs) {
  uint8_t h[8];
  if (!ReadExact(h, 8, timeoutMs)) return false;
  Reader r(h, 8);
  m->kind = r.U32();
  uint32_t len = r.U32();
  // A length below 8 could not even cover the header. The upper limit, 16 << 20 = 16777216 bytes,
  // keeps a bad length from causing a huge allocation.
  if (len < 8 || len > (16u << 20)) { last_ = Status::kError; return false; }
  // The header stays in front of the body, as the parsers compare the length with the whole size
  // and skip 8 bytes themselves.
  m->bytes.assign(h, h + 8);
  m->bytes.resize(len);
  if (len > 8 && !ReadExact(m->bytes.data() + 8, len - 8, timeoutMs)) return false;
  return true;
}

// Messages of other kinds are read and dropped, and m is overwritten by each. If the time runs out
// between messages, last_ still holds the result of the read before.
bool Connection::ReadUntil(uint32_t k, Message* m, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || !ReadMessage(m, left)) return false;
    if (m->kind == k) return true;
  }
}

bool Connection::WaitClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t buf[4096];
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    int r = ReadSome(buf, sizeof(buf), left);
    // Data is thrown away and an error counts as closed. A time-out goes round again, and the
    // check of the deadline ends the loop.
    if (r == 0 || r == -2) return true;
  }
}

bool Connection::ExpectSilence(int periodMs) {
  uint8_t b;
  int r = ReadSome(&b, 1, periodMs);
  // Only a time-out is silence. Data and a closed connection both give false, and a byte that did
  // arrive is consumed.
  return r == -1;
}

// Call it at most once, when both hellos have passed in plain form. On failure the context stays
// in ctx_ until Close frees it.
bool Connection::StartTls(const TlsClientOptions& o, std::string* why) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return Fail(why, "SSL_CTX_new");
  if (!o.certFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx_, o.certFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx_, o.keyFile.c_str(), SSL_FILETYPE_PEM) != 1))
    return Fail(why, "client certificate");
  if (!o.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_, o.caFile.c_str(), nullptr) != 1)
      return Fail(why, "CA file");
    // Checking the service's certificate is turned on only when a CA file is given.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  // One receive takes whatever records have arrived, not a header and a body per record.
  SSL_CTX_set_read_ahead(ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(ctx_, 64 * 1024);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // Bound the handshake: the service closes a connection it refuses.
  timeval tv{10, 0};
  // The limit holds for each receive, not for the handshake as a whole. When it expires errno is
  // not EINTR, so the loop below ends.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = SSL_connect(ssl_);
  } while (rc != 1 && Interrupted(ssl_, rc));
  timeval none{0, 0};
  // Zero means no limit. Later reads take their time-outs from poll instead.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  if (rc != 1) {
    // This text is the reason given when OpenSSL has queued no error of its own.
    char buf[256] = "handshake";
    unsigned long e = ERR_get_error();
    if (e) ERR_error_string_n(e, buf, sizeof(buf));
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return Fail(why, buf);
  }
  // From here the TLS object writes into memory; WriteAll sends what it wrote.
  BIO* out = NewTlsOut(&unsent_);
  if (!out) return Fail(why, "BIO_new");
  // The TLS object now owns the BIO; reads still come from the socket. This has to wait until the
  // handshake is over, because SSL_connect would otherwise wait for answers to records that nobody
  // had sent.
  SSL_set0_wbio(ssl_, out);
  return true;
}

std::string Connection::TlsVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

// ---- Login ------------------------------------------------------------------------------
const char* ToString(LoginStep s) {
  switch (s) {
    case LoginStep::kOk: return "ok";
    case LoginStep::kHelloWrite: return "hello write";
    case LoginStep::kHelloRead: return "hello read";
    case LoginStep::kTls: return "tls";
    case LoginStep::kChallengeRead: return "challenge read";
    case LoginStep::kStatusRead: return "status read";
    case LoginStep::kRejected: return "rejected";
    case LoginStep::kPasswordRejected: return "password rejected";
    case LoginStep::kDigestRead: return "digest read";
    case LoginStep::kDigestMismatch: return "digest mismatch";
  }
  return "?";
}

// The client answers the service's challenge (accepted connections).
static LoginStep RespondPass(Connection& c, const std::string& secret, int t, bool password) {
  uint8_t ch[20];
  if (!c.ReadExact(ch, 20, t)) return LoginStep::kChallengeRead;
  // The secret itself does not travel, only its digest with this challenge.
  auto d = Digest(ch, secret);
  if (!c.WriteAll(d.data(), d.size())) return LoginStep::kChallengeRead;
  uint8_t st = 0;
  if (!c.ReadExact(&st, 1, t)) return LoginStep::kStatusRead;
  // Only status 1 is a refusal; any other value is taken as accepted. The password argument
  // changes nothing but which step is reported.
  if (st == 1) return password ? LoginStep::kPasswordRejected : LoginStep::kRejected;
  return LoginStep::kOk;
}

// The client challenges the service (callback connections).
static LoginStep ChallengePass(Connection& c, const std::string& secret, uint8_t okStatus,
                               int t) {
  uint8_t ch[20];
  // A new challenge for each pass, so a digest from an earlier login does not fit.
  RAND_bytes(ch, sizeof(ch));
  if (!c.WriteAll(ch, 20)) return LoginStep::kDigestRead;
  uint8_t got[20];
  if (!c.ReadExact(got, 20, t)) return LoginStep::kDigestRead;
  auto want = Digest(ch, secret);
  bool match = std::memcmp(got, want.data(), 20) == 0;
  uint8_t st = match ? okStatus : 1;
  // The byte is sent on a mismatch too, since the service waits for a verdict. The result depends
  // on the digest, not on whether this write worked.
  c.WriteAll(&st, 1);
  return match ? LoginStep::kOk : LoginStep::kDigestMismatch;
}

// Stops at the first step that fails and reports it in step; server and tls keep what was learned
// until then. The connection stays open either way.
LoginResult Login(Connection& c, const LoginOptions& o) {
  LoginResult res;
  if (!c.WriteAll(BuildHello(o.protocol, o.version, o.flags))) {
    res.step = LoginStep::kHelloWrite;
    return res;
  }
  uint8_t h[40];
  if (!c.ReadExact(h, 40, o.timeoutMs)) {
    res.step = LoginStep::kHelloRead;
    return res;
  }
  ParseHello(h, &res.server);
  // The service's flag alone decides on TLS. Both hellos are plain, and everything after them is
  // encrypted.
  if (res.server.flags & hello::kSsl) {
    if (!c.StartTls(o.tls)) {
      res.step = LoginStep::kTls;
      return res;
    }
    res.tls = true;
  }
  // In callback mode the roles swap: the client sends the challenge and the service must prove
  // that it knows the secret.
  LoginStep s = o.callback ? ChallengePass(c, o.handshake, o.statusOnMatch, o.timeoutMs)
                           : RespondPass(c, o.handshake, o.timeoutMs, false);
  if (s != LoginStep::kOk) {
    res.step = s;
    return res;
  }
  // The second pass runs only if both hellos carry the flag. If just one side assumed it, that
  // side would wait for bytes that do not come.
  bool second = (o.flags & hello::kPassword) && (res.server.flags & hello::kPassword);
  if (second) {
    s = o.callback ? ChallengePass(c, o.password, o.statusOnMatch, o.timeoutMs)
                   : RespondPass(c, o.password, o.timeoutMs, true);
    if (s != LoginStep::kOk) {
      res.step = s;
      return res;
    }
  }
  res.step = LoginStep::kOk;
  return res;
}

// ---- Callback mode ----------------------------------------------------------------------
Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  // The port in the address is 0, so the kernel picks a free one and getsockname fetches it. On
  // failure fd_ goes back to -1, which the destructor checks.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
}
Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}
std::unique_ptr<Connection> Listener::Accept(int timeoutMs) {
  // A signal does not end the wait early (a fuzzer's timer fires every few seconds).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd pfd{fd_, POLLIN, 0};
  int r;
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count());
    // A negative wait would make poll block for ever, so a passed deadline becomes 0. The time
    // left is worked out anew after each signal.
    r = poll(&pfd, 1, left < 0 ? 0 : left);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r != 1) return nullptr;
  // The accepted socket does not inherit close-on-exec from the listening one, so it is asked for
  // again.
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::make_unique<Connection>(fd);
}

bool ReadCallbackPreamble(Connection& c, CallbackPreamble* out, int timeoutMs) {
  // A fixed block without a kind or length header: two 32-bit numbers and 256 UTF-16 units, 4 + 4
  // + 512 = 520 bytes.
  uint8_t b[520];
  if (!c.ReadExact(b, sizeof(b), timeoutMs)) return false;
  Reader r(b, sizeof(b));
  out->callbackId = int32_t(r.U32());
  out->serviceAddress = r.U32();
  out->message.clear();
  // The text may fill all 256 units without a zero, so the count bounds it as well. What follows a
  // zero is ignored.
  for (int i = 0; i < 256; ++i) {
    char16_t ch = r.U16();
    if (ch == 0) break;
    out->message.push_back(ch);
  }
  return true;
}

// Eight bytes without a message header, as in the preamble.
bool WriteCallbackAnswer(Connection& c, uint32_t callbackId, uint32_t status) {
  Writer w;
  w.U32(callbackId).U32(status);
  return c.WriteAll(w.bytes());
}

// ---- Push -------------------------------------------------------------------------------
bool ReadPush(Connection& c, uint32_t flags, Push* out, std::string* why, int timeoutMs) {
  // Rank of each kind in the push; a message may not come after one of a higher rank.
  auto rank = [](uint32_t k) {
    switch (k) {
      case kind::kServerInfo: return 0;
      case kind::kPingOptions: return 1;
      case kind::kIdentifyString: return 2;
      case kind::kDevInfo: return 3;
      case kind::kPortInfo: return 4;
      case kind::kDevListEnd: return 5;
      default: return -1;
    }
  };
  // Below every rank, to mark that no message has been accepted yet.
  int last = -1;
  bool lastWasInterface = false;
  for (;;) {
    Message m;
    // The time-out starts anew for each message, so it does not bound the whole push.
    if (!c.ReadMessage(&m, timeoutMs)) return Fail(why, "push ended before the list end");
    // A ping may come at any point. It is neither recorded in order nor counted in the ranking.
    if (m.kind == kind::kPing) continue;
    int rk = rank(m.kind);
    if (rk < 0) return Fail(why, "unexpected kind " + std::to_string(m.kind) + " in the push");
    // Only devices and ports (ranks 3 and 4) may repeat. The sequence device, port, device fails
    // because 3 < 4, and a second server info fails as an equal rank.
    if (rk < last || (rk == last && rk != 3 && rk != 4))
      return Fail(why, "kind " + std::to_string(m.kind) + " out of order");
    // A first message of ping options has rank 1, above -1, and passes the order check, so it is
    // caught here. Kinds in between may be missing: ranks 0, 5 make a valid empty list.
    if (last < 0 && rk != 0) return Fail(why, "the push does not start with the server info");
    last = rk;
    // Stored before it is parsed, so after a form error the last entry in order is the message at
    // fault.
    out->order.push_back(m);
    uint32_t a, b;
    switch (m.kind) {
      case kind::kServerInfo:
        if (!ParsePair(m, m.kind, &a, &b)) return Fail(why, "server info form");
        out->serverInfo = {a, b};
        break;
      case kind::kPingOptions:
        if (!ParsePair(m, m.kind, &a, &b)) return Fail(why, "ping options form");
        out->pingOptions = {a, b};
        break;
      case kind::kIdentifyString: {
        std::u16string t;
        if (!ParseIdentifyString(m, &t)) return Fail(why, "identify string form");
        out->identify = t;
        break;
      }
      case kind::kDevInfo: {
        DevInfo d;
        if (!ParseDevInfo(m, flags, &d, why)) return false;
        // Whole devices come first and interfaces after them; once an interface has been seen,
        // each further device must be one too.
        if (lastWasInterface && !d.isInterface)
          return Fail(why, "a whole device after an interface");
        lastWasInterface = d.isInterface != 0;
        out->devices.push_back(d);
        break;
      }
      case kind::kPortInfo: {
        PortInfo p;
        if (!ParsePortInfo(m, flags, &p, why)) return false;
        out->ports.push_back(p);
        break;
      }
      case kind::kDevListEnd:
        // The end mark is a bare header, and it is the only way to a true result.
        if (m.bytes.size() != 8) return Fail(why, "list end form");
        return true;
    }
  }
}

}  // namespace kvproto
