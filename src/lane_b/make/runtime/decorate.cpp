// The decoration of a Make snapshot with what only the running session knows.

#include <algorithm>
#include <limits>

#include "lane_b/make/capacity.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make {

namespace decorate_detail {

using types::InboxStatus;

// Fills a stored snapshot with what the running session holds: capacity, clock, pause state, risk,
// readiness and the Go live review. The public overloads meet in one function that reads the gate
// and epoch, then holds runtime_mutex until it returns. The order matters there, since capacity is
// counted from the stored statuses before running jobs change them, and blockers are built only
// after the checks are updated. The helpers translate values for it; here a text that matches no
// known name becomes localOnly.
types::SyncStatus sync_status(const std::string& text) {
  using types::SyncStatus;
  if (text == "synced") return SyncStatus::synced;
  if (text == "notSynced") return SyncStatus::notSynced;
  if (text == "unconfirmed") return SyncStatus::unconfirmed;
  if (text == "credentialChanged") return SyncStatus::credentialChanged;
  if (text == "unavailable") return SyncStatus::unavailable;
  return SyncStatus::localOnly;
}

// The clock reading plus the whole milliseconds since it was taken, saturating.
std::optional<std::int64_t> clock_now(const std::optional<exchange::ServerClock>& clock,
                                      std::chrono::steady_clock::time_point at) {
  if (!clock) return std::nullopt;
  return clock->now_at(at).value_or(std::numeric_limits<std::int64_t>::max());
}

// Lists the statuses that a running job or a claimed slot may replace with pricing. Declined and
// closed are absent, so a leftover job cannot make a finished item look active.
bool shown_as_pricing(InboxStatus status) {
  return status == InboxStatus::received || status == InboxStatus::needsChoice ||
         status == InboxStatus::awaitingRequestApproval ||
         status == InboxStatus::awaitingQuoteApproval || status == InboxStatus::pricing ||
         status == InboxStatus::live;
}

}  // namespace decorate_detail

types::MakeSnapshot Session::decorate(types::MakeSnapshot snapshot,
                                      controller::Controller& controller) const {
  return decorate(std::move(snapshot), controller, std::chrono::steady_clock::now());
}

types::MakeSnapshot Session::decorate(types::MakeSnapshot snapshot,
                                      controller::Controller& controller,
                                      std::chrono::steady_clock::time_point at) const {
  using namespace decorate_detail;
  // The gate and the epoch are read before runtime_mutex is taken, so none of these calls runs
  // under that lock.
  const lifecycle::Gate& gate = controller.gate();
  const bool gate_ready = gate.ready();
  const bool gate_enabled = gate.enabled();
  const bool has_gateway = shared_->gateway != nullptr;
  const std::uint64_t current_epoch = epoch();

  const std::lock_guard lock(shared_->runtime_mutex);
  const runtime::State& state = shared_->runtime;

  // Capacity.
  const std::optional<std::int64_t> reading_now = clock_now(state.server_clock, at);
  // Falls back from the snapshot's server time to its as-of time, then to the session's clock,
  // then to 0. At 0 no offer with a positive window end counts as ended.
  const std::int64_t now =
      snapshot.server_now.value_or(snapshot.server_as_of.value_or(reading_now.value_or(0)));
  const auto occupied =
      capacity::occupants(snapshot.inbox, snapshot.configuration_revision, now, &state);
  const capacity_sync::State& sync = state.capacity;
  auto& shown = snapshot.quote_capacity;
  shown.used = capacity::used_count(snapshot.inbox, occupied, now, sync.server, sync.publications);
  // The smallest limit wins, and an absent server or pending limit falls back to kMaxLiveQuotes.
  // With 10 in the snapshot, 6 from the server and 4 pending, the result is 4.
  shown.limit = std::min({shown.limit,
                          sync.server ? sync.server->max_live_quotes : capacity::kMaxLiveQuotes,
                          sync.pending_limit.value_or(capacity::kMaxLiveQuotes)});
  shown.pending_limit = sync.pending_limit;
  shown.server_limit = sync.server ? std::optional(sync.server->max_live_quotes) : std::nullopt;
  shown.server_live = sync.server ? std::optional(sync.server->current_live_quotes) : std::nullopt;
  shown.sync_status = sync_status(sync.status);
  shown.waiting = 0;
  // Items wait only when no slot is free: 3 used of 4 leaves the count at 0, while 4 of 4 counts
  // them.
  if (shown.used >= shown.limit) {
    shown.waiting = static_cast<std::uint64_t>(
        std::ranges::count_if(snapshot.inbox, [&](const types::InboxItem& item) {
          // An item whose window ends exactly now no longer waits, and one without a matching
          // subscription is not counted.
          return !occupied.contains(item.rfq_id) && item.status != InboxStatus::declined &&
                 item.status != InboxStatus::closed && now < item.offer.window_ends_at &&
                 !item.matching_subscription_ids.empty();
        }));
  }

  const bool activation_ready = (gate_ready || gate_enabled) && state.recovery.has_value();

  snapshot.features.pricing = true;
  snapshot.features.publication = true;
  snapshot.features.recovery = true;
  snapshot.features.subscription_transport = has_gateway;

  // The incoming value has served the capacity count and is now replaced by a recent clock reading
  // or by nothing.
  snapshot.server_now = std::nullopt;
  if (state.server_clock) {
    const auto elapsed = at - state.server_clock->taken_at;
    // The cast drops fractions, so a reading 4,999 ms old still counts as 4 seconds and passes,
    // while one of 5,000 ms does not.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() <= 4) {
      snapshot.server_now = reading_now;
    }
  }

  snapshot.paused = !gate_enabled;
  // A failed reconciliation outranks readiness, so an older recovery still held in the state
  // cannot show as complete.
  snapshot.reconciliation.status = state.reconciliation_failed ? types::ReconciliationStatus::failed
                                   : activation_ready ? types::ReconciliationStatus::complete
                                                      : types::ReconciliationStatus::pending;
  snapshot.reconciliation.explicit_resume_required = !gate_enabled;

  // Once the market is available again, an unreadable store is what holds the lane: its own
  // sentence, which names the Reset, stays in place of the availability notice.
  const bool store_holds =
      snapshot.corrupt_store && state.make_available && state.warning == types::kMarketUnavailableNotice;
  if (state.warning && !store_holds) snapshot.notice = state.warning;

  for (auto& item : snapshot.inbox) {
    if (!shown_as_pricing(item.status)) continue;
    // Only this snapshot is changed; the stored item keeps its own status.
    if (state.jobs.contains(item.rfq_id) || state.claimed_slots.contains(item.rfq_id)) {
      item.status = InboxStatus::pricing;
    }
  }

  if (state.recovery) {
    const exchange::custom::maker::FreshRisk& fresh = state.recovery->risk;
    // Without a usable time for the risk read, the snapshot keeps the times and exposure it came
    // with.
    if (const auto risk_now = fresh.server_now(fresh.risk.as_of)) {
      snapshot.server_as_of = fresh.risk.as_of;
      // The session's clock has priority, and the time from the risk read only fills the gap.
      if (!snapshot.server_now) snapshot.server_now = *risk_now;
      const types::RiskRead read{fresh.risk.as_of, fresh.risk.balance_available_usd.micros(),
                                 fresh.risk.balance_locked_usd.micros(),
                                 fresh.risk.live_quote_required_collateral_usd.micros(),
                                 fresh.risk.open_custom_position_collateral_usd.micros()};
      const auto exposure =
          types::ExposureView::from_read(read, snapshot.settings.limits.per_rfq_bps,
                                         snapshot.settings.limits.aggregate_bps);
      // An unavailable result does not overwrite the exposure already in the snapshot.
      if (exposure.available) snapshot.exposure = exposure;
    }
  }

  const bool any_confirmed =
      std::ranges::any_of(snapshot.subscriptions, [](const types::SubscriptionView& s) {
        return s.desired_enabled && !s.archived && s.remote_state == types::RemoteState::confirmed;
      });
  auto& readiness = snapshot.readiness;
  // Only these two ids are recomputed; other checks keep the readiness they arrived with.
  for (auto& check : readiness.checks) {
    if (check.id == "activation") {
      check.ready = activation_ready;
      check.detail = "Check the account\u2019s exchange status, then explicitly Go live or Resume Make.";
    } else if (check.id == "subscriptions") {
      check.ready = any_confirmed;
    }
  }
  // Rebuilt from nothing because the loop above may have changed which checks are ready. A check
  // that is not blocking can fail without adding an entry.
  readiness.blockers.clear();
  for (const auto& check : readiness.checks) {
    if (check.blocking && !check.ready) readiness.blockers.push_back(check.detail);
  }
  readiness.can_go_live = activation_ready && readiness.blockers.empty() && !snapshot.corrupt_store;

  snapshot.go_live_review.reset();
  // A review made under an earlier epoch is not shown.
  if (state.go_live && state.go_live->epoch == current_epoch) {
    snapshot.go_live_review = state.go_live->review;
  }
  return snapshot;
}

}  // namespace lane_b::make
