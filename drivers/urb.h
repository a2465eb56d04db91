// The URB layouts that travel inside a URB container (drivers/usbioctl.h): the 64-bit forms the
// sharing driver expects, with every pointer 8 bytes wide and the natural alignment of a
// 64-bit build. Pointer fields of a submitted URB hold placeholders (the driver takes the data
// from the container right after the URB), so they are plain u64 values here, never pointers.
// Every offset is part of the driver contract and is pinned by a static_assert.
#pragma once

#include <cstddef>

#include "pal/types.h"

// URB function codes.
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 1;
// Once the pipe handle has named an endpoint, the successful completion is written before the
// backend cancels anything.
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 2;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 7;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 8;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 9;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 10;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 11;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 12;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 13;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 14;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 15;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 16;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 17;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 18;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 19;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 20;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 21;
// No row of the function table carries this code, so FindUrbFunction answers null and DispatchUrb
// refuses it with USBD_STATUS_INVALID_URB_FUNCTION, like a code that has no name here.
constexpr USHORT URB_FUNCTION_RESERVED_0X0016 = 22;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 23;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 24;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 25;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 26;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 27;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 28;
// DispatchUrb does not tell this code from SYNC_RESET_PIPE (48) and SYNC_CLEAR_STALL (49): all
// three have the pipe request form and end in the same clearHalt call.
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 30;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 31;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 32;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_OTHER = 33;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_OTHER = 34;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_OTHER = 35;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 36;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT = 37;
constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 38;
constexpr USHORT URB_FUNCTION_GET_INTERFACE = 39;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 40;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE = 41;
constexpr USHORT URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR = 42;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 48;
constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 49;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER_EX = 50;

// TransferFlags.
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x4;

// USBD status values (the URB's Status).
constexpr ULONG USBD_STATUS_SUCCESS = 0x00000000;
constexpr ULONG USBD_STATUS_PENDING = 0x40000000;
constexpr ULONG USBD_STATUS_STALL_PID = 0xC0000004;
constexpr ULONG USBD_STATUS_DATA_OVERRUN = 0xC0000008;
constexpr ULONG USBD_STATUS_BUFFER_OVERRUN = 0xC000000C;
constexpr ULONG USBD_STATUS_ENDPOINT_HALTED = 0xC0000030;
constexpr ULONG USBD_STATUS_NOT_SUPPORTED = 0xC0000E00;
constexpr ULONG USBD_STATUS_DEVICE_GONE = 0xC0007000;
constexpr ULONG USBD_STATUS_CANCELED = 0xC0010000;
// UrbContainerStatusFor has no case for this value and gives ZQ_STATUS_UNSUCCESSFUL. An operation
// that owes the client ZQ_STATUS_INSUFFICIENT_RESOURCES has to set the container status itself,
// after finishing the transfer.
constexpr ULONG USBD_STATUS_INSUFFICIENT_RESOURCES = 0xC0001000;
constexpr ULONG USBD_STATUS_INVALID_URB_FUNCTION = 0x80000200;
constexpr ULONG USBD_STATUS_INVALID_PARAMETER = 0x80000300;
constexpr ULONG USBD_STATUS_REQUEST_FAILED = 0x80000500;
constexpr ULONG USBD_STATUS_INVALID_PIPE_HANDLE = 0x80000600;
constexpr ULONG USBD_STATUS_ERROR_SHORT_TRANSFER = 0x80000900;

// USBD_PIPE_TYPE
constexpr ULONG UsbdPipeTypeControl = 0;
constexpr ULONG UsbdPipeTypeIsochronous = 1;
constexpr ULONG UsbdPipeTypeBulk = 2;
constexpr ULONG UsbdPipeTypeInterrupt = 3;

// Placeholder values the service writes into pointer fields of submitted URBs.
constexpr ULONGLONG URB_PLACEHOLDER_TRANSFER_BUFFER = 0x00000000DEADDEADull;
// Has to stay non-zero: a ConfigurationDescriptor of 0 in a select-configuration URB means
// unconfigure.
constexpr ULONGLONG URB_PLACEHOLDER_CONFIG_DESCRIPTOR = 0xDEADBEAFull;
constexpr ULONGLONG URB_PLACEHOLDER_HANDLE = 0xDEADDEADull;

// Opens every request structure below, so the fields of the function itself start at URB offset
// 24, which is container offset 48.
struct _URB_HEADER {
  // Counts the URB with this header, but not the 24-byte container header or the data stage.
  // DispatchUrb accepts it from 24 up to the bytes present and then holds it against the
  // function's minimum. A 136-byte control URB with 10 bytes of OUT data still says 136.
  USHORT Length;
  USHORT Function;
  ULONG Status;
  ULONGLONG UsbdDeviceHandle;
  ULONG UsbdFlags;
  // Names the four tail bytes that the 8-byte alignment of UsbdDeviceHandle would add anyway: 2 +
  // 2 + 4 + 8 + 4 + 4 = 24.
  ULONG Reserved_pad;
};
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(offsetof(_URB_HEADER, Function) == 2);
static_assert(offsetof(_URB_HEADER, Status) == 4);

// The dispatch does not read this area, but its 64 bytes must stay: they follow 64 bytes of
// header, handle, lengths and pointers, and so put whatever comes next at offset 128.
struct _URB_HCD_AREA {
  ULONGLONG Reserved8[8];
};
static_assert(sizeof(_URB_HCD_AREA) == 64);

struct _URB_CONTROL_TRANSFER {
  _URB_HEADER Hdr;
  ULONGLONG PipeHandle;
  ULONG TransferFlags;
  // At offset 36 in each layout that has a data stage. DispatchUrb reads the requested length
  // there and FinishUrbTransfer writes the transferred length back to the same four bytes. Both
  // use the bare number, so the field cannot move without them.
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  // Bytes in wire order, so the 16-bit values are little-endian. The dispatch replaces bit 7 of
  // the first byte with the TransferFlags direction and leaves out the last two bytes (wLength);
  // the length comes from TransferBufferLength.
  UCHAR SetupPacket[8];
};
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 136);
static_assert(offsetof(_URB_CONTROL_TRANSFER, PipeHandle) == 24);
static_assert(offsetof(_URB_CONTROL_TRANSFER, TransferFlags) == 32);
static_assert(offsetof(_URB_CONTROL_TRANSFER, TransferBufferLength) == 36);
static_assert(offsetof(_URB_CONTROL_TRANSFER, TransferBuffer) == 40);
static_assert(offsetof(_URB_CONTROL_TRANSFER, TransferBufferMDL) == 48);
static_assert(offsetof(_URB_CONTROL_TRANSFER, UrbLink) == 56);
static_assert(offsetof(_URB_CONTROL_TRANSFER, hca) == 64);
static_assert(offsetof(_URB_CONTROL_TRANSFER, SetupPacket) == 128);

struct _URB_CONTROL_TRANSFER_EX {
  _URB_HEADER Hdr;
  ULONGLONG PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  // Timeout and Pad fill the eight bytes that UrbLink takes in the plain control transfer. That
  // leaves SetupPacket at 128, so one dispatch case can read both forms.
  ULONG Timeout;
  ULONG Pad;
  _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};
static_assert(sizeof(_URB_CONTROL_TRANSFER_EX) == 136);
static_assert(offsetof(_URB_CONTROL_TRANSFER_EX, Timeout) == 56);
static_assert(offsetof(_URB_CONTROL_TRANSFER_EX, SetupPacket) == 128);

// Nothing in the layout says whether the transfer is bulk or interrupt; the endpoint behind
// PipeHandle decides. OUT data kept in the container follows at offset 24 + 128 = 152.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  ULONGLONG PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
};
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36);

struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;
  ULONG Length;
  ULONG Status;
};
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);

// The packet array runs on past the structure: the URB's Length covers all packets.
struct _URB_ISOCH_TRANSFER {
  _URB_HEADER Hdr;
  ULONGLONG PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  ULONG StartFrame;
  // The front end checks only the 140 bytes before the packets; a count that does not fit the
  // URB's Length is for submitIsochronous to answer. With 8 packets the URB is 140 + 8 x 12 = 236
  // bytes long.
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  // One element stands for NumberOfPackets of them, so sizeof already counts one packet: size a
  // URB from offsetof. The 16-bit Length leaves room for at most (65535 - 140) / 12 = 5449
  // packets.
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(offsetof(_URB_ISOCH_TRANSFER, StartFrame) == 128);
static_assert(offsetof(_URB_ISOCH_TRANSFER, NumberOfPackets) == 132);
static_assert(offsetof(_URB_ISOCH_TRANSFER, ErrorCount) == 136);
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved1;
  // Index and DescriptorType are read as one little-endian word, wValue, with the type in the high
  // byte: index 0 and type 2 give 0x0200.
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 36);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBuffer) == 40);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId) == 132);

struct _URB_CONTROL_GET_STATUS_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Index;
  USHORT Reserved2;
};
static_assert(sizeof(_URB_CONTROL_GET_STATUS_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_GET_STATUS_REQUEST, Index) == 132);

struct _URB_CONTROL_FEATURE_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG Reserved;
  ULONG Reserved2;
  // Lies at offset 36, where other layouts have the transfer length. DispatchUrb loads it into
  // transferLength and later clears that again, since the feature rows are marked as having no
  // data stage.
  ULONG Reserved3;
  ULONGLONG Reserved4;
  ULONGLONG Reserved5;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};
static_assert(sizeof(_URB_CONTROL_FEATURE_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_FEATURE_REQUEST, FeatureSelector) == 130);
static_assert(offsetof(_URB_CONTROL_FEATURE_REQUEST, Index) == 132);

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG Reserved;
  // The only source of the direction for class and vendor functions; their codes do not fix one.
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  // Not merged into the setup packet: type and recipient come from the function's table row alone.
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 32);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 130);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 132);

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[8];
};
static_assert(sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST) == 136);

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Interface;
  USHORT Reserved2;
};
static_assert(sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_GET_INTERFACE_REQUEST, Interface) == 132);

// DispatchUrb checks the length of this request and then answers USBD_STATUS_NOT_SUPPORTED, so the
// fields after hca do not reach an operation.
struct _URB_OS_FEATURE_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  ULONGLONG TransferBuffer;
  ULONGLONG TransferBufferMDL;
  ULONGLONG UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Recipient;  // low 5 bits; the upper 3 are reserved
  UCHAR Reserved2;
  UCHAR InterfaceNumber;
  UCHAR MS_PageIndex;
  USHORT MS_FeatureDescriptorIndex;
  USHORT Reserved3;
};
static_assert(sizeof(_URB_OS_FEATURE_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(_URB_OS_FEATURE_DESCRIPTOR_REQUEST, Recipient) == 128);
static_assert(offsetof(_URB_OS_FEATURE_DESCRIPTOR_REQUEST, InterfaceNumber) == 130);
static_assert(offsetof(_URB_OS_FEATURE_DESCRIPTOR_REQUEST, MS_FeatureDescriptorIndex) == 132);

// The table asks for only 32 bytes, the header and PipeHandle, so a request that leaves off
// Reserved and Pad is accepted too.
struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  ULONGLONG PipeHandle;
  ULONG Reserved;
  ULONG Pad;
};
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(offsetof(_URB_PIPE_REQUEST, PipeHandle) == 24);

struct _URB_GET_CURRENT_FRAME_NUMBER {
  _URB_HEADER Hdr;
  // An output: DispatchUrb writes it, after a minimum Length of 28 has made sure that its four
  // bytes are inside the URB.
  ULONG FrameNumber;
  ULONG Pad;
};
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32);
static_assert(offsetof(_URB_GET_CURRENT_FRAME_NUMBER, FrameNumber) == 24);

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  ULONG PipeType;  // UsbdPipeType*
  ULONGLONG PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_PIPE_INFORMATION, EndpointAddress) == 2);
static_assert(offsetof(USBD_PIPE_INFORMATION, Interval) == 3);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeType) == 4);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8);
static_assert(offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16);
static_assert(offsetof(USBD_PIPE_INFORMATION, PipeFlags) == 20);

// Length = 24 + 24 x NumberOfPipes; the pipe array runs on past the structure.
struct USBD_INTERFACE_INFORMATION {
  // Also the step to the next entry in a select-configuration URB. An entry with two pipes is 24 +
  // 2 x 24 = 72 bytes long, one with no pipes 24, which is less than sizeof.
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  ULONGLONG InterfaceHandle;
  ULONG NumberOfPipes;
  ULONG Pad;
  USBD_PIPE_INFORMATION Pipes[1];
};
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceNumber) == 2);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Class) == 4);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle) == 8);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes) == 16);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
constexpr size_t USBD_INTERFACE_INFORMATION_HEADER = 24;

// Length = 40 + the interface entries (88 with one entry of one pipe: the unconfigure form).
struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  ULONGLONG ConfigurationDescriptor;
  ULONGLONG ConfigurationHandle;
  // Present only if Length goes beyond 40: the table's minimum stops right before it, so code has
  // to compare Length before it reads an entry.
  USBD_INTERFACE_INFORMATION Interface;
};
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == 88);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationDescriptor) == 24);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, ConfigurationHandle) == 32);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);

// Holds one interface entry, at offset 32. The minimum length is 32 as well, so the front end does
// not vouch for the entry.
struct _URB_SELECT_INTERFACE {
  _URB_HEADER Hdr;
  ULONGLONG ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};
static_assert(offsetof(_URB_SELECT_INTERFACE, ConfigurationHandle) == 24);
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32);

// Where a URB's transfer data starts inside a container: right after the URB.
constexpr size_t URB_CONTAINER_URB_OFFSET = 24;
