#include "agent/adapter/core_agent_exchange.hpp"

#include <utility>

#include "agent/agent_control.hpp"
#include "core/locked_core.hpp"
#include "exchange/exchange_snapshot.hpp"
#include "util/json/json.hpp"

namespace agent::adapter {

const util::json::Record<SubmitResult>& json_record(util::json::Tag<SubmitResult>) {
  static const auto record = util::json::Record<SubmitResult>("SubmitResult")
                                 .required("accepted", &SubmitResult::accepted)
                                 .required("changed", &SubmitResult::changed)
                                 .required("mode", &SubmitResult::mode)
                                 .required("provisional", &SubmitResult::provisional)
                                 .required("ttl_s", &SubmitResult::ttl_s);
  return record;
}

CoreAgentExchange::CoreAgentExchange(std::weak_ptr<core::LockedCore> core,
                                     std::shared_ptr<AgentControl> control)
    : core_(std::move(core)), control_(std::move(control)) {}

boost::asio::awaitable<util::Result<exchange::ExchangeSnapshot>> CoreAgentExchange::snapshot() {
  const std::shared_ptr<core::LockedCore> locked = core_.lock();
  if (!locked) co_return util::fail(std::string(kAppClosing));
  core::AppSnapshot app;
  {
    auto guard = co_await locked->mutex.lock();
    app = locked->core->snapshot();
  }
  if (!app.signed_in || app.stopped || app.credential_cleanup_pending) {
    co_return util::fail(std::string(kPausedOrSignedOut));
  }
  co_return std::move(app.market);
}

boost::asio::awaitable<util::Result<SubmitResult>> CoreAgentExchange::submit(
    proposal::Proposal, const run_scope::RunScope&) {
  co_return util::fail(std::string(kSubmitUnavailable));
}

}  // namespace agent::adapter
