// CPlugUnplugManager: the service's one view of the USB devices plugged into the computer.
// A manage thread looks at the device tree once a cycle (one second, or a step of the
// process's cycle clock), turns each USB device node and each interface node of a composite
// device into a UsbDevInstance, gives it a uniqId and reports arrivals and removals to the
// engine (IUsbPlugEvents). It also keeps the host-controller map and the hub list that the
// port paths and the port list come from.
//
// The same cycle carries out sharing and unsharing: requests are marked on a uniqId's action
// entry (MarkDeviceToChangeState), the manage thread asks the loader driver to switch the
// device's driver, retries, notices when the device is back under the sharing driver (or its
// own), opens it and reports the outcome (OnDeviceShared, OnDeviceUnshared, OnSharingFailed).
//
// Locks: the map lock (action entries), the hub lock (hub list) and the removed-list lock;
// each is a leaf, and the manager never calls the engine or a driver while holding one. The
// manager's map lock nests inside the engine's device-map lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pal/annotated_mutex.h"
#include "pal/setupapi.h"
#include "pal/thread_annotations.h"
#include "pal/types.h"
#include "usb/plug_events.h"
#include "usb/usb_hubs.h"
#include "usb/usb_instance.h"
#include "usb/zq_usb_api.h"

// One device node seen by one scan.
struct UsbDevScanRecord {
  uint32_t uniqId = 0xFFFFFFFFu;
  std::u16string instanceId;                 // < 200 units
  std::u16string name;                       // description, else friendly name; < 260 units
  std::vector<std::u16string> compatibleIds;
  std::vector<std::u16string> hardwareIds;
  std::u16string sharedInterfacePath;        // filled when the node is shared
  uint32_t isShared = 0;                     // exposes the sharing interface class
  uint32_t sharedBySystem = 0;               // "ZqSubst" = 1 on the node
  uint8_t portFromAddress = 0;               // whole devices only
  uint8_t portFromLocation = 0;              // whole devices only; 0 when absent
  pal::DEVINST node = 0;
  uint64_t portPath = kNoPortPath;
  pal::DEVINST parentNode = 0xFFFFFFFFu;     // 0xFFFFFFFF for a whole device
  std::u16string parentInstanceId;
  uint32_t parentUniqId = 0xFFFFFFFFu;
  uint32_t interfaceNumber = 0xFFFFFFFFu;    // 0xFFFFFFFF for a whole device

  bool IsInterface() const { return parentNode != 0xFFFFFFFFu; }
};

// The manager's entry for one uniqId ever seen.
struct UsbDevAction {
  uint32_t uniqId = 0;
  std::u16string instanceId;
  std::u16string parentInstanceId;  // empty for a whole device
  std::u16string hubPath;
  pal::DEVINST hubNode = 0;
  pal::DEVINST hcNode = 0;
  uint64_t portPath = kNoPortPath;
  DWORD lastAttemptTick = 0;
  uint8_t attempts = 0;
  uint32_t requestedAction = 0;  // 0 none, 1 share, 2 unshare
  uint32_t attemptPending = 0;
  uint32_t resetPower = 0;
  uint32_t delay = 0;
  // Grows whenever the request changes from outside the manage thread, so that the result of
  // an attempt started for an older request is not booked on a newer one.
  uint32_t generation = 0;
  // What the last switch (or open) of the request failed with (0: none failed); the give-up
  // names it.
  DWORD lastError = 0;
  // Opens of the device that came back under the sharing driver and could not be opened, and
  // when the last one was made: each waits longer, and the share is given up after a few.
  uint8_t openAttempts = 0;
  DWORD lastOpenTick = 0;
  // The device was given back to its own driver after its opens were given up: its return
  // keeps the failure instead of starting the same share again.
  uint8_t givenBack = 0;
};

class CPlugUnplugManager {
 public:
  // Builds the host-controller map, opens the loader and hands it the "RemoveSerial" data.
  // Never throws: without a loader, Run fails. `events` and `settings` must outlive the
  // manager; a null `settings` reads the service key.
  CPlugUnplugManager(IUsbPlugEvents* events, IPlugSettings* settings = nullptr);
  virtual ~CPlugUnplugManager();
  CPlugUnplugManager(const CPlugUnplugManager&) = delete;
  CPlugUnplugManager& operator=(const CPlugUnplugManager&) = delete;

  // The engine, when it is made after the manager (the service makes the manager first).
  // Only before Run: the manage thread reads it without a lock.
  void SetEvents(IUsbPlugEvents* events) { m_pEvents = events; }

  // Starts the manage thread; throws CYorbException* ("PlugUnplugManager": 113 no loader,
  // 119 no stop event, 137 no thread).
  virtual void Run();
  // Signals the stop event and waits for the manage thread (logs when it takes longer than
  // `ms`, and still waits: the thread uses this object). A second call does nothing.
  virtual void Stop(DWORD ms);

  // Starts a driver switch at once: the owner mark, the loader's substitution (or restore)
  // and a re-enumeration of the port (or a port power reset when the device's troubleshooting
  // flag says so; the parent's port for an interface). 0 when the switch was started, 1168
  // when the uniqId is unknown, 170 (ERROR_BUSY) when another program's owner mark is on the
  // device. Takes the map lock only around reading and updating the entry: the loader calls
  // are made without it.
  virtual DWORD MakeDeviceShared(uint32_t uniqId);
  virtual DWORD MakeDeviceUnshared(uint32_t uniqId);

  // Marks a request for the manage thread: action 1 share, 2 unshare; `delayed` waits five
  // cycles before the first attempt. 0, 1168 (no such uniqId) or 5023 (another action is in
  // progress). The engine calls it while holding its device-map lock; this takes only the map
  // lock, which nests inside it.
  DWORD MarkDeviceToChangeState(uint32_t uniqId, uint32_t action, BOOL resetPower, BOOL delayed);

  // A device-interface event from the service's device-event handler: a removal-complete
  // event hides that sharing interface's node from the next scan; other events are ignored.
  void DeviceRemoved(const WCHAR* interfaceName, DWORD eventType = pal::DBT_DEVICEREMOVECOMPLETE);

  // Every port of the USB tree without a hub in it, as port paths (under the hub lock).
  void GetEmptyPorts(std::vector<uint64_t>* ports);

  // Observation.
  HostControllerMap GetHostControllerMap() const;
  bool HasLoader() const { return m_pLoader != nullptr; }
  CZqUsbLoadApi* GetLoader() const { return m_pLoader.get(); }
  std::vector<UsbHubRecord> GetHubList();
  // The action entry of a uniqId (a copy); false when there is none.
  bool GetAction(uint32_t uniqId, UsbDevAction* action);

  // One pass of the manage cycle without the wait (the manage thread's body per cycle).
  void ManageCycle();

 private:
  static DWORD WINAPI_ThreadProc(void* param);
  DWORD ManageThread();

  BOOL GetActualUsbDevInst(std::deque<UsbDevScanRecord>* list);
  void RefreshHubList();
  BOOL CreateNewUsbDevInstance(UsbDevScanRecord& record, const std::vector<DevClassTriple>& classes);
  BOOL IsDeviceChanged(UsbDevScanRecord& record, UsbDevInstance* instance);
  void RemovalStep(const std::deque<UsbDevScanRecord>& list);
  void OnDevicePlugged(UsbDevInstance* instance, BOOL isShared);
  BOOL GetFullPortAndDeviceName(const std::u16string& hubPath, pal::DEVINST node, uint32_t port,
                                uint64_t* portPath, std::u16string* name, std::u16string* serial,
                                bool isInterface, pal::DEVINST* hcNode, bool* isHub);
  // What the device on `port` of the hub tells of its first configuration: the class triples
  // of its interfaces (alternate setting 0) and, for `interfaceNumber`, the text of that
  // interface's string descriptor (empty when it has none or it cannot be read). False when
  // the configuration cannot be read.
  bool ReadFirstConfiguration(const std::u16string& hubPath, uint32_t port,
                              uint32_t interfaceNumber, std::vector<DevClassTriple>* classes,
                              std::u16string* interfaceName);
  BOOL GetHubName(pal::DEVINST node, std::u16string* path, pal::DEVINST* hubNode);
  BOOL GetHubNameForInstance(const std::u16string& instanceId, std::u16string* path);
  BOOL GetHostControllerAbove(pal::DEVINST node, std::u16string* path, pal::DEVINST* hcNode);
  // What one scan has read of the nodes above the devices: a parent is shared by its
  // children and an ancestor by the whole subtree, so each is asked for once per scan (a
  // scan lasts for one pass of the tree and starts empty, so a change shows in the next).
  struct AncestorFacts {
    bool read = false;               // its properties could be read
    bool virtualController = false;  // driven by this system's virtual host controller
    pal::DEVINST parent = 0;
    int addressesArePorts = -1;      // -1 not yet looked at
    std::u16string firstHardwareId;  // until it is looked at
  };
  using AncestorCache = std::map<pal::DEVINST, AncestorFacts>;
  // The node's facts, read when this scan has not yet read them.
  AncestorFacts& Ancestor(pal::DEVINST node, AncestorCache* cache);
  // Keeps what a scan read of a node anyway, for when the node is met as an ancestor.
  void Remember(pal::DEVINST node, const pal::DeviceNodeProperties& props, AncestorCache* cache);
  uint8_t PortFromAddress(const pal::DeviceNodeProperties& props, AncestorCache* cache);
  bool IsVirtualDevice(const pal::DeviceNodeProperties& props, AncestorCache* cache);
  uint32_t StableInterfaceNumber(const std::u16string& instanceId, pal::DEVINST node);
  void FillIds(const UsbDevScanRecord& record, UsbDevInstance* instance);
  void BuildHostControllerMap();
  UsbDevInstance* FindLive(const std::u16string& instanceId);

  // The sharing steps of one scan record (plug_sharing.cc).
  enum class OpenResult { kTaken, kRefused, kRetry };
  void AttemptStep(const UsbDevScanRecord& record);
  // Ends a request that ran out of attempts: the device stays with the driver it has (or, with
  // `opening`, a device under the sharing driver that could not be opened goes back to its
  // own), the engine hears of the failure.
  void GiveUp(const UsbDevScanRecord& record, uint32_t action, uint32_t generation,
              bool opening = false);
  void CompletionStep(UsbDevInstance* instance, UsbDevScanRecord& record, bool created);
  // `error` (when given) receives why a kRetry open failed; `nextWaitMs` is the wait before
  // the next attempt should this one fail (0: none is left), for its log line.
  OpenResult OnDeviceShared(uint32_t uniqId, const std::u16string& path, UsbDevInstance* instance,
                            DWORD* error = nullptr, DWORD nextWaitMs = 1000);
  void OnDeviceUnshared(uint32_t uniqId);
  // The switch of MakeDeviceShared (action 1) and MakeDeviceUnshared (action 2). With a
  // generation, only for that request: kSuperseded when the entry moved on meanwhile.
  // *started (when given): the driver calls were made (the result may still be a failure of
  // one of them: the first failing call's error).
  DWORD SwitchDriver(uint32_t uniqId, uint32_t action, const uint32_t* generation,
                     bool* started = nullptr);
  DWORD WaitActionTimeout();
  // Restarts the host controller above a device whose switch made its hub vanish.
  void RecoverHostControllers(const std::vector<pal::DEVINST>& goneHubs);

  IUsbPlugEvents* m_pEvents;
  IPlugSettings* m_pSettings;
  std::unique_ptr<IPlugSettings> m_pOwnSettings;
  std::shared_ptr<pal::IDeviceSetup> m_setup;
  std::unique_ptr<CZqUsbLoadApi> m_pLoader;

  HANDLE m_hThread = nullptr;
  HANDLE m_hevStop = nullptr;
  bool m_bRunning = false;
  bool m_bStopCalled = false;

  uint32_t m_nNextUniqId = 0;  // manage thread only
  CRITICAL_SECTION m_csMap;
  std::map<uint32_t, UsbDevAction> m_actions GUARDED_BY(m_csMap);
  mutable pal::Mutex m_hcLock;
  HostControllerMap m_hcMap GUARDED_BY(m_hcLock);  // grows when a controller is added
  CRITICAL_SECTION m_csHubs;
  std::vector<UsbHubRecord> m_hubs GUARDED_BY(m_csHubs);
  // Instance id -> (hub node, host-controller node) of switches in progress (manage thread).
  std::map<std::u16string, std::pair<pal::DEVINST, pal::DEVINST>> m_transitions;
  CRITICAL_SECTION m_csRemoved;
  std::vector<std::u16string> m_removed GUARDED_BY(m_csRemoved);
  DWORD m_dwObtainAddress = 1;

  // Manage thread only.
  DWORD m_dwWaitActionTimeout = 0;  // read once per cycle when needed; 0 = not yet
  std::vector<std::unique_ptr<UsbDevInstance>> m_instances;
  std::map<std::u16string, uint32_t> m_ifaceNumbers;  // interface nodes without "MI_"
  std::map<std::u16string, std::u16string> m_ifaceParents;
};
