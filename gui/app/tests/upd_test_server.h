// A one-thread HTTP server on 127.0.0.1 (port 0) for the update check's tests: it answers
// every request with a set status and body, or holds the connection open without answering
// until it is stopped. It records the request lines it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace updtest {

// One thread serves connections one after another. m_lock guards the mode, status, body and
// request list, which the test's thread also touches; the sockets, pipe and port are set before
// the thread starts and need no lock.
class LocalHttpServer {
 public:
  enum Mode { kAnswer, kStall };

  LocalHttpServer() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port makes the kernel pick a free one, which getsockname then reads back.
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    listen(m_listen, 8);
    pipe(m_stop);
    m_thread = std::thread([this] { Run(); });
  }
  ~LocalHttpServer() {
    // Nothing reads this byte, so the pipe stays readable and ends whichever poll the thread
    // reaches next. The join comes before the closes because the thread still uses these
    // descriptors.
    write(m_stop[1], "x", 1);
    m_thread.join();
    close(m_listen);
    close(m_stop[0]);
    close(m_stop[1]);
  }

  // Affects requests whose answer is not yet built, so it can be called between fetches on a
  // running server.
  void Set(Mode mode, int status = 200, std::string body = {}) {
    std::lock_guard<std::mutex> l(m_lock);
    m_mode = mode;
    m_status = status;
    m_body = std::move(body);
  }
  int port() const { return m_port; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_requests;
  }
  // Counted at accept, so it can be ahead of the number of recorded requests.
  int Accepted() const { return m_accepted.load(); }

 private:
  // Waits without a timeout. Stop wins when both descriptors are readable.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN);
  }

  void Run() {
    for (;;) {
      if (!WaitReadable(m_listen)) return;
      const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++m_accepted;
      std::string request;
      char buf[4096];
      // The header may arrive in several reads. If the client closes early, what came so far is
      // still recorded.
      while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(c)) {
        const ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      Mode mode;
      std::string answer;
      {
        std::lock_guard<std::mutex> l(m_lock);
        m_requests.push_back(request.substr(0, request.find("\r\n")));
        mode = m_mode;
        answer = "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Type: text/xml\r\n" +
                 "Content-Length: " + std::to_string(m_body.size()) +
                 "\r\nConnection: close\r\n\r\n" + m_body;
      }
      // A stall also ends the thread, so no later connection is accepted, even after another Set.
      if (mode == kStall) {
        pollfd p = {m_stop[0], POLLIN, 0};
        poll(&p, 1, -1);
        close(c);
        return;
      }
      // send may take only part of the answer, and MSG_NOSIGNAL turns a closed peer into an error
      // instead of a signal that would end the test process.
      for (size_t off = 0; off < answer.size();) {
        const ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_lock;
  Mode m_mode = kAnswer;
  int m_status = 200;
  std::string m_body;
  std::vector<std::string> m_requests;
  std::atomic<int> m_accepted{0};
};

// A port on which nothing listens: bound, then closed again.
inline int ClosedPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace updtest
