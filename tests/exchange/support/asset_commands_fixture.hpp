/*
 * Lets a test run asset commands against a simulated exchange and then look at the places where
 * they leave a trace. invoke goes the application's way, through the dispatcher to a promised
 * reply, while withdrawal and confirm call the command functions directly with the push callback,
 * which collects snapshots in pushed. The core reaches the client through RecordingExchange, so
 * its policy refreshes can be counted. Commands and helpers share the agent's workflow, which
 * with_flow reads and changes under its lock.
 */
#pragma once

// A core signed in to the simulated exchange, with the asset commands registered, an asset
// settings registry over a temporary folder and the agent control's own workflow, seeded in a
// temporary folder of its own and read by the exchange connection as its withdrawal policy. A
// fixture that sets `make` before SetUp gets that Make session attached to the core before the
// sign-in and registered for the commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_control.hpp"
#include "agent/workflow/policy_source.hpp"
#include "agent/workflow/workflow.hpp"
#include "asset_settings/registry.hpp"
#include "charts/series.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/support/connection_fixture.hpp"
#include "lane_b/make/session.hpp"
#include "support/agent_workflow.hpp"
#include "support/promised_reply.hpp"
#include "lib/commands/asset_commands.hpp"
#include "lib/commands/core_commands.hpp"
#include "lib/commands/dispatcher.hpp"
#include "platform/shell/app.hpp"

namespace exchange::real::asset_commands_test {

using nlohmann::json;
using agent::workflow::chat_withdrawal::WithdrawalProposal;
using agent::workflow::chat_withdrawal::WithdrawalScope;
using sheet_withdrawal::SheetAction;
namespace act = sheet_withdrawal::action;

inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// The real exchange client, with each policy refresh's all-assets flag recorded.
class RecordingExchange final : public ExchangeClient {
 public:
  explicit RecordingExchange(std::shared_ptr<ExchangeClient> real) : real_(std::move(real)) {}
  std::vector<bool> refreshes;

  asio::awaitable<util::Status> refresh_sheet_policy(bool all) override {
    // Noted before the call is made, so a refresh that fails is listed too. An asio coroutine
    // starts when awaited, so an awaitable that is dropped leaves no entry.
    refreshes.push_back(all);
    co_return co_await real_->refresh_sheet_policy(all);
  }
  asio::awaitable<util::Status> resume_maker_risk() override { return real_->resume_maker_risk(); }
  asio::awaitable<util::Status> connect(const keychain::DeviceKey& k) override { return real_->connect(k); }
  asio::awaitable<util::Status> heartbeat() override { return real_->heartbeat(); }
  asio::awaitable<util::Status> send_partial_sheet_update(PartialSheetUpdate update) override {
    return real_->send_partial_sheet_update(std::move(update));
  }
  asio::awaitable<util::Status> set_quote_assets(std::vector<std::string> symbols) override {
    return real_->set_quote_assets(std::move(symbols));
  }
  util::Status try_set_quote_assets(std::vector<std::string> symbols) override {
    return real_->try_set_quote_assets(std::move(symbols));
  }
  asio::awaitable<util::Status> cancel_all_sheets() override { return real_->cancel_all_sheets(); }
  asio::awaitable<util::Result<custom::maker::WithdrawAllAck>> withdraw_custom_quotes(
      std::uint64_t update_id) override {
    return real_->withdraw_custom_quotes(update_id);
  }
  asio::awaitable<util::Status> resume() override { return real_->resume(); }
  asio::awaitable<util::Status> reconnect() override { return real_->reconnect(); }
  asio::awaitable<void> disconnect() override { return real_->disconnect(); }
  util::async::WatchReceiver<ExchangeSnapshot> subscribe() const override { return real_->subscribe(); }

 private:
  std::shared_ptr<ExchangeClient> real_;
};

using test_support::PromisedReply;

class AssetCommands : public ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    auto k = key();
    // Copied now, because finish_sign_in takes the key by move further down.
    account = *k.account_id;
    {
      // Seeded before the exchange gets the policy source, so that its first read finds a workflow
      // for this account instead of an unknown state. The inner scope frees the mutex before the
      // core is given the agent.
      const std::lock_guard lock(agent->workflow_mutex());
      test_support::seed_workflow(agent->workflow(), folder.path(), account, agent::workflow::Saved::fresh());
    }
    exchange = std::make_shared<RecordingExchange>(client);
    auto made = std::make_unique<core::Core>(
        std::make_shared<core_test::FakeAuth>(), std::make_unique<core_test::MemoryKeyStore>(keys),
        std::make_unique<core_test::MemorySignOutIntent>(marker), exchange, "My laptop", clock);
    if (make) made->set_make_session(make, runtime);
    ASSERT_TRUE(made->begin_sign_in());
    ASSERT_TRUE(run(made->finish_sign_in(std::move(k))));
    made->set_agent_control(agent);
    locked = std::make_shared<core::LockedCore>(std::move(made));
    ASSERT_TRUE(ready());
    // The source is attached to the client itself, not to the recorder, which has no such call of
    // its own. The catalog comes after ready(), as its symbols are taken from the connection's
    // snapshot.
    client->set_sheet_policy_source(agent->workflow_source());
    agent->update_catalog(snapshot().symbols());
    // The core's first follow step settles what it keeps in step with the agent, as the
    // application's start does, so the commands' own follow steps change nothing there.
    locked->core->follow();

    lib::commands::register_core_commands(dispatcher);
    lib::commands::register_asset_commands(dispatcher);
    app.state().manage(locked);
    app.state().manage(registry);
    if (make) app.state().manage(make);
    std::filesystem::create_directories(data);
  }

  void TearDown() override {
    ConnectionFixture::TearDown();
    // The path depends on the process alone, so each test of a run reuses it; removing it keeps
    // the settings of one test out of the next.
    std::filesystem::remove_all(data);
  }

  std::pair<bool, json> invoke(std::string name, json args) {
    auto reply = std::make_shared<PromisedReply>();
    // The future is taken before the reply is handed over. The boolean of the answer tells
    // resolved from refused; no answer within 10 seconds counts as refused with its own text, so a
    // lost reply does not hang the test.
    auto answer = reply->answer();
    platform::shell::Invocation invocation{std::move(name), std::make_shared<const json>(std::move(args)), reply};
    EXPECT_TRUE(dispatcher.handle(app, std::move(invocation)));
    if (answer.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
  }

  lib::commands::Outcome withdrawal(std::uint64_t revision, SheetAction action,
                                    std::optional<std::string> as = std::nullopt) {
    // The caller supplies revision and account, so a test can act with an outdated revision or as
    // another account; without as, the signed-in account is used.
    return run(lib::commands::sheet_withdrawal_action_with(*locked, as.value_or(account), revision,
                                                           std::move(action), push));
  }
  lib::commands::Outcome confirm(std::uint64_t turn, std::string token) {
    return run(lib::commands::confirm_sheet_withdrawal_with(*locked, turn, std::move(token), push));
  }

  // Quotes the assets on the exchange, `max_size` each, and waits until its sheets show them.
  void quote(std::initializer_list<std::string> symbols, std::uint64_t max_size = 2) {
    for (const auto& symbol : symbols) {
      PartialSheetUpdate update;
      update.symbol = symbol;
      update.vol = protocol::VolGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
      update.edge = 0.01;
      update.max_size = max_size;
      util::Status admitted;
      // The client may not admit an update right away, so the same update is offered again for up
      // to 5 seconds; it is copied into each attempt for that reason. The last refusal is kept for
      // the failure message.
      ASSERT_TRUE(SimExchange::eventually([&] {
        admitted = run(client->send_partial_sheet_update(update));
        return admitted.has_value();
      }, 5s)) << admitted.error();
    }
    // An admitted update is not yet a row in the exchange's sheets. The wait advances the
    // fixture's clock by 125 ms at a time, so work that runs on that clock gets its turn.
    ASSERT_TRUE(SimExchange::eventually([&] {
      const auto rows = snapshot().sheets;
      return std::ranges::all_of(symbols, [&](const std::string& symbol) {
        return std::ranges::any_of(rows, [&](const Sheet& row) { return row.symbol == symbol; });
      });
    }, 5s, [&] { clock.advance(125ms); }));
  }

  // The assets the exchange was told to drop from the sheet, in the order it was told.
  std::vector<std::string> removed_on_exchange() {
    std::vector<std::string> out;
    for (const auto& entry : sim.received("ws")) {
      const std::string type = entry.value("type", "");
      if (type != "sheet" && type != "sheet_update") continue;
      const auto frame = json::parse(entry.at("text").get<std::string>());
      for (const auto& [asset, params] : frame.at("payload").at("assets").items()) {
        // A null in place of the parameters is the removal: {"BTC":null,"ETH":{...}} adds BTC. An
        // asset merely left out of a sheet is not counted, and one dropped in two frames is listed
        // twice. Within one frame the order is alphabetical, because the parsed object keeps its
        // keys sorted.
        if (params.is_null()) out.push_back(asset);
      }
    }
    return out;
  }

  std::uint64_t generation() const { return agent->current_settings().generation; }

  // The agent workflow, read or changed under its lock.
  template <typename F>
  decltype(auto) with_flow(F&& body) {
    // The lock lasts until body returns. decltype(auto) would pass a reference through to be used
    // without the lock, so the lambdas here return values.
    const std::lock_guard lock(agent->workflow_mutex());
    return body(agent->workflow());
  }
  std::uint64_t withdrawal_revision() {
    return with_flow([](const agent::workflow::Workflow& flow) { return flow.withdrawal_revision(); });
  }
  std::set<std::string> withdrawn() {
    return with_flow([](const agent::workflow::Workflow& flow) { return flow.withdrawn_assets(); });
  }
  void withdrawn_before(std::vector<std::string> symbols) {
    ASSERT_TRUE(with_flow([&](agent::workflow::Workflow& flow) { return flow.withdraw_assets(symbols); }));
  }
  void allow(std::string symbol) {
    agent::workflow::HardLimits limits{{symbol}, {{symbol, 5}}, assets::AllowedAssetMode::selected};
    ASSERT_TRUE(with_flow([&](agent::workflow::Workflow& flow) { return flow.set_limits(limits); }));
  }
  // A chat turn answered with `reply`: its id, and the token of the withdrawal it proposes (empty
  // when it proposes none).
  std::pair<std::uint64_t, std::string> answered(const std::string& reply) {
    return with_flow([&](agent::workflow::Workflow& flow) -> std::pair<std::uint64_t, std::string> {
      const auto turn = flow.start_turn("What about the sheet?");
      EXPECT_TRUE(turn) << turn.error();
      // An ASSERT is not possible in a function that returns a value, so the failed turn is
      // reported by EXPECT and left with the id 0 and no token.
      if (!turn) return {0, ""};
      flow.plan_text(*turn, reply);
      flow.finish(agent::RunIntent{agent::Intent::chat, *turn}, agent::runner::Outcome::Success);
      for (const auto& held : flow.turns().all()) {
        if (held.id == *turn && held.withdrawal_proposal) return {*turn, held.withdrawal_proposal->token};
      }
      return {*turn, ""};
    });
  }
  // A turn proposing the withdrawal of the assets (none: everything of this application).
  std::pair<std::uint64_t, std::string> proposed(const std::string& assets, const std::string& reason) {
    // assets goes between the brackets as it is, so the caller writes the quotes: "BTC","ETH"
    // gives "assets":["BTC","ETH"]. The reason is not escaped either and must not contain a bare
    // quote or backslash.
    const std::string scope = assets.empty() ? R"("scope":"all_this_app")"
                                             : R"("scope":"assets","assets":[)" + assets + "]";
    auto proposal = answered("```sheet-withdraw\n{" + scope + R"(,"reason":")" + reason + "\"}\n```");
    EXPECT_FALSE(proposal.second.empty());
    return proposal;
  }
  bool requested(std::uint64_t turn_id) {
    return with_flow([&](const agent::workflow::Workflow& flow) {
      for (const auto& held : flow.turns().all()) {
        if (held.id == turn_id && held.withdrawal_proposal) return held.withdrawal_proposal->requested;
      }
      // Also the answer for an unknown turn or one without a proposal, so false alone does not
      // prove that a proposal was made.
      return false;
    });
  }

  test_support::WorkflowFolder folder;
  std::shared_ptr<agent::AgentControl> agent = agent::AgentControl::create();
  std::shared_ptr<lane_b::make::Session> make;
  std::shared_ptr<RecordingExchange> exchange;
  std::shared_ptr<core_test::KeyStoreState> keys = std::make_shared<core_test::KeyStoreState>();
  std::shared_ptr<core_test::MarkerState> marker = std::make_shared<core_test::MarkerState>();
  std::shared_ptr<core::LockedCore> locked;
  std::string account;
  std::vector<core::AppSnapshot> pushed;
  bool push_fails = false;
  lib::PushSnapshot push = [this](const core::AppSnapshot& snapshot) -> util::Status {
    // A failing push leaves pushed as it was, so pushed holds just the snapshots that were
    // delivered.
    if (push_fails) return util::fail("The window is closed; the page cannot be updated.");
    pushed.push_back(snapshot);
    return {};
  };
  // The process id keeps parallel runs apart. data stands before registry because members are
  // initialised in order of declaration and the registry's initialiser reads it.
  std::filesystem::path data = std::filesystem::temp_directory_path() /
                               ("veltrano-asset-commands-" + std::to_string(::getpid()));
  std::shared_ptr<asset_settings::Registry> registry =
      std::make_shared<asset_settings::Registry>(data, "real");
  lib::commands::Dispatcher dispatcher{runtime};
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
};

inline std::string refusal(const lib::commands::Outcome& outcome) {
  // A refusal is expected to be a JSON string; get throws for any other kind.
  return outcome ? "resolved" : outcome.error().get<std::string>();
}

}  // namespace exchange::real::asset_commands_test
