// The API packet reader: checks one received request against what the message really holds,
// refuses what the pipe may not ask, and carries it out through IApiCommandHandler. It has no
// state of its own and no pipe: CApiPipeServer runs it on a connection's dispatch thread, the
// tests and the fuzz target run it directly.
//
// Every read of the message is bounded by its received length: a command whose fixed payload
// reaches beyond the message, a text without its terminator inside the message, and a
// tag-text tail whose lengths reach beyond it are refused like a message shorter than 17
// bytes (logged, no reply, the connection stays).
#pragma once

#include <span>

#include "pal/types.h"
#include "service/api_command_handler.h"
#include "service/api_records.h"

// Where the replies of one request go: the requester, on the pipe the request came through.
class IApiReplySink {
 public:
  virtual ~IApiReplySink() = default;
  // One whole packet (its length written at 0); false when it could not be sent.
  virtual bool Reply(const BYTE* message, DWORD length) = 0;
  // The requester's option bits changed. Called before the reply that confirms them, so that
  // whatever is sent to the requester after that reply already takes the new form.
  virtual void OptionsChanged(DWORD bits) {}
};

struct ApiRequestContext {
  ApiTarget target = kApiTargetAll;  // the requesting connection
  bool bAdmin = false;               // the request came through the administrator pipe
  DWORD dwOptions = 0;               // in: the connection's option bits; out: changed by 46
  bool bOptionsChanged = false;
  IApiCommandHandler* pHandler = nullptr;
  IApiReplySink* pSink = nullptr;
  // The descriptor that came with the request (-1: none); owned by the caller. Commands 18 and
  // 19 work only on it: the path in the packet names the file for the log, never to open.
  int nFd = -1;
  // Who sent the request ("uid 1000"), for the lines it causes; null: "local client".
  const char16_t* pszSource = nullptr;
};

enum class ApiVerdict {
  kDone,      // carried out (replied unless the command has no reply)
  kMalformed, // shorter than 17 bytes, or a read would pass the message's end: no reply
  kRefused,   // an administrator command on the user pipe: answered with 8, nothing run
  kUnknown,   // no such command: no reply
};

ApiVerdict ProcessApiRequest(const BYTE* message, DWORD length, ApiRequestContext* context);

// ---- The command table ----------------------------------------------------------------
// ProcessApiRequest runs every command from one row: it refuses what the pipe may not ask,
// checks the fixed payload and the engine from the row, then calls the row's handler.

enum class ApiRight {
  kAnyClient,      // either pipe
  kAdministrator,  // the administrator pipe only; the user pipe gets result 8
};

// What a request must hold from payload offset 0 before its handler runs. Texts and the tag
// tail that follow are checked by the handler against what the message really holds.
struct ApiPayloadRule {
  enum Kind { kNone, kAtLeast } kind;
  DWORD bytes;  // kAtLeast: the fixed payload bytes the handler reads
};

struct ApiCall;  // one request as its handler sees it (api_request.cc)
using ApiCommandFn = ApiVerdict (*)(const ApiCall& call);

struct ApiCommandRow {
  BYTE command;
  ApiRight right;
  ApiPayloadRule payload;
  bool bEngine;  // needs the command handler: without one the command is answered with 6
  ApiCommandFn run;
};

// Every row, ascending by command; a command number without a row is unknown.
std::span<const ApiCommandRow> ApiCommandTable();
const ApiCommandRow* ApiFindCommand(BYTE command);

// The fixed payload bytes a command reads (0 for commands without payload); the commands'
// texts are checked apart.
DWORD ApiRequestPayloadNeed(BYTE command);
