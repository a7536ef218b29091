#pragma once

// Test stand-ins for the subsystems around the agent runtime: the agent controller, the workflow,
// the exchange adapter and the turn's tool server (a real HTTP server on 127.0.0.1 that the fake
// agent programs call).

#include <atomic>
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
#include "mcp/server.hpp"

namespace agent_test {

class FakeCompile final : public lane_b::compile::Context {
 public:
  agent::run_scope::RunScope run_scope{0};
  bool ended = false;
  util::Status started() override {
    if (ended) return util::fail("Take draft scope ended");
    return {};
  }
  const agent::run_scope::RunScope& scope() const override { return run_scope; }
  std::uint64_t compile_number = 1;
  std::uint64_t number() const override { return compile_number; }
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
  void update_catalog(std::optional<std::vector<std::string>>) override {}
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
  util::Result<std::shared_ptr<lane_b::compile::Context>> take_compile(std::uint64_t) override {
    return compile;
  }
  util::Result<std::shared_ptr<agent::rfq::setup::Context>> make_setup(std::uint64_t) override {
    return setup;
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
};

class FakeExchange final : public agent::adapter::AgentExchange {
 public:
  bool fail = false;
  boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> snapshot() override {
    if (fail) co_return util::fail("exchange down");
    exchange::ExchangeSnapshot empty;
    co_return empty;
  }
  boost::asio::awaitable<util::Result<agent::adapter::SubmitResult>> submit(
      agent::proposal::Proposal, const agent::run_scope::RunScope&) override {
    co_return util::fail("not used");
  }
};

// What the fake tool server saw.
struct ToolCall {
  std::string authorization;
  std::string tool;
  bool authorized = false;
};

// One turn's tool server: JSON-RPC over HTTP POST at /mcp on 127.0.0.1, checking the bearer
// token; a call of a completing tool sets the completion flag.
class FakeToolServer final : public mcp::Server {
 public:
  FakeToolServer(std::vector<std::string> tools, std::set<std::string> completing,
                 std::shared_ptr<std::vector<ToolCall>> calls);
  ~FakeToolServer() override;

 private:
  void serve();
  int listener_ = -1;
  std::set<std::string> completing_;
  std::shared_ptr<std::vector<ToolCall>> calls_;
  std::shared_ptr<std::mutex> calls_mutex_ = std::make_shared<std::mutex>();
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class FakeToolServers final : public mcp::ToolServers {
 public:
  std::vector<std::string> tools{"get_mandate", "propose_sheet"};
  std::set<std::string> completing{"propose_sheet", "preview_sheet", "stage_take_draft"};
  std::shared_ptr<std::vector<ToolCall>> calls = std::make_shared<std::vector<ToolCall>>();
  std::optional<std::string> refuse;  // a start failure
  std::vector<std::string> eligible{"BTCUSDT", "ETHUSDT"};
  nlohmann::json visibility = {{"listed", {"BTCUSDT", "ETHUSDT", "SOLUSDT"}},
                               {"allowed", {"BTCUSDT", "ETHUSDT"}},
                               {"blocked_by_your_limits", {"SOLUSDT"}},
                               {"asset_authority", "user"}};
  std::vector<std::string> last_tokens;

  boost::asio::awaitable<util::Result<std::unique_ptr<mcp::Server>>> start_for_run(
      const agent::Settings&) override;
  std::vector<std::string> eligible_assets(const exchange::ExchangeSnapshot&) override { return eligible; }
  nlohmann::json asset_visibility(const exchange::ExchangeSnapshot&, const std::vector<std::string>&) override {
    return visibility;
  }
};

}  // namespace agent_test
