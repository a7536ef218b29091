/*
 * Turns one HTTP exchange into a client-role WebSocket. A fresh key goes out with the GET, the
 * answer has to echo a value derived from that key, and the raw connection is taken over last. Any
 * status other than 101 has its body read under a cap and tested for a refused key; the remaining
 * unhappy paths collapse into `UpgradeFailure`. Nothing is kept between calls, so the caller
 * counts its own losses for the reconnect delay.
 */
#include "exchange/real/upgrade.hpp"

#include <algorithm>
#include <utility>

#include "exchange/protocol/credential_error.hpp"
#include "exchange/real/fetch.hpp"
#include "platform/http/client.hpp"
#include "platform/ws/handshake.hpp"
#include "platform/ws/stream.hpp"

namespace exchange::real {
namespace {

namespace asio = boost::asio;

// Printable ASCII (space to tilde) and tabs only.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
}

// Maps A to Z and nothing else, so the comparison does not depend on the locale as `std::tolower`
// does.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::chrono::milliseconds reconnect_delay(std::uint32_t reconnects) {
  // The count is capped before the shift, so a huge count cannot shift out of range; 250 << 6 is
  // 16,000, which the outer cap cuts to 15,000. After 3 losses b is 2,000 and the wait lies
  // between 1,000 and 2,000 ms.
  const std::uint64_t b =
      std::min<std::uint64_t>(std::uint64_t{250} << std::min<std::uint32_t>(reconnects, 6), 15'000);
  return std::chrono::milliseconds(random_between(b / 2, b));
}

bool switch_accepted(const SwitchHeaders& h, std::string_view client_key) {
  // Compared exactly, case included, because the value is base64. It ties the answer to this
  // request's key.
  if (!h.accept || !printable(*h.accept) || *h.accept != platform::ws::accept_value(client_key)) {
    return false;
  }
  if (!h.upgrade || !printable(*h.upgrade) || !equals_ignoring_case(*h.upgrade, "websocket")) {
    return false;
  }
  if (!h.connection || !printable(*h.connection)) return false;
  bool upgrade = false;
  std::string_view parts = *h.connection;
  // The header is a comma-separated list: "keep-alive, Upgrade" passes on the second round, once
  // the space is trimmed. For the last part `find` gives npos, and `substr` then takes all that is
  // left.
  for (;;) {
    const auto comma = parts.find(',');
    if (equals_ignoring_case(trimmed(parts.substr(0, comma)), "upgrade")) upgrade = true;
    if (comma == std::string_view::npos) break;
    parts.remove_prefix(comma + 1);
  }
  // The request offers no subprotocol or extension, so an answer that names one is refused, even
  // with an empty value.
  return upgrade && !h.protocol && !h.extensions;
}

asio::awaitable<UpgradeOutcome> upgrade_socket(std::shared_ptr<platform::http::Client> http,
                                               std::string url,
                                               const util::SecretBuffer& authorization) {
  if (url.starts_with("wss:")) {
    url.replace(0, 3, "https");
  } else if (url.starts_with("ws:")) {
    url.replace(0, 2, "http");
  }
  auto client_key = platform::ws::new_client_key();
  if (!client_key) co_return UpgradeFailure{};
  platform::http::Request request(platform::http::Method::get, std::move(url));
  request.add_header("Connection", "Upgrade");
  request.add_header("Upgrade", "websocket");
  request.add_header("Sec-WebSocket-Version", "13");
  request.add_header("Sec-WebSocket-Key", *client_key);
  request.add_sensitive_header("Authorization", authorization.duplicate());
  request.set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kUpgradeLimit));

  auto response = co_await http->send(std::move(request));
  if (!response) co_return UpgradeFailure{};
  if (response->status() != 101) {
    std::string body;
    for (;;) {
      auto piece = co_await response->next_chunk();
      if (!piece) co_return UpgradeFailure{};
      if (!*piece) break;
      // Tested before appending, so the body never exceeds the cap; exactly 4,096 bytes still
      // pass. A longer body is a plain failure, whatever the status.
      if (body.size() + (*piece)->size() > kErrorBodyCap) co_return UpgradeFailure{};
      body += **piece;
    }
    if (auto refused = protocol::credential_error::classify(static_cast<int>(response->status()), body)) {
      co_return *refused;
    }
    co_return UpgradeFailure{};
  }
  const SwitchHeaders headers{response->header("Sec-WebSocket-Accept"), response->header("Upgrade"),
                              response->header("Connection"), response->header("Sec-WebSocket-Protocol"),
                              response->header("Sec-WebSocket-Extensions")};
  // Must pass before the connection is taken, so an unproven peer never becomes a stream.
  if (!switch_accepted(headers, *client_key)) co_return UpgradeFailure{};
  auto connection = response->take_upgraded();
  if (!connection) co_return UpgradeFailure{};
  co_return platform::ws::Stream::adopt(std::move(*connection), platform::ws::Limits{});
}

}  // namespace exchange::real
