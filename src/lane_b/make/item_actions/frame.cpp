// The frame of the actions on one inbox item or on the lane's live state: the snapshot the action
// starts from, the revision and epoch it was based on, the account's controller, and a reply read
// afresh from the core once the action has done its work.

#include <variant>

#include <nlohmann/json.hpp>

#include "core/locked_core.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/item_actions/actions.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make {

namespace item_actions {

types::MakeError unavailable() {
  return types::MakeError(types::ErrorCode::unavailable, types::sentence::kUnavailable);
}

types::MakeError not_found() { return types::MakeError(types::ErrorCode::notFound, types::sentence::kNotFound); }

}  // namespace item_actions

namespace frame_detail {

using Reply = std::expected<types::MakeSnapshot, types::MakeError>;

// Reads the revision from the input's JSON form, so one function serves every action that carries
// the field. A missing, negative or fractional value, or a failed conversion, gives none, which
// handle_active refuses as invalid input.
std::optional<std::uint64_t> expected_revision_of(const types::Input& input) {
  try {
    const nlohmann::json value = types::to_value(input);
    const auto found = value.find("expectedRevision");
    if (found == value.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The core's lock is held only while the snapshot is taken. The pointer is passed by value so that
// the coroutine itself keeps the core alive while it waits.
boost::asio::awaitable<core::AppSnapshot> core_snapshot(std::shared_ptr<core::LockedCore> core) {
  auto guard = co_await core->mutex.lock();
  co_return core->core->snapshot();
}

// Moves the matched action's payload out of the input, which is spent afterwards. Inputs that are
// not item or live-state actions fall through to unavailable.
boost::asio::awaitable<item_actions::Done> dispatch(item_actions::Frame& frame, types::Input input) {
  if (auto* approval = std::get_if<types::ApproveRequest>(&input)) {
    co_return co_await item_actions::approve_request(frame, std::move(*approval));
  }
  if (auto* stage = std::get_if<types::StageQuote>(&input)) {
    co_return co_await item_actions::stage_quote(frame, std::move(*stage));
  }
  if (auto* review = std::get_if<types::ReviewQuote>(&input)) {
    co_return co_await item_actions::review_quote(frame, std::move(*review));
  }
  if (auto* approve = std::get_if<types::ApproveQuote>(&input)) {
    co_return co_await item_actions::approve_quote(frame, std::move(*approve));
  }
  if (auto* withdrawal = std::get_if<types::Withdraw>(&input)) {
    co_return co_await item_actions::withdraw(frame, std::move(*withdrawal));
  }
  if (std::holds_alternative<types::ReviewGoLive>(input)) co_return item_actions::review_go_live(frame);
  if (auto* go = std::get_if<types::GoLive>(&input)) co_return co_await item_actions::go_live(frame, std::move(*go));
  if (std::holds_alternative<types::Resume>(input)) co_return co_await item_actions::resume(frame);
  co_return std::unexpected(item_actions::unavailable());
}

}  // namespace frame_detail

// Runs the action between two snapshot reads. The first, from the facts passed in, supplies the
// revision to check and the state the action works from; the last is built from new facts, because
// the action may have changed what the first one showed.
boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> Session::handle_active(
    util::async::Runtime& runtime, types::Request request, Facts facts, std::shared_ptr<core::LockedCore> core,
    std::shared_ptr<agent::AgentControl> control, std::uint64_t epoch, std::shared_ptr<RaceMarker> marker) const {
  using frame_detail::Reply;

  const types::Request snapshot_request{request.account_id, types::Snapshot{}};
  auto started = co_await execute(runtime, snapshot_request, facts, control);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const types::MakeSnapshot snapshot = std::move(*started);

  const auto expected = frame_detail::expected_revision_of(request.input);
  if (!expected) co_return std::unexpected(types::invalid_input());
  // Refuses before any controller is fetched or action run: a request expecting revision 12 is
  // stale at 13, and so is one whose latch epoch has moved since it began.
  if (snapshot.revision != *expected || this->epoch() != epoch) {
    co_return Reply(std::unexpect, types::ErrorCode::staleRevision, types::sentence::kStaleContinue);
  }
  auto made = controller(runtime, facts);
  if (!made) co_return std::unexpected(std::move(made.error()));

  // The frame holds references to the runtime, facts and snapshot, so these must outlive the
  // dispatch; the last two live in this coroutine.
  item_actions::Frame frame{*this, runtime, facts, core, control, epoch, snapshot, std::move(*made), std::move(marker)};
  auto done = co_await frame_detail::dispatch(frame, std::move(request.input));
  if (!done) co_return std::unexpected(std::move(done.error()));

  // The reply shows the state after the action, as the core sees it now.
  const core::AppSnapshot app = co_await frame_detail::core_snapshot(core);
  // A sign-out or credential error during the action gives none, so the caller gets unavailable
  // even though the action has already done its work.
  const std::optional<Facts> fresh = runtime::facts(app);
  if (!fresh) co_return std::unexpected(item_actions::unavailable());
  const types::Request reply_request{fresh->account_id, types::Snapshot{}};
  auto reply = co_await execute(runtime, reply_request, *fresh, control);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Uses the controller the action ran with, which the frame has kept alive.
  co_return decorate(std::move(*reply), *frame.controller);
}

}  // namespace lane_b::make
