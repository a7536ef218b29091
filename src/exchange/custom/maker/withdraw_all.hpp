#pragma once

// The maker's withdrawal of every live quote of the account, across all its keys, in one step
// ("custom_quotes_withdraw_all"). Its reader skips keys it does not name (the schema refuses them
// first).

#include <cstdint>

#include "util/json/fwd.hpp"

namespace exchange::custom::maker {

struct WithdrawAll {
  std::uint64_t update_id = 0;

  bool operator==(const WithdrawAll&) const = default;
};

const util::json::Record<WithdrawAll>& json_record(util::json::Tag<WithdrawAll>);

}  // namespace exchange::custom::maker
