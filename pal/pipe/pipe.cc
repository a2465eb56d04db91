// Named pipes over AF_UNIX stream sockets: server instances, client ends and the Win32 calls.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "pal/paths.h"
#include "pal/pipe/pipe_internal.h"
#include "pal/sync.h"
#include "pal/text.h"

namespace pal::pipes {

namespace {

// Must stay in lower case: StripPipePrefix folds its input only, then compares it with these nine
// characters.
constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

// The part after "\\.\pipe\" (prefix compared without case), or false.
bool StripPipePrefix(LPCWSTR full, std::u16string* name) {
  if (!full) return false;
  std::u16string s(full);
  // A bare prefix of nine characters has no name after it and is refused, so a successful call
  // never yields an empty name.
  if (s.size() <= kPipePrefix.size()) return false;
  for (size_t i = 0; i < kPipePrefix.size(); ++i) {
    char16_t a = s[i], b = kPipePrefix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a + 32);
    if (a != b) return false;
  }
  *name = s.substr(kPipePrefix.size());
  return true;
}

// Serialises making and removing listening sockets, so that a name's file is never unlinked
// under a socket that was bound anew. Recursive: a failed creation destroys its PipeName
// while the lock is held.
std::recursive_mutex& RegistryLock() {
  // Allocated once and never deleted, so a PipeName destroyed during process exit can still lock
  // it.
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}
// Keyed by socket path and read or changed under RegistryLock. The pointers are weak, so an entry
// does not keep a name alive; the server instances do that through name_.
std::unordered_map<std::string, std::weak_ptr<PipeName>>& Registry() {
  static auto* map = new std::unordered_map<std::string, std::weak_ptr<PipeName>>;
  return *map;
}

// The socket folder: made when missing, a real folder of ours, 0755.
DWORD EnsurePipeDir(std::string* dir) {
  *dir = PalPipeDir();
  PalRootPath("run/kelvard", true);
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR test
  // below even if it points to a good folder.
  if (lstat(dir->c_str(), &st) != 0) return PalErrnoToWin32(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
  // The mask covers the set-id and sticky bits too, so a folder with mode 01755 is also set back
  // to 0755.
  if ((st.st_mode & 07777) != 0755 && chmod(dir->c_str(), 0755) != 0) return PalErrnoToWin32(errno);
  return ERROR_SUCCESS;
}

// Binds and listens on path; replaces a stale socket file of our own.
DWORD Listen(const std::string& path, mode_t mode, int* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating null as well, so path.size() + 1 bytes must fit in sun_path.
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The first round may find a leftover file and remove it, and the second binds in its place. If
  // the address is in use again in the second round, that error is returned instead of trying
  // further.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SocketErrorToWin32(errno, false);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // Nobody can connect before listen, so the mode is in place before the first client.
      if (chmod(path.c_str(), mode) != 0 || listen(fd, SOMAXCONN) != 0) {
        DWORD e = PalErrnoToWin32(errno);
        close(fd);
        unlink(path.c_str());
        return e;
      }
      *out = fd;
      return ERROR_SUCCESS;
    }
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    if (err != EADDRINUSE || attempt > 0) return SocketErrorToWin32(err, false);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile: bind again
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return ERROR_ACCESS_DENIED;
    // A socket file outlives the process that bound it, so its existence proves nothing.
    // Connecting to it does: ECONNREFUSED means nobody listens there any more, and just that
    // result leads to the unlink.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return SocketErrorToWin32(errno, false);
    int r = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int perr = errno;
    close(probe);
    // A live listener (connected, or its backlog is full) holds the name: not ours to take.
    if (r == 0 || perr == EAGAIN) return ERROR_ACCESS_DENIED;
    if (perr != ECONNREFUSED) return SocketErrorToWin32(perr, false);
    unlink(path.c_str());
  }
  return ERROR_ACCESS_DENIED;
}

// Room for a few large messages in flight, so a writer of big messages rarely has to wait
// for the reader (the kernel caps it at its own limit).
void SizeSocketBuffer(int fd) {
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

}  // namespace

bool PeerPolicy::Admits(const ucred& peer) const {
  switch (security.rule) {
    case PalAccessRule::kOwnerAndRoot:
      return peer.uid == 0 || peer.uid == security.owner;
    case PalAccessRule::kAdministrators:
      return peer.uid == 0;
    case PalAccessRule::kLocalUsers:
      return true;
  }
  // A rule value outside the listed ones admits nobody, root included.
  return false;
}

DWORD PolicyFromAttributes(LPSECURITY_ATTRIBUTES sa, PeerPolicy* out) {
  // No descriptor: the owner and root only, as the default descriptor of a pipe gives full
  // access only to the creator and the administrators.
  if (!PalSecurityDescribe(sa ? sa->lpSecurityDescriptor : nullptr, &out->security))
    return ERROR_INVALID_SECURITY_DESCR;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// PipeObject

PipeObject::PipeObject(bool server, bool overlapped, std::shared_ptr<PipeName> name)
    : server_(server),
      overlapped_(overlapped),
      name_(std::move(name)),
      state_(server ? State::kFree : State::kConnected) {}

PipeObject::~PipeObject() {
  {
    std::lock_guard<std::mutex> g(mu_);
    CloseSocketLocked();
    // CloseSocketLocked has just moved a live socket's number into keptFd_, so this close is what
    // gives the number back to the system.
    if (keptFd_ >= 0) close(keptFd_);
    keptFd_ = -1;
  }
  // Called after mu_ is released. The lock order is RegistryLock, then the name's mutex, then an
  // instance's mutex, because PipeName calls IsFree and Attach while it holds its own. Calling
  // RemoveInstance under mu_ would turn that order round and could deadlock.
  if (name_) name_->RemoveInstance(this);
}

// The object may outlive its last handle while another thread still holds a reference. Queued
// operations therefore end here with ERROR_OPERATION_ABORTED, and kClosed makes later reads and
// writes fail with ERROR_INVALID_HANDLE. The destructor repeats the clean-up, which finds nothing
// left to do.
void PipeObject::OnLastHandleClosed() {
  {
    std::lock_guard<std::mutex> g(mu_);
    FailAllLocked(ERROR_OPERATION_ABORTED);
    CloseSocketLocked();
    state_ = State::kClosed;
  }
  if (name_) name_->RemoveInstance(this);
}

// Callers hold mu_. A synchronous waiter keeps its OVERLAPPED on its own stack and needs mu_ to
// leave WaitSync, so that memory stays valid until the caller lets go of the lock.
void PipeObject::Complete(OVERLAPPED* ov, DWORD error, DWORD transferred) {
  ov->InternalHigh = transferred;
  // Stored after InternalHigh and with release order, so a thread that reads a final status with
  // acquire order also sees the matching byte count.
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
  if (ov->hEvent) SetEvent(ov->hEvent);
  cv_.notify_all();
}

// Ends every queued operation and a pending connect. A write reports the bytes already sent: one
// of 10 bytes that got 6 out completes with the error and a count of 6.
void PipeObject::FailAllLocked(DWORD error) {
  for (Op& op : reads_) Complete(op.ov, error, 0);
  for (Op& op : writes_) Complete(op.ov, error, op.done);
  reads_.clear();
  writes_.clear();
  if (connectPending_) {
    connectPending_ = false;
    Complete(connect_.ov, error, 0);
  }
}

void PipeObject::CloseSocketLocked() {
  // A descriptor of this peer never reaches the next one.
  if (receivedFd_ >= 0) close(receivedFd_);
  receivedFd_ = -1;
  // A second call finds fd_ at -1 and stops here, so closing twice does no harm.
  if (fd_ < 0) return;
  IoService::Get().Unregister(regId_, fd_);
  shutdown(fd_, SHUT_RDWR);
  // Not closed: other threads may be polling this number (WaitFd) right now. The shut-down
  // socket wakes them; the number stays ours until the next socket or the destructor.
  if (keptFd_ >= 0 && keptFd_ != fd_) close(keptFd_);
  keptFd_ = fd_;
  fd_ = -1;
  regId_ = 0;
}

// Moves a new client's socket onto the number this object used before, so the number stays the
// same from client to client. With 12 kept and a new socket at 17, dup3 makes 12 refer to the new
// socket and 12 is returned; 17 stays open for the caller to close. With nothing kept, or if dup3
// fails, the answer is fd itself.
int PipeObject::TakeKeptNumberLocked(int fd) {
  if (keptFd_ < 0) return fd;
  if (dup3(fd, keptFd_, O_CLOEXEC) < 0) return fd;  // kept until the next close or the end
  return keptFd_;
}

ssize_t PipeObject::RecvLocked(char* buffer, size_t length) {
  // A descriptor may come with the data (PalPipeWriteWithFd): only the last one is kept,
  // every other one is closed at once, so a peer cannot pile descriptors up in us.
  iovec iov{buffer, length};
  // Room for four descriptors in one message.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // On failure nothing below runs, so errno is still the one from recvmsg when the caller looks at
  // it.
  ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The length includes the header, so that part is taken off first. Two descriptors make 8
      // bytes of payload, and 8 / 4 gives a count of 2.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received;
        // Copied bytewise because the payload need not be aligned for an int.
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (receivedFd_ >= 0) close(receivedFd_);
        receivedFd_ = received;
      }
    }
    // Descriptors cut off for want of room were closed by the kernel.
  }
  return n;
}

// Moves both queues on as far as the socket allows without blocking. A read completes with
// whatever the first receive returns, so 100 bytes can finish a read of 4096, while a write
// completes once all its bytes are sent. What is left afterwards waits for ArmLocked and OnReady.
void PipeObject::PumpLocked() {
  if (fd_ < 0) return;
  while (!reads_.empty()) {
    Op& op = reads_.front();
    // Completed without touching the socket: a receive of zero bytes returns 0, which the code
    // below would take for the end of the stream.
    if (op.length == 0) {
      Complete(op.ov, ERROR_SUCCESS, 0);
      reads_.pop_front();
      continue;
    }
    ssize_t n = RecvLocked(op.buffer, op.length);
    if (n > 0) {
      Complete(op.ov, ERROR_SUCCESS, static_cast<DWORD>(n));
      reads_.pop_front();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    DWORD e = n == 0 ? ERROR_BROKEN_PIPE : SocketErrorToWin32(errno, false);
    // state_ stays kConnected although the peer has left. A server must still call Disconnect and
    // then Connect before the instance can take another client.
    peerGone_ = true;
    for (Op& o : reads_) Complete(o.ov, e, 0);
    reads_.clear();
  }
  while (!writes_.empty()) {
    Op& op = writes_.front();
    // Also ends a write of length zero, so send is never called with nothing to send.
    if (op.done >= op.length) {
      Complete(op.ov, ERROR_SUCCESS, op.length);
      writes_.pop_front();
      continue;
    }
    ssize_t n = send(fd_, op.buffer + op.done, op.length - op.done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A partly sent write stays at the head of the queue. If 6 of 10 bytes went out, the next
      // round sends 4 from buffer + 6, and no later write can slip in between.
      op.done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    DWORD e = SocketErrorToWin32(n < 0 ? errno : EPIPE, true);
    peerGone_ = true;
    for (Op& o : writes_) Complete(o.ov, e, o.done);
    writes_.clear();
  }
}

// Asks for the directions that have something queued, and for nothing when both queues are empty.
// EPOLLRDHUP also wakes a queued read when the peer shuts down its sending side.
void PipeObject::ArmLocked() {
  uint32_t events = 0;
  if (!reads_.empty()) events |= EPOLLIN | EPOLLRDHUP;
  if (!writes_.empty()) events |= EPOLLOUT;
  if (events && fd_ >= 0) IoService::Get().Arm(regId_, fd_, events);
}

DWORD PipeObject::WaitSync(std::unique_lock<std::mutex>& lock, OVERLAPPED* ov, DWORD* done) {
  // The wait gives up mu_, which lets OnReady pump the queues meanwhile. cv_ is shared by all
  // operations of the object, so each waiter tests its own status and sleeps on when another one
  // finished.
  cv_.wait(lock, [&] {
    return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != ERROR_IO_PENDING;
  });
  if (done) *done = static_cast<DWORD>(ov->InternalHigh);
  return static_cast<DWORD>(ov->Internal);
}

// Common path of Read and Write: queue the operation, pump at once, arm the socket for what
// remains, then wait or report pending. A new operation joins the end of its queue even if the
// socket is ready, so it cannot overtake an older one.
DWORD PipeObject::StartOp(std::unique_lock<std::mutex>& lock, bool isRead, void* buffer,
                          DWORD length, DWORD* done, OVERLAPPED* ov) {
  // An instance that never had a client, or was offered again by Connect, reports
  // ERROR_PIPE_LISTENING; one after Disconnect reports ERROR_PIPE_NOT_CONNECTED.
  if (state_ != State::kConnected) {
    if (state_ == State::kClosed) return ERROR_INVALID_HANDLE;
    return state_ == State::kFree ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
  }
  if (!buffer && length > 0) return ERROR_INVALID_USER_BUFFER;
  // A handle opened without FILE_FLAG_OVERLAPPED does its I/O synchronously, as on Windows.
  const bool sync = !overlapped_ || !ov;
  // Stands in for the caller's structure in a synchronous call. It may live on the stack because
  // WaitSync does not return before the operation has left the queue. An OVERLAPPED passed on a
  // handle without FILE_FLAG_OVERLAPPED is not touched.
  OVERLAPPED local{};
  OVERLAPPED* use = sync ? &local : ov;
  // Must come before the operation is queued: PumpLocked may complete it at once, and a later
  // reset would wipe out that signal.
  if (!sync && ov->hEvent) ResetEvent(ov->hEvent);
  use->InternalHigh = 0;
  __atomic_store_n(&use->Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING), __ATOMIC_RELEASE);
  // The issuing thread is stored so that Cancel without an OVERLAPPED can find this thread's
  // operations.
  Op op{use, static_cast<char*>(buffer), length, 0, pthread_self()};
  (isRead ? reads_ : writes_).push_back(op);
  PumpLocked();
  ArmLocked();
  if (sync) return WaitSync(lock, use, done);
  // The pump may already have finished the operation. Its result is then returned directly, in
  // addition to the event having been set.
  DWORD status = static_cast<DWORD>(__atomic_load_n(&use->Internal, __ATOMIC_ACQUIRE));
  if (status == ERROR_IO_PENDING) return ERROR_IO_PENDING;
  if (done) *done = static_cast<DWORD>(use->InternalHigh);
  return status;
}

DWORD PipeObject::Read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
  std::unique_lock<std::mutex> lock(mu_);
  return StartOp(lock, true, buffer, length, done, ov);
}

DWORD PipeObject::Write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
  std::unique_lock<std::mutex> lock(mu_);
  return StartOp(lock, false, const_cast<void*>(buffer), length, done, ov);
}

// Without an event the base class has nothing to wait on here, so the wait uses cv_, which
// Complete notifies. Operations with an event, and those already finished, go to the base class.
DWORD PipeObject::GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
  if (!ov) return ERROR_INVALID_PARAMETER;
  if (ov->hEvent || __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != ERROR_IO_PENDING)
    return Object::GetOverlappedResult(ov, transferred, wait);
  if (!wait) return ERROR_IO_INCOMPLETE;
  std::unique_lock<std::mutex> lock(mu_);
  return WaitSync(lock, ov, transferred);
}

DWORD PipeObject::Cancel(OVERLAPPED* ov) {
  std::lock_guard<std::mutex> g(mu_);
  const pthread_t self = pthread_self();
  // With an OVERLAPPED just that operation matches; with null, every operation issued by the
  // calling thread does, and those of other threads stay queued.
  auto match = [&](const Op& op) { return ov ? op.ov == ov : pthread_equal(op.issuer, self) != 0; };
  bool any = false;
  for (auto* q : {&reads_, &writes_}) {
    for (auto it = q->begin(); it != q->end();) {
      if (match(*it)) {
        // A write that was partly sent reports how much had gone out; those bytes cannot be called
        // back.
        Complete(it->ov, ERROR_OPERATION_ABORTED, it->done);
        it = q->erase(it);
        any = true;
      } else {
        ++it;
      }
    }
  }
  if (connectPending_ && match(connect_)) {
    connectPending_ = false;
    Complete(connect_.ov, ERROR_OPERATION_ABORTED, 0);
    any = true;
  }
  // Finding nothing is an error only when a certain operation was asked for. A null ov with
  // nothing to cancel succeeds.
  return (ov && !any) ? ERROR_NOT_FOUND : ERROR_SUCCESS;
}

DWORD PipeObject::Flush() {
  // What was written is already in the peer's socket: nothing to wait for.
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == State::kClosed) return ERROR_INVALID_HANDLE;
  if (state_ != State::kConnected) return ERROR_PIPE_NOT_CONNECTED;
  return ERROR_SUCCESS;
}

DWORD PipeObject::TryAcquire() {
  // Without mu_, like the poll of a wait on WaitFd: a writer holds mu_ for its whole send,
  // and a reader woken by the peer's data must not go back to sleep on it. The number stays
  // this object's while it lives (a closed socket's number is kept).
  const int fd = fd_.load();
  // Without a client nothing can be read, so the object counts as not signalled.
  if (fd < 0) return WAIT_TIMEOUT;
  pollfd p{fd, POLLIN, 0};
  // poll also reports hang-up and errors although just POLLIN is asked for, so a waiter wakes when
  // the peer leaves and its next read shows the reason.
  return poll(&p, 1, 0) > 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// The event mask is ignored: the pump tries both queues and learns from EAGAIN what is not ready.
void PipeObject::OnReady(uint32_t) {
  std::lock_guard<std::mutex> g(mu_);
  PumpLocked();
  ArmLocked();  // what still waits is watched again
}

// A new instance starts as kFree and can take a client before this is called; the call then
// returns ERROR_PIPE_CONNECTED, which tells the server that a client is there. After Disconnect,
// this call is what makes the instance free again.
DWORD PipeObject::Connect(OVERLAPPED* ov) {
  if (!server_) return ERROR_INVALID_FUNCTION;
  std::unique_lock<std::mutex> lock(mu_);
  bool offer = false;
  switch (state_) {
    case State::kConnected:
      return ERROR_PIPE_CONNECTED;
    case State::kClosed:
      return ERROR_INVALID_HANDLE;
    case State::kDisconnected:
      state_ = State::kFree;
      offer = true;
      break;
    case State::kFree:
      break;
  }
  if (connectPending_) return ERROR_PIPE_LISTENING;
  const bool sync = !overlapped_ || !ov;
  OVERLAPPED local{};
  OVERLAPPED* use = sync ? &local : ov;
  if (!sync && ov->hEvent) ResetEvent(ov->hEvent);
  use->InternalHigh = 0;
  __atomic_store_n(&use->Internal, static_cast<ULONG_PTR>(ERROR_IO_PENDING), __ATOMIC_RELEASE);
  connect_ = Op{use, nullptr, 0, 0, pthread_self()};
  // Set before the waiting clients are offered the instance, so that an Attach during the offer
  // finds this connect and completes it.
  connectPending_ = true;
  if (offer && name_) {
    // The instance takes clients again: one may be waiting (the name's lock comes first).
    lock.unlock();
    name_->OfferWaiting();
    lock.lock();
  }
  if (sync) return WaitSync(lock, use, nullptr);
  // Returned even if the offer above has already completed the connect. The caller learns of that
  // from the event or the OVERLAPPED, as with a later client.
  return ERROR_IO_PENDING;
}

// Acts on a connected instance; in the free or disconnected state it succeeds without change, and
// a pending connect stays pending.
DWORD PipeObject::Disconnect() {
  if (!server_) return ERROR_INVALID_FUNCTION;
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == State::kClosed) return ERROR_INVALID_HANDLE;
  if (state_ == State::kConnected) {
    FailAllLocked(ERROR_PIPE_NOT_CONNECTED);
    CloseSocketLocked();
    // Not kFree: clients are kept away until the server calls Connect again.
    state_ = State::kDisconnected;
  }
  return ERROR_SUCCESS;
}

DWORD PipeObject::ClientSessionId(ULONG* id) {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != State::kConnected) return ERROR_PIPE_NOT_CONNECTED;
  if (server_) {
    *id = peerSession_;
    return ERROR_SUCCESS;
  }
  // On a client end this process is the client, so its own session is the answer.
  DWORD own = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own);
  *id = own;
  return ERROR_SUCCESS;
}

// A server instance asked for the client, or a client end asked for the server, gives the stored
// peer pid. In the other two cases the question is about this side, and the answer is our own pid.
DWORD PipeObject::PeerProcessId(bool wantClient, ULONG* pid) {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != State::kConnected) return ERROR_PIPE_NOT_CONNECTED;
  // The peer is the client for a server instance and the server for a client end.
  *pid = (wantClient == server_) ? static_cast<ULONG>(peer_.pid) : static_cast<ULONG>(getpid());
  return ERROR_SUCCESS;
}

DWORD PipeObject::ClientUid(uid_t* uid) {
  std::lock_guard<std::mutex> g(mu_);
  if (!server_) return ERROR_INVALID_PARAMETER;
  if (state_ != State::kConnected) return ERROR_PIPE_NOT_CONNECTED;
  *uid = peer_.uid;
  return ERROR_SUCCESS;
}

// Used by the limit count in PipeName, which calls it with the name's mutex held.
bool PipeObject::ConnectedClient(uid_t* uid) {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != State::kConnected) return false;
  *uid = peer_.uid;
  return true;
}

// A client end has no name, and the call then does nothing.
void PipeObject::SetClientLimits(DWORD perUser, DWORD reservedForRoot) {
  if (name_) name_->SetClientLimits(perUser, reservedForRoot);
}

// A snapshot: the state may change once mu_ is released, so Attach tests it again under the lock.
bool PipeObject::IsFree(bool* connectPending) {
  std::lock_guard<std::mutex> g(mu_);
  *connectPending = connectPending_;
  return state_ == State::kFree;
}

// Makes a handshake's socket the connection of this instance. On kNotFree and kPeerGone the
// descriptor still belongs to the caller; on kTaken the instance owns it and the caller must
// forget it.
PipeObject::AttachResult PipeObject::Attach(int fd, const ucred& peer) {
  DWORD session = 0;
  ProcessIdToSessionId(static_cast<DWORD>(peer.pid), &session);
  std::lock_guard<std::mutex> g(mu_);
  if (state_ != State::kFree) return AttachResult::kNotFree;
  // The answer goes out before the instance counts as connected, so it always precedes
  // anything the server writes.
  if (!SendSmall(fd, &kStatusConnected, 1, 0)) return AttachResult::kPeerGone;
  SizeSocketBuffer(fd);
  // The socket takes the instance's kept number; fd stays the caller's until it is taken.
  const int number = TakeKeptNumberLocked(fd);
  uint64_t id = IoService::Get().Register(number, 0, weak_from_this(), false, true);
  if (id == 0) {
    // After a successful dup3 the kept number refers to this client's socket. Shutting it down
    // ends the connection for the client, which was already told it is connected, and leaves the
    // kept number on a dead socket as before.
    if (number != fd) shutdown(number, SHUT_RDWR);
    return AttachResult::kPeerGone;
  }
  // Two numbers now refer to the same socket. The caller's one is closed, and the kept one is in
  // use again, so it must no longer be listed as kept.
  if (number != fd) {
    close(fd);
    keptFd_ = -1;
  }
  fd_ = number;
  regId_ = id;
  peer_ = peer;
  peerSession_ = session;
  peerGone_ = false;
  state_ = State::kConnected;
  if (connectPending_) {
    connectPending_ = false;
    Complete(connect_.ov, ERROR_SUCCESS, 0);
  }
  return AttachResult::kTaken;
}

// The constructor has already set kConnected for a client end, so this must run before anyone else
// can use the object. On failure fd stays with the caller.
DWORD PipeObject::AdoptClientSocket(int fd, const ucred& server) {
  std::lock_guard<std::mutex> g(mu_);
  SizeSocketBuffer(fd);
  uint64_t id = IoService::Get().Register(fd, 0, weak_from_this(), false, true);
  if (id == 0) return ERROR_NO_SYSTEM_RESOURCES;
  fd_ = fd;
  regId_ = id;
  peer_ = server;
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// PipeName

DWORD PipeName::AddInstance(const std::u16string& name, DWORD openMode, DWORD maxInstances,
                            DWORD defaultTimeout, LPSECURITY_ATTRIBUTES sa,
                            std::shared_ptr<PipeObject>* out) {
  DWORD error = ERROR_SUCCESS;
  std::string path = PipeSocketPath(name, &error);
  if (path.empty()) return error;
  // Held from the lookup to the insertion, so two threads creating the same name cannot both find
  // it missing and both listen.
  std::lock_guard<std::recursive_mutex> reg(RegistryLock());
  auto it = Registry().find(path);
  // An entry whose name has died locks to null and is treated like a name that does not exist.
  std::shared_ptr<PipeName> pn = it != Registry().end() ? it->second.lock() : nullptr;
  if (pn) {
    if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return ERROR_ACCESS_DENIED;
    // Only the pipe's creator (or root) serves further instances of it.
    if (geteuid() != 0 && geteuid() != pn->policy_.security.owner) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> g(pn->mu_);
    // The limit is the one given with the first instance. The maximum, default timeout and
    // security attributes passed for further instances are not used.
    if (pn->instances_.size() >= pn->maxInstances_) return ERROR_PIPE_BUSY;
  } else {
    std::string dir;
    if (DWORD e = EnsurePipeDir(&dir); e != ERROR_SUCCESS) return e;
    pn.reset(new PipeName);
    pn->path_ = path;
    pn->maxInstances_ = maxInstances;
    pn->defaultTimeout_ = defaultTimeout;
    // A return here or from Listen destroys pn while listenFd_ is still -1, so its destructor
    // leaves any file at that path alone.
    if (DWORD e = PolicyFromAttributes(sa, &pn->policy_); e != ERROR_SUCCESS) return e;
    int fd = -1;
    if (DWORD e = Listen(path, pn->policy_.security.socketMode, &fd); e != ERROR_SUCCESS) return e;
    pn->listenFd_ = fd;
    pn->regId_ = IoService::Get().Register(fd, EPOLLIN, pn, false);
    if (pn->regId_ == 0) return ERROR_NO_SYSTEM_RESOURCES;  // the destructor unlinks
    Registry()[path] = pn;
  }
  // Ownership runs one way: the instance holds the name with a shared pointer, the name holds the
  // instance with a weak one. The other way round, neither would ever be freed.
  auto obj = std::make_shared<PipeObject>(true, (openMode & FILE_FLAG_OVERLAPPED) != 0, pn);
  {
    std::lock_guard<std::mutex> g(pn->mu_);
    pn->instances_.push_back(Instance{obj.get(), obj});
    // The listener is already live when the first instance is added, so a client may have
    // connected and be waiting by now. Clients kept waiting for a further instance are served here
    // too.
    pn->OfferWaitingLocked();
  }
  *out = std::move(obj);
  return ERROR_SUCCESS;
}

// Needs RegistryLock as well as mu_, since it removes the socket file and the registry entry
// together.
void PipeName::CloseListenerLocked() {
  if (listenFd_ < 0) return;
  IoService::Get().Unregister(regId_, listenFd_);
  close(listenFd_);
  listenFd_ = -1;
  regId_ = 0;
  unlink(path_.c_str());
  auto it = Registry().find(path_);
  if (it != Registry().end()) {
    auto current = it->second.lock();
    // The entry is removed if it has expired, as it has when the destructor calls this, or if it
    // is this name. An entry for another living name is left in place.
    if (!current || current.get() == this) Registry().erase(it);
  }
}

PipeName::~PipeName() {
  std::lock_guard<std::recursive_mutex> reg(RegistryLock());
  std::lock_guard<std::mutex> g(mu_);
  CloseListenerLocked();
  handshakes_.clear();
  handshakesPerUser_.clear();
}

void PipeName::RemoveInstance(PipeObject* instance) {
  // Declared outside the locked block, so the dropped handshakes are destroyed after both locks
  // are released.
  std::vector<std::shared_ptr<Handshake>> dropped;
  {
    std::lock_guard<std::recursive_mutex> reg(RegistryLock());
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
      // Compared by raw pointer because the weak pointer has already expired when the instance's
      // destructor calls this.
      if (it->key == instance) {
        instances_.erase(it);
        break;
      }
    }
    // Stops if other instances remain or the listener is already closed, which makes a second call
    // for the same instance harmless.
    if (!instances_.empty() || listenFd_ < 0) return;
    // The last instance is gone: the name disappears, as on Windows.
    CloseListenerLocked();
    // The waiting clients see their sockets close without an answer, which PipeCreateFile reports
    // as ERROR_PIPE_BUSY.
    dropped.swap(handshakes_);
    handshakesPerUser_.clear();
  }
}

// Zero switches a limit off. Clients already connected stay, even if they exceed the new values.
void PipeName::SetClientLimits(DWORD perUser, DWORD reservedForRoot) {
  std::lock_guard<std::mutex> g(mu_);
  perUser_ = perUser;
  reservedForRoot_ = reservedForRoot;
}

// Tells whether one more client of this uid would be too many; root is exempt. With perUser_ at 3,
// a user holding 2 instances may take a third, and is refused at 3. With 10 instances at most and
// 2 reserved, 7 held by users give 7 + 2 < 10 and pass, while 8 reach 10 and are refused.
bool PipeName::OverClientLimitsLocked(uid_t uid) {
  if (uid == 0 || (perUser_ == 0 && reservedForRoot_ == 0)) return false;
  size_t mine = 0, others = 0;  // instances held by this uid, and by every uid but 0
  for (auto& inst : instances_) {
    uid_t held = 0;
    auto o = inst.object.lock();
    if (!o || !o->ConnectedClient(&held) || held == 0) continue;
    ++others;
    if (held == uid) ++mine;
  }
  if (perUser_ && mine >= perUser_) return true;
  return reservedForRoot_ && others + reservedForRoot_ >= maxInstances_;
}

void PipeName::OnReady(uint32_t) {
  std::lock_guard<std::mutex> g(mu_);
  if (listenFd_ < 0) return;
  // Takes every connection in the queue, since one event may stand for several clients.
  for (;;) {
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the next client's edge brings us back
    }
    // The peer's credentials are fixed at its connect; the uid bounds what one user may hold.
    ucred cred{};
    socklen_t len = sizeof(cred);
    // Refused clients are closed without an answer, before any memory is spent on a handshake.
    bool refused = getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                   handshakes_.size() >= kMaxHandshakes;
    if (!refused) {
      auto count = handshakesPerUser_.find(cred.uid);
      refused = count != handshakesPerUser_.end() && count->second >= kMaxHandshakesPerUser;
    }
    if (refused) {
      close(c);
      continue;
    }
    auto hs = std::make_shared<Handshake>(c, weak_from_this());
    hs->cred_ = cred;
    hs->regId_ = IoService::Get().Register(c, EPOLLIN | EPOLLRDHUP, hs, true);
    if (hs->regId_ == 0) continue;  // its destructor closes the socket
    // The handshake is registered before it is in the list, but an early event does no harm:
    // OnHandshakeReady needs mu_, which is held here, and finds it listed afterwards.
    AddHandshakeLocked(std::move(hs));
  }
}

// The list and the count per uid change together. EraseHandshakeLocked looks the count up by
// cred_.uid, so cred_ must not change while the handshake is listed.
void PipeName::AddHandshakeLocked(std::shared_ptr<Handshake> hs) {
  ++handshakesPerUser_[hs->cred_.uid];
  handshakes_.push_back(std::move(hs));
}

std::vector<std::shared_ptr<Handshake>>::iterator PipeName::EraseHandshakeLocked(
    std::vector<std::shared_ptr<Handshake>>::iterator it, std::shared_ptr<Handshake>* keep) {
  auto count = handshakesPerUser_.find((*it)->cred_.uid);
  // The entry goes at zero, so the map holds just the uids that have a handshake open.
  if (count != handshakesPerUser_.end() && --count->second == 0) handshakesPerUser_.erase(count);
  if (keep) *keep = std::move(*it);
  return handshakes_.erase(it);
}

void PipeName::DropHandshake(Handshake* hs) {
  // Declared before the lock guard and so destroyed after it: the socket is closed once mu_ is
  // free.
  std::shared_ptr<Handshake> keep;
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = handshakes_.begin(); it != handshakes_.end(); ++it) {
    if (it->get() == hs) {
      EraseHandshakeLocked(it, &keep);
      break;
    }
  }
}

void PipeName::OnHandshakeReady(Handshake* hs) {
  std::shared_ptr<Handshake> keep;  // destroyed (socket closed unless handed on) at return
  std::lock_guard<std::mutex> g(mu_);
  auto it = handshakes_.begin();
  while (it != handshakes_.end() && it->get() != hs) ++it;
  // The handshake may have been dropped between the event and this lock, for example by its
  // deadline.
  if (it == handshakes_.end()) return;
  uint8_t request = 0;
  if (hs->waiting_) {
    // A waiting client says nothing more; readable means it left (or broke the protocol).
    ssize_t n = recv(hs->fd_, &request, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    EraseHandshakeLocked(it, &keep);
    return;
  }
  ssize_t n = recv(hs->fd_, &request, 1, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // From here on keep holds the handshake alive, so hs stays usable although the list no longer
  // knows it.
  EraseHandshakeLocked(it, &keep);
  // The client left before it asked for anything, or the receive failed.
  if (n != 1) return;

  // A probe answers whether an instance is free but reserves nothing, so the client may still find
  // it taken when it opens the pipe. The connection ends after the answer.
  if (request == kRequestProbe) {
    uint8_t answer[5];
    answer[0] = kStatusBusy;
    // A client over its uid's caps is not told of a free instance it could not take.
    if (!OverClientLimitsLocked(keep->cred_.uid)) {
      for (auto& inst : instances_) {
        bool pending = false;
        if (auto o = inst.object.lock(); o && o->IsFree(&pending)) answer[0] = kStatusConnected;
      }
    }
    uint32_t t = defaultTimeout_;
    // The timeout follows the status byte with its lowest byte first: 300 is sent as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) answer[1 + i] = static_cast<uint8_t>(t >> (8 * i));
    SendSmall(hs->fd_, answer, sizeof(answer), 0);
    return;
  }
  if (request != kRequestOpen) return;

  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(hs->fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !policy_.Admits(cred)) {
    SendSmall(hs->fd_, &kStatusDenied, 1, 0);
    return;
  }
  // Allowed here because the handshake has left the list; if it is added again below, it is
  // counted under this uid.
  keep->cred_ = cred;
  if (OverClientLimitsLocked(cred.uid)) {
    // This user holds what it may: busy, as when every instance is taken.
    SendSmall(hs->fd_, &kStatusBusy, 1, 0);
    return;
  }
  // True also covers a client that was given up, in which case keep closes its socket on return.
  if (TryAttachLocked(keep)) return;
  // With a maximum of 4 and 2 instances, both taken, the client waits up to the default timeout.
  // With a maximum of 1 and that one taken, it is told busy at once.
  if (instances_.size() < maxInstances_) {
    // The server is about to make its next instance: wait for it rather than turn the
    // client away in that short gap.
    keep->waiting_ = true;
    keep->deadline_ = NowMs() + defaultTimeout_;
    AddHandshakeLocked(std::move(keep));
    return;
  }
  // Every instance is busy: the client is told so and may wait for one.
  SendSmall(hs->fd_, &kStatusBusy, 1, 0);
}

// True means this handshake is finished, either handed over or given up, and the caller must drop
// it. False means no instance took it and its socket is still being watched.
bool PipeName::TryAttachLocked(const std::shared_ptr<Handshake>& hs) {
  // A free instance with a connect waiting first, then any free one.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& inst : instances_) {
      auto o = inst.object.lock();
      bool pending = false;
      if (!o || !o->IsFree(&pending) || (pass == 0 && !pending)) continue;
      // The instance registers the socket anew for its own I/O.
      IoService::Get().Unregister(hs->regId_, hs->fd_);
      hs->regId_ = 0;
      switch (o->Attach(hs->fd_, hs->cred_)) {
        case PipeObject::AttachResult::kTaken:
          // The instance owns the socket now; without this the Handshake destructor would close it
          // under the new connection.
          hs->fd_ = -1;
          return true;
        case PipeObject::AttachResult::kPeerGone:
          return true;
        case PipeObject::AttachResult::kNotFree:
          // Leaves just the switch: the instance was taken between IsFree and Attach, so the
          // search goes on with the next one.
          break;
      }
    }
  }
  if (hs->regId_ == 0) {
    hs->regId_ = IoService::Get().Register(hs->fd_, EPOLLIN | EPOLLRDHUP, hs, true);
    if (hs->regId_ == 0) return true;  // cannot watch it: give up on this client
  }
  return false;
}

// Runs from the oldest waiting client to the newest, so one new instance goes to the client that
// came first. Handshakes that have not sent their request yet are skipped.
void PipeName::OfferWaitingLocked() {
  for (auto it = handshakes_.begin(); it != handshakes_.end();) {
    if ((*it)->waiting_ && OverClientLimitsLocked((*it)->cred_.uid)) {
      // Its user took what it may meanwhile.
      SendSmall((*it)->fd_, &kStatusBusy, 1, 0);
      it = EraseHandshakeLocked(it, nullptr);
    } else if ((*it)->waiting_ && TryAttachLocked(*it)) {
      it = EraseHandshakeLocked(it, nullptr);
    } else {
      ++it;
    }
  }
}

void PipeName::OfferWaiting() {
  std::lock_guard<std::mutex> g(mu_);
  OfferWaitingLocked();
}

Handshake::~Handshake() {
  // The socket was handed to an instance, which registered it anew.
  if (fd_ < 0) return;
  IoService::Get().Unregister(regId_, fd_);
  close(fd_);
}

void Handshake::OnReady(uint32_t) {
  // The locked pointer keeps the name alive for the length of the call; if the name is already
  // gone there is nothing to do.
  if (auto name = name_.lock()) name->OnHandshakeReady(this);
}

// A waiting client's deadline is its arrival in the waiting list plus the pipe's default timeout.
// When it is dropped, its socket closes and PipeCreateFile reports ERROR_PIPE_BUSY.
void Handshake::OnTick(uint64_t nowMs) {
  if (nowMs < deadline_) return;
  if (auto name = name_.lock()) name->DropHandshake(this);
}

}  // namespace pal::pipes

// ---------------------------------------------------------------------------------------
// Win32 calls

using pal::pipes::PipeObject;

namespace {

BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// ERROR_IO_PENDING takes the failure path too: as in Win32, a started overlapped call returns
// FALSE and the last error says that it is pending.
BOOL Finish(DWORD e) { return e == ERROR_SUCCESS ? TRUE : Fail(e); }

std::shared_ptr<PipeObject> LookupPipe(HANDLE h) { return pal::LookupAs<PipeObject>(h); }

}  // namespace

// The two buffer sizes are accepted but not used; SizeSocketBuffer sets its own size for each
// connection.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                        DWORD outBufferSize, DWORD inBufferSize, DWORD defaultTimeOut,
                        LPSECURITY_ATTRIBUTES sa) {
  std::u16string pipe;
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!pal::pipes::StripPipePrefix(name, &pipe)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  constexpr DWORD kKnownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                               FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_WRITE_THROUGH;
  // The low two bits give the direction, and at least one must be set.
  if ((openMode & 3) == 0 || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Anything but a blocking byte pipe is refused here, message mode included.
  // PIPE_REJECT_REMOTE_CLIENTS needs no work, as AF_UNIX sockets connect within one machine.
  if ((openMode & ~kKnownOpen) != 0 || (pipeMode & ~PIPE_REJECT_REMOTE_CLIENTS) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<PipeObject> obj;
  DWORD e = pal::pipes::PipeName::AddInstance(pipe, openMode, maxInstances,
                                              defaultTimeOut ? defaultTimeOut : 50, sa, &obj);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  // If no handle can be made, obj goes out of scope and its destructor takes the instance out of
  // the name again.
  HANDLE h = pal::InsertObject(obj);
  if (!h) return INVALID_HANDLE_VALUE;
  return h;
}

BOOL ConnectNamedPipe(HANDLE hPipe, LPOVERLAPPED ov) {
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->Connect(ov));
}

BOOL DisconnectNamedPipe(HANDLE hPipe) {
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->Disconnect());
}

// Asks the server again and again with a short probe connection until an instance is free or time
// runs out. TRUE is no reservation: another client may take the instance before the caller opens
// it.
BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeOut) {
  std::u16string pipe;
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  if (!pal::pipes::StripPipePrefix(name, &pipe)) return Fail(ERROR_INVALID_NAME);
  uint64_t start = pal::pipes::NowMs();
  bool haveDeadline = false;
  uint64_t deadline = 0;
  for (;;) {
    int fd = -1;
    ucred server{};
    DWORD e = pal::pipes::ConnectToPipe(pipe, &fd, &server);
    uint8_t answer[5] = {pal::pipes::kStatusBusy, 0, 0, 0, 0};
    if (e == ERROR_SUCCESS) {
      bool ok = pal::pipes::SendSmall(fd, &pal::pipes::kRequestProbe, 1, pal::pipes::kAnswerTimeoutMs) &&
                pal::pipes::RecvSmall(fd, answer, sizeof(answer), pal::pipes::kAnswerTimeoutMs);
      close(fd);
      if (ok && answer[0] == pal::pipes::kStatusConnected) return TRUE;
      // The time limit is fixed once, with the first full answer, and counts from the start of the
      // call. With NMPWAIT_USE_DEFAULT_WAIT it comes from the server's reply, so the bytes 44, 1,
      // 0, 0 give 300 ms.
      if (!haveDeadline && ok) {
        DWORD t = timeOut;
        if (t == NMPWAIT_USE_DEFAULT_WAIT)
          t = answer[1] | (answer[2] << 8) | (answer[3] << 16) | (static_cast<DWORD>(answer[4]) << 24);
        haveDeadline = true;
        deadline = t == NMPWAIT_WAIT_FOREVER ? UINT64_MAX : start + t;
      }
    } else if (e != ERROR_PIPE_BUSY) {
      return Fail(e);
    }
    // No usable answer came, but the caller named a limit of its own, so that one applies.
    if (!haveDeadline && timeOut != NMPWAIT_USE_DEFAULT_WAIT) {
      haveDeadline = true;
      deadline = timeOut == NMPWAIT_WAIT_FOREVER ? UINT64_MAX : start + timeOut;
    }
    uint64_t now = pal::pipes::NowMs();
    // While the server's default is still unknown, the call gives up 50 ms after its start.
    uint64_t end = haveDeadline ? deadline : start + 50;
    if (now >= end) return Fail(ERROR_SEM_TIMEOUT);
    // A plain sleep of at most 20 ms, shortened so that it does not run past the limit.
    poll(nullptr, 0, static_cast<int>(std::min<uint64_t>(20, end - now)));
  }
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string wide = PalUtf8ToUtf16(name);
  return WaitNamedPipeW(wide.c_str(), timeOut);
}

BOOL GetNamedPipeClientSessionId(HANDLE hPipe, PULONG clientSessionId) {
  if (!clientSessionId) return Fail(ERROR_INVALID_PARAMETER);
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->ClientSessionId(clientSessionId));
}

// Sends all bytes before it returns, or fails, and holds mu_ throughout so no other write can mix
// in. A zero length is refused because on a stream socket a descriptor must travel with at least
// one byte. The kernel passes on a duplicate, so fd stays the caller's.
DWORD PipeObject::WriteWithFd(const void* buffer, DWORD length, int fd) {
  if (length == 0 || fd < 0) return ERROR_INVALID_PARAMETER;
  std::unique_lock<std::mutex> lock(mu_);
  if (fd_ < 0 || state_ != State::kConnected) return ERROR_PIPE_NOT_CONNECTED;
  // Behind a queued write the descriptor would come before that write's bytes.
  if (!writes_.empty()) return ERROR_BUSY;
  const char* p = static_cast<const char*>(buffer);
  size_t left = length;
  bool fdSent = false;
  const uint64_t deadline = NowMs() + kAnswerTimeoutMs;
  while (left > 0) {
    iovec iov{const_cast<char*>(p), left};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Attached until one send has taken bytes, then left out, or the peer would receive the
    // descriptor again with each further part.
    if (!fdSent) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      fdSent = true;
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return SocketErrorToWin32(errno, true);
    const uint64_t now = NowMs();
    // One deadline covers the whole buffer. On ERROR_TIMEOUT the peer may already have the
    // descriptor and the first part of the data.
    if (now >= deadline) return ERROR_TIMEOUT;
    pollfd pfd{fd_, POLLOUT, 0};
    poll(&pfd, 1, static_cast<int>(deadline - now));
  }
  return ERROR_SUCCESS;
}

// Sends what fits right now and never waits or queues. Success with a count of 0 means try again
// later. With pieces of 10 and 20 bytes and room for 15, written is 15 and the caller goes on at
// byte 5 of the second piece.
DWORD PipeObject::WriteGather(const PalPipePiece* pieces, DWORD count, DWORD* written) {
  *written = 0;
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == State::kClosed) return ERROR_INVALID_HANDLE;
  if (fd_ < 0 || state_ != State::kConnected) return ERROR_PIPE_NOT_CONNECTED;
  if (peerGone_) return ERROR_NO_DATA;
  // Bytes behind a queued write would overtake it.
  if (!writes_.empty()) return ERROR_SUCCESS;
  constexpr DWORD kMaxPieces = 64;
  iovec iov[kMaxPieces];
  DWORD n = 0;
  // Takes up to 64 non-empty pieces; the caller sees from written that the rest is still to be
  // sent.
  for (DWORD i = 0; i < count && n < kMaxPieces; ++i) {
    if (pieces[i].size == 0) continue;
    if (!pieces[i].data) return ERROR_INVALID_USER_BUFFER;
    iov[n++] = iovec{const_cast<void*>(pieces[i].data), pieces[i].size};
  }
  if (n == 0) return ERROR_SUCCESS;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t sent = sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      *written = static_cast<DWORD>(sent);
      return ERROR_SUCCESS;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return ERROR_SUCCESS;
    return SocketErrorToWin32(errno, true);
  }
}

// Never waits: success with got at 0 means that nothing can be had now, while the end of the
// stream is ERROR_BROKEN_PIPE.
DWORD PipeObject::ReadNow(void* buffer, DWORD length, DWORD* got) {
  *got = 0;
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == State::kClosed) return ERROR_INVALID_HANDLE;
  if (state_ != State::kConnected) return ERROR_PIPE_NOT_CONNECTED;
  if (peerGone_ || fd_ < 0) return ERROR_BROKEN_PIPE;
  // Bytes taken before a queued read would reach the caller out of order.
  if (!reads_.empty() || length == 0) return ERROR_SUCCESS;
  if (!buffer) return ERROR_INVALID_USER_BUFFER;
  for (;;) {
    const ssize_t n = RecvLocked(static_cast<char*>(buffer), length);
    if (n > 0) {
      *got = static_cast<DWORD>(n);
      return ERROR_SUCCESS;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return ERROR_SUCCESS;
    // Later calls then return ERROR_BROKEN_PIPE without touching the socket.
    peerGone_ = true;
    return n == 0 ? ERROR_BROKEN_PIPE : SocketErrorToWin32(errno, false);
  }
}

// Hands ownership to the caller, who must close the descriptor. A second call returns -1 until
// another one arrives.
int PipeObject::TakeReceivedFd() {
  std::lock_guard<std::mutex> g(mu_);
  int fd = receivedFd_;
  receivedFd_ = -1;
  return fd;
}

BOOL PalPipeWriteWithFd(HANDLE hPipe, const void* buffer, DWORD length, int fd) {
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->WriteWithFd(buffer, length, fd));
}

BOOL PalPipeWriteGather(HANDLE hPipe, const PalPipePiece* pieces, DWORD count, DWORD* written) {
  if (!written || (count && !pieces)) return Fail(ERROR_INVALID_PARAMETER);
  *written = 0;
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->WriteGather(pieces, count, written));
}

BOOL PalPipeReadNow(HANDLE hPipe, void* buffer, DWORD length, DWORD* got) {
  if (!got) return Fail(ERROR_INVALID_PARAMETER);
  *got = 0;
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->ReadNow(buffer, length, got));
}

int PalPipeTakeReceivedFd(HANDLE hPipe) {
  auto p = LookupPipe(hPipe);
  // An invalid handle and a pipe with no descriptor waiting both give -1.
  return p ? p->TakeReceivedFd() : -1;
}

BOOL GetNamedPipeClientProcessId(HANDLE hPipe, PULONG clientProcessId) {
  if (!clientProcessId) return Fail(ERROR_INVALID_PARAMETER);
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->PeerProcessId(true, clientProcessId));
}

BOOL PalPipeGetClientUid(HANDLE hPipe, DWORD* uid) {
  if (!uid) return Fail(ERROR_INVALID_PARAMETER);
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  uid_t u = 0;
  // Works on a connected server instance; a client end gets ERROR_INVALID_PARAMETER.
  if (DWORD e = p->ClientUid(&u); e != ERROR_SUCCESS) return Fail(e);
  *uid = static_cast<DWORD>(u);
  return TRUE;
}

BOOL PalPipeSetClientLimits(HANDLE hPipe, DWORD perUser, DWORD reservedForRoot) {
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  // The limits belong to the name, so setting them through one instance applies to all instances
  // of the pipe.
  p->SetClientLimits(perUser, reservedForRoot);
  return TRUE;
}

BOOL GetNamedPipeServerProcessId(HANDLE hPipe, PULONG serverProcessId) {
  if (!serverProcessId) return Fail(ERROR_INVALID_PARAMETER);
  auto p = LookupPipe(hPipe);
  if (!p) return Fail(ERROR_INVALID_HANDLE);
  return Finish(p->PeerProcessId(false, serverProcessId));
}

namespace pal {

// CreateFileW on "\\.\pipe\<name>": the client end of a pipe.
HANDLE PipeCreateFile(const std::u16string& name, DWORD access, DWORD flags) {
  int fd = -1;
  ucred server{};
  DWORD e = pipes::ConnectToPipe(name, &fd, &server);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  // The server answers the open request with one status byte, and the same socket then carries the
  // data. Just that byte is read here, so anything the server writes straight after it stays in
  // the socket for the first read.
  uint8_t status = pipes::kStatusBusy;
  // A server that closes without an answer had no free instance.
  if (!pipes::SendSmall(fd, &pipes::kRequestOpen, 1, pipes::kAnswerTimeoutMs) ||
      !pipes::RecvSmall(fd, &status, 1, pipes::kAnswerTimeoutMs))
    status = pipes::kStatusBusy;
  if (status != pipes::kStatusConnected) {
    close(fd);
    SetLastError(status == pipes::kStatusDenied ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  // A client end has no PipeName, so closing it leaves the name's instance list alone.
  auto obj = std::make_shared<PipeObject>(false, (flags & FILE_FLAG_OVERLAPPED) != 0, nullptr);
  e = obj->AdoptClientSocket(fd, server);
  if (e != ERROR_SUCCESS) {
    // The object has not taken the socket at this point, so it is closed here; after a successful
    // adoption the object closes it.
    close(fd);
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = InsertObject(obj);
  return h ? h : INVALID_HANDLE_VALUE;
}

}  // namespace pal
