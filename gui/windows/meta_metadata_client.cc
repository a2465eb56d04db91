/*
 * Matches device keys against the instances of a metadata source, loads their icons and reports
 * later changes through a worker thread. Start creates the events and the worker, then opens the
 * query; lookups and updates are ignored until it has succeeded. ExtractDeviceIcon records each
 * key for which it found an instance, and OnUpdate queues removals and changes for recorded keys
 * only. The source's threads fill the queues and set events; the worker empties the queues and
 * calls the callback. Stop must come before the owner's last Release, because the running worker
 * holds a reference of its own.
 */
#include "gui/windows/meta_metadata_client.h"

#include "foundation/yorbkit/locks.h"
#include "pal/thread.h"

using yorbkit::__auto_locker;

namespace {

constexpr DWORD kWorkerJoinMs = 2000;
constexpr size_t kMaxIconPath = 259;  // 260 characters with the terminator

// Reads the hexadecimal number after marker, up to the next '&' or the end, from an
// upper-cased id. False when the marker is missing or the text is not a hexadecimal number.
bool ReadHexPart(const std::u16string& id, std::u16string_view marker, uint32_t* value) {
  // For "USB\VID_1A2B&PID_00FF&REV_0100" and the marker "VID_", the digits run from after the
  // marker to the next '&', giving 0x1A2B, or 6699. The last part has no '&' after it and runs to
  // the end of the id.
  const size_t at = id.find(marker);
  if (at == std::u16string::npos) return false;
  const size_t begin = at + marker.size();
  size_t end = id.find(u'&', begin);
  if (end == std::u16string::npos) end = id.size();
  // An empty number, as in "VID_&PID_00FF", is no match rather than zero.
  if (end == begin) return false;
  uint32_t v = 0;
  for (size_t i = begin; i < end; ++i) {
    const char16_t c = id[i];
    uint32_t digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return false;
    // Leading zeros are fine; a value past 16 bits can equal no id and stays past it.
    v = v > 0xFFFFu ? v : v * 16 + digit;
  }
  *value = v;
  return true;
}

}  // namespace

CDeviceMetadataClient::CDeviceMetadataClient(std::shared_ptr<IDeviceMetadataSource> source,
                                             uint32_t searchTimeoutMs)
    : m_dwSearchTimeout(searchTimeoutMs), m_pSource(std::move(source)) {
  InitializeCriticalSection(&m_csMap);
  InitializeCriticalSection(&m_csQueue);
  InitializeCriticalSection(&m_csStores);
  InitializeCriticalSection(&m_csLookup);
  InitializeCriticalSection(&m_csCallback);
}

CDeviceMetadataClient::~CDeviceMetadataClient() {
  // The events are closed only here and not in Stop, so a worker that outlasts Stop's wait still
  // has valid handles to wait on. Its reference keeps this destructor from running until it ends.
  Stop();
  CloseHandles();
  DeleteCriticalSection(&m_csMap);
  DeleteCriticalSection(&m_csQueue);
  DeleteCriticalSection(&m_csStores);
  DeleteCriticalSection(&m_csLookup);
  DeleteCriticalSection(&m_csCallback);
}

uint32_t CDeviceMetadataClient::AddRef() { return m_nRef.fetch_add(1) + 1; }

uint32_t CDeviceMetadataClient::Release() {
  const uint32_t left = m_nRef.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

std::u16string CDeviceMetadataClient::ProviderCategory(uint32_t major, uint32_t minor) {
  // 6.1 gets the older category; 6.2 and 10.0 get the newer one.
  const bool newer = major > 6 || (major == 6 && minor >= 2);
  return newer ? u"Provider\\Microsoft.Base.DevQueryObjects"
               : u"Provider\\Microsoft.Base.DeviceDisplayObjects";
}

bool CDeviceMetadataClient::MatchHardwareId(const std::u16string& id, const DeviceKey& key) {
  // Ids are compared in upper case, ASCII letters only. All three parts must be present and equal,
  // so an id without a "REV_" part matches no key.
  std::u16string upper = id;
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  uint32_t v = 0;
  if (!ReadHexPart(upper, u"VID_", &v) || v != key.wVid) return false;
  if (!ReadHexPart(upper, u"PID_", &v) || v != key.wPid) return false;
  if (!ReadHexPart(upper, u"REV_", &v) || v != key.wRevision) return false;
  return true;
}

bool CDeviceMetadataClient::Start() {
  if (m_bStarted.load()) return true;
  if (!m_pSource) return false;
  uint32_t major = 0, minor = 0;
  m_pSource->GetVersion(&major, &minor);
  m_strCategory = ProviderCategory(major, minor);

  if (!m_hevAdded) {
    // The added event is auto-reset because it has no queue behind it: several additions before
    // the worker wakes become one report. The removed and changed events are manual-reset and stay
    // set until TakeQueued finds their queue empty.
    m_hevAdded = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hevSearchComplete = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_hevRemoved = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hevChanged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hevStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_hevAdded || !m_hevSearchComplete || !m_hevRemoved || !m_hevChanged || !m_hevStop) {
      return false;
    }
  }
  if (!m_hWorker) {
    // Stop leaves this manual-reset event set, so a worker started again would end at once without
    // the reset.
    ResetEvent(m_hevStop);
    // Taken before the thread exists, since the worker may run and call Release before
    // CreateThread returns.
    AddRef();  // the worker's own reference, dropped when it ends
    m_hWorker = CreateThread(nullptr, 0, &CDeviceMetadataClient::WorkerThread, this, 0, nullptr);
    if (!m_hWorker) {
      Release();
      return false;
    }
  }

  bool collection = false;
  const auto result = m_pSource->ExecuteQuery(m_strCategory, this, &collection);
  if (result == IDeviceMetadataSource::ExecuteResult::kFailed) return false;
  // Set before the wait, so that Reset releases the query even when the search times out and Start
  // fails.
  m_bQueryOpen.store(1);
  if (result == IDeviceMetadataSource::ExecuteResult::kPending) {
    // The event stays set until a wait consumes it, so a search that completes before this line is
    // not missed.
    if (WaitForSingleObject(m_hevSearchComplete, m_dwSearchTimeout) != WAIT_OBJECT_0) {
      return false;
    }
    if (!collection) {
      std::vector<MetadataInstancePtr> instances;
      // Only success counts here; the list is dropped, as each lookup fetches a fresh one.
      collection = m_pSource->GetInstances(m_strCategory, &instances);
    }
  }
  // Without a collection Start still returns true, but lookups find nothing and updates are
  // ignored.
  if (collection) m_bInitialCollection.store(1);
  // Set last, so updates that arrive during the initial search are passed over by OnUpdate.
  m_bStarted.store(1);
  return true;
}

void CDeviceMetadataClient::Stop() {
  // Cleared first, so new lookups and updates turn away while the worker is being stopped.
  m_bStarted.store(0);
  if (m_hWorker) {
    SetEvent(m_hevStop);
    // A worker still inside a callback after this is left to end by itself: it holds its
    // own reference, and the stop event ends its loop as soon as the callback returns.
    WaitForSingleObject(m_hWorker, kWorkerJoinMs);
    CloseHandle(m_hWorker);
    m_hWorker = nullptr;
  }
  Reset();
  __auto_locker cb(&m_csCallback);
  cb.Lock();
  m_pCallback = nullptr;
  m_pContext = nullptr;
}

void CDeviceMetadataClient::CloseHandles() {
  for (HANDLE* h : {&m_hevAdded, &m_hevRemoved, &m_hevChanged, &m_hevSearchComplete, &m_hevStop}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}

bool CDeviceMetadataClient::IsWorkerRunning() const {
  return m_hWorker && WaitForSingleObject(m_hWorker, 0) == WAIT_TIMEOUT;
}

void CDeviceMetadataClient::RegisterCallback(Callback callback, void* context) {
  __auto_locker cb(&m_csCallback);
  cb.Lock();
  m_pCallback = callback;
  m_pContext = context;
}

void CDeviceMetadataClient::Reset() {
  {
    __auto_locker map(&m_csMap);
    map.Lock();
    // The keys go before the queues: with no key recorded, a late OnUpdate cannot queue a change
    // or removal after the queues are emptied.
    m_keys.clear();
  }
  {
    __auto_locker queue(&m_csQueue);
    queue.Lock();
    m_changed.clear();
    m_removed.clear();
  }
  {
    __auto_locker stores(&m_csStores);
    stores.Lock();
    m_stores.clear();
  }
  // The exchange makes repeated calls release a query once. No lock is held here, because
  // ReleaseQuery waits for running sink calls and such a call may itself be waiting for the key
  // map lock.
  if (m_bQueryOpen.exchange(0) && m_pSource) m_pSource->ReleaseQuery();
  m_bInitialCollection.store(0);
}

// ---- Notifications ---------------------------------------------------------------------

void CDeviceMetadataClient::OnEvent(uint32_t eventId) {
  if (eventId == kMetadataEventSearchComplete && m_hevSearchComplete) SetEvent(m_hevSearchComplete);
}

bool CDeviceMetadataClient::OnUpdate(MetadataAction action, const MetadataInstancePtr& instance) {
  if (!instance) return false;
  if (!m_bStarted.load() || !m_bInitialCollection.load() || !m_pSource) return true;
  {
    __auto_locker cb(&m_csCallback);
    cb.Lock();
    // With nobody to tell, nothing is queued and recorded keys stay as they are.
    if (!m_pCallback) return true;
  }
  switch (action) {
    case MetadataAction::kAdd:
      SetEvent(m_hevAdded);
      break;
    case MetadataAction::kRemove:
    case MetadataAction::kChange: {
      DeviceKey key;
      if (!FindInstanceKey(instance, &key)) break;
      __auto_locker map(&m_csMap);
      map.Lock();
      // FindInstanceKey has released the map lock by now, so the key may have gone in between and
      // is looked up again.
      auto it = m_keys.find(key);
      if (it == m_keys.end()) break;
      // A removed device is forgotten, so a second removal is not reported. It is watched again
      // only after another ExtractDeviceIcon finds it.
      if (action == MetadataAction::kRemove) m_keys.erase(it);
      __auto_locker queue(&m_csQueue);
      queue.Lock();
      if (action == MetadataAction::kRemove) {
        m_removed.push_back(key);
        SetEvent(m_hevRemoved);
      } else {
        // A burst of changes of one device is one report.
        if (m_changed.empty() || !(m_changed.back() == key)) m_changed.push_back(key);
        SetEvent(m_hevChanged);
      }
      break;
    }
  }
  return true;
}

bool CDeviceMetadataClient::FindInstanceKey(const MetadataInstancePtr& instance, DeviceKey* key) {
  std::vector<std::u16string> ids;
  if (!instance->GetHardwareIds(&ids)) return false;
  __auto_locker map(&m_csMap);
  map.Lock();
  for (const auto& [k, state] : m_keys) {
    for (const std::u16string& id : ids) {
      if (MatchHardwareId(id, k)) {
        *key = k;
        return true;
      }
    }
  }
  return false;
}

// ---- Worker ----------------------------------------------------------------------------

DWORD CDeviceMetadataClient::WorkerThread(LPVOID context) {
  auto* self = static_cast<CDeviceMetadataClient*>(context);
  self->WorkerLoop();
  // This may delete the object, so nothing may touch self afterwards.
  self->Release();
  return 0;
}

bool CDeviceMetadataClient::TakeQueued(std::deque<DeviceKey>* queue, HANDLE event, DeviceKey* key) {
  __auto_locker lock(&m_csQueue);
  lock.Lock();
  if (queue->empty()) {
    // Testing for empty and resetting happen under the queue lock, which OnUpdate also holds while
    // it pushes and sets the event; otherwise a key pushed in between would be left without a
    // signal. Two queued keys take three wakes: two reports, then one that finds the queue empty
    // and resets.
    ResetEvent(event);
    return false;
  }
  *key = queue->front();
  queue->pop_front();
  return true;
}

void CDeviceMetadataClient::WorkerLoop() {
  // When several events are set, the wait returns the lowest index, so stop comes before pending
  // reports. The case numbers below follow this order.
  const HANDLE waits[] = {m_hevStop, m_hevAdded, m_hevChanged, m_hevRemoved};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
    DeviceKey key;
    switch (r) {
      case WAIT_OBJECT_0 + 1:
        Report(kEventAdded, key);
        break;
      case WAIT_OBJECT_0 + 2:
        if (TakeQueued(&m_changed, m_hevChanged, &key)) Report(kEventChanged, key);
        break;
      case WAIT_OBJECT_0 + 3:
        if (TakeQueued(&m_removed, m_hevRemoved, &key)) Report(kEventRemoved, key);
        break;
      default:  // stop, or a failed wait
        return;
    }
  }
}

void CDeviceMetadataClient::Report(int event, const DeviceKey& key) {
  Callback callback;
  void* context;
  {
    __auto_locker cb(&m_csCallback);
    cb.Lock();
    // Copied under the lock and called outside it, so a slow callback does not block OnUpdate or
    // RegisterCallback.
    callback = m_pCallback;
    context = m_pContext;
  }
  if (callback) callback(event, &key, context);
}

// ---- Lookups ---------------------------------------------------------------------------

bool CDeviceMetadataClient::FindStoresForKey(const DeviceKey& key) {
  if (!m_bStarted.load() || !m_bInitialCollection.load() || !m_pSource) return false;
  {
    __auto_locker stores(&m_csStores);
    stores.Lock();
    m_stores.clear();
  }
  std::vector<MetadataInstancePtr> instances;
  if (!m_pSource->GetInstances(m_strCategory, &instances)) return false;
  for (const MetadataInstancePtr& instance : instances) {
    if (!instance) continue;
    std::vector<std::u16string> ids;
    if (!instance->GetHardwareIds(&ids)) continue;
    for (const std::u16string& id : ids) {
      if (MatchHardwareId(id, key)) {
        __auto_locker stores(&m_csStores);
        stores.Lock();
        m_stores.push_back(instance);
        // One matching id is enough; going on could list the same instance twice.
        break;
      }
    }
  }
  return true;
}

size_t CDeviceMetadataClient::CollectIconEntries(const DeviceKey& key,
                                                 std::vector<MetadataIconEntry>* entries) {
  // Held for the whole lookup, because m_stores is shared: a second lookup in parallel would clear
  // or mix the matches of this one.
  __auto_locker lookup(&m_csLookup);
  lookup.Lock();
  entries->clear();
  if (!FindStoresForKey(key)) return 0;
  std::vector<MetadataInstancePtr> stores;
  {
    __auto_locker lock(&m_csStores);
    lock.Lock();
    stores.swap(m_stores);  // each store is released once its entry is filled
  }
  for (const MetadataInstancePtr& store : stores) {
    MetadataIconEntry entry;
    entry.key = key;
    std::u16string path;
    if (store->GetIconPath(&path)) {
      // Cuts a resource suffix: "icons.dll,-101" becomes "icons.dll".
      const size_t cut = path.find(u",-");
      if (cut != std::u16string::npos) path.resize(cut);
      // A path too long for the entry is dropped, not cut short: a shortened path could name
      // another file.
      if (path.size() <= kMaxIconPath) entry.strIconPath = std::move(path);
    }
    entry.bMetadata = store->HasMetadataPackage() ? 1 : 0;
    entries->push_back(std::move(entry));
  }
  return entries->size();
}

QImage CDeviceMetadataClient::ExtractDeviceIcon(const DeviceKey& key, int width, int height) {
  std::vector<MetadataIconEntry> entries;
  // A key without any matching instance is not recorded, so no change or removal is reported for
  // it.
  if (CollectIconEntries(key, &entries) == 0) return {};
  {
    __auto_locker map(&m_csMap);
    map.Lock();
    m_keys[key] = 0;
  }
  for (const MetadataIconEntry& entry : entries) {
    if (!entry.bMetadata) continue;
    {
      __auto_locker map(&m_csMap);
      map.Lock();
      m_keys[key] = 2;
    }
    // The first entry with a package decides. If it has no path the result is a null image, and
    // later entries are not tried.
    if (entry.strIconPath.empty()) return {};
    return m_pSource->LoadIconFile(entry.strIconPath, width, height);
  }
  return {};
}
