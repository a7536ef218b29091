/*
 * Turns a kept review into saved state in stages. apply_review holds the registry's command lock
 * throughout, takes the pending review and compares it with a fresh view before the first stage
 * starts. The Make stages come next, bump_configuration working under the Make store's own lock.
 * commit then takes the core lock and checks the binding and the workflow revision again, because
 * both can move while the Make stages are suspended. The flags computed by the review decide which
 * stages have work to do.
 */
#include "asset_settings/commands/apply.hpp"

#include <limits>
#include <mutex>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "agent/agent_control.hpp"
#include "asset_settings/registry.hpp"
#include "core/locked_core.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/session.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"
#include "lane_b/make/types/request.hpp"
#include "util/async/runtime.hpp"

namespace asset_settings::commands {

namespace apply_detail {

// Byte for byte, in time that does not depend on where the texts differ.
bool same_token(std::string_view given, std::string_view kept) {
  // The size test must come first: CRYPTO_memcmp reads kept.size() bytes from both texts.
  return given.size() == kept.size() && CRYPTO_memcmp(given.data(), kept.data(), kept.size()) == 0;
}

// An unsigned 64-bit decimal: one optional leading plus sign, then digits only, no overflow.
std::optional<std::uint64_t> counter_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches a lone plus sign as well as empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Marks the bound Make store's configuration changed: its configuration revision raised by one
// and a fresh revision drawn from the account's counter, written before it replaces the cached
// store.
boost::asio::awaitable<util::Status> bump_configuration(lane_b::make::Session& make,
                                                        util::async::Runtime& runtime,
                                                        const std::string& account) {
  lane_b::make::SessionShared& shared = make.shared();
  // Held until the cached store is replaced, across the blocking draw too, so the bound account
  // checked next is still the one written.
  auto guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != account || shared.bound->corrupt) {
    co_return util::fail(std::string(kMakeAccountChanged));
  }
  // Changes go to a copy, so a failed draw or save leaves the cached store as it was.
  lane_b::make::store::Saved copy = shared.bound->saved;
  // Refusing at the limit keeps the increment below from passing kMaxRevision.
  if (copy.configuration_revision >= lane_b::make::store::kMaxRevision) {
    co_return util::fail(std::string(kReviewMakeSettings));
  }
  ++copy.configuration_revision;
  const auto path = lane_b::make::store::path(make.base_directory(), shared.bound->flavor, account);
  // The counter's file lock may wait for another writer: off the runtime's threads.
  const auto draw = [path] { return lane_b::make::store::identity(path); };
  auto drawn = co_await runtime.blocking(draw);
  if (!drawn) co_return util::fail(std::move(drawn.error().message));
  const auto revision = counter_value(*drawn);
  if (!revision) co_return util::fail(std::string(kCouldNotSaveReview));
  copy.revision = *revision;
  if (auto saved = lane_b::make::store::save(path, copy); !saved) {
    co_return util::fail(std::move(saved.error().message));
  }
  shared.bound->saved = std::move(copy);
  co_return util::Status{};
}

// The Make settings draft the review asked for is the one staged, and is applied; a review that
// asked for none finds none staged.
boost::asio::awaitable<util::Status> apply_make_settings(const Review& review,
                                                         const ApplyRequest& request,
                                                         const View& now,
                                                         const Services& services) {
  const auto& staged = now.make.settings_draft;
  if (!review.make_settings) {
    if (request.make_draft_version || staged) co_return util::fail(std::string(kMakeSettingsChanged));
    co_return util::Status{};
  }
  // An absent version in the request never equals the staged revision, so leaving it out is
  // refused here. The settings are compared as well, so a draft with the right revision but other
  // content doesn't pass.
  if (!staged || request.make_draft_version != staged->revision ||
      !(staged->settings == *review.make_settings)) {
    co_return util::fail(std::string(kMakeDraftChanged));
  }
  // Names both revisions from the same view, the Make snapshot's and the staged draft's.
  lane_b::make::types::Request apply{
      now.account_id, lane_b::make::types::ApplySettings{now.make.revision, staged->revision}};
  auto applied = co_await services.make->request(*services.runtime, std::move(apply), services.core,
                                                 services.agent);
  if (!applied) co_return util::fail(std::move(applied.error().message));
  co_return util::Status{};
}

// With the core locked throughout: the binding checked again, the workflow given the new sheet
// limits, the document saved, and the agent's and the core's assets moved along.
boost::asio::awaitable<util::Status> commit(const Pending& pending, const Binding& viewed,
                                            const Services& services) {
  const Review& review = pending.review;
  agent::AgentControl& agent = *services.agent;
  auto guard = co_await services.core->mutex.lock();
  core::Core& core = *services.core->core;
  if (core.update_in_progress()) co_return util::fail(std::string(kUpdateInProgress));
  auto binding = Binding::read(core.snapshot());
  if (!binding) co_return util::fail(std::move(binding.error()));
  // The viewed binding was read before the Make stages, which ran without this lock.
  if (*binding != viewed) co_return util::fail(std::string(kConnectionChangedReviewAgain));

  {
    // Check and set_limits share one lock, so no workflow change fits between them. The block ends
    // before the first later co_await: a lock_guard must be released on the thread that took it,
    // and a coroutine may resume on another.
    const std::lock_guard lock(agent.workflow_mutex());
    if (revision_of(agent.workflow()) != pending.workflow_revision) {
      co_return util::fail(std::string(kSheetSettingsChanged));
    }
    if (review.sheet_changed) {
      if (auto set = agent.workflow().set_limits(review.sheet_limits); !set) co_return set;
    }
  }

  auto saved = services.registry->save(binding->account, review.draft.revision, review.draft);
  if (!saved) co_return util::fail(std::move(saved.error()));

  if (review.sheet_changed) {
    util::Result<agent::workflow::HardLimits> limits;
    {
      // The limits are read back from the workflow instead of taken from the review, so the agent
      // and the core follow what the workflow now holds.
      const std::lock_guard lock(agent.workflow_mutex());
      limits = agent.workflow().limits();
    }
    if (!limits) co_return util::fail(std::move(limits.error()));
    // One list feeds both the agent's settings and the core's quoted assets, which keeps the two
    // alike.
    const std::vector<std::string> assets = limits->allowed_assets;
    agent.change([&](agent::Settings& settings) { settings.assets = assets; });
    if (auto quoted = co_await core.set_quote_assets(assets); !quoted) co_return quoted;
    core.follow();
  }
  co_return util::Status{};
}

}  // namespace apply_detail

util::Status require_widening_confirmation(const std::vector<Widening>& widenings, bool confirmed) {
  if (!widenings.empty() && !confirmed) return util::fail(std::string(kConfirmWidening));
  return {};
}

boost::asio::awaitable<util::Result<View>> apply_review(ApplyRequest request, const Services& services) {
  using namespace apply_detail;
  // Keeps a second apply on this registry waiting until this one has its reply.
  auto command = co_await services.registry->command_lock().lock();

  // The outer result reports a failure to take the review; an empty optional inside it means that
  // none is waiting.
  auto taken = services.registry->take_pending();
  if (!taken) co_return util::fail(std::move(taken.error()));
  if (!*taken) co_return util::fail(std::string(kReviewFirst));
  const Pending pending = std::move(**taken);
  const Review& review = pending.review;

  // An age of exactly 300 seconds still passes. A wrong token and a late one get the same
  // sentence.
  if (!same_token(request.token, review.token) ||
      services.clock->now() - pending.made_at > kReviewLifetime) {
    co_return util::fail(std::string(kReviewExpired));
  }
  // The widenings come from the kept review, not from the request, so the confirmation is tied to
  // what was computed then.
  if (auto confirmed = require_widening_confirmation(review.widenings, request.confirm_widening);
      !confirmed) {
    co_return util::fail(std::move(confirmed.error()));
  }

  auto viewed = co_await view(services);
  if (!viewed) co_return util::fail(std::move(viewed.error()));
  const View& now = viewed->first;
  // The draft still carries the revision of the document it was based on, so any save since the
  // review shows up here.
  if (viewed->second != pending.binding || now.catalog != pending.listed ||
      now.preferences.revision != review.draft.revision ||
      now.make.configuration_revision != review.configuration_revision) {
    co_return util::fail(std::string(kChangedReviewAgain));
  }
  // Checked here so that a known mismatch is refused before the Make stages run; commit repeats
  // the check under the lock that guards the write.
  if (workflow_revision(*services.agent) != pending.workflow_revision) {
    co_return util::fail(std::string(kChangedReviewAgain));
  }

  // Must precede bump_configuration: the request carries the Make revision read in `now`, while
  // the bump saves a freshly drawn one.
  if (auto applied = co_await apply_make_settings(review, request, now, services); !applied) {
    co_return util::fail(std::move(applied.error()));
  }
  // prepare_review sets this flag for differing Make settings too, so applying a settings draft
  // always leads to the latch and the bump.
  if (review.custom_changed) {
    services.make->latch();
    if (auto bumped = co_await bump_configuration(*services.make, *services.runtime, now.account_id); !bumped) {
      co_return util::fail(std::move(bumped.error()));
    }
  }
  if (review.sheet_changed) services.agent->invalidate_strategy_run();

  if (auto committed = co_await commit(pending, viewed->second, services); !committed) {
    co_return util::fail(std::move(committed.error()));
  }

  // `now` predates the changes, so the reply needs a second view. A failure here is reported
  // although the changes are already in place.
  auto after = co_await view(services);
  if (!after) co_return util::fail(std::move(after.error()));
  co_return std::move(after->first);
}

boost::asio::awaitable<util::Result<nlohmann::json>> apply_asset_settings(ApplyRequest request,
                                                                          Services services,
                                                                          EmitMakeSnapshot emit) {
  auto applied = co_await apply_review(std::move(request), services);
  if (!applied) co_return util::fail(std::move(applied.error()));
  // The callback may be empty, and calling an empty std::function throws.
  if (emit) emit(applied->make);
  co_return to_value(*applied);
}

}  // namespace asset_settings::commands
