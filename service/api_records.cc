/*
 * Converts between the service's own structures and the packed records that local control programs
 * exchange with it. The build functions clear a record and fill it from device facts, a rule or a
 * callback; the notification functions put such a payload behind a packet header with length, type
 * and payload size. In the other direction, a client's rule record and the tag items behind it are
 * checked and unpacked. The text helpers keep both ways within a field's size. Nothing is shared
 * between calls, so each result depends only on the arguments.
 */
#include "service/api_records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/yorbkit/base64.h"
#include "pal/byte_order.h"
#include "pal/text.h"

namespace {

// chars must be at least 1, since chars - 1 would wrap at 0. Longer text is cut to leave room for
// the zero: "abcdef" in a field of 4 becomes "abc". Bytes after the zero are not touched, so
// callers clear the record first.
void WriteNarrow(char* field, size_t chars, const std::string& text) {
  size_t n = std::min(text.size(), chars - 1);
  std::memcpy(field, text.data(), n);
  field[n] = 0;
}

// A wide field of a packed record, through an aligned copy (the record may sit anywhere).
std::u16string FieldText(const WCHAR* field, size_t chars) {
  return ApiReadWide(reinterpret_cast<const BYTE*>(field), chars);
}

}  // namespace

// Returns a string literal that must not be freed, or null for a code outside the list, so callers
// need their own fallback.
LPCWSTR ApiResultText(DWORD code) {
  switch (code) {
    case eApiResultSuccess: return u"Success.";
    case eApiResultFail: return u"Fail.";
    case eApiResultOutOfMemory: return u"Out of memory.";
    case eApiResultBufferTooSmall: return u"Buffer to small.";
    case eApiResultInvalidParameter: return u"Invalid parameter.";
    case eApiResultNotFound: return u"Not found.";
    case eApiResultNotReady: return u"Not ready.";
    case eApiResultAlreadyExists: return u"Already exists.";
    case eApiResultAuthError: return u"Auth error. Administrator rights required";
    case eApiResultSecurityRestriction: return u"Security restriction.";
    case eApiResultNotConnected: return u"Not connected.";
    default: return nullptr;
  }
}

// Needs no terminator: a full field ends at maxChars. Characters are put together from single
// bytes, low byte first (41 00 gives "A"), so the field may start at an odd address.
std::u16string ApiReadWide(const BYTE* field, size_t maxChars) {
  std::u16string out;
  for (size_t i = 0; i < maxChars; ++i) {
    char16_t c = static_cast<char16_t>(field[2 * i] | (field[2 * i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

// Without a zero in the first maxChars bytes, the whole field is the text; the search never reads
// past it.
std::string ApiReadNarrow(const BYTE* field, size_t maxChars) {
  const void* end = std::memchr(field, 0, maxChars);
  size_t n = end ? static_cast<size_t>(static_cast<const BYTE*>(end) - field) : maxChars;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// Keeps at most chars - 1 characters and always ends with a zero, so a 256-character field holds
// 255. Zero chars writes nothing.
void ApiWriteWide(WCHAR* field, size_t chars, std::u16string_view text) {
  if (chars == 0) return;
  size_t n = std::min(text.size(), chars - 1);
  // Byte copies: the field may lie at any address inside a packed record.
  std::memcpy(static_cast<void*>(field), text.data(), n * sizeof(char16_t));
  // Only one terminator is written; what follows it in the field keeps its old content unless the
  // caller cleared it.
  std::memset(reinterpret_cast<BYTE*>(field) + n * sizeof(char16_t), 0, sizeof(char16_t));
}

void ApiBuildDeviceRecord(const ApiDeviceFacts& f, ApiDeviceRecord* r) {
  std::memset(r, 0, sizeof(*r));
  r->wVid = f.wVid;
  r->wPid = f.wPid;
  r->wRevision = f.wRevision;
  WriteNarrow(r->szSerial, sizeof(r->szSerial), f.strSerial);
  r->u64PortLocation = f.u64PortLocation;
  if (f.bHasClass) {
    r->wClass = f.firstClass.Class;
    r->wSubClass = f.firstClass.SubClass;
    r->wProtocol = f.firstClass.Protocol;
  } else {
    // 0xFFFF in all three fields tells the reader that no class is known, which a plain 0 would
    // not.
    r->wClass = r->wSubClass = r->wProtocol = 0xFFFF;
  }
  DWORD state = f.dwState;
  // A device that is not shared, but whose rule shares it with postponement, is reported as
  // offered. Any other state passes through unchanged.
  if (state == kApiStateNotShared && f.bRuleShare && f.bRulePostponeShare) state = kApiStateOffered;
  r->dwState = state;
  r->dwDeviceType = f.dwDeviceType;
  r->nRuleId = f.nRuleId;
  r->nDeviceId = f.nUniqId;
  r->dwClientAddress = f.dwClientAddress;
  ApiWriteWide(r->szName, 256, f.strName);
  ApiWriteWide(r->szNickName, 256, f.strNickName);
  r->nParentId = f.nParentId;
  r->nInterfaceCount = f.nInterfaceCount;
  r->bNickNameSet = f.bNickNameSet ? 1 : 0;
  r->bTls = f.bTls ? 1 : 0;
  ApiWriteWide(r->szCertCommonName, 256, f.strCertCommonName);
  ApiWriteWide(r->szTlsDescription, 256, f.strTlsDescription);
  ApiWriteWide(r->szClientIdentify, 256, f.strClientIdentify);
}

// Goes from the stored rule to the client's form. The reverse is ApiRuleRecordToRule, so a field
// added to one usually belongs in the other too.
void ApiBuildRuleRecord(const UsbDevRule& rule, DWORD deviceType, ApiRuleRecord* r) {
  std::memset(r, 0, sizeof(*r));
  r->nRuleId = rule.RuleId;
  r->wVid = rule.Info.Vid;
  r->wPid = rule.Info.Pid;
  r->wRevision = rule.Info.bcdDevice;
  WriteNarrow(r->szSerial, sizeof(r->szSerial),
              ApiReadNarrow(reinterpret_cast<const BYTE*>(rule.Info.Serial), sizeof(rule.Info.Serial)));
  r->u64PortLocation = rule.Info.PortPath();
  if (!rule.Info.devclass.empty()) {
    r->wClass = rule.Info.devclass.front().Class;
    r->wSubClass = rule.Info.devclass.front().SubClass;
    r->wProtocol = rule.Info.devclass.front().Protocol;
  } else {
    r->wClass = r->wSubClass = r->wProtocol = 0xFFFF;
  }
  r->dwDeviceType = deviceType;
  // The list always keeps its -1 end inside the array.
  size_t n = std::min<size_t>(rule.Info.devinterface.size(), kApiRuleInterfaces - 1);
  // Interfaces beyond kApiRuleInterfaces - 1 are dropped without an error.
  for (size_t i = 0; i < n; ++i) r->Interfaces[i] = rule.Info.devinterface[i];
  r->Interfaces[n] = 0xFFFFFFFFu;

  const DeviceRule& a = rule.Rule;
  ApiWriteWide(r->szRuleName, 256, FieldText(a.RuleName, 256));
  r->dwTSmask = a.TSmask;
  r->bShare = a.Share;
  r->bEnable = a.Enable;
  r->bForceDisconnect = a.ForceDisconnect;
  r->bRuleTTL = a.RuleTTL;
  ApiWriteWide(r->szNewSerial, 256, FieldText(a.NewSerial, 256));
  ApiWriteWide(r->szNewName, 256, FieldText(a.NewName, 256));
  r->dwCachingLevel = a.CachingLevel;
  r->dwPostponeShare = a.PostponeShare;
  r->dwIsochCachingTime = a.IsochCachingTime;
  // The client learns only whether a password is set, as 0 or 1; the stored text itself is not
  // copied into the record.
  r->dwPasswordProtected = FieldText(a.DevicePass, 256).empty() ? 0 : 1;
}

void ApiBuildCallbackRecord(const CallbackInfo& info, ApiCallbackRecord* r) {
  std::memset(r, 0, sizeof(*r));
  r->nId = static_cast<DWORD>(info.nId);
  ApiWriteWide(r->szHost, 256, FieldText(info.szHost, 256));
  r->wPort = info.wPort;
  r->dwPasswordSet = info.dwPasswordSet;
  ApiWriteWide(r->szMessage, 256, FieldText(info.szCallbackMessage, 256));
  r->dwStatus = static_cast<DWORD>(info.nState);
  // The status text is filled only for these two states; otherwise it stays empty from the initial
  // clearing, even if info.szMessage holds text.
  if (info.nState == eCallbackFailed || info.nState == eCallbackUnreachable)
    ApiWriteWide(r->szStatusText, 256, FieldText(info.szMessage, 256));
  ApiWriteWide(r->szClientAlias, 256, FieldText(info.szName, 256));
}

// Returns false for a refused record. info is overwritten before the range checks, and rule may be
// partly filled when the password is refused, so callers should use both only after true.
bool ApiRuleRecordToRule(const ApiRuleRecord& rec, DeviceInfo* info, DeviceRule* rule) {
  info->Vid = rec.wVid;
  info->Pid = rec.wPid;
  info->bcdDevice = rec.wRevision;
  // Clearing first keeps the end of a longer, earlier serial from surviving behind a shorter new
  // one.
  std::memset(info->Serial, 0, sizeof(info->Serial));
  std::string serial = ApiReadNarrow(reinterpret_cast<const BYTE*>(rec.szSerial), 255);
  std::memcpy(info->Serial, serial.data(), serial.size());
  info->SetPortPath(rec.u64PortLocation);
  // One triple is always stored, even when the client sent 0xFFFF for all three, so the list is
  // never empty after this.
  info->devclass.assign(1, DevClassTriple{rec.wClass, rec.wSubClass, rec.wProtocol});
  info->devinterface.clear();
  // The list ends at the first 0xFFFFFFFF or when the array is full, so a missing end mark cannot
  // lead the loop outside. Each number is copied bytewise because the packed array may be
  // unaligned.
  for (DWORD i = 0; i < kApiRuleInterfaces; ++i) {
    DWORD n;
    std::memcpy(&n, reinterpret_cast<const BYTE*>(rec.Interfaces) + 4 * i, 4);
    if (n == 0xFFFFFFFFu) break;
    info->devinterface.push_back(n);
  }

  // Only values the stored form and the settings file take are stored, so that every stored
  // rule can be exported and imported again: CachingLevel 0 is the default level; a value
  // outside its range is refused. ForceDisconnect is kept as sent: the control programs send
  // 2 for "not allowed", and only 1 allows a take-over.
  const BYTE postpone = static_cast<BYTE>(rec.dwPostponeShare & 0xFF);
  // For the postponement only the low byte counts, here and when stored: 0x0100 is taken as 0.
  if (rec.bShare > kRuleMaxShare || rec.bRuleTTL > kRuleMaxTTL ||
      rec.dwCachingLevel > kRuleMaxCachingLevel || postpone > kRuleMaxPostponeShare)
    return false;
  *rule = DeviceRule();
  ApiWriteWide(rule->RuleName, 256, FieldText(rec.szRuleName, 256));
  rule->TSmask = rec.dwTSmask;
  rule->Share = rec.bShare;
  rule->Enable = rec.bEnable;
  rule->ForceDisconnect = rec.bForceDisconnect;
  rule->RuleTTL = rec.bRuleTTL;
  ApiWriteWide(rule->NewSerial, 256, FieldText(rec.szNewSerial, 256));
  ApiWriteWide(rule->NewName, 256, FieldText(rec.szNewName, 256));
  rule->CachingLevel = rec.dwCachingLevel == 0 ? kRuleDefaultCachingLevel : rec.dwCachingLevel;
  rule->PostponeShare = postpone;
  rule->IsochCachingTime = rec.dwIsochCachingTime;
  ApiWriteWide(rule->DevicePass, 256, u"");
  std::u16string pass = FieldText(rec.szDevicePass, 256);
  // With the flag set but no text, the rule is accepted without a password, and ApiBuildRuleRecord
  // will later report 0 for it.
  if (rec.dwPasswordProtected != 0 && !pass.empty()) {
    std::string utf8 = PalUtf16ToUtf8(pass);
    char* text = nullptr;
    size_t length = 0;
    if (yorbkit::Base64Encode(utf8.data(), utf8.size(), &text, &length, 0) != 0) return false;
    // A password whose encoded form would be cut could never be matched again.
    bool fits = length < 256;
    // ApiWriteWide keeps 255 characters, so an encoded length of 255 still fits while 256 would
    // lose its last character.
    if (fits) {
      std::u16string wide(text, text + length);
      ApiWriteWide(rule->DevicePass, 256, wide);
    }
    // The encoder's buffer belongs to this function and is cleared and freed before the refusal
    // below, so the too-long case releases it as well.
    std::memset(text, 0, length);
    free(text);
    std::fill(utf8.begin(), utf8.end(), '\0');
    std::fill(pass.begin(), pass.end(), u'\0');
    if (!fits) return false;
  }
  return true;
}

// The tail is a 4-byte total followed by items of type, byte length and text, all little-endian.
// payloadSizeWord is what the sender claims and payloadBytes what is really there; the claim only
// decides whether a tail is looked for, while reads are bounded by payloadBytes.
ApiTagText ApiReadTagTail(const BYTE* payload, ULONGLONG payloadBytes, DWORD payloadSizeWord) {
  ApiTagText out;
  if (payloadSizeWord <= kApiRuleTailOffset) return out;
  // Must come before the subtraction below, which would wrap for a shorter payload and let any
  // total through.
  if (payloadBytes < ULONGLONG(kApiRuleTailOffset) + 4) {
    out.dwError = eApiResultInvalidParameter;
    out.bOutOfBounds = true;
    return out;
  }
  const ULONGLONG total = pal::GetLe32(payload + kApiRuleTailOffset);
  const ULONGLONG start = ULONGLONG(kApiRuleTailOffset) + 4;
  if (total > payloadBytes - start) {
    out.dwError = eApiResultInvalidParameter;
    out.bOutOfBounds = true;
    return out;
  }
  const BYTE* p = payload + start;
  ULONGLONG left = total;
  // For a total of 12 with one item of length 4, the header takes left from 12 to 4 and the text
  // takes it to 0, giving two characters. A total of 0 yields no text and no error.
  while (left > 0) {
    if (left < 8) {
      out.dwError = eApiResultInvalidParameter;
      return out;
    }
    DWORD type = pal::GetLe32(p);
    ULONGLONG len = pal::GetLe32(p + 4);
    p += 8;
    left -= 8;
    // The length is compared with what remains before anything is read or skipped. An odd length
    // is refused because each character takes two bytes.
    if (type != kApiTagItemText || len > left || (len & 1)) {
      out.dwError = eApiResultInvalidParameter;
      out.text.clear();
      out.bPresent = false;
      return out;
    }
    // The first item supplies the text; later ones are still checked but ignored. An item of
    // length 0 counts as present, which separates an empty tag text from none.
    if (!out.bPresent) {
      out.bPresent = true;
      out.text.resize(len / 2);
      for (ULONGLONG i = 0; i < len / 2; ++i)
        out.text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
    p += len;
    left -= len;
  }
  return out;
}

// payloadBytes is how much is copied, payloadSizeWord what the header announces; they may differ.
// Short payloads are padded with zeros to kApiPacketSize, longer ones enlarge the packet. payload
// may be null when payloadBytes is 0.
std::vector<BYTE> ApiMakeNotification(BYTE type, const void* payload, DWORD payloadBytes,
                                      DWORD payloadSizeWord) {
  const size_t length = std::max<size_t>(kApiPacketSize, size_t(kApiPayloadOffset) + payloadBytes);
  std::vector<BYTE> m(length, 0);
  pal::PutLe32(m.data(), static_cast<DWORD>(length));
  m[offsetof(ApiPacket, bCommand)] = type;
  pal::PutLe32(m.data() + offsetof(ApiPacket, dwPayloadSize), payloadSizeWord);
  if (payloadBytes) std::memcpy(m.data() + kApiPayloadOffset, payload, payloadBytes);
  return m;
}

std::vector<BYTE> ApiMakeRuleNotification(const ApiRuleRecord& record) {
  return ApiMakeNotification(eApiNotifyRule, &record, sizeof(record), sizeof(record));
}

// Appends the tags in the layout that ApiReadTagTail parses. For "ab", l is 4 and t is 12: 8 bytes
// of item header plus the text. Empty text still sends one item, with t = 8.
std::vector<BYTE> ApiMakeExtendedRuleNotification(const ApiRuleRecord& record,
                                                  const std::u16string& tagText) {
  const DWORD l = static_cast<DWORD>(tagText.size() * 2);
  const DWORD t = 8 + l;
  // Record, T, one item; the message is 3406 + T bytes, its last byte 0.
  std::vector<BYTE> payload(sizeof(record) + 4 + t, 0);
  std::memcpy(payload.data(), &record, sizeof(record));
  BYTE* p = payload.data() + sizeof(record);
  pal::PutLe32(p, t);
  pal::PutLe32(p + 4, kApiTagItemText);
  pal::PutLe32(p + 8, l);
  for (size_t i = 0; i < tagText.size(); ++i) {
    p[12 + 2 * i] = static_cast<BYTE>(tagText[i]);
    p[13 + 2 * i] = static_cast<BYTE>(tagText[i] >> 8);
  }
  std::vector<BYTE> m = ApiMakeNotification(eApiNotifyRule, payload.data(),
                                            static_cast<DWORD>(payload.size()), kApiPayloadSize + t);
  // Sets the exact final size, so the length word that ApiMakeNotification wrote must be written
  // again afterwards.
  m.resize(size_t(kApiPacketSize) + t, 0);
  pal::PutLe32(m.data(), static_cast<DWORD>(m.size()));
  return m;
}
