/*
 * Holds one constant row per known URB function and the two lookups the dispatch makes on it.
 * FindUrbFunction turns the function code into its row; DispatchUrb then holds the URB's Length
 * against the row's driverUrb and branches on its form. For standard, class and vendor requests
 * UrbControlRequestOf combines the row's fixed parts of the setup packet with the fields the
 * client put into the URB. Both functions only read the table and keep no state, so calls need no
 * lock and a row pointer stays valid for the life of the program.
 */
#include "drivers/urb_functions.h"

#include "pal/byte_order.h"

namespace drivers {
namespace {

using F = UrbForm;
using D = UrbDirection;
using T = UrbTrace;
// Where the urb column is not 0, the size column is that number plus the 24-byte container header:
// 32 gives 56, 128 gives 152 and 136 gives 160. GET_INTERFACE is the exception, with 136 and this
// value. The minimum that DispatchUrb enforces is a different column, drv, and does not depend on
// kAny.
constexpr DWORD kAny = 176;  // the container of a function the converter does not size
// A mark, not a request code: UrbControlRequestOf compares bRequest with it and on a match takes
// the code from URB offset 129. It has to differ from each code that a converted row fixes (0, 1,
// 3, 6, 7, 8 and 10), or that row would send a byte of a reserved field instead.
constexpr BYTE kFromUrb = kUrbRequestFromUrb;
// bmRequestType without the direction: the type in bits 5-6, the recipient in bits 0-1.
constexpr BYTE kStd = 0x00, kClass = 0x20, kVendor = 0x40;
// Combined with a type by OR: kClass | kInterface is 0x21, kVendor | kDevice is 0x40. In the rows
// below, a direction of kNone means that no setup packet is built from the row, so its type,
// bRequest, v130 and i132 columns go unused. The drv column has to cover the fields that the row's
// form reads at fixed offsets: DispatchUrb checks that minimum once, before it branches.
constexpr BYTE kDevice = 0, kInterface = 1, kEndpoint = 2, kOther = 3;

// clang-format off
constexpr UrbFunctionRow kRows[] = {
  // function                                    name                                form                     req    urb  size  +len   setup  pipe   drv  type                 bRequest  dir           v130   i132   nodata trace structure / name / fields
  {URB_FUNCTION_SELECT_CONFIGURATION,            u"SELECT_CONFIGURATION",            F::kSelectConfiguration, false, 0,   kAny, false, false, false, 40,  0,                   0,        D::kNone,     false, false, false, "_URB_SELECT_CONFIGURATION", "URB_FUNCTION_SELECT_CONFIGURATION", T::kSelectConfiguration},
  {URB_FUNCTION_SELECT_INTERFACE,                u"SELECT_INTERFACE",                F::kSelectInterface,     false, 0,   kAny, false, false, false, 32,  0,                   0,        D::kNone,     false, false, false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_ABORT_PIPE,                      u"ABORT_PIPE",                      F::kPipeRequest,         false, 0,   kAny, false, false, false, 32,  0,                   0,        D::kNone,     false, false, false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER,        u"GET_CURRENT_FRAME_NUMBER",        F::kFrameNumber,         true,  32,  56,   false, false, false, 28,  0,                   0,        D::kNone,     false, false, false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CONTROL_TRANSFER,                u"CONTROL_TRANSFER",                F::kControlTransfer,     true,  136, 160,  true,  true,  true,  136, 0,                   0,        D::kNone,     false, false, false, "_URB_CONTROL_TRANSFER", "URB_FUNCTION_CONTROL_TRANSFER", T::kControlTransfer},
  {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,      u"BULK_OR_INTERRUPT_TRANSFER",      F::kBulkOrInterrupt,     true,  128, 152,  true,  false, true,  128, 0,                   0,        D::kNone,     false, false, false, "_URB_BULK_OR_INTERRUPT_TRANSFER", "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER", T::kTransfer},
  {URB_FUNCTION_ISOCH_TRANSFER,                  u"ISOCH_TRANSFER",                  F::kIsochronous,         true,  0,   176,  true,  false, true,  140, 0,                   0,        D::kNone,     false, false, false, nullptr, "URB_FUNCTION_ISOCH_TRANSFER", T::kTransfer},
  {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,      u"GET_DESCRIPTOR_FROM_DEVICE",      F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, kStd | kDevice,      6,        D::kIn,       true,  true,  false, "_URB_CONTROL_DESCRIPTOR_REQUEST", "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE", T::kDescriptorRequest},
  {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE,        u"SET_DESCRIPTOR_TO_DEVICE",        F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, kStd | kDevice,      7,        D::kOut,      true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SET_FEATURE_TO_DEVICE,           u"SET_FEATURE_TO_DEVICE",           F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kDevice,      3,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SET_FEATURE_TO_INTERFACE,        u"SET_FEATURE_TO_INTERFACE",        F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kInterface,   3,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT,         u"SET_FEATURE_TO_ENDPOINT",         F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kEndpoint,    3,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE,         u"CLEAR_FEATURE_TO_DEVICE",         F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kDevice,      1,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,      u"CLEAR_FEATURE_TO_INTERFACE",      F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kInterface,   1,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT,       u"CLEAR_FEATURE_TO_ENDPOINT",       F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kEndpoint,    1,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_STATUS_FROM_DEVICE,          u"GET_STATUS_FROM_DEVICE",          F::kDescriptorOrStatus,  true,  136, 160,  false, true,  false, 136, kStd | kDevice,      0,        D::kIn,       false, true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_STATUS_FROM_INTERFACE,       u"GET_STATUS_FROM_INTERFACE",       F::kDescriptorOrStatus,  true,  136, 160,  false, true,  false, 136, kStd | kInterface,   0,        D::kIn,       false, true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT,        u"GET_STATUS_FROM_ENDPOINT",        F::kDescriptorOrStatus,  true,  136, 160,  false, true,  false, 136, kStd | kEndpoint,    0,        D::kIn,       false, true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_VENDOR_DEVICE,                   u"VENDOR_DEVICE",                   F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kVendor | kDevice,   kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_VENDOR_INTERFACE,                u"VENDOR_INTERFACE",                F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kVendor | kInterface, kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_VENDOR_ENDPOINT,                 u"VENDOR_ENDPOINT",                 F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kVendor | kEndpoint, kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CLASS_DEVICE,                    u"CLASS_DEVICE",                    F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kClass | kDevice,    kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CLASS_INTERFACE,                 u"CLASS_INTERFACE",                 F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kClass | kInterface, kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CLASS_ENDPOINT,                  u"CLASS_ENDPOINT",                  F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kClass | kEndpoint,  kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, u"SYNC_RESET_PIPE_AND_CLEAR_STALL", F::kPipeRequest,         false, 0,   kAny, false, false, false, 32,  0,                   0,        D::kNone,     false, false, false, nullptr, nullptr, T::kPipeHandle},
  {URB_FUNCTION_CLASS_OTHER,                     u"CLASS_OTHER",                     F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kClass | kOther,     kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_VENDOR_OTHER,                    u"VENDOR_OTHER",                    F::kVendorOrClass,       true,  136, 160,  true,  true,  false, 136, kVendor | kOther,    kFromUrb, D::kFromFlags, true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_STATUS_FROM_OTHER,           u"GET_STATUS_FROM_OTHER",           F::kDescriptorOrStatus,  true,  136, 160,  false, true,  false, 136, kStd | kOther,       0,        D::kIn,       false, true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER,          u"CLEAR_FEATURE_TO_OTHER",          F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kOther,       1,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SET_FEATURE_TO_OTHER,            u"SET_FEATURE_TO_OTHER",            F::kFeature,             true,  136, 160,  false, false, false, 136, kStd | kOther,       3,        D::kOut,      true,  true,  true,  nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT,    u"GET_DESCRIPTOR_FROM_ENDPOINT",    F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, kStd | kEndpoint,    6,        D::kIn,       true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT,      u"SET_DESCRIPTOR_TO_ENDPOINT",      F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, kStd | kEndpoint,    7,        D::kOut,      true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_CONFIGURATION,               u"GET_CONFIGURATION",               F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, kStd | kDevice,      8,        D::kIn,       false, false, false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_INTERFACE,                   u"GET_INTERFACE",                   F::kDescriptorOrStatus,  true,  136, kAny, false, true,  false, 136, kStd | kInterface,   10,       D::kIn,       false, true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,   u"GET_DESCRIPTOR_FROM_INTERFACE",   F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, kStd | kInterface,   6,        D::kIn,       true,  true,  false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE,     u"SET_DESCRIPTOR_TO_INTERFACE",     F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, kStd | kInterface,   7,        D::kOut,      true,  true,  false, nullptr, nullptr, T::kNone},
  // Needs the vendor code of the device's OS string descriptor, which the request does not
  // carry: no control request of its own.
  {URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR,       u"GET_MS_FEATURE_DESCRIPTOR",       F::kDescriptorOrStatus,  true,  136, 160,  true,  true,  false, 136, 0,                   0,        D::kNone,     false, false, false, "_URB_OS_FEATURE_DESCRIPTOR_REQUEST", "URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR", T::kOsFeatureDescriptor},
  {URB_FUNCTION_SYNC_RESET_PIPE,                 u"SYNC_RESET_PIPE",                 F::kPipeRequest,         false, 0,   kAny, false, false, false, 32,  0,                   0,        D::kNone,     false, false, false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_SYNC_CLEAR_STALL,                u"SYNC_CLEAR_STALL",                F::kPipeRequest,         false, 0,   kAny, false, false, false, 32,  0,                   0,        D::kNone,     false, false, false, nullptr, nullptr, T::kNone},
  {URB_FUNCTION_CONTROL_TRANSFER_EX,             u"CONTROL_TRANSFER_EX",             F::kControlTransfer,     true,  136, 160,  true,  true,  true,  136, 0,                   0,        D::kNone,     false, false, false, nullptr, nullptr, T::kNone},
};
// clang-format on

}  // namespace

// Compares codes one by one because they have gaps and a row's position is not its code:
// ISOCH_TRANSFER is code 10 but the seventh row. The first match wins, so a second row for the
// same code would never be found. The result points into the table; the caller does not own it.
const UrbFunctionRow* FindUrbFunction(USHORT function) {
  // Has to be a reference: with a copy, the address returned below would be that of a local that
  // ends with the loop pass.
  for (const UrbFunctionRow& row : kRows)
    if (row.function == function) return &row;
  // Codes without a row end here, such as 22 and 29. Null keeps them apart from a known function
  // that has no request of its own on the bus.
  return nullptr;
}

// Leaves out wLength; the caller keeps the data length apart, in transferLength. `urb` points at
// the URB header, not at the container. A GET_DESCRIPTOR_FROM_DEVICE whose bytes 130 to 133 are 00
// 01 00 00 gives bmRequestType 0x80, bRequest 6, wValue 0x0100 and wIndex 0. A CLASS_INTERFACE
// request with the IN flag, Request 1, Value 0x0300 and Index 2 gives 0xA1, 1, 0x0300 and 2.
bool UrbControlRequestOf(const UrbFunctionRow& row, const uint8_t* urb, size_t urbLength,
                         UrbControlRequest* request) {
  // 134 is the end of the last field read below, the word at 132, so it also covers the flags at
  // 32 and the byte at 129. The rows that have a direction ask for 136 already; this bound keeps
  // the reads inside the URB even if a row asks for less. On false, *request has not been touched.
  if (row.direction == UrbDirection::kNone || urbLength < row.driverUrb || urbLength < 134)
    return false;
  // Final for rows with a fixed direction. Their URBs are not asked, because the descriptor,
  // status and feature layouts have a reserved field at offset 32 where others keep TransferFlags.
  bool in = row.direction == UrbDirection::kIn;
  if (row.direction == UrbDirection::kFromFlags)
    in = (pal::GetLe32(urb + 32) & USBD_TRANSFER_DIRECTION_IN) != 0;
  // The row must leave bit 7 clear, since this line can set it but not clear it.
  // GET_STATUS_FROM_ENDPOINT gives 0x02 | 0x80 = 0x82.
  request->bmRequestType = static_cast<BYTE>(row.setupType | (in ? 0x80 : 0));
  request->bRequest = row.bRequest == kUrbRequestFromUrb ? urb[129] : row.bRequest;
  // GET_STATUS, GET_CONFIGURATION and GET_INTERFACE have reserved bytes at 130, which may hold
  // anything the client left there, so wValue is sent as 0 for them.
  request->wValue = row.valueAt130 ? pal::GetLe16(urb + 130) : 0;
  // Of the rows that get this far only GET_CONFIGURATION has no index. In the others the same word
  // is called LanguageId, Interface or Index, depending on the layout; only its offset counts
  // here.
  request->wIndex = row.indexAt132 ? pal::GetLe16(urb + 132) : 0;
  return true;
}

}  // namespace drivers
