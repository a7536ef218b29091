/*
 * Carries a policy text proposed during pricing from a fresh market read to a saved store. The
 * read runs first and gives up its own hold on the bound store before this code locks it, so the
 * binding and revision are checked again under the new lock. The proposal is then applied to a
 * copy, which replaces the bound state only after the file is saved; a refusal on the way leaves
 * that state as it was.
 */
#include "lane_b/make/policy_updates.hpp"

#include <nlohmann/json.hpp>

#include "agent/rfq/orchestration/pricing.hpp"
#include "agent/rfq/policy/program.hpp"
#include "lane_b/make/controller/controller.hpp"
#include "lane_b/make/counter.hpp"
#include "lane_b/make/policy_context.hpp"
#include "lane_b/make/session_shared.hpp"
#include "lane_b/make/store.hpp"

namespace lane_b::make::policy_updates {

namespace orchestration = agent::rfq::orchestration;
using orchestration::Code;
using orchestration::Error;

namespace policy_updates_detail {

std::string_view outcome_text(agent::rfq::policy::state::ProposeOutcome outcome) {
  using agent::rfq::policy::state::ProposeOutcome;
  switch (outcome) {
    case ProposeOutcome::applied: return "applied";
    case ProposeOutcome::staged: return "staged";
    case ProposeOutcome::unchanged: return "unchanged";
  }
  // Reached only by a value outside the enumeration, since each named outcome returns above.
  return "unchanged";
}

}  // namespace policy_updates_detail

// The epoch comes from the member after the parameter was moved into it, so controller_ must stay
// declared before epoch_.
NativePolicyUpdates::NativePolicyUpdates(util::async::Runtime& runtime, Facts facts, Session session,
                                         std::shared_ptr<orchestration::Market> market,
                                         std::shared_ptr<controller::Controller> controller,
                                         types::HandlingMode mode)
    : runtime_(runtime),
      facts_(std::move(facts)),
      session_(std::move(session)),
      market_(std::move(market)),
      controller_(std::move(controller)),
      epoch_(controller_->gate().epoch()),
      mode_(mode) {}

boost::asio::awaitable<std::expected<nlohmann::json, Error>> NativePolicyUpdates::stage_or_recalibrate(
    const orchestration::Pricing& pricing, std::string text) {
  const auto denied = [] { return std::unexpected(Error(Code::capability_denied)); };
  auto frame = co_await market_->read(pricing);
  if (!frame) co_return std::unexpected(frame.error());
  // The market read reports these states without failing, so they have to be turned into a refusal
  // here.
  if (!frame->capable || frame->stopped || !frame->publishing) co_return std::unexpected(Error(Code::cancelled));

  SessionShared& shared = session_.shared();
  auto guard = co_await shared.bound_lock.lock();
  if (!shared.bound || shared.bound->account_id != facts_.account_id || shared.bound->corrupt) {
    co_return std::unexpected(Error(Code::invalid_scope));
  }
  const store::Saved& saved = shared.bound->saved;
  if (saved.configuration_revision != pricing.scope.configuration_revision()) co_return denied();
  // Without stored bounds there is no grant, and even a text that would only be staged is denied.
  if (!saved.policy.bounds_json()) co_return denied();
  const auto program = agent::rfq::policy::read_text(text);
  if (!program) co_return denied();
  std::vector<exchange::custom::AssetContext> listed;
  // The listing comes from the frame just read, while the allowed names come from the saved
  // settings under the lock.
  for (const auto& asset : frame->assets) listed.push_back(asset.context);
  if (!policy_context(*program, saved.settings.limits.allowed_assets, listed)) co_return denied();

  // Both numbers are drawn off the runtime threads before the gate is looked at; from the gate
  // check to the written file nothing waits.
  const auto path = store::path(session_.base_directory(), facts_.flavor, facts_.account_id);
  // Two separate draws: the first number names the proposal and goes back to the caller, the
  // second becomes the store's revision.
  const auto version = co_await store::next_number(runtime_, path);
  if (!version) co_return denied();
  const auto revision = co_await store::next_number(runtime_, path);
  if (!revision) co_return denied();

  // The epoch is the one from construction, so a gate that moved at any time since then denies the
  // update, even if the market read passed.
  if (!controller_->gate().check(epoch_)) co_return denied();
  store::Saved working = saved;
  // Stopped and paused frames were already turned away, so what still varies in the permit is the
  // mode: only automatic handling sets its first value.
  const agent::rfq::policy::state::RecalibrationPermit permit{
      mode_ == types::HandlingMode::automatic, frame->stopped, frame->publishing};
  const auto outcome = working.policy.propose(text, *version, frame->now, permit);
  if (!outcome) co_return denied();
  working.revision = *revision;
  if (!store::save(path, working)) co_return denied();
  // The lock has been held since the binding was checked, so this cannot overwrite a change made
  // by another holder of it.
  shared.bound->saved = std::move(working);
  co_return nlohmann::json{{"status", policy_updates_detail::outcome_text(*outcome)}, {"version", *version}};
}

}  // namespace lane_b::make::policy_updates
