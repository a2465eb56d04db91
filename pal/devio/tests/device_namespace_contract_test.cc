// The device namespace contract (pal/testing/device_namespace_contract.h) against a stand-in
// function driver, and the share mode a driver can now enforce.
#include "pal/testing/device_namespace_contract.h"

#include <cstring>
#include <mutex>

namespace {

// Copies as many bytes as both buffers allow and always succeeds, even when the output is shorter
// than the input.
class EchoFile : public pal::DeviceFile {
 public:
  DWORD DeviceControl(DWORD, const void* in, DWORD inLength, void* out, DWORD outLength,
                      DWORD* returned) override {
    const DWORD n = inLength < outLength ? inLength : outLength;
    // Both pointers may be null when the lengths are 0, and memcpy must not be given null even for
    // zero bytes.
    if (n) std::memcpy(out, in, n);
    *returned = n;
    return ERROR_SUCCESS;
  }
};

class FunctionDriverSubject : public kvtest::DeviceNamespaceSubject {
 public:
  bool Start(std::string*) override {
    // The lambda captures the shared state and not this, so the driver can still record opens if
    // something keeps it alive longer than the subject.
    auto state = state_;
    registration_ = pal::ScopedDeviceRegistration(
        Name(), pal::MakeDeviceDriver([state](DWORD, DWORD share, DWORD,
                                              std::shared_ptr<pal::DeviceFile>* file) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->share = share;
          *file = std::make_shared<EchoFile>();
          return DWORD(ERROR_SUCCESS);
        }));
    return registration_.status() == ERROR_SUCCESS;
  }
  std::u16string Name() override { return u"zqContractEcho"; }
  DWORD Code() override { return 0x222004; }
  std::vector<uint8_t> Input() override { return {1, 2, 3, 4}; }
  DWORD OutputSize() override { return 4; }
  bool Remove() override {
    // Move-assigning an empty registration unregisters the old name at once. Handles already open
    // keep their EchoFile.
    registration_ = pal::ScopedDeviceRegistration();
    return true;
  }
  std::optional<DWORD> LastShare() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Before the first open this returns the initial 0xFFFFFFFF, not an empty optional, so it
    // cannot be mistaken for an open that shared nothing (0).
    return state_->share;
  }

 private:
  struct State {
    std::mutex mutex;
    DWORD share = 0xFFFFFFFF;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  pal::ScopedDeviceRegistration registration_;
};

// A driver that lets a second opener in only when both share reading and writing.
TEST(DeviceNamespaceShareMode, ADriverCanRefuseASecondOpenerWithASharingViolation) {
  kvtest::ScopedRoot root;
  struct State {
    std::mutex mutex;
    // A weak pointer lets the driver see whether the file is still open without keeping it open. A
    // shared one would make every later exclusive open fail, even after CloseHandle.
    std::weak_ptr<pal::DeviceFile> open;
    DWORD openShare = 0;
  };
  auto state = std::make_shared<State>();
  constexpr DWORD kBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;
  pal::ScopedDeviceRegistration reg(
      u"zqContractExclusive",
      pal::MakeDeviceDriver([state](DWORD, DWORD share, DWORD, std::shared_ptr<pal::DeviceFile>* file) {
        std::lock_guard<std::mutex> lock(state->mutex);
        // With no live file the share mode is not looked at, so the first opener may ask for 0.
        // While one is live, both sides need read and write sharing (1 | 2 = 3): a first share of
        // 0 gives 0 & 3 = 0, so a second opener is refused whatever it offers.
        if (state->open.lock() && ((state->openShare & kBoth) != kBoth || (share & kBoth) != kBoth)) {
          return DWORD(ERROR_SHARING_VIOLATION);
        }
        *file = std::make_shared<EchoFile>();
        state->open = *file;
        // Keeping only the latest share mode is enough: an opener let in beside a live file had
        // both bits, and so did the one before it.
        state->openShare = share;
        return DWORD(ERROR_SUCCESS);
      }));
  ASSERT_EQ(reg.status(), ERROR_SUCCESS);
  const char16_t* path = u"\\\\.\\zqContractExclusive";
  HANDLE first = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // Clearing the last error first proves that the code checked below comes from the refused open.
  SetLastError(0);
  EXPECT_EQ(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, kBoth, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  // Closing the handle lets the weak pointer expire, and the shared opens that follow depend on
  // this.
  EXPECT_TRUE(CloseHandle(first));
  // Shared opens go together; an exclusive one then waits its turn.
  HANDLE a = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, kBoth, nullptr, OPEN_EXISTING, 0, nullptr);
  HANDLE b = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, kBoth, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_NE(b, INVALID_HANDLE_VALUE);
  // Here the refusal comes from the newcomer's share of 0, the other half of the driver's
  // condition; the holders do share both.
  EXPECT_EQ(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(a);
  CloseHandle(b);
}

}  // namespace

namespace kvtest {
INSTANTIATE_TYPED_TEST_SUITE_P(FunctionDriver, DeviceNamespaceContract, FunctionDriverSubject);
}  // namespace kvtest
