// UPnP forwarding against a fake Internet gateway that the test serves on 127.0.0.1 (device
// description and the WANIPConnection actions over HTTP/SOAP), reached by its description
// URL; no test ever discovers a gateway on the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "net/corvex/tests/test_support.h"
#include "net/corvex/upnp.h"
#include "pal/text.h"

namespace corvex_test {
namespace {

// The tests here run the library's port forwarding calls against an in-process HTTP server and
// check both sides: what the calls return, and what the server recorded. The fixture starts the
// server, then gives its description URL to the library through a finder. Each request is read on
// the server's own thread and answered from a list of mappings in memory, which adds and deletes
// change. The test thread reads that list and the log of action names under the same lock.
const char kDescription[] =
    "<?xml version=\"1.0\"?>\r\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major><minor>0</minor></specVersion>"
    "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<friendlyName>Fake gateway</friendlyName><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
    "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
    "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList>"
    "</device></deviceList></device></deviceList></device></root>\r\n";

// Ports stay text, just as they arrive in the SOAP arguments, so a delete matches them by string
// comparison. The aggregate initialisers below rely on this field order.
struct Mapping {
  std::string ext, in, client, proto, desc;
};

class FakeGateway {
 public:
  FakeGateway() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname must read it back for
    // Url().
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(m_fd, 16);
    socklen_t len = sizeof(sa);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    ::pipe2(m_stop, O_CLOEXEC);
    // Started last, because Serve uses the socket and the pipe. The socket already listens, so a
    // client that connects before the first poll waits in the backlog.
    m_thread = std::thread([this] { Serve(); });
  }
  // The byte is never read, so the pipe stays readable and ends whichever poll Serve is in or
  // reaches next. The descriptors are closed only after the join, since the thread uses them until
  // then.
  ~FakeGateway() {
    ::write(m_stop[1], "x", 1);
    m_thread.join();
    ::close(m_fd);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/rootDesc.xml"; }

  // Returns a copy, so a test can look through it without the lock while the server goes on.
  std::vector<Mapping> Mappings() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_mappings;
  }
  // Puts an entry in place without a request, so Count("AddPortMapping") does not include it.
  void AddExisting(const Mapping& m) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_mappings.push_back(m);
  }
  // Counts requests received, refused ones too, since Handle records the action before it decides
  // on the answer.
  int Count(const std::string& action) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto& a : m_actions) n += a == action;
    return n;
  }
  void RefuseAdds() { m_refuseAdds = true; }

 private:
  // Text of the first element with this name, written without attributes. A missing element and an
  // empty one both give an empty string.
  static std::string Arg(const std::string& body, const std::string& name) {
    std::smatch m;
    std::regex re("<" + name + ">([^<]*)</" + name + ">");
    return std::regex_search(body, m, re) ? m[1].str() : std::string();
  }

  // args is inserted as it is, so it must already be XML. AddPortMapping with empty args gives an
  // empty u:AddPortMappingResponse element.
  static std::string Soap(const std::string& action, const std::string& args) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
           "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + args + "</u:" +
           action + "Response></s:Body></s:Envelope>\r\n";
  }
  static std::string Fault(int code) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
           "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
           "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
           "</errorCode><errorDescription>error</errorDescription></UPnPError></detail></s:Fault>"
           "</s:Body></s:Envelope>\r\n";
  }

  // (status, body) for one request.
  std::pair<int, std::string> Handle(const std::string& head, const std::string& body) {
    // A GET for whatever path gets the description and is not recorded as an action.
    if (head.rfind("GET ", 0) == 0) return {200, kDescription};
    std::smatch m;
    std::string action;
    // Takes the letters between '#' and the end of a header line: a SOAPAction ending in
    // #AddPortMapping" gives AddPortMapping. Without a match the name stays empty and falls
    // through to the last fault.
    if (std::regex_search(head, m, std::regex("#([A-Za-z]+)\"?\r\n"))) action = m[1].str();
    // Held until the answer is built, so a test never sees an action recorded while its change to
    // the list is still under way.
    std::lock_guard<std::mutex> lock(m_lock);
    m_actions.push_back(action);
    if (action == "GetExternalIPAddress") {
      return {200, Soap(action, "<NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>")};
    }
    if (action == "GetStatusInfo") {
      return {200, Soap(action, "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>1</NewUptime>")};
    }
    if (action == "GetGenericPortMappingEntry") {
      size_t index = std::stoul(Arg(body, "NewPortMappingIndex"));
      // This is how a client walking the indexes learns where the list ends: with one mapping,
      // index 0 is answered and index 1 gets the fault.
      if (index >= m_mappings.size()) return {500, Fault(713)};
      const Mapping& mp = m_mappings[index];
      return {200, Soap(action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + mp.ext +
                                    "</NewExternalPort><NewProtocol>" + mp.proto +
                                    "</NewProtocol><NewInternalPort>" + mp.in +
                                    "</NewInternalPort><NewInternalClient>" + mp.client +
                                    "</NewInternalClient><NewEnabled>1</NewEnabled>"
                                    "<NewPortMappingDescription>" + mp.desc +
                                    "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>")};
    }
    if (action == "AddPortMapping") {
      if (m_refuseAdds) return {500, Fault(718)};
      // Duplicates are not looked for, so a needless second add would show up as a second entry.
      m_mappings.push_back({Arg(body, "NewExternalPort"), Arg(body, "NewInternalPort"),
                            Arg(body, "NewInternalClient"), Arg(body, "NewProtocol"),
                            Arg(body, "NewPortMappingDescription")});
      return {200, Soap(action, "")};
    }
    if (action == "DeletePortMapping") {
      std::string ext = Arg(body, "NewExternalPort"), proto = Arg(body, "NewProtocol");
      for (auto it = m_mappings.begin(); it != m_mappings.end(); ++it) {
        if (it->ext == ext && it->proto == proto) {
          // The erase invalidates the iterator, so the loop has to be left at once.
          m_mappings.erase(it);
          return {200, Soap(action, "")};
        }
      }
      return {500, Fault(714)};
    }
    return {500, Fault(401)};
  }

  // Serves one connection at a time, with one request on each, until the stop pipe becomes
  // readable.
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0 || fds[1].revents) return;
      int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      size_t headEnd = std::string::npos;
      size_t need = 0;
      for (;;) {
        // The stop pipe is watched here as well, so a client that sends nothing cannot hold up the
        // destructor. Each wait for more data is limited to 10 seconds.
        pollfd pc[2] = {{c, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        if (poll(pc, 2, 10000) <= 0 || pc[1].revents) break;
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
          // Searches everything received so far, because the blank line may be split between two
          // reads.
          headEnd = req.find("\r\n\r\n");
          if (headEnd != std::string::npos) {
            std::smatch m;
            std::string head = req.substr(0, headEnd);
            // Without a Content-Length the body counts as empty, so a GET is complete at its blank
            // line.
            need = std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase))
                       ? std::stoul(m[1].str())
                       : 0;
          }
        }
        // The 4 is the blank line's own "\r\n\r\n": with headEnd 200 and a body of 300 bytes, the
        // request is complete at 504.
        if (headEnd != std::string::npos && req.size() >= headEnd + 4 + need) break;
      }
      if (headEnd != std::string::npos) {
        // The head keeps the line end of its last header, which the action pattern needs if
        // SOAPAction comes last.
        auto [status, body] = Handle(req.substr(0, headEnd + 2), req.substr(headEnd + 4));
        std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
                           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        SendAll(c, resp.data(), resp.size());
      }
      ::close(c);
    }
  }

  int m_fd = -1;
  int m_stop[2] = {-1, -1};
  WORD m_port = 0;
  std::thread m_thread;
  // Guards m_mappings and m_actions, which the server thread and the test thread share.
  std::mutex m_lock;
  std::vector<Mapping> m_mappings;
  std::vector<std::string> m_actions;
  std::atomic<bool> m_refuseAdds{false};
};

class UpnpTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // m_gateway is built with the fixture, so its port is already known here.
    m_finder = std::make_unique<corvex::CUpnpUrlFinder>(m_gateway.Url());
    corvex::SetUpnpGatewayFinderForTesting(m_finder.get());
  }
  void TearDown() override {
    // Cleared while m_finder still exists, because the library was given a bare pointer to it.
    corvex::SetUpnpGatewayFinderForTesting(nullptr);
    LibraryTest::TearDown();
  }
  FakeGateway m_gateway;
  std::unique_ptr<corvex::CUpnpUrlFinder> m_finder;
};

TEST_F(UpnpTest, ForwardAddsOnceAndRemoveDeletes) {
  std::deque<corvex::UpnpPortMapping> list;
  // An empty list is a success, unlike the unreachable gateway in the last test.
  ASSERT_TRUE(corvex::UpnpListPortMappings(&list));
  EXPECT_TRUE(list.empty());

  // U+0141 reaches the gateway as its low 8 bits, 'A'.
  ASSERT_TRUE(QvForwardPortUPnP(33000, u"kelvard \u0141"));
  auto mappings = m_gateway.Mappings();
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].ext, "33000");
  EXPECT_EQ(mappings[0].in, "33000");
  EXPECT_EQ(mappings[0].proto, "TCP");
  // The internal client is the local address of the route to the gateway.
  EXPECT_EQ(mappings[0].client, "127.0.0.1");
  // 0x0141 cut to its low 8 bits is 0x41, which is 'A'.
  EXPECT_EQ(mappings[0].desc, "kelvard A");

  // Already mapped to this computer: nothing is added.
  ASSERT_TRUE(QvForwardPortUPnP(33000, u"again"));
  // The count shows that no second add was even sent, which the size of the list alone would not
  // prove.
  EXPECT_EQ(m_gateway.Count("AddPortMapping"), 1);
  EXPECT_EQ(m_gateway.Mappings().size(), 1u);

  list.clear();
  ASSERT_TRUE(corvex::UpnpListPortMappings(&list));
  ASSERT_EQ(list.size(), 1u);
  // The entry itself carries an empty remote host; this address is the gateway's answer to
  // GetExternalIPAddress.
  EXPECT_EQ(list[0].remoteHost, u"198.51.100.7");
  EXPECT_EQ(list[0].externalPort, 33000u);
  EXPECT_EQ(list[0].internalClient, u"127.0.0.1");
  EXPECT_EQ(list[0].enabled, 1u);

  EXPECT_TRUE(QvRemoveForwardedPortUPnP(33000));
  EXPECT_TRUE(m_gateway.Mappings().empty());
  // A delete the gateway refuses is reported.
  EXPECT_FALSE(QvRemoveForwardedPortUPnP(33000));
}

// Each entry differs from ours in one field only, the first in its client and the second in its
// internal port, so a match on the external port and protocol is not enough to skip the add.
TEST_F(UpnpTest, MappingOfAnotherComputerOrPortIsNotTakenForOurs) {
  m_gateway.AddExisting({"33000", "33000", "127.0.0.9", "TCP", "someone else"});
  m_gateway.AddExisting({"33000", "33001", "127.0.0.1", "TCP", "other port"});
  ASSERT_TRUE(QvForwardPortUPnP(33000, u"kelvard"));
  EXPECT_EQ(m_gateway.Count("AddPortMapping"), 1);
}

TEST_F(UpnpTest, RefusedAddAndMissingGatewayFail) {
  m_gateway.RefuseAdds();
  EXPECT_FALSE(QvForwardPortUPnP(33000, u"kelvard"));

  PortReservation nobody;
  corvex::CUpnpUrlFinder nowhere("http://127.0.0.1:" + std::to_string(nobody.port()) + "/rootDesc.xml");
  corvex::SetUpnpGatewayFinderForTesting(&nowhere);
  EXPECT_FALSE(QvForwardPortUPnP(33000, u"kelvard"));
  EXPECT_FALSE(QvRemoveForwardedPortUPnP(33000));
  std::deque<corvex::UpnpPortMapping> list;
  EXPECT_FALSE(corvex::UpnpListPortMappings(&list));
  // nowhere is destroyed when this body ends, before TearDown runs, so the fixture's finder is put
  // back first.
  corvex::SetUpnpGatewayFinderForTesting(m_finder.get());
}

}  // namespace
}  // namespace corvex_test
