#include "lib/commands/maker_risk_commands.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "util/json/json.hpp"

// g++ 12 reports a spurious -Wmismatched-new-delete on some coroutine frames (Asio's frames have
// a matching class-specific new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lib::commands {

namespace asio = boost::asio;

namespace {

// The policy saved in the agent workflow of the account. The agent control holds no workflow yet,
// so nothing has been saved.
std::optional<maker_risk::Policy> saved_policy(agent::AgentControl&) { return std::nullopt; }

}  // namespace

asio::awaitable<util::Result<maker_risk::Policy>> recommend_maker_risk_with(core::LockedCore& shared,
                                                                            agent::AgentControl& agent) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  const core::AppSnapshot snapshot = shared.core->snapshot();
  if (!snapshot.signed_in || snapshot.credential_cleanup_pending ||
      snapshot.market.connection_healthy == false) {
    co_return util::fail(
        "Current account equity is unavailable. Reconnect before using Recommended limits.");
  }
  std::optional<std::int64_t> now;
  if (snapshot.market.server_clock) now = snapshot.market.server_clock->now();
  if (!now || *now < 0) co_return util::fail("Current exchange time is unavailable.");
  auto recommended =
      maker_risk::Policy::recommended(snapshot.market, static_cast<std::uint64_t>(*now));
  if (!recommended) co_return std::unexpected(std::move(recommended.error()));
  co_return maker_risk::merge_recommended(std::move(*recommended), saved_policy(agent));
}

namespace {

std::shared_ptr<core::LockedCore> maker_views_core(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

template <typename T>
Outcome maker_views_reply(const util::Result<T>& result) {
  if (!result) return std::unexpected(nlohmann::json(result.error()));
  return util::json::to_value(*result);
}

asio::awaitable<Outcome> maker_terminal_view_call(Call& call) {
  auto shared = maker_views_core(call);
  auto guard = co_await shared->mutex.lock();
  co_return maker_views_reply(shared->core->maker_terminal_view(call.arg("accountId").get<std::string>()));
}

asio::awaitable<Outcome> maker_pnl_view_call(Call& call) {
  auto shared = maker_views_core(call);
  auto guard = co_await shared->mutex.lock();
  co_return maker_views_reply(shared->core->maker_pnl_view(call.arg("accountId").get<std::string>()));
}

asio::awaitable<Outcome> recommend_maker_risk_call(Call& call) {
  auto shared = maker_views_core(call);
  auto agent = call.app.state().try_get<agent::AgentControl>();
  co_return maker_views_reply(co_await recommend_maker_risk_with(*shared, *agent));
}

}  // namespace

void register_maker_risk_commands(Dispatcher& dispatcher) {
  dispatcher.set_handler("maker_terminal_view", AsyncHandler(&maker_terminal_view_call));
  dispatcher.set_handler("maker_pnl_view", AsyncHandler(&maker_pnl_view_call));
  dispatcher.set_handler("recommend_maker_risk", AsyncHandler(&recommend_maker_risk_call));
}

}  // namespace lib::commands
