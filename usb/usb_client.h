// IUsbDeviceClient: what a shared device needs of the protocol session of the client that has
// attached it. The network layer's session implements it; the USB layer never includes the
// network layer, and tests give a fake.
//
// Contract for every call: the device calls these while it holds its connection lock (which
// only guards the client pointer, so a detach waits for the call to end) and never while it
// holds its device lock. One exception: the rest of a refused or cut-short URB message is read
// off the calling session's own connection after both locks are released, so a detach never
// waits on a slow client and the caller's stream stays in step. Every sender writes one whole
// message under the session's own send mutex and returns FALSE when the write failed (the
// session is then on its way out). The device's URB thread sends its answers without the
// connection lock: every detach joins that thread before it lets go of the client.
#pragma once

#include <string>
#include <vector>

#include "pal/types.h"

class IUsbDeviceClient {
 public:
  virtual ~IUsbDeviceClient() = default;

  // A prepared message (header with kind and length already written): a URB answer (kind 6
  // or 7), an isochronous IN batch (21) or a mass-storage answer (18).
  virtual BOOL SendUrbPacket(const void* pBuffer, DWORD dwLength) = 0;
  // Several prepared messages, in this order and none interleaved with another sender's, as
  // few writes as the session can make of them (the URB thread's answers of one wake).
  // FALSE: a write failed; what was not written is lost with the connection.
  struct UrbPacket {
    const void* pBuffer;
    DWORD dwLength;
  };
  virtual BOOL SendUrbPackets(const UrbPacket* pPackets, DWORD dwCount) {
    for (DWORD i = 0; i < dwCount; ++i)
      if (!SendUrbPacket(pPackets[i].pBuffer, pPackets[i].dwLength)) return FALSE;
    return TRUE;
  }
  // The same, on a thread that must never wait for this client (a backend's own thread that
  // completes the transfers of every device): what the connection does not take at once is
  // queued, in order, behind nothing but earlier answers. The default is for clients that
  // never make a sender wait.
  virtual BOOL SendUrbPacketsNoWait(const UrbPacket* pPackets, DWORD dwCount) {
    return SendUrbPackets(pPackets, dwCount);
  }
  // Whether SendUrbPacketsNoWait may queue more now: false while the answers queued for a
  // client that reads slowly are over its budget; the device's URB thread, which may wait,
  // then sends instead.
  virtual bool HasRoomForQueuedAnswers() const { return true; }
  // Exactly dwCount bytes of the message being read into pBuffer + dwOffset, pinging and
  // timing out as the session's ping values say. Only on the session's read thread, while
  // it is inside the device's URB submission. false: the connection broke or timed out (the
  // read thread then ends the session).
  virtual bool ReceiveWithPingTimeout(BYTE* pBuffer, DWORD dwOffset, DWORD dwCount) = 0;

  // eCtrlDevDisconnect with the uniqId: the device ended the attachment.
  virtual BOOL SendDeviceDisconnected(DWORD nUniqId) = 0;
  // eCtrlDevOptions: the client features the device took, as whole records back to back.
  virtual BOOL SendDeviceOptions(const BYTE* pBlock, DWORD dwSize, DWORD nUniqId) = 0;
  // The connect answer with everything the client needs to build the device: the 18-byte
  // device descriptor, each configuration descriptor whole, each string entry as a 3-byte
  // head (u8 index, u16 language id) followed by the string descriptor, and the speed code.
  virtual BOOL SendAllInfoForConnectDevice(DWORD nUniqId, const BYTE* pDeviceDescriptor,
                                           const std::vector<std::vector<BYTE>>& configurations,
                                           const std::vector<std::vector<BYTE>>& stringEntries,
                                           DWORD dwSpeed) = 0;

  // The session's hello answer flags (eHello* bits: 0x100 interrupt configuration, 0x400
  // 12-byte pipe entries, 0x800 batched interrupt answers). The answer word is the service's:
  // it says what the service offers, not what the client reads.
  virtual DWORD GetFlags() const = 0;
  // Whether the client's own hello carried 0x100: only then can it read kind-7 answers.
  virtual BOOL SupportsInterruptConfig() const = 0;
  // The challenge this session was sent in the record of device nUniqId (made for this
  // session, so a digest taken from one session proves nothing on another). FALSE: the
  // session was sent no challenge for that device.
  virtual BOOL GetDeviceChallenge(DWORD nUniqId, BYTE* pChallenge) const = 0;
  // Reports about the holder, read under the device's connection lock.
  virtual DWORD GetPeerAddress() const = 0;  // IPv4, host order as the session keeps it
  virtual std::u16string GetClientDefinedString() const = 0;
  virtual BOOL IsSslEnabled() const = 0;
  // "%s %s" (TLS version and cipher), at most cchCapacity - 1 characters; the length.
  virtual DWORD GetSslDescription(WCHAR* pBuffer, DWORD cchCapacity) const = 0;
  // Common name of the client's certificate; empty when none.
  virtual std::u16string GetCertificateCN() const = 0;
  // Who the client is in the log (its address as text): the lines its messages cause are
  // limited by this source (usbsupport::LogFrom). Fixed for the client's life; any thread.
  virtual const char16_t* GetLogSource() const = 0;
};

// Hello flags the device reads from GetFlags().
constexpr DWORD kUsbClientInterruptConfig = 0x100;
constexpr DWORD kUsbClientFullPipeEntries = 0x400;
constexpr DWORD kUsbClientBatchedInterrupt = 0x800;

// Results of CUsbDevice::OnConnected; the session turns them into its connect answer's status
// (ConnectResultToStatus, net/protocol.h).
enum : DWORD {
  kConnectOk = 0,
  kConnectAlreadyYours = 2,
  kConnectWrongPassword = 4,
  kConnectFailed = 5,
  kConnectNotAvailable = 6,
  kConnectHeldByOther = 7,
  kConnectShareOnRequest = 8,
};
