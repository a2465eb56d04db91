#include "gui/windows/api_call.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMenuBar>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "gui/app/api_worker.h"

namespace {

std::atomic<int> g_nDelayMs{300};
int g_nPending = 0;  // user-interface thread only

// Drops user input to every window of the console while a call is pending.
class CInputBlocker : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::Wheel:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
        return true;
      case QEvent::Close:
        // A window closed under a running call would pull its data away from the caller.
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
          event->ignore();
          return true;
        }
        return false;
      default:
        return false;
    }
  }
};

// Shows the waiting: busy cursor, owner's buttons and menu bar disabled; undone on destruction.
class CWaitIndication {
 public:
  explicit CWaitIndication(QWidget* owner) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QWidget* window = owner ? owner->window() : nullptr;
    if (!window) return;
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
      Disable(b);
    for (QMenuBar* m : window->findChildren<QMenuBar*>()) Disable(m);
  }
  ~CWaitIndication() {
    for (const QPointer<QWidget>& w : m_disabled)
      if (w) w->setEnabled(true);
    QApplication::restoreOverrideCursor();
  }

 private:
  void Disable(QWidget* w) {
    if (!w->isEnabled()) return;
    w->setEnabled(false);
    m_disabled.emplace_back(w);
  }
  std::vector<QPointer<QWidget>> m_disabled;
};

struct PendingCall {
  std::mutex lock;
  bool done = false;  // lock
  uint32_t result = 0;
};

}  // namespace

void SetApiWaitIndicationDelay(int ms) { g_nDelayMs.store(ms); }
bool IsApiCallPending() { return g_nPending > 0; }

uint32_t RunApiCallFor(QWidget* owner, const std::function<uint32_t()>& call) {
  if (!qApp || QThread::currentThread() != qApp->thread() ||
      CApiWorker::Instance().IsWorkerThread())
    return call();

  auto pending = std::make_shared<PendingCall>();
  QEventLoop loop;
  QEventLoop* loopRef = &loop;
  // The call is waited for below, so the reference to it stays good while the job runs.
  const std::function<uint32_t()>* callRef = &call;
  CApiWorker::Instance().Post([pending, callRef, loopRef] {
    const uint32_t r = (*callRef)();
    std::lock_guard<std::mutex> g(pending->lock);
    // Posted to the loop object (safe from this thread) while it surely lives: the waiting
    // side leaves, and the loop goes, only once it has seen done, which is set after this.
    QMetaObject::invokeMethod(loopRef, "quit", Qt::QueuedConnection);
    pending->result = r;
    pending->done = true;
  });

  CInputBlocker blocker;
  qApp->installEventFilter(&blocker);
  ++g_nPending;
  std::unique_ptr<CWaitIndication> indication;
  QPointer<QWidget> ownerRef(owner);
  QTimer delay;
  delay.setSingleShot(true);
  QObject::connect(&delay, &QTimer::timeout, &loop,
                   [&] { indication = std::make_unique<CWaitIndication>(ownerRef.data()); });
  delay.start(g_nDelayMs.load());
  for (;;) {
    {
      std::lock_guard<std::mutex> g(pending->lock);
      if (pending->done) break;
    }
    loop.exec();
  }
  delay.stop();
  indication.reset();
  --g_nPending;
  qApp->removeEventFilter(&blocker);
  std::lock_guard<std::mutex> g(pending->lock);
  return pending->result;
}
