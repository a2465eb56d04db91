/*
 * Presents the hosts found through DNS-SD as a tree of network, groups and servers, and passes
 * questions to a fallback source when no daemon answers. The first GetProviderName or Open runs
 * one blocking Browse on the calling thread, and later questions reuse its host lists. Browse
 * drives an Avahi poll loop whose callbacks write through TypeState into the caller's vectors and
 * count open resolvers in BrowseState, which tells the loop when to stop. SetCancelEvent has to
 * come before that first question, because the handle is passed on when the browse starts.
 */
#include "gui/app/netnb_local.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <chrono>

#include "pal/sync.h"
#include "pal/text.h"

// Compares bytes against ASCII ranges, so the locale has no influence and UTF-8 letters outside
// ASCII are refused. "nas-2.local" passes; "my host", "_x", "-nas" and the empty string do not.
// The empty check must stay first, since front() needs a character.
bool IsUsableHostName(const std::string& s) {
  if (s.empty() || s.size() > 61) return false;  // with "\\" it fits the 63 of a node
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.'))
      return false;
  return s.front() != '-' && s.front() != '.';
}

namespace {

// ---- The Avahi browser ---------------------------------------------------------------------

struct BrowseState;

// The userdata of one type's browser and of each resolver it starts. It points into vectors owned
// by Browse and its caller, so neither vector may be resized while the client lives.
struct TypeState {
  BrowseState* owner = nullptr;
  std::vector<std::string>* hosts = nullptr;
  bool allForNow = false;
};

struct BrowseState {
  AvahiClient* client = nullptr;
  int pendingResolvers = 0;
  bool failed = false;
};

// Runs once per counted resolver, for a found host as well as for a failure, so the count drops in
// both cases. The same host seen on two interfaces is resolved twice but listed once.
void OnResolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                const char*, const char*, const char*, const char* hostName, const AvahiAddress*,
                uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
  auto* type = static_cast<TypeState*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND && hostName && IsUsableHostName(hostName) &&
      std::find(type->hosts->begin(), type->hosts->end(), hostName) == type->hosts->end())
    type->hosts->push_back(hostName);
  --type->owner->pendingResolvers;
  avahi_service_resolver_free(r);
}

void OnBrowsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) {
  auto* t = static_cast<TypeState*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      // Resolves on the interface and protocol where the service was seen. A resolver that could
      // not be created is not counted, because no callback would ever bring the count back down
      // and the loop would run to its deadline.
      if (avahi_service_resolver_new(t->owner->client, interface, protocol, name, type, domain,
                                     AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                     OnResolved, t))
        ++t->owner->pendingResolvers;
      break;
    // A failed browser has nothing more to report, so it counts as finished and does not hold up
    // the other types.
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_FAILURE:
      t->allForNow = true;
      break;
    // Removals also land here: a host that leaves during the browse stays in the list.
    default:
      break;
  }
}

// Avahi may call this from inside avahi_client_new, before state.client is assigned, so it touches
// nothing but the flag.
void OnClientState(AvahiClient*, AvahiClientState state, void* userdata) {
  if (state == AVAHI_CLIENT_FAILURE) static_cast<BrowseState*>(userdata)->failed = true;
}

class CAvahiBrowser : public IDnsSdBrowser {
 public:
  explicit CAvahiBrowser(int deadlineMs) : m_nDeadlineMs(deadlineMs) {}

  bool Browse(const std::vector<std::string>& types, HANDLE cancel,
              std::vector<std::vector<std::string>>* hostsPerType) override {
    hostsPerType->assign(types.size(), {});
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) return false;
    BrowseState state;
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL the client fails at once when no daemon runs.
    state.client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                    OnClientState, &state, &error);
    if (!state.client) {
      avahi_simple_poll_free(poll);
      return false;
    }
    // Sized once, before any browser gets the address of an element; growing it later would leave
    // the callbacks with dangling pointers.
    std::vector<TypeState> perType(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      perType[i].owner = &state;
      perType[i].hosts = &(*hostsPerType)[i];
      if (!avahi_service_browser_new(state.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                     types[i].c_str(), nullptr, static_cast<AvahiLookupFlags>(0),
                                     OnBrowsed, &perType[i]))
        perType[i].allForNow = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nDeadlineMs);
    for (;;) {
      // Both conditions are needed: a browser can report all it knows while its resolvers are
      // still open. With three services found, the loop goes on after that report until the count
      // falls from 3 to 0. An empty list of types is done at once.
      const bool done = std::all_of(perType.begin(), perType.end(),
                                    [](const TypeState& t) { return t.allForNow; }) &&
                        state.pendingResolvers == 0;
      if (done || state.failed || std::chrono::steady_clock::now() >= deadline) break;
      if (cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) break;
      // Waits at most 100 ms per turn, so cancel and the deadline are looked at again soon even
      // when nothing arrives.
      if (avahi_simple_poll_iterate(poll, 100) != 0) break;
    }
    // Freeing the client frees its browsers and the resolvers still open.
    avahi_client_free(state.client);
    // The client's watches and timeouts belong to this poll object, so it goes last.
    avahi_simple_poll_free(poll);
    // Also true after a deadline, a cancel or a client failure in the loop: the hosts collected so
    // far count as the answer, and the fallback is not used.
    return true;
  }

 private:
  int m_nDeadlineMs;
};

// ---- The source ----------------------------------------------------------------------------

class CListEnum : public INetResourceSource::IEnum {
 public:
  explicit CListEnum(std::vector<NetResourceEntry> entries) : m_entries(std::move(entries)) {}
  bool Next(NetResourceEntry* entry) override {
    if (m_next >= m_entries.size()) return false;
    *entry = m_entries[m_next++];
    return true;
  }

 private:
  std::vector<NetResourceEntry> m_entries;
  size_t m_next = 0;
};

class CLocalNetworkSource : public INetResourceSource {
 public:
  CLocalNetworkSource(std::shared_ptr<IDnsSdBrowser> browser,
                      std::unique_ptr<INetResourceSource> fallback)
      : m_browser(std::move(browser)), m_fallback(std::move(fallback)) {}

  void SetCancelEvent(HANDLE cancel) override {
    m_cancel = cancel;
    if (m_fallback) m_fallback->SetCancelEvent(cancel);
  }

  bool GetProviderName(int netType, std::u16string* name) override {
    if (!Browsed()) return m_fallback && m_fallback->GetProviderName(netType, name);
    if (netType != kWnncNetLanman) return false;
    *name = kLocalNetworkName;
    return true;
  }

  // Each call lists one level: null gives the network, the network its two groups, a group its
  // hosts. A server has no level below it and gives null.
  std::unique_ptr<IEnum> Open(const NetResourceEntry* container) override {
    if (!Browsed()) return m_fallback ? m_fallback->Open(container) : nullptr;
    std::vector<NetResourceEntry> entries;
    if (!container) {
      entries.push_back({NetResourceEntry::kNetwork, false, kLocalNetworkName, kLocalNetworkName});
    } else if (container->nDisplayType == NetResourceEntry::kNetwork) {
      for (const char16_t* group : {kComputersGroup, kSharingServersGroup})
        entries.push_back({NetResourceEntry::kDomain, false, group, kLocalNetworkName});
    } else if (container->nDisplayType == NetResourceEntry::kDomain) {
      // The indexes follow the order of the types passed to Browse in Browsed: 0 workstations, 1
      // sharing servers. Changing one order means changing the other.
      const size_t i = container->strRemoteName == kComputersGroup ? 0 : 1;
      for (const std::string& host : m_hosts[i])
        entries.push_back({NetResourceEntry::kServer, false, PalUtf8ToUtf16(host), kLocalNetworkName});
    } else {
      return nullptr;
    }
    return std::make_unique<CListEnum>(std::move(entries));
  }

 private:
  // Browses once; true when a DNS-SD daemon answered.
  bool Browsed() {
    if (!m_bAsked) {
      // Set before the browse and not reset, so a missing daemon is not asked again for the life
      // of this source. The members have no lock, so one thread at a time may use the source.
      m_bAsked = true;
      m_bDaemon = m_browser &&
                  m_browser->Browse({kWorkstationServiceType, kSharingServiceType}, m_cancel, &m_hosts);
      // Open indexes entries 0 and 1, so both must exist whatever the browser left in the vector.
      m_hosts.resize(2);
    }
    return m_bDaemon;
  }

  std::shared_ptr<IDnsSdBrowser> m_browser;
  std::unique_ptr<INetResourceSource> m_fallback;
  HANDLE m_cancel = nullptr;
  bool m_bAsked = false;
  bool m_bDaemon = false;
  std::vector<std::vector<std::string>> m_hosts;
};

}  // namespace

std::shared_ptr<IDnsSdBrowser> MakeAvahiBrowser(int deadlineMs) {
  return std::make_shared<CAvahiBrowser>(deadlineMs);
}

std::unique_ptr<INetResourceSource> MakeLocalNetworkSource(std::shared_ptr<IDnsSdBrowser> browser,
                                                            std::unique_ptr<INetResourceSource> fallback) {
  return std::make_unique<CLocalNetworkSource>(std::move(browser), std::move(fallback));
}

// With the default deadline of 3000 ms, the first question can block for about three seconds.
std::unique_ptr<INetResourceSource> MakeDefaultNetResourceSource() {
  return MakeLocalNetworkSource(MakeAvahiBrowser(), MakeHostsFileNetResourceSource());
}
