// The Make lane's calculation check and pricing calculations, many at once on one runtime whose
// several workers run any strand's handlers: the check that Go live starts, with the races inside
// it and the runs they start, and the calculations beside it each end with their own answer. In a
// network namespace with only loopback up, as the self-check probes the network (ctest starts it
// so). Built with ThreadSanitizer, this is where two threads touching one check's cancellation
// would be reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_control.hpp"
#include "agent/process/groups.hpp"
#include "agent/rfq/calculation/certification.hpp"
#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/pool.hpp"
#include "calculation/support/calculation_support.hpp"
#include "lane_b/make/dependencies.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "support/certified_program.hpp"
#include "util/async/runtime.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using agent::rfq::Pool;
using agent::rfq::calculation::Engine;
using agent::rfq::calculation::Error;
using agent::rfq::calculation::Output;

// A found, signed-in program of the certified Claude Code release, whatever the control detected.
class CertifiedProgram final : public lane_b::make::dependencies::CliDetector {
 public:
  std::optional<agent::detection::DetectedCli> select(const agent::AgentControl&) const override {
    return test_support::certified_program();
  }
};

// Waits (real time) until `done`, at most `limit`.
template <typename F>
bool within(std::chrono::seconds limit, F done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class SelfCheckOnASharedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!calculation_test::isolated_network())
      GTEST_SKIP() << "runs in its own network namespace (ctest starts it so)";
    ASSERT_TRUE(calculation_test::real_engine());
    if (const char* home = std::getenv("HOME")) previous_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    session_.shared().cli_detector = std::make_shared<CertifiedProgram>();
  }
  void TearDown() override {
    runtime_.stop();  // every run has ended before the folders go
    if (previous_home_) {
      ::setenv("HOME", previous_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::uint64_t wakes() const { return session_.shared().epoch_channel.version(); }

  util_test::TempDir home_;
  util_test::TempDir data_;
  std::optional<std::string> previous_home_;
  lane_b::make::Session session_ = lane_b::make::Session::create(data_.path() / "lane-b-make");
  util::async::Runtime runtime_{util::async::RuntimeOptions{.workers = 4}};
};

TEST_F(SelfCheckOnASharedRuntime, ChecksAndCalculationsStartedManyAtOnceEachEndWithTheirOwnAnswer) {
  constexpr int kRounds = 2;
  constexpr int kChecks = 3;        // Go live on as many pools at once, each checking afresh
  constexpr int kCalculations = 8;  // pricing runs beside them
  const auto engine = calculation_test::real_engine();

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    std::vector<std::shared_ptr<Pool>> pools;
    std::vector<std::shared_ptr<agent::AgentControl>> controls;
    for (int i = 0; i < kChecks; ++i) {
      // A certification of the pool's own, so that every pool runs the whole check.
      auto certification = std::make_shared<Pool::Certification>(
          [](const Engine& candidate) { return candidate.is_valid(); });
      pools.push_back(Pool::create(util::async::Clock::steady(),
                                   Pool::Readiness{certification, &agent::rfq::calculation::discover_and_check}));
      controls.push_back(agent::AgentControl::create(pools.back()));
    }

    std::mutex mutex;
    std::vector<std::optional<std::expected<Output, Error>>> results(kCalculations);
    std::vector<util::async::Task> runs;
    const auto before = wakes();
    for (int i = 0; i < kCalculations; ++i) {
      runs.push_back(runtime_.spawn([](std::shared_ptr<const Engine> engine, int n, std::mutex& mutex,
                                       std::optional<std::expected<Output, Error>>& out)
                                        -> boost::asio::awaitable<void> {
        nlohmann::json inputs = {{"n", n}};
        std::string code = "print(inputs['n'] * 7)";
        auto result = co_await engine->execute(std::chrono::steady_clock::now() + 60s, std::move(inputs),
                                               std::move(code), {},
                                               std::make_shared<agent::process::ProcessGroups>());
        const std::lock_guard lock(mutex);
        out = std::move(result);
      }(engine, i, mutex, results[i])));
      if (i < kChecks) session_.prepare_ai_if_relevant(runtime_, controls[i]);
    }

    ASSERT_TRUE(within(240s, [&] { return wakes() == before + kChecks; }))
        << "checks ended: " << wakes() - before << " of " << kChecks;
    ASSERT_TRUE(within(120s, [&] {
      const std::lock_guard lock(mutex);
      for (const auto& result : results)
        if (!result) return false;
      return true;
    }));
    for (int i = 0; i < kCalculations; ++i) {
      const std::lock_guard lock(mutex);
      ASSERT_TRUE(*results[i]) << agent::rfq::calculation::message(results[i]->error());
      EXPECT_EQ((*results[i])->text, std::to_string(i * 7));
    }
    for (const auto& pool : pools) {
      EXPECT_EQ(pool->calculation_check_status(), "ready") << pool->calculation_check_reason().value_or("");
    }
  }
}

}  // namespace
