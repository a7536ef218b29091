/*
 * Builds the summary by joining the candidate's own values into fixed text, without rounding or
 * converting them.
 */
#include "lane_b/compile/echo.hpp"

namespace lane_b::compile {

std::string echo(const exchange::custom::IntentCandidate& candidate) {
  const auto& structure = candidate.contract.structure;
  std::string assets;
  for (const auto& context : structure.assets) {
    // The separator goes only between names: BTC and ETH give "BTC / ETH", and no assets give
    // empty text.
    if (!assets.empty()) assets += " / ";
    assets += context.asset;
  }
  return std::string(candidate.side == exchange::custom::Side::buy ? "Buy" : "Sell") + " size " +
         structure.size + " on " + assets + "; " + std::to_string(structure.payoff.sum.size()) +
         " bounded block(s), expiry " + std::to_string(structure.expiry) +
         " UTC milliseconds; quote window " + std::to_string(candidate.quote_window_s) +
         " s; gross payout bound USD 0 to " + candidate.contract.computed.max_payout_usd +
         ". Review the exact terms before requesting quotes.";
}

}  // namespace lane_b::compile
