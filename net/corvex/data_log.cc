/*
 * Writes the traffic of connections to dump files, one log sink per handle, while a registry value
 * switches it on. OnNewConnection makes the shared dump logger on first use, names the sink after
 * the connection's end points or a fresh GUID, and stores a record; LogData and OnConnectionClosed
 * look that record up by handle and do nothing without one. Listeners are kept apart, since they
 * carry no data of their own. m_cs guards the two containers and m_csLogger the making and release
 * of the logger; dump lines are written from a copied record after m_cs is released.
 */
#include "net/corvex/data_log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <climits>
#include <cstring>

#include "net/corvex/connection_manager.h"
#include "net/corvex/corvex_log.h"
#include "net/corvex/netenv.h"
#include "pal/errors.h"
#include "pal/format.h"
#include "pal/registry.h"
#include "pal/text.h"
#include "pal/time.h"

namespace corvex {
namespace {

constexpr LPCWSTR kKeyPath = u"Software\\Verdanto\\Corvex 3";
constexpr LPCWSTR kValueName = u"DumpNetworkData";
constexpr LPCWSTR kTag = u"DUMP";

CDataLog g_dataLog;

// Joins the two halves into one count of 100 ns units, so that times can be subtracted; high 1 and
// low 0 give 4294967296.
ULONGLONG FileTimeValue(const FILETIME& ft) {
  return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The running program's file name without folder and extension.
std::u16string ModuleName() {
  // readlink adds no terminator, so the string is built from the returned count.
  // "/opt/app/agent.bin" becomes "agent"; a leading dot is no extension, so ".agent" stays whole.
  // A failed call gives an empty name.
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return {};
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  size_t dot = p.rfind('.');
  if (dot != std::string::npos && dot > 0) p.resize(dot);
  return PalUtf8ToUtf16(p);
}

void OctetsOf(DWORD networkOrder, unsigned octets[4]) {
  const BYTE* b = reinterpret_cast<const BYTE*>(&networkOrder);
  for (int i = 0; i < 4; ++i) octets[i] = b[i];
}

// Dump files hold every byte of a connection: they are made readable by the service only.
void RestrictDumpFiles(CZqLogger* logger, const std::u16string& name) {
  logger->Flush();  // the file exists once its first lines are out
  std::string folder = PalUtf16ToUtf8(logger->GetFolder());
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  if (folder.empty()) folder = ".";
  // Files are matched by the sink name followed by a dash, which also catches the further files of
  // the same sink after a rotation.
  std::string prefix = PalUtf16ToUtf8(name) + "-";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
      // O_NOFOLLOW refuses a symbolic link, and fchmod works on the opened file itself, so the
      // mode cannot land on a file elsewhere or on one swapped in under the same name.
      int fd = openat(dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
      }
    }
  }
  closedir(dir);
}

// Swaps the two bytes: port 443 (0x01BB) arrives as 0xBB01 on a little-endian host and comes out
// as 443.
WORD PortOf(WORD networkOrder) { return static_cast<WORD>((networkOrder >> 8) | (networkOrder << 8)); }

}  // namespace

CDataLog* g_pDataLog = &g_dataLog;

CDataLog::CDataLog() = default;

// At process exit only the containers go; the dump logger is released by QvCleanUp (its
// threads and files must not be torn down from a static destructor).
CDataLog::~CDataLog() {
  std::lock_guard<std::mutex> lock(m_cs);
  m_dumps.clear();
  m_listeners.clear();
}

// Succeeds even without a performance counter: a frequency of 0 makes the other methods measure
// elapsed time with the system clock instead.
bool CDataLog::Init() {
  LARGE_INTEGER f{};
  if (!QueryPerformanceFrequency(&f)) {
    Log(kLogError, u"CDataLog::Init: Failed to call QueryPerformanceFrequency(). dwLastError=%u",
        GetLastError());
    m_liFrequency = 0;
  } else {
    m_liFrequency = f.QuadPart;
  }
  return true;
}

// The pointer is cleared before the delete, so later loads find null. The records go too, because
// their sink ids belong to the deleted logger. Takes m_csLogger before m_cs; code that needs both
// must keep this order. Listeners stay registered.
void CDataLog::ReleaseDumpLogger() {
  std::lock_guard<std::mutex> lock(m_csLogger);
  CZqLogger* logger = m_pDumpLogger.exchange(nullptr);
  delete logger;
  std::lock_guard<std::mutex> maps(m_cs);
  m_dumps.clear();
}

void CDataLog::RegisterListener(ULONGLONG hListen) {
  std::lock_guard<std::mutex> lock(m_cs);
  m_listeners.insert(hListen);
}

// Starts a dump only for connections accepted on a registered listener. The inner block releases
// m_cs first, because OnNewConnection locks the same non-recursive mutex.
void CDataLog::OnAcceptedConnection(ULONGLONG hListen, ULONGLONG hConnection) {
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (!m_listeners.count(hListen)) return;
  }
  OnNewConnection(hConnection);
}

// Reads the registry afresh at each call, so a changed value takes effect with the next new
// connection; dumps already running go on. A missing value quietly means off, while a missing key
// or another error is logged and also means off.
bool CDataLog::IsEnabled() {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    Log(kLogError, u"CDataLog::IsEnabled: Failed to call RegOpenKeyExW(). szKeyPath=HKLM\\%s, dwLastError=%u",
        kKeyPath, static_cast<DWORD>(rc));
    return false;
  }
  DWORD value = 0, size = sizeof(value), type = 0;
  rc = RegQueryValueExW(key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) {
    Log(kLogError, u"CDataLog::IsEnabled: Failed to call RegQueryValueExW(). szKeyPath=HKLM\\%s, szValueName=%s, dwLastError=%u",
        kKeyPath, kValueName, static_cast<DWORD>(rc));
    return false;
  }
  return value != 0;
}

std::u16string CDataLog::TcpDumpName(DWORD la, WORD lp, DWORD ra, WORD rp) {
  unsigned l[4], r[4];
  OctetsOf(la, l);
  OctetsOf(ra, r);
  return pal::FormatString(u"tcp_%.3u%.3u%.3u%.3u_%.5u_%.3u%.3u%.3u%.3u_%.5u", l[0], l[1], l[2],
                           l[3], static_cast<unsigned>(PortOf(lp)), r[0], r[1], r[2], r[3],
                           static_cast<unsigned>(PortOf(rp)));
}

std::u16string CDataLog::HexLine(const BYTE* bytes, size_t count) {
  std::u16string line;
  // 16 bytes take three characters each in hex, then a gap of three, then up to 16 text
  // characters: 67 in all.
  line.reserve(16 * 4 + 3);
  static const char16_t kHex[] = u"0123456789ABCDEF";
  for (size_t i = 0; i < 16; ++i) {
    if (i < count) {
      line += kHex[bytes[i] >> 4];
      line += kHex[bytes[i] & 0xF];
      line += u' ';
    } else {
      // Pads a short last line, so that its text column lines up with the full lines above.
      line += u"   ";
    }
  }
  line += u"   ";
  for (size_t i = 0; i < count && i < 16; ++i) {
    unsigned char c = bytes[i];
    // The test for c < 0x80 keeps the locale from passing high bytes as printable: 0x41 shows as
    // A, 0x0A and 0xE9 as a dot.
    line += (c == ' ' || (c < 0x80 && std::isgraph(c))) ? static_cast<char16_t>(c) : u'.';
  }
  return line;
}

// Seconds with nine decimals: 1500000000 ns gives 1.500000000.
std::u16string CDataLog::ElapsedText(ULONGLONG ns) {
  return pal::FormatString(u"%llu.%09llu", ns / 1000000000ull, ns % 1000000000ull);
}

// Opens the dump of a handle and writes its header. A second call for the same handle, or a call
// for a listener, stops at the container check. Failures to get a time, GUID or address are logged
// and replaced by a fallback, so the dump still starts.
void CDataLog::OnNewConnection(ULONGLONG h) {
  if (!IsEnabled()) return;
  CZqLogger* logger = m_pDumpLogger.load();
  if (!logger) {
    std::lock_guard<std::mutex> lock(m_csLogger);
    // Loaded again under the lock: another thread may have made the logger in the meantime, and a
    // second one would leak.
    logger = m_pDumpLogger.load();
    if (!logger) {
      std::u16string name = ModuleName();
      if (name.empty()) Log(kLogError, u"CDataLog::OnNewConnection: Failed to get process module name.");
      logger = CreateCorvexLogger(name.empty() ? nullptr : name.c_str());
      if (!logger) {
        Log(kLogError, u"CDataLog::OnNewConnection: Failed to initialize CZqLogger.");
        return;
      }
      logger->SetPrefixFlags(0);
      m_pDumpLogger.store(logger);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_listeners.count(h) || m_dumps.count(h)) return;
  }
  DumpRecord record;
  if (m_liFrequency) {
    LARGE_INTEGER c{};
    if (QueryPerformanceCounter(&c)) {
      record.llStartCounter = c.QuadPart;
    } else {
      Log(kLogError, u"CDataLog::OnNewConnection: Failed to call QueryPerformanceCounter(). dwLastError=%u",
          GetLastError());
    }
  }
  SYSTEMTIME st{};
  GetSystemTime(&st);
  if (!SystemTimeToFileTime(&st, &record.ftStart)) {
    Log(kLogError, u"CDataLog::OnNewConnection: Failed to call SystemTimeToFileTime(). dwLastError=%u",
        GetLastError());
  }
  GUID guid{};
  std::u16string uuidText;
  if (NewGuid(&guid)) {
    uuidText = GuidToString(guid);
  } else {
    Log(kLogError, u"CDataLog::OnNewConnection: Failed to call UuidCreate(). dwLastError=%u",
        static_cast<DWORD>(ERROR_GEN_FAILURE));
  }
  std::u16string name;
  DWORD la = 0, ra = 0;
  WORD lp = 0, rp = 0;
  QvSessionInfo session{};
  std::u16string sessionText;
  bool haveSession = false;
  if (h & QV_HANDLE_TCP) {
    CConnectionManager* mgr = g_pConnMgr.load();
    DWORD rc = mgr ? mgr->GetConnectionInfo(h, &la, &lp, &ra, &rp) : ERROR_NOT_READY;
    if (rc == 0) {
      name = TcpDumpName(la, lp, ra, rp);
    } else {
      Log(kLogError, u"CDataLog::OnNewConnection: Failed to call g_pConnMgr->GetConnectionInfo(). hConnection=%#p, dwLastError=%u",
          reinterpret_cast<void*>(h), rc);
      // Clears whatever the failed call may have stored, so the header below prints zeros. The
      // name then falls back to the GUID, or to the handle when there is no GUID.
      la = ra = 0;
      lp = rp = 0;
      name = !uuidText.empty() ? u"tcp_" + uuidText
                               : pal::FormatString(u"tcp_%#p", reinterpret_cast<void*>(h));
    }
  } else if (h & QV_HANDLE_PROXY) {
    CConnectionManager* mgr = g_pConnMgr.load();
    DWORD rc = mgr ? mgr->GetTsSessionInfo(h, &session, &sessionText) : ERROR_NOT_READY;
    if (rc == 0) {
      haveSession = true;
    } else {
      Log(kLogError, u"CDataLog::OnNewConnection: Failed to call g_pConnMgr->GetTsSessionInfo(). hConnection=%#p, dwLastError=%u",
          reinterpret_cast<void*>(h), rc);
    }
    name = !uuidText.empty() ? u"ts_" + uuidText
                             : pal::FormatString(u"ts_%#p", reinterpret_cast<void*>(h));
  }
  record.sName = name;
  record.nSinkId = logger->AddLogFile(name.c_str(), false);
  {
    std::lock_guard<std::mutex> lock(m_cs);
    // Stored even when the sink id is negative: the handle then counts as known and is not tried
    // again, and LogData skips it.
    m_dumps[h] = record;
  }
  if (record.nSinkId < 0) return;
  int sink = record.nSinkId;
  logger->WriteLine(sink, kTag, u"START TIME: %hu:%hu:%hu.%hu", st.wHour, st.wMinute, st.wSecond,
                    st.wMilliseconds);
  logger->WriteLine(sink, kTag, u"CONNECTION HANDLE: %#p", reinterpret_cast<void*>(h));
  if (h & QV_HANDLE_TCP) {
    unsigned l[4], r[4];
    OctetsOf(la, l);
    OctetsOf(ra, r);
    logger->WriteLine(sink, kTag, u"LOCAL POINT: %u%u%u%u:%u", l[0], l[1], l[2], l[3],
                      static_cast<unsigned>(PortOf(lp)));
    logger->WriteLine(sink, kTag, u"REMOTE POINT: %u%u%u%u:%u", r[0], r[1], r[2], r[3],
                      static_cast<unsigned>(PortOf(rp)));
  } else if (haveSession && session.dwSessionId != 0xFFFFFFFFu) {
    // Reached only when the session look-up succeeded and reported an id other than 0xFFFFFFFF;
    // otherwise the header ends with the handle.
    logger->WriteLine(sink, kTag, u"SESSION ID: %u", session.dwSessionId);
    logger->WriteLine(sink, kTag, u"SESSION PIPE NAME: %s", sessionText);
    logger->WriteLine(sink, kTag, u"USER: %s", session.szUserName);
    logger->WriteLine(sink, kTag, u"COMPUTER: %s", session.szComputerName);
  }
  // Runs last, when the header lines are there to be flushed and the file can be found.
  RestrictDumpFiles(logger, name);
}

void CDataLog::LogElapsedTime(const DumpRecord& record, LPCWSTR text) {
  CZqLogger* logger = m_pDumpLogger.load();
  if (!logger) return;
  ULONGLONG ns = 0;
  if (m_liFrequency && record.llStartCounter) {
    LARGE_INTEGER now{};
    if (QueryPerformanceCounter(&now)) {
      // The product needs 128 bits: with a 10 MHz counter it would pass the signed 64-bit range
      // after about 922 seconds.
      __int128 delta = static_cast<__int128>(now.QuadPart - record.llStartCounter) * 1000000000;
      ns = static_cast<ULONGLONG>(delta / m_liFrequency);
    } else {
      Log(kLogError, u"CDataLog::LogElapsedTime: Failed to call QueryPerformanceCounter(). dwLastError=%u",
          GetLastError());
    }
  } else if (FileTimeValue(record.ftStart) != 0) {
    SYSTEMTIME st{};
    FILETIME ft{};
    GetSystemTime(&st);
    if (SystemTimeToFileTime(&st, &ft)) {
      // The fallback when no start counter was taken. File times count 100 ns units, hence the
      // factor; unlike the counter, this follows changes of the system clock.
      ns = (FileTimeValue(ft) - FileTimeValue(record.ftStart)) * 100;
    } else {
      Log(kLogError, u"CDataLog::LogElapsedTime: Failed to call SystemTimeToFileTime(). dwLastError=%u",
          GetLastError());
    }
  }
  logger->WriteLine(record.nSinkId, kTag, u"");
  logger->WriteLine(record.nSinkId, kTag, u"%-30s%s", ElapsedText(ns), text);
}

// Writes one event line with the direction and size, then the bytes in hex. With null data only
// the event line is written.
void CDataLog::LogData(ULONGLONG h, bool bRead, const void* data, DWORD length) {
  CZqLogger* logger = m_pDumpLogger.load(std::memory_order_acquire);
  if (!logger) return;
  DumpRecord record;
  bool restrict = false;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    auto it = m_dumps.find(h);
    if (it == m_dumps.end()) return;
    // Every MiB the files are checked again: a file the logger rotated to is made private.
    ULONGLONG before = it->second.llBytes;
    it->second.llBytes += length;
    // True when the total enters another MiB: 1048570 bytes plus 16 give 1048586, and the shifted
    // value goes from 0 to 1.
    restrict = (before >> 20) != (it->second.llBytes >> 20);
    record = it->second;
  }
  if (record.nSinkId < 0) return;
  if (restrict) RestrictDumpFiles(logger, record.sName);
  std::u16string event = pal::FormatString(u"%s\t%u bytes", bRead ? u"READ" : u"WRITE", length);
  LogElapsedTime(record, event.c_str());
  if (!data) return;
  const BYTE* p = static_cast<const BYTE*>(data);
  for (DWORD off = 0; off < length; off += 16) {
    // The last line takes the rest: 40 bytes make lines of 16, 16 and 8.
    DWORD n = length - off < 16 ? length - off : 16;
    // Passed as an argument, not as the format, since the text column may hold percent signs from
    // the traffic.
    logger->WriteLine(record.nSinkId, kTag, u"%s", HexLine(p + off, n));
  }
}

// Forgets the handle, so later LogData calls for it find no record. A listener is only
// unregistered, as it has no dump. The closing line is written from the copy, after the lock is
// released.
void CDataLog::OnConnectionClosed(ULONGLONG h) {
  DumpRecord record;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_listeners.erase(h)) return;
    auto it = m_dumps.find(h);
    if (it == m_dumps.end()) return;
    record = it->second;
    m_dumps.erase(it);
  }
  if (record.nSinkId != -1) LogElapsedTime(record, u"CONNECTION CLOSED");
}

}  // namespace corvex
