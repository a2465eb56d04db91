// CDataLog: the traffic dump. With "DumpNetworkData" set (a DWORD under HKLM
// "Software\Verdanto\Corvex 3", read each time a connection is established) every
// connection's traffic is written as hexadecimal lines into a dump file of its own, made
// through a logger of the library's kind. Off (absent or 0), nothing is created or written.
//
// One object exists for the whole process (g_pDataLog); the connection objects report
// set-up and close, the connection manager reports listeners, accepts and the bytes its
// callers read and write. Every failure costs only the dump, never the connection.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "foundation/logger/logger.h"
#include "pal/types.h"

namespace corvex {

class CDataLog {
 public:
  CDataLog();
  virtual ~CDataLog();

  // Reads the counter frequency; always true.
  bool Init();
  // Deletes the dump logger (closing every dump file).
  void ReleaseDumpLogger();

  void RegisterListener(ULONGLONG hListen);
  void OnAcceptedConnection(ULONGLONG hListen, ULONGLONG hConnection);
  void OnNewConnection(ULONGLONG hConnection);
  void OnConnectionClosed(ULONGLONG hConnection);
  void LogData(ULONGLONG hConnection, bool bRead, const void* data, DWORD length);

  // The sink name of a direct TCP dump for addresses and ports in network byte order
  // ("tcp_010000000005_33000_010000000009_50000").
  static std::u16string TcpDumpName(DWORD localAddress, WORD localPort, DWORD remoteAddress,
                                    WORD remotePort);
  // The hexadecimal lines of a block, 16 bytes a line.
  static std::u16string HexLine(const BYTE* bytes, size_t count);
  // "seconds.nnnnnnnnn"
  static std::u16string ElapsedText(ULONGLONG nanoseconds);

  CZqLogger* DumpLoggerForTesting() { return m_pDumpLogger.load(); }

 private:
  struct DumpRecord {
    int nSinkId = -1;
    FILETIME ftStart{};
    LONGLONG llStartCounter = 0;
    std::u16string sName;       // the sink name (the dump files start with it)
    ULONGLONG llBytes = 0;      // data logged so far
  };

  bool IsEnabled();
  void LogElapsedTime(const DumpRecord& record, LPCWSTR text);

  std::mutex m_cs;
  std::map<ULONGLONG, DumpRecord> m_dumps;
  std::set<ULONGLONG> m_listeners;
  std::mutex m_csLogger;  // creation and release of the dump logger
  std::atomic<CZqLogger*> m_pDumpLogger{nullptr};
  LONGLONG m_liFrequency = 0;
};

// The process's one traffic dump.
extern CDataLog* g_pDataLog;

}  // namespace corvex
