/*
 * Describes to the JSON layer how a failed intent is written: each function hands out one shared
 * description, which the layer finds through the Tag argument's type. The variant's table picks
 * the kind, and the records supply the fields beside it.
 */
#include "exchange/custom/gateway/intent/intent_error.hpp"

#include "util/json/json.hpp"

namespace exchange::custom::gateway::intent {

using util::json::Record;
using util::json::Tag;

// Has no fields of its own, so the kind alone tells this failure from a clarification.
const Record<IntentUnavailable>& json_record(Tag<IntentUnavailable>) {
  static const auto record = Record<IntentUnavailable>("IntentUnavailable");
  return record;
}
const Record<Clarification>& json_record(Tag<Clarification>) {
  static const auto record = Record<Clarification>("Clarification");
  return record;
}
const Record<Exchange>& json_record(Tag<Exchange>) {
  static const auto record = Record<Exchange>("Exchange")
                                 .required("status", &Exchange::status)
                                 .required("code", &Exchange::code)
                                 .required("rule", &Exchange::rule);
  return record;
}

const util::json::TaggedVariant<IntentError>& json_variant(Tag<IntentError>) {
  // The names stand in the order of IntentError's alternatives: index 2 is Clarification and
  // "clarification". Adding or moving an alternative needs the same change here.
  static constexpr std::string_view kKinds[] = {
      "lane_b_unavailable", "intent_unavailable", "clarification", "unavailable",
      "invalid_request",    "invalid_response",   "throttled",     "exchange"};
  static const auto variant = util::json::TaggedVariant<IntentError>("IntentError", "kind", kKinds);
  return variant;
}

}  // namespace exchange::custom::gateway::intent
