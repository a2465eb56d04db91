// The console's dialogs and property sheets behind the dialog factory (dialogs.h): the
// device and port property sheets, the port label, trouble and remote-client dialogs, the
// Preferences sheet, the rules dialog and the port chooser. Each moves values between the
// records the caller hands it and its controls; the rules (checks, write-back order) are in
// dlg_logic.h.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QDialog>

#include "gui/app/netnb_enum.h"
#include "gui/windows/dialogs.h"
#include "gui/windows/dlg_logic.h"

class QTabWidget;
class CColorListTreeCtrl;

// A modal sheet: pages on tabs over OK and Cancel; accept() runs the pages' checks.
class CDlgSheet : public QDialog {
  Q_OBJECT
 public:
  explicit CDlgSheet(QWidget* parent, const QString& caption);
  QTabWidget* Tabs() const { return m_tabs; }
  // Checks run at OK in page order; a check that returns false keeps the sheet open.
  std::vector<std::function<bool()>> m_checks;
  void accept() override;

 private:
  QTabWidget* m_tabs;
};

// Builds the sheets without running them (tests drive the returned dialog); the Run*
// operations of the factory exec them.
std::unique_ptr<CDlgSheet> MakeDeviceSheet(QWidget* owner, DevicePropertiesSheet& sheet);
std::unique_ptr<CDlgSheet> MakePortSheet(QWidget* owner, PortPropertiesSheet& sheet);
std::unique_ptr<QDialog> MakePortLabelDialog(QWidget* owner, const std::u16string& portText,
                                             std::u16string& label);
std::unique_ptr<QDialog> MakeAddRemoteClientDialog(QWidget* owner, AddRemoteClientData& data);
// Where the remote client dialog's "Browse..." finds computers (tests set a fake; null, the
// default: the hosts the system knows).
void SetAddRemoteClientBrowseSource(std::shared_ptr<INetResourceSource> source);

// "Sharing Rule Manager": the rules with the devices they govern; Add, Edit and Delete go
// to the API library.
class CRulesDlg : public QDialog {
  Q_OBJECT
 public:
  CRulesDlg(QWidget* parent, const RulesDialogData& data);
  void Refresh(const std::map<DWORD, ApiRuleRecord>& rules,
               const std::map<DWORD, ApiDeviceRecord>& devices);
  void FillRuleList();
  CColorListTreeCtrl* List() const { return m_list; }
  void OnAdd();
  void OnEdit();
  void OnDelete();
  // Runs the editor (tests replace it); true on OK.
  std::function<bool(QWidget* owner, ApiRuleRecord* rule, std::u16string* tags)> m_runEditor;

 private:
  bool Selected(DWORD* ruleId);
  RulesDialogData m_data;
  CColorListTreeCtrl* m_list;
};

// "Select a USB Port...": the ports the service lists as a hub tree; the chosen location.
class CPortChooser : public QDialog {
  Q_OBJECT
 public:
  CPortChooser(QWidget* parent, ULONGLONG chosen,
               std::function<std::u16string(ULONGLONG)> deviceText);
  ULONGLONG Chosen() const { return m_chosen; }
  CColorListTreeCtrl* Tree() const { return m_tree; }

 private:
  ULONGLONG m_chosen;
  CColorListTreeCtrl* m_tree;
  std::vector<ULONGLONG> m_prefixes;  // a row's key indexes its location prefix
};

// The factory the frame uses; registers itself with SetShellDialogs while it lives.
class CDlgFactory : public IShellDialogs {
 public:
  CDlgFactory();
  ~CDlgFactory() override;
  // Descriptions of the devices on ports, for the port chooser (the model's GetDeviceText).
  std::function<std::u16string(ULONGLONG)> m_deviceText;

  bool RunDeviceSheet(QWidget* owner, DevicePropertiesSheet& sheet) override;
  bool RunPortSheet(QWidget* owner, PortPropertiesSheet& sheet) override;
  bool RunPortLabelDialog(QWidget* owner, const std::u16string& portText,
                          std::u16string& label) override;
  void RunRulesDialog(QWidget* owner, const RulesDialogData& data) override;
  void RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>& rules,
                          const std::map<DWORD, ApiDeviceRecord>& devices) override;
  void RunTroubleDialog(QWidget* owner, const std::u16string& text) override;
  bool RunAddRemoteClientDialog(QWidget* owner, AddRemoteClientData& data) override;
  void RunPreferences(QWidget* owner) override;
  int RunAboutBox(QWidget* owner, const AboutBoxData& data) override;
  std::unique_ptr<IFindItemDialog> CreateFindDialog(QWidget* owner, IFindTarget* target) override;

 private:
  CRulesDlg* m_pRules = nullptr;
};
