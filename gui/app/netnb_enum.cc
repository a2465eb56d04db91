/*
 * Builds the browse tree by depth-first recursion over an INetResourceSource, and supplies one
 * source that needs no network. The walk opens a container, turns its entries into nodes and
 * recurses into networks and domains, while servers become leaves. The hosts-file source answers
 * with one fixed network, then one fixed group, then the names it reads when that group is opened.
 */
#include "gui/app/netnb_enum.h"

#include "gui/app/netnb_local.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "pal/paths.h"
#include "pal/sync.h"
#include "pal/text.h"

_NETBIOS_NAME::_NETBIOS_NAME(const std::u16string& text, int nodeKind) : kind(nodeKind) {
  const size_t n = text.size() < 63 ? text.size() : 63;
  text.copy(name, n);
  name[n] = 0;
}

void EnumerateNetworkResources(std::list<_NETBIOS_NAME>& out, const NetResourceEntry* container,
                               HANDLE cancel, int netType, INetResourceSource& source) {
  // Only the root call hands over the event; nested calls use the same source, which already has
  // it.
  if (!container) source.SetCancelEvent(cancel);
  std::u16string provider;
  bool filter = false;
  if (netType != -1) {
    // A type without a provider leaves the filter off, so every network is accepted.
    filter = source.GetProviderName(netType, &provider);
    if (provider.size() > 256) provider.resize(256);
  }
  std::unique_ptr<INetResourceSource::IEnum> en = source.Open(container);
  if (!en) return;
  for (;;) {
    // Each level polls again after its children return, so the event must stay signalled to end
    // the whole walk. Nodes gathered so far are kept.
    if (cancel && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) break;
    NetResourceEntry entry;
    if (!en->Next(&entry)) break;
    if (entry.bPrinter) continue;
    switch (entry.nDisplayType) {
      case NetResourceEntry::kNetwork: {
        if (filter && entry.strProvider != provider) break;
        _NETBIOS_NAME node(entry.strRemoteName, kNodeNetwork);
        // The children are walked with -1 because an active filter would skip every domain below
        // the matching network.
        EnumerateNetworkResources(node.children, &entry, cancel, -1, source);
        out.push_back(std::move(node));
        break;
      }
      case NetResourceEntry::kDomain: {
        if (filter) break;
        _NETBIOS_NAME node(entry.strRemoteName, kNodeDomain);
        EnumerateNetworkResources(node.children, &entry, cancel, -1, source);
        out.push_back(std::move(node));
        break;
      }
      case NetResourceEntry::kServer:
        out.push_back(_NETBIOS_NAME(entry.strRemoteName, kNodeComputer));
        break;
      default:
        break;
    }
  }
}

namespace {

bool IsHostName(const std::string& s) { return IsUsableHostName(s); }

// Compares text prefixes, not parsed addresses, so multicast entries such as ff02::1 and the
// unspecified addresses are dropped too.
bool IsLoopbackAddress(const std::string& a) {
  return a.compare(0, 4, "127.") == 0 || a == "::1" || a.compare(0, 3, "fe0") == 0 ||
         a.compare(0, 3, "ff0") == 0 || a == "0.0.0.0" || a == "::";
}

class CVectorEnum : public INetResourceSource::IEnum {
 public:
  explicit CVectorEnum(std::vector<NetResourceEntry> entries) : m_entries(std::move(entries)) {}
  bool Next(NetResourceEntry* entry) override {
    if (m_next >= m_entries.size()) return false;
    *entry = m_entries[m_next++];
    return true;
  }

 private:
  std::vector<NetResourceEntry> m_entries;
  size_t m_next = 0;
};

class CHostsFileSource : public INetResourceSource {
 public:
  explicit CHostsFileSource(std::string systemHostsFile)
      : m_systemHostsFile(std::move(systemHostsFile)) {}

  bool GetProviderName(int netType, std::u16string* name) override {
    if (netType != kWnncNetLanman) return false;
    *name = kLocalNetworkName;
    return true;
  }

  std::unique_ptr<IEnum> Open(const NetResourceEntry* container) override {
    std::vector<NetResourceEntry> entries;
    if (!container) {
      entries.push_back({NetResourceEntry::kNetwork, false, kLocalNetworkName, kLocalNetworkName});
    } else if (container->nDisplayType == NetResourceEntry::kNetwork) {
      entries.push_back({NetResourceEntry::kDomain, false, kKnownHostsGroup, kLocalNetworkName});
    } else if (container->nDisplayType == NetResourceEntry::kDomain) {
      for (const std::string& host : ReadHosts(m_systemHostsFile))
        entries.push_back({NetResourceEntry::kServer, false, PalUtf8ToUtf16(host), kLocalNetworkName});
    } else {
      return nullptr;
    }
    return std::make_unique<CVectorEnum>(std::move(entries));
  }

 private:
  static std::vector<std::string> ReadHosts(const std::string& systemHostsFile) {
    std::vector<std::string> hosts;
    std::ifstream in(PalRootPath("etc/hosts"));
    // The fallback depends on opening alone: a file that opens but names no hosts still gives an
    // empty group.
    if (!in.is_open()) in.open(systemHostsFile);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line) && ++lines <= 10000) {
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string address, name;
      // Blank and comment-only lines have no first word and end here.
      if (!(words >> address) || IsLoopbackAddress(address)) continue;
      while (words >> name) {
        if (!IsHostName(name) || name == "localhost") continue;
        bool seen = false;
        // Names differing only in case count as one, and the first spelling stays: "NAS" followed
        // by "nas" lists "NAS".
        for (const std::string& h : hosts) seen = seen || PalEqualNoCase(PalU16(h), PalU16(name));
        if (!seen) hosts.push_back(name);
      }
    }
    return hosts;
  }

  std::string m_systemHostsFile;
};

}  // namespace

std::unique_ptr<INetResourceSource> MakeHostsFileNetResourceSource(std::string systemHostsFile) {
  return std::make_unique<CHostsFileSource>(std::move(systemHostsFile));
}
