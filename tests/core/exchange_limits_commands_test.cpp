// The commands "get_exchange_maker_risk" and "save_exchange_maker_risk" over the core: what they
// refuse before the session runs, the read states without an admission, and the strategy run
// revoked before a save.

#include <gtest/gtest.h>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "exchange_maker_risk/fake_exchange.hpp"
#include "lib/commands/exchange_risk_commands.hpp"
#include "support/fakes.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace {

using core_test::Harness;
using core_test::key;
using exchange_maker_risk::session::ReadState;
using exchange_maker_risk::session::WriteState;
namespace fx = exchange_maker_risk::fixtures;

// The starting state in which a read or save can be admitted: a healthy connection, a confirmed
// key and a capability. The key id equals the one the tests sign in with, and a later step swaps
// in key-9 to have the admission refused.
void limits_market(exchange::ExchangeSnapshot& s) {
  s.connection = exchange::ConnectionState::connected;
  s.connection_healthy = true;
  s.device_key_id = "key-1";
  s.key_confirmed = true;
  s.exchange_maker_risk_capability = exchange_maker_risk::Capability{true, true, true};
}

class ExchangeLimitsCommands : public ::testing::Test {
 protected:
  ExchangeLimitsCommands() {
    h_.exchange->change(limits_market);
    platform::http::ClientOptions options;
    // Answering nothing for each variable keeps the environment of the test machine out of the
    // HTTP client.
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    session_ = *exchange_maker_risk::session::Session::create(
        exchange_.base(), dir_.path() / "receipts", std::move(options));
  }

  // Hands the harness's core over to the lock on first use. Steps that go through h_.core, such as
  // signing in or attaching an agent, must come before the first get() or save().
  core::LockedCore& locked() {
    if (!locked_) locked_ = std::make_unique<core::LockedCore>(std::move(h_.core));
    return *locked_;
  }
  util::Result<exchange_maker_risk::session::View> get() {
    return h_.run(lib::commands::get_exchange_maker_risk_with(locked(), *session_));
  }
  util::Result<exchange_maker_risk::session::View> save(std::string account, std::uint64_t expected) {
    return h_.run(lib::commands::save_exchange_maker_risk_with(locked(), *session_, std::move(account),
                                                               expected, std::nullopt));
  }

  Harness h_;
  util_test::TempDir dir_;
  fx::FakeExchange exchange_;
  std::shared_ptr<exchange_maker_risk::session::Session> session_;
  // Declared last, so it is destroyed before the session, the fake exchange and the harness.
  std::unique_ptr<core::LockedCore> locked_;
};

TEST_F(ExchangeLimitsCommands, SignedOutTheReadIsRefused) {
  EXPECT_EQ(get().error(), "Sign in to read exchange limits");
  EXPECT_EQ(save("acct-1", 0).error(), "Exchange limits connection unavailable");
  // Both refusals come before any request goes out, so the fake exchange has seen nothing.
  EXPECT_TRUE(exchange_.received().empty());
}

TEST_F(ExchangeLimitsCommands, ReadStatesWithoutAnAdmission) {
  ASSERT_TRUE(h_.sign_in(key("key-1", "acct-1")));
  h_.exchange->change([](auto& s) { s.exchange_maker_risk_capability.reset(); });
  auto absent = get();
  ASSERT_TRUE(absent) << absent.error();
  // A missing capability is a successful answer carrying a state, not an error, so the caller
  // still gets a view to show.
  EXPECT_EQ(absent->read_state, ReadState::not_available_yet);
  EXPECT_TRUE(absent->stale);
  EXPECT_FALSE(absent->write_allowed);

  h_.exchange->change([](auto& s) {
    s.exchange_maker_risk_capability = exchange_maker_risk::Capability{true, true, true};
    // The signed-in key is key-1, so the mismatch makes the admission fail while the capability is
    // present again. The result is read_failed, still without a request.
    s.device_key_id = "key-9";  // the core refuses the admission
  });
  auto refused = get();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->read_state, ReadState::read_failed);
  EXPECT_TRUE(exchange_.received().empty());
}

TEST_F(ExchangeLimitsCommands, ASaveRevokesTheStrategyRunFirst) {
  ASSERT_TRUE(h_.sign_in(key("key-1", "acct-1")));
  auto agent = agent::AgentControl::create();
  h_.core->set_agent_control(agent);
  h_.core->snapshot();  // the signed-in core enables the agent
  // Taken after the snapshot has enabled the agent, so has_changed() reports changes made from
  // here on.
  auto settings = agent->settings();
  // Matches the expected version 2 that the saves below pass.
  exchange_.set_version(2);
  ASSERT_EQ(get()->read_state, ReadState::ready);

  EXPECT_EQ(save("acct-2", 2).error(), "Account changed. Review exchange limits again.");
  // The account is compared before the run is revoked, so a save for the wrong account leaves a
  // running strategy alone.
  EXPECT_FALSE(settings.has_changed());
  auto saved = save("acct-1", 2);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->last_write, WriteState::saved);
  EXPECT_TRUE(settings.has_changed());
  // One PUT for two saves: the refused one did not reach the exchange.
  EXPECT_EQ(exchange_.count("PUT"), 1u);
}

}  // namespace
