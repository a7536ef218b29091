/*
 * Merges a proposal into the live sheet and returns the result as a checked plan, which can then
 * be written as JSON in two shapes. Validation fills a map keyed by symbol, first from the
 * snapshot and then from the proposal's patches, tests each row, and may pass the rows through the
 * quote profile before moving them into the preview. Since the map is ordered, both row lists come
 * out in symbol order. The first failed check ends the work, and no state is kept between calls.
 */
#include "agent/workflow/preview.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/sanitize.hpp"
#include "agent/workflow/hard_limits.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "exchange/protocol/asset.hpp"
#include "maker_risk/policy.hpp"

namespace agent::workflow {

namespace {

// JSON has no form for infinity or NaN, so such a value becomes an explicit null.
nlohmann::json number(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json rows(const std::vector<PreviewAsset>& assets) {
  auto out = nlohmann::json::array();
  for (const auto& asset : assets) {
    auto vol = nlohmann::json::array();
    for (const double point : asset.vol) vol.push_back(number(point));
    out.push_back({{"symbol", asset.symbol},
                   {"vol", std::move(vol)},
                   {"edge", number(asset.edge)},
                   {"size", asset.size}});
  }
  return out;
}

}  // namespace

nlohmann::json Preview::to_json() const {
  nlohmann::json out{{"assets", rows(assets)}, {"reason", reason}};
  if (!proposed_assets.empty()) out["proposedAssets"] = rows(proposed_assets);
  return out;
}

}  // namespace agent::workflow

namespace agent::workflow {

// Rows become members keyed by symbol, and size is written as "max_size", the name a proposal
// uses. Each volatility goes under the grid label at its own index, so kGridLabels and the row's
// array must keep the same order.
nlohmann::json Preview::full_proposal() const {
  auto sheet = nlohmann::json::object();
  for (const auto& row : assets) {
    auto vol = nlohmann::json::object();
    for (std::size_t i = 0; i < row.vol.size(); ++i) {
      vol[std::string(exchange::protocol::kGridLabels[i])] = number(row.vol[i]);
    }
    sheet[row.symbol] = {{"vol", std::move(vol)}, {"edge", number(row.edge)}, {"max_size", row.size}};
  }
  return {{"assets", std::move(sheet)}, {"reason", reason}};
}

util::Result<Preview> validate_preview_with_profile(
    proposal::Proposal proposal, const std::vector<std::string>& selected,
    const exchange::ExchangeSnapshot& snapshot, const HardLimits& limits,
    std::uint64_t fingerprint, std::uint64_t revision,
    const std::optional<maker_risk::Policy>& policy) {
  const auto contains = [](const std::vector<std::string>& list, const std::string& symbol) {
    return std::ranges::find(list, symbol) != list.end();
  };
  std::map<std::string, PreviewAsset> merged;
  for (const auto& row : snapshot.sheets) {
    // A live row that fails one of these tests is dropped silently, whereas an unlisted symbol
    // named by the proposal fails the whole plan below.
    if (contains(selected, row.symbol) && snapshot.is_listed(row.symbol) &&
        contains(limits.allowed_assets, row.symbol)) {
      merged[row.symbol] = PreviewAsset{row.symbol, row.vol, row.edge, row.size};
    }
  }
  for (const auto& [symbol, patch] : proposal.assets) {
    if (!snapshot.is_listed(symbol)) {
      return util::fail(symbol +
                        " is no longer listed in the exchange catalog; prepare a new plan using "
                        "listed assets");
    }
    const auto live = std::ranges::find(snapshot.sheets, symbol, &exchange::Sheet::symbol);
    const bool has_live = live != snapshot.sheets.end();
    std::uint64_t size = 0;
    // The proposal's size wins, then the live one. An asset with no live row has nothing to fall
    // back on, so it must bring its own.
    if (patch.max_size) {
      size = *patch.max_size;
    } else if (has_live) {
      size = live->size;
    } else {
      return util::fail(std::string("First sheet requires max_size"));
    }
    if (auto allowed = limits.check(symbol, size); !allowed) return util::fail(std::move(allowed.error()));
    PreviewAsset row{symbol, {}, 0, size};
    // Points the patch leaves out keep their live value: a patch holding just the first label
    // changes vol[0] and leaves the other five. Without a live row they stay 0.
    if (has_live) row.vol = live->vol;
    if (patch.vol) {
      for (std::size_t i = 0; i < row.vol.size(); ++i) {
        const auto point = patch.vol->find(std::string(exchange::protocol::kGridLabels[i]));
        if (point != patch.vol->end()) row.vol[i] = point->second;
      }
    }
    row.edge = patch.edge ? *patch.edge : (has_live ? live->edge : 0);
    merged[symbol] = std::move(row);
  }
  // Copied first because validate() consumes the proposal.
  std::string reason = proposal.reason;
  if (auto checked = std::move(proposal).validate(selected, snapshot); !checked) {
    return util::fail(std::move(checked.error()));
  }
  // Live rows the proposal did not touch have not met the hard limits yet, so the whole merged
  // sheet is tested here, patched rows included.
  for (const auto& [symbol, row] : merged) {
    if (auto allowed = limits.check(symbol, row.size); !allowed) return util::fail(std::move(allowed.error()));
    if (auto values = proposal::validate_merged(symbol, row.vol, row.size, row.edge); !values) {
      return util::fail(std::move(values.error()));
    }
  }
  Preview preview;
  if (policy && policy->quote_profile && policy->quote_profile->enabled) {
    if (auto valid = policy->validate(); !valid) return util::fail(std::move(valid.error()));
    const auto& profile = *policy->quote_profile;
    if (auto valid = profile.validate(*policy); !valid) return util::fail(std::move(valid.error()));
    // Copied before the loop below overwrites the volatilities and edges, so the preview can show
    // both states.
    for (const auto& [symbol, row] : merged) preview.proposed_assets.push_back(row);
    for (auto& [symbol, row] : merged) {
      // Every merged asset needs caps, even one the proposal never mentioned, because its floor
      // volatility feeds the profile.
      const auto caps = policy->assets.find(symbol);
      if (caps == policy->assets.end()) {
        return util::fail(std::string("Quote constraints need configured asset caps"));
      }
      const auto effective = profile.effective(symbol, caps->second.floor_vol,
                                               maker_risk::quote_profile::Sheet{row.vol, row.edge});
      row.vol = effective.vols;
      row.edge = effective.edge;
      // The profile has changed the numbers since the last test, so the sheet rules are applied
      // again. The size is unchanged and needs no new limit check.
      if (auto values = proposal::validate_merged(symbol, row.vol, row.size, row.edge); !values) {
        return util::fail(std::move(values.error()));
      }
    }
  }
  for (auto& [symbol, row] : merged) preview.assets.push_back(std::move(row));
  preview.reason = sanitize::clean_line(reason, sanitize::kDiagnosticLimit);
  preview.fingerprint = fingerprint;
  preview.revision = revision;
  return preview;
}

}  // namespace agent::workflow
