/*
 * Decides which tools a run may use and describes them to the agent. The run kind selects a list
 * of names, which filters one table of descriptors, while Take and Make setup runs get theirs from
 * their own modules. Descriptors of the sheet-changing tools can then be narrowed to the eligible
 * assets, which are found by matching an exchange snapshot against the user's hard limits. The
 * schemas are plain JSON built afresh on each call, so callers may change them freely.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/runtime_control.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "mcp/context.hpp"
#include "mcp/rfq/setup/tools.hpp"
#include "mcp/take/tools.hpp"

namespace mcp {

namespace {

using nlohmann::json;

// The one-line reason: no blank at either end, no control, C1 control, line or paragraph
// separator anywhere.
constexpr std::string_view kReasonPattern =
    "^[^\\s\\x00-\\x1f\\x7f-\\x9f\\u2028\\u2029](?:[^\\x00-\\x1f\\x7f-\\x9f\\u2028\\u2029]*"
    "[^\\s\\x00-\\x1f\\x7f-\\x9f\\u2028\\u2029])?$";

// Accepts an empty object and nothing else, for tools that take no input.
json read_schema() {
  return json{{"type", "object"}, {"additionalProperties", false}, {"properties", json::object()}};
}

// Every member is optional, but at least one must be given: {"edge":0.02} passes, while {} and
// {"vol":{}} do not. A volatility must be above 0 and at most 10.
json asset_change_schema() {
  json point{{"type", "number"}, {"exclusiveMinimum", 0}, {"maximum", 10}};
  json vol{{"type", "object"}, {"additionalProperties", false}, {"minProperties", 1},
           {"properties", json::object()}};
  for (const char* horizon : {"1m", "5m", "15m", "1h", "4h", "1d"}) vol["properties"][horizon] = point;
  return json{{"type", "object"},
              {"additionalProperties", false},
              {"minProperties", 1},
              {"properties",
               {{"vol", std::move(vol)},
                {"edge", {{"type", "number"}, {"minimum", 0}, {"maximum", 0.999}}},
                {"max_size",
                 {{"type", "integer"}, {"minimum", 1}, {"maximum", 9007199254740991ULL}}}}}};
}

// Asset names are not fixed here: "additionalProperties" applies the change schema to whatever
// symbol is used as a key. restrict_schemas later replaces this open form with a closed list.
json sheet_change_schema() {
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"assets", "reason"}},
      {"properties",
       {{"assets",
         {{"type", "object"}, {"minProperties", 1}, {"additionalProperties", asset_change_schema()}}},
        {"reason",
         {{"type", "string"}, {"minLength", 1}, {"maxLength", 140}, {"pattern", kReasonPattern}}}}}};
}

json descriptor(std::string_view name, std::string_view description, json schema) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// A conversation can read but gets neither sheet-changing tool. The default branch gives any kind
// not named above the full set, including "propose_sheet", so a new kind with fewer rights needs
// its own case.
std::vector<std::string> tools_for(std::uint64_t kind) {
  switch (kind) {
    case kConversation:
      return {"get_sheet_format", "get_catalog",  "get_mandate", "get_market",
              "get_my_sheet",     "get_my_fills", "get_pnl"};
    case kTakeCompile:
      return {"get_catalog", "get_market", "stage_take_draft"};
    case kMakeSetup:
      return {"get_catalog", "get_market", "stage_subscription_filters", "stage_policy_proposal"};
    default:
      return {"get_sheet_format", "get_catalog",  "get_mandate", "preview_sheet", "get_market",
              "get_my_sheet",     "get_my_fills", "get_pnl",     "propose_sheet"};
  }
}

// The names must match those in tools_for exactly, since tool_schemas_for selects by name and
// silently drops a descriptor that has no match.
json tool_schemas() {
  return json::array(
      {descriptor("get_sheet_format",
                  "Exact local sheet schema, validity rules, fee, app-owned renewal and where "
                  "updates go",
                  read_schema()),
       descriptor("get_catalog",
                  "Listed assets from the existing exchange catalog and supported sheet horizons; "
                  "no network fetch",
                  read_schema()),
       descriptor("get_mandate", "Human-applied standing mandate and user-owned hard limits (read only)",
                  read_schema()),
       descriptor("preview_sheet",
                  "Validate partial changes without submitting or changing the live sheet; return "
                  "a human-reviewable preview",
                  sheet_change_schema()),
       descriptor("get_market",
                  "Selected quote assets: prices, realized volatility and feed_status "
                  "(live/paused, D86); missing data is null",
                  read_schema()),
       descriptor("get_my_sheet",
                  "This API key's own live std-v1 sheet only (D89), filtered to selected quote assets",
                  read_schema()),
       descriptor("get_my_fills",
                  "Account recent executed fills with role (maker = your sheet was hit; requester "
                  "= the human took a trade), canonical fees/net premiums, open positions and "
                  "history availability",
                  read_schema()),
       descriptor("get_pnl",
                  "Your account equity-at-cost profit, excluding grants and affiliate earnings "
                  "(D90), no mark-to-market; recent fill fees reported separately",
                  read_schema()),
       descriptor("propose_sheet",
                  "Propose partial changes once per run. New assets need all fields. Required "
                  "trimmed one-line reason, 1\xe2\x80\x93"
                  "140 characters. Rejections can be corrected in the same run.",
                  sheet_change_schema())});
}

json tool_schemas_for(std::uint64_t kind) {
  // These two kinds must return before the filter: they also have a "get_catalog" and a
  // "get_market", and matching by name below would give them the sheet versions and lose their own
  // tools.
  if (kind == kTakeCompile) return take::schemas();
  if (kind == kMakeSetup) return rfq::setup::schemas();
  const auto names = tools_for(kind);
  json out = json::array();
  for (auto& entry : tool_schemas()) {
    // The name is copied out for the comparison before the entry is moved into the result. The
    // output keeps the order of the descriptor table.
    if (std::ranges::find(names, entry["name"].get<std::string>()) != names.end())
      out.push_back(std::move(entry));
  }
  return out;
}

// With BTC and ETH eligible, "assets" gets exactly those two properties, each with the full change
// schema, and any other key is refused. With none eligible, no "assets" value can satisfy both the
// closed list and its minimum of one property. Other tools pass through unchanged.
json restrict_schemas(json descriptors, const std::vector<std::string>& eligible) {
  if (!descriptors.is_array()) return descriptors;
  for (auto& entry : descriptors) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || (*name != "preview_sheet" && *name != "propose_sheet")) continue;
    json& assets = entry["inputSchema"]["properties"]["assets"];
    if (!assets.is_object()) assets = json::object();
    const auto change = assets.find("additionalProperties");
    // Copied before "additionalProperties" is overwritten with false below. Apply this once to
    // fresh descriptors: a second pass would copy that false and so forbid every symbol.
    const json value = change == assets.end() ? json(nullptr) : *change;
    json properties = json::object();
    for (const auto& symbol : eligible) properties[symbol] = value;
    assets["properties"] = std::move(properties);
    assets["additionalProperties"] = false;
  }
  return descriptors;
}

std::vector<std::string> eligible_assets(agent::RuntimeControl& controller,
                                         const exchange::ExchangeSnapshot& snapshot) {
  std::vector<std::string> allowed;
  {
    // The catalog update and the read of the limits share one lock, so no other holder of this
    // mutex can change the workflow between them. The allowed list is copied out and matched after
    // the lock is released.
    std::lock_guard lock(controller.workflow_mutex());
    auto& flow = controller.workflow();
    // A snapshot without a catalog is passed on as nullopt, which keeps "not known" apart from a
    // catalog that lists nothing.
    if (snapshot.catalog_assets) {
      flow.update_catalog(snapshot.symbols());
    } else {
      flow.update_catalog(std::nullopt);
    }
    allowed = flow.tool_state().hard_limits.allowed_assets;
  }
  // The result follows the order of the snapshot, not of the user's list, and an allowed symbol
  // that the snapshot does not list is left out.
  std::vector<std::string> eligible;
  for (const auto& symbol : snapshot.symbols())
    if (std::ranges::find(allowed, symbol) != allowed.end()) eligible.push_back(symbol);
  return eligible;
}

// With BTC, ETH and SOL listed and BTC and XRP allowed, the blocked list is ETH and SOL. XRP still
// appears under "allowed", because that list is repeated as given and not matched against the
// catalog.
json asset_visibility(const exchange::ExchangeSnapshot& snapshot,
                      const std::vector<std::string>& allowed) {
  const auto listed = snapshot.symbols();
  json blocked = json::array();
  for (const auto& symbol : listed)
    if (std::ranges::find(allowed, symbol) == allowed.end()) blocked.push_back(symbol);
  return json{{"listed", listed},
              {"allowed", allowed},
              {"blocked_by_your_limits", std::move(blocked)},
              {"asset_authority", "Only the user can allow assets in Settings, Markets."}};
}

}  // namespace mcp
