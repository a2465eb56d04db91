// Shared pieces of the connection library's tests: an initialised library with a fake
// resolver and short attempt pauses, reserved loopback ports, raw sockets, an event
// recorder for connection callbacks, and an in-test certificate factory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/corvex/netenv.h"
#include "pal/testing/testing.h"

namespace corvex_test {

// Names resolve only through this table; nothing reaches DNS.
class FakeResolver : public corvex::IHostResolver {
 public:
  void Add(const std::string& name, const std::string& address);
  DWORD ResolveIPv4(const std::string& name, std::vector<uint32_t>* addresses) override;

 private:
  std::mutex m_lock;
  std::multimap<std::string, uint32_t> m_names;
};

// A loopback port kept bound (not listening, SO_REUSEADDR) so that no other test takes it;
// the listener under test binds it with SO_REUSEADDR too.
class PortReservation {
 public:
  PortReservation();
  ~PortReservation();
  WORD port() const { return m_port; }

 private:
  int m_fd = -1;
  WORD m_port = 0;
};

// A blocking client socket connected to 127.0.0.1:port (-1 on failure).
int ConnectRaw(WORD port);
bool SendAll(int fd, const void* data, size_t size);
// Reads exactly size bytes (false on close or error).
bool RecvAll(int fd, void* data, size_t size);

ProtocolParameter TcpParam(const char* address, DWORD port, DWORD type = QV_ADDRESS_TCP);

// Records connection events delivered to OnEvent (context = the recorder).
class EventRecorder {
 public:
  static void OnEvent(ULONGLONG handle, DWORD event, ULONGLONG context);
  bool WaitFor(DWORD event, std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::vector<DWORD> Events();
  size_t Count(DWORD event);
  ULONGLONG context() { return reinterpret_cast<ULONGLONG>(this); }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<DWORD> m_events;
};

// A test with its own root, the fake resolver installed and the library initialised.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A listener on a reserved loopback port; the port is returned.
  ULONGLONG ListenLoopback(WORD* port);
  // A connected pair: an outgoing library connection and the connection accepted for it.
  void ConnectPair(ULONGLONG* client, ULONGLONG* server, ULONGLONG* listener = nullptr);
  // A plain socket connected to a fresh loopback listener, and the library connection accepted
  // for it: the test plays the peer itself, byte by byte or with its own TLS.
  void AcceptRaw(ULONGLONG* listener, int* peer, ULONGLONG* server);

  std::unique_ptr<kvtest::ScopedRoot> m_root;
  FakeResolver m_resolver;
  std::vector<std::unique_ptr<PortReservation>> m_ports;
};

// Certificates made for one test in a temp folder (PEM files).
class CertFactory {
 public:
  // A CA named caName; its files go to folder.
  explicit CertFactory(const std::string& folder, const std::string& caName = "Test CA");
  ~CertFactory();
  // A certificate signed by the CA. commonName empty = no CN; organisation may be empty;
  // ipSan adds an IP subject-alternative name.
  std::string MakeCert(const std::string& name, const std::string& commonName,
                       const std::string& organisation = "", const std::string& ipSan = "");
  // A certificate signed by the CA whose common name is a bit string: it has no text.
  std::string MakeCertWithUnreadableName(const std::string& name);
  // A CRL of the CA revoking the named certificates; expired: next update in the past.
  std::string MakeCrl(const std::string& name, const std::vector<std::string>& revoked,
                      bool expired);
  std::string CaPath() const { return m_folder + "/ca.pem"; }
  std::string CertPath(const std::string& name) const { return m_folder + "/" + name + ".crt"; }
  std::string KeyPath(const std::string& name) const { return m_folder + "/" + name + ".key"; }
  const std::string& folder() const { return m_folder; }

 private:
  std::string m_folder;
  void* m_caKey = nullptr;   // EVP_PKEY*
  void* m_caCert = nullptr;  // X509*
  std::map<std::string, long> m_serials;
  long m_nextSerial = 2;
  bool m_brokenName = false;
};

// Fills a wide path field.
void SetPath(WCHAR* field, const std::string& path);

// Everything the library logger wrote so far (the log files under the test's root, as UTF-8).
std::string LibraryLogText(const std::string& root);

}  // namespace corvex_test
