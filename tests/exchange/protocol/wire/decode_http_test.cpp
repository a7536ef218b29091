/*
 * Checks that an HTTP body is decoded by the path it was read from, since the body itself carries
 * no type. Each accepted path must give the right record, and other paths or broken bodies must
 * give the common error. The last test compares a body with the matching websocket frame, so both
 * routes yield equal records.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exchange/protocol/wire/decode.hpp"
#include "fixtures.hpp"

namespace exchange::protocol::wire {
namespace {

using testing::fixture;

constexpr const char* kInvalidHttpMessage = "Exchange sent an invalid message";

template <typename T>
bool holds(const Decoded& decoded) {
  return std::holds_alternative<T>(decoded.payload);
}

TEST(DecodeHttp, DecodesEachReadByItsPath) {
  // The path may carry a query, as in the closes and history rows. History is recognized by how
  // the path begins, which is why /historyish decodes too.
  const struct {
    const char* path;
    const char* body;
    std::function<bool(const Decoded&)> is;
  } cases[] = {
      {"/catalog", "http_get_catalog_full", holds<Catalog>},
      {"/account", "http_get_account_pots", holds<Account>},
      {"/sheet", "http_get_sheet_live", holds<SheetSnapshot>},
      {"/sheet", "http_get_sheet_empty", holds<SheetSnapshot>},
      {"/market/ETHUSDT/closes?limit=60", "http_get_market_closes_two", holds<Closes>},
      {"/market/ETHUSDT/closes?limit=1440", "http_get_market_closes_two", holds<Closes>},
      {"/history?limit=50", "http_get_history_standard", holds<HistoryPage>},
      {"/history?limit=50&cursor=p2&custom_rfqs=v1", "http_get_history_custom", holds<HistoryPage>},
      {"/historyish", "http_get_history_standard", holds<HistoryPage>},
      {"/positions?limit=50&custom_rfqs=v1", "http_get_positions_mixed", holds<PositionsPage>},
      {"/sheets/history?limit=50", "http_get_sheets_history_basic", holds<SheetHistoryPage>},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_http(c.path, fixture(c.body));
    ASSERT_TRUE(decoded) << c.path << ": " << decoded.error();
    EXPECT_TRUE(c.is(*decoded)) << c.path;
    // The full path is kept, query included. A bare body has no envelope, so id and cursor stay
    // empty and server_ts stays 0.
    EXPECT_EQ(decoded->path, c.path);
    EXPECT_FALSE(decoded->id);
    EXPECT_FALSE(decoded->cursor);
    EXPECT_EQ(decoded->server_ts, 0);
  }
}

TEST(DecodeHttp, RefusesOtherPathsAndBodies) {
  const std::string catalog = fixture("http_get_catalog_full");
  // The body is a valid catalog throughout, so only the path can cause the refusal. /catalog and
  // /sheet take no query, and case matters.
  for (const char* path : {"/catalog?x=1", "/Catalog", "/sheets", "/sheet?x=1", "/account/", "",
                           "catalog", "/market"}) {
    EXPECT_EQ(decode_http(path, catalog).error(), kInvalidHttpMessage) << path;
  }
  // The third body is cut off and the last holds two documents; neither is read in part.
  for (const char* body : {"", "not json", "{\"account_id\":", "{} {}"}) {
    EXPECT_EQ(decode_http("/sheet", body).error(), kInvalidHttpMessage) << body;
  }
  // The per-kind checks hold for bodies as for frames.
  EXPECT_EQ(
      decode_http("/catalog", R"({"sources":[],"protocol_version":"2","account_id":"a"})").error(),
      kInvalidHttpMessage);
}

TEST(DecodeHttp, GivesTheSameRecordAsTheFrame) {
  const auto body = decode_http("/account", fixture("http_get_account_pots")).value();
  const auto frame = decode_ws(fixture("ws_account_snapshot_pots")).value();
  EXPECT_EQ(std::get<Account>(body.payload), std::get<Account>(frame.payload));
}

}  // namespace
}  // namespace exchange::protocol::wire
