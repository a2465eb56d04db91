// Toolkit-free logic of the console's dialogs and pages: the rule editor's field texts and
// checks, the port-text form of a port location, the port chooser's tree, the rules
// dialog's rows, the preferences sheet's write-back and the small dialogs' text rules.
// The Qt dialogs (dlg_*.cc) only move values between these and their controls, so every
// rule here is tested without widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apilib/kelvard_api.h"
#include "foundation/apiwire/api_wire.h"
#include "gui/app/shell_model_view.h"

// The rule editor's exception object: same layout and ownership rules as the service's
// CYorbException (thrown as a pointer, the catcher owns it at once).
class CMyException {
 public:
  CMyException(DWORD code, std::u16string source, int line, std::u16string text)
      : m_dwError(code), m_nLine(line), m_sSource(std::move(source)), m_sText(std::move(text)) {}
  uint32_t m_dwError;
  int32_t m_nLine;
  std::u16string m_sSource;
  std::u16string m_sText;
};

namespace dlg {

inline constexpr char16_t kCaption[] = u"Quillory (Server)";
inline constexpr char16_t kAny[] = u"Any";
inline constexpr char16_t kBrowse[] = u"Browse...";
inline constexpr char16_t kPermanent[] = u"Permanent";                       // 61307
inline constexpr char16_t kUntilUnplug[] = u"Until the device unplug";       // 61305
inline constexpr char16_t kUntilRestart[] = u"Until the system restart";     // 61306
inline constexpr char16_t kFieldInvalid[] = u"field data is invalid";        // 61310
inline constexpr char16_t kPortInvalid[] = u"Port field data is invalid";
// The line under kFieldInvalid that says what the field takes.
inline constexpr char16_t kFieldForms[] =
    u"Enter a hexadecimal number of up to four digits, with or without 0x (1d5c or 0x1d5c, as "
    u"lsusb shows it), or Any.";
inline constexpr char16_t kStrictRule[] =
    u"Rule with action persistence \"Until device unplug\" must be strict";  // 61304
inline constexpr char16_t kPasswordEmpty[] = u"Password can not be empty!";  // 131
inline constexpr char16_t kRuleExists[] = u"Rule for such devices already exists";  // 61289
inline constexpr char16_t kCantEditRule[] = u"Can't edit rule";                       // 20
inline constexpr char16_t kCannotRemoveRule[] = u"Cannot remove rule";                // 61292
inline constexpr char16_t kTcpPortRange[] = u"TCP-port value must be between 1 and 65535";  // 61263
inline constexpr char16_t kNeedCertificate[] =
    u"You have to specify server authentication certificate";  // 61269
inline constexpr char16_t kNeedPrivateKey[] = u"You have to specify server private key";  // 61272
// Any fixed text of eight characters: it only stands for a stored password in the box.
inline constexpr char16_t kPasswordPlaceholder[] = u"********";
// The rule editor's access page shows nine.
inline constexpr char16_t kRulePasswordPlaceholder[] = u"*********";

// ---- Numbers and port texts ----------------------------------------------------------------

// "Any" for 0xFFFF, else "0x%x" (lower-case hex, no leading zeros).
std::u16string FormatField16(WORD value);
// "0x%04x" / "0x%02x" forms of the device pages.
std::u16string FormatHex(DWORD value, int digits);
// Reads a field as the rule editor does at OK: trimmed; empty or "Any" gives 0xFFFF; else
// one to four hexadecimal digits, with or without "0x", and nothing after them. *ok false
// for anything else ("zz", "10000", "0x", "-1", "12 ab").
WORD ParseField16(const std::u16string& text, bool* ok);
// The same, raising "<label> field data is invalid" and, on a second line, the forms the
// field takes, as a CMyException*.
WORD ParseField16OrThrow(const std::u16string& text, const std::u16string& label);
// A trimmed text of plain decimal digits not above max; false for anything else.
bool ParseDecimalField(const std::u16string& text, uint32_t max, uint32_t* value);

// A rule's CachingLevel of 0 means this level.
inline constexpr DWORD kDefaultCachingLevel = 10;

// Decimal bytes joined by "-", first tier first, up to the first 0 byte; -1 gives "Any".
std::u16string FormatPortText(ULONGLONG location);
// Parses a port text into a location: port numbers 1 to 255 joined by "-", at most eight,
// where a part after the first may be "*" (255). "Any" or an empty text gives -1. Anything
// else gives -1 with *error set to "Port field data is invalid".
ULONGLONG ParsePortText(const std::u16string& text, std::u16string* error);

// The C run time's decimal reading of a wide text: leading blanks, optional sign, digits up
// to the first other character; 0 when none; clamped to the 32-bit range.
int32_t WideToInt(const std::u16string& text);

// Removes every "\" and "%" from a tag text.
std::u16string CleanTags(const std::u16string& text);

// ---- Rule editor -----------------------------------------------------------------------------

struct ClassPreset {
  const char16_t* name;
  WORD wClass, wSubClass, wProtocol;
};
extern const ClassPreset kClassPresets[8];

// What the editor's pages hold when OK is pressed. A page that was never shown gives its
// values from the record it was loaded with.
struct RuleDevicePageFields {
  bool bShown = false;
  std::u16string strVid, strPid, strRev, strSerial, strClass, strSubClass, strProtocol, strPort;
};
struct RuleActionPageFields {
  bool bShown = false;
  bool bEnable = true;
  bool bShare = false;
  int nTTL = 0;
  bool bNewSerial = false;
  std::u16string strNewSerial;
  bool bNewName = false;
  std::u16string strNewName;
  bool bTags = false;
  std::u16string strTags;
};
struct RuleAccessPageFields {
  bool bShown = false;
  bool bForce = false;
  bool bPostpone = false;
  bool bProtect = false;
  bool bEdited = false;  // the user emptied the placeholder and typed
  std::u16string strPassword;
};
struct RuleTroublePageFields {
  bool bShown = false;
  bool bResetPower = false;
  bool bResetDevice = false;
  int nApproximation = 10;
  std::u16string strCachingTime;
};

// The record being edited and its tag text, with the collection at OK.
class CRuleEditorLogic {
 public:
  // A new rule: zeroed record, the first interface slot -1, ids and class triple any, serial
  // empty, location -1, Share 2, Enable 1, RuleTTL 0, ForceDisconnect 2, approximation 10.
  CRuleEditorLogic();
  ApiRuleRecord m_Rule;
  std::u16string m_strTags;  // the tag text the action page received

  // Field texts the device page starts with.
  RuleDevicePageFields DeviceFieldsOf() const;
  RuleActionPageFields ActionFieldsOf() const;
  RuleAccessPageFields AccessFieldsOf() const;
  RuleTroublePageFields TroubleFieldsOf() const;

  // Collects the pages into m_Rule and m_strTags in the editor's order; raises a
  // CMyException* on a bad field (ids, class triple, port text, caching time) or a loose
  // "until unplug" rule (fields collected before the failure stay). *portError receives a
  // port-text error as well.
  void Collect(const std::u16string& ruleName, const RuleDevicePageFields& device,
               const RuleActionPageFields& action, const RuleAccessPageFields& access,
               const RuleTroublePageFields& trouble, std::u16string* portError);
};

// Dependency rule of the device page: whether the second field of a pair is enabled.
inline bool DependentEnabled(const std::u16string& firstText) {
  bool ok = false;
  return ParseField16(firstText, &ok) != 0xFFFF && ok;
}

// The tag text of a packet's tail as the rules dialog reads it.
std::u16string TagTextOfPacket(const BYTE* packet, size_t size);

// ---- Rules dialog --------------------------------------------------------------------------

struct RuleListRow {
  DWORD nRuleId = 0;
  bool bDevice = false;  // a child row under its rule
  std::u16string strTitle, strAction, strState;
};
// Rule rows in ascending id, each followed by the devices it governs.
std::vector<RuleListRow> BuildRuleRows(const std::map<DWORD, ApiRuleRecord>& rules,
                                       const std::map<DWORD, ApiDeviceRecord>& devices);
// "Rule %d" with the number of rules.
std::u16string ProposedRuleName(size_t ruleCount);

// ---- Port chooser --------------------------------------------------------------------------

struct PortTreeNode {
  ULONGLONG u64Prefix = 0;
  std::u16string strText;
  int nImage = 0;  // 0 hub, 1 port with a device, 2 empty port
  std::vector<PortTreeNode> Children;
};
// Builds the hub and port tree of the listed locations; deviceText gives the description of
// the device on a port (empty when none).
std::vector<PortTreeNode> BuildPortTree(
    const std::vector<ULONGLONG>& locations,
    const std::function<std::u16string(ULONGLONG)>& deviceText);
// The chosen location after the list is known: kept when listed, else the first port (-1
// when none).
ULONGLONG ChoosePortLocation(const std::vector<ULONGLONG>& locations, ULONGLONG chosen);

// ---- Preferences sheet -----------------------------------------------------------------------

// What the sheet reads from the service.
struct PreferencesRead {
  // Records first: packed, they keep their fields aligned only at an aligned start.
  CertificateSettings Cert{};
  PasswordSettings Password{};
  ApiAdditionalOptions Options{};
  // Which groups the service answered for; a group that failed is neither shown as a value
  // nor written back.
  bool bCertRead = false;
  bool bPortRead = false;
  bool bUPnPRead = false;
  bool bAliasRead = false;
  bool bOptionsRead = false;
  bool bPasswordRead = false;
  bool bLogLevelRead = false;
  // The first failing read's API result (0 none): it says why groups are missing.
  uint32_t dwReadResult = 0;
  uint16_t wTcpPort = 33000;
  uint32_t dwUPnP = 0;
  std::u16string strAlias;
  uint32_t dwShowOthers = 0;
  uint32_t dwLogLevel = 0;
  std::u16string strLogPath;
};

// What the five pages hold after OK.
struct PreferencesPages {
  uint32_t dwPreventSleep = 0;
  uint32_t dwUPnP = 0;
  uint32_t dwTcpPort = 33000;
  std::u16string strAlias;
  uint32_t dwShowOthers = 0;
  std::u16string strPingInterval, strPingTimeout;
  uint32_t dwUsePassword = 0;
  std::u16string strPassword;    // what the user typed (the service never sends the stored one)
  bool bPasswordEdited = false;  // the user typed into the password box
  bool bTlsEnabled = false;
  std::u16string strCert, strKey, strCaChain, strClientList, strRevocation;
  bool bCaChain = false, bClientList = false, bRevocation = false, bCommonName = false;
  uint32_t dwLogLevel = 0;
  bool bLogLevelChanged = false;
};

// Reads the service's values through the bound API library, noting which groups were read;
// false when the TLS settings could not be read.
bool ReadPreferences(PreferencesRead* read);
// The pages' starting values.
PreferencesPages PagesFromRead(const PreferencesRead& read);
// The additional options to send: valid words set only for what changed.
ApiAdditionalOptions OptionsToWrite(const PreferencesRead& read, const PreferencesPages& pages);
// The TLS call to make: 0 none, 1 ZqVenSslEnable with *record, 2 ZqVenSslDisable.
int TlsChange(const PreferencesRead& read, const PreferencesPages& pages,
              CertificateSettings* record);
// The sheet's pages, in order.
enum PreferencesPage { kPageGeneral = 0, kPageNetwork, kPageAuthentication, kPageSecurity, kPageLogging };

struct PreferencesWriteResult {
  uint32_t dwResult = 0;     // 0: everything changed was written
  int nPage = -1;            // the page of the refused group
  std::u16string strMessage;  // what to tell the user
};
// Writes back, in the sheet's order, only the groups that were read and that the user
// changed; stops at the first refusal. Each group written is taken into *read, so a second
// OK after a refusal sends only what is still to do. The password goes only when the user
// switched protection or typed a different one.
PreferencesWriteResult WritePreferences(PreferencesRead* read, const PreferencesPages& pages);
// The message for a refused TLS change.
std::u16string TlsErrorText(uint32_t result);
// The message for another refused group (8: the rights text).
std::u16string SettingsErrorText(uint32_t result);
// The message for a port the service cannot listen on (its answer 7): another program has it.
std::u16string TcpPortInUseText(uint32_t port);

// Page checks; an empty text means accepted.
std::u16string CheckNetworkPage(const std::u16string& portText, uint32_t* port);
// The ping times: plain decimal seconds, 0 to 9999 each.
std::u16string CheckPingTimes(const std::u16string& interval, const std::u16string& timeout);
std::u16string CheckSecurityPage(const PreferencesPages& pages);
// Spin step of the port edit: delta subtracted; outside 0-65535 gives 65535.
uint32_t SpinPort(int64_t current, int delta);
// Logging page: every level the service can have, 0 (error) to 3 (debug), one per item.
inline constexpr const char16_t* kLogLevelNames[] = {u"error", u"warning", u"information", u"debug"};
// The combo index for a level (a level above 3 shows as debug) and the level of an index.
int LogLevelIndex(uint32_t level);
uint32_t LogLevelOfIndex(int index);

// ---- Small dialogs -----------------------------------------------------------------------

// A computer name picked in the network browse dialog as a host text: white space trimmed,
// then trailing and leading runs of "\" removed.
std::u16string HostFromBrowseName(const std::u16string& name);

}  // namespace dlg
