/*
 * Checks the acknowledgement of a withdraw-all request in both directions, and shows which
 * refusals belong to the reader and which to the schema.
 */
#include "exchange/custom/maker/withdraw_all_ack.hpp"

#include <gtest/gtest.h>

#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom::maker {
namespace {

TEST(WithdrawAllAck, ReadsAndWritesItsThreeMembers) {
  const auto ack = schema::decode<WithdrawAllAck>(
      "custom_quotes_withdraw_all_ack", fixtures::load("ws_custom_quotes_withdraw_all_ack_two"));
  ASSERT_TRUE(ack) << ack.error();
  // The initialiser follows the member order: update_id, withdrawn_count, as_of.
  EXPECT_EQ(*ack, (WithdrawAllAck{20, 2, 1767224600000}));
  // Going through a JSON value sorts the keys, so as_of comes first here, while to_text below
  // keeps the member order.
  EXPECT_EQ(util::json::dump(util::json::to_value(*ack)),
            R"({"as_of":1767224600000,"update_id":20,"withdrawn_count":2})");
  EXPECT_EQ(util::json::to_text(*ack),
            R"({"update_id":20,"withdrawn_count":2,"as_of":1767224600000})");
}

TEST(WithdrawAllAck, ReaderRefusals) {
  // The reader itself insists that each member appears exactly once.
  EXPECT_EQ(util::json::decode_text<WithdrawAllAck>(R"({"update_id":1,"as_of":2})").error(),
            "missing field `withdrawn_count`");
  EXPECT_EQ(util::json::decode_text<WithdrawAllAck>(
                R"({"update_id":1,"update_id":1,"withdrawn_count":0,"as_of":2})")
                .error(),
            "duplicate field `update_id`");
  // Unknown keys are the schema's to refuse.
  EXPECT_TRUE(util::json::decode_text<WithdrawAllAck>(
      R"({"update_id":1,"withdrawn_count":0,"as_of":2,"note":"x"})"));
  // The same object the reader has just accepted is refused here because of its note key.
  EXPECT_EQ(
      schema::decode<WithdrawAllAck>(
          "custom_quotes_withdraw_all_ack",
          nlohmann::json::parse(R"({"update_id":1,"withdrawn_count":0,"as_of":2,"note":"x"})"))
          .error(),
      "Exchange sent an invalid custom message");
}

}  // namespace
}  // namespace exchange::custom::maker
