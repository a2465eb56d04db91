// The service host: the part of the Win32 service-control interface that a service program
// uses (dispatcher, control handler, status reports, device-interface notifications).
//
// There is no service control manager here. The program runs in the foreground and the
// dispatcher plays the manager's part inside the process:
//   - StartServiceCtrlDispatcherW makes the service's registry key
//     (HKLM\System\CurrentControlSet\Services\<name>) when it is missing, as the manager
//     has it for an installed service, then starts the table's one service (its main
//     procedure on a thread of its own, argv = {service name}) and runs the control loop on
//     the calling thread until the service reports SERVICE_STOPPED; every control handler
//     call is made on that thread, one at a time, as on Windows.
//   - SIGTERM and SIGINT become SERVICE_CONTROL_STOP. The signal handler only writes the
//     signal number into a pipe; the control loop reads it. As the manager does, a stop is
//     delivered only to a service that runs and accepts it: one that arrives while the
//     service starts waits until it reports SERVICE_RUNNING with SERVICE_ACCEPT_STOP.
//   - Readiness goes to the supervisor by the sd_notify datagram when NOTIFY_SOCKET is set:
//     "READY=1" when the service first reports SERVICE_RUNNING, "STOPPING=1" when a stop is
//     delivered or the service reports SERVICE_STOP_PENDING.
//   - Device-interface notifications (RegisterDeviceNotificationW on the status handle) come
//     from the device setup backend (pal/setupapi.h) and reach the handler as
//     SERVICE_CONTROL_DEVICEEVENT with a DEV_BROADCAST_DEVICEINTERFACE_W record that lives
//     until the handler returns.
//
// One dispatcher per process at a time; a table with more than one service is not
// supported (an own-process service). Every function sets the thread's last error on
// failure.
#pragma once

#include "pal/errors.h"
#include "pal/setupapi.h"
#include "pal/types.h"

// ---- Types and constants --------------------------------------------------------------------

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using HDEVNOTIFY = PVOID;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData,
                                        LPVOID lpContext);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);
using LPSERVICE_STATUS = SERVICE_STATUS*;

// Service types.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;

// Service states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Accepted controls.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x8;
constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x10;
constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x20;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;

// Errors of this interface.
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;

// Device-notification filter and event records.
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 0x1;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;
using pal::DBT_DEVICEARRIVAL;
using pal::DBT_DEVICEREMOVECOMPLETE;
using pal::GUID_DEVINTERFACE_USB_DEVICE;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
static_assert(sizeof(DEV_BROADCAST_HDR) == 12);

// A record of this type is as long as dbcc_size says: the name runs on past the declared
// array up to its terminator.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);

// ---- Functions --------------------------------------------------------------------------

// Runs the service of a table of one entry (followed by the null entry) and returns when it
// has reported SERVICE_STOPPED (TRUE). FALSE: ERROR_INVALID_PARAMETER (no table, no entry),
// ERROR_NOT_SUPPORTED (more than one service), ERROR_SERVICE_ALREADY_RUNNING (a dispatcher
// runs), or a resource error.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);

// Registers the control handler of the service being dispatched; the handle it returns is
// what SetServiceStatus and RegisterDeviceNotificationW take. Null with
// ERROR_SERVICE_NOT_IN_EXE when no dispatcher runs, ERROR_SERVICE_DOES_NOT_EXIST for
// another name, ERROR_INVALID_PARAMETER for a null handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName,
                                                    LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);

// Records the service's status. ERROR_INVALID_HANDLE for a handle that is not the running
// service's, ERROR_INVALID_DATA for a state outside 1..7.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// Device-interface notifications to a service: hRecipient is the status handle (cast), flags
// must hold DEVICE_NOTIFY_SERVICE_HANDLE (window handles are ERROR_NOT_SUPPORTED), the filter
// a DEV_BROADCAST_DEVICEINTERFACE_W of at least 32 bytes whose class is used unless flags
// hold DEVICE_NOTIFY_ALL_INTERFACE_CLASSES (then every interface class this layer knows).
// Null on failure.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter,
                                       DWORD Flags);
// After it returns no event of the registration reaches the handler (queued ones are
// dropped). ERROR_INVALID_HANDLE for an unknown registration.
BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle);

namespace pal {

// Sends one sd_notify datagram ("READY=1", ...) to $NOTIFY_SOCKET (a path, or "@name" in the
// abstract namespace). False when the variable is not set or the send failed.
bool PalServiceNotify(const char* state);

}  // namespace pal
