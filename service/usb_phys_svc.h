// CUsbPhysSvc: the service object of kelvard. Its start creates the four long-lived
// components in a fixed order (plug manager, API pipe server, USB engine, network engine),
// wires them to one another and runs them; its stop first stops what takes outside requests
// (the API pipes, whose stop lets running commands end, then the network engine), then the USB
// engine and the plug manager, backs the settings up into "kelvard.xml" in the service's
// temporary folder and deletes them. The first start after an installation (the value "firstStart" in the service key) restores the
// settings from that file when it is there.
//
// A start that fails stops what it made and reports SERVICE_STOPPED with an error code at
// once, so the process ends non-zero and never reports itself ready.
//
// The start runs on the dispatcher's service thread (ServiceMain), the stop and the device
// events on the dispatcher's own thread; the accepted controls are 0 while the start runs, so
// the two do not overlap. The process has one object (g_UsbPhysSvc), made before main.
#pragma once

#include <memory>
#include <string>

#include "pal/service.h"
#include "service/service_base.h"

class CApiPipeServer;
class CNetworkEngine;
class CPlugUnplugManager;
class CUsbEngine;
namespace usbsim {
class World;
}
namespace usbhost {
class HostBackend;
}
struct ServiceWiring;

class CUsbPhysSvc : public base_service<16> {
 public:
  CUsbPhysSvc();
  ~CUsbPhysSvc() override;
  CUsbPhysSvc(const CUsbPhysSvc&) = delete;
  CUsbPhysSvc& operator=(const CUsbPhysSvc&) = delete;

  void OnStart(DWORD argc, LPWSTR* argv, LPVOID context, SERVICE_STATUS_HANDLE h) override;
  void OnShutdown() override;
  void OnStop() override;
  bool OnDeviceEvent(DWORD eventType, LPVOID eventData) override;

  HDEVNOTIFY m_hDevNotify = nullptr;

  // Non-zero when the start failed: the Win32 error the service stopped with (the process
  // then exits non-zero).
  DWORD StartError() const { return m_dwStartError; }
  // Set by the program's entry before the registry is first opened: the settings store was
  // missing or empty, so this start is a first start (the backup is restored).
  bool m_bStoreCreatedAnew = false;

 private:
  // The settings backup path (temporary folder + "kelvard.xml"); false when the temporary
  // folder is unknown.
  static bool BackupPath(std::u16string* path);
  // A first start: imports the backup when there is one, before the network engine exists.
  void RestoreBackup();
  void StartDeviceBackend();
  void CleanUpAfterFailedStart();
  // Deletes what the start made and reports SERVICE_STOPPED with the error (never RUNNING, so
  // no readiness reaches the supervisor).
  void FinishFailedStart(DWORD error);
  // The plug manager, the wiring and the USB backend, last to first (after the engines).
  void ReleaseDeviceLayer();
  void DetachNetworkEngine();

  // The objects that connect the components (adapters over the settings, the API server, the
  // network engine); made by the start, deleted by the stop after the components.
  std::unique_ptr<ServiceWiring> m_pWiring;
  // The device backend, chosen by the setting "DeviceBackend": the simulated USB world
  // ("simulated", the default) or the machine's own USB devices ("system").
  std::shared_ptr<usbsim::World> m_pWorld;
  std::shared_ptr<usbhost::HostBackend> m_pHost;
  DWORD m_dwStartError = 0;
};

// The process-wide service object and the four component pointers (null while the component
// does not exist; set by the start, cleared by the stop).
extern CUsbPhysSvc g_UsbPhysSvc;
extern CPlugUnplugManager* g_pPlugUnplugManager;
extern CApiPipeServer* g_pApiPipeServer;
extern CNetworkEngine* g_pNetworkEngine;
// g_pUsbEngine: service/usb_engine.h.

// The service's name in the service table and the service key.
inline constexpr char16_t kServiceName[] = u"kelvard";

// The service's main procedure and its control handler.
void ServiceMain(DWORD argc, LPWSTR* argv);
DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

// The process entry as the executable's main calls it: logger, banner, the single-instance
// lock, dispatcher. 0 after the dispatcher returned from a service that ran; 1 when another
// instance holds the lock or the start failed; -1 when the logger cannot be made or an
// exception ended the dispatch.
int KelvardMain(int argc, char** argv);
