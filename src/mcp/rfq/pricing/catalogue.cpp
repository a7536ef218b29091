/*
 * Defines how the pricing tools appear to a client and how the arguments of three of them decode.
 * The tool list is the base: `schemas` walks it, adding a description and an input schema to each
 * name, and `descriptor` searches the result. Schemas are built for one pricing because some embed
 * its identifiers and assets. A change to a tool's arguments has to be made in both its schema and
 * its record, since a call passes through the two in turn.
 */
#include "mcp/rfq/pricing/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "agent/rfq/orchestration/pricing.hpp"
#include "util/json/json.hpp"

namespace mcp::rfq::pricing {

using nlohmann::json;

const util::json::Record<Submit>& json_record(util::json::Tag<Submit>) {
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid. Every field is required, so leaving one out makes the decode fail.
  static const auto record = util::json::Record<Submit>("Submit")
                                 .required("rfq_id", &Submit::rfq_id)
                                 .required("revision", &Submit::revision)
                                 .required("premium_usd", &Submit::premium_usd)
                                 .required("valid_until", &Submit::valid_until)
                                 .required("bands", &Submit::bands);
  return record;
}

const util::json::Record<Closes>& json_record(util::json::Tag<Closes>) {
  static const auto record = util::json::Record<Closes>("Closes")
                                 .required("asset", &Closes::asset)
                                 .required("limit", &Closes::limit);
  return record;
}

const util::json::Record<Update>& json_record(util::json::Tag<Update>) {
  // The single field holds the policy as text inside a string, not as a nested object.
  static const auto record = util::json::Record<Update>("Update").required("json", &Update::json);
  return record;
}

namespace {

struct Description {
  std::string_view name;
  std::string_view text;
};

// Matched to the tool list by name; a tool without an entry here would be offered with an empty
// description.
constexpr Description kDescriptions[] = {
    {"get_rfq", "Read only this exact immutable RFQ and native hard limits."},
    {"get_catalog", "Read source, settlement and tick for this RFQ's listed and allowed assets only."},
    {"get_market", "Read fresh public market data through the local app only."},
    {"get_recent_closes", "Read bounded native candles for one asset of this RFQ."},
    {"calculation",
     "Run bounded calculation through the desktop sandbox only; no built-in exec, files or network."},
    {"price_with_policy",
     "Evaluate the reviewed policy with fresh native facts; returns a candidate, never a published "
     "quote."},
    {"submit_quote",
     "Propose this exact RFQ quote through the native approval, fresh risk and publication gates. "
     "Never bypass a review or Resume."},
    {"update_policy",
     "Propose a policy change through the explicitly granted native capability; "
     "review/envelope/lifecycle still apply."},
};

// Unknown members are refused, so a misspelt argument fails instead of being ignored. "required"
// is left out altogether when no list is given.
json object_schema(json properties, std::optional<json> required = std::nullopt) {
  json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  if (required) schema["required"] = std::move(*required);
  return schema;
}

// JSON Schema counts characters here, not bytes, so a text of 32768 characters outside ASCII takes
// more bytes than that. An empty string is refused.
json text_schema(std::uint64_t max_length) {
  return {{"type", "string"}, {"minLength", 1}, {"maxLength", max_length}};
}

// A tool added without a branch of its own would accept no arguments at all.
json input_schema(std::string_view name, const agent::rfq::orchestration::Pricing& pricing) {
  if (name == kCalculation) {
    return object_schema({{"code", text_schema(32768)}}, json::array({"code"}));
  }
  if (name == kUpdatePolicy) {
    return object_schema({{"json", text_schema(32768)}}, json::array({"json"}));
  }
  if (name == "get_recent_closes") {
    json assets = json::array();
    // The choice is limited to this RFQ's assets, so another name already fails at validation.
    for (const auto& context : pricing.offer.contract.structure.assets) assets.push_back(context.asset);
    return object_schema(
        {{"asset", {{"enum", std::move(assets)}}},
         {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1440}}}},
        json::array({"asset", "limit"}));
  }
  if (name == "submit_quote") {
    const json text = {{"type", "string"}};
    // Prices and moves travel as strings, which avoids rounding in a JSON number; their content is
    // not checked by this schema.
    const json band = object_schema({{"asset", text}, {"ref_price", text}, {"max_move_bps", text}},
                                    json::array({"asset", "ref_price", "max_move_bps"}));
    // The two constants tie a quote to one revision: when the scope is at revision 3, a call
    // naming 2 is refused. The limit of 16 bands is repeated in the submit handler, so both must
    // change together.
    return object_schema(
        {{"rfq_id", {{"const", pricing.scope.rfq_id()}}},
         {"revision", {{"const", pricing.scope.revision()}}},
         {"premium_usd", text},
         {"valid_until", {{"type", "integer"}}},
         {"bands", {{"type", "array"}, {"maxItems", 16}, {"items", band}}}},
        json::array({"rfq_id", "revision", "premium_usd", "valid_until", "bands"}));
  }
  // get_rfq, get_catalog, get_market, price_with_policy: only an empty object.
  return object_schema(json::object());
}

}  // namespace

std::vector<std::string> tools(const agent::rfq::orchestration::Pricing& pricing) {
  std::vector<std::string> names = {"get_rfq",     "get_catalog",       "get_market",
                                    "get_recent_closes", "calculation", "price_with_policy",
                                    "submit_quote"};
  // The update tool is offered only when the pricing holds a handle for it. The call path checks
  // names against this same list, so without the handle the tool is refused as well as hidden.
  if (pricing.policy_updates) names.emplace_back(kUpdatePolicy);
  return names;
}

json schemas(const agent::rfq::orchestration::Pricing& pricing) {
  json out = json::array();
  for (const auto& name : tools(pricing)) {
    std::string_view description;
    // The scan does not stop at a match, so names in the table must stay distinct or the last one
    // would win.
    for (const auto& entry : kDescriptions) {
      if (entry.name == name) description = entry.text;
    }
    out.push_back({{"name", name},
                   {"description", std::string(description)},
                   {"inputSchema", input_schema(name, pricing)}});
  }
  return out;
}

// The result points into `schemas` and is valid only while that value lives unchanged, so a
// temporary must not be passed when the pointer is kept.
const json* descriptor(const json& schemas, std::string_view name) {
  if (!schemas.is_array()) return nullptr;
  for (const auto& entry : schemas) {
    // Entries without a string name are skipped, so a malformed one leads to null at the end, not
    // to an exception.
    const auto found = entry.find("name");
    if (found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == name)
      return &entry;
  }
  return nullptr;
}

}  // namespace mcp::rfq::pricing
