/*
 * Works out what user withdrawals mean for the quote sheet without altering its inputs. The
 * withdrawn set is copied out of the workflow under its mutex, and the other functions work on
 * plain values, so they need no lock. Results pass from one to the next through the caller.
 */
#include "exchange/withdrawal/policy.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

#include "agent/workflow/policy_source.hpp"
#include "agent/workflow/workflow.hpp"

namespace exchange::withdrawal {

Read read(const agent::workflow::PolicySource& source,
          const std::optional<std::string>& key_account,
          const std::optional<std::string>& exchange_account) {
  const auto reference = source.get();
  if (!reference) return Read{};
  // Declared before the mutex guard and so destroyed after it: the workflow outlives the unlock.
  const std::shared_ptr<agent::workflow::Guarded> workflow = reference->lock();
  if (!workflow) return Read{Read::Kind::unknown, {}, false};
  const std::string account = key_account.value_or(exchange_account.value_or(""));
  const std::lock_guard lock(workflow->mutex);
  auto assets = workflow->workflow.withdrawals_for(account);
  if (!assets) return Read{Read::Kind::unknown, {}, false};
  // The error is read under the same lock as the assets, so both describe one state.
  return Read{Read::Kind::read, std::move(*assets), !workflow->workflow.error()};
}

std::set<std::string> changed(const std::set<std::string>& before,
                              const std::set<std::string>& after) {
  std::set<std::string> out;
  // Needs both ranges sorted, which std::set ensures. {A, B} against {B, C} gives {A, C}.
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::inserter(out, out.end()));
  return out;
}

FailedRemoval failed_removal(const std::vector<PartialSheetUpdate>& updates,
                             const std::map<std::string, AssetParams>& full,
                             const std::set<std::string>& withdrawn) {
  FailedRemoval out;
  for (const PartialSheetUpdate& update : updates) {
    // Updates A, B, A with only A withdrawn give pending [A]; if full lacks A, exhausted is [A]
    // too.
    if (!withdrawn.contains(update.symbol)) continue;
    if (std::find(out.pending.begin(), out.pending.end(), update.symbol) != out.pending.end()) {
      continue;
    }
    out.pending.push_back(update.symbol);
    if (!full.contains(update.symbol)) out.exhausted.push_back(update.symbol);
  }
  return out;
}

std::map<std::string, SheetWithdrawalStatus> statuses(const StatusInput& in) {
  std::map<std::string, SheetWithdrawalStatus> out;
  for (const std::string& asset : in.withdrawn) {
    const bool listed = std::any_of(in.sheets.begin(), in.sheets.end(),
                                    [&](const Sheet& row) { return row.symbol == asset; });
    // Tested before exhausted, so an asset that nothing holds any more is confirmed even if its
    // retry ran out.
    const bool confirmed = !in.sheet_read_active && !in.pending_removals.contains(asset) &&
                           in.lane_ready && !in.acknowledged.contains(asset) && !listed &&
                           !in.in_flight.contains(asset);
    if (confirmed) {
      out.emplace(asset, SheetWithdrawalStatus{"confirmed", std::nullopt});
    } else if (in.exhausted.contains(asset)) {
      out.emplace(asset, SheetWithdrawalStatus{"failed", std::string(kUnconfirmed)});
    } else {
      out.emplace(asset, SheetWithdrawalStatus{"pending", std::nullopt});
    }
  }
  return out;
}

}  // namespace exchange::withdrawal
