// The frame of the Make actions that stay on this computer, the snapshot read and Reset.

#include <limits>
#include <type_traits>
#include <variant>

#include "agent/agent_control.hpp"
#include "agent/rfq/job.hpp"
#include "agent/rfq/pool.hpp"
#include "asset_settings/registry.hpp"
#include "exchange/custom/status.hpp"
#include "lane_b/make/inbox.hpp"
#include "lane_b/make/jobs/job.hpp"
#include "lane_b/make/journal.hpp"
#include "lane_b/make/local_families.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/view.hpp"
#include "util/async/runtime.hpp"
#include "util/json/json.hpp"

namespace lane_b::make {

namespace local_actions_detail {

using types::ErrorCode;
using types::MakeError;
namespace sentence = types::sentence;

// Counted in bytes by `size()`, not in characters: an id of 128 bytes passes and one of 129 is
// refused.
constexpr std::size_t kMaxAccountBytes = 128;
constexpr std::size_t kMaxInputBytes = 65'536;

MakeError invalid() { return MakeError(ErrorCode::invalidInput, sentence::kInvalidInput); }

// An empty result means the request has not ended in a way this frame acts on, and `execute` then
// skips that closure. The word returned is handed to `close_rfq` as the way the RFQ ended.
std::optional<std::string> closure_word(exchange::custom::RequestStatus status) {
  using exchange::custom::RequestStatus;
  switch (status) {
    case RequestStatus::filled: return "filled";
    case RequestStatus::rejected: return "rejected";
    case RequestStatus::expired: return "expired";
    case RequestStatus::cancelled: return "cancelled";
    default: return std::nullopt;
  }
}

using local::Outcome;

// Ingesting edits the working copy, and its `changed` flag decides whether `execute` saves. A
// snapshot that brings in nothing new therefore writes no store and draws no revision.
std::expected<Outcome, MakeError> run_snapshot(store::Saved& working, const Facts& facts) {
  auto ingested = inbox::ingest_with_expiry(working, facts, true);
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  Outcome out;
  out.changed = ingested->changed;
  out.notice = std::move(ingested->notice);
  return out;
}

// The whole operation list is checked before anything is cleared, so a refusal leaves the working
// copy as it was. An operation in flight or of unknown result may still take effect on the
// exchange, and the reset would erase the only local record of it here.
std::expected<Outcome, MakeError> run_reset(store::Saved& working) {
  for (const auto& operation : working.operations) {
    if (operation.view.phase == types::OperationPhase::inFlight ||
        operation.view.phase == types::OperationPhase::unknown) {
      return std::unexpected(MakeError(ErrorCode::unavailable, sentence::kUncertainBeforeReset));
    }
  }
  // Everything goes back to its default, the revision numbers and the inbox included, not just the
  // settings.
  working = store::Saved{};
  return Outcome::change(
      "Local Make settings reset. Nothing was withdrawn or changed on the exchange.");
}

// The actions that belong to other handlers, should they come here.
MakeError refusal(std::string_view action) {
  if (action == "approveRequest" || action == "stageQuote") {
    return MakeError(ErrorCode::unavailable, sentence::kPricingNeedsStatus);
  }
  if (action == "reviewQuote" || action == "approveQuote") {
    return MakeError(ErrorCode::unavailable, sentence::kQuoteApprovalUnavailable);
  }
  return MakeError(ErrorCode::unavailable, sentence::kUnavailable);
}

// The snapshot read and Reset are this frame's own; each other local action goes to its family.
std::expected<Outcome, MakeError> run_action(const types::Input& input, local::Work& work) {
  return std::visit(
      [&](const auto& action) -> std::expected<Outcome, MakeError> {
        using Action = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<Action, types::Snapshot>) {
          return run_snapshot(work.working, work.facts);
        } else if constexpr (std::is_same_v<Action, types::Reset>) {
          return run_reset(work.working);
        } else if constexpr (requires { local::run(action, work); }) {
          return local::run(action, work);
        } else {
          // The branch is picked at compile time. An input type without a `local::run` overload
          // still builds and ends here as a run-time refusal, so a new local action must be
          // declared in local_families.hpp to be reached.
          return std::unexpected(refusal(types::action_name(input)));
        }
      },
      input);
}

types::MakeSnapshot view_for(const store::Saved& saved, const Facts& facts,
                             const agent::AgentControl* control, bool corrupt,
                             std::optional<std::string> notice) {
  if (control) return view(saved, facts, *control, corrupt, std::move(notice));
  return view(saved, facts, nullptr, {}, corrupt, std::move(notice));
}

// Makes the pool's calculation engine ready with the bound-state lock let go, so that other
// actions and the observation step run meanwhile; answers only while the binding and the latch
// epoch are still those the check began under. Nothing is saved and no revision is drawn.
boost::asio::awaitable<std::expected<types::MakeSnapshot, MakeError>> prepare_calculation(
    SessionShared& shared, util::async::AsyncMutex::Guard guard, Facts facts,
    std::shared_ptr<agent::AgentControl> control) {
  // Read before the lock is let go. If the epoch is 4 here and a latch raises it to 5 during the
  // preparation, the comparison below fails and the caller gets a refusal instead of an outdated
  // answer.
  const std::uint64_t epoch = shared.epoch.load();
  guard.unlock();
  bool ready = false;
  // The local shared pointer keeps the pool alive across the wait. With no control, no pool or a
  // failed preparation, `ready` stays false and the reply is a plain snapshot without the notice,
  // not an error.
  if (std::shared_ptr<agent::rfq::Pool> pool = control ? control->pool() : nullptr) {
    ready = (co_await pool->prepare_calculation()).has_value();
  }
  shared.epoch_channel.notify();  // wakes its watchers, value unchanged

  // Other actions may have saved or bound another account while the lock was free, so
  // `shared.bound` is looked up afresh. The reply then shows the store as it is now, together with
  // the facts this request came with.
  guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != facts.account_id ||
      shared.bound->flavor != facts.flavor || shared.epoch.load() != epoch) {
    co_return std::unexpected(MakeError(ErrorCode::unavailable, sentence::kUnavailable));
  }
  std::optional<std::string> notice;
  if (ready) notice = std::string(local::kCalculationReady);
  co_return view_for(shared.bound->saved, facts, control.get(), shared.bound->corrupt,
                     std::move(notice));
}

}  // namespace local_actions_detail

boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> Session::execute(
    util::async::Runtime& runtime, types::Request request, Facts facts,
    std::shared_ptr<agent::AgentControl> control) const {
  using namespace local_actions_detail;
  using Reply = std::expected<types::MakeSnapshot, MakeError>;
  SessionShared& shared = *shared_;

  if (shared.asset_settings) {
    auto saved = shared.asset_settings->load(facts.account_id);
    if (!saved) {
      // Unreadable asset settings close publication before the error is returned, and this holds
      // for a plain snapshot too.
      latch();
      co_return Reply(std::unexpect, ErrorCode::corruptStore, sentence::kCorruptAssetSettings);
    }
    facts.asset_settings = std::move(*saved);
  }
  if (request.account_id != facts.account_id) {
    co_return Reply(std::unexpect, ErrorCode::accountChanged, sentence::kAccountChanged);
  }
  // The two ids are equal by now, so these bounds also cover the facts' id, which the store path
  // is built from below.
  if (request.account_id.empty() || request.account_id.size() > kMaxAccountBytes) {
    co_return std::unexpected(invalid());
  }
  std::string input_text;
  // The text serves only to measure the input: 65,536 bytes pass and 65,537 are refused. An input
  // that cannot be written as text counts as invalid rather than letting the exception leave the
  // coroutine.
  try {
    input_text = types::to_text(request.input);
  } catch (const std::exception&) {
    co_return std::unexpected(invalid());
  }
  if (input_text.size() > kMaxInputBytes) co_return std::unexpected(invalid());

  // Closures are handled before the action is looked at, so they go ahead even if the action is
  // then refused as stale. The first one that fails ends the request.
  for (const auto& closure : facts.closed) {
    const auto word = closure_word(closure.status);
    if (!word) continue;
    auto closed = co_await close_rfq(runtime, facts.account_id, facts.flavor, closure.rfq_id, *word);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
  }

  // Held from here to the end, across the waits below, so that the revision check, the edit and
  // the save see one state. Only `prepare_calculation` lets it go early.
  auto guard = co_await shared.bound_lock.lock();
  const std::filesystem::path path = store::path(base_directory_, facts.flavor, facts.account_id);
  if (!shared.bound || shared.bound->account_id != facts.account_id ||
      shared.bound->flavor != facts.flavor) {
    auto loaded = store::load(path);
    if (loaded) {
      shared.bound = Bound{std::move(*loaded), facts.account_id, false, facts.flavor};
    } else if (loaded.error().code == ErrorCode::corruptStore) {
      // An unreadable store is bound as an empty one marked corrupt, so that a snapshot can still
      // answer and a reset can replace it. Any other load error leaves the previous binding in
      // place.
      shared.bound = Bound{store::Saved{}, facts.account_id, true, facts.flavor};
    } else {
      co_return std::unexpected(std::move(loaded.error()));
    }
  }
  Bound& bound = *shared.bound;

  const std::string_view action = types::action_name(request.input);
  const bool is_snapshot = action == "snapshot";
  if (!is_snapshot) {
    const auto expected = types::expected_revision(request.input);
    if (!expected) co_return std::unexpected(invalid());
    if (*expected != bound.saved.revision) {
      co_return Reply(std::unexpect, ErrorCode::staleRevision, sentence::kStaleAction);
    }
  }
  if (bound.corrupt) {
    if (is_snapshot) {
      co_return view_for(bound.saved, facts, control.get(), true,
                         std::string(sentence::kCorruptStore));
    }
    if (action != "reset") {
      co_return Reply(std::unexpect, ErrorCode::corruptStore, sentence::kCorruptStore);
    }
  }

  if (std::holds_alternative<types::PrepareCalculation>(request.input)) {
    co_return co_await prepare_calculation(shared, std::move(guard), std::move(facts),
                                           std::move(control));
  }

  // The action edits this copy, and `bound.saved` takes it over only after a successful save. Each
  // early return before that point drops the edits.
  store::Saved working = bound.saved;
  local::Work work{working, facts, path};
  std::expected<Outcome, MakeError> outcome;
  if (is_snapshot || action == "reset") {
    outcome = run_action(request.input, work);
  } else {
    // An action may draw revisions from the id counter, whose lock can keep a taker waiting: it
    // runs off the runtime's threads (the bound-state lock stays held).
    const auto act = [&input = request.input, &work] { return run_action(input, work); };
    outcome = co_await runtime.blocking(act);
  }
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // A decline also stops the RFQ's pricing, as a closing does; while the job's quote is on its way
  // to the exchange it is refused, with nothing changed.
  bool stopped_job = false;
  if (const auto* decline = std::get_if<types::Decline>(&request.input)) {
    // Called only once the decline itself was accepted, so a decline refused by its own checks
    // leaves the pricing job running.
    const auto stopped = stop_pricing(decline->rfq_id);
    if (!stopped) co_return std::unexpected(stopped.error());
    stopped_job = *stopped;
  }
  if (outcome->operation) {
    const auto& [kind, subscription_id] = *outcome->operation;
    types::SubscriptionView subscription = working.subscriptions.at(subscription_id);
    auto recorded = co_await journal::record_operation(runtime, working, subscription, kind, path);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }
  // Runs after the edit so that the matches follow the new subscriptions and settings. Where
  // `changed` is false, as for `validatePolicy`, this result is dropped with the working copy.
  if (!is_snapshot) inbox::project(working, facts);

  if (outcome->changed) {
    // A reset of an unreadable store is a new configuration too: the lane syncs again before it
    // may publish, whatever the revision numbers.
    if (working.configuration_revision != bound.saved.configuration_revision || bound.corrupt) latch();
    // The latch comes before the save, so a failed save still leaves publication closed.
    auto saved = co_await store::save_new_revision(runtime, path, working);
    if (!saved) {
      // The stopped job will not move its item on: it ends as a failed pricing would leave it.
      if (stopped_job) {
        const auto& rfq_id = std::get<types::Decline>(request.input).rfq_id;
        // This corrects the cached store in memory only; nothing is written here. The next working
        // copy starts from it, so a later successful save carries it along.
        if (const auto it = bound.saved.inbox.find(rfq_id);
            it != bound.saved.inbox.end() && it->second.status == types::InboxStatus::pricing) {
          it->second.status = types::InboxStatus::received;
          it->second.reason = std::string(jobs::kFailedReason);
        }
      }
      co_return std::unexpected(std::move(saved.error()));
    }
    bound.saved = std::move(working);
    bound.corrupt = false;
  }

  // The saved settings are pushed to the pool on each request that gets this far, snapshots
  // included. Memory of 32 and 2048 is accepted, 31 and 2049 are not.
  if (!bound.corrupt && control && control->pool()) {
    const auto& pool = control->pool();
    if (!pool->set_capacity(bound.saved.settings.concurrency)) co_return std::unexpected(invalid());
    const std::uint64_t memory = bound.saved.settings.calculation_memory_mb;
    if (memory < 32 || memory > 2048) co_return std::unexpected(invalid());
    pool->lifecycle()->memory_mb.exchange(memory);
  }

  types::MakeSnapshot reply =
      view_for(bound.saved, facts, control.get(), bound.corrupt, outcome->notice);
  // Replaces the list the view came with, so an action without findings shows none.
  reply.policy.validation_errors = std::move(outcome->issues);
  co_return reply;
}

}  // namespace lane_b::make
