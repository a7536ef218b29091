#pragma once

// The shared state of one Make-setup run: an agent turns the user's description into exactly one
// proposal for the Make lane (a pricing policy or subscription filters) for the user to review. The
// Make session creates it from the current Make state and waits for `result`; the run's tools
// stage the proposal; the workflow records the run's outcome with `finish`; cancellation paths
// call `cancel`. Nothing is applied, published or traded here, and nothing is persisted.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/run_scope.hpp"
#include "agent/runner/outcome.hpp"
#include "exchange/custom/capabilities.hpp"
#include "lane_b/make/types/settings.hpp"
#include "lane_b/make/types/snapshot.hpp"
#include "lane_b/make/types/subscription.hpp"
#include "util/async/watch.hpp"
#include "util/json/fwd.hpp"

namespace agent::rfq::setup {

// A staged policy: the policy/v1 document in its compact form, written from the parsed document
// (never the agent's text as sent).
struct PolicyText {
  std::string json;

  bool operator==(const PolicyText&) const = default;
};

// The one thing a setup run stages: a policy, or a subscription draft (description from the
// context, no catalog, asset mode or mode override).
using Proposal = std::variant<PolicyText, lane_b::make::types::SubscriptionDraft>;

// The arguments of the policy staging tool. JSON {"setup_id", "revision", "json"}: every key
// required, no other key, none repeated.
struct Policy {
  std::uint64_t setup_id = 0;
  std::uint64_t revision = 0;
  std::string json;
};
const util::json::Record<Policy>& json_record(util::json::Tag<Policy>);

// The arguments of the filter staging tool. JSON {"setup_id", "revision", "filters"}, read as
// strictly as `Policy`.
struct Filters {
  std::uint64_t setup_id = 0;
  std::uint64_t revision = 0;
  lane_b::make::types::SubscriptionFilters filters;
};
const util::json::Record<Filters>& json_record(util::json::Tag<Filters>);

// A refusal is one fixed English sentence for the agent.
template <typename T>
using Answer = std::expected<T, std::string>;

class Context {
 public:
  // (`Context::new` elsewhere.) Setup ids come from one process-wide counter starting at 1.
  static std::shared_ptr<Context> create(std::uint64_t revision, bool policy,
                                         std::string description,
                                         std::vector<lane_b::make::types::MakeAsset> assets,
                                         lane_b::make::types::MakeLimits limits,
                                         exchange::custom::Capabilities capability);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Checks the arguments against this run (scope, setup id, revision, kind), reads and compiles
  // the policy text, requires its assets to be allowed Make assets, and stages its compact form.
  Answer<nlohmann::json> stage_policy(const Policy& args);
  // Checks the arguments against this run, validates the subscription draft and its bounds
  // against the Make assets and the capability, and stages it.
  Answer<nlohmann::json> stage_filters(const Filters& args);
  // Stores the run's one proposal: {"applied":false,"staged":true,"submitted":false}. Refused
  // once the scope has ended, once a proposal is staged and once an outcome is recorded.
  Answer<nlohmann::json> stage(Proposal proposal);

  // The run's prompt context: setup id, revision, kind, description, the Make assets, the hard
  // limits, the capability, the policy format example and the authority sentence.
  nlohmann::json prompt() const;

  // Ends the run: the scope is revoked, the outcome becomes Cancelled (whatever was recorded
  // before) and the proposal is dropped; waiters wake.
  void cancel();
  // Records the run's outcome unless one is recorded already (the first wins); anything but
  // Success drops the proposal; then the scope is revoked and waiters wake.
  void finish(runner::Outcome outcome);

  // Waits for an outcome: after Success the staged proposal, or "No validated setup proposal was
  // staged"; after any other outcome "Setup did not complete. Nothing was applied."
  boost::asio::awaitable<Answer<Proposal>> result() const;

  const exchange::custom::Capabilities& capability() const { return capability_; }
  const std::string& description() const { return description_; }
  const std::vector<lane_b::make::types::MakeAsset>& assets() const { return assets_; }
  const lane_b::make::types::MakeLimits& limits() const { return limits_; }
  const run_scope::RunScope& scope() const { return scope_; }
  std::uint64_t setup_id() const { return setup_id_; }
  std::uint64_t revision() const { return revision_; }
  bool policy() const { return policy_; }

 private:
  struct State {
    std::optional<Proposal> proposal;
    std::optional<runner::Outcome> outcome;
  };

  Context(std::uint64_t setup_id, std::uint64_t revision, bool policy, std::string description,
          std::vector<lane_b::make::types::MakeAsset> assets,
          lane_b::make::types::MakeLimits limits, exchange::custom::Capabilities capability);

  bool authorizes(std::uint64_t setup_id, std::uint64_t revision, bool policy) const;
  void wake();

  const exchange::custom::Capabilities capability_;
  const std::string description_;
  const std::vector<lane_b::make::types::MakeAsset> assets_;
  const lane_b::make::types::MakeLimits limits_;
  const run_scope::RunScope scope_{0};
  const std::uint64_t setup_id_;
  const std::uint64_t revision_;
  mutable std::mutex mutex_;
  State state_;                        // under `mutex_`
  util::async::Watch<std::uint64_t> notifier_{0};  // raised by every wake-up
  const bool policy_;
};

}  // namespace agent::rfq::setup
