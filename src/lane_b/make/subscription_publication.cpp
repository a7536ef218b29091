// Publishing one subscription to the exchange: the pending operation of the Make store is sent
// as a journaled maker mutation, read back from the exchange's list and recorded in the store.
// Trading stays paused whatever happens here; the publication gate is never touched.

#include <algorithm>
#include <charconv>
#include <span>

#include "agent/agent_control.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/controller/sending.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/subscription_transport.hpp"
#include "lane_b/make/view.hpp"
#include "lane_b/take/session.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace subscription_publication_detail {

namespace custom = exchange::custom;
using types::ErrorCode;
using types::MakeError;
using types::OperationPhase;
using types::RemoteState;
namespace sentence = types::sentence;

constexpr std::string_view kUnpublishedDisabled = "Unpublished local subscription disabled.";
constexpr std::string_view kUncertain =
    "Subscription outcome is uncertain. Its exact identity is saved for an exchange status check.";
constexpr std::string_view kConfirmed =
    "Subscription confirmed by the exchange. Make trading remains paused.";

MakeError unavailable() { return MakeError(ErrorCode::unavailable, sentence::kUnavailable); }

// The whole text as a decimal number, nothing else.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // The end test refuses trailing characters such as "12a", and a number beyond 64 bits fails with
  // an error code. "0" is accepted and makes journal_and_send allocate a number.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The mutation that publishes `draft` as the operation asks.
custom::gateway::Subscription mutation_of(const store::Operation& operation,
                                          const types::SubscriptionView& view,
                                          const types::SubscriptionDraft& draft,
                                          std::uint64_t update_id) {
  const types::SubscriptionFilters& filters = draft.filters;
  custom::gateway::Subscription out;
  out.update_id = update_id;
  out.subscription_id = view.server_id;
  // A disable carries the full filters too and differs from an upsert only in this flag.
  out.enabled = operation.view.kind == types::OperationKind::subscriptionUpsert;
  out.description = draft.description;
  out.assets = filters.assets;
  out.allow_combinations = filters.allow_combinations;
  out.block_kinds = filters.block_kinds;
  out.min_expiry_ms = filters.min_expiry_ms;
  out.max_expiry_ms = filters.max_expiry_ms;
  out.max_payout_usd = filters.max_payout_usd.to_string();
  out.rfqs_per_second = filters.rfqs_per_second;
  return out;
}

// Whether the exchange holds exactly what was sent (the payout compared as text).
bool holds(const custom::maker::Subscription& remote, const custom::gateway::Subscription& sent) {
  // The assets are compared in order, so the same symbols in another order count as a difference.
  // The ids are not compared here; the caller has already picked the remote entry by its id.
  const custom::maker::Filters& f = remote.filters;
  return remote.enabled == sent.enabled && f.description == sent.description &&
         f.assets == sent.assets && f.allow_combinations == sent.allow_combinations &&
         f.block_kinds == sent.block_kinds && f.min_expiry_ms == sent.min_expiry_ms &&
         f.max_expiry_ms == sent.max_expiry_ms &&
         f.max_payout_usd.to_string() == sent.max_payout_usd &&
         f.rfqs_per_second == sent.rfqs_per_second;
}

types::MakeSnapshot reply_view(const store::Saved& saved, const Facts& facts,
                               const agent::AgentControl* control, std::string_view notice) {
  if (control) return view(saved, facts, *control, false, std::string(notice));
  return view(saved, facts, nullptr, {}, false, std::string(notice));
}

// How the journal step ended: not journaled (nothing left), or sent with this answer.
struct Sent {
  // The defaults describe a step that sent nothing, so each early return in journal_and_send can
  // hand back the object as it stands.
  bool journaled = false;
  std::expected<custom::Ack, MakeError> answer = std::unexpected(unavailable());
  std::uint64_t update_id = 0;
};

// The controller's subscription step, under its journal lock from the check of uncertain
// entries until the answer is in.
boost::asio::awaitable<Sent> journal_and_send(util::async::Runtime& runtime,
                                              controller::Controller& controller,
                                              const transport::Transport& transport,
                                              custom::gateway::Subscription mutation,
                                              std::span<const store::Operation> operations) {
  Sent out;
  if (!controller.bound(transport)) co_return out;
  // The result must live until the end of the coroutine: it holds the lock, and the journal
  // reference below leads into it.
  auto locked = co_await controller.lock_journal();
  journal::Journal& journal = locked.journal;
  // One uncertain entry anywhere in the journal holds back this mutation, whichever subscription
  // it belongs to. Its outcome has to be settled before another change is sent.
  if (std::ranges::any_of(journal.mutations(), [](const journal::Mutation& m) {
        return controller::uncertain(m.phase);
      })) {
    co_return out;
  }
  // A nonzero number is used as it is, so the operation keeps the identity it was stored with.
  if (mutation.update_id == 0) {
    auto allocated = co_await journal.allocate(runtime);
    if (!allocated) co_return out;
    mutation.update_id = *allocated;
  }
  out.update_id = mutation.update_id;
  const custom::gateway::Command command(mutation);
  // The entry is written before the command leaves, so a sent mutation is always found in the
  // journal. If the insert fails, nothing is sent and the caller may put the operation back to
  // unsent.
  if (!journal.insert(transport.account(), transport.key_id(), command, {}, operations)) {
    co_return out;
  }
  // From here on the command may have reached the exchange, so even a failed answer must not be
  // treated as not sent.
  out.journaled = true;
  out.answer = co_await controller::send(journal, transport, command, mutation.update_id);
  co_return out;
}

}  // namespace subscription_publication_detail

// Takes the first unsent operation of the subscription through inFlight to confirmed, failed or
// unknown. The store is saved before sending and again once the outcome is recorded. A confirmed
// operation says only that the exchange accepted the change; the subscription's own remote state
// is settled separately, by reading the list back.
boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>>
Session::send_subscription(util::async::Runtime& runtime, std::string subscription_id,
                           std::shared_ptr<transport::Transport> transport, Facts facts,
                           std::shared_ptr<agent::AgentControl> control) const {
  using namespace subscription_publication_detail;
  using Reply = std::expected<types::MakeSnapshot, MakeError>;
  SessionShared& shared = *shared_;

  // Held until the coroutine ends, across every wait, so the references into shared.bound taken
  // below keep their target.
  auto bound_guard = co_await shared.bound_lock.lock();
  // The facts must describe the account and flavor that are bound now; otherwise the change could
  // be sent for one account and recorded in the store of another.
  if (!shared.bound || shared.bound->account_id != facts.account_id ||
      shared.bound->flavor != facts.flavor || shared.bound->corrupt || !transport) {
    co_return std::unexpected(unavailable());
  }
  store::Saved& saved = shared.bound->saved;
  const std::filesystem::path path = store::path(base_directory_, facts.flavor, facts.account_id);
  auto made = this->controller(runtime, facts);
  if (!made) co_return std::unexpected(std::move(made.error()));
  const std::shared_ptr<controller::Controller> controller = *made;

  const auto operation_at = std::ranges::find_if(saved.operations, [&](const store::Operation& o) {
    return o.view.resource_id == subscription_id && o.view.phase == OperationPhase::unsent;
  });
  if (operation_at == saved.operations.end()) co_return std::unexpected(unavailable());
  // An index is kept because an iterator would dangle if the vector reallocated during a wait.
  const std::size_t index = static_cast<std::size_t>(operation_at - saved.operations.begin());
  if (!saved.subscriptions.contains(subscription_id)) {
    co_return Reply(std::unexpect, ErrorCode::notFound, sentence::kNotFound);
  }
  // Entries are looked up again after every wait: the cached store is changed in place.
  const auto operation = [&]() -> store::Operation& { return saved.operations[index]; };
  const auto subscription = [&]() -> types::SubscriptionView& {
    return saved.subscriptions.at(subscription_id);
  };
  const auto persist = [&]() { return store::save_new_revision(runtime, path, saved); };

  // The exchange has never seen this subscription, so there is nothing to disable there. The
  // operation is closed in the store alone, without using the journal or the transport.
  if (operation().view.kind == types::OperationKind::subscriptionDisable &&
      !subscription().server_id) {
    operation().view.phase = OperationPhase::confirmed;
    if (auto written = co_await persist(); !written) co_return std::unexpected(std::move(written.error()));
    co_return reply_view(saved, facts, control.get(), kUnpublishedDisabled);
  }

  // Parsed before the phase changes, so an operation with an unreadable key or without its stored
  // draft is refused while still unsent.
  const auto key = decimal(operation().view.client_idempotency_key);
  if (!operation().subscription || !key) co_return std::unexpected(types::invalid_input());
  // Held by value across the waits: the later comparison with the exchange's list must use exactly
  // what was sent, even if the stored record has changed.
  const custom::gateway::Subscription mutation =
      mutation_of(operation(), subscription(), *operation().subscription, *key);

  // Saved before anything leaves. If the process stops while sending, the store shows an operation
  // in flight, not an unsent one that would be sent a second time; apply and disable also refuse
  // while it is open.
  operation().view.phase = OperationPhase::inFlight;
  if (auto written = co_await persist(); !written) co_return std::unexpected(std::move(written.error()));

  Sent sent = co_await journal_and_send(runtime, *controller, *transport, mutation, saved.operations);
  if (!sent.journaled) {
    // Nothing left: the operation can be sent again, and the subscription's actions and Reset
    // are not held up by an outcome that cannot be uncertain.
    operation().view.phase = OperationPhase::unsent;
    if (auto written = co_await persist(); !written) co_return std::unexpected(std::move(written.error()));
    co_return std::unexpected(unavailable());
  }
  // The number may have been allocated only while sending, so the one really used is stored as the
  // identity for a later status check.
  operation().view.client_idempotency_key = std::to_string(sent.update_id);

  // The starting notice stands for two outcomes: no usable answer, and an accepted change that
  // could not be read back as sent.
  std::string notice(kUncertain);
  // Must be tested before the general failure below, which would otherwise mark a change known to
  // have had no effect as unknown.
  if (!sent.answer && sent.answer.error().code == ErrorCode::staleRevision) {
    // The exchange proved that the change did not take effect: it kept what it had.
    operation().view.phase = OperationPhase::failed;
    notice = sent.answer.error().message;
  } else if (!sent.answer) {
    // The unknown phase keeps apply and disable refused for this subscription, and the uncertain
    // state keeps archive refused, until the outcome is settled.
    operation().view.phase = OperationPhase::unknown;
    subscription().remote_state = RemoteState::uncertain;
  } else if (sent.answer->status == "error") {
    // A refusal proves the exchange kept what it had: its id and state stay as they were.
    operation().view.phase = OperationPhase::failed;
    notice = take::ack_error(*sent.answer);
  } else {
    operation().view.phase = OperationPhase::confirmed;
    subscription().server_id = sent.answer->subscription_id;
    // An accepted change counts as uncertain until the list shows it. If the answer has no id, the
    // transport is no longer current or the read fails, this state is what gets saved.
    subscription().remote_state = RemoteState::uncertain;
    if (subscription().server_id && transport->current()) {
      auto listed = co_await subscription_transport::current_subscriptions(*transport, *shared.monotonic);
      if (listed) {
        const auto remote = std::ranges::find(*listed, *subscription().server_id,
                                              &custom::maker::Subscription::subscription_id);
        // Finding the id is not enough: if the exchange shows other filters, the subscription
        // stays uncertain although the operation is confirmed.
        if (remote != listed->end() && holds(*remote, mutation)) {
          // After the comparison the remote flag equals the one sent, so an upsert ends as
          // confirmed and a disable as disabled. The latter is a state that archive accepts.
          subscription().remote_state = remote->enabled ? RemoteState::confirmed : RemoteState::disabled;
          saved.server_subscription_versions[subscription_id] = remote->version;
          notice = std::string(kConfirmed);
        }
      }
    }
  }

  // Saves the outcome of each branch above, including the new server id, before the caller gets a
  // reply.
  if (auto written = co_await persist(); !written) co_return std::unexpected(std::move(written.error()));
  co_return reply_view(saved, facts, control.get(), notice);
}

}  // namespace lane_b::make
