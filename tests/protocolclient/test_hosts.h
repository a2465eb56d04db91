// Test hosts: clients from addresses other than loopback, which the service counts as one host
// (all of 127/8). The calling thread moves into a network namespace of its own, with loopback
// up and the test addresses 192.0.2.1 .. 192.0.2.N (TEST-NET-1) on it; the threads and
// processes it starts afterwards (the engine's, the service binary) are in it too, and nothing
// of it reaches a real network. Connection::DialFrom then also takes these addresses as
// sources (it dials 127.0.0.1 of the namespace).
#pragma once

#include <string>

namespace kvproto {

// Enters a fresh namespace with `hosts` test addresses (at most 250). False, with the reason,
// when network namespaces are not available here (the caller skips its test). Call it before
// the service or the engine listens and before any client dials.
bool EnterTestHostNamespace(int hosts, std::string* why);

// The i-th test address, "192.0.2.<i>", 1 <= i <= the hosts entered.
std::string TestHost(int i);

// Whether the calling process has entered a test namespace (DialFrom's check).
bool InTestHostNamespace();

}  // namespace kvproto
