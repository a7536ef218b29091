#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keychain/device_key.hpp"
#include "platform/http/client.hpp"
#include "util/async/clock.hpp"
#include "util/json/fwd.hpp"

namespace profile {

// The exchange account's public face, shown in the interface. Written (json_record) with the
// interface's camelCase keys, every key present, absent values as null.
struct AccountProfile {
  std::string id;
  std::uint64_t created_at = 0;
  std::optional<std::string> display_name;
  bool leaderboard_opt_in = false;
  std::optional<std::string> referral_code;
  std::optional<std::string> referral_url;

  bool operator==(const AccountProfile&) const = default;
};

const util::json::Record<AccountProfile>& json_record(util::json::Tag<AccountProfile>);

// Reads the body of GET /account/profile ({"account": {…}} with the exchange's snake_case keys).
std::optional<AccountProfile> parse_response(std::string_view body);

// Reads the profile with the device key: 700 ms and 64 KiB of body at most. Every failure (no
// answer, a status outside 2xx, a body too large or invalid, an empty id or one that is not the
// key's account) gives no profile. Keeps its own copy of the key.
boost::asio::awaitable<std::optional<AccountProfile>> fetch(
    std::shared_ptr<platform::http::Client> client, std::string api_base,
    const keychain::DeviceKey& key, util::async::Clock& clock = util::async::Clock::steady());

}  // namespace profile
