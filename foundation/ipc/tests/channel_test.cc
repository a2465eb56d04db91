// Channels over a real pipe: framing, the read buffer, close paths, cancel, the send cap.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "foundation/ipc/channel.h"
#include "foundation/ipc/tests/ipc_test_util.h"

namespace {

using ipctest::Bytes;
using ipctest::Frame;

// Records what a channel reports. The announced count and sizes grow with each OnData call,
// messages only when Receive succeeds, so a difference between them shows messages that were
// announced but not taken. Tests wait on signal for these fields to reach the expected state.
class TestChannel : public CChannel {
 public:
  TestChannel(CConnection* c, DWORD maxFrame = kDefaultMaxFrameSize,
              ULONGLONG maxSend = kDefaultMaxSendQueueBytes, std::function<void(TestChannel*)> onFirst = {})
      : CChannel(c, maxFrame, maxSend), onFirst_(std::move(onFirst)) {
    // Started in the constructor body, once the hook and the recording fields are built, because
    // OnData uses them from another thread.
    StartThreads();
  }
  ~TestChannel() override {
    // As every channel class does: the drain thread calls Write through this object's
    // virtual table, so it ends before the base destructor rewrites that.
    CTransferBuffer::Stop(true);
    Shutdown();
  }

  void OnData(DWORD size) override {
    bool first = false;
    {
      std::lock_guard<std::mutex> g(signal.mutex());
      first = announced++ == 0;
      sizes.push_back(size);
    }
    // The hook runs outside the lock: it may block for a long time, and the test thread needs the
    // same mutex to look at the fields.
    if (first && onFirst_) onFirst_(this);
    BYTE* data = nullptr;
    DWORD n = 0;
    if (Receive(&data, &n)) {
      std::vector<BYTE> v(data, data + n);
      // Receive hands over a malloc block, so it is freed here after the copy.
      free(data);
      signal.Notify([&] { messages.push_back(std::move(v)); });
    }
  }
  bool OnClosed() override {
    signal.Notify([&] { ++closedCalls; });
    return true;
  }
  size_t MessageCount() {
    std::lock_guard<std::mutex> g(signal.mutex());
    return messages.size();
  }

  ipctest::Signal signal;
  int announced = 0;
  std::vector<DWORD> sizes;
  std::vector<std::vector<BYTE>> messages;
  int closedCalls = 0;

 private:
  std::function<void(TestChannel*)> onFirst_;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Restored for each test, because an inherited "ignore" setting would hide the signal.
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test
    HANDLE s, c;
    ipctest::MakePipePair(u"chan", &s, &c);
    serverHandle_ = s;
    peer_ = std::make_unique<ipctest::RawEnd>(c);
  }
  // The channel owns the server end.
  std::unique_ptr<TestChannel> MakeChannel(DWORD maxFrame = CChannel::kDefaultMaxFrameSize,
                                           ULONGLONG maxSend = CChannel::kDefaultMaxSendQueueBytes,
                                           std::function<void(TestChannel*)> onFirst = {}) {
    auto* conn = new CPipeConnection(&owner_, serverHandle_);
    // The handle now belongs to the connection, so MakeChannel works once per test; a second
    // channel needs a pipe pair of its own.
    serverHandle_ = nullptr;
    return std::make_unique<TestChannel>(conn, maxFrame, maxSend, std::move(onFirst));
  }

  kvtest::ScopedRoot root_;
  // The channel is a local of the test body and goes before the fixture's members, so the owner is
  // still there when the connection is released.
  ipctest::RecordingOwner owner_;
  HANDLE serverHandle_ = nullptr;
  std::unique_ptr<ipctest::RawEnd> peer_;
};

// With a 4-byte length before each body, the first write carries 9 + 11 + 4 = 24 bytes, so the
// reader must split one read into several frames. The last frame takes 12 writes of one byte,
// which cuts through its length as well as its body.
TEST_F(ChannelTest, FramesArriveWhole) {
  auto ch = MakeChannel();
  // Two frames in one write, then a zero-length frame, then a frame one byte at a time.
  std::vector<BYTE> two = Frame(Bytes("first"));
  auto second = Frame(Bytes("second!"));
  two.insert(two.end(), second.begin(), second.end());
  auto empty = Frame({});
  two.insert(two.end(), empty.begin(), empty.end());
  ASSERT_EQ(peer_->Write(two), ERROR_SUCCESS);
  for (BYTE b : Frame(Bytes("bytewise"))) ASSERT_EQ(peer_->Write(&b, 1), ERROR_SUCCESS);
  ASSERT_TRUE(ch->signal.WaitFor([&] { return ch->messages.size() >= 3; }));
  EXPECT_EQ(ch->messages[0], Bytes("first"));
  EXPECT_EQ(ch->messages[1], Bytes("second!"));
  EXPECT_EQ(ch->messages[2], Bytes("bytewise"));
  EXPECT_EQ(ch->sizes, (std::vector<DWORD>{5, 7, 8}));  // nothing announced for the empty one
  EXPECT_EQ(ch->ReadBufferGrowths(), 0u);
}

// The first 3000-byte frame enlarges the buffer to exactly its size and the second one fits, hence
// one growth for two frames.
TEST_F(ChannelTest, LargeFrameGrowsTheReadBufferOnce) {
  auto ch = MakeChannel();
  std::vector<BYTE> big(3000, 0x5A);
  ASSERT_EQ(peer_->Write(Frame(big)), ERROR_SUCCESS);
  ASSERT_EQ(peer_->Write(Frame(big)), ERROR_SUCCESS);
  ASSERT_TRUE(ch->signal.WaitFor([&] { return ch->messages.size() >= 2; }));
  EXPECT_EQ(ch->messages[1], big);
  EXPECT_EQ(ch->ReadBufferGrowths(), 1u);
  EXPECT_EQ(ch->ReadBufferCapacity(), 3000u);
  // A very large frame is taken whole, and the buffer goes back to its first size after it.
  std::vector<BYTE> huge(200000, 0x33);
  ASSERT_EQ(peer_->Write(Frame(huge)), ERROR_SUCCESS);
  ASSERT_TRUE(ch->signal.WaitFor([&] { return ch->messages.size() >= 3; }));
  EXPECT_EQ(ch->messages[2], huge);
  // Polled, since the buffer may shrink only after the message has been delivered.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ch->ReadBufferCapacity() == CChannel::kInitialReadBuffer; }));
}

TEST_F(ChannelTest, FrameOverTheLimitClosesOnlyThatChannel) {
  auto ch = MakeChannel(4096);
  // A second channel on a pipe of its own keeps working.
  HANDLE s2, c2;
  ipctest::MakePipePair(u"other", &s2, &c2);
  ipctest::RecordingOwner owner2;
  ipctest::RawEnd peer2(c2);
  auto other = std::make_unique<TestChannel>(new CPipeConnection(&owner2, s2), 4096);

  ASSERT_EQ(peer_->Write(Frame(Bytes("ok"))), ERROR_SUCCESS);
  DWORD announced = 0xFFFFFFF0u;  // a hostile length: must not be allocated
  // Only the length is sent, 4294967280 against a limit of 4096, and no body follows. The channel
  // must therefore close on the length alone instead of waiting for the rest.
  ASSERT_EQ(peer_->Write(&announced, 4), ERROR_SUCCESS);
  ASSERT_TRUE(ch->signal.WaitFor([&] { return ch->closedCalls == 1; }));
  EXPECT_EQ(ch->messages.size(), 1u);
  EXPECT_TRUE(ch->IsClosed());
  EXPECT_TRUE(owner_.signal.WaitFor([&] { return owner_.closed.size() == 1; }));

  ASSERT_EQ(peer2.Write(Frame(Bytes("still here"))), ERROR_SUCCESS);
  ASSERT_TRUE(other->signal.WaitFor([&] { return other->messages.size() == 1; }));
  EXPECT_FALSE(other->IsClosed());
}

TEST_F(ChannelTest, PeerGoneAfterThreeMessagesDeliversAllThenClosesOnce) {
  // Declared before the channel, so that they outlive the threads that use them through the hook.
  ipctest::Signal gate;
  bool open = false;
  // The hook holds the dispatch thread inside the first OnData. Messages two and three are thus
  // still undelivered when the pipe ends, and the test shows that they are delivered all the same.
  auto ch = MakeChannel(CChannel::kDefaultMaxFrameSize, CChannel::kDefaultMaxSendQueueBytes,
                        [&](TestChannel*) { gate.WaitFor([&] { return open; }); });
  for (const char* m : {"one", "two", "three"}) ASSERT_EQ(peer_->Write(Frame(Bytes(m))), ERROR_SUCCESS);
  peer_->CloseEnd();
  // The channel learns of the end while the first message is still being handled.
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ch->IsClosed(); }));
  gate.Notify([&] { open = true; });
  ASSERT_TRUE(ch->signal.WaitFor([&] { return ch->closedCalls == 1 && ch->messages.size() == 3; }));
  EXPECT_EQ(ch->messages[2], Bytes("three"));
  ASSERT_TRUE(owner_.signal.WaitFor([&] { return owner_.closed.size() == 1; }));
  // Checked again after the owner's release, when a second OnClosed would show.
  EXPECT_EQ(ch->closedCalls, 1);
  // Posting to a closed channel fails; a write without the connection writes nothing.
  EXPECT_EQ(ipctest::ThrownCode([&] { ch->Post("x", 1); }), ERROR_CONNECTION_ABORTED);
  EXPECT_EQ(ch->Write("x", 1, true), 0u);
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ch->Stop(); }));
}

// Unlike the loss of the peer, a local Close discards what is still waiting. It is called from the
// dispatch thread itself, inside the first OnData, so closing must not wait for that thread.
TEST_F(ChannelTest, LocalCloseDropsQueuedMessagesAndSkipsOnClosed) {
  auto ch = MakeChannel(CChannel::kDefaultMaxFrameSize, CChannel::kDefaultMaxSendQueueBytes,
                        [](TestChannel* self) { self->Close(); });
  for (const char* m : {"one", "two", "three"}) ASSERT_EQ(peer_->Write(Frame(Bytes(m))), ERROR_SUCCESS);
  ASSERT_TRUE(owner_.signal.WaitFor([&] { return owner_.closed.size() == 1; }));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ch->Stop(); }));
  EXPECT_EQ(ch->announced, 1);  // only the one being handled when Close came
  EXPECT_EQ(ch->closedCalls, 0);
}

TEST_F(ChannelTest, PostedMessagesReachThePeerAsFrames) {
  auto ch = MakeChannel();
  std::vector<BYTE> big(100000);
  // The values repeat every 256 bytes, so big[257] is 1; a piece put in the wrong place would
  // normally break the pattern.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i);
  ch->Post("hello", 5);
  ch->Post("", 0);  // nothing goes out for an empty message
  ch->Post(big.data(), big.size());
  ch->SendNow("now", 3);
  std::vector<BYTE> got;
  // Three reads for four sends: had the empty Post produced a frame, it would take one of these
  // places and match none of the orders below.
  ASSERT_EQ(peer_->ReadFrame(&got), ERROR_SUCCESS);
  std::vector<std::vector<BYTE>> frames{got};
  ASSERT_EQ(peer_->ReadFrame(&got), ERROR_SUCCESS);
  frames.push_back(got);
  ASSERT_EQ(peer_->ReadFrame(&got), ERROR_SUCCESS);
  frames.push_back(got);
  // SendNow may overtake the queue but never splits a frame.
  std::vector<std::vector<BYTE>> expectA{Bytes("hello"), big, Bytes("now")};
  std::vector<std::vector<BYTE>> expectB{Bytes("now"), Bytes("hello"), big};
  std::vector<std::vector<BYTE>> expectC{Bytes("hello"), Bytes("now"), big};
  EXPECT_TRUE(frames == expectA || frames == expectB || frames == expectC);
}

TEST_F(ChannelTest, WriterBlockedOnAPeerThatNeverReadsIsCancelled) {
  auto ch = MakeChannel();
  std::vector<BYTE> big(8 << 20, 1);
  ch->Post(big.data(), big.size());  // the drain thread blocks: the peer reads nothing
  // The 8 MiB write cannot finish while nobody reads, so Close has to cancel it. Otherwise the
  // drain thread would stay blocked and Stop would not come to report true.
  ch->Close();
  ASSERT_TRUE(owner_.signal.WaitFor([&] { return owner_.closed.size() == 1; }));
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ch->Stop(); }));
}

TEST_F(ChannelTest, SendQueueOverItsCapFailsAndCloses) {
  auto ch = MakeChannel(CChannel::kDefaultMaxFrameSize, 1 << 20);
  std::vector<BYTE> chunk(64 * 1024, 2);
  DWORD code = 0;
  // The cap of 1048576 bytes equals 16 chunks of 65536. The 200 attempts leave ample room for what
  // the pipe and the drain thread take out meanwhile, and the loop ends at the first failed Post.
  for (int i = 0; i < 200 && code == 0; ++i) code = ipctest::ThrownCode([&] { ch->Post(chunk.data(), chunk.size()); });
  EXPECT_EQ(code, ERROR_CONNECTION_ABORTED);
  EXPECT_TRUE(ch->IsClosed());
  // Closing for the cap does report OnClosed, unlike a local Close.
  ASSERT_TRUE(ch->signal.WaitFor([&] { return ch->closedCalls == 1; }));
  ASSERT_TRUE(owner_.signal.WaitFor([&] { return owner_.closed.size() == 1; }));
}

TEST_F(ChannelTest, WritingToAGonePeerClosesWithoutSigpipe) {
  auto ch = MakeChannel();
  peer_->CloseEnd();
  std::vector<BYTE> chunk(64 * 1024, 3);
  for (int i = 0; i < 100 && !ch->IsClosed(); ++i)
    ipctest::ThrownCode([&] { ch->Post(chunk.data(), chunk.size()); });
  ASSERT_TRUE(kvtest::WaitUntil([&] { return ch->IsClosed(); }));
  ASSERT_TRUE(ch->signal.WaitFor([&] { return ch->closedCalls == 1; }));
}

TEST_F(ChannelTest, StopThenShutdownDoesNotWait) {
  auto ch = MakeChannel();
  ch->Stop();
  // Stop can be called repeatedly; it is polled until it reports true, and only then is Shutdown
  // called.
  EXPECT_TRUE(kvtest::WaitUntil([&] { return ch->Stop(); }));
  ch->Shutdown();
  EXPECT_EQ(owner_.ClosedCount(), 1u);  // the connection was released once
}

TEST_F(ChannelTest, MessageTheHandlerCannotTakeClosesTheChannel) {
  struct Refusing : TestChannel {
    using TestChannel::TestChannel;
    // The message is never received, so it stays pending after OnData returns. The channel must
    // close then, or it would announce the same message for ever.
    void OnData(DWORD size) override { signal.Notify([&] { ++announced; }); }
  };
  auto* conn = new CPipeConnection(&owner_, serverHandle_);
  serverHandle_ = nullptr;
  auto ch = std::make_unique<Refusing>(conn);
  ASSERT_EQ(peer_->Write(Frame(Bytes("unwanted"))), ERROR_SUCCESS);
  ASSERT_TRUE(owner_.signal.WaitFor([&] { return owner_.closed.size() == 1; }));
  EXPECT_EQ(ch->announced, 1);  // announced once, not again and again
}

TEST(ChannelConstruction, RefusesBadArguments) {
  ipctest::RecordingOwner owner;
  EXPECT_EQ(ipctest::ThrownCode([] { CPipeConnection c(nullptr, INVALID_HANDLE_VALUE); }), ERROR_INVALID_PARAMETER);
  // The owner is valid here, so the handle alone must cause the refusal; the case above has both
  // arguments wrong.
  EXPECT_EQ(ipctest::ThrownCode([&] { CPipeConnection c(&owner, INVALID_HANDLE_VALUE); }), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ipctest::ThrownCode([] { TestChannel c(nullptr); }), ERROR_INVALID_PARAMETER);
}

}  // namespace
