// The network neighbourhood as a tree of networks, groups and computers, for the browse
// dialog that picks the computer of a callback connection. The walk reads its entries from a
// source behind a small interface: tests use a fake; the console's sources are DNS-SD through
// Avahi (netnb_local.h) and, without an Avahi daemon, the hosts the system knows.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "pal/types.h"

enum NetworkNodeKind : int { kNodeComputer = 0, kNodeDomain = 1, kNodeNetwork = 2 };

inline constexpr int kWnncNetLanman = 0x20000;  // the Microsoft Windows Network
inline constexpr char16_t kWindowsNetworkProvider[] = u"Microsoft Windows Network";

struct _NETBIOS_NAME {
  _NETBIOS_NAME() = default;
  _NETBIOS_NAME(const std::u16string& text, int nodeKind);
  virtual ~_NETBIOS_NAME() = default;
  _NETBIOS_NAME(const _NETBIOS_NAME&) = default;
  _NETBIOS_NAME& operator=(const _NETBIOS_NAME&) = default;

  char16_t name[64] = {};  // the remote name, cut to 63 characters
  int kind = kNodeComputer;
  std::list<_NETBIOS_NAME> children;
};

// One entry of an enumeration, as the platform reports it.
struct NetResourceEntry {
  enum DisplayType { kGeneric = 0, kDomain = 1, kServer = 2, kShare = 3, kNetwork = 6 };
  int nDisplayType = kGeneric;
  bool bPrinter = false;
  std::u16string strRemoteName;
  std::u16string strProvider;
};

class INetResourceSource {
 public:
  virtual ~INetResourceSource() = default;
  class IEnum {
   public:
    virtual ~IEnum() = default;  // closes the enumeration
    // The next entry; false at the end or on any error.
    virtual bool Next(NetResourceEntry* entry) = 0;
  };
  // The provider name of a network type; false when the type has none.
  virtual bool GetProviderName(int netType, std::u16string* name) = 0;
  // Opens the entries under container (null = the root); null when it cannot be opened.
  virtual std::unique_ptr<IEnum> Open(const NetResourceEntry* container) = 0;
  // The walk's cancel event (or null), for a source that waits on the network itself.
  virtual void SetCancelEvent(HANDLE) {}
};

// Appends the nodes under container to out. cancel (an event, or null) is tested before
// every entry; netType -1 = no provider filter at this level.
void EnumerateNetworkResources(std::list<_NETBIOS_NAME>& out, const NetResourceEntry* container,
                               HANDLE cancel, int netType, INetResourceSource& source);

// The hosts the system knows, for when no DNS-SD daemon answers: the network "Local Network"
// with the group "Known Hosts" that holds the host names of <root>/etc/hosts (loopback names
// left out). Reading a local file finds computers without broadcasting or asking a name
// server.
// A root of its own (a private service under KELVARD_ROOT) rarely has a hosts file: then the
// system's (systemHostsFile) is read, the names a user of this computer knows.
std::unique_ptr<INetResourceSource> MakeHostsFileNetResourceSource(
    std::string systemHostsFile = "/etc/hosts");
