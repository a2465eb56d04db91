// The Preferences sheet over the real API library and the service's API pipe server, whose
// commands a fake handler answers: the sheet starts from what the service really sends (whether
// a password is used, never the password) and saves what the user changed.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "gui/app/api_binding.h"
#include "gui/app/shell_data_model.h"
#include "gui/windows/dlg_preferences.h"
#include "gui/windows/dlg_sheets.h"
#include "gui/windows/tests/dlg_test_util.h"
#include "pal/testing/testing.h"
#include "service/api_pipe_server.h"
#include "service/api_records.h"
#include "service/tests/api_fake_handler.h"

namespace {

// The library where the console finds it: the program files folder under the test's root.
void InstallApiLibrary(const std::string& root) {
  const std::string folder = root + "/usr/lib/kelvard";
  std::filesystem::create_directories(folder);
  const std::string to = folder + "/libkelvard.so";
  std::filesystem::copy_file(KELVARD_API_LIBRARY_PATH, to,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
}

std::u16string StoredPassword(FakeApiHandler& handler, uint32_t* use) {
  std::lock_guard<std::mutex> g(handler.lock);
  *use = handler.password.UsePassword;
  return handler.password.Password;
}

}  // namespace

// With a password in use, changing the port and pressing OK saves the port and keeps the
// stored password; nothing asks for a password the service never told.
TEST(ConsolePreferencesAndService, AnotherChangeKeepsTheStoredPassword) {
  dlgtest::App();
  kvtest::ScopedRoot root;
  InstallApiLibrary(root.path());
  FakeApiHandler handler;
  handler.password.UsePassword = 1;
  ApiWriteWide(handler.password.Password, 256, u"secret");
  CApiPipeServer server(kApiUserPipeName, kApiAdminPipeName, FALSE, 100,
                        new yorbkit::CYorbSecattrLocalLI(), new yorbkit::CYorbSecattrAdmin(), 1024,
                        1024);
  handler.pServer = &server;
  server.SetCommandHandler(&handler);
  server.Run();
  {
    CShellDataModel model;  // binds the library and registers the event callback
    ASSERT_EQ(model.Start(), 1);
    dlgtest::MessageRecorder rec;
    bool sheetSeen = false, stayedOpen = false;
    QString shownPassword;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* sheet = dynamic_cast<CDlgSheet*>(w);
        if (!sheet || !sheet->isVisible()) continue;
        poll.stop();
        sheetSeen = true;
        shownPassword = sheet->findChild<QLineEdit*>("password")->text();
        sheet->findChild<QLineEdit*>("tcpPort")->setText("4000");
        sheet->accept();
        // A refused OK leaves the sheet open: close it so the test goes on to report it.
        stayedOpen = sheet->isVisible();
        if (stayedOpen) sheet->reject();
        return;
      }
    });
    poll.start();
    RunPreferencesSheet(nullptr);
    EXPECT_TRUE(sheetSeen);
    EXPECT_EQ(shownPassword, QString("********"));  // a stand-in, never the password
    EXPECT_FALSE(stayedOpen);
    for (const auto& m : rec.messages) ADD_FAILURE() << m.text.toStdString();
    EXPECT_TRUE(handler.Called("SetTCPPort 4000"));
    uint32_t use = 0;
    EXPECT_EQ(StoredPassword(handler, &use), u"secret");
    EXPECT_EQ(use, 1u);
  }
  server.Stop();
}
