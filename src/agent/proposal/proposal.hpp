#pragma once

// Sheet proposals made by agents, and their checks.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "exchange/partial_sheet_update.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange
namespace agent::workflow {
struct Preview;
}  // namespace agent::workflow

namespace agent::proposal {

struct ValidatedUpdate;
struct Validated;

// One asset's part of a proposal; every member may be left out.
struct AssetPatch {
  std::optional<std::map<std::string, double>> vol;  // by horizon point, "1m" … "1d"
  std::optional<double> edge;
  std::optional<std::uint64_t> max_size;

  bool operator==(const AssetPatch&) const = default;
};

// A sheet change proposed by an agent: a patch per asset symbol and a one-line reason. Read from
// {"assets": {symbol: {"vol": {point: number}, "edge": number, "max_size": integer}}, "reason"};
// both objects refuse other keys, and a member that is given must not be null.
struct Proposal {
  std::map<std::string, AssetPatch> assets;
  std::string reason;

  // The proposal merged with the live sheet of `snapshot` and checked: the reason, each asset
  // listed and among `selected`, the point names, a first sheet complete, the merged values in
  // range with total variance not falling. The updates of the assets whose values change, in
  // symbol order, with the reason; or the first failure's sentence.
  util::Result<Validated> validate(const std::vector<std::string>& selected,
                                   const exchange::ExchangeSnapshot& snapshot) &&;

  // When the preview was raised to the quote constraints: each asset's vol grid and edge become
  // the effective ones where the patch gave them or the constraints changed them. "Proposed quote
  // row missing" or "Effective quote row missing" when the preview lacks the asset's rows.
  util::Result<Proposal> with_effective(const workflow::Preview& preview) &&;

  bool operator==(const Proposal&) const = default;
};

// One asset's change, ready to send as a partial sheet update.
struct ValidatedUpdate {
  exchange::PartialSheetUpdate update;  // the full merged grid, edge and size where they change
  std::string summary;                  // "{symbol}: 5m vol 0.4→0.5, edge 0.01→0.02"
  std::string sheet_model = "std-v1";
  std::uint32_t ttl_s = 12;

  bool operator==(const ValidatedUpdate&) const = default;
};

struct Validated {
  std::vector<ValidatedUpdate> updates;
  std::string reason;
};

// A proposal read from a tool's arguments or a stored preview's full proposal; a refusal names the
// path of the offending field ("assets.BTCUSDT.edge: edge must be a finite number in [0, 0.999]").
// Only types and keys are read here; values are tested by `validate`.
util::Result<Proposal> parse(const nlohmann::json& value);

// The merged values of one asset's sheet row: six volatilities in horizon order ("1m" … "1d"),
// a maximum size and an edge. Success, or one sentence that begins with the symbol:
//   "{symbol}: {point} vol must be in (0, 10]"
//   "{symbol}: total variance falls from {earlier} to {later}; {later} vol must be ≥ {minimum}"
//   "{symbol}: edge must be in [0, 0.999]"
//   "{symbol}: max_size must be a whole number >= 1"
util::Status validate_merged(std::string_view symbol, const std::array<double, 6>& vols,
                             std::uint64_t max_size, double edge);

const util::json::Record<AssetPatch>& json_record(util::json::Tag<AssetPatch>);
const util::json::Record<Proposal>& json_record(util::json::Tag<Proposal>);

}  // namespace agent::proposal
