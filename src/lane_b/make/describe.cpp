// Describing subscription filters or a pricing policy in words: a Make set-up run of the user's
// agent turns the description into one proposal, which is staged as a draft through the local
// actions. Nothing is applied and nothing reaches the exchange; no lock is held while the run
// works, and the staging action's own revision check refuses a proposal the store moved past.

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <type_traits>
#include <variant>

#include "agent/agent_control.hpp"
#include "agent/rfq/setup/context.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/subscriptions.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace describe_detail {

namespace asio = boost::asio;
namespace setup = agent::rfq::setup;
using types::ErrorCode;
using types::MakeError;
namespace sentence = types::sentence;

constexpr auto kRunLimit = std::chrono::seconds(181);

// What the two describe actions carry.
struct Asked {
  std::uint64_t expected_revision = 0;
  std::optional<std::string> id;  // the subscription to redraft; none for a new one
  std::string text;
  bool policy = false;
};

std::optional<Asked> asked(const types::Input& input) {
  if (const auto* a = std::get_if<types::DescribeSubscription>(&input)) {
    return Asked{a->expected_revision, a->id, a->text, false};
  }
  if (const auto* a = std::get_if<types::DescribePolicy>(&input)) {
    return Asked{a->expected_revision, std::nullopt, a->text, true};
  }
  return std::nullopt;
}

// The run's answer, or none once the limit has passed.
asio::awaitable<std::optional<setup::Answer<setup::Proposal>>> result_within(
    std::shared_ptr<setup::Context> context, util::async::Clock* clock,
    util::async::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (context->result() || clock->sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace describe_detail

boost::asio::awaitable<std::expected<types::MakeSnapshot, types::MakeError>> Session::describe(
    util::async::Runtime& runtime, types::Request request, Facts facts,
    std::shared_ptr<agent::AgentControl> control) const {
  using namespace describe_detail;
  using Reply = std::expected<types::MakeSnapshot, MakeError>;

  const auto action = asked(request.input);
  if (!action) co_return std::unexpected(types::invalid_input());
  auto text = subscriptions::text(action->text);
  if (!text) co_return std::unexpected(std::move(text.error()));

  // The current state, read through the local frame (its checks included).
  const types::Request current{request.account_id, types::Snapshot{}};
  auto snapshot = co_await execute(runtime, current, facts, control);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (snapshot->revision != action->expected_revision) {
    co_return Reply(std::unexpect, ErrorCode::staleRevision, sentence::kStaleDescribe);
  }
  if (snapshot->corrupt_store) {
    co_return Reply(std::unexpect, ErrorCode::corruptStore, sentence::kCorruptStore);
  }
  std::optional<types::HandlingMode> mode_override;
  if (action->id) {
    const auto found = std::ranges::find(snapshot->subscriptions, *action->id,
                                         &types::SubscriptionView::id);
    if (found == snapshot->subscriptions.end()) {
      co_return Reply(std::unexpect, ErrorCode::notFound, sentence::kNotFound);
    }
    if (found->draft) {
      mode_override = found->draft->mode_override;
    } else if (found->reviewed) {
      mode_override = found->reviewed->mode_override;
    }
  }
  if (!facts.capabilities || !facts.capabilities->available || !facts.capabilities->make_allowed) {
    co_return Reply(std::unexpect, ErrorCode::unavailable, sentence::kUnavailable);
  }

  auto context = setup::Context::create(snapshot->revision, action->policy, std::move(*text),
                                        snapshot->assets, snapshot->settings.limits,
                                        *facts.capabilities);
  if (!control) co_return Reply(std::unexpect, ErrorCode::unavailable, sentence::kSetupUnavailable);
  const std::uint64_t generation = control->current_settings().generation;
  if (!control->request_make_setup(context)) {
    co_return Reply(std::unexpect, ErrorCode::unavailable, sentence::kSetupUnavailable);
  }

  util::async::Clock* clock = shared_->monotonic;
  const auto answer = co_await result_within(context, clock, clock->now() + kRunLimit);
  if (!answer || !*answer) {
    context->cancel();
    co_return Reply(std::unexpect, ErrorCode::unavailable, sentence::kSetupIncomplete);
  }
  const agent::Settings after = control->current_settings();
  if (after.generation != generation || after.paused) {
    co_return Reply(std::unexpect, ErrorCode::unavailable, sentence::kUnavailable);
  }

  types::Input staging = std::visit(
      [&](const auto& proposal) -> types::Input {
        using Proposal = std::decay_t<decltype(proposal)>;
        if constexpr (std::is_same_v<Proposal, setup::PolicyText>) {
          return types::StagePolicy{action->expected_revision, proposal.json};
        } else {
          types::SubscriptionDraft draft = proposal;
          draft.mode_override = mode_override;
          return types::StageSubscription{action->expected_revision, action->id, std::move(draft)};
        }
      },
      **answer);
  const types::Request stage{request.account_id, std::move(staging)};
  co_return co_await execute(runtime, stage, facts, control);
}

}  // namespace lane_b::make
