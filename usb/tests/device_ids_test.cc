// The device-id texts as the plug manager reads them: the expressions match as the same
// expressions matched without regard to case over the whole text would (on chosen texts and on
// many made of the expressions' own pieces), and the readings built on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "pal/text.h"
#include "usb/usb_support.h"

using usbsupport::IdPattern;

namespace {

// The expressions as they are defined: searched over the whole text without regard to case.
bool Reference(IdPattern which, const std::u16string& text, std::string groups[3]) {
  static const std::regex kRes[] = {
      std::regex(R"(USB\\VID_(.+)&PID_(.+)&MI_(.+)\\)", std::regex::icase),
      std::regex(R"(USB\\VID_(.+)&PID_(.+)&(.+)\\)", std::regex::icase),
      std::regex(R"(USB\\VID_(.+)&PID_(.+)\\(.+))", std::regex::icase),
      std::regex(R"(USB\\VID_(.+)&PID_(.+)&REV_(.+))", std::regex::icase),
      std::regex(R"(USB\\Class_(.+)&SubClass_(.+)&Prot_(.+))", std::regex::icase),
      std::regex(R"(USB\\DevClass_(.+)&SubClass_(.+)&Prot_(.+))", std::regex::icase),
  };
  std::string s = PalUtf16ToUtf8(text);
  std::smatch m;
  if (!std::regex_search(s, m, kRes[static_cast<int>(which)])) return false;
  for (int i = 0; i < 3; ++i) groups[i] = m[i + 1].str();
  return true;
}

const IdPattern kPatterns[] = {IdPattern::kInterfaceMi, IdPattern::kInterface,
                               IdPattern::kSerial,      IdPattern::kRevision,
                               IdPattern::kClass,       IdPattern::kDevClass};

void ExpectAsReference(const std::u16string& text) {
  for (IdPattern p : kPatterns) {
    std::string want[3], got[3];
    const bool expected = Reference(p, text, want);
    ASSERT_EQ(usbsupport::SearchId(p, text, got), expected)
        << "pattern " << static_cast<int>(p) << " on " << PalUtf16ToUtf8(text);
    if (!expected) continue;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i], want[i]) << "group " << i << " of pattern " << static_cast<int>(p) << " on "
                                 << PalUtf16ToUtf8(text);
    }
  }
}

TEST(DeviceIds, ExpressionsMatchAsWithoutRegardToCase) {
  const char16_t* texts[] = {
      u"USB\\VID_1234&PID_5678\\SER1",
      u"usb\\vid_abcd&pid_ef01&mi_02\\6&2a&0&0002",
      u"UsB\\ViD_1&PiD_2&IfA\\7&1",
      u"ACPI\\USB\\VID_1111&PID_2222&REV_0300",
      u"USB\\VID_1&X USB\\VID_2222&PID_3333&REV_0400",
      u"HID\\USB\\DevClass_E0&SubClass_01&Prot_01",
      u"usb\\class_03&subclass_01&prot_02",
      u"USB\\Class_08&SubClass_06",
      u"USB\\VID_12\n34&PID_5678\\SER",
      u"USB\\VID_12\r34&PID_5678\\S\rER",
      u"USB\\VID_\u00c9\u00e9&PID_\u0130\u0131\\\u00df",
      u"USB\\VID_\xd800&PID_1\\2",
      u"USB\\VID_&PID_\\",
      u"USB\\VID_a&PID_b&MI_c\\d&PID_e&MI_f\\g",
      u"",
      u"USB\\",
  };
  for (const char16_t* t : texts) ExpectAsReference(t);
}

TEST(DeviceIds, ExpressionsMatchAsWithoutRegardToCaseOnMadeUpTexts) {
  // Texts strung together from the expressions' pieces in both cases, separators, line ends
  // and characters outside ASCII, so that leads, partial leads and repeats meet in any order.
  const std::u16string pieces[] = {
      u"USB\\", u"usb\\",  u"VID_",   u"vId_",   u"&PID_",     u"&pid_",      u"&MI_",
      u"&mi_",  u"&REV_",  u"&Rev_",  u"Class_", u"DEVCLASS_", u"&SubClass_", u"&PROT_",
      u"\\",    u"&",      u"_",      u"0",      u"1F",        u"x",          u"\n",
      u"\r",    u"\u00c9", u"\u0130", u"\u212a", u" "};
  std::mt19937 random(20261217);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(0, 14);
  for (int i = 0; i < 3000; ++i) {
    std::u16string text;
    for (int n = count(random); n > 0; --n) text += pieces[piece(random)];
    ExpectAsReference(text);
    if (HasFatalFailure()) return;
  }
}

TEST(DeviceIds, ReadingsOfTheTexts) {
  uint32_t number = 99;
  EXPECT_EQ(usbsupport::InterfaceFormOf(u"USB\\VID_1&PID_2&MI_0A\\7&1", &number),
            usbsupport::InterfaceForm::kMi);
  EXPECT_EQ(number, 0x0Au);
  EXPECT_EQ(usbsupport::InterfaceFormOf(u"usb\\vid_1&pid_2&ifa\\7&1", &number),
            usbsupport::InterfaceForm::kUnnumbered);
  EXPECT_EQ(usbsupport::InterfaceFormOf(u"USB\\VID_1&PID_2\\SER", &number),
            usbsupport::InterfaceForm::kNone);

  EXPECT_EQ(usbsupport::PortFromLocation(u"Port_#0003.Hub_#0001"), 3);
  EXPECT_EQ(usbsupport::PortFromLocation(u"Port_#0003"), 0);
  EXPECT_EQ(usbsupport::PortFromLocation(u""), 0);

  EXPECT_TRUE(usbsupport::HubAddressesAreNotPorts(u"USB\\VID_1022&PID_7914&REV_0020"));
  EXPECT_TRUE(usbsupport::HubAddressesAreNotPorts(u"x usb\\vid_0438&pid_7900&rev_0018"));
  EXPECT_FALSE(usbsupport::HubAddressesAreNotPorts(u"USB\\VID_1022&PID_7914&REV_0021"));
  EXPECT_FALSE(usbsupport::HubAddressesAreNotPorts(u"USB\\VID_1022&PID_7914"));

  // 1024 units with the terminators fit; one more does not, and the list reads as empty.
  const std::vector<std::u16string> fits = {std::u16string(1000, u'a'), std::u16string(21, u'b')};
  EXPECT_EQ(usbsupport::FitMultiString(fits), fits);
  const std::vector<std::u16string> over = {std::u16string(1000, u'a'), std::u16string(22, u'b')};
  EXPECT_TRUE(usbsupport::FitMultiString(over).empty());
}

}  // namespace
