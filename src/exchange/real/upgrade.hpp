#pragma once

// Opening the exchange's WebSocket: the upgrade request goes through the session's own HTTP client
// (its proxy, certificate checks and limits), the 101 answer is checked here, a refused key is read
// from a 401 body of at most 4,096 bytes, and only then is the raw connection wrapped as a
// client-role WebSocket.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "exchange/credential_error.hpp"
#include "util/secret.hpp"

namespace platform::http {
class Client;
}  // namespace platform::http
namespace platform::ws {
class Stream;
}  // namespace platform::ws

namespace exchange::real {

// Anything that is neither an open socket nor a refused key: retried after the back-off.
struct UpgradeFailure {
  bool operator==(const UpgradeFailure&) const = default;
};

using UpgradeOutcome =
    std::variant<std::shared_ptr<platform::ws::Stream>, CredentialError, UpgradeFailure>;

inline constexpr auto kUpgradeLimit = std::chrono::seconds(5);
inline constexpr std::size_t kErrorBodyCap = 4'096;

// The 101 answer's headers as read (absent when missing).
struct SwitchHeaders {
  std::optional<std::string> accept;
  std::optional<std::string> upgrade;
  std::optional<std::string> connection;
  std::optional<std::string> protocol;
  std::optional<std::string> extensions;
};

// The wait before the next upgrade after `reconnects` consecutive losses: a whole number of
// milliseconds drawn uniformly from b/2 to b, b = min(250 × 2^min(reconnects, 6), 15,000).
std::chrono::milliseconds reconnect_delay(std::uint32_t reconnects);

// The checks of a 101 answer to a request sent with `client_key`.
bool switch_accepted(const SwitchHeaders& headers, std::string_view client_key);

// GET of `url` ("ws://…" or "wss://…", sent as http or https) with the handshake headers and
// "Authorization" = `authorization` (sensitive), within 5 seconds.
boost::asio::awaitable<UpgradeOutcome> upgrade_socket(std::shared_ptr<platform::http::Client> http,
                                                      std::string url,
                                                      const util::SecretBuffer& authorization);

}  // namespace exchange::real
