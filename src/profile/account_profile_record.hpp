#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace profile
