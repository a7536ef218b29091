#pragma once

// The bodies of the custom market's mutations: each record is the exact payload of its request,
// written as a JSON value and checked against the schema of the same name before it is sent. The
// exchange echoes `update_id` in its acknowledgment. Absent optional fields are left out, never
// written as null. Readers refuse a key the record does not list and a key given twice; an absent
// or null optional field reads as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/band.hpp"
#include "exchange/custom/block.hpp"
#include "exchange/custom/side.hpp"
#include "exchange/custom/structure.hpp"
#include "util/json/fwd.hpp"

namespace exchange::custom::gateway {

// Create a private custom RFQ ("custom_rfq").
struct Rfq {
  std::uint64_t update_id = 0;
  std::string client_rfq_id;  // the requester's own identifier
  std::string mode = "compete";
  Structure structure;
  Side side = Side::buy;  // the requester's side
  std::uint64_t quote_window_s = 0;
  std::optional<std::string> limit_premium_usd;  // none: no limit

  bool operator==(const Rfq&) const = default;
};

// Cancel one of the requester's open RFQs ("custom_rfq_cancel").
struct Cancel {
  std::uint64_t update_id = 0;
  std::string rfq_id;

  bool operator==(const Cancel&) const = default;
};

// Accept one revision of one quote for the RFQ's whole size ("custom_rfq_accept"). Also written as
// compact text, keys in this order, for the Take lane's saved file.
struct Accept {
  std::uint64_t update_id = 0;
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t quote_version = 0;

  bool operator==(const Accept&) const = default;
};

// Create (no id) or wholly replace (with its id) a maker subscription ("custom_subscription").
struct Subscription {
  std::uint64_t update_id = 0;
  std::optional<std::string> subscription_id;
  bool enabled = false;
  std::string description;
  std::vector<std::string> assets;
  bool allow_combinations = false;
  std::vector<BlockKind> block_kinds;
  std::uint64_t min_expiry_ms = 0;
  std::uint64_t max_expiry_ms = 0;
  std::string max_payout_usd;
  std::uint64_t rfqs_per_second = 0;

  bool operator==(const Subscription&) const = default;
};

// A maker's first quote on a routed RFQ ("custom_quote_submit").
struct Submit {
  std::uint64_t update_id = 0;
  std::string rfq_id;
  std::string premium_usd;
  std::int64_t valid_until = 0;  // Unix milliseconds
  std::optional<std::vector<Band>> bands;

  bool operator==(const Submit&) const = default;
};

// Full replacement of a live quote whose version is `expected_version` ("custom_quote_update").
struct Update {
  std::uint64_t update_id = 0;
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t expected_version = 0;
  std::string premium_usd;
  std::int64_t valid_until = 0;
  std::optional<std::vector<Band>> bands;  // none clears the previous version's bands

  bool operator==(const Update&) const = default;
};

// Withdraw one live quote revision ("custom_quote_withdraw").
struct Withdraw {
  std::uint64_t update_id = 0;
  std::string rfq_id;
  std::string quote_id;
  std::uint64_t expected_version = 0;

  bool operator==(const Withdraw&) const = default;
};

const util::json::Record<Rfq>& json_record(util::json::Tag<Rfq>);
const util::json::Record<Cancel>& json_record(util::json::Tag<Cancel>);
const util::json::Record<Accept>& json_record(util::json::Tag<Accept>);
const util::json::Record<Subscription>& json_record(util::json::Tag<Subscription>);
const util::json::Record<Submit>& json_record(util::json::Tag<Submit>);
const util::json::Record<Update>& json_record(util::json::Tag<Update>);
const util::json::Record<Withdraw>& json_record(util::json::Tag<Withdraw>);

}  // namespace exchange::custom::gateway
