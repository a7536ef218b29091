/*
 * Runs three guarded operations of the core over fakes: resuming after a STOP, choosing quote
 * assets and admitting a Take request. The tests change the fake exchange snapshot, key store or
 * failure sentences between calls and compare the exact error text, which shows which check
 * answered first. State carries over from step to step inside a test, so reordering the steps
 * changes what the later ones prove.
 */
#include <gtest/gtest.h>

#include "support/fakes.hpp"

namespace {

using core_test::Harness;
using core_test::key;

// Replaces the whole catalog, so symbols from an earlier call do not remain.
void catalog(exchange::ExchangeSnapshot& s, std::vector<std::string> symbols) {
  s.catalog_assets.emplace();
  for (auto& symbol : symbols) s.catalog_assets->push_back(assets::AssetInfo{symbol, "USDT", "0.01"});
}

void custom_market(exchange::ExchangeSnapshot& s, bool take_allowed) {
  exchange::custom::Capabilities capability;
  capability.available = true;
  capability.take_allowed = take_allowed;
  s.custom.edit().capability = capability;
}

TEST(CoreResume, ResumesTheSheetLaneUnderItsGuards) {
  Harness h;
  EXPECT_EQ(h.run(h.core->resume_guarded(std::nullopt)).error(), "Sign in before resuming");
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  // Stops first, so that the resume has something to clear.
  ASSERT_TRUE(h.run(h.core->stop()));
  h.exchange->resume_fails = "Exchange did not confirm Resume";
  EXPECT_EQ(h.run(h.core->resume_guarded(3)).error(), "Exchange did not confirm Resume");
  // An unconfirmed resume must leave the core stopped; otherwise the core would count as running
  // while the exchange had not agreed.
  EXPECT_TRUE(h.core->stopped());
  h.exchange->resume_fails.reset();
  ASSERT_TRUE(h.run(h.core->resume_guarded(3)));
  EXPECT_FALSE(h.core->stopped());
  EXPECT_EQ(h.core->startup_error(), std::nullopt);
  // From here an update is being installed, and the resume that has just succeeded with the same
  // argument is refused.
  ASSERT_TRUE(h.core->begin_update_installation());
  EXPECT_EQ(h.run(h.core->resume_guarded(3)).error(), core::kUpdateInProgress);
}

TEST(CoreQuoteAssets, ValidatesRecordsAndSendsOnlyListedAssets) {
  Harness h;
  // One case per rule: lower case, empty, 33 characters, a hyphen, a leading digit. Each is paired
  // with the valid ETHUSDT to show that one bad name refuses the list.
  for (const std::string& bad : std::vector<std::string>{"btcusdt", "", std::string(33, 'A'), "BTC-USDT", "1BTC"}) {
    EXPECT_EQ(h.run(h.core->set_quote_assets({"ETHUSDT", bad})).error(), "Unknown quote asset") << bad;
  }
  // The refused lists left the default choice untouched.
  EXPECT_EQ(h.core->quote_assets(), std::vector<std::string>{"BTCUSDT"});
  // The length limit from the accepted side: 32 characters pass, 33 failed above.
  EXPECT_TRUE(h.run(h.core->set_quote_assets({std::string(32, 'A')})));

  // Signed out: recorded, nothing sent.
  h.exchange->change([](auto& s) { catalog(s, {"ETHUSDT"}); });
  ASSERT_TRUE(h.run(h.core->set_quote_assets({"ETHUSDT", "SOLUSDT"})));
  EXPECT_TRUE(h.exchange->quote_assets_sent.empty());

  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  // The sign-in sends the recorded choice as it stands, SOLUSDT included.
  EXPECT_EQ(h.exchange->quote_assets_sent.back(), (std::vector<std::string>{"ETHUSDT", "SOLUSDT"}));
  ASSERT_TRUE(h.run(h.core->set_quote_assets({"ETHUSDT", "SOLUSDT"})));
  // Set again while signed in, the same pair is cut down to what the catalog lists: SOLUSDT is
  // missing there, so ETHUSDT goes out alone.
  EXPECT_EQ(h.exchange->quote_assets_sent.back(), std::vector<std::string>{"ETHUSDT"});
  EXPECT_EQ(h.core->applied_quote_assets(), std::vector<std::string>{"ETHUSDT"});

  // The exchange refuses: the choice is kept, the applied list is not changed.
  h.exchange->quote_assets_fail = "Exchange did not accept the quote assets";
  EXPECT_EQ(h.run(h.core->set_quote_assets({"ETHUSDT"})).error(),
            "Exchange did not accept the quote assets");
  EXPECT_EQ(h.core->quote_assets(), std::vector<std::string>{"ETHUSDT"});

  // Without a catalog nothing is sent.
  h.exchange->quote_assets_fail.reset();
  h.exchange->change([](auto& s) { s.catalog_assets.reset(); });
  // Counted before the call, because earlier steps have already sent lists.
  const auto sent = h.exchange->quote_assets_sent.size();
  ASSERT_TRUE(h.run(h.core->set_quote_assets({"BTCUSDT"})));
  EXPECT_EQ(h.exchange->quote_assets_sent.size(), sent);
}

// The first flag of admit_take_inner asks for a usable connection, the second skips the capability
// check. The sequence shows the order: signed in, then capability, then connection, with the
// stored key checked on top.
TEST(CoreTakeAdmission, ChecksInOrder) {
  Harness h;
  EXPECT_EQ(h.core->admit_take_inner(true, false).error(), "Sign in before using Take");
  EXPECT_EQ(h.core->take_compile_binding().error(),
            "Describe unavailable. Sign in to an authorized Take session.");
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  // Reconnecting fails the connection check, but the missing capability is reported first below.
  h.exchange->change([](auto& s) { s.connection = exchange::ConnectionState::reconnecting; });

  EXPECT_EQ(h.core->admit_take_inner(false, false).error(),
            "Custom requests are unavailable for this account");
  // Skipping the capability check admits with all-false defaults; the connection then counts.
  EXPECT_EQ(h.core->admit_take_inner(true, true).error(),
            "Exchange unreachable. Reconnect before using Take.");
  auto admitted = h.core->admit_take_inner(false, true);
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(admitted->capability.available);
  EXPECT_EQ(admitted->key.key_id, "key-1");
  EXPECT_EQ(admitted->account_id, "acct-1");

  h.exchange->change([](auto& s) {
    // A stopped connection passes the check that reconnecting failed, so a STOP does not block
    // Take.
    s.connection = exchange::ConnectionState::stopped;
    custom_market(s, true);
  });
  admitted = h.core->admit_take_inner(true, false);
  ASSERT_TRUE(admitted);
  // The admission carries a receiver of the invalidation signal. Its holder can tell later that
  // the admission has been overtaken, as the next two lines show.
  EXPECT_FALSE(admitted->take_invalidation.has_changed());
  h.core->invalidate_take();
  EXPECT_TRUE(admitted->take_invalidation.has_changed());

  const auto binding = h.core->take_compile_binding();
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->account_id, "acct-1");
  // The binding records the generation current at this moment, so a later invalidation makes the
  // two differ.
  EXPECT_EQ(binding->take_generation, *h.core->take_invalidation().borrow());

  // The key store is read again at each admission: another account, an empty store and an
  // unreadable one have their own sentences.
  h.keys->stored = key("key-2", "acct-2");
  EXPECT_EQ(h.core->admit_take_inner(true, false).error(), "Account changed. Sign in again.");
  h.keys->stored.reset();
  EXPECT_EQ(h.core->admit_take_inner(true, false).error(), "Device credential unavailable");
  h.keys->load_fails = "Could not read device key from the system keyring";
  EXPECT_EQ(h.core->admit_take_inner(true, false).error(),
            "Could not read device key from the system keyring");

  h.exchange->change([](auto& s) { s.credential_error = exchange::CredentialError::unauthorized; });
  // The store still fails to load here, yet the answer is about signing in, so the credential
  // state is checked before the keyring.
  EXPECT_EQ(h.core->admit_take_inner(true, true).error(), "Sign in before using Take");
  EXPECT_EQ(h.core->take_compile_binding().error(),
            "Describe unavailable. Sign in to an authorized Take session.");
}

}  // namespace
