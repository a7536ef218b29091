/*
 * Runs one Make request through the Make session and answers with the resulting snapshot or a
 * structured error. The handler gathers the session, core and agent control from the application
 * state, decodes the request and wraps event emission in a callback. `make_action_with` then
 * awaits the session, pushes the snapshot if the session reports a change, and replies.
 */
#include "lib/commands/make_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/request.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "util/json/json.hpp"

namespace lib::commands {

namespace asio = boost::asio;

namespace make_commands_detail {

// The error record as the page receives it; the writer's own message when it cannot be written.
nlohmann::json error_value(const lane_b::make::types::MakeError& error) {
  // Writing the record may throw. Catching it here keeps the refusal an answer to the page instead
  // of an exception that ends the command's task; the page then gets a plain string, not an
  // object.
  try {
    return util::json::to_value(error);
  } catch (const std::exception& failure) {
    return nlohmann::json(failure.what());
  }
}

asio::awaitable<Outcome> make_action_call(util::async::Runtime* runtime, Call& call) {
  auto session = call.app.state().try_get<lane_b::make::Session>();
  auto core = call.app.state().try_get<core::LockedCore>();
  auto control = call.app.state().try_get<agent::AgentControl>();
  auto request = lane_b::make::types::read_request(call.arg("request"));  // checked by the dispatcher
  if (!request) co_return std::unexpected(nlohmann::json(request.error()));
  // Owns a copy of the application handle, so the callback does not depend on `call`.
  PushMakeSnapshot push = [app = call.app](const lane_b::make::types::MakeSnapshot& snapshot) {
    const auto emitted = app.emit("make-snapshot", util::json::to_value(snapshot));
    (void)emitted;  // the page reads the reply all the same
  };
  co_return co_await make_action_with(*runtime, std::move(session), std::move(core), std::move(control),
                                      std::move(*request), std::move(push));
}

}  // namespace make_commands_detail

asio::awaitable<Outcome> make_action_with(util::async::Runtime& runtime,
                                          std::shared_ptr<lane_b::make::Session> session,
                                          std::shared_ptr<core::LockedCore> core,
                                          std::shared_ptr<agent::AgentControl> control,
                                          lane_b::make::types::Request request, PushMakeSnapshot push) {
  auto reply = co_await session->request(runtime, std::move(request), std::move(core), std::move(control));
  if (!reply) co_return std::unexpected(make_commands_detail::error_value(reply.error()));
  // `event_changed` comes first in the condition, so the session is asked for every successful
  // reply, even when `push` is empty. The push happens before the return, so the event is emitted
  // ahead of the reply.
  if (session->event_changed(*reply) && push) push(*reply);
  co_return util::json::to_value(*reply);
}

void register_make_commands(Dispatcher& dispatcher) {
  dispatcher.set_lookup(Shared::Make, [](const platform::shell::StateRegistry& registry, std::string_view) {
    return registry.try_get<lane_b::make::Session>() != nullptr;
  });
  // The handler captures the runtime's address, not the dispatcher, so the runtime must outlive
  // the handler. The lambda is an ordinary function that passes the pointer on as a coroutine
  // parameter, so the coroutine does not read the capture after suspending.
  util::async::Runtime* runtime = &dispatcher.runtime();
  dispatcher.set_handler("make_action", AsyncHandler([runtime](Call& call) {
                           return make_commands_detail::make_action_call(runtime, call);
                         }));
}

}  // namespace lib::commands
