// The utility's parsed command line: one record per run, filled by ParseCommandLine before
// the API library is loaded and read by the command handlers.
#pragma once

#include <string>

#include "apilib/kelvard_api.h"
#include "pal/types.h"

// Command types, as the first argument selects them (9 and 19 are not used).
enum CliCommandType : DWORD {
  eCliNone = 0,
  eCliHelp = 1,
  eCliTcpPort = 2,
  eCliList = 3,
  eCliShare = 4,
  eCliUnshare = 5,
  eCliSharePort = 6,
  eCliUnsharePort = 7,
  eCliSsl = 8,
  eCliExport = 10,
  eCliImport = 11,
  eCliCallback = 12,
  eCliAddRule = 13,
  eCliEditRule = 14,
  eCliRemoveRule = 15,
  eCliListRules = 16,
  eCliPassword = 17,
  eCliLog = 18,
  eCliAlias = 20,
  eCliDisconnect = 21,
  eCliPing = 22,
  // Not a command of the service: prints the utility's version.
  eCliVersion = 100,
};

// The version the utility reports.
inline constexpr char16_t kCliVersionText[] = u"6.3.2.0";

// Program results of the parser and the handlers.
enum CliResult : DWORD {
  eCliOk = 0,
  eCliFailed = 1,         // its message is already printed
  eCliInvalidParams = 2,  // "Invalid parameters."
  eCliApiFailed = 3,      // prefix and result text printed
  eCliNoMemory = 4,
};

// Change bits of editrule: which fields of the parsed record go into the stored rule.
enum : DWORD {
  eRuleChangeVid = 0x1,
  eRuleChangePid = 0x2,
  eRuleChangeRevision = 0x4,
  eRuleChangeClass = 0x8,
  eRuleChangeSubClass = 0x10,
  eRuleChangeProtocol = 0x20,
  eRuleChangeSerial = 0x40,
  eRuleChangeLocation = 0x80,
  eRuleChangeName = 0x100,
  eRuleChangePassword = 0x200,
  eRuleChangeShare = 0x400,
  eRuleChangeForceDisconnect = 0x800,
  eRuleChangeNewName = 0x1000,
  eRuleChangeNewSerial = 0x2000,
  eRuleChangeCachingLevel = 0x4000,
  eRuleChangePostponeShare = 0x8000,
  eRuleChangeEnable = 0x10000,
  eRuleChangeTTL = 0x20000,
  eRuleChangeResetDeviceOn = 0x40000,
  eRuleChangeResetDeviceOff = 0x80000,
  eRuleChangeResetPowerOn = 0x100000,
  eRuleChangeResetPowerOff = 0x200000,
};

// TSmask bits as the utility sets them.
constexpr DWORD kTSmaskResetPower = 0x1;
constexpr DWORD kTSmaskResetDevice = 0x2;

constexpr ULONGLONG kAnyLocation = ~0ULL;
constexpr DWORD kNoId = 0xFFFFFFFFu;
constexpr WORD kAnyId = 0xFFFF;
constexpr WORD kDefaultServerPort = 33000;
constexpr WORD kDefaultCallbackPort = 33001;
// The caching level of a new rule unless one is given.
constexpr DWORD kDefaultCachingLevel = 10;
// Texts the service keeps in 256-character fields.
constexpr size_t kMaxTextChars = 255;

#pragma pack(push, 1)
// What ZqVenAddRule and ZqVenEditRule take: the rule record and an empty tail.
struct CliRulePacket {
  ApiRuleRecord Rule;
  DWORD dwTailLength;
};
static_assert(sizeof(CliRulePacket) == 3384);
static_assert(offsetof(CliRulePacket, dwTailLength) == 3380);
#pragma pack(pop)

// ssl sub-commands.
enum CliSslSub : DWORD {
  eSslState = 0,
  eSslCert = 1,
  eSslKey = 2,
  eSslUseChain = 3,
  eSslChain = 4,
  eSslUseAuth = 5,
  eSslAuth = 6,
  eSslUseRevoc = 7,
  eSslRevoc = 8,
  eSslCheckName = 9,
};

enum CliCallbackSub : DWORD { eCallbackAdd = 1, eCallbackList = 2, eCallbackDel = 3 };
enum CliRemoveMode : DWORD { eRemoveById = 0, eRemoveAll = 1, eRemoveByName = 2 };
// A password the command line left out, to be read before the command runs: the server or
// callback password (strPassword) or a rule's device password (RulePacket's DevicePass).
enum CliAskPassword : DWORD { eAskNone = 0, eAskPassword = 1, eAskDevicePassword = 2 };

struct CliCommand {
  DWORD dwType = eCliNone;
  // Why the command line was refused: the argument at fault and what is wrong with it.
  std::u16string strInvalid;
  DWORD dwChangeMask = 0;  // editrule
  // addrule / editrule (the parsed options), share -a and unshare -a (the rule to match).
  CliRulePacket RulePacket{};

  // tcpport
  bool bShowPort = false;
  WORD wPort = 0;

  // list
  bool bVerbose = false;  // list -v, listrules -v
  bool bShort = false;
  bool bAltStyle = false;
  bool bInterfaces = false;
  bool bHasDeviceId = false;

  // share, unshare, shareport, unshareport, disconnect, list <devID>
  DWORD nDeviceId = kNoId;
  bool bByIds = false;  // share -a / unshare -a
  WORD wVid = kAnyId;
  WORD wPid = kAnyId;
  WORD wRevision = kAnyId;
  std::string strSerial;  // 8-bit (UTF-8)
  ULONGLONG u64Location = kAnyLocation;
  bool bHasLocation = false;  // shareport / unshareport -p

  // ssl
  DWORD dwSslSub = eSslState;
  bool bSslSet = false;
  DWORD dwSslValue = 0;
  std::u16string strSslPath;

  // export, import
  std::u16string strPath;

  // callback
  DWORD dwCallbackSub = 0;
  std::u16string strHost;
  WORD wCallbackPort = kDefaultCallbackPort;
  bool bHasMessage = false;
  std::u16string strMessage;
  bool bHasPassword = false;
  std::u16string strPassword;  // callback add -p, password -s
  DWORD dwAskPassword = eAskNone;
  bool bAll = false;           // callback del all
  DWORD nCallbackId = kNoId;

  // removerule, editrule
  DWORD dwRemoveMode = eRemoveById;
  std::u16string strRuleName;
  DWORD nRuleId = kNoId;

  // password
  bool bGet = false;  // password -g, alias ... -g
  DWORD dwUsePassword = 0;

  // log
  bool bLogShow = false;
  DWORD dwLogLevel = 0;

  // alias
  bool bAliasMy = false;
  std::u16string strAlias;
  DWORD dwShowOthers = 0;

  // ping
  bool bHasInterval = false;
  DWORD dwInterval = 0;
  bool bHasTimeout = false;
  DWORD dwTimeout = 0;

  ~CliCommand();  // wipes the passwords it holds
};
