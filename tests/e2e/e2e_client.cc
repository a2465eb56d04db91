/*
 * Builds a logged-in session in three steps, dialing, logging in and reading the push, and stops
 * at the first one that fails, naming it in the assertion's message. URB answers are then read off
 * the same connection.
 */
#include "tests/e2e/e2e_client.h"

#include <cstring>
#include <string>

namespace e2e {

namespace {
constexpr char kHandshake[] = "KelvardUsbShareV6.3!";
}  // namespace

::testing::AssertionResult LogIn(uint16_t port, Client* client, int deadlineMs, uint32_t flags) {
  client->connection = kvproto::Connection::Dial(port);
  if (!client->connection) return ::testing::AssertionFailure() << "no connection";
  kvproto::LoginOptions o;
  o.handshake = kHandshake;
  o.flags = flags;
  o.timeoutMs = deadlineMs;
  client->login = kvproto::Login(*client->connection, o);
  if (!client->login.ok())
    return ::testing::AssertionFailure() << "login: " << kvproto::ToString(client->login.step);
  std::string why;
  if (!kvproto::ReadPush(*client->connection, client->login.server.flags, &client->push, &why,
                         deadlineMs))
    return ::testing::AssertionFailure() << "push: " << why;
  return ::testing::AssertionSuccess();
}

bool ReadUrbAnswer(kvproto::Connection& c, UrbAnswer* out, int deadlineMs) {
  kvproto::Message m;
  // A message of exactly 46 bytes is a valid answer with empty data.
  if (!c.ReadUntil(kvproto::kind::kUrb, &m, deadlineMs) || m.bytes.size() < 46) return false;
  // Offset 18 is not a multiple of four, hence memcpy rather than a cast pointer.
  std::memcpy(&out->irp, m.bytes.data() + 12, 4);
  std::memcpy(&out->usbdStatus, m.bytes.data() + 18, 4);
  out->data.assign(m.bytes.begin() + 46, m.bytes.end());
  return true;
}

}  // namespace e2e
