#pragma once

// One agent describe compile: the user's view and saved Take draft that an agent program turns
// into at most one exchange-validated draft candidate. The "describe_agent" action creates it and
// waits for it; the agent runtime marks it started; the Take tools stage the one draft through it
// (validated by its validator); the workflow hands it the run's outcome; a draft change, a rebind,
// a newer compile or an invalidation cancel it. Nothing is requested, accepted or sent for the
// agent: the candidate only becomes a draft when the user picks it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/run_scope.hpp"
#include "agent/runner/outcome.hpp"
#include "exchange/custom/intent.hpp"
#include "lane_b/compile/stage.hpp"
#include "lane_b/take/draft.hpp"
#include "util/async/async_mutex.hpp"
#include "util/async/watch.hpp"
#include "util/result.hpp"

namespace lane_b::compile {

class Validator;

inline constexpr std::string_view kScopeEnded = "Take draft scope ended";
inline constexpr std::string_view kDraftChanged = "Take draft id or revision changed";
inline constexpr std::string_view kAlreadyStaged = "A draft was already staged";
inline constexpr std::string_view kCouldNotEncode = "Could not encode validated draft";
inline constexpr std::string_view kAuthority =
    "Stage a draft only. Never request quotes, accept or submit a sheet.";

// queued → running → ready | failed | cancelled; a final status changes only by a cancel (to
// "cancelled").
enum class Status { queued, running, ready, failed, cancelled };

// "queued", "running", "ready", "failed" or "cancelled".
std::string_view status_name(Status status);

// What a reader of the compile sees. A candidate exists only while queued or running (once
// staged) and when ready.
struct Snapshot {
  std::string draft_id;
  Status status = Status::queued;
  std::optional<exchange::custom::IntentCandidate> candidate;
  std::uint64_t revision = 0;
};

class Context {
 public:
  // (`Context::new`.) Queued, no candidate, its own new active scope.
  Context(std::uint64_t run_id, std::string draft_id, std::uint64_t revision, std::string view,
          take::Draft draft, std::uint64_t now, std::shared_ptr<Validator> validator);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The agent's Take prompt context: {"authority", "current_draft", "draft_id", "now",
  // "revision", "view"}, keys in that (sorted) order; the draft's description stays out.
  nlohmann::json prompt() const;

  // The agent program starts: "running", or "Take draft scope ended" once the scope was revoked
  // (the run must not go on).
  util::Status started();

  // Stages one draft: refuses a stage of another draft id or revision; then, one stage at a time,
  // a compile whose scope was revoked and a second draft; the validator's refusal passes through
  // unchanged (nothing is kept, the agent may stage again); a revocation during the validation
  // gives "Agent run has ended". The validated candidate is kept and returned.
  boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> stage(Stage stage);

  // The run's outcome, taken only while queued or running: Success with a staged candidate gives
  // "ready", Cancelled "cancelled", anything else "failed" (dropping the candidate). The scope is
  // then revoked and every waiter woken.
  void finish(agent::runner::Outcome outcome);
  // Ends the compile at once, from any status ("ready" too): scope revoked, "cancelled", no
  // candidate, every waiter woken.
  void cancel();

  Snapshot snapshot() const;
  // The staged candidate, if any.
  std::optional<exchange::custom::IntentCandidate> staged() const;
  // Waits for a final status and answers the snapshot that has it.
  boost::asio::awaitable<Snapshot> result() const;
  // Waits until the scope is revoked.
  boost::asio::awaitable<void> cancelled() const;

  const agent::run_scope::RunScope& scope() const { return scope_; }
  // The agent run's id.
  std::uint64_t number() const { return run_id_; }
  const std::string& draft_id() const { return draft_id_; }
  std::uint64_t revision() const { return revision_; }
  const std::string& view() const { return view_; }
  const take::Draft& draft() const { return draft_; }
  // The exchange's time at the start, Unix milliseconds.
  std::uint64_t now() const { return now_; }
  Validator& validator() { return *validator_; }

 private:
  void wake();

  const std::string draft_id_;
  const std::string view_;
  const take::Draft draft_;
  const std::shared_ptr<Validator> validator_;
  const agent::run_scope::RunScope scope_{0};
  const std::uint64_t run_id_;
  const std::uint64_t revision_;
  const std::uint64_t now_;
  util::async::AsyncMutex staging_;  // one stage at a time
  mutable std::mutex mutex_;
  Snapshot snapshot_;                               // under `mutex_`
  util::async::Watch<std::uint64_t> notifier_{0};  // raised by every final status
};

}  // namespace lane_b::compile
