// The seams through which the session-proxy clients join the connection library: the
// per-terminal-session connection manager (bit-55 handles) and the session manager of the
// proxy's event pipe. The library routes to these interfaces and makes the objects through
// two factories; the built-in clients (CTSConnMgr, CProxySessionManager) are installed by
// default and tests may put stand-ins in their place. With a factory set to null, proxied
// requests fail as for a session that is not open, and the session functions answer
// ERROR_NOT_READY.
#pragma once

#include <string>
#include <vector>

#include "net/corvex/corvex.h"
#include "pal/types.h"

namespace corvex {

// One terminal session's connections over its session pipe. Reference-counted: the release
// that drops the count to zero deletes the object. Results are Win32 codes.
class ITSConnMgr {
 public:
  virtual void Retain() = 0;
  virtual void Release() = 0;
  virtual LONG GetRefCount() = 0;
  virtual const std::u16string& GetSessionText() = 0;
  // Starts the pipe client; false when it cannot.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual bool OwnsHandle(ULONGLONG handle) = 0;
  virtual std::vector<ULONGLONG> CollectHandles() = 0;
  virtual DWORD Open(DWORD port, ULONGLONG* handle, bool asynchronous) = 0;
  virtual DWORD Listen(DWORD port, ULONGLONG* handle) = 0;
  virtual DWORD Accept(ULONGLONG listenHandle, DWORD timeout, ULONGLONG* handle) = 0;
  virtual DWORD Close(ULONGLONG handle) = 0;
  virtual void CloseAll() = 0;
  virtual DWORD Read(ULONGLONG handle, void* buffer, DWORD* length, DWORD timeout) = 0;
  virtual DWORD Write(ULONGLONG handle, const void* buffer, DWORD* length) = 0;
  virtual DWORD GetConnectionState(ULONGLONG handle, DWORD* state) = 0;
  virtual DWORD RegisterEventsCallback(ULONGLONG handle, DWORD mask,
                                       ConnectionEventsCallback callback, ULONGLONG context) = 0;
  virtual DWORD SetBandwidthLimit(DWORD port, DWORD limit) = 0;
  virtual DWORD SetBandwidthLimitForHandle(ULONGLONG handle, DWORD limit) = 0;

 protected:
  virtual ~ITSConnMgr() = default;
};

// Makes a per-session manager for a session's GUID text (null on failure).
using TSConnMgrFactory = ITSConnMgr* (*)(const std::u16string& sessionText);
void SetTSConnMgrFactory(TSConnMgrFactory factory);
TSConnMgrFactory GetTSConnMgrFactory();

// The client of the session proxy's event pipe.
class IProxySessionManager {
 public:
  virtual ~IProxySessionManager() = default;
  // Starts the pipe client; its Win32 result.
  virtual DWORD Start() = 0;
  // Ends the pipe client (pending requests end, every known session is closed) while calls
  // already inside may still finish; the object is deleted once they have.
  virtual void Shutdown() {}
  virtual void RegisterNotification(DWORD kind, DWORD mask, SessionEventCallback callback,
                                    PVOID user) = 0;
  virtual void UnregisterNotification(SessionEventCallback callback) = 0;
  virtual bool IsSendingNotifications() = 0;
  virtual DWORD StartNotification(bool force) = 0;
  // BOOL with the thread's last error set.
  virtual BOOL EnumerateSessions(QvSessionInfo* sessions, DWORD* count) = 0;
  virtual DWORD GetSessionInfo(const GUID* guid, QvSessionInfo* info) = 0;
  virtual DWORD FindSessionIdByGuid(LPCWSTR guidText, QvSessionInfo* info) = 0;
  virtual DWORD GetSessionToken(DWORD sessionId, HANDLE* token) = 0;
  virtual BOOL IsFirstConnectInSession(DWORD sessionId) = 0;
};

using ProxySessionManagerFactory = IProxySessionManager* (*)(LPCWSTR pipeName);
void SetProxySessionManagerFactory(ProxySessionManagerFactory factory);
ProxySessionManagerFactory GetProxySessionManagerFactory();

// The session manager while the library is initialised (null otherwise or without a factory).
extern IProxySessionManager* g_pSessionManager;

// The optional add-on module: loaded on the first request that needs it, from the program
// files folder only, never unloaded. QvAwsInit fills an interface pointer (0 = success);
// QvAwsDeinit takes it back.
using QvAwsInitFn = LONG (*)(void** ppInterface);
using QvAwsDeinitFn = void (*)(void* pInterface);
bool LoadS3AddOn();
QvAwsInitFn GetQvAwsInit();
QvAwsDeinitFn GetQvAwsDeinit();

}  // namespace corvex
