// The "Preferences" sheet: five pages (General, Network, Authentication, SSL Security,
// Logging) over the values the sheet reads from the service (dlg_logic.h: ReadPreferences,
// WritePreferences). The pages hold their own enabling rules and checks; OK moves the
// controls into PreferencesPages.
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "gui/windows/dlg_logic.h"
#include "gui/windows/dlg_sheets.h"

struct PreferencesHooks {
  // "Clear Log": the service's log is emptied at once (ZqVenLogClear).
  std::function<uint32_t()> clearLog;
  // The update-check choice: read when the page is built, written at each click.
  std::function<DWORD()> readCheckForNewVersion;
  std::function<void(DWORD)> writeCheckForNewVersion;
  // "View Log": shows a text file with the desktop's viewer (the desktop's own when empty).
  std::function<bool(const QString&)> openTextFile;
};

std::unique_ptr<CDlgSheet> MakePreferencesSheet(QWidget* owner, const dlg::PreferencesRead& read,
                                                dlg::PreferencesPages& pages,
                                                const PreferencesHooks& hooks);

// The OK step after the pages' checks: writes what changed (on the API worker); on a refusal
// shows its message on the refused group's page and keeps the sheet open (false).
bool AcceptPreferences(CDlgSheet* sheet, dlg::PreferencesRead* read,
                       const dlg::PreferencesPages& pages);

// The whole command: reads (on the API worker), runs the sheet; OK writes back only what
// changed and stays open on a refused group's page with the service's answer.
void RunPreferencesSheet(QWidget* owner);
