// The command grammar as a table: every command word with the shapes it accepts (and what it
// reads from them) and the shapes it refuses with 2.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_parse.h"

namespace {

// Feeds argument lists to ParseCommandLine and compares the return value and the CliCommand it
// fills. A hand-written table drives the first test through Parse, which puts a program name in
// front of the words; further tests call the number parsers directly at their limits. The second
// half cuts the syntax lines out of kCliHelpText, compares them with its own table, expands the
// optional groups into concrete command lines and parses those as well. Every table row gets a
// fresh CliCommand, so rows don't depend on each other or on their order.
struct Case {
  std::vector<std::u16string> args;  // after the program name
  DWORD result;
  // Called for rows that expect OK. It may be null: refused shapes pass nullptr, and so does the
  // accepted "ping -t 101 -p 100", where the return value alone is tested.
  std::function<void(const CliCommand&)> check;
};

// Makes the arguments printable for failure messages. A blank follows each word, so an empty
// argument shows up as nothing but an extra blank.
std::string Show(const std::vector<std::u16string>& args) {
  std::string s;
  for (const auto& a : args) {
    // The range test comes before the narrowing cast, which would otherwise cut a wide character
    // to its low byte and print some unrelated letter. A character outside the 16-bit range is two
    // units and gives two question marks.
    for (char16_t c : a) s += c < 0x80 ? static_cast<char>(c) : '?';
    s += ' ';
  }
  return s;
}

// Builds an argv as main would get it and returns the parser's result. The pointers borrow from
// args, so args must stay alive and unchanged until the call returns.
DWORD Parse(const std::vector<std::u16string>& args, CliCommand* c) {
  // Element 0 is the program name, so an empty args still gives a count of 1. The first row of the
  // table relies on this to test a call without any command word.
  std::vector<const char16_t*> argv{u"kelvardcli"};
  // The loop variable has to be a reference: c_str() of a copy would dangle as soon as that pass
  // of the loop ends.
  for (const auto& a : args) argv.push_back(a.c_str());
  // No closing null pointer is added, unlike in main's argv, so the parser must go by the count
  // and not look for the end itself.
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), c);
}

const DWORD OK = eCliOk;
const DWORD BAD = eCliInvalidParams;

// Gives text of an exact length for the limit rows. Where both sides of a limit are tested, 255
// characters are taken and 256 are refused.
std::u16string Repeat(size_t n) { return std::u16string(n, u'x'); }

// Copies a fixed-size WCHAR field up to its terminating zero, so that a failed comparison prints
// text. The field needs a zero inside its own bounds or room for at least 256 units.
std::u16string Text(const WCHAR* field) {
  std::u16string s;
  // The bound is tested before the element is read, so a field of 256 units that is completely
  // full ends the loop without a read past it.
  for (size_t i = 0; i < 256 && field[i]; ++i) s.push_back(field[i]);
  return s;
}

// The rows are built once, on the first call, and handed out by reference. An accepted row checks
// just the fields its shape is about, so a new field in CliCommand isn't covered until some row
// names it. Keep the refused neighbours of a shape next to the accepted one when adding rows.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // help
      {{}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliHelp); }},
      {{u"help"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliHelp); }},
      {{u"/?"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliHelp); }},
      {{u"--help"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliHelp); }},
      {{u"-h"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliHelp); }},
      {{u"--version"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliVersion); }},
      {{u"HELP"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliHelp); }},
      {{u"frobnicate"}, BAD, nullptr},
      {{u""}, BAD, nullptr},

      // tcpport
      {{u"tcpport"}, OK, [](const CliCommand& c) { EXPECT_TRUE(c.bShowPort); }},
      {{u"tcpport", u"-d"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.wPort, 33000); }},
      {{u"TcpPort", u"-D"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.wPort, 33000); }},
      {{u"tcpport", u"4000"}, OK, [](const CliCommand& c) {
         // The bare word asks for the port and a number sets it, so the number must leave
         // bShowPort off.
         EXPECT_FALSE(c.bShowPort);
         EXPECT_EQ(c.wPort, 4000);
       }},
      // Ports are 1 to 65535: 0 would let the system pick one.
      {{u"tcpport", u"0"}, BAD, nullptr},
      {{u"tcpport", u"1"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.wPort, 1); }},
      {{u"tcpport", u"65535"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.wPort, 65535); }},
      {{u"tcpport", u"65536"}, BAD, nullptr},
      {{u"tcpport", u"-1"}, BAD, nullptr},
      {{u"tcpport", u"80x"}, BAD, nullptr},
      {{u"tcpport", u"80", u"81"}, BAD, nullptr},

      // list
      {{u"list"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwType, eCliList);
         // One joined condition covers all five defaults. When it fails, the message doesn't say
         // which of the flags was set.
         EXPECT_FALSE(c.bVerbose || c.bShort || c.bAltStyle || c.bInterfaces || c.bHasDeviceId);
       }},
      {{u"LIST"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliList); }},
      {{u"List", u"-V"}, BAD, nullptr},
      {{u"list", u"-v", u"-i", u"12"}, OK, [](const CliCommand& c) {
         // Detail, interfaces and a device ID go together. The rows below hold the pairs that
         // don't: -s with -i in both orders, and -v with -o or with -s.
         EXPECT_TRUE(c.bVerbose);
         EXPECT_TRUE(c.bInterfaces);
         EXPECT_TRUE(c.bHasDeviceId);
         EXPECT_EQ(c.nDeviceId, 12u);
       }},
      {{u"list", u"12", u"-o"}, OK, [](const CliCommand& c) {
         // Here the ID comes before the flag, so the parser can't rely on the ID being the last
         // word.
         EXPECT_TRUE(c.bAltStyle);
         EXPECT_EQ(c.nDeviceId, 12u);
       }},
      {{u"list", u"-s"}, OK, [](const CliCommand& c) { EXPECT_TRUE(c.bShort); }},
      {{u"list", u"-i", u"-s"}, BAD, nullptr},
      {{u"list", u"-s", u"-i"}, BAD, nullptr},
      {{u"list", u"-v", u"-o"}, BAD, nullptr},
      {{u"list", u"-v", u"-s"}, BAD, nullptr},
      {{u"list", u"1", u"2"}, BAD, nullptr},
      {{u"list", u"1x"}, BAD, nullptr},
      {{u"list", u"99999999999"}, BAD, nullptr},

      // share / unshare
      {{u"share", u"7"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwType, eCliShare);
         // bByIds tells which way the device was named: false means by nDeviceId, true means by
         // VID, PID, revision, serial and location.
         EXPECT_FALSE(c.bByIds);
         EXPECT_EQ(c.nDeviceId, 7u);
       }},
      {{u"share"}, BAD, nullptr},
      {{u"share", u"seven"}, BAD, nullptr},
      {{u"share", u"-a"}, BAD, nullptr},
      {{u"share", u"-a", u"xyz"}, BAD, nullptr},
      {{u"share", u"-a", u"46d"}, OK, [](const CliCommand& c) {
         EXPECT_TRUE(c.bByIds);
         // The digits are hexadecimal without a prefix, and three of them are enough: "46d" reads
         // as 0x046d.
         EXPECT_EQ(c.wVid, 0x046d);
         // A part that wasn't typed is 0xFFFF, which stands for "any". The refused rows further
         // down exist because a mistyped part that fell back to this value would widen the rule.
         EXPECT_EQ(c.wPid, 0xFFFF);
         EXPECT_EQ(c.wRevision, 0xFFFF);
         EXPECT_EQ(c.strSerial, "");
         // No -p leaves all bits set. That is distinct from 0, which ParsePortLocation returns for
         // text it refuses.
         EXPECT_EQ(c.u64Location, ~0ULL);
       }},
      {{u"unshare", u"-a", u"46d:c52b:1201", u"-s", u"AB12", u"-p", u"1-a"}, OK,
       [](const CliCommand& c) {
         // All filters at once, in the one order that is taken: -s before -p. The same two options
         // the other way round are refused further down.
         EXPECT_EQ(c.dwType, eCliUnshare);
         EXPECT_EQ(c.wVid, 0x046d);
         EXPECT_EQ(c.wPid, 0xc52b);
         EXPECT_EQ(c.wRevision, 0x1201);
         EXPECT_EQ(c.strSerial, "AB12");
         // Every tier is one hexadecimal byte and the first tier is the lowest: 1 gives 0x01, a
         // gives 0x0A shifted left by 8, together 0x0A01.
         EXPECT_EQ(c.u64Location, 0x0A01u);
       }},
      // A word in the place of -s is taken as the place of -p.
      {{u"share", u"-a", u"46d", u"-p", u"2"}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.u64Location, 2u); }},
      // A word that is not -s or -p, and any word after them, is refused: a typo must not
      // leave a rule that shares every device of the vendor.
      {{u"share", u"-a", u"46d", u"-x", u"whatever"}, BAD, nullptr},
      {{u"share", u"-a", u"1d5c", u"-S", u"MS000001"}, BAD, nullptr},
      {{u"share", u"-a", u"46d", u"-p", u"2", u"-s", u"X"}, BAD, nullptr},
      {{u"share", u"4", u"extra", u"junk"}, BAD, nullptr},
      {{u"unshare", u"4", u"-p", u"2"}, BAD, nullptr},
      {{u"share", u"-a", u"46d", u"-p"}, BAD, nullptr},
      {{u"share", u"-a", u"46d", u"-s"}, BAD, nullptr},
      {{u"share", u"-a", u"46d", u"-s", Repeat(256)}, BAD, nullptr},
      {{u"share", u"-a", u"46d", u"-s", Repeat(255)}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.strSerial.size(), 255u); }},
      {{u"share", u"-a", u"10000"}, BAD, nullptr},  // wider than the 16-bit field
      // VID, PID and revision are hexadecimal digits only, and nothing after them: a typo must
      // not leave a part "any" and so share every device of the vendor.
      {{u"share", u"-a", u"1d5c:zz"}, BAD, nullptr},
      {{u"unshare", u"-a", u"1d5c:zz"}, BAD, nullptr},
      {{u"share", u"-a", u"46dx"}, BAD, nullptr},
      {{u"share", u"-a", u"46d:c52b:1201x"}, BAD, nullptr},
      {{u"share", u"-a", u"46d:c52b:1201:1"}, BAD, nullptr},
      {{u"share", u"-a", u"46d:"}, BAD, nullptr},
      {{u"share", u"-a", u"46d::1"}, BAD, nullptr},
      {{u"share", u"-a", u":c52b"}, BAD, nullptr},
      {{u"share", u"-a", u"0x46d"}, BAD, nullptr},
      {{u"share", u"-a", u" 46d"}, BAD, nullptr},
      {{u"share", u"-a", u"-46d"}, BAD, nullptr},
      {{u"share", u"-a", u"any"}, BAD, nullptr},
      {{u"share", u"-a", u"46d:ffff1"}, BAD, nullptr},
      {{u"share", u"-a", u"0000046D:C52B:0"}, OK, [](const CliCommand& c) {
         // The limit is on the value, not on the number of digits: "0000046D" has eight digits but
         // fits 16 bits, while "10000" has five and is refused.
         EXPECT_EQ(c.wVid, 0x046d);
         EXPECT_EQ(c.wPid, 0xc52b);
         // A typed 0 stays 0 and so differs from a revision left out, which would be 0xFFFF.
         EXPECT_EQ(c.wRevision, 0);
       }},
      {{u"unshare", u"-a", u"ffff:1"}, OK, [](const CliCommand& c) {
         // A typed ffff gives the same value as a part left out, so code that reads the record
         // can't tell the two apart.
         EXPECT_EQ(c.wVid, 0xFFFF);
         EXPECT_EQ(c.wPid, 1);
         EXPECT_EQ(c.wRevision, 0xFFFF);
       }},
      {{u"share", u"-a", u"46d", u"-p", u"1-zz"}, BAD, nullptr},

      // shareport / unshareport
      {{u"shareport", u"-p", u"1-4-c"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwType, eCliSharePort);
         EXPECT_TRUE(c.bHasLocation);
         // Three tiers, lowest first: 0x01, then 0x04 shifted left by 8, then 0x0C shifted left by
         // 16, which makes 0x0C0401.
         EXPECT_EQ(c.u64Location, 0x0C0401u);
       }},
      {{u"unshareport", u"5"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwType, eCliUnsharePort);
         // With bHasLocation off, the target is the device ID; the row above is the other way,
         // with the location.
         EXPECT_FALSE(c.bHasLocation);
         EXPECT_EQ(c.nDeviceId, 5u);
       }},
      {{u"shareport", u"-p", u"0"}, BAD, nullptr},
      {{u"shareport", u"-p"}, BAD, nullptr},
      {{u"shareport"}, BAD, nullptr},
      {{u"shareport", u"x"}, BAD, nullptr},

      // ssl
      {{u"ssl"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwSslSub, eSslState);
         // bSslSet off marks a query: the bare word asks for the state and changes nothing in the
         // request.
         EXPECT_FALSE(c.bSslSet);
       }},
      {{u"ssl", u"=1"}, OK, [](const CliCommand& c) {
         EXPECT_TRUE(c.bSslSet);
         EXPECT_EQ(c.dwSslValue, 1u);
       }},
      {{u"ssl", u"=0"}, OK, [](const CliCommand& c) {
         // The value 0 is a real setting here, so it is bSslSet, not dwSslValue, that tells "turn
         // off" from "show the state".
         EXPECT_TRUE(c.bSslSet);
         EXPECT_EQ(c.dwSslValue, 0u);
       }},
      {{u"ssl", u"=2"}, BAD, nullptr},
      {{u"ssl", u"=1", u"x"}, BAD, nullptr},
      {{u"ssl", u"CERT", u"/etc/Kelvard/Server.pem"}, OK, [](const CliCommand& c) {
         // The sub-command is found in capitals as well. Any case folding must stop at that word,
         // since file names can differ by case alone.
         EXPECT_EQ(c.dwSslSub, eSslCert);
         EXPECT_TRUE(c.bSslSet);
         EXPECT_EQ(c.strSslPath, u"/etc/Kelvard/Server.pem");  // kept as typed
       }},
      {{u"ssl", u"key"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwSslSub, eSslKey);
         EXPECT_FALSE(c.bSslSet);
       }},
      {{u"ssl", u"chain", u"a", u"b"}, BAD, nullptr},
      {{u"ssl", u"use_auth", u"=7"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwSslSub, eSslUseAuth);
         // Plain ssl refuses "=2", but this sub-command keeps a number above 1 unchanged, so the
         // two don't share one 0-or-1 check.
         EXPECT_EQ(c.dwSslValue, 7u);
       }},
      {{u"ssl", u"chkname"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwSslSub, eSslCheckName);
         EXPECT_FALSE(c.bSslSet);
       }},
      {{u"ssl", u"use_revoc", u"1"}, BAD, nullptr},
      {{u"ssl", u"use_chain", u"=x"}, BAD, nullptr},
      {{u"ssl", u"bogus"}, BAD, nullptr},

      // export / import
      {{u"export", u"/tmp/a.xml"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwType, eCliExport);
         EXPECT_EQ(c.strPath, u"/tmp/a.xml");
       }},
      {{u"import", u"a.xml"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwType, eCliImport); }},
      {{u"export"}, BAD, nullptr},
      {{u"import", u"a", u"b"}, BAD, nullptr},

      // callback
      {{u"callback", u"add", u"host1"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwCallbackSub, eCallbackAdd);
         EXPECT_EQ(c.strHost, u"host1");
         // A callback without a port gets 33001, one above the 33000 that "tcpport -d" sets. The
         // two defaults are easily mixed up.
         EXPECT_EQ(c.wCallbackPort, 33001);
         // Message and password each have a flag of their own, so a value that was left out
         // needn't be guessed from an empty string.
         EXPECT_FALSE(c.bHasMessage);
         EXPECT_FALSE(c.bHasPassword);
       }},
      {{u"Callback", u"ADD", u"host1", u"4000", u"-M", u"hello", u"-p", u"pw"}, OK,
       [](const CliCommand& c) {
         // Command, sub-command and options are all found in any case here. That doesn't hold for
         // every command: "list -V" and "removerule -RN" are refused.
         EXPECT_EQ(c.wCallbackPort, 4000);
         EXPECT_EQ(c.strMessage, u"hello");
         EXPECT_EQ(c.strPassword, u"pw");
       }},
      {{u"callback", u"add", u"host1", u"4000", u"-p", u"pw"}, OK, [](const CliCommand& c) {
         // The message may be skipped before -p, but once -p has been read a later -m is refused,
         // as two rows below show.
         EXPECT_TRUE(c.bHasPassword);
         EXPECT_FALSE(c.bHasMessage);
       }},
      // The port may be left out before "-m" and "-p", as the help shows.
      {{u"callback", u"add", u"host1", u"-m", u"hello"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.wCallbackPort, 33001);
         EXPECT_EQ(c.strMessage, u"hello");
         EXPECT_FALSE(c.bHasPassword);
       }},
      {{u"callback", u"add", u"host1", u"-P", u"pw"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.wCallbackPort, 33001);
         EXPECT_EQ(c.strPassword, u"pw");
       }},
      {{u"callback", u"add", u"host1", u"-p", u"pw", u"-m", u"hello"}, BAD, nullptr},
      {{u"callback", u"add", u"host1", u"4000", u"-p", u"pw", u"-m", u"hello"}, BAD, nullptr},
      {{u"callback", u"add", u"host1", u"70000"}, BAD, nullptr},
      {{u"callback", u"add", u"host1", u"65536"}, BAD, nullptr},
      {{u"callback", u"add", u"host1", u"0"}, BAD, nullptr},
      {{u"callback", u"add", u"host1", u"65535"}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.wCallbackPort, 65535); }},
      // The callback password: at most 255 characters; left out or "-", it is asked for.
      {{u"callback", u"add", u"host1", u"1", u"-p", Repeat(256)}, BAD, nullptr},
      {{u"callback", u"add", u"host1", u"1", u"-p", Repeat(255)}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.strPassword.size(), 255u);
         // A password on the command line must leave dwAskPassword at eAskNone, or the user would
         // be asked for one already given.
         EXPECT_EQ(c.dwAskPassword, eAskNone);
       }},
      {{u"callback", u"add", u"host1", u"1", u"-m", u"hi", u"-p"}, OK, [](const CliCommand& c) {
         // The flag is set although no password was typed: one is wanted, and dwAskPassword says
         // that it still has to be read.
         EXPECT_TRUE(c.bHasPassword);
         EXPECT_EQ(c.dwAskPassword, eAskPassword);
         EXPECT_EQ(c.strMessage, u"hi");
       }},
      {{u"callback", u"add", u"host1", u"1", u"-P", u"-"}, OK, [](const CliCommand& c) {
         EXPECT_TRUE(c.bHasPassword);
         EXPECT_EQ(c.dwAskPassword, eAskPassword);
       }},
      {{u"callback", u"add", u"host1", u"1", u"-p", u"-", u"x"}, BAD, nullptr},
      {{u"callback", u"add", u"host1", u"4000", u"-m"}, BAD, nullptr},
      {{u"callback", u"add"}, BAD, nullptr},
      {{u"callback", u"list"}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.dwCallbackSub, eCallbackList); }},
      {{u"callback", u"del", u"all"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwCallbackSub, eCallbackDel);
         // The word "all" is matched in lower case only, though the sub-command before it is not
         // case-sensitive; "ALL" is refused and isn't read as an ID either.
         EXPECT_TRUE(c.bAll);
       }},
      {{u"callback", u"del", u"3"}, OK, [](const CliCommand& c) {
         // bAll must stay off next to an ID, or a request to delete callback 3 would read as one
         // to delete them all.
         EXPECT_FALSE(c.bAll);
         EXPECT_EQ(c.nCallbackId, 3u);
       }},
      {{u"callback", u"del", u"ALL"}, BAD, nullptr},
      {{u"callback", u"del", u"3", u"4"}, BAD, nullptr},
      {{u"callback"}, BAD, nullptr},

      // removerule
      {{u"removerule", u"all"}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.dwRemoveMode, eRemoveAll); }},
      {{u"removerule", u"ALL"}, BAD, nullptr},
      {{u"removerule", u"-rn", u"My rule"}, OK, [](const CliCommand& c) {
         // The name is a single argument and may hold a blank. Here -rn must be in lower case,
         // while addrule also takes "-RN".
         EXPECT_EQ(c.dwRemoveMode, eRemoveByName);
         EXPECT_EQ(c.strRuleName, u"My rule");
       }},
      {{u"removerule", u"-RN", u"My rule"}, BAD, nullptr},
      {{u"removerule", u"-rn", Repeat(256)}, BAD, nullptr},
      {{u"removerule", u"4"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwRemoveMode, eRemoveById);
         EXPECT_EQ(c.nRuleId, 4u);
       }},
      {{u"removerule"}, BAD, nullptr},

      // listrules
      {{u"listrules"}, OK, [](const CliCommand& c) { EXPECT_FALSE(c.bVerbose); }},
      {{u"listrules", u"-v"}, OK, [](const CliCommand& c) { EXPECT_TRUE(c.bVerbose); }},
      // Other words are refused, not ignored.
      {{u"listrules", u"-v", u"x"}, BAD, nullptr},
      {{u"listrules", u"-V"}, BAD, nullptr},
      {{u"listrules", u"garbage"}, BAD, nullptr},

      // password
      {{u"password", u"-g"}, OK, [](const CliCommand& c) { EXPECT_TRUE(c.bGet); }},
      {{u"password", u"-S", u"secret"}, OK, [](const CliCommand& c) {
         // dwUsePassword goes with strPassword: 1 means that a password is to be in force, whether
         // it was typed here or is still to be asked for.
         EXPECT_EQ(c.dwUsePassword, 1u);
         EXPECT_EQ(c.strPassword, u"secret");
       }},
      {{u"password", u"-S", u"secret"}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.dwAskPassword, eAskNone); }},
      // Left out or "-": asked for (never "no password", never the password "-").
      {{u"password", u"-s"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwAskPassword, eAskPassword);
         EXPECT_EQ(c.dwUsePassword, 1u);
       }},
      {{u"password", u"-s", u"-"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwAskPassword, eAskPassword);
         EXPECT_EQ(c.dwUsePassword, 1u);
         // The "-" is a marker and must not reach strPassword. If it did, it could end up being
         // set as the password.
         EXPECT_EQ(c.strPassword, u"");
       }},
      // Only an explicit empty value removes the password.
      {{u"password", u"-s", u""}, OK, [](const CliCommand& c) {
         // strPassword is empty here just as in the row above. The difference lies in the other
         // two fields: asking off and dwUsePassword 0 mean remove, asking on and 1 mean prompt.
         EXPECT_EQ(c.dwAskPassword, eAskNone);
         EXPECT_EQ(c.dwUsePassword, 0u);
         EXPECT_EQ(c.strPassword, u"");
       }},
      // A value split by a blank is refused, not taken as "no password".
      {{u"password", u"-s", u"a", u"b"}, BAD, nullptr},
      {{u"password", u"-s", u"", u""}, BAD, nullptr},
      {{u"password", u"-s", Repeat(255)}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.strPassword.size(), 255u); }},
      {{u"password", u"-s", Repeat(256)}, BAD, nullptr},
      {{u"password"}, BAD, nullptr},
      {{u"password", u"-x"}, BAD, nullptr},

      // log
      {{u"log", u"show"}, OK, [](const CliCommand& c) { EXPECT_TRUE(c.bLogShow); }},
      {{u"log", u"SHOW"}, OK, [](const CliCommand& c) { EXPECT_TRUE(c.bLogShow); }},
      {{u"log", u"level", u"error"}, OK, [](const CliCommand& c) {
         EXPECT_FALSE(c.bLogShow);
         // The level "error" is 0 and "debug" is 3, so 0 is a valid choice and can't serve as a
         // sign that no level was given.
         EXPECT_EQ(c.dwLogLevel, 0u);
       }},
      {{u"log", u"Level", u"DEBUG"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.dwLogLevel, 3u); }},
      {{u"log", u"level", u"info"}, BAD, nullptr},
      {{u"log"}, BAD, nullptr},

      // alias
      {{u"alias", u"my", u"-g"}, OK, [](const CliCommand& c) {
         EXPECT_TRUE(c.bAliasMy);
         EXPECT_TRUE(c.bGet);
       }},
      {{u"alias", u"Other", u"-G"}, OK, [](const CliCommand& c) {
         EXPECT_FALSE(c.bAliasMy);
         EXPECT_TRUE(c.bGet);
       }},
      {{u"alias", u"my", u"-s", u"Desk 1"}, OK, [](const CliCommand& c) {
         EXPECT_FALSE(c.bGet);
         // The alias is one argument, blanks included. With "my", a missing value after -s gives
         // an empty alias and is accepted; with "other", a missing value is refused.
         EXPECT_EQ(c.strAlias, u"Desk 1");
       }},
      {{u"alias", u"my", u"-s"}, OK, [](const CliCommand& c) { EXPECT_EQ(c.strAlias, u""); }},
      {{u"alias", u"my", u"-s", Repeat(256)}, BAD, nullptr},
      {{u"alias", u"other", u"-s", u"=1"}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.dwShowOthers, 1u); }},
      {{u"alias", u"other", u"-s", u"=2"}, BAD, nullptr},
      {{u"alias", u"other", u"-s"}, BAD, nullptr},
      {{u"alias", u"my", u"-g", u"x"}, BAD, nullptr},
      {{u"alias", u"their", u"-g"}, BAD, nullptr},

      // disconnect
      {{u"disconnect", u"9"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwType, eCliDisconnect);
         EXPECT_EQ(c.nDeviceId, 9u);
       }},
      {{u"disconnect"}, BAD, nullptr},
      {{u"disconnect", u"-1"}, BAD, nullptr},  // names no device
      {{u"disconnect", u"9", u"10"}, BAD, nullptr},
      {{u"disconnect", u"x"}, BAD, nullptr},

      // ping
      {{u"ping"}, OK, [](const CliCommand& c) {
         // Neither option is required, so the flags tell whether dwInterval and dwTimeout were
         // given at all.
         EXPECT_FALSE(c.bHasInterval);
         EXPECT_FALSE(c.bHasTimeout);
       }},
      {{u"ping", u"-p", u"10", u"-p", u"20"}, OK, [](const CliCommand& c) {
         EXPECT_TRUE(c.bHasInterval);
         // A repeated option is no error and the last value wins: 10 is read first and then
         // replaced by 20.
         EXPECT_EQ(c.dwInterval, 20u);
         EXPECT_FALSE(c.bHasTimeout);
       }},
      {{u"ping", u"-T", u"60", u"-p", u"5"}, OK, [](const CliCommand& c) {
         // The options come in any order, so the time-out can be compared with the interval only
         // when both have been read. Here 60 is above 5 and passes.
         EXPECT_EQ(c.dwTimeout, 60u);
         EXPECT_EQ(c.dwInterval, 5u);
       }},
      {{u"ping", u"-p"}, BAD, nullptr},
      {{u"ping", u"-t", u"1", u"-p", u"100"}, BAD, nullptr},  // time-out below the interval
      // A time-out equal to the interval ends every pinged session in the pass that pings it.
      {{u"ping", u"-t", u"100", u"-p", u"100"}, BAD, nullptr},
      {{u"ping", u"-t", u"101", u"-p", u"100"}, OK, nullptr},
      {{u"ping", u"-p", u"-5"}, BAD, nullptr},
      {{u"ping", u"-x", u"5"}, BAD, nullptr},

      // addrule
      {{u"addrule"}, BAD, nullptr},
      {{u"addrule", u"-id", u"46d"}, OK, [](const CliCommand& c) {
         // Just one option is given, so the checks below mostly pin the defaults of a new rule.
         // The reference points into c and is good only as long as c is.
         const ApiRuleRecord& r = c.RulePacket.Rule;
         EXPECT_EQ(r.wVid, 0x046d);
         EXPECT_EQ(r.wPid, 0xFFFF);
         EXPECT_EQ(r.wClass, 0xFFFF);
         // The unary plus makes a copy. EXPECT_EQ takes its arguments by reference, and compilers
         // refuse to bind such a reference to a field of a packed record.
         EXPECT_EQ(+r.u64PortLocation, ~0ULL);
         // 0 is a rule with neither -share nor -prevent; those store 1 and 2 in the same field,
         // which is why giving both is refused.
         EXPECT_EQ(r.bShare, 0);
         EXPECT_EQ(r.bEnable, 1);
         EXPECT_EQ(r.dwCachingLevel, 10u);  // the default level unless -approx is given
         EXPECT_EQ(r.Interfaces[0], 0xFFFFFFFFu);
         // Without -rn the name is made from the three IDs in hexadecimal, without leading zeros:
         // 0x046d shows as 46d and the two parts left out show as ffff.
         EXPECT_EQ(Text(r.szRuleName), u"CMD Rule (46d:ffff:ffff)");
         EXPECT_EQ(c.RulePacket.dwTailLength, 0u);
       }},
      // -s before a three-part -id keeps the serial; -rn before -cls keeps the name.
      {{u"addrule", u"-s", u"SN1", u"-id", u"1:2:3", u"-rn", u"Keep", u"-cls", u"3:1:2"}, OK,
       [](const CliCommand& c) {
         const ApiRuleRecord& r = c.RulePacket.Rule;
         // The serial is narrow text and can be compared as a C string; the WCHAR fields have to
         // go through Text first.
         EXPECT_STREQ(r.szSerial, "SN1");
         EXPECT_EQ(r.wVid, 1);
         EXPECT_EQ(r.wPid, 2);
         EXPECT_EQ(r.wRevision, 3);
         EXPECT_EQ(r.wClass, 3);
         EXPECT_EQ(r.wSubClass, 1);
         EXPECT_EQ(r.wProtocol, 2);
         EXPECT_EQ(Text(r.szRuleName), u"Keep");
       }},
      {{u"AddRule", u"-RN", u"r", u"-share", u"-lu", u"-co", u"-pass", u"pw", u"-dd", u"Desc",
        u"-ds", u"NS", u"-ap", u"UNPLUG", u"-rp", u"-rs", u"-approx", u"7", u"-p", u"1-2",
        u"-cls", u"any:1"},
       OK,
       [](const CliCommand& c) {
         const ApiRuleRecord& r = c.RulePacket.Rule;
         EXPECT_EQ(r.bShare, 1);
         EXPECT_EQ(r.dwPostponeShare, 1u);
         EXPECT_EQ(r.bForceDisconnect, 1);
         EXPECT_EQ(Text(r.szDevicePass), u"pw");
         EXPECT_EQ(r.dwPasswordProtected, 1u);
         EXPECT_EQ(Text(r.szNewName), u"Desc");
         EXPECT_EQ(Text(r.szNewSerial), u"NS");
         // The value of -ap is matched in any case, as "UNPLUG" shows; a word that isn't one of
         // the listed values, such as "forever", is refused.
         EXPECT_EQ(r.bRuleTTL, 1);
         // The options -rp and -rs end up in this one mask and give 3 together, so reading the
         // second must not wipe out what the first has set.
         EXPECT_EQ(r.dwTSmask, 3u);
         EXPECT_EQ(r.dwCachingLevel, 7u);
         EXPECT_EQ(+r.u64PortLocation, 0x0201u);
         // For -cls the word "any" is a valid part and gives 0xFFFF, the same as the third part
         // that was left out. "share -a any" is refused, so the two commands treat the word
         // differently.
         EXPECT_EQ(r.wClass, 0xFFFF);
         EXPECT_EQ(r.wSubClass, 1);
         EXPECT_EQ(r.wProtocol, 0xFFFF);
       }},
      // The device password: left out (last) or "-", it is asked for.
      {{u"addrule", u"-share", u"-pass"}, OK, [](const CliCommand& c) {
         // The device password has its own ask value, apart from eAskPassword, because the answer
         // belongs in the rule record and not in strPassword.
         EXPECT_EQ(c.dwAskPassword, eAskDevicePassword);
         EXPECT_EQ(c.RulePacket.Rule.dwPasswordProtected, 1u);
         EXPECT_EQ(c.RulePacket.Rule.bShare, 1);
       }},
      {{u"addrule", u"-pass", u"-", u"-share"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwAskPassword, eAskDevicePassword);
         EXPECT_EQ(Text(c.RulePacket.Rule.szDevicePass), u"");
         // The "-" counts as the value of -pass and is used up, so the -share after it is still
         // read as an option.
         EXPECT_EQ(c.RulePacket.Rule.bShare, 1);
       }},
      {{u"addrule", u"-pass", Repeat(256)}, BAD, nullptr},
      {{u"addrule", u"-prevent"}, OK,
       [](const CliCommand& c) { EXPECT_EQ(c.RulePacket.Rule.bShare, 2); }},
      {{u"addrule", u"-share", u"-prevent"}, BAD, nullptr},
      {{u"addrule", u"-enable"}, BAD, nullptr},
      {{u"addrule", u"-lu", u"=1"}, BAD, nullptr},
      {{u"addrule", u"-id", u"1:2:3:4"}, BAD, nullptr},
      {{u"addrule", u"-id", u"10000"}, BAD, nullptr},
      {{u"addrule", u"-id", u"ffffffff"}, BAD, nullptr},
      {{u"addrule", u"-id", u"12g"}, BAD, nullptr},
      {{u"addrule", u"-id"}, BAD, nullptr},
      {{u"addrule", u"-ap", u"forever"}, BAD, nullptr},
      {{u"addrule", u"-approx", u"11"}, BAD, nullptr},
      {{u"addrule", u"-approx", u"0"}, BAD, nullptr},
      {{u"addrule", u"-rn", Repeat(256)}, BAD, nullptr},
      {{u"addrule", u"-bogus"}, BAD, nullptr},

      // editrule
      {{u"editrule", u"4", u"-co", u"=0", u"-lu", u"=1", u"-rp", u"=0", u"-rs", u"=1",
        u"-disable", u"-pass", u""},
       OK,
       [](const CliCommand& c) {
         EXPECT_EQ(c.dwType, eCliEditRule);
         EXPECT_EQ(c.nRuleId, 4u);
         const ApiRuleRecord& r = c.RulePacket.Rule;
         // Turning this off is stored as 2, not 0, while -co in addrule stores 1. Code that tests
         // the field for non-zero would take both as on.
         EXPECT_EQ(r.bForceDisconnect, 2);
         EXPECT_EQ(r.dwPostponeShare, 1u);
         EXPECT_EQ(r.bEnable, 0);
         // An explicit empty value takes the protection away. A -pass with no value at all does
         // the opposite: it asks for a password and leaves this at 1.
         EXPECT_EQ(r.dwPasswordProtected, 0u);
         // The mask names the fields the edit touches, and the comparison is exact, so a stray bit
         // fails as surely as a missing one. A change to 0, such as bEnable here, can be told from
         // an untouched field by its bit alone.
         EXPECT_EQ(c.dwChangeMask,
                   DWORD{eRuleChangeForceDisconnect | eRuleChangePostponeShare |
                         eRuleChangeResetPowerOff | eRuleChangeResetDeviceOn | eRuleChangeEnable |
                         eRuleChangePassword});
       }},
      {{u"editrule", u"4", u"-id", u"46d:c52b"}, OK, [](const CliCommand& c) {
         // The bits follow the parts that were typed: two parts mark VID and PID, and the revision
         // stays unmarked so that the edit leaves it alone.
         EXPECT_EQ(c.dwChangeMask, DWORD{eRuleChangeVid | eRuleChangePid});
       }},
      {{u"editrule", u"4", u"-cls", u"3:1:2", u"-s", u"x", u"-p", u"1", u"-rn", u"n", u"-share",
        u"-dd", u"d", u"-ds", u"s", u"-approx", u"1", u"-ap", u"restart", u"-enable"},
       OK,
       [](const CliCommand& c) {
         // Ten options give twelve bits, because the three parts of -cls count one by one.
         // Together with the first editrule row this covers the options that row doesn't use.
         EXPECT_EQ(c.dwChangeMask,
                   DWORD{eRuleChangeClass | eRuleChangeSubClass | eRuleChangeProtocol |
                         eRuleChangeSerial | eRuleChangeLocation | eRuleChangeName |
                         eRuleChangeShare | eRuleChangeNewName | eRuleChangeNewSerial |
                         eRuleChangeCachingLevel | eRuleChangeTTL | eRuleChangeEnable});
       }},
      {{u"editrule", u"4", u"-pass"}, OK, [](const CliCommand& c) {
         EXPECT_EQ(c.dwAskPassword, eAskDevicePassword);
         // The bit is set although the password isn't known yet; without it, the answer to the
         // prompt would not count as a change.
         EXPECT_EQ(c.dwChangeMask, DWORD{eRuleChangePassword});
         EXPECT_EQ(c.RulePacket.Rule.dwPasswordProtected, 1u);
       }},
      {{u"editrule", u"4", u"-co"}, BAD, nullptr},
      {{u"editrule", u"4", u"-co", u"=2"}, BAD, nullptr},
      {{u"editrule", u"4", u"-lu", u"=2"}, BAD, nullptr},
      {{u"editrule", u"4", u"-rp", u"1"}, BAD, nullptr},
      {{u"editrule", u"4", u"-enable", u"-disable"}, BAD, nullptr},
      {{u"editrule", u"-4"}, BAD, nullptr},
      {{u"editrule"}, BAD, nullptr},
      {{u"editrule", u"x"}, BAD, nullptr},
  };
  return cases;
}

// The expectations don't stop the loop, so one run reports every row that fails.
TEST(CliGrammar, EveryCommandShape) {
  for (const Case& k : Cases()) {
    // Adds the arguments to each failure message inside this pass, including those raised in the
    // row's lambda; without it they would name a source line but not the command.
    SCOPED_TRACE(Show(k.args));
    CliCommand c;
    EXPECT_EQ(Parse(k.args, &c), k.result);
    // This goes by the expected result, not the returned one, so a shape refused by mistake also
    // reports its wrong fields. The test for a null check is needed because calling an empty
    // std::function throws.
    if (k.result == OK && k.check) k.check(c);
  }
}

TEST(CliGrammar, NullRecordIsRefused) {
  // The closing null pointer lies beyond the count of 2 passed below and isn't one of the
  // arguments.
  const char16_t* argv[] = {u"kelvardcli", u"list", nullptr};
  // A missing record is the caller's mistake, not the user's, so it has a result of its own and
  // isn't reported as invalid parameters.
  EXPECT_EQ(ParseCommandLine(2, argv, nullptr), eCliFailed);
}

TEST(CliGrammar, NumberParsers) {
  int32_t v = 0;
  // Negative numbers are valid here, so a command that reads an ID with ParseInt has to refuse
  // values below zero itself.
  EXPECT_TRUE(ParseInt(u"-1", &v));
  EXPECT_EQ(v, -1);
  EXPECT_TRUE(ParseInt(u"2147483647", &v));
  EXPECT_FALSE(ParseInt(u"2147483648", &v));
  // The lowest value has a magnitude one above the highest positive one. A parser that reads the
  // digits into an int32_t and negates afterwards would overflow on it.
  EXPECT_TRUE(ParseInt(u"-2147483648", &v));
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_FALSE(ParseInt(u"", &v));
  EXPECT_FALSE(ParseInt(u"-", &v));
  // The whole text has to be the number; a trailing blank is enough to refuse it.
  EXPECT_FALSE(ParseInt(u"12 ", &v));

  // Three different start values, so that an output left alone can be told from one that was
  // written.
  WORD a = 1, b = 2, c = 3;
  // The return value is the number of parts read, and 0 means refused. This function takes "any"
  // in any case and a 0x prefix, both of which "share -a" refuses, so that command needs a
  // stricter test of its own.
  EXPECT_EQ(ParseIdTriple(u"ANY:0x10", &a, &b, &c), 2);
  EXPECT_EQ(a, 0xFFFF);
  EXPECT_EQ(b, 0x10);
  EXPECT_EQ(c, 3);  // not given: left as it is
  // An empty part makes the whole text invalid: the result is 0, not 1 for the good first part.
  EXPECT_EQ(ParseIdTriple(u"1:", &a, &b, &c), 0);
  EXPECT_EQ(ParseIdTriple(u"ffff", &a, &b, &c), 1);
  EXPECT_EQ(ParseIdTriple(u"10000", &a, &b, &c), 0);

  // The start value 7 is none of the values tried, so the check after the three refused calls
  // shows that a failure leaves the output as it was.
  WORD port = 7;
  EXPECT_FALSE(ParsePort(u"0", &port));
  EXPECT_FALSE(ParsePort(u"65536", &port));
  EXPECT_FALSE(ParsePort(u"", &port));
  EXPECT_EQ(port, 7);
  EXPECT_TRUE(ParsePort(u"1", &port));
  EXPECT_EQ(port, 1);
  EXPECT_TRUE(ParsePort(u"65535", &port));
  EXPECT_EQ(port, 65535);

  EXPECT_EQ(ParsePortLocation(u"1-a"), 0x0A01u);
  EXPECT_EQ(ParsePortLocation(u"1-0-5"), 0x01u);  // a part 0 ends the location
  // Eight tiers of one byte each fill all 64 bits, with the last in the highest byte. A ninth has
  // no room, so the next line gets 0.
  EXPECT_EQ(ParsePortLocation(u"1-2-3-4-5-6-7-8"), 0x0807060504030201u);
  EXPECT_EQ(ParsePortLocation(u"1-2-3-4-5-6-7-8-9"), 0u);
  EXPECT_EQ(ParsePortLocation(u"1-100"), 0u);  // a tier is one byte
  // 0 is the answer for any text that is refused, so callers must treat it as an error and not as
  // a location.
  EXPECT_EQ(ParsePortLocation(u""), 0u);
  EXPECT_EQ(ParsePortLocation(u"c"), 0x0Cu);
}

}  // namespace

// ---- The help's forms, as the parser takes them ---------------------------------------------

namespace {

// The syntax entries of the help: a line that starts at the margin names a command (a line
// that starts with "[" continues the one before); its description, when on the same line,
// starts after three or more blanks with a capital letter.
std::vector<std::string> HelpSyntaxEntries() {
  std::vector<std::string> entries;
  const std::string help = kCliHelpText;
  const size_t from = help.find("Syntax:\n");
  // The 8 is the length of "Syntax:\n". If that heading is missing, the scan starts at the end and
  // returns no entries, which then fails the comparison with the table.
  size_t at = from == std::string::npos ? help.size() : from + 8;
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(at, end - at);
    // After a last line without a line break this is one past the size, which the loop condition
    // handles; it has to be set before the continue below, or a skipped line would be read
    // forever.
    at = end + 1;
    if (line.empty() || line[0] == ' ') continue;
    for (size_t i = 0; i + 3 < line.size(); ++i) {
      // Three blanks are needed because a syntax may hold two, as "tcpport  <port>|-d" does. If no
      // capital letter follows the run, it belongs to the syntax and the scan goes on.
      if (line.compare(i, 3, "   ") == 0) {
        size_t j = i;
        while (j < line.size() && line[j] == ' ') ++j;
        // The cast is required: isupper has undefined behaviour for a negative char, which a
        // non-ASCII byte in the help text could be.
        if (j < line.size() && std::isupper(static_cast<unsigned char>(line[j]))) {
          // The cut falls where the blanks begin. The line starts with a non-blank, so i is at
          // least 1 and something is always left for line[0] below.
          line.resize(i);
          break;
        }
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line[0] == '[' && !entries.empty()) {
      // Joined with exactly one blank, which is how the syntax strings in HelpEntries are written;
      // another spacing would break the comparison.
      entries.back() += " " + line;
    } else {
      entries.push_back(line);
    }
  }
  return entries;
}

// The end of a placeholder that starts at `i` ("<" ... ">"; brackets inside belong to it).
size_t PlaceholderEnd(const std::string& s, size_t i) {
  const size_t close = s.find('>', i);
  // Returns the position just after ">", or the end of the text if the placeholder is never
  // closed, so callers that step to it always move forward.
  return close == std::string::npos ? s.size() : close + 1;
}

// The top-level optional groups "[...]" of a syntax entry, without their brackets.
std::vector<std::string> OptionalGroups(const std::string& syntax) {
  // For "list [-v|-o] [-i] [-s|<devID>]" the result is "-v|-o", "-i" and "-s|<devID>". A group
  // nested in another stays inside the outer one's text.
  std::vector<std::string> groups;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < syntax.size(); ++i) {
    if (syntax[i] == '<') {
      // Jumps to the ">" and lets the loop step past it. Without this, the brackets in
      // "<VID[:PID[:REV]]>" would be taken for an optional group.
      i = PlaceholderEnd(syntax, i) - 1;
    } else if (syntax[i] == '[') {
      // Only the outermost bracket sets the start; the depth goes up in either case so that the
      // matching close is found.
      if (depth++ == 0) start = i + 1;
    } else if (syntax[i] == ']' && depth > 0 && --depth == 0) {
      groups.push_back(syntax.substr(start, i - start));
    }
  }
  return groups;
}

// A group's alternatives: "|" followed by an option or a placeholder separates two of them
// ("-s|<devID>"); one followed by a value separates values of one option ("-rp =1|=0").
std::vector<std::string> Alternatives(const std::string& group) {
  // Starts with one empty string, because text is always added to the last element; a group
  // without a bar then comes back as one alternative.
  std::vector<std::string> out(1);
  for (size_t i = 0; i < group.size(); ++i) {
    if (group[i] == '<') {
      const size_t end = PlaceholderEnd(group, i);
      // A placeholder is copied whole, so that a bar inside it can't split the group.
      out.back() += group.substr(i, end - i);
      i = end - 1;
    } else if (group[i] == '|' && i + 1 < group.size() &&
               (group[i + 1] == '-' || group[i + 1] == '<')) {
      out.emplace_back();
    } else {
      // A bar before a plain value is kept in the text: "-rp =1|=0" stays one alternative here,
      // and Concrete later makes "-rp =1" and "-rp =0" from it.
      out.back() += group[i];
    }
  }
  return out;
}

// Concrete arguments for one alternative: each placeholder becomes a sample value, and a
// word that lists values ("permanent|unplug|restart") gives one form per value.
std::vector<std::string> Concrete(const std::string& text) {
  // The keys are case-sensitive, hence both "Serial" and "serial". A sample must be valid wherever
  // its placeholder occurs: "12" has to pass both as a TCP port and as a port location. It must
  // also hold no blank, since Words would split it.
  static const std::map<std::string, std::string> kSamples = {
      {"devID", "1"},     {"VID", "46d"},        {"CLS", "3"},
      {"Serial", "ABC"},  {"serial", "ABC"},     {"Port", "12"},
      {"port", "12"},     {"host", "127.0.0.1"}, {"message", "hi"},
      {"password", "pw"}, {"name", "r1"},        {"DeviceDescription", "desc"},
      {"1-10", "5"},      {"value", "10"},       {"path", "/tmp/kv.xml"},
      {"ruleID", "1"},    {"callbackID", "1"},
  };
  std::string filled;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      filled += text[i];
      continue;
    }
    const size_t end = PlaceholderEnd(text, i);
    size_t n = i + 1;
    while (n < end && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '-')) ++n;
    // The name ends at the first character that is neither a letter, a digit nor a dash:
    // "VID[:PID[:REV]]" is looked up as "VID", while "1-10" is kept whole.
    const std::string name = text.substr(i + 1, n - i - 1);
    auto it = kSamples.find(name);
    if (it == kSamples.end()) {
      // A new placeholder in the help has to fail the test. Returning no forms without this
      // message would drop the group unnoticed.
      ADD_FAILURE() << "no sample value for <" << name << ">";
      return {};
    }
    filled += it->second;
    i = end - 1;
  }
  // Starts with one empty form, not with none: each word multiplies the forms so far by its
  // values, and zero forms would stay zero.
  std::vector<std::string> forms{""};
  std::istringstream words(filled);
  for (std::string w; words >> w;) {
    std::vector<std::string> values;
    // The bound is <= so that an empty value after a last bar counts too. For
    // "permanent|unplug|restart" the bars are at 9 and 16, the third pass sets bar to the size 24,
    // and s becomes 25, which ends the loop.
    for (size_t s = 0, bar; s <= w.size(); s = bar + 1) {
      bar = w.find('|', s);
      if (bar == std::string::npos) bar = w.size();
      values.push_back(w.substr(s, bar - s));
    }
    // Every form so far is paired with every value of this word: "-ap" leaves one form, then
    // "permanent|unplug|restart" turns it into three.
    std::vector<std::string> next;
    for (const std::string& f : forms)
      for (const std::string& v : values) next.push_back(f.empty() ? v : f + " " + v);
    forms = std::move(next);
  }
  return forms;
}

// Splits a typed form at blanks and widens it byte by byte, which is right for ASCII only. There
// is no quoting, so a form can't carry an empty argument or one with a blank.
std::vector<std::u16string> Words(const std::string& form) {
  std::vector<std::u16string> args;
  std::istringstream in(form);
  for (std::string w; in >> w;) args.emplace_back(w.begin(), w.end());
  return args;
}

struct HelpEntry {
  // Has to equal the entry from HelpSyntaxEntries character for character, with continuation lines
  // joined by one blank.
  const char* syntax;              // as the help shows it
  // Must hold what the optional groups need before them. It is unused when the syntax has no
  // top-level group, so "shareport", which the parser refuses when alone, does no harm as a base.
  const char* base;                // what every optional group is added to
  std::vector<const char*> forms;  // the required shapes, as a user would type them
};

// The entries stand in the order of the help, since the two lists are compared element by element.
// Alternatives outside brackets, as in "shareport <devID>|-p <port>", aren't expanded by the code
// and must be written out in forms.
const std::vector<HelpEntry>& HelpEntries() {
  static const std::vector<HelpEntry> entries = {
      {"list", "list", {"list"}},
      {"list [-v|-o] [-i] [-s|<devID>]", "list", {"list -v -i 1", "list -o -i"}},
      {"tcpport  <port>|-d", "tcpport", {"tcpport", "tcpport 33000", "tcpport -d"}},
      {"share <devID>", "share", {"share 1"}},
      {"share -a <VID[:PID[:REV]]> [-s <Serial>] [-p <Port>]",
       "share -a 46d",
       {"share -a 46d", "share -a 46d:c52b:1201 -s ABC -p 1-2"}},
      {"unshare <devID>", "unshare", {"unshare 1"}},
      {"unshare -a <VID[:PID[:REV]]> [-s <Serial>] [-p <Port>]",
       "unshare -a 46d",
       {"unshare -a 46d:c52b", "unshare -a 46d -s ABC -p 1-2"}},
      {"shareport <devID>|-p <port>", "shareport", {"shareport 1", "shareport -p 1-2"}},
      {"unshareport <devID>|-p <port>", "unshareport", {"unshareport 1", "unshareport -p 1-2"}},
      {"callback list", "callback list", {"callback list"}},
      {"callback add <host> [<port>] [-m <message>] [-p <password>]",
       "callback add 127.0.0.1",
       {"callback add 127.0.0.1", "callback add 127.0.0.1 4000 -m hi -p pw",
        "callback add 127.0.0.1 -m hi -p pw"}},
      {"callback del <callbackID>|all", "callback del", {"callback del 1", "callback del all"}},
      {"disconnect <devID>", "disconnect", {"disconnect 1"}},
      {"listrules [-v]", "listrules", {"listrules"}},
      {"addrule -rn <name> [-id <VID[:PID[:REV]]>] [-cls <CLS[:SCLS[:PROTO]]>] [-s <serial>] "
       "[-p <port>] [-share|-prevent] [-dd <DeviceDescription>] [-ds <serial>] "
       "[-ap permanent|unplug|restart] [-lu] [-co] [-pass <password>] [-rp] [-rs] "
       "[-approx <1-10>]",
       "addrule -rn r1",
       {"addrule -rn r1", "addrule -rn r1 -id 46d:c52b -share -lu -co -rp -rs -approx 3"}},
      {"editrule <ruleID> [-enable|-disable] [-rn <name>] [-id <VID[:PID[:REV]]>] "
       "[-cls <CLS[:SCLS[:PROTO]]>] [-s <serial>] [-p <port>] [-share|-prevent] "
       "[-dd <DeviceDescription>] [-ds <serial>] [-ap permanent|unplug|restart] "
       "[-lu =1|=0] [-co =1|=0] [-pass <password>] [-rp =1|=0] [-rs =1|=0] [-approx <1-10>]",
       "editrule 1",
       {"editrule 1", "editrule 1 -disable -lu =0 -co =1 -rp =1 -rs =0"}},
      {"removerule <ruleID>|-rn <name>|all",
       "removerule",
       {"removerule 1", "removerule -rn r1", "removerule all"}},
      {"password -g | [-s <password>]", "password", {"password -g", "password -s"}},
      {"ssl [=1|=0]", "ssl", {"ssl"}},
      {"ssl cert [<path>]", "ssl cert", {"ssl cert"}},
      {"ssl key [<path>]", "ssl key", {"ssl key"}},
      {"ssl use_chain [=1|=0]", "ssl use_chain", {"ssl use_chain"}},
      {"ssl chain [<path>]", "ssl chain", {"ssl chain"}},
      {"ssl use_auth [=1|=0]", "ssl use_auth", {"ssl use_auth"}},
      {"ssl auth [<path>]", "ssl auth", {"ssl auth"}},
      {"ssl use_revoc [=1|=0]", "ssl use_revoc", {"ssl use_revoc"}},
      {"ssl revoc [<path>]", "ssl revoc", {"ssl revoc"}},
      {"ssl chkname [=1|=0]", "ssl chkname", {"ssl chkname"}},
      {"alias my -g | -s [<name>]", "alias my -s", {"alias my -g", "alias my -s"}},
      {"alias other -g | { -s =1|=0 }",
       "alias other",
       {"alias other -g", "alias other -s =1", "alias other -s =0"}},
      {"ping -t <value> -p <value>",
       "ping",
       {"ping", "ping -t 45 -p 10", "ping -p 10", "ping -t 45"}},
      {"export <path>", "export", {"export /tmp/kv.xml"}},
      {"import <path>", "import", {"import /tmp/kv.xml"}},
      {"log show", "log show", {"log show"}},
      {"log level error|debug", "log level", {"log level error", "log level debug"}},
      {"help|/?|-h|--help", "help", {"help", "/?", "-h", "--help"}},
      {"--version", "--version", {"--version"}},
  };
  return entries;
}

}  // namespace

// Every form the help shows is one the parser takes: each entry's required shapes, and each
// optional group (each of its alternatives and values) added alone to the entry's base. The
// table must name exactly the help's entries, so a changed help line is checked again.
TEST(CliGrammar, EveryFormTheHelpShowsIsAccepted) {
  std::vector<std::string> listed;
  for (const HelpEntry& e : HelpEntries()) listed.push_back(e.syntax);
  // A help line that is added, removed, reordered or reworded fails here, even if the forms listed
  // below would still parse.
  EXPECT_EQ(HelpSyntaxEntries(), listed);
  for (const HelpEntry& e : HelpEntries()) {
    SCOPED_TRACE(e.syntax);
    // The hand-written forms come first; the loops then add one per value: "[-v|-o]" of the list
    // entry gives "list -v" and "list -o". Groups are never combined with each other here, so
    // combinations need a hand-written form.
    std::vector<std::string> forms(e.forms.begin(), e.forms.end());
    for (const std::string& group : OptionalGroups(e.syntax))
      for (const std::string& alternative : Alternatives(group))
        for (const std::string& args : Concrete(alternative))
          forms.push_back(std::string(e.base) + " " + args);
    for (const std::string& form : forms) {
      CliCommand c;
      // The message shows the form and strInvalid, wrapped in braces because Show takes a list of
      // words. As an expectation it lets the remaining forms run.
      EXPECT_EQ(Parse(Words(form), &c), OK) << form << ": " << Show({c.strInvalid});
    }
  }
}
