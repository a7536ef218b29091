// The read tools of an ordinary run answer from the simulated exchange's live snapshot: the real
// core signed in to it, its exchange client, and the agent exchange adapter over the core.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/adapter/core_agent_exchange.hpp"
#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "core/support/fakes.hpp"
#include "exchange/support/connection_fixture.hpp"
#include "mcp/context.hpp"
#include "mcp/support/agent_run.hpp"
#include "util/json/json.hpp"

namespace mcp_sim_reads_test {
namespace {

using nlohmann::json;
using exchange::real::ConnectionFixture;
using exchange::testing::SimExchange;
using namespace std::chrono_literals;

// Builds the whole chain under test: a core signed in over the fixture's client, the adapter that
// reads through it, and a conversation run whose controller holds hard limits. Tests then call
// tools through `read` and compare the answers with the fixture's `snapshot()`.
class SimReads : public ConnectionFixture {
 protected:
  void SetUp() override {
    ConnectionFixture::SetUp();
    auto made = std::make_unique<core::Core>(
        std::make_shared<core_test::FakeAuth>(), std::make_unique<core_test::MemoryKeyStore>(keys),
        std::make_unique<core_test::MemorySignOutIntent>(marker), client, "My laptop", clock);
    // Sign-in has to finish while `made` still owns the core; the move into the LockedCore below
    // leaves it null.
    ASSERT_TRUE(made->begin_sign_in());
    ASSERT_TRUE(run(made->finish_sign_in(key())));
    locked = std::make_shared<core::LockedCore>(std::move(made));
    ASSERT_TRUE(ready());

    // Set before the start, since AgentRun falls back to its fake exchange when no adapter is
    // given.
    reads.adapter = std::make_shared<agent::adapter::CoreAgentExchange>(locked, agent::AgentControl::create());
    // Hard limits allowing XRPUSDT, ETHUSDT and DOGEUSDT (not listed), over the exchange's catalog.
    agent::workflow::Saved saved = agent::workflow::Saved::fresh();
    saved.limits.allowed_asset_mode = assets::AllowedAssetMode::selected;
    saved.limits.allowed_assets = {"XRPUSDT", "ETHUSDT", "DOGEUSDT"};
    saved.limits.max_sizes = {{"DOGEUSDT", 1}, {"ETHUSDT", 6}, {"XRPUSDT", 7}};
    reads.control->seed_saved(saved, snapshot().symbols());
    ASSERT_TRUE(reads.start(mcp::kConversation)) << reads.failure;
  }

  // Calls a tool with the empty object. A refusal is recorded as a failure and gives null, so its
  // text never reaches the parser.
  json read(const std::string& tool) {
    const auto [refused, text] = reads.tool(tool, json::object());
    EXPECT_FALSE(refused) << text;
    return refused ? json() : json::parse(text);
  }

  std::shared_ptr<core_test::KeyStoreState> keys = std::make_shared<core_test::KeyStoreState>();
  std::shared_ptr<core_test::MarkerState> marker = std::make_shared<core_test::MarkerState>();
  std::shared_ptr<core::LockedCore> locked;
  mcp_test::AgentRun reads;
};

// The rows of the run's assets (listed and allowed, in catalog order) as the snapshot holds them.
json market_rows(const exchange::ExchangeSnapshot& snapshot, const std::vector<std::string>& symbols) {
  json rows = json::array();
  for (const auto& symbol : symbols) {
    // Fields start as null and stay so when the snapshot has no entry for the symbol. A non-finite
    // volatility also stays null.
    json row{{"feed_status", nullptr}, {"price", nullptr}, {"realized_vol", nullptr}, {"symbol", symbol}};
    for (const auto& entry : snapshot.feed_status)
      if (entry.symbol == symbol) row["feed_status"] = util::json::to_value(entry);
    for (const auto& entry : snapshot.prices)
      if (entry.symbol == symbol) row["price"] = entry.price;
    for (const auto& entry : snapshot.realized_vol)
      if (entry.symbol == symbol && std::isfinite(entry.value)) row["realized_vol"] = entry.value;
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(SimReads, TheCatalogAndTheMarketAreTheExchanges) {
  const json catalog = read("get_catalog");
  const auto listed = *snapshot().catalog_assets;
  // The listed symbols outside the two allowed ones, in catalog order. DOGEUSDT is allowed but not
  // listed, so it is expected neither here nor among the assets.
  std::vector<std::string> blocked;
  for (const auto& asset : listed) {
    if (asset.symbol != "ETHUSDT" && asset.symbol != "XRPUSDT") blocked.push_back(asset.symbol);
  }
  // With two or more blocked symbols the comparison below also checks their order.
  ASSERT_GE(blocked.size(), 2u);
  EXPECT_EQ(catalog["assets"], json({"ETHUSDT", "XRPUSDT"}));
  EXPECT_EQ(catalog["listed"], json(snapshot().symbols()));
  EXPECT_EQ(catalog["blocked_by_your_limits"], json(blocked));
  // Details cover blocked assets too, told apart by `allowed`. The size is asserted first because
  // the loop indexes both lists together.
  ASSERT_EQ(catalog["asset_details"].size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& asset = listed[i];
    const json& details = catalog["asset_details"][i];
    EXPECT_EQ(details["symbol"], asset.symbol);
    EXPECT_EQ(details["quoteCurrency"], asset.quote_currency);
    EXPECT_EQ(details["tickSize"], asset.tick_size ? json(*asset.tick_size) : json(nullptr));
    EXPECT_EQ(details["allowed"], asset.symbol == "ETHUSDT" || asset.symbol == "XRPUSDT");
  }

  // Prices move on the exchange: the answer is the snapshot of the moment of the call.
  ASSERT_TRUE(SimExchange::eventually([&] {
    // Waits for prices of two symbols other than BTCUSDT, which the limits block, moving the test
    // clock 125 ms at a time.
    const auto s = snapshot();
    return std::ranges::count_if(s.prices, [](const auto& p) { return p.symbol != "BTCUSDT"; }) >= 2;
  }, 5s, [&] { clock.advance(125ms); }));
  bool matched = false;
  json market;
  // The snapshot can change between taking it and the tool's answer, so the answer may equal the
  // one from before the call or the one after. If the market moved on both sides of the read,
  // neither fits, and the loop tries again, up to 20 times.
  for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
    const auto before = snapshot();
    market = read("get_market");
    matched = market == market_rows(before, {"ETHUSDT", "XRPUSDT"}) ||
              market == market_rows(snapshot(), {"ETHUSDT", "XRPUSDT"});
  }
  EXPECT_TRUE(matched) << market.dump();
  // Rows of nulls would match an empty snapshot as well; this demands a real ETHUSDT price, which
  // is sent as a string.
  EXPECT_TRUE(market[0]["price"].is_string()) << market.dump();
}

TEST_F(SimReads, MySheetShowsTheExchangesRowsOfTheRunsAssets) {
  EXPECT_EQ(read("get_my_sheet"), json::parse(R"({"assets":{},"model":"std-v1","ttl_s":12})"));
  // SOLUSDT is outside the run's limits: its sheet goes to the exchange but must not show in the
  // answer.
  for (const std::string symbol : {"ETHUSDT", "SOLUSDT"}) {
    exchange::PartialSheetUpdate update;
    update.symbol = symbol;
    update.vol = exchange::protocol::VolGrid{0.5, 0.5, 0.6, 0.6, 0.7, 0.7};
    update.edge = 0.02;
    update.max_size = 3;
    // Declared outside the lambda so the last error is at hand for the message, which gtest
    // evaluates only when the assertion fails.
    util::Status sent;
    ASSERT_TRUE(SimExchange::eventually([&] {
      sent = run(client->send_partial_sheet_update(update));
      return sent.has_value();
    }, 5s)) << sent.error();
  }
  // Both sheets must be in the snapshot before the read; otherwise SOLUSDT could be absent merely
  // because it had not arrived yet.
  ASSERT_TRUE(SimExchange::eventually([&] { return snapshot().sheets.size() == 2; }, 5s,
                                      [&] { clock.advance(125ms); }));
  // The six grid values map to 1m, 5m, 15m, 1h, 4h and 1d in that order, so 0.5, 0.5, 0.6, 0.6,
  // 0.7, 0.7 gives 15m 0.6 and 1d 0.7. The text lists them in key order instead, which makes no
  // difference to the comparison.
  EXPECT_EQ(read("get_my_sheet"),
            json::parse(R"({"assets":{"ETHUSDT":{"edge":0.02,"max_size":3,"vol":{"15m":0.6,"1d":0.7,)"
                        R"("1h":0.6,"1m":0.5,"4h":0.7,"5m":0.5}}},"model":"std-v1","ttl_s":12})"));
}

// The tool server keeps running while the core under it signs out, so the refusal has to come at
// the time of the call.
TEST_F(SimReads, ASignedOutCoreAnswersNoRead) {
  ASSERT_TRUE(run(
      [](std::shared_ptr<core::LockedCore> shared) -> boost::asio::awaitable<util::Status> {
        // The guard lives until the coroutine returns, so the lock is held across the whole
        // sign-out. The core comes in as a parameter, which the coroutine frame keeps, and not as
        // a capture, which would belong to the temporary lambda.
        auto guard = co_await shared->mutex.lock();
        co_return co_await shared->core->sign_out();
      }(locked)));
  for (const std::string tool : {"get_market", "get_catalog", "get_my_sheet", "get_mandate"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(reads.tool(tool, json::object()), std::pair(true, std::string("Agent is paused or signed out")));
  }
}

}  // namespace
}  // namespace mcp_sim_reads_test
