/*
 * Checks the snapshot that a core builds from its own sign-in state and the market state its
 * exchange publishes. The tests drive a Harness, whose core shares its fakes with the test:
 * change() publishes edited market state, sign_in() or the begin and finish pair moves the core,
 * and snapshot() is read afterwards. Account data has to appear only while an account is signed in
 * and no credential cleanup is pending. The last two tests cover the calls that refuse work, first
 * for lack of the right account and then because an update installation has begun.
 */
#include <gtest/gtest.h>

#include "assets/fallback.hpp"
#include "support/fakes.hpp"

namespace {

using core_test::Harness;
using core_test::key;

// An exchange snapshot with account data of every kind the snapshot blanks while signed out.
void with_account_data(exchange::ExchangeSnapshot& s) {
  s.sheets.push_back(exchange::Sheet{"BTCUSDT", {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.01, 3, std::nullopt});
  // Both rows carry key-1, the same id as device_key_id below, so they count as this device's own.
  // The first row's time, 2000, is also the time in live_sheet, whose version is left empty for
  // the core to fill in.
  s.history.set({exchange::History{2000, 7, "laptop", "key-1", std::nullopt, "edge", "No reason supplied"},
                 exchange::History{1000, 6, "laptop", "key-1", std::nullopt, "size", "No reason supplied"}});
  s.fill_outcomes.set({{4, "won"}});
  s.account = exchange::Account{"10", "1", "0", "0", std::nullopt};
  s.live_sheet = exchange::LiveSheetMetadata{std::nullopt, 2000};
  s.device_key_id = "key-1";
  s.account_profile = profile::AccountProfile{"acct-1", 1700000000000, "Ada", true, std::nullopt, std::nullopt};
}

TEST(CoreSnapshot, FreshCoreGoldenJson) {
  Harness h;
  const std::string text = h.core->snapshot().to_text();
  // Compared as whole text, so a renamed, reordered or added field fails here. The market part
  // must equal a default ExchangeSnapshot, since nothing has been published yet.
  EXPECT_EQ(text,
            R"({"revision":1,"makerTerminalRevision":1,"mock":false,"devFakeExchange":false,)"
            R"("signedIn":false,"stopped":false,"credentialCleanupPending":false,)"
            R"("signInPending":false,"serverRevocationPending":false,"cleanupKeyId":null,)"
            R"("deviceName":"My laptop","accountId":null,"accountProfile":null,"startupError":null,)"
            R"("market":)" + exchange::ExchangeSnapshot{}.to_text() + "}");
  // With no catalog published, the core quotes the same single symbol that the fallback list
  // gives.
  EXPECT_EQ(h.core->quote_assets(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(assets::default_quotes(), std::vector<std::string>{"BTCUSDT"});
  ASSERT_EQ(assets::fallback().size(), 1u);
  EXPECT_EQ(assets::fallback()[0].asset.tick_size, "0.01");
}

TEST(CoreSnapshot, SignedInGoldenJsonShowsAccountAndProfile) {
  Harness h;
  h.exchange->change(with_account_data);
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.core->follow();  // the closing step of the sign-in command
  // This result is dropped on purpose. The revision expected below is still 2, so reading twice
  // without a change in between must not count as a new revision.
  h.core->snapshot();
  const core::AppSnapshot snap = h.core->snapshot();
  // The expected market starts as a copy of what the exchange published, and the two fields the
  // core works out itself are then set by hand.
  exchange::ExchangeSnapshot market = *h.exchange->published.borrow();
  // The live sheet's time is 2000, and the key-1 row with that time has version 7; the row at 1000
  // has version 6.
  market.live_sheet->version = 7;  // resolved from the history rows of this device's key
  market.confirmed_sheet_history = market.history;
  // The creation followed the signed-out state (revision 1), the sign-in moved both revisions.
  EXPECT_EQ(snap.to_text(),
            R"({"revision":2,"makerTerminalRevision":2,"mock":false,"devFakeExchange":false,)"
            R"("signedIn":true,"stopped":false,"credentialCleanupPending":false,)"
            R"("signInPending":false,"serverRevocationPending":false,"cleanupKeyId":null,)"
            R"("deviceName":"My laptop","accountId":"acct-1","accountProfile":{"id":"acct-1",)"
            R"("createdAt":1700000000000,"displayName":"Ada","leaderboardOptIn":true,)"
            R"("referralCode":null,"referralUrl":null},"startupError":null,)"
            R"("market":)" + market.to_text() + "}");
}

TEST(CoreSnapshot, SignedOutOrCleanupPendingBlanksAccountData) {
  Harness h;
  h.exchange->change(with_account_data);
  // Copied from the exchange and not from the core, so it keeps the rows that the signed-out
  // snapshot blanks and can be compared with after sign-in.
  const exchange::ExchangeSnapshot held = *h.exchange->published.borrow();
  auto snap = h.core->snapshot();
  const std::string text = snap.to_text();
  // Lists must turn into empty lists and single values into null, so a reader of the JSON finds
  // the same fields in either state.
  for (const std::string_view blank :
       {R"("sheets":[])", R"("history":[])", R"("confirmedSheetHistory":[])", R"("fills":[])",
        R"("positions":[])", R"("fillOutcomes":{})", R"("account":null)", R"("liveSheet":null)",
        R"("accountProfile":null)", R"("accountId":null)"}) {
    EXPECT_NE(text.find(blank), std::string::npos) << blank;
  }
  EXPECT_EQ(snap.market.device_key_id, "key-1");  // what is not account data stays

  // Signed in, then the exchange refuses the key: cleanup pending with the key store failing.
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  snap = h.core->snapshot();
  EXPECT_EQ(snap.market.sheets.size(), 1u);
  // Dereferenced to compare the rows themselves.
  EXPECT_EQ(*snap.market.confirmed_sheet_history, *held.history);
  // MemoryKeyStore::delete_ returns this failure before it resets the stored key, so the cleanup
  // cannot complete and stays pending for the checks below.
  h.keys->delete_fails = "Could not delete device key from the system keyring";
  // change() only publishes the error; the test then runs sync_exchange_state to have the core act
  // on it.
  h.exchange->change([](auto& s) { s.credential_error = exchange::CredentialError::key_revoked; });
  h.run(h.core->sync_exchange_state());
  snap = h.core->snapshot();
  EXPECT_TRUE(snap.credential_cleanup_pending);
  EXPECT_EQ(snap.account_id, std::nullopt);
  EXPECT_TRUE(snap.market.sheets.empty());
  EXPECT_TRUE(snap.market.history->empty());
  EXPECT_EQ(snap.market.account, std::nullopt);
  EXPECT_EQ(snap.market.live_sheet, std::nullopt);
  EXPECT_TRUE(snap.market.fill_outcomes->empty());
  // The exchange snapshot itself still holds them.
  EXPECT_EQ(h.exchange->published.borrow()->sheets.size(), 1u);
}

TEST(CoreSnapshot, PendingFlagsCombine) {
  Harness h;

  // A sign-in in flight shows as pending; a failed cleanup hides it.
  ASSERT_TRUE(h.core->begin_sign_in());
  EXPECT_TRUE(h.core->snapshot().sign_in_pending);
  // A single planted failure. The first key has no id to revoke, so the answer stays queued until
  // key-9 is revoked; once the queue is empty, FakeAuth reports success.
  h.auth->revoke_answers = {"offline"};
  // Set between begin and finish, as if the user had cancelled during the browser step.
  // finish_sign_in then has to fail even though it was handed a key.
  h.core->lifecycle()->cancel_requested = true;
  EXPECT_FALSE(h.run(h.core->finish_sign_in(key(std::nullopt, "acct-1"))));
  // A key without an id cannot be revoked: it is dropped and nothing is pending.
  EXPECT_FALSE(h.core->snapshot().credential_cleanup_pending);

  ASSERT_TRUE(h.core->begin_sign_in());
  h.core->lifecycle()->cancel_requested = true;
  EXPECT_FALSE(h.run(h.core->finish_sign_in(key("key-9", "acct-1"))));
  const auto snap = h.core->snapshot();
  // Revoking key-9 failed, so its id is kept as the key still to be cleaned up, and the cleanup
  // flag is shown in place of the sign-in flag.
  EXPECT_TRUE(snap.credential_cleanup_pending);
  EXPECT_FALSE(snap.sign_in_pending);
  EXPECT_EQ(snap.cleanup_key_id, "key-9");
}

TEST(CoreSnapshot, ViewsNeedTheSignedInAccount) {
  Harness h;
  EXPECT_EQ(h.core->recent_closes("BTCUSDT", 10).error(), "Sign in before reading chart history");
  EXPECT_EQ(h.core->maker_terminal_view("acct-1").error(), "Sign in before viewing maker data");
  // The PnL view gives the same error when signed out as for a wrong account, unlike the maker
  // view, which has a separate sentence for each.
  EXPECT_EQ(h.core->maker_pnl_view("acct-1").error(), "Account changed; refresh PnL history");
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  // Being signed in is no longer the obstacle: the published snapshot has no catalog, so even
  // BTCUSDT is refused.
  EXPECT_EQ(h.core->recent_closes("BTCUSDT", 10).error(), "Choose an asset in the current catalog");
  EXPECT_EQ(h.core->maker_terminal_view("acct-2").error(), "Account changed; refresh the maker view");
  EXPECT_EQ(h.core->maker_pnl_view("acct-2").error(), "Account changed; refresh PnL history");
  // The matching account is enough for both views to succeed, although no maker data was
  // published.
  EXPECT_TRUE(h.core->maker_terminal_view("acct-1"));
  EXPECT_TRUE(h.core->maker_pnl_view("acct-1"));
}

TEST(CoreSnapshot, UpdateInstallationStopsAndRefusesTwice) {
  Harness h;
  // Taken before the installation begins, so that has_changed() can report the change it causes.
  auto generation = h.core->take_invalidation();
  ASSERT_TRUE(h.core->begin_update_installation());
  EXPECT_TRUE(generation.has_changed());
  EXPECT_TRUE(h.core->stopped());
  // The first call leaves the core stopped, and from then on a second installation and a new
  // sign-in are turned away with the same error.
  EXPECT_EQ(h.core->begin_update_installation().error(), core::kUpdateInProgress);
  EXPECT_EQ(h.core->begin_sign_in().error(), core::kUpdateInProgress);
}

}  // namespace
