#pragma once

// The exchange account's public profile: its id, creation time, display name, leaderboard choice
// and referral code and link. Informative only; the exchange snapshot carries the last one read.

#include <cstdint>
#include <optional>
#include <string>

namespace profile {

struct AccountProfile {
  std::string id;
  std::uint64_t created_at = 0;  // Unix ms
  std::optional<std::string> display_name;
  bool leaderboard_opt_in = false;
  std::optional<std::string> referral_code;
  std::optional<std::string> referral_url;

  bool operator==(const AccountProfile&) const = default;
};

}  // namespace profile
