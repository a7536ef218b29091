// The agent describe: the user's description and draft handed to their agent program, which
// stages at most one exchange-validated candidate; the action waits for it without holding the
// Take state and answers like a describe with one candidate.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <utility>
#include <variant>

#include "agent/agent_control.hpp"
#include "agent/workflow/text.hpp"
#include "exchange/protocol/next_id.hpp"
#include "lane_b/compile/context.hpp"
#include "lane_b/take/compile_validator.hpp"
#include "lane_b/take/session.hpp"

namespace lane_b::take {

namespace asio = boost::asio;

namespace agent_describe_file {

constexpr std::size_t kDescriptionLimit = 280;
constexpr auto kDescribeInterval = std::chrono::seconds(6);

}  // namespace agent_describe_file

using namespace agent_describe_file;

asio::awaitable<util::Result<View>> Session::execute(std::weak_ptr<core::LockedCore> core, Input input,
                                                     const Admission& admission) {
  auto* describe = std::get_if<action::DescribeAgent>(&input);
  if (!describe) co_return co_await run(std::move(input), admission);
  Draft draft = std::move(describe->draft);

  auto text = agent::workflow::checked_text(draft.description, kDescriptionLimit);
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (!admission.agent) co_return util::fail("Describe unavailable. Connect a certified CLI.");
  auto availability = admission.agent->take_availability();
  if (!availability.ready) co_return util::fail(availability.reason.value_or("Describe unavailable"));

  std::shared_ptr<compile::Context> context;
  {
    auto held = co_await cell_->mutex.lock();
    State& state = cell_->state;
    if (auto bound = bind(state, admission); !bound) co_return std::unexpected(std::move(bound.error()));
    // Saved first, so that the draft stays saved even when the describe is refused below.
    if (auto saved = save_draft(state, draft, admission.account_id); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    if (state.compile && state.compile->scope().is_active()) {
      co_return util::fail("Take compilation is already active");
    }
    // The slot is taken before the clock is checked: a describe refused for want of a fresh time
    // still counts.
    const auto now = clock_.now();
    if (state.next_describe && now < *state.next_describe) {
      co_return util::fail("Describe rate limit reached. Wait before trying again.");
    }
    state.next_describe = now + kDescribeInterval;
    const auto server_time = server_now(state);
    if (!server_time) co_return util::fail("Time unavailable. Refresh My requests before Describe.");

    // The validator is bound to the generation the state is bound to: a compile of a state the
    // core has invalidated since is refused by it.
    auto validator = std::make_shared<CompileValidator>(core, gateway_, cell_, admission.account_id,
                                                        state.generation, state.draft_id,
                                                        state.draft_revision);
    context = std::make_shared<compile::Context>(
        exchange::protocol::take_id(), state.draft_id, state.draft_revision, std::move(*text),
        *state.saved.draft, static_cast<std::uint64_t>(*server_time), std::move(validator));
    state.compile = context;
  }

  if (auto requested = admission.agent->request_take_compile(context); !requested) {
    context->cancel();
    co_return std::unexpected(std::move(requested.error()));
  }

  using namespace asio::experimental::awaitable_operators;
  auto finished = context->result();
  auto revoked = context->cancelled();
  co_await (std::move(finished) || std::move(revoked));
  const compile::Snapshot compiled = context->snapshot();

  Input load = action::Load{};
  auto view = co_await run(std::move(load), admission);
  if (!view) co_return view;
  if (compiled.status == compile::Status::ready) {
    if (compiled.candidate) {
      view->described = exchange::custom::IntentResponse{static_cast<std::int64_t>(context->now()),
                                                         {*compiled.candidate}};
    }
  } else {
    view->describe_error = exchange::custom::gateway::intent::IntentUnavailable{};
  }
  co_return view;
}

}  // namespace lane_b::take
