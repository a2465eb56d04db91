// The process-wide service table.
#include "service/service_base.h"

#include <cstring>
#include <memory>
#include <new>

#include "pal/sync.h"

namespace {

// The table's lock lives for the whole process: it is made before main runs and never
// destroyed, so a late Remove from a static destructor still finds it.
CRITICAL_SECTION* TableLock() {
  static CRITICAL_SECTION* cs = [] {
    auto* c = new CRITICAL_SECTION;
    InitializeCriticalSection(c);
    return c;
  }();
  return cs;
}
[[maybe_unused]] CRITICAL_SECTION* const g_forceTableLock = TableLock();

class Locker {
 public:
  Locker() { EnterCriticalSection(TableLock()); }
  ~Locker() { LeaveCriticalSection(TableLock()); }
};

// Guarded by the table lock.
SERVICE_TABLE_ENTRYW* g_table = nullptr;  // null-terminated
size_t g_capacity = 0;                    // entries, the terminator included
size_t g_count = 0;
int g_uses = 0;
std::u16string g_lastName;
LPVOID g_context = nullptr;

constexpr size_t kGrowBy = 10;

void FreeTableLocked() {
  for (size_t i = 0; i < g_count; ++i) delete[] g_table[i].lpServiceName;
  delete[] g_table;
  g_table = nullptr;
  g_capacity = 0;
  g_count = 0;
  g_lastName.clear();
  g_context = nullptr;
}

}  // namespace

BOOL ServiceTable::Add(LPCWSTR name, LPSERVICE_MAIN_FUNCTIONW proc, LPVOID context) {
  if (!name || !proc) return FALSE;
  Locker lock;
  // Room for the new entry and the terminator.
  if (g_capacity - g_count < 2) {
    size_t capacity = g_capacity + kGrowBy;
    auto* grown = new (std::nothrow) SERVICE_TABLE_ENTRYW[capacity]();
    if (!grown) return FALSE;
    if (g_table) std::memcpy(grown, g_table, g_count * sizeof(SERVICE_TABLE_ENTRYW));
    delete[] g_table;
    g_table = grown;
    g_capacity = capacity;
  }
  size_t len = std::char_traits<char16_t>::length(name);
  auto* copy = new (std::nothrow) WCHAR[len + 1];
  if (!copy) return FALSE;
  std::memcpy(copy, name, (len + 1) * sizeof(WCHAR));
  g_table[g_count] = {copy, proc};
  ++g_count;
  g_table[g_count] = {nullptr, nullptr};
  g_lastName.assign(name, len);
  g_context = context;
  ++g_uses;
  return TRUE;
}

BOOL ServiceTable::RunDispatcher() {
  Locker lock;
  if (!g_table) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return StartServiceCtrlDispatcherW(g_table);
}

void ServiceTable::Remove() {
  Locker lock;
  if (g_uses > 0 && --g_uses == 0) FreeTableLocked();
}

// Read without the lock: the dispatcher holds it while the service runs, and the service's
// main procedure reads these then. They change only in Add and Remove, which the program
// calls before and after the dispatch.
std::u16string ServiceTable::LastName() { return g_lastName; }

LPVOID ServiceTable::Context() { return g_context; }

size_t ServiceTable::Count() {
  Locker lock;
  return g_count;
}
