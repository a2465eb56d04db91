// The device namespace: a name table of stand-in drivers and the provider behind CreateFile.
#include "pal/devio.h"

#include <mutex>
#include <utility>

#include "pal/file.h"
#include "pal/sync.h"
#include "pal/text.h"

namespace pal {
namespace {

// Two entries may not share a folded key. The name is kept as it was registered because
// ListDevices reports that spelling.
struct Entry {
  std::u16string name;    // as registered
  std::u16string folded;  // lookup key
  std::shared_ptr<DeviceDriver> driver;
};

// One mutex guards the vector, and lookups scan it in order, so Names() gives registration order.
// No method calls into a driver while holding the lock.
class NameTable {
 public:
  DWORD Add(const std::u16string& name, std::shared_ptr<DeviceDriver> driver) {
    // A backslash is refused here because DeviceCreateFileShared refuses it too, so such an entry
    // could never be opened. A null driver gets the same error as a bad name, which lets Find use
    // null to mean "not registered".
    if (name.empty() || name.find(u'\\') != std::u16string::npos || !driver) {
      return ERROR_INVALID_NAME;
    }
    std::u16string key = PalCaseFold(name);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.folded == key) return ERROR_ALREADY_EXISTS;
    }
    entries_.push_back(Entry{name, std::move(key), std::move(driver)});
    return ERROR_SUCCESS;
  }
  DWORD Remove(const std::u16string& name) {
    std::u16string key = PalCaseFold(name);
    std::shared_ptr<DeviceDriver> dropped;  // released after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->folded == key) {
          // The driver is moved out before the erase so that, if this was the last reference, its
          // destructor runs with the mutex free. The mutex is not recursive, so a destructor that
          // came back to this table under the lock would deadlock.
          dropped = std::move(it->driver);
          entries_.erase(it);
          return ERROR_SUCCESS;
        }
      }
    }
    return ERROR_FILE_NOT_FOUND;
  }
  // The caller gets its own reference, so a driver found here stays alive through its Open even if
  // another thread removes the name in between.
  std::shared_ptr<DeviceDriver> Find(const std::u16string& name) {
    std::u16string key = PalCaseFold(name);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.folded == key) return e.driver;
    }
    return nullptr;
  }
  std::vector<std::u16string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::u16string> out;
    for (const Entry& e : entries_) out.push_back(e.name);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The table is built on first use, which C++ makes thread-safe, so static initialisers in other
// files may register devices in any order.
NameTable& Table() {
  static NameTable* table = new NameTable();  // outlives every static destructor
  return *table;
}

class FunctionDriver : public DeviceDriver {
 public:
  explicit FunctionDriver(
      std::function<DWORD(DWORD, DWORD, DWORD, std::shared_ptr<DeviceFile>*)> open)
      : open_(std::move(open)) {}
  DWORD Open(DWORD access, DWORD share, DWORD flags, std::shared_ptr<DeviceFile>* file) override {
    return open_(access, share, flags, file);
  }

 private:
  std::function<DWORD(DWORD, DWORD, DWORD, std::shared_ptr<DeviceFile>*)> open_;
};

// The prefix has to be exactly four characters long: compare() matches the first four of s against
// the whole of it, so a shorter or longer prefix never matches.
bool HasPrefix(const std::u16string& s, const char16_t* prefix) {
  return s.size() >= 4 && s.compare(0, 4, prefix) == 0;
}

}  // namespace

// The driver writes its count to a local, so it gets a valid pointer even when the caller passed
// null for returned. The count is passed on for failures too; DeviceIoControl decides which
// statuses keep it.
DWORD DeviceFile::IoControl(DWORD code, const void* in, DWORD inLength, void* out,
                            DWORD outLength, DWORD* returned, OVERLAPPED* ov) {
  DWORD done = 0;
  DWORD status = DeviceControl(code, in, inLength, out, outLength, &done);
  if (returned) *returned = done;
  if (ov) {
    // Status and count are stored before the event is set, because a thread waiting on hEvent may
    // read them as soon as it wakes.
    ov->Internal = status;
    ov->InternalHigh = done;
    if (ov->hEvent) SetEvent(ov->hEvent);
  }
  return status;
}

std::shared_ptr<DeviceDriver> MakeDeviceDriver(
    std::function<DWORD(DWORD, DWORD, DWORD, std::shared_ptr<DeviceFile>*)> open) {
  return std::make_shared<FunctionDriver>(std::move(open));
}

DWORD RegisterDevice(const std::u16string& name, std::shared_ptr<DeviceDriver> driver) {
  return Table().Add(name, std::move(driver));
}

DWORD UnregisterDevice(const std::u16string& name) { return Table().Remove(name); }

bool IsDeviceRegistered(const std::u16string& name) { return Table().Find(name) != nullptr; }

std::vector<std::u16string> ListDevices() { return Table().Names(); }

ScopedDeviceRegistration::ScopedDeviceRegistration(const std::u16string& name,
                                                   std::shared_ptr<DeviceDriver> driver)
    : name_(name), status_(RegisterDevice(name, std::move(driver))) {}

ScopedDeviceRegistration::~ScopedDeviceRegistration() {
  if (status_ == ERROR_SUCCESS) UnregisterDevice(name_);
}

// The source's status is reset so that its destructor does not unregister the name that now
// belongs to this object.
ScopedDeviceRegistration::ScopedDeviceRegistration(ScopedDeviceRegistration&& other) noexcept
    : name_(std::move(other.name_)), status_(other.status_) {
  other.status_ = ERROR_NOT_FOUND;
}

ScopedDeviceRegistration& ScopedDeviceRegistration::operator=(
    ScopedDeviceRegistration&& other) noexcept {
  if (this != &other) {
    // The name held so far is given up before the new one is taken over. The right-hand side has
    // already registered by then, so reusing the same name needs the old registration dropped
    // first.
    if (status_ == ERROR_SUCCESS) UnregisterDevice(name_);
    name_ = std::move(other.name_);
    status_ = other.status_;
    other.status_ = ERROR_NOT_FOUND;
  }
  return *this;
}

// The two prefixes differ on colons: "\\.\C:" counts as a device path, while "\\?\C:" does not,
// since there it names a drive. A prefix with nothing after it is not a device path in either
// form.
bool IsDevicePath(const std::u16string& path) {
  if (HasPrefix(path, u"\\\\.\\")) {
    if (path.size() == 4) return false;
    std::u16string rest = path.substr(4);
    if (rest.size() >= 5 && PalEqualNoCase(rest.substr(0, 5), u"pipe\\")) return false;
    return rest.find(u'\\') == std::u16string::npos;
  }
  if (HasPrefix(path, u"\\\\?\\")) {
    std::u16string rest = path.substr(4);
    return !rest.empty() && rest.find(u'\\') == std::u16string::npos &&
           rest.find(u':') == std::u16string::npos;
  }
  return false;
}

std::u16string DeviceNameFromPath(const std::u16string& path) {
  if (HasPrefix(path, u"\\\\.\\") || HasPrefix(path, u"\\\\?\\")) return path.substr(4);
  return path;
}

HANDLE DeviceCreateFileShared(const std::u16string& name, DWORD access, DWORD share,
                              DWORD flags) {
  // Both spellings arrive here: CreateFileW passes the rest of a "\\.\" path already stripped, but
  // a "\\?\" path whole. Stripping a bare name leaves it unchanged.
  std::u16string bare = DeviceNameFromPath(name);
  if (bare.empty() || bare.find(u'\\') != std::u16string::npos) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<DeviceDriver> driver = Table().Find(bare);
  if (!driver) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<DeviceFile> file;
  // Open runs without the table lock, so a driver may register or remove names from inside it.
  DWORD status = driver->Open(access, share, flags, &file);
  // A driver that reports success but sets no file is treated as a failure with ERROR_GEN_FAILURE,
  // so an empty object never enters the handle table.
  if (status != ERROR_SUCCESS || !file) {
    SetLastError(status != ERROR_SUCCESS ? status : ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = InsertObject(std::move(file));
  if (!h) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

HANDLE DeviceCreateFile(const std::u16string& name, DWORD access, DWORD flags) {
  return DeviceCreateFileShared(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, flags);
}

}  // namespace pal
