// A scripted network neighbourhood for the browse tests: containers by remote name, each with
// its entries; it counts open enumerations and can signal an event after a set number of
// entries (to cancel a walk midway).
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "gui/app/netnb_enum.h"
#include "pal/sync.h"

namespace netnbtest {

class FakeSource : public INetResourceSource {
 public:
  std::map<std::u16string, std::u16string> providers;  // by net type as text
  std::map<std::u16string, std::vector<NetResourceEntry>> containers;  // u"" = root
  std::atomic<int> open{0};
  std::atomic<int> served{0};
  HANDLE signalAfter = nullptr;
  int signalAt = -1;

  bool GetProviderName(int netType, std::u16string* name) override {
    auto it = providers.find(std::u16string(1, static_cast<char16_t>(netType >> 16)));
    if (it == providers.end()) return false;
    *name = it->second;
    return true;
  }

  class Enum : public IEnum {
   public:
    Enum(FakeSource* s, const std::vector<NetResourceEntry>* e) : m_s(s), m_e(e) { ++m_s->open; }
    ~Enum() override { --m_s->open; }
    bool Next(NetResourceEntry* entry) override {
      if (m_i >= m_e->size()) return false;
      *entry = (*m_e)[m_i++];
      if (++m_s->served == m_s->signalAt && m_s->signalAfter) SetEvent(m_s->signalAfter);
      return true;
    }

   private:
    FakeSource* m_s;
    const std::vector<NetResourceEntry>* m_e;
    size_t m_i = 0;
  };

  std::unique_ptr<IEnum> Open(const NetResourceEntry* container) override {
    auto it = containers.find(container ? container->strRemoteName : u"");
    if (it == containers.end()) return nullptr;
    return std::make_unique<Enum>(this, &it->second);
  }
};

inline NetResourceEntry E(int type, std::u16string name, std::u16string provider = u"",
                          bool printer = false) {
  return {type, printer, std::move(name), std::move(provider)};
}

// Two networks (the Windows one and another provider's), a workgroup and a domain, computers,
// a printer and a share.
inline void FillNeighbourhood(FakeSource& s) {
  s.providers[std::u16string(1, static_cast<char16_t>(kWnncNetLanman >> 16))] =
      kWindowsNetworkProvider;
  s.containers[u""] = {E(NetResourceEntry::kNetwork, u"Other Network", u"Other Provider"),
                       E(NetResourceEntry::kNetwork, kWindowsNetworkProvider, kWindowsNetworkProvider),
                       E(NetResourceEntry::kDomain, u"STRAY", kWindowsNetworkProvider)};
  s.containers[u"Other Network"] = {E(NetResourceEntry::kServer, u"\\\\OTHERBOX")};
  s.containers[kWindowsNetworkProvider] = {E(NetResourceEntry::kDomain, u"WORKGROUP"),
                                           E(NetResourceEntry::kDomain, u"CORP")};
  s.containers[u"WORKGROUP"] = {E(NetResourceEntry::kServer, u"\\\\ALPHA"),
                                E(NetResourceEntry::kServer, u"\\\\PRN", u"", true),
                                E(NetResourceEntry::kShare, u"\\\\ALPHA\\share"),
                                E(NetResourceEntry::kServer, u"\\\\BETA")};
  s.containers[u"CORP"] = {E(NetResourceEntry::kServer, u"\\\\GAMMA")};
}

}  // namespace netnbtest
