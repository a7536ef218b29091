// The self-check through the real engine, in a network namespace with only loopback up and a
// "prohibit" route for the documentation address (ctest starts it so).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/rfq/calculation/certification.hpp"
#include "agent/rfq/calculation/engine.hpp"
#include "agent/rfq/calculation/self_check/probes.hpp"
#include "calculation/support/calculation_support.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using agent::rfq::calculation::Engine;
using agent::rfq::calculation::Error;
using calculation_test::real_engine;
using calculation_test::run;

// Runs the engine's self-check against the real fence, against one that lets IPv4 sockets through,
// and with unusable HOME values. Every test gets an empty temporary HOME, which the check needs as
// an absolute path and must leave empty again. `self_check` runs the check directly on a given
// engine, while the certification test goes through `initialize_until`, which also records the
// outcome for the process and hands the same engine to later callers.
class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!calculation_test::isolated_network())
      GTEST_SKIP() << "runs in its own network namespace (ctest starts it so)";
    ASSERT_TRUE(real_engine());
    if (const char* home = std::getenv("HOME")) previous_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    // A HOME that was not set before is removed again, not left as an empty string or as the path
    // of the temporary folder.
    if (previous_home_) {
      ::setenv("HOME", previous_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  std::expected<void, Error> self_check(std::shared_ptr<const Engine> engine) {
    boost::asio::io_context context;
    // The full check makes many engine runs, hence the explicit 120 seconds for `run`.
    return run(context, Engine::self_check(std::move(engine)), 120s);
  }

  util_test::TempDir home_;
  std::optional<std::string> previous_home_;
};

TEST_F(SelfCheck, TheRealFencePassesAndLeavesNoFixture) {
  const auto checked = self_check(real_engine());
  EXPECT_TRUE(checked) << agent::rfq::calculation::message(checked.error());
  EXPECT_TRUE(std::filesystem::is_empty(home_.path()));
}

TEST_F(SelfCheck, TheProcessCertificationBecomesReady) {
  auto certification = agent::rfq::calculation::certification();
  // Holds only if nothing earlier in this process has gone through `initialize_until`.
  EXPECT_EQ(certification->status(), "notChecked");
  boost::asio::io_context context;
  // The outer limit is 10 seconds longer than the engine's own deadline, so a slow check ends with
  // the engine's error and not by the test's timeout.
  const auto engine =
      run(context, Engine::initialize_until(std::chrono::steady_clock::now() + 120s), 130s);
  ASSERT_TRUE(engine) << agent::rfq::calculation::message(engine.error());
  EXPECT_EQ(certification->status(), "ready");
  EXPECT_EQ(certification->reason(), std::nullopt);
  // A second caller gets the same engine at once.
  const auto again = run(context, Engine::initialize_until(std::chrono::steady_clock::now() + 1s));
  ASSERT_TRUE(again);
  // Comparing the pointers shows that the second call returned the stored engine and did not build
  // an equal one.
  EXPECT_EQ(again->get(), engine->get());
}

TEST_F(SelfCheck, AFenceThatAdmitsIpv4FailsAtTheLoopbackProbe) {
  // Same runtime as the real engine, with just the socket rule loosened, so the failure can be put
  // down to that rule.
  const auto leaky = std::make_shared<const Engine>(real_engine()->runtime(),
                                                    agent::rfq::calculation::sandbox::Sockets::Inet);
  EXPECT_EQ(self_check(leaky), std::unexpected(Error::SelfCheckFailed));
  // The documentation address is refused by the route, so the check got past D1 and stopped at
  // D2, the loopback listener.
  agent::rfq::calculation::self_check::Fixtures fixtures;
  fixtures.port = 9;
  const auto probes = agent::rfq::calculation::self_check::denial_stage(fixtures);
  boost::asio::io_context context;
  // Runs the first probe alone on the loosened engine, to tell which probe made the check above
  // fail.
  const auto d1 = run(context, leaky->execute(std::chrono::steady_clock::now() + 12s,
                                              nlohmann::json::object(), probes[0].code, {},
                                              std::make_shared<agent::process::ProcessGroups>()));
  ASSERT_TRUE(d1);
  // A "prohibit" route answers with EACCES, which looks like the fence's own refusal. D1 therefore
  // passes even though this fence admits the socket.
  EXPECT_EQ(d1->text, "DENIED");
}

TEST_F(SelfCheck, NeedsAnAbsoluteHome) {
  // The relative path, the empty string and the unset variable must give the same error. HOME is
  // changed before each call and the engine stays the same, so the check has to read the variable
  // anew.
  for (const char* home : {"relative/home", ""}) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(self_check(real_engine()), std::unexpected(Error::Unavailable)) << home;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(self_check(real_engine()), std::unexpected(Error::Unavailable));
}

}  // namespace
