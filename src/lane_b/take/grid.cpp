/*
 * Checks a structure's strikes against the tick sizes of the offered assets, stopping at the first
 * failure. validate() walks the payoff's blocks in order, strikes_of() lists the strikes of each,
 * and check() finds the asset's context and tick size before testing the value. A structure
 * without blocks or strikes passes. Nothing is changed on the way, so the caller gets either
 * success or one message.
 */
#include "lane_b/take/grid.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/rfq/policy/compile.hpp"

namespace lane_b::take::grid {

namespace {

namespace custom = exchange::custom;

// Both views point into the block being checked, so a Strike must not outlive the structure.
struct Strike {
  std::string_view asset;
  std::string_view value;
};

// An absent bound adds nothing: a range with only a lower bound gives one strike to test.
void add(std::vector<Strike>& out, std::string_view asset, const std::optional<std::string>& value) {
  if (value) out.push_back({asset, *value});
}

// The strikes of one block in the order they are tested; amounts are not strikes.
std::vector<Strike> strikes_of(const custom::Block& block) {
  std::vector<Strike> out;
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, custom::Digital>) {
          add(out, b.asset, b.strike);
          add(out, b.asset, b.lower);
          add(out, b.asset, b.upper);
        } else if constexpr (std::is_same_v<B, custom::CallSpread> ||
                             std::is_same_v<B, custom::PutSpread>) {
          out.push_back({b.asset, b.lower});
          out.push_back({b.asset, b.upper});
        } else if constexpr (std::is_same_v<B, custom::Butterfly>) {
          out.push_back({b.asset, b.lower});
          out.push_back({b.asset, b.peak});
          out.push_back({b.asset, b.upper});
        } else if constexpr (std::is_same_v<B, custom::Condor> ||
                             std::is_same_v<B, custom::IronCondor>) {
          out.push_back({b.asset, b.lower});
          out.push_back({b.asset, b.lower_inner});
          out.push_back({b.asset, b.upper_inner});
          out.push_back({b.asset, b.upper});
        } else if constexpr (std::is_same_v<B, custom::CappedLinear>) {
          out.push_back({b.asset, b.floor});
          out.push_back({b.asset, b.cap});
        } else {
          // The last branch takes whatever type is left, so a new kind of block stops the build
          // here until its strikes are listed.
          static_assert(std::is_same_v<B, custom::Condition>);
          for (const custom::Range& range : b.ranges) {
            add(out, range.asset, range.lower);
            add(out, range.asset, range.upper);
          }
        }
      },
      block);
  return out;
}

util::Status check(const Strike& strike, const custom::Structure& structure,
                   std::span<const TakeAsset> assets) {
  // One message serves both lookups: the asset missing from the structure's own contexts, and its
  // context missing from the offered assets.
  const auto unlisted = util::fail("Strike asset is not listed in the current catalog");
  const custom::AssetContext* context = nullptr;
  for (const custom::AssetContext& entry : structure.assets) {
    if (entry.asset == strike.asset) {
      context = &entry;
      break;
    }
  }
  if (context == nullptr) return unlisted;
  const TakeAsset* offered = nullptr;
  for (const TakeAsset& asset : assets) {
    // Compares the whole context, not just the asset name, so an asset offered under a different
    // context does not lend its tick size.
    if (asset.context == *context) {
      offered = &asset;
      break;
    }
  }
  if (offered == nullptr) return unlisted;
  // An offered asset without a tick size is refused, not let through unchecked.
  if (!offered->tick_size) return util::fail("Catalog strike grid is unavailable");
  // With a tick size of 0.5, a strike of 100.5 is 201 ticks and passes, while 100.25 is 200.5
  // ticks and is refused.
  if (!agent::rfq::policy::strike_on_grid(strike.value, *offered->tick_size)) {
    return util::fail("Strike for " + offered->context.asset +
                      " must be positive and a whole multiple of catalog tick_size " +
                      *offered->tick_size + ". Correct the strike; it was not rounded.");
  }
  return {};
}

}  // namespace

util::Status validate(const exchange::custom::Structure& structure, std::span<const TakeAsset> assets) {
  for (const custom::Block& block : structure.payoff.sum) {
    for (const Strike& strike : strikes_of(block)) {
      if (auto checked = check(strike, structure, assets); !checked) return checked;
    }
  }
  return {};
}

}  // namespace lane_b::take::grid
