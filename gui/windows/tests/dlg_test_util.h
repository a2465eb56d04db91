// Headless Qt for the dialog tests: one offscreen QApplication with the Fusion style per test
// process, a message sink that records instead of blocking, and screenshots.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QPixmap>
#include <QStyleFactory>
#include <QWidget>

#include "gui/windows/dlg_common.h"
#include "pal/testing/testing.h"

namespace dlgtest {

inline QApplication* App() {
  static QApplication* app = [] {
    // The windows' tests of the same program may have made the application already: one
    // QApplication per process.
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "dlg_test";
    static char* argv[] = {name, nullptr};
    auto* a = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    return a;
  }();
  return app;
}

struct Message {
  QString caption, text;
  QMessageBox::Icon icon;
};

// Records every message box of the dialogs while it lives.
class MessageRecorder {
 public:
  MessageRecorder() {
    dlg::SetMessageSink([this](QWidget*, const QString& c, const QString& t, QMessageBox::Icon i) {
      messages.push_back({c, t, i});
    });
  }
  ~MessageRecorder() { dlg::SetMessageSink(nullptr); }
  std::vector<Message> messages;
};

inline void Screenshot(QWidget* w, const std::string& name) {
  w->show();
  QApplication::processEvents();
  w->grab().save(QString::fromStdString(kvtest::ArtifactsDir() + "/" + name + ".png"));
}

// The window as a display with ratio device pixels per logical pixel shows it (text and
// icons drawn at that resolution), saved as name_at<ratio x 100>.png.
inline bool ScreenshotAtRatio(QWidget* w, const std::string& name, double ratio) {
  w->show();
  QApplication::processEvents();
  QPixmap pm(w->size() * ratio);
  pm.setDevicePixelRatio(ratio);
  pm.fill(w->palette().color(QPalette::Window));
  w->render(&pm);
  return pm.save(QString::fromStdString(kvtest::ArtifactsDir() + "/" + name + "_at" +
                                        std::to_string(static_cast<int>(ratio * 100)) + ".png"));
}

}  // namespace dlgtest
