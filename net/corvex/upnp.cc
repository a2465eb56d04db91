/*
 * Finds the router that serves the default route and sends it UPnP commands for port mappings.
 * CUpnpGateway asks the current finder once, in its constructor, and keeps the URLs and service
 * data it filled in; the outcome in m_bValid gates each later add, list or delete. The free
 * functions at the end build a temporary gateway per call, so each repeats the search. The finder
 * pointer is the state shared between them.
 */
#include "net/corvex/upnp.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "net/corvex/corvex_log.h"

namespace corvex {
namespace {

std::atomic<IUpnpGatewayFinder*> g_pFinder{nullptr};

// The default gateway of the main routing table (IPv4 text), from /proc/net/route.
bool DefaultGatewayAddress(std::string* gateway) {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw;
    if (!(f >> iface >> dest >> gw)) continue;
    if (dest != "00000000") continue;
    // The file prints the address bytes as one host-order word, so parsing the hex restores them
    // in memory: on a little-endian machine "0101A8C0" becomes C0 A8 01 01, which is 192.168.1.1.
    uint32_t g = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));  // already network order
    in_addr a{};
    a.s_addr = g;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    *gateway = buf;
    return true;
  }
  return false;
}

// The host part of "http://host[:port]/path".
std::string UrlHost(const char* url) {
  std::string u = url ? url : "";
  size_t start = u.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = u.find_first_of(":/", start);
  if (start < u.size() && u[start] == '[') end = u.find(']', start) + 1;
  return u.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class CDiscoveryFinder : public IUpnpGatewayFinder {
 public:
  bool Find(UPNPUrls* urls, IGDdatas* data, std::string* lanAddress) override {
    std::string gateway;
    if (!DefaultGatewayAddress(&gateway)) return false;
    int error = 0;
    // Waits up to 1000 ms for answers, over IPv4 (the 0) and with a multicast TTL of 2.
    UPNPDev* list = upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       1000, nullptr, nullptr, 33000, 0, 2, &error);
    UPNPDev* chosen = nullptr;
    for (UPNPDev* d = list; d; d = d->pNext) {
      // Only a device on the default gateway's own address is trusted with the mapping.
      if (UrlHost(d->descURL) == gateway) {
        chosen = d;
        break;
      }
    }
    if (!chosen) {
      freeUPNPDevlist(list);
      return false;
    }
    std::printf(" desc: %s\n st: %s\n\n", chosen->descURL, chosen->st);
    UPNPDev* next = chosen->pNext;
    // The check walks the list it is given, so without the cut it could settle on a device that
    // failed the address test above.
    chosen->pNext = nullptr;  // a one-element list for the IGD check
    char lan[256] = {};
    int rc = UPNP_GetValidIGD(chosen, urls, data, lan, sizeof(lan));
    // Relinked before freeing, otherwise the devices after the chosen one would leak.
    chosen->pNext = next;
    freeUPNPDevlist(list);
    if (rc == 0) {
      // Freed here because the caller's destructor releases the URLs only after a successful Find.
      FreeUPNPUrls(urls);
      return false;
    }
    *lanAddress = lan;
    return true;
  }
};

CDiscoveryFinder g_discovery;

IUpnpGatewayFinder& Finder() {
  // Loaded once, so the null test and the use see the same pointer even if another thread swaps
  // the finder. An installed finder is not owned here and must outlive its use.
  IUpnpGatewayFinder* f = g_pFinder.load();
  return f ? *f : g_discovery;
}

std::u16string Widen(const char* text) {
  std::u16string out;
  // The step through unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
  // 0x00E9, not 0xFFE9.
  for (const char* p = text; p && *p; ++p) out += static_cast<char16_t>(static_cast<unsigned char>(*p));
  return out;
}

}  // namespace

bool CUpnpUrlFinder::Find(UPNPUrls* urls, IGDdatas* data, std::string* lanAddress) {
  char lan[256] = {};
  if (UPNP_GetIGDFromUrl(m_url.c_str(), urls, data, lan, sizeof(lan)) != 1) return false;
  *lanAddress = lan;
  return true;
}

void SetUpnpGatewayFinderForTesting(IUpnpGatewayFinder* finder) { g_pFinder = finder; }

std::string UpnpNarrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out += static_cast<char>(c & 0xFF);
  return out;
}

CUpnpGateway::CUpnpGateway() : m_urls(new UPNPUrls{}), m_data(new IGDdatas{}) {
  // Blocks for the whole search. A failure does not throw; it leaves the object invalid and its
  // requests return false.
  m_bValid = Finder().Find(m_urls, m_data, &m_lanAddress);
}

CUpnpGateway::~CUpnpGateway() {
  if (m_bValid) FreeUPNPUrls(m_urls);
  delete m_urls;
  delete m_data;
}

bool CUpnpGateway::AddPortMapping(const UpnpPortMapping& m) {
  if (!m_bValid) return false;
  std::string ext = std::to_string(m.externalPort), in = std::to_string(m.internalPort);
  std::string client = UpnpNarrow(m.internalClient), desc = UpnpNarrow(m.description);
  std::string proto = UpnpNarrow(m.protocol);
  // The null remote host accepts connections from any peer, and the lease of "0" asks for a
  // mapping without expiry. The remoteHost and enabled fields of m are not sent.
  int rc = UPNP_AddPortMapping(m_urls->controlURL, m_data->first.servicetype, ext.c_str(),
                               in.c_str(), client.c_str(), desc.c_str(), proto.c_str(), nullptr,
                               "0");
  if (rc != UPNPCOMMAND_SUCCESS) {
    Log(kLogError, u"UpnpAddPortMapping: gateway refused the mapping: %d (%S)", rc, strupnperror(rc));
  }
  return rc == UPNPCOMMAND_SUCCESS;
}

bool CUpnpGateway::ListPortMappings(std::deque<UpnpPortMapping>* mappings) {
  if (!m_bValid) return false;
  char external[65] = {};
  // The result is not checked: the address only labels the entries, and the list can be read
  // without it.
  UPNP_GetExternalIPAddress(m_urls->controlURL, m_data->first.servicetype, external);
  for (unsigned index = 0; index <= 0xFFFF; ++index) {  // a gateway that never ends its list
    char ext[6] = {}, client[40] = {}, in[6] = {}, proto[4] = {}, desc[80] = {}, enabled[6] = {},
         rhost[64] = {}, duration[16] = {};
    std::string idx = std::to_string(index);
    int rc = UPNP_GetGenericPortMappingEntry(m_urls->controlURL, m_data->first.servicetype,
                                             idx.c_str(), ext, client, in, proto, desc, enabled,
                                             rhost, duration);
    // The protocol has no entry count, so the end of the list shows up as an error for the first
    // index past it. Any other error also ends the loop, and the entries gathered so far stay in
    // the deque.
    if (rc != UPNPCOMMAND_SUCCESS) break;
    UpnpPortMapping m;
    // This is the gateway's external address, the same for each entry; the remote host the entry
    // itself reports, in rhost, is not passed on.
    m.remoteHost = Widen(external);
    m.externalPort = static_cast<DWORD>(std::strtoul(ext, nullptr, 10));
    m.internalPort = static_cast<DWORD>(std::strtoul(in, nullptr, 10));
    m.protocol = Widen(proto);
    m.internalClient = Widen(client);
    m.enabled = static_cast<DWORD>(std::strtoul(enabled, nullptr, 10));
    m.description = Widen(desc);
    mappings->push_back(std::move(m));
  }
  return true;
}

bool CUpnpGateway::DeletePortMapping(const UpnpPortMapping& m) {
  if (!m_bValid) return false;
  std::string ext = std::to_string(m.externalPort);
  std::string proto = UpnpNarrow(m.protocol);
  // The mappings this library adds carry no remote host, so the delete names none either
  // (naming the external address would miss the mapping on a gateway that matches exactly).
  int rc = UPNP_DeletePortMapping(m_urls->controlURL, m_data->first.servicetype, ext.c_str(),
                                  proto.c_str(), nullptr);
  if (rc != UPNPCOMMAND_SUCCESS) {
    Log(kLogError, u"UpnpDeletePortMapping: gateway refused the delete: %d (%S)", rc, strupnperror(rc));
  }
  return rc == UPNPCOMMAND_SUCCESS;
}

bool UpnpAddPortMapping(const UpnpPortMapping& m) { return CUpnpGateway().AddPortMapping(m); }

bool UpnpListPortMappings(std::deque<UpnpPortMapping>* mappings) {
  return CUpnpGateway().ListPortMappings(mappings);
}

bool UpnpDeletePortMapping(const UpnpPortMapping& m) {
  return CUpnpGateway().DeletePortMapping(m);
}

}  // namespace corvex
