/*
 * Checks how a pair of loss bounds is read from JSON text, compared and written. Amounts stay text
 * throughout, so their spelling survives.
 */
#include "exchange/custom/losses.hpp"

#include <gtest/gtest.h>

#include <string>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;

TEST(LossesTest, ReadsAndWritesBothBoundsInOrder) {
  // The input has the members in reverse order and an unknown key x. The order does not matter and
  // the extra key is skipped.
  const Losses losses =
      read<Losses>(R"({"seller_max_loss_usd":"21.750","buyer_max_loss_usd":"3.25","x":[1]})");
  EXPECT_EQ(losses, (Losses{"3.25", "21.750"}));
  EXPECT_EQ(util::json::to_text(losses),
            R"({"buyer_max_loss_usd":"3.25","seller_max_loss_usd":"21.750"})");
  // An array is read by position, buyer first.
  EXPECT_EQ(read<Losses>(R"(["3.25","21.750"])"), losses);
  // Equality compares the text, so 21.750 and 21.75 differ although they are the same amount.
  EXPECT_NE(losses, (Losses{"3.25", "21.75"}));
}

TEST(LossesTest, RefusesWhatIsNotLosses) {
  // Too short and too long arrays fail with different messages.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"buyer_max_loss_usd":"1"})", "missing field `seller_max_loss_usd`"},
      {R"({"seller_max_loss_usd":"1"})", "missing field `buyer_max_loss_usd`"},
      {R"({"buyer_max_loss_usd":"1","buyer_max_loss_usd":"1","seller_max_loss_usd":"1"})",
       "duplicate field `buyer_max_loss_usd`"},
      {R"({"buyer_max_loss_usd":1,"seller_max_loss_usd":"1"})",
       "buyer_max_loss_usd: invalid type: integer `1`, expected a string"},
      {R"("1")", "invalid type: string \"1\", expected struct Losses"},
      {R"(["1"])", "invalid length 1, expected struct Losses with 2 elements"},
      {R"(["1","2","3"])", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<Losses>(input), error) << input;
}

}  // namespace
}  // namespace exchange::custom
