// Each device model answers its URBs through the sharing driver.
#include "drivers/sim/tests/sim_fixture.h"

namespace simtest {
namespace {

// Drives the loopback, mass-storage, HID, composite and two-configuration models with raw URB
// containers and checks the statuses, lengths and bytes that come back. Each test shares and
// configures one named device, which gives it a handle, a completion event and a map from endpoint
// address to pipe handle. It then uses Run for a request and its answer in one step, or Submit
// followed by Drain where a request may stay pending. Queued bytes, halts, seeds and sense data
// carry over between requests, so the order within a test matters.
class ModelsTest : public SimTest {};

// The bytes count up from the seed and wrap at 256: Pattern(3, 254) gives 254, 255, 0. The
// loopback's pattern source counts the same way, so this also builds its expected data.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// Writes of mixed sizes (small ones that join, large ones kept whole) read back in the same
// byte order by reads that split, span and exactly match the written blocks.
TEST_F(ModelsTest, LoopbackFifoKeepsByteOrderAcrossWriteAndReadSizes) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  Bytes all;
  ULONG irp = 100;
  for (size_t n : {1u, 3u, 5000u, 17u, 70000u, 2u, 4096u}) {
    // The seed follows the stream offset, so neighbouring blocks start on different values:
    // offsets 0, 1 and 4 give seeds 0, 31 and 124.
    Bytes part = Pattern(n, static_cast<uint8_t>(all.size() * 31));
    ASSERT_EQ(UrbStatusOf(Run(h, BulkUrb(irp++, pipes[0x01], static_cast<DWORD>(n), part))),
              USBD_STATUS_SUCCESS);
    all.insert(all.end(), part.begin(), part.end());
  }
  Bytes got;
  // The writes add up to 79119 bytes and these reads ask for 83214. With full reads the first
  // takes the 1-byte write and part of the next, the third matches the 5000-byte write exactly,
  // and the last finds a single byte left.
  for (DWORD n : {2u, 2u, 5000u, 1u, 40000u, 30017u, 4096u, 4096u}) {
    Bytes d = DataOf(Run(h, BulkUrb(irp++, pipes[0x81], n)));
    ASSERT_FALSE(d.empty());
    ASSERT_LE(d.size(), n);
    got.insert(got.end(), d.begin(), d.end());
    // Stop as soon as everything is back, because a read of an empty FIFO stays pending.
    if (got.size() == all.size()) break;
  }
  EXPECT_EQ(got, all);
  // Empty again: the next read waits.
  ASSERT_TRUE(Submit(h, BulkUrb(irp++, pipes[0x81], 64)));
  EXPECT_TRUE(Drain(h).empty());
}

TEST_F(ModelsTest, LoopbackEchoesPatternsVendorRequestsAndStalls) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  ASSERT_EQ(pipes.size(), 3u);

  // A read before any data waits; the write that follows completes both.
  ASSERT_TRUE(Submit(h, BulkUrb(10, pipes[0x81], 512)));
  EXPECT_TRUE(Drain(h).empty());
  Bytes payload = Pattern(300, 7);
  ASSERT_TRUE(Submit(h, BulkUrb(11, pipes[0x01], 300, payload)));
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  std::vector<Bytes> done = Drain(h);
  // The write completes first; the waiting read then takes its bytes.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(HeaderOf(done[0]).irp_id, 11u);
  EXPECT_EQ(TransferLengthOf(done[0]), 300u);
  EXPECT_EQ(HeaderOf(done[0]).datasize, 128u);  // OUT data does not come back
  EXPECT_EQ(HeaderOf(done[1]).irp_id, 10u);
  EXPECT_EQ(DataOf(done[1]), payload);
  EXPECT_EQ(TransferLengthOf(done[1]), 300u);

  // The rows form one sequence on one device and can't be reordered. Row 23 reads what row 22
  // stored, and the seed from row 24 still shows in row 31. The halt set by row 27 lasts until row
  // 30 clears it. The echo row expects value and index low byte first, then the serial: 0x1234
  // comes back as 0x34, 0x12.
  struct Case {
    const char* what;
    Bytes request;
    ULONG status;
    Bytes data;
  } cases[] = {
      {"pattern source", BulkUrb(20, pipes[0x82], 5), USBD_STATUS_SUCCESS, Pattern(5, 0)},
      {"vendor echo", ControlUrb(21, 0xC0, 0x01, 0x1234, 0x5678, 64), USBD_STATUS_SUCCESS,
       Bytes{0x34, 0x12, 0x78, 0x56, 'L', 'B', '0', '0', '0', '0', '0', '1'}},
      {"vendor store", ControlUrb(22, 0x40, 0x02, 0, 0, 3, Bytes{1, 2, 3}), USBD_STATUS_SUCCESS,
       Bytes{}},
      {"vendor read back", ControlUrb(23, 0xC0, 0x03, 0, 0, 64), USBD_STATUS_SUCCESS,
       Bytes{1, 2, 3}},
      {"seed", ControlUrb(24, 0x40, 0x04, 0x40, 0, 0), USBD_STATUS_SUCCESS, Bytes{}},
      {"pattern with seed", BulkUrb(25, pipes[0x82], 3), USBD_STATUS_SUCCESS, Bytes{0x40, 0x41, 0x42}},
      {"unknown vendor request", ControlUrb(26, 0xC0, 0x7F, 0, 0, 8), USBD_STATUS_STALL_PID, Bytes{}},
      {"stall on demand", ControlUrb(27, 0x40, 0x05, 0, 0x82, 0), USBD_STATUS_SUCCESS, Bytes{}},
      {"stalled endpoint", BulkUrb(28, pipes[0x82], 3), USBD_STATUS_STALL_PID, Bytes{}},
      {"still halted", BulkUrb(29, pipes[0x82], 3), USBD_STATUS_STALL_PID, Bytes{}},
      {"clear halt", ControlUrb(30, 0x02, 0x01, 0, 0x82, 0), USBD_STATUS_SUCCESS, Bytes{}},
      {"after clear", BulkUrb(31, pipes[0x82], 2), USBD_STATUS_SUCCESS, Bytes{0x40, 0x41}},
      {"bad pipe", BulkUrb(32, 0x1234567812345678ull, 2), USBD_STATUS_INVALID_PIPE_HANDLE, Bytes{}},
  };
  for (const Case& c : cases) {
    Bytes r = Run(h, c.request);
    ASSERT_FALSE(r.empty()) << c.what;
    EXPECT_EQ(UrbStatusOf(r), c.status) << c.what;
    // The container header has a status of its own beside the URB's. The two must agree: zero on
    // success, non-zero on a stall or a bad pipe.
    EXPECT_EQ(HeaderOf(r).status == 0, c.status == USBD_STATUS_SUCCESS) << c.what;
    if (c.status == USBD_STATUS_SUCCESS) {
      EXPECT_EQ(DataOf(r), c.data) << c.what;
    }
  }
}

TEST_F(ModelsTest, DescriptorsComeFromTheDeviceAndTheDeviceDescriptorFault) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  Bytes dev = Run(h, DescriptorUrb(1, 1, 0, 0, 18));
  ASSERT_EQ(UrbStatusOf(dev), USBD_STATUS_SUCCESS);
  Bytes data = DataOf(dev);
  ASSERT_EQ(data.size(), 18u);
  EXPECT_EQ(data[1], 1);
  Bytes head = Run(h, DescriptorUrb(2, 2, 0, 0, 9));
  ASSERT_EQ(DataOf(head).size(), 9u);
  // Bytes 2 and 3 of a configuration descriptor hold its total length, low byte first; the shift
  // binds before the OR, so 0x20, 0x00 gives 32. The 9-byte head is read first to learn how much
  // to ask for.
  WORD total = static_cast<WORD>(DataOf(head)[2] | DataOf(head)[3] << 8);
  EXPECT_EQ(DataOf(Run(h, DescriptorUrb(3, 2, 0, 0, total))), world_->Model("loop1")->Configurations()[0]);
  Bytes serial = DataOf(Run(h, DescriptorUrb(4, 3, 3, 0x0409, 255)));
  EXPECT_EQ(serial, usbsim::StringDescriptorFromUtf8("LB000001"));
  EXPECT_EQ(UrbStatusOf(Run(h, DescriptorUrb(5, 3, 9, 0x0409, 255))), USBD_STATUS_STALL_PID);

  // The same 18-byte request succeeded at the start of the test, so the stall comes from the fault
  // alone.
  Apply("fault device-descriptors loop1");
  EXPECT_EQ(UrbStatusOf(Run(h, DescriptorUrb(6, 1, 0, 0, 18))), USBD_STATUS_STALL_PID);
}

// Bulk-only transport helpers.
Bytes Cbw(DWORD tag, DWORD length, bool in, const Bytes& cb) {
  // A CBW is 31 bytes: signature, tag, data length, direction flag, LUN (left 0), command length,
  // then the command block from byte 15. That leaves room for 16 command bytes, so cb must not be
  // longer. The tag and length are copied in host order, which matches the wire format on a
  // little-endian machine.
  Bytes b(31, 0);
  b[0] = 'U', b[1] = 'S', b[2] = 'B', b[3] = 'C';
  std::memcpy(&b[4], &tag, 4);
  std::memcpy(&b[8], &length, 4);
  b[12] = in ? 0x80 : 0;
  b[14] = static_cast<uint8_t>(cb.size());
  std::memcpy(&b[15], cb.data(), cb.size());
  return b;
}

TEST_F(ModelsTest, MassStorageAnswersItsCommands) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("disk1", &pipes, &event);
  ULONGLONG out = pipes[0x02], in = pipes[0x81];
  DWORD irp = 100;
  // One command: CBW, optional data phase, CSW; returns the data and the CSW status.
  auto command = [&](const Bytes& cb, DWORD length, bool dataIn, const Bytes& payload,
                     Bytes* data) -> int {
    // A negative result names the step that went wrong: -1 the CBW, -2 the OUT data, -3 a CSW of
    // the wrong size or signature. Otherwise the result is the CSW status byte, 0 for passed and 1
    // for failed. The tag doubles as the CBW's request id.
    DWORD tag = irp++;
    Bytes r = Run(h, BulkUrb(tag, out, 31, Cbw(tag, length, dataIn, cb)));
    if (UrbStatusOf(r) != USBD_STATUS_SUCCESS) return -1;
    if (length && dataIn) {
      r = Run(h, BulkUrb(irp++, in, length));
      // The CSW arrives on this same IN pipe, so a halt left in place would block it too. On this
      // path *data keeps what an earlier command put there.
      if (UrbStatusOf(r) == USBD_STATUS_STALL_PID) {
        Run(h, ControlUrb(irp++, 0x02, 0x01, 0, 0x81, 0));  // clear the halt, then the CSW
      } else {
        *data = DataOf(r);
      }
    } else if (length) {
      r = Run(h, BulkUrb(irp++, out, length, payload));
      if (UrbStatusOf(r) != USBD_STATUS_SUCCESS) return -2;
    }
    Bytes csw = DataOf(Run(h, BulkUrb(irp++, in, 13)));
    if (csw.size() != 13 || csw[0] != 'U' || csw[3] != 'S') return -3;
    return csw[12];
  };
  Bytes data;
  EXPECT_EQ(command({0x00, 0, 0, 0, 0, 0}, 0, false, {}, &data), 0);  // TEST UNIT READY
  ASSERT_EQ(command({0x12, 0, 0, 0, 36, 0}, 36, true, {}, &data), 0);  // INQUIRY
  ASSERT_EQ(data.size(), 36u);
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "KELVARD ");
  ASSERT_EQ(command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true, {}, &data), 0);  // READ CAPACITY
  // The first four bytes are the address of the last block, big-endian, not the count: 0x0FFF is
  // 4095, hence 4096 blocks. The other four are the block size, 0x0200.
  EXPECT_EQ(data, (Bytes{0, 0, 0x0F, 0xFF, 0, 0, 2, 0}));  // 4096 blocks of 512
  ASSERT_EQ(command({0x1A, 0, 0x3F, 0, 4, 0}, 4, true, {}, &data), 0);  // MODE SENSE (6)
  EXPECT_EQ(data.size(), 4u);

  Bytes block = Pattern(1024, 3);
  // Bytes 2 to 5 of the command hold the first block (7) and bytes 7 and 8 the block count (2), so
  // the data phase is 2 * 512 = 1024 bytes.
  EXPECT_EQ(command({0x2A, 0, 0, 0, 0, 7, 0, 0, 2, 0}, 1024, false, block, &data), 0);  // WRITE
  ASSERT_EQ(command({0x28, 0, 0, 0, 0, 7, 0, 0, 2, 0}, 1024, true, {}, &data), 0);    // READ
  EXPECT_EQ(data, block);
  ASSERT_EQ(command({0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, true, {}, &data), 0);
  EXPECT_EQ(data, Bytes(block.begin() + 512, block.end()));

  // Past the end, and an unknown command: the data phase stalls and the CSW says failed.
  EXPECT_EQ(command({0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, 512, true, {}, &data), 1);
  EXPECT_EQ(command({0xC7, 0, 0, 0, 0, 0}, 16, true, {}, &data), 1);
  // Sense data describes the most recent failure, so this has to follow the unknown command
  // directly for the codes below to match.
  ASSERT_EQ(command({0x03, 0, 0, 0, 18, 0}, 18, true, {}, &data), 0);  // REQUEST SENSE
  EXPECT_EQ(data[2], 0x05);  // ILLEGAL REQUEST
  EXPECT_EQ(data[12], 0x20);  // invalid command operation code

  // GET MAX LUN (class request to the interface).
  Bytes maxLun = Run(h, ControlUrb(201, 0xA1, 0xFE, 0, 0, 1));
  // The answer is the highest LUN number rather than a count, so 0 means one unit.
  EXPECT_EQ(DataOf(maxLun), Bytes{0});

  // A malformed CBW stalls both bulk endpoints.
  EXPECT_EQ(UrbStatusOf(Run(h, BulkUrb(300, out, 5, Bytes{1, 2, 3, 4, 5}))), USBD_STATUS_STALL_PID);
}

// Covers both orders of arrival: reads that wait for a report, and a report that waits for a read.
TEST_F(ModelsTest, HidGivesScriptedReportsInOrder) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("kbd1", &pipes, &event);
  ASSERT_TRUE(Submit(h, BulkUrb(1, pipes[0x81], 8)));
  ASSERT_TRUE(Submit(h, BulkUrb(2, pipes[0x81], 8)));
  EXPECT_TRUE(Drain(h).empty());  // nothing typed yet
  Apply("report kbd1 0000040000000000");
  Apply("report kbd1 0000000000000000");
  Apply("report kbd1 0200050000000000");
  std::vector<Bytes> done = Drain(h);
  // Three reports met two waiting reads, so two complete in submission order and the third is held
  // for the next read.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(HeaderOf(done[0]).irp_id, 1u);
  EXPECT_EQ(DataOf(done[0]), (Bytes{0, 0, 4, 0, 0, 0, 0, 0}));
  EXPECT_EQ(DataOf(done[1]), Bytes(8, 0));
  EXPECT_EQ(DataOf(Run(h, BulkUrb(3, pipes[0x81], 8))), (Bytes{2, 0, 5, 0, 0, 0, 0, 0}));

  // The report descriptor through the interface, SET_IDLE, GET_REPORT.
  Bytes rd = Container(4, URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 136);
  // Offsets are the 24-byte container header plus the position in the URB: the buffer length sits
  // at 36 and the descriptor type at 131.
  Set<ULONG>(&rd, 24 + 36, 256);
  rd[24 + 131] = USB_HID_REPORT_DESCRIPTOR_TYPE;
  Bytes report = DataOf(Run(h, rd));
  ASSERT_GT(report.size(), 8u);
  EXPECT_EQ(report[0], 0x05);
  EXPECT_EQ(UrbStatusOf(Run(h, ControlUrb(5, 0x21, 0x0A, 0, 0, 0))), USBD_STATUS_SUCCESS);
  // Request 3 already took this report from the interrupt pipe; GET_REPORT returns the latest one
  // again over the control pipe.
  EXPECT_EQ(DataOf(Run(h, ControlUrb(6, 0xA1, 0x01, 0x0100, 0, 8))), (Bytes{2, 0, 5, 0, 0, 0, 0, 0}));
}

TEST_F(ModelsTest, CompositeInterfacesAnswerTheirEndpoints) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("combo1", &pipes, &event);
  ASSERT_EQ(pipes.size(), 3u);
  // The model holds these four bytes until the read on 0x82, which asks for 64 and completes short
  // with 4.
  Run(h, BulkUrb(1, pipes[0x02], 4, Bytes{9, 8, 7, 6}));
  EXPECT_EQ(DataOf(Run(h, BulkUrb(2, pipes[0x82], 64))), (Bytes{9, 8, 7, 6}));
  Apply("report combo1 01");
  EXPECT_EQ(DataOf(Run(h, BulkUrb(3, pipes[0x81], 8))), Bytes{1});
}

TEST_F(ModelsTest, TwoConfigurationsSelectDifferentEndpoints) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("dual1", &pipes, &event);
  // A map counts a key as 0 or 1, so the sum is 2 only if both endpoints exist. Using operator[]
  // here would insert the missing one.
  EXPECT_EQ(pipes.count(0x01) + pipes.count(0x81), 2u);
  Bytes dev = DataOf(Run(h, DescriptorUrb(1, 1, 0, 0, 18)));
  EXPECT_EQ(dev[17], 2);  // bNumConfigurations
  const Bytes& second = world_->Model("dual1")->Configurations()[1];
  Bytes sel = Run(h, SelectConfigurationUrb(2, second, {{0, 1}}));
  ASSERT_EQ(UrbStatusOf(sel), USBD_STATUS_SUCCESS);
  // Selecting a configuration hands out new pipe handles, so the map has to be taken from this
  // answer; the handles in pipes belong to the first configuration.
  auto p2 = PipesOf(sel);
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(DataOf(Run(h, BulkUrb(3, p2[0x83], 16))), (Bytes{2, 1}));
  EXPECT_EQ(DataOf(Run(h, ControlUrb(4, 0x80, 8, 0, 0, 1))), Bytes{2});  // GET_CONFIGURATION
  // The first configuration's endpoints are gone with it.
  EXPECT_EQ(UrbStatusOf(Run(h, BulkUrb(5, pipes[0x01], 1, Bytes{1}))), USBD_STATUS_STALL_PID);
  // Unconfigure.
  Bytes un = Container(6, URB_FUNCTION_SELECT_CONFIGURATION, 88);
  EXPECT_EQ(UrbStatusOf(Run(h, un)), USBD_STATUS_SUCCESS);
  // Configuration 0 means unconfigured. The control endpoint needs no configuration, so the device
  // can still report it.
  EXPECT_EQ(DataOf(Run(h, ControlUrb(7, 0x80, 8, 0, 0, 1))), Bytes{0});
}

// Each case in the table is accepted and comes back as a completion with a non-zero status, while
// a wrong container size fails the submission itself. The closing read shows that neither harms
// the requests that follow.
TEST_F(ModelsTest, MalformedContainersFailAlone) {
  std::map<BYTE, ULONGLONG> pipes;
  HANDLE event;
  HANDLE h = ShareAndConfigure("loop1", &pipes, &event);
  struct Case {
    const char* what;
    Bytes container;
  } cases[] = {
      {"urb length beyond datasize", [] {
         // The URB starts after the 24-byte header and opens with its own length. Here it claims
         // 400 bytes where 136 were sent.
         Bytes c = Container(1, URB_FUNCTION_CONTROL_TRANSFER, 136);
         Set<USHORT>(&c, 24, 400);
         return c;
       }()},
      {"urb shorter than a header", [] {
         Bytes c = Container(2, URB_FUNCTION_CONTROL_TRANSFER, 136);
         Set<USHORT>(&c, 24, 10);
         return c;
       }()},
      {"control urb too short", Container(3, URB_FUNCTION_CONTROL_TRANSFER, 64)},
      {"unknown function", Container(4, 22, 136)},
      {"isochronous packets beyond the urb", [] {
         Bytes c = Container(5, URB_FUNCTION_ISOCH_TRANSFER, 152);
         // A 152-byte URB has room for one packet entry (140 + 12), while this count would need 12
         // million bytes of them.
         Set<ULONG>(&c, 24 + 132, 1000000);
         return c;
       }()},
      {"select with an interface entry running past the urb", [this] {
         Bytes c = Container(6, URB_FUNCTION_SELECT_CONFIGURATION, 64,
                             world_->Model("loop1")->Configurations()[0]);
         Set<ULONGLONG>(&c, 24 + 24, 1);
         // The entry starts at offset 40 of a 64-byte URB, so 24 bytes remain where its length
         // claims 5000.
         Set<USHORT>(&c, 24 + 40, 5000);
         return c;
       }()},
  };
  for (const Case& c : cases) {
    Bytes r = Run(h, c.container);
    // HeaderOf needs a whole 24-byte header, so an empty or cut-off answer must end the test here.
    ASSERT_GE(r.size(), 24u) << c.what;
    EXPECT_NE(HeaderOf(r).status, 0u) << c.what;
  }
  // A container whose datasize runs past what was sent is refused at the door.
  Bytes c = BulkUrb(7, pipes[0x82], 4);
  // Offset 20 is datasize, the last field of the header.
  Set<DWORD>(&c, 20, 5000);
  EXPECT_FALSE(Submit(h, c));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The device still works.
  EXPECT_EQ(UrbStatusOf(Run(h, BulkUrb(8, pipes[0x82], 4))), USBD_STATUS_SUCCESS);
}

}  // namespace
}  // namespace simtest
