// I/O control codes and records shared by the USB layer and whatever stands behind the
// device namespace: the sharing driver (one device object per shared device or interface),
// the loader driver ("\\.\zqusbload2"), USB hubs and host controllers. Every record is packed
// little-endian; the offsets below are part of the contract with the drivers, so each one is
// pinned by a static_assert. USB descriptors and the URB layouts that travel inside a
// container are in drivers/urb.h.
#pragma once

#include <cstddef>

#include "pal/types.h"

// ---------------------------------------------------------------------------------------------
// Sharing driver: codes sent to a device object.
constexpr DWORD IOCTL_ZQUSB_SUBMIT_URB = 0x222003;      // in: one container (24 + datasize bytes)
constexpr DWORD IOCTL_ZQUSB_INITDRIVER = 0x222004;      // in: u32, low 32 bits of an event handle
constexpr DWORD IOCTL_ZQUSB_GET_COMPLETE_URB = 0x22200B;  // in: u32 gap N; out: records
constexpr DWORD IOCTL_ZQUSB_CANCEL_PENDING = 0x22200C;  // cancel every pending request
constexpr DWORD IOCTL_ZQUSB_CONFIGURE_DEVICE = 0x222050;  // select the first configuration
// Part of the same interface, not sent by the service.
constexpr DWORD IOCTL_ZQUSB_RESERVED_4A = 0x22204A;
constexpr DWORD IOCTL_ZQUSB_RESERVED_4C = 0x22204C;     // out: 4 bytes
constexpr DWORD IOCTL_ZQUSB_GET_OWNER_PID = 0x222054;   // out: 4 bytes, an owner's process id
constexpr DWORD IOCTL_ZQUSB_RESERVED_58 = 0x222058;

// Loader driver codes.
constexpr DWORD IOCTL_ZQLOAD_SUBST_DRIVER = 0x80006064;    // in: instance id, UTF-16 + NUL
constexpr DWORD IOCTL_ZQLOAD_RESTORE_DRIVER = 0x80006068;  // in: instance id, UTF-16 + NUL
constexpr DWORD IOCTL_ZQLOAD_CYCLE_PORT = 0x8000606C;      // in: instance id, UTF-16 + NUL
constexpr DWORD IOCTL_ZQLOAD_SET_NON_UNIQ = 0x80006070;    // in: "RemoveSerial" bytes as read
constexpr DWORD IOCTL_ZQLOAD_RESET_POWER = 0x8000A050;     // in: ZQ_POWER_RECORD

// The internal USB requests a container carries in `iocode`.
constexpr DWORD IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
constexpr DWORD IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;

// Container flags: bit 0 = cancel the pending request with the same irp_id (no URB follows).
constexpr DWORD ZQ_CONTAINER_FLAG_CANCEL = 0x1;
constexpr DWORD ZQ_CONTAINER_FLAGS_REQUEST = 0x6;

#pragma pack(push, 1)

// Header of a URB container; `datasize` bytes follow (the URB, then its transfer data).
struct urb_container_header_t {
  DWORD unit;
  DWORD flags;
  DWORD status;
  DWORD iocode;
  DWORD irp_id;
  DWORD datasize;
};
static_assert(sizeof(urb_container_header_t) == 24);
static_assert(offsetof(urb_container_header_t, flags) == 4);
static_assert(offsetof(urb_container_header_t, status) == 8);
static_assert(offsetof(urb_container_header_t, iocode) == 12);
static_assert(offsetof(urb_container_header_t, irp_id) == 16);
static_assert(offsetof(urb_container_header_t, datasize) == 20);

// Power record of IOCTL_ZQLOAD_RESET_POWER.
struct ZQ_POWER_RECORD {
  ULONGLONG hubHandle;  // low 32 bits of the hub's handle, zero-extended
  USHORT port;          // port number on that hub
  BYTE powerOn;         // 0 = off, 1 = on
};
static_assert(sizeof(ZQ_POWER_RECORD) == 11);
static_assert(offsetof(ZQ_POWER_RECORD, port) == 8);
static_assert(offsetof(ZQ_POWER_RECORD, powerOn) == 10);

#pragma pack(pop)

// Completion status values the sharing driver writes. The container's `status` is an
// NTSTATUS-like driver result (0 = success); the URB's own `Status` is a USBD status.
constexpr DWORD ZQ_STATUS_SUCCESS = 0;
constexpr DWORD ZQ_STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr DWORD ZQ_STATUS_CANCELLED = 0xC0000120;
constexpr DWORD ZQ_STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;
constexpr DWORD ZQ_STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr DWORD ZQ_STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;

// ---------------------------------------------------------------------------------------------
// USB hub and host-controller I/O controls.
constexpr DWORD IOCTL_USB_GET_ROOT_HUB_NAME = 0x220408;      // to a host controller
constexpr DWORD IOCTL_USB_GET_NODE_INFORMATION = 0x220408;   // to a hub (same number)
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_INFORMATION = 0x22040C;
constexpr DWORD IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION = 0x220410;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_NAME = 0x220414;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX = 0x220448;
constexpr DWORD IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2 = 0x22045C;

// USB_DEVICE_SPEED of the EX connection data.
constexpr BYTE UsbLowSpeed = 0;
constexpr BYTE UsbFullSpeed = 1;
constexpr BYTE UsbHighSpeed = 2;
constexpr BYTE UsbSuperSpeed = 3;

// USB_CONNECTION_STATUS.
constexpr DWORD NoDeviceConnected = 0;
constexpr DWORD DeviceConnected = 1;
constexpr DWORD DeviceFailedEnumeration = 2;
constexpr DWORD DeviceGeneralFailure = 3;
constexpr DWORD DeviceCausedOvercurrent = 4;
constexpr DWORD DeviceNotEnoughPower = 5;

// USB_HUB_NODE
constexpr DWORD UsbHub = 0;
constexpr DWORD UsbMIParent = 1;

// V2 protocol bits (SupportedUsbProtocols) and flags.
constexpr DWORD USB_PROTOCOL_USB110 = 0x1;
constexpr DWORD USB_PROTOCOL_USB200 = 0x2;
constexpr DWORD USB_PROTOCOL_USB300 = 0x4;
constexpr DWORD USB_V2_FLAG_OPERATING_AT_SUPER_SPEED = 0x1;
constexpr DWORD USB_V2_FLAG_SUPER_SPEED_CAPABLE = 0x2;
constexpr DWORD USB_V2_FLAG_OPERATING_AT_SUPER_SPEED_PLUS = 0x4;
constexpr DWORD USB_V2_FLAG_SUPER_SPEED_PLUS_CAPABLE = 0x8;

#pragma pack(push, 1)

struct USB_DEVICE_DESCRIPTOR {
  BYTE bLength;
  BYTE bDescriptorType;
  USHORT bcdUSB;
  BYTE bDeviceClass;
  BYTE bDeviceSubClass;
  BYTE bDeviceProtocol;
  BYTE bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  BYTE iManufacturer;
  BYTE iProduct;
  BYTE iSerialNumber;
  BYTE bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, iManufacturer) == 14);

struct USB_CONFIGURATION_DESCRIPTOR {
  BYTE bLength;
  BYTE bDescriptorType;
  USHORT wTotalLength;
  BYTE bNumInterfaces;
  BYTE bConfigurationValue;
  BYTE iConfiguration;
  BYTE bmAttributes;
  BYTE MaxPower;
};
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);

struct USB_INTERFACE_DESCRIPTOR {
  BYTE bLength;
  BYTE bDescriptorType;
  BYTE bInterfaceNumber;
  BYTE bAlternateSetting;
  BYTE bNumEndpoints;
  BYTE bInterfaceClass;
  BYTE bInterfaceSubClass;
  BYTE bInterfaceProtocol;
  BYTE iInterface;
};
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);

struct USB_ENDPOINT_DESCRIPTOR {
  BYTE bLength;
  BYTE bDescriptorType;
  BYTE bEndpointAddress;
  BYTE bmAttributes;
  USHORT wMaxPacketSize;
  BYTE bInterval;
};
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

struct USB_STRING_DESCRIPTOR {
  BYTE bLength;
  BYTE bDescriptorType;
  WCHAR bString[1];
};
static_assert(offsetof(USB_STRING_DESCRIPTOR, bString) == 2);

constexpr BYTE USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr BYTE USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr BYTE USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr BYTE USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr BYTE USB_ENDPOINT_DESCRIPTOR_TYPE = 5;
constexpr BYTE USB_HID_DESCRIPTOR_TYPE = 0x21;
constexpr BYTE USB_HID_REPORT_DESCRIPTOR_TYPE = 0x22;

// Answer of IOCTL_USB_GET_ROOT_HUB_NAME (asked first with 6 bytes for the length).
// ActualLength is the size of the whole record that holds the name with its NUL.
struct USB_ROOT_HUB_NAME {
  ULONG ActualLength;
  WCHAR RootHubName[1];
};
static_assert(sizeof(USB_ROOT_HUB_NAME) == 6);

// IOCTL_USB_GET_NODE_INFORMATION (76 bytes).
struct USB_HUB_DESCRIPTOR {
  BYTE bDescriptorLength;
  BYTE bDescriptorType;
  BYTE bNumberOfPorts;
  USHORT wHubCharacteristics;
  BYTE bPowerOnToPowerGood;
  BYTE bHubControlCurrent;
  BYTE bRemoveAndPowerMask[64];
};
static_assert(sizeof(USB_HUB_DESCRIPTOR) == 71);
struct USB_HUB_INFORMATION {
  USB_HUB_DESCRIPTOR HubDescriptor;
  BOOLEAN HubIsBusPowered;
};
struct USB_NODE_INFORMATION {
  DWORD NodeType;  // UsbHub / UsbMIParent
  union {
    USB_HUB_INFORMATION HubInformation;
    struct {
      ULONG NumberOfInterfaces;
    } MiParentInformation;
  } u;
};
static_assert(sizeof(USB_NODE_INFORMATION) == 76);
static_assert(offsetof(USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts) == 6);

struct USB_PIPE_INFO {
  USB_ENDPOINT_DESCRIPTOR EndpointDescriptor;
  ULONG ScheduleOffset;
};
static_assert(sizeof(USB_PIPE_INFO) == 11);

// IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX: 35-byte fixed part, then open pipes.
struct USB_NODE_CONNECTION_INFORMATION_EX {
  ULONG ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  BYTE CurrentConfigurationValue;
  BYTE Speed;  // UsbLowSpeed .. UsbSuperSpeed
  BOOLEAN DeviceIsHub;
  USHORT DeviceAddress;
  ULONG NumberOfOpenPipes;
  DWORD ConnectionStatus;
  USB_PIPE_INFO PipeList[30];
};
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX) == 365);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor) == 4);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, Speed) == 23);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub) == 24);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceAddress) == 25);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, NumberOfOpenPipes) == 27);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus) == 31);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList) == 35);
constexpr DWORD USB_NODE_CONNECTION_INFORMATION_FIXED = 35;

// IOCTL_USB_GET_NODE_CONNECTION_INFORMATION (older form): LowSpeed in place of Speed.
struct USB_NODE_CONNECTION_INFORMATION {
  ULONG ConnectionIndex;
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;
  BYTE CurrentConfigurationValue;
  BOOLEAN LowSpeed;
  BOOLEAN DeviceIsHub;
  USHORT DeviceAddress;
  ULONG NumberOfOpenPipes;
  DWORD ConnectionStatus;
  USB_PIPE_INFO PipeList[30];
};
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION) == 365);
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION, LowSpeed) == 23);

// IOCTL_USB_GET_NODE_CONNECTION_NAME (asked first with 10 bytes for the length).
// ActualLength is the size of the whole record that holds the name with its NUL.
struct USB_NODE_CONNECTION_NAME {
  ULONG ConnectionIndex;
  ULONG ActualLength;
  WCHAR NodeName[1];
};
static_assert(sizeof(USB_NODE_CONNECTION_NAME) == 10);

// IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION: the request, then room for the answer.
// The answer is the same 12 bytes followed by the descriptor; bytes returned = 12 + data.
struct USB_DESCRIPTOR_REQUEST {
  ULONG ConnectionIndex;
  struct {
    BYTE bmRequest;
    BYTE bRequest;
    USHORT wValue;   // descriptor type << 8 | index
    USHORT wIndex;   // language id
    USHORT wLength;  // buffer size - 12
  } SetupPacket;
  BYTE Data[1];
};
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, Data) == 12);
constexpr DWORD USB_DESCRIPTOR_REQUEST_HEADER = 12;

// IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2 (16 bytes in and out).
struct USB_NODE_CONNECTION_INFORMATION_EX_V2 {
  ULONG ConnectionIndex;
  ULONG Length;                 // 16
  ULONG SupportedUsbProtocols;  // USB_PROTOCOL_*
  ULONG Flags;                  // USB_V2_FLAG_*
};
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX_V2) == 16);

#pragma pack(pop)
