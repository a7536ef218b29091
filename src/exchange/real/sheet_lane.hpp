#pragma once

// The quote sheet lane of the connection task: the wanted sheet (`desired_params`), the sheet the
// exchange is known to hold (`acknowledged_params`), the asset selection, the sheet frames sent
// and their retries, the sheet-read check, and the choice of the next frame (removals first, one
// frame in flight). It does no input or output: the task sends what `build_frame` returns and
// feeds back acknowledgments and rejections. All of it belongs to one session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "exchange/exchange_snapshot.hpp"
#include "exchange/partial_sheet_update.hpp"
#include "exchange/protocol/wire/api_error.hpp"
#include "exchange/withdrawal/policy.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace exchange::real {

using Instant = util::async::Clock::time_point;

struct SheetAttempt {
  std::vector<PartialSheetUpdate> updates;
  std::map<std::string, AssetParams> params;  // the whole sheet once accepted
  std::map<std::string, std::uint64_t> generations;
  std::set<std::string> rejected;
  Instant sent_at{};
  bool settled = false;
  bool accepted = false;
};

struct SheetRetry {
  Instant not_before{};
  std::uint64_t generation = 0;
  std::uint32_t count = 0;
  bool exhausted = false;
};

// One frame chosen by the flush.
struct SheetFrame {
  std::vector<PartialSheetUpdate> updates;
  std::map<std::string, AssetParams> base;  // the sheet the frame leaves on the exchange
  std::map<std::string, std::uint64_t> generations;
  std::set<std::string> excluded;  // assets that must not be on the sheet
};

class SheetLane {
 public:
  static constexpr auto kAttemptLifetime = std::chrono::seconds(60);
  static constexpr auto kOverdue = std::chrono::seconds(2);
  static constexpr auto kSheetReadSpacing = std::chrono::milliseconds(700);
  static constexpr std::uint32_t kSheetReads = 3;

  explicit SheetLane(util::async::Clock& clock) : clock_(&clock) {}

  // Queues one "get_sheet" (after dropping the outstanding and queued ones); set by the task.
  std::function<void()> queue_sheet_read_request;
  // Drops the outstanding and queued sheet reads; set by the task.
  std::function<void()> drop_sheet_reads;
  // Maker risk, set by the task (left empty, every update is admitted and every size stands):
  // admission of one update, whether parameters meet the quote constraints, the size to quote.
  std::function<util::Status(const PartialSheetUpdate&)> risk_admit;
  std::function<bool(const AssetParams&)> risk_quote_ok;
  std::function<std::uint64_t(const std::string&, std::uint64_t)> risk_size;

  // ---- commands
  util::Status select_assets(std::vector<std::string> symbols, const ExchangeSnapshot& snapshot);
  util::Status update(PartialSheetUpdate update, const ExchangeSnapshot& snapshot);
  void stop();
  void resume();

  // ---- the connection
  void connection_opened();
  void connection_lost();
  void forget_old_attempts(Instant now);

  // ---- what the exchange answered
  // The catalog changed: selection again, with the requested list or every catalog asset.
  void reselect(const ExchangeSnapshot& snapshot);
  // A sheet snapshot replaced the published rows.
  void sheet_loaded(const ExchangeSnapshot& snapshot);
  void accepted(std::uint64_t id, const ExchangeSnapshot& snapshot);
  void rejected(std::uint64_t id, const std::optional<std::string>& asset,
                protocol::wire::ApiErrorKind kind, const ExchangeSnapshot& snapshot);

  // ---- the user's withdrawals
  // Applies a read of the withdrawn assets; `pushed` for a change the workflow announced, which
  // also asks the exchange again for its sheet when a sheet read runs and lets every withdrawn
  // asset be retried. An asset withdrawn or re-enabled gets a new generation and loses its retry
  // and its confirmation; withdrawn assets leave the wanted sheet. False when the read did not
  // apply (no source, or the state is now unknown): nothing is to be published then.
  bool apply_withdrawals(const withdrawal::Read& read, bool pushed);
  // The state of each withdrawn asset, as "sheetWithdrawals" shows it.
  std::map<std::string, SheetWithdrawalStatus> withdrawal_statuses(
      const ExchangeSnapshot& snapshot) const;
  // The assets the frame in flight carries (its whole sheet and its updates); empty when none.
  std::set<std::string> in_flight_assets() const;

  // ---- the flush
  void poll_sheet_read();
  enum class Overdue { waiting, withdrawal, drop };
  // The frame in flight: still waiting, overdue with a withdrawal of yours, or overdue otherwise.
  Overdue overdue(Instant now) const;
  void fail_human_removal(std::uint64_t id);
  std::optional<SheetFrame> build_frame(const ExchangeSnapshot& snapshot, Instant now) const;
  void record_attempt(std::uint64_t id, SheetFrame frame, Instant now);
  // Every asset of both sheets is withdrawn by you and no published row is for another asset.
  bool everything_withdrawn(const ExchangeSnapshot& snapshot) const;
  // Some withdrawn asset's retry is exhausted.
  bool withdrawal_exhausted() const;

  // ---- state (read by the task and by tests)
  std::map<std::string, AssetParams> desired_params;
  std::map<std::string, AssetParams> acknowledged_params;
  std::set<std::string> deselected_assets;
  std::set<std::string> withdrawn_assets;
  std::set<std::string> pending_removals;
  std::set<std::string> confirmed_removals;
  std::optional<std::vector<std::string>> requested_assets;
  std::unordered_map<std::string, std::uint64_t> asset_generations;
  std::unordered_map<std::string, SheetRetry> sheet_retries;
  std::unordered_map<std::uint64_t, SheetAttempt> sheet_attempts;
  std::optional<std::uint64_t> in_flight_sheet;
  std::optional<std::string> sheet_reason;
  std::optional<Instant> sheet_read_deadline;
  Instant next_flush_at{};
  std::uint32_t sheet_reads_sent = 0;
  bool withdrawal_state_known = true;
  bool sheet_read_active = false;
  bool stopped = false;
  bool sheet_lane_ready = false;

 private:
  std::uint64_t generation(const std::string& asset) const;
  void raise(const std::string& asset);
  void queue_sheet_read();
  void start_sheet_read();
  void stop_sheet_read();
  // The retry of `asset` keeps it out of frames now.
  bool held_back(const std::string& asset, Instant now) const;

  util::async::Clock* clock_;
};

}  // namespace exchange::real
