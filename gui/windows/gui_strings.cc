/*
 * Turns a resource number into its text for the windows. A lookup walks one constant table from
 * the top, and a number that is not there goes on to ShellLoadString, so this table wins when both
 * have a text. GuiText runs the same lookup and hands the result over as a QString. Nothing here
 * changes after compilation, so the table needs no lock.
 */
#include "gui/windows/gui_strings.h"

#include "gui/app/shell_strings.h"

namespace {

// The text points at a string literal, which lives as long as the program, so an entry owns
// nothing and is never freed.
struct Entry {
  uint32_t id;
  const char16_t* text;
};

// Order is free because the search is linear, but a number entered twice would only ever give its
// first text. Placeholders such as %1, %s and %d are returned as they stand; filling them in is
// left to the caller, so a changed text must keep its own kind.
constexpr Entry kStrings[] = {
    {1, u"Shared USB Ports"},
    {3, u"Serial"},
    {4, u"USB Port"},
    {5, u"Status"},
    {21, u"Start by inserting USB Device"},
    {25, u"Callback connections"},
    {31, u"Please, authorize this callback connection request in order to access my USB devices."},
    {40, u" Service is not running"},
    {41, u"Cannot disconnect USB device because device not found."},
    {42, u"This USB device not connected."},
    {43, u"Error occured while disconnect device."},
    {44, u"The device may be in use by another user. %s anyway?"},
    {32778, u"Share USB device"},
    {32779, u"Stop USB device sharing"},
    {32781, u"Preferences..."},
    {32784, u"Show help\nHelp"},
    {32785, u"Devices"},
    {32795, u"USB device properties"},
    {32807, u"Share USB port"},
    {61223, u"Cannot share USB device."},
    {61237, u"Specified TCP port is in use already.\nTry to use another TCP port."},
    {61287, u"Cannot get server preferences"},
    {61300, u"Error occured while exporting settings."},
    {61301, u"Be sure to specify file on a local disk in the readable area."},
    {61302, u"Be sure to specify file on a local disk in the writable area."},
    {61312, u"Disconnect"},
    {61313, u"Unshare"},
    {61314, u"Share Port"},
    {61315, u"Stop Sharing"},
    {61316, u"Stop Port Sharing"},
    {61317, u"Device Properties"},
    {61318, u"Port Properties"},
    {61319, u"Remove Client"},
    {62259, u"Error (%d). Module: %s (%d).\n%s"},
    {62273, u"Cannot open help file."},
    {62397, u"UI to Service communication API is not initialized"},
    {62398, u"API is not initialized"},
    {62399, u"Service is not running"},
    {62400, u"Product functionality is disabled"},
    {62401, u"No connection to workstation module"},
    {62402, u"Incompatible version of the workstation module"},
    {62403, u"Incompatible version"},
    {62404, u"Incompatible version of the workstation module"},
    {62405, u"Incompatible version"},
    {kIdsImportFailed, u"Error occured while importing settings."},
    {kIdsConfirmRemoveClient, u"Remove the client \"%1\"?"},
    {kIdsCannotRemoveClient, u"Cannot remove the client."},
    {kIdsCannotConnectToClient, u"Cannot connect to the client."},
    {kIdsConfirmDeleteRule, u"Delete the rule \"%1\"?"},
    {kIdsConfirmClearLog, u"Clear the log file?"},
    {kIdsCannotClearLog, u"Cannot clear the log file."},
    {kIdsGroupNotRead, u"These settings could not be read from the service and are left as they are."},
    {kIdsCannotStart, u"The console cannot start: %1"},
    {kIdsCannotShowLog, u"Cannot show the log file."},
    {kIdsNoLogViewer, u"No program to show text files was found for %1."},
};

}  // namespace

// The result is a copy the caller owns. For example 62399 gives "Service is not running" from the
// table, while 2 has no entry and is passed to ShellLoadString.
std::u16string GuiLoadString(uint32_t id) {
  for (const Entry& e : kStrings) {
    if (e.id == id) return e.text;
  }
  return ShellLoadString(id);
}

// Q16 copies the characters, so the temporary string may go away when the statement ends.
QString GuiText(uint32_t id) { return Q16(GuiLoadString(id)); }
