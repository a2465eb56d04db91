// CEditRuleDlg: the "Edit rule" dialog of the rules dialog. Four pages (Device, Action,
// Access, Troubleshooting) over one rule record; the record, its checks and the collection
// at OK live in CRuleEditorLogic (dlg_logic.h), the dialog only moves values between the
// record and its controls. The editor calls no API function.
//
// Use: construct, SetRule (or keep the defaults of a new rule), exec; after Accepted read
// Logic().m_Rule and Logic().m_strTags.
#pragma once

#include <functional>

#include <QDialog>

#include "gui/windows/dlg_logic.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QSlider;
class QTabWidget;

class CEditRuleDlg : public QDialog {
  Q_OBJECT

 public:
  // Opens the port chooser with the initial location; true with the chosen one on OK.
  using PortChooser = std::function<bool(QWidget* owner, ULONGLONG* location)>;

  explicit CEditRuleDlg(QWidget* parent = nullptr);
  // Loads a record and its tag text into every page.
  void SetRule(const ApiRuleRecord& rule, const std::u16string& tags);
  void SetRuleName(const std::u16string& name);
  void SetPortChooser(PortChooser chooser) { m_portChooser = std::move(chooser); }
  dlg::CRuleEditorLogic& Logic() { return m_logic; }

  // Marks the field a refused OK names (its label starts the message) and moves to it.
  void MarkBadField(const std::u16string& message);

  // Controls, for tests.
  QTabWidget* Tabs() const { return m_tabs; }
  QLineEdit* m_editName;
  QComboBox *m_comboPreset, *m_comboVid, *m_comboClass, *m_comboSubClass, *m_comboProtocol,
      *m_comboPort;
  QLineEdit *m_editPid, *m_editRev, *m_editSerial;
  QCheckBox* m_checkEnable;
  QRadioButton *m_radioShare, *m_radioPrevent;
  QComboBox* m_comboTTL;
  QCheckBox *m_checkNewSerial, *m_checkNewName, *m_checkTags;
  QLineEdit *m_editNewSerial, *m_editNewName, *m_editTags;
  QCheckBox *m_checkForce, *m_checkPostpone, *m_checkProtect, *m_checkShowPassword;
  QLineEdit* m_editPassword;
  QCheckBox *m_checkResetPower, *m_checkResetDevice;
  QSlider* m_slider;
  QLineEdit* m_editCaching;

  void accept() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LoadPages();
  void OnPreset(int index);
  void OnFieldEdited();
  void ApplyDependencies();
  void OnPortActivated(int index);
  void NormalisePortText();
  void OnEnableClicked();
  void OnProtectClicked();
  void OnShowPassword();

  dlg::CRuleEditorLogic m_logic;
  QTabWidget* m_tabs;
  bool m_shown[4] = {true, false, false, false};
  bool m_bUpdating = false;
  bool m_bPasswordEdited = false;
  std::u16string m_saved[4];  // PID, revision, subclass, protocol texts while disabled
  int m_nSpecificPort = -1;
  int m_nLastPort = 0;
  PortChooser m_portChooser;
};
