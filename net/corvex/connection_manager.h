// CConnectionManager: the one object behind the exported functions. It hands out the 64-bit
// connection handles (bit 56: direct TCP, bit 55: over the session proxy), keeps the direct
// TCP objects and the per-session managers of the proxy, and routes every operation on a
// handle to the object that owns it. Results are Win32 codes (0 = success).
//
// Locks: m_csTcp guards the TCP map and the handle counter, m_csSessions the per-session
// managers, m_csParams the remembered session GUIDs; no operation holds two of them, and
// none is held across I/O or a wait: a look-up takes a reference (shared_ptr, or the
// per-session manager's count) and the work runs after the lock is released. Close removes
// the handle at once and stops the object; it is freed on a deletion thread when its last
// user is gone.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/corvex/corvex.h"
#include "net/corvex/proxy.h"
#include "net/corvex/tcp_connection.h"
#include "pal/types.h"

namespace corvex {

constexpr DWORD kErrorFunctionFailed = 1627;         // ERROR_FUNCTION_FAILED
constexpr DWORD kErrorGenericCommandFailed = 14109;  // ERROR_GENERIC_COMMAND_FAILED

class CConnectionManager {
 public:
  CConnectionManager();
  ~CConnectionManager();
  CConnectionManager(const CConnectionManager&) = delete;
  CConnectionManager& operator=(const CConnectionManager&) = delete;

  DWORD Connect(const ProtocolParameter* params, DWORD flag, DWORD attempts, ULONGLONG* handle);
  DWORD Listen(const ProtocolParameter* params, ULONGLONG* handle);
  DWORD Accept(ULONGLONG listenHandle, DWORD timeout, ULONGLONG* handle);
  DWORD Close(ULONGLONG handle);
  DWORD Read(ULONGLONG handle, void* buffer, DWORD* length, DWORD timeout, bool returnPartial);
  DWORD Write(ULONGLONG handle, const void* buffer, DWORD* length);
  // What the connection takes without waiting (see corvex::WriteNoWait).
  DWORD WriteNoWait(ULONGLONG handle, const void* buffer, DWORD* length);
  DWORD Flush(ULONGLONG handle);
  DWORD GetConnectionState(ULONGLONG handle, DWORD* state);
  DWORD GetConnectionInfo(ULONGLONG handle, DWORD* localAddress, WORD* localPort,
                          DWORD* remoteAddress, WORD* remotePort);
  DWORD GetTsSessionInfo(ULONGLONG handle, QvSessionInfo* info, std::u16string* sessionText);
  DWORD RegisterEventsCallback(ULONGLONG handle, DWORD mask, ConnectionEventsCallback callback,
                               ULONGLONG context);
  // The handshake ends after timeoutMs at the latest (INFINITE: the library's own deadline).
  bool SslEnable(ULONGLONG handle, const SslParameters& params, DWORD timeoutMs = INFINITE);
  void SslDisable(ULONGLONG handle);
  bool SslGetPeerCertificateCN(ULONGLONG handle, WCHAR* buffer, DWORD chars, DWORD* neededBytes);
  bool SslGetVersion(ULONGLONG handle, SslVersionInfo* info);
  DWORD SetBandwidthLimit(DWORD port, DWORD limit);
  DWORD SetBandwidthLimitPerSession(ULONGLONG handle, DWORD limit);
  void RememberPhysicalConnectionParameters(LPCWSTR guidText);
  void OnSessionOpened(LPCWSTR sessionText);
  void OnSessionClosed(LPCWSTR sessionText);
  // From now on closes are ignored; the per-session managers are closed and dropped.
  void Stop();

  // Test seam: the pause after a failed proxied connect attempt (default 1000 ms).
  static void SetProxyRetryPauseForTesting(DWORD ms);

 private:
  DWORD FindTcpConnection(ULONGLONG handle, std::shared_ptr<CTcpConnection>* connection);
  DWORD GetTSConnMgr(const std::u16string& sessionText, ITSConnMgr** manager);
  DWORD FindTSConnMgrByHandle(ULONGLONG handle, ITSConnMgr** manager);
  ULONGLONG NextTcpHandleLocked();
  bool StartDeletion(std::shared_ptr<CTcpConnection> connection);
  void ReapDeletionsLocked(bool all);

  std::mutex m_csParams;
  std::map<DWORD, std::u16string> m_sessionGuids;
  std::mutex m_csTcp;
  std::map<ULONGLONG, std::shared_ptr<CTcpConnection>> m_tcpConnections;
  ULONGLONG m_nLastHandle = 0;
  std::atomic<DWORD> m_bStopping{0};
  std::recursive_mutex m_csSessions;
  std::map<std::u16string, ITSConnMgr*> m_sessionManagers;

  struct Deletion {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_csDeletions;
  std::vector<Deletion> m_deletions;
};

// The manager while the library is initialised.
extern std::atomic<CConnectionManager*> g_pConnMgr;

}  // namespace corvex
