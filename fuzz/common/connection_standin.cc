#include "fuzz/common/connection_standin.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "net/corvex/corvex.h"
#include "pal/errors.h"

namespace kvfuzz {
namespace {

std::map<ULONGLONG, std::unique_ptr<StandinConnection>>& Table() {
  static auto* table = new std::map<ULONGLONG, std::unique_ptr<StandinConnection>>();
  return *table;
}
ULONGLONG g_next = 1;
ULONGLONG g_pending = 0;

constexpr DWORD kLocalAddress = 0x0100007F;  // 127.0.0.1, network byte order
constexpr DWORD kPeerAddress = 0x0200007F;   // 127.0.0.2

// Up to *len bytes of what is left, at most one slice; false and the library's error when
// nothing is left.
BOOL Read(ULONGLONG h, PVOID buffer, DWORD* len) {
  StandinConnection* c = FindConnection(h);
  if (!c || c->closed || !buffer || !len) {
    if (len) *len = 0;
    SetLastError(ERROR_NOT_CONNECTED);
    return FALSE;
  }
  size_t n = std::min<size_t>(*len, c->in.size() - c->readPos);
  if (c->slice) n = std::min(n, c->slice);
  if (n == 0) {
    *len = 0;
    SetLastError(ERROR_NOT_READY);  // the peer closed its side
    return FALSE;
  }
  std::memcpy(buffer, c->in.data() + c->readPos, n);
  c->readPos += n;
  *len = static_cast<DWORD>(n);
  return TRUE;
}

}  // namespace

ULONGLONG NewConnection(std::vector<BYTE> in, size_t slice) {
  const ULONGLONG h = QV_HANDLE_TCP | g_next++;
  auto c = std::make_unique<StandinConnection>();
  c->in = std::move(in);
  c->slice = slice;
  Table()[h] = std::move(c);
  return h;
}

StandinConnection* FindConnection(ULONGLONG h) {
  auto it = Table().find(h);
  return it == Table().end() ? nullptr : it->second.get();
}

void SetPendingAccept(ULONGLONG h) { g_pending = h; }

void ForgetAll() {
  Table().clear();
  g_pending = 0;
}

}  // namespace kvfuzz

using kvfuzz::FindConnection;

// ---- The library's functions that the network layer calls ----------------------------------

ULONGLONG QvGetConnectionHandle(ULONGLONG) {
  const ULONGLONG h = kvfuzz::g_pending;
  kvfuzz::g_pending = 0;
  if (!h) SetLastError(ERROR_NOT_CONNECTED);
  return h;
}

void QvCloseConnection(ULONGLONG h) {
  if (kvfuzz::StandinConnection* c = FindConnection(h)) c->closed = true;
}

BOOL QvReadData(ULONGLONG h, PVOID buffer, DWORD* len, DWORD) {
  return kvfuzz::Read(h, buffer, len);
}

BOOL QvWriteData(ULONGLONG h, LPCVOID buffer, DWORD* len, DWORD) {
  kvfuzz::StandinConnection* c = FindConnection(h);
  if (!c || c->closed || !buffer || !len) {
    if (len) *len = 0;
    SetLastError(ERROR_NOT_CONNECTED);
    return FALSE;
  }
  const BYTE* p = static_cast<const BYTE*>(buffer);
  c->out.insert(c->out.end(), p, p + *len);
  return TRUE;
}

BOOL QvFlushData(ULONGLONG h) { return FindConnection(h) != nullptr; }

BOOL QvGetTcpConnectionInfo(ULONGLONG h, DWORD* local, DWORD* localPort, DWORD* remote,
                            DWORD* remotePort) {
  if (!FindConnection(h)) {
    SetLastError(ERROR_NOT_CONNECTED);
    return FALSE;
  }
  if (local) *local = kvfuzz::kLocalAddress;
  if (localPort) *localPort = 0x8980;  // 33161, network byte order
  if (remote) *remote = kvfuzz::kPeerAddress;
  if (remotePort) *remotePort = 0x3930;
  return TRUE;
}

BOOL QvRegisterConnectionEventsCallback(ULONGLONG h, DWORD, ConnectionEventsCallback, ULONGLONG) {
  return FindConnection(h) != nullptr;
}

// No TLS here: every attempt fails as a failed handshake would.
BOOL QvSslGetPeerCertificateCN(ULONGLONG, WCHAR*, DWORD, DWORD* needed) {
  if (needed) *needed = 0;
  return FALSE;
}
BOOL QvSslGetVersion(ULONGLONG, SslVersionInfo*) { return FALSE; }
BOOL QvSslCheckCertificate(LPCWSTR) { return FALSE; }
BOOL QvSslCheckPrivateKey(LPCWSTR) { return FALSE; }
BOOL QvSslCheckRevocationList(LPCWSTR) { return FALSE; }

// Connecting, listening, resolving and port forwarding are the engine's Run and its resolve
// thread, which the harnesses do not start.
ULONGLONG QvConnectTo(ProtocolParameter*, DWORD, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}
ULONGLONG QvListenFromW(ProtocolParameter*) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return 0;
}
BOOL QvResolveAddressW(DWORD, LPCWSTR, DWORD, ProtocolParameter** param) {
  if (param) *param = nullptr;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
void QvFreeProtocolParameter(ProtocolParameter*) {}
BOOL QvForwardPortUPnP(WORD, LPCWSTR) { return FALSE; }
BOOL QvRemoveForwardedPortUPnP(WORD) { return FALSE; }

namespace corvex {
BOOL SslEnableWithin(ULONGLONG, const SslParameters*, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}
BOOL ReadAvailableWithin(ULONGLONG h, PVOID buffer, DWORD* len, DWORD) {
  return kvfuzz::Read(h, buffer, len);
}
// Takes nothing: the session queues it for its writer, which writes through QvWriteData.
BOOL WriteNoWait(ULONGLONG, LPCVOID, DWORD* len) {
  if (len) *len = 0;
  return TRUE;
}
}  // namespace corvex
