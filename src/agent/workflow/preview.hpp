#pragma once

// A validated plan: the sheet a proposal would leave behind, as rows of symbol, six volatilities
// (horizon order "1m" … "1d"), edge and size, with the proposal's reason made safe for display.
// Written {"assets", "proposedAssets" (only when not empty), "reason"}; the settings generation
// and workflow revision it was validated against are carried but never written.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace agent::workflow {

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
};

}  // namespace agent::workflow
