#pragma once

// Test stand-ins for the subsystems around the agent runtime and its tool server: the agent
// controller (with a real workflow over a temporary folder), a Take compile with its validator,
// and a recording exchange adapter.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/adapter/agent_exchange.hpp"
#include "agent/rfq/setup/context.hpp"
#include "agent/runtime_control.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/compile/context.hpp"
#include "lane_b/compile/validator.hpp"
#include "support/agent_workflow.hpp"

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

class FakeControl final : public agent::RuntimeControl {
 public:
  // The workflow bound to an account whose hard limits allow BTCUSDT and ETHUSDT (both listed),
  // with a standing mandate, and holding the compile and the set-up context of run 1 and of
  // `setup`'s id.
  FakeControl() { seed(); }

  // Binds the workflow afresh to a document with the allowed assets, listed, and (when `mandate`)
  // a standing mandate; the set-up contexts are put back.
  void seed(std::vector<std::string> allowed = {"BTCUSDT", "ETHUSDT"}, bool mandate = true) {
    seed_saved(test_support::saved_with(allowed, mandate), allowed);
  }
  // The same with the whole document and the listed assets.
  void seed_saved(const agent::workflow::Saved& saved, std::vector<std::string> listed) {
    const std::lock_guard lock(mutex);
    // Taken out first, so that the binding does not end them.
    flow.replace_take_compile(nullptr);
    flow.replace_make_setup(nullptr);
    test_support::seed_workflow(flow, folder.path(), "acct-1", saved, std::move(listed));
    flow.replace_take_compile(compile);
    flow.replace_make_setup(setup);
  }
  // Makes `context` the workflow's Make-setup context.
  void use_setup(std::shared_ptr<agent::rfq::setup::Context> context) {
    const std::lock_guard lock(mutex);
    setup = context;
    flow.replace_make_setup(std::move(context));
  }
  // Opens a turn in the active chat (a preview turn with `preview`); its id.
  std::uint64_t open_turn(std::string_view text, bool preview = false) {
    const std::lock_guard lock(mutex);
    const auto turn = flow.start_turn(text, preview);
    if (!turn) throw std::runtime_error("could not open a turn: " + turn.error());
    return *turn;
  }
  // A copy of the workflow's turn, if it exists.
  std::optional<agent::workflow::ChatTurn> held_turn(std::uint64_t id) {
    const std::lock_guard lock(mutex);
    for (const auto& turn : flow.turns().all())
      if (turn.id == id) return turn;
    return std::nullopt;
  }

  test_support::WorkflowFolder folder;
  std::shared_ptr<FakeCompile> compile = std::make_shared<FakeCompile>();
  std::shared_ptr<agent::rfq::setup::Context> setup =
      agent::rfq::setup::Context::create(1, true, "A policy", {}, {}, {});
  std::optional<agent::detection::DetectedCli> detected;
  std::shared_ptr<agent::console::LockedConsole> shared_console =
      std::make_shared<agent::console::LockedConsole>();
  std::shared_ptr<agent::process::ProcessGroups> groups =
      std::make_shared<agent::process::ProcessGroups>();
  std::mutex mutex;
  agent::workflow::Workflow flow;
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
