// The local network's computers as Linux finds them: DNS-SD over multicast DNS through the
// Avahi daemon (the workstations every Avahi host announces, and the hosts that announce this
// product's USB sharing service), as a neighbourhood source for the browse dialog. Where no
// Avahi daemon answers, the hosts the system knows (the hosts file source) stand in.
//
// The DNS-SD side sits behind IDnsSdBrowser so that tests use a stand-in and nothing
// multicasts onto a real network; only the daemon's own browser sends queries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/app/netnb_enum.h"

// The tree's labels: one network with a group per kind of host.
inline constexpr char16_t kLocalNetworkName[] = u"Local Network";
inline constexpr char16_t kComputersGroup[] = u"Computers";
inline constexpr char16_t kSharingServersGroup[] = u"USB Sharing Servers";
inline constexpr char16_t kKnownHostsGroup[] = u"Known Hosts";
// The DNS-SD service types browsed for the two groups.
inline constexpr char kWorkstationServiceType[] = "_workstation._tcp";
inline constexpr char kSharingServiceType[] = "_kelvard._tcp";

class IDnsSdBrowser {
 public:
  virtual ~IDnsSdBrowser() = default;
  // Browses the default domain for each type and resolves what it finds; hostsPerType[i]
  // receives the host names ("name.local") of types[i], each once, in the order resolved.
  // Ends when every browser has reported all it knows, at the browser's deadline, or when
  // cancel (an event, or null) is signalled. False when no DNS-SD daemon answers.
  virtual bool Browse(const std::vector<std::string>& types, HANDLE cancel,
                      std::vector<std::vector<std::string>>* hostsPerType) = 0;
};

// The Avahi client's browser; deadlineMs bounds one Browse.
std::shared_ptr<IDnsSdBrowser> MakeAvahiBrowser(int deadlineMs = 3000);

// A source over a DNS-SD browser, with fallback for when the browser finds no daemon. The
// browse runs once, at the first question, on the caller's (the walk's) thread.
std::unique_ptr<INetResourceSource> MakeLocalNetworkSource(std::shared_ptr<IDnsSdBrowser> browser,
                                                            std::unique_ptr<INetResourceSource> fallback);

// The console's source: Avahi, else the hosts file.
std::unique_ptr<INetResourceSource> MakeDefaultNetResourceSource();

// A host name as the network reports it, checked before it is shown or used: letters,
// digits, "-" and "." only, at most 61 characters, not starting with "-" or ".".
bool IsUsableHostName(const std::string& name);
