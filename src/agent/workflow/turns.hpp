#pragma once

// The turns of the chats: one exchange between the user and the agent each (the user's text, the
// agent's reply or plan, a staged preview, the mandate an apply created). They live in memory
// only; the chat's message log in the saved document keeps both sides' texts and a binding
// rebuilds past turns from it. The raw reply of a running chat turn is captured beside it so
// that the end of the run can look for a sheet-withdraw block. Every call is made with the
// workflow's lock held.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/runner/outcome.hpp"
#include "agent/settings.hpp"
#include "agent/workflow/chat_withdrawal.hpp"
#include "agent/workflow/preview.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace core {
struct AppSnapshot;
}  // namespace core

namespace agent::workflow {

class AccountWorkflow;
struct Saved;

// The sentences of the turn operations.
inline constexpr std::string_view kConversationCapacity = "Conversation capacity reached";
inline constexpr std::string_view kSendMessageFirst = "Send a message before previewing a plan";
inline constexpr std::string_view kChooseAllowedAssets =
    "Choose allowed assets before previewing a plan";
inline constexpr std::string_view kPreviewNotActive = "Chat preview is no longer active";
inline constexpr std::string_view kPreviewUnavailable = "Preview unavailable";
inline constexpr std::string_view kPreviewFirst = "Preview a plan before applying it";
inline constexpr std::string_view kPreviewAgain =
    "Preview again: the mandate, agent or limits changed";
inline constexpr std::string_view kHistoryNotSaved =
    "Agent history couldn't be saved. Runs are paused. Reset to start fresh after checking storage.";
inline constexpr std::string_view kWithdrawalStateUnavailable =
    "Withdrawal state unavailable; check Sheets";
inline constexpr std::string_view kProposalNotActive = "Withdrawal proposal is no longer active";
inline constexpr std::string_view kAskFreshProposal = "Ask for a fresh withdrawal proposal";
inline constexpr std::string_view kProposalChanged =
    "Ask for a fresh withdrawal proposal; this one changed or was already requested";

// The two fixed rules every agent context carries.
inline constexpr std::string_view kCatalogRule =
    "Only listed assets are tradable. Old mandate text, saved caps and withdrawals for delisted "
    "assets are inert history; do not propose them.";
inline constexpr std::string_view kWithdrawalRule =
    "Only a human Re-enable or Apply plan including an asset may re-enable it. Never re-add "
    "withdrawn assets in live or scheduled runs.";

// Each chat keeps its newest turns in memory.
inline constexpr std::size_t kTurnsPerChat = 10;

enum class TurnState {
  replying,
  previewing,
  applying,
  answered,
  ready,
  applied,
  failed,
  cancelled,
  restored,
};
enum class TurnKind { conversation, preview };

struct ChatTurn {
  std::optional<std::uint64_t> applied_version;
  std::string user;  // safe form
  std::string plan;  // safe form
  TurnState state = TurnState::restored;
  std::optional<chat_withdrawal::WithdrawalProposal> withdrawal_proposal;
  std::optional<std::string> mandate_text;
  std::optional<Preview> preview;
  std::optional<runner::Outcome> outcome;
  std::uint64_t start_revision = 0;  // never written
  std::uint64_t conversation_id = 0;
  std::uint64_t id = 0;
  TurnKind kind = TurnKind::conversation;
  bool plan_truncated = false;

  bool running() const {
    return state == TurnState::replying || state == TurnState::previewing ||
           state == TurnState::applying;
  }
};

// The page's form of a turn, keys in their fixed order, with its two marks computed against the
// current revision and whether the workflow error stands.
nlohmann::json turn_json(const ChatTurn& turn, std::uint64_t revision, bool workflow_error);
// The same form written through a writer, so that text keeps the keys in their fixed order.
void write_turn(util::json::Writer& out, const ChatTurn& turn, std::uint64_t revision,
                bool workflow_error);

class Turns {
 public:
  // --- Opening, collecting, ending ---------------------------------------------------------
  // Opens a "replying" chat turn (or a "previewing" preview turn) in the active chat, saving the
  // user's message first; the new id or the refusal.
  util::Result<std::uint64_t> start_turn(AccountWorkflow& account, std::string_view text,
                                         bool preview);
  // A preview turn; blank text repeats the active chat's last request.
  util::Result<std::uint64_t> preview(AccountWorkflow& account, std::string_view text);
  // Adds one piece of the agent's output to a running chat or preview turn.
  void plan_text(std::uint64_t turn_id, std::string_view piece);
  util::Status set_preview(std::uint64_t turn_id, Preview preview);
  util::Result<Preview> approved(std::uint64_t turn_id) const;
  // Ends the chat, preview or apply run of the turn `intent.id` with the outcome; ignored when
  // the turn is not in the intent's running state. Set-up and strategy runs are not turns.
  void finish(AccountWorkflow& account, RunIntent intent, runner::Outcome outcome);
  // Stores the ready turn's plan as the new standing mandate and marks it "applying"; the new
  // mandate version or the refusal.
  util::Result<std::uint64_t> apply(AccountWorkflow& account, std::uint64_t turn_id,
                                    std::uint64_t fingerprint, const core::AppSnapshot& snapshot);
  // Puts the safe reset document in place (keeping the withdrawals) and drops every turn.
  util::Status reset(AccountWorkflow& account);

  // --- Sheet withdrawals proposed in chat ----------------------------------------------------
  // The proposal of an answered chat turn of the active chat, checked against its token, the
  // current revision and whether it was already requested; consuming marks it requested.
  util::Result<chat_withdrawal::WithdrawalProposal> withdrawal_proposal(
      const AccountWorkflow& account, std::uint64_t turn_id, std::string_view token) const;
  util::Result<chat_withdrawal::WithdrawalProposal> consume_withdrawal_proposal(
      const AccountWorkflow& account, std::uint64_t turn_id, std::string_view token);

  // --- Binding and chats ---------------------------------------------------------------------
  // Drops every turn and captured reply (wiping the replies); the last turn id stays.
  void clear();
  // Drops every captured reply (wiping it); the turns stay.
  void forget_replies();
  // Rebuilds the turns of a freshly loaded document from its message log ("restored").
  void rebuild(const Saved& saved);
  // Drops the turns of a closed chat, then every captured reply whose turn is gone.
  void drop_conversation(std::uint64_t conversation_id);
  bool running(std::uint64_t conversation_id) const;
  bool has_unapplied_preview(std::uint64_t conversation_id) const;
  // The turns in ascending id.
  const std::vector<ChatTurn>& all() const { return turns_; }
  std::uint64_t last_turn_id() const { return last_turn_id_; }

  // --- Prompt context --------------------------------------------------------------------------
  // The JSON context of a chat reply, plan preview, apply or live run (keys in byte order); null
  // for the set-up runs, whose contexts are the set-up's own.
  nlohmann::json prompt_context(const AccountWorkflow& account, RunIntent intent) const;

 private:
  std::vector<ChatTurn> turns_;
  std::map<std::uint64_t, chat_withdrawal::Output> captured_;
  std::uint64_t last_turn_id_ = 0;
};

const util::json::Enum<TurnState>& json_enum(util::json::Tag<TurnState>);
const util::json::Enum<TurnKind>& json_enum(util::json::Tag<TurnKind>);

}  // namespace agent::workflow
