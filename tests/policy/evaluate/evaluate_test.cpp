/*
 * Drives a compiled policy from offer to priced candidate or refusal. Policies and offers are
 * built as JSON text and decoded, market facts and limits come from a valid baseline, and evaluate
 * combines them. The golden table checks premium, fair bounds, reservation and bands to the
 * micro-USD and compares the fair value with a separate high-precision reading. The refusal table
 * alters the same baseline row by row, sometimes with several faults at once, to pin the order of
 * the checks. The remaining tests cover inclusive age limits, policy coverage, fee rounding, a
 * policy without a move limit and an early window.
 */
#include "agent/rfq/policy/evaluate/evaluate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "policy/exact_model.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::policy::evaluate {
namespace {

using limits::Usd;

// Every timestamp in these tests is an offset from this instant in milliseconds, so no result
// depends on the real clock.
constexpr std::int64_t kNow = 1767224400000;  // a whole minute
constexpr std::int64_t kDay = 86400000;

// The same context text goes into the policy, the offers and the market facts. Evaluation compares
// contexts, so a difference in one of the three would end in context_mismatch before any pricing.
const std::string kBtc =
    R"({"asset":"BTCUSDT","source":"binance-usdm-perp","settlement":"usdm_perp_1m_candle_close_ending_at_T"})";
const std::string kEth =
    R"({"asset":"ETHUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"})";
// Allowed by the limits of input() but absent from the policy text, which makes it possible to
// test an asset that passes the hard limits and still has no coverage.
const std::string kSol =
    R"({"asset":"SOLUSDT","source":"binance-spot","settlement":"spot_1m_candle_close_ending_at_T"})";

// Two assets: BTCUSDT at a flat 50 % volatility, ETHUSDT from 70 % at 15 minutes to 80 % at 30
// days (total variance linear in time between them).
std::string policy_text(const std::string& rules, const std::string& max_move_bps = R"("50")") {
  // The argument max_move_bps is spliced in as raw JSON, so a string must bring its own quotes and
  // null must come bare. The coverage allows size 10 while the hard limit in input() is 20; sizes
  // between the two reach the coverage check.
  return R"({"version":"policy/v1","model":"lognormal-marginals/v1","assets":[)"
         R"({"context":)" + kBtc + R"(,"vol":[{"horizonMs":900000,"sigma":"0.5"},{"horizonMs":2592000000,"sigma":"0.5"}]},)"
         R"({"context":)" + kEth + R"(,"vol":[{"horizonMs":900000,"sigma":"0.7"},{"horizonMs":2592000000,"sigma":"0.8"}]}],)"
         R"("correlations":[{"left":"BTCUSDT","right":"ETHUSDT","rho":"0.6"}],"rules":[)" + rules +
         R"(],"coverage":{"minHorizonMs":900000,"maxHorizonMs":2592000000,"maxSize":"10","maxPayoutUsd":"100000"},)"
         R"("priceMaxAgeMs":2000,"modelMaxAgeMs":3600000,"quoteValidityMs":15000,"maxMoveBps":)" +
         max_move_bps + "}";
}

// An edge is a fraction of the block's scale, not of its fair value: a call spread paying 100 at
// 0.02 contributes 2 USD per unit. There is no rule for a condition.
const std::string kAllRules =
    R"({"blockKind":"digital","netEdge":"0.01"},{"blockKind":"call_spread","netEdge":"0.02"},)"
    R"({"blockKind":"put_spread","netEdge":"0.02"},{"blockKind":"butterfly","netEdge":"0.03"},)"
    R"({"blockKind":"condor","netEdge":"0.03"},{"blockKind":"iron_condor","netEdge":"0.03"},)"
    R"({"blockKind":"capped_linear","netEdge":"0.005"})";

// On a failed parse, the rule and detail of the error go into the test output, so a mistake in a
// policy text can be told from a wrong evaluation.
Compiled compiled(const std::string& text) {
  auto policy = parse(text);
  if (!policy) ADD_FAILURE() << policy.error().rule << ": " << policy.error().detail;
  return std::move(*policy);
}

// Parsed at the first call and then shared. Tests see it only as const, so none can change the
// policy another one evaluates with.
const Compiled& policy() {
  static const Compiled p = compiled(policy_text(kAllRules));
  return p;
}

// The tests initialise this by position, mostly with blocks, size, maximum payout and side, so
// reordering the fields would silently put one text in the place of another. All strings are
// spliced into JSON unescaped.
struct OfferFields {
  // One or more block objects separated by commas, without the enclosing brackets.
  std::string blocks;
  std::string size = "1";
  std::string max_payout = "100";
  std::string side = "buy";
  std::int64_t expiry = kNow + kDay;
  // Five minutes is longer than the policy's quote validity of 15 seconds, so by default the
  // policy and not the window decides valid_until.
  std::int64_t window = kNow + 300000;
  std::string assets = kBtc + "," + kEth;
  // The prices stay at 0 throughout; none of the expected amounts depends on them.
  std::string breakpoints = R"({"asset":"BTCUSDT","prices":["0"]},{"asset":"ETHUSDT","prices":["0"]})";
};

// Offers pass through the JSON decoder instead of being filled in directly. It has to accept
// values such as the size "1e3" or the smallest 64-bit expiry, because the refusal table expects
// evaluate to be the one that rejects them.
exchange::custom::Offer offer(const OfferFields& o) {
  const std::string text =
      R"({"rfq_id":"rfq_1","contract":{"structure":{"version":"structure/v1","expiry":)" +
      std::to_string(o.expiry) + R"(,"size":")" + o.size + R"(","assets":[)" + o.assets +
      R"(],"payoff":{"sum":[)" + o.blocks + R"(]}},"computed":{"max_payout_usd":")" +
      o.max_payout + R"(","bound_kind":"exact","breakpoints":[)" + o.breakpoints +
      R"(]}},"side":")" + o.side + R"(","window_ends_at":)" + std::to_string(o.window) + "}";
  auto read = util::json::decode_text<exchange::custom::Offer>(text);
  if (!read) ADD_FAILURE() << read.error() << "\n" << text;
  return std::move(*read);
}

// The price is half a second old, well within the 2000 ms the policy allows, and the feed is not
// paused.
MarketPrice fact(const std::string& context, std::string price, std::string tick) {
  return {util::json::decode_text<exchange::custom::AssetContext>(context).value(),
          std::move(tick), std::move(price), kNow - 500, false};
}

// A baseline that passes all checks for the standard two-asset offer. Each call returns a fresh
// copy, so a case can alter it without affecting the next.
Input input() {
  Input in;
  // The order matters to the refusal cases: they reach BTCUSDT as prices[0] and ETHUSDT as
  // prices[1], and pop_back takes away the ETHUSDT price.
  in.prices = {fact(kBtc, "100000.5", "0.1"), fact(kEth, "3500.25", "0.01")};
  in.now = kNow;
  in.policy_as_of = kNow - 60000;
  in.policy_version = 7;
  // The horizon limits equal those of the policy's coverage, so a case that wants a horizon
  // outside coverage only has to loosen these first.
  in.limits = {{"BTCUSDT", "ETHUSDT", "SOLUSDT"}, "20", 900000, 2592000000ULL};
  in.publishing = true;
  return in;
}

const std::string kCallSpread =
    R"({"kind":"call_spread","asset":"BTCUSDT","lower":"95000","upper":"105000","payout_usd":"100"})";
const std::string kEthAbove =
    R"({"kind":"digital","asset":"ETHUSDT","direction":"above","strike":"3500.5","payout_usd":"25"})";

// ---- golden candidates ----------------------------------------------------------------------
//
// Every offer expires one day after now, so τ = 86,400 s / 31,536,000 s = 1/365 and the total
// variances are vB = 0.25/365 = 6.8493150684931507e-4 (BTCUSDT, flat) and, ETHUSDT interpolated
// between 0.49·(900/31536000) and 0.64·(2592000/31536000), vE = 1.7492850923313365e-3. The
// expectations P below are an independent 60-digit reading of the model; the test recomputes them
// with MPFR and checks that they lie within the candidate's fair bounds. Everything after P is
// exact: lo/hi = floor/ceil(P·10^12)/10^12, L = Σ payout·lo, H = Σ payout·hi, E = Σ scale·edge,
// each times the size, capped at the maximum payout, in micro-USD.

// The MPFR value of one block's unit expectation.
using Reading = std::function<double(double s_btc, double v_btc, double s_eth, double v_eth)>;

// Expectation of the unit payoff that rises from 0 at k1 to 1 at k2. The result is per unit of
// payout; the lambdas below multiply by the payouts.
double call_spread(double s, double k1, double k2, double v) {
  return (test::Exact(s, k1, v).call() - test::Exact(s, k2, v).call()) / (k2 - k1);
}
// Falls from 1 at k1 to 0 at k2. The strikes are passed in ascending order here too, although the
// put at k2 is the one held.
double put_spread(double s, double k1, double k2, double v) {
  return (test::Exact(s, k2, v).put() - test::Exact(s, k1, v).put()) / (k2 - k1);
}

struct Golden {
  const char* name;
  OfferFields offer;
  Reading fair_per_unit;  // Σ payout·P (capped linear: m·floor + m·(cap − floor)·P), MPFR
  // Repeats the size text of the offer as a number for the reading, so the two must be changed
  // together.
  double size;
  // All amounts are micro-USD for the whole contract, after size, cap and rounding. The total is
  // collateral plus fee: 149,760,070 + 1,627,400 = 151,387,470 in the first row.
  std::uint64_t premium, fair_low, fair_high, collateral, fee, total;
  // One reference price for each asset the offer lists, in the order of that list.
  std::vector<std::string> band_prices;
};

// The factors 100/99 and 100/101 come from a fee of one percent of the premium. A selling maker
// keeps 99 percent, so the premium is raised: 162,739,930 − 1,627,400 = 161,112,530, exactly c. A
// buying maker pays premium and fee, so it is lowered: 148,378,741 + 1,483,788 = 149,862,529, the
// whole micro-USD of x. Premiums round up for a selling maker and down for a buying one, and fees
// round up for both.
const Golden kGolden[] = {
    // Call spread 95000–105000 ×100 on BTCUSDT and a digital above 3500.5 ×25 on ETHUSDT, size
    // 2.5, maximum payout 312.5; the requester buys, so the maker sells.
    //   P(call spread) = 0.49920593143647220774 → lo 0.499205931436, hi 0.499205931437
    //   P(above)       = 0.49097674967255578849 → lo 0.490976749672, hi 0.490976749673
    //   L = 49.9205931436 + 12.2744187418 = 62.1950118854, H = 62.195011885525
    //   lowM = 155,487,529.7135, highM = 155,487,529.7138125 (×2.5 ×10^6)
    //   E = 100·0.02 + 25·0.01 = 2.25 → edgeM = 5,625,000
    //   c = ceil(161,112,529.7138125) = 161,112,530; premium = ceil(c·100/99) = 162,739,930
    //   fair low = floor(lowM) = 155,487,529; fair high = ceil(highM) = 155,487,530
    //   collateral = 312,500,000 − 162,739,930 = 149,760,070; fee = ceil(1,627,399.3) = 1,627,400
    {"two assets, maker sells",
     {kCallSpread + "," + kEthAbove, "2.5", "312.5", "buy"},
     [](double sb, double vb, double se, double ve) {
       return 100 * call_spread(sb, 95000, 105000, vb) + 25 * test::Exact(se, 3500.5, ve).above();
     },
     2.5, 162739930, 155487529, 155487530, 149760070, 1627400, 151387470,
     {"100000.5", "3500.25"}},
    // The same offer, the requester sells, so the maker buys:
    //   x = lowM − edgeM = 149,862,529.7135; premium = floor(149,862,529·100/101) = 148,378,741
    //   collateral = the premium; fee = ceil(1,483,787.41) = 1,483,788
    {"two assets, maker buys",
     {kCallSpread + "," + kEthAbove, "2.5", "312.5", "sell"},
     [](double sb, double vb, double se, double ve) {
       // The same reading as for the selling maker: the side changes premium and reservation but
       // not the fair value.
       return 100 * call_spread(sb, 95000, 105000, vb) + 25 * test::Exact(se, 3500.5, ve).above();
     },
     2.5, 148378741, 155487529, 155487530, 148378741, 1483788, 149862529,
     {"100000.5", "3500.25"}},
    // Butterfly 95000/100000/105000 ×50 on BTCUSDT alone, size 1, maker sells:
    //   P = 0.5937010292186823816 → L = 29.6850514609, H = 29.68505146095
    //   edgeM = 50·0.03·10^6 = 1,500,000; c = ceil(31,185,051.46095) = 31,185,052
    //   premium = ceil(31,185,052·100/99) = 31,500,053 (31,500,052.52…)
    //   collateral = 50,000,000 − 31,500,053 = 18,499,947; fee = ceil(315,000.53) = 315,001
    {"butterfly, maker sells",
     {R"({"kind":"butterfly","asset":"BTCUSDT","lower":"95000","peak":"100000","upper":"105000","payout_usd":"50"})",
      "1", "50", "buy", kNow + kDay, kNow + 300000, kBtc, R"({"asset":"BTCUSDT","prices":["0"]})"},
     [](double sb, double vb, double, double) {
       // Two adjacent ramps subtracted give a tent with its peak at 100000. A settlement at 97000
       // pays 0.4 of the payout and one at 102000 pays 1 − 0.4 = 0.6.
       return 50 * (call_spread(sb, 95000, 100000, vb) - call_spread(sb, 100000, 105000, vb));
     },
     1, 31500053, 29685051, 29685052, 18499947, 315001, 18814948, {"100000.5"}},
    // Iron condor 3000/3400/3600/4000 ×10 on ETHUSDT, size 3, maker buys:
    //   P = put spread + call spread = 0.10750491586805196757
    //   lowM = 3,225,147.47604; edgeM = 10·0.03·3·10^6 = 900,000
    //   premium = floor(2,325,147·100/101) = 2,302,125 (2,302,125.74…)
    //   fee = ceil(23,021.25) = 23,022
    {"iron condor, maker buys",
     {R"({"kind":"iron_condor","asset":"ETHUSDT","lower":"3000","lower_inner":"3400","upper_inner":"3600","upper":"4000","payout_usd":"10"})",
      "3", "30", "sell", kNow + kDay, kNow + 300000, kEth, R"({"asset":"ETHUSDT","prices":["0"]})"},
     [](double, double, double se, double ve) {
       // Pays outside the inner strikes and nothing between them. A settlement at 3200 is halfway
       // down the put side and pays (3400 − 3200) / 400 = 0.5, or 5 of the 10 USD.
       return 10 * (put_spread(se, 3000, 3400, ve) + call_spread(se, 3600, 4000, ve));
     },
     3, 2302125, 3225147, 3225148, 2302125, 23022, 2325147, {"3500.25"}},
    // Capped linear 0.001 USD per point between 90000 and 110000 on BTCUSDT, size 2, maker sells:
    //   P(ramp) = 0.5000212620979952877; L = 90 + 20·0.500021262097 = 100.00042524194
    //   highM = 200,000,850.48392; edgeM = 0.001·110000·0.005·2·10^6 = 1,100,000
    //   c = 201,100,851; premium = ceil(201,100,851·100/99) = 203,132,173 (203,132,172.7…)
    //   collateral = 220,000,000 − 203,132,173 = 16,867,827; fee = ceil(2,031,321.73) = 2,031,322
    {"capped linear, maker sells",
     {R"({"kind":"capped_linear","asset":"BTCUSDT","floor":"90000","cap":"110000","usd_per_price_unit":"0.001"})",
      "2", "220", "buy", kNow + kDay, kNow + 300000, kBtc, R"({"asset":"BTCUSDT","prices":["0"]})"},
     [](double sb, double vb, double, double) {
       // A guaranteed 90 USD plus a ramp worth up to 20. The edge in the row above is still taken
       // on the full 110 USD per unit, which is why it is 1,100,000 micro-USD for size 2.
       return 0.001 * 90000 + 0.001 * 20000 * call_spread(sb, 90000, 110000, vb);
     },
     2, 203132173, 200000850, 200000851, 16867827, 2031322, 18899149, {"100000.5"}},
    // Digital range 3400–3600 ×20 on ETHUSDT (lower below S: below(3600) − below(3400)), size
    // 1.5, maker buys:
    //   P = 0.50557186914794540358; lowM = 15,167,156.07441; edgeM = 20·0.01·1.5·10^6 = 300,000
    //   premium = floor(14,867,156·100/101) = 14,719,956 (14,719,956.43…)
    //   fee = ceil(147,199.56) = 147,200
    {"digital range, maker buys",
     {R"({"kind":"digital","asset":"ETHUSDT","direction":"range","lower":"3400","upper":"3600","payout_usd":"20"})",
      "1.5", "30", "sell", kNow + kDay, kNow + 300000, kEth, R"({"asset":"ETHUSDT","prices":["0"]})"},
     [](double, double, double se, double ve) {
       // The probability of settling between the bounds, taken as a difference of two
       // probabilities on the same side.
       return 20 * (test::Exact(se, 3600, ve).below() - test::Exact(se, 3400, ve).below());
     },
     1.5, 14719956, 15167156, 15167157, 14719956, 147200, 14867156, {"3500.25"}},
    // Put spread 98000–99500 ×40 on BTCUSDT, size 0.75, maker sells:
    //   P = 0.32217705459455813837; highM = 9,665,311.63785; edgeM = 40·0.02·0.75·10^6 = 600,000
    //   c = 10,265,312; premium = ceil(10,265,312·100/99) = 10,369,003 (10,369,002.02…)
    //   collateral = 30,000,000 − 10,369,003 = 19,630,997; fee = ceil(103,690.03) = 103,691
    {"put spread, maker sells",
     {R"({"kind":"put_spread","asset":"BTCUSDT","lower":"98000","upper":"99500","payout_usd":"40"})",
      "0.75", "30", "buy", kNow + kDay, kNow + 300000, kBtc, R"({"asset":"BTCUSDT","prices":["0"]})"},
     [](double sb, double vb, double, double) { return 40 * put_spread(sb, 98000, 99500, vb); },
     0.75, 10369003, 9665311, 9665312, 19630997, 103691, 19734688, {"100000.5"}},
};

TEST(Evaluate, GoldenCandidatesAgreeWithAnIndependentReading) {
  const double vb = 0.25 / 365;
  // One day lies (86400 − 900) / (2592000 − 900) ≈ 0.0329976 of the way between the two points.
  // Their total variances are about 1.3984e-5 and 0.0526027, and the straight line between them
  // gives this figure.
  const double ve = 1.7492850923313365e-3;
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    const auto candidate = policy().evaluate(offer(g.offer), input());
    ASSERT_TRUE(candidate) << util::json::to_text(candidate.error());
    EXPECT_EQ(candidate->premium_usd, Usd::from_micros(g.premium));
    EXPECT_EQ(candidate->fair_low_usd, Usd::from_micros(g.fair_low));
    EXPECT_EQ(candidate->fair_high_usd, Usd::from_micros(g.fair_high));
    EXPECT_EQ(candidate->reservation,
              (limits::Reservation{Usd::from_micros(g.collateral), Usd::from_micros(g.fee),
                                   Usd::from_micros(g.total)}));
    // The earlier of quote validity and window end: 15,000 ms comes before the window's 300,000
    // ms.
    EXPECT_EQ(candidate->valid_until, kNow + 15000);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(candidate->bands.size(), g.band_prices.size());
    for (std::size_t i = 0; i < g.band_prices.size(); ++i) {
      // The reference is the text of the market price itself, without reformatting.
      EXPECT_EQ(candidate->bands[i].ref_price, g.band_prices[i]);
      EXPECT_EQ(candidate->bands[i].max_move_bps, "50");
    }
    // The MPFR reading of the fair value lies within the candidate's bounds (one micro-USD of
    // slack for the double conversions of the reading itself).
    const double fair = g.fair_per_unit(100000.5, vb, 3500.25, ve) * g.size * 1e6;
    // The bound becomes a double before 1 is subtracted, so a fair low of zero would give −1 and
    // not wrap around as an unsigned number.
    EXPECT_LE(static_cast<double>(g.fair_low) - 1, fair);
    EXPECT_GE(static_cast<double>(g.fair_high) + 1, fair);
    // Rounding the bracket outwards may separate the bounds by one: 155,487,529.7135 and
    // 155,487,529.7138125 become 529 and 530 at the end. The subtraction is unsigned, so bounds in
    // the wrong order would wrap to a huge number and fail as well.
    EXPECT_LE(g.fair_high - g.fair_low, 1u);
  }
}

TEST(Evaluate, CandidateJsonKeepsItsKeyOrder) {
  const auto candidate = policy().evaluate(offer({kCallSpread + "," + kEthAbove, "2.5", "312.5"}),
                                           input());
  ASSERT_TRUE(candidate);
  // Compared as text because a comparison of parsed values would not notice reordered keys. Money
  // appears as strings with six decimals, while the times and the policy version are plain
  // numbers.
  EXPECT_EQ(util::json::to_text(*candidate),
            R"({"policyVersion":7,"model":"lognormal-marginals/v1","premiumUsd":"162.739930",)"
            R"("fairLowUsd":"155.487529","fairHighUsd":"155.487530","reservation":)"
            R"({"collateral":"149.760070","makerFee":"1.627400","total":"151.387470"},)"
            R"("validUntil":1767224415000,"bands":[)"
            R"({"asset":"BTCUSDT","ref_price":"100000.5","max_move_bps":"50"},)"
            R"({"asset":"ETHUSDT","ref_price":"3500.25","max_move_bps":"50"}],)"
            R"("correlationUse":"Not needed for additive marginal expectations; joint conditions require AI"})");
  // The offer travels with the candidate in memory but does not appear in its JSON, so it needs
  // its own comparison.
  EXPECT_EQ(candidate->offer, offer({kCallSpread + "," + kEthAbove, "2.5", "312.5"}));
}

// ---- refusals, in the order of the checks -------------------------------------------------------

const std::string kCondition =
    R"({"kind":"condition","operator":"and","ranges":[{"asset":"BTCUSDT","lower":"90000"},)"
    R"({"asset":"ETHUSDT","upper":"4000"}],"payout_usd":"5"})";

// The change edits a fresh standard offer and input in place before the offer is encoded, so it
// can combine faults from both sides in one case.
struct RefusalCase {
  const char* name;
  std::function<void(OfferFields&, Input&)> change;
  Refusal expected;
};

// Where a row holds several faults, the expected refusal shows which check runs first. A window or
// expiry equal to now already counts as expired. The smallest 64-bit expiry makes the difference
// to now overflow 64 bits, and it must still come out as expired. The price "0" is a readable
// number but is treated like a missing price.
const RefusalCase kRefusals[] = {
    {"stopped beats everything",
     [](OfferFields& o, Input& in) {
       in.stopped = true;
       in.publishing = false;
       in.now = 0;
       o.expiry = kNow - kDay;
     },
     Refusal::stopped},
    {"not publishing, even when expired",
     [](OfferFields& o, Input& in) {
       // The closed window alone would give expired, so resume_required shows that the publishing
       // state is looked at earlier.
       in.publishing = false;
       o.window = kNow - 1;
     },
     Refusal::resume_required},
    {"no server time", [](OfferFields&, Input& in) { in.now = 0; }, Refusal::clock_unavailable},
    {"no policy time", [](OfferFields&, Input& in) { in.policy_as_of = 0; },
     Refusal::clock_unavailable},
    {"policy made after now", [](OfferFields&, Input& in) { in.policy_as_of = kNow + 1; },
     Refusal::clock_unavailable},
    {"expiry now", [](OfferFields& o, Input&) { o.expiry = kNow; }, Refusal::expired},
    {"horizon beyond 64 bits", [](OfferFields& o, Input&) { o.expiry = INT64_MIN; },
     Refusal::expired},
    {"window closed", [](OfferFields& o, Input&) { o.window = kNow; }, Refusal::expired},
    {"outside the offer schema", [](OfferFields& o, Input&) { o.size = "1e3"; },
     Refusal::invalid_structure},
    {"block on an unlisted asset", [](OfferFields& o, Input&) { o.assets = kBtc; },
     Refusal::invalid_structure},
    {"condition on an unlisted asset",
     [](OfferFields& o, Input&) {
       // The condition also names BTCUSDT, which this offer no longer lists. The structural check
       // must look inside a condition's ranges, and it comes before the refusal that sends
       // conditions to AI.
       o.assets = kEth;
       o.blocks = kEthAbove + "," + kCondition;
       o.breakpoints = R"({"asset":"ETHUSDT","prices":["0"]})";
     },
     Refusal::invalid_structure},
    {"size above the hard limit", [](OfferFields& o, Input&) { o.size = "20.5"; },
     Refusal::hard_limit},
    {"hard size limit unreadable", [](OfferFields&, Input& in) { in.limits.max_size = "x"; },
     Refusal::hard_limit},
    {"horizon below the hard limit",
     [](OfferFields&, Input& in) { in.limits.min_expiry_ms = kDay + 1; }, Refusal::hard_limit},
    {"horizon above the hard limit",
     [](OfferFields&, Input& in) { in.limits.max_expiry_ms = kDay - 1; }, Refusal::hard_limit},
    {"asset not allowed",
     [](OfferFields&, Input& in) { in.limits.allowed_assets = {"BTCUSDT"}; },
     Refusal::asset_not_allowed},
    {"no price", [](OfferFields&, Input& in) { in.prices.pop_back(); }, Refusal::price_unavailable},
    {"price from another source",
     [](OfferFields&, Input& in) { in.prices[1].context.source = "binance-usdm-perp"; },
     Refusal::context_mismatch},
    {"paused feed", [](OfferFields&, Input& in) { in.prices[0].paused = true; },
     Refusal::price_unavailable},
    {"price from the future", [](OfferFields&, Input& in) { in.prices[0].observed_at = kNow + 1; },
     Refusal::clock_unavailable},
    {"price one millisecond too old",
     [](OfferFields&, Input& in) { in.prices[0].observed_at = kNow - 2001; }, Refusal::stale_price},
    {"price not a decimal", [](OfferFields&, Input& in) { in.prices[0].price = "0"; },
     Refusal::price_unavailable},
    {"tick not a decimal", [](OfferFields&, Input& in) { in.prices[1].tick_size = "-0.01"; },
     Refusal::price_unavailable},
    {"policy one millisecond too old",
     [](OfferFields&, Input& in) { in.policy_as_of = kNow - 3600001; }, Refusal::model_expired},
    {"model age checked before coverage",
     [](OfferFields& o, Input& in) {
       // One millisecond over the model age of 3,600,000. The size of 15 is within the hard limit
       // of 20 but above the policy's 10, so both faults are live and the age must win.
       in.policy_as_of = kNow - 3600001;
       o.size = "15";
     },
     Refusal::model_expired},
    {"horizon inside the hard limits but outside coverage",
     [](OfferFields& o, Input& in) {
       // 840,000 ms is 14 minutes, one less than the coverage minimum. The hard minimum has to
       // come down too, or hard_limit would answer first.
       o.expiry = kNow + 840000;
       o.window = kNow + 60000;
       in.limits.min_expiry_ms = 60000;
     },
     Refusal::coverage},
    {"size above the policy's", [](OfferFields& o, Input&) { o.size = "10.5"; }, Refusal::coverage},
    {"payout above the policy's", [](OfferFields& o, Input&) { o.max_payout = "100000.000001"; },
     Refusal::coverage},
    {"condition after price, model age and coverage",
     [](OfferFields& o, Input&) { o.blocks = kCondition + "," + kEthAbove; },
     Refusal::joint_requires_ai},
    {"a condition waits for the model age",
     [](OfferFields& o, Input& in) {
       // Without the outdated policy this offer would be refused as joint_requires_ai, so the row
       // fixes the order of those two checks.
       o.blocks = kCondition + "," + kEthAbove;
       in.policy_as_of = kNow - 3600001;
     },
     Refusal::model_expired},
    {"a condition waits for the coverage",
     [](OfferFields& o, Input&) {
       o.blocks = kCondition + "," + kEthAbove;
       // Between the policy's 10 and the hard limit of 20, so that only the coverage check can
       // object to the size.
       o.size = "10.5";
     },
     Refusal::coverage},
    {"allowed asset missing from the policy",
     [](OfferFields& o, Input& in) {
       o.assets = kBtc + "," + kSol;
       o.blocks = R"({"kind":"digital","asset":"SOLUSDT","direction":"above","strike":"150","payout_usd":"25"})";
       o.breakpoints = R"({"asset":"SOLUSDT","prices":["0"]})";
       // Replaces the ETHUSDT fact with a fresh and matching SOLUSDT one. Without it the missing
       // price would be reported before the missing coverage.
       in.prices[1] = fact(kSol, "150.5", "0.01");
     },
     Refusal::coverage},
    {"strike off the tick grid",
     [](OfferFields& o, Input&) {
       // With a tick of 0.01 this strike is 350000.5 ticks, a fault that shows only when the block
       // itself is valued.
       o.blocks = R"({"kind":"digital","asset":"ETHUSDT","direction":"above","strike":"3500.005","payout_usd":"25"})";
     },
     Refusal::invalid_structure},
    {"the edge eats the bought contract",
     [](OfferFields& o, Input&) {
       // The strike is twice the price with one day left, so the contract is worth almost nothing,
       // while the edge is 100 · 0.01 · 2.5 = 2.5 USD. What a buying maker could pay would be
       // negative.
       o.side = "sell";
       o.blocks = R"({"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"200000","payout_usd":"100"})";
     },
     Refusal::edge_exceeds_bound},
    {"premium above the capped payout",
     [](OfferFields& o, Input&) {
       // The block is practically certain to pay, so 100 · 2.5 = 250 USD is capped at 100. With
       // the edge of 2.5 the maker needs 102.5 · 100/99 ≈ 103.54, more than the contract can ever
       // pay.
       o.max_payout = "100";
       o.blocks = R"({"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"50000","payout_usd":"100"})";
     },
     Refusal::edge_exceeds_bound},
};

TEST(Evaluate, RefusesWithTheFirstFailingCheck) {
  for (const RefusalCase& c : kRefusals) {
    // The standard offer must be valid before it is changed. Its maximum payout is (100 + 25) ·
    // 2.5 = 312.5.
    OfferFields o{kCallSpread + "," + kEthAbove, "2.5", "312.5"};
    Input in = input();
    c.change(o, in);
    const auto result = policy().evaluate(offer(o), in);
    ASSERT_FALSE(result) << c.name;
    // Both sides are compared in their JSON form, so a failure prints the two refusals in readable
    // words.
    EXPECT_EQ(util::json::to_text(result.error()), util::json::to_text(c.expected)) << c.name;
  }
}

// Ages of exactly 2000 ms and 3,600,000 ms are accepted. The refusal table has the same ages plus
// one millisecond, and together they fix both limits.
TEST(Evaluate, FreshnessBoundsAreInclusive) {
  Input in = input();
  in.prices[0].observed_at = kNow - 2000;
  in.policy_as_of = kNow - 3600000;
  EXPECT_TRUE(policy().evaluate(offer({kCallSpread + "," + kEthAbove, "2.5", "312.5"}), in));
}

TEST(Evaluate, PolicyContextAndRulesDecideCoverage) {
  // The policy knows ETHUSDT from another source than the offer and its prices.
  std::string other = policy_text(kAllRules);
  // The first match is the ETHUSDT context, since BTCUSDT uses a different source text. The 12 is
  // the length of the replaced word.
  other.replace(other.find("binance-spot"), 12, "coinbase-spot");
  Input in = input();
  // Offer and market fact agree with each other here, so the mismatch can only come from comparing
  // them with the policy.
  EXPECT_EQ(compiled(other).evaluate(offer({kCallSpread + "," + kEthAbove, "2.5", "312.5"}), in)
                .error(),
            Refusal::context_mismatch);

  // No butterfly rule: the block is not covered.
  const Compiled no_butterfly = compiled(policy_text(
      R"({"blockKind":"digital","netEdge":"0.01"},{"blockKind":"call_spread","netEdge":"0.02"})"));
  OfferFields fly{R"({"kind":"butterfly","asset":"BTCUSDT","lower":"95000","peak":"100000","upper":"105000","payout_usd":"50"})"};
  // Asset, size, payout and horizon are all within coverage; the absent rule for this kind is
  // enough to refuse.
  EXPECT_EQ(no_butterfly.evaluate(offer(fly), in).error(), Refusal::coverage);
}

TEST(Evaluate, FeeFactorsAtRoundFigures) {
  // A digital certain to pay (strike far below the price: the kernel gives exactly 1), no edge.
  const Compiled flat = compiled(policy_text(R"({"blockKind":"digital","netEdge":"0"})"));
  // Takes only the payout, which with size 1 and certain payment is also the fair value. With an
  // edge of zero, the fee factor and the cap are all that can move the premium.
  const auto certain = [](const char* payout) {
    return std::string(R"({"kind":"digital","asset":"BTCUSDT","direction":"above","strike":"50000","payout_usd":")") +
           payout + "\"}";
  };
  // Maker sells at a fair high of exactly 99: 99·100/99 = 100.
  const auto sold = flat.evaluate(offer({certain("99"), "1", "100", "buy"}), input());
  ASSERT_TRUE(sold);
  EXPECT_EQ(sold->premium_usd.to_string(), "100.000000");
  // An exact 99 matters: one micro-USD more would round up to ceil(99,000,001 · 100/99) =
  // 100,000,002 and miss the round premium.
  EXPECT_EQ(sold->fair_high_usd.to_string(), "99.000000");
  // Maker buys at a fair low of exactly 101: 101·100/101 = 100.
  const auto bought = flat.evaluate(offer({certain("101"), "1", "101", "sell"}), input());
  ASSERT_TRUE(bought);
  EXPECT_EQ(bought->premium_usd.to_string(), "100.000000");
  // Worth 101 but the contract pays at most 50: both fair values are capped.
  const auto capped = flat.evaluate(offer({certain("101"), "1", "50", "sell"}), input());
  ASSERT_TRUE(capped);
  // The cap applies to the fair values before the fee factor, so the premium below starts from 50
  // and not from 101.
  EXPECT_EQ(capped->fair_low_usd.to_string(), "50.000000");
  EXPECT_EQ(capped->fair_high_usd.to_string(), "50.000000");
  EXPECT_EQ(capped->premium_usd.to_string(), "49.504950");  // floor(50,000,000·100/101)
}

TEST(Evaluate, WithoutAStaleBandAndWithAnEarlyWindow) {
  const Compiled unbanded = compiled(policy_text(kAllRules, "null"));
  OfferFields o{kCallSpread + "," + kEthAbove, "2.5", "312.5"};
  // Nine seconds is shorter than the quote validity of 15, so the window end becomes the limit on
  // valid_until.
  o.window = kNow + 9000;
  const auto candidate = unbanded.evaluate(offer(o), input());
  ASSERT_TRUE(candidate);
  // A null move limit means no bands at all, rather than bands with an empty limit; the candidate
  // itself is still produced.
  EXPECT_TRUE(candidate->bands.empty());
  EXPECT_EQ(candidate->valid_until, kNow + 9000);
}

}  // namespace
}  // namespace agent::rfq::policy::evaluate
