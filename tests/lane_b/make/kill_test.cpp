// A process killed while its quote was sent and applied but not yet answered: the journal it left
// behind lets a new controller on the same files settle the quote with the exchange.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lane_b/make/controller_fixture.hpp"

namespace lane_b::make::controller {
namespace {

// The child: a program of its own (runtime, gateway, transport, controller) that publishes one
// quote and waits for its answer.
[[noreturn]] void publish_in_child(const std::string& http_url, const keychain::DeviceKey& key,
                                   const std::filesystem::path& journal_path, custom::gateway::Submit quote) {
  {
    util::async::Runtime runtime{util::async::RuntimeOptions{.workers = 2}};
    exchange::custom::gateway::GatewayOptions options;
    options.http.use_proxy = false;
    auto gateway = exchange::custom::gateway::Gateway::make(http_url, options).value();
    util::async::Watch<std::uint64_t> generation{1};
    auto transport = transport::Bearer::create(gateway, key.duplicate(), generation.subscribe()).value();
    auto controller = Controller::create(runtime, *key.account_id, journal_path).value();
    (void)runtime.block_on(insert_and_send(*controller, transport, quote));
  }
  ::_exit(0);
}

using KillTest = ControllerFixture;

TEST_F(KillTest, AQuoteHeldWhenItsPublisherWasKilledIsSettledByTheNextController) {
  const auto rfq_id = sim.offer();
  const auto path = dir.path() / "make" / "killed.wire";
  const auto quote = submit(1001, rfq_id);
  sim.control("/route/next", {{"method", "POST"}, {"path", "/v1/custom-rfqs/" + rfq_id + "/quotes"},
                              {"mode", "hold_after_apply"}});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) publish_in_child(sim.http_url(), key, path, quote);

  const bool held = lane_b_test::eventually([&] { return !sim.get("/route/held").at("held").empty(); });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(held);
  EXPECT_TRUE(WIFSIGNALED(status));
  sim.control("/route/release");

  auto next = Controller::create(sim.runtime, *key.account_id, path).value();
  auto snapshot = sim.run(next->reconcile(*bearer, {*key.account_id, *key.key_id, 1, 1}));
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  const auto entries = sim.run([](Controller& c) -> asio::awaitable<std::vector<journal::Mutation>> {
    auto locked = co_await c.lock_journal();
    co_return locked.journal.mutations();
  }(*next));
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().update_id, 1001u);
  EXPECT_EQ(entries.front().phase, OperationPhase::confirmed);

  std::vector<std::uint64_t> submits;
  for (const auto& m : sim.mutations()) {
    if (m.at("operation") == "custom_quote_submit") submits.push_back(m.at("update_id"));
  }
  EXPECT_EQ(submits, (std::vector<std::uint64_t>{1001, 1001}));  // resent under its own id
  const auto rfqs = sim.get("/custom/rfqs").at("rfqs");
  int ours = 0;
  for (const auto& rfq : rfqs) {
    if (rfq.at("rfq_id") != rfq_id) continue;
    for (const auto& q : rfq.at("quotes")) ours += q.at("maker") == "self";
  }
  EXPECT_EQ(ours, 1);  // exactly one quote on that request
}

}  // namespace
}  // namespace lane_b::make::controller
