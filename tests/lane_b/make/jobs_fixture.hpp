#pragma once

// The pricing pipeline's admission and jobs over the simulated exchange: the pipeline fixture with
// the session's own waits on a manual clock, facts at the server time the test sets, a reviewed
// policy when a test wants one, the program choice and the pricing pool the test gives, and reads
// of the runtime state the jobs leave.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_control.hpp"
#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/runtime.hpp"
#include "agent/rfq/policy/program.hpp"
#include "agent/rfq/pool.hpp"
#include "lane_b/make/dispatcher.hpp"
#include "lane_b/make/pipeline_fixture.hpp"
#include "support/certified_program.hpp"
#include "util/async/clock.hpp"

namespace lane_b::make::pipeline_test {

// Chooses the program the test sets, whatever the agent control detected; a job's start asks
// between saving the item and registering the job, when `on_select` runs.
class FixedProgram final : public dependencies::CliDetector {
 public:
  std::optional<agent::detection::DetectedCli> program;
  std::function<void()> on_select;
  std::optional<agent::detection::DetectedCli> select(const agent::AgentControl&) const override {
    if (on_select) on_select();
    return program;
  }
};

using test_support::certified_program;

// The session's monotonic clock, in a base of its own ahead of the pipeline: built before the
// pipeline's runtime and destroyed after it, so that the runtime has stopped and awaited every job
// (a job reads the clock up to its last step) before the clock goes.
struct MonotonicClock {
  util::async::ManualClock monotonic;
};

class Jobs : protected MonotonicClock, public Pipeline {
 protected:
  std::shared_ptr<FixedProgram> programs = std::make_shared<FixedProgram>();
  // The pool's calculation engine: a stand-in certified at once, or the failure set here.
  std::optional<agent::rfq::calculation::Error> check_failure;
  int checks = 0;
  std::filesystem::path engine_file = dir.path() / "python3";
  std::shared_ptr<agent::rfq::Pool> pool;
  std::shared_ptr<agent::AgentControl> control;

  void SetUp() override {
    Pipeline::SetUp();
    if (HasFatalFailure()) return;
    session.shared().monotonic = &monotonic;
    session.shared().cli_detector = programs;
    std::ofstream(engine_file) << "print";
    auto certification = std::make_shared<agent::rfq::Pool::Certification>(
        [](const agent::rfq::calculation::Engine& engine) { return engine.is_valid(); });
    pool = agent::rfq::Pool::create(util::async::Clock::steady(),
                                    agent::rfq::Pool::Readiness{certification, [this] { return check(); }});
    control = agent::AgentControl::create(pool);
    session.attach_agent(*control);
  }

  boost::asio::awaitable<agent::rfq::Pool::Certification::Outcome> check() {
    ++checks;
    if (check_failure) co_return std::unexpected(*check_failure);
    co_return std::make_shared<const agent::rfq::calculation::Engine>(
        *agent::rfq::calculation::Runtime::describe(engine_file, dir.path()));
  }

  // The facts at the server time the test set.
  Facts now_facts() {
    Facts out = facts;
    out.server_now = clock->server;
    return out;
  }

  std::expected<dispatcher::Slot, types::MakeError> claim(const std::string& id) {
    return sim.run(session.claim_rfq_slot(sim.runtime, now_facts(), id));
  }
  std::expected<void, types::MakeError> start(dispatcher::StartReason reason = dispatcher::StartReason::scheduled,
                                              const std::string& token = kToken) {
    return sim.run(session.start_job(sim.runtime, now_facts(), core, control, rfq_id, token, reason));
  }
  std::expected<void, types::MakeError> schedule(std::optional<Facts> at = std::nullopt) {
    return sim.run(session.schedule_jobs(sim.runtime, at ? *at : now_facts(), core, control));
  }

  // Installs a reviewed policy whose prices may be at most `max_age_ms` old.
  void install_policy(std::uint64_t max_age_ms = 2'000) {
    const auto text = btc_policy(max_age_ms);
    rewrite([&](store::Saved& s) {
      const auto version = store::identity_number(store_path()).value();
      // Reviewed a second before the server time the jobs price at.
      const std::int64_t reviewed = clock->server - 1'000;
      ASSERT_TRUE(s.policy.stage(text, version, reviewed));
      ASSERT_TRUE(s.policy.apply(version, reviewed));
    });
  }

  // The exchange's maker settings as last read at the manual clock's now: a cap and a count.
  void set_reading(std::uint64_t limit, std::uint64_t live) {
    const std::lock_guard lock(session.shared().runtime_mutex);
    auto& capacity = session.shared().runtime.capacity;
    capacity = capacity_sync::State{};
    capacity.key = capacity_sync::Key{account, *key.key_id, *facts.capabilities->max_live_quotes_cap, 0};
    capacity.read_at = monotonic.now();
    capacity.status = "synced";
    capacity.server = capacity_sync::Reading{limit, live};
  }

  template <typename F>
  auto with_state(F&& read) {
    const std::lock_guard lock(session.shared().runtime_mutex);
    return read(session.shared().runtime);
  }
  bool job_running() {
    return with_state([&](const runtime::State& s) { return s.jobs.contains(rfq_id); });
  }
  std::optional<dispatcher::Retry> retry() {
    return with_state([&](const runtime::State& s) -> std::optional<dispatcher::Retry> {
      const auto it = s.retries.find(rfq_id);
      if (it == s.retries.end()) return std::nullopt;
      return it->second;
    });
  }
  types::InboxItem cached_item() {
    auto guard = sim.run(session.shared().bound_lock.lock());
    return item();
  }
  // Waits (real time) until the RFQ's job has ended.
  bool job_ended() { return lane_b_test::eventually([&] { return !job_running(); }); }
  // The file as the bound store holds it.
  bool saved_as_cached() {
    auto guard = sim.run(session.shared().bound_lock.lock());
    return read_bytes(store_path()) == util::json::to_text(bound());
  }
};

}  // namespace lane_b::make::pipeline_test
