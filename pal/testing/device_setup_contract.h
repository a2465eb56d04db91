// One contract for every implementation of pal::IDeviceSetup (pal/setupapi.h): what the
// header promises, checked the same way against the empty tree, the simulated world, the
// system backend and the test fakes. An implementation joins by a subject class and one line:
//
//   class MySubject : public kvtest::DeviceSetupSubject { ... };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Mine, DeviceSetupContract, MySubject);
//
// A promise the implementation has nothing to show for (no devices, no notifications) is
// skipped with the reason, never passed silently.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pal/setupapi.h"
#include "pal/testing/testing.h"
#include "pal/text.h"

namespace kvtest {

class DeviceSetupSubject {
 public:
  virtual ~DeviceSetupSubject() = default;
  // Builds the implementation (and whatever stands behind it); false with the reason when it
  // cannot run here.
  virtual bool Start(std::string* why) = 0;
  virtual pal::IDeviceSetup& Setup() = 0;
  // A device that the subject can take away and bring back: its instance id, or empty when
  // the implementation holds no devices.
  virtual std::u16string DeviceId() { return u""; }
  // Takes the device away (unplugged: a phantom node) and brings the same device back.
  virtual void Unplug() {}
  virtual void Replug() {}
  // Makes the implementation send one notification of NotifyClass (from any thread); false
  // when it never notifies.
  virtual bool Notify() { return false; }
  virtual GUID NotifyClass() { return pal::GUID_DEVINTERFACE_USB_DEVICE; }
};

// An interface class no implementation knows.
constexpr GUID kContractUnknownClass = {
    0x0BADC0DE, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

template <class S>
class DeviceSetupContract : public ::testing::Test {
 protected:
  void SetUp() override {
    subject_ = std::make_unique<S>();
    std::string why;
    if (!subject_->Start(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override { subject_.reset(); }

  pal::IDeviceSetup& setup() { return subject_->Setup(); }

  // The node of an instance id, 0 when there is none.
  pal::DEVINST Locate(const std::u16string& id) {
    pal::DEVINST node = 0;
    return setup().LocateNode(id, &node) == ERROR_SUCCESS ? node : 0;
  }
  bool Present(pal::DEVINST node) {
    pal::DeviceNodeProperties p;
    return setup().GetNodeProperties(node, &p) == ERROR_SUCCESS && p.present;
  }
  static std::u16string Lower(std::u16string s) {
    for (char16_t& c : s) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    }
    return s;
  }

  ScopedRoot root_;
  std::unique_ptr<S> subject_;
};

TYPED_TEST_SUITE_P(DeviceSetupContract);

// Every lookup by an unknown node or instance id fails with ERROR_NOT_FOUND.
TYPED_TEST_P(DeviceSetupContract, UnknownNodesAndIdsAreNotFound) {
  std::vector<pal::DEVINST> nodes;
  ASSERT_EQ(this->setup().EnumerateNodes(u"", &nodes), ERROR_SUCCESS);
  pal::DEVINST unknown = 0x10000;
  for (pal::DEVINST n : nodes) unknown = std::max(unknown, n + 0x10000);
  pal::DeviceNodeProperties props;
  EXPECT_EQ(this->setup().GetNodeProperties(unknown, &props), DWORD(ERROR_NOT_FOUND));
  pal::DEVINST parent = 0;
  EXPECT_EQ(this->setup().GetParent(unknown, &parent), DWORD(ERROR_NOT_FOUND));
  std::u16string id;
  EXPECT_EQ(this->setup().GetInstanceId(unknown, &id), DWORD(ERROR_NOT_FOUND));
  const std::u16string noSuch = u"USB\\VID_FFFF&PID_FFFE\\NO-SUCH-NODE";
  pal::DEVINST node = 0;
  EXPECT_EQ(this->setup().LocateNode(noSuch, &node), DWORD(ERROR_NOT_FOUND));
  std::vector<std::u16string> paths;
  EXPECT_EQ(this->setup().GetInterfaces(pal::GUID_DEVINTERFACE_USB_DEVICE, noSuch, false, &paths),
            DWORD(ERROR_NOT_FOUND));
}

// No interface of a class is a successful, empty answer (not an error), and what the list
// held before is gone.
TYPED_TEST_P(DeviceSetupContract, AnEmptyInterfaceListIsASuccess) {
  std::vector<std::u16string> paths = {u"left over"};
  EXPECT_EQ(this->setup().GetInterfaces(kContractUnknownClass, u"", false, &paths),
            DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(paths.empty());
  const std::u16string id = this->subject_->DeviceId();
  if (id.empty()) GTEST_SKIP() << "no devices: only the whole tree is asked";
  paths = {u"left over"};
  EXPECT_EQ(this->setup().GetInterfaces(kContractUnknownClass, id, false, &paths),
            DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(paths.empty());
}

// Every listed node answers its own lookups consistently: its instance id (found again
// without regard to case), its properties and its parent.
TYPED_TEST_P(DeviceSetupContract, ListedNodesAnswerTheirLookups) {
  std::vector<pal::DEVINST> nodes;
  ASSERT_EQ(this->setup().EnumerateNodes(u"", &nodes), ERROR_SUCCESS);
  if (nodes.empty()) GTEST_SKIP() << "no nodes";
  for (pal::DEVINST n : nodes) {
    pal::DeviceNodeProperties p;
    ASSERT_EQ(this->setup().GetNodeProperties(n, &p), DWORD(ERROR_SUCCESS)) << n;
    EXPECT_EQ(p.devInst, n);
    std::u16string id;
    ASSERT_EQ(this->setup().GetInstanceId(n, &id), DWORD(ERROR_SUCCESS)) << n;
    EXPECT_EQ(id, p.instanceId);
    EXPECT_EQ(this->Locate(this->Lower(id)), n) << PalUtf16ToUtf8(id);
    pal::DEVINST parent = 0;
    const DWORD r = this->setup().GetParent(n, &parent);
    if (p.parent == 0) {
      EXPECT_EQ(r, DWORD(ERROR_NOT_FOUND)) << PalUtf16ToUtf8(id);
    } else {
      EXPECT_EQ(r, DWORD(ERROR_SUCCESS)) << PalUtf16ToUtf8(id);
      EXPECT_EQ(parent, p.parent) << PalUtf16ToUtf8(id);
    }
    if (!p.present) {
      EXPECT_TRUE(p.pdoName.empty()) << PalUtf16ToUtf8(id);
    }
    // An enumerator keeps exactly the nodes whose id begins with it and a backslash.
    const std::u16string enumerator = id.substr(0, id.find(u'\\'));
    std::vector<pal::DEVINST> some;
    ASSERT_EQ(this->setup().EnumerateNodes(enumerator, &some), DWORD(ERROR_SUCCESS));
    EXPECT_NE(std::find(some.begin(), some.end(), n), some.end()) << PalUtf16ToUtf8(id);
  }
}

// An unplugged device's node stays listed under the same DEVINST, not present, with no
// device object and no present interfaces; plugged again it is the same node.
TYPED_TEST_P(DeviceSetupContract, APhantomNodeKeepsItsDevinst) {
  const std::u16string id = this->subject_->DeviceId();
  if (id.empty()) GTEST_SKIP() << "no devices to unplug";
  const pal::DEVINST node = this->Locate(id);
  ASSERT_NE(node, 0u) << PalUtf16ToUtf8(id);
  ASSERT_TRUE(this->Present(node));

  this->subject_->Unplug();
  ASSERT_TRUE(WaitUntil([&] { return !this->Present(node); }));
  EXPECT_EQ(this->Locate(id), node);
  std::vector<pal::DEVINST> nodes;
  ASSERT_EQ(this->setup().EnumerateNodes(u"", &nodes), ERROR_SUCCESS);
  EXPECT_NE(std::find(nodes.begin(), nodes.end(), node), nodes.end());
  pal::DeviceNodeProperties p;
  ASSERT_EQ(this->setup().GetNodeProperties(node, &p), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(p.devInst, node);
  EXPECT_EQ(p.instanceId, id);
  EXPECT_TRUE(p.pdoName.empty());
  std::vector<std::u16string> paths = {u"left over"};
  EXPECT_EQ(this->setup().GetInterfaces(pal::GUID_DEVINTERFACE_USB_DEVICE, id, true, &paths),
            DWORD(ERROR_SUCCESS));
  EXPECT_TRUE(paths.empty());

  this->subject_->Replug();
  ASSERT_TRUE(WaitUntil([&] { return this->Present(node); }));
  EXPECT_EQ(this->Locate(id), node);
}

// Once UnregisterNotification returns, the callback is not running and never runs again,
// while the implementation keeps notifying.
TYPED_TEST_P(DeviceSetupContract, NoCallbackAfterUnregisterReturns) {
  struct Shared {
    std::atomic<int> calls{0}, inside{0}, late{0};
    std::atomic<bool> unregistered{false};
  };
  auto shared = std::make_shared<Shared>();
  DWORD cookie = 0;
  ASSERT_EQ(this->setup().RegisterNotification(
                this->subject_->NotifyClass(),
                [shared](DWORD, const GUID&, const std::u16string&) {
                  ++shared->inside;
                  if (shared->unregistered) ++shared->late;
                  // Long enough for the unregistration to arrive while a call runs.
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  ++shared->calls;
                  --shared->inside;
                },
                &cookie),
            DWORD(ERROR_SUCCESS));
  if (!this->subject_->Notify()) {
    this->setup().UnregisterNotification(cookie);
    GTEST_SKIP() << "never notifies";
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread churn([&] {
    while (!stop) {
      if (this->subject_->Notify()) ++sent;
    }
  });
  const bool called = WaitUntil([&] { return shared->calls > 0; });
  this->setup().UnregisterNotification(cookie);
  const int insideAtReturn = shared->inside;
  shared->unregistered = true;
  // Go on notifying for a while after the unregistration.
  const int sentAtReturn = sent;
  WaitUntil([&] { return sent >= sentAtReturn + 4; });
  stop = true;
  churn.join();
  EXPECT_TRUE(called) << "no notification arrived";
  EXPECT_EQ(insideAtReturn, 0);
  EXPECT_EQ(shared->late.load(), 0);
}

REGISTER_TYPED_TEST_SUITE_P(DeviceSetupContract, UnknownNodesAndIdsAreNotFound,
                            AnEmptyInterfaceListIsASuccess, ListedNodesAnswerTheirLookups,
                            APhantomNodeKeepsItsDevinst, NoCallbackAfterUnregisterReturns);

}  // namespace kvtest
