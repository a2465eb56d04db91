#include "net/usb_client_connection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "foundation/logger/logger.h"
#include "net/net_util.h"
#include "net/network_engine.h"
#include "pal/text.h"
#include "pal/thread.h"

namespace {

const void* P(ULONGLONG h) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(h)); }

const MessageHeader kPingMessage = {eCtrlPing, kMessageHeaderSize};

template <class T>
void Put(std::vector<BYTE>& b, size_t at, const T& v) {
  std::memcpy(b.data() + at, &v, sizeof(T));
}
template <class T>
T Get(const BYTE* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The tag section of device and port records: u32 length (8 + text bytes), u32 characters,
// the text in UTF-8 with its NUL; length 9, count 0 and a single NUL when there is none.
void AppendTags(std::vector<BYTE>& b, BOOL bHasTags, const std::u16string& tags) {
  std::string text = bHasTags ? NetToUtf8(tags) : std::string();
  DWORD chars = bHasTags && !text.empty() ? static_cast<DWORD>(tags.size()) : 0;
  if (chars == 0) text.clear();
  DWORD len = static_cast<DWORD>(8 + text.size() + 1);
  size_t at = b.size();
  b.resize(at + len);
  Put(b, at, len);
  Put(b, at + 4, chars);
  std::memcpy(b.data() + at + 8, text.c_str(), text.size() + 1);
}

void AppendCstr(std::vector<BYTE>& b, const std::string& s) {
  size_t n = strnlen(s.c_str(), s.size());
  b.insert(b.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(n));
  b.push_back(0);
}

std::vector<BYTE> Header(DWORD kind, DWORD bodySize) {
  std::vector<BYTE> b(kMessageHeaderSize + bodySize, 0);
  Put(b, 0, kind);
  Put(b, 4, static_cast<DWORD>(b.size()));
  return b;
}

}  // namespace

// ============================================================================================
// Set-up
// ============================================================================================

CUsbClientConnection::CUsbClientConnection(CNetworkEngine* pEngine, ULONGLONG hConn,
                                           ULONGLONG hListen, BOOL bCallback,
                                           CallbackInfo* pCallbackInfo)
    : m_pEngine(pEngine), m_core(pEngine ? pEngine->Core() : NetCoreServices{}),
      m_hListen(hListen), m_hConn(hConn), m_bCallback(bCallback ? 1 : 0) {
  InitializeCriticalSection(&m_csInfo);
  InitializeCriticalSection(&m_csQueue);
  m_dwSetupStart = GetTickCount();
  if (pEngine) m_dwSetupBudget = pEngine->GetSetupTimeoutMs();
  try {
    Setup(pCallbackInfo);
  } catch (...) {
    DeleteCriticalSection(&m_csQueue);
    DeleteCriticalSection(&m_csInfo);
    throw;
  }
  ++s_nLive;
}

std::atomic<LONG> CUsbClientConnection::s_nLive{0};

void CUsbClientConnection::FailSetup(CallbackInfo* pCallbackInfo, const char16_t* pszMessage,
                                     DWORD dwCode, const char16_t* pszText, int nLine) {
  if (m_bCallback && pCallbackInfo && pszMessage) {
    pCallbackInfo->nState = eCallbackFailed;
    PalStrCopyW(pCallbackInfo->szMessage, 256, pszMessage);
  }
  NetThrow(dwCode, u"QVConnection", nLine, pszText ? pszText : u"");
}

BOOL CUsbClientConnection::SetupRead(void* pBuffer, DWORD dwCount, DWORD* pdwGot) {
  // Whole messages: each read takes what has arrived (normally the whole message at once)
  // and waits no longer than what is left of the set-up's budget, so a client that sends a
  // byte now and then cannot stretch the set-up past it either.
  BYTE* p = static_cast<BYTE*>(pBuffer);
  *pdwGot = 0;
  while (*pdwGot < dwCount) {
    const DWORD wait = NetRemaining(m_dwSetupStart, m_dwSetupBudget);
    if (wait == 0) {
      if (*pdwGot > 0) return TRUE;  // short: the caller reports the size
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    DWORD len = dwCount - *pdwGot;
    if (!corvex::ReadAvailableWithin(m_hConn, p + *pdwGot, &len, wait)) {
      const DWORD e = GetLastError();
      if (*pdwGot > 0) return TRUE;
      SetLastError(e);
      return FALSE;
    }
    if (len == 0) return TRUE;
    *pdwGot += len;
  }
  return TRUE;
}

BOOL CUsbClientConnection::SetupWrite(const void* pBuffer, DWORD dwCount) {
  DWORD len = dwCount;
  return QvWriteData(m_hConn, pBuffer, &len, 0) && len == dwCount;
}

void CUsbClientConnection::FillRandom(BYTE* p, DWORD n) {
  if (m_core.pUsbEngine) {
    m_core.pUsbEngine->RandomBytes(p, n);
  } else if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    NetThrow(ERROR_INTERNAL_ERROR, u"QVConnection", __LINE__, u"no random bytes");
  }
}

void CUsbClientConnection::ComputeDigest(const BYTE* pChallenge, const std::u16string& secret,
                                         BYTE* pDigest) {
  std::string utf8 = NetToUtf8(secret);
  if (m_core.pUsbEngine) {
    m_core.pUsbEngine->Sha1Digest(pChallenge, reinterpret_cast<const BYTE*>(utf8.data()),
                                  static_cast<DWORD>(utf8.size()), pDigest);
  } else {
    unsigned int n = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, pChallenge, kChallengeSize);
    EVP_DigestUpdate(ctx, utf8.data(), utf8.size());
    EVP_DigestFinal_ex(ctx, pDigest, &n);
    EVP_MD_CTX_free(ctx);
  }
  OPENSSL_cleanse(utf8.data(), utf8.size());
}

void CUsbClientConnection::Setup(CallbackInfo* pCallbackInfo) {
  // 1. Fields and addresses.
  if (m_bCallback && pCallbackInfo) m_CallbackInfo = *pCallbackInfo;
  QvGetTcpConnectionInfo(m_hConn, &m_dwLocalAddr, nullptr, &m_dwPeerAddr, nullptr);
  CZqLogger::Log(3, u"CUsbClientConnection: Start initialisation, hConn=%p", P(m_hConn));

  // 2. The client's hello.
  ProtocolHello hello = {};
  DWORD got = 0;
  if (!SetupRead(&hello, sizeof(hello), &got))
    FailSetup(pCallbackInfo, u"Error of handshake", GetLastError(), nullptr, __LINE__);
  if (got < sizeof(hello))
    FailSetup(pCallbackInfo, u"Error of handshake", kErrorIncorrectSize, nullptr, __LINE__);
  // A client that has said hello is no longer taken for a silent one (set-up eviction).
  if (m_pEngine && !m_bCallback) m_pEngine->OnSetupHello(m_hConn);

  // 3. Keep the client's protocol number and flags; build the answer in the same buffer.
  const DWORD clientProtocol = GetProtocolNumber(hello.ProtocolNumber);
  DWORD clientProtocolLe = 0;
  std::memcpy(&clientProtocolLe, hello.ProtocolNumber, 4);
  const DWORD clientFlags = hello.dwFlags;
  PutProtocolNumber(hello.ProtocolNumber, kProtocolVersion);
  std::memset(hello.szVersion, 0, sizeof(hello.szVersion));
  std::memcpy(hello.szVersion, kProgramVersionText, sizeof(kProgramVersionText));

  // 4. Ping.
  if (clientFlags & eHelloPing) {
    DWORD tick = 15000, timeout = 45000;
    if (m_core.pSettings) m_core.pSettings->GetPingOptions(&tick, &timeout);
    m_dwPingTick = tick;
    m_dwPingTimeout = timeout;
    m_bSmartPing = (clientFlags & eHelloSmartPing) ? 1 : 0;
    CZqLogger::Log(3, m_bSmartPing ? u"CUsbClientConnection: client support smart ping"
                                   : u"CUsbClientConnection: client support ping");
  } else {
    CZqLogger::Log(3, u"CUsbClientConnection: client not support ping");
    m_dwPingTick = 0xFFFFFFFFu;
    m_dwPingTimeout = 0xFFFFFFFFu;
  }

  // 5. Password rule.
  bool passwordRequired = false;
  std::u16string password;
  if (m_bCallback) {
    password.assign(m_CallbackInfo.szPassword,
                    PalStrLenW(m_CallbackInfo.szPassword) > 255 ? 255
                                                                : PalStrLenW(m_CallbackInfo.szPassword));
    passwordRequired = !password.empty();
  } else {
    PasswordSettings ps = {};
    if (m_pEngine) m_pEngine->GetPasswordSettings(&ps);
    ps.Password[255] = 0;
    passwordRequired = ps.UsePassword != 0;
    password = ps.Password;
    OPENSSL_cleanse(&ps, sizeof(ps));
  }
  if (passwordRequired && !(clientFlags & eHelloPassword))
    CZqLogger::Log(0, u"CUsbClientConnection: client not used password, but password required.");

  // 6. Client capabilities kept in the session.
  m_bInterruptCfg = (clientFlags & eHelloInterruptConfig) ? 1 : 0;
  m_bFullPipeEntries = (clientFlags & eHelloFullPipeEntries) ? 1 : 0;
  m_bBatchedInterrupt = (clientFlags & eHelloBatchedInterrupt) ? 1 : 0;
  CZqLogger::Log(2, m_bInterruptCfg ? u"CUsbClientConnection: client support interrupt config."
                                    : u"CUsbClientConnection: client not support interrupt config.");

  // 7. Answer flags.
  const bool sslEnabled = m_pEngine && m_pEngine->IsSslEnabled();
  DWORD flags = clientFlags & HelloFlagsMask;
  if (passwordRequired) flags |= eHelloPassword;
  if (sslEnabled)
    flags |= eHelloSsl;
  else
    flags &= ~static_cast<DWORD>(eHelloSsl);
  if (m_core.pSettings && m_core.pSettings->GetInterruptCfg()) flags |= eHelloInterruptConfig;
  flags |= eHelloFromServer;
  m_dwFlags = flags;
  hello.dwFlags = flags;

  // 8. The answer goes out before the protocol check, so a client of another version still
  // learns ours.
  const BOOL wrote = SetupWrite(&hello, sizeof(hello));
  const DWORD writeError = GetLastError();

  // 9. Protocol check.
  if (clientProtocol != kProtocolVersion) {
    CZqLogger::Log(0,
                   u"CUsbClientConnection: client and server protocol version mismatch. server: "
                   u"%d, client: %d",
                   327938, clientProtocolLe);
    FailSetup(pCallbackInfo, u"Client and server protocol version mismatch",
              kErrorProductVersion, nullptr, __LINE__);
  }
  // 10.
  if (!wrote) FailSetup(pCallbackInfo, u"Error of handshake", writeError, nullptr, __LINE__);
  m_dwLastSendTick = GetTickCount();

  // 11. TLS. The service is the TLS server on every connection; a client that asked for TLS
  // while the service has it off is refused, and one that did not ask while it is on gets
  // TLS anyway (never a plain session).
  if ((clientFlags & eHelloSsl) && !(flags & eHelloSsl)) {
    CZqLogger::Log(0, u"CUsbClientConnection: SSL disable, but required by client.");
    FailSetup(pCallbackInfo, u"SSL is disabled, but client required it", GetLastError(),
              nullptr, __LINE__);
  }
  if (flags & eHelloSsl) {
    CZqLogger::Log(2, u"CUsbClientConnection: server used SSL");
    CertificateSettings cs = {};
    m_pEngine->GetSslSettings(&cs);
    auto params = std::make_unique<SslParameters>();
    std::memset(params.get(), 0, sizeof(SslParameters));
    PalStrCopyW(params->szCertificateFile, 260, cs.PathToSrvCert);
    PalStrCopyW(params->szPrivateKeyFile, 260, cs.PathToSrvPrivateKey);
    const bool verifyPeer = (cs.UseMask & (eCertVerifyPeer | eCertCheckRevocation)) != 0;
    if (verifyPeer) {
      PalStrCopyW(params->szCaFile, 260, cs.PathToTrustedAuthorityCert);
      params->bVerifyPeer = 1;
    }
    if (cs.UseMask & eCertSendChain) PalStrCopyW(params->szChainFile, 260, cs.PathToSrvCertAuthChain);
    if (cs.UseMask & eCertCheckRevocation) PalStrCopyW(params->szCrlFile, 260, cs.PathToRevocationList);
    if (cs.UseMask & eCertCheckCommonName) params->bCheckCommonName = 1;
    params->bSwapRole = m_bCallback ? 1 : 0;
    // The handshake gets what is left of the set-up's budget, not a budget of its own.
    const DWORD left = NetRemaining(m_dwSetupStart, m_dwSetupBudget);
    if (left == 0 || !corvex::SslEnableWithin(m_hConn, params.get(), left)) {
      if (left == 0) SetLastError(ERROR_TIMEOUT);
      CZqLogger::Log(0, u"CUsbClientConnection: Error enable SSL.");
      FailSetup(pCallbackInfo, u"Error of enable SSL", GetLastError(), nullptr, __LINE__);
    }
    if (verifyPeer && !ReadPeerCertificateCN())
      CZqLogger::Log(0, u"CUsbClientConnection: Error get client certificate CommonName SSL.");
    if (!QvSslGetVersion(m_hConn, &m_SslVersion)) {
      CZqLogger::Log(0, u"CUsbClientConnection: Error get SSL version.");
      m_SslVersion.bSslOn = 1;  // the handshake succeeded: the session runs under TLS
    }
  }

  // 12. First pass with the handshake text.
  SetHandshakeString();
  std::u16string handshake(m_szHandshake.begin(), m_szHandshake.end());
  if (m_bCallback)
    DoClientSideAuthentication(handshake, pCallbackInfo);
  else
    DoServerSideAuthentication(handshake);

  // 13 / 14. Second pass.
  const bool clientPassword = (clientFlags & eHelloPassword) != 0;
  const bool answerPassword = (flags & eHelloPassword) != 0;
  if (!m_bCallback) {
    if (answerPassword && clientPassword) {
      DoServerSideAuthentication(password);
    } else if (answerPassword) {
      CZqLogger::Log(0, u"DoServerSideAuthentication: Server requires password authentication.");
      FailSetup(pCallbackInfo, nullptr, GetLastError(),
                u"client does not use password authorization, but required", __LINE__);
    } else if (clientPassword) {
      CZqLogger::Log(2, u"DoServerSideAuthentication: The password is specified but the server "
                        u"does not require authentication!");
    }
  } else {
    if (clientPassword && answerPassword) {
      DoClientSideAuthentication(password, pCallbackInfo);
    } else if (clientPassword) {
      CZqLogger::Log(2, u"DoClientSideAuthentication: Callback client requires password authentication.");
      FailSetup(pCallbackInfo, u"Client requires password authentication", GetLastError(),
                u"Client requires password authentication", __LINE__);
    } else if (answerPassword) {
      CZqLogger::Log(0, u"DoServerSideAuthentication: Client not require password authentication.");
    }
  }
  std::fill(password.begin(), password.end(), u'\0');

  // 15.
  CZqLogger::Log(3, u"CUsbClientConnection: Connection initialisation finished");
}

void CUsbClientConnection::SetHandshakeString() {
  m_szHandshake = m_pEngine ? m_pEngine->GetHandshakeText() : std::string(kDefaultHandshakeText);
}

BOOL CUsbClientConnection::ReadPeerCertificateCN() {
  DWORD needed = 0;
  QvSslGetPeerCertificateCN(m_hConn, nullptr, 0, &needed);
  if (needed == 0 || needed > 64 * 1024) return FALSE;
  DWORD chars = needed / 2;
  std::u16string text(chars, u'\0');
  DWORD again = needed;
  if (!QvSslGetPeerCertificateCN(m_hConn, text.data(), chars, &again)) return FALSE;
  text.resize(PalStrLenW(text.c_str()));
  m_pPeerCN = std::make_unique<std::u16string>(std::move(text));
  return TRUE;
}

void CUsbClientConnection::DoServerSideAuthentication(const std::u16string& secret) {
  // 1, 2. The challenge.
  FillRandom(m_Challenge, kChallengeSize);
  if (!SetupWrite(m_Challenge, kChallengeSize)) {
    CZqLogger::Log(0, u"DoServerSideAuthentication: Error writing challenge.");
    NetThrow(GetLastError(), u"QVConnection", __LINE__, u"error writing challenge");
  }
  // 3. The digest we expect.
  BYTE expected[kDigestSize];
  ComputeDigest(m_Challenge, secret, expected);
  // 4. The client's digest.
  BYTE answer[kDigestSize] = {};
  DWORD got = 0;
  if (!SetupRead(answer, kDigestSize, &got)) {
    DWORD e = GetLastError();
    OPENSSL_cleanse(expected, sizeof(expected));
    CZqLogger::Log(0, u"DoServerSideAuthentication: Error reading digest.");
    NetThrow(e, u"QVConnection", __LINE__, u"error reading digest");
  }
  if (got < kDigestSize) {
    OPENSSL_cleanse(expected, sizeof(expected));
    CZqLogger::Log(0, u"DoServerSideAuthentication: Wrong digest size.");
    NetThrow(kErrorIncorrectSize, u"QVConnection", __LINE__, u"wrong digest size");
  }
  // 5. Constant-time comparison; a wrong answer is told only after a pause.
  BYTE status = CRYPTO_memcmp(answer, expected, kDigestSize) == 0 ? 0 : 1;
  OPENSSL_cleanse(expected, sizeof(expected));
  if (status == 1) Sleep(kFailedLoginDelayMs);
  const BOOL wrote = SetupWrite(&status, 1);
  const DWORD e = GetLastError();
  // 6, 7.
  if (status == 1) {
    CZqLogger::Log(0, u"DoServerSideAuthentication: Password incorrect.");
    NetThrow(e, u"QVConnection", __LINE__, u"incorrect password");
  }
  if (!wrote) {
    CZqLogger::Log(0, u"DoServerSideAuthentication: Error writing password status.");
    NetThrow(e, u"QVConnection", __LINE__, u"error writing password status");
  }
  m_dwLastSendTick = GetTickCount();
}

void CUsbClientConnection::DoClientSideAuthentication(const std::u16string& secret,
                                                      CallbackInfo* pCallbackInfo) {
  auto fail = [&](const char16_t* log, const char16_t* message, const char16_t* text, int line) {
    DWORD e = GetLastError();
    CZqLogger::Log(2, log);
    if (pCallbackInfo) {
      pCallbackInfo->nState = eCallbackFailed;
      PalStrCopyW(pCallbackInfo->szMessage, 256, message);
    }
    NetThrow(e, u"QVConnection", line, text);
  };
  DWORD got = 0;
  if (!SetupRead(m_Challenge, kChallengeSize, &got) || got < kChallengeSize) {
    if (got != 0 && got < kChallengeSize) SetLastError(kErrorIncorrectSize);
    fail(u"DoClientSideAuthentication: Error reading challenge.", u"Error of authentication",
         u"error reading challenge", __LINE__);
  }
  BYTE digest[kDigestSize];
  ComputeDigest(m_Challenge, secret, digest);
  const BOOL wrote = SetupWrite(digest, kDigestSize);
  OPENSSL_cleanse(digest, sizeof(digest));
  if (!wrote)
    fail(u"DoClientSideAuthentication: Error writing digest.", u"Error of authentication",
         u"error writing digest", __LINE__);
  m_dwLastSendTick = GetTickCount();
  BYTE status = 0;
  if (!SetupRead(&status, 1, &got) || got < 1)
    fail(u"DoClientSideAuthentication: Error reading password status.",
         u"Error of authentication", u"error reading password status", __LINE__);
  if (status == 1)
    fail(u"DoClientSideAuthentication: Incorrect password", u"Incorrect password",
         u"incorrect password", __LINE__);
}

// ============================================================================================
// Lifecycle
// ============================================================================================

void CUsbClientConnection::FailCallback(const char16_t* pszMessage) {
  if (!m_bCallback) return;
  m_CallbackInfo.nState = eCallbackFailed;
  PalStrCopyW(m_CallbackInfo.szMessage, 256, pszMessage);
}

BOOL CUsbClientConnection::Start() {
  m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (m_hevStop) m_hSendMutex = CreateMutexW(nullptr, FALSE, nullptr);
  if (m_hSendMutex) m_hevPosted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (m_hevPosted)
    m_hReadThread = CreateThread(nullptr, 0, ReadThreadProc, this, 0, &m_dwReadThreadId);
  if (m_hReadThread) m_hWriterThread = CreateThread(nullptr, 0, WriterThreadProc, this, 0, nullptr);
  if (!m_hWriterThread) {
    FailCallback(u"Error of handshake");
    return FALSE;
  }
  if (!SendServerInfo()) {
    FailCallback(u"Error of handshake");
    CZqLogger::Log(0, u"CUsbClientConnection: Error while sending server info.");
    return FALSE;
  }
  SendPingOptions();
  if (m_core.pUsbEngine) m_core.pUsbEngine->SendAliasToClients(this);
  if (!SendDeviceList()) {
    FailCallback(u"Error of handshake");
    CZqLogger::Log(0, u"CUsbClientConnection: Error while sending device list.");
    return FALSE;
  }
  return TRUE;
}

void CUsbClientConnection::Close() {
  // The stop event first, so a read thread whose receive fails below knows the close is
  // under way and ends without asking the engine to close the session again.
  if (m_hevStop) SetEvent(m_hevStop);
  // 1. Cut the connection: reads and writes in progress end at once.
  QvFlushData(m_hConn);
  QvCloseConnection(m_hConn);
  {
    CNetCsLock lock(&m_csQueue);
    m_bQueueClosed = true;
    m_queue.clear();
    m_nQueuedBytes = 0;
  }
  // 2. Release the devices the client holds.
  if (m_core.pUsbEngine) m_core.pUsbEngine->DisconnectClientDevices(this);
  // 3. Tell the API clients.
  if (m_core.pApiServer) {
    ClientSessionInfoReport report;
    GetSessionInfo(&report);
    m_core.pApiServer->SendClientSessionInfo(report, 1);
  }
  // 4. Wait for the threads (not for the read thread when it is this one).
  if (m_hReadThread && GetCurrentThreadId() != m_dwReadThreadId)
    WaitForSingleObject(m_hReadThread, INFINITE);
  if (m_hWriterThread) WaitForSingleObject(m_hWriterThread, INFINITE);
  // 5.
  m_hConn = 0;
  m_pPeerCN.reset();
}

BOOL CUsbClientConnection::WaitForReadThread(DWORD dwMs) {
  if (!m_hReadThread || GetCurrentThreadId() == m_dwReadThreadId) return TRUE;
  return WaitForSingleObject(m_hReadThread, dwMs) == WAIT_OBJECT_0;
}

CUsbClientConnection::~CUsbClientConnection() {
  if (m_hevStop) SetEvent(m_hevStop);
  if (m_hReadThread && !m_bReadThreadDone.load() && GetCurrentThreadId() != m_dwReadThreadId)
    WaitForSingleObject(m_hReadThread, INFINITE);
  if (m_hWriterThread) WaitForSingleObject(m_hWriterThread, INFINITE);
  if (m_hReadThread) CloseHandle(m_hReadThread);
  if (m_hWriterThread) CloseHandle(m_hWriterThread);
  if (m_hevPosted) CloseHandle(m_hevPosted);
  if (m_hevStop) CloseHandle(m_hevStop);
  if (m_hSendMutex) CloseHandle(m_hSendMutex);
  OPENSSL_cleanse(m_CallbackInfo.szPassword, sizeof(m_CallbackInfo.szPassword));
  DeleteCriticalSection(&m_csQueue);
  DeleteCriticalSection(&m_csInfo);
  --s_nLive;
}

// ============================================================================================
// Writing
// ============================================================================================

BOOL CUsbClientConnection::Send(const void* pBuffer, DWORD dwLength) {
  if (!m_hSendMutex) return FALSE;
  CNetMutexLock lock(m_hSendMutex);
  if (!lock.Held()) return FALSE;
  DWORD len = dwLength;
  BOOL ok = QvWriteData(m_hConn, pBuffer, &len, 0);
  if (ok) m_dwLastSendTick = GetTickCount();
  return ok;
}

BOOL CUsbClientConnection::SendUrbPacket(const void* pBuffer, DWORD dwLength) {
  return Send(pBuffer, dwLength);
}

BOOL CUsbClientConnection::SendUrbPackets(const UrbPacket* pPackets, DWORD dwCount) {
  // One hold of the send mutex for the whole run. Small answers are gathered into one write
  // (a round trip's answer is a few dozen bytes to a few KiB: one system call instead of one
  // each); a large one goes out from where it lies, since copying it costs more than its
  // write.
  constexpr DWORD kGatherMax = 64 * 1024;
  constexpr DWORD kGatherEach = 16 * 1024;
  if (!m_hSendMutex) return FALSE;
  CNetMutexLock lock(m_hSendMutex);
  if (!lock.Held()) return FALSE;
  auto write = [&](const void* p, DWORD n) {
    DWORD len = n;
    return QvWriteData(m_hConn, p, &len, 0);
  };
  std::vector<BYTE>& staged = m_Gathered;
  staged.clear();
  for (DWORD i = 0; i < dwCount; ++i) {
    const BYTE* p = static_cast<const BYTE*>(pPackets[i].pBuffer);
    const DWORD n = pPackets[i].dwLength;
    if (n <= kGatherEach && staged.size() + n <= kGatherMax) {
      staged.insert(staged.end(), p, p + n);
      continue;
    }
    if (!staged.empty()) {
      if (!write(staged.data(), static_cast<DWORD>(staged.size()))) return FALSE;
      staged.clear();
    }
    if (n <= kGatherEach) {
      staged.insert(staged.end(), p, p + n);
    } else if (!write(p, n)) {
      return FALSE;
    }
  }
  if (!staged.empty() && !write(staged.data(), static_cast<DWORD>(staged.size()))) return FALSE;
  m_dwLastSendTick = GetTickCount();
  return TRUE;
}

BOOL CUsbClientConnection::Post(const void* pBuffer, DWORD dwLength) {
  bool overflow = false;
  {
    CNetCsLock lock(&m_csQueue);
    if (m_bQueueClosed || !m_hevPosted) return FALSE;
    if (m_nQueuedBytes + dwLength > kMaxPostedBytes) {
      m_bQueueClosed = true;
      m_queue.clear();
      m_nQueuedBytes = 0;
      overflow = true;
    } else {
      const BYTE* p = static_cast<const BYTE*>(pBuffer);
      m_queue.emplace_back(p, p + dwLength);
      m_nQueuedBytes += dwLength;
    }
  }
  if (overflow) {
    // The client reads nothing: cut its connection; the read thread then ends the session.
    CZqLogger::Log(0, u"CUsbClientConnection::Post: client does not read, closing connection %p",
                   P(m_hConn));
    QvCloseConnection(m_hConn);
    return FALSE;
  }
  SetEvent(m_hevPosted);
  return TRUE;
}

DWORD CUsbClientConnection::WriterThreadProc(LPVOID p) {
  static_cast<CUsbClientConnection*>(p)->WriterThread();
  return 0;
}

void CUsbClientConnection::WriterThread() {
  HANDLE waits[2] = {m_hevStop, m_hevPosted};
  for (;;) {
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0 + 1) return;
    for (;;) {
      std::vector<BYTE> msg;
      {
        CNetCsLock lock(&m_csQueue);
        if (m_queue.empty() || m_bQueueClosed) break;
        msg = std::move(m_queue.front());
        m_queue.pop_front();
        m_nQueuedBytes -= msg.size();
      }
      if (!Send(msg.data(), static_cast<DWORD>(msg.size()))) {
        CNetCsLock lock(&m_csQueue);
        m_queue.clear();
        m_nQueuedBytes = 0;
      }
    }
  }
}

BOOL CUsbClientConnection::SendServerInfo() {
  ServerInfoMessage m = {{eCtrlServerInfo, sizeof(ServerInfoMessage)}, 0xFFFF, 0xFFFF};
  return Send(&m, sizeof(m));
}

BOOL CUsbClientConnection::SendPingOptions(BOOL bPost) {
  if (!m_bSmartPing.load()) return FALSE;
  DWORD tick = 15000, timeout = 45000;
  if (m_core.pSettings) m_core.pSettings->GetPingOptions(&tick, &timeout);
  m_dwPingTick = tick;
  m_dwPingTimeout = timeout;
  CZqLogger::Log(3, u"CUsbClientConnection::SendPingOptions, ping timeout=%d, pingTick=%d", timeout,
                 tick);
  PingOptionsMessage m = {{eCtrlPingOptions, sizeof(PingOptionsMessage)}, tick / 1000,
                          timeout / 1000};
  return bPost ? Post(&m, sizeof(m)) : Send(&m, sizeof(m));
}

BOOL CUsbClientConnection::SendDeviceList() {
  if (m_core.pUsbEngine && !m_core.pUsbEngine->SendAllDevicesToClient(this)) return FALSE;
  MessageHeader end = {eCtrlDevListEnd, kMessageHeaderSize};
  return Send(&end, sizeof(end));
}

// The device record; see the layout of DevInfoFixed.
std::vector<BYTE> CUsbClientConnection::BuildDeviceInfo(const NetDeviceRecord& d, DWORD flags,
                                                       const std::vector<DeviceClassTriple>& classes) {
  const size_t n = std::min<size_t>(classes.size(), 255);
  std::vector<BYTE> b(sizeof(DevInfoFixed), 0);
  DevInfoFixed f = {};
  f.hdr.dwKind = eCtrlDevInfo;
  // A whole device of which only interfaces are shared (state 9) is listed, so clients see
  // the parent of those interfaces, but not as available: a connect to it as a whole is
  // refused; its interfaces are the ones to connect.
  f.dwAvailable = (d.bShared && d.dwSharingState != 9) ? 1 : 0;
  f.nUniqId = d.nUniqId;
  f.wVid = d.wVid;
  f.wPid = d.wPid;
  f.wBcdDevice = d.wBcdDevice;
  std::memcpy(f.PortPath, &d.u64PortPath, 8);
  f.dwClientAddress = d.dwClientAddress;
  f.dwRuleFlags = (d.bForceDisconnect ? DWORD(eRuleForceDisconnect) : 0u) |
                  (d.bHasDevicePassword ? DWORD(eRuleDevicePassword) : 0u);
  f.bInterface = d.bInterface ? 1 : 0;
  f.nParentUniqId = d.bInterface ? d.nParentUniqId : 0xFFFFFFFFu;
  f.bInterfaceNumber = d.bInterface ? d.bInterfaceNumber : 0xFF;
  f.bClassCount = static_cast<BYTE>(n);
  if (d.bHasDevicePassword) std::memcpy(f.Challenge, d.Challenge, sizeof(f.Challenge));
  std::memcpy(b.data(), &f, sizeof(f));
  for (size_t i = 0; i < n; ++i) {
    b.push_back(classes[i].bClass);
    b.push_back(classes[i].bSubClass);
    b.push_back(classes[i].bProtocol);
  }
  AppendCstr(b, d.strSerial);
  AppendCstr(b, NetToUtf8(d.strDisplayName));
  if (flags & eHelloHolderName) AppendCstr(b, NetToUtf8(d.strHolderName));
  if (flags & eHelloTags) AppendTags(b, d.bHasTags, d.strTags);
  Put(b, 4, static_cast<DWORD>(b.size()));
  return b;
}

void CUsbClientConnection::StampDeviceChallenge(std::vector<BYTE>* pRecord) {
  if (pRecord->size() < sizeof(DevInfoFixed)) return;
  DevInfoFixed f;
  std::memcpy(&f, pRecord->data(), sizeof f);
  if (!(f.dwRuleFlags & eRuleDevicePassword)) return;
  std::array<BYTE, kChallengeSize> challenge;
  {
    std::lock_guard<std::mutex> lock(m_DeviceChallengeLock);
    auto it = m_DeviceChallenges.find(f.nUniqId);
    if (it == m_DeviceChallenges.end()) {
      FillRandom(challenge.data(), kChallengeSize);
      it = m_DeviceChallenges.emplace(f.nUniqId, challenge).first;
    }
    challenge = it->second;
  }
  std::memcpy(pRecord->data() + offsetof(DevInfoFixed, Challenge), challenge.data(),
              kChallengeSize);
}

BOOL CUsbClientConnection::GetDeviceChallenge(DWORD nUniqId, BYTE* pChallenge) const {
  std::lock_guard<std::mutex> lock(m_DeviceChallengeLock);
  auto it = m_DeviceChallenges.find(nUniqId);
  if (it == m_DeviceChallenges.end()) return FALSE;
  std::memcpy(pChallenge, it->second.data(), kChallengeSize);
  return TRUE;
}

BOOL CUsbClientConnection::SendDeviceInfo(const NetDeviceRecord& device) {
  std::vector<DeviceClassTriple> classes;
  if (m_core.pUsbEngine) m_core.pUsbEngine->CollectDeviceClasses(device.nUniqId, &classes);
  std::vector<BYTE> b = BuildDeviceInfo(device, m_dwFlags, classes);
  StampDeviceChallenge(&b);
  return Send(b.data(), static_cast<DWORD>(b.size()));
}

std::vector<BYTE> CUsbClientConnection::BuildDeviceUnavailable(DWORD nUniqId) {
  std::vector<BYTE> b = Header(eCtrlDevInfo, kDevUnavailableSize - kMessageHeaderSize);
  Put(b, offsetof(DevInfoFixed, nUniqId), nUniqId);
  return b;
}

BOOL CUsbClientConnection::SendDeviceUnavailable(DWORD nUniqId) {
  std::vector<BYTE> b = BuildDeviceUnavailable(nUniqId);
  return Send(b.data(), static_cast<DWORD>(b.size()));
}

std::vector<BYTE> CUsbClientConnection::BuildPortInfo(const NetPortRecord& p, DWORD flags,
                                                     const std::u16string& portName) {
  std::u16string name(portName.c_str());
  if (name.size() > 255) name.resize(255);
  std::vector<BYTE> b(sizeof(PortInfoFixed), 0);
  PortInfoFixed f = {};
  f.hdr.dwKind = eCtrlPortInfo;
  f.u64Location = p.u64Location;
  f.dwShared = p.dwShared;
  f.dwThird = p.dwThird;
  f.dwRuleFlags = p.dwRuleFlags;
  std::memcpy(b.data(), &f, sizeof(f));
  for (char16_t c : name) {
    b.push_back(static_cast<BYTE>(c));
    b.push_back(static_cast<BYTE>(c >> 8));
  }
  b.push_back(0);
  b.push_back(0);
  if (flags & eHelloTags) AppendTags(b, p.bHasTags, p.strTags);
  Put(b, 4, static_cast<DWORD>(b.size()));
  return b;
}

BOOL CUsbClientConnection::SendPortInfo(const NetPortRecord& port) {
  std::u16string name;
  if (!m_core.pSettings || !m_core.pSettings->GetPortName(port.u64Location, &name)) name.clear();
  std::vector<BYTE> b = BuildPortInfo(port, m_dwFlags, name);
  return Send(b.data(), static_cast<DWORD>(b.size()));
}

BOOL CUsbClientConnection::SendAllInfoForConnectDevice(
    DWORD nUniqId, const BYTE* pDeviceDescriptor,
    const std::vector<std::vector<BYTE>>& configurations,
    const std::vector<std::vector<BYTE>>& stringEntries, DWORD dwSpeed) {
  // First pass: measure, refusing what the one-byte counts and 16-bit sizes cannot carry.
  uint64_t size = sizeof(DevConnectAnswer);
  if (m_dwFlags & eHelloDevDescriptor) size += 18;
  if (m_dwFlags & eHelloConfigDescriptors) {
    if (configurations.size() > 255) return FALSE;
    size += 1;
    for (const auto& c : configurations) {
      if (c.size() > 0xFFFF) return FALSE;
      size += 2 + c.size();
    }
  }
  if (m_dwFlags & eHelloStringDescriptors) {
    if (stringEntries.size() > 255) return FALSE;
    size += 1;
    for (const auto& e : stringEntries) {
      if (e.size() < 4 || e[3] == 0 || e.size() < 3u + e[3]) return FALSE;
      size += 2 + 3 + e[3] + 2;
    }
  }
  if (m_dwFlags & eHelloDevSpeed) size += 4;
  if (size > 0xFFFFFFFFu) return FALSE;
  std::vector<BYTE> b;
  try {
    b.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    CZqLogger::Log(0, u"CUsbClientConnection::SendAllInfoForConnectDevice: can`t allocate buffer for "
                      u"device options, insufficient memory");
    return FALSE;
  }
  // Second pass: fill.
  DevConnectAnswer a = {{eCtrlDevConnect, static_cast<DWORD>(size)}, nUniqId, 0};
  std::memcpy(b.data(), &a, sizeof(a));
  size_t at = sizeof(a);
  if (m_dwFlags & eHelloDevDescriptor) {
    if (pDeviceDescriptor) std::memcpy(b.data() + at, pDeviceDescriptor, 18);
    at += 18;
  }
  if (m_dwFlags & eHelloConfigDescriptors) {
    b[at++] = static_cast<BYTE>(configurations.size());
    for (const auto& c : configurations) {
      Put(b, at, static_cast<WORD>(c.size()));
      at += 2;
      if (!c.empty()) std::memcpy(b.data() + at, c.data(), c.size());
      at += c.size();
    }
  }
  if (m_dwFlags & eHelloStringDescriptors) {
    b[at++] = static_cast<BYTE>(stringEntries.size());
    for (const auto& e : stringEntries) {
      const BYTE bLength = e[3];
      Put(b, at, static_cast<WORD>(bLength + 5));
      at += 2;
      std::memcpy(b.data() + at, e.data(), 3u + bLength);
      at += 3u + bLength;
      Put(b, at, static_cast<WORD>(0));
      at += 2;
    }
  }
  if (m_dwFlags & eHelloDevSpeed) {
    Put(b, at, dwSpeed);
    at += 4;
  }
  return Send(b.data(), static_cast<DWORD>(b.size()));
}

BOOL CUsbClientConnection::SendConnectAnswer(DWORD nUniqId, DWORD dwStatus) {
  DevConnectAnswer a = {{eCtrlDevConnect, sizeof(DevConnectAnswer)}, nUniqId, dwStatus};
  return Send(&a, sizeof(a));
}

std::vector<BYTE> CUsbClientConnection::BuildDeviceId(DWORD dwKind, DWORD nUniqId) {
  std::vector<BYTE> b = Header(dwKind, 4);
  Put(b, 8, nUniqId);
  return b;
}

static BOOL SendDeviceId(CUsbClientConnection* s, DWORD kind, DWORD nUniqId) {
  DeviceIdMessage m = {{kind, sizeof(DeviceIdMessage)}, nUniqId};
  return s->Send(&m, sizeof(m));
}
BOOL CUsbClientConnection::SendDeviceDisconnected(DWORD nUniqId) {
  return SendDeviceId(this, eCtrlDevDisconnect, nUniqId);
}
BOOL CUsbClientConnection::SendConnectDevRequest(DWORD nUniqId) {
  return SendDeviceId(this, eCtrlConnectDevRequest, nUniqId);
}
BOOL CUsbClientConnection::SendDisconnectDevRequest(DWORD nUniqId) {
  return SendDeviceId(this, eCtrlDisconnectDevRequest, nUniqId);
}

BOOL CUsbClientConnection::SendDeviceOptions(const BYTE* pBlock, DWORD dwSize, DWORD nUniqId) {
  if (dwSize > kMaxControlMessageSize) return TRUE;
  std::vector<BYTE> b = Header(eCtrlDevOptions, 4 + dwSize);
  Put(b, 8, nUniqId);
  if (dwSize) std::memcpy(b.data() + 12, pBlock, dwSize);
  Send(b.data(), static_cast<DWORD>(b.size()));
  return TRUE;
}

std::vector<BYTE> CUsbClientConnection::BuildIdentifyString(const std::u16string& text) {
  size_t n = PalStrLenW(text.c_str());
  n = std::min<size_t>(n, (kMaxControlMessageSize - 10) / 2);
  std::vector<BYTE> b = Header(eCtrlIdentifyString, static_cast<DWORD>(2 * n + 2));
  std::memcpy(b.data() + 8, text.data(), 2 * n);
  return b;
}

BOOL CUsbClientConnection::SendIdentifyString(const std::u16string& text) {
  if (!(m_dwFlags & eHelloIdentifyString)) return FALSE;
  std::vector<BYTE> b = BuildIdentifyString(text);
  return Send(b.data(), static_cast<DWORD>(b.size()));
}

// ============================================================================================
// Reading
// ============================================================================================

bool CUsbClientConnection::ReceiveWithPingTimeout(BYTE* pBuffer, DWORD dwOffset, DWORD dwCount) {
  if (dwCount == 0) return true;
  // The session's own receive with ping handling, under its read-ahead.
  struct Stream : INetStreamSource {
    CUsbClientConnection* s;
    bool ReceiveSome(BYTE* p, DWORD max, DWORD* got) override { return s->ReceiveSome(p, max, got); }
  } stream;
  stream.s = this;
  return m_ReadAhead.Receive(stream, pBuffer + dwOffset, dwCount);
}

bool CUsbClientConnection::ReceiveSome(BYTE* pBuffer, DWORD dwMax, DWORD* pdwGot) {
  *pdwGot = 0;
  for (;;) {
    DWORD now = GetTickCount();
    DWORD wait = 0xFFFFFFFFu;
    const DWORD tick = m_dwPingTick.load();
    const DWORD timeout = m_dwPingTimeout.load();
    if (m_bSmartPing.load()) {
      DWORD since = now - m_dwLastSendTick.load();
      wait = since >= tick ? 0 : tick - since;
    }
    wait = std::min(wait, timeout);
    DWORD error = ERROR_TIMEOUT;
    if (wait != 0) {
      DWORD len = dwMax;
      if (corvex::ReadAvailableWithin(m_hConn, pBuffer, &len, wait)) {
        if (len > 0) {
          *pdwGot = std::min(len, dwMax);
          m_dwLastRecvTick = GetTickCount();
          return true;
        }
      } else {
        error = GetLastError();
      }
    }
    if (error != ERROR_TIMEOUT) {
      CZqLogger::Log(1, u"Read thread: Read Error");
      m_bReceiveFailed = 1;
      return false;
    }
    now = GetTickCount();
    if (m_bSmartPing.load() && now - m_dwLastSendTick.load() >= m_dwPingTick.load() &&
        !Send(&kPingMessage, sizeof(kPingMessage))) {
      // The connection takes no writes: without this the next slice would wait 0 ms again
      // and the thread would spin until the ping time-out.
      CZqLogger::Log(1, u"Read thread: Read Error");
      m_bReceiveFailed = 1;
      return false;
    }
    if (now - m_dwLastRecvTick >= m_dwPingTimeout.load()) {
      CZqLogger::Log(1, u"Read thread: Ping timeout");
      m_bReceiveFailed = 1;
      return false;
    }
  }
}

namespace {
// The read thread's byte source: the session's own receive with ping handling.
class CSessionSource : public INetByteSource {
 public:
  explicit CSessionSource(CUsbClientConnection* s) : m_s(s) {}
  bool Receive(BYTE* p, DWORD offset, DWORD count) override {
    return m_s->ReceiveWithPingTimeout(p, offset, count);
  }

 private:
  CUsbClientConnection* m_s;
};
}  // namespace

DWORD CUsbClientConnection::ReadThreadProc(LPVOID p) {
  static_cast<CUsbClientConnection*>(p)->ReadThread();
  return 0;
}

void CUsbClientConnection::ReadThread() {
  m_bReadThreadDone = 0;
  m_dwLastRecvTick = GetTickCount();
  // Connections over the session proxy cannot hand back what has arrived early: they read
  // exactly what each message needs.
  m_ReadAhead.SetEnabled((m_hConn & QV_HANDLE_TCP) != 0);
  CZqLogger::Log(3, u"Read thread: starting, hConn=%p, ping timeout=%d, pingTick=%d", P(m_hConn),
                 m_dwPingTimeout.load(), m_dwPingTick.load());
  CSessionSource source(this);
  for (;;) {
    if (WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0) break;
    const CClientMessageReader::Result r = m_Reader.Next(source);
    if (r == CClientMessageReader::Result::kMalformed) {
      const MessageHeader& h = m_Reader.Header();
      CZqLogger::Log(0,
                     u"CUsbClientConnection::ReadThread: %s message (kind %u, length %u), closing "
                     u"connection %p",
                     m_Reader.LastCheck() == HeaderCheck::kTooShort ? u"too short" : u"oversized",
                     h.dwKind, h.dwLength, P(m_hConn));
      break;
    }
    if (r != CClientMessageReader::Result::kMessage) break;
    if (!DispatchMessage(m_Reader.Header(), source)) break;
  }
  m_Reader.Release();
  m_ReadAhead.Release();
  m_bReadThreadDone = 1;
  if (WaitForSingleObject(m_hevStop, 0) == WAIT_OBJECT_0) return;
  // The connection broke, timed out or sent something malformed: the engine ends the session
  // (and may delete this object before the call returns).
  CNetworkEngine* engine = m_pEngine;
  const ULONGLONG h = m_hConn;
  if (!engine) return;
  if (m_bCallback)
    engine->CloseCallbackConnection(h, 0);
  else
    engine->CloseConnection(h, 0);
}

bool CUsbClientConnection::DispatchMessage(const MessageHeader& hdr, INetByteSource& source) {
  const BYTE* b = m_Reader.Buffer();
  INetUsbEngine* usb = m_core.pUsbEngine;
  switch (hdr.dwKind) {
    case eCtrlPing:
      if (!m_bSmartPing.load()) Send(b, hdr.dwLength);
      break;
    case eCtrlDevConnect: {
      const DWORD uniq = Get<DWORD>(b + 8);
      CZqLogger::Log(2, u"CUsbClientConnection::ReadThread: eCtrlDevConnect nUniqId=%d", uniq);
      if (usb)
        usb->FinishConnectToDev(b + 8, this);
      else
        SendConnectAnswer(uniq, ConnectResultToStatus(6));
      break;
    }
    case eCtrlDevDisconnect: {
      const DWORD uniq = Get<DWORD>(b + 8);
      CZqLogger::Log(2, u"CUsbClientConnection::ReadThread: eCtrlDevDisconnect nUniqId=%d", uniq);
      if (usb) usb->OnDeviceDisconnected(uniq, this, TRUE);
      break;
    }
    case eCtrlUrb:
    case eCtrlUrbFlagged:
    case eCtrlUrbMassStorage: {
      const DWORD uniq = Get<DWORD>(b + 8);
      BOOL taken = FALSE;
      if (usb)
        taken = usb->OnDeviceUrb(uniq, b + 12, hdr.dwLength - 12, hdr.dwKind == eCtrlUrbFlagged,
                                 hdr.dwKind == eCtrlUrbMassStorage, this);
      if (!taken && !CClientMessageReader::Skip(source, uint64_t(hdr.dwLength) - kUrbMessagePrefixSize))
        return false;
      // The device's read of the rest failed: whatever of the message is still in the
      // connection would be taken for the next message, so the session ends here.
      if (m_bReceiveFailed.load()) return false;
      break;
    }
    case eCtrlCloseNotice:
      m_bCloseNotice = 1;
      break;
    case eCtrlSessionInfo:
      CZqLogger::Log(2, u"CUsbClientConnection::ReadThread: eCtrlSessionInfo");
      OnSessionInfo();
      break;
    case eCtrlVirtSetTroubleshooting:
      CZqLogger::Log(2, u"CUsbClientConnection::ReadThread: eCtrlVirtSetTroubleshooting");
      if (usb) usb->SetTroubleOptByVirtSide(Get<DWORD>(b + 8), b[12], b[14], b[13]);
      break;
    case eCtrlDevConnectState:
    case eCtrlDevDisconnectState: {
      const DWORD uniq = Get<DWORD>(b + 8);
      const bool connect = hdr.dwKind == eCtrlDevConnectState;
      CZqLogger::Log(2, connect ? u"CUsbClientConnection::ReadThread: eCtrlDevConnectState nUniqId=%d"
                                : u"CUsbClientConnection::ReadThread: eCtrlDevDisconnectState nUniqId=%d",
                     uniq);
      NotifyApiDeviceState(uniq, 0, Get<DWORD>(b + 12), 0, connect ? 1 : 0);
      break;
    }
    case eCtrlIdentifyString:
      CZqLogger::Log(2, u"CUsbClientConnection::ReadThread: eCtrlIdentifyString");
      SetUserDefinedString(hdr.dwLength);
      break;
    case eCtrlPingOptions: {
      DWORD tick = 0, timeout = 0;
      PingOptionsToMs(Get<DWORD>(b + 8), Get<DWORD>(b + 12), &tick, &timeout);
      m_bSmartPing = 1;
      m_dwPingTick = tick;
      m_dwPingTimeout = timeout;
      CZqLogger::Log(3, u"CUsbClientConnection::ReadThread: new ping options, ping timeout=%d, pingTick=%d",
                     m_dwPingTimeout.load(), m_dwPingTick.load());
      Send(&kPingMessage, sizeof(kPingMessage));
      break;
    }
    case eCtrlDevOptions: {
      const DWORD body = hdr.dwLength - sizeof(DevOptionsFixed);
      const DWORD valid = ValidFeatureRecordsLength(b + sizeof(DevOptionsFixed), body);
      if (valid != body)
        CZqLogger::Log(0, u"CUsbClientConnection::ReadThread: eCtrlDevOptions with a malformed feature "
                          u"record, %u of %u bytes taken",
                       valid, body);
      if (usb) usb->SetDeviceFeatures(b + 8, 4 + valid);
      break;
    }
    default:
      break;  // read whole and ignored
  }
  return true;
}

void CUsbClientConnection::OnSessionInfo() {
  ClientSessionInfo parsed;
  ParseSessionInfo(m_Reader.Buffer(), &parsed);
  {
    CNetCsLock lock(&m_csInfo);
    // The session id is never written after construction (other threads read it unlocked).
    m_SessionInfo.u64Value1 = parsed.u64Value1;
    m_SessionInfo.u64Value2 = parsed.u64Value2;
    std::memcpy(m_SessionInfo.szText1, parsed.szText1, sizeof(parsed.szText1));
    std::memcpy(m_SessionInfo.szText2, parsed.szText2, sizeof(parsed.szText2));
    std::memcpy(m_SessionInfo.szText3, parsed.szText3, sizeof(parsed.szText3));
  }
  ClientSessionInfoReport report;
  GetSessionInfo(&report);
  if (m_core.pApiServer) m_core.pApiServer->SendClientSessionInfo(report, 0);
}

void CUsbClientConnection::SetUserDefinedString(DWORD dwLength) {
  std::u16string s;
  if (!ParseIdentifyText(m_Reader.Buffer(), dwLength, &s)) {
    CZqLogger::Log(0, u"CUsbClientConnection::SetUserDefinedString: Incorrect string received");
    return;
  }
  {
    CNetCsLock lock(&m_csInfo);
    m_strUserDefined = s;
  }
  CZqLogger::Log(2, u"CUsbClientConnection::SetUserDefinedString: New nickname of the server(%p) - %s",
                 P(m_hConn), s);
  if (m_bCallback && m_pEngine) {
    PalStrCopyW(m_CallbackInfo.szName, 256, std::u16string_view(s).substr(0, 255));
    m_CallbackInfo.hConn = m_hConn;
    m_pEngine->UpdateCallbackInfo(&m_CallbackInfo);
  }
  if (m_core.pUsbEngine) {
    m_core.pUsbEngine->SendApiDeviceConnectedByClient(this);
    m_core.pUsbEngine->SendToAllNetClientDevicesConnectedByClient(this);
  }
}

// ============================================================================================
// Reports
// ============================================================================================

void CUsbClientConnection::GetSessionInfo(ClientSessionInfoReport* r) {
  std::memset(r, 0, sizeof(*r));
  CNetCsLock lock(&m_csInfo);
  r->nSessionId = m_SessionInfo.nSessionId;
  std::memcpy(r->szText1, m_SessionInfo.szText1, sizeof(r->szText1));
  std::memcpy(r->szText2, m_SessionInfo.szText2, sizeof(r->szText2));
  std::memcpy(r->szText3, m_SessionInfo.szText3, sizeof(r->szText3));
  r->dwEnded = 0;
}

LONG CUsbClientConnection::GetSessionId() const {
  return m_SessionInfo.nSessionId;  // never changes (-1)
}

DWORD CUsbClientConnection::NotifyApiDeviceState(DWORD nUniqId, DWORD dwType, DWORD dwValue,
                                                 DWORD dwExtra, DWORD dwConnected) {
  if (!m_core.pApiServer) return 0;
  const DWORD value = (dwType == 0 || dwType == 1) ? dwValue : 0;
  return m_core.pApiServer->SendDeviceConnectState(nUniqId, GetSessionId(), dwType, value, dwExtra,
                                                   dwConnected);
}

std::u16string CUsbClientConnection::GetClientDefinedString() const {
  CNetCsLock lock(const_cast<CRITICAL_SECTION*>(&m_csInfo));
  return m_strUserDefined;
}

DWORD CUsbClientConnection::GetSslDescription(WCHAR* pBuffer, DWORD cchCapacity) const {
  if (!m_SslVersion.bSslOn || !pBuffer || cchCapacity == 0) return 0;
  std::u16string text(m_SslVersion.szProtocolVersion);
  text += u' ';
  text += m_SslVersion.szCipherName;
  const DWORD needed = static_cast<DWORD>(PalStrLenW(m_SslVersion.szProtocolVersion) +
                                          PalStrLenW(m_SslVersion.szCipherName) + 16);
  PalStrCopyW(pBuffer, cchCapacity, text);
  return needed;
}
