/*
 * Gives the agent control fixed answers where it has no workflow, so callers can go through one
 * interface. Queries answer with constants, operations returning a Status or Result fail with one
 * shared sentence, and void operations drop their arguments. The two `replace_` calls hand back
 * what they were given. No state is held, so no call affects a later one and the order of calls
 * does not matter.
 */
#pragma once

// The agent control's workflow while the application has none: nothing is recorded, its snapshot
// is null, and every operation that would change it refuses with "Agent workflow unavailable".

#include "agent/workflow/workflow.hpp"

namespace agent::workflow {

// Used by the refusals here and as the error of `tool_state`, so a caller meets the same sentence
// whichever way it asks.
inline constexpr const char* kWorkflowUnavailable = "Agent workflow unavailable";

class Unavailable final : public Workflow {
 public:
  nlohmann::json snapshot(std::uint64_t generation) const override;
  // The listed symbols are dropped, so `effective_assets` stays empty even after a catalog
  // arrives.
  void update_catalog(std::optional<std::vector<std::string>>) override {}
  std::vector<std::string> effective_assets() const override { return {}; }
  // False is also what `Workflow::bind` returns when nothing changed, so a caller sees no account
  // switch whatever id it passes.
  bool bind(std::string_view, bool) override { return false; }
  util::Status import_legacy_assets(const std::vector<std::string>&) override {
    return util::fail(kWorkflowUnavailable);
  }
  // Still nullopt after `set_migration_error`, which drops its message.
  std::optional<std::string> migration_error() const override { return std::nullopt; }
  void set_migration_error(std::string) override {}
  // Stays 0 beside an empty set of withdrawn assets, so a caller comparing revisions sees no
  // change.
  std::uint64_t withdrawal_revision() const override { return 0; }
  std::set<std::string> withdrawn_assets() const override { return {}; }
  // Unlike `limits`, this cannot report a failure, so it returns limits that name nothing. The
  // braces fill `HardLimits` by position: reordering its first three members would change what is
  // set here.
  HardLimits resolved_limits() const override {
    return HardLimits{{}, {}, assets::AllowedAssetMode::selected};
  }
  util::Status set_limits(HardLimits) override { return util::fail(kWorkflowUnavailable); }
  util::Result<HardLimits> limits() const override { return util::fail(kWorkflowUnavailable); }
  util::Result<chat_withdrawal::WithdrawalProposal> withdrawal_proposal(
      std::uint64_t, std::string_view) const override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Result<chat_withdrawal::WithdrawalProposal> consume_withdrawal_proposal(
      std::uint64_t, std::string_view) override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Status withdraw_assets(const std::vector<std::string>&) override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Status reenable_asset(std::string_view) override { return util::fail(kWorkflowUnavailable); }
  // No turn is opened and no id is handed out; the calls that take a turn id refuse, ignore it or
  // answer false.
  util::Result<std::uint64_t> start_turn(std::string_view) override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Result<std::uint64_t> preview(std::string_view) override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Status apply(std::uint64_t, std::uint64_t, const core::AppSnapshot&) override {
    return util::fail(kWorkflowUnavailable);
  }
  // `Workflow` returns the context it replaced, which the caller then cancels. Returning the
  // argument instead makes the caller cancel the very context it has just offered.
  std::shared_ptr<lane_b::compile::Context> replace_take_compile(
      std::shared_ptr<lane_b::compile::Context> context) override {
    return context;  // nothing is kept: the new context ends at once
  }
  // Same hand-back as `replace_take_compile`: the result is the pointer passed in, not an earlier
  // one, and no reference to it stays here.
  std::shared_ptr<rfq::setup::Context> replace_make_setup(
      std::shared_ptr<rfq::setup::Context> context) override {
    return context;
  }
  std::optional<std::uint64_t> active_conversation() const override { return std::nullopt; }
  std::optional<configuration::Selection> active_selection() const override {
    return std::nullopt;
  }
  util::Status set_selection(std::uint64_t, const configuration::Selection&) override {
    return util::fail(kWorkflowUnavailable);
  }
  void set_default_selection(std::optional<configuration::Selection>) override {}

  // The one flag here that answers true, because it is phrased negatively; it agrees with
  // `withdraw_assets` and the proposal calls refusing.
  bool withdrawal_unavailable() const override { return true; }
  bool asset_settings_readable() const override { return false; }
  bool has_standing_mandate() const override { return false; }
  bool has_reply(std::uint64_t) const override { return false; }
  bool live_ready() const override { return false; }
  nlohmann::json prompt_context(const Settings& settings) const override;
  // The text is dropped, in keeping with `has_reply` answering false for any id.
  void plan_text(std::uint64_t, std::string_view) override {}
  // Accepted silently: no turn or context is held here for the outcome to settle.
  void finish(RunIntent, runner::Outcome) override {}
  // Refuses with the unavailable sentence rather than `kTakeDraftEnded`, so an absent workflow can
  // be told from a run whose scope ended.
  util::Result<std::shared_ptr<lane_b::compile::Context>> take_compile(std::uint64_t) override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Result<std::shared_ptr<rfq::setup::Context>> make_setup(std::uint64_t) override {
    return util::fail(kWorkflowUnavailable);
  }
  // No asset is allowed and the state error says why.
  ToolState tool_state() const override;
  util::Result<proposal::Proposal> parse_proposal(const nlohmann::json&) const override {
    return util::fail(kWorkflowUnavailable);
  }
  // Refuses without looking at the arguments, so even a malformed proposal gets the unavailable
  // sentence.
  util::Result<Preview> validate_preview(proposal::Proposal, const std::vector<std::string>&,
                                         const exchange::ExchangeSnapshot&, const HardLimits&,
                                         std::uint64_t, std::uint64_t,
                                         const std::optional<maker_risk::Policy>&) const override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Status set_preview(std::uint64_t, Preview) override { return util::fail(kWorkflowUnavailable); }
  util::Result<Preview> approved(std::uint64_t) const override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Result<proposal::Proposal> with_effective(proposal::Proposal, const Preview&) const override {
    return util::fail(kWorkflowUnavailable);
  }
  util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot&) const override;
  util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot&) const override;
};

}  // namespace agent::workflow
