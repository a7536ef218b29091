/*
 * Checks how a core snapshot is turned into the facts Make works from, along with three small
 * helpers: the age limit on a server clock reading, the choice of an agent program, and new ids.
 * Facts exist only for a signed-in account without credential trouble; the market's state is then
 * copied and flags such as connected and make_available are derived from it. Instants are passed
 * in rather than read from the clock, so ages are exact.
 */
#include "lane_b/make/facts.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/app_snapshot.hpp"
#include "lane_b/make/dependencies.hpp"
#include "lane_b/make/id.hpp"

namespace lane_b::make {
namespace {

using Instant = exchange::ServerClock::Instant;
using std::chrono::milliseconds;

// A made-up instant, an hour past the clock's origin, keeps the results independent of when the
// test runs.
const Instant kTaken = Instant{} + std::chrono::hours(1);

core::AppSnapshot signed_in() {
  core::AppSnapshot s;
  s.signed_in = true;
  s.account_id = "acct-1";
  s.market.server_clock = exchange::ServerClock{1'000'000, kTaken};
  return s;
}

TEST(MakeClock, TrustsAReadingForLessThanFiveSeconds) {
  const exchange::ServerClock reading{1'000'000, kTaken};
  EXPECT_EQ(dependencies::ServerClock::at(reading, kTaken + milliseconds(4'999)), 1'004'999);
  EXPECT_EQ(dependencies::ServerClock::at(reading, kTaken + milliseconds(5'000)), std::nullopt);
  EXPECT_EQ(dependencies::ServerClock::at(std::nullopt, kTaken), std::nullopt);
  // Only 10 ms are left before the largest 64-bit value, so adding 11 would overflow. The result
  // is no time at all instead of a wrapped, negative one.
  const exchange::ServerClock near_end{INT64_MAX - 10, kTaken};
  EXPECT_EQ(dependencies::ServerClock::at(near_end, kTaken + milliseconds(11)), std::nullopt);
}

TEST(MakeFacts, ComeOnlyFromASignedInSnapshotWithoutCredentialTrouble) {
  const auto at = kTaken + milliseconds(60'000);
  // The unchanged snapshot must yield facts, otherwise the refusals below could pass for some
  // other reason.
  EXPECT_TRUE(runtime::facts(signed_in(), at));
  struct Case {
    const char* name;
    void (*change)(core::AppSnapshot&);
  };
  // Each case starts from a fresh signed-in snapshot and spoils one thing, so each condition is
  // shown to be enough on its own.
  const Case refused[] = {
      {"signed out", [](core::AppSnapshot& s) { s.signed_in = false; }},
      {"cleanup pending", [](core::AppSnapshot& s) { s.credential_cleanup_pending = true; }},
      {"credential error",
       [](core::AppSnapshot& s) { s.market.credential_error = exchange::CredentialError{}; }},
      {"no account", [](core::AppSnapshot& s) { s.account_id.reset(); }},
  };
  for (const auto& c : refused) {
    core::AppSnapshot s = signed_in();
    c.change(s);
    EXPECT_FALSE(runtime::facts(s, at)) << c.name;
  }
}

TEST(MakeFacts, CopiesTheMarketAndDerivesFlags) {
  core::AppSnapshot s = signed_in();
  s.mock = true;
  exchange::custom::State custom;
  exchange::custom::Capabilities caps;
  caps.available = true;
  caps.make_allowed = false;
  custom.capability = caps;
  exchange::custom::Offer b;
  b.rfq_id = "b";
  exchange::custom::Offer a;
  a.rfq_id = "a";
  custom.offers = {{"b", b}, {"a", a}};
  s.market.custom.set(custom);

  // The reading is a minute old, which dependencies::ServerClock::at would reject. The facts still
  // carry it forward: 1,000,000 + 60,000 = 1,060,000.
  const auto at = kTaken + milliseconds(60'000);  // no age limit here
  struct Case {
    exchange::ConnectionState state;
    bool connected;
  } states[] = {{exchange::ConnectionState::connected, true},
                {exchange::ConnectionState::stopped, true},
                {exchange::ConnectionState::reconnecting, false},
                {exchange::ConnectionState::connecting, false}};
  for (const auto& c : states) {
    s.market.connection = c.state;
    const auto f = runtime::facts(s, at);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->connected, c.connected);
    EXPECT_EQ(f->server_now, 1'060'000);
    EXPECT_EQ(f->flavor, types::Flavor::mock);
    // The capability is available but making is not allowed, and both are needed. Once
    // make_allowed is set further down, the flag turns true.
    EXPECT_FALSE(f->make_available);
    ASSERT_EQ(f->offers.size(), 2u);
    // The offers were listed as b, then a, and come out ordered by their id.
    EXPECT_EQ(f->offers[0].rfq_id, "a");
  }
  caps.make_allowed = true;
  custom.capability = caps;
  s.market.custom.set(custom);
  // The mock flag is still set, so this shows that the fake development exchange takes precedence
  // over it.
  s.dev_fake_exchange = true;
  s.market.server_clock.reset();
  const auto f = runtime::facts(s, at);
  EXPECT_TRUE(f->make_available);
  EXPECT_EQ(f->flavor, types::Flavor::devFake);
  // Without a clock reading the time is 0, so callers have to treat 0 as unknown and not as a real
  // time.
  EXPECT_EQ(f->server_now, 0);

  const Facts empty = runtime::empty_facts("acct-2", types::Flavor::real);
  EXPECT_EQ(empty.account_id, "acct-2");
  EXPECT_TRUE(empty.stopped);
  EXPECT_FALSE(empty.connected);
  EXPECT_EQ(empty.server_now, 0);
}

agent::detection::DetectedCli program(agent::detection::CliKind kind, bool signed_in,
                                      std::string version) {
  agent::detection::DetectedCli cli = agent::detection::DetectedCli::initial(kind, std::nullopt);
  cli.found = true;
  cli.signed_in = signed_in;
  cli.version = std::move(version);
  return cli;
}

TEST(MakeCliChoice, PrefersTheSelectedKindAndFallsBackToAnother) {
  using agent::detection::CliKind;
  // These two programs are signed in and have certified profiles, as asserted below. The other two
  // each lack one of these: claude_out is signed out and codex_old has an outdated version.
  const auto claude = program(CliKind::claude, true, "2.1.322");
  const auto codex = program(CliKind::codex, true, "codex-cli 0.164.0");
  ASSERT_TRUE(claude.certified_profile());
  ASSERT_TRUE(codex.certified_profile());
  const auto claude_out = program(CliKind::claude, false, "2.1.322");
  const auto codex_old = program(CliKind::codex, true, "codex-cli 0.1.0");
  using dependencies::CachedCliDetector;
  struct Case {
    const char* name;
    std::optional<CliKind> preferred;
    std::vector<agent::detection::DetectedCli> detected;
    std::optional<CliKind> chosen;
  };
  // The preference only ranks usable programs. A preferred kind that is signed out gives way to
  // the other one, without a preference the list order decides, and when none is usable the result
  // is empty.
  const Case cases[] = {
      {"preferred second in list", CliKind::claude, {codex, claude}, CliKind::claude},
      {"no preference: first", std::nullopt, {codex, claude}, CliKind::codex},
      {"preferred kind signed out: the other", CliKind::claude, {claude_out, codex}, CliKind::codex},
      {"uncertified only", CliKind::codex, {codex_old, claude_out}, std::nullopt},
      {"nothing detected", CliKind::codex, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = CachedCliDetector::choose(c.preferred, c.detected);
    EXPECT_EQ(got ? std::optional(got->kind) : std::nullopt, c.chosen) << c.name;
  }
}

TEST(MakeId, ThirtyTwoLowerCaseHexDigitsEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto made = id();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 32u);
    EXPECT_EQ(made->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*made);
  }
  // The set drops repeats, so 50 entries mean that 50 different ids were made.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace lane_b::make
