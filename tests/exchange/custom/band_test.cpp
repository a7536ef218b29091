/*
 * Checks that a Band keeps its three members as text, reads from an object or from an array, and
 * writes its keys in declaration order. The shared helpers do the decoding, so the expectations
 * compare a record, a printed text or a complete error sentence.
 */
#include "exchange/custom/band.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "exchange/custom/contract_fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using fixture::read;
using fixture::refusal;
using fixture::sorted_text;

TEST(BandTest, ReadsAndWritesItsThreeTexts) {
  // "0" passes the reader; whether a zero price is allowed is the schema's to say.
  const Band band =
      read<Band>(R"({"max_move_bps":"50","asset":"BTCUSDT","ref_price":"0","note":"x"})");
  EXPECT_EQ(band, (Band{"BTCUSDT", "0", "50"}));
  EXPECT_EQ(util::json::to_text(band),
            R"({"asset":"BTCUSDT","ref_price":"0","max_move_bps":"50"})");
  EXPECT_EQ(sorted_text(band), R"({"asset":"BTCUSDT","max_move_bps":"50","ref_price":"0"})");
  // In an array the position names the member: asset, ref_price, then max_move_bps.
  EXPECT_EQ(read<Band>(R"(["BTCUSDT","0","50"])"), band);
  // Equality is on characters, not on numeric value.
  EXPECT_NE(band, (Band{"BTCUSDT", "0", "50.0"}));
}

TEST(BandTest, AnOptionalListOfBandsTakesNullAsAbsent) {
  using Bands = std::optional<std::vector<Band>>;
  EXPECT_EQ(read<Bands>("null"), std::nullopt);
  EXPECT_EQ(read<Bands>(R"([{"asset":"A","ref_price":"1","max_move_bps":"0"}])"),
            (Bands{{Band{"A", "1", "0"}}}));
}

TEST(BandTest, RefusesWhatIsNotABand) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"asset":"BTCUSDT","ref_price":"64000","max_move_bps":50})",
       "max_move_bps: invalid type: integer `50`, expected a string"},
      {R"({"asset":"BTCUSDT","max_move_bps":"50"})", "missing field `ref_price`"},
      {R"({"asset":"A","asset":"A","ref_price":"1","max_move_bps":"1"})",
       "duplicate field `asset`"},
      {"[]", "invalid length 0, expected struct Band with 3 elements"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Band"},
  };
  // refusal gives "read" on success, so an input that is accepted by mistake fails here with that
  // word.
  for (const auto& [input, error] : cases) EXPECT_EQ(refusal<Band>(input), error) << input;
}

}  // namespace
}  // namespace exchange::custom
