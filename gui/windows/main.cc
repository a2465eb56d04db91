// kelvardgui: the desktop console of the USB sharing service.
#include <QApplication>
#include <vector>

#include "gui/windows/dlg_sheets.h"
#include "gui/windows/gui_app.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/img_visual_manager.h"
#include "gui/windows/main_frame.h"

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
    app.ExitInstance();
    return 0;
  }
  QObject::connect(app.MainFrame(), &CMainFrame::Closed, &qapp, &QApplication::quit,
                   Qt::QueuedConnection);
  const int rc = qapp.exec();
  app.ExitInstance();
  return rc;
}
