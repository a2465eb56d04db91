/*
 * Starts outside programs as detached processes: the updater from one fixed path, and the
 * desktop's tool for opening web pages. LaunchUpdater opens the file, has the path checked,
 * confirms that both mean the same file and runs the open descriptor. OpenUrl screens the address,
 * then calls the replaceable opener or, if there is none, xdg-open. Both built-in ways end in
 * SpawnDetached, which takes a ready argument list and uses no shell.
 */
#include "gui/app/upd_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "pal/paths.h"
#include "pal/text.h"

extern char** environ;

std::string UpdaterPath() { return PalProgramFilesDir() + "/Verdanto/zqupdate2"; }

namespace {

// The mask 022 picks the write bits of group and others: mode 0755 passes, while 0775 leaves 020
// and fails.
bool SafeOwner(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

// Double fork: the updater's parent ends at once and is reaped here, so the updater neither
// becomes a zombie of the console nor dies with it. Only async-signal-safe calls after fork.
bool SpawnDetached(int fd, const std::vector<std::string>& args) {
  // Built before the fork, since allocating memory in the child could hang on a lock another
  // thread held. The pointers lead into args, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      if (fd >= 0)
        fexecve(fd, argv.data(), environ);
      else
        execv(argv[0], argv.data());
      _exit(127);
    }
    // The exit code carries the second fork's result to the waitpid below: 0 when the grandchild
    // exists, 1 when it doesn't.
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::mutex g_openerLock;
UrlOpener g_opener;

}  // namespace

bool IsTrustedProgramFile(const std::string& path, std::string* why) {
  const std::string base = PalProgramFilesDir();
  // The slash is part of the comparison, so a sibling folder whose name merely begins like base
  // doesn't match.
  if (path.compare(0, base.size() + 1, base + "/") != 0) return Fail(why, "outside the program files folder");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(why, "missing");
  if (!S_ISREG(st.st_mode)) return Fail(why, "not a regular file");
  if (!SafeOwner(st)) return Fail(why, "not owned by root or writable by others");
  if ((st.st_mode & 0100) == 0) return Fail(why, "not executable");
  // Climbs one folder at a time and ends with base itself; for the updater that means the Verdanto
  // folder, then the program files folder.
  for (std::string dir = path.substr(0, path.rfind('/')); dir.size() >= base.size();
       dir = dir.substr(0, dir.rfind('/'))) {
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(why, "folder missing: " + dir);
    if (!SafeOwner(st)) return Fail(why, "folder not owned by root or writable by others: " + dir);
    if (dir.size() == base.size()) break;
  }
  return true;
}

std::vector<std::string> SplitArgumentLine(const std::u16string& line) {
  const std::string text = PalUtf16ToUtf8(line);
  std::vector<std::string> args;
  std::string cur;
  // have marks that an argument has begun even if it holds no characters, so a pair of quotes with
  // nothing between them yields an empty argument instead of vanishing.
  bool quoted = false, have = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (have) args.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) args.push_back(cur);
  return args;
}

bool LaunchUpdater(const std::u16string& argumentLine, std::string* why) {
  const std::string path = UpdaterPath();
  // Open first, check what was opened, run exactly that: a file swapped after the check is
  // never the one started.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(why, "missing");
  struct stat st, opened;
  // IsTrustedProgramFile looks at the path, not at fd; equal device and inode numbers tie its
  // verdict to the file opened above.
  bool ok = IsTrustedProgramFile(path, why) && fstat(fd, &opened) == 0 &&
            lstat(path.c_str(), &st) == 0 && st.st_dev == opened.st_dev &&
            st.st_ino == opened.st_ino;
  if (ok) {
    std::vector<std::string> args{path};
    for (std::string& a : SplitArgumentLine(argumentLine)) args.push_back(std::move(a));
    ok = SpawnDetached(fd, args);
    if (!ok && why) *why = "cannot start";
  }
  close(fd);
  return ok;
}

bool IsWebAddress(const std::u16string& url) {
  const std::string u = PalUtf16ToUtf8(url);
  if (u.compare(0, 8, "https://") != 0 && u.compare(0, 7, "http://") != 0) return false;
  // The unsigned type matters: as negative values, the bytes of non-ASCII characters would fall
  // below 0x20 and be refused.
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool OpenUrlWithDesktop(const std::u16string& url) {
  if (!IsWebAddress(url)) return false;
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string tool = std::string(dir) + "xdg-open";
    if (access(tool.c_str(), X_OK) != 0) continue;
    // xdg-open is a script, so it is started by path. The address was checked to start
    // with a scheme, so it can never be taken for an option.
    return SpawnDetached(-1, {tool, PalUtf16ToUtf8(url)});
  }
  return false;
}

UrlOpener SetUrlOpener(UrlOpener opener) {
  std::lock_guard<std::mutex> lock(g_openerLock);
  UrlOpener old = std::move(g_opener);
  g_opener = std::move(opener);
  return old;
}

bool OpenUrl(const std::u16string& url) {
  UrlOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_openerLock);
    // Copied so that the opener runs without the lock; one that called SetUrlOpener itself would
    // otherwise deadlock.
    opener = g_opener;
  }
  if (!IsWebAddress(url)) return false;
  return opener ? opener(url) : OpenUrlWithDesktop(url);
}
