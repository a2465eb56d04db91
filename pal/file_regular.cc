// Regular files and folders on the POSIX file system, with Win32 semantics and error codes,
// and the folder-relative extension of pal/file_at.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "pal/file.h"
#include "pal/file_at.h"
#include "pal/paths.h"
#include "pal/sync.h"
#include "pal/text.h"

namespace {

// Access rights that read or write data (generic and file-specific forms).
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | 0x1 /*FILE_READ_DATA*/;
// The 0x1, 0x2 and 0x4 bits let a caller ask for data access through the file-specific rights
// alone. A request with none of these bits, such as GENERIC_EXECUTE by itself, counts as neither
// reading nor writing, and OpenAt then opens for attributes only.
constexpr DWORD kWriteRights =
    GENERIC_WRITE | GENERIC_ALL | 0x2 /*FILE_WRITE_DATA*/ | 0x4 /*FILE_APPEND_DATA*/;
// Flags and attributes CreateFileW accepts here; anything else is not supported.
constexpr DWORD kKnownFlags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED |
                              FILE_FLAG_NO_BUFFERING | 0x10000000 /*RANDOM_ACCESS*/ |
                              FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS |
                              FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_NORMAL | 0x100 /*TEMPORARY*/;
constexpr DWORD kReparseTagSymlink = 0xA000000Cu;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ull;

// Made for the comma form used below: return Fail(code), FALSE sets the last error, drops the code
// and yields FALSE. Returning Fail(code) itself from a BOOL function would hand back a nonzero
// value, which reads as success.
DWORD Fail(DWORD code) {
  SetLastError(code);
  return code;
}

// A file or folder opened on a descriptor.
class RegularFile : public pal::Object {
 public:
  // Takes ownership of fd: the destructor closes it, so whoever builds the object must not. The
  // access flags are kept beside the descriptor because it can allow more than was asked for, as
  // when OpenAt creates a file through a readable descriptor for an attributes-only handle.
  RegularFile(int fd, bool folder, bool canRead, bool canWrite)
      : fd_(fd), folder_(folder), canRead_(canRead), canWrite_(canWrite) {}
  ~RegularFile() override {
    if (fd_ >= 0) close(fd_);
  }
  pal::ObjectKind Kind() const override { return pal::ObjectKind::kFile; }
  int fd() const { return fd_; }
  bool folder() const { return folder_; }

  // With an overlapped record the offset comes from the record and pread leaves the file position
  // alone; without one, read starts at the file position and advances it. done must not be null.
  // The refusals at the top return before the record or its event is touched.
  DWORD Read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    *done = 0;
    if (folder_ || !canRead_) return ERROR_ACCESS_DENIED;
    if (length && !buffer) return ERROR_INVALID_PARAMETER;
    ssize_t n;
    // A signal may interrupt the call before a byte has moved; that is no failure to the caller,
    // so the call is repeated.
    do {
      n = ov ? pread(fd_, buffer, length, OffsetOf(ov)) : read(fd_, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return PalErrnoToWin32(errno);
    *done = static_cast<DWORD>(n);
    // A read at the end of the file is a success with 0 bytes, except in overlapped form.
    if (ov) return Complete(ov, n == 0 && length ? ERROR_HANDLE_EOF : ERROR_SUCCESS, *done);
    return ERROR_SUCCESS;
  }

  DWORD Write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) override {
    *done = 0;
    if (folder_ || !canWrite_) return ERROR_ACCESS_DENIED;
    if (length && !buffer) return ERROR_INVALID_PARAMETER;
    const char* p = static_cast<const char*>(buffer);
    // All ones in both halves is the Win32 request to write at the end of the file. OffsetOf would
    // turn it into -1, which pwrite rejects, so it is recognised first.
    bool append = ov && ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu;
    off_t at = ov && !append ? OffsetOf(ov) : 0;
    if (append) at = lseek(fd_, 0, SEEK_END);
    DWORD total = 0;
    // One call may take fewer bytes than offered. If 60 of 100 are taken, the next round sends the
    // other 40 from p + 60, in overlapped form at file offset at + 60. After an error, done still
    // reports what had been written.
    while (total < length) {
      ssize_t n = ov ? pwrite(fd_, p + total, length - total, at + total)
                     : write(fd_, p + total, length - total);
      if (n < 0) {
        if (errno == EINTR) continue;
        DWORD e = PalErrnoToWin32(errno);
        *done = total;
        return ov ? Complete(ov, e, total) : e;
      }
      total += static_cast<DWORD>(n);
    }
    *done = total;
    return ov ? Complete(ov, ERROR_SUCCESS, total) : ERROR_SUCCESS;
  }

  DWORD Flush() override {
    // Folder handles are built with canWrite_ false, so they are refused here along with read-only
    // ones.
    if (!canWrite_) return ERROR_ACCESS_DENIED;
    return fsync(fd_) == 0 ? ERROR_SUCCESS : PalErrnoToWin32(errno);
  }
  DWORD Cancel(OVERLAPPED*) override { return ERROR_NOT_FOUND; }  // nothing ever pends

 private:
  static off_t OffsetOf(const OVERLAPPED* ov) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // OffsetHigh 1 with Offset 0x10 gives 0x100000010.
    return static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
  }
  // File I/O here completes at once; the overlapped record and its event say so too.
  static DWORD Complete(OVERLAPPED* ov, DWORD status, DWORD done) {
    // Status and count are stored before the event is set, so a thread woken by the event finds
    // them filled in.
    ov->Internal = status;
    ov->InternalHigh = done;
    if (ov->hEvent) SetEvent(ov->hEvent);
    return status;
  }

  int fd_;
  bool folder_;
  bool canRead_;
  bool canWrite_;
};

// The listing behind a FindFirstFileW handle.
class FindObject : public pal::Object {
 public:
  explicit FindObject(std::vector<WIN32_FIND_DATAW> entries) : entries_(std::move(entries)) {}
  pal::ObjectKind Kind() const override { return pal::ObjectKind::kOther; }
  bool Next(WIN32_FIND_DATAW* data) {
    // The lock makes reading an entry and stepping on one action, so two threads sharing a search
    // handle don't get the same entry. Once the list is used up, further calls keep returning
    // false.
    std::lock_guard<std::mutex> lock(mutex_);
    if (next_ >= entries_.size()) return false;
    *data = entries_[next_++];
    return true;
  }

 private:
  std::mutex mutex_;
  // A snapshot taken when the search began: later changes in the folder do not show, and the
  // sorted order holds from call to call.
  std::vector<WIN32_FIND_DATAW> entries_;
  size_t next_ = 0;
};

// The result shares ownership of the object, so the descriptor stays open until the caller drops
// it, even if the handle is closed in the meantime.
std::shared_ptr<RegularFile> LookupFile(HANDLE h) {
  auto f = pal::LookupAs<RegularFile>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

std::string Native(LPCWSTR path) { return PalPathToNative(path); }

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and a bare "name" gives ".", which
// NoEntError then resolves against dirfd, so the folder being tested is dirfd itself.
std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// ENOENT means "file not found" when the folder exists and "path not found" when not.
DWORD NoEntError(int dirfd, const std::string& path) {
  struct stat st;
  std::string parent = ParentOf(path);
  // Flag 0 follows links, so a parent that is a link to a folder counts as existing.
  if (fstatat(dirfd, parent.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
    return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

// Takes the error as a parameter, because the lookup in NoEntError makes a system call that can
// overwrite errno.
DWORD ErrnoError(int err, int dirfd, const std::string& path) {
  if (err == ENOENT) return NoEntError(dirfd, path);
  return PalErrnoToWin32(err);
}

FILETIME ToFileTime(const struct timespec& ts) {
  uint64_t v = 0;
  // The limit is 1601-01-01 in Unix seconds, where the sum comes to exactly 0; earlier times
  // cannot be expressed and become 0. Times between it and 1970 rely on unsigned wraparound: for
  // -1 second the product wraps, and adding kEpochDelta wraps it back to 116444735990000000.
  if (ts.tv_sec >= -11644473600LL)
    v = static_cast<uint64_t>(ts.tv_sec) * 10000000ull + kEpochDelta +
        static_cast<uint64_t>(ts.tv_nsec) / 100;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// Describes one entry without following a link (a link is a reparse point, and a folder
// as well when it points at one).
bool Describe(int dirfd, const std::string& path, const std::u16string& name,
              WIN32_FIND_DATAW* d) {
  struct statx sx;
  // On failure errno stays as statx set it, and GetFileAttributesW and PalGetFileInfoAt turn it
  // into the last error. Nothing may be called in between that changes it.
  if (statx(dirfd, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return false;
  // Clears the alternate name and the reserved fields too, so the caller's buffer keeps no old
  // contents.
  memset(d, 0, sizeof *d);
  DWORD attr = 0;
  if (S_ISLNK(sx.stx_mode)) {
    attr |= FILE_ATTRIBUTE_REPARSE_POINT;
    d->dwReserved0 = kReparseTagSymlink;
    struct stat target;
    // This second lookup does follow the link. For a dangling link it fails, and the entry is then
    // a reparse point without the folder bit.
    if (fstatat(dirfd, path.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode))
      attr |= FILE_ATTRIBUTE_DIRECTORY;
  } else if (S_ISDIR(sx.stx_mode)) {
    attr |= FILE_ATTRIBUTE_DIRECTORY;
  }
  // Only the owner's write bit decides: mode 0444 is read-only, 0644 is not. Whether the calling
  // process could write does not enter into it.
  if (!(sx.stx_mode & S_IWUSR)) attr |= FILE_ATTRIBUTE_READONLY;
  // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it is set just when no other bit applies.
  if (!attr) attr = FILE_ATTRIBUTE_NORMAL;
  d->dwFileAttributes = attr;
  struct timespec m = {static_cast<time_t>(sx.stx_mtime.tv_sec), sx.stx_mtime.tv_nsec};
  struct timespec a = {static_cast<time_t>(sx.stx_atime.tv_sec), sx.stx_atime.tv_nsec};
  // The birth time where the file system keeps one, else the last write.
  struct timespec b = m;
  if (sx.stx_mask & STATX_BTIME) b = {static_cast<time_t>(sx.stx_btime.tv_sec), sx.stx_btime.tv_nsec};
  d->ftCreationTime = ToFileTime(b);
  d->ftLastAccessTime = ToFileTime(a);
  d->ftLastWriteTime = ToFileTime(m);
  // Folders and links report 0 rather than the size the file system keeps for them.
  uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  // A longer name is cut so that the terminating zero still fits in cFileName.
  size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
  std::copy(name.begin(), name.begin() + n, d->cFileName);
  d->cFileName[n] = 0;
  return true;
}

bool LessByName(const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
  std::u16string_view x(a.cFileName), y(b.cFileName);
  int c = PalCompareNoCase(x, y);
  // Names that differ only by case compare equal at first; the code-unit comparison then gives
  // them a fixed order, so "Log" comes before "log" on every listing.
  return c != 0 ? c < 0 : x < y;
}

// The entries of a folder matching a pattern, sorted by name.
bool ListFolder(int baseFd, const std::string& folder, std::u16string_view pattern, bool dots,
                std::vector<WIN32_FIND_DATAW>* out, DWORD* error) {
  // Opens a new descriptor even when folder is "." on a handle's own descriptor. fdopendir takes
  // over what it is given and reads from its position, so using the handle's descriptor would
  // close it and let one listing disturb the next.
  int fd = openat(baseFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : PalErrnoToWin32(errno);
    return false;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    *error = PalErrnoToWin32(errno);
    // Needed only here: once fdopendir has succeeded, the stream owns fd and closedir closes it.
    close(fd);
    return false;
  }
  while (struct dirent* e = readdir(dir)) {
    bool isDot = !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..");
    if (isDot && !dots) continue;
    std::u16string name = PalUtf8ToUtf16(e->d_name);
    if (!PalMatchWildcard(pattern, name)) continue;
    WIN32_FIND_DATAW d;
    // An entry deleted between readdir and this call cannot be described any more; it is left out
    // and the listing goes on.
    if (Describe(::dirfd(dir), e->d_name, name, &d)) out->push_back(d);
  }
  closedir(dir);
  std::sort(out->begin(), out->end(), LessByName);
  return true;
}

// The *At functions test names with this before handing them to the kernel, since openat and its
// relatives would follow "a/b" or ".." to somewhere other than an entry of the given folder.
bool ValidComponent(LPCWSTR name) {
  if (!name || !*name) return false;
  std::u16string_view n(name);
  if (n == u"." || n == u"..") return false;
  return n.find_first_of(u"/\\") == std::u16string_view::npos && n.find(u'\0') == n.npos;
}

// The descriptor still belongs to the handle's object: callers must not close it, and hFolder has
// to stay open for as long as they use it. A file handle gives -1, like an unknown one.
int FolderFd(HANDLE hFolder) {
  auto f = pal::LookupAs<RegularFile>(hFolder);
  if (!f || !f->folder()) return -1;
  return f->fd();
}

// CreateFileW's core for a path relative to dirfd. noFollow refuses a link at the path.
HANDLE OpenAt(int dirfd, const std::string& path, DWORD access, DWORD disposition, DWORD flags,
              mode_t mode, bool noFollow, bool exactMode) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Unknown flags are refused rather than ignored. Of the accepted ones, only write-through and
  // backup semantics change anything below.
  if (flags & ~kKnownFlags) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  bool canRead = access & kReadRights;
  bool canWrite = access & kWriteRights;
  // Truncating changes the file, so the caller must have asked for write access.
  if (disposition == TRUNCATE_EXISTING && !canWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int nofollow = noFollow ? O_NOFOLLOW : 0;

  // Folders open only with backup semantics, as on Windows.
  struct stat st;
  // Looked up first because openat with O_RDONLY would open a folder without complaint. If the
  // lookup fails, nothing is reported yet: the name may be about to be created, and otherwise
  // openat gives the error.
  if (fstatat(dirfd, path.c_str(), &st, noFollow ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
    if (noFollow && S_ISLNK(st.st_mode)) {
      SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      if (disposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
      }
      // O_DIRECTORY and nofollow repeat the checks at the moment of opening, in case the name was
      // replaced after the lookup.
      int fd = openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
      if (fd < 0) {
        SetLastError(ErrnoError(errno, dirfd, path));
        return INVALID_HANDLE_VALUE;
      }
      // Both access flags are false whatever the caller asked for, so Read, Write and Flush on a
      // folder handle are denied.
      HANDLE h = pal::InsertObject(std::make_shared<RegularFile>(fd, true, false, false));
      if (!h) return INVALID_HANDLE_VALUE;
      SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
      return h;
    }
  }

  int base = O_CLOEXEC | nofollow;
  if (canRead && canWrite) base |= O_RDWR;
  else if (canWrite) base |= O_WRONLY;
  else if (canRead) base |= O_RDONLY;
  else base |= O_PATH;  // attributes only
  if (flags & FILE_FLAG_WRITE_THROUGH) base |= O_DSYNC;
  // O_PATH gives a descriptor that serves fstat but no data transfer; flags such as O_DSYNC have
  // no meaning with it and are dropped.
  if (base & O_PATH) base &= (O_PATH | O_CLOEXEC | O_NOFOLLOW);

  int fd = -1;
  bool existed = false;
  bool created = false;
  // Only the open-or-create case comes round again: the open finds nothing, the exclusive create
  // finds a file made just then, and the next round opens that file. Other outcomes end the loop
  // with a descriptor or return an error. The limit stops an endless contest with a program that
  // keeps creating and deleting the name.
  for (int round = 0; round < 8 && fd < 0; ++round) {
    int err = 0;
    switch (disposition) {
      case CREATE_NEW:
        // O_PATH is taken out because with it the kernel ignores O_CREAT. O_EXCL makes the test
        // for an existing name and the creation one step, and it does not follow a link at the
        // name.
        fd = openat(dirfd, path.c_str(), (base & ~O_PATH) | O_CREAT | O_EXCL, mode);
        if (fd < 0) err = errno;
        if (fd >= 0) created = true;
        if (err == EEXIST) {
          SetLastError(ERROR_FILE_EXISTS);
          return INVALID_HANDLE_VALUE;
        }
        break;
      case OPEN_EXISTING:
        fd = openat(dirfd, path.c_str(), base);
        if (fd < 0) err = errno;
        break;
      case TRUNCATE_EXISTING:
        fd = openat(dirfd, path.c_str(), base | O_TRUNC);
        if (fd < 0) err = errno;
        break;
      case CREATE_ALWAYS:
      case OPEN_ALWAYS: {
        int trunc = disposition == CREATE_ALWAYS ? O_TRUNC : 0;
        // An attributes-only request needs a real open here, since creating and truncating do not
        // work through O_PATH. The object still gets canRead false, so the extra access is not
        // usable through the handle.
        int b = base & O_PATH ? (base & ~O_PATH) | O_RDONLY : base;
        // Tried without O_CREAT first: a plain O_CREAT open would not tell whether the file was
        // there before, and both the last error and the permission change below depend on that.
        fd = openat(dirfd, path.c_str(), b | trunc);
        if (fd >= 0) {
          existed = true;
          break;
        }
        if (errno != ENOENT) {
          err = errno;
          break;
        }
        // O_EXCL ensures that created is set only for a file this call made itself, so the mode of
        // somebody else's file is never changed.
        fd = openat(dirfd, path.c_str(), b | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
          created = true;
          break;
        }
        if (errno == EEXIST) continue;  // made by someone else meanwhile: open it
        err = errno;
        break;
      }
    }
    if (fd < 0) {
      // The lookup above caught links that were there already; ELOOP means one appeared at the
      // name since then, and it gets the same error code.
      if (err == ELOOP && noFollow) {
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      } else {
        SetLastError(ErrnoError(err ? err : EIO, dirfd, path));
      }
      return INVALID_HANDLE_VALUE;
    }
  }
  // Reached when every round lost the contest for the name; it is reported as the name being in
  // use.
  if (fd < 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // openat applies the process umask to mode: 0640 under umask 077 would come out as 0600. Setting
  // the bits again gives the exact mode, and existing files keep their own.
  if (created && exactMode) fchmod(fd, mode);
  HANDLE h = pal::InsertObject(std::make_shared<RegularFile>(fd, false, canRead, canWrite));
  if (!h) return INVALID_HANDLE_VALUE;  // the object closed the descriptor
  // Set on success too, because Win32 callers read the last error after CREATE_ALWAYS or
  // OPEN_ALWAYS to learn whether the file was already there.
  SetLastError((disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) && existed
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return h;
}

bool RenameAt(int dirfd, const std::string& from, const std::string& to, DWORD flags) {
  if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  struct stat st;
  // Does not follow a link, so a link is moved as itself. It also settles that the source exists,
  // and the file type is needed later for the copy fallback.
  if (fstatat(dirfd, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(ErrnoError(errno, dirfd, from));
    return false;
  }
  int r;
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    struct stat dst;
    // Windows never replaces a folder.
    if (fstatat(dirfd, to.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dst.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    r = renameat(dirfd, from.c_str(), dirfd, to.c_str());
  } else {
    // The kernel checks the target and renames in one step, so a file that turns up at the target
    // meanwhile is not overwritten.
    r = renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      // A file system without no-replace renames: check, then rename.
      struct stat dst;
      if (fstatat(dirfd, to.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0) {
        // r is still nonzero from the failed call, so setting errno is enough to reach the shared
        // error branch with ERROR_ALREADY_EXISTS.
        errno = EEXIST;
      } else {
        r = renameat(dirfd, from.c_str(), dirfd, to.c_str());
      }
    }
  }
  if (r != 0) {
    // A rename cannot cross file systems, so the move becomes a copy and a delete. Only regular
    // files qualify, and only with AT_FDCWD, because CopyFileW and unlink resolve relative paths
    // from the working directory and not from dirfd.
    if (errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode) &&
        dirfd == AT_FDCWD) {
      std::u16string f = PalUtf8ToUtf16(from), t = PalUtf8ToUtf16(to);
      // The source is removed only after the whole copy has succeeded. When the copy fails, the
      // last error is the one CopyFileW set.
      if (!CopyFileW(f.c_str(), t.c_str(), !(flags & MOVEFILE_REPLACE_EXISTING))) return false;
      if (unlink(from.c_str()) != 0) {
        SetLastError(PalErrnoToWin32(errno));
        return false;
      }
      return true;
    }
    // The source was found above, so ENOENT is put down to the target and its parent folder is the
    // one examined.
    SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : ErrnoError(errno, dirfd, to));
    return false;
  }
  if (flags & MOVEFILE_WRITE_THROUGH) {
    // A rename changes the folder, so it is the folder that has to be synced. dup lets both
    // branches close d without closing the caller's folder descriptor.
    int d = dirfd == AT_FDCWD ? open(ParentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : dup(dirfd);
    if (d >= 0) {
      fsync(d);
      close(d);
    }
  }
  return true;
}

bool DeleteAt(int dirfd, const std::string& path) {
  struct stat st;
  if (fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SetLastError(ErrnoError(errno, dirfd, path));
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // Flag 0 makes unlinkat refuse folders as well, so a folder put at the name after the check is
  // not removed. A link is removed itself, not its target.
  if (unlinkat(dirfd, path.c_str(), 0) != 0) {
    SetLastError(ErrnoError(errno, dirfd, path));
    return false;
  }
  return true;
}

}  // namespace

namespace pal {

HANDLE RegularCreateFile(const std::u16string& path, DWORD access, DWORD share,
                         LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags) {
  // Links are followed and the umask applies: 0666 under umask 022 creates a file with 0644.
  return OpenAt(AT_FDCWD, PalPathToNative(path), access, disposition, flags, 0666, false, false);
}

}  // namespace pal

BOOL GetFileSizeEx(HANDLE h, LARGE_INTEGER* size) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  if (!size) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  struct stat st;
  if (fstat(f->fd(), &st) != 0) return Fail(PalErrnoToWin32(errno)), FALSE;
  // Only regular files have a size here; a folder handle succeeds with 0, as in Describe.
  size->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
  return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(h, &s)) return INVALID_FILE_SIZE;
  // A size of 0x1FFFFFFFF gives high 1 and returns 0xFFFFFFFF, with the last error 0 to mark it as
  // valid.
  if (high) *high = static_cast<DWORD>(static_cast<uint64_t>(s.QuadPart) >> 32);
  // INVALID_FILE_SIZE is also a real low half; the caller tells them apart by the error.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.QuadPart);
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, LARGE_INTEGER* newPointer,
                      DWORD method) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  // Mapped explicitly so that an unknown method becomes -1 and is refused before lseek is called.
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR
             : method == FILE_END   ? SEEK_END : -1;
  if (whence < 0) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  off_t r = lseek(f->fd(), distance.QuadPart, whence);
  // lseek answers EINVAL when the new position would be below zero, and the position then stays
  // where it was. Going past the end of the file is allowed.
  if (r < 0) return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : PalErrnoToWin32(errno)), FALSE;
  if (newPointer) newPointer->QuadPart = r;
  return TRUE;
}

DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method) {
  // The low half passes through DWORD so that its sign does not spill into the high half. With a
  // high part of -1, a distance of -16 supplies 0xFFFFFFF0 and the total is -16; without a high
  // part, -16 is widened directly to the same value.
  LARGE_INTEGER d, n;
  // Without a high part the distance is a signed 32-bit value.
  d.QuadPart = distanceHigh ? static_cast<LONGLONG>(
                                  (static_cast<uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                  static_cast<DWORD>(distance))
                            : distance;
  if (!SetFilePointerEx(h, d, &n, method)) return INVALID_SET_FILE_POINTER;
  if (!distanceHigh && n.QuadPart > 0xFFFFFFFELL) {
    // The position does not fit the result; Windows refuses and leaves it where it was.
    LARGE_INTEGER back;
    back.QuadPart = -distance;
    SetFilePointerEx(h, back, nullptr, FILE_CURRENT);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (distanceHigh) *distanceHigh = static_cast<LONG>(n.QuadPart >> 32);
  // Cleared because the low half of a valid position can equal INVALID_SET_FILE_POINTER when a
  // high part is in use.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(n.QuadPart);
}

BOOL SetEndOfFile(HANDLE h) {
  auto f = LookupFile(h);
  if (!f) return FALSE;
  // The new end is the current file position. At position 100, a 40-byte file grows to 100 with
  // zeros and a 500-byte file is cut. A descriptor not open for writing makes ftruncate fail with
  // EINVAL, hence the access-denied mapping below.
  off_t at = lseek(f->fd(), 0, SEEK_CUR);
  if (at < 0 || ftruncate(f->fd(), at) != 0)
    return Fail(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : PalErrnoToWin32(errno)), FALSE;
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  return DeleteAt(AT_FDCWD, Native(path)) ? TRUE : FALSE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!from || !to) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  return RenameAt(AT_FDCWD, Native(from), Native(to), flags) ? TRUE : FALSE;
}

// Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail, while a regular file
// may still cross to another file system by copying.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  if (!from || !to) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  std::string src = Native(from), dst = Native(to);
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(ErrnoError(errno, AT_FDCWD, src)), FALSE;
  struct stat st;
  if (fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(in);
    return Fail(ERROR_ACCESS_DENIED), FALSE;
  }
  // With failIfExists, O_EXCL joins the existence test and the creation, so no other program can
  // slip a file in between. A new file gets the source's permission bits less the umask.
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (failIfExists ? O_EXCL : 0),
                 st.st_mode & 0777);
  if (out < 0) {
    DWORD e = errno == EEXIST ? ERROR_FILE_EXISTS : ErrnoError(errno, AT_FDCWD, dst);
    close(in);
    return Fail(e), FALSE;
  }
  struct stat ost;
  if (fstat(out, &ost) == 0 && ost.st_dev == st.st_dev && ost.st_ino == st.st_ino) {
    close(in);
    close(out);
    return Fail(ERROR_SHARING_VIOLATION), FALSE;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DWORD e = PalErrnoToWin32(errno);
      close(in);
      close(out);
      return Fail(e), FALSE;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      // write may accept only part of the buffer; off moves on by what it took, and the rest is
      // offered again before more is read.
      ssize_t w = write(out, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        DWORD e = PalErrnoToWin32(errno);
        close(in);
        close(out);
        return Fail(e), FALSE;
      }
      off += w;
    }
  }
  // CopyFile keeps the last-write time.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Comes after the last write, since each write would set the modification time anew.
  futimens(out, times);
  close(in);
  // Some file systems report a failed write only at close, so the copy counts as done only once
  // this succeeds.
  if (close(out) != 0) return Fail(PalErrnoToWin32(errno)), FALSE;
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  std::string p = Native(path);
  if (mkdir(p.c_str(), 0777) != 0) {
    // For mkdir, ENOENT means that a parent is missing, so it is always "path not found" and needs
    // no look at the parent. Only one level is created; PalCreateDirectoryTree makes the missing
    // parents too.
    DWORD e = errno == EEXIST ? ERROR_ALREADY_EXISTS
              : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                : PalErrnoToWin32(errno);
    return Fail(e), FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  std::string p = Native(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  // The trailing slashes had to go first: for "link/" lstat would describe the target, and the
  // link branch below would never be taken.
  if (lstat(p.c_str(), &st) != 0) return Fail(ErrnoError(errno, AT_FDCWD, p)), FALSE;
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder is removed itself, never what it points at.
    struct stat t;
    // A link to a file and a dangling link both end here, as neither stands for a folder.
    if (stat(p.c_str(), &t) != 0 || !S_ISDIR(t.st_mode)) return Fail(ERROR_DIRECTORY), FALSE;
    if (unlink(p.c_str()) != 0) return Fail(PalErrnoToWin32(errno)), FALSE;
    return TRUE;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY), FALSE;
  // rmdir removes only an empty folder, so contents are not lost.
  if (rmdir(p.c_str()) != 0) return Fail(PalErrnoToWin32(errno)), FALSE;
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
  std::string p = Native(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  WIN32_FIND_DATAW d;
  // The name stays empty because only the attributes are returned. A link is described as itself,
  // as in a folder listing.
  if (!Describe(AT_FDCWD, p, u"", &d)) return Fail(ErrnoError(errno, AT_FDCWD, p)), INVALID_FILE_ATTRIBUTES;
  return d.dwFileAttributes;
}

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  std::u16string pat(pattern);
  size_t sep = pat.find_last_of(u"\\/");
  // When the only separator is the first character, one character is kept: "/a*" gives folder "/"
  // and mask "a*". A pattern without a separator searches the working directory.
  std::u16string folder = sep == std::u16string::npos ? u"." : pat.substr(0, sep ? sep : 1);
  std::u16string mask = sep == std::u16string::npos ? pat : pat.substr(sep + 1);
  // A pattern ending in a separator, such as "dir\", names no entry to look for.
  if (mask.empty()) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  std::vector<WIN32_FIND_DATAW> entries;
  DWORD err = 0;
  if (!ListFolder(AT_FDCWD, PalPathToNative(folder), mask, true, &entries, &err))
    return Fail(err), INVALID_HANDLE_VALUE;
  // An empty result is an error here, unlike in PalFindFilesAt, because there is no first entry to
  // return.
  if (entries.empty()) return Fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
  auto obj = std::make_shared<FindObject>(std::move(entries));
  // Uses up the first entry before the handle exists, so the first FindNextFileW delivers the
  // second one.
  obj->Next(data);
  HANDLE h = pal::InsertObject(obj);
  if (!h) return INVALID_HANDLE_VALUE;
  return h;
}

BOOL FindNextFileW(HANDLE hFind, WIN32_FIND_DATAW* data) {
  auto f = pal::LookupAs<FindObject>(hFind);
  if (!f) return Fail(ERROR_INVALID_HANDLE), FALSE;
  if (!data) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  // ERROR_NO_MORE_FILES is how the caller tells the normal end of a search from a failure.
  if (!f->Next(data)) return Fail(ERROR_NO_MORE_FILES), FALSE;
  return TRUE;
}

BOOL FindClose(HANDLE hFind) {
  // The type is checked first because CloseHandle would otherwise close a file or folder handle
  // passed here by mistake.
  if (!pal::LookupAs<FindObject>(hFind)) return Fail(ERROR_INVALID_HANDLE), FALSE;
  return CloseHandle(hFind);
}

// --- Folder-relative extension ---------------------------------------------------------

bool PalMatchWildcard(std::u16string_view pattern, std::u16string_view name) {
  // "*.*" needs this special case: matched literally it would demand a dot and miss a name such as
  // "README".
  if (pattern == u"*.*" || pattern == u"*") return true;
  auto lower = [](char16_t c) -> char16_t { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
  // Greedy match with one back-tracking point per star.
  size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      // Goes back to the last star and lets it take one character more. For "*.log" against
      // "a.b.log", the first dot matches but "l" fails on "b"; the star grows to "a.", then to
      // "a.b", and ".log" matches the rest.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up here, so the match holds only if nothing but stars was left: "a*" matches
  // "a", while "a?" does not.
  return p == pattern.size();
}

HANDLE PalOpenFolderNoFollow(LPCWSTR path) {
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  std::string p = Native(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The slashes are stripped beforehand because O_NOFOLLOW has no effect on "link/", where the
  // kernel resolves the link to reach the folder. Links in earlier components are still followed.
  int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    DWORD e;
    // With O_DIRECTORY, Linux can report a link as ENOTDIR instead of ELOOP, so lstat is asked
    // before ENOTDIR is taken to mean an ordinary file. err was saved because lstat may change
    // errno.
    if (err == ELOOP || (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      e = ERROR_CANT_RESOLVE_FILENAME;
    else if (err == ENOTDIR)
      e = ERROR_DIRECTORY;
    else
      e = ErrnoError(err, AT_FDCWD, p);
    return Fail(e), INVALID_HANDLE_VALUE;
  }
  HANDLE h = pal::InsertObject(std::make_shared<RegularFile>(fd, true, false, false));
  return h ? h : INVALID_HANDLE_VALUE;
}

HANDLE PalCreateFileAt(HANDLE hFolder, LPCWSTR name, DWORD access, DWORD disposition,
                       DWORD flags, DWORD mode) {
  int dirfd = FolderFd(hFolder);
  if (dirfd < 0) return Fail(ERROR_INVALID_HANDLE), INVALID_HANDLE_VALUE;
  if (!ValidComponent(name)) return Fail(ERROR_INVALID_NAME), INVALID_HANDLE_VALUE;
  // Without backup semantics OpenAt refuses a folder at this name with ERROR_ACCESS_DENIED, so the
  // result is never a folder handle. The two final arguments refuse links and set the mode
  // regardless of the umask.
  return OpenAt(dirfd, PalUtf16ToUtf8(name), access, disposition,
                flags & ~FILE_FLAG_BACKUP_SEMANTICS, static_cast<mode_t>(mode & 07777), true, true);
}

BOOL PalDeleteFileAt(HANDLE hFolder, LPCWSTR name) {
  int dirfd = FolderFd(hFolder);
  if (dirfd < 0) return Fail(ERROR_INVALID_HANDLE), FALSE;
  if (!ValidComponent(name)) return Fail(ERROR_INVALID_NAME), FALSE;
  return DeleteAt(dirfd, PalUtf16ToUtf8(name)) ? TRUE : FALSE;
}

BOOL PalMoveFileAt(HANDLE hFolder, LPCWSTR from, LPCWSTR to, DWORD flags) {
  int dirfd = FolderFd(hFolder);
  if (dirfd < 0) return Fail(ERROR_INVALID_HANDLE), FALSE;
  if (!ValidComponent(from) || !ValidComponent(to)) return Fail(ERROR_INVALID_NAME), FALSE;
  // The copy fallback works on paths from the working directory, so its flag is removed and a move
  // stays a plain rename inside the folder.
  return RenameAt(dirfd, PalUtf16ToUtf8(from), PalUtf16ToUtf8(to), flags & ~MOVEFILE_COPY_ALLOWED)
             ? TRUE
             : FALSE;
}

BOOL PalGetFileInfoAt(HANDLE hFolder, LPCWSTR name, WIN32_FIND_DATAW* data) {
  int dirfd = FolderFd(hFolder);
  if (dirfd < 0) return Fail(ERROR_INVALID_HANDLE), FALSE;
  if (!ValidComponent(name) || !data) return Fail(ERROR_INVALID_NAME), FALSE;
  std::string n = PalUtf16ToUtf8(name);
  // A link is a success with the reparse attribute set, so the caller has to look at the
  // attributes before treating the entry as a file.
  if (!Describe(dirfd, n, name, data)) return Fail(ErrnoError(errno, dirfd, n)), FALSE;
  return TRUE;
}

BOOL PalFindFilesAt(HANDLE hFolder, LPCWSTR pattern, std::vector<WIN32_FIND_DATAW>* entries) {
  int dirfd = FolderFd(hFolder);
  if (dirfd < 0) return Fail(ERROR_INVALID_HANDLE), FALSE;
  if (!pattern || !entries) return Fail(ERROR_INVALID_PARAMETER), FALSE;
  // Cleared before listing, since ListFolder appends and then sorts the whole vector; old entries
  // would be mixed in with the new ones.
  entries->clear();
  DWORD err = 0;
  if (!ListFolder(dirfd, ".", pattern, false, entries, &err)) return Fail(err), FALSE;
  return TRUE;
}

BOOL PalFolderMatchesPath(HANDLE hFolder, LPCWSTR path) {
  int dirfd = FolderFd(hFolder);
  if (dirfd < 0 || !path) return FALSE;
  std::string p = Native(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat a, b;
  // fstat describes the folder that was opened, wherever it is now, and lstat what the path names
  // at present; a link at the path is not followed and so fails the folder test.
  if (fstat(dirfd, &a) != 0 || lstat(p.c_str(), &b) != 0) return FALSE;
  // Device and inode together identify a file. The open handle keeps its inode from being reused,
  // so a folder newly made at the same path has a different number and does not match.
  return S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink > 0;
}

BOOL PalFileMatchesAt(HANDLE hFolder, LPCWSTR name, HANDLE hFile) {
  int dirfd = FolderFd(hFolder);
  auto f = pal::LookupAs<RegularFile>(hFile);
  if (dirfd < 0 || !f || !ValidComponent(name)) return FALSE;
  struct stat a, b;
  if (fstat(f->fd(), &a) != 0 ||
      fstatat(dirfd, PalUtf16ToUtf8(name).c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0)
    return FALSE;
  // After a rename or replacement the name leads to another inode or to none, and the answer is
  // FALSE. A caller can use this to notice that its open file has been moved aside and the name
  // must be opened again.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink > 0;
}

BOOL PalCreateDirectoryTree(LPCWSTR path, DWORD mode) {
  if (!path || !*path) return Fail(ERROR_PATH_NOT_FOUND), FALSE;
  std::string p = Native(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Stops at each slash and at the end: "/a/b" tries "/a" at i = 2 and "/a/b" at i = 4. Starting
  // from 1 keeps the part from being empty for an absolute path.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    // EEXIST is passed over for any part, so existing folders keep their permissions. If a parent
    // turns out to be a file, the next mkdir fails with ENOTDIR.
    if (mkdir(part.c_str(), static_cast<mode_t>(mode & 07777)) == 0) {
      // mkdir applies the umask, so the bits are set again to give a new folder the requested
      // mode.
      chmod(part.c_str(), static_cast<mode_t>(mode & 07777));
    } else if (errno != EEXIST) {
      return Fail(ErrnoError(errno, AT_FDCWD, part)), FALSE;
    }
  }
  struct stat st;
  // EEXIST did not say what exists at the full path, so the final check settles it: a link and an
  // ordinary file are errors, and only a folder is success.
  if (lstat(p.c_str(), &st) != 0) return Fail(PalErrnoToWin32(errno)), FALSE;
  if (S_ISLNK(st.st_mode)) return Fail(ERROR_CANT_RESOLVE_FILENAME), FALSE;
  if (!S_ISDIR(st.st_mode)) return Fail(ERROR_ALREADY_EXISTS), FALSE;
  return TRUE;
}
