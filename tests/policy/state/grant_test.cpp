/*
 * Checks the grant that lets policy numbers be recalibrated automatically within reviewed bounds.
 * grant_for reads an envelope and binds it to the active revision, which becomes the anchor. A
 * proposal is then tested by within against bounds and step widths and by rate_allows against the
 * update history, which note_automatic_update extends. check_grant tests a stored grant against
 * the revision now active, and record makes a numbered revision from a compiled policy. The audit
 * list and the JSON forms are checked as well.
 */
#include "agent/rfq/policy/state/grant.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/json/json.hpp"

namespace agent::rfq::policy::state {
namespace {

constexpr std::int64_t kAsOf = 1767224400000;
constexpr std::int64_t kHour = 3600000;

// Rule violations are expected to give the bounds error. Malformed numbers, and a step of zero,
// give the decimal reader's error instead.
const Error kBounds = bounds_error();
const Error kDecimal = decimal::decimal_error();

// The example policy: BTCUSDT at 0.4 at both grid points, every rule at a net edge of 0.01.
Revision active(std::uint64_t version = 5) { return {version, format_example(), kAsOf}; }

// Maps paths such as vol/BTCUSDT/900000 to their exact values. These are the numbers from which
// step widths are measured.
Values values_of(const Program& program) { return compile(program)->parameter_values; }

// The defaults fit the example's volatility of 0.4: it lies between 0.3 and 0.6, and one update
// may move it by 0.05.
struct Bound {
  std::string path = "vol/BTCUSDT/900000";
  std::string minimum = "0.3";
  std::string maximum = "0.6";
  std::string max_step = "0.05";
};

// The text is put together by hand, so that a case can insert numbers and paths that are
// malformed. Nothing is escaped, so the fields must not contain quotes.
std::string bound_json(const Bound& b) {
  return R"({"path":")" + b.path + R"(","minimum":")" + b.minimum + R"(","maximum":")" +
         b.maximum + R"(","maxStep":")" + b.max_step + R"("})";
}

struct EnvelopeFields {
  std::string version = "recalibration/v1";
  std::uint64_t anchor = 5;
  std::uint64_t min_interval = 60000;
  std::uint64_t per_hour = 2;
  // Only two of the example's numbers are listed, the volatility at the first grid point and the
  // digital edge. The remaining ones may not move at all under this envelope.
  std::vector<Bound> bounds = {Bound{}, Bound{"edge/digital", "0", "0.05", "0.01"}};
};

std::string envelope_text(const EnvelopeFields& e) {
  std::string params;
  for (const Bound& b : e.bounds) params += (params.empty() ? "" : ",") + bound_json(b);
  return R"({"version":")" + e.version + R"(","anchorPolicyVersion":)" + std::to_string(e.anchor) +
         R"(,"enabled":true,"minIntervalMs":)" + std::to_string(e.min_interval) +
         R"(,"maxUpdatesPerHour":)" + std::to_string(e.per_hour) + R"(,"parameters":[)" + params +
         "]}";
}

// The envelope is bound to active(), so its anchor has to be 5 for the grant to be made.
Grant grant(const EnvelopeFields& e = {}) {
  auto g = grant_for(envelope_text(e), active());
  if (!g) ADD_FAILURE() << g.error().rule << ": " << g.error().detail;
  return std::move(*g);
}

TEST(Envelope, SettingBoundsChecksEveryRuleInOrder) {
  // The pairs of neighbouring values fix the edges: intervals from 60,000 to 86,400,000 ms and 1
  // to 60 updates an hour, ends included. A step may be as wide as its range, so 0.3 passes for
  // 0.3 to 0.6 and 0.31 does not. The reviewed value 0.4 must lie inside the range, which is why a
  // minimum of 0.41 or a maximum of 0.39 is refused.
  const struct {
    const char* name;
    std::function<void(EnvelopeFields&)> change;
    std::optional<Error> expected;
  } cases[] = {
      {"valid", [](EnvelopeFields&) {}, std::nullopt},
      {"another anchor", [](EnvelopeFields& e) { e.anchor = 4; }, kBounds},
      {"interval 59,999", [](EnvelopeFields& e) { e.min_interval = 59999; }, kBounds},
      {"interval 60,000", [](EnvelopeFields& e) { e.min_interval = 60000; }, std::nullopt},
      {"interval 86,400,000", [](EnvelopeFields& e) { e.min_interval = 86400000; }, std::nullopt},
      {"interval 86,400,001", [](EnvelopeFields& e) { e.min_interval = 86400001; }, kBounds},
      {"no updates", [](EnvelopeFields& e) { e.per_hour = 0; }, kBounds},
      {"61 an hour", [](EnvelopeFields& e) { e.per_hour = 61; }, kBounds},
      {"60 an hour", [](EnvelopeFields& e) { e.per_hour = 60; }, std::nullopt},
      {"no parameters", [](EnvelopeFields& e) { e.bounds.clear(); }, kBounds},
      {"401 parameters", [](EnvelopeFields& e) { e.bounds.assign(401, Bound{}); }, kBounds},
      {"unknown path", [](EnvelopeFields& e) { e.bounds[0].path = "vol/BTCUSDT/1"; }, kBounds},
      {"path twice", [](EnvelopeFields& e) { e.bounds[1] = e.bounds[0]; }, kBounds},
      {"minimum above maximum", [](EnvelopeFields& e) { e.bounds[0].minimum = "0.7"; }, kBounds},
      {"reviewed value below", [](EnvelopeFields& e) { e.bounds[0].minimum = "0.41"; }, kBounds},
      {"reviewed value above", [](EnvelopeFields& e) { e.bounds[0].maximum = "0.39"; }, kBounds},
      {"step wider than the range", [](EnvelopeFields& e) { e.bounds[0].max_step = "0.31"; },
       kBounds},
      {"step as wide as the range", [](EnvelopeFields& e) { e.bounds[0].max_step = "0.3"; },
       std::nullopt},
      {"zero step", [](EnvelopeFields& e) { e.bounds[0].max_step = "0"; }, kDecimal},
      {"malformed minimum", [](EnvelopeFields& e) { e.bounds[1].minimum = "+0"; }, kDecimal},
      // A reader error comes before the repeat is noticed.
      {"path twice, second malformed",
       [](EnvelopeFields& e) {
         e.bounds[1] = e.bounds[0];
         e.bounds[1].maximum = "1e3";
       },
       kDecimal},
      {"version text", [](EnvelopeFields& e) { e.version = "recalibration/v2"; }, kBounds},
  };
  for (const auto& c : cases) {
    EnvelopeFields fields;
    c.change(fields);
    const auto result = grant_for(envelope_text(fields), active());
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().detail;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    }
  }
}

TEST(Envelope, TheTextMustBeTheClosedDocument) {
  const std::string good = envelope_text({});
  const auto set = grant_for(good, active());
  ASSERT_TRUE(set);
  // The whole active revision is stored as the anchor, not just its number. A new grant starts
  // without any update history.
  EXPECT_EQ(set->anchor, active());
  EXPECT_TRUE(set->applied_at.empty());
  EXPECT_TRUE(set->envelope.enabled);

  std::string missing_enabled = good;
  // The 15 characters are the whole member, including its comma, so the text stays valid JSON and
  // lacks just the key.
  missing_enabled.erase(missing_enabled.find(R"("enabled":true,)"), 15);
  std::string extra = good;
  extra.insert(1, R"("note":"x",)");
  std::string number = good;
  // The first "0.05" is the step of the first bound. Without its quotes it becomes a JSON number,
  // which the closed document does not allow.
  number.replace(number.find(R"("0.05")"), 6, "0.05");
  std::string disabled = good;
  disabled.replace(disabled.find("true"), 4, "false");
  // The last text is the good one followed by 32,768 spaces. It is still valid JSON and is refused
  // for its length.
  for (const std::string& text : {missing_enabled, extra, number, std::string("[]"),
                                  good + std::string(32768, ' ')}) {
    EXPECT_EQ(grant_for(text, active()).error(), kBounds) << text.substr(0, 200);
  }
  EXPECT_EQ(grant_for(good, std::nullopt).error(), kBounds);  // nothing reviewed to bind
  EXPECT_FALSE(grant_for(disabled, active())->envelope.enabled);  // kept as given

  // An active program that no longer compiles passes its own error on.
  Revision broken = active();
  broken.program.quote_validity_ms = 0;
  EXPECT_EQ(grant_for(good, broken).error().rule, "freshness");
}

TEST(Envelope, BoundsJsonIsTheIndentedEnvelope) {
  EXPECT_EQ(bounds_json(std::nullopt), std::nullopt);
  // The fields not named here keep their defaults, so the expected text shows version 5 and an
  // interval of 60,000 ms.
  EXPECT_EQ(bounds_json(grant(EnvelopeFields{.bounds = {Bound{}}})).value(),
            "{\n"
            "  \"version\": \"recalibration/v1\",\n"
            "  \"anchorPolicyVersion\": 5,\n"
            "  \"enabled\": true,\n"
            "  \"minIntervalMs\": 60000,\n"
            "  \"maxUpdatesPerHour\": 2,\n"
            "  \"parameters\": [\n"
            "    {\n"
            "      \"path\": \"vol/BTCUSDT/900000\",\n"
            "      \"minimum\": \"0.3\",\n"
            "      \"maximum\": \"0.6\",\n"
            "      \"maxStep\": \"0.05\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// The example policy with some numbers changed.
Compiled proposal(std::function<void(Program&)> change) {
  Program p = format_example();
  change(p);
  auto c = compile(std::move(p));
  if (!c) ADD_FAILURE() << c.error().detail;
  return std::move(*c);
}

TEST(Envelope, WithinBoundsAndSteps) {
  const Grant g = grant();
  const Values reviewed = values_of(format_example());
  // Both limits are inclusive: 0.4 to 0.45 and 0.01 to 0.02 are exactly one step, while 0.450001
  // is over. Numbers are compared by value, so "0.40" is no move. Any change to an unlisted number
  // or to the shape, such as a horizon or the validity, is outside however small it is.
  const struct {
    const char* name;
    std::function<void(Program&)> change;
    bool inside;
  } cases[] = {
      {"nothing moved", [](Program&) {}, true},
      {"listed numbers within bounds and steps",
       [](Program& p) {
         p.assets[0].vol[0].sigma = "0.45";
         p.rules[0].net_edge = "0.02";
       },
       true},
      {"same value written differently", [](Program& p) { p.assets[0].vol[0].sigma = "0.40"; },
       true},
      {"one step too far", [](Program& p) { p.assets[0].vol[0].sigma = "0.450001"; }, false},
      {"down to the minimum", [](Program& p) { p.rules[0].net_edge = "0"; }, true},
      {"an unlisted number", [](Program& p) { p.assets[0].vol[1].sigma = "0.41"; }, false},
      {"an unlisted edge", [](Program& p) { p.rules[1].net_edge = "0.011"; }, false},
      {"a horizon (shape)", [](Program& p) { p.assets[0].vol[0].horizon_ms = 800000; }, false},
      {"the validity (shape)", [](Program& p) { p.quote_validity_ms = 14000; }, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(within(g, proposal(c.change), reviewed, true).value(), c.inside) << c.name;
  }

  // Steps are measured from the policy in force, bounds from the anchor: from an active 0.55 the
  // maximum 0.6 is one step away, and inside; without the step check anything up to it is.
  Values moved = reviewed;
  moved["vol/BTCUSDT/900000"] = decimal::Rational(55, 100);
  const Compiled at_max = proposal([](Program& p) { p.assets[0].vol[0].sigma = "0.6"; });
  EXPECT_TRUE(within(g, at_max, moved, true).value());
  // Measured from the reviewed 0.4, the move to 0.6 is 0.2, four times the permitted step. With
  // the step check off, the same proposal passes because it sits on the maximum.
  EXPECT_FALSE(within(g, at_max, reviewed, true).value());
  EXPECT_TRUE(within(g, at_max, reviewed, false).value());
  const Compiled beyond = proposal([](Program& p) { p.assets[0].vol[0].sigma = "0.61"; });
  EXPECT_FALSE(within(g, beyond, moved, false).value());

  // An active policy without the path cannot measure a step.
  Values without = reviewed;
  without.erase("vol/BTCUSDT/900000");
  // This is reported as an error and not as a plain "outside", since the question cannot be
  // answered.
  EXPECT_EQ(within(g, at_max, without, true).error(), kBounds);
}

TEST(Envelope, RateTestAndItsHistory) {
  Grant g = grant(EnvelopeFields{.min_interval = 600000, .per_hour = 1});
  // The second argument is the time from which the minimum interval runs. Exactly 600,000 ms later
  // is enough, and 1 ms less is not.
  EXPECT_TRUE(rate_allows(g, kAsOf, kAsOf + 600000));
  EXPECT_FALSE(rate_allows(g, kAsOf, kAsOf + 599999));

  note_automatic_update(g, kAsOf + 600000);
  EXPECT_EQ(g.applied_at, std::vector<std::int64_t>{kAsOf + 600000});
  // The interval has long passed by now, so the refusal comes from the hourly count of 1. An
  // update stops counting exactly one hour after it was applied.
  EXPECT_FALSE(rate_allows(g, kAsOf, kAsOf + 600000 + kHour - 1));
  EXPECT_TRUE(rate_allows(g, kAsOf, kAsOf + 600000 + kHour));

  // Instants later than now still count; those an hour old go at the next update.
  g.applied_at = {INT64_MIN + 1, kAsOf + 10 * kHour};
  EXPECT_FALSE(rate_allows(g, kAsOf, kAsOf + kHour));
  note_automatic_update(g, kAsOf + 2 * kHour);
  // The old instant is gone and the new one stands at the end, so the history is not sorted by
  // time here.
  EXPECT_EQ(g.applied_at, (std::vector<std::int64_t>{kAsOf + 10 * kHour, kAsOf + 2 * kHour}));
}

TEST(Audit, KeepsTheLatestFifty) {
  std::vector<Audit> audit;
  // The 51st entry pushes out version 1, the oldest. Even versions are marked automatic, so the
  // last entry, 51, is not.
  for (std::uint64_t v = 1; v <= 51; ++v) append_audit(audit, {v, kAsOf + static_cast<std::int64_t>(v), v % 2 == 0});
  ASSERT_EQ(audit.size(), 50u);
  EXPECT_EQ(audit.front().version, 2u);
  EXPECT_EQ(audit.back(), (Audit{51, kAsOf + 51, false}));
  EXPECT_EQ(util::json::to_text(audit.back()), R"({"version":51,"at":1767224400051,"automatic":false})");
}

TEST(Grant, LoadCheck) {
  const Grant g = grant();
  EXPECT_TRUE(check_grant(g, active()));
  Revision later = active(9);
  later.as_of = kAsOf + 1;
  // The edge goes from 0.01 to 0.03, two steps of 0.01, and is still accepted: the load check
  // applies the bounds of 0 to 0.05 but not the step width, because several updates may lie
  // between anchor and active.
  later.program.rules[0].net_edge = "0.03";  // moved within the envelope
  EXPECT_TRUE(check_grant(g, later));

  // Each case spoils one part of a pair that otherwise passes. The active revision may not be
  // older than the anchor in number or in time. The history must hold positive, strictly
  // increasing instants, 60 at most. An anchor that no longer compiles passes on its own error, as
  // in grant_for.
  const struct {
    const char* name;
    std::function<void(Grant&, std::optional<Revision>&)> change;
    Error expected;
  } cases[] = {
      {"no active revision", [](Grant&, std::optional<Revision>& a) { a.reset(); }, kBounds},
      {"active older than the anchor", [](Grant&, std::optional<Revision>& a) { a->version = 4; },
       kBounds},
      {"active staged before the anchor",
       [](Grant&, std::optional<Revision>& a) { a->as_of = kAsOf - 1; }, kBounds},
      {"anchor number 0", [](Grant& g, std::optional<Revision>&) { g.anchor.version = 0; },
       kBounds},
      {"anchor number 2^53", [](Grant& g, std::optional<Revision>&) { g.anchor.version = kMaxRevision + 1; },
       kBounds},
      {"anchor instant 0", [](Grant& g, std::optional<Revision>&) { g.anchor.as_of = 0; }, kBounds},
      {"history not increasing",
       [](Grant& g, std::optional<Revision>&) { g.applied_at = {kAsOf + 2, kAsOf + 2}; }, kBounds},
      {"history of 61",
       [](Grant& g, std::optional<Revision>&) {
         for (std::int64_t i = 1; i <= 61; ++i) g.applied_at.push_back(kAsOf + i);
       },
       kBounds},
      {"history instant 0", [](Grant& g, std::optional<Revision>&) { g.applied_at = {0}; },
       kBounds},
      {"active outside its own envelope",
       [](Grant&, std::optional<Revision>& a) { a->program.rules[0].net_edge = "0.06"; }, kBounds},
      {"active of another shape",
       [](Grant&, std::optional<Revision>& a) { a->program.quote_validity_ms = 1000; }, kBounds},
      {"anchor no longer compiles",
       [](Grant& g, std::optional<Revision>&) { g.anchor.program.rules.clear(); },
       Error{"policy_bounds", "Declare 1–16 assets and 1–7 supported block rules"}},
      {"envelope not valid for the anchor",
       [](Grant& g, std::optional<Revision>&) { g.envelope.anchor_policy_version = 6; }, kBounds},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from reaching the next.
    Grant copy = g;
    std::optional<Revision> current = active();
    c.change(copy, current);
    const auto checked = check_grant(copy, current);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), c.expected) << c.name;
  }
  Grant sixty = g;
  // Sixty instants pass although this envelope allows two updates an hour, so the length of the
  // history is held to the fixed cap and not to the envelope's own rate.
  for (std::int64_t i = 1; i <= 60; ++i) sixty.applied_at.push_back(kAsOf + i);
  EXPECT_TRUE(check_grant(sixty, active()));
}

TEST(Grant, JsonRoundTripIsClosed) {
  Grant g = grant();
  g.applied_at = {kAsOf + 1};
  const std::string text = util::json::to_text(g);
  // rfind with position 0 matches only at the start, so this tests the prefix without searching
  // the whole text.
  EXPECT_EQ(text.rfind(R"({"envelope":{"version":"recalibration/v1",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"anchor":{"version":5,"program":{"version":"policy/v1",)"), std::string::npos);
  EXPECT_NE(text.find(R"(,"asOf":1767224400000},"appliedAt":[1767224400001]})"), std::string::npos);
  EXPECT_EQ(util::json::decode_text<Grant>(text).value(), g);
  std::string extra = text;
  // The extra member goes in just before the closing brace, which leaves valid JSON that only the
  // closed format can refuse.
  extra.insert(text.size() - 1, R"(,"x":1)");
  EXPECT_FALSE(util::json::decode_text<Grant>(extra));
}

TEST(Revision, NumbersAndInstantsInRange) {
  const Compiled c = *compile(format_example());
  // The smallest number and instant that are accepted are both 1. The upper end of the numbers,
  // kMaxRevision, is included.
  EXPECT_EQ(record(c, 1, 1).value(), (Revision{1, format_example(), 1}));
  EXPECT_TRUE(record(c, kMaxRevision, kAsOf));
  EXPECT_EQ(record(c, 0, kAsOf).error(), kBounds);
  EXPECT_EQ(record(c, kMaxRevision + 1, kAsOf).error(), kBounds);
  EXPECT_EQ(record(c, 1, 0).error(), kBounds);
  EXPECT_EQ(record(c, 1, -5).error(), kBounds);
}

}  // namespace
}  // namespace agent::rfq::policy::state
