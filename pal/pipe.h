// Named pipes with Win32 names and semantics, byte-stream mode only.
//
// A pipe name ("\\.\pipe\<name>") is an AF_UNIX stream socket in PalPipeDir() (0755, owned
// by the serving process); the name maps to the socket's file name one-to-one, with every
// character a file name should not hold escaped. The first server instance of a name binds
// and listens; later instances of the same name in the process share that socket. A stale
// socket file of our own is replaced; a name held by a live process is refused.
//
// Connecting is a short handshake: the client checks that the socket it reached belongs to
// uid 0 or to its own uid before it sends anything, then asks for an instance; the server
// checks the client's credentials (SO_PEERCRED) against the security attributes the instance
// was created with and answers "connected", "busy" (no free instance) or "access denied".
// A client that finds every instance taken while the server may still make more (fewer than
// the limit exist) is held for up to the pipe's default time-out for the next free one, so the
// short gap between two CreateNamedPipeW calls of a server does not turn clients away.
//
// Overlapped I/O (FILE_FLAG_OVERLAPPED) completes on the platform layer's pipe I/O thread:
// ReadFile/WriteFile/ConnectNamedPipe return ERROR_IO_PENDING when they cannot finish at
// once, and the OVERLAPPED's event is set when they end; CancelIo ends them with
// ERROR_OPERATION_ABORTED. Writes never raise SIGPIPE. A connected pipe handle is also
// waitable (a platform-layer extension, PalGetWaitFd): signalled while data or the end of the
// stream can be read, so a reader can wait for the socket and a cancel event together and
// then read without a round through the I/O thread. FlushFileBuffers never blocks: what
// was written is already in the peer's socket and survives our close.
#pragma once

#include <string>

#include "pal/errors.h"
#include "pal/file.h"
#include "pal/handle.h"
#include "pal/types.h"

// Open modes.
constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000u;
// Pipe modes: only the byte-stream forms (all zero) are supported.
constexpr DWORD PIPE_TYPE_BYTE = 0x0;
constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
constexpr DWORD PIPE_READMODE_BYTE = 0x0;
constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
constexpr DWORD PIPE_WAIT = 0x0;
constexpr DWORD PIPE_NOWAIT = 0x1;
constexpr DWORD PIPE_ACCEPT_REMOTE_CLIENTS = 0x0;
constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x8;
constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
// WaitNamedPipeW time-outs.
constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x0;
constexpr DWORD NMPWAIT_NOWAIT = 0x1;
constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFFu;

// Creates one server instance of the pipe `name` ("\\.\pipe\..."). Open mode: an access
// mode, optionally FILE_FLAG_OVERLAPPED and FILE_FLAG_FIRST_PIPE_INSTANCE; pipe mode: 0 or
// PIPE_REJECT_REMOTE_CLIENTS. More instances than the first instance's limit: ERROR_PIPE_BUSY.
// The name held by another live process: ERROR_ACCESS_DENIED. The security attributes decide
// the socket's mode and which peers are admitted (pal/security.h); none admits uid 0 and the
// server's own uid.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        LPSECURITY_ATTRIBUTES sa);
// Waits for a client on a server instance. Overlapped: ERROR_IO_PENDING and the event set when
// a client has connected; ERROR_PIPE_CONNECTED when one connected before the call (the event
// is not set then). Without FILE_FLAG_OVERLAPPED it blocks until a client connects.
BOOL ConnectNamedPipe(HANDLE hPipe, LPOVERLAPPED ov);
// Drops the instance's client; the server end's pending I/O fails with
// ERROR_PIPE_NOT_CONNECTED, and the instance takes a new client after the next
// ConnectNamedPipe. Fails on a client end. The dropped client cannot tell this from the
// server closing its end (a socket keeps no such state): its reads fail with
// ERROR_BROKEN_PIPE (109) and its writes with ERROR_NO_DATA (232), where Win32 gives
// ERROR_PIPE_NOT_CONNECTED (233) for both.
BOOL DisconnectNamedPipe(HANDLE hPipe);
// Waits until an instance of the pipe can take a client. Time-out 0 (NMPWAIT_USE_DEFAULT_WAIT)
// uses the server's default time-out. No such pipe: ERROR_FILE_NOT_FOUND; time-out passed:
// ERROR_SEM_TIMEOUT.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut);
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut);
// The terminal session of the client of a connected server instance.
BOOL GetNamedPipeClientSessionId(HANDLE hPipe, PULONG clientSessionId);
// The process id of the client of a connected server instance, or of the server on a client end.
BOOL GetNamedPipeClientProcessId(HANDLE hPipe, PULONG clientProcessId);
BOOL GetNamedPipeServerProcessId(HANDLE hPipe, PULONG serverProcessId);

// The terminal session of a process: its audit login session here (0 when it has none, as for
// a service started by the init system). Per-session pipe names carry it.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);

// Platform-layer extension: a descriptor passed with data (SCM_RIGHTS), so that a client can
// hand the server a file it opened with its own rights instead of naming a path.
// PalPipeWriteWithFd sends all of the bytes on a connected pipe end, the descriptor (which
// stays open here) with the first of them; it fails with ERROR_BUSY while an overlapped write
// of the handle is still queued, ERROR_TIMEOUT when the peer takes nothing for 5 s.
BOOL PalPipeWriteWithFd(HANDLE hPipe, const void* buffer, DWORD length, int fd);
// The last descriptor that arrived with data read from the pipe end and was not taken yet
// (the caller owns it; close-on-exec), or -1. Only the last one is kept: an earlier one is
// closed when the next arrives.
int PalPipeTakeReceivedFd(HANDLE hPipe);

// Platform-layer extension: a gathered write that never waits. Sends as much of the pieces,
// in order, as the pipe takes at once, and sets *written to the bytes sent (0 when the pipe
// is full, or while an overlapped write of the handle is still queued, which goes first);
// the caller sends the rest with WriteFile. Fails like WriteFile on a broken pipe.
struct PalPipePiece {
  const void* data;
  DWORD size;
};
BOOL PalPipeWriteGather(HANDLE hPipe, const PalPipePiece* pieces, DWORD count, DWORD* written);
// Platform-layer extension: a read that never waits. Reads what the pipe holds now, up to
// length bytes, and sets *got to the bytes read (0 when nothing is there yet, or while an
// overlapped read of the handle is still queued, which goes first). The end of the stream
// and a broken pipe fail as ReadFile reports them.
BOOL PalPipeReadNow(HANDLE hPipe, void* buffer, DWORD length, DWORD* got);

// Platform-layer extension: the uid of the client of a connected server instance (the peer's
// credentials at its connect).
BOOL PalPipeGetClientUid(HANDLE hPipe, DWORD* uid);
// Platform-layer extension: what one local user may hold of a pipe, set on any server instance
// of it (it holds for the name, every instance of this process). perUser: most instances
// connected to clients of one uid other than 0 (0: no cap). reservedForRoot: instances that
// clients of other uids leave free, so that uid 0 still finds one when they hold all the rest
// (0: none). A client over either cap is answered "busy", as when every instance is taken.
BOOL PalPipeSetClientLimits(HANDLE hPipe, DWORD perUser, DWORD reservedForRoot);

namespace pal {
// The socket file of a pipe name (the part after "\\.\pipe\"), or "" with the Win32 error in
// *error when the name is empty or the path would not fit a socket address.
std::string PipeSocketPath(const std::u16string& name, DWORD* error);
}  // namespace pal
