/*
 * Runs the service and outside tools as child processes and gives the tests their output, log,
 * settings values and files. ServiceProcess binds a datagram socket, passes its path to the child
 * in NOTIFY_SOCKET and holds a pidfd, so a single poll can wait for a message or for the process's
 * end. Start comes first; Stop or WaitForExit then reaps the child, and the destructor kills one
 * that is still there. RunTool and CliAt read the child's pipes to end of file, within a deadline,
 * before they collect its exit status.
 */
#include "tests/e2e/e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pal/paths.h"
#include "pal/registry.h"
#include "pal/text.h"

extern char** environ;

namespace e2e {

namespace {

constexpr char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\kelvard";
constexpr char16_t kLoggerKey[] = u"SOFTWARE\\Verdanto\\Quillory (Server)";

// A pidfd turns readable when its process ends, which lets poll put a deadline on an exit; waitpid
// takes none.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged while it
// is used. The null at the end is the end mark that posix_spawn expects.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Waits for a process through its pidfd; the exit status, -1 when it did not end in time.
int WaitPid(pid_t pid, int pidfd, int deadlineMs) {
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, deadlineMs);
  } while (n < 0 && errno == EINTR);
  // On a time-out the process is left unreaped, so the caller can still kill it and wait again.
  if (n <= 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal gets a number as in a shell: SIGKILL (9) gives 137, SIGTERM (15) gives 143.
  return 128 + WTERMSIG(status);
}

bool SetDword(const char16_t* keyPath, const char16_t* name, DWORD value) {
  HKEY key = nullptr;
  // Creates the key when it is missing, so a value can be set before the service has ever run.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LSTATUS s = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof(value));
  RegCloseKey(key);
  return s == ERROR_SUCCESS;
}

}  // namespace

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("KELVARD_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

uint16_t FreeTcpPort() {
  // The probing socket stays bound (not listening, SO_REUSEADDR, not inherited) until the test
  // program ends, so no other socket takes the port before the service listens on it; the
  // service's listener binds with SO_REUSEADDR too.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The port stays 0, which asks the kernel to choose a free one; getsockname then reads back its
  // choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  return ntohs(a.sin_port);
}

int RunTool(const std::vector<std::string>& argv, std::string* output, int deadlineMs) {
  std::vector<std::string> args = argv;
  auto p = Pointers(args);
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the tool. The copy that dup2 makes at descriptor 1 does
  // not carry the flag, so it survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path and argv must not be empty.
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, p.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent holds a write end, the pipe cannot reach end of file, and the loop below
  // would run until the deadline.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  int pidfd = PidfdOpen(pid);
  // Read the output to its end (the tool ends it by exiting), bounded by the deadline.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  std::string text;
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd pf{out[0], POLLIN, 0};
    int n = poll(&pf, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = read(out[0], buf, sizeof(buf));
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  if (output) *output = text;
  int left = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
          .count());
  // The exit gets what reading left of the deadline. With nothing left, 0 makes it a check without
  // waiting, which still catches a tool that has already ended.
  int status = WaitPid(pid, pidfd, left > 0 ? left : 0);
  if (status < 0) {
    kill(pid, SIGKILL);
    // This wait only reaps the killed tool; its result is dropped, so status stays -1 instead of
    // becoming 137.
    WaitPid(pid, pidfd, 60000);
  }
  close(pidfd);
  return status;
}

ServiceProcess::~ServiceProcess() {
  // WaitExit sets pid_ to -1 once the child is reaped, so a number the system may have given to
  // another process is not signalled here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    WaitPid(pid_, pidfd_, 60000);
  }
  if (pidfd_ >= 0) close(pidfd_);
  if (notifyFd_ >= 0) close(notifyFd_);
  if (!notifyPath_.empty()) unlink(notifyPath_.c_str());
}

bool ServiceProcess::WaitNotify(const std::string& expected, int deadlineMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    // The notify socket and the process: a process that ends before it is ready fails at once.
    pollfd p[2] = {{notifyFd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    int n = poll(p, 2, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The socket is looked at before the process. A program that sends STOPPING=1 and ends at once
    // makes both ready, and its message must still count.
    if (p[0].revents & POLLIN) {
      char buf[512];
      ssize_t got = recv(notifyFd_, buf, sizeof(buf), 0);
      if (got > 0) {
        std::string msg(buf, static_cast<size_t>(got));
        std::istringstream lines(msg);
        std::string line;
        // One datagram may hold several lines, and one of them must match whole:
        // "STATUS=up\nREADY=1" satisfies "READY=1". Other messages are dropped and the wait goes
        // on with the time left.
        while (std::getline(lines, line)) {
          if (line == expected) return true;
        }
      }
      continue;
    }
    if (p[1].revents) return false;
  }
}

bool ServiceProcess::Start(const std::vector<std::string>& extraEnv, int deadlineMs) {
  notifyPath_ = PalRootPath("notify.sock");
  // A socket file left by an earlier run would make bind fail.
  unlink(notifyPath_.c_str());
  notifyFd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the zeroed struct supplies. With Linux's
  // 108-byte sun_path, 107 characters still fit.
  if (notifyPath_.size() >= sizeof(a.sun_path)) return false;
  std::memcpy(a.sun_path, notifyPath_.c_str(), notifyPath_.size());
  // Bound before the spawn, so a message sent early queues here instead of finding no receiver.
  if (bind(notifyFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The 14 characters include the equals sign, so only this exact name is left out. Otherwise
    // the child would get the inherited entry beside the test's own.
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
  }
  env.push_back("NOTIFY_SOCKET=" + notifyPath_);
  for (const auto& e : extraEnv) env.push_back(e);
  // With a launcher, args[0] is the launcher and the service's path is its last argument; without
  // one, args[0] is the service itself.
  std::vector<std::string> args = launcher_;
  args.push_back(program_.empty() ? BuildPath("service/kelvard") : program_);
  auto argp = Pointers(args);
  auto envp = Pointers(env);
  if (posix_spawn(&pid_, args[0].c_str(), nullptr, nullptr, argp.data(), envp.data()) != 0) {
    // After a failed spawn the value of pid_ is unspecified, and the destructor would signal it.
    pid_ = -1;
    return false;
  }
  pidfd_ = PidfdOpen(pid_);
  if (pidfd_ < 0) return false;
  // When this fails, the child stays with the object: WaitForExit can still fetch its status, and
  // otherwise the destructor kills it.
  return WaitNotify("READY=1", deadlineMs);
}

int ServiceProcess::WaitExit(int deadlineMs) {
  int status = WaitPid(pid_, pidfd_, deadlineMs);
  // After a time-out pid_ and pidfd_ are kept, because Stop needs them to send SIGKILL and wait
  // again.
  if (status >= 0) {
    pid_ = -1;
    close(pidfd_);
    pidfd_ = -1;
  }
  return status;
}

int ServiceProcess::Stop(bool* stopping, int deadlineMs) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  // Returns early when the process ends without the message. This wait and the one for the exit
  // each get the full deadline, so Stop can take twice deadlineMs, plus the wait after SIGKILL.
  bool sawStopping = WaitNotify("STOPPING=1", deadlineMs);
  if (stopping) *stopping = sawStopping;
  int status = WaitExit(deadlineMs);
  if (status < 0) {
    kill(pid_, SIGKILL);
    WaitExit(60000);
    return -1;
  }
  return status;
}

std::string ReadServiceLog() {
  std::string raw;
  if (!ReadFile(PalCommonAppDataDir() + "/Verdanto/Quillory (Server)/kelvard.txt", &raw)) {
    return {};
  }
  // The file is UTF-16LE.
  std::u16string text;
  size_t start = (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF &&
                  static_cast<uint8_t>(raw[1]) == 0xFE)
                     ? 2
                     : 0;
  for (size_t i = start; i + 1 < raw.size(); i += 2) {
    // Low byte first: 41 00 gives U+0041. The casts to uint8_t keep a signed char such as 0xE9
    // from spreading its sign over the high byte. An odd byte at the end is left out by the loop's
    // condition.
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(raw[i]) |
                                         (static_cast<uint8_t>(raw[i + 1]) << 8)));
  }
  return PalUtf16ToUtf8(text);
}

size_t CountInLog(const std::string& log, const std::string& text) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa". An empty
  // text would match at every position and give log.size() + 1.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool SetServiceDword(const char16_t* name, DWORD value) { return SetDword(kServiceKey, name, value); }

bool SetLogLevel(DWORD level) { return SetDword(kLoggerKey, u"LogLevel", level); }

bool GetServiceDword(const char16_t* name, DWORD* value) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  // size goes in as the room at value, so longer data fails instead of overrunning it. Four bytes
  // of another type are copied before the type check, so use *value only when the result is true.
  DWORD type = 0, size = sizeof(*value);
  LSTATUS s = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  return s == ERROR_SUCCESS && type == REG_DWORD;
}

bool ServiceValueExists(const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = 0, size = 0;
  // Without a data buffer only type and size are asked for, so a value of any type or length
  // counts as existing.
  LSTATUS s = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  RegCloseKey(key);
  return s == ERROR_SUCCESS;
}

std::string ShareRuleFile(const std::string& ruleName, uint16_t vid, uint16_t pid,
                          uint16_t bcdDevice) {
  // The ids are written in decimal: a vid of 0x1d5c becomes "7516". ruleName goes in as it is, so
  // it must not hold characters that XML reserves in attributes.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
         "<xml product=\"Quillory (Server)\" version=\"3\">\r\n"
         "<rule>\r\n"
         "<devicerule RuleName=\"" + ruleName + "\" DevicePass=\"\" TSmask=\"0\" Share=\"1\" "
         "Enable=\"1\" ForceDisconnect=\"0\" RuleTTL=\"0\" NewSerial=\"\" NewName=\"\" "
         "CachingLevel=\"10\" PostponeShare=\"0\"/>\r\n"
         "<deviceinfo Vid=\"" + std::to_string(vid) + "\" Pid=\"" + std::to_string(pid) +
         "\" bcdDevice=\"" + std::to_string(bcdDevice) +
         "\" Serial=\"\" Port_low=\"4294967295\" Port_high=\"4294967295\" "
         "IfaceCnt=\"4294967295\" >\r\n"
         "</deviceinfo>\r\n"
         "</rule>\r\n"
         "</xml>\r\n";
}

std::string TempFolder() { return PalServiceDataDir() + "/"; }

std::string BackupFile() { return TempFolder() + "kelvard.xml"; }

bool ReadFile(const std::string& path, std::string* content) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  // An empty file sets the fail bit on s, not on f; the content is then "" and the result true.
  s << f.rdbuf();
  *content = s.str();
  return true;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f << content;
  return static_cast<bool>(f);
}

// The utility, as root or (uid != 0) as another user.
Outcome Cli(const std::vector<std::string>& args, uid_t uid) {
  return CliAt(BuildPath("cli/kelvardcli"), args, uid);
}

Outcome CliAt(const std::string& program, const std::vector<std::string>& args, uid_t uid) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return o;
  if (pipe2(err, O_CLOEXEC) != 0) return o;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    // Groups and group id must change first, since after setuid the process may no longer change
    // them. A failed step exits with 126 rather than running the program as root. The uid serves
    // as the group id too.
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
      _exit(126);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers that fork
    // copied from the test program.
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both pipes are watched together: reading one to its end first could block a child that has
  // filled the other.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&o.out, &o.err};
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, as a closed end may report POLLHUP without POLLIN; the read
      // then returns 0 and retires the pipe.
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(p[i].fd, buf, sizeof(buf));
      if (got <= 0) {
        p[i].fd = -1;  // poll skips it from now on
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(got));
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  pid_t ended = 0;
  if (p[0].fd >= 0 || p[1].fd >= 0) {
    // Still running past the deadline: a hang. Say where each of its threads waits, then end
    // it, so that the test fails with the cause instead of blocking until ctest's time-out.
    o.code = -1;
    o.err += "\n[kelvardcli did not end within 60 s; its threads:]\n";
    std::string stacks;
    // gdb must run before the kill, while the threads still exist. Its own limit of 60 s is below
    // RunTool's 90 s, so what it printed by then is still collected.
    RunTool({"/usr/bin/timeout", "60", "gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex",
             "thread apply all bt"},
            &stacks, 90000);
    o.err += stacks;
    kill(pid, SIGKILL);
  }
  // Both ends closed: the utility is exiting (its files go before it can be reaped).
  ended = waitpid(pid, &status, 0);
  // An end by signal, the SIGKILL above included, leaves code at -1.
  if (ended == pid && WIFEXITED(status)) o.code = WEXITSTATUS(status);
  return o;
}

std::string InstallApiLibrary() {
  const std::string lib = PalProgramFilesDir();
  std::error_code ec;
  std::filesystem::create_directories(lib, ec);
  // This call resets ec, so a folder that could not be made shows up as a failed copy.
  std::filesystem::copy_file(BuildPath("apilib/libkelvard.so"), lib + "/libkelvard.so",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return ec.message();
  const char* root = std::getenv("KELVARD_ROOT");
  const std::filesystem::path top = root ? root : "/";
  // Climbs from the library's folder and stops before top: for a root /r and /r/usr/lib/kelvard it
  // opens kelvard, lib and usr. If top is not on the way, the climb ends at "/".
  for (std::filesystem::path p = lib; p != top && p.has_parent_path() && p != p.parent_path();
       p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  // Only a root named by the variable is opened; "/" itself keeps its mode.
  if (root) ::chmod(root, 0755);
  return "";
}

}  // namespace e2e
