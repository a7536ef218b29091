#pragma once

// A validated plan: the sheet a proposal would leave behind, as rows of symbol, six volatilities
// (horizon order "1m" … "1d"), edge and size, with the proposal's reason made safe for display.
// Written {"assets", "proposedAssets" (only when not empty), "reason"}; the settings generation
// and workflow revision it was validated against are carried but never written.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "agent/proposal/proposal.hpp"
#include "util/result.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange
namespace maker_risk {
struct Policy;
}  // namespace maker_risk

namespace agent::workflow {

struct HardLimits;

struct PreviewAsset {
  std::string symbol;
  std::array<double, 6> vol{};
  double edge = 0;
  std::uint64_t size = 0;

  bool operator==(const PreviewAsset&) const = default;
};

struct Preview {
  std::vector<PreviewAsset> assets;           // the effective sheet, in symbol order
  std::vector<PreviewAsset> proposed_assets;  // before the quote constraints; empty without them
  std::string reason;
  std::uint64_t fingerprint = 0;  // the settings generation given to the validation
  std::uint64_t revision = 0;     // the workflow revision given to the validation

  // {"assets":[{"edge","size","symbol","vol"}…],"proposedAssets"…,"reason"}.
  nlohmann::json to_json() const;

  // The complete proposal that leaves this sheet behind: {"assets": {symbol: {"vol": {"1m" …},
  // "edge", "max_size"}}, "reason"}, read back by agent::proposal::parse.
  nlohmann::json full_proposal() const;
};

// The sheet a proposal would leave behind: the live rows of the selected, listed and allowed
// assets with the proposal's changes merged in, every row tested against the hard limits and the
// sheet rules, then (when the maker risk policy's quote profile is on) raised to its floors and
// minimum edges, the rows before that kept as the proposed rows. The first failure's sentence
// otherwise; nothing is stored.
util::Result<Preview> validate_preview_with_profile(
    proposal::Proposal proposal, const std::vector<std::string>& selected,
    const exchange::ExchangeSnapshot& snapshot, const HardLimits& limits,
    std::uint64_t fingerprint, std::uint64_t revision,
    const std::optional<maker_risk::Policy>& policy);

}  // namespace agent::workflow
