/*
 * Owns the channels of connected clients in two containers guarded by one recursive mutex: a map
 * of live channels keyed by connection and a list of parked ones. AddConnection fills the map,
 * RemoveConnection moves an entry to the parked list, and the send and receive calls look a
 * channel up and forward to it. Final deletion happens with the mutex free, because joining a
 * channel's threads can call back into RemoveConnection.
 */
#include "foundation/ipc/dispatcher.h"

#include <vector>

#include "foundation/ipc/ipc_error.h"
#include "pal/sync.h"

CChannelDispatcher::CChannelDispatcher(DWORD maxFrameSize) {
  m_limits.nMaxFrameSize = maxFrameSize;
}

void CChannelDispatcher::SetChannelLimits(const CChannelLimits& limits) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_limits = limits;
}

CChannelDispatcher::~CChannelDispatcher() { DeleteAll(); }

// Takes no lock itself: the caller holds m_lock. The returned pointer shares ownership, so the
// channel outlives its map entry while the caller keeps it.
CChannelDispatcher::ChannelPtr CChannelDispatcher::Find(CConnection* connection) {
  auto it = m_channels.find(connection);
  return it == m_channels.end() ? nullptr : it->second;
}

void CChannelDispatcher::AddConnection(CConnection* connection) {
  std::list<ChannelPtr> ended;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    for (auto it = m_parked.begin(); it != m_parked.end();) {
      if ((*it)->Stop()) {
        ended.push_back(std::move(*it));
        it = m_parked.erase(it);
      } else {
        ++it;
      }
    }
    // In the map before its threads run, so its first OnData finds it.
    CChannelLimits limits = m_limits;
    // Set on the local copy, so the test flag overrides the configured limits without altering
    // m_limits.
    limits.bWorkOnCallerForTesting = m_bWorkOnCaller;
    auto channel = std::make_shared<CDispChannel>(connection, this, false, limits);
    m_channels[connection] = channel;
    try {
      channel->Start();
    } catch (yorbkit::CYorbException*) {
      // The local pointer still holds the channel after the erase, so it can be detached before
      // its destruction; otherwise the connection would be released here and again by the caller.
      m_channels.erase(connection);
      channel->DetachConnection();  // the caller releases it
      throw;
    }
  }
  // Deleted channels have ended their threads; deleting them outside the mutex is cheap.
}

void CChannelDispatcher::RemoveConnection(CConnection* connection) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  auto it = m_channels.find(connection);
  // Also the path taken during DeleteAll, which empties the map before the releases arrive.
  if (it == m_channels.end()) return;
  ChannelPtr channel = std::move(it->second);
  m_channels.erase(it);
  channel->Stop();
  // Parked whatever Stop returned: this call can come from the channel's own thread, which cannot
  // join itself. A later sweep asks Stop again.
  m_parked.push_back(std::move(channel));
}

bool CChannelDispatcher::SendTo(CConnection* connection, const void* data, DWORD size, DWORD flag) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  ChannelPtr channel = Find(connection);
  if (!channel) return false;
  try {
    if (flag) channel->Post(data, size); else channel->Enqueue(data, size);
    return true;
  } catch (yorbkit::CYorbException* e) {
    auto own = yorbkit::Own(e);
    channel->Close();
    return false;
  }
}

bool CChannelDispatcher::Broadcast(const void* data, DWORD size, DWORD flag) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  bool all = true;
  // One failure does not end the loop: with three clients and the second throwing, the first and
  // third are still served and the result is false. An empty map gives true.
  for (auto& [key, channel] : m_channels) {
    try {
      if (flag) channel->Post(data, size); else channel->Enqueue(data, size);
    } catch (yorbkit::CYorbException* e) {
      auto own = yorbkit::Own(e);
      channel->Close();
      all = false;
    }
  }
  return all;
}

bool CChannelDispatcher::Receive(CConnection* connection, BYTE** data, DWORD* size) {
  if (size) *size = 0;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  ChannelPtr channel = Find(connection);
  return channel && channel->Receive(data, size);
}

bool CChannelDispatcher::ReceiveInto(CConnection* connection, BYTE* buffer, DWORD capacity, DWORD* size) {
  if (size) *size = 0;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  ChannelPtr channel = Find(connection);
  return channel && channel->ReceiveInto(buffer, capacity, size);
}

bool CChannelDispatcher::ReceivePart(CConnection* connection, BYTE* buffer, DWORD* size) {
  // Unlike in the other receive calls, *size reaches the channel as the caller set it; it is
  // zeroed only when no channel is found.
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  ChannelPtr channel = Find(connection);
  if (!channel) {
    if (size) *size = 0;
    return false;
  }
  return channel->ReceivePart(buffer, size);
}

void CChannelDispatcher::CloseConnection(CConnection* connection) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (ChannelPtr channel = Find(connection)) channel->Close();
}

void CChannelDispatcher::DeleteAll() {
  std::vector<ChannelPtr> all;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Moving leaves null pointers in the map, so the clear must follow under the same lock.
    for (auto& [key, channel] : m_channels) all.push_back(std::move(channel));
    m_channels.clear();
  }
  // Each deletion joins the channel's threads, whose release of the connection reaches
  // RemoveConnection: the mutex must be free meanwhile.
  all.clear();
  std::list<ChannelPtr> parked;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    parked.swap(m_parked);
  }
  parked.clear();
}

void CChannelDispatcher::CleanUpParked() {
  std::list<ChannelPtr> ended;  // deleted after the lock is let go
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (auto it = m_parked.begin(); it != m_parked.end();) {
    if ((*it)->Stop()) {
      ended.push_back(std::move(*it));
      it = m_parked.erase(it);
    } else {
      ++it;
    }
  }
}

void CChannelDispatcher::SetWorkOnCallerForTesting(bool onCaller) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_bWorkOnCaller = onCaller;
}

bool CChannelDispatcher::RunOnCallerForTesting(CConnection* connection) {
  // This reference keeps the channel alive while it runs, even after RemoveConnection has unmapped
  // it and a sweep has dropped it from the parked list.
  ChannelPtr channel;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    channel = Find(connection);
  }
  // Without the mutex: the handlers and the release reach this dispatcher again.
  return channel && channel->RunOnCallerForTesting();
}

size_t CChannelDispatcher::ChannelCount() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // Parked channels are not counted.
  return m_channels.size();
}
