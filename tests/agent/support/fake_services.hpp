#pragma once

// Test stand-ins for the subsystems around the agent runtime and its tool server: the agent
// controller, the workflow (with answers the tests set for the tool server's questions), a Take
// compile with its validator, and a recording exchange adapter.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/adapter/agent_exchange.hpp"
#include "agent/rfq/setup/context.hpp"
#include "agent/runtime_control.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/compile/context.hpp"
#include "lane_b/compile/validator.hpp"

namespace agent_test {

// A validator that answers from what the test set: a snapshot (or its refusal) and one candidate
// per staged draft (or a refusal); it records the drafts it validated.
class FakeValidator final : public lane_b::compile::Validator {
 public:
  exchange::ExchangeSnapshot market;
  std::optional<std::string> snapshot_refusal;
  std::optional<std::string> refusal;
  std::vector<exchange::custom::Structure> validated;

  boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() override {
    if (snapshot_refusal) co_return util::fail(*snapshot_refusal);
    co_return market;
  }
  boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> validate(
      exchange::custom::Structure structure, exchange::custom::Side side, std::uint64_t window,
      std::optional<std::string> limit) override {
    if (refusal) co_return util::fail(*refusal);
    validated.push_back(structure);
    exchange::custom::IntentCandidate candidate;
    candidate.side = side;
    candidate.quote_window_s = window;
    candidate.limit_premium_usd = std::move(limit);
    candidate.echo = "staged";
    co_return candidate;
  }
};

// A Take compile of draft "draft-1" at revision 1 whose validator is a fake the test sets.
class FakeCompile final : public lane_b::compile::Context {
 public:
  explicit FakeCompile(std::uint64_t number = 1,
                       std::shared_ptr<FakeValidator> validator = std::make_shared<FakeValidator>())
      : Context(number, "draft-1", 1, "BTC stays above 60k", {}, 0, validator), checks(*validator) {}
  FakeValidator& checks;
};

class FakeWorkflow final : public agent::workflow::Workflow {
 public:
  bool withdrawal_state_unavailable = false;
  bool asset_settings_ok = true;
  bool mandate = true;
  std::set<std::uint64_t> replies;  // turns with a recorded reply
  nlohmann::json context = nlohmann::json::object();
  std::vector<std::pair<std::uint64_t, std::string>> plan;
  std::vector<std::tuple<agent::Intent, std::uint64_t, agent::runner::Outcome>> finished;
  std::shared_ptr<FakeCompile> compile = std::make_shared<FakeCompile>();
  std::shared_ptr<agent::rfq::setup::Context> setup =
      agent::rfq::setup::Context::create(1, true, "A policy", {}, {}, {});

  // What the agent control asks; the runtime's tests use none of it.
  nlohmann::json snapshot(std::uint64_t) const override { return nullptr; }
  void update_catalog(std::optional<std::vector<std::string>> symbols) override {
    listed = std::move(symbols);
  }
  std::vector<std::string> effective_assets() const override { return {}; }
  bool bind(std::string_view, bool) override { return false; }
  util::Status import_legacy_assets(const std::vector<std::string>&) override { return {}; }
  std::optional<std::string> migration_error() const override { return std::nullopt; }
  void set_migration_error(std::string) override {}
  std::uint64_t withdrawal_revision() const override { return 0; }
  std::set<std::string> withdrawn_assets() const override { return {}; }
  agent::workflow::HardLimits resolved_limits() const override { return {}; }
  util::Result<agent::workflow::chat_withdrawal::WithdrawalProposal> withdrawal_proposal(
      std::uint64_t, std::string_view) const override {
    return util::fail("not used");
  }
  util::Result<agent::workflow::chat_withdrawal::WithdrawalProposal> consume_withdrawal_proposal(
      std::uint64_t, std::string_view) override {
    return util::fail("not used");
  }
  util::Status withdraw_assets(const std::vector<std::string>&) override { return util::fail("not used"); }
  util::Status reenable_asset(std::string_view) override { return util::fail("not used"); }
  util::Result<std::uint64_t> start_turn(std::string_view) override { return 1; }
  util::Result<std::uint64_t> preview(std::string_view) override { return 1; }
  util::Status apply(std::uint64_t, std::uint64_t, const core::AppSnapshot&) override { return {}; }
  std::shared_ptr<lane_b::compile::Context> replace_take_compile(
      std::shared_ptr<lane_b::compile::Context> context) override {
    return context;
  }
  std::shared_ptr<agent::rfq::setup::Context> replace_make_setup(
      std::shared_ptr<agent::rfq::setup::Context> context) override {
    return context;
  }
  std::optional<std::uint64_t> active_conversation() const override { return std::nullopt; }
  std::optional<agent::configuration::Selection> active_selection() const override {
    return std::nullopt;
  }
  util::Status set_selection(std::uint64_t, const agent::configuration::Selection&) override {
    return {};
  }
  void set_default_selection(std::optional<agent::configuration::Selection>) override {}

  bool withdrawal_unavailable() const override { return withdrawal_state_unavailable; }
  bool asset_settings_readable() const override { return asset_settings_ok; }
  bool has_standing_mandate() const override { return mandate; }
  bool ready = true;
  bool live_ready() const override { return ready; }
  bool has_reply(std::uint64_t turn_id) const override { return replies.contains(turn_id); }
  nlohmann::json prompt_context(const agent::Settings&) const override { return context; }
  void plan_text(std::uint64_t turn_id, std::string_view text) override {
    plan.emplace_back(turn_id, text);
  }
  void finish(agent::RunIntent intent, agent::runner::Outcome outcome) override {
    finished.emplace_back(intent.kind, intent.id, outcome);
  }
  bool compile_lookup_by_number = false;  // refuse a compile of another number
  util::Result<std::shared_ptr<lane_b::compile::Context>> take_compile(std::uint64_t number) override {
    if (compile_lookup_by_number && compile->number() != number) return util::fail("Take draft scope ended");
    return compile;
  }
  util::Result<std::shared_ptr<agent::rfq::setup::Context>> make_setup(std::uint64_t) override {
    return setup;
  }

  // The tool server's questions, answered from what the test set. A proposal is read loosely
  // ({"assets":{symbol:{"vol":{…},"edge","max_size"}},"reason"}) and becomes a preview row per
  // asset; each step can be made to refuse.
  agent::workflow::ToolState state;
  std::optional<std::vector<std::string>> listed;  // what the last catalog update said
  std::optional<std::string> parse_refusal, validate_refusal, preview_refusal, effective_refusal;
  std::optional<agent::workflow::Preview> approved_plan;  // none: "Preview unavailable"
  util::Result<nlohmann::json> pnl_view = nlohmann::json{{"account", "pnl"}};
  util::Result<nlohmann::json> fills_view = nlohmann::json{{"fills", nlohmann::json::array()}};
  std::vector<std::pair<std::uint64_t, agent::workflow::Preview>> previews;
  mutable std::vector<std::vector<std::string>> selected_seen;

  agent::workflow::ToolState tool_state() const override { return state; }
  util::Result<agent::proposal::Proposal> parse_proposal(const nlohmann::json& arguments) const override {
    if (parse_refusal) return util::fail(*parse_refusal);
    agent::proposal::Proposal proposal;
    if (!arguments.is_object()) return proposal;
    if (arguments.contains("reason") && arguments["reason"].is_string())
      proposal.reason = arguments["reason"].get<std::string>();
    if (arguments.contains("assets") && arguments["assets"].is_object()) {
      for (const auto& [symbol, patch] : arguments["assets"].items()) {
        agent::proposal::AssetPatch row;
        if (patch.contains("edge") && patch["edge"].is_number()) row.edge = patch["edge"].get<double>();
        if (patch.contains("max_size") && patch["max_size"].is_number_unsigned())
          row.max_size = patch["max_size"].get<std::uint64_t>();
        if (patch.contains("vol") && patch["vol"].is_object())
          row.vol = patch["vol"].get<std::map<std::string, double>>();
        proposal.assets[symbol] = row;
      }
    }
    return proposal;
  }
  util::Result<agent::workflow::Preview> validate_preview(
      agent::proposal::Proposal proposal, const std::vector<std::string>& selected,
      const exchange::ExchangeSnapshot&, const agent::workflow::HardLimits&, std::uint64_t generation,
      std::uint64_t revision, const std::optional<maker_risk::Policy>&) const override {
    selected_seen.push_back(selected);
    if (validate_refusal) return util::fail(*validate_refusal);
    agent::workflow::Preview preview;
    static const std::array<const char*, 6> horizons = {"1m", "5m", "15m", "1h", "4h", "1d"};
    for (const auto& [symbol, patch] : proposal.assets) {
      agent::workflow::PreviewAsset row{symbol, {}, patch.edge.value_or(0), patch.max_size.value_or(0)};
      for (std::size_t i = 0; i < 6; ++i)
        if (patch.vol && patch.vol->contains(horizons[i])) row.vol[i] = patch.vol->at(horizons[i]);
      preview.assets.push_back(row);
    }
    preview.reason = proposal.reason;
    preview.fingerprint = generation;
    preview.revision = revision;
    return preview;
  }
  util::Status set_preview(std::uint64_t turn, agent::workflow::Preview preview) override {
    if (preview_refusal) return util::fail(*preview_refusal);
    previews.emplace_back(turn, std::move(preview));
    return {};
  }
  util::Result<agent::workflow::Preview> approved(std::uint64_t) const override {
    if (!approved_plan) return util::fail("Preview unavailable");
    return *approved_plan;
  }
  util::Result<agent::proposal::Proposal> with_effective(agent::proposal::Proposal proposal,
                                                         const agent::workflow::Preview&) const override {
    if (effective_refusal) return util::fail(*effective_refusal);
    return proposal;
  }
  util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot&) const override { return pnl_view; }
  util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot&) const override {
    return fills_view;
  }
};

class FakeControl final : public agent::RuntimeControl {
 public:
  std::optional<agent::detection::DetectedCli> detected;
  std::shared_ptr<agent::console::LockedConsole> shared_console =
      std::make_shared<agent::console::LockedConsole>();
  std::shared_ptr<agent::process::ProcessGroups> groups =
      std::make_shared<agent::process::ProcessGroups>();
  std::mutex mutex;
  FakeWorkflow flow;
  util::async::Watch<agent::Settings> settings{agent::Settings{}};
  util::async::Watch<std::optional<agent::workflow::QueuedRun>> queue{std::nullopt};
  std::mutex status_lock;
  agent::Status run_status;
  std::vector<agent::detection::CliKind> auth_failures;
  std::vector<std::string> account_auth_failures;
  std::vector<agent::detection::DetectedCli> detection;

  util::async::Watch<agent::Settings>::Receiver subscribe_settings() override {
    return settings.subscribe();
  }
  util::async::Watch<std::optional<agent::workflow::QueuedRun>>::Receiver subscribe_queue() override {
    return queue.subscribe();
  }
  std::mutex& status_mutex() override { return status_lock; }
  agent::Status& status() override { return run_status; }
  void update_detection_mode(std::vector<agent::detection::DetectedCli> list, bool) override {
    detection = std::move(list);
  }
  boost::asio::awaitable<void> refresh_account_detection() override { co_return; }
  void authentication_failed(agent::detection::CliKind kind) override { auth_failures.push_back(kind); }
  std::vector<agent::detection::CliKind> recovered;
  void authentication_recovered(agent::detection::CliKind kind) override { recovered.push_back(kind); }

  void change(const std::function<void(agent::Settings&)>& edit) override {
    auto next = *settings.borrow();
    edit(next);
    ++next.generation;
    if (next.testing || next.paused || !next.enabled) {
      groups->pause();
    } else {
      groups->resume();
    }
    settings.send(next);
  }
  bool permit_free = true;
  bool try_take_setup_permit() override { return std::exchange(permit_free, false); }
  void give_setup_permit() override { permit_free = true; }
  bool notice = true;
  bool notice_accepted() override { return notice; }
  bool in_progress = false;
  bool run_in_progress() override { return in_progress; }
  std::mutex detection_lock;
  std::mutex& detection_mutex() override { return detection_lock; }
  std::vector<agent::detection::DetectedCli>& detected_programs() override { return detection; }
  bool reconnect_mark = false;
  bool reconnect_allowed = true;
  bool take_reconnect_mark() override { return !std::exchange(reconnect_mark, true); }
  bool can_reconnect(const agent::detection::DetectedCli&) override { return reconnect_allowed; }
  std::vector<std::pair<agent::detection::DetectedCli, bool>> remembered;
  void remember_account(std::string_view, const agent::detection::DetectedCli& record,
                        bool succeeded) override {
    remembered.emplace_back(record, succeeded);
  }
  std::vector<agent::SetupStage> stages;
  void set_setup(agent::detection::CliKind, agent::SetupStage stage) override { stages.push_back(stage); }
  int restored = 0;
  void restore_configured_agent() override { ++restored; }
  nlohmann::json snapshot() override {
    nlohmann::json clis = nlohmann::json::array();
    for (const auto& cli : detection) clis.push_back(cli.message);
    return {{"clis", clis}};
  }
  void account_authentication_failed(const std::string& id,
                                     const agent::detection::DetectedCli&) override {
    account_auth_failures.push_back(id);
  }

  agent::Settings settings_for_intent(const agent::Settings& run) override {
    auto settings = run;
    if (detected) settings.cli = detected;
    return settings;
  }
  std::shared_ptr<agent::console::LockedConsole> console() override { return shared_console; }
  std::shared_ptr<agent::process::ProcessGroups> run_groups() override { return groups; }
  std::shared_ptr<agent::process::ProcessGroups> setup_groups() override { return groups; }
  std::mutex& workflow_mutex() override { return mutex; }
  agent::workflow::Workflow& workflow() override { return flow; }
  // Scopes for runs started at the current generation while the agent runs.
  util::Result<agent::run_scope::RunScope> start_run(std::uint64_t generation) override {
    const auto now = settings.borrow();
    if (now->generation != generation || now->paused || !now->enabled)
      return util::fail("Agent run is no longer active");
    return agent::run_scope::RunScope(generation);
  }
  util::Result<agent::run_scope::RunScope> start_take_run(std::uint64_t generation) override {
    return start_run(generation);
  }
};

class FakeExchange final : public agent::adapter::AgentExchange {
 public:
  bool fail = false;
  exchange::ExchangeSnapshot market;
  std::optional<std::string> submit_refusal;
  std::atomic<int> refused_submissions{0};  // how many of the next submissions are refused
  // How long a snapshot read and a submission take.
  std::chrono::milliseconds snapshot_delay{0};
  std::chrono::milliseconds submit_delay{0};
  std::atomic<int> snapshots{0};
  boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() override {
    ++snapshots;
    co_await wait(snapshot_delay);
    if (fail) co_return util::fail("exchange down");
    co_return market;
  }
  // A recording adapter: every proposal it is given is accepted and kept.
  std::shared_ptr<std::vector<agent::proposal::Proposal>> submitted =
      std::make_shared<std::vector<agent::proposal::Proposal>>();
  boost::asio::awaitable<util::Result<agent::adapter::SubmitResult>> submit(
      agent::proposal::Proposal proposal, const agent::run_scope::RunScope&) override {
    co_await wait(submit_delay);
    if (submit_refusal && refused_submissions.fetch_sub(1) > 0) co_return util::fail(*submit_refusal);
    agent::adapter::SubmitResult result;
    for (const auto& [symbol, patch] : proposal.assets) result.changed.push_back(symbol);
    submitted->push_back(std::move(proposal));
    co_return result;
  }

 private:
  static boost::asio::awaitable<void> wait(std::chrono::milliseconds delay) {
    if (delay.count() == 0) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace agent_test
