#pragma once

// "asset_settings_view": one account's asset settings as the settings screen shows them, with
// the listed assets, the assets the user withdrew from the sheet, the Make lane's snapshot and the
// agent snapshot, all read under one checked binding. The view writes nothing (except the first
// load of an account, which creates its document by migration) and keeps nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "asset_settings/commands/binding.hpp"
#include "asset_settings/saved.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "util/async/clock.hpp"
#include "util/result.hpp"

namespace agent {
class AgentControl;
}  // namespace agent
namespace agent::workflow {
class Workflow;
}  // namespace agent::workflow
namespace core {
struct LockedCore;
}  // namespace core
namespace lane_b::make {
class Session;
}  // namespace lane_b::make
namespace util::async {
class Runtime;
}  // namespace util::async

namespace asset_settings {
class Registry;
}  // namespace asset_settings

namespace asset_settings::commands {

inline constexpr std::string_view kConnectionChangedRefresh =
    "Account or connection changed. Refresh asset settings.";

// The shared objects the asset settings commands work with, and the monotonic clock a review's
// age is measured on.
struct Services {
  std::shared_ptr<core::LockedCore> core;
  std::shared_ptr<agent::AgentControl> agent;
  std::shared_ptr<lane_b::make::Session> make;
  std::shared_ptr<Registry> registry;
  util::async::Runtime* runtime = nullptr;  // where the Make session runs its requests
  util::async::Clock* clock = &util::async::Clock::steady();
};

// JSON: {"accountId", "preferences", "catalog", "withdrawnByYou", "make", "agent"}.
struct View {
  std::string account_id;
  Saved preferences;
  std::vector<std::string> catalog;           // the listed symbols, in catalog order
  std::vector<std::string> withdrawn_by_you;  // ascending
  lane_b::make::types::MakeSnapshot make;
  std::string agent;  // the agent snapshot as its compact JSON text
};

nlohmann::json to_value(const View& view);

// The view and the binding it was checked under, or the first refusal: the binding's sentence,
// the registry's, the Make lane's message, or kConnectionChangedRefresh when the session changed
// between the two snapshots of the core.
boost::asio::awaitable<util::Result<std::pair<View, Binding>>> view(const Services& services);

// The command body: the view's JSON form.
boost::asio::awaitable<util::Result<nlohmann::json>> asset_settings_view(Services services);

// The workflow's revision (the one its snapshot shows the page), for a caller that holds the
// workflow's lock.
std::uint64_t revision_of(const agent::workflow::Workflow& workflow);
// The workflow's revision and its withdrawn assets, each read under the workflow's lock.
std::uint64_t workflow_revision(agent::AgentControl& agent);
std::vector<std::string> withdrawn_by_you(agent::AgentControl& agent);

}  // namespace asset_settings::commands
