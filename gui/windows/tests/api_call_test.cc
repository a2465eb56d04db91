// Calls of the API library for the window: they run on the worker while the window goes on
// (timers fire, painting and the service's events go on), user input is dropped meanwhile,
// and after the delay the window shows it waits; everything is restored afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui/windows/api_call.h"
#include "gui/windows/tests/frame_fixture.h"

namespace {

// A call that blocks until the test releases it (with a generous deadline of its own).
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  void Open() {
    {
      std::lock_guard<std::mutex> g(lock);
      open = true;
    }
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(lock);
    changed.wait_for(g, std::chrono::seconds(60), [this] { return open; });
  }
};

TEST(ApiCallTest, TheWindowGoesOnWhileTheServiceIsSlow) {
  TestApp();
  SetApiWaitIndicationDelay(20);
  QMainWindow window;
  auto* button = new QPushButton(QStringLiteral("OK"));
  window.setCentralWidget(button);
  window.menuBar()->addMenu(QStringLiteral("&Program"));
  window.show();
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });

  Gate gate;
  std::atomic<bool> onWorker{false};
  int ticks = 0;
  bool sawWait = false;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    ++ticks;
    EXPECT_TRUE(IsApiCallPending());
    // A click while the call runs is dropped, not queued for later.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &press);
    QApplication::sendEvent(button, &release);
    if (!sawWait && ticks >= 3 && !button->isEnabled() && !window.menuBar()->isEnabled() &&
        QApplication::overrideCursor() != nullptr) {
      sawWait = true;
      gate.Open();
    }
  });
  ticker.start(10);
  const auto ui = std::this_thread::get_id();
  const uint32_t result = RunApiCallFor(button, [&] {
    onWorker = std::this_thread::get_id() != ui;
    gate.Wait();
    return 42u;
  });
  ticker.stop();
  gate.Open();
  EXPECT_EQ(result, 42u);
  EXPECT_TRUE(onWorker.load());
  EXPECT_TRUE(sawWait);
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(IsApiCallPending());
  // Restored: the buttons and the cursor are the user's again, and clicks count.
  EXPECT_TRUE(button->isEnabled());
  EXPECT_TRUE(window.menuBar()->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  button->click();
  EXPECT_EQ(clicks, 1);
}

// A quick call shows no waiting at all, and a window disabled before stays disabled.
TEST(ApiCallTest, AQuickCallChangesNothingOnScreen) {
  TestApp();
  SetApiWaitIndicationDelay(60000);
  QWidget window;
  auto* off = new QPushButton(QStringLiteral("Off"), &window);
  off->setEnabled(false);
  EXPECT_EQ(RunApiCallFor(&window, [] { return 7u; }), 7u);
  EXPECT_FALSE(off->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// Off the user-interface thread the call runs in place.
TEST(ApiCallTest, OtherThreadsCallInPlace) {
  TestApp();
  std::thread::id ranOn;
  std::thread t([&] {
    RunApiCallFor(nullptr, [&] {
      ranOn = std::this_thread::get_id();
      return 0u;
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  });
  t.join();
}

}  // namespace
