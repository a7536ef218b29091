/*
 * Follows a device key through its whole life in the core: sign-in, storage, connection, sign-out,
 * revocation, and loss when the exchange rejects it. Signing in takes two steps, begin_sign_in()
 * and then finish_sign_in() with the key or the failure of the browser step; the harness's
 * sign_in() is the shortcut for both. Most cases plant a failure in one fake, check which state is
 * left, then mend it and check that a later sign-out or timed retry completes the work. The
 * marker, the key store and the cleanup flags are the shared state that makes this possible.
 */
#include <gtest/gtest.h>

#include "support/fakes.hpp"

namespace {

using namespace std::chrono_literals;
using core_test::Harness;
using core_test::key;

// Kept apart from the sentence below: this one is for a user about to quit, when a key held in
// memory would be lost without being revoked.
const std::string kWarning =
    "Device key key-9 could not be saved or revoked. If you quit now, revoke this key from the web "
    "account menu.";
// Both the result of the failed sign-in and the start-up notice while a key is held for cleanup.
const std::string kCleanupPending =
    "Cleanup pending. Server revocation pending for device key key-9. Retrying automatically; you "
    "can also retry sign-out.";

TEST(CoreSignIn, CompletedSignInStoresConnectsAndSendsTheQuoteAssets) {
  Harness h;
  h.exchange->change([](auto& s) { s.notice = "old"; });
  // Taken before the sign-in, so that the check below sees the change of generation it causes.
  auto generation = h.core->take_invalidation();
  const auto begun = h.core->begin_sign_in();
  ASSERT_TRUE(begun);
  // std::get throws if the core answers AlreadySignedIn, which fails the test.
  const auto& start = std::get<core::SignInStart>(*begun);
  EXPECT_EQ(start.device_name, "My laptop");
  // Busy lasts from here, across the browser step, until finish_sign_in() ends, whatever its
  // result.
  EXPECT_TRUE(h.core->lifecycle()->busy);
  EXPECT_TRUE(h.core->sign_in_pending());
  ASSERT_TRUE(h.run(h.core->finish_sign_in(key("key-1", "acct-1"))));
  EXPECT_TRUE(h.core->signed_in());
  EXPECT_FALSE(h.core->sign_in_pending());
  EXPECT_FALSE(h.core->lifecycle()->busy);
  EXPECT_TRUE(generation.has_changed());
  EXPECT_EQ(h.keys->stored->key_id, "key-1");
  EXPECT_EQ(h.keys->stored->secret.view(), "vlt_live_secret");
  // The order matters: the quote assets go out over a connection that must already exist.
  EXPECT_EQ(h.exchange->calls, (std::vector<std::string>{"connect key-1", "set_quote_assets"}));
  EXPECT_EQ(h.exchange->quote_assets_sent.at(0), std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(h.core->account_id(), "acct-1");

  // Signed in: a new sign-in has nothing to do.
  const auto again = h.core->begin_sign_in();
  ASSERT_TRUE(again);
  // Not an error: the caller can treat a repeated sign-in as done.
  EXPECT_TRUE(std::holds_alternative<core::AlreadySignedIn>(*again));
}

TEST(CoreSignIn, BeginRefusals) {
  Harness h;
  h.keys->load_fails = "Could not read device key from the system keyring";
  // An unreadable key store refuses the sign-in before it becomes pending, so nothing has to be
  // cancelled afterwards.
  EXPECT_EQ(h.core->begin_sign_in().error(), "Could not read device key from the system keyring");
  EXPECT_FALSE(h.core->sign_in_pending());
  h.keys->load_fails.reset();

  // A key left in the store although nobody is signed in. Signing in over it would overwrite a key
  // that may still be valid on the server.
  h.keys->stored = key("key-0", "acct-1");
  EXPECT_EQ(h.core->begin_sign_in().error(),
            "Existing device credential needs cleanup. Retry sign-out before signing in.");
  EXPECT_TRUE(h.core->credential_cleanup_pending());
  // The first refusal has set the cleanup flag, so the second attempt is stopped by that flag with
  // another sentence.
  EXPECT_EQ(h.core->begin_sign_in().error(), "Finish signing out before signing in again");
  // Works without a signed-in account: the stored key is enough to revoke it and clear the flag.
  ASSERT_TRUE(h.run(h.core->sign_out()));
  EXPECT_FALSE(h.core->credential_cleanup_pending());
  EXPECT_EQ(h.auth->revoked, std::vector<std::string>{"key-0"});

  ASSERT_TRUE(h.core->begin_sign_in());
  EXPECT_EQ(h.core->begin_sign_in().error(), "Sign-in is already in progress");
  // A pending sign-in may still deliver a key, so it has to be cancelled before a sign-out can
  // run.
  EXPECT_EQ(h.run(h.core->sign_out()).error(), "Cancel sign-in before signing out");
}

// A key that cannot be kept is revoked at once, or held for the automatic retries.
struct Unusable {
  std::string name;
  // Set between the two steps, as when the user cancels while the browser step is under way.
  bool cancelled = false;
  std::optional<std::string> store_fails;
  // Plants one failed revocation, which moves the key from revoked at once to held for cleanup.
  bool revoke_fails = false;
  // The error of finish_sign_in(). A failed revocation outweighs the original cause, since the
  // user then has something left to do.
  std::string result;
};

class CoreUnusableKey : public ::testing::TestWithParam<Unusable> {};

TEST_P(CoreUnusableKey, IsRevokedOrHeldForCleanup) {
  const Unusable& row = GetParam();
  Harness h;
  h.keys->store_fails = row.store_fails;
  if (row.revoke_fails) h.auth->revoke_answers = {"offline"};
  ASSERT_TRUE(h.core->begin_sign_in());
  // Set directly on the lifecycle; finish_sign_in() then receives a valid key that it must not
  // keep.
  h.core->lifecycle()->cancel_requested = row.cancelled;
  EXPECT_EQ(h.run(h.core->finish_sign_in(key("key-9", "acct-1"))).error(), row.result);
  // Holds in all four rows, because the fake records the attempt even when it fails.
  EXPECT_EQ(h.auth->revoked, std::vector<std::string>{"key-9"});
  EXPECT_FALSE(h.core->signed_in());
  EXPECT_FALSE(h.core->sign_in_pending());
  EXPECT_FALSE(h.core->lifecycle()->busy);
  // The key is dropped before the connection step, so the exchange does not hear of it.
  EXPECT_TRUE(h.exchange->calls.empty());
  EXPECT_FALSE(h.keys->stored.has_value());
  if (row.revoke_fails) {
    EXPECT_EQ(h.core->startup_error(), kCleanupPending);
    EXPECT_EQ(h.core->lifecycle()->cleanup_warning(), kWarning);
    // The key is not in the store, so the core's own copy is what a retry can use.
    EXPECT_TRUE(h.core->holds_cleanup_key());
    EXPECT_TRUE(h.core->credential_cleanup_pending());
    EXPECT_TRUE(h.core->server_revocation_pending());
  } else {
    EXPECT_EQ(h.core->startup_error(), core::kUnusedKeyRevoked);
    EXPECT_EQ(h.core->lifecycle()->cleanup_warning(), std::nullopt);
    EXPECT_FALSE(h.core->holds_cleanup_key());
    EXPECT_FALSE(h.core->credential_cleanup_pending());
  }
}

// Two reasons not to keep a key, each with a revocation that succeeds and one that fails.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreUnusableKey,
    ::testing::Values(
        Unusable{"cancelled", true, std::nullopt, false, "Sign-in cancelled"},
        Unusable{"cancelled_revocation_fails", true, std::nullopt, true, kCleanupPending},
        Unusable{"store_fails", false, "Could not save device key in the system keyring", false,
                 "Could not save device key in the system keyring"},
        Unusable{"store_fails_revocation_fails", false,
                 "Could not save device key in the system keyring", true, kCleanupPending}),
    [](const auto& info) { return info.param.name; });

TEST(CoreSignIn, FailedBrowserStepIsTheResult) {
  Harness h;
  ASSERT_TRUE(h.core->begin_sign_in());
  // No key was issued, so the failure is passed through unchanged and there is nothing to revoke.
  EXPECT_EQ(h.run(h.core->finish_sign_in(util::fail("Sign-in timed out. Try again."))).error(),
            "Sign-in timed out. Try again.");
  EXPECT_FALSE(h.core->sign_in_pending());
  EXPECT_FALSE(h.core->lifecycle()->busy);
  EXPECT_TRUE(h.auth->revoked.empty());
}

// By the time the connection fails the key is already stored, so dropping it is not enough. The
// sign-out revokes it, deletes it and clears the marker, and the caller still sees the connection
// error.
TEST(CoreSignIn, RefusedConnectionIsUndoneByAFullSignOut) {
  Harness h;
  h.exchange->connect_fails = "Exchange connection failed. Check your network and retry.";
  EXPECT_EQ(h.sign_in(key("key-1", "acct-1")).error(),
            "Exchange connection failed. Check your network and retry.");
  EXPECT_FALSE(h.keys->stored.has_value());
  EXPECT_EQ(h.auth->revoked, std::vector<std::string>{"key-1"});
  EXPECT_EQ(h.marker->content, std::nullopt);
  EXPECT_FALSE(h.core->signed_in());
  EXPECT_FALSE(h.core->credential_cleanup_pending());
}

TEST(CoreCleanup, RetriesFollowTheScheduleAndASuccessResetsIt) {
  Harness h;
  // Nine failures: finish_sign_in() uses the first, eight retries use the others, and the ninth
  // retry finds none left and succeeds.
  h.auth->revoke_answers = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
  ASSERT_TRUE(h.core->begin_sign_in());
  h.core->lifecycle()->cancel_requested = true;
  EXPECT_FALSE(h.run(h.core->finish_sign_in(key("key-9", "acct-1"))));
  std::vector<long> delays;
  for (int attempt = 0; attempt < 9; ++attempt) {
    const auto due = *h.core->cleanup_due();
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(due - h.clock.now()).count());
    // Stops one millisecond short of the due time to test the boundary from both sides.
    h.clock.advance(due - h.clock.now() - 1ms);
    EXPECT_FALSE(h.run(h.core->retry_cleanup_due()));  // not yet due: no attempt
    // The count has not moved: one attempt from the sign-in plus one for each completed retry.
    EXPECT_EQ(h.auth->revoked.size(), static_cast<std::size_t>(attempt + 1));
    h.clock.advance(1ms);
    EXPECT_TRUE(h.run(h.core->retry_cleanup_due()));
  }
  // The delay doubles from one second and is capped: after 32 would come 64, which becomes 60.
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // Success clears the count, so a later failure would begin at the short delay again.
  EXPECT_EQ(h.core->cleanup_failures(), 0u);
  EXPECT_FALSE(h.core->holds_cleanup_key());
  EXPECT_EQ(h.core->cleanup_due(), std::nullopt);
  EXPECT_EQ(h.core->startup_error(), core::kUnusedKeyRevoked);
  EXPECT_EQ(h.core->lifecycle()->cleanup_warning(), std::nullopt);
}

TEST(CoreCleanup, SignOutRevokesTheHeldKey) {
  Harness h;
  h.auth->revoke_answers = {"offline"};
  ASSERT_TRUE(h.core->begin_sign_in());
  h.keys->store_fails = "Could not save device key in the system keyring";
  // The key has no account id, and the cleanup does not need one.
  EXPECT_EQ(h.run(h.core->finish_sign_in(key("key-9", std::nullopt))).error(), kCleanupPending);
  // The user's sign-out revokes the held key instead of signing out an account.
  ASSERT_TRUE(h.run(h.core->sign_out()));
  // The failed attempt at sign-in, then the successful one at sign-out.
  EXPECT_EQ(h.auth->revoked, (std::vector<std::string>{"key-9", "key-9"}));
  EXPECT_TRUE(h.exchange->calls.empty());
  EXPECT_FALSE(h.core->credential_cleanup_pending());
}

// ---- sign-out ----

TEST(CoreSignOut, CompletesWithOrWithoutAConfirmedStop) {
  for (const bool stop_confirmed : {true, false}) {
    Harness h;
    ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
    if (!stop_confirmed) h.exchange->cancel_fails = "Exchange did not confirm STOP";
    ASSERT_TRUE(h.run(h.core->sign_out()));
    // An unconfirmed STOP does not hold back the sign-out, which would leave the key valid. It
    // remains as a notice, because sheets may still be live on the exchange.
    EXPECT_EQ(h.core->startup_error(),
              stop_confirmed ? std::nullopt : std::optional<std::string>(core::kCancellationUnconfirmed));
    EXPECT_FALSE(h.core->signed_in());
    // The stop belongs to the account that has left, so the next sign-in does not begin stopped.
    EXPECT_FALSE(h.core->stopped());
    EXPECT_FALSE(h.core->credential_cleanup_pending());
    EXPECT_FALSE(h.core->server_revocation_pending());
    EXPECT_EQ(h.auth->revoked, std::vector<std::string>{"key-1"});
    EXPECT_FALSE(h.keys->stored.has_value());
    EXPECT_EQ(h.marker->content, std::nullopt);
  }
}

TEST(CoreSignOut, RejectedCredentialIsNotRevokedAgain) {
  Harness h;
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  // Planted to show that this failure is not reported once the credential is rejected: the notice
  // below stays empty.
  h.exchange->cancel_fails = "Exchange did not confirm STOP";
  h.exchange->change([](auto& s) { s.credential_error = exchange::CredentialError::key_revoked; });
  ASSERT_TRUE(h.run(h.core->sign_out()));
  // The exchange has already declared the key revoked, so the server is not asked again.
  EXPECT_TRUE(h.auth->revoked.empty());
  EXPECT_EQ(h.core->startup_error(), std::nullopt);
  EXPECT_TRUE(h.core->credential_rejected());
  EXPECT_FALSE(h.keys->stored.has_value());
}

TEST(CoreSignOut, DuringAnUpdateLeavesTheSheetsStopped) {
  Harness h;
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  ASSERT_TRUE(h.core->begin_update_installation());
  ASSERT_TRUE(h.run(h.core->sign_out()));
  // Differs from an ordinary sign-out, which clears the stop: during an update nothing may start
  // again.
  EXPECT_TRUE(h.core->stopped());
}

// A failure at each step stops the sign-out where it is; a later sign-out completes it.
struct StepFailure {
  std::string name;
  // Makes one step fail after a successful sign-in.
  std::function<void(Harness&)> plant;
  // Undoes the planted failure before the second sign-out.
  std::function<void(Harness&)> mend;
  std::string sentence;
  // How far the sign-out got: no marker, "pending" before the server's answer is recorded,
  // "revoked" after.
  std::optional<std::string> marker_after;
  // False just where the key was deleted before the failing step.
  bool key_kept = true;
};

class CoreSignOutStep : public ::testing::TestWithParam<StepFailure> {};

TEST_P(CoreSignOutStep, LeavesAStateTheNextSignOutFinishes) {
  const StepFailure& row = GetParam();
  Harness h;
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  row.plant(h);
  EXPECT_EQ(h.run(h.core->sign_out()).error(), row.sentence);
  EXPECT_TRUE(h.core->credential_cleanup_pending());
  // The account counts as signed out from the first failed attempt on, though its key may still be
  // stored.
  EXPECT_FALSE(h.core->signed_in());
  EXPECT_EQ(h.marker->content, row.marker_after);
  EXPECT_EQ(h.keys->stored.has_value(), row.key_kept);
  // A new sign-in has to wait, or it would replace the key that still needs its cleanup.
  EXPECT_EQ(h.core->begin_sign_in().error(), "Finish signing out before signing in again");

  row.mend(h);
  ASSERT_TRUE(h.run(h.core->sign_out()));
  EXPECT_FALSE(h.core->credential_cleanup_pending());
  EXPECT_EQ(h.marker->content, std::nullopt);
  EXPECT_FALSE(h.keys->stored.has_value());
}

// The rows follow the order of a sign-out: write the marker, revoke on the server, record the
// confirmation, delete the key, clear the marker. Recording comes before deleting, so a stop
// between them does not ask the server twice. The row for the failed revocation needs no mending,
// because its one planted answer is used up by the first attempt.
INSTANTIATE_TEST_SUITE_P(
    Table, CoreSignOutStep,
    ::testing::Values(
        StepFailure{"marker_unwritable",
                    [](Harness& h) { h.marker->mark_fails = "Could not save pending sign-out state"; },
                    [](Harness& h) { h.marker->mark_fails.reset(); },
                    "Could not save pending sign-out state", std::nullopt},
        StepFailure{"revocation_fails", [](Harness& h) { h.auth->revoke_answers = {"Could not revoke."}; },
                    [](Harness&) {}, "Could not revoke.", "pending"},
        StepFailure{"confirmation_unwritable",
                    [](Harness& h) { h.marker->revoked_fails = "Could not save revocation confirmation"; },
                    [](Harness& h) { h.marker->revoked_fails.reset(); },
                    "Could not save revocation confirmation", "pending"},
        StepFailure{"keyring_delete_fails",
                    [](Harness& h) {
                      // The server has confirmed by now, so the marker already reads "revoked"
                      // while the key remains.
                      h.keys->delete_fails = "Could not delete device key from the system keyring";
                    },
                    [](Harness& h) { h.keys->delete_fails.reset(); },
                    "Could not delete device key from the system keyring", "revoked"},
        StepFailure{"marker_not_cleared",
                    [](Harness& h) { h.marker->clear_fails = "Could not clear pending sign-out state"; },
                    [](Harness& h) { h.marker->clear_fails.reset(); },
                    "Could not clear pending sign-out state", "revoked", false}),
    [](const auto& info) { return info.param.name; });

// ---- credential loss ----

TEST(CoreCredentialLoss, IsHandledOncePerRejectedCredential) {
  for (const auto kind : {exchange::CredentialError::key_revoked, exchange::CredentialError::unauthorized}) {
    Harness h;
    ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
    // Without a credential error a sync leaves the account signed in.
    h.run(h.core->sync_exchange_state());
    EXPECT_TRUE(h.core->signed_in());
    h.exchange->change([&](auto& s) { s.credential_error = kind; });
    h.run(h.core->sync_exchange_state());
    // The error is still in the snapshot, so a second sync sees it again. It must not repeat the
    // cleanup, and the single disconnect below proves that.
    h.run(h.core->sync_exchange_state());
    EXPECT_EQ(std::count(h.exchange->calls.begin(), h.exchange->calls.end(), "disconnect"), 1);
    EXPECT_TRUE(h.auth->revoked.empty());
    EXPECT_FALSE(h.core->signed_in());
    // Unlike an ordinary sign-out, losing the credential leaves the core stopped.
    EXPECT_TRUE(h.core->stopped());
    EXPECT_FALSE(h.core->credential_cleanup_pending());
    EXPECT_FALSE(h.keys->stored.has_value());
    EXPECT_EQ(h.marker->content, std::nullopt);
    EXPECT_EQ(h.core->startup_error(),
              kind == exchange::CredentialError::key_revoked
                  ? "This device was disconnected from your account (key revoked). Sign in again."
                  : "This device credential is no longer authorized. Sign in again.");

    // A new sign-in clears the rejection; the next loss is handled again.
    h.exchange->change([](auto& s) { s.credential_error.reset(); });
    ASSERT_TRUE(h.sign_in(key("key-2", "acct-1")));
    EXPECT_FALSE(h.core->credential_rejected());
    h.exchange->change([&](auto& s) { s.credential_error = kind; });
    h.run(h.core->sync_exchange_state());
    // The call list covers the whole harness: one disconnect from the first loss and one from
    // this.
    EXPECT_EQ(std::count(h.exchange->calls.begin(), h.exchange->calls.end(), "disconnect"), 2);
  }
}

TEST(CoreCredentialLoss, AFailedCleanupIsJoinedToTheNoticeAndFinishedBySignOut) {
  Harness h;
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.keys->delete_fails = "Could not delete device key from the system keyring";
  h.exchange->change([](auto& s) { s.credential_error = exchange::CredentialError::unauthorized; });
  h.run(h.core->sync_exchange_state());
  // Both facts go into one notice: why the device was disconnected, and what the cleanup could not
  // finish.
  EXPECT_EQ(h.core->startup_error(),
            "This device credential is no longer authorized. Sign in again. Credential cleanup "
            "pending: Could not delete device key from the system keyring");
  EXPECT_TRUE(h.core->credential_cleanup_pending());
  // A rejected key counts as revoked without a request to the server, so the sign-out below has
  // just the key and the marker to remove.
  EXPECT_EQ(h.marker->content, "revoked");
  h.keys->delete_fails.reset();
  ASSERT_TRUE(h.run(h.core->sign_out()));
  EXPECT_TRUE(h.auth->revoked.empty());
  EXPECT_FALSE(h.core->credential_cleanup_pending());
  EXPECT_FALSE(h.keys->stored.has_value());
}

TEST(CoreCredentialLoss, ManualReconnectStopsTheSheets) {
  Harness h;
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.exchange->change([](auto& s) { s.manual_reconnect = true; });
  h.run(h.core->sync_exchange_state());
  EXPECT_TRUE(h.core->stopped());
  // The stop does not touch the credential: the user can reconnect without signing in again.
  EXPECT_TRUE(h.core->signed_in());
}

// ---- stop and reconnect ----

TEST(CoreStop, StopAndReconnectNeedTheSignedInAccount) {
  Harness h;
  EXPECT_EQ(h.run(h.core->stop()).error(), "Sign in before stopping sheets");
  EXPECT_EQ(h.run(h.core->reconnect()).error(), "Sign in before reconnecting");
  ASSERT_TRUE(h.sign_in(key("key-1", "acct-1")));
  h.exchange->cancel_fails = "Exchange did not confirm STOP";
  EXPECT_EQ(h.run(h.core->stop()).error(), "Exchange did not confirm STOP");
  // The core stays stopped even though the exchange did not confirm, so a failed STOP does not let
  // it carry on.
  EXPECT_TRUE(h.core->stopped());
  EXPECT_EQ(h.core->startup_error(), "Exchange did not confirm STOP");
  h.exchange->cancel_fails.reset();
  ASSERT_TRUE(h.run(h.core->stop()));
  // A confirmed STOP clears the notice left by the failed one.
  EXPECT_EQ(h.core->startup_error(), std::nullopt);
  h.exchange->reconnect_fails = "Exchange reconnect timed out";
  // With the fake set to fail, its sentence is returned; during the update below the answer
  // changes, so the guard comes before the attempt.
  EXPECT_EQ(h.run(h.core->reconnect()).error(), "Exchange reconnect timed out");
  ASSERT_TRUE(h.core->begin_update_installation());
  EXPECT_EQ(h.run(h.core->reconnect()).error(), core::kUpdateInProgress);
}

}  // namespace

namespace {

// Contrast with a refused connection, which is undone by a sign-out. Here the connection stands
// and the key works, so the error is returned but the account stays signed in with its key stored.
TEST(CoreSignIn, RefusedQuoteAssetsLeaveTheAccountSignedIn) {
  core_test::Harness h;
  h.exchange->quote_assets_fail = "Exchange did not accept the quote assets";
  h.exchange->change([](auto& s) { s.notice = "kept"; });
  EXPECT_EQ(h.sign_in(core_test::key("key-1", "acct-1")).error(),
            "Exchange did not accept the quote assets");
  EXPECT_TRUE(h.core->signed_in());
  EXPECT_FALSE(h.core->sign_in_pending());
  EXPECT_FALSE(h.core->lifecycle()->busy);
  EXPECT_TRUE(h.keys->stored.has_value());
  // The secret is never part of what the interface receives.
  EXPECT_EQ(h.core->snapshot().to_text().find("vlt_live_secret"), std::string::npos);
}

}  // namespace
