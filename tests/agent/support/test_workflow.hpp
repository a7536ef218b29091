/*
 * An in-memory workflow whose state is plain public fields that tests set and read directly. The
 * listed and allowed symbols combine in effective_assets, which feeds the limits, the tool state
 * and the check before a preview. Turns are opened by start_turn or preview and stay running until
 * finish closes them; meanwhile set_selection refuses changes. The Take and set-up contexts are
 * swapped in by the replace methods and handed out only to callers that name the matching number
 * or id. The class takes no lock, so callers on several threads must serialise their access.
 */
#pragma once

// A workflow for the agent control's tests that keeps real state: chats with turns and previews,
// conversations with their selections, the listed and effective assets, a mandate, withdrawn
// assets and the pending Take and set-up contexts.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/rfq/setup/context.hpp"
#include "agent/workflow/workflow.hpp"
#include "util/text/utf8.hpp"

namespace agent_test {

class TestWorkflow final : public agent::workflow::Workflow {
 public:
  struct Turn {
    std::uint64_t id = 0;
    bool preview = false;
    std::string text;
    bool running = true;
    // No method of this class fills this in, set_preview included; a test sets it to make apply
    // succeed and to have snapshot show a preview.
    std::optional<std::uint64_t> preview_generation;
  };

  // State the tests set and read.
  std::optional<std::vector<std::string>> listed;
  std::vector<std::string> allowed;  // empty: every listed asset
  bool mandate = false;
  // When false, effective_assets is empty and live_ready is false, whatever the other fields hold.
  bool settings_readable = true;
  std::optional<std::string> migration;
  std::uint64_t withdrawal = 0;
  std::set<std::string> withdrawn;
  std::optional<std::string> account;
  std::vector<std::vector<std::string>> imported;
  bool import_fails = false;
  std::vector<Turn> turns;
  // Starts with chat 1, without a selection, to match the active id below. An active id must have
  // an entry here, since active_selection looks it up with at(), which throws for an unknown key.
  std::map<std::uint64_t, std::optional<agent::configuration::Selection>> conversations{{1, std::nullopt}};
  std::optional<std::uint64_t> active = 1;
  std::optional<agent::configuration::Selection> default_selection;
  std::shared_ptr<lane_b::compile::Context> compile;
  std::shared_ptr<agent::rfq::setup::Context> setup;
  std::vector<std::pair<agent::RunIntent, agent::runner::Outcome>> finished;

  nlohmann::json snapshot(std::uint64_t generation) const override {
    nlohmann::json out{{"revision", 1}, {"turns", nlohmann::json::array()}};
    for (const auto& turn : turns) {
      nlohmann::json item{{"id", turn.id}, {"previewStale", false}};
      if (turn.preview_generation) {
        item["preview"] = nlohmann::json::object();
        // A preview made at generation 3 is stale in snapshot(4) and fresh in snapshot(3).
        item["previewStale"] = *turn.preview_generation != generation;
      }
      out["turns"].push_back(item);
    }
    return out;
  }
  void update_catalog(std::optional<std::vector<std::string>> symbols) override {
    listed = std::move(symbols);
  }
  // Keeps the order of the listed symbols: listed A, B, C with allowed C, A gives A, C. An allowed
  // symbol that is not listed is dropped, and withdrawn ones are not subtracted here. Without a
  // catalog the result is empty.
  std::vector<std::string> effective_assets() const override {
    std::vector<std::string> out;
    if (!listed || !settings_readable) return out;
    for (const auto& symbol : *listed) {
      if (allowed.empty() || std::ranges::find(allowed, symbol) != allowed.end()) out.push_back(symbol);
    }
    return out;
  }
  // True means the account changed. Binding the same id again returns false, while the first bind
  // always counts as a change.
  bool bind(std::string_view id, bool) override {
    if (account == id) return false;
    account = std::string(id);
    return true;
  }
  util::Status import_legacy_assets(const std::vector<std::string>& assets) override {
    // Checked first, so a failed import leaves no record.
    if (import_fails) return util::fail("import failed");
    imported.push_back(assets);
    return {};
  }
  std::optional<std::string> migration_error() const override { return migration; }
  void set_migration_error(std::string error) override { migration = std::move(error); }
  std::uint64_t withdrawal_revision() const override { return withdrawal; }
  std::set<std::string> withdrawn_assets() const override { return withdrawn; }
  agent::workflow::HardLimits resolved_limits() const override {
    agent::workflow::HardLimits limits;
    limits.allowed_assets = effective_assets();
    return limits;
  }
  // No chat turn carries a withdrawal proposal here.
  util::Result<agent::workflow::chat_withdrawal::WithdrawalProposal> withdrawal_proposal(
      std::uint64_t, std::string_view) const override {
    return util::fail("Ask for a fresh withdrawal proposal");
  }
  util::Result<agent::workflow::chat_withdrawal::WithdrawalProposal> consume_withdrawal_proposal(
      std::uint64_t, std::string_view) override {
    return util::fail("Ask for a fresh withdrawal proposal");
  }
  // The revision rises on every call, even when the symbols were already withdrawn, so it counts
  // requests and not changes to the set. reenable_asset counts the same way.
  util::Status withdraw_assets(const std::vector<std::string>& symbols) override {
    withdrawn.insert(symbols.begin(), symbols.end());
    ++withdrawal;
    return {};
  }
  util::Status reenable_asset(std::string_view symbol) override {
    withdrawn.erase(std::string(symbol));
    ++withdrawal;
    return {};
  }

  // Judges the text without its outer blanks: a trailing newline passes, but one in the middle
  // counts as a control character and is refused. Text of blanks only trims to nothing and fails
  // the minimum of 1.
  static util::Status check_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    const std::string_view trimmed =
        first == std::string_view::npos ? std::string_view() : text.substr(first, last - first + 1);
    // Counts code points and not bytes, so 1000 two-byte letters still fit. A text that yields no
    // count is refused below.
    const auto count = util::text::code_point_count(trimmed);
    const bool controls = std::ranges::any_of(trimmed, [](char c) {
      // The cast matters where char is signed: the bytes of a non-ASCII letter would be negative
      // and pass for controls.
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!count || *count < 1 || *count > 1000 || controls) {
      return util::fail("Use 1–1000 characters without terminal controls");
    }
    return {};
  }
  util::Result<std::uint64_t> start_turn(std::string_view text) override {
    if (auto valid = check_text(text); !valid) return std::unexpected(valid.error());
    // Ids run from 1 by position, so they stay unique only while turns are appended and never
    // removed. The text is stored untrimmed.
    turns.push_back(Turn{turns.size() + 1, false, std::string(text), true, std::nullopt});
    return turns.back().id;
  }
  util::Result<std::uint64_t> preview(std::string_view text) override {
    if (auto valid = check_text(text); !valid) return std::unexpected(valid.error());
    // The order of the refusals decides which message a caller sees: bad text, then no earlier
    // turn, then no effective assets.
    if (turns.empty()) return util::fail("Send a message before previewing a plan");
    if (effective_assets().empty()) return util::fail("Choose allowed assets before previewing a plan");
    turns.push_back(Turn{turns.size() + 1, true, std::string(text), true, std::nullopt});
    return turns.back().id;
  }
  util::Status apply(std::uint64_t turn_id, std::uint64_t generation,
                     const core::AppSnapshot&) override {
    for (const auto& turn : turns) {
      // Needs the exact generation; a turn without a preview never matches, because an empty
      // optional differs from any number. Nothing is changed on success.
      if (turn.id == turn_id && turn.preview_generation == generation) return {};
    }
    return util::fail("Preview unavailable");
  }
  std::shared_ptr<lane_b::compile::Context> replace_take_compile(
      std::shared_ptr<lane_b::compile::Context> context) override {
    // The previous context goes back to the caller and is not finished here, so it can be put back
    // later.
    return std::exchange(compile, std::move(context));
  }
  std::shared_ptr<agent::rfq::setup::Context> replace_make_setup(
      std::shared_ptr<agent::rfq::setup::Context> context) override {
    return std::exchange(setup, std::move(context));
  }
  std::optional<std::uint64_t> active_conversation() const override { return active; }
  std::optional<agent::configuration::Selection> active_selection() const override {
    if (!active) return std::nullopt;
    return conversations.at(*active);
  }
  util::Status set_selection(std::uint64_t conversation,
                             const agent::configuration::Selection& selection) override {
    if (auto valid = selection.validate(); !valid) return valid;
    // Turns do not record their chat, so a running turn blocks the change for every conversation.
    if (std::ranges::any_of(turns, [](const Turn& turn) { return turn.running; })) {
      return util::fail("Wait for the active chat before changing agents");
    }
    if (!conversations.contains(conversation)) return util::fail("Chat unavailable");
    conversations[conversation] = selection;
    return {};
  }
  void set_default_selection(std::optional<agent::configuration::Selection> selection) override {
    default_selection = std::move(selection);
  }

  bool withdrawal_unavailable() const override { return migration.has_value(); }
  bool asset_settings_readable() const override { return settings_readable; }
  bool has_standing_mandate() const override { return mandate; }
  bool has_reply(std::uint64_t) const override { return true; }
  // The withdrawn set has no say in this; only the migration error, the readable settings and the
  // mandate do.
  bool live_ready() const override { return !migration && settings_readable && mandate; }
  // A Take compile run's context is its compile's prompt while that is the one stored.
  nlohmann::json prompt_context(const agent::Settings& settings) const override {
    if (settings.intent.kind == agent::Intent::take_describe) {
      // A run whose compile was replaced gets an error object as its context, not the prompt of
      // the newer compile.
      if (!compile || compile->number() != settings.intent.id)
        return nlohmann::json{{"error", "Take draft scope ended"}};
      return compile->prompt();
    }
    return nlohmann::json::object();
  }
  void plan_text(std::uint64_t, std::string_view) override {}
  // Hands a Take compile run's outcome to its compile; closes the matching open turn (a closed
  // turn stays as it is).
  void finish(agent::RunIntent intent, agent::runner::Outcome outcome) override {
    // For this kind the id is a compile number, which may equal a turn's id, so the branch returns
    // before the turns are searched. The outcome is recorded even if that compile is no longer
    // stored.
    if (intent.kind == agent::Intent::take_describe) {
      if (compile && compile->number() == intent.id) compile->finish(outcome);
      finished.emplace_back(intent, outcome);
      return;
    }
    for (auto& turn : turns) {
      if (turn.id != intent.id) continue;
      // A second finish for the same turn returns without a record. An id that matches no turn
      // falls through and is still recorded.
      if (!turn.running) return;
      turn.running = false;
    }
    finished.emplace_back(intent, outcome);
  }
  util::Result<std::shared_ptr<lane_b::compile::Context>> take_compile(std::uint64_t number) override {
    if (!compile || compile->number() != number) return util::fail("Take draft scope ended");
    return compile;
  }
  util::Result<std::shared_ptr<agent::rfq::setup::Context>> make_setup(std::uint64_t id) override {
    // A stale id is refused, so a run cannot reach the context that replaced its own.
    if (!setup || setup->setup_id() != id) return util::fail("Make setup scope ended");
    return setup;
  }

  // The tool server's questions, answered simply: the effective assets are allowed, the
  // migration error is the state error, and proposals pass unchanged.
  agent::workflow::ToolState tool_state() const override {
    agent::workflow::ToolState state;
    state.hard_limits.allowed_assets = effective_assets();
    state.error = migration;
    state.withdrawn = withdrawn;
    return state;
  }
  util::Result<agent::proposal::Proposal> parse_proposal(const nlohmann::json&) const override {
    return agent::proposal::Proposal{};
  }
  util::Result<agent::workflow::Preview> validate_preview(
      agent::proposal::Proposal, const std::vector<std::string>&, const exchange::ExchangeSnapshot&,
      const agent::workflow::HardLimits&, std::uint64_t generation, std::uint64_t revision,
      const std::optional<maker_risk::Policy>&) const override {
    agent::workflow::Preview preview;
    // The generation serves as the fingerprint, so previews of different generations can be told
    // apart. The proposal, assets, market and limits are not looked at.
    preview.fingerprint = generation;
    preview.revision = revision;
    return preview;
  }
  // Accepts the preview without storing it, which is why approved has none to return.
  util::Status set_preview(std::uint64_t, agent::workflow::Preview) override { return {}; }
  util::Result<agent::workflow::Preview> approved(std::uint64_t) const override {
    return util::fail("Preview unavailable");
  }
  util::Result<agent::proposal::Proposal> with_effective(agent::proposal::Proposal proposal,
                                                         const agent::workflow::Preview&) const override {
    return proposal;
  }
  util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot&) const override {
    return nlohmann::json::object();
  }
  util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot&) const override {
    return nlohmann::json::object();
  }
};

}  // namespace agent_test
