/*
 * Gathers the settings screen's data by placing the slower reads between two snapshots of the
 * core. view() takes a Binding from the first snapshot, uses its account for the registry load and
 * the Make request, then takes a second Binding and refuses unless the two are equal, so that data
 * of two accounts is not mixed. The first failure ends the gathering with its own message.
 * asset_settings_view() turns the result into JSON and drops the binding, which other callers of
 * view() can keep.
 */
#include "asset_settings/commands/view.hpp"

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "asset_settings/registry.hpp"
#include "core/locked_core.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/types/request.hpp"
#include "util/json/json.hpp"

namespace asset_settings::commands {

namespace view_detail {

// The application snapshot, with the core locked only to take it.
boost::asio::awaitable<core::AppSnapshot> app_snapshot(core::LockedCore& shared) {
  auto guard = co_await shared.mutex.lock();
  co_return shared.core->snapshot();
}

}  // namespace view_detail

nlohmann::json to_value(const View& view) {
  nlohmann::json out = nlohmann::json::object();
  out["accountId"] = view.account_id;
  out["preferences"] = util::json::to_value(view.preferences);
  out["catalog"] = view.catalog;
  out["withdrawnByYou"] = view.withdrawn_by_you;
  out["make"] = util::json::to_value(view.make);
  // The agent snapshot is held as text, so it is parsed here to sit in the result as a JSON value
  // and not as a quoted string. Text that is not JSON makes parse throw.
  out["agent"] = nlohmann::json::parse(view.agent);
  return out;
}

std::uint64_t revision_of(const agent::workflow::Workflow& workflow) { return workflow.saved().revision; }

std::uint64_t workflow_revision(agent::AgentControl& agent) {
  const std::lock_guard lock(agent.workflow_mutex());
  return revision_of(agent.workflow());
}

std::vector<std::string> withdrawn_by_you(agent::AgentControl& agent) {
  // The set is filled under the lock and copied to the vector after the lock is released. Its
  // ordering is what makes the result ascending and free of duplicates.
  std::set<std::string> withdrawn;
  {
    const std::lock_guard lock(agent.workflow_mutex());
    withdrawn = agent.workflow().withdrawn_assets();
  }
  return {withdrawn.begin(), withdrawn.end()};
}

boost::asio::awaitable<util::Result<std::pair<View, Binding>>> view(const Services& services) {
  const core::AppSnapshot first = co_await view_detail::app_snapshot(*services.core);
  auto binding = Binding::read(first);
  if (!binding) co_return util::fail(std::move(binding.error()));
  auto preferences = services.registry->load(binding->account);
  if (!preferences) co_return util::fail(std::move(preferences.error()));

  View out;
  out.account_id = binding->account;
  out.preferences = std::move(*preferences);
  out.catalog = first.market.symbols();
  out.withdrawn_by_you = withdrawn_by_you(*services.agent);

  lane_b::make::types::Request request{binding->account, lane_b::make::types::Snapshot{}};
  auto make = co_await services.make->request(*services.runtime, std::move(request), services.core,
                                              services.agent);
  if (!make) co_return util::fail(std::move(make.error().message));
  out.make = std::move(*make);

  // The Make request above can suspend for some time, and the user may switch account or
  // connection meanwhile. A fresh snapshot is needed to notice that, because the first one is a
  // copy that does not change.
  const core::AppSnapshot second = co_await view_detail::app_snapshot(*services.core);
  auto again = Binding::read(second);
  if (!again) co_return util::fail(std::move(again.error()));
  if (*again != *binding) co_return util::fail(std::string(kConnectionChangedRefresh));

  out.agent = services.agent->snapshot_text();
  co_return std::pair{std::move(out), std::move(*binding)};
}

boost::asio::awaitable<util::Result<nlohmann::json>> asset_settings_view(Services services) {
  auto viewed = co_await view(services);
  if (!viewed) co_return util::fail(std::move(viewed.error()));
  co_return to_value(viewed->first);
}

}  // namespace asset_settings::commands
