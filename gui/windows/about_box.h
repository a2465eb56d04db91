// CAboutDlgEx: the About box. Product name in a large font, version, a link to the product
// web site, a link to the support page, a notice line with a link to the maker's web site,
// the large product icon, OK and "Check for New Version". The application object fills it
// and shows it modally: OK ends it with 1, "Check for New Version" with 2045 (the caller
// then starts an update check).
//
// The layout follows the dialog's template in dialog units (converted with the dialog
// font's base units); OnInitDialog then places the icon, sizes the notice line to its texts
// and widens the dialog for a long product name.
#pragma once

#include <QDialog>
#include <QLabel>
#include <string>

#include "gui/windows/dialogs.h"
#include "gui/windows/img_icon_label.h"
#include "gui/windows/nb_url_link.h"

class QDialogButtonBox;
class QPushButton;

class CAboutDlgEx : public QDialog {
 public:
  enum : int {
    IDD = 2021,
    IDC_VERSION = 2016,
    IDC_WEBSITE = 2018,
    IDC_PRODUCT_NAME = 2027,
    IDC_NOTICE = 2029,
    IDC_ICON = 2038,
    IDC_CHECK_NEW_VERSION = 2045,
    IDC_SUPPORT = 2046,
    IDC_MAKER = 2047,
    IDC_RIGHTS = 2048,
  };
  static constexpr uint32_t kMakerNoticeString = 62432;
  static constexpr uint32_t kRightsNoticeString = 62433;

  explicit CAboutDlgEx(QWidget* parent = nullptr);

  // Filled by the caller before the box is shown.
  std::u16string m_strCaption;
  int m_nIconId = 128;
  std::u16string m_strVersion;
  std::u16string m_strProductSite;  // shown by link 2018, also its URL
  std::u16string m_strSupportUrl;
  std::u16string m_strMakerName;
  std::u16string m_strMakerUrl;
  int m_bWebLinksDisabled = 0;
  int m_bUpdatesPrevented = 0;

  // The display factor (the screen's logical DPI / 96); 0 reads it from the screen.
  void SetDisplayFactor(double f) { m_dFactor = f; }
  // Lays the box out; runs once, when it is first shown unless called before.
  void OnInitDialog();
  // The control of an id (null when none).
  QWidget* Control(int id) const;
  CStaticUrlLink* Link(int id) const;
  // Texts of strings 62432 and 62433.
  static QString NoticeText(uint32_t id);
  // A link's address: the text itself, or https:// and the text when it names no scheme
  // (a bare host name, as the product and maker sites are given).
  static std::u16string LinkAddress(const std::u16string& text);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QRect DialogRect(int x, int y, int cx, int cy) const;
  void OnCheckForNewVersion();
  // Places the texts beside the icon and the buttons at the bottom right, with no more room
  // around them than the icon's own margin; the box takes the size of what it shows.
  void LayOutTightly(double f);

  bool m_bInitDone = false;
  double m_dFactor = 0;
  QString m_strMakerNotice;
  QString m_strRightsNotice;
  CIconLabel* m_pIcon = nullptr;
  QLabel* m_pProductName = nullptr;
  QLabel* m_pVersionLabel = nullptr;
  QLabel* m_pVersion = nullptr;
  QLabel* m_pNotice = nullptr;
  QLabel* m_pRights = nullptr;
  CStaticUrlLink* m_pWebSite = nullptr;
  CStaticUrlLink* m_pSupport = nullptr;
  CStaticUrlLink* m_pMaker = nullptr;
  QPushButton* m_pOk = nullptr;
  QPushButton* m_pCheck = nullptr;
  QDialogButtonBox* m_pButtons = nullptr;
};

// Fills an About box from the application's data and runs it modally: 1 for OK (or closed),
// kAboutResultCheckUpdate for "Check for New Version".
int RunAboutBoxDialog(QWidget* owner, const AboutBoxData& data);
