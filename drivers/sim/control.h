// The control socket server of a world: one line in, the handler's reply out.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "pal/types.h"

namespace usbsim {

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  ControlServer() = default;
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at `path` (mode 0600; only the same user or root may talk to it).
  DWORD Start(const std::string& path, Handler handler);
  void Stop();

 private:
  void Loop();
  Handler handler_;
  std::string path_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace usbsim
