/*
 * Asks the login manager, over a system bus connection opened for that one call, for a descriptor
 * and keeps its own duplicate in m_fd. That number is the whole state: below 0 means not held.
 * Take fills it, Release closes it and IsHeld tests it, all under m_mu, so a Take waiting on the
 * bus also delays the other two.
 */
#include "service/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>

#include "foundation/logger/logger.h"

bool CSleepInhibitor::Take(const std::string& why) {
  std::lock_guard<std::mutex> g(m_mu);
  if (m_fd >= 0) return true;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    if (!m_bSaidNoBus) {
      m_bSaidNoBus = true;
      CZqLogger::Log(kLogWarning, u"CSleepInhibitor: no system bus (%S); sleep is not held off.", std::strerror(-r));
    }
    return true;
  }
  // The timeout is in microseconds: 2000 ms becomes 2,000,000.
  sd_bus_set_method_call_timeout(bus, uint64_t(kInhibitCallMs) * 1000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                         "sleep", "kelvard", why.c_str(), "block");
  int fd = -1;
  bool noManagerSeen = false;
  if (r >= 0) {
    int received = -1;
    r = sd_bus_message_read(reply, "h", &received);
    // The message owns what it received: our own copy outlives it.
    if (r >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (r >= 0 && fd < 0) r = -errno;
  }
  if (r < 0) {
    const bool noManager = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                           sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    noManagerSeen = noManager;
    // A missing manager is logged only while m_bSaidNoBus is unset; any other failure is logged
    // each time.
    if (!noManager || !m_bSaidNoBus) {
      m_bSaidNoBus = m_bSaidNoBus || noManager;
      CZqLogger::Log(kLogWarning, u"CSleepInhibitor: the login manager gave no sleep lock (%S).",
                     error.message ? error.message : std::strerror(-r));
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  // No descriptor still counts as success when the manager was absent, but not when it refused.
  if (fd < 0) return noManagerSeen;
  m_fd = fd;
  return true;
}

void CSleepInhibitor::Release() {
  std::lock_guard<std::mutex> g(m_mu);
  if (m_fd >= 0) close(m_fd);
  // Resetting to -1 keeps a second Release, such as the destructor's, from closing a reused
  // descriptor number.
  m_fd = -1;
}

bool CSleepInhibitor::IsHeld() {
  std::lock_guard<std::mutex> g(m_mu);
  return m_fd >= 0;
}
