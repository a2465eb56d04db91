/*
 * Sets up what a connection test needs and takes it down again. LibraryTest installs the resolver
 * and the timing hooks before QvInit; its helpers then reserve a port, listen on it and connect
 * either a plain socket or a second library connection. EventRecorder passes callback events to
 * the waiting test under a mutex. CertFactory makes its CA first, signs leaf certificates with it,
 * and remembers their serials so that a later CRL can name them. The void helpers report failure
 * through fatal gtest assertions, which leave only the helper itself, so callers have to check for
 * one.
 */
#include "net/corvex/tests/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "net/corvex/corvex_log.h"
#include "net/corvex/tcp_connection.h"
#include "pal/errors.h"
#include "pal/text.h"

namespace corvex_test {

// Adding a name again gives it a further address instead of replacing the first. An address that
// does not parse fails the test and leaves the table unchanged.
void FakeResolver::Add(const std::string& name, const std::string& address) {
  uint32_t a = 0;
  ASSERT_TRUE(corvex::ParseIPv4(address, &a));
  std::lock_guard<std::mutex> lock(m_lock);
  m_names.emplace(name, a);
}

// A name that is itself a numeric address bypasses the table. The output is cleared first, so an
// unknown name leaves it empty, and that emptiness is what selects the error code.
DWORD FakeResolver::ResolveIPv4(const std::string& name, std::vector<uint32_t>* addresses) {
  addresses->clear();
  uint32_t numeric = 0;
  if (corvex::ParseIPv4(name, &numeric)) {
    addresses->push_back(numeric);
    return 0;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  auto range = m_names.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) addresses->push_back(it->second);
  return addresses->empty() ? WSAHOST_NOT_FOUND : 0;
}

PortReservation::PortReservation() {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Has to precede bind, which is where the option is taken into account.
  setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // sin_port stays zero from the initialiser, so the kernel picks a free port, and the wildcard
  // address holds it on every local IPv4 address. If bind fails, port() stays 0.
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    socklen_t len = sizeof(sa);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
  }
}

PortReservation::~PortReservation() {
  if (m_fd >= 0) ::close(m_fd);
}

// Succeeds as soon as the kernel has queued the connection on the listener, so one thread can
// connect first and accept afterwards. The caller owns the returned descriptor.
int ConnectRaw(WORD port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a peer that has
    // closed would raise SIGPIPE and end the whole test process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed in an orderly way; bytes already received stay in the buffer, but
    // the call still fails.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

ProtocolParameter TcpParam(const char* address, DWORD port, DWORD type) {
  ProtocolParameter p;
  std::memset(&p, 0, sizeof(p));
  p.dwType = type;
  PalStrCopyW(p.szAddress, 260, PalUtf8ToUtf16(address));
  p.dwPort = port;
  return p;
}

// The context carries the recorder, because a static callback has no this. The handle is ignored,
// so connections sharing a recorder are not told apart.
void EventRecorder::OnEvent(ULONGLONG, DWORD event, ULONGLONG context) {
  auto* self = reinterpret_cast<EventRecorder*>(context);
  std::lock_guard<std::mutex> lock(self->m_lock);
  self->m_events.push_back(event);
  self->m_cv.notify_all();
}

// Searches the whole history, so an event that came before the call counts at once. Nothing is
// consumed: a second wait for the same event returns immediately.
bool EventRecorder::WaitFor(DWORD event, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_cv.wait_for(lock, deadline, [&] {
    for (DWORD e : m_events) {
      if (e == event) return true;
    }
    return false;
  });
}

std::vector<DWORD> EventRecorder::Events() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_events;
}

size_t EventRecorder::Count(DWORD event) {
  std::lock_guard<std::mutex> lock(m_lock);
  size_t n = 0;
  for (DWORD e : m_events) n += e == event;
  return n;
}

void LibraryTest::SetUp() {
  m_root = std::make_unique<kvtest::ScopedRoot>();
  corvex::SetHostResolverForTesting(&m_resolver);
  corvex::CTcpConnection::SetAttemptIntervalForTesting(20);
  ASSERT_EQ(QvInit(), 0);
}

// The library shuts down first, while the resolver, ports and root it may use still exist. The
// hooks are static and would carry over into the next test, so they are put back here even if a
// test stopped early at an assertion.
void LibraryTest::TearDown() {
  QvCleanUp();
  corvex::CTcpConnection::HoldAttemptsForTesting(false);
  corvex::CTcpConnection::SetAttemptIntervalForTesting(5000);
  corvex::CTcpConnection::SetWriteTimeoutForTesting(0);
  corvex::SetHostResolverForTesting(nullptr);
  m_ports.clear();
  m_root.reset();
}

ULONGLONG LibraryTest::ListenLoopback(WORD* port) {
  m_ports.push_back(std::make_unique<PortReservation>());
  *port = m_ports.back()->port();
  ProtocolParameter p = TcpParam("127.0.0.1", *port);
  return QvListenFromAddrW(&p);
}

void LibraryTest::AcceptRaw(ULONGLONG* listener, int* peer, ULONGLONG* server) {
  WORD port = 0;
  *listener = ListenLoopback(&port);
  ASSERT_NE(*listener, 0u) << GetLastError();
  *peer = ConnectRaw(port);
  ASSERT_GE(*peer, 0);
  *server = QvGetConnectionHandle(*listener);
  ASSERT_NE(*server, 0u);
}

// The outputs are set only at the end, so a failed assertion leaves the caller's handles as they
// were.
void LibraryTest::ConnectPair(ULONGLONG* client, ULONGLONG* server, ULONGLONG* listener) {
  WORD port = 0;
  ULONGLONG l = ListenLoopback(&port);
  ASSERT_NE(l, 0u) << GetLastError();
  ProtocolParameter p = TcpParam("127.0.0.1", port);
  EventRecorder rec;
  ULONGLONG c = QvConnectTo(&p, 0, 1);
  ASSERT_NE(c, 0u);
  ASSERT_TRUE(QvRegisterConnectionEventsCallback(c, CONNECTED | CONNECTIONFAILED,
                                                 &EventRecorder::OnEvent, rec.context()));
  // Only CONNECTED ends this wait; after CONNECTIONFAILED it still runs to the 20-second default
  // before failing.
  ASSERT_TRUE(rec.WaitFor(CONNECTED));
  ULONGLONG s = QvGetConnectionHandle(l);
  ASSERT_NE(s, 0u);
  // The recorder goes out of scope: take the callback off again.
  QvRegisterConnectionEventsCallback(c, 0, &EventRecorder::OnEvent, 0);
  *client = c;
  *server = s;
  if (listener) {
    *listener = l;
  } else {
    QvCloseConnection(l);
  }
}

// --- Certificates ------------------------------------------------------------------------

namespace {
EVP_PKEY* NewKey() {
  char curve[] = "P-256";  // the macro casts its argument to char*
  return EVP_EC_gen(curve);
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  // A certificate takes precedence; the key is written only when cert is null, and without
  // encryption, as no cipher is given.
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  fclose(f);
  return ok;
}

// The context supplies the keys behind symbolic values: "hash" is computed from the subject's
// public key, "keyid" is copied from the issuer's key identifier. Both must be in place before the
// call.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, so the extension is still freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace

CertFactory::CertFactory(const std::string& folder, const std::string& caName) : m_folder(folder) {
  EVP_PKEY* key = NewKey();
  X509* ca = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(ca, 2);
  // Leaf serials start at 2, so none collides with the CA's.
  ASN1_INTEGER_set(X509_get_serialNumber(ca), 1);
  X509_gmtime_adj(X509_getm_notBefore(ca), -3600);
  X509_gmtime_adj(X509_getm_notAfter(ca), 3600L * 24 * 30);
  X509_set_pubkey(ca, key);
  // This points into the certificate, so adding entries edits the subject in place and nothing is
  // freed.
  X509_NAME* name = X509_get_subject_name(ca);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(caName.c_str()), -1, -1, 0);
  X509_set_issuer_name(ca, name);
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last, since the signature covers all fields set above.
  X509_sign(ca, key, EVP_sha256());
  WritePem(CaPath(), ca, nullptr);
  m_caKey = key;
  m_caCert = ca;
}

CertFactory::~CertFactory() {
  X509_free(static_cast<X509*>(m_caCert));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(m_caKey));
}

std::string CertFactory::MakeCertWithUnreadableName(const std::string& file) {
  // The flag makes MakeCert ignore the text of the common name; passing a non-empty one keeps it
  // from adding the "nameless" unit.
  m_brokenName = true;
  std::string path = MakeCert(file, "unused");
  m_brokenName = false;
  return path;
}

std::string CertFactory::MakeCert(const std::string& file, const std::string& commonName,
                                  const std::string& organisation, const std::string& ipSan) {
  X509* ca = static_cast<X509*>(m_caCert);
  EVP_PKEY* key = NewKey();
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  long serial = m_nextSerial++;
  // Reusing a file name overwrites both files and this entry, so a later CRL revokes the newest
  // certificate of that name.
  m_serials[file] = serial;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!organisation.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(organisation.c_str()), -1, -1, 0);
  }
  if (m_brokenName) {
    // A type without the multibyte flag is stored as given: a bit string, which encodes and
    // verifies but has no text.
    const unsigned char bits[2] = {'x', 'y'};
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_BIT_STRING, bits, 2, -1, 0);
  } else if (!commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  }
  // Keeps the subject from being empty while it still has no common name.
  if (commonName.empty() && organisation.empty()) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("nameless"), -1, -1, 0);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  AddExt(cert, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca, NID_authority_key_identifier, "keyid");
  if (!ipSan.empty()) AddExt(cert, ca, NID_subject_alt_name, ("IP:" + ipSan).c_str());
  X509_sign(cert, static_cast<EVP_PKEY*>(m_caKey), EVP_sha256());
  WritePem(CertPath(file), cert, nullptr);
  WritePem(KeyPath(file), nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return CertPath(file);
}

std::string CertFactory::MakeCrl(const std::string& file, const std::vector<std::string>& revoked,
                                 bool expired) {
  X509* ca = static_cast<X509*>(m_caCert);
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca));
  // Expired: issued two hours ago, next update due one hour ago. Otherwise: issued a minute ago,
  // valid for another day.
  ASN1_TIME* last = X509_gmtime_adj(nullptr, expired ? -7200 : -60);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, expired ? -3600 : 3600L * 24);
  X509_CRL_set1_lastUpdate(crl, last);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const std::string& r : revoked) {
    X509_REVOKED* rev = X509_REVOKED_new();
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    // The name must have gone through MakeCert before. An unknown one gets serial 0, which no
    // certificate made here carries.
    ASN1_INTEGER_set(serial, m_serials[r]);
    X509_REVOKED_set_serialNumber(rev, serial);
    X509_REVOKED_set_revocationDate(rev, last);
    // The list takes ownership of rev, whereas the serial was copied into it and is freed below.
    X509_CRL_add0_revoked(crl, rev);
    ASN1_INTEGER_free(serial);
  }
  // Sorting reorders the entries by serial, so it has to happen before they are signed.
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, static_cast<EVP_PKEY*>(m_caKey), EVP_sha256());
  std::string path = m_folder + "/" + file + ".crl";
  FILE* f = fopen(path.c_str(), "w");
  PEM_write_X509_CRL(f, crl);
  fclose(f);
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return path;
}

void SetPath(WCHAR* field, const std::string& path) {
  PalStrCopyW(field, 260, PalUtf8ToUtf16(path));
}

std::string LibraryLogText(const std::string& root) {
  // Buffered lines have to reach the files before these are read.
  if (CZqLogger* logger = corvex::GetLibraryLogger()) logger->Flush();
  std::string text;
  std::error_code ec;
  // The library's log files (its own and the one named after the program) under var/log.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/var/log", ec)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string wide;
    // Joins byte pairs, low byte first: 0xE9 0x00 becomes 0x00E9. The unsigned casts prevent sign
    // extension, which would give 0xFFE9. An odd last byte is dropped.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    text += PalUtf16ToUtf8(wide);
  }
  return text;
}

}  // namespace corvex_test
