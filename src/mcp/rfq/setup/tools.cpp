
/*
 * Describes and runs the tools with which a Make-setup run reads its market and stages a proposal.
 * `call` checks the tool name, the run kind, the setup and the arguments, in that order, before
 * any tool does work. Reads take an exchange snapshot and narrow it to the assets the setup may
 * use; staging decodes the arguments and passes them to the setup context. Both kinds of work are
 * awaited through the run's scope, and a successful staging raises the outcome flag shared with
 * the run's server.
 */
#include "mcp/rfq/setup/tools.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/adapter/agent_exchange.hpp"
#include "agent/rfq/setup/context.hpp"
#include "agent/runtime_control.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "mcp/context.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"


namespace mcp::rfq::setup {

namespace {

using nlohmann::json;
namespace staging = agent::rfq::setup;

// Advertises that no member is accepted; `call` enforces the same itself by comparing the
// arguments with an empty object.
json empty_object_schema() {
  return json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

json tool(std::string_view name, std::string_view description, json schema) {
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

const json& arguments_of(const json* arguments) {
  // Static because a reference to it is returned; a local object would be gone by the time the
  // caller reads it.
  static const json empty = json::object();
  return arguments ? *arguments : empty;
}

// The snapshot's offered assets that are among the run's Make assets (same asset, source and
// settlement) and allowed by its Make limits, in the snapshot's order.
std::vector<lane_b::take::TakeAsset> setup_assets(const exchange::ExchangeSnapshot& snapshot,
                                                  const staging::Context& setup) {
  std::vector<lane_b::take::TakeAsset> kept;
  const auto& allowed = setup.limits().allowed_assets;
  for (const auto& asset : *snapshot.take_assets) {
    // An asset has to pass both tests. If the snapshot offers A, B and C, the setup has B and C,
    // and the limits allow A and C, then just C is kept. The first test compares the whole
    // context, the second the asset name alone.
    const bool offered = std::ranges::any_of(
        setup.assets(), [&](const auto& make) { return make.context == asset.context; });
    if (offered && std::ranges::find(allowed, asset.context.asset) != allowed.end())
      kept.push_back(asset);
  }
  return kept;
}

// Puts the assets beside the capability and hard limits of the setup, so one read gives the agent
// the bounds its proposal has to respect.
json catalog_answer(const exchange::ExchangeSnapshot& snapshot, const staging::Context& setup) {
  json assets = json::array();
  for (const auto& asset : setup_assets(snapshot, setup)) assets.push_back(util::json::to_value(asset));
  return json{{"assets", std::move(assets)},
              {"capability", util::json::to_value(setup.capability())},
              {"hard_limits", util::json::to_value(setup.limits())}};
}

json market_answer(const exchange::ExchangeSnapshot& snapshot, const staging::Context& setup) {
  json rows = json::array();
  for (const auto& asset : setup_assets(snapshot, setup)) {
    const auto& symbol = asset.context.asset;
    // Price and feed status start as null and stay so when the snapshot has no entry for the
    // symbol; the row is still sent. With several entries for one symbol the first wins.
    json price = nullptr;
    for (const auto& entry : snapshot.prices) {
      if (entry.symbol == symbol) {
        price = util::json::to_value(entry);
        break;
      }
    }
    json feed = nullptr;
    for (const auto& entry : snapshot.feed_status) {
      if (entry.symbol == symbol) {
        feed = util::json::to_value(entry);
        break;
      }
    }
    rows.push_back({{"context", util::json::to_value(asset.context)},
                    {"feed_status", std::move(feed)},
                    {"price", std::move(price)}});
  }
  return rows;
}

// Takes the shared pointer by value so that the exchange stays alive in the coroutine's frame
// while the snapshot is awaited.
boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> read_snapshot(
    std::shared_ptr<agent::adapter::AgentExchange> exchange) {
  co_return co_await exchange->snapshot();
}

// The staging itself runs as one step of the run's scope, so a revocation and a staging exclude
// each other.
boost::asio::awaitable<util::Result<json>> stage_policy(std::shared_ptr<staging::Context> setup,
                                                        staging::Policy policy) {
  co_return setup->stage_policy(policy);
}

boost::asio::awaitable<util::Result<json>> stage_filters(std::shared_ptr<staging::Context> setup,
                                                         staging::Filters filters) {
  co_return setup->stage_filters(filters);
}

// Missing arguments are decoded as an empty object rather than refused here, so a record with
// required members fails in the decoder like any other incomplete input.
template <typename T>
util::Result<T> read_arguments(const util::json::ParsedText& text, const json* arguments) {
  if (arguments) return util::json::decode<T>(text, *arguments);
  return util::json::decode<T>(json::object());
}

}  // namespace

json schemas() {
  // The expiry bounds are in milliseconds: 900000 is 15 minutes and 2592000000 is 30 days. The
  // latter exceeds a signed 32-bit integer, hence the suffix. `call` does not consult these
  // schemas; it relies on decoding into `staging::Filters`, so a change here alone does not change
  // what is accepted.
  json filters{
      {"type", "object"},
      {"additionalProperties", false},
      {"required",
       {"assets", "allowCombinations", "blockKinds", "minExpiryMs", "maxExpiryMs", "maxPayoutUsd",
        "rfqsPerSecond"}},
      {"properties",
       {{"assets", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"allowCombinations", {{"type", "boolean"}}},
        {"blockKinds",
         {{"type", "array"},
          {"items",
           {{"enum",
             {"digital", "call_spread", "put_spread", "butterfly", "condor", "iron_condor",
              "capped_linear", "condition"}}}}}},
        {"minExpiryMs", {{"type", "integer"}, {"minimum", 900000}}},
        {"maxExpiryMs", {{"type", "integer"}, {"maximum", 2592000000ULL}}},
        {"maxPayoutUsd", {{"type", "string"}}},
        {"rfqsPerSecond", {{"type", "integer"}, {"minimum", 1}}}}}};
  // Wraps the filters with the setup id and revision they are meant for. `filters` is moved in, so
  // it has to be complete by now.
  json stage_filters_schema{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"setup_id", "revision", "filters"}},
      {"properties",
       {{"setup_id", {{"type", "integer"}, {"minimum", 1}}},
        {"revision", {{"type", "integer"}, {"minimum", 0}}},
        {"filters", std::move(filters)}}}};
  // The policy travels as text inside a JSON string, not as a nested object; the advertised length
  // limit counts the characters of that string.
  json stage_policy_schema{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"setup_id", "revision", "json"}},
      {"properties",
       {{"setup_id", {{"type", "integer"}, {"minimum", 1}}},
        {"revision", {{"type", "integer"}, {"minimum", 0}}},
        {"json", {{"type", "string"}, {"maxLength", 32768}}}}}};
  return json::array(
      {tool("get_catalog",
            "Read currently listed, human-allowed Make asset contexts and capability bounds.",
            empty_object_schema()),
       tool("get_market",
            "Read public current prices and feed status only. No account credentials or orders.",
            empty_object_schema()),
       tool("stage_subscription_filters",
            "Stage exactly one filter proposal for human review. Never apply, change handling "
            "mode, publish or trade.",
            std::move(stage_filters_schema)),
       tool("stage_policy_proposal",
            "Stage one closed policy/v1 JSON document for human review. No executable code, "
            "bounds grant, mode change or automatic activation.",
            std::move(stage_policy_schema))});
}

boost::asio::awaitable<util::Result<json>> call(std::shared_ptr<Context> context, std::string name,
                                                std::shared_ptr<const util::json::ParsedText> text,
                                                const json* arguments) {
  // 1–2. The tool set and the run kind.
  if (name != "get_market" && name != "get_catalog" && name != "stage_policy_proposal" &&
      name != "stage_subscription_filters")
    co_return util::fail(std::string(kOnlySetupTools));
  if (context->kind != kMakeSetup) co_return util::fail(std::string(kNotSetupCapability));
  // 3–4. The setup this run was started for, still current.
  std::shared_ptr<staging::Context> setup;
  {
    // The lock covers just the lookup and is released at the end of this block, also on the early
    // return. It must not be held across the `co_await`s below, where the coroutine may be
    // suspended for long or resume on another thread.
    std::lock_guard lock(context->controller->workflow_mutex());
    auto found = context->controller->workflow().make_setup(context->identifier);
    if (!found) co_return util::fail(std::string(kScopeEnded));
    setup = std::move(*found);
  }
  // A setup that is missing, has another id or has been revoked gives the same sentence as a
  // failed lookup, so the agent cannot tell these cases apart.
  if (!setup || setup->setup_id() != context->identifier || !setup->scope().is_active())
    co_return util::fail(std::string(kScopeEnded));
  // 5. No capability material anywhere in the arguments.
  const json& given = arguments_of(arguments);
  // Searches the serialized arguments as a whole, so the token is found in nested values and in
  // member names alike. It runs ahead of the branches and thus covers the read tools too.
  if (given.dump(-1, ' ', false, json::error_handler_t::replace).find(context->token) !=
      std::string::npos)
    co_return util::fail(std::string(kKeepCapabilityOut));

  // 6. By tool.
  if (name == "stage_policy_proposal" || name == "stage_subscription_filters") {
    // A placeholder, since a result needs some value; both branches below either overwrite it or
    // return.
    util::Result<json> staged = util::fail(std::string());
    if (name == "stage_policy_proposal") {
      auto policy = read_arguments<staging::Policy>(*text, arguments);
      if (!policy) co_return util::fail(std::string(kInvalidPolicy));
      // Decoding happens before the guarded step, so malformed arguments are refused without
      // reaching the setup context. The decoder's own message is replaced by the fixed sentence.
      staged = co_await context->scope.while_active(stage_policy(setup, std::move(*policy)));
    } else {
      auto filters = read_arguments<staging::Filters>(*text, arguments);
      if (!filters) co_return util::fail(std::string(kInvalidFilters));
      staged = co_await context->scope.while_active(stage_filters(setup, std::move(*filters)));
    }
    if (!staged) co_return util::fail(staged.error());
    // Set after the staging has succeeded; a refused proposal leaves the flag as it was, so the
    // run's owner does not count it as an outcome.
    context->outcome->exchange(true);
    co_return std::move(*staged);
  }
  // Absent arguments pass because `arguments_of` turned them into {}. An explicit null or
  // {"asset":"X"} is refused.
  if (given != json::object()) co_return util::fail(std::string(kEmptyObject));
  auto snapshot = co_await context->scope.while_active(read_snapshot(context->exchange));
  if (!snapshot) co_return util::fail(snapshot.error());
  // The name check at the top and the staging branch leave two possible names here, so whatever is
  // not "get_catalog" is "get_market".
  co_return name == "get_catalog" ? catalog_answer(*snapshot, *setup) : market_answer(*snapshot, *setup);
}

}  // namespace mcp::rfq::setup
