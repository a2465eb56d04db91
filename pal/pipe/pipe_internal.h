// Internals of the named pipes (pal/pipe.h): the pipe I/O thread that completes overlapped
// operations and accepts clients, the pipe objects and the per-name listening state.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pal/handle.h"
#include "pal/pipe.h"
#include "pal/security.h"

namespace pal::pipes {

// Handshake bytes: the client's request and the server's answer.
constexpr uint8_t kRequestOpen = 'O';
constexpr uint8_t kRequestProbe = 'P';  // WaitNamedPipeW: is an instance free? (no connect)
constexpr uint8_t kStatusConnected = 0;
constexpr uint8_t kStatusBusy = 1;
constexpr uint8_t kStatusDenied = 2;
// How long a client may take to state its request, and how many may be pending at once per
// pipe name (a local process cannot tie up the acceptor or our descriptors) and per peer uid
// within that (one local user cannot lock the pipe for every other user).
constexpr uint32_t kHandshakeTimeoutMs = 5000;
constexpr size_t kMaxHandshakes = 256;
constexpr size_t kMaxHandshakesPerUser = 16;
// How long a client waits for the server's answer.
constexpr int kAnswerTimeoutMs = 5000;

// Something the pipe I/O thread watches: OnReady runs on that thread, with no lock of the
// I/O service held, when the descriptor it registered becomes ready (edge triggered).
class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual void OnReady(uint32_t events) = 0;
  // Called about twice a second for registrations that asked for it.
  virtual void OnTick(uint64_t nowMs) {}
};

// The process's pipe I/O thread: one epoll set, edge-triggered registrations, never stopped.
class IoService {
 public:
  static IoService& Get();
  // Registers fd; the target is held weakly, so a registration never keeps an object alive.
  // Edge triggered; or, with oneShot, disarmed until Arm asks for events (a pipe end is
  // watched only while one of its operations waits).
  uint64_t Register(int fd, uint32_t events, std::weak_ptr<Pollable> target, bool tick,
                    bool oneShot = false);
  // Watches a one-shot registration for events once more (level: fires at once when ready).
  void Arm(uint64_t id, int fd, uint32_t events);
  // Removes the registration; the caller closes fd afterwards.
  void Unregister(uint64_t id, int fd);

 private:
  IoService();
  void Run();

  struct Entry {
    std::weak_ptr<Pollable> target;
    bool tick;
  };
  int epfd_ = -1;
  pid_t pid_ = 0;
  std::mutex mu_;  // guards entries_ and nextId_ only; never held while calling a target
  std::unordered_map<uint64_t, Entry> entries_;
  uint64_t nextId_ = 1;
};

uint64_t NowMs();
// Who may connect to a pipe name, from its security attributes (pal/security.h). The
// description is copied, so the caller may free its descriptor after CreateNamedPipeW.
struct PeerPolicy {
  PalPipeSecurity security{PalAccessRule::kOwnerAndRoot, 0600, 0};
  bool Admits(const struct ucred& peer) const;
};
DWORD PolicyFromAttributes(LPSECURITY_ATTRIBUTES sa, PeerPolicy* out);

class PipeName;

// One end of a pipe: a server instance (made by CreateNamedPipeW) or a client end (made by
// CreateFileW). Every operation on the socket runs under mu_, so completion and cancel of an
// operation never race and a descriptor is never used after it was closed.
class PipeObject : public Object, public Pollable, public std::enable_shared_from_this<PipeObject> {
 public:
  enum class State { kFree, kConnected, kDisconnected, kClosed };

  PipeObject(bool server, bool overlapped, std::shared_ptr<PipeName> name);
  ~PipeObject() override;

  ObjectKind Kind() const override { return ObjectKind::kPipe; }
  DWORD Read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override;
  DWORD Write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override;
  DWORD GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) override;
  DWORD Cancel(OVERLAPPED* ov) override;
  DWORD Flush() override;
  void OnLastHandleClosed() override;
  // Waitable while connected: signalled while data or the end of the stream can be read.
  int WaitFd() const override { return fd_.load(); }
  DWORD TryAcquire() override;
  void OnReady(uint32_t events) override;

  DWORD Connect(OVERLAPPED* ov);
  DWORD Disconnect();
  DWORD ClientSessionId(ULONG* id);
  DWORD PeerProcessId(bool wantClient, ULONG* pid);
  // The client's uid on a connected server instance.
  DWORD ClientUid(uid_t* uid);
  // True with the client's uid while a server instance is connected.
  bool ConnectedClient(uid_t* uid);
  void SetClientLimits(DWORD perUser, DWORD reservedForRoot);

  // Server instances: the acceptor offers a checked client; only a free instance takes it,
  // and then owns fd.
  enum class AttachResult { kTaken, kNotFree, kPeerGone };
  bool IsFree(bool* connectPending);
  AttachResult Attach(int fd, const struct ucred& peer);
  // Client ends: adopt the connected socket.
  DWORD AdoptClientSocket(int fd, const struct ucred& server);

  // Descriptor passing (pal/pipe.h, PalPipeWriteWithFd and PalPipeTakeReceivedFd).
  DWORD WriteWithFd(const void* buffer, DWORD length, int fd);
  // PalPipeWriteGather.
  DWORD WriteGather(const PalPipePiece* pieces, DWORD count, DWORD* written);
  // PalPipeReadNow.
  DWORD ReadNow(void* buffer, DWORD length, DWORD* got);
  int TakeReceivedFd();

 private:
  struct Op {
    OVERLAPPED* ov;
    char* buffer;
    DWORD length;
    DWORD done;
    pthread_t issuer;
  };
  // All with mu_ held.
  // One recvmsg without waiting; a descriptor that came with the data is kept.
  ssize_t RecvLocked(char* buffer, size_t length);
  void Complete(OVERLAPPED* ov, DWORD error, DWORD transferred);
  void PumpLocked();
  // Arms the socket's registration for what the waiting operations need.
  void ArmLocked();
  void FailAllLocked(DWORD error);
  void CloseSocketLocked();
  // Moves a new socket onto the kept number; returns the number it now has.
  int TakeKeptNumberLocked(int fd);
  DWORD StartOp(std::unique_lock<std::mutex>& lock, bool isRead, void* buffer, DWORD length,
                DWORD* done, OVERLAPPED* ov);
  DWORD WaitSync(std::unique_lock<std::mutex>& lock, OVERLAPPED* ov, DWORD* done);

  const bool server_;
  const bool overlapped_;
  std::shared_ptr<PipeName> name_;
  std::mutex mu_;
  std::condition_variable cv_;  // a synchronous operation waits for its completion here
  State state_;
  std::atomic<int> fd_{-1};  // written under mu_; WaitFd reads it without
  // The number of the last socket, shut down and kept open until the object goes, so that a
  // waiter that read fd_ just before a close never polls an unrelated file of that number;
  // the next socket takes this number (dup3). Under mu_.
  int keptFd_ = -1;
  uint64_t regId_ = 0;
  bool peerGone_ = false;
  std::deque<Op> reads_;
  std::deque<Op> writes_;
  Op connect_{};
  bool connectPending_ = false;
  struct ucred peer_ {};
  DWORD peerSession_ = 0;
  // The last descriptor the peer sent with its data and nobody took yet (-1: none). Under mu_.
  int receivedFd_ = -1;
};

// The listening state of one pipe name in this process, shared by its server instances.
class PipeName : public Pollable, public std::enable_shared_from_this<PipeName> {
 public:
  // Creates or joins the name's listening socket and adds an instance. Errors as Win32 codes.
  static DWORD AddInstance(const std::u16string& name, DWORD openMode, DWORD maxInstances,
                           DWORD defaultTimeout, LPSECURITY_ATTRIBUTES sa,
                           std::shared_ptr<PipeObject>* out);
  // The instance's last handle is gone; the last instance closes the socket and its file.
  void RemoveInstance(PipeObject* instance);

  ~PipeName() override;
  void OnReady(uint32_t events) override;
  void OnHandshakeReady(class Handshake* hs);
  void DropHandshake(class Handshake* hs);
  // An instance became free (made, or connecting again after a disconnect): clients waiting
  // for one get it.
  void OfferWaiting();
  // What one uid may hold (PalPipeSetClientLimits).
  void SetClientLimits(DWORD perUser, DWORD reservedForRoot);

 private:
  PipeName() = default;
  void CloseListenerLocked();
  // Gives the client an instance; true when taken or gone (the handshake is over).
  bool TryAttachLocked(const std::shared_ptr<class Handshake>& hs);
  void OfferWaitingLocked();
  // A client of this uid may not take another instance now (its own cap, or the instances
  // kept for uid 0).
  bool OverClientLimitsLocked(uid_t uid);

  std::string path_;
  DWORD maxInstances_ = 0;
  DWORD perUser_ = 0;          // under mu_
  DWORD reservedForRoot_ = 0;  // under mu_
  DWORD defaultTimeout_ = 0;
  PeerPolicy policy_;
  std::mutex mu_;  // after the registry's lock, before an instance's lock
  int listenFd_ = -1;
  uint64_t regId_ = 0;
  struct Instance {
    PipeObject* key;
    std::weak_ptr<PipeObject> object;  // expired while the instance is being destroyed
  };
  std::vector<Instance> instances_;
  std::vector<std::shared_ptr<Handshake>> handshakes_;
  std::unordered_map<uid_t, size_t> handshakesPerUser_;  // counts handshakes_ by cred_.uid
  void AddHandshakeLocked(std::shared_ptr<Handshake> hs);
  // Erases *it from handshakes_; returns the next position.
  std::vector<std::shared_ptr<Handshake>>::iterator EraseHandshakeLocked(
      std::vector<std::shared_ptr<Handshake>>::iterator it, std::shared_ptr<Handshake>* keep);
};

// An accepted socket whose client has not yet said what it wants.
class Handshake : public Pollable {
 public:
  Handshake(int fd, std::weak_ptr<PipeName> name)
      : fd_(fd), name_(std::move(name)), deadline_(NowMs() + kHandshakeTimeoutMs) {}
  ~Handshake() override;
  void OnReady(uint32_t events) override;
  void OnTick(uint64_t nowMs) override;

  int fd_;
  uint64_t regId_ = 0;
  std::weak_ptr<PipeName> name_;
  uint64_t deadline_;
  // Asked for an instance while all were busy but the limit was not reached: it waits (up to
  // the pipe's default time-out) for the server to make or reconnect one.
  bool waiting_ = false;
  struct ucred cred_ {};
};

// Connects a client socket to a pipe's file: the socket (non-blocking) and the server's
// credentials, or a Win32 error.
DWORD ConnectToPipe(const std::u16string& name, int* fd, struct ucred* server);
// Sends all of a short message; waits for up to timeoutMs for room.
bool SendSmall(int fd, const void* data, size_t length, int timeoutMs);
// Receives exactly length bytes within timeoutMs; false on EOF, error or time-out.
bool RecvSmall(int fd, void* data, size_t length, int timeoutMs);
DWORD SocketErrorToWin32(int err, bool writing);

}  // namespace pal::pipes
