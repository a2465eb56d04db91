// kelvardgui: the desktop console of the USB sharing service.
#include <QApplication>
#include <cstdio>
#include <vector>

#include "gui/windows/dlg_sheets.h"
#include "gui/windows/gui_app.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_visual_manager.h"
#include "gui/windows/main_frame.h"
#include "gui/windows/message_box.h"

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  InstallVisualManager();
  // Closing the frame ends the loop even when it was never shown ("/exit" to a hidden one).
  QApplication::setQuitOnLastWindowClosed(false);
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(U16(QString::fromLocal8Bit(argv[i])));
  CShellApp app{GuiCommandLine(args)};
  // The dialogs register themselves as the frame's factory; it outlives the frame.
  CDlgFactory dialogs;
  dialogs.m_deviceText = [&app](ULONGLONG location) {
    return app.Model() ? app.Model()->GetDeviceText(location) : std::u16string();
  };
  if (!app.InitInstance()) {
    const std::u16string error = app.StartError();
    app.ExitInstance();
    if (error.empty()) return 0;  // another instance, "/exit", "/noupdate": done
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
  const int rc = qapp.exec();
  app.ExitInstance();
  return rc;
}
