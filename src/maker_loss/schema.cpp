/*
 * Compiles the loss-limit JSON schemas on first use and checks values against them by document
 * name. One build serves the whole process, and its outcome, either the validators or a sentence,
 * is what each later call sees. The policy and settings checks run their schema first and then
 * compare members with one another or with the advertised capability, which a schema of a single
 * document does not do here. Both stop at the first failure and return its sentence.
 */
#include "maker_loss/schema.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/registry.hpp"
#include "maker_loss/json_values.hpp"
#include "util/json_schema/resources.hpp"
#include "util/json_schema/validator.hpp"

namespace maker_loss {

namespace schema {
namespace {

using LossValidators = std::map<std::string, util::json_schema::Validator, std::less<>>;

// Works in two passes: each document is stored under its id and the store is prepared before the
// first one is compiled, so a reference can reach a document that stands later in the list. Any
// failure ends the build with a sentence instead of a partial set.
std::variant<LossValidators, std::string> build_loss_validators() {
  util::json_schema::ResourceStore store;
  std::map<std::string, std::shared_ptr<const nlohmann::json>, std::less<>> documents;
  const exchange::custom::schema::DocumentSource source = exchange::custom::schema::embedded_documents();
  for (const std::string_view name : kDocuments) {
    auto parsed = exchange::custom::schema::parse_document(source, name);
    if (!parsed) return std::string("Invalid D118 document");
    const std::string* id = exchange::custom::schema::document_id(*parsed);
    if (id == nullptr) return std::string("Invalid D118 schema id");
    // Copied before the parsed document is moved from below, since `id` may point into it.
    const std::string uri = *id;
    auto document = std::make_shared<const nlohmann::json>(std::move(*parsed));
    if (!store.add(uri, document)) return std::string("Invalid D118 registry");
    documents.emplace(std::string(name), std::move(document));
  }
  if (!store.prepare()) return std::string("Unresolved D118 schema");
  LossValidators validators;
  util::json_schema::Compiler compiler(store);
  for (const auto& [name, document] : documents) {
    auto validator = compiler.compile(*document);
    if (!validator) return std::string("Invalid D118 validator");
    validators.emplace(name, std::move(*validator));
  }
  return validators;
}

const std::variant<LossValidators, std::string>& loss_validators() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it. A failure sentence is kept just like a good set, so only a restart builds
  // again.
  static const std::variant<LossValidators, std::string> cell = build_loss_validators();
  return cell;
}

}  // namespace

util::Status validate(std::string_view name, const nlohmann::json& value) {
  const auto& built = loss_validators();
  if (const auto* failure = std::get_if<std::string>(&built)) return util::fail(*failure);
  const LossValidators& validators = std::get<LossValidators>(built);
  const auto it = validators.find(name);
  if (it == validators.end()) return util::fail("Unknown D118 schema");
  if (!it->second.is_valid(value)) return util::fail("Invalid exchange loss limits data");
  return {};
}

}  // namespace schema

namespace {

using json_values::member;
using json_values::same;

// An element of the capability's list under `key` (a missing list, or not a list, holds nothing).
// JSON equality tells number kinds apart: 3600.0 is not an advertised 3600.
bool advertised(const nlohmann::json& capability, std::string_view key, const nlohmann::json& value) {
  if (!capability.is_object()) return false;
  const auto list = capability.find(key);
  if (list == capability.end() || !list->is_array()) return false;
  for (const nlohmann::json& item : *list) {
    if (same(item, value)) return true;
  }
  return false;
}

// Builds the name to look up in "supported_scope_shapes". Apart from the two fixed kinds, a lane
// "abc" gives "abc_bucket", or "abc_bucket_side" when a side is present and not null. A lane that
// is not a string gives "_bucket", which passes only if the exchange lists it.
std::string scope_shape(const nlohmann::json& scope) {
  const nlohmann::json& kind = member(scope, "kind");
  if (kind == "asset") return "asset";
  if (kind == "account") return "account";
  const nlohmann::json& lane = member(scope, "lane");
  std::string shape = lane.is_string() ? lane.get<std::string>() : std::string();
  shape += "_bucket";
  if (!member(scope, "side").is_null()) shape += "_side";
  return shape;
}

}  // namespace

util::Status validate_policy(const nlohmann::json& policy, const nlohmann::json& capability) {
  if (policy.is_null()) return {};
  if (auto valid = schema::validate("maker_loss_policy", policy); !valid) return valid;
  const nlohmann::json& controls = member(policy, "controls");
  if (!controls.is_array()) return util::fail("Invalid policy");
  std::set<std::string> identities;
  for (const nlohmann::json& entry : controls) {
    // A missing member enters as null, so two entries that both lack "window_s" and agree in the
    // rest are duplicates. Object keys print in sorted order, so the order of members inside a
    // scope makes no difference.
    const nlohmann::json identity = {member(entry, "control"), member(entry, "metric"),
                                     member(entry, "scope"), member(entry, "window_s")};
    // Must stay ahead of the skip for a null limit: an entry that is switched off still takes up
    // its identity, and a second one with the same four values is refused.
    if (!identities.insert(identity.dump()).second) {
      return util::fail("Duplicate loss control scope/window");
    }
    // Nothing below applies to such an entry, so a policy may carry a control the exchange does
    // not advertise as long as its limit is null.
    if (member(entry, "limit").is_null()) continue;  // off
    if (!advertised(capability, "supported_controls", member(entry, "control")) ||
        !advertised(capability, "supported_scope_shapes", nlohmann::json(scope_shape(member(entry, "scope"))))) {
      return util::fail("Control or scope not advertised by exchange");
    }
    const nlohmann::json& metric = member(entry, "metric");
    if (entry.contains("window_s")) {
      // The metric picks the list, and the lists do not stand in for each other: "spot_move" with
      // a window of 60 needs 60 in "spot_window_choices_s", even if "rolling_window_choices_s" has
      // it. The surrounding `contains` is needed because `[]` on a const object must not be given
      // a missing key.
      const std::string_view choices = metric == "spot_move" ? "spot_window_choices_s"
                                       : metric == "rv1h"    ? "horizon_ceiling_s"
                                                             : "rolling_window_choices_s";
      if (!advertised(capability, choices, entry["window_s"])) {
        return util::fail("Window not advertised by exchange");
      }
    }
    // Required even when the entry names no model. If it also has "model_version", that value must
    // pass the next check as well.
    if (metric == "feed_unhealthy" && !advertised(capability, "breaker_model_versions", "d86-v1")) {
      return util::fail("Feed breaker model not advertised by exchange");
    }
    if (entry.contains("model_version") &&
        !advertised(capability, "breaker_model_versions", entry["model_version"])) {
      return util::fail("Breaker model not advertised by exchange");
    }
  }
  return {};
}

util::Status validate_settings(const nlohmann::json& settings) {
  if (auto valid = schema::validate("maker_loss_settings", settings); !valid) return valid;
  const nlohmann::json& utilization = member(settings, "utilization");
  for (const std::string_view key : {"policy_version", "state_version"}) {
    const nlohmann::json& outer = member(settings, key);
    const nlohmann::json& inner = member(utilization, key);
    // Policy version 7 outside and 8 inside the utilization is refused, and so is 7 against 7.0.
    // Two missing members would both read as null and match, so their presence rests on the schema
    // check above.
    if (!same(outer, inner)) {
      return util::fail("Inconsistent loss limits versions");
    }
  }
  return {};
}

}  // namespace maker_loss
