#include "gui/windows/about_box.h"

#include <algorithm>

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QPixmap>
#include <QPushButton>

#include "gui/windows/gui_strings.h"
#include "gui/windows/img_scaled_icons.h"

namespace {

// The template's own size in dialog units (its controls end at 446 x 191).
constexpr int kTemplateWidth = 453;
constexpr int kTemplateHeight = 198;
const QColor kLinkColour(0, 120, 215);

QString Q(const std::u16string& s) { return Q16(s); }

int TextWidth(const QWidget* w, const QString& text) {
  return QFontMetrics(w->font()).horizontalAdvance(text);
}

void SetLinkColour(QLabel* link, QColor colour) {
  QPalette pal = link->palette();
  pal.setColor(QPalette::WindowText, colour);
  link->setPalette(pal);
}

// Sizes a static control to the extent of its text in its own font, position kept.
void FitToText(QWidget* w, const QString& text) {
  const QFontMetrics fm(w->font());
  w->resize(fm.horizontalAdvance(text), fm.height());
}

}  // namespace

// ---- CAboutDlgEx -----------------------------------------------------------------------

QString CAboutDlgEx::NoticeText(uint32_t id) {
  switch (id) {
    case kMakerNoticeString: return QStringLiteral("Copyright \u00A9 2009-2026");
    case kRightsNoticeString: return QStringLiteral("All rights reserved.");
    default: return {};
  }
}

std::u16string CAboutDlgEx::LinkAddress(const std::u16string& text) {
  if (text.empty() || text.find(u"://") != std::u16string::npos) return text;
  return u"https://" + text;
}

CAboutDlgEx::CAboutDlgEx(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CAboutDlgEx"));
  setWindowTitle(QStringLiteral("About "));
  m_strMakerNotice = NoticeText(kMakerNoticeString);
  m_strRightsNotice = NoticeText(kRightsNoticeString);

  m_pOk = new QPushButton(QStringLiteral("OK"), this);
  m_pOk->setDefault(true);
  m_pOk->setGeometry(DialogRect(345, 177, 50, 14));
  connect(m_pOk, &QPushButton::clicked, this, [this] { done(1); });
  m_pCheck = new QPushButton(QStringLiteral("Check for New Version"), this);
  m_pCheck->setAutoDefault(false);
  m_pCheck->setGeometry(DialogRect(239, 177, 101, 14));
  connect(m_pCheck, &QPushButton::clicked, this, [this] { OnCheckForNewVersion(); });
  // Both buttons at the bottom right edge, in the order and spacing of the desktop's dialogs.
  m_pButtons = new QDialogButtonBox(this);
  m_pButtons->setObjectName(QStringLiteral("aboutButtons"));
  m_pButtons->addButton(m_pCheck, QDialogButtonBox::ActionRole);
  m_pButtons->addButton(m_pOk, QDialogButtonBox::AcceptRole);

  m_pIcon = new CIconLabel(this);
  m_pIcon->move(DialogRect(7, 22, 0, 0).topLeft());
  m_pVersionLabel = new QLabel(QStringLiteral("Version"), this);
  m_pVersionLabel->setGeometry(DialogRect(211, 34, 24, 8));
  FitToText(m_pVersionLabel, m_pVersionLabel->text());  // the template's label is fixed text
  m_pVersion = new QLabel(this);
  m_pVersion->setGeometry(DialogRect(237, 34, 139, 8));
  m_pProductName = new QLabel(this);
  m_pProductName->setGeometry(DialogRect(211, 15, 235, 17));
  m_pWebSite = new CStaticUrlLink(QString(), this);
  m_pWebSite->setGeometry(DialogRect(211, 73, 76, 8));
  m_pSupport = new CStaticUrlLink(QString(), this);
  m_pSupport->setText(QStringLiteral("Support Center"));
  m_pSupport->setGeometry(DialogRect(211, 86, 54, 8));
  m_pNotice = new QLabel(this);
  m_pNotice->setGeometry(DialogRect(211, 46, 60, 8));
  m_pMaker = new CStaticUrlLink(QString(), this);
  m_pMaker->setGeometry(DialogRect(278, 46, 90, 8));
  m_pRights = new QLabel(this);
  m_pRights->setGeometry(DialogRect(375, 46, 70, 8));
  for (QLabel* l : {m_pVersion, m_pProductName, static_cast<QLabel*>(m_pWebSite), m_pNotice,
                    static_cast<QLabel*>(m_pMaker), m_pRights}) {
    l->setTextFormat(Qt::PlainText);
  }
  setFixedSize(DialogRect(0, 0, kTemplateWidth, kTemplateHeight).size());
}

QRect CAboutDlgEx::DialogRect(int x, int y, int cx, int cy) const {
  // Dialog units: a quarter of the font's average character width, an eighth of its height.
  const QFontMetrics fm(font());
  const int baseX =
      (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  const int baseY = fm.height();
  auto mx = [&](int v) { return v * baseX / 4; };
  auto my = [&](int v) { return v * baseY / 8; };
  return QRect(mx(x), my(y), mx(cx), my(cy));
}

QWidget* CAboutDlgEx::Control(int id) const {
  switch (id) {
    case 1: return m_pOk;
    case IDC_VERSION: return m_pVersion;
    case IDC_WEBSITE: return m_pWebSite;
    case IDC_PRODUCT_NAME: return m_pProductName;
    case IDC_NOTICE: return m_pNotice;
    case IDC_ICON: return m_pIcon;
    case IDC_CHECK_NEW_VERSION: return m_pCheck;
    case IDC_SUPPORT: return m_pSupport;
    case IDC_MAKER: return m_pMaker;
    case IDC_RIGHTS: return m_pRights;
    default: return nullptr;
  }
}

CStaticUrlLink* CAboutDlgEx::Link(int id) const {
  switch (id) {
    case IDC_WEBSITE: return m_pWebSite;
    case IDC_SUPPORT: return m_pSupport;
    case IDC_MAKER: return m_pMaker;
    default: return nullptr;
  }
}

void CAboutDlgEx::showEvent(QShowEvent* event) {
  OnInitDialog();
  QDialog::showEvent(event);
}

void CAboutDlgEx::OnCheckForNewVersion() { done(kAboutResultCheckUpdate); }

void CAboutDlgEx::OnInitDialog() {
  if (m_bInitDone) return;
  m_bInitDone = true;

  // Data exchange.
  const QString caption = Q(m_strCaption);
  m_pProductName->setText(caption);
  m_pVersion->setText(Q(m_strVersion));
  // The label is as wide as its text here: the version follows it after one blank, however
  // wide this font draws the word.
  const int afterLabel = m_pVersionLabel->geometry().right() + 1 +
                         QFontMetrics(m_pVersionLabel->font()).horizontalAdvance(QLatin1Char(' '));
  if (m_pVersion->x() < afterLabel) m_pVersion->move(afterLabel, m_pVersion->y());
  m_pWebSite->setText(Q(m_strProductSite));
  m_pNotice->setText(m_strMakerNotice);
  m_pRights->setText(m_strRightsNotice);

  setWindowTitle(QStringLiteral("About ") + caption);
  if (m_bWebLinksDisabled) m_pSupport->hide();
  if (m_bUpdatesPrevented) m_pCheck->hide();

  double f = m_dFactor;
  if (f <= 0) {
    const int dpi = logicalDpiX();
    f = dpi > 0 ? dpi / 96.0 : 1.0;
  }

  // The large icon; the control takes the icon's size, as a static icon control does.
  const QIcon icon = LoadIconScaledMulti(256, 256, m_nIconId, true);
  if (!icon.isNull()) {
    const int side = ScaleLength(256, GetGlobalImageScale());
    m_pIcon->SetIcon(icon, QSize(side, side));
    m_pIcon->resize(side, side);
  }
  m_pIcon->move(static_cast<int>(30 * f), static_cast<int>(33 * f));

  QFont nameFont(QStringLiteral("Segoe UI"));
  nameFont.setPixelSize(static_cast<int>(25 * f));
  nameFont.setWeight(QFont::Medium);
  nameFont.setStyleStrategy(QFont::PreferAntialias);
  m_pProductName->setFont(nameFont);

  const QString makerText = QStringLiteral(" ") + Q(m_strMakerName) + QStringLiteral(". ");
  m_pMaker->setText(makerText);

  // The notice line, left to right.
  FitToText(m_pNotice, m_pNotice->text());
  m_pMaker->move(m_pNotice->geometry().right() + 1, m_pNotice->y());
  FitToText(m_pMaker, makerText);
  m_pRights->move(m_pMaker->geometry().right() + 1, m_pMaker->y());

  const QCursor hand(Qt::PointingHandCursor);
  if (!m_bWebLinksDisabled) {
    m_pWebSite->SetLinkCursor(hand);
    m_pWebSite->SetURL(LinkAddress(m_strProductSite));
  }
  FitToText(m_pWebSite, m_pWebSite->text());
  m_pSupport->SetLinkCursor(hand);
  m_pSupport->SetURL(LinkAddress(m_strSupportUrl));
  if (!m_bWebLinksDisabled) {
    m_pMaker->SetLinkCursor(hand);
    m_pMaker->SetURL(LinkAddress(m_strMakerUrl));
    for (QLabel* l : {m_pWebSite, m_pSupport, m_pMaker}) SetLinkColour(l, kLinkColour);
  } else {
    // Links 2018 and 2047 never got an address: a click on them does nothing.
    for (QLabel* l : {m_pWebSite, m_pSupport, m_pMaker}) SetLinkColour(l, Qt::black);
  }

  // The product name's control is as wide as its text and 20 pixels; the box follows it,
  // so a long name widens the box and a short one leaves no empty room.
  m_pProductName->resize(TextWidth(m_pProductName, caption) + 20, m_pProductName->height());
  LayOutTightly(f);
}

void CAboutDlgEx::LayOutTightly(double f) {
  const int margin = static_cast<int>(30 * f);  // the icon's distance from the left edge
  const int edge = static_cast<int>(11 * f);    // the buttons' distance from the edges
  const QList<QWidget*> texts = {m_pProductName, m_pVersionLabel, m_pVersion, m_pNotice,
                                 m_pMaker,       m_pRights,       m_pWebSite, m_pSupport};
  const QRect icon = m_pIcon->pixmap().isNull() ? QRect(m_pIcon->pos(), QSize(0, 0))
                                                 : m_pIcon->geometry();
  // The name's larger font needs a taller control than the template's at a larger scale: the
  // lines below it move down by what it grows, so nothing is cut or drawn over.
  const int nameHeight = QFontMetrics(m_pProductName->font()).height();
  const int grow = std::max(0, nameHeight - m_pProductName->height());
  m_pProductName->resize(m_pProductName->width(), m_pProductName->height() + grow);
  // The text column keeps its own arrangement and moves to one margin right of the icon.
  const int dx = icon.x() + icon.width() + margin - m_pProductName->x();
  int right = icon.x() + icon.width();
  int bottom = icon.y() + icon.height();
  for (QWidget* w : texts) {
    w->move(w->x() + dx, w->y() + (w == m_pProductName ? 0 : grow));
    if (w->isHidden()) continue;
    const auto* l = static_cast<QLabel*>(w);
    const int extent = w == m_pProductName ? w->width() : TextWidth(w, l->text());
    right = std::max(right, w->x() + extent);
    bottom = std::max(bottom, w->y() + w->height());
  }
  const QSize buttons = m_pButtons->sizeHint();
  const int width = std::max(right + margin, buttons.width() + 2 * edge);
  const int top = bottom + static_cast<int>(16 * f);
  m_pButtons->setGeometry(edge, top, width - 2 * edge, buttons.height());
  setFixedSize(width, top + buttons.height() + edge);
}

int RunAboutBoxDialog(QWidget* owner, const AboutBoxData& data) {
  CAboutDlgEx dlg(owner);
  dlg.m_strCaption = data.strCaption;
  dlg.m_nIconId = data.nIconId;
  dlg.m_strVersion = data.strVersion;
  dlg.m_strProductSite = data.strProductHost;
  dlg.m_strSupportUrl = data.strSupportUrl;
  dlg.m_strMakerName = data.strMakerName;
  dlg.m_strMakerUrl = data.strMakerHost;
  dlg.m_bWebLinksDisabled = data.bWebLinksDisabled ? 1 : 0;
  dlg.m_bUpdatesPrevented = data.bUpdatesPrevented ? 1 : 0;
  return dlg.exec();
}
