// CApiPipeServer: the service's control interface for local programs, on two named pipes.
//
// The user pipe admits every local user (CYorbSecattrLocalLI); the administrator pipe admits
// only administrators (CYorbSecattrAdmin: effective uid 0, checked by the pipe layer at
// accept). Both carry the same API packet (service/api_records.h). A request gets one reply
// on its own pipe; notifications and list records go only to user-pipe clients. Which pipe a
// request came through is the only source of administrator rights: the user pipe answers the
// administrator-only commands with result 8 and runs nothing.
//
// Requests are read by CApiRequestProcessor (service/api_request.h) on the connection's
// dispatch thread and carried out through the IApiCommandHandler that the service attaches
// (null until the engine exists: such commands answer 6).
//
// Senders (SendDeviceInfo, SendRule, ...) may be called from any thread; each send runs
// under the server's lock and only queues the packet on the connection's channel, so no send
// waits for a client. Lock order: the engine's locks, then this server's lock, then a pipe's
// option-map lock and its dispatcher's mutex.
//
// Run opens both pipes; Stop closes them (joining every connection's threads, outside the
// server's lock so a command that is sending meanwhile can finish). Delete only after Stop.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ipc/pipe_server.h"
#include "foundation/yorbkit/attributes.h"
#include "net/service_core.h"
#include "service/api_command_handler.h"
#include "service/api_records.h"

// What local clients may make the server hold (service settings, CServiceSettings::
// GetApiLimits); 0 in a field means no cap.
struct ApiPipeLimits {
  ULONGLONG nMaxReceiveQueueBytes = 0;    // per connection: requests received, not yet handled
  ULONGLONG nMaxSendQueuesBytes = 0;      // both pipes together: replies and notifications queued
  DWORD nInstancesPerUser = 0;            // user pipe: connections of one uid other than 0
  DWORD nInstancesForAdministrators = 0;  // user pipe: connections kept free for uid 0
};

class CApiPipeServer : public INetApiServer {
 public:
  // What a pipe object keeps per client: the owner and the option map that AddConnection,
  // OnData and RemoveConnection use.
  class CHeirState {
   protected:
    // Throws a CYorbException ("ApiPipeServer", 65) for a null owner.
    CHeirState(CApiPipeServer* owner, BOOL admin);
    std::mutex m_optionsLock;
    std::map<CConnection*, DWORD> m_options;
    CApiPipeServer* const m_pOwner;
    const BOOL m_bAdmin;
  };

  // One pipe object. Its option map (connection -> client-option bits) lives from the
  // connection's arrival to its close.
  class CPipeServerHeir : private CHeirState, public CPipeServer {
   public:
    // Ownership of secAttr passes to the pipe. Throws what the pipe creation throws.
    CPipeServerHeir(CApiPipeServer* owner, LPCWSTR name, BOOL perSession, DWORD maxInstances,
                    yorbkit::CYorbSecattr* secAttr, DWORD inBufferSize, DWORD outBufferSize,
                    BOOL admin);
    ~CPipeServerHeir() override;

    void OnData(CConnection* connection, DWORD size) override;
    // The new connection gets notification 4, then (user pipe) the TCP-port state.
    void AddConnection(CConnection* connection) override;
    void RemoveConnection(CConnection* connection) override;

    void SetClientOptions(CConnection* connection, DWORD bits);
    bool HasExtendedRecords(CConnection* connection);
    DWORD GetClientOptions(CConnection* connection);
    void ForgetClient(CConnection* connection);
    bool IsAdmin() const { return m_bAdmin != 0; }
    bool HasClient(CConnection* connection);
    size_t ClientCount();
    // Each connection gets the extended form when its bit 0 is set, else the plain form.
    bool SendToAllByOptions(const void* plain, DWORD plainLength, const void* extended,
                            DWORD extendedLength);
  };

  // Ownership of both security attributes passes to the server (null: the default of each
  // pipe, CYorbSecattrLocalLI and CYorbSecattrAdmin). They are handed to the pipe objects at
  // the first Run; a later Run makes fresh ones of the same kinds.
  CApiPipeServer(LPCWSTR userPipeName, LPCWSTR adminPipeName, BOOL perSession,
                 DWORD maxInstances, yorbkit::CYorbSecattr* userSecAttr,
                 yorbkit::CYorbSecattr* adminSecAttr, DWORD inBufferSize, DWORD outBufferSize);
  ~CApiPipeServer() override;
  CApiPipeServer(const CApiPipeServer&) = delete;
  CApiPipeServer& operator=(const CApiPipeServer&) = delete;

  // The operations behind the commands; may be attached and changed at any time (null: the
  // commands that need it answer 6). The handler must outlive its attachment.
  void SetCommandHandler(IApiCommandHandler* handler) { m_pHandler.store(handler); }
  IApiCommandHandler* GetCommandHandler() const { return m_pHandler.load(); }

  // The caps for the pipes that the next Run opens (none until set).
  void SetLimits(const ApiPipeLimits& limits);
  // Opens both pipes (user first). A CYorbException of a pipe's creation is passed on.
  void Run();
  void Stop();
  bool IsStopped();

  // ---- Senders: kApiTargetAll (null) means every user-pipe client, any other value one
  // connection (nothing is sent to a connection that is not a user-pipe client). Each
  // returns non-zero when the send succeeded. ----
  BOOL SendDeviceInfo(ApiTarget target, const ApiDeviceFacts& facts);
  // Type 1 with state 2, the device id, the rule id and the device type; to all.
  BOOL SendDeviceUnavailable(DWORD uniqId, DWORD ruleId, DWORD deviceType);
  BOOL SendListEnd(ApiTarget target, BOOL interfaces);
  // tagText: CUsbEngine::GetRuleTagsText's text (empty for a rule without tags).
  BOOL SendRule(ApiTarget target, const UsbDevRule& rule, DWORD deviceType,
                const std::u16string& tagText);
  BOOL SendSharingFailed(DWORD uniqId);
  // Type 12 to the target (null: all) when the handler exists and the state is non-zero.
  BOOL SendTcpPortState(ApiTarget target);

  // INetApiServer
  DWORD SendClientSessionInfo(const ClientSessionInfoReport& report, DWORD dwEnded) override;
  DWORD SendDeviceConnectState(DWORD nUniqId, LONG nSessionId, DWORD dwType, DWORD dwValue,
                               DWORD dwExtra, DWORD dwConnected) override;
  void SendTcpPortState() override;
  DWORD SendCallbackInfo(const CallbackInfo& info) override;

  // The raw senders, under the server's lock and through the user pipe only.
  BOOL SendToAll(const void* message, DWORD length);
  BOOL SendToClient(ApiTarget connection, const void* message, DWORD length);
  BOOL SendToAllExtended(const void* plain, DWORD plainLength, const void* extended,
                         DWORD extendedLength);

  // Inspection for tests: connections of each pipe.
  size_t UserClientCount();
  size_t AdminClientCount();

 private:
  friend class CPipeServerHeir;
  friend class CHeirState;
  BOOL SendTo(ApiTarget target, const std::vector<BYTE>& message);

  std::recursive_mutex m_lock;  // guards the two pipe pointers, the stopped flag, every send
  std::unique_ptr<CPipeServerHeir> m_pUserPipe;
  std::unique_ptr<CPipeServerHeir> m_pAdminPipe;
  std::u16string m_szUserPipeName;
  std::u16string m_szAdminPipeName;
  BOOL m_bPerSession;
  DWORD m_nMaxInstances;
  std::unique_ptr<yorbkit::CYorbSecattr> m_pUserSecAttr;
  std::unique_ptr<yorbkit::CYorbSecattr> m_pAdminSecAttr;
  DWORD m_nInBufferSize;
  DWORD m_nOutBufferSize;
  DWORD m_bStopped = 1;
  ApiPipeLimits m_limits;  // under m_lock
  std::atomic<IApiCommandHandler*> m_pHandler{nullptr};
};
