#pragma once

// The loopback listener of the browser handoff: it reads one request head per connection, one
// connection at a time, answers with a short fixed page, and ends with the first valid callback.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "sign_in/handoff/handoff_error.hpp"
#include "util/async/clock.hpp"
#include "util/secret.hpp"

namespace sign_in::handoff {

// The outcome of a valid callback: what the redemption needs.
struct AuthorizationGrant {
  util::SecretBuffer code;
  util::SecretBuffer code_verifier;
  std::string redirect_uri;
  std::string device_name;  // normalized
};

// What the listener expects and hands on; the state and the verifier are wiped when it ends.
struct Expected {
  util::SecretBuffer state;
  util::SecretBuffer verifier;
  std::string redirect_uri;
  std::string device_name;
};

// Limits of one connection.
inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxHeaderLines = 32;
inline constexpr std::chrono::seconds kConnectionLimit{2};

// Serves connections on the bound, listening socket until a valid callback arrives (the grant), or
// accepting fails (Listener). Each connection has `kConnectionLimit` on `clock` to deliver its
// head and take its answer. Cancelling the coroutine closes the socket.
boost::asio::awaitable<std::expected<AuthorizationGrant, HandoffError>> listen(
    boost::asio::ip::tcp::acceptor listener, Expected expected, util::async::Clock& clock);

}  // namespace sign_in::handoff
