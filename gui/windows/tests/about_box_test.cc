// The About box: its texts, the layout at a larger display scale, the policy switches that
// hide links and the update button, the widening for a long product name, the results of its
// two buttons, and screenshots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QMouseEvent>
#include <QPushButton>

#include "gui/app/upd_launch.h"
#include "gui/windows/about_box.h"
#include "gui/windows/img_scaled_icons.h"
#include "gui/windows/tests/dlg_test_util.h"
#include "gui/windows/tests/img_test_support.h"
#include "pal/testing/testing.h"

namespace {

class AboutBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    imgtest::App();
    SetGlobalImageScale(1.0);
    old_ = SetUrlOpener([this](const std::u16string& url) {
      opened_.push_back(url);
      return true;
    });
  }
  void TearDown() override {
    SetUrlOpener(old_);
    SetGlobalImageScale(0);
  }
  void Fill(CAboutDlgEx& d) {
    d.m_strCaption = u"Quillory (Server)";
    d.m_nIconId = 128;
    d.m_strVersion = u"6.3.2.0";
    d.m_strProductSite = u"www.quillory.example";
    d.m_strSupportUrl = u"https://www.quillory.example/support.html?p=1";
    d.m_strMakerName = u"Verdanto";
    d.m_strMakerUrl = u"www.verdanto.example";
  }
  static QString Text(CAboutDlgEx& d, int id) {
    return static_cast<QLabel*>(d.Control(id))->text();
  }
  static bool HasHand(QWidget* w) {
    return w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor;
  }
  static void Click(QWidget* w) {
    const QPointF at(2, 2);
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
  void Shot(QWidget* w, const char* name) {
    w->show();
    QApplication::processEvents();
    ASSERT_TRUE(w->grab().save(QString::fromStdString(kvtest::ArtifactsDir() + "/" + name)));
  }

  kvtest::ScopedRoot root_;
  UrlOpener old_;
  std::vector<std::u16string> opened_;
};

TEST_F(AboutBoxTest, ShowsItsTextsAndOpensItsLinks) {
  CAboutDlgEx d;
  Fill(d);
  d.SetDisplayFactor(1.0);
  d.OnInitDialog();
  EXPECT_EQ(d.windowTitle(), QStringLiteral("About Quillory (Server)"));
  EXPECT_EQ(Text(d, CAboutDlgEx::IDC_PRODUCT_NAME), QStringLiteral("Quillory (Server)"));
  EXPECT_EQ(Text(d, CAboutDlgEx::IDC_VERSION), QStringLiteral("6.3.2.0"));
  // "Version 6.3.2.0": a blank's width between the label and the version.
  QLabel* label = nullptr;
  for (QLabel* l : d.findChildren<QLabel*>())
    if (l->text() == QStringLiteral("Version")) label = l;
  ASSERT_NE(label, nullptr);
  EXPECT_GE(d.Control(CAboutDlgEx::IDC_VERSION)->x(),
            label->geometry().right() + 1 + label->fontMetrics().horizontalAdvance(QLatin1Char(' ')));
  EXPECT_EQ(Text(d, CAboutDlgEx::IDC_WEBSITE), QStringLiteral("www.quillory.example"));
  EXPECT_EQ(Text(d, CAboutDlgEx::IDC_SUPPORT), QStringLiteral("Support Center"));
  EXPECT_EQ(Text(d, CAboutDlgEx::IDC_NOTICE), QStringLiteral("Copyright \u00A9 2009-2026"));
  EXPECT_EQ(Text(d, CAboutDlgEx::IDC_MAKER), QStringLiteral(" Verdanto. "));
  EXPECT_EQ(Text(d, CAboutDlgEx::IDC_RIGHTS), QStringLiteral("All rights reserved."));
  EXPECT_EQ(static_cast<QPushButton*>(d.Control(1))->text(), QStringLiteral("OK"));
  EXPECT_EQ(static_cast<QPushButton*>(d.Control(CAboutDlgEx::IDC_CHECK_NEW_VERSION))->text(),
            QStringLiteral("Check for New Version"));

  // The notice line reads on from one control to the next, on one top edge.
  QWidget* notice = d.Control(CAboutDlgEx::IDC_NOTICE);
  QWidget* maker = d.Control(CAboutDlgEx::IDC_MAKER);
  QWidget* rights = d.Control(CAboutDlgEx::IDC_RIGHTS);
  EXPECT_EQ(maker->x(), notice->geometry().right() + 1);
  EXPECT_EQ(maker->y(), notice->y());
  EXPECT_EQ(rights->x(), maker->geometry().right() + 1);
  EXPECT_EQ(rights->y(), maker->y());

  for (int id : {CAboutDlgEx::IDC_WEBSITE, CAboutDlgEx::IDC_SUPPORT, CAboutDlgEx::IDC_MAKER}) {
    CStaticUrlLink* link = d.Link(id);
    EXPECT_TRUE(link->isVisibleTo(&d)) << id;
    EXPECT_TRUE(HasHand(link)) << id;
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0, 120, 215)) << id;
  }
  EXPECT_TRUE(d.Control(CAboutDlgEx::IDC_CHECK_NEW_VERSION)->isVisibleTo(&d));

  Click(d.Link(CAboutDlgEx::IDC_WEBSITE));
  Click(d.Link(CAboutDlgEx::IDC_SUPPORT));
  Click(d.Link(CAboutDlgEx::IDC_MAKER));
  const std::vector<std::u16string> expected = {u"https://www.quillory.example",
                                                u"https://www.quillory.example/support.html?p=1",
                                                u"https://www.verdanto.example"};
  EXPECT_EQ(opened_, expected);
  Shot(&d, "about_box.png");
  EXPECT_TRUE(dlgtest::ScreenshotAtRatio(&d, "about_box", 1.5));
}

TEST_F(AboutBoxTest, LargerDisplayScalesIconPlacementAndNameFont) {
  SetGlobalImageScale(1.5);
  CAboutDlgEx d;
  Fill(d);
  d.SetDisplayFactor(1.5);
  d.OnInitDialog();
  auto* icon = static_cast<QLabel*>(d.Control(CAboutDlgEx::IDC_ICON));
  EXPECT_EQ(icon->pixmap().size(), QSize(384, 384));
  EXPECT_EQ(icon->pos(), QPoint(45, 49));
  EXPECT_EQ(d.Control(CAboutDlgEx::IDC_PRODUCT_NAME)->font().pixelSize(), 37);
  EXPECT_EQ(d.Control(CAboutDlgEx::IDC_PRODUCT_NAME)->font().weight(), QFont::Medium);
}

TEST_F(AboutBoxTest, NormalDisplayIcon) {
  CAboutDlgEx d;
  Fill(d);
  d.SetDisplayFactor(1.0);
  d.OnInitDialog();
  auto* icon = static_cast<QLabel*>(d.Control(CAboutDlgEx::IDC_ICON));
  EXPECT_EQ(icon->pixmap().size(), QSize(256, 256));
  EXPECT_EQ(icon->pos(), QPoint(30, 33));
  EXPECT_EQ(d.Control(CAboutDlgEx::IDC_PRODUCT_NAME)->font().pixelSize(), 25);
}

TEST_F(AboutBoxTest, PoliciesHideLinksAndUpdateButton) {
  CAboutDlgEx d;
  Fill(d);
  d.m_bWebLinksDisabled = 1;
  d.m_bUpdatesPrevented = 1;
  d.SetDisplayFactor(1.0);
  d.OnInitDialog();
  EXPECT_FALSE(d.Link(CAboutDlgEx::IDC_SUPPORT)->isVisibleTo(&d));
  EXPECT_FALSE(d.Control(CAboutDlgEx::IDC_CHECK_NEW_VERSION)->isVisibleTo(&d));
  for (int id : {CAboutDlgEx::IDC_WEBSITE, CAboutDlgEx::IDC_MAKER}) {
    CStaticUrlLink* link = d.Link(id);
    EXPECT_TRUE(link->URL().empty()) << id;
    EXPECT_FALSE(HasHand(link)) << id;
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(Qt::black)) << id;
  }
  Click(d.Link(CAboutDlgEx::IDC_WEBSITE));
  Click(d.Link(CAboutDlgEx::IDC_MAKER));
  EXPECT_TRUE(opened_.empty());
  Shot(&d, "about_box_no_links.png");
}

// The box is as wide as its widest line needs: a long product name widens it, and the name's
// control ends 20 pixels after its text. (The template's fixed width left a large empty area
// beside short names, so a short name no longer keeps it.)
TEST_F(AboutBoxTest, LongProductNameWidensTheBox) {
  CAboutDlgEx shortBox;
  Fill(shortBox);
  shortBox.SetDisplayFactor(1.0);
  shortBox.OnInitDialog();

  CAboutDlgEx longBox;
  Fill(longBox);
  longBox.m_strCaption = u"Quillory (Server) with a very much longer product name than fits";
  longBox.SetDisplayFactor(1.0);
  longBox.OnInitDialog();
  QWidget* name = longBox.Control(CAboutDlgEx::IDC_PRODUCT_NAME);
  const int textWidth = QFontMetrics(name->font()).horizontalAdvance(
      QString::fromUtf16(longBox.m_strCaption.data(), static_cast<qsizetype>(longBox.m_strCaption.size())));
  EXPECT_GT(longBox.width(), shortBox.width());
  EXPECT_EQ(name->width(), textWidth + 20);
  EXPECT_EQ(longBox.width(), name->x() + name->width() + 30);
  Shot(&longBox, "about_box_long_name.png");
}

// Laid out tightly at both display scales: the texts one icon margin right of the icon, no
// wide empty room right of the texts or below the icon, and the buttons in a button box at
// the bottom right edge.
TEST_F(AboutBoxTest, TheBoxIsTightAndItsButtonsEndAtTheRightEdge) {
  for (double f : {1.0, 1.5}) {
    SCOPED_TRACE(f);
    SetGlobalImageScale(f);
    CAboutDlgEx d;
    Fill(d);
    d.SetDisplayFactor(f);
    d.show();
    QApplication::processEvents();
    QWidget* icon = d.Control(CAboutDlgEx::IDC_ICON);
    QWidget* ok = d.Control(1);
    QWidget* check = d.Control(CAboutDlgEx::IDC_CHECK_NEW_VERSION);
    auto* box = d.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isAncestorOf(ok));
    EXPECT_TRUE(box->isAncestorOf(check));
    const int slack = static_cast<int>(40 * f);
    // Texts beside the icon.
    const int textLeft = d.Control(CAboutDlgEx::IDC_PRODUCT_NAME)->x();
    EXPECT_GT(textLeft, icon->geometry().right());
    EXPECT_LE(textLeft - icon->geometry().right(), slack);
    // The name is whole at its larger font, and the version line starts below it.
    QWidget* name = d.Control(CAboutDlgEx::IDC_PRODUCT_NAME);
    EXPECT_GE(name->height(), name->fontMetrics().height());
    EXPECT_GE(d.Control(CAboutDlgEx::IDC_VERSION)->y(), name->geometry().bottom());
    // Right of the widest text line (the notice line) no more than a margin.
    const QWidget* rights = d.Control(CAboutDlgEx::IDC_RIGHTS);
    const int lineEnd =
        rights->x() + rights->fontMetrics().horizontalAdvance(static_cast<const QLabel*>(rights)->text());
    EXPECT_LE(d.width() - lineEnd, slack);
    // The buttons end at the right edge, below the icon, and the box ends below them.
    const QRect okRect(ok->mapTo(&d, QPoint(0, 0)), ok->size());
    const QRect checkRect(check->mapTo(&d, QPoint(0, 0)), check->size());
    EXPECT_LE(d.width() - (std::max(okRect.right(), checkRect.right()) + 1), static_cast<int>(16 * f));
    EXPECT_GT(std::min(okRect.top(), checkRect.top()), icon->geometry().bottom());
    EXPECT_LE(std::min(okRect.top(), checkRect.top()) - icon->geometry().bottom(), slack);
    EXPECT_LE(d.height() - (okRect.bottom() + 1), static_cast<int>(16 * f));
    const std::string shot = f == 1.0 ? "about_box" : "about_box_scale150";
    Shot(&d, (shot + ".png").c_str());
    if (f == 1.0) {
      EXPECT_TRUE(dlgtest::ScreenshotAtRatio(&d, "about_box", 1.5));
    }
    d.hide();
  }
}

TEST_F(AboutBoxTest, ButtonsEndTheBoxWithTheirResults) {
  CAboutDlgEx check;
  Fill(check);
  check.OnInitDialog();
  static_cast<QPushButton*>(check.Control(CAboutDlgEx::IDC_CHECK_NEW_VERSION))->click();
  EXPECT_EQ(check.result(), 2045);
  CAboutDlgEx ok;
  Fill(ok);
  ok.OnInitDialog();
  static_cast<QPushButton*>(ok.Control(1))->click();
  EXPECT_EQ(ok.result(), 1);
}

}  // namespace
