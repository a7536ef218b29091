// Fills, settlements, history and positions pages applied exactly once through the replay
// checkpoint, across reconnects and restarts, with the file store in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exchange/protocol/replay/store.hpp"
#include "exchange/protocol/wire/decode.hpp"
#include "exchange/protocol/wire/fixtures.hpp"
#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using testing::frame;
using testing::Harness;
using testing::kServerTs;
using wire::testing::fixture;

// The operator is the one variable part; the rest is a fixed contract with a single leg.
std::string contract(std::string_view op = ">=") {
  return R"({"payoff":"binary","combine":"all","legs":[{"source":"binance-spot",)"
         R"("asset":"BTCUSDT","op":")" +
         std::string(op) + R"(","strike":"100000","T":1767229200000}]})";  // an hour on
}

// Builds a fill payload by joining text. The contract can be replaced as a whole, which lets tests
// pass one that cannot be shown.
std::string fill(std::string_view id, std::int64_t filled_at, std::string role = "maker",
                 std::string contract_json = contract()) {
  return R"({"fill_id":")" + std::string(id) +
         R"(","rfq_id":"rfq_1","client_rfq_id":null,)"
         R"("contract_id":"contract_1","contract":)" +
         contract_json + R"(,"role":")" + role +
         R"(","size":10,"price":450,"fee":1500000,"filled_at":)" + std::to_string(filled_at) +
         R"(,"agent_id":null})";
}

// Builds a settlement payload that names its fill by id, so it can be sent before, after or
// without that fill.
std::string settlement(std::string_view id, std::string_view outcome = "win") {
  return R"({"fill_id":")" + std::string(id) +
         R"(","rfq_id":"rfq_1","contract_id":"contract_1","contract":)" + contract() +
         R"(,"role":"maker","size":10,"settled_at":1767225660000,"payout":0,"fee_refund":0,)"
         R"("outcome":")" +
         std::string(outcome) + R"(","settlement_candle":null})";
}

// Wraps a fill as a history event. The event has its own cursor, apart from the fill id inside, so
// the same fill can arrive under several cursors.
std::string fill_event(std::string_view cursor, const std::string& fill_json,
                       std::int64_t occurred_at = kServerTs - 60'000) {
  return R"({"type":"fill","cursor":")" + std::string(cursor) + R"(","occurred_at":)" +
         std::to_string(occurred_at) + R"(,"payload":)" + fill_json + "}";
}

// In history a settlement brings its fill along under "fill", unlike the live frame, which sends
// the settlement payload by itself.
std::string settlement_event(std::string_view cursor, std::string_view id) {
  return R"({"type":"settlement","cursor":")" + std::string(cursor) + R"(","occurred_at":)" +
         std::to_string(kServerTs) + R"(,"payload":)" + settlement(id) + R"(,"fill":)" +
         fill(id, kServerTs - 120'000) + "}";
}

// Builds one history page. Without next the field is null, which marks the last page. Pages of one
// chain must share the snapshot cursor, so a test that starts a second chain passes another one.
std::string history(std::vector<std::string> events, std::optional<std::string> next = {},
                    std::int64_t as_of = kServerTs, std::string snapshot_cursor = "s1") {
  std::string out = R"({"account_id":"acct_42","as_of":)" + std::to_string(as_of) +
                    R"(,"head_cursor":"h","snapshot_cursor":")" + snapshot_cursor +
                    R"(","next_cursor":)" + (next ? '"' + *next + '"' : std::string("null")) +
                    R"(,"events":[)";
  for (std::size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
  return out + "]}";
}

// Builds one page of open positions, each a complete fill with its locked amount; next works as it
// does for history.
std::string positions(std::vector<std::string> fills, std::optional<std::string> next = {}) {
  std::string out = R"({"account_id":"acct_42","as_of":)" + std::to_string(kServerTs) +
                    R"(,"head_cursor":"h","snapshot_cursor":"p","next_cursor":)" +
                    (next ? '"' + *next + '"' : std::string("null")) + R"(,"positions":[)";
  for (std::size_t i = 0; i < fills.size(); ++i) {
    out += (i ? "," : "") + (R"({"fill":)" + fills[i] + R"(,"locked":2500000})");
  }
  return out + "]}";
}

// A pushed frame answers no request, so it has no request id, but it does carry an event cursor.
std::string live(std::string_view type, const std::string& payload, std::string cursor) {
  return frame(type, std::nullopt, payload, std::move(cursor));
}

// Sets aside a unique path and removes whatever is there at both ends. The folder itself is not
// created, which leaves that to the store under test.
class TempFolder {
 public:
  TempFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("veltrano-replay-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(LiveFill, GetsADisplayIdARowAndACaptureOnce) {
  Harness h;
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 1000), "c1")));
  ASSERT_EQ(h.snapshot.fills->size(), 1u);
  // The reference points into the snapshot's rows, so it is used before the next frame can replace
  // them.
  const Fill& row = h.snapshot.fills->front();
  EXPECT_EQ(row.id, 1u);
  // The payload's price of 450 counts thousandths and shows as 0.450; its fee of 1500000 counts
  // millionths and shows as 1.50.
  EXPECT_EQ(row.price, "0.450");
  EXPECT_EQ(row.fee, "1.50");
  EXPECT_EQ(h.protocol.checkpoint.fill_ids.at("fill_a"), 1u);
  EXPECT_EQ(h.protocol.checkpoint.cursor, "c1");
  // One fill reaches the row list, the checkpoint, the ledger and the terminal, and these must
  // agree on it.
  EXPECT_TRUE(h.snapshot.maker_ledger->open.contains("fill_a"));
  EXPECT_TRUE(h.snapshot.maker_terminal.fills().contains(1));
  // The fill changes the positions, so the terminal waits for a new positions read.
  EXPECT_TRUE(h.snapshot.maker_terminal.positions_pending());

  // The same cursor again changes nothing, not even the terminal.
  const auto before = h.snapshot;
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 1000), "c1")));
  // The text form and the terminal's revision are compared separately, so a needless revision step
  // would be noticed too.
  EXPECT_EQ(h.snapshot.to_text(), before.to_text());
  EXPECT_EQ(h.snapshot.maker_terminal.revision(), before.maker_terminal.revision());

  // The decoder refuses such a frame; the protocol state refuses it too.
  auto decoded = wire::decode_ws(live("fill", fill("fill_b", kServerTs), "c9"));
  ASSERT_TRUE(decoded);
  // The cursor is taken out after decoding, as a frame without one would not get past the decoder
  // to the check in apply.
  decoded->cursor.reset();
  EXPECT_EQ(h.protocol.apply(std::move(*decoded), h.snapshot).error(),
            "Fill lacked an event cursor");
}

TEST(LiveFill, OnlyTheNewest200RowsAndTheirOutcomesStay) {
  Harness h;
  ASSERT_TRUE(h.connect());
  // The first fill is the oldest; it is settled, then pushed out by 200 newer ones.
  ASSERT_TRUE(h.ws(live("fill", fill("f0", kServerTs - 500'000), "c0")));
  // The settlement gives display id 1 an outcome, so that there is one to drop along with its row.
  ASSERT_TRUE(h.ws(live("settlement", settlement("f0"), "s0")));
  ASSERT_EQ(h.snapshot.fill_outcomes->count(1), 1u);
  // Each fill is one millisecond later than the one before, so f200 is the newest and f0, 100
  // seconds behind the first of them, falls off the end.
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(h.ws(live("fill", fill("f" + std::to_string(i), kServerTs - 400'000 + i),
                          "c" + std::to_string(i))));
  }
  ASSERT_EQ(h.snapshot.fills->size(), 200u);
  // f0 took display id 1 and f1 to f200 took 2 to 201. The front row is therefore 201, and the
  // back row is 2 once id 1 is gone.
  EXPECT_EQ(h.snapshot.fills->front().id, 201u);
  EXPECT_EQ(h.snapshot.fills->back().id, 2u);
  // An outcome goes with its row; otherwise the map would keep entries for rows that are no longer
  // listed.
  EXPECT_TRUE(h.snapshot.fill_outcomes->empty());
  EXPECT_EQ(h.protocol.checkpoint.fill_ids.size(), 201u);  // display ids are never reused
}

TEST(LiveFill, CapturedAfterItsSettlementNeverCountsAsOpen) {
  Harness h;
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.ws(live("settlement", settlement("fill_a"), "c1")));
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 1000), "c2")));
  // The settlement was recorded under the fill's id, and that record keeps the late fill from
  // being opened.
  EXPECT_FALSE(h.snapshot.maker_ledger->open.contains("fill_a"));
  // The fill is still entered in the ledger; being settled affects just its open state.
  EXPECT_TRUE(h.snapshot.maker_ledger->fills.contains("fill_a"));
}

TEST(LiveFill, BeforeTheCatalogEndsTheConnection) {
  Harness h;
  // The connection is up but no catalog has come, so the account is not known yet.
  h.protocol.connected();
  EXPECT_EQ(h.ws(live("fill", fill("fill_a", kServerTs), "c1")).error(),
            "Private event arrived before catalog");
  // The cursor must stay unseen, or the fill would be skipped as a repeat when it is sent again.
  EXPECT_TRUE(h.protocol.checkpoint.seen_cursors.empty());
}

TEST(LiveSettlement, RemovesThePositionAndTheOpenIdAndSetsTheOutcome) {
  Harness h;
  // The harness serves this body for the path while connecting, so the position is loaded by the
  // normal read and not by a live fill.
  h.bodies["/positions?limit=50"] = positions({fill("fill_a", kServerTs - 1000)});
  ASSERT_TRUE(h.connect());
  ASSERT_EQ(h.snapshot.positions->size(), 1u);
  EXPECT_TRUE(h.snapshot.maker_ledger->open.contains("fill_a"));

  ASSERT_TRUE(h.ws(live("settlement", settlement("fill_a", "loss"), "c2")));
  EXPECT_TRUE(h.snapshot.positions->empty());
  EXPECT_FALSE(h.snapshot.maker_ledger->open.contains("fill_a"));
  // Outcomes are keyed by display id, and fill_a has 1 as the first fill met.
  EXPECT_EQ(h.snapshot.fill_outcomes->at(1), "loss");
  EXPECT_EQ(h.snapshot.notice, "Fill fill_a settled (loss)");
  // The id is kept after the position is gone, so that a later copy of the fill is not opened
  // again.
  EXPECT_TRUE(h.protocol.checkpoint.settled_fill_ids.contains("fill_a"));
}

TEST(LiveSettlement, OfAnUnknownFillOnlyRecordsIt) {
  Harness h;
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.ws(live("settlement", settlement("fill_z"), "c5")));
  EXPECT_TRUE(h.protocol.checkpoint.settled_fill_ids.contains("fill_z"));
  // The fill was not seen before and has no display id, so there is nothing to key an outcome by.
  EXPECT_TRUE(h.snapshot.fill_outcomes->empty());
  EXPECT_EQ(h.snapshot.notice, "Fill fill_z settled (win)");
  // The profit record goes by fill id and can hold the settlement without its fill.
  EXPECT_EQ(h.snapshot.maker_terminal.pnl().entries().count("fill_z"), 1u);
}

TEST(ExactlyOnce, AcrossHistoryReconnectAndRestartWithTheFileStore) {
  TempFolder folder;
  const auto store = std::make_shared<replay::FileCheckpoints>(folder.path() / "checkpoints");
  {
    Harness h;
    h.protocol.checkpoints = store;
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 60'000), "c1")));
    // The same fill in history: one row, one display id.
    ASSERT_TRUE(h.http("/history?limit=50",
                       history({fill_event("e1", fill("fill_a", kServerTs - 60'000))})));
    ASSERT_EQ(h.snapshot.fills->size(), 1u);
    EXPECT_EQ(h.snapshot.fills->front().id, 1u);
    ASSERT_TRUE(h.ws(live("fill", fill("fill_b", kServerTs - 30'000), "c2")));
    ASSERT_TRUE(h.ws(live("settlement", settlement("fill_a"), "c3")));
    // A reconnect on the same process: the replay reloads the saved state.
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.snapshot.fills->size(), 2u);
    EXPECT_EQ(h.snapshot.fill_outcomes->at(1), "win");
  }
  EXPECT_TRUE(std::filesystem::exists(store->path("acct_42")));
  // A restart: a new protocol state over the same folder.
  Harness h;
  // A new store object over the same folder leaves the file as the one link to the earlier state.
  h.protocol.checkpoints = std::make_shared<replay::FileCheckpoints>(folder.path() / "checkpoints");
  const auto started = h.connect();
  ASSERT_TRUE(started);
  // Resuming starts from c3, the last live cursor. The history event e1 did not move it.
  EXPECT_EQ(started->requests.front(), Request(ResumeRequest{"c3"}));
  // No notice means that the saved checkpoint was found and read.
  EXPECT_EQ(h.snapshot.history_notice, std::nullopt);
  ASSERT_EQ(h.snapshot.fills->size(), 2u);
  // Rows are ordered by fill time and not by display id or arrival: fill_b is 30 seconds newer
  // than fill_a.
  EXPECT_EQ(h.snapshot.fills->at(0).id, 2u);  // fill_b, newest
  EXPECT_EQ(h.snapshot.fills->at(1).id, 1u);
  EXPECT_EQ(h.snapshot.fill_outcomes->at(1), "win");
  // Events seen before are not applied again; a new fill takes the next display id.
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 60'000), "c1")));
  // The page lists the settlement ahead of its fill. Cursor e2 is new while e1 was saved, and
  // fill_a is already settled through c3, so neither event may add a row or reopen the fill.
  ASSERT_TRUE(
      h.http("/history?limit=50", history({settlement_event("e2", "fill_a"),
                                           fill_event("e1", fill("fill_a", kServerTs - 60'000))})));
  EXPECT_EQ(h.snapshot.fills->size(), 2u);
  EXPECT_FALSE(h.snapshot.maker_ledger->open.contains("fill_a"));
  ASSERT_TRUE(h.ws(live("fill", fill("fill_c", kServerTs), "c4")));
  // Ids 1 and 2 came back with the checkpoint, so numbering goes on at 3 instead of starting over.
  EXPECT_EQ(h.snapshot.fills->front().id, 3u);
}

TEST(Replay, ARecordedAccountMatchesItsGoldenSnapshot) {
  Harness h;
  // The opt-in has to be set before connecting, because it changes the paths asked for and the
  // bodies are matched by path.
  h.protocol.custom_rfqs = true;
  h.bodies["/history?limit=50&custom_rfqs=v1"] = fixture("http_get_history_standard");
  h.bodies["/sheets/history?limit=50"] = fixture("http_get_sheets_history_basic");
  h.bodies["/positions?limit=50&custom_rfqs=v1"] = fixture("http_get_positions_mixed");
  const auto started = h.connect();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(h.ws(fixture("ws_price_tick_btc")));
  // The whole snapshot is compared with a stored one, so a change in how an event is applied
  // appears here even if no single check covers it.
  h.expect_golden("replayed_account");
}

TEST(Positions, AFillDuringABatchForcesAReRead) {
  Harness h;
  ASSERT_TRUE(h.connect());
  // No body was provided for the positions path, so the batch begun on connecting is still waiting
  // for its answer.
  ASSERT_TRUE(h.protocol.positions_batch);
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 1000), "c1")));
  // The page contains the fill, but it answers a read begun before the fill arrived and may
  // predate it. It is therefore dropped whole and a new read is scheduled one second later.
  ASSERT_TRUE(h.http("/positions?limit=50", positions({fill("fill_a", kServerTs - 1000)})));
  EXPECT_FALSE(h.protocol.positions_batch);
  ASSERT_TRUE(h.protocol.positions_due);
  EXPECT_EQ(*h.protocol.positions_due, h.clock.now() + std::chrono::seconds(1));
  EXPECT_TRUE(h.snapshot.positions->empty());
}

TEST(Positions, ACompleteReadCommitsRowsOpenIdsAndMarkers) {
  Harness h;
  ASSERT_TRUE(h.connect());
  // The page names a next cursor, so the read is incomplete and waits for the n2 page before its
  // rows are committed.
  ASSERT_TRUE(h.http("/positions?limit=50",
                     positions({fill("fill_a", kServerTs - 1000)}, std::string("n2"))));
  ASSERT_TRUE(h.http("/positions?limit=50&cursor=n2", positions({fill("fill_b", kServerTs)})));
  EXPECT_EQ(h.snapshot.positions->size(), 2u);
  // The open ids are taken from both pages together, not just from the last one.
  EXPECT_EQ(h.snapshot.maker_ledger->open, (std::set<std::string>{"fill_a", "fill_b"}));
  // Markers hold the generation of the connection that confirmed the data, so they no longer match
  // after a reconnect.
  EXPECT_EQ(h.snapshot.maker_ledger->positions_generation, h.protocol.generation);
  EXPECT_EQ(h.snapshot.positions_generation, h.protocol.generation);
  EXPECT_FALSE(h.snapshot.maker_terminal.positions_pending());
  EXPECT_EQ(h.protocol.checkpoint.positions, *h.snapshot.positions);
}

TEST(History, WithoutTheOptInFollowsAtMostFourPages) {
  Harness h;
  ASSERT_TRUE(h.connect());
  std::vector<std::string> asked;
  std::optional<std::string> path = "/history?limit=50";
  // Allows for five pages so that stopping after four is the protocol's doing and not the loop's.
  for (int page = 1; page <= 5 && path; ++page) {
    asked.push_back(*path);
    const auto outcome = h.http(*path, history({}, "n" + std::to_string(page)));
    ASSERT_TRUE(outcome) << outcome.error();
    // Cleared before the search, so the loop ends when the outcome asks for no further history
    // page.
    path.reset();
    for (const std::string& read : outcome->reads) {
      // The sheet history path starts with /sheets and is not mistaken for this one.
      if (read.starts_with("/history")) path = read;
    }
  }
  EXPECT_EQ(asked.size(), 4u);
  // The first page has no cursor and the next three use n1, n2 and n3. The fourth answer offers
  // n4, which is not followed.
  EXPECT_EQ(asked.back(), "/history?limit=50&cursor=n3");
}

TEST(History, WithTheOptInARepeatedCursorFailsAndLeavesTheCheckpoint) {
  Harness h;
  h.protocol.custom_rfqs = true;
  ASSERT_TRUE(h.connect());
  const std::string first = "/history?limit=50&custom_rfqs=v1";
  ASSERT_TRUE(h.http(first, history({}, std::string("n1"))));
  const std::string second = "/history?limit=50&cursor=n1&custom_rfqs=v1";
  // Past the fourth page: the opted-in history is read to its end.
  for (int i = 0; i < 5; ++i) {
    // The loop asks for n1 to n5, each answer naming the next, so n2 to n6 are known by its end.
    const std::string path =
        "/history?limit=50&cursor=n" + std::to_string(i + 1) + "&custom_rfqs=v1";
    ASSERT_TRUE(h.http(path, history({}, "n" + std::to_string(i + 2))));
  }
  const auto checkpoint = h.protocol.checkpoint;
  const auto snapshot = h.snapshot.to_text();
  // Answering n1 once more offers n2, which this chain has already used; following it would go
  // round in circles. The page also holds a new fill, which must not be applied.
  EXPECT_EQ(
      h.http(second, history({fill_event("e9", fill("fill_x", kServerTs))}, std::string("n2")))
          .error(),
      "Repeated history cursor");
  EXPECT_EQ(h.protocol.checkpoint, checkpoint);
  EXPECT_EQ(h.snapshot.to_text(), snapshot);
}

TEST(History, APageWithAnItemThatCannotBeShownIsRefusedAlone) {
  Harness h;
  ASSERT_TRUE(h.connect());
  // With no legs there is nothing to describe the contract by, so a row cannot be made.
  const std::string two_legs = R"({"payoff":"binary","combine":"all","legs":[]})";
  const auto outcome =
      h.http("/history?limit=50",
             history({fill_event("e1", fill("fill_a", kServerTs)),
                      fill_event("e2", fill("fill_b", kServerTs, "maker", two_legs))}));
  // The refusal stays within the page: the call succeeds and the connection goes on.
  ASSERT_TRUE(outcome) << outcome.error();
  // The first event was good, but a page is applied whole or not at all. Keeping half of it would
  // leave a gap that the markers do not show.
  EXPECT_TRUE(h.snapshot.fills->empty());
  EXPECT_TRUE(h.protocol.checkpoint.history_cursors.empty());
  // Without the page the history is incomplete, so none of the markers may claim otherwise.
  EXPECT_FALSE(h.snapshot.maker_ledger->hour_history_generation);
  EXPECT_FALSE(h.snapshot.maker_ledger->day_history_generation);
  EXPECT_FALSE(h.snapshot.maker_terminal.pnl().history_generation);
  EXPECT_EQ(h.snapshot.history_notice, "Private event history unavailable; quoting continues");
}

TEST(History, AFreshLastPageSetsTheMarkers) {
  Harness h;
  ASSERT_TRUE(h.connect());
  // An empty page is enough, since the markers record that the history was read to its end and not
  // that it held events.
  ASSERT_TRUE(h.http("/history?limit=50", history({})));
  EXPECT_EQ(h.snapshot.maker_ledger->hour_history_generation, h.protocol.generation);
  EXPECT_EQ(h.snapshot.maker_ledger->day_history_generation, h.protocol.generation);
  EXPECT_EQ(h.snapshot.maker_terminal.pnl().history_generation, h.protocol.generation);
  EXPECT_EQ(h.snapshot.maker_terminal.pnl().history_as_of_ms, kServerTs);

  Harness stale;
  ASSERT_TRUE(stale.connect());
  // The page is 10'001 ms behind the server time, one millisecond too old to count as fresh.
  ASSERT_TRUE(stale.http("/history?limit=50", history({}, std::nullopt, kServerTs - 10'001)));
  EXPECT_FALSE(stale.snapshot.maker_ledger->hour_history_generation);
  // The profit marker is set even so; freshness decides just the ledger's markers.
  EXPECT_EQ(stale.snapshot.maker_terminal.pnl().history_generation, stale.protocol.generation);
}

TEST(Boundaries, CursorLengthsAndSizes) {
  Harness h;
  ASSERT_TRUE(h.connect());
  // The longest cursor accepted has 512 characters; the same limit is checked for incoming frames
  // and for resume requests.
  const std::string longest(512, 'c');
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs), longest)));
  EXPECT_EQ(h.protocol.checkpoint.cursor, longest);
  const auto before = h.snapshot.to_text();
  const auto checkpoint = h.protocol.checkpoint;
  // At 513 characters the frame is refused while decoding, before the fill or the cursor can leave
  // a trace.
  EXPECT_EQ(h.ws(live("fill", fill("fill_b", kServerTs), longest + "c")).error(),
            "Exchange sent an invalid message");
  EXPECT_EQ(h.snapshot.to_text(), before);
  EXPECT_EQ(h.protocol.checkpoint, checkpoint);
  EXPECT_TRUE(h.send(ResumeRequest{longest}));
  EXPECT_FALSE(h.send(ResumeRequest{longest + "c"}));

  // History rows are not held to the live frame's checks: a size the fill ledger cannot count
  // marks it for rebuilding, and the row is still shown.
  const auto sized = [](std::string id, std::uint64_t size) {
    std::string text = fill(id, kServerTs);
    // The nine characters replaced are the whole of "size":10, quotes included.
    text.replace(text.find(R"("size":10)"), 9, R"("size":)" + std::to_string(size));
    return text;
  };
  // 2^53 - 1 is the largest whole number up to which a double holds each integer exactly.
  constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;
  ASSERT_TRUE(h.http("/history?limit=50", history({fill_event("e1", sized("fill_c", kMaxSafe))})));
  EXPECT_FALSE(h.snapshot.maker_ledger->overflow);
  // The new snapshot cursor goes with a path that has no cursor, so this page starts a second
  // chain. Its size is one above the limit.
  ASSERT_TRUE(h.http("/history?limit=50", history({fill_event("e2", sized("fill_d", kMaxSafe + 1))},
                                                  {}, kServerTs, "s2")));
  EXPECT_TRUE(h.snapshot.maker_ledger->overflow);
  // The rows are fill_a from the live frame and fill_c and fill_d from history.
  EXPECT_EQ(h.snapshot.fills->size(), 3u);
}

TEST(BadInput, LeavesTheSnapshotAndTheCheckpointAsTheyWere) {
  Harness h;
  ASSERT_TRUE(h.connect());
  // Gives the snapshot and the checkpoint some content, so that a wrongful reset would be noticed
  // as well as a wrongful addition.
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 1000), "c1")));
  std::string other_account = history({fill_event("e1", fill("fill_b", kServerTs - 1000))});
  // The first match is the page's account_id field, and the replacement has the same seven
  // characters in length.
  other_account.replace(other_account.find("acct_42"), 7, "acct_99");
  const std::string custom_event =
      R"({"type":"custom_fill","cursor":"e5","occurred_at":1767225500000,"payload":)" +
      nlohmann::json::parse(fixture("ws_custom_fill_basic"))["payload"].dump() + "}";
  const struct {
    const char* name;
    std::string path;  // empty: a WebSocket frame
    std::string text;
    std::string error;
  } cases[] = {
      {"history of another account", "/history?limit=50", other_account,
       "History account did not match connection"},
      {"custom history without the opt-in", "/history?limit=50",
       history({fill_event("e2", fill("fill_c", kServerTs - 1000)), custom_event}),
       "Undeclared custom history"},
      {"a fill whose contract cannot be shown", "",
       live("fill",
            fill("fill_d", kServerTs, "maker", R"({"payoff":"range","combine":"all","legs":[]})"),
            "c2"),
       "Exchange sent an invalid message"},
  };
  // Both states are taken afresh for each case, so one case cannot hide behind the result of
  // another.
  for (const auto& c : cases) {
    const auto snapshot = h.snapshot.to_text();
    const auto checkpoint = h.protocol.checkpoint;
    const auto refused = c.path.empty() ? h.ws(c.text) : h.http(c.path, c.text);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    EXPECT_EQ(h.snapshot.to_text(), snapshot) << c.name;
    EXPECT_EQ(h.protocol.checkpoint, checkpoint) << c.name;
  }
}

TEST(Freshness, TheBoundsAreInclusive) {
  ExchangeSnapshot snapshot;
  // The time since the clock reading is zero, so the limits are measured against kServerTs itself.
  const auto now = std::chrono::steady_clock::time_point{};
  EXPECT_FALSE(fresh(kServerTs, snapshot, now));  // no server time
  snapshot.server_clock = ServerClock{kServerTs, now};
  // Each limit is tried with its last accepted millisecond and the one beyond it.
  const std::pair<std::int64_t, bool> cases[] = {
      {kServerTs - 10'000, true}, {kServerTs - 10'001, false}, {kServerTs + 1'000, true},
      {kServerTs + 1'001, false}, {kServerTs, true},
  };
  for (const auto& [as_of, expected] : cases)
    EXPECT_EQ(fresh(as_of, snapshot, now), expected) << as_of;
}

TEST(Resume, ReadyConfirmsTheCursorAndAnExpiredOneReloadsTheHistory) {
  Harness h;
  ASSERT_TRUE(h.connect());
  auto sent = h.send(ResumeRequest{});
  ASSERT_TRUE(sent);
  // The id is taken from the first entry in flight, so the resume has to be that entry.
  const std::uint64_t id = h.protocol.in_flight.begin()->first;
  ASSERT_TRUE(
      h.ws(frame("resume_ack", id, R"({"status":"ready","cursor":"c7","retention_ms":1})")));
  EXPECT_EQ(h.protocol.checkpoint.cursor, "c7");
  // Replay counts as caught up for this connection once the exchange answers ready, not when the
  // request is sent.
  EXPECT_EQ(h.snapshot.maker_ledger->replay_generation, h.protocol.generation);
  EXPECT_EQ(h.snapshot.maker_terminal.pnl().account_generation, h.protocol.generation);

  // An answer to no resume in flight changes nothing.
  ASSERT_TRUE(
      h.ws(frame("resume_ack", id, R"({"status":"ready","cursor":"c8","retention_ms":1})")));
  // The id was used up by the first answer, so the repeated one with c8 finds no request and the
  // cursor stays.
  EXPECT_EQ(h.protocol.checkpoint.cursor, "c7");

  // A ready cursor applied before and older than the current one changes nothing.
  ASSERT_TRUE(h.ws(live("fill", fill("fill_a", kServerTs - 1000), "c9")));
  ASSERT_TRUE(h.send(ResumeRequest{"c9"}));
  // The answer names c7 although c9 was asked for. Taking it over would move the saved position
  // back behind an applied fill.
  ASSERT_TRUE(h.ws(frame("resume_ack", h.protocol.in_flight.begin()->first,
                         R"({"status":"ready","cursor":"c7","retention_ms":1})")));
  EXPECT_EQ(h.protocol.checkpoint.cursor, "c9");

  // Another conflict only sets the two notices.
  ASSERT_TRUE(h.send(ResumeRequest{"c9"}));
  const auto other =
      h.ws(frame("resume_ack", h.protocol.in_flight.begin()->first,
                 R"({"status":"error","error":{"code":"conflict","detail":"x","rule":"other"}})"));
  ASSERT_TRUE(other);
  // Unlike an expired cursor, this conflict starts no new resume and saved progress is left as it
  // is.
  EXPECT_TRUE(other->requests.empty());
  EXPECT_EQ(h.snapshot.notice,
            "Trade updates need an exchange status check; saved progress is kept");
  EXPECT_EQ(h.snapshot.history_notice, "Private event history unavailable; quoting continues");
  // The marker from the earlier ready answer is kept, since this conflict does not undo what was
  // replayed.
  EXPECT_EQ(h.snapshot.maker_ledger->replay_generation, h.protocol.generation);

  ASSERT_TRUE(h.send(ResumeRequest{"c7"}));
  const std::uint64_t second = h.protocol.in_flight.begin()->first;
  const auto reload = h.ws(frame(
      "resume_ack", second,
      R"({"status":"error","error":{"code":"conflict","detail":"x","rule":"cursor_expired"}})"));
  ASSERT_TRUE(reload) << reload.error();
  // The new resume carries no cursor, because sending the expired one again would bring the same
  // answer.
  EXPECT_EQ(reload->requests, (std::vector<Request>{ResumeRequest{}}));
  EXPECT_EQ(h.snapshot.history_notice, "Fills before 2026-01-01T00:00:00Z not loaded");
  // The marker is withdrawn until the new resume is answered, as events may be missing between the
  // old cursor and the new start.
  EXPECT_FALSE(h.snapshot.maker_ledger->replay_generation);
  EXPECT_EQ(reload->reads.back(), "/sheets/history?limit=50");
}

TEST(RiskReads, ReplaceAnOverflowedLedgerAndListTheReads) {
  Harness h;
  // Before there is an account, there is nothing to read.
  EXPECT_TRUE(h.protocol.refresh_risk_reads(h.snapshot).empty());
  ASSERT_TRUE(h.connect());
  // Connecting left a batch waiting, and while one runs no other positions read would be listed.
  h.protocol.positions_batch.reset();
  // The ledger is read through a const view elsewhere; edit gives the copy that may be changed.
  auto& ledger = h.snapshot.maker_ledger.edit();
  ledger.overflow = true;
  ledger.paused = {"BTCUSDT"};
  ledger.replay_generation = 3;
  const auto reads = h.protocol.refresh_risk_reads(h.snapshot);
  // Closes are listed for each asset, whether it is paused or not.
  EXPECT_EQ(reads, (std::vector<std::string>{"/positions?limit=50", "/history?limit=50",
                                             "/market/BTCUSDT/closes?limit=60",
                                             "/market/ETHUSDT/closes?limit=60"}));
  // The overflowed counts are discarded and the reads above are to rebuild them. The pauses and
  // the replay marker cannot be had from those reads, so they are carried over.
  EXPECT_FALSE(h.snapshot.maker_ledger->overflow);
  EXPECT_EQ(h.snapshot.maker_ledger->paused, (std::set<std::string>{"BTCUSDT"}));
  EXPECT_EQ(h.snapshot.maker_ledger->replay_generation, 3u);
  // The checkpoint must be cleared too, or the next load would bring the overflow back.
  EXPECT_FALSE(h.protocol.checkpoint.maker_risk.overflow);
}

TEST(PriceTick, RaisesTheTerminalRevisionOnlyWhenNew) {
  Harness h;
  // No catalog is needed here: prices are public and are applied before the account is known,
  // while a fill would be refused.
  h.protocol.connected();
  const std::string tick = fixture("ws_price_tick_btc");
  ASSERT_TRUE(h.ws(tick));
  const std::uint64_t after_first = h.snapshot.maker_terminal.revision();
  EXPECT_GT(after_first, 0u);
  ASSERT_TRUE(h.ws(tick));
  // A repeated tick leaves the revision alone, so whoever watches it sees no change where there is
  // none.
  EXPECT_EQ(h.snapshot.maker_terminal.revision(), after_first);
}

}  // namespace
}  // namespace exchange::protocol
