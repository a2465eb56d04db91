// A KELVARD_ROOT of the fuzz run's own for targets that reach the registry or the service's
// files: in memory (/dev/shm) where there is one, since the registry makes every commit
// durable and a disk would slow every input down; removed when the run ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kvfuzz {

class FuzzRoot {
 public:
  FuzzRoot() {
    std::error_code ec;
    std::string base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    std::string templ = base + "/kvfuzz.XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    path_ = templ;
    setenv("KELVARD_ROOT", path_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ + "/home/.config").c_str(), 1);
  }
  ~FuzzRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kvfuzz
