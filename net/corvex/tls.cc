#include "net/corvex/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "net/corvex/corvex_log.h"
#include "net/corvex/netenv.h"
#include "pal/errors.h"
#include "pal/sync.h"
#include "pal/text.h"

namespace corvex {
namespace {

std::atomic<DWORD> g_handshakeTimeoutMs{30000};

std::string Narrow(const WCHAR* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n]) ++n;
  return PalUtf16ToUtf8(std::u16string_view(text, n));
}

// A failing OpenSSL step: the step's fixed text, then the next error of the queue.
void LogSslError(LPCWSTR step) {
  unsigned long e = ERR_get_error();
  if (!GetLibraryLogger()) return;
  Log(kLogError, u"%s", step);
  char text[256] = {};
  ERR_error_string_n(e, text, sizeof(text));
  Log(kLogError, u"%S", text);
}

int VerifyCallback(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    int err = X509_STORE_CTX_get_error(store);
    // The CRL file speaks only for the issuers it holds a CRL of: a certificate whose issuer
    // has none there is not refused for that.
    if (err == X509_V_ERR_UNABLE_TO_GET_CRL) {
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    Log(kLogError, u"CANNOT VERIFY CERT: %d, %S", err, X509_verify_cert_error_string(err));
  }
  return ok;
}

bool WaitSocket(int sock, bool forWrite, HANDLE hevStop, int timeoutMs, bool* stopped) {
  pollfd fds[2];
  fds[0] = {sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  nfds_t n = 1;
  if (hevStop) {
    int fd = PalGetWaitFd(hevStop);
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  }
  *stopped = false;
  int rc;
  do {
    rc = poll(fds, n, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  if (n == 2 && (fds[1].revents & POLLIN) && WaitForSingleObject(hevStop, 0) == WAIT_OBJECT_0) {
    *stopped = true;
    return false;
  }
  return true;
}

int InitBio(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The BIO types behind the output and input buffers: made once, used by every context.
BIO_METHOD* OutputMethod(int (*write)(BIO*, const char*, size_t, size_t*),
                         long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvard records out");
    if (m && (BIO_meth_set_write_ex(m, write) != 1 || BIO_meth_set_ctrl(m, ctrl) != 1 ||
              BIO_meth_set_create(m, InitBio) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

BIO_METHOD* InputMethod(int (*read)(BIO*, char*, int), long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvard records in");
    if (m && (BIO_meth_set_read(m, read) != 1 || BIO_meth_set_ctrl(m, ctrl) != 1 ||
              BIO_meth_set_create(m, InitBio) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// Contexts are costly to make (OpenSSL's algorithm look-ups, then reading and checking the
// certificate and key files: milliseconds per connection), so connections with the same
// parameters share one. The key holds each named file's identity and modification time, so
// a file that changed makes a new context.
std::string ContextKey(bool server, const SslParameters& p) {
  std::string key = server ? "S" : "C";
  key += p.bVerifyPeer ? "V" : "-";
  key += p.bCheckCommonName ? "N" : "-";
  for (const WCHAR* field : {p.szCertificateFile, p.szPrivateKeyFile, p.szChainFile, p.szCaFile,
                             p.szCrlFile}) {
    const std::string path = Narrow(field, 260);
    key += '\n';
    key += path;
    if (path.empty()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};  // nothing shared: the load reports it
    key += '|' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(st.st_ctim.tv_sec) + '.' +
           std::to_string(st.st_ctim.tv_nsec);
  }
  return key;
}

struct SharedContexts {
  static constexpr size_t kMax = 8;
  std::mutex lock;
  std::vector<std::pair<std::string, SSL_CTX*>> entries;  // newest last; each holds a reference
};

SharedContexts& Shared() {
  static SharedContexts* shared = new SharedContexts();  // lives to the end of the process
  return *shared;
}

// A reference to the context made for key, or null.
SSL_CTX* FindContext(const std::string& key) {
  if (key.empty()) return nullptr;
  SharedContexts& s = Shared();
  std::lock_guard<std::mutex> lock(s.lock);
  for (auto& [k, ctx] : s.entries) {
    if (k == key && SSL_CTX_up_ref(ctx) == 1) return ctx;
  }
  return nullptr;
}

void KeepContext(const std::string& key, SSL_CTX* ctx) {
  if (key.empty() || SSL_CTX_up_ref(ctx) != 1) return;
  SharedContexts& s = Shared();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.entries.size() >= SharedContexts::kMax) {
    SSL_CTX_free(s.entries.front().second);
    s.entries.erase(s.entries.begin());
  }
  s.entries.emplace_back(key, ctx);
}

}  // namespace

void TlsContext::SetHandshakeTimeoutForTesting(DWORD ms) {
  g_handshakeTimeoutMs = ms ? ms : 30000;
}

TlsContext::TlsContext() = default;
TlsContext::~TlsContext() { Free(); }

bool TlsContext::IsOn() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bOn;
}

bool TlsContext::HasPendingRead() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_ssl && m_bOn && !m_bBroken && (SSL_pending(m_ssl) > 0);
}

bool TlsContext::HasBufferedInput() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_ssl && m_bOn && !m_bBroken &&
         (SSL_has_pending(m_ssl) == 1 || m_inEnd > m_inBegin);
}

void TlsContext::Free() {
  std::lock_guard<std::mutex> lock(m_lock);
  FreeLocked();
}

void TlsContext::FreeLocked() {
  m_pInput.reset();
  m_inBegin = m_inEnd = 0;
  m_bInputEnd = false;
  m_inputErrno = 0;
  m_output.clear();
  m_bOutputWaiting = false;
  m_bOn = false;
  m_bBroken = false;
  m_bPendingRead = false;
  if (m_ssl) SSL_free(m_ssl);
  m_ssl = nullptr;
  if (m_ctx) SSL_CTX_free(m_ctx);
  m_ctx = nullptr;
  m_peerCommonName.clear();
  m_bHasCommonName = false;
}

bool TlsContext::InitContext() {
  if (OPENSSL_init_ssl(0, nullptr) != 1) {
    LogSslError(u"Init SSL.");
    return false;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  IgnoreSigpipe();
  if (m_ctx) SSL_CTX_free(m_ctx);
  m_ctx = SSL_CTX_new(TLS_method());
  if (!m_ctx) {
    LogSslError(u"Create a new SSL_CTX object as framework for TLS/SSL enabled functions.");
    return false;
  }
  // Nothing older than TLS 1.2, whatever the system's default.
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  // Every connection makes a full handshake (and so a full check of the peer's certificate),
  // also now that connections share the context: no session cache, no tickets.
  SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(m_ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(m_ctx, 0);
  // A write the TLS layer could not finish (it needs the peer's data first) is retried
  // with the same bytes, not necessarily at the same address.
  SSL_CTX_set_mode(m_ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return true;
}

bool TlsContext::LoadCertificateChain(const std::string& cert, const std::string& key,
                                      const std::string& chain) {
  if (SSL_CTX_use_certificate_file(m_ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    LogSslError(u"SSL_CTX_use_certificate_file");
    return false;
  }
  if (chain.empty()) return true;
  BIO* bio = BIO_new(BIO_s_file());
  if (!bio) {
    LogSslError(u"BIO_new");
    return false;
  }
  // BIO_read_filename without its C cast: the name is only read.
  if (BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char*>(chain.c_str())) <= 0) {
    LogSslError(u"BIO_read_filename");
    BIO_free(bio);
    return false;
  }
  if (chain == cert) {
    // The chain file starts with our own certificate, which is already in use.
    X509* own = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!own) {
      LogSslError(u"PEM_read_bio_X509");
      BIO_free(bio);
      return false;
    }
    X509_free(own);
  }
  SSL_CTX_clear_extra_chain_certs(m_ctx);
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(m_ctx, x) != 1) {
      LogSslError(u"SSL_CTX_add_extra_chain_cert");
      X509_free(x);
      BIO_free(bio);
      return false;
    }
  }
  BIO_free(bio);
  unsigned long e = ERR_peek_last_error();
  if (e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    ERR_clear_error();
    return true;
  }
  LogSslError(u"ERR_GET_REASON(error) == PEM_R_NO_START_LINE");
  return false;
}

bool TlsContext::LoadCaFile(const std::string& ca, const std::string& crl) {
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCallback);
  if (SSL_CTX_load_verify_locations(m_ctx, ca.empty() ? nullptr : ca.c_str(), nullptr) != 1) {
    LogSslError(u"SSL_CTX_load_verify_locations");
    return false;
  }
  // The names the client may choose its certificate by: each CA of the file once.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new(
      [](const X509_NAME* const* a, const X509_NAME* const* b) { return X509_NAME_cmp(*a, *b); });
  if (!names) {
    LogSslError(u"sk_X509_NAME_new");
    return false;
  }
  if (STACK_OF(X509_NAME)* loaded = SSL_load_client_CA_file(ca.c_str())) {
    while (X509_NAME* name = sk_X509_NAME_shift(loaded)) {
      if (sk_X509_NAME_find(names, name) >= 0 || sk_X509_NAME_push(names, name) <= 0)
        X509_NAME_free(name);
    }
    sk_X509_NAME_free(loaded);
  }
  SSL_CTX_set_client_CA_list(m_ctx, names);  // takes ownership
  ERR_clear_error();
  if (!crl.empty()) {
    // Revocation is checked by the verify store itself, for every certificate of the chain
    // whose issuer has a CRL in the file (VerifyCallback lets the others pass); a CRL file
    // that cannot be loaded refuses the handshake rather than silently checking nothing.
    X509_STORE* store = SSL_CTX_get_cert_store(m_ctx);
    X509_LOOKUP* lookup = store ? X509_STORE_add_lookup(store, X509_LOOKUP_file()) : nullptr;
    if (!lookup) {
      LogSslError(u"X509_STORE_add_lookup");
      return false;
    }
    if (X509_load_crl_file(lookup, crl.c_str(), X509_FILETYPE_PEM) <= 0) {
      LogSslError(u"X509_STORE_add_lookup");
      return false;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  }
  return true;
}

bool TlsContext::Handshake(bool server, DWORD timeoutMs) {
  const DWORD budget = std::min(g_handshakeTimeoutMs.load(), timeoutMs);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
  for (;;) {
    int rc;
    int err;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ERR_clear_error();
      rc = server ? SSL_accept(m_ssl) : SSL_connect(m_ssl);
      if (rc == 1) return true;
      err = SSL_get_error(m_ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        LogSslError(server ? u"SSL accept." : u"SSL connect.");
        return false;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      Log(kLogError, u"%s", server ? u"SSL accept." : u"SSL connect.");
      Log(kLogError, u"handshake timed out");
      return false;
    }
    bool stopped = false;
    if (!WaitSocket(m_socket, err == SSL_ERROR_WANT_WRITE, m_hevStop, static_cast<int>(left),
                    &stopped) && stopped) {
      return false;
    }
  }
}

bool TlsContext::AttachSocketLocked(int sock) {
  m_ssl = SSL_new(m_ctx);
  if (!m_ssl) {
    LogSslError(u"Create a new SSL structure for a connection.");
    FreeLocked();
    return false;
  }
  if (SSL_set_fd(m_ssl, sock) != 1) {
    LogSslError(u"Connect the SSL object with a file descriptor.");
    FreeLocked();
    return false;
  }
  return true;
}

bool TlsContext::HandshakeAndVerify(bool server, const SslParameters& p, DWORD timeoutMs) {
  if (!Handshake(server, timeoutMs)) {
    Free();
    return false;
  }
  std::string ca = Narrow(p.szCaFile, 260);
  if (!ca.empty() && !VerifyPeer(ca, p.bCheckCommonName != 0)) {
    Free();
    return false;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  if (!UseBuffersLocked()) {
    LogSslError(u"BIO_new");
    FreeLocked();
    return false;
  }
  m_bOn = true;
  return true;
}

int TlsContext::OutputWrite(BIO* bio, const char* data, size_t count, size_t* written) {
  // Runs inside an OpenSSL call of the context, so under its lock.
  auto* self = static_cast<TlsContext*>(BIO_get_data(bio));
  const BYTE* p = reinterpret_cast<const BYTE*>(data);
  self->m_output.insert(self->m_output.end(), p, p + count);
  *written = count;
  return 1;
}

long TlsContext::OutputCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<TlsContext*>(BIO_get_data(bio))->m_output.size());
    default:
      return 0;
  }
}

int TlsContext::InputRead(BIO* bio, char* data, int count) {
  // Runs inside an OpenSSL call of the context, so under its lock; behaves as a
  // non-blocking socket would.
  auto* self = static_cast<TlsContext*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t held = self->m_inEnd - self->m_inBegin;
  if (held > 0 && count > 0) {
    const size_t n = std::min(held, static_cast<size_t>(count));
    std::memcpy(data, self->m_pInput.get() + self->m_inBegin, n);
    self->m_inBegin += n;
    return static_cast<int>(n);
  }
  if (self->m_bInputEnd) return 0;
  if (self->m_inputErrno) {
    errno = self->m_inputErrno;
    return -1;
  }
  BIO_set_retry_read(bio);
  return -1;
}

long TlsContext::InputCtrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<TlsContext*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_EOF:
      return self->m_bInputEnd && self->m_inBegin == self->m_inEnd ? 1 : 0;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->m_inEnd - self->m_inBegin);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

bool TlsContext::UseBuffersLocked() {
  BIO_METHOD* outMethod = OutputMethod(&TlsContext::OutputWrite, &TlsContext::OutputCtrl);
  BIO_METHOD* inMethod = InputMethod(&TlsContext::InputRead, &TlsContext::InputCtrl);
  m_pInput.reset(new (std::nothrow) BYTE[kReadAheadBytes]);
  BIO* out = outMethod && m_pInput ? BIO_new(outMethod) : nullptr;
  BIO* in = out && inMethod ? BIO_new(inMethod) : nullptr;
  if (!in) {
    if (out) BIO_free(out);
    return false;
  }
  BIO_set_data(out, this);
  BIO_set_data(in, this);
  // The handshake read exactly its own records, so what the peer sent after them is still
  // in the socket. The TLS object owns both new BIOs from here on (and frees the socket's).
  SSL_set0_wbio(m_ssl, out);
  SSL_set0_rbio(m_ssl, in);
  m_inBegin = m_inEnd = 0;
  m_bInputEnd = false;
  m_inputErrno = 0;
  return true;
}

bool TlsContext::FillInput() {
  size_t end;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pInput) return true;  // freed meanwhile: the next call fails
    // Room for at least two whole records at the end; what is held moves to the front
    // only when there is less.
    constexpr size_t kMinRoom = 34 * 1024;
    if (m_inBegin == m_inEnd) {
      m_inBegin = m_inEnd = 0;
    } else if (kReadAheadBytes - m_inEnd < kMinRoom) {
      std::memmove(m_pInput.get(), m_pInput.get() + m_inBegin, m_inEnd - m_inBegin);
      m_inEnd -= m_inBegin;
      m_inBegin = 0;
    }
    end = m_inEnd;
  }
  // Only this reader writes past m_inEnd, and the buffer lives until Free, which no running
  // read may overlap.
  ssize_t n;
  do {
    // Never a wait here, whatever the socket's mode: the reader waits for the socket itself.
    n = ::recv(m_socket, m_pInput.get() + end, kReadAheadBytes - end, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  std::lock_guard<std::mutex> lock(m_lock);
  if (n > 0) {
    m_inEnd += static_cast<size_t>(n);
    return true;
  }
  if (n == 0) {
    m_bInputEnd = true;
    return true;
  }
  if (err == EAGAIN || err == EWOULDBLOCK) return false;
  m_inputErrno = err;
  return true;
}

bool TlsContext::Accept(int sock, const SslParameters& p, DWORD timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bOn) return true;
    if (sock < 0) return false;
    m_socket = sock;
    const std::string key = ContextKey(true, p);
    if (!UseSharedContextLocked(key)) {
      if (!InitContext()) return false;
      std::string cert = Narrow(p.szCertificateFile, 260);
      std::string key2 = Narrow(p.szPrivateKeyFile, 260);
      if (cert.empty() || key2.empty()) {
        FreeLocked();
        return false;
      }
      if (!LoadCertificateChain(cert, key2, Narrow(p.szChainFile, 260)) ||
          (p.bVerifyPeer && !LoadCaFile(Narrow(p.szCaFile, 260), Narrow(p.szCrlFile, 260)))) {
        FreeLocked();
        return false;
      }
      KeepContext(key, m_ctx);
    }
    if (!AttachSocketLocked(sock)) return false;
  }
  return HandshakeAndVerify(true, p, timeoutMs);
}

bool TlsContext::UseSharedContextLocked(const std::string& key) {
  SSL_CTX* shared = FindContext(key);
  if (!shared) return false;
  IgnoreSigpipe();
  if (m_ctx) SSL_CTX_free(m_ctx);
  m_ctx = shared;
  return true;
}

bool TlsContext::Connect(int sock, const SslParameters& p, DWORD timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bOn) return true;
    if (sock < 0) return false;
    m_socket = sock;
    const std::string key = ContextKey(false, p);
    if (!UseSharedContextLocked(key)) {
      if (!InitContext()) return false;
      if (p.bVerifyPeer) {
        std::string cert = Narrow(p.szCertificateFile, 260);
        std::string key2 = Narrow(p.szPrivateKeyFile, 260);
        if (cert.empty() || key2.empty() ||
            SSL_CTX_use_certificate_chain_file(m_ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, key2.c_str(), SSL_FILETYPE_PEM) != 1) {
          FreeLocked();
          return false;
        }
      }
      KeepContext(key, m_ctx);
    }
    if (!AttachSocketLocked(sock)) return false;
  }
  return HandshakeAndVerify(false, p, timeoutMs);
}

bool TlsContext::VerifyPeer(const std::string& ca, bool checkName) {
  X509* cert;
  STACK_OF(X509)* chain;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    cert = SSL_get1_peer_certificate(m_ssl);
    chain = SSL_get_peer_cert_chain(m_ssl);
    if (chain) chain = X509_chain_up_ref(chain);
  }
  if (!cert) return true;  // no certificate: nothing to check (the server's verify mode decides)
  bool ok = false;
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  X509_STORE* store = X509_STORE_new();
  if (!sctx) {
    LogSslError(u"X509_STORE_CTX_new");
  } else if (!store) {
    LogSslError(u"X509_STORE_new");
  } else if (X509_STORE_load_locations(store, ca.c_str(), nullptr) != 1) {
    LogSslError(u"X509_STORE_load_locations");
  } else if (X509_STORE_CTX_init(sctx, store, cert, chain) != 1) {
    LogSslError(u"X509_STORE_CTX_init");
  } else if (X509_verify_cert(sctx) != 1) {
    int err = X509_STORE_CTX_get_error(sctx);
    Log(kLogError, u"CANNOT VERIFY CERT: %d, %S", err, X509_verify_cert_error_string(err));
  } else {
    ok = !checkName || CheckPeerName(cert);
  }
  if (sctx) X509_STORE_CTX_free(sctx);
  if (store) X509_STORE_free(store);
  if (chain) sk_X509_pop_free(chain, X509_free);
  X509_free(cert);
  return ok;
}

namespace {
// False when the string cannot be turned into UTF-8 (a malformed encoding).
bool Asn1ToUtf8(const ASN1_STRING* s, std::string* out) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return false;
  out->assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return true;
}
std::string Asn1ToUtf8(const ASN1_STRING* s) {
  std::string out;
  return Asn1ToUtf8(s, &out) ? out : std::string();
}
}  // namespace

// The certificate must name the connection's address: an IP entry equal to it, or a name
// (subject-alternative DNS name, else the subject's common name field itself) that resolves
// to it and that the certificate matches by the usual host-name rules.
bool TlsContext::CheckPeerName(void* certPtr) {
  X509* cert = static_cast<X509*>(certPtr);
  std::vector<std::string> commonNames;
  X509_NAME* subject = X509_get_subject_name(cert);
  if (!subject) {
    LogSslError(u"X509_get_subject_name");
    return false;
  }
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    std::string cn;
    if (!Asn1ToUtf8(X509_NAME_ENTRY_get_data(e), &cn)) {
      // The subject's text cannot be read: no name can be checked against it.
      LogSslError(u"X509_NAME_oneline");
      return false;
    }
    if (!cn.empty()) commonNames.push_back(cn);
  }
  std::vector<std::string> dnsNames;
  bool hasIpEntries = false;
  if (auto* sans = static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type == GEN_DNS) dnsNames.push_back(Asn1ToUtf8(gn->d.dNSName));
      if (gn->type == GEN_IPADD) hasIpEntries = true;
    }
    GENERAL_NAMES_free(sans);
  }
  if (commonNames.empty() && dnsNames.empty() && !hasIpEntries) {
    Log(kLogError, u"Certificate don`t have common name field");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_peerCommonName = !commonNames.empty() ? commonNames.front()
                       : !dnsNames.empty()  ? dnsNames.front()
                                            : IPv4ToString(m_peerAddress);
    m_bHasCommonName = true;
  }
  std::string peer = IPv4ToString(m_peerAddress);
  if (X509_check_ip_asc(cert, peer.c_str(), 0) == 1) return true;
  // Host names are taken from the DNS entries; the common name only counts without them,
  // as the host-name rules say.
  const std::vector<std::string>& names = dnsNames.empty() ? commonNames : dnsNames;
  for (const std::string& name : names) {
    uint32_t numeric = 0;
    if (ParseIPv4(name, &numeric)) {
      if (numeric == m_peerAddress && dnsNames.empty()) return true;
      continue;
    }
    std::vector<uint32_t> addresses;
    if (HostResolver().ResolveIPv4(name, &addresses) != 0) continue;
    for (uint32_t a : addresses) {
      if (a == m_peerAddress &&
          X509_check_host(cert, name.c_str(), name.size(), 0, nullptr) == 1) {
        return true;
      }
    }
  }
  Log(kLogError, u"Common name mismatch");
  return false;
}

int TlsContext::Read(void* buffer, int count, TlsIo* status, bool* pbDrained) {
  if (pbDrained) *pbDrained = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_bOn || m_bBroken || !m_ssl || !buffer) {
        *status = TlsIo::kFailed;
        return -1;
      }
      ERR_clear_error();
      int rc = SSL_read(m_ssl, buffer, count);
      // A read may answer the peer (an alert, a key update): those records wait for a sender.
      if (!m_output.empty()) m_bOutputWaiting = true;
      if (rc > 0) {
        m_bPendingRead = true;
        if (pbDrained) {
          *pbDrained = rc < count && SSL_has_pending(m_ssl) == 0 && m_inBegin == m_inEnd;
        }
        *status = TlsIo::kOk;
        return rc;
      }
      int err = SSL_get_error(m_ssl, rc);
      switch (err) {
        case SSL_ERROR_WANT_READ:
          // Everything received is used up: receive more (below), unless the stream ended.
          if (m_inBegin == m_inEnd && !m_bInputEnd && !m_inputErrno) break;
          m_bPendingRead = false;
          *status = TlsIo::kWantRead;
          return -1;
        case SSL_ERROR_WANT_WRITE:
          *status = TlsIo::kWantWrite;
          return -1;
        case SSL_ERROR_ZERO_RETURN:
          // The peer's close_notify: an orderly end, as a plain socket's 0.
          *status = TlsIo::kOk;
          return 0;
        case SSL_ERROR_SYSCALL:
          if (ERR_peek_error() == 0 && rc == 0) {
            // The peer closed the socket without close_notify.
            *status = TlsIo::kOk;
            return 0;
          }
          [[fallthrough]];
        default:
          LogSslError(u"Read data (SSL).");
          m_bBroken = true;
          *status = TlsIo::kFailed;
          return -1;
      }
    }
    if (!FillInput()) {
      std::lock_guard<std::mutex> lock(m_lock);
      m_bPendingRead = false;
      *status = TlsIo::kWantRead;
      return -1;
    }
  }
}

int TlsContext::Encrypt(const void* buffer, int count, std::vector<BYTE>* records,
                        TlsIo* status) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_bOn || m_bBroken || !m_ssl || !buffer || !records) {
    *status = TlsIo::kFailed;
    return -1;
  }
  ERR_clear_error();
  size_t done = 0;
  const int rc = SSL_write_ex(m_ssl, buffer, static_cast<size_t>(count), &done);
  // What was written goes out even when the call failed (a fatal alert, say).
  TakeOutputLocked(records);
  if (rc == 1) {
    *status = TlsIo::kOk;
    return static_cast<int>(done);
  }
  int err = SSL_get_error(m_ssl, rc);
  if (err == SSL_ERROR_WANT_WRITE) {
    *status = TlsIo::kWantWrite;
    return -1;
  }
  if (err == SSL_ERROR_WANT_READ) {
    *status = TlsIo::kWantRead;
    return -1;
  }
  LogSslError(u"Write data (SSL).");
  m_bBroken = true;
  *status = TlsIo::kFailed;
  return -1;
}

bool TlsContext::TakeOutput(std::vector<BYTE>* records) {
  std::lock_guard<std::mutex> lock(m_lock);
  const size_t before = records->size();
  TakeOutputLocked(records);
  return records->size() > before;
}

void TlsContext::TakeOutputLocked(std::vector<BYTE>* records) {
  if (records->empty()) {
    // The two buffers trade places: no copy, and each keeps its capacity for the next time.
    records->swap(m_output);
  } else {
    records->insert(records->end(), m_output.begin(), m_output.end());
  }
  m_output.clear();
  m_bOutputWaiting = false;
}

bool TlsContext::GetPeerCommonName(std::string* name) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_bOn || !m_bHasCommonName) return false;
  *name = m_peerCommonName;
  return true;
}

bool TlsContext::GetCipherInfo(std::string* protocol, std::string* cipherVersion,
                               std::string* cipherName, std::string* description) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_bOn || !m_ssl) return false;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(m_ssl);
  if (!cipher) return false;
  *protocol = SSL_get_version(m_ssl);
  *cipherVersion = SSL_CIPHER_get_version(cipher);
  *cipherName = SSL_CIPHER_get_name(cipher);
  char desc[256] = {};
  SSL_CIPHER_description(cipher, desc, sizeof(desc));
  *description = desc;
  return true;
}

namespace {
bool FailCheck() {
  if (GetLastError() == 0) SetLastError(ERROR_INVALID_DATA);
  return false;
}
}  // namespace

bool TlsCheckCertificateFile(LPCWSTR path) {
  if (!path) return false;
  std::string p = PalUtf16ToUtf8(path);
  if (p.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  X509_STORE* store = X509_STORE_new();
  if (!store) return FailCheck();
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
  int loaded = lookup ? X509_load_cert_crl_file(lookup, p.c_str(), X509_FILETYPE_PEM) : 0;
  X509_STORE_free(store);
  ERR_clear_error();
  return loaded > 0 ? true : FailCheck();
}

bool TlsCheckPrivateKeyFile(LPCWSTR path) {
  if (!path) return false;
  std::string p = PalUtf16ToUtf8(path);
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return FailCheck();
  bool ok = !p.empty() && SSL_CTX_use_PrivateKey_file(ctx, p.c_str(), SSL_FILETYPE_PEM) == 1;
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok ? true : FailCheck();
}

bool TlsCheckRevocationListFile(LPCWSTR path) {
  if (!path) return false;
  std::string p = PalUtf16ToUtf8(path);
  if (p.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  BIO* bio = BIO_new_file(p.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (!crl) return FailCheck();
  X509_CRL_free(crl);
  return true;
}

std::u16string TlsFileReadError(LPCWSTR path) {
  const std::string p = path ? PalUtf16ToUtf8(path) : std::string();
  if (p.empty()) return u"no file is named";
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PalUtf8ToUtf16(std::strerror(errno));
  struct stat st {};
  const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  close(fd);
  return folder ? u"it is a folder" : u"";
}

TlsKeyPair TlsCheckKeyPair(LPCWSTR certPath, LPCWSTR keyPath) {
  const auto read = [](LPCWSTR path, auto reader) {
    const std::string p = path ? PalUtf16ToUtf8(path) : std::string();
    BIO* bio = p.empty() ? nullptr : BIO_new_file(p.c_str(), "r");
    auto* object = bio ? reader(bio) : nullptr;
    if (bio) BIO_free(bio);
    ERR_clear_error();
    return object;
  };
  X509* cert =
      read(certPath, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); });
  if (!cert) return TlsKeyPair::kNoCertificate;
  // No pass phrase callback: an encrypted key is refused as the set-up would refuse it.
  EVP_PKEY* key = read(keyPath, [](BIO* b) {
    return PEM_read_bio_PrivateKey(
        b, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  });
  if (!key) {
    X509_free(cert);
    return TlsKeyPair::kNoKey;
  }
  const bool match = X509_check_private_key(cert, key) == 1;
  ERR_clear_error();
  EVP_PKEY_free(key);
  X509_free(cert);
  return match ? TlsKeyPair::kMatch : TlsKeyPair::kMismatch;
}

}  // namespace corvex
