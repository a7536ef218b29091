// Every Make action from the page enters here: the application snapshot is read under the core's
// lock, the facts of this moment are assembled, the action goes to its one handler (the local
// actions, the actions on one inbox item or on the live state, or a description in words) and a
// success runs its follow-up steps in a fixed order: publication of an applied or disabled
// subscription, the live-quote capacity sync after applied settings, then the decoration.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "asset_settings/registry.hpp"
#include "core/locked_core.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/race_marker.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"

namespace lane_b::make {

namespace routing_detail {

namespace asio = boost::asio;
using Reply = std::expected<types::MakeSnapshot, types::MakeError>;

enum class Route { local, item, describe };

Route route_of(const types::Input& input) {
  if (std::holds_alternative<types::ApproveRequest>(input) || std::holds_alternative<types::StageQuote>(input) ||
      std::holds_alternative<types::ReviewQuote>(input) || std::holds_alternative<types::ApproveQuote>(input) ||
      std::holds_alternative<types::Withdraw>(input) || std::holds_alternative<types::ReviewGoLive>(input) ||
      std::holds_alternative<types::GoLive>(input) || std::holds_alternative<types::Resume>(input)) {
    return Route::item;
  }
  if (std::holds_alternative<types::DescribeSubscription>(input) ||
      std::holds_alternative<types::DescribePolicy>(input)) {
    return Route::describe;
  }
  return Route::local;
}

// The actions that do not outlive a latch of the session: every item action but `withdraw`.
bool raced(const types::Input& input) {
  return route_of(input) == Route::item && !std::holds_alternative<types::Withdraw>(input);
}

Reply unavailable() { return Reply(std::unexpect, types::ErrorCode::unavailable, types::sentence::kUnavailable); }

// The subscription an applied or disabled subscription action names; none for other actions.
std::optional<std::string> published_subscription(const types::Input& input) {
  if (const auto* apply = std::get_if<types::ApplySubscription>(&input)) return apply->id;
  if (const auto* disable = std::get_if<types::DisableSubscription>(&input)) return disable->id;
  return std::nullopt;
}

// The RFQ a raced action works on; none for the actions on the lane's live state.
std::optional<std::string> own_rfq(const types::Input& input) {
  if (const auto* a = std::get_if<types::ApproveRequest>(&input)) return a->rfq_id;
  if (const auto* a = std::get_if<types::StageQuote>(&input)) return a->rfq_id;
  if (const auto* a = std::get_if<types::ReviewQuote>(&input)) return a->rfq_id;
  if (const auto* a = std::get_if<types::ApproveQuote>(&input)) return a->rfq_id;
  return std::nullopt;
}

// What a raced action relies on besides the latch epoch: the bound account and device key, the
// bound store's configuration revision, and whether its own RFQ is still open.
struct Relied {
  std::string account;
  std::string key_id;
  std::optional<std::uint64_t> configuration;
  bool open = true;
  bool operator==(const Relied&) const = default;
};

asio::awaitable<Relied> relied_on(SessionShared* shared, const std::optional<std::string>& rfq_id) {
  Relied out;
  {
    const std::lock_guard lock(shared->wire_mutex);
    if (shared->wire && shared->wire->bearer) {
      out.account = shared->wire->bearer->account();
      out.key_id = shared->wire->bearer->key_id();
    }
  }
  auto guard = co_await shared->bound_lock.lock();
  if (shared->bound) {
    out.configuration = shared->bound->saved.configuration_revision;
    if (rfq_id) {
      const auto& inbox = shared->bound->saved.inbox;
      const auto it = inbox.find(*rfq_id);
      out.open = it != inbox.end() && it->second.status != types::InboxStatus::closed &&
                 it->second.status != types::InboxStatus::declined;
    }
  }
  guard.unlock();
  if (rfq_id) {
    const std::lock_guard lock(shared->runtime_mutex);
    if (shared->runtime.closed_rfq_ids.contains(*rfq_id)) out.open = false;
  }
  co_return out;
}

// Completes when the raced request must be given up: a new latch epoch, the channel gone, or a
// wake that found something the action relies on changed, before an approval has journaled its
// quote. A wake that changed none of it (another RFQ closed, a calculation check ended) lets the
// action run on.
asio::awaitable<void> abandoned(util::async::WatchReceiver<std::uint64_t>* receiver, SessionShared* shared,
                                std::uint64_t epoch, Relied relied, std::optional<std::string> rfq_id,
                                std::shared_ptr<RaceMarker> marker) {
  bool open = true;
  while (open) {
    open = co_await receiver->changed();
    if (shared->epoch.load() != epoch) co_return;
    if (!open) co_return;
    const Relied now = co_await relied_on(shared, rfq_id);
    if (now != relied && marker->abandon()) co_return;
  }
}

struct Read {
  bool updating = false;
  core::AppSnapshot snapshot;
};

asio::awaitable<Read> read_core(std::shared_ptr<core::LockedCore> core) {
  auto guard = co_await core->mutex.lock();
  if (core->core->update_in_progress()) co_return Read{true, {}};
  co_return Read{false, core->core->snapshot()};
}

asio::awaitable<std::shared_ptr<transport::Transport>> device_transport(
    std::shared_ptr<core::LockedCore> core, std::shared_ptr<exchange::custom::gateway::Gateway> gateway) {
  auto guard = co_await core->mutex.lock();
  auto bearer = core->core->make_transport(std::move(gateway));
  if (!bearer) co_return nullptr;
  co_return std::make_shared<transport::Bearer>(std::move(*bearer));
}

}  // namespace routing_detail

boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> Session::request(
    util::async::Runtime& runtime, types::Request request, std::shared_ptr<core::LockedCore> core,
    std::shared_ptr<agent::AgentControl> control) const {
  using namespace routing_detail;
  const std::uint64_t first = epoch();
  if (!raced(request.input)) {
    co_return co_await request_inner(runtime, std::move(request), std::move(core), std::move(control), first);
  }

  // Subscribed first: the value present now counts as seen, so only a later latch or wake ends it.
  auto receiver = shared_->epoch_channel.subscribe();
  const std::uint64_t at = epoch();
  if (at != first) co_return unavailable();
  const std::optional<std::string> rfq_id = own_rfq(request.input);
  const Relied relied = co_await relied_on(shared_.get(), rfq_id);

  auto marker = std::make_shared<RaceMarker>();
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (abandoned(&receiver, shared_.get(), at, relied, rfq_id, marker) ||
                           request_inner(runtime, std::move(request), std::move(core), std::move(control), at, marker));
  if (outcome.index() == 0) co_return unavailable();
  if (epoch() != at) co_return unavailable();
  // A wake that came with the reply and found a change wins (seen by the race as it was
  // cancelled, or not seen yet), unless the approval had journaled its quote by then.
  if (marker->abandoned()) co_return unavailable();
  if (receiver.is_closed() && marker->abandon()) co_return unavailable();
  if (receiver.has_changed()) {
    const Relied now = co_await relied_on(shared_.get(), rfq_id);
    if (now != relied && marker->abandon()) co_return unavailable();
  }
  co_return std::move(std::get<1>(outcome));
}

boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> Session::request_inner(
    util::async::Runtime& runtime, types::Request request, std::shared_ptr<core::LockedCore> core,
    std::shared_ptr<agent::AgentControl> control, std::uint64_t epoch, std::shared_ptr<RaceMarker> marker) const {
  using namespace routing_detail;
  SessionShared& shared = *shared_;

  const Read read = co_await read_core(core);
  if (read.updating) co_return unavailable();
  std::optional<Facts> facts = runtime::facts(read.snapshot);
  if (!facts) co_return Reply(std::unexpect, types::ErrorCode::signedOut, types::sentence::kSignIn);
  // The server time as the session clock trusts it: none (0) once its reading is too old.
  facts->server_now = shared.clock->now(read.snapshot.market).value_or(0);

  if (shared.asset_settings) {
    auto saved = shared.asset_settings->load(facts->account_id);
    if (!saved) {
      latch();
      co_return Reply(std::unexpect, types::ErrorCode::corruptStore, types::sentence::kCorruptAssetSettings);
    }
    facts->asset_settings = std::move(*saved);
  }

  const std::optional<std::string> subscription = published_subscription(request.input);
  std::shared_ptr<transport::Transport> transport;
  if (subscription && shared.gateway) {
    transport = co_await device_transport(core, shared.gateway);
    if (!transport) co_return unavailable();
  }

  const bool settings_applied = std::holds_alternative<types::ApplySettings>(request.input);
  Reply reply = unavailable();
  switch (route_of(request.input)) {
    case Route::local:
      reply = co_await execute(runtime, std::move(request), *facts, control);
      break;
    case Route::item:
      reply = co_await handle_active(runtime, std::move(request), *facts, core, control, epoch, std::move(marker));
      break;
    case Route::describe:
      reply = co_await describe(runtime, std::move(request), *facts, control);
      break;
  }
  if (!reply) co_return reply;

  // The exchange's answer to a published subscription is this reply's news: it stays in place of
  // the lane's standing notice, which the next snapshot of the observation step shows again.
  std::optional<std::string> answered;
  if (transport) {
    reply = co_await send_subscription(runtime, *subscription, std::move(transport), *facts, control);
    if (!reply) co_return reply;
    answered = reply->notice;
  }
  if (settings_applied) co_await sync_capacity(runtime, *facts, reply->settings.limits.max_live_quotes);
  if (shared.gateway && facts->make_available) {
    auto made = controller(runtime, *facts);
    if (!made) co_return std::unexpected(std::move(made.error()));
    reply = decorate(std::move(*reply), **made);
    if (answered) reply->notice = std::move(answered);
  }
  co_return reply;
}

}  // namespace lane_b::make
