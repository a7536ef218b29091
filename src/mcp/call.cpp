// The tool calls of an ordinary agent run: the checks every call passes, the seven read tools of
// the sheet runs and their two write tools; Take compile and Make setup runs go to their own tools.

#include <algorithm>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/adapter/agent_exchange.hpp"
#include "agent/runtime_control.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "mcp/context.hpp"
#include "mcp/maker_risk/views.hpp"
#include "mcp/rfq/setup/tools.hpp"
#include "mcp/server.hpp"
#include "mcp/take/tools.hpp"
#include "mcp/tools.hpp"
#include "util/json/json.hpp"
#include "util/json/parsed_text.hpp"


namespace mcp {

namespace {

using nlohmann::json;

constexpr std::string_view kNoLongerActive = "Agent run is no longer active";
constexpr std::string_view kNameRequired = "Tool name required";
constexpr std::string_view kEmptyObject = "This tool takes an empty object";
constexpr std::string_view kUnknownTool = "Unknown tool";
constexpr std::string_view kReadOnly =
    "Conversation is read-only. Press Preview plan to build a plan, then Apply plan to submit.";
constexpr std::string_view kPreviewOnly =
    "Chat is preview-only. Only the human Apply plan action can start a live run";
constexpr std::string_view kAlreadyAccepted =
    "propose_sheet or preview_sheet already accepted for this run";
constexpr std::string_view kKeepCapabilityOut = "Keep capability material out of sheet proposals";
constexpr std::string_view kApplyMismatch =
    "Apply must match the human-approved preview parameters exactly";
// Reported as model by the sheet format, the agent's sheet and the preview answer, so the three
// agree.
constexpr std::string_view kModel = "std-v1";
constexpr std::uint64_t kTtl = 12;

// The same six names in the same order as kHorizons in my_sheet; change both together.
json horizons() { return json::array({"1m", "5m", "15m", "1h", "4h", "1d"}); }

// JSON has no NaN or infinity, so such a value is given as null and the key stays present.
json finite(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

bool eligible_symbol(const std::vector<std::string>& eligible, const std::string& symbol) {
  return std::ranges::find(eligible, symbol) != eligible.end();
}

// A key already in the answer is overwritten by the one from visibility.
void merge(json& answer, const json& visibility) {
  for (const auto& [key, value] : visibility.items()) answer[key] = value;
}

// Takes the input schema from the tool list itself, narrowed to the eligible assets, so this guide
// follows the schema of propose_sheet when that changes. Without such an entry the schema is null.
json sheet_format(const std::vector<std::string>& eligible) {
  json schema = nullptr;
  for (const auto& entry : restrict_schemas(tool_schemas(), eligible)) {
    if (entry.value("name", "") != "propose_sheet") continue;
    if (const auto found = entry.find("inputSchema"); found != entry.end()) schema = *found;
    break;
  }
  // The fee formula worked through: 620 thousandths at size 10 is a premium of 6.20 USD, and 1% of
  // it is 62000 micro-USD, or 620 times 10 times 10.
  return json{
      {"horizons", horizons()},
      {"input_schema", std::move(schema)},
      {"maker_fee",
       "1% of premium: price_thousandths \xc3\x97 size \xc3\x97 10 micro-USD. Edge should cover "
       "the fee; fills/PnL report canonical amounts."},
      {"model", kModel},
      {"renewal", "The app owns TTL, heartbeats and renewal. Agents never renew directly."},
      {"ttl_s", kTtl},
      {"validity",
       {{"edge", "[0,0.999]"},
        {"first_asset", "All six vol points, edge and max_size required"},
        {"max_size", {{"integer", true}, {"max", 9007199254740991ULL}, {"min", 1}}},
        {"rounding",
         "No silent rounding or clamping; invalid values are rejected. Partial patches merge "
         "against your current sheet, then all validity and human hard limits are checked."},
        {"vol",
         "Annualized (0,10], total variance nondecreasing over horizon; corrections ceil to 4 "
         "decimals in error guidance"}}},
      {"where",
       "propose_sheet updates/replaces your live std-v1 sheet through the app (PUT /v1/sheet), "
       "creating exchange version N+1 for changed parameters. The app renews it; STOP pulls it. "
       "preview_sheet validates without pushing. Never connect to a remote exchange MCP or request "
       "the exchange key."}};
}

json catalog(const exchange::ExchangeSnapshot& snapshot, const std::vector<std::string>& eligible,
             const json& visibility) {
  // Lists the whole catalog with an allowed flag per asset, while "assets" names just the eligible
  // ones. A snapshot without a catalog gives an empty list.
  json details = json::array();
  if (snapshot.catalog_assets) {
    for (const auto& asset : *snapshot.catalog_assets) {
      json entry = util::json::to_value(asset);
      entry["allowed"] = eligible_symbol(eligible, asset.symbol);
      details.push_back(std::move(entry));
    }
  }
  json answer{{"asset_details", std::move(details)},
              {"assets", eligible},
              {"available", !eligible.empty()},
              {"sheet_horizons", horizons()},
              {"source", "existing exchange catalog; no extra request"}};
  merge(answer, visibility);
  return answer;
}

json mandate(const agent::workflow::ToolState& state, const std::vector<std::string>& eligible,
             const json& visibility) {
  // Works on a copy, so narrowing the limits to the run's assets changes what the agent reads and
  // not the workflow state.
  agent::workflow::HardLimits narrowed = state.hard_limits;
  std::erase_if(narrowed.allowed_assets,
                [&](const std::string& symbol) { return !eligible_symbol(eligible, symbol); });
  std::erase_if(narrowed.max_sizes,
                [&](const auto& entry) { return !eligible_symbol(eligible, entry.first); });
  // A missing risk policy is replaced by a default one for the report, and the last argument of
  // policy() tells it whether the state carries an error. The error text is also put in the
  // answer, so the agent can see why limits look unusual.
  json answer{
      {"authority", "Only the user can change limits or Apply a mandate"},
      {"hard_limits", util::json::to_value(narrowed)},
      {"maker_risk",
       maker_risk::policy(state.maker_risk.value_or(::maker_risk::Policy{}), eligible, !state.error)},
      {"mandate", state.mandate ? json{{"text", state.mandate->text}, {"version", state.mandate->version}}
                                : json(nullptr)},
      {"state_error", state.error ? json(*state.error) : json(nullptr)},
      {"withdrawal_rule",
       "Only a human Re-enable or Apply plan can re-enable; live/scheduled proposals must skip "
       "withdrawn assets"},
      {"withdrawn_by_you", state.withdrawn}};
  merge(answer, visibility);
  return answer;
}

// One row per eligible asset, in their order. An asset with no feed, price or volatility still
// gets its row, with null in the empty places, and the first entry for a symbol wins.
json market(const exchange::ExchangeSnapshot& snapshot, const std::vector<std::string>& eligible) {
  json rows = json::array();
  for (const auto& symbol : eligible) {
    json feed = nullptr;
    for (const auto& entry : snapshot.feed_status) {
      if (entry.symbol == symbol) {
        feed = util::json::to_value(entry);
        break;
      }
    }
    json price = nullptr;
    for (const auto& entry : snapshot.prices) {
      if (entry.symbol == symbol) {
        price = entry.price;
        break;
      }
    }
    json vol = nullptr;
    for (const auto& entry : snapshot.realized_vol) {
      if (entry.symbol == symbol) {
        // A volatility that is not finite reads the same as one that is absent.
        vol = finite(entry.value);
        break;
      }
    }
    rows.push_back({{"feed_status", std::move(feed)},
                    {"price", std::move(price)},
                    {"realized_vol", std::move(vol)},
                    {"symbol", symbol}});
  }
  return rows;
}

json my_sheet(const exchange::ExchangeSnapshot& snapshot, const std::vector<std::string>& eligible) {
  // Position i here labels row.vol[i]; reordering either would put volatilities under the wrong
  // horizon.
  static constexpr std::array<const char*, 6> kHorizons = {"1m", "5m", "15m", "1h", "4h", "1d"};
  json assets = json::object();
  for (const auto& row : snapshot.sheets) {
    // A sheet on an asset the run may not use is left out without a note.
    if (!eligible_symbol(eligible, row.symbol)) continue;
    json vol = json::object();
    for (std::size_t i = 0; i < kHorizons.size(); ++i) vol[kHorizons[i]] = finite(row.vol[i]);
    assets[row.symbol] = json{{"edge", finite(row.edge)}, {"max_size", row.size}, {"vol", std::move(vol)}};
  }
  return json{{"assets", std::move(assets)}, {"model", kModel}, {"ttl_s", kTtl}};
}

agent::workflow::ToolState tool_state(agent::RuntimeControl& controller) {
  // The state is returned by value, so callers go on using it after the lock is released. Callers
  // in this file do not hold the workflow mutex when they come here.
  std::lock_guard lock(controller.workflow_mutex());
  return controller.workflow().tool_state();
}

// Records a preview run's preview on its chat turn, as one step of the run's scope.
boost::asio::awaitable<util::Result<bool>> record_preview(std::shared_ptr<Context> context,
                                                          agent::workflow::Preview preview) {
  // There is no co_await below, so the mutex is not held across a suspension.
  std::lock_guard lock(context->controller->workflow_mutex());
  auto recorded = context->controller->workflow().set_preview(context->identifier, std::move(preview));
  if (!recorded) co_return util::fail(recorded.error());
  co_return true;
}

// "preview_sheet" and "propose_sheet" of a sheet run.
boost::asio::awaitable<util::Result<json>> write_tool(std::shared_ptr<Context> context,
                                                      std::string name, const json& arguments,
                                                      agent::Settings settings) {
  // The checks run from cheap to costly: the kind of run, the write lock, the arguments, then the
  // exchange. Each failure returns at once, before anything is recorded or submitted.
  const bool propose = name == "propose_sheet";
  // 1–2. Who may call which.
  if (context->kind == kConversation) co_return util::fail(std::string(kReadOnly));
  // A preview run is left with preview_sheet alone; the remaining kinds of sheet run may use both
  // tools.
  if (propose && context->kind == kPreview) co_return util::fail(std::string(kPreviewOnly));
  // 3–4. One write at a time, and one accepted write per run.
  const auto guard = co_await context->write_lock.lock();
  // Tested under the write lock, so a second call that waited sees the flag set by the first.
  // Outside preview runs preview_sheet stays open after an accepted submission, since it records
  // nothing there.
  if (context->accepted && (propose || context->kind == kPreview))
    co_return util::fail(std::string(kAlreadyAccepted));
  // 5. No capability material anywhere in the arguments.
  if (arguments.dump(-1, ' ', false, json::error_handler_t::replace).find(context->token) !=
      std::string::npos)
    co_return util::fail(std::string(kKeepCapabilityOut));
  auto& controller = *context->controller;
  // 6. The proposal.
  util::Result<agent::proposal::Proposal> proposal = util::fail(std::string());
  {
    // The block releases the mutex before the snapshot is awaited below.
    std::lock_guard lock(controller.workflow_mutex());
    proposal = controller.workflow().parse_proposal(arguments);
  }
  if (!proposal) co_return util::fail(proposal.error());
  // 7–8. The exchange and the workflow as they are now.
  auto snapshot = co_await context->exchange->snapshot();
  if (!snapshot) co_return util::fail(snapshot.error());
  // Read after the wait for the snapshot, so limits changed in the meantime are the ones applied.
  const auto state = tool_state(controller);
  if (state.error) co_return util::fail(*state.error);
  // 9. The preview.
  util::Result<agent::workflow::Preview> preview = util::fail(std::string());
  {
    // The mutex was free since the state was read, so the limits, revision and risk policy passed
    // on all come from that one copy, not from separate reads.
    std::lock_guard lock(controller.workflow_mutex());
    preview = controller.workflow().validate_preview(*proposal, settings.assets, *snapshot,
                                                     state.hard_limits, settings.generation,
                                                     state.revision, state.maker_risk);
  }
  if (!preview) co_return util::fail(preview.error());

  // 10. A preview is recorded only in a preview run.
  if (!propose) {
    // In other kinds of run the preview is just returned: accepted stays unset, and propose_sheet
    // can still follow.
    if (context->kind == kPreview) {
      // The recording runs through the run's scope, and accepted is set only once it has
      // succeeded. After a failure the run can preview again.
      auto recorded = co_await context->scope.while_active(record_preview(context, *preview));
      if (!recorded) co_return util::fail(recorded.error());
      context->accepted = true;
      context->outcome->exchange(true);
    }
    co_return json{{"model", kModel}, {"preview", preview->to_json()}, {"submitted", false}, {"ttl_s", kTtl}};
  }

  // 11. A submission; an apply run submits exactly the plan the user approved.
  util::Result<agent::proposal::Proposal> effective = util::fail(std::string());
  {
    // One lock covers both the comparison with the approved plan and the building of the effective
    // proposal, so the plan cannot change between them through code that takes this mutex.
    std::lock_guard lock(controller.workflow_mutex());
    auto& flow = controller.workflow();
    if (context->kind == kApply) {
      auto approved = flow.approved(context->identifier);
      if (!approved) co_return util::fail(approved.error());
      // The resulting assets must match in every case. The proposed ones are compared only when
      // the preview has some, so a preview with an empty list passes on equal assets alone.
      if (approved->assets != preview->assets ||
          (!preview->proposed_assets.empty() && approved->proposed_assets != preview->proposed_assets))
        co_return util::fail(std::string(kApplyMismatch));
    }
    // Moves the proposal out, so this has to be its last use; the preview was derived from it
    // earlier.
    effective = flow.with_effective(std::move(*proposal), *preview);
  }
  if (!effective) co_return util::fail(effective.error());
  // The workflow mutex is free during this wait, but the write lock is still held, so no other
  // write of this context can overlap the submission.
  auto submitted = co_await context->exchange->submit(std::move(*effective), context->scope);
  if (!submitted) co_return util::fail(submitted.error());
  // Set after success only; a failed submission leaves the run free to propose again.
  context->accepted = true;
  context->outcome->exchange(true);
  co_return util::json::to_value(*submitted);
}

}  // namespace

// Sorts a call by kind of run first, then by tool. params is a plain pointer, and the arguments
// refer into it across several waits, so the caller must keep it alive until the coroutine
// finishes.
boost::asio::awaitable<util::Result<json>> call_inner(std::shared_ptr<Context> context,
                                                      std::shared_ptr<const util::json::ParsedText> text,
                                                      const json* params) {
  // 1. The run is still the current one.
  const agent::Settings settings = *context->controller->subscribe_settings().borrow();
  // A changed generation means the settings have moved on from those the run started with.
  // Disabled or paused settings stop it as well. The write tools go on with this same copy, so one
  // call works with one set of assets.
  if (settings.generation != context->scope.generation || !settings.enabled || settings.paused)
    co_return util::fail(std::string(kNoLongerActive));
  // 2. The arguments: the member, whatever it holds, or an empty object.
  static const json kEmpty = json::object();
  // A null pointer means the member is absent. The take and setup tools receive that distinction,
  // while sheet tools see an empty object instead. An explicit JSON null is present, so a read
  // tool refuses it.
  const json* arguments = nullptr;
  const json* name = nullptr;
  if (params && params->is_object()) {
    if (const auto found = params->find("arguments"); found != params->end()) arguments = &*found;
    if (const auto found = params->find("name"); found != params->end()) name = &*found;
  }
  const json& given = arguments ? *arguments : kEmpty;
  // 3. Take compile and Make setup runs.
  if (!is_sheet_kind(context->kind)) {
    // A missing name, or one that is not a string, is passed on as an empty string, so those tools
    // give their own answer to it.
    std::string tool = name && name->is_string() ? name->get<std::string>() : std::string();
    if (context->kind == kTakeCompile)
      co_return co_await take::call(context, std::move(tool), text, arguments);
    co_return co_await rfq::setup::call(context, std::move(tool), text, arguments);
  }
  // 4–5. The name; the write tools.
  if (!name || !name->is_string()) co_return util::fail(std::string(kNameRequired));
  const std::string tool = name->get<std::string>();
  // Writes leave before the snapshot below because write_tool takes its own, after waiting for the
  // write lock.
  if (tool == "propose_sheet" || tool == "preview_sheet")
    co_return co_await write_tool(context, tool, given, settings);
  // 6–8. A read: no arguments, the exchange as it is now, the run's assets.
  if (given != kEmpty) co_return util::fail(std::string(kEmptyObject));
  auto snapshot = co_await context->exchange->snapshot();
  if (!snapshot) co_return util::fail(snapshot.error());
  auto& controller = *context->controller;
  // The eligible assets come from the same snapshot as the answer, so the asset list and the data
  // describe one moment.
  const auto eligible = eligible_assets(controller, *snapshot);
  const auto visibility = asset_visibility(*snapshot, eligible);
  // 9. The tool.
  if (tool == "get_pnl") {
    std::lock_guard lock(controller.workflow_mutex());
    co_return controller.workflow().pnl(*snapshot);
  }
  if (tool == "get_market") co_return market(*snapshot, eligible);
  if (tool == "get_mandate") co_return mandate(tool_state(controller), eligible, visibility);
  if (tool == "get_catalog") co_return catalog(*snapshot, eligible, visibility);
  if (tool == "get_my_sheet") co_return my_sheet(*snapshot, eligible);
  if (tool == "get_my_fills") {
    util::Result<json> view = util::fail(std::string());
    agent::workflow::ToolState state;
    {
      // State and fills are read under one lock, so the risk figures added below match the fills.
      // tool_state() is called on the workflow directly, as the helper of that name would take the
      // mutex a second time.
      std::lock_guard lock(controller.workflow_mutex());
      state = controller.workflow().tool_state();
      view = controller.workflow().my_fills(*snapshot);
    }
    if (!view) co_return util::fail(view.error());
    (*view)["maker_risk"] = maker_risk::utilization(
        *snapshot, state.maker_risk.value_or(::maker_risk::Policy{}), eligible, !state.error);
    co_return std::move(*view);
  }
  if (tool == "get_sheet_format") co_return sheet_format(eligible);
  // Reached after the argument check and the snapshot, so an unknown tool called with arguments is
  // told about the empty object first.
  co_return util::fail(std::string(kUnknownTool));
}

}  // namespace mcp
