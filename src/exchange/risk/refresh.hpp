#pragma once

// The maker risk refresh of the quote sheet: which assets are under a whole-asset pause, the risk
// monitor's view completed with each asset's sheet size, effective size and pause, and when the
// pause state must be saved. A pause starts on its own (an unavailable or changed policy, a new
// task or connection, broken quote constraints, no allowance, a failed checkpoint) and is lifted
// only by a human recheck with fresh data. Pure: the connection task passes its sheets, the
// published snapshot, its ledger and view, and applies the outcome.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "exchange/partial_sheet_update.hpp"
#include "exchange/risk/admission.hpp"
#include "maker_risk/ledger/ledger.hpp"
#include "maker_risk/monitor/view.hpp"

namespace exchange {
struct ExchangeSnapshot;
}  // namespace exchange

namespace exchange::risk {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kQuietFingerprintFailed = "Risk settings unavailable";
inline constexpr std::string_view kFingerprintFailed = "Risk settings are unavailable";
inline constexpr std::string_view kNeedFreshData =
    "Fresh inventory, fill history, live prices and RV are needed before rechecking risk pauses.";
inline constexpr std::string_view kUnavailableReason =
    "Native account risk settings are unavailable; whole-asset pause.";
inline constexpr std::string_view kNoLimitsReason =
    "No human limits configured; whole-asset pause.";
inline constexpr std::string_view kQuoteReviewReason =
    "Quote constraints require a new plan review before rechecking the pause.";
inline constexpr std::string_view kPausedReason =
    "Whole asset paused; explicit human recheck is required. Both sides remain withdrawn.";
inline constexpr std::string_view kCheckpointReason =
    "Risk checkpoint failed; whole assets remain paused.";
inline constexpr auto kPersistRetry = std::chrono::seconds(5);

// The policy's fingerprint: lower-case hex SHA-256 of its compact JSON; none when it cannot be
// written.
std::optional<std::string> fingerprint(const maker_risk::Policy& policy);

struct RefreshInput {
  const PolicyLookup& policy;
  bool recheck = false;
  const ExchangeSnapshot& snapshot;          // the published snapshot
  const maker_risk::ledger::Ledger& ledger;  // its fill ledger with the pause state
  const maker_risk::monitor::View& view;     // its current risk view
  const std::map<std::string, AssetParams>& desired;
  const std::map<std::string, AssetParams>& acknowledged;
  const std::set<std::string>* in_flight = nullptr;  // full asset set of the frame in flight
  std::optional<std::uint64_t> risk_generation;      // the connection generation last evaluated
  Instant now{};
};

struct Refresh {
  // No source, or the quiet path: nothing to publish or change.
  bool quiet = false;
  // Refused (nothing published): the answer to the caller. `risk_generation` still applies.
  std::optional<std::string> error;
  maker_risk::ledger::Ledger ledger;
  maker_risk::monitor::View view;
  std::optional<std::uint64_t> risk_generation;
  std::set<std::string> paused_before;
  // Assets whose pause started or was lifted: their generation advances, their retry and
  // confirmed removal are forgotten.
  std::set<std::string> toggled;
  // The pause set or the policy fingerprint changed: the checkpoint is to be saved.
  bool changed = false;
};

// Steps up to the changed-state decision; see `persist_due` and `hold_after_checkpoint` for the
// rest.
Refresh refresh(const RefreshInput& input);

// Whether the checkpoint is saved now: on a change, or after a failed save once `persist_at`
// has come.
bool persist_due(const Refresh& refresh, bool checkpoint_failed, Instant now, Instant persist_at);

// After a failed checkpoint save, with assets paused before or an enabled view: every asset paused
// before and every asset of the view paused, the view unavailable, every entry paused at size 0.
void hold_after_checkpoint(Refresh& refresh, bool checkpoint_failed);

}  // namespace exchange::risk
