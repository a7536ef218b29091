// The exchange client against the simulated exchange over real sockets on 127.0.0.1, on a manual
// clock: the upgrade with the device key, refused keys, back-off, STOP's HTTP fallback,
// disconnect, and what the client says when no session runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/maker_lifecycle.hpp"
#include "agent/workflow/policy_source.hpp"
#include "agent/workflow/workflow.hpp"
#include "support/agent_workflow.hpp"
#include "exchange/protocol/replay/store.hpp"
#include "exchange/real/real_exchange.hpp"
#include "exchange/real/upgrade.hpp"
#include "exchange/risk/refresh.hpp"
#include "exchange/support/connection_fixture.hpp"
#include "support/answer.hpp"
#include "util/async/clock.hpp"
#include "util/async/runtime.hpp"

namespace exchange::real {
namespace {


using Connection = ConnectionFixture;

TEST_F(Connection, UpgradesWithTheDeviceKeyAndTheCustomOptIn) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() >= 1; }));
  const auto first = sim.received("upgrade").front();
  EXPECT_TRUE(first.at("authorized").get<bool>());
  EXPECT_NE(first.at("path").get<std::string>().find("custom_rfqs=v1"), std::string::npos);
  EXPECT_TRUE(first.contains("connection")) << first.dump();  // the key was accepted
  // The connection reads the account over HTTP with the same key.
  ASSERT_TRUE(SimExchange::eventually([&] {
    for (const auto& entry : sim.received("http")) {
      if (entry.at("path") == "/v1/account" && entry.at("authorized").get<bool>()) return true;
    }
    return false;
  }));
  EXPECT_EQ(snapshot().to_text().find(secret), std::string::npos);
}

// Counts the latches of the Make lane.
struct CountingLifecycle : agent::MakerLifecycle {
  std::atomic<int> latches = 0;
  void latch() override { ++latches; }
};

TEST_F(Connection, ARefusedKeyEndsTheSessionWithoutARedial) {
  struct Case {
    std::string code;
    CredentialError error;
  };
  for (const Case& c : {Case{"unauthorized", CredentialError::unauthorized},
                        Case{"key_revoked", CredentialError::key_revoked}}) {
    SCOPED_TRACE(c.code);
    run(client->disconnect());
    client = make();
    auto lifecycle = std::make_shared<CountingLifecycle>();
    client->set_maker_lifecycle(lifecycle);
    const std::size_t before = upgrades();
    refuse_upgrades(401, {{"code", c.code}, {"detail", "x"}}, 1);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(SimExchange::eventually([&] { return snapshot().credential_error.has_value(); }));
    EXPECT_GE(lifecycle->latches.load(), 1);  // the Make lane stops publishing
    const auto s = snapshot();
    EXPECT_EQ(s.credential_error, c.error);
    EXPECT_EQ(s.connection, ConnectionState::stopped);
    EXPECT_EQ(s.notice, std::string(user_text(c.error)));
    EXPECT_EQ(s.to_text().find(secret), std::string::npos);
    advance(20s, 500ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(upgrades(), before + 1);
    // The task has ended: commands find its channel closed.
    EXPECT_EQ(run(client->heartbeat()).error(), "Exchange task stopped");
    EXPECT_EQ(run(client->withdraw_custom_quotes(7)).error(), "Maker socket unavailable");
  }
}

TEST_F(Connection, OtherRefusalsAreRetriedAfterTheBackOff) {
  for (const auto& [status, body] : {std::pair<int, nlohmann::json>{401, {{"code", "forbidden"}}},
                                     {403, {{"code", "unauthorized"}}},
                                     {401, {{"code", "unauthorized"}, {"pad", std::string(5000, 'x')}}}}) {
    SCOPED_TRACE(body.dump().substr(0, 60));
    run(client->disconnect());
    client = make();
    const std::size_t before = upgrades();
    sim.control("/keys/refuse", {{"status", status}, {"body", body.dump()}, {"count", 1}, {"allow_large", true}});
    ASSERT_TRUE(connect());
    ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() == before + 1; }));
    ASSERT_TRUE(SimExchange::eventually([&] {
      return snapshot().connection == ConnectionState::reconnecting;
    }, 5s, [&] { clock.advance(0ms); }));
    EXPECT_FALSE(snapshot().credential_error.has_value());
    ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() >= before + 2; }, 5s,
                                        [&] { clock.advance(125ms); }));
  }
}

TEST(ReconnectDelay, DrawsFromTheUpperHalfOfADoublingWindow) {
  const std::pair<std::uint32_t, std::int64_t> windows[] = {
      {0, 250}, {1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {6, 15000}, {7, 15000}, {40, 15000}};
  for (const auto& [n, b] : windows) {
    for (int i = 0; i < 200; ++i) {
      const auto delay = reconnect_delay(n).count();
      EXPECT_GE(delay, b / 2) << n;
      EXPECT_LE(delay, b) << n;
    }
  }
}

TEST_F(Connection, AConnectionThatFailsAfterItsUpgradeMeetsTheGrowingBackOff) {
  // Every connection upgrades and then fails before it is ready (a malformed first frame, or no
  // catalog within 700 ms): the back-off keeps growing instead of starting again at each upgrade.
  for (const std::string mode : {"bad_frame", "not_ready"}) {
    SCOPED_TRACE(mode);
    run(client->disconnect());
    client = make();
    sim.control("/socket/fail-after-upgrade", {{"mode", mode}, {"count", 1000}});
    const std::size_t before = upgrades();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() == before + 1; }));
    // Manual time from one upgrade to the next: the loss (at once, or after 700 ms without a
    // catalog) plus the back-off, which doubles with each loss.
    const auto gap = [&] {
      const std::size_t seen = upgrades();
      auto waited = 0ms;
      while (upgrades() == seen && waited < 10s) {
        std::this_thread::sleep_for(20ms);
        clock.advance(125ms);
        waited += 125ms;
        SimExchange::eventually([&] { return upgrades() > seen; }, 30ms);
      }
      return waited;
    };
    std::vector<std::chrono::milliseconds> gaps;
    for (int i = 0; i < 4; ++i) gaps.push_back(gap());
    // A counter reset at each upgrade would keep every gap within 250 ms of the first.
    EXPECT_GE(gaps[3], gaps[0] + 500ms) << gaps[0].count() << " " << gaps[3].count();
  }
  sim.control("/socket/fail-after-upgrade", {{"mode", "bad_frame"}, {"count", 0}});
}

TEST_F(Connection, AReadyConnectionFlushesTheSheetRenewsItAndStopsOverTheSocket) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ready()) << "the connection did not become ready: " << snapshot().to_text();
  const std::string asset = snapshot().symbols().front();
  PartialSheetUpdate update;
  update.symbol = asset;
  update.vol = protocol::VolGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
  update.edge = 0.01;
  update.max_size = 2;
  update.reason = "first quote";
  // The lane may need a moment after the catalog for the sheet snapshot to arrive.
  util::Status admitted;
  ASSERT_TRUE(SimExchange::eventually([&] {
    admitted = run(client->send_partial_sheet_update(update));
    return admitted.has_value();
  }, 5s)) << admitted.error();
  // One frame per tick: the sheet goes out on the next housekeeping tick.
  ASSERT_TRUE(SimExchange::eventually(
      [&] { return !frames(sim, "sheet").empty() || !frames(sim, "sheet_update").empty(); }, 5s,
      [&] { clock.advance(125ms); }));
  auto sent = frames(sim, "sheet");
  if (sent.empty()) sent = frames(sim, "sheet_update");
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().at("payload").value("ttl_s", 12), 12);
  // Heartbeats keep it alive between changes.
  ASSERT_TRUE(SimExchange::eventually([&] { return !frames(sim, "heartbeat").empty(); }, 5s,
                                      [&] { clock.advance(500ms); }));
  EXPECT_TRUE(run(client->heartbeat()));
  // STOP over the WebSocket, answered by the acknowledgment.
  const auto stopped = run(client->cancel_all_sheets());
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(frames(sim, "cancel_all_sheets").size(), 1u);
  EXPECT_EQ(snapshot().notice, "STOP confirmed; all sheets on the account cancelled.");
  // Nothing more is sent while stopped: no sheet frame, no heartbeat.
  const auto heartbeats = frames(sim, "heartbeat").size();
  advance(7s, 250ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(frames(sim, "heartbeat").size(), heartbeats);
  EXPECT_EQ(frames(sim, "sheet").size() + frames(sim, "sheet_update").size(), 1u);
  EXPECT_EQ(snapshot().to_text().find(secret), std::string::npos);
}

// Maker risk with a workflow bound to the account: updates are admitted up to the smallest
// horizon size and refused above it (never clamped); a policy of another account refuses every
// update; nothing reaches the exchange while the monitor lacks the data to size the asset, and a
// recheck without fresh data says what is missing.
TEST_F(Connection, MakerRiskAdmitsSizesUnderThePolicyBoundToTheAccount) {
  auto workflow = std::make_shared<agent::workflow::Guarded>();
  EXPECT_FALSE(client->supports_maker_risk());
  client->set_risk_policy_source(workflow);
  EXPECT_TRUE(client->supports_maker_risk());
  // The recheck at the end must find no fresh inputs, however quickly the exchange answers: its
  // inventory and history stay a minute behind its clock.
  sim.control("/reads/stale", {{"behind_ms", 60000}});
  auto k = key();
  const std::string account = k.account_id.value_or("");
  ASSERT_FALSE(account.empty());
  test_support::WorkflowFolder folder;
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  {
    const std::lock_guard lock(workflow->mutex);
    test_support::seed_workflow(workflow->workflow, folder.path(), "someone-else", saved);
  }
  ASSERT_TRUE(connect_with(std::move(k)));
  ASSERT_TRUE(ready()) << "the connection did not become ready: " << snapshot().to_text();
  const std::string asset = snapshot().symbols().front();
  const auto sized = [&](std::uint64_t size) {
    PartialSheetUpdate update;
    update.symbol = asset;
    update.vol = protocol::VolGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    update.edge = 0.01;
    update.max_size = size;
    return update;
  };
  const auto refusal = [](const util::Status& status) {
    EXPECT_FALSE(status.has_value());
    return status ? nlohmann::json() : nlohmann::json::parse(status.error());
  };
  // The lane may need a moment for the sheet snapshot; then the other account's policy refuses.
  util::Status answer;
  ASSERT_TRUE(SimExchange::eventually([&] {
    answer = run(client->send_partial_sheet_update(sized(4)));
    return !answer && answer.error().find("risk_unavailable") != std::string::npos;
  }, 5s)) << (answer ? std::string("admitted") : answer.error());
  EXPECT_EQ(answer.error(),
            R"({"origin":"desktop","code":"risk_unavailable","asset":")" + asset + R"(","limit":null,"proposed":4,)"
            R"("reason":"Account risk settings are unavailable"})");
  // Bound to this account: the smallest horizon size is the limit.
  {
    const std::lock_guard lock(workflow->mutex);
    maker_risk::AssetLimits limits;
    limits.max_sizes = {5, 4, 9, 9, 9, 9};
    limits.delta_usd = 1e6;
    limits.vega01_usd = 1e6;
    limits.filled_per_hour = {9, 9, 9, 9, 9, 9};
    saved.maker_risk.enabled = true;
    saved.maker_risk.total_vega01_usd = 1e6;
    saved.maker_risk.assets[asset] = limits;
    test_support::seed_workflow(workflow->workflow, folder.path(), account, saved);
  }
  const auto above = refusal(run(client->send_partial_sheet_update(sized(5))));
  EXPECT_EQ(above.value("code", ""), "risk_size_limit");
  EXPECT_EQ(above.value("limit", 0), 4);
  EXPECT_EQ(above.value("proposed", 0), 5);
  const auto at_limit = run(client->send_partial_sheet_update(sized(4)));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  // The monitor has no prices or realized volatility for the asset: it is paused and sized 0 (the
  // update admitted before its first evaluation went out).
  advance(1s);
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto s = snapshot();
    return s.maker_risk.enabled && s.maker_ledger->paused.contains(asset);
  }, 5s, [&] { clock.advance(125ms); }));
  const auto view = snapshot().maker_risk;
  ASSERT_TRUE(view.assets.contains(asset));
  EXPECT_TRUE(view.assets.at(asset).paused);
  EXPECT_EQ(view.assets.at(asset).effective_size, 0u);
  const auto recheck = run(client->resume_maker_risk());
  ASSERT_FALSE(recheck.has_value());
  EXPECT_EQ(recheck.error(), std::string(risk::kNeedFreshData));
  // A paused asset refuses a further update.
  const auto paused = refusal(run(client->send_partial_sheet_update(sized(3))));
  EXPECT_EQ(paused.value("code", ""), "risk_paused");
}

// The HTTP reads the simulated exchange received whose path begins with `prefix`, less the
// further pages of a paged read.
std::size_t reads(SimExchange& sim, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& entry : sim.received("http")) {
    const auto path = entry.at("path").get<std::string>();
    if (path.starts_with(prefix) && path.find("cursor=") == std::string::npos) ++count;
  }
  return count;
}

// A recheck that fails for want of data asks the exchange for fresh inventory, fill history and
// closes; a second failing recheck within 5 s asks for nothing more, one after 5 s does again.
// The exchange answers its inventory and history a minute behind its clock, so they never count
// as fresh.
TEST_F(Connection, AFailedRiskRecheckAsksForFreshInputsAtMostEveryFiveSeconds) {
  auto workflow = std::make_shared<agent::workflow::Guarded>();
  client->set_risk_policy_source(workflow);
  sim.control("/reads/stale", {{"behind_ms", 60000}});
  auto k = key();
  const std::string account = k.account_id.value_or("");
  ASSERT_TRUE(connect_with(std::move(k)));
  ASSERT_TRUE(ready()) << "the connection did not become ready: " << snapshot().to_text();
  // Maker risk on, with limits only for an asset the exchange does not list.
  test_support::WorkflowFolder folder;
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  saved.maker_risk.enabled = true;
  saved.maker_risk.total_vega01_usd = 1e6;
  maker_risk::AssetLimits limits;
  limits.max_sizes = {9, 9, 9, 9, 9, 9};
  limits.delta_usd = 1e6;
  limits.vega01_usd = 1e6;
  limits.filled_per_hour = {9, 9, 9, 9, 9, 9};
  saved.maker_risk.assets["ZZZUSDT"] = limits;
  {
    const std::lock_guard lock(workflow->mutex);
    test_support::seed_workflow(workflow->workflow, folder.path(), account, saved);
  }
  const std::string closes = "/v1/market/" + snapshot().symbols().front() + "/closes?limit=60";
  // Let the reads of the new connection settle first.
  advance(2s);
  std::this_thread::sleep_for(300ms);
  const auto history = reads(sim, "/v1/history");
  const auto positions = reads(sim, "/v1/positions");
  const auto hour = reads(sim, closes);

  const auto recheck = [&] { return run(client->resume_maker_risk()); };
  ASSERT_FALSE(recheck().has_value());
  ASSERT_TRUE(SimExchange::eventually([&] { return reads(sim, "/v1/history") > history; }, 5s,
                                      [&] { clock.advance(125ms); }));
  ASSERT_TRUE(SimExchange::eventually([&] {
    return reads(sim, "/v1/positions") > positions && reads(sim, closes) > hour;
  }, 5s, [&] { clock.advance(125ms); }));
  const auto asked = reads(sim, "/v1/history");
  ASSERT_FALSE(recheck().has_value());
  advance(1s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reads(sim, "/v1/history"), asked);
  advance(4s);
  ASSERT_FALSE(recheck().has_value());
  EXPECT_TRUE(SimExchange::eventually([&] { return reads(sim, "/v1/history") > asked; }, 5s,
                                      [&] { clock.advance(125ms); }));
}

// After each upgrade the task reads the key listing and the account profile: a listing that
// names the stored key confirms it, and the profile is the account's; a lost connection clears
// the confirmation, and on a connection whose two reads fail the key id stays as it was,
// unconfirmed, and no profile is shown.
TEST_F(Connection, TheKeyListingAndTheProfileAreReadOnEachConnection) {
  auto k = key();
  const auto id = k.key_id;
  const auto account = k.account_id;
  ASSERT_TRUE(connect_with(std::move(k)));
  ASSERT_TRUE(SimExchange::eventually([&] {
    const auto s = snapshot();
    return s.key_confirmed && s.account_profile.has_value();
  }, 5s));
  EXPECT_EQ(snapshot().device_key_id, id);
  EXPECT_EQ(snapshot().account_profile->id, account);
  EXPECT_EQ(snapshot().to_text().find("key_confirmed"), std::string::npos);

  sim.control("/route/next", {{"path", "/v1/api-keys"}, {"status", 500}, {"body", "no"}});
  sim.control("/route/next", {{"path", "/v1/account/profile"}, {"status", 500}, {"body", "no"}});
  const auto listings = reads(sim, "/v1/api-keys");
  const auto profiles = reads(sim, "/v1/account/profile");
  sim.control("/socket/drop", nlohmann::json::object());
  ASSERT_TRUE(SimExchange::eventually([&] { return !snapshot().connection_healthy.value_or(true); }, 5s));
  EXPECT_FALSE(snapshot().key_confirmed);
  EXPECT_FALSE(snapshot().last_live_message.has_value());
  EXPECT_EQ(snapshot().device_key_id, id);

  ASSERT_TRUE(SimExchange::eventually([&] {
    return reads(sim, "/v1/api-keys") > listings && reads(sim, "/v1/account/profile") > profiles;
  }, 5s, [&] { clock.advance(125ms); }));
  ASSERT_TRUE(ready());
  std::this_thread::sleep_for(300ms);
  const auto s = snapshot();
  EXPECT_FALSE(s.key_confirmed);
  EXPECT_EQ(s.device_key_id, id);
  EXPECT_FALSE(s.account_profile.has_value());
  EXPECT_TRUE(s.last_live_message.has_value());
}

// A connection shows "connected" only once it is ready for the sheet lane. Two connections that
// upgrade and never become ready keep it "connecting" and then "reconnecting", never "connected".
TEST_F(Connection, ShowsConnectedOnlyOnceTheConnectionIsReady) {
  sim.control("/socket/fail-after-upgrade", {{"mode", "not_ready"}, {"count", 2}});
  auto receiver = client->subscribe();
  std::mutex mutex;
  std::vector<ConnectionState> seen;
  std::atomic<bool> done = false;
  std::thread recorder([&] {
    while (!done) {
      if (receiver.has_changed()) {
        const auto state = receiver.borrow_and_update()->connection;
        const std::lock_guard lock(mutex);
        if (seen.empty() || seen.back() != state) seen.push_back(state);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const std::size_t before = upgrades();
  ASSERT_TRUE(connect());
  const bool third = SimExchange::eventually([&] {
    return upgrades() >= before + 3 && snapshot().connection == ConnectionState::connected;
  }, 20s, [&] { clock.advance(25ms); });
  done = true;
  recorder.join();
  ASSERT_TRUE(third);
  // The recorder may stop between the last change and its next look: that change is read here.
  if (receiver.has_changed()) {
    const auto state = receiver.borrow_and_update()->connection;
    if (seen.empty() || seen.back() != state) seen.push_back(state);
  }
  EXPECT_EQ(seen, (std::vector<ConnectionState>{ConnectionState::connecting, ConnectionState::reconnecting,
                                                ConnectionState::connected}));
}

// An acknowledgment of the custom-quote withdraw-all whose update id is not its frame's is an
// invalid message: the connection is lost and the waiter is answered with the loss.
TEST_F(Connection, AWithdrawAllAcknowledgmentOfAnotherIdLosesTheConnection) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ready());
  sim.control("/custom/withdraw-ack", {{"mode", "other_id"}});
  const std::size_t before = upgrades();
  auto answer = std::make_shared<test_support::Answer<util::Result<custom::maker::WithdrawAllAck>>>();
  auto task = runtime.spawn([](std::shared_ptr<RealExchange> c,
                               decltype(answer) out) -> asio::awaitable<void> {
    auto got = co_await c->withdraw_custom_quotes(7002);
    out->set(std::move(got));
  }(client, answer));
  ASSERT_TRUE(SimExchange::eventually([&] { return answer->has_value(); }, 5s,
                                      [&] { clock.advance(25ms); }));
  ASSERT_FALSE(answer->value().has_value());
  EXPECT_EQ(answer->value().error(), "Maker socket disconnected");
  EXPECT_TRUE(SimExchange::eventually([&] { return upgrades() > before; }, 5s,
                                      [&] { clock.advance(25ms); }));
}

// A client given a file checkpoint store saves the account's replay checkpoint there.
TEST_F(Connection, TheReplayCheckpointIsSavedInTheGivenStore) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("veltrano-checkpoints-" + std::to_string(::getpid())) /
                      std::string(kCheckpointFolder);
  std::filesystem::remove_all(folder.parent_path());
  std::filesystem::create_directories(folder);
  auto store = std::make_shared<protocol::replay::FileCheckpoints>(folder);
  run(client->disconnect());
  Options options;
  options.clock = &clock;
  options.http.use_proxy = false;
  auto made = RealExchange::with_checkpoint_store(runtime, sim.ws_url(), sim.http_url(), store,
                                                  std::move(options));
  ASSERT_TRUE(made.has_value()) << made.error();
  client = *made;
  auto k = key();
  const std::string account = k.account_id.value_or("");
  ASSERT_TRUE(connect_with(std::move(k)));
  ASSERT_TRUE(SimExchange::eventually([&] { return std::filesystem::exists(store->path(account)); }, 5s,
                                      [&] { clock.advance(125ms); }));
  EXPECT_TRUE(store->load(account).has_value());
  run(client->disconnect());
  std::filesystem::remove_all(folder.parent_path());
}

// Closes by the exchange: 1000 is a lost connection that reconnects after the back-off; 1008
// stops the session until a manual reconnect, and 1008 "key_revoked" ends it as a revoked key.
TEST_F(Connection, ClosesByTheExchange) {
  struct Case {
    int code;
    std::string reason;
    ConnectionState state;
    std::string notice;
    bool redials;
  };
  const Case cases[] = {
      {1000, "", ConnectionState::reconnecting,
       "WebSocket dropped: the exchange pulls its sheet immediately. Reconnecting.", true},
      {1008, "policy", ConnectionState::stopped,
       "Disconnected by the exchange. Reconnect manually; quoting remains stopped.", false},
      {1008, "key_revoked", ConnectionState::stopped,
       std::string(user_text(CredentialError::key_revoked)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.reason);
    run(client->disconnect());
    client = make();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(ready()) << "the connection did not become ready: " << snapshot().to_text();
    const std::size_t before = upgrades();
    sim.control("/socket/close", {{"code", c.code}, {"reason", c.reason}});
    ASSERT_TRUE(SimExchange::eventually([&] { return snapshot().connection == c.state; }, 5s));
    EXPECT_EQ(snapshot().notice, c.notice);
    advance(3s, 125ms);
    std::this_thread::sleep_for(100ms);
    if (c.redials) {
      EXPECT_TRUE(SimExchange::eventually([&] { return upgrades() > before; }, 2s,
                                          [&] { clock.advance(125ms); }));
    } else {
      EXPECT_EQ(upgrades(), before);
    }
  }
}

// A STOP still waiting for its acknowledgment is answered "Cancellation superseded" when a newer
// STOP arrives; the newer one is confirmed.
TEST_F(Connection, ANewerStopSupersedesTheOneWaiting) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ready()) << "the connection did not become ready: " << snapshot().to_text();
  sim.control("/ack/next", {{"mode", "delay"}, {"ms", 400}, {"count", 1}});
  auto first = std::make_shared<test_support::Answer<util::Status>>();
  auto task = runtime.spawn([](std::shared_ptr<RealExchange> c,
                               std::shared_ptr<test_support::Answer<util::Status>> out) -> asio::awaitable<void> {
    auto answer = co_await c->cancel_all_sheets();
    out->set(std::move(answer));
  }(client, first));
  ASSERT_TRUE(SimExchange::eventually([&] { return frames(sim, "cancel_all_sheets").size() == 1; }, 2s));
  const auto second = run(client->cancel_all_sheets());
  EXPECT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(SimExchange::eventually([&] { return first->has_value(); }, 3s));
  ASSERT_FALSE(first->value().has_value());
  EXPECT_EQ(first->value().error(), "Cancellation superseded");
}

// 35 seconds without a frame from the exchange is a lost connection; a little less is not.
TEST_F(Connection, ThirtyFiveSecondsOfSilenceLoseTheConnection) {
  ASSERT_TRUE(connect());
  ASSERT_TRUE(ready()) << "the connection did not become ready: " << snapshot().to_text();
  sim.control("/socket/silent", {{"on", true}});
  std::this_thread::sleep_for(100ms);
  const std::size_t before = upgrades();
  advance(34s, 500ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(snapshot().connection, ConnectionState::connected);
  advance(1500ms, 500ms);
  ASSERT_TRUE(SimExchange::eventually(
      [&] { return snapshot().connection == ConnectionState::reconnecting || upgrades() > before; }, 3s));
  EXPECT_TRUE(SimExchange::eventually([&] { return upgrades() > before; }, 3s,
                                      [&] { clock.advance(125ms); }));
}

TEST_F(Connection, StopWithoutASocketIsFinishedOverHttp) {
  struct Case {
    const char* name;
    nlohmann::json plan;  // null: the exchange answers normally
    std::string answer;   // empty: success
  };
  const std::string big(4097, ' ');
  const Case cases[] = {
      {"confirmed", nullptr, ""},
      {"server error", {{"status", 500}, {"body", "{}"}},
       "STOP HTTP fallback rejected; dropped WebSocket already pulls its sheet"},
      {"empty 202", {{"status", 202}, {"body", ""}},
       "STOP HTTP fallback did not acknowledge cancellation; dropped WebSocket already pulls its sheet"},
      {"other update id", {{"status", 200}, {"body", R"({"update_id":1,"cancelled_count":0})"}},
       "STOP HTTP fallback did not acknowledge cancellation; dropped WebSocket already pulls its sheet"},
      {"oversize body", {{"status", 200}, {"body", big}}, "Invalid STOP HTTP response"},
      {"too slow", {{"delay_ms", 1500}}, "STOP HTTP fallback failed; dropped WebSocket already pulls its sheet"},
  };
  refuse_upgrades(500, {{"code", "internal"}});
  ASSERT_TRUE(connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.plan.is_null()) {
      auto plan = c.plan;
      plan["method"] = "POST";
      plan["path"] = "/v1/sheets/cancel-all";
      sim.control("/route/next", plan);
    }
    const auto sent_before = sim.received("http").size();
    const auto outcome = run(client->cancel_all_sheets());
    const auto s = snapshot();
    if (c.answer.empty()) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(s.notice, "STOP confirmed over HTTP; all sheets on the account cancelled.");
      EXPECT_FALSE(s.stop_retryable);
      const auto http = sim.received("http");
      ASSERT_GT(http.size(), sent_before);
      const auto& post = http.back();
      EXPECT_EQ(post.at("path"), "/v1/sheets/cancel-all");
      EXPECT_TRUE(post.at("authorized").get<bool>());
      const auto body = nlohmann::json::parse(post.at("body").get<std::string>());
      EXPECT_TRUE(body.at("update_id").is_number_unsigned());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), c.answer);
      EXPECT_TRUE(s.stop_retryable);
      EXPECT_EQ(s.notice.value_or("").rfind("STOP unconfirmed account-wide.", 0), 0u);
    }
    EXPECT_EQ(s.connection, ConnectionState::stopped);
  }
  // Quoting stays stopped across reconnect attempts until Resume.
  EXPECT_EQ(run(client->send_partial_sheet_update({})).error(),
            "Sheet updates disabled while STOP is active");
  ASSERT_TRUE(run(client->resume()));
  EXPECT_NE(snapshot().connection, ConnectionState::stopped);
}

TEST_F(Connection, AStopRefusedForTheKeyEndsTheSession) {
  refuse_upgrades(500, {{"code", "internal"}});
  ASSERT_TRUE(connect());
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/sheets/cancel-all"}, {"status", 401},
                              {"body", nlohmann::json{{"code", "key_revoked"}}}});
  const auto outcome = run(client->cancel_all_sheets());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "This device was disconnected from your account (key revoked). Sign in again.");
  const auto s = snapshot();
  EXPECT_EQ(s.credential_error, CredentialError::key_revoked);
  EXPECT_EQ(s.notice, outcome.error());  // the STOP's outcome does not replace it
  EXPECT_EQ(run(client->heartbeat()).error(), "Exchange task stopped");
}

TEST_F(Connection, DisconnectEndsTheTaskAndResetsTheSnapshot) {
  refuse_upgrades(500, {{"code", "internal"}});
  ASSERT_TRUE(connect());
  ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() >= 1; }));
  run(client->disconnect());
  const auto s = snapshot();
  EXPECT_EQ(s.connection, ConnectionState::stopped);
  EXPECT_EQ(s.connection_healthy, false);
  EXPECT_FALSE(s.account.has_value());
  const std::size_t after = upgrades();
  advance(20s, 250ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(upgrades(), after);  // nothing is left running to redial
  EXPECT_EQ(run(client->heartbeat()).error(), "Exchange is disconnected");
  run(client->disconnect());  // a second disconnect changes nothing
  EXPECT_EQ(snapshot(), s);
}

// Signing out of a confirmed connection: the key is no longer confirmed, its id is kept.
TEST_F(Connection, DisconnectWithdrawsTheKeyConfirmation) {
  auto k = key();
  const auto id = k.key_id;
  ASSERT_TRUE(connect_with(std::move(k)));
  ASSERT_TRUE(SimExchange::eventually([&] { return snapshot().key_confirmed; }, 5s));
  run(client->disconnect());
  EXPECT_FALSE(snapshot().key_confirmed);
  EXPECT_EQ(snapshot().device_key_id, id);
}

TEST_F(Connection, ASecondConnectKeepsTheRunningSession) {
  refuse_upgrades(500, {{"code", "internal"}});
  ASSERT_TRUE(connect());
  ASSERT_TRUE(connect());  // another key: nothing changes
  ASSERT_TRUE(SimExchange::eventually([&] { return upgrades() >= 1; }));
  // The refusal reaches the client a moment after the simulator counted the upgrade.
  EXPECT_TRUE(SimExchange::eventually(
      [&] { return snapshot().connection == ConnectionState::reconnecting; }, 5s))
      << static_cast<int>(snapshot().connection);
}

TEST_F(Connection, WithoutASessionEveryOperationSaysSo) {
  EXPECT_EQ(run(client->heartbeat()).error(), "Exchange is disconnected");
  EXPECT_EQ(run(client->cancel_all_sheets()).error(), "Exchange is disconnected");
  EXPECT_EQ(run(client->reconnect()).error(), "Exchange is disconnected");
  EXPECT_EQ(run(client->withdraw_custom_quotes(1)).error(), "Maker socket unavailable");
  EXPECT_EQ(client->try_set_quote_assets({"BTCUSDT"}).error(), "Maker socket unavailable");
  run(client->disconnect());
  EXPECT_EQ(snapshot().connection, ConnectionState::stopped);
}

TEST_F(Connection, AControlCharacterInTheSecretIsRefusedBeforeAnythingHappens) {
  const auto before = client->subscribe().borrow();
  for (const std::string& bad : {std::string("abc\ndef"), std::string("abc\x7f"), std::string("a\rb")}) {
    keychain::DeviceKey k{"id", "acct", util::SecretBuffer(bad)};
    const auto outcome = run([](std::shared_ptr<RealExchange> c, keychain::DeviceKey k) -> asio::awaitable<util::Status> {
      co_return co_await c->connect(k);
    }(client, std::move(k)));
    EXPECT_EQ(outcome.error(), "Invalid device credential");
  }
  EXPECT_EQ(client->subscribe().borrow(), before);
}

TEST_F(Connection, AnHttpClientThatCannotBeBuiltLeavesTheSnapshotStopped) {
  Options options;
  options.http.extra_trust_anchor_pem = "not a certificate";
  client = make(options);
  EXPECT_EQ(connect().error(), "Could not create HTTP client");
  EXPECT_EQ(snapshot().connection, ConnectionState::stopped);
  EXPECT_EQ(run(client->heartbeat()).error(), "Exchange is disconnected");
}

TEST(ExchangeUrl, TableOfAcceptedAndRefusedBases) {
  constexpr std::string_view kTls =
      "Exchange URL must use TLS (or 127.0.0.1 in development), without credentials, query or fragment";
  struct Case {
    std::string url;
    bool websocket;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"wss://api.example.org/v1/ws", true, ""},
      {"https://api.example.org/v1", false, ""},
      {"ws://localhost:8080/v1/ws", true, ""},
      {"ws://[::1]:8080/ws", true, ""},
      {"http://127.0.0.1:9000", false, ""},
      {"http://10.0.0.1/v1", false, kTls},
      {"ws://192.168.1.2/ws", true, kTls},
      {"https://api.example.org/ws", true, kTls},
      {"http://user@127.0.0.1/", false, kTls},
      {"http://:pw@127.0.0.1/", false, kTls},
      {"http://127.0.0.1/?a=1", false, kTls},
      {"http://127.0.0.1/?", false, kTls},
      {"http://127.0.0.1/#", false, kTls},
      {"http://127.0.0.1/#x", false, kTls},
      {"not a url", false, "Invalid exchange URL"},
  };
  for (const Case& c : cases) {
    const auto outcome = validate_url(c.url, c.websocket);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.has_value()) << c.url;
    } else {
      EXPECT_EQ(outcome.error(), c.error) << c.url;
    }
  }
  util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
  EXPECT_EQ(RealExchange::create(runtime, "bad", "also bad").error(), "Invalid exchange URL");
  EXPECT_EQ(RealExchange::create(runtime, "https://x/ws", "bad").error(), kTls);
}

}  // namespace
}  // namespace exchange::real
