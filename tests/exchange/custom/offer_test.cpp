/*
 * Checks how an offer is read, written, compared and fingerprinted. The pieces build on each
 * other: the compact text has a fixed member order and leaves out an absent tier, the fingerprint
 * is the SHA-256 of that text, and equality compares terms as they are spelled. A change to the
 * writer therefore also changes fingerprints.
 */
#include "exchange/custom/offer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom/schema/schema.hpp"
#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace exchange::custom {
namespace {

using Keys = std::vector<std::string>;

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. After a failed decode the caller gets a default offer and the test is already marked as
// failed.
Offer routed() {
  auto offer =
      schema::decode<Offer>("custom_rfq_offer", fixtures::load("ws_custom_rfq_offer_routed"));
  EXPECT_TRUE(offer) << offer.error();
  return offer.value_or(Offer{});
}

TEST(OfferWriting, TierLeftOutWhenAbsentAndLastWhenPresent) {
  Offer offer = routed();
  const std::string text = util::json::to_text(offer);
  EXPECT_EQ(fixtures::keys_in_order(text), (Keys{"rfq_id", "contract", "side", "window_ends_at"}));
  EXPECT_TRUE(text.ends_with(R"(,"side":"buy","window_ends_at":1767224700000})")) << text;
  EXPECT_EQ(util::json::decode_text<Offer>(text), offer);

  offer.taker_tier = "gold";
  const std::string with_tier = util::json::to_text(offer);
  EXPECT_TRUE(with_tier.ends_with(R"("window_ends_at":1767224700000,"taker_tier":"gold"})"));
  EXPECT_EQ(util::json::decode_text<Offer>(with_tier), offer);
  // As a value the keys come out sorted, so taker_tier moves ahead of window_ends_at.
  EXPECT_EQ(fixtures::keys_in_order(util::json::dump(util::json::to_value(offer))),
            (Keys{"contract", "rfq_id", "side", "taker_tier", "window_ends_at"}));
}

// The Make store reads its saved offers from text without the schema: a null tier is no tier.
TEST(OfferReading, FromStoredTextNullTierIsNone) {
  nlohmann::json value = fixtures::load("ws_custom_rfq_offer_routed");
  value["taker_tier"] = nullptr;
  // The schema would refuse this null tier, so the payload goes straight to the text reader.
  const auto offer = util::json::decode_text<Offer>(value.dump());
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(*offer, routed());
  EXPECT_EQ(util::json::to_text(*offer).find("taker_tier"), std::string::npos);
}

TEST(OfferReading, Refusals) {
  nlohmann::json value = fixtures::load("ws_custom_rfq_offer_routed");
  value.erase("side");
  EXPECT_EQ(util::json::decode_text<Offer>(value.dump()).error(), "missing field `side`");

  // Other members are missing here too, but the repeated key is what gets reported.
  const std::string twice = R"({"rfq_id":"a","rfq_id":"b"})";
  EXPECT_EQ(util::json::decode_text<Offer>(twice).error(), "duplicate field `rfq_id`");

  nlohmann::json tier_number = fixtures::load("ws_custom_rfq_offer_routed");
  tier_number["taker_tier"] = 3;
  EXPECT_EQ(util::json::decode<Offer>(tier_number).error(),
            "taker_tier: invalid type: integer `3`, expected a string");
}

TEST(OfferEquality, NothingIsNormalised) {
  const Offer offer = routed();
  EXPECT_EQ(offer, routed());
  // Each change is applied to a fresh copy, so a single difference must be enough to make the
  // offers unequal.
  const std::function<void(Offer&)> changes[] = {
      [](Offer& o) { o.window_ends_at += 60000; },
      [](Offer& o) { o.contract.structure.size = "2.50"; },
      [](Offer& o) { o.contract.computed.max_payout_usd = "312.50"; },
      [](Offer& o) {
        // The order of the payoff blocks counts, even if a sum would come out the same. The swap
        // needs at least two differing blocks to change anything.
        auto& blocks = o.contract.structure.payoff.sum;
        std::swap(blocks.front(), blocks.back());
      },
      [](Offer& o) { o.taker_tier = "gold"; },
      [](Offer& o) { o.side = Side::sell; },
  };
  for (const auto& change : changes) {
    Offer other = offer;
    change(other);
    EXPECT_NE(other, offer) << util::json::to_text(other);
  }
}

// The fingerprint is the digest of the compact text, so a null tier and an absent one match and
// any change of terms gives another fingerprint.
TEST(OfferFingerprint, DigestOfTheCompactText) {
  const Offer offer = routed();
  const std::string text = util::json::to_text(offer);
  EXPECT_EQ(fingerprint(offer), util::sha256::hex(text));
  // A 32-byte digest written as hex gives 64 characters.
  EXPECT_EQ(fingerprint(offer).size(), 64u);
  nlohmann::json null_tier = fixtures::load("ws_custom_rfq_offer_routed");
  null_tier["taker_tier"] = nullptr;
  EXPECT_EQ(fingerprint(*util::json::decode_text<Offer>(null_tier.dump())), fingerprint(offer));
  Offer later = offer;
  // The smallest possible step, from 1767224700000 to 1767224700001, changes one digit of the text
  // and with it the digest.
  later.window_ends_at += 1;
  EXPECT_NE(fingerprint(later), fingerprint(offer));
}

}  // namespace
}  // namespace exchange::custom
