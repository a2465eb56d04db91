// The optional add-on module: "libzqqvaws.so" in the program files folder
// (<root>/usr/lib/kelvard/, owned by root), never from a search path, so no other folder can
// supply code to the service.
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "net/corvex/corvex_log.h"
#include "net/corvex/proxy.h"
#include "net/corvex/session_manager.h"
#include "net/corvex/ts_connection.h"
#include "pal/paths.h"

namespace corvex {
namespace {
std::mutex g_addonLock;
void* g_hAddon = nullptr;
std::atomic<QvAwsInitFn> g_pfnInit{nullptr};
std::atomic<QvAwsDeinitFn> g_pfnDeinit{nullptr};
// The session-proxy clients are built in; tests may put stand-ins in their place.
TSConnMgrFactory g_tsFactory = &CreateTSConnMgr;
ProxySessionManagerFactory g_sessionFactory = &CreateProxySessionManager;

// The folder and the file must belong to root (or to the service's own user, which runs as
// root in production) and be writable by nobody else.
bool IsTrustedPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  uid_t self = geteuid();
  if (st.st_uid != 0 && st.st_uid != self) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

IProxySessionManager* g_pSessionManager = nullptr;

void SetTSConnMgrFactory(TSConnMgrFactory factory) { g_tsFactory = factory; }
TSConnMgrFactory GetTSConnMgrFactory() { return g_tsFactory; }
void SetProxySessionManagerFactory(ProxySessionManagerFactory f) { g_sessionFactory = f; }
ProxySessionManagerFactory GetProxySessionManagerFactory() { return g_sessionFactory; }

bool LoadS3AddOn() {
  std::lock_guard<std::mutex> lock(g_addonLock);
  if (g_hAddon) return g_pfnInit.load() && g_pfnDeinit.load();
  std::string folder = PalProgramFilesDir();
  if (folder.empty() || !IsTrustedPath(folder)) return false;
  std::string path = folder + "/libzqqvaws.so";
  if (!IsTrustedPath(path)) return false;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    Log(kLogError, u"LoadS3AddOn: %S", dlerror());
    return false;
  }
  g_hAddon = h;  // stays loaded while the process runs
  g_pfnInit = reinterpret_cast<QvAwsInitFn>(dlsym(h, "QvAwsInit"));
  g_pfnDeinit = reinterpret_cast<QvAwsDeinitFn>(dlsym(h, "QvAwsDeinit"));
  return g_pfnInit.load() && g_pfnDeinit.load();
}

QvAwsInitFn GetQvAwsInit() { return g_pfnInit.load(); }
QvAwsDeinitFn GetQvAwsDeinit() { return g_pfnDeinit.load(); }

}  // namespace corvex
