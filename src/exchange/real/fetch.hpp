#pragma once

// The connection task's HTTP reads: batches of paths read at the same time (`fetch_messages`), the
// public catalog (`fetch_catalog`) with its randomised period, and the device key's identity in
// the exchange's key listing (`key_identity::fetch`). Every read but the catalog carries the
// device key as a bearer credential; each has 5 seconds.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/credential_error.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "keychain/device_key.hpp"
#include "util/async/clock.hpp"

namespace platform::http {
class Client;
}  // namespace platform::http

namespace exchange::real {

inline constexpr auto kReadLimit = std::chrono::seconds(5);
inline constexpr std::size_t kReadBodyCap = 2'097'152;
inline constexpr std::size_t kIdentityBodyCap = 16'384;

using Instant = util::async::Clock::time_point;

struct FetchResult {
  std::vector<std::pair<protocol::wire::Decoded, Instant>> messages;  // in completion order
  std::vector<std::pair<std::string, Instant>> closes_failures;  // failed non-1440 closes reads
  std::vector<std::string> failed_paths;
  std::optional<CredentialError> credential;  // the batch stopped at this refusal
};

// `http_url` with every trailing "/" removed, then `path`.
std::string join_url(std::string_view http_url, std::string_view path);

// Reads every path at once; a credential refusal ends the batch at once.
boost::asio::awaitable<FetchResult> fetch_messages(std::shared_ptr<platform::http::Client> http,
                                                   std::string http_url, keychain::DeviceKey key,
                                                   std::vector<std::string> paths,
                                                   util::async::Clock& clock);

// GET "/catalog" without a credential: the decoded catalog or nothing.
boost::asio::awaitable<std::optional<protocol::wire::Decoded>> fetch_catalog(
    std::shared_ptr<platform::http::Client> http, std::string http_url);

// A whole number of seconds from 50 to 70.
std::chrono::seconds catalog_refresh_delay();

// Uniform from `low` to `high`, both included, from a per-thread generator seeded from the
// operating system.
std::uint64_t random_between(std::uint64_t low, std::uint64_t high);

namespace key_identity {

// The key's id when the exchange lists exactly one unrevoked device key with the key's display
// prefix (the secret's first 17 bytes) and that id is the key's own; otherwise nothing.
boost::asio::awaitable<std::optional<std::string>> fetch(
    std::shared_ptr<platform::http::Client> http, std::string http_url, keychain::DeviceKey key);

// The same decision over a listing's body.
std::optional<std::string> confirmed_id(std::string_view body, const keychain::DeviceKey& key);

}  // namespace key_identity

}  // namespace exchange::real
