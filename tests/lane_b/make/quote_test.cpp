/*
 * Pins the quote types to exact values. A review turns an assessment into signed dollar texts and
 * then decides whether a later review with the same figures may still act on it, which ties the
 * authority to both the figures and the server clock. A draft carries a hash of its own terms, and
 * a review carries a draft. The JSON tests fix the written member order and what the readers
 * accept, so a change to either shows up as a changed text here.
 */
#include "lane_b/make/types/quote.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "util/json/json.hpp"
#include "util/sha256.hpp"

namespace lane_b::make::types {
namespace {

using util::json::decode_text;
using util::json::to_text;

using agent::rfq::limits::QuoteRisk;
using agent::rfq::limits::coherent::Assessment;

Usd usd(std::uint64_t micros) { return Usd::from_micros(micros); }

// The risk terms of a premium; only the premium and the maker's side enter the review.
QuoteRisk risk(Usd premium, bool maker_sells) { return {"rfq_1", usd(0), premium, maker_sells}; }

// The figures fit together: collateral of 8,000,000 micros plus a fee of 20,000 gives the total of
// 8,020,000. Tests copy this and change one field, so altering a number here moves the expected
// texts below.
Assessment assessment() {
  Assessment a;
  a.as_of = 1'000'000;
  a.balance = usd(100'000'000);
  a.collateral = usd(8'000'000);
  a.maker_fee = usd(20'000);
  a.total = usd(8'020'000);
  a.aggregate_exposure = usd(30'000'000);
  a.per_rfq_limit = usd(10'000'000);
  a.aggregate_limit = usd(50'000'000);
  return a;
}

TEST(QuoteRiskReview, SignedFiguresFromTheAssessment) {
  const QuoteRisk receives = risk(usd(2'000'000), true);
  const QuoteRisk pays = risk(usd(2'000'000), false);
  const auto a = assessment();
  // The maker fee counts against the maker on both sides: 2,000,000 - 20,000 gives 1.980000 when
  // receiving, and -(2,000,000 + 20,000) gives -2.020000 when paying.
  EXPECT_EQ(QuoteRiskReview::from_assessment(receives, a).net_premium_usd, "1.980000");
  EXPECT_EQ(QuoteRiskReview::from_assessment(pays, a).net_premium_usd, "-2.020000");
  // A premium equal to the fee nets to zero, which is written without a minus sign.
  EXPECT_EQ(QuoteRiskReview::from_assessment(risk(usd(20'000), true), a).net_premium_usd, "0.000000");

  const auto review = QuoteRiskReview::from_assessment(receives, a);
  EXPECT_EQ(review.version, 1u);
  // Headroom is limit less use: 10,000,000 - 8,020,000 per RFQ, and 50,000,000 - 30,000,000 in
  // aggregate.
  EXPECT_EQ(review.per_rfq_headroom_usd, "1.980000");
  EXPECT_EQ(review.aggregate_headroom_usd, "20.000000");
  Assessment over = a;
  // One micro over the 10,000,000 limit must show as a negative headroom, neither wrapped around
  // nor held at zero.
  over.total = usd(10'000'001);
  EXPECT_EQ(QuoteRiskReview::from_assessment(receives, over).per_rfq_headroom_usd, "-0.000001");
  // Amounts far beyond the signed 64-bit range are still exact.
  Assessment huge = a;
  huge.maker_fee = usd(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(QuoteRiskReview::from_assessment(risk(usd(std::numeric_limits<std::uint64_t>::max()), false), huge)
                .net_premium_usd,
            "-36893488147419.103230");
}

TEST(QuoteRiskReview, AuthorityLastsSixtySecondsOfServerTime) {
  const auto reviewed = QuoteRiskReview::from_assessment(risk(usd(2'000'000), true), assessment());
  const std::int64_t t = reviewed.as_of;
  struct Case {
    const char* name;
    std::int64_t now;
    bool authorizes;
  };
  // The window includes asOf and excludes asOf + 60,000 ms. A clock that reads earlier than the
  // review is refused too.
  const Case cases[] = {
      {"at asOf", t, true},
      {"+59,999 ms", t + 59'999, true},
      {"+60,000 ms", t + 60'000, false},
      {"before asOf", t - 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reviewed.authorizes(reviewed, c.now), c.authorizes) << c.name;

  QuoteRiskReview fresh = reviewed;
  // The comparison leaves asOf out, so re-reading unchanged figures keeps the authority. The cases
  // after it change one other field at a time, and each ends it.
  fresh.as_of = t + 5;  // a later read with the same figures
  EXPECT_TRUE(reviewed.authorizes(fresh, t + 10));
  fresh.reducing_existing_exposure = true;
  EXPECT_FALSE(reviewed.authorizes(fresh, t + 10));
  fresh = reviewed;
  fresh.balance_usd = usd(100'000'001);
  EXPECT_FALSE(reviewed.authorizes(fresh, t + 10));
  fresh = reviewed;
  fresh.version = 2;
  EXPECT_FALSE(reviewed.authorizes(fresh, t + 10));

  QuoteRiskReview stored = reviewed;
  stored.version = 2;  // reads fine, never authorizes
  EXPECT_EQ(decode_text<QuoteRiskReview>(to_text(stored)).value(), stored);
  EXPECT_FALSE(stored.authorizes(reviewed, t));

  QuoteRiskReview late = reviewed;
  // Adding 60,000 to this asOf would pass the largest signed 64-bit value by one. The review must
  // then refuse even at its own asOf, instead of overflowing.
  late.as_of = std::numeric_limits<std::int64_t>::max() - 59'999;
  EXPECT_FALSE(late.authorizes(late, late.as_of));
}

TEST(QuoteDraft, TermsHashEqualityAndReaders) {
  const std::vector<exchange::custom::Band> bands = {{"BTCUSDT", "100000", "50"}};
  // The hashed text orders a band's members asset, max_move_bps, ref_price, while the draft's own
  // JSON below puts ref_price second. The two layouts are separate, and changing this one changes
  // every terms hash.
  const std::string expected_text =
      R"({"bands":[{"asset":"BTCUSDT","max_move_bps":"50","ref_price":"100000"}],)"
      R"("premiumUsd":"2.500000","validUntil":1767225600000})";
  EXPECT_EQ(QuoteDraft::hash_terms(bands, usd(2'500'000), 1767225600000),
            util::sha256::hex(expected_text));

  QuoteDraft draft{3, QuoteDraft::hash_terms(bands, usd(2'500'000), 1767225600000), usd(2'500'000),
                   1767225600000, bands};
  const std::string text = to_text(draft);
  EXPECT_EQ(text, R"({"revision":3,"termsHash":")" + draft.terms_hash +
                      R"(","premiumUsd":"2.500000","validUntil":1767225600000,"bands":[)"
                      R"({"asset":"BTCUSDT","ref_price":"100000","max_move_bps":"50"}]})");
  EXPECT_EQ(decode_text<QuoteDraft>(text).value(), draft);

  QuoteDraft other = draft;
  // Bands compare as text, so "50.0" differs from "50" although the numbers are equal.
  other.bands[0].max_move_bps = "50.0";
  EXPECT_NE(other, draft);

  // A band inside a draft skips unknown members; the draft itself refuses them.
  std::string with_extra_band_member = text;
  with_extra_band_member.replace(with_extra_band_member.find(R"("max_move_bps")"), 0, R"("x":1,)");
  EXPECT_EQ(decode_text<QuoteDraft>(with_extra_band_member).value(), draft);
  // The input also lacks four required fields, yet the error names the unknown one.
  EXPECT_EQ(decode_text<QuoteDraft>(R"({"revision":3,"extra":1})").error(),
            "unknown field `extra`, expected one of `revision`, `termsHash`, `premiumUsd`, "
            "`validUntil`, `bands`");

  // A review with a null or missing risk reads without figures; one without its revision is
  // refused.
  const std::string review_head = R"({"token":"k","rfqId":"r","requestToken":"t",)";
  const auto with_null = decode_text<QuoteReview>(
      review_head + R"("configurationRevision":1,"draft":)" + text + R"(,"risk":null})");
  const auto without = decode_text<QuoteReview>(review_head + R"("configurationRevision":1,"draft":)" +
                                                text + "}");
  ASSERT_TRUE(with_null && without);
  EXPECT_FALSE(with_null->risk.has_value());
  EXPECT_EQ(*with_null, *without);
  EXPECT_EQ(decode_text<QuoteReview>(review_head + R"("draft":)" + text + "}").error(),
            "missing field `configurationRevision`");
  // 4294967296 is 2^32, one more than a u32 holds, so the reader refuses it instead of wrapping to
  // 0.
  EXPECT_EQ(decode_text<QuoteRiskReview>(R"({"version":4294967296})").error(),
            "version: invalid value: integer `4294967296`, expected u32");
}

}  // namespace
}  // namespace lane_b::make::types
