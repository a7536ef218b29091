#pragma once

// Subscriptions and handling modes: which routed RFQs a subscription asks the exchange for, how
// the lane handles each one, and the local record of one subscription with its reviewed and staged
// drafts, its desired state and what is known of the exchange's copy.
//
// JSON: compact, members in declaration order; `creationAssetMode`, `assetMode` and
// `catalogAtStage` are left out when absent, every other absent optional is written as null.
// Readers refuse unknown and repeated members, report the first missing required member, accept
// the positional array form, and check kinds only (the draft rules are applied at staging).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/rfq/limits/usd.hpp"
#include "assets/allowed_asset_mode.hpp"
#include "exchange/custom/block.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace lane_b::make::types {

enum class HandlingMode { approveRequests = 0, approveQuotes = 1, automatic = 2 };
const util::json::Enum<HandlingMode>& json_enum(util::json::Tag<HandlingMode>);

enum class RemoteState { unpublished = 0, pending, confirmed, uncertain, disabled };
const util::json::Enum<RemoteState>& json_enum(util::json::Tag<RemoteState>);

struct SubscriptionFilters {
  std::vector<std::string> assets;
  bool allow_combinations = false;
  std::vector<exchange::custom::BlockKind> block_kinds;
  std::uint64_t min_expiry_ms = 0;
  std::uint64_t max_expiry_ms = 0;
  agent::rfq::limits::Usd max_payout_usd;
  std::uint64_t rfqs_per_second = 0;

  bool operator==(const SubscriptionFilters&) const = default;
};
const util::json::Record<SubscriptionFilters>& json_record(util::json::Tag<SubscriptionFilters>);

struct SubscriptionDraft {
  std::optional<assets::AllowedAssetMode> asset_mode;        // left out when absent
  std::optional<std::vector<std::string>> catalog_at_stage;  // left out when absent
  std::string description;
  SubscriptionFilters filters;
  std::optional<HandlingMode> mode_override;  // null: the global mode applies

  bool operator==(const SubscriptionDraft&) const = default;
};
const util::json::Record<SubscriptionDraft>& json_record(util::json::Tag<SubscriptionDraft>);

struct SubscriptionView {
  std::optional<assets::AllowedAssetMode> creation_asset_mode;  // left out when absent
  std::optional<std::uint64_t> draft_revision;  // present exactly when `draft` is
  std::string id;
  std::optional<std::string> server_id;
  std::uint64_t version = 0;  // the draft revision last applied; 0 before the first apply
  std::optional<SubscriptionDraft> reviewed;
  std::optional<SubscriptionDraft> draft;
  bool desired_enabled = false;
  bool archived = false;
  RemoteState remote_state = RemoteState::unpublished;

  bool operator==(const SubscriptionView&) const = default;
};
const util::json::Record<SubscriptionView>& json_record(util::json::Tag<SubscriptionView>);

struct SubscriptionRevision {
  std::string id;
  std::uint64_t version = 0;

  bool operator==(const SubscriptionRevision&) const = default;
};
const util::json::Record<SubscriptionRevision>& json_record(util::json::Tag<SubscriptionRevision>);

// The store form of the records: an object that maps each id to its record, in ascending byte
// order of the ids; an id given twice is refused.
using Subscriptions = std::map<std::string, SubscriptionView>;
std::string subscriptions_to_text(const Subscriptions& subscriptions);
util::Result<Subscriptions> subscriptions_from_text(std::string_view text);

}  // namespace lane_b::make::types
