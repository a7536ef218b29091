/*
 * Reads the capability block of a stored catalog into Capabilities and writes it back, as text in
 * a fixed key order and as an in-memory value. Most tests take a copy of that block, some of them
 * changing a member or two first, and compare the result with the fixture or with an error
 * sentence. The last one prints a default-constructed record instead.
 */
#include "exchange/custom/capabilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exchange/custom/support/fixture.hpp"
#include "util/json/json.hpp"

namespace exchange::custom {
namespace {

using Keys = std::vector<std::string>;

// The cap leads the list and is left out of the text when it has no value; the other members are
// written even when empty or zero.
const Keys kTableOrder{"max_live_quotes_cap", "available", "take_allowed", "make_allowed",
                       "schema", "ws_opt_in", "http_opt_in", "take_credentials",
                       "make_credentials", "sides", "allowed_block_kinds", "max_blocks",
                       "min_horizon_ms", "max_horizon_ms", "expiry_alignment_ms",
                       "min_quote_window_s", "max_quote_window_s", "window_before_expiry_ms",
                       "accept_clock", "routing_cap", "max_rfqs_per_minute", "max_open_rfqs",
                       "max_payout_usd"};

// Returns by value, so a test can edit its own copy and still call this again for the unchanged
// block.
nlohmann::json block() { return fixtures::load("ws_catalog_custom_rfqs_cap50"); }

TEST(CapabilitiesReading, TheCatalogBlock) {
  const auto capability = util::json::decode<Capabilities>(block());
  ASSERT_TRUE(capability) << capability.error();
  // An empty optional does not equal 50, so this checks presence and value together.
  EXPECT_EQ(capability->max_live_quotes_cap, 50u);
  EXPECT_TRUE(capability->available && capability->take_allowed && capability->make_allowed);
  EXPECT_EQ(capability->sides, (std::vector<Side>{Side::buy, Side::sell}));
  // back() on an empty vector is undefined, so the size has to be asserted first.
  ASSERT_EQ(capability->allowed_block_kinds.size(), 8u);
  EXPECT_EQ(capability->allowed_block_kinds.back(), BlockKind::condition);
  // This is 30 days (30 × 86,400,000 ms), which is more than a signed 32-bit integer can hold.
  EXPECT_EQ(capability->max_horizon_ms, 2592000000u);
  EXPECT_EQ(capability->max_payout_usd, "10000");
}

TEST(CapabilitiesWriting, BothFormsInOrderAndBack) {
  const auto capability = util::json::decode<Capabilities>(block());
  ASSERT_TRUE(capability) << capability.error();
  const std::string text = util::json::to_text(*capability);
  EXPECT_EQ(fixtures::keys_in_order(text), kTableOrder);
  EXPECT_TRUE(text.starts_with(R"({"max_live_quotes_cap":50,"available":true,)")) << text;
  // Comparing parsed objects ignores the order of keys in the text, so this covers the contents
  // and the kTableOrder check above covers the order.
  EXPECT_EQ(nlohmann::json::parse(text), block());
  EXPECT_EQ(util::json::to_value(*capability), block());
  EXPECT_EQ(util::json::decode_text<Capabilities>(text), *capability);
}

TEST(CapabilitiesWriting, WithoutACapTheTextBeginsWithAvailable) {
  for (const bool null_cap : {false, true}) {
    nlohmann::json value = block();
    if (null_cap) {
      value["max_live_quotes_cap"] = nullptr;
    } else {
      value.erase("max_live_quotes_cap");
    }
    const auto capability = util::json::decode<Capabilities>(value);
    ASSERT_TRUE(capability) << capability.error();
    EXPECT_FALSE(capability->max_live_quotes_cap.has_value());
    // The cap is the first member, so leaving it out must not leave a comma after the opening
    // brace.
    EXPECT_TRUE(util::json::to_text(*capability).starts_with(R"({"available":true,)"));
    EXPECT_FALSE(util::json::to_value(*capability).contains("max_live_quotes_cap"));
  }
}

TEST(CapabilitiesReading, ExtraKeysAreNeitherKeptNorWritten) {
  nlohmann::json value = block();
  value["max_structures_per_day"] = 40;
  const auto capability = util::json::decode<Capabilities>(value);
  ASSERT_TRUE(capability) << capability.error();
  EXPECT_EQ(util::json::to_value(*capability), block());
}

TEST(CapabilitiesReading, Refusals) {
  nlohmann::json value = block();
  // Two members are missing, and the error names the earlier one in table order, not the one
  // erased first.
  value.erase("max_payout_usd");
  value.erase("take_allowed");
  EXPECT_EQ(util::json::decode<Capabilities>(value).error(), "missing field `take_allowed`");

  value = block();
  value["sides"] = nlohmann::json::array({"buy", "hold"});
  EXPECT_EQ(util::json::decode<Capabilities>(value).error(),
            "sides[1]: unknown variant `hold`, expected `buy` or `sell`");

  value = block();
  value["max_blocks"] = -16;
  EXPECT_EQ(util::json::decode<Capabilities>(value).error(),
            "max_blocks: invalid value: integer `-16`, expected u64");

  // An array is refused for its type, where an empty array read as a Band is refused for its
  // length.
  EXPECT_EQ(util::json::decode<Capabilities>(nlohmann::json::array()).error(),
            "invalid type: sequence, expected struct Capabilities");
}

TEST(CapabilitiesEmpty, NothingAllowedNothingKnown) {
  // No values are given, so the false, zero and empty members printed below come from the defaults
  // of Capabilities itself.
  const Capabilities empty;
  EXPECT_EQ(util::json::to_text(empty),
            R"({"available":false,"take_allowed":false,"make_allowed":false,"schema":"",)"
            R"("ws_opt_in":"","http_opt_in":"","take_credentials":[],"make_credentials":[],)"
            R"("sides":[],"allowed_block_kinds":[],"max_blocks":0,"min_horizon_ms":0,)"
            R"("max_horizon_ms":0,"expiry_alignment_ms":0,"min_quote_window_s":0,)"
            R"("max_quote_window_s":0,"window_before_expiry_ms":0,"accept_clock":"",)"
            R"("routing_cap":0,"max_rfqs_per_minute":0,"max_open_rfqs":0,"max_payout_usd":""})");
}

}  // namespace
}  // namespace exchange::custom
