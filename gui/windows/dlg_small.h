// The small dialogs: "Error" (CDisplayTroubleDlg, the incompatibility message with its help
// link) and the modeless "Find device" (CFindItemDlg) over the device list.
#pragma once

#include <QDialog>

#include "gui/windows/dialogs.h"
#include "gui/windows/gui_strings.h"
#include "gui/windows/nb_url_link.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;

// Address of the troubleshooting page on the product's web site, like every other link.
inline std::u16string TroubleshootingUrl() {
  return u"https://" + std::u16string(kProductWebHost) + u"/troubleshooting.html";
}

class CDisplayTroubleDlg : public QDialog {
  Q_OBJECT
 public:
  CDisplayTroubleDlg(QWidget* parent, const std::u16string& text);
  CStaticUrlLink* Link() const { return m_link; }

 private:
  CStaticUrlLink* m_link;
};

class CFindItemDlg : public QDialog, public IFindItemDialog {
  Q_OBJECT
 public:
  CFindItemDlg(QWidget* parent, IFindTarget* target);

  bool IsShownFlag() const override { return m_bShown; }
  void SetShownFlag(bool shown) override { m_bShown = shown; }
  QWidget* Widget() override { return this; }
  void CollapseOptions() override;
  void SetSearchUp(bool up) override;
  void FindNext() override;
  void ResetSearchStart() override;

  // "Find Next": reads the controls into the request and searches.
  void accept() override;
  void reject() override;
  void ToggleOptions();

  QComboBox* m_comboText;
  QCheckBox *m_checkCase, *m_checkExact, *m_checkUp;
  QPushButton* m_toggle;
  FindCriteria m_criteria;
  int m_nSearchStart = -1;
  int m_nLastHit = -1;
  bool m_bExpanded = true;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  IFindTarget* m_target;
  bool m_bShown = false;
  QGroupBox* m_group;
  QLabel* m_label;
};
