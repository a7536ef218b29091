/*
 * Declares the page's commands as constant data and finds one by its exact name. A row ties a name
 * to its run mode, the arguments to decode and the shared objects it needs; those lists are
 * separate arrays which the rows refer to through spans. Compile-time checks guard the row count
 * and the name lengths. The first lookup sorts pointers to the rows into groups by name length,
 * and lookups then compare names only within one group.
 */
#include "lib/commands/table.hpp"

#include <algorithm>
#include <vector>

namespace lib::commands {
namespace {

using enum ArgType;
using S = Shared;

// Argument lists for the rows below. Rows hold spans, not copies, so these arrays rely on their
// static storage. One list can serve several rows: changing kAccountId changes what
// maker_terminal_view, maker_pnl_view, test_agent_account and open_agent_account_terminal accept.
constexpr Arg kAccountId[] = {{"accountId", Text}};
constexpr Arg kMakerLossAction[] = {{"action", MakerLossAction}};
constexpr Arg kRecentCloses[] = {{"asset", Text}, {"interval", ChartInterval}, {"limit", U64}};
constexpr Arg kAssets[] = {{"assets", TextList}};
constexpr Arg kConfiguration[] = {{"configuration", AgentConfiguration}};
constexpr Arg kChatSelection[] = {{"conversationId", U64}, {"selection", AgentSelection}};
constexpr Arg kKindLabel[] = {{"kind", AgentKind}, {"label", Text}};
constexpr Arg kAccountLabel[] = {{"accountId", Text}, {"label", Text}};
constexpr Arg kRemoveAccount[] = {{"accountId", Text}, {"confirmed", Bool}};
// The trailing true makes kind optional: a missing or null kind counts as absent, while assets
// stays required.
constexpr Arg kConfigureAgent[] = {{"kind", AgentKind, true}, {"assets", TextList}};
constexpr Arg kAccepted[] = {{"accepted", Bool}};
constexpr Arg kText[] = {{"text", Text}};
constexpr Arg kConversation[] = {{"conversationId", U64}};
constexpr Arg kCloseChat[] = {{"conversationId", U64}, {"confirmed", Bool}};
constexpr Arg kRenameChat[] = {{"conversationId", U64}, {"title", Text}};
constexpr Arg kTurn[] = {{"turnId", U64}};
constexpr Arg kLimits[] = {{"limits", HardLimits}};
// Only policy may be absent here; kSaveMakerRisk below requires its policy.
constexpr Arg kSaveExchangeRisk[] = {
    {"accountId", Text}, {"expectedPolicyVersion", U64}, {"policy", ExchangeRiskPolicy, true}};
constexpr Arg kSaveMakerRisk[] = {{"policy", MakerRiskPolicy}, {"revision", U64}, {"accountId", Text}};
constexpr Arg kAccountRevision[] = {{"accountId", Text}, {"revision", U64}};
constexpr Arg kTestAgent[] = {{"kind", AgentKind}, {"automatic", Bool, true}};
constexpr Arg kKind[] = {{"kind", AgentKind}};
constexpr Arg kUrl[] = {{"url", Text}};
constexpr Arg kConfirmWithdrawal[] = {{"turnId", U64}, {"token", Text}};
constexpr Arg kSheetAction[] = {{"accountId", Text}, {"revision", U64}, {"action", SheetAction}};
constexpr Arg kInput[] = {{"input", TakeInput}};
constexpr Arg kMakeRequest[] = {{"request", MakeRequest}};
constexpr Arg kApplyRequest[] = {{"request", ApplyRequest}};
constexpr Arg kReviewAssets[] = {{"accountId", Text}, {"draft", AssetSettings}};
// Same types as kAccountRevision but a different key, expectedRevision, so the two lists are not
// interchangeable.
constexpr Arg kAcknowledgeMigration[] = {{"accountId", Text}, {"expectedRevision", U64}};

constexpr Shared kCore[] = {S::Core};
constexpr Shared kCoreSession[] = {S::Core, S::Session};
constexpr Shared kAppCore[] = {S::App, S::Core};
constexpr Shared kAgent[] = {S::Agent};
constexpr Shared kCoreAgent[] = {S::Core, S::Agent};
constexpr Shared kAppCoreAgent[] = {S::App, S::Core, S::Agent};
constexpr Shared kAppAgent[] = {S::App, S::Agent};
constexpr Shared kApp[] = {S::App};
// Holds the objects of kCoreSession in the opposite order; take_action uses this list.
constexpr Shared kSessionCore[] = {S::Session, S::Core};
constexpr Shared kMakeAction[] = {S::App, S::Session, S::Core, S::Agent};
constexpr Shared kApplyAssets[] = {S::App, S::Core, S::Agent, S::Make, S::Registry};
constexpr Shared kReviewAssetsShared[] = {S::Core, S::Agent, S::Make, S::Registry};
constexpr Shared kCoreRegistry[] = {S::Core, S::Registry};
constexpr Shared kAssetSettingsView[] = {S::Core, S::Agent, S::Make, S::Registry};

// Row fields are name, run mode, arguments, shared objects and args_first, which is false where
// left out. An empty {} means none, as for the shared objects of open_web_link. Names must be
// unique: the checks below do not look for duplicates, and find would return the earlier row.
constexpr Command kCommands[] = {
    {"get_snapshot", Run::Async, {}, kCore},
    {"maker_terminal_view", Run::Async, kAccountId, kCore},
    {"maker_loss_action", Run::Async, kMakerLossAction, kCoreSession},
    {"maker_pnl_view", Run::Async, kAccountId, kCore},
    {"get_recent_closes", Run::Async, kRecentCloses, kCore},
    {"set_quote_assets", Run::Async, kAssets, kAppCore},
    {"sign_in", Run::Async, {}, kAppCore},
    {"cancel_sign_in", Run::Async, {}, kAppCore},
    {"sign_out", Run::Async, {}, kAppCore},
    {"stop", Run::Async, {}, kAppCore},
    {"resume", Run::Async, {}, kAppCore},
    {"reconnect", Run::Async, {}, kAppCore},
    {"get_agent", Run::Sync, {}, kAgent},
    {"get_agent_configuration", Run::Sync, {}, kAgent},
    {"save_agent_configuration", Run::Sync, kConfiguration, kAgent},
    {"set_agent_chat_selection", Run::Async, kChatSelection, kCoreAgent},
    {"add_agent_account", Run::Sync, kKindLabel, kAgent},
    {"rename_agent_account", Run::Sync, kAccountLabel, kAgent},
    {"remove_agent_account", Run::Sync, kRemoveAccount, kAgent},
    {"refresh_agent_accounts", Run::Async, {}, kAgent},
    {"test_agent_account", Run::Async, kAccountId, kCoreAgent},
    {"open_agent_account_terminal", Run::Async, kAccountId, kAppCoreAgent},
    {"configure_agent", Run::Async, kConfigureAgent, kCoreAgent},
    {"acknowledge_agent_notice", Run::Sync, kAccepted, kAgent},
    {"run_agent_now", Run::Async, {}, kCoreAgent},
    {"send_agent_chat", Run::Async, kText, kCoreAgent},
    {"new_agent_chat", Run::Async, {}, kCoreAgent},
    {"switch_agent_chat", Run::Async, kConversation, kCoreAgent},
    {"close_agent_chat", Run::Async, kCloseChat, kCoreAgent},
    {"rename_agent_chat", Run::Async, kRenameChat, kCoreAgent},
    {"preview_agent_plan", Run::Async, kText, kCoreAgent},
    {"apply_agent_plan", Run::Async, kTurn, kCoreAgent},
    {"save_agent_limits", Run::Async, kLimits, kCoreAgent},
    {"get_exchange_maker_risk", Run::Async, {}, kCoreSession},
    {"save_exchange_maker_risk", Run::Async, kSaveExchangeRisk, kCoreSession},
    {"save_maker_risk", Run::Async, kSaveMakerRisk, kCoreAgent},
    {"recommend_maker_risk", Run::Async, {}, kCoreAgent},
    {"resume_maker_risk", Run::Async, kAccountRevision, kCoreAgent},
    {"reset_agent_workflow", Run::Async, {}, kCoreAgent},
    {"refresh_agents", Run::Async, {}, kAppAgent},
    {"test_agent", Run::Async, kTestAgent, kAppCoreAgent},
    {"login_agent", Run::Async, kKind, kAppCoreAgent},
    {"cancel_agent_setup", Run::Sync, {}, kAgent},
    {"open_agent_terminal", Run::Async, kKind, kAppCoreAgent},
    {"install_update", Run::Async, {}, kApp},
    {"available_update", Run::Sync, {}, kApp},
    {"check_for_updates", Run::Async, {}, kApp},
    {"open_web_link", Run::Sync, kUrl, {}},
    {"confirm_sheet_withdrawal", Run::Async, kConfirmWithdrawal, kAppCore},
    {"sheet_withdrawal_action", Run::Async, kSheetAction, kAppCore},
    {"take_action", Run::Async, kInput, kSessionCore, true},
    {"make_action", Run::Async, kMakeRequest, kMakeAction, true},
    {"apply_asset_settings", Run::Async, kApplyRequest, kApplyAssets, true},
    {"review_asset_settings", Run::Async, kReviewAssets, kReviewAssetsShared, true},
    {"acknowledge_asset_migration", Run::Async, kAcknowledgeMigration, kCoreRegistry, true},
    {"asset_settings_view", Run::Async, {}, kAssetSettingsView},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kCommands) == 56);

// The bounds come from the table: "stop" has 4 characters, "acknowledge_asset_migration" has 27.
constexpr std::size_t kShortest = 4;
constexpr std::size_t kLongest = 27;
// Keeps each name length a valid index into ByLength::groups; a name of 28 characters would be
// filed past the last slot.
static_assert(std::ranges::all_of(kCommands, [](const Command& c) {
  return c.name.size() >= kShortest && c.name.size() <= kLongest;
}));

// Commands grouped by name length, built once.
struct ByLength {
  // Indexed directly by length, hence the + 1 that makes 27 a valid slot; slots 0 to 3 stay empty.
  std::array<std::vector<const Command*>, kLongest + 1> groups;
  ByLength() {
    // The pointers stay valid because kCommands is static, and each group keeps table order.
    for (const Command& command : kCommands) groups[command.name.size()].push_back(&command);
  }
};

}  // namespace

std::string_view shared_name(Shared shared) {
  // There is no default case, so compilers that check enum switches can report a new enumerator
  // left out here. The fallback below is reached only by a value outside the enum.
  switch (shared) {
    case Shared::App: return "app";
    case Shared::Core: return "core";
    case Shared::Agent: return "agent";
    case Shared::Session: return "session";
    case Shared::Make: return "make";
    case Shared::Registry: return "registry";
  }
  return "unknown";
}

std::span<const Command> all_commands() { return kCommands; }

const Command* find(std::string_view name) {
  // Built on the first call; C++ makes this initialization happen once even when threads race to
  // it.
  static const ByLength table;
  // Must come before the indexing below, since a longer name would read past the end of groups.
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  // For "make_action", 11 characters, this compares "login_agent", then "take_action", then the
  // match; an unknown name of that length fails after the same three comparisons.
  for (const Command* command : table.groups[name.size()]) {
    if (command->name == name) return command;
  }
  return nullptr;
}

}  // namespace lib::commands
