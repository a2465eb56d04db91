/*
 * Runs the two local pipes, user and administrator, through which control programs reach the
 * service. A request read on a connection's thread goes to ProcessApiRequest together with that
 * client's options and the command handler, and its replies return through a sink to the same
 * connection. Notifications start in the Send methods, which build a message and queue it on the
 * user pipe alone. m_lock guards the pipe pointers, the stopped flag, the limits and the sending;
 * each pipe's m_optionsLock guards only its option map and is released before anything is sent.
 * Run creates and starts the pipes, and Stop must be able to join their threads before this object
 * goes.
 */
#include "service/api_pipe_server.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "foundation/ipc/connection.h"
#include "foundation/ipc/queue_budget.h"
#include "foundation/logger/logger.h"
#include "foundation/yorbkit/exception.h"
#include "pal/errors.h"
#include "pal/format.h"
#include "pal/pipe.h"
#include "service/api_request.h"

namespace {

// The replies of one request go back on the pipe it came through, under the server's lock so
// they never interleave with a notification being queued for the same client.
class CConnectionSink : public IApiReplySink {
 public:
  // Everything is borrowed: the sink lives on OnData's stack for one request, so lock, pipe and
  // connection have to outlast only that call.
  CConnectionSink(std::recursive_mutex* lock, CChannelDispatcher* pipe, CConnection* connection,
                  std::function<void(DWORD)> onOptions)
      : m_pLock(lock), m_pPipe(pipe), m_pConnection(connection), m_onOptions(std::move(onOptions)) {}
  bool Reply(const BYTE* message, DWORD length) override {
    std::lock_guard<std::recursive_mutex> g(*m_pLock);
    return m_pPipe->SendTo(m_pConnection, message, length, 1);
  }
  // Runs without m_lock; the callback OnData passes in takes just the pipe's option lock.
  void OptionsChanged(DWORD bits) override { m_onOptions(bits); }

 private:
  std::recursive_mutex* m_pLock;
  CChannelDispatcher* m_pPipe;
  CConnection* m_pConnection;
  std::function<void(DWORD)> m_onOptions;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// CPipeServerHeir

CApiPipeServer::CHeirState::CHeirState(CApiPipeServer* owner, BOOL admin)
    : m_pOwner(owner), m_bAdmin(admin) {
  // AddConnection and OnData use m_pOwner unchecked, so a null owner has to fail here. The
  // exception is thrown as a pointer: a handler must catch CYorbException*, not a reference.
  if (!owner) throw new yorbkit::CYorbException(GetLastError(), u"ApiPipeServer", 65, u"");
}

CApiPipeServer::CPipeServerHeir::CPipeServerHeir(CApiPipeServer* owner, LPCWSTR name,
                                                 BOOL perSession, DWORD maxInstances,
                                                 yorbkit::CYorbSecattr* secAttr,
                                                 DWORD inBufferSize, DWORD outBufferSize,
                                                 BOOL admin)
    : CHeirState(owner, admin),
      CPipeServer(name, perSession, maxInstances, secAttr, inBufferSize, outBufferSize,
                  kApiMaxMessageSize) {}

// The stop cannot be left to the base destructor: by then this class's part is destroyed, and a
// virtual call from a pipe thread would no longer reach the overrides here.
CApiPipeServer::CPipeServerHeir::~CPipeServerHeir() {
  // No OnData or AddConnection may run once the option map is going.
  CPipeServer::Stop();
}

void CApiPipeServer::CPipeServerHeir::AddConnection(CConnection* connection) {
  // The engine is asked before the server's lock is taken: its locks come first.
  IApiCommandHandler* h = m_bAdmin ? nullptr : m_pOwner->GetCommandHandler();
  // Stays 0 for an administrator connection or while no handler is set, so such a client gets the
  // greeting and no port state.
  DWORD portState = h ? h->GetTcpPortState() : 0;
  // Under the server's lock from the channel's start to the greeting, so no broadcast
  // reaches the client before its notification 4.
  std::lock_guard<std::recursive_mutex> g(m_pOwner->m_lock);
  CPipeServer::AddConnection(connection);
  // The entry is what makes the connection a known client for HasClient, ClientCount and
  // SendToAllByOptions. Options 0 mean plain records until the client asks for something else.
  SetClientOptions(connection, 0);
  std::vector<BYTE> hello = ApiMakeNotification(eApiNotifyConnected, nullptr, 0, 0);
  SendTo(connection, hello.data(), static_cast<DWORD>(hello.size()), 1);
  // Only a non-zero state is worth telling, and it goes to the new client alone; the others are
  // reached through SendTcpPortState.
  if (portState) {
    std::vector<BYTE> m = ApiMakeNotification(eApiNotifyTcpPortState, &portState, 4, 4);
    SendTo(connection, m.data(), static_cast<DWORD>(m.size()), 1);
  }
}

// After the base call the pointer serves merely as a map key and is not dereferenced. Until
// ForgetClient has run, the connection still counts as a client in HasClient and ClientCount.
void CApiPipeServer::CPipeServerHeir::RemoveConnection(CConnection* connection) {
  CPipeServer::RemoveConnection(connection);
  ForgetClient(connection);
}

// Handles one message from start to end on the calling thread. The length comes from Receive, not
// from the size argument. On success the buffer belongs to this method and is released with free
// at the end; on failure there is nothing to process and the method just logs.
void CApiPipeServer::CPipeServerHeir::OnData(CConnection* connection, DWORD size) {
  BYTE* data = nullptr;
  DWORD length = 0;
  if (!Receive(connection, &data, &length)) {
    WCHAR text[512] = {};
    CZqLogger::FormatError(GetLastError(), text, 512);
    CZqLogger::Log(kLogError, u"Error receiving packet header from API. %s", static_cast<LPCWSTR>(text));
    return;
  }
  // New options take effect before their reply goes out: a notification sent once the client
  // has that reply comes in the form it asked for.
  CConnectionSink sink(&m_pOwner->m_lock, this, connection,
                       [this, connection](DWORD bits) { SetClientOptions(connection, bits); });
  ApiRequestContext ctx;
  ctx.target = connection;
  ctx.bAdmin = m_bAdmin != 0;
  // A snapshot taken before the request is processed. A change made by this very request goes
  // through the sink into the map, not into this field.
  ctx.dwOptions = GetClientOptions(connection);
  ctx.pHandler = m_pOwner->GetCommandHandler();
  ctx.pSink = &sink;
  // A descriptor the client sent with this request (import and export of the settings file);
  // any other request's descriptor is closed unused.
  auto* pipe = dynamic_cast<CPipeConnection*>(connection);
  // Taking the descriptor makes this method its owner; -1 stands for none, also when the
  // connection is not a CPipeConnection.
  ctx.nFd = pipe ? PalPipeTakeReceivedFd(pipe->GetPipeHandle()) : -1;
  // Lines this request causes are limited per local user.
  DWORD uid = 0;
  std::u16string source = u"local client";
  if (pipe && PalPipeGetClientUid(pipe->GetPipeHandle(), &uid))
    source = pal::FormatString(u"uid %u", uid);
  // Points into the local string, so source must not be changed or go out of scope before
  // ProcessApiRequest returns.
  ctx.pszSource = source.c_str();
  ProcessApiRequest(data, length, &ctx);
  // 0 is a valid descriptor, hence the comparison with >= 0. Code that handles the request must
  // leave the descriptor open, since it is closed here whatever the result was.
  if (ctx.nFd >= 0) close(ctx.nFd);
  // The message may have carried a password: not left in freed memory.
  std::memset(data, 0, length);
  free(data);
}

// Replaces the whole set of bits rather than adding to it, so 0 turns every option off. A
// connection not yet in the map is inserted.
void CApiPipeServer::CPipeServerHeir::SetClientOptions(CConnection* connection, DWORD bits) {
  std::lock_guard<std::mutex> g(m_optionsLock);
  m_options[connection] = bits;
}

// An unknown connection reads as 0, the same as a client without options; use HasClient to tell
// the two apart.
DWORD CApiPipeServer::CPipeServerHeir::GetClientOptions(CConnection* connection) {
  std::lock_guard<std::mutex> g(m_optionsLock);
  auto it = m_options.find(connection);
  return it == m_options.end() ? 0 : it->second;
}

bool CApiPipeServer::CPipeServerHeir::HasExtendedRecords(CConnection* connection) {
  std::lock_guard<std::mutex> g(m_optionsLock);
  auto it = m_options.find(connection);
  return it != m_options.end() && (it->second & kApiOptionExtendedRecords);
}

// The option map doubles as the list of this pipe's clients: an entry with options 0 counts too.
// The pointer is only compared, so asking about a connection of the other pipe is fine and gives
// false.
bool CApiPipeServer::CPipeServerHeir::HasClient(CConnection* connection) {
  std::lock_guard<std::mutex> g(m_optionsLock);
  return m_options.count(connection) != 0;
}

size_t CApiPipeServer::CPipeServerHeir::ClientCount() {
  std::lock_guard<std::mutex> g(m_optionsLock);
  return m_options.size();
}

void CApiPipeServer::CPipeServerHeir::ForgetClient(CConnection* connection) {
  std::lock_guard<std::mutex> g(m_optionsLock);
  m_options.erase(connection);
}

// Gives each client one of two prepared forms of the same message, chosen by its
// kApiOptionExtendedRecords bit. The caller, SendToAllExtended, holds the server's lock. With no
// clients the result is true.
bool CApiPipeServer::CPipeServerHeir::SendToAllByOptions(const void* plain, DWORD plainLength,
                                                         const void* extended,
                                                         DWORD extendedLength) {
  std::map<CConnection*, DWORD> clients;
  {
    // Works on a copy so that the option lock is not held during SendTo; it stays an innermost
    // lock, under which nothing else is called.
    std::lock_guard<std::mutex> g(m_optionsLock);
    clients = m_options;
  }
  bool all = true;
  for (const auto& [connection, bits] : clients) {
    bool ok = (bits & kApiOptionExtendedRecords) ? SendTo(connection, extended, extendedLength, 1)
                                                 : SendTo(connection, plain, plainLength, 1);
    // The send has already happened when the results are combined, so one client's failure lowers
    // the result but does not keep the message from the rest.
    all = all && ok;
  }
  return all;
}

// ---------------------------------------------------------------------------------------
// CApiPipeServer

CApiPipeServer::CApiPipeServer(LPCWSTR userPipeName, LPCWSTR adminPipeName, BOOL perSession,
                               DWORD maxInstances, yorbkit::CYorbSecattr* userSecAttr,
                               yorbkit::CYorbSecattr* adminSecAttr, DWORD inBufferSize,
                               DWORD outBufferSize)
    : m_szUserPipeName(userPipeName ? userPipeName : u""),
      m_szAdminPipeName(adminPipeName ? adminPipeName : u""),
      m_bPerSession(perSession),
      m_nMaxInstances(maxInstances),
      m_pUserSecAttr(userSecAttr),
      m_pAdminSecAttr(adminSecAttr),
      m_nInBufferSize(inBufferSize),
      m_nOutBufferSize(outBufferSize) {}

CApiPipeServer::~CApiPipeServer() {
  // Copied out so that m_lock is released before Stop, which must join threads without it.
  DWORD stopped;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    stopped = m_bStopped;
  }
  if (!stopped)
    CZqLogger::Log(kLogError, u"CApiPipeServer::~CApiPipeServer(): Stop() method was not called before delete object.");
  // The pipes' threads call back into this object: they end before it goes.
  Stop();
}

// Takes effect when Run next creates the pipes; pipes already running keep the limits they were
// started with.
void CApiPipeServer::SetLimits(const ApiPipeLimits& limits) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_limits = limits;
}

// Does nothing while the server is running. The lock is held to the end, so a client that connects
// right after Start waits in AddConnection on its own thread until both pipes are up.
void CApiPipeServer::Run() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_bStopped) return;
  // One budget for the send queues of both pipes: whatever pipe a client that stops reading
  // came through, the service holds at most that much for all of them together.
  CChannelLimits channel;
  channel.nMaxFrameSize = kApiMaxMessageSize;
  channel.nMaxRecvQueueBytes = m_limits.nMaxReceiveQueueBytes;
  // With a limit of 1000000, each send queue may hold up to 1000000 bytes and the shared budget
  // caps all queues at the same total. With 0, each queue gets the channel's default and there is
  // no shared budget.
  channel.nMaxSendQueueBytes = m_limits.nMaxSendQueuesBytes ? m_limits.nMaxSendQueuesBytes
                                                            : CChannel::kDefaultMaxSendQueueBytes;
  if (m_limits.nMaxSendQueuesBytes)
    channel.pSendBudget = std::make_shared<CSendQueueBudget>(m_limits.nMaxSendQueuesBytes);
  if (!m_pUserPipe) {
    // release hands the attributes to the pipe, so this object must not use or delete them
    // afterwards. Without given attributes the pipe gets CYorbSecattrLocalLI, and the
    // administrator pipe below gets CYorbSecattrAdmin.
    yorbkit::CYorbSecattr* sa = m_pUserSecAttr ? m_pUserSecAttr.release() : new yorbkit::CYorbSecattrLocalLI();
    m_pUserPipe = std::make_unique<CPipeServerHeir>(this, m_szUserPipeName.c_str(), m_bPerSession,
                                                    m_nMaxInstances, sa, m_nInBufferSize,
                                                    m_nOutBufferSize, FALSE);
    // Limits are set before Start so that the first connection is already subject to them.
    m_pUserPipe->SetChannelLimits(channel);
    // Every local user may open it: one of them must not hold all of it, nor the
    // connections kept for administrators.
    m_pUserPipe->SetClientLimits(m_limits.nInstancesPerUser, m_limits.nInstancesForAdministrators);
    m_pUserPipe->Start();  // only now is the object whole that the pipe's threads call
  }
  if (!m_pAdminPipe) {
    yorbkit::CYorbSecattr* sa = m_pAdminSecAttr ? m_pAdminSecAttr.release() : new yorbkit::CYorbSecattrAdmin();
    m_pAdminPipe = std::make_unique<CPipeServerHeir>(this, m_szAdminPipeName.c_str(), m_bPerSession,
                                                     m_nMaxInstances, sa, m_nInBufferSize,
                                                     m_nOutBufferSize, TRUE);
    // The same channel value as for the user pipe: copying it copies the shared pointer, so both
    // pipes draw on one budget.
    m_pAdminPipe->SetChannelLimits(channel);
    m_pAdminPipe->Start();
  }
  // Cleared last: if creating a pipe throws, the server still counts as stopped and Run can be
  // called again, creating only the pipe that is absent.
  m_bStopped = 0;
}

// May be called repeatedly: a second call finds both pointers empty. It must not be called with
// m_lock held or from a pipe's own thread, because joining would then wait for a thread that
// cannot finish.
void CApiPipeServer::Stop() {
  std::unique_ptr<CPipeServerHeir> user, admin;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    user = std::move(m_pUserPipe);
    admin = std::move(m_pAdminPipe);
    m_bStopped = 1;
  }
  // Deleting a pipe joins its connections' threads; one of them may be waiting for the lock
  // to send, so the lock is free meanwhile. Senders find no pipe from here on.
  user.reset();
  admin.reset();
}

bool CApiPipeServer::IsStopped() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_bStopped != 0;
}

size_t CApiPipeServer::UserClientCount() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_pUserPipe ? m_pUserPipe->ClientCount() : 0;
}

size_t CApiPipeServer::AdminClientCount() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_pAdminPipe ? m_pAdminPipe->ClientCount() : 0;
}

BOOL CApiPipeServer::SendToAll(const void* message, DWORD length) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pUserPipe) return FALSE;
  return m_pUserPipe->Broadcast(message, length, 1) ? TRUE : FALSE;
}

// A null connection is refused here and does not mean every client; SendTo makes that distinction.
// The HasClient check also turns away administrator connections and clients that have left.
BOOL CApiPipeServer::SendToClient(ApiTarget connection, const void* message, DWORD length) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pUserPipe || !connection || !m_pUserPipe->HasClient(connection)) return FALSE;
  return m_pUserPipe->SendTo(connection, message, length, 1) ? TRUE : FALSE;
}

BOOL CApiPipeServer::SendToAllExtended(const void* plain, DWORD plainLength, const void* extended,
                                       DWORD extendedLength) {
  // Stop needs this lock to take the pipe away, so the pipe cannot vanish between the check and
  // the send.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pUserPipe) return FALSE;
  return m_pUserPipe->SendToAllByOptions(plain, plainLength, extended, extendedLength) ? TRUE
                                                                                       : FALSE;
}

BOOL CApiPipeServer::SendTo(ApiTarget target, const std::vector<BYTE>& m) {
  const DWORD n = static_cast<DWORD>(m.size());
  return target == kApiTargetAll ? SendToAll(m.data(), n) : SendToClient(target, m.data(), n);
}

BOOL CApiPipeServer::SendDeviceInfo(ApiTarget target, const ApiDeviceFacts& facts) {
  ApiDeviceRecord record;
  ApiBuildDeviceRecord(facts, &record);
  // A record with a parent is an interface and goes out under the interface type; a whole device
  // has kWholeDevice as its parent and goes out under the device type.
  const BYTE type = facts.nParentId != kWholeDevice ? eApiNotifyInterface : eApiNotifyDevice;
  return SendTo(target, ApiMakeNotification(type, &record, sizeof(record), sizeof(record)));
}

// Tells every user-pipe client that a device has gone. Only state, id, rule and type are filled
// in; the zeroed rest carries no details of the device.
BOOL CApiPipeServer::SendDeviceUnavailable(DWORD uniqId, DWORD ruleId, DWORD deviceType) {
  ApiDeviceRecord record{};
  record.dwState = kApiStateGone;
  record.nDeviceId = uniqId;
  record.nRuleId = ruleId;
  record.dwDeviceType = deviceType;
  return SendTo(kApiTargetAll,
                ApiMakeNotification(eApiNotifyDevice, &record, sizeof(record), sizeof(record)));
}

// The end mark is an ordinary zeroed record whose id is kApiIdListEnd. Its notification type must
// match the records before it, so a client can tell which of the two lists has ended.
BOOL CApiPipeServer::SendListEnd(ApiTarget target, BOOL interfaces) {
  ApiDeviceRecord record{};
  record.nDeviceId = kApiIdListEnd;
  const BYTE type = interfaces ? eApiNotifyInterface : eApiNotifyDevice;
  return SendTo(target, ApiMakeNotification(type, &record, sizeof(record), sizeof(record)));
}

// Builds both forms up front, since a broadcast may need each of them. If memory runs out while
// building them, nothing is sent and the result is FALSE.
BOOL CApiPipeServer::SendRule(ApiTarget target, const UsbDevRule& rule, DWORD deviceType,
                              const std::u16string& tagText) {
  ApiRuleRecord record;
  ApiBuildRuleRecord(rule, deviceType, &record);
  std::vector<BYTE> plain, extended;
  try {
    plain = ApiMakeRuleNotification(record);
    extended = ApiMakeExtendedRuleNotification(record, tagText);
  } catch (const std::bad_alloc&) {
    return FALSE;
  }
  if (target == kApiTargetAll)
    return SendToAllExtended(plain.data(), static_cast<DWORD>(plain.size()), extended.data(),
                             static_cast<DWORD>(extended.size()));
  // One lock spans the client check, the choice of form and the send; the single-target path needs
  // the choice because SendToClient knows nothing of options.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pUserPipe || !m_pUserPipe->HasClient(target)) return FALSE;
  const std::vector<BYTE>& m = m_pUserPipe->HasExtendedRecords(target) ? extended : plain;
  return m_pUserPipe->SendTo(target, m.data(), static_cast<DWORD>(m.size()), 1) ? TRUE : FALSE;
}

BOOL CApiPipeServer::SendSharingFailed(DWORD uniqId) {
  BYTE payload[4];
  std::memcpy(payload, &uniqId, 4);
  return SendTo(kApiTargetAll, ApiMakeNotification(eApiNotifySharingFailed, payload, 4, 4));
}

// FALSE also covers the ordinary case of state 0, where there is nothing to report. The handler is
// asked without m_lock held, because the engine's locks come before the server's.
BOOL CApiPipeServer::SendTcpPortState(ApiTarget target) {
  IApiCommandHandler* h = GetCommandHandler();
  if (!h) return FALSE;
  DWORD state = h->GetTcpPortState();
  if (!state) return FALSE;
  return SendTo(target, ApiMakeNotification(eApiNotifyTcpPortState, &state, 4, 4));
}

void CApiPipeServer::SendTcpPortState() { SendTcpPortState(kApiTargetAll); }

// The caller's report stays untouched: dwEnded replaces the value in a copy. The DWORD result is
// TRUE or FALSE from SendTo, not an error code.
DWORD CApiPipeServer::SendClientSessionInfo(const ClientSessionInfoReport& report, DWORD dwEnded) {
  ClientSessionInfoReport copy;
  std::memcpy(static_cast<void*>(&copy), &report, sizeof(copy));
  copy.dwEnded = dwEnded;
  return SendTo(kApiTargetAll,
                ApiMakeNotification(eApiNotifySessionInfo, &copy, sizeof(copy), sizeof(copy)));
}

DWORD CApiPipeServer::SendDeviceConnectState(DWORD nUniqId, LONG nSessionId, DWORD dwType,
                                             DWORD dwValue, DWORD dwExtra, DWORD dwConnected) {
  ApiConnectState s;
  s.nDeviceId = nUniqId;
  // The cast keeps the bits, so a session id of -1 travels as 0xFFFFFFFF.
  s.nSessionId = static_cast<DWORD>(nSessionId);
  s.dwSource = dwType;
  s.dwValue = dwValue;
  s.dwSource2 = dwExtra;
  s.dwDirection = dwConnected;
  return SendTo(kApiTargetAll, ApiMakeNotification(eApiNotifyConnectState, &s, sizeof(s), sizeof(s)));
}

// Sends a single entry to every user-pipe client, without a target to choose; the result is 1 when
// the broadcast succeeded and 0 otherwise, including when the server is stopped.
DWORD CApiPipeServer::SendCallbackInfo(const CallbackInfo& info) {
  ApiCallbackRecord record;
  ApiBuildCallbackRecord(info, &record);
  return SendTo(kApiTargetAll, ApiMakeNotification(eApiNotifyCallbackClient, &record,
                                                   sizeof(record), sizeof(record)));
}
