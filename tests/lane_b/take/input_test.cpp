// The Take input as the page sends it: one table of JSON texts, each with the action it reads as
// or the reader's refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lane_b/take/input.hpp"
#include "util/json/json.hpp"
#include "util/json/tagged_variant.hpp"

namespace {

using lane_b::take::Input;
namespace action = lane_b::take::action;

// Leaves out limit_premium_usd on purpose, and ends with the draft's own closing brace, which the
// test of an extra key relies on when it inserts text just before it.
const std::string kDraft =
    R"({"structure":{"version":"structure/v1","expiry":1767225600000,"size":"1","assets":[],"payoff":{"sum":[]}},
        "side":"sell","quote_window_s":60,"description":"view"})";

// The index is the action's position in the variant, from 0 for load to 10 for cancel, so
// reordering the alternatives breaks this table even when every text still reads.
TEST(TakeInput, ReadsTheElevenActions) {
  struct Case {
    std::string text;
    bool reads;
    // Compared only when the text reads; refused rows leave it at 0.
    std::size_t index = 0;
  };
  // Extra keys are ignored for load but refused for describe. The cursor of refresh may be left
  // out, while rfq_id and draft may not. A quote version must be an unsigned number: "3" as text
  // and -1 are both refused.
  const std::vector<Case> cases = {
      {R"({"action":"load"})", true, 0},
      {R"({"action":"load","anything":[1,2]})", true, 0},
      {R"({"action":"describe","text":"btc up"})", true, 1},
      {R"({"action":"describe","text":"btc up","extra":1})", false},
      {R"({"action":"describe_agent","draft":)" + kDraft + "}", true, 2},
      {R"({"action":"save","draft":)" + kDraft + "}", true, 3},
      {R"({"action":"preview","draft":)" + kDraft + "}", true, 4},
      {R"({"action":"create","draft":)" + kDraft + "}", true, 5},
      {R"({"action":"create"})", false},
      {R"({"action":"refresh"})", true, 6},
      {R"({"action":"refresh","cursor":"c2"})", true, 6},
      {R"({"action":"request","rfq_id":"r1"})", true, 7},
      {R"({"action":"request"})", false},
      {R"({"action":"prepare_accept","rfq_id":"r","quote_id":"q","quote_version":3})", true, 8},
      {R"({"action":"prepare_accept","rfq_id":"r","quote_id":"q","quote_version":"3"})", false},
      {R"({"action":"prepare_accept","rfq_id":"r","quote_id":"q","quote_version":-1})", false},
      {R"({"action":"accept","confirmation":"t"})", true, 9},
      {R"({"action":"cancel","rfq_id":"r"})", true, 10},
      {R"({"rfq_id":"r"})", false},
  };
  for (const auto& c : cases) {
    const auto read = util::json::decode_text<Input>(c.text);
    // A mismatch ends the whole test here, so the rows after the first wrong one are not tried.
    ASSERT_EQ(read.has_value(), c.reads) << c.text;
    if (read) {
      EXPECT_EQ(read->index(), c.index) << c.text;
    }
  }
}

TEST(TakeInput, DraftsReadByTheirOwnRules) {
  const auto without_limit = util::json::decode_text<Input>(R"({"action":"save","draft":)" + kDraft + "}");
  ASSERT_TRUE(without_limit.has_value());
  const auto& draft = std::get<action::Save>(*without_limit).draft;
  EXPECT_FALSE(draft.limit_premium_usd.has_value());
  // Written back with every key, the missing limit as null.
  EXPECT_NE(util::json::to_text(draft).find(R"("limit_premium_usd":null,"description":"view")"), std::string::npos);

  std::string extra = kDraft;
  // Position size - 1 is just before the final brace, so the extra key lands inside the draft and
  // not beside it in the action. The refusal therefore comes from the draft's own reader.
  extra.insert(extra.size() - 1, R"(,"note":"x")");
  EXPECT_FALSE(util::json::decode_text<Input>(R"({"action":"save","draft":)" + extra + "}").has_value());

  const auto unknown = util::json::decode_text<Input>(R"({"action":"withdraw"})");
  ASSERT_FALSE(unknown.has_value());
  // The refusal must name the known actions in variant order; searching for the list leaves the
  // wording around it free.
  EXPECT_NE(unknown.error().find("`load`, `describe`, `describe_agent`, `save`, `preview`, `create`, "
                                 "`refresh`, `request`, `prepare_accept`, `accept`, `cancel`"),
            std::string::npos)
      << unknown.error();
}

}  // namespace
