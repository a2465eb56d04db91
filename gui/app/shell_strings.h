// The console's string table as far as the data model uses it: texts by their resource
// number. A number without a text gives an empty text, as a missing string-table entry does.
#pragma once

#include <cstdint>
#include <string>

// The text of a string-table number; empty when the table has none.
std::u16string ShellLoadString(uint32_t id);

// Numbers the model uses.
enum ShellStringId : uint32_t {
  IDS_USB_PORT = 4,
  IDS_STATE_ERROR = 6,
  IDS_STATE_DELETED = 7,
  IDS_STATE_SHARING = 8,
  IDS_STATE_STOPPING = 9,
  IDS_STATE_SHARED = 10,
  IDS_STATE_READY = 11,
  IDS_CONNECTED_TO = 12,
  IDS_NOT_CONNECTED = 13,
  IDS_UNKNOWN_STATUS = 15,
  IDS_UNKNOWN_PORT = 16,
  IDS_UNPLUGGED = 17,
  IDS_RULE_SHARES = 18,
  IDS_RULE_NOT_SHARES = 19,
  IDS_CANT_EDIT_RULE = 20,
  IDS_STATE_PREVENTED = 22,
  IDS_CLIENT_ON = 26,
  IDS_CLIENT_DISCONNECTED = 27,
  IDS_CLIENT_CONNECTED = 28,
  IDS_CLIENT_DISALLOWED = 29,
  IDS_CLIENT_CONNECTING = 30,
  IDS_STATE_USED_BY_OTHER = 32,
  IDS_NOT_SECURE = 34,
  IDS_SECURITY_FORMAT = 35,
  IDS_COMMON_NAME = 36,
  IDS_NOT_AVAILABLE = 37,
  IDS_ALIAS_SUFFIX = 38,
  IDS_NO_RIGHTS = 39,
  IDS_CANNOT_ADD_RULE = 60,
  IDS_CANNOT_UNSHARE = 61226,
  IDS_DEVICE_PROPERTIES = 61251,
  IDS_CANNOT_CHANGE_NICKNAME = 61253,
  IDS_RULE_EXISTS = 61289,
  IDS_CANNOT_REMOVE_RULE = 61292,
  IDS_SHARED_PORT_NAME = 61298,
  IDS_PORT_PROPERTIES = 61299,
  IDS_STATE_OFFERED = 61303,
  IDS_HIGHSPEED_WARNING = 61311,
  IDS_STATE_SHARE_FAILED = 61327,
  IDS_STATE_UNSHARE_FAILED = 61328,
  IDS_INCOMPATIBILITY = 61329,
};

// The line that follows a failure's own text when the API result names its cause: the
// service not running (20) with the socket the library tried, or rights (8); empty otherwise.
std::u16string ApiFailureCause(uint32_t result);
// The text followed by that line, when there is one.
std::u16string WithApiFailureCause(const std::u16string& text, uint32_t result);

// Caption of the model's message boxes.
inline constexpr char16_t kShellCaption[] = u"Quillory (Server)";
