// The device setup / configuration manager interface: the view of the device tree that the
// plug manager reads (what SetupAPI and the configuration manager give on Windows). One
// backend serves the process (SetDeviceSetup); the simulated USB world (drivers/sim) is the
// backend for tests and `make run`. Without a backend the tree is empty: no nodes, no
// interfaces, and every node lookup fails with ERROR_NOT_FOUND.
//
// Nodes are numbered by DEVINST values that stay the same for an instance id as long as the
// backend lives (a device that is unplugged and plugged again keeps its node, as a phantom
// node does on Windows). Unplugged nodes stay listed but are not present: their physical
// device object name is empty and their interfaces are not present.
//
// Every operation returns ERROR_SUCCESS or a Win32 error code and leaves the thread's last
// error alone. All operations are thread-safe. Callbacks are made on a backend thread with no
// lock of the backend held; they must not block for long.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pal/errors.h"
#include "pal/types.h"

namespace pal {

using DEVINST = DWORD;

// Device-interface classes the USB layer looks up.
constexpr GUID GUID_DEVINTERFACE_USB_HUB = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
constexpr GUID GUID_DEVINTERFACE_USB_HOST_CONTROLLER = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// The sharing driver's interface class: a node that exposes it is under the sharing driver.
constexpr GUID GUID_DEVINTERFACE_ZQUSB_SHARED = {
    0x181E8159, 0x044D, 0x40AA, {0xBC, 0x7D, 0x3B, 0x51, 0x96, 0x12, 0x9A, 0x10}};
// Bus type of this system's own virtual USB devices.
constexpr GUID GUID_BUS_TYPE_ZQVIRTUAL = {
    0x9077E4CE, 0x40BE, 0x43A1, {0xB0, 0xE8, 0x73, 0x52, 0xC0, 0x74, 0x43, 0xF4}};
constexpr GUID GUID_BUS_TYPE_USB = {
    0x9D7DEBBC, 0xC85D, 0x11D1, {0x9E, 0xB4, 0x00, 0x60, 0x08, 0xC3, 0xA1, 0x9A}};

// "{F18A0E88-C30C-11D0-8815-00A0C906BED8}" (upper case) and its lower-case twin.
std::u16string GuidToString(const GUID& guid);
std::u16string GuidToLowerString(const GUID& guid);

// Flags of DisableNode (CM_DISABLE_*).
constexpr DWORD CM_DISABLE_POLITE = 0x0;
constexpr DWORD CM_DISABLE_ABSOLUTE = 0x1;
constexpr DWORD CM_DISABLE_HARDWARE = 0x2;
constexpr DWORD CM_DISABLE_UI_NOT_OK = 0x4;

// Event types of device-interface notifications (WM_DEVICECHANGE wParam values).
constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;

// What the plug manager reads of one node. Texts are as the node holds them; a property the
// node does not have is empty (has* = false for the non-text ones).
struct DeviceNodeProperties {
  DEVINST devInst = 0;
  bool present = false;
  std::u16string instanceId;        // "USB\VID_1234&PID_0001\SER0001"
  std::u16string pdoName;           // "\Device\USBPDO-7"; empty when not present
  std::u16string service;           // driver service name ("usbhub3", "WinUSB", "zqusbshr")
  bool hasAddress = false;
  DWORD address = 0;                // bus address property: the port on the parent hub
  std::u16string friendlyName;      // often empty
  std::u16string description;       // device description
  std::vector<std::u16string> hardwareIds;    // most specific first
  std::vector<std::u16string> compatibleIds;  // most specific first
  bool hasBusType = false;
  GUID busType{};
  std::u16string locationInfo;      // "Port_#0003.Hub_#0002"
  DEVINST parent = 0;               // 0 = none (the tree's root)
};

// Called for device-interface arrivals and removals of a class: event type, class, the
// interface path as GetInterfaces gives it.
using DeviceNotifyCallback =
    std::function<void(DWORD eventType, const GUID& interfaceClass, const std::u16string& path)>;

class IDeviceSetup {
 public:
  virtual ~IDeviceSetup() = default;

  // Every node whose instance id begins with "<enumerator>\" (any node when the enumerator is
  // empty), present or not, in enumeration order. An error means the enumeration as a whole
  // failed (the caller must not read it as "no devices").
  virtual DWORD EnumerateNodes(const std::u16string& enumerator, std::vector<DEVINST>* nodes) = 0;

  // The properties of one node; ERROR_NOT_FOUND for an unknown node.
  virtual DWORD GetNodeProperties(DEVINST node, DeviceNodeProperties* properties) = 0;

  // Parent node (CM_Get_Parent); ERROR_NOT_FOUND for an unknown node or one without parent.
  virtual DWORD GetParent(DEVINST node, DEVINST* parent) = 0;

  // Instance id of a node (CM_Get_Device_ID); ERROR_NOT_FOUND for an unknown node.
  virtual DWORD GetInstanceId(DEVINST node, std::u16string* instanceId) = 0;

  // Node of an instance id, compared without regard to case (CM_Locate_DevNode with
  // phantoms allowed); ERROR_NOT_FOUND when there is none.
  virtual DWORD LocateNode(const std::u16string& instanceId, DEVINST* node) = 0;

  // Device-interface paths of one class ("\\.\usb#vid_1234&pid_0001#ser0001#{guid}", in the
  // "\\.\" form that CreateFileW routes to the device namespace, pal/devio.h): those
  // of the node with the given instance id, or of every node when the id is empty; only the
  // interfaces of present nodes when presentOnly. An empty list is a success (the Windows
  // list would be a single NUL, size one unit). ERROR_NOT_FOUND for an instance id that
  // names no node.
  virtual DWORD GetInterfaces(const GUID& interfaceClass, const std::u16string& instanceId,
                              bool presentOnly, std::vector<std::u16string>* paths) = 0;

  // A DWORD value of the node's hardware key ("SYSTEM\CurrentControlSet\Enum\<instance id>"),
  // e.g. "ZqSubst" that the loader driver leaves on a device whose driver it substituted.
  // ERROR_FILE_NOT_FOUND when the node or the value does not exist. The simulated world
  // writes the same value into the registry (HKLM) as well.
  virtual DWORD GetDeviceRegistryDword(const std::u16string& instanceId,
                                       const std::u16string& valueName, DWORD* value) = 0;

  // Disable and enable a node (CM_Disable_DevNode / CM_Enable_DevNode): a disabled node and
  // its children are not present until it is enabled again.
  virtual DWORD DisableNode(DEVINST node, DWORD flags) = 0;
  virtual DWORD EnableNode(DEVINST node, DWORD flags) = 0;

  // Device-interface notifications of one class (RegisterDeviceNotification). The callback
  // runs on a backend thread after the change took effect. *cookie names the registration.
  virtual DWORD RegisterNotification(const GUID& interfaceClass, DeviceNotifyCallback callback,
                                     DWORD* cookie) = 0;
  // After it returns the callback is not running and will not run again.
  virtual void UnregisterNotification(DWORD cookie) = 0;
};

// The process's backend. Get never returns null (an empty tree without a backend).
std::shared_ptr<IDeviceSetup> GetDeviceSetup();
// Installs a backend (null: back to the empty tree); returns the previous one.
std::shared_ptr<IDeviceSetup> SetDeviceSetup(std::shared_ptr<IDeviceSetup> backend);

// The empty tree, for tests that want "no USB at all".
std::shared_ptr<IDeviceSetup> MakeEmptyDeviceSetup();

}  // namespace pal
