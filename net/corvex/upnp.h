// UPnP port mappings on the Internet gateway, through miniupnpc: add, list and delete TCP
// mappings. Finding the gateway is behind IUpnpGatewayFinder: the default discovers the
// Internet Gateway Device on the default gateway's address (SSDP); tests install a finder
// that reaches a fake gateway on 127.0.0.1 by its description URL, so no test discovers.
#pragma once

#include <deque>
#include <string>

#include "pal/types.h"

struct UPNPUrls;
struct IGDdatas;

namespace corvex {

struct UpnpPortMapping {
  std::u16string remoteHost;
  DWORD externalPort = 0;
  DWORD internalPort = 0;
  std::u16string protocol;
  std::u16string internalClient;
  DWORD enabled = 0;
  std::u16string description;
};

class IUpnpGatewayFinder {
 public:
  virtual ~IUpnpGatewayFinder() = default;
  // Fills the gateway's URLs and service data and the local address of the route to it;
  // false when no valid gateway answers. The caller frees the URLs (FreeUPNPUrls).
  virtual bool Find(UPNPUrls* urls, IGDdatas* data, std::string* lanAddress) = 0;
};

// A gateway reached by its root-description URL (no discovery).
class CUpnpUrlFinder : public IUpnpGatewayFinder {
 public:
  explicit CUpnpUrlFinder(std::string rootDescUrl) : m_url(std::move(rootDescUrl)) {}
  bool Find(UPNPUrls* urls, IGDdatas* data, std::string* lanAddress) override;

 private:
  std::string m_url;
};

// The finder in use (null restores discovery).
void SetUpnpGatewayFinderForTesting(IUpnpGatewayFinder* finder);

// One conversation with the gateway: found on construction (discovery, or the finder a test
// installed), its URLs freed at the end. The free functions below each make their own.
class CUpnpGateway {
 public:
  CUpnpGateway();
  ~CUpnpGateway();
  CUpnpGateway(const CUpnpGateway&) = delete;
  CUpnpGateway& operator=(const CUpnpGateway&) = delete;

  bool IsValid() const { return m_bValid; }
  // The local address of the route to the gateway (the internal client of our mappings).
  const std::string& LocalAddress() const { return m_lanAddress; }
  bool AddPortMapping(const UpnpPortMapping& mapping);
  bool ListPortMappings(std::deque<UpnpPortMapping>* mappings);
  bool DeletePortMapping(const UpnpPortMapping& mapping);

 private:
  UPNPUrls* m_urls;
  IGDdatas* m_data;
  std::string m_lanAddress;
  bool m_bValid = false;
};

// True when the gateway accepted the mapping.
bool UpnpAddPortMapping(const UpnpPortMapping& mapping);
// True when the gateway was reached; the mappings in index order.
bool UpnpListPortMappings(std::deque<UpnpPortMapping>* mappings);
// True when the gateway removed the mapping (external port and protocol are used).
bool UpnpDeletePortMapping(const UpnpPortMapping& mapping);
// Wide text to the gateway's 8-bit text: each UTF-16 unit keeps its low 8 bits.
std::string UpnpNarrow(const std::u16string& text);

}  // namespace corvex
