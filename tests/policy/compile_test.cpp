/*
 * Exercises the policy compiler by breaking one valid policy at a time and checking which error
 * comes back. Most checks are table rows: a helper builds a fresh valid policy, the row's lambda
 * edits it, and the compile result is compared with the expected error, or with success when the
 * row names none. Many rows sit exactly on a limit or one step past it, and some break two rules
 * at once to pin the order of the checks. Later tests look at the compiled output itself, at
 * parsing from text, and at the matrix, strike and identifier helpers used on their own.
 */
#include "agent/rfq/policy/compile.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "policy/error_of.hpp"

namespace agent::rfq::policy {
namespace {

using decimal::Rational;
using exchange::custom::BlockKind;

// Several of these errors share a rule name and differ only in the detail text, for example the
// five under "correlation". A comparison of the rule alone would therefore not show which check
// fired. The texts have to match the compiler's messages, so rewording one there means changing it
// here too.
const Error kDecimal{"decimal", "Expected a bounded exact decimal string"};
const Error kBounds{"policy_bounds", "Declare 1–16 assets and 1–7 supported block rules"};
const Error kCoverage{"coverage",
                      "Coverage needs positive size/payout and a 15 minute–30 day horizon"};
const Error kFreshness{"freshness",
                       "Price age is at most 2000 ms, model age 1 second–1 day, and quote "
                       "validity at most 30 seconds"};
const Error kStaleBand{"stale_band", "Stale band must be 0–10000 basis points"};
const Error kAsset{"asset", "Invalid asset context or volatility grid"};
const Error kUnique{"asset", "Asset contexts must be unique"};
const Error kVolRange{"vol_range",
                      "Volatility must be positive and at most 10, with grid horizons 1 "
                      "minute–30 days"};
const Error kTotalVariance{"total_variance",
                           "Grid horizons must increase and total variance must not decrease"};
const Error kVolCoverage{"vol_coverage",
                         "Every volatility grid must cover the declared horizon; no extrapolation"};
const Error kPairs{"correlation",
                   "Explicitly declare every distinct asset pair; no implicit independence"};
const Error kUndeclared{"correlation", "Correlation asset is not declared"};
const Error kPairOnce{"correlation", "Declare each distinct pair once"};
const Error kRhoRange{"correlation", "Correlation must be between -1 and 1"};
const Error kPsd{"correlation_psd", "Correlation matrix must be positive semidefinite"};
const Error kJoint{"joint_coverage",
                   "Joint conditions require AI and cannot be declared as policy/v1 coverage"};
const Error kEdge{"edge", "Net edge must be 0–0.999 with unique block rules"};

// Both horizon constants are in milliseconds: 24 · 3600 · 1000 = 86,400,000 for a day.
constexpr std::uint64_t kDay = 86400000;
// Thirty days, the longest horizon accepted. The value does not fit in a signed 32-bit integer. It
// also appears as literal text in the expected "vol/…/2592000000" keys below.
constexpr std::uint64_t kMonth = 2592000000ULL;

// The default grid has two points, at 15 minutes and 30 days. Those are exactly the ends of the
// horizon range that the example policy covers, so moving either point inwards by 1 ms is enough
// to lose coverage.
Asset asset(std::string name, std::vector<VolPoint> vol = {{900000, "0.4"}, {kMonth, "0.4"}}) {
  return Asset{{std::move(name), "binance-usdm-perp", "usdm_perp_1m_candle_close_ending_at_T"},
               std::move(vol)};
}

// A valid policy over the given assets, every pair correlated with rho.
Program policy(const std::vector<std::string>& names, const std::string& rho = "0.5") {
  // Everything except assets and pairs comes from the format example, including its rules,
  // coverage and age limits. Its correlations are not cleared, so the helper relies on the example
  // having none; a leftover pair would upset the pair count.
  Program p = format_example();
  p.assets.clear();
  for (const auto& name : names) p.assets.push_back(asset(name));
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      // Each unordered pair is added once, in index order. For ABC, BCD, CDE this gives [0]
      // ABC/BCD, [1] ABC/CDE and [2] BCD/CDE, and the correlation rows below edit pairs by these
      // indexes.
      p.correlations.push_back({names[i], names[j], rho});
    }
  }
  return p;
}

// One table row: the change is applied to a valid policy, and the description is printed when the
// expectation fails, since all rows share the same assertion lines.
struct Case {
  std::string what;
  std::function<void(Program&)> change;
  std::optional<Error> error;  // none: compiles
};

void run(const std::vector<Case>& cases, const std::vector<std::string>& names = {"BTCUSDT"}) {
  for (const auto& c : cases) {
    // The policy is rebuilt for each row, so an edit cannot leak into the next one and the row
    // order does not matter.
    Program p = policy(names);
    c.change(p);
    const auto compiled = compile(p);
    if (c.error) {
      EXPECT_EQ(error_of(compiled), *c.error) << c.what;
    } else {
      // The streamed message is evaluated only when the expectation fails, so the error is read
      // only from a result that holds one.
      EXPECT_TRUE(compiled) << c.what << ": " << error_of(compiled).detail;
    }
  }
}

// Numeric limits are tried on both sides where possible, such as a price age of 1 against 0 and a
// validity of 30,000 against 30,001. A size that cannot be read or is negative reports the
// coverage error, while a stale band of "-1" or "5%" reports the decimal error; only a readable
// band above 10000 gets the stale band error.
TEST(CompileTest, CountsCoverageFreshnessAndStaleBand) {
  // The 17-asset row repeats one name and the 8-rule row appends a condition rule, yet both expect
  // the bounds error. This fixes the counts as checked before uniqueness and before the ban on
  // condition rules.
  run({
      {"the format example", [](Program&) {}, std::nullopt},
      {"no assets", [](Program& p) { p.assets.clear(); }, kBounds},
      {"17 assets", [](Program& p) { p.assets.resize(17, asset("X")); }, kBounds},
      {"no rules", [](Program& p) { p.rules.clear(); }, kBounds},
      {"8 rules", [](Program& p) { p.rules.push_back({BlockKind::condition, "0"}); }, kBounds},
      {"min horizon 899,999", [](Program& p) { p.coverage.min_horizon_ms = 899999; }, kCoverage},
      {"max horizon 30 days + 1 ms",
       [](Program& p) { p.coverage.max_horizon_ms = kMonth + 1; }, kCoverage},
      {"min above max",
       [](Program& p) {
         // Both values lie within 15 minutes to 30 days on their own, so only their order can
         // cause the failure.
         p.coverage.min_horizon_ms = kDay + 1;
         p.coverage.max_horizon_ms = kDay;
       },
       kCoverage},
      {"min equal to max", [](Program& p) { p.coverage.min_horizon_ms = kMonth; }, std::nullopt},
      {"size zero", [](Program& p) { p.coverage.max_size = "0.000"; }, kCoverage},
      {"size not a decimal", [](Program& p) { p.coverage.max_size = "two"; }, kCoverage},
      {"size negative", [](Program& p) { p.coverage.max_size = "-2"; }, kCoverage},
      {"payout zero", [](Program& p) { p.coverage.max_payout_usd = 0; }, kCoverage},
      {"price age 0", [](Program& p) { p.price_max_age_ms = 0; }, kFreshness},
      {"price age 2001", [](Program& p) { p.price_max_age_ms = 2001; }, kFreshness},
      {"price age 1", [](Program& p) { p.price_max_age_ms = 1; }, std::nullopt},
      {"model age 999", [](Program& p) { p.model_max_age_ms = 999; }, kFreshness},
      {"model age 86,400,001", [](Program& p) { p.model_max_age_ms = kDay + 1; }, kFreshness},
      {"model age 1000",
       [](Program& p) {
         // The price age of 2000 ms is deliberately larger than the model age of 1000 ms: each has
         // its own range, and neither limits the other.
         p.model_max_age_ms = 1000;
         p.price_max_age_ms = 2000;
       },
       std::nullopt},
      {"model age one day", [](Program& p) { p.model_max_age_ms = kDay; }, std::nullopt},
      {"validity 0", [](Program& p) { p.quote_validity_ms = 0; }, kFreshness},
      {"validity 30,001", [](Program& p) { p.quote_validity_ms = 30001; }, kFreshness},
      {"validity 30,000",
       [](Program& p) { p.quote_validity_ms = 30000; }, std::nullopt},
      {"stale band 10000", [](Program& p) { p.max_move_bps = "10000"; }, std::nullopt},
      {"stale band 0", [](Program& p) { p.max_move_bps = "0"; }, std::nullopt},
      {"stale band 10000.01", [](Program& p) { p.max_move_bps = "10000.01"; }, kStaleBand},
      {"stale band -1", [](Program& p) { p.max_move_bps = "-1"; }, kDecimal},
      {"stale band not a decimal", [](Program& p) { p.max_move_bps = "5%"; }, kDecimal},
      {"no stale band", [](Program& p) { p.max_move_bps.reset(); }, std::nullopt},
      {"the first failing check wins",
       [](Program& p) {
         // Three faults at once: size (coverage), validity (freshness) and a lower-case name
         // (asset). Getting the coverage error fixes it as the earliest of the three checks.
         p.coverage.max_size = "0";
         p.quote_validity_ms = 0;
         p.assets[0].context.asset = "btc";
       },
       kCoverage},
  });
}

// Rows cover the length limits of the context strings, the size of the grid, and then its
// contents. Only the asset name must be non-empty; source and settlement may be empty and are
// limited to 64 and 128 bytes. A grid may start before the covered minimum, as the one-minute
// point shows, but not before one minute.
TEST(CompileTest, AssetsAndVolatilityGrids) {
  // The longest name allowed. The lambdas that use it capture it by reference, which works because
  // the table is run before this variable goes out of scope.
  const std::string name64(64, 'A');
  run({
      {"lower-case name", [](Program& p) { p.assets[0].context.asset = "btcusdt"; }, kAsset},
      {"64-byte name", [&](Program& p) { p.assets[0].context.asset = name64; }, std::nullopt},
      {"65-byte name", [&](Program& p) { p.assets[0].context.asset = name64 + "A"; }, kAsset},
      {"empty name", [](Program& p) { p.assets[0].context.asset = ""; }, kAsset},
      {"empty source and settlement",
       [](Program& p) {
         p.assets[0].context.source = "";
         p.assets[0].context.settlement = "";
       },
       std::nullopt},
      {"65-byte source", [](Program& p) { p.assets[0].context.source.assign(65, 's'); }, kAsset},
      {"64-byte source", [](Program& p) { p.assets[0].context.source.assign(64, 's'); },
       std::nullopt},
      {"129-byte settlement",
       [](Program& p) { p.assets[0].context.settlement.assign(129, 's'); }, kAsset},
      {"128-byte settlement",
       [](Program& p) { p.assets[0].context.settlement.assign(128, 's'); }, std::nullopt},
      {"empty grid", [](Program& p) { p.assets[0].vol.clear(); }, kAsset},
      {"17 grid points",
       [](Program& p) {
         p.assets[0].vol.clear();
         // These 17 points end at 900,016 ms and so also fall short of the 30-day coverage. The
         // expected asset error shows that the point count is checked first.
         for (std::uint64_t i = 0; i < 17; ++i) p.assets[0].vol.push_back({900000 + i, "0.4"});
       },
       kAsset},
      {"16 grid points",
       [](Program& p) {
         p.assets[0].vol.clear();
         // Fifteen points 1 ms apart, from 900,000 to 900,014, leave room for a sixteenth at 30
         // days, so the grid is full and still covers the horizon.
         for (std::uint64_t i = 0; i < 15; ++i) p.assets[0].vol.push_back({900000 + i, "0.4"});
         p.assets[0].vol.push_back({kMonth, "0.4"});
       },
       std::nullopt},
      {"a second asset of the same name",
       [](Program& p) {
         p.assets.push_back(asset("BTCUSDT"));
         // A different source does not make the asset distinct; the name alone must be unique. The
         // new asset also has no declared pair, so uniqueness is checked before the correlations.
         p.assets[1].context.source = "binance-spot";
       },
       kUnique},
      {"sigma exactly 10", [](Program& p) { p.assets[0].vol[1].sigma = "10"; }, std::nullopt},
      {"sigma 10.0000001", [](Program& p) { p.assets[0].vol[1].sigma = "10.0000001"; }, kVolRange},
      {"sigma zero", [](Program& p) { p.assets[0].vol[0].sigma = "0"; }, kDecimal},
      {"sigma not a decimal", [](Program& p) { p.assets[0].vol[0].sigma = "40%"; }, kDecimal},
      {"sigma tiny but positive",
       [](Program& p) { p.assets[0].vol[0].sigma = "0.000000000000000000000000000001"; },
       std::nullopt},
      {"a point at 59,999 ms",
       [](Program& p) { p.assets[0].vol.insert(p.assets[0].vol.begin(), {59999, "0.4"}); },
       kVolRange},
      {"a point at one minute",
       [](Program& p) { p.assets[0].vol.insert(p.assets[0].vol.begin(), {60000, "0.4"}); },
       std::nullopt},
      {"a point beyond 30 days", [](Program& p) { p.assets[0].vol.push_back({kMonth + 1, "0.4"}); },
       kVolRange},
      {"two points at one horizon",
       [](Program& p) { p.assets[0].vol.insert(p.assets[0].vol.begin(), {900000, "0.4"}); },
       kTotalVariance},
      {"horizons out of order",
       [](Program& p) { std::swap(p.assets[0].vol[0], p.assets[0].vol[1]); }, kTotalVariance},
      {"lower sigma, higher total variance",
       [](Program& p) { p.assets[0].vol[1].sigma = "0.1"; }, std::nullopt},
      {"lower total variance",
       [](Program& p) {
         // Total variance grows with sigma² · time. In days, the second point gives 0.4² · 1 =
         // 0.16 and the third 0.28² · 2 = 0.1568, a small drop that must be refused. By contrast,
         // the row above lowers sigma to 0.1 at 30 days and passes, because 0.1² · 30 = 0.3 is
         // still far above the 15-minute value.
         p.assets[0].vol = {{900000, "0.4"}, {kDay, "0.4"}, {2 * kDay, "0.28"}, {kMonth, "1"}};
       },
       kTotalVariance},
      {"first horizon after the covered minimum",
       [](Program& p) { p.assets[0].vol[0].horizon_ms = 900001; }, kVolCoverage},
      {"last horizon before the covered maximum",
       [](Program& p) { p.assets[0].vol[1].horizon_ms = kMonth - 1; }, kVolCoverage},
      {"a grid failure comes before the grid's coverage",
       [](Program& p) {
         // The late first horizon alone would give the coverage error, as an earlier row shows.
         // The unreadable sigma sits in the second point, so the whole grid is read before its
         // coverage is judged.
         p.assets[0].vol[0].horizon_ms = 900001;
         p.assets[0].vol[1].sigma = "x";
       },
       kDecimal},
  });
}

// The number of pairs must be exactly n(n-1)/2, which is 0 for one asset and 3 for three. That
// count is checked before the pairs themselves: a lone BTCUSDT/BTCUSDT entry reports the count
// error, not the distinct-pair error.
TEST(CompileTest, CorrelationsAndRules) {
  run({
      {"one asset, one correlation",
       [](Program& p) { p.correlations.push_back({"BTCUSDT", "BTCUSDT", "1"}); }, kPairs},
      {"a condition rule alone",
       [](Program& p) { p.rules = {{BlockKind::condition, "0.01"}}; }, kJoint},
      {"edge 0.999", [](Program& p) { p.rules[0].net_edge = "0.999"; }, std::nullopt},
      {"edge 0", [](Program& p) { p.rules[0].net_edge = "0.000"; }, std::nullopt},
      {"edge 0.9991", [](Program& p) { p.rules[0].net_edge = "0.9991"; }, kEdge},
      {"edge negative", [](Program& p) { p.rules[0].net_edge = "-0.01"; }, kDecimal},
      {"two digital rules",
       [](Program& p) {
         // Cuts the rules down to two and turns the second into a digital one. The clash depends
         // on the example's first rule being digital as well.
         p.rules.resize(2);
         p.rules[1].block_kind = BlockKind::digital;
       },
       kEdge},
  });
  // Three assets are the smallest set where each correlation can be in range while the matrix as a
  // whole is impossible. Rows that replace a pair instead of adding one keep the count at 3, so
  // they get past the count check and reach the duplicate, undeclared and range checks. The "abc"
  // row shows that names are matched with case.
  const std::vector<std::string> three = {"ABC", "BCD", "CDE"};
  run(
      {
          {"three assets, every pair", [](Program&) {}, std::nullopt},
          {"a pair missing", [](Program& p) { p.correlations.pop_back(); }, kPairs},
          {"a pair too many",
           [](Program& p) { p.correlations.push_back(p.correlations[0]); }, kPairs},
          {"a pair declared twice, once reversed",
           [](Program& p) { p.correlations[2] = {"BCD", "ABC", "0.5"}; }, kPairOnce},
          {"an asset paired with itself",
           [](Program& p) { p.correlations[2] = {"CDE", "CDE", "1"}; }, kPairOnce},
          {"an undeclared left asset",
           [](Program& p) { p.correlations[1].left = "XYZ"; }, kUndeclared},
          {"an undeclared right asset",
           [](Program& p) { p.correlations[1].right = "abc"; }, kUndeclared},
          {"rho 1.5", [](Program& p) { p.correlations[0].rho = "1.5"; }, kRhoRange},
          {"rho -1.0000001", [](Program& p) { p.correlations[0].rho = "-1.0000001"; }, kRhoRange},
          {"rho not a decimal", [](Program& p) { p.correlations[0].rho = "high"; }, kDecimal},
          {"rho 1, 1, -1",
           [](Program& p) {
             // ABC moves exactly with both BCD and CDE, yet those two are declared opposite. The
             // determinant is 1 + 2 · (1 · 1 · -1) - 3 = -4, so the matrix is not positive
             // semidefinite.
             p.correlations[0].rho = "1";
             p.correlations[1].rho = "1";
             p.correlations[2].rho = "-1";
           },
           kPsd},
          {"rho 1 for every pair",
           [](Program& p) {
             for (auto& c : p.correlations) c.rho = "1";
           },
           std::nullopt},
          {"rho -0.5 for every pair (singular)",
           [](Program& p) {
             // With one rho for all three pairs, the smallest eigenvalue is 1 + 2 · rho when rho
             // is negative. At -0.5 it is exactly 0, which is still semidefinite and must pass.
             for (auto& c : p.correlations) c.rho = "-0.5";
           },
           std::nullopt},
          {"rho -0.5000001 for every pair",
           [](Program& p) {
             // Here 1 + 2 · rho = -0.0000002. A check with a loose tolerance would let this
             // through.
             for (auto& c : p.correlations) c.rho = "-0.5000001";
           },
           kPsd},
      },
      three);
}

// Follows one policy into the compiled fields: grids as doubles, edges and parameters as exact
// rationals, and a shape text in which the numbers are blanked out.
TEST(CompileTest, DerivesGridsEdgesParametersAndShape) {
  Program p = policy({"ZED", "ABC"});
  // The pair is declared with ZED on the left, against alphabetical order, so that the
  // expectations can tell sorted keys from the declared order.
  p.correlations = {{"ZED", "ABC", "-0.25"}};
  p.assets[0].vol = {{900000, "0.40"}, {kDay, "0.5"}, {kMonth, "0.45"}};
  p.rules = {{BlockKind::condor, "0.02"}, {BlockKind::digital, "0.015"}};
  const auto compiled = compile(p);
  ASSERT_TRUE(compiled) << error_of(compiled).detail;

  // Total variance is time in years of 365 days (31,536,000 seconds) times sigma². The grids are
  // compared for equality with no tolerance, so the grouping of the operations matters: regrouping
  // them could change the last bit.
  const auto w = [](double ms, double sigma) { return ((ms / 1000.0) / 31536000.0) * (sigma * sigma); };
  ASSERT_EQ(compiled->variance_grids.size(), 2u);
  EXPECT_EQ(compiled->variance_grids.at("ZED"),
            (kernel::Grid{{900000, w(900000, 0.4)},
                          {kDay, w(86400000.0, 0.5)},
                          {kMonth, w(2592000000.0, 0.45)}}));
  // Edges are keyed by block kind and kept as reduced fractions: "0.02" becomes 1/50 and "0.015"
  // becomes 3/200.
  EXPECT_EQ(compiled->net_edges,
            (std::map<std::string, Rational>{{"condor", Rational(1, 50)},
                                             {"digital", Rational(3, 200)}}));
  // One entry for each edge, pair and grid point. The rho key puts the names in alphabetical
  // order, ABC before ZED, although the policy declares them the other way round. ABC uses the
  // helper's default grid, hence its two points of 2/5.
  EXPECT_EQ(compiled->parameter_values,
            (std::map<std::string, Rational>{
                {"edge/condor", Rational(1, 50)},
                {"edge/digital", Rational(3, 200)},
                {"rho/ABC/ZED", Rational(-1, 4)},
                {"vol/ABC/2592000000", Rational(2, 5)},
                {"vol/ABC/900000", Rational(2, 5)},
                {"vol/ZED/2592000000", Rational(9, 20)},
                {"vol/ZED/86400000", Rational(1, 2)},
                {"vol/ZED/900000", Rational(2, 5)},
            }));
  EXPECT_EQ(compiled->program, p);
  // The shape keeps horizons, names and block kinds but writes "0" for each sigma, rho and edge.
  // The one-day horizon exists only in ZED's grid, so this fragment must come from its middle
  // point.
  EXPECT_NE(compiled->shape.find("{\"horizonMs\":86400000,\"sigma\":\"0\"}"), std::string::npos);
  // Unlike the parameter key, the shape keeps left and right as declared.
  EXPECT_NE(compiled->shape.find("{\"left\":\"ZED\",\"right\":\"ABC\",\"rho\":\"0\"}"),
            std::string::npos);
  EXPECT_NE(compiled->shape.find("{\"blockKind\":\"condor\",\"netEdge\":\"0\"}"),
            std::string::npos);

  // "0.40" and "0.4" differ only in spelling: same shape and values, different documents.
  Program respelled = p;
  respelled.assets[0].vol[0].sigma = "0.4";
  const auto other = compile(respelled);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->shape, compiled->shape);
  EXPECT_EQ(other->parameter_values, compiled->parameter_values);
  // The compiled program keeps the original text of its decimals, so the two spellings remain
  // distinguishable in the serialized document.
  EXPECT_NE(to_compact(other->program), to_compact(compiled->program));

  // Another number changes the values, not the shape; another horizon changes the shape.
  respelled.rules[0].net_edge = "0.03";
  EXPECT_EQ(compile(respelled)->shape, compiled->shape);
  // One millisecond is enough, because horizons are part of the shape and not among the blanked
  // values.
  respelled.assets[0].vol[1].horizon_ms = kDay + 1;
  EXPECT_NE(compile(respelled)->shape, compiled->shape);
}

TEST(CompileTest, SigmaBecomesItsNearestDouble) {
  // 1/2 + 3·2^-54 lies exactly halfway between 1/2 + 2^-53 (odd) and 1/2 + 2^-52 (even): the
  // nearest double is the even one, where a truncating conversion would give the odd one.
  Program p = format_example();
  p.assets[0].vol[0].sigma = "0.500000000000000166533453693773481063544750213623046875";
  const auto compiled = compile(p);
  ASSERT_TRUE(compiled);
  const double sigma = 0.5 + 0x1p-52;
  // The sigma expected here is the even neighbour, 1/2 + 2^-52, and the formula repeats the
  // grouping used for the grids above so that exact equality is meaningful.
  EXPECT_EQ(compiled->variance_grids.at("BTCUSDT")[0].total_variance,
            ((900000.0 / 1000.0) / 31536000.0) * (sigma * sigma));
  // Confirms that the two candidate sigmas still give different variances after squaring and
  // scaling; otherwise the check above could not tell the rounding modes apart.
  EXPECT_NE(compiled->variance_grids.at("BTCUSDT")[0].total_variance,
            ((900000.0 / 1000.0) / 31536000.0) * ((0.5 + 0x1p-53) * (0.5 + 0x1p-53)));
  // The parameter keeps the exact decimal, 1/2 + 3/2^54, and not the rounded double used in the
  // grid. The shift is done on a big integer, so the result does not depend on the width of int.
  EXPECT_EQ(compiled->parameter_values.at("vol/BTCUSDT/900000"),
            Rational(1, 2) + Rational(3) / Rational(mpz_class(1) << 54));
}

TEST(CompileTest, ParseReadsThenCompiles) {
  EXPECT_TRUE(parse(format_example_text()));
  // 32,769 blanks are refused for their length, not as unreadable text. Only the rule name is
  // compared in this line and the next.
  EXPECT_EQ(error_of(parse(std::string(32769, ' '))).rule, "policy_size");
  EXPECT_EQ(error_of(parse("{}")).rule, "policy_schema");
  Program p = format_example();
  // A condition rule is added and the first rule dropped, which keeps the count within its limit.
  // The policy survives serializing and reading, so the error must come from the compile step
  // behind the parser.
  p.rules.push_back({BlockKind::condition, "0"});
  p.rules.erase(p.rules.begin());
  EXPECT_EQ(error_of(parse(to_compact(p))), kJoint);
}

// Calls the matrix check directly with rationals, including matrices that a policy could not
// declare, such as a zero or negative diagonal. A zero pivot is acceptable only if the entries
// below it are zero too: {{0, 1}, {1, 1}} has determinant -1. In the last row the final pivot is
// about -2 · 10^-12, which has to be refused just as a large negative one would be.
TEST(CompileTest, PsdIsExact) {
  // Fractions are written in lowest terms because GMP does not reduce a rational it reads from
  // text.
  const auto r = [](const char* text) { return Rational(text); };
  const struct {
    std::string what;
    Matrix m;
    bool passes;
  } cases[] = {
      {"empty", {}, true},
      {"one", {{r("1")}}, true},
      {"perfect correlation", {{r("1"), r("1")}, {r("1"), r("1")}}, true},
      {"beyond perfect", {{r("1"), r("10000001/10000000")}, {r("10000001/10000000"), r("1")}},
       false},
      {"zero pivot with a nonzero entry below", {{r("0"), r("1")}, {r("1"), r("1")}}, false},
      {"zero pivot with zeros below", {{r("0"), r("0")}, {r("0"), r("1")}}, true},
      {"negative diagonal", {{r("-1")}}, false},
      {"singular three",
       {{r("1"), r("-1/2"), r("-1/2")}, {r("-1/2"), r("1"), r("-1/2")}, {r("-1/2"), r("-1/2"), r("1")}},
       true},
      {"a hair past singular",
       {{r("1"), r("-1/2"), r("-1/2")},
        {r("-1/2"), r("1"), r("-500000000001/1000000000000")},
        {r("-1/2"), r("-500000000001/1000000000000"), r("1")}},
       false},
  };
  for (const auto& c : cases) {
    const auto result = psd(c.m);
    EXPECT_EQ(result.has_value(), c.passes) << c.what;
    if (!c.passes) {
      EXPECT_EQ(error_of(result), kPsd) << c.what;
    }
  }
}

// Both helpers answer with a plain bool, so unreadable, zero or negative input gives false instead
// of an error.
TEST(CompileTest, StrikeOnGridAndIdentifier) {
  EXPECT_TRUE(strike_on_grid("100.05", "0.01"));
  EXPECT_FALSE(strike_on_grid("100.005", "0.01"));
  // Zero is a multiple of any tick, but a strike must also be positive.
  EXPECT_FALSE(strike_on_grid("0", "0.01"));
  EXPECT_FALSE(strike_on_grid("100", "0"));
  EXPECT_FALSE(strike_on_grid("100", "tick"));
  EXPECT_FALSE(strike_on_grid("-100", "0.01"));
  EXPECT_TRUE(strike_on_grid("0.9", "0.3"));
  EXPECT_FALSE(strike_on_grid("1", "0.3"));
  EXPECT_TRUE(strike_on_grid("0100.0500", "0.0100"));

  EXPECT_TRUE(identifier("BTCUSDT"));
  EXPECT_TRUE(identifier("BTC-USD_1"));
  EXPECT_TRUE(identifier(std::string(64, 'Z')));
  EXPECT_FALSE(identifier(std::string(65, 'Z')));
  EXPECT_FALSE(identifier(""));
  EXPECT_FALSE(identifier("btcusdt"));
  EXPECT_FALSE(identifier("BTC USDT"));
  EXPECT_FALSE(identifier("BTC/USDT"));
  // An accented capital letter in UTF-8: both leading bytes are outside ASCII, so being upper case
  // is not enough.
  EXPECT_FALSE(identifier("\xC3\x89TH"));
}

}  // namespace
}  // namespace agent::rfq::policy
