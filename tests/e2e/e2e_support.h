// Support of the end-to-end tests: the kelvard program as a child process with its own root,
// readiness through a notify socket of the test, the outside tools, the log file and the
// service key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pal/types.h"

namespace e2e {

// <KELVARD_BINARY_DIR>/<relative>.
std::string BuildPath(const std::string& relative);

// A TCP port held bound (not listening) for the rest of the test program, so only a listener
// that binds with SO_REUSEADDR (as the service does) can take it.
uint16_t FreeTcpPort();

// Runs a program to its end (at most deadlineMs); its exit status, -1 when it did not end in
// time (it is killed) or could not start. Standard output goes to *output when given.
int RunTool(const std::vector<std::string>& argv, std::string* output = nullptr,
            int deadlineMs = 60000);

// What kelvardcli did: its exit code (-1: it did not end in time), standard output and
// standard error.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};
// The utility, as root or (uid != 0) as another user.
Outcome Cli(const std::vector<std::string>& args, uid_t uid = 0);
// The same with the utility at another path (an installed one).
Outcome CliAt(const std::string& program, const std::vector<std::string>& args, uid_t uid = 0);

// The kelvard program under the current KELVARD_ROOT.
class ServiceProcess {
 public:
  ServiceProcess() = default;
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // The program started (the build tree's kelvard unless set; an installed one).
  void SetProgram(const std::string& path) { program_ = path; }
  // A program that execs the service in its own process, with these arguments before the
  // service's path (setpriv with a capability set, say); the process id stays the service's.
  void SetLauncher(const std::vector<std::string>& launcher) { launcher_ = launcher; }
  // Starts the program with NOTIFY_SOCKET pointing at a socket of the test (plus the extra
  // environment entries "NAME=value") and waits for "READY=1". False when it did not come
  // (the program is then killed).
  bool Start(const std::vector<std::string>& extraEnv = {}, int deadlineMs = 120000);
  // SIGTERM, then waits for the exit; the exit status (-1: killed after the deadline or no
  // process). *stopping tells whether "STOPPING=1" came.
  int Stop(bool* stopping = nullptr, int deadlineMs = 120000);
  pid_t pid() const { return pid_; }
  // After a Start that failed because the program ended: its exit status (-1 when it does not
  // end within the deadline).
  int WaitForExit(int deadlineMs = 120000) { return WaitExit(deadlineMs); }

 private:
  // The exit status once the process ended within the deadline, else -1.
  int WaitExit(int deadlineMs);
  bool WaitNotify(const std::string& expected, int deadlineMs);
  std::string program_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int notifyFd_ = -1;
  std::string notifyPath_;
};

// The main log file under the root, as UTF-8 ("" when it does not exist).
std::string ReadServiceLog();
// The number of times the text occurs in the log.
size_t CountInLog(const std::string& log, const std::string& text);

// The service key (HKLM\System\CurrentControlSet\Services\kelvard) and the logger's settings
// key; each false on failure.
bool SetServiceDword(const char16_t* name, DWORD value);
bool GetServiceDword(const char16_t* name, DWORD* value);
bool ServiceValueExists(const char16_t* name);
bool SetLogLevel(DWORD level);

// Puts the API library of the build where an installation puts it (the program files folder),
// with every folder on the way readable by other users, as in an installation, so kelvardcli
// finds it as root or as another user. "" on success, else what failed.
std::string InstallApiLibrary();

// A settings file with one rule, ruleName, that shares the devices of the vendor and product
// id (and bcdDevice; 65535 for any), for a first start to restore from the backup file.
std::string ShareRuleFile(const std::string& ruleName, uint16_t vid, uint16_t pid,
                          uint16_t bcdDevice);

// The service's temporary folder (with a trailing slash) and its backup file.
std::string TempFolder();
std::string BackupFile();
bool ReadFile(const std::string& path, std::string* content);
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace e2e
