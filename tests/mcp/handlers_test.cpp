// The RFQ pricing tools through the tool server's HTTP road, with the Make lane's stand-ins.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include "agent/rfq/orchestration/pricing.hpp"
#include "mcp/support/rfq_server.hpp"
#include "util/json/json.hpp"

namespace {

using namespace std::chrono_literals;
using mcp_test::Client;
using mcp_test::post;
using mcp_test::tool_call;
using nlohmann::json;
using agent::rfq::orchestration::Code;
using agent::rfq::orchestration::Error;

class Handlers : public ::testing::Test {
 protected:
  mcp_test::Io io;
  std::shared_ptr<agent::rfq::Pool> pool;
  mcp_test::Priced priced = mcp_test::priced(true);
  mcp_test::Running running;

  void SetUp() override {
    if (!mcp_test::local_engine()) GTEST_SKIP() << "no verified Python runtime here";
    // A second price of BTCUSDT from another source, which the RFQ does not use.
    auto& frame = *priced.market->answer;
    // It differs from the RFQ's own price in both settlement and source. The market test and the
    // sandbox test would each see two prices if the tools did not filter by context.
    frame.prices.push_back({{"BTCUSDT", "binance-spot", "spot_1m_candle_close_ending_at_T"}, "0.1",
                            "99000", rfq_test::kNow - 100, false});
    pool = mcp_test::open_pool(io);
    ASSERT_TRUE(pool);
    running = mcp_test::start(io, *pool, priced);
    ASSERT_TRUE(running.server);
  }

  // The tool server of a second RFQ, started under this soft limit of descriptors (left in force):
  // its limit of unadmitted connections is a quarter of it, at least 256.
  mcp_test::Priced second = mcp_test::priced(false, "rfq_2");
  // Lowers the soft limit alone, so the caller can raise it again without privileges. If either
  // call fails, the empty result has no server and the caller's check on it stops the test. The
  // caller must save the old limit first and restore it afterwards.
  mcp_test::Running start_under(rlim_t descriptors) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    limit.rlim_cur = descriptors;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    return mcp_test::start(io, *pool, second);
  }

  // Opens its own connection each time, which lets two threads call at once. The pair holds the
  // error flag first, then the tool's text: a refusal by a tool is a normal reply, not an HTTP
  // error.
  std::pair<bool, std::string> call(const std::string& name, const json& arguments) {
    Client client(running.port());
    return mcp_test::tool_result(client.exchange(post(running.admitted(), tool_call(name, arguments))));
  }

  // A submission that the tool accepts as it stands, so a test changes just the part it is about.
  // The defaults are valid for 30 seconds, well inside the window that ends 300,000 ms after kNow.
  json submit(std::int64_t valid_until = rfq_test::kNow + 30000, std::string premium = "80") {
    return {{"rfq_id", "rfq_1"},
            {"revision", 3},
            {"premium_usd", std::move(premium)},
            {"valid_until", valid_until},
            {"bands", json::array({{{"asset", "BTCUSDT"}, {"ref_price", "100000"}, {"max_move_bps", "50"}}})}};
  }
};

// The descriptor limit the renewed flood's server starts under: its limit of unadmitted
// connections, a quarter of it (950), is below the flood's thousand, so that each new connection
// waits behind some fifty of the flood's.
constexpr rlim_t kFloodDescriptors = 3800;

// Takes the expected text from the same conversion as the program, so the tests depend on the code
// and not on its wording.
std::string code_of(Code code) { return agent::rfq::orchestration::to_text(Error(code)); }

TEST_F(Handlers, ReadToolsAnswerTheRfqTheMarketAndTheCatalogOfItsAssetsOnly) {
  const auto [rfq_error, rfq] = call("get_rfq", json::object());
  ASSERT_FALSE(rfq_error) << rfq;
  const auto read = json::parse(rfq);
  // Checks the number of members, so that nothing beyond the four below reaches the agent
  // unnoticed.
  EXPECT_EQ(read.size(), 4u);
  EXPECT_EQ(read["offer"], util::json::to_value(priced.pricing->offer));
  EXPECT_EQ(read["hard_limits"], util::json::to_value(priced.pricing->limits));
  EXPECT_EQ(read["revision"], 3);
  EXPECT_EQ(read["submitted"], false);

  const auto [market_error, market] = call("get_market", json::object());
  ASSERT_FALSE(market_error) << market;
  // Compared as a whole text: the spot price that SetUp added must not appear, though the market's
  // frame contains it.
  EXPECT_EQ(market,
            R"({"as_of":1767224400000,"prices":[{"context":{"asset":"BTCUSDT","settlement":)"
            R"("usdm_perp_1m_candle_close_ending_at_T","source":"binance-usdm-perp"},)"
            R"("observed_at":1767224399500,"paused":false,"price":"100000"}]})");

  const auto [catalog_error, catalog] = call("get_catalog", json::object());
  ASSERT_FALSE(catalog_error);
  EXPECT_EQ(catalog,
            R"({"assets":[{"context":{"asset":"BTCUSDT","settlement":"usdm_perp_1m_candle_close_ending_at_T",)"
            R"("source":"binance-usdm-perp"},"tick_size":"0.1"}]})");

  // Recent closes of the RFQ's asset and source, by end time, the last ones up to the limit.
  const auto [closes_error, closes] = call("get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", 1440}});
  ASSERT_FALSE(closes_error) << closes;
  const auto candles = json::parse(closes)["candles"];
  // Asking for 1440 yields three, so the limit is an upper bound and a short history is no error.
  ASSERT_EQ(candles.size(), 3u);
  EXPECT_EQ(candles[0]["close"], "99700");
  EXPECT_EQ(candles[2]["close"], "100000");
  const auto [two_error, two] = call("get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", 2}});
  ASSERT_FALSE(two_error);
  // The closes run from oldest to newest and a smaller limit drops the oldest: of 99700, 99900 and
  // 100000, a limit of 2 leaves the last two.
  EXPECT_EQ(json::parse(two)["candles"][0]["close"], "99900");
}

TEST_F(Handlers, EachFailureAnswersItsCode) {
  // The token is hidden inside a band, where a plain string is allowed by type, so the refusal has
  // to come from looking through the arguments for it.
  auto echoed = submit();
  echoed["bands"][0]["asset"] = running.token();
  // One band is there already, so sixteen more make seventeen, one over the limit.
  auto over_bands = submit();
  for (int i = 0; i < 16; ++i) over_bands["bands"].push_back(over_bands["bands"][0]);
  auto at_window = submit(rfq_test::kNow + 300000);

  struct Case {
    std::string name;
    std::string tool;
    json arguments;
    std::string text;
  };
  // The time bounds are exact: a quote valid until now is refused, and so is one that ends 1 ms
  // past the window. The bad premium is the digit 8 followed by the letter O. A premium of 250 is
  // a proper amount but exceeds the maximum payout of 200, hence another code. A missing policy is
  // answered as JSON with a reason, and calculation answers bad input with a sentence of its own
  // instead of a code.
  const std::vector<Case> cases = {
      {"the token in the arguments", "submit_quote", echoed, code_of(Code::capability_denied)},
      {"a tool not offered", "drop_tables", json::object(), code_of(Code::capability_denied)},
      {"no name", "", json::object(), code_of(Code::capability_denied)},
      {"null arguments", "get_rfq", nullptr, code_of(Code::capability_denied)},
      {"an unknown argument", "get_rfq", {{"x", 1}}, code_of(Code::capability_denied)},
      {"arguments of the wrong type", "get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", "5"}},
       code_of(Code::capability_denied)},
      {"limit 0", "get_recent_closes", {{"asset", "BTCUSDT"}, {"limit", 0}}, code_of(Code::capability_denied)},
      {"an asset of the catalog only", "get_recent_closes", {{"asset", "ETHUSDT"}, {"limit", 5}},
       code_of(Code::capability_denied)},
      {"no reviewed policy", "price_with_policy", json::object(),
       R"({"code":"policy_refusal","reason":"coverage"})"},
      {"valid until now", "submit_quote", submit(rfq_test::kNow), code_of(Code::capability_denied)},
      {"valid past the window", "submit_quote", submit(rfq_test::kNow + 300001), code_of(Code::capability_denied)},
      {"17 bands", "submit_quote", over_bands, code_of(Code::capability_denied)},
      {"a premium that is no amount", "submit_quote", submit(rfq_test::kNow + 30000, "8O"),
       code_of(Code::capability_denied)},
      {"a premium above the maximum payout", "submit_quote", submit(rfq_test::kNow + 30000, "250"),
       code_of(Code::invalid_scope)},
      {"another RFQ", "submit_quote", [&] { auto s = submit(); s["rfq_id"] = "rfq_2"; return s; }(),
       code_of(Code::capability_denied)},
      {"a policy that is no policy", "update_policy", {{"json", "{\"version\":\"policy/v2\"}"}},
       code_of(Code::capability_denied)},
      {"calculation with an extra member", "calculation", {{"code", "print(1)"}, {"extra", 1}},
       "Calculation input or resource budget is invalid"},
      {"calculation without arguments", "calculation", nullptr, "Calculation input or resource budget is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [is_error, text] = call(c.tool, c.arguments);
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(priced.sink->submitted.empty());
  EXPECT_TRUE(priced.updates->texts.empty());

  // A quote valid exactly to the end of the window passes to the sink, which answers.
  const auto [at_window_error, answer] = call("submit_quote", at_window);
  EXPECT_FALSE(at_window_error) << answer;
  EXPECT_EQ(answer, R"({"completed":true})");
  ASSERT_EQ(priced.sink->submitted.size(), 1u);
  EXPECT_EQ(priced.sink->submitted[0].valid_until, rfq_test::kNow + 300000);
  // The premium is kept in millionths: "80" becomes 80 × 1,000,000.
  EXPECT_EQ(priced.sink->submitted[0].premium.micros(), 80000000u);
  EXPECT_EQ(priced.sink->submitted[0].bands.size(), 1u);

  // The sink's refusal comes back as its code; a failed fresh read as the read's.
  priced.sink->submit_answer = std::unexpected(Error(Code::live_quote_limit));
  EXPECT_EQ(call("submit_quote", submit()).second, code_of(Code::live_quote_limit));
  // Comes last because each tool that reads the market fails from here on. A read tool passes the
  // code on, while calculation reports the same failure in its own words.
  priced.market->answer = std::unexpected(Error(Code::stopped));
  EXPECT_EQ(call("get_rfq", json::object()).second, code_of(Code::stopped));
  EXPECT_EQ(call("calculation", {{"code", "print(1)"}}).second, "Fresh RFQ market inputs unavailable");
}

TEST_F(Handlers, WithoutASinkASubmissionIsRefused) {
  // Needs a job of its own, since the missing sink must be in place before the server starts; the
  // fixture's server keeps its sink.
  auto unsinked = mcp_test::priced(false, "rfq_2");
  unsinked.pricing->quote_sink = nullptr;
  auto job = mcp_test::start(io, *pool, unsinked);
  ASSERT_TRUE(job.server);
  auto arguments = submit();
  // Must name this job's RFQ, or the call would be refused for the wrong id before the missing
  // sink is noticed.
  arguments["rfq_id"] = "rfq_2";
  Client client(job.port());
  const auto [is_error, text] =
      mcp_test::tool_result(client.exchange(post(job.admitted(), tool_call("submit_quote", arguments))));
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, code_of(Code::quote_transport_unavailable));
  // And without the policy-update capability there is no such tool.
  const auto [update_error, update] = mcp_test::tool_result(client.exchange(
      post(job.admitted(), tool_call("update_policy", {{"json", mcp_test::policy_text()}}))));
  EXPECT_TRUE(update_error);
  EXPECT_EQ(update, code_of(Code::capability_denied));
}

TEST_F(Handlers, APolicyUpdateReachesTheHandleUnchangedAndItsAnswerComesBack) {
  const auto text = mcp_test::policy_text();
  const auto [is_error, answer] = call("update_policy", {{"json", text}});
  ASSERT_FALSE(is_error) << answer;
  EXPECT_EQ(answer, R"({"staged":true,"status":"applied","version":1})");
  // The handle must receive the exact text, once; parsing and writing it again could change its
  // spacing or key order.
  EXPECT_EQ(priced.updates->texts, std::vector<std::string>{text});
  priced.updates->answer = std::unexpected(Error(Code::resume_required));
  EXPECT_EQ(call("update_policy", {{"json", text}}).second, code_of(Code::resume_required));
}

// Calls written before any answer is read are answered in order, each write running once.
TEST_F(Handlers, PipelinedCallsAreAnsweredInOrderAndEachWriteRunsOnce) {
  const auto update = json{{"json", mcp_test::policy_text()}};
  // A ping stands between two updates, so a server that answered quick requests first would show
  // up in the order of the ids.
  const std::vector<std::string> requests = {
      post(running.admitted(), tool_call("update_policy", update, 1)),
      post(running.admitted(), mcp_test::rpc(2, "ping")),
      post(running.admitted(), tool_call("update_policy", update, 3)),
  };
  std::size_t updates = 0;
  // The same three requests are sent again for each cut, on a new connection each time, so that
  // the result does not depend on how the bytes were split between writes.
  for (const auto& cut : http_peer::cuts_of(requests)) {
    Client client(running.port());
    client.write_cut(requests, cut);
    // Replies carry the id of their request, and reading 1, 2, 3 in turn proves the order.
    for (int id = 1; id <= 3; ++id) {
      const auto reply = client.read();
      ASSERT_EQ(reply.status, 200u) << cut.name << ", id " << id;
      EXPECT_EQ(json::parse(reply.body)["id"], id) << cut.name;
    }
    updates += 2;
    EXPECT_EQ(priced.updates->texts.size(), updates) << cut.name;
  }
}

// Idle connections from a local process that has no token, far more than the server keeps and
// more than the descriptors left under a tight limit: the server stays near idle, the agent's
// connection is still answered and a calculation still runs.
TEST_F(Handlers, AFloodOfIdleConnectionsLeavesTheServerIdleAndTheJobServed) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Leaves 500 descriptors above those open now, fewer than the 600 connections of the flood.
  const auto tight = static_cast<rlim_t>(http_peer::open_descriptors() + 500);
  if (saved.rlim_cur < tight) GTEST_SKIP() << "the descriptor limit is too low here";
  auto flooded_server = start_under(tight);
  ASSERT_TRUE(flooded_server.server);
  // This connection is made and admitted before the flood, so the test shows that an admitted
  // connection survives it. The next test covers new ones.
  Client agent(flooded_server.port());
  ASSERT_EQ(agent.exchange(post(flooded_server.admitted(), mcp_test::rpc(1, "ping"))).status, 200u);
  // Measures processor time over two quiet seconds, as the baseline for the same span under the
  // flood.
  auto started = http_peer::cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double idle = http_peer::cpu_seconds() - started;
  // Declared outside the block so that the results outlast the flood, which ends with the block.
  // They are judged after the descriptor limit has been restored, so a failed check cannot leave
  // the tight limit behind.
  double flooded = 0;
  std::pair<bool, std::string> calculated;
  unsigned pinged = 0;
  {
    http_peer::Flood flood(flooded_server.port(), 600);
    EXPECT_EQ(flood.opened(), 600);
    // Lets the burst of opening settle first, so that the measured two seconds show the cost of
    // holding the connections and not of accepting them.
    std::this_thread::sleep_for(500ms);
    started = http_peer::cpu_seconds();
    std::this_thread::sleep_for(2s);
    flooded = http_peer::cpu_seconds() - started;
    pinged = agent.exchange(post(flooded_server.admitted(), mcp_test::rpc(2, "ping"))).status;
    // Starting a calculation needs descriptors of its own, so this fails if the flood has used up
    // what was left.
    calculated = mcp_test::tool_result(agent.exchange(
        post(flooded_server.admitted(), tool_call("calculation", {{"code", "print(2 + 2)"}}))));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  std::cout << "CPU over 2 s: idle " << idle << " s, flooded " << flooded << " s\n";
  // The floor keeps a nearly zero baseline from making the bound meaningless: with an idle time of
  // 0 the flood may still use up to twice the floor.
  EXPECT_LT(flooded, 2 * std::max(idle, http_peer::kIdleCpuFloor));
  EXPECT_EQ(pinged, 200u);
  ASSERT_FALSE(calculated.first) << calculated.second;
  EXPECT_EQ(json::parse(calculated.second)["text"], "4");
}

// Idle connections from a local process that has no token, more than the server keeps unadmitted
// and each opened again as soon as the server closes it: a new connection of the agent is still
// answered at once, the server stays near idle and a calculation still runs.
TEST_F(Handlers, RenewedIdleConnectionsNeitherKeepTheAgentOutNorKeepTheServerBusy) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < kFloodDescriptors) GTEST_SKIP() << "the descriptor limit is too low here";
  // The low limit is needed just while the server starts and is lifted right after, unlike in the
  // test above. The flood and the agent then do not run short of descriptors themselves.
  auto flooded_server = start_under(kFloodDescriptors);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(flooded_server.server);

  auto started = http_peer::cpu_seconds();
  std::this_thread::sleep_for(2s);
  const double idle = http_peer::cpu_seconds() - started;
  double flooded = 0;
  int renewed = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  std::pair<bool, std::string> calculated;
  {
    // The last argument makes the flood open a connection again whenever the server closes one. A
    // thousand against the 950 that the server keeps means that it is always over its limit.
    http_peer::Flood flood(flooded_server.port(), 1000, true);
    EXPECT_EQ(flood.opened(), 1000);
    std::this_thread::sleep_for(500ms);
    started = http_peer::cpu_seconds();
    std::this_thread::sleep_for(2s);
    flooded = http_peer::cpu_seconds() - started;
    for (int round = 0; round < 10; ++round) {
      // The clock starts before the connection is made, so the time spent waiting behind the flood
      // counts towards the round.
      const auto from = std::chrono::steady_clock::now();
      // A new connection in each round, because the question here is whether an agent can still
      // get in.
      Client agent(flooded_server.port());
      const auto pinged = agent.exchange(post(flooded_server.admitted(), mcp_test::rpc(round, "ping")));
      // The second request on the same connection shows that it was not closed to make room once
      // it had been admitted.
      const auto called = mcp_test::tool_result(
          agent.exchange(post(flooded_server.admitted(), tool_call("get_rfq", json::object()))));
      const auto took = std::chrono::steady_clock::now() - from;
      longest = std::max(longest, took);
      EXPECT_EQ(pinged.status, 200u) << "round " << round;
      EXPECT_FALSE(called.first) << "round " << round << ": " << called.second;
      EXPECT_LT(took, 1s) << "round " << round << ": "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    Client agent(flooded_server.port());
    calculated = mcp_test::tool_result(
        agent.exchange(post(flooded_server.admitted(), tool_call("calculation", {{"code", "print(2 + 2)"}}))));
    // Read while the flood still exists, since the count is gone with it.
    renewed = flood.stop();
  }
  std::cout << "CPU over 2 s: idle " << idle << " s, flooded " << flooded << " s; " << renewed
            << " connections closed to make room and renewed; the longest round "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
  // Without a single renewal the server would never have had to make room, and the other checks
  // would prove nothing about it.
  EXPECT_GT(renewed, 0);
  EXPECT_LT(flooded, 2 * std::max(idle, http_peer::kIdleCpuFloor));
  ASSERT_FALSE(calculated.first) << calculated.second;
  EXPECT_EQ(json::parse(calculated.second)["text"], "4");
}

TEST_F(Handlers, ACalculationRunsInTheSandboxOnTheRfqsInputs) {
  // Prints the inputs as the code in the sandbox sees them: the RFQ's id, its revision, the
  // maximum payout and the number of prices. The final 1 shows that the spot price added in SetUp
  // was left out here too.
  const auto [is_error, text] = call(
      "calculation", {{"code", "print(inputs['rfq_id'], inputs['revision'], "
                               "inputs['contract']['computed']['max_payout_usd'], len(inputs['prices']))"}});
  ASSERT_FALSE(is_error) << text;
  const auto output = json::parse(text);
  EXPECT_EQ(output["text"], "rfq_1 3 200 1");
  EXPECT_GT(output["peakMemoryMb"].get<std::uint64_t>(), 0u);
  // Checked on the raw text, because parsing sorts the keys and would hide the order in which they
  // were sent.
  EXPECT_TRUE(text.starts_with(R"({"text":)"));
  // The sandbox holds: no network from the code.
  const auto [denied_error, denied] =
      call("calculation", {{"code", "import socket\ntry:\n  socket.socket()\n  print('open')\n"
                                    "except OSError:\n  print('denied')"}});
  // The code catches the error itself and prints, so the call succeeds and the proof lies in the
  // text. If sockets worked it would print "open".
  ASSERT_FALSE(denied_error) << denied;
  EXPECT_EQ(json::parse(denied)["text"], "denied");
}

TEST_F(Handlers, TwoCalculationsAtOnceRunOneAndRefuseTheOther) {
  // Each run sleeps 1.5 seconds, long enough for the second call to arrive while the first is
  // active.
  const auto slow = json{{"code", "import time\ntime.sleep(1.5)\nprint('done')"}};
  // Both need their own thread at once: with deferred launching, each call would start at its
  // get() and the two would run one after the other.
  auto first = std::async(std::launch::async, [&] { return call("calculation", slow); });
  auto second = std::async(std::launch::async, [&] { return call("calculation", slow); });
  const auto a = first.get();
  const auto b = second.get();
  const std::vector<std::string> texts = {a.second, b.second};
  // Either call may win, so the test counts the refusals instead of naming the one refused.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "One calculation is already active for this RFQ"), 1)
      << a.second << " / " << b.second;
  // The flags add up as 0 or 1, so a sum of 1 means that exactly one call failed and the other
  // ran.
  EXPECT_EQ(a.first + b.first, 1);
}

TEST_F(Handlers, ACallRunningWhenTheScopeIsRevokedEndsCancelledAndTheNextRequestIs410) {
  // A pricing tool waiting on a slow market read.
  priced.market->clock = &util::async::Clock::steady();
  priced.market->delay = 2s;
  auto waiting = std::async(std::launch::async, [&] { return call("get_market", json::object()); });
  // Gives the call 300 ms to get into the market read, well short of the 2 seconds that the read
  // takes.
  std::this_thread::sleep_for(300ms);
  running.lease->context().job()->scope.revoke();
  // The waiting call still gets a proper tool answer over its connection; the 410 applies to
  // requests that arrive after the revocation.
  EXPECT_EQ(waiting.get(), std::make_pair(true, code_of(Code::cancelled)));

  Client client(running.port());
  EXPECT_EQ(client.exchange(post(running.admitted(), mcp_test::rpc(9, "ping"))).status, 410u);
}

TEST_F(Handlers, ACalculationRunningWhenTheScopeIsRevokedEndsCancelled) {
  // The code sleeps 4 seconds, so it is still running when the scope is revoked and "late" must
  // never be printed.
  auto waiting = std::async(std::launch::async, [&] {
    return call("calculation", {{"code", "import time\ntime.sleep(4)\nprint('late')"}});
  });
  // Revoked once the calculation's child runs, however long a busy machine takes to start it.
  const auto& processes = running.lease->context().calculation_processes();
  // Bounds the wait at 10 seconds, so that a child which never starts fails the test instead of
  // hanging it.
  const auto started_by = std::chrono::steady_clock::now() + 10s;
  while (!processes->current_pid() && std::chrono::steady_clock::now() < started_by)
    std::this_thread::sleep_for(20ms);
  // Noted before the revocation, since the run ends with it and the process could not be looked up
  // afterwards.
  const auto pid = processes->current_pid();
  running.lease->context().job()->scope.revoke();
  EXPECT_EQ(waiting.get(), std::make_pair(true, std::string("Calculation cancelled")));
  // The abandoned run's child is killed (left for the runner's reaper) and its folder removed.
  ASSERT_TRUE(pid);
  // One deadline of 3 seconds covers both waits below, the child's end and the removal of its
  // folder.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // Reads the process state from /proc, where a line looks like "123 (name) S 1": the letter two
  // places after the closing bracket is the state. A file that cannot be read means that the
  // process is gone, and Z means that it is dead and waiting to be reaped, which counts as ended
  // here.
  const auto alive = [&] {
    std::ifstream in("/proc/" + std::to_string(*pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] != 'Z';
  };
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive());
  // Counts what is left of calculation runs in the job's own directory by the prefix of the name,
  // so other files there do not disturb the check.
  const auto run_folders = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(running.lease->context().directory()))
      count += entry.path().filename().string().starts_with("calculation-");
    return count;
  };
  while (run_folders() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(run_folders(), 0u);
}

}  // namespace
