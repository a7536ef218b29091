/*
 * Carries one setup run from the agent's arguments to a waiting caller. Each staging tool first
 * proves that its call belongs to this run, then checks the content against the assets, limits and
 * capability fixed at creation, and ends in `stage`, which stores the proposal under the mutex.
 * `finish` or `cancel` records an outcome under the same mutex and wakes `result`, which hands out
 * a proposal only after Success. The scope refuses calls early without that mutex, while the
 * recorded outcome settles races between staging and ending.
 */
#include "agent/rfq/setup/context.hpp"

#include <algorithm>
#include <atomic>

#include <nlohmann/json.hpp>

#include "agent/rfq/limits/usd.hpp"
#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/program.hpp"
#include "lane_b/make/subscriptions.hpp"
#include "util/json/json.hpp"

namespace agent::rfq::setup {

namespace {

constexpr const char* kUnauthorized = "Setup capability does not authorize this proposal";
// The staging tools report a scope that has already ended as unauthorized; this text appears when
// it ends during their checks or when `stage` is called directly.
constexpr const char* kScopeEnded = "Setup scope ended";
constexpr const char* kAlreadyStaged = "A proposal was already staged";
constexpr const char* kPolicyAssets = "Policy assets must be listed and allowed in Make settings";
constexpr const char* kInvalidFilters = "Invalid subscription filters";
constexpr const char* kInvalidPayout = "Invalid capability payout";
// Shared by the asset, block kind, expiry and payout checks, so the answer does not say which of
// them refused.
constexpr const char* kOutOfBounds =
    "Subscription filters exceed current allowed catalog or capability bounds";
constexpr const char* kNothingStaged = "No validated setup proposal was staged";
constexpr const char* kIncomplete = "Setup did not complete. Nothing was applied.";
constexpr const char* kAuthority =
    "Stage exactly one proposal for human review. Never apply, change limits/mode, publish or trade.";

// A refusal with a rule and a detail, as one text.
std::string rule_and_detail(const policy::Error& error) { return error.rule + ": " + error.detail; }

// Exact match by asset name; an empty list allows nothing.
bool user_allows(const lane_b::make::types::MakeLimits& limits, const std::string& asset) {
  return std::ranges::find(limits.allowed_assets, asset) != limits.allowed_assets.end();
}

}  // namespace

const util::json::Record<Policy>& json_record(util::json::Tag<Policy>) {
  static const auto record = util::json::Record<Policy>("Policy")
                                 .required("setup_id", &Policy::setup_id)
                                 .required("revision", &Policy::revision)
                                 .required("json", &Policy::json);
  return record;
}

const util::json::Record<Filters>& json_record(util::json::Tag<Filters>) {
  static const auto record = util::json::Record<Filters>("Filters")
                                 .required("setup_id", &Filters::setup_id)
                                 .required("revision", &Filters::revision)
                                 .required("filters", &Filters::filters);
  return record;
}

Context::Context(std::uint64_t setup_id, std::uint64_t revision, bool policy,
                 std::string description, std::vector<lane_b::make::types::MakeAsset> assets,
                 lane_b::make::types::MakeLimits limits, exchange::custom::Capabilities capability)
    : capability_(std::move(capability)),
      description_(std::move(description)),
      assets_(std::move(assets)),
      limits_(std::move(limits)),
      setup_id_(setup_id),
      revision_(revision),
      policy_(policy) {}

std::shared_ptr<Context> Context::create(std::uint64_t revision, bool policy,
                                         std::string description,
                                         std::vector<lane_b::make::types::MakeAsset> assets,
                                         lane_b::make::types::MakeLimits limits,
                                         exchange::custom::Capabilities capability) {
  // Atomic, so contexts created at the same time on different threads still get different ids.
  static std::atomic<std::uint64_t> next{1};
  return std::shared_ptr<Context>(new Context(next.fetch_add(1), revision, policy,
                                              std::move(description), std::move(assets),
                                              std::move(limits), std::move(capability)));
}

// Each tool passes its own kind as `policy`. In a policy run with setup id 7 and revision 3, a
// filter call carrying 7 and 3 is still refused, because it passes false.
bool Context::authorizes(std::uint64_t setup_id, std::uint64_t revision, bool policy) const {
  return scope_.is_active() && setup_id == setup_id_ && revision == revision_ && policy == policy_;
}

Answer<nlohmann::json> Context::stage_policy(const Policy& args) {
  if (!authorizes(args.setup_id, args.revision, true)) return util::fail(kUnauthorized);
  // The reader refuses a text over 32,768 bytes before reading it ("policy_size") and any other
  // document with "policy_schema".
  auto program = policy::read_text(args.json);
  if (!program) return util::fail(rule_and_detail(program.error()));
  auto compiled = policy::compile(*program);
  if (!compiled) return util::fail(rule_and_detail(compiled.error()));
  for (const auto& asset : compiled->program.assets) {
    // Compares the whole asset context, where the filter check compares only the asset name; the
    // user's limits go by name in both.
    const bool listed = std::ranges::any_of(
        assets_, [&](const auto& make) { return make.context == asset.context; });
    if (!listed || !user_allows(limits_, asset.context.asset)) return util::fail(kPolicyAssets);
  }
  return stage(PolicyText{policy::to_compact(compiled->program)});
}

Answer<nlohmann::json> Context::stage_filters(const Filters& args) {
  if (!authorizes(args.setup_id, args.revision, false)) return util::fail(kUnauthorized);
  lane_b::make::types::SubscriptionDraft draft;
  // The description comes from the run, so the agent's arguments cannot replace the user's
  // wording.
  draft.description = description_;
  draft.filters = args.filters;
  if (!lane_b::make::subscriptions::validate_draft(draft)) return util::fail(kInvalidFilters);

  const auto& filters = draft.filters;
  for (const auto& asset : filters.assets) {
    const bool listed = std::ranges::any_of(
        assets_, [&](const auto& make) { return make.context.asset == asset; });
    if (!listed || !user_allows(limits_, asset)) return util::fail(kOutOfBounds);
  }
  for (const auto kind : filters.block_kinds) {
    if (std::ranges::find(capability_.allowed_block_kinds, kind) ==
        capability_.allowed_block_kinds.end()) {
      return util::fail(kOutOfBounds);
    }
  }
  // The window must lie inside the capability's horizon, ends included. With a horizon of 1000 to
  // 5000, filters of 1000 to 5000 pass and 500 to 4000 fail on the lower end.
  if (filters.min_expiry_ms < capability_.min_horizon_ms ||
      filters.max_expiry_ms > capability_.max_horizon_ms) {
    return util::fail(kOutOfBounds);
  }
  const auto payout = limits::Usd::parse(capability_.max_payout_usd);
  // A capability payout that cannot be parsed refuses the draft instead of counting as no limit; a
  // filter payout equal to the limit passes.
  if (!payout) return util::fail(kInvalidPayout);
  if (filters.max_payout_usd > *payout) return util::fail(kOutOfBounds);
  // `filters` refers into `draft`, so it must not be read after this move.
  return stage(std::move(draft));
}

Answer<nlohmann::json> Context::stage(Proposal proposal) {
  if (!scope_.is_active()) return util::fail(kScopeEnded);
  std::lock_guard lock(mutex_);
  // Repeats the end-of-run test under the lock: if `cancel` or `finish` ran after the scope check
  // above, the outcome found here still refuses the proposal.
  if (state_.proposal || state_.outcome) return util::fail(kAlreadyStaged);
  state_.proposal = std::move(proposal);
  return nlohmann::json{{"applied", false}, {"staged", true}, {"submitted", false}};
}

// Reads only const members, so it needs no lock.
nlohmann::json Context::prompt() const {
  return {
      {"setup_id", setup_id_},
      {"revision", revision_},
      {"kind", policy_ ? "policy" : "subscription"},
      {"description", description_},
      {"allowed_assets", util::json::to_value(assets_)},
      {"hard_limits", util::json::to_value(limits_)},
      {"capability", util::json::to_value(capability_)},
      {"policy_format", policy::format_example_text()},
      {"authority", kAuthority},
  };
}

// The number sent only signals a change; `result` ignores it and reads the state again.
void Context::wake() { notifier_.send(notifier_.version() + 1); }

void Context::cancel() {
  // Revoked first, so new staging calls are refused at once; a proposal stored before the lock
  // below is taken is dropped there.
  scope_.revoke();
  {
    std::lock_guard lock(mutex_);
    state_.outcome = runner::Outcome::Cancelled;
    state_.proposal.reset();
  }
  // Must follow the state change: a waiter woken earlier could find no outcome and go back to
  // waiting.
  wake();
}

void Context::finish(runner::Outcome outcome) {
  {
    std::lock_guard lock(mutex_);
    // Skips the revoke and the wake-up too, since the call that recorded the outcome does both
    // itself.
    if (state_.outcome) return;
    state_.outcome = outcome;
    if (outcome != runner::Outcome::Success) state_.proposal.reset();
  }
  scope_.revoke();
  wake();
}

boost::asio::awaitable<Answer<Proposal>> Context::result() const {
  // Registered before the state is read, so a wake-up in between is not missed.
  auto receiver = notifier_.subscribe();
  for (;;) {
    {
      // The inner block releases the lock before the wait below; held across the suspension, it
      // would block `stage`, `finish` and `cancel`.
      std::lock_guard lock(mutex_);
      if (state_.outcome) {
        if (*state_.outcome != runner::Outcome::Success) co_return util::fail(kIncomplete);
        if (!state_.proposal) co_return util::fail(kNothingStaged);
        // Returns a copy and leaves the state as it is, so several waiters can each receive the
        // proposal.
        co_return *state_.proposal;
      }
    }
    // If the watch reports that no change will come, the run counts as incomplete.
    if (!co_await receiver.changed()) co_return util::fail(kIncomplete);
  }
}

}  // namespace agent::rfq::setup
