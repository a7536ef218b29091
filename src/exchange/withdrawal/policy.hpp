#pragma once

// The user's withdrawals from the quote sheet as the connection task applies them: reading the
// withdrawn assets from the account's workflow, which assets changed, which assets a failed
// withdrawal frame leaves unconfirmed, and the per-asset state shown under "sheetWithdrawals".
// Pure decisions; the connection task owns the sheets and applies the results.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exchange/partial_sheet_update.hpp"
#include "exchange/snapshot_rows.hpp"

namespace agent::workflow {
class PolicySource;
}  // namespace agent::workflow

namespace exchange::withdrawal {

inline constexpr std::string_view kUnconfirmed =
    "Withdrawal unconfirmed. Retry, or choose Withdraw all or STOP.";

// The outcome of reading the workflow's withdrawals.
struct Read {
  enum class Kind {
    no_source,  // nothing changes, not even whether the state is known
    unknown,    // the workflow is gone or bound to another account: the state is unknown
    read,       // `assets` applies; the state is known when the workflow loaded cleanly
  };
  Kind kind = Kind::no_source;
  std::set<std::string> assets;
  bool clean = false;

  bool operator==(const Read&) const = default;
};

// Reads the withdrawn assets for the session's account: the device key's account id, else the
// exchange's, else the empty text.
Read read(const agent::workflow::PolicySource& source,
          const std::optional<std::string>& key_account,
          const std::optional<std::string>& exchange_account);

// The assets newly withdrawn or re-enabled, in symbol order.
std::set<std::string> changed(const std::set<std::string>& before,
                              const std::set<std::string>& after);

// The withdrawals a sheet frame left unconfirmed when it went unacknowledged: every asset of its
// updates that is withdrawn (in update order, once each), and of those the ones whose retry is to
// be marked exhausted (the frame's full sheet no longer holds them).
struct FailedRemoval {
  std::vector<std::string> pending;
  std::vector<std::string> exhausted;

  bool operator==(const FailedRemoval&) const = default;
};
FailedRemoval failed_removal(const std::vector<PartialSheetUpdate>& updates,
                             const std::map<std::string, AssetParams>& full,
                             const std::set<std::string>& withdrawn);

// What the state of each withdrawn asset depends on.
struct StatusInput {
  const std::set<std::string>& withdrawn;
  const std::set<std::string>& pending_removals;
  const std::set<std::string>& exhausted;  // assets whose sheet retry is exhausted
  const std::map<std::string, AssetParams>& acknowledged;
  const std::vector<Sheet>& sheets;         // the sheets the exchange reports
  const std::set<std::string>& in_flight;   // assets the frame in flight carries
  bool sheet_read_active = false;
  bool lane_ready = false;
};

// "confirmed" when no sheet read runs, the lane is ready and nothing (pending removal, known
// sheet, exchange's sheets, frame in flight) still holds the asset; else "failed" with its
// sentence when its retry is exhausted; else "pending".
std::map<std::string, SheetWithdrawalStatus> statuses(const StatusInput& input);

}  // namespace exchange::withdrawal
