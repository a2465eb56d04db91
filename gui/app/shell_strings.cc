/*
 * Keeps the console's fixed texts in a constant table and turns an API result code into a line a
 * user can act on. ShellLoadString looks a text up by its number. WithApiFailureCause appends to a
 * caller's message whatever ApiFailureCause finds. That cause is worked out anew on each call from
 * the library's binding state and from access checks on paths, so the same code can give different
 * lines as the system changes.
 */
#include "gui/app/shell_strings.h"

#include <unistd.h>

#include "foundation/apiwire/api_wire.h"
#include "gui/app/api_binding.h"
#include "pal/format.h"
#include "pal/paths.h"
#include "pal/pipe.h"
#include "pal/text.h"

namespace {

struct StringEntry {
  uint32_t id;
  const char16_t* text;
};

// Entries are found by id, so their order is free. The texts with %s need an argument from the
// caller, and an edit must keep that placeholder.
constexpr StringEntry kStrings[] = {
    {IDS_USB_PORT, u"USB Port"},
    {IDS_STATE_ERROR, u"Error"},
    {IDS_STATE_DELETED, u"Deleted"},
    {IDS_STATE_SHARING, u"Sharing in progress"},
    {IDS_STATE_STOPPING, u"Stopping device sharing"},
    {IDS_STATE_SHARED, u"Shared"},
    {IDS_STATE_READY, u"Ready for sharing"},
    {IDS_CONNECTED_TO, u"Connected to"},
    {IDS_NOT_CONNECTED, u"Not connected"},
    {IDS_UNKNOWN_STATUS, u"Unknown status"},
    {IDS_UNKNOWN_PORT, u"Unknown port"},
    {IDS_UNPLUGGED, u"Unplugged"},
    {IDS_RULE_SHARES, u"will be shared when plugged"},
    {IDS_RULE_NOT_SHARES, u"will not be shared when plugged"},
    {IDS_CANT_EDIT_RULE, u"Can't edit rule"},
    {IDS_STATE_PREVENTED, u"Prevented from sharing"},
    {IDS_CLIENT_ON, u"Client on"},
    {IDS_CLIENT_DISCONNECTED, u"Disconnected"},
    {IDS_CLIENT_CONNECTED, u"Connected"},
    {IDS_CLIENT_DISALLOWED, u"Disallowed"},
    {IDS_CLIENT_CONNECTING, u"Connecting..."},
    {IDS_STATE_USED_BY_OTHER, u"Used by Pellandor"},
    {IDS_NOT_SECURE, u"The connection is not secure"},
    {IDS_SECURITY_FORMAT, u"%s"},
    {IDS_COMMON_NAME, u"Common name"},
    {IDS_NOT_AVAILABLE, u"Not available for connection"},
    {IDS_ALIAS_SUFFIX, u"(Alias)"},
    {IDS_NO_RIGHTS,
     u"You do not have sufficient permissions to perform this operation.\nRun the program as an "
     u"administrator.\n"},
    {IDS_CANNOT_ADD_RULE, u"Cannot add rule"},
    {IDS_CANNOT_UNSHARE, u"Cannot stop sharing this USB device."},
    {IDS_DEVICE_PROPERTIES, u"USB Device Properties"},
    {IDS_CANNOT_CHANGE_NICKNAME, u"Cannot change nick name."},
    {IDS_RULE_EXISTS, u"Rule for such devices already exists"},
    {IDS_CANNOT_REMOVE_RULE, u"Cannot remove rule"},
    {IDS_SHARED_PORT_NAME, u"Shared port %s"},
    {IDS_PORT_PROPERTIES, u"USB Port Properties"},
    {IDS_STATE_OFFERED, u"Shared, available for local use"},
    {IDS_HIGHSPEED_WARNING,
     u"Attention! Only the HighSpeed devices plugged into this port will be shared "
     u"automatically.\r\nFor sharing of any non-HighSpeed device, plug it into this port and "
     u"share it one more time."},
    {IDS_STATE_SHARE_FAILED, u"Failed to share the device"},
    {IDS_STATE_UNSHARE_FAILED, u"Failed to unshare the device"},
    {IDS_INCOMPATIBILITY,
     u"Failed to share or unshare the device due to software or hardware incompatibility.\n"
     u"Follow the link below to get possible solutions."},
};

}  // namespace

// Scans from the top, so the first entry would win if an id were listed twice. The result is the
// caller's own copy.
std::u16string ShellLoadString(uint32_t id) {
  for (const StringEntry& e : kStrings) {
    if (e.id == id) return e.text;
  }
  return {};
}

std::u16string ApiFailureCause(uint32_t result) {
  // Code 20 alone doesn't tell the cause, so the checks run from specific to general: library
  // access, then socket access, then the general line.
  if (result == 20) {
    // Rights this user lacks are no stopped service: the library it may not read, or the
    // socket folder it may not enter, named with the path.
    if (!IsApiLibraryBound()) {
      // Candidates are tried in order and the first denied one is reported; a candidate without a
      // denial is passed over.
      for (const std::string& path : ApiLibraryCandidates()) {
        const std::string at = PalPathDeniedAt(path, R_OK);
        if (!at.empty())
          return pal::FormatString(
              u"Permission denied at %s: this user cannot read the API library %s.",
              PalUtf8ToUtf16(at), PalUtf8ToUtf16(path));
      }
    }
    DWORD error = 0;
    const std::string socket = pal::PipeSocketPath(kApiUserPipeName, &error);
    // Connecting to a Unix socket takes write permission on it, hence W_OK where the library
    // needed only R_OK.
    const std::string denied = PalPathDeniedAt(socket, W_OK);
    if (!denied.empty())
      return pal::FormatString(
          u"Permission denied at %s: this user cannot reach the kelvard service at %s.",
          PalUtf8ToUtf16(denied), PalUtf8ToUtf16(socket));
    // Reached when neither check found a denial.
    return pal::FormatString(u"The kelvard service is not running, or not reachable at %s.",
                             PalUtf8ToUtf16(socket));
  }
  if (result == 8) return u"This needs administrator rights: start the console as root.";
  return {};
}

// With "Cannot add rule" and result 8, the rights line follows after a newline; with result 5 the
// cause is empty and the text comes back unchanged, without a trailing newline.
std::u16string WithApiFailureCause(const std::u16string& text, uint32_t result) {
  const std::u16string cause = ApiFailureCause(result);
  return cause.empty() ? text : text + u"\n" + cause;
}
