// What the network layer calls in the service core: the USB engine (devices, URBs, the
// crypto of the authentication), the service's settings and the API pipe server. The core
// implements these interfaces and hands them to CNetworkEngine; tests give small fakes.
//
// Lock order seen from here: the USB engine's device-map lock, then the engine's session-map
// mutex, then one session's send mutex. The USB engine may call session senders while it holds
// its device-map lock; the network layer never calls the USB engine while it holds the
// session-map mutex or a send mutex.
#pragma once

#include <string>
#include <vector>

#include "net/net_records.h"
#include "pal/types.h"

class CUsbClientConnection;

// A (class, subclass, protocol) triple of a device or interface.
struct DeviceClassTriple {
  BYTE bClass;
  BYTE bSubClass;
  BYTE bProtocol;
};

// Everything a device record carries, as the USB engine reads it from its device.
struct NetDeviceRecord {
  DWORD nUniqId = 0;
  BOOL bShared = FALSE;        // the device's shared flag
  DWORD dwSharingState = 0;    // 9 = partly shared (counts as available)
  WORD wVid = 0;
  WORD wPid = 0;
  WORD wBcdDevice = 0;
  ULONGLONG u64PortPath = 0;   // one byte per hub tier
  DWORD dwClientAddress = 0xFFFFFFFFu;  // IPv4 of the holder, -1 when none
  BOOL bForceDisconnect = FALSE;        // the applied rule allows taking the device over
  BOOL bHasDevicePassword = FALSE;      // the applied rule has a device password
  BYTE Challenge[20] = {};              // the device's challenge, with a device password
  BOOL bInterface = FALSE;              // an interface instance
  DWORD nParentUniqId = 0xFFFFFFFFu;    // -1 for a whole device
  BYTE bInterfaceNumber = 0xFF;         // 0xFF for a whole device
  std::string strSerial;                // 8-bit
  std::u16string strDisplayName;
  std::u16string strHolderName;         // the holder's identify text
  BOOL bHasTags = FALSE;                // the applied rule has a tag text
  std::u16string strTags;               // CUsbEngine::GetRuleTagsText of the applied rule
  const CUsbClientConnection* pHolder = nullptr;  // the session that holds the device
};

// One USB port record of the engine's port list.
struct NetPortRecord {
  ULONGLONG u64Location = 0;
  DWORD dwShared = 0;           // the port's rule shares the port
  DWORD dwRuleFlags = 0;        // 0x1 ForceDisconnect, 0x2 device password
  DWORD dwThird = 0xFFFFFFFFu;  // -1 as the engine fills it
  BOOL bHasTags = FALSE;
  std::u16string strTags;
};

// Who holds a device (GetDeviceClientAddress); the values are the API result codes of the
// disconnect command.
enum class DeviceHolder : DWORD { kHeld = 0, kNoSuchDevice = 5, kNoHolder = 20 };

// The USB engine as the sessions and the network engine use it.
class INetUsbEngine {
 public:
  virtual ~INetUsbEngine() = default;

  // A client's connect request: pRequest is the payload from offset 8 (u32 uniqId, then the
  // 20-byte device-password answer). The engine answers the client itself
  // (CUsbClientConnection::SendConnectAnswer with ConnectResultToStatus of its result, or
  // SendAllInfoForConnectDevice). Runs on the session's read thread. TRUE when the device
  // was found.
  virtual BOOL FinishConnectToDev(const BYTE* pRequest, CUsbClientConnection* pConnection) = 0;
  // The client released the device (or its session ends).
  virtual void OnDeviceDisconnected(DWORD nUniqId, CUsbClientConnection* pConnection,
                                    BOOL bNotify) = 0;
  // A URB message: pUrbHeader is the 34-byte URB header, dwLength the message length minus
  // 12. The device reads the rest of the message (dwLength - 34 bytes) itself through
  // CUsbClientConnection::ReceiveWithPingTimeout of pConnection. FALSE when no device has
  // the uniqId or the device is not held by pConnection (a client may not submit URBs to a
  // device another client holds): the read thread then drops the rest of the message.
  virtual BOOL OnDeviceUrb(DWORD nUniqId, const BYTE* pUrbHeader, DWORD dwLength,
                           BOOL bFlagged, BOOL bMassStorage, CUsbClientConnection* pConnection) = 0;
  virtual void SetTroubleOptByVirtSide(DWORD nUniqId, BYTE bCachingLevel, BYTE bSetFirstConfig,
                                       BYTE bResetPortPower) = 0;
  // Device options: u32 uniqId, then whole feature records (already checked: each holds its
  // head and ends inside the block).
  virtual void SetDeviceFeatures(const BYTE* pData, DWORD dwLength) = 0;
  // The device list of a starting session: under the locks under which every change of a
  // device or port is announced, queues every shared device and every shared port for the
  // session (CUsbClientConnection::PostDeviceInfo, PostPortInfo) and then calls its
  // FinishDeviceList, so that each change is either in the list or reaches the session after
  // it, never both and never neither. FALSE at the first record that cannot be queued.
  virtual BOOL SendAllDevicesToClient(CUsbClientConnection* pConnection) = 0;
  // Sends the computer alias to the session (CUsbClientConnection::SendIdentifyString).
  virtual void SendAliasToClients(CUsbClientConnection* pConnection) = 0;
  // Releases every device the session holds (the session is closing).
  virtual void DisconnectClientDevices(CUsbClientConnection* pConnection) = 0;
  virtual void CollectDeviceClasses(DWORD nUniqId, std::vector<DeviceClassTriple>* pOut) = 0;
  virtual BOOL SendApiDeviceConnectedByClient(CUsbClientConnection* pConnection) = 0;
  virtual BOOL SendToAllNetClientDevicesConnectedByClient(CUsbClientConnection* pConnection) = 0;
  // SHA-1 over the 20 challenge bytes followed by the secret.
  virtual void Sha1Digest(const BYTE* pChallenge, const BYTE* pSecret, DWORD dwSecretLength,
                          BYTE* pDigest) = 0;
  // Cryptographically strong random bytes.
  virtual void RandomBytes(BYTE* pBuffer, DWORD dwCount) = 0;
  // IPv4 of the device's holder or -1; *pResult says which.
  virtual DWORD GetDeviceClientAddress(DWORD nUniqId, DeviceHolder* pResult) = 0;
  virtual BOOL HasDevice(DWORD nUniqId) = 0;
  // Non-zero: the listen port is in use.
  virtual void SetTcpPortState(DWORD dwState) = 0;
};

// What a peer can make the network layer hold, from the service key (REG_DWORD values; an
// absent value, or 0 where 0 makes no sense, leaves the default).
struct NetLimits {
  // "MaxSetupsPerAddress": connections of one source address in set-up (before their login
  // is through); more from that address are refused, so one host cannot fill the set-up table.
  DWORD dwMaxSetupsPerAddress = 8;
  // "MaxSessions": client sessions of accepted connections; over it a new connection is closed.
  DWORD dwMaxSessions = 256;
  // "MaxSessionsPerAddress": sessions of one source address; a login from an address that
  // holds them is refused, so one host cannot take every session slot.
  DWORD dwMaxSessionsPerAddress = 32;
  // "MaxCallbacks": callback connection entries; an add over it fails.
  DWORD dwMaxCallbacks = 64;
  // "SessionInfoInterval" (ms): a client's session information reaches the API clients at
  // most once per interval; the newest one follows when the interval is over. 0: every time.
  DWORD dwSessionInfoIntervalMs = 1000;
};

// The service's settings (its service key) as the network layer reads and writes them. Each
// call opens the key, reads or writes one group of values and closes it.
class INetSettings {
 public:
  virtual ~INetSettings() = default;
  // "PortNumber" (REG_DWORD); FALSE (port unchanged) when absent.
  virtual BOOL GetPortNumber(WORD* pPort) = 0;
  // "PortName" under "PortNames\Port<location in hex>"; FALSE when absent.
  virtual BOOL GetPortName(ULONGLONG u64Location, std::u16string* pName) = 0;
  // "PingTick" and "PingTimeout" (seconds) as milliseconds; 15000 and 45000 when absent.
  virtual void GetPingOptions(DWORD* pdwTickMs, DWORD* pdwTimeoutMs) = 0;
  virtual void SetPingOptions(DWORD dwTickSeconds, DWORD dwTimeoutSeconds) = 0;
  virtual BOOL GetInterruptCfg() = 0;
  // "UsePassword" and "Password"; TRUE when both were read. The stored password is kept
  // protected; this returns it usable.
  virtual BOOL GetPassword(PasswordSettings* pSettings) = 0;
  // Writes "UsePassword" always, and "Password" when it has 1 to 255 characters. TRUE when
  // written.
  virtual BOOL SetPassword(const PasswordSettings& settings) = 0;
  virtual BOOL GetCertificates(CertificateSettings* pSettings) = 0;
  virtual BOOL SetCertificates(const CertificateSettings& settings) = 0;
  // "HandshakeText": the 20-character text of the first authentication pass; FALSE when
  // absent (the built-in default applies).
  virtual BOOL GetHandshakeText(std::string* pText) = 0;
  // The callback connection entries ("NumOfCallbacks", "CallbackInfo" under
  // "Callback\Clallback%d"). Load appends every readable entry with its index as id, state 7,
  // and the stored callback id, host, port, callback message, password flag and password
  // (usable); TRUE when the service key could be opened, also with no entries. Save replaces
  // the stored entries by every entry not in state 6 (the password kept protected); TRUE when
  // written. A store that keeps no entries answers FALSE.
  // The limits above; values that are not stored keep what *pLimits holds.
  virtual void GetNetLimits(NetLimits* pLimits) { (void)pLimits; }
  virtual BOOL LoadCallbacks(std::vector<CallbackInfo>* pList) {
    (void)pList;
    return FALSE;
  }
  virtual BOOL SaveCallbacks(const std::vector<CallbackInfo>& list) {
    (void)list;
    return FALSE;
  }
};

// The API pipe server: reports to every connected API client.
class INetApiServer {
 public:
  virtual ~INetApiServer() = default;
  virtual DWORD SendClientSessionInfo(const ClientSessionInfoReport& report, DWORD dwEnded) = 0;
  virtual DWORD SendDeviceConnectState(DWORD nUniqId, LONG nSessionId, DWORD dwType,
                                       DWORD dwValue, DWORD dwExtra, DWORD dwConnected) = 0;
  // Notification of the TCP port state to all API clients (when it is non-zero).
  virtual void SendTcpPortState() = 0;
  virtual DWORD SendCallbackInfo(const CallbackInfo& info) = 0;
};

// The core objects the network layer reaches; null members do not exist (yet).
struct NetCoreServices {
  INetUsbEngine* pUsbEngine = nullptr;
  INetSettings* pSettings = nullptr;
  INetApiServer* pApiServer = nullptr;
};

// The handshake text both the service and the remote client program hold, used when the
// service key has no "HandshakeText".
constexpr char kDefaultHandshakeText[] = "KelvardUsbShareV6.3!";
static_assert(sizeof(kDefaultHandshakeText) == 21);
