/*
 * Follows a sheet proposal from JSON to a preview and back. proposal::parse checks shapes and
 * types, and validate then compares the proposal with the selected assets and the exchange
 * snapshot and yields updates. validate_preview_with_profile merges the proposal into the live
 * rows, applies the hard limits and, if a policy is given, its quote profile. with_effective
 * carries the values raised by that profile back into a proposal. Small helpers turn each stage's
 * result into a string, either the error or a short listing, so that tables can compare exact
 * text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "agent/proposal/proposal.hpp"
#include "agent/workflow/hard_limits.hpp"
#include "agent/workflow/preview.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "maker_risk/policy.hpp"

namespace agent::workflow::sheet_proposal_test {
namespace {

using nlohmann::json;
using Grid = std::array<double, 6>;

// The points run in the order 1m, 5m, 15m, 1h, 4h, 1d. Equal vols keep total variance rising along
// the grid, so this grid passes validation.
constexpr Grid kGrid{0.5, 0.5, 0.5, 0.5, 0.5, 0.5};

exchange::ExchangeSnapshot market(const std::vector<std::string>& listed,
                                  std::vector<exchange::Sheet> sheets = {}) {
  exchange::ExchangeSnapshot snapshot;
  // The optional must hold a vector before the loop pushes into it. It also makes an empty list
  // mean a catalog without assets, not an absent catalog.
  snapshot.catalog_assets = std::vector<assets::AssetInfo>{};
  for (const auto& symbol : listed) snapshot.catalog_assets->push_back({symbol, "USDT", std::nullopt});
  snapshot.sheets = std::move(sheets);
  return snapshot;
}

// The defaults are the "before" values in the expected summaries: vol 0.5, edge 0.01, max_size 5.
exchange::Sheet row(std::string symbol, Grid vol = kGrid, double edge = 0.01, std::uint64_t size = 5) {
  return exchange::Sheet{std::move(symbol), vol, edge, size, std::nullopt};
}

std::string parse_error(const json& value) {
  const auto parsed = proposal::parse(value);
  return parsed ? "ok" : parsed.error();
}

// Supplies all that a first sheet needs. The edge of 0.02 differs from the live row's 0.01.
// nlohmann::json reads a brace list of string-first pairs as an object.
json full(double edge = 0.02, std::uint64_t size = 5) {
  return {{"vol", {{"1m", 0.5}, {"5m", 0.5}, {"15m", 0.5}, {"1h", 0.5}, {"4h", 0.5}, {"1d", 0.5}}},
          {"edge", edge},
          {"max_size", size}};
}

json proposal_of(json assets, std::string reason = "Tighten the sheet") {
  return {{"assets", std::move(assets)}, {"reason", std::move(reason)}};
}

TEST(ProposalParse, NamesTheOffendingField) {
  const auto assets = [](json patch) { return proposal_of({{"BTCUSDT", std::move(patch)}}); };
  // A fraction, a negative number and a numeric string all get the same message, with the path of
  // the field in front.
  EXPECT_EQ(parse_error(assets({{"max_size", 1.5}})),
            "assets.BTCUSDT.max_size: max_size must be a whole number ≥ 1 (JSON-safe u64 schema)");
  EXPECT_EQ(parse_error(assets({{"max_size", -1}})),
            "assets.BTCUSDT.max_size: max_size must be a whole number ≥ 1 (JSON-safe u64 schema)");
  EXPECT_EQ(parse_error(assets({{"max_size", "10"}})),
            "assets.BTCUSDT.max_size: max_size must be a whole number ≥ 1 (JSON-safe u64 schema)");
  // Zero passes here because parse tests only for an unsigned whole number; the lower bound of 1
  // is applied by validate in the next table.
  EXPECT_EQ(parse_error(assets({{"max_size", 0}})), "ok");
  // An explicit null is an error, not the same as leaving the field out.
  EXPECT_EQ(parse_error(assets({{"edge", nullptr}})),
            "assets.BTCUSDT.edge: edge must be a finite number in [0, 0.999]");
  EXPECT_EQ(parse_error(assets({{"vol", {{"1m", "x"}}}})),
            "assets.BTCUSDT.vol.1m: vol must be a number in (0, 10] at a named grid point");
  // For an unknown key only the start of the message is compared, so the wording after the path
  // may change.
  const std::string note = parse_error(assets({{"note", 1}}));
  EXPECT_TRUE(note.starts_with("Invalid sheet schema at assets.BTCUSDT.note: ")) << note;
  const std::string whole = parse_error("a string");
  EXPECT_TRUE(whole.starts_with("Invalid sheet schema at .: ")) << whole;
  // A missing reason has no path of its own and is reported at the root, shown as ".".
  EXPECT_TRUE(parse_error({{"assets", json::object()}}).starts_with("Invalid sheet schema at .: "));
}

// Returns the error of the first stage that fails, or the update summaries each ended by ";". An
// empty string therefore means a valid proposal that changes nothing. The parsed value is moved
// from and must not be used afterwards.
std::string validate(const json& value, const std::vector<std::string>& selected,
                     const exchange::ExchangeSnapshot& snapshot) {
  auto parsed = proposal::parse(value);
  if (!parsed) return parsed.error();
  auto checked = std::move(*parsed).validate(selected, snapshot);
  if (!checked) return checked.error();
  std::string out;
  for (const auto& update : checked->updates) out += update.summary + ";";
  return out;
}

TEST(ProposalValidate, Table) {
  // Gives each symbol a part: BTCUSDT has a live row, ETHUSDT is selected but has none and so
  // needs a first sheet, SOLUSDT is listed but not selected, and XRPUSDT isn't listed at all.
  const auto live = market({"BTCUSDT", "ETHUSDT", "SOLUSDT"}, {row("BTCUSDT")});
  const std::vector<std::string> selected{"BTCUSDT", "ETHUSDT"};
  const auto one = [](std::string symbol, json patch, std::string reason = "Tighten the sheet") {
    return proposal_of({{std::move(symbol), std::move(patch)}}, std::move(reason));
  };
  // In the reason cases the count in the message is taken after trimming: " leading" reports 7,
  // which is within range, yet is refused for its space. It counts characters, not bytes: "a",
  // U+2028 and "b" make 3.
  struct Case {
    json proposal;
    std::string want;
  };
  // Total variance is vol squared times time. With 1m at 1 it is 1, and 5m at 0.4 gives 0.16 × 5 =
  // 0.8, which is a fall. The least 5m vol is the square root of 1/5, 0.44721, shown rounded up as
  // 0.4473. The size 9007199254740992 is 2^53, one above the largest JSON-safe integer. XRPUSDT is
  // neither listed nor selected, and the message shows that listing is tested first.
  const Case cases[] = {
      {one("BTCUSDT", {{"edge", 0.02}}), "BTCUSDT: edge 0.01→0.02;"},
      {one("BTCUSDT", {{"edge", 0.01}}), ""},  // no change, no update
      {one("BTCUSDT", {{"edge", 0}}), "BTCUSDT: edge 0.01→0;"},
      {one("BTCUSDT", {{"edge", 1}}), "BTCUSDT: edge must be in [0, 0.999]"},
      {one("BTCUSDT", {{"max_size", 0}}), "BTCUSDT: max_size must be a whole number >= 1"},
      {one("BTCUSDT", {{"max_size", 9007199254740992ULL}}), "BTCUSDT: max_size must be a whole number >= 1"},
      {one("BTCUSDT", {{"vol", {{"5m", 0.6}}}, {"max_size", 7}}),
       "BTCUSDT: 5m vol 0.5→0.6, max_size 5→7;"},
      {one("BTCUSDT", {{"vol", {{"2h", 0.5}}}}), "vol accepts only 1m, 5m, 15m, 1h, 4h, 1d"},
      {one("BTCUSDT", {{"vol", json::object()}}), "vol accepts only 1m, 5m, 15m, 1h, 4h, 1d"},
      {one("BTCUSDT", json::object()), "BTCUSDT: supply vol, edge or max_size"},
      {one("BTCUSDT", {{"vol", {{"1m", 1}, {"5m", 0.4}}}}),
       "BTCUSDT: total variance falls from 1m to 5m; 5m vol must be ≥ 0.4473"},
      {one("ETHUSDT", full()),
       "ETHUSDT: 1m vol ∅→0.5, 5m vol ∅→0.5, 15m vol ∅→0.5, 1h vol ∅→0.5, 4h vol ∅→0.5, "
       "1d vol ∅→0.5, edge ∅→0.02, max_size ∅→5;"},
      {one("ETHUSDT", {{"vol", full()["vol"]}, {"max_size", 5}}),
       "ETHUSDT: first sheet requires vol, edge and max_size"},
      {one("ETHUSDT", {{"vol", {{"1m", 0.5}, {"5m", 0.5}, {"15m", 0.5}, {"1h", 0.5}, {"4h", 0.5}}},
                       {"edge", 0.01},
                       {"max_size", 5}}),
       "ETHUSDT: first sheet requires all six vol points"},
      {one("ETHUSDT", {{"edge", 0.01}}), "ETHUSDT: first sheet requires vol, edge and max_size"},
      {one("SOLUSDT", full()), "SOLUSDT is not selected for quoting"},
      {one("XRPUSDT", full()),
       "XRPUSDT is no longer listed in the exchange catalog; prepare a new plan using listed assets"},
      {proposal_of(json::object()), "assets must contain at least one selected asset"},
      {one("BTCUSDT", {{"edge", 0.02}}, std::string(140, 'r')), "BTCUSDT: edge 0.01→0.02;"},
      {one("BTCUSDT", {{"edge", 0.02}}, std::string(141, 'r')),
       "reason must be trimmed, on one line, and contain 1–140 characters; got 141"},
      {one("BTCUSDT", {{"edge", 0.02}}, " leading"),
       "reason must be trimmed, on one line, and contain 1–140 characters; got 7"},
      {one("BTCUSDT", {{"edge", 0.02}}, "   "),
       "reason must be trimmed, on one line, and contain 1–140 characters; got 0"},
      {one("BTCUSDT", {{"edge", 0.02}}, "two\nlines"),
       "reason must be trimmed, on one line, and contain 1–140 characters; got 9"},
      {one("BTCUSDT", {{"edge", 0.02}}, "a\tb"),
       "reason must be trimmed, on one line, and contain 1–140 characters; got 3"},
      {one("BTCUSDT", {{"edge", 0.02}}, "a\u2028b"),
       "reason must be trimmed, on one line, and contain 1–140 characters; got 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate(c.proposal, selected, live), c.want) << c.proposal.dump();
}

TEST(ProposalValidate, AnUpdateCarriesOnlyWhatChangesAndTheFullGrid) {
  // The edge equals the live 0.01, so it must not appear in the update; only the 1h vol differs.
  auto parsed = proposal::parse(proposal_of({{"BTCUSDT", {{"vol", {{"1h", 0.7}}}, {"edge", 0.01}}}}));
  ASSERT_TRUE(parsed);
  auto checked = std::move(*parsed).validate({"BTCUSDT"}, market({"BTCUSDT"}, {row("BTCUSDT")}));
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->updates.size(), 1U);
  const auto& update = checked->updates[0];
  EXPECT_EQ(update.update.symbol, "BTCUSDT");
  // One changed point sends the whole grid: the other five come from the live row, and 1h is at
  // index 3.
  EXPECT_EQ(update.update.vol, (Grid{0.5, 0.5, 0.5, 0.7, 0.5, 0.5}));
  EXPECT_FALSE(update.update.edge);
  EXPECT_FALSE(update.update.max_size);
  // The proposal has no field for the model or the lifetime; validate fills them in.
  EXPECT_EQ(update.sheet_model, "std-v1");
  EXPECT_EQ(update.ttl_s, 12U);
  EXPECT_EQ(checked->reason, "Tighten the sheet");
}

// Lists the rows of the whole resulting sheet, not just the changed ones. The 7 and 9 are
// arbitrary and must come back as fingerprint and revision. The output pointer is written only on
// success, so after a failure it keeps its earlier value.
std::string preview_of(const json& value, const std::vector<std::string>& selected,
                       const exchange::ExchangeSnapshot& snapshot, const HardLimits& limits,
                       const std::optional<maker_risk::Policy>& policy = std::nullopt,
                       Preview* out = nullptr) {
  auto parsed = proposal::parse(value);
  if (!parsed) return parsed.error();
  auto preview = validate_preview_with_profile(std::move(*parsed), selected, snapshot, limits, 7, 9, policy);
  if (!preview) return preview.error();
  if (out) *out = *preview;
  std::string rows;
  for (const auto& asset : preview->assets) rows += asset.symbol + ";";
  return rows;
}

// SOLUSDT is allowed here so that its case in the table fails on selection and not on these
// limits.
const HardLimits kLimits{{"BTCUSDT", "ETHUSDT", "SOLUSDT"},
                         {{"BTCUSDT", 10}, {"ETHUSDT", 10}, {"SOLUSDT", 10}},
                         assets::AllowedAssetMode::selected};

TEST(PreviewValidation, Table) {
  const auto live = market({"BTCUSDT", "ETHUSDT", "SOLUSDT"},
                           {row("BTCUSDT"), row("SOLUSDT"), row("XRPUSDT")});
  const std::vector<std::string> selected{"BTCUSDT", "ETHUSDT"};
  const auto one = [](std::string symbol, json patch) {
    return proposal_of({{std::move(symbol), std::move(patch)}});
  };
  // The live BTCUSDT row has size 5, so a cap of 4 puts it over the limit without any proposal
  // touching it.
  HardLimits lowered = kLimits;
  lowered.max_sizes["BTCUSDT"] = 4;
  HardLimits eth_only = kLimits;
  eth_only.allowed_assets = {"ETHUSDT"};
  struct Case {
    json proposal;
    HardLimits limits;
    std::string want;
  };
  // The wanted messages fix the order of the checks. XRPUSDT fails all three, and listing wins;
  // SOLUSDT under eth_only is both blocked and unselected, and the limit wins over selection. A
  // first sheet without max_size is refused before the general first-sheet message, whereas a
  // missing edge does get that message.
  const Case cases[] = {
      // The unselected SOLUSDT row and the unlisted XRPUSDT row are left out and not tested.
      {one("BTCUSDT", {{"edge", 0.01}}), kLimits, "BTCUSDT;"},
      {one("ETHUSDT", full()), kLimits, "BTCUSDT;ETHUSDT;"},
      {one("ETHUSDT", {{"vol", full()["vol"]}, {"edge", 0.01}}), kLimits,
       "First sheet requires max_size"},
      {one("ETHUSDT", {{"vol", full()["vol"]}, {"max_size", 5}}), kLimits,
       "ETHUSDT: first sheet requires vol, edge and max_size"},
      {one("ETHUSDT", full(0.02, 11)), kLimits, "ETHUSDT: size 11 exceeds your size cap 10"},
      {one("ETHUSDT", full(0.02, 10)), kLimits, "BTCUSDT;ETHUSDT;"},
      // An untouched live row above a cap lowered since fails the preview.
      {one("ETHUSDT", full()), lowered, "BTCUSDT: size 5 exceeds your size cap 4"},
      {one("SOLUSDT", full()), kLimits, "SOLUSDT is not selected for quoting"},
      {one("SOLUSDT", full()), eth_only, "SOLUSDT: blocked by your allowed-assets limit"},
      {one("XRPUSDT", full()), kLimits,
       "XRPUSDT is no longer listed in the exchange catalog; prepare a new plan using listed assets"},
      {one("BTCUSDT", {{"vol", {{"1m", 1}, {"5m", 0.4}}}}), kLimits,
       "BTCUSDT: total variance falls from 1m to 5m; 5m vol must be ≥ 0.4473"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_of(c.proposal, selected, live, c.limits), c.want) << c.proposal.dump();
  }
}

// Caps and quote settings exist for BTCUSDT alone, which the test below uses to make a second
// asset fail. The floors, vol 0.6 and edge 0.03, lie above the live row's 0.5 and 0.01, so their
// effect is visible.
maker_risk::Policy constrained() {
  maker_risk::Policy policy;
  policy.enabled = true;
  policy.total_vega01_usd = 200;
  maker_risk::AssetLimits caps;
  caps.delta_usd = 1000;
  caps.vega01_usd = 50;
  caps.max_sizes = {10, 10, 10, 10, 10, 10};
  caps.filled_per_hour = {100, 100, 100, 100, 100, 100};
  caps.floor_vol = Grid{0.6, 0.6, 0.6, 0.6, 0.6, 0.6};
  policy.assets["BTCUSDT"] = caps;
  policy.quote_profile = maker_risk::quote_profile::QuoteProfile{
      true, {{"BTCUSDT", maker_risk::quote_profile::QuoteAsset{0.03, 50}}}};
  return policy;
}

TEST(PreviewValidation, TheQuoteProfileRaisesRowsToItsFloors) {
  const auto live = market({"BTCUSDT", "ETHUSDT"}, {row("BTCUSDT")});
  const auto policy = constrained();
  // Checked first so that an invalid policy shows up here and not as a puzzling preview error.
  ASSERT_TRUE(policy.validate()) << policy.validate().error();
  Preview preview;
  ASSERT_EQ(preview_of(proposal_of({{"BTCUSDT", {{"max_size", 6}}}}), {"BTCUSDT"}, live, kLimits, policy,
                       &preview),
            "BTCUSDT;");
  ASSERT_EQ(preview.proposed_assets.size(), 1U);
  // proposed_assets keeps the merged row before the profile, while assets holds the row after it.
  // Vol goes from 0.5 to 0.6 and edge from 0.01 to 0.03; the proposed size of 6 is left alone.
  EXPECT_EQ(preview.proposed_assets[0].vol, kGrid);
  EXPECT_EQ(preview.proposed_assets[0].edge, 0.01);
  EXPECT_EQ(preview.assets[0].vol, (Grid{0.6, 0.6, 0.6, 0.6, 0.6, 0.6}));
  EXPECT_EQ(preview.assets[0].edge, 0.03);
  EXPECT_EQ(preview.assets[0].size, 6U);
  EXPECT_EQ(preview.fingerprint, 7U);
  EXPECT_EQ(preview.revision, 9U);
  EXPECT_TRUE(preview.to_json().contains("proposedAssets"));

  // An asset on the sheet without caps in the policy stops the preview.
  const auto with_eth = market({"BTCUSDT", "ETHUSDT"}, {row("BTCUSDT"), row("ETHUSDT")});
  EXPECT_EQ(preview_of(proposal_of({{"BTCUSDT", {{"max_size", 6}}}}), {"BTCUSDT", "ETHUSDT"}, with_eth,
                       kLimits, policy),
            "Quote constraints need configured asset caps");

  // A profile switched on under a policy switched off fails every preview.
  auto off = policy;
  off.enabled = false;
  const auto policy_check = off.validate();
  // Takes the expected text from the policy's own validation, or from the profile's if the policy
  // passes, so the test holds whichever of the two refuses.
  const std::string refusal =
      policy_check ? off.quote_profile->validate(off).error() : policy_check.error();
  EXPECT_FALSE(refusal.empty());
  EXPECT_EQ(preview_of(proposal_of({{"BTCUSDT", {{"max_size", 6}}}}), {"BTCUSDT"}, live, kLimits, off),
            refusal);

  // Without the profile the effective rows are the merged ones.
  auto no_profile = policy;
  // The policy itself stays enabled with its caps. The vol remains 0.5 below, so the floor of 0.6
  // is applied through the profile and not by the policy alone.
  no_profile.quote_profile->enabled = false;
  ASSERT_EQ(preview_of(proposal_of({{"BTCUSDT", {{"max_size", 6}}}}), {"BTCUSDT"}, live, kLimits,
                       no_profile, &preview),
            "BTCUSDT;");
  // With nothing raised there is no second set of rows, and the JSON leaves the key out instead of
  // writing an empty list.
  EXPECT_TRUE(preview.proposed_assets.empty());
  EXPECT_FALSE(preview.to_json().contains("proposedAssets"));
  EXPECT_EQ(preview.assets[0].vol, kGrid);
}

TEST(PreviewValidation, TheFullProposalReadsBackWithEveryValue) {
  Preview preview;
  const auto live = market({"BTCUSDT", "ETHUSDT"}, {row("BTCUSDT")});
  // Only ETHUSDT is proposed, yet the full proposal must also contain the untouched BTCUSDT row,
  // hence two assets below.
  ASSERT_EQ(preview_of(proposal_of({{"ETHUSDT", full()}}), {"BTCUSDT", "ETHUSDT"}, live, kLimits,
                       std::nullopt, &preview),
            "BTCUSDT;ETHUSDT;");
  const auto back = proposal::parse(preview.full_proposal());
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->assets.size(), 2U);
  for (const auto& [symbol, patch] : back->assets) {
    // A proposal keys vols by grid name, so six entries mean that each named point was written.
    EXPECT_EQ(patch.vol->size(), 6U) << symbol;
    EXPECT_TRUE(patch.edge && patch.max_size) << symbol;
  }
  EXPECT_EQ(back->reason, "Tighten the sheet");
}

TEST(ProposalWithEffective, CopiesTheConstrainedValues) {
  Preview plain;
  plain.assets = {{"BTCUSDT", kGrid, 0.01, 5}};
  // Each call below works on a copy, since with_effective is called on a temporary and edge_only
  // is needed again for the comparison.
  proposal::Proposal edge_only{{{"BTCUSDT", {std::nullopt, 0.01, std::nullopt}}}, "r"};
  // Without proposed_assets no profile was applied, and the proposal comes back unchanged.
  EXPECT_EQ(*proposal::Proposal(edge_only).with_effective(plain), edge_only);

  Preview constrained_preview;
  constrained_preview.proposed_assets = {{"BTCUSDT", kGrid, 0.01, 5}};
  constrained_preview.assets = {{"BTCUSDT", {0.6, 0.6, 0.6, 0.6, 0.6, 0.6}, 0.03, 5}};
  // The vol rose from 0.5 to 0.6, so it is added even though the proposal never mentioned it, and
  // the edge becomes 0.03. max_size is 5 in both rows and stays unset.
  const auto raised = proposal::Proposal(edge_only).with_effective(constrained_preview);
  ASSERT_TRUE(raised);
  const auto& patch = raised->assets.at("BTCUSDT");
  ASSERT_TRUE(patch.vol);
  EXPECT_EQ(patch.vol->at("1d"), 0.6);
  EXPECT_EQ(patch.edge, 0.03);
  EXPECT_FALSE(patch.max_size);

  // Each proposed asset needs a row in both lists. The lookup in proposed_assets comes first; once
  // ETHUSDT is added there, the missing row in assets is reported instead.
  proposal::Proposal other{{{"ETHUSDT", {std::nullopt, 0.01, std::nullopt}}}, "r"};
  EXPECT_EQ(proposal::Proposal(other).with_effective(constrained_preview).error(), "Proposed quote row missing");
  constrained_preview.proposed_assets.push_back({"ETHUSDT", kGrid, 0.01, 5});
  EXPECT_EQ(proposal::Proposal(other).with_effective(constrained_preview).error(), "Effective quote row missing");
}

}  // namespace
}  // namespace agent::workflow::sheet_proposal_test
