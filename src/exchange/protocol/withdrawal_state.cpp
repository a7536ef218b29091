/*
 * Judges each requested withdrawal, and picks the symbols of a refused sheet frame, purely from
 * the values passed in. For a withdrawal, proof that the asset is gone is tried first, then a
 * recorded retry failure; pending is what remains.
 */
#include "exchange/protocol/withdrawal_state.hpp"

#include <algorithm>

namespace exchange::protocol {
namespace {

constexpr const char* kUnconfirmed =
    "Withdrawal unconfirmed. Retry, or choose Withdraw all or STOP.";

template <typename Set>
bool holds(const Set* set, const std::string& key) {
  // A null pointer counts as an empty set or map.
  return set != nullptr && set->contains(key);
}

bool confirmed(const std::string& symbol, const WithdrawalView& view) {
  // Absence from the data below proves nothing while a removal is unverified or the connection is
  // not ready.
  if (view.verification_pending || holds(view.unverified, symbol) || !view.ready) return false;
  if (holds(view.live_params, symbol)) return false;
  if (view.sheets != nullptr &&
      std::any_of(view.sheets->begin(), view.sheets->end(),
                  [&](const Sheet& row) { return row.symbol == symbol; })) {
    return false;
  }
  // A frame in flight may carry the asset in either of its two parts.
  if (view.in_flight != nullptr) {
    if (view.in_flight->params.contains(symbol)) return false;
    const auto& updates = view.in_flight->updates;
    if (std::any_of(updates.begin(), updates.end(),
                    [&](const PartialSheetUpdate& u) { return u.symbol == symbol; })) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::map<std::string, SheetWithdrawalStatus> withdrawal_states(
    const std::set<std::string>& withdrawing, const WithdrawalView& view) {
  std::map<std::string, SheetWithdrawalStatus> out;
  for (const std::string& symbol : withdrawing) {
    // Tested before the retry state, so an asset that is gone reads as confirmed even after a
    // failed retry.
    if (confirmed(symbol, view)) {
      out.emplace(symbol, SheetWithdrawalStatus{"confirmed", std::nullopt});
    } else if (holds(view.retry_failed, symbol)) {
      out.emplace(symbol, SheetWithdrawalStatus{"failed", kUnconfirmed});
    } else {
      out.emplace(symbol, SheetWithdrawalStatus{"pending", std::nullopt});
    }
  }
  return out;
}

std::vector<std::string> refused_symbols(const SheetFrameInFlight& frame) {
  std::vector<std::string> out;
  for (const PartialSheetUpdate& update : frame.updates) {
    // Updates for A and B with parameters for B alone give A.
    if (!frame.params.contains(update.symbol)) out.push_back(update.symbol);
  }
  return out;
}

}  // namespace exchange::protocol
