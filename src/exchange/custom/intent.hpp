#pragma once

// The exchange's answer to an intent (a free-text description of the user's view): its time and
// one to three candidate requests, each already resolved and checked like a preview, with a text
// that the exchange's own code wrote to restate it. Nothing is created, routed or reserved.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/contract.hpp"
#include "exchange/custom/side.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom {

// Written with `limit_premium_usd` left out when absent, never null.
struct IntentCandidate {
  Contract contract;
  Side side = Side::buy;
  std::uint64_t quote_window_s = 0;
  std::optional<std::string> limit_premium_usd;  // none: no constraint on the premium
  std::string echo;

  bool operator==(const IntentCandidate&) const = default;
};

struct IntentResponse {
  std::int64_t now = 0;  // Unix milliseconds: the exchange's time of the answer
  std::vector<IntentCandidate> candidates;  // in the exchange's order

  bool operator==(const IntentResponse&) const = default;
};

const util::json::Record<IntentCandidate>& json_record(util::json::Tag<IntentCandidate>);
const util::json::Record<IntentResponse>& json_record(util::json::Tag<IntentResponse>);

}  // namespace exchange::custom
