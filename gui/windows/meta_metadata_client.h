// CDeviceMetadataClient finds device-specific icons for the rows of the device list. It asks
// a device metadata source (IDeviceMetadataSource) for the device instances that are
// connected, matches their hardware ids against a device's DeviceKey and loads the icon of
// an instance that has a device metadata package. It also watches the source's running
// query and reports changes and removals of devices it was asked about to its one client
// (the device images) through a registered callback, called on its worker thread.
//
// Life: created (count 1), Start, used, Reset and Stop by the main window when it closes,
// then Release. Stop signals the worker and joins it (2000 ms; a worker still inside a
// callback then is left to end by itself and keeps the object alive until it does).
//
// Lock order: key map lock -> queue lock, key map lock -> store lock, lookup lock -> store
// lock. The caller may hold its own lock (the image cache's) around a whole lookup.
#pragma once

#include <QImage>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/windows/img_device_key.h"
#include "pal/sync.h"

// One device instance of the source: a read-only property store.
class IMetadataInstance {
 public:
  virtual ~IMetadataInstance() = default;
  // The instance's hardware ids; false when it has none or they are not a list of texts.
  virtual bool GetHardwareIds(std::vector<std::u16string>* ids) = 0;
  // The icon path; false when the instance has none or it is not a text.
  virtual bool GetIconPath(std::u16string* path) = 0;
  // Whether the instance has a device metadata package.
  virtual bool HasMetadataPackage() = 0;
};
using MetadataInstancePtr = std::shared_ptr<IMetadataInstance>;

enum class MetadataAction { kAdd, kRemove, kChange };

// Search-complete event id of the notification sink.
constexpr uint32_t kMetadataEventSearchComplete = 1000;

// The notification sink of a running query. The source calls it on its own threads.
class IMetadataNotification {
 public:
  // false (E_INVALIDARG) for a null instance.
  virtual bool OnUpdate(MetadataAction action, const MetadataInstancePtr& instance) = 0;
  virtual void OnError(int32_t error) = 0;
  virtual void OnEvent(uint32_t eventId) = 0;

 protected:
  ~IMetadataNotification() = default;
};

// Where device instances and their icons come from. Operations may be called on any thread.
class IDeviceMetadataSource {
 public:
  enum class ExecuteResult { kFailed, kDone, kPending };
  virtual ~IDeviceMetadataSource() = default;
  // Version of the platform's device query service (it chooses the queried category).
  virtual void GetVersion(uint32_t* major, uint32_t* minor) = 0;
  // Starts the query of the connected devices of the category with the sink. kPending: the
  // result comes later and the sink gets OnEvent(1000) when the search is complete.
  // *collectionReturned tells whether the execution itself produced a collection.
  virtual ExecuteResult ExecuteQuery(const std::u16string& category, IMetadataNotification* sink,
                                     bool* collectionReturned) = 0;
  // A fresh collection of the category's instances (all subcategories); false on failure.
  virtual bool GetInstances(const std::u16string& category,
                            std::vector<MetadataInstancePtr>* out) = 0;
  // Ends the query: when this returns no sink call is running and none will come.
  virtual void ReleaseQuery() = 0;
  // Loads an icon file at width x height; a null image when it cannot be loaded.
  virtual QImage LoadIconFile(const std::u16string& path, int width, int height) = 0;
};

// One matched device instance of a lookup.
struct MetadataIconEntry {
  DeviceKey key;
  std::u16string strIconPath;  // at most 259 characters; empty when none
  uint32_t bMetadata = 0;      // 1 when the instance has a device metadata package
};

class CDeviceMetadataClient final : public IMetadataNotification {
 public:
  // Callback events.
  enum : int {
    kEventChanged = 0,  // a requested device's instance changed
    kEventAdded = 1,    // an instance was added (the key is not meaningful)
    kEventRemoved = 2,  // a requested device's instance went away
  };
  using Callback = void (*)(int event, const DeviceKey* key, void* context);

  // The source must outlive the client's use of it (the client keeps a reference).
  // searchTimeoutMs: how long Start waits for a pending query.
  explicit CDeviceMetadataClient(std::shared_ptr<IDeviceMetadataSource> source,
                                 uint32_t searchTimeoutMs = 10000);

  uint32_t AddRef();
  // Deletes the object when the count reaches 0.
  uint32_t Release();

  // Starts the worker and the query; true at once when already started.
  bool Start();
  // Clears the started flag, signals the worker and joins it, forgets every request and
  // releases the query, and clears the callback. Safe to call more than once.
  void Stop();
  void RegisterCallback(Callback callback, void* context);
  // The device's icon at width x height, or a null image.
  QImage ExtractDeviceIcon(const DeviceKey& key, int width, int height);
  // Forgets all requested keys, queued reports and matched stores and releases the query.
  void Reset();

  bool IsStarted() const { return m_bStarted.load() != 0; }
  // Whether the worker thread is still running (tests check that Stop joined it).
  bool IsWorkerRunning() const;

  // The category the query asks for on a platform version.
  static std::u16string ProviderCategory(uint32_t major, uint32_t minor);
  // Whether a hardware id names the key's vendor id, product id and revision.
  static bool MatchHardwareId(const std::u16string& id, const DeviceKey& key);

  // IMetadataNotification.
  bool OnUpdate(MetadataAction action, const MetadataInstancePtr& instance) override;
  void OnError(int32_t error) override {}
  void OnEvent(uint32_t eventId) override;

 private:
  ~CDeviceMetadataClient();
  static DWORD WorkerThread(LPVOID context);
  void WorkerLoop();
  void Report(int event, const DeviceKey& key);
  bool FindInstanceKey(const MetadataInstancePtr& instance, DeviceKey* key);
  size_t CollectIconEntries(const DeviceKey& key, std::vector<MetadataIconEntry>* entries);
  bool FindStoresForKey(const DeviceKey& key);
  bool TakeQueued(std::deque<DeviceKey>* queue, HANDLE event, DeviceKey* key);
  void CloseHandles();

  std::atomic<uint32_t> m_nRef{1};
  std::atomic<int> m_bStarted{0};
  std::atomic<int> m_bInitialCollection{0};
  std::atomic<int> m_bQueryOpen{0};
  std::u16string m_strCategory;
  const uint32_t m_dwSearchTimeout;
  std::shared_ptr<IDeviceMetadataSource> m_pSource;

  CRITICAL_SECTION m_csMap;
  std::map<DeviceKey, uint32_t> m_keys;  // m_csMap: 0 asked, 2 icon found
  CRITICAL_SECTION m_csQueue;
  std::deque<DeviceKey> m_changed;  // m_csQueue
  std::deque<DeviceKey> m_removed;  // m_csQueue
  CRITICAL_SECTION m_csStores;
  std::vector<MetadataInstancePtr> m_stores;  // m_csStores
  CRITICAL_SECTION m_csLookup;
  CRITICAL_SECTION m_csCallback;
  Callback m_pCallback = nullptr;  // m_csCallback
  void* m_pContext = nullptr;      // m_csCallback

  HANDLE m_hevAdded = nullptr;     // auto-reset
  HANDLE m_hevRemoved = nullptr;   // manual-reset, signalled while m_removed holds keys
  HANDLE m_hevChanged = nullptr;   // manual-reset, signalled while m_changed holds keys
  HANDLE m_hevSearchComplete = nullptr;  // auto-reset
  HANDLE m_hevStop = nullptr;      // manual-reset
  HANDLE m_hWorker = nullptr;
};
