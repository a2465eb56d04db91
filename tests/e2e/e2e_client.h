// A client of the protocol for the end-to-end tests: logged in as the remote client program
// does (the tests' services keep the default handshake text), with what the service pushed
// unasked, and the reading of URB answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "tests/protocolclient/protocol_client.h"

namespace e2e {

// A logged-in client and what the service pushed unasked.
struct Client {
  std::unique_ptr<kvproto::Connection> connection;
  kvproto::LoginResult login;
  kvproto::Push push;
};

// Dials 127.0.0.1:port, logs in with the hello flags (the ping bit unless told) and reads the
// push, each step within the deadline.
::testing::AssertionResult LogIn(uint16_t port, Client* client, int deadlineMs,
                                 uint32_t flags = kvproto::hello::kPing);

// A kind-6 answer: the request's id, its USBD status and the data after the 46-byte prefix.
struct UrbAnswer {
  uint32_t irp = 0;
  uint32_t usbdStatus = 0;
  kvproto::Bytes data;
};

// Reads messages (skipping pings and the like) until a kind-6 answer comes; false on the
// deadline or a close.
bool ReadUrbAnswer(kvproto::Connection& c, UrbAnswer* out, int deadlineMs);

}  // namespace e2e
