// The sleep lock against a private bus: a dbus-daemon of the test's own and a small stand-in of
// the login manager's object that hands out an inhibitor descriptor and watches it close.
#include "service/sleep_inhibitor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pal/testing/testing.h"

namespace {

// A dbus-daemon with the session configuration, listening in a folder of the test.
class PrivateBus {
 public:
  // Leaves address_ empty when the daemon is missing, cannot be started or prints no address; the
  // tests skip on that instead of failing.
  explicit PrivateBus(const std::string& folder) {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    const std::string config = folder + "/bus.conf";
    FILE* f = fopen(config.c_str(), "w");
    if (!f) return;
    fprintf(f,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=%s/bus</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
            folder.c_str());
    // Closing flushes the config before the fork, so the daemon reads all of it and the child
    // inherits no unwritten buffer.
    fclose(f);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Both pipe ends are close-on-exec, but the copy dup2 makes on descriptor 1 is not, so it
      // alone survives the exec and carries the address. --nofork keeps pid_ the daemon itself.
      dup2(out[1], 1);
      execl("/usr/bin/dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(),
            "--nofork", "--print-address=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    // With this end closed, a child that exits early (127 when the exec fails) reads as end of
    // file instead of costing the full 30 second wait.
    close(out[1]);
    // The address line says the bus is listening.
    char buf[512];
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) > 0) {
      ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(out[0]);
    if (line.find('\n') != std::string::npos) address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() {
    // pid_ is -1 when nothing was forked, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// org.freedesktop.login1 with the one method the service calls.
class FakeLogin {
 public:
  // The object is registered before the name is claimed, so whoever sees the name finds Inhibit
  // there. The thread starts last, since one sd-bus connection must not be used by two threads at
  // once.
  bool Start(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
      return false;
    // Static because sd-bus keeps pointing at the table after the call.
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogin::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
      return false;
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        // A positive result means something was handled and more may be queued, so no wait yet. An
        // idle wait lasts at most 100000 microseconds, so stop_ is noticed within about 0.1 s.
        if (r > 0) continue;
        if (r < 0) break;
        sd_bus_wait(bus_, 100000);
      }
    });
    return true;
  }
  ~FakeLogin() {
    // The thread uses bus_, so it is joined before the connection is closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
    for (int fd : heldEnds_) close(fd);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // True once every descriptor handed out was closed by its holder.
  bool AllReleased() {
    std::lock_guard<std::mutex> g(mu_);
    // Nothing is ever written to these pipes: poll gives 0 while a copy of the write end is open,
    // and 1 with a zero-byte read once the last is closed. With no descriptor handed out the
    // result is true as well.
    for (int fd : heldEnds_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return false;
      char c;
      if (read(fd, &c, 1) != 0) return false;
    }
    return true;
  }

 private:
  static int OnInhibit(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<FakeLogin*>(data);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
    {
      // Recorded before the reply is sent, so a caller that has its answer already finds its call
      // in Calls().
      std::lock_guard<std::mutex> g(self->mu_);
      self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      self->heldEnds_.push_back(ends[0]);
    }
    r = sd_bus_reply_method_return(m, "h", ends[1]);
    close(ends[1]);  // the caller's copy is now the only one
    return r;
  }

  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> heldEnds_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  // Tells a variable that was unset from one that was set to an empty string; the destructor
  // removes the first and restores the second.
  bool had_ = false;
};

TEST(SleepInhibitor, TakesAndReleasesTheLoginManagersSleepLock) {
  kvtest::ScopedRoot root;
  PrivateBus bus(root.path());
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  FakeLogin login;
  ASSERT_TRUE(login.Start(bus.address()));
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  // Declared last and so destroyed first, while the bus and the fake login manager still run.
  CSleepInhibitor inhibitor;
  EXPECT_FALSE(inhibitor.IsHeld());
  ASSERT_TRUE(inhibitor.Take("USB device is connected"));
  EXPECT_TRUE(inhibitor.IsHeld());
  // Held already: no second lock.
  ASSERT_TRUE(inhibitor.Take("USB device is connected"));
  EXPECT_EQ(login.Calls(), (std::vector<std::string>{"sleep|kelvard|USB device is connected|block"}));
  EXPECT_FALSE(login.AllReleased());
  inhibitor.Release();
  EXPECT_FALSE(inhibitor.IsHeld());
  EXPECT_TRUE(kvtest::WaitUntil([&] { return login.AllReleased(); }));
  // Again after the release.
  ASSERT_TRUE(inhibitor.Take("USB device is waiting connection"));
  // One call from before the release and one after it; the repeated Take in between added none.
  EXPECT_EQ(login.Calls().size(), 2u);
}

// Without a bus, or with a bus but no login manager, there is nothing to hold: the service
// goes on (the request stands) without a lock.
TEST(SleepInhibitor, WithoutBusOrLoginManagerGoesOnWithoutALock) {
  kvtest::ScopedRoot root;
  {
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root.path() + "/no-bus");
    CSleepInhibitor inhibitor;
    // Take reports success even with nothing held, so only IsHeld tells whether there is a lock.
    EXPECT_TRUE(inhibitor.Take("x"));
    EXPECT_FALSE(inhibitor.IsHeld());
    EXPECT_TRUE(inhibitor.Take("x"));
  }
  PrivateBus bus(root.path());
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon";
  // No FakeLogin is started here, so the bus answers but nobody owns the login manager's name.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  CSleepInhibitor inhibitor;
  EXPECT_TRUE(inhibitor.Take("x"));
  EXPECT_FALSE(inhibitor.IsHeld());
}

}  // namespace
