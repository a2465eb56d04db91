// The TLS layer of a direct TCP connection, on OpenSSL 3. A TlsContext is empty (plain
// bytes) until Accept (server role) or Connect (client role) has run a handshake over the
// connection's own non-blocking socket; then the connection reads and writes through it.
//
// Thread use: one reader and one writer may use the context at the same time. OpenSSL does
// not allow two threads in one TLS object at once, so each OpenSSL call runs under the
// context's lock. After the handshake the TLS object touches no socket, so the lock covers
// encryption and decryption only, never a system call:
//   - reads: the reader receives what the socket has (up to kReadAheadBytes) into the
//     context's input buffer with the lock released, and the TLS object takes its records
//     from there;
//   - writes: the TLS object writes its records into the context's output buffer, and the
//     caller takes them out (Encrypt, TakeOutput) and sends them itself, so a send that
//     waits for the peer holds up no read and a whole answer goes out in one send.
// Records a read produces (an alert, a key update) wait in the output buffer; HasOutput says
// so, and whoever sends next sends them first, in order.
// A fatal read or write error marks the context broken (every later call fails); the TLS
// state itself is freed by Free or the destructor, never under a running call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/corvex/corvex.h"
#include "pal/types.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace corvex {

enum class TlsIo {
  kOk,         // bytes moved (or 0 = the peer closed, for reads)
  kWantRead,   // wait until the socket is readable, then call again
  kWantWrite,  // wait until the socket is writable, then call again
  kFailed,     // fatal: the context is broken
};

class TlsContext {
 public:
  // What one receive of the TLS stream may take at most (the input buffer's size).
  static constexpr size_t kReadAheadBytes = 256 * 1024;

  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The connection's stop event (a handshake ends when it is set) and its IPv4 peer address
  // in network byte order (for the peer-name check).
  void SetStopEvent(HANDLE hevStop) { m_hevStop = hevStop; }
  void SetPeerAddress(uint32_t address) { m_peerAddress = address; }

  // Handshakes; true when TLS is on afterwards (also when it already was). Each ends after
  // the handshake deadline (30 s), after timeoutMs when that is shorter, or when the stop
  // event is set.
  bool Accept(int sock, const SslParameters& params, DWORD timeoutMs = INFINITE);
  bool Connect(int sock, const SslParameters& params, DWORD timeoutMs = INFINITE);

  // Returns the count moved (0 = the peer closed) with kOk, or -1 with the reason (kWantRead:
  // the socket has nothing more now). One reader at a time.
  // A read that moved fewer bytes than asked and left nothing in the TLS layer sets
  // *pbDrained: the socket very likely has nothing more right now.
  int Read(void* buffer, int count, TlsIo* status, bool* pbDrained = nullptr);
  // Encrypts all of buffer and appends to *records what waits to be sent (records a read
  // left first, then these), for the caller to send in that order. Returns count with kOk,
  // or -1 with the reason (kWantRead: the TLS layer needs the peer's data first).
  int Encrypt(const void* buffer, int count, std::vector<BYTE>* records, TlsIo* status);
  // Records a read produced and nobody has sent yet: true when any were appended.
  bool TakeOutput(std::vector<BYTE>* records);
  bool HasOutput() const { return m_bOutputWaiting.load(); }

  // TLS off; frees the TLS object and context. Not to be called while a read or write of
  // another thread may still run (the connection calls it from SslDisable and its end).
  void Free();

  bool IsOn() const;
  // Decrypted bytes that a read can take without waiting for the socket.
  bool HasPendingRead();
  // Anything received and not yet handed out (whole or partial records): while there is, a
  // read must not wait for the socket before it asks the TLS layer.
  bool HasBufferedInput();

  // The common name the peer check stored; false when none (or TLS off).
  bool GetPeerCommonName(std::string* name);
  // Protocol version, cipher version, cipher name, cipher description; false when TLS is
  // off or no cipher is current.
  bool GetCipherInfo(std::string* protocol, std::string* cipherVersion, std::string* cipherName,
                     std::string* description);

  // Overall handshake deadline in ms (tests shorten it); 0 restores 30000.
  static void SetHandshakeTimeoutForTesting(DWORD ms);

 private:
  bool InitContext();
  bool LoadCertificateChain(const std::string& cert, const std::string& key,
                            const std::string& chain);
  bool LoadCaFile(const std::string& ca, const std::string& crl);
  bool Handshake(bool server, DWORD timeoutMs);
  // Takes the context shared by connections with the same parameters (key), if there is one.
  bool UseSharedContextLocked(const std::string& key);
  // Accept and Connect: a new SSL object over the socket (m_lock held; frees all on failure).
  bool AttachSocketLocked(int sock);
  // Accept and Connect: the handshake, the peer check against the CA file when one is set,
  // then TLS on; frees all on failure.
  bool HandshakeAndVerify(bool server, const SslParameters& p, DWORD timeoutMs);
  bool VerifyPeer(const std::string& ca, bool checkName);
  bool CheckPeerName(void* cert);
  void FreeLocked();
  // After the handshake: the TLS object reads its records from m_pInput and writes them to
  // m_output instead of the socket.
  bool UseBuffersLocked();
  // Moves m_output to the end of *records (m_lock held).
  void TakeOutputLocked(std::vector<BYTE>* records);
  static int OutputWrite(BIO* bio, const char* data, size_t count, size_t* written);
  static long OutputCtrl(BIO* bio, int cmd, long num, void* ptr);
  static int InputRead(BIO* bio, char* data, int count);
  static long InputCtrl(BIO* bio, int cmd, long num, void* ptr);
  // The reader's receive into the input buffer, with the lock released while it runs. True
  // when the TLS object has something new to look at (bytes, the end, an error); false when
  // the socket had nothing.
  bool FillInput();

  mutable std::mutex m_lock;
  int m_socket = -1;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  bool m_bOn = false;
  bool m_bBroken = false;
  bool m_bPendingRead = false;
  HANDLE m_hevStop = nullptr;
  uint32_t m_peerAddress = 0;
  std::string m_peerCommonName;
  bool m_bHasCommonName = false;
  // The input buffer: [m_inBegin, m_inEnd) received and not yet taken by the TLS object
  // (guarded by m_lock); [m_inEnd, kReadAheadBytes) belongs to the reader's receive.
  std::unique_ptr<BYTE[]> m_pInput;
  size_t m_inBegin = 0;
  size_t m_inEnd = 0;
  bool m_bInputEnd = false;  // the peer closed the stream (guarded by m_lock)
  int m_inputErrno = 0;      // the receive failed (guarded by m_lock)
  // Guarded by m_lock: records written by the TLS object and not yet taken to be sent.
  std::vector<BYTE> m_output;
  // Set when a read left records in m_output (cleared when they are taken).
  std::atomic<bool> m_bOutputWaiting{false};
};

// The file checks behind QvSslCheckCertificate, QvSslCheckPrivateKey and
// QvSslCheckRevocationList; they set ERROR_INVALID_DATA as described there.
bool TlsCheckCertificateFile(LPCWSTR path);
bool TlsCheckPrivateKeyFile(LPCWSTR path);
bool TlsCheckRevocationListFile(LPCWSTR path);

// Why a file a check above refused could not be read (the open's error text, or that it is a
// folder); empty when it was read, so what it holds was the fault.
std::u16string TlsFileReadError(LPCWSTR path);

// Whether the private key file belongs to the certificate file (the first certificate in it).
enum class TlsKeyPair { kMatch, kMismatch, kNoCertificate, kNoKey };
TlsKeyPair TlsCheckKeyPair(LPCWSTR certPath, LPCWSTR keyPath);

}  // namespace corvex
