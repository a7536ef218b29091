#pragma once

// The account's maker subscriptions as the exchange holds them, one page at a time. Read only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/rfq/limits/usd.hpp"
#include "exchange/custom/block.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom::maker {

// The routing filters: a request is routed when every asset and block kind is listed, its horizon
// lies within the bounds and its payout bound is at most `max_payout_usd`.
struct Filters {
  std::string description;
  std::vector<std::string> assets;
  bool allow_combinations = false;
  std::vector<BlockKind> block_kinds;
  std::uint64_t min_expiry_ms = 0;
  std::uint64_t max_expiry_ms = 0;
  agent::rfq::limits::Usd max_payout_usd;
  std::uint64_t rfqs_per_second = 0;

  bool operator==(const Filters&) const = default;
};

// "custom_subscription_state". A disabled subscription stays listed and routes nothing new.
struct Subscription {
  std::string subscription_id;
  std::uint64_t version = 0;
  Filters filters;
  bool enabled = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const Subscription&) const = default;
};

// "custom_subscriptions_page": every page of one listing shares the snapshot taken at `as_of`.
struct SubscriptionsPage {
  std::int64_t as_of = 0;
  std::int64_t snapshot_expires_at = 0;
  std::optional<std::string> next_cursor;
  std::vector<Subscription> subscriptions;

  bool operator==(const SubscriptionsPage&) const = default;
};

const util::json::Record<Filters>& json_record(util::json::Tag<Filters>);
const util::json::Record<Subscription>& json_record(util::json::Tag<Subscription>);
const util::json::Record<SubscriptionsPage>& json_record(util::json::Tag<SubscriptionsPage>);

}  // namespace exchange::custom::maker
