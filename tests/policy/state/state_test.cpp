/*
 * Exercises the policy state as a small state machine: text is staged as a draft, a draft is
 * applied to become the active revision, and a grant on that revision lets later proposals go live
 * without review. Helpers build policy and envelope text, and `reviewed` gives the common starting
 * point of revision 1 active with a grant. Many tests copy the state before a call that must fail
 * and compare afterwards, since a refused call has to leave no trace. The last tests cover a state
 * that arrives from outside: `rebuild` checks its rules, and the JSON form must read back equal.
 */
#include "agent/rfq/policy/state/state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/json/json.hpp"

namespace agent::rfq::policy::state {
namespace {

// Base instant in milliseconds. `JsonForm` spells out both this value and kT + 10 as digits, so
// changing it means changing those strings too.
constexpr std::int64_t kT = 1767224400000;
// One hour in milliseconds, the span over which automatic updates are counted. It also exceeds the
// default 60000 ms interval, so a proposal at kT + kStateHour is never held back by the interval
// unless a case raises it.
constexpr std::int64_t kStateHour = 3600000;

// Errors are compared whole, so the message text is pinned here as well as the rule name.
const Error kIncrease{"policy_revision", "Policy revision must increase"};
const Error kReview{"policy_revision", "Review the exact current policy draft"};
const Error kStateBounds = bounds_error();

// The example policy (BTCUSDT at 0.4, every net edge 0.01), changed as asked, as compact text.
std::string text(std::function<void(Program&)> change = [](Program&) {}) {
  Program p = format_example();
  change(p);
  return to_compact(p);
}

// Rule 0 is the one that `diff` and the envelope call edge/digital. The pointer is captured as it
// stands, which is fine because `text` runs the change before it returns.
const auto kDigitalEdge = [](const char* edge) {
  return text([edge](Program& p) { p.rules[0].net_edge = edge; });
};

// An envelope on the active revision `anchor`: the digital edge may move within 0–0.05 by 0.01.
std::string envelope(std::uint64_t anchor, bool enabled = true, std::uint32_t per_hour = 2,
                     std::uint64_t interval = 60000) {
  // Only one path is listed, so a change to any other parameter falls outside the envelope
  // whatever its size.
  return R"({"version":"recalibration/v1","anchorPolicyVersion":)" + std::to_string(anchor) +
         R"(,"enabled":)" + (enabled ? "true" : "false") + R"(,"minIntervalMs":)" +
         std::to_string(interval) + R"(,"maxUpdatesPerHour":)" + std::to_string(per_hour) +
         R"(,"parameters":[{"path":"edge/digital","minimum":"0","maximum":"0.05","maxStep":"0.01"}]})";
}

// A state with revision 1 active (staged at kT) and a grant set on it.
State reviewed(std::function<std::string(std::uint64_t)> bounds = [](std::uint64_t a) {
  return envelope(a);
}) {
  // The checks are EXPECT because gtest's ASSERT macros can only be used in functions returning
  // void. Staging at kT and applying at kT + 10 keeps the two instants apart for the tests that
  // depend on which one is used.
  State s;
  EXPECT_TRUE(s.stage(text(), 1, kT));
  EXPECT_TRUE(s.apply(1, kT + 10));
  EXPECT_TRUE(s.set_bounds(bounds(1)));
  return s;
}

// The flags are, in order, automatic mode, stopped and publishing. Only this combination lets a
// proposal go live; the case table below flips each flag in turn.
constexpr RecalibrationPermit kAutomatic{true, false, true};

TEST(State, StagingNeedsAnIncreasingNumberAndAValidText) {
  State s;
  EXPECT_EQ(s.stage(text(), 0, kT).error(), kStateBounds);  // passes the increase check, not record
  EXPECT_EQ(s.stage(text(), 1, 0).error(), kStateBounds);
  EXPECT_EQ(s.stage(text(), kMaxRevision + 1, kT).error(), kStateBounds);
  // Three refusals in a row must leave the state equal to an untouched one.
  EXPECT_EQ(s, State{});

  // Numbers need not be consecutive: 4 is accepted as the first.
  ASSERT_TRUE(s.stage(text(), 4, kT));
  EXPECT_EQ(s.stage(text(), 4, kT).error(), kIncrease);  // equal to the draft's
  ASSERT_TRUE(s.apply(4, kT + 1));
  // Applying 4 removed the draft, so the comparison is now with the active revision's number.
  EXPECT_EQ(s.stage(text(), 3, kT).error(), kIncrease);  // below the active's
  ASSERT_TRUE(s.stage(text(), 5, kT + 2));
  EXPECT_EQ(s.draft->version, 5u);

  const State before = s;
  EXPECT_EQ(s.stage("{}", 6, kT).error().rule, "policy_schema");
  EXPECT_EQ(s.stage(kDigitalEdge("1"), 6, kT).error().rule, "edge");
  // Trailing spaces are valid JSON whitespace, so the text can be padded to exactly 32768 bytes
  // and still parse. It is staged on a copy, which keeps `s` equal to `before` for the last check.
  std::string padded = text();
  padded.append(32768 - padded.size(), ' ');
  EXPECT_TRUE(State(before).stage(padded, 6, kT));
  EXPECT_EQ(s.stage(padded + " ", 6, kT).error(),
            (Error{"policy_size", "Policy JSON exceeds 32768 bytes"}));
  EXPECT_EQ(s, before);
}

TEST(State, ApplyingActivatesTheExactDraft) {
  State s = reviewed();
  ASSERT_TRUE(s.bounds_json());
  // The new draft is staged at kT + 100 and applied at kT + 200: the revision keeps the first
  // instant and the audit entry records the second.
  ASSERT_TRUE(s.stage(kDigitalEdge("0.02"), 7, kT + 100));
  const State before = s;
  // The caller must name the draft it has seen. Naming 6 while 7 is pending fails, so a draft
  // replaced in the meantime can't be activated by mistake.
  EXPECT_EQ(s.apply(6, kT + 200).error(), kReview);
  EXPECT_EQ(s.apply(7, 0).error(), kStateBounds);
  EXPECT_EQ(s, before);

  ASSERT_TRUE(s.apply(7, kT + 200));
  EXPECT_EQ(s.active->version, 7u);
  EXPECT_EQ(s.active->as_of, kT + 100);  // the staging time
  EXPECT_EQ(s.audit.back(), (Audit{7, kT + 200, false}));
  EXPECT_FALSE(s.draft);
  EXPECT_EQ(s.bounds_json(), std::nullopt);  // the envelope went with the revision it bound
  EXPECT_EQ(s.apply(7, kT + 300).error(), kReview);  // no draft any more
}

TEST(State, AuditKeepsFiftyActivations) {
  State s;
  // The 51st activation pushes out the oldest entry, leaving versions 2 to 51. A full list of 50
  // must still pass `rebuild`, which refuses 51.
  for (std::uint64_t v = 1; v <= 51; ++v) {
    ASSERT_TRUE(s.stage(text(), v, kT));
    ASSERT_TRUE(s.apply(v, kT + static_cast<std::int64_t>(v)));
  }
  ASSERT_EQ(s.audit.size(), 50u);
  EXPECT_EQ(s.audit.front().version, 2u);
  EXPECT_TRUE(s.rebuild());
}

TEST(State, DiffLines) {
  State s;
  EXPECT_TRUE(s.diff().empty());
  ASSERT_TRUE(s.stage(text(), 1, kT));
  EXPECT_EQ(s.diff(), std::vector<std::string>{"New reviewed policy required"});
  ASSERT_TRUE(s.apply(1, kT));

  // Each case replaces the previous draft while revision 1 stays active, so every diff is against
  // the example policy. The second case sets the volatility first, yet the edge line comes first:
  // the order is that of the diff, not of the edits. Writing 0.4 as 0.40 is no change, because
  // values are compared as numbers.
  const struct {
    std::string draft;
    std::vector<std::string> lines;
  } cases[] = {
      {kDigitalEdge("0.02"), {"Changed edge/digital"}},
      {text([](Program& p) {
         p.assets[0].vol[1].sigma = "0.5";
         p.rules[6].net_edge = "0.02";
       }),
       {"Changed edge/capped_linear", "Changed vol/BTCUSDT/2592000000"}},
      {text([](Program& p) { p.assets[0].vol[0].sigma = "0.40"; }),
       {"No numeric parameter changes"}},
      {text([](Program& p) { p.price_max_age_ms = 1000; }),
       {"Model, contexts, grids, coverage or freshness changed; human review required"}},
  };
  std::uint64_t number = 2;
  for (const auto& c : cases) {
    ASSERT_TRUE(s.stage(c.draft, number++, kT));
    EXPECT_EQ(s.diff(), c.lines) << c.draft;
  }

  State broken = s;
  broken.draft->program.rules.clear();
  EXPECT_EQ(broken.diff(), std::vector<std::string>{"Invalid draft"});
  // Starting again from `s` restores a valid draft, so this time the active policy alone is at
  // fault.
  broken = s;
  broken.active->program.rules.clear();
  EXPECT_EQ(broken.diff(), std::vector<std::string>{"Invalid active policy"});
}

TEST(State, ProposalsStageUnlessARecalibrationFits) {
  {
    State s;  // nothing reviewed yet
    EXPECT_EQ(s.propose(text(), 1, kT, kAutomatic).value(), ProposeOutcome::staged);
    EXPECT_EQ(s.draft->as_of, kT);
  }
  State s = reviewed();
  ASSERT_TRUE(s.stage(kDigitalEdge("0.03"), 2, kT + 20));
  const State with_draft = s;
  // Equal in every value, also when a number is written differently: nothing changes.
  EXPECT_EQ(s.propose(text(), 3, kT + kStateHour, kAutomatic).value(), ProposeOutcome::unchanged);
  EXPECT_EQ(s.propose(text([](Program& p) { p.assets[0].vol[0].sigma = "0.40"; }), 3, kT + kStateHour,
                      kAutomatic)
                .value(),
            ProposeOutcome::unchanged);
  EXPECT_EQ(s, with_draft);
  // The text equals the active policy, yet number 2 is refused because the draft already has it:
  // the number is checked before the values are compared.
  EXPECT_EQ(s.propose(text(), 2, kT + kStateHour, kAutomatic).error(), kIncrease);

  // Moves the edge from 0.01 to 0.02, exactly the maxStep of 0.01, so the step limit is inclusive.
  const std::string nudged = kDigitalEdge("0.02");
  // Each later case breaks or stretches one condition of the first. The interval counts from the
  // active revision's staging time kT, not its activation at kT + 10: with 600000 ms required, kT
  // + 600000 is accepted although only 599990 ms have passed since activation.
  const struct {
    const char* name;
    std::string text;
    RecalibrationPermit permit;
    std::function<std::string(std::uint64_t)> bounds;
    std::int64_t now;
    ProposeOutcome outcome;
  } cases[] = {
      {"inside the envelope", nudged, kAutomatic, [](std::uint64_t a) { return envelope(a); },
       kT + kStateHour, ProposeOutcome::applied},
      {"not automatic mode", nudged, {false, false, true},
       [](std::uint64_t a) { return envelope(a); }, kT + kStateHour, ProposeOutcome::staged},
      {"stopped", nudged, {true, true, true}, [](std::uint64_t a) { return envelope(a); },
       kT + kStateHour, ProposeOutcome::staged},
      {"not publishing", nudged, {true, false, false},
       [](std::uint64_t a) { return envelope(a); }, kT + kStateHour, ProposeOutcome::staged},
      {"envelope disabled", nudged, kAutomatic,
       [](std::uint64_t a) { return envelope(a, false); }, kT + kStateHour, ProposeOutcome::staged},
      {"step too large", kDigitalEdge("0.03"), kAutomatic,
       [](std::uint64_t a) { return envelope(a); }, kT + kStateHour, ProposeOutcome::staged},
      {"a grid horizon moved",
       text([](Program& p) { p.assets[0].vol[0].horizon_ms = 800000; p.coverage.min_horizon_ms = 900000; }),
       kAutomatic, [](std::uint64_t a) { return envelope(a); }, kT + kStateHour,
       ProposeOutcome::staged},
      {"exactly the interval after the active revision", nudged, kAutomatic,
       [](std::uint64_t a) { return envelope(a, true, 2, 600000); }, kT + 600000,
       ProposeOutcome::applied},
      {"one millisecond before the interval", nudged, kAutomatic,
       [](std::uint64_t a) { return envelope(a, true, 2, 600000); }, kT + 599999,
       ProposeOutcome::staged},
  };
  for (const auto& c : cases) {
    State t = reviewed(c.bounds);
    // A pending draft shows what becomes of it: an applied proposal discards it and a staged one
    // replaces it. Its edge of 0.03 also shows that steps aren't measured from the draft, since
    // proposing 0.03 is still too large a step from the active 0.01.
    ASSERT_TRUE(t.stage(kDigitalEdge("0.03"), 2, kT + 20));
    EXPECT_EQ(t.propose(c.text, 3, c.now, c.permit).value(), c.outcome) << c.name;
    if (c.outcome == ProposeOutcome::applied) {
      EXPECT_EQ(t.active->version, 3u) << c.name;
      EXPECT_EQ(t.active->as_of, c.now);
      EXPECT_FALSE(t.draft);
      EXPECT_EQ(t.audit.back(), (Audit{3, c.now, true}));
      EXPECT_EQ(t.grant->applied_at, std::vector<std::int64_t>{c.now});
      EXPECT_EQ(t.grant->anchor.version, 1u);  // the grant stays bound to what was reviewed
      EXPECT_TRUE(t.rebuild());
    } else {
      // Falling back to review is a success, not an error: the active revision stays and the
      // proposal waits as draft 3.
      EXPECT_EQ(t.active->version, 1u) << c.name;
      EXPECT_EQ(t.draft->version, 3u) << c.name;
    }
  }
}

TEST(State, TheRateLimitsAutomaticUpdates) {
  State s = reviewed([](std::uint64_t a) { return envelope(a, true, 1); });
  ASSERT_EQ(s.propose(kDigitalEdge("0.02"), 2, kT + kStateHour, kAutomatic).value(),
            ProposeOutcome::applied);
  // The second within the hour waits for review; an hour after the first it counts no more.
  State later = s;
  EXPECT_EQ(later.propose(kDigitalEdge("0.03"), 3, kT + 2 * kStateHour - 1, kAutomatic).value(),
            ProposeOutcome::staged);
  // The edge is now 0.02 from the anchor's 0.01 but only 0.01 from the active 0.02, so steps are
  // measured from the active revision.
  EXPECT_EQ(s.propose(kDigitalEdge("0.03"), 3, kT + 2 * kStateHour, kAutomatic).value(),
            ProposeOutcome::applied);
  // The first update is exactly an hour old, so it is dropped from the list when the second is
  // recorded.
  EXPECT_EQ(s.grant->applied_at, std::vector<std::int64_t>{kT + 2 * kStateHour});
  // One reviewed activation and two automatic ones.
  EXPECT_EQ(s.audit.size(), 3u);
}

TEST(State, AnEnvelopeErrorFailsTheProposal) {
  State s = reviewed();
  // The active program is left intact, so the error can only come from compiling the anchor. It
  // must reach the caller instead of turning into a staged draft.
  s.grant->anchor.program.quote_validity_ms = 0;  // the anchor no longer compiles
  const State before = s;
  EXPECT_EQ(s.propose(kDigitalEdge("0.02"), 2, kT + kStateHour, kAutomatic).error().rule, "freshness");
  EXPECT_EQ(s, before);
}

TEST(State, SettingBoundsKeepsTheEarlierGrantOnFailure) {
  State s = reviewed();
  const auto grant = s.grant;
  // The envelope names revision 2 while revision 1 is active; an envelope is accepted only for the
  // active revision.
  EXPECT_EQ(s.set_bounds(envelope(2)).error(), kStateBounds);
  EXPECT_EQ(s.grant, grant);
  EXPECT_EQ(State().set_bounds(envelope(1)).error(), kStateBounds);  // nothing reviewed
}

TEST(State, RebuildChecksWhatWasLoaded) {
  EXPECT_TRUE(State().rebuild());
  EXPECT_TRUE(reviewed().rebuild());

  const struct {
    const char* name;
    std::function<void(State&)> change;
    std::string rule;
  } cases[] = {
      {"draft alone, not compiling",
       [](State& s) {
         // Drops the active revision and the grant, so that only the draft's own check can fail.
         s = State();
         s.draft = Revision{3, format_example(), kT};
         s.draft->program.assets.clear();
       },
       "policy_bounds"},
      {"active number 0", [](State& s) { s.active->version = 0; }, "recalibration_bounds"},
      {"active instant 0", [](State& s) { s.active->as_of = 0; }, "recalibration_bounds"},
      {"draft number 2^53",
       [](State& s) { s.draft = Revision{kMaxRevision + 1, format_example(), kT}; },
       "recalibration_bounds"},
      {"51 audit entries", [](State& s) { s.audit.resize(51, Audit{1, kT, false}); },
       "recalibration_bounds"},
      {"audit number 0", [](State& s) { s.audit.push_back({0, kT, false}); },
       "recalibration_bounds"},
      {"audit instant 0", [](State& s) { s.audit.push_back({2, 0, true}); },
       "recalibration_bounds"},
      {"grant without an active revision", [](State& s) { s.active.reset(); },
       "recalibration_bounds"},
      {"active outside its envelope",
       [](State& s) { s.active->program.rules[0].net_edge = "0.06"; }, "recalibration_bounds"},
  };
  // Every case starts from a state that passes `rebuild`, so the one change made is what the error
  // reports. For example, an active edge of 0.06 is still a policy of its own but lies above the
  // envelope's maximum of 0.05.
  for (const auto& c : cases) {
    State s = reviewed();
    c.change(s);
    const auto checked = s.rebuild();
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().rule, c.rule) << c.name;
  }
}

TEST(State, JsonForm) {
  EXPECT_EQ(util::json::to_text(State()), R"({"active":null,"draft":null,"grant":null,"audit":[]})");
  // The three nullable members may be left out, but the audit list is required and unknown members
  // are refused.
  EXPECT_EQ(util::json::decode_text<State>(R"({"audit":[]})").value(), State());
  EXPECT_FALSE(util::json::decode_text<State>(R"({"active":null})"));
  EXPECT_FALSE(util::json::decode_text<State>(R"({"audit":[],"extra":1})"));

  State s = reviewed();
  ASSERT_TRUE(s.stage(kDigitalEdge("0.02"), 2, kT + 5));
  const std::string written = util::json::to_text(s);
  // With a start position of 0, `rfind` matches only at the beginning, which makes this a prefix
  // check.
  EXPECT_EQ(written.rfind(R"({"active":{"version":1,"program":{"version":"policy/v1",)", 0), 0u);
  EXPECT_NE(written.find(R"(,"asOf":1767224400000},"draft":{"version":2,)"), std::string::npos);
  EXPECT_NE(written.find(R"(,"audit":[{"version":1,"at":1767224400010,"automatic":false}]})"),
            std::string::npos);
  const auto read = util::json::decode_text<State>(written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, s);
  EXPECT_TRUE(read->rebuild());
  // Revisions are closed records too.
  std::string extra = written;
  // `find` returns the first asOf, which belongs to the active revision, so the extra member lands
  // inside a nested record.
  extra.insert(extra.find(R"(,"asOf")"), R"(,"note":"x")");
  EXPECT_FALSE(util::json::decode_text<State>(extra));
}

}  // namespace
}  // namespace agent::rfq::policy::state
