// The user's withdrawals, overdue sheet acknowledgments, the custom withdraw-all and bad frames,
// against the simulated exchange over real sockets on a manual clock.

#include <gtest/gtest.h>

#include "agent/workflow/workflow.hpp"
#include "support/agent_workflow.hpp"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "agent/workflow/policy_source.hpp"
#include "exchange/support/connection_fixture.hpp"
#include "exchange/withdrawal/policy.hpp"
#include "maker_risk/policy.hpp"
#include "maker_risk/values.hpp"
#include "support/answer.hpp"

namespace exchange::real {
namespace {

PartialSheetUpdate quote(const std::string& asset, double edge = 0.01) {
  PartialSheetUpdate update;
  update.symbol = asset;
  update.vol = protocol::VolGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  update.edge = edge;
  update.max_size = 2;
  return update;
}

// Every sheet frame the exchange received, full or partial, oldest first.
std::vector<nlohmann::json> sheet_frames(SimExchange& sim) {
  std::vector<nlohmann::json> out;
  for (const auto& entry : sim.received("ws")) {
    const std::string type = entry.value("type", "");
    if (type == "sheet" || type == "sheet_update") {
      out.push_back(nlohmann::json::parse(entry.at("text").get<std::string>()));
    }
  }
  return out;
}

// The frame carries the asset with parameters (not as a removal).
bool quotes(const nlohmann::json& frame, const std::string& asset) {
  const auto& assets = frame.at("payload").at("assets");
  return assets.contains(asset) && !assets.at(asset).is_null();
}

bool removes(const nlohmann::json& frame, const std::string& asset) {
  const auto& assets = frame.at("payload").at("assets");
  return assets.contains(asset) && assets.at(asset).is_null();
}

class SheetPolicy : public ConnectionFixture {
 protected:
  std::shared_ptr<agent::workflow::Guarded> workflow = std::make_shared<agent::workflow::Guarded>();
  test_support::WorkflowFolder folder;
  std::string account;
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  std::string asset;
  std::string other;

  // Connects, then installs the workflow bound to the key's account as the sheet policy source
  // (the running task reads the client's own slot).
  void SetUp() override {
    ConnectionFixture::SetUp();
    auto k = key();
    account = k.account_id.value_or("");
    {
      const std::lock_guard lock(workflow->mutex);
      test_support::seed_workflow(workflow->workflow, folder.path(), account, saved);
    }
    ASSERT_TRUE(connect_with(std::move(k)));
    ASSERT_TRUE(ready());
    client->set_sheet_policy_source(workflow);
    asset = snapshot().symbols().at(0);
    other = snapshot().symbols().at(1);
  }

  // Admits the update once the lane is ready (the sheet snapshot may still be on its way).
  void admit(const PartialSheetUpdate& update) {
    util::Status admitted;
    ASSERT_TRUE(SimExchange::eventually([&] {
      admitted = run(client->send_partial_sheet_update(update));
      return admitted.has_value();
    }, 5s)) << admitted.error();
  }

  // Ticks until the exchange shows a sheet row for every one of `symbols`.
  bool on_sheet(std::initializer_list<std::string> symbols) {
    return SimExchange::eventually([&] {
      const auto rows = snapshot().sheets;
      for (const auto& symbol : symbols) {
        if (std::none_of(rows.begin(), rows.end(), [&](const Sheet& r) { return r.symbol == symbol; })) {
          return false;
        }
      }
      return true;
    }, 5s, [&] { clock.advance(125ms); });
  }

  // `fallback`: the socket may be dropped when a withdrawal of everything cannot be confirmed.
  void withdraw(std::set<std::string> assets, bool fallback = false) {
    {
      const std::lock_guard lock(workflow->mutex);
      saved.withdrawn_by_you = std::move(assets);
      test_support::seed_workflow(workflow->workflow, folder.path(), account, saved);
    }
    ASSERT_TRUE(run(client->refresh_sheet_policy(fallback)));
  }

  std::optional<SheetWithdrawalStatus> withdrawal(const std::string& symbol) {
    const auto s = snapshot();
    const auto found = s.sheet_withdrawals.find(symbol);
    if (found == s.sheet_withdrawals.end()) return std::nullopt;
    return found->second;
  }
};

// A withdrawn asset leaves the exchange's sheet in a removal-only frame, is shown "pending" and
// then "confirmed", is refused for updates and never goes out again, even when another asset's
// change is sent or the asset is re-enabled.
TEST_F(SheetPolicy, AWithdrawnAssetIsRemovedAndNeverSentAgain) {
  admit(quote(asset));
  admit(quote(other));
  ASSERT_TRUE(on_sheet({asset, other}));

  withdraw({asset});
  const auto pending = withdrawal(asset);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->state, "pending");
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto status = withdrawal(asset);
    return status && status->state == "confirmed";
  }, 5s, [&] { clock.advance(125ms); }));
  const auto sent = sheet_frames(sim);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(removes(sent.back(), asset)) << sent.back().dump();
  EXPECT_EQ(sent.back().at("payload").at("assets").size(), 1u) << "removals go alone";
  const std::size_t removal = sent.size() - 1;

  const auto refused = run(client->send_partial_sheet_update(quote(asset, 0.02)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Asset withdrawn by you or withdrawal state unavailable");
  admit(quote(other, 0.03));
  ASSERT_TRUE(SimExchange::eventually([&] { return sheet_frames(sim).size() > removal + 1; }, 5s,
                                      [&] { clock.advance(125ms); }));
  // Re-enabled: gone from the withdrawals, but not quoted again until asked to.
  withdraw({});
  EXPECT_FALSE(withdrawal(asset).has_value());
  advance(4s, 125ms);
  const auto later = sheet_frames(sim);
  for (std::size_t i = removal + 1; i < later.size(); ++i) {
    EXPECT_FALSE(later[i].at("payload").at("assets").contains(asset)) << later[i].dump();
  }
  EXPECT_TRUE(quotes(later.at(removal + 1), other));
}

// A sheet frame left unacknowledged for 2 s drops the connection; when it withdrew an asset of
// yours, the connection stays, the withdrawal is shown failed and the exchange is asked for its
// sheet instead.
TEST_F(SheetPolicy, AnUnacknowledgedFrameAfterTwoSeconds) {
  admit(quote(asset));
  ASSERT_TRUE(on_sheet({asset}));

  sim.control("/ack/next", {{"mode", "refuse"}, {"count", 1}});
  withdraw({asset});
  ASSERT_TRUE(SimExchange::eventually([&] { return removes(sheet_frames(sim).back(), asset); }, 5s,
                                      [&] { clock.advance(125ms); }));
  const std::size_t upgrades_before = upgrades();
  const std::size_t reads_before = frames(sim, "get_sheet").size();
  advance(1750ms, 125ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(withdrawal(asset)->state, "pending");
  ASSERT_TRUE(SimExchange::eventually([&] { return withdrawal(asset)->state == "failed"; }, 5s,
                                      [&] { clock.advance(125ms); }));
  EXPECT_EQ(withdrawal(asset)->error, std::string(withdrawal::kUnconfirmed));
  EXPECT_TRUE(SimExchange::eventually([&] { return frames(sim, "get_sheet").size() > reads_before; }, 5s,
                                      [&] { clock.advance(125ms); }));
  EXPECT_EQ(upgrades(), upgrades_before);
  EXPECT_EQ(snapshot().connection, ConnectionState::connected);

  // A frame that withdrew nothing: the connection is dropped and dialled again.
  admit(quote(other));
  sim.control("/ack/next", {{"mode", "refuse"}, {"count", 1}});
  const std::size_t frames_before = sheet_frames(sim).size();
  ASSERT_TRUE(SimExchange::eventually([&] { return sheet_frames(sim).size() > frames_before; }, 5s,
                                      [&] { clock.advance(125ms); }));
  advance(1750ms, 125ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(upgrades(), upgrades_before);
  ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() > upgrades_before; }, 5s,
                                      [&] { clock.advance(125ms); }));
}

// Withdraw all, asked with the fallback allowed: when the exchange does not acknowledge the
// removal, the connection is dropped (which pulls this application's sheet) and the next one
// never quotes the withdrawn asset.
TEST_F(SheetPolicy, AWithdrawAllThatCannotBeAcknowledgedDropsTheSocket) {
  admit(quote(asset));
  ASSERT_TRUE(on_sheet({asset}));
  sim.control("/ack/next", {{"mode", "refuse"}, {"count", 1}});
  const std::size_t before = upgrades();
  withdraw({asset}, true);
  // The notice lasts until the next connection is up: every one published meanwhile is kept.
  std::set<std::string> notices;
  ASSERT_TRUE(SimExchange::eventually([&] {
    if (const auto notice = snapshot().notice) notices.insert(*notice);
    return upgrades() > before;
  }, 5s, [&] { clock.advance(125ms); }));
  EXPECT_TRUE(notices.contains(
      "Withdraw all could not be acknowledged. Disconnected this app to pull its sheets; "
      "reconnecting with withdrawn assets excluded. Other device keys are unaffected."));
  const std::size_t sent = sheet_frames(sim).size();
  ASSERT_TRUE(ready());
  advance(3s, 125ms);
  std::this_thread::sleep_for(100ms);
  const auto later = sheet_frames(sim);
  for (std::size_t i = sent; i < later.size(); ++i) EXPECT_FALSE(quotes(later[i], asset)) << later[i].dump();
  EXPECT_TRUE(SimExchange::eventually([&] {
    const auto status = withdrawal(asset);
    return status && status->state == "confirmed";
  }, 5s, [&] { clock.advance(125ms); }));
}

using Socket = ConnectionFixture;

// The custom-quote withdraw-all over the WebSocket: the acknowledgment of its update id answers
// it; one that never comes, or comes after 700 ms, leaves it unanswered without dropping the
// connection; a lost connection answers the waiter at once.
TEST_F(Socket, WithdrawAllOverTheWebSocket) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ready());
  std::vector<util::async::Task> tasks;
  const auto ask = [&](std::uint64_t id) {
    auto out = std::make_shared<test_support::Answer<util::Result<custom::maker::WithdrawAllAck>>>();
    tasks.push_back(runtime.spawn([](std::shared_ptr<RealExchange> c, std::uint64_t id,
                     decltype(out) out) -> asio::awaitable<void> {
      auto answer = co_await c->withdraw_custom_quotes(id);
      out->set(std::move(answer));
    }(client, id, out)));
    return out;
  };
  const auto answered = [&](const auto& out) {
    return SimExchange::eventually([&] { return out->has_value(); }, 5s, [&] { clock.advance(125ms); });
  };

  // Answered by the acknowledgment alone, with the clock standing still.
  const auto acked = ask(701);
  ASSERT_TRUE(SimExchange::eventually([&] { return acked->has_value(); }, 5s));
  ASSERT_TRUE(acked->value().has_value()) << acked->value().error();
  EXPECT_EQ(acked->value()->update_id, 701u);
  const auto sent = frames(sim, "custom_quotes_withdraw_all");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().at("id"), 701);

  const std::size_t before = upgrades();
  for (const char* mode : {"refuse", "delay"}) {
    SCOPED_TRACE(mode);
    sim.control("/custom/withdraw-ack", {{"mode", mode}, {"ms", 1500}, {"count", 1}});
    const auto waiting = ask(702);
    ASSERT_TRUE(answered(waiting));
    ASSERT_FALSE(waiting->value().has_value());
    EXPECT_NE(waiting->value().error().find("acknowledgment unavailable"), std::string::npos)
        << waiting->value().error();
  }
  EXPECT_EQ(upgrades(), before);

  sim.control("/custom/withdraw-ack", {{"mode", "refuse"}, {"count", 1}});
  const auto dropped = ask(703);
  ASSERT_TRUE(SimExchange::eventually([&] { return frames(sim, "custom_quotes_withdraw_all").size() == 4; }));
  sim.control("/socket/drop", nlohmann::json::object());
  ASSERT_TRUE(SimExchange::eventually([&] { return dropped->has_value(); }, 5s));
  ASSERT_FALSE(dropped->value().has_value());
  EXPECT_EQ(dropped->value().error(), "Maker socket disconnected");
}

// What the exchange sends on a ready connection: a text frame that is not a message, or a message
// above 64 KiB, loses the connection, which is dialled again; an unknown message kind is ignored.
TEST_F(Socket, BadFramesOnAReadyConnection) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ready());
  struct Case {
    const char* name;
    std::string text;
    bool lost;
  };
  const Case cases[] = {
      {"unknown kind", R"({"type":"brand_new_kind","id":null,"server_ts":1767225600000,"payload":{}})", false},
      {"not JSON", "{not json", true},
      {"a known kind with a bad payload", R"({"type":"price_tick","id":null,"payload":{"asset":7}})", true},
      {"above 64 KiB", R"({"type":"brand_new_kind","id":null,"payload":{"pad":")" + std::string(70'000, 'x') + "\"}}",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ready());
    const std::size_t before = upgrades();
    sim.control("/push", {{"text", c.text}});
    if (c.lost) {
      ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() > before; }, 5s,
                                          [&] { clock.advance(125ms); }));
    } else {
      advance(1s, 125ms);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(upgrades(), before);
      EXPECT_EQ(snapshot().connection, ConnectionState::connected);
    }
  }
}

// Recommended limits from a live connection: the equity is the account's balance plus its locked
// collateral, and the live sheet's size gives the budgets.
TEST_F(SheetPolicy, RecommendedLimitsFromTheLiveSheetAndTheAccount) {
  admit(quote(asset));
  ASSERT_TRUE(on_sheet({asset}));
  ASSERT_TRUE(SimExchange::eventually([&] { return snapshot().account.has_value(); }, 5s,
                                      [&] { clock.advance(125ms); }));
  const ExchangeSnapshot market = snapshot();
  const auto policy = maker_risk::Policy::recommended(market, 1'700'000'000'000);
  ASSERT_TRUE(policy) << policy.error();
  const std::uint64_t equity = *maker_risk::money_micro(market.account->balance) +
                               *maker_risk::money_micro(market.account->locked_collateral);
  EXPECT_EQ(policy->preset_basis->equity_usd, maker_risk::money_text(equity));
  const auto row = std::find_if(market.sheets.begin(), market.sheets.end(),
                                [&](const Sheet& r) { return r.symbol == asset; });
  ASSERT_NE(row, market.sheets.end());
  EXPECT_EQ(policy->assets.at(asset).max_sizes[0], row->size);
  EXPECT_EQ(policy->assets.at(asset).filled_per_hour[5], 10 * row->size);
}

}  // namespace
}  // namespace exchange::real
