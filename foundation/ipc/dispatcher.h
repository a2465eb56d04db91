// CChannelDispatcher: the channels of a server's clients, keyed by their connection, with the
// operations that reach one channel or all of them. The derived server receives every message
// through OnData (connection, size) on that channel's dispatch thread and takes it with
// Receive; it answers with SendTo and Broadcast.
//
// Every map operation holds the dispatcher's mutex (lock order: this mutex, then a channel's
// locks, then the queues' locks); nothing waits for a peer while holding it. A removed channel
// is parked until both its threads have ended, then deleted (at the next AddConnection, the
// owner's periodic CleanUpParked, or DeleteAll).
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/ipc/channel.h"
#include "foundation/yorbkit/holders.h"
#include "pal/types.h"

class CChannelDispatcher {
 public:
  // maxFrameSize: the largest frame a client may send on a channel of this dispatcher.
  explicit CChannelDispatcher(DWORD maxFrameSize = CChannel::kDefaultMaxFrameSize);
  // What each channel made from now on may hold (the frame size given at construction is
  // replaced by the one in `limits`).
  void SetChannelLimits(const CChannelLimits& limits);
  virtual ~CChannelDispatcher();
  CChannelDispatcher(const CChannelDispatcher&) = delete;
  CChannelDispatcher& operator=(const CChannelDispatcher&) = delete;

  // A message of `size` bytes waits on the connection's channel.
  virtual void OnData(CConnection* connection, DWORD size) = 0;
  // The peer has gone and every message of the channel was delivered; called on that
  // channel's dispatch thread before the connection is released.
  virtual void OnChannelClosed(CConnection* connection) {}
  // Makes the connection's channel and maps it (then its threads start). An override calls
  // the base first and may then send to the new connection. Throws when the channel cannot
  // be made (the caller still owns the connection).
  virtual void AddConnection(CConnection* connection);
  // Takes the connection's channel out of the map, stops it and parks it. An override calls
  // the base and then forgets what it keeps per client.
  virtual void RemoveConnection(CConnection* connection);

  // Queue a message to one client (flag 1 Post, 0 Enqueue: the same). False for a connection
  // not in the map, or when the channel is closed (it is then closed for good).
  bool SendTo(CConnection* connection, const void* data, DWORD size, DWORD flag);
  // The same to every client in map order; false when any failed (the others still got it).
  bool Broadcast(const void* data, DWORD size, DWORD flag);
  // The next message of the connection as a new block (free with free()); size 0 and false
  // when there is none or the connection is unknown.
  bool Receive(CConnection* connection, BYTE** data, DWORD* size);
  bool ReceiveInto(CConnection* connection, BYTE* buffer, DWORD capacity, DWORD* size);
  bool ReceivePart(CConnection* connection, BYTE* buffer, DWORD* size);
  void CloseConnection(CConnection* connection);
  // Deletes every channel (joining its threads, releasing its connection).
  void DeleteAll();
  // Deletes the parked channels whose threads have ended.
  void CleanUpParked();

  size_t ChannelCount();

  // Test seam (fuzzing): channels made from now on start no threads, and
  // RunOnCallerForTesting serves one of them on the calling thread until its connection ends
  // (CChannel::RunOnCallerForTesting); the connection is then released as usual.
  void SetWorkOnCallerForTesting(bool onCaller);
  // False when the connection has no channel or its channel cannot run on the caller.
  bool RunOnCallerForTesting(CConnection* connection);

 private:
  using ChannelPtr = std::shared_ptr<CDispChannel>;
  ChannelPtr Find(CConnection* connection);

  // Process-local and, like the Win32 mutex it stands for, may be taken again by its holder.
  std::recursive_mutex m_lock;
  std::map<CConnection*, ChannelPtr> m_channels;
  std::list<ChannelPtr> m_parked;
  CChannelLimits m_limits;       // under m_lock
  bool m_bWorkOnCaller = false;  // under m_lock
};
