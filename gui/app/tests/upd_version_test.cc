// The version document and version numbers: packing and order, a golden document, the
// document-order rules, and a table of malformed or hostile documents that must be refused.
#include <gtest/gtest.h>

#include "gui/app/upd_version_info.h"

namespace {

TEST(UpdVersion, NumberOrderTable) {
  struct Case {
    const char* lower;
    const char* higher;
  } cases[] = {
      {"6.3.2.0", "6.3.10.0"},     // 2 is smaller than 10, not larger as text order would have it
      {"6.0.0.0", "200.0.0.0"},    // a first part above 127 is not negative
      {"6.3.255.0", "6.3.256.0"},  // no part is cut to 8 bits
      {"6.3.2", "6.3.2.1"},        // a missing part is 0
      {"", "0.0.0.1"},
      {"4294967294.0", "4294967295.0"},
  };
  for (const Case& c : cases) {
    EXPECT_LT(ParseVersionNumber(c.lower), ParseVersionNumber(c.higher)) << c.lower << " " << c.higher;
    EXPECT_GT(ParseVersionNumber(c.higher), ParseVersionNumber(c.lower)) << c.lower << " " << c.higher;
  }
  EXPECT_EQ(ParseVersionNumber(u"6.3.2.0"), ParseVersionNumber("6.3.2.0.9"));
  EXPECT_EQ(ParseVersionNumber("99999999999.1").parts[0], 0xFFFFFFFFu);
  EXPECT_TRUE(ParseVersionNumber("x.1").IsZero());
  EXPECT_FALSE(ParseVersionNumber("0.0.0.1").IsZero());
}

TEST(UpdVersion, WellFormedTable) {
  for (const char* good : {"1", "6.3.2.0", "10.20.30", "200.0.0.0", "4294967295.1"})
    EXPECT_TRUE(IsWellFormedVersionText(good)) << good;
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.2.3.4.5", "4294967296", "12345678901",
                          "1.a", "-1", " 1"})
    EXPECT_FALSE(IsWellFormedVersionText(bad)) << bad;
}

TEST(UpdVersion, PackageKindFollowsTheMachine) {
#if defined(__aarch64__)
  EXPECT_EQ(MachineInstallerPackageKind(), u"srvarm64");
#else
  EXPECT_EQ(MachineInstallerPackageKind(), u"srvx64");
#endif
}

const char kGolden[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<product>\n"
    " <update>\n"
    "  <version>6.4.1.0</version>\n"
    "  <date>3/2/2027</date>\n"
    "  <compatible>6.2.0.0</compatible>\n"
    "  <srvarm64>quillory-srv-arm64</srvarm64>\n"
    "  <srvx64>quillory-srv-x64</srvx64>\n"
    "  <whatsnew>Faster sharing.\nFewer bugs.</whatsnew>\n"
    "  <version>6.4.0.0</version>\n"
    "  <compatible>6.1.0.0</compatible>\n"
    "  <whatsnew>First of the 6.4 line.</whatsnew>\n"
    "  <version>6.3.2.0</version>\n"
    "  <whatsnew>Current.</whatsnew>\n"
    "  <version>6.3.0.0</version>\n"
    "  <whatsnew>Older.</whatsnew>\n"
    " </update>\n"
    "</product>\n";

TEST(UpdVersion, GoldenDocument) {
  VersionInfoResult r;
  ASSERT_TRUE(ParseVersionDocument(kGolden, u"6.3.2.0", u"srvarm64", &r));
  EXPECT_EQ(r.strLatestVersion, u"6.4.1.0");  // first newer in document order
  EXPECT_EQ(r.strCompatible, u"6.2.0.0");     // first compatible text only
  EXPECT_EQ(r.strPackageRef, u"quillory-srv-arm64");
  EXPECT_EQ(r.strWhatsNew,
            u"Version 6.4.1.0. 3 February 2027\r\nFaster sharing.\r\nFewer bugs."
            u"\r\n\r\n\r\nVersion 6.4.0.0. First of the 6.4 line.");
}

// Expat hands over text as it arrives; a value split across reads must come out whole.
TEST(UpdVersion, ChunkedDocumentGivesTheSameResult) {
  VersionInfoResult whole;
  ASSERT_TRUE(ParseVersionDocument(kGolden, u"6.3.2.0", u"srvx64", &whole));
  EXPECT_EQ(whole.strPackageRef, u"quillory-srv-x64");
  for (size_t chunk : {1, 2, 3, 7, 64}) {
    VersionInfoParser parser(kGolden, ParseVersionNumber("6.3.2.0"), u"srvx64");
    VersionInfoResult r;
    ASSERT_TRUE(parser.Parse(&r, chunk)) << chunk;
    EXPECT_EQ(r.strLatestVersion, whole.strLatestVersion) << chunk;
    EXPECT_EQ(r.strCompatible, u"6.2.0.0") << chunk;
    EXPECT_EQ(r.strPackageRef, u"quillory-srv-x64") << chunk;
    EXPECT_EQ(r.strWhatsNew, whole.strWhatsNew) << chunk;
  }
  // A newer version that only shows as newer when read whole (12 after 1).
  VersionInfoParser parser("<product><version>6.3.12.0</version></product>",
                           ParseVersionNumber("6.3.2.0"), u"srvx64");
  VersionInfoResult r;
  ASSERT_TRUE(parser.Parse(&r, 1));
  EXPECT_EQ(r.strLatestVersion, u"6.3.12.0");
}

TEST(UpdVersion, DocumentRules) {
  VersionInfoResult r;
  // Nothing newer, with a product element: a valid answer, no update.
  EXPECT_TRUE(ParseVersionDocument("<product><version>6.3.2.0</version></product>", u"6.3.2.0",
                                   u"", &r));
  EXPECT_TRUE(r.strLatestVersion.empty());
  EXPECT_TRUE(r.strWhatsNew.empty());
  // Nothing newer and no product element: counts as failed.
  EXPECT_FALSE(ParseVersionDocument("<list><version>6.3.2.0</version></list>", u"6.3.2.0", u"", &r));
  // An origin newer than this program drops the package reference.
  ASSERT_TRUE(ParseVersionDocument(
      "<product><update><origin>6.3.5.0</origin><srvarm64>pkg</srvarm64>"
      "<version>6.4.0.0</version><whatsnew>x</whatsnew></update></product>",
      u"6.3.2.0", u"srvarm64", &r));
  EXPECT_EQ(r.strLatestVersion, u"6.4.0.0");
  EXPECT_TRUE(r.strPackageRef.empty());
  // An older origin keeps it; another package kind reads its own element.
  ASSERT_TRUE(ParseVersionDocument(
      "<product><update><origin>6.0.0.0</origin><srvarm64>a</srvarm64><cli>b</cli>"
      "<version>6.4.0.0</version></update></product>",
      u"6.3.2.0", u"cli", &r));
  EXPECT_EQ(r.strPackageRef, u"b");
  // A package outside the installer section is not used.
  ASSERT_TRUE(ParseVersionDocument("<product><srvarm64>a</srvarm64><version>7.0</version></product>",
                                   u"6.3.2.0", u"srvarm64", &r));
  EXPECT_TRUE(r.strPackageRef.empty());
  // An empty document fails.
  EXPECT_FALSE(ParseVersionDocument("", u"6.3.2.0", u"", &r));
}

TEST(UpdVersion, MalformedDocumentsAreRefused) {
  const std::string huge(kMaxVersionDocumentBytes + 1, ' ');
  std::string longNews = "<product><version>7.0</version>";
  for (int i = 0; i < 40; ++i) longNews += "<whatsnew>" + std::string(1000, 'a') + "</whatsnew>";
  longNews += "</product>";
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"not xml", "this is not a version document"},
      {"unclosed", "<product><version>7.0</version>"},
      {"mismatched", "<product><version>7.0</product></version>"},
      {"garbage after", "<product/><x/>"},
      {"bad version", "<product><version>7.0; rm -rf /</version></product>"},
      {"version with five parts", "<product><version>7.0.0.0.1</version></product>"},
      {"bad compatible", "<product><version>7.0</version><compatible>new</compatible></product>"},
      {"bad origin", "<product><update><origin>../x</origin></update></product>"},
      {"bad package ref",
       "<product><update><srvarm64>/tmp/evil.sh</srvarm64><version>7.0</version></update></product>"},
      {"package ref with quote",
       "<product><update><srvarm64>a\" b</srvarm64><version>7.0</version></update></product>"},
      {"doctype",
       "<!DOCTYPE product [<!ENTITY a \"aaaaaaaaaa\">]><product><whatsnew>&a;</whatsnew></product>"},
      {"external entity",
       "<!DOCTYPE p [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><product>&x;</product>"},
      {"oversized", "<product>" + huge + "</product>"},
      {"too much news", longNews},
      {"invalid utf-8", "<product><version>7.0</version><whatsnew>\xff\xfe</whatsnew></product>"},
  };
  for (const Case& c : cases) {
    VersionInfoResult r;
    r.strWhatsNew = u"stale";
    EXPECT_FALSE(ParseVersionDocument(c.doc, u"6.3.2.0", u"srvarm64", &r)) << c.name;
    EXPECT_TRUE(r.strWhatsNew.empty() && r.strLatestVersion.empty() && r.strPackageRef.empty())
        << c.name;
  }
}

TEST(UpdVersion, BadDatesAreDroppedAndPiecesCut) {
  VersionInfoResult r;
  ASSERT_TRUE(ParseVersionDocument(
      "<product><version>7.0</version><date>31/13/2027</date><date>x</date>"
      "<whatsnew>a\tb</whatsnew><whatsnew>" + std::string(2000, 'z') + "</whatsnew></product>",
      u"6.3.2.0", u"", &r));
  EXPECT_EQ(r.strWhatsNew, u"Version 7.0. a\tb" + std::u16string(1023, u'z'));
}

}  // namespace
