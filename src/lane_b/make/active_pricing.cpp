// The pricing context of one inbox item: its scope under a fresh pricing number, the offer, the
// Make limits narrowed to what applies to this RFQ, the reviewed policy and the adapters through
// which the run reaches the lane.

#include <limits>

#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/policy/compile.hpp"
#include "agent/rfq/policy/decimal.hpp"
#include "asset_settings/registry.hpp"
#include "lane_b/make/active.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/market.hpp"
#include "lane_b/make/policy_updates.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "util/async/runtime.hpp"

namespace lane_b::make {

namespace orchestration = agent::rfq::orchestration;
using types::ErrorCode;
using types::MakeError;

namespace active_pricing_detail {

MakeError unavailable() { return MakeError(ErrorCode::unavailable, types::sentence::kUnavailable); }

// The token must match the item's current one, so a request for an earlier state of the RFQ is
// refused. The closing test on `mode` is what lets `pricing` dereference it later.
bool priceable(const types::InboxItem& item, std::string_view request_token) {
  using types::InboxStatus;
  return item.request_token == request_token && !item.mode_choice_required &&
         !item.matching_subscription_ids.empty() && item.status != InboxStatus::declined &&
         item.status != InboxStatus::closed && item.status != InboxStatus::restored && item.mode;
}

}  // namespace active_pricing_detail

// "+42" gives 42 and "007" gives 7, while "", "+" and "++1" are refused, since only one sign is
// removed.
std::expected<std::uint64_t, MakeError> active::counter_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(types::storage_unavailable());
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(types::storage_unavailable());
    // Both steps need the check. For 18446744073709551615 the last round computes
    // 18446744073709551610 + 5, which just fits; a final 6 would overflow in the addition.
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::unexpected(types::storage_unavailable());
    }
  }
  return value;
}

// The checks that need no lock come first; the bound state is then locked and the run's context
// assembled from it. Any refusal returns before a context exists, so the caller gets a complete
// one or an error.
boost::asio::awaitable<std::expected<active::Priced, MakeError>> Session::pricing(
    util::async::Runtime& runtime, std::string rfq_id, std::string request_token,
    std::shared_ptr<core::LockedCore> core, Facts facts) const {
  using active_pricing_detail::unavailable;
  SessionShared& shared = *shared_;

  auto controller = this->controller(runtime, facts);
  if (!controller) co_return std::unexpected(std::move(controller.error()));
  if (!(*controller)->gate().enabled()) co_return std::unexpected(unavailable());
  if (!facts.make_available || facts.stopped) co_return std::unexpected(unavailable());
  std::shared_ptr<transport::Transport> transport = transport_for_facts(facts);
  if (!transport) co_return std::unexpected(unavailable());

  // Held until the return, across the awaits below, because `saved` and `item` are references into
  // the bound state.
  auto guard = co_await shared.bound_lock.lock();
  // The session may by now be bound to another account than the one the facts describe.
  if (!shared.bound || shared.bound->account_id != facts.account_id || shared.bound->corrupt) {
    co_return std::unexpected(unavailable());
  }
  const store::Saved& saved = shared.bound->saved;
  const auto found = saved.inbox.find(rfq_id);
  if (found == saved.inbox.end() || !active_pricing_detail::priceable(found->second, request_token)) {
    co_return std::unexpected(unavailable());
  }
  const types::InboxItem& item = found->second;

  const auto path = store::path(base_directory_, facts.flavor, facts.account_id);
  auto draw = [&path] { return store::identity(path); };
  // Captures `path` by reference, which works because the coroutine stays suspended here, with
  // `path` in its frame, until the call is done. A refusal further down does not give the drawn
  // number back.
  auto drawn = co_await runtime.blocking(draw);
  if (!drawn) co_return std::unexpected(std::move(drawn.error()));
  const auto number = active::counter_value(*drawn);
  if (!number) co_return std::unexpected(number.error());

  auto scope = orchestration::Scope::create(item.offer, *number, saved.configuration_revision, item.request_token);
  if (!scope) co_return std::unexpected(types::invalid_input());

  std::optional<orchestration::Policy> policy;
  // Having no active policy is no error: the run goes on with none. One that does not compile
  // stops the pricing.
  if (const auto& active = saved.policy.active) {
    auto compiled = agent::rfq::policy::compile(active->program);
    if (!compiled) co_return std::unexpected(types::invalid_input());
    policy = orchestration::Policy{std::make_shared<const agent::rfq::policy::Compiled>(std::move(*compiled)),
                                   active->version, active->as_of};
  }

  auto market = std::make_shared<market::NativeMarket>(core, *this, facts.account_id, *controller);
  std::shared_ptr<orchestration::PolicyUpdates> updates;
  // Without policy bounds the pointer stays null and the run has no way to update the policy.
  if (saved.policy.bounds_json()) {
    updates = std::make_shared<policy_updates::NativePolicyUpdates>(runtime, facts, *this, market, *controller,
                                                                   *item.mode);
  }

  // A copy, so the narrowing below holds for this run only and the saved settings keep their
  // values.
  types::MakeLimits limits = saved.settings.limits;
  {
    // Taken while the bound lock is held and released at the end of the block, with no await
    // inside, so the thread never suspends holding it.
    const std::lock_guard lock(shared.runtime_mutex);
    const auto& capacity = shared.runtime.capacity;
    std::optional<std::uint64_t> server_limit;
    if (capacity.server) server_limit = capacity.server->max_live_quotes;
    limits.max_live_quotes = types::QuoteCapacity::effective_limit(
        limits.max_live_quotes, facts.capabilities ? facts.capabilities->max_live_quotes_cap : std::nullopt,
        server_limit, capacity.pending_limit);
  }

  std::optional<asset_settings::Saved> settings;
  // Stored settings win; those in the facts serve when there is no store or it holds none. A
  // failed load refuses the run instead of falling back. With no settings at all, the size limit
  // stays as saved.
  if (shared.asset_settings) {
    auto loaded = shared.asset_settings->load(facts.account_id);
    if (!loaded) co_return std::unexpected(unavailable());
    settings = std::move(*loaded);
  }
  if (!settings) settings = facts.asset_settings;
  if (settings) {
    const auto& structure = item.offer.contract.structure;
    for (const auto& asset : structure.assets) {
      // One asset that does not allow this size refuses the whole RFQ.
      if (!settings->allows_custom(asset.asset, structure.size)) co_return std::unexpected(unavailable());
      const std::string cap = settings->custom_cap(asset.asset);
      // Compared as numbers because the text order differs: "9" sorts after "10".
      const auto cap_value = agent::rfq::policy::decimal::positive(cap);
      const auto max_value = agent::rfq::policy::decimal::positive(limits.max_size);
      if (!cap_value || !max_value) co_return std::unexpected(types::invalid_input());
      // The smallest cap wins over all assets. With a limit of 10 and caps of 5 and 8, the first
      // asset lowers it to 5 and the second leaves it there.
      if (*cap_value < *max_value) limits.max_size = cap;
    }
  }

  // The offer is copied because the item stays in the inbox, while the values built here are moved
  // in.
  auto context = std::make_shared<orchestration::Pricing>(orchestration::Pricing{
      std::move(*scope), item.offer, std::move(limits), std::move(market), std::move(policy), std::move(updates),
      nullptr});
  co_return active::Priced{std::move(context), std::move(transport), *item.mode, std::move(*controller)};
}

}  // namespace lane_b::make
