// The generic parts of a service program: the process-wide service table that the control
// dispatcher runs, and base_service, the base of a service object that turns the control
// codes into virtual operations and reports its status.
//
// A program adds its one entry (ServiceTable::Add), runs the dispatcher on its main thread
// (ServiceTable::RunDispatcher, which returns when the service has reported SERVICE_STOPPED)
// and releases the entry (ServiceTable::Remove). Its main procedure registers a control
// handler whose controls go to base_service::HandleControl.
#pragma once

#include <atomic>
#include <string>

#include "pal/service.h"
#include "pal/types.h"

// ---- Service table ----------------------------------------------------------------------------

class ServiceTable {
 public:
  // Adds {name, main procedure} and keeps the name (for the control handler's registration)
  // and the context passed to the control handler. FALSE when memory runs out.
  static BOOL Add(LPCWSTR name, LPSERVICE_MAIN_FUNCTIONW proc, LPVOID context);
  // StartServiceCtrlDispatcherW over the table, under the table's lock; its result.
  static BOOL RunDispatcher();
  // Releases one use; the table is freed when no use is left.
  static void Remove();

  // The name of the last added entry ("" when none) and the handler's context. Read without
  // the table's lock (the running dispatcher holds it): only Add and Remove change them.
  static std::u16string LastName();
  static LPVOID Context();
  // Entries in the table (inspection, tests).
  static size_t Count();
};

// ---- Service base --------------------------------------------------------------------------

// Accepted controls of every report except the first one of a start: stop, shutdown and
// session change (pause and continue are never accepted).
inline constexpr DWORD kServiceAcceptedControls =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
static_assert(kServiceAcceptedControls == 0x85);

// N sizes nothing here; it keeps the type's name of the service family.
template <int N>
class base_service {
 public:
  virtual ~base_service() = default;

  // Status report: own-process type, the state and accepted controls, exit codes, check point
  // and wait hint 0; the state is remembered as the current state. FALSE when the report was
  // refused (no status handle yet, for example).
  BOOL ReportStatus(DWORD state, DWORD accepted) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    m_dwCurrentState = state;
    return SetServiceStatus(m_hStatus, &s);
  }

  virtual void OnStart(DWORD argc, LPWSTR* argv, LPVOID context, SERVICE_STATUS_HANDLE h) {
    ReportStatus(SERVICE_RUNNING, kServiceAcceptedControls);
  }
  virtual void OnPause() { ReportStatus(SERVICE_PAUSE_PENDING, kServiceAcceptedControls); }
  virtual void OnContinue() { ReportStatus(SERVICE_CONTINUE_PENDING, kServiceAcceptedControls); }
  virtual bool OnInterrogate() { return true; }
  virtual void OnShutdown() {
    ReportStatus(SERVICE_STOP_PENDING, kServiceAcceptedControls);
    ReportStatus(SERVICE_STOPPED, kServiceAcceptedControls);
  }
  virtual void OnStop() {
    ReportStatus(SERVICE_STOP_PENDING, kServiceAcceptedControls);
    ReportStatus(SERVICE_STOPPED, kServiceAcceptedControls);
  }
  virtual bool OnDeviceEvent(DWORD eventType, LPVOID eventData) { return true; }
  virtual bool OnSessionChange(DWORD eventType, LPVOID eventData) { return true; }

  // One control from the handler; unknown controls are ignored.
  virtual void HandleControl(DWORD control, DWORD eventType, LPVOID eventData) {
    switch (control) {
      case SERVICE_CONTROL_STOP:
        OnStop();
        break;
      case SERVICE_CONTROL_PAUSE:
        OnPause();
        break;
      case SERVICE_CONTROL_CONTINUE:
        OnContinue();
        break;
      case SERVICE_CONTROL_INTERROGATE:
        if (!OnInterrogate()) ReportStatus(m_dwCurrentState, kServiceAcceptedControls);
        break;
      case SERVICE_CONTROL_SHUTDOWN:
        OnShutdown();
        break;
      case SERVICE_CONTROL_DEVICEEVENT:
        OnDeviceEvent(eventType, eventData);
        break;
      case SERVICE_CONTROL_SESSIONCHANGE:
        OnSessionChange(eventType, eventData);
        break;
      default:
        break;
    }
  }

  SERVICE_STATUS_HANDLE m_hStatus = nullptr;
  // Written by the start on the service's main thread and by the stop on the dispatcher's.
  std::atomic<DWORD> m_dwCurrentState{SERVICE_START_PENDING};
};
