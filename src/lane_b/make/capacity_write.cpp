// Keeping the exchange's live-quote cap in step with the applied Make settings: one fresh read,
// then, when the cap differs or a change is still unsettled, one journaled write of the maker
// settings and a read again. Nothing here fails the action that asked for it: what happened is
// the capacity state's status.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace capacity_write_detail {

namespace asio = boost::asio;
namespace settings = exchange::custom::gateway::settings;
using exchange::custom::gateway::maker::MakerError;
using types::OperationPhase;
using Clock = util::async::Clock;

constexpr auto kCallDeadline = std::chrono::seconds(3);

// The maker settings read, or `unavailable` once 3 seconds have passed.
asio::awaitable<transport::Result<settings::MakerSettings>> read_within(
    std::shared_ptr<transport::Transport> transport, Clock* clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = clock->now() + kCallDeadline;
  auto raced = co_await (transport->maker_settings() || clock->sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
}

// The update written, or `unavailable` once 3 seconds have passed (the request is dropped).
asio::awaitable<transport::Result<settings::MakerSettingsAck>> write_within(
    std::shared_ptr<transport::Transport> transport, settings::MakerSettingsUpdate update,
    Clock* clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = clock->now() + kCallDeadline;
  auto raced = co_await (transport->update_maker_settings(update) || clock->sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(MakerError::of(MakerError::Kind::unavailable));
}

// The journal phase and the status one answer to a write leaves.
struct Outcome {
  OperationPhase phase = OperationPhase::unknown;
  std::string status;
  std::optional<settings::MakerSettingsAck> receipt;
};

Outcome classify(const transport::Result<settings::MakerSettingsAck>& answer,
                 std::uint64_t update_id) {
  if (answer) {
    // The transport only answers with an acknowledgment that passed its schema.
    if (answer->update_id == update_id) return {OperationPhase::confirmed, "notSynced", *answer};
    return {OperationPhase::unknown, "unconfirmed", std::nullopt};
  }
  const MakerError& error = answer.error();
  switch (error.kind) {
    case MakerError::Kind::unsupportedEndpoint:
      return {OperationPhase::failed, "localOnly", std::nullopt};
    case MakerError::Kind::laneBUnavailable:
      return {OperationPhase::failed, "notSynced", std::nullopt};
    case MakerError::Kind::exchange:
      if (error.status >= 400 && error.status <= 499) {
        return {OperationPhase::failed, "notSynced", std::nullopt};
      }
      break;
    default:
      break;
  }
  return {OperationPhase::unknown, "unconfirmed", std::nullopt};
}

}  // namespace capacity_write_detail

boost::asio::awaitable<void> Session::sync_capacity(util::async::Runtime& runtime, Facts facts,
                                                    std::uint64_t desired) const {
  using namespace capacity_write_detail;
  using namespace std::chrono_literals;
  SessionShared& shared = *shared_;
  Clock* clock = shared.monotonic;

  // 1. A fresh reading; without one there is nothing to compare with.
  auto reading = co_await refresh_capacity(runtime, 0ms, facts);
  if (!reading || !*reading) co_return;
  std::shared_ptr<transport::Transport> transport = capacity_wire(facts);
  if (!transport) co_return;

  {
    auto capacity_guard = co_await shared.capacity_lock.lock();
    {
      const std::lock_guard lock(shared.runtime_mutex);
      if (shared.runtime.capacity.local_only) co_return;
    }
    const auto bound_here = [&] {
      return transport->current() && transport->account() == facts.account_id;
    };
    if (!bound_here()) co_return;

    auto publications = co_await capacity_publications(facts);
    auto made = this->controller(runtime, facts);
    if (!made) co_return;
    const std::shared_ptr<controller::Controller> controller = *made;
    auto locked = co_await controller->lock_journal();
    journal::Journal& journal = locked.journal;

    // 2. A change left pending under a replaced device key is settled from what the exchange
    // shows now, before anything new is written.
    bool resolved = false;
    if (const auto& pending = journal.content().settings_update;
        pending && pending->pending() && pending->key_id != transport->key_id()) {
      auto read = co_await read_within(transport, clock);
      const auto cap = facts.capabilities ? facts.capabilities->max_live_quotes_cap : std::nullopt;
      if (!read || !cap || *cap < read->max_live_quotes || !bound_here()) co_return;
      if (!journal.resolve_replaced_settings(facts.account_id, transport->key_id(), *read)) co_return;
      if (!bound_here()) co_return;
      const std::lock_guard lock(shared.runtime_mutex);
      capacity_sync::State& state = shared.runtime.capacity;
      state.server = capacity_sync::Reading{read->max_live_quotes, read->current_live_quotes};
      state.status = "notSynced";
      state.pending_limit.reset();
      state.read_at = clock->now();
      state.publications = std::move(publications);
      resolved = true;
    }

    // 3. Is a write needed?
    {
      const auto& change = journal.content().settings_update;
      const bool pending = change && change->pending();
      const std::lock_guard lock(shared.runtime_mutex);
      capacity_sync::State& state = shared.runtime.capacity;
      if (!pending && state.server && state.server->max_live_quotes == desired) {
        if (resolved) state.status = "synced";
        co_return;
      }
    }

    // 4. The write, journaled before it leaves; a different value waits for a pending one.
    auto update = co_await journal.begin_settings(runtime, transport->account(), transport->key_id(),
                                                  desired);
    if (!update) co_return;
    const auto answer = co_await write_within(transport, *update, clock);
    Outcome outcome = classify(answer, update->update_id);
    if (!journal.finish_settings(outcome.phase, std::move(outcome.receipt))) co_return;
    locked.guard.unlock();
    if (!transport->current()) co_return;

    const std::lock_guard lock(shared.runtime_mutex);
    capacity_sync::State& state = shared.runtime.capacity;
    state.status = outcome.status;
    if (outcome.status == "unconfirmed") {
      state.pending_limit = desired;
    } else {
      state.pending_limit.reset();
    }
    state.read_at.reset();
    if (outcome.status == "localOnly") {
      state.local_only = true;
      state.server.reset();
    }
  }

  // 5. Read again: the reading against the local cap gives the final status.
  (void)co_await read_capacity(runtime, facts, transport, 0ms);
}

}  // namespace lane_b::make
