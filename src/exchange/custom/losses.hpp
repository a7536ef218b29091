#pragma once

// The full-size loss bounds of a quote or a fill, before maker fees, in US dollars.

#include <string>

#include "util/json/fwd.hpp"

namespace exchange::custom {

struct Losses {
  std::string buyer_max_loss_usd;   // the premium
  std::string seller_max_loss_usd;  // the maximum payout minus the premium

  bool operator==(const Losses&) const = default;
};

const util::json::Record<Losses>& json_record(util::json::Tag<Losses>);

}  // namespace exchange::custom
