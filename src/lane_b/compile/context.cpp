/*
 * Holds the state of one compile from queued to a final status and guards its single candidate.
 * `mutex_` covers the snapshot, `staging_` keeps stages apart across their awaits, and the scope
 * tells running work to stop. Ending the compile settles the status under the mutex, revokes the
 * scope and then wakes the readers waiting for a result. Validation runs without the mutex, so a
 * stage checks scope and status again before it stores anything.
 */
#include "lane_b/compile/context.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "lane_b/compile/validator.hpp"
#include "util/json/json.hpp"

namespace lane_b::compile {

namespace compile_context_file {

bool is_final(Status status) { return status != Status::queued && status != Status::running; }

}  // namespace compile_context_file

using compile_context_file::is_final;

std::string_view status_name(Status status) {
  switch (status) {
    case Status::queued: return "queued";
    case Status::running: return "running";
    case Status::ready: return "ready";
    case Status::failed: return "failed";
    case Status::cancelled: return "cancelled";
  }
  // Reached only by a value outside the enum, since each named status returns above.
  return "failed";
}

Context::Context(std::uint64_t run_id, std::string draft_id, std::uint64_t revision, std::string view,
                 take::Draft draft, std::uint64_t now, std::shared_ptr<Validator> validator)
    : draft_id_(std::move(draft_id)),
      view_(std::move(view)),
      draft_(std::move(draft)),
      validator_(std::move(validator)),
      run_id_(run_id),
      revision_(revision),
      now_(now) {
  snapshot_.draft_id = draft_id_;
  snapshot_.revision = revision_;
}

nlohmann::json Context::prompt() const {
  nlohmann::json current = {
      {"limit_premium_usd", draft_.limit_premium_usd ? nlohmann::json(*draft_.limit_premium_usd)
                                                     : nlohmann::json(nullptr)},
      {"quote_window_s", draft_.quote_window_s},
      {"side", util::json::to_value(draft_.side)},
      {"structure", util::json::to_value(draft_.structure)},
  };
  return {
      {"authority", kAuthority}, {"current_draft", std::move(current)},
      {"draft_id", draft_id_},   {"now", now_},
      {"revision", revision_},   {"view", view_},
  };
}

util::Status Context::started() {
  if (!scope_.is_active()) return util::fail(std::string(kScopeEnded));
  const std::lock_guard lock(mutex_);
  // The scope was tested without the lock, so a cancel or finish may have come in between; without
  // this second test a final status would go back to running.
  if (is_final(snapshot_.status)) return util::fail(std::string(kScopeEnded));
  snapshot_.status = Status::running;
  return {};
}

boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> Context::stage(Stage stage) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Needs no lock, because both members are const.
  if (stage.draft_id != draft_id_ || stage.revision != revision_)
    co_return util::fail(std::string(kDraftChanged));
  // The permit is held until the coroutine returns, validation included. Without it two stages
  // could both find no candidate and both go on to validate.
  const auto permit = co_await staging_.lock();
  if (!scope_.is_active()) co_return util::fail(std::string(kScopeEnded));
  {
    const std::lock_guard lock(mutex_);
    if (snapshot_.candidate) co_return util::fail(std::string(kAlreadyStaged));
  }

  // The validation ends early when the scope is revoked; revocation wins a tie.
  auto validated = validator_->validate(std::move(stage.structure), stage.side, stage.quote_window_s,
                                        std::move(stage.limit_premium_usd));
  auto revoked = scope_.cancelled();
  // Both awaitables start here and the first to complete cancels the other. Index 0 is the
  // validation and index 1 the revocation; the extra scope test catches a revocation that arrived
  // while the validation was completing.
  auto raced = co_await (std::move(validated) || std::move(revoked));
  if (raced.index() == 1 || !scope_.is_active())
    co_return util::fail(std::string(agent::run_scope::kRunEnded));
  auto candidate = std::get<0>(std::move(raced));
  if (!candidate) co_return std::unexpected(std::move(candidate.error()));

  // A trial encoding whose result is dropped: a candidate that cannot be written as JSON is
  // refused before it is kept, and the agent may stage again.
  try {
    (void)util::json::to_value(*candidate);
  } catch (...) {
    co_return util::fail(std::string(kCouldNotEncode));
  }
  {
    const std::lock_guard lock(mutex_);
    // A cancel or finish since the validation ended leaves nothing to store into.
    if (is_final(snapshot_.status)) co_return util::fail(std::string(agent::run_scope::kRunEnded));
    snapshot_.candidate = *candidate;
  }
  co_return std::move(*candidate);
}

// After a cancel the status stays cancelled, but the scope is still revoked and the readers woken.
// Success with nothing staged ends as failed.
void Context::finish(agent::runner::Outcome outcome) {
  {
    const std::lock_guard lock(mutex_);
    if (!is_final(snapshot_.status)) {
      using agent::runner::Outcome;
      if (outcome == Outcome::Cancelled) {
        snapshot_.status = Status::cancelled;
      } else if (outcome == Outcome::Success && snapshot_.candidate) {
        snapshot_.status = Status::ready;
      } else {
        snapshot_.status = Status::failed;
      }
      if (snapshot_.status != Status::ready) snapshot_.candidate.reset();
    }
  }
  scope_.revoke();
  wake();
}

// The scope goes first so that a validation in progress stops; a stage already past its scope test
// then meets the final status under the mutex and stores nothing.
void Context::cancel() {
  scope_.revoke();
  {
    const std::lock_guard lock(mutex_);
    snapshot_.status = Status::cancelled;
    snapshot_.candidate.reset();
  }
  wake();
}

Snapshot Context::snapshot() const {
  const std::lock_guard lock(mutex_);
  return snapshot_;
}

std::optional<exchange::custom::IntentCandidate> Context::staged() const {
  const std::lock_guard lock(mutex_);
  return snapshot_.candidate;
}

boost::asio::awaitable<Snapshot> Context::result() const {
  // Subscribed before the status is read, so that a wake-up in between is not missed.
  auto receiver = notifier_.subscribe();
  for (;;) {
    Snapshot now = snapshot();
    if (is_final(now.status)) co_return now;
    // A false answer ends the wait with the snapshot as it stands, whether or not its status is
    // final.
    if (!co_await receiver.changed()) co_return snapshot();
  }
}

boost::asio::awaitable<void> Context::cancelled() const { co_await scope_.cancelled(); }

// Called after `mutex_` is released, since woken readers take it again to read the snapshot.
void Context::wake() { notifier_.notify(); }

}  // namespace lane_b::compile
