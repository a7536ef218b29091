// The Take actions against the exchange: describe, preview, create, the requests pages, one
// request, the confirmation of a quote, its accept and the cancel of a request, and the view
// every action answers with.

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "agent/agent_control.hpp"
#include "exchange/protocol/next_id.hpp"
#include "lane_b/take/session.hpp"

namespace lane_b::take {

namespace asio = boost::asio;
namespace custom = exchange::custom;
namespace gateway = exchange::custom::gateway;
using custom::RequestStatus;
using custom::RfqStatus;
using gateway::Credential;

namespace {

// Used in two places: the end of create, when the failure proves nothing either way, and view,
// which falls back on it for as long as a creation is still marked.
constexpr std::string_view kOutcomeUnknown =
    "Request outcome unknown. Refresh My requests; nothing will be resent automatically.";
constexpr std::string_view kExchangeUnreachable = "Exchange unreachable. Reconnect before using Take.";

// Carries the error of a Result of any value type over to a Status. The caller must have checked
// that the result failed, since error() may not be read on a success.
template <typename T>
util::Status failed(const util::Result<T>& result) {
  return std::unexpected(result.error());
}

}  // namespace

// Built anew for each run, filled by act or the describe, then moved into the view. None of it is
// kept here between actions, so a notice or an error shows in one answer; when the action fails it
// is dropped whole.
struct Session::Produced {
  std::optional<std::string> notice;
  std::optional<custom::Preview> preview;
  std::optional<custom::IntentResponse> described;
  std::optional<gateway::intent::IntentError> describe_error;
  std::optional<gateway::PreviewError> preview_error;
  std::optional<Confirmation> confirmation;
};

// Works in a fixed order: ask for a describe, lock, bind, act, build the view. A failure of bind
// or act answers with its error and no view, but what act had already changed in the state stays
// changed.
asio::awaitable<util::Result<View>> Session::run(Input input, const Admission& admission) {
  Produced produced;
  // The describe's answer may take 30 s: it is asked before the state is locked.
  if (const auto* describe = std::get_if<action::Describe>(&input)) {
    const Credential credential(admission.key);
    std::string text = describe->text;
    auto answered = co_await gateway_->intent(std::move(text), credential);
    if (answered) {
      produced.described = std::move(*answered);
    } else {
      // A failed describe is part of the view, not a failure of the action: the page still gets
      // the whole state along with the error.
      produced.describe_error = std::move(answered.error());
    }
  }

  // Held until the coroutine ends, so the view is copied from the same state the action left, and
  // other actions wait while this one talks to the exchange.
  auto held = co_await cell_->mutex.lock();
  State& state = cell_->state;
  if (auto bound = bind(state, admission); !bound) co_return std::unexpected(std::move(bound.error()));
  auto acted = co_await act(state, std::move(input), admission, produced);
  if (!acted) co_return std::unexpected(std::move(acted.error()));
  co_return view(state, admission, std::move(produced));
}

asio::awaitable<util::Status> Session::act(State& state, Input input, const Admission& admission,
                                           Produced& out) {
  // The case numbers are the positions of the alternatives in Input, so reordering or inserting
  // one there must be matched here. A mismatch compiles, and std::get then throws. The default
  // takes every index above 9 as a cancel.
  switch (input.index()) {
    case 0: {  // load
      const auto& capability = admission.capability;
      // Losing the capability drops everything that could lead to a create or an accept: the
      // preview, the confirmation and the clock, without which live refuses every quote. The saved
      // draft and the pending marks are kept.
      if (!capability.available || !capability.take_allowed) {
        state.preview.reset();
        state.confirmation.reset();
        state.clock.reset();
        if (auto held = std::exchange(state.compile, nullptr)) held->cancel();
      }
      co_return util::Status{};
    }
    case 1:  // describe: answered before the lock, nothing stored
      co_return util::Status{};
    case 2:
      co_return util::fail("Use the serialized Take compiler entrypoint");
    case 3:
      co_return save_draft(state, std::get<action::Save>(std::move(input)).draft, admission.account_id);
    case 4: {
      Draft draft = std::get<action::Preview>(std::move(input)).draft;
      co_return co_await preview(state, std::move(draft), admission, out);
    }
    case 5: {
      Draft draft = std::get<action::Create>(std::move(input)).draft;
      co_return co_await create(state, std::move(draft), admission, out);
    }
    case 6: {
      std::optional<std::string> cursor = std::get<action::Refresh>(std::move(input)).cursor;
      co_return co_await refresh(state, std::move(cursor), admission);
    }
    case 7: {
      std::string rfq_id = std::get<action::Request>(std::move(input)).rfq_id;
      // request merges the snapshot in memory only, so this action writes the file itself; refresh
      // instead writes once after its whole series of reads.
      auto read = co_await request(state, std::move(rfq_id), admission);
      if (!read) co_return failed(read);
      co_return persist_state(state);
    }
    case 8: {
      action::PrepareAccept prepare = std::get<action::PrepareAccept>(std::move(input));
      co_return co_await prepare_accept(state, std::move(prepare), admission, out);
    }
    case 9: {
      std::string token = std::get<action::Accept>(std::move(input)).confirmation;
      co_return co_await accept(state, std::move(token), admission, out);
    }
    default: {
      std::string rfq_id = std::get<action::Cancel>(std::move(input)).rfq_id;
      co_return co_await cancel(state, std::move(rfq_id), admission, out);
    }
  }
}

asio::awaitable<util::Result<RfqStatus>> Session::request(State& state, std::string rfq_id,
                                                          const Admission& admission) {
  const Credential credential(admission.key);
  // The gateway call consumes its argument, while the id is still needed afterwards as the key for
  // every merge below.
  std::string id_copy = rfq_id;
  auto read = co_await gateway_->request(std::move(id_copy), credential);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // An accepted status marks the accept as queued and keeps its pending entry. Any other status
  // clears both marks. This is the one place where a pending accept is removed.
  if (read->status == RequestStatus::accepted) {
    state.queued_accepts.insert(rfq_id);
  } else {
    state.queued_accepts.erase(rfq_id);
    state.saved.pending_accepts.erase(rfq_id);
  }
  auto& ids = state.saved.request_ids;
  // The search keeps the list free of duplicates and in first-seen order, which persist relies on
  // when it drops the oldest ids.
  if (std::find(ids.begin(), ids.end(), rfq_id) == ids.end()) ids.push_back(rfq_id);
  // A direct read replaces the stored snapshot without comparing updated_at, unlike the page
  // entries in refresh.
  state.requests.insert_or_assign(rfq_id, *read);
  co_return std::move(*read);
}

asio::awaitable<util::Status> Session::preview(State& state, Draft draft, const Admission& admission,
                                               Produced& out) {
  if (auto valid = draft_valid(draft); !valid) co_return valid;
  // Dropped before the exchange is asked, so a preview that fails from here on leaves nothing for
  // create to rely on. An invalid draft returns earlier and keeps the previous preview.
  state.preview.reset();
  // This client id serves the preview alone; create makes its own and records that one.
  auto client_id = id();
  if (!client_id) co_return failed(client_id);
  gateway::Command command(rfq(draft, std::move(*client_id)));
  const Credential credential(admission.key);
  auto answered = co_await gateway_->preview(std::move(command), credential);
  if (!answered) {
    out.preview_error = std::move(answered.error());
  } else if (answered->contract.structure != draft.structure) {
    // An answer about another structure than the one asked for is reported as an invalid response
    // and never stored.
    out.preview_error = gateway::PreviewError(gateway::InvalidResponse{});
  } else {
    // The view's copy must be taken first, because the next line moves the answer into the state.
    // The time is read after the answer arrives, so the 30 seconds in create count from there.
    out.preview = *answered;
    state.preview = State::Previewed{std::move(draft), std::move(*answered), clock_.now()};
  }
  co_return util::Status{};
}

// Marks the creation on disk, sends it once, then clears the mark only when the answer settles the
// outcome. Whatever leaves the outcome open leaves the mark, which blocks further creates.
asio::awaitable<util::Status> Session::create(State& state, Draft draft, const Admission& admission,
                                              Produced& out) {
  using Kind = gateway::create::CreateError::Kind;
  if (auto valid = draft_valid(draft); !valid) co_return valid;
  // One unresolved creation blocks all others. The mark comes back from the file after a restart
  // and goes when refresh lists a request with its client id.
  if (state.saved.creation) {
    co_return util::fail("Request outcome unknown. Refresh My requests before creating another.");
  }
  // The preview must be of exactly this draft and less than 30 seconds old: at 29.9 s it passes,
  // at 30 s it is refused.
  if (!state.preview || state.preview->draft != draft ||
      clock_.now() - state.preview->at >= std::chrono::seconds(30)) {
    co_return util::fail("Fresh exchange bounds are required. Preview this structure again.");
  }
  auto client_id = id();
  if (!client_id) co_return failed(client_id);

  // Saved before anything is sent; the state adopts it only once it is on disk.
  Saved next = state.saved;
  next.draft = draft;
  next.creation = Creation{*client_id, draft};
  // If the write fails, nothing is sent and the state is untouched. persist may also drop old ids
  // from next, so adopting next afterwards keeps memory equal to the file.
  if (auto saved = persist(*state.identity, next, state.requests); !saved) co_return saved;
  state.saved = std::move(next);

  // The payload must carry the same client id as the saved creation, since that is how refresh
  // recognizes the request later.
  gateway::Command command(rfq(draft, *client_id));
  const Credential credential(admission.key);
  auto created = co_await gateway_->create(std::move(command), credential);
  if (created) {
    auto& ids = state.saved.request_ids;
    if (std::find(ids.begin(), ids.end(), created->rfq_id) == ids.end()) ids.push_back(created->rfq_id);
    state.requests.insert_or_assign(created->rfq_id, *created);
    // The new request id and the cleared mark reach the file in one write, so the file never loses
    // the mark without gaining the id. If that write fails, the action reports it although the
    // request exists.
    state.saved.creation.reset();
    if (auto saved = persist_state(state); !saved) co_return saved;
    out.notice = "Request sent. Refreshing quotes does not accept them.";
    // A preview serves one successful create; the next one needs a new preview.
    state.preview.reset();
    co_return util::Status{};
  }

  // Released only on proof that the exchange created nothing.
  const auto release = [&]() -> util::Status {
    // If this write fails, the callers answer with the save error instead of the exchange's
    // reason.
    state.saved.creation.reset();
    return persist_state(state);
  };
  const auto& error = created.error();
  // Refused, InvalidRequest, Unsent and Declined release the mark, so the user may try again.
  // InvalidResponse, StatusMismatch and Unavailable keep it, and the next create is refused until
  // a refresh finds the request.
  switch (error.kind) {
    case Kind::InvalidResponse:
      // Answered as a success, with the mark kept because the request id is not known. This notice
      // takes precedence over the fallback in view.
      out.notice = "Request created; confirming details";
      state.preview.reset();
      co_return util::Status{};
    case Kind::Refused:
      if (auto saved = release(); !saved) co_return saved;
      // Relies on the gateway setting refusal whenever the kind is Refused.
      co_return util::fail(ack_error(*error.refusal));
    case Kind::InvalidRequest:
      if (auto saved = release(); !saved) co_return saved;
      co_return util::fail("Invalid custom request. Review the structure before sending.");
    case Kind::Unsent:
      if (auto saved = release(); !saved) co_return saved;
      co_return util::fail(std::string(kExchangeUnreachable));
    case Kind::Declined:
      if (auto saved = release(); !saved) co_return saved;
      co_return util::fail("Exchange declined this action: " + error.rule.value_or("unavailable"));
    case Kind::StatusMismatch:
      co_return util::fail(
          "Custom request correlation mismatch. Refresh My requests; nothing will be resent.");
    case Kind::Unavailable:
      break;
  }
  co_return util::fail(std::string(kOutcomeUnknown));
}

// Sets the clock from the page, merges its requests, then reads each request with a pending accept
// on its own, as the page may not contain them.
asio::awaitable<util::Status> Session::refresh(State& state, std::optional<std::string> cursor,
                                               const Admission& admission) {
  const Credential credential(admission.key);
  auto page = co_await gateway_->requests(std::move(cursor), credential);
  if (!page) {
    // Without a clock, server_now is empty and live refuses every quote until a refresh succeeds.
    state.clock.reset();
    co_return failed(page);
  }
  // Pairs the exchange's time with the local monotonic time, so that server_now can add what has
  // elapsed since.
  state.clock = State::ServerClock{page->as_of, clock_.now()};
  state.next_cursor = page->next_cursor;
  for (RfqStatus& listed : page->requests) {
    // Seeing the client id in the list proves that the create reached the exchange, so the mark
    // can go.
    if (state.saved.creation && state.saved.creation->client_id == listed.client_rfq_id) {
      state.saved.creation.reset();
    }
    auto& ids = state.saved.request_ids;
    if (std::find(ids.begin(), ids.end(), listed.rfq_id) == ids.end()) ids.push_back(listed.rfq_id);
    const auto stored = state.requests.find(listed.rfq_id);
    if (stored == state.requests.end()) {
      state.requests.emplace(listed.rfq_id, std::move(listed));
    } else if (stored->second.updated_at < listed.updated_at) {
      // Only a strictly newer entry replaces the stored one: with 100 stored, a listed 100 is
      // ignored and 101 is taken.
      stored->second = std::move(listed);
    }
  }
  // The ids are copied out first because request may erase from pending_accepts, which would
  // invalidate an iterator over that map.
  std::vector<std::string> pending;
  for (const auto& [rfq_id, accept] : state.saved.pending_accepts) pending.push_back(rfq_id);
  for (std::string& rfq_id : pending) {
    auto read = co_await request(state, std::move(rfq_id), admission);
    // The first failed read ends the refresh before the write; what was merged so far stays in
    // memory until a later action saves.
    if (!read) co_return failed(read);
  }
  co_return persist_state(state);
}

// Reads the request again, finds the chosen quote and keeps a snapshot of both under a new token
// for accept. Nothing is sent to the exchange that commits the user.
asio::awaitable<util::Status> Session::prepare_accept(State& state, action::PrepareAccept input,
                                                      const Admission& admission, Produced& out) {
  // Cleared before any check, so a failed attempt cannot leave an older quote ready to be
  // accepted.
  state.confirmation.reset();
  auto fresh = co_await request(state, input.rfq_id, admission);
  if (!fresh) co_return failed(fresh);
  if (auto saved = persist_state(state); !saved) co_return saved;
  const custom::Quote* chosen = nullptr;
  for (const custom::Quote& quote : fresh->quotes) {
    // The version must match too: a quote picked at version 2 that is now at version 3 counts as
    // changed.
    if (quote.quote_id == input.quote_id && quote.version == input.quote_version) {
      chosen = &quote;
      break;
    }
  }
  if (chosen == nullptr) co_return util::fail("Quote changed. Select it again.");
  // This needs a refresh that set the clock within the last 30 seconds; reading the single request
  // does not set it.
  if (auto available = live(state, *fresh, *chosen); !available) co_return available;
  auto token = id();
  if (!token) co_return failed(token);
  // The collateral is the maximum loss of the user's own side: the buyer's when the request buys,
  // otherwise the seller's.
  std::string collateral = fresh->side == custom::Side::buy ? chosen->losses.buyer_max_loss_usd
                                                             : chosen->losses.seller_max_loss_usd;
  Confirmation confirmation{std::move(*token), *fresh, *chosen, "0", std::move(collateral)};
  state.confirmation = confirmation;
  out.confirmation = std::move(confirmation);
  co_return util::Status{};
}

asio::awaitable<util::Status> Session::accept(State& state, std::string token,
                                              const Admission& admission, Produced& out) {
  // Taken out before the token is compared, so a confirmation works once and even a wrong token
  // uses it up.
  std::optional<Confirmation> confirmed = std::exchange(state.confirmation, std::nullopt);
  if (!confirmed || confirmed->token != token) {
    co_return util::fail("Confirmation expired. Select the quote again.");
  }
  // The terms may have moved since the confirmation was shown, so the comparison below uses a new
  // snapshot, not the stored one.
  auto fresh = co_await request(state, confirmed->request.rfq_id, admission);
  if (!fresh) co_return failed(fresh);
  const custom::Quote* current = nullptr;
  for (const custom::Quote& quote : fresh->quotes) {
    if (quote.quote_id == confirmed->quote.quote_id && quote.version == confirmed->quote.version) {
      current = &quote;
      break;
    }
  }
  if (current == nullptr) co_return util::fail("Quote changed. Select it again.");
  // A matching id and version are not enough: the quote, the contract and the side must all equal
  // what the user confirmed.
  if (*current != confirmed->quote || fresh->contract != confirmed->request.contract ||
      fresh->side != confirmed->request.side) {
    co_return util::fail("Quote terms changed. Select it again.");
  }
  if (auto available = live(state, *fresh, *current); !available) co_return available;

  // The pending accept is on disk before the accept leaves; the state adopts it only then.
  const gateway::Accept payload{exchange::protocol::take_id(), fresh->rfq_id, current->quote_id,
                                current->version};
  Saved next = state.saved;
  next.pending_accepts.insert_or_assign(payload.rfq_id, payload);
  // When this fails nothing is sent, and the state keeps its old saved part.
  if (auto saved = persist(*state.identity, next, state.requests); !saved) co_return saved;
  state.saved = std::move(next);

  gateway::Command command(payload);
  const Credential credential(admission.key);
  auto acknowledged = co_await gateway_->mutate(std::move(command), credential);
  // The pending entry stays on a failed call and on an error acknowledgment alike; it goes when
  // request next reads a status other than accepted.
  if (!acknowledged) co_return failed(acknowledged);
  if (acknowledged->status == "error") co_return util::fail(ack_error(*acknowledged));
  // Kept in memory only; after a restart, request fills it again from the accepted status.
  state.queued_accepts.insert(payload.rfq_id);
  out.notice = "Accept queued for the exchange batch. It is not filled yet.";
  co_return util::Status{};
}

asio::awaitable<util::Status> Session::cancel(State& state, std::string rfq_id,
                                              const Admission& admission, Produced& out) {
  // Any prepared accept is dropped, whichever request it was for, even if the cancel then fails.
  // The stored status is left alone until a later read shows the change.
  state.confirmation.reset();
  gateway::Command command(gateway::Cancel{exchange::protocol::take_id(), std::move(rfq_id)});
  const Credential credential(admission.key);
  auto acknowledged = co_await gateway_->mutate(std::move(command), credential);
  if (!acknowledged) co_return failed(acknowledged);
  if (acknowledged->status == "error") co_return util::fail(ack_error(*acknowledged));
  out.notice = "Cancellation sent. Refresh to confirm the request status.";
  co_return util::Status{};
}

// Copies from the state, which must outlive the answer, and moves from produced, which is spent
// here. Runs under the lock taken in run.
View Session::view(const State& state, const Admission& admission, Produced produced) const {
  View out;
  out.draft = state.saved.draft;
  if (admission.agent) out.compiler = admission.agent->take_availability();
  out.request_ids = state.saved.request_ids;
  for (const auto& [rfq_id, status] : state.requests) out.requests.push_back(status);
  out.assets = admission.take_assets;
  out.capability = admission.capability;
  out.server_now = server_now(state);
  out.next_cursor = state.next_cursor;
  for (const auto& [rfq_id, accept] : state.saved.pending_accepts) out.pending_accepts.push_back(rfq_id);
  out.queued_accepts.assign(state.queued_accepts.begin(), state.queued_accepts.end());
  out.preview = std::move(produced.preview);
  out.described = std::move(produced.described);
  out.describe_error = std::move(produced.describe_error);
  out.preview_error = std::move(produced.preview_error);
  out.confirmation = std::move(produced.confirmation);
  out.notice = std::move(produced.notice);
  // The action's own notice wins; otherwise the warning returns with every view until the creation
  // is settled.
  if (!out.notice && state.saved.creation) out.notice = std::string(kOutcomeUnknown);
  return out;
}

}  // namespace lane_b::take
