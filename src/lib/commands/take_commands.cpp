/*
 * Runs one Take action in two stages: the core grants an admission under its lock, then the
 * session executes the action without that lock while a second coroutine waits for the admission
 * to be invalidated. A view is returned only if the admission still holds when the race is over.
 * The handler at the end converts between JSON and these typed calls.
 */
#include "lib/commands/take_commands.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "util/json/json.hpp"
#include "util/json/tagged_variant.hpp"

namespace lib::commands {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSessionChanged = "Take session changed. Refresh before continuing.";

// Completes once taking was invalidated (or can no longer be watched).
asio::awaitable<bool> invalidated(util::async::WatchReceiver<std::uint64_t> receiver) {
  co_await receiver.changed();
  co_return true;
}

}  // namespace

asio::awaitable<util::Result<lane_b::take::View>> take_action_with(
    std::shared_ptr<core::LockedCore> shared, std::shared_ptr<lane_b::take::Session> session,
    lane_b::take::Input input) {
  // "load" and "save" work without the exchange; "load", "refresh" and "request" also for an
  // account without the custom-request capability.
  const bool local = std::holds_alternative<lane_b::take::action::Load>(input) ||
                     std::holds_alternative<lane_b::take::action::Save>(input);
  const bool reading = std::holds_alternative<lane_b::take::action::Load>(input) ||
                       std::holds_alternative<lane_b::take::action::Refresh>(input) ||
                       std::holds_alternative<lane_b::take::action::Request>(input);
  // Declared outside the block so that the admission outlives the lock guard and stays in this
  // frame while the action runs.
  std::optional<lane_b::take::Admission> admitted;
  {
    auto guard = co_await shared->mutex.lock();
    // Save passes false, false; Load false, true; Refresh and Request true, true; other actions
    // true, false.
    auto granted = shared->core->admit_take_inner(!local, reading);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    admitted.emplace(std::move(*granted));
  }
  const lane_b::take::Admission& admission = *admitted;

  using namespace asio::experimental::awaitable_operators;
  std::weak_ptr<core::LockedCore> core = shared;
  auto work = session->execute(std::move(core), std::move(input), admission);
  auto watch = invalidated(admission.take_invalidation);
  // The first side to finish cancels the other; index 0 carries the action's result, index 1 the
  // invalidation.
  auto raced = co_await (std::move(work) || std::move(watch));

  const auto& receiver = admission.take_invalidation;
  // Winning the race is not enough, as an invalidation may land just as the action finishes, so
  // the receiver is asked again. A closed channel counts as invalidated because it can no longer
  // give notice.
  if (raced.index() == 1 || receiver.has_changed() || receiver.is_closed()) {
    co_await session->cancel_compile();
    co_return util::fail(std::string(kSessionChanged));
  }
  co_return std::get<0>(std::move(raced));
}

namespace {

asio::awaitable<Outcome> take_action_call(Call& call) {
  auto shared = call.app.state().try_get<core::LockedCore>();
  auto session = call.app.state().try_get<lane_b::take::Session>();
  auto input = *util::json::decode<lane_b::take::Input>(call.arg("input"));  // checked by the dispatcher
  auto view = co_await take_action_with(std::move(shared), std::move(session), std::move(input));
  if (!view) co_return std::unexpected(nlohmann::json(view.error()));
  co_return util::json::to_value(*view);
}

}  // namespace

void register_take_commands(Dispatcher& dispatcher) {
  dispatcher.set_handler("take_action", AsyncHandler(&take_action_call));
}

}  // namespace lib::commands
