/*
 * Parses the console's arguments into flags and keeps one running instance per login session. On a
 * start, Acquire takes the lock file in the session's folder; only its holder can go on to Listen,
 * and ServeOnce then turns the words read from the socket into callbacks. A start that finds the
 * lock taken keeps no descriptor and talks to the holder through Send or SendToAllSessions. The
 * lock descriptor therefore decides who may bind the socket file and who may remove it.
 */
#include "gui/windows/gui_command_line.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pal/paths.h"

// The arguments are joined with single blanks and no quoting, so the joined line cannot be split
// back reliably. A repeated switch just sets its flag again.
GuiCommandLine::GuiCommandLine(const std::vector<std::u16string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) m_strCommandLine += u' ';
    m_strCommandLine += args[i];
  }
  // Whole arguments after the program path: a folder named "exit" in that path, or a word
  // that only contains a switch, is no switch.
  for (size_t i = 1; i < args.size(); ++i) {
    bool known = false;
    for (int s = 0; s < kSwitchCount; ++s)
      if (args[i] == kSwitchTexts[s]) m_flags[s] = 1, known = true;
    if (args[i] == u"--help" || args[i] == u"-h" || args[i] == u"/?") m_bHelp = known = true;
    // The first stray argument is kept and later ones are dropped. The flag is separate from the
    // text because an argument may itself be empty.
    if (!known && !m_bUnknown) {
      m_bUnknown = true;
      m_strUnknown = args[i];
    }
  }
  if (!args.empty()) {
    const std::u16string& path = args[0];
    const size_t slash = path.find_last_of(u'/');
    if (slash == std::u16string::npos) {
      m_strProgramFile = path;
    } else {
      // The folder keeps its trailing slash: "/opt/a/gui" gives "/opt/a/" and "gui". A path
      // without a slash leaves the folder empty.
      m_strProgramFolder = path.substr(0, slash + 1);
      m_strProgramFile = path.substr(slash + 1);
    }
  }
}

const char* GuiCommandLine::Usage() {
  return "Usage: kelvardgui [/hidden | /silent] [/exit] [/noupdate]\n"
         "The desktop console of the USB sharing service. One console runs per login session;\n"
         "starting it again brings the running one to the front.\n"
         "\n"
         "  /hidden, /silent  start without showing the window and without the automatic\n"
         "                    version check; while a console runs, end without waking it\n"
         "  /exit             close the consoles of all your sessions, then end\n"
         "  /noupdate         turn the automatic version check off for every user (needs\n"
         "                    administrator rights), then end\n"
         "  --help, -h, /?    print this help and end\n"
         "\n"
         "/first, /autorun and /notray are accepted and change nothing. The options of the Qt\n"
         "toolkit (-platform, -style, ...) are taken as well.\n";
}

namespace {

constexpr char kLockName[] = "instance.lock";
constexpr char kSocketName[] = "instance.sock";

bool MakeSocketAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The terminating zero must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused rather than cut to another name.
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The folder must be ours and private: another user's folder could hand us their socket.
bool PrivateFolder(const std::string& folder) {
  // The error code is not looked at because the lstat below decides.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory
  // test.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return false;
  // Mode 0755 leaves 055 under the mask and is narrowed to 0700; a folder already at 0700 is left
  // alone.
  if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

CInstanceChannel::CInstanceChannel(std::string folder)
    : m_folder(folder.empty() ? DefaultFolder() : std::move(folder)) {}

// The socket file is removed while the lock is still held, so no successor can have bound the path
// yet. An object that never listened removes nothing, which keeps a second start from deleting the
// running instance's socket.
CInstanceChannel::~CInstanceChannel() {
  if (m_listenFd >= 0) {
    close(m_listenFd);
    unlink((m_folder + "/" + kSocketName).c_str());
  }
  if (m_lockFd >= 0) close(m_lockFd);  // releases the lock
}

std::string CInstanceChannel::SessionKey() {
  std::string id;
  if (const char* env = std::getenv("XDG_SESSION_ID")) id = env;
  if (id.empty()) {
    // The kernel's audit session of the login, when the session manager names none.
    std::ifstream in("/proc/self/sessionid");
    std::string v;
    // 4294967295 (2^32 - 1) is the kernel's mark for a process without an audit session.
    if (in >> v && v != "4294967295") id = v;
  }
  // Dropping other characters keeps the key a single folder name: "../a" becomes "a". If nothing
  // is left, or more than 64 characters are, the key is "default".
  std::string key;
  for (char c : id)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-')
      key.push_back(c);
  return key.empty() || key.size() > 64 ? std::string("default") : key;
}

std::string CInstanceChannel::UserFolder() {
  // The user's runtime folder when the session has one, else the folder under our root.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, since the folder would then depend on the working directory.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/kelvardgui";
  return PalRootPath("run/user/" + std::to_string(geteuid()) + "/kelvardgui");
}

std::string CInstanceChannel::DefaultFolder() { return UserFolder() + "/" + SessionKey(); }

int CInstanceChannel::SendToAllSessions(Request request) const {
  // The user's other sessions are the sibling folders of this one.
  const std::filesystem::path parent = std::filesystem::path(m_folder).parent_path();
  struct stat st{};
  if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return 0;
  int reached = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    // This temporary object holds neither lock nor socket, so its destructor leaves the other
    // session's files alone. The walk takes in this object's own folder too.
    CInstanceChannel other(entry.path().string());
    if (other.Send(request)) ++reached;
  }
  return reached;
}

// *alreadyRunning is written only when another instance holds the lock, so the caller must set it
// to false first. In that case m_lockFd stays -1 and Listen refuses.
bool CInstanceChannel::Acquire(bool* alreadyRunning) {
  if (m_lockFd >= 0) return true;
  if (!PrivateFolder(m_folder)) return false;
  const std::string path = m_folder + "/" + kLockName;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The lock lives with the open file, not with the name on disk, so a lock file left by an ended
  // process does not block a start.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    if (errno != EWOULDBLOCK) return false;
    *alreadyRunning = true;
    return true;
  }
  m_lockFd = fd;
  return true;
}

bool CInstanceChannel::Listen() {
  if (m_lockFd < 0) return false;
  if (m_listenFd >= 0) return true;
  const std::string path = m_folder + "/" + kSocketName;
  sockaddr_un addr;
  if (!MakeSocketAddress(path, &addr)) return false;
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  unlink(path.c_str());
  // Non-blocking, so that the accept loop in ServeOnce ends once no peer is pending.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return false;
  }
  m_listenFd = fd;
  return true;
}

void CInstanceChannel::ServeOnce(const std::function<void(Request)>& onRequest) {
  if (m_listenFd < 0) return;
  for (;;) {
    const int peer = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      close(peer);
      continue;
    }
    // A request is one short word; a peer that sends nothing within a second is dropped.
    pollfd p{peer, POLLIN, 0};
    char buf[16] = {};
    ssize_t n = 0;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, hence the
    // poll and MSG_DONTWAIT. A result of 0 means the peer closed without a word.
    if (poll(&p, 1, 1000) == 1) n = recv(peer, buf, sizeof(buf) - 1, MSG_DONTWAIT);
    close(peer);
    if (n <= 0) continue;
    const std::string word(buf, static_cast<size_t>(n));
    if (word == "wake") onRequest(Request::kWake);
    else if (word == "exit") onRequest(Request::kExit);
  }
}

bool CInstanceChannel::Send(Request request) const {
  sockaddr_un addr;
  if (!MakeSocketAddress(m_folder + "/" + kSocketName, &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (ok) {
    // Only an instance of this user is told anything.
    ucred cred{};
    socklen_t len = sizeof(cred);
    ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
  }
  if (ok) {
    const char* word = request == Request::kWake ? "wake" : "exit";
    // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE. Success means
    // the whole word was handed over, not that it was acted on.
    ok = send(fd, word, std::strlen(word), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(word));
  }
  close(fd);
  return ok;
}
