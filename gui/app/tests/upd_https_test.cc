// The version document over HTTPS from a local TLS server with a certificate made for the
// test: refused while the certificate is not trusted (verification is on), fetched once the
// test's CA file is given, and refused for an address the certificate does not carry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "gui/app/upd_fetch.h"
#include "pal/testing/testing.h"

namespace {

const char kDoc[] = "<product><version>6.4.0.0</version><whatsnew>x</whatsnew></product>";

// A self-signed certificate for 127.0.0.1 (it is its own CA) and its key.
struct TestCert {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  explicit TestCert(const char* altName = "IP:127.0.0.1") {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kelvard test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, altName},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,digitalSignature"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  void WritePem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
};

// Serves each connection one TLS answer; stops on its stop pipe.
class LocalHttpsServer {
 public:
  explicit LocalHttpsServer(const TestCert& cert) {
    // A client that refuses the certificate closes at once; writing to it must not end
    // the test process.
    std::signal(SIGPIPE, SIG_IGN);
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_num_tickets(m_ctx, 0);
    SSL_CTX_use_certificate(m_ctx, cert.cert);
    SSL_CTX_use_PrivateKey(m_ctx, cert.key);
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    listen(m_listen, 8);
    pipe(m_stop);
    m_thread = std::thread([this] { Run(); });
  }
  ~LocalHttpsServer() {
    write(m_stop[1], "x", 1);
    m_thread.join();
    close(m_listen);
    close(m_stop[0]);
    close(m_stop[1]);
    SSL_CTX_free(m_ctx);
  }
  int port() const { return m_port; }

 private:
  void Run() {
    for (;;) {
      pollfd p[2] = {{m_listen, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
      if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A bounded wait per read, so a client that gives up never holds the server.
      timeval tv{10, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      SSL* ssl = SSL_new(m_ctx);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof(buf));
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                   std::to_string(sizeof(kDoc) - 1) +
                                   "\r\nConnection: close\r\n\r\n" + kDoc;
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(c);
    }
  }

  SSL_CTX* m_ctx = nullptr;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  int m_port = 0;
  std::thread m_thread;
};

TEST(UpdHttps, VerificationIsOn) {
  kvtest::ScopedRoot root;
  TestCert cert;
  const std::string caFile = root.path() + "/test-ca.pem";
  cert.WritePem(caFile);
  LocalHttpsServer server(cert);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/brolvane.xml";
  const auto never = [] { return false; };
  std::string body;

  // An empty CA bundle: nothing is trusted, so the system store cannot vouch by accident.
  const std::string emptyCa = root.path() + "/empty.pem";
  std::fclose(std::fopen(emptyCa.c_str(), "w"));
  FetchLimits untrusted;
  untrusted.strCaFile = emptyCa;
  EXPECT_FALSE(CCurlVersionFetcher(untrusted).Fetch(url, &body, never));
  EXPECT_TRUE(body.empty());

  FetchLimits trusted;
  trusted.strCaFile = caFile;
  ASSERT_TRUE(CCurlVersionFetcher(trusted).Fetch(url, &body, never));
  EXPECT_EQ(body, kDoc);

}

TEST(UpdHttps, CertificateForAnotherAddressIsRefused) {
  kvtest::ScopedRoot root;
  TestCert cert("IP:127.0.0.2");
  const std::string caFile = root.path() + "/test-ca.pem";
  cert.WritePem(caFile);
  LocalHttpsServer server(cert);
  FetchLimits trusted;
  trusted.strCaFile = caFile;
  std::string body;
  EXPECT_FALSE(CCurlVersionFetcher(trusted).Fetch(
      "https://127.0.0.1:" + std::to_string(server.port()) + "/brolvane.xml", &body,
      [] { return false; }));
}

TEST(UpdHttps, OnlyWebSchemes) {
  std::string body;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/",
                          "dict://127.0.0.1/", ""})
    EXPECT_FALSE(CCurlVersionFetcher().Fetch(url, &body, [] { return false; })) << url;
}

}  // namespace
