// The driver interface against recording stand-in drivers registered in the device namespace:
// every call sends the code and input bytes the drivers expect, and completion records are
// walked the way the driver lays them out.
#include <gtest/gtest.h>

#include <deque>

#include "foundation/yorbkit/exception.h"
#include "pal/file.h"
#include "pal/sync.h"
#include "pal/thread.h"
#include "pal/testing/device_namespace_contract.h"
#include "pal/testing/testing.h"
#include "usb/tests/usb_test_support.h"
#include "usb/zq_usb_api.h"

using usbtest::Bytes;
using usbtest::IoCall;
using usbtest::LogCapture;
using usbtest::RecordingDriver;
using usbtest::WideBytes;

namespace {

std::vector<uint8_t> Container(uint32_t irp, uint32_t status, const std::vector<uint8_t>& body,
                               uint32_t flags = 6, uint32_t iocode = IOCTL_INTERNAL_USB_SUBMIT_URB) {
  std::vector<uint8_t> c(sizeof(urb_container_header_t) + body.size());
  urb_container_header_t h{0, flags, status, iocode, irp, uint32_t(body.size())};
  std::memcpy(c.data(), &h, sizeof h);
  if (!body.empty()) std::memcpy(c.data() + sizeof h, body.data(), body.size());
  return c;
}

// A bulk URB of `extra` data bytes; the pipe handle is a pipe key.
std::vector<uint8_t> BulkUrb(uint64_t pipe, size_t extra) {
  std::vector<uint8_t> u(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) + extra, 0xAB);
  _URB_BULK_OR_INTERRUPT_TRANSFER b{};
  b.Hdr.Length = sizeof b;
  b.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  b.PipeHandle = pipe;
  b.TransferBufferLength = uint32_t(extra);
  std::memcpy(u.data(), &b, sizeof b);
  return u;
}

// A sharing-driver device object: submissions are queued; the test decides when they
// complete. Completion records are handed out whole, with the caller's gap.
class FakeSharingDevice {
 public:
  explicit FakeSharingDevice(const std::u16string& name)
      : driver_(name, [this](DWORD code, const std::vector<uint8_t>& in, uint8_t* out,
                             DWORD outLength, DWORD* returned) {
          return Handle(code, in, out, outLength, returned);
        }) {}

  RecordingDriver& driver() { return driver_; }
  void Complete(std::vector<uint8_t> record) {
    std::lock_guard<std::mutex> l(m_);
    done_.push_back(std::move(record));
    if (event_) SetEvent(event_);
  }
  // Complete every submission at once with this status.
  bool autoComplete = false;
  uint32_t autoStatus = 0;
  // Records to hand out ahead of the real completion (another request's answer).
  std::vector<std::vector<uint8_t>> foreignFirst;
  std::vector<uint8_t> lastSubmitted;

 private:
  DWORD Handle(DWORD code, const std::vector<uint8_t>& in, uint8_t* out, DWORD outLength,
               DWORD* returned) {
    std::unique_lock<std::mutex> l(m_);
    switch (code) {
      case IOCTL_ZQUSB_INITDRIVER: {
        if (in.size() != 4) return ERROR_INVALID_PARAMETER;
        DWORD low;
        std::memcpy(&low, in.data(), 4);
        event_ = pal::HandleFromLow32(low);
        return ERROR_SUCCESS;
      }
      case IOCTL_ZQUSB_SUBMIT_URB: {
        lastSubmitted = in;
        pending_.push_back(in);
        if (autoComplete) {
          for (auto& f : foreignFirst) done_.push_back(f);
          foreignFirst.clear();
          auto c = pending_.front();
          pending_.pop_front();
          urb_container_header_t h;
          std::memcpy(&h, c.data(), sizeof h);
          h.status = autoStatus;
          std::memcpy(c.data(), &h, sizeof h);
          done_.push_back(c);
          SetEvent(event_);
        }
        return ERROR_SUCCESS;
      }
      case IOCTL_ZQUSB_CANCEL_PENDING: {
        while (!pending_.empty()) {
          auto c = pending_.front();
          pending_.pop_front();
          urb_container_header_t h;
          std::memcpy(&h, c.data(), sizeof h);
          h.status = 0xC0000120;
          std::memcpy(c.data(), &h, sizeof h);
          done_.push_back(c);
        }
        if (event_ && !done_.empty()) SetEvent(event_);
        return ERROR_SUCCESS;
      }
      case IOCTL_ZQUSB_GET_COMPLETE_URB: {
        DWORD gap = 0;
        std::memcpy(&gap, in.data(), 4);
        DWORD used = 0;
        while (!done_.empty() && used + gap + done_.front().size() <= outLength) {
          std::memset(out + used, 0, gap);
          std::memcpy(out + used + gap, done_.front().data(), done_.front().size());
          used += gap + DWORD(done_.front().size());
          done_.pop_front();
        }
        if (done_.empty() && event_) ResetEvent(event_);
        *returned = used;
        if (used == 0 && !done_.empty()) return ERROR_MORE_DATA;
        return ERROR_SUCCESS;
      }
      default:
        return ERROR_SUCCESS;
    }
  }

  std::mutex m_;
  HANDLE event_ = nullptr;
  std::deque<std::vector<uint8_t>> pending_;
  std::deque<std::vector<uint8_t>> done_;
  RecordingDriver driver_;
};

}  // namespace

TEST(LoaderApi, EachCallSendsItsCodeAndInputBytes) {
  kvtest::ScopedRoot root;
  RecordingDriver loader(u"zqusbload2");
  CZqUsbLoadApi api;
  ASSERT_TRUE(api.IsOpen());
  EXPECT_EQ(loader.lastAccess(), GENERIC_READ | GENERIC_WRITE);

  const std::u16string id = u"USB\\VID_1234&PID_0001\\SER01";
  const uint8_t serials[] = {'a', 0, 'b', 0, 0, 0, 0xFF};
  EXPECT_TRUE(api.SubstDriver(id.c_str()));
  EXPECT_TRUE(api.RestoreDriver(id.c_str()));
  EXPECT_TRUE(api.CyclePort(id.c_str()));
  EXPECT_TRUE(api.SetNonUniqDevices(serials, sizeof serials));
  EXPECT_TRUE(api.SetNonUniqDevices(serials, 0));

  struct Expected {
    DWORD code;
    std::vector<uint8_t> in;
  };
  const Expected table[] = {
      {0x80006064, WideBytes(id)},
      {0x80006068, WideBytes(id)},
      {0x8000606C, WideBytes(id)},
      {0x80006070, Bytes(serials, sizeof serials)},
      {0x80006070, {}},
  };
  auto calls = loader.calls();
  ASSERT_EQ(calls.size(), std::size(table));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].code, table[i].code);
    EXPECT_EQ(calls[i].in, table[i].in);
    EXPECT_EQ(calls[i].outLength, 0u);
  }
}

TEST(LoaderApi, ResetPowerSwitchesTheDeepestPortOffAndOn) {
  kvtest::ScopedRoot root;
  LogCapture log(3);
  RecordingDriver loader(u"zqusbload2");
  RecordingDriver hub(u"TESTHUB");
  CZqUsbLoadApi::SetResetTimeout(0);
  CZqUsbLoadApi api;

  const struct {
    uint64_t portPath;
    uint16_t port;
  } cases[] = {{0x0302, 3}, {0x040201, 4}, {0x0701020304050601ull, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portPath);
    size_t before = loader.calls().size();
    ASSERT_TRUE(api.ResetPower(u"\\\\.\\TESTHUB", c.portPath));
    auto calls = loader.calls();
    ASSERT_EQ(calls.size(), before + 2);
    for (int on = 0; on < 2; ++on) {
      const IoCall& call = calls[before + on];
      EXPECT_EQ(call.code, 0x8000A050u);
      ASSERT_EQ(call.in.size(), 11u);
      ZQ_POWER_RECORD rec;
      std::memcpy(&rec, call.in.data(), 11);
      EXPECT_NE(rec.hubHandle, 0u);
      EXPECT_EQ(rec.hubHandle >> 32, 0u);
      EXPECT_EQ(rec.port, c.port);
      EXPECT_EQ(rec.powerOn, on);
    }
  }
  // The hub is opened for writing.
  EXPECT_EQ(hub.lastAccess(), DWORD(GENERIC_WRITE));
}

TEST(LoaderApi, ResetPowerRefusesAPathWithoutAPortByte) {
  kvtest::ScopedRoot root;
  LogCapture log(3);
  RecordingDriver loader(u"zqusbload2");
  RecordingDriver hub(u"TESTHUB");
  CZqUsbLoadApi::SetResetTimeout(0);
  CZqUsbLoadApi api;
  // 0: nothing at all; 0x01: only the host-controller byte, which is no port.
  EXPECT_FALSE(api.ResetPower(u"\\\\.\\TESTHUB", 0));
  EXPECT_TRUE(log.Contains(u"Invaslid port Id received 0"));
  EXPECT_FALSE(api.ResetPower(u"\\\\.\\TESTHUB", 0x01));
  EXPECT_TRUE(log.Contains(u"Invaslid port Id received 1"));
  EXPECT_TRUE(loader.calls().empty());
  EXPECT_EQ(hub.opens(), 0);
}

TEST(LoaderApi, ResetPowerStopsWhenPowerOffFails) {
  kvtest::ScopedRoot root;
  LogCapture log(3);
  RecordingDriver loader(u"zqusbload2", [](DWORD, const std::vector<uint8_t>&, uint8_t*, DWORD,
                                           DWORD*) { return DWORD(ERROR_GEN_FAILURE); });
  RecordingDriver hub(u"TESTHUB");
  CZqUsbLoadApi::SetResetTimeout(0);
  CZqUsbLoadApi api;
  EXPECT_FALSE(api.ResetPower(u"\\\\.\\TESTHUB", 0x0201));
  EXPECT_EQ(loader.calls().size(), 1u);
  EXPECT_TRUE(log.Contains(u"Error while swithing power off"));
  EXPECT_TRUE(log.Contains(u"ResetPower for device failed!"));
  // Without a hub the loader is not asked at all.
  EXPECT_FALSE(api.ResetPower(u"\\\\.\\NOHUB", 0x0201));
  EXPECT_EQ(loader.calls().size(), 1u);
  EXPECT_TRUE(log.Contains(u"Error opening hub handle."));
}

TEST(UsbApi, OpenBindsTheCompletionEventWithItsLow32Bits) {
  kvtest::ScopedRoot root;
  RecordingDriver dev(u"zqdev7");
  for (const char* link : {"zqdev7", "\\\\.\\zqdev7"}) {
    SCOPED_TRACE(link);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(ev, nullptr);
    {
      CZqUsbApi api(link, ev);
      EXPECT_EQ(api.GetCompleteEvent(), ev);
      auto calls = dev.calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back().code, 0x222004u);
      DWORD low = pal::HandleLow32(ev);
      EXPECT_EQ(calls.back().in, Bytes(&low, 4));
    }
    // The caller's event outlives the interface.
    EXPECT_TRUE(SetEvent(ev));
    CloseHandle(ev);
  }
  EXPECT_EQ(dev.lastAccess(), GENERIC_READ | GENERIC_WRITE);
}

TEST(UsbApi, DeviceObjectCallsSendTheirCodes) {
  kvtest::ScopedRoot root;
  FakeSharingDevice dev(u"zqdev1");
  CZqUsbApi api("zqdev1", nullptr);
  ASSERT_NE(api.GetCompleteEvent(), nullptr);
  auto c = Container(77, 0, BulkUrb(0x282, 16));
  c.resize(c.size() + 100);  // the caller's buffer is larger than the container
  EXPECT_TRUE(api.SubmitUrb(c.data(), DWORD(c.size())));
  EXPECT_TRUE(api.CancelPendingIrp());
  EXPECT_TRUE(api.ConfigureDevice());
  auto calls = dev.driver().calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].code, 0x222003u);
  EXPECT_EQ(calls[1].in, std::vector<uint8_t>(c.begin(), c.end() - 100));
  EXPECT_EQ(calls[2].code, 0x22200Cu);
  EXPECT_TRUE(calls[2].in.empty());
  EXPECT_EQ(calls[3].code, 0x222050u);

  SetLastError(0);
  EXPECT_FALSE(api.SubmitUrb(nullptr, 100));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // A datasize that runs past the caller's buffer is refused before the driver sees it.
  EXPECT_FALSE(api.SubmitUrb(c.data(), 30));
  EXPECT_EQ(dev.driver().calls().size(), 4u);
}

TEST(UsbApi, CompletionRecordsAreWalkedWithTheCallersGap) {
  kvtest::ScopedRoot root;
  LogCapture log(10);
  FakeSharingDevice dev(u"zqdev2");
  CZqUsbApi api("zqdev2", nullptr);
  const size_t sizes[] = {0, 5, 300};
  for (uint32_t i = 0; i < 3; ++i) dev.Complete(Container(100 + i, 0, BulkUrb(0x281, sizes[i])));

  std::vector<uint8_t> buffer(4096);
  DWORD got = 0;
  ASSERT_TRUE(api.GetCompleteUrb(buffer.data(), DWORD(buffer.size()), 54, &got));
  auto calls = dev.driver().calls();
  EXPECT_EQ(calls.back().code, 0x22200Bu);
  DWORD gap = 54;
  EXPECT_EQ(calls.back().in, Bytes(&gap, 4));
  size_t expected = 0;
  for (size_t s : sizes) expected += 54 + 24 + 128 + s;
  EXPECT_EQ(got, expected);
  int answers = 0;
  for (const auto& e : log.lines()) {
    if (e.text.find(u"Answer from device") != std::u16string::npos) ++answers;
  }
  EXPECT_EQ(answers, 3);

  // The same records with gap 0 are plain containers.
  for (uint32_t i = 0; i < 3; ++i) dev.Complete(Container(200 + i, 0, BulkUrb(0x281, sizes[i])));
  ASSERT_TRUE(api.GetCompleteUrb(buffer.data(), DWORD(buffer.size()), 0, &got));
  _urb_container_t view(buffer.data(), got);
  EXPECT_EQ(view.Count(), 3u);
  uint32_t irp = 200;
  for (const urb_container_header_t* h : view) {
    uint32_t id = h->irp_id;
    EXPECT_EQ(id, irp++);
  }
  const _URB_HEADER* urb = nullptr;
  const uint8_t* data = nullptr;
  size_t dataLength = 0;
  ASSERT_TRUE(view.GetFirstUrb(&urb, &data, &dataLength));
  EXPECT_EQ(urb->Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(urb) + 128);
  EXPECT_EQ(dataLength, 0u);
}

TEST(UsbApi, EmptyDrainFailsAndASmallBufferGivesMoreData) {
  kvtest::ScopedRoot root;
  LogCapture log(10);
  FakeSharingDevice dev(u"zqdev3");
  CZqUsbApi api("zqdev3", nullptr);
  std::vector<uint8_t> buffer(100);
  DWORD got = 123;
  EXPECT_FALSE(api.GetCompleteUrb(buffer.data(), DWORD(buffer.size()), 0, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(log.Contains(u"Answer from device"));

  dev.Complete(Container(1, 0, BulkUrb(0x281, 500)));
  SetLastError(0);
  EXPECT_FALSE(api.GetCompleteUrb(buffer.data(), DWORD(buffer.size()), 54, &got));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  EXPECT_TRUE(log.Contains(u"Getting complete urb{"));
}

TEST(UrbContainerView, CountsOnlyWholeRecordsAndFindsTheFirstUrb) {
  auto a = Container(1, 0, BulkUrb(0x281, 4));
  auto b = Container(2, 0, {}, 6, IOCTL_INTERNAL_USB_RESET_PORT);
  std::vector<uint8_t> buf = a;
  buf.insert(buf.end(), b.begin(), b.end());
  EXPECT_EQ(_urb_container_t(buf.data(), buf.size()).Count(), 2u);
  // A last record cut short is not counted.
  EXPECT_EQ(_urb_container_t(buf.data(), buf.size() - 1).Count(), 1u);
  EXPECT_EQ(_urb_container_t(buf.data(), a.size() - 1).Count(), 0u);
  EXPECT_EQ(_urb_container_t(nullptr, 100).Count(), 0u);

  // A reset-port record first gives no URB.
  std::vector<uint8_t> r = b;
  r.insert(r.end(), a.begin(), a.end());
  EXPECT_FALSE(_urb_container_t(r.data(), r.size()).GetFirstUrb(nullptr, nullptr, nullptr));
  // A URB Length beyond datasize gives none either.
  auto bad = Container(3, 0, BulkUrb(0x281, 0));
  uint16_t len = 200;
  std::memcpy(bad.data() + 24, &len, 2);
  EXPECT_FALSE(_urb_container_t(bad.data(), bad.size()).GetFirstUrb(nullptr, nullptr, nullptr));
}

TEST(UsbApi, SyncSubmitCarriesTheProcessIdAndReadsTheStatus) {
  kvtest::ScopedRoot root;
  FakeSharingDevice dev(u"zqdev4");
  dev.autoComplete = true;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CZqUsbApi api("zqdev4", ev);
  std::vector<uint8_t> buf(1024);
  size_t n = BuildGetDescriptorContainer(buf.data(), buf.size(), TRUE, 1, 0, 0, 18);
  ASSERT_EQ(n, 178u);
  EXPECT_TRUE(api.SyncSubmitUrb(buf.data(), DWORD(buf.size()), 5000));
  urb_container_header_t sent;
  std::memcpy(&sent, dev.lastSubmitted.data(), sizeof sent);
  EXPECT_EQ(sent.irp_id, GetCurrentProcessId());
  EXPECT_EQ(dev.lastSubmitted.size(), 178u);

  // The driver's calls succeed but the request failed.
  dev.autoStatus = 1;
  std::fill(buf.begin(), buf.end(), 0);
  BuildGetDescriptorContainer(buf.data(), buf.size(), TRUE, 1, 0, 0, 18);
  EXPECT_FALSE(api.SyncSubmitUrb(buf.data(), DWORD(buf.size()), 5000));
  CloseHandle(ev);
}

TEST(UsbApi, SyncSubmitDropsCompletionsItDidNotIssue) {
  kvtest::ScopedRoot root;
  LogCapture log(3);
  FakeSharingDevice dev(u"zqdev5");
  dev.autoComplete = true;
  dev.foreignFirst.push_back(Container(0x5555, 0, BulkUrb(0x281, 8)));
  CZqUsbApi api("zqdev5", nullptr);
  std::vector<uint8_t> buf(1024);
  BuildGetDescriptorContainer(buf.data(), buf.size(), TRUE, 2, 0, 0, 9);
  auto* h = reinterpret_cast<urb_container_header_t*>(buf.data());
  h->irp_id = 0x1234;
  EXPECT_TRUE(api.SyncSubmitUrb(buf.data(), DWORD(buf.size()), 5000));
  EXPECT_EQ(h->irp_id, 0x1234u);
  EXPECT_EQ(h->datasize, 136u + 9u);
  EXPECT_TRUE(log.Contains(u"dropped completion of another request (irp_id = 21845)"));
}

TEST(UsbApi, SyncSubmitTimeOutCancelsAndTakesTheCancelledRequestBack) {
  kvtest::ScopedRoot root;
  LogCapture log(3);
  FakeSharingDevice dev(u"zqdev6");
  CZqUsbApi api("zqdev6", nullptr);
  std::vector<uint8_t> buf(1024);
  BuildGetDescriptorContainer(buf.data(), buf.size(), TRUE, 1, 0, 0, 18);
  EXPECT_FALSE(api.SyncSubmitUrb(buf.data(), DWORD(buf.size()), 20));
  EXPECT_TRUE(log.Contains(u"SyncSubmitUrb: wait for completion of event failed."));
  std::vector<DWORD> codes;
  for (const auto& c : dev.driver().calls()) codes.push_back(c.code);
  EXPECT_EQ(codes, (std::vector<DWORD>{0x222004, 0x222003, 0x22200C, 0x22200B}));
  // Nothing is left for the next reader of this device.
  DWORD got = 0;
  EXPECT_FALSE(api.GetCompleteUrb(buf.data(), DWORD(buf.size()), 0, &got));
  EXPECT_EQ(got, 0u);
}

TEST(GetDescriptorContainer, SizesAndLayout) {
  EXPECT_EQ(BuildGetDescriptorContainer(nullptr, 0, TRUE, 2, 0, 0, 10), 170u);
  std::vector<uint8_t> buf(300, 0xCC);
  EXPECT_EQ(BuildGetDescriptorContainer(buf.data(), 169, TRUE, 2, 0, 0, 10), 0u);
  EXPECT_EQ(BuildGetDescriptorContainer(buf.data(), 300, TRUE, 2, 0, 0, 0), 0u);
  EXPECT_EQ(buf[0], 0xCC);  // nothing written

  ASSERT_EQ(BuildGetDescriptorContainer(buf.data(), 300, FALSE, 3, 2, 0x0409, 100), 260u);
  urb_container_header_t h;
  std::memcpy(&h, buf.data(), sizeof h);
  EXPECT_EQ(h.unit, 0u);
  EXPECT_EQ(h.flags, 6u);
  EXPECT_EQ(h.status, 0u);
  EXPECT_EQ(h.iocode, 0x220003u);
  EXPECT_EQ(h.irp_id, 0u);
  EXPECT_EQ(h.datasize, 236u);
  _URB_CONTROL_DESCRIPTOR_REQUEST u;
  std::memcpy(&u, buf.data() + 24, sizeof u);
  EXPECT_EQ(u.Hdr.Length, 136);
  EXPECT_EQ(u.Hdr.Function, 36);
  EXPECT_EQ(u.TransferBufferLength, 100u);
  int32_t low = int32_t(uint32_t(reinterpret_cast<uintptr_t>(buf.data() + 160)));
  EXPECT_EQ(u.TransferBuffer, uint64_t(int64_t(low)));
  EXPECT_EQ(u.TransferBufferMDL, 0u);
  EXPECT_EQ(u.UrbLink, 0u);
  EXPECT_EQ(u.Index, 2);
  EXPECT_EQ(u.DescriptorType, 3);
  EXPECT_EQ(u.LanguageId, 0x0409);
  // The rest of the URB and the data area are zero, not the caller's old bytes.
  EXPECT_EQ(u.Hdr.Status, 0u);
  EXPECT_EQ(u.hca.Reserved8[3], 0u);
  EXPECT_EQ(buf[259], 0);
  EXPECT_EQ(buf[260], 0xCC);
  ASSERT_EQ(BuildGetDescriptorContainer(buf.data(), 300, TRUE, 1, 0, 0, 18), 178u);
  std::memcpy(&u, buf.data() + 24, sizeof u);
  EXPECT_EQ(u.Hdr.Function, 11);
}

TEST(LoaderApi, AMissingLoaderThrows) {
  kvtest::ScopedRoot root;
  try {
    CZqUsbLoadApi api;
    ADD_FAILURE() << "no exception";
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    EXPECT_EQ(own->m_sSource, u"ZqUsbLoad");
    EXPECT_EQ(own->m_nLine, 78);
  }
}

TEST(UsbApi, OpenFailuresThrowWithTheirLocation) {
  kvtest::ScopedRoot root;
  LogCapture log(3);
  auto expectThrow = [](const char* link, int location) {
    try {
      CZqUsbApi api(link, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      EXPECT_EQ(own->m_sSource, u"ZqUsbApi");
      EXPECT_EQ(own->m_nLine, location);
    }
  };
  size_t before = pal::LiveHandleCount();
  expectThrow("nosuchdevice", 79);
  RecordingDriver refusing(u"zqrefuse", [](DWORD, const std::vector<uint8_t>&, uint8_t*, DWORD,
                                          DWORD*) { return DWORD(ERROR_GEN_FAILURE); });
  expectThrow("zqrefuse", 89);
  // Neither the device handle nor the event made for it is left open.
  EXPECT_EQ(pal::LiveHandleCount(), before);
  EXPECT_TRUE(log.Contains(u"VUSB_IOCTL_INITDRIVER failed."));
  EXPECT_TRUE(log.Contains(u"Initialization of USB api for device with symlink \\\\.\\zqrefuse."));
}

TEST(FileHandleHolder, OnlyInvalidHandleValueIsInvalid) {
  size_t before = pal::LiveHandleCount();
  {
    FileHandleHolder h;
    EXPECT_TRUE(h.IsInvalid());
    EXPECT_EQ(h.Get(), INVALID_HANDLE_VALUE);
    h.Close();  // nothing to close
    FileHandleHolder null(nullptr);
    EXPECT_TRUE(null.IsValid());

    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    h.Reset(a);
    h.Reset(a);  // the same value stays open
    EXPECT_TRUE(SetEvent(a));
    h.Reset(b);  // the old one is closed
    EXPECT_FALSE(SetEvent(a));
    EXPECT_TRUE(h.IsValid());
    h.Close();
    EXPECT_TRUE(h.IsInvalid());
    EXPECT_FALSE(SetEvent(b));
    h.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  // The destructor closed the last one.
  EXPECT_EQ(pal::LiveHandleCount(), before);
}

namespace {

// The tests' recording driver under the device namespace contract.
class RecordingDriverSubject : public kvtest::DeviceNamespaceSubject {
 public:
  bool Start(std::string*) override {
    driver_ = std::make_unique<RecordingDriver>(Name());
    return pal::IsDeviceRegistered(Name());
  }
  std::u16string Name() override { return u"zqContractRecording"; }
  DWORD Code() override { return 0x220003; }
  DWORD OutputSize() override { return 8; }
  bool Remove() override { return pal::UnregisterDevice(Name()) == ERROR_SUCCESS; }
  std::optional<DWORD> LastShare() override { return driver_->lastShare(); }

 private:
  std::unique_ptr<RecordingDriver> driver_;
};

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(RecordingDriver, DeviceNamespaceContract, RecordingDriverSubject);
}  // namespace kvtest
