// CUdpBeacon: the presence beacon. While it runs, its thread sends one 16-byte UDP datagram
// {TCP port, program version, protocol version, password flag} at start and after every
// interval, so client programs on the local segment find the service without configuration.
//
// The destination is 255.255.255.255:33001; the environment variable KELVARD_BEACON_ADDR
// ("a.b.c.d:port", numeric) overrides it, which tests and development runs point at loopback.
// Start, Stop, Restart and SetTcpPort are called by one thread at a time (the engine's start
// and stop thread or the API dispatch thread). Stop joins the thread.
#pragma once

#include <cstddef>

#include "pal/types.h"

#pragma pack(push, 1)
struct BeaconDatagram {
  DWORD dwTcpPort;
  DWORD dwProgramVersion;
  DWORD dwProtocolVersion;
  DWORD dwPasswordFlag;
};
#pragma pack(pop)
static_assert(sizeof(BeaconDatagram) == 16);
static_assert(offsetof(BeaconDatagram, dwPasswordFlag) == 12);

class CUdpBeacon {
 public:
  CUdpBeacon();
  ~CUdpBeacon();
  CUdpBeacon(const CUdpBeacon&) = delete;
  CUdpBeacon& operator=(const CUdpBeacon&) = delete;

  void SetTcpPortValue(DWORD port) { m_dwTcpPort = port; }
  void SetProgramVersion(DWORD v) { m_dwProgramVersion = v; }
  void SetProtocolVersion(DWORD v) { m_dwProtocolVersion = v; }
  void SetPasswordSetting(DWORD v) { m_dwPassword = v; }
  // True when a thread runs afterwards.
  bool Start();
  // Signals the thread and waits for it to end.
  void Stop();
  // A running beacon is stopped and started with the current values; a stopped one keeps
  // them for its next start.
  void Restart();
  void SetTcpPort(DWORD port);
  bool IsRunning() const { return m_hThread != nullptr; }
  // Interval between datagrams (seconds in the product; tests shorten it).
  void SetIntervalMs(DWORD ms) { m_dwIntervalMs = ms; }

  static constexpr WORD kUdpPort = 33001;

 private:
  static DWORD BeaconThreadProc(LPVOID p);
  void BeaconThread();

  DWORD m_dwTcpPort = 0;
  DWORD m_dwProgramVersion = 0;
  DWORD m_dwProtocolVersion = 0;
  DWORD m_dwPassword = 0;
  DWORD m_dwIntervalMs = 60 * 1000;
  WORD m_wUdpPort = kUdpPort;
  HANDLE m_hThread = nullptr;
  HANDLE m_hevStop = nullptr;
  BeaconDatagram m_Datagram = {};
};
