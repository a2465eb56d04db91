// CSendQueueBudget: one byte cap on the sum of the send queues of many channels (every client
// of a server, or of several servers), so that clients that stop reading cannot make the
// process hold more than that between them, however many of them there are.
//
// A channel that shares the budget charges each frame it queues for sending and gives the
// bytes back once the frame is written (or dropped). A charge that would take the sum over the
// cap closes the open channel that holds the most: a client that stops reading is the one
// whose queue grows, so it is the one closed, and the clients that read keep working. When the
// charging channel itself would hold the most, its charge fails (its caller closes it). Each
// channel is closed for this once and logged once; its bytes stop counting at that moment, so
// one closing never cascades onto the next largest queue while the closed one drains.
//
// Thread-safe. The budget's lock is taken inside a dispatcher's lock and a channel's queue
// operations; while holding it the budget only marks a channel closed (its connection lock).
#pragma once

#include <mutex>
#include <unordered_map>

#include "pal/types.h"

class CChannel;

class CSendQueueBudget {
 public:
  explicit CSendQueueBudget(ULONGLONG maxBytes) : m_nMaxBytes(maxBytes) {}
  CSendQueueBudget(const CSendQueueBudget&) = delete;
  CSendQueueBudget& operator=(const CSendQueueBudget&) = delete;

  // A channel joins at its construction and leaves at its destruction (what it still holds
  // is given back then).
  void Register(CChannel* channel);
  void Unregister(CChannel* channel);
  // Charges bytes for the channel: true when they fit (possibly after closing the channel
  // that holds the most); false when this channel is the one over the cap, or was closed
  // for it before.
  bool Charge(CChannel* channel, ULONGLONG bytes);
  void Release(CChannel* channel, ULONGLONG bytes);

  ULONGLONG Limit() const { return m_nMaxBytes; }
  // What the open channels hold now.
  ULONGLONG QueuedBytes();

 private:
  struct Entry {
    ULONGLONG nHeld = 0;
    bool bClosed = false;  // closed for the cap: its bytes no longer count
  };
  const ULONGLONG m_nMaxBytes;
  std::mutex m_lock;
  std::unordered_map<CChannel*, Entry> m_channels;  // under m_lock
  ULONGLONG m_nActive = 0;  // held by channels not closed for the cap, under m_lock
};
