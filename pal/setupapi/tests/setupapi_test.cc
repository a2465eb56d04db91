// The device setup backend slot and the cycle clocks.
#include "pal/setupapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pal/cycleclock.h"
#include "pal/sync.h"
#include "pal/testing/testing.h"

namespace {

// Checks the answers of the empty tree, the GUID texts, and both cycle clocks. The clock tests
// drive a worker thread through the stepped clock and swap the process-wide clock, putting a real
// one back at the end.
TEST(SetupApiTest, WithoutBackendTheTreeIsEmpty) {
  auto setup = pal::GetDeviceSetup();
  ASSERT_TRUE(setup);
  // Filled beforehand to show that the enumeration clears the list rather than leaving old
  // entries.
  std::vector<pal::DEVINST> nodes{1, 2};
  EXPECT_EQ(setup->EnumerateNodes(u"USB", &nodes), ERROR_SUCCESS);
  EXPECT_TRUE(nodes.empty());
  pal::DeviceNodeProperties props;
  EXPECT_EQ(setup->GetNodeProperties(1, &props), ERROR_NOT_FOUND);
  std::vector<std::u16string> paths;
  EXPECT_EQ(setup->GetInterfaces(pal::GUID_DEVINTERFACE_USB_HUB, u"", true, &paths), ERROR_SUCCESS);
  EXPECT_TRUE(paths.empty());
  DWORD v = 0;
  EXPECT_EQ(setup->GetDeviceRegistryDword(u"USB\\VID_1&PID_2\\3", u"ZqSubst", &v),
            ERROR_FILE_NOT_FOUND);
}

TEST(SetupApiTest, GuidTexts) {
  EXPECT_EQ(pal::GuidToString(pal::GUID_DEVINTERFACE_USB_HUB),
            u"{F18A0E88-C30C-11D0-8815-00A0C906BED8}");
  EXPECT_EQ(pal::GuidToLowerString(pal::GUID_DEVINTERFACE_ZQUSB_SHARED),
            u"{181e8159-044d-40aa-bc7d-3b5196129a10}");
}

TEST(CycleClockTest, SteppedClockRunsOneCycleAtATime) {
  kvtest::ScopedRoot root;
  auto clock = std::make_shared<pal::SteppedCycleClock>(5000);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> cycles{0};
  std::vector<DWORD> times;
  std::thread worker([&] {
    while (clock->WaitForNextCycle(stop, 1000) == WAIT_TIMEOUT) {
      times.push_back(clock->Now());
      ++cycles;
    }
  });
  // The worker must be waiting before the first step; with no release yet, no cycle may have run.
  ASSERT_TRUE(clock->WaitIdle());
  EXPECT_EQ(cycles.load(), 0);
  ASSERT_TRUE(clock->RunCycles(3));
  EXPECT_EQ(cycles.load(), 3);
  // Each cycle adds the period before it returns: 5000 + 1000 gives 6000 for the first. Reading
  // the plain vector here is sound because the worker went back through the clock's mutex after
  // its last push.
  EXPECT_EQ(times, (std::vector<DWORD>{6000, 7000, 8000}));
  clock->Advance(500);
  EXPECT_EQ(clock->Now(), 8500u);
  SetEvent(stop);
  worker.join();
  CloseHandle(stop);
}

TEST(CycleClockTest, RealClockEndsOnTheStopEvent) {
  kvtest::ScopedRoot root;
  auto clock = pal::GetCycleClock();
  // Created signalled, so the wait ends at once instead of after 60 seconds.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(clock->WaitForNextCycle(stop, 60000), WAIT_OBJECT_0);
  CloseHandle(stop);
  auto stepped = std::make_shared<pal::SteppedCycleClock>();
  auto previous = pal::SetCycleClock(stepped);
  EXPECT_EQ(pal::GetCycleClock(), stepped);
  pal::SetCycleClock(nullptr);
  EXPECT_NE(pal::GetCycleClock(), stepped);
}

}  // namespace
