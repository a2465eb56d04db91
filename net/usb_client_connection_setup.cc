// CUsbClientConnection: the set-up of a session (hello, optional TLS, the authentication
// passes), run by the constructor on the thread that took the connection.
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
// Handles are held as 64-bit integers, and this turns one into the pointer-sized value that %p in
// the log calls expects.
const void* P(ULONGLONG h) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(h)); }
}  // namespace

// ============================================================================================
// Set-up
// ============================================================================================

CUsbClientConnection::CUsbClientConnection(CNetworkEngine* pEngine, ULONGLONG hConn,
                                           ULONGLONG hListen, BOOL bCallback,
                                           CallbackInfo* pCallbackInfo)
    : m_pEngine(pEngine), m_core(pEngine ? pEngine->Core() : NetCoreServices{}),
      m_hListen(hListen), m_hConn(hConn), m_bCallback(bCallback ? 1 : 0) {
  // Both critical sections must exist before Setup runs, because Setup can throw and the catch
  // block below deletes them.
  InitializeCriticalSection(&m_csInfo);
  InitializeCriticalSection(&m_csQueue);
  // One clock serves the whole set-up. SetupRead and the TLS step both measure from this tick, so
  // time used by an early step is gone for the later ones: with a budget of 10000 ms and 7000 ms
  // spent on the hello, TLS would get 3000 ms.
  m_dwSetupStart = GetTickCount();
  if (pEngine) {
    m_dwSetupBudget = pEngine->GetSetupTimeoutMs();
    m_bOnCaller = pEngine->IsWorkOnCallerForTesting();
  }
  try {
    Setup(pCallbackInfo);
  } catch (...) {
    // C++ does not run the destructor of an object whose constructor throws, so the critical
    // sections have to be released here before the exception goes on.
    DeleteCriticalSection(&m_csQueue);
    DeleteCriticalSection(&m_csInfo);
    throw;
  }
  // Reached only when Setup has returned normally, so a session that failed its set-up is not
  // counted.
  ++s_nLive;
}

// Atomic because connections may be constructed on different threads at once.
std::atomic<LONG> CUsbClientConnection::s_nLive{0};

// Ends the set-up by throwing through NetThrow. Callers have no return after this call and rely on
// it not coming back. The callback record is filled only for a callback connection and only when
// there is a message; a null pszMessage leaves it untouched. dwCode is evaluated before the body
// runs, so a GetLastError() argument is read before the string copy can disturb it.
void CUsbClientConnection::FailSetup(CallbackInfo* pCallbackInfo, const char16_t* pszMessage,
                                     DWORD dwCode, const char16_t* pszText, int nLine) {
  if (m_bCallback && pCallbackInfo && pszMessage) {
    pCallbackInfo->nState = eCallbackFailed;
    PalStrCopyW(pCallbackInfo->szMessage, 256, pszMessage);
  }
  NetThrow(dwCode, u"QVConnection", nLine, pszText ? pszText : u"");
}

// TRUE does not mean the buffer is full: callers must compare *pdwGot with dwCount. FALSE means
// that nothing arrived at all. If 20 bytes are wanted and time runs out after 12, the result is
// TRUE with *pdwGot at 12; if it runs out at 0, the result is FALSE with ERROR_TIMEOUT.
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
    // len goes in as the room left in the buffer and comes back as the number of bytes received.
    DWORD len = dwCount - *pdwGot;
    if (!corvex::ReadAvailableWithin(m_hConn, p + *pdwGot, &len, wait)) {
      // A failure after some bytes is turned into a short read, so the error code reaches the
      // caller only when the buffer is still empty.
      const DWORD e = GetLastError();
      if (*pdwGot > 0) return TRUE;
      SetLastError(e);
      return FALSE;
    }
    // A successful read of no bytes ends the loop with what has been gathered, since going round
    // again would make no progress.
    if (len == 0) return TRUE;
    *pdwGot += len;
  }
  return TRUE;
}

// len comes back as the count written, and a partial write counts as a failure, so callers need
// only test the result.
BOOL CUsbClientConnection::SetupWrite(const void* pBuffer, DWORD dwCount) {
  DWORD len = dwCount;
  return QvWriteData(m_hConn, pBuffer, &len, 0) && len == dwCount;
}

// Uses the engine's generator when there is one and OpenSSL otherwise. RAND_bytes returns 1 only
// on success, and any other result throws, so that path cannot lead to a challenge being sent from
// an unfilled buffer.
void CUsbClientConnection::FillRandom(BYTE* p, DWORD n) {
  if (m_core.pUsbEngine) {
    m_core.pUsbEngine->RandomBytes(p, n);
  } else if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    NetThrow(ERROR_INTERNAL_ERROR, u"QVConnection", __LINE__, u"no random bytes");
  }
}

// The digest is SHA-1 over the challenge followed by the secret in UTF-8. Both ends must hash the
// same bytes in the same order, so changing the encoding or the order breaks authentication with
// existing clients. An empty secret leaves the challenge alone as the input. pDigest needs room
// for the 20 bytes of a SHA-1 result.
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
  // The UTF-8 copy holds the secret in clear. OPENSSL_cleanse is used because a compiler may drop
  // a plain memset on a buffer about to die.
  OPENSSL_cleanse(utf8.data(), utf8.size());
}

// The steps follow the order of messages on the wire, so they cannot be rearranged without
// changing the protocol. Any failure leaves by exception, and a normal return means that the
// session is ready. m_bCallback decides the service's role in authentication: it checks the client
// on an ordinary connection and proves itself to the client on a callback.
void CUsbClientConnection::Setup(CallbackInfo* pCallbackInfo) {
  // 1. Fields and addresses.
  if (m_bCallback && pCallbackInfo) m_CallbackInfo = *pCallbackInfo;
  QvGetTcpConnectionInfo(m_hConn, &m_dwLocalAddr, nullptr, &m_dwPeerAddr, nullptr);
  m_sLogSource = NetHostText(m_dwPeerAddr);
  CZqLogger::Log(kLogDebug, u"CUsbClientConnection: Start initialisation, hConn=%p", P(m_hConn));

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
  // The raw four bytes are kept for the mismatch log, while the decoded number is used for the
  // comparison. Both must be taken before the answer overwrites the field.
  DWORD clientProtocolLe = 0;
  std::memcpy(&clientProtocolLe, hello.ProtocolNumber, 4);
  const DWORD clientFlags = hello.dwFlags;
  PutProtocolNumber(hello.ProtocolNumber, kProtocolVersion);
  // Clearing the whole field first keeps the tail of the client's version text out of the answer
  // when ours is shorter.
  std::memset(hello.szVersion, 0, sizeof(hello.szVersion));
  std::memcpy(hello.szVersion, kProgramVersionText, sizeof(kProgramVersionText));

  // 4. Ping.
  if (clientFlags & eHelloPing) {
    // These values stand when there is no settings service to replace them.
    DWORD tick = 15000, timeout = 45000;
    if (m_core.pSettings) m_core.pSettings->GetPingOptions(&tick, &timeout);
    m_dwPingTick = tick;
    m_dwPingTimeout = timeout;
    m_bSmartPing = (clientFlags & eHelloSmartPing) ? 1 : 0;
    CZqLogger::Log(kLogDebug, m_bSmartPing ? u"CUsbClientConnection: client support smart ping"
                                   : u"CUsbClientConnection: client support ping");
  } else {
    CZqLogger::Log(kLogDebug, u"CUsbClientConnection: client not support ping");
    // Without ping support both values are set to the largest DWORD rather than left at their
    // earlier contents.
    m_dwPingTick = 0xFFFFFFFFu;
    m_dwPingTimeout = 0xFFFFFFFFu;
  }

  // 5. Password rule.
  bool passwordRequired = false;
  std::u16string password;
  if (m_bCallback) {
    // Copies at most 255 characters, so a text of 300 would be cut to 255. On a callback there is
    // no separate switch: any non-empty password makes one required.
    password.assign(m_CallbackInfo.szPassword,
                    PalStrLenW(m_CallbackInfo.szPassword) > 255 ? 255
                                                                : PalStrLenW(m_CallbackInfo.szPassword));
    passwordRequired = !password.empty();
  } else {
    PasswordSettings ps = {};
    if (m_pEngine) m_pEngine->GetPasswordSettings(&ps);
    // Terminates the text before the assignment below, which reads up to the first zero and could
    // otherwise run past the array.
    ps.Password[255] = 0;
    // The switch alone decides here, so a password can be required even when its text is empty.
    passwordRequired = ps.UsePassword != 0;
    password = ps.Password;
    // Clears the stack copy; from here the secret is held in the local string until the second
    // pass is over.
    OPENSSL_cleanse(&ps, sizeof(ps));
  }
  // This only logs. The answer still goes out, and an ordinary connection is refused later, after
  // TLS and the first pass.
  if (passwordRequired && !(clientFlags & eHelloPassword))
    LogFromPeer(kLogError,
                u"CUsbClientConnection: client not used password, but password required.");

  // 6. Client capabilities kept in the session.
  m_bInterruptCfg = (clientFlags & eHelloInterruptConfig) ? 1 : 0;
  // These capabilities come from what the client announced, not from the answer flags built below.
  m_bFullPipeEntries = (clientFlags & eHelloFullPipeEntries) ? 1 : 0;
  m_bBatchedInterrupt = (clientFlags & eHelloBatchedInterrupt) ? 1 : 0;
  CZqLogger::Log(kLogInfo, m_bInterruptCfg ? u"CUsbClientConnection: client support interrupt config."
                                    : u"CUsbClientConnection: client not support interrupt config.");

  // 7. Answer flags.
  const bool sslEnabled = m_pEngine && m_pEngine->IsSslEnabled();
  // Starts from the client's bits that the mask lets through. The password and interrupt bits may
  // then be added, while the SSL bit is set or cleared purely by the service's own setting,
  // whatever the client sent.
  DWORD flags = clientFlags & HelloFlagsMask;
  if (passwordRequired) flags |= eHelloPassword;
  if (sslEnabled)
    flags |= eHelloSsl;
  else
    flags &= ~static_cast<DWORD>(eHelloSsl);
  if (m_core.pSettings && m_core.pSettings->GetInterruptCfg()) flags |= eHelloInterruptConfig;
  flags |= eHelloFromServer;
  // The session keeps the flags that were answered, not those that were asked for.
  m_dwFlags = flags;
  hello.dwFlags = flags;

  // 8. The answer goes out before the protocol check, so a client of another version still
  // learns ours.
  const BOOL wrote = SetupWrite(&hello, sizeof(hello));
  // Saved at once, because the protocol check and its logging come before the code is used and may
  // change the last error.
  const DWORD writeError = GetLastError();

  // 9. Protocol check.
  if (clientProtocol != kProtocolVersion) {
    // Since this comes before the test of the write, a client with another version is reported as
    // a mismatch even if the answer could not be delivered.
    LogFromPeer(kLogError,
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
    LogFromPeer(kLogError, u"CUsbClientConnection: SSL disable, but required by client.");
    FailSetup(pCallbackInfo, u"SSL is disabled, but client required it", GetLastError(),
              nullptr, __LINE__);
  }
  if (flags & eHelloSsl) {
    CZqLogger::Log(kLogInfo, u"CUsbClientConnection: server used SSL");
    CertificateSettings cs = {};
    // The engine pointer needs no test here: the SSL bit is in flags only if sslEnabled was true,
    // and that requires an engine.
    m_pEngine->GetSslSettings(&cs);
    auto params = std::make_unique<SslParameters>();
    // Options not set below stay as empty paths and switched-off flags.
    std::memset(params.get(), 0, sizeof(SslParameters));
    PalStrCopyW(params->szCertificateFile, 260, cs.PathToSrvCert);
    PalStrCopyW(params->szPrivateKeyFile, 260, cs.PathToSrvPrivateKey);
    // Checking revocation implies verifying the peer. With only eCertCheckRevocation in UseMask,
    // the authority file is still passed and bVerifyPeer is still set to 1.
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
    // With no time left the handshake is not started, and the timeout code is set by hand because
    // no call has failed to set one.
    if (left == 0 || !corvex::SslEnableWithin(m_hConn, params.get(), left)) {
      if (left == 0) SetLastError(ERROR_TIMEOUT);
      LogFromPeer(kLogError, u"CUsbClientConnection: Error enable SSL.");
      FailSetup(pCallbackInfo, u"Error of enable SSL", GetLastError(), nullptr, __LINE__);
    }
    if (verifyPeer && !ReadPeerCertificateCN())
      LogFromPeer(kLogError, u"CUsbClientConnection: Error get client certificate CommonName SSL.");
    if (!QvSslGetVersion(m_hConn, &m_SslVersion)) {
      LogFromPeer(kLogError, u"CUsbClientConnection: Error get SSL version.");
      m_SslVersion.bSslOn = 1;  // the handshake succeeded: the session runs under TLS
    }
  }

  // 12. First pass with the handshake text.
  SetHandshakeString();
  // Each char is widened to one UTF-16 unit. For plain ASCII, ComputeDigest's conversion to UTF-8
  // gives the original bytes back.
  std::u16string handshake(m_szHandshake.begin(), m_szHandshake.end());
  if (m_bCallback)
    DoClientSideAuthentication(handshake, pCallbackInfo);
  else
    DoServerSideAuthentication(handshake);

  // 13 / 14. Second pass.
  const bool clientPassword = (clientFlags & eHelloPassword) != 0;
  const bool answerPassword = (flags & eHelloPassword) != 0;
  // The second pass runs only when the client's flags and the answer both carry the password bit.
  // If just one side has it, the outcome depends on the direction: an ordinary connection fails
  // when only the service requires a password, a callback fails when only the client does, and the
  // other two cases are logged and let through.
  if (!m_bCallback) {
    if (answerPassword && clientPassword) {
      DoServerSideAuthentication(password);
    } else if (answerPassword) {
      LogAuthFailure(u"DoServerSideAuthentication: Server requires password authentication.");
      FailSetup(pCallbackInfo, nullptr, GetLastError(),
                u"client does not use password authorization, but required", __LINE__);
    } else if (clientPassword) {
      CZqLogger::Log(kLogInfo, u"DoServerSideAuthentication: The password is specified but the server "
                        u"does not require authentication!");
    }
  } else {
    if (clientPassword && answerPassword) {
      // On a callback the service answers the client's challenge with the password from the
      // callback record.
      DoClientSideAuthentication(password, pCallbackInfo);
    } else if (clientPassword) {
      CZqLogger::Log(kLogInfo, u"DoClientSideAuthentication: Callback client requires password authentication.");
      FailSetup(pCallbackInfo, u"Client requires password authentication", GetLastError(),
                u"Client requires password authentication", __LINE__);
    } else if (answerPassword) {
      LogFromPeer(kLogError,
                  u"DoServerSideAuthentication: Client not require password authentication.");
    }
  }
  std::fill(password.begin(), password.end(), u'\0');

  // 15.
  CZqLogger::Log(kLogDebug, u"CUsbClientConnection: Connection initialisation finished");
}

// The text acts as the shared secret of the first pass, so both ends must hold the same one.
void CUsbClientConnection::SetHandshakeString() {
  m_szHandshake = m_pEngine ? m_pEngine->GetHandshakeText() : std::string(kDefaultHandshakeText);
}

// Asks for the size first and then for the text. The size is taken as bytes and halved to get
// UTF-16 units, so 24 bytes give room for 12. On FALSE, m_pPeerCN keeps its earlier value.
BOOL CUsbClientConnection::ReadPeerCertificateCN() {
  DWORD needed = 0;
  QvSslGetPeerCertificateCN(m_hConn, nullptr, 0, &needed);
  // Zero means there is no name to read, and the upper limit of 64 KiB bounds the allocation
  // below.
  if (needed == 0 || needed > 64 * 1024) return FALSE;
  DWORD chars = needed / 2;
  std::u16string text(chars, u'\0');
  DWORD again = needed;
  if (!QvSslGetPeerCertificateCN(m_hConn, text.data(), chars, &again)) return FALSE;
  // Cuts at the first zero, so that the terminator and any unused room do not become part of the
  // stored name.
  text.resize(PalStrLenW(text.c_str()));
  m_pPeerCN = std::make_unique<std::u16string>(std::move(text));
  return TRUE;
}

// The exchange is challenge out, digest in, one status byte out, where 0 is success and 1 a wrong
// secret. A normal return means the client knew the secret; everything else throws. Each call
// draws a new challenge, so the digest from the first pass is of no use in the second.
void CUsbClientConnection::DoServerSideAuthentication(const std::u16string& secret) {
  // 1, 2. The challenge.
  FillRandom(m_Challenge, kChallengeSize);
  if (!SetupWrite(m_Challenge, kChallengeSize)) {
    LogAuthFailure(u"DoServerSideAuthentication: Error writing challenge.");
    NetThrow(GetLastError(), u"QVConnection", __LINE__, u"error writing challenge");
  }
  // 3. The digest we expect.
  BYTE expected[kDigestSize];
  ComputeDigest(m_Challenge, secret, expected);
  // 4. The client's digest.
  BYTE answer[kDigestSize] = {};
  DWORD got = 0;
  if (!SetupRead(answer, kDigestSize, &got)) {
    // Taken first, since the cleansing and logging that follow could replace the last error.
    DWORD e = GetLastError();
    OPENSSL_cleanse(expected, sizeof(expected));
    LogAuthFailure(u"DoServerSideAuthentication: Error reading digest.");
    NetThrow(e, u"QVConnection", __LINE__, u"error reading digest");
  }
  // A short digest ends the session before the comparison, without a pause or a status byte.
  if (got < kDigestSize) {
    OPENSSL_cleanse(expected, sizeof(expected));
    LogAuthFailure(u"DoServerSideAuthentication: Wrong digest size.");
    NetThrow(kErrorIncorrectSize, u"QVConnection", __LINE__, u"wrong digest size");
  }
  // 5. Constant-time comparison; a wrong answer is told only after a pause.
  BYTE status = CRYPTO_memcmp(answer, expected, kDigestSize) == 0 ? 0 : 1;
  OPENSSL_cleanse(expected, sizeof(expected));
  // The pause comes before the status byte, so the client waits for its refusal, and this set-up
  // thread waits with it.
  if (status == 1) Sleep(m_pEngine ? m_pEngine->GetFailedLoginDelayMs() : kFailedLoginDelayMs);
  const BOOL wrote = SetupWrite(&status, 1);
  // Read straight after the write, before logging can change it, and used by both failure branches
  // below.
  const DWORD e = GetLastError();
  // 6, 7.
  if (status == 1) {
    LogAuthFailure(u"DoServerSideAuthentication: Password incorrect.");
    NetThrow(e, u"QVConnection", __LINE__, u"incorrect password");
  }
  if (!wrote) {
    LogAuthFailure(u"DoServerSideAuthentication: Error writing password status.");
    NetThrow(e, u"QVConnection", __LINE__, u"error writing password status");
  }
  m_dwLastSendTick = GetTickCount();
}

// The mirror of DoServerSideAuthentication: it reads the challenge, sends the digest and reads the
// status byte. The order of reads and writes must match that method's exactly, or both ends wait
// for each other.
void CUsbClientConnection::DoClientSideAuthentication(const std::u16string& secret,
                                                      CallbackInfo* pCallbackInfo) {
  // Takes the last error before logging or copying can change it, fills the callback record if
  // there is one, and throws. The code after each call counts on it not returning.
  auto fail = [&](const char16_t* log, const char16_t* message, const char16_t* text, int line) {
    DWORD e = GetLastError();
    CZqLogger::Log(kLogInfo, log);
    if (pCallbackInfo) {
      pCallbackInfo->nState = eCallbackFailed;
      PalStrCopyW(pCallbackInfo->szMessage, 256, message);
    }
    NetThrow(e, u"QVConnection", line, text);
  };
  DWORD got = 0;
  if (!SetupRead(m_Challenge, kChallengeSize, &got) || got < kChallengeSize) {
    // SetupRead reports a partial challenge as TRUE, so a size error is set here for the handler
    // to pick up.
    if (got != 0 && got < kChallengeSize) SetLastError(kErrorIncorrectSize);
    fail(u"DoClientSideAuthentication: Error reading challenge.", u"Error of authentication",
         u"error reading challenge", __LINE__);
  }
  BYTE digest[kDigestSize];
  ComputeDigest(m_Challenge, secret, digest);
  const BOOL wrote = SetupWrite(digest, kDigestSize);
  // Done before the result is tested, so the digest is wiped on the failure path too.
  OPENSSL_cleanse(digest, sizeof(digest));
  if (!wrote)
    fail(u"DoClientSideAuthentication: Error writing digest.", u"Error of authentication",
         u"error writing digest", __LINE__);
  m_dwLastSendTick = GetTickCount();
  // The zero start value equals the success code, so the test of got below matters: without it, a
  // status byte that never came would pass as acceptance.
  BYTE status = 0;
  if (!SetupRead(&status, 1, &got) || got < 1)
    fail(u"DoClientSideAuthentication: Error reading password status.",
         u"Error of authentication", u"error reading password status", __LINE__);
  // The service sends only 0 or 1, and 1 is the refusal.
  if (status == 1)
    fail(u"DoClientSideAuthentication: Incorrect password", u"Incorrect password",
         u"incorrect password", __LINE__);
}
