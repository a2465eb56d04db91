// kelvardgui: the desktop console of the USB sharing service.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gui/windows/device_list_view.h"
#include "gui/windows/dlg_sheets.h"
#include "gui/windows/gui_app.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_visual_manager.h"
#include "gui/windows/main_frame.h"
#include "gui/windows/message_box.h"

namespace {

// SIGTERM (the session ends, `kill`) and SIGINT (Ctrl+C) close the console as its Exit command
// does: the handler only writes to a pipe that the user-interface loop watches, so the frame
// closes on the user-interface thread, the instance socket is removed and the exit code is 0.
int g_exitPipe[2] = {-1, -1};

void OnExitSignal(int) {
  const int saved = errno;
  const char byte = 1;
  if (write(g_exitPipe[1], &byte, 1) < 0) {
    // The pipe is full: an exit is already pending.
  }
  errno = saved;
}

// Installed before the instance socket exists, so a signal can never find the console with
// its socket made and no handler yet; one that comes early waits in the pipe.
void CatchExitSignals() {
  if (pipe2(g_exitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

std::vector<std::u16string> ArgsOf(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(U16(QString::fromLocal8Bit(argv[i])));
  return args;
}

// The usage on standard output; a failed write (a full disk, a closed pipe) is an error.
int PrintUsage() {
  if (std::fputs(GuiCommandLine::Usage(), stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  std::fprintf(stderr, "kelvardgui: cannot write the usage: %s\n", std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the toolkit starts: the usage needs no display.
  if (GuiCommandLine(ArgsOf(argc, argv)).HelpAsked()) return PrintUsage();
  QApplication qapp(argc, argv);
  // The toolkit has taken its own options off argv: whatever is left must be ours.
  const GuiCommandLine cmd(ArgsOf(argc, argv));
  if (cmd.HasUnknownArgument()) {
    std::fprintf(stderr, "kelvardgui: unknown option '%s'\n",
                 Q16(cmd.UnknownArgument()).toLocal8Bit().constData());
    std::fputs(GuiCommandLine::Usage(), stderr);
    return 2;
  }
  CatchExitSignals();
  InstallVisualManager();
  // Closing the frame ends the loop even when it was never shown ("/exit" to a hidden one).
  QApplication::setQuitOnLastWindowClosed(false);
  CShellApp app{cmd};
  // The dialogs register themselves as the frame's factory; it outlives the frame.
  CDlgFactory dialogs;
  dialogs.m_deviceText = [&app](ULONGLONG location) {
    return app.Model() ? app.Model()->GetDeviceText(location) : std::u16string();
  };
  if (!app.InitInstance()) {
    const std::u16string error = app.StartError();
    app.ExitInstance();
    if (error.empty()) {
      // Another instance, "/exit", "/noupdate": done. Started from a terminal, a start that
      // only woke the running console says so: nothing else shows that it did anything.
      if (!app.StartNote().empty() && isatty(STDERR_FILENO))
        std::fprintf(stderr, "kelvardgui: %s\n", Q16(app.StartNote()).toLocal8Bit().constData());
      return 0;
    }
    const QString text = GuiText(kIdsCannotStart).arg(Q16(error));
    std::fprintf(stderr, "kelvardgui: %s\n", text.toLocal8Bit().constData());
    // A box only where someone can see it and close it.
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
      GuiMessageBoxRequest r;
      r.text = text;
      r.caption = Q16(kProductCaption);
      r.icon = QMessageBox::Critical;
      GuiMessageBox(r);
    }
    return 1;
  }
  QObject::connect(app.MainFrame(), &CMainFrame::Closed, &qapp, &QApplication::quit,
                   Qt::QueuedConnection);
  if (g_exitPipe[0] >= 0) {
    auto* exitSignals = new QSocketNotifier(g_exitPipe[0], QSocketNotifier::Read, &qapp);
    QObject::connect(exitSignals, &QSocketNotifier::activated, &app, [&app] {
      char bytes[16];
      while (read(g_exitPipe[0], bytes, sizeof(bytes)) > 0) {
      }
      app.OnAppCommand(ID_APP_EXIT);
    });
  }
  const int rc = qapp.exec();
  app.ExitInstance();
  return rc;
}
