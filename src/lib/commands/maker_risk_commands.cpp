/*
 * Recommends, saves and resumes the maker risk limits, and serves two read-only maker views. The
 * three risk operations take the core's lock first, refuse while an update is in progress, and
 * check a fresh snapshot before acting. Where they need the saved workflow settings they take the
 * workflow's mutex inside the core's lock; keeping that order avoids a deadlock between the two.
 * Account and revision values sent by the page guard against acting on settings that have changed
 * since it displayed them.
 */
#include "lib/commands/maker_risk_commands.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "agent/workflow/workflow.hpp"
#include "exchange/real/real_exchange.hpp"
#include "util/json/json.hpp"

namespace lib::commands {

namespace asio = boost::asio;

namespace {

// The policy saved in the agent workflow, read under the workflow's lock.
// Whether the maker risk monitor can run on the core's connection: only the real connection with
// a risk-policy source attached supports it.
bool monitoring_supported(const exchange::ExchangeClient& client) {
  // The cast gives null for another kind of client, which therefore counts as unsupported instead
  // of failing.
  const auto* real = dynamic_cast<const exchange::real::RealExchange*>(&client);
  return real != nullptr && real->supports_maker_risk();
}

// Returns a copy, made before the lock is released, so the caller can use it without holding the
// workflow's mutex.
std::optional<maker_risk::Policy> saved_policy(agent::AgentControl& agent) {
  const std::lock_guard lock(agent.workflow_mutex());
  return agent.workflow().saved().maker_risk;
}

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
  // Stays empty when there is no server clock, and is then refused below like a negative time. The
  // sign test must precede the cast to unsigned, where -1 would become 18446744073709551615.
  std::optional<std::int64_t> now;
  if (snapshot.market.server_clock) now = snapshot.market.server_clock->now();
  if (!now || *now < 0) co_return util::fail("Current exchange time is unavailable.");
  auto recommended =
      maker_risk::Policy::recommended(snapshot.market, static_cast<std::uint64_t>(*now));
  if (!recommended) co_return std::unexpected(std::move(recommended.error()));
  // The workflow's mutex is taken inside `saved_policy` while the core's lock is still held. An
  // absent saved policy is passed to the merge as an empty optional.
  co_return maker_risk::merge_recommended(std::move(*recommended), saved_policy(agent));
}

asio::awaitable<util::Result<nlohmann::json>> save_maker_risk_with(core::LockedCore& shared,
                                                                  agent::AgentControl& agent,
                                                                  maker_risk::Policy policy,
                                                                  std::uint64_t revision,
                                                                  std::string account_id) {
  auto guard = co_await shared.mutex.lock();
  // Tested after the lock is obtained, because waiting for it may take a while and an update could
  // begin meanwhile.
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  const core::AppSnapshot snapshot = shared.core->snapshot();
  if (!snapshot.signed_in || snapshot.credential_cleanup_pending) {
    co_return util::fail("Sign in before changing maker risk limits");
  }
  // A snapshot without an account is refused like a different one, and the optional is tested
  // before it is dereferenced.
  if (!snapshot.account_id || *snapshot.account_id != account_id) {
    co_return util::fail("Account changed. Review maker risk limits again.");
  }
  // Only a policy that switches monitoring on needs a supporting connection; one with `enabled`
  // false goes on to validation on any connection.
  if (policy.enabled && !monitoring_supported(*shared.core->exchange())) {
    co_return util::fail(
        "Monitoring is unavailable for this connection. You can save limits while monitoring is "
        "off.");
  }
  // The last check before anything changes: a policy refused here or earlier leaves the strategy
  // run untouched.
  if (auto valid = policy.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  // Revoked before the save is tried: a run must not go on under limits the user is changing.
  agent.invalidate_strategy_run();
  util::Status saved;
  {
    // A blocking mutex, so its scope contains no `co_await`: a suspended coroutine would keep it
    // locked and might resume on another thread. It is released before the agent's snapshot is
    // taken, while the core's lock stays held.
    const std::lock_guard lock(agent.workflow_mutex());
    saved = agent.workflow().set_maker_risk(policy, revision);
  }
  // The strategy run has already been invalidated at this point, and a failed save does not bring
  // it back.
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return agent.snapshot();
}

asio::awaitable<util::Status> resume_maker_risk_with(core::LockedCore& shared,
                                                     agent::AgentControl& agent,
                                                     std::string account_id,
                                                     std::uint64_t revision) {
  auto guard = co_await shared.mutex.lock();
  if (shared.core->update_in_progress()) co_return util::fail(std::string(core::kUpdateInProgress));
  const core::AppSnapshot snapshot = shared.core->snapshot();
  if (!snapshot.signed_in || snapshot.credential_cleanup_pending || !snapshot.account_id ||
      *snapshot.account_id != account_id) {
    co_return util::fail("Account changed. Review risk pauses again.");
  }
  // Worked out under the workflow's mutex and tested after its release, so the mutex is not held
  // across the `co_await` at the end. Either kind of settings error makes the page's view count as
  // outdated, as does a differing revision: a page showing 7 when 8 is saved is refused.
  bool current;
  {
    const std::lock_guard lock(agent.workflow_mutex());
    const auto& workflow = agent.workflow();
    // The error the page's snapshot shows: the workflow's, else the asset settings' read error.
    current = !workflow.error() && !workflow.asset_settings_error() &&
              workflow.saved().revision == revision;
  }
  if (!current) co_return util::fail("Settings changed. Review risk pauses again.");
  agent.invalidate_strategy_run();
  // `guard` lives in the coroutine frame, so the core's lock is held until the exchange client has
  // finished. The account checked above therefore cannot be changed meanwhile by another command
  // that takes this lock.
  co_return co_await shared.core->exchange()->resume_maker_risk();
}

namespace {

std::shared_ptr<core::LockedCore> maker_views_core(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

// Turns a failure sentence into a JSON string for rejection, and a value into its JSON form.
template <typename T>
Outcome maker_views_reply(const util::Result<T>& result) {
  if (!result) return std::unexpected(nlohmann::json(result.error()));
  return util::json::to_value(*result);
}

asio::awaitable<Outcome> maker_terminal_view_call(Call& call) {
  auto shared = maker_views_core(call);
  auto guard = co_await shared->mutex.lock();
  // The view is built and converted to JSON before `guard` is released, so the reply does not
  // depend on later changes to the core.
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

asio::awaitable<Outcome> save_maker_risk_call(Call& call) {
  auto shared = maker_views_core(call);
  auto agent = call.app.state().try_get<agent::AgentControl>();
  // Dereferenced without a test: this relies on the dispatcher having decoded the same argument
  // successfully before the handler ran.
  auto policy = *util::json::decode<maker_risk::Policy>(call.arg("policy"));
  co_return maker_views_reply(co_await save_maker_risk_with(
      *shared, *agent, std::move(policy), call.arg("revision").get<std::uint64_t>(),
      call.arg("accountId").get<std::string>()));
}

asio::awaitable<Outcome> resume_maker_risk_call(Call& call) {
  auto shared = maker_views_core(call);
  auto agent = call.app.state().try_get<agent::AgentControl>();
  const util::Status resumed = co_await resume_maker_risk_with(
      *shared, *agent, call.arg("accountId").get<std::string>(),
      call.arg("revision").get<std::uint64_t>());
  if (!resumed) co_return std::unexpected(nlohmann::json(resumed.error()));
  // Resuming yields no value of its own, so success is answered with JSON null.
  co_return nlohmann::json(nullptr);
}

}  // namespace

// Sets handlers only. The lookups for the shared objects must be registered elsewhere, or the
// dispatcher refuses the commands that name them.
void register_maker_risk_commands(Dispatcher& dispatcher) {
  dispatcher.set_handler("maker_terminal_view", AsyncHandler(&maker_terminal_view_call));
  dispatcher.set_handler("maker_pnl_view", AsyncHandler(&maker_pnl_view_call));
  dispatcher.set_handler("recommend_maker_risk", AsyncHandler(&recommend_maker_risk_call));
  dispatcher.set_handler("save_maker_risk", AsyncHandler(&save_maker_risk_call));
  dispatcher.set_handler("resume_maker_risk", AsyncHandler(&resume_maker_risk_call));
}

}  // namespace lib::commands
