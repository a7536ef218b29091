#pragma once

// The exchange's lane-A maker risk settings as the program reads and writes them on the
// exchange's HTTP API: the policy the user sets by hand (per listed asset and horizon key, the
// side sizes and an optional gross-fill quota within the rolling window), the settings a read
// returns (policy, version, last change, utilization), the compare-and-set update and its
// acknowledgment. Not the local sheet-lane policy of maker_risk/policy.hpp.
//
// JSON form: snake_case keys in the order declared, every key always written (none as null), so
// the compact text of an update is the body of the write and that of settings is what the receipt
// file keeps. The reader refuses unknown, repeated and missing mandatory keys, numbers with a
// fraction or exponent and numbers that do not fit; it reads a missing or null optional as none.
// The embedded schema documents ("maker_risk_policy", "maker_risk_settings" …) hold every other
// rule; every value from the exchange, the receipt file or the user passes them before use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "exchange_maker_risk/utilization.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange_maker_risk {

struct Bucket {
  std::uint32_t above = 0;  // largest size on the "above" side of one request; 0 disables it
  std::uint32_t below = 0;
  std::optional<std::uint64_t> gross_fill_limit;  // contracts within the window; none: unset

  bool operator==(const Bucket&) const = default;
};

struct Policy {
  std::string schema_version;        // "lane-a-maker-risk-v1"
  std::string scope;                 // "lane_a_maker"
  std::string default_asset_action;  // "deny"
  std::uint64_t rolling_window_s = 0;
  std::optional<std::uint64_t> account_gross_fill_limit;
  // Asset name → horizon key in seconds ("60" … "86400") → bucket; written in byte order of keys.
  std::map<std::string, std::map<std::string, Bucket>> assets;

  bool operator==(const Policy&) const = default;
};

struct Settings {
  std::uint64_t policy_version = 0;
  std::optional<Policy> policy;  // none: not opted in, or removed
  std::optional<std::int64_t> updated_at;
  Utilization utilization;

  bool operator==(const Settings&) const = default;

  // A settings read or an acknowledgment's `settings`: the schema, the rewrite of the utilization
  // reason to {code, "Maker fills blocked by the exchange"[, "maker_risk_unavailable"]}, the typed
  // read and `check`. Refusals: "Invalid exchange risk snapshot", or the sentence of `check`.
  static util::Result<Settings> decode(nlohmann::json value);

  // Written back, the settings satisfy their schema ("Invalid exchange risk settings") and carry
  // the version of their utilization ("Inconsistent exchange risk snapshot").
  static util::Status check(const Settings& settings);
};

struct Update {
  std::uint64_t update_id = 0;
  std::uint64_t expected_policy_version = 0;
  std::optional<Policy> policy;  // none removes the stored policy

  bool operator==(const Update&) const = default;
};

// The exchange's answer to a write: the settings right after it committed.
struct Ack {
  std::uint64_t update_id = 0;
  Settings settings;

  // The ack answers `update`: same update id, the expected version plus one, the same policy.
  bool answers(const Update& update) const;
};

// The update written back satisfies the named document (every caller names
// "maker_risk_settings_update"); otherwise "Invalid exchange risk settings".
util::Status validate(std::string_view schema, const Update& update);

const util::json::Record<Bucket>& json_record(util::json::Tag<Bucket>);
const util::json::Record<Policy>& json_record(util::json::Tag<Policy>);
const util::json::Record<Settings>& json_record(util::json::Tag<Settings>);
const util::json::Record<Update>& json_record(util::json::Tag<Update>);

}  // namespace exchange_maker_risk
