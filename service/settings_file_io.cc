/*
 * Reads and writes whole settings files, by path or through a descriptor the caller has opened.
 * SettingsReplaceFile writes a temporary file beside the target, syncs it and renames it over the
 * target, so a failed write leaves the old file in place. SettingsReadFd and SettingsWriteFd work
 * on the caller's descriptor from offset 0 and leave it open. Failures return false with a text in
 * *error.
 */
#include "service/settings_file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

std::string ErrnoText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// Writes at explicit offsets, so the descriptor's own position neither matters nor moves. Short
// writes continue where they stopped.
bool WriteAllAt(int fd, const std::string& content, std::string* error) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = pwrite(fd, content.data() + done, content.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and would loop forever if retried, so it is reported as
    // a full disk.
    if (n <= 0) {
      *error = ErrnoText("write", n < 0 ? errno : ENOSPC);
      return false;
    }
    done += size_t(n);
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  // Gives up ownership so that the caller can check the result of close without the destructor
  // closing the descriptor again.
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

}  // namespace

bool SettingsReplaceFile(const std::string& path, const std::string& content, std::string* error) {
  const size_t slash = path.rfind('/');
  // "/a.xml" gives folder "/", "conf/a.xml" gives "conf" and a bare "a.xml" gives ".".
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *error = "no file name";
    return false;
  }
  // Later steps work relative to this descriptor, so they all act on the same folder even if its
  // path is renamed meanwhile.
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    *error = ErrnoText("open folder", errno);
    return false;
  }
  struct stat st {};
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *error = "the file in place is not a regular file";
      return false;
    }
  } else if (errno != ENOENT) {
    *error = ErrnoText("stat", errno);
    return false;
  }
  // Kept in the target's folder because a rename cannot cross file systems.
  const std::string temp = "." + name + ".new";
  // A leftover of an earlier attempt (or anything planted there) goes; unlink never follows.
  if (unlinkat(dir.get(), temp.c_str(), 0) != 0 && errno != ENOENT) {
    *error = ErrnoText("remove the temporary file", errno);
    return false;
  }
  Fd file(openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    *error = ErrnoText("create the temporary file", errno);
    return false;
  }
  bool ok = WriteAllAt(file.get(), content, error);
  // Must come before the rename, or a crash could leave the new name pointing at incomplete data.
  if (ok && fsync(file.get()) != 0) {
    *error = ErrnoText("sync", errno);
    ok = false;
  }
  if (close(file.release()) != 0 && ok) {
    *error = ErrnoText("close", errno);
    ok = false;
  }
  if (ok && renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    *error = ErrnoText("rename", errno);
    ok = false;
  }
  if (!ok) {
    unlinkat(dir.get(), temp.c_str(), 0);
    return false;
  }
  fsync(dir.get());  // the rename itself reaches the disk
  return true;
}

bool SettingsReadFd(int fd, size_t maxBytes, std::string* content, std::string* error) {
  content->clear();
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "no file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  if (st.st_size <= 0) {
    *error = "the file is empty";
    return false;
  }
  // maxBytes itself is still allowed; the check comes before the buffer is allocated.
  if (uint64_t(st.st_size) > maxBytes) {
    *error = "the file is too large";
    return false;
  }
  content->resize(size_t(st.st_size));
  size_t done = 0;
  while (done < content->size()) {
    ssize_t n = pread(fd, content->data() + done, content->size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText("read", errno);
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += size_t(n);
  }
  // Drops the unread tail: if 100 bytes were expected and 60 arrived, the content is those 60.
  content->resize(done);
  if (content->empty()) {
    *error = "the file is empty";
    return false;
  }
  return true;
}

bool SettingsWriteFd(int fd, const std::string& content, std::string* error) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "no file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  if (!WriteAllAt(fd, content, error)) return false;
  // Cuts off what a longer old file leaves behind: 100 bytes written over 300 would otherwise keep
  // the last 200.
  if (ftruncate(fd, off_t(content.size())) != 0) {
    *error = ErrnoText("truncate", errno);
    return false;
  }
  if (fsync(fd) != 0) {
    *error = ErrnoText("sync", errno);
    return false;
  }
  return true;
}
