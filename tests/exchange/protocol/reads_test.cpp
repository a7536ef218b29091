// The bookkeeping of paged reads that needs no account replay: page chains, freshness, the
// positions schedule, forgotten sheet reads and the recent-closes paths.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "exchange/protocol/wire/decode.hpp"
#include "exchange/protocol/wire/fixtures.hpp"
#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using namespace std::chrono_literals;
using testing::Harness;

TEST(PagePaths, FormEncodedWithTheOptInOnlyForPositionsAndHistory) {
  // With no cursor the parameter is left out altogether instead of being sent empty.
  EXPECT_EQ(ClientProtocol::page_path(true, "/history", std::nullopt),
            "/history?limit=50&custom_rfqs=v1");
  // The cursor is escaped ('=' to %3D, '&' to %26, space to '+'), so one that holds separators
  // cannot add query parameters of its own.
  EXPECT_EQ(ClientProtocol::page_path(true, "/positions", "a=b&c d"),
            "/positions?limit=50&cursor=a%3Db%26c+d&custom_rfqs=v1");
  // The opt-in is on here as well, yet the sheet history path must not carry it.
  EXPECT_EQ(ClientProtocol::page_path(true, "/sheets/history", "x"),
            "/sheets/history?limit=50&cursor=x");
  EXPECT_EQ(ClientProtocol::page_path(false, "/history", std::nullopt), "/history?limit=50");
}

TEST(PagePaths, AFirstPageStartsTheChainItsCursorMustMatch) {
  Harness h;
  // The count stands for an earlier chain. A first page, known by its path having no cursor, must
  // put it back to 0.
  h.protocol.history_pages["/history"] = 3;
  EXPECT_TRUE(h.protocol.page_matches("s1", "/history?limit=50"));
  EXPECT_EQ(h.protocol.history_pages.at("/history"), 0u);
  EXPECT_TRUE(h.protocol.page_matches("s1", "/history?limit=50&cursor=c2"));
  // The chain was started under s1, so a later page that reports s2 belongs to another read and is
  // refused.
  EXPECT_FALSE(h.protocol.page_matches("s2", "/history?limit=50&cursor=c3"));
  EXPECT_TRUE(h.protocol.page_matches("s2", std::nullopt));
}

TEST(Freshness, TenSecondsBehindToOneSecondAhead) {
  ExchangeSnapshot s;
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(3));
  EXPECT_FALSE(fresh(100'000, s, now));  // no server time yet
  // Pairs a server time in milliseconds with the steady time it was taken at, so that later calls
  // can add the time passed since.
  s.server_clock = ServerClock{100'000, now};
  EXPECT_TRUE(fresh(100'000 - 10'000, s, now));
  EXPECT_FALSE(fresh(100'000 - 10'001, s, now));
  EXPECT_TRUE(fresh(100'000 + 1'000, s, now));
  EXPECT_FALSE(fresh(100'000 + 1'001, s, now));
  // One millisecond on, the server time counts as 100'001, which makes a page from 90'000 exactly
  // 10'001 ms old.
  EXPECT_FALSE(fresh(100'000 - 10'000, s, now + 1ms));  // the server time moves on
}

TEST(PositionsSchedule, BacksOffAndStartsBatchesWhenDue) {
  Harness h;
  h.protocol.positions_changed(0);
  EXPECT_TRUE(h.protocol.poll_positions().empty());  // no account yet
  h.listed({"BTCUSDT"});
  h.protocol.custom_rfqs = true;
  EXPECT_EQ(h.protocol.poll_positions(),
            std::vector<std::string>{"/positions?limit=50&custom_rfqs=v1"});
  ASSERT_TRUE(h.protocol.positions_batch);
  EXPECT_EQ(h.protocol.positions_batch->revision, 1u);
  EXPECT_FALSE(h.protocol.positions_due);
  EXPECT_TRUE(h.protocol.poll_positions().empty());  // a batch runs

  // The delay doubles from 1 s to 16 s. The next step would be 32 s and is held at 30 s, and the
  // repeated last entry shows that it stays there.
  const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (const auto delay : expected) {
    h.protocol.positions_failed();
    EXPECT_FALSE(h.protocol.positions_batch);
    EXPECT_EQ(*h.protocol.positions_due - h.clock.now(), delay);
    h.clock.advance(delay - 1ms);
    EXPECT_TRUE(h.protocol.poll_positions().empty());
    h.clock.advance(1ms);
    // Polling at the due time also starts a new batch, which the next round then fails.
    EXPECT_EQ(h.protocol.poll_positions().size(), 1u);
  }
  // A change keeps an earlier due time.
  h.protocol.positions_batch.reset();
  h.protocol.positions_changed(5);
  // The second call asks for 1 s, but the due time set by the first call stands, even though 1 s
  // would come sooner.
  h.protocol.positions_changed(1);
  EXPECT_EQ(*h.protocol.positions_due - h.clock.now(), 5s);
}

TEST(SheetReads, AbandonedReadsIgnoreTheirLateAnswers) {
  Harness h;
  const auto id =
      nlohmann::json::parse(h.send(GetSheetRequest{}).value())["id"].get<std::uint64_t>();
  // A request of another kind, which must still be in flight once the sheet reads are forgotten.
  ASSERT_TRUE(h.send(GetAccountRequest{}));
  h.protocol.abandon_sheet_reads();
  EXPECT_FALSE(h.protocol.in_flight.contains(id));
  EXPECT_EQ(h.protocol.in_flight.size(), 1u);
  // The late answer is accepted without an error, since failing here would punish a read that was
  // given up on purpose; its key is simply not stored.
  const auto late = h.ws(testing::frame("sheet_snapshot", id, R"({"api_key_id":"k"})"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->sheet_loaded);
  EXPECT_FALSE(h.snapshot.device_key_id);
}

TEST(ClosesPaths, NameTheirAsset) {
  EXPECT_EQ(closes_asset("/market/BTCUSDT/closes?limit=60"), "BTCUSDT");
  EXPECT_EQ(closes_asset("/market/ETHUSDT/closes?limit=1440"), "ETHUSDT");
  // An empty asset still has the shape of a closes path, so the result is an empty name and not
  // nullopt.
  EXPECT_EQ(closes_asset("/market//closes?limit=60"), "");
  // Of the limits tried here, 60 and 1440 are recognised and 61 is not.
  EXPECT_FALSE(closes_asset("/market/BTCUSDT/closes?limit=61"));
  EXPECT_FALSE(closes_asset("/history?limit=50"));

  const auto decoded = wire::decode_ws(wire::testing::fixture("ws_recent_closes_two"));
  ASSERT_TRUE(decoded);
  const auto series = chart_series(*decoded);
  ASSERT_TRUE(series);
  EXPECT_EQ(series->second.size(), 2u);
  // A message that decodes well but carries no closes yields no series.
  EXPECT_FALSE(chart_series(wire::decode_ws(wire::testing::fixture("ws_heartbeat_basic")).value()));
}

}  // namespace
}  // namespace exchange::protocol
