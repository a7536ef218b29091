#include "lane_b/compile/context.hpp"

#include "lane_b/compile/validator.hpp"

namespace lane_b::compile {

boost::asio::awaitable<util::Result<exchange::custom::IntentCandidate>> Context::stage(Stage stage) {
  if (stage.draft_id != draft_id() || stage.revision != revision())
    co_return util::fail(std::string(kDraftChanged));
  const auto guard = co_await staging_.lock();
  if (!scope().is_active()) co_return util::fail(std::string(kScopeEnded));
  {
    const std::lock_guard lock(slot_mutex_);
    if (slot_) co_return util::fail(std::string(kAlreadyStaged));
  }
  auto candidate = co_await validator().validate(std::move(stage.structure), stage.side,
                                                 stage.quote_window_s,
                                                 std::move(stage.limit_premium_usd));
  if (!candidate) co_return util::fail(candidate.error());
  const std::lock_guard lock(slot_mutex_);
  slot_ = *candidate;
  co_return std::move(*candidate);
}

std::optional<exchange::custom::IntentCandidate> Context::staged() const {
  const std::lock_guard lock(slot_mutex_);
  return slot_;
}

}  // namespace lane_b::compile
