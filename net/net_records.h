// Records the network layer shares with the service core and the API: TLS and password
// settings and a session's report form (carried whole by the API pipe, so they are the API's
// wire records, foundation/apiwire/api_wire.h), a client session's self-description, and one
// callback connection entry.
#pragma once

#include <cstddef>

#include "foundation/apiwire/api_wire.h"
#include "pal/types.h"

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
