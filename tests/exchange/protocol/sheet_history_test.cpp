// Sheet-history pages: one row per (key, version), newest first, each described against the
// version before it.

#include <gtest/gtest.h>

#include <string>

#include "exchange/support/protocol_harness.hpp"

namespace exchange::protocol {
namespace {

using testing::Harness;

// The tests build history replies as JSON text, nesting params in item and item in page, and hand
// them to Harness::http. They then check the rows in snapshot.history and the parameters kept
// beside them in protocol.sheet_params. A call to listed has to come first, because a page is
// refused until the connection's account is known. Follow-up pages are answered from bodies, with
// requested paths showing up in reads and those lacking a body in unanswered.
std::string params(std::string m5 = "0.5", std::string edge = "0.02", std::string size = "50") {
  return R"({"vol":{"1m":0.5,"5m":)" + m5 + R"(,"15m":0.5,"1h":0.5,"4h":0.5,"1d":0.5},"edge":)" +
         edge + R"(,"max_size":)" + size + "}";
}

// The assets and reason arguments are pasted in as raw JSON, so a string needs its own quotes, and
// callers can pass null or a wrong type such as [1].
std::string item(std::uint64_t version, std::string assets, std::int64_t created_at,
                 std::string reason = R"("r")", std::string key = "key_3") {
  return R"({"api_key_id":")" + key + R"(","key_name":"desk","version":)" +
         std::to_string(version) + R"(,"sheet":{"model":"std-v1","ttl_s":12,"assets":)" + assets +
         R"(},"reason":)" + reason + R"(,"created_at":)" + std::to_string(created_at) + "}";
}

// The next argument is raw JSON too: either null or a cursor in quotes.
std::string page(std::vector<std::string> items, std::string next = "null",
                 std::string account = "acct_42") {
  std::string out = R"({"account_id":")" + account + R"(","as_of":1767225600000,"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + R"(],"next_cursor":)" + next + "}";
}

// Matches on version alone and returns the first hit, so tests that mix keys must give their rows
// different versions. The reference points into the snapshot's history.
const History& row(const Harness& h, std::uint64_t version) {
  for (const History& r : *h.snapshot.history) {
    if (r.version == version) return r;
  }
  throw std::runtime_error("no row");
}

TEST(SheetHistory, DescribesEachVersionAgainstThePreviousOne) {
  Harness h;
  h.listed({"BTCUSDT"});
  const auto outcome = h.http(
      "/sheets/history?limit=50",
      page({item(2, R"({"ETHUSDT":)" + params("0.6") + "}", 3000),
            item(1, R"({"ETHUSDT":)" + params() + R"(,"BTCUSDT":)" + params() + "}", 2000, "null"),
            item(0, R"({"ETHUSDT":)" + params() + "}", 1000)}));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(h.snapshot.history->size(), 3u);
  EXPECT_EQ((*h.snapshot.history)[0].version, 2u);  // newest first
  EXPECT_EQ(row(h, 2).changed, "BTC removed · ETH 5m vol 0.5→0.6");
  // ETH is the same in versions 0 and 1, so the text mentions BTC alone, with its full parameters
  // because there is nothing to compare them with.
  EXPECT_EQ(row(h, 1).changed, "BTC added · vol 0.5/0.5/0.5/0.5/0.5/0.5 · edge 0.02 · size 50");
  EXPECT_EQ(row(h, 1).reason, "No reason supplied");
  // No version precedes 0 in the page, so ETH is described as a snapshot and not as added.
  EXPECT_EQ(row(h, 0).changed,
            "ETH snapshot (earlier version not loaded) · vol 0.5/0.5/0.5/0.5/0.5/0.5 · edge 0.02 · "
            "size 50");
  // Times arrive in milliseconds: 3000 becomes three seconds past the epoch, printed without a
  // fraction.
  EXPECT_EQ(row(h, 2), (History{3000, 2, "desk", "key_3", "1970-01-01T00:00:03Z",
                                "BTC removed · ETH 5m vol 0.5→0.6", "r"}));
  EXPECT_TRUE(outcome->reads.empty());
  // Pages are counted under the path without its query, so requests with different cursors share
  // one count.
  EXPECT_EQ(h.protocol.history_pages.at("/sheets/history"), 1u);
}

TEST(SheetHistory, SameParametersUnavailableSheetsAndEdgeAndSize) {
  Harness h;
  h.listed({"BTCUSDT"});
  ASSERT_TRUE(h.http("/sheets/history?limit=50",
                     page({item(5, R"({"SOLUSDT":)" + params("0.5", "0.03", "7") + "}", 5000),
                           item(4, R"({"SOLUSDT":)" + params() + "}", 4000),
                           item(3, R"({"SOLUSDT":)" + params() + "}", 3000),
                           item(9, "[1]", 9000, R"("r")", "other")})));
  EXPECT_EQ(row(h, 5).changed, "SOL edge 0.02→0.03 · SOL size 50→7");
  EXPECT_EQ(row(h, 4).changed, "No parameter changes");
  // The assets value is an array instead of an object. The row is still kept, with this text in
  // place of a comparison.
  EXPECT_EQ(row(h, 9).changed, "Sheet unavailable");
}

TEST(SheetHistory, ReadingAPageTwiceKeepsOneRowPerVersion) {
  Harness h;
  h.listed({"BTCUSDT"});
  const std::string body = page({item(1, "{}", 2000), item(0, "{}", 1000)});
  ASSERT_TRUE(h.http("/sheets/history?limit=50", body));
  // The second read meets the same key and version pairs, so it must replace rows and parameters
  // instead of adding to them.
  ASSERT_TRUE(h.http("/sheets/history?limit=50", body));
  EXPECT_EQ(h.snapshot.history->size(), 2u);
  EXPECT_EQ(h.protocol.sheet_params.size(), 2u);
}

TEST(SheetHistory, RowsSentAtOneTimeKeepTheirOrder) {
  Harness h;
  h.listed({"BTCUSDT"});
  ASSERT_TRUE(h.http("/sheets/history?limit=50",
                     page({item(1, "{}", 5), item(7, "{}", 5, R"("r")", "other"), item(2, "{}", 9)})));
  std::vector<std::uint64_t> versions;
  for (const History& r : *h.snapshot.history) versions.push_back(r.version);
  // Version 2 leads with the latest time, 9. Versions 1 and 7 share time 5 and stay in page order,
  // so the version does not break the tie.
  EXPECT_EQ(versions, (std::vector<std::uint64_t>{2, 1, 7}));
}

TEST(SheetHistory, KeepsTheNewest200AndForgetsTheParametersOfDroppedRows) {
  Harness h;
  h.listed({"BTCUSDT"});
  std::vector<std::string> items;
  // Times rise with the version, from 1000 to 1200, so version 0 is the oldest of the 201 rows and
  // the one to be dropped.
  for (std::uint64_t v = 0; v < 201; ++v)
    items.push_back(item(v, "{}", 1000 + static_cast<std::int64_t>(v)));
  ASSERT_TRUE(h.http("/sheets/history?limit=50", page(items)));
  EXPECT_EQ(h.snapshot.history->size(), 200u);
  EXPECT_EQ(h.snapshot.history->back().version, 1u);
  // Parameters are stored by key and version and go when their row goes; otherwise they would pile
  // up as history is trimmed.
  EXPECT_FALSE(h.protocol.sheet_params.contains({"key_3", 0}));
  EXPECT_TRUE(h.protocol.sheet_params.contains({"key_3", 1}));
}

TEST(SheetHistory, FollowsAtMostFourPagesPerChain) {
  Harness h;
  h.listed({"BTCUSDT"});
  // The first page plus p2, p3 and p4 makes four. The last one names a further cursor, which must
  // not be requested, or it would appear in unanswered.
  h.bodies["/sheets/history?limit=50&cursor=p2"] = page({item(2, "{}", 3)}, R"("p3")");
  h.bodies["/sheets/history?limit=50&cursor=p3"] = page({item(3, "{}", 4)}, R"("p4")");
  h.bodies["/sheets/history?limit=50&cursor=p4"] = page({item(4, "{}", 5)}, R"("p+5")");
  ASSERT_TRUE(h.http("/sheets/history?limit=50", page({item(1, "{}", 2)}, R"("p2")")));
  EXPECT_EQ(h.reads, (std::vector<std::string>{"/sheets/history?limit=50&cursor=p2",
                                               "/sheets/history?limit=50&cursor=p3",
                                               "/sheets/history?limit=50&cursor=p4"}));
  EXPECT_TRUE(h.unanswered.empty());
  EXPECT_EQ(h.snapshot.history->size(), 4u);
  // A new first page starts the count again; cursors are form-encoded.
  h.bodies.clear();
  ASSERT_TRUE(h.http("/sheets/history?limit=50", page({}, R"("a b+c")")));
  // A space becomes + and a literal + becomes %2B. That this request is made at all shows the
  // count was reset, since the previous chain had reached its limit.
  EXPECT_EQ(h.unanswered.back(), "/sheets/history?limit=50&cursor=a+b%2Bc");
}

TEST(SheetHistory, RefusesAnotherAccountAndSkipsItemsThatCannotBeShown) {
  Harness h;
  // Before listed is called there is no account to compare with, so even the default account is
  // refused.
  EXPECT_EQ(h.http("/sheets/history?limit=50", page({})).error(),
            "History account did not match connection");
  h.listed({"BTCUSDT"});
  EXPECT_EQ(h.http("/sheets/history?limit=50", page({}, "null", "acct_7")).error(),
            "History account did not match connection");
  // A negative time, or one past the year 9999, is skipped; the rest of the page applies.
  const auto outcome = h.http(
      "/sheets/history?limit=50",
      page({item(3, "{}", -1), item(2, "{}", 253402300800000), item(1, "{}", 253402300799999)}));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(h.snapshot.history->size(), 1u);
  EXPECT_EQ(h.snapshot.history->front().created_at, "9999-12-31T23:59:59.999Z");
  // Skipped items must leave no parameters behind either, so one entry remains for the one row.
  EXPECT_EQ(h.protocol.sheet_params.size(), 1u);
}

}  // namespace
}  // namespace exchange::protocol
