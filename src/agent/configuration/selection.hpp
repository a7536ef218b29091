#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/detection/cli_kind.hpp"
#include "util/json/fwd.hpp"
#include "util/result.hpp"

namespace agent::configuration {

// The account id of the program's own sign-in.
inline constexpr std::string_view kDefaultAccount = "default";

// The models and efforts offered for one kind; the first of each is "default" (no choice).
struct Options {
  detection::CliKind kind;
  std::span<const std::string_view> models;
  std::span<const std::string_view> efforts;
};

Options options(detection::CliKind kind);

// One chosen agent: the program, the account to run under (none or "default": the program's own
// sign-in), the model and the effort ("default": no choice).
struct Selection {
  std::optional<std::string> account_id;
  detection::CliKind kind = detection::CliKind::codex;
  std::string model = "default";
  std::string effort = "default";

  bool operator==(const Selection&) const = default;

  // The account id is "default" or 32 lower-case hexadecimal digits ("Unknown agent account");
  // model and effort are offered for the kind ("Choose a listed model and effort for this agent").
  util::Status validate() const;

  // The program flags of the selection, after `validate`: Codex "-m MODEL" and
  // "-c model_reasoning_effort=\"EFFORT\"", Claude Code "--model MODEL" and "--effort EFFORT", each
  // only when not "default".
  util::Result<std::vector<std::string>> flags() const;

  // {no account id, the kind, model "default", effort "default"}.
  static Selection cli_default(detection::CliKind kind);
  // Whether the selection runs under the program's own sign-in (no account id, or "default").
  bool default_account() const { return !account_id || *account_id == kDefaultAccount; }
};

// JSON {"accountId" (left out when absent; null reads as absent), "kind", "model", "effort"};
// unknown keys refused.
const util::json::Record<Selection>& json_record(util::json::Tag<Selection>);

// "default" or 32 lower-case hexadecimal digits.
bool is_account_id(std::string_view id);

}  // namespace agent::configuration
