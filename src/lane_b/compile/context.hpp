#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/run_scope.hpp"
#include "exchange/custom/intent.hpp"
#include "lane_b/compile/stage.hpp"
#include "util/async/async_mutex.hpp"
#include "util/result.hpp"

namespace lane_b::compile {

class Validator;

inline constexpr std::string_view kScopeEnded = "Take draft scope ended";
inline constexpr std::string_view kDraftChanged = "Take draft id or revision changed";
inline constexpr std::string_view kAlreadyStaged = "A draft was already staged";

// The Take describe compile of one turn; it carries the run scope the turn races against, the
// draft it compiles, the validator that checks a staged draft against current state, and one slot
// for the staged candidate.
class Context {
 public:
  virtual ~Context() = default;
  // Marks the compile started; "Take draft scope ended" once it was cancelled or finished.
  virtual util::Status started() = 0;
  virtual const agent::run_scope::RunScope& scope() const = 0;
  // Ends the compile at once: its scope is revoked and nothing it staged counts any more.
  virtual void cancel() { scope().revoke(); }
  // The number the Take lane gave the compile; the run's identifier.
  virtual std::uint64_t number() const = 0;
  // The draft being compiled.
  virtual const std::string& draft_id() const = 0;
  virtual std::uint64_t revision() const = 0;
  virtual Validator& validator() = 0;

  // Stages one draft: refuses a stage of another draft id or revision, then, one staging at a
  // time, a compile whose scope was revoked and a second draft; otherwise the validator's
  // candidate is kept for the user's review and returned (or the validator's refusal).
  boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> stage(Stage stage);
  // The staged candidate, if any.
  std::optional<exchange::custom::IntentCandidate> staged() const;

 private:
  util::async::AsyncMutex staging_;
  mutable std::mutex slot_mutex_;
  std::optional<exchange::custom::IntentCandidate> slot_;  // under `slot_mutex_`
};

}  // namespace lane_b::compile
