#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lib::commands {

enum class Run : std::uint8_t { Sync, Async };

// The shared objects a command needs, under the names a failed lookup reports.
enum class Shared : std::uint8_t { App, Core, Agent, Session, Make, Registry };
std::string_view shared_name(Shared shared);

// How an argument is decoded before the command runs.
enum class ArgType : std::uint8_t {
  Text,
  U64,
  Bool,
  TextList,
  // The agent program kind ("codex" or "claude", agent::detection::CliKind).
  AgentKind,
  // The saved agent configuration (agent::configuration::Configuration).
  AgentConfiguration,
  // The agent chosen for a chat (agent::configuration::Selection).
  AgentSelection,
  // The user's hard limits on agent proposals (agent::workflow::HardLimits).
  HardLimits,
  // The local maker risk policy of the sheet lane (maker_risk::Policy).
  MakerRiskPolicy,
  // The Make request of "make_action", read with its own refusal texts.
  MakeRequest,
  // The exchange-side maker risk policy of "save_exchange_maker_risk" (exchange_maker_risk::Policy).
  ExchangeRiskPolicy,
  // The action of "maker_loss_action" (maker_loss::Action), in its object or array form.
  MakerLossAction,
  // The Take input of "take_action" (lane_b::take::Input).
  TakeInput,
  // The chart interval of "get_recent_closes" (charts::Interval).
  ChartInterval,
  // The action of "sheet_withdrawal_action" (sheet_withdrawal::SheetAction).
  SheetAction,
  // The asset settings draft of "review_asset_settings" (asset_settings::Saved).
  AssetSettings,
  // The request of "apply_asset_settings" (asset_settings::commands::ApplyRequest).
  ApplyRequest,
};

struct Arg {
  std::string_view key;
  ArgType type;
  bool optional = false;  // absent when the key is missing or null
};

struct Command {
  std::string_view name;
  Run run;
  std::span<const Arg> args;
  std::span<const Shared> shared;
  // Most commands take their shared objects first; a few decode their arguments first.
  bool args_first = false;
};

// Every command of the page, in table order.
std::span<const Command> all_commands();

// Exact, case-sensitive lookup over whole names, grouped by name length: names of any length
// outside 4..27, and of the lengths no command has (5, 25, 26), are refused without comparing.
const Command* find(std::string_view name);

}  // namespace lib::commands
