// The console's dialogs as the main frame and the device list reach them: a small factory
// interface, implemented by the dialog code (dlg_*), so that the frame, the list view and
// the application object never depend on any dialog's widgets.
//
// Every operation runs on the user-interface thread, except RunTroubleDialog, which the
// data model calls on the API library's callback thread (the implementation carries it to
// the user-interface thread and returns at once). Modal operations return when the dialog closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "gui/app/shell_model_view.h"

class QWidget;

// A search request of the find dialog over the device list.
struct FindCriteria {
  enum : uint32_t {
    kRestrictGroup = 1,  // only rows of nGroupId
    kWholeText = 2,      // the row's whole title must equal the text
    kMatchCase = 4,
    kSearchUp = 8,
  };
  uint32_t dwFlags = 0;
  int32_t nRowKind = 1;  // 1 device rows, 2 port rows, 3 client rows
  std::u16string strText;
  int32_t nGroupId = -1;
};

// What the find dialog needs of the device list (implemented by the list view).
class IFindTarget {
 public:
  // The next matching row index; -1 when no further row matches; -2 when the search cannot
  // run (empty text, empty list, unreadable row).
  virtual int FindNext(const FindCriteria& criteria, int startIndex) = 0;
  virtual int GetSelectedIndex() = 0;
  // Selects, focuses and shows the row.
  virtual void SelectRow(int index) = 0;

 protected:
  ~IFindTarget() = default;
};

// The modeless "Find Device" dialog, created hidden by the main frame and living as long as
// the frame.
class IFindItemDialog {
 public:
  virtual ~IFindItemDialog() = default;
  // The shown flag: set by the frame's Find command, cleared by the dialog's Cancel.
  virtual bool IsShownFlag() const = 0;
  virtual void SetShownFlag(bool shown) = 0;
  // The widget (a top-level dialog owned by the frame).
  virtual QWidget* Widget() = 0;
  // Hides the dialog's options part.
  virtual void CollapseOptions() = 0;
  // Search direction of the next request (F3 with or without Shift).
  virtual void SetSearchUp(bool up) = 0;
  // Runs the next search from the remembered position; restarts once on -1, forgets the
  // position on -2.
  virtual void FindNext() = 0;
  // Puts the search start on the list's selected row.
  virtual void ResetSearchStart() = 0;
};

// "Add Remote USB Client": the frame gives the defaults, the dialog fills in the remembered
// host and port itself ("LastUsedHost", "LastUsedTcpPort").
struct AddRemoteClientData {
  std::u16string strHost;
  uint16_t wPort = 33001;
  bool bRequireAuthentication = false;
  std::u16string strPassword;
  std::u16string strMessage;
};

// The About box's content.
struct AboutBoxData {
  std::u16string strCaption;
  int nIconId = 128;
  std::u16string strVersion;
  std::u16string strProductHost;
  std::u16string strSupportUrl;
  std::u16string strMakerName;
  std::u16string strMakerHost;
  bool bWebLinksDisabled = false;
  bool bUpdatesPrevented = false;
};

// The result of an About box whose "check for update" link was used.
constexpr int kAboutResultCheckUpdate = 2045;

class IShellDialogs {
 public:
  virtual ~IShellDialogs() = default;

  // Sheets and dialogs of the data model (IShellModelView forwards to these).
  virtual bool RunDeviceSheet(QWidget* owner, DevicePropertiesSheet& sheet) = 0;
  virtual bool RunPortSheet(QWidget* owner, PortPropertiesSheet& sheet) = 0;
  virtual bool RunPortLabelDialog(QWidget* owner, const std::u16string& portText,
                                  std::u16string& label) = 0;
  virtual void RunRulesDialog(QWidget* owner, const RulesDialogData& data) = 0;
  // Fresh copies for an open rules dialog (user-interface thread); ignored when none is open.
  virtual void RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>& rules,
                                  const std::map<DWORD, ApiDeviceRecord>& devices) = 0;
  virtual void RunTroubleDialog(QWidget* owner, const std::u16string& text) = 0;

  // Frame commands.
  virtual bool RunAddRemoteClientDialog(QWidget* owner, AddRemoteClientData& data) = 0;
  // The Preferences sheet; it talks to the API library itself through the frame's rules.
  virtual void RunPreferences(QWidget* owner) = 0;
  // The About box, modal; its result (kAboutResultCheckUpdate asks for an update check).
  virtual int RunAboutBox(QWidget* owner, const AboutBoxData& data) = 0;
  // The find dialog, created hidden and owned by the frame.
  virtual std::unique_ptr<IFindItemDialog> CreateFindDialog(QWidget* owner,
                                                            IFindTarget* target) = 0;
};

// The process's dialog factory; null until the dialog code registers one. Callers treat a
// missing factory as a dialog cancelled.
IShellDialogs* GetShellDialogs();
void SetShellDialogs(IShellDialogs* dialogs);
