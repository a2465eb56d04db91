/*
 * Sends a fixed datagram from a background thread until told to stop. Start packs the stored
 * settings into the datagram and creates the thread, which resolves the destination, opens a
 * socket and takes its own copy to send. One event both paces the loop and ends it, so changed
 * settings reach the network only through a restart.
 */
#include "net/udp_beacon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/logger/logger.h"
#include "pal/sync.h"
#include "pal/thread.h"

namespace {

// The destination: KELVARD_BEACON_ADDR ("a.b.c.d:port") or the broadcast address.
bool BeaconDestination(WORD defaultPort, sockaddr_in* out, bool* broadcast) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(defaultPort);
  out->sin_addr.s_addr = htonl(INADDR_BROADCAST);
  *broadcast = true;
  const char* env = std::getenv("KELVARD_BEACON_ADDR");
  if (!env || !*env) return true;
  std::string s(env);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = s.substr(0, colon);
  char* end = nullptr;
  unsigned long port = std::strtoul(s.c_str() + colon + 1, &end, 10);
  // Trailing characters leave *end nonzero, and an empty port parses as 0, so both are refused
  // along with anything above 65535.
  if (!end || *end || port == 0 || port > 65535) return false;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;  // numeric only: no DNS
  out->sin_addr = a;
  out->sin_port = htons(static_cast<uint16_t>(port));
  *broadcast = a.s_addr == htonl(INADDR_BROADCAST);
  return true;
}

}  // namespace

CUdpBeacon::CUdpBeacon() { m_hevStop = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

CUdpBeacon::~CUdpBeacon() {
  Stop();
  if (m_hevStop) CloseHandle(m_hevStop);
}

bool CUdpBeacon::Start() {
  m_Datagram.dwTcpPort = m_dwTcpPort;
  m_Datagram.dwProgramVersion = m_dwProgramVersion;
  m_Datagram.dwProtocolVersion = m_dwProtocolVersion;
  m_Datagram.dwPasswordFlag = m_dwPassword ? 1 : 0;
  if (m_hThread) return true;
  if (!m_hevStop) return false;
  // A thread that returned early, on a bad address or without a socket, never consumed the signal
  // from Stop; left set, it would end the next thread after one datagram.
  ResetEvent(m_hevStop);
  m_hThread = CreateThread(nullptr, 0, BeaconThreadProc, this, 0, nullptr);
  return m_hThread != nullptr;
}

void CUdpBeacon::Stop() {
  if (!m_hThread) return;
  SetEvent(m_hevStop);
  // The thread waits only on the stop event, so it ends at once; joining it means Start can
  // never race an old thread that still reads the datagram.
  WaitForSingleObject(m_hThread, INFINITE);
  CloseHandle(m_hThread);
  m_hThread = nullptr;
}

void CUdpBeacon::Restart() {
  if (!m_hThread) return;
  Stop();
  Start();
}

void CUdpBeacon::SetTcpPort(DWORD port) {
  m_dwTcpPort = port;
  Restart();
}

DWORD CUdpBeacon::BeaconThreadProc(LPVOID p) {
  static_cast<CUdpBeacon*>(p)->BeaconThread();
  return 0;
}

void CUdpBeacon::BeaconThread() {
  sockaddr_in to;
  bool broadcast = true;
  if (!BeaconDestination(m_wUdpPort, &to, &broadcast)) {
    CZqLogger::Log(kLogError, u"CUdpBeacon::BeaconThread(): invalid KELVARD_BEACON_ADDR, beacon not sent");
    return;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  // Sockets refuse to send to the broadcast address unless this option is set.
  if (broadcast) {
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  }
  const BeaconDatagram d = m_Datagram;
  for (;;) {
    sendto(s, &d, sizeof(d), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // Doubles as the pause between datagrams. A failed wait also leaves the loop, so it cannot
    // turn into sending without pause.
    if (WaitForSingleObject(m_hevStop, m_dwIntervalMs) != WAIT_TIMEOUT) break;
  }
  close(s);
}
