/*
 * Turns the exchange's JSON into checked settings and decides whether an acknowledgment belongs to
 * an update. Incoming JSON passes through `Settings::decode`: schema, rewriting of the reason,
 * typed read, then `Settings::check`, which writes the result back to JSON and runs the schema
 * again. `Saved::valid` in the receipt store relies on the same `check`, and on `validate` for
 * each recorded update. The record tables at the end define the JSON form for both directions, so
 * reading, checking and writing cannot drift apart.
 */
#include "exchange_maker_risk/settings.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "util/json/json.hpp"

namespace exchange_maker_risk {
namespace {

constexpr const char* kInvalidSnapshot = "Invalid exchange risk snapshot";
constexpr const char* kInvalidSettings = "Invalid exchange risk settings";
constexpr std::string_view kUnavailableRule = "maker_risk_unavailable";

// Nothing of the exchange's own reason reaches the program but its code, and whether the
// exchange's enforcement itself is unavailable.
void rewrite_reason(nlohmann::json& value) {
  // The `contains` test must come before `value[at]`: on a non-const value the subscript would
  // insert the missing members as null. A reason that is absent or null is left as it is.
  const nlohmann::json::json_pointer at("/utilization/reason");
  if (!value.contains(at)) return;
  nlohmann::json& reason = value[at];
  if (reason.is_null()) return;
  // Worked out before `reason` is replaced below, since the new object no longer holds the old
  // members. A rule of another type or text compares unequal and is dropped.
  const bool unavailable = reason.is_object() && reason.contains("rule") &&
                           reason["rule"] == nlohmann::json(kUnavailableRule);
  nlohmann::json rewritten = nlohmann::json::object();
  // The code becomes null when the reason is not an object or has none. Thus {"code": "x", "rule":
  // "other", "note": "y"} ends as code "x" plus the fixed detail, without rule or note.
  rewritten["code"] = reason.is_object() && reason.contains("code") ? reason["code"] : nullptr;
  rewritten["detail"] = "Maker fills blocked by the exchange";
  if (unavailable) rewritten["rule"] = kUnavailableRule;
  reason = std::move(rewritten);
}

}  // namespace

util::Result<Settings> Settings::decode(nlohmann::json value) {
  if (!exchange::custom::schema::validate("maker_risk_settings", value)) {
    return util::fail(kInvalidSnapshot);
  }
  // Runs after the schema has accepted the value as received and before the typed read, so
  // `Settings` only ever carries the rewritten reason. Because `check` applies the schema again,
  // the rewritten object has to satisfy it too; keep that in mind when changing its members.
  rewrite_reason(value);
  auto settings = util::json::decode<Settings>(value);
  if (!settings) return util::fail(kInvalidSnapshot);
  if (auto checked = check(*settings); !checked) return std::unexpected(std::move(checked.error()));
  return std::move(*settings);
}

// Works on the written-back form, so it serves equally for settings just decoded and for those
// held in a receipt record. The version is present twice: 7 outside with 6 in the utilization is
// refused as inconsistent.
util::Status Settings::check(const Settings& settings) {
  if (!exchange::custom::schema::validate("maker_risk_settings", util::json::to_value(settings))) {
    return util::fail(kInvalidSettings);
  }
  if (settings.policy_version != settings.utilization.policy_version) {
    return util::fail("Inconsistent exchange risk snapshot");
  }
  return {};
}

bool Ack::answers(const Update& update) const {
  // At the largest 64-bit value the `+ 1` below would wrap to 0, and an ack with version 0 would
  // pass. Otherwise an update expecting 7 is answered only by version 8. For a removal both
  // policies are none, which compare equal.
  if (update.expected_policy_version == std::numeric_limits<std::uint64_t>::max()) return false;
  return update_id == update.update_id &&
         settings.policy_version == update.expected_policy_version + 1 &&
         settings.policy == update.policy;
}

util::Status validate(std::string_view schema, const Update& update) {
  if (!exchange::custom::schema::validate(schema, util::json::to_value(update))) {
    return util::fail(kInvalidSettings);
  }
  return {};
}

const util::json::Record<Bucket>& json_record(util::json::Tag<Bucket>) {
  static const auto record = util::json::Record<Bucket>("Bucket")
                                 .required("above", &Bucket::above)
                                 .required("below", &Bucket::below)
                                 .optional("gross_fill_limit", &Bucket::gross_fill_limit);
  return record;
}

// The static table is built once, on the first call. The order of these calls should stay that of
// the struct, since it shapes the text sent and stored.
const util::json::Record<Policy>& json_record(util::json::Tag<Policy>) {
  static const auto record =
      util::json::Record<Policy>("Policy")
          .required("schema_version", &Policy::schema_version)
          .required("scope", &Policy::scope)
          .required("default_asset_action", &Policy::default_asset_action)
          .required("rolling_window_s", &Policy::rolling_window_s)
          .optional("account_gross_fill_limit", &Policy::account_gross_fill_limit)
          .required("assets", &Policy::assets);
  return record;
}

// These keys are also part of the receipt file, through `Saved::last`. Renaming one, or adding a
// required one, makes files already on disk unreadable, as the reader refuses unknown and missing
// mandatory keys.
const util::json::Record<Settings>& json_record(util::json::Tag<Settings>) {
  static const auto record = util::json::Record<Settings>("Settings")
                                 .required("policy_version", &Settings::policy_version)
                                 .optional("policy", &Settings::policy)
                                 .optional("updated_at", &Settings::updated_at)
                                 .required("utilization", &Settings::utilization);
  return record;
}

const util::json::Record<Update>& json_record(util::json::Tag<Update>) {
  static const auto record = util::json::Record<Update>("Update")
                                 .required("update_id", &Update::update_id)
                                 .required("expected_policy_version", &Update::expected_policy_version)
                                 .optional("policy", &Update::policy);
  return record;
}

}  // namespace exchange_maker_risk
