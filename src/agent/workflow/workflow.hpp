#pragma once

// The agent workflow of the signed-in exchange account: the saved document of the account's
// workflow file (chats, message log, standing mandate, hard limits, maker risk policy, withdrawals,
// revisions) together with what lives only in memory (the turns of the agent runs, the recorded
// exchange catalog, the contexts of the running set-up runs, the workflow error). There is one, made
// by the agent control and kept behind its lock: every call is made with that lock held, runs to
// completion under it and never waits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/configuration/selection.hpp"
#include "agent/proposal/proposal.hpp"
#include "agent/run_scope.hpp"
#include "agent/runner/outcome.hpp"
#include "agent/settings.hpp"
#include "agent/workflow/account_workflow.hpp"
#include "agent/workflow/chat_withdrawal.hpp"
#include "agent/workflow/hard_limits.hpp"
#include "agent/workflow/preview.hpp"
#include "agent/workflow/saved.hpp"
#include "agent/workflow/tool_state.hpp"
#include "agent/workflow/turns.hpp"
#include "lane_b/compile/context.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace agent::rfq::setup {
class Context;
}
namespace asset_settings {
class Registry;
}
namespace core {
struct AppSnapshot;
}
namespace exchange {
struct ExchangeSnapshot;
}
namespace maker_risk {
struct Policy;
}
namespace util::json {
class Writer;
}

namespace agent::workflow {

inline constexpr std::string_view kMakeSetupEnded = "Make setup scope ended";
inline constexpr std::string_view kTakeDraftEnded = "Take draft scope ended";
inline constexpr std::string_view kEightChats =
    "Eight chats are open. Close a chat before starting another.";
inline constexpr std::string_view kChatCapacity = "Chat capacity reached";
inline constexpr std::string_view kChatUnavailable = "Chat unavailable";
inline constexpr std::string_view kEnterTitle = "Enter a chat title (1–48 characters)";
inline constexpr std::string_view kConfirmClose =
    "Confirm closing this chat: it has an unapplied preview or a run in progress.";
inline constexpr std::string_view kWaitForChat = "Wait for the active chat before changing agents";
inline constexpr std::string_view kRiskSettingsChanged =
    "Settings changed. Review maker risk limits again before saving.";
inline constexpr std::string_view kRevisionLimit = "Settings revision limit reached";

// The summary of one chat. JSON {"selection", "id", "title", "createdAt", "updatedAt", "running",
// "hasUnappliedPreview"}.
struct ConversationInfo {
  std::optional<configuration::Selection> selection;
  std::uint64_t id = 0;
  std::string title;
  std::optional<std::uint64_t> created_at;
  std::optional<std::uint64_t> updated_at;
  bool running = false;               // a turn of the chat is replying, previewing or applying
  bool has_unapplied_preview = false;  // a turn holds a preview and no applied mandate version

  bool operator==(const ConversationInfo&) const = default;
};

class Workflow {
 public:
  // The default document, unconfigured and unbound.
  Workflow();
  ~Workflow();
  Workflow(const Workflow&) = delete;
  Workflow& operator=(const Workflow&) = delete;

  // --- Start-up, binding and storage ------------------------------------------------------------
  // The folder of the workflow files; forgets the captured replies, the account and the bound
  // mark, so that the next `bind` loads again. Document, turns and catalog stay.
  void configure(std::filesystem::path folder);
  void configure_asset_settings(std::shared_ptr<asset_settings::Registry> registry);
  // Whether the exchange client supports the maker risk monitor, shown to the page.
  void set_risk_monitor_available(bool available) { risk_monitor_available_ = available; }

  // Binds to the signed-in account (none: no account identity) and loads its file: false when
  // nothing changed (no folder, or already bound to the same account), true otherwise whatever the
  // load gave. The set-up contexts end, the turns are dropped and rebuilt from the loaded log, and
  // a recorded catalog is applied again to the loaded document.
  bool bind(std::optional<std::string_view> account_id);
  // Writes a complete document to the bound account's file; the held document is not changed.
  util::Status persist(const Saved& document) const;

  // No workflow error, the asset settings readable and a standing mandate.
  bool live_ready() const;

  // The stored set-up context of the run, or the sentence saying its scope ended.
  util::Result<std::shared_ptr<rfq::setup::Context>> make_setup(std::uint64_t run_id) const;
  util::Result<std::shared_ptr<lane_b::compile::Context>> take_compile(std::uint64_t run_id) const;
  // Stores a new set-up context; the one it replaced is returned for the caller to cancel once the
  // lock is released.
  std::shared_ptr<rfq::setup::Context> replace_make_setup(std::shared_ptr<rfq::setup::Context> context);
  std::shared_ptr<lane_b::compile::Context> replace_take_compile(
      std::shared_ptr<lane_b::compile::Context> context);

  // The page's view of the workflow, keys in their fixed order: written into `w`, as text, or as a
  // value (whose objects order their keys by byte value).
  void write_snapshot(util::json::Writer& w) const;
  std::string snapshot_text() const;
  nlohmann::json snapshot() const;

  // --- What the rest of the application reads --------------------------------------------------
  const Saved& saved() const { return account_.saved(); }
  // The message that blocks the workflow.
  const std::optional<std::string>& error() const { return account_.error(); }
  void set_error(std::string error) { account_.set_error(std::move(error)); }
  // The bound account's id; none while unbound or without an account identity.
  const std::optional<std::string>& account_key() const { return account_.account_key(); }
  bool has_storage() const { return account_.storage().folder.has_value(); }
  const std::optional<std::vector<std::string>>& catalog() const { return account_.catalog(); }
  const std::optional<configuration::Selection>& default_selection() const { return default_selection_; }
  bool risk_monitor_available() const { return risk_monitor_available_; }
  // The bound account's asset settings read error, when a registry is attached and an account is
  // known.
  std::optional<std::string> asset_settings_error() const { return account_.asset_settings_error(); }
  bool asset_settings_readable() const { return !asset_settings_error(); }
  bool has_standing_mandate() const { return saved().mandate.has_value(); }

  // --- Hard limits ------------------------------------------------------------------------------
  HardLimits resolved_limits() const { return account_.resolved_limits(); }
  // The usable check: the asset settings' read error or the workflow error, else the resolved
  // limits.
  util::Result<HardLimits> limits() const { return account_.limits(); }
  util::Status set_limits(HardLimits limits) { return account_.set_limits(std::move(limits)); }

  // --- Sheet withdrawals ------------------------------------------------------------------------
  util::Status withdraw_assets(const std::vector<std::string>& symbols) {
    return account_.withdraw_assets(symbols);
  }
  util::Status reenable_asset(std::string_view symbol) { return account_.reenable_asset(symbol); }
  util::Result<std::set<std::string>> withdrawals_for(std::string_view account_id) const {
    return account_.withdrawals_for(account_id);
  }
  const std::set<std::string>& withdrawn_assets() const { return saved().withdrawn_by_you; }
  std::uint64_t withdrawal_revision() const { return saved().withdrawal_revision; }
  util::Result<chat_withdrawal::WithdrawalProposal> withdrawal_proposal(std::uint64_t turn_id,
                                                                        std::string_view token) const;
  util::Result<chat_withdrawal::WithdrawalProposal> consume_withdrawal_proposal(
      std::uint64_t turn_id, std::string_view token);

  // --- Chats ------------------------------------------------------------------------------------
  // Opens a chat (with the default selection) and makes it active: its id, or the refusal.
  util::Result<std::uint64_t> new_conversation();
  util::Status switch_conversation(std::uint64_t id);
  util::Status rename_conversation(std::uint64_t id, std::string_view title);
  // The chat's summary, which says whether closing it needs the user's confirmation.
  util::Result<ConversationInfo> close_requirement(std::uint64_t id) const;
  util::Status close_conversation(std::uint64_t id, bool confirmed);
  ConversationInfo conversation_info(const Conversation& conversation) const;
  // The first chat, in document order, with a running turn.
  std::optional<std::uint64_t> running_conversation() const;
  std::optional<std::uint64_t> active_conversation() const { return saved().active_conversation_id; }

  // --- Selection, catalog and other inputs ------------------------------------------------------
  util::Status set_selection(std::uint64_t conversation, const configuration::Selection& selection);
  std::optional<configuration::Selection> active_selection() const;
  // Sets the selection of new chats and gives it to the chats that have none.
  void set_default_selection(std::optional<configuration::Selection> selection);
  // Records the exchange's listed symbols (none: nothing is known, nothing changes).
  void update_catalog(std::optional<std::vector<std::string>> listed);
  // The assets an agent run may quote: the allowed assets that the catalog lists.
  std::vector<std::string> effective_assets() const;
  // Turns the older settings' asset list into hard limits, once, for a workflow never changed.
  util::Status import_legacy_assets(const std::vector<std::string>& assets);
  util::Status set_maker_risk(const maker_risk::Policy& policy, std::uint64_t expected_revision);

  // --- Turns ------------------------------------------------------------------------------------
  util::Result<std::uint64_t> start_turn(std::string_view text, bool preview = false);
  util::Result<std::uint64_t> preview(std::string_view text);
  void plan_text(std::uint64_t turn_id, std::string_view piece);
  util::Status set_preview(std::uint64_t turn_id, Preview preview);
  util::Result<Preview> approved(std::uint64_t turn_id) const;
  // Ends a run: a set-up run's context hears its outcome, a turn run's turn is closed.
  void finish(RunIntent intent, runner::Outcome outcome);
  // The new mandate version, or the refusal.
  util::Result<std::uint64_t> apply(std::uint64_t turn_id, std::uint64_t fingerprint,
                                    const core::AppSnapshot& snapshot);
  util::Status reset();
  // Whether the chat turn holds a reply.
  bool has_reply(std::uint64_t turn_id) const;
  const Turns& turns() const { return turns_; }

  // The JSON context of a run: a set-up run's own, or the turn and strategy context.
  nlohmann::json prompt_context(RunIntent intent) const;

  // --- What the tool server of an agent run reads ----------------------------------------------
  ToolState tool_state() const;
  util::Result<proposal::Proposal> parse_proposal(const nlohmann::json& arguments) const;
  util::Result<Preview> validate_preview(proposal::Proposal proposal,
                                         const std::vector<std::string>& selected,
                                         const exchange::ExchangeSnapshot& snapshot,
                                         const HardLimits& limits, std::uint64_t fingerprint,
                                         std::uint64_t revision,
                                         const std::optional<maker_risk::Policy>& policy) const;
  util::Result<proposal::Proposal> with_effective(proposal::Proposal proposal,
                                                  const Preview& preview) const;
  util::Result<nlohmann::json> pnl(const exchange::ExchangeSnapshot& snapshot) const;
  util::Result<nlohmann::json> my_fills(const exchange::ExchangeSnapshot& snapshot) const;

 private:
  // Writes the changed copy and adopts it: the write's refusal otherwise, nothing changed.
  util::Status write_and_adopt(Saved next);
  // Appends a fresh chat to the copy and makes it active (the caller checked the counter).
  void open_chat(Saved& next) const;

  AccountWorkflow account_;
  Turns turns_;
  std::optional<configuration::Selection> default_selection_;
  std::shared_ptr<rfq::setup::Context> make_setup_;
  std::shared_ptr<lane_b::compile::Context> take_compile_;
  bool risk_monitor_available_ = false;
};

// The workflow with the lock its callers take; the exchange client holds it weakly as its sheet
// and risk policy source.
struct Guarded {
  mutable std::mutex mutex;
  Workflow workflow;
};

const util::json::Record<ConversationInfo>& json_record(util::json::Tag<ConversationInfo>);

}  // namespace agent::workflow
