// Records the network layer shares with the service core and the API: TLS and password
// settings (carried whole by the API pipe, so packed with fixed sizes), a client session's
// self-description and its report form, and one callback connection entry.
#pragma once

#include <cstddef>

#include "pal/types.h"

#pragma pack(push, 1)

// Bits of CertificateSettings::UseMask.
enum : DWORD {
  eCertVerifyPeer = 0x1,
  eCertSendChain = 0x2,
  eCertCheckRevocation = 0x4,
  eCertCheckCommonName = 0x8,
};

struct CertificateSettings {
  DWORD UseSrvCertificates;  // 1 = TLS on for client connections
  DWORD UseMask;
  WCHAR PathToSrvCert[260];
  WCHAR PathToSrvPrivateKey[260];
  WCHAR PathToSrvCertAuthChain[260];
  WCHAR PathToTrustedAuthorityCert[260];
  WCHAR PathToRevocationList[260];
};
static_assert(sizeof(CertificateSettings) == 2608);
static_assert(offsetof(CertificateSettings, PathToSrvCert) == 8);
static_assert(offsetof(CertificateSettings, PathToSrvPrivateKey) == 528);
static_assert(offsetof(CertificateSettings, PathToSrvCertAuthChain) == 1048);
static_assert(offsetof(CertificateSettings, PathToTrustedAuthorityCert) == 1568);
static_assert(offsetof(CertificateSettings, PathToRevocationList) == 2088);

struct PasswordSettings {
  DWORD UsePassword;  // 1 = clients must pass the password authentication
  WCHAR Password[256];
};
static_assert(sizeof(PasswordSettings) == 516);

// The 1638-byte report of a client's session description, as the API carries it.
struct ClientSessionInfoReport {
  LONG nSessionId;
  WCHAR szText1[257];
  WCHAR szText2[512];
  WCHAR szText3[46];
  DWORD dwEnded;  // 1 when the session closes
};
static_assert(sizeof(ClientSessionInfoReport) == 1638);
static_assert(offsetof(ClientSessionInfoReport, szText1) == 4);
static_assert(offsetof(ClientSessionInfoReport, szText2) == 518);
static_assert(offsetof(ClientSessionInfoReport, szText3) == 1542);
static_assert(offsetof(ClientSessionInfoReport, dwEnded) == 1634);

#pragma pack(pop)

// A client's self-description from its session-information message.
struct ClientSessionInfo {
  LONG nSessionId = -1;  // the service assigns no other value
  ULONGLONG u64Value1 = 0;
  ULONGLONG u64Value2 = 0;
  WCHAR szText1[257] = {};
  WCHAR szText2[512] = {};
  WCHAR szText3[46] = {};
};

// States of a callback entry.
enum : LONG {
  eCallbackWaiting = 1,
  eCallbackConnected = 2,
  eCallbackRefused = 3,
  eCallbackConnecting = 4,
  eCallbackFailed = 5,
  eCallbackRemoved = 6,
  eCallbackNew = 7,
  eCallbackUnreachable = 8,
};

// One callback connection: the service connects itself to a client that waits on its own
// port. The session keeps a copy; failures of the set-up are written into the caller's copy.
struct CallbackInfo {
  LONG nId = -1;
  WCHAR szHost[256] = {};
  WCHAR szName[256] = {};
  WORD wPort = 0;
  LONG nCallbackId = -1;
  LONG nState = eCallbackNew;
  WCHAR szMessage[256] = {};
  WCHAR szCallbackMessage[256] = {};
  DWORD dwPasswordSet = 0;
  WCHAR szPassword[256] = {};
  HANDLE hSetupThread = nullptr;
  ULONGLONG hConn = 0;
  HANDLE hevCancel = nullptr;
};
