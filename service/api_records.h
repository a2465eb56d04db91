// The service's side of the local control API's records (foundation/apiwire/api_wire.h holds
// the records themselves): the texts of the result codes, and the helpers that turn the
// engine's objects into records and a request's rule record back into a rule; they never read
// outside the record they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/apiwire/api_wire.h"
#include "net/net_records.h"
#include "pal/types.h"
#include "usb/zq_usbdev_id.h"

// The text of a result code ("Success.", ...), or null for a code without one.
LPCWSTR ApiResultText(DWORD code);

// ---- Helpers ---------------------------------------------------------------------------

// What the USB engine knows of one device or interface for its record. The engine resolves
// the client of a partly shared device (state 9) and the interface count before it calls.
struct ApiDeviceFacts {
  DWORD nUniqId = 0;
  DWORD nParentId = kWholeDevice;  // the device's id for an interface
  DWORD nInterfaceCount = 0;  // interfaces held (device) or the plug manager's value (interface)
  DWORD dwState = kApiStateNotShared;
  DWORD dwDeviceType = kApiDeviceTypeOther;
  DWORD nRuleId = 0;          // id of the applied rule
  BYTE bRuleShare = 0;        // the applied rule's Share
  BYTE bRulePostponeShare = 0;
  WORD wVid = 0;
  WORD wPid = 0;
  WORD wRevision = 0;
  std::string strSerial;
  ULONGLONG u64PortLocation = 0;
  bool bHasClass = false;     // firstClass is the device's first triple
  DevClassTriple firstClass;
  DWORD dwClientAddress = 0xFFFFFFFFu;
  std::u16string strName;
  std::u16string strNickName;  // the user's, or the rule's NewName when the user set none
  bool bNickNameSet = false;
  bool bTls = false;
  std::u16string strCertCommonName;
  std::u16string strTlsDescription;
  std::u16string strClientIdentify;
};

// Fills a device record (zeroed first): state 7 under a rule that shares with postponing
// becomes 6; no class triple gives 0xFFFF three times; texts are cut to fit their field.
void ApiBuildDeviceRecord(const ApiDeviceFacts& facts, ApiDeviceRecord* record);

// Fills a rule record (zeroed first) from a rule as the service sends it: first class triple
// or 0xFFFF three times, the device type given, interface numbers then -1, texts cut to 255
// characters, the protection word 1 when the rule has a DevicePass, the DevicePass empty.
void ApiBuildRuleRecord(const UsbDevRule& rule, DWORD deviceType, ApiRuleRecord* record);

// Fills a callback record (zeroed first); the status text only for status 5 and 8, the
// password never.
void ApiBuildCallbackRecord(const CallbackInfo& info, ApiCallbackRecord* record);

// Converts a request's rule record into an identification and an action block (the stored
// form of a rule). The DevicePass is taken only when the protection word is set and the text
// is not empty, and is stored as base64 of its UTF-8 bytes. False (nothing usable) when a
// field is outside the range its stored form takes (above) or the encoded password does not
// fit its field: the request is then refused with 4.
bool ApiRuleRecordToRule(const ApiRuleRecord& record, DeviceInfo* info, DeviceRule* rule);

// The tag text that may follow a rule record in a request. dwError 4: the item list is
// malformed (an unknown item type, an item longer than the list, an odd text length).
// bOutOfBounds: the tail's lengths reach beyond the message (the request is not read at all).
struct ApiTagText {
  DWORD dwError = 0;
  bool bOutOfBounds = false;
  bool bPresent = false;  // a type-1 item was found
  std::u16string text;
};
// Reads the tail of a request whose payload begins at `payload` and holds `payloadBytes`
// bytes (what the message really has from offset 21), with the packet's payload-size word.
// Without a tail (size word not above 3380) the result is empty and not present.
ApiTagText ApiReadTagTail(const BYTE* payload, ULONGLONG payloadBytes, DWORD payloadSizeWord);

// A whole notification packet: header length, type, payload size, the payload (bytes the
// payload does not fill are 0); at least 3406 bytes, longer when the payload needs it.
std::vector<BYTE> ApiMakeNotification(BYTE type, const void* payload, DWORD payloadBytes,
                                      DWORD payloadSizeWord);
// The plain and the extended notification of one rule record (the extended one carries the
// tag text tail: T = 8 + 2n, message 3406 + T, size word 3385 + T).
std::vector<BYTE> ApiMakeRuleNotification(const ApiRuleRecord& record);
std::vector<BYTE> ApiMakeExtendedRuleNotification(const ApiRuleRecord& record,
                                                  const std::u16string& tagText);

// Bounded reads of wire texts: up to the first NUL or the field's end, never beyond.
std::u16string ApiReadWide(const BYTE* field, size_t maxChars);
std::string ApiReadNarrow(const BYTE* field, size_t maxChars);
// Writes a text into a wide field of `chars` characters, cut to chars - 1 and terminated.
void ApiWriteWide(WCHAR* field, size_t chars, std::u16string_view text);
