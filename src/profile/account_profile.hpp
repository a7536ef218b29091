#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "keychain/device_key.hpp"
#include "platform/http/client.hpp"
#include "profile/account_profile_record.hpp"
#include "util/async/clock.hpp"
#include "util/json/fwd.hpp"

namespace profile {

// Reads the body of GET /account/profile ({"account": {…}} with the exchange's snake_case keys).
std::optional<AccountProfile> parse_response(std::string_view body);

// Reads the profile with the device key: 700 ms and 64 KiB of body at most. Every failure (no
// answer, a status outside 2xx, a body too large or invalid, an empty id or one that is not the
// key's account) gives no profile. Keeps its own copy of the key.
boost::asio::awaitable<std::optional<AccountProfile>> fetch(
    std::shared_ptr<platform::http::Client> client, std::string api_base,
    const keychain::DeviceKey& key, util::async::Clock& clock = util::async::Clock::steady());

}  // namespace profile
