// A stand-in of the connection library for harnesses that drive the network layer from one
// thread: each connection is a buffer of what the peer sent, read in slices, and a buffer of
// what the service wrote. Nothing waits: a read with nothing left fails at once as a
// connection the peer closed would, so a session's read loop ends where its input ends.
//
// The program that links this defines the library's functions the network layer calls, so no
// part of the real library (its threads and sockets) is linked in. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pal/types.h"

namespace kvfuzz {

struct StandinConnection {
  std::vector<BYTE> in;  // what the peer sends, all of it known from the start
  size_t readPos = 0;
  size_t slice = 0;       // at most this many bytes per read (0: as many as asked)
  std::vector<BYTE> out;  // what the service wrote
  bool closed = false;    // the service closed it
};

// A new connection (a handle with the direct-TCP bit), registered until ForgetAll.
ULONGLONG NewConnection(std::vector<BYTE> in, size_t slice = 0);
StandinConnection* FindConnection(ULONGLONG h);
// The connection QvGetConnectionHandle hands out next, for a listener's CONNECTED event.
void SetPendingAccept(ULONGLONG h);
// Drops every connection (after each input).
void ForgetAll();

}  // namespace kvfuzz
