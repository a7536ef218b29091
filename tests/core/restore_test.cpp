/*
 * Checks what the core does at start-up from what the previous run left behind: a sign-out marker,
 * a stored device key, or neither. A table of situations is run through restore() on a fresh
 * harness, and the resulting core state, exchange calls, revocations and key store are compared
 * with the row. A separate test then runs restore() twice over the same stores, to show that an
 * interrupted sign-out is completed by the next start.
 */
#include <gtest/gtest.h>

#include "support/fakes.hpp"

namespace {

using core_test::Harness;
using core_test::key;

// One start-up situation and where restore leaves the core.
struct Row {
  // Fields have defaults, so a row names just what differs from an empty start that leaves the
  // core signed out.
  std::string name{};
  std::optional<std::string> marker{};  // "pending", "revoked" or none
  // Separate from the marker's content: a marker that cannot be read must not be taken for a
  // missing one.
  bool marker_unreadable = false;
  bool stored_key = false;
  std::optional<std::string> load_fails{};
  bool prepare_fails = false;
  std::optional<std::string> connect_fails{};
  // Expected:
  bool signed_in = false;
  bool cleanup_pending = false;
  std::optional<std::string> startup_error{};
  // Compared in full and in order, so an extra call fails the row as well as a missing one.
  std::vector<std::string> calls{};    // of the exchange client
  // Stays empty when the marker already says "revoked": the server has confirmed, and asking again
  // is skipped.
  std::vector<std::string> revoked{};  // key ids revoked on the server
  bool key_kept = false;
  // Set once the account has been prepared, even if the connection then fails.
  std::optional<std::string> account_id{};
};

const std::string kUnconfirmed(core::kCancellationUnconfirmed);

class Restore : public ::testing::TestWithParam<Row> {};

TEST_P(Restore, LeavesTheCoreWhereTheTableSays) {
  const Row& row = GetParam();
  Harness h;
  h.marker->content = row.marker;
  if (row.marker_unreadable) h.marker->read_fails = "Could not read pending sign-out state";
  if (row.stored_key) h.keys->stored = key("key-1", "acct-1");
  h.keys->load_fails = row.load_fails;
  h.exchange->connect_fails = row.connect_fails;
  // The exchange is not connected at start-up: its STOP cannot be confirmed.
  h.exchange->cancel_fails = "Exchange is not connected";
  // Makes the clearing of the previous account's caches fail, which has to stop the restore before
  // it connects.
  if (row.prepare_fails) h.core->set_real_mode(std::make_unique<core_test::FailingAccountState>());

  h.run(h.core->restore());

  EXPECT_EQ(h.core->signed_in(), row.signed_in);
  EXPECT_EQ(h.core->credential_cleanup_pending(), row.cleanup_pending);
  EXPECT_EQ(h.core->startup_error(), row.startup_error);
  EXPECT_EQ(h.exchange->calls, row.calls);
  EXPECT_EQ(h.auth->revoked, row.revoked);
  EXPECT_EQ(h.keys->stored.has_value(), row.key_kept);
  // The core remembers the account after a failed connection, whereas the snapshot below hides it
  // until signed in.
  EXPECT_EQ(h.core->account_id(), row.account_id);
  const auto snap = h.core->snapshot();
  EXPECT_EQ(snap.startup_error, row.startup_error);
  // The account is shown only when signed in.
  EXPECT_EQ(snap.account_id, row.signed_in ? row.account_id : std::nullopt);
  EXPECT_TRUE(h.exchange->quote_assets_sent.empty());
}

// An unreadable marker touches nothing and keeps the key for a later sign-out. Either readable
// marker finishes the sign-out: STOP is tried, the exchange disconnected and the key deleted, with
// the server asked for "pending" alone. Without a marker a stored key is prepared and connected,
// and a failure on that path keeps the key, so a network fault at start-up does not cost the user
// the sign-in.
INSTANTIATE_TEST_SUITE_P(
    Table, Restore,
    ::testing::Values(
        Row{.name = "marker_unreadable", .marker_unreadable = true, .stored_key = true,
            .cleanup_pending = true, .startup_error = "Could not read pending sign-out state",
            .key_kept = true},
        Row{.name = "marker_pending", .marker = "pending", .stored_key = true,
            .startup_error = kUnconfirmed, .calls = {"cancel_all_sheets", "disconnect"},
            .revoked = {"key-1"}},
        Row{.name = "marker_revoked_skips_the_revocation", .marker = "revoked", .stored_key = true,
            .startup_error = kUnconfirmed, .calls = {"cancel_all_sheets", "disconnect"}},
        Row{.name = "nothing_stored"},
        Row{.name = "key_unreadable", .stored_key = true,
            .load_fails = "Invalid saved device credential",
            .startup_error = "Invalid saved device credential", .key_kept = true},
        Row{.name = "no_secret_service", .load_fails = "Could not read device key from the system keyring",
            .startup_error = "Could not read device key from the system keyring"},
        Row{.name = "preparation_fails", .stored_key = true, .prepare_fails = true,
            .startup_error = "Could not clear previous account caches", .key_kept = true},
        Row{.name = "connect_fails", .stored_key = true,
            .connect_fails = "Exchange connection failed. Check your network and retry.",
            .startup_error = "Exchange connection failed. Check your network and retry.",
            .calls = {"connect key-1"}, .key_kept = true, .account_id = "acct-1"},
        Row{.name = "connected", .stored_key = true, .signed_in = true, .calls = {"connect key-1"},
            .key_kept = true, .account_id = "acct-1"}),
    [](const auto& info) { return info.param.name; });

// A sign-out at start-up whose server revocation fails keeps everything for the next start, which
// finishes it.
TEST(RestoreRecovery, AFailedSignOutFinishesAtTheNextStart) {
  Harness h;
  h.marker->content = "pending";
  h.keys->stored = key("key-1", "acct-1");
  // A single planted failure: the first revocation uses it up and the one after the restart
  // succeeds.
  h.auth->revoke_answers = {"Could not revoke the device key. Check your network and retry."};
  h.run(h.core->restore());
  EXPECT_TRUE(h.core->credential_cleanup_pending());
  EXPECT_TRUE(h.core->server_revocation_pending());
  EXPECT_EQ(h.core->startup_error(), "Could not revoke the device key. Check your network and retry.");
  // Still "pending", not "revoked", because the server has not confirmed. This is what makes the
  // next start ask again.
  EXPECT_EQ(h.marker->content, "pending");
  EXPECT_TRUE(h.keys->stored.has_value());

  // Replaces the core but not the fakes, so what survives is what was stored.
  h.make_core();  // the next start, with the same stores
  h.run(h.core->restore());
  EXPECT_FALSE(h.core->credential_cleanup_pending());
  EXPECT_EQ(h.marker->content, std::nullopt);
  EXPECT_FALSE(h.keys->stored.has_value());
  // The fake records attempts, failed ones included, hence key-1 twice.
  EXPECT_EQ(h.auth->revoked, (std::vector<std::string>{"key-1", "key-1"}));
}

}  // namespace
