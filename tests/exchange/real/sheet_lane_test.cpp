// The sheet lane without a socket: admission of updates, selection, the choice of the next frame,
// the retry table after rejections and the user's withdrawals, on a manual clock.

#include "exchange/real/sheet_lane.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/async/clock.hpp"

namespace exchange::real {
namespace {

using namespace std::chrono_literals;
using protocol::wire::ApiErrorKind;

// Drives a SheetLane through its cycle by hand, playing both the connection and the exchange. An
// update changes the wanted parameters and their generation, build_frame picks what differs from
// the acknowledged ones, record_attempt puts that frame in flight under an id, and accepted,
// rejected or fail_human_removal ends it under the same id. The snapshot supplies the catalog, the
// sheet rows and the paused assets, while withdrawals and selection live in the lane. Time moves
// only when a test advances the manual clock, so limits can be checked to the millisecond.
constexpr protocol::VolGrid kVol{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};

// The catalog is optional in a snapshot, so it is created before symbols are added. Updates for a
// symbol outside it are refused, as the SOLUSDT case shows.
ExchangeSnapshot listed(std::initializer_list<std::string> symbols) {
  ExchangeSnapshot s;
  s.catalog_assets.emplace();
  for (const auto& symbol : symbols) s.catalog_assets->push_back(assets::AssetInfo{symbol, "USD", std::nullopt});
  return s;
}

// Fills in all three parameters, which the first update of an asset needs; later tests build
// partial updates by hand to change one of them.
PartialSheetUpdate full(std::string symbol, double edge = 0.01, std::uint64_t size = 5) {
  PartialSheetUpdate u;
  u.symbol = std::move(symbol);
  u.vol = kVol;
  u.edge = edge;
  u.max_size = size;
  return u;
}

class Lane : public ::testing::Test {
 protected:
  // Declared before the lane because members are built in this order and the lane takes the clock
  // in its constructor.
  util::async::ManualClock clock;
  SheetLane lane{clock};
  ExchangeSnapshot snapshot = listed({"BTCUSDT", "ETHUSDT"});
  // Counts the reads the lane asks for; none is carried out, so a test sees only the requests.
  int sheet_reads = 0;

  void SetUp() override {
    lane.queue_sheet_read_request = [this] { ++sheet_reads; };
    // Without this a withdrawal is never shown as confirmed, even when nothing holds the asset.
    // Lanes that tests build themselves set it again when they send frames.
    lane.sheet_lane_ready = true;
  }

  // The assets are wanted and the frame that sent them, `id`, was accepted.
  void on_exchange(std::initializer_list<std::string> symbols, std::uint64_t id) {
    for (const auto& symbol : symbols) ASSERT_TRUE(lane.update(full(symbol), snapshot));
    // One frame takes all the symbols, so a single id acknowledges them together. A failed
    // assertion here leaves only this helper, and the calling test goes on.
    auto frame = lane.build_frame(snapshot, clock.now());
    ASSERT_TRUE(frame.has_value());
    lane.record_attempt(id, *frame, clock.now());
    lane.accepted(id, snapshot);
  }
};

// Each case starts from a complete update and a new lane and breaks at most one rule, so the
// expected text belongs to that rule alone. The lane is not marked ready here: admission does not
// depend on it.
TEST_F(Lane, UpdatesAreCheckedInOrder) {
  struct Case {
    const char* name;
    // Receives both the lane and the update, since some refusals come from the lane's state and
    // others from the values sent.
    std::function<void(SheetLane&, PartialSheetUpdate&)> arrange;
    std::string error;  // empty: admitted
  };
  // The longest reason admitted; one more character, 141 in all, is refused.
  const std::string reason140(140, 'r');
  const Case cases[] = {
      {"complete", [](auto&, auto&) {}, ""},
      {"edge zero", [](auto&, auto& u) { u.edge = 0.0; }, ""},
      {"reason of 140", [&](auto&, auto& u) { u.reason = reason140; }, ""},
      {"withdrawn", [](auto& l, auto&) { l.withdrawn_assets.insert("BTCUSDT"); },
       "Asset withdrawn by you or withdrawal state unavailable"},
      {"state unknown", [](auto& l, auto&) { l.withdrawal_state_known = false; },
       "Asset withdrawn by you or withdrawal state unavailable"},
      {"deselected", [](auto& l, auto&) { l.deselected_assets.insert("BTCUSDT"); },
       "Asset is not selected for quoting"},
      {"stopped", [](auto& l, auto&) { l.stopped = true; }, "Sheet updates disabled while STOP is active"},
      {"unlisted", [](auto&, auto& u) { u.symbol = "SOLUSDT"; },
       "SOLUSDT is not listed in the current exchange catalog"},
      {"vol zero", [](auto&, auto& u) { (*u.vol)[3] = 0.0; }, "Invalid sheet asset or parameters"},
      {"vol NaN", [](auto&, auto& u) { (*u.vol)[0] = std::nan(""); }, "Invalid sheet asset or parameters"},
      {"edge negative", [](auto&, auto& u) { u.edge = -0.1; }, "Invalid sheet asset or parameters"},
      {"size zero", [](auto&, auto& u) { u.max_size = 0; }, "Invalid sheet asset or parameters"},
      {"reason of 141", [&](auto&, auto& u) { u.reason = reason140 + "r"; }, "Sheet reason exceeds 140 characters"},
      {"reason with a line feed", [](auto&, auto& u) { u.reason = "a\n"; }, "Sheet reason exceeds 140 characters"},
      {"first without size", [](auto&, auto& u) { u.max_size.reset(); }, "First asset update needs all parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetLane fresh(clock);
    auto u = full("BTCUSDT");
    c.arrange(fresh, u);
    const auto outcome = fresh.update(u, snapshot);
    if (c.error.empty()) {
      // The error is read only when the expectation fails, so an admitted update never has its
      // missing error asked for.
      EXPECT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(fresh.asset_generations.at("BTCUSDT"), 1u);
    } else {
      EXPECT_EQ(outcome.error(), c.error);
      // A refused update must leave no trace in the wanted sheet, or a later frame could send it.
      EXPECT_FALSE(fresh.desired_params.contains("BTCUSDT"));
    }
  }
}

TEST_F(Lane, AnUnchangedUpdateKeepsTheGeneration) {
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  EXPECT_EQ(lane.asset_generations.at("BTCUSDT"), 1u);
  // Only the edge is set; the lane keeps the stored vol and size and merges this in. The value
  // differs from 0.01, so the generation goes from 1 to 2.
  PartialSheetUpdate edge;
  edge.symbol = "BTCUSDT";
  edge.edge = 0.02;
  ASSERT_TRUE(lane.update(edge, snapshot));
  EXPECT_EQ(lane.asset_generations.at("BTCUSDT"), 2u);
  EXPECT_EQ(lane.desired_params.at("BTCUSDT").edge, 0.02);
}

TEST_F(Lane, SelectionRefusesBadSymbolsAndDeselectsTheRest) {
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  EXPECT_EQ(lane.select_assets({"btc"}, snapshot).error(), "Unknown quote asset");
  EXPECT_EQ(lane.select_assets({std::string(33, 'A')}, snapshot).error(), "Unknown quote asset");
  // A refused list changes nothing: the selection is still unset, not empty, which would mean that
  // no asset is wanted.
  EXPECT_FALSE(lane.requested_assets.has_value());
  // An empty list is a valid selection. It drops BTCUSDT from the wanted sheet and raises its
  // generation from 1 to 2, since leaving the sheet is a change too.
  ASSERT_TRUE(lane.select_assets({}, snapshot));
  EXPECT_TRUE(lane.deselected_assets.contains("BTCUSDT"));
  EXPECT_FALSE(lane.desired_params.contains("BTCUSDT"));
  EXPECT_EQ(lane.asset_generations.at("BTCUSDT"), 2u);
}

TEST_F(Lane, AFirstFrameCarriesEveryPartAndALaterOneOnlyWhatChanged) {
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  auto first = lane.build_frame(snapshot, clock.now());
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->updates.size(), 1u);
  // The exchange has acknowledged nothing for this asset yet, so every parameter counts as
  // different.
  EXPECT_TRUE(first->updates[0].vol && first->updates[0].edge && first->updates[0].max_size);
  lane.record_attempt(10, *first, clock.now());
  lane.accepted(10, snapshot);
  // Acceptance made the acknowledged parameters equal to the wanted ones, which leaves no
  // difference to send.
  EXPECT_FALSE(lane.build_frame(snapshot, clock.now()).has_value());  // nothing changed

  PartialSheetUpdate edge;
  edge.symbol = "BTCUSDT";
  edge.edge = 0.03;
  edge.reason = "wider";
  ASSERT_TRUE(lane.update(edge, snapshot));
  auto second = lane.build_frame(snapshot, clock.now());
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->updates.size(), 1u);
  // The vol and size equal what was acknowledged under id 10, so they are left out; the reason
  // travels with the changed edge.
  EXPECT_FALSE(second->updates[0].vol.has_value());
  EXPECT_EQ(second->updates[0].edge, 0.03);
  EXPECT_FALSE(second->updates[0].max_size.has_value());
  EXPECT_EQ(second->updates[0].reason, "wider");
}

TEST_F(Lane, RemovalsGoFirstAndAlone) {
  on_exchange({"BTCUSDT", "ETHUSDT"}, 1);
  ASSERT_EQ(lane.acknowledged_params.size(), 2u);

  // Sets by hand what a withdrawal leaves behind: the asset is withdrawn and no longer wanted, but
  // still acknowledged by the exchange.
  lane.withdrawn_assets.insert("ETHUSDT");
  lane.desired_params.erase("ETHUSDT");
  PartialSheetUpdate vol;
  vol.symbol = "BTCUSDT";
  // A second change is made ready at the same time, to show that it waits and does not share the
  // removal's frame.
  vol.vol = protocol::VolGrid{0.6, 0.6, 0.6, 0.6, 0.6, 0.6};
  ASSERT_TRUE(lane.update(vol, snapshot));
  auto removal = lane.build_frame(snapshot, clock.now());
  ASSERT_TRUE(removal.has_value());
  ASSERT_EQ(removal->updates.size(), 1u);
  EXPECT_EQ(removal->updates[0].symbol, "ETHUSDT");
  // An update with a symbol and no parameters is what takes an asset off the sheet.
  EXPECT_FALSE(removal->updates[0].vol || removal->updates[0].edge || removal->updates[0].max_size);
  lane.record_attempt(2, *removal, clock.now());
  lane.accepted(2, snapshot);
  EXPECT_TRUE(lane.confirmed_removals.contains("ETHUSDT"));
  // The vol change was not lost while it waited: it is worked out again from the wanted and
  // acknowledged parameters once the removal is accepted.
  auto next = lane.build_frame(snapshot, clock.now());
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->updates.size(), 1u);
  EXPECT_EQ(next->updates[0].symbol, "BTCUSDT");
  EXPECT_TRUE(next->updates[0].vol.has_value());
}

TEST_F(Lane, RejectionsAreRetriedAfterOneTwoFourThenEightSeconds) {
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  // The wait doubles with each rejection: 1, 2, 4 and 8 seconds for counts 1 to 4.
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s};
  for (std::uint64_t i = 0; i < 4; ++i) {
    auto frame = lane.build_frame(snapshot, clock.now());
    ASSERT_TRUE(frame.has_value()) << i;
    lane.record_attempt(100 + i, *frame, clock.now());
    lane.rejected(100 + i, std::string("BTCUSDT"), ApiErrorKind::rate_limited, snapshot);
    const SheetRetry& retry = lane.sheet_retries.at("BTCUSDT");
    EXPECT_EQ(retry.count, i + 1);
    EXPECT_EQ(retry.not_before - clock.now(), expected[i]);
    // The fourth rejection still records its 8 second wait, but also marks the retries as used up.
    EXPECT_EQ(retry.exhausted, i == 3);
    EXPECT_FALSE(lane.build_frame(snapshot, clock.now()).has_value());  // held back
    // Advances to exactly not_before, and the next round must build a frame, so the limit itself
    // already counts as reached.
    clock.advance(expected[i]);
  }
  // The 8 seconds have passed as well, so it is the exhausted mark and not the wait that holds the
  // asset back.
  EXPECT_FALSE(lane.build_frame(snapshot, clock.now()).has_value());  // exhausted for this generation
  PartialSheetUpdate edge;
  edge.symbol = "BTCUSDT";
  edge.edge = 0.5;
  ASSERT_TRUE(lane.update(edge, snapshot));  // a new generation starts again
  EXPECT_TRUE(lane.build_frame(snapshot, clock.now()).has_value());
}

TEST_F(Lane, AValidationRefusalOfListedAssetsIsNotRetried) {
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  auto frame = lane.build_frame(snapshot, clock.now());
  lane.record_attempt(5, *frame, clock.now());
  // The refusal names no asset, so it falls on the asset the frame with id 5 carried.
  lane.rejected(5, std::nullopt, ApiErrorKind::validation, snapshot);
  const SheetRetry& retry = lane.sheet_retries.at("BTCUSDT");
  EXPECT_TRUE(retry.exhausted);
  // No wait is set, as no later time would make the same values valid; the exhausted mark alone
  // stops the resend.
  EXPECT_EQ(retry.not_before, clock.now());
  EXPECT_EQ(sheet_reads, 0);
}

// After the lane gave up on a refused update, the same parameters asked for again are a new try:
// sent once, and given up again when refused again; asked for while nothing is given up, they
// change nothing.
TEST_F(Lane, TheSameUpdateAskedForAgainAfterARefusalIsSentOnce) {
  struct Case {
    const char* name;
    ApiErrorKind kind;
    // One validation refusal is enough to give up, while rate limits take four.
    int refusals;  // rejections of the first try before it is asked for again
  };
  const Case cases[] = {
      {"validation", ApiErrorKind::validation, 1},
      {"four rate limits", ApiErrorKind::rate_limited, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetLane fresh(clock);
    fresh.sheet_lane_ready = true;
    ASSERT_TRUE(fresh.update(full("BTCUSDT"), snapshot));
    for (int i = 0; i < c.refusals; ++i) {
      auto frame = fresh.build_frame(snapshot, clock.now());
      ASSERT_TRUE(frame.has_value()) << i;
      fresh.record_attempt(10 + i, *frame, clock.now());
      fresh.rejected(10 + i, std::string("BTCUSDT"), c.kind, snapshot);
      // Longer than the longest wait of 8 seconds, so the next round is never held back by time.
      clock.advance(10s);
    }
    ASSERT_TRUE(fresh.sheet_retries.at("BTCUSDT").exhausted);
    ASSERT_FALSE(fresh.build_frame(snapshot, clock.now()).has_value());

    // Equal parameters normally change nothing; here the retries are exhausted, and asking again
    // clears the way for one more frame.
    ASSERT_TRUE(fresh.update(full("BTCUSDT"), snapshot));
    auto again = fresh.build_frame(snapshot, clock.now());
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->updates.size(), 1u);
    EXPECT_EQ(again->updates[0].symbol, "BTCUSDT");
    EXPECT_EQ(again->updates[0].max_size, 5u);
    fresh.record_attempt(50, *again, clock.now());

    // Refused again: given up again, and asking once more is again one try.
    fresh.rejected(50, std::string("BTCUSDT"), ApiErrorKind::validation, snapshot);
    // A single validation refusal gives up in both cases, so the earlier count of rate limits does
    // not matter here.
    EXPECT_FALSE(fresh.build_frame(snapshot, clock.now()).has_value());
    ASSERT_TRUE(fresh.update(full("BTCUSDT"), snapshot));
    auto third = fresh.build_frame(snapshot, clock.now());
    ASSERT_TRUE(third.has_value());
    fresh.record_attempt(51, *third, clock.now());
    // Acceptance ends the trouble, so the next identical update has nothing to revive and must
    // keep the generation.
    fresh.accepted(51, snapshot);
    const auto generation = fresh.asset_generations.at("BTCUSDT");
    ASSERT_TRUE(fresh.update(full("BTCUSDT"), snapshot));  // nothing given up: nothing changes
    EXPECT_EQ(fresh.asset_generations.at("BTCUSDT"), generation);
    EXPECT_FALSE(fresh.build_frame(snapshot, clock.now()).has_value());
  }
}

TEST_F(Lane, AnOverdueFrameDropsTheConnectionUnlessItWithdrewAnAssetOfYours) {
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  auto frame = lane.build_frame(snapshot, clock.now());
  lane.record_attempt(9, *frame, clock.now());
  // One millisecond short of the limit; the next step reaches 2000 ms exactly, which already
  // counts as overdue.
  clock.advance(1999ms);
  EXPECT_EQ(lane.overdue(clock.now()), SheetLane::Overdue::waiting);
  clock.advance(1ms);
  EXPECT_EQ(lane.overdue(clock.now()), SheetLane::Overdue::drop);

  // The frame in flight is unchanged and carried an ordinary update. Only the withdrawn set
  // differs, so the verdict depends on that set at the time of asking.
  lane.withdrawn_assets.insert("BTCUSDT");
  EXPECT_EQ(lane.overdue(clock.now()), SheetLane::Overdue::withdrawal);
  // Ends the attempt without an answer: the slot is freed for other frames, the removal stays
  // pending and a sheet read starts to find out what the exchange holds.
  lane.fail_human_removal(9);
  EXPECT_FALSE(lane.in_flight_sheet.has_value());
  EXPECT_TRUE(lane.pending_removals.contains("BTCUSDT"));
  EXPECT_TRUE(lane.sheet_read_active);
  EXPECT_EQ(sheet_reads, 1);
  // At most three sheet reads, 700 ms apart, then the check gives up.
  for (int i = 0; i < 4; ++i) {
    clock.advance(700ms);
    lane.poll_sheet_read();
  }
  EXPECT_EQ(sheet_reads, 3);
  EXPECT_FALSE(lane.sheet_read_active);
  // Giving up the reads does not settle the removal, which must stay open because nothing
  // confirmed it.
  EXPECT_TRUE(lane.pending_removals.contains("BTCUSDT"));
}

TEST_F(Lane, NothingButRemovalsWhileStopped) {
  ASSERT_TRUE(lane.update(full("BTCUSDT"), snapshot));
  auto frame = lane.build_frame(snapshot, clock.now());
  lane.record_attempt(3, *frame, clock.now());
  lane.accepted(3, snapshot);
  lane.stop();
  // The update must be refused, so ETHUSDT never enters the wanted sheet.
  ASSERT_TRUE(lane.update(full("ETHUSDT"), snapshot).has_value() == false);
  EXPECT_FALSE(lane.build_frame(snapshot, clock.now()).has_value());
  // Makes the exchange hold the asset whatever stop left in the acknowledged set. Deselecting it
  // then creates a removal, which a stopped lane still sends.
  lane.acknowledged_params["BTCUSDT"] = lane.desired_params.at("BTCUSDT");
  lane.deselected_assets.insert("BTCUSDT");
  auto removal = lane.build_frame(snapshot, clock.now());
  ASSERT_TRUE(removal.has_value());
  EXPECT_EQ(removal->updates.size(), 1u);
  EXPECT_FALSE(removal->updates[0].vol.has_value());
}

// A removal for a maker-risk pause is confirmed like a withdrawal and keeps its confirmation
// when the selection runs again; a removal made for no such reason is not confirmed.
TEST_F(Lane, RemovalsOfPausedAssetsAreConfirmed) {
  on_exchange({"BTCUSDT", "ETHUSDT"}, 1);
  // The pause is in the snapshot and not in the lane, so build_frame turns it into a removal
  // without any call that announces it. ETHUSDT is unaffected and stays out of the frame.
  snapshot.maker_ledger.edit().paused = {"BTCUSDT"};
  auto removal = lane.build_frame(snapshot, clock.now());
  ASSERT_TRUE(removal.has_value());
  ASSERT_EQ(removal->updates.size(), 1u);
  EXPECT_EQ(removal->updates[0].symbol, "BTCUSDT");
  lane.record_attempt(2, *removal, clock.now());
  lane.accepted(2, snapshot);
  EXPECT_TRUE(lane.confirmed_removals.contains("BTCUSDT"));
  // Selecting an asset that is still paused must not lose the confirmation; once the pause is
  // cleared, the same selection drops it.
  ASSERT_TRUE(lane.select_assets({"BTCUSDT", "ETHUSDT"}, snapshot));
  EXPECT_TRUE(lane.confirmed_removals.contains("BTCUSDT"));
  snapshot.maker_ledger.edit().paused.clear();
  ASSERT_TRUE(lane.select_assets({"BTCUSDT", "ETHUSDT"}, snapshot));
  EXPECT_FALSE(lane.confirmed_removals.contains("BTCUSDT"));
}

// ---- the user's withdrawals

withdrawal::Read withdrawn(std::set<std::string> assets, bool clean = true) {
  // The last value tells whether the read came without a load error; when false, the set is still
  // used but the withdrawal state becomes unknown.
  return withdrawal::Read{withdrawal::Read::Kind::read, std::move(assets), clean};
}

std::string state_of(const std::map<std::string, SheetWithdrawalStatus>& statuses,
                     const std::string& asset) {
  // A missing asset gives a readable word instead of an exception, so a failed comparison shows
  // that there was no status.
  const auto found = statuses.find(asset);
  return found == statuses.end() ? "(none)" : found->second.state;
}

// An asset that nothing holds is confirmed at once; one the exchange still holds stays pending
// until a frame that removes it is accepted. The asset leaves the wanted sheet either way.
TEST_F(Lane, AWithdrawalIsConfirmedOnlyWhenNothingHoldsTheAsset) {
  on_exchange({"BTCUSDT"}, 1);
  // ETHUSDT is wanted but was never put in a frame, so the exchange cannot hold it.
  ASSERT_TRUE(lane.update(full("ETHUSDT"), snapshot));

  ASSERT_TRUE(lane.apply_withdrawals(withdrawn({"BTCUSDT", "ETHUSDT"}), false));
  EXPECT_TRUE(lane.desired_params.empty());
  auto statuses = lane.withdrawal_statuses(snapshot);
  EXPECT_EQ(state_of(statuses, "ETHUSDT"), "confirmed");  // never reached the exchange
  EXPECT_EQ(state_of(statuses, "BTCUSDT"), "pending");    // the exchange still holds it

  auto removal = lane.build_frame(snapshot, clock.now());
  ASSERT_TRUE(removal.has_value());
  lane.record_attempt(2, *removal, clock.now());
  EXPECT_EQ(state_of(lane.withdrawal_statuses(snapshot), "BTCUSDT"), "pending");  // in flight
  lane.accepted(2, snapshot);
  EXPECT_EQ(state_of(lane.withdrawal_statuses(snapshot), "BTCUSDT"), "confirmed");
  // While the exchange still lists a sheet row for it, or the lane is not ready, it is not.
  ExchangeSnapshot listed_row = snapshot;
  // The snapshot's own sheet rows count as well as the acknowledged parameters: a row for the
  // asset outweighs the accepted removal.
  listed_row.sheets.push_back(Sheet{"BTCUSDT", kVol, 0.01, 5, std::nullopt});
  EXPECT_EQ(state_of(lane.withdrawal_statuses(listed_row), "BTCUSDT"), "pending");
  lane.sheet_lane_ready = false;
  EXPECT_EQ(state_of(lane.withdrawal_statuses(snapshot), "BTCUSDT"), "pending");
}

// What each read of the workflow does to the withdrawn set, whether the state is known, the
// generations and the wanted sheet.
TEST_F(Lane, WithdrawalReadsTable) {
  struct Case {
    const char* name;
    withdrawal::Read read;
    bool applied;
    std::set<std::string> withdrawn_after;
    bool known_after;
    std::uint64_t btc_generation;  // BTCUSDT starts withdrawn at generation 2
  };
  // A read without a source leaves everything as it was, and an unknown one keeps the set but
  // stops updates. Re-enabling raises the generation from 2 to 3. A read with a load error still
  // adds ETHUSDT, so an asset is withdrawn even when the rest is uncertain.
  const Case cases[] = {
      {"no source", withdrawal::Read{}, false, {"BTCUSDT"}, true, 2},
      {"workflow gone or bound to another account",
       withdrawal::Read{withdrawal::Read::Kind::unknown, {}, false}, false, {"BTCUSDT"}, false, 2},
      {"the same set again", withdrawn({"BTCUSDT"}), true, {"BTCUSDT"}, true, 2},
      {"re-enabled", withdrawn({}), true, {}, true, 3},
      {"with a load error", withdrawn({"BTCUSDT", "ETHUSDT"}, false), true, {"BTCUSDT", "ETHUSDT"},
       false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SheetLane fresh{clock};
    fresh.sheet_lane_ready = true;
    ASSERT_TRUE(fresh.update(full("BTCUSDT"), snapshot));  // generation 1
    ASSERT_TRUE(fresh.update(full("ETHUSDT"), snapshot));
    ASSERT_TRUE(fresh.apply_withdrawals(withdrawn({"BTCUSDT"}), false));  // generation 2
    // Taken before the read under test, so that repeating the same set can be shown to leave the
    // whole status untouched.
    const auto before = fresh.withdrawal_statuses(snapshot);

    EXPECT_EQ(fresh.apply_withdrawals(c.read, false), c.applied);
    EXPECT_EQ(fresh.withdrawn_assets, c.withdrawn_after);
    EXPECT_EQ(fresh.withdrawal_state_known, c.known_after);
    EXPECT_EQ(fresh.asset_generations["BTCUSDT"], c.btc_generation);
    // A re-enabled asset is not put back into the wanted sheet.
    EXPECT_FALSE(fresh.desired_params.contains("BTCUSDT"));
    // ETHUSDT stays wanted unless the read withdrew it, so a read about one asset does not disturb
    // the others.
    EXPECT_EQ(fresh.desired_params.contains("ETHUSDT"), !c.withdrawn_after.contains("ETHUSDT"));
    if (std::string(c.name) == "the same set again") {
      EXPECT_EQ(fresh.withdrawal_statuses(snapshot), before);
    }
    // An unknown state refuses every update.
    EXPECT_EQ(fresh.update(full("ETHUSDT", 0.02), snapshot).has_value(),
              c.known_after && !c.withdrawn_after.contains("ETHUSDT"));
  }
}

// A withdrawal frame that went unacknowledged shows "failed" and starts one sheet read; a second
// failure while that read runs starts no other. A pushed change asks again while the read runs
// and lets the withdrawn asset be retried, which shows it pending again.
TEST_F(Lane, FailedWithdrawalsAndAPushedChange) {
  on_exchange({"BTCUSDT", "ETHUSDT"}, 1);

  ASSERT_TRUE(lane.apply_withdrawals(withdrawn({"BTCUSDT"}), false));
  // The new withdrawal is the only difference, so this frame removes BTCUSDT alone.
  lane.record_attempt(2, *lane.build_frame(snapshot, clock.now()), clock.now());
  lane.fail_human_removal(2);
  auto statuses = lane.withdrawal_statuses(snapshot);
  ASSERT_TRUE(statuses.contains("BTCUSDT"));
  EXPECT_EQ(statuses.at("BTCUSDT").state, "failed");
  EXPECT_EQ(statuses.at("BTCUSDT").error, std::string(withdrawal::kUnconfirmed));
  EXPECT_EQ(sheet_reads, 1);
  EXPECT_FALSE(lane.build_frame(snapshot, clock.now()).has_value());  // exhausted: not sent again

  // BTCUSDT is exhausted, so the next frame can only be the removal of ETHUSDT, and its failure
  // meets a read that is already running.
  ASSERT_TRUE(lane.apply_withdrawals(withdrawn({"BTCUSDT", "ETHUSDT"}), false));
  lane.record_attempt(3, *lane.build_frame(snapshot, clock.now()), clock.now());
  lane.fail_human_removal(3);
  EXPECT_EQ(sheet_reads, 1);

  // The set is the same as before; only the last argument, which marks a pushed change, makes the
  // lane read again and drop the retry entry.
  ASSERT_TRUE(lane.apply_withdrawals(withdrawn({"BTCUSDT", "ETHUSDT"}), true));
  EXPECT_EQ(sheet_reads, 2);
  EXPECT_FALSE(lane.sheet_retries.contains("BTCUSDT"));
  EXPECT_EQ(state_of(lane.withdrawal_statuses(snapshot), "BTCUSDT"), "pending");
}

}  // namespace
}  // namespace exchange::real
