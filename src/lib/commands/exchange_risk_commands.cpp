/*
 * Reads and saves the exchange's limits on the maker and forwards maker loss actions to their
 * session. The read and save paths have two phases: under the core's lock they check the account
 * and obtain an admission, then they release the lock and await the session with that admission.
 * The handlers at the end fetch the shared objects from the application state, decode the
 * arguments and turn results into JSON. Registration also supplies the one lookup that resolves
 * "session" for several commands.
 */
#include "lib/commands/exchange_risk_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/take/session.hpp"
#include "maker_loss/action.hpp"
#include "util/json/json.hpp"

namespace lib::commands {

namespace asio = boost::asio;
using exchange_maker_risk::session::ReadState;
using exchange_maker_risk::session::Session;
using exchange_maker_risk::session::View;

asio::awaitable<util::Result<View>> get_exchange_maker_risk_with(core::LockedCore& shared,
                                                                 Session& session) {
  // Stays empty unless the core grants the read. After the lock is released, its presence alone
  // decides between a real read and an "unavailable" view carrying `read_state`.
  std::optional<exchange_maker_risk::Admission> admission;
  ReadState read_state = ReadState::not_available_yet;
  std::string account_id;
  {
    auto guard = co_await shared.mutex.lock();
    const core::AppSnapshot snapshot = shared.core->snapshot();
    // A pending credential cleanup is treated like being signed out, even while `signed_in` is
    // still true.
    if (!snapshot.signed_in || snapshot.credential_cleanup_pending) {
      co_return util::fail("Sign in to read exchange limits");
    }
    if (!snapshot.account_id) co_return util::fail("Account unavailable");
    // Copied out because the snapshot ends with this block, while the account is needed after it.
    account_id = *snapshot.account_id;
    const auto& capability = snapshot.market.exchange_maker_risk_capability;
    // Without a capability, or with reading not allowed, the state remains `not_available_yet`.
    // Only an admission that was asked for and refused turns it into `read_failed`; neither case
    // is an error of the command.
    if (capability && capability->read_allowed) {
      auto granted = shared.core->admit_exchange_risk(false);
      if (granted) {
        admission.emplace(std::move(*granted));
      } else {
        read_state = ReadState::read_failed;  // the core's sentence is not shown here
      }
    }
  }
  // The lock guard is gone by now, so other commands can use the core while the session works.
  if (admission) co_return co_await session.read(*admission);
  co_return co_await session.unavailable(std::move(account_id), read_state);
}

asio::awaitable<util::Result<View>> save_exchange_maker_risk_with(
    core::LockedCore& shared, Session& session, std::string account_id,
    std::uint64_t expected_policy_version, std::optional<exchange_maker_risk::Policy> policy) {
  std::optional<exchange_maker_risk::Admission> admission;
  {
    auto guard = co_await shared.mutex.lock();
    // Unlike the read, a refused admission ends the command with the core's own sentence.
    auto granted = shared.core->admit_exchange_risk(true);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    // Compares the account the page was showing with the one admitted under this same lock, so
    // limits reviewed for one account are not saved to another after a switch. It comes before the
    // strategy run is abandoned, so a mismatch leaves the run alone.
    if (granted->account_id != account_id) {
      co_return util::fail("Account changed. Review exchange limits again.");
    }
    // A strategy run in progress is abandoned before the limits change.
    if (const auto& agent = shared.core->agent_control()) agent->invalidate_strategy_run();
    // Moved out of the block so that the admission outlives the lock.
    admission.emplace(std::move(*granted));
  }
  // The expected version is not examined here; it goes to the session together with the admission.
  // An empty policy is passed on as empty.
  co_return co_await session.save(*admission, expected_policy_version, std::move(policy));
}

namespace {

std::shared_ptr<core::LockedCore> limits_core(const Call& call) {
  return call.app.state().try_get<core::LockedCore>();
}

template <typename T>
Outcome limits_reply(const util::Result<T>& result) {
  if (!result) return std::unexpected(nlohmann::json(result.error()));
  return util::json::to_value(*result);
}

asio::awaitable<Outcome> get_exchange_maker_risk_call(Call& call) {
  auto shared = limits_core(call);
  auto session = call.app.state().try_get<Session>();
  co_return limits_reply(co_await get_exchange_maker_risk_with(*shared, *session));
}

asio::awaitable<Outcome> save_exchange_maker_risk_call(Call& call) {
  auto shared = limits_core(call);
  auto session = call.app.state().try_get<Session>();
  std::optional<exchange_maker_risk::Policy> policy;
  // `arg` answers null both for a missing key and for an explicit null, so either leaves `policy`
  // empty.
  if (const nlohmann::json& value = call.arg("policy"); !value.is_null()) {
    policy = *util::json::decode<exchange_maker_risk::Policy>(value);  // checked by the dispatcher
  }
  co_return limits_reply(co_await save_exchange_maker_risk_with(
      *shared, *session, call.arg("accountId").get<std::string>(),
      call.arg("expectedPolicyVersion").get<std::uint64_t>(), std::move(policy)));
}

asio::awaitable<Outcome> maker_loss_action_call(Call& call) {
  auto shared = limits_core(call);
  auto session = call.app.state().try_get<maker_loss::Session>();
  auto action = *util::json::decode<maker_loss::Action>(call.arg("action"));  // checked already
  // Takes no lock itself: the core is handed over whole, and the loss-limit operation does any
  // locking it needs.
  auto view = co_await maker_loss::maker_loss_action_with(*shared, *session, std::move(action));
  if (!view) co_return std::unexpected(nlohmann::json(view.error()));
  co_return view->to_value();
}

}  // namespace

void register_exchange_risk_commands(Dispatcher& dispatcher) {
  // "session" is the command's own session.
  dispatcher.set_lookup(Shared::Session, [](const platform::shell::StateRegistry& registry,
                                            std::string_view command) {
    // One shared name stands for a different session type per command, so the command name selects
    // the type. There is a single slot for this lookup, which is why it also answers for
    // "take_action" and "make_action", whose handlers are not registered here. Another
    // `set_lookup` for the same name would replace all of these answers.
    if (command == "get_exchange_maker_risk" || command == "save_exchange_maker_risk") {
      return registry.try_get<Session>() != nullptr;
    }
    if (command == "maker_loss_action") return registry.try_get<maker_loss::Session>() != nullptr;
    if (command == "take_action") return registry.try_get<lane_b::take::Session>() != nullptr;
    if (command == "make_action") return registry.try_get<lane_b::make::Session>() != nullptr;
    return false;
  });
  dispatcher.set_handler("get_exchange_maker_risk", AsyncHandler(&get_exchange_maker_risk_call));
  dispatcher.set_handler("save_exchange_maker_risk", AsyncHandler(&save_exchange_maker_risk_call));
  dispatcher.set_handler("maker_loss_action", AsyncHandler(&maker_loss_action_call));
}

}  // namespace lib::commands
