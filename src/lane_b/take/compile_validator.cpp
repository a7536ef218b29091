/*
 * Lets an agent's compile read exchange data and have a draft checked only while the account,
 * generation and draft it began with still stand. Both entry points go through current() first,
 * and validate() calls it again after the exchange has answered. The core and the session are
 * reached through weak handles locked anew at each use, so either may be gone by the next step,
 * which ends the call with an error. The core mutex is held for short reads only and is released
 * before the session mutex is taken or the exchange is awaited.
 */
#include "lane_b/take/compile_validator.hpp"

#include <utility>

#include "core/locked_core.hpp"
#include "lane_b/compile/echo.hpp"
#include "lane_b/take/grid.hpp"

namespace lane_b::take {

namespace asio = boost::asio;
namespace custom = exchange::custom;

CompileValidator::CompileValidator(std::weak_ptr<core::LockedCore> core,
                                   std::shared_ptr<custom::gateway::Gateway> gateway,
                                   std::weak_ptr<StateCell> session, std::string account,
                                   std::uint64_t generation, std::string draft_id, std::uint64_t revision)
    : core_(std::move(core)),
      gateway_(std::move(gateway)),
      session_(std::move(session)),
      account_(std::move(account)),
      generation_(generation),
      draft_id_(std::move(draft_id)),
      revision_(revision) {}

// Compares the stored identity with the live one, first in the core, then in the session. A
// validator made for draft revision 4 fails with "Take draft changed" once the session state holds
// 5, even if the draft id is the same.
asio::awaitable<util::Status> CompileValidator::current() {
  auto core = core_.lock();
  if (!core) co_return util::fail("App is closing");
  {
    // The inner block ends this guard before the session's mutex is awaited, so the two locks are
    // not held together here.
    auto guard = co_await core->mutex.lock();
    auto binding = core->core->take_compile_binding();
    if (!binding) co_return std::unexpected(std::move(binding.error()));
    if (binding->account_id != account_ || binding->take_generation != generation_) {
      co_return util::fail("Take account or lifecycle changed");
    }
  }
  auto session = session_.lock();
  if (!session) co_return util::fail("Take session ended");
  auto held = co_await session->mutex.lock();
  if (session->state.draft_id != draft_id_ || session->state.draft_revision != revision_) {
    co_return util::fail("Take draft changed");
  }
  co_return util::Status{};
}

asio::awaitable<util::Result<exchange::ExchangeSnapshot>> CompileValidator::snapshot() {
  if (auto still = co_await current(); !still) co_return std::unexpected(std::move(still.error()));
  auto core = core_.lock();
  if (!core) co_return util::fail("App is closing");
  // current() gave up the core mutex when it returned, so the binding is read again under a new
  // lock.
  auto guard = co_await core->mutex.lock();
  auto binding = core->core->take_compile_binding();
  if (!binding) co_return std::unexpected(std::move(binding.error()));
  co_return std::move(binding->snapshot);
}

asio::awaitable<util::Result<custom::IntentCandidate>> CompileValidator::validate(
    custom::Structure structure, custom::Side side, std::uint64_t quote_window_s,
    std::optional<std::string> limit_premium_usd) {
  if (auto still = co_await current(); !still) co_return std::unexpected(std::move(still.error()));
  // Declared outside the block so that the asset list and the key outlive the core lock, which
  // must not be held across the exchange call below.
  std::optional<Admission> admitted;
  {
    auto core = core_.lock();
    if (!core) co_return util::fail("App is closing");
    auto guard = co_await core->mutex.lock();
    auto granted = core->core->admit_take_inner(true, false);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    admitted.emplace(std::move(*granted));
  }
  Draft draft{std::move(structure), side, quote_window_s, std::move(limit_premium_usd), ""};
  // Checked before anything is sent, so a strike off the grid costs no preview.
  if (auto on_grid = grid::validate(draft.structure, admitted->take_assets); !on_grid) {
    co_return std::unexpected(std::move(on_grid.error()));
  }
  auto client_id = id();
  if (!client_id) co_return std::unexpected(std::move(client_id.error()));
  custom::gateway::Command command(Session::rfq(draft, std::move(*client_id)));
  const custom::gateway::Credential credential(admitted->key);
  auto previewed = co_await gateway_->preview(std::move(command), credential);
  if (!previewed) co_return util::fail("Exchange could not validate the Take draft");
  // The candidate is built from the exchange's contract, so a contract for another structure must
  // not pass as the staged one.
  if (previewed->contract.structure != draft.structure) {
    co_return util::fail("Exchange returned different draft terms");
  }
  // The account or the draft may have changed while the preview was awaited, and a candidate for
  // the old one must not be returned.
  if (auto still = co_await current(); !still) co_return std::unexpected(std::move(still.error()));
  custom::IntentCandidate candidate{std::move(previewed->contract), side, quote_window_s,
                                    std::move(draft.limit_premium_usd), ""};
  // Computed last, because it is derived from the candidate's other fields.
  candidate.echo = compile::echo(candidate);
  co_return candidate;
}

}  // namespace lane_b::take
