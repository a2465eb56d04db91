// The table of URB functions: the control request a function becomes on the bus, and the
// agreement between what the client converter builds and what the driver reads.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "drivers/urb_functions.h"
#include "pal/byte_order.h"

namespace {

using drivers::FindUrbFunction;
using drivers::UrbControlRequest;

// A 136-byte URB of a function with TransferFlags, and bytes 128..135 set to a pattern.
std::vector<uint8_t> Urb(USHORT function, ULONG flags) {
  std::vector<uint8_t> u(136, 0);
  pal::PutLe16(u.data(), 136);
  pal::PutLe16(u.data() + 2, function);
  pal::PutLe32(u.data() + 32, flags);
  const uint8_t tail[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::copy(tail, tail + 8, u.begin() + 128);
  return u;
}

TEST(UrbFunctionTable, EachFunctionBecomesItsControlRequest) {
  struct Case {
    USHORT function;
    ULONG flags;
    BYTE bmRequestType, bRequest;
    WORD wValue, wIndex;
  };
  const Case cases[] = {
      {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 0x80, 6, 0x4433, 0x6655},
      {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, 0, 0x82, 6, 0x4433, 0x6655},
      {URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, 0, 0x01, 7, 0x4433, 0x6655},
      {URB_FUNCTION_GET_STATUS_FROM_OTHER, 0, 0x83, 0, 0, 0x6655},
      {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, 0, 0x01, 3, 0x4433, 0x6655},
      {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, 0, 0x03, 1, 0x4433, 0x6655},
      // Vendor and class requests take bRequest from the URB and the direction from its flags.
      {URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0xC1, 0x22, 0x4433, 0x6655},
      {URB_FUNCTION_VENDOR_INTERFACE, 0, 0x41, 0x22, 0x4433, 0x6655},
      {URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 0xA2, 0x22, 0x4433, 0x6655},
      {URB_FUNCTION_CLASS_OTHER, 0, 0x23, 0x22, 0x4433, 0x6655},
      {URB_FUNCTION_GET_CONFIGURATION, 0, 0x80, 8, 0, 0},
      {URB_FUNCTION_GET_INTERFACE, 0, 0x81, 10, 0, 0x6655},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "function " << c.function << " flags " << c.flags);
    const drivers::UrbFunctionRow* row = FindUrbFunction(c.function);
    ASSERT_NE(row, nullptr);
    const std::vector<uint8_t> urb = Urb(c.function, c.flags);
    UrbControlRequest r;
    ASSERT_TRUE(drivers::UrbControlRequestOf(*row, urb.data(), urb.size(), &r));
    EXPECT_EQ(r.bmRequestType, c.bmRequestType);
    EXPECT_EQ(r.bRequest, c.bRequest);
    EXPECT_EQ(r.wValue, c.wValue);
    EXPECT_EQ(r.wIndex, c.wIndex);
  }
}

TEST(UrbFunctionTable, NoControlRequestWhereTheUrbDoesNotNameOne) {
  UrbControlRequest r;
  // Not a plain control request: transfers, pipes, and the OS feature descriptor, whose
  // vendor code the request does not carry.
  for (USHORT f : {URB_FUNCTION_CONTROL_TRANSFER, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                   URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR}) {
    const std::vector<uint8_t> urb = Urb(f, 0);
    EXPECT_FALSE(drivers::UrbControlRequestOf(*FindUrbFunction(f), urb.data(), urb.size(), &r))
        << f;
  }
  // A URB shorter than the driver reads.
  const std::vector<uint8_t> urb = Urb(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0);
  EXPECT_FALSE(drivers::UrbControlRequestOf(
      *FindUrbFunction(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE), urb.data(), 135, &r));
  EXPECT_EQ(FindUrbFunction(51), nullptr);
}

TEST(UrbFunctionTable, WhatTheConverterBuildsTheDriverReads) {
  std::set<USHORT> seen;
  for (USHORT f = 0; f <= 60; ++f) {
    const drivers::UrbFunctionRow* row = FindUrbFunction(f);
    if (!row) continue;
    SCOPED_TRACE(testing::Message() << "function " << f);
    EXPECT_TRUE(seen.insert(row->function).second);
    EXPECT_EQ(row->function, f);
    // A fixed request length the converter writes is at least what the driver reads.
    if (row->urbLength != 0) {
      EXPECT_GE(row->urbLength, row->driverUrb);
    }
  }
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
