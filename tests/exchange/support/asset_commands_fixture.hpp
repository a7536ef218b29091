#pragma once

// A core signed in to the simulated exchange, with the asset commands registered, an asset
// settings registry over a temporary folder and an agent control whose workflow is a stand-in:
// it keeps real withdrawal state (proposals per chat turn with their tokens, the withdrawn set,
// its revisions and the symbol check), mirrored where the exchange connection reads its
// withdrawal policy, and the hard limits it was last given. A fixture that sets `make` before
// SetUp gets that Make session attached to the core before the sign-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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
#include "lane_b/make/session.hpp"
#include "exchange/support/connection_fixture.hpp"
#include "exchange/support/promised_reply.hpp"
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

// The withdrawal half of an agent workflow, with everything else inert. Each change of the
// withdrawn set is mirrored where the exchange connection reads it.
class WithdrawalWorkflow final : public agent::workflow::Workflow {
 public:
  explicit WithdrawalWorkflow(std::shared_ptr<agent::workflow::Guarded> policy)
      : policy_(std::move(policy)) {}

  std::uint64_t revision = 7;
  std::uint64_t withdrawal = 0;
  std::set<std::string> withdrawn;
  std::vector<std::string> allowed;
  std::optional<std::string> error;
  // The answered chat turns of the active conversation, with their proposal if any.
  std::map<std::uint64_t, std::optional<WithdrawalProposal>> turns;
  std::vector<std::vector<std::string>> withdrawn_lists;  // each list given to withdraw_assets
  std::vector<agent::workflow::HardLimits> limits_set;    // each set of hard limits saved
  std::function<void()> reading_withdrawn;                // runs as the withdrawn set is read

  void set_withdrawn(std::set<std::string> assets) {
    withdrawn = std::move(assets);
    publish();
  }

  nlohmann::json snapshot(std::uint64_t) const override {
    return {{"revision", revision}, {"withdrawalRevision", withdrawal}, {"withdrawnByYou", withdrawn}};
  }
  std::uint64_t withdrawal_revision() const override { return withdrawal; }
  std::set<std::string> withdrawn_assets() const override {
    if (reading_withdrawn) reading_withdrawn();
    return withdrawn;
  }
  agent::workflow::HardLimits resolved_limits() const override {
    agent::workflow::HardLimits limits;
    limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
    limits.allowed_assets = allowed;
    for (const auto& asset : allowed) limits.max_sizes[asset] = 5;
    return limits;
  }
  util::Status set_limits(agent::workflow::HardLimits limits) override {
    limits_set.push_back(limits);
    allowed = std::move(limits.allowed_assets);
    ++revision;
    return {};
  }
  util::Result<agent::workflow::HardLimits> limits() const override { return resolved_limits(); }
  util::Result<WithdrawalProposal> withdrawal_proposal(std::uint64_t turn_id,
                                                       std::string_view token) const override {
    if (error) return util::fail("Withdrawal state unavailable; check Sheets");
    const auto turn = turns.find(turn_id);
    if (turn == turns.end()) return util::fail("Withdrawal proposal is no longer active");
    if (!turn->second) return util::fail("Ask for a fresh withdrawal proposal");
    const WithdrawalProposal& proposal = *turn->second;
    if (token != proposal.token || proposal.requested || proposal.revision != revision) {
      return util::fail("Ask for a fresh withdrawal proposal; this one changed or was already requested");
    }
    return proposal;
  }
  util::Result<WithdrawalProposal> consume_withdrawal_proposal(std::uint64_t turn_id,
                                                               std::string_view token) override {
    auto found = withdrawal_proposal(turn_id, token);
    if (found) turns.at(turn_id)->requested = true;
    return found;
  }
  util::Status withdraw_assets(const std::vector<std::string>& symbols) override {
    if (!std::ranges::all_of(symbols, well_formed)) return util::fail("Invalid withdrawal asset");
    withdrawn_lists.push_back(symbols);
    withdrawn.insert(symbols.begin(), symbols.end());
    ++revision;
    ++withdrawal;
    publish();
    return {};
  }
  util::Status reenable_asset(std::string_view symbol) override {
    if (!well_formed(std::string(symbol))) return util::fail("Invalid withdrawal asset");
    if (error) return util::fail(*error);
    withdrawn.erase(std::string(symbol));
    ++revision;
    ++withdrawal;
    publish();
    return {};
  }

  // Not used by the withdrawals.
  void update_catalog(std::optional<std::vector<std::string>>) override {}
  std::vector<std::string> effective_assets() const override { return allowed; }
  bool bind(std::string_view, bool) override { return false; }
  util::Status import_legacy_assets(const std::vector<std::string>&) override { return {}; }
  std::optional<std::string> migration_error() const override { return error; }
  void set_migration_error(std::string text) override { error = std::move(text); }
  util::Result<std::uint64_t> start_turn(std::string_view) override { return util::fail("not used"); }
  util::Result<std::uint64_t> preview(std::string_view) override { return util::fail("not used"); }
  util::Status apply(std::uint64_t, std::uint64_t, const core::AppSnapshot&) override {
    return util::fail("not used");
  }
  std::shared_ptr<lane_b::compile::Context> replace_take_compile(
      std::shared_ptr<lane_b::compile::Context> context) override {
    return context;
  }
  std::shared_ptr<agent::rfq::setup::Context> replace_make_setup(
      std::shared_ptr<agent::rfq::setup::Context> context) override {
    return context;
  }
  // The agent tool server's questions: not asked by these commands.
  agent::workflow::ToolState tool_state() const override { return {}; }
  util::Result<agent::proposal::Proposal> parse_proposal(const nlohmann::json&) const override {
    return util::fail("not used");
  }
  util::Result<agent::workflow::Preview> validate_preview(
      agent::proposal::Proposal, const std::vector<std::string>&, const exchange::ExchangeSnapshot&,
      const agent::workflow::HardLimits&, std::uint64_t, std::uint64_t,
      const std::optional<maker_risk::Policy>&) const override {
    return util::fail("not used");
  }
  util::Status set_preview(std::uint64_t, agent::workflow::Preview) override {
    return util::fail("not used");
  }
  util::Result<agent::workflow::Preview> approved(std::uint64_t) const override {
    return util::fail("not used");
  }
  util::Result<agent::proposal::Proposal> with_effective(
      agent::proposal::Proposal, const agent::workflow::Preview&) const override {
    return util::fail("not used");
  }
  util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot&) const override {
    return util::fail("not used");
  }
  util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot&) const override {
    return util::fail("not used");
  }
  std::optional<std::uint64_t> active_conversation() const override { return 1; }
  std::optional<agent::configuration::Selection> active_selection() const override {
    return std::nullopt;
  }
  util::Status set_selection(std::uint64_t, const agent::configuration::Selection&) override {
    return util::fail("not used");
  }
  void set_default_selection(std::optional<agent::configuration::Selection>) override {}
  bool withdrawal_unavailable() const override { return error.has_value(); }
  bool asset_settings_readable() const override { return true; }
  bool has_standing_mandate() const override { return false; }
  bool has_reply(std::uint64_t) const override { return true; }
  bool live_ready() const override { return false; }
  nlohmann::json prompt_context(const agent::Settings&) const override { return json::object(); }
  void plan_text(std::uint64_t, std::string_view) override {}
  void finish(agent::RunIntent, agent::runner::Outcome) override {}
  util::Result<std::shared_ptr<lane_b::compile::Context>> take_compile(std::uint64_t) override {
    return util::fail("Take draft scope ended");
  }
  util::Result<std::shared_ptr<agent::rfq::setup::Context>> make_setup(std::uint64_t) override {
    return util::fail("Make setup scope ended");
  }

 private:
  static bool well_formed(const std::string& symbol) {
    return !symbol.empty() && symbol.size() <= 32 && symbol[0] >= 'A' && symbol[0] <= 'Z' &&
           std::ranges::all_of(symbol, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  }
  void publish() {
    const std::lock_guard lock(policy_->mutex);
    policy_->value.withdrawn_by_you = withdrawn;
  }
  std::shared_ptr<agent::workflow::Guarded> policy_;
};

// The real exchange client, with each policy refresh's all-assets flag recorded.
class RecordingExchange final : public ExchangeClient {
 public:
  explicit RecordingExchange(std::shared_ptr<ExchangeClient> real) : real_(std::move(real)) {}
  std::vector<bool> refreshes;

  asio::awaitable<util::Status> refresh_sheet_policy(bool all) override {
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

using exchange_test::PromisedReply;

class AssetCommands : public ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    auto k = key();
    account = *k.account_id;
    {
      const std::lock_guard lock(policy->mutex);
      policy->value.account_id = account;
      policy->value.has_storage = true;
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
    client->set_sheet_policy_source(policy);

    lib::commands::register_core_commands(dispatcher);
    lib::commands::register_asset_commands(dispatcher);
    app.state().manage(locked);
    app.state().manage(registry);
    if (make) app.state().manage(make);
    std::filesystem::create_directories(data);
  }

  void TearDown() override {
    ConnectionFixture::TearDown();
    std::filesystem::remove_all(data);
  }

  std::pair<bool, json> invoke(std::string name, json args) {
    auto reply = std::make_shared<PromisedReply>();
    auto answer = reply->answer();
    platform::shell::Invocation invocation{std::move(name), std::make_shared<const json>(std::move(args)), reply};
    EXPECT_TRUE(dispatcher.handle(app, std::move(invocation)));
    if (answer.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
    return answer.get();
  }

  lib::commands::Outcome withdrawal(std::uint64_t revision, SheetAction action,
                                    std::optional<std::string> as = std::nullopt) {
    return run(lib::commands::sheet_withdrawal_action_with(*locked, as.value_or(account), revision,
                                                           std::move(action), push));
  }
  lib::commands::Outcome confirm(std::uint64_t turn, std::string token) {
    return run(lib::commands::confirm_sheet_withdrawal_with(*locked, turn, std::move(token), push));
  }

  // Quotes the assets on the exchange and waits until its sheets show them.
  void quote(std::initializer_list<std::string> symbols) {
    for (const auto& symbol : symbols) {
      PartialSheetUpdate update;
      update.symbol = symbol;
      update.vol = protocol::VolGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
      update.edge = 0.01;
      update.max_size = 2;
      util::Status admitted;
      ASSERT_TRUE(SimExchange::eventually([&] {
        admitted = run(client->send_partial_sheet_update(update));
        return admitted.has_value();
      }, 5s)) << admitted.error();
    }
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
        if (params.is_null()) out.push_back(asset);
      }
    }
    return out;
  }

  std::uint64_t generation() const { return agent->current_settings().generation; }

  std::shared_ptr<agent::workflow::Guarded> policy = std::make_shared<agent::workflow::Guarded>();
  std::shared_ptr<WithdrawalWorkflow> flow = std::make_shared<WithdrawalWorkflow>(policy);
  std::shared_ptr<agent::AgentControl> agent = agent::AgentControl::create(flow);
  std::shared_ptr<lane_b::make::Session> make;
  std::shared_ptr<RecordingExchange> exchange;
  std::shared_ptr<core_test::KeyStoreState> keys = std::make_shared<core_test::KeyStoreState>();
  std::shared_ptr<core_test::MarkerState> marker = std::make_shared<core_test::MarkerState>();
  std::shared_ptr<core::LockedCore> locked;
  std::string account;
  std::vector<core::AppSnapshot> pushed;
  bool push_fails = false;
  lib::PushSnapshot push = [this](const core::AppSnapshot& snapshot) -> util::Status {
    if (push_fails) return util::fail("The window is closed; the page cannot be updated.");
    pushed.push_back(snapshot);
    return {};
  };
  std::filesystem::path data = std::filesystem::temp_directory_path() /
                               ("veltrano-asset-commands-" + std::to_string(::getpid()));
  std::shared_ptr<asset_settings::Registry> registry =
      std::make_shared<asset_settings::Registry>(data, "real");
  lib::commands::Dispatcher dispatcher{runtime};
  platform::shell::AppHandle app = platform::shell::unbuilt_application();
};

inline std::string refusal(const lib::commands::Outcome& outcome) {
  return outcome ? "resolved" : outcome.error().get<std::string>();
}

}  // namespace exchange::real::asset_commands_test
