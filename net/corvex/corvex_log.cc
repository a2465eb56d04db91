/*
 * Holds the library's logger in one atomic pointer that threads may read while it is set or
 * cleared, and builds loggers with the library's fixed settings.
 */
#include "net/corvex/corvex_log.h"

#include "pal/registry.h"

namespace corvex {
namespace {
std::atomic<CZqLogger*> g_pLogger{nullptr};
}  // namespace

CZqLogger* GetLibraryLogger() { return g_pLogger.load(std::memory_order_acquire); }
// Release pairs with the acquire above: a thread that sees the pointer also sees the logger fully
// built. The previous logger is not deleted here.
void SetLibraryLogger(CZqLogger* logger) { g_pLogger.store(logger, std::memory_order_release); }

CZqLogger* CreateCorvexLogger(LPCWSTR pszLogName) {
  LoggerCreateParams params;
  params.hRoot = HKEY_LOCAL_MACHINE;
  params.pszSettingsKey = u"Software\\Verdanto\\Corvex 3";
  params.pszCompany = u"Verdanto";
  params.pszProduct = u"Corvex 3";
  params.pszFileName = (pszLogName && *pszLogName) ? pszLogName : u"zqqvapi";
  params.sizeByLevel = {{3, 0x6400000}, {2, 0x3200000}};
  return CreateLogger(params);
}

}  // namespace corvex
