/*
 * Checks how a Command turns its payload into an HTTP route or a WebSocket frame, and what it
 * refuses before either exists. A route holds the path, the method and a body with sorted keys,
 * while a frame wraps the same payload with an id and a type and needs the caller's opt-in. The
 * last test reads payload structs back from JSON. No server is involved: commands are built in
 * place or from test::rfq.
 */
#include "exchange/custom/gateway/command.hpp"

#include <gtest/gtest.h>

#include "exchange/custom/gateway/gateway_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::gateway {
namespace {

using platform::http::Method;

TEST(Command, RoutesEveryCommandWithItsIdsAsOneSegmentEach) {
  struct Case {
    Command command;
    std::string path;
    Method method;
  };
  // Ids are percent-encoded byte by byte, so the slash in "a/b" becomes %2F and cannot add a path
  // segment, and the accented letter becomes its two UTF-8 bytes, %C3%A9. Three dots pass
  // unchanged because they have no special meaning in a path.
  const std::vector<Case> cases = {
      {test::rfq(), "/custom-rfqs", Method::post},
      {Cancel{1, "a/b"}, "/custom-rfqs/a%2Fb/cancel", Method::post},
      {Accept{1, "r1", "q1", 2}, "/custom-rfqs/r1/accept", Method::post},
      {Submit{1, "r 1", "1.5", 1767224600000, std::nullopt}, "/custom-rfqs/r%201/quotes", Method::post},
      {Update{1, "r1", "q1", 1, "1.5", 1767224600000, std::nullopt}, "/custom-rfqs/r1/quotes/q1", Method::put},
      {Withdraw{1, "r1", "q1", 1}, "/custom-rfqs/r1/quotes/q1/withdraw", Method::post},
      {Cancel{1, "..."}, "/custom-rfqs/.../cancel", Method::post},
      {Cancel{1, "%\\?#\u00e9"}, "/custom-rfqs/%25%5C%3F%23%C3%A9/cancel", Method::post},
      // Controls are encoded, never dropped: "r\t1" cannot reach the RFQ "r1".
      {Cancel{1, "r\t1\n\r"}, "/custom-rfqs/r%091%0A%0D/cancel", Method::post},
      {maker::WithdrawAll{3}, "/custom-quotes/withdraw-all", Method::post},
  };
  for (const auto& c : cases) {
    auto route = c.command.route();
    ASSERT_TRUE(route.has_value()) << c.path << ": " << route.error();
    EXPECT_EQ(route->path, c.path);
    EXPECT_EQ(route->method, c.method) << c.path;
  }
  // One or two dots are path navigation in a URL and contain nothing that encoding would change,
  // so such an id is refused. The second check shows that quote ids get the same treatment as RFQ
  // ids.
  EXPECT_EQ(Command(Cancel{1, ".."}).route().error(), "Invalid custom path id");
  EXPECT_EQ(Command(Withdraw{1, "r1", ".", 1}).route().error(), "Invalid custom path id");
}

TEST(Command, RefusesPayloadsThatFailTheirSchemaBeforeAnyRoute) {
  auto short_window = test::rfq();
  short_window.quote_window_s = 5;
  auto long_window = test::rfq();
  long_window.quote_window_s = 601;
  // "1." has no digit after the point and "01" has a leading zero, so neither is a valid amount.
  // Versions and update ids of 0 fail too. The subscription has 899'999 where the accepted one in
  // the next test has 900'000.
  const std::vector<Command> refused = {
      Submit{1, "r1", "1.", 1767224600000, std::nullopt},
      Submit{1, "r1", "01", 1767224600000, std::nullopt},
      Accept{1, "r1", "q1", 0},
      Cancel{0, "r1"},
      short_window,
      long_window,
      Subscription{1, std::nullopt, true, "d", {"BTCUSDT"}, false, {BlockKind::digital}, 899'999, 900'000, "10", 1},
  };
  for (const auto& command : refused) {
    EXPECT_EQ(command.route().error(), "Exchange sent an invalid custom message") << command.name();
  }
  auto window_ok = test::rfq();
  // 600 passes where 601 failed, so the upper limit is inclusive.
  window_ok.quote_window_s = 600;
  EXPECT_TRUE(Command(window_ok).payload().has_value());
}

TEST(Command, WritesBodiesAndFramesWithSortedKeys) {
  const Subscription create{5, std::nullopt, true, "BTC", {"BTCUSDT"}, false, {BlockKind::digital},
                            900'000, 900'000, "12.5", 2};
  auto body = Command(create).route();
  ASSERT_TRUE(body.has_value()) << body.error();
  // subscription_id is unset and therefore left out, not sent as null.
  EXPECT_EQ(fixtures::keys_in_order(body->body),
            (std::vector<std::string>{"allow_combinations", "assets", "block_kinds", "description",
                                      "enabled", "max_expiry_ms", "max_payout_usd", "min_expiry_ms",
                                      "rfqs_per_second", "update_id"}));
  auto replace = create;
  replace.subscription_id = "s_1";
  // The ten keys above plus subscription_id make 11.
  EXPECT_EQ(fixtures::keys_in_order(Command(replace).route()->body).size(), 11u);

  // The frame's id repeats the payload's update_id, here 7.
  EXPECT_EQ(Command(maker::WithdrawAll{7}).ws(true).value(),
            R"({"id":7,"payload":{"update_id":7},"type":"custom_quotes_withdraw_all"})");
  // Without the opt-in nothing is built or checked, even an invalid payload.
  EXPECT_EQ(Command(Accept{1, "r1", "q1", 0}).ws(false).error(), "Custom requests require custom_rfqs=v1");

  auto limited = test::rfq();
  // An unset limit has no key at all, and the same holds for unset bands below.
  EXPECT_EQ(Command(limited).payload()->contains("limit_premium_usd"), false);
  limited.limit_premium_usd = "12.5";
  EXPECT_EQ(Command(limited).payload()->at("limit_premium_usd"), "12.5");
  EXPECT_EQ(Command(Update{1, "r1", "q1", 1, "2", 1767224600000, std::nullopt}).payload()->contains("bands"), false);
}

TEST(Payloads, ReadBackFromJournalAndSavedFile) {
  // Withdraw refuses an unknown key, here x.
  EXPECT_FALSE(util::json::decode<Withdraw>(nlohmann::json::parse(
                   R"({"update_id":1,"rfq_id":"r","quote_id":"q","expected_version":1,"x":1})"))
                   .has_value());
  auto submit = util::json::decode<Submit>(nlohmann::json::parse(
      R"({"update_id":1,"rfq_id":"r","premium_usd":"1","valid_until":5,"bands":null})"));
  ASSERT_TRUE(submit.has_value()) << submit.error();
  EXPECT_FALSE(submit->bands.has_value());
  const Accept accept{5, "r1", "q1", 2};
  // Written directly, a payload keeps its struct order with update_id first. Sorting applies to
  // route bodies and frames.
  EXPECT_EQ(util::json::to_text(accept), R"({"update_id":5,"rfq_id":"r1","quote_id":"q1","quote_version":2})");
  EXPECT_EQ(util::json::decode_text<Accept>(util::json::to_text(accept)).value(), accept);
  // A repeated key can be caught only from text, since a parsed JSON object has already kept just
  // one of the two.
  EXPECT_FALSE(util::json::decode_text<Accept>(
                   R"({"update_id":5,"update_id":5,"rfq_id":"r1","quote_id":"q1","quote_version":2})")
                   .has_value());
}

}  // namespace
}  // namespace exchange::custom::gateway
