// What the data model hands to the console's windows, and the small interface through which
// it reaches them. The model is toolkit-free; the console's list view, frame and dialogs
// implement IShellModelView (tests use a fake).
//
// Threads. The row builders and the deletions are called on the API library's callback
// thread, on the device-images worker's thread, and (ClearList at start-up) on the
// user-interface thread itself; an implementation carries the change out on the
// user-interface thread and waits for it (or does it at once when already there). The model never holds its data lock
// while it calls any operation here, so the user-interface thread may take that lock (the
// list's sort asks the model for devices) while the caller waits. The dialogs and sheets
// run modally on the thread that calls them: the user-interface thread, except the trouble
// dialog, which runs on the callback thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/apiwire/api_wire.h"

// Row groups of the device list.
enum ShellListGroup : int {
  kGroupDevices = 0,  // devices (list id = device id) and absent devices' rules (rule id + 10000)
  kGroupPorts = 1,    // shared ports (rule id + 10000)
  kGroupClients = 2,  // callback connections (callback id)
};

// List ids of rule rows are the rule id plus this.
constexpr int64_t kRuleListIdBase = 10000;

// Icons the rows use, by their resource number; the view maps them to image-list indexes.
enum ShellIcon : int {
  kIconPort = 200,
  kIconConnectedOverlay = 201,
  kIconSharedOverlay = 202,
  kIconPreventedOverlay = 244,
  kIconClientConnected = 252,
  kIconClientOther = 253,
  kIconPostponedOverlay = 274,
};

// Private messages the model posts to the main window.
constexpr uint32_t kMsgApiEvent7 = 0xBD2;
constexpr uint32_t kMsgTcpPortInUse = 0xBD3;

// One row of group 0.
struct ListRowData {
  std::u16string strTitle;
  std::u16string strPort;
  std::u16string strStatus;
  int64_t nListId = -1;
  int32_t nImage = -1;
  int32_t nOverlay = 0;  // 0 none
};

// One row of group 1 or 2.
struct ListRowDataShort {
  std::u16string strTitle;
  std::u16string strDetail;
  int64_t nListId = -1;
  int32_t nImage = -1;
  int32_t nOverlay = 0;
};

// Texts of a device or device-rule row for the details pane and the search.
struct DeviceTextSet {
  std::u16string strName;
  std::u16string strSerial;
  std::u16string strPort;
  std::u16string strStatus;
  std::u16string strConnection;
  int32_t nImage = -1;
  int32_t nOverlay = 0;
};

// Texts of a port or client row.
struct ItemTextPair {
  std::u16string strTitle;
  std::u16string strDetail;
  int32_t nImage = -1;
  int32_t nOverlay = 0;
};

#pragma pack(push, 1)
// The identification block: the first 276 bytes of a device record, bytes 4-279 of a rule.
struct ApiIdentBlock {
  WORD wVid;
  WORD wPid;
  WORD wRevision;
  char szSerial[256];
  ULONGLONG u64PortLocation;
  WORD wClass;
  WORD wSubClass;
  WORD wProtocol;
};
#pragma pack(pop)
static_assert(sizeof(ApiIdentBlock) == 276);
static_assert(offsetof(ApiIdentBlock, u64PortLocation) == 262);
static_assert(offsetof(ApiIdentBlock, wClass) == 270);

// ---- Property sheets -------------------------------------------------------------------
// The model fills a sheet before it runs and reads it back after OK; the pages never call
// the API library.

struct GeneralPageData {
  std::u16string strDescription;  // the nickname; the page may change it
  bool bHideDescription = false;
  std::u16string strName;
  ApiIdentBlock Ident{};
  DWORD dwDeviceType = kApiDeviceTypeOther;
  std::u16string strPortText;
  BYTE bShare = 0;  // 1 share, 2 prevent from sharing
  BYTE bForceDisconnect = 0;
  BYTE bRuleTTL = 0;  // persistence
  DWORD dwPostponeShare = 0;
  std::u16string strTagText;
  bool bReadOnly = false;  // sharing parameters and tags disabled; the description stays editable
};

struct InterfaceEntry {
  DWORD nInterface = 0;
  std::u16string strName;
  bool bChecked = false;
};

struct InterfacesPageData {
  std::vector<InterfaceEntry> Entries;  // in the device map's order
  bool bReadOnly = false;
};

struct TroubleshootingPageData {
  DWORD dwTSmask = 0;
  DWORD dwApproximation = 10;
  std::u16string strCachingTime;  // decimal milliseconds
  bool bReadOnly = false;
};

struct AuthenticationPageData {
  DWORD dwProtected = 0;
  std::u16string strPassword;     // starts empty: a stored password never reaches the page
  bool bPasswordChanged = false;  // set by the page when the user typed a new one
  bool bReadOnly = false;
};

// "USB Device Properties": General, Interfaces (when it has entries), and in sharing mode
// Troubleshooting and Authentication; a rule row's sheet has General and Troubleshooting.
struct DevicePropertiesSheet {
  std::u16string strCaption;
  GeneralPageData General;
  bool bHasInterfaces = false;
  InterfacesPageData Interfaces;
  bool bHasTroubleshooting = false;
  TroubleshootingPageData Troubleshooting;
  bool bHasAuthentication = false;
  AuthenticationPageData Authentication;
};

// "USB Port Properties".
struct PortPropertiesSheet {
  std::u16string strCaption;
  std::u16string strPortName;
  std::u16string strPortText;
  BYTE bShare = 0;
  BYTE bForceDisconnect = 0;
  BYTE bRuleTTL = 0;
  DWORD dwPostponeShare = 0;
  BYTE bEnable = 0;
  std::u16string strTagText;
};

// Copies the rules dialog works on.
struct RulesDialogData {
  std::map<DWORD, ApiRuleRecord> Rules;
  std::map<DWORD, ApiDeviceRecord> Devices;
  std::map<DWORD, std::u16string> RuleTexts;
  // Why the lists are empty, when the service cannot be reached (else empty): the dialog
  // says so instead of showing an empty list without a word.
  std::u16string strUnavailable;
};

// ---- The interface ---------------------------------------------------------------------

class IShellModelView {
 public:
  // Whether the list view's window exists; the model writes rows and the connected flag
  // only then.
  virtual bool HasWindow() = 0;
  // The list's connected flag: 1 while the model has a link to the service.
  virtual void SetConnected(int connected) = 0;

  // Row builders: the row's index, or -1 when nothing was changed. previousListId (-1 none)
  // names the row of the same group to rewrite in place.
  virtual int UpdateDeviceItem(const ListRowData& row, int64_t previousListId) = 0;
  virtual int UpdatePortItem(const ListRowDataShort& row, int64_t previousListId) = 0;
  virtual int UpdateClientItem(const ListRowDataShort& row) = 0;
  // The index the row had, or -1 when there was none.
  virtual int DeleteItem(int group, int64_t listId) = 0;
  // Deletes every row and shows the empty-list hint for the connected flag.
  virtual void ClearList() = 0;
  // The list id of the selected row when it stands in the group, else -1.
  virtual int64_t SelectedListId(int group) = 0;
  // Selects the row (when it is in sight); nothing when there is none.
  virtual void SelectItem(int group, int64_t listId) = 0;
  virtual void FocusList() = 0;

  // Device images (image-list indexes, -1 none). AddDeviceImage adds the device's own icon
  // when one is known (force: also for an absent device).
  virtual void AddDeviceImage(WORD vid, WORD pid, WORD revision, bool force) = 0;
  virtual int FindDeviceImage(WORD vid, WORD pid, WORD revision, bool faded) = 0;
  virtual int GetDefaultImage(DWORD deviceType, bool faded) = 0;
  virtual int GetIconImage(int icon) = 0;
  // Overlay number (1-based) of an overlay icon, 0 when there is none.
  virtual int GetOverlayImage(int icon, bool faded) = 0;

  // Posts a private message (wParam 0, lParam 0) to the main window; false without one.
  virtual bool PostMainWindowMessage(uint32_t message) = 0;
  // Modal message box without owner, caption "Quillory (Server)", warning icon.
  virtual void ShowWarning(const std::u16string& text) = 0;
  // The trouble dialog with its text, modal, on the calling thread.
  virtual void RunTroubleDialog(const std::u16string& text) = 0;

  // Modal sheets and dialogs; true on OK.
  virtual bool RunDeviceSheet(DevicePropertiesSheet& sheet) = 0;
  virtual bool RunPortSheet(PortPropertiesSheet& sheet) = 0;
  virtual bool RunPortLabelDialog(const std::u16string& portText, std::u16string& label) = 0;
  // The rules dialog, modal; while it runs the model hands it fresh copies through
  // RefreshRulesDialog (on the callback thread: the view carries them to its own thread).
  virtual void RunRulesDialog(const RulesDialogData& data) = 0;
  virtual void RefreshRulesDialog(const std::map<DWORD, ApiRuleRecord>& rules,
                                  const std::map<DWORD, ApiDeviceRecord>& devices) = 0;

 protected:
  ~IShellModelView() = default;
};
