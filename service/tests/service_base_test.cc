// The service table and the control dispatch of the service base.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pal/service.h"
#include "pal/testing/testing.h"
#include "service/service_base.h"

namespace {

// Records which operation each control reached.
class RecordingService : public base_service<16> {
 public:
  void OnStart(DWORD, LPWSTR*, LPVOID, SERVICE_STATUS_HANDLE) override { calls.push_back("start"); }
  void OnPause() override { calls.push_back("pause"); }
  void OnContinue() override { calls.push_back("continue"); }
  bool OnInterrogate() override {
    calls.push_back("interrogate");
    return interrogateResult;
  }
  void OnShutdown() override { calls.push_back("shutdown"); }
  void OnStop() override { calls.push_back("stop"); }
  // Keeps the pointer as well as the type, so the test can check that the event data arrives as
  // the same address and not as a copy.
  bool OnDeviceEvent(DWORD type, LPVOID data) override {
    calls.push_back("device:" + std::to_string(type));
    eventData = data;
    return true;
  }
  bool OnSessionChange(DWORD type, LPVOID) override {
    calls.push_back("session:" + std::to_string(type));
    return true;
  }
  std::vector<std::string> calls;
  bool interrogateResult = true;
  LPVOID eventData = nullptr;
};

// Sends each control to a fresh service and compares the one recorded call; the event type is part
// of the record, so DBT_DEVICEREMOVECOMPLETE (0x8004) must arrive as "device:32772".
TEST(ServiceBase, ControlsReachTheirOperations) {
  struct Case {
    DWORD control;
    DWORD eventType;
    const char* expected;  // "" for a control that is ignored
  } cases[] = {
      {SERVICE_CONTROL_STOP, 0, "stop"},
      {SERVICE_CONTROL_PAUSE, 0, "pause"},
      {SERVICE_CONTROL_CONTINUE, 0, "continue"},
      {SERVICE_CONTROL_INTERROGATE, 0, "interrogate"},
      {SERVICE_CONTROL_SHUTDOWN, 0, "shutdown"},
      {SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, "device:32772"},
      {SERVICE_CONTROL_SESSIONCHANGE, 5, "session:5"},
      {6, 0, ""},    // parameter change
      {15, 0, ""},   // pre-shutdown
      {128, 0, ""},  // user-defined
  };
  for (const Case& c : cases) {
    RecordingService s;
    int data = 0;
    s.HandleControl(c.control, c.eventType, &data);
    if (*c.expected) {
      // Stops the test here if nothing was recorded, since the next line reads the first element.
      ASSERT_EQ(s.calls.size(), 1u) << c.control;
      EXPECT_EQ(s.calls[0], c.expected);
    } else {
      EXPECT_TRUE(s.calls.empty()) << c.control;
    }
    if (c.control == SERVICE_CONTROL_DEVICEEVENT) { EXPECT_EQ(s.eventData, &data); }
  }
}

// The base's own operations report the states the service host sees.
std::vector<DWORD> g_states;

// Overrides nothing, so the state changes seen through it are those of the base class itself.
class BaseOnly : public base_service<16> {};
// The handler and the service main are plain functions without an object, so they reach the
// service through this pointer; it must be set before the dispatcher runs.
BaseOnly* g_base = nullptr;
long g_dispatcherTid = 0;

DWORD BaseHandler(DWORD control, DWORD type, LPVOID data, LPVOID) {
  g_base->HandleControl(control, type, data);
  return NO_ERROR;
}

// Runs as the service main of the table entry. It registers the handler first because OnStart
// takes the status handle, records the state OnStart leaves behind, and only then has SIGTERM sent
// to the dispatcher's thread, so that the stop meets a running service.
void BaseMain(DWORD argc, LPWSTR* argv) {
  g_base->m_hStatus = RegisterServiceCtrlHandlerExW(ServiceTable::LastName().c_str(), BaseHandler,
                                                    ServiceTable::Context());
  EXPECT_EQ(g_base->m_dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  g_base->OnStart(argc, argv, nullptr, g_base->m_hStatus);
  g_states.push_back(g_base->m_dwCurrentState);
  kvtest::SendStopWhenDispatcherWaits(SIGTERM, g_dispatcherTid);
}

TEST(ServiceBase, TableRunsTheBaseServiceFromStartToStop) {
  kvtest::ScopedRoot root;
  BaseOnly base;
  g_base = &base;
  ASSERT_TRUE(ServiceTable::Add(u"basesvc", BaseMain, nullptr));
  EXPECT_EQ(ServiceTable::LastName(), u"basesvc");
  EXPECT_EQ(ServiceTable::Count(), 1u);
  // BaseMain reads this id to aim the signal, so it is taken on the thread that is about to run
  // the dispatcher, before the call.
  g_dispatcherTid = syscall(SYS_gettid);
  EXPECT_TRUE(ServiceTable::RunDispatcher());
  // Balances the single Add; the next test counts on starting with an empty table.
  ServiceTable::Remove();
  EXPECT_EQ(ServiceTable::Count(), 0u);
  ASSERT_EQ(g_states.size(), 1u);
  EXPECT_EQ(g_states[0], static_cast<DWORD>(SERVICE_RUNNING));
  // The stop went through stop pending to stopped; the dispatcher returned on the latter.
  EXPECT_EQ(base.m_dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The service is a local of this test, so the global pointer must not outlive it.
  g_base = nullptr;
}

TEST(ServiceBase, TableGrowsKeepsItsTerminatorAndIsFreedWithItsLastUse) {
  // More entries than one growth step; each Add is one use.
  for (int i = 0; i < 25; ++i) {
    std::u16string name = u"svc" + std::u16string(1, static_cast<char16_t>(u'a' + i));
    ASSERT_TRUE(ServiceTable::Add(name.c_str(), BaseMain, nullptr));
  }
  EXPECT_EQ(ServiceTable::Count(), 25u);
  // The last index is 24, and 'a' + 24 is 'y'.
  EXPECT_EQ(ServiceTable::LastName(), u"svcy");
  // An own-process host refuses a table of several services.
  EXPECT_FALSE(ServiceTable::RunDispatcher());
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  // Remove gives back one use and does not take out one entry: after 24 of the 25 uses are gone
  // all entries are still there, and the 25th call empties the table at once.
  for (int i = 0; i < 24; ++i) ServiceTable::Remove();
  EXPECT_EQ(ServiceTable::Count(), 25u);
  ServiceTable::Remove();
  EXPECT_EQ(ServiceTable::Count(), 0u);
  EXPECT_EQ(ServiceTable::LastName(), u"");
  // An empty table is refused too, so the dispatcher returns false instead of waiting for a
  // service.
  EXPECT_FALSE(ServiceTable::RunDispatcher());
  ServiceTable::Remove();  // one too many changes nothing
  EXPECT_EQ(ServiceTable::Count(), 0u);
}

}  // namespace
