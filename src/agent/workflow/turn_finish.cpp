// The end of a chat reply, plan preview or apply run, and the sheet withdrawal a reply may end with.

#include <algorithm>

#include "agent/workflow/account_workflow.hpp"
#include "agent/workflow/saved.hpp"
#include "agent/workflow/text.hpp"
#include "agent/workflow/turns.hpp"

namespace agent::workflow {
namespace turn_finish_detail {

// The state a turn runs in for the run's intent; none for runs that are not turns.
std::optional<TurnState> running_state(Intent intent) {
  switch (intent) {
    case Intent::chat: return TurnState::replying;
    case Intent::preview: return TurnState::previewing;
    case Intent::apply: return TurnState::applying;
    case Intent::live:
    case Intent::take_describe:
    case Intent::make_setup: return std::nullopt;
  }
  return std::nullopt;
}

// A cancelled or unsuccessful run decides the state alone, whatever was collected. Success still
// needs a result: a chat turn with an empty plan and a preview turn without a stored preview both
// end as failed, while an apply run needs nothing more.
TurnState ended_state(const ChatTurn& turn, TurnState running, runner::Outcome outcome) {
  if (outcome == runner::Outcome::Cancelled) return TurnState::cancelled;
  if (outcome != runner::Outcome::Success) return TurnState::failed;
  switch (running) {
    case TurnState::replying: return turn.plan.empty() ? TurnState::failed : TurnState::answered;
    case TurnState::previewing: return turn.preview ? TurnState::ready : TurnState::failed;
    default: return TurnState::applied;
  }
}

bool contains(const std::vector<std::string>& list, std::string_view symbol) {
  return std::ranges::find(list, symbol) != list.end();
}

}  // namespace turn_finish_detail

// Settles the state first, because the withdrawal search and the mandate text depend on it, then
// completes the plan and saves it as the assistant's message. The plan must be final before that
// save, since a later rebuild has only the saved text.
void Turns::finish(AccountWorkflow& account, RunIntent intent, runner::Outcome outcome) {
  namespace detail = turn_finish_detail;
  const auto running = detail::running_state(intent.kind);
  if (!running) return;

  // The raw reply leaves the workflow now; it is wiped when this goes out of scope.
  std::optional<chat_withdrawal::Output> reply;
  // Taking the entry out before the turn is looked up means the reply leaves the map even when no
  // matching turn is found.
  if (auto node = captured_.extract(intent.id)) reply = std::move(node.mapped());

  // The state must match as well as the id, so a second finish for the same run finds nothing and
  // changes nothing.
  const auto turn = std::ranges::find_if(turns_, [&](const ChatTurn& t) {
    return t.id == intent.id && t.state == *running;
  });
  if (turn == turns_.end()) return;

  turn->outcome = outcome;
  turn->state = detail::ended_state(*turn, *running, outcome);

  // Only a complete reply is searched, since a cut one may have lost part of a withdrawal block. A
  // raw reply of exactly 4096 code points still passes; 4097 does not.
  if (*running == TurnState::replying && turn->state == TurnState::answered &&
      turn->kind == TurnKind::conversation && !turn->plan_truncated && reply &&
      !reply->overflowed() && text::length(reply->text()) <= kReplyLimit) {
    const Saved& saved = account.saved();
    const auto& catalog = account.catalog();
    // A symbol counts as known from any of three sources, so an asset missing from the catalog is
    // still recognised while it is in the saved limits or already withdrawn.
    const auto known = [&](std::string_view symbol) {
      return (catalog && detail::contains(*catalog, symbol)) ||
             detail::contains(saved.limits.allowed_assets, symbol) ||
             saved.withdrawn_by_you.contains(std::string(symbol));
    };
    if (auto found = chat_withdrawal::recognise(reply->text(), known)) {
      // Without a token there is nothing the user could confirm: the reply stays as it is.
      if (auto token = chat_withdrawal::new_token()) {
        // The proposal is bound to the revision at which the turn started, not the one at its end:
        // if the saved state moved from 5 to 6 during the run, the proposal is already stale and
        // find_proposal refuses it.
        turn->withdrawal_proposal = chat_withdrawal::WithdrawalProposal{
            std::move(found->draft.assets), std::move(found->draft.reason), std::move(*token),
            turn->start_revision, found->draft.scope, false, false};
        turn->plan = std::move(found->shown);
      }
    }
  }
  reply.reset();

  // An apply turn already had its plan saved as a message when its preview ended; going on would
  // add that message a second time.
  if (*running == TurnState::applying) return;
  if (turn->plan.empty()) {
    turn->plan = turn->preview ? turn->preview->reason
                               : "Run ended: " + std::string(runner::outcome_name(outcome));
  }
  // Must follow the fallback above, so that a preview turn without agent text gets the preview's
  // reason into its mandate.
  if (turn->state == TurnState::ready) turn->mandate_text = mandate_text(turn->user, turn->plan);

  Saved next = account.saved();
  next.message(ChatMessage{turn->conversation_id, turn->id, MessageRole::assistant,
                           safe_text(turn->plan, kReplyLimit), turn->plan_truncated});
  if (auto written = account.persist(next); !written) {
    account.set_error(std::string(kHistoryNotSaved));
    return;
  }
  account.adopt(std::move(next));
}

namespace turn_finish_detail {

// Where the proposal of an answered chat turn of the active chat is, once checked against its
// token, the current revision and whether it was requested already.
util::Result<std::size_t> find_proposal(const AccountWorkflow& account,
                                        const std::vector<ChatTurn>& turns, std::uint64_t turn_id,
                                        std::string_view token) {
  if (account.error()) return util::fail(std::string(kWithdrawalStateUnavailable));
  const std::uint64_t chat = account.saved().active_conversation_id;
  const auto turn = std::ranges::find_if(turns, [&](const ChatTurn& t) {
    return t.id == turn_id && t.conversation_id == chat && t.kind != TurnKind::preview &&
           t.state == TurnState::answered;
  });
  if (turn == turns.end()) return util::fail(std::string(kProposalNotActive));
  if (!turn->withdrawal_proposal) return util::fail(std::string(kAskFreshProposal));
  const auto& proposal = *turn->withdrawal_proposal;
  // One refusal covers a wrong token, a repeated request and a changed revision.
  if (token != proposal.token || proposal.requested ||
      proposal.revision != account.saved().revision) {
    return util::fail(std::string(kProposalChanged));
  }
  // An index rather than a reference lets the const lookup also serve consume_withdrawal_proposal,
  // which has to modify its own turn.
  return static_cast<std::size_t>(turn - turns.begin());
}

}  // namespace turn_finish_detail

// Returns a copy and marks nothing, so it can be repeated with the same token until the proposal
// is consumed or goes stale.
util::Result<chat_withdrawal::WithdrawalProposal> Turns::withdrawal_proposal(
    const AccountWorkflow& account, std::uint64_t turn_id, std::string_view token) const {
  auto found = turn_finish_detail::find_proposal(account, turns_, turn_id, token);
  if (!found) return util::fail(std::move(found.error()));
  return *turns_[*found].withdrawal_proposal;
}

util::Result<chat_withdrawal::WithdrawalProposal> Turns::consume_withdrawal_proposal(
    const AccountWorkflow& account, std::uint64_t turn_id, std::string_view token) {
  auto found = turn_finish_detail::find_proposal(account, turns_, turn_id, token);
  if (!found) return util::fail(std::move(found.error()));
  auto& proposal = *turns_[*found].withdrawal_proposal;
  // Set before the copy is returned, so the caller's copy says requested too and a second call
  // with the same token is refused. The mark is kept in memory only.
  proposal.requested = true;
  return proposal;
}

}  // namespace agent::workflow
