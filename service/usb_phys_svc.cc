// The service entry, the service object and its start and stop order.
#include "service/usb_phys_svc.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "foundation/logger/logger.h"
#include "foundation/yorbkit/attributes.h"
#include "foundation/yorbkit/exception.h"
#include "net/corvex/corvex.h"
#include "net/network_engine.h"
#include "pal/file.h"
#include "pal/paths.h"
#include "pal/registry.h"
#include "pal/text.h"
#include "drivers/host/host.h"
#include "drivers/sim/world.h"
#include "service/api_pipe_server.h"
#include "service/service_settings.h"
#include "service/settings_adapters.h"
#include "service/settings_engine_adapter.h"
#include "service/usb_engine.h"
#include "service/usb_engine_adapters.h"
#include "service/usb_engine_api.h"
#include "usb/hid_optimizer.h"
#include "usb/optimizer_factory.h"
#include "usb/plug_unplug_manager.h"

using yorbkit::CYorbException;

namespace {
// Most connections of each API pipe at one time.
constexpr DWORD kApiPipeInstances = 100;
}  // namespace

// Everything that connects the components: adapters over the process-wide settings, the API
// pipe server and the network engine. The components keep pointers to these, so the object
// outlives them (made at the head of the start, deleted after the components at the stop).
struct ServiceWiring {
  ServiceWiring()
      : plugSettings(&GetServiceSettings()),
        netSettings(&GetServiceSettings()),
        engineSettings(&GetServiceSettings(), &tags),
        engineTags(&tags),
        optimizers(MakeHidOptimizer) {}

  // A device without its interrupt cache still works, so a HID optimizer that cannot be made
  // is logged and left out.
  static std::unique_ptr<IHidOptimizer> MakeHidOptimizer(IUsbOptimizerHost* host) {
    try {
      return std::make_unique<CHIDOptimizer>(host);
    } catch (CYorbException* e) {
      auto own = yorbkit::Own(e);
      CZqLogger::Log(kLogWarning, u"ServiceWiring: HID optimizer not made (err=%u)", own->m_dwError);
      return nullptr;
    }
  }

  CDevTagStorage tags;
  CPlugSettingsAdapter plugSettings;
  CNetSettingsAdapter netSettings;
  CUsbEngineSettingsAdapter engineSettings;
  CUsbEngineTagsAdapter engineTags;
  CUsbEngineNetAdapter engineNet;
  std::unique_ptr<CUsbEnginePlugAdapter> enginePlug;
  std::unique_ptr<CUsbEngineApiSender> engineApi;
  std::unique_ptr<CUsbEngineApiHandler> commandHandler;
  CUsbEngineDefaultPlatform platform;
  CUsbOptimizerFactory optimizers;
};

CUsbPhysSvc g_UsbPhysSvc;
CPlugUnplugManager* g_pPlugUnplugManager = nullptr;
CApiPipeServer* g_pApiPipeServer = nullptr;
CNetworkEngine* g_pNetworkEngine = nullptr;

namespace {

constexpr DWORD kProgramVersion = 0x60302;
constexpr DWORD kProtocolVersion = 0x50102;
constexpr DWORD kPlugManagerStopMs = 10000;

// One service per root: a second one would take over the first one's sockets and files. The
// lock is an flock on a file in the state folder, held by the open descriptor until the
// process ends; it is taken before anything else touches the root.
bool TakeInstanceLock(int* fd) {
  WCHAR temp[MAX_PATH] = {};
  DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n >= MAX_PATH) {
    CZqLogger::Log(kLogError, u"main: the state folder is unknown; cannot take the instance lock.");
    std::fprintf(stderr, "kelvard: the state folder is unknown\n");
    return false;
  }
  const std::string path = PalPathToNative(std::u16string(temp, n) + u"kelvard.lock");
  *fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (*fd < 0) {
    const int e = errno;
    // The state folder is made on the way here; when this user may not make it, the lock
    // shows up as missing. Name the folder the rights stop at instead.
    const std::string denied =
        e == ENOENT || e == EACCES ? PalPathDeniedAt(path, R_OK | W_OK, true) : std::string();
    if (!denied.empty()) {
      CZqLogger::Log(kLogError, u"main: cannot open the instance lock %S: permission denied at %S.",
                     path.c_str(), denied.c_str());
      std::fprintf(stderr, "kelvard: cannot open %s: %s at %s\n", path.c_str(),
                   std::strerror(EACCES), denied.c_str());
      return false;
    }
    CZqLogger::Log(kLogError, u"main: cannot open the instance lock %S (errno=%d).", path.c_str(), e);
    std::fprintf(stderr, "kelvard: cannot open %s: %s\n", path.c_str(), std::strerror(e));
    return false;
  }
  if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(*fd);
    *fd = -1;
    if (e == EWOULDBLOCK) {
      CZqLogger::Log(kLogError, u"main: kelvard is already running on this root.");
      std::fprintf(stderr, "kelvard: already running\n");
    } else {
      CZqLogger::Log(kLogError, u"main: cannot take the instance lock (errno=%d).", e);
      std::fprintf(stderr, "kelvard: cannot lock %s: %s\n", path.c_str(), std::strerror(e));
    }
    return false;
  }
  return true;
}

bool FileExists(const std::u16string& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

CUsbPhysSvc::CUsbPhysSvc() = default;
CUsbPhysSvc::~CUsbPhysSvc() = default;

bool CUsbPhysSvc::BackupPath(std::u16string* path) {
  WCHAR temp[MAX_PATH] = {};
  DWORD n = GetTempPathW(MAX_PATH, temp);
  if (n == 0 || n >= MAX_PATH) return false;
  *path = std::u16string(temp, n) + u"kelvard.xml";
  return true;
}

void CUsbPhysSvc::StartDeviceBackend() {
  if (m_pWorld || m_pHost) return;
  // The setting "DeviceBackend" decides; without it $KELVARD_DEVICE_BACKEND (the systemd unit
  // sets "system"), else the simulated world.
  std::u16string backend;
  if (!GetServiceSettings().GetDeviceBackend(&backend)) {
    const char* env = std::getenv("KELVARD_DEVICE_BACKEND");
    backend = PalUtf8ToUtf16(env && *env ? env : "simulated");
  }
  if (PalEqualNoCase(backend, u"system")) {
    static_assert(usbhost::kLogError == kLogError && usbhost::kLogWarning == kLogWarning &&
                  usbhost::kLogInfo == kLogInfo && usbhost::kLogDebug == kLogDebug);
    usbhost::SetLogSink([](int level, const std::string& text) {
      CZqLogger::Log(static_cast<DWORD>(level), u"%hs", text.c_str());
    });
    std::string error;
    m_pHost = usbhost::HostBackend::Create(usbhost::HostOptions{}, &error);
    DWORD installed = m_pHost ? m_pHost->Install() : ERROR_NOT_SUPPORTED;
    if (installed != ERROR_SUCCESS) {
      CZqLogger::Log(kLogError, u"main: Can`t start the system USB backend: %hs (%u)", error.c_str(),
                     installed);
      m_pHost.reset();
    } else {
      CZqLogger::Log(kLogInfo, u"main: System USB backend is running");
    }
    return;
  }
  if (!PalEqualNoCase(backend, u"simulated")) {
    // A real installation with a mistyped setting must not show simulated devices.
    CZqLogger::Log(kLogError, u"main: Unknown DeviceBackend \"%s\"; no USB device is shared",
                   backend.c_str());
    return;
  }
  // The simulated world (the file named by KELVARD_USBSIM_WORLD, or the default world), with
  // its control socket for kelvard-usbsim.
  std::string error;
  m_pWorld = usbsim::StartWorldFromEnvironment(&error);
  if (!m_pWorld) {
    CZqLogger::Log(kLogError, u"main: Can`t start the simulated USB world: %hs", error.c_str());
  } else {
    CZqLogger::Log(kLogInfo, u"main: Simulated USB world is running (control socket %hs)",
                   usbsim::World::ControlSocketPath().c_str());
  }
}

void CUsbPhysSvc::OnStart(DWORD argc, LPWSTR* argv, LPVOID context, SERVICE_STATUS_HANDLE h) {
  // No control is accepted while the start runs.
  ReportStatus(SERVICE_START_PENDING, 0);
  try {
    StartDeviceBackend();
    m_pWiring = std::make_unique<ServiceWiring>();
    ServiceWiring& w = *m_pWiring;

    try {
      // The engine does not exist yet; it is attached before the manager runs.
      g_pPlugUnplugManager = new CPlugUnplugManager(nullptr, &w.plugSettings);
    } catch (CYorbException* e) {
      auto own = yorbkit::Own(e);
      CZqLogger::Log(kLogError, u"main: error. Can`t initialize PlugUnplug manager");
      throw new CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"main", 192, nullptr);
    } catch (...) {
      CZqLogger::Log(kLogError, u"main: error. Can`t initialize PlugUnplug manager");
      throw new CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"main", 192, nullptr);
    }

    try {
      auto admin = std::make_unique<yorbkit::CYorbSecattrAdmin>();
      auto local = std::make_unique<yorbkit::CYorbSecattrLocalLI>();
      g_pApiPipeServer =
          new CApiPipeServer(kApiUserPipeName, kApiAdminPipeName, 0, kApiPipeInstances,
                             local.release(), admin.release(), 1024, 1024);
    } catch (CYorbException* e) {
      auto own = yorbkit::Own(e);
      CZqLogger::Log(kLogError, u"main: Not enough memory for initializing api interface.");
      throw new CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"main", 211, nullptr);
    } catch (...) {
      CZqLogger::Log(kLogError, u"main: Not enough memory for initializing api interface.");
      throw new CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"main", 211, nullptr);
    }

    CServiceSettings settings(kServiceName);

    try {
      w.enginePlug = std::make_unique<CUsbEnginePlugAdapter>(g_pPlugUnplugManager, &w.plugSettings);
      w.engineApi = std::make_unique<CUsbEngineApiSender>(g_pApiPipeServer);
      UsbEngineServices services;
      services.pApi = w.engineApi.get();
      services.pNet = &w.engineNet;
      services.pPlug = w.enginePlug.get();
      services.pSettings = &w.engineSettings;
      services.pTags = &w.engineTags;
      services.pPlatform = &w.platform;
      g_pUsbEngine = new CUsbEngine(services);
    } catch (CYorbException* e) {
      auto own = yorbkit::Own(e);
      CZqLogger::Log(kLogError, u"main: Not enough memory for initializing USB engine.");
      throw new CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"main", 250, nullptr);
    } catch (...) {
      CZqLogger::Log(kLogError, u"main: Not enough memory for initializing USB engine.");
      throw new CYorbException(ERROR_NOT_ENOUGH_MEMORY, u"main", 250, nullptr);
    }
    g_pUsbEngine->SetOptimizerFactory(&w.optimizers);
    w.engineApi->SetEngine(g_pUsbEngine);
    w.commandHandler = std::make_unique<CUsbEngineApiHandler>(g_pUsbEngine);
    g_pApiPipeServer->SetCommandHandler(w.commandHandler.get());
    g_pPlugUnplugManager->SetEvents(g_pUsbEngine);

    // A first start restores the stop backup before the network engine exists: the engine
    // reads the password settings in force when it is made and listens on the port in force
    // when it runs, so it never listens on a port that nobody configured, not even briefly.
    bool firstStart = settings.TakeFirstStart() != 0;
    if (m_bStoreCreatedAnew) {
      CZqLogger::Log(kLogWarning, u"main: the settings store was not there or empty and was created anew.");
      firstStart = true;
    }
    if (firstStart) {
      CZqLogger::LogTagged(u"Service", u"First start");
      RestoreBackup();
    }

    try {
      NetCoreServices core;
      core.pUsbEngine = g_pUsbEngine;
      core.pSettings = &w.netSettings;
      core.pApiServer = g_pApiPipeServer;
      g_pNetworkEngine = new CNetworkEngine(core);
    } catch (CYorbException* e) {
      CZqLogger::Log(kLogError, u"main: Error while initializing network engine (err=%d).",
                     static_cast<int>(e->m_dwError));
      throw;
    }
    w.engineNet.SetNetworkEngine(g_pNetworkEngine);
    w.commandHandler->SetNetworkEngine(g_pNetworkEngine);

    LONG qv = QvInit();
    if (qv != 0) {
      CZqLogger::Log(kLogError, u"main: Error while initializing corvex api threads. (err=%d)",
                     static_cast<int>(qv));
    }

    // What peers can make the service hold, before any peer can reach it.
    {
      LocalLimitSettings limits;
      settings.GetLocalLimits(&limits);
      if (CZqLogger* logger = CZqLogger::GetProcessLogger())
        logger->SetRepeatLimits(limits.nLogRepeatedLines, limits.nLogRepeatedLinesTotal);
      ApiPipeLimits api;
      api.nMaxReceiveQueueBytes = ULONGLONG(limits.nApiMaxReceiveQueueKB) << 10;
      api.nMaxSendQueuesBytes = ULONGLONG(limits.nApiMaxSendQueuesMB) << 20;
      api.nInstancesPerUser = limits.nApiInstancesPerUser;
      // Never all of them: other users keep at least one.
      api.nInstancesForAdministrators =
          std::min<DWORD>(limits.nApiInstancesForAdministrators, kApiPipeInstances - 1);
      g_pApiPipeServer->SetLimits(api);
    }

    try {
      g_pApiPipeServer->Run();
    } catch (CYorbException* e) {
      CZqLogger::Log(kLogError, u"main: Can`t run ApiPipeSrv (err=%d).", static_cast<int>(e->m_dwError));
      throw;
    }

    try {
      g_pPlugUnplugManager->Run();
    } catch (CYorbException* e) {
      CZqLogger::Log(kLogError, u"main: Can`t run PlugUnplugManager (err=%d).",
                     static_cast<int>(e->m_dwError));
      throw;
    }

    try {
      g_pNetworkEngine->Run();
    } catch (CYorbException* e) {
      CZqLogger::Log(kLogError, u"main: Can`t run network engine (err=%d).",
                     static_cast<int>(e->m_dwError));
      throw;
    }

    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
    m_hDevNotify = RegisterDeviceNotificationW(
        reinterpret_cast<HANDLE>(m_hStatus), &filter,
        DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  } catch (CYorbException* e) {
    auto own = yorbkit::Own(e);
    CZqLogger::Log(kLogError, u"main FATAL: Error while service initialization (module=%s, Line=%d, err=%d).",
                   own->m_sSource.c_str(), static_cast<int>(own->m_nLine),
                   static_cast<int>(own->m_dwError));
    CleanUpAfterFailedStart();
    // A service that cannot work must not look ready to its supervisor: it stops at once with
    // an error code, so that the process exits non-zero and a restart policy can act.
    FinishFailedStart(own->m_dwError != 0 ? own->m_dwError : ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  ReportStatus(SERVICE_RUNNING, kServiceAcceptedControls);
}

// The start does not depend on the result.
void CUsbPhysSvc::RestoreBackup() {
  std::u16string backup;
  if (!BackupPath(&backup) || !FileExists(backup)) return;
  CZqLogger::Log(kLogDebug, u"main: First time start. Try to restore settings");
  if (g_pUsbEngine->ImportSettings(backup) != 0) CZqLogger::Log(kLogError, u"main: Failed to restore settings.");
}

void CUsbPhysSvc::ReleaseDeviceLayer() {
  if (g_pPlugUnplugManager) {
    delete g_pPlugUnplugManager;
    g_pPlugUnplugManager = nullptr;
  }
  m_pWiring.reset();
  if (m_pWorld) {
    m_pWorld->Uninstall();
    m_pWorld.reset();
  }
  if (m_pHost) {
    // Every device the backend detached gets its kernel drivers back.
    m_pHost->Uninstall();
    m_pHost.reset();
    usbhost::SetLogSink(nullptr);
  }
}

void CUsbPhysSvc::FinishFailedStart(DWORD error) {
  ReleaseDeviceLayer();
  m_dwStartError = error;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = SERVICE_STOPPED;
  s.dwWin32ExitCode = error;
  m_dwCurrentState = SERVICE_STOPPED;
  SetServiceStatus(m_hStatus, &s);
}

// The USB engine and the API handler keep the network engine's address; a device still holding
// a client while the engines go must not reach a deleted network engine.
void CUsbPhysSvc::DetachNetworkEngine() {
  if (!m_pWiring) return;
  m_pWiring->engineNet.SetNetworkEngine(nullptr);
  if (m_pWiring->commandHandler) m_pWiring->commandHandler->SetNetworkEngine(nullptr);
}

void CUsbPhysSvc::CleanUpAfterFailedStart() {
  try {
    // Every component is stopped before any is deleted: a running network engine's sessions
    // call the USB engine, so it must not outlive it while it runs.
    // The same order as the stop's.
    if (g_pApiPipeServer) g_pApiPipeServer->Stop();
    if (g_pNetworkEngine) g_pNetworkEngine->Stop();
    if (g_pUsbEngine) g_pUsbEngine->Stop();
    if (g_pPlugUnplugManager) g_pPlugUnplugManager->Stop(kPlugManagerStopMs);
    DetachNetworkEngine();
    if (g_pNetworkEngine) {
      delete g_pNetworkEngine;
      g_pNetworkEngine = nullptr;
    }
    if (g_pApiPipeServer) {
      delete g_pApiPipeServer;
      g_pApiPipeServer = nullptr;
    }
    if (g_pUsbEngine) {
      // The stopped plug manager stays (the stop deletes it) and must not keep the engine.
      if (g_pPlugUnplugManager) g_pPlugUnplugManager->SetEvents(nullptr);
      delete g_pUsbEngine;
      g_pUsbEngine = nullptr;
    }
  } catch (CYorbException* e) {
    auto own = yorbkit::Own(e);
    CZqLogger::Log(kLogError, u"main FATAL:  Error while service uninitialization (err=%d).",
                   static_cast<int>(own->m_dwError));
  }
}

void CUsbPhysSvc::OnShutdown() { OnStop(); }

void CUsbPhysSvc::OnStop() {
  CZqLogger::Log(kLogDebug, u"Stop: Service Stopped");
  if (m_hDevNotify) {
    UnregisterDeviceNotification(m_hDevNotify);
    m_hDevNotify = nullptr;
  }
  // Stop order: first everything that takes requests from outside (the API pipes, whose stop
  // waits for the commands that run; then the network engine and its sessions), then the USB
  // engine, and the plug manager last, because its stop frees the device instances that a
  // running command or session still reads.
  if (g_pApiPipeServer) g_pApiPipeServer->Stop();
  if (g_pNetworkEngine) g_pNetworkEngine->Stop();
  if (g_pUsbEngine) g_pUsbEngine->Stop();
  if (g_pPlugUnplugManager) g_pPlugUnplugManager->Stop(kPlugManagerStopMs);
  QvCleanUp();

  if (!g_pUsbEngine) {
    CZqLogger::Log(kLogError, u"Settings backup not done.");
  } else {
    std::u16string backup;
    if (BackupPath(&backup) && g_pUsbEngine->ExportSettings(backup) != 0) {
      CZqLogger::Log(kLogError, u"Failed to backup settings.");
    }
  }

  DetachNetworkEngine();
  if (g_pNetworkEngine) {
    delete g_pNetworkEngine;
    g_pNetworkEngine = nullptr;
  }
  if (g_pApiPipeServer) {
    delete g_pApiPipeServer;
    g_pApiPipeServer = nullptr;
  }
  if (g_pUsbEngine) {
    delete g_pUsbEngine;
    g_pUsbEngine = nullptr;
  }
  ReleaseDeviceLayer();
  // No peer reaches the service any more: what was left out of the log is told now.
  if (CZqLogger* logger = CZqLogger::GetProcessLogger()) logger->FlushSuppressed(true);
  ReportStatus(SERVICE_STOPPED, kServiceAcceptedControls);
}

bool CUsbPhysSvc::OnDeviceEvent(DWORD eventType, LPVOID eventData) {
  if (!g_pPlugUnplugManager || eventType != DBT_DEVICEREMOVECOMPLETE || !eventData) return true;
  const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(eventData);
  // Only device-interface records carry an interface name.
  if (record->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return true;
  g_pPlugUnplugManager->DeviceRemoved(record->dbcc_name, eventType);
  return true;
}

// ---- Entry ----------------------------------------------------------------------------------

void ServiceMain(DWORD argc, LPWSTR* argv) {
  std::u16string name = ServiceTable::LastName();
  LPVOID context = ServiceTable::Context();
  g_UsbPhysSvc.m_hStatus = RegisterServiceCtrlHandlerExW(name.c_str(), HandlerEx, context);
  g_UsbPhysSvc.ReportStatus(SERVICE_START_PENDING, kServiceAcceptedControls);
  g_UsbPhysSvc.OnStart(argc, argv, context, g_UsbPhysSvc.m_hStatus);
}

DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  g_UsbPhysSvc.HandleControl(control, eventType, eventData);
  return NO_ERROR;
}

namespace {
// The URB path moves its data through buffers of up to a few MiB (transfer data, completion
// records, session buffers) that are freed and made again at the rate of the URBs. With
// glibc's defaults the heap hands the top of an arena back to the kernel once 128 KiB lie free
// there, and a block above the mmap threshold is a mapping of its own: either way the next
// buffer of that size faults every page in again, which costs more than the copy into it (on
// virtual machines most of all). Keeping the freed memory keeps the working set warm; it is
// bounded by the largest amount the service held at once.
void KeepUrbWorkingSet() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest the allocator takes: below it, reuse
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
}
}  // namespace

int KelvardMain(int argc, char** argv) {
  KeepUrbWorkingSet();
  // Looked at before anything opens the registry (which makes it): a store that is missing or
  // empty was lost or never there, and the start then restores the backup as a first start.
  {
    struct stat st {};
    const std::string hive = PalServiceDataDir() + "/registry.db";
    g_UsbPhysSvc.m_bStoreCreatedAnew = stat(hive.c_str(), &st) != 0 || st.st_size == 0;
  }
  CZqLogger* logger = CreateServiceLogger(
      HKEY_LOCAL_MACHINE, u"SOFTWARE\\Verdanto\\Quillory (Server)", u"Verdanto",
      u"Quillory (Server)", u"kelvard", CSIDL_COMMON_APPDATA, 1, 1, 1);
  if (!logger) return -1;
  CZqLogger::SetProcessLogger(logger);
  logger->WatchSettingsKey(HKEY_LOCAL_MACHINE,
                           u"Software\\Policies\\Verdanto\\Quillory (Server)\\Logging", true);
  logger->SetPrefixFlags(0x800F);
  CZqLogger::LogTagged(u"Service", u"Start service. Version program %X. Version protocol %X.",
                       kProgramVersion, kProtocolVersion);
  CZqLogger::Log(kLogDebug, u"Logs and service registry are worked.");

  int result = -1;
  int lockFd = -1;
  if (!TakeInstanceLock(&lockFd)) {
    logger->Flush();
    CZqLogger::SetProcessLogger(nullptr);
    delete logger;
    return 1;
  }
  try {
    ServiceTable::Add(kServiceName, ServiceMain, nullptr);
    ServiceTable::RunDispatcher();
    result = g_UsbPhysSvc.StartError() != 0 ? 1 : 0;
    ServiceTable::Remove();
  } catch (CYorbException* e) {
    auto own = yorbkit::Own(e);
    CZqLogger::Log(kLogError, u"Service startup failed. %s:%d code(%d) %s", own->m_sSource.c_str(),
                   static_cast<int>(own->m_nLine), static_cast<int>(own->m_dwError),
                   own->m_sText.c_str());
  } catch (const std::exception& e) {
    CZqLogger::Log(kLogError, u"Service startup failed. %S", e.what());
  }

  // Every queued line reaches the file before the process ends.
  logger->Flush();
  close(lockFd);  // the lock ends with the process anyway; closed last, after every stop
  CZqLogger::SetProcessLogger(nullptr);
  delete logger;
  return result;
}
