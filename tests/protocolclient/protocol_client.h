// The protocol test client: plays the remote client program against the service over
// loopback TCP, in both connection modes (the client dials the service; the service dials a
// client that listens), with or without TLS and passwords.
//
// It is written from the byte layouts alone and includes none of the service's protocol
// headers: every message is built and every answer checked field by field here, so a layout
// mistake on the service's side cannot hide behind the same mistake in the client.
#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kvproto {

// Protocol number and hello flag bits as the client program knows them.
constexpr uint32_t kProtocol = 0x00050102;
namespace hello {
constexpr uint32_t kSsl = 0x1, kDevDescriptor = 0x2, kConfigDescriptors = 0x4,
                   kStringDescriptors = 0x8, kDevSpeed = 0x10, kPing = 0x40, kPassword = 0x80,
                   kInterruptConfig = 0x100, kFromServer = 0x200, kFullPipeEntries = 0x400,
                   kBatchedInterrupt = 0x800, kIdentifyString = 0x1000, kTags = 0x2000,
                   kHolderName = 0x4000, kSmartPing = 0x10000;
}
namespace kind {
constexpr uint32_t kPing = 0, kDevConnect = 1, kDevDisconnect = 2, kDevInfo = 3,
                   kDevListEnd = 4, kServerInfo = 5, kUrb = 6, kUrbInterrupt = 7,
                   kCloseNotice = 8, kPortInfo = 9, kSessionInfo = 10, kTroubleshooting = 11,
                   kConnectDevRequest = 12, kDisconnectDevRequest = 13, kDevConnectState = 14,
                   kDevDisconnectState = 15, kIdentifyString = 16, kUrbFlagged = 17,
                   kUrbMassStorage = 18, kPingOptions = 19, kDevOptions = 20;
}

using Bytes = std::vector<uint8_t>;

// Little-endian writer.
class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& Raw(const void* p, size_t n);
  Writer& Zeros(size_t n);
  // UTF-16LE units of the text, then a 16-bit NUL.
  Writer& Utf16z(const std::u16string& s);
  // Fixed field of n 16-bit units, text cut to n-1 and zero-filled.
  Writer& Utf16Fixed(const std::u16string& s, size_t units);
  Bytes& bytes() { return b_; }
  size_t size() const { return b_.size(); }

 private:
  Bytes b_;
};

// Little-endian reader over a byte range; a read past the end marks it failed.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const Bytes& b) : Reader(b.data(), b.size()) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  bool Raw(void* out, size_t n);
  // NUL-terminated 8-bit text; fails when no NUL comes before the end.
  std::string Cstr();
  // NUL-terminated UTF-16 text.
  std::u16string Utf16z();
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok_ ? n_ - pos_ : 0; }
  bool ok() const { return ok_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// ---- Building messages (whole messages, header included) -------------------------------
Bytes BuildHello(uint32_t protocol, const std::string& version, uint32_t flags);
Bytes BuildMessage(uint32_t kind, const Bytes& body);  // header with the true length
Bytes BuildRaw(uint32_t kind, uint32_t declaredLength, const Bytes& body);
Bytes BuildPing();
Bytes BuildCloseNotice();
Bytes BuildDevConnect(uint32_t uniqId, const std::array<uint8_t, 20>& digest = {});
Bytes BuildDevDisconnect(uint32_t uniqId);
Bytes BuildSessionInfo(uint64_t v1, uint64_t v2, const std::u16string& t1,
                       const std::u16string& t2, const std::u16string& t3);
Bytes BuildTroubleshooting(uint32_t uniqId, uint8_t cachingLevel, uint8_t resetPortPower,
                           uint8_t setFirstConfig);
Bytes BuildDevState(uint32_t kind, uint32_t uniqId, uint32_t value);
Bytes BuildIdentifyString(const std::u16string& text);
Bytes BuildPingOptions(uint32_t tickSeconds, uint32_t timeoutSeconds);
// Feature records: {u32 id, u32 size of the record, data}.
Bytes BuildFeatureRecord(uint32_t id, const Bytes& data);
Bytes BuildDevOptions(uint32_t uniqId, const Bytes& records);
// The 34-byte URB header of a client message: id, function, flags, pipe key, length, and up to
// eight request bytes (a setup packet or the function's own).
std::array<uint8_t, 34> UrbHeader(uint32_t irp, uint16_t function, uint32_t flags, uint32_t pipeKey,
                                  uint32_t length, std::initializer_list<uint8_t> request = {});
// A URB message: header, uniqId, 34-byte URB header, payload.
Bytes BuildUrb(uint32_t kind, uint32_t uniqId, const std::array<uint8_t, 34>& urbHeader,
               const Bytes& payload);

// ---- Parsing what the service sends ------------------------------------------------------
struct Message {
  uint32_t kind = 0;
  Bytes bytes;  // the whole message, header included
};

struct Hello {
  uint32_t protocol = 0;  // read big-endian
  std::string version;
  uint32_t flags = 0;
};
bool ParseHello(const uint8_t* p40, Hello* out);

struct TagSection {
  uint32_t sectionLength = 0;
  uint32_t characters = 0;
  std::string text;
};

struct DevInfo {
  uint32_t available = 0;
  uint32_t uniqId = 0;
  uint16_t vid = 0, pid = 0, bcdDevice = 0;
  uint64_t portPath = 0;
  uint32_t clientAddress = 0;
  uint32_t ruleFlags = 0;
  uint8_t isInterface = 0;
  uint32_t parentUniqId = 0;
  uint8_t interfaceNumber = 0;
  std::vector<std::array<uint8_t, 3>> classes;
  std::array<uint8_t, 20> challenge{};
  std::string serial;
  std::string displayName;
  std::optional<std::string> holderName;  // with the holder-name hello bit
  std::optional<TagSection> tags;         // with the tags hello bit
};
// Strict: every byte of the record must be accounted for. flags = the service's hello.
bool ParseDevInfo(const Message& m, uint32_t flags, DevInfo* out, std::string* why = nullptr);

struct PortInfo {
  uint64_t location = 0;
  uint32_t shared = 0;
  uint32_t third = 0;
  uint32_t ruleFlags = 0;
  std::u16string name;
  std::optional<TagSection> tags;
};
bool ParsePortInfo(const Message& m, uint32_t flags, PortInfo* out, std::string* why = nullptr);

struct ConnectAnswer {
  uint32_t uniqId = 0;
  uint32_t status = 0;
  Bytes sections;  // what follows the status on success
};
bool ParseConnectAnswer(const Message& m, ConnectAnswer* out);
// Kinds with a fixed 16-byte form: server information, ping options, device states.
bool ParsePair(const Message& m, uint32_t expectedKind, uint32_t* a, uint32_t* b);
bool ParseDeviceId(const Message& m, uint32_t expectedKind, uint32_t* uniqId);
bool ParseIdentifyString(const Message& m, std::u16string* text);

// SHA-1 over the challenge followed by the secret, as both passes compute it.
std::array<uint8_t, 20> Digest(const uint8_t* challenge20, const std::string& secretUtf8);

// ---- The connection ---------------------------------------------------------------------
struct TlsClientOptions {
  std::string certFile;  // presented when the service asks for a client certificate
  std::string keyFile;
  std::string caFile;    // when set, the service's certificate must verify against it
};

class Connection {
 public:
  // Dials 127.0.0.1:port (or another loopback address). Null on failure.
  static std::unique_ptr<Connection> Dial(uint16_t port, const std::string& host = "127.0.0.1");
  // Dials 127.0.0.1:port from another loopback address (servers that tell their peers apart
  // by address see it as a host of its own). Null on failure.
  static std::unique_ptr<Connection> DialFrom(uint16_t port, const std::string& source);
  explicit Connection(int fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool WriteAll(const void* p, size_t n);
  bool WriteAll(const Bytes& b) { return WriteAll(b.data(), b.size()); }
  // A write that never waits for room: the bytes (under TLS, their records) queue behind what
  // is still unsent and the socket takes what it can now. A client that writes much before it
  // reads sends the rest with SendQueued and reads answers meanwhile: a peer that stops
  // reading while its own answers cannot go out would otherwise block with it for good.
  // False: the connection failed.
  bool WriteQueued(const void* p, size_t n);
  // Sends what the socket takes now of the queued bytes, without waiting.
  bool SendQueued();
  size_t queued() const { return unsent_.size() - unsentAt_; }
  // Exactly n bytes within the deadline; false on time-out, close or error.
  bool ReadExact(void* p, size_t n, int timeoutMs);
  // One whole message (header says the length; capped at 16 MiB).
  bool ReadMessage(Message* m, int timeoutMs);
  // Reads messages until one of the kind arrives (others are dropped); false on time-out.
  bool ReadUntil(uint32_t kind, Message* m, int timeoutMs);
  // True when the service closed the connection (EOF or reset) within the deadline; data
  // that arrives meanwhile is dropped.
  bool WaitClosed(int timeoutMs);
  // True when nothing arrives for the whole period (the connection stays open).
  bool ExpectSilence(int periodMs);
  // TLS client handshake on the connection (the service is always the TLS server).
  bool StartTls(const TlsClientOptions& opts, std::string* why = nullptr);
  bool tls() const { return ssl_ != nullptr; }
  std::string TlsVersion() const;
  int fd() const { return fd_; }
  // Stops reading from the socket entirely (for the slow-reader tests): shrinks the receive
  // buffer so the service's writes back up quickly.
  void ShrinkReceiveBuffer();
  void Close();
  // A timed-out, closed or failed read tells which.
  enum class Status { kOk, kTimeout, kClosed, kError };
  Status last() const { return last_; }

 private:
  int ReadSome(void* p, size_t n, int timeoutMs);
  // Sends every queued byte (the records the TLS object wrote into memory among them),
  // waiting for room.
  bool SendUnsent();
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Bytes to send, in order: the records the TLS object wrote, and a queued write's rest.
  // [unsentAt_, size) is still unsent; it is emptied (capacity kept) once all went out.
  std::string unsent_;
  size_t unsentAt_ = 0;
  Status last_ = Status::kOk;
};

// ---- Set-up as the client program does it ----------------------------------------------
struct LoginOptions {
  uint32_t flags = hello::kPing;
  uint32_t protocol = kProtocol;
  std::string version = "6.3.2";
  std::string handshake;      // the 20-character handshake text
  std::string password;       // second pass (UTF-8)
  TlsClientOptions tls;
  // Callback mode: the service dialled us; we are the challenger of both passes.
  bool callback = false;
  uint8_t statusOnMatch = 0;  // challenger's status byte for a matching digest
  int timeoutMs = 10000;
};

enum class LoginStep {
  kOk,
  kHelloWrite,
  kHelloRead,       // no 40-byte answer
  kTls,             // the TLS handshake failed
  kChallengeRead,   // first or second pass: no challenge came (connection closed)
  kStatusRead,      // no status byte came
  kRejected,        // status 1 for the handshake text
  kPasswordRejected,
  kDigestRead,      // callback: no digest came
  kDigestMismatch,  // callback: the service's digest was wrong
};

struct LoginResult {
  LoginStep step = LoginStep::kHelloWrite;
  Hello server;
  bool tls = false;
  bool ok() const { return step == LoginStep::kOk; }
};
const char* ToString(LoginStep s);

// Runs hello, TLS and the passes. In callback mode the preamble must have been read first
// and the callback answer (id and status) is left to the caller (WriteCallbackAnswer).
LoginResult Login(Connection& c, const LoginOptions& o);

// ---- Callback mode ----------------------------------------------------------------------
class Listener {
 public:
  // Listens on 127.0.0.1 with a port the kernel picks.
  Listener();
  ~Listener();
  uint16_t port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  std::unique_ptr<Connection> Accept(int timeoutMs);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct CallbackPreamble {
  int32_t callbackId = 0;
  uint32_t serviceAddress = 0;
  std::u16string message;
};
bool ReadCallbackPreamble(Connection& c, CallbackPreamble* out, int timeoutMs);
bool WriteCallbackAnswer(Connection& c, uint32_t callbackId, uint32_t status);

// ---- The unasked push after set-up ------------------------------------------------------
struct Push {
  std::vector<Message> order;  // every message as it came, the list end included
  std::optional<std::pair<uint32_t, uint32_t>> serverInfo;
  std::optional<std::pair<uint32_t, uint32_t>> pingOptions;
  std::optional<std::u16string> identify;
  std::vector<DevInfo> devices;
  std::vector<PortInfo> ports;
};
// Reads until the device-list end and checks the order the service must keep (server
// information first; ping options, identify text, devices, ports, list end). Pings that
// arrive meanwhile are skipped.
bool ReadPush(Connection& c, uint32_t serverFlags, Push* out, std::string* why, int timeoutMs);

// ---- Test PKI ---------------------------------------------------------------------------
// Makes a CA, a server certificate for 127.0.0.1 and a client certificate under dir.
struct TestPki {
  std::string caCert, caKey, serverCert, serverKey, clientCert, clientKey;
};
bool MakeTestPki(const std::string& dir, TestPki* out, std::string* why = nullptr);

}  // namespace kvproto
