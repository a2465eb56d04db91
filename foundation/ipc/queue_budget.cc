#include "foundation/ipc/queue_budget.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/ipc/channel.h"
#include "foundation/logger/logger.h"

void CSendQueueBudget::Register(CChannel* channel) {
  std::lock_guard<std::mutex> g(m_lock);
  m_channels.emplace(channel, Entry{});
}

void CSendQueueBudget::Unregister(CChannel* channel) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_channels.find(channel);
  if (it == m_channels.end()) return;
  if (!it->second.bClosed) m_nActive -= it->second.nHeld;
  m_channels.erase(it);
}

bool CSendQueueBudget::Charge(CChannel* channel, ULONGLONG bytes) {
  struct Closed {
    std::u16string peer;  // described under the lock: the channel may go once it is released
    ULONGLONG held;
    ULONGLONG total;
  };
  std::vector<Closed> closed;  // logged after the lock is released
  bool ok = true;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto self = m_channels.find(channel);
    if (self == m_channels.end() || self->second.bClosed) return false;
    while (m_nMaxBytes && m_nActive + bytes > m_nMaxBytes) {
      // The open channel that would hold the most, this one counted with the new bytes.
      auto most = self;
      ULONGLONG mostHeld = self->second.nHeld + bytes;
      for (auto it = m_channels.begin(); it != m_channels.end(); ++it) {
        if (!it->second.bClosed && it != self && it->second.nHeld > mostHeld) {
          most = it;
          mostHeld = it->second.nHeld;
        }
      }
      closed.push_back({most->first->DescribePeer(), most->second.nHeld, m_nActive});
      most->second.bClosed = true;
      m_nActive -= most->second.nHeld;
      if (most == self) {
        ok = false;
        break;
      }
      // Still registered, so not destroyed meanwhile: its destructor unregisters under this
      // lock. Only marked here; its own threads end it.
      most->first->CloseForLimit();
    }
    if (ok) {
      self->second.nHeld += bytes;
      m_nActive += bytes;
    }
  }
  for (const Closed& c : closed) {
    CZqLogger::Log(
        kLogError,
        u"CSendQueueBudget::Charge(): the send queues hold %I64u bytes, over their limit "
        u"of %I64u; closing the channel that holds %I64u of them (%s)",
        c.total + bytes, m_nMaxBytes, c.held, c.peer.c_str());
  }
  if (!ok) channel->CloseForLimit();
  return ok;
}

void CSendQueueBudget::Release(CChannel* channel, ULONGLONG bytes) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_channels.find(channel);
  if (it == m_channels.end()) return;
  bytes = std::min(bytes, it->second.nHeld);
  it->second.nHeld -= bytes;
  if (!it->second.bClosed) m_nActive -= bytes;
}

ULONGLONG CSendQueueBudget::QueuedBytes() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nActive;
}
