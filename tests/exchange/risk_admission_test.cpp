/*
 * Checks the rules that decide whether a sheet update may go out and how large a quote may be. A
 * PolicySource bound to a workflow is turned by lookup into a PolicyLookup: no source, unavailable
 * with a reason, or a policy. That result goes to admit together with the update, the wanted sheet
 * and the paused assets, and to quote_ok for finished parameters. Sizing is separate: size works
 * from a monitor view and the paused set. The last tests cover which account may read a workflow's
 * withdrawals and how a lifecycle slot forwards its latch.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "agent/maker_lifecycle.hpp"
#include "agent/workflow/policy_source.hpp"
#include "agent/workflow/workflow.hpp"
#include "support/agent_workflow.hpp"
#include "exchange/risk/admission.hpp"
#include "maker_risk/monitor/view.hpp"
#include "maker_risk/quote_profile/quote_profile.hpp"

namespace exchange::risk {
namespace {

using Desired = std::map<std::string, AssetParams>;
constexpr protocol::VolGrid kVols{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};

maker_risk::Policy policy(bool enabled = true) {
  maker_risk::Policy p;
  p.enabled = enabled;
  p.total_vega01_usd = 500;
  maker_risk::AssetLimits limits;
  limits.delta_usd = 1'000;
  limits.vega01_usd = 100;
  // The smallest limit, 4, is deliberately not the first: a size of 5 would pass the first
  // horizon, so refusing it shows that the minimum over the horizons counts.
  limits.max_sizes = {5, 4, 9, 9, 9, 9};
  p.assets["BTC"] = limits;
  return p;
}

// The policy with quote constraints: BTC's edge at least 0.02.
maker_risk::Policy constrained() {
  maker_risk::Policy p = policy();
  maker_risk::quote_profile::QuoteProfile q;
  q.enabled = true;
  q.assets["BTC"].min_edge = 0.02;
  // The policy from policy() carries no profile, so this assignment is what switches the quote
  // constraints on; the size limits stay in force beside them.
  p.quote_profile = q;
  return p;
}

// Leaves volatility and edge unset, so a test sees how admission fills or refuses missing parts. A
// null size means the update names none, not zero.
PartialSheetUpdate update(std::optional<std::uint64_t> size, std::string symbol = "BTC") {
  PartialSheetUpdate u;
  u.symbol = std::move(symbol);
  u.max_size = size;
  return u;
}

// Flattens a status into one string so that a table can hold admissions and refusals in the same
// column.
std::string error(const util::Status& status) {
  return status ? "admitted" : status.error();
}

TEST(RiskAdmission, RefusalsByCodeInTheirOrder) {
  // An enabled policy without assets must refuse, rather than pass for a policy without limits.
  maker_risk::Policy empty = policy();
  empty.assets.clear();
  struct Case {
    const char* name;
    PolicyLookup lookup;
    PartialSheetUpdate update;
    Desired desired;
    std::set<std::string> paused;
    std::string expected;
  };
  // Refusals are compared as whole strings, so key order and explicit nulls are part of what is
  // checked. With no source even a paused asset is admitted, whereas a disabled policy drops the
  // size limit but still holds the pause. Where the update has no size, the wanted sheet's 7 is
  // tested against the limit of 4.
  const Case cases[] = {
      {"no source admits any size", PolicyLookup::none(), update(1'000'000), {}, {"BTC"},
       "admitted"},
      {"unavailable", PolicyLookup::unavailable(kNotScoped), update(3), {}, {},
       R"({"origin":"desktop","code":"risk_unavailable","asset":"BTC","limit":null,"proposed":3,)"
       R"("reason":"Account risk settings are unavailable"})"},
      {"enabled, no assets", PolicyLookup::of(empty), update(std::nullopt), {}, {},
       R"({"origin":"desktop","code":"risk_unconfigured","asset":"BTC","limit":null,)"
       R"("proposed":null,"reason":"Human asset limits are not configured"})"},
      {"size equal to the smallest limit", PolicyLookup::of(policy()), update(4), {}, {},
       "admitted"},
      {"size above it", PolicyLookup::of(policy()), update(5), {}, {},
       R"({"origin":"desktop","code":"risk_size_limit","asset":"BTC","limit":4,"proposed":5,)"
       R"("reason":"Proposal exceeds the minimum human horizon size; not clamped"})"},
      {"size from the wanted sheet", PolicyLookup::of(policy()), update(std::nullopt),
       {{"BTC", AssetParams{"BTC", kVols, 0.05, 7}}}, {},
       R"({"origin":"desktop","code":"risk_size_limit","asset":"BTC","limit":4,"proposed":7,)"
       R"("reason":"Proposal exceeds the minimum human horizon size; not clamped"})"},
      {"no size anywhere skips the size test", PolicyLookup::of(policy()), update(std::nullopt),
       {}, {}, "admitted"},
      {"paused", PolicyLookup::of(policy()), update(2), {}, {"BTC"},
       R"({"origin":"desktop","code":"risk_paused","asset":"BTC","limit":null,"proposed":2,)"
       R"("reason":"Whole asset paused; explicit human recheck required"})"},
      {"disabled policy admits any size", PolicyLookup::of(policy(false)), update(1'000), {}, {},
       "admitted"},
      {"disabled policy still holds pauses", PolicyLookup::of(policy(false)), update(1), {},
       {"BTC"},
       R"({"origin":"desktop","code":"risk_paused","asset":"BTC","limit":null,"proposed":1,)"
       R"("reason":"Whole asset paused; explicit human recheck required"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error(admit(c.lookup, c.update, c.desired, c.paused)), c.expected) << c.name;
  }
}

TEST(RiskAdmission, QuoteConstraintsNeedCompleteParameters) {
  const PolicyLookup lookup = PolicyLookup::of(constrained());
  // Size 2 is under the limit of 4, so each refusal below comes from the constraints. The same
  // update is completed step by step, which shows the order: volatility is asked for first, then
  // the edge, and only then are the bounds tested.
  PartialSheetUpdate u = update(2);
  EXPECT_EQ(error(admit(lookup, u, {}, {})), kNeedVolatility);
  u.vol = kVols;
  EXPECT_EQ(error(admit(lookup, u, {}, {})), kNeedEdge);
  u.edge = 0.01;
  EXPECT_EQ(error(admit(lookup, u, {}, {})),
            "Quote bounds changed. Preview and review the effective sheet again.");
  u.edge = 0.03;
  EXPECT_EQ(error(admit(lookup, u, {}, {})), "admitted");
  // The missing parts come from the wanted sheet.
  PartialSheetUpdate size_only = update(2);
  // The update supplies size 2, and the wanted sheet supplies the volatility and an edge of 0.03,
  // which clears the minimum of 0.02.
  EXPECT_EQ(error(admit(lookup, size_only, {{"BTC", AssetParams{"BTC", kVols, 0.03, 1}}}, {})),
            "admitted");
}

TEST(RiskAdmission, PausedAssetTakesOnlyTheFixOfBrokenConstraints) {
  const PolicyLookup lookup = PolicyLookup::of(constrained());
  PartialSheetUpdate fix = update(2);
  fix.vol = kVols;
  fix.edge = 0.03;
  // The wanted edge of 0.01 is below the minimum of 0.02, so raising it to 0.03 is allowed despite
  // the pause. With 0.04 already wanted there is nothing to repair, and the same update is refused
  // as paused.
  const Desired broken{{"BTC", AssetParams{"BTC", kVols, 0.01, 2}}};
  const Desired sound{{"BTC", AssetParams{"BTC", kVols, 0.04, 2}}};
  EXPECT_EQ(error(admit(lookup, fix, broken, {"BTC"})), "admitted");
  EXPECT_NE(error(admit(lookup, fix, sound, {"BTC"})).find("\"risk_paused\""), std::string::npos);
}

TEST(RiskAdmission, QuoteOk) {
  const AssetParams low{"BTC", kVols, 0.01, 2};
  const AssetParams high{"BTC", kVols, 0.03, 2};
  EXPECT_TRUE(quote_ok(PolicyLookup::none(), low));
  // Even an edge that meets the bounds is refused while the settings cannot be read; having no
  // source at all, by contrast, permits the quote.
  EXPECT_FALSE(quote_ok(PolicyLookup::unavailable(kSettingsGone), high));
  EXPECT_TRUE(quote_ok(PolicyLookup::of(policy()), low));  // no profile
  EXPECT_FALSE(quote_ok(PolicyLookup::of(constrained()), low));
  EXPECT_TRUE(quote_ok(PolicyLookup::of(constrained()), high));
  maker_risk::Policy off = constrained();
  // The profile stays present with its bound of 0.02, so this shows that the flag, not mere
  // presence, activates it.
  off.quote_profile->enabled = false;
  EXPECT_TRUE(quote_ok(PolicyLookup::of(off), low));
}

TEST(RiskSize, PauseViewTaperAndAllowance) {
  maker_risk::monitor::View view;
  view.enabled = true;
  maker_risk::monitor::AssetView btc;
  btc.taper = 0.5;
  btc.allowance = 10;
  view.assets["BTC"] = btc;
  // 3 × 0.5 is 1.5, rounded down to 1.
  EXPECT_EQ(size({}, view, "BTC", 3), 1u);
  // The taper comes before the cap: 40 × 0.5 is 20, cut to the allowance of 10. Capping first
  // would give 5.
  EXPECT_EQ(size({}, view, "BTC", 40), 10u);
  EXPECT_EQ(size({"BTC"}, view, "BTC", 3), 0u);
  EXPECT_EQ(size({}, view, "ETH", 3), 0u);  // no entry
  view.assets["BTC"].allowance = 0;
  EXPECT_EQ(size({}, view, "BTC", 3), 0u);
  // The allowance is still 0 here, so getting the full 3 back shows that a disabled view bypasses
  // both taper and allowance. The pause below holds regardless.
  view.enabled = false;
  EXPECT_EQ(size({}, view, "BTC", 3), 3u);
  EXPECT_EQ(size({"BTC"}, view, "BTC", 3), 0u);
}

// Converting a negative, NaN or too large double to an unsigned integer is not defined by C++ once
// the truncated value is out of range, so these cases need explicit results: zero for the first
// two, the maximum for the last.
TEST(RiskSize, TaperedSaturates) {
  EXPECT_EQ(tapered(3, 0.5), 1u);
  EXPECT_EQ(tapered(3, -1), 0u);
  EXPECT_EQ(tapered(3, std::nan("")), 0u);
  EXPECT_EQ(tapered(UINT64_MAX, 2.0), UINT64_MAX);
  EXPECT_EQ(tapered(UINT64_MAX, 1.0), UINT64_MAX);  // 2^64 as a double saturates
  EXPECT_EQ(tapered(1, 0.999), 0u);
}

TEST(RiskPolicyLookup, AccountScopedPolicy) {
  test_support::WorkflowFolder folder;
  auto workflow = std::make_shared<agent::workflow::Guarded>();
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  saved.maker_risk = policy();
  agent::workflow::PolicySource source;
  // Before bind there is no source, which admits everything; after bind a failed lookup is
  // unavailable, which refuses. Keep the two apart.
  EXPECT_EQ(lookup(source, "acct-1", std::nullopt), PolicyLookup::none());
  source.bind(workflow);
  // Not bound to any account yet.
  EXPECT_EQ(lookup(source, "acct-1", std::nullopt), PolicyLookup::unavailable(kNotScoped));
  test_support::seed_workflow(workflow->workflow, folder.path(), "acct-1", saved);
  EXPECT_TRUE(source.bound());
  EXPECT_EQ(lookup(source, "acct-1", std::nullopt), PolicyLookup::of(policy()));
  // The key's account wins over the exchange's.
  EXPECT_EQ(lookup(source, "acct-2", "acct-1"), PolicyLookup::unavailable(kNotScoped));
  // The exchange's account is used only when the key names none.
  EXPECT_EQ(lookup(source, std::nullopt, "acct-1"), PolicyLookup::of(policy()));
  EXPECT_EQ(lookup(source, std::nullopt, std::nullopt), PolicyLookup::unavailable(kNoIdentity));
  // Any workflow error keeps the policy from being read.
  workflow->workflow.set_error("Saved agent settings couldn't be read. Reset to start fresh.");
  EXPECT_EQ(lookup(source, "acct-1", std::nullopt), PolicyLookup::unavailable(kNotScoped));
  // Drops the test's own pointer. The lookup then finds the settings gone, so the source must not
  // keep the workflow alive.
  workflow.reset();
  EXPECT_EQ(lookup(source, "acct-1", std::nullopt), PolicyLookup::unavailable(kSettingsGone));
  agent::workflow::PolicySource empty;
  // Binding an empty pointer still counts as binding: the result is unavailable, not none.
  empty.bind({});
  EXPECT_EQ(lookup(empty, "acct-1", std::nullopt), PolicyLookup::unavailable(kSettingsGone));
}

TEST(WorkflowWithdrawals, OnlyForTheBoundAccountOrBeforeStorage) {
  test_support::WorkflowFolder folder;
  agent::workflow::Workflow workflow;
  // With no storage configured, withdrawals are held without an account and returned to whichever
  // account asks.
  ASSERT_TRUE(workflow.withdraw_assets({"BTC"}));
  EXPECT_EQ(workflow.withdrawals_for("acct-1").value(), std::set<std::string>{"BTC"});
  // From here an account must be bound, so the same query fails until the workflow is seeded for
  // acct-1.
  workflow.configure(folder.path());
  EXPECT_EQ(workflow.withdrawals_for("acct-1").error(), "Withdrawal account identity unavailable");
  agent::workflow::Saved saved = agent::workflow::Saved::fresh();
  saved.withdrawn_by_you = {"BTC"};
  test_support::seed_workflow(workflow, folder.path(), "acct-1", saved);
  EXPECT_EQ(workflow.withdrawals_for("acct-1").value(), std::set<std::string>{"BTC"});
  // The bound id is a prefix of this one, so the comparison has to cover the whole id.
  EXPECT_FALSE(workflow.withdrawals_for("acct-10"));
}

}  // namespace
}  // namespace exchange::risk

namespace agent {
namespace {

struct CountingLifecycle : MakerLifecycle {
  int latched = 0;
  void latch() override { ++latched; }
};

TEST(MakerLifecycleSlot, LatchesTheLaneWhileItLives) {
  MakerLifecycleSlot slot;
  slot.latch();  // nothing set: nothing happens
  auto lane = std::make_shared<CountingLifecycle>();
  slot.set(lane);
  slot.latch();
  slot.latch();
  // Each latch call is forwarded, so two calls count as two; the slot does not merge repeats.
  EXPECT_EQ(lane->latched, 2);
  lane.reset();
  // The counter went with the lane, so this line can only show that the call returns normally.
  slot.latch();  // gone: nothing happens
}

}  // namespace
}  // namespace agent
