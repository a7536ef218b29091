#pragma once

// A Make session over a temporary folder, with facts of an exchange that lists BTCUSDT and
// ETHUSDT and lets this credential quote, for the tests that run the local Make actions through
// their frame: an action is sent at the cached store's current revision, and a refusal is checked
// to leave the store file byte for byte, the cached store and the latch epoch as they were.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <variant>

#include "agent/agent_control.hpp"
#include "agent/rfq/policy/program.hpp"
#include "fixture.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"
#include "util/support/temp_dir.hpp"

namespace lane_b::make::local_test {

using Reply = std::expected<types::MakeSnapshot, types::MakeError>;

inline constexpr std::int64_t kNow = 1'767'199'980'000;

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline take::TakeAsset listed(const std::string& context_json) {
  return take::TakeAsset{
      util::json::decode_text<exchange::custom::AssetContext>(context_json).value(), "0.1"};
}

// Quoting open: both flags set, digitals and call spreads allowed, horizons of 15 minutes to 30
// days, payouts up to 1,000 USD, at most 50 live quotes.
inline exchange::custom::Capabilities open_capabilities() {
  exchange::custom::Capabilities capabilities;
  capabilities.available = true;
  capabilities.make_allowed = true;
  capabilities.allowed_block_kinds = {exchange::custom::BlockKind::digital,
                                      exchange::custom::BlockKind::call_spread};
  capabilities.min_horizon_ms = 900'000;
  capabilities.max_horizon_ms = 2'592'000'000;
  capabilities.max_payout_usd = "1000";
  capabilities.max_live_quotes_cap = 50;
  return capabilities;
}

inline types::SubscriptionDraft draft(std::optional<types::HandlingMode> mode = std::nullopt) {
  auto out = util::json::decode_text<types::SubscriptionDraft>(fixture::kDraft).value();
  out.mode_override = mode;
  return out;
}

// The settings of a new store with BTCUSDT allowed.
inline types::MakeSettings btc_settings() {
  types::MakeSettings settings;
  settings.limits.allowed_assets = {"BTCUSDT"};
  return settings;
}

// The example policy priced on the listed BTCUSDT context, its digital edge at `edge`.
inline std::string policy(const std::string& edge = "0.01") {
  auto program = agent::rfq::policy::format_example();
  program.assets[0].context = listed(fixture::kBtc).context;
  program.rules[0].net_edge = edge;
  return agent::rfq::policy::to_compact(program);
}

// An envelope letting the digital edge move within 0 to 0.05 by 0.01, on policy `anchor`.
inline std::string envelope(std::uint64_t anchor) {
  return R"({"version":"recalibration/v1","anchorPolicyVersion":)" + std::to_string(anchor) +
         R"(,"enabled":true,"minIntervalMs":60000,"maxUpdatesPerHour":2,)"
         R"("parameters":[{"path":"edge/digital","minimum":"0","maximum":"0.05",)"
         R"("maxStep":"0.01"}]})";
}

// `input` sent as based on `revision` (the snapshot read carries none).
inline types::Input at(types::Input input, std::uint64_t revision) {
  std::visit(
      [&](auto& action) {
        if constexpr (requires { action.expected_revision; }) action.expected_revision = revision;
      },
      input);
  return input;
}

class LocalActions : public ::testing::Test {
 protected:
  util_test::TempDir dir;
  util::async::Runtime runtime;
  Session session = Session::create(dir.path() / "lane-b-make");
  Facts facts = [] {
    Facts f = runtime::empty_facts("acct", types::Flavor::real);
    f.server_now = kNow;
    f.capabilities = open_capabilities();
    f.take_assets = {listed(fixture::kBtc), listed(fixture::kEth)};
    f.connected = true;
    f.stopped = false;
    return f;
  }();
  // The agent control whose pool the frame keeps in line with the settings; none: no pool.
  std::shared_ptr<agent::AgentControl> control;

  // Runs `input` exactly as given.
  Reply send(types::Input input) {
    return runtime.block_on(
        session.execute(runtime, types::Request{"acct", std::move(input)}, facts, control));
  }
  // Runs `input` based on the cached store's revision.
  Reply act(types::Input input) { return send(at(std::move(input), revision())); }
  // The same, expecting success.
  types::MakeSnapshot done(types::Input input) {
    auto reply = act(std::move(input));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : types::MakeSnapshot{};
  }

  std::uint64_t revision() const {
    return session.shared().bound ? session.shared().bound->saved.revision : 0;
  }
  const store::Saved& cached() const { return session.shared().bound->saved; }
  std::filesystem::path store_path() const {
    return store::path(dir.path() / "lane-b-make", types::Flavor::real, "acct");
  }

  // Changes the cached store and writes it under the same revision, as if an earlier session had
  // left it so.
  void rewrite(const std::function<void(store::Saved&)>& change) {
    if (!session.shared().bound) {
      ASSERT_TRUE(send(types::Snapshot{}));
    }
    store::Saved& saved = session.shared().bound->saved;
    change(saved);
    ASSERT_TRUE(store::save(store_path(), saved));
  }

  // Expects `input`, sent at the current revision, refused with exactly `error`, leaving the
  // store file, the cached store and the latch epoch as they were, and the file reading back as
  // the cached store.
  void expect_refused(const types::Input& input, const types::MakeError& error) {
    SCOPED_TRACE(std::string(types::action_name(input)) + " → " + error.message);
    if (!session.shared().bound) {
      ASSERT_TRUE(send(types::Snapshot{}));
    }
    const std::string bytes = read_bytes(store_path());
    const store::Saved before = cached();
    const std::uint64_t epoch = session.epoch();
    const auto reply = act(input);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), error);
    EXPECT_EQ(read_bytes(store_path()), bytes);
    EXPECT_EQ(cached(), before);
    EXPECT_EQ(session.epoch(), epoch);
    expect_rereads();
  }

  // A new session over the same folder reads the store this one holds (inboxes aside: a restart
  // restores open items).
  void expect_rereads() {
    auto loaded = store::load(store_path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    store::Saved held = cached();
    loaded->inbox.clear();
    held.inbox.clear();
    EXPECT_EQ(*loaded, held);
  }

  // Applies `settings` through a settings draft.
  void apply_settings(const types::MakeSettings& settings = btc_settings()) {
    const auto staged = done(types::StageSettings{0, settings});
    ASSERT_TRUE(staged.settings_draft);
    done(types::ApplySettings{0, staged.settings_draft->revision});
  }

  // Stages a new subscription and applies it; its id.
  std::string applied_subscription(std::optional<types::HandlingMode> mode = std::nullopt) {
    const auto before = session.shared().bound ? cached().subscriptions : types::Subscriptions{};
    done(types::StageSubscription{0, std::nullopt, draft(mode)});
    for (const auto& [key, record] : cached().subscriptions) {
      if (before.contains(key)) continue;
      const std::string id = key;  // the cached store is replaced by the next action
      done(types::ApplySubscription{0, *record.draft_revision, id});
      return id;
    }
    ADD_FAILURE() << "nothing staged";
    return {};
  }

  // An offer under `rfq_id` that the fixture subscription matches, an hour from expiry.
  static exchange::custom::Offer routed(const std::string& rfq_id) {
    return fixture::routed(rfq_id, kNow + 3'600'000);
  }
};

}  // namespace lane_b::make::local_test
