// Command-line grammar of the utility. Command words are lower-cased and compared exactly;
// the sub-words of tcpport, ssl and log are lower-cased as well; the sub-words and options of
// callback, addrule, editrule, password, alias and ping are compared without regard to case;
// the options of the device, port and rule-list commands are compared exactly.
#include "cli/cli_parse.h"

#include <cstring>
#include <vector>

#include "cli/cli_output.h"
#include "pal/format.h"
#include "pal/text.h"

namespace {

using Args = std::vector<std::u16string_view>;

// Folds A to Z only and leaves other letters alone, so the result doesn't depend on the locale.
std::u16string AsciiLower(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return r;
}

bool NoCase(std::u16string_view a, std::u16string_view b) { return PalEqualNoCase(a, b); }

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Unsigned decimal, the whole text, at most `max`.
bool ParseUnsigned(std::u16string_view text, uint64_t max, uint64_t* value) {
  // Without this an empty text would pass as 0, because the loop would not run.
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
    // Checked after each digit, so v is at most max before the next multiplication and can't
    // overflow with the bounds used here. For max 65535, "65536" fails on its last digit: 6553 *
    // 10 + 6.
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// Whole text as hexadecimal, at most `max` (an optional "0x" as the runtime's reader takes).
bool ParseHexWhole(std::u16string_view text, uint64_t max, uint64_t* value) {
  // The prefix is dropped only when something follows it. A bare "0x" stays whole and then fails
  // on the x, which is no hexadecimal digit.
  if (text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X'))
    text.remove_prefix(2);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char16_t c : text) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v * 16 + d;
    if (v > max) return false;
  }
  *value = v;
  return true;
}

// A text for a 256-character field of the service.
bool TakeText(std::u16string_view text, std::u16string* out) {
  // Refuses rather than cuts, so that a name or password isn't silently stored in a shorter form
  // than the user typed.
  if (text.size() > kMaxTextChars) return false;
  *out = std::u16string(text);
  return true;
}

// A serial number for the 8-bit field: its UTF-8 form must fit 255 bytes.
bool TakeSerial(std::u16string_view text, std::string* out) {
  // Bounds the conversion first. The second test is still needed, as one UTF-16 unit may take up
  // to three bytes: 100 units of three bytes each make 300 and are refused.
  if (text.size() > kMaxTextChars) return false;
  std::string s = PalUtf16ToUtf8(text);
  if (s.size() > kMaxTextChars) return false;
  *out = std::move(s);
  return true;
}

// Copies at most chars - 1 units and always ends the field with a zero. The callers have checked
// the length with TakeText, so the cut is a last bound on the copy. `chars` counts units, not
// bytes.
void WriteWide(WCHAR* field, size_t chars, std::u16string_view text) {
  const size_t n = text.size() < chars - 1 ? text.size() : chars - 1;
  std::memcpy(field, text.data(), n * sizeof(WCHAR));
  field[n] = 0;
}

// The byte version of WriteWide, for the serial that TakeSerial has already measured as UTF-8.
void WriteNarrow(char* field, size_t bytes, const std::string& text) {
  const size_t n = text.size() < bytes - 1 ? text.size() : bytes - 1;
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

// "=N" with N 0 or 1.
bool ParseOnOff(std::u16string_view text, DWORD* value) {
  // Writes the value on success only, so a caller can try this form and go on to others with its
  // field unchanged.
  if (text == u"=0") { *value = 0; return true; }
  if (text == u"=1") { *value = 1; return true; }
  return false;
}

// "share -a VID[:PID[:REV]]": one to three parts of hexadecimal digits only, each within 16
// bits, nothing else. A lenient scan would stop at a typo and leave the rest "any", so that
// "1d5c:zz" shared every device of the vendor.
int ScanIdTriple(std::u16string_view text, WORD* a, WORD* b, WORD* c) {
  WORD* out[3] = {a, b, c};
  // Parts are collected here and copied out only once the whole text is accepted, so a refused
  // text leaves the caller's values alone.
  WORD values[3] = {};
  int parts = 0;
  size_t start = 0;
  for (;;) {
    // Reached with three parts stored only after another colon, so "1:2:3:4" and "1:2:3:" are both
    // refused.
    if (parts == 3) return 0;
    const size_t colon = text.find(u':', start);
    const std::u16string_view part =
        text.substr(start, colon == std::u16string_view::npos ? std::u16string_view::npos
                                                              : colon - start);
    // Refuses an empty text and stray colons, as in "1d5c:" or ":5".
    if (part.empty()) return 0;
    uint64_t v = 0;
    for (char16_t ch : part) {
      const int d = HexDigit(ch);
      if (d < 0) return 0;
      v = v * 16 + d;
      if (v > 0xFFFF) return 0;
    }
    values[parts++] = static_cast<WORD>(v);
    if (colon == std::u16string_view::npos) break;
    start = colon + 1;
  }
  // Parts that were not given keep what the caller had there. "1d5c:2" sets two values, leaves *c
  // as it was and returns 2.
  for (int i = 0; i < parts; ++i) *out[i] = values[i];
  return parts;
}

// A password value that is left out, or given as "-", is read from the terminal (or standard
// input) instead, so it need not stand on a command line that other users can see.
bool AskForValue(const Args& a, size_t valueIndex) {
  return valueIndex >= a.size() || a[valueIndex] == u"-";
}

// A refused command line names what was wrong in it; the first reason found is kept.
DWORD Refuse(CliCommand* c, const char16_t* format, std::u16string_view arg) {
  // The argument is escaped before it goes into the message, so control characters in it reach the
  // terminal in visible form. Every format here takes exactly one %s; a fixed message ends in %s
  // and is given an empty text.
  if (c->strInvalid.empty()) c->strInvalid = pal::FormatString(format, CliSafeText(arg));
  return eCliInvalidParams;
}
DWORD Unexpected(CliCommand* c, std::u16string_view arg) {
  return Refuse(c, u"unexpected argument '%s'", arg);
}
DWORD BadValue(CliCommand* c, std::u16string_view arg) {
  return Refuse(c, u"invalid value '%s'", arg);
}
// A first word that should have named one of the command's sub-commands.
DWORD UnknownSub(CliCommand* c, std::u16string_view arg) {
  return Refuse(c, u"unknown sub-command '%s'", arg);
}
// Every option or word that takes a value says the same when it is the last word.
DWORD Missing(CliCommand* c, std::u16string_view after) {
  return Refuse(c, u"a value is missing after '%s'", after);
}
DWORD TooLong(CliCommand* c, std::u16string_view arg) {
  // Quotes only the first 16 characters, enough to recognise the argument. Callers that reject a
  // password pass the option's name instead, which keeps the password out of the message.
  return Refuse(c, u"'%s' is longer than 255 characters", arg.substr(0, 16));
}

// Sets the record to match any device, with the rule enabled, before options narrow it. Fields not
// named here stay 0, among them bShare, which remains 0 unless -share or -prevent is given. The
// memset has to come first, as it would wipe the other values.
void InitRule(ApiRuleRecord* r) {
  std::memset(r, 0, sizeof(*r));
  r->wVid = r->wPid = r->wRevision = kAnyId;
  r->wClass = r->wSubClass = r->wProtocol = kAnyId;
  r->u64PortLocation = kAnyLocation;
  r->bEnable = 1;
  r->Interfaces[0] = kNoId;
  r->dwCachingLevel = kDefaultCachingLevel;
}

// No argument asks for the current port, -d selects the default, and anything else must be a port
// from 1 to 65535.
DWORD ParseTcpPort(const Args& a, CliCommand* c) {
  if (a.empty()) {
    c->bShowPort = true;
    return eCliOk;
  }
  if (a.size() != 1) return Unexpected(c, a[1]);
  if (AsciiLower(a[0]) == u"-d") {
    c->wPort = kDefaultServerPort;
    return eCliOk;
  }
  return ParsePort(a[0], &c->wPort) ? eCliOk : BadValue(c, a[0]);
}

DWORD ParseList(const Args& a, CliCommand* c) {
  // Counts the output styles, which exclude one another. A repeated option counts again, so "-v
  // -v" is refused as well.
  int styles = 0;
  for (auto w : a) {
    if (w == u"-v") {
      c->bVerbose = true;
      ++styles;
    } else if (w == u"-s") {
      c->bShort = true;
      ++styles;
    } else if (w == u"-o") {
      c->bAltStyle = true;
      ++styles;
    } else if (w == u"-i") {
      c->bInterfaces = true;
    } else {
      int32_t id;
      // A second id lands here too and is reported as unexpected, just like a word that is no
      // number.
      if (c->bHasDeviceId || !ParseInt(w, &id)) return Unexpected(c, w);
      c->bHasDeviceId = true;
      c->nDeviceId = static_cast<DWORD>(id);
    }
  }
  if (styles > 1) return Refuse(c, u"only one of -v, -s and -o may be given%s", u"");
  if (c->bInterfaces && c->bShort) return Refuse(c, u"-i cannot be combined with -s%s", u"");
  return eCliOk;
}

// Serves both share and unshare, which differ only in the dwType set by the caller. It takes
// either one device id or -a with an id triple, then an optional -s and an optional -p in that
// order; -p before -s ends in "unexpected argument".
DWORD ParseShare(const Args& a, CliCommand* c) {
  if (a.empty()) return Refuse(c, u"a device id or -a is missing%s", u"");
  size_t i = 0;
  if (a[0] == u"-a") {
    if (a.size() < 2) return Missing(c, a[0]);
    // A missing PID or revision leaves that field at the value the command already held.
    if (ScanIdTriple(a[1], &c->wVid, &c->wPid, &c->wRevision) <= 0) return BadValue(c, a[1]);
    c->bByIds = true;
    i = 2;
  } else {
    int32_t id;
    if (!ParseInt(a[0], &id)) return BadValue(c, a[0]);
    c->nDeviceId = static_cast<DWORD>(id);
    i = 1;
  }
  // -s and -p belong to -a alone; anything else on the line is a mistake, refused rather than
  // ignored: a typo in front of -s would otherwise share every device of the vendor.
  if (c->bByIds && i < a.size() && a[i] == u"-s") {
    if (i + 1 >= a.size()) return Missing(c, a[i]);
    if (!TakeSerial(a[i + 1], &c->strSerial)) return TooLong(c, a[i + 1]);
    i += 2;
  }
  if (c->bByIds && i < a.size() && a[i] == u"-p") {
    if (i + 1 >= a.size()) return Missing(c, a[i]);
    if (!ParsePortLocationChecked(a[i + 1], &c->u64Location)) return BadValue(c, a[i + 1]);
    i += 2;
  }
  // With a device id, i is 1 and both option blocks were passed over, so a second word of any kind
  // is refused here.
  if (i < a.size()) return Unexpected(c, a[i]);
  return eCliOk;
}

DWORD ParseSharePort(const Args& a, CliCommand* c) {
  if (a.size() == 2 && a[0] == u"-p") {
    ULONGLONG loc = 0;
    // "0" is a well-formed location with the value 0, but it names no port, so it is refused here
    // in addition to malformed text.
    if (!ParsePortLocationChecked(a[1], &loc) || loc == 0) return BadValue(c, a[1]);
    c->u64Location = loc;
    c->bHasLocation = true;
    return eCliOk;
  }
  if (a.empty()) return Refuse(c, u"a device id or -p is missing%s", u"");
  if (a[0] == u"-p" && a.size() == 1) return Missing(c, a[0]);
  // At least two words are left at this point. After -p two words would have been accepted or
  // refused above, so there are three or more and a[2] exists; otherwise the first surplus word is
  // a[1].
  if (a.size() != 1) return Unexpected(c, a[a[0] == u"-p" ? 2 : 1]);
  int32_t id;
  if (!ParseInt(a[0], &id)) return BadValue(c, a[0]);
  c->nDeviceId = static_cast<DWORD>(id);
  return eCliOk;
}

DWORD ParseSsl(const Args& a, CliCommand* c) {
  if (a.empty()) return eCliOk;  // show the state
  const std::u16string sub = AsciiLower(a[0]);
  // Words that take a path are marked true, switches false. The lookup compares with the
  // lower-cased word, so entries must be written in lower case.
  static const struct {
    const char16_t* word;
    DWORD sub;
    bool path;
  } kSubs[] = {
      {u"cert", eSslCert, true},        {u"key", eSslKey, true},
      {u"use_chain", eSslUseChain, false}, {u"chain", eSslChain, true},
      {u"use_auth", eSslUseAuth, false},   {u"auth", eSslAuth, true},
      {u"use_revoc", eSslUseRevoc, false}, {u"revoc", eSslRevoc, true},
      {u"chkname", eSslCheckName, false},
  };
  // Tried before the table, because "=0" and "=1" stand directly after ssl and set the state
  // itself.
  if (a.size() == 1 && ParseOnOff(sub, &c->dwSslValue)) {
    c->dwSslSub = eSslState;
    c->bSslSet = true;
    return eCliOk;
  }
  for (const auto& s : kSubs) {
    if (sub != s.word) continue;
    c->dwSslSub = s.sub;
    if (a.size() > 2) return Unexpected(c, a[2]);
    // The word alone is a query; bSslSet stays unset and tells it apart from a change.
    if (a.size() == 1) return eCliOk;
    c->bSslSet = true;
    if (s.path) {
      c->strSslPath = std::u16string(a[1]);
      return eCliOk;
    }
    // "=N", any unsigned N; non-zero means on.
    uint64_t v;
    // The size test comes first, so a[1][0] exists and at least one digit follows the "=".
    if (a[1].size() < 2 || a[1][0] != u'=' || !ParseUnsigned(a[1].substr(1), 0xFFFFFFFFu, &v))
      return BadValue(c, a[1]);
    c->dwSslValue = static_cast<DWORD>(v);
    return eCliOk;
  }
  // Names the surplus word in "ssl =1 x"; without this the valid "=1" would be blamed by the next
  // test.
  if (a.size() > 1 && (sub == u"=0" || sub == u"=1")) return Unexpected(c, a[1]);
  // "=N" is the state's value: only 0 and 1 are states.
  if (!sub.empty() && sub[0] == u'=') return BadValue(c, a[0]);
  return UnknownSub(c, a[0]);
}

// Handles list, del and add in turn. For add the words have a fixed order: host, optional port,
// optional -m, optional -p; each step moves i on, and whatever is left over at the end is refused.
DWORD ParseCallback(const Args& a, CliCommand* c) {
  if (a.empty()) return Refuse(c, u"add, list or del is missing%s", u"");
  if (NoCase(a[0], u"list")) {
    if (a.size() != 1) return Unexpected(c, a[1]);
    c->dwCallbackSub = eCallbackList;
    return eCliOk;
  }
  if (NoCase(a[0], u"del")) {
    if (a.size() < 2) return Missing(c, a[0]);
    if (a.size() > 2) return Unexpected(c, a[2]);
    c->dwCallbackSub = eCallbackDel;
    if (a[1] == u"all") {
      c->bAll = true;
      return eCliOk;
    }
    int32_t id;
    if (!ParseInt(a[1], &id)) return BadValue(c, a[1]);
    c->nCallbackId = static_cast<DWORD>(id);
    return eCliOk;
  }
  if (!NoCase(a[0], u"add")) return UnknownSub(c, a[0]);
  if (a.size() < 2) return Missing(c, a[0]);
  c->dwCallbackSub = eCallbackAdd;
  c->strHost = std::u16string(a[1]);
  if (c->strHost.empty()) return BadValue(c, a[1]);
  size_t i = 2;
  if (i == a.size()) return eCliOk;
  // The port may be left out (33001); when given it comes first, then "-m", then "-p".
  if (!NoCase(a[i], u"-m") && !NoCase(a[i], u"-p")) {
    if (!ParsePort(a[i], &c->wCallbackPort)) return BadValue(c, a[i]);
    ++i;
  }
  if (i < a.size() && NoCase(a[i], u"-m")) {
    if (i + 1 >= a.size()) return Missing(c, a[i]);
    c->bHasMessage = true;
    c->strMessage = std::u16string(a[i + 1]);
    i += 2;
  }
  if (i < a.size() && NoCase(a[i], u"-p")) {
    c->bHasPassword = true;
    // The password is the one value here that may be left out: -p as the last word, or followed by
    // "-", only marks that it has to be asked for.
    if (AskForValue(a, i + 1)) {
      c->dwAskPassword = eAskPassword;
    } else if (!TakeText(a[i + 1], &c->strPassword)) {
      // Passes the option and not the value, so the message doesn't show the password.
      return TooLong(c, u"-p");
    }
    i += 2;
  }
  // Uses >= because i has moved two words even when -p was the last one and had no value.
  return i >= a.size() ? eCliOk : Unexpected(c, a[i]);
}

// Accepts "all", "-rn <name>" or a rule id. The two exact forms are tried first, so the tests
// after them only have to explain what is wrong or read the id.
DWORD ParseRemoveRule(const Args& a, CliCommand* c) {
  if (a.size() == 1 && a[0] == u"all") {
    c->dwRemoveMode = eRemoveAll;
    return eCliOk;
  }
  if (a.size() == 2 && a[0] == u"-rn") {
    c->dwRemoveMode = eRemoveByName;
    return TakeText(a[1], &c->strRuleName) ? eCliOk : TooLong(c, a[1]);
  }
  if (a.empty()) return Refuse(c, u"a rule id, -rn or all is missing%s", u"");
  if (a.size() == 1 && a[0] == u"-rn") return Missing(c, a[0]);
  // As in ParseSharePort, -p or rather -rn with two words has been dealt with, so a[2] exists
  // whenever -rn leads here.
  if (a.size() != 1) return Unexpected(c, a[a[0] == u"-rn" ? 2 : 1]);
  int32_t id;
  if (!ParseInt(a[0], &id)) return BadValue(c, a[0]);
  c->dwRemoveMode = eRemoveById;
  c->nRuleId = static_cast<DWORD>(id);
  return eCliOk;
}

DWORD ParsePassword(const Args& a, CliCommand* c) {
  if (a.size() == 1 && NoCase(a[0], u"-g")) {
    c->bGet = true;
    return eCliOk;
  }
  if (a.empty()) return Refuse(c, u"-g or -s is missing%s", u"");
  // "-g" alone was accepted above, so when -g appears here a further word follows it, and that
  // word is the one to name.
  if (!NoCase(a[0], u"-s")) return a.size() > 1 && NoCase(a[0], u"-g") ? Unexpected(c, a[1])
                                                                       : Unexpected(c, a[0]);
  // A value split by a blank is a mistake, not a request to remove the password.
  if (a.size() > 2) return Unexpected(c, a[2]);
  // The text is still unknown, but a password will be in use, so dwUsePassword is set now and
  // dwAskPassword tells the caller to fetch it.
  if (AskForValue(a, 1)) {
    c->dwAskPassword = eAskPassword;
    c->dwUsePassword = 1;
    return eCliOk;
  }
  if (a[1].empty()) {
    // Only an explicit empty value removes the password.
    c->dwUsePassword = 0;
    c->strPassword.clear();
    return eCliOk;
  }
  // The message names -s in place of the rejected password.
  if (!TakeText(a[1], &c->strPassword)) return TooLong(c, u"-s");
  c->dwUsePassword = 1;
  return eCliOk;
}

DWORD ParseLog(const Args& a, CliCommand* c) {
  if (a.size() == 1 && AsciiLower(a[0]) == u"show") {
    c->bLogShow = true;
    return eCliOk;
  }
  if (a.empty()) return Refuse(c, u"show or level is missing%s", u"");
  // "show" alone has returned already, so a second word exists.
  if (AsciiLower(a[0]) == u"show") return Unexpected(c, a[1]);
  if (AsciiLower(a[0]) != u"level") return UnknownSub(c, a[0]);
  if (a.size() < 2) return Missing(c, a[0]);
  if (a.size() > 2) return Unexpected(c, a[2]);
  const std::u16string level = AsciiLower(a[1]);
  if (level == u"error") {
    // The two words map to the numeric levels 0 and 3; no other level can be chosen from the
    // command line.
    c->dwLogLevel = 0;
  } else if (level == u"debug") {
    c->dwLogLevel = 3;
  } else {
    return BadValue(c, a[1]);
  }
  return eCliOk;
}

// For "my", -s takes an optional name; for "other", it needs =0 or =1. bAliasMy is set first and
// decides which of the two forms is read after -s.
DWORD ParseAlias(const Args& a, CliCommand* c) {
  if (a.empty()) return Refuse(c, u"my or other is missing%s", u"");
  if (NoCase(a[0], u"my")) {
    c->bAliasMy = true;
  } else if (!NoCase(a[0], u"other")) {
    return UnknownSub(c, a[0]);
  }
  if (a.size() < 2) return Refuse(c, u"-g or -s is missing after '%s'", a[0]);
  if (NoCase(a[1], u"-g")) {
    if (a.size() != 2) return Unexpected(c, a[2]);
    c->bGet = true;
    return eCliOk;
  }
  if (!NoCase(a[1], u"-s")) return Unexpected(c, a[1]);
  if (c->bAliasMy) {
    if (a.size() > 3) return Unexpected(c, a[3]);
    // Without a third word strAlias is left as it was, and the command is still accepted.
    if (a.size() == 3 && !TakeText(a[2], &c->strAlias)) return TooLong(c, a[2]);
    return eCliOk;
  }
  if (a.size() < 3) return Missing(c, a[1]);
  if (a.size() > 3) return Unexpected(c, a[3]);
  if (!ParseOnOff(a[2], &c->dwShowOthers)) return BadValue(c, a[2]);
  return eCliOk;
}

DWORD ParsePing(const Args& a, CliCommand* c) {
  // Takes options in pairs, in either order; a repeated one overrides the earlier value. With no
  // words the loop doesn't run and both flags stay unset.
  for (size_t i = 0; i < a.size(); i += 2) {
    if (!NoCase(a[i], u"-p") && !NoCase(a[i], u"-t")) return Unexpected(c, a[i]);
    if (i + 1 >= a.size()) return Missing(c, a[i]);
    uint64_t v;
    if (!ParseUnsigned(a[i + 1], 0xFFFFFFFFu, &v)) return BadValue(c, a[i + 1]);
    if (NoCase(a[i], u"-p")) {
      c->bHasInterval = true;
      c->dwInterval = static_cast<DWORD>(v);
    } else if (NoCase(a[i], u"-t")) {
      c->bHasTimeout = true;
      c->dwTimeout = static_cast<DWORD>(v);
    }
  }
  // A time-out not longer than the interval ends the connection in the pass that pings it.
  if (c->bHasInterval && c->bHasTimeout && c->dwTimeout <= c->dwInterval)
    return Refuse(c, u"the time-out (-t) must be longer than the ping interval (-p)%s", u"");
  return eCliOk;
}

// The options shared by addrule and editrule. `edit` selects editrule's forms (the "=N"
// values, -enable / -disable) and collects the change mask.
DWORD ParseRuleOptions(const Args& a, CliCommand* c, bool edit) {
  // Both are references into the command, so options take effect as they are read. After a refusal
  // the record and the mask may be half filled and must not be used.
  ApiRuleRecord& r = c->RulePacket.Rule;
  DWORD& mask = c->dwChangeMask;
  bool shareSeen = false, enableSeen = false, nameGiven = false;
  auto value = [&](size_t i) -> const std::u16string_view* {
    // Null when the option is the last word. It is fetched for every option, even those without a
    // value, so each branch that needs it tests it first and then steps i over it.
    return i + 1 < a.size() ? &a[i + 1] : nullptr;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    const std::u16string_view o = a[i];
    const std::u16string_view* v = value(i);
    std::u16string text;
    if (NoCase(o, u"-rn")) {
      if (!v) return Missing(c, o);
      if (!TakeText(*v, &text)) return TooLong(c, *v);
      // The 256 here and below is the size of the field in characters, not in bytes.
      WriteWide(r.szRuleName, 256, text);
      nameGiven = true;
      mask |= eRuleChangeName;
      ++i;
    } else if (NoCase(o, u"-id") || NoCase(o, u"-cls")) {
      const bool id = NoCase(o, u"-id");
      if (!v) return Missing(c, o);
      // The record is packed: its fields are read and written by value, never by pointer.
      WORD f[3] = {id ? r.wVid : r.wClass, id ? r.wPid : r.wSubClass,
                   id ? r.wRevision : r.wProtocol};
      const int parts = ParseIdTriple(*v, &f[0], &f[1], &f[2]);
      if (parts == 0) return BadValue(c, *v);
      if (id) {
        r.wVid = f[0];
        r.wPid = f[1];
        r.wRevision = f[2];
      } else {
        r.wClass = f[0];
        r.wSubClass = f[1];
        r.wProtocol = f[2];
      }
      const DWORD bits[3] = {id ? eRuleChangeVid : eRuleChangeClass,
                             id ? eRuleChangePid : eRuleChangeSubClass,
                             id ? eRuleChangeRevision : eRuleChangeProtocol};
      // Marks only the parts present in the text. "-id 1d5c:2" sets the VID and PID bits, so the
      // revision is not reported as changed, while "-id 1d5c:2:any" marks all three.
      for (int p = 0; p < parts; ++p) mask |= bits[p];
      ++i;
    } else if (NoCase(o, u"-s")) {
      std::string serial;
      if (!v) return Missing(c, o);
      if (!TakeSerial(*v, &serial)) return TooLong(c, *v);
      WriteNarrow(r.szSerial, sizeof(r.szSerial), serial);
      mask |= eRuleChangeSerial;
      ++i;
    } else if (NoCase(o, u"-p")) {
      ULONGLONG location = 0;
      if (!v) return Missing(c, o);
      if (!ParsePortLocationChecked(*v, &location)) return BadValue(c, *v);
      r.u64PortLocation = location;
      mask |= eRuleChangeLocation;
      ++i;
    } else if (NoCase(o, u"-share") || NoCase(o, u"-prevent")) {
      // Refuses a repeated option as well as the opposite one, since either would leave two
      // answers for one field.
      if (shareSeen) return Refuse(c, u"only one of -share and -prevent may be given%s", u"");
      shareSeen = true;
      // 1 shares and 2 prevents; 0, left by InitRule, means that neither was given.
      r.bShare = NoCase(o, u"-share") ? 1 : 2;
      mask |= eRuleChangeShare;
    } else if (NoCase(o, u"-enable") || NoCase(o, u"-disable")) {
      // A new rule starts enabled through InitRule, so addrule has no use for these options and
      // refuses them.
      if (!edit) return Unexpected(c, o);
      if (enableSeen) return Refuse(c, u"only one of -enable and -disable may be given%s", u"");
      enableSeen = true;
      r.bEnable = NoCase(o, u"-enable") ? 1 : 0;
      mask |= eRuleChangeEnable;
    } else if (NoCase(o, u"-lu")) {
      // editrule must be able to switch the setting off and so needs =1 or =0; in addrule the bare
      // option means on and the next word is left for the loop.
      if (edit) {
        DWORD n;
        if (!v) return Missing(c, o);
        if (!ParseOnOff(*v, &n)) return BadValue(c, *v);
        r.dwPostponeShare = n;
        ++i;
      } else {
        r.dwPostponeShare = 1;
      }
      mask |= eRuleChangePostponeShare;
    } else if (NoCase(o, u"-co")) {
      if (edit) {
        DWORD n;
        if (!v) return Missing(c, o);
        if (!ParseOnOff(*v, &n)) return BadValue(c, *v);
        r.bForceDisconnect = n == 1 ? 1 : 2;  // any value but 1 means not allowed
        ++i;
      } else {
        r.bForceDisconnect = 1;
      }
      mask |= eRuleChangeForceDisconnect;
    } else if (NoCase(o, u"-pass")) {
      // Covers a missing value too, so v can be used without a null test in the other branch.
      if (AskForValue(a, i + 1)) {
        c->dwAskPassword = eAskDevicePassword;
        r.dwPasswordProtected = 1;
      } else {
        if (!TakeText(*v, &text)) return TooLong(c, o);
        WriteWide(r.szDevicePass, 256, text);
        // In editrule an explicit empty password takes the protection off the device.
        r.dwPasswordProtected = (edit && text.empty()) ? 0 : 1;
      }
      mask |= eRuleChangePassword;
      // If -pass was the last word this moves i past the end, which simply ends the loop.
      ++i;
    } else if (NoCase(o, u"-dd")) {
      if (!v) return Missing(c, o);
      if (!TakeText(*v, &text)) return TooLong(c, *v);
      WriteWide(r.szNewName, 256, text);
      mask |= eRuleChangeNewName;
      ++i;
    } else if (NoCase(o, u"-ds")) {
      if (!v) return Missing(c, o);
      if (!TakeText(*v, &text)) return TooLong(c, *v);
      WriteWide(r.szNewSerial, 256, text);
      mask |= eRuleChangeNewSerial;
      ++i;
    } else if (NoCase(o, u"-ap")) {
      if (!v) return Missing(c, o);
      if (NoCase(*v, u"permanent")) {
        r.bRuleTTL = 0;
      } else if (NoCase(*v, u"unplug")) {
        r.bRuleTTL = 1;
      } else if (NoCase(*v, u"restart")) {
        r.bRuleTTL = 2;
      } else {
        return BadValue(c, *v);
      }
      mask |= eRuleChangeTTL;
      ++i;
    } else if (NoCase(o, u"-rp") || NoCase(o, u"-rs")) {
      const bool power = NoCase(o, u"-rp");
      // Both resets share dwTSmask, one bit each, so either can be changed without disturbing the
      // other.
      const DWORD bit = power ? kTSmaskResetPower : kTSmaskResetDevice;
      if (edit) {
        DWORD n;
        if (!v) return Missing(c, o);
        if (!ParseOnOff(*v, &n)) return BadValue(c, *v);
        if (n) {
          r.dwTSmask |= bit;
          mask |= power ? eRuleChangeResetPowerOn : eRuleChangeResetDeviceOn;
          // On and off have separate change bits, and setting one clears the other. With "-rp =1
          // -rp =0" the last wins and just the off bit remains.
          mask &= ~(power ? eRuleChangeResetPowerOff : eRuleChangeResetDeviceOff);
        } else {
          r.dwTSmask &= ~bit;
          mask |= power ? eRuleChangeResetPowerOff : eRuleChangeResetDeviceOff;
          mask &= ~(power ? eRuleChangeResetPowerOn : eRuleChangeResetDeviceOn);
        }
        ++i;
      } else {
        // addrule sets the flag in the record alone; the change bits for the resets are filled by
        // editrule.
        r.dwTSmask |= bit;
      }
    } else if (NoCase(o, u"-approx")) {
      // The approximation level of pointing devices: 1 to 10.
      uint64_t n;
      if (!v) return Missing(c, o);
      // The upper bound is checked by ParseUnsigned and the lower one here, so 0 and 11 are both
      // refused.
      if (!ParseUnsigned(*v, 10, &n) || n < 1) return BadValue(c, *v);
      r.dwCachingLevel = static_cast<DWORD>(n);
      mask |= eRuleChangeCachingLevel;
      ++i;
    } else {
      return Unexpected(c, o);
    }
  }
  // Done after the loop because the name is built from the final ids, wherever -id stood. "-id
  // 1d5c:2:10" without -rn gives "CMD Rule (1d5c:2:10)", in hexadecimal. An editrule without -rn
  // must leave the name alone, so it gets none.
  if (!edit && !nameGiven) {
    const std::u16string name =
        pal::FormatString(u"CMD Rule (%x:%x:%x)", r.wVid, r.wPid, r.wRevision);
    WriteWide(r.szRuleName, 256, name);
  }
  return eCliOk;
}

}  // namespace

CliCommand::~CliCommand() {
  // The passwords the command carried do not outlive it.
  volatile WCHAR* p = RulePacket.Rule.szDevicePass;
  // Written through a volatile pointer, since a compiler may drop ordinary writes to memory that
  // is about to be released. The count matches the 256 characters of the field.
  for (size_t i = 0; i < 256; ++i) p[i] = 0;
  volatile char16_t* d = strPassword.data();
  for (size_t i = 0; i < strPassword.size(); ++i) d[i] = 0;
}

// Reads a signed decimal number that must fill the rest of the text: leading white space and one
// sign are accepted, trailing characters are not. *value is written on success only.
bool ParseInt(std::u16string_view text, int32_t* value) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;  // as the runtime's conversion does
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Refuses an empty text, blanks alone and a sign without digits.
  if (i >= text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') return false;
    v = v * 10 + (c - u'0');
    // The bound is one above INT32_MAX so that "-2147483648" gets through; the same digits without
    // the minus are refused by the range test below. Stopping here also keeps v from overflowing
    // on long input.
    if (v > 0x80000000LL) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParsePort(std::u16string_view text, WORD* port) {
  uint64_t v;
  // Port 0 would make the service listen on (or call) a port the system picks.
  if (!ParseUnsigned(text, 65535, &v) || v == 0) return false;
  *port = static_cast<WORD>(v);
  return true;
}

// Reads one to three parts for the rule options. Unlike ScanIdTriple it takes "any" and a 0x
// prefix, so "0x1d5c:any" gives two parts, 0x1d5c and kAnyId. Returns the number of parts, or 0
// with the outputs untouched.
int ParseIdTriple(std::u16string_view text, WORD* first, WORD* second, WORD* third) {
  WORD* out[3] = {first, second, third};
  WORD values[3] = {};
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t colon = text.find(u':', start);
    const std::u16string part =
        AsciiLower(text.substr(start, colon == std::u16string_view::npos ? std::u16string_view::npos
                                                                         : colon - start));
    if (parts == 3) return 0;  // a fourth part
    uint64_t v;
    if (part == u"any") {
      values[parts] = kAnyId;
    } else if (ParseHexWhole(part, 0xFFFF, &v)) {
      values[parts] = static_cast<WORD>(v);
    } else {
      // An empty part ends up here as well, because ParseHexWhole refuses an empty text.
      return 0;
    }
    ++parts;
    if (colon == std::u16string_view::npos) break;
    start = colon + 1;
  }
  for (int i = 0; i < parts; ++i) *out[i] = values[i];
  return parts;
}

// Packs up to eight hexadecimal parts into one number, one byte for each tier with the first part
// lowest. "1-4-2" becomes 0x01 | 0x04 << 8 | 0x02 << 16 = 0x020401. A malformed text returns false
// and leaves *location alone; "0" succeeds with location 0, so a caller that needs a real port has
// to test for that itself.
bool ParsePortLocationChecked(std::u16string_view text, ULONGLONG* location) {
  ULONGLONG loc = 0;
  size_t start = 0;
  for (int tier = 0;; ++tier) {
    const size_t dash = text.find(u'-', start);
    const std::u16string_view part =
        text.substr(start, dash == std::u16string_view::npos ? std::u16string_view::npos
                                                             : dash - start);
    // Tier 8 would need a shift by 64 bits, which is undefined for a 64-bit value.
    if (tier == 8) return false;  // more than eight tiers
    uint64_t v;
    if (!ParseHexWhole(part, 0xFF, &v)) return false;
    if (v == 0) break;  // a part 0 ends the location
    loc |= v << (8 * tier);
    if (dash == std::u16string_view::npos) break;
    start = dash + 1;
  }
  *location = loc;
  return true;
}

// Returns 0 for a malformed text too, so a caller that must tell this from a location of 0 needs
// ParsePortLocationChecked.
ULONGLONG ParsePortLocation(std::u16string_view text) {
  ULONGLONG loc = 0;
  return ParsePortLocationChecked(text, &loc) ? loc : 0;
}

DWORD ParseAddRuleOptions(int count, const char16_t* const* args, CliCommand* command) {
  Args a(args, args + count);
  // The record, the tail length and the mask are reset before parsing, so nothing from an earlier
  // use of the command shows up in the new rule.
  InitRule(&command->RulePacket.Rule);
  command->RulePacket.dwTailLength = 0;
  command->dwChangeMask = 0;
  return ParseRuleOptions(a, command, false);
}

// Starts from the same defaults as a new rule, not from the rule being edited. dwChangeMask is
// therefore what tells which fields of the record were really given; the rest hold defaults and
// must not be taken as changes.
DWORD ParseEditRuleOptions(int count, const char16_t* const* args, CliCommand* command) {
  Args a(args, args + count);
  InitRule(&command->RulePacket.Rule);
  command->RulePacket.dwTailLength = 0;
  command->dwChangeMask = 0;
  return ParseRuleOptions(a, command, true);
}

// Picks the command by its first word, sets dwType and hands the remaining words to that command's
// parser. The command should be freshly constructed: apart from the rule record, nothing is reset
// here, and flags or a strInvalid left from an earlier call would affect the result. Texts are
// copied into the command, so argv need not outlive the call.
DWORD ParseCommandLine(int argc, const char16_t* const* argv, CliCommand* command) {
  if (!command) return eCliFailed;
  if (argc < 2 || !argv) {
    command->dwType = eCliHelp;
    return eCliOk;
  }
  const std::u16string word = AsciiLower(argv[1]);
  Args a;
  // Holds views into argv, not copies; the words of the command start at index 2.
  for (int i = 2; i < argc; ++i) a.emplace_back(argv[i]);
  const int count = argc - 2;
  const char16_t* const* rest = argv + 2;
  CliCommand& c = *command;

  if (word == u"help" || word == u"/?" || word == u"--help" || word == u"-h") {
    c.dwType = eCliHelp;
    // The type is set even when a surplus word makes the line invalid, so the caller can still
    // tell which command was meant.
    return a.empty() ? eCliOk : Unexpected(&c, a[0]);
  }
  if (word == u"--version") {
    c.dwType = eCliVersion;
    return a.empty() ? eCliOk : Unexpected(&c, a[0]);
  }
  if (word == u"tcpport") {
    c.dwType = eCliTcpPort;
    return ParseTcpPort(a, &c);
  }
  if (word == u"list") {
    c.dwType = eCliList;
    return ParseList(a, &c);
  }
  if (word == u"share" || word == u"unshare") {
    c.dwType = word == u"share" ? eCliShare : eCliUnshare;
    return ParseShare(a, &c);
  }
  if (word == u"shareport" || word == u"unshareport") {
    c.dwType = word == u"shareport" ? eCliSharePort : eCliUnsharePort;
    return ParseSharePort(a, &c);
  }
  if (word == u"ssl") {
    c.dwType = eCliSsl;
    return ParseSsl(a, &c);
  }
  if (word == u"export" || word == u"import") {
    c.dwType = word == u"export" ? eCliExport : eCliImport;
    if (a.empty()) return Refuse(&c, u"the file path is missing%s", u"");
    if (a.size() != 1) return Unexpected(&c, a[1]);
    if (a[0].empty()) return BadValue(&c, a[0]);
    c.strPath = std::u16string(a[0]);
    return eCliOk;
  }
  if (word == u"callback") {
    c.dwType = eCliCallback;
    return ParseCallback(a, &c);
  }
  if (word == u"addrule") {
    c.dwType = eCliAddRule;
    // Checked here because ParseRuleOptions accepts an empty list and would produce a rule that
    // has defaults only.
    if (a.empty()) return Refuse(&c, u"rule options are missing%s", u"");
    return ParseAddRuleOptions(count, rest, &c);
  }
  if (word == u"editrule") {
    c.dwType = eCliEditRule;
    int32_t id;
    if (a.empty()) return Refuse(&c, u"the rule id is missing%s", u"");
    if (!ParseInt(a[0], &id) || id < 0) return BadValue(&c, a[0]);
    c.nRuleId = static_cast<DWORD>(id);
    // Skips the rule id. There is at least one word at this point, so the count can't become
    // negative; with the id alone the options are empty and the change mask stays 0.
    return ParseEditRuleOptions(count - 1, rest + 1, &c);
  }
  if (word == u"removerule") {
    c.dwType = eCliRemoveRule;
    return ParseRemoveRule(a, &c);
  }
  if (word == u"listrules") {
    c.dwType = eCliListRules;
    // Only -v; a stray word is refused rather than quietly dropped.
    for (auto w : a) {
      // A second -v is refused too, because bVerbose is already set by then.
      if (w != u"-v" || c.bVerbose) return Unexpected(&c, w);
      c.bVerbose = true;
    }
    return eCliOk;
  }
  if (word == u"password") {
    c.dwType = eCliPassword;
    return ParsePassword(a, &c);
  }
  if (word == u"log") {
    c.dwType = eCliLog;
    return ParseLog(a, &c);
  }
  if (word == u"alias") {
    c.dwType = eCliAlias;
    return ParseAlias(a, &c);
  }
  if (word == u"disconnect") {
    c.dwType = eCliDisconnect;
    int32_t id;
    if (a.empty()) return Refuse(&c, u"the device id is missing%s", u"");
    if (a.size() != 1) return Unexpected(&c, a[1]);
    // Device ids are never negative; -1 would ask for nothing and look like a success.
    if (!ParseInt(a[0], &id) || id < 0) return BadValue(&c, a[0]);
    c.nDeviceId = static_cast<DWORD>(id);
    return eCliOk;
  }
  if (word == u"ping") {
    c.dwType = eCliPing;
    return ParsePing(a, &c);
  }
  // Quotes the word as typed, not its lower-cased form. dwType keeps the value it had before the
  // call.
  return Refuse(&c, u"unknown command '%s'", argv[1]);
}
